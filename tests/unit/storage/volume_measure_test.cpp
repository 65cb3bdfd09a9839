// The real volume measurement against a fresh QStorageInfo and statvfs: the same answers for every kind of path
// this host has (every mount point in its table among them), the mount identity taken again after a mount or an
// unmount, and the figures measured on every call. The mount changes happen in a child process of its own mount
// namespace (private, so nothing reaches the host); without the privilege for it those cases are skipped.
#include "storage/vyrn_mount_table.h"
#include "storage/vyrn_storage_control.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace volume_measure_test {

namespace {

// What measureVolume answered before it kept the mount table.
VolumeMeasurement freshMeasurement(const QString& path) {
    // Constructed on every call and never shared, so the answers owe nothing to an earlier
    // measurement and can serve as the reference for measureVolume.
    const QStorageInfo info(path);
    VolumeMeasurement m;
    m.valid = info.isValid();
    m.ready = info.isReady();
    m.readOnly = info.isReadOnly();
    m.bytesTotal = info.bytesTotal();
    m.bytesAvailable = info.bytesAvailable();
    // statvfs supplies the inode count. When the call fails or the file system reports no inodes
    // at all, the field keeps its default, and identityDifference takes a negative value to mean
    // that inodes are not counted.
    struct statvfs fs {};
    if (::statvfs(QFile::encodeName(path).constData(), &fs) == 0 && fs.f_files > 0)
        m.inodesAvailable = static_cast<qint64>(fs.f_favail);
    m.fileSystemType = QString::fromUtf8(info.fileSystemType());
    // cleanPath gives the root one spelling, so that a plain string comparison is enough later.
    // The root has to be settled before the next line, because volumeDeviceId takes it as an
    // argument.
    m.mountRoot = info.rootPath().isEmpty() ? QString() : QDir::cleanPath(info.rootPath());
    m.deviceId = volumeDeviceId(QString::fromUtf8(info.device()), m.mountRoot);
    return m;
}

// The differences in what cannot move while nothing is mounted or unmounted; empty when none.
std::string identityDifference(const VolumeMeasurement& ours, const VolumeMeasurement& fresh) {
    // Each mismatch appends one piece ending in "; ", so a single failure lists all the fields
    // that disagree. bytesAvailable is left out on purpose, since it moves without any mount;
    // callers check it themselves.
    std::string d;
    auto differs = [&d](const char* what, const QString& a, const QString& b) {
        if (a != b)
            d += std::string(what) + " " + a.toStdString() + " != " + b.toStdString() + "; ";
    };
    if (ours.valid != fresh.valid || ours.ready != fresh.ready || ours.readOnly != fresh.readOnly)
        d += "valid/ready/read-only differ; ";
    if (ours.bytesTotal != fresh.bytesTotal)
        d += "bytesTotal " + std::to_string(ours.bytesTotal) + " != " + std::to_string(fresh.bytesTotal) + "; ";
    // The inode count shifts whenever someone creates a file, so only its sign is compared: 1000
    // against 990 agrees, a negative value against 990 does not.
    if ((ours.inodesAvailable < 0) != (fresh.inodesAvailable < 0))
        d += "one side counts inodes; ";
    differs("mountRoot", ours.mountRoot, fresh.mountRoot);
    differs("fileSystemType", ours.fileSystemType, fresh.fileSystemType);
    differs("deviceId", ours.deviceId, fresh.deviceId);
    return d;
}

// Read directly from the kernel's table, independently of the code under test. If the table cannot
// be opened the list is empty and the caller goes on with its fixed paths.
std::vector<QString> mountPointsOfThisHost() {
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    std::vector<QString> points;
    if (!table.open(QIODevice::ReadOnly))
        return points;
    for (const QByteArray& line : table.readAll().split('\n')) {
        // The mount folder is the fifth field: "25 30 0:23 / /sys rw" gives "/sys". The empty
        // piece after the last newline has a single field and is dropped by the size test. Folders
        // with a backslash hold an escape this simple split does not decode, so they are skipped;
        // the mount test covers a folder with a space.
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() > 4 && !fields.at(4).contains('\\'))
            points.push_back(QFile::decodeName(fields.at(4)));
    }
    return points;
}

TEST(VolumeMeasure, AnswersWhatAFreshStorageInfoAnswers) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString base = dir.path();
    ASSERT_TRUE(QDir().mkpath(base + "/data/a/b/c"));
    ASSERT_TRUE(QFile::link(base + "/data/a", base + "/linked"));
    QFile file(base + "/data/a/file.bin");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();

    // Besides plain folders the list holds a symlink, a regular file, the nearest existing parent
    // of a missing path, a path that does not exist and a null string, so the unmeasurable cases
    // must agree with QStorageInfo too.
    std::vector<QString> paths{base + "/data",
                               base + "/data/a/b/c",
                               base + "/linked",
                               base + "/data/a/file.bin",
                               nearestExistingPath(base + "/data/missing/deeper"),
                               base + "/gone",
                               QString(),
                               QStringLiteral("/"),
                               QDir::tempPath(),
                               QStringLiteral("/dev/shm"),
                               QStringLiteral("/proc"),
                               QStringLiteral("/proc/self")};
    for (const QString& point : mountPointsOfThisHost())
        paths.push_back(point);

    for (const QString& path : paths) {
        SCOPED_TRACE(path.toStdString());
        // Another process may mount or unmount meanwhile: a case is taken again when the table changed under it.
        std::string difference;
        // The first undisturbed attempt decides and leaves the loop. If the table moved during all
        // three, difference is still empty and this path counts as inconclusive, not as failed.
        for (int attempt = 0; attempt < 3; ++attempt) {
            // Opened before the first measurement, so that a mount change at any point during the
            // three calls shows on this descriptor. Each attempt opens a new one and starts with
            // no change pending.
            const int watch = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
            ASSERT_GE(watch, 0);
            const VolumeMeasurement before = freshMeasurement(path);
            const VolumeMeasurement ours = measureVolume(path);
            const VolumeMeasurement after = freshMeasurement(path);
            const bool moved = mountTableChanged(watch);
            ::close(watch);
            if (moved)
                continue;
            // Comparing with one side is enough here: the mount table stood still from before to
            // after.
            difference = identityDifference(ours, before);
            // Free space of a shared volume moves between calls: ours must lie within what the two fresh
            // measurements around it saw, give or take what other writers do meanwhile.
            const qint64 slack = qint64(64) << 20;
            // Either fresh value may be the larger one, so the range is sorted first. With 1000
            // MiB and 1010 MiB seen, anything from 936 MiB to 1074 MiB is accepted.
            const qint64 low = std::min(before.bytesAvailable, after.bytesAvailable);
            const qint64 high = std::max(before.bytesAvailable, after.bytesAvailable);
            if (ours.bytesAvailable < low - slack || ours.bytesAvailable > high + slack)
                difference += "bytesAvailable " + std::to_string(ours.bytesAvailable) + " outside " +
                              std::to_string(low) + ".." + std::to_string(high) + "; ";
            // On a nearly full volume the slack reaches below zero: with 10 MiB free the lower
            // bound is -54 MiB, and a negative "unknown" would pass the range check.
            if (ours.bytesAvailable < 0 && before.bytesAvailable >= 0)
                difference += "no bytesAvailable; ";
            break;
        }
        EXPECT_EQ(difference, "");
    }
    // The loop only shows that both sides agree; this pins down what they have to agree on.
    EXPECT_FALSE(measureVolume(base + "/gone").valid) << "a path that vanished is not measured";
}

TEST(VolumeMeasure, KeepsTheTableUntilTheKernelMarksItChanged) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Opened ahead of the first measurement, so it covers every call whose reads are counted
    // below.
    const int watch = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(watch, 0);
    // A warm-up whose result is dropped: it may have to read the table, and the counter is taken
    // only after it.
    measureVolume(dir.path());
    const quint64 reads = mountTableReads();
    // Two different paths, so the unchanged counter shows that one kept table answers for both.
    const VolumeMeasurement first = measureVolume(dir.path());
    const VolumeMeasurement second = measureVolume(QStringLiteral("/"));
    const bool moved = mountTableChanged(watch);
    ::close(watch);
    if (moved)
        GTEST_SKIP() << "another process mounted or unmounted meanwhile";
    EXPECT_EQ(mountTableReads(), reads) << "no mount changed: the table is not read again";
    EXPECT_TRUE(first.valid && second.valid);
}

// ---- mount changes, in a child process with a mount namespace of its own -----------------------------------

// Runs body in a forked child that entered a private mount namespace; its text (empty: every check held) comes
// back through a pipe. "skip: ..." when the namespace could not be made.
std::string inOwnMountNamespace(const std::function<std::string()>& body) {
    // fds[0] is the reading end, kept by the parent; fds[1] is the writing end, used by the child.
    int fds[2];
    if (::pipe(fds) != 0)
        return "pipe failed";
    const pid_t child = ::fork();
    if (child < 0)
        return "fork failed";
    // The child is a copy of the test process, so a gtest failure recorded in it would be lost;
    // only the text sent through the pipe counts. It leaves by _exit, which runs no destructors or
    // exit handlers, so the caller's QTemporaryDir is not removed from under the parent.
    if (child == 0) {
        ::close(fds[0]);
        std::string out;
        if (::unshare(CLONE_NEWNS) != 0)
            out = std::string("skip: unshare(CLONE_NEWNS): ") + std::strerror(errno);
        else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            out = std::string("skip: making the mounts private: ") + std::strerror(errno);
        else {
            // The table the parent opened belongs to the parent's namespace.
            resetMountTableForTesting();
            out = body();
        }
        const ssize_t ignored = ::write(fds[1], out.data(), out.size());
        (void)ignored;
        ::close(fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent must have closed its own writing end by now, or the read loop would never see the
    // end of the stream.
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    // Drained before waitpid: a child with more text than the pipe holds would block in write
    // while the parent waited for it.
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, size_t(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that crashed may have sent nothing, which would look like success; the added text
    // turns it into a failure. It goes at the end, so a leading "skip:" stays in front.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        text += " (the child did not end normally)";
    return text;
}

// Needs a std::string named failures in scope. It notes the failed check and carries on, and the
// message expression is evaluated only on failure.
#define CHILD_CHECK(cond, what)                  \
    do {                                         \
        if (!(cond))                             \
            failures += std::string(what) + "; "; \
    } while (0)

TEST(VolumeMeasure, FollowsMountsAndUnmountsAndMeasuresEveryCall) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString base = dir.path();
    const QString point = base + "/mnt";
    ASSERT_TRUE(QDir().mkpath(point));
    // The inner failures is a separate variable that hides the outer one, which is still being
    // initialised while the body runs. Every return must yield a std::string, since the lambda's
    // return type is deduced.
    const std::string failures = inOwnMountNamespace([&] {
        std::string failures;
        const QByteArray native = QFile::encodeName(point);
        // Opened inside the child, after the namespace was split, so it follows the child's table
        // and not the parent's.
        const int watch = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
        CHILD_CHECK(watch >= 0 && !mountTableChanged(watch), "a table just opened reads as unchanged");

        const VolumeMeasurement parent = measureVolume(base);
        const VolumeMeasurement beforeMount = measureVolume(point);
        CHILD_CHECK(beforeMount.mountRoot == parent.mountRoot, "before the mount: the parent's volume");
        // Taken after both measurements, so the count already includes the first read in this
        // namespace.
        const quint64 reads = mountTableReads();
        measureVolume(point);
        CHILD_CHECK(mountTableReads() == reads, "no change: the table is not read again");

        if (::mount("vol-test-src", native.constData(), "tmpfs", 0, "size=16m") != 0)
            return std::string("skip: mounting a tmpfs: ") + std::strerror(errno);
        CHILD_CHECK(mountTableChanged(watch), "the mount marks the table");
        // Taking the mark on this descriptor must not hide the change from measureVolume, which
        // the read count below confirms.
        CHILD_CHECK(!mountTableChanged(watch), "the mark is reported once");
        const VolumeMeasurement mounted = measureVolume(point);
        CHILD_CHECK(mountTableReads() == reads + 1, "the mount: the table is read once more");
        CHILD_CHECK(mounted.valid && mounted.ready && !mounted.readOnly, "the tmpfs is measured");
        CHILD_CHECK(mounted.mountRoot == point, "the tmpfs's own mount root");
        CHILD_CHECK(mounted.fileSystemType == "tmpfs", "the tmpfs's type");
        CHILD_CHECK(mounted.deviceId == "vol-test-src", "the tmpfs's device");
        CHILD_CHECK(mounted.bytesTotal == 16 << 20, "the tmpfs's size");
        CHILD_CHECK(identityDifference(mounted, freshMeasurement(point)).empty(), "mounted: as QStorageInfo");
        // The new mount lies below base, and must not be taken for the volume of base itself.
        const VolumeMeasurement stillParent = measureVolume(base);
        CHILD_CHECK(stillParent.mountRoot == parent.mountRoot && stillParent.deviceId == parent.deviceId,
                    "the parent keeps its own identity");

        // Figures are never kept: a file written in between shows, measured through a folder of the tmpfs.
        CHILD_CHECK(QDir().mkpath(point + "/under"), "a folder on the tmpfs");
        {
            // flush hands the MiB to the kernel so that statvfs can see it. The file must be
            // closed again before the later steps, because a file open for writing would make the
            // read-only remount and the unmount fail as busy.
            QFile file(point + "/fill.bin");
            const QByteArray mib(1 << 20, 'x');
            CHILD_CHECK(file.open(QIODevice::WriteOnly) && file.write(mib) == mib.size() && file.flush(),
                        "writing the file");
            file.close();
        }
        const VolumeMeasurement filled = measureVolume(point + "/under");
        struct statvfs fs {};
        // An exact match is possible because only this child uses the tmpfs, so nothing changes
        // between the two calls.
        CHILD_CHECK(::statvfs(native.constData(), &fs) == 0 &&
                        filled.bytesAvailable == qint64(fs.f_bavail * fs.f_frsize),
                    "bytes available as statvfs has them now: " + std::to_string(filled.bytesAvailable) + " vs " +
                        std::to_string(qint64(fs.f_bavail * fs.f_frsize)));
        CHILD_CHECK(mounted.bytesAvailable - filled.bytesAvailable >= 1 << 20, "the written MiB is taken");

        // A remount changes the flags of the existing mount, so source and type can be null.
        // Failure counts as an error, not a skip, as mounting was already shown to be permitted.
        if (::mount(nullptr, native.constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0) {
            const VolumeMeasurement readOnly = measureVolume(point);
            CHILD_CHECK(readOnly.readOnly && readOnly.valid, "a read-only remount is read-only");
            CHILD_CHECK(identityDifference(readOnly, freshMeasurement(point)).empty(), "read-only: as QStorageInfo");
        } else {
            failures += std::string("remount read-only: ") + std::strerror(errno) + "; ";
        }

        // The kernel writes a space of a mount folder as "\040".
        const QString spaced = base + "/with space";
        CHILD_CHECK(QDir().mkpath(spaced), "a folder with a space");
        // Source and folder both contain a space, so both fields need decoding for the checks
        // below to hold.
        if (::mount("vol test src", QFile::encodeName(spaced).constData(), "tmpfs", 0, "size=4m") == 0) {
            const VolumeMeasurement m = measureVolume(spaced);
            CHILD_CHECK(m.mountRoot == spaced && m.deviceId == "vol test src", "the spaced folder's own mount");
            CHILD_CHECK(identityDifference(m, freshMeasurement(spaced)).empty(), "spaced: as QStorageInfo");
            CHILD_CHECK(::umount(QFile::encodeName(spaced).constData()) == 0, "unmounting the spaced folder");
        } else {
            failures += std::string("mounting on a spaced folder: ") + std::strerror(errno) + "; ";
        }

        CHILD_CHECK(::umount(native.constData()) == 0, "unmounting");
        // The folder itself outlives the mount, so the same path is valid again but now belongs to
        // the parent's volume.
        const VolumeMeasurement unmounted = measureVolume(point);
        CHILD_CHECK(unmounted.mountRoot == parent.mountRoot && unmounted.deviceId == parent.deviceId &&
                        unmounted.fileSystemType == parent.fileSystemType,
                    "after the unmount: the parent's volume again");
        CHILD_CHECK(!measureVolume(point + "/fill.bin").valid, "the file went with its mount");
        if (watch >= 0)
            ::close(watch);
        return failures;
    });
    // rfind with position 0 tests for the prefix only, so a "skip:" further inside the text does
    // not skip the test.
    if (failures.rfind("skip:", 0) == 0)
        GTEST_SKIP() << failures;
    EXPECT_EQ(failures, "");
}

#undef CHILD_CHECK

}  // namespace

}  // namespace volume_measure_test
