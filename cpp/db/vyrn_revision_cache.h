// The process-wide store of what was computed at a tenant's access revision (db/vyrn_access_revision.h).
#pragma once

#include "db/vyrn_access_revision.h"

#include <QHash>
#include <QReadWriteLock>
#include <QString>

#include <array>
#include <atomic>

// Values kept per key together with the revision they were read at: a lookup answers only when the revision it is
// given is the one stored. Bounded: the keys are spread over shards by hash, and a shard that holds its share of
// the capacity is cleared before the next store. Each shard has its own lock, taken shared by lookups, so readers
// on different keys do not queue behind one another and readers of one key never wait for each other.
template <typename Value>
class VyrnRevisionCache
{
  public:
    explicit VyrnRevisionCache(qsizetype capacity) : perShard_(qMax<qsizetype>(1, capacity / kShards)) {}

    bool find(const QString& key, const VyrnAccessRevision& at, Value* out) const
    {
        const Shard& shard = shardOf(key);
        const QReadLocker lock(&shard.lock);
        const auto it = shard.entries.constFind(key);
        if (it == shard.entries.constEnd() || !(it->at == at))
            return false;
        if (out)
            *out = it->value;
        hits_.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

    // find() without the value and without counting a hit.
    bool holds(const QString& key, const VyrnAccessRevision& at) const
    {
        const Shard& shard = shardOf(key);
        const QReadLocker lock(&shard.lock);
        const auto it = shard.entries.constFind(key);
        return it != shard.entries.constEnd() && it->at == at;
    }

    void store(const QString& key, const VyrnAccessRevision& at, Value value)
    {
        Shard& shard = shardOf(key);
        const QWriteLocker lock(&shard.lock);
        if (shard.entries.size() >= perShard_ && !shard.entries.contains(key))
            shard.entries.clear();
        shard.entries.insert(key, Entry{at, std::move(value)});
    }

    // The value kept at `at`; otherwise read() fills *out and the value is kept at the revision read just before it
    // (nothing is kept when that read gives none, so a change made meanwhile is never stored as current).
    template <typename Read>
    bool findOrRead(const QString& key, const VyrnAccessRevision& at, const QSqlDatabase& db, Value* out, Read read)
    {
        if (find(key, at, out))
            return true;
        const std::optional<VyrnAccessRevision> current = readAccessRevision(db, at.tenantId);
        if (!read())
            return false;
        if (current)
            store(key, *current, *out);
        return true;
    }
    void clear()
    {
        for (Shard& shard : shards_) {
            const QWriteLocker lock(&shard.lock);
            shard.entries.clear();
        }
        hits_.store(0);
    }

    qsizetype size() const
    {
        qsizetype n = 0;
        for (const Shard& shard : shards_) {
            const QReadLocker lock(&shard.lock);
            n += shard.entries.size();
        }
        return n;
    }

    qint64 hits() const { return hits_.load(); }

  private:
    static constexpr int kShards = 16;
    struct Entry {
        VyrnAccessRevision at;
        Value value;
    };
    struct Shard {
        mutable QReadWriteLock lock;
        QHash<QString, Entry> entries;
    };
    const Shard& shardOf(const QString& key) const { return shards_[qHash(key) % kShards]; }
    Shard& shardOf(const QString& key) { return shards_[qHash(key) % kShards]; }

    const qsizetype perShard_;
    std::array<Shard, kShards> shards_;
    mutable std::atomic<qint64> hits_{0};
};
