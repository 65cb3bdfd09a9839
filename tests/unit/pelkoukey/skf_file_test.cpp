// SKF files: the token's own file (name and rights, checked by the stand-in) and the data file
// on the FAT volume, read back with mtools and checked with fsck.fat after every test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "DevNodeMgr.h"
#include "skf.h"
#include "skf_cmd.h"
#include "ukey_fixture.h"

namespace skf_file_test {

using namespace ukeytest;

namespace {

// These are writable arrays because the SKF calls take plain char pointers; names passed as
// literals need a const_cast instead.
char kAdmin[] = "AdminPin01";
char kUser[] = "UserPin01";
char kApp[] = "APP1";

// The size and cluster size must yield a cluster count that fits fatType, since FAT12, FAT16 and
// FAT32 are told apart by that count. The worked numbers are at the suite's instantiation.
struct Volume {
    int fatType;
    int sizeKiB;
    int clusterSectors;
};

// gtest needs parameter names that are unique within a suite, so two volumes of the same FAT type
// could not both be listed there.
std::string volumeName(const ::testing::TestParamInfo<Volume> &info) { return "FAT" + std::to_string(info.param.fatType); }

// One token with an application "APP1" opened through the library.
class FileFixture : public UkeyTest {
protected:
    // An ASSERT in here returns from this helper alone. Because it is called from SetUp, gtest
    // then skips the test body, so tests may use dev_ and app_ without checking them; TearDown
    // still runs.
    void open(const Volume &v) {
        image_ = sim_.addToken("tok", TokenSpec("SN0001", "", v.fatType, v.sizeKiB, v.clusterSectors)) + "/volume.img";
        dev_ = connect("U01");
        ASSERT_NE(dev_, nullptr);
        ASSERT_EQ(SKF_CreateApplication(dev_, kApp, kAdmin, 6, kUser, 6, SECURE_ANYONE_ACCOUNT, &app_), ULONG(SAR_OK));
    }
    // The volume is checked after the base teardown, so fsck.fat sees what that leaves behind.
    // image_ is empty until open has added the token, and then there is no volume to check.
    void TearDown() override {
        UkeyTest::TearDown();
        if (!image_.empty()) {
            EXPECT_EQ(fsckProblems(image_), "");
        }
    }
    // Returns the raw status so that a test can expect a refusal. By default anyone may read and
    // write the file.
    ULONG create(const char *name, ULONG size = 100, ULONG read = SECURE_ANYONE_ACCOUNT,
                 ULONG write = SECURE_ANYONE_ACCOUNT) {
        return SKF_CreateFile(app_, const_cast<char *>(name), size, read, write);
    }
    ULONG write(const char *name, ULONG offset, const std::string &data) {
        return SKF_WriteFile(app_, const_cast<char *>(name), offset,
                             reinterpret_cast<BYTE *>(const_cast<char *>(data.data())), ULONG(data.size()));
    }
    // length goes in as the capacity and comes back as the number of bytes read. The spare byte
    // keeps buf.data() usable when size is 0. On failure *out keeps its earlier content, so check
    // the status before looking at it.
    ULONG read(const char *name, ULONG offset, ULONG size, std::string *out) {
        std::vector<BYTE> buf(size + 1);
        ULONG length = size;
        ULONG rv = SKF_ReadFile(app_, const_cast<char *>(name), offset, size, buf.data(), &length);
        if (rv == SAR_OK) out->assign(reinterpret_cast<char *>(buf.data()), length);
        return rv;
    }
    // Reads the file from the image with mtools, past the library, so a wrong write cannot be
    // hidden by an equally wrong read. The preset text survives when the file is absent, which
    // keeps "no file" apart from an empty file, returned as "".
    std::string dataFile(const std::string &name) {
        std::string content = "<missing>";
        mtoolsRead(image_, name, &content);
        return content;
    }
    // Counts command requests only; the sector transfers of the volume are recorded under the
    // kinds "rd" and "wr" and are not included.
    size_t tokenFrames() {
        size_t n = 0;
        for (auto &f : sim_.frames("tok"))
            if (f.kind == "req") ++n;
        return n;
    }
    std::string image_;
    // Both handles are opaque to SKF callers. Tests that call the command layer directly cast them
    // to DevHandleNode and AppHandleNode.
    void *dev_ = nullptr;
    HAPPLICATION app_ = nullptr;
};

class TokenFiles : public FileFixture, public ::testing::WithParamInterface<Volume> {
protected:
    void SetUp() override {
        FileFixture::SetUp();
        open(GetParam());
    }
};

// One fixed FAT16 volume with one sector per cluster. The sector command limits in
// AMegabyteWriteNeedsFewSectorCommands are computed for this geometry, so changing it means
// recomputing them.
class Files : public FileFixture {
protected:
    void SetUp() override {
        FileFixture::SetUp();
        open({16, 8192, 1});
    }
};

}  // namespace

// The steps build on one another: each write starts from the content the previous one left, so
// they cannot be reordered.
TEST_P(TokenFiles, CreateWriteReadAndSizesAgreeWithMtools) {
    // 100000 is above 0xFFFF, which the token's create command refuses with SAR_NO_ROOM. Success
    // here therefore shows that the requested size is not what reaches the token.
    ASSERT_EQ(create("f1", 100000, 0xFF, 0xFF), ULONG(SAR_OK));
    // The token's own file is always 32 bytes, whatever size was asked for.
    FILEATTRIBUTE token;
    ASSERT_EQ(pelko::skfCmdGetFileInfo(static_cast<pelko::AppHandleNode *>(app_), "f1", &token), ULONG(SAR_OK));
    EXPECT_EQ(token.FileSize, 32u);
    // The data file starts empty: the requested size is not reserved as content.
    EXPECT_EQ(dataFile("APP1_f1"), "");
    std::string listing = mtoolsDir(image_);
    EXPECT_NE(listing.find("APP1_f1"), std::string::npos) << listing;
    // The expected time is a constant, so the entry's timestamp must not vary from run to run.
    EXPECT_NE(listing.find("2024-11-02  15:00"), std::string::npos) << listing;

    ASSERT_EQ(write("f1", 0, "hello-world"), ULONG(SAR_OK));
    std::string got;
    ASSERT_EQ(read("f1", 0, 64, &got), ULONG(SAR_OK));
    EXPECT_EQ(got, "hello-world");
    // Offset 11 is exactly the end of the data and 5000 lies far beyond it. Both reads succeed
    // with no bytes instead of failing.
    ASSERT_EQ(read("f1", 11, 64, &got), ULONG(SAR_OK));
    EXPECT_EQ(got, "");
    ASSERT_EQ(read("f1", 5000, 64, &got), ULONG(SAR_OK));
    EXPECT_EQ(got, "");

    // A write past the end extends the file; the gap reads as zeros.
    ASSERT_EQ(write("f1", 20, "!"), ULONG(SAR_OK));
    // 11 bytes of text, a gap of 9 zeros up to offset 20 and one more byte make 21, the size
    // expected from SKF_GetFileInfo below.
    EXPECT_EQ(dataFile("APP1_f1"), std::string("hello-world") + std::string(9, '\0') + "!");
    FILEATTRIBUTE info;
    // The library reports the length of the data file, 21, where the token's own record said 32.
    ASSERT_EQ(SKF_GetFileInfo(app_, const_cast<char *>("f1"), &info), ULONG(SAR_OK));
    EXPECT_STREQ(info.FileName, "f1");
    EXPECT_EQ(info.FileSize, 21u);
    EXPECT_EQ(info.ReadRights, 0xFFu);
    EXPECT_EQ(info.WriteRights, 0xFFu);

    // Beyond the size given at creation and over many clusters, at an odd offset.
    std::string big(150001, '\0');
    // 512 is not a multiple of 23, so neighbouring sectors start at different letters and a
    // swapped or repeated sector shows up in the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 23);
    // Starting at 7 keeps "hello-w" and replaces the rest of the old content, giving 7 + 150001 =
    // 150008 bytes.
    ASSERT_EQ(write("f1", 7, big), ULONG(SAR_OK));
    std::string expected = "hello-w" + big;
    EXPECT_EQ(dataFile("APP1_f1"), expected);
    // This asks for 150008 bytes from offset 3, where 150005 remain; the read is cut at the end of
    // the file and still succeeds.
    ASSERT_EQ(read("f1", 3, ULONG(expected.size()), &got), ULONG(SAR_OK));
    EXPECT_EQ(got, expected.substr(3));
    // Overwriting in the middle keeps the size.
    ASSERT_EQ(write("f1", 1000, "XYZ"), ULONG(SAR_OK));
    expected.replace(1000, 3, "XYZ");
    EXPECT_EQ(dataFile("APP1_f1"), expected);
}

// With 512-byte sectors, 4096 KiB in clusters of 4 sectors gives about 2048 clusters, below the
// FAT12 limit of 4085. 8192 KiB in single sectors gives about 16384, within FAT16, and 65536 KiB
// gives about 131072, which needs FAT32. Changing one number alone can move a volume into another
// type.
INSTANTIATE_TEST_SUITE_P(Volumes, TokenFiles,
                         ::testing::Values(Volume{12, 4096, 4}, Volume{16, 8192, 1}, Volume{32, 65536, 1}), volumeName);

TEST_F(Files, CreatingAnExistingNameLeavesItsDataAlone) {
    ASSERT_EQ(create("f1"), ULONG(SAR_OK));
    ASSERT_EQ(write("f1", 0, "keep me"), ULONG(SAR_OK));
    // The refusal must neither truncate the existing data file nor trigger the undo step that
    // follows a failed data file creation, since that would remove the first file.
    EXPECT_EQ(create("f1"), ULONG(SAR_FILE_ALREADY_EXIST));
    EXPECT_EQ(dataFile("APP1_f1"), "keep me");
}

TEST_F(Files, ACreateWhoseDataFileCannotBeMadeTakesTheTokensFileBack) {
    // A read-only data file of that name, and names that would leave the volume's root.
    std::string blocker = sim_.path() + "/blocker";
    writeFile(blocker, "x");
    int status = 0;
    // The blocker is placed from outside the library, so the token knows no file f2 and accepts
    // the name. The failure then comes from the volume, after the token's part has been created.
    run("MTOOLS_SKIP_CHECK=1 mcopy -i " + image_ + " " + blocker + " ::/APP1_f2 && MTOOLS_SKIP_CHECK=1 mattrib -i " +
            image_ + " +r ::/APP1_f2",
        &status);
    ASSERT_EQ(status, 0);
    for (const char *name : {"f2", "1:f3", "x/y", "x\\y"}) {
        EXPECT_EQ(create(name), ULONG(SAR_FILEERR)) << name;
        ULONG size = 0;
        ASSERT_EQ(SKF_EnumFiles(app_, nullptr, &size), ULONG(SAR_OK));
        // The list holds each name with its terminator and then one more NUL, so an empty list
        // takes 1 byte. A leftover f2 would make it 4.
        EXPECT_EQ(size, 1u) << name << ": the token's file is deleted again";
    }
    EXPECT_EQ(dataFile("APP1_f2"), "x");
}

TEST_F(Files, ReadChecksTheOutputLengthBeforeAnyTokenTraffic) {
    ASSERT_EQ(create("f1"), ULONG(SAR_OK));
    // Drops the frames of connecting and creating, so the count below covers the read alone.
    sim_.clearFrames("tok");
    BYTE buf[64];
    // The capacity is one byte short of the 11 requested. The file is empty and nothing could
    // overflow, yet the call is refused: the check compares the requested size, not the bytes
    // available.
    ULONG length = 10;
    EXPECT_EQ(SKF_ReadFile(app_, const_cast<char *>("f1"), 0, 11, buf, &length), ULONG(SAR_BUFFER_TOO_SMALL));
    EXPECT_EQ(tokenFrames(), 0u);
}

TEST_F(Files, TheTokensRightsGuardTheDataFile) {
    ASSERT_EQ(create("admin-only", 100, SECURE_ANYONE_ACCOUNT, SECURE_ADM_ACCOUNT), ULONG(SAR_OK));
    ASSERT_EQ(create("nobody-reads", 100, SECURE_NEVER_ACCOUNT, SECURE_ANYONE_ACCOUNT), ULONG(SAR_OK));
    // Write rights are separate from read rights: a file nobody may read can still be written.
    ASSERT_EQ(write("nobody-reads", 0, "secret"), ULONG(SAR_OK));
    ULONG retry = 0;
    ASSERT_EQ(SKF_VerifyPIN(app_, USER_TYPE, kUser, &retry), ULONG(SAR_OK));
    EXPECT_EQ(write("admin-only", 0, "user data"), ULONG(SAR_USER_NOT_LOGGED_IN));
    // The refused write must leave the data file as it was, so the token's answer has to come
    // before any change to the volume.
    EXPECT_EQ(dataFile("APP1_admin-only"), "");
    std::string got;
    // SECURE_NEVER_ACCOUNT gives the same status as a missing login, even though the user is
    // logged in at this point.
    EXPECT_EQ(read("nobody-reads", 0, 16, &got), ULONG(SAR_USER_NOT_LOGGED_IN));
    ASSERT_EQ(SKF_VerifyPIN(app_, ADMIN_TYPE, kAdmin, &retry), ULONG(SAR_OK));
    EXPECT_EQ(write("admin-only", 0, "admin data"), ULONG(SAR_OK));
    EXPECT_EQ(dataFile("APP1_admin-only"), "admin data");
}

TEST_F(Files, AWriteLargerThanTheFreeSpaceIsRefusedEvenWhenItOverwrites) {
    ASSERT_EQ(create("f1"), ULONG(SAR_OK));
    ASSERT_EQ(write("f1", 0, std::string(4096, 'a')), ULONG(SAR_OK));
    uint32_t clusters = 0;
    pelko::FATFS *fs = nullptr;
    ASSERT_EQ(pelko::f_getfree("0:", &clusters, &fs), pelko::FR_OK);
    // Free clusters times sectors per cluster times bytes per sector, plus one byte. f1 already
    // holds 4096 bytes, or 8 clusters that the overwrite could reuse, so the data would physically
    // fit. It is refused because the whole length is compared with the free space.
    std::string tooBig(size_t(clusters) * fs->csize * fs->ssize + 1, 'b');
    EXPECT_EQ(write("f1", 0, tooBig), ULONG(SAR_NO_ROOM));
    EXPECT_EQ(dataFile("APP1_f1"), std::string(4096, 'a'));
    EXPECT_NE(sim_.logText().find("Insufficient remaining space"), std::string::npos);
}

TEST_F(Files, EnumListsTheTokensFilesEvenWithoutTheirDataFiles) {
    ASSERT_EQ(create("f1"), ULONG(SAR_OK));
    ASSERT_EQ(create("f2"), ULONG(SAR_OK));
    int status = 0;
    // Removes the data file behind the library's back; the token still holds its own f1.
    run("MTOOLS_SKIP_CHECK=1 mdel -i " + image_ + " ::/APP1_f1", &status);
    ASSERT_EQ(status, 0);
    char list[64];
    ULONG size = sizeof list;
    ASSERT_EQ(SKF_EnumFiles(app_, list, &size), ULONG(SAR_OK));
    // The explicit length 7 is needed because the list contains NULs: two names of 2 characters, a
    // terminator for each and the closing NUL.
    EXPECT_EQ(std::string(list, size), std::string("f1\0f2\0\0", 7));
    size = 3;
    EXPECT_EQ(SKF_EnumFiles(app_, list, &size), ULONG(SAR_BUFFER_TOO_SMALL));
    // After a refusal for lack of room, size holds the length needed, so a caller can allocate it
    // and call again.
    EXPECT_EQ(size, 7u);
}

TEST_F(Files, DeleteRemovesBothPartsAndToleratesAMissingDataFile) {
    ASSERT_EQ(create("f1"), ULONG(SAR_OK));
    ASSERT_EQ(write("f1", 0, "bytes"), ULONG(SAR_OK));
    ASSERT_EQ(SKF_DeleteFile(app_, const_cast<char *>("f1")), ULONG(SAR_OK));
    std::string got;
    EXPECT_EQ(read("f1", 0, 8, &got), ULONG(SAR_FILE_NOT_EXIST));
    EXPECT_EQ(dataFile("APP1_f1"), "<missing>");

    ASSERT_EQ(create("f2"), ULONG(SAR_OK));
    int status = 0;
    run("MTOOLS_SKIP_CHECK=1 mdel -i " + image_ + " ::/APP1_f2", &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(SKF_DeleteFile(app_, const_cast<char *>("f2")), ULONG(SAR_OK));
    // 4 is FatFs's FR_NO_FILE. The missing data file is logged but does not fail the call, because
    // the token's file was still there to delete. The second call fails because that one is gone
    // too.
    EXPECT_NE(sim_.logText().find("[SKF_DeleteFile]f_unlink file APP1_f2 failed:4"), std::string::npos);
    EXPECT_EQ(SKF_DeleteFile(app_, const_cast<char *>("f2")), ULONG(SAR_FILE_NOT_EXIST));
    // Reading or sizing a file whose data file is gone.
    ASSERT_EQ(create("f3"), ULONG(SAR_OK));
    // Now the token has the file and the volume does not. All three calls report it as not
    // existing, and the write does not quietly create the data file anew.
    run("MTOOLS_SKIP_CHECK=1 mdel -i " + image_ + " ::/APP1_f3", &status);
    EXPECT_EQ(read("f3", 0, 8, &got), ULONG(SAR_FILE_NOT_EXIST));
    FILEATTRIBUTE info;
    EXPECT_EQ(SKF_GetFileInfo(app_, const_cast<char *>("f3"), &info), ULONG(SAR_FILE_NOT_EXIST));
    EXPECT_EQ(write("f3", 0, "x"), ULONG(SAR_FILE_NOT_EXIST));
}

TEST_F(Files, DeletingAnApplicationRemovesOnlyItsOwnDataFiles) {
    HAPPLICATION other = nullptr;
    // "APP10" begins with "APP1", so cleanup that compared the application name without the
    // underscore would also remove APP10_g1.
    ASSERT_EQ(SKF_CreateApplication(dev_, const_cast<char *>("APP10"), kAdmin, 6, kUser, 6, SECURE_ANYONE_ACCOUNT, &other),
              ULONG(SAR_OK));
    ASSERT_EQ(create("a"), ULONG(SAR_OK));
    // This name does not fit 8.3, so the cleanup has to match the long name, not just a short
    // directory entry.
    ASSERT_EQ(create("a-much-longer-file-name.bin"), ULONG(SAR_OK));
    ASSERT_EQ(SKF_CreateFile(other, const_cast<char *>("g1"), 10, 0xFF, 0xFF), ULONG(SAR_OK));
    char key[] = "k01";
    unsigned char value[] = "abc";
    // Creates DynamicInfo.txt, which belongs to the device and carries no application prefix;
    // deleting an application must leave it in place.
    ASSERT_EQ(SKF_SaveDynamicInfo(dev_, key, 3, value, 3), ULONG(SAR_OK));
    std::string dot = sim_.path() + "/dot";
    writeFile(dot, "d");
    int status = 0;
    // Here "APP1_" occurs in the name but not at its start, so a search anywhere in the name would
    // delete it wrongly.
    run("MTOOLS_SKIP_CHECK=1 mcopy -i " + image_ + " " + dot + " ::/.APP1_dot", &status);
    ASSERT_EQ(status, 0);

    ASSERT_EQ(SKF_DeleteApplication(dev_, kApp), ULONG(SAR_OK));
    EXPECT_EQ(dataFile("APP1_a"), "<missing>");
    EXPECT_EQ(dataFile("APP1_a-much-longer-file-name.bin"), "<missing>");
    EXPECT_EQ(dataFile("APP10_g1"), "");
    EXPECT_EQ(dataFile(".APP1_dot"), "d");
    EXPECT_EQ(dataFile("DynamicInfo.txt").size(), 1280u);
}

// Application handles that the library did not record (opened by the command layer directly).
TEST_F(Files, AnApplicationHandleTheLibraryDidNotOpenIsRefused) {
    ASSERT_EQ(create("f1"), ULONG(SAR_OK));
    pelko::AppHandleNode *stray = nullptr;
    // The token accepts this second handle to the same application, but the library has no record
    // of it. The refusals below therefore come from the library's own lookup.
    ASSERT_EQ(pelko::skfCmdOpenApplication(static_cast<pelko::DevHandleNode *>(dev_), kApp, &stray), ULONG(SAR_OK));
    BYTE buf[16];
    ULONG length = sizeof buf;
    FILEATTRIBUTE info;
    EXPECT_EQ(SKF_GetFileInfo(stray, const_cast<char *>("f1"), &info), ULONG(SAR_INVALIDPARAMERR));
    EXPECT_EQ(SKF_ReadFile(stray, const_cast<char *>("f1"), 0, 4, buf, &length), ULONG(SAR_INVALIDPARAMERR));
    EXPECT_EQ(SKF_WriteFile(stray, const_cast<char *>("f1"), 0, buf, 4), ULONG(SAR_INVALIDPARAMERR));
    // The codes differ by call: info, read and write report a bad parameter, while create and
    // delete report a bad handle.
    EXPECT_EQ(SKF_CreateFile(stray, const_cast<char *>("f9"), 10, 0xFF, 0xFF), ULONG(SAR_INVALIDHANDLEERR));
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumFiles(app_, nullptr, &size), ULONG(SAR_OK));
    // "f1", its terminator and the closing NUL make 4 bytes. Had f9 stayed on the token, the size
    // would be 7.
    EXPECT_EQ(size, 4u) << "f9 taken back from the token";
    EXPECT_EQ(SKF_DeleteFile(stray, const_cast<char *>("f1")), ULONG(SAR_INVALIDHANDLEERR));
    EXPECT_EQ(dataFile("APP1_f1"), "") << "the data file stays";
    // The library did not record this handle, so the test closes it through the command layer that
    // opened it.
    pelko::skfCmdCloseApplication(stray);
}

// The token commands themselves: argument checks in order, chunking and the status words.
TEST_F(Files, TokenCommandChecks) {
    auto *app = static_cast<pelko::AppHandleNode *>(app_);
    // Serves as the data buffer and, in the unknown handle case, as a non-null pointer that is not
    // an application handle.
    BYTE buf[8] = {};
    ULONG length = sizeof buf;
    // The limits differ by command: create already refuses 32 characters, while delete and read
    // are tried with 33 and answer with different codes.
    std::string name32(32, 'n'), name33(33, 'n');
    // The calls run in order while the array is being initialised, before the loop compares
    // anything. No file "f" exists in this test, so the results for "f" must come from the
    // argument checks; had the request got as far as looking up the file, it would be
    // SAR_FILE_NOT_EXIST, as for "nothing".
    struct Case {
        const char *what;
        ULONG got;
        ULONG expected;
    } cases[] = {
        {"create: null handle", pelko::skfCmdCreateFile(nullptr, "f", 32, 0xFF, 0xFF), SAR_INVALIDHANDLEERR},
        {"create: unknown handle",
         pelko::skfCmdCreateFile(reinterpret_cast<pelko::AppHandleNode *>(buf), "f", 32, 0xFF, 0xFF), SAR_UNKNOWNERR},
        {"create: size 0", pelko::skfCmdCreateFile(app, "f", 0, 0xFF, 0xFF), SAR_INVALIDPARAMERR},
        {"create: size above 0xFFFF", pelko::skfCmdCreateFile(app, "f", 0x10000, 0xFF, 0xFF), SAR_NO_ROOM},
        {"create: 32 characters", pelko::skfCmdCreateFile(app, name32.c_str(), 32, 0xFF, 0xFF), SAR_NAMELENERR},
        {"create: empty name", pelko::skfCmdCreateFile(app, "", 32, 0xFF, 0xFF), SAR_INVALIDPARAMERR},
        {"create: rights 0x02", pelko::skfCmdCreateFile(app, "f", 32, 0x02, 0xFF), SAR_INVALIDPARAMERR},
        {"delete: 33 characters", pelko::skfCmdDeleteFile(app, name33.c_str()), SAR_INVALIDPARAMERR},
        {"delete: missing", pelko::skfCmdDeleteFile(app, "nothing"), SAR_FILE_NOT_EXIST},
        {"info: null record", pelko::skfCmdGetFileInfo(app, "f", nullptr), SAR_INVALIDPARAMERR},
        {"read: offset 0xFFFF", pelko::skfCmdReadFile(app, "f", 0xFFFF, 8, buf, &length), SAR_FAIL},
        {"read: size above 0xFFFF", pelko::skfCmdReadFile(app, "f", 0, 0x10000, buf, &length), SAR_FAIL},
        {"read: size 0", pelko::skfCmdReadFile(app, "f", 0, 0, buf, &length), SAR_INVALIDPARAMERR},
        {"read: 33 characters", pelko::skfCmdReadFile(app, name33.c_str(), 0, 8, buf, &length), SAR_NAMELENERR},
        {"read: missing", pelko::skfCmdReadFile(app, "nothing", 0, 8, buf, &length), SAR_FILE_NOT_EXIST},
        {"write: offset 0xFFFF", pelko::skfCmdWriteFile(app, "f", 0xFFFF, buf, 8), SAR_FAIL},
        {"write: null data", pelko::skfCmdWriteFile(app, "f", 0, nullptr, 8), SAR_INVALIDPARAMERR},
        {"write: missing", pelko::skfCmdWriteFile(app, "nothing", 0, buf, 8), SAR_FILE_NOT_EXIST},
        {"enum: null size", pelko::skfCmdEnumFiles(app, nullptr, nullptr), SAR_INVALIDPARAMERR},
    };
    for (const auto &c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
    FILEATTRIBUTE info;
    EXPECT_EQ(pelko::skfCmdGetFileInfo(app, "nothing", &info), ULONG(SAR_FILE_NOT_EXIST));
}

TEST_F(Files, TokenReadsAndWritesGoInChunksOf1024) {
    auto *app = static_cast<pelko::AppHandleNode *>(app_);
    ASSERT_EQ(pelko::skfCmdCreateFile(app, "big", 3000, 0xFF, 0xFF), ULONG(SAR_OK));
    // 2900 bytes at offset 100 end exactly at the token file's size of 3000, the largest write
    // that fits there.
    std::vector<BYTE> data(2900);
    for (size_t i = 0; i < data.size(); ++i) data[i] = BYTE(i * 7);
    sim_.clearFrames("tok");
    ASSERT_EQ(pelko::skfCmdWriteFile(app, "big", 100, data.data(), ULONG(data.size())), ULONG(SAR_OK));
    std::vector<std::string> offsets;
    for (auto &f : sim_.frames("tok"))
        if (f.kind == "req") offsets.push_back(f.hex.substr(18, 4));  // after the header and the application id
    // 100, 1124 and 2148 in hexadecimal: each chunk starts 1024 further on, and the last one
    // carries the remaining 852 bytes.
    EXPECT_EQ(offsets, (std::vector<std::string>{"0064", "0464", "0864"}));
    std::vector<BYTE> back(3000);
    ULONG length = ULONG(back.size());
    ASSERT_EQ(pelko::skfCmdReadFile(app, "big", 100, 3000, back.data(), &length), ULONG(SAR_OK));
    // The token's file ends at 3000: the last chunk comes back short and ends the reading.
    ASSERT_EQ(length, 2900u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    length = 100;
    EXPECT_EQ(pelko::skfCmdReadFile(app, "big", 0, 3000, back.data(), &length), ULONG(SAR_BUFFER_TOO_SMALL));
    // The length returned is the size requested, 3000, not the amount that would fit.
    EXPECT_EQ(length, 3000u);
    // 2990 + 20 is 3010, past the 3000 given at creation. A file on the token does not grow,
    // unlike the data file on the volume.
    EXPECT_EQ(pelko::skfCmdWriteFile(app, "big", 2990, data.data(), 20), ULONG(SAR_NO_ROOM));
}

// A 1 MiB write moves its data in one sector command per contiguous run; FAT and directory
// sectors are written back once per operation, not once per cluster.
TEST_F(Files, AMegabyteWriteNeedsFewSectorCommands) {
    ASSERT_EQ(create("big"), ULONG(SAR_OK));
    std::string data(1 << 20, '\0');
    // i * 31 alone repeats every 256 bytes. Adding i / 4096 gives each of the 256 blocks of 4096
    // bytes its own content, so misplaced blocks are noticed.
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 31 + i / 4096);
    sim_.clearFrames("tok");
    ASSERT_EQ(write("big", 0, data), ULONG(SAR_OK));
    size_t reads = 0, writes = 0, bulk = 0;
    for (auto &f : sim_.frames("tok")) {
        if (f.kind != "rd" && f.kind != "wr") continue;
        (f.kind == "rd" ? reads : writes)++;
        // The four hex digits are taken as the sector count of the command. More than 64 marks a
        // data transfer, as opposed to the small FAT and directory accesses.
        if (std::stoul(f.hex.substr(8, 4), nullptr, 16) > 64) ++bulk;
    }
    // 2048 clusters of one sector: 2048 FAT16 entries fill 9 FAT sectors, each written to both FATs.
    EXPECT_EQ(bulk, 1u) << "the data in one run on a fresh volume";
    // One data command, 9 FAT sectors in two copies and 2 for the rest: at most 21. A FAT16 sector
    // holds 256 entries, so 2048 entries need 8 sectors, or 9 when the run does not start at a
    // sector boundary.
    EXPECT_LE(writes, 1u + 2u * 9u + 2u);
    EXPECT_LE(reads, 9u + 5u);
    EXPECT_EQ(dataFile("APP1_big"), data);
    sim_.clearFrames("tok");
    std::string got;
    ASSERT_EQ(read("big", 0, ULONG(data.size()), &got), ULONG(SAR_OK));
    EXPECT_EQ(got, data);
    size_t readCommands = 0;
    for (auto &f : sim_.frames("tok"))
        if (f.kind == "rd") ++readCommands;
    // The megabyte is 2048 sectors, so this limit holds only if contiguous clusters are read
    // together.
    EXPECT_LE(readCommands, 12u);
}

// Two tokens: a name with a drive prefix or a path must not reach the other token's volume.
class TwoTokenVolumes : public UkeyTest {};

TEST_F(TwoTokenVolumes, ANameCannotReachAnotherTokensVolume) {
    std::string image0 = sim_.addToken("tok0", TokenSpec("SN0001")) + "/volume.img";
    std::string image1 = sim_.addToken("tok1", TokenSpec("SN0002")) + "/volume.img";
    void *dev0 = connect("U01");
    void *dev1 = connect("U02");
    ASSERT_NE(dev0, nullptr);
    ASSERT_NE(dev1, nullptr);
    char key[] = "k01";
    unsigned char value[] = "abc";
    // Both volumes get a DynamicInfo.txt, so each name tried below has a real target. Otherwise a
    // refusal might mean no more than a missing file.
    ASSERT_EQ(SKF_SaveDynamicInfo(dev1, key, 3, value, 3), ULONG(SAR_OK));
    ASSERT_EQ(SKF_SaveDynamicInfo(dev0, key, 3, value, 3), ULONG(SAR_OK));
    for (const char *name : {"1:DynamicInfo.txt", "1:/DynamicInfo.txt", "/DynamicInfo.txt", "../DynamicInfo.txt",
                             "\\DynamicInfo.txt"})
        EXPECT_EQ(SKF_DeleteDynamicFile(dev0, const_cast<char *>(name)), ULONG(SAR_FILEERR)) << name;
    EXPECT_NE(mtoolsDir(image1).find("DynamicInfo.txt"), std::string::npos);
    EXPECT_NE(mtoolsDir(image0).find("DynamicInfo.txt"), std::string::npos);
    // The plain name works and affects dev0's volume alone, which shows that the refusals above
    // were due to the form of the names.
    EXPECT_EQ(SKF_DeleteDynamicFile(dev0, const_cast<char *>("DynamicInfo.txt")), ULONG(SAR_OK));
    EXPECT_EQ(mtoolsDir(image0).find("DynamicInfo.txt"), std::string::npos);
    EXPECT_NE(mtoolsDir(image1).find("DynamicInfo.txt"), std::string::npos);
    // This fixture does not derive from FileFixture, so the volume checks made in that class's
    // TearDown have to be called here.
    EXPECT_EQ(fsckProblems(image0), "");
    EXPECT_EQ(fsckProblems(image1), "");
}

// Long names get checksummed long-name entries and short names with numeric tails; mtools finds
// the files by either name and fsck.fat accepts the entries.
TEST_F(Files, LongNamesGetShortNamesWithNumericTails) {
    // The order matters, as numeric tails are handed out in order of creation. The first two names
    // share the short stem APP1_A and get ~1 and ~2. The space and the plus sign are not kept in a
    // short name, so the last two need a tail although they are short.
    const char *names[] = {"a-much-longer-file-name.bin", "a-much-longer-file-name2.bin", "x y", "f+1"};
    for (const char *name : names) ASSERT_EQ(create(name), ULONG(SAR_OK)) << name;
    for (const char *name : names) ASSERT_EQ(write(name, 0, name), ULONG(SAR_OK)) << name;
    std::string listing = mtoolsDir(image_);
    // Short names are written as mtools lists them, with a space in place of the dot before the
    // extension.
    struct Expected {
        const char *shortName;
        const char *longName;
    } expected[] = {{"APP1_A~1 BIN", "APP1_a-much-longer-file-name.bin"},
                    {"APP1_A~2 BIN", "APP1_a-much-longer-file-name2.bin"},
                    {"APP1_X~1", "APP1_x y"},
                    {"APP1_F~1", "APP1_f+1"}};
    for (const auto &e : expected) {
        EXPECT_NE(listing.find(e.shortName), std::string::npos) << e.shortName << "\n" << listing;
        EXPECT_NE(listing.find(e.longName), std::string::npos) << e.longName << "\n" << listing;
    }
    std::string content;
    // Opens the file by its short name. Each file contains its own name, so the content proves
    // that ~2 belongs to the second file and not the first.
    ASSERT_TRUE(mtoolsRead(image_, "APP1_A~2.BIN", &content));
    EXPECT_EQ(content, "a-much-longer-file-name2.bin");
    // A name that fits 8.3 in capitals needs no long name and no tail.
    ASSERT_EQ(create("F9"), ULONG(SAR_OK));
    // The trailing space is part of the check: it rules out a numeric tail or further characters
    // after APP1_F9.
    EXPECT_NE(mtoolsDir(image_).find("APP1_F9 "), std::string::npos);
}

}  // namespace skf_file_test
