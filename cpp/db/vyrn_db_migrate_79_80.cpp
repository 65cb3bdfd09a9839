// Schema step 79 to 80: roles split into scopes (built-in ids kept, one copy of a custom role per tenant whose users
// hold it, the rest legacy roles), permission scopes and deployment modes, versioned access and rate-limit rules,
// fixed-window buckets, audit sensitivity, legal holds and retention runs, and the backfills that go with them.
// The role tables are dropped and renamed, so the step runs with foreign-key enforcement off and restores it on
// every way out.
#include "db/vyrn_db.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_migrate.h"
#include "db/vyrn_db_schema.h"

#include <QSqlError>
#include <QSqlQuery>

namespace {

// Pairs a table with the column definitions migrate79To80 adds to it. The unnamed namespace keeps
// it apart from the struct of the same name used by the 77 to 79 steps; compiling both sources as
// one unit would make the two definitions clash.
struct TableColumns {
    const char* table;
    std::initializer_list<const char*> definitions;
};

// The defaults decide what existing rows mean before the backfills run. A permission starts as
// assignable in a tenant and valid in any deployment mode, and statements79To80 then moves three
// keys to the platform scope. A rate limit starts with limit_value 0, which the later UPDATE reads
// as not yet converted, so it fills the value from limit_bytes_per_sec and keeps a value above 0.
const TableColumns kColumns79To80[] = {
    {"permission",
     {"assignable_scope TEXT NOT NULL DEFAULT 'tenant' CHECK(assignable_scope IN ('tenant','platform','none'))",
      "deployment_mode TEXT NOT NULL DEFAULT 'any' CHECK(deployment_mode IN ('any','saas','private'))"}},
    {"access_policy",
     {"policy_version INTEGER NOT NULL DEFAULT 1 CHECK(policy_version >= 1)", "subject_key TEXT",
      "action_key TEXT NOT NULL DEFAULT '*'", "source_ip TEXT", "timezone TEXT NOT NULL DEFAULT 'UTC'",
      "schedule_json TEXT NOT NULL DEFAULT '{}'"}},
    {"rate_limit_policy",
     {"policy_version INTEGER NOT NULL DEFAULT 1 CHECK(policy_version >= 1)", "subject_key TEXT",
      "metric TEXT NOT NULL DEFAULT 'bytes' CHECK(metric IN ('requests','bytes'))",
      "limit_value INTEGER NOT NULL DEFAULT 0 CHECK(limit_value >= 0)",
      "window_seconds INTEGER NOT NULL DEFAULT 1 CHECK(window_seconds > 0)", "timezone TEXT NOT NULL DEFAULT 'UTC'"}},
    {"audit_event",
     {"sensitivity_level TEXT NOT NULL DEFAULT 'normal' "
      "CHECK(sensitivity_level IN ('normal','sensitive','restricted'))"}},
};

// The tenants of each user: its own tenant id, or else every active tenant of its corp.
const char kUserTenants[] =
    "(SELECT id AS user_id, tenant_id FROM app_user WHERE tenant_id IS NOT NULL "
    "UNION SELECT u.id, tc.id FROM app_user u JOIN tenant_corp tc ON tc.corp_id = u.corp_id AND tc.status = 0 "
    "WHERE u.tenant_id IS NULL)";

// Returns the SQL that replaces the three role tables. Suppose custom role 12 is held by users of
// tenants 3 and 5. It becomes two tenant roles with new ids, and role_v80_map records 12 against
// both, each with its tenant. Both copies receive the permissions of role 12, and a user who
// belongs to tenant 3 alone gets just that tenant's copy. A custom role that no user holds, or
// whose holders resolve to no tenant, becomes one 'legacy' role, and such holders are moved to it.
QStringList roleRebuild()
{
    // For a user without a tenant id the subquery yields one row per active tenant of the corp:
    // with tenants 3 and 5 active, user 8 gives (8, 3) and (8, 5). It is pasted into three
    // statements, twice in the one that fills user_role_v80, where a single arg() replaces both
    // marks. If the copies and the assignments used different rules, a holder could be matched to
    // a copy that was not created.
    const QString userTenants = QString::fromLatin1(kUserTenants);
    // Built-in roles go in first with their old ids. AUTOINCREMENT then hands out higher ids to
    // the copies; inserted the other way round, copies could take ids the built-in roles need. A
    // new id may equal the old id of another custom role, so permissions and holders must go
    // through the map and cannot reuse role_id. The map joins custom roles on role_key, which
    // relies on a key naming a single custom role in the old table. The old tables are dropped
    // after the last statement that reads them.
    return {
        QStringLiteral("DROP TABLE IF EXISTS role_permission_v80"),
        QStringLiteral("DROP TABLE IF EXISTS user_role_v80"),
        QStringLiteral("DROP TABLE IF EXISTS role_v80"),
        QStringLiteral("DROP TABLE IF EXISTS role_v80_map"),
        QStringLiteral("CREATE TABLE role_v80 ("
                       "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "role_key TEXT NOT NULL, "
                       "name TEXT NOT NULL, "
                       "scope TEXT NOT NULL DEFAULT 'tenant' CHECK(scope IN ('builtin','platform','tenant','legacy')), "
                       "corp_id TEXT, "
                       "tenant_id INTEGER REFERENCES tenant_corp(id) ON DELETE CASCADE, "
                       "builtin INTEGER NOT NULL DEFAULT 0, "
                       "status INTEGER NOT NULL DEFAULT 0, "
                       "created_at INTEGER NOT NULL, "
                       "updated_at INTEGER NOT NULL, "
                       "CHECK((scope='tenant' AND tenant_id IS NOT NULL AND corp_id IS NOT NULL) OR (scope!='tenant' "
                       "AND tenant_id IS NULL))"
                       ")"),
        QStringLiteral("INSERT INTO role_v80(id, role_key, name, scope, corp_id, tenant_id, builtin, status, "
                       "created_at, "
                       "updated_at) "
                       "SELECT id, role_key, name, CASE WHEN role_key = 'system_admin' THEN 'platform' ELSE 'builtin' "
                       "END, "
                       "NULL, NULL, builtin, status, created_at, updated_at FROM role WHERE builtin <> 0 ORDER BY id"),
        QStringLiteral("INSERT INTO role_v80(role_key, name, scope, corp_id, tenant_id, builtin, status, created_at, "
                       "updated_at) "
                       "SELECT r.role_key, r.name, 'tenant', tc.corp_id, tc.id, 0, r.status, r.created_at, "
                       "r.updated_at "
                       "FROM role r "
                       "JOIN (SELECT DISTINCT ur.role_id, ut.tenant_id FROM user_role ur JOIN %1 ut "
                       "ON ut.user_id = ur.user_id) held ON held.role_id = r.id "
                       "JOIN tenant_corp tc ON tc.id = held.tenant_id "
                       "WHERE r.builtin = 0 ORDER BY r.id, tc.id")
            .arg(userTenants),
        QStringLiteral("INSERT INTO role_v80(role_key, name, scope, corp_id, tenant_id, builtin, status, created_at, "
                       "updated_at) "
                       "SELECT r.role_key, r.name, 'legacy', NULL, NULL, 0, r.status, r.created_at, r.updated_at "
                       "FROM role r WHERE r.builtin = 0 AND NOT EXISTS (SELECT 1 FROM user_role ur JOIN %1 ut "
                       "ON ut.user_id = ur.user_id WHERE ur.role_id = r.id) ORDER BY r.id")
            .arg(userTenants),
        QStringLiteral("CREATE TABLE role_v80_map ("
                       "old_role_id INTEGER NOT NULL, "
                       "new_role_id INTEGER NOT NULL, "
                       "tenant_id INTEGER, "
                       "PRIMARY KEY(old_role_id, new_role_id))"),
        QStringLiteral("INSERT INTO role_v80_map(old_role_id, new_role_id, tenant_id) "
                       "SELECT id, id, NULL FROM role WHERE builtin <> 0"),
        QStringLiteral("INSERT INTO role_v80_map(old_role_id, new_role_id, tenant_id) "
                       "SELECT o.id, n.id, n.tenant_id FROM role o JOIN role_v80 n "
                       "ON n.role_key = o.role_key AND n.scope = 'tenant' WHERE o.builtin = 0"),
        QStringLiteral("INSERT INTO role_v80_map(old_role_id, new_role_id, tenant_id) "
                       "SELECT o.id, n.id, NULL FROM role o JOIN role_v80 n "
                       "ON n.role_key = o.role_key AND n.scope = 'legacy' WHERE o.builtin = 0"),
        QStringLiteral("CREATE TABLE role_permission_v80 ("
                       "role_id INTEGER NOT NULL REFERENCES role_v80(id) ON DELETE CASCADE, "
                       "permission_key TEXT NOT NULL REFERENCES permission(permission_key) ON DELETE CASCADE, "
                       "PRIMARY KEY(role_id, permission_key))"),
        QStringLiteral("INSERT OR IGNORE INTO role_permission_v80(role_id, permission_key) "
                       "SELECT m.new_role_id, rp.permission_key FROM role_permission rp "
                       "JOIN role_v80_map m ON m.old_role_id = rp.role_id"),
        QStringLiteral("CREATE TABLE user_role_v80 ("
                       "user_id INTEGER NOT NULL REFERENCES app_user(id) ON DELETE CASCADE, "
                       "role_id INTEGER NOT NULL REFERENCES role_v80(id) ON DELETE CASCADE, "
                       "PRIMARY KEY(user_id, role_id))"),
        // A holder gets the copy of each of its tenants; only when the role has none for them, the role's
        // tenant-less replacements (the built-in role itself, or the legacy role).
        QStringLiteral("INSERT OR IGNORE INTO user_role_v80(user_id, role_id) "
                       "SELECT ur.user_id, m.new_role_id FROM user_role ur JOIN role_v80_map m ON m.old_role_id = "
                       "ur.role_id "
                       "WHERE m.tenant_id IN (SELECT ut.tenant_id FROM %1 ut WHERE ut.user_id = ur.user_id) "
                       "OR (m.tenant_id IS NULL AND NOT EXISTS (SELECT 1 FROM role_v80_map m2 "
                       "WHERE m2.old_role_id = ur.role_id "
                       "AND m2.tenant_id IN (SELECT ut.tenant_id FROM %1 ut WHERE ut.user_id = ur.user_id)))")
            .arg(userTenants),
        QStringLiteral("DROP TABLE user_role"),
        QStringLiteral("DROP TABLE role_permission"),
        QStringLiteral("DROP TABLE role"),
        // With the default legacy_alter_table=OFF the rename rewrites the work tables' references to "role".
        QStringLiteral("ALTER TABLE role_v80 RENAME TO role"),
        QStringLiteral("ALTER TABLE role_permission_v80 RENAME TO role_permission"),
        QStringLiteral("ALTER TABLE user_role_v80 RENAME TO user_role"),
        QStringLiteral("DROP TABLE role_v80_map"),
    };
}

// One row of the permission table, with its fields in the order of the marks %1 to %6 in
// statements79To80. The texts are pasted between single quotes, so none may contain an apostrophe.
struct PermissionSeed {
    const char* key;
    const char* name;
    const char* category;
    const char* description;
    // Must be 'tenant', 'platform' or 'none', as the CHECK on assignable_scope demands. The seed
    // uses INSERT OR IGNORE, so another value would drop the row without an error.
    const char* scope;
    // Must be 'any', 'saas' or 'private', under the same silent rule as the scope.
    const char* mode;
};

// A key that already exists is skipped and keeps its stored name and description. The step adds
// the permissions without granting them to a role. The three platform keys are also named in the
// UPDATE of assignable_scope, which covers rows that were there before, so a platform key added
// here may need adding there too.
const PermissionSeed kPermissions80[] = {
    {"audit:alert_manage", "审计告警规则管理", "audit", "配置本企业的登录来源变化和重复操作告警规则", "tenant", "any"},
    {"audit:retention_manage", "审计保留策略管理", "audit", "配置本企业审计事件的保留期限", "tenant", "any"},
    {"audit:legal_hold_manage", "审计法定保留管理", "audit", "创建和解除本企业审计事件的法定保留", "tenant", "any"},
    {"policy:manage", "访问与限速策略管理", "policy", "管理本企业访问控制和传输限速策略", "tenant", "any"},
    {"user:manage", "用户与租户角色管理", "organization", "管理本企业用户、目录和租户角色", "tenant", "any"},
    {"audit:read", "审计日志查看", "audit", "查看本企业审计日志和告警事件", "tenant", "any"},
    {"node:manage", "节点管理", "platform", "管理平台节点和节点安全配置", "platform", "saas"},
    {"supervision:read", "监管信息查看", "platform", "查看监管节点信息", "platform", "saas"},
    {"supervision:manage", "监管节点管理", "platform", "管理监管节点", "platform", "saas"},
};

// The text a sensitivity pattern is matched against: lower-cased event type and action key around a bar.
const char kSensitivityKey[] = "(lower(IFNULL(event_type, '')) || '|' || lower(IFNULL(action_key, '')))";

// Joins the patterns into one OR condition over the combined event type and action key. GLOB is
// case-sensitive and the key is lower-cased, so patterns must be written in lower case. Unlike in
// LIKE, the underscore is a plain character: '*role_*' matches 'role_update' but not 'roles.list'.
// An event 'User.Password' with no action key is tested as 'user.password|' and matches
// '*password*'.
QString globAny(std::initializer_list<const char*> patterns)
{
    // An empty pattern list would give an empty string and leave CASE WHEN without a condition,
    // which is a syntax error, so callers pass at least one pattern.
    QStringList out;
    for (const char* p : patterns)
        out << QStringLiteral("%1 GLOB '%2'").arg(QLatin1String(kSensitivityKey), QLatin1String(p));
    // The result has no parentheses around it. That suits a CASE WHEN, but next to an AND the
    // condition would bind to the nearest pattern alone.
    return out.join(QStringLiteral(" OR "));
}

// Returns the statements that run once the role table has its scope column and the other tables
// their new ones. The file expiry backfill picks its days in turn: with a retention snapshot on
// the task, the file's own completed_file_days; otherwise the cache policy, a tenant's row sorting
// ahead of the corp-wide one because 'tenant_id IS NULL' is 0 for it; then completed_file_days,
// then 7. A base time of 1000000 and a policy of 3 days give 1000000 + 259200 = 1259200.
QStringList statements79To80()
{
    // Role keys need two partial unique indexes because SQLite treats NULLs as distinct: one index
    // over scope, tenant and key would let a global role appear twice, as its tenant_id is NULL.
    // Creating them also tests the rebuild, since a duplicate key fails the step here. A
    // rate-limit bucket is one counter row for a tenant, policy, subject, direction, metric and
    // window start, so a new window means a new row and expires_at is indexed for finding the old
    // ones.
    QStringList s = {
        QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS ux_role_scoped_key ON role(scope, tenant_id, role_key) WHERE "
                       "tenant_id IS NOT NULL"),
        QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS ux_role_global_key ON role(scope, role_key) WHERE tenant_id "
                       "IS NULL"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_role_tenant_status ON role(tenant_id, status, role_key)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_user_role_role ON user_role(role_id)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS rate_limit_bucket ("
                       "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "corp_id TEXT NOT NULL, "
                       "tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE, "
                       "policy_id TEXT NOT NULL, "
                       "subject_bucket TEXT NOT NULL, "
                       "direction TEXT NOT NULL, "
                       "metric TEXT NOT NULL CHECK(metric IN ('requests','bytes')), "
                       "window_started_at INTEGER NOT NULL, "
                       "consumed INTEGER NOT NULL DEFAULT 0 CHECK(consumed >= 0), "
                       "expires_at INTEGER NOT NULL, "
                       "updated_at INTEGER NOT NULL, "
                       "UNIQUE(tenant_id, policy_id, subject_bucket, direction, metric, window_started_at)"
                       ")"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_rate_limit_bucket_expiry ON rate_limit_bucket(expires_at, id)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS audit_legal_hold ("
                       "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "hold_id TEXT NOT NULL UNIQUE, "
                       "corp_id TEXT NOT NULL, "
                       "tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE, "
                       "category TEXT NOT NULL DEFAULT '*', "
                       "severity TEXT NOT NULL DEFAULT '*', "
                       "sensitivity_level TEXT NOT NULL DEFAULT '*', "
                       "criteria_json TEXT NOT NULL DEFAULT '{}', "
                       "reason TEXT NOT NULL, "
                       "active INTEGER NOT NULL DEFAULT 1 CHECK(active IN (0,1)), "
                       "created_by INTEGER REFERENCES app_user(id) ON DELETE SET NULL, "
                       "released_by INTEGER REFERENCES app_user(id) ON DELETE SET NULL, "
                       "created_at INTEGER NOT NULL, "
                       "released_at INTEGER, "
                       "updated_at INTEGER NOT NULL"
                       ")"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_audit_legal_hold_scope ON audit_legal_hold(tenant_id, active, "
                       "category, severity, sensitivity_level, id)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS audit_retention_run ("
                       "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "run_id TEXT NOT NULL UNIQUE, "
                       "corp_id TEXT NOT NULL, "
                       "tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE, "
                       "origin TEXT NOT NULL CHECK(origin IN ('manual','background')), "
                       "state TEXT NOT NULL CHECK(state IN ('building','ready','executing','completed','failed')), "
                       "high_water_event_id INTEGER NOT NULL DEFAULT 0, "
                       "cursor_event_id INTEGER NOT NULL DEFAULT 0, "
                       "cursor_alert_event_id INTEGER NOT NULL DEFAULT 0, "
                       "candidate_count INTEGER NOT NULL DEFAULT 0, "
                       "candidate_bytes INTEGER NOT NULL DEFAULT 0, "
                       "protected_count INTEGER NOT NULL DEFAULT 0, "
                       "protected_bytes INTEGER NOT NULL DEFAULT 0, "
                       "earliest_expiry_at INTEGER, "
                       "deleted_count INTEGER NOT NULL DEFAULT 0, "
                       "failure_code TEXT, "
                       "created_by INTEGER REFERENCES app_user(id) ON DELETE SET NULL, "
                       "created_at INTEGER NOT NULL, "
                       "updated_at INTEGER NOT NULL, "
                       "completed_at INTEGER"
                       ")"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_audit_retention_run_scope ON audit_retention_run(tenant_id, "
                       "state, created_at DESC, id DESC)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS audit_retention_cursor ("
                       "tenant_id INTEGER PRIMARY KEY REFERENCES tenant_corp(id) ON DELETE CASCADE, "
                       "corp_id TEXT NOT NULL, "
                       "last_event_id INTEGER NOT NULL DEFAULT 0, "
                       "last_alert_event_id INTEGER NOT NULL DEFAULT 0, "
                       "last_run_at INTEGER, "
                       "last_status TEXT, "
                       "last_error TEXT, "
                       "updated_at INTEGER NOT NULL"
                       ")"),
        QStringLiteral("UPDATE permission SET assignable_scope = 'platform' "
                       "WHERE permission_key IN ('node:manage','supervision:read','supervision:manage')"),
    };
    // The six texts go in with one arg() call, which fills the marks in a single pass and leaves
    // the '%s' of strftime alone. They are read as UTF-8 because the names and descriptions are
    // Chinese; a Latin-1 conversion would garble them.
    QStringList rows;
    for (const PermissionSeed& p : kPermissions80)
        rows << QStringLiteral("('%1', '%2', '%3', '%4', '%5', '%6', strftime('%s','now'))")
                    .arg(QString::fromUtf8(p.key), QString::fromUtf8(p.name), QString::fromUtf8(p.category),
                         QString::fromUtf8(p.description), QString::fromUtf8(p.scope), QString::fromUtf8(p.mode));
    // One INSERT carries all the rows, yet OR IGNORE works row by row: a permission that already
    // exists is skipped and the others still go in.
    s << QStringLiteral("INSERT OR IGNORE INTO permission(permission_key, name, category, description, "
                        "assignable_scope, deployment_mode, created_at) VALUES ") +
             rows.join(QStringLiteral(", "));
    // Every existing rule becomes a bytes-per-second limit. The two-argument MAX keeps a NULL rate NULL, which the
    // NOT NULL column then refuses.
    s << QStringLiteral("UPDATE rate_limit_policy SET limit_value = CASE WHEN limit_value > 0 THEN limit_value "
                        "ELSE MAX(0, limit_bytes_per_sec) END, metric = 'bytes', window_seconds = 1");
    // The restricted patterns are tested first, so an event 'login.password_changed' that matches
    // both lists ends as 'restricted'. 'auth.login' becomes 'sensitive', and 'file.open' with no
    // action key matches neither list and keeps the level it has. Moving a pattern between the
    // lists changes the stored level of past events, since the UPDATE covers the whole table.
    s << QStringLiteral("UPDATE audit_event SET sensitivity_level = CASE WHEN %1 THEN 'restricted' "
                        "WHEN %2 THEN 'sensitive' ELSE sensitivity_level END")
             .arg(globAny({"*password*", "*credential*", "*permission*", "*role.*", "*role_*", "*ip_whitelist*",
                           "*legal_hold*", "*retention*"}),
                  globAny({"*login*", "*session*", "*mfa*", "*approval*", "*policy*", "*share*"}));
    // Base time: the first of the download, finish and update times that is set and not 0.
    s << QStringLiteral(
        "UPDATE task_file SET expires_at = "
        "COALESCE(NULLIF(first_downloadable_at, 0), NULLIF(finished_at, 0), NULLIF(updated_at, 0)) + 86400 * "
        "CASE WHEN (SELECT IFNULL(t.retention_snapshot_at, 0) FROM task t WHERE t.id = task_file.task_pk) > 0 "
        "THEN completed_file_days "
        "ELSE COALESCE((SELECT p.download_cache_days FROM task t JOIN file_cache_retention_policy p "
        "ON p.corp_id = t.corp_id AND (p.tenant_id = t.tenant_id OR p.tenant_id IS NULL) "
        "WHERE t.id = task_file.task_pk ORDER BY p.tenant_id IS NULL, p.id LIMIT 1), completed_file_days, 7) END "
        "WHERE expires_at IS NULL AND status = 'F' "
        "AND COALESCE(NULLIF(first_downloadable_at, 0), NULLIF(finished_at, 0), NULLIF(updated_at, 0)) IS NOT NULL");
    // The cross join gives each active tenant three rows, one for each category, so two active
    // tenants produce six candidates, each set to 365 days for any severity and sensitivity.
    // Tenants whose status is not 0 get none from this step, unlike the alert rules of the step
    // from 78 to 79.
    s << QStringLiteral("INSERT OR IGNORE INTO audit_retention_policy(corp_id, tenant_id, category, severity, "
                        "sensitivity_level, retention_days, legal_hold, updated_at) "
                        "SELECT tc.corp_id, tc.id, c.category, '*', '*', 365, 0, strftime('%s','now') "
                        "FROM tenant_corp tc CROSS JOIN (SELECT 'system' AS category UNION ALL SELECT 'transfer' "
                        "UNION ALL SELECT 'alert') c WHERE tc.status = 0 ORDER BY tc.id");
    // tenant_id is the primary key of the cursor table, so a tenant that already has a cursor
    // keeps its position. A new cursor starts at 0, below the first id AUTOINCREMENT gives out, so
    // no event lies before it.
    s << QStringLiteral("INSERT OR IGNORE INTO audit_retention_cursor(tenant_id, corp_id, last_event_id, "
                        "last_alert_event_id, updated_at) "
                        "SELECT id, corp_id, 0, 0, strftime('%s','now') FROM tenant_corp WHERE status = 0");
    return s;
}

} // namespace

// Takes the schema from 79 to 80. Foreign-key enforcement is read and switched off before the
// frame opens, then the columns are added, the role tables rebuilt if needed, the remaining
// statements run and the frame closed. From the moment enforcement is off, each return has to pass
// through restore(), or the connection would go on without it.
bool VyrnDb::migrate79To80(QString* err)
{
    // The two failures before the frame exists need the step prefix spelled out; later ones give
    // the frame a suffix.
    const QString prefix = stepPrefix(79);
    bool wasOn = false;
    {
        // The inner block ends the query before the setting is changed and the frame begins, so no
        // statement is left open on the connection.
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("PRAGMA foreign_keys")) || !q.next())
            return fail(err, prefix + QStringLiteral("_foreign_keys_query_failed:") + q.lastError().text());
        wasOn = q.value(0).toLongLong() != 0;
    }
    if (wasOn && !setForeignKeys(this, false, prefix + QStringLiteral("_foreign_keys_update_failed"), err))
        return false;
    // Enforcement comes back whatever happens below; a failure to switch it on is not the step's failure.
    auto restore = [&] {
        // A connection that came in with enforcement off is left that way. The null err keeps a
        // failure here from replacing a message already stored for the step.
        if (wasOn)
            setForeignKeys(this, true, QString(), nullptr);
    };

    MigrationFrame step(this, 79, err);
    if (!step.begin()) {
        restore();
        return false;
    }
    auto fail = [&](const QString& suffix, const QString& detail) {
        step.fail(suffix, detail);
        restore();
        return false;
    };
    // These columns must exist before statements79To80 runs, since its backfills write
    // assignable_scope, limit_value, metric, window_seconds and sensitivity_level.
    for (const TableColumns& t : kColumns79To80) {
        const QString table = QString::fromLatin1(t.table);
        for (const char* definition : t.definitions) {
            const QString text = QString::fromLatin1(definition);
            QString detail;
            switch (addColumnIfMissing(db, table, text, &detail)) {
            case ColumnAddition::ReadFailed:
                return fail(QStringLiteral("_%1_columns_failed").arg(table), detail);
            case ColumnAddition::AlterFailed:
                return fail(QStringLiteral("_column_failed"),
                            QStringLiteral("%1.%2:%3").arg(table, columnDefinitionName(text), detail));
            case ColumnAddition::Present:
            case ColumnAddition::Added:
                break;
            }
        }
    }
    QStringList roleColumns;
    QString detail;
    // An unreadable column list has to end the step. Taken as an empty list it would look like a
    // table without scope and start the rebuild.
    if (!readTableColumns(db, QStringLiteral("role"), &roleColumns, &detail))
        return fail(QStringLiteral("_role_columns_failed"), detail);
    // The scope column marks a role table that already has the new form. Rebuilding such a table
    // would treat its tenant copies as old custom roles and split them once more, losing the scope
    // and tenant they hold.
    if (!roleColumns.contains(QStringLiteral("scope"), Qt::CaseSensitive)) {
        for (const QString& sql : roleRebuild()) {
            // A fresh query per statement is gone before the next one runs, so no unfinished read
            // can block the DROP and ALTER statements further down the list.
            QSqlQuery q(db);
            if (!q.exec(sql))
                return fail(QStringLiteral("_role_rebuild_failed"), q.lastError().text());
        }
    }
    // Comes after the rebuild because the first indexes name the scope and tenant_id columns of
    // the new role table.
    for (const QString& sql : statements79To80()) {
        QSqlQuery q(db);
        if (!q.exec(sql))
            return fail(QStringLiteral("_statement_failed"), q.lastError().text());
    }
    // The result is kept in a variable because enforcement can be restored only once finish() has
    // closed the step, and the caller still needs to know how that went.
    const bool ok = step.finish();
    restore();
    return ok;
}
