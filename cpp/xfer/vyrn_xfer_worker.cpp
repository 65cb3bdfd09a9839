#include "xfer/vyrn_xfer_worker.h"

#include "core/vyrn_finalize_wake.h"

#include "db/vyrn_db.h"
#include "task/vyrn_task.h"

#include <QMutex>
#include <QMutexLocker>
#include <QPointer>

#include <utility>

namespace {

VyrnPassObserver g_xferObserver;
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

VyrnXferWorker::VyrnXferWorker(const VyrnConfig& config, QObject* parent)
    : VyrnTimerWorker(config, config.xfer.pollIntervalMs, parent) {}

void VyrnXferWorker::setTickObserverForTesting(std::function<void()> observer) {
    g_xferObserver.set(std::move(observer));
}

void VyrnXferWorker::runPass() {
    g_xferObserver.notify();
}

VyrnXferFinalizeWorker::VyrnXferFinalizeWorker(const VyrnConfig& config, QObject* parent)
    : VyrnTimerWorker(config, config.xfer.pollIntervalMs, parent) {}

VyrnXferFinalizeWorker::~VyrnXferFinalizeWorker()
{
    setFinalizeWakeHandler({});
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
void VyrnXferFinalizeWorker::processPendingFinalizations(VyrnTaskService& tasks, QString* err) {
    QString passErr;
    if (!tasks.processPendingFinalizations(&passErr) && err)
        *err = passErr.isEmpty() ? QStringLiteral("pending_finalize_failed") : passErr;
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
                [&](QString* e) { processPendingFinalizations(tasks, e); },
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
