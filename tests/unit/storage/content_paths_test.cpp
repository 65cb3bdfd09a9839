// Path rules of stored content, on real directories: normalisation, containment (case-sensitive, symbolic links
// followed where both paths exist), locator keys and compact JSON text.
#include "storage/vyrn_content_ledger.h"
#include "storage/vyrn_content_paths.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

TEST(ContentPaths, NormalizeRelativePath)
{
    // Leading and trailing separators and outer blanks go, letter case stays. Each ".." cancels
    // one earlier segment, and any left over is kept: "task/a/../../.." loses "a" and "task" and
    // still has one ".." to give. A normalised path can therefore still climb out of its root, so
    // normalising does not replace a containment check.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {" \\task\\a\\..\\b ", "task/b"},
        {"//task//a/./b/", "task/a/b"},
        {"task/a/../../..", ".."},
        {"../x", "../x"},
        {"a/../../x", "../x"},
        {".", ""},
        {"./", ""},
        {"", ""},
        {"  /// ", ""},
        {"a/..", ""},
        {"Task/B", "Task/B"},
    };
    // The streamed input names the failing row, since every row shares this one line.
    for (const auto& c : cases)
        EXPECT_EQ(normalizeRelativePath(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

TEST(ContentPaths, CleanAndAbsolutePaths)
{
    // QString's == treats null and empty text as equal, so these checks accept either for blank
    // input.
    EXPECT_EQ(cleanPathText(QStringLiteral("   ")), QString());
    EXPECT_EQ(cleanPathText(QStringLiteral("C:\\srv\\x\\..\\y")), QStringLiteral("C:/srv/y"));
    EXPECT_EQ(cleanPathText(QStringLiteral("/srv//data/./a/")), QStringLiteral("/srv/data/a"));
    EXPECT_EQ(absoluteCleanPath(QStringLiteral("/srv/data/../x")), QStringLiteral("/srv/x"));
    // A relative path is resolved against the working directory, so the expected value has to be
    // worked out at run time.
    EXPECT_EQ(absoluteCleanPath(QStringLiteral("rel/a")), QDir::cleanPath(QDir::currentPath() + QStringLiteral("/rel/a")));
    // Empty input stays empty; resolving it like other relative text would yield the working
    // directory itself.
    EXPECT_EQ(absoluteCleanPath(QString()), QString());
    EXPECT_TRUE(isPathUnderRoot(QStringLiteral("/srv/data/x"), QStringLiteral("/srv/data")));
    EXPECT_TRUE(isPathUnderRoot(QStringLiteral("/srv/data/x"), QStringLiteral("/srv/data/")));
    // "/srv/database/x" begins with the characters "/srv/data", so a bare prefix test would accept
    // it. The match has to end at a separator.
    EXPECT_FALSE(isPathUnderRoot(QStringLiteral("/srv/database/x"), QStringLiteral("/srv/data")));
    EXPECT_FALSE(isPathUnderRoot(QStringLiteral("/srv/data"), QStringLiteral("/srv/data")));
}

class ContainmentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here makes GoogleTest skip the test body, so tests can rely on both
        // directories being there.
        ASSERT_TRUE(dir.isValid());
        base = dir.path();
        data = base + QStringLiteral("/data");
        ASSERT_TRUE(QDir().mkpath(data + QStringLiteral("/task")));
        ASSERT_TRUE(QDir().mkpath(base + QStringLiteral("/outside")));
    }
    QTemporaryDir dir;
    QString base, data;
};

TEST_F(ContainmentTest, TextAndCanonicalTests)
{
    // One link sits inside the root and leads out of it; the other sits outside and leads to the
    // root.
    ASSERT_TRUE(QFile::link(base + QStringLiteral("/outside"), data + QStringLiteral("/escape")));
    ASSERT_TRUE(QFile::link(data, base + QStringLiteral("/data-link")));
    // "escape" is inside by its text but resolves to the outside directory. "data-link" resolves
    // to the root itself, and a root is not inside itself.
    const struct {
        QString candidate;
        QString root;
        bool inside;
    } cases[] = {
        {data + QStringLiteral("/task"), data, true},
        {data + QStringLiteral("/task/not-yet/x"), data, true},  // does not exist: the text decides
        {data, data, false},
        {data + QStringLiteral("/"), data, false},
        {data + QStringLiteral("/task/.."), data, false},
        {data + QStringLiteral("/../outside"), data, false},
        {data + QStringLiteral("base"), data, false},
        {data + QStringLiteral("/escape"), data, false},  // a link out of the root
        {base + QStringLiteral("/data-link/task"), base + QStringLiteral("/data-link"), true},
        {base + QStringLiteral("/data-link"), data, false},
        {QString(), data, false},
        {data + QStringLiteral("/task"), QString(), false},
        // Another spelling of the root is another directory, whether it exists or not.
        {base + QStringLiteral("/DATA/x"), data, false},
        {data + QStringLiteral("/task"), base + QStringLiteral("/DATA"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isPathInsideRoot(c.candidate, c.root), c.inside) << c.candidate.toStdString();

    // Created only after the table has run, because its rows need DATA to be absent.
    ASSERT_TRUE(QDir().mkpath(base + QStringLiteral("/DATA/x")));
    EXPECT_FALSE(isPathInsideRoot(base + QStringLiteral("/DATA/x"), data));

    EXPECT_EQ(relativePathInsideRoot(data + QStringLiteral("/task/./a//b"), data), QStringLiteral("task/a/b"));
    // An empty result means "not strictly inside", so the escaping link and the root itself look
    // alike to a caller.
    EXPECT_EQ(relativePathInsideRoot(data + QStringLiteral("/escape"), data), QString());
    EXPECT_EQ(relativePathInsideRoot(data, data), QString());
}

TEST(ContentPaths, LocatorKeysFoldCaseAndPreferTheExternalPath)
{
    VyrnConfig config;
    config.dataRoot = QStringLiteral("/srv/Zulvas/data");
    // The default-constructed QSqlDatabase is invalid, so these keys must come from the
    // configuration and arguments alone.
    const VyrnContentLedgerService service(config, QSqlDatabase());
    EXPECT_EQ(artifactLocatorKey(service, QStringLiteral("task/A"), QStringLiteral("/Archive/X/../Y")),
              QStringLiteral("/archive/y"));
    // A blank external path counts as absent, and the key falls back to the data root joined with
    // the normalised relative path.
    EXPECT_EQ(artifactLocatorKey(service, QStringLiteral("\\Task\\A"), QStringLiteral("  ")),
              QStringLiteral("/srv/zulvas/data/task/a"));
    EXPECT_EQ(artifactLocatorKey(service, QStringLiteral("task/a"), QString()),
              artifactLocatorKey(service, QStringLiteral("TASK/A"), QString()));
    // With both paths blank the key is empty, not the key of the data root.
    EXPECT_EQ(artifactLocatorKey(service, QStringLiteral(" "), QString()), QString());
}

TEST(ContentPaths, CompactJsonValueText)
{
    EXPECT_EQ(compactJsonValueText(QJsonArray{1, QStringLiteral("a")}), QStringLiteral("[1,\"a\"]"));
    EXPECT_EQ(compactJsonValueText(QJsonObject{{QStringLiteral("k"), true}}), QStringLiteral("{\"k\":true}"));
    // Only arrays and objects are written out; a number, a string or null becomes an empty object.
    EXPECT_EQ(compactJsonValueText(QJsonValue(5)), QStringLiteral("{}"));
    EXPECT_EQ(compactJsonValueText(QJsonValue(QStringLiteral("text"))), QStringLiteral("{}"));
    EXPECT_EQ(compactJsonValueText(QJsonValue()), QStringLiteral("{}"));
}

}  // namespace
