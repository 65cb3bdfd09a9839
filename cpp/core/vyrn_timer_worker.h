// The shape every background worker shares: an object moved to a thread of its own, driven by a repeating
// timer that lives on that thread, running one pass at a time. Subclasses supply the pass.
#pragma once

#include "core/vyrn_config.h"

#include <QMutex>
#include <QObject>

#include <functional>

QT_BEGIN_NAMESPACE
class QTimer;
QT_END_NAMESPACE

// A process-wide callback that tests set before the worker threads start; passes call it on their thread.
class VyrnPassObserver {
public:
    void set(std::function<void()> observer);
    void notify();

private:
    QMutex mutex;
    std::function<void()> observer;
};

class VyrnTimerWorker : public QObject {
    Q_OBJECT
public:
    ~VyrnTimerWorker() override;

public Q_SLOTS:
    // Must run on the worker's own thread (connected to its started signal), so that the timer and every
    // pass run there. Idempotent: creates the repeating timer once and queues an immediate first pass.
    void start();
    void tick();

protected:
    VyrnTimerWorker(const VyrnConfig& config, int intervalMs, QObject* parent);

    // False keeps start from arming the timer and tick from running a pass.
    virtual bool mayRun() const { return true; }
    virtual void runPass() = 0;
    void stopTimer();
    // Changes the repeating interval from now on (restarting the wait); before start it does nothing.
    void setTimerInterval(int ms);

    const VyrnConfig config;

private:
    const int intervalMs;
    QTimer* timer = nullptr;
    bool running = false;
};
