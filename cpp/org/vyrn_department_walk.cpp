/*
 * Climbs the department tree from a code towards its root by following parent codes, reading rows
 * through node(), which remembers what it has read. level() and path() share that memory but end a
 * broken chain differently: level() gives 0, path() the names gathered so far. leaderships() takes
 * its paths from path().
 */
#include "org/vyrn_department_walk.h"

#include "org/vyrn_org_service.h"
#include "org/vyrn_org_sql.h"

#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QStringList>

VyrnDepartmentWalker::VyrnDepartmentWalker(QSqlDatabase db, qint64 tenantId) : db_(std::move(db)), tenantId_(tenantId)
{
}

VyrnDepartmentWalker::Node VyrnDepartmentWalker::node(const QString& code)
{
    const auto it = nodes_.constFind(code);
    if (it != nodes_.constEnd())
        return it.value();
    Node n;
    QSqlQuery q(db_);
    ++statements_;
    if (!vyrn_org::run(q,
                       QStringLiteral("SELECT name, COALESCE(parent_dept_code, '') FROM org_department WHERE "
                                      "tenant_id=? AND dept_code=? AND status=0 LIMIT 1"),
                       {tenantId_, code}))
        return n;  // a failure is not remembered: the next row asks again
    n.ok = true;
    if (q.next()) {
        n.found = true;
        n.name = q.value(0).toString();
        n.parent = q.value(1).toString();
    }
    // Stored also when no row matched, so an unknown code costs one statement and is then answered
    // from memory.
    nodes_.insert(code, n);
    return n;
}

int VyrnDepartmentWalker::level(const QString& deptCode)
{
    QString code = deptCode.trimmed();
    if (code.isEmpty())
        return 0;
    QSet<QString> visited;
    int level = 0;
    for (;;) {
        visited.insert(code);
        const Node n = node(code);
        if (!n.ok || !n.found)
            return 0;
        ++level;
        if (n.parent.isEmpty())
            return level;
        if (visited.contains(n.parent))
            return 0;
        code = n.parent;
    }
}

QString VyrnDepartmentWalker::path(const QString& deptCode)
{
    const QString start = deptCode.trimmed();
    const auto cached = paths_.constFind(start);
    if (cached != paths_.constEnd())
        return cached.value();
    QString code = start;
    QStringList names;
    QSet<QString> visited;
    bool complete = true;
    // Ends at a root, whose parent is empty, or at a code already seen: with A under B and B under
    // A, starting at A gives "B/A".
    while (!code.isEmpty() && !visited.contains(code)) {
        visited.insert(code);
        const Node n = node(code);
        if (!n.ok)
            complete = false;
        if (!n.ok || !n.found)
            break;
        names.prepend(n.name);
        code = n.parent;
    }
    const QString out = names.join(QLatin1Char('/'));
    // After a failed statement the shortened path is returned but not kept, so a later call can
    // still complete it.
    if (complete)
        paths_.insert(start, out);
    return out;
}

QJsonArray VyrnDepartmentWalker::leaderships(qint64 userId, QString* err)
{
    ++statements_;
    return VyrnOrgService::departmentLeaderships(
        db_, tenantId_, userId, [this](const QString& deptCode) { return path(deptCode); }, err);
}
