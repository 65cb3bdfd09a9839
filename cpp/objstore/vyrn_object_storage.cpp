/*
 * Looks up a tenant's recipient on this node, opens its sealed credentials, and decides whether a
 * caller may manage recipients or send to one. The send check goes from permission to the stored
 * row to the endpoint policy, whose fresh result must match what the row holds. The manage check
 * settles the tenant scope first and the permission second. The two loaders report only an error
 * text; the send check picks the HTTP status from it.
 */
#include "objstore/vyrn_object_storage.h"

#include "audit/vyrn_audit.h"
#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "org/vyrn_permission.h"
#include "org/vyrn_tenant_scope.h"

#include <QCryptographicHash>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

#include <algorithm>

QString makeObjectStorageId(const char* prefix)
{
    // Id128 leaves out braces and hyphens; only the digits are upper-cased, the prefix keeps its
    // case.
    return QString::fromLatin1(prefix) + QUuid::createUuid().toString(QUuid::Id128).toUpper();
}

VyrnObjectStorageService::VyrnObjectStorageService(const VyrnConfig& configuration, QSqlDatabase connection)
    : config(configuration), db(std::move(connection))
{
}

bool VyrnObjectStorageService::loadRecipient(qint64 tenantId, const QString& recipientId,
                                             VyrnObjectStorageRecipient* out, bool* hasCredentials, QString* err)
{
    QSqlQuery q(db);
    // The EXISTS column follows the shared column list and is read by position 11 below, so a
    // column added to or removed from that list shifts it.
    q.prepare(QStringLiteral("SELECT %1, EXISTS(SELECT 1 FROM object_storage_recipient_secret s "
                             "WHERE s.recipient_pk = r.id AND s.tenant_id = r.tenant_id) "
                             "FROM object_storage_recipient r "
                             "WHERE r.tenant_id = ? AND r.node_id = ? AND r.recipient_id = ? LIMIT 1")
                  .arg(QLatin1String(kObjectStorageRecipientColumns)));
    q.addBindValue(tenantId);
    // A recipient of another node is reported as not found, like one of another tenant.
    q.addBindValue(config.nodeId);
    q.addBindValue(recipientId);
    if (!q.exec()) {
        if (err)
            *err = QStringLiteral("object_storage_recipient_lookup_failed:%1").arg(q.lastError().text());
        return false;
    }
    if (!q.next()) {
        if (err)
            *err = QStringLiteral("object_storage_recipient_not_found");
        return false;
    }
    if (out) {
        *out = readObjectStorageRecipientRow(q);
        out->nodeId = config.nodeId;
    }
    if (hasCredentials)
        *hasCredentials = q.value(11).toLongLong() != 0;
    return true;
}

bool VyrnObjectStorageService::loadObjectStorageCredentials(QSqlDatabase connection, qint64 tenantId,
                                                            qint64 recipientPk, const QString& recipientId,
                                                            ObjectStorageCredentials* out, QString* err)
{
    QSqlQuery q(connection);
    q.prepare(QStringLiteral("SELECT key_version, nonce, ciphertext, authentication_tag "
                             "FROM object_storage_recipient_secret WHERE recipient_pk = ? AND tenant_id = ? LIMIT 1"));
    q.addBindValue(recipientPk);
    q.addBindValue(tenantId);
    if (!q.exec()) {
        if (err)
            *err = QStringLiteral("object_storage_credential_lookup_failed:%1").arg(q.lastError().text());
        return false;
    }
    if (!q.next()) {
        if (err)
            *err = QStringLiteral("object_storage_credentials_missing");
        return false;
    }
    const int keyVersion = q.value(0).toInt();
    const QByteArray nonce = q.value(1).toByteArray();
    const QByteArray ciphertext = q.value(2).toByteArray();
    const QByteArray tag = q.value(3).toByteArray();
    // A missing key file is created by this call with a new key, which cannot open credentials
    // sealed under an earlier one.
    const SecureBytes key = loadObjectStorageLocalKey(config.objectStorageRecipients.credentialKeyPath, err);
    if (key.isEmpty())
        return false;
    // Must be rebuilt from exactly the values used at sealing. A changed node id, recipient id or
    // key version makes the tag check fail, although key and ciphertext are intact.
    const QByteArray aad = objectStorageCredentialAad(tenantId, config.nodeId, recipientId, keyVersion).toUtf8();
    return openObjectStorageCredentials(key.bytes(), aad, nonce, ciphertext, tag, out, err);
}

bool VyrnObjectStorageService::validateObjectStorageEndpointAddresses(const QString& endpoint, QString* origin,
                                                                      QStringList* addresses, QString* err)
{
    return validateObjectStorageEndpointWith(config.objectStorageRecipients, endpoint, origin, addresses, err);
}

bool VyrnObjectStorageService::validateRecipientForSend(const AuthUser& user, const QString& recipientIdIn,
                                                        VyrnObjectStorageRecipient* out, QString* err, int* status)
{
    const QString recipientId = recipientIdIn.trimmed();
    // Unlike in loadRecipient, out is required: the checks below read the recipient from it.
    if (!out || recipientId.isEmpty() || user.tenantId <= 0)
        return refuse(err, status, QStringLiteral("object_storage_recipient_invalid"), 400);
    QString permissionErr;
    // A refusal without an error text becomes "permission_denied"; with one, the text is passed
    // on, also under 403.
    if (!VyrnPermissionService(config, db)
             .hasPermission(user, QStringLiteral("object-storage-recipient:send"), &permissionErr))
        return refuse(err, status, permissionErr.isEmpty() ? QStringLiteral("permission_denied") : permissionErr, 403);
    bool hasCredentials = false;
    QString loadErr;
    // The status hangs on the wording of the code: "object_storage_recipient_lookup_failed:..."
    // gives 500, "object_storage_recipient_not_found" gives 404. From here on out is filled, even
    // when a later check refuses.
    if (!loadRecipient(user.tenantId, recipientId, out, &hasCredentials, &loadErr))
        return refuse(err, status, loadErr, loadErr.contains(QLatin1String("lookup_failed")) ? 500 : 404);
    if (!out->enabled)
        return refuse(err, status, QStringLiteral("object_storage_recipient_disabled"), 409);
    if (!hasCredentials)
        return refuse(err, status, QStringLiteral("object_storage_credentials_missing"), 409);
    QString origin;
    QStringList addresses;
    QString policyErr;
    if (!validateObjectStorageEndpointAddresses(out->endpoint, &origin, &addresses, &policyErr))
        return refuse(err, status, policyErr, 409);
    QStringList stored = out->resolvedAddresses;
    std::sort(stored.begin(), stored.end());
    // One address more or fewer is enough to refuse, as is a different origin.
    if (origin != out->endpointOrigin || addresses != stored)
        return refuse(err, status, QStringLiteral("object_storage_endpoint_dns_changed"), 409);
    return true;
}

bool VyrnObjectStorageService::requestTenantScope(const AuthUser& user, const QJsonObject& body, qint64* tenantId,
                                                  QString* corpId, QString* err, int* status)
{
    VyrnTenantScope scope;
    // The outputs are written only once the scope is settled; err and status come from the scope
    // step.
    if (!tenantScopeFromBody(config, user, body, &scope, err, status))
        return false;
    if (tenantId)
        *tenantId = scope.tenantId;
    if (corpId)
        *corpId = scope.corpId;
    return true;
}

bool VyrnObjectStorageService::requireRecipientManage(const AuthUser& user, const QJsonObject& body, qint64* tenantId,
                                                      QString* corpId, QString* err, int* status)
{
    // Runs before the permission check, so tenantId and corpId may already be set when the
    // permission is refused. They count only when the whole call answers true.
    if (!requestTenantScope(user, body, tenantId, corpId, err, status))
        return false;
    QString permissionErr;
    if (!VyrnPermissionService(config, db)
             .hasPermission(user, QStringLiteral("object-storage-recipient:manage"), &permissionErr))
        return refuse(err, status, permissionErr.isEmpty() ? QStringLiteral("permission_denied") : permissionErr, 403);
    return true;
}

bool VyrnObjectStorageService::auditOperation(const AuthUser& user, const QString& action, const QString& targetKey,
                                              const QString& status, const QString& errorCode,
                                              const QJsonObject& details, QString* err)
{
    AuditEvent event;
    event.eventType = action;
    event.actionKey = action;
    event.eventCategory = QStringLiteral("system");
    // This field holds the SHA-256 of the target key in hexadecimal, not the key itself; equal
    // keys give equal fingerprints, so events on one target can still be matched.
    event.targetFingerprint =
        QString::fromLatin1(QCryptographicHash::hash(targetKey.toUtf8(), QCryptographicHash::Sha256).toHex());
    // Follows the error code, not the status text: a failure recorded without a code is filed as
    // "info".
    event.severity = errorCode.isEmpty() ? QStringLiteral("info") : QStringLiteral("warning");
    // The match is case-sensitive, so a new action that touches credentials needs the lower-case
    // word in its name to be filed as "restricted".
    event.sensitivityLevel =
        action.contains(QLatin1String("credential")) ? QStringLiteral("restricted") : QStringLiteral("sensitive");
    event.corpId = user.corpId;
    event.userId = user.userId;
    event.username = user.username;
    event.tenantId = user.tenantId;
    event.nodeId = config.nodeId;
    event.status = status;
    event.errorCode = errorCode;
    event.details = details;
    return VyrnAuditService(config, db).writeEvent(event, err);
}
