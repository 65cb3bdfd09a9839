/*
 * Checks how the local server manager logs in, keeps its token and runs key operations, by driving
 * it against the simulated service and reading back the recorded calls. A typical test
 * initialises, takes a mark with sim.callCount(), performs one operation and compares only the
 * calls made after that mark. Failures are armed with sim.failNext before the step that should
 * meet them. The manager, the cache and the simulator are process-wide singletons, so the tests
 * rely on the base fixture resetting them and must not depend on one another.
 */
#include "core_fixture.h"

#include <cstring>

namespace {

using xqmtest::CoreTest;
using xqmtest::InitArgs;

using Names = std::vector<std::string>;

// Adds no set-up of its own: tests here call initialise() themselves, because some must arm a
// failure first and one needs the uninitialised state.
class InitAuth : public CoreTest {};

TEST_F(InitAuth, MediumKindSixPullsKeysBeforeTheChallenge) {
    initialise(KVT_SCM);
    // The whole list is compared, so an added, dropped or reordered call fails the test. The
    // random challenge has to be fetched before SAF_Authorization can use it.
    EXPECT_EQ(sim.callNames(), (Names{"SAF_Initialize", "SAF_PullKey", "SAF_GetRandom", "SAF_Authorization",
                                      "SAF_GetDevSN", "SAF_QcLogin", "SAF_QcKVTKeyInfo"}));
    EXPECT_NE(sim.first("SAF_PullKey").find("authLen=21"), std::string::npos);
    EXPECT_NE(sim.first("SAF_Authorization").find("org=10086 len=16"), std::string::npos);
    EXPECT_TRUE(CLocalServerMgr::instance().isInitialised());
    EXPECT_EQ(CLocalServerMgr::instance().servedApplication(), "WqoKmsApp");
    auto medium = CSdkCache::instance().mediumRecord();
    EXPECT_EQ(medium->devStatus, 1);
    EXPECT_STREQ(medium->devSn, "SIMSN0001");
    EXPECT_EQ(medium->chargedKeyTotal, 1000);
    EXPECT_EQ(medium->chargedKeyUsed, 10);
}

TEST_F(InitAuth, MediumKindTwoNeverPullsKeys) {
    initialise(KVT_UKEY);
    EXPECT_EQ(sim.count("SAF_PullKey"), 0);
    // The login count shows that the key pull was skipped and that initialisation did not simply
    // end early.
    EXPECT_EQ(sim.count("SAF_QcLogin"), 1);
}

TEST_F(InitAuth, TheChallengeIsEncipheredUnderTheOrganisationKey) {
    // Must follow SetUp, which clears this variable; the next test's SetUp clears it again.
    setenv("PELKO_SAF_SIM_ORG_KEY", xqmtest::kOrgKey, 1);
    initialise();
    InitArgs wrong;
    // The first login has to be undone so that the second Xqm_Init goes through the authorisation
    // again, this time with the other key.
    Xqm_DeInit();
    std::strcpy(wrong.org.orgKey, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
    EXPECT_EQ(Xqm_Init(&wrong.org, &wrong.app, wrong.url, KVT_SCM), 0x00C00001);
    EXPECT_NE(log().find("应用鉴权出错"), std::string::npos);
    EXPECT_FALSE(CLocalServerMgr::instance().isInitialised());
}

// One row per service step that can end the initialisation: the armed code, and what the caller
// and the log should then show.
struct StepFailure {
    const char* function;
    int code;
    int expected;         // what Xqm_Init returns
    const char* logLine;  // the manager's line
    const char* lastCall; // no service step after this one before the clean-up

    // GoogleTest uses this operator to print the parameter, so a failing row is named by its
    // service function.
    friend std::ostream& operator<<(std::ostream& o, const StepFailure& f) { return o << f.function; }
};

class InitAuthFailure : public CoreTest, public testing::WithParamInterface<StepFailure> {};

TEST_P(InitAuthFailure, StopsAtTheFailingStep) {
    const StepFailure f = GetParam();
    // The failure is armed for one call only, so later calls to the same function during the
    // clean-up are not affected.
    sim.failNext(f.function, f.code, 1);
    InitArgs args;
    EXPECT_EQ(Xqm_Init(&args.org, &args.app, args.url, KVT_SCM), f.expected);
    EXPECT_NE(log().find(f.logLine), std::string::npos) << log();
    const Names names = sim.callNames();
    const auto last = std::find(names.begin(), names.end(), f.lastCall);
    // Stops here if the step was not reached, since last + 1 on the end iterator would be
    // undefined.
    ASSERT_NE(last, names.end());
    const Names after(last + 1, names.end());
    // Only these four steps are counted, because the clean-up may make service calls of its own
    // after the failure. With SAF_GetRandom failing, for example, no key pull, authorisation or
    // login may follow.
    for (const char* step : {"SAF_PullKey", "SAF_GetRandom", "SAF_Authorization", "SAF_QcLogin"}) {
        if (std::string(step) != f.lastCall) {
            EXPECT_EQ(std::count(after.begin(), after.end(), step), 0) << step;
        }
    }
    EXPECT_NE(log().find("初始化鉴权失败，进行清理工作"), std::string::npos);
    EXPECT_FALSE(CSafApiHelper::instance().isLocalServiceSet());
    EXPECT_FALSE(CSafApiHelper::instance().isInitialised());
}

// The log shows the service code in decimal while the caller gets a different one: 0x0A000010 is
// logged as 167772176 and Xqm_Init returns 0x00A00006.
INSTANTIATE_TEST_SUITE_P(
    Steps, InitAuthFailure,
    testing::Values(StepFailure{"SAF_Initialize", 0x0A000010, 0x00A00006, "初始化SAF失败 ret:167772176",
                                "SAF_Initialize"},
                    StepFailure{"SAF_PullKey", 0x0A0000D0, 0x00D00001, "拉取密钥失败 ret:167772368 msg:",
                                "SAF_PullKey"},
                    StepFailure{"SAF_GetRandom", 0x0A000045, 0x00D00003, "获取认证数据出错,ret = 167772229",
                                "SAF_GetRandom"},
                    StepFailure{"SAF_Authorization", 0x0A000059, 0x00C00001, "应用鉴权出错", "SAF_Authorization"},
                    StepFailure{"SAF_QcLogin", 0x0A00005A, 0x00C00003, "登录密服平台失败", "SAF_QcLogin"}));

TEST_F(InitAuth, AnAlreadyInitialisedServiceGoesOn) {
    // Unlike 0x0A000010 in the failure table, this code from SAF_Initialize is logged (as
    // 167772257) but does not stop the login; initialise() still expects 0.
    sim.failNext("SAF_Initialize", 0x0A000061, 1);
    initialise();
    EXPECT_NE(log().find("初始化SAF失败 ret:167772257"), std::string::npos);
}

class ChallengeLength : public CoreTest, public testing::WithParamInterface<unsigned> {};

TEST_P(ChallengeLength, OutsideOneToSixteenIsRefusedBeforeTheAuthorisation) {
    sim.setRandomLength(GetParam());
    InitArgs args;
    // A failed SAF_Initialize gives the same return code, so the log line below is what identifies
    // the length check.
    EXPECT_EQ(Xqm_Init(&args.org, &args.app, args.url, KVT_SCM), 0x00A00006);
    EXPECT_EQ(sim.count("SAF_Authorization"), 0);
    EXPECT_NE(log().find("挑战码长度错误,cipherRanlen ="), std::string::npos);
}

// The values just outside both ends of the accepted range 1 to 16.
INSTANTIATE_TEST_SUITE_P(Lengths, ChallengeLength, testing::Values(0u, 17u));

TEST_F(InitAuth, AnEmptySerialIsToleratedAndAKeyUsageFailureIsOnlyNoted) {
    sim.setSerial("");
    sim.failNext("SAF_QcKVTKeyInfo", 0x0A000010, 1);
    initialise();
    EXPECT_NE(log().find("获取DevSN失败"), std::string::npos);
    EXPECT_NE(log().find("[INFO]"), std::string::npos);
    EXPECT_NE(log().find("获取密钥使用量信息失败："), std::string::npos);
    // The application record proves that the login completed despite both failures.
    EXPECT_NE(CSdkCache::instance().getAppRecord("WqoKmsApp"), nullptr);
    EXPECT_EQ(CSdkCache::instance().deviceStatus(), 0);
}

TEST_F(InitAuth, ALoginReplacesTheEarlierRecord) {
    initialise();
    // Held across the second login so that the two records can be compared; an update in place
    // would leave the pointers equal.
    SdkAppRecordPtr before = CSdkCache::instance().getAppRecord("WqoKmsApp");
    InitArgs args;
    ASSERT_EQ(CLocalServerMgr::instance().qcLogin(&args.app), 0);
    SdkAppRecordPtr after = CSdkCache::instance().getAppRecord("WqoKmsApp");
    ASSERT_NE(after, nullptr);
    EXPECT_NE(after, before);
    EXPECT_NE(after->tokenInfo.tokenHandle, before->tokenInfo.tokenHandle);
}

struct RenewCase {
    // Remaining token lifetime that the simulator reports.
    unsigned seconds;
    // Makes the first SAF_QcTokenExpire after initialisation fail.
    bool failExpiry;
    bool renews;
    bool logsOut;  // the renewal finds the old token still good (its first check had failed)

    friend std::ostream& operator<<(std::ostream& o, const RenewCase& c) {
        return o << c.seconds << "s" << (c.failExpiry ? " check fails" : "");
    }
};

class TokenRenewal : public CoreTest, public testing::WithParamInterface<RenewCase> {};

TEST_P(TokenRenewal, RenewsAtSixHundredSecondsOrWhenTheCheckFails) {
    initialise();
    const RenewCase c = GetParam();
    void* before = CSdkCache::instance().getAppRecord("WqoKmsApp")->tokenInfo.tokenHandle;
    sim.setTokenSeconds(c.seconds);
    if (c.failExpiry)
        sim.failNext("SAF_QcTokenExpire", 0x0A000010, 1);
    // Taken after initialise(), so its own SAF_QcLogin is not counted as a renewal.
    const int mark = sim.callCount();
    void* handle = CLocalServerMgr::instance().getTokenHanle();
    const Names names = sim.callNamesFrom(mark);
    EXPECT_EQ(std::count(names.begin(), names.end(), "SAF_QcLogin"), c.renews ? 1 : 0);
    // A token at or past the mark is not logged out first.
    EXPECT_EQ(std::count(names.begin(), names.end(), "SAF_QcLogout"), c.logsOut ? 1 : 0);
    EXPECT_EQ(handle != before, c.renews);
    EXPECT_NE(handle, nullptr);
}

// 600 renews and 601 does not, which pins the threshold. In the 3600 row the first check fails and
// starts a renewal; the renewal's own check then reports 3600 seconds, so the old token is logged
// out before the new login.
INSTANTIATE_TEST_SUITE_P(Seconds, TokenRenewal,
                         testing::Values(RenewCase{600, false, true, false}, RenewCase{601, false, false, false},
                                         RenewCase{3600, true, true, true}, RenewCase{0, false, true, false}));

TEST_F(InitAuth, AFailedRenewalKeepsTheEarlierHandle) {
    initialise();
    void* before = CSdkCache::instance().getAppRecord("WqoKmsApp")->tokenInfo.tokenHandle;
    sim.setTokenSeconds(10);
    // With 10 seconds left a renewal is due, but its login fails; the caller then gets the old
    // handle, not null.
    sim.failNext("SAF_QcLogin", 0x0A00005A, 1);
    EXPECT_EQ(CLocalServerMgr::instance().getTokenHanle(), before);
    EXPECT_NE(log().find("重新登录密服平台失败："), std::string::npos);
}

TEST_F(InitAuth, RejectedTokenOnAKeyCreateLogsInAgainAndStillFails) {
    initialise();
    void* before = CSdkCache::instance().getAppRecord("WqoKmsApp")->tokenInfo.tokenHandle;
    sim.failNext("SAF_QcCreateSessionKey", 0x0A000063, 1);
    char keyId[128] = {};
    void* handle = nullptr;
    const int mark = sim.callCount();
    EXPECT_EQ(CLocalServerMgr::instance().createSessionKey("peer", nullptr, keyId, 128, &handle), 0x0A000063);
    // The first expiry check belongs to fetching the token for the create. After the rejection
    // comes a renewal: check, logout, login and key usage. The create is not repeated, so the
    // caller sees the error and has to try again.
    EXPECT_EQ(sim.callNamesFrom(mark), (Names{"SAF_QcTokenExpire", "SAF_QcCreateSessionKey", "SAF_QcTokenExpire",
                                              "SAF_QcLogout", "SAF_QcLogin", "SAF_QcKVTKeyInfo"}));
    EXPECT_NE(CSdkCache::instance().getAppRecord("WqoKmsApp")->tokenInfo.tokenHandle, before);
    EXPECT_NE(log().find("【创建会话密钥】失败,SAF error 0x0a000063,ret= 167772259"), std::string::npos);
    char id[129] = {};
    std::strcpy(id, "x");
    // The armed failure was used up above, so a new attempt by the caller succeeds with the
    // renewed token.
    EXPECT_EQ(Xqm_CreateSessionKey(id, keyId, &handle), 0);
}

TEST_F(InitAuth, UninitialisingWithoutARecordStillClearsEverything) {
    initialise();
    // Removes the record that unInitAuth looks up, so the missing application is logged, yet the
    // call returns 0 and the state is still cleared.
    CSdkCache::instance().clearAppRecords();
    EXPECT_EQ(CLocalServerMgr::instance().unInitAuth(), 0);
    EXPECT_NE(log().find("未找到量子app应用"), std::string::npos);
    EXPECT_FALSE(CLocalServerMgr::instance().isInitialised());
    EXPECT_EQ(CLocalServerMgr::instance().servedApplication(), "");
    EXPECT_EQ(CLocalServerMgr::instance().loginApplication(), "");
}

class KeyOperations : public CoreTest {
protected:
    void SetUp() override {
        // Has to come first: the base set-up de-initialises the library and resets the simulator,
        // which would undo the login and the key.
        CoreTest::SetUp();
        initialise();
        char keyId[128] = {};
        ASSERT_EQ(CLocalServerMgr::instance().createSessionKey("peer", nullptr, keyId, 128, &handle), 0);
    }
    void* handle = nullptr;
};

struct ModeCase {
    int mode;
    unsigned inLength;
    bool encrypt;
    const char* reaches;  // expected "alg=.. pad=.." of the service call, or null: refused first

    // Prints the mode in hex, then switches back to decimal so that the length is not shown in hex
    // too.
    friend std::ostream& operator<<(std::ostream& o, const ModeCase& c) {
        return o << (c.encrypt ? "encrypt" : "decrypt") << " mode " << std::hex << c.mode << std::dec << " len "
                 << c.inLength;
    }
};

class CipherModes : public KeyOperations, public testing::WithParamInterface<ModeCase> {};

TEST_P(CipherModes, ModeSelectsAlgorithmAndPadding) {
    const ModeCase c = GetParam();
    unsigned char in[64] = {};
    unsigned char out[96] = {};
    unsigned outLength = sizeof out;
    const int mark = sim.callCount();
    CLocalServerMgr& mgr = CLocalServerMgr::instance();
    const int r = c.encrypt ? mgr.encrypt(handle, c.mode, in, c.inLength, out, &outLength)
                            : mgr.decrypt(handle, c.mode, in, c.inLength, out, &outLength);
    const auto calls = sim.callsFrom(mark);
    // A refused call must not reach the service, so there is no recorded call to inspect and the
    // test ends here.
    if (!c.reaches) {
        EXPECT_EQ(r, 0x0A000006);
        EXPECT_TRUE(calls.empty());
        EXPECT_NE(log().find("0填充模式下，加密数据长度必须是16的倍数"), std::string::npos);
        return;
    }
    ASSERT_EQ(calls.size(), 1u) << "cipher calls need no token check";
    EXPECT_NE(calls[0].find(c.reaches), std::string::npos) << calls[0];
    EXPECT_NE(calls[0].find("ivLen=16"), std::string::npos);
}

// In these rows the low hex digit of the mode becomes pad and the high digit selects alg: 0x11
// gives alg=1026 pad=1. Length 15 is not a multiple of 16, so it is refused when encrypting with
// mode 0x00, but it passes with padding (0x01) and when decrypting.
INSTANTIATE_TEST_SUITE_P(
    Modes, CipherModes,
    testing::Values(ModeCase{0x00, 15, true, nullptr}, ModeCase{0x01, 15, true, "alg=1025 pad=1"},
                    ModeCase{0x00, 32, true, "alg=1025 pad=0"}, ModeCase{0x11, 48, true, "alg=1026 pad=1"},
                    ModeCase{0x10, 16, true, "alg=1026 pad=0"}, ModeCase{0x21, 16, true, "alg=2 pad=1"},
                    ModeCase{0x00, 15, false, "alg=1025 pad=0"}));

TEST_F(KeyOperations, PeerAccountsOverSixtyFourBytesReachTheServiceEmpty) {
    char keyId[128] = {};
    void* h = nullptr;
    const std::string fits(64, 'p');
    const std::string over(65, 'q');
    CLocalServerMgr& mgr = CLocalServerMgr::instance();
    const int mark = sim.callCount();
    ASSERT_EQ(mgr.createSessionKey(fits.c_str(), nullptr, keyId, 128, &h), 0);
    ASSERT_EQ(mgr.createSessionKey(over.c_str(), nullptr, keyId, 128, &h), 0);
    std::vector<std::string> creates;
    // Token checks are recorded between the creates, so only the create calls are picked out.
    for (const auto& c : sim.callsFrom(mark))
        if (c.rfind("SAF_QcCreateSessionKey", 0) == 0)
            creates.push_back(c);
    ASSERT_EQ(creates.size(), 2u);
    EXPECT_NE(creates[0].find("peer=" + fits + " peerKind=2 reserved=null idCap=128"), std::string::npos);
    // At 65 bytes the account arrives empty, not cut to 64, and the create still returns 0.
    EXPECT_NE(creates[1].find("peer= peerKind=2"), std::string::npos);
}

TEST_F(KeyOperations, DestroyNeedsNoToken) {
    const int mark = sim.callCount();
    EXPECT_EQ(CLocalServerMgr::instance().destoryQMKey(handle), 0);
    // A single recorded call means that no SAF_QcTokenExpire came before it.
    EXPECT_EQ(sim.callNamesFrom(mark), Names{"SAF_QcDestoryKey"});
}

TEST_F(KeyOperations, SourceInfoFillsTwoRangesAndLeavesTheGap) {
    LOCATION_INFO out;
    // The 0xEE fill makes untouched bytes recognisable in the gap check below.
    std::memset(&out, 0xEE, sizeof out);
    ASSERT_EQ(CLocalServerMgr::instance().getKVTSourceInfo(&out), 0);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(out.bytes[i], i % 251 + 1) << i;
    for (int i = 64; i < 128; ++i)
        EXPECT_EQ(out.bytes[i], 0xEE) << i;
    // The source runs on without a gap: output bytes 0 to 63 take source bytes 0 to 63, and output
    // 128 to 319 take source 64 to 255. Output byte 128 is therefore source byte 64, with the
    // value 65, and byte 319 is source byte 255, with 255 % 251 + 1 = 5.
    for (int i = 128; i < 320; ++i)
        EXPECT_EQ(out.bytes[i], (i - 64) % 251 + 1) << i;
}

TEST_F(InitAuth, OperationsBeforeInitialisationAreRefused) {
    CLocalServerMgr& mgr = CLocalServerMgr::instance();
    char keyId[128] = {};
    void* h = nullptr;
    unsigned char data[16] = {}, mac[144] = {};
    unsigned macLength = sizeof mac;
    unsigned outLength = sizeof data;
    EXPECT_EQ(mgr.createSessionKey("peer", nullptr, keyId, 128, &h), 0x0A00000C);
    // The handle is an arbitrary non-null value; the call is refused before the service could
    // receive it.
    EXPECT_EQ(mgr.encrypt(reinterpret_cast<void*>(1), 0, data, 16, data, &outLength), 0x0A00000C);
    EXPECT_EQ(mgr.destoryQMKey(reinterpret_cast<void*>(1)), 0x0A00000C);
    // The MAC operations have no initialised check: they find no application, so no token.
    char peer[] = "peer";
    EXPECT_EQ(mgr.genMacData(peer, data, 16, mac, &macLength), 0x0A000005);
    EXPECT_EQ(mgr.verifyMacData(data, 16, mac, 144), 0x0A000005);
    // Both kinds of refusal happen inside the manager, before a service call is made.
    EXPECT_EQ(sim.callCount(), 0);
}

}  // namespace
