// The administration's read of the server instances through a real server: every instance with its state,
// heartbeat age and the claims it holds, to a platform administrator; refused to a tenant's administrator of a shared
// node and to a caller without a session.
#include "support/login_support.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>

namespace {

using zulvas_test::LoginServer;
using zulvas_test::LoginTestDb;

// One server is started, its database is given one claim, and the JSON of the instances route is
// compared with what was written. The same GET is then repeated with a tenant session and with no
// token, so the three answers differ by the caller alone.
TEST(ServerInstancesRead, APlatformAdministratorSeesEachInstanceWithItsClaims)
{
    httptest::ensureQtApp();
    LoginServer server;
    std::string failure;
    ASSERT_TRUE(server.initialise(QStringLiteral("multi"), &failure)) << failure;
    ASSERT_TRUE(server.start(&failure)) << failure;
    // A refused login does not stop here: a missing "data" or "token" converts to an empty string
    // in Qt's JSON classes, and the two isEmpty() assertions below catch it.
    const auto login = [&](const char* path, const std::string& body) {
        return httptest::apiCall(server.port(), "POST", path, body).body.value("data").toObject().value("token")
            .toString();
    };
    // Both logins use the same account and password; they differ in the route and in the corpId
    // sent. The 403 further down therefore follows from the kind of session, not from who the user
    // is.
    const QString platform = login("/api/public/v2/identity-session/sessions/admin-login",
                                   R"({"username":"boot-admin","passwd":"Boot-pass1"})");
    const QString tenantAdmin =
        login("/api/public/v2/identity-session/sessions/login",
              R"({"username":"boot-admin","passwd":"Boot-pass1","corpId":")" + server.corpId().toStdString() + "\"}");
    ASSERT_FALSE(platform.isEmpty());
    ASSERT_FALSE(tenantAdmin.isEmpty());
    const qint64 pid = server.process().processId();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // A job this server holds, as its claim names it (the server answered, so it has registered).
    {
        LoginTestDb db(server.dbPath());
        QString err;
        // The claim copies node_id and pid from the server's own open row in server_instance, so
        // it names a registered instance. If no row matched, INSERT ... SELECT would add nothing
        // and report no error, which is why the count is asserted as well as err. The expiry of
        // now + 600 keeps the claim current for the whole test.
        db.exec(QStringLiteral("INSERT INTO backend_job(job_id, scope_type, scope_key, job_type, idempotency_key, "
                               "status, claim_owner, claim_token, claim_started_at, claim_expires_at, claim_node_id, "
                               "claim_process_id, created_at, updated_at) SELECT 'J-HELD', 'test', 'held', "
                               "'test.hold', 'held', 'running', 'o', 't', ?, ?, node_id, pid, ?, ? FROM "
                               "server_instance WHERE pid=? AND ended_at IS NULL"),
                {now, now + 600, now, now, pid}, &err);
        ASSERT_TRUE(err.isEmpty()) << err.toStdString();
        ASSERT_EQ(db.exec(QStringLiteral("SELECT COUNT(*) FROM backend_job WHERE job_id='J-HELD'")).toInt(), 1);
    }

    const auto r = httptest::apiCall(server.port(), "GET", "/api/v2/admin/system/instances", "", platform);
    ASSERT_EQ(r.status, 200) << r.raw;
    const QJsonObject data = r.body.value("data").toObject();
    EXPECT_EQ(data.value("heartbeatSec").toInt(), 5);
    EXPECT_EQ(data.value("instanceTimeoutSec").toInt(), 30);
    const QJsonArray instances = data.value("instances").toArray();
    ASSERT_EQ(instances.size(), 1) << r.raw;
    const QJsonObject self = instances.at(0).toObject();
    EXPECT_TRUE(self.value("instanceId").toString().startsWith(QLatin1String("SI")));
    EXPECT_EQ(self.value("pid").toInteger(), pid);
    EXPECT_EQ(self.value("state").toString(), QStringLiteral("live"));
    EXPECT_TRUE(self.value("self").toBool());
    // The default of -1 makes a missing or non-numeric age fail; with a default of 0 it would pass
    // as a fresh heartbeat.
    EXPECT_GE(self.value("heartbeatAgeSec").toInteger(-1), 0);
    EXPECT_TRUE(self.value("endedAt").isNull());
    EXPECT_EQ(self.value("listenAddress").toString(), QStringLiteral("127.0.0.1:%1").arg(server.port()));
    const QJsonObject claims = self.value("claims").toObject();
    // One claim is expected because J-HELD is the one job inserted. The -1 default matters most
    // for the kinds in the loop below, where an absent key would otherwise read as the expected 0.
    EXPECT_EQ(claims.value("backendJob").toInt(-1), 1) << r.raw;
    for (const char* kind : {"transfer", "finalize", "scanAttempt", "processingLease"})
        EXPECT_EQ(claims.value(QLatin1String(kind)).toInt(-1), 0) << kind;

    // A valid session without the right gets 403 and a named error, while no session at all gets
    // 401.
    const auto refused = httptest::apiCall(server.port(), "GET", "/api/v2/admin/system/instances", "", tenantAdmin);
    EXPECT_EQ(refused.status, 403) << refused.raw;
    EXPECT_EQ(refused.body.value("err").toString(), QStringLiteral("permission_denied")) << refused.raw;
    const auto anonymous = httptest::apiCall(server.port(), "GET", "/api/v2/admin/system/instances", "");
    EXPECT_EQ(anonymous.status, 401) << anonymous.raw;
}

}  // namespace
