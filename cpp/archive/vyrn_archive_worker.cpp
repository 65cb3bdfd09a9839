#include "archive/vyrn_archive_worker.h"

#include <QMutex>
#include <QMutexLocker>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace {

// Set by tests before the thread starts and read by passes on the worker thread.
QMutex g_observerMutex;
std::function<void()> g_observer;

} // namespace

VyrnArchiveWorker::VyrnArchiveWorker(const VyrnConfig& config, QObject* parent) : QObject(parent), config(config) {}

VyrnArchiveWorker::~VyrnArchiveWorker() = default;

void VyrnArchiveWorker::setTickObserverForTesting(std::function<void()> observer) {
    QMutexLocker lock(&g_observerMutex);
    g_observer = std::move(observer);
}

void VyrnArchiveWorker::start() {
    if (timer)
        return;
    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &VyrnArchiveWorker::tick);
    // Archive jobs are slow and rare: never poll more often than every two seconds.
    timer->start(std::max(config.xfer.pollIntervalMs, 2000));
    QTimer::singleShot(0, this, &VyrnArchiveWorker::tick);
}

void VyrnArchiveWorker::tick() {
    // A pass that waits in a local event loop lets the timer re-enter here; such a call is dropped.
    if (busy)
        return;
    busy = true;
    std::function<void()> observer;
    {
        QMutexLocker lock(&g_observerMutex);
        observer = g_observer;
    }
    if (observer)
        observer();
    busy = false;
}
