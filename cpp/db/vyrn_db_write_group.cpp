#include "db/vyrn_db_write_group.h"

#include "core/vyrn_common.h"
#include "db/vyrn_db.h"
#include "db/vyrn_db_native.h"

#include <QSqlQuery>
#include <QVariant>

#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>

namespace
{

std::atomic<std::size_t> g_queued{0};
std::mutex g_recorderMutex;
std::function<void(std::size_t)> g_batchSizeRecorder;

void recordBatchSize(std::size_t size)
{
    std::function<void(std::size_t)> recorder;
    {
        std::lock_guard<std::mutex> lock(g_recorderMutex);
        recorder = g_batchSizeRecorder;
    }
    if (recorder)
        recorder(size);
}

// The group's own statements (transaction and savepoint control) go straight to SQLite: through the driver each
// would build a query object and its result record for a statement that returns no rows.
bool execute(QSqlDatabase db, const char* sql)
{
    sqlite3* handle = vyrnSqliteHandle(db);
    if (!handle) {
        QSqlQuery q(db);
        return q.exec(QString::fromLatin1(sql));
    }
    return sqlite3_exec(handle, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace

// SQLite ends a transaction by itself after some failures (a full disk, an I/O error); a savepoint opened then
// would start a new transaction of its own.
bool VyrnWriteGroup::insideTransaction(const QSqlDatabase& db)
{
    return vyrnConnectionInTransaction(db);
}

void VyrnWriteGroup::runAlone(QSqlDatabase db, Job& job)
{
    job.err.clear();
    job.ok = job.alone ? job.alone(db, &job.err) : job.work(db, &job.err);
}

VyrnWriteGroup::VyrnWriteGroup(Runner runner, Leader leader) : runner_(std::move(runner)), leader_(leader)
{
}

VyrnWriteGroup::~VyrnWriteGroup()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

std::size_t VyrnWriteGroup::queuedForTesting()
{
    return g_queued.load();
}

void VyrnWriteGroup::setBatchSizeRecorderForTesting(std::function<void(std::size_t)> recorder)
{
    std::lock_guard<std::mutex> lock(g_recorderMutex);
    g_batchSizeRecorder = std::move(recorder);
}

bool VyrnWriteGroup::submit(const QSqlDatabase& own, Work work, QString* err, Work alone)
{
    const QString dbPath = own.databaseName();
    Job job;
    job.work = std::move(work);
    job.alone = std::move(alone);
    // A thread holding a write transaction of its own would wait for itself inside another thread's batch.
    if (!dbPath.startsWith(QLatin1Char('/')) || vyrnThreadHoldsWriteTransaction() ||
        (leader_ == Leader::OwnThread && !submitToOwnThread(dbPath, job))) {
        recordBatchSize(1);
        runner_(own, Batch{&job});
    } else if (leader_ == Leader::Submitter) {
        std::unique_lock<std::mutex> lock(mutex_);
        Queue& queue = queues_[dbPath.toStdString()];
        queue.pending.push_back(&job);
        ++g_queued;
        while (!job.done) {
            if (queue.leading) {
                done_.wait(lock);
                continue;
            }
            // Nobody leads: this thread runs everything waiting, its own write included.
            queue.leading = true;
            Batch batch;
            batch.swap(queue.pending);
            g_queued -= batch.size();
            lock.unlock();
            recordBatchSize(batch.size());
            runner_(own, batch);
            lock.lock();
            for (Job* j : batch)
                j->done = true;
            queue.leading = false;
            done_.notify_all();
        }
    }
    if (err)
        *err = job.err;
    return job.ok;
}

// Queues the job for the group's own thread and waits until it has run; false when the thread could not run it.
bool VyrnWriteGroup::submitToOwnThread(const QString& dbPath, Job& job)
{
    std::unique_lock<std::mutex> lock(mutex_);
    queues_[dbPath.toStdString()].pending.push_back(&job);
    ++g_queued;
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { serveOwnThread(); });
        pthread_setname_np(thread_.native_handle(), "write-group");
    }
    const bool wake = sleeping_;
    sleeping_ = false;
    lock.unlock();
    if (wake)
        work_.notify_one();
    lock.lock();
    job.finished.wait(lock, [&job] { return job.done; });
    return !job.declined;
}

void VyrnWriteGroup::serveOwnThread()
{
    // The handle of each file written so far refers to a configuration naming only that file (opening needs no
    // more); its connection goes back to this thread's idle connections after each batch and is leased again by the
    // next, page cache and prepared statements included.
    std::map<std::string, std::unique_ptr<VyrnConfig>> files;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        auto next =
            std::find_if(queues_.begin(), queues_.end(), [](const auto& q) { return !q.second.pending.empty(); });
        if (next == queues_.end()) {
            if (stopping_)
                return;
            sleeping_ = true;
            work_.wait(lock);
            continue;
        }
        Batch batch;
        batch.swap(next->second.pending);
        g_queued -= batch.size();
        const std::string path = next->first;
        lock.unlock();
        std::unique_ptr<VyrnConfig>& file = files[path];
        if (!file) {
            file = std::make_unique<VyrnConfig>();
            file->dbPath = QString::fromStdString(path);
        }
        bool opened = false;
        {
            VyrnDb db(*file);
            QString err;
            opened = db.open(&err);
            if (opened) {
                recordBatchSize(batch.size());
                runner_(db.database(), batch);
            } else {
                qWarning("write group could not open %s: %s", path.c_str(), qUtf8Printable(err));
            }
        }
        lock.lock();
        for (Job* j : batch) {
            j->declined = !opened;
            j->done = true;
            j->finished.notify_one();
        }
    }
}

void VyrnWriteGroup::runUnderSavepoint(QSqlDatabase db, Job& job)
{
    job.err.clear();
    if (!execute(db, "SAVEPOINT vyrn_group_write")) {
        job.ok = false;
        job.err = QStringLiteral("write_group_savepoint_failed");
        return;
    }
    job.ok = job.work(db, &job.err);
    if (!job.ok)
        execute(db, "ROLLBACK TO vyrn_group_write");
    execute(db, "RELEASE vyrn_group_write");
}

void VyrnWriteGroup::runInOneTransaction(QSqlDatabase db, const Batch& batch)
{
    if (batch.size() == 1) {
        runAlone(db, *batch.front());
        return;
    }
    if (vyrnExecWriteBegin(db, nullptr)) {
        bool intact = true;
        for (Job* job : batch) {
            runUnderSavepoint(db, *job);
            if (!insideTransaction(db)) {
                intact = false;
                break;
            }
        }
        if (intact && execute(db, "COMMIT"))
            return;
        if (insideTransaction(db))
            execute(db, "ROLLBACK");
    }
    // The shared transaction could not be had: every write on its own, as without the group.
    for (Job* job : batch)
        runAlone(db, *job);
}
