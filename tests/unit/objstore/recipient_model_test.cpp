// The recipient record's field rules and the JSON forms in which a recipient leaves the service.
#include "objstore/vyrn_object_storage_recipient.h"

#include <gtest/gtest.h>

#include <QJsonArray>

namespace
{

// Each row carries the rule it tests as a function pointer, so three validators share one loop.
// They return a plain yes or no and give no reason.
TEST(RecipientFieldRules, NameRegionAndBucket)
{
    // Exactly at the name limit; the 129-unit row appends one character to it. QString counts
    // UTF-16 units, so a character outside the basic plane uses up two.
    const QString n128(128, QLatin1Char('n'));
    const struct {
        const char* what;
        bool (*rule)(const QString&);
        QString value;
        // Limits are tested on both sides: 128 and 129 for name and region, 63 and 64 for the
        // bucket. In a bucket, a dot may not touch another dot or a dash. Lower case isn't
        // confined to ASCII: "bücher" passes and "bÜcher" doesn't.
        bool valid;
    } cases[] = {
        {"name 128 units", isValidObjectStorageName, n128, true},
        {"name 129 units", isValidObjectStorageName, n128 + QLatin1Char('n'), false},
        {"name with a tab inside", isValidObjectStorageName, QStringLiteral("a\tb"), false},
        {"name with a line break inside", isValidObjectStorageName, QStringLiteral("a\nb"), false},
        {"name with DEL", isValidObjectStorageName, QStringLiteral("a\x7f"), false},
        {"empty name", isValidObjectStorageName, QString(), false},
        {"region", isValidObjectStorageRegion, QStringLiteral("eu-west-1"), true},
        {"region 128", isValidObjectStorageRegion, QString(128, QLatin1Char('a')), true},
        {"region 129", isValidObjectStorageRegion, QString(129, QLatin1Char('a')), false},
        {"upper-case region", isValidObjectStorageRegion, QStringLiteral("EU-west-1"), false},
        {"region leading dash", isValidObjectStorageRegion, QStringLiteral("-eu"), false},
        {"region trailing dash", isValidObjectStorageRegion, QStringLiteral("eu-"), false},
        {"region with underscore", isValidObjectStorageRegion, QStringLiteral("eu_west"), false},
        {"empty region", isValidObjectStorageRegion, QString(), false},
        {"bucket", isValidObjectStorageBucket, QStringLiteral("my.bucket"), true},
        {"bucket 63", isValidObjectStorageBucket, QString(63, QLatin1Char('b')), true},
        {"bucket 64", isValidObjectStorageBucket, QString(64, QLatin1Char('b')), false},
        {"bucket too short", isValidObjectStorageBucket, QStringLiteral("ab"), false},
        {"bucket double dot", isValidObjectStorageBucket, QStringLiteral("a..b"), false},
        {"bucket dash dot", isValidObjectStorageBucket, QStringLiteral("a-.b"), false},
        {"bucket dot dash", isValidObjectStorageBucket, QStringLiteral("a.-b"), false},
        {"bucket leading dot", isValidObjectStorageBucket, QStringLiteral(".ab"), false},
        {"bucket trailing dash", isValidObjectStorageBucket, QStringLiteral("ab-"), false},
        {"bucket upper case", isValidObjectStorageBucket, QStringLiteral("My.Bucket"), false},
        {"bucket lower-case letters above ASCII", isValidObjectStorageBucket, QStringLiteral("bücher"), true},
        {"bucket upper-case letter above ASCII", isValidObjectStorageBucket, QStringLiteral("bÜcher"), false},
        {"bucket with slash", isValidObjectStorageBucket, QStringLiteral("a/b"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.rule(c.value), c.valid) << c.what;
    // The bucket rule refuses upper case and doesn't convert it, so a caller that accepts
    // "My.Bucket" has to lower-case it before asking.
    EXPECT_TRUE(isValidObjectStorageBucket(QStringLiteral("My.Bucket").toLower()));
}

// Surrounding blanks and outer slashes are removed and backslashes count as slashes, so the first
// row turns into "a/b". Inside the prefix nothing is repaired: an empty, "." or ".." segment
// refuses it.
TEST(RecipientFieldRules, PrefixNormalisation)
{
    const struct {
        QString input;
        // Needed beside the text, because a valid empty prefix and a refused one both return an
        // empty string: "/" gives true, "a//b" gives false.
        bool ok;
        QString expected;
    } cases[] = {
        {QStringLiteral(" \\a\\b/ "), true, QStringLiteral("a/b")},
        {QString(), true, QString()},
        {QStringLiteral("/"), true, QString()},
        {QStringLiteral("//x//"), true, QStringLiteral("x")},
        {QStringLiteral("in/bound"), true, QStringLiteral("in/bound")},
        {QString(512, QLatin1Char('p')), true, QString(512, QLatin1Char('p'))},
        {QString(513, QLatin1Char('p')), false, QString()},
        {QStringLiteral("a//b"), false, QString()},
        {QStringLiteral("a\\\\b"), false, QString()},
        {QStringLiteral("a/./b"), false, QString()},
        {QStringLiteral("../a"), false, QString()},
        {QStringLiteral("a/.."), false, QString()},
        {QStringLiteral("a/b\x01"), false, QString()},
    };
    for (const auto& c : cases) {
        // Starts as the opposite of the expected value, so a function that forgot to set it would
        // fail the row.
        bool ok = !c.ok;
        EXPECT_EQ(normalizeObjectStoragePrefix(c.input, &ok), c.expected) << c.input.toStdString();
        EXPECT_EQ(ok, c.ok) << c.input.toStdString();
    }
}

TEST(RecipientAddressList, CleanSortedDistinctOrEmpty)
{
    // " b" is trimmed and then equals the later "b"; the empty string and the number 3 are
    // dropped. Five elements leave two.
    EXPECT_EQ(objectStorageStringListFromJson(QStringLiteral("[\" b\", \"a\", \"\", \"b\", 3]")),
              (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    // Duplicates are matched by exact case, so "B" and "b" both stay. Sorting goes by character
    // code, which puts "B" (66) before "a" (97).
    EXPECT_EQ(objectStorageStringListFromJson(QStringLiteral("[\"b\",\"B\",\"a\"]")),
              (QStringList{QStringLiteral("B"), QStringLiteral("a"), QStringLiteral("b")}));
    // Broken JSON, an object, a bare string and empty text yield an empty list with no error, so a
    // caller can't tell damaged text from a list that holds nothing.
    EXPECT_TRUE(objectStorageStringListFromJson(QStringLiteral("[")).isEmpty());
    EXPECT_TRUE(objectStorageStringListFromJson(QStringLiteral("{\"a\":\"b\"}")).isEmpty());
    EXPECT_TRUE(objectStorageStringListFromJson(QStringLiteral("\"a\"")).isEmpty());
    EXPECT_TRUE(objectStorageStringListFromJson(QString()).isEmpty());
}

// Fields that could be confused get different values, so that a form reading the wrong one is
// noticed.
VyrnObjectStorageRecipient sample()
{
    VyrnObjectStorageRecipient r;
    r.id = 7;
    r.recipientId = QStringLiteral("OSR0001");
    r.nodeId = QStringLiteral("node-a");
    r.name = QStringLiteral("Archive");
    // Differs from the origin by its trailing slash; this is how the JSON test tells which of the
    // two a form exports.
    r.endpoint = QStringLiteral("https://s3.example.com/");
    r.endpointOrigin = QStringLiteral("https://s3.example.com");
    r.resolvedAddresses = {QStringLiteral("203.1.1.1"), QStringLiteral("2001:4860::1")};
    r.region = QStringLiteral("eu-west-1");
    r.bucket = QStringLiteral("b");
    r.prefix = QStringLiteral("p/q");
    r.configVersion = 4;
    r.enabled = true;
    return r;
}

// Checks three JSON forms of one record, which differ in what they reveal and in what "endpoint"
// means.
TEST(RecipientJson, SummaryViewsAndSnapshot)
{
    VyrnObjectStorageRecipient r = sample();
    EXPECT_EQ(objectStorageTargetSummary(r), QStringLiteral("b/p/q"));

    const QJsonObject view = objectStorageRecipientJson(r);
    // An exact key count, so that a field added to this form fails here until someone decides it
    // may leave the service.
    EXPECT_EQ(view.keys().size(), 11);
    // Here "endpoint" carries the normalised origin; the snapshot below uses the same key for the
    // stored text with its slash.
    EXPECT_EQ(view.value(QStringLiteral("endpoint")).toString(), r.endpointOrigin);
    EXPECT_EQ(view.value(QStringLiteral("targetSummary")).toString(), QStringLiteral("b/p/q"));
    EXPECT_EQ(view.value(QStringLiteral("configVersion")).toInt(), 4);
    EXPECT_TRUE(view.value(QStringLiteral("enabled")).toBool());
    EXPECT_EQ(view.value(QStringLiteral("recipientType")).toString(), QStringLiteral("object_storage"));
    EXPECT_EQ(view.value(QStringLiteral("nodeId")).toString(), QStringLiteral("node-a"));

    const QJsonObject option = objectStorageRecipientOptionJson(r);
    // The shorter form leaves out endpoint and region. The count also catches a new key that the
    // two checks below wouldn't name.
    EXPECT_EQ(option.keys().size(), 9);
    EXPECT_FALSE(option.contains(QStringLiteral("endpoint")));
    EXPECT_FALSE(option.contains(QStringLiteral("region")));

    const QJsonObject snapshot = objectStorageEndpointSnapshotJson(r);
    EXPECT_EQ(snapshot.value(QStringLiteral("endpoint")).toString(), r.endpoint);
    EXPECT_EQ(snapshot.value(QStringLiteral("endpointOrigin")).toString(), r.endpointOrigin);
    EXPECT_EQ(snapshot.value(QStringLiteral("region")).toString(), r.region);
    // Array comparison respects order, so the addresses must appear as the record holds them.
    EXPECT_EQ(snapshot.value(QStringLiteral("resolvedAddresses")).toArray(),
              QJsonArray::fromStringList(r.resolvedAddresses));
    // Independent of the record's configVersion, which is 4 here.
    EXPECT_EQ(snapshot.value(QStringLiteral("endpointValidationVersion")).toInt(), 1);

    // The summary follows the current fields, and an empty prefix must leave no trailing slash:
    // "b", not "b/".
    r.prefix.clear();
    EXPECT_EQ(objectStorageTargetSummary(r), QStringLiteral("b"));
    EXPECT_EQ(objectStorageRecipientJson(r).value(QStringLiteral("targetSummary")).toString(), QStringLiteral("b"));
}

}  // namespace
