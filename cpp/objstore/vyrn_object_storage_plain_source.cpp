/*
 * Holds one process-wide plain source behind a mutex. Installing replaces it, and each request
 * takes its own copy under the lock and calls that copy, so an empty source is caught before any
 * call.
 */
#include "objstore/vyrn_object_storage_plain_source.h"

#include <mutex>

namespace
{

std::mutex sourceMutex;

VyrnDeliveryPlainSource& plainSource()
{
    static VyrnDeliveryPlainSource source;
    return source;
}

}  // namespace

void installDeliveryPlainSource(VyrnDeliveryPlainSource source)
{
    const std::lock_guard<std::mutex> lock(sourceMutex);
    plainSource() = std::move(source);
}

bool prepareDeliveryPlainFile(const VyrnConfig& config, const QSqlDatabase& db, qint64 filePk, const QString& srcNode,
                              qint64 tenantId, const QString& corpId, const QString& taskId, const QString& fileId,
                              VyrnDeliveryPlainFile* out, QString* err)
{
    // The call runs after the lock is released, so a slow preparation blocks neither other
    // deliveries nor an install; one already running keeps the source it copied.
    VyrnDeliveryPlainSource source;
    {
        const std::lock_guard<std::mutex> lock(sourceMutex);
        source = plainSource();
    }
    if (!source) {
        qCritical("object storage delivery asked for a plain file, but no plain source is installed");
        if (err)
            *err = QStringLiteral("object_storage_plain_source_not_installed");
        return false;
    }
    return source(config, db, filePk, srcNode, tenantId, corpId, taskId, fileId, out, err);
}
