#include "preview/vyrn_preview_worker.h"

#include <algorithm>
#include <utility>

namespace {

VyrnPassObserver g_observer;

} // namespace

// Office conversions take seconds each: never poll more often than once a second.
VyrnPreviewWorker::VyrnPreviewWorker(const VyrnConfig& config, QObject* parent)
    : VyrnTimerWorker(config, std::max(config.xfer.pollIntervalMs, 1000), parent) {}

void VyrnPreviewWorker::setTickObserverForTesting(std::function<void()> observer) {
    g_observer.set(std::move(observer));
}

void VyrnPreviewWorker::runPass() {
    g_observer.notify();
}
