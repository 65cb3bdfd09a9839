/*
 * Checks that key bytes are overwritten with zeros before their storage goes away, and pins down
 * the edge cases of small helpers for reading, formatting and encoding. In the fixture tests an
 * observer logs wipes into one global list. A test notes a storage address while the holder is
 * alive, triggers destruction or a move, then searches the list for that address. The helper tests
 * need no observer; they call a function and compare its output, including the exact error text on
 * failure.
 */
#include "crypto/vyrn_crypto_util.h"
#include "crypto/vyrn_secure_bytes.h"

#include <QBuffer>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

// Records every wipe: where it happened and whether the bytes were all zero at that moment.
struct WipeRecord {
    // Serves only as an address to compare, since the storage may already be freed when a test
    // looks at the record.
    const char* data;
    qsizetype size;
    bool allZero;
};
std::vector<WipeRecord> g_wipes;

void recordWipe(const char* data, qsizetype size)
{
    // The bytes must be inspected here, during the callback; afterwards the storage may be freed
    // or reused.
    bool zero = true;
    for (qsizetype i = 0; i < size; ++i)
        zero = zero && data[i] == 0;
    g_wipes.push_back({data, size, zero});
}

class SecureBytesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clearing comes before installing the observer, so wipes from an earlier test cannot
        // satisfy this one.
        g_wipes.clear();
        setSecureWipeObserver(&recordWipe);
    }
    void TearDown() override { setSecureWipeObserver(nullptr); }

    // Address, size and zeroed content must all match in one record, so a wipe that left bytes
    // behind does not count.
    static bool wipedAt(const char* data, qsizetype size)
    {
        for (const WipeRecord& w : g_wipes)
            if (w.data == data && w.size == size && w.allZero)
                return true;
        return false;
    }
};

TEST_F(SecureBytesTest, DestructionZeroesTheOwnedStorage)
{
    const char* storage = nullptr;
    {
        SecureBytes key(QByteArray(48, 'k'));
        // The pointer outlives the key, so below it is only compared and never dereferenced.
        storage = key.bytes().constData();
    }
    EXPECT_TRUE(wipedAt(storage, 48));
}

TEST_F(SecureBytesTest, TakingOverAnArrayLeavesTheSourceEmpty)
{
    QByteArray raw(16, 'x');
    const char* storage = raw.constData();
    SecureBytes key(std::move(raw));
    EXPECT_TRUE(raw.isEmpty());
    EXPECT_EQ(key.bytes().constData(), storage);  // taken over, not copied
    EXPECT_EQ(key.size(), 16);
}

TEST_F(SecureBytesTest, MoveAssignmentWipesTheOldBytesFirstAndEmptiesTheSource)
{
    SecureBytes target(QByteArray(48, 'a'));
    SecureBytes source(QByteArray(32, 'b'));
    const char* oldStorage = target.bytes().constData();
    const char* movedStorage = source.bytes().constData();

    target = std::move(source);

    EXPECT_TRUE(wipedAt(oldStorage, 48));
    EXPECT_EQ(target.bytes(), QByteArray(32, 'b'));
    EXPECT_EQ(target.bytes().constData(), movedStorage);
    EXPECT_TRUE(source.isEmpty());  // NOLINT(bugprone-use-after-move): the moved-from state is the contract
}

TEST_F(SecureBytesTest, SelfMoveKeepsTheBytes)
{
    SecureBytes key(QByteArray(48, 'z'));
    SecureBytes& alias = key;
    key = std::move(alias);
    EXPECT_EQ(key.bytes(), QByteArray(48, 'z'));
    // The key is still in scope, so its final wipe has not happened yet; a record here would mean
    // the assignment wiped its own source.
    EXPECT_TRUE(g_wipes.empty());
}

TEST_F(SecureBytesTest, MoveConstructionLeavesAnEmptySource)
{
    SecureBytes source(QByteArray(48, 'q'));
    SecureBytes target(std::move(source));
    EXPECT_TRUE(source.isEmpty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(target.bytes(), QByteArray(48, 'q'));
}

TEST_F(SecureBytesTest, WipeOfASharedArrayNeverTouchesTheOtherSharer)
{
    // The reason key arrays are never copied: a wipe reaches only the wiping array's storage.
    QByteArray original(8, 's');
    // Copying a QByteArray shares the storage until one side is modified, so both names refer to
    // the same bytes here.
    QByteArray shared = original;
    secureWipe(shared);
    EXPECT_TRUE(shared.isEmpty());
    EXPECT_EQ(original, QByteArray(8, 's'));
}

// A device that hands out at most 3 bytes per read, as pipes and sockets may.
class TrickleDevice : public QIODevice {
public:
    explicit TrickleDevice(QByteArray data) : data_(std::move(data)) { open(QIODevice::ReadOnly); }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char* out, qint64 max) override
    {
        // With requests of 3 bytes or more, ten bytes leave as 3, 3, 3 and 1.
        const qint64 n = qMin<qint64>(qMin<qint64>(max, 3), data_.size() - pos_);
        // For a sequential QIODevice, -1 means that no more data will come, while 0 would mean
        // none for now.
        if (n <= 0)
            return -1;
        memcpy(out, data_.constData() + pos_, size_t(n));
        pos_ += n;
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray data_;
    qint64 pos_ = 0;
};

TEST(CryptoHelpers, ReadExactlyLoopsOnPartialReadsAndReportsShortData)
{
    TrickleDevice dev(QByteArray("0123456789"));
    QByteArray out;
    QString err;
    ASSERT_TRUE(readExactly(&dev, 8, &out, &err, QStringLiteral("short")));
    EXPECT_EQ(out, QByteArray("01234567"));
    // Eight of the ten bytes are used up, so only two remain for a request of five.
    EXPECT_FALSE(readExactly(&dev, 5, &out, &err, QStringLiteral("crypto_frame_header_read_failed")));
    EXPECT_EQ(err, QStringLiteral("crypto_frame_header_read_failed"));
}

TEST(CryptoHelpers, FormatHexCodeIsEightLowerCaseDigits)
{
    EXPECT_EQ(formatHexCode(0), QStringLiteral("0x00000000"));
    EXPECT_EQ(formatHexCode(0xA00006), QStringLiteral("0x00a00006"));
    EXPECT_EQ(formatHexCode(0xFFFFFFFFu), QStringLiteral("0xffffffff"));
}

TEST(CryptoHelpers, CopyUtf8FieldNeedsRoomForTheTerminator)
{
    char buffer[64];
    // Filling with a non-zero byte proves that the terminator checked below was written by the
    // call.
    memset(buffer, 'X', sizeof buffer);
    QString err;
    // 63 characters plus the terminator fill the 64 bytes exactly, the longest value that fits.
    ASSERT_TRUE(copyUtf8Field(QString(63, QLatin1Char('a')), buffer, 64, &err, QStringLiteral("account")));
    EXPECT_EQ(buffer[62], 'a');
    EXPECT_EQ(buffer[63], '\0');

    ASSERT_TRUE(copyUtf8Field(QStringLiteral("ab"), buffer, 64, &err, QStringLiteral("account")));
    for (int i = 2; i < 64; ++i)
        ASSERT_EQ(buffer[i], '\0') << "byte " << i << " left over from the previous value";

    EXPECT_FALSE(copyUtf8Field(QString(64, QLatin1Char('a')), buffer, 64, &err, QStringLiteral("account")));
    EXPECT_EQ(err, QStringLiteral("xqm_field_too_long:account"));
    // The limit counts UTF-8 bytes, not characters: 8 two-byte characters need 17 bytes.
    char pin[16];
    EXPECT_FALSE(copyUtf8Field(QString(8, QChar(0x00e9)), pin, 16, &err, QStringLiteral("pin")));
    EXPECT_EQ(err, QStringLiteral("xqm_field_too_long:pin"));
}

TEST(CryptoHelpers, SmallEncodersAndDecoders)
{
    EXPECT_EQ(beUint32Bytes(0x01020304u), QByteArray("\x01\x02\x03\x04", 4));
    // The zero byte in the middle must count as data, not as the end of a string.
    EXPECT_EQ(beUint32FromBytes("\xff\x00\x10\x01"), 0xff001001u);
    // The 16 bits split into 63, 63 and 56, which the standard alphabet writes as two slashes and
    // a 4; one '=' pads the group.
    EXPECT_EQ(toBase64String(QByteArray("\xff\xfe", 2)), QStringLiteral("//4="));

    QJsonObject o;
    // Without the newline and the asterisk, YWJj remains, which decodes to abc.
    o.insert(QStringLiteral("k"), QStringLiteral("YW\nJj*"));  // lenient: stray characters skipped
    o.insert(QStringLiteral("n"), 5);
    EXPECT_EQ(base64JsonField(o, QStringLiteral("k")), QByteArray("abc"));
    EXPECT_TRUE(base64JsonField(o, QStringLiteral("n")).isEmpty());
    EXPECT_TRUE(base64JsonField(o, QStringLiteral("missing")).isEmpty());

    QString s = QStringLiteral("old");
    assignUtf8(s, "k\xc3\xa9y");
    EXPECT_EQ(s, QString::fromUtf8("k\xc3\xa9y"));
    // A null pointer must clear the string; otherwise the previous value would survive.
    assignUtf8(s, nullptr);
    EXPECT_TRUE(s.isEmpty());
}

TEST(CryptoHelpers, EnsureParentDirectoryCreatesParentsAndNamesTheFailingDirectory)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    QString err;
    EXPECT_TRUE(ensureParentDirectory(tmp.filePath(QStringLiteral("a/b/c/file")), &err, QStringLiteral("x")));
    EXPECT_TRUE(QFileInfo(tmp.filePath(QStringLiteral("a/b/c"))).isDir());

    // A plain file in the middle of the path makes directory creation fail regardless of the
    // user's permissions.
    QFile blocker(tmp.filePath(QStringLiteral("plainfile")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_FALSE(ensureParentDirectory(tmp.filePath(QStringLiteral("plainfile/sub/file")), &err,
                                       QStringLiteral("crypto_cipher_dir_failed")));
    // The message carries the directory that could not be made, without the final file name.
    EXPECT_EQ(err, QStringLiteral("crypto_cipher_dir_failed:") + tmp.filePath(QStringLiteral("plainfile/sub")));
}

}  // namespace
