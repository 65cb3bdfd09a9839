// Workspace transitions: the approval workflow's decision on a workspace application, the closing of an active
// workspace and the removal of one member. A workspace that ends stops serving its resources: its group
// references are deactivated and, once released, the downloads open under its resources are ended.
#include "task/vyrn_lifecycle.h"

#include "core/vyrn_error_kit.h"
#include "db/vyrn_sql_forms.h"
#include "storage/vyrn_content_access.h"
#include "task/vyrn_lifecycle_internal.h"
#include "task/vyrn_lifecycle_sql.h"

#include <QSqlError>
#include <QSqlQuery>

using namespace lifecycle_detail;
namespace sql = lifecycle_sql;

namespace {

// Holds what differs between rejecting, canceling and closing a workspace; endWorkspace supplies
// the steps they share. The callers fill it by position and nearly all fields are QString, so a
// field moved here must move in each initialiser too, or a state and an error code change places
// without a compile error.
struct WorkspaceEnd {
    QString beginCode;
    QString acceptedState;
    QString targetState;
    const char* membersUpdate;
    QString failCode;
    QString conflictCode;
    QString membersFailCode;
    QString commitCode;
};

// Ends the workspace within one savepoint: collect the keys, change the state, update the members,
// deactivate the group references, release. A failing step returns false at once, so the loop over
// the keys is reached only after a successful release.
bool endWorkspace(const QSqlDatabase& db, qint64 tenantId, const QString& workspaceId, qint64 now,
                  const WorkspaceEnd& e, QString* err)
{
    QStringList keys;
    {
        SavepointGuard guard;
        if (!beginSavepoint(guard, db, kSavepointName, e.beginCode, err))
            return false;
        // Read before the workspace changes, inside the savepoint, so the keys are those of the state we end.
        if (!workspaceReferenceKeys(db, tenantId, workspaceId, &keys, err))
            return false;
        // The binds go by position: the new state, now twice, the two ids, and last the state the
        // workspace is expected to be in. For closeWorkspace that is "closed" first and "active"
        // last.
        if (!execOneRow(db, sql::kWorkspaceEnd, {e.targetState, now, now, tenantId, workspaceId, e.acceptedState},
                        e.failCode, e.conflictCode, err))
            return false;
        // The statement comes from the caller, so whatever is put into membersUpdate has to take
        // just these three binds in this order.
        if (!execStatement(db, e.membersUpdate, {now, tenantId, workspaceId}, e.membersFailCode, err))
            return false;
        if (!revokeWorkspaceReferences(db, tenantId, workspaceId, now, err))
            return false;
        if (!releaseSavepoint(guard, e.commitCode, err))
            return false;
    }
    // Kept behind the release: done earlier, it would end downloads of a workspace whose own
    // change could still fail. Nothing from here on turns the result false.
    for (const QString& key : keys)
        revokeEntryAccess(tenantId, key);
    return true;
}

} // namespace

// Builds one key per row of the resource query, in the form endWorkspace hands to
// revokeEntryAccess. False leaves the list empty; true with an empty list means the query gave no
// rows.
bool workspaceReferenceKeys(const QSqlDatabase& db, qint64 tenantId, const QString& workspaceId, QStringList* keys,
                            QString* err)
{
    QStringList local;
    // A null keys is allowed: the query still runs and still reports a failure, with its rows
    // going to the local list.
    QStringList* out = keys ? keys : &local;
    out->clear();
    QSqlQuery q(db);
    q.setForwardOnly(true);
    bool ok = q.prepare(vyrnSql(db, QString::fromUtf8(sql::kWorkspaceResourceIds)));
    if (ok) {
        q.addBindValue(tenantId);
        q.addBindValue(workspaceId);
        ok = q.exec();
    }
    if (!ok) {
        setErr(err, QStringLiteral("workspace_download_entry_lookup_failed:") + queryErrorText(q));
        return false;
    }
    // Workspace "w7" with resource id 42 gives "group:w7:42". Both values go into one arg call, so
    // a "%2" inside the workspace id is not replaced by the number, as it would be with chained
    // calls.
    while (q.next())
        out->append(QStringLiteral("group:%1:%2").arg(workspaceId, QString::number(q.value(0).toLongLong())));
    // A step that fails part way ends the loop like the last row would; a partial list must not pass for whole.
    if (q.lastError().isValid()) {
        out->clear();
        setErr(err, QStringLiteral("workspace_download_entry_lookup_failed:") + queryErrorText(q));
        return false;
    }
    return true;
}

// Updates the workspace first and its members second, and releases the savepoint only when both
// succeeded. No reference keys are read and no downloads ended here.
bool VyrnLifecycleService::activateWorkspace(qint64 tenantId, const QString& workspaceId, qint64 now,
                                             QString* err) const
{
    SavepointGuard guard;
    if (!beginSavepoint(guard, db, kSavepointName, QStringLiteral("workspace_activate_tx_begin_failed"), err))
        return false;
    if (!execOneRow(db, sql::kWorkspaceActivate, {now, now, tenantId, workspaceId},
                    QStringLiteral("workspace_activate_failed"), QStringLiteral("workspace_activate_state_conflict"),
                    err))
        return false;
    if (!execStatement(db, sql::kWorkspaceMembersActivate, {now, tenantId, workspaceId},
                       QStringLiteral("workspace_activate_members_failed"), err))
        return false;
    return releaseSavepoint(guard, QStringLiteral("workspace_activate_tx_commit_failed"), err);
}

// Expects "pendingApproval", as cancelWorkspace does; the two differ only in the target state and
// the error codes.
bool VyrnLifecycleService::rejectWorkspace(qint64 tenantId, const QString& workspaceId, qint64 now,
                                           QString* err) const
{
    return endWorkspace(db, tenantId, workspaceId, now,
                        {QStringLiteral("workspace_reject_tx_begin_failed"), QStringLiteral("pendingApproval"),
                         QStringLiteral("rejected_terminal"), sql::kWorkspaceMembersRemoveAll,
                         QStringLiteral("workspace_reject_failed"), QStringLiteral("workspace_reject_state_conflict"),
                         QStringLiteral("workspace_reject_members_failed"),
                         QStringLiteral("workspace_reject_tx_commit_failed")},
                        err);
}

bool VyrnLifecycleService::cancelWorkspace(qint64 tenantId, const QString& workspaceId, qint64 now,
                                           QString* err) const
{
    return endWorkspace(db, tenantId, workspaceId, now,
                        {QStringLiteral("workspace_cancel_tx_begin_failed"), QStringLiteral("pendingApproval"),
                         QStringLiteral("canceled_terminal"), sql::kWorkspaceMembersRemoveAll,
                         QStringLiteral("workspace_cancel_failed"), QStringLiteral("workspace_cancel_state_conflict"),
                         QStringLiteral("workspace_cancel_members_failed"),
                         QStringLiteral("workspace_cancel_tx_commit_failed")},
                        err);
}

// Expects "active" instead of "pendingApproval", and passes kWorkspaceMembersRemoveActive where
// reject and cancel pass kWorkspaceMembersRemoveAll.
bool VyrnLifecycleService::closeWorkspace(qint64 tenantId, const QString& workspaceId, qint64 now,
                                          QString* err) const
{
    return endWorkspace(db, tenantId, workspaceId, now,
                        {QStringLiteral("workspace_close_tx_begin_failed"), QStringLiteral("active"),
                         QStringLiteral("closed"), sql::kWorkspaceMembersRemoveActive,
                         QStringLiteral("workspace_close_failed"), QStringLiteral("workspace_close_state_conflict"),
                         QStringLiteral("workspace_close_members_failed"),
                         QStringLiteral("workspace_close_tx_commit_failed")},
                        err);
}

// Runs the member statement alone, without endWorkspace, so the workspace's state and group
// references are not touched here.
bool VyrnLifecycleService::removeWorkspaceMember(qint64 tenantId, const QString& workspaceId, qint64 userId,
                                                 qint64 now, QString* err) const
{
    SavepointGuard guard;
    if (!beginSavepoint(guard, db, kSavepointName, QStringLiteral("workspace_member_remove_tx_begin_failed"), err))
        return false;
    // No row count check: removing someone who is not an active member is not an error.
    if (!execStatement(db, sql::kWorkspaceMemberRemove, {now, tenantId, workspaceId, userId},
                       QStringLiteral("workspace_member_remove_failed"), err))
        return false;
    return releaseSavepoint(guard, QStringLiteral("workspace_member_remove_tx_commit_failed"), err);
}
