// Device exports through the token stand-in: listing, connecting (device PIN, node, mount),
// disconnecting, state, label, information, the exclusive lock, raw commands and device
// authentication.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "DevNodeMgr.h"
#include "PelkoUKey.h"
#include "host_crypto.h"
#include "named_lock.h"
#include "skf.h"
#include "skf_cmd.h"
#include "skf_registry.h"
#include "ukey_fixture.h"
#include "ukey_transport.h"

using namespace ukeytest;

namespace {

// Drives the device exports against simulated tokens and checks return codes, output arguments,
// log text and the recorded command frames. A test adds tokens to sim_, connects by slot name such
// as U01, then reads sim_.frames() or sim_.logText() to see what the library did. The fixture
// keeps the open handles in connected_, so a test that disconnects a handle itself also takes it
// out of that list. ConnectFailures runs one test body over a table of tokens and device names
// that cannot be connected. Answers that the simulator would not give by itself are queued with
// cannedAnswers(), keyed by instruction byte.
std::string listOf(const char *buf, ULONG size) { return std::string(buf, size); }

class DeviceExports : public UkeyTest {};

}  // namespace

// Slots stay with their tokens: when b is removed, c keeps U03 and the list shows a gap instead of
// moving c to U02.
TEST_F(DeviceExports, EnumDevListsSlotNamesAndRefusesAShortBuffer) {
    TokenSpec plain{"S", "", 0, 64};
    sim_.addToken("a", plain);
    sim_.addToken("b", plain);
    sim_.addToken("c", plain);
    char buf[64];
    ULONG size = sizeof buf;
    // This listing lets the library see all three tokens before b goes away; without it the gap at
    // U02 would not be tested.
    ASSERT_EQ(SKF_EnumDev(TRUE, buf, &size), ULONG(SAR_OK));
    sim_.removeToken("b");
    size = sizeof buf;
    ASSERT_EQ(SKF_EnumDev(TRUE, buf, &size), ULONG(SAR_OK));
    // Two names of four bytes with their NULs, plus one closing NUL, make 9. The length is passed
    // because a string built from the bare literal would stop at the first NUL.
    EXPECT_EQ(listOf(buf, size), std::string("U01\0U03\0\0", 9));
    // One byte short of the 9 needed. The size is both input and output, so it is set again before
    // the call, and the refusal reports the needed 9 through it.
    size = 8;
    EXPECT_EQ(SKF_EnumDev(TRUE, buf, &size), ULONG(SAR_BUFFER_TOO_SMALL));
    EXPECT_EQ(size, 9u);
    // With a NULL buffer the call is a size query: the 0 passed in is no error and comes back as
    // 9.
    size = 0;
    EXPECT_EQ(SKF_EnumDev(TRUE, nullptr, &size), ULONG(SAR_OK));
    EXPECT_EQ(size, 9u);
    EXPECT_EQ(SKF_EnumDev(FALSE, buf, &size), ULONG(SAR_FAIL));
    std::string log = sim_.logText();
    EXPECT_NE(log.find("SKF_EnumDev device count:2,list:"), std::string::npos);
    EXPECT_NE(log.find("] U03\n"), std::string::npos);
}

// Twelve names need 12 * 4 + 1 = 49 bytes in the caller's buffer, so the list itself is complete;
// the limit of ten applies to the names written to the log.
TEST_F(DeviceExports, EnumDevLogsEveryTokenInTheCountButOnlyTenNames) {
    TokenSpec plain{"S", "", 0, 64};
    // The leading zero makes t02 sort before t10, so name order and number order agree.
    for (int i = 0; i < 12; ++i) sim_.addToken("t" + std::string(i < 10 ? "0" : "") + std::to_string(i), plain);
    char buf[128];
    ULONG size = sizeof buf;
    ASSERT_EQ(SKF_EnumDev(TRUE, buf, &size), ULONG(SAR_OK));
    EXPECT_EQ(size, 49u);
    std::string log = sim_.logText();
    EXPECT_NE(log.find("SKF_EnumDev device count:12,list:"), std::string::npos);
    EXPECT_NE(log.find("] U10\n"), std::string::npos);
    EXPECT_EQ(log.find("] U11\n"), std::string::npos);
}

// Connecting is a fixed command sequence followed by a mount. The PIN sent is derived from the
// serial number, which is why the log is searched for devicePin("SN-77") at the end.
TEST_F(DeviceExports, ConnectVerifiesTheDevicePinOnTheHiddenApplicationAndMounts) {
    sim_.addToken("tok", TokenSpec{"SN-77"});
    void *dev = connect("U01");
    ASSERT_NE(dev, nullptr);
    auto frames = sim_.frames("tok");
    std::vector<std::string> instructions;
    // Requests, answers and sector reads share one list. Four hex digits are the class and
    // instruction bytes, enough to tell the commands apart.
    for (auto &f : frames)
        if (f.kind == "req") instructions.push_back(f.hex.substr(0, 4));
    // capacity, information, open hidden, clear, challenge, verify, close, then the volume.
    ASSERT_GE(instructions.size(), 7u);
    // The comparison stops after seven requests, because what follows belongs to reading the
    // volume and depends on its contents.
    EXPECT_EQ(std::vector<std::string>(instructions.begin(), instructions.begin() + 7),
              (std::vector<std::string>{"80E3", "8004", "8026", "801C", "8050", "8018", "8028"}));
    // Each of the first requests is followed by its answer, so the third request is at index 4.
    // The length field 000007 counts the seven bytes of the name.
    EXPECT_EQ(frames[4].hex, "80260000000007" + hex(reinterpret_cast<const uint8_t *>("AVL_KDX"), 7) + "0202");
    // A sector read is recorded under its own kind, so one such entry proves that the mount
    // reached the volume.
    bool readSector = false;
    for (auto &f : frames) readSector |= f.kind == "rd";
    EXPECT_TRUE(readSector);
    pelko::DevNode *node = pelko::findNodeByhDev(dev);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->drv, 0);
    EXPECT_STREQ(node->devName, "U01");
    std::string log = sim_.logText();
    EXPECT_NE(log.find("SKF_ConnectDev, SN:SN-77,Manufacturer:Pelko,free:"), std::string::npos);
    EXPECT_NE(log.find("VerifyPIN succ......"), std::string::npos);
    EXPECT_EQ(log.find(devicePin("SN-77")), std::string::npos) << "the device PIN is never logged";
}

// One row of the failure table: the token to add, the name to connect and the code that must come
// back.
struct ConnectFailure {
    const char *name;
    std::string device;
    TokenSpec spec;
    ULONG rv;
    // Text expected somewhere in the log, or nullptr for rows where the log is not checked.
    const char *logged;
};

class ConnectFailures : public UkeyTest, public ::testing::WithParamInterface<ConnectFailure> {};

// A failed connect must undo whatever it had opened: the transport count returns to its start, no
// node is listed and the caller's handle stays NULL.
TEST_P(ConnectFailures, LeaveNoConnectionOpen) {
    const ConnectFailure &c = GetParam();
    sim_.addToken("tok", c.spec);
    char buf[64];
    ULONG size = sizeof buf;
    ASSERT_EQ(SKF_EnumDev(TRUE, buf, &size), ULONG(SAR_OK));
    // Counted after the listing, so a transport that the listing itself keeps open is not mistaken
    // for a leak of the connect.
    size_t open = pelko::ukeyOpenTransportCount();
    DEVHANDLE h = nullptr;
    EXPECT_EQ(SKF_ConnectDev(const_cast<char *>(c.device.c_str()), &h), c.rv);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(pelko::ukeyOpenTransportCount(), open);
    EXPECT_EQ(pelko::devList()->count, 0);
    if (c.logged) {
        EXPECT_NE(sim_.logText().find(c.logged), std::string::npos) << sim_.logText();
    }
}

// The rows fail at successive stages. U001 has the wrong length and gives SAR_FAIL, while X01 and
// the vacant U05 give SAR_INVALIDPARAMERR. The changed pinPrefix makes the token expect another
// PIN than the library derives. The last two rows pass the PIN and fail on the volume, so they
// also prove that a late failure closes the transport.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectFailures,
    ::testing::Values(ConnectFailure{"FourCharacters", "U001", TokenSpec(), SAR_FAIL, nullptr},
                      ConnectFailure{"NotU", "X01", TokenSpec(), SAR_INVALIDPARAMERR, nullptr},
                      ConnectFailure{"Absent", "U05", TokenSpec(), SAR_INVALIDPARAMERR, nullptr},
                      ConnectFailure{"OtherPrefix", "U01", TokenSpec{"SN1", "\"pinPrefix\": \"ZZZZZ\""},
                                     SAR_PIN_INCORRECT, "I/UKEY"},
                      ConnectFailure{"NoFileSystem", "U01", TokenSpec{"SN1", "", 0, 1024}, SAR_FAIL,
                                     "drv 0: do not find file system in device U01"},
                      ConnectFailure{"OddSectorSize", "U01", TokenSpec{"SN1", "\"sectorSize\": 1000", 0, 1000},
                                     SAR_FAIL, "disk_ioctl:GetCapacity err,rv:0, pdrv:0, sector:1000"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DeviceExports, AWrongDevicePinIsLoggedAtInformationLevel) {
    sim_.addToken("tok", TokenSpec{"SN1", "\"pinPrefix\": \"ZZZZZ\""});
    char buf[64];
    ULONG size = sizeof buf;
    SKF_EnumDev(TRUE, buf, &size);
    DEVHANDLE h = nullptr;
    EXPECT_EQ(SKF_ConnectDev(const_cast<char *>("U01"), &h), ULONG(SAR_PIN_INCORRECT));
    std::string log = sim_.logText();
    EXPECT_NE(log.find("I/UKEY"), std::string::npos);
    // The number in the message is the value of SAR_PIN_INCORRECT, the code the caller receives.
    size_t at = log.find("VerifyPIN failed rv:0XA000024");
    ASSERT_NE(at, std::string::npos);
    // Proves that the level tag is on the same line as the message: the nearest tag before it must
    // sit right after the preceding newline. For a message on the first line rfind gives npos, and
    // npos + 1 wraps to 0, the start of the text.
    EXPECT_EQ(log.rfind("I/UKEY", at), log.rfind('\n', at) + 1);
    // The hidden application was closed again.
    auto frames = sim_.frames("tok");
    // The last frame is the answer, so the one before it is the last request sent.
    EXPECT_EQ(frames[frames.size() - 2].hex.substr(0, 4), "8028");
}

TEST_F(DeviceExports, AVolumeWithoutFileSystemLogsBothMountLines) {
    sim_.addToken("tok", TokenSpec{"SN1", "", 0, 1024});
    char buf[64];
    ULONG size = sizeof buf;
    SKF_EnumDev(TRUE, buf, &size);
    DEVHANDLE h = nullptr;
    EXPECT_EQ(SKF_ConnectDev(const_cast<char *>("U01"), &h), ULONG(SAR_FAIL));
    std::string log = sim_.logText();
    EXPECT_NE(log.find("E/UKEY"), std::string::npos);
    // Result 13 is FatFs's FR_NO_FILESYSTEM. The mount step logs this line and the connect logs
    // the next one, so both layers report the same failure.
    EXPECT_NE(log.find("f_mount failed, res:13,drv:0:,device:U01"), std::string::npos);
    EXPECT_NE(log.find("drv 0: do not find file system in device U01"), std::string::npos);
}

// There are ten drive numbers for twelve tokens. Drives are given out from the lowest free number,
// independent of the slot number: U12 ends up on drive 4 after U05 has released it.
TEST_F(DeviceExports, TenTokensTakeDrivesZeroToNineAndFreedDrivesAreReused) {
    // These volumes are small but hold a file system, since a connect without one fails at the
    // mount.
    TokenSpec small{"S", "", 12, 256};
    for (int i = 0; i < 12; ++i) {
        small.serial = "SN" + std::to_string(i);
        sim_.addToken("t" + std::string(i < 10 ? "0" : "") + std::to_string(i), small);
    }
    std::vector<void *> handles;
    for (int i = 1; i <= 10; ++i) {
        // Four bytes hold the longest name used here, U10, with its NUL.
        char name[4];
        snprintf(name, sizeof name, "U%02d", i);
        handles.push_back(connect(name));
        ASSERT_NE(handles.back(), nullptr);
        EXPECT_EQ(pelko::findNodeByhDev(handles.back())->drv, i - 1);
    }
    size_t open = pelko::ukeyOpenTransportCount();
    DEVHANDLE h = nullptr;
    // U11 is a valid token, so the missing drive number is the sole reason for the failure, and
    // its transport must be closed again.
    EXPECT_EQ(SKF_ConnectDev(const_cast<char *>("U11"), &h), ULONG(SAR_FAIL));
    EXPECT_NE(sim_.logText().find("all 10 drv num was taken up!"), std::string::npos);
    EXPECT_EQ(pelko::ukeyOpenTransportCount(), open);
    ASSERT_EQ(SKF_DisConnectDev(handles[4]), ULONG(SAR_OK));
    // The handle is already closed, so the fixture must not find it in its list.
    connected_.erase(std::find(connected_.begin(), connected_.end(), handles[4]));
    void *again = connect("U12");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(pelko::findNodeByhDev(again)->drv, 4);
}

// Nodes are found by device name. A second connect to the same name takes over the existing node
// and gives it the new handle, which leaves the first handle without a node though its token
// connection is still open.
TEST_F(DeviceExports, ReconnectingAConnectedNameKeepsItsNodeAndClearsItsSlots) {
    sim_.addToken("tok", TokenSpec());
    void *first = connect("U01");
    HAPPLICATION app = nullptr;
    char pin[] = "12345678";
    ASSERT_EQ(SKF_CreateApplication(first, const_cast<char *>("APP1"), pin, 5, pin, 5, 0xFF, &app), ULONG(SAR_OK));
    pelko::DevNode *node = pelko::findNodeByhDev(first);
    ASSERT_NE(node, nullptr);
    // Creating the application filled the first slot; this makes the check for emptied slots below
    // meaningful.
    EXPECT_STREQ(node->apps[0].name, "APP1");
    void *second = connect("U01");
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(pelko::findNodeByhDev(second), node);
    EXPECT_EQ(pelko::devList()->count, 1);
    EXPECT_EQ(node->drv, 0);
    // The slots described applications opened through the earlier handle, so none may survive the
    // change of handle. An empty name is how a cleared slot reads.
    for (auto &slot : node->apps) EXPECT_EQ(slot.name[0], '\0');
    // The earlier handle was left connected and has no node any more.
    DEVINFO info;
    EXPECT_EQ(SKF_GetDevInfo(first, &info), ULONG(SAR_OK));
    // Disconnecting starts from the node, so a handle without one is refused before the token is
    // touched. Commands such as SKF_GetDevInfo do not need the node and still work.
    EXPECT_EQ(SKF_DisConnectDev(first), ULONG(SAR_INVALIDHANDLEERR));
    EXPECT_EQ(SKF_GetDevInfo(first, &info), ULONG(SAR_OK)) << "the token connection stays open";
    connected_.erase(connected_.begin());
    // The export refuses this handle, so the command layer is called directly to close the
    // connection that would otherwise stay open.
    pelko::skfCmdDisConnectDev(static_cast<pelko::DevHandleNode *>(first));
}

TEST_F(DeviceExports, DisconnectUnmountsDisconnectsAndFreesTheNode) {
    sim_.addToken("tok", TokenSpec());
    void *dev = connect("U01");
    // Taken while connected, so that exactly one transport must be gone afterwards.
    size_t open = pelko::ukeyOpenTransportCount();
    EXPECT_EQ(SKF_DisConnectDev(dev), ULONG(SAR_OK));
    connected_.clear();
    EXPECT_EQ(pelko::ukeyOpenTransportCount(), open - 1);
    EXPECT_EQ(pelko::devList()->count, 0);
    DEVINFO info;
    EXPECT_EQ(SKF_GetDevInfo(dev, &info), ULONG(SAR_INVALIDHANDLEERR));
    EXPECT_NE(sim_.logText().find("[SKF_DisConnectDev]umount drv (0:) succ !!!"), std::string::npos);
}

TEST_F(DeviceExports, DevInfoIsBuiltFromTheAnswer) {
    sim_.addToken("tok", TokenSpec{"SERIAL-0123456789012345678901234", "\"label\": \"L1\", \"freeSpace\": 4660"});
    void *dev = connect("U01");
    DEVINFO info;
    // The fill pattern makes it visible which bytes the call wrote; the check of Reserved relies
    // on it.
    std::memset(&info, 0x5C, sizeof info);
    ASSERT_EQ(SKF_GetDevInfo(dev, &info), ULONG(SAR_OK));
    EXPECT_EQ(info.Version.major, 2);
    EXPECT_EQ(info.Version.minor, 0);
    EXPECT_STREQ(info.Manufacturer, "Pelko");
    EXPECT_STREQ(info.Issuer, "Zulvas");
    EXPECT_STREQ(info.Label, "L1");
    // This serial number is exactly 32 characters and fills the field with no room for a NUL, so
    // it must be compared by length and not as a C string.
    EXPECT_EQ(std::string(info.SerialNumber, 32), "SERIAL-0123456789012345678901234");
    EXPECT_EQ(info.HWVersion.major, 1);
    EXPECT_EQ(info.FirmwareVersion.major, 1);
    EXPECT_EQ(info.FirmwareVersion.minor, 2);
    EXPECT_EQ(info.AlgSymCap, 0x413u);
    EXPECT_EQ(info.AlgAsymCap, 0x20700u);
    EXPECT_EQ(info.AlgHashCap, 1u);
    EXPECT_EQ(info.DevAuthAlgId, 0x401u);
    // The total is the volume's 8192 KiB in bytes, while the token's free space figure is passed
    // on unchanged.
    EXPECT_EQ(info.TotalSpace, 8192u * 1024);
    EXPECT_EQ(info.FreeSpace, 4660u);
    EXPECT_EQ(info.MaxECCBufferSize, 860u);
    EXPECT_EQ(info.MaxBufferSize, 2000u);
    EXPECT_EQ(info.Reserved[0], 0x5C) << "reserved bytes are left as passed";
    // A success status is not enough: these 287 zero bytes followed by 9000 are not accepted as
    // device information.
    sim_.cannedAnswers("tok", 0x04, {std::string(287 * 2, '0') + "9000"});
    EXPECT_EQ(SKF_GetDevInfo(dev, &info), ULONG(SAR_FAIL));
}

// A malformed or unknown name is reported as absent with SAR_OK, not as an error; an empty name is
// the one refused. No listing or connect is needed first.
TEST_F(DeviceExports, DevStateReportsPresenceOnly) {
    sim_.addToken("tok", TokenSpec{"S", "", 0, 64});
    struct Case {
        const char *name;
        ULONG state;
    } cases[] = {{"U01", 1}, {"U02", 0}, {"X01", 0}, {"U1", 0}};
    for (const auto &c : cases) {
        // Set to a value that is no valid state, so a call that forgets to write it is noticed.
        ULONG state = 9;
        EXPECT_EQ(SKF_GetDevState(const_cast<char *>(c.name), &state), ULONG(SAR_OK)) << c.name;
        EXPECT_EQ(state, c.state) << c.name;
    }
    ULONG state;
    EXPECT_EQ(SKF_GetDevState(const_cast<char *>(""), &state), ULONG(SAR_INVALIDPARAMERR));
}

// The label field in DEVINFO has 32 bytes including the NUL, so 31 is the longest label; both 0
// and 32 are refused without a command.
TEST_F(DeviceExports, LabelLengthsAndFrame) {
    sim_.addToken("tok", TokenSpec());
    void *dev = connect("U01");
    sim_.clearFrames("tok");
    std::string label31(31, 'L'), label32(32, 'L');
    EXPECT_EQ(SKF_SetLabel(dev, const_cast<char *>(label32.c_str())), ULONG(SAR_INDATALENERR));
    EXPECT_EQ(SKF_SetLabel(dev, const_cast<char *>("")), ULONG(SAR_INDATALENERR));
    EXPECT_TRUE(sim_.frames("tok").empty());
    EXPECT_EQ(SKF_SetLabel(dev, const_cast<char *>(label31.c_str())), ULONG(SAR_OK));
    auto frames = sim_.frames("tok");
    ASSERT_EQ(frames.size(), 2u);
    // The length field ends in 1F, which is 31.
    EXPECT_EQ(frames[0].hex, "800200000000" "1F" + hex(reinterpret_cast<const uint8_t *>(label31.data()), 31) + "0202");
    DEVINFO info;
    SKF_GetDevInfo(dev, &info);
    EXPECT_EQ(std::string(info.Label, 31), label31);
    // Status 6982 from the token must reach the caller as SAR_USER_NOT_LOGGED_IN.
    sim_.cannedAnswers("tok", 0x02, {"6982"});
    EXPECT_EQ(SKF_SetLabel(dev, const_cast<char *>("x")), ULONG(SAR_USER_NOT_LOGGED_IN));
}

// The second argument of 1 does not bound the wait: a second caller stays blocked until the holder
// unlocks.
TEST_F(DeviceExports, LockDevWaitsForTheHolderWhateverTheTimeOut) {
    sim_.addToken("tok", TokenSpec());
    void *dev = connect("U01");
    EXPECT_EQ(SKF_UnlockDev(dev), ULONG(SAR_FAIL));
    ASSERT_EQ(SKF_LockDev(dev, 1), ULONG(SAR_OK));
    // Held machine-wide: another open file description of the lock file cannot take it.
    std::string file = pelko::lockDirectory() + "/WQO_DEV_MUTEX_B7C3_D4F020D82FC7_RARA01";
    // flock ties a lock to the open file description, so a second open() conflicts with the
    // library's lock even inside the same process.
    int fd = open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);
    std::atomic<int> released{0};
    // Starts at -1 so that a thread that never recorded anything differs from one that got the
    // lock too early, which would record 0.
    std::atomic<int> sawRelease{-1};
    std::thread other([&] {
        ULONG rv = SKF_LockDev(dev, 1);
        // Read right after the lock is obtained. A lock granted before the holder let go could see
        // 0 here.
        sawRelease = released.load();
        if (rv == SAR_OK) SKF_UnlockDev(dev);
    });
    // The other thread is already waiting or will wait; release only after marking it.
    released = 1;
    EXPECT_EQ(SKF_UnlockDev(dev), ULONG(SAR_OK));
    other.join();
    EXPECT_EQ(sawRelease.load(), 1);
    // With both holders done, the outside descriptor can now take the lock; closing it below
    // releases it again.
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    close(fd);
}

TEST_F(DeviceExports, TransmitReturnsTheWholeAnswer) {
    sim_.addToken("tok", TokenSpec{"S", "", 16, 8192});
    void *dev = connect("U01");
    BYTE cmd[5] = {0x80, 0xE3, 0x00, 0x00, 0x06};
    BYTE out[16];
    ULONG len = sizeof out;
    ASSERT_EQ(SKF_Transmit(dev, cmd, 5, out, &len), ULONG(SAR_OK));
    // The raw answer includes the status word. It gives 0x4000 = 16384 sectors of 0x0200 = 512
    // bytes, which is the 8192 KiB volume, then 9000.
    EXPECT_EQ(hex(out, len), "0000400002009000");
    // The answer has 8 bytes, so 7 is one too few. Unlike SKF_EnumDev, the call leaves the length
    // as passed and does not report the needed size.
    len = 7;
    EXPECT_EQ(SKF_Transmit(dev, cmd, 5, out, &len), ULONG(SAR_BUFFER_TOO_SMALL));
    EXPECT_EQ(len, 7u);
    EXPECT_EQ(SKF_Transmit(dev, cmd, 5, nullptr, &len), ULONG(SAR_INVALIDPARAMERR));
    EXPECT_EQ(SKF_Transmit(dev, cmd, 0, out, &len), ULONG(SAR_INVALIDPARAMERR));
    EXPECT_EQ(SKF_Transmit(nullptr, cmd, 5, out, &len), ULONG(SAR_INVALIDHANDLEERR));
    std::vector<BYTE> big(2045, 0x80);
    len = sizeof out;
    EXPECT_EQ(SKF_Transmit(dev, big.data(), ULONG(big.size()), out, &len), ULONG(SAR_INVALIDPARAMERR));
}

TEST_F(DeviceExports, DeviceAuthenticationGuardsApplicationCreation) {
    sim_.addToken("tok", TokenSpec{"S", "\"requireDevAuth\": true"});
    void *dev = connect("U01");
    char pin[] = "12345678";
    HAPPLICATION app = nullptr;
    EXPECT_EQ(SKF_CreateApplication(dev, const_cast<char *>("APP1"), pin, 5, pin, 5, 0xFF, &app),
              ULONG(SAR_USER_NOT_LOGGED_IN));
    // Asks the token for an 8-byte random challenge; with the status word the answer is 10 bytes.
    BYTE challengeCmd[7] = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08};
    BYTE answer[16];
    ULONG len = sizeof answer;
    ASSERT_EQ(SKF_Transmit(dev, challengeCmd, 7, answer, &len), ULONG(SAR_OK));
    ASSERT_EQ(len, 10u);
    // The 8 challenge bytes are followed by zeros to fill one SM4 block, which is then encrypted
    // with the device key.
    uint8_t block[16] = {}, auth[16];
    std::memcpy(block, answer, 8);
    const uint8_t key[16] = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};
    pelko::sm4EcbCrypt(key, block, 16, auth);
    EXPECT_EQ(SKF_DevAuth(dev, auth, 16), ULONG(SAR_OK));
    EXPECT_EQ(SKF_CreateApplication(dev, const_cast<char *>("APP1"), pin, 5, pin, 5, 0xFF, &app), ULONG(SAR_OK));
    // The frame, and the codes of refusals.
    auto frames = sim_.frames("tok");
    std::string authFrame;
    // Later matches overwrite earlier ones, so this keeps the last authentication request.
    for (auto &f : frames)
        if (f.kind == "req" && f.hex.rfind("8010", 0) == 0) authFrame = f.hex;
    EXPECT_EQ(authFrame, "801000020000" "10" + hex(auth, 16) + "01");
    // The same data fails the second time, since it answers a challenge that has already been
    // used.
    EXPECT_EQ(SKF_DevAuth(dev, auth, 16), ULONG(SAR_PIN_INCORRECT));
    // Queued answers are used up in order: 6A88 also reads as a wrong PIN, and 6983 as a locked
    // one.
    sim_.cannedAnswers("tok", 0x10, {"6A88", "6983"});
    EXPECT_EQ(SKF_DevAuth(dev, auth, 16), ULONG(SAR_PIN_INCORRECT));
    EXPECT_EQ(SKF_DevAuth(dev, auth, 16), ULONG(SAR_PIN_LOCKED));
    EXPECT_EQ(SKF_DevAuth(dev, auth, 0), ULONG(SAR_INVALIDPARAMERR));
    EXPECT_EQ(SKF_DevAuth(nullptr, auth, 16), ULONG(SAR_INVALIDHANDLEERR));
}

TEST_F(DeviceExports, DeviceKeyChangeUsesTheShortFormForSixteenBytes) {
    sim_.addToken("tok", TokenSpec());
    void *dev = connect("U01");
    sim_.cannedAnswers("tok", 0x11, {"9000"});
    BYTE key16[16] = {1, 2, 3};
    sim_.clearFrames("tok");
    EXPECT_EQ(SKF_ChangeDevAuthKey(dev, key16, 16), ULONG(SAR_OK));
    // Sixteen bytes go out with a one-byte length, 10 in hex; longer keys use another instruction
    // and a longer length field, as the 24-byte case shows.
    EXPECT_EQ(sim_.frames("tok")[0].hex, "8011000010" + hex(key16, 16) + "030303");
    sim_.cannedAnswers("tok", 0x12, {"6986", "6983", "6A80"});
    BYTE key24[24] = {4};
    EXPECT_EQ(SKF_ChangeDevAuthKey(dev, key24, 24), ULONG(SAR_INVALIDPARAMERR));
    // Indexes 0 and 1 hold the 16-byte request and its answer, so the first 24-byte request is at
    // 2.
    EXPECT_EQ(sim_.frames("tok")[2].hex, "841200020000" "18" + hex(key24, 24) + "01");
    EXPECT_EQ(SKF_ChangeDevAuthKey(dev, key24, 24), ULONG(SAR_PIN_LOCKED));
    EXPECT_EQ(SKF_ChangeDevAuthKey(dev, key24, 24), ULONG(SAR_FAIL));
    EXPECT_EQ(SKF_ChangeDevAuthKey(nullptr, key24, 24), ULONG(SAR_INVALIDHANDLEERR));
    // Keys and authentication data that do not fit the request buffer never leave the host.
    std::vector<BYTE> big(2038, 0x11);
    sim_.clearFrames("tok");
    EXPECT_EQ(SKF_ChangeDevAuthKey(dev, big.data(), ULONG(big.size())), ULONG(SAR_INVALIDPARAMERR));
    EXPECT_EQ(SKF_DevAuth(dev, big.data(), ULONG(big.size())), ULONG(SAR_INVALIDPARAMERR));
    EXPECT_TRUE(sim_.frames("tok").empty());
}

TEST_F(DeviceExports, LockFilesAreSharedByEveryUserAndOpenedOncePerProcess) {
    sim_.addToken("tok", TokenSpec());
    void *dev = connect("U01");
    DEVINFO info;
    ASSERT_EQ(SKF_GetDevInfo(dev, &info), ULONG(SAR_OK));
    // Read after one command has run, so lock files opened on first use are already counted.
    uint64_t opens = pelko::lockFileOpens();
    for (int i = 0; i < 20; ++i) ASSERT_EQ(SKF_GetDevInfo(dev, &info), ULONG(SAR_OK));
    EXPECT_EQ(pelko::lockFileOpens(), opens) << "a command must not open lock files again";
    struct stat st;
    ASSERT_EQ(stat(pelko::lockDirectory().c_str(), &st), 0);
    // Mode 01777 lets any user create lock files while the sticky bit keeps users from removing
    // each other's.
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    std::string apiLock = pelko::lockDirectory() + "/WQO_API_MUTEX_8407_F1909007FCA6_RARA01";
    ASSERT_EQ(stat(apiLock.c_str(), &st), 0);
    // Other users must be able to open the same file for writing, or the lock would not exclude
    // their processes.
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    ASSERT_EQ(stat((pelko::lockDirectory() + "/Global_WQO_API_MUTEX_8407_F1909007FCA6_RARA01_EX").c_str(), &st), 0);
}

// A failed start leaves the log stopped and is not remembered, so the next call tries again with
// the settings then in force.
TEST_F(DeviceExports, AFailedLogStartIsReportedAndRetriedByTheNextCall) {
    pelko::skfLogShutdown();
    // A plain file where a directory is needed makes creating the log directory fail whatever the
    // user's rights are.
    ukeytest::writeFile(sim_.path() + "/plain", "x");
    setenv("XDG_DATA_HOME", (sim_.path() + "/plain").c_str(), 1);
    ULONG size = 0;
    EXPECT_EQ(SKF_EnumDev(TRUE, nullptr, &size), ULONG(SAR_FAIL));
    EXPECT_FALSE(pelko::skfLogStarted());
    setenv("XDG_DATA_HOME", (sim_.path() + "/xdg").c_str(), 1);
    EXPECT_EQ(SKF_EnumDev(TRUE, nullptr, &size), ULONG(SAR_OK));
    EXPECT_TRUE(pelko::skfLogStarted());
    EXPECT_NE(readFile(sim_.path() + "/xdg/pelko-sdk/logs/PelkoUKey.log").find("SKF_EnumDev:log init succ!"),
              std::string::npos);
    pelko::skfLogShutdown();
    std::string bad = sim_.path() + "/plain/logs/";
    EXPECT_EQ(SKF_SetLogPath(const_cast<char *>(bad.c_str())), ULONG(SAR_FAIL));
    EXPECT_FALSE(pelko::skfLogStarted());
    EXPECT_EQ(SKF_SetLogPath(const_cast<char *>(sim_.logDir().c_str())), ULONG(SAR_OK));
    EXPECT_TRUE(pelko::skfLogStarted());
}
