// The bounded pool the password-verifying identity routes run their work on, off the HTTP event-loop threads: at
// most 4 threads that never retire, and 64 admission permits counting running and waiting work together. A
// request that finds no permit is refused at once instead of queueing without bound.
#pragma once

#include <QSemaphore>
#include <QThreadPool>

#include <functional>

class AuthenticationWorkPool : public QThreadPool {
public:
    static constexpr int kThreads = 4;
    static constexpr int kPermits = 64;

    // No parent object; threads and permits fixed here.
    explicit AuthenticationWorkPool(int threads = kThreads, int permits = kPermits);
    // Waits without a time limit until every admitted work item has run.
    ~AuthenticationWorkPool() override;

    // Takes one permit without waiting; false when all are taken.
    bool tryAdmit();
    // Runs admitted work on a pool thread at priority 0 (first in, first out). The permit tryAdmit took is given
    // back when the work ends, also when it ends by an exception (which is logged and goes no further).
    void startAdmitted(std::function<void()> work);
    int availablePermits() const;

private:
    friend class AuthenticationWorkItemRunnable;
    QSemaphore admission_;
};

// The process's one pool, created on first use (thread-safe) and never destroyed.
AuthenticationWorkPool& authenticationWorkPool();
