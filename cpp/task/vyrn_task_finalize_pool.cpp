#include "task/vyrn_task_finalize_pool.h"

#include "core/vyrn_common.h"
#include "core/vyrn_metrics.h"
#include "db/vyrn_db.h"
#include "storage/vyrn_storage_control.h"
#include "task/vyrn_task.h"
#include "task/vyrn_task_finalize.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// How long a pass hands out files before it lets the tick's other steps (approvals, stale claims, clean-up) run;
// the next pass follows at once when files are left.
constexpr int kPassBudgetMs = 5000;
constexpr int kMaxWorkers = 32;

std::atomic<int> g_passBudgetOverride{0};

VyrnGauge busyGauge()
{
    static const VyrnGauge gauge =
        vyrnMetricGauge("zulvas_finalize_workers_busy", "Finalize pool workers running a file's finalize now.");
    return gauge;
}

// One file's run on the connection of `tasks`: false with the run's error when it failed with its file still claimed.
bool runCandidate(VyrnTaskService& tasks, const VyrnFinalizeCandidate& c, QString* err)
{
    busyGauge().add();
    bool deferred = false;
    QString fileErr;
    const bool ok = tasks.finalizeCandidate(c, &deferred, &fileErr);
    busyGauge().sub();
    if (ok || deferred)
        return true;
    // A database busy past its retries is nobody's fault: a claim the run kept is taken over at the end of the pass,
    // an unclaimed file is offered again by the next pass.
    if (isSqliteBusyText(fileErr)) {
        qWarning("finalize deferred on a busy database task=%s file=%s %s", qPrintable(c.taskId), qPrintable(c.fileId),
                 qPrintable(fileErr));
        return true;
    }
    *err = fileErr.isEmpty() ? QStringLiteral("pending_finalize_failed") : fileErr;
    return false;
}

}  // namespace

struct VyrnFinalizePool::State {
    explicit State(const VyrnConfig& c) : config(c) {}

    const VyrnConfig config;
    std::mutex mutex;
    std::condition_variable wake;     // workers: one more is wanted in the pass, or the pool stops
    std::condition_variable done;     // the pass's caller: the last worker of the pass has finished
    std::condition_variable refilled;  // workers waiting while another one selects the next files, or for the
                                       // pass's registration to be settled
    std::vector<std::thread> threads;
    bool shutdown = false;
    // Workers join a pass as its files come: one at its start, one more each time a file is handed out while others
    // wait, up to the pass's width. Any idle worker may answer; one that has finished its part may join again.
    int wanted = 0;  // the workers asked to join the current pass
    int joined = 0;  // of those, the ones that have joined
    int active = 0;  // the ones asked and not finished yet
    // The pass's width once its registration is settled: its workers, or one when its files go one at a time.
    bool settled = false;
    int runWidth = 0;

    // The current pass, under the mutex.
    const std::atomic<bool>* stop = nullptr;
    VyrnFinalizeExpansionShare* share = nullptr;
    std::deque<VyrnFinalizeCandidate> queue;
    QSet<qint64> handedOut;
    bool exhausted = false;
    bool refilling = false;
    bool budgetSpent = false;
    int given = 0;  // files handed out
    QString firstErr;
    QElapsedTimer clock;
    int budgetMs = kPassBudgetMs;

    void workerLoop();
    void work();
    bool take(VyrnTaskService& tasks, VyrnFinalizeCandidate* out);
    // Under the mutex: asks one more worker to join, while the pass has room for it.
    void askForWorker()
    {
        if (wanted >= (settled ? runWidth : int(threads.size())))
            return;
        ++wanted;
        ++active;
        wake.notify_one();
    }
    void fail(const QString& err)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (firstErr.isEmpty())
            firstErr = err.isEmpty() ? QStringLiteral("pending_finalize_failed") : err;
    }
};

VyrnFinalizePool::VyrnFinalizePool(const VyrnConfig& config, int workers) : state_(std::make_unique<State>(config))
{
    const int count = std::clamp(workers, 1, kMaxWorkers);
    for (int i = 0; i < count; ++i)
        state_->threads.emplace_back([s = state_.get()] { s->workerLoop(); });
}

VyrnFinalizePool::~VyrnFinalizePool()
{
    {
        const std::lock_guard<std::mutex> lock(state_->mutex);
        state_->shutdown = true;
    }
    state_->wake.notify_all();
    for (std::thread& t : state_->threads)
        t.join();
}

int VyrnFinalizePool::workersFor(const VyrnConfig& config)
{
    // Each worker spends about as long beside clamd (assembly, hash, encryption, its records) as in its stream, so
    // twice clamd's threads keep them all busy.
    const int cores = std::max(1, int(std::thread::hardware_concurrency()));
    return std::clamp(std::min(cores, 2 * config.antivirus.clamdMaxThreads), 1, kMaxWorkers);
}

int VyrnFinalizePool::workers() const
{
    return int(state_->threads.size());
}

void VyrnFinalizePool::setPassBudgetForTesting(int ms)
{
    g_passBudgetOverride.store(std::max(0, ms));
}

void VyrnFinalizePool::State::workerLoop()
{
    // The connection this thread keeps from pass to pass is opened now rather than by the first file handed to it,
    // which would wait for a fresh connection's read of the schema. A database not made yet is left alone (the
    // pass's own open tells what is wrong).
    if (config.database.isPostgresql() || QFileInfo(config.dbPath).size() > 0) {
        VyrnDb handle(config);
        QString ignored;
        (void)handle.open(&ignored);
    }
    for (;;) {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [&] { return shutdown || joined < wanted; });
        if (shutdown)
            break;
        ++joined;
        lock.unlock();
        work();
        lock.lock();
        if (--active == 0)
            done.notify_all();
    }
    // The connection this thread kept from pass to pass.
    VyrnDb::releaseThreadConnections();
}

void VyrnFinalizePool::State::work()
{
    QString err;
    // The handle goes back to this thread's idle connections at the end of the pass and is leased again by the
    // next one, with its prepared statements.
    VyrnDb handle(config);
    if (!handle.open(&err)) {
        fail(err);
        return;
    }
    VyrnTaskService tasks(config, handle.database());
    VyrnFinalizeCandidate c;
    while (take(tasks, &c)) {
        QString fileErr;
        if (!runCandidate(tasks, c, &fileErr))
            fail(fileErr);
    }
}

bool VyrnFinalizePool::State::take(VyrnTaskService& tasks, VyrnFinalizeCandidate* out)
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (!firstErr.isEmpty() || (stop && stop->load()))
            return false;
        // Out of its time (once it has handed out a file: every pass gets on), the pass hands out no more; what is
        // left is the next pass's.
        if (given > 0 && !exhausted && clock.elapsed() >= budgetMs) {
            budgetSpent = true;
            exhausted = true;
            queue.clear();
            refilled.notify_all();
            return false;
        }
        if (!queue.empty()) {
            // The files are selected while the pass registers; none runs before the registration is settled.
            if (!settled) {
                refilled.wait(lock);
                continue;
            }
            tasks.setFinalizeExpansionShare(share);
            *out = std::move(queue.front());
            queue.pop_front();
            ++given;
            if (!queue.empty())
                askForWorker();
            return true;
        }
        if (exhausted)
            return false;
        if (refilling) {
            refilled.wait(lock);
            continue;
        }
        // The files this pass handed out that still match (runs not claimed yet, files left unclaimed) are fewer
        // than the handed-out count, so a page this long holds a new file whenever one is left.
        const int limit = 4 * int(threads.size()) + int(handedOut.size());
        refilling = true;
        lock.unlock();
        std::vector<VyrnFinalizeCandidate> rows;
        QString err;
        const bool ok = tasks.pendingFinalizeCandidates(limit, &rows, &err);
        lock.lock();
        refilling = false;
        if (!ok) {
            if (firstErr.isEmpty())
                firstErr = err;
            exhausted = true;
            refilled.notify_all();
            return false;
        }
        int fresh = 0;
        for (VyrnFinalizeCandidate& row : rows) {
            if (handedOut.contains(row.filePk))
                continue;
            handedOut.insert(row.filePk);
            queue.push_back(std::move(row));
            ++fresh;
        }
        if (fresh == 0)
            exhausted = true;
        refilled.notify_all();
    }
}

bool VyrnFinalizePool::runPass(const QSqlDatabase& tickDb, const std::atomic<bool>* stop, bool* more, QString* err)
{
    if (more)
        *more = false;
    State& s = *state_;
    const int width = workers();
    // The first files are selected here, so that a pass with none (the timer's tick, a wake-up for a file whose
    // manifest is not committed yet) ends at once, wakes no worker and registers nothing: a file made ready meanwhile
    // would wait for all of that.
    std::vector<VyrnFinalizeCandidate> first;
    {
        QString selectErr;
        if (!VyrnTaskService(s.config, tickDb).pendingFinalizeCandidates(4 * width, &first, &selectErr)) {
            if (err)
                *err = selectErr.isEmpty() ? QStringLiteral("pending_finalize_query_failed") : selectErr;
            return false;
        }
    }
    if (first.empty())
        return true;
    // A lone ready file runs here, on the caller's thread and connection, as one run at a time does (registering its
    // expansion on its own): handing it to a worker, or registering for the pass, would only come before it. Files
    // made ready meanwhile are the next pass's, which their wake-up asks for.
    if (first.size() == 1) {
        if (stop && stop->load())
            return true;
        VyrnTaskService tasks(s.config, tickDb);
        QString fileErr;
        if (runCandidate(tasks, first.front(), &fileErr))
            return true;
        if (err)
            *err = fileErr;
        return false;
    }
    // The first worker starts at once and takes its file while the pass registers below; it runs none before the
    // registration is settled, so a file made ready waits for the longer of the two, not for both.
    {
        const std::lock_guard<std::mutex> lock(s.mutex);
        s.stop = stop;
        s.share = nullptr;
        s.settled = false;
        s.runWidth = 0;
        s.queue.clear();
        s.handedOut.clear();
        for (VyrnFinalizeCandidate& row : first) {
            s.handedOut.insert(row.filePk);
            s.queue.push_back(std::move(row));
        }
        s.exhausted = false;
        s.refilling = false;
        s.budgetSpent = false;
        s.given = 0;
        s.firstErr.clear();
        const int budget = g_passBudgetOverride.load();
        s.budgetMs = budget > 0 ? budget : kPassBudgetMs;
        s.clock.start();
        s.wanted = 0;
        s.joined = 0;
        s.active = 0;
        s.askForWorker();
    }
    // One registration for the pass's runs, each of which checks its room against the bytes of all of them. Under
    // pressure (where the table lets one expansion through) or when the table refuses, the files go one at a time,
    // each run registering on its own and answering the refusal as it always has.
    VyrnStorageControlService storage(s.config, tickDb);
    StorageExpansionGuard registration;
    std::unique_ptr<VyrnFinalizeExpansionShare> share;
    if (width > 1) {
        QString expansionErr;
        if (storage.beginExpansion({QStringLiteral("data"), QStringLiteral("archive")}, &registration,
                                   &expansionErr) &&
            !registration.underPressure())
            share = std::make_unique<VyrnFinalizeExpansionShare>();
        else
            registration.release();
    }
    {
        const std::lock_guard<std::mutex> lock(s.mutex);
        s.share = share.get();
        s.runWidth = share ? width : 1;
        s.settled = true;
    }
    s.refilled.notify_all();
    std::unique_lock<std::mutex> lock(s.mutex);
    s.done.wait(lock, [&] { return s.active == 0; });
    s.share = nullptr;
    s.stop = nullptr;
    if (more)
        *more = s.budgetSpent && s.firstErr.isEmpty();
    if (!s.firstErr.isEmpty()) {
        if (err)
            *err = s.firstErr;
        return false;
    }
    return true;
}
