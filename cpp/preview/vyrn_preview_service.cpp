#include "preview/vyrn_preview_service.h"

#include "core/vyrn_common.h"

#include <QMutex>
#include <QMutexLocker>

namespace
{

QMutex g_hookMutex;
VyrnPreviewService::OpenHook g_openHook;

}  // namespace

VyrnPreviewService::VyrnPreviewService(const VyrnConfig& configuration, const QSqlDatabase& connection)
    : config(configuration), db(connection)
{
}

void VyrnPreviewService::setOpenHookForTesting(const OpenHook& hook)
{
    QMutexLocker lock(&g_hookMutex);
    g_openHook = hook;
}

QJsonObject VyrnPreviewService::open(const AuthUser& caller, const QJsonObject& request, QString* err, int* status)
{
    OpenHook hook;
    {
        QMutexLocker lock(&g_hookMutex);
        hook = g_openHook;
    }
    if (hook)
        return hook(caller, request, err, status);
    if (err)
        *err = QStringLiteral("preview_service_unavailable");
    if (status)
        *status = 503;
    return QJsonObject();
}
