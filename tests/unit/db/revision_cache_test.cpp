// The store of what was read at a tenant's access revision: an entry answers only at the revision (and trigger
// state) it was stored with, a store over the capacity clears a shard instead of growing, and readers and writers
// of many keys on several threads at once see only entries that were stored.
#include "db/vyrn_revision_cache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

VyrnAccessRevision at(qint64 revision, qint64 schema = 7)
{
    return VyrnAccessRevision{1, revision, schema};
}

TEST(RevisionCache, AnswersOnlyAtTheRevisionItWasStoredWith)
{
    VyrnRevisionCache<int> cache(1024);
    cache.store(QStringLiteral("k"), at(5), 42);
    int out = 0;
    EXPECT_TRUE(cache.find(QStringLiteral("k"), at(5), &out));
    EXPECT_EQ(out, 42);
    struct Miss {
        const char* what;
        QString key;
        VyrnAccessRevision revision;
    };
    const Miss misses[] = {
        {"another revision", QStringLiteral("k"), at(6)},
        {"another trigger state", QStringLiteral("k"), at(5, 8)},
        {"another tenant", QStringLiteral("k"), VyrnAccessRevision{2, 5, 7}},
        {"another key", QStringLiteral("j"), at(5)},
    };
    for (const Miss& m : misses)
        EXPECT_FALSE(cache.find(m.key, m.revision, &out)) << m.what;
    EXPECT_EQ(cache.hits(), 1);
    // A newer read replaces the entry.
    cache.store(QStringLiteral("k"), at(6), 43);
    EXPECT_FALSE(cache.find(QStringLiteral("k"), at(5), &out));
    EXPECT_TRUE(cache.find(QStringLiteral("k"), at(6), &out));
    EXPECT_EQ(out, 43);
}

TEST(RevisionCache, StaysWithinItsCapacity)
{
    constexpr qsizetype kCapacity = 64;
    VyrnRevisionCache<QString> cache(kCapacity);
    for (int i = 0; i < 10000; ++i) {
        const QString key = QString::number(i);
        cache.store(key, at(i), key);
        ASSERT_LE(cache.size(), kCapacity) << "after " << i;
        QString out;
        ASSERT_TRUE(cache.find(key, at(i), &out));
        ASSERT_EQ(out, key);
    }
    EXPECT_GT(cache.size(), 0);
    cache.clear();
    EXPECT_EQ(cache.size(), 0);
}

TEST(RevisionCache, ThreadsReadingAndStoringAtOnceSeeOnlyStoredEntries)
{
    VyrnRevisionCache<QString> cache(256);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&cache, &wrong, t] {
            for (int i = 0; i < 20000; ++i) {
                const int k = (i * 7 + t) % 500;
                const QString key = QString::number(k);
                if (i % 3 == 0) {
                    cache.store(key, at(k), key);
                    continue;
                }
                QString out;
                if (cache.find(key, at(k), &out) && out != key)
                    ++wrong;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(cache.size(), 256);
    EXPECT_GT(cache.hits(), 0);
}

}  // namespace
