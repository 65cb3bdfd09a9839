#include "auth/vyrn_auth_work_pool.h"

#include <QRunnable>
#include <QtGlobal>

#include <exception>
#include <utility>

class AuthenticationWorkItemRunnable : public QRunnable {
public:
    AuthenticationWorkItemRunnable(AuthenticationWorkPool* pool, std::function<void()> work)
        : pool_(pool), work_(std::move(work))
    {
        setAutoDelete(true);
    }
    // The permit goes back only once the work item, and whatever it holds, is gone.
    ~AuthenticationWorkItemRunnable() override
    {
        work_ = nullptr;
        pool_->admission_.release();
    }

    void run() override
    {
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
};

AuthenticationWorkPool::AuthenticationWorkPool(int threads, int permits) : QThreadPool(nullptr), admission_(permits)
{
    setMaxThreadCount(threads);
    setExpiryTimeout(-1);
}

AuthenticationWorkPool::~AuthenticationWorkPool()
{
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
