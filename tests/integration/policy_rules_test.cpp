// The real zulvas-drogon with the policy-rule routes as the bootstrap tenant administrator of a single-tenant node
// uses them, and the access rules as the gate and login enforce them on another user: deny, audit-only, the login
// action, and a per-user source-address whitelist written through its own route.
#include "support/login_support.h"

#include "unit/http/http_test_client.h"
#include "integration/server_api.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <string>

namespace policy_rules_test {

namespace {

using zulvas_test::LoginServer;
using zulvas_test::LoginTestDb;

using server_api::kLogin;
using server_api::kCurrent;
// The route takes a list of user ids, and the rule it produces is read back through the
// policy-rule search under the id USER-IP-ID- followed by the user's id.
constexpr char kWhitelist[] = "/api/v2/organization-access/user-ip-whitelists/update";
// Ends in a slash because rules() appends the bare operation name to it.
const std::string kRules = "/api/v2/policies/policy-rules/";

// Runs one server for each test, since gtest builds a new fixture object every time. The tests
// compare audit counts with absolute numbers, so they rely on starting without events left by
// another test. Users are added before the server starts, and the administrator signs in last
// because that needs the running server. A fatal failure in SetUp keeps the test body from
// running.
class PolicyRulesServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        httptest::ensureQtApp();
        std::string failure;
        ASSERT_TRUE(server.initialise(QStringLiteral("single"), &failure)) << failure;
        alice = server.addUser(QStringLiteral("alice"), QStringLiteral("Alice-pass1"));
        ASSERT_GT(alice, 0);
        bob = server.addUser(QStringLiteral("bob"), QStringLiteral("Bob-pass1"));
        ASSERT_GT(bob, 0);
        ASSERT_TRUE(server.start(&failure)) << failure;
        adminToken = login("boot-admin", LoginServer::kBootstrapPassword);
        // login() reports a bad status only as a non-fatal failure, so this check is what stops
        // the test when there is no administrator token.
        ASSERT_FALSE(adminToken.isEmpty());
    }

    httptest::ApiReply call(const std::string& target, const std::string& body, const QString& token)
    {
        return httptest::apiCall(server.port(), "POST", target, body, token);
    }
    httptest::ApiReply rules(const char* op, const std::string& body)
    {
        return call(kRules + op, body, adminToken);
    }
    // The body is joined without escaping, so neither argument may contain a quote or backslash.
    // For alice it becomes {"username":"alice","passwd":"Alice-pass1"}.
    httptest::ApiReply loginReply(const char* user, const char* password)
    {
        return call(kLogin, std::string(R"({"username":")") + user + R"(","passwd":")" + password + "\"}", QString());
    }
    // Returns a value, so it cannot use ASSERT. A refused login records a failure and yields an
    // empty token, which callers must check.
    QString login(const char* user, const char* password)
    {
        const auto r = loginReply(user, password);
        EXPECT_EQ(r.status, 200) << r.raw;
        return r.body.value("data").toObject().value("token").toString();
    }
    // Opens its own connection to the server's database file for each query, so it sees what the
    // running server has committed by then.
    QVariant scalar(const QString& sql, const QVariantList& values = {})
    {
        LoginTestDb db(server.dbPath());
        QString err;
        const QVariant v = db.exec(sql, values, &err);
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        return v;
    }
    // A running total over all users: a later expectation must include the events of earlier
    // steps.
    qint64 events(const char* type)
    {
        return scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type=?"), {QString::fromUtf8(type)})
            .toLongLong();
    }
    // Counts an operation only if its row also carries a target fingerprint. IFNULL turns NULL
    // into the empty string, so both forms of a missing fingerprint are left out.
    qint64 operations(const char* action)
    {
        return scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='user.operation' AND "
                                     "action_key=? AND IFNULL(target_fingerprint,'')<>''"),
                      {QString::fromUtf8(action)})
            .toLongLong();
    }

    LoginServer server;
    qint64 alice = 0, bob = 0;
    QString adminToken;
};

TEST_F(PolicyRulesServer, AdministrationRoutes)
{
    // Names no policyId, subject or effect: the server must generate the id, and the resulting
    // rule is the one the preview at the end expects to match.
    auto r = rules("create", R"({"category":"access","name":"n1"})");
    ASSERT_EQ(r.status, 200) << r.raw;
    const QJsonObject created = r.body.value("data").toObject();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^P[0-9]{13}$")).match(created.value("policyId").toString()).hasMatch());
    // The id must arrive as a JSON string, because toString() on a JSON number gives an empty
    // string. Hence the cast to text on the database side.
    EXPECT_EQ(created.value("id").toString(),
              scalar(QStringLiteral("SELECT CAST(id AS TEXT) FROM access_policy WHERE policy_id=?"),
                     {created.value("policyId").toString()})
                  .toString());
    EXPECT_EQ(operations("policy.create"), 1);

    // No whitelist exists yet, so the refusal comes from the form of the id and not from a clash
    // with a stored row. The count of 1 below shows that only the first rule was written.
    r = rules("create", R"({"category":"access","policyId":"USER-IP-ID-7","name":"x"})");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.raw, R"({"err":"system_policy_readonly"})");
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM access_policy")).toInt(), 1);

    r = call(kWhitelist, QStringLiteral(R"({"ipWhitelist":["10.9.9.9"],"userIds":[%1]})").arg(bob).toStdString(),
             adminToken);
    ASSERT_EQ(r.status, 200) << r.raw;
    r = rules("search", R"({"category":"access"})");
    ASSERT_EQ(r.status, 200) << r.raw;
    const QJsonArray rows = r.body.value("data").toObject().value("rows").toArray();
    ASSERT_EQ(rows.size(), 2);
    // The generated rule is expected first although it was created after the other one.
    const QJsonObject system = rows[0].toObject();
    EXPECT_EQ(system.value("policyId").toString(), QStringLiteral("USER-IP-ID-%1").arg(bob));
    EXPECT_TRUE(system.value("systemGenerated").toBool());
    EXPECT_TRUE(system.value("readonly").toBool());
    EXPECT_EQ(operations("policy.read"), 1);
    for (const char* op : {"delete", "enable", "reorder", "update"}) {
        // The name gives update something to change. With only category and id it would resemble
        // the request below that is answered with no_policy_changes.
        r = rules(op, QStringLiteral(R"({"category":"access","policyId":"USER-IP-ID-%1","name":"x"})").arg(bob).toStdString());
        EXPECT_EQ(r.status, 409) << op;
        EXPECT_EQ(r.raw, R"({"err":"system_policy_readonly"})") << op;
    }

    const QString createdId = created.value("policyId").toString();
    r = rules("update", QStringLiteral(R"({"category":"access","policyId":"%1"})").arg(createdId).toStdString());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.raw, R"({"err":"no_policy_changes"})");
    r = rules("enable", R"({"category":"access","policyId":"X"})");
    EXPECT_EQ(r.status, 404);
    // Unlike enable, deleting an unknown id is not answered as an error: the reply says deleted is
    // false.
    r = rules("delete", R"({"category":"access","policyId":"X"})");
    EXPECT_EQ(r.raw, R"({"data":{"category":"access","deleted":false,"policyId":"X"}})");

    r = rules("read-catalog", "");
    ASSERT_EQ(r.status, 200) << r.raw;
    // Pins the size of the action catalog, so adding or removing an action means changing this
    // number.
    EXPECT_EQ(r.body.value("data").toObject().value("actions").toArray().size(), 52);

    // Bob's whitelist rule does not concern alice, which leaves the first rule to decide.
    r = rules("preview", R"({"context":{"action":"file.upload","username":"alice"}})");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_TRUE(r.body.value("data").toObject().value("preview").toBool());
    EXPECT_EQ(r.body.value("data").toObject().value("policyId").toString(), createdId) << "the allow-all rule decides";
    EXPECT_EQ(r.body.value("data").toObject().value("reason").toString(), QStringLiteral("policy_matched"));
    EXPECT_EQ(operations("policy.preview"), 1);
}

TEST_F(PolicyRulesServer, GateAndLoginEnforceTheRules)
{
    // This session predates the deny rule, so the 403 below shows that rules apply to sessions
    // already open.
    QString aliceToken = login("alice", "Alice-pass1");
    ASSERT_FALSE(aliceToken.isEmpty());
    ASSERT_EQ(call(kCurrent, "{}", aliceToken).status, 200);

    // A deny rule for alice from the loopback network.
    auto r = rules("create", R"({"category":"access","policyId":"NO-ALICE","name":"n","subjectType":"user",)"
                             R"("subjectKey":"alice","actionKey":"*","sourceIp":"127.0.0.*","effect":"deny"})");
    ASSERT_EQ(r.status, 200) << r.raw;
    r = call(kCurrent, "{}", aliceToken);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.raw, R"({"err":"permission_denied"})");
    EXPECT_EQ(events("policy.denied"), 1);
    // The query also filters on severity and status. If no row matches, the parsed object is empty
    // and the checks below fail.
    const QJsonObject details =
        QJsonDocument::fromJson(scalar(QStringLiteral("SELECT details_json FROM audit_event WHERE event_type="
                                                      "'policy.denied' AND severity='warning' AND status='denied'"))
                                    .toString()
                                    .toUtf8())
            .object();
    EXPECT_EQ(details.value("policyId").toString(), QStringLiteral("NO-ALICE"));
    EXPECT_EQ(details.value("reason").toString(), QStringLiteral("policy_denied"));
    EXPECT_FALSE(details.value("action").toString().isEmpty());
    EXPECT_EQ(call(kCurrent, "{}", adminToken).status, 200) << "other users pass";

    // Audit only: the request goes through and is recorded.
    r = rules("update", R"({"category":"access","policyId":"NO-ALICE","effect":"audit"})");
    // The update sent only the effect. Alice still triggers the rule afterwards, so its subject,
    // action and source address were kept.
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(call(kCurrent, "{}", aliceToken).status, 200);
    EXPECT_EQ(events("policy.audit"), 1);

    // The login action: refused for alice, audited; the same rule for bob leaves alice alone.
    r = rules("update", R"({"category":"access","policyId":"NO-ALICE","effect":"deny","actionKey":"identity.login"})");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(call(kCurrent, "{}", aliceToken).status, 200) << "requests are not logins";
    // The password is correct, so the 403 can only come from the rule.
    r = loginReply("alice", "Alice-pass1");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body.value("err").toString(), QStringLiteral("permission_denied"));
    // One denial from the earlier request plus one from this login; the audit-only phase added
    // none.
    EXPECT_EQ(events("policy.denied"), 2);
    r = rules("update", R"({"category":"access","policyId":"NO-ALICE","subjectKey":"bob"})");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(loginReply("alice", "Alice-pass1").status, 200);
    // Removes the rule so that the refusals below come from the whitelist alone.
    ASSERT_EQ(rules("delete", R"({"category":"access","policyId":"NO-ALICE"})").status, 200);

    // A whitelist elsewhere: every request from here is refused, while the login (no user id yet) still succeeds.
    r = call(kWhitelist, QStringLiteral(R"({"ipWhitelist":["10.9.9.9"],"userIds":[%1]})").arg(alice).toStdString(),
             adminToken);
    ASSERT_EQ(r.status, 200) << r.raw;
    r = call(kCurrent, "{}", aliceToken);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.raw, R"({"err":"permission_denied"})");
    aliceToken = login("alice", "Alice-pass1");
    ASSERT_FALSE(aliceToken.isEmpty());
    // A session opened after the whitelist was set is refused just like the older one.
    EXPECT_EQ(call(kCurrent, "{}", aliceToken).status, 403);
    EXPECT_EQ(call(kCurrent, "{}", adminToken).status, 200);
    // Allowing this address lets her back in.
    r = call(kWhitelist,
             QStringLiteral(R"({"ipWhitelist":["10.9.9.9","127.0.0.*"],"userIds":[%1]})").arg(alice).toStdString(),
             adminToken);
    ASSERT_EQ(r.status, 200) << r.raw;
    // One matching entry is enough, and the token issued while she was shut out works without a
    // new login.
    EXPECT_EQ(call(kCurrent, "{}", aliceToken).status, 200);
}

}  // namespace

}  // namespace policy_rules_test
