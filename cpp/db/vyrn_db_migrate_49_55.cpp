// Schema steps 49 to 55: extract-download counts and approval actors (with their row-by-row backfills),
// notification cursors and indexes, the provider record of task file encryption, archive capture columns, the
// module capability tables with their seed from the configuration, and the archive record rebuild.
#include "db/vyrn_db.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_migrate.h"
#include "db/vyrn_db_schema.h"

#include <QJsonArray>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>
#include <vector>

namespace {

// One policy row held in memory between the read and the write phase of backfillExtractUsage. Ids
// and timestamps stay QVariant so that they are bound again as they were read, without a
// conversion in between.
struct PolicyUsage {
    QVariant corpId;
    QVariant tenantId;
    QVariant policyId;
    QString fileId;
    // JSON text; policyFileIds looks only at its "libraryFileIds" array.
    QString recipientScope;
    qint64 used = 0;
    QVariant createdAt;
    QVariant updatedAt;
};

// An approval step of type 'user' that has no user id yet, with the tenant taken from its request,
// since the user lookup must stay within that tenant.
struct UserStep {
    QVariant id;
    QString actorRef;
    QVariant tenantId;
};

// Runs the statements in order; false with "<prefix>_failed:<text>" for the first failure that is not a
// tolerated "duplicate column". Leaves the transaction to the caller.
bool execTolerant(QSqlDatabase& db, const QStringList& statements, const QString& prefix, QString* err)
{
    for (const QString& sql : statements) {
        QSqlQuery q(db);
        if (q.exec(sql))
            continue;
        const QString failure = q.lastError().text();
        // SQLite has no IF NOT EXISTS for ADD COLUMN, so the error text is the only sign that a
        // column is already there. With "duplicate column name: actor_user_id" the loop goes on to
        // the next statement; any other error ends the step. The failed ALTER leaves the
        // surrounding transaction open, so later statements still belong to it.
        if (failure.contains(QLatin1String("duplicate column"), Qt::CaseInsensitive))
            continue;
        return fail(err, prefix + QStringLiteral("_failed:") + failure);
    }
    return true;
}

// Ends a step that opened its own transaction. A failed commit is rolled back here, so the caller
// only has to pass the result on.
bool commitStep(QSqlDatabase& db, const QString& prefix, QString* err)
{
    if (db.commit())
        return true;
    // The text is read before the rollback, because that call can replace the connection's last
    // error.
    const QString detail = db.lastError().text();
    db.rollback();
    return fail(err, prefix + QStringLiteral("_commit_failed:") + detail);
}

// The identifiers a share policy counts downloads for: its own file, then its library files, each once.
QStringList policyFileIds(const PolicyUsage& p)
{
    QStringList ids;
    const QString own = p.fileId.trimmed();
    if (!own.isEmpty())
        ids << own;
    // A missing key or a value of another type is no error: the policy then counts for its own
    // file alone.
    const QJsonValue library = parseJsonObjectText(p.recipientScope).value(QLatin1String("libraryFileIds"));
    if (library.isArray()) {
        for (const QJsonValue& v : library.toArray()) {
            if (!v.isString())
                continue;
            const QString id = v.toString().trimmed();
            if (!id.isEmpty())
                ids << id;
        }
    }
    // Drops repeats and keeps the first position. With own file "A" and library ["B", " A ", 7]
    // the result is A, B: the number is skipped and the padded "A" is trimmed before the
    // comparison. The result is empty when neither source gives an id, and such a policy gets no
    // usage row.
    ids.removeDuplicates();
    return ids;
}

// Turns the single counter of each policy into one row per file. The old counter did not say which
// file was downloaded, so every file of the policy starts with the full count: used 3 with files A
// and B gives A=3 and B=3, not a split. Needs the usage table to exist and runs inside the
// caller's transaction; on false the caller must roll back.
bool backfillExtractUsage(QSqlDatabase& db, const QString& prefix, QString* err)
{
    std::vector<PolicyUsage> policies;
    {
        // The block closes the SELECT before the inserts begin, which is why the rows are
        // collected in a vector first.
        QSqlQuery q(db);
        // A policy with a limit but no downloads yet is taken too and gets rows with a count of 0.
        // Policies with neither a count nor a limit are left out.
        if (!q.exec(QStringLiteral(
                "SELECT corp_id, tenant_id, policy_id, COALESCE(file_id, ''), COALESCE(recipient_scope, '{}'), "
                "extract_count_used, created_at, updated_at FROM file_outbound_policy "
                "WHERE COALESCE(extract_count_used, 0)>0 OR COALESCE(extract_count_limit, 0)>0")))
            return fail(err, prefix + QStringLiteral("_policy_usage_read_failed:") + q.lastError().text());
        while (q.next()) {
            PolicyUsage p;
            p.corpId = q.value(0);
            p.tenantId = q.value(1);
            p.policyId = q.value(2);
            p.fileId = q.value(3).toString();
            p.recipientScope = q.value(4).toString();
            // A NULL counter reads as 0 and a negative one is raised to 0, so a usage row never
            // starts below zero.
            p.used = std::max<qint64>(0, q.value(5).toLongLong());
            p.createdAt = q.value(6);
            p.updatedAt = q.value(7);
            policies.push_back(p);
        }
        // next() returns false both at the end of the rows and on a read error. Without this check
        // a read that broke off would pass as a complete backfill.
        if (q.lastError().isValid())
            return fail(err, prefix + QStringLiteral("_policy_usage_read_failed:") + q.lastError().text());
    }
    for (const PolicyUsage& p : policies) {
        for (const QString& fileId : policyFileIds(p)) {
            QSqlQuery q(db);
            // The conflict key matches the table's UNIQUE constraint. On an existing row the
            // larger count wins instead of the sum, so running the backfill again cannot count the
            // same downloads twice: 5 stored and 3 incoming stays 5. created_at and corp_id of the
            // existing row are kept.
            q.prepare(QStringLiteral(
                "INSERT INTO file_extract_download_usage(corp_id, tenant_id, policy_id, file_id, used_count, "
                "created_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, ?) "
                "ON CONFLICT(tenant_id, policy_id, file_id) DO UPDATE SET "
                "used_count = MAX(used_count, excluded.used_count), updated_at = MAX(updated_at, excluded.updated_at)"));
            q.addBindValue(p.corpId);
            q.addBindValue(p.tenantId);
            q.addBindValue(p.policyId);
            q.addBindValue(fileId);
            q.addBindValue(p.used);
            q.addBindValue(p.createdAt);
            q.addBindValue(p.updatedAt);
            if (!q.exec())
                return fail(err, prefix + QStringLiteral("_policy_usage_write_failed:") + q.lastError().text());
        }
    }
    return true;
}

// Links older 'user' steps to a user account and stores the names as snapshots. Works in two
// phases like backfillExtractUsage: collect the steps, then look up and update them one at a time.
// Needs the four actor columns to exist, and leaves the rollback to the caller.
bool backfillApprovalActors(QSqlDatabase& db, const QString& prefix, QString* err)
{
    std::vector<UserStep> steps;
    {
        QSqlQuery q(db);
        // NULL and 0 both count as "no user yet", so steps that already carry an id are not
        // touched on another run. The inner join leaves out steps whose request row does not
        // exist.
        if (!q.exec(QStringLiteral("SELECT s.id, s.actor_ref, r.tenant_id FROM approval_step s "
                                   "JOIN approval_request r ON r.request_id = s.request_id "
                                   "WHERE s.actor_type='user' AND COALESCE(s.actor_user_id, 0)=0")))
            return fail(err, prefix + QStringLiteral("_step_read_failed:") + q.lastError().text());
        while (q.next())
            steps.push_back(UserStep{q.value(0), q.value(1).toString(), q.value(2)});
        if (q.lastError().isValid())
            return fail(err, prefix + QStringLiteral("_step_read_failed:") + q.lastError().text());
    }
    for (const UserStep& s : steps) {
        qint64 userId = 0;
        QString username;
        QString displayName;
        int matches = 0;
        {
            QSqlQuery q(db);
            // actor_ref may hold a username or a user id written as text, so both are tried. Only
            // users of the request's tenant with status 0 are considered. A user who fits both
            // ways still comes back as a single row.
            q.prepare(QStringLiteral("SELECT id, username, COALESCE(display_name, '') FROM app_user "
                                     "WHERE tenant_id = ? AND status = 0 AND (username = ? OR CAST(id AS TEXT) = ?) "
                                     "ORDER BY id ASC"));
            q.addBindValue(s.tenantId);
            q.addBindValue(s.actorRef);
            q.addBindValue(s.actorRef);
            if (!q.exec())
                return fail(err, prefix + QStringLiteral("_step_user_failed:") + q.lastError().text());
            while (q.next()) {
                // Only the first row is stored, but the loop runs on to count them all, because
                // the branch below needs to know whether the match is unique.
                if (++matches == 1) {
                    userId = q.value(0).toLongLong();
                    username = q.value(1).toString();
                    displayName = q.value(2).toString();
                }
            }
            if (q.lastError().isValid())
                return fail(err, prefix + QStringLiteral("_step_user_failed:") + q.lastError().text());
        }
        QSqlQuery u(db);
        // Only an unambiguous match is linked. If actor_ref is "12" and there is a user with id 12
        // and another whose username is "12", matches is 2 and the step stays unlinked rather than
        // being given to the wrong person.
        if (matches == 1 && userId > 0) {
            u.prepare(QStringLiteral("UPDATE approval_step SET actor_user_id = ?, actor_username_snapshot = ?, "
                                     "actor_name_snapshot = ?, actor_display_snapshot = ? WHERE id = ?"));
            u.addBindValue(userId);
            u.addBindValue(username);
            // Qt binds a null QString as SQL NULL; the replacement is non-null, so a linked step
            // gets a text value in this column.
            u.addBindValue(displayName.isNull() ? QString::fromLatin1("") : displayName);
            // The display snapshot falls back to the username, so a linked user without a display
            // name can still be shown.
            u.addBindValue(displayName.isEmpty() ? username : displayName);
            u.addBindValue(s.id);
        } else {
            // With no match or several, the raw reference becomes the display text, while the user
            // id and the other two snapshots stay as they are.
            u.prepare(QStringLiteral("UPDATE approval_step SET actor_display_snapshot = ? WHERE id = ?"));
            u.addBindValue(s.actorRef);
            u.addBindValue(s.id);
        }
        if (!u.exec())
            return fail(err, prefix + QStringLiteral("_step_update_failed:") + u.lastError().text());
    }
    return true;
}

// Reads the table's columns before the step's transaction; the listing's own code on failure.
bool missingColumnStatements(const QSqlDatabase& db, const QString& table,
                             const std::vector<std::pair<const char*, const char*>>& wanted, QStringList* out,
                             QString* err)
{
    // The names are compared with case, so the wanted list must spell each column as the table
    // does.
    QStringList columns;
    if (!readTableColumns(db, table, &columns, err))
        return false;
    for (const auto& [name, definition] : wanted) {
        // Statements are appended to out and existing entries stay. A step that was partly applied
        // before gets only the columns it still lacks; if all are present, nothing is added.
        if (!columns.contains(QString::fromLatin1(name)))
            *out << QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3")
                        .arg(table, QString::fromLatin1(name), QString::fromLatin1(definition));
    }
    return true;
}

// Column definition shared by the four module tables, so that they accept the same keys. It ends
// with a comma and must therefore be followed by another column. A new module key has to be added
// here and in the seed list of migrate53To54; existing tables keep the CHECK they were created
// with.
QString moduleTableKeyCheck()
{
    return QStringLiteral(
        "module_key TEXT NOT NULL CHECK(module_key IN ('antivirus','quantum_crypto','blockchain_log','archive',"
        "'watermark_preview')), ");
}

} // namespace

// Runs its own transaction because the backfills need C++ logic between the statements. Tables,
// columns, both backfills and the version number are committed together, so a failure at any point
// leaves the database at version 49.
bool VyrnDb::migrate49To50(QString* err)
{
    const QString prefix = stepPrefix(49);
    if (!db.transaction())
        return fail(err, prefix + QStringLiteral("_begin_failed:") + db.lastError().text());
    // The order matters: the index on actor_user_id needs the column added before it, and both
    // backfills write to what this list creates.
    const QStringList statements = {
        QStringLiteral("CREATE TABLE IF NOT EXISTS file_extract_download_usage ("
                       "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "corp_id TEXT NOT NULL, "
                       "tenant_id INTEGER NOT NULL, "
                       "policy_id TEXT NOT NULL, "
                       "file_id TEXT NOT NULL, "
                       "used_count INTEGER NOT NULL DEFAULT 0, "
                       "created_at INTEGER NOT NULL, "
                       "updated_at INTEGER NOT NULL, "
                       "UNIQUE(tenant_id, policy_id, file_id))"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_file_extract_download_usage_policy "
                       "ON file_extract_download_usage(tenant_id, policy_id)"),
        QStringLiteral("ALTER TABLE approval_step ADD COLUMN actor_user_id INTEGER"),
        QStringLiteral("ALTER TABLE approval_step ADD COLUMN actor_username_snapshot TEXT"),
        QStringLiteral("ALTER TABLE approval_step ADD COLUMN actor_name_snapshot TEXT"),
        QStringLiteral("ALTER TABLE approval_step ADD COLUMN actor_display_snapshot TEXT"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_approval_step_actor_user_pending "
                       "ON approval_step(actor_user_id, status, request_id)"),
    };
    // Short-circuit evaluation stops at the first failure, and that helper has already filled err.
    if (!execTolerant(db, statements, prefix, err) || !backfillExtractUsage(db, prefix, err) ||
        !backfillApprovalActors(db, prefix, err)) {
        db.rollback();
        return false;
    }
    {
        QSqlQuery q(db);
        if (!q.exec(schemaVersionStatement(50))) {
            const QString detail = q.lastError().text();
            // The query is still in scope here, so it is finished explicitly; an active statement
            // could get in the way of the rollback. The error text is saved beforehand.
            q.finish();
            db.rollback();
            return fail(err, prefix + QStringLiteral("_version_failed:") + detail);
        }
    }
    return commitStep(db, prefix, err);
}

// Adds one cursor row per tenant, user and menu key, plus the notification indexes. There are no
// rows to convert, so the whole step is a plain statement list.
bool VyrnDb::migrate50To51(QString* err)
{
    QStringList s = {
        QStringLiteral("CREATE TABLE IF NOT EXISTS user_notification_cursor ("
                       "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "corp_id TEXT NOT NULL, "
                       "tenant_id INTEGER NOT NULL, "
                       "user_id INTEGER NOT NULL REFERENCES app_user(id) ON DELETE CASCADE, "
                       "menu_key TEXT NOT NULL, "
                       "cleared_at INTEGER NOT NULL DEFAULT 0, "
                       "created_at INTEGER NOT NULL, "
                       "updated_at INTEGER NOT NULL, "
                       "UNIQUE(tenant_id, user_id, menu_key))"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_user_notification_cursor_owner "
                       "ON user_notification_cursor(tenant_id, user_id, menu_key)"),
    };
    // Appended after the CREATE TABLE, since a trigger can only be created on a table that exists.
    appendTenantScopeTriggers(&s, {QStringLiteral("user_notification_cursor")});
    // The last index of this group uses approval_step.actor_user_id, which exists only from
    // version 50 on. The version statement closes the list, so the number is raised only after
    // everything before it.
    s << QStringLiteral("CREATE INDEX IF NOT EXISTS idx_notification_task_send "
                        "ON task(tenant_id, creator_user_id, updated_at, dst_type, approval_status, status)")
      << QStringLiteral("CREATE INDEX IF NOT EXISTS idx_notification_task_receive "
                        "ON task(tenant_id, dst_user, updated_at, dst_type, approval_status, status)")
      << QStringLiteral("CREATE INDEX IF NOT EXISTS idx_notification_task_file_status "
                        "ON task_file(task_pk, status, error_code, chunk_cnt, chunk_fin_cnt)")
      << QStringLiteral("CREATE INDEX IF NOT EXISTS idx_notification_file_library_owner "
                        "ON file_library(tenant_id, owner_user_id, updated_at, status)")
      << QStringLiteral("CREATE INDEX IF NOT EXISTS idx_notification_file_outbound_owner "
                        "ON file_outbound_policy(tenant_id, created_by, updated_at)")
      << QStringLiteral("CREATE INDEX IF NOT EXISTS idx_notification_workspace_owner "
                        "ON project_workspace(tenant_id, owner_user_id, updated_at)")
      << QStringLiteral("CREATE INDEX IF NOT EXISTS idx_notification_workspace_member "
                        "ON project_workspace_member(tenant_id, user_id, workspace_id, updated_at)")
      << QStringLiteral("CREATE INDEX IF NOT EXISTS idx_notification_approval_request_status "
                        "ON approval_request(tenant_id, status, updated_at, request_id)")
      << QStringLiteral("CREATE INDEX IF NOT EXISTS idx_notification_approval_step_actor "
                        "ON approval_step(actor_user_id, status, request_id)")
      << schemaVersionStatement(51);
    return runListFormStep(db, 50, s, err);
}

// The columns are compared with the live table first, so only missing ones are added. Those
// declared NOT NULL carry a default because SQLite refuses to add such a column without one.
bool VyrnDb::migrate51To52(QString* err)
{
    QStringList s;
    if (!missingColumnStatements(db, QStringLiteral("task_file_crypto"),
                                 {
                                     {"preferred_provider", "TEXT NOT NULL DEFAULT 'yvok'"},
                                     {"actual_provider", "TEXT NOT NULL DEFAULT 'yvok'"},
                                     {"fallback_provider", "TEXT NOT NULL DEFAULT 'yvok'"},
                                     {"fallback_reason", "TEXT NOT NULL DEFAULT ''"},
                                     {"provider_status", "TEXT NOT NULL DEFAULT ''"},
                                     {"local_wrap_node_id", "TEXT"},
                                     {"xqm_key_id", "TEXT"},
                                     {"xqm_envelope_json", "TEXT NOT NULL DEFAULT '{}'"},
                                     {"provider_node_id", "TEXT"},
                                     {"provider_task_id", "TEXT"},
                                     {"provider_file_id", "TEXT"},
                                 },
                                 &s, err))
        return false;
    // Must come after the ALTER statements, as it fills two of the new columns. Rows that still
    // hold the default in both take the value of the older provider column: a row with provider
    // 'x' gets 'x' twice. Rows where either column already differs from the default are left
    // alone.
    s << QStringLiteral("UPDATE task_file_crypto SET preferred_provider=provider, actual_provider=provider "
                        "WHERE preferred_provider='yvok' AND actual_provider='yvok'")
      << QStringLiteral("CREATE INDEX IF NOT EXISTS idx_task_file_crypto_provider "
                        "ON task_file_crypto(actual_provider, provider_status, updated_at)")
      << schemaVersionStatement(52);
    return runListFormStep(db, 51, s, err);
}

// The four columns are nullable and have no default, so existing archive records hold NULL in
// them. migrate54To55 names these columns in its copy and therefore depends on this step.
bool VyrnDb::migrate52To53(QString* err)
{
    QStringList s;
    if (!missingColumnStatements(db, QStringLiteral("file_archive_record"),
                                 {{"capture_rel_path", "TEXT"},
                                  {"capture_sha256", "TEXT"},
                                  {"captured_at", "INTEGER"},
                                  {"recovered_at", "INTEGER"}},
                                 &s, err))
        return false;
    s << schemaVersionStatement(53);
    return runListFormStep(db, 52, s, err);
}

// Creates the module tables, then seeds one capability row per module and tenant. The seed needs
// bound values, so the step runs its own transaction. The version statement comes before the seed,
// but both become visible only with the final commit, so version 54 is never stored without the
// seed.
bool VyrnDb::migrate53To54(QString* err)
{
    const QString prefix = stepPrefix(53);
    if (!db.transaction())
        return fail(err, prefix + QStringLiteral("_begin_failed:") + db.lastError().text());
    const QStringList statements = {
        QStringLiteral("CREATE TABLE IF NOT EXISTS tenant_module_capability ("
                       "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "corp_id TEXT NOT NULL, "
                       "tenant_id INTEGER NOT NULL, ") +
            moduleTableKeyCheck() +
            QStringLiteral("enabled INTEGER NOT NULL DEFAULT 0 CHECK(enabled IN (0,1)), "
                           "config_json TEXT NOT NULL DEFAULT '{}', "
                           "updated_by INTEGER REFERENCES app_user(id), "
                           "created_at INTEGER NOT NULL, "
                           "updated_at INTEGER NOT NULL, "
                           "UNIQUE(tenant_id, module_key))"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_tenant_module_capability_corp "
                       "ON tenant_module_capability(corp_id, module_key)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS module_provider_config ("
                       "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "corp_id TEXT NOT NULL, "
                       "tenant_id INTEGER NOT NULL, ") +
            moduleTableKeyCheck() +
            QStringLiteral("provider_key TEXT NOT NULL, "
                           "status TEXT NOT NULL DEFAULT 'configured', "
                           "config_summary_json TEXT NOT NULL DEFAULT '{}', "
                           "updated_by INTEGER REFERENCES app_user(id), "
                           "created_at INTEGER NOT NULL, "
                           "updated_at INTEGER NOT NULL, "
                           "UNIQUE(tenant_id, module_key, provider_key))"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_module_provider_config_lookup "
                       "ON module_provider_config(tenant_id, module_key, status)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS module_health_record ("
                       "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "corp_id TEXT NOT NULL, "
                       "tenant_id INTEGER NOT NULL, ") +
            moduleTableKeyCheck() +
            QStringLiteral("provider_key TEXT NOT NULL, "
                           "health_status TEXT NOT NULL, "
                           "reason_code TEXT, "
                           "message TEXT, "
                           "details_json TEXT NOT NULL DEFAULT '{}', "
                           "checked_at INTEGER NOT NULL, "
                           "created_at INTEGER NOT NULL, "
                           "CHECK(health_status IN ('unknown','healthy','degraded','unavailable','disabled',"
                           "'unauthorized','misconfigured')))"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_module_health_latest "
                       "ON module_health_record(tenant_id, module_key, checked_at DESC)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS module_audit_event ("
                       "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "corp_id TEXT NOT NULL, "
                       "tenant_id INTEGER NOT NULL, ") +
            moduleTableKeyCheck() +
            QStringLiteral("event_type TEXT NOT NULL, "
                           "status TEXT NOT NULL, "
                           "reason_code TEXT, "
                           "actor_user_id INTEGER, "
                           "actor_username TEXT, "
                           "details_json TEXT NOT NULL DEFAULT '{}', "
                           "created_at INTEGER NOT NULL)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_module_audit_event_lookup "
                       "ON module_audit_event(tenant_id, module_key, created_at DESC)"),
        schemaVersionStatement(54),
    };
    // Unlike execTolerant, no error is tolerated here: the list has no ADD COLUMN, and the CREATE
    // statements already accept existing objects. The inner block destroys the query before the
    // rollback.
    for (const QString& sql : statements) {
        QString failure;
        {
            QSqlQuery q(db);
            if (q.exec(sql))
                continue;
            failure = q.lastError().text();
        }
        db.rollback();
        return fail(err, prefix + QStringLiteral("_failed:") + failure);
    }
    // Starting state for each module, taken from the configuration as it is loaded when the step
    // runs. The archive counts as enabled if a root directory is set; two modules start enabled
    // whatever the configuration says.
    const std::pair<const char*, int> modules[] = {
        {"antivirus", config.antivirus.enabled ? 1 : 0},
        {"quantum_crypto", config.crypto.enabled ? 1 : 0},
        {"blockchain_log", 1},
        {"archive", config.archive.rootDir.isEmpty() ? 0 : 1},
        {"watermark_preview", 1},
    };
    for (const auto& [module, enabled] : modules) {
        QString failure;
        {
            QSqlQuery q(db);
            // One statement covers all tenants with status 0, so three such tenants and five
            // modules give up to 15 rows. OR IGNORE keeps a row that already exists for the tenant
            // and module. It also silently skips rows that break a CHECK or NOT NULL rule, so a
            // module name missing from moduleTableKeyCheck would cause no error and simply have no
            // row.
            q.prepare(QStringLiteral(
                "INSERT OR IGNORE INTO tenant_module_capability(corp_id, tenant_id, module_key, enabled, config_json, "
                "updated_by, created_at, updated_at) "
                "SELECT corp_id, id, ?, ?, '{}', NULL, strftime('%s','now'), strftime('%s','now') "
                "FROM tenant_corp WHERE status=0"));
            q.addBindValue(QString::fromLatin1(module));
            q.addBindValue(enabled);
            if (q.exec())
                continue;
            failure = q.lastError().text();
        }
        db.rollback();
        // This code carries the module name instead of the step prefix used by the other failures,
        // for example "module_capability_seed_failed:archive:" followed by the database text.
        return fail(err,
                    QStringLiteral("module_capability_seed_failed:%1:%2").arg(QString::fromLatin1(module), failure));
    }
    return commitStep(db, prefix, err);
}

// Builds the new table under a temporary name, copies all rows, drops the old table and renames
// the new one. The status values are translated during the copy.
bool VyrnDb::migrate54To55(QString* err)
{
    // One template serves both the INSERT and the SELECT list, so the positions cannot drift
    // apart; only the %1 slot for status differs. The id is copied too, so records keep their row
    // ids. A column left out here would lose its data once the old table is dropped.
    static const char kColumns[] =
        "id, archive_id, corp_id, tenant_id, task_pk, file_pk, task_id, display_no, file_id, file_name, file_size, "
        "src_node, dst_node, src_user, dst_user, archive_root, archive_rel_path, source_final_path, source_sha256, "
        "archive_sha256, capture_rel_path, capture_sha256, captured_at, recovered_at, %1, error_code, "
        "error_message, retry_count, trigger_reason, created_at, updated_at, archived_at";
    const QString target = QString::fromLatin1(kColumns).arg(QStringLiteral("status"));
    // The first fitting branch wins, so the capture test must stand before the plain 'pending'
    // one. Pending with trigger_reason 'capture' becomes 'captured', pending with another or no
    // reason becomes 'queued', and 'success' and 'failed' stay. Any other status, NULL included,
    // ends as 'captured'.
    const QString mapped = QString::fromLatin1(kColumns).arg(QStringLiteral(
        "CASE WHEN status='pending' AND COALESCE(trigger_reason, '')='capture' THEN 'captured' "
        "WHEN status='pending' THEN 'queued' "
        "WHEN status IN ('success','failed') THEN status ELSE 'captured' END"));
    // The first DROP clears a leftover work table so that the CREATE starts from an empty one. The
    // old table may go only after the copy, and the rename needs its name to be free.
    QStringList s = {
        QStringLiteral("DROP TABLE IF EXISTS file_archive_record_v55"),
        fileArchiveRecordV48Table(QStringLiteral("file_archive_record_v55"), false),
        QStringLiteral("INSERT INTO file_archive_record_v55(%1) SELECT %2 FROM file_archive_record").arg(target, mapped),
        QStringLiteral("DROP TABLE file_archive_record"),
        QStringLiteral("ALTER TABLE file_archive_record_v55 RENAME TO file_archive_record"),
    };
    // Dropping the old table removed its indexes with it, so they are created again, after the
    // rename has restored the table name.
    s << fileArchiveRecordIndexes() << schemaVersionStatement(55);
    return runListFormStep(db, 54, s, err);
}
