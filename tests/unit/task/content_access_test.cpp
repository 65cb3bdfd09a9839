// The registry of open content access: generations, callbacks run once and outside the registry's lock, and the
// separation of tenants and keys. The registry is process-wide, so every test uses keys of its own.
#include "task/vyrn_content_access.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace {

TEST(ContentAccessRegistry, RevocationRaisesTheGenerationOfThatKeyOnly)
{
    // The registry lives as long as the process: read where this run starts instead of assuming zero.
    const QString key = QStringLiteral("share:gen-P1");
    const QString longerKey = QStringLiteral("share:gen-P10");
    const quint64 start = entryAccessGeneration(7, key);
    const quint64 otherTenant = entryAccessGeneration(8, key);
    const quint64 otherKey = entryAccessGeneration(7, longerKey);
    revokeEntryAccess(7, key);  // nothing registered: still counts
    revokeEntryAccess(7, key);
    EXPECT_EQ(entryAccessGeneration(7, key), start + 2);
    EXPECT_EQ(entryAccessGeneration(8, key), otherTenant);
    EXPECT_EQ(entryAccessGeneration(7, longerKey), otherKey);
    EXPECT_EQ(entryAccessGeneration(7, QStringLiteral("share:gen-never-revoked")), 0u);
}

TEST(ContentAccessRegistry, CallbacksRunOnceInRegistrationOrderAfterTheLockIsReleased)
{
    const QString key = QStringLiteral("group:cb-W:1");
    const quint64 start = entryAccessGeneration(3, key);
    QStringList calls;
    quint64 generationSeen = 0;
    registerEntryAccess(3, key, [&] {
        // Reading and registering again from inside a callback needs the registry's lock: it must be free.
        generationSeen = entryAccessGeneration(3, key);
        registerEntryAccess(3, key, [&] { calls << QStringLiteral("late"); });
        calls << QStringLiteral("first");
    });
    registerEntryAccess(3, key, [&] { calls << QStringLiteral("second"); });
    registerEntryAccess(4, key, [&] { calls << QStringLiteral("other-tenant"); });

    revokeEntryAccess(3, key);
    EXPECT_EQ(calls, (QStringList{QStringLiteral("first"), QStringLiteral("second")}));
    EXPECT_EQ(generationSeen, start + 1);  // raised before any callback runs

    // The callbacks were removed; only the one registered during the first revocation is left.
    calls.clear();
    revokeEntryAccess(3, key);
    EXPECT_EQ(calls, QStringList{QStringLiteral("late")});
    calls.clear();
    revokeEntryAccess(3, key);
    EXPECT_TRUE(calls.isEmpty());

    revokeEntryAccess(4, key);
    EXPECT_EQ(calls, QStringList{QStringLiteral("other-tenant")});
}

TEST(ContentAccessRegistry, UnregisteredAccessIsNotCalled)
{
    const QString key = QStringLiteral("share:unreg-P");
    int kept = 0, dropped = 0;
    const quint64 a = registerEntryAccess(5, key, [&] { ++dropped; });
    const quint64 b = registerEntryAccess(5, key, [&] { ++kept; });
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);
    unregisterContentAccess(a);
    unregisterContentAccess(a);       // twice: ignored
    unregisterContentAccess(999999);  // unknown: ignored
    revokeEntryAccess(5, key);
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(kept, 1);
    unregisterContentAccess(b);  // already revoked: ignored
    revokeEntryAccess(5, key);
    EXPECT_EQ(kept, 1);
}

} // namespace
