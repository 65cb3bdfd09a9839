// Schema steps 81 to 83: approval steps become a chain of approval nodes (one per existing step, spaced 1000 apart)
// with node departments, carbon copies and dynamic actions; then per-account storage quotas with holdings and
// reservations, delivery to object storage, the two object-storage permissions, a storage policy for every tenant
// user and the holdings of the content users already own.
#include "db/vyrn_db.h"
#include "db/vyrn_db_migrate.h"
#include "db/vyrn_db_schema.h"

#include <QSqlError>
#include <QSqlQuery>

namespace {

// Moves the database from schema version 81 to 82 and from 82 to 83. Each migration method opens a
// MigrationFrame, adds the columns of its table-driven list, then runs a fixed list of SQL
// statements one after another and ends with the frame's finish. Columns must come before
// statements, and the statements keep their listed order, because indexes and backfills read what
// earlier entries created. The frame is the shared state: it carries the error output, runs the
// SQL and turns a failure into a suffixed code. The first failure stops the step. The 81 to 82
// step also counts its backfill before it finishes.
struct ColumnSpec {
    // The name goes into the ALTER and into the failure codes as it stands, with no quoting here,
    // so it must be a plain Latin-1 identifier.
    const char* table;
    // Together with the table this must be unique in a list: a repeated pair would find the column
    // present the second time, and its type text would be passed over.
    const char* column;
    // Everything that follows the column name in the definition, constraints included. The tables
    // already hold rows, so SQLite accepts NOT NULL here only with a non-null default, and with
    // foreign keys enforced a REFERENCES column has to default to NULL.
    const char* type;
};

// The statements of this step depend on these columns: two indexes cover node_id and
// pending_approval_request_id, and the backfill reads workflow_version. A NULL node_id marks a
// step that has no node yet; the backfill selects by it and the closing check counts it, so it
// must not get a default. The source default 'workflow' is what existing steps hold only until the
// backfill overwrites it with 'schema81_migration'.
const ColumnSpec kColumns81To82[] = {
    {"org_department", "leader_revision", "INTEGER NOT NULL DEFAULT 1"},
    {"approval_request", "workflow_version", "INTEGER NOT NULL DEFAULT 1"},
    {"approval_request", "pause_reason", "TEXT"},
    {"approval_request", "paused_at", "INTEGER"},
    // The referenced table comes later in this step; SQLite accepts the reference before it exists.
    {"approval_step", "node_id", "INTEGER REFERENCES approval_node(id) ON DELETE CASCADE"},
    {"approval_step", "participant_order", "INTEGER NOT NULL DEFAULT 1"},
    {"approval_step", "source", "TEXT NOT NULL DEFAULT 'workflow'"},
    {"approval_step", "participant_version", "INTEGER NOT NULL DEFAULT 1"},
    {"approval_step", "transferred_from_step_id", "INTEGER REFERENCES approval_step(id)"},
    {"approval_step", "transferred_to_step_id", "INTEGER REFERENCES approval_step(id)"},
    {"file_outbound_policy", "pending_change_json", "TEXT"},
    {"file_outbound_policy", "pending_approval_request_id", "TEXT"},
};

// All four are nullable without a default, so tasks that exist already simply hold NULL. None
// declares a foreign key, so the database does not check these ids against the reservation and
// recipient tables. No statement of the 82 to 83 list reads them.
const ColumnSpec kColumns82To83[] = {
    {"task", "account_quota_reservation_id", "TEXT"},
    {"task", "object_storage_recipient_id", "TEXT"},
    {"task", "object_storage_recipient_version", "INTEGER"},
    {"task", "object_storage_recipient_snapshot_json", "TEXT"},
};

// The first request row of a step's request id.
QString requestValue(const char* column)
{
    // The text refers to the alias s, so it works only inside a query that names approval_step
    // that way. The column is pasted in as SQL and must be a literal identifier. LIMIT 1 keeps it
    // a scalar when several rows share a request id, and the lowest id wins. With no matching
    // request it yields NULL, which is why the node insert wraps each use in COALESCE: version 1,
    // or the current time.
    return QStringLiteral("(SELECT ar.%1 FROM approval_request ar WHERE ar.request_id = s.request_id "
                          "ORDER BY ar.id LIMIT 1)")
        .arg(QLatin1String(column));
}

// The data statements at the end form a chain. Versions below 1 are raised first, since the node
// insert copies workflow_version. That insert writes one node per step and records the step in
// source_step_id; the following UPDATE finds the node through that column and fills node_id; the
// department insert then needs node_id. Swapping any two of these three leaves steps or
// departments without their node. The WHERE node_id IS NULL conditions leave steps that already
// have a node untouched. As each node holds one step, participant_order is 1.
QStringList statements81To82()
{
    // Example of the node order: steps 7 (level 1), 8 and 9 (both level 2) of one request have
    // ranks 1, 2 and 3 and get 1000, 2000 and 3000, so steps sharing a level still become separate
    // nodes, with 999 free orders between neighbours. Departments are matched by tenant, current
    // leader, status 0 and trimmed name, where NULL equals an empty name; a step without a match
    // gets no department row. QString::arg replaces only % followed by a number, so the '%s' of
    // strftime survives.
    return {
        QStringLiteral("CREATE TABLE IF NOT EXISTS approval_node ("
                       "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "request_id TEXT NOT NULL, "
                       "node_order INTEGER NOT NULL, "
                       "node_type TEXT NOT NULL, "
                       "source TEXT NOT NULL, "
                       "status TEXT NOT NULL, "
                       "workflow_version INTEGER NOT NULL DEFAULT 1, "
                       "source_step_id INTEGER, "
                       "created_at INTEGER NOT NULL, "
                       "updated_at INTEGER NOT NULL, "
                       "UNIQUE(request_id, node_order), "
                       "UNIQUE(source_step_id)"
                       ")"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_approval_node_request_status ON approval_node(request_id, "
                       "status, node_order)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_approval_step_node_status ON approval_step(node_id, status, "
                       "participant_order)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS approval_node_department ("
                       "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "request_id TEXT NOT NULL, "
                       "node_id INTEGER NOT NULL REFERENCES approval_node(id) ON DELETE CASCADE, "
                       "step_id INTEGER REFERENCES approval_step(id) ON DELETE SET NULL, "
                       "tenant_id INTEGER NOT NULL, "
                       "department_id TEXT NOT NULL, "
                       "department_code_snapshot TEXT, "
                       "department_name_snapshot TEXT, "
                       "leader_user_id_snapshot INTEGER NOT NULL, "
                       "leader_username_snapshot TEXT, "
                       "leader_name_snapshot TEXT, "
                       "leader_display_snapshot TEXT, "
                       "source TEXT NOT NULL, "
                       "resolution_status TEXT NOT NULL DEFAULT 'resolved', "
                       "resolution_required_at INTEGER, "
                       "resolved_at INTEGER, "
                       "resolved_by INTEGER, "
                       "resolution_reason TEXT, "
                       "created_at INTEGER NOT NULL, "
                       "UNIQUE(node_id, department_id)"
                       ")"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_approval_node_department_request ON "
                       "approval_node_department(request_id, department_id, node_id)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_approval_node_department_resolution ON "
                       "approval_node_department(tenant_id, department_id, resolution_status, request_id)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS approval_cc_recipient ("
                       "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "request_id TEXT NOT NULL, "
                       "tenant_id INTEGER NOT NULL, "
                       "user_id INTEGER NOT NULL, "
                       "username_snapshot TEXT, "
                       "name_snapshot TEXT, "
                       "display_snapshot TEXT, "
                       "department_snapshot TEXT, "
                       "title_snapshot TEXT, "
                       "source TEXT NOT NULL, "
                       "added_by_user_id INTEGER, "
                       "created_at INTEGER NOT NULL, "
                       "UNIQUE(request_id, user_id)"
                       ")"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_approval_cc_recipient_user ON approval_cc_recipient(tenant_id, "
                       "user_id, request_id)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS approval_dynamic_action ("
                       "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "request_id TEXT NOT NULL, "
                       "node_id INTEGER REFERENCES approval_node(id) ON DELETE SET NULL, "
                       "action_type TEXT NOT NULL, "
                       "actor_user_id INTEGER NOT NULL, "
                       "idempotency_key TEXT NOT NULL, "
                       "payload_digest TEXT NOT NULL, "
                       "target_json TEXT NOT NULL DEFAULT '{}', "
                       "comment TEXT, "
                       "workflow_version_before INTEGER NOT NULL, "
                       "workflow_version_after INTEGER NOT NULL, "
                       "created_at INTEGER NOT NULL, "
                       "UNIQUE(request_id, idempotency_key)"
                       ")"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_approval_dynamic_action_request ON "
                       "approval_dynamic_action(request_id, created_at, id)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_file_outbound_pending_approval ON "
                       "file_outbound_policy(tenant_id, pending_approval_request_id)"),
        QStringLiteral("UPDATE org_department SET leader_revision = 1 WHERE leader_revision < 1"),
        QStringLiteral("UPDATE approval_request SET workflow_version = 1 WHERE workflow_version < 1"),
        // The order is 1000 times the step's rank in its request by level, then id.
        QStringLiteral("INSERT OR IGNORE INTO approval_node(request_id, node_order, node_type, source, status, "
                       "workflow_version, source_step_id, created_at, updated_at) "
                       "SELECT s.request_id, 1000 * (SELECT COUNT(*) FROM approval_step s2 "
                       "WHERE s2.request_id = s.request_id AND (s2.level < s.level OR (s2.level = s.level "
                       "AND s2.id <= s.id))), 'standard', 'schema81_migration', s.status, COALESCE(%1, 1), s.id, "
                       "COALESCE(%2, strftime('%s','now')), COALESCE(s.decided_at, %3, strftime('%s','now')) "
                       "FROM approval_step s WHERE s.node_id IS NULL ORDER BY s.request_id, s.level, s.id")
            .arg(requestValue("workflow_version"), requestValue("created_at"), requestValue("updated_at")),
        QStringLiteral("UPDATE approval_step SET node_id = (SELECT n.id FROM approval_node n "
                       "WHERE n.source_step_id = approval_step.id), participant_order = 1, "
                       "source = 'schema81_migration', participant_version = MAX(participant_version, 1) "
                       "WHERE node_id IS NULL"),
        QStringLiteral("INSERT OR IGNORE INTO approval_node_department(request_id, node_id, step_id, tenant_id, "
                       "department_id, department_code_snapshot, department_name_snapshot, leader_user_id_snapshot, "
                       "leader_username_snapshot, leader_name_snapshot, leader_display_snapshot, source, "
                       "resolution_status, created_at) "
                       "SELECT s.request_id, s.node_id, s.id, ar.tenant_id, d.department_id, d.dept_code, d.name, "
                       "s.actor_user_id, s.actor_username_snapshot, s.actor_name_snapshot, s.actor_display_snapshot, "
                       "'schema81_migration', 'resolved', COALESCE(ar.created_at, strftime('%s','now')) "
                       "FROM approval_step s JOIN approval_request ar ON ar.request_id = s.request_id "
                       "JOIN org_department d ON d.tenant_id = ar.tenant_id AND d.leader_user_id = s.actor_user_id "
                       "AND d.status = 0 AND trim(IFNULL(d.name, '')) = trim(IFNULL(s.actor_department_snapshot, '')) "
                       "WHERE s.node_id IS NOT NULL AND s.actor_user_id IS NOT NULL ORDER BY s.id, d.id"),
    };
}

// Tables come in the order of their references: recipient, then its secret and the job, then the
// job's files, then their parts. Deleting a job cascades to files and parts, but recipient_pk in
// the job has no ON DELETE action, so with foreign keys enforced a recipient that has jobs cannot
// be deleted. A task has at most one job. A reservation_id is unique only together with the user,
// so one reservation can span several accounts, a row each, and reserved_bytes can never exceed
// granted_bytes.
QStringList statements82To83()
{
    // The seeds come last. Both permissions are added, but only the send one is granted, to the
    // builtin 'user' role. A policy starts with a NULL limit, which the CHECK keeps distinct from
    // 0. A holding needs an active, unexpired reference whose owner belongs to its tenant; library
    // references also need a ready library entry, sender and receiver ones a task file in status
    // 'F'. A user with a library and a receiver reference to one 10 MB object gets one 10 MB
    // holding, dated from the older reference. A conflict reactivates the row and keeps its
    // first_held_at.
    return {
        QStringLiteral("CREATE TABLE IF NOT EXISTS account_storage_policy ("
                       "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "corp_id TEXT NOT NULL, "
                       "tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE, "
                       "user_id INTEGER NOT NULL REFERENCES app_user(id) ON DELETE CASCADE, "
                       "limit_bytes INTEGER CHECK(limit_bytes IS NULL OR limit_bytes >= 0), "
                       "revision INTEGER NOT NULL DEFAULT 1 CHECK(revision >= 1), "
                       "updated_by INTEGER REFERENCES app_user(id) ON DELETE SET NULL, "
                       "created_at INTEGER NOT NULL, "
                       "updated_at INTEGER NOT NULL, "
                       "UNIQUE(tenant_id, user_id)"
                       ")"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_account_storage_policy_tenant ON "
                       "account_storage_policy(tenant_id, user_id)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS account_content_holding ("
                       "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "corp_id TEXT NOT NULL, "
                       "tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE, "
                       "user_id INTEGER NOT NULL REFERENCES app_user(id) ON DELETE CASCADE, "
                       "content_object_id INTEGER NOT NULL REFERENCES content_object(id) ON DELETE CASCADE, "
                       "logical_size INTEGER NOT NULL CHECK(logical_size >= 0), "
                       "state TEXT NOT NULL DEFAULT 'active' CHECK(state IN ('active','released')), "
                       "source_summary_json TEXT NOT NULL DEFAULT '{}', "
                       "first_held_at INTEGER NOT NULL, "
                       "updated_at INTEGER NOT NULL, "
                       "released_at INTEGER, "
                       "UNIQUE(tenant_id, user_id, content_object_id)"
                       ")"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_account_content_holding_usage ON "
                       "account_content_holding(tenant_id, user_id, state, content_object_id)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS account_storage_reservation ("
                       "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "reservation_id TEXT NOT NULL, "
                       "corp_id TEXT NOT NULL, "
                       "tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE, "
                       "user_id INTEGER NOT NULL REFERENCES app_user(id) ON DELETE CASCADE, "
                       "operation_type TEXT NOT NULL, "
                       "owner_type TEXT NOT NULL, "
                       "owner_key TEXT NOT NULL, "
                       "idempotency_key TEXT NOT NULL, "
                       "payload_digest TEXT NOT NULL, "
                       "task_pk INTEGER REFERENCES task(id) ON DELETE CASCADE, "
                       "granted_bytes INTEGER NOT NULL CHECK(granted_bytes >= 0), "
                       "reserved_bytes INTEGER NOT NULL CHECK(reserved_bytes >= 0), "
                       "state TEXT NOT NULL DEFAULT 'active' CHECK(state IN "
                       "('active','committed','released','expired','failed')), "
                       "created_at INTEGER NOT NULL, "
                       "updated_at INTEGER NOT NULL, "
                       "expires_at INTEGER NOT NULL, "
                       "committed_at INTEGER, "
                       "released_at INTEGER, "
                       "release_reason TEXT, "
                       "CHECK(reserved_bytes <= granted_bytes), "
                       "UNIQUE(reservation_id, user_id), "
                       "UNIQUE(tenant_id, operation_type, idempotency_key, user_id)"
                       ")"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_account_storage_reservation_active ON "
                       "account_storage_reservation(tenant_id, user_id, state, expires_at)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_account_storage_reservation_task ON "
                       "account_storage_reservation(task_pk, state, user_id)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS object_storage_recipient ("
                       "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "recipient_id TEXT NOT NULL, "
                       "corp_id TEXT NOT NULL, "
                       "tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE, "
                       "node_id TEXT NOT NULL, "
                       "name TEXT NOT NULL, "
                       "endpoint TEXT NOT NULL, "
                       "endpoint_origin TEXT NOT NULL, "
                       "resolved_addresses_json TEXT NOT NULL DEFAULT '[]', "
                       "endpoint_validation_version INTEGER NOT NULL DEFAULT 1 CHECK(endpoint_validation_version >= "
                       "1), "
                       "region TEXT NOT NULL, "
                       "bucket TEXT NOT NULL, "
                       "object_prefix TEXT NOT NULL DEFAULT '', "
                       "enabled INTEGER NOT NULL DEFAULT 0 CHECK(enabled IN (0,1)), "
                       "config_version INTEGER NOT NULL DEFAULT 1 CHECK(config_version >= 1), "
                       "created_by INTEGER NOT NULL REFERENCES app_user(id), "
                       "updated_by INTEGER NOT NULL REFERENCES app_user(id), "
                       "created_at INTEGER NOT NULL, "
                       "updated_at INTEGER NOT NULL, "
                       "UNIQUE(tenant_id, node_id, recipient_id), "
                       "UNIQUE(tenant_id, node_id, name)"
                       ")"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_object_storage_recipient_options ON "
                       "object_storage_recipient(tenant_id, node_id, enabled, name)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS object_storage_recipient_secret ("
                       "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "recipient_pk INTEGER NOT NULL UNIQUE REFERENCES object_storage_recipient(id) ON DELETE "
                       "CASCADE, "
                       "corp_id TEXT NOT NULL, "
                       "tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE, "
                       "key_version INTEGER NOT NULL DEFAULT 1 CHECK(key_version >= 1), "
                       "nonce BLOB NOT NULL, "
                       "ciphertext BLOB NOT NULL, "
                       "authentication_tag BLOB NOT NULL, "
                       "created_at INTEGER NOT NULL, "
                       "updated_at INTEGER NOT NULL"
                       ")"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS object_delivery_job ("
                       "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "job_id TEXT NOT NULL UNIQUE, "
                       "corp_id TEXT NOT NULL, "
                       "tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE, "
                       "task_pk INTEGER NOT NULL UNIQUE REFERENCES task(id) ON DELETE CASCADE, "
                       "recipient_pk INTEGER NOT NULL REFERENCES object_storage_recipient(id), "
                       "recipient_id TEXT NOT NULL, "
                       "recipient_version INTEGER NOT NULL, "
                       "target_snapshot_json TEXT NOT NULL, "
                       "status TEXT NOT NULL DEFAULT 'queued' CHECK(status IN "
                       "('queued','running','retry_wait','partial','succeeded','failed','cancelled')), "
                       "attempt_count INTEGER NOT NULL DEFAULT 0, "
                       "max_attempts INTEGER NOT NULL DEFAULT 5 CHECK(max_attempts > 0), "
                       "next_retry_at INTEGER, "
                       "lease_owner TEXT, "
                       "lease_token TEXT, "
                       "lease_expires_at INTEGER, "
                       "cancel_requested_at INTEGER, "
                       "error_code TEXT, "
                       "created_at INTEGER NOT NULL, "
                       "updated_at INTEGER NOT NULL, "
                       "finished_at INTEGER"
                       ")"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_object_delivery_job_pending ON object_delivery_job(status, "
                       "next_retry_at, lease_expires_at, id)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS object_delivery_file ("
                       "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "delivery_job_id INTEGER NOT NULL REFERENCES object_delivery_job(id) ON DELETE CASCADE, "
                       "file_pk INTEGER NOT NULL REFERENCES task_file(id) ON DELETE CASCADE, "
                       "file_id TEXT NOT NULL, "
                       "object_key TEXT NOT NULL, "
                       "safe_file_name TEXT NOT NULL, "
                       "content_object_id INTEGER NOT NULL REFERENCES content_object(id), "
                       "expected_size INTEGER NOT NULL CHECK(expected_size >= 0), "
                       "expected_sha256 TEXT NOT NULL, "
                       "status TEXT NOT NULL DEFAULT 'queued' CHECK(status IN "
                       "('queued','uploading','verifying','succeeded','failed','cancelled')), "
                       "upload_id TEXT, "
                       "part_size INTEGER NOT NULL DEFAULT 8388608 CHECK(part_size >= 5242880), "
                       "uploaded_bytes INTEGER NOT NULL DEFAULT 0 CHECK(uploaded_bytes >= 0), "
                       "attempt_count INTEGER NOT NULL DEFAULT 0, "
                       "next_retry_at INTEGER, "
                       "remote_etag TEXT, "
                       "remote_checksum_sha256 TEXT, "
                       "multipart_cleanup_pending INTEGER NOT NULL DEFAULT 0 CHECK(multipart_cleanup_pending IN "
                       "(0,1)), "
                       "export_policy_id TEXT, "
                       "export_count_consumed_at INTEGER, "
                       "error_code TEXT, "
                       "created_at INTEGER NOT NULL, "
                       "updated_at INTEGER NOT NULL, "
                       "finished_at INTEGER, "
                       "UNIQUE(delivery_job_id, file_pk), "
                       "UNIQUE(delivery_job_id, object_key)"
                       ")"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_object_delivery_file_pending ON "
                       "object_delivery_file(delivery_job_id, status, next_retry_at, id)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS object_delivery_part ("
                       "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "delivery_file_id INTEGER NOT NULL REFERENCES object_delivery_file(id) ON DELETE CASCADE, "
                       "part_number INTEGER NOT NULL CHECK(part_number > 0), "
                       "byte_offset INTEGER NOT NULL CHECK(byte_offset >= 0), "
                       "byte_length INTEGER NOT NULL CHECK(byte_length > 0), "
                       "sha256 TEXT NOT NULL, "
                       "remote_etag TEXT, "
                       "status TEXT NOT NULL DEFAULT 'pending' CHECK(status IN "
                       "('pending','uploading','completed','failed')), "
                       "attempt_count INTEGER NOT NULL DEFAULT 0, "
                       "created_at INTEGER NOT NULL, "
                       "updated_at INTEGER NOT NULL, "
                       "completed_at INTEGER, "
                       "UNIQUE(delivery_file_id, part_number)"
                       ")"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_object_delivery_part_state ON "
                       "object_delivery_part(delivery_file_id, status, part_number)"),
        QStringLiteral("INSERT OR IGNORE INTO permission(permission_key, name, category, description, "
                       "assignable_scope, deployment_mode, created_at) VALUES "
                       "('object-storage-recipient:manage', '对象存储接收方管理', 'files', "
                       "'管理本企业当前节点的对象存储接收方和凭据', 'tenant', 'any', strftime('%s','now')), "
                       "('object-storage-recipient:send', '对象存储投递', 'files', "
                       "'将已审批且通过安全检查的文件投递到启用的对象存储接收方', 'tenant', 'any', "
                       "strftime('%s','now'))"),
        QStringLiteral("INSERT OR IGNORE INTO role_permission(role_id, permission_key) "
                       "SELECT id, 'object-storage-recipient:send' FROM role WHERE role_key = 'user' "
                       "AND scope = 'builtin'"),
        QStringLiteral("INSERT OR IGNORE INTO account_storage_policy(corp_id, tenant_id, user_id, limit_bytes, "
                       "revision, created_at, updated_at) "
                       "SELECT corp_id, tenant_id, id, NULL, 1, strftime('%s','now'), strftime('%s','now') "
                       "FROM app_user WHERE tenant_id IS NOT NULL ORDER BY id"),
        // One holding per tenant, owner and content object, however many live references lead to it.
        QStringLiteral("INSERT INTO account_content_holding(corp_id, tenant_id, user_id, content_object_id, "
                       "logical_size, state, source_summary_json, first_held_at, updated_at, released_at) "
                       "SELECT co.corp_id, co.tenant_id, cr.owner_user_id, co.id, co.logical_size, 'active', "
                       "'{\"migration\":\"82_to_83\"}', MIN(cr.created_at), strftime('%s','now'), NULL "
                       "FROM content_reference cr JOIN content_object co ON co.id = cr.content_object_id "
                       "JOIN app_user u ON u.id = cr.owner_user_id AND u.tenant_id = cr.tenant_id "
                       "WHERE cr.active = 1 AND (cr.expires_at IS NULL OR cr.expires_at > strftime('%s','now')) "
                       "AND (cr.reference_type = 'approval' "
                       "OR (cr.reference_type = 'library' AND EXISTS (SELECT 1 FROM file_library fl "
                       "WHERE fl.tenant_id = cr.tenant_id AND fl.owner_user_id = cr.owner_user_id "
                       "AND fl.content_object_id = cr.content_object_id AND fl.file_id = cr.reference_key "
                       "AND fl.status = 'ready')) "
                       "OR (cr.reference_type IN ('sender','receiver') AND EXISTS (SELECT 1 FROM task_file tf "
                       "WHERE tf.id = cr.file_pk AND tf.status = 'F'))) "
                       "GROUP BY co.tenant_id, cr.owner_user_id, co.id "
                       "ON CONFLICT(tenant_id, user_id, content_object_id) DO UPDATE SET "
                       "logical_size = excluded.logical_size, updated_at = excluded.updated_at, state = 'active', "
                       "released_at = NULL"),
    };
}

// Adds every missing column of the list; "_<table>_columns_failed" or "_<table>_<column>_failed".
bool addColumns(MigrationFrame& step, const ColumnSpec* begin, const ColumnSpec* end)
{
    // The range is half open and is worked through in list order. The first failure returns at
    // once, so later columns are not tried.
    for (const ColumnSpec* c = begin; c != end; ++c) {
        const QString table = QString::fromLatin1(c->table);
        const QString column = QString::fromLatin1(c->column);
        // Declared inside the loop so that an error text belongs to the column being added and
        // cannot carry over from an earlier one.
        QString detail;
        // Name and type are joined into one definition, for example "participant_order INTEGER NOT
        // NULL DEFAULT 1". The switch has no default, which lets a compiler warn when
        // ColumnAddition gains a value that is not handled here.
        switch (addColumnIfMissing(step.database(), table, column + u' ' + QString::fromLatin1(c->type), &detail)) {
        // This code names the table alone, since the failure is not tied to altering one column:
        // for approval_step it is "_approval_step_columns_failed".
        case ColumnAddition::ReadFailed:
            return step.fail(QStringLiteral("_%1_columns_failed").arg(table), detail);
        // Here the column is known to be the cause, so it is part of the code: node_id of
        // approval_step gives "_approval_step_node_id_failed".
        case ColumnAddition::AlterFailed:
            return step.fail(QStringLiteral("_%1_%2_failed").arg(table, column), detail);
        // A column that is there already counts as success, so a database that has part of the
        // list can still pass. Its type and default are not compared with the list here.
        case ColumnAddition::Present:
        case ColumnAddition::Added:
            // Leaves only the switch; the loop goes on with the next column.
            break;
        }
    }
    // Reached when each column was present or added, and also for an empty range.
    return true;
}

} // namespace

// Succeeds only when the columns, the statements, the backfill check and the frame's finish all
// succeed. The check is needed because the node insert uses OR IGNORE, which drops a conflicting
// row without an error, so successful statements alone do not prove that every step has a node.
bool VyrnDb::migrate81To82(QString* err)
{
    // The frame takes the version the step starts from and the caller's error pointer, so failures
    // below are reported through it and err is not written here directly.
    MigrationFrame step(this, 81, err);
    // The short circuit matters: if begin fails, no column is touched. A failure in addColumns has
    // already been reported through the frame, so returning false is enough.
    if (!step.begin() || !addColumns(step, std::begin(kColumns81To82), std::end(kColumns81To82)))
        return false;
    // Order is the list's order, and the loop stops at the first statement that fails. All
    // statements share one failure code, so the code alone does not tell which of them it was.
    for (const QString& sql : statements81To82())
        if (!step.exec(QStringLiteral("_statement_failed"), sql))
            return false;
    {
        // Example: a request already has a node at order 2000 and its second step has none. The
        // insert for that step collides on (request_id, node_order) and is ignored, the UPDATE
        // finds no node with its source_step_id and leaves node_id NULL, and the count here is 1,
        // which fails the step.
        QVector<QVariantList> rows;
        // Stays separate from err because step.fail takes it as the detail beside the code.
        QString failure;
        // The isEmpty test guards the rows.first() call below. COUNT(*) gives one row even for an
        // empty table, so a database without approval steps passes with 0, while an empty result
        // is treated as a failed check.
        if (!readAllRows(db, QStringLiteral("SELECT COUNT(*) FROM approval_step WHERE node_id IS NULL"), {}, &rows,
                         &failure) ||
            rows.isEmpty())
            return step.fail(QStringLiteral("_node_check_failed"), failure);
        // A step the node insert skipped (its order already taken in the request) would lose its place in the chain.
        if (rows.first().first().toLongLong() != 0)
            return step.fail(QStringLiteral("_node_backfill_incomplete"), QString());
    }
    // Must stay after the count, so that a step with an incomplete chain does not get to finish. A
    // failure of finish itself is returned as a failed migration.
    return step.finish();
}

// Follows the same path as the previous step but ends without a count of its own. Policies that OR
// IGNORE skips, because the user already has one or a required value is NULL, therefore pass
// without notice. The holdings insert has no OR IGNORE, so a row that breaks a CHECK or NOT NULL
// rule fails the whole step.
bool VyrnDb::migrate82To83(QString* err)
{
    // The number is the starting version, 82, and must agree with the column and statement lists
    // used below.
    MigrationFrame step(this, 82, err);
    // Nothing in this step's statements depends on the new task columns, but a failure here still
    // ends the step before any table is created.
    if (!step.begin() || !addColumns(step, std::begin(kColumns82To83), std::end(kColumns82To83)))
        return false;
    // The tables have to exist before the seeds at the end of the list run. IF NOT EXISTS lets a
    // table that is already there pass, without comparing its definition with the one given.
    for (const QString& sql : statements82To83())
        if (!step.exec(QStringLiteral("_statement_failed"), sql))
            return false;
    // Reached only when each statement succeeded; the result of finish decides whether the step
    // counts as done.
    return step.finish();
}
