// The node-to-node transfer workers: VyrnXferWorker drives the chunk transfer passes and
// VyrnXferFinalizeWorker the task pipeline's background steps (decrypt jobs, finalizations, approval
// submissions, stale finalizations, cancelled-task clean-up). Each lives on a thread of its own and is driven
// by its own timer.
#pragma once

#include "core/vyrn_timer_worker.h"

#include <QString>

#include <atomic>
#include <functional>

class VyrnTaskService;

class VyrnXferWorker : public VyrnTimerWorker {
    Q_OBJECT
public:
    explicit VyrnXferWorker(const VyrnConfig& config, QObject* parent = nullptr);

    // Test seam, process-wide: called on the worker thread by every pass that runs.
    static void setTickObserverForTesting(std::function<void()> observer);

protected:
    void runPass() override;
};

class VyrnXferFinalizeWorker : public VyrnTimerWorker {
    Q_OBJECT
public:
    explicit VyrnXferFinalizeWorker(const VyrnConfig& config, QObject* parent = nullptr);
    ~VyrnXferFinalizeWorker() override;

    // Any thread: queues one tick on the worker's thread, unless one is queued already (a tick that is running
    // does not count: a file that became ready during it gets the next one). Once started, the worker answers
    // requestFinalizeWake() with this.
    void requestWake();

    // Any thread, also while a pass runs: raises the stop flag, which a pass checks between its steps.
    // Shutdown calls it first, so that a long pass ends at its next step instead of holding up the stop.
    void requestStop();

    static void setTickObserverForTesting(std::function<void()> observer);
    // Tests, process-wide: called on the worker thread before each of the five steps runs (1..5); an error it
    // writes counts as the step's own.
    static void setStepObserverForTesting(std::function<void(int step, QString* err)> observer);

public Q_SLOTS:
    // Worker thread: raises the stop flag, stops the timer and stops answering wake-up requests.
    void stop();
    // Worker thread (connected to the thread's start, hiding the base's): the timer, and from then on the wake-up
    // handler.
    void start();

protected:
    // After a stop request start arms nothing and no further pass runs.
    bool mayRun() const override { return !stopRequested.load(); }
    void runPass() override;

private:
    // The download decrypt jobs, up to five per tick under the owner "download-decrypt-worker".
    void processPendingDownloadDecryptJobs(VyrnTaskService& tasks, QString* err);
    void processPendingFinalizations(VyrnTaskService& tasks, QString* err);
    void processStaleFinalizations(VyrnTaskService& tasks, QString* err);

    std::atomic<bool> stopRequested{false};
    std::atomic<bool> wakeQueued{false};
};
