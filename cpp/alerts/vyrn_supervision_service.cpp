#include "alerts/vyrn_supervision_service.h"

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

namespace
{

QJsonObject notImplemented(QString* err, int* status)
{
    if (err)
        *err = QStringLiteral("not_implemented");
    if (status)
        *status = 500;
    return QJsonObject();
}

}  // namespace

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
