// The object-storage delivery worker: claims one due delivery per pass on a thread of its own, driven by
// its own timer, and works it on a private connection opened for the pass.
#pragma once

#include "core/vyrn_timer_worker.h"

class VyrnObjectStorageWorker : public VyrnTimerWorker {
    Q_OBJECT
public:
    explicit VyrnObjectStorageWorker(const VyrnConfig& config, QObject* parent = nullptr);

    // Test seam, process-wide: called on the worker thread by every pass that runs.
    static void setTickObserverForTesting(std::function<void()> observer);

protected:
    void runPass() override;
};
