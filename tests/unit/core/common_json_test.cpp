// The loose JSON getters and the paging object.
#include "core/vyrn_common.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

// Checks getters that read a value from a JSON object whatever its type, and the object that
// describes one page of a list. The getters never report an error: a missing or unusable value
// gives the caller's default, so the tables choose defaults that stand out from the real results.
// This helper turns a literal into the object they read; text that does not parse would give an
// empty object.
QJsonObject obj(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

} // namespace

TEST(CommonJson, IntValue)
{
    // Whole numbers count whether written as a number or as text, so 2.0 gives 2 while 3.5 gives
    // the default. 3000000000 is above the int limit of 2147483647 and gives the default too,
    // instead of wrapping round.
    struct Case {
        const char* json;
        int expected;
    } cases[] = {
        {R"({"v": 42})", 42},      {R"({"v": " 42 "})", 42}, {R"({"v": "-7"})", -7},   {R"({"v": "+8"})", 8},
        {R"({"v": 3.5})", -1},     {R"({"v": "3.5"})", -1},  {R"({"v": "abc"})", -1},  {R"({"v": 3000000000})", -1},
        {R"({"v": "3000000000"})", -1}, {R"({"v": 2.0})", 2}, {R"({"v": null})", -1},   {R"({"v": true})", -1},
        {R"({"v": [1]})", -1},     {R"({})", -1},            {R"({"v": ""})", -1},     {R"({"v": "1 2"})", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(jsonIntValue(obj(c.json), QStringLiteral("v"), -1), c.expected) << c.json;
}

TEST(CommonJson, BoolAndFlagValues)
{
    // The two getters know different words: "enabled" and "disabled" mean something only to
    // jsonBoolValue, and jsonFlagValue falls back to the default. Numbers lose their fraction
    // first, so 0.5 is false; 1e12 does not fit an int and is false as well, not the default.
    struct Case {
        const char* json;
        int boolValue;  // with default false; 2 marks "default" (checked with both defaults)
        int flagValue;
    } cases[] = {
        {R"({"v": true})", 1, 1},          {R"({"v": false})", 0, 0},
        {R"({"v": "ENABLED "})", 1, 2},    {R"({"v": "disabled"})", 0, 2},
        {R"({"v": "Yes"})", 1, 1},         {R"({"v": "0"})", 0, 0},
        {R"({"v": "off"})", 2, 2},         {R"({"v": 0.5})", 0, 0},
        {R"({"v": 3})", 1, 1},             {R"({"v": 1e12})", 0, 0},
        {R"({"v": null})", 2, 2},          {R"({"v": {}})", 2, 2},
    };
    for (const Case& c : cases) {
        // With a single default, a value that was really read could not be told from a fallback
        // that happens to be equal.
        for (bool def : {false, true}) {
            const bool wantBool = c.boolValue == 2 ? def : c.boolValue == 1;
            const bool wantFlag = c.flagValue == 2 ? def : c.flagValue == 1;
            EXPECT_EQ(jsonBoolValue(obj(c.json), QStringLiteral("v"), QStringLiteral("w"), def), wantBool) << c.json;
            EXPECT_EQ(jsonFlagValue(obj(c.json), QStringLiteral("v"), def), wantFlag) << c.json;
        }
    }
    // The fallback key is read only when the key is absent; a present null keeps the default.
    EXPECT_TRUE(jsonBoolValue(obj(R"({"w": true})"), QStringLiteral("v"), QStringLiteral("w"), false));
    EXPECT_FALSE(jsonBoolValue(obj(R"({"v": null, "w": true})"), QStringLiteral("v"), QStringLiteral("w"), false));
}

TEST(CommonJson, StringValue)
{
    // Strings are trimmed, but the default comes back with its blanks. Numbers are cut towards
    // zero, so -3.9 gives -3, and are held to the 64-bit limits.
    struct Case {
        const char* json;
        const char* expected;
    } cases[] = {
        {R"({"v": "  text "})", "text"}, {R"({"v": 1e3})", "1000"},   {R"({"v": 12.7})", "12"},
        {R"({"v": -3.9})", "-3"},        {R"({"v": true})", " def "}, {R"({"v": null})", " def "},
        {R"({"v": 1e300})", "9223372036854775807"},                   {R"({"v": -1e300})", "-9223372036854775808"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(jsonStringValue(obj(c.json), QStringLiteral("v"), QStringLiteral(" def ")),
                  QString::fromLatin1(c.expected))
            << c.json;
}

TEST(CommonJson, PageInfo)
{
    struct Case {
        // Pages are rounded up: 41 rows at 20 a page need 3, and 40 need 2. A page size of zero or
        // less gives 0 pages instead of a division by zero. In the last case, total + row - 1
        // would be 2147483648 and overflow an int.
        int total, idx, row, pages;
    } cases[] = {{0, 1, 20, 0}, {41, 2, 20, 3}, {40, 1, 20, 2}, {5, 1, 0, 0}, {5, 1, -3, 0}, {2147483647, 1, 2, 1073741824}};
    for (const Case& c : cases) {
        const QJsonObject p = makePageInfo(c.total, c.idx, c.row, QJsonArray{1, 2});
        EXPECT_EQ(p.value(QStringLiteral("pageCnt")).toDouble(), c.pages) << c.total << "/" << c.row;
        EXPECT_EQ(p.value(QStringLiteral("pageIdx")).toInt(), c.idx);
        EXPECT_EQ(p.value(QStringLiteral("pageRow")).toInt(), c.row);
        EXPECT_EQ(p.value(QStringLiteral("total")).toInt(), c.total);
        EXPECT_EQ(p.value(QStringLiteral("rows")).toArray().size(), 2);
        // QJsonObject returns its keys sorted, so this compares the full set and an added key
        // would fail.
        EXPECT_EQ(p.keys(), (QStringList{"pageCnt", "pageIdx", "pageRow", "rows", "total"}));
    }
}
