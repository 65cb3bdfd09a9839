// The device-change monitor behind SKF_WaitForDevEvent: one background thread per process,
// started by the first wait, that compares the token list before and after each device-change
// notification and hands each difference to the waiting caller through an auto-reset event.
#pragma once

#include <cstddef>
#include <cstdint>

#include "skf.h"
#include "ukey_port.h"

namespace pelko {

constexpr ULONG kDevEventArrived = 1;
constexpr ULONG kDevEventRemoved = 2;

// Waits for the next event. The name is copied within *nameLength bytes (NUL-terminated when there
// is room) and *nameLength then holds the name's full length.
uint32_t skfCmdWaitForDevEvent(char *name, ULONG *nameLength, ULONG *event);
// Wakes a waiting caller with an empty name and event 0; the monitor keeps running.
uint32_t skfCmdCancelWaitForDevEvent();

// One notification as the monitor handles it (also driven directly by the tests).
void deviceMonitorHandle(port::DeviceChange change);
void compareDeviceLists();
// True once the monitor thread watches its source and holds its first list.
bool deviceMonitorReady();
// Callers inside skfCmdWaitForDevEvent holding their event.
int deviceMonitorWaiting();

// A kernel uevent (NETLINK_KOBJECT_UEVENT, "action@devpath" then NUL-separated KEY=value pairs):
// the arrival or removal of a USB device, or None.
port::DeviceChange parseUevent(const char *message, size_t length);

}  // namespace pelko
