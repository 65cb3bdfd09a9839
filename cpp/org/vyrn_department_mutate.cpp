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

// The match is exact and case-sensitive, so "Create" is refused. "disable" takes the same path as
// "delete", and "upsert" can only end as a creation, because checkActionAgainstStored refuses it
// for a code that has a row.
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

// An empty parent is stored as a typed NULL, not as an empty text. The queries for a top
// department accept both forms.
QVariant nullableText(const QString& text)
{
    return text.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(text);
}

// Cycle codes keep the 409 of the cycle test, wherever the walk that found them ran.
int treeLookupStatus(const QString& code)
{
    // The match is by prefix: "department_cycle:D1" gives 409, and so does
    // "department_cycle_lookup_failed:...", in line with the 409 that checkNoCycle gives for both.
    // Other codes give 500.
    return code.startsWith(QLatin1String("department_cycle")) ? 409 : 500;
}

// Revisions of a leadership list: department id -> leaderRevision (0 when the text is not a number).
QHash<QString, qint64> revisionsOf(const QJsonArray& leaderships)
{
    QHash<QString, qint64> out;
    for (const QJsonValue& v : leaderships) {
        const QJsonObject o = v.toObject();
        qint64 rev = 0;
        // The 0 is kept rather than skipped: it does not equal a revision counted from 1, so
        // setDepartmentLeaders refuses the change as stale.
        if (!vyrn_org::parseInt64(o.value(QStringLiteral("leaderRevision")).toString(), &rev))
            rev = 0;
        out.insert(o.value(QStringLiteral("departmentId")).toString(), rev);
    }
    return out;
}

// What refuses a step inside the write transaction: the caller rolls back and answers it.
struct Refusal {
    // Held apart from the caller's err and status so that the steps only record why they stopped;
    // the function that owns the transaction rolls back first and then reports once.
    QString code;
    int status = 0;
};

// The constant false lets a step record its refusal and end in one return statement, which also
// stops the && chain that called it.
bool refuseWith(Refusal* refusal, const QString& code, int status)
{
    refusal->code = code;
    refusal->status = status;
    return false;
}

// The change asked for, with who asks it, where, and when.
struct DepartmentChange {
    // Borrowed from the argument of departmentMutate and not owned; the struct must not outlive
    // that call.
    const AuthUser* caller = nullptr;
    QString corpId;
    qint64 tenantId = 0;
    QString action;
    QString code;
    // Taken once, so created_at and updated_at of a new row are equal.
    qint64 now = 0;
};

// The department row as it stands before the change.
struct StoredDepartment {
    // While this is false the other fields hold only their defaults. A retired department still
    // has its row and so counts as existing, with status 9.
    bool exists = false;
    QString name;
    QString parent;
    int sort = 0;
    int status = 0;
};

// Where the department will stand: its name, its parent, and its level before and after.
struct DepartmentPlacement {
    QString name;
    QString parent;
    // 0 stands for a department that has no row yet; the top department is level 1.
    int currentLevel = 0;
    int newLevel = 0;
};

// The action named, or, without one, delete when the body asks it and upsert otherwise.
bool readDepartmentAction(const QJsonObject& body, QString* action, QString* err, int* status)
{
    const QJsonValue actionValue = body.value(QStringLiteral("action"));
    // A present but empty action is not treated as absent: it fails the lookup below and is
    // refused, so only a body without a usable action gets the default.
    if (actionValue.isString() || actionValue.isDouble())
        *action = jsonStringValue(body, QStringLiteral("action"), QString());
    else
        *action = body.contains(QStringLiteral("delete")) ? QStringLiteral("delete") : QStringLiteral("upsert");
    if (!knownActions().contains(*action)) {
        refuse(err, status, QStringLiteral("bad_department_action"), 400);
        return false;
    }
    return true;
}

// A department retires only without children in force and without members.
bool checkRetiredDepartmentIsEmpty(QSqlDatabase conn, const DepartmentChange& change, Refusal* refusal)
{
    {
        QSqlQuery q(conn);
        // Children point to their parent by dept_code, and only those in force block; a retired
        // child does not keep its parent alive.
        if (!vyrn_org::run(q,
                           QStringLiteral("SELECT 1 FROM org_department WHERE tenant_id=? AND parent_dept_code=? "
                                          "AND status=0 LIMIT 1"),
                           {change.tenantId, change.code}))
            return refuseWith(refusal, QStringLiteral("department_child_lookup_failed:%1").arg(q.lastError().text()),
                              500);
        if (q.next())
            return refuseWith(refusal, QStringLiteral("department_has_children"), 409);
    }
    // Disabled users are still members; deleted ones are not.
    QSqlQuery q(conn);
    // Profiles refer to the department by department_id while the change carries the code, so the
    // subquery translates one into the other.
    if (!vyrn_org::run(q,
                       QStringLiteral("SELECT 1 FROM user_org_profile p JOIN app_user u ON u.id=p.user_id AND "
                                      "u.tenant_id=p.tenant_id AND u.status!=9 WHERE p.tenant_id=? AND "
                                      "p.status=0 AND p.department_id IN (SELECT department_id FROM "
                                      "org_department WHERE tenant_id=? AND dept_code=?) LIMIT 1"),
                       {change.tenantId, change.tenantId, change.code}))
        return refuseWith(refusal, QStringLiteral("department_user_lookup_failed:%1").arg(q.lastError().text()), 500);
    if (q.next())
        return refuseWith(refusal, QStringLiteral("department_has_users"), 409);
    return true;
}

// The department in force and its leader (0: none).
bool readRetiredDepartment(QSqlDatabase conn, const DepartmentChange& change, QString* departmentId, qint64* leader,
                           Refusal* refusal)
{
    QSqlQuery q(conn);
    // An unknown or already retired code passes the emptiness check, as nothing in force hangs on
    // it, and is turned down here with 404.
    if (!vyrn_org::run(q,
                       QStringLiteral("SELECT department_id, COALESCE(leader_user_id, 0), leader_revision FROM "
                                      "org_department WHERE tenant_id=? AND dept_code=? AND status=0 LIMIT 1"),
                       {change.tenantId, change.code}))
        return refuseWith(refusal, QStringLiteral("department_lookup_failed:%1").arg(q.lastError().text()), 500);
    if (!q.next())
        return refuseWith(refusal, QStringLiteral("department_not_found"), 404);
    *departmentId = q.value(0).toString();
    *leader = q.value(1).toLongLong();
    return true;
}

// The leader keeps every department it leads but this one. The release goes first: it only touches departments in
// force.
bool releaseRetiredLeader(const VyrnOrgService& org, QSqlDatabase conn, const DepartmentChange& change,
                          const QString& departmentId, qint64 leader, Refusal* refusal)
{
    QString leadErr;
    // setDepartmentLeaders takes the full set, so the set is read first and passed on without this
    // department. A leader of A, B and C keeps A and C when B retires; the difference releases B
    // alone.
    const QJsonArray current = VyrnOrgService::departmentLeaderships(conn, change.tenantId, leader, &leadErr);
    if (!leadErr.isEmpty())
        return refuseWith(refusal, leadErr, 500);
    QStringList keep;
    for (const QJsonValue& v : current) {
        const QString id = v.toObject().value(QStringLiteral("departmentId")).toString();
        if (id != departmentId)
            keep.append(id);
    }
    QString setErr;
    int setStatus = 200;
    // The revisions include the department being released, because the revision check covers what
    // the user leads now and not only what it keeps. The caller acts as grantor, so retiring a led
    // department also needs approver power.
    if (!org.setDepartmentLeaders(conn, change.corpId, change.tenantId, leader, keep, revisionsOf(current), true,
                                  change.caller->userId, change.caller->username, nullptr, &setErr, &setStatus,
                                  QString(), change.caller))
        return refuseWith(refusal, setErr, setStatus);
    return true;
}

// Runs for departments with and without a leader. After a release the revision rises a second
// time, for example 4 to 5 by the release and 5 to 6 here, so revisions read before the retirement
// no longer match.
bool markDepartmentRetired(QSqlDatabase conn, const DepartmentChange& change, Refusal* refusal)
{
    QSqlQuery q(conn);
    const bool ran = vyrn_org::run(
        q,
        QStringLiteral("UPDATE org_department SET status=9, leader_user_id=NULL, "
                       "leader_revision=leader_revision+1, updated_at=? WHERE tenant_id=? AND dept_code=? AND "
                       "status=0"),
        {change.now, change.tenantId, change.code});
    // A statement that ran but matched no single row has no database error to quote, so the text
    // after the colon stays empty in that case.
    if (!ran || q.numRowsAffected() != 1)
        return refuseWith(refusal,
                          QStringLiteral("department_delete_failed:%1").arg(ran ? QString() : q.lastError().text()),
                          500);
    return true;
}

bool readStoredDepartment(QSqlDatabase conn, const DepartmentChange& change, StoredDepartment* stored,
                          Refusal* refusal)
{
    QSqlQuery q(conn);
    // The status is not part of the condition, so the code of a retired department is still found
    // and stays taken.
    if (!vyrn_org::run(q,
                       QStringLiteral("SELECT name, COALESCE(parent_dept_code, ''), sort_order, "
                                      "COALESCE(leader_user_id, 0), status FROM org_department WHERE tenant_id=? "
                                      "AND dept_code=? LIMIT 1"),
                       {change.tenantId, change.code}))
        return refuseWith(refusal, QStringLiteral("department_lookup_failed:%1").arg(q.lastError().text()), 500);
    if (q.next()) {
        stored->exists = true;
        stored->name = q.value(0).toString();
        stored->parent = q.value(1).toString();
        stored->sort = q.value(2).toInt();
        stored->status = q.value(4).toInt();
    }
    return true;
}

// Whether the action fits the row: a creation needs a new code, an upsert of a known one names its action, and a
// rename or move needs the department in force.
bool checkActionAgainstStored(const DepartmentChange& change, const StoredDepartment& stored, Refusal* refusal)
{
    const bool renameOrMove = change.action == QLatin1String("rename") || change.action == QLatin1String("move");
    // Once these checks pass, "create" and "upsert" have no stored row, while "rename" and "move"
    // have one that is not retired. The later steps rely on this when they choose between INSERT
    // and UPDATE.
    if (stored.exists && change.action == QLatin1String("create"))
        return refuseWith(refusal, QStringLiteral("department_code_exists"), 409);
    if (stored.exists && change.action == QLatin1String("upsert"))
        return refuseWith(refusal, QStringLiteral("department_action_required"), 409);
    if (renameOrMove && (!stored.exists || stored.status == 9))
        return refuseWith(refusal, QStringLiteral("department_not_found"), 404);
    return true;
}

// Walks up from the new parent: meeting this department means it would sit below itself.
bool checkNoCycle(QSqlDatabase conn, const DepartmentChange& change, const QString& parent, Refusal* refusal)
{
    // With A above B above C, moving A below C walks C, B, A and stops at A as a cycle. Naming the
    // department as its own parent is settled before any query.
    bool cycle = parent == change.code;
    QString cycleErr;
    QString cur = parent;
    QSet<QString> visited;
    while (!cycle) {
        if (cur == change.code) {
            cycle = true;
            break;
        }
        // Guards the loop itself: if the stored parents already form a ring that does not contain
        // this department, the walk would otherwise never end. The code then names the department
        // where the ring closed.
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
                           {change.tenantId, cur})) {
            // Set although no cycle was seen, so that a failed read refuses the change instead of
            // letting it pass as cycle-free.
            cycle = true;
            cycleErr = QStringLiteral("department_cycle_lookup_failed:%1").arg(q.lastError().text());
            break;
        }
        // A parent that is missing or not in force ends the walk just as the top of the tree does,
        // with no cycle found.
        if (!q.next())
            break;
        const QString up = q.value(0).toString();
        if (up.isEmpty())
            break;
        cur = up;
    }
    // The plain code means the walk met the department itself; the ring and the failed read bring
    // their own text.
    if (cycle)
        return refuseWith(refusal, cycleErr.isEmpty() ? QStringLiteral("department_cycle") : cycleErr, 409);
    return true;
}

// The level below a parent in force, which must be the level asked for (0: whatever follows from the parent), and
// never the top one; then no cycle.
bool placeUnderParent(QSqlDatabase conn, const DepartmentChange& change, int requestedLevel,
                      DepartmentPlacement* placement, Refusal* refusal)
{
    bool found = false;
    QString levelErr;
    // The level is worked out from the stored tree inside the transaction, so the level named in
    // the body is only compared with it and not believed.
    const int parentLevel = departmentLevel(conn, change.tenantId, placement->parent, &found, &levelErr);
    if (!levelErr.isEmpty())
        return refuseWith(refusal, levelErr, treeLookupStatus(levelErr));
    if (!found)
        return refuseWith(refusal, QStringLiteral("department_parent_not_found"), 400);
    // Without a level asked for, a parent at level 3 places the department at 4. A parent already
    // at the maximum leaves no level below it and is refused.
    if (requestedLevel == 0) {
        if (parentLevel > kMaxDepartmentLevel - 1)
            return refuseWith(refusal, QStringLiteral("bad_department_level"), 400);
        placement->newLevel = parentLevel + 1;
    }
    if (placement->newLevel == 1)
        return refuseWith(refusal, QStringLiteral("department_top_level_parent_forbidden"), 400);
    // Below a parent at level 3 only 4 is accepted; asking for 5 is a mismatch. A rename arrives
    // here with its current level, so its place is checked against the stored parent too.
    if (placement->newLevel != parentLevel + 1)
        return refuseWith(refusal, QStringLiteral("department_parent_level_mismatch"), 409);
    return checkNoCycle(conn, change, placement->parent, refusal);
}

// The name (a move keeps it), the parent (a rename keeps it) and the new level, checked against the tree.
bool placeDepartment(QSqlDatabase conn, const QJsonObject& body, const DepartmentChange& change,
                     const StoredDepartment& stored, DepartmentPlacement* placement, Refusal* refusal)
{
    const bool isRename = change.action == QLatin1String("rename");
    const bool isMove = change.action == QLatin1String("move");
    // The other spellings are read only when the earlier one is not given at all: an empty "name"
    // is refused as missing even if "deptName" holds a text.
    placement->name =
        isMove ? stored.name
               : stringMember(body, QStringLiteral("name"),
                              stringMember(body, QStringLiteral("deptName"),
                                           stringMember(body, QStringLiteral("dept_name"), QString())));
    if (placement->name.isEmpty())
        return refuseWith(refusal, QStringLiteral("missing_dept_name"), 400);
    // A rename ignores any parent in the body. A move that names none asks for the top place,
    // which checkTreeLimits refuses while another top department is in force.
    placement->parent =
        isRename ? stored.parent
                 : stringMember(body, QStringLiteral("parentDeptCode"),
                                stringMember(body, QStringLiteral("parent_dept"), QString()));
    placement->currentLevel = !stored.exists ? 0 : departmentLevel(conn, change.tenantId, change.code);
    // A rename takes the current level as the level asked for, so a level in its body has no
    // effect. For the other actions 0 means that none was given.
    const int requestedLevel =
        isRename ? placement->currentLevel
                 : jsonIntValue(body, QStringLiteral("directoryLevel"), jsonIntValue(body, QStringLiteral("level"), 0));
    if (requestedLevel < 0 || requestedLevel > kMaxDepartmentLevel)
        return refuseWith(refusal, QStringLiteral("bad_department_level"), 400);

    placement->newLevel = requestedLevel;
    // A department without a parent is the top one, so only level 1 or no level fits. Asking for
    // level 3 without a parent means that the parent was left out.
    if (placement->parent.isEmpty()) {
        if (requestedLevel != 0 && requestedLevel != 1)
            return refuseWith(refusal, QStringLiteral("missing_department_parent"), 400);
        placement->newLevel = 1;
        return true;
    }
    return placeUnderParent(conn, change, requestedLevel, placement, refusal);
}

// A department that moves takes its subtree along: the deepest below it must stay within the levels; and only one
// top department is in force.
bool checkTreeLimits(QSqlDatabase conn, const DepartmentChange& change, bool creation,
                     const DepartmentPlacement& placement, Refusal* refusal)
{
    if (!creation && placement.currentLevel >= 1) {
        QString depthErr;
        // The subtree keeps its own height when it moves. A department at level 3 whose deepest
        // descendant is at 5 can go to level 5 (5 - 3 + 5 = 7) but not to 6, which would put that
        // descendant at 8.
        const int deepest =
            departmentSubtreeDepth(conn, change.tenantId, change.code, placement.currentLevel, &depthErr);
        if (!depthErr.isEmpty())
            return refuseWith(refusal, depthErr, treeLookupStatus(depthErr));
        if (deepest - placement.currentLevel + placement.newLevel > kMaxDepartmentLevel)
            return refuseWith(refusal, QStringLiteral("department_subtree_depth_exceeded"), 409);
    }

    // Asked only when the department becomes the top one, so renaming the present top department
    // skips it. Its own row is excluded, and a NULL and an empty parent both count as top.
    if (placement.newLevel == 1 && placement.currentLevel != 1) {
        QSqlQuery q(conn);
        if (!vyrn_org::run(q,
                           QStringLiteral("SELECT 1 FROM org_department WHERE tenant_id=? AND status=0 AND "
                                          "dept_code<>? AND (parent_dept_code IS NULL OR parent_dept_code='') LIMIT 1"),
                           {change.tenantId, change.code}))
            return refuseWith(refusal,
                              QStringLiteral("department_top_level_lookup_failed:%1").arg(q.lastError().text()), 500);
        if (q.next())
            return refuseWith(refusal, QStringLiteral("department_top_level_exists"), 409);
    }
    return true;
}

// The leader a creation names, by user name (0: none named).
bool findNewLeader(QSqlDatabase conn, const QJsonObject& body, const DepartmentChange& change, qint64* leaderId,
                   Refusal* refusal)
{
    const QString leaderName =
        stringMember(body, QStringLiteral("leaderUsername"), stringMember(body, QStringLiteral("leader"), QString()));
    if (leaderName.isEmpty())
        return true;
    QSqlQuery q(conn);
    // Only deleted users are left out here. A disabled one is found, but setDepartmentLeaders then
    // refuses to appoint it and the new row is rolled back with it.
    if (!vyrn_org::run(q,
                       QStringLiteral("SELECT id FROM app_user WHERE tenant_id=? AND username=? AND status!=9 "
                                      "LIMIT 1"),
                       {change.tenantId, leaderName}))
        return refuseWith(refusal, QStringLiteral("directory_user_lookup_failed:%1").arg(q.lastError().text()), 400);
    if (!q.next())
        return refuseWith(refusal, QStringLiteral("directory_user_not_found"), 400);
    *leaderId = q.value(0).toLongLong();
    return true;
}

// The rename, the move or the new row; a taken code is the code's conflict.
bool writeDepartment(QSqlDatabase conn, const QJsonObject& body, const DepartmentChange& change,
                     const StoredDepartment& stored, const DepartmentPlacement& placement,
                     const QString& departmentId, Refusal* refusal)
{
    const bool isRename = change.action == QLatin1String("rename");
    const bool isMove = change.action == QLatin1String("move");
    // An order given in the body also applies to a rename or a move; when it is left out, the
    // stored order is kept, or 0 is used for a new row.
    const int sortOrder = body.contains(QStringLiteral("sortOrder"))
                              ? jsonIntValue(body, QStringLiteral("sortOrder"), 0)
                              : (!stored.exists ? 0 : stored.sort);
    QSqlQuery q(conn);
    bool ran = false;
    // Each action writes only its own column besides the order: a rename leaves the parent alone
    // and a move leaves the name alone.
    if (isRename) {
        ran = vyrn_org::run(q,
                            QStringLiteral("UPDATE org_department SET name=?, sort_order=?, updated_at=? WHERE "
                                           "tenant_id=? AND dept_code=? AND status!=9"),
                            {placement.name, sortOrder, change.now, change.tenantId, change.code});
    } else if (isMove) {
        ran = vyrn_org::run(q,
                            QStringLiteral("UPDATE org_department SET parent_dept_code=?, sort_order=?, "
                                           "updated_at=? WHERE tenant_id=? AND dept_code=? AND status!=9"),
                            {nullableText(placement.parent), sortOrder, change.now, change.tenantId, change.code});
    } else {
        // The leader is inserted as NULL even when the body names one, because
        // setDepartmentLeaders only appoints to a row without a leader. Going through it also
        // brings the permission check, the provenance record and the audit event.
        ran = vyrn_org::run(
            q,
            QStringLiteral("INSERT INTO org_department(corp_id, tenant_id, department_id, dept_code, "
                           "parent_dept_code, name, sort_order, leader_user_id, status, created_at, updated_at) "
                           "VALUES(?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?)"),
            {change.corpId, change.tenantId, departmentId, change.code, nullableText(placement.parent),
             placement.name, sortOrder, QVariant(QMetaType::fromType<qint64>()), change.now, change.now});
    }
    if (!ran) {
        const QSqlError e = q.lastError();
        // Either sign of a unique violation is enough: the driver's text or the error test of the
        // org helpers.
        if (e.text().contains(QLatin1String("UNIQUE")) || vyrn_org::isUniqueViolation(e))
            return refuseWith(refusal, QStringLiteral("department_code_exists"), 409);
        return refuseWith(refusal, QStringLiteral("department_mutate_failed:%1").arg(e.text()), 500);
    }
    // An UPDATE that matches nothing still counts as run, so the row count decides whether the
    // department was there.
    if ((isRename || isMove) && q.numRowsAffected() != 1)
        return refuseWith(refusal, QStringLiteral("department_not_found"), 404);
    return true;
}

// The new department joins the departments its leader already leads.
bool appointNewLeader(const VyrnOrgService& org, QSqlDatabase conn, const DepartmentChange& change, qint64 leaderId,
                      const QString& departmentId, Refusal* refusal)
{
    QString leadErr;
    // The set is replaced as a whole, so the present departments must be passed along. A leader of
    // A who gets the new D is set to {A, D}; passing D alone would release A.
    const QJsonArray current = VyrnOrgService::departmentLeaderships(conn, change.tenantId, leaderId, &leadErr);
    if (!leadErr.isEmpty())
        return refuseWith(refusal, leadErr, 500);
    QStringList wanted;
    for (const QJsonValue& v : current)
        wanted.append(v.toObject().value(QStringLiteral("departmentId")).toString());
    wanted.append(departmentId);
    QHash<QString, qint64> revisions = revisionsOf(current);
    // The revision check needs an entry for each wanted department, and the new one is not in the
    // list read above.
    revisions.insert(departmentId, 1);  // the column default of the row just written
    QString setErr;
    int setStatus = 200;
    // The row must already be written, since an id without a department in force is refused with
    // 404. The appointment then raises its revision from 1 to 2.
    if (!org.setDepartmentLeaders(conn, change.corpId, change.tenantId, leaderId, wanted, revisions, true,
                                  change.caller->userId, change.caller->username, nullptr, &setErr, &setStatus,
                                  QString(), change.caller))
        return refuseWith(refusal, setErr, setStatus);
    return true;
}

// Delete and disable: the department retires, with its leader released first.
QJsonObject retireDepartment(const VyrnOrgService& org, QSqlDatabase conn, const DepartmentChange& change,
                             QString* err, int* status)
{
    // Runs its own transaction, separate from the one in departmentMutate, which returns straight
    // after this call.
    QString beginErr;
    if (!beginImmediateTransaction(conn, &beginErr, QStringLiteral("department_delete_tx_begin_failed"), 5)) {
        refuse(err, status, beginErr, 500);
        return QJsonObject();
    }
    Refusal refusal;
    QString departmentId;
    qint64 leader = 0;
    // The order matters: the emptiness check comes first, the read supplies the id and leader that
    // the release needs, and the row is retired last. The first step that fails skips the rest and
    // leaves its reason in `refusal`.
    if (!checkRetiredDepartmentIsEmpty(conn, change, &refusal) ||
        !readRetiredDepartment(conn, change, &departmentId, &leader, &refusal) ||
        (leader > 0 && !releaseRetiredLeader(org, conn, change, departmentId, leader, &refusal)) ||
        !markDepartmentRetired(conn, change, &refusal)) {
        // Also takes back a leader release that succeeded before a later step failed, together
        // with its paused requests and audit event.
        vyrn_org::rollback(conn);
        refuse(err, status, refusal.code, refusal.status);
        return QJsonObject();
    }
    QString commitErr;
    if (!vyrn_org::commit(conn, &commitErr)) {
        vyrn_org::rollback(conn);
        refuse(err, status, QStringLiteral("department_delete_tx_commit_failed:%1").arg(commitErr), 500);
        return QJsonObject();
    }
    return QJsonObject{{QStringLiteral("deptCode"), change.code},
                       {QStringLiteral("departmentId"), departmentId},
                       {QStringLiteral("deleted"), true}};
}

}  // namespace

// Settles scope, action and code before any transaction, then either retires the department or
// runs the steps for create, rename and move as one chain. Nothing is kept unless the whole chain
// and the commit succeed.
QJsonObject VyrnOrgService::departmentMutate(const AuthUser& caller, const QJsonObject& body, QString* err,
                                             int* status) const
{
    // Set up front as the success status; each refusal on the way replaces it.
    if (status)
        *status = 200;
    DepartmentChange change;
    change.caller = &caller;
    if (!resolveManageScope(caller, body, &change.corpId, &change.tenantId, err, status) ||
        !readDepartmentAction(body, &change.action, err, status))
        return QJsonObject();
    change.code =
        stringMember(body, QStringLiteral("deptCode"), stringMember(body, QStringLiteral("dept_code"), QString()));
    if (change.code.isEmpty()) {
        refuse(err, status, QStringLiteral("missing_dept_code"), 400);
        return QJsonObject();
    }
    change.now = vyrn_org::nowSeconds();
    // The copy shares the service's connection, so the helpers that receive it and the service
    // methods called on `*this` work in the same transaction.
    QSqlDatabase conn = db;
    if (change.action == QLatin1String("delete") || change.action == QLatin1String("disable"))
        return retireDepartment(*this, conn, change, err, status);

    QString beginErr;
    if (!beginImmediateTransaction(conn, &beginErr, QStringLiteral("department_mutate_tx_begin_failed"), 5)) {
        refuse(err, status, beginErr, 500);
        return QJsonObject();
    }
    Refusal refusal;
    StoredDepartment stored;
    DepartmentPlacement placement;
    qint64 leaderId = 0;
    // Derived from the code alone, so it is known before the row is written and can serve both the
    // INSERT and the appointment of the leader.
    const QString departmentId = departmentIdForCode(change.code);
    // Each step uses what the earlier ones filled in: the stored row decides whether the action
    // fits, the placement feeds the tree limits, and the write needs both. A named leader is
    // looked up before the write, so an unknown user name stops the chain early, and is appointed
    // after it, when the row exists.
    bool written = readStoredDepartment(conn, change, &stored, &refusal) &&
                   checkActionAgainstStored(change, stored, &refusal) &&
                   placeDepartment(conn, body, change, stored, &placement, &refusal) &&
                   checkTreeLimits(conn, change, !stored.exists, placement, &refusal) &&
                   (stored.exists || findNewLeader(conn, body, change, &leaderId, &refusal)) &&
                   writeDepartment(conn, body, change, stored, placement, departmentId, &refusal) &&
                   (leaderId <= 0 || appointNewLeader(*this, conn, change, leaderId, departmentId, &refusal));
    QString commitErr;
    // A failed commit is turned into a refusal, so it shares the rollback and the report below
    // with the failed steps.
    if (written && !vyrn_org::commit(conn, &commitErr)) {
        refusal = Refusal{QStringLiteral("department_mutate_tx_commit_failed:%1").arg(commitErr), 500};
        written = false;
    }
    if (!written) {
        vyrn_org::rollback(conn);
        refuse(err, status, refusal.code, refusal.status);
        return QJsonObject();
    }
    // An upsert that gets this far had no stored row, so it is reported as the creation it was;
    // `created` follows from the same absence.
    return QJsonObject{
        {QStringLiteral("deptCode"), change.code},
        {QStringLiteral("departmentId"), departmentId},
        {QStringLiteral("action"), change.action == QLatin1String("upsert") ? QStringLiteral("create") : change.action},
        {QStringLiteral("created"), !stored.exists},
        {QStringLiteral("updated"), true}};
}
