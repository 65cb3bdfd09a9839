#include "objstore/vyrn_object_storage_worker.h"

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

VyrnObjectStorageWorker::VyrnObjectStorageWorker(const VyrnConfig& config, QObject* parent) : QObject(parent), config(config) {}

VyrnObjectStorageWorker::~VyrnObjectStorageWorker() = default;

void VyrnObjectStorageWorker::setTickObserverForTesting(std::function<void()> observer) {
    QMutexLocker lock(&g_observerMutex);
    g_observer = std::move(observer);
}

void VyrnObjectStorageWorker::start() {
    if (timer)
        return;
    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &VyrnObjectStorageWorker::tick);
    // Deliveries wait on remote replies; polling faster than four times a second gains nothing.
    timer->start(std::max(config.objectStorageRecipients.pollIntervalMs, 250));
    QTimer::singleShot(0, this, &VyrnObjectStorageWorker::tick);
}

void VyrnObjectStorageWorker::tick() {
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
