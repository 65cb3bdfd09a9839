// Object-storage recipients as the send-task flow sees them: the recipient record and its JSON forms are
// complete; recipient validation is not part of this build and refuses with 503 "object_storage_unavailable", so no
// object-storage task can be created yet.
#pragma once

#include "core/vyrn_config.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

struct AuthUser;

struct VyrnObjectStorageRecipient {
    QString recipientId;
    int configVersion = 0;
    QString name;
    QString nodeId;
    QString endpoint;
    QString endpointOrigin;
    QString region;
    QString bucket;
    QString prefix;
    bool enabled = false;
    QJsonArray resolvedAddresses;
    int endpointValidationVersion = 0;
};

// "<bucket>/<prefix>" when a prefix is set, else the bucket.
QString objectStorageTargetSummary(const VyrnObjectStorageRecipient& recipient);
QJsonObject objectStorageRecipientOptionJson(const VyrnObjectStorageRecipient& recipient);
QJsonObject objectStorageEndpointSnapshotJson(const VyrnObjectStorageRecipient& recipient);

class VyrnObjectStorageService {
public:
    VyrnObjectStorageService(const VyrnConfig& config, QSqlDatabase db);

    bool validateRecipientForSend(const AuthUser& caller, const QString& recipientId,
                                  VyrnObjectStorageRecipient* recipient, QString* err, int* status);

    // The task's delivery job; {} without error while no task can have one.
    QJsonObject deliveryStatusForTask(qint64 tenantId, qint64 taskPk, QString* err);
    // "object_storage_unavailable": delivery is not part of this build.
    bool createObjectStorageDelivery(qint64 taskPk, QString* err);

private:
    VyrnConfig config;
    QSqlDatabase db;
};
