// The real zulvas-drogon behind its authentication gate: sessions minted in SQL the way the issuing path stores
// them, the bearer refusals, the account-security-policy routes and the audit-log search, as a client sees them,
// and what the audit log keeps of a refusal.
#include "auth/vyrn_credential.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_sql.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

#include <string>

namespace auth_gate_test {

namespace {

using zulvas_test::ProcessResult;
using zulvas_test::ServerProcess;

constexpr char kRead[] = "/api/v2/organization-access/account-security-policy/read";
constexpr char kUpdate[] = "/api/v2/organization-access/account-security-policy/update";
constexpr char kSearch[] = "/api/v2/audit-reporting/audit-logs/search";

using Sql = zulvas_test::TestSql;

// One server process, configuration and database serve the whole suite, held through static
// pointers, so what one test changes is still there for the next. The order of the tests therefore
// matters: PolicyReadForTheAdministratorOnly expects a minimum password length of 8, and
// PolicyUpdates later stores 10.
class AuthGate : public ::testing::Test {
protected:
    // Failures here are recorded in failure_ instead of being asserted, and SetUp turns that text
    // into a failed assertion ahead of each test body. The steps build on one another:
    // configuration, database, seeded rows, then the listening server.
    static void SetUpTestSuite()
    {
        httptest::ensureQtApp();
        proc_ = new ServerProcess;
        failure_ = new std::string;
        const QJsonObject config = zulvas_test::minimalValidConfig(proc_->dataRoot());
        // The pepper comes from the same configuration the server is started with. The server can
        // match a presented token to its row only if seed() hashes with the identical key.
        pepper_ = new QByteArray(config.value("auth").toObject().value("sessionPepper").toString().toUtf8());
        corp_ = new QString(config.value("tenant").toObject().value("corpId").toString());
        dbPath_ = new QString(config.value("dbPath").toString());
        const QString configPath =
            zulvas_test::writeConfigJson(QDir(proc_->workDir()).filePath(QStringLiteral("config.json")), config);
        // The database has to be initialised first because seed() inserts straight into its
        // tables. This run ends before the listening run starts.
        const ProcessResult init = proc_->run({QStringLiteral("-c"), configPath, QStringLiteral("--init-db")});
        if (!init.finished || init.exitCode != 0) {
            *failure_ = "--init-db failed: " + init.err.toStdString();
            // Returning here leaves tokens_ null. That is harmless because SetUp stops every test
            // before bearer() can dereference it.
            return;
        }
        // Seeding comes before listening, so no request can arrive ahead of the session row it
        // relies on.
        seed();
        zulvas_test::startListening(*proc_, configPath, failure_);
    }
    static void TearDownTestSuite()
    {
        // Deleting a null pointer does nothing, so this also works after a set-up that returned
        // early and left tokens_ unset.
        delete proc_;
        delete failure_;
        delete pepper_;
        delete corp_;
        delete dbPath_;
        delete tokens_;
    }
    void SetUp() override { ASSERT_TRUE(failure_->empty()) << *failure_; }

    // A tenant with an administrator and a user, and sessions in every state the gate tells apart.
    static void seed()
    {
        Sql sql(*dbPath_);
        // One timestamp is shared by all the rows, so the expiry offsets below are all measured
        // from the same second.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        QString err;
        // The value exec returns for an insert serves as the new row's id. Here it becomes the
        // tenant_id of the users and sessions that follow.
        const qint64 tenant = sql.exec(QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, "
                                                      "updated_at) VALUES(?,?,0,?,?)"),
                                       {*corp_, *corp_, now, now}, &err)
                                  .toLongLong();
        auto user = [&](const char* name, const char* role) {
            return sql.exec(QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, role, status, "
                                           "created_at, updated_at) VALUES(?,?,?,?,0,?,?)"),
                            {*corp_, tenant, QString::fromLatin1(name), QString::fromLatin1(role), now, now}, &err)
                .toLongLong();
        };
        const qint64 admin = user("root", "admin");
        const qint64 bob = user("bob", "user");
        // The user whose credentials change is separate from bob. Raising bob's credential version
        // would also alter the outcome of his valid, revoked and expired sessions.
        const qint64 changed = user("carol", "user");
        tokens_ = new QMap<QString, QString>;
        // The row stores an HMAC-SHA256 of the token under the pepper, and the clear token is kept
        // in tokens_ for the requests. 48 random bytes become 64 base64url characters without
        // padding (48 / 3 * 4). The label is the key by which bearer() finds the token again.
        auto session = [&](const char* label, qint64 userId, qint64 expiresAt, QVariant revokedAt) {
            const QString token = base64UrlNoPad(randomBytes(48));
            // Sessions start at credential_version 1. The gate's verdict on a changed credential
            // depends on this number differing from the one in the user's row.
            sql.exec(QStringLiteral("INSERT INTO auth_session(session_id, user_id, tenant_id, corp_id, provider, "
                                    "token_hash, created_at, last_seen_at, expires_at, revoked_at, credential_version) "
                                    "VALUES(?,?,?,?,'local',?,?,?,?,?,1)"),
                     {base64UrlNoPad(randomBytes(16)), userId, tenant, *corp_, hmacSha256(*pepper_, token.toUtf8()),
                      now, now, expiresAt, revokedAt},
                     &err);
            tokens_->insert(QString::fromLatin1(label), token);
        };
        // A null QVariant stores SQL NULL in revoked_at, which marks a session that has not been
        // revoked.
        session("admin", admin, now + 3600, QVariant());
        session("bob", bob, now + 3600, QVariant());
        // The expiry is still an hour away, so revocation is the single reason left for refusing
        // this session. The expired one below is the reverse: not revoked, but one second past its
        // end.
        session("revoked", bob, now + 3600, now);
        session("expired", bob, now - 1, QVariant());
        // This session is revoked as well and belongs to a user whose version is about to move on.
        // BearerRefusals expects the changed credentials to be named here, not the plain
        // "unauthorized" that the revoked session gets.
        session("changed", changed, now + 3600, now);
        // The user is now at version 2 while the session above stays at 1, and this mismatch is
        // what the "changed" label stands for.
        sql.exec(QStringLiteral("UPDATE app_user SET credential_version=2 WHERE id=?"), {changed}, &err);
        if (!err.isEmpty())
            *failure_ = "seeding failed: " + err.toStdString();
    }

    // A status of 0 means that no response came back. The body is an empty object when the
    // response is not a JSON object, while raw keeps the exact bytes for comparisons and failure
    // messages.
    struct Reply {
        int status = 0;
        QJsonObject body;
        std::string raw;
    };
    // The authorization text is sent exactly as given, and an empty string leaves the header out
    // altogether. That lets a case send a missing header, a wrong scheme or a blank token.
    static Reply call(const std::string& target, const std::string& authorization, const std::string& body = {},
                      const std::string& method = "POST", const std::string& headers = {})
    {
        // Extra headers are pasted in unchanged, so the caller must end each of them with its own
        // CRLF.
        std::string request = method + " " + target + " HTTP/1.1\r\nHost: t\r\n" + headers;
        if (!authorization.empty())
            request += "Authorization: " + authorization + "\r\n";
        // Content-Length is sent even for an empty body, as 0, so the GET requests carry it too.
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        Reply out;
        const auto r = httptest::roundTrip(proc_->port(), request);
        // A failed round trip returns the default Reply, whose status 0 then fails the caller's
        // status check.
        if (!r)
            return out;
        out.status = r->status;
        out.raw = r->body;
        out.body = QJsonDocument::fromJson(QByteArray::fromStdString(r->body)).object();
        return out;
    }
    static std::string bearer(const char* label) { return "Bearer " + tokens_->value(QString::fromLatin1(label)).toStdString(); }
    // A missing "err" member gives an empty string, so a successful reply can be compared with ""
    // in the same table as the refusals.
    static QString errOf(const Reply& r) { return r.body.value("err").toString(); }

    static ServerProcess* proc_;
    static std::string* failure_;
    static QByteArray* pepper_;
    static QString* corp_;
    static QString* dbPath_;
    static QMap<QString, QString>* tokens_;
};

ServerProcess* AuthGate::proc_ = nullptr;
std::string* AuthGate::failure_ = nullptr;
QByteArray* AuthGate::pepper_ = nullptr;
QString* AuthGate::corp_ = nullptr;
QString* AuthGate::dbPath_ = nullptr;
QMap<QString, QString>* AuthGate::tokens_ = nullptr;

TEST_F(AuthGate, BearerRefusals)
{
    // The lower-case "bearer" case carries the administrator's valid token, so the spelling of the
    // scheme is the one thing wrong with it. A scheme followed by nothing but spaces counts as a
    // missing token, whereas an unknown token is "unauthorized".
    struct Case {
        std::string authorization;
        int status;
        const char* err;
    } cases[] = {
        {"", 401, "missing_bearer"},
        {"bearer " + tokens_->value("admin").toStdString(), 401, "missing_bearer"},
        {"Bearer    ", 401, "missing_bearer"},
        {"Bearer unknown-token", 401, "unauthorized"},
        {bearer("revoked"), 401, "unauthorized"},
        {bearer("expired"), 401, "session_expired"},
        {bearer("changed"), 401, "session_credentials_changed"},
    };
    for (const Case& c : cases) {
        const Reply r = call(kRead, c.authorization);
        EXPECT_EQ(r.status, c.status) << c.authorization;
        EXPECT_EQ(errOf(r), QString::fromLatin1(c.err)) << c.authorization << " " << r.raw;
    }
}

// The route answers both methods: the administrator reads with GET, and bob is refused over the
// default POST. The numbers are the policy in force before PolicyUpdates has run.
TEST_F(AuthGate, PolicyReadForTheAdministratorOnly)
{
    Reply r = call(kRead, bearer("admin"), {}, "GET");
    ASSERT_EQ(r.status, 200) << r.raw;
    const QJsonObject doc = r.body.value("data").toObject();
    EXPECT_EQ(doc.value("passwordMinLen").toInt(), 8);
    EXPECT_EQ(doc.value("passwordComplexity").toString(), QStringLiteral("basic"));
    EXPECT_EQ(doc.value("failedLoginLimit").toInt(), 5);
    EXPECT_EQ(doc.value("lockoutSeconds").toInt(), 900);
    EXPECT_EQ(doc.value("supportedComplexities").toArray().size(), 3);
    // Counting the members makes the test fail when an enforcement entry is added or dropped, not
    // just when a known one changes.
    EXPECT_EQ(doc.value("enforcement").toObject().size(), 10);
    const QJsonObject readiness = doc.value("smsReadiness").toObject();
    // The default of true makes a missing member fail the check, which a default of false would
    // let pass.
    EXPECT_FALSE(readiness.value("providerConfigured").toBool(true));
    EXPECT_EQ(readiness.value("reasons").toArray().first().toString(), QStringLiteral("sms_provider_not_ready"));

    r = call(kRead, bearer("bob"));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(errOf(r), QStringLiteral("permission_denied"));
}

TEST_F(AuthGate, PolicyUpdates)
{
    // A corpId alone selects the tenant and changes nothing, hence "no_policy_changes". The last
    // two cases send the same malformed body: a valid token gets "bad_json" and an unknown one
    // gets 401, which shows that authentication comes before the body is parsed.
    struct Case {
        std::string target;
        std::string body;
        std::string authorization;
        int status;
        const char* err;
    } cases[] = {
        {kUpdate, R"({"passwordMinLen":7})", bearer("admin"), 400, "bad_passwordMinLen"},
        {kUpdate, R"({"corpId":")" + corp_->toStdString() + R"("})", bearer("admin"), 400, "no_policy_changes"},
        {kUpdate, R"({"passwordHistoryCount":1})", bearer("admin"), 400, "unsupported_password_history_policy"},
        {kUpdate, R"({"passwordComplexity":"Strong"})", bearer("admin"), 400, "bad_passwordComplexity"},
        {kUpdate, R"({"smsEnabled":true})", bearer("admin"), 409, "sms_provider_not_ready"},
        {kUpdate, "[1]", bearer("admin"), 400, "bad_json"},
        {kUpdate, "[1]", "Bearer nope", 401, "unauthorized"},
    };
    for (const Case& c : cases) {
        const Reply r = call(c.target, c.authorization, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(errOf(r), QString::fromLatin1(c.err)) << c.body << " " << r.raw;
    }
    // The raw bytes are compared here, so an extra member or a different layout in the refusal
    // would show up.
    EXPECT_EQ(call(kUpdate, bearer("admin"), R"({"smsEnabled":true})").raw, R"({"err":"sms_provider_not_ready"})");

    // The minimum length is given in both spellings with different values, 12 and 10, to show
    // which one is used. The maximum age appears in snake_case alone and must still take effect.
    Reply r = call(kUpdate, bearer("admin"), R"({"password_min_len":" 12 ","passwordMinLen":10,"password_max_age_days":5})");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body.value("data").toObject().value("passwordMinLen").toInt(), 10);  // camelCase wins
    EXPECT_EQ(r.body.value("data").toObject().value("passwordMaxAgeDays").toInt(), 5);
    EXPECT_TRUE(r.body.value("data").toObject().value("updated").toBool());

    // An update may also arrive as a GET with its field in the query string and no body.
    r = call(std::string(kUpdate) + "?accountValidDays=30", bearer("admin"), {}, "GET");
    ASSERT_EQ(r.status, 200) << r.raw;
    // The value is read from the database file over a separate connection, which proves it was
    // stored and not merely echoed in the reply.
    Sql sql(*dbPath_);
    EXPECT_EQ(sql.exec(QStringLiteral("SELECT account_valid_days FROM account_policy WHERE corp_id=?"), {*corp_}).toInt(),
              30);
}

TEST_F(AuthGate, AuditSearchAndItsRefusals)
{
    // An empty search gets the default page of 25 rows, counted from page 0.
    Reply r = call(kSearch, bearer("admin"), "{}");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body.value("data").toObject().value("pageRow").toInt(), 25);
    EXPECT_EQ(r.body.value("data").toObject().value("pageIdx").toInt(), 0);

    // The category " SYSTEM " is accepted despite its spaces and capitals, so the filter is
    // trimmed and case-folded before it is checked. Page sizes 0 and 501 are both out of range.
    struct Case {
        const char* body;
        int status;
        const char* err;
    } cases[] = {
        {R"({"pageRow":0})", 400, "bad_page_row"},
        {R"({"pageRow":501})", 400, "bad_page_row"},
        {R"({"pageIdx":-1})", 400, "bad_page_idx"},
        {R"({"eventCategory":"transfer"})", 400, "bad_event_category"},
        {R"({"eventCategory":" SYSTEM "})", 200, ""},
        {R"({"corpId":"OTHER"})", 403, "forbidden"},
    };
    for (const Case& c : cases) {
        r = call(kSearch, bearer("admin"), c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(errOf(r), QString::fromLatin1(c.err)) << c.body;
    }

    Sql sql(*dbPath_);
    // Earlier requests may already have left audit rows, so the count is taken just before bob's
    // search. Exactly one more row is expected afterwards.
    const qint64 before = sql.exec(QStringLiteral("SELECT count(*) FROM audit_event")).toLongLong();
    r = call(kSearch, bearer("bob"), "{}", "POST", "X-Real-IP: 198.51.100.4\r\n");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(errOf(r), QStringLiteral("permission_denied"));
    EXPECT_EQ(sql.exec(QStringLiteral("SELECT count(*) FROM audit_event")).toLongLong(), before + 1);
    // Sorting by descending id puts the row of this refusal first, and that first value is the one
    // compared. No other request may come between the refusal and these reads.
    EXPECT_EQ(sql.exec(QStringLiteral("SELECT event_type FROM audit_event ORDER BY id DESC")).toString(),
              QStringLiteral("permission.denied"));
    EXPECT_EQ(sql.exec(QStringLiteral("SELECT source_ip FROM audit_event ORDER BY id DESC")).toString(),
              QStringLiteral("198.51.100.4"));
    const QJsonObject details = QJsonDocument::fromJson(
        sql.exec(QStringLiteral("SELECT details_json FROM audit_event ORDER BY id DESC")).toByteArray()).object();
    EXPECT_EQ(details.value("authMode").toString(), QStringLiteral("bearer_rbac"));
    EXPECT_EQ(details.value("plane").toString(), QStringLiteral("normal_product_control_api"));

    // LIKE escaping: "b_b" is a literal underscore and does not match "bob".
    r = call(kSearch, bearer("admin"), R"({"username":"b_b"})");
    // The default of -1 keeps a reply without a total from passing as zero matches.
    EXPECT_EQ(r.body.value("data").toObject().value("total").toInt(-1), 0) << r.raw;
    // Finding bob shows that the zero above came from the pattern and not from an empty log.
    r = call(kSearch, bearer("admin"), R"({"username":"bob"})");
    EXPECT_GE(r.body.value("data").toObject().value("total").toInt(), 1) << r.raw;
}

}  // namespace

}  // namespace auth_gate_test
