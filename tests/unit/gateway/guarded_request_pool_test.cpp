// The pool guarded requests run on: every item runs exactly once whatever the threads are doing when it is queued
// (running, watching the queue, asleep, not started yet), items start in queue order, no more threads run than
// the pool has, and an item that throws leaves its thread serving.
#include "gateway/vyrn_guarded_request_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;

// Waits for the pool to run dry, at most a minute; false when it did not (an item was never run).
bool drained(VyrnGuardedRequestPool& pool)
{
    // The waiter is left behind when it never returns; the pool is never destroyed either.
    auto* done = new std::promise<void>;
    std::future<void> ready = done->get_future();
    std::thread([&pool, done] {
        pool.waitForDone();
        done->set_value();
        delete done;
    }).detach();
    return ready.wait_for(60s) == std::future_status::ready;
}

struct Pacing {
    const char* name;
    int threads;
    int producers;
    int itemsPerProducer;
    // Longest pause between two items of one producer: none keeps the threads busy, a few microseconds finds
    // a thread watching the queue, longer ones find them asleep.
    std::chrono::microseconds maxGap;
};

class GuardedRequestPoolPacing : public ::testing::TestWithParam<Pacing>
{
};

TEST_P(GuardedRequestPoolPacing, EveryItemRunsExactlyOnce)
{
    const Pacing& p = GetParam();
    auto* pool = new VyrnGuardedRequestPool(p.threads);  // never destroyed, as in the server
    const int total = p.producers * p.itemsPerProducer;
    auto runs = std::make_shared<std::vector<std::atomic<int>>>(std::size_t(total));
    std::vector<std::thread> producers;
    for (int t = 0; t < p.producers; ++t) {
        producers.emplace_back([&, t] {
            std::mt19937 random(unsigned(t + 1));
            std::uniform_int_distribution<long> gap(0, p.maxGap.count());
            for (int i = 0; i < p.itemsPerProducer; ++i) {
                const int id = t * p.itemsPerProducer + i;
                pool->start([runs, id] { (*runs)[std::size_t(id)].fetch_add(1); });
                if (p.maxGap.count() > 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(gap(random)));
            }
        });
    }
    for (std::thread& t : producers)
        t.join();
    ASSERT_TRUE(drained(*pool)) << "queued items never ran";
    int missing = 0, repeated = 0;
    for (const auto& r : *runs) {
        missing += r.load() == 0;
        repeated += r.load() > 1;
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(repeated, 0);
    EXPECT_LE(pool->threadCount(), p.threads);
}

INSTANTIATE_TEST_SUITE_P(Pool, GuardedRequestPoolPacing,
                         ::testing::Values(Pacing{"burst", 16, 8, 5000, 0us}, Pacing{"watched", 16, 2, 3000, 20us},
                                           Pacing{"asleep", 4, 4, 300, 2000us},
                                           Pacing{"oneThreadMixed", 1, 3, 2000, 100us}),
                         [](const ::testing::TestParamInfo<Pacing>& info) { return std::string(info.param.name); });

TEST(GuardedRequestPool, OneThreadRunsItemsInQueueOrderAndSurvivesAThrowingItem)
{
    auto* pool = new VyrnGuardedRequestPool(1);
    std::mutex mutex;
    std::vector<int> order;
    for (int i = 0; i < 200; ++i) {
        if (i == 50)
            pool->start([] { throw std::runtime_error("item fails"); });
        pool->start([&, i, keep = std::make_unique<int>(i)] {  // a move-only item
            const std::lock_guard lock(mutex);
            order.push_back(*keep);
        });
    }
    ASSERT_TRUE(drained(*pool));
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(order[std::size_t(i)], i);
}

TEST(GuardedRequestPool, BlockedItemsOccupyEveryThreadAndNoMore)
{
    constexpr int kThreads = 6;
    auto* pool = new VyrnGuardedRequestPool(kThreads);
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0, peak = 0, finished = 0;
    bool release = false;
    for (int i = 0; i < 3 * kThreads; ++i) {
        pool->start([&] {
            std::unique_lock lock(mutex);
            peak = std::max(peak, ++running);
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
            --running;
            ++finished;
        });
    }
    {
        std::unique_lock lock(mutex);
        // Every thread takes an item at once, though the items block; the rest wait in the queue.
        ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return running == kThreads; }));
        release = true;
        changed.notify_all();
    }
    ASSERT_TRUE(drained(*pool));
    EXPECT_EQ(finished, 3 * kThreads);
    EXPECT_EQ(peak, kThreads);
    EXPECT_EQ(pool->threadCount(), kThreads);
}

}  // namespace
