// Registry of open content access, keyed "<tenant>:<kind>:<key>". One mutex guards it; callbacks are taken out
// under the mutex and run after it is released, so a callback that closes a socket or takes locks of its own can
// never deadlock against a revocation running on another thread.
#include "task/vyrn_content_access.h"

#include <QHash>

#include <map>
#include <mutex>
#include <utility>

namespace {

struct Registry {
    std::mutex mutex;
    quint64 nextHandle = 1;
    // Callbacks of each key, ordered by handle, which is the registration order.
    QHash<QString, std::map<quint64, std::function<void()>>> byKey;
    QHash<quint64, QString> keyOfHandle;
    QHash<QString, quint64> generations;
};

Registry& registry()
{
    static Registry r;
    return r;
}

// The key of an access entry: tenant, kind "entry", entry key.
QString entryRegistryKey(qint64 tenantId, const QString& entryKey)
{
    return QStringLiteral("%1:%2:%3").arg(QString::number(tenantId), QStringLiteral("entry"), entryKey);
}

} // namespace

quint64 registerEntryAccess(qint64 tenantId, const QString& entryKey, std::function<void()> onRevoked)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const quint64 handle = r.nextHandle++;
    const QString key = entryRegistryKey(tenantId, entryKey);
    r.byKey[key].emplace(handle, std::move(onRevoked));
    r.keyOfHandle.insert(handle, key);
    return handle;
}

void unregisterContentAccess(quint64 handle)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.keyOfHandle.constFind(handle);
    if (it == r.keyOfHandle.constEnd())
        return;
    const auto callbacks = r.byKey.find(it.value());
    if (callbacks != r.byKey.end()) {
        callbacks->erase(handle);
        if (callbacks->empty())
            r.byKey.erase(callbacks);
    }
    r.keyOfHandle.erase(it);
}

void revokeEntryAccess(qint64 tenantId, const QString& entryKey)
{
    const QString key = entryRegistryKey(tenantId, entryKey);
    std::map<quint64, std::function<void()>> removed;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.generations[key] += 1;
        removed = r.byKey.take(key);
        for (const auto& entry : removed)
            r.keyOfHandle.remove(entry.first);
    }
    for (const auto& entry : removed) {
        if (entry.second)
            entry.second();
    }
}

quint64 entryAccessGeneration(qint64 tenantId, const QString& entryKey)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.generations.value(entryRegistryKey(tenantId, entryKey), 0);
}
