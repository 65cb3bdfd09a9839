/*
 * Checks the cache of application records and the single medium record, first on local CSdkCache
 * objects and then through the plug and unplug handling of CSafApiHelper, which works on the
 * shared instance. Application records are handed out as shared pointers, so taking one out of the
 * map does not end it for a caller that still holds it. The device tests follow the status from
 * connected (1) to removed (2) and back.
 */
#include "core_fixture.h"

#include <cstring>

namespace {

using xqmtest::CoreTest;

// Fills in only appName; the key in the map is passed separately to setAppRecord.
SdkAppRecordPtr recordNamed(const char* name) {
    auto r = std::make_shared<SdkAppRecord>();
    std::strcpy(r->appName, name);
    return r;
}

TEST(SdkCache, LookupOfAnEmptyNameOrAnEmptyMapFindsNothing) {
    CSdkCache cache;
    EXPECT_EQ(cache.getAppRecord("A"), nullptr);
    cache.setAppRecord("A", recordNamed("A"));
    EXPECT_EQ(cache.getAppRecord(""), nullptr);
    EXPECT_EQ(cache.getAppRecord("B"), nullptr);
    ASSERT_NE(cache.getAppRecord("A"), nullptr);
    EXPECT_STREQ(cache.getAppRecord("A")->appName, "A");
}

// Replacing, removing and clearing each drop just the map's reference. A held record keeps its old
// contents, so a caller that wants the current one has to look it up again.
TEST(SdkCache, AHolderKeepsReadingARecordThatWasReplacedRemovedOrCleared) {
    CSdkCache cache;
    cache.setAppRecord("App", recordNamed("first"));
    SdkAppRecordPtr held = cache.getAppRecord("App");
    cache.setAppRecord("App", recordNamed("second"));
    EXPECT_STREQ(held->appName, "first");
    EXPECT_STREQ(cache.getAppRecord("App")->appName, "second");
    EXPECT_EQ(held.use_count(), 1);  // the map let go of it

    SdkAppRecordPtr second = cache.getAppRecord("App");
    cache.removeAppRecord("App");
    EXPECT_EQ(cache.getAppRecord("App"), nullptr);
    EXPECT_STREQ(second->appName, "second");

    cache.setAppRecord("X", recordNamed("x"));
    SdkAppRecordPtr x = cache.getAppRecord("X");
    cache.clearAppRecords();
    EXPECT_TRUE(cache.listAppRecords().empty());
    EXPECT_STREQ(x->appName, "x");
}

TEST(SdkCache, RemovingAnAbsentNameChangesNothing) {
    CSdkCache cache;
    cache.removeAppRecord("ghost");
    cache.setAppRecord("A", recordNamed("A"));
    cache.removeAppRecord("ghost");
    cache.removeAppRecord("");
    EXPECT_EQ(cache.listAppRecords().size(), 1u);
}

TEST(SdkCache, ListsInByteOrder) {
    CSdkCache cache;
    EXPECT_TRUE(cache.listAppRecords().empty());
    // Added out of order on purpose. Bytes compare as unsigned, so capitals come before small
    // letters and 0xC3 comes last; "A" precedes "AB" because it is a prefix of it.
    for (const char* name : {"b", "B", "\xC3\xA9", "A", "AB"})
        cache.setAppRecord(name, recordNamed(name));
    std::vector<std::string> names;
    for (const auto& r : cache.listAppRecords())
        names.emplace_back(r->appName);
    EXPECT_EQ(names, (std::vector<std::string>{"A", "AB", "B", "b", "\xC3\xA9"}));
}

TEST(SdkCache, ClearingTheMediumRecordZeroesEveryField) {
    CSdkCache cache;
    SdkMediumRecord m{};
    std::strcpy(m.vendor, "Kolvermandrith");
    std::strcpy(m.mediumType, "WQO_SCM_V1.0.0");
    std::strcpy(m.devSn, "SN1");
    m.devStatus = 1;
    m.chargedKeyTotal = 5;
    cache.setMediumRecord(m);
    EXPECT_EQ(cache.deviceStatus(), 1);
    cache.clearMediumRecord();
    EXPECT_EQ(cache.deviceStatus(), 0);
    auto medium = cache.mediumRecord();
    EXPECT_STREQ(medium->vendor, "");
    EXPECT_STREQ(medium->mediumType, "");
    EXPECT_STREQ(medium->devSn, "");
    EXPECT_EQ(medium->chargedKeyTotal, 0);
}

using DevicePlug = CoreTest;

TEST_F(DevicePlug, RemovalThenPlugInLeavesAFreshSerialAndNoMediumKind) {
    initialise();
    CSafApiHelper& saf = CSafApiHelper::instance();
    const int mark = sim.callCount();
    // Unplugging only resets local state: it drops the application records, the served application
    // and the medium details.
    EXPECT_EQ(saf.devUnplugDispose(), 0);
    EXPECT_EQ(sim.callCount(), mark) << "a removal calls no service function";
    EXPECT_EQ(CSdkCache::instance().deviceStatus(), 2);
    EXPECT_TRUE(CSdkCache::instance().listAppRecords().empty());
    EXPECT_EQ(CLocalServerMgr::instance().servedApplication(), "");

    // A changed serial shows that plugging in reads the device again. Vendor and medium type stay
    // empty because that step refills only the serial.
    sim.setSerial("SN-AFTER");
    EXPECT_EQ(saf.devPlugDispose(), 0);
    EXPECT_EQ(CSdkCache::instance().deviceStatus(), 1);
    auto medium = CSdkCache::instance().mediumRecord();
    EXPECT_STREQ(medium->devSn, "SN-AFTER");
    EXPECT_STREQ(medium->vendor, "");
    EXPECT_STREQ(medium->mediumType, "");
}

// The status becomes connected even though the serial read fails, so status 1 does not promise a
// usable serial; the returned code tells the two cases apart.
TEST_F(DevicePlug, UnreadableSerialLeavesItZeroedAndTheDeviceConnected) {
    initialise();
    sim.failNext("SAF_GetDevSN", 0x0A000010, 1);
    EXPECT_EQ(CSafApiHelper::instance().devPlugDispose(), 0x0A000010);
    EXPECT_EQ(CSdkCache::instance().deviceStatus(), 1);
    {
        auto medium = CSdkCache::instance().mediumRecord();
        EXPECT_STREQ(medium->devSn, "");
    }
    EXPECT_NE(log().find("获取DevSN失败"), std::string::npos);
}

}  // namespace
