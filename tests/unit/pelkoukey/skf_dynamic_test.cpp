// The key/value store in DynamicInfo.txt, read back byte for byte with mtools.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "PelkoUKey.h"
#include "skf.h"
#include "ukey_fixture.h"

using namespace ukeytest;

namespace {

// Exercises saving, reading and deleting a key/value file on the token's FAT volume and compares
// the outcome with the bytes that mtools reads from the volume image. The file starts with a
// 1024-byte head, a 64-byte decimal count and fifteen 64-byte key slots, followed by 256 bytes of
// value per slot, so the value of slot i starts at 1024 + 256 * i. The fixture connects a new
// token for each test. save() and get() go through the exports, while store(), putStore() and
// fillVolume() work on the image behind the library's back.
const char kStore[] = "DynamicInfo.txt";

class DynamicStore : public UkeyTest {
protected:
    void SetUp() override {
        UkeyTest::SetUp();
        image_ = sim_.addToken("tok", TokenSpec()) + "/volume.img";
        dev_ = connect("U01");
        ASSERT_NE(dev_, nullptr);
    }
    // The image is checked after the fixture's own teardown, so every test also proves that its
    // writes left a consistent file system.
    void TearDown() override {
        UkeyTest::TearDown();
        EXPECT_EQ(fsckProblems(image_), "");
    }
    // Keys and values are passed with lengths and not as C strings. The lengths are cut to 8 bits,
    // so a 256-byte string would be sent as length 0.
    ULONG save(const std::string &key, const std::string &value) {
        return SKF_SaveDynamicInfo(dev_, const_cast<char *>(key.data()), uint8_t(key.size()),
                                   reinterpret_cast<unsigned char *>(const_cast<char *>(value.data())),
                                   uint8_t(value.size()));
    }
    ULONG get(const std::string &key, std::string *value) {
        unsigned char buf[256];
        // The pattern exposes bytes the export does not write: the tests expect zeros after the
        // value, up to the full 256 bytes.
        std::memset(buf, 0x55, sizeof buf);
        ULONG rv = SKF_GetDynamicInfo(dev_, const_cast<char *>(key.data()), uint8_t(key.size()), buf);
        // The result is changed on success only; after a failure it still holds what an earlier
        // call left there.
        if (rv == SAR_OK) value->assign(reinterpret_cast<char *>(buf), sizeof buf);
        return rv;
    }
    std::string store() {
        // Stays in place when the file cannot be read, so a missing store differs from an empty
        // one.
        std::string content = "<missing>";
        mtoolsRead(image_, kStore, &content);
        return content;
    }
    void putStore(const std::string &content) {
        std::string local = sim_.path() + "/store.bin";
        writeFile(local, content);
        int status = 0;
        // Replaces the file from outside, which lets a test plant a head that the exports would
        // not write themselves.
        run("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + image_ + " " + local + " ::/" + kStore, &status);
        ASSERT_EQ(status, 0);
    }
    // Takes every free cluster of the volume with a file of its own, as another writer would.
    void fillVolume() {
        std::string listing = mtoolsDir(image_);
        size_t at = listing.find(" bytes free");
        ASSERT_NE(at, std::string::npos) << listing;
        // The free byte count may be printed in groups separated by spaces, so the search walks
        // back over digits and spaces, and the loop below drops the spaces before the conversion.
        size_t from = listing.find_last_not_of("0123456789 ", at - 1);
        std::string digits;
        for (char c : listing.substr(from + 1, at - from - 1))
            if (c != ' ') digits += c;
        uint64_t freeBytes = std::stoull(digits);
        ASSERT_GT(freeBytes, 0u);
        std::string local = sim_.path() + "/filler.bin";
        writeFile(local, std::string(freeBytes, 'F'));
        int status = 0;
        run("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + image_ + " " + local + " ::/FILLER.BIN", &status);
        ASSERT_EQ(status, 0);
        // The leading space in the text keeps a figure such as 10 bytes free from matching.
        ASSERT_NE(mtoolsDir(image_).find(" 0 bytes free"), std::string::npos) << mtoolsDir(image_);
    }
    size_t logCount(const std::string &text) const {
        std::string log = sim_.logText();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
    // The width must be at least the length of s; otherwise the unsigned subtraction wraps to a
    // huge count and the string constructor throws.
    static std::string padded(const std::string &s, size_t width) { return s + std::string(width - s.size(), '\0'); }
    std::string image_;
    void *dev_ = nullptr;
};

}  // namespace

TEST_F(DynamicStore, TheFirstSaveCreatesTheFileWithItsFixedLayout) {
    std::string value;
    // Without a file the answer is SAR_FILE_NOT_EXIST; once the file exists, an unknown key gives
    // SAR_FAIL.
    EXPECT_EQ(get("k01", &value), ULONG(SAR_FILE_NOT_EXIST));
    ASSERT_EQ(save("k01", "abc"), ULONG(SAR_OK));
    std::string file = store();
    // 1024 bytes of head plus one 256-byte value.
    ASSERT_EQ(file.size(), 1280u);
    EXPECT_EQ(file.substr(0, 64), padded("1", 64));
    EXPECT_EQ(file.substr(64, 64), padded("k01", 64));
    EXPECT_EQ(file.substr(128, 896), std::string(896, '\0'));
    EXPECT_EQ(file.substr(1024), padded("abc", 256));
    EXPECT_NE(mtoolsDir(image_).find("2024-11-02  15:00"), std::string::npos);

    ASSERT_EQ(get("k01", &value), ULONG(SAR_OK));
    EXPECT_EQ(value, padded("abc", 256));
    EXPECT_EQ(get("k02", &value), ULONG(SAR_FAIL));
}

// The keys are prefixes of one another, so a comparison over the shorter length would confuse
// them. The unknown abc lies between both and must match neither.
TEST_F(DynamicStore, SavingAgainReplacesOnlyThatValue) {
    ASSERT_EQ(save("ab", "short key"), ULONG(SAR_OK));
    ASSERT_EQ(save("abcd", "long key"), ULONG(SAR_OK));
    ASSERT_EQ(save("ab", "new"), ULONG(SAR_OK));
    std::string value;
    ASSERT_EQ(get("ab", &value), ULONG(SAR_OK));
    EXPECT_EQ(value, padded("new", 256));
    ASSERT_EQ(get("abcd", &value), ULONG(SAR_OK));
    EXPECT_EQ(value, padded("long key", 256));
    EXPECT_EQ(get("abc", &value), ULONG(SAR_FAIL));
    std::string file = store();
    EXPECT_EQ(file.substr(0, 64), padded("2", 64));
    // Two values, not three: saving ab again reused its slot and did not append.
    EXPECT_EQ(file.size(), 1024u + 2 * 256);
}

TEST_F(DynamicStore, FifteenKeysFillTheStoreAndNothingMoreIsWritten) {
    for (int i = 0; i < 15; ++i) ASSERT_EQ(save("key" + std::to_string(i), "value" + std::to_string(i)), ULONG(SAR_OK));
    std::string full = store();
    // 1024 + 15 * 256 = 4864, the largest size the layout allows.
    ASSERT_EQ(full.size(), 4864u);
    EXPECT_EQ(full.substr(0, 64), padded("15", 64));
    EXPECT_EQ(save("key15", "x"), ULONG(SAR_NO_ROOM));
    // A full store also refuses to replace the value of a key it already holds.
    EXPECT_EQ(save("key3", "replaced"), ULONG(SAR_NO_ROOM));
    EXPECT_EQ(store(), full);
    std::string value;
    ASSERT_EQ(get("key14", &value), ULONG(SAR_OK));
    EXPECT_EQ(value, padded("value14", 256));
}

TEST_F(DynamicStore, KeyLengthsAreCheckedBeforeAnyLock) {
    // A 64-byte key would fill its slot and leave no NUL to end it, which is why 63 is the limit.
    std::string key64(64, 'k');
    unsigned char value[256] = {};
    uint64_t locks = pelko::skfApiLockCount();
    // The calls run while this array is being initialised, between the two readings of the lock
    // count. The length 255 exceeds the 64 bytes behind the key, so it must be refused before the
    // key is read.
    struct Case {
        const char *what;
        ULONG got;
    } cases[] = {
        {"save: 64", SKF_SaveDynamicInfo(dev_, key64.data(), 64, value, 1)},
        {"save: 255", SKF_SaveDynamicInfo(dev_, key64.data(), 255, value, 1)},
        {"save: 0", SKF_SaveDynamicInfo(dev_, key64.data(), 0, value, 1)},
        {"save: null value", SKF_SaveDynamicInfo(dev_, key64.data(), 3, nullptr, 1)},
        {"get: 64", SKF_GetDynamicInfo(dev_, key64.data(), 64, value)},
        {"get: 0", SKF_GetDynamicInfo(dev_, key64.data(), 0, value)},
        {"get: null key", SKF_GetDynamicInfo(dev_, nullptr, 3, value)},
        {"delete: null name", SKF_DeleteDynamicFile(dev_, nullptr)},
    };
    for (const auto &c : cases) EXPECT_EQ(c.got, ULONG(SAR_INVALIDPARAMERR)) << c.what;
    EXPECT_EQ(pelko::skfApiLockCount(), locks);
    EXPECT_EQ(store(), "<missing>");
    // 63 bytes is the longest key.
    std::string key63(63, 'k');
    ASSERT_EQ(save(key63, "v"), ULONG(SAR_OK));
    std::string got;
    ASSERT_EQ(get(key63, &got), ULONG(SAR_OK));
    EXPECT_EQ(got, padded("v", 256));
}

TEST_F(DynamicStore, TheCountSaysHowManySlotsAreSearched) {
    // Slot 1 holds a key, but the count says one key: it is never found.
    std::string head = padded("1", 64) + padded("k0", 64) + padded("hidden", 64);
    // Fills the unused slots with zeros up to the end of the head, so the two values that follow
    // land at 1024 and 1280.
    head = padded(head, 1024);
    putStore(head + padded("v0", 256) + padded("hv", 256));
    std::string value;
    EXPECT_EQ(get("hidden", &value), ULONG(SAR_FAIL));
    ASSERT_EQ(get("k0", &value), ULONG(SAR_OK));
    EXPECT_EQ(value, padded("v0", 256));
    // Slots 0..count are looked at for a free one: slot 1 is taken, so there is none.
    EXPECT_EQ(save("new", "n"), ULONG(SAR_NO_ROOM));
}

TEST_F(DynamicStore, ADamagedCountIsAFailure) {
    // There are fifteen slots, so 16 cannot be a true count. Reading reports a file error, whereas
    // saving treats it as a full store.
    putStore(padded(padded("16", 64) + padded("k0", 64), 1024));
    std::string value;
    EXPECT_EQ(get("k0", &value), ULONG(SAR_FILEERR));
    EXPECT_EQ(save("k0", "x"), ULONG(SAR_NO_ROOM));
    // A count that is not a number counts as none.
    putStore(padded(padded("x1", 64) + padded("k0", 64), 1024));
    EXPECT_EQ(get("k0", &value), ULONG(SAR_FAIL));
}

TEST_F(DynamicStore, DeletingTheFileRemovesTheStore) {
    ASSERT_EQ(save("k01", "abc"), ULONG(SAR_OK));
    ASSERT_EQ(SKF_DeleteDynamicFile(dev_, const_cast<char *>(kStore)), ULONG(SAR_OK));
    EXPECT_EQ(store(), "<missing>");
    std::string value;
    EXPECT_EQ(get("k01", &value), ULONG(SAR_FILE_NOT_EXIST));
    // Deleting a file that is not there is SAR_FILEERR, unlike reading from it, which gives
    // SAR_FILE_NOT_EXIST.
    EXPECT_EQ(SKF_DeleteDynamicFile(dev_, const_cast<char *>(kStore)), ULONG(SAR_FILEERR));
    EXPECT_EQ(SKF_DeleteDynamicFile(dev_, const_cast<char *>("nothing.bin")), ULONG(SAR_FILEERR));
    // A new save starts over.
    ASSERT_EQ(save("k02", "def"), ULONG(SAR_OK));
    EXPECT_EQ(store().substr(0, 64), padded("1", 64));
}

TEST_F(DynamicStore, AnUnknownDeviceHandleFails) {
    // The address of a local array is a handle that no node holds. The other arguments are valid,
    // so the handle alone causes the failure.
    char bogus[8];
    char key[] = "k";
    unsigned char value[256] = {};
    EXPECT_EQ(SKF_SaveDynamicInfo(bogus, key, 1, value, 1), ULONG(SAR_FAIL));
    EXPECT_EQ(SKF_GetDynamicInfo(bogus, key, 1, value), ULONG(SAR_FAIL));
    EXPECT_EQ(SKF_DeleteDynamicFile(bogus, key), ULONG(SAR_FAIL));
}

// With one sector per cluster, a store of one key (1,280 bytes) still has room for a second value
// in its last cluster, and replacing a value never grows the file: on a full volume both writes go
// through, and the shortage is only written to the log.
TEST_F(DynamicStore, AShortageOfFreeSpaceIsOnlyLogged) {
    ASSERT_EQ(save("k1", "old"), ULONG(SAR_OK));
    fillVolume();
    // The text stops before the needed size, so the same prefix serves for the head write and the
    // value write.
    const std::string shortage = "[writeDynamicInfoFile]Insufficient remaining space(0 Bytes) err,current need(";
    ASSERT_EQ(logCount(shortage), 0u);

    EXPECT_EQ(save("k1", "new"), ULONG(SAR_OK));
    // Replacing a value writes those 256 bytes alone; the head does not change.
    EXPECT_EQ(logCount(shortage + "256 Bytes)"), 1u);
    EXPECT_EQ(save("k2", "second"), ULONG(SAR_OK));
    // A new key writes the whole head first and then its value, so this save logs two shortages.
    // The count for 256 rises to 2 because it includes the one from k1.
    EXPECT_EQ(logCount(shortage + "1024 Bytes)"), 1u) << "the head write";
    EXPECT_EQ(logCount(shortage + "256 Bytes)"), 2u) << "the value write";

    std::string file = store();
    // 1024 + 2 * 256 = 1536, three clusters of 512 bytes. One key used 1280 bytes, which left 256
    // free in the third cluster.
    ASSERT_EQ(file.size(), 1536u);
    EXPECT_EQ(file.substr(0, 64), padded("2", 64));
    EXPECT_EQ(file.substr(1024, 256), padded("new", 256));
    EXPECT_EQ(file.substr(1280, 256), padded("second", 256));
    std::string value;
    ASSERT_EQ(get("k2", &value), ULONG(SAR_OK));
    EXPECT_EQ(value, padded("second", 256));
}

// Two keys fill three whole clusters; a third key's head write lands in place, but its value would
// need a cluster the full volume does not have.
TEST_F(DynamicStore, AValueWriteThatFailsAfterTheHeadWriteLeavesTheKeyRecorded) {
    ASSERT_EQ(save("k1", "one"), ULONG(SAR_OK));
    ASSERT_EQ(save("k2", "two"), ULONG(SAR_OK));
    fillVolume();

    EXPECT_EQ(save("k3", "three"), ULONG(SAR_FAIL)) << "the value write's code";
    EXPECT_EQ(logCount("[writeDynamicInfoFile]write file DynamicInfo.txt failed"), 1u);
    // The head write logs success on its own, so k3 adds a third such line to those of k1 and k2
    // although its save fails.
    EXPECT_EQ(logCount("[SKF_SaveDynamicInfo]Save dynamic key info end,rv:0, KeyLen:2"), 3u);

    std::string file = store();
    // The value of k3 would start at 1536, exactly where the file ends, so it needs a new cluster.
    ASSERT_EQ(file.size(), 1536u) << "the value was not appended";
    EXPECT_EQ(file.substr(0, 64), padded("3", 64));
    EXPECT_EQ(file.substr(64, 192), padded("k1", 64) + padded("k2", 64) + padded("k3", 64));
    EXPECT_EQ(file.substr(1024, 512), padded("one", 256) + padded("two", 256));

    // The key is there: a lookup finds it and reads nothing past the end, and it is not stored twice.
    std::string value;
    // The code is success because the key is in the head; the returned contents are not compared,
    // since no value was stored for it.
    EXPECT_EQ(get("k3", &value), ULONG(SAR_OK));
    EXPECT_EQ(get("k1", &value), ULONG(SAR_OK));
    EXPECT_EQ(value, padded("one", 256));
    EXPECT_EQ(save("k3", "again"), ULONG(SAR_FAIL));
    // The retry finds k3 in its slot and goes on to the value write, so the count stays at 3 and
    // does not rise to 4.
    EXPECT_EQ(store().substr(0, 64), padded("3", 64));
}
