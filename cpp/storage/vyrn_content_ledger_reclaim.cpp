// Reclaim of one artifact's stored bytes. Until the eligibility rules and the two-step delete exist, nothing is
// ever reclaimed: leaving bytes on disk is always safe, deleting them on a wrong rule is not.
#include "storage/vyrn_content_ledger.h"

bool VyrnContentLedgerService::reclaimArtifact(qint64 artifactId, const QString& runId, ContentReclaimCheck* check,
                                               QString* err, qint64 tenantId, int plannedVersion,
                                               const QString& plannedType, const QString& plannedLocatorDigest)
{
    Q_UNUSED(runId);
    Q_UNUSED(tenantId);
    Q_UNUSED(plannedVersion);
    Q_UNUSED(plannedType);
    Q_UNUSED(plannedLocatorDigest);
    if (err)
        err->clear();
    if (check) {
        *check = ContentReclaimCheck();
        check->artifactId = artifactId;
        check->protectedReasons = {QStringLiteral("reclaim_not_built")};
    }
    return true;
}
