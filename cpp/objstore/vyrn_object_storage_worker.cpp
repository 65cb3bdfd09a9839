#include "objstore/vyrn_object_storage_worker.h"

#include <algorithm>
#include <utility>

namespace {

VyrnPassObserver g_observer;

} // namespace

// Deliveries wait on remote replies; polling faster than four times a second gains nothing.
VyrnObjectStorageWorker::VyrnObjectStorageWorker(const VyrnConfig& config, QObject* parent)
    : VyrnTimerWorker(config, std::max(config.objectStorageRecipients.pollIntervalMs, 250), parent) {}

void VyrnObjectStorageWorker::setTickObserverForTesting(std::function<void()> observer) {
    g_observer.set(std::move(observer));
}

void VyrnObjectStorageWorker::runPass() {
    g_observer.notify();
}
