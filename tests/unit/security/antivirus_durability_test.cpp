// Which of a scan's commits wait for the disk. The claim before streaming only has to be seen by other connections:
// it commits without a sync. The verdict, a reuse and everything a caller is answered on wait for it, unless the
// caller takes that wait over: then its own sync of the log, or else the log flusher, takes the verdict to the disk.
// Whatever path a scan or a write run takes, the connection is back at synchronous FULL afterwards.
#include "db/vyrn_db_native.h"
#include "db/vyrn_deferred_sync.h"
#include "db/vyrn_log_sync.h"
#include "security/vyrn_antivirus.h"
#include "security/vyrn_antivirus_internal.h"
#include "security_fixture.h"
#include "support/clamd_suite.h"
#include "support/sqlite_sync_counter.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QThread>

#include <functional>
#include <stdexcept>

using vyrn_antivirus::ScanWriteRun;
using zulvas_test::ClamdDaemon;
using zulvas_test::sqliteSyncCount;

namespace
{

constexpr int kFull = 2;
constexpr int kNormal = 1;

class ScanDurabilityTest : public zulvas_test::ClamdSuite<SecurityTest>
{
  protected:
    void useClamd(const VyrnAntivirusConfig& settings) override
    {
        config_.antivirus = settings;
    }
    void SetUp() override
    {
        // Before the fixture opens its connection, so that its syncs are counted.
        ASSERT_TRUE(zulvas_test::installSqliteSyncCounter());
        ClamdSuite::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(exec(QStringLiteral("PRAGMA synchronous = FULL")), QString());
        ASSERT_EQ(vyrnSynchronousLevel(db_), kFull);
    }

    // A frozen task file with these bytes on disk.
    struct File {
        qint64 taskPk = 0, filePk = 0;
        QString path, sha;
    };
    File frozenContent(const QByteArray& bytes)
    {
        File f;
        frozenFile(&f.taskPk, &f.filePk);
        f.sha = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
        EXPECT_EQ(exec(QStringLiteral("UPDATE task_file SET size=?, sha256_client=? WHERE id=?"),
                       {qint64(bytes.size()), f.sha, f.filePk}),
                  QString());
        f.path = dir_.filePath(QStringLiteral("plain-%1").arg(f.filePk));
        QFile out(f.path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
        return f;
    }
};

TEST_F(ScanDurabilityTest, OnlyTheVerdictWaitsForTheDiskAndFullComesBackOnEveryPath)
{
    // Content scanned once, so that the last case is answered from its verdict.
    const QByteArray reusable(4000, 'r');
    struct Case {
        const char* what;
        QByteArray bytes;
        std::function<void()> arrange;
        bool ok;
        QString err;
        bool streams;  // a scan is attempted after the claim (its lease checks run)
        bool durable;  // the answer rests on a commit that waited for the disk
    };
    const VyrnAntivirusConfig good = daemon_->settings();
    const std::vector<Case> cases{
        {"clean", reusable, [] {}, true, QString(), true, true},
        {"infected", ClamdDaemon::eicar(), [] {}, false, QStringLiteral("virus_scan_blocked"), true, true},
        {"clamd down", QByteArray(100, 'd'),
         [this] { config_.antivirus.socketPath = QStringLiteral("/nonexistent/clamd.sock"); }, false,
         QStringLiteral("virus_scan_service_unavailable"), true, true},
        {"claim refused", QByteArray(100, 'c'),
         [this] {
             ASSERT_EQ(exec(QStringLiteral("CREATE TRIGGER refuse_scanning BEFORE UPDATE OF status ON "
                                           "antivirus_scan_record WHEN NEW.status='scanning' "
                                           "BEGIN SELECT RAISE(ABORT, 'refused'); END")),
                       QString());
         },
         false, QString(), false, false},
        {"reuse", reusable, [this] { ASSERT_EQ(exec(QStringLiteral("DROP TRIGGER refuse_scanning")), QString()); },
         true, QString(), false, true},
    };
    for (const Case& c : cases) {
        config_.antivirus = good;
        c.arrange();
        const File f = frozenContent(c.bytes);
        VyrnAntivirusService scanner(config_, db_);
        std::vector<long> syncsWhileStreaming;
        std::vector<int> levelWhileStreaming;
        const long before = sqliteSyncCount();
        scanner.setLeaseHeartbeat([&] {
            syncsWhileStreaming.push_back(sqliteSyncCount() - before);
            levelWhileStreaming.push_back(vyrnSynchronousLevel(db_));
        });
        QString err;
        int status = 0;
        const bool ok =
            scanner.scanTaskFile(f.taskPk, f.filePk, f.path, QStringLiteral("store/key"), f.sha, &err, &status);
        const long syncs = sqliteSyncCount() - before;
        EXPECT_EQ(ok, c.ok) << c.what << " " << err.toStdString();
        if (!c.err.isEmpty()) {
            EXPECT_EQ(err, c.err) << c.what;
        }
        EXPECT_EQ(vyrnSynchronousLevel(db_), kFull) << c.what;
        EXPECT_FALSE(vyrnConnectionInTransaction(db_)) << c.what;
        EXPECT_EQ(!syncsWhileStreaming.empty(), c.streams) << c.what;
        for (size_t i = 0; i < syncsWhileStreaming.size(); ++i) {
            EXPECT_EQ(syncsWhileStreaming[i], 0) << c.what << ": the claim waited for the disk";
            EXPECT_EQ(levelWhileStreaming[i], kFull) << c.what << ": streaming at a lowered level";
        }
        if (c.durable) {
            EXPECT_GE(syncs, 1) << c.what;
            EXPECT_EQ(zulvas_test::sqliteUnsyncedLogs(), 0)
                << c.what << ": answered before its verdict reached the disk";
        }
    }
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM antivirus_scan_record WHERE reason_code='virus_scan_reused'"))
                  .toInt(),
              1);
}

// A caller that takes over the verdict's wait: the scan does not sync, its verdict is visible at once, the caller's
// sync of the log takes it to the disk, and one that nobody syncs reaches the disk through the log flusher.
TEST_F(ScanDurabilityTest, AVerdictLeftToTheCallerIsVisibleAtOnceAndDurableAfterTheLogSync)
{
    const QByteArray reusable(3000, 'v');
    struct Case {
        const char* what;
        QByteArray bytes;
        bool ok;
        QString status;
        QString reason;
    };
    const std::vector<Case> cases{
        {"clean", reusable, true, QStringLiteral("clean"), QStringLiteral("virus_scan_clean")},
        {"infected", ClamdDaemon::eicar(), false, QStringLiteral("infected"),
         QStringLiteral("virus_signature_detected")},
        {"reuse", reusable, true, QStringLiteral("clean"), QStringLiteral("virus_scan_reused")},
    };
    for (const Case& c : cases) {
        const File f = frozenContent(c.bytes);
        VyrnAntivirusService scanner(config_, db_);
        scanner.setVerdictWaitsForDisk(false);
        const long before = zulvas_test::sqliteSyncCountOnThisThread();
        QString err;
        int status = 0;
        EXPECT_EQ(scanner.scanTaskFile(f.taskPk, f.filePk, f.path, QStringLiteral("store/key"), f.sha, &err, &status),
                  c.ok)
            << c.what << " " << err.toStdString();
        EXPECT_EQ(zulvas_test::sqliteSyncCountOnThisThread() - before, 0) << c.what << ": the verdict waited";
        EXPECT_EQ(vyrnSynchronousLevel(db_), kFull) << c.what;
        EXPECT_FALSE(vyrnConnectionInTransaction(db_)) << c.what;
        EXPECT_EQ(value(QStringLiteral("PRAGMA wal_autocheckpoint")).toInt(), kVyrnWalAutocheckpointPages)
            << c.what << ": the connection's own checkpoint did not come back";
        // Visible from another connection before any sync.
        QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("verdict_reader"));
        other.setDatabaseName(db_.databaseName());
        ASSERT_TRUE(other.open());
        {
            QSqlQuery q(other);
            ASSERT_TRUE(q.exec(QStringLiteral("SELECT status || '/' || reason_code FROM antivirus_scan_record "
                                              "WHERE file_pk=%1 ORDER BY id DESC LIMIT 1")
                                   .arg(f.filePk)) &&
                        q.next())
                << c.what;
            EXPECT_EQ(q.value(0).toString(), c.status + QLatin1Char('/') + c.reason) << c.what;
        }
        other.close();
        other = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("verdict_reader"));

        QString syncErr;
        EXPECT_TRUE(vyrnSyncLogNow(db_, &syncErr)) << c.what << " " << syncErr.toStdString();
        EXPECT_EQ(zulvas_test::sqliteSyncCountOnThisThread() - before, 1) << c.what;
        EXPECT_EQ(zulvas_test::sqliteUnsyncedLogs(), 0) << c.what << ": the log sync left the verdict off the disk";
    }

    // Nobody syncs this one: the flusher does, a moment later.
    const File f = frozenContent(QByteArray(2000, 'w'));
    VyrnAntivirusService scanner(config_, db_);
    scanner.setVerdictWaitsForDisk(false);
    QString err;
    int status = 0;
    ASSERT_TRUE(scanner.scanTaskFile(f.taskPk, f.filePk, f.path, QStringLiteral("store/key"), f.sha, &err, &status))
        << err.toStdString();
    QElapsedTimer waited;
    waited.start();
    while (zulvas_test::sqliteUnsyncedLogs() != 0 && waited.elapsed() < 10000)
        QThread::msleep(20);
    EXPECT_EQ(zulvas_test::sqliteUnsyncedLogs(), 0) << "the log flusher never synced the verdict";
}

// A write run alone: kept or undone, waiting for the disk or not, the connection's level is what it was.
TEST_F(ScanDurabilityTest, WriteRunsRestoreTheLevelHoweverTheyEnd)
{
    ASSERT_EQ(exec(QStringLiteral("PRAGMA foreign_keys = ON")), QString());
    ASSERT_EQ(exec(QStringLiteral("CREATE TABLE run_parent(id INTEGER PRIMARY KEY)")), QString());
    ASSERT_EQ(exec(QStringLiteral("CREATE TABLE run_child(id INTEGER PRIMARY KEY, parent INTEGER REFERENCES "
                                  "run_parent(id) DEFERRABLE INITIALLY DEFERRED)")),
              QString());
    enum class End { Commit, CommitRefused, Abandoned, Thrown };
    struct Case {
        const char* what;
        ScanWriteRun::Durability durability;
        End end;
        bool insideCallersTransaction;
        int levelInside;
        bool kept;
        bool waits;
    };
    using D = ScanWriteRun::Durability;
    const std::vector<Case> cases{
        {"durable commit", D::Durable, End::Commit, false, kFull, true, true},
        {"visible commit", D::Visible, End::Commit, false, kNormal, true, false},
        {"visible commit refused", D::Visible, End::CommitRefused, false, kNormal, false, false},
        {"visible abandoned", D::Visible, End::Abandoned, false, kNormal, false, false},
        {"visible thrown through", D::Visible, End::Thrown, false, kNormal, false, false},
        {"durable thrown through", D::Durable, End::Thrown, false, kFull, false, false},
        {"visible in the caller's transaction", D::Visible, End::Commit, true, kFull, true, false},
        {"synced-later commit", D::SyncedLater, End::Commit, false, kNormal, true, false},
        {"synced-later commit refused", D::SyncedLater, End::CommitRefused, false, kNormal, false, false},
        {"synced-later thrown through", D::SyncedLater, End::Thrown, false, kNormal, false, false},
        {"synced-later in the caller's transaction", D::SyncedLater, End::Commit, true, kFull, true, false},
    };
    int id = 0;
    for (const Case& c : cases) {
        ++id;
        if (c.insideCallersTransaction)
            begin();
        int levelInside = -1;
        bool committed = false;
        // This thread's syncs: a run handed to the log flusher is synced on the flusher's thread.
        const long before = zulvas_test::sqliteSyncCountOnThisThread();
        try {
            ScanWriteRun run(db_, c.durability);
            levelInside = vyrnSynchronousLevel(db_);
            EXPECT_EQ(exec(QStringLiteral("INSERT INTO run_parent(id) VALUES(?)"), {id}), QString()) << c.what;
            if (c.end == End::CommitRefused) {
                EXPECT_EQ(exec(QStringLiteral("INSERT INTO run_child(parent) VALUES(-1)")), QString()) << c.what;
            }
            if (c.end == End::Thrown)
                throw std::runtime_error("stop");
            if (c.end != End::Abandoned)
                committed = run.commit(nullptr);
        } catch (const std::runtime_error&) {
        }
        const long syncs = zulvas_test::sqliteSyncCountOnThisThread() - before;
        if (c.insideCallersTransaction)
            commit();
        EXPECT_EQ(levelInside, c.levelInside) << c.what;
        EXPECT_EQ(committed, c.kept) << c.what;
        EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM run_parent WHERE id=?"), {id}).toInt(), c.kept ? 1 : 0)
            << c.what;
        EXPECT_EQ(syncs > 0, c.waits) << c.what;
        EXPECT_EQ(vyrnSynchronousLevel(db_), kFull) << c.what;
        EXPECT_FALSE(vyrnConnectionInTransaction(db_)) << c.what;
        EXPECT_EQ(value(QStringLiteral("PRAGMA wal_autocheckpoint")).toInt(), kVyrnWalAutocheckpointPages) << c.what;
    }
}

// A deferral begun inside a transaction cannot lower the level (SQLite refuses it there) and changes nothing.
TEST_F(ScanDurabilityTest, DeferralInsideATransactionChangesNothing)
{
    begin();
    {
        VyrnDeferredSync deferred(db_);
        EXPECT_FALSE(deferred.deferring());
        EXPECT_EQ(vyrnSynchronousLevel(db_), kFull);
    }
    rollback();
    {
        VyrnDeferredSync deferred(db_);
        EXPECT_TRUE(deferred.deferring());
        EXPECT_EQ(vyrnSynchronousLevel(db_), kNormal);
        deferred.end();
        EXPECT_EQ(vyrnSynchronousLevel(db_), kFull);
    }
    EXPECT_EQ(vyrnSynchronousLevel(db_), kFull);
}

}  // namespace
