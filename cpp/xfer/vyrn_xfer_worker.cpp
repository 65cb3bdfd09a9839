#include "xfer/vyrn_xfer_worker.h"

#include <QMutex>
#include <QMutexLocker>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace {

// Observers are set by tests before the threads start and read by passes on the worker threads.
QMutex g_observerMutex;
std::function<void()> g_xferObserver;
std::function<void()> g_finalizeObserver;

void notify(const std::function<void()>& slot) {
    std::function<void()> observer;
    {
        QMutexLocker lock(&g_observerMutex);
        observer = slot;
    }
    if (observer)
        observer();
}

// The configuration guarantees at least 1 ms; a 0 ms repeating timer would spin the thread.
int pollInterval(const VyrnConfig& config) {
    return std::max(config.xfer.pollIntervalMs, 1);
}

} // namespace

VyrnXferWorker::VyrnXferWorker(const VyrnConfig& config, QObject* parent) : QObject(parent), config(config) {}

VyrnXferWorker::~VyrnXferWorker() = default;

void VyrnXferWorker::setTickObserverForTesting(std::function<void()> observer) {
    QMutexLocker lock(&g_observerMutex);
    g_xferObserver = std::move(observer);
}

void VyrnXferWorker::start() {
    if (timer)
        return;
    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &VyrnXferWorker::tick);
    timer->start(pollInterval(config));
    QTimer::singleShot(0, this, &VyrnXferWorker::tick);
}

void VyrnXferWorker::tick() {
    // A pass that waits in a local event loop lets the timer re-enter here; such a call is dropped.
    if (running)
        return;
    running = true;
    notify(g_xferObserver);
    running = false;
}

VyrnXferFinalizeWorker::VyrnXferFinalizeWorker(const VyrnConfig& config, QObject* parent)
    : QObject(parent), config(config) {}

VyrnXferFinalizeWorker::~VyrnXferFinalizeWorker() = default;

void VyrnXferFinalizeWorker::setTickObserverForTesting(std::function<void()> observer) {
    QMutexLocker lock(&g_observerMutex);
    g_finalizeObserver = std::move(observer);
}

void VyrnXferFinalizeWorker::requestStop() {
    stopRequested.store(true);
}

void VyrnXferFinalizeWorker::start() {
    if (timer || stopRequested.load())
        return;
    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &VyrnXferFinalizeWorker::tick);
    timer->start(pollInterval(config));
    QTimer::singleShot(0, this, &VyrnXferFinalizeWorker::tick);
}

void VyrnXferFinalizeWorker::stop() {
    stopRequested.store(true);
    if (timer)
        timer->stop();
}

void VyrnXferFinalizeWorker::tick() {
    if (running || stopRequested.load())
        return;
    running = true;
    notify(g_finalizeObserver);
    running = false;
}
