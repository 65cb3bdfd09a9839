/*
 * Counts the jobs in backend_job by type and status, and separately the claims whose lease ends
 * after the given time.
 */
#include "jobs/vyrn_job_gauges.h"

bool readBackendJobGauges(const QSqlDatabase& db, qint64 now, VyrnJobGauges* out, QString* err)
{
    bool ok = vyrnReadGaugeQuery(
        db, QStringLiteral("SELECT job_type, status, COUNT(*) FROM backend_job GROUP BY job_type, status"), 2, false,
        &out->byKind, err);
    // An empty result counts as failure, since COUNT(*) returns a row even when it counts nothing.
    VyrnGaugeReadings claims;
    if (vyrnReadGaugeQuery(db,
                           QStringLiteral("SELECT COUNT(*) FROM backend_job WHERE claim_token IS NOT NULL AND "
                                          "claim_expires_at > %1")
                               .arg(now),
                           0, false, &claims, err) &&
        !claims.empty())
        out->claimsHeld = claims.front().value;
    else
        ok = false;
    return ok;
}
