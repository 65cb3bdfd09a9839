// The hashed copy on real files (with the sync call, the sleeper, the write and the verification read replaced
// where a case needs a fault), and the busy retry with an injected sleeper.
#include "archive/vyrn_archive_copy.h"
#include "archive/vyrn_archive_records.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Copies generated files inside a temporary directory and compares bytes, hashes, error texts and
// leftover directory entries, then drives the busy retry with writes that fail on purpose. Faults
// enter through one process-wide platform object whose functions replace sync, sleep, write and
// read-back. The fixtures install it before each test and must reset it afterwards, because its
// lambdas point into the fixture. Pauses are recorded instead of slept, so long retry sequences
// finish at once and can be checked exactly.
QByteArray patternBytes(qint64 size, int seed)
{
    // The buffer can start uninitialised because the loop writes each byte.
    QByteArray out(size, Qt::Uninitialized);
    quint32 x = 2166136261u ^ static_cast<quint32>(seed);
    for (qint64 i = 0; i < size; ++i) {
        // Unsigned arithmetic wraps at 32 bits, which is well defined, so a seed gives the same
        // bytes on every run.
        x = x * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after very few
        // steps.
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

// The digest is in lower-case hex, which matters because the copy compares hashes as plain text.
QString sha256Hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Makes the parent directories and replaces an existing file. The result is false if the file
// cannot be opened or takes fewer bytes than given.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// A missing file gives a marker text, so it cannot pass for an empty one in the zero-byte case.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Hidden and system files are listed too, so a leftover temporary file would show. A directory
// that does not exist gives an empty list.
QStringList entries(const QString& dir)
{
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

class ArchiveCopyTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Counts the calls and returns `syncResult`: 0 for success, otherwise an error number. The
        // member is read at each call, so changing it needs no new `apply()`.
        platform.sync = [this](int) {
            ++syncs;
            return syncResult;
        };
        platform.sleepMs = [this](int ms) { sleeps.append(ms); };
        setArchiveCopyPlatformForTesting(platform);
    }
    void TearDown() override
    {
        // The installed lambdas hold `this`; leaving them in place would let a later copy call
        // into a destroyed fixture.
        setArchiveCopyPlatformForTesting({});
    }
    // Installs the fixture's platform again, either after a test has changed it or to remove a
    // fault that one case installed.
    void apply()
    {
        setArchiveCopyPlatformForTesting(platform);
    }
    QString path(const QString& name) const
    {
        return dir.filePath(name);
    }

    QTemporaryDir dir;
    ArchiveCopyPlatform platform;
    int syncs = 0;
    int syncResult = 0;
    QList<int> sleeps;
};

// Checks content, both returned hashes, the sync rhythm and the absence of temporary files over a
// range of sizes.
TEST_F(ArchiveCopyTest, CopiesAreByteIdenticalAndSyncEvery16MiB)
{
    struct Case {
        qint64 size;
        int syncs;
    };
    // The sizes sit on both sides of 65536 bytes and of 16 MiB. One byte short of 16 MiB gives no
    // sync, exactly 16 MiB gives one, and 40 MiB gives two, at 16 and 32 MiB.
    const QList<Case> cases{{0, 0},     {1, 0},        {65535, 0},    {65536, 0},
                            {65537, 0}, {16777215, 0}, {16777216, 1}, {40 * 1048576, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        syncs = 0;
        sleeps.clear();
        const QByteArray bytes = patternBytes(c.size, int(c.size % 1000));
        const QString source = path(QStringLiteral("src-%1").arg(c.size));
        const QString destination = path(QStringLiteral("out/%1/final").arg(c.size));
        ASSERT_TRUE(writeFile(source, bytes));
        QString sourceSha, destinationSha, err;
        // An empty pacer means no rate limit, and the empty expected hash below means the source
        // is not compared with a known value.
        const ArchiveCopyPacer noPacer;
        ASSERT_TRUE(
            copyArchiveFileWithHash(source, destination, QString(), &sourceSha, &destinationSha, &noPacer, &err))
            << err.toStdString();
        EXPECT_EQ(readFile(destination), bytes);
        EXPECT_EQ(sourceSha, sha256Hex(bytes));
        EXPECT_EQ(destinationSha, sourceSha);
        EXPECT_EQ(syncs, c.syncs);
        // Each sync is followed by one pause of 4 ms, so the 40 MiB case must record 4, 4 and the
        // small files nothing.
        EXPECT_EQ(sleeps, QList<int>(c.syncs, 4));
        EXPECT_EQ(entries(QFileInfo(destination).absolutePath()), QStringList{QStringLiteral("final")});
        QFile::remove(source);
    }
    // Ties the helper to the well-known digest of empty input, so that helper and copy cannot
    // agree on a wrong hash.
    EXPECT_EQ(sha256Hex(QByteArray()),
              QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

// The accepted side of the comparison: the lower-case digest passes. The same digest in upper case
// is refused in the next test.
TEST_F(ArchiveCopyTest, TheExpectedHashIsComparedAsExactText)
{
    const QByteArray bytes = patternBytes(70000, 3);
    const QString source = path(QStringLiteral("src"));
    ASSERT_TRUE(writeFile(source, bytes));
    const ArchiveCopyPacer noPacer;
    QString sha, err;
    // The destination hash is optional; a null pointer is passed for it here.
    EXPECT_TRUE(copyArchiveFileWithHash(source, path(QStringLiteral("a/final")), sha256Hex(bytes), &sha, nullptr,
                                        &noPacer, &err))
        << err.toStdString();
    EXPECT_EQ(sha, sha256Hex(bytes));
}

// Each refusal names its cause and leaves an existing destination as it was, with nothing beside it.
TEST_F(ArchiveCopyTest, RefusalsBeforeTheCommitLeaveTheDestinationUnchanged)
{
    const QByteArray bytes = patternBytes(200000, 5);
    const QString source = path(QStringLiteral("src"));
    ASSERT_TRUE(writeFile(source, bytes));
    const QString destDir = path(QStringLiteral("dest"));
    const QString destination = destDir + QStringLiteral("/final");
    // A plain file stands where a directory would be needed, so creating a directory below it must
    // fail.
    ASSERT_TRUE(writeFile(path(QStringLiteral("blocker")), "x"));

    // `pacer` and `fault` are empty where a case does not need them, and `code` is the complete
    // error text, including a path or system message after the colon.
    struct Case {
        const char* name;
        QString source;
        QString destination;
        QString expected;
        ArchiveCopyPacer pacer;
        std::function<void(ArchiveCopyPlatform&)> fault;
        QString code;
    };
    const QString blockedDir = path(QStringLiteral("blocker")) + QStringLiteral("/sub");
    // The cases stop the copy at different points: opening the source, making the directory,
    // pacing, writing, and comparing the hash once the content has been read.
    const QList<Case> cases{
        {"source missing",
         path(QStringLiteral("nope")),
         destination,
         QString(),
         {},
         {},
         QStringLiteral("archive_source_open_failed:") + path(QStringLiteral("nope"))},
        {"expected hash in upper case",
         source,
         destination,
         sha256Hex(bytes).toUpper(),
         {},
         {},
         QStringLiteral("archive_source_hash_mismatch")},
        {"expected hash of other bytes",
         source,
         destination,
         sha256Hex("other"),
         {},
         {},
         QStringLiteral("archive_source_hash_mismatch")},
        {"directory cannot be made",
         source,
         blockedDir + QStringLiteral("/final"),
         QString(),
         {},
         {},
         QStringLiteral("archive_dir_create_failed:") + blockedDir},
        {"pacer refuses with a text",
         source,
         destination,
         QString(),
         [](qint64, QString* e) {
             *e = QStringLiteral("policy_rate_limited:upload");
             // A pacer that refuses and sets a text has that text passed on unchanged. One that
             // sets none gets the fixed text of the next case.
             return false;
         },
         {},
         QStringLiteral("policy_rate_limited:upload")},
        {"pacer refuses without a text",
         source,
         destination,
         QString(),
         [](qint64, QString*) { return false; },
         {},
         QStringLiteral("archive_rate_limit_runtime_unavailable")},
        {"disk full on a write",
         source,
         destination,
         QString(),
         {},
         [](ArchiveCopyPlatform& p) {
             p.writeFault = [](qint64 written) {
                 // The fault lets writing begin and fails once 65536 bytes are reported, so a
                 // partly written copy of the 200000 bytes has to be cleaned up.
                 return written >= 65536 ? QStringLiteral("No space left on device") : QString();
             };
         },
         QStringLiteral("archive_copy_write_failed:No space left on device")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with an older copy in place, which makes a truncated or replaced
        // destination visible.
        ASSERT_TRUE(writeFile(destination, "previous copy"));
        // The fault goes into a copy of the platform, so `apply()` at the end of the loop can
        // bring back the plain one.
        ArchiveCopyPlatform p = platform;
        if (c.fault)
            c.fault(p);
        setArchiveCopyPlatformForTesting(p);
        QString sha, err;
        EXPECT_FALSE(copyArchiveFileWithHash(c.source, c.destination, c.expected, &sha, nullptr, &c.pacer, &err));
        EXPECT_EQ(err, c.code);
        EXPECT_EQ(readFile(destination), QByteArray("previous copy"));
        EXPECT_EQ(entries(destDir), QStringList{QStringLiteral("final")});
        apply();
    }
    // The full text with its code in front must still be recognised as a full disk.
    EXPECT_TRUE(archiveDiskFullError(QStringLiteral("archive_copy_write_failed:No space left on device")));
}

TEST_F(ArchiveCopyTest, AFailedDiskSyncCarriesTheErrorNumberAndCommitsNothing)
{
    // 17 MiB is just enough to reach the sync at 16 MiB; a smaller file would never meet the
    // fault.
    const QByteArray bytes = patternBytes(17 * 1048576, 7);
    const QString source = path(QStringLiteral("src"));
    ASSERT_TRUE(writeFile(source, bytes));
    syncResult = EIO;
    const ArchiveCopyPacer noPacer;
    QString sha, err;
    EXPECT_FALSE(
        copyArchiveFileWithHash(source, path(QStringLiteral("d/final")), QString(), &sha, nullptr, &noPacer, &err));
    EXPECT_EQ(err, QStringLiteral("archive_copy_sync_failed:%1").arg(EIO));
    EXPECT_EQ(entries(path(QStringLiteral("d"))), QStringList());
}

// Here the failure comes after the commit. The copy is not taken back, and the caller learns
// through `committed` that a file now exists.
TEST_F(ArchiveCopyTest, ACommittedCopyThatReadsBackDifferentlyIsLeftForTheCaller)
{
    const QByteArray bytes = patternBytes(90000, 9);
    const QString source = path(QStringLiteral("src"));
    ASSERT_TRUE(writeFile(source, bytes));
    // Replaces only the read-back hash with one that does not match. The bytes on disk are right,
    // as the last check shows.
    platform.verifyHash = [](const QString&, QString*) { return QString(64, QLatin1Char('0')); };
    apply();
    const ArchiveCopyPacer noPacer;
    QString sha, err;
    bool committed = false;
    EXPECT_FALSE(copyArchiveFileWithHash(source, path(QStringLiteral("v/final")), QString(), &sha, nullptr, &noPacer,
                                         &err, &committed));
    EXPECT_EQ(err, QStringLiteral("archive_hash_mismatch"));
    EXPECT_TRUE(committed);
    EXPECT_EQ(readFile(path(QStringLiteral("v/final"))), bytes);
}

// A real short write: a child process whose file size limit stops the copy part-way (SIGXFSZ ignored, so the
// write fails with EFBIG instead of killing it).
TEST_F(ArchiveCopyTest, AShortWriteOnAFileSizeLimitLeavesNothingBehind)
{
    const QByteArray bytes = patternBytes(600000, 11);
    const QString source = path(QStringLiteral("src"));
    ASSERT_TRUE(writeFile(source, bytes));
    const QString destDir = path(QStringLiteral("limited"));
    ASSERT_TRUE(QDir().mkpath(destDir));
    // The child has its own memory, so its result comes back as text through this pipe.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // The child inherits the fixture's platform with its recorded pauses and syncs. The file size
    // limit is set only there, so the test process can go on writing.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        std::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit are both 200000 bytes, so the copy of 600000 bytes stops about a
        // third of the way.
        const rlimit limit{200000, 200000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const ArchiveCopyPacer noPacer;
        QString sha, err;
        const bool ok = copyArchiveFileWithHash(source, destDir + QStringLiteral("/final"), QString(), &sha, nullptr,
                                                &noPacer, &err);
        // The child sends one line and leaves with `_exit`, which runs no destructors, so it does
        // not delete the temporary directory the parent still needs.
        const QByteArray text = (ok ? QStringLiteral("ok") : err).toUtf8();
        (void)!::write(pipeFds[1], text.constData(), text.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    QByteArray reported;
    char buffer[512];
    // The loop ends when no write end of the pipe is open, which is why the parent closes its own
    // before reading.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        reported.append(buffer, n);
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Only the code is compared, because the text after the colon comes from the system.
    EXPECT_TRUE(reported.startsWith("archive_copy_write_failed:")) << reported.toStdString();
    EXPECT_FALSE(archiveDiskFullError(QString::fromUtf8(reported))) << "a size limit is not a full disk";
    EXPECT_EQ(entries(destDir), QStringList());
}

// Replaces only the sleeper, so the retry runs without waiting and its pauses can be read from
// `sleeps`.
class ArchiveBusyRetryTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ArchiveCopyPlatform p;
        p.sleepMs = [this](int ms) { sleeps.append(ms); };
        setArchiveCopyPlatformForTesting(p);
    }
    void TearDown() override
    {
        setArchiveCopyPlatformForTesting({});
    }
    QList<int> sleeps;
};

TEST_F(ArchiveBusyRetryTest, ALockedDatabaseIsRetried120TimesWithGrowingPauses)
{
    int runs = 0;
    QString err;
    EXPECT_FALSE(retryArchiveWriteOnBusy(
        QStringLiteral("label"),
        [&](QString* e) {
            ++runs;
            *e = QStringLiteral("write_failed:database is locked");
            return false;
        },
        &err));
    EXPECT_EQ(runs, 120);
    EXPECT_EQ(err, QStringLiteral("write_failed:database is locked"));
    // There is a pause after every failed run, including the last, so runs and pauses are equal in
    // number.
    ASSERT_EQ(sleeps.size(), 120);
    QList<int> expected;
    // The pauses grow from 100 by 50 up to 1000, which takes 19 steps, and then stay at 1000 for
    // the other 101.
    for (int pause = 100; expected.size() < 120; pause += 50)
        expected.append(qMin(pause, 1000));
    EXPECT_EQ(sleeps, expected);
    qint64 total = 0;
    for (int ms : sleeps)
        total += ms;
    // The 19 growing pauses add up to 10450 and the other 101 to 101000, together 111450 ms, or
    // almost two minutes of waiting.
    EXPECT_EQ(total, 111450);
}

TEST_F(ArchiveBusyRetryTest, OnlyLockAndBusyTextsAreRetried)
{
    struct Case {
        QString text;
        int failures;  // before success; -1 never succeeds
        int runs;
        bool ok;
        QString err;
    };
    // Lock and busy texts match in any letter case. Other errors end after one run, and a failure
    // without text is reported under the label.
    const QList<Case> cases{
        {QStringLiteral("disk I/O error"), -1, 1, false, QStringLiteral("disk I/O error")},
        {QStringLiteral("DATABASE TABLE IS LOCKED"), 2, 3, true, QString()},
        {QStringLiteral("Database is busy"), 2, 3, true, QString()},
        {QString(), -1, 1, false, QStringLiteral("label")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        sleeps.clear();
        int runs = 0;
        QString err;
        const bool ok = retryArchiveWriteOnBusy(
            QStringLiteral("label"),
            [&](QString* e) {
                ++runs;
                // With `failures` at 2, runs 1 and 2 fail and run 3 succeeds.
                if (c.failures >= 0 && runs > c.failures)
                    return true;
                *e = c.text;
                return false;
            },
            &err);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(runs, c.runs);
        // After a late success the error must be empty, so texts of the failed runs do not reach
        // the caller.
        EXPECT_EQ(err, c.err);
    }
}

}  // namespace
