// The archive worker: on a thread of its own, driven by its own timer, it runs one due archive job per tick
// through the job step below, on a connection of the tick's own. The job rows are its only state.
#pragma once

#include "core/vyrn_timer_worker.h"

#include <QString>
#include <QStringList>

#include <functional>

class VyrnArchiveService;

class VyrnArchiveWorker : public VyrnTimerWorker {
    Q_OBJECT
public:
    explicit VyrnArchiveWorker(const VyrnConfig& config, QObject* parent = nullptr);

    // Test seam, process-wide: called on the worker thread by every pass that runs.
    static void setTickObserverForTesting(std::function<void()> observer);

protected:
    void runPass() override;

  private:
    int yieldedTicks = 0;  // consecutive ticks that gave way to a running storage expansion
};

// The timer interval: xfer.pollIntervalMs, at least 2000 ms.
int archiveWorkerIntervalMs(const VyrnConfig& config);

// The statements every idle step runs (the sweep of dead jobs and the candidate selection) as SQLite prepares them,
// for checks of their query plans.
QStringList archiveJobStepStatements();

// Handles due "archive_task" jobs one at a time until maxJobs (at least 1) were handled or none is due: selects,
// claims and runs each through VyrnArchiveService::archiveSuccessfulTaskIfNeeded, and completes, fails or (for a
// rate-limited run) re-queues it under its claim; a failed job, and one that waits for storage, is due again
// archive.retryDelaySec later. Jobs that died holding their last attempt are ended first, with
// their task's records still "running" set "failed". The number handled; an error that stops the call returns
// that number when at least 1, else -1, with the text in *err (may be null). *gaveWay (may be null) tells that the
// call stopped because a storage expansion of the archive volume was running.
int runArchiveJobStep(VyrnArchiveService& service, const QString& workerName, int maxJobs, QString* err,
                      bool* gaveWay = nullptr);
