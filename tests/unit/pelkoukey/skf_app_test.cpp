// PINs, applications and containers through the token stand-in, which checks the PIN blocks and
// MACs with its own code: a change or unblock it accepts proves the blocks are right.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "DevNodeMgr.h"
#include "skf.h"
#include "skf_cmd.h"
#include "ukey_fixture.h"

using namespace ukeytest;

namespace {

// Calls the SKF functions for applications, PINs and containers on one simulated token and checks
// both ends: the code and values the caller gets, and the request frames the token received. The
// fixture connects the device before a test, create makes an application with known PINs and
// limits, and requests with unpadded turns the recorded frames into comparable text. Tests clear
// the frame log right before the call they study, so that counts and indexes start there. For
// answers the token would not give by itself, cannedAnswers queues replies for one instruction
// byte, used in order. Creating a container needs a verified user PIN first.
char kAdmin[] = "AdminPin01";
// The PINs are writable arrays because the SKF calls take non-const strings. Their lengths, 10 and
// 9 characters, decide how much zero fill the frame test expects.
char kUser[] = "UserPin01";

class AppExports : public UkeyTest {
protected:
    void SetUp() override {
        UkeyTest::SetUp();
        sim_.addToken("tok", TokenSpec());
        dev_ = connect("U01");
        ASSERT_NE(dev_, nullptr);
    }
    // The limits, 6 tries for the administrator and 3 for the user, are what the retry counts in
    // later tests are based on. When a failure is expected, the returned handle stays null unless
    // the call set it.
    HAPPLICATION create(const std::string &name, ULONG expect = SAR_OK) {
        HAPPLICATION app = nullptr;
        EXPECT_EQ(SKF_CreateApplication(dev_, const_cast<char *>(name.c_str()), kAdmin, 6, kUser, 3, SECURE_ANYONE_ACCOUNT,
                                        &app),
                  expect)
            << name;
        return app;
    }
    // Returns the requests since the last clearFrames, not just those of the latest call, so
    // indexes into the result depend on where a test cleared the log.
    std::vector<std::string> requests() {
        std::vector<std::string> out;
        for (auto &f : sim_.frames("tok"))
            if (f.kind == "req") out.push_back(f.hex);
        return out;
    }
    // The unpadded frame of a request line.
    static std::string unpadded(const std::string &h) {
        // The last byte tells how many bytes of padding there are, itself included. A frame ending
        // in 03 loses 3 bytes, which is 6 hex digits.
        int p = std::stoi(h.substr(h.size() - 2), nullptr, 16);
        return h.substr(0, h.size() - size_t(2 * p));
    }
    void *dev_ = nullptr;
};

std::string ascii(const std::string &s) { return hex(reinterpret_cast<const uint8_t *>(s.data()), s.size()); }

}  // namespace

TEST_F(AppExports, TheHiddenApplicationIsRefusedButLongerNamesReachTheToken) {
    char hidden[] = "AVL_KDX";
    HAPPLICATION app = nullptr;
    sim_.clearFrames("tok");
    EXPECT_EQ(SKF_OpenApplication(dev_, hidden, &app), ULONG(SAR_APPLICATION_NAME_INVALID));
    EXPECT_EQ(SKF_CreateApplication(dev_, hidden, kAdmin, 3, kUser, 3, 0xFF, &app), ULONG(SAR_APPLICATION_NAME_INVALID));
    EXPECT_EQ(SKF_DeleteApplication(dev_, hidden), ULONG(SAR_APPLICATION_NAME_INVALID));
    // The name is refused before anything is sent, so the token sees no frame from the three
    // calls.
    EXPECT_TRUE(sim_.frames("tok").empty());
    std::string log = sim_.logText();
    size_t at = log.find("SKF_OpenApplication input AppName (AVL_KDX) is not avaliable!");
    ASSERT_NE(at, std::string::npos);
    // The line start is found by going back to the previous line break. If there is none, npos + 1
    // wraps to 0, the start of the text. The refusal is logged at information level, not as an
    // error.
    EXPECT_EQ(log.substr(log.rfind('\n', at) + 1, 2), "I/");
    char longer[] = "AVL_KDX1";
    // The name is compared as a whole, not as a prefix: this longer one is sent, and it is the
    // token that does not know it.
    EXPECT_EQ(SKF_OpenApplication(dev_, longer, &app), ULONG(SAR_APPLICATION_NOT_EXISTS));
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(AppExports, EnumApplicationHidesTheHiddenApplication) {
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumApplication(dev_, nullptr, &size), ULONG(SAR_OK));
    EXPECT_EQ(size, 1u);  // "AVL_KDX\0\0" less 8
    char buf[64];
    // The filler makes two things visible: that all 20 offered bytes are cleared, and that byte 20
    // behind them is not touched.
    std::memset(buf, 0x77, sizeof buf);
    size = 20;
    ASSERT_EQ(SKF_EnumApplication(dev_, buf, &size), ULONG(SAR_OK));
    // An empty list is reported as 2 bytes when a buffer is given, but as 1 by the size query
    // above.
    EXPECT_EQ(size, 2u);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(buf[i], 0) << i;
    EXPECT_EQ(buf[20], 0x77);
    create("APP1");
    create("AVL_KDX2");
    size = 0;
    ASSERT_EQ(SKF_EnumApplication(dev_, nullptr, &size), ULONG(SAR_OK));
    // APP1 and AVL_KDX2 take 5 and 9 bytes with their terminators, and the closing zero makes 15.
    // The hidden name is not counted.
    EXPECT_EQ(size, 15u);
    size = 14;
    // One byte too few gives SAR_INVALIDPARAMERR here, whereas SKF_EnumContainer answers
    // SAR_BUFFER_TOO_SMALL.
    EXPECT_EQ(SKF_EnumApplication(dev_, buf, &size), ULONG(SAR_INVALIDPARAMERR));
    size = 15;
    ASSERT_EQ(SKF_EnumApplication(dev_, buf, &size), ULONG(SAR_OK));
    // The length is given explicitly because the text contains zero bytes, at which a plain C
    // string would end.
    EXPECT_EQ(std::string(buf, size), std::string("APP1\0AVL_KDX2\0\0", 15));
}

TEST_F(AppExports, LongApplicationListsAreListedInFull) {
    std::vector<std::string> names;
    for (int i = 0; i < 10; ++i) {
        // Counting from 10 keeps the number at two digits, so each name has 31 characters, the
        // longest allowed.
        std::string name = "APPLICATION_NAME_OF_31_CHARS_" + std::to_string(10 + i);
        ASSERT_EQ(name.size(), 31u);
        names.push_back(name);
        HAPPLICATION app = create(name);
        SKF_CloseApplication(app);
    }
    char buf[512];
    ULONG size = sizeof buf;
    ASSERT_EQ(SKF_EnumApplication(dev_, buf, &size), ULONG(SAR_OK));
    // Ten names of 32 bytes with their terminators plus the closing zero make 321, more than a
    // one-byte length could express.
    EXPECT_EQ(size, 321u);
    std::string expected;
    for (auto &n : names) expected += n + '\0';
    expected += '\0';
    EXPECT_EQ(std::string(buf, size), expected);
}

TEST_F(AppExports, CreateFrameAndArgumentRules) {
    sim_.clearFrames("tok");
    HAPPLICATION app = create("APP1");
    ASSERT_NE(app, nullptr);
    auto req = requests();
    // One call sends two commands, the creation and then an open by name.
    ASSERT_EQ(req.size(), 2u);
    std::string frame = unpadded(req[0]);
    ASSERT_EQ(frame.size(), 87u * 2);
    // The fields have fixed widths with zero fill: 32 bytes for the name, 16 for each PIN and 4
    // for each number. With the last word that makes 80 bytes, the 0x50 in the header, and 87 with
    // the 7 header bytes.
    std::string data = "80200000000050" + ascii("APP1") + std::string(56, '0') + ascii(kAdmin) + std::string(12, '0') +
                       "00000006" + ascii(kUser) + std::string(14, '0') + "00000003" + "000000FF" + "08100020";
    EXPECT_EQ(frame, data);
    EXPECT_EQ(unpadded(req[1]), "80260000000004" + ascii("APP1"));
    // Retry limits run from 1 to 15, so 0 and 16 are refused. Rights 2 and 0x11 are refused, while
    // 0x10 passes the check and fails only because APP1 exists. A 32-character name would fill its
    // field and leave no room for a terminator.
    struct Case {
        const char *name;
        DWORD adminRetry, userRetry, rights;
        ULONG rv;
    } cases[] = {{"A2", 0, 3, 0xFF, SAR_INVALIDPARAMERR},   {"A3", 3, 16, 0xFF, SAR_INVALIDPARAMERR},
                 {"A4", 15, 15, 2, SAR_INVALIDPARAMERR},    {"A5", 15, 15, 0x11, SAR_INVALIDPARAMERR},
                 {"APPLICATION_NAME_OF_32_CHARACTER", 3, 3, 0xFF, SAR_APPLICATION_NAME_INVALID},
                 {"APP1", 3, 3, 0x10, SAR_APPLICATION_EXISTS}, {"A6", 15, 15, 0, SAR_OK}, {"A7", 1, 1, 1, SAR_OK}};
    for (const auto &c : cases) {
        HAPPLICATION h = nullptr;
        EXPECT_EQ(SKF_CreateApplication(dev_, const_cast<char *>(c.name), kAdmin, c.adminRetry, kUser, c.userRetry, c.rights,
                                        &h),
                  c.rv)
            << c.name;
    }
    // A PIN needs at least six characters.
    char shortPin[] = "12345";
    HAPPLICATION h = nullptr;
    EXPECT_EQ(SKF_CreateApplication(dev_, const_cast<char *>("A8"), shortPin, 3, kUser, 3, 0xFF, &h),
              ULONG(SAR_PIN_LEN_RANGE));
    EXPECT_EQ(SKF_CreateApplication(nullptr, const_cast<char *>("A8"), kAdmin, 3, kUser, 3, 0xFF, &h),
              ULONG(SAR_INVALIDHANDLEERR));
}

TEST_F(AppExports, OpenGivesANewHandleEachTimeAndDeleteFreesThemAll) {
    HAPPLICATION created = create("APP1");
    HAPPLICATION a = nullptr, b = nullptr;
    ASSERT_EQ(SKF_OpenApplication(dev_, const_cast<char *>("APP1"), &a), ULONG(SAR_OK));
    ASSERT_EQ(SKF_OpenApplication(dev_, const_cast<char *>("APP1"), &b), ULONG(SAR_OK));
    EXPECT_NE(a, b);
    EXPECT_NE(a, created);
    // One slot, holding the latest handle.
    pelko::DevNode *node = pelko::findNodeByhDev(dev_);
    int used = 0;
    for (auto &slot : node->apps) used += slot.name[0] != 0;
    EXPECT_EQ(used, 1);
    EXPECT_EQ(node->apps[0].hApp, b);
    ASSERT_EQ(SKF_DeleteApplication(dev_, const_cast<char *>("APP1")), ULONG(SAR_OK));
    ULONG retry;
    // Deleting frees the older handle a as well as b. The two calls report a freed handle with
    // different codes.
    EXPECT_EQ(SKF_VerifyPIN(a, USER_TYPE, kUser, &retry), ULONG(SAR_UNKNOWNERR));
    EXPECT_EQ(SKF_CloseApplication(b), ULONG(SAR_INVALIDPARAMERR));
    EXPECT_EQ(SKF_DeleteApplication(dev_, const_cast<char *>("APP1")), ULONG(SAR_INVALIDPARAMERR));
    // Instruction 24 is the delete command. A missing application and a missing login (6982) both
    // reach the caller as SAR_INVALIDPARAMERR, so only the log tells that the delete failed.
    sim_.cannedAnswers("tok", 0x24, {"6982"});
    create("APP2");
    EXPECT_EQ(SKF_DeleteApplication(dev_, const_cast<char *>("APP2")), ULONG(SAR_INVALIDPARAMERR));
    EXPECT_NE(sim_.logText().find("SKF_DeleteApplication (APP2) failed"), std::string::npos);
}

TEST_F(AppExports, AnOpenAnsweredApplicationOpenedCountsAsSuccess) {
    // The first answer has 10 data bytes and status 6A8A, which counts as opened. The second has
    // status 9000 but only 9 data bytes, and the wrong length alone makes the call fail.
    sim_.cannedAnswers("tok", 0x26, {"00000000000000000107" "6A8A", "000000000000000001" "9000"});
    HAPPLICATION app = nullptr;
    EXPECT_EQ(SKF_OpenApplication(dev_, const_cast<char *>("ANY"), &app), ULONG(SAR_OK));
    EXPECT_NE(app, nullptr);
    EXPECT_EQ(SKF_OpenApplication(dev_, const_cast<char *>("ANY"), &app), ULONG(SAR_FAIL)) << "9 answer bytes";
}

TEST_F(AppExports, TheEleventhApplicationOnADeviceIsUndone) {
    std::vector<HAPPLICATION> apps;
    // This fills all ten slots of the device.
    for (int i = 0; i < 10; ++i) apps.push_back(create("APP" + std::to_string(i)));
    sim_.clearFrames("tok");
    EXPECT_EQ(create("APP10", SAR_FAIL), nullptr);
    auto req = requests();
    // The creation and the open both succeed on the token before the missing slot is noticed,
    // hence the third command that removes the application again. Without it the token would keep
    // an application the caller was told had failed.
    ASSERT_EQ(req.size(), 3u);
    EXPECT_EQ(req[2].substr(0, 4), "8024") << "the new application is deleted again";
    ULONG size = 0;
    SKF_EnumApplication(dev_, nullptr, &size);
    // APP0 to APP9 take 5 bytes each with their terminators, and the closing zero makes 51.
    EXPECT_EQ(size, 10u * 5 + 1);
    // Opening an existing eleventh name closes it again.
    SKF_CloseApplication(apps[0]);
    // Closing APP0 freed a slot but left the application on the token. EXTRA takes that slot, so
    // opening APP0 again needs an eleventh.
    create("EXTRA");
    sim_.clearFrames("tok");
    HAPPLICATION app = nullptr;
    EXPECT_EQ(SKF_OpenApplication(dev_, const_cast<char *>("APP0"), &app), ULONG(SAR_FAIL));
    req = requests();
    ASSERT_EQ(req.size(), 2u);
    // An application that already existed is only closed (28), not deleted (24), when no slot is
    // free.
    EXPECT_EQ(req[1].substr(0, 4), "8028");
    EXPECT_NE(sim_.logText().find("max App num is 10,now all app num was taken up"), std::string::npos);
}

TEST_F(AppExports, CloseFreesTheHandleWhateverTheTokenSays) {
    HAPPLICATION app = create("APP1");
    // The token refuses the close, yet the caller gets SAR_OK and the slot is emptied; the second
    // close then fails because the handle is gone.
    sim_.cannedAnswers("tok", 0x28, {"6A88"});
    EXPECT_EQ(SKF_CloseApplication(app), ULONG(SAR_OK));
    for (auto &slot : pelko::findNodeByhDev(dev_)->apps) EXPECT_EQ(slot.hApp, nullptr);
    EXPECT_EQ(SKF_CloseApplication(app), ULONG(SAR_INVALIDPARAMERR));
}

TEST_F(AppExports, VerifyPinFrameAndRetryCounts) {
    HAPPLICATION app = create("APP1");
    ULONG retry = 99;
    sim_.clearFrames("tok");
    char five[] = "12345";
    EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, five, &retry), ULONG(SAR_PIN_LEN_RANGE));
    // The length is checked before the challenge is requested, so a short PIN costs no try.
    EXPECT_TRUE(sim_.frames("tok").empty());
    EXPECT_EQ(SKF_VerifyPIN(app, 2, kUser, &retry), ULONG(SAR_INVALIDPARAMERR));
    ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, kUser, &retry), ULONG(SAR_OK));
    auto req = requests();
    // Verifying takes three commands: clear the security state, fetch an 8-byte challenge, and
    // send the PIN block.
    ASSERT_EQ(req.size(), 3u);
    EXPECT_EQ(unpadded(req[0]), "801C0000000002" "0102");
    EXPECT_EQ(unpadded(req[1]), "80500000000008");
    std::string verify = unpadded(req[2]);
    // The 25 bytes are the 7-byte header, the 2-byte application id 0102 and one 16-byte block.
    // The block's content is not compared, only what stands before it.
    EXPECT_EQ(verify.size(), 25u * 2);
    EXPECT_EQ(verify.substr(0, 18), "801800010000120102");
    char wrong[] = "WrongPin1";
    EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, wrong, &retry), ULONG(SAR_PIN_INCORRECT));
    // The user limit of 3 less one wrong try leaves 2.
    EXPECT_EQ(retry, 2u);
    ULONG max = 0, remain = 0;
    // The flag starts at 1 so that the 0 checked below must have come from the call.
    BOOL def = 1;
    EXPECT_EQ(SKF_GetPINInfo(app, USER_TYPE, &max, &remain, &def), ULONG(SAR_OK));
    EXPECT_EQ(max, 3u);
    EXPECT_EQ(remain, 2u);
    EXPECT_EQ(def, 0);
    EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, kUser, &retry), ULONG(SAR_OK));
    SKF_GetPINInfo(app, USER_TYPE, &max, &remain, &def);
    EXPECT_EQ(remain, 3u) << "a success resets the counter";
    struct Case {
        const char *sw;
        ULONG rv;
        ULONG retry;
    } cases[] = {{"63C3", SAR_PIN_INCORRECT, 3}, {"6983", SAR_PIN_LOCKED, 0}, {"63C0", SAR_PIN_LOCKED, 0},
                 {"6A88", SAR_APPLICATION_NOT_EXISTS, 99}, {"6984", SAR_FAIL, 99}, {"6A80", SAR_FAIL, 99}};
    for (const auto &c : cases) {
        // Only the verify command gets the prepared status; the clear and the challenge before it
        // are answered as usual.
        sim_.cannedAnswers("tok", 0x18, {c.sw});
        retry = 99;
        EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, kUser, &retry), c.rv) << c.sw;
        // A locked PIN reports 0 tries even for 6983, which carries no count. For errors that do
        // not concern the PIN the caller's value stays at 99.
        EXPECT_EQ(retry, c.retry) << c.sw;
    }
    EXPECT_EQ(SKF_GetPINInfo(app, 2, &max, &remain, &def), ULONG(SAR_INVALIDPARAMERR));
    EXPECT_EQ(SKF_GetPINInfo(nullptr, 1, &max, &remain, &def), ULONG(SAR_INVALIDHANDLEERR));
}

TEST_F(AppExports, ChangePinCarriesTheNewPinAndAMacTheTokenAccepts) {
    HAPPLICATION app = create("APP1");
    char newPin[] = "NewUserPin123456";  // 16 characters
    ULONG retry = 99;
    sim_.clearFrames("tok");
    ASSERT_EQ(SKF_ChangePIN(app, USER_TYPE, kUser, newPin, &retry), ULONG(SAR_OK));
    auto req = requests();
    // Changing a PIN sends a challenge and the change itself, without the clear command that
    // verifying starts with.
    ASSERT_EQ(req.size(), 2u);
    std::string frame = unpadded(req[1]);
    // After the 7-byte header come the 2-byte id, two 16-byte blocks and a 4-byte MAC, 45 in all.
    // A new PIN of exactly 16 characters already needs the second block.
    EXPECT_EQ(frame.size(), 45u * 2);
    EXPECT_EQ(frame.substr(0, 18), "841600010000260102");
    EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, kUser, &retry), ULONG(SAR_PIN_INCORRECT));
    EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, newPin, &retry), ULONG(SAR_OK));
    // A short new PIN gives a one-block E; a wrong old PIN fails the MAC and counts down.
    char six[] = "Pin006";
    ASSERT_EQ(SKF_ChangePIN(app, ADMIN_TYPE, kAdmin, six, &retry), ULONG(SAR_OK));
    // Six characters fit one block: 7 + 2 + 16 + 4 = 29 bytes.
    EXPECT_EQ(unpadded(requests().back()).size(), 29u * 2);
    retry = 99;
    EXPECT_EQ(SKF_ChangePIN(app, ADMIN_TYPE, kAdmin, six, &retry), ULONG(SAR_PIN_INCORRECT));
    // The administrator limit of 6 less one failed try leaves 5. Here kAdmin is the old PIN,
    // replaced just above.
    EXPECT_EQ(retry, 5u);
    EXPECT_EQ(SKF_VerifyPIN(app, ADMIN_TYPE, six, &retry), ULONG(SAR_OK));
    // The text has 18 characters, two more than the 16-character PIN accepted above.
    char fifteen[] = "123456789012345678";
    EXPECT_EQ(SKF_ChangePIN(app, USER_TYPE, newPin, fifteen, &retry), ULONG(SAR_PIN_LEN_RANGE));
    // A missing old PIN and an empty one have different codes.
    EXPECT_EQ(SKF_ChangePIN(app, USER_TYPE, nullptr, six, &retry), ULONG(SAR_PIN_INVALID));
    char empty[] = "";
    EXPECT_EQ(SKF_ChangePIN(app, USER_TYPE, empty, six, &retry), ULONG(SAR_INVALIDPARAMERR));
    EXPECT_EQ(SKF_ChangePIN(app, 2, newPin, six, &retry), ULONG(SAR_INVALIDPARAMERR));
    sim_.cannedAnswers("tok", 0x16, {"6983", "63C0"});
    EXPECT_EQ(SKF_ChangePIN(app, USER_TYPE, newPin, six, &retry), ULONG(SAR_PIN_LOCKED));
    EXPECT_EQ(SKF_ChangePIN(app, USER_TYPE, newPin, six, &retry), ULONG(SAR_PIN_LOCKED));
}

TEST_F(AppExports, UnblockUsesTheAdministratorPinAndResetsTheUserPin) {
    HAPPLICATION app = create("APP1");
    char wrong[] = "WrongPin1";
    ULONG retry = 0;
    // Three wrong tries use up the user limit, after which even the right PIN is refused.
    for (int i = 0; i < 3; ++i) SKF_VerifyPIN(app, USER_TYPE, wrong, &retry);
    EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, kUser, &retry), ULONG(SAR_PIN_LOCKED));
    EXPECT_EQ(retry, 0u);
    char fresh[] = "FreshPin1";
    sim_.clearFrames("tok");
    ASSERT_EQ(SKF_UnblockPIN(app, kAdmin, fresh, &retry), ULONG(SAR_OK));
    // The length 0x16 is 22: the 2-byte id, one block for the new PIN and the 4-byte MAC.
    EXPECT_EQ(unpadded(requests().back()).substr(0, 18), "841A00000000160102");
    EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, fresh, &retry), ULONG(SAR_OK));
    EXPECT_EQ(SKF_UnblockPIN(app, wrong, fresh, &retry), ULONG(SAR_PIN_INCORRECT));
    // A wrong administrator PIN counts against the administrator's limit of 6, not the user's.
    EXPECT_EQ(retry, 5u);
    char five[] = "12345", seventeen[] = "12345678901234567";
    // Too short an administrator PIN has its own code, while one that is too long and a new PIN
    // that is too short both give SAR_INVALIDPARAMERR.
    EXPECT_EQ(SKF_UnblockPIN(app, five, fresh, &retry), ULONG(SAR_PIN_LEN_RANGE));
    EXPECT_EQ(SKF_UnblockPIN(app, seventeen, fresh, &retry), ULONG(SAR_INVALIDPARAMERR));
    EXPECT_EQ(SKF_UnblockPIN(app, kAdmin, five, &retry), ULONG(SAR_INVALIDPARAMERR));
}

TEST_F(AppExports, ClearSecureStateLogsTheUserOut) {
    HAPPLICATION app = create("APP1");
    ULONG retry;
    ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, kUser, &retry), ULONG(SAR_OK));
    HCONTAINER con = nullptr;
    ASSERT_EQ(SKF_CreateContainer(app, const_cast<char *>("C1"), &con), ULONG(SAR_OK));
    EXPECT_EQ(SKF_ClearSecureState(app), ULONG(SAR_OK));
    // The same call worked before the clear, so the refusal comes from the lost login and not from
    // the application handle.
    EXPECT_EQ(SKF_CreateContainer(app, const_cast<char *>("C2"), &con), ULONG(SAR_USER_NOT_LOGGED_IN));
    EXPECT_EQ(SKF_ClearSecureState(nullptr), ULONG(SAR_INVALIDPARAMERR));
    EXPECT_EQ(SKF_ClearSecureState(reinterpret_cast<void *>(uintptr_t(0x40))), ULONG(SAR_UNKNOWNERR));
}

TEST_F(AppExports, ContainersFramesHandlesAndNames) {
    HAPPLICATION app = create("APP1");
    ULONG retry;
    ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, kUser, &retry), ULONG(SAR_OK));
    // 64 characters is the longest container name; 65 is refused below.
    std::string name64(64, 'c'), name65(65, 'c');
    HCONTAINER con = nullptr;
    sim_.clearFrames("tok");
    ASSERT_EQ(SKF_CreateContainer(app, const_cast<char *>(name64.c_str()), &con), ULONG(SAR_OK));
    auto req = requests();
    // Creating a container sends the creation, an open (42) and a query of its details (4A).
    ASSERT_EQ(req.size(), 3u);
    // The length 0x42 is 66, the 2-byte id plus the 64-character name. The last two bytes state
    // the answer length wanted: 2 here, and 11 (000B) for the query.
    EXPECT_EQ(unpadded(req[0]), "80400000000042" "0102" + ascii(name64) + "0002");
    EXPECT_EQ(unpadded(req[1]).size(), 75u * 2);
    EXPECT_EQ(unpadded(req[1]).substr(0, 4), "8042");
    EXPECT_EQ(unpadded(req[2]), "804A0000000042" "0102" + ascii(name64) + "000B");
    EXPECT_EQ(SKF_CreateContainer(app, const_cast<char *>(name65.c_str()), &con), ULONG(SAR_INVALIDPARAMERR));
    EXPECT_EQ(SKF_CreateContainer(app, const_cast<char *>(name64.c_str()), &con), ULONG(SAR_FILE_ALREADY_EXIST));
    ULONG type = 9;
    EXPECT_EQ(SKF_GetContainerType(con, &type), ULONG(SAR_OK));
    EXPECT_EQ(type, 0u);
    HCONTAINER a = nullptr, b = nullptr;
    ASSERT_EQ(SKF_OpenContainer(app, const_cast<char *>(name64.c_str()), &a), ULONG(SAR_OK));
    ASSERT_EQ(SKF_OpenContainer(app, const_cast<char *>(name64.c_str()), &b), ULONG(SAR_OK));
    EXPECT_NE(a, b);
    char list[256];
    ULONG size = 10;
    EXPECT_EQ(SKF_EnumContainer(app, list, &size), ULONG(SAR_BUFFER_TOO_SMALL));
    // When the buffer is too small, size is set to what is needed: 64 characters, the terminator
    // and the closing zero.
    EXPECT_EQ(size, 66u);
    size = sizeof list;
    EXPECT_EQ(SKF_EnumContainer(app, list, &size), ULONG(SAR_OK));
    EXPECT_EQ(std::string(list, size), name64 + std::string("\0\0", 2));
    ASSERT_EQ(SKF_DeleteContainer(app, const_cast<char *>(name64.c_str())), ULONG(SAR_OK));
    // Deleting by name invalidates every handle to the container, the one from its creation and
    // both from opening it.
    EXPECT_EQ(SKF_GetContainerType(a, &type), ULONG(SAR_INVALIDHANDLEERR));
    EXPECT_EQ(SKF_GetContainerType(b, &type), ULONG(SAR_INVALIDHANDLEERR));
    EXPECT_EQ(SKF_GetContainerType(con, &type), ULONG(SAR_INVALIDHANDLEERR));
    EXPECT_EQ(SKF_DeleteContainer(app, const_cast<char *>(name64.c_str())), ULONG(SAR_FILE_NOT_EXIST));
    // A missing container gives SAR_FAIL on opening but SAR_FILE_NOT_EXIST on deleting.
    EXPECT_EQ(SKF_OpenContainer(app, const_cast<char *>("none"), &a), ULONG(SAR_FAIL));
}

TEST_F(AppExports, ContainerAnswersThatDoNotFitGiveNoHandle) {
    HAPPLICATION app = create("APP1");
    ULONG retry;
    ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, kUser, &retry), ULONG(SAR_OK));
    HCONTAINER con = nullptr;
    ASSERT_EQ(SKF_CreateContainer(app, const_cast<char *>("C1"), &con), ULONG(SAR_OK));
    // The query wants 11 bytes, so the first answer, 10 bytes with status 9000, makes the open
    // fail. The other two statuses go to the two type queries below, one each.
    sim_.cannedAnswers("tok", 0x4A, {"00000000000000000000" "9000", "6A91", "6A88"});
    HCONTAINER other = nullptr;
    EXPECT_EQ(SKF_OpenContainer(app, const_cast<char *>("C1"), &other), ULONG(SAR_FAIL));
    EXPECT_EQ(other, nullptr);
    ULONG type;
    EXPECT_EQ(SKF_GetContainerType(con, &type), ULONG(SAR_FILE_NOT_EXIST));
    EXPECT_EQ(SKF_GetContainerType(con, &type), ULONG(SAR_APPLICATION_NOT_EXISTS));
    // The creation wants 2 answer bytes; 3 are rejected despite status 9000.
    sim_.cannedAnswers("tok", 0x40, {"000102" "9000", "6A84", "6E02"});
    EXPECT_EQ(SKF_CreateContainer(app, const_cast<char *>("C2"), &other), ULONG(SAR_FAIL));
    EXPECT_EQ(SKF_CreateContainer(app, const_cast<char *>("C2"), &other), ULONG(SAR_NO_ROOM));
    EXPECT_EQ(SKF_CreateContainer(app, const_cast<char *>("C2"), &other), ULONG(SAR_FILE_ALREADY_EXIST));
}

TEST_F(AppExports, ContainerHandlesOutliveTheirApplicationHandle) {
    HAPPLICATION app = create("APP1");
    ULONG retry;
    ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, kUser, &retry), ULONG(SAR_OK));
    HCONTAINER con = nullptr;
    ASSERT_EQ(SKF_CreateContainer(app, const_cast<char *>("C1"), &con), ULONG(SAR_OK));
    ASSERT_EQ(SKF_CloseApplication(app), ULONG(SAR_OK));
    ULONG type = 9;
    sim_.clearFrames("tok");
    // The container's record is enough to build the query after the application handle is closed,
    // and a single command is sent, with no new open.
    EXPECT_EQ(SKF_GetContainerType(con, &type), ULONG(SAR_OK));
    EXPECT_EQ(requests().size(), 1u);
    // As with applications, the handle is released even though the token refuses the close, so the
    // second close finds nothing.
    sim_.cannedAnswers("tok", 0x44, {"6A88"});
    EXPECT_EQ(SKF_CloseContainer(con), ULONG(SAR_OK));
    EXPECT_EQ(SKF_CloseContainer(con), ULONG(SAR_INVALIDPARAMERR));
    EXPECT_EQ(SKF_CloseContainer(nullptr), ULONG(SAR_INVALIDHANDLEERR));
}
