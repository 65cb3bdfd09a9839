// The file-name rule every road that takes a name in applies: length in UTF-8 bytes, control characters, path
// separators, the two dot names and bidirectional controls, with the boundaries either side of each.
#include "core/vyrn_file_name.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

struct NameCase {
    QString name;
    bool accepted;
    const char* why;
};

QString repeated(const QString& piece, int times)
{
    QString out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

TEST(FileName, AcceptsOnlyNamesThatKeepToTheRule)
{
    const QString e9 = QString::fromUtf8("\xc3\xa9");         // two bytes of UTF-8
    const QString han = QString::fromUtf8("\xe6\x96\x87");    // three bytes
    const QString emoji = QString::fromUtf8("\xf0\x9f\x93\x84");  // four bytes, a surrogate pair in UTF-16
    const NameCase cases[] = {
        {QStringLiteral("report.pdf"), true, "plain"},
        {QStringLiteral(" report.pdf "), true, "surrounding blanks"},
        {QStringLiteral("a b.c.d"), true, "inner blank and dots"},
        {QStringLiteral(".profile"), true, "leading dot"},
        {QStringLiteral("..."), true, "three dots"},
        {QStringLiteral("a..b"), true, "inner dot-dot"},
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
        {QStringLiteral("a") + QChar(0x80) + QStringLiteral("b"), true, "C1 range is not refused"},
        {QStringLiteral("a") + QChar(0x2029) + QStringLiteral("b"), true, "below the override range"},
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
        SCOPED_TRACE(c.why);
        EXPECT_EQ(isAcceptableFileName(c.name), c.accepted);
    }
}

}  // namespace
