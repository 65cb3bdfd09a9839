/*
 * Serves the administration of access and rate limit rules: catalogue, paged search, add, change,
 * delete, enable and reorder. Each public operation starts with resolveManageScope, which checks
 * the policy:manage permission and settles the tenant; no rule is read or written for a caller it
 * turns away. The JSON body is then checked, its category picks the table, and prepared statements
 * run with the tenant id bound to them. Refusals leave through refuseJson with a code and an HTTP
 * status. Rules whose id carries the system prefix can be listed but not changed here.
 */
#include "policy/vyrn_access_policy.h"

#include "audit/vyrn_audit.h"
#include "core/vyrn_common.h"
#include "core/vyrn_drogon_api_declarations.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_migrate.h"
#include "db/vyrn_sql_forms.h"
#include "org/vyrn_permission.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>

namespace {

// Rules with this id prefix are read-only here. The match is case-sensitive and is made before
// every write: in nameOneRule for delete, enable and change, and separately in policyReorder and
// policyAdd.
const QString kSystemPrefix = QStringLiteral("USER-IP-");

// The driver's own text of the query's error, without the busy classification of dbText.
QString driverText(const QSqlQuery& q)
{
    return q.lastError().text();
}

qint64 nowSeconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

// "policyId", else "id" when "policyId" is absent.
QString namedPolicyId(const QJsonObject& body)
{
    // Presence decides, not content: a body with an empty policyId and an id of P1 gives the empty
    // text, and so missing_policy_id, not P1.
    if (body.contains(QStringLiteral("policyId")))
        return jsonStringValue(body, QStringLiteral("policyId"), QString());
    return jsonStringValue(body, QStringLiteral("id"), QString());
}

// The category and identifier of an operation that names one rule; a system row is refused before any statement.
bool nameOneRule(const QJsonObject& body, PolicyCategory* category, QString* policyId, QString* err, int* status)
{
    // The category is judged first, so a body wrong in both answers bad_category. On a refusal the
    // outputs may already be partly filled; callers must return without using them.
    if (!resolvePolicyCategory(jsonStringValue(body, QStringLiteral("category"), QString()), category)) {
        refuseJson(err, status, QStringLiteral("bad_category"), 400);
        return false;
    }
    *policyId = namedPolicyId(body);
    if (policyId->isEmpty()) {
        refuseJson(err, status, QStringLiteral("missing_policy_id"), 400);
        return false;
    }
    if (policyId->startsWith(kSystemPrefix)) {
        refuseJson(err, status, QStringLiteral("system_policy_readonly"), 409);
        return false;
    }
    return true;
}

// A null QVariant of string type is bound as SQL NULL, which keeps a field that was left out apart
// from one given as empty text. policyAdd uses it for subject_key and source_ip.
QVariant nullableText(const QString& text, bool isNull)
{
    return isNull ? QVariant(QMetaType::fromType<QString>()) : QVariant(text);
}

// Reads by position, so the indexes must follow the access SELECT in policySrh, from 0 (id) to 14
// (conditions_json). A column put into the middle there shifts every later index here.
QJsonObject accessRuleRow(const QSqlQuery& q)
{
    const QString policyId = q.value(1).toString();
    const bool system = policyId.startsWith(kSystemPrefix);
    // The row id goes out as text because JSON numbers are commonly read as doubles, which cannot
    // hold every integer above 2^53. Unix seconds stay far below that, so updatedAt can be a
    // number.
    return QJsonObject{
        {QStringLiteral("id"), QString::number(q.value(0).toLongLong())},
        {QStringLiteral("policyId"), policyId},
        {QStringLiteral("category"), QStringLiteral("access")},
        {QStringLiteral("name"), q.value(2).toString()},
        {QStringLiteral("effect"), q.value(3).toString()},
        {QStringLiteral("enabled"), q.value(4).toLongLong() != 0},
        {QStringLiteral("priority"), q.value(5).toInt()},
        {QStringLiteral("updatedAt"), double(q.value(6).toLongLong())},
        {QStringLiteral("version"), q.value(7).toInt()},
        {QStringLiteral("subjectType"), q.value(8).toString()},
        {QStringLiteral("subjectKey"), q.value(9).toString()},
        {QStringLiteral("actionKey"), q.value(10).toString()},
        {QStringLiteral("sourceIp"), q.value(11).toString()},
        {QStringLiteral("timezone"), q.value(12).toString()},
        {QStringLiteral("schedule"), parseJsonObjectText(q.value(13).toString())},
        {QStringLiteral("conditions"), parseJsonObjectText(q.value(14).toString())},
        {QStringLiteral("systemGenerated"), system},
        {QStringLiteral("readonly"), system},
    };
}

// Positions 0 to 7 mean the same as in accessRuleRow; the rate limit columns follow from 8
// (direction) to 17 (exception_json). Position 3 is the constant 'limit' that policySrh selects in
// place of an effect column, so both kinds of rows have the same common fields in a mixed list.
QJsonObject rateLimitRuleRow(const QSqlQuery& q)
{
    return QJsonObject{
        {QStringLiteral("id"), QString::number(q.value(0).toLongLong())},
        {QStringLiteral("policyId"), q.value(1).toString()},
        {QStringLiteral("category"), QStringLiteral("rateLimit")},
        {QStringLiteral("name"), q.value(2).toString()},
        {QStringLiteral("effect"), q.value(3).toString()},
        {QStringLiteral("enabled"), q.value(4).toLongLong() != 0},
        {QStringLiteral("priority"), q.value(5).toInt()},
        {QStringLiteral("updatedAt"), double(q.value(6).toLongLong())},
        {QStringLiteral("version"), q.value(7).toInt()},
        {QStringLiteral("direction"), q.value(8).toString()},
        {QStringLiteral("subjectType"), q.value(9).toString()},
        {QStringLiteral("subjectKey"), q.value(10).toString()},
        {QStringLiteral("metric"), q.value(11).toString()},
        {QStringLiteral("limitValue"), double(q.value(12).toLongLong())},
        {QStringLiteral("windowSeconds"), q.value(13).toInt()},
        {QStringLiteral("mode"), q.value(14).toString()},
        {QStringLiteral("timezone"), q.value(15).toString()},
        {QStringLiteral("schedule"), parseJsonObjectText(q.value(16).toString())},
        {QStringLiteral("exceptions"), parseJsonObjectText(q.value(17).toString())},
        {QStringLiteral("systemGenerated"), false},
        {QStringLiteral("readonly"), false},
    };
}

// Exact case is needed and an empty text fails, so policyAdd refuses a rate limit rule without a
// direction. policyCatalog lists the same three texts; a new direction has to be added in both
// places.
bool validDirection(const QString& d)
{
    return d == QLatin1String("upload") || d == QLatin1String("download") || d == QLatin1String("crossNode");
}
// An empty text fails here too, which makes metric a required field of policyAdd.
bool validMetric(const QString& m)
{
    return m == QLatin1String("requests") || m == QLatin1String("bytes");
}
// policyAdd fills in "shared" for a body without a mode before it asks here, so there only a wrong
// text fails.
bool validMode(const QString& m)
{
    return m == QLatin1String("shared") || m == QLatin1String("exclusive");
}
// For access rules only. A rate limit rule has no effect to choose and is listed with the fixed
// text "limit".
bool validEffect(const QString& e)
{
    return e == QLatin1String("allow") || e == QLatin1String("deny") || e == QLatin1String("audit");
}

// Subject, time-zone and schedule rules in that order, each 400 with its own code.
bool checkSubjectZoneSchedule(const PolicyCategory& category, const QString& subjectType, const QString& subjectKey,
                              const QString& zone, const QJsonValue& schedule, QString* err, int* status)
{
    // Which subject types are allowed depends on the category, hence the flag. Every type but
    // "all" needs a key, and a key of spaces counts as missing: "user" with two spaces is refused,
    // "all" without a key passes.
    if (!isValidPolicySubjectType(subjectType, category.isRateLimit()) ||
        (subjectType != QLatin1String("all") && subjectKey.trimmed().isEmpty())) {
        refuseJson(err, status, QStringLiteral("bad_policy_subject"), 400);
        return false;
    }
    if (!isValidPolicyTimezone(zone)) {
        refuseJson(err, status, QStringLiteral("bad_policy_timezone"), 400);
        return false;
    }
    // The schedule comes last because it is checked against the zone, which has to be valid by
    // then. The validator supplies the refusal code itself.
    QString scheduleErr;
    if (!validatePolicySchedule(schedule, zone, &scheduleErr)) {
        refuseJson(err, status, scheduleErr, 400);
        return false;
    }
    return true;
}

// Built once on the first call. It holds display texts only: an action missing here still appears
// in the catalogue under its plain key, and an entry here that is in neither action list does not
// appear at all.
const QHash<QString, QString>& actionLabels()
{
    static const QHash<QString, QString> labels{
        {QStringLiteral("alert.policy.update"), QStringLiteral("修改告警规则")},
        {QStringLiteral("api.read"), QStringLiteral("读取产品数据")},
        {QStringLiteral("approval.cancel"), QStringLiteral("取消审批申请")},
        {QStringLiteral("approval.decide"), QStringLiteral("作出审批决定")},
        {QStringLiteral("archive.delete"), QStringLiteral("永久删除归档")},
        {QStringLiteral("archive.retry"), QStringLiteral("重试归档")},
        {QStringLiteral("audit.legal_hold.create"), QStringLiteral("创建审计保留")},
        {QStringLiteral("audit.legal_hold.release"), QStringLiteral("解除审计保留")},
        {QStringLiteral("audit.retention.update"), QStringLiteral("修改审计保留期限")},
        {QStringLiteral("directory.mutate"), QStringLiteral("修改组织目录")},
        {QStringLiteral("file.download"), QStringLiteral("下载文件")},
        {QStringLiteral("file.group.delete"), QStringLiteral("删除群组文件")},
        {QStringLiteral("file.library.delete"), QStringLiteral("删除文件库文件")},
        {QStringLiteral("file.library.save"), QStringLiteral("保存任务文件到文件库")},
        {QStringLiteral("file.library.upload"), QStringLiteral("上传文件库文件")},
        {QStringLiteral("file.library.upload.cancel"), QStringLiteral("取消文件库上传")},
        {QStringLiteral("file.upload"), QStringLiteral("上传文件分片")},
        {QStringLiteral("group.member.add"), QStringLiteral("添加群组成员")},
        {QStringLiteral("group.member.remove"), QStringLiteral("移除群组成员")},
        {QStringLiteral("identity.login"), QStringLiteral("登录")},
        {QStringLiteral("policy.create"), QStringLiteral("创建访问或限速策略")},
        {QStringLiteral("policy.delete"), QStringLiteral("删除访问或限速策略")},
        {QStringLiteral("policy.enable"), QStringLiteral("启用或停用访问或限速策略")},
        {QStringLiteral("policy.preview"), QStringLiteral("预览访问策略结果")},
        {QStringLiteral("policy.read"), QStringLiteral("查看访问与限速策略")},
        {QStringLiteral("policy.reorder"), QStringLiteral("调整访问或限速策略顺序")},
        {QStringLiteral("policy.update"), QStringLiteral("修改访问或限速策略")},
        {QStringLiteral("role.create"), QStringLiteral("创建角色")},
        {QStringLiteral("role.delete"), QStringLiteral("删除角色")},
        {QStringLiteral("role.permissions.set"), QStringLiteral("设置角色权限")},
        {QStringLiteral("role.update"), QStringLiteral("修改角色")},
        {QStringLiteral("share.create"), QStringLiteral("创建分享")},
        {QStringLiteral("share.revoke"), QStringLiteral("撤销分享")},
        {QStringLiteral("transfer.cancel"), QStringLiteral("取消传输")},
        {QStringLiteral("transfer.cross_node"), QStringLiteral("跨节点传输")},
        {QStringLiteral("transfer.retry"), QStringLiteral("重试传输")},
        {QStringLiteral("transfer.send"), QStringLiteral("创建发送任务")},
        {QStringLiteral("user.create"), QStringLiteral("创建用户")},
        {QStringLiteral("user.delete"), QStringLiteral("删除用户")},
        {QStringLiteral("user.ip_whitelist.update"), QStringLiteral("修改用户 IP 白名单")},
        {QStringLiteral("user.roles.set"), QStringLiteral("设置用户角色")},
        {QStringLiteral("user.update"), QStringLiteral("修改用户")},
    };
    return labels;
}

// Joins the declared audit actions with the built-in policy actions, drops exact repeats and sorts
// the rest without regard to case.
QJsonArray catalogActions()
{
    QStringList keys;
    QSet<QString> seen;
    // The loop below walks over pointers to the two lists, so this one needs a local variable that
    // outlives the loop.
    const QStringList declared = declaredAuditActions();
    for (const QStringList* list : {&declared, &builtinPolicyActions()}) {
        for (const QString& key : *list) {
            if (!seen.contains(key)) {
                seen.insert(key);
                keys.append(key);
            }
        }
    }
    // Keys that differ only in case compare as equal here; the stable sort leaves them in the
    // order they were first seen, so equal input gives an equal catalogue.
    std::stable_sort(keys.begin(), keys.end(),
                     [](const QString& a, const QString& b) { return QString::compare(a, b, Qt::CaseInsensitive) < 0; });
    // The wildcard is put in ahead of the sorted keys and so stays first. It is the same "*" that
    // policyAdd uses when no actionKey is given.
    QJsonArray actions{QJsonObject{{QStringLiteral("key"), QStringLiteral("*")},
                                   {QStringLiteral("label"), QStringLiteral("全部操作")}}};
    for (const QString& key : keys)
        actions.append(QJsonObject{{QStringLiteral("key"), key}, {QStringLiteral("label"), actionLabels().value(key, key)}});
    return actions;
}

}  // namespace

// Takes the corp from the body, else from the caller, else from the configuration, then checks the
// permission, and last finds the tenant id that the rule statements are bound to. corpId and
// tenantId are written only on success, so callers must return on false. A platform caller in
// multi mode may name another corp; everyone else stays within their own.
bool VyrnPolicyService::resolveManageScope(const AuthUser& caller, const QJsonObject& body, QString* corpId,
                                           qint64* tenantId, QString* err, int* status)
{
    if (status)
        *status = 200;
    QString corp = jsonStringValue(body, QStringLiteral("corpId"), QString());
    if (corp.isEmpty())
        corp = caller.corpId;
    if (corp.isEmpty())
        corp = config.tenant.corpId;
    if (corp.isEmpty()) {
        refuseJson(err, status, QStringLiteral("missing_corp_id"), 400);
        return false;
    }
    // Settled before any tenant lookup, so a caller without the permission gets 403 whether or not
    // the named corp exists.
    QString permissionErr;
    if (!VyrnPermissionService(config, db).hasPermission(caller, QStringLiteral("policy:manage"), &permissionErr)) {
        refuseJson(err, status, permissionErr.isEmpty() ? QStringLiteral("permission_denied") : permissionErr, 403);
        return false;
    }
    // The only way to a tenant other than the caller's own. The tenant id comes from the looked-up
    // corp and not from the caller; a failed lookup answers 404 with the lookup's own code.
    if (config.tenant.mode == QLatin1String("multi") && caller.plane == QLatin1String("platform")) {
        qint64 found = 0;
        QString lookupErr;
        if (!resolvePolicyTenantId(corp, &found, &lookupErr)) {
            refuseJson(err, status, lookupErr, 404);
            return false;
        }
        *corpId = corp;
        *tenantId = found;
        return true;
    }
    // In single mode the corp must be the configured one as well as the caller's. A caller without
    // a corp also ends here: the fallback gave the configured corp, which differs from the
    // caller's empty one. A tenant id below 1 is refused so that no statement runs with an unset
    // tenant.
    const bool singleMismatch = config.tenant.mode == QLatin1String("single") && corp != config.tenant.corpId;
    if (singleMismatch || corp != caller.corpId || caller.tenantId < 1) {
        refuseJson(err, status, QStringLiteral("permission_denied"), 403);
        return false;
    }
    *corpId = corp;
    *tenantId = caller.tenantId;
    return true;
}

// The scope is resolved for its permission check alone; the resolved corp and tenant do not enter
// the answer.
QJsonObject VyrnPolicyService::policyCatalog(const AuthUser& caller, const QJsonObject& body, QString* err,
                                             int* status)
{
    QString corpId;
    qint64 tenantId = 0;
    if (!resolveManageScope(caller, body, &corpId, &tenantId, err, status))
        return QJsonObject();
    const QJsonArray categories{
        QJsonObject{{QStringLiteral("id"), QStringLiteral("access")},
                    {QStringLiteral("name"), QStringLiteral("访问控制")},
                    {QStringLiteral("table"), QStringLiteral("access_policy")}},
        QJsonObject{{QStringLiteral("id"), QStringLiteral("rateLimit")},
                    {QStringLiteral("name"), QStringLiteral("传输限速")},
                    {QStringLiteral("table"), QStringLiteral("rate_limit_policy")}}};
    // Directions and metrics repeat what validDirection and validMetric accept, and the access
    // effects below what validEffect accepts. A value offered here but unknown there would be
    // refused with 400 when a rule is added.
    const QJsonObject conditions{
        {QStringLiteral("subjectTypes"),
         QJsonArray{QStringLiteral("user"), QStringLiteral("role"), QStringLiteral("group"), QStringLiteral("all")}},
        {QStringLiteral("directions"),
         QJsonArray{QStringLiteral("upload"), QStringLiteral("download"), QStringLiteral("crossNode")}},
        {QStringLiteral("metrics"), QJsonArray{QStringLiteral("requests"), QStringLiteral("bytes")}},
        {QStringLiteral("matchFields"),
         QJsonArray{QStringLiteral("actionKey"), QStringLiteral("sourceIp"), QStringLiteral("timeRange")}}};
    const QJsonObject effects{
        {QStringLiteral("access"), QJsonArray{QStringLiteral("allow"), QStringLiteral("deny"), QStringLiteral("audit")}},
        {QStringLiteral("rateLimit"), QJsonArray{QStringLiteral("limit")}}};
    return QJsonObject{{QStringLiteral("categories"), categories},
                       {QStringLiteral("conditions"), conditions},
                       {QStringLiteral("effects"), effects},
                       {QStringLiteral("actions"), catalogActions()}};
}

// Reads all matching rules of one or both tables into one list and cuts the page out of it in
// memory. Without a category, access rules come before rate limit rules; each group is sorted by
// priority, then policy id, then row id, and the priorities of the two groups are not merged.
QJsonObject VyrnPolicyService::policySrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    QString corpId;
    qint64 tenantId = 0;
    if (!resolveManageScope(caller, body, &corpId, &tenantId, err, status))
        return QJsonObject();
    // Pages count from 0. The row limit bounds only the page sent back, not the reading: the total
    // is the size of the full list.
    const int pageIdx = jsonIntValue(body, QStringLiteral("pageIdx"), 0);
    if (pageIdx < 0)
        return refuseJson(err, status, QStringLiteral("bad_page_idx"), 400);
    const int pageRow = jsonIntValue(body, QStringLiteral("pageRow"), 25);
    if (pageRow < 1 || pageRow > 500)
        return refuseJson(err, status, QStringLiteral("bad_page_row"), 400);
    QList<PolicyCategory> categories;
    const QString categoryText = jsonStringValue(body, QStringLiteral("category"), QString());
    // No category means both, and the order of this list is the order of the groups in the result.
    if (categoryText.isEmpty()) {
        PolicyCategory access, rate;
        resolvePolicyCategory(QStringLiteral("access"), &access);
        resolvePolicyCategory(QStringLiteral("rateLimit"), &rate);
        categories = {access, rate};
    } else {
        PolicyCategory category;
        if (!resolvePolicyCategory(categoryText, &category))
            return refuseJson(err, status, QStringLiteral("bad_category"), 400);
        categories = {category};
    }
    const QString keyword = jsonStringValue(body, QStringLiteral("kw"), QString());
    // An absent or null "enabled" means no filter, which differs from false. The parsed value
    // counts only when filterEnabled is set.
    const QJsonValue enabledValue = body.value(QStringLiteral("enabled"));
    const bool filterEnabled = !enabledValue.isUndefined() && !enabledValue.isNull();
    const bool enabled = jsonEnabledValue(body, QStringLiteral("enabled"));

    QJsonArray all;
    for (const PolicyCategory& category : categories) {
        const bool rate = category.isRateLimit();
        // Conditions and bound values grow side by side: each ? added to where needs its value
        // appended to binds in the same order. A rate limit search with keyword and enabled filter
        // binds seven values: the tenant, five patterns, the flag.
        QStringList where{QStringLiteral("tenant_id=?")};
        QVariantList binds{tenantId};
        if (!keyword.isEmpty()) {
            const QString pattern = likeContainsPattern(keyword);
            const QStringList columns =
                rate ? QStringList{QStringLiteral("policy_id"), QStringLiteral("name"), QStringLiteral("mode"),
                                   QStringLiteral("direction"), QStringLiteral("subject_type")}
                     : QStringList{QStringLiteral("policy_id"), QStringLiteral("name"), QStringLiteral("effect")};
            // A hit in one column is enough, so these are joined by OR. The parentheses around the
            // group are needed because AND binds tighter: without them a hit in a later column
            // would return rows of other tenants.
            QStringList likes;
            for (const QString& column : columns) {
                // The form in braces is not plain SQL, which is why this statement goes through
                // vyrnPrepare and not q.prepare. The C++ literal holds one backslash, the escape
                // character for the pattern.
                likes.append(QStringLiteral("{ilike(%1, ?, '\\')}").arg(column));
                binds.append(pattern);
            }
            where.append(QLatin1Char('(') + likes.join(QStringLiteral(" OR ")) + QLatin1Char(')'));
        }
        if (filterEnabled) {
            where.append(QStringLiteral("enabled=?"));
            binds.append(enabled ? 1 : 0);
        }
        const QString columns =
            rate ? QStringLiteral("id, policy_id, name, 'limit', enabled, priority, updated_at, policy_version, "
                                  "direction, subject_type, subject_key, metric, limit_value, window_seconds, mode, "
                                  "timezone, schedule_json, exception_json")
                 : QStringLiteral("id, policy_id, name, effect, enabled, priority, updated_at, policy_version, "
                                  "subject_type, subject_key, action_key, source_ip, timezone, schedule_json, "
                                  "conditions_json");
        QSqlQuery q(db);
        // Rows are read once from first to last, so the driver need not keep them. This has to be
        // set before the query runs.
        q.setForwardOnly(true);
        const bool ok = vyrnPrepare(q, QStringLiteral("SELECT %1 FROM %2 WHERE %3 ORDER BY priority ASC, "
                                                      "policy_id ASC, id ASC")
                                           .arg(columns, category.table, where.join(QStringLiteral(" AND "))));
        if (ok) {
            for (const QVariant& v : binds)
                q.addBindValue(v);
        }
        // After a failed prepare exec is skipped, so the reported text is the prepare error. A
        // failure in the second table also drops the rows already read from the first: the answer
        // is an error, not half a list.
        if (!ok || !q.exec())
            return refuseJson(err, status, QStringLiteral("policy_query_failed:%1").arg(driverText(q)), 500);
        while (q.next())
            all.append(rate ? rateLimitRuleRow(q) : accessRuleRow(q));
    }
    // Page 2 with 25 rows starts at 50; with 60 rules in all, to is min(60, 75) = 60 and ten rows
    // come back. A page past the end starts above to and stays empty. The product is taken in 64
    // bits so that a large page number cannot overflow an int.
    const qint64 from = qint64(pageIdx) * pageRow;
    const qint64 to = std::min<qint64>(all.size(), from + pageRow);
    QJsonArray page;
    for (qint64 i = from; i < to; ++i)
        page.append(all.at(i));
    return makePageInfo(all.size(), pageIdx, pageRow, page);
}

// Deleting a rule that does not exist is not a failure: the answer then has deleted false, so the
// call can be repeated without harm.
QJsonObject VyrnPolicyService::policyDel(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    QString corpId, policyId;
    qint64 tenantId = 0;
    PolicyCategory category;
    // The || keeps the order: scope and permission first, the named rule only after that. A caller
    // without the permission gets 403 before the category or the policy id is looked at.
    if (!resolveManageScope(caller, body, &corpId, &tenantId, err, status) ||
        !nameOneRule(body, &category, &policyId, err, status))
        return QJsonObject();
    QSqlQuery q(db);
    // A table name cannot be bound, so it comes from the resolved category and not from the body's
    // text. The tenant in the WHERE clause keeps an equal policy id of another tenant out of
    // reach.
    const bool ok = q.prepare(QStringLiteral("DELETE FROM %1 WHERE tenant_id=? AND policy_id=?").arg(category.table));
    if (ok) {
        q.addBindValue(tenantId);
        q.addBindValue(policyId);
    }
    if (!ok || !q.exec())
        return refuseJson(err, status, QStringLiteral("policy_del_failed:%1").arg(driverText(q)), 500);
    return QJsonObject{{QStringLiteral("policyId"), policyId},
                       {QStringLiteral("category"), category.key},
                       {QStringLiteral("deleted"), q.numRowsAffected() > 0}};
}

// Writes only the flag and the time; policy_version stays as it is, unlike in policyMod.
QJsonObject VyrnPolicyService::policyEnable(const AuthUser& caller, const QJsonObject& body, QString* err,
                                            int* status)
{
    QString corpId, policyId;
    qint64 tenantId = 0;
    PolicyCategory category;
    if (!resolveManageScope(caller, body, &corpId, &tenantId, err, status) ||
        !nameOneRule(body, &category, &policyId, err, status))
        return QJsonObject();
    const bool enabled = jsonEnabledValue(body, QStringLiteral("enabled"));
    QSqlQuery q(db);
    const bool ok = q.prepare(
        QStringLiteral("UPDATE %1 SET enabled=?, updated_at=? WHERE tenant_id=? AND policy_id=?").arg(category.table));
    if (ok) {
        q.addBindValue(enabled ? 1 : 0);
        q.addBindValue(nowSeconds());
        q.addBindValue(tenantId);
        q.addBindValue(policyId);
    }
    if (!ok || !q.exec())
        return refuseJson(err, status, QStringLiteral("policy_enable_failed:%1").arg(driverText(q)), 500);
    // The rule is not read beforehand; the changed-row count tells whether it exists. SQLite
    // counts a matched row even when its values stay the same, so enabling an enabled rule is a
    // success and not a 404.
    if (q.numRowsAffected() < 1)
        return refuseJson(err, status, QStringLiteral("policy_not_found"), 404);
    return QJsonObject{{QStringLiteral("policyId"), policyId},
                       {QStringLiteral("category"), category.key},
                       {QStringLiteral("enabled"), enabled}};
}

// Takes a list of items or one rule named in the body itself, and turns the latter into a list of
// one so that a single loop serves both. An id that matches no rule does not fail the call, it
// only stays out of the count: three items with one unknown id give updated 2.
QJsonObject VyrnPolicyService::policyReorder(const AuthUser& caller, const QJsonObject& body, QString* err,
                                             int* status)
{
    QString corpId;
    qint64 tenantId = 0;
    if (!resolveManageScope(caller, body, &corpId, &tenantId, err, status))
        return QJsonObject();
    PolicyCategory category;
    if (!resolvePolicyCategory(jsonStringValue(body, QStringLiteral("category"), QString()), &category))
        return refuseJson(err, status, QStringLiteral("bad_category"), 400);
    // toArray gives an empty array for an absent value and for one that is no array, so such
    // bodies are read as naming a single rule, just like an empty list.
    QJsonArray items = body.value(QStringLiteral("items")).toArray();
    if (items.isEmpty()) {
        const QString policyId = namedPolicyId(body);
        if (policyId.isEmpty())
            return refuseJson(err, status, QStringLiteral("missing_policy_id"), 400);
        if (policyId.startsWith(kSystemPrefix))
            return refuseJson(err, status, QStringLiteral("system_policy_readonly"), 409);
        // The priority is copied only when present, so that leaving it out still leads to the
        // default of 1000 in the loop.
        QJsonObject single{{QStringLiteral("policyId"), policyId}};
        if (body.contains(QStringLiteral("priority")))
            single.insert(QStringLiteral("priority"), body.value(QStringLiteral("priority")));
        items.append(single);
    }
    // Read once, so that all rules moved by one call carry the same updated_at.
    const qint64 now = nowSeconds();
    qint64 updated = 0;
    // Item by item: each statement commits by itself, so a failing item leaves the earlier ones changed.
    for (const QJsonValue itemValue : items) {
        const QJsonObject item = itemValue.toObject();
        // Items of a given list have not passed the tests above, so both refusals are needed here
        // again.
        const QString policyId = namedPolicyId(item);
        if (policyId.isEmpty())
            return refuseJson(err, status, QStringLiteral("missing_policy_id"), 400);
        if (policyId.startsWith(kSystemPrefix))
            return refuseJson(err, status, QStringLiteral("system_policy_readonly"), 409);
        QSqlQuery q(db);
        const bool ok = q.prepare(
            QStringLiteral("UPDATE %1 SET priority=?, updated_at=? WHERE tenant_id=? AND policy_id=?").arg(category.table));
        if (ok) {
            q.addBindValue(jsonIntValue(item, QStringLiteral("priority"), 1000));
            q.addBindValue(now);
            q.addBindValue(tenantId);
            q.addBindValue(policyId);
        }
        if (!ok || !q.exec())
            return refuseJson(err, status, QStringLiteral("policy_reorder_failed:%1").arg(driverText(q)), 500);
        // Qt reports -1 when the number of changed rows is not known; max keeps that from lowering
        // the total.
        updated += std::max(0, q.numRowsAffected());
    }
    return QJsonObject{{QStringLiteral("category"), category.key}, {QStringLiteral("updated"), double(updated)}};
}

// Checks the fields common to both categories, then those of the one chosen, and inserts a single
// row with policy_version 1. It does not look for the id beforehand: a taken id shows as a
// uniqueness error of the INSERT, which leaves the decision between simultaneous adds to the
// database.
QJsonObject VyrnPolicyService::policyAdd(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    QString corpId;
    qint64 tenantId = 0;
    if (!resolveManageScope(caller, body, &corpId, &tenantId, err, status))
        return QJsonObject();
    PolicyCategory category;
    if (!resolvePolicyCategory(jsonStringValue(body, QStringLiteral("category"), QString()), &category))
        return refuseJson(err, status, QStringLiteral("bad_category"), 400);
    // The id for a body that gives none: at 1700000000000 ms it is P1700000000000. Starting with
    // P, it can never carry the system prefix.
    const QString generated = QStringLiteral("P%1").arg(QDateTime::currentMSecsSinceEpoch());
    const QJsonValue idValue = body.value(QStringLiteral("policyId"));
    const QString policyId = jsonStringValue(body, QStringLiteral("policyId"), generated);
    // A blank text would make a row no other operation can name; a system prefix a row no operation may change.
    if (idValue.isString() && policyId.isEmpty())
        return refuseJson(err, status, QStringLiteral("missing_policy_id"), 400);
    if (policyId.startsWith(kSystemPrefix))
        return refuseJson(err, status, QStringLiteral("system_policy_readonly"), 409);
    const QString name = jsonStringValue(body, QStringLiteral("name"), QString());
    if (name.isEmpty())
        return refuseJson(err, status, QStringLiteral("missing_name"), 400);
    // Without a subject type the rule applies to "all", the one type that needs no subjectKey.
    const QString subjectType = jsonStringValue(body, QStringLiteral("subjectType"), QStringLiteral("all"));
    const QString subjectKey = jsonStringValue(body, QStringLiteral("subjectKey"), QString());
    // Text and numbers count as a given key. For anything else, such as an absent or null value,
    // the column is stored as NULL.
    const bool subjectKeyGiven = body.value(QStringLiteral("subjectKey")).isString() ||
                                 body.value(QStringLiteral("subjectKey")).isDouble();
    const QString zone = jsonStringValue(body, QStringLiteral("timezone"), QStringLiteral("Asia/Shanghai"));
    const QJsonValue schedule = body.value(QStringLiteral("schedule"));
    if (!checkSubjectZoneSchedule(category, subjectType, subjectKey, zone, schedule, err, status))
        return QJsonObject();
    const qint64 now = nowSeconds();
    const int enabled = jsonEnabledValue(body, QStringLiteral("enabled")) ? 1 : 0;
    const int priority = jsonIntValue(body, QStringLiteral("priority"), 1000);
    const QString scheduleText = policyJsonText(schedule, QStringLiteral("{}"));

    QSqlQuery q(db);
    // Stays false until one branch has prepared its statement, so both can share the execution and
    // the error handling below.
    bool ok = false;
    if (!category.isRateLimit()) {
        // Leaving out effect gives "allow", and leaving out actionKey gives "*". Together with the
        // default subject, such a body makes a rule that allows every action to everyone.
        const QString effect = jsonStringValue(body, QStringLiteral("effect"), QStringLiteral("allow"));
        if (!validEffect(effect))
            return refuseJson(err, status, QStringLiteral("bad_policy_effect"), 400);
        const QString action = jsonStringValue(body, QStringLiteral("actionKey"), QStringLiteral("*"));
        if (!isValidPolicyAction(action))
            return refuseJson(err, status, QStringLiteral("bad_policy_action"), 400);
        const QJsonValue sourceValue = body.value(QStringLiteral("sourceIp"));
        // Same distinction as for subjectKey: a source that was not given becomes NULL, a given
        // empty text stays empty text.
        const bool sourceGiven = sourceValue.isString() || sourceValue.isDouble();
        ok = q.prepare(QStringLiteral(
            "INSERT INTO access_policy(corp_id, tenant_id, policy_id, name, policy_version, subject_type, subject_key, "
            "action_key, source_ip, timezone, schedule_json, effect, conditions_json, enabled, priority, created_at, "
            "updated_at) VALUES(?, ?, ?, ?, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id"));
        if (ok) {
            // The values follow the column list one by one, except for policy_version, which
            // stands in the SQL as 1: 17 columns, 16 values. The time is bound twice, for
            // created_at and updated_at.
            for (const QVariant& v :
                 QVariantList{corpId, tenantId, policyId, name, subjectType, nullableText(subjectKey, !subjectKeyGiven),
                              action, nullableText(jsonStringValue(body, QStringLiteral("sourceIp"), QString()), !sourceGiven),
                              zone, scheduleText, effect,
                              policyJsonText(body.value(QStringLiteral("conditions")), QStringLiteral("{}")), enabled,
                              priority, now, now})
                q.addBindValue(v);
        }
    } else {
        // Direction and metric have no default, so leaving out either ends in
        // bad_rate_limit_policy. The mode falls back to "shared" and the window to one second.
        const QString direction = jsonStringValue(body, QStringLiteral("direction"), QString());
        const QString metric = jsonStringValue(body, QStringLiteral("metric"), QString());
        const QString mode = jsonStringValue(body, QStringLiteral("mode"), QStringLiteral("shared"));
        // limitValue wins, and limitBytesPerSec is only its fallback. With neither the limit is 0,
        // which the test below refuses.
        const qint64 limit = jsonLongValue(body, QStringLiteral("limitValue"),
                                           jsonLongValue(body, QStringLiteral("limitBytesPerSec"), 0));
        const int window = jsonIntValue(body, QStringLiteral("windowSeconds"), 1);
        // One code covers all of these refusals. A window lasts from 1 second to 86400, a full
        // day.
        if (!validDirection(direction) || !validMetric(metric) || !validMode(mode) || window < 1 || window > 86400 ||
            limit < 1)
            return refuseJson(err, status, QStringLiteral("bad_rate_limit_policy"), 400);
        // Filled only where the limit really is a number of bytes per second: 1048576 bytes in a
        // window of 1 gives 1048576, while the same limit in a window of 60, or a limit on
        // requests, gives 0.
        const qint64 bytesPerSec = window == 1 && metric == QLatin1String("bytes") ? limit : 0;
        ok = q.prepare(QStringLiteral(
            "INSERT INTO rate_limit_policy(corp_id, tenant_id, policy_id, name, policy_version, direction, "
            "subject_type, subject_key, metric, limit_value, window_seconds, limit_bytes_per_sec, mode, timezone, "
            "schedule_json, exception_json, enabled, priority, created_at, updated_at) "
            "VALUES(?, ?, ?, ?, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id"));
        if (ok) {
            // Here too policy_version is the literal 1, so 20 columns take 19 values. The order
            // must stay that of the column list.
            for (const QVariant& v :
                 QVariantList{corpId, tenantId, policyId, name, direction, subjectType,
                              nullableText(subjectKey, !subjectKeyGiven), metric, limit, window, bytesPerSec, mode, zone,
                              scheduleText, policyJsonText(body.value(QStringLiteral("exceptions")), QStringLiteral("{}")),
                              enabled, priority, now, now})
                q.addBindValue(v);
        }
    }
    // A taken id is recognised by the driver's message. SQLite writes "UNIQUE constraint failed"
    // and PostgreSQL "violates unique constraint", so the comparison ignores case. A message
    // without that word turns the 409 into a 500.
    if (!ok || !q.exec()) {
        const QString text = driverText(q);
        if (text.contains(QLatin1String("UNIQUE"), Qt::CaseInsensitive))
            return refuseJson(err, status, QStringLiteral("policy_id_exists"), 409);
        return refuseJson(err, status, QStringLiteral("policy_add_failed:%1").arg(text), 500);
    }
    // RETURNING id makes the INSERT yield a row, and the new id is read from it, so q must not be
    // run again before this.
    const qint64 rowId = vyrnInsertReturningId(q);
    return QJsonObject{{QStringLiteral("policyId"), policyId},
                       {QStringLiteral("category"), category.key},
                       {QStringLiteral("id"), QString::number(rowId)}};
}

// Changes only the fields present in the body. It checks subject and zone merged with the stored
// values, collects one SET clause for each given field and runs a single UPDATE at the end, so one
// bad field leaves the whole rule unchanged. Fields of the other category are ignored: effect as
// the only field for a rate limit rule answers no_policy_changes.
QJsonObject VyrnPolicyService::policyMod(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    QString corpId, policyId;
    qint64 tenantId = 0;
    PolicyCategory category;
    if (!resolveManageScope(caller, body, &corpId, &tenantId, err, status) ||
        !nameOneRule(body, &category, &policyId, err, status))
        return QJsonObject();
    // Subject type and key are valid only as a pair, so a body that gives one is checked with the
    // stored other. With "user" and 42 stored, an empty subjectKey is refused, while a change to
    // "all" passes and leaves 42 in the row.
    QString storedType, storedKey, storedZone;
    {
        QSqlQuery q(db);
        const bool ok = q.prepare(QStringLiteral("SELECT subject_type, subject_key, timezone FROM %1 WHERE tenant_id=? "
                                                 "AND policy_id=?")
                                      .arg(category.table));
        if (ok) {
            q.addBindValue(tenantId);
            q.addBindValue(policyId);
        }
        if (!ok || !q.exec())
            return refuseJson(err, status, QStringLiteral("policy_query_failed:%1").arg(driverText(q)), 500);
        // Comes before the field checks, so a bad value for an unknown rule answers
        // policy_not_found.
        if (!q.next())
            return refuseJson(err, status, QStringLiteral("policy_not_found"), 404);
        storedType = q.value(0).toString();
        storedKey = q.value(1).toString();
        storedZone = q.value(2).toString();
    }
    // Presence marks a field as one to change, so an explicit null counts as given too.
    const auto has = [&body](const char* key) { return body.contains(QLatin1String(key)); };
    const auto text = [&body](const char* key, const QString& def = QString()) {
        return jsonStringValue(body, QLatin1String(key), def);
    };
    const QString subjectType = has("subjectType") ? text("subjectType") : storedType;
    const QString subjectKey = has("subjectKey") ? text("subjectKey") : storedKey;
    const QString zone = has("timezone") ? text("timezone") : storedZone;
    if (!checkSubjectZoneSchedule(category, subjectType, subjectKey, zone, body.value(QStringLiteral("schedule")), err,
                                  status))
        return QJsonObject();

    QStringList clauses;
    QVariantList values;
    // Adds clause and value together, which keeps the placeholders and the bound values in step.
    // The column goes straight into the SQL text, so it must stay a literal of this function and
    // never come from the body.
    const auto set = [&clauses, &values](const char* column, const QVariant& value) {
        clauses.append(QLatin1String(column) + QStringLiteral("=?"));
        values.append(value);
    };
    const bool access = !category.isRateLimit();
    if (has("name"))
        set("name", text("name"));
    if (access && has("effect")) {
        const QString effect = text("effect");
        if (!validEffect(effect))
            return refuseJson(err, status, QStringLiteral("bad_policy_effect"), 400);
        set("effect", effect);
    }
    if (has("enabled"))
        set("enabled", jsonEnabledValue(body, QStringLiteral("enabled")) ? 1 : 0);
    if (has("priority"))
        set("priority", jsonIntValue(body, QStringLiteral("priority"), 1000));
    if (access && has("conditions"))
        set("conditions_json", policyJsonText(body.value(QStringLiteral("conditions")), QStringLiteral("{}")));
    if (has("subjectType"))
        set("subject_type", subjectType);
    if (has("subjectKey"))
        set("subject_key", subjectKey);
    if (has("timezone"))
        set("timezone", zone);
    if (has("schedule"))
        set("schedule_json", policyJsonText(body.value(QStringLiteral("schedule")), QStringLiteral("{}")));
    if (access) {
        if (has("actionKey")) {
            const QString action = text("actionKey", QStringLiteral("*"));
            if (!isValidPolicyAction(action))
                return refuseJson(err, status, QStringLiteral("bad_policy_action"), 400);
            set("action_key", action);
        }
        if (has("sourceIp"))
            set("source_ip", text("sourceIp"));
    } else {
        // The rules of policyAdd, applied only to the fields given; all of them share this one
        // code.
        const QString bad = QStringLiteral("bad_rate_limit_policy");
        if (has("direction")) {
            if (!validDirection(text("direction")))
                return refuseJson(err, status, bad, 400);
            set("direction", text("direction"));
        }
        if (has("metric")) {
            if (!validMetric(text("metric")))
                return refuseJson(err, status, bad, 400);
            set("metric", text("metric"));
        }
        if (has("limitValue") || has("limitBytesPerSec")) {
            const qint64 limit = jsonLongValue(body, QStringLiteral("limitValue"),
                                               jsonLongValue(body, QStringLiteral("limitBytesPerSec"), 0));
            if (limit < 1)
                return refuseJson(err, status, bad, 400);
            set("limit_value", limit);
            if (has("limitBytesPerSec"))
                set("limit_bytes_per_sec", limit);
        }
        if (has("windowSeconds")) {
            const int window = jsonIntValue(body, QStringLiteral("windowSeconds"), 0);
            if (window < 1 || window > 86400)
                return refuseJson(err, status, bad, 400);
            set("window_seconds", window);
        }
        if (has("mode")) {
            if (!validMode(text("mode")))
                return refuseJson(err, status, bad, 400);
            set("mode", text("mode"));
        }
        if (has("exceptions"))
            set("exception_json", policyJsonText(body.value(QStringLiteral("exceptions")), QStringLiteral("{}")));
    }
    // Has to come before the version and time clauses are added: after them the list is never
    // empty, and a body without changes would still raise the version.
    if (clauses.isEmpty())
        return refuseJson(err, status, QStringLiteral("no_policy_changes"), 400);
    // The database counts up from the stored value and not from one read earlier, so two
    // simultaneous changes both count. The clause has no placeholder and therefore does not go
    // through set.
    clauses.append(QStringLiteral("policy_version=policy_version+1"));
    set("updated_at", nowSeconds());

    QSqlQuery q(db);
    const bool ok = q.prepare(QStringLiteral("UPDATE %1 SET %2 WHERE tenant_id=? AND policy_id=?")
                                  .arg(category.table, clauses.join(QStringLiteral(", "))));
    if (ok) {
        // Values go in clause order, then the two of the WHERE clause. A body with name and
        // priority gives name=?, priority=?, policy_version=policy_version+1, updated_at=? and
        // binds five values: name, priority, time, tenant id and policy id.
        for (const QVariant& v : values)
            q.addBindValue(v);
        q.addBindValue(tenantId);
        q.addBindValue(policyId);
    }
    if (!ok || !q.exec())
        return refuseJson(err, status, QStringLiteral("policy_mod_failed:%1").arg(driverText(q)), 500);
    // The rule was there for the read above, so no changed row means it was deleted in between.
    if (q.numRowsAffected() < 1)
        return refuseJson(err, status, QStringLiteral("policy_not_found"), 404);
    return QJsonObject{{QStringLiteral("policyId"), policyId},
                       {QStringLiteral("category"), category.key},
                       {QStringLiteral("updated"), true}};
}
