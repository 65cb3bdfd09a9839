/*
 * Tests Xqm_Init, Xqm_DeInit and the device event callback. One table breaks a single argument of
 * an otherwise valid call and expects the first failing check to end it before any service call;
 * other tests follow the default pin, the power watch, the log folder and the events of a plugged
 * device. Results are read from the return code, the log file, the simulator's call list and the
 * library's singletons. Those singletons are shared by the whole process, so a test has to start
 * from a reset state for its checks to mean anything.
 */
#include "core_fixture.h"
#include "support/posix_pattern.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

namespace {

using xqmtest::CoreTest;
using xqmtest::InitArgs;

// One table row: change spoils one part of valid arguments, code is the expected result, and line
// is a piece of text the log must contain.
struct InitCheck {
    const char* name;
    std::function<void(InitArgs&)> change;
    // A plain int that is cast at the call, so a row can also pass 3, a kind that initialisation
    // refuses.
    int kvt;
    int code;
    const char* line;
    // Expected number of error lines in the whole log; the row MediumThree sets it to 2.
    int errorLines = 1;

    friend std::ostream& operator<<(std::ostream& o, const InitCheck& c) { return o << c.name; }
};

class XqmInitChecks : public CoreTest, public testing::WithParamInterface<InitCheck> {};

TEST_P(XqmInitChecks, FirstFailingCheckLogsOneErrorAndReturns) {
    const InitCheck c = GetParam();
    InitArgs args;
    c.change(args);
    EXPECT_EQ(Xqm_Init(&args.org, &args.app, args.url, KvtType(c.kvt)), c.code);
    const std::string text = log();
    EXPECT_NE(text.find(std::string("[ERROR] [tid: ")), std::string::npos) << text;
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    // The exact count shows that the checks after the first failing one did not report anything.
    EXPECT_EQ(xqmtest::countOf(text, "[ERROR]"), c.errorLines) << text;
    // From here on the test makes sure that a refused initialisation leaves nothing behind: no
    // service call, no local service set and no power watch.
    EXPECT_EQ(sim.callCount(), 0);
    EXPECT_FALSE(CSafApiHelper::instance().isLocalServiceSet());
    EXPECT_FALSE(CPowerMgr::instance().isWatching());
}

// Limited by the size of the url field, so a longer text would be cut. The row with 129 bytes
// needs that field to have room for at least 130.
void setUrl(InitArgs& a, const std::string& url) { std::snprintf(a.url, sizeof a.url, "%s", url.c_str()); }

// A URL of exactly n bytes that passes the format check.
std::string urlOfLength(size_t n) {
    // The scheme and the tail take 8 + 13 = 21 bytes; the loop fills the rest with labels of the
    // letter a. For n = 128 the first label of 60 and its dot bring the length to 82, and a second
    // label of 46 completes it.
    std::string host = "https://";
    const std::string tail = ".example:8443";
    std::string label;
    while (host.size() + label.size() + tail.size() < n) {
        label += 'a';
        // A label is closed at 60 characters, below the DNS limit of 63 for one label.
        if (label.size() == 60) {
            host += label + ".";
            label.clear();
        }
    }
    return host + label + tail;
}

// The rows with a full field leave no terminator in it, so the reported lengths 64 and 16 show
// that reading stops at the end of the field. The pin rows use kind 2, since kind 6 would replace
// the pin before its length mattered. The byte B2 is negative where char is signed, which a digit
// test has to cope with. MediumThree has valid arguments and fails only when the local medium is
// set.
INSTANTIATE_TEST_SUITE_P(
    Table, XqmInitChecks,
    testing::Values(
        InitCheck{"OrgKey31", [](InitArgs& a) { a.org.orgKey[31] = 0; }, 6, 0x00A00006,
                  "机构密钥长度不正确，规定长度为:32,使用长度:31"},
        InitCheck{"OrgKey33", [](InitArgs& a) { std::strcat(a.org.orgKey, "A"); }, 6, 0x00A00006,
                  "机构密钥长度不正确，规定长度为:32,使用长度:33"},
        InitCheck{"OrgKeyFullField", [](InitArgs& a) { std::memset(a.org.orgKey, 'A', 64); }, 6, 0x00A00006,
                  "使用长度:64"},
        InitCheck{"OrgCodeEmpty", [](InitArgs& a) { a.org.orgCode[0] = 0; }, 6, 0x00A00006, "机构代码不能为空"},
        InitCheck{"OrgCodeLetter", [](InitArgs& a) { std::strcpy(a.org.orgCode, "12a4"); }, 6, 0x00A00006,
                  "机构代码错误"},
        InitCheck{"OrgCodeHighByte", [](InitArgs& a) { std::strcpy(a.org.orgCode, "12\xB2"); }, 6, 0x00A00006,
                  "机构代码错误"},
        InitCheck{"AccountEmpty", [](InitArgs& a) { a.app.account[0] = 0; }, 6, 0x00A00006, "账号不能为空"},
        InitCheck{"Pin7", [](InitArgs& a) { std::strcpy(a.app.pin, "1234567"); }, 2, 0x00A00006,
                  "pin长度错误，规定长度为8-15字节，使用长度:7"},
        InitCheck{"PinFullField", [](InitArgs& a) { std::memset(a.app.pin, '9', 16); }, 2, 0x00A00006,
                  "pin长度错误，规定长度为8-15字节，使用长度:16"},
        InitCheck{"UrlEmpty", [](InitArgs& a) { a.url[0] = 0; }, 6, 0x00A00006, "morvUrl不能为空或大于128字节"},
        InitCheck{"Url129", [](InitArgs& a) { setUrl(a, urlOfLength(129)); }, 6, 0x00A00006,
                  "morvUrl不能为空或大于128字节"},
        InitCheck{"UrlPath", [](InitArgs& a) { setUrl(a, "https://morv.test.invalid:8443/naming"); }, 6,
                  0x00A00006, "morvUrl格式错误"},
        InitCheck{"MediumThree", [](InitArgs&) {}, 3, 0x00A00003, "设置本地盾失败，ret:a00003", 2}),
    [](const testing::TestParamInfo<InitCheck>& info) { return std::string(info.param.name); });

TEST_F(CoreTest, NullRecordsAreRefused) {
    InitArgs args;
    EXPECT_EQ(Xqm_Init(nullptr, &args.app, args.url, KVT_SCM), 0x00A00006);
    EXPECT_EQ(Xqm_Init(&args.org, nullptr, args.url, KVT_SCM), 0x00A00006);
    EXPECT_EQ(Xqm_Init(&args.org, &args.app, nullptr, KVT_SCM), 0x00A00006);
    EXPECT_EQ(sim.callCount(), 0);
}

TEST_F(CoreTest, EmptyAppIdStopsBeforeLoggingIsConfigured) {
    InitArgs args;
    args.app.appID[0] = 0;
    // A second fault on purpose: if the application id were not checked first, the key check would
    // be reached with logging already configured and the folder below would exist.
    args.org.orgKey[5] = 0;
    EXPECT_EQ(Xqm_Init(&args.org, &args.app, args.url, KVT_SCM), 0x00A00006);
    EXPECT_FALSE(std::filesystem::exists(appData.dir() + "/pelko-sdk"));
}

TEST_F(CoreTest, UrlOfExactly128BytesPassesTheLengthCheck) {
    InitArgs args;
    const std::string url = xqmtest::kUrl;
    setUrl(args, urlOfLength(128));
    // Guards the helper, so that the test really stands at the limit and not one byte beside it.
    ASSERT_EQ(strlen(args.url), 128u);
    EXPECT_EQ(Xqm_Init(&args.org, &args.app, args.url, KVT_SCM), 0);
}

struct PinCase {
    const char* given;
    int kvt;
    bool replaced;

    friend std::ostream& operator<<(std::ostream& o, const PinCase& c) {
        return o << "pin \"" << c.given << "\" kind " << c.kvt;
    }
};

class DefaultPin : public CoreTest, public testing::WithParamInterface<PinCase> {};

TEST_P(DefaultPin, ReplacesAnEmptyPinAndAnyPinOfMediumSix) {
    InitArgs args;
    // Copies no terminator, and nothing at all for an empty pin, so the cases rely on InitArgs
    // starting with an empty pin field.
    std::memcpy(args.app.pin, GetParam().given, strnlen(GetParam().given, 16));
    ASSERT_EQ(Xqm_Init(&args.org, &args.app, args.url, KvtType(GetParam().kvt)), 0);
    // Initialisation writes the default pin back into the caller's own record, so this is where
    // the replacement can be seen. The length is bounded by 16 because the field need not hold a
    // terminator.
    const std::string pin(args.app.pin, strnlen(args.app.pin, 16));
    EXPECT_EQ(pin, GetParam().replaced ? XQM_TEST_DEFAULT_PIN : GetParam().given);
    EXPECT_EQ(log().find("使用默认pin") != std::string::npos, GetParam().replaced);
    // The log announces that the default pin is used but must not contain its value.
    EXPECT_EQ(log().find(XQM_TEST_DEFAULT_PIN), std::string::npos);
    // The cached application record has to hold the pin in effect, not the one that was given.
    EXPECT_EQ(std::string(CSdkCache::instance().getAppRecord("WqoKmsApp")->pin, pin.size()), pin);
}

// With kind 6, "123" is accepted despite being shorter than 8, because it is replaced before the
// length check. The last row has 15 characters, the longest pin accepted; the table above refuses
// 16.
INSTANTIATE_TEST_SUITE_P(Pins, DefaultPin,
                         testing::Values(PinCase{"", 2, true}, PinCase{"", 6, true}, PinCase{"123", 6, true},
                                         PinCase{"user-pin-1", 6, true}, PinCase{"user-pin-1", 2, false},
                                         PinCase{"123456789012345", 2, false}));

TEST_F(CoreTest, SecondInitKeepsTheFirstMediumAndOneWatch) {
    initialise(KVT_UKEY);
    CPowerMgr& power = CPowerMgr::instance();
    EXPECT_TRUE(power.isWatching());
    // The counter belongs to the whole process, so the test compares with this value and not with
    // a fixed number.
    const int started = power.watchesStarted();
    initialise(KVT_SCM);
    initialise(KVT_UKEY);
    EXPECT_NE(log().find("无需再次设置本地盾,返回成功"), std::string::npos);
    {
        // The block lets go of the record before the waiting below begins.
        auto medium = CSdkCache::instance().mediumRecord();
        // Still the medium of the first call, although kind 6 was asked for in between and
        // reported success.
        EXPECT_STREQ(medium->mediumType, "WQO_UKEY_V1.0.0");
        EXPECT_STREQ(medium->vendor, "Kolvermandrith");
    }
    // Medium kind 6 started none; the second kind-2 init replaced the first watch.
    EXPECT_EQ(power.watchesStarted(), started + 1);
    // Waits up to about two seconds, since a replaced watch may need a moment to end.
    for (int i = 0; i < 2000 && power.activeWatches() != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(power.activeWatches(), 1);
}

TEST_F(CoreTest, MediumSixNeverWatchesPower) {
    initialise(KVT_SCM);
    EXPECT_FALSE(CPowerMgr::instance().isWatching());
    auto medium = CSdkCache::instance().mediumRecord();
    EXPECT_STREQ(medium->mediumType, "WQO_SCM_V1.0.0");
}

TEST_F(CoreTest, DeInitTwiceSucceedsAndKeepsWatchCallbackAndLog) {
    // The callback is a plain function pointer, so its lambda can capture nothing and needs a
    // static counter.
    static std::atomic<int> calls{0};
    // Set back by hand because a static keeps its value if the test is repeated in the same
    // process.
    calls = 0;
    // Registered before initialisation; the event fired after both Xqm_DeInit calls must still
    // arrive.
    ASSERT_EQ(Xqm_SetDeviceWaitEvent([](int, char*) { ++calls; }), 0);
    initialise(KVT_UKEY);
    EXPECT_EQ(Xqm_DeInit(), 0);
    EXPECT_EQ(Xqm_DeInit(), 0);
    EXPECT_TRUE(CPowerMgr::instance().isWatching());
    EXPECT_FALSE(CLocalServerMgr::instance().isInitialised());
    EXPECT_FALSE(CSafApiHelper::instance().isLocalServiceSet());
    EXPECT_EQ(CSdkCache::instance().deviceStatus(), 0);
    EXPECT_TRUE(CSdkCache::instance().listAppRecords().empty());
    EXPECT_GE(sim.count("SAF_QcLogout"), 1);
    sim.fireDeviceEvent("usb0", 5);
    EXPECT_EQ(calls.load(), 1);
    const size_t before = log().size();
    char peer[] = "p";
    char keyId[128];
    void* h;
    // The result does not matter here; the call is made for the log line that it writes.
    Xqm_CreateSessionKey(peer, keyId, &h);
    EXPECT_GT(log().size(), before) << "logging stays where Xqm_Init put it";
}

TEST_F(CoreTest, LogLinesHaveTheAgreedShape) {
    initialise();
    const std::string text = log();
    // The build date may have a blank in front of a single-digit day, as __DATE__ writes it, so
    // the pattern allows a space in the first place of the day.
    EXPECT_TRUE(zulvas_test::posixSearch(
        text, "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},[0-9]{3} \\[INFO\\] \\[tid: [0-9]+\\] "
              "\\[XqmApi\\.cpp\\] [0-9]+ 版本号:V2\\.3\\.0 编译时间:[A-Za-z]{3} [ 0-9][0-9] [0-9]{4} "
              "[0-9]{2}:[0-9]{2}:[0-9]{2}"))
        << text.substr(0, 400);
}

TEST_F(CoreTest, ALaterInitMovesTheLogToTheNewApplication) {
    InitArgs a;
    std::strcpy(a.app.appID, "app-a");
    ASSERT_EQ(Xqm_Init(&a.org, &a.app, a.url, KVT_SCM), 0);
    Xqm_DeInit();
    // Measured after Xqm_DeInit, so that its lines are included and any later growth must come
    // from the second application.
    const size_t aSize = appData.log("app-a").size();
    InitArgs b;
    std::strcpy(b.app.appID, "app-b");
    ASSERT_EQ(Xqm_Init(&b.org, &b.app, b.url, KVT_SCM), 0);
    EXPECT_NE(appData.log("app-b").find("初始化成功"), std::string::npos);
    EXPECT_EQ(appData.log("app-a").size(), aSize);
}

TEST_F(CoreTest, AppIdCannotLeadTheLogOutOfItsFolder) {
    InitArgs args;
    std::strcpy(args.app.appID, "../../x");
    ASSERT_EQ(Xqm_Init(&args.org, &args.app, args.url, KVT_SCM), 0);
    // Each slash of the id becomes an underscore, which turns ../../x into the single folder name
    // .._.._x.
    EXPECT_NE(appData.log(".._.._x").find("初始化成功"), std::string::npos);
    for (const auto& entry : std::filesystem::directory_iterator(appData.dir()))
        EXPECT_EQ(entry.path().filename(), "pelko-sdk");
    // Only the folder name is changed; the login still carries the id as the caller gave it.
    EXPECT_NE(sim.first("SAF_QcLogin").find("appID=../../x"), std::string::npos) << "the platform sees the real id";
}

TEST_F(CoreTest, SecretsNeverReachTheLog) {
    initialise();
    sim.setTokenSeconds(100);  // the next key operation logs in anew
    char peer[] = "peer";
    unsigned char in[48] = {1, 2, 3};
    unsigned char out[4096];
    unsigned outLen = sizeof out;
    char keyId[256] = {};
    ASSERT_EQ(Xqm_SessionKeyEncrypt(peer, in, 48, out, &outLen, keyId), 0);
    Xqm_DeInit();
    const std::string text = log();
    EXPECT_EQ(text.find("sim-token-secret"), std::string::npos);
    EXPECT_EQ(text.find(xqmtest::kOrgKey), std::string::npos);
    EXPECT_EQ(text.find("auth-code-secret-text"), std::string::npos);
    EXPECT_EQ(text.find(XQM_TEST_DEFAULT_PIN), std::string::npos);
    // Proves that the login was logged at all, so the missing secrets above are not just the
    // result of an empty log.
    EXPECT_NE(text.find("【登录密服平台成功】有效期=3600"), std::string::npos);
}

// Records what the registered callback receives. The callback is a plain function pointer and
// cannot reach a test object, so the records are static and SetUp empties them before each test.
class DeviceEvents : public CoreTest {
protected:
    static void callback(int status, char* name) {
        statuses().push_back(status);
        names().emplace_back(name ? name : "");
    }
    static std::vector<int>& statuses() {
        static std::vector<int> s;
        return s;
    }
    static std::vector<std::string>& names() {
        static std::vector<std::string> n;
        return n;
    }
    void SetUp() override {
        CoreTest::SetUp();
        statuses().clear();
        names().clear();
        initialise();
        ASSERT_EQ(Xqm_SetDeviceWaitEvent(callback), 0);
    }
};

TEST_F(DeviceEvents, CallbackSeesTheCacheStatusAfterEachEvent) {
    sim.fireDeviceEvent("usb-key-7", 2);
    EXPECT_TRUE(CSdkCache::instance().listAppRecords().empty());
    const int afterRemoval = sim.callCount();
    sim.fireDeviceEvent("usb-key-7", 1);
    sim.fireDeviceEvent("usb-key-7", 5);
    // The callback is given the cached device status and not the event code: the unknown event 5
    // leaves the status at 1, so 1 is reported again.
    EXPECT_EQ(statuses(), (std::vector<int>{2, 1, 1}));
    EXPECT_EQ(names(), (std::vector<std::string>{"usb-key-7", "usb-key-7", "usb-key-7"}));
    // After the removal, the insertion only asks for the serial number. It does not log in, and
    // the unknown event calls no service function.
    EXPECT_EQ(sim.callNamesFrom(afterRemoval), std::vector<std::string>{"SAF_GetDevSN"});
    const std::string text = log();
    EXPECT_NE(text.find("设备拔出，状态信息 retCode:0"), std::string::npos);
    EXPECT_NE(text.find("设备插入，状态信息 retCode:0"), std::string::npos);
    EXPECT_NE(text.find("设备名称:usb-key-7 事件状态码:5 事件类型:未知事件"), std::string::npos);
}

TEST_F(DeviceEvents, RemovalCallsNoServiceFunctionAndLeavesKeysRefused) {
    const int mark = sim.callCount();
    sim.fireDeviceEvent("k", 2);
    EXPECT_EQ(sim.callCount(), mark);
    char peer[] = "p";
    char keyId[128];
    void* h = nullptr;
    // Still initialised, but without an application there is no token.
    EXPECT_EQ(Xqm_CreateSessionKey(peer, keyId, &h), 0x00A00005);
}

TEST_F(CoreTest, CallbackRegistrationErrors) {
    EXPECT_EQ(Xqm_SetDeviceWaitEvent(nullptr), 0x00A00006);
    EXPECT_EQ(sim.callCount(), 0);
    initialise();  // configures logging
    // A failure of the service function comes back as the library's own code, the same one as for
    // a null callback, and is logged once.
    sim.failNext("SAF_RegDevCallback", 0x0A000010, 1);
    EXPECT_EQ(Xqm_SetDeviceWaitEvent([](int, char*) {}), 0x00A00006);
    EXPECT_EQ(xqmtest::countOf(log(), "设置拔插监听失败"), 1);
}

// Plug events and resumes run on their own threads while exports run: every export ends with a
// result (success, or after the removal a refusal: no token 0x00A00005, or, for a cipher step that
// follows a key created just before, no application 0x00A00006), never with a crash or wrong plain text.
TEST_F(DeviceEvents, EventsAndResumesWhileExportsRun) {
    std::atomic<bool> done{false};
    std::atomic<bool> started{false};
    // Filled only by the export thread and read after join(), so it needs no lock.
    std::map<int, int> results;
    std::thread exports([&] {
        char peer[] = "peer";
        unsigned char key[48] = {7};
        for (int i = 0; i < 300; ++i) {
            if (i == 1)
                started = true;  // the first round trip ran alone
            unsigned char cipher[4096];
            unsigned cipherLen = sizeof cipher;
            char keyId[256] = {};
            int r = Xqm_SessionKeyEncrypt(peer, key, 48, cipher, &cipherLen, keyId);
            if (r == 0) {
                unsigned char plain[4096];
                unsigned plainLen = sizeof plain;
                r = Xqm_SessionKeyDecrypt(keyId, cipher, cipherLen, plain, &plainLen);
                if (r == 0 && (plainLen != 48 || std::memcmp(plain, key, 48) != 0))
                    r = -1;
            }
            ++results[r];
        }
        done = true;
    });
    // Holds the events back until one round trip has finished undisturbed, which is what makes at
    // least one success certain. Checking done as well ends the wait in any case.
    while (!started && !done)
        std::this_thread::yield();
    int resumes = 0;
    while (!done && resumes < 40) {
        CPowerMgr::onPowerChanged(nullptr, 18, nullptr);
        ++resumes;
    }
    // The removal comes after the resumes, since inserting the device again does not bring the
    // application back and later exports will be refused.
    sim.fireDeviceEvent("k", 2);
    sim.fireDeviceEvent("k", 1);
    exports.join();
    int total = 0;
    for (const auto& [code, count] : results) {
        EXPECT_TRUE(code == 0 || code == 0x00A00005 || code == 0x00A00006) << std::hex << code;
        total += count;
    }
    // Each of the 300 rounds has to end with a recorded result, whichever code it was.
    EXPECT_EQ(total, 300);
    EXPECT_GT(results[0], 0);
}

TEST_F(CoreTest, WithoutApplicationDataInitGoesOnAndReportsOnStandardError) {
    const std::string home = getenv("HOME") ? getenv("HOME") : "";
    // All three variables are removed, so that no folder for application data can be derived from
    // any of them.
    unsetenv("APPDATA");
    unsetenv("XDG_DATA_HOME");
    unsetenv("HOME");
    InitArgs args;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int r = Xqm_Init(&args.org, &args.app, args.url, KVT_SCM);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // Puts HOME back for the tests that follow; if it was not set before, it is now an empty
    // value.
    setenv("HOME", home.c_str(), 1);
    EXPECT_EQ(r, 0);
    // A library must not write into its host's standard output, so the message may appear on
    // standard error only.
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("EasyLog init fail;\n"), std::string::npos);
}

}  // namespace
