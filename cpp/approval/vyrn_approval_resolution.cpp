// Approver resolution: the levels of a policy become concrete approver entries for one requester at one moment.

#include "approval/vyrn_approval.h"
#include "approval/vyrn_approval_sql.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"

#include <QList>

using approval_sql::errorText;
using approval_sql::run;

// The requester's department and its parents up to the top, with the active leader of each (a department
// without one gives no row). The path of visited department rows stops the walk where a damaged tree loops back
// on itself, as a missing parent would; a well-formed chain never repeats a department. Each step and each
// leader is found by key through a correlated lookup: joined tables would let the planner build a Bloom filter
// over the tenant's departments, profiles and users on every run, which costs more than the whole walk.
#define PARENT_OF_ROW                                                                                            \
    "(SELECT pd.id FROM org_department cd JOIN org_department pd ON pd.tenant_id=cd.tenant_id"                \
    " AND pd.dept_code=cd.parent_dept_code AND pd.status=0"                                                     \
    " WHERE cd.id=c.row_id AND cd.parent_dept_code IS NOT NULL AND TRIM(cd.parent_dept_code)<>'')"

// Turns up to three policy levels into one flat array of approver entries, where a single level
// may yield several entries or none. resolveApproverActors rewrites each level step by step: an
// initiator candidate takes its type from the payload, a department leader becomes a user, and a
// title level goes to walkTitleChain, which runs this statement. In lenient mode some unresolved
// levels stay in the array as placeholder entries instead of failing the call. The statement binds
// tenant, requester, then the tenant three times, and walkTitleChain reads its columns by
// position, so change both together.
const QString approval_sql::titleChainSql = QStringLiteral(
    "WITH RECURSIVE chain(depth, row_id, path) AS ("
    " SELECT 0, od.id, ','"
    " FROM user_org_profile rp"
    " {ordered_join} org_department od ON od.tenant_id=rp.tenant_id AND od.department_id=rp.department_id"
    " AND od.status=0"
    " WHERE rp.tenant_id=? AND rp.user_id=? AND rp.status=0"
    " UNION ALL"
    " SELECT c.depth+1, " PARENT_OF_ROW ", c.path || c.row_id || ','"
    " FROM chain c"
    " WHERE " PARENT_OF_ROW " IS NOT NULL"
    " AND (c.path || c.row_id || ',') NOT LIKE '%,' || " PARENT_OF_ROW " || ',%'),"
    " led(depth, row_id, leader) AS ("
    " SELECT c.depth, c.row_id, (SELECT ld.leader_user_id FROM org_department ld WHERE ld.id=c.row_id) FROM chain c)"
    " SELECT l.depth, l.leader,"
    " (SELECT u.username FROM app_user u WHERE u.id=l.leader),"
    " (SELECT COALESCE(u.display_name,'') FROM app_user u WHERE u.id=l.leader),"
    " (SELECT nd.name FROM org_department nd WHERE nd.id=l.row_id),"
    " (SELECT COALESCE(lp.title_name,'') FROM user_org_profile lp WHERE lp.tenant_id=? AND lp.user_id=l.leader"
    " AND lp.status=0),"
    " " APPROVAL_SQL_IS_AUDITOR("l.leader") ","
    " (SELECT nd.department_id FROM org_department nd WHERE nd.id=l.row_id),"
    " (SELECT nd.dept_code FROM org_department nd WHERE nd.id=l.row_id)"
    " FROM led l"
    " WHERE EXISTS(SELECT 1 FROM user_org_profile lp WHERE lp.tenant_id=? AND lp.user_id=l.leader AND lp.status=0)"
    " AND EXISTS(SELECT 1 FROM app_user u WHERE u.tenant_id=? AND u.id=l.leader AND u.status=0)"
    " ORDER BY l.depth");

namespace {

// Puts the outputs back to success once a lenient level has become a placeholder; without it, a
// caller that tests err could take the softened level for a refusal.
void clearSoftened(QString* err, int* status)
{
    if (err)
        err->clear();
    if (status)
        *status = 200;
}

// Takes the entry by value, so the caller's working object stays as it was. The
// configuredActorType and configuredActorRef set earlier survive next to the values written here.
QJsonObject withMissing(QJsonObject entry, const QString& actorType, const QString& actorRef,
                        const QString& displayText)
{
    entry.insert(QStringLiteral("actorType"), actorType);
    entry.insert(QStringLiteral("actorRef"), actorRef);
    entry.insert(QStringLiteral("actorDisplayText"), displayText);
    entry.insert(QStringLiteral("resolutionStatus"), QString(approval::kResolutionMissing));
    return entry;
}

// Entries means at least one approver was handed over; Skipped means the level needs nobody
// besides the requester, which is a success; Failed means err and status are set and the result
// array is untouched.
enum class WalkOutcome { Entries, Skipped, Failed };

// One level of type "approval_level_title": every eligible leader from the requester's department up to the
// nearest one holding the title.
WalkOutcome walkTitleChain(const QSqlDatabase& db, qint64 tenantId, qint64 requesterUserId, const QString& title,
                           const QJsonObject& working, QJsonArray* result, QString* err, int* status)
{
    QList<ApproverActor> rows;
    bool requesterLeadsOwn = false;
    int matchDepth = -1;
    // Unusable ids or an empty title run no query; with no rows the walk then ends in the
    // approval_level_title_missing refusal.
    if (tenantId >= 1 && requesterUserId >= 1 && !title.isEmpty()) {
        VyrnStatement st(db, approval_sql::titleChainSql);
        if (!run(st, {tenantId, requesterUserId, tenantId, tenantId, tenantId})) {
            refuse(err, status, QStringLiteral("approval_level_title_lookup_failed:") + errorText(st), 500);
            return WalkOutcome::Failed;
        }
        // Rows come nearest first, depth 0 being the requester's own department. Depths can have
        // gaps, since a department without an active leader gives no row. In a loop 7 -> 3 -> 7
        // the path at department 3 is ",7,3,", which already contains ",7,", so the walk ends
        // there.
        while (st->next()) {
            ApproverActor a;
            a.depth = st->value(0).toInt();
            a.leader.userId = st->value(1).toLongLong();
            a.leader.username = st->value(2).toString();
            a.leader.name = st->value(3).toString();
            a.leader.department = st->value(4).toString();
            a.leader.title = st->value(5).toString();
            a.leader.displayText = approvalUserDisplayText(a.leader.userId, a.leader.username, a.leader.name);
            a.leaderIsAuditor = st->value(6).toInt() != 0;
            a.departmentId = st->value(7).toString();
            a.departmentCode = st->value(8).toString();
            if (a.depth == 0 && a.leader.userId == requesterUserId)
                requesterLeadsOwn = true;
            // The first match is kept, so the nearest holder of the title ends the chain even if a
            // higher leader holds it too.
            if (matchDepth < 0 && a.leader.title.trimmed() == title)
                matchDepth = a.depth;
            rows.append(a);
        }
    }
    // Numbers the levels from the top: leaders at depths 0, 1 and 2 get levels 3, 2 and 1.
    for (ApproverActor& a : rows)
        a.level = int(rows.size()) - a.depth;

    if (matchDepth < 0) {
        // A requester who leads their own department may have nobody above with the title, so the
        // level is dropped. For anyone else the missing title is a refusal.
        if (requesterLeadsOwn)
            return WalkOutcome::Skipped;
        refuse(err, status, QStringLiteral("approval_level_title_missing"), 409);
        return WalkOutcome::Failed;
    }
    QList<const ApproverActor*> selected;
    for (const ApproverActor& a : rows) {
        // Relies on the rows being ordered by depth. With the title found at depth 2, the leaders
        // at depths 0, 1 and 2 are all taken, not just the one holding the title.
        if (a.depth > matchDepth)
            break;
        if (a.leader.userId == requesterUserId)
            continue;
        // One leader on the way without the auditor role fails the whole level. Lenient mode does
        // not soften this code when it comes from the walk, although it does when it comes from a
        // department leader lookup.
        if (!a.leaderIsAuditor) {
            refuse(err, status, QStringLiteral("approval_department_leader_missing"), 409);
            return WalkOutcome::Failed;
        }
        selected.append(&a);
    }
    // Reached when the requester is the only leader up to and including the title holder, so no
    // other approver is left.
    if (selected.isEmpty())
        return WalkOutcome::Skipped;
    // Appending starts only after every selected leader has passed the check, so a failed walk
    // leaves no partial entries. The pointers stay valid because rows no longer changes.
    for (const ApproverActor* a : selected) {
        QJsonObject entry = working;
        entry.insert(QStringLiteral("actorRef"), a->leader.username);
        entry.insert(QStringLiteral("representedDepartmentId"), a->departmentId);
        entry.insert(QStringLiteral("representedDepartmentCode"), a->departmentCode);
        entry.insert(QStringLiteral("representedDepartmentLevel"), a->level);
        appendResolvedUserLevel(result, entry, a->leader);
    }
    return WalkOutcome::Entries;
}

}  // namespace

// The type tests below run in a fixed order because each step can rewrite t and r for the next:
// candidate, then department leader, then title, then user or role. Each lookup reports into a
// local code, so that it can be softened or reworded before it reaches err. On failure out is not
// written.
bool VyrnApprovalService::resolveApproverActors(const QSqlDatabase& conn, qint64 tenantId, qint64 requesterUserId,
                                                const QJsonArray& levels, const QJsonObject& payload,
                                                QJsonArray* out, QString* err, int* status, bool lenient) const
{
    const QJsonArray candidates = payloadApprovalLevels(payload);
    int consumed = 0;
    bool skipped = false;
    QJsonArray result;
    // Levels after the third are ignored, not refused.
    const int n = qMin<int>(int(levels.size()), 3);
    for (int i = 0; i < n; ++i) {
        const QJsonObject level = levels.at(i).toObject();
        QString t = jsonStringValue(level, QStringLiteral("actorType"),
                                    jsonStringValue(level, QStringLiteral("actor_type"), QStringLiteral("role")));
        QString r = jsonStringValue(level, QStringLiteral("actorRef"),
                                    jsonStringValue(level, QStringLiteral("actor_ref"), QStringLiteral("admin")));
        QJsonObject working = level;
        // Recorded before t and r are replaced, so the entry still shows what the policy asked
        // for.
        working.insert(QStringLiteral("configuredActorType"), t);
        working.insert(QStringLiteral("configuredActorRef"), r);
        // Where the reference came from, so that a refusal names what the caller has to change.
        QString source = QStringLiteral("approval policy level %1 actorRef").arg(i + 1);

        if (t == approval::kActorInitiatorCandidate) {
            source = QStringLiteral("approverUsernames entry %1").arg(consumed + 1);
            // Candidates are used up in order, one for each initiator level. A candidate without a
            // type counts as a user, and one that names the initiator type again matches no branch
            // below and is refused as a bad level.
            if (consumed < candidates.size()) {
                const QJsonObject c = candidates.at(consumed++).toObject();
                t = jsonStringValue(c, QStringLiteral("actorType"),
                                    jsonStringValue(c, QStringLiteral("actor_type"), QString(approval::kActorUser)));
                r = jsonStringValue(c, QStringLiteral("actorRef"),
                                    jsonStringValue(c, QStringLiteral("actor_ref"), QString()));
            } else if (lenient) {
                // Keeps the open place visible with an empty actorRef; unlike withMissing, it sets
                // no resolutionStatus.
                QJsonObject entry = working;
                entry.insert(QStringLiteral("actorType"), QString(approval::kActorInitiatorCandidate));
                entry.insert(QStringLiteral("actorRef"), QString());
                result.append(entry);
                continue;
            } else {
                return refuse(err, status, approvalMissingApproverError(), 400);
            }
        }
        if (t == approval::kActorDepartmentLeader || t == approval::kActorSpecifiedDepartmentLeader) {
            const bool own = t == approval::kActorDepartmentLeader;
            QString leader;
            QString code;
            int codeStatus = 200;
            const bool found = own ? requesterDepartmentLeaderUsername(conn, tenantId, requesterUserId, &leader,
                                                                       &code, &codeStatus)
                                   : specifiedDepartmentLeaderUsername(conn, tenantId, r, &leader, &code,
                                                                       &codeStatus);
            if (!found) {
                // Only a missing leader is softened; any other lookup error still fails the call
                // in lenient mode.
                if (lenient && code == QLatin1String("approval_department_leader_missing")) {
                    clearSoftened(err, status);
                    result.append(own ? withMissing(working, t, QString(), QStringLiteral("部门负责人未配置"))
                                      : withMissing(working, t, r, QStringLiteral("指定部门负责人未配置")));
                    continue;
                }
                return refuse(err, status, code, codeStatus);
            }
            // From here the leader is treated as a plain user, so the approver lookup below
            // applies to it as well.
            t = QString(approval::kActorUser);
            r = leader;
            source = QStringLiteral("department leader");
        }
        if (t == approval::kActorApprovalLevelTitle) {
            const QString title = r.trimmed();
            QString code;
            int codeStatus = 200;
            switch (walkTitleChain(conn, tenantId, requesterUserId, title, working, &result, &code, &codeStatus)) {
            case WalkOutcome::Entries:
                break;
            case WalkOutcome::Skipped:
                // Remembered so that an empty result at the end can be told apart from a policy
                // without levels.
                skipped = true;
                break;
            case WalkOutcome::Failed:
                if (lenient && code == QLatin1String("approval_level_title_missing")) {
                    clearSoftened(err, status);
                    QJsonObject entry = withMissing(working, t, title, approvalLevelTitleDisplayText(title));
                    // Lists candidates for the title beside the missing marker; only the lenient
                    // path pays for this extra lookup.
                    entry.insert(QStringLiteral("actorCandidates"),
                                 approvalLevelTitleCandidates(conn, tenantId, title));
                    result.append(entry);
                    break;
                }
                return refuse(err, status, code, codeStatus);
            }
            continue;
        }
        if (t == approval::kActorUser) {
            ApprovalUserSnapshot user;
            QString code;
            int codeStatus = 200;
            if (!lookupApproverByRef(conn, tenantId, r, &user, &code, &codeStatus)) {
                // Compares only the part before the first colon, so "approval_invalid_approver:x"
                // matches. That error is rebuilt with source, to name the policy level, the list
                // entry or the department leader; other codes pass unchanged.
                const bool notAuditor =
                    code.section(QLatin1Char(':'), 0, 0) == QLatin1String("approval_invalid_approver");
                return refuse(err, status, notAuditor ? approvalInvalidApproverError(source, r) : code, codeStatus);
            }
            appendResolvedUserLevel(&result, working, user);
        } else if ((t == approval::kActorRole || t == approval::kActorAdmin) && !r.isEmpty()) {
            // A role stays a role: it is not expanded into the users who hold it.
            QJsonObject entry = working;
            entry.insert(QStringLiteral("actorType"), t);
            entry.insert(QStringLiteral("actorRef"), r);
            result.append(entry);
        } else {
            return refuse(err, status, QStringLiteral("bad_approval_policy_level"), 400);
        }
    }
    // An empty result is accepted when a title level was skipped, so a caller can get success with
    // no approvers at all.
    if (result.isEmpty() && !skipped)
        return refuse(err, status, QStringLiteral("bad_approval_policy_level"), 400);
    // Catches surplus candidates: one initiator level with two candidates gives consumed 1 against
    // 2 and is refused. If no level consumed any, the payload's candidates are ignored.
    if (!lenient && consumed > 0 && consumed != candidates.size())
        return refuse(err, status, QStringLiteral("approval_approver_count_mismatch"), 400);
    if (out)
        *out = result;
    return true;
}
