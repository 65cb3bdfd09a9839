// What happens to approval attachments after their request is finally decided, and the scan outcomes of a commit
// of materials that were lost with its rolled-back transaction. Writes legal_hold, material_expires_at and
// updated_at of attachment rows (never of notes) and expires_at and updated_at of their approval references;
// reads audit_retention_policy. The scan records are the antivirus service's.

#include "approval/vyrn_approval.h"
#include "approval/vyrn_approval_sql.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_statement.h"

#include <limits>

namespace
{

constexpr qint64 kDaySeconds = 86400;
// 604800 seconds, counted from a row's created_at and not from the decision.
constexpr qint64 kRejectedKeepSeconds = 7 * kDaySeconds;

// The first row by category (material, approval, audit), then the tenant's own before one without tenant, then
// the newest, then the highest id.
const QString kPolicySql = QStringLiteral(
    "SELECT retention_days, legal_hold FROM audit_retention_policy WHERE corp_id=? AND (tenant_id=? OR tenant_id IS "
    "NULL) AND category IN ('approval_material','approval','audit') AND severity='*' AND sensitivity_level='*' "
    "ORDER BY CASE category WHEN 'approval_material' THEN 0 WHEN 'approval' THEN 1 ELSE 2 END, "
    "CASE WHEN tenant_id IS NULL THEN 1 ELSE 0 END, updated_at DESC, id DESC LIMIT 1");

// Both updates append this condition last, so their value lists must end with the tenant and then
// the request id.
const QString kAttachmentsOfRequest = QStringLiteral("tenant_id=? AND request_id=? AND material_kind='attachment'");

}  // namespace

// Copies each attachment's expiry to its reference, NULL for a held row included. The placeholders
// take the request, the update time, the tenant twice and the request again.
const QString approval_sql::approvalReferenceRetentionSql = QStringLiteral(
    "UPDATE content_reference SET expires_at=(SELECT m.material_expires_at FROM approval_material m WHERE "
    "m.tenant_id=content_reference.tenant_id AND m.request_id=? AND m.material_kind='attachment' AND "
    "m.material_id=content_reference.reference_key ORDER BY m.id DESC LIMIT 1), updated_at=? "
    "WHERE tenant_id=? AND reference_type='approval' AND reference_key IN (SELECT material_id FROM "
    "approval_material WHERE tenant_id=? AND request_id=? AND material_kind='attachment')");

// Opens no transaction itself: when the second update fails, the first one stands unless the
// caller rolls back.
bool VyrnApprovalService::applyMaterialRetention(const QSqlDatabase& connection, const QString& corpId, qint64 tenantId,
                                                 const QString& requestId, const QString& decision, qint64 decidedAt,
                                                 QString* err, int* status)
{
    const bool approved = decision == QLatin1String("approved");
    if (requestId.isEmpty() ||
        (!approved && decision != QLatin1String("rejected") && decision != QLatin1String("canceled")))
        return refuse(err, status, QStringLiteral("approval_material_retention_bad_decision"), 500);

    QVariantList values;
    QString update;
    if (approved) {
        // These defaults hold when no policy row matches: one year and no hold.
        qint64 days = 365;
        bool hold = false;
        VyrnStatement policy(connection, kPolicySql);
        if (!approval_sql::run(policy, {corpId, tenantId}))
            return refuse(
                err, status,
                QStringLiteral("approval_material_retention_policy_failed:") + approval_sql::errorText(policy), 500);
        if (policy->next()) {
            // A stored 0, negative number or NULL becomes one day.
            days = qMax<qint64>(policy->value(0).toLongLong(), 1);
            hold = policy->value(1).toLongLong() != 0;
        }
        // A hold is added here but never lifted. SET expressions read the row as it was before the
        // update, so the expiry must test the new hold itself; that is why the flag is bound
        // twice.
        update = QStringLiteral("UPDATE approval_material SET legal_hold=CASE WHEN legal_hold=1 OR ?=1 THEN 1 ELSE 0 "
                                "END, material_expires_at=CASE WHEN legal_hold=1 OR ?=1 THEN NULL ELSE CAST(? AS BIGINT) END, "
                                "updated_at=? WHERE ") +
                 kAttachmentsOfRequest;
        // The limit is tested by division because the product could overflow. With a decision at
        // 1000000 and 30 days, the expiry is 1000000 + 2592000 = 3592000.
        const qint64 keep = days > (std::numeric_limits<qint64>::max() - decidedAt) / kDaySeconds
                                ? std::numeric_limits<qint64>::max()
                                : decidedAt + days * kDaySeconds;
        values = {hold ? 1 : 0, hold ? 1 : 0, keep, decidedAt, tenantId, requestId};
    } else {
        // The expiry can be shortened but not extended. For a row created at 1000000 the limit is
        // 1604800: an expiry of 3592000 is cut to that, one of 1200000 stays, and a held row gets
        // NULL.
        update = QStringLiteral("UPDATE approval_material SET material_expires_at=CASE WHEN legal_hold=1 THEN NULL "
                                "WHEN material_expires_at IS NULL OR material_expires_at>created_at+? THEN "
                                "created_at+? ELSE material_expires_at END, updated_at=? WHERE ") +
                 kAttachmentsOfRequest;
        values = {kRejectedKeepSeconds, kRejectedKeepSeconds, decidedAt, tenantId, requestId};
    }
    {
        VyrnStatement st(connection, update);
        if (!approval_sql::run(st, values))
            return refuse(err, status,
                          QStringLiteral("approval_material_retention_update_failed:") + approval_sql::errorText(st),
                          500);
    }
    // Must follow the update above, because it reads the material_expires_at values just written.
    VyrnStatement align(connection, approval_sql::approvalReferenceRetentionSql);
    if (!approval_sql::run(align, {requestId, decidedAt, tenantId, tenantId, requestId}))
        return refuse(err, status,
                      QStringLiteral("approval_material_reference_retention_failed:") + approval_sql::errorText(align),
                      500);
    return true;
}

// Hands the outcomes one by one to the antivirus service and stops at the first failure; entries
// handled before it are not undone here. An empty list succeeds with status 200.
bool persistDeferredAntivirusScans(VyrnApprovalService& service, const AuthUser& caller, const QString& approvalType,
                                   const QString& targetType, const QString& targetId,
                                   const QList<DeferredApprovalMaterialScan>& deferredScans, QString* err, int* status)
{
    if (status)
        *status = 200;
    if (deferredScans.isEmpty())
        return true;
    const VyrnApprovalService::Hooks hooks = VyrnApprovalService::hooksForTesting();
    // A set hook replaces the service for the whole list.
    if (hooks.persistDeferredScans) {
        QString code;
        int codeStatus = 200;
        if (hooks.persistDeferredScans(deferredScans, &code, &codeStatus))
            return true;
        // A status below 400 is turned into 500, so that a failure does not go out with a success
        // status.
        return refuse(err, status, code.isEmpty() ? QStringLiteral("antivirus_deferred_scan_persist_failed") : code,
                      codeStatus >= 400 ? codeStatus : 500);
    }
    VyrnAntivirusService antivirus(service.configuration(), service.database());
    for (const DeferredApprovalMaterialScan& entry : deferredScans) {
        QString code;
        int codeStatus = 200;
        if (!antivirus.persistDeferredApprovalMaterialScan(caller, approvalType, targetType, targetId, entry, &code,
                                                           &codeStatus))
            return refuse(err, status, code.isEmpty() ? QStringLiteral("antivirus_deferred_scan_persist_failed") : code,
                          codeStatus >= 400 ? codeStatus : 500);
    }
    return true;
}
