#include "storage/vyrn_content_ledger.h"

#include <QMutex>
#include <QMutexLocker>

namespace {

QMutex g_mutex;
VyrnContentLedgerService::ResolveHook g_resolve;
VyrnContentLedgerService::RegisterHook g_register;

}  // namespace

VyrnContentLedgerService::VyrnContentLedgerService(const VyrnConfig& configuration, const QSqlDatabase& connection)
    : config(configuration), db(connection)
{
}

void VyrnContentLedgerService::setResolveHookForTesting(ResolveHook hook)
{
    QMutexLocker lock(&g_mutex);
    g_resolve = std::move(hook);
}

void VyrnContentLedgerService::setRegisterHookForTesting(RegisterHook hook)
{
    QMutexLocker lock(&g_mutex);
    g_register = std::move(hook);
}

bool VyrnContentLedgerService::resolveArtifact(qint64 filePk, const QStringList& artifactTypes,
                                               ContentArtifactResolution* out, QString* err)
{
    if (!out || artifactTypes.isEmpty()) {
        if (err)
            *err = QStringLiteral("content_artifact_resolution_request_invalid");
        return false;
    }
    *out = ContentArtifactResolution();
    ResolveHook hook;
    {
        QMutexLocker lock(&g_mutex);
        hook = g_resolve;
    }
    if (hook)
        return hook(filePk, artifactTypes, out, err);
    return true;
}

bool VyrnContentLedgerService::registerTaskFileContent(qint64 taskPk, qint64 filePk, QString* err)
{
    RegisterHook hook;
    {
        QMutexLocker lock(&g_mutex);
        hook = g_register;
    }
    if (hook)
        return hook(taskPk, filePk, err);
    return true;
}
