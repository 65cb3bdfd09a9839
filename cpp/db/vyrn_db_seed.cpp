// Seeders of the built-in rows the services rely on: the permission catalogue, the built-in roles, per-tenant
// account policies, alert rules and module capabilities, the alert cursor and the optional bootstrap
// administrator. All idempotent (upserts and insert-or-ignore) and run inside the caller's transaction; each
// takes "now" once per call. Rows that already exist are filtered out before the insert rather than left to the
// conflict: an ignored insert still advances an AUTOINCREMENT sequence, and a start must not change a complete
// database at all. A number bound in the select list of an INSERT ... SELECT is cast: PostgreSQL types such a
// placeholder as text, which an integer column refuses.
#include "db/vyrn_db.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_schema.h"
#include "db/vyrn_sql_forms.h"

#include "crypto/vyrn_password_hash.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {

// One seeded row of the permission table, kept as plain UTF-8 literals. The fields follow the
// column list of the insert in seedNavigationPermissions, where scope lands in assignable_scope
// and deployment in deployment_mode. The initialisers are positional, so a new field has to be
// added to the struct, to the entries and to the binds together.
struct PermissionRow {
    const char* key;
    const char* name;
    const char* category;
    const char* description;
    const char* scope;
    const char* deployment;
};

// The catalogue the roles are built from. Keys "route:*" and "menu:*" gate pages and navigation entries.
const PermissionRow kPermissions[] = {
    {"audit:read", "审计日志查看", "audit", "查看本企业审计日志和告警事件", "tenant", "any"},
    {"audit:alert_manage", "审计告警规则管理", "audit", "配置本企业的登录来源变化和重复操作告警规则", "tenant", "any"},
    {"audit:retention_manage", "审计保留策略管理", "audit", "配置本企业审计事件的保留期限", "tenant", "any"},
    {"audit:legal_hold_manage", "审计法定保留管理", "audit", "创建和解除本企业审计事件的法定保留", "tenant", "any"},
    {"user:manage", "用户与租户角色管理", "organization", "管理本企业用户、目录和租户角色", "tenant", "any"},
    {"route:users", "用户管理页面", "organization", "访问本企业用户管理页面", "tenant", "any"},
    {"menu:users", "用户管理菜单", "organization", "在主导航显示用户管理入口", "tenant", "any"},
    {"object-storage-recipient:manage", "对象存储接收方管理", "files", "管理本企业当前节点的对象存储接收方和凭据",
     "tenant", "any"},
    {"object-storage-recipient:send", "对象存储投递", "files",
     "将已审批且通过安全检查的文件投递到启用的对象存储接收方", "tenant", "any"},
    {"policy:manage", "访问与限速策略管理", "policy", "管理本企业访问控制和传输限速策略", "tenant", "any"},
    {"module:manage", "增值模块管理", "system", "执行本企业增值模块健康检查并查看模块审计记录", "tenant", "any"},
    {"system:diagnostics", "系统诊断", "system", "查看当前权限范围内的系统运行诊断", "tenant", "any"},
    {"node:manage", "节点管理", "platform", "管理平台节点和节点安全配置", "platform", "saas"},
    {"supervision:read", "监管信息查看", "platform", "查看监管节点信息", "platform", "saas"},
    {"supervision:manage", "监管节点管理", "platform", "管理监管节点", "platform", "saas"},
    {"route:archive-management", "归档管理页面", "files", "访问归档策略与归档记录页面", "tenant", "any"},
    {"menu:archive-management", "归档管理菜单", "files", "在主导航显示归档管理入口", "tenant", "any"},
    {"route:module-capabilities", "增值模块页面", "system", "访问本企业增值模块配置与健康状态页面", "tenant", "any"},
    {"menu:module-capabilities", "增值模块菜单", "system", "在主导航显示企业增值模块入口", "tenant", "any"},
    {"route:virus-scan-diagnostics", "病毒查杀诊断页面", "files", "访问病毒查杀证据与执行诊断页面", "tenant", "any"},
    {"menu:virus-scan-diagnostics", "病毒查杀诊断菜单", "files", "在主导航显示病毒查杀诊断入口", "tenant", "any"},
    {"route:storage-management", "存储管理页面", "files", "访问本地存储卷、企业配额与生命周期清理页面", "tenant",
     "any"},
    {"menu:storage-management", "存储管理菜单", "files", "在主导航显示存储管理入口", "tenant", "any"},
    {"route:system-diagnostics", "系统诊断页面", "system", "访问系统诊断页面", "tenant", "any"},
    {"menu:system-diagnostics", "系统诊断菜单", "system", "在主导航显示系统诊断入口", "tenant", "any"},
    {"route:system-audit", "系统日志页面", "audit", "访问系统日志页面", "tenant", "any"},
    {"menu:system-audit", "系统日志菜单", "audit", "在主导航显示系统日志入口", "tenant", "any"},
    {"route:audit-alerts", "告警事件页面", "audit", "访问告警事件页面", "tenant", "any"},
    {"menu:audit-alerts", "告警事件菜单", "audit", "在主导航显示告警事件入口", "tenant", "any"},
    {"route:access-control", "访问控制页面", "policy", "访问本企业访问控制策略页面", "tenant", "any"},
    {"menu:access-control", "访问控制菜单", "policy", "在主导航显示访问控制入口", "tenant", "any"},
    {"route:transfer-limits", "传输限速页面", "policy", "访问本企业传输限速策略页面", "tenant", "any"},
    {"menu:transfer-limits", "传输限速菜单", "policy", "在主导航显示传输限速入口", "tenant", "any"},
};

// A built-in role is identified by key and scope together; both are part of the existence check in
// seedBuiltinRoles.
struct RoleRow {
    const char* key;
    const char* name;
    const char* scope;
};

// Changing a name here reaches new databases only: a stored role is skipped, not updated, unlike
// the permission texts above. Changing a key or scope creates a further role beside the old one.
const RoleRow kBuiltinRoles[] = {
    {"user", "普通用户", "builtin"},
    {"system_admin", "系统管理员", "platform"},
    {"auditor", "审批员", "builtin"},
};

// Holds just what differs between the rules; the other starting figures are literals in the insert
// of seedAuditAlertPolicies.
struct AlertRule {
    const char* key;
    int cooldownSeconds;
};

// The cooldowns are one day (86400 s) and ten minutes (600 s). They are starting values: a tenant
// that already has a row for the rule keeps its stored cooldown.
const AlertRule kAlertRules[] = {
    {"login_origin_changed", 86400},
    {"repeated_operation", 600},
};

// The catalogue holds Chinese text, so the bytes are decoded explicitly as UTF-8; this relies on
// the compiler storing the literals in that encoding.
QString utf8(const char* s)
{
    return QString::fromUtf8(s);
}

} // namespace

// Upserts the catalogue row by row, so a text edited in the table above overwrites the stored one
// at the next call. Nothing is deleted: a key taken out of the catalogue stays in the database. IS
// DISTINCT FROM treats a stored NULL as different from a text, where <> would yield NULL and leave
// the row unrepaired.
bool seedNavigationPermissions(const QSqlDatabase& db, QString* err)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The update is skipped for rows that already hold the seeded texts, so a complete catalogue is not
    // rewritten at every start; created_at always keeps its first value. The stored row's columns are named with
    // the table, which PostgreSQL requires beside "excluded".
    const QString sql = QStringLiteral(
        "INSERT INTO permission(permission_key, name, category, description, assignable_scope, deployment_mode, "
        "created_at) VALUES(?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(permission_key) DO UPDATE SET name = excluded.name, category = excluded.category, "
        "description = excluded.description, assignable_scope = excluded.assignable_scope, "
        "deployment_mode = excluded.deployment_mode "
        "WHERE permission.name IS DISTINCT FROM excluded.name "
        "OR permission.category IS DISTINCT FROM excluded.category "
        "OR permission.description IS DISTINCT FROM excluded.description "
        "OR permission.assignable_scope IS DISTINCT FROM excluded.assignable_scope "
        "OR permission.deployment_mode IS DISTINCT FROM excluded.deployment_mode");
    // The first failure ends the loop; rows already written are left for the caller's transaction
    // to undo.
    for (const PermissionRow& p : kPermissions) {
        QSqlQuery q(db);
        q.prepare(sql);
        q.addBindValue(utf8(p.key));
        q.addBindValue(utf8(p.name));
        q.addBindValue(utf8(p.category));
        q.addBindValue(utf8(p.description));
        q.addBindValue(utf8(p.scope));
        q.addBindValue(utf8(p.deployment));
        q.addBindValue(now);
        if (!q.exec()) {
            setErr(err, QStringLiteral("navigation_permission_seed_failed:") + q.lastError().text());
            return false;
        }
    }
    return true;
}

// Works in two steps whose order matters: the roles are inserted first, then one permission is
// granted to the "user" role, which the second statement finds by key.
bool seedBuiltinRoles(const QSqlDatabase& db, QString* err)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The guard looks only at rows without a tenant, so a tenant's own role with the key "auditor"
    // does not keep the built-in one from being created.
    for (const RoleRow& r : kBuiltinRoles) {
        QSqlQuery q(db);
        q.prepare(vyrnSql(db, QStringLiteral(
            "{insert_or_ignore} INTO role(role_key, name, scope, corp_id, tenant_id, builtin, status, created_at, "
            "updated_at) SELECT ?, ?, ?, NULL, NULL, 1, 0, CAST(? AS BIGINT), CAST(? AS BIGINT) "
            "WHERE NOT EXISTS (SELECT 1 FROM role WHERE scope = ? AND role_key = ? AND tenant_id IS NULL)")));
        q.addBindValue(utf8(r.key));
        q.addBindValue(utf8(r.name));
        q.addBindValue(utf8(r.scope));
        q.addBindValue(now);
        q.addBindValue(now);
        // The guard compares scope first and role_key second, the reverse of the select list.
        // Bound the other way round it would look for scope "user" with key "builtin", find
        // nothing and attempt the insert at each call.
        q.addBindValue(utf8(r.scope));
        q.addBindValue(utf8(r.key));
        if (!q.exec()) {
            setErr(err, QStringLiteral("builtin_role_seed_failed:%1:%2").arg(utf8(r.key), q.lastError().text()));
            return false;
        }
    }
    // Grants the delivery permission to the "user" role with the lowest id; without such a role
    // the SELECT is empty and the statement succeeds without writing. There is no existence check
    // here, so a grant removed from role_permission is put back at the next call. The other two
    // roles receive no permission from this function.
    QSqlQuery q(db);
    if (!q.exec(vyrnSql(db, QStringLiteral(
            "{insert_or_ignore} INTO role_permission(role_id, permission_key) "
            "SELECT id, 'object-storage-recipient:send' FROM role WHERE role_key = 'user' AND scope = 'builtin' "
            "ORDER BY id LIMIT 1")))) {
        setErr(err, QStringLiteral("builtin_role_object_delivery_permission_failed:") + q.lastError().text());
        return false;
    }
    return true;
}

// First links old policies that carry just a corp_id to their tenant, then adds a policy for each
// active tenant (status 0) whose corp_id has none.
bool seedAccountPolicies(const QSqlDatabase& db, QString* err)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    {
        QSqlQuery q(db);
        // When several tenants share a corp_id the lowest id wins: with tenants 3 and 7 the policy
        // goes to 3, whatever their status. The EXISTS test leaves policies of an unknown corp_id
        // alone; without it the subquery would yield NULL and those rows would be rewritten with
        // NULL at each start.
        if (!q.exec(QStringLiteral(
                "UPDATE account_policy SET tenant_id = (SELECT t.id FROM tenant_corp t "
                "WHERE t.corp_id = account_policy.corp_id ORDER BY t.id LIMIT 1) "
                "WHERE tenant_id IS NULL AND EXISTS (SELECT 1 FROM tenant_corp t "
                "WHERE t.corp_id = account_policy.corp_id)"))) {
            setErr(err, QStringLiteral("account_policy_tenant_backfill_failed:") + q.lastError().text());
            return false;
        }
    }
    QSqlQuery q(db);
    // The check is on corp_id, not tenant_id, so two tenants with the same corp_id share one
    // policy. Columns not named here take the defaults of the table.
    q.prepare(vyrnSql(db, QStringLiteral("{insert_or_ignore} INTO account_policy(corp_id, tenant_id, updated_at) "
                             "SELECT t.corp_id, t.id, CAST(? AS BIGINT) FROM tenant_corp t WHERE t.status = 0 "
                             "AND NOT EXISTS (SELECT 1 FROM account_policy a WHERE a.corp_id = t.corp_id)")));
    q.addBindValue(now);
    if (!q.exec()) {
        setErr(err, QStringLiteral("account_policy_seed_failed:") + q.lastError().text());
        return false;
    }
    return true;
}

// Gives each active tenant one row per rule: two active tenants and the two rules make four rows
// on an empty table. Rows that exist are left alone, so settings changed by a tenant survive a
// restart.
bool seedAuditAlertPolicies(const QSqlDatabase& db, QString* err)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // A new rule starts enabled, with a lookback of 2592000 s (30 days), a threshold of 5 and a
    // window of 60 s; the cooldown comes from the rule.
    for (const AlertRule& rule : kAlertRules) {
        QSqlQuery q(db);
        q.prepare(vyrnSql(db, QStringLiteral(
            "{insert_or_ignore} INTO audit_alert_policy(corp_id, tenant_id, rule_key, enabled, lookback_seconds, "
            "threshold, window_seconds, cooldown_seconds, updated_by, created_at, updated_at) "
            "SELECT t.corp_id, t.id, ?, 1, 2592000, 5, 60, CAST(? AS BIGINT), NULL, CAST(? AS BIGINT), CAST(? AS BIGINT) "
            "FROM tenant_corp t WHERE t.status = 0 "
            "AND NOT EXISTS (SELECT 1 FROM audit_alert_policy p WHERE p.tenant_id = t.id AND p.rule_key = ?)")));
        q.addBindValue(utf8(rule.key));
        q.addBindValue(rule.cooldownSeconds);
        q.addBindValue(now);
        q.addBindValue(now);
        // The key is bound a second time for the existence check, which has its own placeholder at
        // the end of the statement.
        q.addBindValue(utf8(rule.key));
        if (!q.exec()) {
            setErr(err,
                   QStringLiteral("audit_alert_policy_seed_failed:%1:%2").arg(utf8(rule.key), q.lastError().text()));
            return false;
        }
    }
    // The cursor is one row for the worker key, not one per tenant, and starts at event 0. The
    // insert must stay an ignoring one: replacing the row would set a stored position back to 0.
    QSqlQuery q(db);
    q.prepare(vyrnSql(db, QStringLiteral(
        "{insert_or_ignore} INTO audit_alert_cursor(worker_key, last_audit_event_id, last_run_at, last_error, "
        "updated_at) VALUES('audit-alert-v1', 0, NULL, NULL, ?)")));
    q.addBindValue(now);
    if (!q.exec()) {
        setErr(err, QStringLiteral("audit_alert_cursor_seed_failed:") + q.lastError().text());
        return false;
    }
    return true;
}

// Adds the missing capability rows of active tenants, switched off (enabled 0) and with an empty
// JSON object as configuration. A key added to moduleCapabilityKeys() therefore appears for
// existing active tenants at the next call, still disabled.
bool seedModuleCapabilities(const QSqlDatabase& db, QString* err)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (const QString& module : moduleCapabilityKeys()) {
        QSqlQuery q(db);
        q.prepare(vyrnSql(db, QStringLiteral(
            "{insert_or_ignore} INTO tenant_module_capability(corp_id, tenant_id, module_key, enabled, config_json, "
            "updated_by, created_at, updated_at) "
            "SELECT t.corp_id, t.id, ?, 0, '{}', NULL, CAST(? AS BIGINT), CAST(? AS BIGINT) FROM tenant_corp t "
            "WHERE t.status = 0 "
            "AND NOT EXISTS (SELECT 1 FROM tenant_module_capability m WHERE m.tenant_id = t.id AND m.module_key = ?)")));
        q.addBindValue(module);
        q.addBindValue(now);
        q.addBindValue(now);
        q.addBindValue(module);
        if (!q.exec()) {
            setErr(err,
                   QStringLiteral("module_capability_runtime_seed_failed:%1:%2").arg(module, q.lastError().text()));
            return false;
        }
    }
    return true;
}

// Creates the configured first administrators. In "multi" mode a platform account comes first, and
// the tenant part follows only if a corp id is configured; in other modes only the tenant part
// runs. A failure in the tenant part can come after the platform account was inserted, so the
// caller has to roll back when this returns false.
bool VyrnDb::seedBootstrap(QString* err)
{
    const BootstrapConfig& b = config.bootstrap;
    if (!b.enabled)
        return true;
    // The comparison is exact and case-sensitive; any other mode value takes the single-tenant
    // path, where a corp id is required.
    const bool multi = config.tenant.mode == u"multi";
    // Checked before the database is read, so the credentials must stay configured while bootstrap
    // is enabled, even after the accounts exist.
    if (b.username.isEmpty() || b.password.isEmpty() || (b.corpId.isEmpty() && !multi)) {
        setErr(err, QStringLiteral("bad_bootstrap_config"));
        return false;
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();

    if (multi) {
        qint64 existing = 0;
        {
            QSqlQuery q(db);
            // Only a node without any platform account gets one from the configuration, as a tenant administrator
            // is only made on a database without tenant users: once an administrator exists, renaming or removing
            // the configured one must not bring it back with the configured password at the next start.
            q.prepare(QStringLiteral("SELECT COUNT(*) FROM platform_account"));
            if (!q.exec() || !q.next()) {
                setErr(err, QStringLiteral("bootstrap_platform_count_failed:") + q.lastError().text());
                return false;
            }
            // The count is copied out so that the query is destroyed, and its read finished,
            // before the insert below.
            existing = q.value(0).toLongLong();
        }
        if (existing == 0) {
            // Hashing sits inside this branch so that a start with an existing account does not
            // pay for the key derivation. On failure the function returns without a message of its
            // own, as err was handed to hashPepperedPassword. The algorithm name and pepper
            // version are literals in the insert and must keep describing what that function
            // produces.
            QByteArray salt, hash;
            int iterations = 0;
            if (!hashPepperedPassword(config.auth.passwordPepper, b.password, &salt, &hash, &iterations, err))
                return false;
            QSqlQuery q(db);
            q.prepare(QStringLiteral(
                "INSERT INTO platform_account(username, password_hash, salt, algo, iterations, pepper_version, role, "
                "created_at, updated_at, status) VALUES(?, ?, ?, 'pbkdf2_sha256', ?, 1, 'admin', ?, ?, 0)"));
            q.addBindValue(b.username);
            // Hash goes before salt, as in the column list. Both are byte arrays, so a swap would
            // compile and run, and the stored password could no longer be verified.
            q.addBindValue(hash);
            q.addBindValue(salt);
            q.addBindValue(iterations);
            q.addBindValue(now);
            q.addBindValue(now);
            if (!q.exec()) {
                setErr(err, QStringLiteral("bootstrap_platform_insert_failed:") + q.lastError().text());
                return false;
            }
        }
        // With a corp id configured, the same username and password go on to serve for the tenant
        // administrator as well.
        if (b.corpId.isEmpty())
            return true;
    }

    // An existing tenant administrator is accepted as it is, never changed.
    {
        // A user belongs to the tenant by tenant_id, or by corp_id when the row has no tenant_id.
        // Two rows can thus match one name, for example one row with and one without a tenant_id;
        // LIMIT 2 is enough to tell one match from several.
        QSqlQuery q(db);
        q.prepare(QStringLiteral(
            "SELECT u.role, u.status, t.status FROM app_user u JOIN tenant_corp t "
            "ON (u.tenant_id = t.id OR (u.tenant_id IS NULL AND u.corp_id = t.corp_id)) "
            "WHERE u.username = ? AND t.corp_id = ? LIMIT 2"));
        q.addBindValue(b.username);
        q.addBindValue(b.corpId);
        if (!q.exec()) {
            setErr(err, QStringLiteral("bootstrap_target_admin_lookup_failed:") + q.lastError().text());
            return false;
        }
        int rows = 0;
        // Holds the verdict on the last row read, which is why it is consulted only when exactly
        // one row was found.
        bool valid = false;
        while (q.next()) {
            ++rows;
            // The NULL checks are needed because a NULL converts to 0 with toInt(), and 0 is the
            // active status: without them a user or tenant of unknown status would pass.
            valid = q.value(0).toString() == u"admin" && !q.value(1).isNull() && q.value(1).toInt() == 0 &&
                    !q.value(2).isNull() && q.value(2).toInt() == 0;
        }
        if (rows >= 2) {
            setErr(err, QStringLiteral("bootstrap_target_admin_ambiguous"));
            return false;
        }
        // A single match must be an active "admin" in an active tenant. A user of that name with
        // another role, or a disabled one, is reported as an error instead of being promoted or
        // enabled.
        if (rows == 1) {
            if (valid)
                return true;
            setErr(err, QStringLiteral("bootstrap_target_admin_invalid"));
            return false;
        }
    }
    {
        // Reached when no user matched. The count covers the users of all tenants, so one user
        // anywhere stops the bootstrap: changing the configured username after the first start
        // ends here with an error, not with a second administrator.
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM app_user")) || !q.next()) {
            setErr(err, QStringLiteral("bootstrap_count_failed:") + q.lastError().text());
            return false;
        }
        if (q.value(0).toLongLong() > 0) {
            setErr(err, QStringLiteral("bootstrap_target_admin_missing_with_existing_users"));
            return false;
        }
    }
    {
        // The tenant may exist already without users; its stored name and status are then kept. A
        // new tenant uses the corp id as its name too, hence the two equal binds. The seeders
        // above select from tenant_corp, so their inserts cover this tenant only when they run
        // after it was added.
        QSqlQuery q(db);
        q.prepare(vyrnSql(db, QStringLiteral("{insert_or_ignore} INTO tenant_corp(corp_id, name, status, created_at, updated_at) "
                                 "VALUES(?, ?, 0, ?, ?)")));
        q.addBindValue(b.corpId);
        q.addBindValue(b.corpId);
        q.addBindValue(now);
        q.addBindValue(now);
        if (!q.exec()) {
            setErr(err, QStringLiteral("bootstrap_tenant_seed_failed:") + q.lastError().text());
            return false;
        }
    }
    QByteArray salt, hash;
    int iterations = 0;
    if (!hashPepperedPassword(config.auth.passwordPepper, b.password, &salt, &hash, &iterations, err))
        return false;
    QSqlQuery q(db);
    // The tenant id is looked up by corp_id because the insert above may have been ignored, in
    // which case there is no newly inserted id to take. That is why the corp id is bound twice,
    // first for the column and then for the subquery.
    q.prepare(QStringLiteral(
        "INSERT INTO app_user(corp_id, tenant_id, username, password_hash, salt, algo, iterations, pepper_version, "
        "role, created_at, updated_at, status) "
        "VALUES(?, (SELECT id FROM tenant_corp WHERE corp_id = ?), ?, ?, ?, 'pbkdf2_sha256', ?, 1, 'admin', ?, ?, 0)"));
    q.addBindValue(b.corpId);
    q.addBindValue(b.corpId);
    q.addBindValue(b.username);
    q.addBindValue(hash);
    q.addBindValue(salt);
    q.addBindValue(iterations);
    q.addBindValue(now);
    q.addBindValue(now);
    if (!q.exec()) {
        setErr(err, QStringLiteral("bootstrap_insert_failed:") + q.lastError().text());
        return false;
    }
    return true;
}
