// The preview worker: runs queued Office-to-PDF preview jobs one at a time on a thread of its own, driven
// by its own timer; a pass runs at most one job and may block the thread for a conversion (about 70 s).
#pragma once

#include "core/vyrn_timer_worker.h"

class VyrnPreviewWorker : public VyrnTimerWorker {
    Q_OBJECT
public:
    explicit VyrnPreviewWorker(const VyrnConfig& config, QObject* parent = nullptr);

    // Test seam, process-wide: called on the worker thread by every pass that runs.
    static void setTickObserverForTesting(std::function<void()> observer);

protected:
    void runPass() override;
};
