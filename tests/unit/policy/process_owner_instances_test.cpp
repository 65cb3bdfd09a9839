// Whether a claim's holder has ended once the instance registry is read: a live instance keeps its claims whatever
// /proc of this host says about its pid, on another host or in another pid namespace; /proc ends only instances of
// this host and pid namespace; a claim no instance can have taken falls back to /proc.
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "db/vyrn_server_instance.h"
#include "policy/vyrn_process_owner.h"
#include "policy/vyrn_rate_limit.h"
#include "support/ended_process.h"
#include "support/template_db.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <memory>

namespace {

VyrnConfig baseConfig(const QString& root)
{
    VyrnConfig c;
    c.nodeId = QStringLiteral("node-a");
    c.dataRoot = root + QStringLiteral("/data");
    c.dbPath = root + QStringLiteral("/db/zulvas.db");
    c.auth.passwordPepper = QByteArrayLiteral("pepper-for-tests");
    return c;
}

QString templateDatabase()
{
    static zulvas_test::TemplateDatabase database;
    return database.path(baseConfig);
}

constexpr qint64 kViewLagSec = 5;

// Where the holder runs, as this process sees it.
enum class Where { ThisProcessSpace, OtherPidNamespace, OtherHost, Unregistered };
// The pid the holder's row records.
enum class HolderPid { Ended, LiveOlder, This };
// The holder's row.
enum class State { Live, MarkedEnded, HeartbeatStale };
// The process identity the row records beside its pid.
enum class Start { OfThePid, OfAnotherProcess };

struct HolderCase {
    const char* name;
    Where where;
    HolderPid pid;
    State state;
    Start start;
    qint64 startedAgo;  // seconds before now the instance started
    qint64 claimedAgo;  // seconds before now the claim was taken; below -kViewLagSec: after the view was read
    bool endedByPid;    // claimOwnerProcessEnded
    bool endedByName;   // claimInstanceEnded
};

class ClaimHolderInstance : public ::testing::TestWithParam<HolderCase> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        const QString source = templateDatabase();
        ASSERT_FALSE(source.isEmpty());
        config = baseConfig(dir.path());
        ASSERT_TRUE(QDir().mkpath(dir.path() + QStringLiteral("/db")));
        ASSERT_TRUE(QFile::copy(source, config.dbPath));
        handle = std::make_unique<VyrnDb>(config);
        QString err;
        ASSERT_TRUE(handle->open(&err)) << err.toStdString();
    }
    void TearDown() override
    {
        vyrnPublishServerInstanceView(nullptr);
        handle.reset();
    }

    void insert(const QString& id, const QString& hostId, const QString& pidNamespace, qint64 pid,
                const QString& processStart, qint64 startedAgo, qint64 heartbeatAgo, bool ended)
    {
        QSqlQuery q(handle->database());
        ASSERT_TRUE(q.prepare(QStringLiteral(
            "INSERT INTO server_instance(instance_id, node_id, host_id, host_name, pid_namespace, pid, process_start, "
            "started_at, heartbeat_at, version, listen_address, ended_at, ended_reason) VALUES(?, 'node-a', ?, 'h', ?, "
            "?, ?, CAST(strftime('%s','now') AS INTEGER)-?, CAST(strftime('%s','now') AS INTEGER)-?, '1', "
            "'127.0.0.1:1', ?, ?)")));
        for (const QVariant& v :
             {QVariant(id), QVariant(hostId), QVariant(pidNamespace), QVariant(pid), QVariant(processStart),
              QVariant(startedAgo), QVariant(heartbeatAgo), ended ? QVariant(qint64(1)) : QVariant(),
              ended ? QVariant(QStringLiteral("heartbeat_timeout")) : QVariant()})
            q.addBindValue(v);
        ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
    }

    QTemporaryDir dir;
    VyrnConfig config;
    std::unique_ptr<VyrnDb> handle;
};

TEST_P(ClaimHolderInstance, OnlyAnEndedInstanceOrAGoneProcessOfThisHostEndsTheClaim)
{
    const HolderCase& c = GetParam();
    const VyrnThisProcess& self = vyrnThisProcess();
    qint64 pid = 0;
    switch (c.pid) {
    case HolderPid::Ended:
        pid = zulvas_test::endedProcessId();
        break;
    case HolderPid::LiveOlder:
        pid = zulvas_test::liveOlderProcessId();
        break;
    case HolderPid::This:
        pid = QCoreApplication::applicationPid();
        break;
    }
    ASSERT_GT(pid, 0);
    // This process is registered too, as a server would be, and beats.
    insert(self.instanceId, self.hostId, self.pidNamespace, self.pid, processIdentity(self.pid).identity, 0, 0,
           false);
    const QString holder = QStringLiteral("SI0123456789abcdef0123456789abcdef");
    if (c.where != Where::Unregistered) {
        const QString host = c.where == Where::OtherHost ? QStringLiteral("another-host") : self.hostId;
        const QString pidNamespace =
            c.where == Where::OtherPidNamespace ? QStringLiteral("pid:[1]") : self.pidNamespace;
        // A process gone has no identity to record: the empty text a registration of it would have stored.
        const QString identity = processIdentity(pid).identity;
        const QString start = c.start == Start::OfAnotherProcess ? QStringLiteral("linux-proc-start:another:1")
                              : identity.isNull()                ? QStringLiteral("")
                                                                 : identity;
        insert(holder, host, pidNamespace, pid, start, c.startedAgo, c.state == State::HeartbeatStale ? 120 : 1,
               c.state == State::MarkedEnded);
    }
    if (HasFatalFailure())
        return;
    auto view = std::make_shared<VyrnServerInstanceView>();
    QString err;
    ASSERT_TRUE(VyrnServerInstances::readView(handle->database(), 30, view.get(), &err)) << err.toStdString();
    // The claim is taken now or earlier and the view read a few seconds later, so that a claim of this moment is
    // older than the view and /proc can judge it against processes that started before this test.
    const qint64 claimedAt = view->now - c.claimedAgo;
    view->now += kViewLagSec;
    vyrnPublishServerInstanceView(view);

    EXPECT_EQ(claimOwnerProcessEnded(pid, claimedAt), c.endedByPid);
    EXPECT_EQ(claimInstanceEnded(holder, claimedAt), c.endedByName);
    EXPECT_FALSE(claimInstanceEnded(self.instanceId, claimedAt)) << "this very instance holds its claims";
}

// An instance that started an hour ago took the claim ten minutes ago, unless the case says otherwise.
INSTANTIATE_TEST_SUITE_P(
    Holders, ClaimHolderInstance,
    ::testing::Values(
        // The pid means nothing here: the holder runs on another host.
        HolderCase{"LiveOnAnotherHostWithItsPidGoneHere", Where::OtherHost, HolderPid::Ended, State::Live,
                   Start::OfThePid, 3600, 600, false, false},
        // Two servers as pid 1 of their own namespaces: this process's pid is the holder's too.
        HolderCase{"LiveInAnotherPidNamespaceUnderThisPid", Where::OtherPidNamespace, HolderPid::This, State::Live,
                   Start::OfThePid, 3600, 600, false, false},
        HolderCase{"LiveHereAndRunning", Where::ThisProcessSpace, HolderPid::LiveOlder, State::Live, Start::OfThePid,
                   3600, 600, false, false},
        HolderCase{"LiveHereButItsProcessIsGone", Where::ThisProcessSpace, HolderPid::Ended, State::Live,
                   Start::OfThePid, 3600, 600, true, true},
        HolderCase{"LiveHereButItsPidNamesAnotherProcess", Where::ThisProcessSpace, HolderPid::LiveOlder,
                   State::Live, Start::OfAnotherProcess, 3600, 600, true, true},
        HolderCase{"MarkedEndedOnAnotherHost", Where::OtherHost, HolderPid::LiveOlder, State::MarkedEnded,
                   Start::OfThePid, 3600, 600, true, true},
        HolderCase{"SilentPastTheTimeoutOnAnotherHost", Where::OtherHost, HolderPid::LiveOlder,
                   State::HeartbeatStale, Start::OfThePid, 3600, 600, true, true},
        // An instance younger than the claim cannot have taken it; the pid's process here decides.
        HolderCase{"StartedAfterTheClaim", Where::OtherHost, HolderPid::Ended, State::Live, Start::OfThePid, 10, 600,
                   true, false},
        HolderCase{"UnregisteredAndGone", Where::Unregistered, HolderPid::Ended, State::Live, Start::OfThePid, 0, 600,
                   true, true},
        HolderCase{"UnregisteredButRunningHere", Where::Unregistered, HolderPid::LiveOlder, State::Live,
                   Start::OfThePid, 0, 0, false, true},
        // Taken after the view was read: its holder may have registered since.
        HolderCase{"UnregisteredClaimNewerThanTheView", Where::Unregistered, HolderPid::Ended, State::Live,
                   Start::OfThePid, 0, -10, false, false}),
    [](const ::testing::TestParamInfo<HolderCase>& info) { return std::string(info.param.name); });

}  // namespace
