#include "objstore/vyrn_object_storage.h"

QString objectStorageTargetSummary(const VyrnObjectStorageRecipient& recipient)
{
    if (recipient.prefix.isEmpty())
        return recipient.bucket;
    return QStringLiteral("%1/%2").arg(recipient.bucket, recipient.prefix);
}

QJsonObject objectStorageRecipientOptionJson(const VyrnObjectStorageRecipient& recipient)
{
    QJsonObject out;
    out.insert(QStringLiteral("recipientId"), recipient.recipientId);
    out.insert(QStringLiteral("name"), recipient.name);
    out.insert(QStringLiteral("bucket"), recipient.bucket);
    out.insert(QStringLiteral("prefix"), recipient.prefix);
    out.insert(QStringLiteral("targetSummary"), objectStorageTargetSummary(recipient));
    out.insert(QStringLiteral("enabled"), recipient.enabled);
    out.insert(QStringLiteral("configVersion"), recipient.configVersion);
    out.insert(QStringLiteral("recipientType"), QStringLiteral("object_storage"));
    out.insert(QStringLiteral("nodeId"), recipient.nodeId);
    return out;
}

QJsonObject objectStorageEndpointSnapshotJson(const VyrnObjectStorageRecipient& recipient)
{
    QJsonObject out = objectStorageRecipientOptionJson(recipient);
    out.insert(QStringLiteral("endpoint"), recipient.endpoint);
    out.insert(QStringLiteral("region"), recipient.region);
    out.insert(QStringLiteral("endpointOrigin"), recipient.endpointOrigin);
    out.insert(QStringLiteral("resolvedAddresses"), recipient.resolvedAddresses);
    out.insert(QStringLiteral("endpointValidationVersion"), recipient.endpointValidationVersion);
    return out;
}

VyrnObjectStorageService::VyrnObjectStorageService(const VyrnConfig& configuration, QSqlDatabase connection)
    : config(configuration), db(std::move(connection))
{
}

bool VyrnObjectStorageService::validateRecipientForSend(const AuthUser&, const QString&,
                                                        VyrnObjectStorageRecipient* recipient, QString* err,
                                                        int* status)
{
    if (recipient)
        *recipient = VyrnObjectStorageRecipient();
    if (err)
        *err = QStringLiteral("object_storage_unavailable");
    if (status)
        *status = 503;
    return false;
}

QJsonObject VyrnObjectStorageService::deliveryStatusForTask(qint64, qint64, QString*)
{
    return QJsonObject();
}

bool VyrnObjectStorageService::createObjectStorageDelivery(qint64, QString* err)
{
    if (err)
        *err = QStringLiteral("object_storage_unavailable");
    return false;
}
