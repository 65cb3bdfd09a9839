#include "gateway/vyrn_guarded_request_pool.h"

#include <QtDebug>

#include <pthread.h>

#include <chrono>
#include <exception>
#include <thread>

namespace
{

// How long the one idle thread watches the queue before it sleeps: about one request's turn-around at the I/O
// thread, short enough that an idle server burns next to nothing.
constexpr auto kWatch = std::chrono::microseconds(30);

inline void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

VyrnGuardedRequestPool::VyrnGuardedRequestPool(int maxThreads) : max_(maxThreads < 1 ? 1 : maxThreads)
{
}

int VyrnGuardedRequestPool::threadCount() const
{
    const std::lock_guard lock(mutex_);
    return threads_;
}

void VyrnGuardedRequestPool::enqueue(std::unique_ptr<Work> work)
{
    Sleeper* wake = nullptr;
    bool spawn = false;
    {
        const std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
        queued_.store(int(queue_.size()), std::memory_order_relaxed);
        // Every queued item needs a thread on its way to the queue: a woken or new one, or the watching one.
        if (int(queue_.size()) > waking_ + spinning_) {
            if (!sleeping_.empty()) {
                wake = sleeping_.back();
                sleeping_.pop_back();
                ++waking_;
            } else if (threads_ < max_) {
                ++threads_;
                ++waking_;
                spawn = true;
            }
        }
    }
    if (wake) {
        wake->woken.store(1, std::memory_order_release);
        wake->woken.notify_one();
    }
    if (spawn) {
        // Named by itself before it takes any work: a new thread starts with its creator's name.
        std::thread([this] {
            pthread_setname_np(pthread_self(), "guarded-request");
            serve();
        }).detach();
    }
}

void VyrnGuardedRequestPool::waitForDone()
{
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void VyrnGuardedRequestPool::serve()
{
    Sleeper self;
    std::unique_lock lock(mutex_);
    --waking_;
    for (;;) {
        if (!queue_.empty()) {
            std::unique_ptr<Work> work = std::move(queue_.front());
            queue_.pop_front();
            queued_.store(int(queue_.size()), std::memory_order_relaxed);
            ++running_;
            lock.unlock();
            try {
                work->run();
            } catch (const std::exception& e) {
                qWarning("guarded request work threw: %s", e.what());
            } catch (...) {
                qWarning("guarded request work threw a non-standard exception");
            }
            work.reset();  // what it holds goes before the lock is taken again
            lock.lock();
            if (--running_ == 0 && queue_.empty())
                done_.notify_all();
            continue;
        }
        if (spinning_ == 0) {
            ++spinning_;
            lock.unlock();
            const auto until = std::chrono::steady_clock::now() + kWatch;
            while (queued_.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < until)
                relax();
            lock.lock();
            --spinning_;
            if (!queue_.empty())
                continue;
        }
        self.woken.store(0, std::memory_order_relaxed);
        sleeping_.push_back(&self);
        lock.unlock();
        while (self.woken.load(std::memory_order_acquire) == 0)
            self.woken.wait(0, std::memory_order_acquire);
        lock.lock();
        --waking_;
    }
}
