#include "xfer/vyrn_xfer_worker.h"

#include <utility>

namespace {

VyrnPassObserver g_xferObserver;
VyrnPassObserver g_finalizeObserver;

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

void VyrnXferFinalizeWorker::setTickObserverForTesting(std::function<void()> observer) {
    g_finalizeObserver.set(std::move(observer));
}

void VyrnXferFinalizeWorker::requestStop() {
    stopRequested.store(true);
}

void VyrnXferFinalizeWorker::stop() {
    stopRequested.store(true);
    stopTimer();
}

void VyrnXferFinalizeWorker::runPass() {
    g_finalizeObserver.notify();
}
