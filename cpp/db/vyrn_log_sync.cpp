#include "db/vyrn_log_sync.h"

#include "db/vyrn_commit_checkpoint.h"
#include "db/vyrn_db_busy_wait.h"
#include "db/vyrn_db_native.h"
#include "db/vyrn_deferred_sync.h"

#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QtGlobal>

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace
{

using Clock = std::chrono::steady_clock;

constexpr int kFlusherBusyTimeoutMs = 5000;
constexpr int kFlusherIdleCloseMs = 1000;

std::atomic<int> g_idleCloseMsForTesting{-1};

int idleCloseMs()
{
    const int forTesting = g_idleCloseMsForTesting.load();
    return forTesting >= 0 ? forTesting : kFlusherIdleCloseMs;
}

std::mutex g_checkpointHookMutex;
std::function<void(const std::string&, bool)> g_checkpointHook;

void runCheckpointHook(const std::string& path, bool checkpointed)
{
    std::lock_guard<std::mutex> lock(g_checkpointHookMutex);
    if (g_checkpointHook)
        g_checkpointHook(path, checkpointed);
}

// SQLite starts the log over at a commit only when every frame of it is in the database file and no reader uses it
// any more. A checkpoint copies the frames that were in the log when it began, so while writers keep committing
// during every checkpoint that point never comes: the log grows for as long as they do, each commit extending the
// file, until the journal size limit cuts it back after a pause. Once the log is long, the frames committed during
// the checkpoint are copied too, with writers held back, so that the next commit starts the log over. Everything
// that can be synced without holding anyone back is synced first, so that the copy under the hold syncs only the
// last few commits' frames. It waits for no one: a writer or reader at work leaves the log to a later round.
void startLogOver(sqlite3* handle)
{
    for (const int op : {SQLITE_FCNTL_FILE_POINTER, SQLITE_FCNTL_JOURNAL_POINTER}) {
        sqlite3_file* file = nullptr;
        if (sqlite3_file_control(handle, "main", op, &file) != SQLITE_OK || !file || !file->pMethods ||
            file->pMethods->xSync(file, SQLITE_SYNC_NORMAL) != SQLITE_OK)
            return;
    }
    vyrnSetBusyWait(handle, 0);
    const int rc = sqlite3_wal_checkpoint_v2(handle, "main", SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
    vyrnSetBusyWait(handle, kFlusherBusyTimeoutMs);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY)
        qWarning("database log restart failed: %s", sqlite3_errmsg(handle));
}

// The flusher's connection to one database file, kept from round to round: SQLite syncs the file's folder on a
// connection's first sync of the log, which a connection per round would repeat every round. It is opened again
// after a failure, and when the path names another file than the one it was opened on (the file was replaced); it
// is closed once its file is gone or it has had nothing to sync for kFlusherIdleCloseMs, so that it neither keeps a
// removed file's blocks nor holds a file that the process stopped writing (an open connection keeps its shared lock
// on the file, which an exclusive locking mode, of a copy or a conversion, waits for). The connection never creates
// the file and writes only what a checkpoint writes.
struct FlusherConnection {
    sqlite3* handle = nullptr;
    dev_t device = 0;
    ino_t inode = 0;
    Clock::time_point lastUsed;

    FlusherConnection() = default;
    FlusherConnection(const FlusherConnection&) = delete;
    FlusherConnection& operator=(const FlusherConnection&) = delete;
    ~FlusherConnection() { close(); }

    // When this is the file's last connection, closing it checkpoints the log into the database and syncs both.
    void close()
    {
        if (handle)
            sqlite3_close_v2(handle);
        handle = nullptr;
    }
    // Whether the path still names the file this connection was opened on.
    bool onFileAt(const std::string& path) const
    {
        struct stat st {};
        return handle && ::stat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode;
    }
    int open(const std::string& path)
    {
        close();
        // Taken before the open: a file replaced in between is seen as replaced at the next round, and opened again.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0)
            return SQLITE_CANTOPEN;
        device = st.st_dev;
        inode = st.st_ino;
        const int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (handle)
            vyrnSetBusyWait(handle, kFlusherBusyTimeoutMs);
        return rc;
    }
};

// Syncs the log of one database file through the flusher's connection to it, so that the sync goes through SQLite's
// file layer like every other: the connection's first read opens its handle on the log, and a sync of any handle on
// a file takes all of the file's written data to the disk, whoever wrote it. Asked to, it first checkpoints the log
// as far as the readers allow, as a commit at the threshold would have.
bool syncLog(FlusherConnection& conn, const std::string& path, bool checkpoint, QString* err)
{
    // A database file removed since has nothing left to sync here.
    if (!QFileInfo::exists(QString::fromStdString(path))) {
        conn.close();
        return true;
    }
    int rc = SQLITE_OK;
    if (!conn.onFileAt(path))
        rc = conn.open(path);
    conn.lastUsed = Clock::now();
    sqlite3* handle = conn.handle;
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(handle, "PRAGMA main.schema_version", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK && checkpoint) {
        // Another checkpoint at work (busy) leaves the log to it; the sync below is still needed either way, since
        // a checkpoint syncs only the frames it can copy.
        int inLog = 0;
        int copied = 0;
        runCheckpointHook(path, false);
        const int done = sqlite3_wal_checkpoint_v2(handle, "main", SQLITE_CHECKPOINT_PASSIVE, &inLog, &copied);
        runCheckpointHook(path, true);
        if (done != SQLITE_OK && done != SQLITE_BUSY)
            qWarning("database log checkpoint failed for %s: %s", path.c_str(), sqlite3_errmsg(handle));
        else if (done == SQLITE_OK && inLog >= kLogRestartFrames && copied == inLog)
            startLogOver(handle);
    }
    sqlite3_file* log = nullptr;
    if (rc == SQLITE_OK)
        rc = sqlite3_file_control(handle, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log);
    if (rc == SQLITE_OK && log && log->pMethods)
        rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
    if (rc != SQLITE_OK) {
        *err = QString::fromUtf8(handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
        // The next round starts over on a connection of its own.
        conn.close();
    }
    return rc == SQLITE_OK;
}

// One thread for the process, started by the first request and never stopped: it may be syncing while the process
// exits, which loses nothing that a crash at that moment would not.
class LogFlusher
{
  public:
    void schedule(const std::string& path, bool checkpoint)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto [it, added] = pending_.emplace(path, checkpoint);
        if (!added) {
            it->second = it->second || checkpoint;
            return;
        }
        if (!started_) {
            started_ = true;
            std::thread([this] { run(); }).detach();
        }
        wake_.notify_one();
    }

    void waitIdle()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [this] { return pending_.empty() && !busy_; });
    }

  private:
    // The connections of files this round did not sync: closed once their file is gone or replaced, or when they
    // have been idle for long.
    void closeUnused(const std::map<std::string, bool>& synced)
    {
        const Clock::time_point idleSince = Clock::now() - std::chrono::milliseconds(idleCloseMs());
        for (auto it = connections_.begin(); it != connections_.end();) {
            const bool keep = synced.count(it->first) ||
                              (it->second.handle && it->second.lastUsed > idleSince && it->second.onFileAt(it->first));
            it = keep ? std::next(it) : connections_.erase(it);
        }
    }

    void run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        Clock::time_point lastRound;
        for (;;) {
            if (connections_.empty()) {
                wake_.wait(lock, [this] { return !pending_.empty(); });
            } else if (!wake_.wait_for(lock, std::chrono::milliseconds(idleCloseMs()),
                                       [this] { return !pending_.empty(); })) {
                lock.unlock();
                closeUnused({});
                lock.lock();
                continue;
            }
            // The commits of one interval share one round: the window is the interval plus the round in progress.
            const Clock::time_point due = lastRound + std::chrono::milliseconds(kLogSyncIntervalMs);
            if (Clock::now() < due) {
                lock.unlock();
                std::this_thread::sleep_until(due);
                lock.lock();
            }
            std::map<std::string, bool> files;
            files.swap(pending_);
            lastRound = Clock::now();
            busy_ = true;
            lock.unlock();
            for (const auto& [path, checkpoint] : files) {
                QString err;
                if (!syncLog(connections_[path], path, checkpoint, &err))
                    qWarning("database log sync failed for %s: %s", path.c_str(), qUtf8Printable(err));
            }
            closeUnused(files);
            lock.lock();
            busy_ = false;
            if (pending_.empty())
                idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    bool busy_ = false;                    // a round is in progress
    std::map<std::string, bool> pending_;  // file -> its log is due for a checkpoint
    bool started_ = false;
    // The flusher thread's own.
    std::map<std::string, FlusherConnection> connections_;
};

LogFlusher& flusher()
{
    static LogFlusher* instance = new LogFlusher;
    return *instance;
}

}  // namespace

void vyrnScheduleLogSync(const QString& dbPath, bool checkpoint)
{
    if (dbPath.startsWith(QLatin1Char('/')))
        flusher().schedule(dbPath.toStdString(), checkpoint);
}

void vyrnWaitForLogSyncs()
{
    flusher().waitIdle();
}

void vyrnSetLogSyncIdleCloseForTesting(int ms)
{
    g_idleCloseMsForTesting.store(ms > 0 ? ms : -1);
}

void vyrnSetLogCheckpointHookForTesting(std::function<void(const std::string&, bool)> hook)
{
    std::lock_guard<std::mutex> lock(g_checkpointHookMutex);
    g_checkpointHook = std::move(hook);
}

namespace
{

// Syncs the log of the handle's main database (or, without a log, the database file itself) through the handle.
int syncLogOf(sqlite3* handle)
{
    sqlite3_file* log = nullptr;
    int rc = sqlite3_file_control(handle, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log);
    if (rc == SQLITE_OK && (!log || !log->pMethods)) {
        // The connection has not opened the log yet: its first read does. Commits of other connections are in the
        // same file, and a sync of any handle on it takes them to the disk.
        rc = sqlite3_exec(handle, "PRAGMA main.schema_version", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK)
            rc = sqlite3_file_control(handle, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log);
    }
    if (rc == SQLITE_OK && (!log || !log->pMethods)) {
        // No log (a database not in WAL mode): its commits are in the database file itself.
        rc = sqlite3_file_control(handle, "main", SQLITE_FCNTL_FILE_POINTER, &log);
    }
    if (rc == SQLITE_OK && log && log->pMethods)
        rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
    return rc;
}

// The syncs asked for one database file's log by this process's threads. Threads that ask while a sync is under way
// wait for it to end and share the next one: a sync that began after a thread asked covers every commit that thread
// made before asking, so a round of threads finishing their files at the same moment waits for the disk twice at
// most instead of once each.
struct SharedLogSync {
    std::mutex mutex;
    std::condition_variable finished;
    quint64 asked = 0;    // requests so far
    quint64 covered = 0;  // the requests the last finished sync covers (all up to this one)
    bool running = false;
    int lastRc = SQLITE_OK;
};

SharedLogSync& sharedLogSync(const std::string& path)
{
    static std::mutex mapMutex;
    // Never destroyed: threads may still sync while the process exits.
    static auto* syncs = new std::map<std::string, SharedLogSync>();
    const std::lock_guard<std::mutex> lock(mapMutex);
    return (*syncs)[path];
}

}  // namespace

namespace {

// PostgreSQL's log is the server's WAL: a commit that waits for the disk flushes it up to its own record, and with it
// every commit before it, the ones made with synchronous_commit off included. A transaction that takes a
// transaction id writes such a record, so its commit is the sync.
bool flushPostgresLog(const QSqlDatabase& db, QString* err)
{
    if (!db.isOpen()) {
        if (err)
            *err = QStringLiteral("database connection not open");
        return false;
    }
    if (vyrnConnectionInTransaction(db)) {
        if (err)
            *err = QStringLiteral("log sync asked for inside a transaction");
        return false;
    }
    QSqlQuery q(db);
    for (const char* step : {"BEGIN", "SET LOCAL synchronous_commit = on", "SELECT pg_current_xact_id()", "COMMIT"}) {
        if (!q.exec(QLatin1String(step))) {
            if (err)
                *err = q.lastError().text();
            if (vyrnConnectionInTransaction(db))
                QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
            return false;
        }
    }
    return true;
}

}  // namespace

bool vyrnSyncLogNow(const QSqlDatabase& db, QString* err)
{
    sqlite3* handle = vyrnSqliteHandle(db);
    if (!handle && db.driverName() == QLatin1String("QPSQL"))
        return flushPostgresLog(db, err);
    if (!handle) {
        if (err)
            *err = QStringLiteral("database connection not open");
        return false;
    }
    const char* file = sqlite3_db_filename(handle, "main");
    int rc = SQLITE_OK;
    if (!file || !*file) {
        rc = syncLogOf(handle);
    } else {
        SharedLogSync& shared = sharedLogSync(file);
        std::unique_lock<std::mutex> lock(shared.mutex);
        const quint64 request = ++shared.asked;
        while (shared.covered < request) {
            if (shared.running) {
                shared.finished.wait(lock);
                continue;
            }
            shared.running = true;
            const quint64 upTo = shared.asked;
            lock.unlock();
            const int synced = syncLogOf(handle);
            lock.lock();
            shared.running = false;
            shared.covered = upTo;
            shared.lastRc = synced;
            shared.finished.notify_all();
        }
        // The newest finished sync covers this request; when it failed, nothing may rest on the commits.
        rc = shared.lastRc;
    }
    if (rc != SQLITE_OK && err)
        *err = QString::fromUtf8(sqlite3_errstr(rc));
    return rc == SQLITE_OK;
}

void vyrnRunBatchSyncingLater(QSqlDatabase db, const VyrnWriteGroup::Batch& batch)
{
    bool checkpointDue = false;
    {
        VyrnCheckpointHold hold(db);
        {
            VyrnDeferredSync deferred(db);
            VyrnWriteGroup::runInOneTransaction(db, batch);
        }
        checkpointDue = hold.release();
    }
    for (const VyrnWriteGroup::Job* job : batch) {
        if (job->ok) {
            vyrnScheduleLogSync(db.databaseName(), checkpointDue);
            return;
        }
    }
}

VyrnWriteGroup& vyrnSyncedLaterWriteGroup()
{
    static VyrnWriteGroup* group = new VyrnWriteGroup(vyrnRunBatchSyncingLater, VyrnWriteGroup::Leader::OwnThread);
    return *group;
}
