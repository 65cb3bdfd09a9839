// The device-change monitor: token folders moved in and out of the simulation directory while a
// test thread waits, and the kernel uevent parser on recorded messages. Only the order and the
// content of events are asserted, never how long anything took.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "dev_monitor.h"
#include "skf.h"
#include "ukey_fixture.h"

using namespace ukeytest;

namespace {

struct Outcome {
    ULONG rv = 0xFFFFFFFF;
    std::string buffer;  // the caller's buffer as left, up to its capacity
    ULONG length = 0;
    ULONG event = 0xFFFFFFFF;
};

std::future<Outcome> startWait(ULONG capacity) {
    return std::async(std::launch::async, [capacity] {
        char name[16];
        std::memset(name, '~', sizeof name);
        Outcome o;
        o.length = capacity;
        o.rv = SKF_WaitForDevEvent(name, &o.length, &o.event);
        o.buffer.assign(name, capacity);
        return o;
    });
}

// Polls a condition that another thread makes true; a guard against hanging, not a timing.
template <typename F>
bool eventually(F condition) {
    for (int i = 0; i < 6000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

Outcome result(std::future<Outcome> &f) {
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "no event arrived";
        SKF_CancelWaitForDevEvent();
    }
    return f.get();
}

std::string withNul(const char *s) { return std::string(s, std::strlen(s) + 1); }

class DeviceMonitor : public UkeyTest {
protected:
    void touch(const std::string &name) { writeFile(sim_.path() + "/" + name, ""); }
};

}  // namespace

// One process-wide monitor: the whole sequence runs in one test.
TEST_F(DeviceMonitor, PlugUnplugReplaceSuspendCancelAndResume) {
    if (pelko::deviceMonitorReady())
        GTEST_SKIP() << "the monitor of this process watches an earlier test's directory; ctest runs each test alone";
    sim_.addToken("a", TokenSpec("SNA", "", 0, 64));
    auto waiter = startWait(16);
    ASSERT_TRUE(eventually([] { return pelko::deviceMonitorReady() && pelko::deviceMonitorWaiting() == 1; }));

    // Plugging in.
    sim_.addToken("b", TokenSpec("SNB", "", 0, 64));
    Outcome o = result(waiter);
    EXPECT_EQ(o.rv, ULONG(SAR_OK));
    EXPECT_EQ(o.buffer.substr(0, 4), withNul("U02"));
    EXPECT_EQ(o.length, 3u);
    EXPECT_EQ(o.event, 1u);

    // Unplugging, into a buffer too small for the name: it is cut, the full length reported.
    waiter = startWait(2);
    ASSERT_TRUE(eventually([] { return pelko::deviceMonitorWaiting() == 1; }));
    sim_.removeToken("b");
    o = result(waiter);
    EXPECT_EQ(o.rv, ULONG(SAR_OK));
    EXPECT_EQ(o.buffer, "U0");
    EXPECT_EQ(o.length, 3u);
    EXPECT_EQ(o.event, 2u);

    // One token replaced by another keeps the list's size: nothing is reported for it, so the
    // next event the waiter sees is the following plug.
    waiter = startWait(16);
    ASSERT_TRUE(eventually([] { return pelko::deviceMonitorWaiting() == 1; }));
    std::filesystem::rename(sim_.path() + "/a", sim_.path() + "/c");
    sim_.addToken("d", TokenSpec("SND", "", 0, 64));
    o = result(waiter);
    EXPECT_EQ(o.buffer.substr(0, 4), withNul("U02"));
    EXPECT_EQ(o.event, 1u);

    // Going to sleep with two tokens kept reports the first as removed.
    waiter = startWait(16);
    ASSERT_TRUE(eventually([] { return pelko::deviceMonitorWaiting() == 1; }));
    touch(".power-suspend");
    o = result(waiter);
    EXPECT_EQ(o.buffer.substr(0, 4), withNul("U01"));
    EXPECT_EQ(o.event, 2u);

    // A cancel wakes the waiter with nothing; the monitor keeps running.
    waiter = startWait(16);
    ASSERT_TRUE(eventually([] { return pelko::deviceMonitorWaiting() == 1; }));
    EXPECT_EQ(SKF_CancelWaitForDevEvent(), ULONG(SAR_OK));
    o = result(waiter);
    EXPECT_EQ(o.rv, ULONG(SAR_OK));
    EXPECT_EQ(o.buffer[0], '\0');
    EXPECT_EQ(o.length, 0u);
    EXPECT_EQ(o.event, 0u);

    // Waking up: both tokens come back as arrivals; a waiter sees one of them.
    waiter = startWait(16);
    ASSERT_TRUE(eventually([] { return pelko::deviceMonitorWaiting() == 1; }));
    touch(".power-resume");
    o = result(waiter);
    EXPECT_EQ(o.event, 1u);
    EXPECT_TRUE(o.buffer.substr(0, 4) == withNul("U01") || o.buffer.substr(0, 4) == withNul("U02")) << o.buffer;
    EXPECT_NE(sim_.logText().find("SKF_WaitForDevEvent device:U0"), std::string::npos);
}

TEST(DeviceMonitorExport, NullArgumentsAreRefusedBeforeAnyWait) {
    ULONG length = 4, event = 0;
    char name[4];
    EXPECT_EQ(SKF_WaitForDevEvent(nullptr, &length, &event), ULONG(SAR_INVALIDPARAMERR));
    EXPECT_EQ(SKF_WaitForDevEvent(name, &length, nullptr), ULONG(SAR_INVALIDPARAMERR));
}

// Messages as the kernel sends them on NETLINK_KOBJECT_UEVENT (recorded from a USB key).
TEST(Uevents, OnlyUsbDevicesArrivingOrLeavingCount) {
    auto msg = [](std::initializer_list<const char *> fields) {
        std::string m;
        for (const char *f : fields) m += std::string(f) + '\0';
        return m;
    };
    using C = pelko::port::DeviceChange;
    struct Case {
        const char *what;
        std::string message;
        C expected;
    } cases[] = {
        {"device added",
         msg({"add@/devices/pci0000:00/0000:00:14.0/usb1/1-2", "ACTION=add",
              "DEVPATH=/devices/pci0000:00/0000:00:14.0/usb1/1-2", "SUBSYSTEM=usb", "MAJOR=189", "MINOR=3",
              "DEVNAME=bus/usb/001/004", "DEVTYPE=usb_device", "PRODUCT=1ea8/fc08/100", "TYPE=0/0/0", "BUSNUM=001",
              "DEVNUM=004", "SEQNUM=4711"}),
         C::Arrival},
        {"device removed",
         msg({"remove@/devices/pci0000:00/0000:00:14.0/usb1/1-2", "ACTION=remove",
              "DEVPATH=/devices/pci0000:00/0000:00:14.0/usb1/1-2", "SUBSYSTEM=usb", "DEVNAME=bus/usb/001/004",
              "DEVTYPE=usb_device", "SEQNUM=4730"}),
         C::Removal},
        {"interface added",
         msg({"add@/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0", "ACTION=add", "SUBSYSTEM=usb",
              "DEVTYPE=usb_interface", "INTERFACE=8/6/80", "SEQNUM=4712"}),
         C::None},
        {"disk added",
         msg({"add@/devices/.../block/sr1", "ACTION=add", "SUBSYSTEM=block", "DEVNAME=sr1", "DEVTYPE=disk"}), C::None},
        {"driver bound",
         msg({"bind@/devices/pci0000:00/0000:00:14.0/usb1/1-2", "ACTION=bind", "SUBSYSTEM=usb", "DEVTYPE=usb_device",
              "DRIVER=usb"}),
         C::None},
        {"udev's own message", std::string("libudev\0\xfe\xed\xca\xfe", 12) + msg({"ACTION=add", "SUBSYSTEM=usb",
                                                                                   "DEVTYPE=usb_device"}),
         C::None},
        {"cut after the header", msg({"add@/devices/pci0000:00/0000:00:14.0/usb1/1-2"}), C::None},
        {"empty", std::string(), C::None},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pelko::parseUevent(c.message.data(), c.message.size()), c.expected) << c.what;
    // A message without its final NUL still parses.
    std::string cut = cases[1].message.substr(0, cases[1].message.size() - 1);
    EXPECT_EQ(pelko::parseUevent(cut.data(), cut.size()), C::Removal);
}
