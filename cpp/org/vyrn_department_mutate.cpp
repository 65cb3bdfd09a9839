// Department mutations: create, rename, move and retire one department of a tenant's tree. The tree rules (one top
// department in force, levels 1 to 7, no cycles) are read and enforced inside an immediate write transaction, so
// two changes racing on the same tree cannot both pass the checks and break a rule together. A leader is only ever
// set or released through setDepartmentLeaders, which also pauses the approval requests that depended on it.
#include "org/vyrn_org_service.h"

#include "core/vyrn_common.h"
#include "org/vyrn_org_sql.h"

#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {

const QStringList& knownActions()
{
    static const QStringList actions{QStringLiteral("create"), QStringLiteral("rename"), QStringLiteral("move"),
                                     QStringLiteral("delete"), QStringLiteral("disable"), QStringLiteral("upsert")};
    return actions;
}

// A member counts as given when it is a string (even an empty one) or a number; otherwise the fallback is read.
QString stringMember(const QJsonObject& body, const QString& key, const QString& fallback)
{
    return jsonStringValue(body, key, fallback);
}

QVariant nullableText(const QString& text)
{
    return text.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(text);
}

// Cycle codes keep the 409 of the cycle test, wherever the walk that found them ran.
int treeLookupStatus(const QString& code)
{
    return code.startsWith(QLatin1String("department_cycle")) ? 409 : 500;
}

// Revisions of a leadership list: department id -> leaderRevision (0 when the text is not a number).
QHash<QString, qint64> revisionsOf(const QJsonArray& leaderships)
{
    QHash<QString, qint64> out;
    for (const QJsonValue& v : leaderships) {
        const QJsonObject o = v.toObject();
        qint64 rev = 0;
        if (!vyrn_org::parseInt64(o.value(QStringLiteral("leaderRevision")).toString(), &rev))
            rev = 0;
        out.insert(o.value(QStringLiteral("departmentId")).toString(), rev);
    }
    return out;
}

}  // namespace

QJsonObject VyrnOrgService::departmentMutate(const AuthUser& caller, const QJsonObject& body, QString* err,
                                             int* status) const
{
    if (status)
        *status = 200;
    QString corpId;
    qint64 tenantId = 0;
    if (!resolveManageScope(caller, body, &corpId, &tenantId, err, status))
        return QJsonObject();

    const QJsonValue actionValue = body.value(QStringLiteral("action"));
    QString action;
    if (actionValue.isString() || actionValue.isDouble())
        action = jsonStringValue(body, QStringLiteral("action"), QString());
    else
        action = body.contains(QStringLiteral("delete")) ? QStringLiteral("delete") : QStringLiteral("upsert");
    if (!knownActions().contains(action)) {
        refuse(err, status, QStringLiteral("bad_department_action"), 400);
        return QJsonObject();
    }
    const QString code =
        stringMember(body, QStringLiteral("deptCode"), stringMember(body, QStringLiteral("dept_code"), QString()));
    if (code.isEmpty()) {
        refuse(err, status, QStringLiteral("missing_dept_code"), 400);
        return QJsonObject();
    }
    const qint64 now = vyrn_org::nowSeconds();
    QSqlDatabase conn = db;
    // Every failure after the transaction began goes through here.
    auto abort = [&](const QString& code, int st) {
        vyrn_org::rollback(conn);
        refuse(err, status, code, st);
        return QJsonObject();
    };

    if (action == QLatin1String("delete") || action == QLatin1String("disable")) {
        QString beginErr;
        if (!beginImmediateTransaction(conn, &beginErr, QStringLiteral("department_delete_tx_begin_failed"), 5)) {
            refuse(err, status, beginErr, 500);
            return QJsonObject();
        }
        {
            QSqlQuery q(conn);
            if (!vyrn_org::run(q,
                               QStringLiteral("SELECT 1 FROM org_department WHERE tenant_id=? AND parent_dept_code=? "
                                              "AND status=0 LIMIT 1"),
                               {tenantId, code}))
                return abort(QStringLiteral("department_child_lookup_failed:%1").arg(q.lastError().text()), 500);
            if (q.next())
                return abort(QStringLiteral("department_has_children"), 409);
        }
        {
            // Disabled users are still members; deleted ones are not.
            QSqlQuery q(conn);
            if (!vyrn_org::run(q,
                               QStringLiteral("SELECT 1 FROM user_org_profile p JOIN app_user u ON u.id=p.user_id AND "
                                              "u.tenant_id=p.tenant_id AND u.status!=9 WHERE p.tenant_id=? AND "
                                              "p.status=0 AND p.department_id IN (SELECT department_id FROM "
                                              "org_department WHERE tenant_id=? AND dept_code=?) LIMIT 1"),
                               {tenantId, tenantId, code}))
                return abort(QStringLiteral("department_user_lookup_failed:%1").arg(q.lastError().text()), 500);
            if (q.next())
                return abort(QStringLiteral("department_has_users"), 409);
        }
        QString departmentId;
        qint64 leader = 0;
        {
            QSqlQuery q(conn);
            if (!vyrn_org::run(q,
                               QStringLiteral("SELECT department_id, COALESCE(leader_user_id, 0), leader_revision FROM "
                                              "org_department WHERE tenant_id=? AND dept_code=? AND status=0 LIMIT 1"),
                               {tenantId, code}))
                return abort(QStringLiteral("department_lookup_failed:%1").arg(q.lastError().text()), 500);
            if (!q.next())
                return abort(QStringLiteral("department_not_found"), 404);
            departmentId = q.value(0).toString();
            leader = q.value(1).toLongLong();
        }
        if (leader > 0) {
            // Release the leader first: the release only touches departments in force.
            QString leadErr;
            const QJsonArray current = departmentLeaderships(conn, tenantId, leader, &leadErr);
            if (!leadErr.isEmpty())
                return abort(leadErr, 500);
            QStringList keep;
            for (const QJsonValue& v : current) {
                const QString id = v.toObject().value(QStringLiteral("departmentId")).toString();
                if (id != departmentId)
                    keep.append(id);
            }
            QString setErr;
            int setStatus = 200;
            if (!setDepartmentLeaders(conn, corpId, tenantId, leader, keep, revisionsOf(current), true,
                                      caller.userId, caller.username, nullptr, &setErr, &setStatus, QString(),
                                      &caller))
                return abort(setErr, setStatus);
        }
        {
            QSqlQuery q(conn);
            const bool ran = vyrn_org::run(
                q,
                QStringLiteral("UPDATE org_department SET status=9, leader_user_id=NULL, "
                               "leader_revision=leader_revision+1, updated_at=? WHERE tenant_id=? AND dept_code=? AND "
                               "status=0"),
                {now, tenantId, code});
            if (!ran || q.numRowsAffected() != 1)
                return abort(QStringLiteral("department_delete_failed:%1").arg(ran ? QString() : q.lastError().text()),
                             500);
        }
        QString commitErr;
        if (!vyrn_org::commit(conn, &commitErr))
            return abort(QStringLiteral("department_delete_tx_commit_failed:%1").arg(commitErr), 500);
        return QJsonObject{{QStringLiteral("deptCode"), code},
                           {QStringLiteral("departmentId"), departmentId},
                           {QStringLiteral("deleted"), true}};
    }

    const bool isRename = action == QLatin1String("rename");
    const bool isMove = action == QLatin1String("move");
    QString beginErr;
    if (!beginImmediateTransaction(conn, &beginErr, QStringLiteral("department_mutate_tx_begin_failed"), 5)) {
        refuse(err, status, beginErr, 500);
        return QJsonObject();
    }

    bool exists = false;
    QString storedName, storedParent;
    int storedSort = 0;
    int storedStatus = 0;
    {
        QSqlQuery q(conn);
        if (!vyrn_org::run(q,
                           QStringLiteral("SELECT name, COALESCE(parent_dept_code, ''), sort_order, "
                                          "COALESCE(leader_user_id, 0), status FROM org_department WHERE tenant_id=? "
                                          "AND dept_code=? LIMIT 1"),
                           {tenantId, code}))
            return abort(QStringLiteral("department_lookup_failed:%1").arg(q.lastError().text()), 500);
        if (q.next()) {
            exists = true;
            storedName = q.value(0).toString();
            storedParent = q.value(1).toString();
            storedSort = q.value(2).toInt();
            storedStatus = q.value(4).toInt();
        }
    }
    if (exists && action == QLatin1String("create"))
        return abort(QStringLiteral("department_code_exists"), 409);
    if (exists && action == QLatin1String("upsert"))
        return abort(QStringLiteral("department_action_required"), 409);
    if ((isRename || isMove) && (!exists || storedStatus == 9))
        return abort(QStringLiteral("department_not_found"), 404);
    const bool creation = !exists;

    const QString name =
        isMove ? storedName
               : stringMember(body, QStringLiteral("name"),
                              stringMember(body, QStringLiteral("deptName"),
                                           stringMember(body, QStringLiteral("dept_name"), QString())));
    if (name.isEmpty())
        return abort(QStringLiteral("missing_dept_name"), 400);
    const QString parent =
        isRename ? storedParent
                 : stringMember(body, QStringLiteral("parentDeptCode"),
                                stringMember(body, QStringLiteral("parent_dept"), QString()));
    const int currentLevel = creation ? 0 : departmentLevel(conn, tenantId, code);
    const int requestedLevel =
        isRename ? currentLevel
                 : jsonIntValue(body, QStringLiteral("directoryLevel"), jsonIntValue(body, QStringLiteral("level"), 0));
    if (requestedLevel < 0 || requestedLevel > kMaxDepartmentLevel)
        return abort(QStringLiteral("bad_department_level"), 400);

    int newLevel = requestedLevel;
    if (parent.isEmpty()) {
        if (requestedLevel != 0 && requestedLevel != 1)
            return abort(QStringLiteral("missing_department_parent"), 400);
        newLevel = 1;
    } else {
        bool found = false;
        QString levelErr;
        const int parentLevel = departmentLevel(conn, tenantId, parent, &found, &levelErr);
        if (!levelErr.isEmpty())
            return abort(levelErr, treeLookupStatus(levelErr));
        if (!found)
            return abort(QStringLiteral("department_parent_not_found"), 400);
        if (requestedLevel == 0) {
            if (parentLevel > kMaxDepartmentLevel - 1)
                return abort(QStringLiteral("bad_department_level"), 400);
            newLevel = parentLevel + 1;
        }
        if (newLevel == 1)
            return abort(QStringLiteral("department_top_level_parent_forbidden"), 400);
        if (newLevel != parentLevel + 1)
            return abort(QStringLiteral("department_parent_level_mismatch"), 409);

        // Walk up from the new parent: meeting this department means it would sit below itself.
        bool cycle = parent == code;
        QString cycleErr;
        QString cur = parent;
        QSet<QString> visited;
        while (!cycle) {
            if (cur == code) {
                cycle = true;
                break;
            }
            if (visited.contains(cur)) {
                cycle = true;
                cycleErr = QStringLiteral("department_cycle:%1").arg(cur);
                break;
            }
            visited.insert(cur);
            QSqlQuery q(conn);
            if (!vyrn_org::run(q,
                               QStringLiteral("SELECT COALESCE(parent_dept_code, '') FROM org_department WHERE "
                                              "tenant_id=? AND dept_code=? AND status=0 LIMIT 1"),
                               {tenantId, cur})) {
                cycle = true;
                cycleErr = QStringLiteral("department_cycle_lookup_failed:%1").arg(q.lastError().text());
                break;
            }
            if (!q.next())
                break;
            const QString up = q.value(0).toString();
            if (up.isEmpty())
                break;
            cur = up;
        }
        if (cycle)
            return abort(cycleErr.isEmpty() ? QStringLiteral("department_cycle") : cycleErr, 409);
    }

    if (!creation && currentLevel >= 1) {
        QString depthErr;
        const int deepest = departmentSubtreeDepth(conn, tenantId, code, currentLevel, &depthErr);
        if (!depthErr.isEmpty())
            return abort(depthErr, treeLookupStatus(depthErr));
        if (deepest - currentLevel + newLevel > kMaxDepartmentLevel)
            return abort(QStringLiteral("department_subtree_depth_exceeded"), 409);
    }

    if (newLevel == 1 && currentLevel != 1) {
        QSqlQuery q(conn);
        if (!vyrn_org::run(q,
                           QStringLiteral("SELECT 1 FROM org_department WHERE tenant_id=? AND status=0 AND "
                                          "dept_code<>? AND (parent_dept_code IS NULL OR parent_dept_code='') LIMIT 1"),
                           {tenantId, code}))
            return abort(QStringLiteral("department_top_level_lookup_failed:%1").arg(q.lastError().text()), 500);
        if (q.next())
            return abort(QStringLiteral("department_top_level_exists"), 409);
    }

    qint64 leaderId = 0;
    if (creation) {
        const QString leaderName = stringMember(body, QStringLiteral("leaderUsername"),
                                                stringMember(body, QStringLiteral("leader"), QString()));
        if (!leaderName.isEmpty()) {
            QSqlQuery q(conn);
            if (!vyrn_org::run(q,
                               QStringLiteral("SELECT id FROM app_user WHERE tenant_id=? AND username=? AND status!=9 "
                                              "LIMIT 1"),
                               {tenantId, leaderName}))
                return abort(QStringLiteral("directory_user_lookup_failed:%1").arg(q.lastError().text()), 400);
            if (!q.next())
                return abort(QStringLiteral("directory_user_not_found"), 400);
            leaderId = q.value(0).toLongLong();
        }
    }

    const QString departmentId = departmentIdForCode(code);
    {
        const int sortOrder = body.contains(QStringLiteral("sortOrder"))
                                  ? jsonIntValue(body, QStringLiteral("sortOrder"), 0)
                                  : (creation ? 0 : storedSort);
        QSqlQuery q(conn);
        bool ran = false;
        if (isRename) {
            ran = vyrn_org::run(q,
                                QStringLiteral("UPDATE org_department SET name=?, sort_order=?, updated_at=? WHERE "
                                               "tenant_id=? AND dept_code=? AND status!=9"),
                                {name, sortOrder, now, tenantId, code});
        } else if (isMove) {
            ran = vyrn_org::run(q,
                                QStringLiteral("UPDATE org_department SET parent_dept_code=?, sort_order=?, "
                                               "updated_at=? WHERE tenant_id=? AND dept_code=? AND status!=9"),
                                {nullableText(parent), sortOrder, now, tenantId, code});
        } else {
            ran = vyrn_org::run(
                q,
                QStringLiteral("INSERT INTO org_department(corp_id, tenant_id, department_id, dept_code, "
                               "parent_dept_code, name, sort_order, leader_user_id, status, created_at, updated_at) "
                               "VALUES(?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?)"),
                {corpId, tenantId, departmentId, code, nullableText(parent), name, sortOrder,
                 QVariant(QMetaType::fromType<qint64>()), now, now});
        }
        if (!ran) {
            const QSqlError e = q.lastError();
            if (e.text().contains(QLatin1String("UNIQUE")) || vyrn_org::isUniqueViolation(e))
                return abort(QStringLiteral("department_code_exists"), 409);
            return abort(QStringLiteral("department_mutate_failed:%1").arg(e.text()), 500);
        }
        if ((isRename || isMove) && q.numRowsAffected() != 1)
            return abort(QStringLiteral("department_not_found"), 404);
    }

    if (leaderId > 0) {
        QString leadErr;
        const QJsonArray current = departmentLeaderships(conn, tenantId, leaderId, &leadErr);
        if (!leadErr.isEmpty())
            return abort(leadErr, 500);
        QStringList wanted;
        for (const QJsonValue& v : current)
            wanted.append(v.toObject().value(QStringLiteral("departmentId")).toString());
        wanted.append(departmentId);
        QHash<QString, qint64> revisions = revisionsOf(current);
        revisions.insert(departmentId, 1);  // the column default of the row just written
        QString setErr;
        int setStatus = 200;
        if (!setDepartmentLeaders(conn, corpId, tenantId, leaderId, wanted, revisions, true, caller.userId,
                                  caller.username, nullptr, &setErr, &setStatus, QString(), &caller))
            return abort(setErr, setStatus);
    }

    QString commitErr;
    if (!vyrn_org::commit(conn, &commitErr))
        return abort(QStringLiteral("department_mutate_tx_commit_failed:%1").arg(commitErr), 500);
    return QJsonObject{{QStringLiteral("deptCode"), code},
                       {QStringLiteral("departmentId"), departmentId},
                       {QStringLiteral("action"), action == QLatin1String("upsert") ? QStringLiteral("create") : action},
                       {QStringLiteral("created"), creation},
                       {QStringLiteral("updated"), true}};
}
