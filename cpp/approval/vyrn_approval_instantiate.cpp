// Workflow instantiation: the resolved levels of a request and the submitter's collaboration input become its
// nodes, steps, department rows and carbon-copy rows, inside the submitter's write transaction. Also the check of
// that collaboration input, which policy resolution, the preview and the countersign action share.

#include "approval/vyrn_approval.h"
#include "approval/vyrn_approval_sql.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_sql_forms.h"

#include <QDateTime>
#include <QHash>
#include <QSet>

using approval_sql::errorText;
using approval_sql::run;

namespace {

// The tenant condition makes a request of another tenant look the same as an absent one, which
// instantiateWorkflow answers with 404.
const QString kRequestRow = QStringLiteral(
    "SELECT approval_scenario, payload_json, requester_user_id FROM approval_request"
    " WHERE request_id=? AND tenant_id=? LIMIT 1");

// The left join keeps a department whose leader is unset or gone, with leader id 0, so the refusal
// can quote its name. The leader's status is left NULL on purpose in that case: a COALESCE to 0
// would read as an active user.
const QString kCountersignDepartment = QStringLiteral(
    "SELECT d.department_id, d.dept_code, d.name, d.leader_revision, COALESCE(u.id,0), COALESCE(u.username,''),"
    " u.status"
    " FROM org_department d LEFT JOIN app_user u ON u.id=d.leader_user_id"
    " WHERE d.tenant_id=? AND d.department_id=? AND d.status=0 LIMIT 1");

// The requester's active department and its active parents, nearest first. Each step carries the department rows
// already visited: a damaged tree that loops back ends the chain there, as a missing parent would, while a
// well-formed chain never repeats a department and is never cut short.
const QString kRequesterChain = QStringLiteral(
    "WITH RECURSIVE chain(depth, row_id, department_id, parent, path) AS ("
    " SELECT 0, d.id, d.department_id, COALESCE(d.parent_dept_code,''), ',' || d.id || ','"
    " FROM approval_request r"
    " JOIN user_org_profile p ON p.tenant_id=r.tenant_id AND p.user_id=r.requester_user_id AND p.status=0"
    " JOIN org_department d ON d.tenant_id=p.tenant_id AND d.department_id=p.department_id AND d.status=0"
    " WHERE r.request_id=? AND r.tenant_id=?"
    " UNION ALL"
    " SELECT c.depth+1, d.id, d.department_id, COALESCE(d.parent_dept_code,''), c.path || d.id || ','"
    " FROM chain c JOIN org_department d ON d.tenant_id=? AND d.dept_code=c.parent AND d.status=0"
    " WHERE c.parent<>'' AND c.path NOT LIKE '%,' || d.id || ',%')"
    " SELECT department_id FROM chain ORDER BY depth");

// The departments a participant stands for: `DEPARTMENT_CONDITION` narrows the active departments of the
// request's tenant that the participant leads. Bound: leader, [condition values], request id, tenant.
#define REPRESENTED(prefix, condition)                                                                           \
    prefix " SELECT d.department_id, d.dept_code, d.name, d.leader_revision"                                    \
           " FROM approval_request r"                                                                           \
           " JOIN user_org_profile p ON p.tenant_id=r.tenant_id AND p.user_id=r.requester_user_id"              \
           " JOIN org_department d ON d.tenant_id=r.tenant_id AND d.leader_user_id=? AND d.status=0"            \
           " AND (" condition ")"                                                                               \
           " WHERE r.request_id=? AND r.tenant_id=? ORDER BY d.dept_code"

// Even an explicitly named department counts only while it is active and led by the bound user;
// otherwise no row comes back.
const QString kRepresentedById = QStringLiteral(REPRESENTED("", "d.department_id=?"));
// Compares with the department in the requester's profile, so the participant stands for it only
// when they lead exactly that one, not a parent of it.
const QString kRepresentedOwn = QStringLiteral(REPRESENTED("", "d.department_id=p.department_id"));
// One reference may be a department id or a department code, so the same text is bound twice.
const QString kRepresentedSpecified = QStringLiteral(REPRESENTED("", "d.department_id=? OR d.dept_code=?"));
// The requester's chain here follows parent codes whatever the departments' status.
const QString kRepresentedChain = QStringLiteral(REPRESENTED(
    "WITH RECURSIVE chain(row_id, code, parent, path) AS ("
    " SELECT d0.id, d0.dept_code, COALESCE(d0.parent_dept_code,''), ',' || d0.id || ','"
    " FROM approval_request r0"
    " JOIN user_org_profile p0 ON p0.tenant_id=r0.tenant_id AND p0.user_id=r0.requester_user_id"
    " JOIN org_department d0 ON d0.tenant_id=r0.tenant_id AND d0.department_id=p0.department_id"
    " WHERE r0.request_id=? AND r0.tenant_id=?"
    " UNION ALL"
    " SELECT d1.id, d1.dept_code, COALESCE(d1.parent_dept_code,''), c.path || d1.id || ','"
    " FROM chain c JOIN org_department d1 ON d1.tenant_id=? AND d1.dept_code=c.parent"
    " WHERE c.parent<>'' AND c.path NOT LIKE '%,' || d1.id || ',%')",
    "d.dept_code IN (SELECT code FROM chain)"));

// A new node starts at workflow version 1. The returned id is what the steps and department rows
// written after it refer to, so the node has to be inserted first.
const QString kInsertNode = QStringLiteral(
    "INSERT INTO approval_node(request_id, node_order, node_type, source, status, workflow_version, created_at,"
    " updated_at) VALUES(?,?,?,?,?,1,?,?) RETURNING id");

// The step's level receives the same number as its node's node_order, and participant_order
// separates the steps inside one node.
const QString kInsertStep = QStringLiteral(
    "INSERT INTO approval_step(request_id, level, node_id, participant_order, source, actor_type, actor_ref,"
    " actor_user_id, actor_username_snapshot, actor_name_snapshot, actor_department_snapshot, actor_title_snapshot,"
    " actor_display_snapshot, actor_organization_info_source, status) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) RETURNING id");

// Stores the department and its leader as they are at instantiation, so a later rename or change
// of leader does not alter this row. The resolution status is fixed, as rows are written only for
// departments already found.
const QString kInsertDepartment = QStringLiteral(
    "INSERT INTO approval_node_department(request_id, node_id, step_id, tenant_id, department_id,"
    " department_code_snapshot, department_name_snapshot, leader_user_id_snapshot, leader_username_snapshot,"
    " leader_name_snapshot, leader_display_snapshot, source, resolution_status, created_at)"
    " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,'resolved',?)");

// The names and titles are copies taken at submission; added_by_user_id receives the requester of
// the approval.
const QString kInsertCc = QStringLiteral(
    "INSERT INTO approval_cc_recipient(request_id, tenant_id, user_id, username_snapshot, name_snapshot,"
    " display_snapshot, department_snapshot, title_snapshot, source, added_by_user_id, created_at)"
    " VALUES(?,?,?,?,?,?,?,?,?,?,?)");

// Yields a NULL that still carries the string type, so the driver binds a typed NULL. Steps use it
// for details that are unknown, where asText would store empty text.
QVariant nullWhenEmpty(const QString& text)
{
    return text.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(text);
}

// The snake-case lookup is evaluated first and its result serves as the fallback of the camel-case
// one, so the camel-case spelling has priority and the given fallback comes last.
QString memberText(const QJsonObject& o, const char* camel, const char* snake, const QString& fallback)
{
    return jsonStringValue(o, QLatin1String(camel), jsonStringValue(o, QLatin1String(snake), fallback));
}

// Text that is stored as text even when empty (a null QString would bind NULL).
QString asText(const QString& text)
{
    return text.isNull() ? QStringLiteral("") : text;
}

// A decimal user id from a string or a whole number; 0 when absent or not one. `snake` may be null.
qint64 memberUserId(const QJsonObject& o, const char* camel, const char* snake)
{
    // Presence decides, not usability: with actorUserId "x" and actor_user_id 7 the camel-case
    // member is taken and the result is 0, not 7.
    const QJsonValue v = o.contains(QLatin1String(camel)) || !snake ? o.value(QLatin1String(camel))
                                                                    : o.value(QLatin1String(snake));
    if (v.isDouble()) {
        const double d = v.toDouble();
        // Converting to an integer and back must give the same number: 12.0 passes as 12, while
        // 12.5 comes back as 12.0, differs and yields 0.
        return d == double(qint64(d)) ? qint64(d) : 0;
    }
    bool ok = false;
    // A value that is not a string turns into empty text here, fails to parse and ends as 0. " 42
    // " gives 42. Negative numbers pass, so callers test for a positive id themselves.
    const qint64 id = v.toString().trimmed().toLongLong(&ok, 10);
    return ok ? id : 0;
}

// The shape shared by the countersign check and the represented-department lookup;
// instantiateWorkflow reads these keys back when it writes department rows. The revision is kept
// as decimal text, out of reach of the rounding a JSON double would bring to large numbers.
QJsonObject departmentObject(const QString& id, const QString& code, const QString& name, qint64 revision)
{
    return QJsonObject{{QStringLiteral("departmentId"), id},
                       {QStringLiteral("deptCode"), code},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("leaderRevision"), QString::number(revision)}};
}

// Gives a countersigner the same keys as a resolved policy level, so one loop in
// instantiateWorkflow can write steps for both. The department list starts empty and
// validateCollaboration fills it. There is no configured actor type, so these departments cannot
// be derived again later from the participant alone.
QJsonObject participantOf(const ApprovalUserSnapshot& s)
{
    return QJsonObject{{QStringLiteral("actorType"), QString(approval::kActorUser)},
                       {QStringLiteral("actorRef"), s.username},
                       {QStringLiteral("actorUserId"), QString::number(s.userId)},
                       {QStringLiteral("actorUsername"), s.username},
                       {QStringLiteral("actorName"), s.name},
                       {QStringLiteral("actorDepartment"), s.department},
                       {QStringLiteral("actorTitle"), s.title},
                       {QStringLiteral("actorDisplayText"), s.displayText},
                       {QStringLiteral("departments"), QJsonArray()}};
}

// The keys must match those read by the carbon-copy insert at the end of instantiateWorkflow,
// which turns the textual user id back into a number.
QJsonObject ccUserOf(const ApprovalUserSnapshot& s)
{
    return QJsonObject{{QStringLiteral("userId"), QString::number(s.userId)},
                       {QStringLiteral("username"), s.username},
                       {QStringLiteral("name"), s.name},
                       {QStringLiteral("department"), s.department},
                       {QStringLiteral("title"), s.title},
                       {QStringLiteral("displayText"), s.displayText}};
}

// One node still to be written. A standard node holds a single policy level, the countersign node
// holds all countersigning leaders, and each participant becomes one step in array order.
struct NodeSpec {
    QLatin1String type;
    QLatin1String source;
    QJsonArray participants;
};

}  // namespace

// Checks a list of ids and normalises them to text. Absent and null both count as an empty list.
// The ids are appended to the output only after the whole list has passed, so a refusal leaves it
// untouched; a null output only runs the check.
bool collaborationIdList(const QJsonValue& value, QStringList* out, const QString& code, QString* err, int* status)
{
    if (value.isUndefined() || value.isNull())
        return true;
    if (!value.isArray())
        return refuse(err, status, code, 400);
    QStringList ids;
    for (const QJsonValue& element : value.toArray()) {
        QString id;
        if (element.isString())
            id = element.toString().trimmed();
        else if (element.isDouble())
            id = QString::number(qint64(element.toDouble()));
        else
            return refuse(err, status, code, 400);
        // Compared after trimming and conversion to text, so ["7", 7] and ["D1", " D1 "] are both
        // refused as duplicates, and a string of blanks is refused as empty.
        if (id.isEmpty() || ids.contains(id))
            return refuse(err, status, code, 400);
        ids.append(id);
    }
    if (out)
        *out += ids;
    return true;
}

// Turns the submitter's collaboration input into countersign participants, grouped by leader, and
// carbon-copy users. Either output may be null when only the check is wanted. No collaboration
// member, or a null one, succeeds and adds nothing.
bool VyrnApprovalService::validateCollaboration(const QSqlDatabase& conn, qint64 tenantId,
                                                const QJsonObject& payload, QJsonArray* countersign,
                                                QJsonArray* ccUsers, QString* err, int* status) const
{
    const QJsonValue collaboration = payload.value(QStringLiteral("collaboration"));
    if (collaboration.isUndefined() || collaboration.isNull())
        return true;
    if (!collaboration.isObject())
        return refuse(err, status, QStringLiteral("bad_approval_collaboration"), 400);
    const QJsonObject c = collaboration.toObject();
    QStringList departmentIds;
    QStringList ccRefs;
    // Both lists are checked for form before the first query. The departments come first, so when
    // both lists are malformed their code is the one reported.
    if (!collaborationIdList(c.value(QStringLiteral("countersignDepartmentIds")), &departmentIds,
                             QStringLiteral("bad_countersign_departments"), err, status) ||
        !collaborationIdList(c.value(QStringLiteral("ccUserIds")), &ccRefs, QStringLiteral("bad_approval_cc_users"),
                             err, status))
        return false;

    QJsonArray participants;
    // Maps a leader to their index in participants, so that one person leading several listed
    // departments signs once for all of them. With D1 and D3 led by user 5 and D2 by user 8, the
    // result is user 5 with D1 and D3, then user 8 with D2.
    QHash<qint64, int> positionOfLeader;
    for (const QString& id : departmentIds) {
        VyrnStatement st(conn, kCountersignDepartment);
        if (!run(st, {tenantId, id}))
            return refuse(err, status, QStringLiteral("approval_department_lookup_failed:") + errorText(st), 500);
        // No row means the id is unknown in this tenant or the department is not active. No name
        // is available then, so the refusal quotes the id.
        if (!st->next())
            return refuse(err, status, QStringLiteral("approval_department_leader_missing:") + id, 409);
        const QJsonObject department =
            departmentObject(st->value(0).toString(), st->value(1).toString(), st->value(2).toString(),
                             st->value(3).toLongLong());
        const qint64 leaderId = st->value(4).toLongLong();
        const QString leaderName = st->value(5).toString();
        // The NULL test has to come first: a NULL status converts to 0, the value of an active
        // user, and would let a missing leader through.
        const bool leaderActive = !st->value(6).isNull() && st->value(6).toLongLong() == 0;
        if (leaderId < 1 || !leaderActive)
            return refuse(err, status,
                          QStringLiteral("approval_department_leader_missing:") + st->value(2).toString(), 409);
        // The row's values have been copied out by now. Ending the result set here frees it before
        // approvalUserSnapshot uses the same connection.
        st->finish();
        auto at = positionOfLeader.constFind(leaderId);
        if (at == positionOfLeader.constEnd()) {
            ApprovalUserSnapshot leader;
            if (!approvalUserSnapshot(conn, tenantId, leaderId, leaderName, &leader, err, status))
                return false;
            // The size before the append is the index the new participant is about to get, so the
            // two lines must keep this order.
            at = positionOfLeader.insert(leaderId, int(participants.size()));
            participants.append(participantOf(leader));
        }
        // A JSON array hands out copies, so the extended department list must be put back into the
        // participant, and the participant back into the array, or the addition would be lost.
        QJsonObject participant = participants.at(*at).toObject();
        QJsonArray departments = participant.value(QStringLiteral("departments")).toArray();
        departments.append(department);
        participant.insert(QStringLiteral("departments"), departments);
        participants.replace(*at, participant);
    }

    QJsonArray copies;
    QSet<qint64> copied;
    for (const QString& ref : ccRefs) {
        ApprovalUserSnapshot user;
        QString code;
        int codeStatus = 400;
        if (!lookupApproverByRef(conn, tenantId, ref, &user, &code, &codeStatus)) {
            // Only the part before the first colon is compared, so a code with a detail behind it
            // still matches. That one code is renamed for carbon-copy users; other codes pass
            // through, and the lookup's status is kept in both cases.
            const bool notAuditor = code.section(QLatin1Char(':'), 0, 0) == QLatin1String("approval_invalid_approver");
            return refuse(err, status, notAuditor ? QStringLiteral("approval_actor_not_auditor") : code, codeStatus);
        }
        // One person named twice, once by user name and once by id, is an input error of this list, not a
        // carbon-copy row that later breaks the one-row-per-user rule.
        if (copied.contains(user.userId))
            return refuse(err, status, QStringLiteral("bad_approval_cc_users"), 400);
        copied.insert(user.userId);
        copies.append(ccUserOf(user));
    }

    // Reached only when every department and user has passed, so a refusal never leaves half a
    // result with the caller. Entries are added behind whatever the arrays already hold.
    if (countersign) {
        for (const QJsonValue& p : participants)
            countersign->append(p);
    }
    if (ccUsers) {
        for (const QJsonValue& u : copies)
            ccUsers->append(u);
    }
    return true;
}

// Finds the departments a leader-type participant acts for, as the participant's configured actor
// type tells. Other actor types, a user id below 1 and a failed query all give an empty array, so
// the caller cannot tell a lookup failure from a participant who represents no department.
QJsonArray participantRepresentedDepartments(const QSqlDatabase& db, qint64 tenantId, const QString& requestId,
                                             const QJsonObject& participant, qint64 userId)
{
    QJsonArray out;
    const QString configured = memberText(participant, "configuredActorType", "configured_actor_type", QString());
    const bool leaderEntry = configured == approval::kActorDepartmentLeader ||
                             configured == approval::kActorSpecifiedDepartmentLeader ||
                             configured == approval::kActorApprovalLevelTitle;
    if (!leaderEntry || userId < 1)
        return out;
    const QString represented = jsonStringValue(participant, QStringLiteral("representedDepartmentId"), QString());
    QString sql;
    // Values are bound by position, so this list must follow the order of the placeholders in the
    // chosen SQL text. The leader comes first in the three forms without a recursive prefix.
    QVariantList values{userId};
    // A department id already recorded on the participant takes priority over the configured actor
    // type, which then no longer matters.
    if (!represented.isEmpty()) {
        sql = kRepresentedById;
        values << represented;
    } else if (configured == approval::kActorDepartmentLeader) {
        sql = kRepresentedOwn;
    } else if (configured == approval::kActorSpecifiedDepartmentLeader) {
        const QString ref = memberText(participant, "configuredActorRef", "configured_actor_ref", QString());
        sql = kRepresentedSpecified;
        values << ref << ref;
    } else {
        sql = kRepresentedChain;
        // The recursive prefix stands ahead of the main query, so its three values precede the
        // leader and the list is rebuilt. With the two added below, the order is request, tenant,
        // tenant, leader, request, tenant.
        values = QVariantList{requestId, tenantId, tenantId, userId};
    }
    values << requestId << tenantId;
    VyrnStatement st(db, sql);
    if (!run(st, values))
        return out;
    while (st->next()) {
        out.append(departmentObject(st->value(0).toString(), st->value(1).toString(), st->value(2).toString(),
                                    st->value(3).toLongLong()));
    }
    return out;
}

// Works in three stages: read the request and check its collaboration input, put the nodes in
// order in memory, then write them. The refusals of the first stage come before any insert. A
// failure during writing can leave nodes and steps behind, so the caller must roll back whenever
// this returns false.
bool VyrnApprovalService::instantiateWorkflow(qint64 tenantId, const QString& requestId, const QJsonArray& levels,
                                              QString* err, int* status)
{
    QString scenario;
    QJsonObject payload;
    qint64 requester = 0;
    {
        VyrnStatement st(db, kRequestRow);
        if (!run(st, {requestId, tenantId}))
            return refuse(err, status, QStringLiteral("approval_request_lookup_failed:") + errorText(st), 500);
        if (!st->next())
            return refuse(err, status, QStringLiteral("approval_not_found"), 404);
        scenario = st->value(0).toString();
        payload = approvalJsonObjectFromText(st->value(1).toString());
        requester = st->value(2).toLongLong();
    }
    QJsonArray countersign;
    QJsonArray ccUsers;
    // The leaders and copied users are looked up now from the ids in the stored payload, so the
    // rows reflect who leads a department at this moment, not at an earlier preview.
    if (!validateCollaboration(db, tenantId, payload, &countersign, &ccUsers, err, status))
        return false;
    // An empty collaboration object is accepted for any scenario; only one that names somebody
    // needs a workflow scenario.
    if ((!countersign.isEmpty() || !ccUsers.isEmpty()) && !isWorkflowScenarioKey(scenario))
        return refuse(err, status, QStringLiteral("approval_collaboration_not_supported"), 400);
    // Countersigners alone are enough for a workflow. Without them and without levels there would
    // be no node left to wait for a decision.
    if (levels.isEmpty() && countersign.isEmpty())
        return refuse(err, status, QStringLiteral("bad_approval_policy_level"), 400);

    // The requester's first-level department: the one just below the top of the chain. None is no error.
    QString firstLevelDepartment;
    {
        VyrnStatement st(db, kRequesterChain);
        if (run(st, {requestId, tenantId, tenantId})) {
            QStringList chain;
            while (st->next())
                chain << st->value(0).toString();
            // The chain runs from the requester's department upwards. For team, division, company
            // the size is 3 and index 1 picks the division. For a chain of one, the requester's
            // department is itself the top and is taken as it is.
            if (chain.size() == 1)
                firstLevelDepartment = chain.first();
            else if (chain.size() > 1)
                firstLevelDepartment = chain.at(chain.size() - 2);
        }
    }

    QList<NodeSpec> nodes;
    for (const QJsonValue& level : levels)
        nodes.append({approval::kNodeTypeStandard, approval::kSourceWorkflow, QJsonArray{level}});
    if (!countersign.isEmpty()) {
        // By default the countersign node follows the first policy level, or stands alone when
        // there are none. This position remains when no level represents the requester's
        // first-level department.
        int position = levels.isEmpty() ? 0 : 1;
        if (!firstLevelDepartment.isEmpty()) {
            for (int k = 0; k < levels.size(); ++k) {
                const QJsonObject level = levels.at(k).toObject();
                // Only the camel-case user id is read from a level here. A level without one, such
                // as a role, gives 0, represents no department and cannot match.
                const QJsonArray departments = participantRepresentedDepartments(
                    db, tenantId, requestId, level, memberUserId(level, "actorUserId", nullptr));
                bool match = false;
                for (const QJsonValue& d : departments)
                    match = match || d.toObject().value(QStringLiteral("departmentId")).toString() == firstLevelDepartment;
                if (match) {
                    // The countersigners follow directly behind the first level that represents
                    // that department. If the second of three levels matches, k is 1 and the
                    // position 2: level one, level two, countersign, level three.
                    position = k + 1;
                    break;
                }
            }
        }
        nodes.insert(position, {approval::kNodeTypeCountersign, approval::kSourceSubmissionCollaboration, countersign});
    }

    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Nodes get the orders 1000, 2000, 3000 and so on, which leaves free numbers between
    // neighbours. Steps store the same value as their level.
    qint64 order = 1000;
    for (int index = 0; index < nodes.size(); ++index, order += 1000) {
        const NodeSpec& node = nodes.at(index);
        // Only the first node starts pending and the others wait. The steps below take over their
        // node's status, so every participant of the first node is pending at once.
        const QString nodeStatus = index == 0 ? QString(approval::kNodePending) : QString(approval::kNodeWaiting);
        qint64 nodeId = 0;
        {
            VyrnStatement st(db, kInsertNode);
            if (!run(st, {requestId, order, QString(node.type), QString(node.source), nodeStatus, now, now}))
                return refuse(err, status, QStringLiteral("approval_node_insert_failed:") + errorText(st), 500);
            nodeId = vyrnInsertReturningId(st.query());
        }
        int position = 0;
        for (const QJsonValue& value : node.participants) {
            // Counted before use, so participant orders start at 1 and begin anew in each node.
            ++position;
            const QJsonObject participant = value.toObject();
            // A level that names no actor falls back to the role admin. A type or reference that
            // still comes out empty is refused, as the step could not say who decides.
            QString actorType = memberText(participant, "actorType", "actor_type", QStringLiteral("role"));
            QString actorRef = memberText(participant, "actorRef", "actor_ref", QStringLiteral("admin"));
            if (actorType.isEmpty() || actorRef.isEmpty())
                return refuse(err, status, QStringLiteral("bad_approval_policy_level"), 400);
            ApprovalUserSnapshot snapshot;
            // Stays in place for roles and titles, whose steps hold no personal details; the user
            // branch replaces it once a snapshot has been taken.
            QString infoSource = approval::kInfoNotRetained;
            if (actorType == approval::kActorUser) {
                // A positive id identifies the user directly, with the user name passed along as a
                // fallback. Without one, the reference is looked up first and the snapshot is then
                // taken for the user it finds.
                const qint64 named = memberUserId(participant, "actorUserId", "actor_user_id");
                const QString fallbackName = memberText(participant, "actorUsername", "actor_username", actorRef);
                if (named > 0) {
                    if (!approvalUserSnapshot(db, tenantId, named, fallbackName, &snapshot, err, status))
                        return false;
                } else {
                    ApprovalUserSnapshot found;
                    if (!lookupApproverByRef(db, tenantId, actorRef, &found, err, status) ||
                        !approvalUserSnapshot(db, tenantId, found.userId, found.username, &snapshot, err, status))
                        return false;
                }
                infoSource = approval::kInfoSnapshot;
                // The stored reference becomes the user name from the snapshot, whether the level
                // named the user by id or by reference.
                actorRef = snapshot.username;
            } else if (actorType == approval::kActorApprovalLevelTitle) {
                // Trimmed before the check, so that the title tested is exactly the title stored
                // and shown.
                actorRef = actorRef.trimmed();
                if (!approvalLevelTitleExists(db, tenantId, actorRef, err, status))
                    return false;
                snapshot.displayText = approvalLevelTitleDisplayText(actorRef);
            }
            const bool user = snapshot.userId > 0;
            qint64 stepId = 0;
            {
                VyrnStatement st(db, kInsertStep);
                // Missing personal details become NULL, but the display text falls back to the
                // reference: a step for the role admin shows "admin".
                if (!run(st, {requestId, order, nodeId, position, QString(node.source), actorType, actorRef,
                              user ? QVariant(snapshot.userId) : QVariant(QMetaType::fromType<qint64>()),
                              nullWhenEmpty(snapshot.username), nullWhenEmpty(snapshot.name),
                              nullWhenEmpty(snapshot.department), nullWhenEmpty(snapshot.title),
                              snapshot.displayText.isEmpty() ? actorRef : snapshot.displayText, infoSource,
                              nodeStatus}))
                    return refuse(err, status, QStringLiteral("approval_step_insert_failed:") + errorText(st), 500);
                stepId = vyrnInsertReturningId(st.query());
            }
            // Countersigners bring the departments collected by validateCollaboration. For a
            // policy level without such a list they are derived from its configured actor type and
            // the snapshot's user, so a role or title step, having no user, gets no department
            // rows.
            QJsonArray departments = participant.value(QStringLiteral("departments")).toArray();
            if (departments.isEmpty())
                departments = participantRepresentedDepartments(db, tenantId, requestId, participant, snapshot.userId);
            for (const QJsonValue& d : departments) {
                const QJsonObject department = d.toObject();
                VyrnStatement st(db, kInsertDepartment);
                // Leader details go in as empty text when unknown, unlike the step above, which
                // stores NULL for them.
                if (!run(st, {requestId, nodeId, stepId, tenantId,
                              department.value(QStringLiteral("departmentId")).toString(),
                              department.value(QStringLiteral("deptCode")).toString(),
                              department.value(QStringLiteral("name")).toString(), snapshot.userId,
                              asText(snapshot.username), asText(snapshot.name), asText(snapshot.displayText),
                              QString(node.source), now}))
                    return refuse(err, status,
                                  QStringLiteral("approval_node_department_insert_failed:") + errorText(st), 500);
            }
        }
    }

    // Carbon-copy rows belong to the request and not to a node, so they are written once, after
    // all nodes. Their ids come from ccUserOf as decimal text, and validateCollaboration has
    // already ruled out a user appearing twice.
    for (const QJsonValue& value : ccUsers) {
        const QJsonObject user = value.toObject();
        VyrnStatement st(db, kInsertCc);
        if (!run(st, {requestId, tenantId, user.value(QStringLiteral("userId")).toString().toLongLong(),
                      asText(user.value(QStringLiteral("username")).toString()),
                      asText(user.value(QStringLiteral("name")).toString()),
                      asText(user.value(QStringLiteral("displayText")).toString()),
                      asText(user.value(QStringLiteral("department")).toString()),
                      asText(user.value(QStringLiteral("title")).toString()),
                      QString(approval::kSourceSubmissionCollaboration), requester, now}))
            return refuse(err, status, QStringLiteral("approval_cc_insert_failed:") + errorText(st), 500);
    }
    return true;
}
