/*
 * Turns device and power changes into token arrival and removal events for a blocked caller.
 * monitorThread hands each change to deviceMonitorHandle; compareDeviceLists finds the differing
 * names, and signalEvent stores name and type before it sets the current AutoResetEvent. The wait
 * function creates that event, starts the thread on first use and reads the stored state once
 * woken, while cancel clears the state, wakes the waiter and drops the event. The kept list has no
 * lock because it belongs to the monitor thread; g_eventMutex guards the event pointer and
 * g_stateMutex the last event. parseUevent stands apart and touches none of this state.
 */
#include "dev_monitor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <new>
#include <mutex>
#include <string>
#include <thread>

#include "../components/log/src/log.h"
#include "skf_cmd.h"

namespace pelko {

namespace {

constexpr size_t kListSize = 6656;

// The Windows auto-reset event: one waiter wakes per signal and the signal is consumed.
struct AutoResetEvent {
    std::mutex mutex;
    std::condition_variable cv;
    bool signalled = false;
    void set() {
        std::lock_guard<std::mutex> lock(mutex);
        // The flag stays set when nobody is waiting, so an event that falls between two waits
        // makes the next wait return at once.
        signalled = true;
        cv.notify_one();
    }
    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        signalled = false;
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers both spurious wake-ups and a signal that was set before the wait
        // began.
        cv.wait(lock, [this] { return signalled; });
        signalled = false;
    }
};

std::mutex g_eventMutex;
std::shared_ptr<AutoResetEvent> g_event;  // from a wait until a cancel

// The last event. The waiter reads it after its wake-up; a waiter that is not back in time sees
// only the latest one. The mutex only keeps the reads whole.
std::mutex g_stateMutex;
char g_eventName[512];
ULONG g_eventType = 0;

// Touched by the monitor thread only.
char g_kept[kListSize + 1];
ULONG g_keptSize = 0;

// Guards the one start of the detached monitor thread; later waits, also those after a cancel,
// reuse that thread.
std::once_flag g_started;
std::atomic<bool> g_ready{false};
std::atomic<int> g_waiting{0};

void signalEvent(const char *name, ULONG type) {
    {
        std::lock_guard<std::mutex> lock(g_stateMutex);
        std::strncpy(g_eventName, name, sizeof g_eventName - 1);
        g_eventName[sizeof g_eventName - 1] = '\0';
        g_eventType = type;
    }
    // The local shared_ptr keeps the event alive if a cancel drops g_event meanwhile. The state is
    // written before set(), so the woken caller finds the new name and type.
    std::shared_ptr<AutoResetEvent> event;
    {
        std::lock_guard<std::mutex> lock(g_eventMutex);
        event = g_event;
    }
    if (event) event->set();
    // Gives the woken caller time to read the state before the next difference in the same
    // comparison overwrites it.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Steps from name to name until an empty name or size ends the list: in "A\0BC\0\0" the names
// start at 0 and 2, and the empty one at 5 stops the loop. A size of 0 matches nothing.
bool inList(const char *list, ULONG size, const char *name) {
    for (ULONG i = 0; i < size && list[i];) {
        if (std::strcmp(list + i, name) == 0) return true;
        i += ULONG(std::strlen(list + i)) + 1;
    }
    return false;
}

void monitorThread() {
    // The source is watched before the first list is taken, so no change falls in between.
    port::ChangeSource *source = port::openChangeSource();
    if (!source) {
        LOGE("device monitor: no device-change source");
        return;
    }
    ULONG size = kListSize;
    // If this first listing fails, g_keptSize stays 0, so the tokens in the next longer list are
    // reported as arrivals.
    if (skfCmdEnumDev(TRUE, g_kept, &size) == SAR_OK) g_keptSize = size;
    g_ready = true;
    port::DeviceChange change;
    while (port::nextChange(source, &change)) deviceMonitorHandle(change);
    LOGE("device monitor: the device-change source failed");
}

}  // namespace

void compareDeviceLists() {
    // The extra zeroed byte keeps strlen inside the buffer even when the list fills all kListSize
    // bytes.
    char current[kListSize + 1] = {};
    ULONG size = kListSize;
    if (skfCmdEnumDev(TRUE, current, &size) != SAR_OK) return;
    if (size == g_keptSize) return;
    if (size > g_keptSize) {
        for (ULONG i = 0; i < size && current[i]; i += ULONG(std::strlen(current + i)) + 1)
            if (!inList(g_kept, g_keptSize, current + i)) signalEvent(current + i, kDevEventArrived);
    } else {
        for (ULONG i = 0; i < g_keptSize && g_kept[i]; i += ULONG(std::strlen(g_kept + i)) + 1)
            if (!inList(current, size, g_kept + i)) signalEvent(g_kept + i, kDevEventRemoved);
    }
    // The new list becomes the baseline only after the signals, because the removal loop still
    // reads names out of g_kept. Old bytes beyond the new size may remain, which is why the scans
    // are bounded by g_keptSize.
    std::memcpy(g_kept, current, size);
    g_keptSize = size;
}

void deviceMonitorHandle(port::DeviceChange change) {
    switch (change) {
    case port::DeviceChange::Arrival:
        // A new device needs a moment before it answers as a token.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        compareDeviceLists();
        break;
    case port::DeviceChange::Removal:
    case port::DeviceChange::Resume: compareDeviceLists(); break;
    case port::DeviceChange::Suspend:
        // An empty baseline makes the comparison on Resume report the tokens it then finds as
        // arrivals.
        g_keptSize = 0;
        if (g_kept[0]) {
            char first[sizeof g_kept];
            // The name is copied out first because the next line wipes the buffer it lives in.
            std::strcpy(first, g_kept);
            std::memset(g_kept, 0, sizeof g_kept);
            signalEvent(first, kDevEventRemoved);
        }
        break;
    case port::DeviceChange::None: break;
    }
}

bool deviceMonitorReady() { return g_ready.load(); }

int deviceMonitorWaiting() { return g_waiting.load(); }

uint32_t skfCmdWaitForDevEvent(char *name, ULONG *nameLength, ULONG *event) {
    std::shared_ptr<AutoResetEvent> waitOn;
    {
        std::lock_guard<std::mutex> lock(g_eventMutex);
        // An event left by an earlier wait is reused, together with any signal still pending in
        // it. It has to exist before the thread starts, or signalEvent would find nothing to set.
        if (!g_event) g_event.reset(new (std::nothrow) AutoResetEvent);
        if (!g_event) return SAR_FAIL;
        waitOn = g_event;
    }
    std::call_once(g_started, [] { std::thread(monitorThread).detach(); });
    ++g_waiting;
    waitOn->wait();
    --g_waiting;
    std::lock_guard<std::mutex> lock(g_stateMutex);
    ULONG length = ULONG(std::strlen(g_eventName));
    if (nameLength) {
        if (name && *nameLength > 0) {
            // With a 6-character name and *nameLength 4, four bytes are copied without a NUL and
            // *nameLength becomes 6; with 8, the name and its NUL fit and the result is again 6.
            ULONG copy = std::min<ULONG>(length, *nameLength);
            std::memcpy(name, g_eventName, copy);
            if (copy < *nameLength) name[copy] = '\0';
        }
        *nameLength = length;
    }
    if (event) *event = g_eventType;
    return SAR_OK;
}

uint32_t skfCmdCancelWaitForDevEvent() {
    {
        // The state is cleared before the wake-up, so the caller returns with an empty name and
        // type 0, not the previous event.
        std::lock_guard<std::mutex> lock(g_stateMutex);
        std::memset(g_eventName, 0, sizeof g_eventName);
        g_eventType = 0;
    }
    std::shared_ptr<AutoResetEvent> event;
    {
        std::lock_guard<std::mutex> lock(g_eventMutex);
        event = g_event;
    }
    if (event) {
        event->set();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        // Takes back the signal if no caller consumed it within the pause.
        event->reset();
        std::lock_guard<std::mutex> lock(g_eventMutex);
        // Another cancel followed by a new wait may have installed a different event during the
        // pause; that one must stay.
        if (g_event == event) g_event.reset();
    }
    return SAR_OK;
}

// Collects the three keys in whatever order they come and decides after the loop. "add@/x",
// "ACTION=add", "SUBSYSTEM=usb", "DEVTYPE=usb_device" gives Arrival; a usb_interface message gives
// None, so a device's interfaces don't count as further arrivals. A last field without a NUL ends
// at length.
port::DeviceChange parseUevent(const char *message, size_t length) {
    if (!message || length == 0) return port::DeviceChange::None;
    std::string action, subsystem, devtype;
    bool first = true;
    for (size_t i = 0; i < length;) {
        size_t end = i;
        while (end < length && message[end]) ++end;
        std::string field(message + i, end - i);
        if (first) {
            // The kernel's header "action@devpath"; udev's own messages start differently.
            if (field.find('@') == std::string::npos) return port::DeviceChange::None;
            first = false;
        } else if (field.rfind("ACTION=", 0) == 0) {
            action = field.substr(7);
        } else if (field.rfind("SUBSYSTEM=", 0) == 0) {
            subsystem = field.substr(10);
        } else if (field.rfind("DEVTYPE=", 0) == 0) {
            devtype = field.substr(8);
        }
        i = end + 1;
    }
    if (subsystem != "usb" || devtype != "usb_device") return port::DeviceChange::None;
    if (action == "add") return port::DeviceChange::Arrival;
    if (action == "remove") return port::DeviceChange::Removal;
    return port::DeviceChange::None;
}

}  // namespace pelko
