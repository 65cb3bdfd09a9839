// Shares as their recipients and creators meet them: the share JSON, opening (signed in and anonymous), code
// verification and the grants it stores, revocation and what it cuts, identifiers and the body readers.
#include "library_fixture.h"

#include "auth/vyrn_captcha.h"
#include "library/vyrn_extract_code.h"
#include "library/vyrn_file_policy.h"
#include "library/vyrn_file_policy_records.h"
#include "policy/vyrn_extract_grant.h"
#include "storage/vyrn_content_access.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QSqlQuery>

#include <vector>

namespace
{

using library_test::json;
using library_test::LibraryDbTest;
using library_test::Reply;

// Seeds each test with an approved task T of two files, an approved share FOPCODE1 that has a
// code, and a share FOPPEND that still waits for approval. The row helpers write straight to the
// database, so a test can put a task or share into a state without going through the service. The
// call helpers then run one service method and gather its data, error and status in a Reply.
// ExtractGuessTest builds on the same rows and adds a clock that the test sets.
class FilePolicyTest : public LibraryDbTest
{
  protected:
    void SetUp() override
    {
        // The base fixture goes first: the statements below already use its database, tenant and
        // adminId.
        LibraryDbTest::SetUp();
        // Must be in place before the first shareRow call, which hashes and seals the code through
        // a service built from this config. The services that check the code later are built from
        // the same config.
        config.auth.sessionPepper = QByteArrayLiteral("policy-test-pepper");
        // Read once, so that validity ends such as now + 3600 can be compared exactly with what
        // the service returns or stores. It is the real clock, also in the tests that fix the
        // clock of the guessing limits.
        now = QDateTime::currentSecsSinceEpoch();
        taskPk = task(QStringLiteral("T"), QStringLiteral("F"), QStringLiteral("approved"));
        taskFile(taskPk, QStringLiteral("F000001"), QStringLiteral("one.txt"));
        taskFile(taskPk, QStringLiteral("F000002"), QStringLiteral("two.txt"));
        // The share names only F000001 of the two files of T. Tests use that to tell an anonymous
        // opening, which lists the one file, from a signed-in one, which lists the whole task.
        shareRow(QStringLiteral("FOPCODE1"), QStringLiteral("T"), QStringLiteral("F000001"), QStringLiteral("Ab12"), 2,
                 now + 3600, QStringLiteral("approved"));
        shareRow(QStringLiteral("FOPPEND"), QStringLiteral("T"), QString(), QString(), 0, 0, QStringLiteral("pending"));
    }

    // A new service for each call, so nothing kept inside a service object can carry over. What
    // one call leaves for the next has to be in the database or in process-wide state.
    VyrnFilePolicyService service()
    {
        return VyrnFilePolicyService(config, db());
    }

    // Returns the value sql() gives for the insert, which callers pass to taskFile as task_pk. A
    // null `approval` is stored as NULL, and a null `cancelledAt` leaves the task not cancelled.
    qint64 task(const QString& taskId, const QString& status, const QVariant& approval,
                const QVariant& cancelledAt = QVariant())
    {
        return sql(QStringLiteral("INSERT INTO task(task_id, corp_id, tenant_id, status, approval_status, "
                                  "cancelled_at, created_at, updated_at) VALUES(?,'1001',?,?,?,?,1,1)"),
                   {taskId, tenant, status, approval, cancelledAt})
            .toLongLong();
    }
    // Every file gets size 5 and the hash 'abc'. The anonymous opening test looks for exactly
    // these two values, so changing them here means changing them there.
    void taskFile(qint64 pk, const QString& fileId, const QString& name)
    {
        sql(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, sha256_server, chunk_size, chunk_cnt, "
                           "chunk_bitmap, stage, status, created_at, updated_at) "
                           "VALUES(?,?,?,5,'abc',1048576,1,x'01','F','F',1,1)"),
            {pk, fileId, name});
    }
    // Writes a share row directly, with adminId as created_by. The tests rely on that: a user who
    // carries adminId counts as the creator, whatever the role.
    void shareRow(const QString& policyId, const QString& taskId, const QString& fileId, const QString& code,
                  qint64 limit, qint64 validUntil, const QVariant& approval, qint64 tenantId = 0,
                  const QString& scope = QStringLiteral("{}"))
    {
        // A tenantId of 0 means the fixture's own tenant. Another tenant's row also gets the other
        // corp id, so the two columns stay consistent.
        const qint64 t = tenantId ? tenantId : tenant;
        // Needed only to hash and seal the code; the row gets those two forms and not the plain
        // code. The sealed form is made for this tenant and policy id and does not open under
        // another id.
        VyrnFilePolicyService s(config, db());
        // Empty or zero arguments become NULL where absence has a meaning: no file id, no code
        // hash or display, no end of validity. The count limit is stored as given, and 0 there
        // means unlimited.
        sql(QStringLiteral(
                "INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, file_id, "
                "permission_mode, extract_code_hash, extract_code_display, extract_count_limit, valid_until, "
                "recipient_scope, created_by, created_at, updated_at, approval_status) "
                "VALUES(?,?,?,?,?,'download',?,?,?,?,?,?,1,1,?)"),
            {t == tenant ? QStringLiteral("1001") : QStringLiteral("2002"), t, policyId, taskId,
             fileId.isEmpty() ? QVariant() : QVariant(fileId),
             code.isEmpty() ? QVariant(QMetaType(QMetaType::QByteArray)) : QVariant(s.extractCodeHash(code)),
             code.isEmpty() ? QVariant() : QVariant(sealExtractCodeDisplay(s, t, policyId, code)), limit,
             validUntil > 0 ? QVariant(validUntil) : QVariant(), scope, adminId, approval});
    }
    // Adds the client address that the public methods count guesses by. All bodies made here share
    // one address, and so one budget for each share.
    QJsonObject publicBody(const char* text)
    {
        QJsonObject b = json(text);
        b.insert(QStringLiteral("_publicClientIp"), QStringLiteral("198.51.100.7"));
        return b;
    }
    // The service returns the data and fills error and status through the pointers, so a test can
    // check all three after one call. The helpers below follow the same pattern.
    Reply open(const AuthUser& user, const char* body)
    {
        Reply r;
        r.data = service().extractOpen(user, json(body), &r.err, &r.status);
        return r;
    }
    Reply openPublic(const char* body)
    {
        Reply r;
        r.data = service().extractOpenPublic(publicBody(body), &r.err, &r.status);
        return r;
    }
    Reply verify(const AuthUser& user, const QJsonObject& body)
    {
        Reply r;
        r.data = service().extractVerifyCode(user, body, &r.err, &r.status);
        return r;
    }
    // Takes the body as it is and adds no client address. Callers pass one in through publicBody
    // or attempt.
    Reply verifyPublic(const QJsonObject& body)
    {
        Reply r;
        r.data = service().extractVerifyCodePublic(body, &r.err, &r.status);
        return r;
    }
    Reply revoke(const AuthUser& user, const char* body)
    {
        Reply r;
        r.data = service().policyRevoke(user, json(body), &r.err, &r.status);
        return r;
    }
    // Counts over the whole database, without a filter on tenant, share or user. An expected
    // number therefore has to include every event of the type that the test has caused so far.
    qint64 audits(const QString& type)
    {
        return sql(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type=?"), {type}).toLongLong();
    }
    // Builds the share JSON from the stored row without the checks of an opening. It looks up the
    // policy id alone and takes the first match, so it suits ids that exist in one tenant only.
    QJsonObject rowJson(const QString& policyId, const AuthUser& user)
    {
        QSqlQuery q(db());
        q.prepare(QStringLiteral("SELECT %1 FROM file_outbound_policy WHERE policy_id=?")
                      .arg(QLatin1String(kFilePolicyRowColumns)));
        q.addBindValue(policyId);
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not
        // compile in a function that returns one.
        EXPECT_TRUE(q.exec() && q.next()) << policyId.toStdString();
        return filePolicyRowJson(q, service(), db(), user);
    }
    // Keeps the order of the list, so comparisons also check the order. A share without a files
    // list gives an empty result.
    static QStringList filesOf(const QJsonObject& share)
    {
        QStringList ids;
        for (const QJsonValue& f : share.value(QStringLiteral("files")).toArray())
            ids << f.toObject().value(QStringLiteral("fileId")).toString();
        return ids;
    }

    qint64 now = 0;
    qint64 taskPk = 0;
};

// --- the share JSON

TEST_F(FilePolicyTest, TheCodeIsShownOnlyToTheCreatorOrAnAdminOfALiveShare)
{
    // Bob's account with adminId put in: the role stays bob's, so the match with created_by is all
    // that separates this case from the plain bob case, where the code must be absent.
    AuthUser creator = bob();
    creator.userId = adminId;  // the creator without the admin role
    struct Case {
        const char* name;
        AuthUser user;
        bool shown;
    };
    const std::vector<Case> cases = {{"admin", admin(), true}, {"creator", creator, true}, {"bob", bob(), false}};
    for (const Case& c : cases) {
        const QJsonObject share = rowJson(QStringLiteral("FOPCODE1"), c.user);
        EXPECT_TRUE(share.value(QStringLiteral("extractCodeRequired")).toBool()) << c.name;
        EXPECT_EQ(share.contains(QStringLiteral("extractCode")), c.shown) << c.name;
        if (c.shown) {
            EXPECT_EQ(share.value(QStringLiteral("extractCode")).toString(), QStringLiteral("Ab12")) << c.name;
        }
    }
    // A display sealed for another share does not open here.
    sql(QStringLiteral("UPDATE file_outbound_policy SET extract_code_display=? WHERE policy_id='FOPCODE1'"),
        {sealExtractCodeDisplay(service(), tenant, QStringLiteral("FOPOTHER"), QStringLiteral("Ab12"))});
    // Even the admin gets no code here, and the key is missing altogether rather than empty. The
    // display was sealed for FOPOTHER, and the share it was copied to cannot open it.
    EXPECT_FALSE(rowJson(QStringLiteral("FOPCODE1"), admin()).contains(QStringLiteral("extractCode")));
}

TEST_F(FilePolicyTest, ApprovalPendingChangeAndLibraryListsAreReadAsStored)
{
    // Two readings in one row: a NULL approval_status counts as approved, and a pending approval
    // request is reported separately as pendingApprovalStatus.
    sql(QStringLiteral("UPDATE file_outbound_policy SET approval_status=NULL, pending_approval_request_id='AR1', "
                       "pending_change_json=? WHERE policy_id='FOPCODE1'"),
        {QStringLiteral(R"({"permissionMode":"previewOnly","extractCodeHash":"abc","extractCodeDisplay":"v1.x",)"
                        R"("validFrom":null,"recipientScope":"{}"})")});
    QJsonObject share = rowJson(QStringLiteral("FOPCODE1"), admin());
    EXPECT_EQ(share.value(QStringLiteral("approvalStatus")).toString(), QStringLiteral("approved"));
    EXPECT_EQ(share.value(QStringLiteral("pendingApprovalStatus")).toString(), QStringLiteral("pending"));
    // The hash and the sealed display must not leave the server, so both are replaced by the
    // single flag extractCodeRequired. The other fields pass through unchanged: validFrom stays
    // null and recipientScope stays a string.
    EXPECT_EQ(library_test::compact(share.value(QStringLiteral("pendingChange"))),
              R"({"extractCodeRequired":true,"permissionMode":"previewOnly","recipientScope":"{}","validFrom":null})");

    // Valid JSON that is not an object: the pending change then has no fields to show, and just
    // the flag remains, as false.
    sql(QStringLiteral("UPDATE file_outbound_policy SET pending_change_json='[1,2]' WHERE policy_id='FOPCODE1'"));
    share = rowJson(QStringLiteral("FOPCODE1"), admin());
    EXPECT_EQ(library_test::compact(share.value(QStringLiteral("pendingChange"))), R"({"extractCodeRequired":false})");

    // The blank id in the middle is dropped before the names are paired. The ids A and C therefore
    // take names 0 and 1, so C is called "c"; pairing by the original index 2 would find no name.
    shareRow(QStringLiteral("EXLIB"), QStringLiteral("__library__"), QStringLiteral("A"), QString(), 0, 0,
             QStringLiteral("approved"), 0,
             QStringLiteral(R"({"sourceType":"fileLibrary","libraryFileIds":["A","","C"],"fileNames":["a","c"]})"));
    share = rowJson(QStringLiteral("EXLIB"), admin());
    const QJsonArray files = share.value(QStringLiteral("files")).toArray();
    // Fatal, since the lines below index both entries.
    ASSERT_EQ(files.size(), 2);
    EXPECT_EQ(files.at(0).toObject().value(QStringLiteral("fileId")).toString(), QStringLiteral("A"));
    EXPECT_EQ(files.at(0).toObject().value(QStringLiteral("name")).toString(), QStringLiteral("a"));
    EXPECT_EQ(files.at(1).toObject().value(QStringLiteral("fileId")).toString(), QStringLiteral("C"));
    EXPECT_EQ(files.at(1).toObject().value(QStringLiteral("name")).toString(), QStringLiteral("c"));
}

TEST_F(FilePolicyTest, PerFileUsageCountsAgainstTheLimit)
{
    struct Case {
        const char* name;
        qint64 limit;
        qint64 used;
        qint64 remaining;
        bool exhausted;
    };
    // Remaining is limit minus used: 3 - 2 = 1, and 3 - 3 = 0, which also marks the file as
    // exhausted. A limit of 0 is unlimited and reports -1, however much was used.
    const std::vector<Case> cases = {
        {"unlimited", 0, 4, -1, false}, {"one left", 3, 2, 1, false}, {"used up", 3, 3, 0, true}};
    for (const Case& c : cases) {
        sql(QStringLiteral("UPDATE file_outbound_policy SET extract_count_limit=? WHERE policy_id='FOPCODE1'"),
            {c.limit});
        // The usage belongs to F000002, although the share row names F000001: downloads are
        // counted per file of the task. REPLACE lets each case overwrite the row of the case
        // before, so used counts do not add up across cases.
        sql(QStringLiteral("INSERT OR REPLACE INTO file_extract_download_usage(corp_id, tenant_id, policy_id, file_id, "
                           "used_count, created_at, updated_at) VALUES('1001',?,'FOPCODE1','F000002',?,1,1)"),
            {tenant, c.used});
        const QJsonObject share = rowJson(QStringLiteral("FOPCODE1"), bob());
        const QJsonArray files = share.value(QStringLiteral("files")).toArray();
        ASSERT_EQ(files.size(), 2) << c.name;
        const QJsonObject second = files.at(1).toObject();
        EXPECT_EQ(second.value(QStringLiteral("downloadCountUsed")).toInteger(), c.used) << c.name;
        EXPECT_EQ(second.value(QStringLiteral("downloadCountRemaining")).toInteger(), c.remaining) << c.name;
        EXPECT_EQ(second.value(QStringLiteral("countExhausted")).toBool(), c.exhausted) << c.name;
        EXPECT_EQ(share.value(QStringLiteral("anyFileCountExhausted")).toBool(), c.exhausted) << c.name;
        // F000001 has no usage row, so the total over both files is just this file's count: 4, 2
        // and 3 in turn.
        EXPECT_EQ(share.value(QStringLiteral("extractCountUsedTotal")).toInteger(), c.used) << c.name;
    }
    // A caller with tenant id 0 still gets the share itself, but neither its files nor how their
    // use is counted.
    AuthUser platform = bob();
    platform.tenantId = 0;
    const QJsonObject share = rowJson(QStringLiteral("FOPCODE1"), platform);
    EXPECT_FALSE(share.contains(QStringLiteral("files")));
    EXPECT_FALSE(share.contains(QStringLiteral("extractCountUsageMode")));
}

TEST_F(FilePolicyTest, RevokingOneSharesReferencesLeavesALongerIdAlone)
{
    sql(QStringLiteral("INSERT INTO content_object(id, corp_id, tenant_id, object_id, origin_kind, origin_key, "
                       "created_at, updated_at) VALUES(77, '1001', ?, 'CO77', 'task_file', 'k77', 1, 1)"),
        {tenant});
    // Two keys belong to FOP1 in the form id, colon, file. The third starts with the same letters
    // but belongs to FOP12, and the fourth has no colon. Only a match that includes the colon
    // picks out the first two.
    for (const char* key : {"FOP1:F1", "FOP1:F2", "FOP12:F1", "FOP1"}) {
        sql(QStringLiteral("INSERT INTO content_reference(reference_id, content_object_id, corp_id, tenant_id, "
                           "reference_type, reference_key, active, created_at, updated_at) "
                           "VALUES(?, 77, '1001', ?, 'share', ?, 1, 1, 1)"),
            {QStringLiteral("CR-") + QString::fromLatin1(key), tenant, QString::fromLatin1(key)});
    }
    QString err;
    ASSERT_TRUE(
        revokePolicyShareReferences(db(), tenant, QStringLiteral("FOP1"), QStringLiteral("policy_revoked"), 500, &err))
        << err.toStdString();
    // The colon sorts after the digit 2, which is why FOP12:F1 comes before FOP1:F1 in the
    // expected text. COALESCE is needed because joining a NULL reason would make the whole entry
    // NULL, and group_concat would leave it out.
    EXPECT_EQ(sql(QStringLiteral("SELECT group_concat(reference_key || '=' || active || '/' || "
                                 "COALESCE(revoke_reason, '-'), ' ') FROM (SELECT * FROM content_reference "
                                 "ORDER BY reference_key)"))
                  .toString(),
              QStringLiteral("FOP1=1/- FOP12:F1=1/- FOP1:F1=0/policy_revoked FOP1:F2=0/policy_revoked"));
}

TEST_F(FilePolicyTest, IdentifiersComeFromTheSystemGeneratorInTheirFormat)
{
    const quint64 before = prefixedRandomSystemDrawCount();
    // Three letters of prefix, 13 digits, then 1 to 16 hex digits. The hex part starts at offset 3
    // + 13 = 16, which is where the check for a leading zero below looks.
    const QRegularExpression shape(QStringLiteral("^FEG[0-9]{13}[0-9a-f]{1,16}$"));
    QStringList ids;
    for (int i = 0; i < 3; ++i) {
        ids << newPrefixedRandomId(QStringLiteral("FEG"));
        EXPECT_TRUE(shape.match(ids.last()).hasMatch()) << ids.last().toStdString();
        EXPECT_FALSE(ids.last().mid(16).startsWith(u'0')) << "no leading zeros";
    }
    // Compares the difference, as the counter may already have moved before this test. Three ids
    // must cost exactly three system draws, one for each.
    EXPECT_EQ(prefixedRandomSystemDrawCount() - before, 3u);
    ids.removeDuplicates();
    EXPECT_EQ(ids.size(), 3);
}

TEST_F(FilePolicyTest, BodyReadersFollowTheirAliasRules)
{
    const QJsonObject body =
        json(R"({"encryptionRequired":"perhaps","encryption_required":1,"a":" ","b":7,"big":4294967296,)"
             R"("half":1.5,"off":"Disabled"})");
    // The word "perhaps" is neither true nor false to the reader, so it moves on to the next key,
    // whose 1 means true.
    EXPECT_TRUE(jsonBoolFromKeys(body, {QStringLiteral("encryptionRequired"), QStringLiteral("encryption_required")}));
    // The value is 2^32. A number ends the search even when it reads as false, so the true value
    // under the second key is not reached.
    EXPECT_FALSE(jsonBoolFromKeys(body, {QStringLiteral("big"), QStringLiteral("encryption_required")}))
        << "a number decides, and one beyond 32 bits is false";
    EXPECT_FALSE(jsonBoolFromKeys(body, {QStringLiteral("half")}));
    // "Disabled" is a known word for false, whatever its case, and it ends the search too. Compare
    // "perhaps" above, which is passed over.
    EXPECT_FALSE(jsonBoolFromKeys(body, {QStringLiteral("off"), QStringLiteral("encryption_required")}));
    EXPECT_FALSE(jsonBoolFromKeys(body, {QStringLiteral("missing")}));
    // A string of blanks counts as absent, so the second key is read, and its number 7 is returned
    // as text.
    EXPECT_EQ(jsonStringFromKeys(body, {QStringLiteral("a"), QStringLiteral("b")}), QStringLiteral("7"));
    EXPECT_EQ(jsonStringFromKeys(body, {QStringLiteral("x")}, QStringLiteral("d")), QStringLiteral("d"));
    // Of the four elements only the strings that still hold something after trimming survive: " a
    // " becomes "a", while the number 1 and the empty string are dropped.
    EXPECT_EQ(library_test::compact(jsonTrimmedStringArray(json(R"({"v":[" a ",1,"","b"]})").value("v"))),
              R"(["a","b"])");
}

// --- open

TEST_F(FilePolicyTest, SignedInOpenShowsTheWholeTaskAndTheCodeToItsAdmin)
{
    // The share row names only F000001, yet a signed-in opening lists both files of the task.
    // Neither was downloaded, so each shows its full limit of 2 as remaining.
    Reply r = open(admin(), R"({"policyId":"FOPCODE1"})");
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_EQ(r.data.value(QStringLiteral("extractCode")).toString(), QStringLiteral("Ab12"));
    EXPECT_TRUE(r.data.value(QStringLiteral("extractCodeRequired")).toBool());
    EXPECT_EQ(r.data.value(QStringLiteral("approvalStatus")).toString(), QStringLiteral("approved"));
    EXPECT_EQ(filesOf(r.data), (QStringList{QStringLiteral("F000001"), QStringLiteral("F000002")}));
    for (const QJsonValue& f : r.data.value(QStringLiteral("files")).toArray()) {
        EXPECT_EQ(f.toObject().value(QStringLiteral("downloadCountLimit")).toInteger(), 2);
        EXPECT_EQ(f.toObject().value(QStringLiteral("downloadCountRemaining")).toInteger(), 2);
    }
    // Checked before the next openings, while this opening's event is the only one of its type.
    // The details are then searched for the plain code, which must not reach the audit log.
    EXPECT_EQ(audits(QStringLiteral("file.extract.open")), 1);
    EXPECT_FALSE(sql(QStringLiteral("SELECT details_json FROM audit_event WHERE event_type='file.extract.open'"))
                     .toString()
                     .contains(QLatin1String("Ab12")));

    // Also shows that "id" is accepted in place of "policyId".
    r = open(bob(), R"({"id":"FOPCODE1"})");
    ASSERT_EQ(r.status, 200);
    EXPECT_FALSE(r.data.contains(QStringLiteral("extractCode")));

    // To a signed-in user, a share that is pending or rejected opens with status 200 and a state.
    // The anonymous route answers 403 for the same pending share. An approved share has no state
    // key at all.
    r = open(bob(), R"({"policyId":"FOPPEND"})");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.data.value(QStringLiteral("state")).toString(), QStringLiteral("pendingApproval"));
    sql(QStringLiteral("UPDATE file_outbound_policy SET approval_status='rejected' WHERE policy_id='FOPPEND'"));
    EXPECT_EQ(open(bob(), R"({"policyId":"FOPPEND"})").data.value(QStringLiteral("state")).toString(),
              QStringLiteral("rejected"));
    EXPECT_FALSE(open(bob(), R"({"policyId":"FOPCODE1"})").data.contains(QStringLiteral("state")));
}

TEST_F(FilePolicyTest, AnonymousOpenOfAOneFileShareListsThatFileOnlyAndNeverTheCode)
{
    const Reply grant = verifyPublic(publicBody(R"({"policyId":"FOPCODE1","code":"Ab12"})"));
    ASSERT_EQ(grant.status, 200) << grant.err.toStdString();
    // This variable hides the open() helper within the test. The service is called directly here
    // because the body needs the grant id from the step before.
    Reply open;
    QJsonObject body = publicBody(R"({"policyId":"FOPCODE1"})");
    body.insert(QStringLiteral("grantId"), grant.data.value(QStringLiteral("grantId")));
    open.data = service().extractOpenPublic(body, &open.err, &open.status);
    ASSERT_EQ(open.status, 200) << open.err.toStdString();
    EXPECT_FALSE(open.data.contains(QStringLiteral("extractCode")));
    // F000002 belongs to the same task but not to this share, so an anonymous caller must not see
    // it.
    EXPECT_EQ(filesOf(open.data), QStringList{QStringLiteral("F000001")});
}

// What a link holder learns of a share with a code before the code was accepted: enough to ask for it. The file's
// name, size and hash, the task and the creator come only under a usable grant of this very share.
TEST_F(FilePolicyTest, AnonymousOpenShowsTheFilesOnlyUnderAGrantOfTheShare)
{
    shareRow(QStringLiteral("FOPCODE2"), QStringLiteral("T"), QStringLiteral("F000002"), QStringLiteral("Ef56"), 0,
             now + 3600, QStringLiteral("approved"));
    shareRow(QStringLiteral("FOPNOCODE"), QStringLiteral("T"), QStringLiteral("F000002"), QString(), 0, 0,
             QStringLiteral("approved"));
    const auto grantOf = [&](const char* policy, const char* code) {
        const Reply r = verifyPublic(publicBody(
            QStringLiteral(R"({"policyId":"%1","code":"%2"})").arg(policy, code).toUtf8().constData()));
        EXPECT_EQ(r.status, 200) << policy << " " << r.err.toStdString();
        return r.data.value(QStringLiteral("grantId")).toString();
    };
    const QString grant = grantOf("FOPCODE1", "Ab12");
    const QString otherShare = grantOf("FOPCODE2", "Ef56");
    // A second grant of the same share, so that ageing it leaves the first one usable. Its
    // validity is moved to five seconds before now.
    const QString spent = grantOf("FOPCODE1", "Ab12");
    sql(QStringLiteral("UPDATE file_extract_grant SET valid_until=? WHERE grant_id=?"), {now - 5, spent});
    // A real, unexpired grant of the right share, but one that belongs to bob. Anonymous grants
    // are stored for user 0, so it must not help an anonymous caller.
    const QString signedIn =
        verify(bob(), json(R"({"policyId":"FOPCODE1","code":"Ab12"})")).data.value(QStringLiteral("grantId")).toString();
    // An empty id would be left out of the body below, and the signed-in case would quietly turn
    // into a repeat of "no grant".
    ASSERT_FALSE(signedIn.isEmpty());

    // The complete list of keys, in the sorted order that QJsonObject::keys() returns. A field
    // newly added to this answer fails the test until someone decides that it may be shown before
    // the code is accepted.
    const QStringList beforeGrant{QStringLiteral("approvalStatus"), QStringLiteral("extractCodeRequired"),
                                  QStringLiteral("granted"),        QStringLiteral("policyId"),
                                  QStringLiteral("revoked"),        QStringLiteral("validFrom"),
                                  QStringLiteral("validUntil")};
    struct Case {
        const char* why;
        const char* policy;
        QString grantId;
        bool whole;
    };
    const Case cases[] = {
        {"no grant", "FOPCODE1", QString(), false},
        {"a made-up grant", "FOPCODE1", QStringLiteral("FEG1700000000000abc"), false},
        {"a grant of another share", "FOPCODE1", otherShare, false},
        {"a grant past its validity", "FOPCODE1", spent, false},
        {"a signed-in caller's grant", "FOPCODE1", signedIn, false},
        {"a grant of the share", "FOPCODE1", grant, true},
        {"a share without a code", "FOPNOCODE", QString(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        QJsonObject body = publicBody("{}");
        body.insert(QStringLiteral("policyId"), QString::fromLatin1(c.policy));
        if (!c.grantId.isEmpty())
            body.insert(QStringLiteral("grantId"), c.grantId);
        Reply r;
        r.data = service().extractOpenPublic(body, &r.err, &r.status);
        ASSERT_EQ(r.status, 200) << r.err.toStdString();
        const QString text = QString::fromUtf8(QJsonDocument(r.data).toJson(QJsonDocument::Compact));
        if (!c.whole) {
            EXPECT_EQ(r.data.keys(), beforeGrant) << text.toStdString();
            EXPECT_FALSE(r.data.value(QStringLiteral("granted")).toBool());
            EXPECT_TRUE(r.data.value(QStringLiteral("extractCodeRequired")).toBool());
            EXPECT_EQ(r.data.value(QStringLiteral("validUntil")).toInteger(), now + 3600);
            // Searches the whole answer as text, so a value also counts when it sits in a nested
            // object or under another name. The task id is searched with its quotes, as a bare T
            // could match inside other words.
            for (const char* hidden : {"abc", "one.txt", "\"T\"", "createdBy", "F000001", "size"})
                EXPECT_FALSE(text.contains(QLatin1String(hidden))) << hidden << " in " << text.toStdString();
            continue;
        }
        const QJsonObject file = r.data.value(QStringLiteral("files")).toArray().at(0).toObject();
        EXPECT_EQ(file.value(QStringLiteral("sha256")).toString(), QStringLiteral("abc")) << text.toStdString();
        EXPECT_EQ(file.value(QStringLiteral("size")).toInteger(), 5);
        EXPECT_EQ(r.data.value(QStringLiteral("taskId")).toString(), QStringLiteral("T"));
        EXPECT_EQ(r.data.value(QStringLiteral("createdBy")).toInteger(), adminId);
        // True for the one case with a usable grant. For the share without a code the key is
        // missing, which reads as false; the next line checks that it is really absent.
        EXPECT_EQ(r.data.value(QStringLiteral("granted")).toBool(), c.grantId == grant) << text.toStdString();
        EXPECT_EQ(r.data.contains(QStringLiteral("granted")), !c.grantId.isEmpty());
    }
}

TEST_F(FilePolicyTest, AnonymousOpenRefusesSharesThatAreNotLive)
{
    shareRow(QStringLiteral("FOPOLD"), QStringLiteral("T"), QString(), QString(), 0, now - 10,
             QStringLiteral("approved"));
    // The same policy id in two tenants. An anonymous caller has no tenant to choose by, so the
    // answer is a conflict and not one of the two shares.
    shareRow(QStringLiteral("FOPTWICE"), QStringLiteral("T"), QString(), QString(), 0, 0, QStringLiteral("approved"));
    shareRow(QStringLiteral("FOPTWICE"), QStringLiteral("T2"), QString(), QString(), 0, 0, QStringLiteral("approved"),
             otherTenant);
    // Written by hand because shareRow does not set valid_from. The approval status is left out
    // and does not stand in the way, so the start of validity, 600 s ahead, is what refuses this
    // share.
    sql(QStringLiteral("INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, valid_from, "
                       "created_at, updated_at) VALUES('1001',?,'FOPLATER','T',?,1,1)"),
        {tenant, now + 600});
    struct Case {
        const char* body;
        int status;
        const char* err;
    };
    // A share that is not valid yet gets the same error as one past its end. Every refusal must
    // also come with empty data.
    const std::vector<Case> cases = {
        {R"({"policyId":"FOPPEND"})", 403, "extract_pending_approval"},
        {R"({"policyId":"FOPOLD"})", 403, "policy_expired"},
        {R"({"policyId":"FOPLATER"})", 403, "policy_expired"},
        {R"({"policyId":"FOPNONE"})", 404, "policy_not_found"},
        {R"({"policyId":"FOPTWICE"})", 409, "policy_ambiguous"},
        {R"({})", 400, "missing_policy_id"},
    };
    for (const Case& c : cases) {
        const Reply r = openPublic(c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.err, QString::fromLatin1(c.err)) << c.body;
        EXPECT_TRUE(r.data.isEmpty()) << c.body;
    }
}

// --- verify

TEST_F(FilePolicyTest, VerificationReadsItsAliasesAndRefusesMissingParts)
{
    struct Case {
        const char* body;
        int status;
        const char* err;
    };
    // When both names are present, "code" decides: the second row passes despite a wrong
    // extractCode, and the third fails despite a right one. A wrong code gives 403 and a missing
    // part 400, under the same error text. Four rows send a code for FOPCODE1 as bob; going past
    // five within one minute would answer 429 instead.
    const std::vector<Case> cases = {
        {R"({"id":"FOPCODE1","extractCode":"Ab12"})", 200, ""},
        {R"({"policyId":"FOPCODE1","code":"Ab12","extractCode":"wrong"})", 200, ""},
        {R"({"policyId":"FOPCODE1","code":"wrong","extractCode":"Ab12"})", 403, "extract_code_required"},
        {R"({"policyId":"FOPCODE1","code":"ab12"})", 403, "extract_code_required"},
        {R"({"policyId":"FOPCODE1"})", 400, "extract_code_required"},
        {R"({"code":"Ab12"})", 400, "extract_code_required"},
        {R"({"policyId":"FOPNONE","code":"Ab12"})", 404, "policy_not_found"},
        {R"({"policyId":"FOPPEND","code":"Ab12"})", 403, "extract_pending_approval"},
    };
    for (const Case& c : cases) {
        const Reply r = verify(bob(), json(c.body));
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.err, QString::fromLatin1(c.err)) << c.body;
    }
    EXPECT_EQ(sql(QStringLiteral("SELECT COUNT(*) FROM file_extract_grant WHERE user_id=?"), {bobId}).toLongLong(), 2);
    EXPECT_EQ(audits(QStringLiteral("file.extract.code.success")), 2);
    // The two wrong codes and the pending share make three. The rows with a missing part and the
    // one with an unknown id end before a share was read and leave no event.
    EXPECT_EQ(audits(QStringLiteral("file.extract.code.failure")), 3) << "refusals after the share was read";
}

TEST_F(FilePolicyTest, AnonymousVerificationStoresAGrantOfTheShareForUserZero)
{
    Reply r = verifyPublic(publicBody(R"({"policyId":"FOPCODE1","code":"nope"})"));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.err, QStringLiteral("extract_code_required"));
    // A failed attempt is recorded with the task and file of the share, so it can be traced even
    // though the caller has no account.
    EXPECT_EQ(sql(QStringLiteral("SELECT task_id || '/' || file_id FROM audit_event "
                                 "WHERE event_type='file.extract.code.failure'"))
                  .toString(),
              QStringLiteral("T/F000001"));

    r = verifyPublic(publicBody(R"({"policyId":"FOPCODE1","code":"Ab12"})"));
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    const QString grantId = r.data.value(QStringLiteral("grantId")).toString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^FEG[0-9]{13}[0-9a-f]{1,16}$")).match(grantId).hasMatch());
    EXPECT_EQ(library_test::compact(r.data),
              QStringLiteral(R"({"fileId":"F000001","grantId":"%1","policyId":"FOPCODE1","taskId":"T"})")
                  .arg(grantId)
                  .toStdString());
    // In order: user 0, a remaining count of -1, the share's own end of validity, its file, its
    // corp, and 1 for not yet consumed. The grant thus lasts no longer than the share.
    EXPECT_EQ(
        sql(QStringLiteral("SELECT user_id || '/' || remaining_count || '/' || valid_until || '/' || file_id || "
                           "'/' || corp_id || '/' || (consumed_at IS NULL) FROM file_extract_grant WHERE grant_id=?"),
            {grantId})
            .toString(),
        QStringLiteral("0/-1/%1/F000001/1001/1").arg(now + 3600));

    // A share without a code has nothing to verify, so any code is refused just like a wrong one.
    shareRow(QStringLiteral("FOPNOCODE"), QStringLiteral("T"), QString(), QString(), 0, 0, QStringLiteral("approved"));
    r = verifyPublic(publicBody(R"({"policyId":"FOPNOCODE","code":"Ab12"})"));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.err, QStringLiteral("extract_code_required"));
}

TEST_F(FilePolicyTest, VerificationOfATaskThatCannotBeDownloadedIsAConflict)
{
    // Three tasks that each fail for one reason: cancelled, not approved yet, and in a status
    // other than F. The shares below are approved and the code is right, so only the state of the
    // task can cause the conflict.
    const qint64 cancelled = task(QStringLiteral("TC"), QStringLiteral("F"), QStringLiteral("approved"), 5);
    taskFile(cancelled, QStringLiteral("F000003"), QStringLiteral("c.txt"));
    task(QStringLiteral("TP"), QStringLiteral("F"), QStringLiteral("pending"));
    task(QStringLiteral("TS"), QStringLiteral("C"), QVariant());
    for (const char* t : {"TC", "TP", "TS"}) {
        const QString policy = QStringLiteral("FOP-") + QString::fromLatin1(t);
        shareRow(policy, QString::fromLatin1(t), QString(), QStringLiteral("Ab12"), 0, 0, QStringLiteral("approved"));
        const Reply r = verify(
            bob(), QJsonObject{{QStringLiteral("policyId"), policy}, {QStringLiteral("code"), QStringLiteral("Ab12")}});
        EXPECT_EQ(r.status, 409) << t;
        EXPECT_EQ(r.err, QStringLiteral("state_conflict")) << t;
    }
    EXPECT_EQ(audits(QStringLiteral("file.extract.code.failure")), 3);
    EXPECT_EQ(sql(QStringLiteral("SELECT COUNT(*) FROM file_extract_grant")).toLongLong(), 0);
}

TEST_F(FilePolicyTest, ALibraryShareOfSeveralFilesGrantsThemAll)
{
    struct Case {
        const char* policy;
        const char* scope;
        const char* grantFile;
    };
    // With three ids the stored grant has no file id and so stands for the whole share. A single
    // id is stored as that file. A scope that cannot be parsed falls back to the file id in the
    // share row, LA.
    const std::vector<Case> cases = {
        {"EX3", R"({"sourceType":"fileLibrary","libraryFileIds":["LA","LB","LC"]})", ""},
        {"EX1", R"({"sourceType":"fileLibrary","libraryFileIds":["LA"]})", "LA"},
        {"EXBAD", "not json", "LA"},
    };
    for (const Case& c : cases) {
        shareRow(QString::fromLatin1(c.policy), QStringLiteral("__library__"), QStringLiteral("LA"),
                 QStringLiteral("Ab12"), 0, 0, QStringLiteral("approved"), 0, QString::fromLatin1(c.scope));
        const Reply r = verify(bob(), QJsonObject{{QStringLiteral("policyId"), QString::fromLatin1(c.policy)},
                                                  {QStringLiteral("code"), QStringLiteral("Ab12")}});
        ASSERT_EQ(r.status, 200) << c.policy << " " << r.err.toStdString();
        // The answer names the file of the share row in all three cases, also where the stored
        // grant is not tied to one file.
        EXPECT_EQ(r.data.value(QStringLiteral("fileId")).toString(), QStringLiteral("LA")) << c.policy;
        EXPECT_EQ(sql(QStringLiteral("SELECT file_id FROM file_extract_grant WHERE grant_id=?"),
                      {r.data.value(QStringLiteral("grantId")).toString()})
                      .toString(),
                  QString::fromLatin1(c.grantFile))
            << c.policy;
    }
}

TEST_F(FilePolicyTest, MadeUpGrantIdsDoNotBuyMoreGuesses)
{
    QJsonObject body = publicBody(R"({"policyId":"FOPCODE1","code":"guess","grantId":"FEG-invented-1"})");
    EXPECT_EQ(verifyPublic(body).err, QStringLiteral("extract_code_required"));
    // The key is made of share, address and event. Its session part stays "none" although the body
    // carried a grant id, so inventing ids does not open new budgets.
    const QString subject = QStringLiteral("extract:FOPCODE1|ip:198.51.100.7|session:none|event:verify");
    EXPECT_EQ(
        sql(QStringLiteral("SELECT COUNT(*) FROM rate_limit_runtime WHERE subject_key=?"), {subject}).toLongLong(), 1)
        << "a verifier holds no grant yet: every attempt of the address shares one budget";
    // That budget is used up (in this window and the next, so the clock cannot reset it): a fresh grant id and
    // the right code do not get through.
    const qint64 windowStart = now - now % 60;
    // Fills the counter row that the attempt above created. The loop below adds rows for the
    // minutes from windowStart on, and IGNORE leaves a row that is already there alone.
    sql(QStringLiteral("UPDATE rate_limit_runtime SET request_count=5 WHERE policy_id='public_extract:verify'"));
    for (const qint64 start : {windowStart, windowStart + 60, windowStart + 120})
        sql(QStringLiteral("INSERT OR IGNORE INTO rate_limit_runtime(corp_id, tenant_id, policy_id, subject_key, "
                           "window_start, request_count, bytes_used, updated_at) "
                           "VALUES('1001', ?, 'public_extract:verify', ?, ?, 5, 5, 1)"),
            {tenant, subject, start});
    // The right code with a new grant id, from the same address: it falls under the same subject
    // key and is refused before a grant is made.
    body = publicBody(R"({"policyId":"FOPCODE1","code":"Ab12","grantId":"FEG-fresh"})");
    const Reply r = verifyPublic(body);
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.err, QStringLiteral("rate_limited"));
    EXPECT_EQ(sql(QStringLiteral("SELECT COUNT(*) FROM file_extract_grant")).toLongLong(), 0);
    // Signed-in verification has no limit of its own.
    EXPECT_EQ(verify(bob(), json(R"({"policyId":"FOPCODE1","code":"Ab12"})")).status, 200);
}

// --- guessing limits

// Each test fixes the limits' clock at a whole hour plus `offset` seconds and gives it back afterwards.
class ExtractGuessTest : public FilePolicyTest
{
  protected:
    // Exactly 500,000 hours, so kHour + n lies n seconds into the hour, and the seconds left in
    // the minute or hour can be read off the offset.
    static constexpr qint64 kHour = 1'800'000'000;  // a whole hour, and so a whole minute
    void SetUp() override
    {
        FilePolicyTest::SetUp();
        // The captcha limit is kept for the whole process, not in the test's database, so
        // challenges made by earlier tests would otherwise count here.
        resetCaptchaCreationLimitForTesting();
        // Ten seconds into a minute. This moves only the clock of the guessing limits; the shares'
        // validity is set from the real time in `now`, so stepping ahead by an hour does not
        // expire them.
        setExtractGuessClockForTesting(kHour + 10);
        carolId = seed.user(tenant, QStringLiteral("1001"), QStringLiteral("carol"), QStringLiteral("user"));
        shareRow(QStringLiteral("FOPOTHER"), QStringLiteral("T"), QStringLiteral("F000002"), QStringLiteral("Cd34"), 0,
                 now + 3600, QStringLiteral("approved"));
    }
    void TearDown() override
    {
        // The clock setting outlives the fixture. Without this reset, later tests in the same
        // process would count their guesses at the fixed time.
        setExtractGuessClockForTesting(0);
        FilePolicyTest::TearDown();
    }
    // Bob with another id and name; tenant and role stay the same. Differences between the two in
    // a test therefore come from the user id.
    AuthUser carol() const
    {
        AuthUser u = bob();
        u.userId = carolId;
        u.username = QStringLiteral("carol");
        return u;
    }
    // Leave out the address for signed-in calls, which are counted by user. Public calls pass one,
    // so a test can play several clients.
    static QJsonObject attempt(const char* policy, const char* code, const char* address = nullptr)
    {
        QJsonObject b{{QStringLiteral("policyId"), QString::fromLatin1(policy)},
                      {QStringLiteral("code"), QString::fromLatin1(code)}};
        if (address)
            b.insert(QStringLiteral("_publicClientIp"), QString::fromLatin1(address));
        return b;
    }
    qint64 grantsOf(const char* policy)
    {
        return sql(QStringLiteral("SELECT COUNT(*) FROM file_extract_grant WHERE policy_id=?"),
                   {QString::fromLatin1(policy)})
            .toLongLong();
    }
    qint64 carolId = 0;
};

TEST_F(ExtractGuessTest, ASignedInCallerGetsFiveVerificationsOfAShareAMinute)
{
    for (int i = 0; i < 5; ++i) {
        const Reply r = verify(bob(), attempt("FOPCODE1", "000000"));
        EXPECT_EQ(r.status, 403) << i;
        EXPECT_EQ(r.err, QStringLiteral("extract_code_required")) << i;
    }
    // Counted before the code is looked at: the right code is refused too, with the wait to the next minute.
    Reply r = verify(bob(), attempt("FOPCODE1", "Ab12"));
    // The clock stands at 10 s into the minute, so 60 - 10 = 50 s are left, given as 50000 ms
    // after the colon.
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.err, QStringLiteral("rate_limited:50000"));
    EXPECT_EQ(grantsOf("FOPCODE1"), 0);

    // The budget is the user's for this share: another user and another share are not held back.
    EXPECT_EQ(verify(carol(), attempt("FOPCODE1", "Ab12")).status, 200);
    EXPECT_EQ(verify(bob(), attempt("FOPOTHER", "Cd34")).status, 200);

    // The first second of the next minute, where bob's count for this share starts again.
    setExtractGuessClockForTesting(kHour + 60);
    r = verify(bob(), attempt("FOPCODE1", "Ab12"));
    EXPECT_EQ(r.status, 200) << r.err.toStdString();
}

TEST_F(ExtractGuessTest, TwentyWrongCodesCloseTheShareToEveryoneUntilTheHourEnds)
{
    // All twenty attempts fall in one minute. Bob and the admin make five each, which is just
    // their budget, and ten addresses make one each: 5 + 5 + 10 = 20. One more by either user
    // would be refused as rate_limited and not count as a wrong code.
    setExtractGuessClockForTesting(kHour + 100);
    // Twenty wrong codes from two users and ten addresses, each within its own budget and before its own wait.
    int wrong = 0;
    for (int i = 0; i < 5; ++i) {
        // The last part of the address runs through 1 and 2 for i = 0 up to 9 and 10 for i = 4, so
        // no address guesses twice and none reaches its own wait.
        const QByteArray first = "198.51.100." + QByteArray::number(2 * i + 1);
        const QByteArray second = "198.51.100." + QByteArray::number(2 * i + 2);
        for (const Reply& r : {verify(bob(), attempt("FOPCODE1", "111111")),
                               verify(admin(), attempt("FOPCODE1", "222222")),
                               verifyPublic(attempt("FOPCODE1", "333333", first.constData())),
                               verifyPublic(attempt("FOPCODE1", "444444", second.constData()))}) {
            // The twentieth wrong code still gets the plain refusal. It sets the lock, and the
            // attempts after it are the ones that see it.
            EXPECT_EQ(r.status, 403) << wrong;
            ++wrong;
        }
    }
    EXPECT_EQ(audits(QStringLiteral("file.extract.code.locked")), 1);
    // The lock ends with the clock hour, at kHour + 3600, and not an hour after the twentieth
    // guess, which would be kHour + 3700.
    EXPECT_EQ(sql(QStringLiteral("SELECT json_extract(details_json, '$.policyId') || '/' || "
                                 "json_extract(details_json, '$.lockedUntil') || '/' || error_code FROM audit_event "
                                 "WHERE event_type='file.extract.code.locked'"))
                  .toString(),
              QStringLiteral("FOPCODE1/%1/extract_code_locked").arg(kHour + 3600));

    // Now nobody gets a code through, the right one included, on either route, until the hour ends: the lock
    // answers with its own code and the wait.
    setExtractGuessClockForTesting(kHour + 3599);
    // Neither carol nor this address has tried before, so no budget of their own can be the cause.
    // One second of the hour is left, hence 1000 ms.
    for (const Reply& r : {verify(carol(), attempt("FOPCODE1", "Ab12")),
                           verifyPublic(attempt("FOPCODE1", "Ab12", "203.0.113.50"))}) {
        EXPECT_EQ(r.status, 429);
        EXPECT_EQ(r.err, QStringLiteral("extract_code_locked:1000"));
    }
    EXPECT_EQ(grantsOf("FOPCODE1"), 0);
    EXPECT_EQ(verify(carol(), attempt("FOPOTHER", "Cd34")).status, 200) << "other shares still take codes";
    EXPECT_EQ(audits(QStringLiteral("file.extract.code.locked")), 1) << "the lock is recorded once";

    // The lock no longer holds at the very second the hour ends, and both routes take the right
    // code again.
    setExtractGuessClockForTesting(kHour + 3600);
    Reply r = verify(carol(), attempt("FOPCODE1", "Ab12"));
    EXPECT_EQ(r.status, 200) << r.err.toStdString();
    r = verifyPublic(attempt("FOPCODE1", "Ab12", "203.0.113.50"));
    EXPECT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_EQ(grantsOf("FOPCODE1"), 2);
}

// One address guessing: a few wrong codes cost nothing, then it waits longer after every wrong code and answers a
// captcha with each attempt, while other addresses go on as before. One step per row, in order, on the limits'
// clock; "captcha" steps carry a challenge of the share, solved or answered wrong.
TEST_F(ExtractGuessTest, AnAddressGuessingWaitsLongerAfterEachWrongCodeAndThenAnswersACaptcha)
{
    // kSolved and kWrong each request a new challenge first. kKept answers the challenge of the
    // step before once more, to show that a refused attempt did not use it up.
    enum Captcha { kNone, kSolved, kWrong, kKept };
    struct Step {
        qint64 at;  // seconds after the whole hour
        const char* address;
        const char* code;
        Captcha captcha;
        int status;
        const char* err;
    };
    // The waits add up from the last wrong code: 10 + 5 = 15, so at 14 one second is left; 60 + 10
    // = 70, so at 69 again one second. The rows depend on each other, and moving or removing one
    // changes the answers after it.
    const Step steps[] = {
        {10, "198.51.100.7", "111111", kNone, 403, "extract_code_required"},
        {10, "198.51.100.7", "222222", kNone, 403, "extract_code_required"},
        {10, "198.51.100.7", "333333", kNone, 403, "extract_code_required"},
        // The third wrong code makes the address wait 5 s; even the right code is held back, and not counted.
        {14, "198.51.100.7", "Ab12", kNone, 429, "rate_limited:1000"},
        // Another address is not held back at all.
        {14, "203.0.113.9", "Ab12", kNone, 200, ""},
        // Its wait over, the address must answer a captcha as well.
        {15, "198.51.100.7", "Ab12", kNone, 400, "captcha_required"},
        {60, "198.51.100.7", "Ab12", kWrong, 400, "captcha_invalid"},
        // A solved captcha lets the code be checked: a fourth wrong code doubles the wait to 10 s.
        {60, "198.51.100.7", "444444", kSolved, 403, "extract_code_required"},
        {69, "198.51.100.7", "Ab12", kSolved, 429, "rate_limited:1000"},
        // The captcha of the refused attempt was not spent on it.
        {70, "198.51.100.7", "Ab12", kKept, 200, ""},
        // Another share counts the same address on its own: no wait, no captcha.
        {70, "198.51.100.7", "Cd34", kNone, 200, ""},
    };
    // Lives outside the loop so that a kKept step still finds the challenge made by an earlier
    // step.
    QJsonObject challenge;
    int row = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(::testing::Message() << "step " << ++row << " at +" << step.at << " " << step.address << " "
                                          << step.code);
        setExtractGuessClockForTesting(kHour + step.at);
        const bool otherShare = QByteArray(step.code) == "Cd34";
        QJsonObject body = attempt(otherShare ? "FOPOTHER" : "FOPCODE1", step.code, step.address);
        if (step.captcha == kSolved || step.captcha == kWrong) {
            // The challenge is requested for the same share and address as the attempt, with the
            // code taken out of the body.
            QJsonObject ask = attempt("FOPCODE1", "", step.address);
            ask.remove(QStringLiteral("code"));
            Reply made;
            made.data = service().extractCaptchaPublic(ask, &made.err, &made.status);
            ASSERT_EQ(made.status, 200) << made.err.toStdString();
            challenge = made.data;
        }
        if (step.captcha != kNone) {
            const QRegularExpressionMatch sum = QRegularExpression(QStringLiteral("^(\\d+) \\+ (\\d+) = \\?$"))
                                                    .match(challenge.value(QStringLiteral("prompt")).toString());
            ASSERT_TRUE(sum.hasMatch()) << challenge.value(QStringLiteral("prompt")).toString().toStdString();
            // For a prompt such as "3 + 4 = ?" this sends 7, or 8 when the step is meant to answer
            // wrong.
            const int answer = sum.captured(1).toInt() + sum.captured(2).toInt() + (step.captcha == kWrong ? 1 : 0);
            body.insert(QStringLiteral("captchaId"), challenge.value(QStringLiteral("challengeId")));
            body.insert(QStringLiteral("captchaAnswer"), QString::number(answer));
        }
        const Reply r = verifyPublic(body);
        EXPECT_EQ(r.status, step.status);
        EXPECT_EQ(r.err, QString::fromLatin1(step.err));
    }
    // One grant for the other address at 14 and one for the guessing address at 70.
    EXPECT_EQ(grantsOf("FOPCODE1"), 2);
    // Three wrong codes at 10 and one at 60. Attempts stopped by the wait or the captcha never had
    // their code checked and do not count.
    EXPECT_EQ(sql(QStringLiteral("SELECT request_count FROM rate_limit_runtime WHERE policy_id='extract_code:wrong' "
                                 "AND subject_key LIKE 'extract:FOPCODE1|%'"))
                  .toLongLong(),
              4)
        << "every wrong code still counts toward the share's own limit";

    // The wait doubles from 5 s with each wrong code past the free ones, up to a quarter of an hour.
    const std::pair<qint64, qint64> waits[] = {{0, 0},    {2, 0},     {3, 5},     {4, 10},      {5, 20},
                                               {10, 640}, {11, 900},  {12, 900},  {1000, 900}, {-1, 0}};
    // From the third wrong code on the wait is 5 s times 2^(n - 3): ten give 5 * 128 = 640. Eleven
    // would give 1280 and are held at 900. Very large counts stay at that cap, and a negative
    // count gives no wait.
    for (const auto& [wrongCodes, seconds] : waits)
        EXPECT_EQ(extractAddressWaitSeconds(wrongCodes), seconds) << wrongCodes;
}

// An IPv6 client holds a whole /64 and could take a new address of it for every guess: the /64 is what waits. An
// IPv4 address written as IPv6 is the same address.
TEST_F(ExtractGuessTest, AnIpv6ClientWaitsForItsWholeSlash64)
{
    // Two runs of three wrong codes: three different addresses of one /64, and one IPv4 address
    // three times. Each run reaches the first wait, and the six together stay well below the
    // share's limit of twenty.
    for (const char* address : {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2:ffff::3", "198.51.100.7",
                                "198.51.100.7", "198.51.100.7"})
        EXPECT_EQ(verifyPublic(attempt("FOPCODE1", "000000", address)).status, 403) << address;
    struct Case {
        const char* address;
        int status;
        const char* err;
    };
    // The clock has not moved, so the full 5 s remain. The third address differs in its fourth
    // group and so lies in another /64, and the fourth is a neighbouring IPv4 address; both are
    // free.
    const Case cases[] = {
        {"2001:db8:1:2:abcd::9", 429, "rate_limited:5000"},
        {"::ffff:198.51.100.7", 429, "rate_limited:5000"},
        {"2001:db8:1:3::1", 200, ""},
        {"198.51.100.8", 200, ""},
    };
    for (const Case& c : cases) {
        const Reply r = verifyPublic(attempt("FOPCODE1", "Ab12", c.address));
        EXPECT_EQ(r.status, c.status) << c.address;
        EXPECT_EQ(r.err, QString::fromLatin1(c.err)) << c.address;
    }
}

// An address's wrong codes are one run however the clock's hours fall: the run ends only after an hour without a
// wrong code. Before, the count lived in the clock's hour, so an address that guessed just before the hour was
// let in without its wait and without a captcha just after it, and the periodic pruning dropped a run begun more
// than an hour ago. One step per row, in order; "prune" runs the pruning at the step's time first.
TEST_F(ExtractGuessTest, AnAddressRunOfWrongCodesOutlivesTheClockHourAndEndsAfterAQuietHour)
{
    struct Step {
        qint64 at;  // seconds after the whole hour
        bool prune;
        const char* code;
        bool captcha;  // carries a solved captcha of the share
        int status;
        const char* err;
    };
    // The third wrong code at -1 holds the address until 4, so at 1 there are 3 s left. The last
    // wrong code of the run is at 3000, so the run ends at 3000 + 3600 = 6600 and still holds at
    // 6599. The wrong code at 6601 is the first of a new run and costs no wait.
    const Step steps[] = {
        {-3, false, "111111", false, 403, "extract_code_required"},
        {-2, false, "222222", false, 403, "extract_code_required"},
        {-1, false, "333333", false, 403, "extract_code_required"},
        // The hour turned: the 5 s wait after the third wrong code still holds, and then the captcha.
        {1, false, "Ab12", false, 429, "rate_limited:3000"},
        {4, false, "Ab12", false, 400, "captcha_required"},
        {4, false, "444444", true, 403, "extract_code_required"},
        {1800, false, "555555", true, 403, "extract_code_required"},
        {3000, false, "666666", true, 403, "extract_code_required"},
        // The run began more than an hour ago, but its last wrong code is recent: pruning keeps it.
        {3700, true, "Ab12", false, 400, "captcha_required"},
        {6599, true, "Ab12", false, 400, "captcha_required"},
        // An hour after the last wrong code the address is free again, and a new run counts from one.
        {6600, true, "Ab12", false, 200, ""},
        {6601, false, "777777", false, 403, "extract_code_required"},
        {6601, false, "Ab12", false, 200, ""},
    };
    const char* const address = "198.51.100.7";
    int row = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(::testing::Message() << "step " << ++row << " at +" << step.at << " " << step.code);
        setExtractGuessClockForTesting(kHour + step.at);
        // Pruning comes before the attempt and at the same time as the clock, so the answer shows
        // whether it removed a run that still counts. A negative result means that it failed.
        if (step.prune) {
            QString err;
            ASSERT_GE(prunePublicExtractRateWindows(db(), kHour + step.at, 1000, &err), 0) << err.toStdString();
        }
        QJsonObject body = attempt("FOPCODE1", step.code, address);
        if (step.captcha) {
            // Each captcha step fetches and solves its own challenge for this share and address;
            // none is carried over between steps here.
            QJsonObject ask = attempt("FOPCODE1", "", address);
            ask.remove(QStringLiteral("code"));
            Reply made;
            made.data = service().extractCaptchaPublic(ask, &made.err, &made.status);
            ASSERT_EQ(made.status, 200) << made.err.toStdString();
            const QRegularExpressionMatch sum = QRegularExpression(QStringLiteral("^(\\d+) \\+ (\\d+) = \\?$"))
                                                    .match(made.data.value(QStringLiteral("prompt")).toString());
            ASSERT_TRUE(sum.hasMatch());
            body.insert(QStringLiteral("captchaId"), made.data.value(QStringLiteral("challengeId")));
            body.insert(QStringLiteral("captchaAnswer"),
                        QString::number(sum.captured(1).toInt() + sum.captured(2).toInt()));
        }
        const Reply r = verifyPublic(body);
        EXPECT_EQ(r.status, step.status);
        EXPECT_EQ(r.err, QString::fromLatin1(step.err));
    }
    // The two right codes after the quiet hour, at 6600 and 6601.
    EXPECT_EQ(grantsOf("FOPCODE1"), 2);
}

// --- revoke

TEST_F(FilePolicyTest, OnlyTheCreatorOrAnAdminRevokesAndTheShareStaysReadable)
{
    Reply r = revoke(bob(), R"({"policyId":"FOPCODE1"})");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.err, QStringLiteral("permission_denied"));
    EXPECT_TRUE(sql(QStringLiteral("SELECT revoked_at FROM file_outbound_policy WHERE policy_id='FOPCODE1'")).isNull());
    EXPECT_EQ(audits(QStringLiteral("file.policy.revoke")), 0);
    EXPECT_EQ(revoke(bob(), R"({"policyId":"FOPNONE"})").err, QStringLiteral("policy_not_found"));
    EXPECT_EQ(revoke(bob(), R"({})").err, QStringLiteral("missing_policy_id"));

    sql(QStringLiteral("INSERT INTO content_object(id, corp_id, tenant_id, object_id, origin_kind, origin_key, "
                       "created_at, updated_at) VALUES(78, '1001', ?, 'CO78', 'task_file', 'k78', 1, 1)"),
        {tenant});
    sql(QStringLiteral("INSERT INTO content_reference(reference_id, content_object_id, corp_id, tenant_id, "
                       "reference_type, reference_key, active, created_at, updated_at) "
                       "VALUES('CR1', 78, '1001', ?, 'share', 'FOPCODE1:F000001', 1, 1, 1)"),
        {tenant});
    // Read before the revocations, as the generation is checked by how far it moves and not by its
    // value.
    const qint64 generation = currentEntryAccessGeneration(tenant, QStringLiteral("share:FOPCODE1"));
    // Bob's role with the creator's id, so the revocation is allowed because created_by matches
    // and not because of an admin role.
    AuthUser creator = bob();
    creator.userId = adminId;
    for (int i = 0; i < 2; ++i) {
        // The bound i switches the statement: with 0 it matches no row, so the first pass revokes
        // a live share. With 1 it sets an old time of 10 first, so the second pass shows that
        // revoking again replaces it.
        sql(QStringLiteral("UPDATE file_outbound_policy SET revoked_at=10 WHERE policy_id='FOPCODE1' AND ?"), {i});
        r = revoke(creator, R"({"policyId":"FOPCODE1"})");
        ASSERT_EQ(r.status, 200) << r.err.toStdString();
        EXPECT_EQ(library_test::compact(r.data), R"({"policyId":"FOPCODE1","revoked":true})");
        EXPECT_GE(
            sql(QStringLiteral("SELECT revoked_at FROM file_outbound_policy WHERE policy_id='FOPCODE1'")).toLongLong(),
            now)
            << "a second revocation takes the new time";
    }
    // Both revocations move the generation, the repeated one included, which also adds its own
    // audit event.
    EXPECT_EQ(currentEntryAccessGeneration(tenant, QStringLiteral("share:FOPCODE1")), generation + 2);
    EXPECT_EQ(sql(QStringLiteral("SELECT active || '/' || revoke_reason FROM content_reference")).toString(),
              QStringLiteral("0/policy_revoked"));
    EXPECT_EQ(audits(QStringLiteral("file.policy.revoke")), 2);

    // After the revocation an anonymous opening is refused, while a signed-in one still reads the
    // share, marked as revoked. The code is gone even for the admin, and verifying with the right
    // code no longer works.
    EXPECT_EQ(openPublic(R"({"policyId":"FOPCODE1"})").err, QStringLiteral("policy_revoked"));
    r = open(admin(), R"({"policyId":"FOPCODE1"})");
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(r.data.value(QStringLiteral("revoked")).toBool());
    EXPECT_FALSE(r.data.contains(QStringLiteral("extractCode")));
    EXPECT_EQ(verify(admin(), json(R"({"policyId":"FOPCODE1","code":"Ab12"})")).err, QStringLiteral("policy_revoked"));

    // This share is still waiting for approval, and it can be revoked all the same.
    EXPECT_EQ(revoke(admin(), R"({"policyId":"FOPPEND"})").status, 200) << "an admin revokes any share";
}

}  // namespace
