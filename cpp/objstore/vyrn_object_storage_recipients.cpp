// The recipient administration operations of VyrnObjectStorageService.
#include "objstore/vyrn_object_storage.h"

#include "core/vyrn_common.h"
#include "db/vyrn_sql_forms.h"
#include "org/vyrn_permission.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace
{

// Single way out for errors: stores the code and HTTP status where the caller gave pointers and
// returns an empty object. The empty object alone says nothing about the reason, so callers read
// err and status.
QJsonObject failed(QString* err, int* status, const QString& code, int httpStatus)
{
    if (err)
        *err = code;
    if (status)
        *status = httpStatus;
    return QJsonObject();
}

QString recipientIdFrom(const QJsonObject& body)
{
    // Only a string or number under recipientId is used. When it is missing, null or of another
    // type, "id" is read instead. An empty string still counts as a string, so {"recipientId": "",
    // "id": "X"} does not fall back to X.
    const QJsonValue v = body.value(QStringLiteral("recipientId"));
    if (v.isString() || v.isDouble())
        return jsonStringValue(body, QStringLiteral("recipientId"), QString());
    return jsonStringValue(body, QStringLiteral("id"), QString());
}

// The text form stored in resolved_addresses_json, which readObjectStorageRecipientRow parses back
// into a list. An empty list is written as "[]".
QString addressesJson(const QStringList& addresses)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(addresses)).toJson(QJsonDocument::Compact));
}

qint64 nowSeconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

// The reply form shared by reading, searching and the changes. It tells whether credentials exist
// but carries none of their content.
QJsonObject recipientReply(const VyrnObjectStorageRecipient& recipient, bool hasCredentials)
{
    QJsonObject out = objectStorageRecipientJson(recipient);
    out.insert(QStringLiteral("hasCredentials"), hasCredentials);
    return out;
}

// Rolls back unless commit() was called.
class WriteTransaction
{
  public:
    // Keeps a reference, so the database handle must outlive this object. Nothing is begun until
    // begin() is called.
    explicit WriteTransaction(QSqlDatabase& db) : db_(db)
    {
    }
    // Covers each return between begin() and a successful commit(), which lets the operations
    // leave on an error without their own rollback. Queries declared after the transaction object
    // are destroyed before it, so their statements are gone by the time the rollback runs.
    ~WriteTransaction()
    {
        if (open_)
            db_.rollback();
    }
    bool begin(const QString& code, QString* err)
    {
        // When the start fails, open_ stays false and the destructor does not roll back a
        // transaction that was never opened.
        open_ = beginImmediateTransaction(db_, err, code, 5);
        return open_;
    }
    bool commit(const QString& code, QString* err)
    {
        // A failed commit leaves open_ set, so the destructor still rolls back. The error is the
        // step's code, a colon and the driver's text.
        if (!db_.commit()) {
            if (err)
                *err = QStringLiteral("%1:%2").arg(code, db_.lastError().text());
            return false;
        }
        open_ = false;
        return true;
    }

  private:
    QSqlDatabase& db_;
    bool open_ = false;
};

// Common front of the changes: id and version read, the recipient loaded and its version compared.
struct ChangeTarget {
    qint64 tenantId = 0;
    QString corpId;
    // The version the caller last saw. It is compared once after loading and again in the WHERE
    // clause of the change itself.
    int expectedVersion = 0;
    VyrnObjectStorageRecipient recipient;
    bool hasCredentials = false;
};

bool isUniqueViolation(const QString& text)
{
    // Tells a constraint conflict from other failures by the driver's message, since the query
    // error is used only as text here. The match ignores case because drivers spell the word
    // differently.
    return text.contains(QLatin1String("UNIQUE"), Qt::CaseInsensitive);
}

// The credentials sealed under this node's local key for one recipient and key version; the key and the plain text
// live only inside this call.
bool sealCredentials(const VyrnConfig& config, const QJsonObject& credentials, qint64 tenantId,
                     const QString& recipientId, int keyVersion, QByteArray* nonce, QByteArray* ciphertext,
                     QByteArray* tag, QString* err)
{
    const SecureBytes key = loadObjectStorageLocalKey(config.objectStorageRecipients.credentialKeyPath, err);
    if (key.isEmpty())
        return false;
    const SecureBytes plaintext = objectStorageCredentialPlaintext(credentials);
    // Tenant, node, recipient and key version are passed as additional authenticated data. Opening
    // the credentials later needs the same four values, so the key version stored in the row must
    // be the one given here, and a sealed row cannot be moved to another recipient.
    const QByteArray aad = objectStorageCredentialAad(tenantId, config.nodeId, recipientId, keyVersion).toUtf8();
    return encryptObjectStorageCredentials(key.bytes(), plaintext.bytes(), aad, nonce, ciphertext, tag, err);
}

}  // namespace

// Checks the manage permission first, then the id, then loads within the tenant found by the
// permission check, so a caller without the right learns nothing about which ids exist.
QJsonObject VyrnObjectStorageService::read(const AuthUser& user, const QJsonObject& body, QString* err, int* status)
{
    if (status)
        *status = 200;
    qint64 tenantId = 0;
    if (!requireRecipientManage(user, body, &tenantId, nullptr, err, status))
        return QJsonObject();
    const QString recipientId = recipientIdFrom(body);
    if (recipientId.isEmpty())
        return failed(err, status, QStringLiteral("object_storage_recipient_invalid"), 400);
    VyrnObjectStorageRecipient recipient;
    bool hasCredentials = false;
    QString loadErr;
    // The status is derived from the error code: a text containing "lookup_failed" means the query
    // itself went wrong and gives 500, anything else gives 404. Renaming that code in the loader
    // would turn database failures into 404.
    if (!loadRecipient(tenantId, recipientId, &recipient, &hasCredentials, &loadErr))
        return failed(err, status, loadErr, loadErr.contains(QLatin1String("lookup_failed")) ? 500 : 404);
    return recipientReply(recipient, hasCredentials);
}

// Lists the tenant's recipients on this node, enabled or not, filtered by an optional keyword on
// name or bucket. There is no paging.
QJsonObject VyrnObjectStorageService::search(const AuthUser& user, const QJsonObject& body, QString* err, int* status)
{
    if (status)
        *status = 200;
    qint64 tenantId = 0;
    QString corpId;
    if (!requireRecipientManage(user, body, &tenantId, &corpId, err, status))
        return QJsonObject();
    // Bound as a text even when empty (a null text would be bound as NULL and match nothing).
    QString keyword = jsonStringValue(body, QStringLiteral("keyword"), QString());
    if (keyword.isNull())
        keyword = QStringLiteral("");
    // The statement contains {ilike(...)} forms, which are not SQL, so it has to go through
    // vyrnPrepare and not through a plain prepare().
    QSqlQuery q(db);
    // The keyword goes into the pattern as it is: its own "%" and "_" act as wildcards.
    vyrnPrepare(q, QStringLiteral("SELECT %1, EXISTS(SELECT 1 FROM object_storage_recipient_secret s "
                             "WHERE s.recipient_pk = r.id AND s.tenant_id = r.tenant_id), r.created_at, r.updated_at "
                             "FROM object_storage_recipient r WHERE r.tenant_id = ? AND r.node_id = ? "
                             "AND (? = '' OR {ilike(r.name, '%' || ? || '%')} OR {ilike(r.bucket, '%' || ? || '%')}) "
                             "ORDER BY r.name, r.id")
                  .arg(QLatin1String(kObjectStorageRecipientColumns)));
    // The keyword is bound three times: once for the empty test that switches the filter off, once
    // for the name and once for the bucket. The order must follow the question marks.
    q.addBindValue(tenantId);
    q.addBindValue(config.nodeId);
    q.addBindValue(keyword);
    q.addBindValue(keyword);
    q.addBindValue(keyword);
    if (!q.exec())
        return failed(err, status,
                      QStringLiteral("object_storage_recipient_search_failed:%1").arg(q.lastError().text()), 500);
    QJsonArray rows;
    while (q.next()) {
        // The row reader takes columns 0 to 10. What this query appends follows at 11 (secret
        // exists), 12 (created) and 13 (updated), so a longer shared column list would shift these
        // three.
        VyrnObjectStorageRecipient recipient = readObjectStorageRecipientRow(q);
        // The query is already limited to this node, so the configured id is the row's node id.
        recipient.nodeId = config.nodeId;
        QJsonObject row = recipientReply(recipient, q.value(11).toLongLong() != 0);
        row.insert(QStringLiteral("createdAt"), q.value(12).toLongLong());
        row.insert(QStringLiteral("updatedAt"), q.value(13).toLongLong());
        rows.append(row);
    }
    return QJsonObject{{QStringLiteral("corpId"), corpId},
                       {QStringLiteral("nodeId"), config.nodeId},
                       {QStringLiteral("rows"), rows},
                       {QStringLiteral("total"), rows.size()}};
}

// Lists what a sender may choose from. It asks for the send permission, not the manage one, and
// replies with the shorter option form, which leaves out endpoint and region.
QJsonObject VyrnObjectStorageService::enabledOptions(const AuthUser& user, const QJsonObject& body, QString* err,
                                                     int* status)
{
    if (status)
        *status = 200;
    qint64 tenantId = 0;
    QString corpId;
    if (!requestTenantScope(user, body, &tenantId, &corpId, err, status))
        return QJsonObject();
    QString permissionErr;
    // A text left by the permission service replaces the general code, but the status is 403 in
    // both cases.
    if (!VyrnPermissionService(config, db)
             .hasPermission(user, QStringLiteral("object-storage-recipient:send"), &permissionErr))
        return failed(err, status, permissionErr.isEmpty() ? QStringLiteral("permission_denied") : permissionErr, 403);
    QSqlQuery q(db);
    // A recipient without a stored secret is left out even when it is enabled, since a send to it
    // would have no credentials to use. Ordering by id after name keeps equal names in a fixed
    // order.
    q.prepare(QStringLiteral("SELECT %1 FROM object_storage_recipient r "
                             "WHERE r.tenant_id = ? AND r.node_id = ? AND r.enabled = 1 "
                             "AND EXISTS(SELECT 1 FROM object_storage_recipient_secret s "
                             "WHERE s.recipient_pk = r.id AND s.tenant_id = r.tenant_id) "
                             "ORDER BY r.name, r.id")
                  .arg(QLatin1String(kObjectStorageRecipientColumns)));
    q.addBindValue(tenantId);
    q.addBindValue(config.nodeId);
    if (!q.exec())
        return failed(err, status,
                      QStringLiteral("object_storage_recipient_options_failed:%1").arg(q.lastError().text()), 500);
    QJsonArray rows;
    while (q.next()) {
        VyrnObjectStorageRecipient recipient = readObjectStorageRecipientRow(q);
        recipient.nodeId = config.nodeId;
        rows.append(objectStorageRecipientOptionJson(recipient));
    }
    return QJsonObject{{QStringLiteral("corpId"), corpId},
                       {QStringLiteral("nodeId"), config.nodeId},
                       {QStringLiteral("rows"), rows},
                       {QStringLiteral("total"), rows.size()}};
}

// Adds a recipient with its credentials. All checks, the endpoint validation and the encryption
// come before the transaction, so a refusal there leaves the database untouched and the
// transaction spans only the writes. The new recipient starts disabled at version 1 and needs
// setEnabled before it appears among the send options.
QJsonObject VyrnObjectStorageService::create(const AuthUser& user, const QJsonObject& body, QString* err, int* status)
{
    if (status)
        *status = 201;
    qint64 tenantId = 0;
    QString corpId;
    if (!requireRecipientManage(user, body, &tenantId, &corpId, err, status))
        return QJsonObject();

    VyrnObjectStorageRecipient recipient;
    recipient.name = jsonStringValue(body, QStringLiteral("name"), QString());
    const QString endpoint = jsonStringValue(body, QStringLiteral("endpoint"), QString());
    recipient.region = jsonStringValue(body, QStringLiteral("region"), QString());
    // Folded before validation, because the bucket check refuses upper case: "My-Logs" is stored
    // as "my-logs".
    recipient.bucket = jsonStringValue(body, QStringLiteral("bucket"), QString()).toLower();
    bool prefixOk = false;
    recipient.prefix =
        normalizeObjectStoragePrefix(jsonStringValue(body, QStringLiteral("prefix"), QString()), &prefixOk);
    if (!isValidObjectStorageName(recipient.name) || !isValidObjectStorageRegion(recipient.region) ||
        !isValidObjectStorageBucket(recipient.bucket) || !prefixOk)
        return failed(err, status, QStringLiteral("object_storage_recipient_invalid"), 400);

    QString policyErr;
    // Fills the origin and the resolved addresses that are stored with the recipient. A refusal is
    // a 409 with the validator's own code, unlike the 400 for malformed fields.
    if (!validateObjectStorageEndpointAddresses(endpoint, &recipient.endpointOrigin, &recipient.resolvedAddresses,
                                                &policyErr))
        return failed(err, status, policyErr, 409);
    // The origin is stored in place of the text the caller typed, so endpoint and endpointOrigin
    // start out equal.
    recipient.endpoint = recipient.endpointOrigin;

    QJsonObject credentials;
    if (!parseObjectStorageCredentials(body, &credentials, nullptr))
        return failed(err, status, QStringLiteral("object_storage_credentials_invalid"), 400);

    // The id has to exist before sealing, because it is part of the data the ciphertext is bound
    // to.
    recipient.recipientId = makeObjectStorageId("OSR");
    recipient.nodeId = config.nodeId;
    // Mirrors the literal 1 in the INSERT below, as the default enabled = false mirrors its
    // literal 0. The reply is built from this value and not read back, so the two must agree.
    recipient.configVersion = 1;
    QString stepErr;
    QByteArray nonce, ciphertext, tag;
    // The key version 1 given here must match the literal key_version in the secret INSERT.
    if (!sealCredentials(config, credentials, tenantId, recipient.recipientId, 1, &nonce, &ciphertext, &tag, &stepErr))
        return failed(err, status, stepErr, 500);

    WriteTransaction tx(db);
    if (!tx.begin(QStringLiteral("object_storage_recipient_create_begin_failed"), &stepErr))
        return failed(err, status, stepErr, 500);
    // Taken once so that the recipient and its secret carry the same creation and update time.
    const qint64 now = nowSeconds();
    QSqlQuery insert(db);
    insert.prepare(QStringLiteral(
        "INSERT INTO object_storage_recipient (recipient_id, corp_id, tenant_id, node_id, name, endpoint, "
        "endpoint_origin, resolved_addresses_json, endpoint_validation_version, region, bucket, object_prefix, "
        "enabled, config_version, created_by, updated_by, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?, 0, 1, ?, ?, ?, ?) RETURNING id"));
    // Fifteen values for eighteen columns: endpoint_validation_version, enabled and config_version
    // are literals in the statement. The list must keep the order of the remaining columns.
    for (const QVariant& v :
         {QVariant(recipient.recipientId), QVariant(corpId), QVariant(tenantId), QVariant(config.nodeId),
          QVariant(recipient.name), QVariant(recipient.endpoint), QVariant(recipient.endpointOrigin),
          QVariant(addressesJson(recipient.resolvedAddresses)), QVariant(recipient.region), QVariant(recipient.bucket),
          QVariant(recipient.prefix), QVariant(user.userId), QVariant(user.userId), QVariant(now), QVariant(now)})
        insert.addBindValue(v);
    if (!insert.exec()) {
        const QString text = insert.lastError().text();
        // A unique violation is the caller's to solve and gives 409 with a fixed code; other
        // failures give 500 and carry the driver's text.
        if (isUniqueViolation(text))
            return failed(err, status, QStringLiteral("object_storage_recipient_name_conflict"), 409);
        return failed(err, status, QStringLiteral("object_storage_recipient_create_failed:%1").arg(text), 500);
    }
    // The generated row id is needed at once, as recipient_pk of the secret row.
    recipient.id = vyrnInsertReturningId(insert);

    QSqlQuery secret(db);
    secret.prepare(QStringLiteral("INSERT INTO object_storage_recipient_secret (recipient_pk, corp_id, tenant_id, "
                                  "key_version, nonce, ciphertext, authentication_tag, created_at, updated_at) "
                                  "VALUES (?, ?, ?, 1, ?, ?, ?, ?, ?)"));
    for (const QVariant& v : {QVariant(recipient.id), QVariant(corpId), QVariant(tenantId), QVariant(nonce),
                              QVariant(ciphertext), QVariant(tag), QVariant(now), QVariant(now)})
        secret.addBindValue(v);
    // Returning here also undoes the recipient row above, so a failed secret INSERT does not leave
    // a recipient without credentials.
    if (!secret.exec())
        return failed(err, status,
                      QStringLiteral("object_storage_credential_create_failed:%1").arg(secret.lastError().text()), 500);

    // Only the fact that credentials were set goes into the audit details, not their values.
    const QJsonObject details{{QStringLiteral("recipientId"), recipient.recipientId},
                              {QStringLiteral("name"), recipient.name},
                              {QStringLiteral("endpoint"), recipient.endpointOrigin},
                              {QStringLiteral("region"), recipient.region},
                              {QStringLiteral("bucket"), recipient.bucket},
                              {QStringLiteral("prefix"), recipient.prefix},
                              {QStringLiteral("enabled"), false},
                              {QStringLiteral("credentialChanged"), true}};
    // Audited before the commit, so a change whose audit entry cannot be written is rolled back.
    if (!auditOperation(user, QStringLiteral("object_storage_recipient.created"), recipient.recipientId,
                        QStringLiteral("success"), QString(), details, &stepErr))
        return failed(err, status, stepErr, 500);
    if (!tx.commit(QStringLiteral("object_storage_recipient_create_commit_failed"), &stepErr))
        return failed(err, status, stepErr, 500);
    qInfo("object storage recipient created recipient=%s tenant=%lld endpoint=%s", qPrintable(recipient.recipientId),
          tenantId, qPrintable(recipient.endpointOrigin));
    if (status)
        *status = 201;
    return recipientReply(recipient, true);
}

namespace
{

// Scope, permission, id, version (below 1 refused), load and version comparison.
bool loadChangeTarget(VyrnObjectStorageService& service, const AuthUser& user, const QJsonObject& body,
                      ChangeTarget* target, QString* err, int* status, bool extraInvalid = false)
{
    if (!service.requireRecipientManage(user, body, &target->tenantId, &target->corpId, err, status))
        return false;
    const QString recipientId = recipientIdFrom(body);
    target->expectedVersion = jsonIntValue(body, QStringLiteral("expectedVersion"), 0);
    // expectedVersion is 0 when the body leaves it out, so a missing version is refused with 400
    // and cannot pass as "any version". extraInvalid lets the caller add a check of its own that
    // is reported the same way, before anything is loaded.
    if (recipientId.isEmpty() || target->expectedVersion < 1 || extraInvalid) {
        failed(err, status, QStringLiteral("object_storage_recipient_invalid"), 400);
        return false;
    }
    QString loadErr;
    if (!service.loadRecipient(target->tenantId, recipientId, &target->recipient, &target->hasCredentials, &loadErr)) {
        failed(err, status, loadErr, loadErr.contains(QLatin1String("lookup_failed")) ? 500 : 404);
        return false;
    }
    // Early refusal of an outdated caller. It does not replace the version test in the UPDATE,
    // since another change can still commit between this load and that statement.
    if (target->recipient.configVersion != target->expectedVersion) {
        failed(err, status, QStringLiteral("object_storage_recipient_revision_conflict"), 409);
        return false;
    }
    return true;
}

}  // namespace

// Changes the descriptive fields and the endpoint. Fields left out keep their stored values, and
// the merged result is validated as a whole. The enabled flag and the credentials are not touched,
// so an enabled recipient stays enabled with its new target.
QJsonObject VyrnObjectStorageService::update(const AuthUser& user, const QJsonObject& body, QString* err, int* status)
{
    if (status)
        *status = 200;
    ChangeTarget target;
    if (!loadChangeTarget(*this, user, body, &target, err, status))
        return QJsonObject();
    VyrnObjectStorageRecipient next = target.recipient;
    // Presence of the key decides, not its content. Leaving out "name" keeps the stored name,
    // while {"name": ""} supplies an empty one and fails with 400. In the same way {"prefix": ""}
    // clears the prefix.
    const auto supplied = [&body](const char* key, const QString& stored) {
        const QString name = QString::fromLatin1(key);
        return body.contains(name) ? jsonStringValue(body, name, QString()) : stored;
    };
    next.name = supplied("name", next.name);
    const QString endpoint = supplied("endpoint", next.endpoint);
    next.region = supplied("region", next.region);
    next.bucket = body.contains(QStringLiteral("bucket")) ? supplied("bucket", next.bucket).toLower() : next.bucket;
    bool prefixOk = false;
    next.prefix = normalizeObjectStoragePrefix(supplied("prefix", next.prefix), &prefixOk);
    if (!isValidObjectStorageName(next.name) || !isValidObjectStorageRegion(next.region) ||
        !isValidObjectStorageBucket(next.bucket) || !prefixOk)
        return failed(err, status, QStringLiteral("object_storage_recipient_invalid"), 400);
    QString stepErr;
    // Runs even when the body has no endpoint. The stored one is then validated again and its
    // addresses are refreshed, so a change of name alone can be refused with 409 because of the
    // endpoint.
    if (!validateObjectStorageEndpointAddresses(endpoint, &next.endpointOrigin, &next.resolvedAddresses, &stepErr))
        return failed(err, status, stepErr, 409);
    next.endpoint = next.endpointOrigin;
    // Computed here for the audit entry and the reply. It equals config_version + 1 in the UPDATE
    // because the WHERE clause accepts only a row still at expectedVersion.
    next.configVersion = target.expectedVersion + 1;

    WriteTransaction tx(db);
    if (!tx.begin(QStringLiteral("object_storage_recipient_update_begin_failed"), &stepErr))
        return failed(err, status, stepErr, 500);
    QSqlQuery q(db);
    q.prepare(QStringLiteral(
        "UPDATE object_storage_recipient SET name = ?, endpoint = ?, endpoint_origin = ?, resolved_addresses_json = ?, "
        "endpoint_validation_version = 1, region = ?, bucket = ?, object_prefix = ?, "
        "config_version = config_version + 1, updated_by = ?, updated_at = ? "
        "WHERE id = ? AND tenant_id = ? AND node_id = ? AND config_version = ?"));
    // Nine values for the SET part, then four for the WHERE part, in the order of the question
    // marks.
    for (const QVariant& v :
         {QVariant(next.name), QVariant(next.endpoint), QVariant(next.endpointOrigin),
          QVariant(addressesJson(next.resolvedAddresses)), QVariant(next.region), QVariant(next.bucket),
          QVariant(next.prefix), QVariant(user.userId), QVariant(nowSeconds()), QVariant(next.id),
          QVariant(target.tenantId), QVariant(config.nodeId), QVariant(target.expectedVersion)})
        q.addBindValue(v);
    if (!q.exec()) {
        const QString text = q.lastError().text();
        if (isUniqueViolation(text))
            return failed(err, status, QStringLiteral("object_storage_recipient_name_conflict"), 409);
        return failed(err, status, QStringLiteral("object_storage_recipient_update_failed:%1").arg(text), 500);
    }
    // Settles the race between two changes. Both load version 4; the first UPDATE moves the row to
    // 5; the second looks for version 4, matches no row and gets 409 in place of overwriting the
    // first. A row deleted in between ends the same way.
    if (q.numRowsAffected() != 1)
        return failed(err, status, QStringLiteral("object_storage_recipient_revision_conflict"), 409);

    const QJsonObject details{{QStringLiteral("recipientId"), next.recipientId},
                              {QStringLiteral("beforeVersion"), target.expectedVersion},
                              {QStringLiteral("afterVersion"), next.configVersion},
                              {QStringLiteral("name"), next.name},
                              {QStringLiteral("endpoint"), next.endpointOrigin},
                              {QStringLiteral("region"), next.region},
                              {QStringLiteral("bucket"), next.bucket},
                              {QStringLiteral("prefix"), next.prefix},
                              {QStringLiteral("credentialChanged"), false}};
    if (!auditOperation(user, QStringLiteral("object_storage_recipient.updated"), next.recipientId,
                        QStringLiteral("success"), QString(), details, &stepErr))
        return failed(err, status, stepErr, 500);
    if (!tx.commit(QStringLiteral("object_storage_recipient_update_commit_failed"), &stepErr))
        return failed(err, status, stepErr, 500);
    qInfo("object storage recipient updated recipient=%s tenant=%lld version=%d", qPrintable(next.recipientId),
          target.tenantId, next.configVersion);
    return recipientReply(next, target.hasCredentials);
}

// Switches a recipient on or off. Enabling demands stored credentials and an endpoint that passes
// validation now; disabling demands neither, so a recipient whose endpoint no longer passes can
// still be turned off. Asking for the state it already has is still a change and raises the
// version.
QJsonObject VyrnObjectStorageService::setEnabled(const AuthUser& user, const QJsonObject& body, QString* err,
                                                 int* status)
{
    if (status)
        *status = 200;
    const QJsonValue enabledValue = body.value(QStringLiteral("enabled"));
    ChangeTarget target;
    // toBool() gives false for anything that is not a boolean, so without this check a missing
    // "enabled" or the string "true" would disable the recipient. Such a body gets 400.
    if (!loadChangeTarget(*this, user, body, &target, err, status, !enabledValue.isBool()))
        return QJsonObject();
    VyrnObjectStorageRecipient next = target.recipient;
    next.enabled = enabledValue.toBool();
    QString stepErr;
    if (next.enabled) {
        if (!target.hasCredentials)
            return failed(err, status, QStringLiteral("object_storage_credentials_missing"), 409);
        // Updates origin and addresses in next. When disabling, this is skipped and the UPDATE
        // below writes back the loaded values.
        if (!validateObjectStorageEndpointAddresses(next.endpoint, &next.endpointOrigin, &next.resolvedAddresses,
                                                    &stepErr))
            return failed(err, status, stepErr, 409);
    }
    next.configVersion = target.expectedVersion + 1;

    WriteTransaction tx(db);
    if (!tx.begin(QStringLiteral("object_storage_recipient_enable_begin_failed"), &stepErr))
        return failed(err, status, stepErr, 500);
    QSqlQuery q(db);
    q.prepare(QStringLiteral(
        "UPDATE object_storage_recipient SET enabled = ?, endpoint_origin = ?, resolved_addresses_json = ?, "
        "endpoint_validation_version = 1, config_version = config_version + 1, updated_by = ?, updated_at = ? "
        "WHERE id = ? AND tenant_id = ? AND node_id = ? AND config_version = ?"));
    for (const QVariant& v :
         {QVariant(next.enabled ? 1 : 0), QVariant(next.endpointOrigin),
          QVariant(addressesJson(next.resolvedAddresses)), QVariant(user.userId), QVariant(nowSeconds()),
          QVariant(next.id), QVariant(target.tenantId), QVariant(config.nodeId), QVariant(target.expectedVersion)})
        q.addBindValue(v);
    if (!q.exec())
        return failed(err, status,
                      QStringLiteral("object_storage_recipient_enable_failed:%1").arg(q.lastError().text()), 500);
    if (q.numRowsAffected() != 1)
        return failed(err, status, QStringLiteral("object_storage_recipient_revision_conflict"), 409);

    const QJsonObject details{{QStringLiteral("recipientId"), next.recipientId},
                              {QStringLiteral("beforeVersion"), target.expectedVersion},
                              {QStringLiteral("afterVersion"), next.configVersion},
                              {QStringLiteral("enabled"), next.enabled}};
    // Enabling and disabling are audited as two separate actions, although they share one
    // statement.
    const QString action = next.enabled ? QStringLiteral("object_storage_recipient.enabled")
                                        : QStringLiteral("object_storage_recipient.disabled");
    if (!auditOperation(user, action, next.recipientId, QStringLiteral("success"), QString(), details, &stepErr))
        return failed(err, status, stepErr, 500);
    if (!tx.commit(QStringLiteral("object_storage_recipient_enable_commit_failed"), &stepErr))
        return failed(err, status, stepErr, 500);
    qInfo("object storage recipient %s recipient=%s tenant=%lld version=%d", next.enabled ? "enabled" : "disabled",
          qPrintable(next.recipientId), target.tenantId, next.configVersion);
    return recipientReply(next, target.hasCredentials);
}

// Seals new credentials under the next key version and raises the recipient's config version in
// the same transaction. Name, target and enabled flag stay as they are. It also serves a recipient
// that has no secret row yet.
QJsonObject VyrnObjectStorageService::replaceCredentials(const AuthUser& user, const QJsonObject& body, QString* err,
                                                         int* status)
{
    if (status)
        *status = 200;
    ChangeTarget target;
    if (!loadChangeTarget(*this, user, body, &target, err, status))
        return QJsonObject();
    QJsonObject credentials;
    if (!parseObjectStorageCredentials(body, &credentials, nullptr))
        return failed(err, status, QStringLiteral("object_storage_credentials_invalid"), 400);

    // Read outside the transaction, so the number could be outdated by the time it is written. The
    // config version test at the end catches that, because each replacement raises config_version
    // as well.
    QSqlQuery versionQuery(db);
    versionQuery.prepare(QStringLiteral("SELECT key_version FROM object_storage_recipient_secret "
                                        "WHERE recipient_pk = ? AND tenant_id = ? LIMIT 1"));
    versionQuery.addBindValue(target.recipient.id);
    versionQuery.addBindValue(target.tenantId);
    if (!versionQuery.exec())
        return failed(err, status,
                      QStringLiteral("object_storage_credential_lookup_failed:%1").arg(versionQuery.lastError().text()),
                      500);
    // A stored version 3 gives 4; without a secret row the count starts at 1. The number is fixed
    // before sealing because the ciphertext is bound to it.
    const int keyVersion = versionQuery.next() ? versionQuery.value(0).toInt() + 1 : 1;
    // Ends the SELECT before the transaction starts on the same connection; the query object
    // itself lives until the method returns.
    versionQuery.finish();

    QString stepErr;
    QByteArray nonce, ciphertext, tag;
    if (!sealCredentials(config, credentials, target.tenantId, target.recipient.recipientId, keyVersion, &nonce,
                         &ciphertext, &tag, &stepErr))
        return failed(err, status, stepErr, 500);

    WriteTransaction tx(db);
    if (!tx.begin(QStringLiteral("object_storage_credential_replace_begin_failed"), &stepErr))
        return failed(err, status, stepErr, 500);
    const qint64 now = nowSeconds();
    QSqlQuery secret(db);
    // One statement for both cases: it inserts a first secret or replaces the existing one. On
    // replacement created_at keeps its old value, since it is not in the SET list. Key version,
    // nonce, ciphertext and tag must change together, or the stored credentials could no longer be
    // opened.
    secret.prepare(QStringLiteral(
        "INSERT INTO object_storage_recipient_secret (recipient_pk, corp_id, tenant_id, key_version, nonce, "
        "ciphertext, authentication_tag, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(recipient_pk) DO UPDATE SET key_version = excluded.key_version, nonce = excluded.nonce, "
        "ciphertext = excluded.ciphertext, authentication_tag = excluded.authentication_tag, "
        "updated_at = excluded.updated_at"));
    for (const QVariant& v :
         {QVariant(target.recipient.id), QVariant(target.corpId), QVariant(target.tenantId), QVariant(keyVersion),
          QVariant(nonce), QVariant(ciphertext), QVariant(tag), QVariant(now), QVariant(now)})
        secret.addBindValue(v);
    if (!secret.exec())
        return failed(err, status,
                      QStringLiteral("object_storage_credential_replace_failed:%1").arg(secret.lastError().text()),
                      500);

    // The secret belongs to the recipient's configuration, so replacing it counts as a change:
    // others who hold the old version get a conflict on their next change.
    QSqlQuery q(db);
    q.prepare(QStringLiteral("UPDATE object_storage_recipient SET config_version = config_version + 1, "
                             "updated_by = ?, updated_at = ? "
                             "WHERE id = ? AND tenant_id = ? AND node_id = ? AND config_version = ?"));
    for (const QVariant& v : {QVariant(user.userId), QVariant(now), QVariant(target.recipient.id),
                              QVariant(target.tenantId), QVariant(config.nodeId), QVariant(target.expectedVersion)})
        q.addBindValue(v);
    if (!q.exec())
        return failed(err, status,
                      QStringLiteral("object_storage_credential_version_failed:%1").arg(q.lastError().text()), 500);
    // The secret has already been written at this point, but nothing is committed. Returning on a
    // conflict rolls it back, and the credentials of the concurrent change stay in place.
    if (q.numRowsAffected() != 1)
        return failed(err, status, QStringLiteral("object_storage_recipient_revision_conflict"), 409);

    VyrnObjectStorageRecipient next = target.recipient;
    next.configVersion = target.expectedVersion + 1;
    // Records two different counters: the before and after values are the recipient's config
    // version, credentialVersion is the key version of the secret.
    const QJsonObject details{{QStringLiteral("recipientId"), next.recipientId},
                              {QStringLiteral("beforeVersion"), target.expectedVersion},
                              {QStringLiteral("afterVersion"), next.configVersion},
                              {QStringLiteral("credentialVersion"), keyVersion},
                              {QStringLiteral("credentialChanged"), true}};
    if (!auditOperation(user, QStringLiteral("object_storage_recipient.credentials_replaced"), next.recipientId,
                        QStringLiteral("success"), QString(), details, &stepErr))
        return failed(err, status, stepErr, 500);
    if (!tx.commit(QStringLiteral("object_storage_credential_replace_commit_failed"), &stepErr))
        return failed(err, status, stepErr, 500);
    qInfo("object storage recipient credentials replaced recipient=%s tenant=%lld key_version=%d",
          qPrintable(next.recipientId), target.tenantId, keyVersion);
    // true and not target.hasCredentials, which was loaded before the write and is false for a
    // recipient that has just received its first secret.
    QJsonObject reply = recipientReply(next, true);
    reply.insert(QStringLiteral("credentialsReplaced"), true);
    return reply;
}
