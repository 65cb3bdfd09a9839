// The finalize pool on a database made by the real --init-db, with encryption on and a private clamd: many ready
// files are all finalized, each once and with the records a run of one worker leaves, in that order; runs do go side
// by side; the record of an encrypted file is synced after its commit, not inside it; two pools on one database (as
// two server processes would have) never run one file twice; a stop ends the pass with no file left claimed; a pass
// out of its time says so and the next one goes on.
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "support/clamd_fixture.h"
#include "support/server_process.h"
#include "support/sqlite_sync_counter.h"
#include "support/temp_config.h"
#include "support/test_sql.h"
#include "task/vyrn_task.h"
#include "task/vyrn_task_finalize.h"
#include "task/vyrn_task_finalize_pool.h"
#include "zulvas_test_paths.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

QByteArray patternBytes(qint64 size, quint32 seed)
{
    QByteArray out(size, Qt::Uninitialized);
    quint32 x = seed * 2654435761u + 1;
    for (qint64 i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = char(x & 0xff);
    }
    return out;
}

class FinalizePoolTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        daemon_ = new zulvas_test::ClamdDaemon();
        if (!daemon_->start())
            failure_ = daemon_->failure().toStdString();
    }
    static void TearDownTestSuite()
    {
        delete daemon_;
        daemon_ = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(failure_.empty()) << failure_;
        ASSERT_TRUE(server_.isValid());
        const QString work = server_.workDir();
        QJsonObject json = zulvas_test::minimalValidConfig(server_.dataRoot());
        zulvas_test::setConfigValue(json, QStringLiteral("crypto.enabled"), true);
        zulvas_test::setConfigValue(json, QStringLiteral("crypto.bulkProvider"), QStringLiteral("openssl"));
        zulvas_test::setConfigValue(json, QStringLiteral("crypto.masterKeyPath"),
                                    work + QStringLiteral("/keys/m.json"));
        zulvas_test::setConfigValue(json, QStringLiteral("antivirus.socketPath"), daemon_->socketPath());
        zulvas_test::setConfigValue(json, QStringLiteral("storage.controlStatePath"),
                                    work + QStringLiteral("/state/control.json"));
        // Lines far below what any test host has free: the pool goes wide only on a volume in its normal state, and
        // the default lines (a share of the volume) put a busy shared disk under pressure.
        for (const char* line : {"storage.dataStopLineBytes", "storage.systemStopLineBytes",
                                 "storage.recoveryHysteresisBytes"})
            zulvas_test::setConfigValue(json, QLatin1String(line), qint64(64) * 1024 * 1024);
        configPath_ = zulvas_test::writeConfigJson(QDir(work).filePath(QStringLiteral("config.json")), json);
        ASSERT_FALSE(configPath_.isEmpty());
        const zulvas_test::ProcessResult init =
            server_.run({QStringLiteral("-c"), configPath_, QStringLiteral("--init-db")});
        ASSERT_TRUE(init.finished && init.exitCode == 0) << init.err.toStdString();
        QString err;
        config_ = loadConfig(configPath_, &err);
        ASSERT_TRUE(err.isEmpty()) << err.toStdString();
        handle_ = std::make_unique<VyrnDb>(config_);
        ASSERT_TRUE(handle_->open(&err)) << err.toStdString();
        const qint64 tenantId = zulvas_test::insertTestRow(db(), QStringLiteral("tenant_corp"),
                                                           {{QStringLiteral("corp_id"), config_.tenant.corpId},
                                                            {QStringLiteral("name"), QStringLiteral("T")},
                                                            {QStringLiteral("created_at"), 1},
                                                            {QStringLiteral("updated_at"), 1}},
                                                           &err);
        ASSERT_GT(tenantId, 0) << err.toStdString();
        zulvas_test::insertTestRow(db(), QStringLiteral("app_user"),
                                   {{QStringLiteral("corp_id"), config_.tenant.corpId},
                                    {QStringLiteral("tenant_id"), tenantId},
                                    {QStringLiteral("username"), QStringLiteral("alice")},
                                    {QStringLiteral("created_at"), 1},
                                    {QStringLiteral("updated_at"), 1}},
                                   &err);
        ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    }

    void TearDown() override
    {
        setFinalizeStepHookForTesting({});
        setFinalizeStageTimerForTesting({});
        VyrnFinalizePool::setPassBudgetForTesting(0);
        handle_.reset();
        VyrnDb::releaseThreadConnections(config_.dbPath);
    }

    QSqlDatabase db() const { return handle_->database(); }

    // `tasks` tasks of `filesEach` single-chunk files of different sizes, all chunks in; their file keys.
    QList<qint64> seed(int tasks, int filesEach)
    {
        QList<qint64> filePks;
        for (int t = 0; t < tasks; ++t) {
            QJsonArray files;
            for (int f = 0; f < filesEach; ++f) {
                const int n = ++contentFiles_;
                const QString path = QDir(server_.workDir()).filePath(QStringLiteral("content-%1.bin").arg(n));
                QFile out(path);
                const QByteArray bytes = patternBytes(4096 + 977 * n, quint32(n));
                EXPECT_TRUE(out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size());
                files.append(QJsonObject{{QStringLiteral("name"), QStringLiteral("f%1.bin").arg(n)},
                                         {QStringLiteral("chunkSize"), 65536},
                                         {QStringLiteral("hashScheme"), QStringLiteral("chunk-merkle-v1")},
                                         {QStringLiteral("content"), path},
                                         {QStringLiteral("ready"), true}});
            }
            QProcess p;
            p.start(QStringLiteral(ZULVAS_BUILD_DIR "/tests/pipeline_tool"),
                    {QStringLiteral("-c"), configPath_, QStringLiteral("seed-task"),
                     QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("username"), QStringLiteral("alice")},
                                                                 {QStringLiteral("srcNode"), config_.nodeId},
                                                                 {QStringLiteral("files"), files}})
                                           .toJson(QJsonDocument::Compact))});
            EXPECT_TRUE(p.waitForFinished(120000));
            const QJsonObject line =
                QJsonDocument::fromJson(p.readAllStandardOutput().trimmed().split('\n').last()).object();
            EXPECT_TRUE(line.value(QStringLiteral("ok")).toBool()) << p.readAllStandardError().toStdString();
            const QJsonArray seeded =
                line.value(QStringLiteral("data")).toObject().value(QStringLiteral("files")).toArray();
            for (const QJsonValue& f : seeded)
                filePks.append(f.toObject().value(QStringLiteral("filePk")).toInteger());
        }
        EXPECT_EQ(filePks.size(), tasks * filesEach);
        return filePks;
    }

    // One line per query row, the columns joined by '|'.
    QStringList rows(const QString& sql, const QVariantList& binds = {}) const
    {
        QSqlQuery q(db());
        q.prepare(sql);
        for (const QVariant& v : binds)
            q.addBindValue(v);
        if (!q.exec()) {
            ADD_FAILURE() << sql.toStdString() << ": " << q.lastError().text().toStdString();
            return {};
        }
        QStringList out;
        while (q.next()) {
            QStringList cols;
            for (int i = 0; i < q.record().count(); ++i)
                cols << q.value(i).toString();
            out << cols.join(QLatin1Char('|'));
        }
        return out;
    }
    qint64 count(const QString& sql, const QVariantList& binds = {}) const
    {
        const QStringList r = rows(sql, binds);
        return r.isEmpty() ? -1 : r.first().toLongLong();
    }

    // What a file's finalize left, in the order it was written: its events, its step facts, and the counts of its
    // scan records, crypto rows and artifacts.
    std::string records(qint64 filePk) const { return recordList(filePk).join(QLatin1Char('\n')).toStdString(); }
    QStringList recordList(qint64 filePk) const
    {
        QStringList out = rows(QStringLiteral("SELECT event_type, COALESCE(to_state,''), COALESCE(reason_code,'') "
                                              "FROM task_event WHERE file_pk=? ORDER BY id"),
                               {filePk});
        out << rows(QStringLiteral("SELECT step_key, status, COALESCE(reason_code,'') FROM task_security_processing "
                                   "WHERE file_pk=? ORDER BY id"),
                    {filePk});
        out << rows(QStringLiteral("SELECT 'scans', COUNT(*), SUM(status='clean') FROM antivirus_scan_record "
                                   "WHERE file_pk=?"),
                    {filePk});
        out << rows(QStringLiteral("SELECT 'crypto', COUNT(*) FROM task_file_crypto WHERE file_pk=?"), {filePk});
        out << rows(QStringLiteral("SELECT 'artifacts', artifact_type, state FROM content_artifact WHERE file_pk=? "
                                   "ORDER BY id"),
                    {filePk});
        out << rows(QStringLiteral("SELECT 'file', status, COALESCE(error_code,'') FROM task_file WHERE id=?"),
                    {filePk});
        return out;
    }

    // One pass of a pool of `workers` on a connection of the calling thread.
    bool pass(VyrnFinalizePool& pool, const std::atomic<bool>* stop, bool* more, QString* err)
    {
        VyrnDb tick(config_);
        if (!tick.open(err))
            return false;
        return pool.runPass(tick.database(), stop, more, err);
    }

    qint64 claimedUnfinished() const
    {
        return count(QStringLiteral("SELECT COUNT(*) FROM task_file WHERE finalize_started_at IS NOT NULL "
                                    "AND finished_at IS NULL"));
    }

    static zulvas_test::ClamdDaemon* daemon_;
    static std::string failure_;

    zulvas_test::ServerProcess server_;
    QString configPath_;
    VyrnConfig config_;
    std::unique_ptr<VyrnDb> handle_;
    int contentFiles_ = 0;
};

zulvas_test::ClamdDaemon* FinalizePoolTest::daemon_ = nullptr;
std::string FinalizePoolTest::failure_;

// Holds the first run at its assembly until a second run has reached its own (or `hold` is over), and tells the
// most runs seen between assembly and commit at once.
class Overlap {
public:
    explicit Overlap(std::chrono::seconds hold = std::chrono::seconds(60)) : hold_(hold) {}
    bool step(const QString& name)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (name == QLatin1String("before_assembly")) {
            ++inside_;
            most_ = std::max(most_, inside_);
            changed_.notify_all();
            if (!held_) {
                held_ = true;
                changed_.wait_for(lock, hold_, [&] { return most_ >= 2; });
            }
        } else if (name == QLatin1String("before_commit")) {
            --inside_;
        }
        return true;
    }
    int most()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return most_;
    }

private:
    const std::chrono::seconds hold_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    int inside_ = 0;
    int most_ = 0;
};

TEST_F(FinalizePoolTest, ManyReadyFilesAreAllFinalizedOnceWithTheRecordsOfOneWorkerInTheirOrder)
{
    // The records of a run of one worker, for a file of the same kind.
    const QList<qint64> first = seed(1, 1);
    QString err;
    {
        VyrnFinalizePool single(config_, 1);
        ASSERT_TRUE(pass(single, nullptr, nullptr, &err)) << err.toStdString();
    }
    const std::string expected = records(first.first());
    ASSERT_NE(expected.find("\nfile|F|"), std::string::npos) << expected;
    ASSERT_NE(expected.find("\nscans|1|1\n"), std::string::npos) << expected;

    const QList<qint64> files = seed(4, 6);
    Overlap overlap;
    setFinalizeStepHookForTesting([&overlap](const QString& step) { return overlap.step(step); });
    VyrnFinalizePool pool(config_, 4);
    ASSERT_EQ(pool.workers(), 4);
    bool more = true;
    ASSERT_TRUE(pass(pool, nullptr, &more, &err)) << err.toStdString();
    setFinalizeStepHookForTesting({});
    EXPECT_FALSE(more);
    EXPECT_GE(overlap.most(), 2) << "the runs never went side by side";
    for (const qint64 filePk : files)
        EXPECT_EQ(records(filePk), expected) << "file " << filePk;
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task WHERE status!='F'")), 0);
    EXPECT_EQ(claimedUnfinished(), 0);
}

// After its finalize commit a run converges the file's content, gives its lease up and removes the chunks the commit
// released: those records wait for the disk once, through one sync of the log at their end, not once per commit
// with the write lock held; and the run still ends with every commit on the disk.
TEST_F(FinalizePoolTest, ARunsFollowUpsWaitForTheDiskOnceAndEndOnIt)
{
    // Before the workers open their connections, so that theirs go through the counting layer.
    ASSERT_TRUE(zulvas_test::installSqliteSyncCounter());
    const QList<qint64> files = seed(1, 1);
    // The worker's syncs between the end of its commit step and the end of its follow-ups; a checkpoint on the way
    // syncs the log and the database file once each and is no sync of the follow-ups' own.
    long logAtCommit = -1, fileAtCommit = -1, followUpLogSyncs = -1;
    setFinalizeStageTimerForTesting([&](const char* stage, qint64) {
        const long all = zulvas_test::sqliteSyncCountOnThisThread();
        const long databaseFile = zulvas_test::sqliteDatabaseFileSyncCountOnThisThread();
        if (std::strcmp(stage, "commit") == 0) {
            logAtCommit = all - databaseFile;
            fileAtCommit = databaseFile;
        } else if (std::strcmp(stage, "follow_up") == 0 && logAtCommit >= 0) {
            const long checkpoints = databaseFile - fileAtCommit;
            followUpLogSyncs = all - databaseFile - logAtCommit - checkpoints;
        }
    });
    QString err;
    {
        VyrnFinalizePool pool(config_, 1);
        ASSERT_TRUE(pass(pool, nullptr, nullptr, &err)) << err.toStdString();
    }
    setFinalizeStageTimerForTesting({});
    const std::string written = records(files.first());
    EXPECT_NE(written.find("\nfile|F|"), std::string::npos) << written;
    EXPECT_EQ(followUpLogSyncs, 1) << written;
    EXPECT_EQ(zulvas_test::sqliteUnsyncedLogs(), 0) << "the run ended on a commit that may not be on the disk";
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM processing_lease l JOIN task_file tf ON "
                                   "tf.content_object_id=l.content_object_id WHERE tf.id=? AND l.state='active'"),
                    {files.first()}),
              0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM content_artifact WHERE file_pk=? AND artifact_type='chunk' "
                                   "AND state<>'deleted'"),
                    {files.first()}),
              0)
        << written;
}

// A run stores its encrypted file's record without waiting for the disk in the commit, which would hold the write
// lock through the sync while the pool's other runs wait for it; one log sync after the commit, which the runs
// storing their records at the same moment share, takes the record to the disk before the plain file goes.
TEST_F(FinalizePoolTest, AnEncryptedFilesRecordIsSyncedAfterItsCommitNotInsideIt)
{
    // Before the workers open their connections, so that theirs go through the counting layer.
    ASSERT_TRUE(zulvas_test::installSqliteSyncCounter());
    const QList<qint64> files = seed(1, 3);
    struct Run {
        long commitSyncs = -1;    // from the encrypted file in place to the record committed
        long unsyncedAtCommit = -1;
        long storeSyncs = -1;     // from the record committed to the record stored, before the plain file goes
        long unsyncedAtStore = -1;
    };
    std::vector<Run> runs;
    long logSyncsAt = 0;
    // This thread's syncs of a log; a checkpoint syncs the log and the database file once each and is no sync of the
    // record's.
    const auto logSyncs = [] {
        return zulvas_test::sqliteSyncCountOnThisThread() -
               2 * zulvas_test::sqliteDatabaseFileSyncCountOnThisThread();
    };
    setFinalizeStepHookForTesting([&](const QString& step) {
        if (step == QLatin1String("before_sidecar")) {
            runs.emplace_back();
            logSyncsAt = logSyncs();
        } else if (step == QLatin1String("crypto_meta_committed") && !runs.empty()) {
            runs.back().commitSyncs = logSyncs() - logSyncsAt;
            runs.back().unsyncedAtCommit = zulvas_test::sqliteUnsyncedLogs();
            logSyncsAt = logSyncs();
        } else if (step == QLatin1String("crypto_meta_stored") && !runs.empty()) {
            runs.back().storeSyncs = logSyncs() - logSyncsAt;
            runs.back().unsyncedAtStore = zulvas_test::sqliteUnsyncedLogs();
        }
        return true;
    });
    QString err;
    {
        // One worker: no other run's sync can stand in for this run's.
        VyrnFinalizePool pool(config_, 1);
        ASSERT_TRUE(pass(pool, nullptr, nullptr, &err)) << err.toStdString();
    }
    setFinalizeStepHookForTesting({});
    ASSERT_EQ(runs.size(), std::size_t(files.size()));
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const Run& r = runs[i];
        const std::string written = records(files.at(int(i)));
        EXPECT_NE(written.find("\nfile|F|"), std::string::npos) << written;
        EXPECT_EQ(r.commitSyncs, 0) << "run " << i << ": the record's commit waited for the disk itself";
        EXPECT_GT(r.unsyncedAtCommit, 0) << "run " << i;
        EXPECT_EQ(r.storeSyncs, 1) << "run " << i;
        EXPECT_EQ(r.unsyncedAtStore, 0) << "run " << i << ": the plain file went before its record reached the disk";
    }
}

// The tables each committed write transaction of a thread changed, in commit order, from every connection opened
// after install() in the process (rowid tables, as SQLite's update hook reports them).
class WriteTransactions {
public:
    static bool install()
    {
        return sqlite3_auto_extension(reinterpret_cast<void (*)()>(&WriteTransactions::attach)) == SQLITE_OK;
    }
    static void uninstall() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&WriteTransactions::attach)); }
    static std::vector<std::set<std::string>> of(std::thread::id thread)
    {
        const std::lock_guard<std::mutex> lock(mutex());
        return committed()[thread];
    }

private:
    static int attach(sqlite3* db, const char**, const sqlite3_api_routines*)
    {
        sqlite3_update_hook(db, [](void*, int, const char*, const char* table, sqlite3_int64) {
            current().insert(table);
        }, nullptr);
        sqlite3_commit_hook(db, [](void*) {
            if (!current().empty()) {
                const std::lock_guard<std::mutex> lock(mutex());
                committed()[std::this_thread::get_id()].push_back(current());
            }
            current().clear();
            return 0;
        }, nullptr);
        sqlite3_rollback_hook(db, [](void*) { current().clear(); }, nullptr);
        return SQLITE_OK;
    }
    static std::set<std::string>& current()
    {
        thread_local std::set<std::string> tables;
        return tables;
    }
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::map<std::thread::id, std::vector<std::set<std::string>>>& committed()
    {
        static std::map<std::thread::id, std::vector<std::set<std::string>>> c;
        return c;
    }
};

// Records of one run that follow each other with nothing outside the database between them take the write lock once:
// the staging artifact with the claim and the run's first facts, the encryption's start with the encrypted file's
// record. A run of one worker on one small encrypted file commits no more write transactions than those and its
// others (the scan's claim and verdict count as two: they commit together only when clamd answers at once).
TEST_F(FinalizePoolTest, ARunsRecordsWithNothingBetweenThemCommitTogether)
{
    // Before the workers open their connections.
    ASSERT_TRUE(WriteTransactions::install());
    const auto uninstall = qScopeGuard([] { WriteTransactions::uninstall(); });
    const QList<qint64> files = seed(1, 1);
    std::atomic<bool> seen{false};
    std::thread::id worker;
    setFinalizeStageTimerForTesting([&](const char* stage, qint64) {
        if (std::strcmp(stage, "prepare") == 0 && !seen.exchange(true))
            worker = std::this_thread::get_id();
    });
    QString err;
    {
        VyrnFinalizePool pool(config_, 1);
        ASSERT_TRUE(pass(pool, nullptr, nullptr, &err)) << err.toStdString();
    }
    setFinalizeStageTimerForTesting({});
    const std::string written = records(files.first());
    ASSERT_NE(written.find("\nfile|F|"), std::string::npos) << written;
    ASSERT_TRUE(seen.load());
    const std::vector<std::set<std::string>> txs = WriteTransactions::of(worker);
    std::string listed;
    for (const std::set<std::string>& tables : txs) {
        listed += "\n ";
        for (const std::string& t : tables)
            listed += " " + t;
    }
    const auto together = [&txs](std::initializer_list<const char*> tables) {
        return std::any_of(txs.begin(), txs.end(), [&tables](const std::set<std::string>& tx) {
            return std::all_of(tables.begin(), tables.end(), [&tx](const char* t) { return tx.count(t) > 0; });
        });
    };
    EXPECT_TRUE(together({"content_artifact", "task_file", "task_event", "processing_lease", "task_security_processing"}))
        << "the staging artifact and the claim were committed apart:" << listed;
    EXPECT_TRUE(together({"task_file_crypto", "task_event", "task_file", "task_security_processing"}))
        << "the encryption's start and the encrypted file's record were committed apart:" << listed;
    EXPECT_LE(txs.size(), std::size_t(9)) << listed;
    EXPECT_EQ(claimedUnfinished(), 0);
}

// The statements each thread prepared while its connection held the write lock (their first run came inside a write
// transaction), in order, from every connection opened after install(). The transaction's own BEGIN, SAVEPOINT,
// RELEASE, COMMIT and ROLLBACK are left out (nothing to parse).
class PreparedUnderLock {
public:
    static bool install()
    {
        return sqlite3_auto_extension(reinterpret_cast<void (*)()>(&PreparedUnderLock::attach)) == SQLITE_OK;
    }
    static void uninstall() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&PreparedUnderLock::attach)); }
    static std::vector<std::string> of(std::thread::id thread)
    {
        const std::lock_guard<std::mutex> lock(mutex());
        return seen()[thread];
    }

private:
    static int attach(sqlite3* db, const char**, const sqlite3_api_routines*)
    {
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &PreparedUnderLock::onStatement, nullptr);
        return SQLITE_OK;
    }
    static int onStatement(unsigned, void*, void* p, void* x)
    {
        auto* stmt = static_cast<sqlite3_stmt*>(p);
        const char* text = static_cast<const char*>(x);
        // A trigger's statements come as comments; the statement that fired them is the one prepared.
        if (!text || std::strncmp(text, "--", 2) == 0 || sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_RUN, 0) != 0 ||
            sqlite3_txn_state(sqlite3_db_handle(stmt), nullptr) != SQLITE_TXN_WRITE)
            return 0;
        const std::string sql = sqlite3_sql(stmt);
        for (const char* control : {"BEGIN", "SAVEPOINT", "RELEASE", "COMMIT", "ROLLBACK"}) {
            if (sql.rfind(control, 0) == 0)
                return 0;
        }
        const std::lock_guard<std::mutex> lock(mutex());
        seen()[std::this_thread::get_id()].push_back(sql);
        return 0;
    }
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::map<std::thread::id, std::vector<std::string>>& seen()
    {
        static std::map<std::thread::id, std::vector<std::string>> s;
        return s;
    }
};

// A worker keeps its connection's statements from file to file: a statement its runs write with is parsed once, not
// again in each run while the run holds the write lock, which every other writer of the database waits for.
TEST_F(FinalizePoolTest, AWorkerParsesAStatementOnceNotInEveryRunHoldingTheWriteLock)
{
    ASSERT_TRUE(PreparedUnderLock::install());
    const auto uninstall = qScopeGuard([] { PreparedUnderLock::uninstall(); });
    const QList<qint64> files = seed(3, 1);
    std::atomic<int> runs{0};
    std::thread::id worker;
    setFinalizeStageTimerForTesting([&](const char* stage, qint64) {
        if (std::strcmp(stage, "prepare") == 0 && runs++ == 0)
            worker = std::this_thread::get_id();
    });
    QString err;
    {
        VyrnFinalizePool pool(config_, 1);
        ASSERT_TRUE(pass(pool, nullptr, nullptr, &err)) << err.toStdString();
    }
    setFinalizeStageTimerForTesting({});
    for (const qint64 filePk : files)
        ASSERT_NE(records(filePk).find("\nfile|F|"), std::string::npos) << records(filePk);
    ASSERT_EQ(runs.load(), 3);
    std::map<std::string, int> parses;
    for (const std::string& sql : PreparedUnderLock::of(worker))
        ++parses[sql];
    std::string again;
    for (const auto& [sql, n] : parses) {
        if (n > 1)
            again += "\n  " + std::to_string(n) + "x " + sql;
    }
    EXPECT_TRUE(again.empty()) << "parsed again in the worker's later runs, holding the write lock:" << again;
}

// A volume under pressure lets one expansion through at a time: the pass hands its files out one by one (the first run
// is held a while for a second that must not come), and each run, registering on its own, still finalizes its file.
TEST_F(FinalizePoolTest, UnderPressureThePassRunsOneFileAtATime)
{
    const QList<qint64> files = seed(2, 3);
    // Every byte free is within the recovery line's reach: the volumes are above their stop lines, under pressure.
    config_.storage.recoveryHysteresisBytes = qint64(1) << 60;
    Overlap overlap(std::chrono::seconds(3));
    setFinalizeStepHookForTesting([&overlap](const QString& step) { return overlap.step(step); });
    VyrnFinalizePool pool(config_, 4);
    QString err;
    bool more = true;
    ASSERT_TRUE(pass(pool, nullptr, &more, &err)) << err.toStdString();
    setFinalizeStepHookForTesting({});
    EXPECT_FALSE(more);
    EXPECT_EQ(overlap.most(), 1) << "two runs went side by side under pressure";
    for (const qint64 filePk : files)
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task_file WHERE id=? AND status='F'"), {filePk}), 1)
            << "file " << filePk;
    EXPECT_EQ(claimedUnfinished(), 0);
}

TEST_F(FinalizePoolTest, TwoPoolsOnOneDatabaseNeverFinalizeOneFileTwice)
{
    const QList<qint64> files = seed(4, 8);
    VyrnFinalizePool a(config_, 4);
    VyrnFinalizePool b(config_, 4);
    QString errA;
    QString errB;
    bool okA = false;
    bool okB = false;
    std::thread other([&] {
        okB = pass(b, nullptr, nullptr, &errB);
        VyrnDb::releaseThreadConnections();
    });
    okA = pass(a, nullptr, nullptr, &errA);
    other.join();
    ASSERT_TRUE(okA) << errA.toStdString();
    ASSERT_TRUE(okB) << errB.toStdString();
    const std::string expected = records(files.first());
    ASSERT_NE(expected.find("\nfile|F|"), std::string::npos) << expected;
    for (const qint64 filePk : files) {
        EXPECT_EQ(records(filePk), expected) << "file " << filePk;
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task_security_processing WHERE file_pk=? "
                                       "AND step_key='integrity' AND status='done'"),
                        {filePk}),
                  1);
    }
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM antivirus_scan_record")), files.size());
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task_file_crypto")), files.size());
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task_event WHERE event_type='file.finalize_failed'")), 0);
}

TEST_F(FinalizePoolTest, AStopEndsThePassWithNoFileLeftClaimed)
{
    const QList<qint64> files = seed(2, 8);
    std::atomic<bool> stop{false};
    // Raised by the first run at its assembly, as shutdown would raise it while files are being finalized.
    setFinalizeStepHookForTesting([&stop](const QString& step) {
        if (step == QLatin1String("before_assembly"))
            stop.store(true);
        return true;
    });
    VyrnFinalizePool pool(config_, 4);
    QString err;
    ASSERT_TRUE(pass(pool, &stop, nullptr, &err)) << err.toStdString();
    setFinalizeStepHookForTesting({});
    const qint64 done = count(QStringLiteral("SELECT COUNT(*) FROM task_file WHERE status='F'"));
    EXPECT_GE(done, 1);
    EXPECT_LE(done, 4) << "files were handed out after the stop";
    EXPECT_EQ(claimedUnfinished(), 0);

    // The files left are the next pass's.
    ASSERT_TRUE(pass(pool, nullptr, nullptr, &err)) << err.toStdString();
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task_file WHERE status='F'")), files.size());
}

TEST_F(FinalizePoolTest, APassOutOfItsTimeSaysSoAndTheNextGoesOn)
{
    const QList<qint64> files = seed(1, 12);
    VyrnFinalizePool::setPassBudgetForTesting(1);
    VyrnFinalizePool pool(config_, 2);
    QString err;
    int passes = 0;
    bool more = true;
    while (more && passes < 100) {
        ASSERT_TRUE(pass(pool, nullptr, &more, &err)) << err.toStdString();
        ++passes;
    }
    EXPECT_FALSE(more);
    EXPECT_GT(passes, 1);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task_file WHERE status='F'")), files.size());
    EXPECT_EQ(claimedUnfinished(), 0);
}

}  // namespace
