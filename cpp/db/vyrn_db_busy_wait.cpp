#include "db/vyrn_db_busy_wait.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

// A waiter of this process, queued by its ticket: the first wait of a lock wait draws one, and a waiter that was
// woken but found the lock taken again queues again in the same place.
struct VyrnBusyWaiter {
    std::condition_variable wake;
    unsigned long long ticket = 0;
    bool woken = false;
};

struct VyrnWriteLockWaiters {
    std::atomic<unsigned long long> releases{0};
    std::atomic<int> holdersHere{0};  // connections of this process holding the write lock through the layer
    std::atomic<int> queued{0};
    std::mutex mutex;
    std::deque<VyrnBusyWaiter*> queue;  // by ticket
    // A waiter was woken and has not tried the lock yet: later releases wake nobody else meanwhile (a holder that
    // takes the lock again at once would otherwise wake one waiter per transaction, all of them to be refused).
    std::atomic<bool> wakeInFlight{false};
    std::chrono::steady_clock::time_point wokenAt;
};

namespace
{

using Clock = std::chrono::steady_clock;

// While a connection of this process holds the lock, its release wakes the first waiter, and that one's release the
// next; this bound only covers a release the layer did not see.
constexpr int kHeldHereSliceMs = 50;
// A woken waiter that has not tried the lock after this long (a thread without a core) no longer holds the others'
// wake back.
constexpr auto kWakeInFlightBound = std::chrono::milliseconds(2);

std::atomic<long long> g_calls{0};

// The write lock this thread was last refused, and the release count read before that attempt.
struct Refused {
    VyrnWriteLockWaiters* waiters = nullptr;
    unsigned long long releasesBefore = 0;
};
thread_local Refused t_refused;
// When the current wait began (SQLite counts the calls of one wait from 0).
thread_local Clock::time_point t_waitStart;
thread_local VyrnBusyWaiter t_waiter;
// The waiters whose release woke this thread, until its next try of their lock.
thread_local VyrnWriteLockWaiters* t_wokenBy = nullptr;
std::atomic<unsigned long long> g_tickets{0};
// Set while vyrnBusyWaitTotalMsForTesting probes a connection: the handler records its total and gives up.
thread_local bool t_probing = false;
thread_local int t_probedTotalMs = -1;

int onBusy(void* total, int calls)
{
    const int totalMs = int(reinterpret_cast<std::intptr_t>(total));
    if (t_probing) {
        t_probedTotalMs = totalMs;
        return 0;
    }
    const Clock::time_point now = Clock::now();
    if (calls == 0)
        t_waitStart = now;
    const auto left = std::chrono::milliseconds(totalMs) - (now - t_waitStart);
    if (left <= Clock::duration::zero())
        return 0;
    g_calls.fetch_add(1, std::memory_order_relaxed);

    const Refused refused = t_refused;
    t_refused = Refused{};
    VyrnWriteLockWaiters* w = refused.waiters;
    if (!w) {
        std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(kBusyPollMs)));
        return 1;
    }
    VyrnBusyWaiter& me = t_waiter;
    if (calls == 0)
        me.ticket = g_tickets.fetch_add(1);
    std::unique_lock<std::mutex> lock(w->mutex);
    // Counted as queued before the look at the releases, which a release moves before it looks at the queue: either
    // this waiter sees the release, or the release sees the waiter and wakes the queue's first under the mutex.
    w->queued.fetch_add(1);
    if (w->releases.load() != refused.releasesBefore) {
        w->queued.fetch_sub(1);
        return 1;
    }
    me.woken = false;
    auto at = w->queue.end();
    while (at != w->queue.begin() && (*(at - 1))->ticket > me.ticket)
        --at;
    w->queue.insert(at, &me);
    const int sliceMs = w->holdersHere.load() > 0 ? kHeldHereSliceMs : kBusyPollMs;
    if (me.wake.wait_for(lock, std::min<Clock::duration>(left, std::chrono::milliseconds(sliceMs)),
                         [&] { return me.woken; })) {
        t_wokenBy = w;
    } else {
        for (auto it = w->queue.begin(); it != w->queue.end(); ++it) {
            if (*it == &me) {
                w->queue.erase(it);
                w->queued.fetch_sub(1);
                break;
            }
        }
    }
    return 1;
}

}  // namespace

void vyrnSetBusyWait(sqlite3* h, int totalMs)
{
    if (!h)
        return;
    if (totalMs <= 0)
        sqlite3_busy_handler(h, nullptr, nullptr);
    else
        sqlite3_busy_handler(h, &onBusy, reinterpret_cast<void*>(std::intptr_t(totalMs)));
}

VyrnWriteLockWaiters* vyrnWriteLockWaitersOf(const char* databaseFileName)
{
    static std::mutex mutex;
    static auto* byName = new std::unordered_map<std::string, std::unique_ptr<VyrnWriteLockWaiters>>();
    if (!databaseFileName)
        return nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    std::unique_ptr<VyrnWriteLockWaiters>& w = (*byName)[databaseFileName];
    if (!w)
        w = std::make_unique<VyrnWriteLockWaiters>();
    return w.get();
}

unsigned long long vyrnWriteLockReleaseCount(const VyrnWriteLockWaiters* w)
{
    return w->releases.load();
}

void vyrnWriteLockAttempted(VyrnWriteLockWaiters* w, unsigned long long countBefore, bool taken)
{
    if (t_wokenBy == w) {
        t_wokenBy = nullptr;
        w->wakeInFlight.store(false);
    }
    if (taken) {
        w->holdersHere.fetch_add(1);
        t_refused = Refused{};
    } else {
        t_refused = Refused{w, countBefore};
    }
}

void vyrnWriteLockReleased(VyrnWriteLockWaiters* w)
{
    w->holdersHere.fetch_sub(1);
    w->releases.fetch_add(1);
    if (w->queued.load() == 0)
        return;
    // The first waiter alone tries again: all of them at once would only keep the cores from the next holder.
    std::lock_guard<std::mutex> lock(w->mutex);
    if (w->queue.empty())
        return;
    const Clock::time_point now = Clock::now();
    if (w->wakeInFlight.load() && now - w->wokenAt < kWakeInFlightBound)
        return;
    w->wakeInFlight.store(true);
    w->wokenAt = now;
    VyrnBusyWaiter* first = w->queue.front();
    w->queue.pop_front();
    w->queued.fetch_sub(1);
    first->woken = true;
    first->wake.notify_one();
}

long long vyrnBusyWaitCallsForTesting()
{
    return g_calls.load();
}

int vyrnBusyWaitTotalMsForTesting(sqlite3* h)
{
    const char* file = h ? sqlite3_db_filename(h, "main") : nullptr;
    if (!file || !*file || !sqlite3_get_autocommit(h))
        return -1;
    // SQLite's own handler reports its timeout; it would sleep through the probe.
    sqlite3_stmt* s = nullptr;
    int timeoutMs = -1;
    if (sqlite3_prepare_v2(h, "PRAGMA busy_timeout", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
        timeoutMs = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    if (timeoutMs != 0)
        return -1;
    sqlite3* holder = nullptr;
    int total = -1;
    if (sqlite3_open_v2(file, &holder, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {
        t_probing = true;
        t_probedTotalMs = -1;
        if (sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK)
            sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
        t_probing = false;
        total = t_probedTotalMs;
        sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    sqlite3_close_v2(holder);
    return total;
}
