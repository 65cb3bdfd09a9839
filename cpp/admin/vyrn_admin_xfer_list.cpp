// The node transfer list (delete and search): not part of this build yet; both operations answer
// "not_implemented" (501) and touch nothing.
#include "admin/vyrn_admin_service.h"

namespace {

QJsonObject notImplemented(QString* err, int* status)
{
    if (err)
        *err = QStringLiteral("not_implemented");
    if (status)
        *status = 501;
    return {};
}

}  // namespace

QJsonObject VyrnAdminService::xferDel(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}

QJsonObject VyrnAdminService::xferSrh(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}
