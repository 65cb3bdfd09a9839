// The stream lanes: single threads that run stream body readers off the I/O loops. Made as bodies need them and never
// destroyed, like the other process-wide pools; a lane idles on its condition variable when it has nothing to do.
#include "http/http_internal.h"

#include <QtDebug>

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <system_error>
#include <thread>

namespace zhttp::detail {

namespace {

// Runs stream body readers on a limited set of detached threads, away from the I/O loops. A body
// takes a lane number, posts its work there and gives the number back; as a lane is one thread
// with a first-in, first-out queue, the work of one body runs in order and one piece at a time.
// Lanes keeps the table of threads and the count of bodies on each, from which chooseStreamLane
// picks. The finish functions bring a reader its final call on a lane, and waitForStreamLanes lets
// queued work run out within a time limit.
class Lane {
public:
    // The detached thread keeps using this object, so a lane must not be destroyed once it has
    // started.
    Lane() {
        std::thread worker([this] { run(); });
        pthread_setname_np(worker.native_handle(), "http-stream");
        worker.detach();
    }
    void post(std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(work));
        }
        wake_.notify_one();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return !queue_.empty(); });
                // The work is moved out and the lock dropped before it runs, so posting does not
                // wait for a slow reader.
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            // An exception leaving the thread function would end the whole process.
            try {
                work();
            } catch (...) {
                qWarning("HTTP stream lane work threw");
            }
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
};

// The lanes made so far, in a fixed table so that posting to a lane takes no lock between bodies; a lane is made
// (and its slot filled) under the mutex, before any body is given its number.
class Lanes {
public:
    static Lanes& instance() {
        // Left on the heap for good, so lane threads still running during static destruction do
        // not lose it.
        static Lanes* all = new Lanes();
        return *all;
    }
    std::size_t take() {
        std::lock_guard lock(mutex_);
        const std::size_t made = made_.load(std::memory_order_relaxed);
        std::vector<std::size_t> bodies(made);
        for (std::size_t i = 0; i < made; ++i)
            bodies[i] = bodies_[i];
        // A result equal to made asks for a new lane; a smaller one names an existing lane.
        std::size_t lane = chooseStreamLane(bodies, kMaxStreamLanes);
        if (lane == made) {
            try {
                lanes_[lane] = new Lane();
                // Stored after the slot is filled: a thread that reads the new count with acquire
                // also sees the pointer.
                made_.store(made + 1, std::memory_order_release);
            } catch (const std::system_error&) {
                // With made as the cap, the second choice must fall on an existing lane. With no
                // lane at all there is nothing to share, so the error goes to the caller.
                if (made == 0)
                    throw;
                qWarning("HTTP stream lane could not start a thread; the body shares a lane");
                lane = chooseStreamLane(bodies, made);
            }
        }
        ++bodies_[lane];
        return lane;
    }
    void release(std::size_t lane) {
        std::lock_guard lock(mutex_);
        if (lane < kMaxStreamLanes && bodies_[lane] > 0)
            --bodies_[lane];
    }
    // Lane numbers come from take(), so the lane is made and its slot no longer changes.
    Lane& lane(std::size_t lane) { return *lanes_[std::min(lane, made_.load(std::memory_order_acquire) - 1)]; }
    std::size_t made() const { return made_.load(std::memory_order_acquire); }
    std::size_t bodies() {
        std::lock_guard lock(mutex_);
        std::size_t all = 0;
        for (std::size_t i = 0; i < kMaxStreamLanes; ++i)
            all += bodies_[i];
        return all;
    }

private:
    std::mutex mutex_;
    std::atomic<std::size_t> made_{0};
    Lane* lanes_[kMaxStreamLanes] = {};
    std::size_t bodies_[kMaxStreamLanes] = {};  // under the mutex
};

// Swallowing the exception lets the caller's next step, such as releasing the lane, still happen.
void callFinal(const HttpStreamReader& reader) {
    try {
        reader(nullptr, 0);
    } catch (...) {
        qWarning("HTTP stream body reader threw on its final call");
    }
}

}  // namespace

// An idle lane comes first, then a new one below the cap, then the least loaded. {2, 0, 1} gives
// 1; {2, 1} gives 2 (a new lane) with cap 4, but 1 with cap 2.
std::size_t chooseStreamLane(const std::vector<std::size_t>& bodiesByLane, std::size_t cap) {
    std::size_t fewest = 0;
    for (std::size_t i = 0; i < bodiesByLane.size(); ++i) {
        if (bodiesByLane[i] == 0)
            return i;
        if (bodiesByLane[i] < bodiesByLane[fewest])
            fewest = i;
    }
    if (bodiesByLane.size() < cap || bodiesByLane.empty())
        return bodiesByLane.size();
    return fewest;
}

std::size_t takeStreamLane() {
    return Lanes::instance().take();
}

void releaseStreamLane(std::size_t lane) {
    Lanes::instance().release(lane);
}

std::size_t streamLaneCount() {
    return Lanes::instance().made();
}

std::size_t streamLaneBodies() {
    return Lanes::instance().bodies();
}

void postToStreamLane(std::size_t lane, std::function<void()> work) {
    Lanes::instance().lane(lane).post(std::move(work));
}

void finishStreamJob(const std::shared_ptr<StreamJob>& job) {
    if (!job)
        return;
    // Raised at once on the calling thread, while the final call queues behind work already posted
    // to the lane.
    job->dropped.store(true, std::memory_order_relaxed);
    postToStreamLane(job->lane, [job] {
        if (job->finished)
            return;
        // Tested and set on the job's lane, so several calls for one job lead to one final call
        // here without a lock.
        job->finished = true;
        // Moved into a local so that whatever the reader holds is released when this work ends,
        // even if the job lives on.
        HttpStreamReader reader = std::move(job->reader);
        job->reader = nullptr;
        if (reader)
            callFinal(reader);
    });
}

// For a reader that has no job and so no lane yet: it borrows one just for the final call.
void finishUndeliveredStream(HttpStreamReader reader) {
    if (!reader)
        return;
    const std::size_t lane = takeStreamLane();
    postToStreamLane(lane, [lane, reader = std::move(reader)] {
        callFinal(reader);
        releaseStreamLane(lane);
    });
}

// Queues a marker on each lane; when it fires, the work posted there earlier has run. The limit
// covers all lanes together. Called from a lane, it would wait for itself until the limit.
void waitForStreamLanes(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<std::future<void>> markers;
    const std::size_t lanes = streamLaneCount();
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        // Shared, because std::function needs a copyable callable and the marker may fire after
        // this function has given up.
        auto done = std::make_shared<std::promise<void>>();
        markers.push_back(done->get_future());
        postToStreamLane(lane, [done] { done->set_value(); });
    }
    for (auto& marker : markers) {
        if (marker.wait_until(deadline) != std::future_status::ready) {
            qWarning("HTTP stream lanes still busy at shutdown; not waiting longer");
            return;
        }
    }
}

}  // namespace zhttp::detail
