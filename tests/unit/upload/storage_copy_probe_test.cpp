/*
 * Runs copyFileContents and probeStorageCopySupport against real files and directories under a
 * temporary directory, one fixture for each function. The copy tests compare bytes, error strings
 * and the directory listing, so a stray temporary file fails them as surely as wrong content. The
 * probe tests point config.dataRoot at a path that does not exist yet, occupy chosen paths
 * beforehand to force a failure, and then check what remains under the root. Both rely on the
 * small file helpers, whose listing includes hidden names.
 */
#include "upload/vyrn_storage_copy_probe.h"

#include "core/vyrn_config.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <functional>

namespace {

// The flush is part of the result because a write may only reach Qt's buffer, and a full disk
// would otherwise go unnoticed.
bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size() && f.flush();
}

// Returns a marker instead of an empty array when the open fails, so a missing file cannot pass
// for the correctly copied zero-byte case.
QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// Files left in a directory besides the expected ones (a save file's temporary would show up here).
QStringList entries(const QString& dir) {
    // Hidden matters because .reflink_probe starts with a dot and would otherwise escape the
    // emptiness checks. Sorting by name lets callers compare against a fixed list.
    return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

class CopyFileContents : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }
    QTemporaryDir dir;
};

TEST_F(CopyFileContents, CopiesAnySizeAcrossBufferBoundariesAndReplacesTheDestination) {
    const qint64 mib = 1024 * 1024;
    // The sizes cover empty, tiny, one byte either side of 1 MiB, and two full MiB plus a partial
    // one. Each is below the 3 MiB old content, so a copy that failed to truncate would show.
    for (const qint64 size : {qint64(0), qint64(5), mib - 1, mib, mib + 1, 2 * mib + 12345}) {
        QByteArray data(size, Qt::Uninitialized);
        // Seeding with the size makes the bytes repeat from run to run.
        QRandomGenerator gen(static_cast<quint32>(size));
        for (char& c : data)
            c = static_cast<char>(gen.generate());
        ASSERT_TRUE(writeFile(path("src"), data));
        ASSERT_TRUE(writeFile(path("dst"), QByteArray(3 * mib, 'x')));  // longer old content must go
        // Starts non-empty so the check below proves that success clears the message.
        QString err = "stale";
        ASSERT_TRUE(copyFileContents(path("src"), path("dst"), &err)) << size << " " << err.toStdString();
        EXPECT_TRUE(err.isEmpty());
        EXPECT_EQ(readFile(path("dst")), data) << "size " << size;
        EXPECT_EQ(entries(dir.path()), QStringList({"dst", "src"}));
    }
}

TEST_F(CopyFileContents, FailuresNameTheirPathAndLeaveNoDestination) {
    QString err;
    EXPECT_FALSE(copyFileContents(path("missing"), path("dst"), &err));
    EXPECT_EQ(err, "copy_open_src_failed:" + path("missing"));
    EXPECT_FALSE(QFileInfo::exists(path("dst")));

    ASSERT_TRUE(writeFile(path("src"), "abc"));
    ASSERT_TRUE(writeFile(path("dst"), "old"));
    // The parent directories are missing, and the copy is expected to report that rather than
    // create them.
    const QString intoMissingDir = dir.filePath("no/such/dir/dst");
    EXPECT_FALSE(copyFileContents(path("src"), intoMissingDir, &err));
    EXPECT_EQ(err, "copy_open_dst_failed:" + intoMissingDir);

    ASSERT_TRUE(QDir(dir.path()).mkpath("dstdir/child"));  // a directory in the way of the destination
    EXPECT_FALSE(copyFileContents(path("src"), path("dstdir"), &err));
    EXPECT_EQ(err, "copy_open_dst_failed:" + path("dstdir"));
    // The earlier dst survives both failed copies aimed elsewhere, and no temporary file is left.
    EXPECT_EQ(entries(dir.path()), QStringList({"dst", "dstdir", "src"}));
}

class StorageCopyProbe : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // Only the path is set; the directory is left for the probe or the test to create.
        config.dataRoot = dir.filePath("data");
    }
    // Computed from the current config.dataRoot, so a test that changes the root gets matching
    // paths.
    QString probeDir() const { return QDir(config.dataRoot).filePath(".reflink_probe"); }
    QString attemptDir() const { return QDir(probeDir()).filePath(kAttempt); }
    static constexpr const char* kAttempt = "attempt-1";
    QTemporaryDir dir;
    VyrnConfig config;
};

TEST_F(StorageCopyProbe, CreatesMissingDataRootAndLeavesNothingBehind) {
    config.dataRoot = dir.filePath("a/b/data");
    QString err;
    ASSERT_TRUE(probeStorageCopySupport(config, &err)) << err.toStdString();
    EXPECT_TRUE(QFileInfo(config.dataRoot).isDir());
    EXPECT_TRUE(entries(config.dataRoot).isEmpty());
    // A leftover probe directory from an interrupted start is reused and removed too.
    ASSERT_TRUE(QDir().mkpath(probeDir()));
    ASSERT_TRUE(writeFile(QDir(probeDir()).filePath("src"), "leftover"));
    EXPECT_TRUE(probeStorageCopySupport(config, nullptr));
    EXPECT_TRUE(entries(config.dataRoot).isEmpty());
}

// Two servers starting at once on one data root: each probes in its own attempt's folder and leaves the other's.
TEST_F(StorageCopyProbe, AnotherAttemptsFolderIsLeftAlone) {
    const QString other = QDir(probeDir()).filePath("attempt-other");
    ASSERT_TRUE(QDir().mkpath(other));
    ASSERT_TRUE(writeFile(QDir(other).filePath("dst"), "probe"));
    QString err;
    ASSERT_TRUE(probeStorageCopySupport(config, kAttempt, &err)) << err.toStdString();
    // The probe removed its own attempt folder but kept the shared parent, which still holds the
    // other attempt.
    EXPECT_EQ(entries(probeDir()), QStringList({"attempt-other"}));
    EXPECT_EQ(entries(other), QStringList({"dst"}));
    ASSERT_TRUE(probeStorageCopySupport(config, "attempt-2", &err)) << err.toStdString();
    ASSERT_TRUE(QDir(other).removeRecursively());
    ASSERT_TRUE(probeStorageCopySupport(config, kAttempt, &err)) << err.toStdString();
    EXPECT_TRUE(entries(config.dataRoot).isEmpty()) << "the last attempt takes the shared folder with it";
}

TEST_F(StorageCopyProbe, FailuresGiveTheirCodeAndCleanUpAfterTheProbeDirectoryExists) {
    // One failure scenario: prepare sets the obstacle, and dataRootAfter is the expected listing
    // of the data root, compared only when that root is a directory.
    struct Case {
        const char* name;
        std::function<void()> prepare;
        QString expectedError;
        QStringList dataRootAfter;
    };
    const QString dataRoot = config.dataRoot;
    const QString probe = probeDir();
    const QString attempt = attemptDir();
    // The keep subdirectories make src and dst non-empty, so cleaning up the attempt takes a
    // recursive removal. A plain file sitting at the probe path, by contrast, is expected to stay.
    const Case cases[] = {
        {"data root is a file", [&] { ASSERT_TRUE(writeFile(dataRoot, "x")); },
         "data_root_create_failed:" + dataRoot, {}},
        {"probe path is a file",
         [&] {
             ASSERT_TRUE(QDir().mkpath(dataRoot));
             ASSERT_TRUE(writeFile(probe, "x"));
         },
         "reflink_probe_dir_failed:" + attempt, {".reflink_probe"}},
        {"src is a directory", [&] { ASSERT_TRUE(QDir().mkpath(attempt + "/src/keep")); },
         "reflink_probe_src_failed:" + attempt + "/src", {}},
        {"dst is a directory", [&] { ASSERT_TRUE(QDir().mkpath(attempt + "/dst/keep")); },
         "copy_open_dst_failed:" + attempt + "/dst", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case may have left the root as a file or as a directory; each call handles
        // one kind, so the next case starts with no root.
        QFile::remove(dataRoot);
        QDir(dataRoot).removeRecursively();
        c.prepare();
        QString err;
        EXPECT_FALSE(probeStorageCopySupport(config, kAttempt, &err));
        EXPECT_EQ(err, c.expectedError);
        if (QFileInfo(dataRoot).isDir()) {
            EXPECT_EQ(entries(dataRoot), c.dataRootAfter);
        }
    }
    // An empty root fails at the first step, leaving nothing after the colon in the error.
    config.dataRoot.clear();
    QString err;
    EXPECT_FALSE(probeStorageCopySupport(config, &err));
    EXPECT_EQ(err, "data_root_create_failed:");
}

} // namespace
