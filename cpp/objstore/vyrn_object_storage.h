// The object-storage service: a tenant's S3-compatible recipients on this node (administration, the send form's
// options, the send-time check) and, beside them, the delivery operations. Built per request, per worker pass and
// by the callers of other areas, on the caller's connection; it keeps a copy of the configuration and no state.
//
// Every recipient change is checked completely first (scope, permission, version, field rules, the endpoint policy
// with its host lookup, the node key and the sealing) and then written in one write transaction that ends with its
// audit event; nothing is written when any step fails.
#pragma once

#include "core/vyrn_config.h"
#include "objstore/vyrn_object_storage_credentials.h"
#include "objstore/vyrn_object_storage_endpoint.h"
#include "objstore/vyrn_object_storage_recipient.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

struct AuthUser;

// The candidate query of a delivery claim (binds the current Unix time three times), for its plan; it holds engine
// forms (db/vyrn_sql_forms.h), expanded with vyrnSql before it is prepared.
QString objectStorageClaimCandidateSql();

// "<prefix>" followed by the 32 upper-case hexadecimal digits of a new random UUID.
QString makeObjectStorageId(const char* prefix);

class VyrnObjectStorageService {
public:
    VyrnObjectStorageService(const VyrnConfig& config, QSqlDatabase db);

    // One recipient of the tenant on this node: "object_storage_recipient_lookup_failed:%1" or
    // "object_storage_recipient_not_found". out and hasCredentials may be null.
    bool loadRecipient(qint64 tenantId, const QString& recipientId, VyrnObjectStorageRecipient* out,
                       bool* hasCredentials, QString* err);
    // Opens the recipient's sealed credentials with the node key.
    bool loadObjectStorageCredentials(QSqlDatabase db, qint64 tenantId, qint64 recipientPk, const QString& recipientId,
                                      ObjectStorageCredentials* out, QString* err);
    // The endpoint policy under this node's configuration.
    bool validateObjectStorageEndpointAddresses(const QString& endpoint, QString* origin, QStringList* addresses,
                                                QString* err);
    // Send time: the caller may send, the recipient is enabled, has credentials, and its endpoint still resolves
    // to exactly the stored addresses. out receives the stored recipient.
    bool validateRecipientForSend(const AuthUser& user, const QString& recipientId, VyrnObjectStorageRecipient* out,
                                  QString* err, int* status);

    // Shared steps of the operations.
    bool requestTenantScope(const AuthUser& user, const QJsonObject& body, qint64* tenantId, QString* corpId,
                            QString* err, int* status);
    bool requireRecipientManage(const AuthUser& user, const QJsonObject& body, qint64* tenantId, QString* corpId,
                                QString* err, int* status);
    // One audit event on this service's connection (inside the caller's transaction).
    bool auditOperation(const AuthUser& user, const QString& action, const QString& targetKey, const QString& status,
                        const QString& errorCode, const QJsonObject& details, QString* err);

    // Recipient administration; each answers an empty object with err and status on failure.
    QJsonObject read(const AuthUser& user, const QJsonObject& body, QString* err, int* status);
    QJsonObject search(const AuthUser& user, const QJsonObject& body, QString* err, int* status);
    QJsonObject enabledOptions(const AuthUser& user, const QJsonObject& body, QString* err, int* status);
    QJsonObject create(const AuthUser& user, const QJsonObject& body, QString* err, int* status);
    QJsonObject update(const AuthUser& user, const QJsonObject& body, QString* err, int* status);
    QJsonObject setEnabled(const AuthUser& user, const QJsonObject& body, QString* err, int* status);
    QJsonObject replaceCredentials(const AuthUser& user, const QJsonObject& body, QString* err, int* status);

    // Delivery control: the delivery of one task, named by "taskId" and/or "jobId" (both must name the same one),
    // read by the task's creator or a holder of "object-storage-recipient:manage"; a retry re-queues an ended job,
    // a cancel marks a waiting or running one for the worker. Each audits itself inside its transaction.
    QJsonObject deliveryRead(const AuthUser& user, const QJsonObject& body, QString* err, int* status);
    QJsonObject deliveryRetry(const AuthUser& user, const QJsonObject& body, QString* err, int* status);
    QJsonObject deliveryCancel(const AuthUser& user, const QJsonObject& body, QString* err, int* status);

    // The status object of the task's job; {} without error when the task has none, {} with err when reading
    // failed. Its two statements are kept by the connection, so a list reuses them row after row.
    QJsonObject deliveryStatusForTask(qint64 tenantId, qint64 taskPk, QString* err);
    // Creates (or confirms, when an identical one exists) the task's delivery job and its file rows inside the
    // caller's write transaction; opens, commits and rolls back nothing.
    bool createObjectStorageDelivery(qint64 taskPk, QString* err);

    // One audit event of a delivery job's outcome (category "transfer"), on the given connection.
    bool writeObjectDeliveryAudit(QSqlDatabase db, qint64 taskPk, const QString& jobId, const QString& recipientId,
                                  const QString& action, const QString& status, const QString& errorCode,
                                  QJsonObject details, QString* err);
    // Extends the running job's lease held under this token to now + max(leaseSeconds, 30).
    bool renewLease(QSqlDatabase db, qint64 jobPk, const QString& leaseToken, int leaseSeconds, QString* err);

    // One pass of the delivery worker: claims up to maxJobs (at least 1) due jobs under a lease for `owner` (empty:
    // "object-storage-worker") and processes each; a job whose processing could not record an outcome is put back
    // on the road and ends the pass. The number processed, or -1 when the pass failed before processing any; err
    // is left untouched by a pass that does not fail.
    int runOnce(const QString& owner, int maxJobs, QString* err);
    // Works one job this worker has just leased, file by file, and records its outcome: delivered, waiting,
    // failed or cancelled. False when no outcome could be recorded (err says why, except after a stopped
    // transfer).
    bool processOneJob(qint64 jobPk, const QString& leaseToken, QString* err);

    const VyrnConfig& configuration() const
    {
        return config;
    }
    QSqlDatabase database() const
    {
        return db;
    }

private:
    struct DeliveryLookup;
    bool findDelivery(const AuthUser& user, const QJsonObject& body, DeliveryLookup* out, QJsonObject* status,
                      QString* err, int* httpStatus);

    VyrnConfig config;
    QSqlDatabase db;
};
