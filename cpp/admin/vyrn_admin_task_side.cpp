// Task-side administration: not part of this build yet; task hiding answers "not_implemented" (500) and touches
// nothing.
#include "admin/vyrn_admin_service.h"

#include "admin/vyrn_admin_support.h"

QJsonObject VyrnAdminService::taskDelete(const AuthUser&, const QJsonObject&, const QString&, QString* err,
                                         int* status)
{
    return adminNotImplemented(err, status);
}
