#include "modules/vyrn_health.h"

QJsonObject vyrnLivenessPayload() {
    return QJsonObject{
        {QStringLiteral("status"), QStringLiteral("ok")},
        {QStringLiteral("protocol"), QStringLiteral("vyr-liveness-v2")},
    };
}
