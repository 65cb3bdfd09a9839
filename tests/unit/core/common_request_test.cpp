// Header and cookie lookups of the request helpers, and the workspace state code.
#include "core/vyrn_common.h"

#include <QHash>
#include <QMap>

#include <gtest/gtest.h>

// Checks how request data is looked up by name, and two small rules of the shared types. Header
// names fall back to a search that ignores case, whereas cookie names and workspace states must
// match exactly. A name that is not found gives an empty value and not an error, so a caller
// cannot tell a missing cookie from an empty one.
TEST(CommonRequest, HeaderLookupPrefersExactNameThenIgnoresCase)
{
    QMap<QByteArray, QByteArray> headers;
    headers.insert("cookie", "lower");
    headers.insert("X-Trace", "t1");
    EXPECT_EQ(vyrnHeaderLookup(headers, "Cookie"), QByteArray("lower"));
    EXPECT_EQ(vyrnHeaderLookup(headers, "x-trace"), QByteArray("t1"));
    EXPECT_EQ(vyrnHeaderLookup(headers, "Missing"), QByteArray());
    headers.insert("Cookie", "exact");
    EXPECT_EQ(vyrnHeaderLookup(headers, "Cookie"), QByteArray("exact"));

    // The lookup works on a QHash as well as on a QMap, so it cannot depend on sorted keys.
    QHash<QByteArray, QByteArray> hashed{{"Authorization", "Bearer x"}};
    EXPECT_EQ(vyrnHeaderLookup(hashed, "AUTHORIZATION"), QByteArray("Bearer x"));
}

TEST(CommonRequest, CookieValue)
{
    // Only the first "=" splits a pair, so "a=b" stays whole as a value. A pair without a name, or
    // a name without "=", is skipped and the search goes on.
    struct Case {
        const char* header;
        const char* expected;
    } cases[] = {
        // Names and values are trimmed, the escape is decoded, the first match wins.
        {"  other = 1 ; vyr_download_token = a%2Fb ; vyr_download_token=second", "a/b"},
        {"=vyr_download_token; vyr_download_token", ""},
        {"=x; novalue; vyr_download_token=ok", "ok"},
        {"Vyr_Download_Token=case", ""},
        {"vyr_download_token=%E4%B8%AD", "\xE4\xB8\xAD"},
        {"vyr_download_token=a=b", "a=b"},
        {"", ""},
        {";;;", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cookieValueFromHeader(c.header, "vyr_download_token"), QByteArray(c.expected)) << c.header;
}

TEST(CommonRequest, WorkspaceStateError)
{
    EXPECT_EQ(workspaceStateError(QStringLiteral("closed")), QStringLiteral("workspace_closed"));
    // Only the exact text "closed" has a code of its own; any other state, an empty one included,
    // is reported as not active.
    EXPECT_EQ(workspaceStateError(QStringLiteral("Closed")), QStringLiteral("workspace_not_active"));
    EXPECT_EQ(workspaceStateError(QStringLiteral("archived")), QStringLiteral("workspace_not_active"));
    EXPECT_EQ(workspaceStateError(QString()), QStringLiteral("workspace_not_active"));
    const AuthUser nobody;
    EXPECT_EQ(nobody.plane, QStringLiteral("tenant"));
    EXPECT_EQ(nobody.credentialVersion, 1);
    EXPECT_EQ(nobody.userId, 0);
}
