// Schema steps 40 to 49: retention, drafts, the security-processing facts (and their rebuild), departments and
// profiles, approval materials and policies, archive policy and records, antivirus scan records. Each is one
// list-form transaction; a table of an existing name is left as it is.
#include "db/vyrn_db.h"
#include "db/vyrn_db_migrate.h"
#include "db/vyrn_db_schema.h"

namespace {

// The name is a parameter because step 43->44 builds the same table under a temporary name beside
// the old one, while step 42->43 creates it under its final name.
QString taskSecurityProcessingTable(const QString& name)
{
    // file_pk is 0, not NULL, when a row names no file. SQLite treats NULLs as distinct in a
    // unique index, so with NULL the same step of one task could be stored twice. The two CHECK
    // lists are closed: a new step key or status needs a rebuild of the table, as ALTER TABLE
    // cannot change a CHECK.
    return QStringLiteral(
               "CREATE TABLE IF NOT EXISTS %1 ("
               "id INTEGER PRIMARY KEY AUTOINCREMENT, "
               "task_pk INTEGER NOT NULL REFERENCES task(id) ON DELETE CASCADE, "
               "file_pk INTEGER NOT NULL DEFAULT 0, "
               "step_key TEXT NOT NULL, "
               "status TEXT NOT NULL, "
               "provider TEXT, "
               "reason_code TEXT, "
               "message TEXT, "
               "details_json TEXT NOT NULL DEFAULT '{}', "
               "started_at INTEGER, "
               "finished_at INTEGER, "
               "updated_at INTEGER NOT NULL, "
               "CHECK(step_key IN ('hash','virus','sanitize','crypto','transfer','integrity','ledger','archive')), "
               "CHECK(status IN ('waiting','active','done','failed','history_pending')))")
        .arg(name);
}

// Both statements name the final table, so a rebuild may run them only after its rename. A literal
// with its ending zero must fit into 160 characters, or the array does not compile.
const char kTaskSecurityProcessingIndexes[][160] = {
    "CREATE UNIQUE INDEX IF NOT EXISTS ux_task_security_processing_step "
    "ON task_security_processing(task_pk, file_pk, step_key)",
    "CREATE INDEX IF NOT EXISTS idx_task_security_processing_task ON task_security_processing(task_pk, updated_at)",
};

} // namespace

// The archive record as steps 47->48 and 54->55 define it (32 columns).
QString fileArchiveRecordV48Table(const QString& name, bool ifNotExists)
{
    // The first placeholder takes "IF NOT EXISTS " with its trailing blank, or nothing; without it
    // an existing table of that name makes the statement fail. Deleting a task or file only clears
    // task_pk or file_pk, while the required task_id and file_id texts stay, so the record
    // outlives them. The UNIQUE rules do not hold between rows whose tenant_id is NULL, because
    // SQLite counts NULLs as distinct.
    return QStringLiteral(
               "CREATE TABLE %1%2 ("
               "id INTEGER PRIMARY KEY AUTOINCREMENT, "
               "archive_id TEXT NOT NULL, "
               "corp_id TEXT NOT NULL, "
               "tenant_id INTEGER, "
               "task_pk INTEGER REFERENCES task(id) ON DELETE SET NULL, "
               "file_pk INTEGER REFERENCES task_file(id) ON DELETE SET NULL, "
               "task_id TEXT NOT NULL, "
               "display_no TEXT, "
               "file_id TEXT NOT NULL, "
               "file_name TEXT NOT NULL, "
               "file_size INTEGER NOT NULL DEFAULT 0, "
               "src_node TEXT NOT NULL, "
               "dst_node TEXT, "
               "src_user TEXT, "
               "dst_user TEXT, "
               "archive_root TEXT NOT NULL, "
               "archive_rel_path TEXT, "
               "source_final_path TEXT, "
               "source_sha256 TEXT, "
               "archive_sha256 TEXT, "
               "capture_rel_path TEXT, "
               "capture_sha256 TEXT, "
               "captured_at INTEGER, "
               "recovered_at INTEGER, "
               "status TEXT NOT NULL DEFAULT 'captured', "
               "error_code TEXT, "
               "error_message TEXT, "
               "retry_count INTEGER NOT NULL DEFAULT 0, "
               "trigger_reason TEXT, "
               "created_at INTEGER NOT NULL, "
               "updated_at INTEGER NOT NULL, "
               "archived_at INTEGER, "
               "CHECK(status IN ('captured','queued','running','success','failed','skipped')), "
               "UNIQUE(tenant_id, archive_id), "
               "UNIQUE(tenant_id, task_id, file_id))")
        .arg(ifNotExists ? QStringLiteral("IF NOT EXISTS ") : QString(), name);
}

QStringList fileArchiveRecordIndexes()
{
    // The table name is fixed here, unlike in fileArchiveRecordV48Table, so a table built under
    // another name has to be renamed before these run. Both indexes lead with the tenant, so they
    // serve lookups that name one.
    return {
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_file_archive_record_task "
                       "ON file_archive_record(tenant_id, task_id, file_id)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_file_archive_record_status "
                       "ON file_archive_record(tenant_id, status, updated_at)"),
    };
}

// UNIQUE on corp_id allows one retention row per corp, so a changed policy has to update that row
// and not add a second.
bool VyrnDb::migrate40To41(QString* err)
{
    // Both day counts are required, yet have neither a default nor a CHECK, so whoever writes them
    // must supply them and keep them in range; the table accepts zero and negative numbers.
    return runListFormStep(db, 40,
                           {QStringLiteral("CREATE TABLE IF NOT EXISTS file_cache_retention_policy ("
                                           "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                           "corp_id TEXT NOT NULL UNIQUE, "
                                           "tenant_id INTEGER, "
                                           "upload_cache_days INTEGER NOT NULL, "
                                           "download_cache_days INTEGER NOT NULL, "
                                           "updated_at INTEGER NOT NULL)"),
                            QStringLiteral("CREATE INDEX IF NOT EXISTS idx_file_cache_retention_tenant "
                                           "ON file_cache_retention_policy(tenant_id)"),
                            schemaVersionStatement(41)},
                           err);
}

bool VyrnDb::migrate41To42(QString* err)
{
    // A draft is identified by tenant, node, user, scope and draft_id together, so the same
    // draft_id may occur again in another scope or for another user. With foreign keys enforced,
    // deleting the user deletes the drafts. The index ends in updated_at, so one owner's drafts of
    // a scope can be read by time without sorting.
    QStringList s = {
        QStringLiteral("CREATE TABLE IF NOT EXISTS outbound_draft ("
                       "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "local_node TEXT NOT NULL, "
                       "corp_id TEXT NOT NULL, "
                       "tenant_id INTEGER NOT NULL, "
                       "user_id INTEGER NOT NULL REFERENCES app_user(id) ON DELETE CASCADE, "
                       "username TEXT NOT NULL, "
                       "draft_id TEXT NOT NULL, "
                       "draft_scope TEXT NOT NULL DEFAULT 'sendAdd', "
                       "values_json TEXT NOT NULL DEFAULT '{}', "
                       "files_json TEXT NOT NULL DEFAULT '[]', "
                       "policy_json TEXT NOT NULL DEFAULT '{}', "
                       "created_at INTEGER NOT NULL, "
                       "updated_at INTEGER NOT NULL, "
                       "UNIQUE(tenant_id, local_node, user_id, draft_scope, draft_id))"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_outbound_draft_owner "
                       "ON outbound_draft(tenant_id, local_node, user_id, draft_scope, updated_at)"),
    };
    // Appended after the CREATE TABLE, since SQLite creates a trigger only on a table that exists.
    appendTenantScopeTriggers(&s, {QStringLiteral("outbound_draft")});
    // Last in the list, so that it is reached only when the table, index and triggers have all
    // succeeded.
    s << schemaVersionStatement(42);
    return runListFormStep(db, 41, s, err);
}

bool VyrnDb::migrate42To43(QString* err)
{
    // The table comes before its indexes. If a table of this name exists already, only the missing
    // indexes are added, and step 43->44 then brings its definition into line.
    return runListFormStep(db, 42,
                           {taskSecurityProcessingTable(QStringLiteral("task_security_processing")),
                            QString::fromLatin1(kTaskSecurityProcessingIndexes[0]),
                            QString::fromLatin1(kTaskSecurityProcessingIndexes[1]), schemaVersionStatement(43)},
                           err);
}

// Rebuilds the table by copy, drop and rename, the usual SQLite way to change constraints that
// ALTER TABLE cannot touch. Afterwards the table has the definition above, even if step 42->43
// found one already there and left it alone.
bool VyrnDb::migrate43To44(QString* err)
{
    // The order matters. The rows are copied before the old table is dropped, and the drop frees
    // the table name for the rename and the index names for the two CREATE INDEX statements, which
    // IF NOT EXISTS would otherwise skip. Columns are listed by name, so the old column order
    // plays no part, and the ids are kept. An old row that breaks a CHECK makes the copy fail, and
    // the rollback restores the old table with all its rows.
    return runListFormStep(
        db, 43,
        {taskSecurityProcessingTable(QStringLiteral("task_security_processing_v44")),
         QStringLiteral("INSERT INTO task_security_processing_v44(id, task_pk, file_pk, step_key, status, provider, "
                        "reason_code, message, details_json, started_at, finished_at, updated_at) "
                        "SELECT id, task_pk, file_pk, step_key, status, provider, reason_code, message, details_json, "
                        "started_at, finished_at, updated_at FROM task_security_processing"),
         QStringLiteral("DROP TABLE task_security_processing"),
         QStringLiteral("ALTER TABLE task_security_processing_v44 RENAME TO task_security_processing"),
         QString::fromLatin1(kTaskSecurityProcessingIndexes[0]), QString::fromLatin1(kTaskSecurityProcessingIndexes[1]),
         schemaVersionStatement(44)},
        err);
}

// Duplicate columns are not tolerated here: a node_peer that already has `overseas` fails the step
// with "schema_migration_44_45_failed:" and the database's text.
bool VyrnDb::migrate44To45(QString* err)
{
    // SQLite adds a NOT NULL column only with a default that is not NULL, so DEFAULT 0 is
    // required, and existing peers read as 0. The last INSERT gives each user with a tenant a
    // profile: user 7 of tenant 3 with status 1 gets level 0, no department and status 1. OR
    // IGNORE keeps a profile that exists already, and users without a tenant are left out because
    // the profile requires one. department_id and parent_dept_code are plain texts without a
    // foreign key, so the database does not notice when the department they name is gone.
    return runListFormStep(
        db, 44,
        {QStringLiteral("ALTER TABLE node_peer ADD COLUMN overseas INTEGER NOT NULL DEFAULT 0 CHECK(overseas IN (0,1))"),
         QStringLiteral("CREATE TABLE IF NOT EXISTS org_department ("
                        "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                        "corp_id TEXT NOT NULL, "
                        "tenant_id INTEGER NOT NULL, "
                        "department_id TEXT NOT NULL, "
                        "dept_code TEXT NOT NULL, "
                        "parent_dept_code TEXT, "
                        "name TEXT NOT NULL, "
                        "sort_order INTEGER NOT NULL DEFAULT 0, "
                        "leader_user_id INTEGER REFERENCES app_user(id) ON DELETE SET NULL, "
                        "status INTEGER NOT NULL DEFAULT 0, "
                        "created_at INTEGER NOT NULL, "
                        "updated_at INTEGER NOT NULL, "
                        "UNIQUE(tenant_id, department_id), "
                        "UNIQUE(tenant_id, dept_code))"),
         QStringLiteral("CREATE INDEX IF NOT EXISTS idx_org_department_parent "
                        "ON org_department(tenant_id, parent_dept_code, sort_order)"),
         QStringLiteral("CREATE INDEX IF NOT EXISTS idx_org_department_leader "
                        "ON org_department(tenant_id, leader_user_id)"),
         QStringLiteral("CREATE TABLE IF NOT EXISTS user_org_profile ("
                        "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                        "corp_id TEXT NOT NULL, "
                        "tenant_id INTEGER NOT NULL, "
                        "user_id INTEGER NOT NULL REFERENCES app_user(id) ON DELETE CASCADE, "
                        "department_id TEXT, "
                        "title_id TEXT, "
                        "title_name TEXT, "
                        "user_level INTEGER NOT NULL DEFAULT 0, "
                        "sort_order INTEGER NOT NULL DEFAULT 0, "
                        "status INTEGER NOT NULL DEFAULT 0, "
                        "created_at INTEGER NOT NULL, "
                        "updated_at INTEGER NOT NULL, "
                        "UNIQUE(tenant_id, user_id))"),
         QStringLiteral("CREATE INDEX IF NOT EXISTS idx_user_org_profile_department "
                        "ON user_org_profile(tenant_id, department_id, status, sort_order)"),
         QStringLiteral("INSERT OR IGNORE INTO user_org_profile(corp_id, tenant_id, user_id, department_id, title_id, "
                        "title_name, user_level, sort_order, status, created_at, updated_at) "
                        "SELECT corp_id, tenant_id, id, NULL, NULL, NULL, 0, 0, status, created_at, updated_at "
                        "FROM app_user WHERE tenant_id IS NOT NULL"),
         schemaVersionStatement(45)},
        err);
}

// request_id may be NULL, so a material can be stored before or without a request; the target
// columns are required and have an index of their own to find such rows.
bool VyrnDb::migrate45To46(QString* err)
{
    // The table limits material_kind to two values but does not tie them to the content columns:
    // text_value, name and content_b64 may all be NULL for either kind, so the writer must fill
    // the right ones. A row that does not set public_share_visible gets 0. Both indexes end in id,
    // which grows with each insert, so materials of one kind can be read in the order they were
    // added.
    return runListFormStep(
        db, 45,
        {QStringLiteral("CREATE TABLE IF NOT EXISTS approval_material ("
                        "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                        "corp_id TEXT NOT NULL, "
                        "tenant_id INTEGER NOT NULL, "
                        "material_id TEXT NOT NULL, "
                        "request_id TEXT, "
                        "approval_type TEXT NOT NULL, "
                        "target_type TEXT NOT NULL, "
                        "target_id TEXT NOT NULL, "
                        "material_kind TEXT NOT NULL CHECK(material_kind IN ('note','attachment')), "
                        "text_value TEXT, "
                        "name TEXT, "
                        "mime_type TEXT, "
                        "size INTEGER NOT NULL DEFAULT 0, "
                        "content_b64 TEXT, "
                        "public_share_visible INTEGER NOT NULL DEFAULT 0 CHECK(public_share_visible IN (0,1)), "
                        "created_by INTEGER NOT NULL, "
                        "created_at INTEGER NOT NULL, "
                        "updated_at INTEGER NOT NULL, "
                        "UNIQUE(tenant_id, material_id))"),
         QStringLiteral("CREATE INDEX IF NOT EXISTS idx_approval_material_request "
                        "ON approval_material(tenant_id, request_id, material_kind, id)"),
         QStringLiteral("CREATE INDEX IF NOT EXISTS idx_approval_material_target "
                        "ON approval_material(tenant_id, target_type, target_id, material_kind, id)"),
         schemaVersionStatement(46)},
        err);
}

// This step passes true for tolerateDuplicateColumn, so each of the two ALTER statements is
// skipped on its own when its column is there: with approval_scenario present and
// policy_snapshot_json missing, only the second is added.
bool VyrnDb::migrate46To47(QString* err)
{
    // The scenario index comes after the ALTER that adds its column and would fail before it.
    // Requests that already exist keep NULL in both new columns. The policy's corp_id defaults to
    // empty text instead of NULL so that its UNIQUE rule also holds for rows without a corp: a
    // second 'system' row for the same scenario_key is refused, whereas two NULLs would have
    // passed as different.
    return runListFormStep(
        db, 46,
        {QStringLiteral("ALTER TABLE approval_request ADD COLUMN approval_scenario TEXT"),
         QStringLiteral("ALTER TABLE approval_request ADD COLUMN policy_snapshot_json TEXT"),
         QStringLiteral("CREATE INDEX IF NOT EXISTS idx_approval_request_scenario "
                        "ON approval_request(corp_id, approval_scenario, status)"),
         QStringLiteral("CREATE TABLE IF NOT EXISTS approval_workflow_policy ("
                        "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                        "corp_id TEXT NOT NULL DEFAULT '', "
                        "tenant_id INTEGER, "
                        "policy_id TEXT NOT NULL, "
                        "scope_type TEXT NOT NULL CHECK(scope_type IN ('enterprise','system')), "
                        "scenario_key TEXT NOT NULL, "
                        "enabled INTEGER NOT NULL DEFAULT 1, "
                        "mandatory INTEGER NOT NULL DEFAULT 0 CHECK(mandatory IN (0,1)), "
                        "levels_json TEXT NOT NULL, "
                        "options_json TEXT NOT NULL DEFAULT '{}', "
                        "updated_by INTEGER, "
                        "updated_at INTEGER NOT NULL, "
                        "UNIQUE(corp_id, scope_type, scenario_key))"),
         QStringLiteral("CREATE INDEX IF NOT EXISTS idx_approval_workflow_policy_lookup "
                        "ON approval_workflow_policy(corp_id, scope_type, scenario_key, enabled)"),
         schemaVersionStatement(47)},
        err, true);
}

// Creates the policy and the record table in one transaction, so a file at version 48 has both or
// the step has not happened.
bool VyrnDb::migrate47To48(QString* err)
{
    // A policy row that sets only the required columns has archiving off but both kinds of send
    // selected, so switching `enabled` to 1 covers local and cross-node sends at once. updated_by
    // has no ON DELETE rule: with foreign keys enforced, a user named there cannot be deleted
    // while the row refers to them, unlike the task and file links of the record table, which are
    // set to NULL.
    QStringList s = {
        QStringLiteral("CREATE TABLE IF NOT EXISTS file_archive_policy ("
                       "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "corp_id TEXT NOT NULL UNIQUE, "
                       "tenant_id INTEGER, "
                       "enabled INTEGER NOT NULL DEFAULT 0 CHECK(enabled IN (0,1)), "
                       "archive_local_sends INTEGER NOT NULL DEFAULT 1 CHECK(archive_local_sends IN (0,1)), "
                       "archive_cross_node_sends INTEGER NOT NULL DEFAULT 1 CHECK(archive_cross_node_sends IN (0,1)), "
                       "updated_by INTEGER REFERENCES app_user(id), "
                       "created_at INTEGER NOT NULL, "
                       "updated_at INTEGER NOT NULL)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_file_archive_policy_tenant ON file_archive_policy(tenant_id)"),
        fileArchiveRecordV48Table(QStringLiteral("file_archive_record"), true),
    };
    // The indexes follow the record table they belong to, and the version row closes the list.
    s << fileArchiveRecordIndexes() << schemaVersionStatement(48);
    return runListFormStep(db, 47, s, err);
}

// One row per tenant, target type and target id, so scanning a target again has to update its row
// instead of adding one. As above, rows with a NULL tenant_id are not held to this.
bool VyrnDb::migrate48To49(QString* err)
{
    // The target is named by type and text id; task_pk and file_pk are optional links that become
    // NULL when the task or file is deleted, so the scan result stays. status has no default and
    // must be given on insert, while provider and retry_count fill themselves. A further status or
    // target type needs a table rebuild like step 43->44, because both lists are CHECK
    // constraints. All four indexes begin with tenant_id, so a search by storage key or material
    // should name the tenant too.
    return runListFormStep(
        db, 48,
        {QStringLiteral(
             "CREATE TABLE IF NOT EXISTS antivirus_scan_record ("
             "id INTEGER PRIMARY KEY AUTOINCREMENT, "
             "corp_id TEXT NOT NULL, "
             "tenant_id INTEGER, "
             "target_type TEXT NOT NULL CHECK(target_type IN ('task_file','library_file','approval_material')), "
             "target_id TEXT NOT NULL, "
             "task_pk INTEGER REFERENCES task(id) ON DELETE SET NULL, "
             "file_pk INTEGER REFERENCES task_file(id) ON DELETE SET NULL, "
             "material_id TEXT, "
             "storage_key TEXT, "
             "file_name TEXT, "
             "file_size INTEGER NOT NULL DEFAULT 0, "
             "sha256 TEXT, "
             "status TEXT NOT NULL CHECK(status IN ('pending','scanning','clean','infected','error','timeout',"
             "'service_unavailable','history_unscanned')), "
             "provider TEXT NOT NULL DEFAULT 'clamav', "
             "signature TEXT, "
             "reason_code TEXT, "
             "safe_user_reason TEXT, "
             "details_json TEXT NOT NULL DEFAULT '{}', "
             "scan_started_at INTEGER, "
             "scan_finished_at INTEGER, "
             "updated_at INTEGER NOT NULL, "
             "retry_count INTEGER NOT NULL DEFAULT 0, "
             "UNIQUE(tenant_id, target_type, target_id))"),
         QStringLiteral("CREATE INDEX IF NOT EXISTS idx_antivirus_scan_status "
                        "ON antivirus_scan_record(tenant_id, status, updated_at)"),
         QStringLiteral("CREATE INDEX IF NOT EXISTS idx_antivirus_scan_storage "
                        "ON antivirus_scan_record(tenant_id, storage_key)"),
         QStringLiteral("CREATE INDEX IF NOT EXISTS idx_antivirus_scan_task_file "
                        "ON antivirus_scan_record(tenant_id, task_pk, file_pk)"),
         QStringLiteral("CREATE INDEX IF NOT EXISTS idx_antivirus_scan_material "
                        "ON antivirus_scan_record(tenant_id, material_id)"),
         schemaVersionStatement(49)},
        err);
}
