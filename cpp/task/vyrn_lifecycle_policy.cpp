// Approval outcomes of file extract policies: the approval workflow's decision carried into the policy row. An
// approved policy becomes usable; a rejected or cancelled one loses its share references, and the downloads still
// open through it are ended once the decision is released.
#include "task/vyrn_lifecycle.h"

#include "storage/vyrn_content_access.h"
#include "task/vyrn_lifecycle_internal.h"
#include "task/vyrn_lifecycle_sql.h"

using namespace lifecycle_detail;
namespace sql = lifecycle_sql;

namespace {

// What sets a rejection apart from a cancellation. Both callers fill it by position, and five
// neighbouring fields are plain strings, so a changed field order would still compile and report
// the wrong codes. The update must take its binds as now, now, tenant, policy.
struct ExtractEnd {
    const char* update;
    QString beginCode;
    QString failCode;
    QString conflictCode;
    QString revokeReason;
    QString commitCode;
};

// Carries either negative decision: the policy row and its share references change within one
// savepoint, and each failing step returns before the release and before any download is ended.
bool endFileExtract(const QSqlDatabase& db, qint64 tenantId, const QString& policyId, qint64 now,
                    const ExtractEnd& e, QString* err)
{
    {
        SavepointGuard guard;
        if (!beginSavepoint(guard, db, kSavepointName, e.beginCode, err))
            return false;
        // The update matches only a pending policy, so a second decision changes no row and ends
        // here with the conflict code, before any reference is touched.
        if (!execOneRow(db, e.update, {now, now, tenantId, policyId}, e.failCode, e.conflictCode, err))
            return false;
        if (!revokeShareReferences(db, tenantId, policyId, e.revokeReason, now, err))
            return false;
        if (!releaseSavepoint(guard, e.commitCode, err))
            return false;
    }
    // Only a released decision may cut off downloads; a rolled-back one must leave them running.
    revokeEntryAccess(tenantId, QStringLiteral("share:") + policyId);
    // The decision is already released here, so true reports the decision and not the ending of
    // downloads.
    return true;
}

} // namespace

bool VyrnLifecycleService::activateFileExtract(qint64 tenantId, const QString& policyId, qint64 now,
                                               QString* err) const
{
    SavepointGuard guard;
    if (!beginSavepoint(guard, db, kSavepointName, QStringLiteral("extract_activate_tx_begin_failed"), err))
        return false;
    // Besides pending, the statement wants revoked_at to be NULL: a share withdrawn by a library
    // file deletion while it awaited approval gives the state conflict instead of becoming usable.
    if (!execOneRow(db, sql::kExtractActivate, {now, now, tenantId, policyId},
                    QStringLiteral("file_extract_activate_failed"),
                    QStringLiteral("file_extract_activate_state_conflict"), err))
        return false;
    return releaseSavepoint(guard, QStringLiteral("extract_activate_tx_commit_failed"), err);
}

bool VyrnLifecycleService::rejectFileExtract(qint64 tenantId, const QString& policyId, qint64 now,
                                             QString* err) const
{
    return endFileExtract(db, tenantId, policyId, now,
                          {sql::kExtractReject, QStringLiteral("extract_reject_tx_begin_failed"),
                           QStringLiteral("file_extract_reject_failed"),
                           QStringLiteral("file_extract_reject_state_conflict"), QStringLiteral("policy_rejected"),
                           QStringLiteral("extract_reject_tx_commit_failed")},
                          err);
}

// Also accepts a pending policy that was withdrawn before, and keeps that first time: withdrawn at
// 100 and cancelled at 200, it has revoked_at 100 and updated_at 200.
bool VyrnLifecycleService::cancelFileExtract(qint64 tenantId, const QString& policyId, qint64 now,
                                             QString* err) const
{
    return endFileExtract(db, tenantId, policyId, now,
                          {sql::kExtractCancel, QStringLiteral("extract_cancel_tx_begin_failed"),
                           QStringLiteral("file_extract_cancel_failed"),
                           QStringLiteral("file_extract_cancel_state_conflict"), QStringLiteral("policy_canceled"),
                           QStringLiteral("extract_cancel_tx_commit_failed")},
                          err);
}
