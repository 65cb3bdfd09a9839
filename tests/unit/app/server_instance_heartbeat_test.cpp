// This process as a server instance: its registration and refusal, the refresh that ends the instances that stopped
// beating or whose process here is gone, the heartbeat that finds its own row ended, and the stop.
#include "app/vyrn_server_instance_heartbeat.h"

#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "db/vyrn_server_instance.h"
#include "policy/vyrn_rate_limit.h"
#include "support/ended_process.h"
#include "support/metrics_series.h"
#include "support/template_db.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <memory>

namespace {

// The configuration for one root directory, used for the template database and for each test's
// copy. The node id matches the one that instance() writes. With a beat every second and a timeout
// of 30, the cases below place their rows on either side of the limit: 1 second of silence is
// live, 31 is not.
VyrnConfig baseConfig(const QString& root)
{
    VyrnConfig c;
    c.nodeId = QStringLiteral("node-a");
    c.dataRoot = root + QStringLiteral("/data");
    c.dbPath = root + QStringLiteral("/db/zulvas.db");
    c.auth.passwordPepper = QByteArrayLiteral("pepper-for-tests");
    c.cluster.heartbeatSec = 1;
    c.cluster.instanceTimeoutSec = 30;
    return c;
}

// The static object lasts for the whole process, so the tests copy one prepared file instead of
// each building the schema. It receives the function rather than a configuration, because the
// template lives under a root of its own.
QString templateDatabase()
{
    static zulvas_test::TemplateDatabase database;
    return database.path(baseConfig);
}

class ServerInstanceHeartbeat : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        const QString source = templateDatabase();
        ASSERT_FALSE(source.isEmpty());
        config = baseConfig(dir.path());
        // QFile::copy does not create missing directories, so the target's directory has to exist
        // first.
        ASSERT_TRUE(QDir().mkpath(dir.path() + QStringLiteral("/db")));
        ASSERT_TRUE(QFile::copy(source, config.dbPath));
        handle = std::make_unique<VyrnDb>(config);
        QString err;
        ASSERT_TRUE(handle->open(&err)) << err.toStdString();
    }
    void TearDown() override
    {
        // The view is shared by the whole process. Clearing it keeps the next test from reading
        // the instances of this one.
        vyrnPublishServerInstanceView(nullptr);
        // Closes the connection before the temporary directory with the database file is removed.
        handle.reset();
    }

    // Runs one statement with its values bound by position and returns the first column of the
    // first row. An INSERT or UPDATE, or a query without a match, gives an invalid QVariant, which
    // converts to 0 or an empty string. SQL errors are recorded as non-fatal failures, so the test
    // carries on after them.
    QVariant sql(const QString& text, const QVariantList& binds = {})
    {
        QSqlQuery q(handle->database());
        EXPECT_TRUE(q.prepare(text)) << q.lastError().text().toStdString();
        for (const QVariant& v : binds)
            q.addBindValue(v);
        EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString() << " " << text.toStdString();
        return q.next() ? q.value(0) : QVariant();
    }
    // Writes the row of another instance directly, as if it had registered an hour ago and last
    // beat heartbeatAgo seconds before now. The end columns are not set, so the row counts as live
    // until a refresh ends it. The host name is fixed, and a refused start reports it.
    void instance(const QString& id, const QString& host, const QString& pidNamespace, qint64 pid,
                  const QString& processStart, qint64 heartbeatAgo)
    {
        sql(QStringLiteral("INSERT INTO server_instance(instance_id, node_id, host_id, host_name, pid_namespace, pid, "
                           "process_start, started_at, heartbeat_at, listen_address) VALUES(?, 'node-a', ?, "
                           "'far-away', ?, ?, ?, CAST(strftime('%s','now') AS INTEGER)-3600, "
                           "CAST(strftime('%s','now') AS INTEGER)-?, '10.0.0.9:18080')"),
            {id, host, pidNamespace, pid, processStart, heartbeatAgo});
    }
    // A row without an end reason reads as "live". A missing row gives an empty string instead, so
    // it cannot pass for a live one.
    QString endedReason(const QString& id)
    {
        return sql(QStringLiteral("SELECT COALESCE(ended_reason,'live') FROM server_instance WHERE instance_id=?"),
                   {id})
            .toString();
    }

    QTemporaryDir dir;
    VyrnConfig config;
    std::unique_ptr<VyrnDb> handle;
};

// Which instances a refresh ends: those silent past the timeout anywhere, and of this host and pid namespace those
// whose process is gone or whose pid names another process now; never a beating instance elsewhere whose pid means
// nothing here.
struct RefreshCase {
    const char* name;
    // True puts the row in this process's host and pid namespace; false gives it a foreign host
    // and namespace, where the pid cannot be checked from here.
    bool thisProcessSpace;
    // Chooses between the pid of a process that has ended and that of one still running.
    bool pidEnded;
    // False stores a process start that does not belong to the pid, which is how a reused pid
    // looks.
    bool sameStart;
    // In seconds, to be compared with the configured timeout of 30.
    qint64 heartbeatAgo;
    const char* reason;  // "live" when kept
};

class InstanceRefresh : public ServerInstanceHeartbeat, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(InstanceRefresh, EndsOnlyInstancesThatStoppedBeatingOrWhoseProcessHereIsGone)
{
    const RefreshCase& c = GetParam();
    const VyrnThisProcess& self = vyrnThisProcess();
    const qint64 pid = c.pidEnded ? zulvas_test::endedProcessId() : zulvas_test::liveOlderProcessId();
    // Stops the case if no usable pid was found, before it is written to the row.
    ASSERT_GT(pid, 0);
    const QString identity = processIdentity(pid).identity;
    // A null QString would be bound as SQL NULL, so a pid without an identity gets a non-null
    // string instead.
    const QString start = !c.sameStart        ? QStringLiteral("linux-proc-start:other:1")
                          : identity.isNull() ? QStringLiteral("")
                                              : identity;
    const QString id = QStringLiteral("SI0000000000000000000000000000000a");
    instance(id, c.thisProcessSpace ? self.hostId : QStringLiteral("another-host"),
             c.thisProcessSpace ? self.pidNamespace : QStringLiteral("pid:[1]"), pid, start, c.heartbeatAgo);

    QStringList ended;
    QString err;
    ASSERT_TRUE(refreshServerInstances(config, handle->database(), &ended, &err)) << err.toStdString();
    EXPECT_EQ(endedReason(id).toStdString(), c.reason);
    // The list names the instances this refresh has ended, so a kept one must be absent from it.
    EXPECT_EQ(ended.contains(id), std::string(c.reason) != "live");
    // The refresh also publishes a new view. Holding the shared pointer keeps that snapshot alive
    // while the raw pointer from find() is in use.
    const std::shared_ptr<const VyrnServerInstanceView> view = vyrnServerInstanceView();
    ASSERT_TRUE(view);
    const VyrnServerInstance* seen = view->find(id);
    ASSERT_NE(seen, nullptr) << "the view holds the instances ended within the last day";
    EXPECT_EQ(view->isLive(*seen), std::string(c.reason) == "live");
}

// The reused pid shows why the process start is compared: the pid is running and the row beat 1
// second ago, but the stored start differs, so the instance is ended as process_gone. The last
// case is the opposite: its process is running and matches, yet 31 seconds of silence exceed 30
// and end it as heartbeat_timeout.
INSTANTIATE_TEST_SUITE_P(
    Instances, InstanceRefresh,
    ::testing::Values(RefreshCase{"BeatingHere", true, false, true, 1, "live"},
                      RefreshCase{"BeatingElsewhereWithAPidGoneHere", false, true, true, 1, "live"},
                      RefreshCase{"HereWithItsProcessGone", true, true, true, 1, "process_gone"},
                      RefreshCase{"HereWithItsPidReused", true, false, false, 1, "process_gone"},
                      RefreshCase{"SilentElsewhere", false, false, true, 31, "heartbeat_timeout"},
                      RefreshCase{"SilentHere", true, false, true, 31, "heartbeat_timeout"}),
    [](const ::testing::TestParamInfo<RefreshCase>& info) { return std::string(info.param.name); });

TEST_F(ServerInstanceHeartbeat, RegistersBeatsAndIsMarkedStoppedAtTheEnd)
{
    // The instance id belongs to the process, so the tests here share it; their separate database
    // copies keep the rows apart.
    const QString self = vyrnThisProcess().instanceId;
    VyrnServerInstanceHeartbeat heartbeat(config);
    QString err;
    ASSERT_TRUE(heartbeat.start(QStringLiteral("127.0.0.1:18080"), &err)) << err.toStdString();
    EXPECT_EQ(sql(QStringLiteral("SELECT node_id || '|' || pid || '|' || listen_address || '|' || host_id FROM "
                                 "server_instance WHERE instance_id=?"),
                  {self})
                  .toString(),
              QStringLiteral("node-a|%1|127.0.0.1:18080|%2").arg(vyrnThisProcess().pid).arg(vyrnThisProcess().hostId));
    // Read without waiting: start() has registered the row and published the view by the time it
    // returns.
    const std::shared_ptr<const VyrnServerInstanceView> view = vyrnServerInstanceView();
    ASSERT_TRUE(view);
    ASSERT_NE(view->find(self), nullptr);
    EXPECT_TRUE(view->isLive(*view->find(self)));
    const std::string metrics = vyrnMetricsText();
    EXPECT_EQ(zulvas_test::metricSeries(metrics, "zulvas_server_instances{state=\"live\"}", -1), 1);
    EXPECT_EQ(zulvas_test::metricSeries(metrics, "zulvas_server_instances{state=\"ended\"}", -1), 0);

    // The thread renews the heartbeat: pushed back a minute, it comes forward again.
    sql(QStringLiteral("UPDATE server_instance SET heartbeat_at=heartbeat_at-60 WHERE instance_id=?"), {self});
    // If a beat lands between the update and this read, the value is already current. The loop
    // then waits for the following beat, which is still greater.
    const qint64 pushedBack =
        sql(QStringLiteral("SELECT heartbeat_at FROM server_instance WHERE instance_id=?"), {self}).toLongLong();
    const QDeadlineTimer giveUp(30000);
    // Heartbeats are whole seconds and come once a second, so this normally ends soon; the 30
    // second limit only bounds a failing run.
    while (!giveUp.hasExpired() &&
           sql(QStringLiteral("SELECT heartbeat_at FROM server_instance WHERE instance_id=?"), {self}).toLongLong() ==
               pushedBack)
        QThread::msleep(100);
    EXPECT_GT(sql(QStringLiteral("SELECT heartbeat_at FROM server_instance WHERE instance_id=?"), {self}).toLongLong(),
              pushedBack);

    heartbeat.stop();
    EXPECT_EQ(endedReason(self), QStringLiteral("stopped"));
}

TEST_F(ServerInstanceHeartbeat, AnInstanceThatFindsItselfEndedStops)
{
    const QString self = vyrnThisProcess().instanceId;
    VyrnServerInstanceHeartbeat heartbeat(config);
    std::atomic<int> calls{0};
    QString seenReason;
    // Set before start(), so that the thread cannot find its row ended while no callback is in
    // place.
    heartbeat.setOnEndedForTesting([&](const QString& reason) {
        // Stored before the counter is raised, so once the test sees a count of 1 the reason is
        // complete.
        seenReason = reason;
        ++calls;
    });
    QString err;
    ASSERT_TRUE(heartbeat.start(QStringLiteral("127.0.0.1:18080"), &err)) << err.toStdString();
    // What another instance's refresh writes for one paused past the timeout.
    const qint64 endedAt = QDateTime::currentSecsSinceEpoch();
    sql(QStringLiteral("UPDATE server_instance SET ended_at=?, ended_reason='heartbeat_timeout' WHERE instance_id=?"),
        {endedAt, self});
    const QDeadlineTimer giveUp(30000);
    while (!giveUp.hasExpired() && calls.load() == 0)
        QThread::msleep(100);
    ASSERT_EQ(calls.load(), 1);
    // Unlike the stop in the test above, this one finds the row already ended and must leave its
    // time as it is.
    heartbeat.stop();
    EXPECT_EQ(seenReason, QStringLiteral("heartbeat_timeout"));
    EXPECT_EQ(calls.load(), 1) << "the thread ends with the first finding";
    EXPECT_EQ(sql(QStringLiteral("SELECT ended_at FROM server_instance WHERE instance_id=?"), {self}).toLongLong(),
              endedAt)
        << "an ended instance writes nothing more, not even its stop";
}

// One SQLite database serves the servers of one host: a live instance of this node elsewhere refuses the start; one
// that stopped beating, or an instance of another node, does not.
struct OtherHostCase {
    const char* name;
    // Written over the node id that instance() stores.
    const char* node;
    qint64 heartbeatAgo;
    bool refused;
};

class OtherHostStart : public ServerInstanceHeartbeat, public ::testing::WithParamInterface<OtherHostCase> {};

TEST_P(OtherHostStart, ALiveInstanceOfThisNodeOnAnotherHostRefusesTheStart)
{
    const OtherHostCase& c = GetParam();
    // A foreign host and pid namespace leave nothing to check about the process, so the node and
    // the age of the heartbeat decide the case.
    instance(QStringLiteral("SI0000000000000000000000000000000b"), QStringLiteral("another-host"),
             QStringLiteral("pid:[1]"), 1, QStringLiteral(""), c.heartbeatAgo);
    // No condition is needed while this is the only row. It has to run before start(), or it would
    // change this process's own row as well.
    sql(QStringLiteral("UPDATE server_instance SET node_id=?"), {QString::fromLatin1(c.node)});
    VyrnServerInstanceHeartbeat heartbeat(config);
    QString err;
    EXPECT_EQ(heartbeat.start(QStringLiteral("127.0.0.1:18080"), &err), !c.refused);
    if (c.refused) {
        // The suffix is the host name that instance() stored, not the host id.
        EXPECT_EQ(err, QStringLiteral("server_instance_other_host:far-away"));
        EXPECT_EQ(sql(QStringLiteral("SELECT COUNT(*) FROM server_instance WHERE instance_id=?"),
                      {vyrnThisProcess().instanceId})
                      .toInt(),
                  0)
            << "a refused start registers nothing";
    } else {
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
    }
}

// Each accepted case differs from the refused one in a single value: 31 seconds of silence exceed
// the timeout of 30, or node-z is not the configured node-a.
INSTANTIATE_TEST_SUITE_P(Others, OtherHostStart,
                         ::testing::Values(OtherHostCase{"LiveOfThisNode", "node-a", 1, true},
                                           OtherHostCase{"SilentOfThisNode", "node-a", 31, false},
                                           OtherHostCase{"LiveOfAnotherNode", "node-z", 1, false}),
                         [](const ::testing::TestParamInfo<OtherHostCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
