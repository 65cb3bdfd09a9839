// The one Range reading of the byte roads (archive records, export files, encrypted task files) and its refusal.
#include "gateway/vyrn_byte_range.h"
#include "gateway/vyrn_stored_bytes_headers.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Can't be mistaken for a served range, whose offset is 0 or more.
constexpr qint64 kRefused = -1;

// What one header should give for a file of 10 bytes. In a refused row length and partial are mere
// fillers and are not compared.
struct RangeCase {
    const char* header;
    qint64 offset;  // kRefused: 416
    qint64 length;
    bool partial;
};

// A file of 10 bytes.
const std::vector<RangeCase> kTenByteCases = {
    // No range: the whole file, not partial.
    {"", 0, 10, false},
    {"   ", 0, 10, false},
    {"\t", 0, 10, false},
    // One range.
    {"bytes=0-", 0, 10, true},
    {"bytes=-3", 7, 3, true},
    {"bytes=-20", 0, 10, true},
    {"bytes=5-100", 5, 5, true},
    {"BYTES=2-3", 2, 2, true},
    {"bytes= 4 - 6 ", 4, 3, true},
    {"bytes=1 -2", 1, 2, true},
    {"bytes=9-9", 9, 1, true},
    {"bytes=5-9223372036854775807", 5, 5, true},
    {"bytes=-9223372036854775807", 0, 10, true},
    // Several ranges, whatever their form.
    {"bytes=0-1,4-5", kRefused, 0, false},
    {"bytes=0-0, -1", kRefused, 0, false},
    {"bytes=0-9,", kRefused, 0, false},
    // No byte of the file.
    {"bytes=10-", kRefused, 0, false},
    {"bytes=-0", kRefused, 0, false},
    {"bytes=99999999999999999999999-", kRefused, 0, false},
    // Not one range.
    {"bytes=5-3", kRefused, 0, false},
    {"bytes=abc-", kRefused, 0, false},
    {"bytes=abc", kRefused, 0, false},
    {"bytes=3", kRefused, 0, false},
    {"bytes=", kRefused, 0, false},
    {"bytes=-", kRefused, 0, false},
    {"bytes=0x1-5", kRefused, 0, false},
    {"bytes=5-9223372036854775808", kRefused, 0, false},
    {"bytes=-99999999999999999999999", kRefused, 0, false},
    {"items=0-1", kRefused, 0, false},
    {"bytes 0-5", kRefused, 0, false},
};

// A suffix counts from the end: "bytes=-3" of 10 bytes starts at 7. Ends past the file are cut, so
// "bytes=5-100" gives 5 bytes from offset 5, and "bytes=-20" gives the whole file yet still counts
// as partial. The largest qint64 is accepted as an end; one more is refused.
TEST(ByteRange, OneRangeIsServedAndEverythingElseRefused)
{
    for (const RangeCase& c : kTenByteCases) {
        SCOPED_TRACE(c.header);
        // Starts from values no row expects, so a successful parse that leaves offset or length
        // unset fails.
        VyrnByteRange r{-7, -7, false};
        const bool ok = parseSingleByteRange(QString::fromLatin1(c.header), 10, &r);
        EXPECT_EQ(ok, c.offset != kRefused);
        if (ok) {
            EXPECT_EQ(r.offset, c.offset);
            EXPECT_EQ(r.length, c.length);
            EXPECT_EQ(r.partial, c.partial);
        }
    }
}

// An empty file has no first or last byte, so even "bytes=-1" is refused. Without a header it is
// served as 0 bytes.
TEST(ByteRange, AnEmptyFileIsServedOnlyWholeAndANegativeSizeNever)
{
    VyrnByteRange r;
    for (const char* header : {"bytes=0-", "bytes=-1", "bytes=0-0"})
        EXPECT_FALSE(parseSingleByteRange(QString::fromLatin1(header), 0, &r)) << header;
    ASSERT_TRUE(parseSingleByteRange(QString(), 0, &r));
    EXPECT_EQ(r.offset, 0);
    EXPECT_EQ(r.length, 0);
    EXPECT_FALSE(r.partial);
    // Size 0 passed with this same null header, so the refusal comes from the negative size alone.
    EXPECT_FALSE(parseSingleByteRange(QString(), -1, &r));
    EXPECT_FALSE(parseSingleByteRange(QStringLiteral("bytes=0-"), -1, &r));
}

TEST(ByteRange, TheRefusalNamesTheSizeAndCarriesTheStoredBytesHeaders)
{
    const zhttp::HttpResponse r = byteRangeRefusal(1234);
    EXPECT_EQ(r.status(), 416);
    EXPECT_EQ(r.header("Content-Range"), "bytes */1234");
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("Content-Security-Policy"), kStoredBytesContentSecurityPolicy);
    EXPECT_TRUE(r.body().isEmpty());
    EXPECT_FALSE(r.isStream());
}

// The last byte is inclusive, offset + length - 1: "bytes=-3" of 10 has offset 7 and length 3,
// hence 7-9. The size of 9000000000 doesn't fit in 32 bits, so narrowed arithmetic would show.
TEST(ByteRange, ThePartialAnswerNamesItsFirstAndLastByteAndTheSize)
{
    const struct {
        const char* header;
        qint64 size;
        const char* contentRange;
    } cases[] = {
        {"bytes=0-0", 10, "bytes 0-0/10"},
        {"bytes=2-", 10, "bytes 2-9/10"},
        {"bytes=-3", 10, "bytes 7-9/10"},
        {"bytes=4-99", 10, "bytes 4-9/10"},
        {"bytes=0-", 9000000000, "bytes 0-8999999999/9000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        VyrnByteRange r;
        // Asserted, not just expected, because the next line formats r, which means nothing after
        // a refusal.
        ASSERT_TRUE(parseSingleByteRange(QString::fromLatin1(c.header), c.size, &r));
        EXPECT_EQ(byteRangeContentRange(r, c.size), QByteArray(c.contentRange));
    }
}

}  // namespace
