#include "alerts/vyrn_alert_service.h"

VyrnAlertService::VyrnAlertService(const VyrnConfig& configuration, QSqlDatabase connection)
    : config(configuration), db(std::move(connection))
{
}

int VyrnAlertService::evaluateNewEvents(int limit, QString* err)
{
    Q_UNUSED(limit);
    Q_UNUSED(err);
    return 0;
}

VyrnSupervisionService::VyrnSupervisionService(const VyrnConfig& configuration, QSqlDatabase connection)
    : config(configuration), db(std::move(connection))
{
}

QJsonObject VyrnSupervisionService::autoSync(const QJsonObject& request, QString* err, int* status)
{
    Q_UNUSED(request);
    if (status)
        *status = 200;
    if (!config.supervision.sync.enabled)
        return QJsonObject{{QStringLiteral("skipped"), true},
                           {QStringLiteral("reason"), QStringLiteral("supervision_sync_disabled")}};
    if (err)
        *err = QStringLiteral("supervision_sync_unavailable");
    if (status)
        *status = 503;
    return QJsonObject();
}

namespace {

QJsonObject notImplemented(QString* err, int* status)
{
    if (err)
        *err = QStringLiteral("not_implemented");
    if (status)
        *status = 500;
    return QJsonObject();
}

}  // namespace

QJsonObject VyrnAlertService::policiesRead(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}

QJsonObject VyrnAlertService::policiesUpdate(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}

QJsonObject VyrnAlertService::eventsSearch(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}

QJsonObject VyrnSupervisionService::nodeAdd(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}

QJsonObject VyrnSupervisionService::nodeDel(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}

QJsonObject VyrnSupervisionService::nodeMod(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}

QJsonObject VyrnSupervisionService::nodeSrh(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}

QJsonObject VyrnSupervisionService::logSrh(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}

QJsonObject VyrnSupervisionService::logSync(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}

QJsonObject VyrnSupervisionService::logPull(const QString&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}
