#include "db/vyrn_log_sync.h"

#include "db/vyrn_deferred_sync.h"

#include <QtGlobal>

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace
{

using Clock = std::chrono::steady_clock;

// Syncs the log of one database file through a connection of its own, so that the sync goes through SQLite's file
// layer like every other: the connection's first read opens its handle on the log, and a sync of any handle on a
// file takes all of the file's written data to the disk, whoever wrote it. The connection never creates the file
// (one removed since is simply gone) and never writes.
bool syncLog(const std::string& path, QString* err)
{
    sqlite3* handle = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(handle, 5000);
        rc = sqlite3_exec(handle, "PRAGMA main.schema_version", nullptr, nullptr, nullptr);
    }
    sqlite3_file* log = nullptr;
    if (rc == SQLITE_OK)
        rc = sqlite3_file_control(handle, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log);
    if (rc == SQLITE_OK && log && log->pMethods)
        rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
    if (rc != SQLITE_OK)
        *err = QString::fromUtf8(handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
    // When this is the file's last connection, closing it checkpoints the log into the database and syncs both.
    sqlite3_close_v2(handle);
    return rc == SQLITE_OK;
}

// One thread for the process, started by the first request and never stopped: it may be syncing while the process
// exits, which loses nothing that a crash at that moment would not.
class LogFlusher
{
  public:
    void schedule(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!pending_.insert(path).second)
            return;
        if (!started_) {
            started_ = true;
            std::thread([this] { run(); }).detach();
        }
        wake_.notify_one();
    }

  private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        Clock::time_point lastRound;
        for (;;) {
            wake_.wait(lock, [this] { return !pending_.empty(); });
            // The commits of one interval share one round: the window is the interval plus the round in progress.
            const Clock::time_point due = lastRound + std::chrono::milliseconds(kLogSyncIntervalMs);
            if (Clock::now() < due) {
                lock.unlock();
                std::this_thread::sleep_until(due);
                lock.lock();
            }
            std::set<std::string> files;
            files.swap(pending_);
            lastRound = Clock::now();
            lock.unlock();
            for (const std::string& path : files) {
                QString err;
                if (!syncLog(path, &err))
                    qWarning("database log sync failed for %s: %s", path.c_str(), qUtf8Printable(err));
            }
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::set<std::string> pending_;
    bool started_ = false;
};

LogFlusher& flusher()
{
    static LogFlusher* instance = new LogFlusher;
    return *instance;
}

}  // namespace

void vyrnScheduleLogSync(const QString& dbPath)
{
    if (dbPath.startsWith(QLatin1Char('/')))
        flusher().schedule(dbPath.toStdString());
}

void vyrnRunBatchSyncingLater(QSqlDatabase db, const VyrnWriteGroup::Batch& batch)
{
    {
        VyrnDeferredSync deferred(db);
        VyrnWriteGroup::runInOneTransaction(db, batch);
    }
    for (const VyrnWriteGroup::Job* job : batch) {
        if (job->ok) {
            vyrnScheduleLogSync(db.databaseName());
            return;
        }
    }
}
