// The recipient administration operations on a real database: what each writes, what it refuses, and that a
// refusal or a failure inside the transaction leaves nothing behind.
#include "recipient_fixture.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSqlQuery>

#include <thread>
#include <vector>

namespace
{

using S = VyrnObjectStorageService;

// Builds a request body from an earlier reply: the recipient's id, and its configVersion sent back
// as expectedVersion. The body is accepted only while that reply is the latest state; once another
// write has raised the version, the same reply yields a stale request. Several tests depend on
// exactly that.
QJsonObject withId(const QJsonObject& recipient, const QJsonObject& extra = {})
{
    QJsonObject body{{QStringLiteral("recipientId"), recipient.value(QStringLiteral("recipientId"))},
                     {QStringLiteral("expectedVersion"), recipient.value(QStringLiteral("configVersion"))}};
    // insert() replaces a key that is already present, so extra can override the id or the version
    // as well as add fields.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        body.insert(it.key(), it.value());
    return body;
}

// Follows one successful create through the reply, the recipient row, the secret row and the audit
// row, then opens the stored secret to show that the row really holds what was sent.
TEST_F(RecipientTest, CreateWritesRecipientSecretAndAuditTogether)
{
    const QJsonObject r = created(QStringLiteral("Archive"));
    const QString id = r.value(QStringLiteral("recipientId")).toString();
    // The public id is the three letters OSR and 32 upper-case hex digits, 35 characters in all;
    // the anchors refuse anything longer.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^OSR[0-9A-F]{32}$")).match(id).hasMatch()) << id.toStdString();
    EXPECT_EQ(r.value(QStringLiteral("configVersion")).toInt(), 1);
    // A new recipient starts disabled even though it has credentials, so tests that need it for
    // sending must enable it first, which raises the version to 2.
    EXPECT_FALSE(r.value(QStringLiteral("enabled")).toBool());
    EXPECT_TRUE(r.value(QStringLiteral("hasCredentials")).toBool());
    EXPECT_EQ(r.value(QStringLiteral("endpoint")).toString(), QStringLiteral("https://s3.example.com"));
    EXPECT_EQ(r.value(QStringLiteral("bucket")).toString(), QStringLiteral("exchange.out"));
    EXPECT_EQ(r.value(QStringLiteral("prefix")).toString(), QStringLiteral("in"));
    EXPECT_EQ(r.value(QStringLiteral("targetSummary")).toString(), QStringLiteral("exchange.out/in"));
    EXPECT_EQ(r.value(QStringLiteral("nodeId")).toString(), QStringLiteral("node-a"));

    // Five columns are joined into one string so that a single comparison covers them. In SQLite a
    // NULL operand makes the whole || result NULL, so one unset column fails the check too. The
    // address list is compared as JSON text, which fixes its order and spacing as well.
    EXPECT_EQ(
        value(QStringLiteral("SELECT endpoint || '|' || endpoint_origin || '|' || resolved_addresses_json || '|' "
                             "|| created_by || '|' || node_id FROM object_storage_recipient WHERE recipient_id=?"),
              {id})
            .toString(),
        QStringLiteral("https://s3.example.com|https://s3.example.com|[\"1.1.1.1\",\"8.8.8.8\"]|%1|node-a")
            .arg(admin.userId));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM object_storage_recipient_secret WHERE key_version=1")), 1);

    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM audit_event")), 1);
    // The audit row names its target by fingerprint: the lower-case hex SHA-256 of the public id,
    // computed here independently and put in place of %1.
    EXPECT_EQ(value(QStringLiteral("SELECT action_key || '|' || event_category || '|' || sensitivity_level || '|' || "
                                   "target_fingerprint || '|' || node_id || '|' || status FROM audit_event"))
                  .toString(),
              QStringLiteral("object_storage_recipient.created|system|sensitive|%1|node-a|success")
                  .arg(QString::fromLatin1(QCryptographicHash::hash(id.toUtf8(), QCryptographicHash::Sha256).toHex())));
    // The raw text is searched before it is parsed, so a secret would be found under whatever key
    // it had been written. What the details do record is the fact that credentials changed.
    const QString details = value(QStringLiteral("SELECT details_json FROM audit_event")).toString();
    EXPECT_FALSE(details.contains(QLatin1String("top-secret-value")));
    EXPECT_FALSE(details.contains(QLatin1String("AKIAEXAMPLE")));
    const QJsonObject parsed = QJsonDocument::fromJson(details.toUtf8()).object();
    EXPECT_TRUE(parsed.value(QStringLiteral("credentialChanged")).toBool());
    EXPECT_EQ(parsed.value(QStringLiteral("endpoint")).toString(), QStringLiteral("https://s3.example.com"));

    // The sealed secret opens with the node key and nothing in the row is the plaintext.
    ObjectStorageCredentials opened;
    QString err;
    // Loading the secret takes both the numeric row id and the public id, and the reply carries
    // only the public one, so the row id is read from the table.
    const qint64 pk =
        value(QStringLiteral("SELECT id FROM object_storage_recipient WHERE recipient_id=?"), {id}).toLongLong();
    ASSERT_TRUE(service().loadObjectStorageCredentials(db(), tenantId, pk, id, &opened, &err)) << err.toStdString();
    EXPECT_EQ(opened.accessKeyId.bytes(), QByteArrayLiteral("AKIAEXAMPLE"));
    EXPECT_EQ(opened.secretAccessKey.bytes(), QByteArrayLiteral("top-secret-value"));
    EXPECT_TRUE(opened.sessionToken.isEmpty());
    // Searching for the first part of the secret is enough to find the full value or a truncated
    // copy of it.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM object_storage_recipient_secret "
                                   "WHERE instr(ciphertext, 'top-secret') > 0")),
              0);
}

// Runs nine bad creates against a database that already holds one recipient, then checks that the
// row counts have not moved.
TEST_F(RecipientTest, CreateRefusalsWriteNothing)
{
    created(QStringLiteral("Taken"));
    const struct {
        const char* what;
        // The fields that differ from the usual body. Each case spoils one of them, so the
        // expected code can be traced to that field.
        QJsonObject extra;
        // Malformed fields and credentials answer 400. Endpoint refusals and the name conflict
        // answer 409, and that includes the empty endpoint.
        int status;
        const char* err;
    } cases[] = {
        {"name too long", {{"name", QString(129, QLatin1Char('n'))}}, 400, "object_storage_recipient_invalid"},
        {"name with tab", {{"name", "a\tb"}}, 400, "object_storage_recipient_invalid"},
        {"region upper case", {{"region", "EU-west-1"}}, 400, "object_storage_recipient_invalid"},
        {"bucket", {{"bucket", "a..b"}}, 400, "object_storage_recipient_invalid"},
        {"prefix", {{"prefix", "../a"}}, 400, "object_storage_recipient_invalid"},
        {"empty endpoint", {{"endpoint", ""}}, 409, "object_storage_endpoint_https_origin_required"},
        {"endpoint not allowed",
         {{"endpoint", "https://s3.example.com:9000"}},
         409,
         "object_storage_endpoint_not_allowed"},
        {"bad credentials",
         {{"credentials", QJsonObject{{"accessKeyId", "AK IA"}, {"secretAccessKey", "s"}}}},
         400,
         "object_storage_credentials_invalid"},
        {"duplicate name", {{"name", "Taken"}}, 409, "object_storage_recipient_name_conflict"},
    };
    for (const auto& c : cases) {
        const Answer a = call(&S::create, createBody(QStringLiteral("Fresh"), c.extra));
        EXPECT_EQ(a.status, c.status) << c.what;
        EXPECT_EQ(a.err, QString::fromLatin1(c.err)) << c.what;
        // A refused create must leave the reply empty, so a caller cannot take a half-filled
        // object for a new recipient.
        EXPECT_TRUE(a.reply.isEmpty()) << c.what;
    }
    // The one row in each table comes from "Taken". Had any of the nine refused calls written
    // something, the matching count would be 2 or more.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM object_storage_recipient")), 1);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM object_storage_recipient_secret")), 1);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM audit_event")), 1);

    // Without the manage permission nothing is looked at.
    const Answer denied = call(&S::create, createBody(QStringLiteral("Other")), &sender);
    // The body is a valid one with an unused name, so the 403 can come only from the user.
    EXPECT_EQ(denied.status, 403);
    EXPECT_EQ(denied.err, QStringLiteral("permission_denied"));
}

// Makes the audit insert fail and checks that the recipient and its secret go with it: all three
// rows are written in one transaction or not at all.
TEST_F(RecipientTest, FailedAuditRollsBackRecipientAndSecret)
{
    // RAISE(ABORT) undoes just the failing statement and leaves the surrounding transaction open.
    // Rows inserted before it would therefore survive a commit; they vanish only because the
    // operation rolls back.
    seed.exec(QStringLiteral("CREATE TRIGGER no_audit BEFORE INSERT ON audit_event "
                             "BEGIN SELECT RAISE(ABORT, 'audit store unavailable'); END"));
    const Answer a = call(&S::create, createBody(QStringLiteral("Archive")));
    EXPECT_EQ(a.status, 500);
    // Only the presence of an error text is checked, as its wording is not part of what this test
    // fixes.
    EXPECT_FALSE(a.err.isEmpty());
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM object_storage_recipient")), 0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM object_storage_recipient_secret")), 0);
    // The key file made on the way stays for later use.
    EXPECT_TRUE(QFileInfo::exists(config.objectStorageRecipients.credentialKeyPath));
}

// Runs the refusals first, all against version 1, and then a real update. That the update still
// succeeds with version 1 shows that none of the refusals raised it.
TEST_F(RecipientTest, UpdateGuardsVersionsNamesAndEndpoint)
{
    // Holds the name "Other", which the rename case below then collides with.
    const QJsonObject other = created(QStringLiteral("Other"));
    const QJsonObject r = created(QStringLiteral("Archive"));
    const QString id = r.value(QStringLiteral("recipientId")).toString();

    const struct {
        const char* what;
        // The whole body, not a set of changes, because some cases must leave out the id or the
        // version altogether.
        QJsonObject body;
        int status;
        const char* err;
    } refusals[] = {
        {"no id", {{"expectedVersion", 1}}, 400, "object_storage_recipient_invalid"},
        {"version missing", {{"recipientId", id}}, 400, "object_storage_recipient_invalid"},
        {"version 0", {{"recipientId", id}, {"expectedVersion", 0}}, 400, "object_storage_recipient_invalid"},
        {"version text", {{"recipientId", id}, {"expectedVersion", "x"}}, 400, "object_storage_recipient_invalid"},
        {"unknown", {{"recipientId", "OSRNOPE"}, {"expectedVersion", 1}}, 404, "object_storage_recipient_not_found"},
        {"stale", {{"recipientId", id}, {"expectedVersion", 2}}, 409, "object_storage_recipient_revision_conflict"},
        {"other's name",
         {{"id", id}, {"expectedVersion", "1"}, {"name", "Other"}},
         409,
         "object_storage_recipient_name_conflict"},
        {"bad bucket",
         {{"recipientId", id}, {"expectedVersion", 1}, {"bucket", "ab"}},
         400,
         "object_storage_recipient_invalid"},
    };
    // The "other's name" case also covers the alternative input forms: it sends "id" in place of
    // "recipientId" and the version as the text "1". It gets as far as the name conflict, so both
    // forms were accepted, while the text "x" is refused as a version.
    for (const auto& c : refusals) {
        const Answer a = call(&S::update, c.body);
        EXPECT_EQ(a.status, c.status) << c.what;
        EXPECT_EQ(a.err, QString::fromLatin1(c.err)) << c.what;
    }

    // A name-only update still checks the stored endpoint again.
    resolvesTo(QStringList{QStringLiteral("8.8.8.8"), QStringLiteral("192.168.3.3")});
    Answer a = call(&S::update, withId(r, {{QStringLiteral("name"), QStringLiteral("Renamed")}}));
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.err, QStringLiteral("object_storage_endpoint_address_forbidden"));

    resolvesTo(QStringList{QStringLiteral("9.9.9.9")});
    // r still carries version 1, which is current because nothing has been written to this
    // recipient since it was created.
    a = call(&S::update, withId(r, {{QStringLiteral("name"), QStringLiteral("Renamed")},
                                    {QStringLiteral("bucket"), QStringLiteral("New.Bucket")}}));
    ASSERT_EQ(a.status, 200) << a.err.toStdString();
    EXPECT_EQ(a.reply.value(QStringLiteral("configVersion")).toInt(), 2);
    EXPECT_EQ(a.reply.value(QStringLiteral("name")).toString(), QStringLiteral("Renamed"));
    // The bucket is stored in lower case: "New.Bucket" goes in and "new.bucket" comes out. The
    // prefix was not in the body and keeps its old value.
    EXPECT_EQ(a.reply.value(QStringLiteral("bucket")).toString(), QStringLiteral("new.bucket"));
    EXPECT_EQ(a.reply.value(QStringLiteral("prefix")).toString(), QStringLiteral("in"));
    EXPECT_EQ(value(QStringLiteral("SELECT resolved_addresses_json || config_version FROM object_storage_recipient "
                                   "WHERE recipient_id=?"),
                    {id})
                  .toString(),
              QStringLiteral("[\"9.9.9.9\"]2"));

    // The same version twice: the second is stale.
    a = call(&S::update, withId(r, {{QStringLiteral("name"), QStringLiteral("Again")}}));
    // r is still the reply to the create with version 1, while the row has been at 2 since the
    // rename.
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.err, QStringLiteral("object_storage_recipient_revision_conflict"));
    EXPECT_EQ(value(QStringLiteral("SELECT name FROM object_storage_recipient WHERE recipient_id=?"), {id}).toString(),
              QStringLiteral("Renamed"));
    // Of all the update calls in this test one succeeded, and it alone left an audit row.
    EXPECT_EQ(
        count(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE action_key='object_storage_recipient.updated'")),
        1);
    EXPECT_EQ(other.value(QStringLiteral("configVersion")).toInt(), 1);
}

// Walks one recipient through enable, disable and a failed second enable, following the version
// from 1 to 3.
TEST_F(RecipientTest, EnableAndDisable)
{
    const QJsonObject r = created(QStringLiteral("Archive"));
    const struct {
        const char* what;
        // The flag must be a real JSON boolean; neither the text "true" nor the number 1 is
        // converted.
        QJsonValue enabled;
    } badFlags[] = {{"text", QStringLiteral("true")}, {"number", 1}, {"missing", QJsonValue::Undefined}};
    for (const auto& c : badFlags) {
        QJsonObject body = withId(r);
        // Undefined marks the case without a flag, so the key is left out of the body entirely.
        if (!c.enabled.isUndefined())
            body.insert(QStringLiteral("enabled"), c.enabled);
        const Answer a = call(&S::setEnabled, body);
        EXPECT_EQ(a.status, 400) << c.what;
        EXPECT_EQ(a.err, QStringLiteral("object_storage_recipient_invalid")) << c.what;
    }

    // The three refused calls did not raise the version, so the original reply still fits here.
    Answer a = call(&S::setEnabled, withId(r, {{QStringLiteral("enabled"), true}}));
    ASSERT_EQ(a.status, 200) << a.err.toStdString();
    EXPECT_TRUE(a.reply.value(QStringLiteral("enabled")).toBool());
    EXPECT_EQ(a.reply.value(QStringLiteral("configVersion")).toInt(), 2);

    // Disabling needs no endpoint check; enabling again does.
    resolvesTo(std::nullopt);
    // Each step takes its version from the reply before it: this call sends 2 and brings the row
    // to 3. The resolver now reports a failed lookup, which would stop the call if disabling
    // checked the endpoint.
    a = call(&S::setEnabled, withId(a.reply, {{QStringLiteral("enabled"), false}}));
    ASSERT_EQ(a.status, 200) << a.err.toStdString();
    EXPECT_FALSE(a.reply.value(QStringLiteral("enabled")).toBool());
    a = call(&S::setEnabled, withId(a.reply, {{QStringLiteral("enabled"), true}}));
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.err, QStringLiteral("object_storage_endpoint_dns_failed"));
    // Disabled and still at version 3: the failed enable changed neither the flag nor the version.
    EXPECT_EQ(value(QStringLiteral("SELECT enabled || '/' || config_version FROM object_storage_recipient")).toString(),
              QStringLiteral("0/3"));
    // One row for the enable and one for the disable. The refused enable adds none.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE action_key IN "
                                   "('object_storage_recipient.enabled','object_storage_recipient.disabled')")),
              2);

    // A recipient without a secret row cannot be enabled.
    seed.exec(QStringLiteral("DELETE FROM object_storage_recipient_secret"));
    // The lookup works again, so the endpoint cannot be what stops the next call.
    resolvesTo(QStringList{QStringLiteral("8.8.8.8")});
    // The last answer was a refusal and gives no recipient to build on, so the body is written by
    // hand with version 3, the value read from the table above.
    a = call(&S::setEnabled, QJsonObject{{QStringLiteral("id"), r.value(QStringLiteral("recipientId"))},
                                         {QStringLiteral("expectedVersion"), 3},
                                         {QStringLiteral("enabled"), true}});
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.err, QStringLiteral("object_storage_credentials_missing"));
}

// Replaces the credentials twice and checks after each round that the new secret opens, so the
// stored row and its key version stay in step.
TEST_F(RecipientTest, ReplaceCredentialsRaisesKeyAndConfigVersions)
{
    QJsonObject r = created(QStringLiteral("Archive"));
    const QString id = r.value(QStringLiteral("recipientId")).toString();
    const qint64 pk = value(QStringLiteral("SELECT id FROM object_storage_recipient")).toLongLong();
    // Creation set both versions to 1 and each replacement raises both by one, so the round number
    // is also the expected value of each: 2 after the first, 3 after the second.
    for (int round = 2; round <= 3; ++round) {
        const QString secret = QStringLiteral("secret-%1").arg(round);
        // The credential fields stand at the top level of this body, whereas create takes them
        // inside a "credentials" object.
        const Answer a = call(&S::replaceCredentials,
                              withId(r, {{QStringLiteral("accessKeyId"), QStringLiteral("AKIA%1").arg(round)},
                                         {QStringLiteral("secretAccessKey"), secret},
                                         {QStringLiteral("sessionToken"), QStringLiteral("tok")}}));
        ASSERT_EQ(a.status, 200) << a.err.toStdString();
        EXPECT_TRUE(a.reply.value(QStringLiteral("credentialsReplaced")).toBool());
        EXPECT_EQ(a.reply.value(QStringLiteral("configVersion")).toInt(), round);
        // Reads "1/2" and then "1/3": the secret row is replaced, not added to, so no earlier
        // secret stays behind in the table.
        EXPECT_EQ(
            value(QStringLiteral("SELECT COUNT(*) || '/' || MAX(key_version) FROM object_storage_recipient_secret"))
                .toString(),
            QStringLiteral("1/%1").arg(round));
        ObjectStorageCredentials opened;
        QString err;
        ASSERT_TRUE(service().loadObjectStorageCredentials(db(), tenantId, pk, id, &opened, &err)) << err.toStdString();
        EXPECT_EQ(opened.secretAccessKey.bytes(), secret.toUtf8());
        EXPECT_EQ(opened.sessionToken.bytes(), QByteArrayLiteral("tok"));
        // The next round needs the version just returned. With the old reply it would be refused
        // as stale.
        r = a.reply;
    }
    // group_concat gives one entry per row, so this checks the number of audit rows and their
    // level together. Replacing credentials is logged as restricted, creating a recipient as
    // sensitive.
    EXPECT_EQ(value(QStringLiteral("SELECT group_concat(sensitivity_level) FROM audit_event "
                                   "WHERE action_key='object_storage_recipient.credentials_replaced'"))
                  .toString(),
              QStringLiteral("restricted,restricted"));

    // The credentials are well formed and only the version is old, 1 against the current 3.
    const Answer stale =
        call(&S::replaceCredentials, QJsonObject{{QStringLiteral("recipientId"), id},
                                                 {QStringLiteral("expectedVersion"), 1},
                                                 {QStringLiteral("accessKeyId"), QStringLiteral("A")},
                                                 {QStringLiteral("secretAccessKey"), QStringLiteral("s")}});
    EXPECT_EQ(stale.err, QStringLiteral("object_storage_recipient_revision_conflict"));
    // Here the version is current, so the refusal comes from the credentials: the key id is a
    // number and the secret is missing.
    const Answer invalid = call(&S::replaceCredentials, withId(r, {{QStringLiteral("accessKeyId"), 5}}));
    EXPECT_EQ(invalid.status, 400);
    EXPECT_EQ(invalid.err, QStringLiteral("object_storage_credentials_invalid"));
}

// Covers the reading side: listing for an administrator, reading one recipient, and the shorter
// list offered to a sender, each limited to the recipients of this node.
TEST_F(RecipientTest, SearchReadAndOptions)
{
    const QJsonObject abc = created(QStringLiteral("abc"));
    created(QStringLiteral("Zed"),
            {{QStringLiteral("bucket"), QStringLiteral("a-c-bucket")}, {QStringLiteral("prefix"), QStringLiteral("")}});
    created(QStringLiteral("Beta"));
    // Another node's recipient of the same tenant is invisible here.
    seed.exec(
        QStringLiteral("INSERT INTO object_storage_recipient (recipient_id, corp_id, tenant_id, node_id, name, "
                       "endpoint, endpoint_origin, region, bucket, created_by, updated_by, created_at, updated_at) "
                       "VALUES ('OSRFOREIGN', 'C1', ?, 'node-b', 'abc', 'https://x', 'https://x', 'r', 'bkt', "
                       "?, ?, 1, 1)"),
        {tenantId, admin.userId, admin.userId});

    Answer a = call(&S::search, QJsonObject{});
    ASSERT_EQ(a.status, 200) << a.err.toStdString();
    // The table holds four rows; the one on node-b is not counted.
    EXPECT_EQ(a.reply.value(QStringLiteral("total")).toInt(), 3);
    QStringList names;
    for (const QJsonValue& row : a.reply.value(QStringLiteral("rows")).toArray()) {
        names.append(row[QStringLiteral("name")].toString());
        EXPECT_GT(row[QStringLiteral("createdAt")].toInteger(), 0);
        EXPECT_TRUE(row[QStringLiteral("hasCredentials")].toBool());
    }
    // Names sort by character code, upper case before lower case, so "Zed" comes before "abc". A
    // case-insensitive order would put "abc" first.
    EXPECT_EQ(names, (QStringList{QStringLiteral("Beta"), QStringLiteral("Zed"), QStringLiteral("abc")}));
    EXPECT_EQ(a.reply.value(QStringLiteral("corpId")).toString(), QStringLiteral("C1"));

    // "_" is a wildcard: "a_c" finds the name abc and the bucket a-c-bucket.
    a = call(&S::search, QJsonObject{{QStringLiteral("keyword"), QStringLiteral("a_c")}});
    // The foreign row is also named abc and would make this 3 if the keyword search ignored the
    // node.
    EXPECT_EQ(a.reply.value(QStringLiteral("total")).toInt(), 2);

    a = call(&S::read, QJsonObject{{QStringLiteral("id"), abc.value(QStringLiteral("recipientId"))}});
    ASSERT_EQ(a.status, 200) << a.err.toStdString();
    EXPECT_EQ(a.reply.value(QStringLiteral("name")).toString(), QStringLiteral("abc"));
    // A "recipientId" that is not a string is passed over and "id" is used instead, so this call
    // succeeds.
    a = call(&S::read, QJsonObject{{QStringLiteral("recipientId"), QJsonValue(true)},
                                   {QStringLiteral("id"), abc.value(QStringLiteral("recipientId"))}});
    EXPECT_EQ(a.status, 200);
    a = call(&S::read, QJsonObject{});
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.err, QStringLiteral("object_storage_recipient_invalid"));
    a = call(&S::read, QJsonObject{{QStringLiteral("recipientId"), QStringLiteral("OSRFOREIGN")}});
    // The row exists, but on another node, and the answer is the same as for an id that does not
    // exist.
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.err, QStringLiteral("object_storage_recipient_not_found"));
    QString err;
    // The loader applies the same node limit when called directly. No result is expected, so both
    // outputs are passed as null.
    EXPECT_FALSE(service().loadRecipient(tenantId, QStringLiteral("OSRFOREIGN"), nullptr, nullptr, &err));
    EXPECT_EQ(err, QStringLiteral("object_storage_recipient_not_found"));

    // Options: only enabled recipients with credentials, for a sender.
    a = call(&S::enabledOptions, QJsonObject{}, &sender);
    // Three recipients with credentials exist on this node, but all are still disabled.
    EXPECT_EQ(a.reply.value(QStringLiteral("total")).toInt(), 0);
    ASSERT_EQ(call(&S::setEnabled, withId(abc, {{QStringLiteral("enabled"), true}})).status, 200);
    a = call(&S::enabledOptions, QJsonObject{}, &sender);
    ASSERT_EQ(a.reply.value(QStringLiteral("total")).toInt(), 1);
    const QJsonObject option = a.reply.value(QStringLiteral("rows")).toArray().first().toObject();
    EXPECT_EQ(option.value(QStringLiteral("name")).toString(), QStringLiteral("abc"));
    // An option is a smaller view than a search row, which does carry createdAt.
    EXPECT_FALSE(option.contains(QStringLiteral("createdAt")));
    EXPECT_EQ(option.value(QStringLiteral("nodeId")).toString(), QStringLiteral("node-a"));
    a = call(&S::enabledOptions, QJsonObject{}, &plain);
    EXPECT_EQ(a.status, 403);
    a = call(&S::search, QJsonObject{}, &sender);
    // The sender may list the options but not search: the two calls need different permissions.
    EXPECT_EQ(a.status, 403);
}

// Takes the check made before a send through its refusals, then one success, then the ways an
// endpoint can go bad after the recipient was enabled.
TEST_F(RecipientTest, SendCheck)
{
    const QJsonObject r = created(QStringLiteral("Archive"));
    const QString id = r.value(QStringLiteral("recipientId")).toString();
    // Returns just the error and status in an Answer. The recipient filled in by the call is
    // dropped, as the refusal cases have no use for it.
    const auto check = [this](const AuthUser& user, const QString& recipientId) {
        VyrnObjectStorageRecipient out;
        Answer a;
        service().validateRecipientForSend(user, recipientId, &out, &a.err, &a.status);
        return a;
    };
    // The same user and permissions with tenant 0, so the tenant is the only thing that can cause
    // the refusal.
    AuthUser noTenant = sender;
    noTenant.tenantId = 0;

    Answer a = check(sender, QStringLiteral("  "));
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.err, QStringLiteral("object_storage_recipient_invalid"));
    a = check(noTenant, id);
    EXPECT_EQ(a.err, QStringLiteral("object_storage_recipient_invalid"));
    a = check(plain, id);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.err, QStringLiteral("permission_denied"));
    a = check(sender, QStringLiteral("OSRNONE"));
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.err, QStringLiteral("object_storage_recipient_not_found"));
    // The recipient is complete but was never enabled, which is a 409 and not a 404.
    a = check(sender, id);
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.err, QStringLiteral("object_storage_recipient_disabled"));

    ASSERT_EQ(call(&S::setEnabled, withId(r, {{QStringLiteral("enabled"), true}})).status, 200);
    // The resolver now answers the same addresses in another order: no change.
    resolvesTo(QStringList{QStringLiteral("1.1.1.1"), QStringLiteral("8.8.8.8"), QStringLiteral("1.1.1.1")});
    VyrnObjectStorageRecipient out;
    QString err;
    int status = 0;
    // The id is passed with a space on either side and comes back trimmed in out.recipientId.
    ASSERT_TRUE(service().validateRecipientForSend(sender, QStringLiteral(" %1 ").arg(id), &out, &err, &status))
        << err.toStdString();
    EXPECT_EQ(out.recipientId, id);
    EXPECT_EQ(out.nodeId, QStringLiteral("node-a"));
    EXPECT_EQ(out.resolvedAddresses, (QStringList{QStringLiteral("1.1.1.1"), QStringLiteral("8.8.8.8")}));

    const struct {
        const char* what;
        // nullopt is a lookup that failed, an empty list one that worked but found no address. The
        // two lead to different error codes.
        std::optional<QStringList> resolved;
        const char* err;
    } endpointCases[] = {
        {"changed", QStringList{QStringLiteral("1.1.1.1")}, "object_storage_endpoint_dns_changed"},
        {"lookup error", std::nullopt, "object_storage_endpoint_dns_failed"},
        {"no address", QStringList{}, "object_storage_endpoint_dns_empty"},
        {"now private", QStringList{QStringLiteral("10.9.9.9")}, "object_storage_endpoint_address_forbidden"},
    };
    for (const auto& c : endpointCases) {
        resolvesTo(c.resolved);
        a = check(sender, id);
        EXPECT_EQ(a.status, 409) << c.what;
        EXPECT_EQ(a.err, QString::fromLatin1(c.err)) << c.what;
    }

    seed.exec(QStringLiteral("DELETE FROM object_storage_recipient_secret"));
    a = check(sender, id);
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.err, QStringLiteral("object_storage_credentials_missing"));
}

// Eight creators on their own connections reach a node without a key file at once: every secret opens afterwards.
TEST_F(RecipientTest, ConcurrentFirstCreationsShareOneNodeKey)
{
    constexpr int kThreads = 8;
    // Both vectors get their full size before any thread starts. Each thread then writes just its
    // own element and nothing is reallocated, so no lock is needed.
    std::vector<int> statuses(kThreads, 0);
    std::vector<QString> errors(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // i is captured by value because the loop changes it while threads run. The other locals
        // are captured by reference, which holds because all threads are joined before the test
        // ends.
        threads.emplace_back([&, i] {
            // A Qt database connection may be used only in the thread that created it, so each
            // thread opens its own.
            VyrnDb own(config);
            QString err;
            // On failure the status stays 0, and the check after the join then fails and prints
            // this error.
            if (!own.open(&err)) {
                errors[i] = err;
                return;
            }
            VyrnObjectStorageService s(config, own.database());
            s.create(admin, createBody(QStringLiteral("R%1").arg(i)), &errors[i], &statuses[i]);
        });
    }
    // The results may be read only once all threads have finished.
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(statuses[i], 201) << errors[i].toStdString();

    QSqlQuery q(db());
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT id, recipient_id FROM object_storage_recipient")));
    int opened = 0;
    while (q.next()) {
        ObjectStorageCredentials creds;
        QString err;
        // The fixture's service opens the secrets, not the instance that sealed them. If two
        // threads had each kept a node key of their own, some secrets would fail here.
        EXPECT_TRUE(service().loadObjectStorageCredentials(db(), tenantId, q.value(0).toLongLong(),
                                                           q.value(1).toString(), &creds, &err))
            << err.toStdString();
        ++opened;
    }
    // Without this count, a table with too few rows would pass the loop above unnoticed.
    EXPECT_EQ(opened, kThreads);
}

}  // namespace
