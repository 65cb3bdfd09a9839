// The command layer's maps, lock names and handle records.
#include <gtest/gtest.h>

#include <cstring>

#include "skf.h"
#include "skf_registry.h"

using namespace pelko;

// Checks the command layer's translation functions and its registry of handles without a token.
// The first tests feed codes, names and header fields to functions and compare the exact results.
// The handle tests then look up addresses that are not registered, and build device, application,
// container and key records by hand to see which survive when a parent goes. Parents must be added
// before their children, and since the registry outlives a test, the records added here are taken
// out again at the end.
TEST(CommandLayer, TransportCodesMapToSkfCodes) {
    // Codes without a row of their own meaning fall to SAR_FAIL. That includes an input that is
    // itself an SKF code: SAR_PIN_INCORRECT is not passed through.
    struct Case {
        uint32_t in, out;
    } cases[] = {{0, SAR_OK},
                 {0x0F000001, SAR_INVALIDPARAMERR},
                 {0x0F000014, SAR_INVALIDPARAMERR},
                 {0x0F000015, SAR_INVALIDPARAMERR},
                 {0x0F000002, SAR_UNKNOWNERR},
                 {0x0F000003, SAR_MEMORYERR},
                 {0x0F000004, SAR_BUFFER_TOO_SMALL},
                 {0x0F000009, SAR_INDATAERR},
                 {0x0F00000A, SAR_INDATALENERR},
                 {0x0F00000B, SAR_NOTSUPPORTYETERR},
                 {0x0F000016, SAR_USER_NOT_LOGGED_IN},
                 {0x0F000005, SAR_FAIL},
                 {0x0F000011, SAR_FAIL},
                 {0x0F10006E, SAR_FAIL},
                 {2, SAR_FAIL},
                 {SAR_PIN_INCORRECT, SAR_FAIL}};
    for (const auto &c : cases) EXPECT_EQ(ukeyMapTransportError(c.in), c.out) << std::hex << c.in;
}

TEST(CommandLayer, CommonStatusWordsAndTheRetryBits) {
    // The low four bits of a matching word are the tries left: 63C3 gives 3 and 63CF gives 15,
    // while 63C0 has none left and means locked. 6FC2 matches too, because it has all the bits of
    // 63C0 set, and gives 2.
    struct Case {
        uint16_t sw;
        uint32_t code;
        uint32_t retry;  // 99: not reported
    } cases[] = {{0x9000, SAR_OK, 99},
                 {0x63C3, SAR_PIN_INCORRECT, 3},
                 {0x63CF, SAR_PIN_INCORRECT, 15},
                 {0x63C0, SAR_PIN_LOCKED, 0},
                 {0x6FC2, SAR_PIN_INCORRECT, 2},  // tested as bits, not as a range
                 {0x6982, SAR_USER_NOT_LOGGED_IN, 99},
                 {0x6983, SAR_PIN_LOCKED, 99},
                 {0x6984, SAR_FAIL, 99},
                 {0x6986, SAR_INVALIDPARAMERR, 99},
                 {0x6A84, SAR_NO_ROOM, 99},
                 {0x6A88, SAR_APPLICATION_NOT_EXISTS, 99},
                 {0x6A8B, SAR_APPLICATION_NOT_EXISTS, 99},
                 {0x6A89, SAR_APPLICATION_EXISTS, 99},
                 {0x6A91, SAR_FILE_NOT_EXIST, 99},
                 {0x6A92, SAR_FILE_ALREADY_EXIST, 99},
                 {0x6E02, SAR_FILE_ALREADY_EXIST, 99},
                 {0x6D00, SAR_FAIL, 99}};
    for (const auto &c : cases) {
        // 99 lies above the largest possible count of 15, so finding it afterwards shows that the
        // function left the value alone.
        uint32_t retry = 99;
        EXPECT_EQ(skfMapCommonStatus(c.sw, &retry), c.code) << std::hex << c.sw;
        EXPECT_EQ(retry, c.retry) << std::hex << c.sw;
    }
}

// Both names are compared in full, since a lock found by name is shared only if every process
// builds the same string. Only the API name turns blanks into underscores.
TEST(CommandLayer, ApiLockNamesReplaceBlanksButTheDeviceLockKeepsThem) {
    EXPECT_EQ(skfApiLockName("RARA 01 x"), "WQO_API_MUTEX_8407_F1909007FCA6_RARA_01_x");
    EXPECT_EQ(skfDevLockName("RARA 01 x"), "WQO_DEV_MUTEX_B7C3_D4F020D82FC7_RARA 01 x");
}

// The length takes three bytes, a zero followed by two bytes with the high one first: 0x0126
// becomes 00 01 26. The header is therefore 7 bytes long.
TEST(CommandLayer, FramesStartWithTheThreeByteLengthForm) {
    uint8_t f[7];
    EXPECT_EQ(skfFrameHeader(f, 0x84, 0x16, 0x00, 0x01, 0x0126), 7u);
    const uint8_t expected[7] = {0x84, 0x16, 0x00, 0x01, 0x00, 0x01, 0x26};
    EXPECT_EQ(std::memcmp(f, expected, 7), 0);
}

TEST(HandleRegistry, UnknownHandlesAreFoundByAddressOnlyWithTheirOwnCodes) {
    // Addresses that were never handed out are compared, never dereferenced.
    auto *bogusDev = reinterpret_cast<DevHandleNode *>(uintptr_t(0x10));
    auto *bogusApp = reinterpret_cast<AppHandleNode *>(uintptr_t(0x20));
    auto *bogusCon = reinterpret_cast<ConHandleNode *>(uintptr_t(0x30));
    auto *bogusKey = reinterpret_cast<KeyHandleNode *>(uintptr_t(0x40));
    UkeyTransportNode *t;
    uint32_t a, b;
    // The same condition, a handle that is not listed, has a different code in different
    // functions. Exported calls pass some of these on, so they cannot be unified without changing
    // what callers see.
    EXPECT_EQ(skfDevGetTransport(bogusDev, &t), uint32_t(SAR_INVALIDPARAMERR));
    EXPECT_EQ(skfDevGetMaxData(bogusDev, &a), uint32_t(SAR_INVALIDHANDLEERR));
    EXPECT_EQ(skfDevGetGeometry(bogusDev, &a, &b), uint32_t(SAR_INVALIDPARAMERR));
    EXPECT_EQ(skfDevSetLock(bogusDev, nullptr), uint32_t(SAR_INVALIDPARAMERR));
    EXPECT_EQ(skfDevRemove(bogusDev), uint32_t(SAR_INVALIDPARAMERR));
    AppRecord app;
    EXPECT_EQ(skfAppListGet(bogusApp, &app), uint32_t(SAR_UNKNOWNERR));
    ConRecord con;
    EXPECT_EQ(skfConListGet(bogusCon, &con), uint32_t(SAR_INVALIDPARAMERR));
    EXPECT_EQ(skfConListGet(nullptr, &con), uint32_t(SAR_INVALIDPARAMERR));
    EXPECT_EQ(skfKeyListGet(bogusKey, nullptr, nullptr, nullptr, nullptr), uint32_t(SAR_INVALIDHANDLEERR));
    EXPECT_EQ(skfKeySetPadding(bogusKey, 1), uint32_t(SAR_INDATALENERR));
    EXPECT_EQ(skfKeySetIV(bogusKey, nullptr, 0), uint32_t(SAR_INDATALENERR));
    // The pointer starts out non-null so that the check below can tell that a failed lookup clears
    // it.
    UkeyLockPair *pair = reinterpret_cast<UkeyLockPair *>(uintptr_t(1));
    EXPECT_EQ(skfCmdDevMutexName(bogusDev, &pair), uint32_t(SAR_FAIL));
    EXPECT_EQ(pair, nullptr);
    EXPECT_EQ(skfCmdAppMutexName(bogusApp, &pair), uint32_t(SAR_FAIL));
}

TEST(HandleRegistry, ChildrenOutliveTheirParentsAndKeysCheckTheirParents) {
    DevHandleNode *dev = nullptr;
    ASSERT_EQ(skfDevAdd(nullptr, "RARA01", &dev), 0u);
    AppRecord rec = {};
    std::strcpy(rec.name, "APP1");
    AppHandleNode *app1 = nullptr, *app2 = nullptr;
    ASSERT_EQ(skfAppListAdd(dev, rec, &app1), 0u);
    ASSERT_EQ(skfAppListAdd(dev, rec, &app2), 0u);
    // Two adds of an equal record give two handles; handles are not merged by name.
    EXPECT_NE(app1, app2);
    ConRecord c = {};
    std::strcpy(c.name, "C1");
    c.app = app1;
    // The copy is taken while app1 is still listed. It stays readable after app1 is freed, when
    // c.app no longer points to a live node.
    c.appCopy = *app1;
    ConHandleNode *con = nullptr;
    ASSERT_EQ(skfConListAdd(app1, c, &con), 0u);
    // A container needs a listed application. The failed add is given the same con variable, and
    // the checks further down rely on it still holding the first handle.
    EXPECT_EQ(skfConListAdd(reinterpret_cast<AppHandleNode *>(uintptr_t(0x99)), c, &con), uint32_t(SAR_INVALIDPARAMERR));
    KeyHandleNode *bound = nullptr, *loose = nullptr;
    // One key is tied to an application and a container and the other to neither, which separates
    // the parent check from the plain lookup later.
    ASSERT_EQ(skfKeyListAdd(dev, nullptr, SGD_SM4_ECB, 7, app1, con, 1, &bound), 0u);
    ASSERT_EQ(skfKeyListAdd(dev, nullptr, SGD_SM4_ECB, 8, nullptr, nullptr, 0, &loose), 0u);
    uint32_t keyId = 0;
    EXPECT_EQ(skfKeyListGet(bound, nullptr, nullptr, &keyId, nullptr), 0u);
    EXPECT_EQ(keyId, 7u);

    // IV and remainder rules.
    uint8_t iv[16] = {1, 2, 3}, got[16];
    uint32_t ivLen = 0;
    EXPECT_EQ(skfKeySetIV(bound, iv, 16), 0u);
    uint8_t other[17] = {9};
    // Lengths 0 and 17 are answered with success but store nothing, so the 16 bytes set first are
    // still there. A caller cannot tell from the return code that an IV was ignored.
    EXPECT_EQ(skfKeySetIV(bound, other, 0), 0u);
    EXPECT_EQ(skfKeySetIV(bound, other, 17), 0u);
    EXPECT_EQ(skfKeyGetIV(bound, got, &ivLen), 0u);
    EXPECT_EQ(ivLen, 16u);
    EXPECT_EQ(std::memcmp(got, iv, 16), 0);
    // Unlike the IV, a remainder that is too long is refused with an error; 16 bytes is the
    // longest accepted.
    EXPECT_EQ(skfKeySetRemainder(bound, other, 17), uint32_t(SAR_INDATALENERR));
    EXPECT_EQ(skfKeySetRemainder(bound, other, 16), 0u);

    // Deleting the application by name frees both of its handles; the container handle stays.
    skfAppListRemoveByName(dev, "APP1");
    EXPECT_EQ(skfAppListGet(app1, &rec), uint32_t(SAR_UNKNOWNERR));
    EXPECT_EQ(skfAppListGet(app2, &rec), uint32_t(SAR_UNKNOWNERR));
    EXPECT_EQ(skfConListGet(con, &c), 0u);
    // The key is still listed, but its application is gone. The code differs from the
    // SAR_INVALIDHANDLEERR given for a key that is not listed.
    EXPECT_EQ(skfKeyListGet(bound, nullptr, nullptr, nullptr, nullptr), uint32_t(SAR_INVALIDPARAMERR));
    EXPECT_EQ(skfKeyListGet(loose, nullptr, nullptr, &keyId, nullptr), 0u);
    EXPECT_EQ(keyId, 8u);

    // The container can still be found by application name although no handle of that application
    // is left.
    skfConListRemoveByName(dev, "APP1", "C1");
    EXPECT_EQ(skfConListGet(con, &c), uint32_t(SAR_INVALIDPARAMERR));
    // Keys do not go away with their parents, so both are removed explicitly.
    skfKeyListRemove(bound);
    skfKeyListRemove(loose);
    // The device record is removed with its (absent) transport.
    EXPECT_EQ(skfDevRemove(dev), 0u);
    EXPECT_FALSE(skfDevKnown(dev));
}
