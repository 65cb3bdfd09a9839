/*
 * Refuses each read before looking at the caller or the body: the optional err and status carry
 * the answer, and the returned object is empty.
 */
#include "modules/vyrn_system_diagnostics.h"

VyrnSystemDiagnosticsService::VyrnSystemDiagnosticsService(const VyrnConfig& configuration, QSqlDatabase connection)
    : config(configuration), db(std::move(connection))
{
}

QJsonObject VyrnSystemDiagnosticsService::read(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    if (err)
        *err = QStringLiteral("not_implemented");
    if (status)
        *status = 500;
    return QJsonObject();
}
