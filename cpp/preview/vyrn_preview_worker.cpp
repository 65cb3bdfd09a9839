#include "preview/vyrn_preview_worker.h"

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

VyrnPreviewWorker::VyrnPreviewWorker(const VyrnConfig& config, QObject* parent) : QObject(parent), config(config) {}

VyrnPreviewWorker::~VyrnPreviewWorker() = default;

void VyrnPreviewWorker::setTickObserverForTesting(std::function<void()> observer) {
    QMutexLocker lock(&g_observerMutex);
    g_observer = std::move(observer);
}

void VyrnPreviewWorker::start() {
    if (timer)
        return;
    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &VyrnPreviewWorker::tick);
    // Office conversions take seconds each: never poll more often than once a second.
    timer->start(std::max(config.xfer.pollIntervalMs, 1000));
    QTimer::singleShot(0, this, &VyrnPreviewWorker::tick);
}

void VyrnPreviewWorker::tick() {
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
