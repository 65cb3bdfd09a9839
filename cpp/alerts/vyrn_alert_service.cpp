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
