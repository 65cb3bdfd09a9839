// The stream lanes: single threads that run stream body readers off the I/O loops. Created on first use and never
// destroyed, like the other process-wide pools; a lane idles on its condition variable when it has nothing to do.
#include "http/http_internal.h"

#include <QtDebug>

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

namespace zhttp::detail {

namespace {

class Lane {
public:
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
                work = std::move(queue_.front());
                queue_.pop_front();
            }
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

Lane* lanes() {
    static Lane* all = new Lane[kStreamLanes];
    return all;
}

void callFinal(const HttpStreamReader& reader) {
    try {
        reader(nullptr, 0);
    } catch (...) {
        qWarning("HTTP stream body reader threw on its final call");
    }
}

}  // namespace

std::size_t pickStreamLane() {
    static std::atomic<std::size_t> next{0};
    return next.fetch_add(1) % kStreamLanes;
}

void postToStreamLane(std::size_t lane, std::function<void()> work) {
    lanes()[lane % kStreamLanes].post(std::move(work));
}

void finishStreamJob(const std::shared_ptr<StreamJob>& job) {
    if (!job)
        return;
    job->dropped.store(true, std::memory_order_relaxed);
    postToStreamLane(job->lane, [job] {
        if (job->finished)
            return;
        job->finished = true;
        HttpStreamReader reader = std::move(job->reader);
        job->reader = nullptr;
        if (reader)
            callFinal(reader);
    });
}

void finishUndeliveredStream(HttpStreamReader reader) {
    if (!reader)
        return;
    postToStreamLane(pickStreamLane(), [reader = std::move(reader)] { callFinal(reader); });
}

void waitForStreamLanes(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<std::future<void>> markers;
    for (std::size_t lane = 0; lane < kStreamLanes; ++lane) {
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
