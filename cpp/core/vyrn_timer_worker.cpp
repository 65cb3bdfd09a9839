#include "core/vyrn_timer_worker.h"

#include <QMutexLocker>
#include <QTimer>

#include <algorithm>
#include <utility>

void VyrnPassObserver::set(std::function<void()> newObserver) {
    QMutexLocker lock(&mutex);
    observer = std::move(newObserver);
}

void VyrnPassObserver::notify() {
    std::function<void()> current;
    {
        QMutexLocker lock(&mutex);
        current = observer;
    }
    if (current)
        current();
}

// A 0 ms repeating timer would spin the thread; the configuration guarantees at least 1 ms anyway.
VyrnTimerWorker::VyrnTimerWorker(const VyrnConfig& config, int intervalMs, QObject* parent)
    : QObject(parent), config(config), intervalMs(std::max(intervalMs, 1)) {}

VyrnTimerWorker::~VyrnTimerWorker() = default;

void VyrnTimerWorker::start() {
    if (timer || !mayRun())
        return;
    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &VyrnTimerWorker::tick);
    timer->start(intervalMs);
    QTimer::singleShot(0, this, &VyrnTimerWorker::tick);
}

void VyrnTimerWorker::tick() {
    // A pass that waits in a local event loop lets the timer re-enter here; such a call is dropped.
    if (running || !mayRun())
        return;
    running = true;
    runPass();
    running = false;
}

void VyrnTimerWorker::stopTimer() {
    if (timer)
        timer->stop();
}

void VyrnTimerWorker::setTimerInterval(int ms)
{
    if (timer)
        timer->start(std::max(ms, 1));
}
