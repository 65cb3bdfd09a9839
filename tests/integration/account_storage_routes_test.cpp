// The real zulvas-drogon on a multi-tenant node with the three account storage routes: a user's own status, the
// administrator's list and the all-or-nothing limit update, through the real gate, login and permission check.
#include "support/login_support.h"

#include "unit/http/http_test_client.h"
#include "integration/server_api.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <string>

namespace {

using zulvas_test::LoginServer;
using zulvas_test::LoginTestDb;

using server_api::kLogin;
using server_api::kAdminLogin;
const std::string kBase = "/api/v2/organization-access/account-storage/";

// One server, its database and three login tokens are built once and shared by both tests through
// static members. Each test posts to the routes with call(), and reads or changes the same
// database file directly with scalar(), so a reply can be compared with the stored rows. Changes
// one test makes to the database stay for the next one.
class AccountStorageRoutes : public ::testing::Test {
protected:
    // GoogleTest runs this once before the first test. The users are added between initialise()
    // and start(), and the logins need the running server. An early return leaves the token
    // pointers null, so it depends on failure_ holding a reason by then: SetUp checks failure_
    // before it touches a token.
    static void SetUpTestSuite()
    {
        httptest::ensureQtApp();
        server_ = new LoginServer;
        failure_ = new std::string;
        if (!server_->initialise(QStringLiteral("multi"), failure_))
            return;
        // The order of these calls matters: the update test expects bob's row ahead of carol's in
        // user-id order, so bob has to get the lower id.
        bob_ = server_->addUser(QStringLiteral("bob"), QStringLiteral("Bob-pass1"));
        carol_ = server_->addUser(QStringLiteral("carol"), QStringLiteral("Carol-pass1"));
        dave_ = server_->addUser(QStringLiteral("dave"), QStringLiteral("Dave-pass1"));
        if (!server_->start(failure_))
            return;
        // Changes dave's status directly in the database. He does not log in anywhere here, but
        // the search test still expects him in the list.
        scalar(QStringLiteral("UPDATE app_user SET status=1 WHERE id=?"), {dave_});
        admin_ = new QString(tenantLogin("boot-admin", LoginServer::kBootstrapPassword));
        bobToken_ = new QString(tenantLogin("bob", "Bob-pass1"));
        // The same user name signs in through the administrator login route, with no corpId in the
        // body. The resulting token is a different kind from admin_: the refusal table below
        // expects a 403 for it on all three storage routes.
        const auto r = httptest::apiCall(server_->port(), "POST", kAdminLogin,
                                         R"({"username":"boot-admin","passwd":"Boot-pass1"})", QString());
        // A missing "data" or "token" yields an empty string here instead of a crash, so a failed
        // login surfaces in SetUp as an empty token.
        platform_ = new QString(r.body.value("data").toObject().value("token").toString());
    }
    // Deleting a null pointer does nothing, so this also works after a setup that returned before
    // the tokens were made.
    static void TearDownTestSuite()
    {
        delete server_;
        delete failure_;
        delete admin_;
        delete bobToken_;
        delete platform_;
        server_ = nullptr;
    }
    // A fatal assertion here skips the test body. The failure text has to be checked first,
    // because after an early return from the suite setup the three token pointers are still null
    // and dereferencing them would crash the run.
    void SetUp() override
    {
        ASSERT_TRUE(failure_->empty()) << *failure_;
        ASSERT_FALSE(admin_->isEmpty());
        ASSERT_FALSE(bobToken_->isEmpty());
        ASSERT_FALSE(platform_->isEmpty());
    }

    // Logs in to the server's tenant and returns the session token, or an empty string when the
    // reply carries none. The body is joined from plain strings without JSON escaping, so user and
    // password must not contain quotes or backslashes.
    static QString tenantLogin(const char* user, const char* password)
    {
        const auto r = httptest::apiCall(server_->port(), "POST", kLogin,
                                         std::string(R"({"username":")") + user + R"(","passwd":")" + password +
                                             R"(","corpId":")" + server_->corpId().toStdString() + "\"}",
                                         QString());
        return r.body.value("data").toObject().value("token").toString();
    }
    // op is the last path segment, so "read-self" posts to
    // /api/v2/organization-access/account-storage/read-self.
    static httptest::ApiReply call(const std::string& op, const std::string& body, const QString& token)
    {
        return httptest::apiCall(server_->port(), "POST", kBase + op, body, token);
    }
    // Runs one statement on a connection of its own to the database the server is using, and
    // returns its value. It serves for writes as well as reads; for the INSERT of a content object
    // the result is used as the new row's id. An SQL error is recorded with EXPECT, because ASSERT
    // cannot be used in a function that returns a value, so the test carries on with whatever came
    // back.
    static QVariant scalar(const QString& sql, const QVariantList& values = {})
    {
        LoginTestDb db(server_->dbPath());
        QString err;
        const QVariant v = db.exec(sql, values, &err);
        EXPECT_TRUE(err.isEmpty()) << err.toStdString() << " " << sql.toStdString();
        return v;
    }
    static QString errOf(const httptest::ApiReply& r) { return r.body.value("err").toString(); }
    static QJsonObject dataOf(const httptest::ApiReply& r) { return r.body.value("data").toObject(); }
    // Flattens the whole policy table into one string, so that a single comparison shows whether
    // any limit or revision changed. User 2 without a limit at revision 1 becomes "2:-:1". The
    // IFNULL is needed because joining with NULL gives NULL in SQLite and group_concat skips
    // NULLs, so rows without a limit would drop out of the snapshot.
    static QString policies()
    {
        return scalar(QStringLiteral("SELECT group_concat(user_id || ':' || IFNULL(limit_bytes,'-') || ':' || revision, "
                                     "',') FROM (SELECT * FROM account_storage_policy ORDER BY user_id)"))
            .toString();
    }
    // Counts the events written for limit updates. Compared before and after a refused request, it
    // shows that the refusal left no such event.
    static qint64 policyEvents()
    {
        return scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='account.storage.policy.updated'"))
            .toLongLong();
    }
    // The tenant and corp conditions pick the account of that name inside this server's tenant,
    // which is the one admin_ logs in as.
    static qint64 adminId()
    {
        return scalar(QStringLiteral("SELECT id FROM app_user WHERE username='boot-admin' AND tenant_id IS NOT NULL "
                                     "AND corp_id=?"),
                      {server_->corpId()})
            .toLongLong();
    }
    // Builds one element of the "updates" array: entry("carol", 100, 1) gives
    // {"username":"carol","limitBytes":100,"expectedRevision":1}. The limit is a number, so an
    // entry with a null limit has to be written out by hand. The name goes in unescaped and before
    // the other two arguments, so it must not contain quotes or a percent placeholder.
    static std::string entry(const char* user, qint64 limit, qint64 revision)
    {
        return QStringLiteral(R"({"username":"%1","limitBytes":%2,"expectedRevision":%3})")
            .arg(QLatin1String(user))
            .arg(limit)
            .arg(revision)
            .toStdString();
    }

    // Static because GoogleTest makes a new fixture object for each test while the server and its
    // logins have to outlast them.
    static LoginServer* server_;
    static std::string* failure_;
    static QString* admin_;
    static QString* bobToken_;
    static QString* platform_;
    // Row ids from addUser(), used as SQL parameters and compared with the userId the routes
    // return as a string.
    static qint64 bob_, carol_, dave_;
};

// The null start values let the teardown delete whatever the setup did not get to create.
LoginServer* AccountStorageRoutes::server_ = nullptr;
std::string* AccountStorageRoutes::failure_ = nullptr;
QString* AccountStorageRoutes::admin_ = nullptr;
QString* AccountStorageRoutes::bobToken_ = nullptr;
QString* AccountStorageRoutes::platform_ = nullptr;
qint64 AccountStorageRoutes::bob_ = 0;
qint64 AccountStorageRoutes::carol_ = 0;
qint64 AccountStorageRoutes::dave_ = 0;

// One suite, run in order: the update cases build on the revisions before them.
TEST_F(AccountStorageRoutes, ReadSearchAndUpdate)
{
    // Read-self seeds a missing policy row through the reconciliation.
    scalar(QStringLiteral("DELETE FROM account_storage_policy WHERE user_id=?"), {adminId()});
    auto r = call("read-self", "{}", *admin_);
    ASSERT_EQ(r.status, 200) << r.raw;
    // The whole object is compared, so an added, missing or renamed field fails as well as a wrong
    // value. A freshly seeded row has no limit, shown as null, and starts at revision 1.
    EXPECT_EQ(dataOf(r), (QJsonObject{{"accountStorage", QJsonObject{{"userId", QString::number(adminId())},
                                                                      {"username", "boot-admin"},
                                                                      {"usedBytes", 0},
                                                                      {"reservedBytes", 0},
                                                                      {"limitBytes", QJsonValue::Null},
                                                                      {"overLimit", false},
                                                                      {"revision", 1}}}}));

    // Search lists every user by name, deleted ones included; the keyword is a LIKE pattern.
    for (const char* keyword : {"", "_"}) {
        // In a LIKE pattern "_" matches any single character, so it finds all four users just as
        // the empty keyword does. Taken literally it would find nobody, since no user name here
        // contains an underscore.
        r = call("search", std::string(R"({"keyword":")") + keyword + "\"}", *admin_);
        ASSERT_EQ(r.status, 200) << r.raw;
        QStringList names;
        for (const QJsonValue& row : dataOf(r).value("rows").toArray())
            names << row.toObject().value("username").toString();
        // The list is sorted by name and not by id: "bob" comes before "boot-admin" because they
        // first differ at the third letter, b before o.
        EXPECT_EQ(names, (QStringList{"bob", "boot-admin", "carol", "dave"})) << keyword;
        EXPECT_EQ(dataOf(r).value("total").toInt(), 4);
        EXPECT_EQ(dataOf(r).value("corpId").toString(), server_->corpId());
    }
    // "aro" stands in the middle of "carol" and in no other name, so one hit shows that the
    // keyword matches anywhere in the name.
    r = call("search", R"({"keyword":"aro"})", *admin_);
    ASSERT_EQ(dataOf(r).value("total").toInt(), 1) << r.raw;

    // Who may not.
    const struct {
        // Each row is one request and the refusal it must get. The update rows send "{}", which
        // earns the administrator a 400 further down; here it must give 403, so the permission is
        // checked before the body. The last row holds the right permission but names another corp,
        // and is told apart by its code: "forbidden" instead of "permission_denied".
        const char* op;
        const char* body;
        const QString* token;
        int status;
        const char* err;
    } refusals[] = {
        {"search", "{}", bobToken_, 403, "permission_denied"},
        {"update", "{}", bobToken_, 403, "permission_denied"},
        {"read-self", "{}", platform_, 403, "permission_denied"},
        {"search", "{}", platform_, 403, "permission_denied"},
        {"update", "{}", platform_, 403, "permission_denied"},
        {"search", R"({"corpId":"other"})", admin_, 403, "forbidden"},
    };
    for (const auto& c : refusals) {
        r = call(c.op, c.body, *c.token);
        EXPECT_EQ(r.status, c.status) << c.op << " " << r.raw;
        EXPECT_EQ(errOf(r), QLatin1String(c.err)) << c.op;
    }
    // Bob may not search or update, but his own status stays open to him.
    r = call("read-self", "{}", *bobToken_);
    EXPECT_EQ(r.status, 200) << r.raw;

    // Two users at once, answered in user-id order with the fresh rows.
    const QString start = policies();
    // Carol is named first and bob second, the reverse of their id order, so the order of the
    // reply cannot come from the request. Bob's limit is an explicit null, which is accepted and
    // means no limit.
    r = call("update", "{\"updates\":[" + entry("carol", 100, 1) + R"(,{"username":"bob","limitBytes":null,)"
                                                                      R"("expectedRevision":1}]})",
             *admin_);
    ASSERT_EQ(r.status, 200) << r.raw;
    const QJsonArray rows = dataOf(r).value("rows").toArray();
    EXPECT_EQ(dataOf(r).value("updated").toInt(), 2);
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].toObject().value("userId").toString(), QString::number(bob_));
    EXPECT_TRUE(rows[0].toObject().value("limitBytes").isNull());
    EXPECT_EQ(rows[1].toObject().value("limitBytes").toInteger(), 100);
    // Bob's limit was null before and after, yet his revision also moves from 1 to 2: an accepted
    // entry advances the revision even when the limit stays the same.
    for (const QJsonValue& row : rows)
        EXPECT_EQ(row.toObject().value("revision").toInt(), 2);
    // Both updated rows carry the caller's id, and no third row does, not even the administrator's
    // own row that read-self seeded.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM account_storage_policy WHERE updated_by=?"), {adminId()})
                  .toInt(),
              2);

    // The event inside the transaction, and the gateway's own operation record.
    ASSERT_EQ(policyEvents(), 1);
    const QJsonObject details =
        QJsonDocument::fromJson(scalar(QStringLiteral("SELECT details_json FROM audit_event WHERE "
                                                      "event_type='account.storage.policy.updated'"))
                                    .toString()
                                    .toUtf8())
            .object();
    // The changes are listed in user-id order like the reply, so index 0 is bob and index 1 is
    // carol.
    const QJsonArray changes = details.value("changes").toArray();
    EXPECT_TRUE(details.value("atomic").toBool());
    EXPECT_EQ(details.value("updatedCount").toInt(), 2);
    ASSERT_EQ(changes.size(), 2);
    EXPECT_EQ(changes[0].toObject(), (QJsonObject{{"userId", QString::number(bob_)},
                                                  {"username", "bob"},
                                                  {"beforeRevision", 1},
                                                  {"afterRevision", 2},
                                                  {"beforeLimitBytes", QJsonValue::Null},
                                                  {"afterLimitBytes", QJsonValue::Null}}));
    EXPECT_EQ(changes[1].toObject().value("afterLimitBytes").toInteger(), 100);
    // The fingerprint is the SHA-256, in lowercase hex, of the compact JSON text of the changes
    // array. It can be recomputed from the parsed details because QJsonObject keeps its keys
    // sorted, so writing the array out again does not depend on the key order in the stored text.
    // A NULL in any of the joined columns would make the whole result NULL and fail the
    // comparison.
    EXPECT_EQ(scalar(QStringLiteral("SELECT target_fingerprint || '|' || action_key || '|' || severity || '|' || "
                                    "status FROM audit_event WHERE event_type='account.storage.policy.updated'"))
                  .toString(),
              QString::fromLatin1(QCryptographicHash::hash(QJsonDocument(changes).toJson(QJsonDocument::Compact),
                                                           QCryptographicHash::Sha256)
                                      .toHex()) +
                  QStringLiteral("|account.storage.policy.update|info|success"));
    // The gate's denials above were recorded too; this is the one successful record.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='user.operation' AND "
                                    "action_key='account.storage.policy.update' AND status='success'"))
                  .toInt(),
              1);
    EXPECT_NE(policies(), start);

    // The same request again: the revisions moved on, nothing changes and no event is written.
    const QString afterFirst = policies();
    r = call("update", "{\"updates\":[" + entry("carol", 100, 1) + "]}", *admin_);
    EXPECT_EQ(r.status, 409) << r.raw;
    EXPECT_EQ(errOf(r), QStringLiteral("account_quota_policy_revision_stale"));
    // Bob's entry is valid by itself, since he is at revision 2. If the entries were applied one
    // by one without a common rollback, his limit of 5 would show in the snapshot.
    r = call("update", "{\"updates\":[" + entry("bob", 5, 2) + "," + entry("carol", 100, 1) + "]}", *admin_);
    EXPECT_EQ(r.status, 409) << "the stale second entry rolls back the first";
    EXPECT_EQ(policies(), afterFirst);
    EXPECT_EQ(policyEvents(), 1);

    // Refused entries, each changing nothing.
    const struct {
        // Apart from the entries for unknown ids and names, the complete entries give bob's
        // current revision 2, so a refusal comes from the one defect in the case and not from a
        // stale revision. A missing limitBytes is refused although an explicit null was accepted
        // above. A well-formed target that does not exist gives 404, while user id 0 counts as
        // malformed and gives 400; all of them share one error code.
        const char* body;
        int status;
    } invalid[] = {
        {R"({})", 400},
        {R"({"updates":{}})", 400},
        {R"({"updates":[]})", 400},
        {R"({"updates":[3]})", 400},
        {R"({"updates":[{"limitBytes":1,"expectedRevision":2}]})", 400},
        {R"({"updates":[{"username":"bob","expectedRevision":2}]})", 400},
        {R"({"updates":[{"username":"bob","limitBytes":1}]})", 400},
        {R"({"updates":[{"username":"bob","limitBytes":1,"expectedRevision":2.5}]})", 400},
        {R"({"updates":[{"username":"bob","limitBytes":1,"expectedRevision":"abc"}]})", 400},
        {R"({"updates":[{"username":"bob","limitBytes":1,"expectedRevision":0}]})", 400},
        {R"({"updates":[{"username":"bob","limitBytes":1,"expectedRevision":true}]})", 400},
        {R"({"updates":[{"username":"bob","limitBytes":-1,"expectedRevision":2}]})", 400},
        {R"({"updates":[{"username":"bob","limitBytes":1.5,"expectedRevision":2}]})", 400},
        {R"({"updates":[{"username":"bob","limitBytes":1,"expectedRevision":2},)"
         R"({"username":"bob","limitBytes":2,"expectedRevision":2}]})",
         400},
        {R"({"updates":[{"username":"nobody","limitBytes":1,"expectedRevision":1}]})", 404},
        {R"({"updates":[{"userId":999999,"limitBytes":1,"expectedRevision":1}]})", 404},
        {R"({"updates":[{"userId":0,"limitBytes":1,"expectedRevision":1}]})", 400},
    };
    for (const auto& c : invalid) {
        r = call("update", c.body, *admin_);
        EXPECT_EQ(r.status, c.status) << c.body << " " << r.raw;
        EXPECT_EQ(errOf(r), QStringLiteral("account_quota_target_invalid")) << c.body;
    }
    // The same user by name and by id; a name and an id of two different users.
    for (const QString& body :
         {QStringLiteral(R"({"updates":[{"username":"bob","limitBytes":1,"expectedRevision":2},)"
                         R"({"userId":"%1","limitBytes":2,"expectedRevision":2}]})")
              .arg(bob_),
          QStringLiteral(R"({"updates":[{"username":"bob","userId":%1,"limitBytes":1,"expectedRevision":2}]})")
              .arg(carol_)}) {
        // Here the two entries, or the two fields, look different as text and clash only once they
        // are resolved to user ids.
        r = call("update", body.toStdString(), *admin_);
        EXPECT_EQ(r.status, 400) << body.toStdString() << " " << r.raw;
    }
    // One check after all the refusals is enough: a write by any of them would have moved a limit
    // or a revision, or added an event.
    EXPECT_EQ(policies(), afterFirst);
    EXPECT_EQ(policyEvents(), 1);

    // A numeric string revision and an integral number in exponent form; an entry naming its user by id.
    r = call("update",
             QStringLiteral(R"({"updates":[{"userId":"%1","limitBytes":1e3,"expectedRevision":"2"}]})")
                 .arg(bob_)
                 .toStdString(),
             *admin_);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(dataOf(r).value("rows").toArray().at(0).toObject().value("limitBytes").toInteger(), 1000);
    EXPECT_EQ(dataOf(r).value("rows").toArray().at(0).toObject().value("revision").toInt(), 3);
}

// Usage as the status rows show it: held plus reserved against the limit, an overdue reservation not counted.
TEST_F(AccountStorageRoutes, OverLimitCountsOnlyLiveReservations)
{
    const qint64 tenant =
        scalar(QStringLiteral("SELECT id FROM tenant_corp WHERE corp_id=?"), {server_->corpId()}).toLongLong();
    // The limit is written directly, so this test does not need to know which revision carol has
    // reached.
    scalar(QStringLiteral("UPDATE account_storage_policy SET limit_bytes=100 WHERE user_id=?"), {carol_});
    // The statement's result is the new row's id, which the reference below needs as
    // content_object_id.
    const qint64 object = scalar(QStringLiteral("INSERT INTO content_object(object_id, corp_id, tenant_id, "
                                                "logical_size, origin_kind, origin_key, created_at, updated_at) "
                                                "VALUES('ov-1', ?, ?, 60, 'test', 'ov', 1, 1)"),
                                 {server_->corpId(), tenant})
                              .toLongLong();
    // This reference names carol as owner and so ties the 60-byte object to her account.
    scalar(QStringLiteral("INSERT INTO content_reference(reference_id, content_object_id, corp_id, tenant_id, "
                          "reference_type, reference_key, owner_user_id, created_at, updated_at) "
                          "VALUES('ov-r', ?, ?, ?, 'approval', 'k', ?, 1, 1)"),
           {object, server_->corpId(), tenant, carol_});
    // Reserves 50 bytes for carol with an expiry one hour ahead, far enough that it cannot run out
    // during the test.
    scalar(QStringLiteral("INSERT INTO account_storage_reservation(reservation_id, corp_id, tenant_id, user_id, "
                          "operation_type, owner_type, owner_key, idempotency_key, payload_digest, granted_bytes, "
                          "reserved_bytes, created_at, updated_at, expires_at) "
                          "VALUES('AQR-OV', ?, ?, ?, 'send', 'task', 'T', 'ov', 'd', 50, 50, 1, 1, "
                          "strftime('%s','now') + 3600)"),
           {server_->corpId(), tenant, carol_});
    // If the search finds nothing, at(0) gives an undefined value and the lambda returns an empty
    // object, so the checks on the row fail without a crash.
    auto carolRow = [&] {
        const auto r = call("search", R"({"keyword":"carol"})", *admin_);
        EXPECT_EQ(r.status, 200) << r.raw;
        return dataOf(r).value("rows").toArray().at(0).toObject();
    };
    // 60 bytes held plus 50 reserved make 110, over the limit of 100. Neither part exceeds the
    // limit alone, so the flag can be true only if both are added.
    QJsonObject row = carolRow();
    EXPECT_EQ(row.value("usedBytes").toInteger(), 60);
    EXPECT_EQ(row.value("reservedBytes").toInteger(), 50);
    EXPECT_TRUE(row.value("overLimit").toBool());
    // Moves the expiry to the current second and leaves the row in place. The reservation must
    // stop counting because of its time alone, with no clean-up in between; the 60 bytes left are
    // under 100.
    scalar(QStringLiteral("UPDATE account_storage_reservation SET expires_at=strftime('%s','now') "
                          "WHERE reservation_id='AQR-OV'"));
    row = carolRow();
    EXPECT_EQ(row.value("reservedBytes").toInteger(), 0);
    EXPECT_FALSE(row.value("overLimit").toBool());
}

}  // namespace
