// The tenant storage policy (its quota and the four day counts new tasks copy) with its read and change routes, and
// the storage status of a tenant: its usage, its last cleanup plan and its latest inventory scan.
#include "retention/vyrn_retention_service.h"

#include "core/vyrn_error_kit.h"
#include "storage/vyrn_content_ledger.h"
#include "storage/vyrn_storage_control.h"

#include <QSqlError>
#include <QSqlQuery>

namespace
{

// A byte count given as a number or as decimal text; 0 when absent.
qint64 byteValue(const QJsonObject& object, const QString& key)
{
    const QJsonValue v = object.value(key);
    // Text that is not a whole base-10 number gives 0 here, because toLongLong returns 0 when the
    // conversion fails; " 42 " is trimmed and gives 42.
    if (v.isString())
        return v.toString().trimmed().toLongLong();
    return v.isDouble() ? qint64(v.toDouble()) : 0;
}

}  // namespace

// Reads the one policy row of the tenant that resolveTenantScope settles on, so the requested
// corpId counts only as far as that gate accepts it. A tenant without a row gets 404; no default
// row is made here.
QJsonObject VyrnRetentionService::storagePolicy(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                int* status)
{
    QString corpId;
    qint64 tenantId = 0;
    if (!resolveTenantScope(caller, retentionJsonText(body, QStringLiteral("corpId"), QString()), &corpId, &tenantId,
                            err, status))
        return QJsonObject();
    QSqlQuery q(db);
    // The value(n) indexes of the answer below follow this column order, so a column added in the
    // middle shifts them all.
    q.prepare(QStringLiteral("SELECT corp_id, tenant_id, quota_bytes, incomplete_upload_days, "
                             "pending_approval_file_days, completed_file_days, cross_node_capacity_wait_days, "
                             "created_at, updated_at FROM tenant_storage_policy WHERE tenant_id=? AND corp_id=?"));
    q.addBindValue(tenantId);
    q.addBindValue(corpId);
    if (!q.exec())
        return refuseJson(err, status, QStringLiteral("storage_policy_query_failed:") + q.lastError().text(), 500);
    if (!q.next())
        return refuseJson(err, status, QStringLiteral("storage_policy_not_found"), 404);
    if (status)
        *status = 200;
    // The tenant id and the quota go out as decimal text because a JSON number read as a double is
    // exact only up to 2^53. The day counts and timestamps stay far below that and remain numbers.
    return QJsonObject{{QStringLiteral("corpId"), q.value(0).toString()},
                       {QStringLiteral("tenantId"), QString::number(q.value(1).toLongLong())},
                       {QStringLiteral("storageQuotaBytes"), QString::number(q.value(2).toLongLong())},
                       {QStringLiteral("incompleteUploadDays"), q.value(3).toInt()},
                       {QStringLiteral("pendingApprovalFileDays"), q.value(4).toInt()},
                       {QStringLiteral("completedFileDays"), q.value(5).toInt()},
                       {QStringLiteral("crossNodeCapacityWaitDays"), q.value(6).toInt()},
                       {QStringLiteral("createdAt"), QJsonValue(q.value(7).toLongLong())},
                       {QStringLiteral("updatedAt"), QJsonValue(q.value(8).toLongLong())}};
}

// Handles a partial change: the stored row is read, the members present in the body are laid over
// it, the merged result is checked as a whole, and all five values are written back. The answer is
// then a fresh read through storagePolicy.
QJsonObject VyrnRetentionService::storagePolicyMod(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                   int* status)
{
    QString corpId;
    qint64 tenantId = 0;
    if (!resolveTenantScope(caller, retentionJsonText(body, QStringLiteral("corpId"), QString()), &corpId, &tenantId,
                            err, status))
        return QJsonObject();
    // Decides who may change the quota, which is narrower than who may call this route. In "multi"
    // mode it takes an admin of the platform plane, in "single" mode an admin of the tenant plane
    // with a tenant id of at least 1; under another mode nobody qualifies. A tenant's own admin on
    // a multi-tenant node can therefore change the day counts but not the quota.
    const bool nodeAdmin = caller.role == QLatin1String("admin") &&
                           (config.tenant.mode == QLatin1String("multi")
                                ? caller.plane == QLatin1String("platform")
                                : config.tenant.mode == QLatin1String("single") &&
                                      caller.plane == QLatin1String("tenant") && caller.tenantId >= 1);

    qint64 currentQuota = 0;
    int current[4] = {0, 0, 0, 0};
    {
        // The inner block ends this query before the UPDATE below runs, so no open read statement
        // is left on the connection.
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT quota_bytes, incomplete_upload_days, pending_approval_file_days, "
                                 "completed_file_days, cross_node_capacity_wait_days FROM tenant_storage_policy "
                                 "WHERE tenant_id=? AND corp_id=?"));
        q.addBindValue(tenantId);
        q.addBindValue(corpId);
        if (!q.exec())
            return refuseJson(err, status, QStringLiteral("storage_policy_query_failed:") + q.lastError().text(), 500);
        if (!q.next())
            return refuseJson(err, status, QStringLiteral("storage_policy_not_found"), 404);
        currentQuota = q.value(0).toLongLong();
        // Column 0 is the quota, hence the offset of one. The order of current must match
        // kDayKeys, the range checks and the UPDATE placeholders, since the values are paired by
        // position alone.
        for (int i = 0; i < 4; ++i)
            current[i] = q.value(i + 1).toInt();
    }

    static const char* const kDayKeys[4] = {"incompleteUploadDays", "pendingApprovalFileDays", "completedFileDays",
                                            "crossNodeCapacityWaitDays"};
    int days[4];
    // A missing key, null or a value of another kind falls back to the stored count. A body with
    // only completedFileDays 14 gives days[2] = 14 and leaves the other three as they were.
    for (int i = 0; i < 4; ++i)
        days[i] = retentionJsonInt(body, QString::fromLatin1(kDayKeys[i]), current[i]);
    const qint64 quota = retentionJsonInt64(body, QStringLiteral("storageQuotaBytes"), currentQuota);
    // The first count may be 1 to 7, the other three 1 to 30, and the quota at least 1. The merged
    // values are tested, so incompleteUploadDays 8 refuses the whole request even when its other
    // members are fine, and nothing is written.
    const bool valid = days[0] >= 1 && days[0] <= 7 && days[1] >= 1 && days[1] <= 30 && days[2] >= 1 && days[2] <= 30 &&
                       days[3] >= 1 && days[3] <= 30 && quota >= 1;
    if (!valid)
        return refuseJson(err, status, QStringLiteral("bad_storage_policy"), 400);
    // Values, not presence: sending the current quota back is no change.
    if (!nodeAdmin && body.contains(QStringLiteral("storageQuotaBytes")) && quota != currentQuota)
        return refuseJson(err, status, QStringLiteral("storage_quota_requires_node_admin"), 403);

    QSqlQuery u(db);
    u.prepare(QStringLiteral("UPDATE tenant_storage_policy SET quota_bytes=?, incomplete_upload_days=?, "
                             "pending_approval_file_days=?, completed_file_days=?, cross_node_capacity_wait_days=?, "
                             "updated_at=? WHERE tenant_id=? AND corp_id=?"));
    // For a caller who is not a node admin the stored quota is written back, whatever the body
    // held.
    u.addBindValue(nodeAdmin ? quota : currentQuota);
    for (int d : days)
        u.addBindValue(d);
    u.addBindValue(now());
    u.addBindValue(tenantId);
    u.addBindValue(corpId);
    if (!u.exec())
        return refuseJson(err, status, QStringLiteral("storage_policy_update_failed:") + u.lastError().text(), 500);
    // The row was found above, so no affected row means it went away or stopped matching in
    // between.
    if (u.numRowsAffected() < 1)
        return refuseJson(err, status, QStringLiteral("storage_policy_not_found"), 404);
    // The resolved corpId is passed on, not the caller's body, so the scope check of the read
    // settles on the tenant just updated. That read also sets *status.
    return storagePolicy(caller, QJsonObject{{QStringLiteral("corpId"), corpId}}, err, status);
}

// Builds the answer in layers for the caller's own tenant: the usage is required, while the
// cleanup plan and the inventory scan are added only when they exist.
QJsonObject VyrnRetentionService::storageStatus(const AuthUser& caller, QString* err, int* status)
{
    if (!requireTenantAdmin(caller, err, status))
        return QJsonObject();
    const qint64 tenantId = caller.tenantId;
    const QString corpId = !caller.corpId.isEmpty() ? caller.corpId : config.tenant.corpId;

    QString usageErr;
    QJsonObject out = VyrnStorageControlService(config, db).tenantUsage(tenantId, &usageErr);
    // An empty object is taken as the failure sign, with a general code standing in when no error
    // text came with it.
    if (out.isEmpty())
        return refuseJson(err, status, usageErr.isEmpty() ? QStringLiteral("storage_usage_failed") : usageErr, 500);
    out.insert(QStringLiteral("corpId"), corpId);

    QString planErr;
    const QJsonObject plan =
        VyrnContentLedgerService(config, db).readCleanupPlan(QString(), tenantId, corpId, &planErr);
    // A tenant that has no cleanup plan yet is a normal case, so that one code passes and the
    // answer just lacks lastCleanupPlan. Other errors end the request with 500.
    if (!planErr.isEmpty() && planErr != QLatin1String("cleanup_plan_not_found"))
        return refuseJson(err, status, planErr, 500);
    if (planErr.isEmpty() && !plan.isEmpty())
        out.insert(QStringLiteral("lastCleanupPlan"), plan);

    QSqlQuery q(db);
    // The highest id is the latest scan. COALESCE turns a timestamp that is still NULL into 0.
    q.prepare(
        QStringLiteral("SELECT scan_id, state, tracked_bytes, untracked_protected_bytes, conflict_bytes, "
                       "rows_scanned, COALESCE(updated_at,0), COALESCE(finished_at,0) FROM storage_inventory_scan "
                       "WHERE tenant_id=? AND corp_id=? ORDER BY id DESC LIMIT 1"));
    q.addBindValue(tenantId);
    q.addBindValue(corpId);
    if (status)
        *status = 200;
    // Without a scan row the answer ends here with status 200, and both storageInventory and
    // storageAccounting are absent.
    if (!q.exec() || !q.next())
        return out;
    const QString scanState = q.value(1).toString();
    out.insert(QStringLiteral("storageInventory"),
               QJsonObject{{QStringLiteral("scanId"), q.value(0).toString()},
                           {QStringLiteral("state"), scanState},
                           {QStringLiteral("registeredBytes"), QString::number(q.value(2).toLongLong())},
                           {QStringLiteral("untrackedProtectedBytes"), QString::number(q.value(3).toLongLong())},
                           {QStringLiteral("conflictBytes"), QString::number(q.value(4).toLongLong())},
                           {QStringLiteral("rowsScanned"), QJsonValue(q.value(5).toLongLong())},
                           {QStringLiteral("updatedAt"), QJsonValue(q.value(6).toLongLong())},
                           {QStringLiteral("finishedAt"), QJsonValue(q.value(7).toLongLong())}});

    const qint64 used = byteValue(out, QStringLiteral("usedBytes"));
    const qint64 registered = byteValue(out, QStringLiteral("registeredArtifactBytes"));
    const qint64 inventoryProtected = byteValue(out, QStringLiteral("inventoryProtectedBytes"));
    // Without a plan the object is empty and its state reads as empty text, so this is false.
    const bool planBuilding = plan.value(QStringLiteral("state")).toString() == QLatin1String("building");
    // The registered and untracked figures here come from the usage answer, while those in
    // storageInventory come from the scan row, so the two may differ. The plan figures are "0"
    // when there is no plan. otherBytes is what remains of the used bytes: 1000 used, 600
    // registered and 300 protected leave 100, while 600 and 500 would give -100 and are reported
    // as 0. A scan counts as complete only when it is "ready" and no plan is being built.
    out.insert(
        QStringLiteral("storageAccounting"),
        QJsonObject{
            {QStringLiteral("completeScan"), scanState == QLatin1String("ready") && !planBuilding},
            {QStringLiteral("registeredBytes"), QString::number(registered)},
            {QStringLiteral("reclaimableBytes"), QString::number(byteValue(plan, QStringLiteral("candidateBytes")))},
            {QStringLiteral("businessProtectedBytes"),
             QString::number(byteValue(plan, QStringLiteral("protectedBytes")))},
            {QStringLiteral("untrackedProtectedBytes"), QString::number(inventoryProtected)},
            {QStringLiteral("otherBytes"), QString::number(qMax<qint64>(0, used - registered - inventoryProtected))},
        });
    return out;
}
