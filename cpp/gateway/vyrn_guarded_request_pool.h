// The threads guarded requests run on: a fixed number that never retire, started on first need, running work in
// the order it was queued. Made for handing one request at a time from an I/O thread: the queueing thread wakes a
// sleeping thread only when no thread is already on its way to the queue, and only after it has let go of the
// queue lock, so the woken thread never waits for that lock; a thread that finishes its work takes the next queued
// item without sleeping; and one idle thread at a time watches the queue for a short while before it sleeps, so
// a request that follows closely needs no wake at all.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

class VyrnGuardedRequestPool
{
  public:
    explicit VyrnGuardedRequestPool(int maxThreads);
    // Never destroyed once threads run: they wait on this object for ever.
    ~VyrnGuardedRequestPool() = default;
    VyrnGuardedRequestPool(const VyrnGuardedRequestPool&) = delete;
    VyrnGuardedRequestPool& operator=(const VyrnGuardedRequestPool&) = delete;

    // Queues work, a callable that may be move-only (first in, first out); it runs on a pool thread as soon as one
    // is free. An exception it throws is logged and goes no further.
    template <class F> void start(F&& work)
    {
        enqueue(std::make_unique<Callable<std::decay_t<F>>>(std::forward<F>(work)));
    }
    // Waits until nothing is queued and nothing runs.
    void waitForDone();
    int maxThreadCount() const
    {
        return max_;
    }
    // Threads started so far (at most maxThreadCount()).
    int threadCount() const;

  private:
    struct Work {
        virtual ~Work() = default;
        virtual void run() = 0;
    };
    template <class F> struct Callable final : Work {
        explicit Callable(F f) : call(std::move(f))
        {
        }
        void run() override
        {
            call();
        }
        F call;
    };
    struct Sleeper {
        std::atomic<int> woken{0};
    };
    void enqueue(std::unique_ptr<Work> work);
    void serve();

    const int max_;
    mutable std::mutex mutex_;
    std::condition_variable done_;
    std::deque<std::unique_ptr<Work>> queue_;
    std::vector<Sleeper*> sleeping_;  // the most recent sleeper last: woken first, its caches still warm
    int threads_ = 0;
    int running_ = 0;
    int waking_ = 0;              // woken or started, not yet back at the queue
    int spinning_ = 0;            // watching the queue before sleeping (one at most)
    std::atomic<int> queued_{0};  // the queue's length, for the watching thread
};
