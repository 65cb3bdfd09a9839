// The node-to-node transfer workers: VyrnXferWorker drives the chunk transfer passes and
// VyrnXferFinalizeWorker the finalize passes of received files. Each lives on a thread of its own and is
// driven by its own timer; in this build a pass has no work to do yet.
#pragma once

#include "core/vyrn_config.h"

#include <QObject>

#include <atomic>
#include <functional>

QT_BEGIN_NAMESPACE
class QTimer;
QT_END_NAMESPACE

class VyrnXferWorker : public QObject {
    Q_OBJECT
public:
    explicit VyrnXferWorker(const VyrnConfig& config, QObject* parent = nullptr);
    ~VyrnXferWorker() override;

    // Test seam, process-wide: called on the worker thread by every pass that runs.
    static void setTickObserverForTesting(std::function<void()> observer);

public Q_SLOTS:
    // Must run on the worker's own thread (connected to its started signal), so that the timer and every
    // pass run there. Idempotent: creates the repeating timer once and queues an immediate first pass.
    void start();
    void tick();

private:
    VyrnConfig config;
    QTimer* timer = nullptr;
    bool running = false;
};

class VyrnXferFinalizeWorker : public QObject {
    Q_OBJECT
public:
    explicit VyrnXferFinalizeWorker(const VyrnConfig& config, QObject* parent = nullptr);
    ~VyrnXferFinalizeWorker() override;

    // Any thread, also while a pass runs: raises the stop flag, which a pass checks between its steps.
    // Shutdown calls it first, so that a long pass ends at its next step instead of holding up the stop.
    void requestStop();

    static void setTickObserverForTesting(std::function<void()> observer);

public Q_SLOTS:
    // As VyrnXferWorker::start; does nothing either when the timer exists or a stop was requested.
    void start();
    // Worker thread: raises the stop flag and stops the timer.
    void stop();
    void tick();

private:
    VyrnConfig config;
    QTimer* timer = nullptr;
    std::atomic<bool> stopRequested{false};
    bool running = false;
};
