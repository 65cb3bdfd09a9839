#include "xfer/vyrn_xfer_worker.h"

#include "core/vyrn_finalize_wake.h"

#include "db/vyrn_db.h"
#include "policy/vyrn_rate_limit.h"
#include "task/vyrn_task.h"
#include "task/vyrn_task_finalize_pool.h"

#include <QMutex>
#include <QMutexLocker>
#include <QPointer>

#include <utility>

namespace {

VyrnPassObserver g_xferObserver;
QMutex g_tickStepsMutex;
std::function<VyrnXferTickSteps(VyrnXferService&)> g_tickSteps;
VyrnPassObserver g_finalizeObserver;
QMutex g_stepMutex;
std::function<void(int, QString*)> g_stepObserver;

void observeStep(int step, QString* err) {
    std::function<void(int, QString*)> observer;
    {
        QMutexLocker lock(&g_stepMutex);
        observer = g_stepObserver;
    }
    if (observer)
        observer(step, err);
}

} // namespace

VyrnXferTickSteps xferTickSteps(VyrnXferService& service)
{
    VyrnXferTickSteps steps;
    steps.sendPendingTransferRequests = [&service](QString* err) { return service.sendPendingTransferRequests(err); };
    steps.claimMissingChunks = [&service](int limit, QString* err) { return service.claimMissingChunks(limit, err); };
    steps.pullClaimedChunk = [&service](const VyrnChunkPullJob& job, QString* err) {
        return service.pullClaimedChunk(job, err);
    };
    steps.beginPrerequisiteWait = [&service](const VyrnChunkPullJob& job, const QString& code, qint64 ms,
                                             QString* err) {
        return service.beginPrerequisiteWait(job, code, ms, err);
    };
    steps.scheduleXferRetry = [&service](qint64 taskPk, const QString& code, QString* err) {
        return service.scheduleXferRetry(taskPk, code, err);
    };
    steps.ackFinishedReceiveTasks = [&service](QString* err) { return service.ackFinishedReceiveTasks(err); };
    steps.schedulePeerWait = [&service](const VyrnChunkPullJob& job, const QString& code, QString* err) {
        return service.schedulePeerWait(job, code, err);
    };
    steps.checkAcceptedOffers = [&service](QString* err) { return service.checkAcceptedOffers(err); };
    steps.reportFailedReceiveTasks = [&service](QString* err) { return service.reportFailedReceiveTasks(err); };
    return steps;
}

int runXferTick(const VyrnXferTickSteps& steps, int xferConcurrency, QString* err)
{
    QString tickErr;
    int pulled = 0;
    steps.sendPendingTransferRequests(&tickErr);
    if (tickErr.isEmpty() && steps.checkAcceptedOffers)
        steps.checkAcceptedOffers(&tickErr);
    if (tickErr.isEmpty()) {
        const QList<VyrnChunkPullJob> jobs = steps.claimMissingChunks(xferConcurrency, &tickErr);
        for (const VyrnChunkPullJob& job : jobs) {
            QString pullErr;
            if (steps.pullClaimedChunk(job, &pullErr)) {
                ++pulled;
                continue;
            }
            // The pull recorded its storage wait itself.
            if (pullErr == QLatin1String("storage_wait_scheduled"))
                continue;
            // A busy database is nobody's fault: the file's claim stays, a later tick takes the chunk again.
            if (VyrnXferService::isSqliteBusyText(pullErr))
                continue;
            if (isRateLimitedError(pullErr)) {
                bool ok = false;
                qint64 ms = pullErr.section(QLatin1Char(':'), 1, 1).toLongLong(&ok, 10);
                if (!ok)
                    ms = 1000;
                if (!steps.beginPrerequisiteWait(job, pullErr.section(QLatin1Char(':'), 0, 0), ms, &tickErr))
                    break;
                continue;
            }
            // A peer that did not answer at all is waited for before its failures count.
            if (steps.schedulePeerWait && VyrnXferService::isPeerUnreachableError(pullErr)) {
                if (!steps.schedulePeerWait(job, pullErr, &tickErr))
                    break;
                continue;
            }
            if (!steps.scheduleXferRetry(job.taskPk, pullErr.isEmpty() ? QStringLiteral("xfer_pull_failed") : pullErr,
                                         &tickErr))
                break;
        }
    }
    if (tickErr.isEmpty())
        steps.ackFinishedReceiveTasks(&tickErr);
    if (tickErr.isEmpty() && steps.reportFailedReceiveTasks)
        steps.reportFailedReceiveTasks(&tickErr);
    if (err)
        *err = tickErr;
    return pulled;
}

VyrnXferWorker::VyrnXferWorker(const VyrnConfig& config, QObject* parent)
    : VyrnTimerWorker(config, config.xfer.pollIntervalMs, parent) {}

void VyrnXferWorker::setTickObserverForTesting(std::function<void()> observer) {
    g_xferObserver.set(std::move(observer));
}

void VyrnXferWorker::setTickStepsForTesting(std::function<VyrnXferTickSteps(VyrnXferService&)> steps)
{
    QMutexLocker lock(&g_tickStepsMutex);
    g_tickSteps = std::move(steps);
}

void VyrnXferWorker::runPass() {
    g_xferObserver.notify();
    QString err;
    int pulled = 0;
    {
        // Each tick has a connection of its own, closed when the tick ends.
        VyrnDb handle(config);
        if (handle.open(&err)) {
            VyrnXferService service(config, handle.database(), &peerConnections);
            std::function<VyrnXferTickSteps(VyrnXferService&)> override;
            {
                QMutexLocker lock(&g_tickStepsMutex);
                override = g_tickSteps;
            }
            pulled =
                runXferTick(override ? override(service) : xferTickSteps(service), config.xfer.xferConcurrency, &err);
        }
    }
    if (!err.isEmpty())
        qWarning("xfer worker tick err %s", err.toLocal8Bit().constData());
    // Back to back while chunks flow, the poll interval as soon as a tick pulls nothing.
    setTimerInterval(pulled > 0 ? 1 : config.xfer.pollIntervalMs);
}

VyrnXferFinalizeWorker::VyrnXferFinalizeWorker(const VyrnConfig& config, QObject* parent)
    : VyrnTimerWorker(config, config.xfer.pollIntervalMs, parent) {}

VyrnXferFinalizeWorker::~VyrnXferFinalizeWorker()
{
    setFinalizeWakeHandler({});
    pool.reset();
}

void VyrnXferFinalizeWorker::requestWake()
{
    if (stopRequested.load() || wakeQueued.exchange(true))
        return;
    QPointer<VyrnXferFinalizeWorker> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (!self)
                return;
            // Cleared before the tick, so that a file made ready while this tick runs queues the next one.
            self->wakeQueued.store(false);
            self->tick();
        },
        Qt::QueuedConnection);
}

void VyrnXferFinalizeWorker::start()
{
    VyrnTimerWorker::start();
    if (stopRequested.load())
        return;
    setFinalizeWakeHandler([this] { requestWake(); });
}

void VyrnXferFinalizeWorker::setTickObserverForTesting(std::function<void()> observer) {
    g_finalizeObserver.set(std::move(observer));
}

void VyrnXferFinalizeWorker::requestStop() {
    stopRequested.store(true);
}

void VyrnXferFinalizeWorker::stop() {
    stopRequested.store(true);
    setFinalizeWakeHandler({});
    stopTimer();
    // No pass runs now (this is the pass's thread): the workers are idle, and end here.
    pool.reset();
}

void VyrnXferFinalizeWorker::setStepObserverForTesting(std::function<void(int, QString*)> observer) {
    QMutexLocker lock(&g_stepMutex);
    g_stepObserver = std::move(observer);
}

void VyrnXferFinalizeWorker::processPendingDownloadDecryptJobs(VyrnTaskService& tasks, QString* err) {
    QString decryptErr;
    tasks.processPendingDownloadDecryptJobs(QStringLiteral("download-decrypt-worker"), 5, &decryptErr);
    // Named apart from the finalize steps' own errors, so that an operator can tell the two kinds apart.
    if (!decryptErr.isEmpty() && err)
        *err = QStringLiteral("download_decrypt_step:%1").arg(decryptErr);
}
void VyrnXferFinalizeWorker::processPendingFinalizations(VyrnTaskService& tasks, const QSqlDatabase& db,
                                                         QString* err) {
    if (!pool)
        pool = std::make_unique<VyrnFinalizePool>(config, VyrnFinalizePool::workersFor(config));
    QString passErr;
    bool more = false;
    // A claim of this process whose run has returned (its release refused by a full database) is no run's: it is
    // taken over as a stale one would be, now rather than once it is old.
    if (!pool->runPass(db, &stopRequested, &more, &passErr) || !tasks.takeUpReturnedClaims(&passErr)) {
        if (err)
            *err = passErr.isEmpty() ? QStringLiteral("pending_finalize_failed") : passErr;
        return;
    }
    // The pass ran out of its time with files left: the next tick follows this one at once, after the tick's
    // other steps have had their turn.
    if (more)
        requestWake();
}

void VyrnXferFinalizeWorker::processStaleFinalizations(VyrnTaskService& tasks, QString* err) {
    QString passErr;
    if (!tasks.processStaleFinalizations(&passErr) && err)
        *err = passErr.isEmpty() ? QStringLiteral("stale_finalize_failed") : passErr;
}

void VyrnXferFinalizeWorker::runPass() {
    g_finalizeObserver.notify();
    QString err;
    {
        // Each tick has a connection of its own; the handle goes back to the thread's idle pool afterwards.
        VyrnDb handle(config);
        if (handle.open(&err)) {
            VyrnTaskService tasks(config, handle.database());
            // Every step reports through the one error text; the first one that leaves it set ends the tick, and
            // a stop request ends it between steps.
            const std::function<void(QString*)> steps[] = {
                [&](QString* e) { processPendingDownloadDecryptJobs(tasks, e); },
                [&](QString* e) { processPendingFinalizations(tasks, handle.database(), e); },
                [&](QString* e) { tasks.processPendingSendApprovals(e); },
                [&](QString* e) { processStaleFinalizations(tasks, e); },
                [&](QString* e) { tasks.processCancelledTaskCleanup(e); },
            };
            for (int i = 0; i < 5; ++i) {
                if (i > 0 && (!err.isEmpty() || stopRequested.load()))
                    break;
                observeStep(i + 1, &err);
                if (!err.isEmpty())
                    break;
                steps[i](&err);
            }
        }
    }
    if (!err.isEmpty())
        qWarning("finalize worker tick err %s", err.toLocal8Bit().constData());
}
