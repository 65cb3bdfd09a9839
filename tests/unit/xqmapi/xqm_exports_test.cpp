/*
 * Checks the key, cipher and MAC exports against a simulated service. The table-driven half runs
 * after an Xqm_Init that fails on the organisation key, so a row's return code shows whether the
 * export refused the arguments itself or passed them on to the manager; no row may cause a service
 * call. The other half initialises fully, makes round trips, and uses the simulator's call list
 * and its count of live key handles to show that keys obtained inside an export are released
 * again. Expected log lines are compared as text, so a changed message in the library has to be
 * changed here too.
 */
#include "core_fixture.h"

#include <cstring>
#include <functional>

namespace {

using xqmtest::CoreTest;

// Buffers for one export call; each case adjusts what it needs.
struct Call {
    char peer[80] = "peer-account";
    char keyId[256] = "sk-1";
    char group[80] = "group-1";
    unsigned char in[64] = {};
    // With 48 input bytes the limits probed by the rows lie at 64 bytes for cipher text (48 + 16)
    // and at 48 for plain text.
    unsigned inLen = 48;
    unsigned char out[4096] = {};
    unsigned outLen = sizeof out;
    unsigned char obf[16] = {};
    unsigned char mac[160] = {};
    // The least the MAC export accepts; the row MacBuffer143 goes one below it.
    unsigned macLen = 144;
    // Only a non-null value, not a real key, so it suits rows that are refused before the handle
    // is used.
    void* handle = reinterpret_cast<void*>(0x1);
    void* handleOut = nullptr;
    // One of the four accepted modes; the rows also let 0x00, 0x01 and 0x10 through.
    int mode = 0x11;
    int authMode = 0;
};

// One table row: change edits a fresh Call, run makes the export call with it, and code is the
// result expected.
struct ExportCheck {
    const char* name;
    std::function<void(Call&)> change;
    std::function<int(Call&)> run;
    int code;
    // Log text that has to occur exactly once, or null when the row makes no statement about the
    // log.
    const char* line;

    // Lets the test framework print a failing row by its name.
    friend std::ostream& operator<<(std::ostream& o, const ExportCheck& e) { return o << e.name; }
};

// These adapters bring exports with different parameters to one signature, so a row can pair any
// of them with any change to a Call. Lengths go in by address, which means an export may overwrite
// the Call's outLen or macLen.
int sessionEncrypt(Call& c) { return Xqm_SessionKeyEncrypt(c.peer, c.in, c.inLen, c.out, &c.outLen, c.keyId); }
int sessionDecrypt(Call& c) { return Xqm_SessionKeyDecrypt(c.keyId, c.in, c.inLen, c.out, &c.outLen); }
int encrypt(Call& c) { return Xqm_Encrypt(c.handle, c.mode, c.in, c.inLen, c.out, &c.outLen); }
// The buffer limit is the same as for encrypt, but the rows expect another code when it is missed:
// with 63 bytes this one gives 0x00A00006 and encrypt gives 0x00A00009.
int doEncrypt(Call& c) { return Xqm_DoEncrypt(c.handle, c.obf, c.mode, c.in, c.inLen, c.out, &c.outLen); }
int decrypt(Call& c) { return Xqm_Decrypt(c.handle, c.mode, c.in, c.inLen, c.out, &c.outLen); }
int doDecrypt(Call& c) { return Xqm_DoDecrypt(c.handle, c.obf, c.mode, c.in, c.inLen, c.out, &c.outLen); }
int genMac(Call& c) { return Xqm_GenMacData(c.peer, c.in, c.inLen, c.mac, &c.macLen); }
int createGroup(Call& c) { return Xqm_CreateGroupKey(c.group, c.authMode, c.keyId, &c.handleOut); }

void none(Call&) {}

// Argument checks, each before any service call; on an uninitialised library a passing check is
// seen by the manager's refusal instead (0x00A00007 or, for the MAC exports, 0x00A00005).
class ExportChecks : public CoreTest, public testing::WithParamInterface<ExportCheck> {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        // Configures logging into the application's folder, then stops at the key check.
        xqmtest::InitArgs bad;
        // An empty key fails a check that comes after logging is set up, which is why the rows can
        // read log() although initialisation did not succeed.
        bad.org.orgKey[0] = 0;
        // The rows expecting 0x00A00007 or 0x00A00005 depend on this refusal: with an initialised
        // library their calls would go on towards the service.
        ASSERT_EQ(Xqm_Init(&bad.org, &bad.app, bad.url, KVT_SCM), 0x00A00006);
    }
};

TEST_P(ExportChecks, RefuseOrPassOnToTheManager) {
    const ExportCheck e = GetParam();
    // Built anew for each row, so no change carries over to the next.
    Call c;
    e.change(c);
    EXPECT_EQ(e.run(c), e.code);
    // This holds for the rows that pass the argument check as well, because the manager refuses
    // before it turns to the service.
    EXPECT_EQ(sim.callCount(), 0);
    if (e.line) {
        // Exactly one, so a refusal reported by two layers would fail here just like a missing
        // line.
        EXPECT_EQ(xqmtest::countOf(log(), e.line), 1) << log();
    }
}

// Each string is one character past a limit: 64 for peer accounts and group ids, 128 for key ids.
const std::string k65(65, 'x');
const std::string k129(129, 'k');

// Limits are mostly tested in pairs, one value on each side. A peer account of 64 characters
// passes and one of 65 is refused; 64 bytes of cipher buffer pass for 48 bytes of input and 63 do
// not; a MAC buffer of 144 passes and 143 does not. For modes, 0x12 and 0x20 step outside the
// accepted set in one hex digit each. Rows that pass null, or need an export without an adapter
// above, bring their own lambda as the run step.
INSTANTIATE_TEST_SUITE_P(
    Rows, ExportChecks,
    testing::Values(
        ExportCheck{"Peer64Passes", [](Call& c) { std::memset(c.peer, 'p', 64); c.peer[64] = 0; }, sessionEncrypt,
                    0x00A00007, nullptr},
        ExportCheck{"Peer65", [](Call& c) { std::strcpy(c.peer, k65.c_str()); }, sessionEncrypt, 0x00A00006,
                    "peerAccount长度错误"},
        ExportCheck{"PeerEmpty", [](Call& c) { c.peer[0] = 0; }, sessionEncrypt, 0x00A00006, "peerAccount长度错误"},
        ExportCheck{"CipherBuffer63", [](Call& c) { c.outLen = 63; }, sessionEncrypt, 0x00A00009,
                    "密文长度不足，至少需要比明文长度多16字节"},
        ExportCheck{"CipherBuffer64", [](Call& c) { c.outLen = 64; }, sessionEncrypt, 0x00A00007, nullptr},
        ExportCheck{"NullKeyIdOut", none,
                    [](Call& c) { return Xqm_SessionKeyEncrypt(c.peer, c.in, c.inLen, c.out, &c.outLen, nullptr); },
                    0x00A00006, "入参不可为空"},
        ExportCheck{"GroupNullKeyIdOut", none,
                    [](Call& c) { return Xqm_GroupKeyEncrypt(c.group, c.in, c.inLen, c.out, &c.outLen, nullptr); },
                    0x00A00006, "入参不可为空"},
        ExportCheck{"PlainBufferEqual", [](Call& c) { c.outLen = 48; }, sessionDecrypt, 0x00A00007, nullptr},
        ExportCheck{"PlainBufferShort", [](Call& c) { c.outLen = 47; }, sessionDecrypt, 0x00A00009,
                    "明文长度不足，至少需要和密文长度相等"},
        ExportCheck{"KeyId129", [](Call& c) { std::strcpy(c.keyId, k129.c_str()); }, sessionDecrypt, 0x00A00006,
                    "keyID长度错误"},
        ExportCheck{"AuthMode2", [](Call& c) { c.authMode = 2; }, createGroup, 0x00A00006, "认证模式参数错误"},
        ExportCheck{"AuthModeMinus1", [](Call& c) { c.authMode = -1; }, createGroup, 0x00A00006,
                    "认证模式参数错误"},
        ExportCheck{"AuthMode1Passes", [](Call& c) { c.authMode = 1; }, createGroup, 0x00A00007, nullptr},
        ExportCheck{"Group65", [](Call& c) { std::strcpy(c.group, k65.c_str()); }, createGroup, 0x00A00006,
                    "groupID长度错误"},
        ExportCheck{"Mode12", [](Call& c) { c.mode = 0x12; }, encrypt, 0x00A00006, "加密模式参数错误"},
        ExportCheck{"Mode20", [](Call& c) { c.mode = 0x20; }, encrypt, 0x00A00006, "加密模式参数错误"},
        ExportCheck{"Mode00", [](Call& c) { c.mode = 0x00; }, encrypt, 0x00A00007, nullptr},
        ExportCheck{"Mode01", [](Call& c) { c.mode = 0x01; }, encrypt, 0x00A00007, nullptr},
        ExportCheck{"Mode10", [](Call& c) { c.mode = 0x10; }, encrypt, 0x00A00007, nullptr},
        ExportCheck{"Mode11", none, encrypt, 0x00A00007, nullptr},
        ExportCheck{"EncryptShortBuffer", [](Call& c) { c.outLen = 63; }, encrypt, 0x00A00009, nullptr},
        ExportCheck{"DoEncryptShortBuffer", [](Call& c) { c.outLen = 63; }, doEncrypt, 0x00A00006,
                    "密文长度不足，至少需要比明文长度多16字节"},
        ExportCheck{"DecryptShortBuffer", [](Call& c) { c.outLen = 47; }, decrypt, 0x00A00009, nullptr},
        ExportCheck{"DoDecryptShortBuffer", [](Call& c) { c.outLen = 47; }, doDecrypt, 0x00A00006, nullptr},
        ExportCheck{"DoDecryptMode", [](Call& c) { c.mode = 0x30; }, doDecrypt, 0x00A00006, "加密模式参数错误"},
        ExportCheck{"MacBuffer143", [](Call& c) { c.macLen = 143; }, genMac, 0x00A00009,
                    "macDataLen 长度不足,至少需要144字节"},
        ExportCheck{"MacBuffer144", none, genMac, 0x00A00005, nullptr},
        ExportCheck{"MacNoData", [](Call& c) { c.inLen = 0; }, genMac, 0x00A00006, "userData长度不可为0"},
        ExportCheck{"VerifyBeforeInit", none,
                    [](Call& c) { return Xqm_VerifyMacData(c.in, c.inLen, c.mac, 144); }, 0x00A00005, nullptr},
        ExportCheck{"QuerySessionNullId", none,
                    [](Call& c) { return Xqm_QuerySessionKey(nullptr, &c.handleOut); }, 0x00A00006,
                    "KeyID不可为空"},
        ExportCheck{"QueryGroupNullId", none, [](Call& c) { return Xqm_QueryGroupKey(nullptr, &c.handleOut); },
                    0x00A00006, "入参不可为空"},
        ExportCheck{"CreateSessionEmptyPeer", [](Call& c) { c.peer[0] = 0; },
                    [](Call& c) { return Xqm_CreateSessionKey(c.peer, c.keyId, &c.handleOut); }, 0x00A00006,
                    "入参不可为空"},
        ExportCheck{"CreateSessionNullOut", none,
                    [](Call& c) { return Xqm_CreateSessionKey(c.peer, c.keyId, nullptr); }, 0x00A00006,
                    "入参不可为空"},
        ExportCheck{"QuerySessionNullOut", none, [](Call& c) { return Xqm_QuerySessionKey(c.keyId, nullptr); },
                    0x00A00006, "入参不可为空"},
        ExportCheck{"CreateGroupNullOut", none,
                    [](Call& c) { return Xqm_CreateGroupKey(c.group, 0, c.keyId, nullptr); }, 0x00A00006,
                    "入参不可为空"},
        ExportCheck{"QueryGroupNullOut", none, [](Call& c) { return Xqm_QueryGroupKey(c.keyId, nullptr); },
                    0x00A00006, "入参不可为空"},
        ExportCheck{"QueryGroup128Passes", [](Call& c) { std::memset(c.keyId, 'g', 128); c.keyId[128] = 0; },
                    [](Call& c) { return Xqm_QueryGroupKey(c.keyId, &c.handleOut); }, 0x00A00007, nullptr},
        ExportCheck{"LocationNull", none, [](Call&) { return Xqm_GetKvtRegistLocation(nullptr); }, 0x00A00006,
                    "入参不可为空"},
        ExportCheck{"LocationBeforeInit", none,
                    [](Call&) {
                        // Left unset, since the row looks only at the return code.
                        LOCATION_INFO l;
                        return Xqm_GetKvtRegistLocation(&l);
                    },
                    0x00A00007, nullptr},
        ExportCheck{"DestroyNull", none, [](Call&) { return Xqm_DestroyKey(nullptr); }, 0x00A00006,
                    "入参不可为空"},
        ExportCheck{"DestroyBeforeInit", none, [](Call& c) { return Xqm_DestroyKey(c.handle); }, 0x00A00007,
                    nullptr}),
    [](const testing::TestParamInfo<ExportCheck>& info) { return std::string(info.param.name); });

// Completes initialisation before each test, so the exports get past the manager's refusal and
// reach the simulated service.
class InitialisedExports : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        initialise();
    }
};

TEST_F(InitialisedExports, SessionKeyRoundTripInTheServersShape) {
    char peer[64] = "peer-account";
    unsigned char key[48];
    // Multiplying by 7 and keeping the low byte gives 48 different values (i = 37 gives 259,
    // stored as 3), so shifted or repeated bytes in the result would be noticed.
    for (int i = 0; i < 48; ++i)
        key[i] = static_cast<unsigned char>(i * 7);
    unsigned char cipher[4096];
    unsigned cipherLen = sizeof cipher;
    char keyId[256] = {};
    ASSERT_EQ(Xqm_SessionKeyEncrypt(peer, key, 48, cipher, &cipherLen, keyId), 0);
    // The 48 bytes grow by 16, which is exactly the reserve the buffer check demands.
    EXPECT_EQ(cipherLen, 64u);
    EXPECT_GT(strlen(keyId), 0u);
    // The export obtains a key handle for its own use and hands out only the key id, so nothing
    // may remain open once it returns.
    EXPECT_EQ(sim.liveKeyHandles(), 0);

    unsigned char plain[4096];
    unsigned plainLen = sizeof plain;
    ASSERT_EQ(Xqm_SessionKeyDecrypt(keyId, cipher, cipherLen, plain, &plainLen), 0);
    // Stops the test on a wrong length, because the comparison below reads 48 bytes of plain.
    ASSERT_EQ(plainLen, 48u);
    EXPECT_EQ(0, std::memcmp(plain, key, 48));
    EXPECT_EQ(sim.liveKeyHandles(), 0);
}

TEST_F(InitialisedExports, GroupKeyRoundTripAndQueriedHandles) {
    char group[] = "team";
    // The text has 17 characters and the array 20 bytes, so three zero bytes are part of the data.
    // The length is no multiple of 16, unlike that of the session key above.
    unsigned char data[20] = "group secret data";
    unsigned char cipher[64];
    unsigned cipherLen = sizeof cipher;
    char keyId[128] = {};
    ASSERT_EQ(Xqm_GroupKeyEncrypt(group, data, 20, cipher, &cipherLen, keyId), 0);
    // The combined export has no parameter for the authentication mode; the recorded service call
    // shows that it creates its group key with mode 0.
    EXPECT_NE(sim.first("SAF_QcCreateGroupKey").find("mode=0"), std::string::npos);
    unsigned char plain[64];
    unsigned plainLen = sizeof plain;
    ASSERT_EQ(Xqm_GroupKeyDecrypt(keyId, cipher, cipherLen, plain, &plainLen), 0);
    EXPECT_EQ(plainLen, 20u);
    EXPECT_EQ(0, std::memcmp(plain, data, 20));

    void* handle = nullptr;
    // Unlike the combined exports, a query leaves the handle with the caller, who has to give it
    // back through Xqm_DestroyKey.
    ASSERT_EQ(Xqm_QueryGroupKey(keyId, &handle), 0);
    unsigned char again[64];
    unsigned againLen = sizeof again;
    // Opens the cipher text of the combined export with a queried handle and an explicit mode, so
    // both ways have to give the same plain text.
    ASSERT_EQ(Xqm_Decrypt(handle, 0x11, cipher, cipherLen, again, &againLen), 0);
    EXPECT_EQ(0, std::memcmp(again, data, 20));
    unsigned char obf[16] = {9, 9, 9};
    // 31 characters and the terminator fill 32 bytes, two whole blocks of 16.
    unsigned char blocks[32] = "thirty-one bytes of plain text.";
    unsigned char obfCipher[64];
    unsigned obfLen = sizeof obfCipher;
    ASSERT_EQ(Xqm_DoEncrypt(handle, obf, 0x00, blocks, 32, obfCipher, &obfLen), 0);
    unsigned char obfPlain[64];
    unsigned obfPlainLen = sizeof obfPlain;
    ASSERT_EQ(Xqm_DoDecrypt(handle, obf, 0x00, obfCipher, obfLen, obfPlain, &obfPlainLen), 0);
    EXPECT_EQ(0, std::memcmp(obfPlain, blocks, 32));
    EXPECT_EQ(Xqm_DestroyKey(handle), 0);
    // Only the queried handle was still open, so zero here also shows that both combined group
    // exports released theirs.
    EXPECT_EQ(sim.liveKeyHandles(), 0);

    char authGroup[] = "auth-team";
    char id2[128];
    void* h2 = nullptr;
    ASSERT_EQ(Xqm_CreateGroupKey(authGroup, 1, id2, &h2), 0);
    // Looks at the latest call, because first() would find the earlier creation that was made with
    // mode=0.
    EXPECT_NE(sim.calls().back().find("mode=1"), std::string::npos);
    Xqm_DestroyKey(h2);
}

// The temporary key of a combined export is released whichever step fails after it was obtained.
struct CombinedFailure {
    const char* name;
    // Name of the service function made to fail; the test also uses it as a prefix to find that
    // call in the recorded list.
    const char* failing;
    // Chooses the export under test: true for encryption, false for decryption.
    bool encrypt;
    int code;
    const char* line;

    friend std::ostream& operator<<(std::ostream& o, const CombinedFailure& f) { return o << f.name; }
};

class CombinedExportFailure : public InitialisedExports, public testing::WithParamInterface<CombinedFailure> {};

TEST_P(CombinedExportFailure, DestroysTheTemporaryHandle) {
    const CombinedFailure f = GetParam();
    char peer[] = "peer";
    unsigned char in[48] = {};
    unsigned char out[4096];
    unsigned outLen = sizeof out;
    char keyId[256] = {};
    // This first run succeeds and supplies the key id and cipher text that the decryption row
    // needs.
    ASSERT_EQ(Xqm_SessionKeyEncrypt(peer, in, 48, out, &outLen, keyId), 0);
    // Kept apart because outLen is set again before the second call.
    const unsigned cipherLen = outLen;
    // Armed only now, so that the failure strikes the second call and not the preparation above.
    sim.failNext(f.failing, 0x0A000020, 1);
    // The preparation has destroyed a key of its own; counting from this mark leaves that call
    // out.
    const int mark = sim.callCount();
    outLen = sizeof out;
    const int r = f.encrypt ? Xqm_SessionKeyEncrypt(peer, in, 48, out, &outLen, keyId)
                            : Xqm_SessionKeyDecrypt(keyId, out, cipherLen, in, &outLen);
    EXPECT_EQ(r, f.code);
    std::string handle;
    int destroys = 0;
    for (const std::string& c : sim.callsFrom(mark)) {
        // Cuts the handle field out of the recorded text, from "handle=" up to the next space: a
        // call recorded as "SAF_QcEncrypt handle=7 len=48" would give "handle=7". Without a
        // following space the rest of the text is taken.
        if (c.rfind(f.failing, 0) == 0)
            handle = c.substr(c.find("handle="), c.find(' ', c.find("handle=")) - c.find("handle="));
        if (c.rfind("SAF_QcDestoryKey", 0) == 0) {
            ++destroys;
            // Compares the whole record, so the key destroyed must be the one the failing step
            // used. A destroy that came before that step would meet an empty handle text and fail
            // as well.
            EXPECT_EQ(c, "SAF_QcDestoryKey " + handle);
        }
    }
    // None would mean a leaked key, two a double release.
    EXPECT_EQ(destroys, 1);
    EXPECT_EQ(sim.liveKeyHandles(), 0);
    EXPECT_NE(log().find(f.line), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Steps, CombinedExportFailure,
                         testing::Values(CombinedFailure{"Encrypt", "SAF_QcEncrypt", true, 0x00A00009,
                                                         "【会话密钥加密】出错，ret:a00009"},
                                         CombinedFailure{"Decrypt", "SAF_QcDecrypt", false, 0x00A00009,
                                                         "【会话密钥解密】出错，ret:a00009"}),
                         [](const testing::TestParamInfo<CombinedFailure>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(InitialisedExports, AFailedLookupLeavesNothingToDestroy) {
    char keyId[] = "sk-unknown";
    unsigned char in[64] = {}, out[64];
    unsigned outLen = sizeof out;
    const int mark = sim.callCount();
    EXPECT_EQ(Xqm_SessionKeyDecrypt(keyId, in, 64, out, &outLen), 0x00A00006);
    // The lookup gave no handle, so a destroy call here would be acting on a key that was not
    // obtained.
    for (const std::string& name : sim.callNamesFrom(mark))
        EXPECT_NE(name, "SAF_QcDestoryKey");
    // The log has to name the lookup as the step that failed, not the decryption.
    EXPECT_NE(log().find("【获取会话密钥】出错，ret:a00006"), std::string::npos);
}

TEST_F(InitialisedExports, MacDataVerifiesAndATamperedOneDoesNot) {
    char peer[] = "peer-account";
    unsigned char data[] = "user data";
    unsigned char mac[200];
    unsigned macLen = 144;
    // sizeof counts the terminator, so 10 bytes are authenticated.
    ASSERT_EQ(Xqm_GenMacData(peer, data, sizeof data, mac, &macLen), 0);
    EXPECT_EQ(macLen, 144u);
    EXPECT_EQ(Xqm_VerifyMacData(data, sizeof data, mac, macLen), 0);
    // Flips a single bit of the data and leaves the MAC alone; the verification must then report a
    // mismatch, with a code of its own.
    data[0] ^= 1;
    EXPECT_EQ(Xqm_VerifyMacData(data, sizeof data, mac, macLen), 0x00D00008);
    EXPECT_NE(log().find("验证用户认证数据失败，ret:d00008"), std::string::npos);
}

TEST_F(InitialisedExports, LocationCopiesTwoRanges) {
    LOCATION_INFO out;
    // The fill pattern shows which bytes of the record the export leaves alone.
    std::memset(&out, 0x77, sizeof out);
    ASSERT_EQ(Xqm_GetKvtRegistLocation(&out), 0);
    // The checked values fit a source whose byte p holds (p + 1) % 251. Its first 64 bytes land at
    // 0 to 63, the record keeps its own bytes 64 to 127, and the source goes on at 128 with the
    // value 65. Record byte 319 is then source byte 255, which holds 256 % 251 = 5.
    EXPECT_EQ(out.bytes[0], 1);
    EXPECT_EQ(out.bytes[63], 64);
    EXPECT_EQ(out.bytes[64], 0x77);
    EXPECT_EQ(out.bytes[127], 0x77);
    EXPECT_EQ(out.bytes[128], 65);
    EXPECT_EQ(out.bytes[319], 256 % 251);
}

TEST_F(InitialisedExports, SuccessPathWritesNoLogLine) {
    char peer[] = "peer-account";
    unsigned char key[48] = {};
    // Taken after initialisation, whose own lines are therefore left out. The 50 round trips below
    // must not add a single byte.
    const size_t before = log().size();
    for (int i = 0; i < 50; ++i) {
        unsigned char cipher[4096];
        unsigned cipherLen = sizeof cipher;
        char keyId[256] = {};
        ASSERT_EQ(Xqm_SessionKeyEncrypt(peer, key, 48, cipher, &cipherLen, keyId), 0);
        unsigned char plain[4096];
        unsigned plainLen = sizeof plain;
        ASSERT_EQ(Xqm_SessionKeyDecrypt(keyId, cipher, cipherLen, plain, &plainLen), 0);
    }
    EXPECT_EQ(log().size(), before);
}

}  // namespace
