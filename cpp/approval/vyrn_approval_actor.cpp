/*
 * Answers who may act in an approval from the account, role and organization tables.
 * callerMatchesStepActor chooses a rule by the step's actor type and goes to the role or title
 * test only where the caller record alone does not settle the match. Those tests fold a failed
 * query into false, while the two functions with err and status keep a failed lookup (500) apart
 * from a person who cannot take part (409).
 */
#include "approval/vyrn_approval_actor.h"

#include "approval/vyrn_approval.h"
#include "approval/vyrn_approval_sql.h"
#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"

using approval_sql::errorText;
using approval_sql::run;

namespace {

const QString kHoldsRoleKey = QStringLiteral(
    "SELECT 1 FROM user_role ur JOIN role r ON r.id=ur.role_id WHERE ur.user_id=? AND r.status=0 AND r.role_key=?"
    " LIMIT 1");

// The EXISTS keeps one row per profile, however many departments the person leads. The title is
// not a condition here because the caller compares it after trimming.
const QString kLeaderTitle = QStringLiteral(
    "SELECT COALESCE(p.title_name,'') FROM user_org_profile p"
    " JOIN app_user u ON u.tenant_id=p.tenant_id AND u.id=p.user_id AND u.status=0"
    " WHERE p.tenant_id=? AND p.user_id=? AND p.status=0"
    " AND EXISTS(SELECT 1 FROM org_department d WHERE d.tenant_id=p.tenant_id AND d.leader_user_id=p.user_id"
    " AND d.status=0)"
    " LIMIT 1");

const QString kActiveUsername =
    QStringLiteral("SELECT username FROM app_user WHERE tenant_id=? AND id=? AND status=0 LIMIT 1");

}  // namespace

bool userHasActiveRoleKey(const QSqlDatabase& db, qint64 userId, const QString& roleKey)
{
    if (roleKey.trimmed().isEmpty())
        return false;
    VyrnStatement st(db, kHoldsRoleKey);
    return run(st, {userId, roleKey}) && st->next();
}

bool userLeadsDepartmentWithTitle(const QSqlDatabase& db, qint64 tenantId, qint64 userId, const QString& title)
{
    const QString wanted = title.trimmed();
    if (tenantId < 1 || userId < 1 || wanted.isEmpty())
        return false;
    // Both titles are trimmed before the exact comparison, so a stored " Director " matches
    // "Director" but not "director".
    VyrnStatement st(db, kLeaderTitle);
    return run(st, {tenantId, userId}) && st->next() && st->value(0).toString().trimmed() == wanted;
}

bool ensureApprovalUserActive(const QSqlDatabase& db, qint64 tenantId, const QString& ref, QString* err,
                              int* status)
{
    VyrnStatement st(db, approval_sql::userStatusByRefSql);
    if (!run(st, {tenantId, ref, approval_sql::canonicalUserIdValue(ref), tenantId}))
        return refuse(err, status, QStringLiteral("approval_actor_lookup_failed:") + errorText(st), 500);
    if (!st->next())
        return refuse(err, status, QStringLiteral("approval_actor_unavailable"), 409);
    const int userStatus = st->value(0).toInt();
    // The status is read before this second next(), which moves off the row. A second row means
    // the reference names more than one user, and that is refused like a disabled account.
    if (st->next() || userStatus != 0)
        return refuse(err, status, QStringLiteral("approval_actor_unavailable"), 409);
    return true;
}

bool loadActiveApprovalActor(const QSqlDatabase& db, qint64 tenantId, qint64 userId, ApprovalUserSnapshot* out,
                             QString* err, int* status)
{
    QString username;
    {
        // The block ends this statement before approvalUserSnapshot works on the same connection.
        VyrnStatement st(db, kActiveUsername);
        if (!run(st, {tenantId, userId}))
            return refuse(err, status, QStringLiteral("approval_actor_lookup_failed:") + errorText(st), 500);
        if (!st->next())
            return refuse(err, status, QStringLiteral("approval_actor_unavailable"), 409);
        username = st->value(0).toString();
    }
    return approvalUserSnapshot(db, tenantId, userId, username, out, err, status);
}

bool VyrnApprovalService::callerMatchesStepActor(const AuthUser& caller, const QString& actorType,
                                                 const QString& actorRef, qint64 actorUserId) const
{
    // The role carried by the caller is compared first, so a match there costs no query.
    if (actorType == approval::kActorRole)
        return caller.role == actorRef || userHasActiveRoleKey(db, caller.userId, actorRef);
    // The test above zero keeps a step without a stored user from matching a caller whose id is 0.
    if (actorType == approval::kActorUser)
        return actorUserId > 0 && actorUserId == caller.userId;
    if (actorType == approval::kActorAdmin)
        return caller.role == approval::kAdminRole;
    if (actorType == approval::kActorApprovalLevelTitle)
        return userLeadsDepartmentWithTitle(db, caller.tenantId, caller.userId, actorRef);
    return false;
}
