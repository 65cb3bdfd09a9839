#include "org/vyrn_approver_power.h"

#include "org/vyrn_org_sql.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {

// The role keys that make approvers in the tenant bound first: "auditor", and the reference of every level of
// actor type "role" in the enabled policies that apply to the tenant (its own, the system ones, the older per-type
// table).
// A level names its type and reference in either spelling and defaults to "role" and "admin", as the workflow
// reads it; every level counts, not only the ones a request resolves today. A malformed levels text names
// nothing (json_each would fail the whole statement; CASE keeps json_valid first).
#define APPROVER_ROLE_KEYS                                                                                          \
    "WITH t(id) AS (SELECT ?), lv(v) AS ("                                                                          \
    " SELECT j.value FROM approval_workflow_policy p,"                                                              \
    " json_each(CASE WHEN json_valid(p.levels_json) THEN p.levels_json ELSE '[]' END) j"                            \
    " WHERE p.enabled=1 AND ((p.scope_type='enterprise' AND p.tenant_id=(SELECT id FROM t)) OR"                     \
    " (p.scope_type='system' AND p.tenant_id IS NULL)) AND j.type='object'"                                         \
    " UNION ALL SELECT j.value FROM approval_policy p,"                                                             \
    " json_each(CASE WHEN json_valid(p.levels_json) THEN p.levels_json ELSE '[]' END) j"                            \
    " WHERE p.enabled=1 AND p.tenant_id=(SELECT id FROM t) AND j.type='object'),"                                   \
    " approver_key(k) AS (SELECT 'auditor' UNION"                                                                   \
    " SELECT COALESCE(json_extract(v,'$.actorRef'), json_extract(v,'$.actor_ref'), 'admin') FROM lv"                \
    " WHERE COALESCE(json_extract(v,'$.actorType'), json_extract(v,'$.actor_type'), 'role')='role') "

const QString kUserHolds = QStringLiteral(
    APPROVER_ROLE_KEYS
    "SELECT 1 FROM app_user u WHERE u.id=? AND u.tenant_id=(SELECT id FROM t) AND ("
    " u.role='admin' OR u.role IN (SELECT k FROM approver_key)"
    " OR EXISTS(SELECT 1 FROM user_role ur JOIN role r ON r.id=ur.role_id AND r.status=0"
    "  WHERE ur.user_id=u.id AND r.role_key IN (SELECT k FROM approver_key))"
    " OR EXISTS(SELECT 1 FROM org_department d WHERE d.tenant_id=u.tenant_id AND d.leader_user_id=u.id"
    "  AND d.status=0)) LIMIT 1");

const QString kRoleCarries = QStringLiteral(
    APPROVER_ROLE_KEYS "SELECT 1 FROM role r WHERE r.id=? AND r.role_key IN (SELECT k FROM approver_key) LIMIT 1");

const QString kKeyCarries = QStringLiteral(APPROVER_ROLE_KEYS "SELECT 1 FROM approver_key WHERE k=? LIMIT 1");

bool exists(const QSqlDatabase& db, const QString& sql, qint64 tenantId, const QVariant& second, bool* found,
            QString* err, int* status)
{
    QSqlQuery q(db);
    if (!vyrn_org::run(q, sql, {tenantId, second}))
        return refuse(err, status,
                      QStringLiteral("approver_power_check_failed:%1").arg(q.lastError().text()), 500);
    *found = q.next();
    return true;
}

}  // namespace

bool vyrn_approver_power::userHolds(const QSqlDatabase& db, qint64 tenantId, qint64 userId, bool* holds,
                                    QString* err, int* status)
{
    return exists(db, kUserHolds, tenantId, userId, holds, err, status);
}

bool vyrn_approver_power::anyRoleCarries(const QSqlDatabase& db, qint64 tenantId, const QList<qint64>& roleIds,
                                         bool* carries, QString* err, int* status)
{
    *carries = false;
    for (qint64 roleId : roleIds) {
        if (!exists(db, kRoleCarries, tenantId, roleId, carries, err, status))
            return false;
        if (*carries)
            return true;
    }
    return true;
}

bool vyrn_approver_power::roleKeyCarries(const QSqlDatabase& db, qint64 tenantId, const QString& roleKey,
                                         bool* carries, QString* err, int* status)
{
    return exists(db, kKeyCarries, tenantId, roleKey, carries, err, status);
}
