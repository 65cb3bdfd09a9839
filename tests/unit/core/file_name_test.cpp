// The file-name rule every road that takes a name in applies: length in UTF-8 bytes, control characters, path
// separators, the two dot names, blanks at either end and a dot at the end, invisible and bidirectional marks and
// the line separators, with the boundaries either side of each.
#include "core/vyrn_file_name.h"
#include "core/vyrn_http_reply.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// Many names hold characters that print as nothing, so why is what identifies a row when it fails.
struct NameCase {
    QString name;
    bool accepted;
    const char* why;
};

// Builds names from pieces that may take more than one UTF-16 unit. QString(n, ch) repeats a
// single QChar, which cannot hold the surrogate pair of an emoji. A count of zero or less gives a
// null string.
QString repeated(const QString& piece, int times)
{
    QString out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// The rows probe both sides of each limit: the last accepted value next to the first refused one,
// such as U+200A and U+200B, or 255 and 256 bytes. Moving a limit in the rule means changing both
// rows. Some characters depend on their place: U+00A0 is refused at the start of a name but
// accepted between two letters.
TEST(FileName, AcceptsOnlyNamesThatKeepToTheRule)
{
    // 128 of these are only 128 UTF-16 units but 256 bytes, so the row that repeats them fails if
    // the length is taken from QString::size() instead of the encoded bytes.
    const QString e9 = QString::fromUtf8("\xc3\xa9");         // two bytes of UTF-8
    // 85 of these make 85 * 3 = 255 bytes, exactly the limit, and one more ASCII letter makes 256.
    // The count of characters stays at 86, far below 255.
    const QString han = QString::fromUtf8("\xe6\x96\x87");    // three bytes
    // As a valid pair it must be accepted, while either half alone is refused further down; a
    // check that looks at single UTF-16 units must therefore recognise pairs. 63 of these and
    // three letters make 63 * 4 + 3 = 255 bytes.
    const QString emoji = QString::fromUtf8("\xf0\x9f\x93\x84");  // four bytes, a surrogate pair in UTF-16
    const NameCase cases[] = {
        {QStringLiteral("report.pdf"), true, "plain"},
        {QStringLiteral("a b.c.d"), true, "inner blank and dots"},
        {QStringLiteral(".profile"), true, "leading dot"},
        {QStringLiteral("a..b"), true, "inner dot-dot"},
        // Blanks at either end and a dot at the end vanish when Windows saves the file.
        {QStringLiteral(" report.pdf "), false, "surrounding blanks"},
        {QStringLiteral(" report.pdf"), false, "leading blank"},
        {QStringLiteral("report.pdf "), false, "trailing blank"},
        {QString(QChar(0x3000)) + QStringLiteral("report.pdf"), false, "leading ideographic space"},
        {QString(QChar(0x00A0)) + QStringLiteral("report.pdf"), false, "leading no-break space"},
        {QStringLiteral("report.pdf") + QChar(0x2007), false, "trailing figure space"},
        {QStringLiteral("report."), false, "trailing dot"},
        {QStringLiteral("report.pdf.."), false, "trailing dots"},
        {QStringLiteral("..."), false, "three dots"},
        {QStringLiteral("report. pdf"), true, "a dot before an inner blank"},
        {han + QStringLiteral(".txt"), true, "non-Latin"},
        {emoji, true, "outside the basic plane"},
        {QString(), false, "empty"},
        {QStringLiteral("   \t"), false, "blank only"},
        {QStringLiteral("."), false, "dot"},
        {QStringLiteral(".."), false, "dot-dot"},
        {QStringLiteral(" .. "), false, "dot-dot with blanks"},
        {QStringLiteral("../etc/passwd"), false, "climbs out"},
        {QStringLiteral("a/b"), false, "slash"},
        {QStringLiteral("a\\b"), false, "backslash"},
        {QStringLiteral("a\rb"), false, "carriage return"},
        {QStringLiteral("a\nb"), false, "line feed"},
        {QStringLiteral("a\tb"), false, "tab"},
        {QString(QChar(0)) + QStringLiteral("a"), false, "NUL"},
        {QStringLiteral("a") + QChar(0x1F), false, "U+001F"},
        {QStringLiteral("a") + QChar(0x7F), false, "DEL"},
        {QStringLiteral("a") + QChar(0x80) + QStringLiteral("b"), false, "U+0080, first C1 control"},
        {QStringLiteral("a") + QChar(0x85) + QStringLiteral("b"), false, "U+0085, next line"},
        {QStringLiteral("a") + QChar(0x9B) + QStringLiteral("b"), false, "U+009B, control sequence introducer"},
        {QStringLiteral("a") + QChar(0x9F) + QStringLiteral("b"), false, "U+009F, last C1 control"},
        {QStringLiteral("a") + QChar(0xA0) + QStringLiteral("b"), true, "U+00A0, above the C1 range"},
        {QStringLiteral("a") + QChar(0x061B) + QStringLiteral("b"), true, "U+061B, below the Arabic letter mark"},
        {QStringLiteral("a") + QChar(0x061C) + QStringLiteral("b"), false, "U+061C, Arabic letter mark"},
        {QStringLiteral("a") + QChar(0x200A) + QStringLiteral("b"), true, "U+200A, below the zero-width range"},
        {QStringLiteral("a") + QChar(0x200B) + QStringLiteral("b"), false, "U+200B, zero-width space"},
        {QStringLiteral("a") + QChar(0x200D) + QStringLiteral("b"), false, "U+200D, zero-width joiner"},
        {QStringLiteral("a") + QChar(0x200F) + QStringLiteral("b"), false, "U+200F, right-to-left mark"},
        {QStringLiteral("a") + QChar(0x2010) + QStringLiteral("b"), true, "U+2010, above the zero-width range"},
        {QStringLiteral("a") + QChar(0x2027) + QStringLiteral("b"), true, "U+2027, below the separators"},
        {QStringLiteral("a") + QChar(0x2028) + QStringLiteral("b"), false, "U+2028, line separator"},
        {QStringLiteral("a") + QChar(0x2029) + QStringLiteral("b"), false, "U+2029, paragraph separator"},
        {QStringLiteral("a") + QChar(0x205F) + QStringLiteral("b"), true, "U+205F, below the word joiner"},
        {QStringLiteral("a") + QChar(0x2060) + QStringLiteral("b"), false, "U+2060, word joiner"},
        {QStringLiteral("a") + QChar(0x2064) + QStringLiteral("b"), false, "U+2064, invisible plus"},
        {QStringLiteral("a") + QChar(0xFEFF) + QStringLiteral("b"), false, "U+FEFF, byte-order mark"},
        {QString(QChar(0xFEFF)) + QStringLiteral("report.pdf"), false, "leading byte-order mark"},
        {QStringLiteral("a") + QChar(0xFEFE) + QStringLiteral("b"), true, "U+FEFE"},
        {QStringLiteral("e") + QChar(0x0301) + QStringLiteral(".txt"), true, "decomposed accent: its NFC form differs"},
        {QString(QChar(0x212B)) + QStringLiteral(".txt"), true, "Angstrom sign, NFC U+00C5"},
        {QStringLiteral("a") + QChar(0x202A) + QStringLiteral("b"), false, "U+202A"},
        {QStringLiteral("invoice") + QChar(0x202E) + QStringLiteral("fdp.exe"), false, "U+202E"},
        {QStringLiteral("a") + QChar(0x202F) + QStringLiteral("b"), true, "above the override range"},
        {QStringLiteral("a") + QChar(0x2065) + QStringLiteral("b"), true, "below the isolate range"},
        {QStringLiteral("a") + QChar(0x2066) + QStringLiteral("b"), false, "U+2066"},
        {QStringLiteral("a") + QChar(0x2069) + QStringLiteral("b"), false, "U+2069"},
        {QStringLiteral("a") + QChar(0x206A) + QStringLiteral("b"), true, "above the isolate range"},
        {QStringLiteral("a") + QChar(0xD800) + QStringLiteral("b"), false, "lone high surrogate"},
        {QStringLiteral("a") + QChar(0xDC00), false, "lone low surrogate"},
        {QStringLiteral("a") + QChar(0xD800), false, "high surrogate at the end"},
        {QString(255, QLatin1Char('x')), true, "255 bytes"},
        {QString(256, QLatin1Char('x')), false, "256 bytes"},
        {repeated(han, 85), true, "85 three-byte characters: 255 bytes"},
        {repeated(han, 85) + QStringLiteral("x"), false, "256 bytes though 86 characters"},
        {repeated(e9, 128), false, "128 two-byte characters: 256 bytes"},
        {repeated(emoji, 63) + QStringLiteral("abc"), true, "63 four-byte characters and 3: 255 bytes"},
        {repeated(emoji, 64), false, "64 four-byte characters: 256 bytes"},
        {QString(15 * 1024 * 1024, QLatin1Char('x')), false, "15 MiB"},
    };
    for (const NameCase& c : cases) {
        // The trace lasts for one pass of the loop body, so a failure reports the reason of its
        // own row and the loop goes on to the remaining rows.
        SCOPED_TRACE(c.why);
        EXPECT_EQ(isAcceptableFileName(c.name), c.accepted);
    }
}

// What the refusal says is wrong: one sentence per kind of fault, naming the offending code point but never the name;
// the first fault in the name is the one told, characters before length.
TEST(FileName, RefusalDetailSaysWhatIsWrong)
{
    // Used 86 times below: 86 * 3 = 258 bytes, the number the detail must state, and not the 86
    // characters.
    const QString han = QString::fromUtf8("\xe6\x96\x87");
    // Rows with two faults fix which one is told. Three blanks-and-tab characters count as a blank
    // name although a tab is a control character. " .. " is told as a dot name and not as a
    // leading blank, and " a/b" as a separator although it starts with a blank. 300 letters and a
    // slash are also over the length limit, but the separator is told. An empty detail marks an
    // accepted name.
    const struct {
        QString name;
        const char* detail;
    } cases[] = {
        {QString(), "the name is empty or only blanks"},
        {QStringLiteral(" \t "), "the name is empty or only blanks"},
        {QStringLiteral(" .. "), "the name is \".\" or \"..\", which names a folder"},
        {QStringLiteral("  notes.txt"), "the name starts with a blank"},
        {QStringLiteral("notes.txt\u3000"), "the name ends with a blank"},
        {QStringLiteral("notes.txt."), "the name ends with a dot"},
        {QStringLiteral(" a/b"), "the name holds a path separator ('/' or '\\')"},
        {QStringLiteral("a/b"), "the name holds a path separator ('/' or '\\')"},
        {QStringLiteral("a\\b"), "the name holds a path separator ('/' or '\\')"},
        {QStringLiteral("a\rb"), "the name holds a control character (U+000D)"},
        {QStringLiteral("a") + QChar(0x7F), "the name holds a control character (U+007F)"},
        {QStringLiteral("a") + QChar(0x9B) + QStringLiteral("b"), "the name holds a control character (U+009B)"},
        {QStringLiteral("a") + QChar(0x2028), "the name holds a line or paragraph separator (U+2028)"},
        {QStringLiteral("x") + QChar(0x202E) + QStringLiteral("fdp.exe"),
         "the name holds an invisible or bidirectional mark (U+202E)"},
        {QStringLiteral("a") + QChar(0xD800) + QStringLiteral("b"), "the name is not valid Unicode (a lone surrogate)"},
        {QStringLiteral("a") + QChar(0xDC00), "the name is not valid Unicode (a lone surrogate)"},
        {QString(256, QLatin1Char('x')), "the name is 256 bytes of UTF-8, more than 255"},
        {repeated(han, 86), "the name is 258 bytes of UTF-8, more than 255"},
        {QString(300, QLatin1Char('x')) + QStringLiteral("/"), "the name holds a path separator ('/' or '\\')"},
        {QStringLiteral("report.pdf"), ""},
        {QString(255, QLatin1Char('x')), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        // The whole sentence is compared, so rewording a detail or changing how the code point is
        // written, such as U+000D with four digits, has to be matched in the table.
        EXPECT_EQ(fileNameRefusalDetail(c.name), QString::fromUtf8(c.detail));
        // Ties the two functions together: a name is accepted exactly when its detail is empty.
        // With 255 letters the detail is empty and the name must pass; with 256 there is a detail
        // and it must be refused. A fault added to one function but not to the other breaks this.
        EXPECT_EQ(isAcceptableFileName(c.name), QByteArray(c.detail).isEmpty());
    }
}

// The code stays exactly "bad_file_name"; the envelope of that code, and only of that code, carries the detail of
// the name refused last on the thread, once.
TEST(FileName, RefusalDetailReachesTheNextEnvelopeOfItsCodeOnly)
{
    // The detail is kept per thread, and one left by earlier work would end up in the envelopes
    // checked below, so the test stops here if there is one. When the tests above ran first on
    // this thread, this also shows that merely checking a name leaves nothing pending.
    ASSERT_TRUE(takeFileNameRefusalDetail().isEmpty());
    // Only the bare code is returned; the sentence travels separately, and httpErrorBody joins the
    // two when it is given that code on the same thread.
    EXPECT_EQ(refuseFileName(QStringLiteral("a/b")), QStringLiteral("bad_file_name"));
    // Built between the refusal and its own envelope on purpose: an envelope of another code must
    // neither show the detail nor use it up. The next envelope still having it proves the second
    // half.
    const QJsonObject other = httpErrorBody(QStringLiteral("bad_file_size"), 400);
    EXPECT_FALSE(other.contains(QStringLiteral("detail")));
    const QJsonObject first = httpErrorBody(QStringLiteral("bad_file_name"), 400);
    // The whole object is compared, so an extra field would fail too. The inner parentheses keep
    // the macro from splitting the braced list at its commas.
    EXPECT_EQ(first, (QJsonObject{{"err", "bad_file_name"},
                                  {"detail", "the name holds a path separator ('/' or '\\')"}}));
    // Taken with the first envelope: a later one without a refusal of its own has no stale detail.
    EXPECT_EQ(httpErrorBody(QStringLiteral("bad_file_name"), 400), (QJsonObject{{"err", "bad_file_name"}}));
    // A newer refusal replaces an older one that no envelope took.
    refuseFileName(QStringLiteral(".."));
    // No envelope is built between these two refusals, so the sentence about the dot names must be
    // gone and the one for the empty name must be found. Building an envelope in between would
    // take the first detail and no longer test the replacement.
    refuseFileName(QString());
    // This envelope takes the pending detail as well, so the test ends with none left for later
    // work on the thread.
    EXPECT_EQ(httpErrorBody(QStringLiteral("bad_file_name"), 400).value("detail").toString(),
              QStringLiteral("the name is empty or only blanks"));
}

}  // namespace
