// Schema steps 55 to 60: per-recipient rows of send tasks (and their repair), the archive start time, backend
// job progress with the download preparation tables, and the frozen per-file security processing plan.
#include "db/vyrn_db.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_migrate.h"
#include "db/vyrn_db_schema.h"

#include <QSqlError>
#include <QSqlQuery>

// Moves the database from schema version 55 to 60 in five steps, each turned into an ordered list
// of SQL statements whose last entry sets the new version. Four steps hand the list to
// runListFormStep; the step from 58 runs its own transaction, because it builds its list from
// columns read inside it. Where a column may already be there, the step reads the table's columns
// first and leaves out the ALTER. The recipient table statements below serve both the step that
// creates the table and the later repair, so they must stay repeatable. A step returns false on
// failure, with the reason in err.
QStringList taskRecipientSchemaStatements()
{
    // Running the list twice must change nothing: the table and index use IF NOT EXISTS, and the
    // backfill ignores rows whose (tenant_id, task_id, username, dst_node) is already there.
    // dst_node is coalesced to '' because the column is NOT NULL and because SQLite treats NULLs
    // in a UNIQUE key as different. A task with dst_user 'ann', a NULL dst_node and an empty
    // dst_type gives the row 'ann', '', 'user' with ordinal 0, and a second run meets the same key
    // and skips it. Tasks without a dst_user or a tenant get no row.
    QStringList s = {
        QStringLiteral("CREATE TABLE IF NOT EXISTS task_recipient ("
                       "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "task_pk INTEGER NOT NULL REFERENCES task(id) ON DELETE CASCADE, "
                       "corp_id TEXT NOT NULL, "
                       "tenant_id INTEGER NOT NULL, "
                       "task_id TEXT NOT NULL, "
                       "username TEXT NOT NULL, "
                       "dst_node TEXT NOT NULL, "
                       "dst_type TEXT NOT NULL DEFAULT 'user', "
                       "dst_address TEXT, "
                       "display_text TEXT, "
                       "department_snapshot TEXT, "
                       "title_snapshot TEXT, "
                       "organization_info_source TEXT NOT NULL DEFAULT 'not_retained', "
                       "ordinal INTEGER NOT NULL DEFAULT 0, "
                       "created_at INTEGER NOT NULL, "
                       "UNIQUE(tenant_id, task_id, username, dst_node))"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_task_recipient_user "
                       "ON task_recipient(tenant_id, username, dst_node, task_id)"),
        // Before the triggers exist: the backfill copies what the tasks hold.
        QStringLiteral("INSERT OR IGNORE INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, dst_node, "
                       "dst_type, dst_address, display_text, department_snapshot, title_snapshot, "
                       "organization_info_source, ordinal, created_at) "
                       "SELECT id, corp_id, tenant_id, task_id, dst_user, COALESCE(dst_node, ''), "
                       "COALESCE(NULLIF(dst_type, ''), 'user'), COALESCE(dst_address, ''), '', NULL, NULL, "
                       "'not_retained', 0, created_at FROM task "
                       "WHERE COALESCE(dst_user, '')<>'' AND tenant_id IS NOT NULL"),
    };
    // Appended last because the list is run in order and a trigger needs its table to exist.
    appendTenantScopeTriggers(&s, {QStringLiteral("task_recipient")});
    return s;
}

bool VyrnDb::migrate55To56(QString* err)
{
    // The version statement closes the list, after the table, index, backfill and triggers it
    // stands for.
    return runListFormStep(db, 55, taskRecipientSchemaStatements() << schemaVersionStatement(56), err);
}

bool VyrnDb::migrate56To57(QString* err)
{
    QStringList columns;
    // SQLite has no IF NOT EXISTS for ADD COLUMN, and adding a column twice is an error, so the
    // present columns are read before the list is built.
    if (!readTableColumns(db, QStringLiteral("file_archive_record"), &columns, err))
        return false;
    QStringList s;
    // When the column is already there, the list holds the version statement alone. The column has
    // no default, so archive records from before this step read NULL as their start time, and
    // readers have to cope with that.
    if (!columns.contains(QStringLiteral("archive_started_at")))
        s << QStringLiteral("ALTER TABLE file_archive_record ADD COLUMN archive_started_at INTEGER");
    s << schemaVersionStatement(57);
    return runListFormStep(db, 56, s, err);
}

bool VyrnDb::migrate57To58(QString* err)
{
    QStringList columns;
    if (!readTableColumns(db, QStringLiteral("backend_job"), &columns, err))
        return false;
    // SQLite adds a NOT NULL column only with a non-NULL default, so a default is part of each
    // definition here. Existing jobs take these defaults whatever state they are in: a job that
    // ended long ago also reads phase 'queued' and progress_mode 'indeterminate' after the step.
    static const std::pair<const char*, const char*> jobColumns[] = {
        {"progress_mode",
         "TEXT NOT NULL DEFAULT 'indeterminate' CHECK(progress_mode IN ('determinate','indeterminate'))"},
        {"phase", "TEXT NOT NULL DEFAULT 'queued'"},
        {"reason_code", "TEXT NOT NULL DEFAULT ''"},
        {"failure_retryable", "INTEGER NOT NULL DEFAULT 0 CHECK(failure_retryable IN (0,1))"},
        {"content_version", "TEXT NOT NULL DEFAULT ''"},
    };
    QStringList s;
    for (const auto& [name, definition] : jobColumns) {
        // Columns are tested one by one, so a table that has some of the five gets just the rest.
        // The two-argument arg() fills both places in one pass, so text inside a definition is
        // never taken for a placeholder.
        if (!columns.contains(QString::fromLatin1(name)))
            s << QStringLiteral("ALTER TABLE backend_job ADD COLUMN %1 %2")
                     .arg(QString::fromLatin1(name), QString::fromLatin1(definition));
    }
    // This index names content_version, so it has to follow the ALTER statements. An artifact is
    // unique per file, type and content version. For downloads, the partial unique index allows
    // one row with active=1 per session, tenant, node, task, file and platform, while any number
    // of inactive rows may stay beside it under different generations. With generation 1 inactive
    // and generation 2 active, inserting an active generation 3 fails until generation 2 has been
    // set to active=0.
    s << QStringLiteral("CREATE INDEX IF NOT EXISTS idx_backend_job_content_version "
                        "ON backend_job(job_type, subject_type, subject_id, content_version)")
      << QStringLiteral("CREATE TABLE IF NOT EXISTS prepared_file_artifact ("
                        "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                        "artifact_id TEXT NOT NULL UNIQUE, "
                        "tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE, "
                        "corp_id TEXT NOT NULL, "
                        "file_pk INTEGER NOT NULL REFERENCES task_file(id) ON DELETE CASCADE, "
                        "artifact_type TEXT NOT NULL DEFAULT 'decrypted_plain', "
                        "content_version TEXT NOT NULL, "
                        "claim_token TEXT NOT NULL, "
                        "relative_path TEXT NOT NULL, "
                        "sha256 TEXT NOT NULL, "
                        "size INTEGER NOT NULL, "
                        "status TEXT NOT NULL DEFAULT 'ready' CHECK(status IN ('ready','stale')), "
                        "created_at INTEGER NOT NULL, "
                        "updated_at INTEGER NOT NULL, "
                        "last_accessed_at INTEGER NOT NULL, "
                        "UNIQUE(file_pk, artifact_type, content_version))")
      << QStringLiteral("CREATE INDEX IF NOT EXISTS idx_prepared_file_artifact_current "
                        "ON prepared_file_artifact(file_pk, artifact_type, content_version, status)")
      << QStringLiteral("CREATE INDEX IF NOT EXISTS idx_prepared_file_artifact_retention "
                        "ON prepared_file_artifact(status, last_accessed_at)")
      << QStringLiteral(
             "CREATE TABLE IF NOT EXISTS file_download_operation ("
             "id INTEGER PRIMARY KEY AUTOINCREMENT, "
             "operation_id TEXT NOT NULL UNIQUE, "
             "session_id TEXT NOT NULL, "
             "tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE, "
             "corp_id TEXT NOT NULL, "
             "node_id TEXT NOT NULL, "
             "user_id INTEGER NOT NULL REFERENCES app_user(id) ON DELETE CASCADE, "
             "task_id TEXT NOT NULL, "
             "file_id TEXT NOT NULL, "
             "platform TEXT NOT NULL CHECK(platform IN ('web','electron')), "
             "generation INTEGER NOT NULL CHECK(generation > 0), "
             "state TEXT NOT NULL CHECK(state IN ('checking','queued','preparing','retry_wait','ready','authorized',"
             "'cancelled','failed','stale')), "
             "active INTEGER NOT NULL DEFAULT 1 CHECK(active IN (0,1)), "
             "terminal INTEGER NOT NULL DEFAULT 0 CHECK(terminal IN (0,1)), "
             "retryable INTEGER NOT NULL DEFAULT 0 CHECK(retryable IN (0,1)), "
             "reason_code TEXT NOT NULL DEFAULT '', "
             "content_version TEXT NOT NULL DEFAULT '', "
             "shared_job_id TEXT, "
             "created_at INTEGER NOT NULL, "
             "updated_at INTEGER NOT NULL, "
             "cancelled_at INTEGER, "
             "authorized_at INTEGER, "
             "finished_at INTEGER, "
             "UNIQUE(session_id, tenant_id, node_id, task_id, file_id, platform, generation))")
      << QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS ux_file_download_operation_active "
                        "ON file_download_operation(session_id, tenant_id, node_id, task_id, file_id, platform) "
                        "WHERE active=1")
      << QStringLiteral("CREATE INDEX IF NOT EXISTS idx_file_download_operation_owner "
                        "ON file_download_operation(tenant_id, user_id, session_id, updated_at)")
      << QStringLiteral("CREATE INDEX IF NOT EXISTS idx_file_download_operation_retention "
                        "ON file_download_operation(active, updated_at)");
    // Both tables are created earlier in the list, which the triggers depend on.
    appendTenantScopeTriggers(&s, {QStringLiteral("prepared_file_artifact"), QStringLiteral("file_download_operation")});
    s << schemaVersionStatement(58);
    return runListFormStep(db, 57, s, err);
}

bool VyrnDb::migrate58To59(QString* err)
{
    // The column list is read inside the transaction here, so its failure rolls back.
    const QString prefix = stepPrefix(58);
    if (!db.transaction())
        return fail(err, prefix + QStringLiteral("_begin_failed:") + db.lastError().text());
    QStringList columns;
    // On failure err keeps what readTableColumns wrote; the step prefix is not added here.
    if (!readTableColumns(db, QStringLiteral("task_recipient"), &columns, err)) {
        db.rollback();
        return false;
    }
    // The + binds tighter than <<, so the two lists are joined first and the version statement
    // lands at the very end. The statements built from the column list must come before the
    // recipient schema: CREATE TABLE IF NOT EXISTS leaves an existing table as it is, and the
    // backfill names department_snapshot, title_snapshot and organization_info_source, so it would
    // fail on a table without them.
    const QStringList statements = recipientOrganizationStatements(columns) + taskRecipientSchemaStatements()
                                   << schemaVersionStatement(59);
    for (const QString& sql : statements) {
        QString failure;
        {
            // The query lives in its own block so that it is destroyed before the rollback and no
            // open statement is left on the connection. Its error text is copied out first, since
            // it goes away with the query.
            QSqlQuery q(db);
            if (q.exec(sql))
                continue;
            failure = q.lastError().text();
        }
        db.rollback();
        return fail(err, prefix + QStringLiteral("_failed:") + failure);
    }
    if (!db.commit()) {
        // Read before the rollback, which uses the same connection and may replace its last error.
        const QString detail = db.lastError().text();
        db.rollback();
        return fail(err, prefix + QStringLiteral("_commit_failed:") + detail);
    }
    return true;
}

bool VyrnDb::migrate59To60(QString* err)
{
    // file_pk is UNIQUE, so a file has at most one plan, and a plan holds each of the seven step
    // keys at most once. Ordinals are unique within a plan too, so swapping two stages with one
    // UPDATE each collides halfway: 1 cannot become 2 while 2 is still taken. With foreign keys
    // enforced, deleting a task removes its plans and, through them, their stages. Nothing is
    // backfilled, so files from before this step have no plan row. A further step key would need a
    // table rebuild, as SQLite cannot alter a CHECK in place.
    return runListFormStep(
        db, 59,
        {QStringLiteral("CREATE TABLE IF NOT EXISTS file_security_processing_plan ("
                        "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                        "task_pk INTEGER NOT NULL REFERENCES task(id) ON DELETE CASCADE, "
                        "file_pk INTEGER NOT NULL UNIQUE REFERENCES task_file(id) ON DELETE CASCADE, "
                        "plan_version INTEGER NOT NULL, "
                        "configuration_epoch TEXT NOT NULL, "
                        "configuration_snapshot_json TEXT NOT NULL DEFAULT '{}', "
                        "created_at INTEGER NOT NULL)"),
         QStringLiteral("CREATE INDEX IF NOT EXISTS idx_file_security_plan_task "
                        "ON file_security_processing_plan(task_pk, file_pk)"),
         QStringLiteral("CREATE TABLE IF NOT EXISTS file_security_processing_plan_stage ("
                        "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                        "plan_pk INTEGER NOT NULL REFERENCES file_security_processing_plan(id) ON DELETE CASCADE, "
                        "step_key TEXT NOT NULL CHECK(step_key IN ('transfer','hash','virus','crypto','integrity',"
                        "'ledger','archive')), "
                        "ordinal INTEGER NOT NULL, "
                        "applicable INTEGER NOT NULL CHECK(applicable IN (0,1)), "
                        "dependencies_json TEXT NOT NULL DEFAULT '[]', "
                        "stage_configuration_json TEXT NOT NULL DEFAULT '{}', "
                        "created_at INTEGER NOT NULL, "
                        "UNIQUE(plan_pk, step_key), "
                        "UNIQUE(plan_pk, ordinal))"),
         QStringLiteral("CREATE INDEX IF NOT EXISTS idx_file_security_plan_stage_plan "
                        "ON file_security_processing_plan_stage(plan_pk, ordinal)"),
         schemaVersionStatement(60)},
        err);
}
