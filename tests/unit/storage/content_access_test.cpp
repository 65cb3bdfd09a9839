// The registry of open content access: generations per key, callbacks run once and outside the registry's lock, the
// separation of tenants and kinds, and eight threads working on one key. The registry is process-wide, so every test
// uses keys of its own and reads generations where it starts.
#include "storage/vyrn_content_access.h"

#include <QStringList>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(ContentAccessRegistry, KeysAndGenerations)
{
    EXPECT_EQ(contentAccessKey(12, QStringLiteral("file"), QStringLiteral("X")), QStringLiteral("12:file:X"));
    const QString f1 = QStringLiteral("gen-F1");
    // A repeated run in the same process finds the counts its earlier runs left.
    const qint64 start = currentFileAccessGeneration(3, f1);
    const qint64 otherTenant = currentFileAccessGeneration(4, f1);
    const qint64 entryKind = currentEntryAccessGeneration(3, f1);
    const qint64 longerId = currentFileAccessGeneration(3, QStringLiteral("gen-F10"));
    const qint64 emptyKey = currentEntryAccessGeneration(0, QString());
    EXPECT_TRUE(fileAccessGenerationUnchanged(3, f1, start));
    revokeFileAccess(3, f1);  // nothing registered: still counts
    EXPECT_FALSE(fileAccessGenerationUnchanged(3, f1, start));
    revokeFileAccess(3, f1);
    EXPECT_EQ(currentFileAccessGeneration(3, f1), start + 2);
    EXPECT_TRUE(fileAccessGenerationUnchanged(3, f1, start + 2));
    // Other tenants and the other kind keep their own counts.
    EXPECT_EQ(currentFileAccessGeneration(4, f1), otherTenant);
    EXPECT_EQ(currentEntryAccessGeneration(3, f1), entryKind);
    EXPECT_TRUE(entryAccessGenerationUnchanged(3, f1, entryKind));
    EXPECT_EQ(currentFileAccessGeneration(3, QStringLiteral("gen-F10")), longerId);
    // Keys that nothing could register still count revocations.
    revokeEntryAccess(0, QString());
    EXPECT_EQ(currentEntryAccessGeneration(0, QString()), emptyKey + 1);
}

TEST(ContentAccessRegistry, CallbacksRunOnceAfterTheGenerationMovedAndOutsideTheLock)
{
    const QString file = QStringLiteral("cb-F");
    const QString entry = QStringLiteral("share:cb-P");
    QStringList calls;
    qint64 generationSeen = -1;
    const qint64 start = currentFileAccessGeneration(5, file);
    registerAccessRevocationCallback(5, file, entry, QStringLiteral("h1"), [&] {
        // Reading and registering again from inside a callback needs the registry's lock: it must be free.
        generationSeen = currentFileAccessGeneration(5, file);
        registerAccessRevocationCallback(5, file, QString(), QStringLiteral("late"), [&] { calls << QStringLiteral("late"); });
        calls << QStringLiteral("h1");
    });
    registerAccessRevocationCallback(5, file, QString(), QStringLiteral("h2"), [&] { calls << QStringLiteral("h2"); });
    registerAccessRevocationCallback(6, file, QString(), QStringLiteral("h3"), [&] { calls << QStringLiteral("tenant6"); });

    revokeFileAccess(5, file);
    calls.sort();
    EXPECT_EQ(calls, (QStringList{QStringLiteral("h1"), QStringLiteral("h2")}));
    EXPECT_EQ(generationSeen, start + 1);
    calls.clear();
    revokeFileAccess(5, file);  // only the callback registered during the first revocation
    EXPECT_EQ(calls, QStringList{QStringLiteral("late")});
    calls.clear();
    revokeFileAccess(5, file);
    EXPECT_TRUE(calls.isEmpty());
    EXPECT_EQ(currentFileAccessGeneration(5, file), start + 3);

    // The copy under the entry key is separate and still there.
    revokeEntryAccess(5, entry);
    EXPECT_EQ(calls, QStringList{QStringLiteral("h1")});
    calls.clear();
    revokeFileAccess(6, file);
    EXPECT_EQ(calls, QStringList{QStringLiteral("tenant6")});
}

TEST(ContentAccessRegistry, RegistrationsThatStoreNothingOrReplace)
{
    const QString file = QStringLiteral("reg-F");
    const QString entry = QStringLiteral("reg-E");
    int runs = 0;
    registerAccessRevocationCallback(0, file, entry, QStringLiteral("h"), [&] { ++runs; });
    registerAccessRevocationCallback(-1, file, entry, QStringLiteral("h"), [&] { ++runs; });
    registerAccessRevocationCallback(7, file, entry, QString(), [&] { ++runs; });
    registerAccessRevocationCallback(7, file, entry, QStringLiteral("h"), std::function<void()>());
    revokeFileAccess(0, file);
    revokeFileAccess(7, file);
    revokeEntryAccess(7, entry);
    EXPECT_EQ(runs, 0);

    // Only the entry key holds a callback registered without a file id.
    registerAccessRevocationCallback(7, QString(), entry, QStringLiteral("h"), [&] { runs += 1; });
    revokeFileAccess(7, QString());
    EXPECT_EQ(runs, 0);
    // The same handle again keeps the later callback only.
    registerAccessRevocationCallback(7, QString(), entry, QStringLiteral("h"), [&] { runs += 10; });
    revokeEntryAccess(7, entry);
    EXPECT_EQ(runs, 10);
}

TEST(ContentAccessRegistry, Unregistration)
{
    const QString file = QStringLiteral("unreg-F");
    const QString entry = QStringLiteral("unreg-E");
    int a = 0, b = 0;
    registerAccessRevocationCallback(8, file, entry, QStringLiteral("a"), [&] { ++a; });
    registerAccessRevocationCallback(8, file, QString(), QStringLiteral("b"), [&] { ++b; });
    unregisterAccessRevocationCallback(8, file, entry, QStringLiteral("unknown"));
    unregisterAccessRevocationCallback(0, file, entry, QStringLiteral("a"));   // tenant 0: ignored
    unregisterAccessRevocationCallback(8, file, entry, QString());             // no handle: ignored
    unregisterAccessRevocationCallback(8, file, QString(), QStringLiteral("a"));  // the file key only
    revokeFileAccess(8, file);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    revokeEntryAccess(8, entry);
    EXPECT_EQ(a, 1);
    // The last handle of a key gone: the key is gone, a later revocation runs nothing.
    registerAccessRevocationCallback(8, file, QString(), QStringLiteral("c"), [&] { ++a; });
    unregisterAccessRevocationCallback(8, file, QString(), QStringLiteral("c"));
    revokeFileAccess(8, file);
    EXPECT_EQ(a, 1);
}

TEST(ContentAccessRegistry, CallbacksThatUnregisterThemselvesOrRevokeAnotherKey)
{
    const QString file = QStringLiteral("reent-F");
    const QString other = QStringLiteral("reent-G");
    int otherRuns = 0, selfRuns = 0;
    const qint64 otherStart = currentFileAccessGeneration(9, other);
    registerAccessRevocationCallback(9, other, QString(), QStringLiteral("o"), [&] { ++otherRuns; });
    registerAccessRevocationCallback(9, file, QString(), QStringLiteral("self"), [&] {
        ++selfRuns;
        unregisterAccessRevocationCallback(9, file, QString(), QStringLiteral("self"));
        revokeFileAccess(9, other);
    });
    revokeFileAccess(9, file);
    EXPECT_EQ(selfRuns, 1);
    EXPECT_EQ(otherRuns, 1);
    EXPECT_EQ(currentFileAccessGeneration(9, other), otherStart + 1);
}

TEST(ContentAccessRegistry, EightThreadsOnOneKeyRunEachStoredCallbackAtMostOnce)
{
    // Each thread registers a callback under its own handle, then either revokes the key or unregisters its handle.
    // Counted: every callback runs at most once; every revocation is counted in the generation; a registration
    // still standing after the last revocation never ran.
    const QString file = QStringLiteral("threads-F");
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    std::vector<std::atomic<int>> runs(kThreads * kRounds);
    std::atomic<int> revocations{0};
    std::vector<std::thread> threads;
    const qint64 start = currentFileAccessGeneration(10, file);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const int slot = t * kRounds + i;
                const QString handle = QStringLiteral("t%1-%2").arg(t).arg(i);
                registerAccessRevocationCallback(10, file, QString(), handle, [&runs, slot] { runs[slot]++; });
                if ((i + t) % 3 == 0) {
                    revokeFileAccess(10, file);
                    ++revocations;
                } else if ((i + t) % 3 == 1) {
                    unregisterAccessRevocationCallback(10, file, QString(), handle);
                }
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(currentFileAccessGeneration(10, file), start + revocations.load());
    int ranBeforeFinal = 0;
    for (const auto& r : runs) {
        EXPECT_LE(r.load(), 1);
        ranBeforeFinal += r.load();
    }
    revokeFileAccess(10, file);
    int ranAfterFinal = 0;
    for (const auto& r : runs) {
        EXPECT_LE(r.load(), 1);
        ranAfterFinal += r.load();
    }
    // Whatever was still registered ran in the final revocation; a second one runs nothing more.
    revokeFileAccess(10, file);
    int ranAtEnd = 0;
    for (const auto& r : runs)
        ranAtEnd += r.load();
    EXPECT_EQ(ranAtEnd, ranAfterFinal);
    EXPECT_GE(ranAfterFinal, ranBeforeFinal);
    // Registrations that were never unregistered all ran once by now.
    int neverUnregistered = 0;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kRounds; ++i)
            if ((i + t) % 3 != 1)
                ++neverUnregistered;
    int ranOfThose = 0;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kRounds; ++i)
            if ((i + t) % 3 != 1)
                ranOfThose += runs[t * kRounds + i].load();
    EXPECT_EQ(ranOfThose, neverUnregistered);
}

}  // namespace
