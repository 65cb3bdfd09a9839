// Schema steps 80 to 81, 83 to 84 and 84 to 85: the per-tenant object-storage back end retired with its stored
// credentials (audited per tenant group before anything is cleared, then securely deleted and checkpointed out of
// the write-ahead log) and its two permissions moved to the storage-management ones; the multipart clean-up flag
// of delivery files; open account approvals retired and the rate-limit scheduling and lease tables.
#include "db/vyrn_db.h"
#include "db/vyrn_db_migrate.h"
#include "db/vyrn_db_schema.h"

#include "core/vyrn_config.h"
#include "core/vyrn_error_kit.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>

namespace {

// The tenant of a back-end row: its own id, else that of the corp's tenant row (whatever its status), else 0.
const char kBackendGroups[] =
    "SELECT corp_id, tenant, COUNT(*) FROM (SELECT b.corp_id AS corp_id, "
    "COALESCE(b.tenant_id, (SELECT tc.id FROM tenant_corp tc WHERE tc.corp_id = b.corp_id ORDER BY tc.id LIMIT 1), 0) "
    "AS tenant FROM object_storage_backend b%1) GROUP BY corp_id, tenant ORDER BY corp_id, tenant";

// The array order matters. Both new permission rows go in first, then role_permission rows are
// copied by selecting the old keys, and only then are the old keys deleted. If the deletes ran
// earlier, the copies would select nothing and roles would lose the page and the menu entry. OR
// IGNORE skips rows that clash with a uniqueness constraint, so entries already present do not
// stop the step. A role holding only 'route:object-storage' ends with only
// 'route:storage-management'.
const char* const kPermissionStatements81[] = {
    "INSERT OR IGNORE INTO permission(permission_key, name, category, description, assignable_scope, "
    "deployment_mode, created_at) VALUES('route:storage-management', '存储管理页面', 'files', "
    "'访问本地存储卷、企业配额与生命周期清理页面', 'tenant', 'any', strftime('%s','now'))",
    "INSERT OR IGNORE INTO permission(permission_key, name, category, description, assignable_scope, "
    "deployment_mode, created_at) VALUES('menu:storage-management', '存储管理菜单', 'files', "
    "'在主导航显示存储管理入口', 'tenant', 'any', strftime('%s','now'))",
    "INSERT OR IGNORE INTO role_permission(role_id, permission_key) "
    "SELECT role_id, 'route:storage-management' FROM role_permission WHERE permission_key = 'route:object-storage'",
    "INSERT OR IGNORE INTO role_permission(role_id, permission_key) "
    "SELECT role_id, 'menu:storage-management' FROM role_permission WHERE permission_key = 'menu:object-storage'",
    "DELETE FROM role_permission WHERE permission_key IN ('route:object-storage','menu:object-storage')",
    "DELETE FROM permission WHERE permission_key IN ('route:object-storage','menu:object-storage')",
};

// Builds the list that migrate84To85 runs from first to last. The approval updates depend on each
// other's order, while the tables and indexes use IF NOT EXISTS and so pass over objects that
// already exist.
QStringList statements84To85()
{
    // This selects requests whose status is already 'retired', so it finds the newly closed ones
    // only after the first UPDATE below has run. Requests retired before this step match as well,
    // and their open nodes and steps are closed too.
    const QString openAccountRequests = QStringLiteral(
        "SELECT request_id FROM approval_request WHERE approval_type = 'account.user' AND status = 'retired'");
    // COALESCE keeps the pause time of a request that was already paused: paused_at 1000 stays
    // 1000, and NULL becomes the current time. Nodes and steps that ended as approved, rejected or
    // cancelled keep that status. The unique index on leases covers only rows with state 'active',
    // so tenant 7 can hold one active upload and one active download at once, but a second active
    // upload is refused until the first changes state. Released and expired leases can pile up
    // without clashing.
    return {
        QStringLiteral("UPDATE approval_request SET status = 'retired', pause_reason = "
                       "'account_user_approval_retired', "
                       "paused_at = COALESCE(paused_at, strftime('%s','now')), updated_at = strftime('%s','now') "
                       "WHERE approval_type = 'account.user' "
                       "AND status NOT IN ('completed','approved','rejected','cancelled','retired')"),
        QStringLiteral("UPDATE approval_node SET status = 'retired', updated_at = strftime('%s','now') "
                       "WHERE request_id IN (%1) AND status NOT IN ('approved','rejected','cancelled','retired')")
            .arg(openAccountRequests),
        QStringLiteral("UPDATE approval_step SET status = 'retired' "
                       "WHERE request_id IN (%1) AND status NOT IN ('approved','rejected','cancelled','retired')")
            .arg(openAccountRequests),
        QStringLiteral("CREATE TABLE IF NOT EXISTS rate_limit_schedule ("
                       "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "corp_id TEXT NOT NULL, "
                       "tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE, "
                       "policy_id TEXT NOT NULL, "
                       "subject_bucket TEXT NOT NULL, "
                       "direction TEXT NOT NULL, "
                       "next_available_at_ms INTEGER NOT NULL, "
                       "updated_at INTEGER NOT NULL, "
                       "UNIQUE(tenant_id, policy_id, subject_bucket, direction)"
                       ")"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_rate_limit_schedule_stale ON "
                       "rate_limit_schedule(next_available_at_ms, id)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS rate_limit_transfer_lease ("
                       "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "lease_id TEXT NOT NULL UNIQUE, "
                       "corp_id TEXT NOT NULL, "
                       "tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE, "
                       "direction TEXT NOT NULL CHECK(direction IN ('upload','download')), "
                       "owner_type TEXT NOT NULL, "
                       "owner_key TEXT NOT NULL, "
                       "owner_process_id INTEGER NOT NULL CHECK(owner_process_id > 0), "
                       "owner_process_identity TEXT NOT NULL, "
                       "expected_bytes INTEGER NOT NULL CHECK(expected_bytes >= 0), "
                       "bytes_per_second INTEGER NOT NULL CHECK(bytes_per_second > 0), "
                       "state TEXT NOT NULL DEFAULT 'active' CHECK(state IN ('active','released','expired')), "
                       "expires_at INTEGER NOT NULL, "
                       "created_at INTEGER NOT NULL, "
                       "released_at INTEGER, "
                       "release_reason TEXT, "
                       "updated_at INTEGER NOT NULL"
                       ")"),
        QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS ux_rate_limit_transfer_lease_active ON "
                       "rate_limit_transfer_lease(tenant_id, direction) WHERE state='active'"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_rate_limit_transfer_lease_expiry ON "
                       "rate_limit_transfer_lease(state, expires_at, id)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS rate_limit_transfer_reservation ("
                       "lease_id TEXT NOT NULL REFERENCES rate_limit_transfer_lease(lease_id) ON DELETE CASCADE, "
                       "policy_id TEXT NOT NULL, "
                       "subject_bucket TEXT NOT NULL, "
                       "direction TEXT NOT NULL, "
                       "limit_value INTEGER NOT NULL CHECK(limit_value > 0), "
                       "window_seconds INTEGER NOT NULL CHECK(window_seconds > 0), "
                       "reserved_from_ms INTEGER NOT NULL, "
                       "reserved_until_ms INTEGER NOT NULL, "
                       "PRIMARY KEY(lease_id, policy_id, subject_bucket, direction)"
                       ")"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_rate_limit_transfer_reservation_schedule ON "
                       "rate_limit_transfer_reservation(policy_id, subject_bucket, direction, reserved_until_ms)"),
        // The tenant's live sessions are counted by the system diagnostics.
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_auth_session_tenant_live ON "
                       "auth_session(tenant_id, revoked_at, expires_at)"),
    };
}

} // namespace

// Groups are appended, so whatever the caller already has in the vector stays. Two rows of corp A,
// one with tenant_id 7 and one with NULL where A's first tenant_corp row has id 7, come back as
// the single group A, 7, 2. A corp without a tenant_corp row gets tenant 0, which
// writeObjectStorageAuditEvent later tries to resolve.
bool readObjectStorageGroups(const QSqlDatabase& db, bool configuredOnly, QVector<ObjectStorageGroup>* groups,
                             QString* failure)
{
    // The alias must match the "b" in kBackendGroups, and the leading space is needed because %1
    // follows that alias directly. Without the filter the placeholder becomes empty and every row
    // is counted.
    const QString where =
        configuredOnly ? QStringLiteral(" WHERE ") + objectStorageConfiguredCondition(QStringLiteral("b")) : QString();
    // Rows land in a local vector first, so a failed read leaves the caller's groups unchanged.
    QVector<QVariantList> rows;
    if (!readAllRows(db, QString::fromLatin1(kBackendGroups).arg(where), {}, &rows, failure))
        return false;
    for (const QVariantList& r : rows)
        groups->append({r.at(0).toString(), r.at(1).toLongLong(), r.at(2).toLongLong()});
    return true;
}

// Only a tenant row with status 0 counts here, unlike the lookup inside kBackendGroups, which
// accepts any status. The corp id is trimmed before it is compared. A caller may pass a null
// tenantId to check only that an active tenant exists.
bool activeTenantOfCorp(const QSqlDatabase& db, const QString& corpId, qint64* tenantId, QString* err)
{
    const QString corp = corpId.trimmed();
    if (corp.isEmpty())
        return fail(err, QStringLiteral("missing_corp_id"));
    QSqlQuery q(db);
    if (!q.prepare(QStringLiteral("SELECT id FROM tenant_corp WHERE corp_id=? AND status=0 LIMIT 1")))
        return fail(err, QStringLiteral("tenant_lookup_failed:%1").arg(q.lastError().text()));
    q.addBindValue(corp);
    if (!q.exec())
        return fail(err, QStringLiteral("tenant_lookup_failed:%1").arg(q.lastError().text()));
    // A corp that exists but has no row with status 0 also ends here, so corp_not_found covers
    // inactive tenants too.
    if (!q.next())
        return fail(err, QStringLiteral("corp_not_found"));
    if (tenantId)
        *tenantId = q.value(0).toLongLong();
    return true;
}

// A null olderColumns means the full column set, with corp and node ids trimmed and filled from
// the config when blank. A non-null list means an older audit_event table: only the listed columns
// are written, and both ids go in exactly as given. The tenant is resolved in both modes, and the
// event is refused when that fails.
bool writeObjectStorageAuditEvent(const VyrnConfig& config, const QSqlDatabase& db, const QString& eventType,
                                  const QString& nodeId, const ObjectStorageGroup& group,
                                  const QStringList* olderColumns, QString* err)
{
    QString corpId = group.corpId;
    QString node = nodeId;
    if (!olderColumns) {
        corpId = corpId.trimmed();
        if (corpId.isEmpty())
            corpId = config.tenant.corpId;
        if (corpId.isEmpty())
            return fail(err, QStringLiteral("missing_corp_id"));
    }
    // A group tenant of 0 is looked up again with the corp id as it now stands. That can succeed
    // where the grouping query found nothing, because the id may have been trimmed or taken from
    // the config since. If no active tenant matches, the error goes back and nothing is inserted.
    qint64 tenantId = group.tenantId;
    if (tenantId <= 0 && !activeTenantOfCorp(db, corpId, &tenantId, err))
        return false;
    if (!olderColumns) {
        node = node.trimmed();
        if (node.isEmpty())
            node = config.nodeId;
        if (node.isEmpty())
            return fail(err, QStringLiteral("missing_node_id"));
    }
    // Only the number of rows is recorded, for example {"retiredBackendCount":3}. Endpoint, bucket
    // and keys stay out of the audit trail, which outlives the table they came from.
    const QJsonObject details{{QStringLiteral("retiredBackendCount"), group.rows}};
    // The writer leaves user, addresses, task, file, error, fingerprint and request identity NULL for this event.
    const QList<QPair<QString, QVariant>> values = {
        {QStringLiteral("event_type"), eventType},
        {QStringLiteral("severity"), QStringLiteral("info")},
        {QStringLiteral("corp_id"), corpId},
        {QStringLiteral("tenant_id"), tenantId},
        {QStringLiteral("node_id"), node},
        {QStringLiteral("status"), QStringLiteral("success")},
        {QStringLiteral("event_category"), QStringLiteral("system")},
        {QStringLiteral("sensitivity_level"), QStringLiteral("restricted")},
        {QStringLiteral("action_key"), QStringLiteral("storage.backend.retire")},
        {QStringLiteral("details_json"), QString::fromUtf8(QJsonDocument(details).toJson(QJsonDocument::Compact))},
        {QStringLiteral("created_at"), QDateTime::currentSecsSinceEpoch()},
    };
    QStringList names;
    QVariantList binds;
    // Names and binds grow together, so the value at each position belongs to the column at the
    // same position. A column missing from olderColumns is dropped from both lists.
    for (const auto& [name, value] : values) {
        if (!olderColumns || olderColumns->contains(name)) {
            names << name;
            binds << value;
        }
    }
    QSqlQuery q(db);
    // One placeholder is made per kept column: three names give "?, ?, ?". The names are fixed
    // literals from the list above, and the values are bound rather than put into the SQL text.
    bool ok = q.prepare(QStringLiteral("INSERT INTO audit_event(%1) VALUES(%2)")
                            .arg(names.join(QStringLiteral(", ")),
                                 QStringList(names.size(), QStringLiteral("?")).join(QStringLiteral(", "))));
    if (ok) {
        for (const QVariant& v : binds)
            q.addBindValue(v);
        ok = q.exec();
    }
    if (!ok)
        return fail(err, QStringLiteral("audit_insert_failed:") + q.lastError().text());
    return true;
}

// True when at least one back-end setting is present. An empty string is not NULL and so counts as
// set. The clearing UPDATE in migrate80To81 resets exactly these columns, so a cleared row no
// longer matches. The outer parentheses let the condition be combined with others.
QString objectStorageConfiguredCondition(const QString& alias)
{
    // The alias "b" gives "b.endpoint" and so on; an empty alias leaves the bare column names.
    const QString a = alias.isEmpty() ? QString() : alias + QLatin1Char('.');
    return QStringLiteral("(%1endpoint IS NOT NULL OR %1bucket IS NOT NULL OR %1region IS NOT NULL "
                          "OR %1access_key IS NOT NULL OR %1secret_key IS NOT NULL OR %1secret_key_set <> 0 "
                          "OR %1enabled <> 0)")
        .arg(a);
}

// Copies the write-ahead log into the database file and cuts the log to zero length. It must run
// outside a write transaction on this connection, since SQLite refuses a checkpoint there.
// codePrefix starts each error code, so the caller's step can be recognised.
bool checkpointTruncate(const QSqlDatabase& db, const QString& codePrefix, QString* err)
{
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")))
        return fail(err, codePrefix + QStringLiteral("_wal_checkpoint_failed:") + q.lastError().text());
    if (!q.next()) {
        const QString text = q.lastError().text();
        return fail(err, text.isEmpty() ? codePrefix + QStringLiteral("_wal_checkpoint_busy")
                                          : codePrefix + QStringLiteral("_wal_checkpoint_failed:") + text);
    }
    // The first column is SQLite's busy flag. The statement itself succeeds even when other
    // connections kept the checkpoint from completing, so this value has to be checked separately.
    if (q.value(0).toLongLong() != 0)
        return fail(err, codePrefix + QStringLiteral("_wal_checkpoint_busy"));
    return true;
}

// The order carries the guarantee: secure_delete first, then audit, clear and drop inside the
// transaction, and the log truncated after it ends. Nothing here switches secure_delete off again,
// so the setting stays on for this connection.
bool VyrnDb::migrate80To81(QString* err)
{
    const QString prefix = stepPrefix(80);
    {
        // Before the transaction: cleared and dropped content is overwritten with zeros, not just unlinked.
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("PRAGMA secure_delete=ON")))
            return fail(err, prefix + QStringLiteral("_secure_delete_failed:") + q.lastError().text());
    }
    MigrationFrame step(this, 80, err);
    if (!step.begin())
        return false;
    // A database without the table skips the audit and the clearing but still gets the new column,
    // the permission changes and the checkpoint.
    bool backendTable = false;
    {
        QVector<QVariantList> rows;
        QString failure;
        if (!readAllRows(db, QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' "
                                            "AND name = 'object_storage_backend' LIMIT 1"),
                         {}, &rows, &failure))
            return step.fail(QStringLiteral("_object_storage_lookup_failed"), failure);
        backendTable = !rows.isEmpty();
    }
    QString detail;
    // A column that is already there counts as success, just like one added now. The two failures
    // carry different codes, so a read problem can be told from a failed ALTER.
    switch (addColumnIfMissing(db, QStringLiteral("backend_job"), QStringLiteral("started_at INTEGER"), &detail)) {
    case ColumnAddition::ReadFailed:
        return step.fail(QStringLiteral("_backend_job_columns_failed"), detail);
    case ColumnAddition::AlterFailed:
        return step.fail(QStringLiteral("_backend_job_started_at_failed"), detail);
    case ColumnAddition::Present:
    case ColumnAddition::Added:
        break;
    }
    if (backendTable) {
        QVector<ObjectStorageGroup> groups;
        // Passing false includes rows with no settings, so the audited counts add up to all rows
        // in the table. An empty table yields no groups and therefore no events.
        if (!readObjectStorageGroups(db, false, &groups, &detail))
            return step.fail(QStringLiteral("_object_storage_audit_failed"), detail);
        // Every group is on record before a single value is cleared; the events commit or roll back with the rest.
        const QString nodeId = config.nodeId.isEmpty() ? QStringLiteral("migration") : config.nodeId;
        for (const ObjectStorageGroup& g : groups) {
            // One event that cannot be written ends the step before the UPDATE below, so no back
            // end is cleared without its record.
            if (!writeObjectStorageAuditEvent(config, db, QStringLiteral("storage.object_backend.retired"), nodeId, g,
                                              nullptr, &detail))
                return step.fail(QStringLiteral("_object_storage_audit_failed"), detail);
        }
        // There is no WHERE clause, so rows already disabled lose their stored credentials too. It
        // has to precede the DROP, after which there is nothing left to update.
        if (!step.exec(QStringLiteral("_object_storage_clear_failed"),
                       QStringLiteral("UPDATE object_storage_backend SET endpoint = NULL, bucket = NULL, region = "
                                      "NULL, "
                                      "access_key = NULL, secret_key = NULL, secret_key_set = 0, enabled = 0, "
                                      "status = 'retired', updated_at = strftime('%s','now')")))
            return false;
        if (!step.exec(QStringLiteral("_object_storage_drop_failed"),
                       QStringLiteral("DROP TABLE object_storage_backend")))
            return false;
    }
    // Runs whether or not the table existed. The texts contain Chinese names, hence fromUtf8
    // rather than the Latin-1 conversion used for kBackendGroups.
    for (const char* sql : kPermissionStatements81)
        if (!step.exec(QStringLiteral("_permission_failed"), QString::fromUtf8(sql)))
            return false;
    // The step must be finished before the checkpoint, which cannot run inside its transaction.
    // Until the log is truncated, it may still hold older page images containing the credentials.
    if (!step.finish())
        return false;
    // Version 81 stays recorded when this fails; the next run goes on with step 81 to 82 and checkpoints again.
    return checkpointTruncate(db, prefix, err);
}

bool VyrnDb::migrate83To84(QString* err)
{
    MigrationFrame step(this, 83, err);
    if (!step.begin())
        return false;
    QString detail;
    // SQLite accepts a new NOT NULL column only with a non-null default, so DEFAULT 0 is required.
    // Existing delivery files then read as having no clean-up pending.
    switch (addColumnIfMissing(db, QStringLiteral("object_delivery_file"),
                               QStringLiteral("multipart_cleanup_pending INTEGER NOT NULL DEFAULT 0 "
                                              "CHECK(multipart_cleanup_pending IN (0,1))"),
                               &detail)) {
    case ColumnAddition::ReadFailed:
        return step.fail(QStringLiteral("_object_delivery_file_columns_failed"), detail);
    case ColumnAddition::AlterFailed:
        return step.fail(QStringLiteral("_multipart_cleanup_pending_failed"), detail);
    case ColumnAddition::Present:
    case ColumnAddition::Added:
        break;
    }
    return step.finish();
}

bool VyrnDb::migrate84To85(QString* err)
{
    MigrationFrame step(this, 84, err);
    if (!step.begin())
        return false;
    // The list order must be kept, because the node and step updates look for requests that the
    // first statement has retired. The first failure stops the loop, and all statements share one
    // error suffix.
    for (const QString& sql : statements84To85())
        if (!step.exec(QStringLiteral("_statement_failed"), sql))
            return false;
    return step.finish();
}
