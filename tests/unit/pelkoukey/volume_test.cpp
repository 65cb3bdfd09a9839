// Device nodes, the disk port and the FAT kit on volumes made by mkfs.fat and read back with
// mtools.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "DevNodeMgr.h"
#include "fatfs/diskio.h"
#include "fatfs/ff.h"
#include "skf.h"
#include "skf_registry.h"
#include "support/posix_pattern.h"
#include "ukey_fixture.h"

using namespace ukeytest;
using namespace pelko;

namespace {

// Free bytes as mtools reports them.
uint64_t mtoolsFreeBytes(const std::string &image) {
    std::string out = run("MTOOLS_SKIP_CHECK=1 mdir -i " + image + " ::/");
    std::vector<std::string> m;
    // mdir groups the digits with blanks, so the pattern accepts them and the loop below drops
    // them: 8 124 416 becomes 8124416.
    if (!zulvas_test::posixSearch(out, "([0-9 ]+) bytes free", &m)) {
        ADD_FAILURE() << out;
        return 0;
    }
    std::string digits;
    for (char c : m[1])
        if (c != ' ') digits += c;
    return std::stoull(digits);
}

class Volumes : public UkeyTest {};

}  // namespace

// The parameters are the FAT width and the volume size in KiB.
class FatTypes : public UkeyTest, public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(FatTypes, MountAndFreeSpaceAgreeWithMtools) {
    auto [type, kib] = GetParam();
    std::string dir = sim_.addToken("tok", TokenSpec("SN", "", type, kib));
    std::string image = dir + "/volume.img";
    std::string payload = sim_.path() + "/payload.bin";
    // With one-sector clusters the 70000 bytes take 137 clusters, so the expected free space
    // differs from that of an empty volume.
    writeFile(payload, std::string(70000, 'p'));
    int status = 0;
    std::string out = run("MTOOLS_SKIP_CHECK=1 mcopy -i " + image + " " + payload + " ::/DATA.BIN", &status);
    ASSERT_EQ(status, 0) << out;
    // Connecting comes after mcopy, so the volume already holds the file when it is mounted.
    void *dev = connect("U01");
    ASSERT_NE(dev, nullptr);
    DevNode *node = findNodeByhDev(dev);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->fs.fsType, type == 12 ? FS_FAT12 : type == 16 ? FS_FAT16 : FS_FAT32);
    uint32_t clusters = 0;
    FATFS *fs = nullptr;
    ASSERT_EQ(f_chdrive("0:"), FR_OK);
    ASSERT_EQ(f_getfree("0:", &clusters, &fs), FR_OK);
    EXPECT_EQ(fs, &node->fs);
    EXPECT_EQ(uint64_t(clusters) * fs->csize * fs->ssize, mtoolsFreeBytes(image));
    // The current drive answers for names without a prefix.
    uint32_t again = 0;
    ASSERT_EQ(f_getfree("", &again, &fs), FR_OK);
    EXPECT_EQ(again, clusters);
}

// The sizes suit each width at one sector per cluster: 2048 sectors stay below the 4085 clusters
// where FAT16 begins, 16384 lie within the FAT16 range, and 69632 leave more than the 65525
// clusters FAT32 needs.
INSTANTIATE_TEST_SUITE_P(Types, FatTypes,
                         ::testing::Values(std::make_pair(12, 1024), std::make_pair(16, 8192), std::make_pair(32, 34816)),
                         [](const auto &info) { return "FAT" + std::to_string(info.param.first); });

TEST_F(Volumes, AVolumeInTheFirstPartitionIsFound) {
    std::string dir = sim_.addToken("tok", TokenSpec("SN", "", 0, 64));
    // An MBR whose first partition (from sector 8) holds a FAT12 volume.
    std::string fat = sim_.path() + "/part.img";
    int status = 0;
    std::string out = run("mkfs.fat -C -F 12 -s 1 -S 512 " + fat + " 1024", &status);
    ASSERT_EQ(status, 0) << out;
    // Eight sectors in front put the volume at byte 4096. The partition table starts at offset
    // 446; in its first entry byte 4 is the type, byte 8 the start sector and byte 12 the length,
    // here 1024 KiB / 512 = 2048 sectors. The bytes 0x55 0xAA at 510 are the boot signature.
    std::string mbr(8 * 512, '\0');
    mbr[446 + 4] = 0x01;
    mbr[446 + 8] = 8;
    uint32_t sectors = 2048;
    std::memcpy(&mbr[446 + 12], &sectors, 4);
    mbr[510] = 0x55;
    mbr[511] = char(0xAA);
    writeFile(dir + "/volume.img", mbr + readFile(fat));
    void *dev = connect("U01");
    ASSERT_NE(dev, nullptr);
    uint32_t clusters = 0;
    FATFS *fs = nullptr;
    ASSERT_EQ(f_getfree("0:", &clusters, &fs), FR_OK);
    EXPECT_EQ(fs->volBase, 8u);
    EXPECT_EQ(uint64_t(clusters) * fs->csize * fs->ssize, mtoolsFreeBytes(fat));
}

// Drive numbers run from 0 to 9, so 10 is a parameter error, while 3 is in range and fails only
// for want of a connected device. disk_status still answers 0 for 9 with nothing connected.
TEST_F(Volumes, DiskPortRefusesUnknownDrivesAndAnswersItsControlCommands) {
    uint8_t sector[512];
    EXPECT_EQ(disk_read(10, sector, 0, 1), RES_PARERR);
    EXPECT_EQ(disk_write(10, sector, 0, 1), RES_PARERR);
    EXPECT_EQ(disk_read(3, sector, 0, 1), RES_ERROR);
    EXPECT_EQ(disk_write(3, sector, 0, 1), RES_ERROR);
    EXPECT_EQ(disk_ioctl(3, CTRL_SYNC, nullptr), RES_ERROR);
    EXPECT_EQ(disk_status(9), 0);
    EXPECT_EQ(disk_status(10), STA_NODISK);
    EXPECT_EQ(get_fattime(), 0x59627800u);
    EXPECT_NE(sim_.logText().find("disk_read:do not find node by pdrv:3"), std::string::npos);
    sim_.addToken("tok", TokenSpec("SN", "", 16, 8192));
    connect("U01");
    uint32_t count = 0, block = 0;
    uint16_t size = 0;
    EXPECT_EQ(disk_ioctl(0, CTRL_SYNC, nullptr), RES_OK);
    EXPECT_EQ(disk_ioctl(0, GET_SECTOR_COUNT, &count), RES_OK);
    EXPECT_EQ(count, 16384u);
    EXPECT_EQ(disk_ioctl(0, GET_SECTOR_SIZE, &size), RES_OK);
    EXPECT_EQ(size, 512);
    // The block size is filled in although the call reports a parameter error; the test pins down
    // both.
    EXPECT_EQ(disk_ioctl(0, GET_BLOCK_SIZE, &block), RES_PARERR);
    EXPECT_EQ(block, 1u);
    EXPECT_EQ(disk_ioctl(0, 9, &block), RES_ERROR);
    EXPECT_EQ(sim_.logText().find("disk_ioctl: pdrv"), std::string::npos) << "debug lines are never written";
}

TEST_F(Volumes, ARangePastTheEndOfTheTokenFailsInsteadOfBeingCut) {
    std::string dir = sim_.addToken("tok", TokenSpec("SN", "", 16, 8192));
    // The boot sector claims 16 sectors more than the token holds.
    std::filesystem::resize_file(dir + "/volume.img", (16384 - 16) * 512);
    void *dev = connect("U01");
    ASSERT_NE(dev, nullptr);
    std::string before = readFile(dir + "/volume.img");
    std::vector<uint8_t> data(2 * 512, 0xAB);
    // The token now ends with sector 16367. This write has one sector inside and one outside, the
    // next starts wholly outside; neither may leave a partial result.
    EXPECT_EQ(disk_write(0, data.data(), 16368 - 1, 2), RES_ERROR);
    EXPECT_EQ(disk_write(0, data.data(), 16370, 1), RES_ERROR);
    EXPECT_EQ(readFile(dir + "/volume.img"), before) << "nothing was written";
    EXPECT_EQ(disk_read(0, data.data(), 16368 - 1, 2), RES_ERROR);
    EXPECT_NE(sim_.logText().find("disk_write:WriteData failed, rv:0XA000030, pdrv:0, sector:16367, count:2"),
              std::string::npos);
    EXPECT_EQ(disk_write(0, data.data(), 16368 - 2, 2), RES_OK);
    EXPECT_EQ(disk_read(0, data.data(), 16368 - 2, 2), RES_OK);
    // The token's own sector function still cuts as its callers expect.
    std::vector<uint8_t> eight(8 * 512);
    sim_.clearFrames("tok");
    EXPECT_EQ(ReadData(static_cast<DevHandleNode *>(dev), 16368 - 3, eight.data(), 8), ULONG(SAR_OK));
    // Three sectors remain from 16365 to the end, so the request for eight goes out as three:
    // 00003FED is sector 16365 and 0003 the count.
    EXPECT_EQ(sim_.frames("tok")[0].hex, "00003FED0003");
    EXPECT_EQ(ReadData(static_cast<DevHandleNode *>(dev), 16368, eight.data(), 1), ULONG(SAR_NO_ROOM));
    EXPECT_EQ(ReadData(static_cast<DevHandleNode *>(dev), 0, nullptr, 1), ULONG(SAR_INVALIDHANDLEERR));
    EXPECT_EQ(ReadData(static_cast<DevHandleNode *>(dev), 0, eight.data(), 0), ULONG(SAR_INVALIDHANDLEERR));
}

// Nodes carry their own links, so deletion has to establish membership before it follows them.
// stranger is the tail of another list, and loose has no links at all, just like the only node of
// a list; trusting either would spoil first, last or count.
TEST(DeviceNodes, ListDeleteLeavesAForeignNodeAlone) {
    ListHead list;
    lstInit(&list);
    ListNode a{}, b{}, stranger{}, other{};
    lstAdd(&list, &a);
    lstAdd(&list, &b);
    ListHead second;
    lstInit(&second);
    lstAdd(&second, &other);
    lstAdd(&second, &stranger);
    lstDelete(&list, &stranger);
    EXPECT_EQ(list.count, 2);
    EXPECT_EQ(list.first, &a);
    EXPECT_EQ(list.last, &b);
    ListNode loose{};
    lstDelete(&list, &loose);
    EXPECT_EQ(list.count, 2);
    lstDelete(&list, &a);
    EXPECT_EQ(list.count, 1);
    EXPECT_EQ(list.first, &b);
    EXPECT_EQ(b.previous, nullptr);
    EXPECT_EQ(lstNext(&list, nullptr), &b);
    EXPECT_EQ(lstNext(&list, &b), nullptr);
}

TEST(DeviceNodes, ApplicationSlotsUpdateByNameAndHoldTen) {
    DevNode node{};
    for (int i = 0; i < 10; ++i) {
        std::string name = "A" + std::to_string(i);
        EXPECT_EQ(addAppInfoToNode(&node, reinterpret_cast<void *>(uintptr_t(i + 1)), name.c_str()), 0);
    }
    // All ten slots are taken by now: a known name still gets its handle replaced, a new one is
    // refused.
    EXPECT_EQ(addAppInfoToNode(&node, reinterpret_cast<void *>(uintptr_t(99)), "A3"), 0);
    EXPECT_EQ(node.apps[3].hApp, reinterpret_cast<void *>(uintptr_t(99)));
    EXPECT_EQ(addAppInfoToNode(&node, reinterpret_cast<void *>(uintptr_t(100)), "A10"), -1);
    EXPECT_EQ(addAppInfoToNode(nullptr, nullptr, "x"), -1);
    std::string longName(80, 'n');
    DevNode fresh{};
    EXPECT_EQ(addAppInfoToNode(&fresh, reinterpret_cast<void *>(uintptr_t(5)), longName.c_str()), 0);
    EXPECT_EQ(strlen(fresh.apps[0].name), 63u);
}

TEST(FatKit, DrivePrefixesAndUnregisteredVolumes) {
    EXPECT_EQ(f_chdrive("A:"), FR_INVALID_DRIVE);
    // Selecting a drive needs no registered volume; f_getfree is the call that reports its
    // absence.
    EXPECT_EQ(f_chdrive("7:"), FR_OK);
    EXPECT_EQ(ffDriveOf("x.txt"), 7);
    EXPECT_EQ(ffDriveOf("3:x.txt"), 3);
    uint32_t n;
    FATFS *fs;
    EXPECT_EQ(f_getfree("7:", &n, &fs), FR_NOT_ENABLED);
    FATFS vol{};
    // Option 0 registers the volume without mounting it at once, so this succeeds with no device.
    // The null mount that follows takes the pointer to the local vol out again before it goes out
    // of scope.
    EXPECT_EQ(f_mount(&vol, "7:", 0), FR_OK);
    EXPECT_EQ(f_mount(nullptr, "7:", 0), FR_OK);
    EXPECT_EQ(f_getfree("7:", &n, &fs), FR_NOT_ENABLED);
    // The current drive is remembered between calls, so it is set back to 0 for whatever runs
    // next.
    f_chdrive("0:");
}
