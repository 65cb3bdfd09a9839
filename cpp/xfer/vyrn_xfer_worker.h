// The node-to-node transfer workers: VyrnXferWorker drives the chunk transfer passes and
// VyrnXferFinalizeWorker the task pipeline's background steps (decrypt jobs, finalizations, approval
// submissions, stale finalizations, cancelled-task clean-up). Each lives on a thread of its own and is driven
// by its own timer; the finalizations run on the finalize pool's workers, which the finalize worker waits for.
#pragma once

#include "core/vyrn_timer_worker.h"
#include "xfer/vyrn_peer_file_client.h"
#include "xfer/vyrn_xfer_service.h"

#include <QList>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class VyrnTaskService;
class VyrnFinalizePool;

// The operations one transfer tick runs, in its order; the worker binds them to a transfer service.
struct VyrnXferTickSteps {
    std::function<int(QString* err)> sendPendingTransferRequests;
    std::function<QList<VyrnChunkPullJob>(int limit, QString* err)> claimMissingChunks;
    std::function<bool(const VyrnChunkPullJob& job, QString* err)> pullClaimedChunk;
    std::function<bool(const VyrnChunkPullJob& job, const QString& code, qint64 retryAfterMs, QString* err)>
        beginPrerequisiteWait;
    std::function<bool(qint64 taskPk, const QString& code, QString* err)> scheduleXferRetry;
    std::function<int(QString* err)> ackFinishedReceiveTasks;
    // Optional steps (a tick without them does without): a pull that could not reach its peer (without it, a
    // counted retry), the sender's questions about the offers it accepted, and the receiver's reports of the
    // tasks it gave up.
    std::function<bool(const VyrnChunkPullJob& job, const QString& code, QString* err)> schedulePeerWait;
    std::function<int(QString* err)> checkAcceptedOffers;
    std::function<int(QString* err)> reportFailedReceiveTasks;
};

// The steps of a service.
VyrnXferTickSteps xferTickSteps(VyrnXferService& service);

// One transfer tick: send and ask about accepted offers, then (only without an error) claim and pull chunks,
// sorting every failed pull into a wait or a retry, then (still without an error) acknowledge and report the tasks
// given up. The number of chunks pulled; the first step error
// is left in *err.
int runXferTick(const VyrnXferTickSteps& steps, int xferConcurrency, QString* err);

class VyrnXferWorker : public VyrnTimerWorker {
    Q_OBJECT
public:
    explicit VyrnXferWorker(const VyrnConfig& config, QObject* parent = nullptr);

    // Test seam, process-wide: called on the worker thread by every pass that runs.
    static void setTickObserverForTesting(std::function<void()> observer);
    // Tests, process-wide: replaces the steps a tick binds to its transfer service (empty: the service's own).
    static void setTickStepsForTesting(std::function<VyrnXferTickSteps(VyrnXferService&)> steps);

  protected:
    void runPass() override;

  private:
    // Peer connections kept for chunk downloads.
    VyrnPeerConnectionPool peerConnections;
};

class VyrnXferFinalizeWorker : public VyrnTimerWorker {
    Q_OBJECT
public:
    explicit VyrnXferFinalizeWorker(const VyrnConfig& config, QObject* parent = nullptr);
    // Ends the pool's workers, which a pass leaves idle.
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
    // The ready files on the pool's workers, then the claims of this process that no run holds any more.
    void processPendingFinalizations(VyrnTaskService& tasks, const QSqlDatabase& db, QString* err);
    void processStaleFinalizations(VyrnTaskService& tasks, QString* err);

    std::atomic<bool> stopRequested{false};
    std::atomic<bool> wakeQueued{false};
    // Made by the first pass and ended by stop(), both on the worker's thread.
    std::unique_ptr<VyrnFinalizePool> pool;
};
