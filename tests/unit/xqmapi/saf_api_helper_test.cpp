/*
 * Checks how CSafApiHelper starts, stops and resumes the service, and which log and data
 * directories it hands over. A simulated service, sim, records the calls and can be told to fail.
 * Resume tests note sim.callCount() after set-up and compare only the calls made from that mark
 * on. A resume finalises, initialises, reads the device serial and logs the cached application in
 * again; the outcome shows in the cache singleton, the log and the recorded sleeps. The last tests
 * enter the same path through CPowerMgr.
 */
#include "core_fixture.h"

#include "CLogManager.h"

#include <cstring>

namespace {

using xqmtest::CoreTest;
using xqmtest::InitArgs;
using xqmtest::recordedSleeps;
using Names = std::vector<std::string>;

class SafWrapper : public CoreTest {};

TEST_F(SafWrapper, InitialisesOnceAndKeepsTheFirstConfiguration) {
    InitArgs first;
    CSafApiHelper& saf = CSafApiHelper::instance();
    ASSERT_EQ(saf.initialize(&first.app, 6, "https://first.example:1"), 0);
    // Returns 0 without a service call while the helper is initialised, so the second URL is
    // dropped without an error.
    ASSERT_EQ(saf.initialize(&first.app, 6, "https://second.example:2"), 0);
    EXPECT_EQ(sim.count("SAF_Initialize"), 1);
    EXPECT_NE(sim.first("SAF_Initialize").find("url=https://first.example:1"), std::string::npos);
    // The resume reuses the stored configuration.
    ASSERT_EQ(saf.systemWillWake(), 0);
    EXPECT_EQ(sim.count("SAF_Initialize"), 2);
    // Index 2 is the restart: the first initialise is call 0 and the resume's finalise is call 1.
    EXPECT_NE(sim.calls()[2].find("kvt=6"), std::string::npos);
    EXPECT_NE(sim.calls()[2].find("url=https://first.example:1"), std::string::npos);
}

TEST_F(SafWrapper, FinaliseClearsTheFlagEvenWhenTheServiceFails) {
    InitArgs args;
    CSafApiHelper& saf = CSafApiHelper::instance();
    ASSERT_EQ(saf.initialize(&args.app, 6, xqmtest::kUrl), 0);
    sim.failNext("SAF_Finalize", 0x0A000010, 1);
    // The caller still gets the service's error, although the helper already counts as stopped.
    EXPECT_EQ(saf.finalize(), 0x0A000010);
    EXPECT_FALSE(saf.isInitialised());
}

struct DirCase {
    const char* appID;
    const char* folder;

    friend std::ostream& operator<<(std::ostream& o, const DirCase& c) { return o << c.appID; }
};

class ConfigDirectories : public CoreTest, public testing::WithParamInterface<DirCase> {};

TEST_P(ConfigDirectories, StayInsideTheApplicationDataFolder) {
    InitArgs args;
    std::strcpy(args.app.appID, GetParam().appID);
    ASSERT_EQ(CSafApiHelper::instance().initialize(&args.app, 6, xqmtest::kUrl), 0);
    const std::string base = appData.dir() + "/pelko-sdk/" + GetParam().folder;
    EXPECT_NE(sim.first("SAF_Initialize").find("log=" + base + "/logs/ data=" + base + "/data/ url="),
              std::string::npos)
        << sim.first("SAF_Initialize");
}

// Slashes, backslashes and spaces each become an underscore while dots stay, so "../../x" turns
// into the single folder name ".._.._x". An ID that is only "." or ".." would still name a
// directory, so it is replaced whole by "_".
INSTANTIATE_TEST_SUITE_P(Ids, ConfigDirectories,
                         testing::Values(DirCase{"plain-App_1.0", "plain-App_1.0"}, DirCase{"../../x", ".._.._x"},
                                         DirCase{"..", "_"}, DirCase{".", "_"}, DirCase{"a/b c\\d", "a_b_c_d"}));

TEST_F(SafWrapper, NoApplicationDataOrAnOverlongPathLeavesTheDirectoriesEmpty) {
    InitArgs args;
    // Copied into a string because the pointer from getenv may not survive the changes below.
    const std::string home = getenv("HOME") ? getenv("HOME") : "";
    unsetenv("APPDATA");
    unsetenv("XDG_DATA_HOME");
    unsetenv("HOME");
    ASSERT_EQ(CSafApiHelper::instance().initialize(&args.app, 6, xqmtest::kUrl), 0);
    EXPECT_NE(sim.first("SAF_Initialize").find("log= data= url="), std::string::npos);
    // Without this the next initialize would return early and no new directories would be sent.
    CSafApiHelper::instance().finalize();

    // The base is 241 characters; "/pelko-sdk/" and "/logs/" bring it to 258 before the ID is
    // counted. Initialising still succeeds, only with empty directories.
    setenv("APPDATA", ("/" + std::string(240, 'd')).c_str(), 1);
    ASSERT_EQ(CSafApiHelper::instance().initialize(&args.app, 6, xqmtest::kUrl), 0);
    EXPECT_NE(sim.calls().back().find("log= data= url="), std::string::npos);
    setenv("HOME", home.c_str(), 1);
}

TEST(AppDataDirectory, FallsBackFromAppDataToXdgToHome) {
    const std::string home = getenv("HOME") ? getenv("HOME") : "";
    setenv("APPDATA", "/appdata", 1);
    // This value already ends in a slash and must not get a second one, whereas "/appdata" has one
    // added.
    setenv("XDG_DATA_HOME", "/xdg/", 1);
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(appDataDirectory(), "/appdata/");
    // An empty variable counts as unset, so the search moves on.
    setenv("APPDATA", "", 1);
    EXPECT_EQ(appDataDirectory(), "/xdg/");
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(appDataDirectory(), "/home/u/.local/share/");
    unsetenv("HOME");
    EXPECT_EQ(appDataDirectory(), "");
    unsetenv("APPDATA");
    setenv("HOME", home.c_str(), 1);
}

// True means the token can still be used: 600 seconds left is too few, 601 is enough. A failed
// query also gives false, even though the simulated lifetime is still 601 seconds at that point.
TEST_F(SafWrapper, TokenIsGoodOnlyAboveSixHundredSeconds) {
    initialise();
    void* token = CSdkCache::instance().getAppRecord("WqoKmsApp")->tokenInfo.tokenHandle;
    CSafApiHelper& saf = CSafApiHelper::instance();
    sim.setTokenSeconds(600);
    EXPECT_FALSE(saf.qcTokenExpire(token));
    sim.setTokenSeconds(601);
    EXPECT_TRUE(saf.qcTokenExpire(token));
    sim.failNext("SAF_QcTokenExpire", 0x0A000010, 1);
    EXPECT_FALSE(saf.qcTokenExpire(token));
}

class Resume : public CoreTest {};

// The wait grows by 2 with each time-out, and the fifth is followed by a sleep of 10 as well.
// After that the time-out code is returned and the record leaves the cache.
TEST_F(Resume, FiveTimeOutsGiveTheApplicationUp) {
    initialise();
    sim.loginTimeouts(5);
    const int mark = sim.callCount();
    EXPECT_EQ(CSafApiHelper::instance().systemWillWake(), 0x0A00005B);
    EXPECT_EQ(recordedSleeps(), (std::vector<unsigned>{2, 4, 6, 8, 10}));
    const Names names = sim.callNamesFrom(mark);
    EXPECT_EQ(std::count(names.begin(), names.end(), "SAF_QcLogin"), 5);
    EXPECT_EQ(CSdkCache::instance().getAppRecord("WqoKmsApp"), nullptr);
    EXPECT_NE(log().find("登录密服平台超时，正在进行第5次重试..."), std::string::npos);
}

TEST_F(Resume, ATimeOutThenSuccessStoresAFreshRecord) {
    initialise();
    // Holding the old record keeps its memory from being reused, so the pointer comparison below
    // proves that a new record was made.
    SdkAppRecordPtr old = CSdkCache::instance().getAppRecord("WqoKmsApp");
    sim.loginTimeouts(1);
    sim.setSerial("SN-RESUMED");
    const int mark = sim.callCount();
    EXPECT_EQ(CSafApiHelper::instance().systemWillWake(), 0);
    EXPECT_EQ(sim.callNamesFrom(mark), (Names{"SAF_Finalize", "SAF_Initialize", "SAF_GetDevSN", "SAF_QcLogin",
                                              "SAF_QcLogin", "SAF_QcKVTKeyInfo"}));
    EXPECT_EQ(recordedSleeps(), std::vector<unsigned>{2});
    SdkAppRecordPtr fresh = CSdkCache::instance().getAppRecord("WqoKmsApp");
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, old);
    EXPECT_NE(fresh->tokenInfo.tokenHandle, nullptr);
    EXPECT_NE(fresh->tokenInfo.tokenHandle, old->tokenInfo.tokenHandle);
    EXPECT_STREQ(fresh->devSn, "SN-RESUMED");
    EXPECT_STREQ(fresh->account, "svc-account");
    // The PIN may fill its field with no terminator, hence the bounded length.
    EXPECT_EQ(std::string(fresh->pin, strnlen(fresh->pin, 16)), XQM_TEST_DEFAULT_PIN);
    EXPECT_TRUE(CSafApiHelper::instance().isInitialised());
}

// Only a time-out is retried. The log shows the code in decimal: 0x0A00005A is 167772250.
TEST_F(Resume, AnotherLoginFailureGivesUpAtOnce) {
    initialise();
    sim.failNext("SAF_QcLogin", 0x0A00005A, 1);
    EXPECT_EQ(CSafApiHelper::instance().systemWillWake(), 0x0A00005A);
    EXPECT_TRUE(recordedSleeps().empty());
    EXPECT_EQ(CSdkCache::instance().getAppRecord("WqoKmsApp"), nullptr);
    EXPECT_NE(log().find("登录密服平台失败，错误码：167772250"), std::string::npos);
}

// Initialising the helper directly caches no application record, so the resume has nobody to log
// in.
TEST_F(Resume, WithAnEmptyCacheOnlyRestartsAndReadsTheDevice) {
    InitArgs args;
    ASSERT_EQ(CSafApiHelper::instance().initialize(&args.app, 2, xqmtest::kUrl), 0);
    const int mark = sim.callCount();
    EXPECT_EQ(CSafApiHelper::instance().systemWillWake(), 0);
    EXPECT_EQ(sim.callNamesFrom(mark), (Names{"SAF_Finalize", "SAF_Initialize", "SAF_GetDevSN"}));
}

TEST_F(Resume, StopsAtAFailingRestart) {
    initialise();
    sim.failNext("SAF_Initialize", 0x0A000010, 1);
    const int mark = sim.callCount();
    EXPECT_EQ(CSafApiHelper::instance().systemWillWake(), 0x0A000010);
    EXPECT_EQ(sim.callNamesFrom(mark), (Names{"SAF_Finalize", "SAF_Initialize"}));
    EXPECT_FALSE(CSafApiHelper::instance().isInitialised());
}

int64_t gGap = 0;
int64_t fakeGap() { return gGap; }

TEST_F(Resume, AClockGapGrowingOverTwoSecondsCountsAsSleep) {
    initialise(KVT_UKEY);
    CPowerMgr& power = CPowerMgr::instance();
    power.cleanup();
    gGap = 1000;
    EXPECT_FALSE(power.look(fakeGap));  // first look: nothing to compare with
    gGap = 3000;
    EXPECT_FALSE(power.look(fakeGap));  // exactly 2 s more
    const int mark = sim.callCount();
    // This is 2001 above the last look, just past the limit, and the whole resume runs inside this
    // one call.
    gGap = 5001;
    EXPECT_TRUE(power.look(fakeGap));
    EXPECT_EQ(sim.callNamesFrom(mark).front(), "SAF_Finalize");
    EXPECT_NE(log().find("<<<<<<<<<系统休眠了>>>>>>>>"), std::string::npos);
    EXPECT_NE(log().find("<<<<<<<<<系统休眠恢复了>>>>>>>>"), std::string::npos);
    EXPECT_NE(CSdkCache::instance().getAppRecord("WqoKmsApp"), nullptr);
}

TEST_F(Resume, OtherPowerEventsDoNothing) {
    initialise(KVT_UKEY);
    const int mark = sim.callCount();
    EXPECT_EQ(CPowerMgr::onPowerChanged(nullptr, 7, nullptr), 0ul);
    EXPECT_EQ(CPowerMgr::onPowerChanged(nullptr, 4, nullptr), 0ul);
    EXPECT_EQ(sim.callCount(), mark);
    // Event 18 does start a resume; its failure reaches only the log, and the callback still
    // returns 0.
    sim.failNext("SAF_Initialize", 0x0A000010, 1);
    EXPECT_EQ(CPowerMgr::onPowerChanged(nullptr, 18, nullptr), 0ul);
    EXPECT_NE(log().find("系统休眠恢复，U盾处理失败，请查看日志"), std::string::npos);
}

}  // namespace
