// Several real zulvas-drogon processes on one database: each registers an instance and beats; one paused past the
// timeout is ended by the other and exits when it wakes; one killed is ended by the other of its host at the next
// beat; and a second server started as pid 1 of its own pid namespace, where the first one's pid does not exist,
// leaves the first one's claims alone.
#include "support/login_support.h"
#include "support/server_process.h"
#include "support/temp_config.h"

#include "unit/http/http_test_client.h"
#include "zulvas_test_paths.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QThread>

#include <functional>
#include <memory>

#include <signal.h>

namespace {

using zulvas_test::LoginTestDb;
using zulvas_test::ServerProcess;

struct ServerInstancesWait {
    // Polls until `done` holds or waitMs (a minute unless given) have passed.
    static bool until(const std::function<bool()>& done, int waitMs = 60000)
    {
        const QDeadlineTimer giveUp(waitMs);
        while (!giveUp.hasExpired()) {
            if (done())
                return true;
            QThread::msleep(200);
        }
        return done();
    }
};

class ServerInstances : public ::testing::Test {
protected:
    void SetUp() override
    {
        httptest::ensureQtApp();
        ASSERT_TRUE(first.isValid());
        init = zulvas_test::initializeMinimalConfig(first, [](QJsonObject& c) {
            zulvas_test::setConfigValue(c, QStringLiteral("cluster.heartbeatSec"), 1);
            zulvas_test::setConfigValue(c, QStringLiteral("cluster.instanceTimeoutSec"), 10);
        });
        ASSERT_TRUE(init.failure.empty()) << init.failure;
        std::string failure;
        ASSERT_TRUE(zulvas_test::startListening(first, init.configPath, &failure)) << failure;
    }

    QStringList serverArgs(quint16 port) const
    {
        return {QStringLiteral("-c"), init.configPath, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                QStringLiteral("--port"), QString::number(port)};
    }
    void startSecond()
    {
        ASSERT_TRUE(second.isValid());
        ASSERT_TRUE(second.start(serverArgs(second.port())));
        ASSERT_TRUE(second.waitForListening()) << second.stop().err.toStdString();
    }

    QVariant scalar(const QString& sql, const QVariantList& values = {})
    {
        LoginTestDb probe(init.dbPath);
        QString err;
        const QVariant value = probe.exec(sql, values, &err);
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        return value;
    }
    // Whether a write transaction can begin at once: no process holds the database's write lock.
    bool writeLockFree()
    {
        const QString name = QStringLiteral("write-lock-probe");
        bool free = false;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(init.dbPath);
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=0"));
            if (db.open()) {
                QSqlQuery q(db);
                free = q.exec(QStringLiteral("BEGIN IMMEDIATE"));
                if (free)
                    q.exec(QStringLiteral("ROLLBACK"));
            }
        }
        QSqlDatabase::removeDatabase(name);
        return free;
    }
    // The row of the instance that runs under this pid, as "<ended reason or live>"; empty without one.
    QString stateOfPid(qint64 pid)
    {
        return scalar(QStringLiteral("SELECT COALESCE(ended_reason,'live') FROM server_instance WHERE pid=? "
                                     "ORDER BY started_at DESC LIMIT 1"),
                      {pid})
            .toString();
    }
    static bool waitUntil(const std::function<bool()>& done) { return ServerInstancesWait::until(done); }

    ServerProcess first;
    ServerProcess second;
    zulvas_test::InitializedConfig init;
};

TEST_F(ServerInstances, APausedServerIsEndedByTheOtherAndExitsWhenItWakes)
{
    startSecond();
    if (HasFatalFailure())
        return;
    const qint64 firstPid = first.processId();
    const qint64 secondPid = second.processId();
    ASSERT_TRUE(waitUntil([&] { return stateOfPid(firstPid) == "live" && stateOfPid(secondPid) == "live"; }));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(DISTINCT instance_id) FROM server_instance WHERE ended_at IS NULL"))
                  .toInt(),
              2);

    // A server paused in the middle of a write holds the database's write lock, and no other server writes until
    // it wakes: the pause is taken again until it falls between the server's writes.
    bool pausedBetweenWrites = false;
    for (int attempt = 0; attempt < 200 && !pausedBetweenWrites; ++attempt) {
        ::kill(pid_t(firstPid), SIGSTOP);
        pausedBetweenWrites = writeLockFree();
        if (!pausedBetweenWrites) {
            ::kill(pid_t(firstPid), SIGCONT);
            QThread::msleep(20);
        }
    }
    ASSERT_TRUE(pausedBetweenWrites);
    // Three timeouts: the other server beats every second and ends it once it has been silent for ten.
    const bool ended =
        ServerInstancesWait::until([&] { return stateOfPid(firstPid) == "heartbeat_timeout"; }, 30000);
    ::kill(pid_t(firstPid), SIGCONT);
    ASSERT_TRUE(ended) << "the other server ends an instance silent past the timeout: "
                       << scalar(QStringLiteral("SELECT group_concat(pid || ' ' || heartbeat_at || ' ' || "
                                                "COALESCE(ended_reason, 'live'), '; ') || ' now ' || "
                                                "strftime('%s','now') FROM server_instance"))
                              .toString()
                              .toStdString();

    EXPECT_TRUE(first.waitForStderr("was marked ended", 30000));
    const zulvas_test::ProcessResult stopped = first.stop();
    EXPECT_FALSE(stopped.crashed);
    EXPECT_EQ(stopped.exitCode, 75) << stopped.err.toStdString();
    EXPECT_EQ(stateOfPid(firstPid), QStringLiteral("heartbeat_timeout")) << "the woken server wrote nothing more";
    EXPECT_EQ(stateOfPid(secondPid), QStringLiteral("live"));

    second.stop();
    EXPECT_EQ(stateOfPid(secondPid), QStringLiteral("stopped"));
}

TEST_F(ServerInstances, AKilledServerIsEndedByTheOtherOfItsHostAtItsNextBeat)
{
    startSecond();
    if (HasFatalFailure())
        return;
    const qint64 firstPid = first.processId();
    ASSERT_TRUE(waitUntil([&] { return stateOfPid(firstPid) == "live"; }));
    ::kill(pid_t(firstPid), SIGKILL);
    first.stop();
    // The timeout would end it too, later; on its own host the gone process ends it first.
    EXPECT_TRUE(waitUntil([&] { return !stateOfPid(firstPid).startsWith(QLatin1String("live")); }));
    EXPECT_TRUE(stateOfPid(firstPid) == "process_gone" || stateOfPid(firstPid) == "heartbeat_timeout")
        << stateOfPid(firstPid).toStdString();
}

TEST_F(ServerInstances, ASecondServerAsPidOneOfItsOwnNamespaceLeavesTheFirstsClaimsAlone)
{
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (unshare.isEmpty())
        GTEST_SKIP() << "unshare is not installed";
    const qint64 firstPid = first.processId();
    ASSERT_TRUE(waitUntil([&] { return stateOfPid(firstPid) == "live"; }));
    // A job the first server holds, as its claim names it: this node and the first server's pid, which the second
    // server's namespace has no process for.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const qint64 expires = now + 600;
    scalar(QStringLiteral("INSERT INTO backend_job(job_id, scope_type, scope_key, job_type, idempotency_key, status, "
                          "claim_owner, claim_token, claim_started_at, claim_expires_at, claim_node_id, "
                          "claim_process_id, created_at, updated_at) VALUES('J-HELD', 'test', 'held', 'test.hold', "
                          "'held', 'running', 'first', 'token-1', ?, ?, ?, ?, ?, ?)"),
           {now, expires, init.nodeId, firstPid, now, now});

    QProcess namespaced;
    namespaced.setProgram(unshare);
    namespaced.setArguments(QStringList{QStringLiteral("--pid"), QStringLiteral("--fork"),
                                        QStringLiteral("--mount-proc"), QStringLiteral("--kill-child=SIGTERM"),
                                        second.binary()} +
                            serverArgs(second.port()));
    namespaced.setWorkingDirectory(second.workDir());
    namespaced.setProcessEnvironment(second.environment());
    namespaced.setProcessChannelMode(QProcess::MergedChannels);
    namespaced.start();
    ASSERT_TRUE(namespaced.waitForStarted(30000));
    QByteArray written;
    const auto output = [&] {
        written += namespaced.readAll();
        return written.toStdString();
    };
    // It registers once its start-up let go of what it judged ended.
    const bool registered = waitUntil([&] {
        namespaced.waitForReadyRead(10);
        output();
        return stateOfPid(1) == "live" || namespaced.state() == QProcess::NotRunning;
    });
    ASSERT_TRUE(registered && namespaced.state() == QProcess::Running) << output();

    EXPECT_EQ(scalar(QStringLiteral("SELECT claim_expires_at FROM backend_job WHERE job_id='J-HELD'")).toLongLong(),
              expires)
        << "a claim of a live instance is never ended at start-up " << output();
    EXPECT_NE(scalar(QStringLiteral("SELECT pid_namespace FROM server_instance WHERE pid=1 AND ended_at IS NULL"))
                  .toString(),
              scalar(QStringLiteral("SELECT pid_namespace FROM server_instance WHERE pid=?"), {firstPid}).toString());
    EXPECT_EQ(stateOfPid(firstPid), QStringLiteral("live")) << "its pid means nothing in the other namespace";

    // unshare ignores SIGTERM while it waits: the server, its child, is stopped, and unshare ends with it.
    QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(namespaced.processId()));
    ASSERT_TRUE(children.open(QIODevice::ReadOnly));
    const qint64 server = children.readAll().trimmed().split(' ').value(0).toLongLong();
    ASSERT_GT(server, 1);
    ::kill(pid_t(server), SIGTERM);
    if (!namespaced.waitForFinished(30000)) {
        namespaced.kill();
        namespaced.waitForFinished(5000);
    }
    EXPECT_EQ(namespaced.exitCode(), 0) << output();
    EXPECT_EQ(output().find("released claims of ended processes"), std::string::npos) << written.toStdString();
}

// Two servers starting at once on one database: the start-up seeding runs under the write transaction, so each
// configured peer has one row and both servers serve. The second has a data folder of its own: the start-up's
// storage copy probe writes at one fixed place in the data folder.
TEST(ServerInstancesStart, TwoServersStartingAtOnceSeedTheirPeersOnce)
{
    httptest::ensureQtApp();
    ServerProcess a;
    ServerProcess b;
    ASSERT_TRUE(a.isValid() && b.isValid());
    const zulvas_test::InitializedConfig init = zulvas_test::initializeMinimalConfig(a, [](QJsonObject& c) {
        c.insert(QStringLiteral("peers"),
                 QJsonArray{QJsonObject{{QStringLiteral("nodeId"), QStringLiteral("node-far")},
                                        {QStringLiteral("apiBase"), QStringLiteral("https://far.example:18443")},
                                        {QStringLiteral("fileBase"), QStringLiteral("https://far.example:18444")},
                                        {QStringLiteral("enabled"), false}}});
    });
    ASSERT_TRUE(init.failure.empty()) << init.failure;
    {
        LoginTestDb db(init.dbPath);
        QString err;
        db.exec(QStringLiteral("DELETE FROM node_peer"), {}, &err);
        ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    }
    QFile configFile(init.configPath);
    ASSERT_TRUE(configFile.open(QIODevice::ReadOnly));
    QJsonObject second = QJsonDocument::fromJson(configFile.readAll()).object();
    second.insert(QStringLiteral("dataRoot"), b.dataRoot());
    const QString secondConfig =
        zulvas_test::writeConfigJson(QDir(b.workDir()).filePath(QStringLiteral("config.json")), second);
    ASSERT_FALSE(secondConfig.isEmpty());
    const auto args = [&](const ServerProcess& p, const QString& config) {
        return QStringList{QStringLiteral("-c"), config, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                           QStringLiteral("--port"), QString::number(p.port())};
    };
    ASSERT_TRUE(a.start(args(a, init.configPath)));
    ASSERT_TRUE(b.start(args(b, secondConfig)));
    ASSERT_TRUE(a.waitForListening()) << a.stop().err.toStdString();
    ASSERT_TRUE(b.waitForListening()) << b.stop().err.toStdString();
    LoginTestDb db(init.dbPath);
    EXPECT_EQ(db.exec(QStringLiteral("SELECT COUNT(*) FROM node_peer WHERE node_id='node-far'")).toInt(), 1);
    const qint64 pids[] = {a.processId(), b.processId()};
    for (const qint64 pid : pids)
        EXPECT_TRUE(ServerInstancesWait::until([&] {
            return db.exec(QStringLiteral("SELECT COUNT(*) FROM server_instance WHERE pid=? AND ended_at IS NULL"),
                           {pid})
                       .toInt() == 1;
        })) << pid;
}

}  // namespace
