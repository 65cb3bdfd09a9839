// Operations of storage policy, content cleanup, the user cache and the log export. Their tables exist but their
// behaviour is not part of this build: each answers 500 "not_implemented" and changes nothing.
#include "retention/vyrn_retention_service.h"

#include "gateway/vyrn_http_reply.h"

#include <QMutex>
#include <QMutexLocker>
#include <QUrlQuery>

namespace {

// Gives the common answer of the operations below. Either pointer may be null, and the returned
// object is empty, so callers have to go by the error or the status.
QJsonObject notImplemented(QString* err, int* status)
{
    if (err)
        *err = QStringLiteral("not_implemented");
    if (status)
        *status = 500;
    return QJsonObject();
}

// The mutex guards the hook, which one thread may replace while another is inside
// contentCleanupExecute.
struct CleanupHook {
    QMutex mutex;
    std::function<void()> hook;
};

// Created on first use and shared by the whole process, so a hook outlives the service object it
// was set for.
CleanupHook& cleanupHook()
{
    static CleanupHook h;
    return h;
}

}  // namespace

QJsonObject VyrnRetentionService::storagePolicy(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}

QJsonObject VyrnRetentionService::storagePolicyMod(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}

QJsonObject VyrnRetentionService::storageStatus(const AuthUser&, QString* err, int* status)
{
    return notImplemented(err, status);
}

QJsonObject VyrnRetentionService::contentCleanupDryRun(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}

QJsonObject VyrnRetentionService::contentCleanupExecute(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    // The hook is copied under the lock and called after its release. With the lock held, a hook
    // that calls setContentCleanupHookForTesting would deadlock, and other threads would wait for
    // as long as it runs.
    std::function<void()> hook;
    {
        CleanupHook& h = cleanupHook();
        const QMutexLocker lock(&h.mutex);
        hook = h.hook;
    }
    if (hook)
        hook();
    return notImplemented(err, status);
}

// An empty function removes the hook, since contentCleanupExecute tests it before calling.
void VyrnRetentionService::setContentCleanupHookForTesting(std::function<void()> hook)
{
    CleanupHook& h = cleanupHook();
    const QMutexLocker lock(&h.mutex);
    h.hook = std::move(hook);
}

QJsonObject VyrnRetentionService::contentCleanupStatus(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}

QJsonObject VyrnRetentionService::userCacheSummary(const AuthUser&, QString* err, int* status)
{
    return notImplemented(err, status);
}

QJsonObject VyrnRetentionService::userCacheClear(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}
