#include "db/vyrn_db_write_group.h"

#include "db/vyrn_db_native.h"

#include <QSqlQuery>
#include <QVariant>

#include <atomic>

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

bool execute(QSqlDatabase db, const char* sql)
{
    QSqlQuery q(db);
    return q.exec(QString::fromLatin1(sql));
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

VyrnWriteGroup::VyrnWriteGroup(Runner runner) : runner_(std::move(runner))
{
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
    if (!dbPath.startsWith(QLatin1Char('/')) || vyrnThreadHoldsWriteTransaction()) {
        recordBatchSize(1);
        runner_(own, Batch{&job});
    } else {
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
    if (execute(db, "BEGIN IMMEDIATE")) {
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
