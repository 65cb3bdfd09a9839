/*
 * Runs work on a pool in two steps: the caller first takes a permit without blocking, then hands
 * over the work, and the runnable that wraps it returns the permit from its destructor. A
 * semaphore carries the total, and a mutex-guarded table counts permits by address for work
 * admitted that way. Each start must follow one successful admission of the same kind, or permits
 * would be returned that were never taken.
 */
#include "auth/vyrn_auth_work_pool.h"

#include <QRunnable>
#include <QtGlobal>

#include <exception>
#include <utility>

class AuthenticationWorkItemRunnable : public QRunnable {
public:
    AuthenticationWorkItemRunnable(AuthenticationWorkPool* pool, std::function<void()> work, bool byAddress = false,
                                   QString clientAddress = QString())
        : pool_(pool), work_(std::move(work)), byAddress_(byAddress), clientAddress_(std::move(clientAddress))
    {
        setAutoDelete(true);
    }
    // The permit goes back only once the work item, and whatever it holds, is gone.
    ~AuthenticationWorkItemRunnable() override
    {
        work_ = nullptr;
        // The address count drops before the shared permit does, so the counts never add up to
        // more than the permits taken.
        if (byAddress_)
            pool_->releaseAddress(clientAddress_);
        pool_->admission_.release();
    }

    void run() override
    {
        // Qt does not support exceptions that leave run(), and the runnable is deleted only after
        // run() returns, so catching here also gets the permit back.
        try {
            work_();
        } catch (const std::exception& e) {
            qWarning("authentication work item failed: %s", e.what());
        } catch (...) {
            qWarning("authentication work item failed with an unknown exception");
        }
    }

private:
    AuthenticationWorkPool* pool_;
    std::function<void()> work_;
    bool byAddress_;
    QString clientAddress_;
};

AuthenticationWorkPool::AuthenticationWorkPool(int threads, int permits) : QThreadPool(nullptr), admission_(permits)
{
    setMaxThreadCount(threads);
    setExpiryTimeout(-1);
}

AuthenticationWorkPool::~AuthenticationWorkPool()
{
    // Runnables still use the semaphore and the address table, which are destroyed before the base
    // class destructor would do its own waiting.
    waitForDone();
}

bool AuthenticationWorkPool::tryAdmit()
{
    return admission_.tryAcquire(1);
}

void AuthenticationWorkPool::startAdmitted(std::function<void()> work)
{
    start(new AuthenticationWorkItemRunnable(this, std::move(work)), 0);
}

bool AuthenticationWorkPool::tryAdmitFrom(const QString& clientAddress)
{
    QMutexLocker lock(&addressMutex_);
    int& held = permitsByAddress_[clientAddress];
    // The address limit is tested first, so a refusal there takes no shared permit. With 64
    // permits in the constant the limit is 16: a request that finds 15 held passes, one that finds
    // 16 does not.
    if (held >= kPermitsPerAddress || !admission_.tryAcquire(1)) {
        // The lookup above inserted a zero entry for a new address; removing it keeps refused
        // addresses from filling the table.
        if (held == 0)
            permitsByAddress_.remove(clientAddress);
        return false;
    }
    ++held;
    return true;
}

void AuthenticationWorkPool::startAdmittedFrom(const QString& clientAddress, std::function<void()> work)
{
    start(new AuthenticationWorkItemRunnable(this, std::move(work), true, clientAddress), 0);
}

void AuthenticationWorkPool::releaseAddress(const QString& clientAddress)
{
    QMutexLocker lock(&addressMutex_);
    const auto it = permitsByAddress_.find(clientAddress);
    if (it != permitsByAddress_.end() && --it.value() <= 0)
        permitsByAddress_.erase(it);
}

int AuthenticationWorkPool::permitsHeldBy(const QString& clientAddress) const
{
    QMutexLocker lock(&addressMutex_);
    return permitsByAddress_.value(clientAddress, 0);
}

int AuthenticationWorkPool::availablePermits() const
{
    return admission_.available();
}

AuthenticationWorkPool& authenticationWorkPool()
{
    // Never destroyed: joining the pool's threads during static destruction would run their thread-exit
    // clean-up (cached database connections) after Qt's own globals are gone. The process ends them instead.
    static AuthenticationWorkPool* pool = new AuthenticationWorkPool;
    return *pool;
}
