// One non-recursive mutex guards both maps. Callbacks are taken out under it and run after it is released, so a
// callback that closes a socket, takes locks of its own or calls the registry again never deadlocks against a
// revocation on another thread.
#include "storage/vyrn_content_access.h"

#include <QHash>

#include <mutex>
#include <utility>
#include <vector>

namespace {

using Callback = std::function<void()>;
// A key's callbacks in registration order; a key holds few handles, so a list beats a map here.
using Callbacks = std::vector<std::pair<QString, Callback>>;

struct Registry {
    std::mutex mutex;
    QHash<QString, qint64> generations;  // never shrinks
    QHash<QString, Callbacks> callbacks;  // a key is present only while it has a callback
};

Registry& registry()
{
    static Registry r;
    return r;
}

const QString& fileKind()
{
    static const QString kind = QStringLiteral("file");
    return kind;
}

const QString& entryKind()
{
    static const QString kind = QStringLiteral("entry");
    return kind;
}

// Called with the mutex held.
void storeAccessRevocationCallback(Registry& r, const QString& handle, const QString& key, const Callback& callback)
{
    Callbacks& list = r.callbacks[key];
    for (auto& entry : list) {
        if (entry.first == handle) {
            entry.second = callback;
            return;
        }
    }
    list.emplace_back(handle, callback);
}

// Called with the mutex held.
void removeAccessRevocationCallback(Registry& r, const QString& handle, const QString& key)
{
    const auto it = r.callbacks.find(key);
    if (it == r.callbacks.end())
        return;
    Callbacks& list = it.value();
    for (auto entry = list.begin(); entry != list.end(); ++entry) {
        if (entry->first == handle) {
            list.erase(entry);
            break;
        }
    }
    if (list.empty())
        r.callbacks.erase(it);
}

// Called with the mutex held.
Callbacks takeAccessRevocationCallbacks(Registry& r, const QString& key)
{
    return r.callbacks.take(key);
}

qint64 generationOf(const QString& key)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.generations.value(key, 0);
}

void revoke(const QString& key)
{
    Callbacks taken;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.generations[key] += 1;
        taken = takeAccessRevocationCallbacks(r, key);
    }
    for (const auto& entry : taken)
        entry.second();
}

}  // namespace

QString contentAccessKey(qint64 tenantId, const QString& kind, const QString& id)
{
    return QString::number(tenantId) + QLatin1Char(':') + kind + QLatin1Char(':') + id;
}

qint64 currentFileAccessGeneration(qint64 tenantId, const QString& fileId)
{
    return generationOf(contentAccessKey(tenantId, fileKind(), fileId));
}

qint64 currentEntryAccessGeneration(qint64 tenantId, const QString& entryId)
{
    return generationOf(contentAccessKey(tenantId, entryKind(), entryId));
}

bool fileAccessGenerationUnchanged(qint64 tenantId, const QString& fileId, qint64 generation)
{
    return currentFileAccessGeneration(tenantId, fileId) == generation;
}

bool entryAccessGenerationUnchanged(qint64 tenantId, const QString& entryId, qint64 generation)
{
    return currentEntryAccessGeneration(tenantId, entryId) == generation;
}

void registerAccessRevocationCallback(qint64 tenantId, const QString& fileId, const QString& entryId,
                                      const QString& handle, std::function<void()> callback)
{
    if (tenantId <= 0 || handle.isEmpty() || !callback)
        return;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!fileId.isEmpty())
        storeAccessRevocationCallback(r, handle, contentAccessKey(tenantId, fileKind(), fileId), callback);
    if (!entryId.isEmpty())
        storeAccessRevocationCallback(r, handle, contentAccessKey(tenantId, entryKind(), entryId), callback);
}

void unregisterAccessRevocationCallback(qint64 tenantId, const QString& fileId, const QString& entryId,
                                        const QString& handle)
{
    if (tenantId <= 0 || handle.isEmpty())
        return;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!fileId.isEmpty())
        removeAccessRevocationCallback(r, handle, contentAccessKey(tenantId, fileKind(), fileId));
    if (!entryId.isEmpty())
        removeAccessRevocationCallback(r, handle, contentAccessKey(tenantId, entryKind(), entryId));
}

void revokeFileAccess(qint64 tenantId, const QString& fileId)
{
    revoke(contentAccessKey(tenantId, fileKind(), fileId));
}

void revokeEntryAccess(qint64 tenantId, const QString& entryId)
{
    revoke(contentAccessKey(tenantId, entryKind(), entryId));
}
