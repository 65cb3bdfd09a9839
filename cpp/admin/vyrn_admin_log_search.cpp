// The operation-log search over the task ledger is not part of this build: it answers 500 "not_implemented".
#include "admin/vyrn_admin_service.h"

QJsonObject VyrnAdminService::logSrh(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    if (err)
        *err = QStringLiteral("not_implemented");
    if (status)
        *status = 500;
    return QJsonObject();
}
