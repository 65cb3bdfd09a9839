// Two real zulvas-drogon processes on one database judge a session's idle time alike: requests on one server keep
// the session alive on the other past the idle limit, and a session left idle past the limit is ended on both,
// whichever server looks first.
#include "support/login_support.h"
#include "support/server_process.h"
#include "support/temp_config.h"

#include "unit/http/http_test_client.h"
#include "integration/server_api.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <string>
#include <vector>

namespace session_activity_servers_test {

namespace {

using zulvas_test::LoginServer;
using zulvas_test::LoginTestDb;
using zulvas_test::ServerProcess;

using server_api::kLogin;
using server_api::kCurrent;

// The idle limit of the tenant's sessions and the servers' heartbeat: the stored activity may lag a request by up
// to one heartbeat, far less than the limit.
constexpr int kIdleSeconds = 6;
constexpr int kHeartbeatSeconds = 1;

class SessionActivityAcrossServers : public ::testing::Test {
protected:
    void SetUp() override
    {
        httptest::ensureQtApp();
        std::string failure;
        ASSERT_TRUE(server.initialise(QStringLiteral("single"), &failure)) << failure;
        QFile file(server.configPath());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        QJsonObject config = QJsonDocument::fromJson(file.readAll()).object();
        file.close();
        zulvas_test::setConfigValue(config, QStringLiteral("cluster.heartbeatSec"), kHeartbeatSeconds);
        zulvas_test::setConfigValue(config, QStringLiteral("cluster.instanceTimeoutSec"), 10);
        ASSERT_FALSE(zulvas_test::writeConfigJson(server.configPath(), config).isEmpty());

        LoginTestDb db(server.dbPath());
        QString err;
        db.exec(QStringLiteral("INSERT INTO account_policy(corp_id, tenant_id, idle_session_timeout_seconds, updated_at) "
                               "VALUES(?, (SELECT id FROM tenant_corp WHERE corp_id=?), ?, ?) ON CONFLICT(corp_id) "
                               "DO UPDATE SET idle_session_timeout_seconds=excluded.idle_session_timeout_seconds"),
                {server.corpId(), server.corpId(), kIdleSeconds, QDateTime::currentSecsSinceEpoch()}, &err);
        ASSERT_TRUE(err.isEmpty()) << err.toStdString();

        ASSERT_TRUE(server.start(&failure)) << failure;
        ASSERT_TRUE(other.isValid());
        ASSERT_TRUE(other.start({QStringLiteral("-c"), server.configPath(), QStringLiteral("--host"),
                                 QStringLiteral("127.0.0.1"), QStringLiteral("--port"), QString::number(other.port())}));
        ASSERT_TRUE(other.waitForListening()) << other.stop().err.toStdString();
    }

    quint16 portOf(int serverIndex) const { return serverIndex == 0 ? server.port() : other.port(); }

    QString login(int serverIndex)
    {
        const httptest::ApiReply r =
            httptest::apiCall(portOf(serverIndex), "POST", kLogin, R"({"username":"boot-admin","passwd":"Boot-pass1"})");
        EXPECT_EQ(r.status, 200) << r.raw;
        return r.body.value("data").toObject().value("token").toString();
    }
    httptest::ApiReply current(int serverIndex, const QString& token)
    {
        return httptest::apiCall(portOf(serverIndex), "POST", kCurrent, {}, token);
    }

    LoginServer server;  // server 0
    ServerProcess other;  // server 1, on server 0's configuration and database
};

TEST_F(SessionActivityAcrossServers, ActivityOnOneServerCountsOnTheOtherAndIdleEndsTheSessionOnBoth)
{
    // Each session is used on one server only, checked on the other while in use, and after the idle limit checked
    // first on one server and then on the other.
    struct Case {
        int activeOn;
        int judgedFirstOn;
        QString token;
    };
    std::vector<Case> cases = {{0, 0, {}}, {0, 1, {}}, {1, 0, {}}, {1, 1, {}}};
    for (Case& c : cases) {
        c.token = login(c.activeOn);
        ASSERT_FALSE(c.token.isEmpty());
    }

    // Requests a second apart for longer than the idle limit, each session on its own server only.
    const qint64 busyUntil = QDateTime::currentSecsSinceEpoch() + kIdleSeconds + 3;
    while (QDateTime::currentSecsSinceEpoch() < busyUntil) {
        for (const Case& c : cases)
            ASSERT_EQ(current(c.activeOn, c.token).status, 200) << "server " << c.activeOn;
        QThread::msleep(1000);
    }
    for (const Case& c : cases) {
        const httptest::ApiReply r = current(1 - c.activeOn, c.token);
        EXPECT_EQ(r.status, 200) << "a session in use on server " << c.activeOn << " is alive on server "
                                 << 1 - c.activeOn << " too: " << r.raw;
    }

    // Idle past the limit, with a heartbeat to spare.
    QThread::msleep((kIdleSeconds + kHeartbeatSeconds + 1) * 1000);
    for (const Case& c : cases) {
        for (const int judge : {c.judgedFirstOn, 1 - c.judgedFirstOn}) {
            const httptest::ApiReply r = current(judge, c.token);
            EXPECT_EQ(r.status, 401) << "a session used on server " << c.activeOn << " and idle since, asked on server "
                                     << judge << " (first asked on server " << c.judgedFirstOn << "): " << r.raw;
        }
    }
    // Ended means revoked in the database, once, whichever server judged it.
    LoginTestDb db(server.dbPath());
    EXPECT_EQ(db.exec(QStringLiteral("SELECT COUNT(*) FROM auth_session WHERE revoked_at IS NULL")).toInt(), 0);
}

}  // namespace

}  // namespace session_activity_servers_test
