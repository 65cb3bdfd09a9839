// Volume state on made-up volumes: the lines, the states and their thresholds, the sticky recovery with its
// minute, first sight of a stored state, early returns, the metadata status, the state file and table, and
// the merge of requirements over shared volumes.
#include "unit/storage/storage_test_support.h"

#include "core/vyrn_finalize_wake.h"
#include "storage/vyrn_storage_volume.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>

#include <sys/statvfs.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <limits>

namespace storage_volume_test {

namespace {

// Largest possible byte count, used to check that sums stop there and do not overflow.
constexpr qint64 kMax = std::numeric_limits<qint64>::max();

class VolumeProbe : public FakeVolumesTest {};

// One row of the line test: where the database lies, the volume size and the setting go in, and
// the three lines and the roles on the probed volume are expected back.
struct LinesCase {
    const char* name;
    const char* role;
    bool databaseOnDataVolume;
    qint64 total;
    // With 0 the default line applies.
    qint64 dataStopSetting;
    qint64 stop, recovery, reserve;
    QStringList roles;
};

// On 100 GiB the data stop line is 10 GiB, as 5 % would be only 5, and the recovery line lies 2
// GiB above it. On larger volumes the percentages take over, each rounded up by itself: 400 GiB
// plus one byte gives 20 GiB + 1 for the stop line and 4 GiB + 1 on top, together 24 GiB + 2. The
// data reserve stays at 8 GiB on 1 TiB, where 1 % would be more than 10.
TEST_F(VolumeProbe, LinesFollowTheRoleDefaultsAndSettings)
{
    const LinesCase cases[] = {
        {"data alone, 100 GiB", "data", false, 100 * kGiB, 0, 10 * kGiB, 12 * kGiB, kGiB, {"data"}},
        {"database alone, 100 GiB", "database", false, 100 * kGiB, 0, 5 * kGiB, 7 * kGiB, 512 * kMiB,
         {"database", "system"}},
        {"data and database share", "data", true, 100 * kGiB, 0, 10 * kGiB, 12 * kGiB, kGiB, {"data", "database"}},
        {"5 % and 1 % win on 1 TiB", "data", false, 1024 * kGiB, 0, 1024 * kGiB / 20 + 1,
         1024 * kGiB / 20 + 1 + 1024 * kGiB / 100 + 1, 8 * kGiB, {"data"}},
        {"percentages round up", "data", false, 400 * kGiB + 1, 0, 20 * kGiB + 1, 24 * kGiB + 2, 4 * kGiB + 1,
         {"data"}},
        {"total 0", "data", false, 0, 0, 10 * kGiB, 12 * kGiB, kGiB, {"data"}},
        {"stop setting saturates the recovery line", "data", false, 100 * kGiB, kMax, kMax, kMax, kGiB, {"data"}},
    };
    for (const LinesCase& c : cases) {
        SCOPED_TRACE(c.name);
        config.dbPath = root + (c.databaseOnDataVolume ? "/vol1/db/zulvas.db" : "/vol2/db/zulvas.db");
        // Keeps the system role, which follows the configuration file, off vol1, so it does not
        // appear among the roles of the data rows.
        config.configPath = root + "/vol2/etc/zulvas.json";
        // Data probes keep the archive apart; the database probe keeps it on the data volume.
        config.archive.rootDir = QLatin1String(c.role) == QLatin1String("data") ? root + "/vol2/archive" : QString();
        config.storage.dataStopLineBytes = c.dataStopSetting;
        QDir().mkpath(root + "/vol2/db");
        // Both volumes get the size of the row, so it applies whichever volume the role lies on.
        vol1().total = vol2().total = c.total;
        const VolumeState v = probe(QString::fromLatin1(c.role));
        EXPECT_TRUE(v.error.isEmpty()) << v.error.toStdString();
        EXPECT_EQ(v.stopLineBytes, c.stop);
        EXPECT_EQ(v.recoveryLineBytes, c.recovery);
        EXPECT_EQ(v.reserveTargetBytes, c.reserve);
        // The inode target is the same in each row, whatever the size and role of the volume.
        EXPECT_EQ(v.reserveTargetInodes, 1024);
        EXPECT_EQ(v.volumeRoles, c.roles);
    }
}

// Both lines belong to the worse state: exactly 10 GiB free is still blocked and exactly 12 GiB is
// still pressure. The cases climb from blocked to normal without a wait, since no failure was
// reported and recovery is not involved.
TEST_F(VolumeProbe, StateThresholdsAtTheLines)
{
    const struct {
        qint64 available;
        const char* state;
    } cases[] = {
        {0, "write_blocked"},
        {10 * kGiB, "write_blocked"},
        {10 * kGiB + 1, "pressure"},
        {12 * kGiB, "pressure"},
        {12 * kGiB + 1, "normal"},
    };
    for (const auto& c : cases) {
        vol1().available = c.available;
        EXPECT_EQ(state("data"), QLatin1String(c.state)) << c.available;
    }
    const VolumeState v = probe("data");
    EXPECT_EQ(v.inodesAvailable, -1);
    EXPECT_EQ(v.volumeKey, keyOf(root + "/vol1"));
    // With no archive root set, the archive counts on the data volume. That gives four roles but
    // only three distinct root paths.
    EXPECT_EQ(v.volumeRoles, (QStringList{"data", "database", "archive", "system"}));
    EXPECT_EQ(v.rootPaths, (QStringList{root + "/vol1/data", root + "/vol1/db", root + "/vol1/etc"}));
    // Of the three roots on this volume, the data root serves as the control root.
    EXPECT_EQ(v.controlRootPath, root + "/vol1/data");
}

// The inode count blocks writes at the inode reserve, as the bytes do at the stop line; a file system that keeps
// no count (-1) is judged on its bytes alone.
TEST_F(VolumeProbe, InodesAtTheReserveBlockWrites)
{
    // The volume has 50 GiB free throughout, so the inode count alone decides. The count is
    // inclusive at the reserve: 1024 blocks and 1025 does not.
    const struct {
        qint64 inodes;
        const char* state;
    } cases[] = {
        {-1, "normal"}, {0, "write_blocked"}, {1024, "write_blocked"}, {1025, "normal"}, {1 << 30, "normal"},
    };
    for (const auto& c : cases) {
        vol1().inodes = c.inodes;
        const VolumeState v = probe("data");
        EXPECT_EQ(v.inodesAvailable, c.inodes);
        EXPECT_EQ(v.state, QLatin1String(c.state)) << c.inodes;
    }
}

// The real measurement carries the inodes a writer may still take wherever the file system counts them.
TEST(VolumeMeasure, RealFileSystemReportsItsInodes)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct statvfs fs {};
    ASSERT_EQ(::statvfs(QFile::encodeName(dir.path()).constData(), &fs), 0);
    // Some file systems report 0 here because they allocate inodes as needed, and then there is no
    // count to compare with.
    if (fs.f_files == 0)
        GTEST_SKIP() << "the temporary folder's file system keeps no inode count";
    const VolumeMeasurement m = measureVolume(dir.path());
    EXPECT_GT(m.inodesAvailable, 0);
    // Compared with the total, which is steadier than the free count: other processes may create
    // or delete files between the two calls.
    EXPECT_LE(m.inodesAvailable, static_cast<qint64>(fs.f_files));
}

// A reported failure holds every volume of the configuration in recovery until a pass finds the database
// healthy, and the volume needs a full minute above its recovery line. Reserves are off here (the default).
TEST_F(VolumeProbe, RecoveryIsStickyForAMinuteAfterAHealthyPass)
{
    // Only a service given this handle can run a pass that finds the database healthy. The probes
    // and reports below go without one.
    QSqlDatabase db = database();
    EXPECT_EQ(state("data"), "normal");
    service().reportSpaceFailure("data", "source_storage_space_insufficient");
    EXPECT_EQ(state("data"), "recovery_only");
    // Time alone does not end recovery, however long the volume has been above its line.
    clock += 3600;
    EXPECT_EQ(state("data"), "recovery_only") << "no pass has cleared the metadata status";
    ASSERT_TRUE(service(db).runRecoveryPass(nullptr));
    EXPECT_EQ(state("data"), "normal") << "above the line for an hour already";

    // Restored at t (the report's own probe), the minute counts from there.
    const qint64 t = clock += 10;
    service().reportSpaceFailure("data", "source_storage_space_insufficient");
    ASSERT_TRUE(service(db).runRecoveryPass(nullptr));
    // The report at t probed the volume above its line, so the minute started there and the
    // healthy pass did not restart it.
    EXPECT_EQ(probe("data").aboveRecoverySince, t);
    clock = t + 30;
    vol1().available = 12 * kGiB;  // at the line: not restored, the minute starts over
    EXPECT_EQ(probe("data").aboveRecoverySince, 0);
    clock = t + 31;
    vol1().available = 50 * kGiB;
    EXPECT_EQ(probe("data").aboveRecoverySince, t + 31);
    // The new minute started at t + 31. After 59 seconds the volume is still held, and the next
    // second, at 60, lets it go.
    clock = t + 31 + 59;
    EXPECT_EQ(state("data"), "recovery_only");
    clock = t + 31 + 60;
    const VolumeState back = probe("data");
    EXPECT_EQ(back.state, "normal");
    // The state changed at the probe that let the volume go: 31 + 60 = 91 seconds after t.
    EXPECT_EQ(back.stateSince, t + 91);
    // The start of the minute is cleared on leaving, so a later recovery cannot count from an old
    // time.
    EXPECT_EQ(back.aboveRecoverySince, 0);
}

// What put the volumes into recovery decides how they leave it once a pass finds the database healthy: a volume held
// only until the database takes writes again (a refused database write, or the hold a report of another volume puts
// on every volume), whose own room never ran short, takes new work at once and wakes the finalize; a volume that ran
// out itself, and the database's own volume, keep the minute above the recovery line. The data is on vol1, the
// database and the archive on vol2.
TEST_F(VolumeProbe, RecoveryForTheDatabaseEndsAtOnceAndOwnShortageKeepsTheMinute)
{
    const struct {
        const char* name;
        const char* role;
        const char* code;
        // Free bytes when the failure is reported. 5 GiB on vol1 is under the data stop line of 10
        // GiB, and 1 GiB on vol2 is short as well.
        qint64 dataAtReport, otherAtReport;  // vol1, vol2
        // 11 GiB lies between the lines at 10 and 12 GiB, so a volume that leaves recovery there
        // goes to pressure, not to normal.
        qint64 dataBack;                     // vol1 when the pass runs (vol2: 50 GiB)
        const char* dataAfterPass;
        const char* otherAfterPass;
        const char* dataMinuteLater;
    } cases[] = {
        {"database volume full", "database", "storage_metadata_unavailable", 50 * kGiB, kGiB, 50 * kGiB, "normal",
         "recovery_only", "normal"},
        {"database refused with room on its volume", "database", "storage_metadata_unavailable", 50 * kGiB, 50 * kGiB,
         50 * kGiB, "normal", "recovery_only", "normal"},
        {"data volume between its lines", "database", "storage_metadata_unavailable", 50 * kGiB, kGiB, 11 * kGiB,
         "pressure", "recovery_only", "pressure"},
        {"data volume itself short as well", "database", "storage_metadata_unavailable", 5 * kGiB, kGiB, 50 * kGiB,
         "recovery_only", "recovery_only", "normal"},
        {"chunk record refused on a short data volume", "data", "storage_metadata_unavailable", 5 * kGiB, 50 * kGiB,
         50 * kGiB, "recovery_only", "normal", "normal"},
        {"archive volume ran out", "archive", "archive_storage_space_insufficient", 50 * kGiB, kGiB, 50 * kGiB,
         "normal", "recovery_only", "normal"},
        {"archive volume reported with room", "archive", "archive_storage_space_insufficient", 50 * kGiB, 50 * kGiB,
         50 * kGiB, "normal", "recovery_only", "normal"},
        {"data volume ran out", "data", "source_storage_space_insufficient", 5 * kGiB, 50 * kGiB, 50 * kGiB,
         "recovery_only", "normal", "normal"},
    };
    QDir().mkpath(root + "/vol2/db");
    int wakes = 0;
    // The handler refers to a local variable, so it has to be taken out before the test returns.
    setFinalizeWakeHandler([&wakes] { ++wakes; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QString::fromLatin1(c.name).replace(' ', '-');
        // A new configuration path and a new state file for each row, so that no case starts with
        // the recovery of the one before.
        config.configPath = root + "/vol1/etc/" + name + ".json";
        config.storage.controlStatePath = root + "/state/" + name + ".json";
        config.archive.rootDir = root + "/vol2/archive";
        config.dbPath = root + "/vol2/db/zulvas.db";
        QSqlDatabase db = database();
        vol1().available = 50 * kGiB;
        vol2().available = 50 * kGiB;
        ASSERT_EQ(state("data"), "normal");
        // The shortage has to be in place before the report, because the report's own probe
        // decides whether the volume ran out itself.
        vol1().available = c.dataAtReport;
        vol2().available = c.otherAtReport;
        service().reportSpaceFailure(QLatin1String(c.role), QLatin1String(c.code));
        ASSERT_EQ(state("data"), "recovery_only");
        // Both volumes are held at this point, whichever role was reported. They differ only in
        // how they leave.
        ASSERT_EQ(state("archive"), "recovery_only");

        vol1().available = c.dataBack;
        vol2().available = 50 * kGiB;
        // Reset here so that wakes from the setup and the report do not count as wakes of the
        // pass.
        wakes = 0;
        ASSERT_TRUE(service(db).runRecoveryPass(nullptr));
        EXPECT_EQ(state("data"), QLatin1String(c.dataAfterPass));
        EXPECT_EQ(state("archive"), QLatin1String(c.otherAfterPass));
        EXPECT_EQ(state("database"), QLatin1String(c.otherAfterPass));
        // A wake is expected exactly when at least one volume takes work again right after the
        // pass. If both still wait out their minute there is nothing to wake for.
        const bool leftAtOnce = QLatin1String(c.dataAfterPass) != QLatin1String("recovery_only") ||
                                QLatin1String(c.otherAfterPass) != QLatin1String("recovery_only");
        EXPECT_EQ(wakes > 0, leftAtOnce);
        // The probes just above ran at the current clock, so 60 seconds later any minute started
        // by then is over.
        clock += 60;
        EXPECT_EQ(state("data"), QLatin1String(c.dataMinuteLater));
        EXPECT_EQ(state("archive"), "normal");
        clock += 3600;
    }
    setFinalizeWakeHandler({});
}

// The end of the minute a volume in recovery counts above its recovery line, as the recovery pass's scheduler reads
// it: the second from which a probe lets the volume go, announced once when the minute starts and gone when it
// starts over or the volume has left. The steps run in order on one volume that ran out itself (the data on vol1,
// whose recovery line is at 12 GiB); offsets count from the pass that found the database healthy.
TEST_F(VolumeProbe, RecoveryMinuteEndsWhereTheVolumeMayLeave)
{
    const struct {
        const char* name;
        qint64 at;
        qint64 available;
        const char* state;
        // Each step sets the clock to its own offset, so a row depends on the state left by the
        // rows before it and they cannot be reordered.
        qint64 endsAt;     // offset, or -1 for none counting
        qint64 announced;  // offset the handler was called with at this step, or -1 for no call
    } steps[] = {
        {"still below its stop line", 5, 5 * kGiB, "recovery_only", -1, -1},
        {"room back: the minute starts", 10, 50 * kGiB, "recovery_only", 70, 70},
        {"counting, announced once", 40, 50 * kGiB, "recovery_only", 70, -1},
        {"at the line: it starts over", 50, 12 * kGiB, "recovery_only", -1, -1},
        {"above again: a new minute", 51, 50 * kGiB, "recovery_only", 111, 111},
        {"a second before its end", 110, 50 * kGiB, "recovery_only", 111, -1},
        {"at its end the volume leaves", 111, 50 * kGiB, "normal", -1, -1},
        {"out of recovery nothing counts", 200, 50 * kGiB, "normal", -1, -1},
    };
    QList<qint64> calls;
    setStorageRecoveryMinuteHandler([&calls](qint64 endsAt) { calls.append(endsAt); });
    QSqlDatabase db = database();
    // Shares the mounts but has its own configuration path, so it must report no minute at any
    // step.
    VyrnConfig other = config;  // another configuration's volumes count their own minutes
    other.configPath = root + "/vol1/etc/other.json";
    // 0 means that no minute is counting.
    EXPECT_EQ(storageRecoveryMinuteEndsAt(config), 0) << "nothing in recovery";
    vol1().available = 5 * kGiB;
    service().reportSpaceFailure("data", "source_storage_space_insufficient");
    // The healthy pass removes the hold by the database, so from here on only the volume's own
    // minute keeps it in recovery.
    ASSERT_TRUE(service(db).runRecoveryPass(nullptr));
    const qint64 t = clock;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        calls.clear();
        clock = t + step.at;
        vol1().available = step.available;
        EXPECT_EQ(state("data"), QLatin1String(step.state));
        // Room returns at 10, so the end is 10 + 60 = 70. The dip at 50 cancels it, and the fresh
        // start at 51 moves the end to 111.
        EXPECT_EQ(storageRecoveryMinuteEndsAt(config), step.endsAt < 0 ? 0 : t + step.endsAt);
        // Compares the whole list, so a repeated announcement at offset 40 would fail as surely as
        // a missing one at 10.
        EXPECT_EQ(calls, step.announced < 0 ? QList<qint64>{} : QList<qint64>{t + step.announced});
        EXPECT_EQ(storageRecoveryMinuteEndsAt(other), 0);
    }
    // The handler writes to a local list and must not stay registered after the test.
    setStorageRecoveryMinuteHandler({});
}

// storage.recoveryHoldSeconds sets how long a volume that ran out itself stays in recovery above its recovery line:
// a second short of the hold it still refuses, at the hold it takes writes again, and the end the recovery pass's
// scheduler reads and is told follows the setting. Each hold runs on a configuration of its own.
TEST_F(VolumeProbe, RecoveryHoldFollowsItsSetting)
{
    QList<qint64> calls;
    setStorageRecoveryMinuteHandler([&calls](qint64 endsAt) { calls.append(endsAt); });
    for (const qint64 hold : {qint64(1), qint64(5), qint64(60), qint64(3600)}) {
        SCOPED_TRACE(hold);
        config.configPath = root + QStringLiteral("/vol1/etc/hold-%1.json").arg(hold);
        config.storage.controlStatePath = root + QStringLiteral("/state/hold-%1.json").arg(hold);
        config.storage.recoveryHoldSeconds = hold;
        QSqlDatabase db = database();
        vol1().available = 5 * kGiB;
        service().reportSpaceFailure("data", "source_storage_space_insufficient");
        ASSERT_TRUE(service(db).runRecoveryPass(nullptr));
        ASSERT_EQ(state("data"), "recovery_only");
        calls.clear();
        const qint64 t = clock += 10;
        vol1().available = 50 * kGiB;
        EXPECT_EQ(probe("data").aboveRecoverySince, t) << "room back: the hold starts";
        EXPECT_EQ(storageRecoveryMinuteEndsAt(config), t + hold);
        EXPECT_EQ(calls, QList<qint64>{t + hold});
        clock = t + hold - 1;
        EXPECT_EQ(state("data"), "recovery_only") << "a second short of the hold";
        clock = t + hold;
        EXPECT_EQ(state("data"), "normal") << "the hold has passed";
        EXPECT_EQ(storageRecoveryMinuteEndsAt(config), 0);
        clock += 3600;
    }
    setStorageRecoveryMinuteHandler({});
}

// A minute that has ended while the database still refuses writes holds its volume: the end stays where it was, so
// that the scheduler tries the pass again, and the first pass that finds the database healthy lets the volume go.
TEST_F(VolumeProbe, RecoveryMinuteOverWhileTheDatabaseRefusesStaysDue)
{
    QSqlDatabase db = database();
    vol1().available = 5 * kGiB;
    service().reportSpaceFailure("data", "source_storage_space_insufficient");
    ASSERT_TRUE(service(db).runRecoveryPass(nullptr));
    const qint64 t = clock;
    vol1().available = 50 * kGiB;
    ASSERT_EQ(probe("data").aboveRecoverySince, t);
    clock = t + 30;
    // This report brings the database hold back and moves the start of the minute from t to t +
    // 30, which puts its end at t + 90.
    service().reportSpaceFailure("database", "storage_metadata_unavailable");
    ASSERT_EQ(probe("data").aboveRecoverySince, t + 30) << "a report starts the minute over (its own probe)";
    // At t + 91 the minute has been over for a second, so only the database hold is left.
    clock = t + 30 + 61;
    EXPECT_EQ(state("data"), "recovery_only") << "no pass has found the database healthy since the report";
    EXPECT_EQ(storageRecoveryMinuteEndsAt(config), t + 90);
    ASSERT_TRUE(service(db).runRecoveryPass(nullptr));
    EXPECT_EQ(state("data"), "normal");
    // Once the volume has left, the due time is gone and a scheduler has nothing more to try.
    EXPECT_EQ(storageRecoveryMinuteEndsAt(config), 0);
}

// After a restart the stored "recovery_only" comes back and holds until a pass finds the database healthy.
TEST_F(VolumeProbe, StoredRecoveryAfterARestartLeavesOnceAPassFindsTheDatabaseHealthy)
{
    QSqlDatabase db = database();
    // Both configurations name the same state file, and that file is the only thing that carries
    // the recovery over.
    config.storage.controlStatePath = root + "/state/control.json";
    service().reportSpaceFailure("database", "storage_metadata_unavailable");
    ASSERT_EQ(storedVolume(keyOf(root + "/vol1")).value("state").toString(), "recovery_only");

    VyrnConfig restarted = config;  // a new configuration path stands for a new process
    restarted.configPath = root + "/vol1/etc/restarted.json";
    // Has no database handle, so a probe through it can never count as a healthy pass.
    auto probeRestarted = [&] { return service(restarted).probeVolume("data").state; };
    EXPECT_EQ(probeRestarted(), "recovery_only");
    clock += 3600;
    EXPECT_EQ(probeRestarted(), "recovery_only") << "no pass yet: the stored state holds";
    // The pass runs under the restarted configuration, as the hold belongs to the configuration
    // and not to the file.
    ASSERT_TRUE(service(restarted, db).runRecoveryPass(nullptr));
    EXPECT_EQ(probeRestarted(), "normal") << "restored since the report, an hour ago";
    EXPECT_FALSE(QFileInfo::exists(root + "/vol1/data/.vyr-control")) << "reserves off: no reserve files";
}

// With reserves switched on, free bytes above the recovery line are not enough: the minute starts
// only once the reserve file has its full size.
TEST_F(VolumeProbe, ReserveOneByteShortKeepsTheVolumeInRecovery)
{
    config.storage.recoveryReserveEnabled = true;
    config.storage.recoveryReserveBytes = 4096;
    config.storage.inodeReserveCount = 0;
    QSqlDatabase db = database();
    service().reportSpaceFailure("data", "storage_volume_unavailable");
    // Taken for the path of the reserve file, which depends on the volume.
    const VolumeState v = probe("data");
    ASSERT_TRUE(service(db).runRecoveryPass(nullptr)) << "sizes the reserve; no table to write is no error here";
    QFile reserve(recoveryReservePath(v));
    // The pass has created the file at 4096 bytes. One byte less already counts as not restored.
    ASSERT_TRUE(reserve.resize(4095));
    clock += 1;
    probe("data");
    // Far more than a minute passes with 50 GiB free, so the short reserve is the only thing left
    // that can hold the volume.
    clock += 600;
    EXPECT_EQ(state("data"), "recovery_only");
    ASSERT_TRUE(reserve.resize(4096));
    EXPECT_EQ(state("data"), "recovery_only") << "restored only now: the minute starts";
    clock += 60;
    EXPECT_EQ(state("data"), "normal");
}

TEST_F(VolumeProbe, CheckpointBusyHoldsOnlyVolumesAlreadyInRecovery)
{
    config.archive.rootDir = root + "/vol2/archive";
    QSqlDatabase writer = database(true, true);
    EXPECT_EQ(state("archive"), "normal");
    service().reportSpaceFailure("data", "source_storage_space_insufficient");

    // A reader holding an old snapshot keeps the passive checkpoint from taking the whole log.
    QSqlDatabase reader = database(true, true);
    QSqlQuery r(reader);
    ASSERT_TRUE(r.exec("BEGIN"));
    ASSERT_TRUE(r.exec("SELECT COUNT(*) FROM schema_version") && r.next());
    ASSERT_TRUE(QSqlQuery(writer).exec("INSERT INTO schema_version(version) VALUES(87)"));
    QString err;
    EXPECT_TRUE(service(writer).runRecoveryPass(&err)) << "reserves off: the pass reports success";
    clock += 3600;
    EXPECT_EQ(state("archive"), "normal");
    EXPECT_EQ(state("data"), "recovery_only");
    clock += 3600;
    EXPECT_EQ(state("data"), "recovery_only");
    r.exec("COMMIT");
}

// A stored state that refused writes comes back as recovery, since the cause may still be there.
// Normal and pressure are simply judged again from the 50 GiB that are free.
TEST_F(VolumeProbe, FirstSightOfAStoredState)
{
    const struct {
        const char* stored;
        const char* first;
    } cases[] = {
        {"write_blocked", "recovery_only"}, {"recovery_only", "recovery_only"}, {"unavailable", "recovery_only"},
        {"normal", "normal"},               {"pressure", "normal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // A new configuration path has no entry in memory yet, so the probe below has to take the
        // state from the file.
        config.configPath = root + "/vol1/etc/" + c.stored + ".json";
        const QString key = keyOf(root + "/vol1");
        // The file must be written before the first probe, because only first sight reads the
        // stored state.
        writeStateFile(QJsonDocument(QJsonObject{{"volumes", QJsonObject{{key, QJsonObject{{"state", c.stored},
                                                                                          {"stateSince", 17}}}}}})
                           .toJson());
        const VolumeState v = probe("data");
        EXPECT_EQ(v.state, QLatin1String(c.first));
        EXPECT_TRUE(v.error.isEmpty());
        // For blocked, unavailable and pressure the state changes on first sight, so the stored
        // time of 17 is checked only for the two that keep their state.
        if (QLatin1String(c.stored) == QLatin1String(c.first)) {
            EXPECT_EQ(v.stateSince, 17) << "an unchanged state keeps its time";
        }
    }
}

// Content that cannot be parsed may have hidden a recovery, so each volume is held. The hold ends
// for each volume separately, when its own entry has been written.
TEST_F(VolumeProbe, UnreadableStateFileHoldsEveryVolumeUntilItsEntryIsWritten)
{
    config.archive.rootDir = root + "/vol2/archive";
    writeStateFile("{not json");
    QSqlDatabase db = database();
    for (const char* role : {"data", "archive"}) {
        const VolumeState v = probe(role);
        EXPECT_EQ(v.state, "recovery_only") << role;
        EXPECT_EQ(v.error, "storage_metadata_unavailable") << role;
    }
    ASSERT_TRUE(service(db).runRecoveryPass(nullptr));
    // Ten minutes and a healthy pass are not enough, because no entry for this volume has been
    // written yet.
    clock += 600;
    EXPECT_EQ(state("data"), "recovery_only") << "the file is still unreadable for this volume";
    // Writing replaces the broken content with a valid file that holds this one entry, and ends
    // the hold for this volume only.
    ASSERT_TRUE(service().writeControlState(probe("data")));
    EXPECT_TRUE(probe("data").error.isEmpty());
    EXPECT_EQ(probe("archive").error, "storage_metadata_unavailable") << "only the written entry is trusted again";
    clock += 60;
    EXPECT_EQ(state("data"), "normal");
    EXPECT_EQ(stateFile().value("volumes").toObject().size(), 1) << "the unreadable content was replaced";
}

// Each case makes the probe stop before it can judge free space. Such a result says unavailable
// but does not replace the remembered state, so the volume returns to what it was once the cause
// is gone.
TEST_F(VolumeProbe, EarlyReturnsLeaveTheStateUnavailableAndTheEntryAlone)
{
    const VolumeState before = probe("data");
    ASSERT_EQ(before.state, "normal");
    clock += 100;
    const struct {
        const char* name;
        // Captures the fixture by reference and changes config or mounts, which are put back after
        // the probe.
        std::function<void()> arrange;
        const char* role;
        const char* error;
        bool emptyKey;
    } cases[] = {
        {"no existing ancestor", [&] { config.dataRoot = "no/such/root"; }, "data", "storage_root_missing", true},
        {"read-only", [&] { vol1().readOnly = true; }, "data", "storage_volume_read_only", false},
        {"not ready", [&] { vol1().ready = false; }, "database", "storage_volume_not_ready", false},
        {"invalid", [&] { vol1().valid = false; }, "system", "storage_volume_not_ready", false},
        {"identity mismatch", [&] { config.storage.expectedDataVolumeId = "/dev/other"; }, "data",
         "storage_volume_identity_mismatch", false},
        {"not dedicated", [&] { config.storage.requireDedicatedDataVolume = true; }, "data",
         "storage_data_volume_not_dedicated", false},
        {"system control root elsewhere",
         [&] { config.storage.systemControlRootPath = root + "/vol2/etc"; }, "archive",
         "storage_metadata_unavailable", false},
        {"system control root without ancestor",
         [&] { config.storage.systemControlRootPath = "nowhere/ctl"; }, "data", "storage_metadata_unavailable", false},
    };
    // Copies of the untouched configuration and mounts, restored after each case so that the
    // causes do not add up.
    const VyrnConfig good = config;
    const QMap<QString, FakeVolume> goodMounts = mounts;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const VolumeState v = probe(QString::fromLatin1(c.role));
        EXPECT_EQ(v.state, "unavailable");
        EXPECT_EQ(v.error, QLatin1String(c.error));
        // Only a root without an existing ancestor has no volume to name. The other cases were
        // measured and carry their key.
        EXPECT_EQ(v.volumeKey.isEmpty(), c.emptyKey);
        // The result is stamped with the time of this probe, while the entry keeps the older time
        // checked below.
        EXPECT_EQ(v.stateSince, clock);
        config = good;
        mounts = goodMounts;
        const VolumeState after = probe("data");
        EXPECT_EQ(after.state, "normal");
        EXPECT_EQ(after.stateSince, before.stateSince) << "the entry kept its state";
    }
    // The identity check accepts the volume key as well as the device id.
    for (const QString& id : {QStringLiteral("/dev/fake1"), keyOf(root + "/vol1")}) {
        config.storage.expectedDataVolumeId = id;
        EXPECT_EQ(probe("data").error, QString()) << id.toStdString();
    }
    // A data volume apart from the configuration file is dedicated; a system control root on the system volume
    // moves only the system volume's control directory.
    config.storage.expectedDataVolumeId.clear();
    config.storage.requireDedicatedDataVolume = true;
    // Moves the system role to vol2. The database stays on vol1 with the data, and that does not
    // make the data volume shared in this sense.
    config.configPath = root + "/vol2/etc/zulvas.json";
    config.storage.systemControlRootPath = root + "/vol2/ctl";
    EXPECT_EQ(probe("data").error, QString());
    EXPECT_EQ(probe("system").controlRootPath, root + "/vol2/ctl");
    EXPECT_EQ(probe("data").controlRootPath, root + "/vol1/data");
}

// A root that has not been created yet is no error. The nearest existing folder decides the
// volume, while rootPath and the control root keep the configured path.
TEST_F(VolumeProbe, MissingRootIsMeasuredOnItsNearestAncestor)
{
    config.dataRoot = root + "/vol2/not/yet/there";
    const VolumeState v = probe("data");
    EXPECT_EQ(v.rootPath, root + "/vol2/not/yet/there");
    EXPECT_EQ(v.volumeKey, keyOf(root + "/vol2"));
    EXPECT_EQ(v.controlRootPath, root + "/vol2/not/yet/there");
    EXPECT_EQ(v.state, "normal");
}

// The code is compared as a whole: the same text with ":x" behind it is ignored, as are quota and
// reservation errors, which say nothing about a volume.
TEST_F(VolumeProbe, ReportSpaceFailureActsOnlyOnTheSevenWholeCodes)
{
    const char* ignored[] = {"tenant_quota_exceeded", "source_storage_space_insufficient:x", "", "bad_json",
                             "storage_reservation_expired"};
    for (const char* code : ignored)
        service().reportSpaceFailure("data", QString::fromLatin1(code));
    EXPECT_EQ(state("data"), "normal");
    // An ignored code must leave no trace, so not even the state file is created.
    EXPECT_FALSE(QFile::exists(storageControlStatePath(config)));

    const char* acted[] = {"source_storage_space_insufficient", "target_storage_space_insufficient",
                           "archive_storage_space_insufficient", "download_preparation_storage_insufficient",
                           "storage_inode_space_insufficient", "storage_volume_unavailable",
                           "storage_metadata_unavailable"};
    config.archive.rootDir = root + "/vol2/archive";
    for (const char* code : acted) {
        SCOPED_TRACE(code);
        config.configPath = root + "/vol1/etc/" + code + ".json";
        // Shows that the archive volume was normal, so its recovery after the report comes from
        // the report on the data volume.
        ASSERT_EQ(state("archive"), "normal");
        service().reportSpaceFailure("data", QString::fromLatin1(code));
        EXPECT_EQ(state("data"), "recovery_only");
        EXPECT_EQ(state("archive"), "recovery_only") << "the metadata status holds every volume";
        EXPECT_EQ(storedVolume(keyOf(root + "/vol1")).value("state").toString(), "recovery_only");
    }
}

// Services of different configuration files share no entry and no status.
TEST_F(VolumeProbe, ConfigurationsShareNothing)
{
    VyrnConfig other = config;
    other.configPath = root + "/vol1/etc/other.json";
    other.storage.controlStatePath = root + "/other-state.json";
    service().reportSpaceFailure("data", "storage_volume_unavailable");
    // Both configurations point at the same volumes, so only the separate bookkeeping explains the
    // different states.
    EXPECT_EQ(service(other).probeVolume("data").state, "normal");
    EXPECT_EQ(state("data"), "recovery_only");
}

// The file is shared by several volumes, so a write may change its own entry and updatedAt and
// must carry everything else over.
TEST_F(VolumeProbe, StateFileKeepsUnknownMembersAndWritesOptionalMembersOnlyWhenSet)
{
    writeStateFile(R"({"keep":1,"volumes":{"other|/x":{"state":"normal"}}})");
    VolumeState v = probe("data");
    // Moves the clock past the probe, so the check of updatedAt can tell the time of the write
    // from the time of the measurement.
    clock += 5;
    ASSERT_TRUE(service().writeControlState(v));
    QJsonObject root_ = stateFile();
    EXPECT_EQ(root_.value("keep").toInt(), 1);
    EXPECT_EQ(root_.value("updatedAt").toInteger(), clock);
    EXPECT_TRUE(root_.value("volumes").toObject().contains("other|/x"));
    QJsonObject o = storedVolume(v.volumeKey);
    EXPECT_EQ(o.value("volumeRoles").toArray().size(), 4);
    // Effective bytes are those above the stop line: 50 - 10 = 40 GiB.
    EXPECT_EQ(o.value("effectiveAvailableBytes").toInteger(), 40 * kGiB);
    for (const char* absent : {"inodesAvailable", "aboveRecoverySince", "error"})
        EXPECT_FALSE(o.contains(absent)) << absent;
    QFile raw(storageControlStatePath(config));
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    EXPECT_FALSE(raw.readAll().contains('\n')) << "compact JSON";

    // 0 inodes is a real count and has to be written. Only -1, which means no count, leaves the
    // member out.
    v.inodesAvailable = 0;
    v.aboveRecoverySince = 9;
    v.error = "storage_metadata_unavailable";
    // One byte below the stop line gives 0 effective bytes and not -1.
    v.bytesAvailable = v.stopLineBytes - 1;
    ASSERT_TRUE(service().writeControlState(v));
    o = storedVolume(v.volumeKey);
    // The default of -1 tells a stored 0 from a missing member, and the check of the effective
    // bytes below uses it the same way.
    EXPECT_EQ(o.value("inodesAvailable").toInteger(-1), 0);
    EXPECT_EQ(o.value("aboveRecoverySince").toInteger(), 9);
    EXPECT_EQ(o.value("error").toString(), "storage_metadata_unavailable");
    EXPECT_EQ(o.value("effectiveAvailableBytes").toInteger(-1), 0);
}

// Persisting writes the state file and, with an open connection, the table row too. The row is
// found by its volume key, so writing again updates it.
TEST_F(VolumeProbe, PersistWritesTheFileAndOneRowPerVolume)
{
    // A closed handle: the file only.
    const VolumeState v = probe("data");
    QString err;
    EXPECT_TRUE(service().persistVolumeState(v, &err)) << err.toStdString();
    EXPECT_EQ(storedVolume(v.volumeKey).value("state").toString(), "normal");

    QSqlDatabase db = database();
    ASSERT_TRUE(QSqlQuery(db).exec(
        "CREATE TABLE storage_volume_state(volume_key TEXT NOT NULL PRIMARY KEY, volume_role TEXT NOT NULL, "
        "root_path TEXT, device_id TEXT, file_system_type TEXT, state TEXT NOT NULL, bytes_total INTEGER, "
        "bytes_available INTEGER, inodes_available INTEGER, stop_line_bytes INTEGER, recovery_line_bytes INTEGER, "
        "reserve_target_bytes INTEGER, reserve_allocated_bytes INTEGER, reserve_target_inodes INTEGER, "
        "reserve_allocated_inodes INTEGER, state_since INTEGER, above_recovery_since INTEGER, last_error TEXT, "
        "updated_at INTEGER NOT NULL)"));
    ASSERT_TRUE(service(db).persistVolumeState(v, &err)) << err.toStdString();
    // Keeps the volume key, so the changed role and state must land in the same row and not in a
    // second one.
    VolumeState changed = v;
    changed.volumeRole = "archive";
    changed.state = "pressure";
    changed.inodesAvailable = 7;
    changed.aboveRecoverySince = 3;
    changed.error = "e";
    clock += 10;
    ASSERT_TRUE(service(db).persistVolumeState(changed, &err)) << err.toStdString();
    QSqlQuery q(db);
    // SQLite allows plain columns beside COUNT(*). With a single row in the table they are that
    // row's values.
    ASSERT_TRUE(q.exec("SELECT COUNT(*), volume_role, state, inodes_available, above_recovery_since, last_error, "
                       "updated_at, bytes_available, stop_line_bytes FROM storage_volume_state"));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toInt(), 1);
    EXPECT_EQ(q.value(1).toString(), "archive");
    EXPECT_EQ(q.value(2).toString(), "pressure");
    EXPECT_EQ(q.value(3).toLongLong(), 7);
    EXPECT_EQ(q.value(4).toLongLong(), 3);
    EXPECT_EQ(q.value(5).toString(), "e");
    EXPECT_EQ(q.value(6).toLongLong(), clock);
    EXPECT_EQ(q.value(7).toLongLong(), 50 * kGiB);
    EXPECT_EQ(q.value(8).toLongLong(), 10 * kGiB);
    // Ends the open read before the next write and, further down, before the table is dropped.
    q.finish();
    // Writing the original state again must clear the optional columns: -1 inodes, a start of 0
    // and an empty error are stored as NULL, so no values of the changed state linger.
    ASSERT_TRUE(service(db).persistVolumeState(v, &err));
    ASSERT_TRUE(q.exec("SELECT inodes_available IS NULL, above_recovery_since IS NULL, last_error IS NULL "
                       "FROM storage_volume_state"));
    ASSERT_TRUE(q.next());
    EXPECT_TRUE(q.value(0).toBool() && q.value(1).toBool() && q.value(2).toBool());
    q.finish();

    // The file cannot be written: its directory is a regular file.
    QFile blocker(root + "/blocker");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // A folder cannot be created under a regular file, so the write fails whatever rights the test
    // runs with.
    config.storage.controlStatePath = root + "/blocker/state.json";
    EXPECT_FALSE(service(db).persistVolumeState(v, &err));
    EXPECT_EQ(err, "storage_control_state_write_failed");
    // The row cannot be written.
    config.storage.controlStatePath.clear();
    ASSERT_TRUE(QSqlQuery(db).exec("DROP TABLE storage_volume_state"));
    EXPECT_FALSE(service(db).persistVolumeState(v, &err));
    // The code is followed by a colon and further text, so callers can match on the part before
    // it.
    EXPECT_TRUE(err.startsWith("storage_volume_state_update_failed:")) << err.toStdString();
}

// The answer is yes only while none of the volumes behind the four roles is blocked, in recovery
// or unavailable. Pressure still counts as writable.
TEST_F(VolumeProbe, AllVolumesWritableLooksAtTheFourRoles)
{
    config.archive.rootDir = root + "/vol2/archive";
    EXPECT_TRUE(service().allVolumesWritable());
    // Exactly 12 GiB is at the recovery line and so still pressure.
    vol2().available = 12 * kGiB;
    EXPECT_TRUE(service().allVolumesWritable()) << "pressure still takes writes";
    vol2().available = kGiB;
    EXPECT_FALSE(service().allVolumesWritable()) << "the archive volume is write_blocked";
    vol2().available = 50 * kGiB;
    EXPECT_TRUE(service().allVolumesWritable());
    vol1().readOnly = true;
    EXPECT_FALSE(service().allVolumesWritable()) << "unavailable";
    vol1().readOnly = false;
    // Both volumes have room again here, so the last refusal comes from recovery alone.
    service().reportSpaceFailure("archive", "archive_storage_space_insufficient");
    EXPECT_FALSE(service().allVolumesWritable());
}

// Needs are given by role but judged by volume: data, database and system fall together on vol1,
// and the archive stands alone on vol2.
TEST_F(VolumeProbe, RequirementsMergeRolesPerVolume)
{
    config.archive.rootDir = root + "/vol2/archive";
    vol1().available = 11 * kGiB;  // pressure for data (stop 10 GiB), normal for the database (stop 5 GiB)
    StorageRequirements req;
    req.bytesByRole = {{"database", 100}, {"data", kMax}, {"archive", -5}};
    // The system role asks for inodes only. It still joins the volume, where 2 and 3 add up to 5.
    req.inodesByRole = {{"data", 2}, {"system", 3}};
    StorageError error;
    const QMap<QString, StorageVolumeProbe> probes = service().probeVolumesForRequirements(req, &error);
    ASSERT_EQ(probes.size(), 2) << error.code.toStdString();
    const StorageVolumeProbe& one = probes.value(keyOf(root + "/vol1"));
    EXPECT_EQ(one.requestedRoles.size(), 3);
    // 100 bytes and kMax would overflow when added. A wrapped negative sum would look like a tiny
    // need.
    EXPECT_EQ(one.requiredBytes, kMax) << "saturates";
    EXPECT_EQ(one.requiredInodes, 5);
    // The volume is judged by the strictest role on it, so 11 GiB free is pressure by the data
    // lines although the database alone would be normal.
    EXPECT_EQ(one.volume.stopLineBytes, 10 * kGiB);
    EXPECT_EQ(one.volume.state, "pressure");
    const StorageVolumeProbe& two = probes.value(keyOf(root + "/vol2"));
    EXPECT_EQ(two.requestedRoles, QStringList{"archive"});
    EXPECT_EQ(two.requiredBytes, 0) << "negative needs are not added";
    EXPECT_TRUE(error.code.isEmpty());

    vol2().readOnly = true;
    // One unavailable volume empties the whole result, so a caller never works with half of the
    // volumes.
    EXPECT_TRUE(service().probeVolumesForRequirements(req, &error).isEmpty());
    EXPECT_EQ(error.code, "storage_volume_unavailable");
    EXPECT_EQ(error.volumeRole, "archive");
    EXPECT_EQ(error.requiredBytes, 0);
    // The error is also kept for the thread, where it can be fetched by its code later.
    const auto held = takeLastStorageError("storage_volume_unavailable");
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->volumeRole, "archive");
}

// Checks that there is room for the bookkeeping itself: an open connection, and system and
// database volumes that take writes.
TEST_F(VolumeProbe, MetadataHeadroom)
{
    StorageRequirements req;
    req.bytesByRole = {{"data", 1}};
    QString err;
    EXPECT_FALSE(service().checkMetadataHeadroom(req, &err));
    EXPECT_EQ(err, "storage_metadata_unavailable") << "no open connection";

    QSqlDatabase db = database(true, true);
    config.configPath = root + "/vol2/etc/zulvas.json";
    EXPECT_TRUE(service(db).checkMetadataHeadroom(req, &err)) << err.toStdString();
    // Only moves the database role to vol2 for the probe. The open handle still works on the file
    // in vol1.
    config.dbPath = root + "/vol2/db/zulvas.db";
    QDir().mkpath(root + "/vol2/db");
    vol2().available = kGiB;  // the system (and database) volume is write_blocked
    EXPECT_FALSE(service(db).checkMetadataHeadroom(req, &err));
    EXPECT_EQ(err, "storage_metadata_unavailable");
    // Once the request names the database, that volume's space is judged with the request and a
    // blocked one no longer fails here.
    req.bytesByRole.insert("database", 1);  // now judged by the reservation, not here
    err.clear();
    EXPECT_TRUE(service(db).checkMetadataHeadroom(req, &err)) << err.toStdString();
    vol2().readOnly = true;
    // Takes the database need out again, so the read-only volume is judged by this check and gives
    // its own error code.
    req.bytesByRole.remove("database");
    EXPECT_FALSE(service(db).checkMetadataHeadroom(req, &err));
    EXPECT_EQ(err, "storage_volume_unavailable");
}

// The write-ahead log is checkpointed only when it is larger than 256 MiB; a checkpoint that cannot take the
// whole log is a backlog.
TEST_F(VolumeProbe, WriteAheadLogAboveTheLimitIsCheckpointed)
{
    QSqlDatabase writer = database(true, true);
    QSqlDatabase reader = database(true, true);
    QSqlQuery r(reader);
    ASSERT_TRUE(r.exec("BEGIN"));
    ASSERT_TRUE(r.exec("SELECT COUNT(*) FROM schema_version") && r.next());
    ASSERT_TRUE(QSqlQuery(writer).exec("INSERT INTO schema_version(version) VALUES(87)"));
    QFile wal(config.dbPath + "-wal");
    ASSERT_TRUE(wal.exists());
    StorageRequirements req;
    QString err;
    ASSERT_TRUE(wal.resize(256 * kMiB));
    EXPECT_TRUE(service(writer).checkMetadataHeadroom(req, &err)) << "exactly 256 MiB: no checkpoint";
    ASSERT_TRUE(wal.resize(256 * kMiB + 1));
    EXPECT_FALSE(service(writer).checkMetadataHeadroom(req, &err));
    EXPECT_EQ(err, "storage_metadata_wal_backlog");
    r.exec("COMMIT");
    r.finish();
    err.clear();
    EXPECT_TRUE(service(writer).checkMetadataHeadroom(req, &err)) << err.toStdString();
}

// Within one call each distinct path is measured once; the next call measures again.
TEST_F(VolumeProbe, EachCallMeasuresEachPathOnce)
{
    // The counter includes every earlier measurement, so it is set to zero before each call under
    // test.
    measurements = 0;
    probe("data");
    EXPECT_EQ(measurements, 3) << "data, database and configuration directories";
    measurements = 0;
    service().allVolumesWritable();
    // Four roles are looked at, but the archive shares the data root, so three paths remain.
    EXPECT_EQ(measurements, 3);
    measurements = 0;
    StorageRequirements req;
    req.bytesByRole = {{"data", 1}, {"database", 1}, {"archive", 1}};
    service().probeVolumesForRequirements(req);
    EXPECT_EQ(measurements, 3);
    // The check for a dedicated volume compares the data and configuration volumes and must reuse
    // the measurements already taken.
    config.storage.requireDedicatedDataVolume = true;
    measurements = 0;
    probe("data");
    EXPECT_EQ(measurements, 3);
}

// Writers of different volumes rewrite one file: none may lose another's entry, and probes running meanwhile
// always find a readable file.
TEST_F(VolumeProbe, ConcurrentStateWritesLoseNoEntry)
{
    constexpr int kThreads = 6;
    constexpr int kWrites = 40;
    // The volume is probed once before the threads start, and they all copy this state.
    const VolumeState base = probe("data");
    std::atomic<int> failedWrites{0};
    std::atomic<int> unreadable{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            VolumeState v = base;
            // Each thread writes under a made-up key of its own, so a missing key at the end means
            // that one writer overwrote another's entry.
            v.volumeKey = QStringLiteral("dev%1|/m").arg(t);
            for (int i = 0; i < kWrites; ++i) {
                v.stateSince = i;
                // A new service for each write and probe, so the protection of the file cannot
                // rest on a lock inside one object.
                if (!VyrnStorageControlService(config, QSqlDatabase(), platform()).writeControlState(v))
                    ++failedWrites;
                // A probe that met a half-written file would report an error, and that is what
                // this counts.
                if (!VyrnStorageControlService(config, QSqlDatabase(), platform()).probeVolume("data").error.isEmpty())
                    ++unreadable;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failedWrites.load(), 0);
    EXPECT_EQ(unreadable.load(), 0);
    const QJsonObject volumes = stateFile().value("volumes").toObject();
    // Exactly the six made-up keys: probing the real volume in its normal state adds no entry to
    // the file.
    EXPECT_EQ(volumes.size(), kThreads);
    // The last round wrote 39, so an older number would mean that a late rewrite brought back an
    // outdated entry.
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(volumes.value(QStringLiteral("dev%1|/m").arg(t)).toObject().value("stateSince").toInt(), kWrites - 1);
}

}  // namespace

}  // namespace storage_volume_test
