// The recovery hold of a volume is the node's: servers sharing the database and the data folder keep their recovery
// tables in their own memory, and the state file is where one tells the others. The other server here is a child
// process of the test, with a table of its own (a fresh one: it runs under a configuration file of its own), on the
// same made-up volumes and the clock as it was when it started.
#include "unit/storage/storage_test_support.h"

#include <QJsonObject>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace storage_node_hold_test {

namespace {

class NodeHold : public FakeVolumesTest {
protected:
    void SetUp() override
    {
        FakeVolumesTest::SetUp();
        config.storage.recoveryHoldSeconds = kHold;
    }

    // Runs `step` as the node's other server, in a process of its own; its exit status is 0 when the step held.
    ::testing::AssertionResult inOtherServer(const std::function<bool()>& step)
    {
        const pid_t pid = ::fork();
        if (pid < 0)
            return ::testing::AssertionFailure() << "fork failed";
        if (pid == 0) {
            // A configuration file of its own gives the child a table of its own; the state file is the node's.
            config.storage.controlStatePath = storageControlStatePath(config);
            config.configPath = root + "/vol1/etc/other-server.json";
            ::_exit(step() ? 0 : 1);
        }
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid)
            return ::testing::AssertionFailure() << "waitpid failed";
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return ::testing::AssertionFailure() << "the other server's step failed (status " << status << ")";
        return ::testing::AssertionSuccess();
    }

    // The other server saw the data volume run out: it reports the shortage, and its probe says recovery.
    bool otherServerRunsShort()
    {
        service().reportSpaceFailure("data", "source_storage_space_insufficient");
        return state("data") == "recovery_only";
    }

    QString storedState() { return storedVolume(keyOf(root + "/vol1")).value("state").toString(); }

    static constexpr qint64 kHold = 5;
};

TEST_F(NodeHold, ShortageSeenByTheOtherServerHoldsThisOneUntilTheSharedHoldHasPassed)
{
    // This server measured the volume before and never sees it short: its own view says normal throughout.
    const VolumeState before = probe("data");
    ASSERT_EQ(before.state, "normal");
    ASSERT_TRUE(service().writeControlState(before));

    const qint64 t = clock;
    ASSERT_TRUE(inOtherServer([this] { return otherServerRunsShort(); }));
    ASSERT_EQ(storedState(), "recovery_only");

    // A write of this server's older probe keeps the other server's entry into recovery.
    ASSERT_TRUE(service().writeControlState(before));
    EXPECT_EQ(storedState(), "recovery_only") << "the node's hold was written over by a probe older than it";

    const VolumeState held = probe("data");
    EXPECT_EQ(held.state, "recovery_only") << "this server took new work while the node held the volume";
    EXPECT_EQ(held.aboveRecoverySince, t) << "the hold counts from the second the other server wrote";
    EXPECT_FALSE(service().allVolumesWritable());

    clock = t + kHold - 1;
    EXPECT_EQ(state("data"), "recovery_only") << "one second before the hold's end";
    clock = t + kHold;
    EXPECT_EQ(state("data"), "normal") << "the hold has passed with the volume above its line";
    EXPECT_TRUE(service().allVolumesWritable());
    ASSERT_TRUE(service().writeControlState(probe("data")));
    EXPECT_EQ(storedState(), "normal");

    // A second shortage, after the first hold was over, holds this server again, from the new report on.
    clock += 100;
    const qint64 t2 = clock;
    ASSERT_TRUE(inOtherServer([this] { return otherServerRunsShort(); }));
    const VolumeState again = probe("data");
    EXPECT_EQ(again.state, "recovery_only") << "a second entry into recovery was not seen";
    EXPECT_EQ(again.aboveRecoverySince, t2);
    clock = t2 + kHold - 1;
    EXPECT_EQ(state("data"), "recovery_only");
    clock = t2 + kHold;
    EXPECT_EQ(state("data"), "normal");
}

TEST_F(NodeHold, EitherServerEndsTheHoldAndTheOtherFollows)
{
    QSqlDatabase db = database();
    ASSERT_EQ(state("data"), "normal");
    // This server saw the volume short itself; its room is back at once but the volume stays at its line here for
    // a while, so that its own count starts late.
    const qint64 t = clock;
    service().reportSpaceFailure("data", "source_storage_space_insufficient");
    ASSERT_EQ(state("data"), "recovery_only");
    const qint64 below = vol1().available;
    vol1().available = 12 * kGiB;  // at the recovery line: not restored here
    ASSERT_EQ(probe("data").aboveRecoverySince, 0);

    // The other server, back above the line, counts the hold from t + 1 and ends it once it passed.
    clock = t + 1;
    ASSERT_TRUE(inOtherServer([this, below] {
        mounts[root + "/vol1"].available = below;
        // Its own pass finds the database healthy.
        QSqlDatabase db = database();
        if (!service(db).runRecoveryPass(nullptr))
            return false;
        const VolumeState counting = probe("data");
        if (counting.state != "recovery_only" || !service().writeControlState(counting))
            return false;
        clock += kHold;
        const VolumeState ended = probe("data");
        return ended.state == "normal" && service().writeControlState(ended);
    }));
    ASSERT_EQ(storedState(), "normal");

    clock = t + 1 + kHold;
    vol1().available = below;
    ASSERT_TRUE(service(db).runRecoveryPass(nullptr));
    const VolumeState here = probe("data");
    EXPECT_EQ(here.state, "normal") << "the node's hold ended but this server kept its own";
    EXPECT_EQ(here.aboveRecoverySince, 0);
}

TEST_F(NodeHold, StateWritesOfSeveralServersAtOnceLoseNoEntry)
{
    constexpr int kServers = 6;
    constexpr int kWrites = 40;
    const VolumeState base = probe("data");
    std::vector<pid_t> children;
    for (int s = 0; s < kServers; ++s) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            config.configPath = root + QStringLiteral("/vol1/etc/server-%1.json").arg(s);
            config.storage.controlStatePath = root + "/vol1/etc/storage-control-state.json";
            VolumeState v = base;
            v.volumeKey = QStringLiteral("dev%1|/m").arg(s);
            bool ok = true;
            for (int i = 0; i < kWrites; ++i) {
                v.stateSince = i;
                ok = service().writeControlState(v) && ok;
            }
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a write failed";
    }
    const QJsonObject volumes = stateFile().value("volumes").toObject();
    for (int s = 0; s < kServers; ++s) {
        EXPECT_EQ(volumes.value(QStringLiteral("dev%1|/m").arg(s)).toObject().value("stateSince").toInt(-1),
                  kWrites - 1)
            << "server " << s;
    }
}

TEST_F(NodeHold, OneServerAloneWritesAndKeepsItsOwnCount)
{
    // The state file only ever holds this server's own word: a dip below the line it measured starts its count over
    // even though the file still has the earlier second.
    QSqlDatabase db = database();
    service().reportSpaceFailure("data", "source_storage_space_insufficient");
    const qint64 t = clock;
    ASSERT_TRUE(service().writeControlState(probe("data")));
    ASSERT_TRUE(service(db).runRecoveryPass(nullptr));
    ASSERT_EQ(storedVolume(keyOf(root + "/vol1")).value("aboveRecoverySince").toInteger(), t);
    clock = t + 2;
    vol1().available = 12 * kGiB;
    EXPECT_EQ(probe("data").aboveRecoverySince, 0);
    clock = t + 3;
    vol1().available = 50 * kGiB;
    EXPECT_EQ(probe("data").aboveRecoverySince, t + 3);
    clock = t + kHold;
    EXPECT_EQ(state("data"), "recovery_only") << "the file's earlier second counted after this server's own dip";
    clock = t + 3 + kHold;
    EXPECT_EQ(state("data"), "normal");
}

}  // namespace

}  // namespace storage_node_hold_test
