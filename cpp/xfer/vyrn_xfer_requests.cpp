// The peer-facing transfer request and acknowledgement: not part of this build yet.
#include "xfer/vyrn_xfer_service.h"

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

QJsonObject VyrnXferService::xferReq(const QString&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}

QJsonObject VyrnXferService::xferAck(const QString&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}
