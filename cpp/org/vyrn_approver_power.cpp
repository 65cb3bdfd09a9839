#include "org/vyrn_approver_power.h"

#include "org/vyrn_org_sql.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {

// The levels of the enabled policies that apply to the tenant: its own, the system ones, the older per-type table.
const QString kPolicyLevels = QStringLiteral(
    "SELECT p.levels_json FROM approval_workflow_policy p WHERE p.enabled=1 AND"
    " ((p.scope_type='enterprise' AND p.tenant_id=?) OR (p.scope_type='system' AND p.tenant_id IS NULL))"
    " UNION ALL SELECT p.levels_json FROM approval_policy p WHERE p.enabled=1 AND p.tenant_id=?");

const QString kUserAccountRole = QStringLiteral("SELECT u.role FROM app_user u WHERE u.id=? AND u.tenant_id=?");

const QString kUserRoleKeys = QStringLiteral(
    "SELECT r.role_key FROM user_role ur JOIN role r ON r.id=ur.role_id AND r.status=0 WHERE ur.user_id=?");

const QString kUserLeads = QStringLiteral(
    "SELECT 1 FROM org_department d WHERE d.tenant_id=? AND d.leader_user_id=? AND d.status=0 LIMIT 1");

const QString kRoleKey = QStringLiteral("SELECT r.role_key FROM role r WHERE r.id=?");

bool failed(const QSqlQuery& q, QString* err, int* status)
{
    return refuse(err, status, QStringLiteral("approver_power_check_failed:%1").arg(q.lastError().text()), 500);
}

// A level's field in either spelling: a string as it stands, a number as its integer; otherwise the fallback.
QString levelField(const QJsonObject& level, const QString& camel, const QString& snake, const QString& fallback)
{
    for (const QString& name : {camel, snake}) {
        const QJsonValue v = level.value(name);
        if (v.isString())
            return v.toString();
        if (v.isDouble())
            return QString::number(qint64(v.toDouble()));
    }
    return fallback;
}

// The role keys that make approvers in the tenant: "auditor", and the reference of every level of actor type
// "role" in the policies that apply to it. A level names its type and reference in either spelling and defaults to
// "role" and "admin", as the workflow reads it; every level counts, not only the ones a request resolves today.
// The levels are read as the workflow reads them: a text that is no JSON array names nothing, and neither does an
// element that is no object.
bool approverKeys(const QSqlDatabase& db, qint64 tenantId, QSet<QString>* keys, QString* err, int* status)
{
    keys->clear();
    keys->insert(QStringLiteral("auditor"));
    QSqlQuery q(db);
    if (!vyrn_org::run(q, kPolicyLevels, {tenantId, tenantId}))
        return failed(q, err, status);
    while (q.next()) {
        const QJsonDocument doc = QJsonDocument::fromJson(q.value(0).toString().toUtf8());
        const QJsonArray levels = doc.isArray() ? doc.array() : QJsonArray();
        for (const QJsonValue& v : levels) {
            if (!v.isObject())
                continue;
            const QJsonObject level = v.toObject();
            if (levelField(level, QStringLiteral("actorType"), QStringLiteral("actor_type"), QStringLiteral("role")) ==
                QLatin1String("role"))
                keys->insert(levelField(level, QStringLiteral("actorRef"), QStringLiteral("actor_ref"),
                                        QStringLiteral("admin")));
        }
    }
    if (q.lastError().isValid())
        return failed(q, err, status);
    return true;
}

}  // namespace

bool vyrn_approver_power::userHolds(const QSqlDatabase& db, qint64 tenantId, qint64 userId, bool* holds,
                                    QString* err, int* status)
{
    *holds = false;
    QSqlQuery account(db);
    if (!vyrn_org::run(account, kUserAccountRole, {userId, tenantId}))
        return failed(account, err, status);
    if (!account.next())
        return !account.lastError().isValid() || failed(account, err, status);
    const QString accountRole = account.value(0).toString();
    account.finish();
    if (accountRole == QLatin1String("admin")) {
        *holds = true;
        return true;
    }
    QSqlQuery leads(db);
    if (!vyrn_org::run(leads, kUserLeads, {tenantId, userId}))
        return failed(leads, err, status);
    if (leads.next()) {
        *holds = true;
        return true;
    }
    if (leads.lastError().isValid())
        return failed(leads, err, status);
    QSet<QString> keys;
    if (!approverKeys(db, tenantId, &keys, err, status))
        return false;
    if (keys.contains(accountRole)) {
        *holds = true;
        return true;
    }
    QSqlQuery roles(db);
    if (!vyrn_org::run(roles, kUserRoleKeys, {userId}))
        return failed(roles, err, status);
    while (roles.next()) {
        if (keys.contains(roles.value(0).toString())) {
            *holds = true;
            return true;
        }
    }
    return !roles.lastError().isValid() || failed(roles, err, status);
}

bool vyrn_approver_power::anyRoleCarries(const QSqlDatabase& db, qint64 tenantId, const QList<qint64>& roleIds,
                                         bool* carries, QString* err, int* status)
{
    *carries = false;
    if (roleIds.isEmpty())
        return true;
    QSet<QString> keys;
    if (!approverKeys(db, tenantId, &keys, err, status))
        return false;
    for (qint64 roleId : roleIds) {
        QSqlQuery q(db);
        if (!vyrn_org::run(q, kRoleKey, {roleId}))
            return failed(q, err, status);
        if (q.next() && keys.contains(q.value(0).toString())) {
            *carries = true;
            return true;
        }
        if (q.lastError().isValid())
            return failed(q, err, status);
    }
    return true;
}

bool vyrn_approver_power::roleKeyCarries(const QSqlDatabase& db, qint64 tenantId, const QString& roleKey,
                                         bool* carries, QString* err, int* status)
{
    *carries = false;
    QSet<QString> keys;
    if (!approverKeys(db, tenantId, &keys, err, status))
        return false;
    *carries = keys.contains(roleKey);
    return true;
}
