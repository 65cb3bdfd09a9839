// The archive worker: claims due archive jobs one at a time on a thread of its own, driven by its own
// timer. In this build a pass has no work to do yet.
#pragma once

#include "core/vyrn_timer_worker.h"

class VyrnArchiveWorker : public VyrnTimerWorker {
    Q_OBJECT
public:
    explicit VyrnArchiveWorker(const VyrnConfig& config, QObject* parent = nullptr);

    // Test seam, process-wide: called on the worker thread by every pass that runs.
    static void setTickObserverForTesting(std::function<void()> observer);

protected:
    void runPass() override;
};
