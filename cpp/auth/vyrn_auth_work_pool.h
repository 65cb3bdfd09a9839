// The bounded pool the password-verifying identity routes run their work on, off the HTTP event-loop threads: at
// most 4 threads that never retire, and 64 admission permits counting running and waiting work together. A
// request that finds no permit is refused at once instead of queueing without bound.
#pragma once

#include <QHash>
#include <QMutex>
#include <QSemaphore>
#include <QString>
#include <QThreadPool>

#include <functional>

class AuthenticationWorkPool : public QThreadPool {
public:
    static constexpr int kThreads = 4;
    static constexpr int kPermits = 64;
    // One client address holds at most this many permits, so a single address cannot crowd everybody else out.
    static constexpr int kPermitsPerAddress = kPermits / 4;

    // No parent object; threads and permits fixed here.
    explicit AuthenticationWorkPool(int threads = kThreads, int permits = kPermits);
    // Waits without a time limit until every admitted work item has run.
    ~AuthenticationWorkPool() override;

    // Takes one permit without waiting; false when all are taken.
    bool tryAdmit();
    // Runs admitted work on a pool thread at priority 0 (first in, first out). The permit tryAdmit took is given
    // back when the work ends, also when it ends by an exception (which is logged and goes no further).
    void startAdmitted(std::function<void()> work);
    // The same for a request from a client address: false also when that address already holds
    // kPermitsPerAddress permits. Work admitted this way must be started with startAdmittedFrom, same address.
    bool tryAdmitFrom(const QString& clientAddress);
    void startAdmittedFrom(const QString& clientAddress, std::function<void()> work);
    int availablePermits() const;
    int permitsHeldBy(const QString& clientAddress) const;

private:
    friend class AuthenticationWorkItemRunnable;
    void releaseAddress(const QString& clientAddress);

    QSemaphore admission_;
    mutable QMutex addressMutex_;
    QHash<QString, int> permitsByAddress_;
};

// The process's one pool, created on first use (thread-safe) and never destroyed.
AuthenticationWorkPool& authenticationWorkPool();
