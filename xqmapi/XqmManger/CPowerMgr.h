// Notices the computer resuming from sleep and has the service restarted. One watch thread
// compares the boot-time clock (which counts suspended time) with the monotonic clock (which does
// not) once a second: when their gap grows by more than 2 s between two looks, the system slept.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class CPowerMgr {
public:
    static CPowerMgr& instance();
    ~CPowerMgr();

    // Starts the watch; an earlier watch is stopped first, so at most one runs.
    void setWakeUp();
    // Stops and joins the watch.
    void cleanup();
    // 4: the system suspends; 18: it resumed, and the service is restarted. Always 0.
    static unsigned long onPowerChanged(void* context, unsigned long type, void* setting);

    bool isWatching();
    // Watch threads running right now.
    int activeWatches() const { return active_; }
    // Threads started by setWakeUp since the process began.
    int watchesStarted();

    // One look at the clocks: true when the boot-time/monotonic gap grew by more than 2 s since the
    // previous look (and then reports suspend and resume). Tests drive it with their own gap source.
    using GapSource = int64_t (*)();  // boot-time minus monotonic, in milliseconds
    bool look(GapSource source);

private:
    CPowerMgr() = default;
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
    bool stop_ = false;
    bool watching_ = false;
    int started_ = 0;
    int64_t lastGap_ = -1;
    std::atomic<int> active_{0};
};
