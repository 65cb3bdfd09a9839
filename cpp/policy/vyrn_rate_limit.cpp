#include "policy/vyrn_rate_limit.h"

#include "core/vyrn_common.h"

#include <QMutex>
#include <QMutexLocker>

namespace {

QMutex g_seamMutex;
VyrnRateLimitService::Consumer g_consumer;
VyrnRateLimitService::ChunkBytesRule g_chunkBytesRule;

VyrnRateLimitService::Consumer currentConsumer()
{
    QMutexLocker lock(&g_seamMutex);
    return g_consumer;
}

}  // namespace

bool isRateLimitedError(const QString& error)
{
    return error.section(QLatin1Char(':'), 0, 0) == QLatin1String("policy_rate_limited");
}

VyrnRateLimitService::VyrnRateLimitService(const VyrnConfig& configuration, QSqlDatabase connection)
    : config(configuration), db(std::move(connection))
{
}

void VyrnRateLimitService::setConsumerForTesting(Consumer consumer)
{
    QMutexLocker lock(&g_seamMutex);
    g_consumer = std::move(consumer);
}

bool VyrnRateLimitService::consumeUserRequest(const AuthUser& caller, const QString& action, QString* error,
                                              qint64* waitMs)
{
    if (caller.corpId.isEmpty() && config.tenant.corpId.isEmpty())
        return true;
    if (caller.tenantId < 1) {
        if (error)
            *error = QStringLiteral("missing_tenant_id");
        return false;
    }
    if (const Consumer consumer = currentConsumer())
        return consumer(caller, action, error, waitMs);
    // No request-rate policy exists in this build, so no window can be full.
    return true;
}

bool VyrnRateLimitService::cleanup(int limit, int* count, QString* error)
{
    Q_UNUSED(limit);
    Q_UNUSED(error);
    if (count)
        *count = 0;
    return true;
}

void VyrnRateLimitService::setChunkBytesRuleForTesting(ChunkBytesRule rule)
{
    QMutexLocker lock(&g_seamMutex);
    g_chunkBytesRule = std::move(rule);
}

bool VyrnRateLimitService::uploadChunkBytes(const AuthUser& caller, qint64 requestedBytes, qint64* chunkBytes,
                                            QString* error)
{
    if (requestedBytes < 1) {
        if (error)
            *error = QStringLiteral("upload_chunk_size_invalid");
        return false;
    }
    ChunkBytesRule rule;
    {
        QMutexLocker lock(&g_seamMutex);
        rule = g_chunkBytesRule;
    }
    if (rule)
        return rule(caller, requestedBytes, chunkBytes, error);
    if (chunkBytes)
        *chunkBytes = requestedBytes;
    return true;
}
