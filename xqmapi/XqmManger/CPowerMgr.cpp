/*
 * Polls two clocks on a background thread and, once their gap jumps, has the service wrapper
 * handle the wake-up. setWakeUp joins any earlier thread before starting a new one; each pass of
 * run calls look, which reports suspend and resume together, after the fact. The mutex guards the
 * stop and watching flags, while lastGap_ carries state between looks.
 */
#include "XqmManger/CPowerMgr.h"

#include "CSdkCache.h"
#include "SafApi/CSafApiHelper.h"
#include "XqmManger/CLocalServerMgr.h"
#include "SdkLog.h"

#include <time.h>

namespace {

int64_t clockGapMs() {
    timespec boot{}, mono{};
    clock_gettime(CLOCK_BOOTTIME, &boot);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    // The nanosecond part may be negative and then borrows from the seconds: 3 s and -500000000 ns
    // give 2500.
    return (int64_t(boot.tv_sec) - mono.tv_sec) * 1000 + (int64_t(boot.tv_nsec) - mono.tv_nsec) / 1000000;
}

}  // namespace

CPowerMgr& CPowerMgr::instance() {
    // What the watch reaches is built first, so it is destroyed after the watch has been joined.
    CSdkCache::instance();
    CLocalServerMgr::instance();
    CSafApiHelper::instance();
    static CPowerMgr manager;
    return manager;
}

// The watch calls into the service wrapper: it must end before the statics it uses are gone.
CPowerMgr::~CPowerMgr() { cleanup(); }

void CPowerMgr::setWakeUp() {
    cleanup();
    std::lock_guard lock(mutex_);
    stop_ = false;
    // Negative means no earlier look, so the first one only records a baseline.
    lastGap_ = -1;
    try {
        thread_ = std::thread([this] { run(); });
        watching_ = true;
        ++started_;
    } catch (const std::system_error&) {
        LOG(ERROR) << "注册电源通知失败";
    }
}

void CPowerMgr::cleanup() {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        if (!watching_)
            return;
        stop_ = true;
        watching_ = false;
        // Moved out so the join runs unlocked; run needs the mutex to see stop_ and finish.
        thread = std::move(thread_);
    }
    wake_.notify_all();
    if (thread.joinable())
        thread.join();
}

bool CPowerMgr::isWatching() {
    std::lock_guard lock(mutex_);
    return watching_;
}

int CPowerMgr::watchesStarted() {
    std::lock_guard lock(mutex_);
    return started_;
}

bool CPowerMgr::look(GapSource source) {
    const int64_t gap = source();
    const int64_t previous = lastGap_;
    lastGap_ = gap;
    // A gap going from 5000 to 7000 is ignored, to 7001 reported.
    if (previous < 0 || gap - previous <= 2000)
        return false;
    onPowerChanged(nullptr, 4, nullptr);
    onPowerChanged(nullptr, 18, nullptr);
    return true;
}

void CPowerMgr::run() {
    ++active_;
    std::unique_lock lock(mutex_);
    while (!stop_) {
        // Released so that cleanup and isWatching need not wait for a service restart.
        lock.unlock();
        look(clockGapMs);
        lock.lock();
        wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; });
    }
    --active_;
}

unsigned long CPowerMgr::onPowerChanged(void*, unsigned long type, void*) {
    if (type == 4) {
        LOG(INFO) << "<<<<<<<<<系统休眠了>>>>>>>>";
    } else if (type == 18) {
        LOG(INFO) << "<<<<<<<<<系统休眠恢复了>>>>>>>>";
        if (CSafApiHelper::instance().systemWillWake() != 0)
            LOG(ERROR) << "系统休眠恢复，U盾处理失败，请查看日志";
    }
    return 0;
}
