#include "archive/vyrn_archive_worker.h"

#include <algorithm>
#include <utility>

namespace {

VyrnPassObserver g_observer;

} // namespace

// Archive jobs are slow and rare: never poll more often than every two seconds.
VyrnArchiveWorker::VyrnArchiveWorker(const VyrnConfig& config, QObject* parent)
    : VyrnTimerWorker(config, std::max(config.xfer.pollIntervalMs, 2000), parent) {}

void VyrnArchiveWorker::setTickObserverForTesting(std::function<void()> observer) {
    g_observer.set(std::move(observer));
}

void VyrnArchiveWorker::runPass() {
    g_observer.notify();
}
