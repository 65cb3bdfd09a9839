// Schema steps 77 to 79: cleanup plans and storage inventory, the archive record rebuilt with its deletion columns,
// approval submission and expiry times on tasks; then credential versions, the classification columns of audit
// events and the audit alert tables with their default rules for every tenant.
#include "db/vyrn_db.h"
#include "db/vyrn_db_migrate.h"
#include "db/vyrn_db_schema.h"

namespace {

// The columns the archive record keeps across its rebuild, in their order; the three deletion columns stay NULL.
const char kArchiveRecordCopiedColumns[] =
    "id, archive_id, corp_id, tenant_id, task_pk, file_pk, task_id, display_no, file_id, file_name, file_size, "
    "src_node, dst_node, src_user, dst_user, archive_root, archive_rel_path, source_final_path, source_sha256, "
    "archive_sha256, capture_rel_path, capture_sha256, capture_artifact_id, archive_artifact_id, captured_at, "
    "recovered_at, archive_started_at, status, error_code, error_message, retry_count, trigger_reason, created_at, "
    "updated_at, archived_at";

// Returns the SQL of the step in running order. It expects migrate77To78 to have added the two
// approval columns to task, because the expiry index and the two closing UPDATE statements name
// them and would not prepare without them. The partial unique index on cleanup plans lets a
// job_key have one row at a time in 'building', 'ready' or 'executing'; completed, failed and
// superseded plans fall outside it and may repeat. Deleting a plan deletes its items, while the
// RESTRICT reference of an item keeps its content_artifact row from being deleted as long as
// foreign keys are enforced.
QStringList statements77To78()
{
    // The same text serves as the column list of the INSERT and of its SELECT, since arg()
    // replaces both %1 marks, so a value lands in the column of its own name. A column of the old
    // archive table that is absent from this text is lost when that table is dropped. The id is
    // copied as well, so an archive row keeps its number, and AUTOINCREMENT continues above the
    // highest id copied.
    const QString copied = QString::fromLatin1(kArchiveRecordCopiedColumns);
    // The archive table is rebuilt under a work name: clear a leftover, create, copy, drop the old
    // table, rename. Its two indexes come after the rename, because dropping a table drops its
    // indexes, and an older index of the same name would make IF NOT EXISTS skip the new one. A
    // copied status outside the seven allowed values, or two rows with the same tenant and archive
    // id, makes the copy fail and the step with it. Rows whose tenant_id is NULL do not collide,
    // since SQLite treats NULLs as distinct in a UNIQUE constraint.
    return {
        QStringLiteral("CREATE TABLE IF NOT EXISTS maintenance_cleanup_plan ("
                       "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "plan_id TEXT NOT NULL UNIQUE, "
                       "job_key TEXT NOT NULL, "
                       "corp_id TEXT NOT NULL DEFAULT '', "
                       "tenant_id INTEGER NOT NULL DEFAULT 0 CHECK(tenant_id >= 0), "
                       "origin TEXT NOT NULL CHECK(origin IN ('manual','background')), "
                       "state TEXT NOT NULL CHECK(state IN "
                       "('building','ready','executing','completed','completed_with_failures','failed','superseded')), "
                       "artifact_high_water_id INTEGER NOT NULL DEFAULT 0, "
                       "scan_cursor_artifact_id INTEGER NOT NULL DEFAULT 0, "
                       "execution_cursor_item_id INTEGER NOT NULL DEFAULT 0, "
                       "rows_scanned INTEGER NOT NULL DEFAULT 0, "
                       "candidate_count INTEGER NOT NULL DEFAULT 0, "
                       "candidate_bytes INTEGER NOT NULL DEFAULT 0, "
                       "protected_count INTEGER NOT NULL DEFAULT 0, "
                       "protected_bytes INTEGER NOT NULL DEFAULT 0, "
                       "untracked_protected_bytes INTEGER NOT NULL DEFAULT 0, "
                       "released_count INTEGER NOT NULL DEFAULT 0, "
                       "released_bytes INTEGER NOT NULL DEFAULT 0, "
                       "stale_count INTEGER NOT NULL DEFAULT 0, "
                       "failed_count INTEGER NOT NULL DEFAULT 0, "
                       "candidate_digest TEXT NOT NULL DEFAULT '', "
                       "protected_reasons_json TEXT NOT NULL DEFAULT '{}', "
                       "actor TEXT NOT NULL DEFAULT '', "
                       "error_code TEXT, "
                       "created_at INTEGER NOT NULL, "
                       "updated_at INTEGER NOT NULL, "
                       "ready_at INTEGER, "
                       "started_at INTEGER, "
                       "finished_at INTEGER"
                       ")"),
        QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS ux_maintenance_cleanup_plan_active ON "
                       "maintenance_cleanup_plan(job_key) WHERE state IN ('building','ready','executing')"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_maintenance_cleanup_plan_scope ON "
                       "maintenance_cleanup_plan(tenant_id, created_at DESC, id DESC)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS maintenance_cleanup_plan_item ("
                       "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "plan_id TEXT NOT NULL REFERENCES maintenance_cleanup_plan(plan_id) ON DELETE CASCADE, "
                       "artifact_id INTEGER NOT NULL REFERENCES content_artifact(id) ON DELETE RESTRICT, "
                       "artifact_version INTEGER NOT NULL, "
                       "artifact_type TEXT NOT NULL, "
                       "locator_digest TEXT NOT NULL, "
                       "candidate_bytes INTEGER NOT NULL DEFAULT 0, "
                       "eligible INTEGER NOT NULL CHECK(eligible IN (0,1)), "
                       "protected_reasons_json TEXT NOT NULL DEFAULT '[]', "
                       "reclaim_action TEXT NOT NULL, "
                       "execution_status TEXT NOT NULL DEFAULT 'pending' CHECK(execution_status IN "
                       "('pending','released','protected','stale','failed')), "
                       "execution_error TEXT, "
                       "created_at INTEGER NOT NULL, "
                       "updated_at INTEGER NOT NULL, "
                       "UNIQUE(plan_id, artifact_id)"
                       ")"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_maintenance_cleanup_plan_item_execute ON "
                       "maintenance_cleanup_plan_item(plan_id, eligible, execution_status, id)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS storage_inventory_scan ("
                       "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "scan_id TEXT NOT NULL UNIQUE, "
                       "job_key TEXT NOT NULL, "
                       "corp_id TEXT NOT NULL DEFAULT '', "
                       "tenant_id INTEGER, "
                       "state TEXT NOT NULL CHECK(state IN ('reconciling','ready','failed','paused')), "
                       "generation INTEGER NOT NULL DEFAULT 1, "
                       "data_cursor TEXT NOT NULL DEFAULT '', "
                       "archive_cursor TEXT NOT NULL DEFAULT '', "
                       "rows_scanned INTEGER NOT NULL DEFAULT 0, "
                       "tracked_bytes INTEGER NOT NULL DEFAULT 0, "
                       "untracked_protected_bytes INTEGER NOT NULL DEFAULT 0, "
                       "conflict_bytes INTEGER NOT NULL DEFAULT 0, "
                       "error_code TEXT, "
                       "created_at INTEGER NOT NULL, "
                       "updated_at INTEGER NOT NULL, "
                       "finished_at INTEGER"
                       ")"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_storage_inventory_scan_scope ON "
                       "storage_inventory_scan(tenant_id, created_at DESC, id DESC)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS storage_inventory_entry ("
                       "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "scan_id TEXT NOT NULL REFERENCES storage_inventory_scan(scan_id) ON DELETE CASCADE, "
                       "corp_id TEXT NOT NULL DEFAULT '', "
                       "tenant_id INTEGER REFERENCES tenant_corp(id) ON DELETE CASCADE, "
                       "volume_role TEXT NOT NULL CHECK(volume_role IN "
                       "('data','archive','database','logs','temporary','unknown')), "
                       "relative_locator TEXT NOT NULL, "
                       "locator_digest TEXT NOT NULL, "
                       "artifact_id INTEGER REFERENCES content_artifact(id) ON DELETE SET NULL, "
                       "classification TEXT NOT NULL CHECK(classification IN "
                       "('tracked','untracked_protected','conflict')), "
                       "physical_size INTEGER NOT NULL DEFAULT 0 CHECK(physical_size >= 0), "
                       "file_count INTEGER NOT NULL DEFAULT 1 CHECK(file_count >= 0), "
                       "exists_now INTEGER NOT NULL DEFAULT 1 CHECK(exists_now IN (0,1)), "
                       "protected_reason TEXT, "
                       "observed_mtime INTEGER, "
                       "created_at INTEGER NOT NULL, "
                       "updated_at INTEGER NOT NULL, "
                       "resolved_at INTEGER, "
                       "UNIQUE(scan_id, volume_role, relative_locator)"
                       ")"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_storage_inventory_entry_scope ON "
                       "storage_inventory_entry(tenant_id, classification, exists_now, id)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_storage_inventory_entry_artifact ON "
                       "storage_inventory_entry(artifact_id, exists_now)"),
        QStringLiteral("DROP TABLE IF EXISTS file_archive_record_v78"),
        QStringLiteral("CREATE TABLE file_archive_record_v78 ("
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
                       "capture_artifact_id INTEGER REFERENCES content_artifact(id) ON DELETE SET NULL, "
                       "archive_artifact_id INTEGER REFERENCES content_artifact(id) ON DELETE SET NULL, "
                       "captured_at INTEGER, "
                       "recovered_at INTEGER, "
                       "archive_started_at INTEGER, "
                       "status TEXT NOT NULL DEFAULT 'captured', "
                       "error_code TEXT, "
                       "error_message TEXT, "
                       "retry_count INTEGER NOT NULL DEFAULT 0, "
                       "trigger_reason TEXT, "
                       "created_at INTEGER NOT NULL, "
                       "updated_at INTEGER NOT NULL, "
                       "archived_at INTEGER, "
                       "deleted_at INTEGER, "
                       "deleted_by INTEGER REFERENCES app_user(id), "
                       "delete_reason TEXT, "
                       "CHECK(status IN ('captured','queued','running','success','failed','skipped','deleted')), "
                       "UNIQUE(tenant_id, archive_id), "
                       "UNIQUE(tenant_id, task_id, file_id)"
                       ")"),
        QStringLiteral("INSERT INTO file_archive_record_v78(%1) SELECT %1 FROM file_archive_record").arg(copied),
        QStringLiteral("DROP TABLE file_archive_record"),
        QStringLiteral("ALTER TABLE file_archive_record_v78 RENAME TO file_archive_record"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_file_archive_record_task ON file_archive_record(tenant_id, "
                       "task_id, file_id)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_file_archive_record_status ON file_archive_record(tenant_id, "
                       "status, updated_at)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_task_approval_expiry ON task(approval_status, "
                       "approval_expires_at, id)"),
        // Submission: the stored time, else the approval request's creation, else (only when every file is
        // finished or cancelled) the latest time a file finished.
        QStringLiteral("UPDATE task SET approval_submitted_at = COALESCE(approval_submitted_at, "
                       "(SELECT ar.created_at FROM approval_request ar WHERE ar.tenant_id = task.tenant_id "
                       "AND ar.request_id = task.approval_request_id ORDER BY ar.created_at, ar.id LIMIT 1), "
                       "CASE WHEN NOT EXISTS (SELECT 1 FROM task_file tf WHERE tf.task_pk = task.id "
                       "AND tf.status NOT IN ('F','C')) "
                       "THEN (SELECT MAX(COALESCE(tf.finished_at, tf.updated_at, task.updated_at)) FROM task_file tf "
                       "WHERE tf.task_pk = task.id) END) "
                       "WHERE IFNULL(approval_status, '') IN ('awaiting_files','pending')"),
        // The multi-argument MIN and MAX keep a NULL day count NULL, so such a task never expires.
        QStringLiteral("UPDATE task SET approval_expires_at = approval_submitted_at + "
                       "MIN(MAX(pending_approval_file_days, 1), 30) * 86400 "
                       "WHERE approval_submitted_at IS NOT NULL AND approval_expires_at IS NULL "
                       "AND IFNULL(approval_status, '') IN ('awaiting_files','pending')"),
    };
}

// Pairs a table with the columns the step adds to it, so migrate78To79 can loop over data instead
// of repeating the call and its error handling for each column.
struct TableColumns {
    const char* table;
    // Each entry is a full column definition, name first, as it would stand after ADD COLUMN;
    // columnDefinitionName takes the name back out for error texts. An initializer_list does not
    // own its elements. The arrays behind it live as long as the namespace-scope table below, but
    // a TableColumns filled inside a function and handed out of it would point at dead storage.
    std::initializer_list<const char*> definitions;
};

// SQLite accepts a NOT NULL column on an existing table only with a non-NULL default, and rows
// already there read that default. Users, sessions and MFA challenges therefore all start at
// credential version 1 and agree with each other right after the step. Existing audit events start
// as 'system' until the UPDATE in statements78To79 sorts them, and their action key, fingerprint
// and request identity stay NULL.
const TableColumns kColumns78To79[] = {
    {"app_user", {"credential_version INTEGER NOT NULL DEFAULT 1 CHECK(credential_version >= 1)"}},
    {"auth_session", {"credential_version INTEGER NOT NULL DEFAULT 1 CHECK(credential_version >= 1)"}},
    {"auth_mfa_challenge", {"credential_version INTEGER NOT NULL DEFAULT 1 CHECK(credential_version >= 1)"}},
    {"audit_event",
     {"event_category TEXT NOT NULL DEFAULT 'system' CHECK(event_category IN ('system','transfer'))",
      "action_key TEXT", "target_fingerprint TEXT", "request_identity TEXT"}},
};

// Builds one INSERT ... SELECT that gives each row of tenant_corp a policy for ruleKey. A tenant
// that already has the rule keeps its own settings, because UNIQUE(tenant_id, rule_key) turns the
// second row into an ignored one. OR IGNORE also swallows CHECK failures: a cooldown of 59, below
// the allowed 60 to 604800, or a rule key outside the table's list would seed nothing and report
// no error. New values must therefore be checked against the CREATE TABLE text by hand.
QString alertRuleSeed(const char* ruleKey, int cooldownSeconds)
{
    // The seeded rule looks back 2592000 seconds, which is 30 days, with a threshold of 5 in a
    // window of 60 seconds. arg() replaces a percent sign followed by a digit, so the '%s' meant
    // for strftime passes through untouched. The key is pasted between quotes and the second arg()
    // scans the result again, so a key must hold neither an apostrophe nor a mark such as %2.
    // strftime returns text, which the INTEGER affinity of the time columns turns into a number.
    return QStringLiteral("INSERT OR IGNORE INTO audit_alert_policy(corp_id, tenant_id, rule_key, enabled, "
                          "lookback_seconds, threshold, window_seconds, cooldown_seconds, updated_by, created_at, "
                          "updated_at) "
                          "SELECT corp_id, id, '%1', 1, 2592000, 5, 60, %2, NULL, strftime('%s','now'), "
                          "strftime('%s','now') FROM tenant_corp")
        .arg(QLatin1String(ruleKey))
        .arg(cooldownSeconds);
}

// Returns the SQL of the step in running order. The first two indexes need the audit_event columns
// that migrate78To79 adds before it runs this list, and the rule seeds stand at the end because
// they insert into audit_alert_policy, created further up. The alert state table has one row per
// tenant, rule and subject, enforced by its UNIQUE constraint, and the cursor table has one row
// per worker key.
QStringList statements78To79()
{
    // The category UPDATE has no WHERE clause, so it sorts every audit event and overwrites a
    // category already stored. An event of type 'user.update' with a file_id becomes 'transfer'
    // through the file id alone; with no task or file id it matches none of the prefixes and
    // becomes 'system'. The dot is a plain character in LIKE, so 'archive.done' matches and
    // 'archived' does not. A NULL event type makes the LIKE tests NULL rather than true, which
    // ends in 'system' unless a task or file id is set.
    return {
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_audit_event_category_time ON audit_event(tenant_id, "
                       "event_category, created_at DESC, id DESC)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_audit_event_request_identity ON audit_event(tenant_id, "
                       "request_identity, action_key)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS audit_alert_policy ("
                       "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "corp_id TEXT NOT NULL, "
                       "tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE, "
                       "rule_key TEXT NOT NULL CHECK(rule_key IN ('login_origin_changed','repeated_operation')), "
                       "enabled INTEGER NOT NULL DEFAULT 1 CHECK(enabled IN (0,1)), "
                       "lookback_seconds INTEGER NOT NULL DEFAULT 2592000 CHECK(lookback_seconds BETWEEN 86400 AND "
                       "31536000), "
                       "threshold INTEGER NOT NULL DEFAULT 5 CHECK(threshold BETWEEN 2 AND 100), "
                       "window_seconds INTEGER NOT NULL DEFAULT 60 CHECK(window_seconds BETWEEN 10 AND 3600), "
                       "cooldown_seconds INTEGER NOT NULL CHECK(cooldown_seconds BETWEEN 60 AND 604800), "
                       "updated_by INTEGER REFERENCES app_user(id), "
                       "created_at INTEGER NOT NULL, "
                       "updated_at INTEGER NOT NULL, "
                       "UNIQUE(tenant_id, rule_key)"
                       ")"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_audit_alert_policy_corp ON audit_alert_policy(corp_id, "
                       "rule_key)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS audit_alert_event ("
                       "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "alert_id TEXT NOT NULL UNIQUE, "
                       "corp_id TEXT NOT NULL, "
                       "tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE, "
                       "rule_key TEXT NOT NULL CHECK(rule_key IN ('login_origin_changed','repeated_operation')), "
                       "user_id INTEGER REFERENCES app_user(id) ON DELETE SET NULL, "
                       "username TEXT, "
                       "action_key TEXT, "
                       "target_fingerprint TEXT, "
                       "previous_source_network TEXT, "
                       "source_network TEXT, "
                       "occurrence_count INTEGER NOT NULL DEFAULT 1 CHECK(occurrence_count >= 1), "
                       "first_seen_at INTEGER NOT NULL, "
                       "last_seen_at INTEGER NOT NULL, "
                       "cooldown_until INTEGER NOT NULL, "
                       "last_audit_event_id INTEGER REFERENCES audit_event(id) ON DELETE SET NULL, "
                       "created_at INTEGER NOT NULL, "
                       "updated_at INTEGER NOT NULL"
                       ")"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_audit_alert_event_scope ON audit_alert_event(tenant_id, "
                       "last_seen_at DESC, id DESC)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_audit_alert_event_rule ON audit_alert_event(tenant_id, "
                       "rule_key, last_seen_at DESC)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS audit_alert_state ("
                       "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "corp_id TEXT NOT NULL, "
                       "tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE, "
                       "rule_key TEXT NOT NULL CHECK(rule_key IN ('login_origin_changed','repeated_operation')), "
                       "subject_key TEXT NOT NULL, "
                       "window_started_at INTEGER NOT NULL, "
                       "occurrence_count INTEGER NOT NULL DEFAULT 0 CHECK(occurrence_count >= 0), "
                       "first_seen_at INTEGER NOT NULL, "
                       "last_seen_at INTEGER NOT NULL, "
                       "cooldown_until INTEGER NOT NULL DEFAULT 0, "
                       "last_alert_event_id INTEGER REFERENCES audit_alert_event(id) ON DELETE SET NULL, "
                       "context_json TEXT NOT NULL DEFAULT '{}', "
                       "created_at INTEGER NOT NULL, "
                       "updated_at INTEGER NOT NULL, "
                       "UNIQUE(tenant_id, rule_key, subject_key)"
                       ")"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_audit_alert_state_window ON audit_alert_state(tenant_id, "
                       "rule_key, window_started_at)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS audit_alert_cursor ("
                       "worker_key TEXT PRIMARY KEY, "
                       "last_audit_event_id INTEGER NOT NULL DEFAULT 0, "
                       "last_run_at INTEGER, "
                       "last_error TEXT, "
                       "updated_at INTEGER NOT NULL"
                       ")"),
        // LIKE ignores ASCII case, so "Upload.begin" is a transfer event too.
        QStringLiteral("UPDATE audit_event SET event_category = CASE WHEN IFNULL(task_id, '') <> '' "
                       "OR IFNULL(file_id, '') <> '' OR event_type LIKE 'task.%' OR event_type LIKE 'file.%' "
                       "OR event_type LIKE 'transfer.%' OR event_type LIKE 'upload.%' "
                       "OR event_type LIKE 'download.%' OR event_type LIKE 'archive.%' "
                       "OR event_type LIKE 'preview.%' OR event_type LIKE 'antivirus.%' "
                       "THEN 'transfer' ELSE 'system' END"),
        // Every tenant, whatever its status: a disabled tenant enabled again finds its rules.
        alertRuleSeed("login_origin_changed", 86400),
        alertRuleSeed("repeated_operation", 600),
    };
}

} // namespace

// Takes the schema from 77 to 78 in a fixed order: open the frame, add the approval columns to
// task, run statements77To78, close the frame. The first failure ends the step with false, and
// what follows is not attempted. The migration frame is handed err, so the failures below are
// passed to it with a suffix naming the stage and, where there is one, a detail text.
bool VyrnDb::migrate77To78(QString* err)
{
    // The number is the version the step starts from, not the one it reaches.
    MigrationFrame step(this, 77, err);
    if (!step.begin())
        return false;
    // Both columns are nullable and have no default, so existing tasks read NULL in them. The
    // backfill depends on that: it takes a NULL submission time as not yet known and computes an
    // expiry just where approval_expires_at is still NULL, leaving stored values alone.
    for (const char* definition : {"approval_submitted_at INTEGER", "approval_expires_at INTEGER"}) {
        const QString text = QString::fromLatin1(definition);
        // Declared inside the loop so that a failure carries the text of this column and not one
        // left from the pass before.
        QString detail;
        // The switch has no default branch. A result not listed here would fall out of it and
        // count as success, so a new ColumnAddition value that means failure needs its own case.
        switch (addColumnIfMissing(db, QStringLiteral("task"), text, &detail)) {
        case ColumnAddition::ReadFailed:
            return step.fail(QStringLiteral("_task_columns_failed"), detail);
        case ColumnAddition::AlterFailed:
            // The detail names the column in front of the text from addColumnIfMissing, as in
            // "approval_expires_at:" followed by that text, because the suffix is the same for
            // both columns.
            return step.fail(QStringLiteral("_task_column_failed"), columnDefinitionName(text) + u':' + detail);
        // A column that is already there counts as done, so a task table that has one or both of
        // them does not stop the step.
        case ColumnAddition::Present:
        case ColumnAddition::Added:
            break;
        }
    }
    // The closing order matters, since the expiry is computed from the submission time filled just
    // before it. A submission at 1000000 with 7 days gives 1000000 + 7 * 86400 = 1604800; 0 days
    // is raised to 1 and 45 is cut to 30. A task with neither a stored time, a matching request
    // nor any file stays without a submission time: no unfinished file exists, but MAX over no
    // rows is NULL. It then gets no expiry either.
    for (const QString& sql : statements77To78())
        if (!step.exec(QStringLiteral("_statement_failed"), sql))
            return false;
    // The frame has the last word: when finish() reports failure the step has failed, even though
    // each statement ran.
    return step.finish();
}

// Takes the schema from 78 to 79 on the same plan as migrate77To78, but with the new columns read
// from kColumns78To79 because they are spread over four tables. Columns come first, since the
// indexes and the category UPDATE in statements78To79 use those of audit_event.
bool VyrnDb::migrate78To79(QString* err)
{
    MigrationFrame step(this, 78, err);
    if (!step.begin())
        return false;
    // Tables and definitions are handled in the order of the array, and the first one that cannot
    // be read or altered ends the step.
    for (const TableColumns& t : kColumns78To79) {
        const QString table = QString::fromLatin1(t.table);
        for (const char* definition : t.definitions) {
            const QString text = QString::fromLatin1(definition);
            QString detail;
            switch (addColumnIfMissing(db, table, text, &detail)) {
            case ColumnAddition::ReadFailed:
                // The table name becomes part of the suffix, so a failed read of auth_session
                // gives "_auth_session_columns_failed" and shows which of the four tables it was.
                return step.fail(QStringLiteral("_%1_columns_failed").arg(table), detail);
            case ColumnAddition::AlterFailed:
                // The detail reads table, dot, column, colon and then the text from
                // addColumnIfMissing, for example "app_user.credential_version:" and the text. The
                // three values go in with one arg() call, which fills the marks in a single pass;
                // with chained calls a percent mark inside a value could be taken for a
                // placeholder.
                return step.fail(QStringLiteral("_column_failed"),
                                 QStringLiteral("%1.%2:%3").arg(table, columnDefinitionName(text), detail));
            case ColumnAddition::Present:
            case ColumnAddition::Added:
                break;
            }
        }
    }
    // Runs the list in its given order and stops at the first failure. exec() is handed the
    // suffix, so this loop returns without a separate call to step.fail.
    for (const QString& sql : statements78To79())
        if (!step.exec(QStringLiteral("_statement_failed"), sql))
            return false;
    return step.finish();
}
