#include "modules/vyrn_module_capability.h"

QJsonObject VyrnModuleCapabilityService::healthCheck(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                     int* status) const
{
    // The live probes are not part of this build: the route is bound so that its gate and body handling serve
    // already, and it answers a clear error rather than a health it never measured.
    Q_UNUSED(caller);
    Q_UNUSED(body);
    if (err)
        *err = QStringLiteral("not_implemented");
    if (status)
        *status = 500;
    return {};
}
