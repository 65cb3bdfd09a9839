/*
 * Releases, kind by kind, the claims whose holder the instance registry counts as ended, and
 * reports them as gauges and as text. The registry refresh comes first and is the one step whose
 * failure ends the run; after it a failed step only makes the result false. Scan attempts are
 * expired before finalize claims are released, because the files of the attempts just expired join
 * the list of finalize candidates.
 */
#include "app/vyrn_startup_claims.h"

#include "app/vyrn_server_instance_heartbeat.h"
#include "core/vyrn_config.h"
#include "core/vyrn_metrics.h"
#include "jobs/vyrn_job_service.h"
#include "security/vyrn_antivirus.h"
#include "storage/vyrn_content_ledger.h"
#include "task/vyrn_task.h"
#include "xfer/vyrn_xfer_service.h"

#include <algorithm>

namespace {

QString idList(const QList<qint64>& ids)
{
    QStringList texts;
    for (const qint64 id : ids)
        texts << QString::number(id);
    return texts.join(QLatin1Char(','));
}

// Keeps the earliest non-empty error: once err holds a text, later ones are dropped. This relies
// on the caller clearing err before the first step.
void keepFirst(QString* err, const QString& text)
{
    if (err && err->isEmpty())
        *err = text;
}

}  // namespace

bool releaseEarlierProcessClaims(const VyrnConfig& config, const QSqlDatabase& db, VyrnReleasedClaims* released,
                                 QString* err)
{
    VyrnReleasedClaims out;
    if (err)
        err->clear();
    bool ok = true;

    // The registry decides whose claims have ended: a live instance of this node keeps its claims, whichever host
    // it runs on. Without a fresh view of it nothing is let go; the claims then wait for their expiry.
    QString stepErr;
    if (!refreshServerInstances(config, db, nullptr, &stepErr)) {
        keepFirst(err, stepErr);
        // The empty result replaces whatever the caller's struct held, so that a failed refresh
        // leaves no ids of an earlier call in it.
        if (released)
            *released = out;
        return false;
    }

    QList<VyrnAntivirusService::ExpiredScanAttempt> expired;
    stepErr.clear();
    if (!VyrnAntivirusService(config, db).expireScansOfEndedProcesses(&expired, &stepErr)) {
        ok = false;
        keepFirst(err, stepErr);
    }
    // A file's finalize claim names its holder process; one taken before claims did is known by the run's scan
    // attempt: a live one ended just now, or a finished one the run began after its claim.
    QList<qint64> claimedFiles;
    stepErr.clear();
    if (!VyrnTaskService(config, db).claimedFilesOfEndedProcesses(&claimedFiles, &stepErr)) {
        ok = false;
        keepFirst(err, stepErr);
    }
    QList<qint64> scannedFiles;
    stepErr.clear();
    if (!VyrnAntivirusService(config, db).claimedFilesScannedByEndedProcesses(&scannedFiles, &stepErr)) {
        ok = false;
        keepFirst(err, stepErr);
    }
    // An attempt whose filePk is 0 or less still counts as a released scan but adds no finalize
    // candidate.
    for (const VyrnAntivirusService::ExpiredScanAttempt& attempt : expired) {
        out.scanAttempts << attempt.scanId;
        if (attempt.filePk > 0)
            scannedFiles << attempt.filePk;
    }
    // Merges the two lists without repeats: claimed 7,3 and scanned 3,9,9 become 7,3,9 and,
    // sorted, 3,7,9. The test looks at the growing list, so a file scanned twice enters once.
    for (const qint64 filePk : std::as_const(scannedFiles)) {
        if (!claimedFiles.contains(filePk))
            claimedFiles << filePk;
    }
    std::sort(claimedFiles.begin(), claimedFiles.end());
    stepErr.clear();
    // The list holds candidates only; the ids reported as released are those the service puts in
    // out.finalizeClaims. Without candidates the service is not called.
    if (!claimedFiles.isEmpty() &&
        !VyrnTaskService(config, db).releaseInterruptedFinalizeClaims(claimedFiles, &out.finalizeClaims, &stepErr)) {
        ok = false;
        keepFirst(err, stepErr);
    }

    stepErr.clear();
    if (!VyrnXferService(config, db).releaseClaimsOfEndedProcesses(&out.transferClaims, &stepErr)) {
        ok = false;
        keepFirst(err, stepErr);
    }

    stepErr.clear();
    if (!VyrnJobService(db, config.nodeId).releaseClaimsOfEndedProcesses(&out.jobClaims, &stepErr)) {
        ok = false;
        keepFirst(err, stepErr);
    }

    stepErr.clear();
    if (!VyrnContentLedgerService(config, db).releaseLeasesOfEndedProcesses(&out.processingLeases, &stepErr)) {
        ok = false;
        keepFirst(err, stepErr);
    }
    // Also reached after a failed step, whose gauge then shows what its service had listed. A kind
    // with nothing released is set to 0.
    const std::pair<const char*, qsizetype> kinds[] = {
        {"scan_attempt", out.scanAttempts.size()},     {"finalize", out.finalizeClaims.size()},
        {"transfer", out.transferClaims.size()},       {"backend_job", out.jobClaims.size()},
        {"processing_lease", out.processingLeases.size()}};
    for (const auto& [kind, count] : kinds) {
        vyrnMetricGauge("zulvas_startup_claims_released", "Claims of an earlier process released at this start-up.",
                        {{"kind", kind}})
            .set(double(count));
    }
    if (released)
        *released = out;
    return ok;
}

QString releasedClaimsText(const VyrnReleasedClaims& released)
{
    // Each arg fills the lowest-numbered marker still left, so the calls must keep the order of
    // the text, count before ids. %10 is read as marker ten, not as %1 followed by a zero.
    return QStringLiteral("scan_attempts=%1 [%2] finalize_claims=%3 [%4] transfer_claims=%5 [%6] job_claims=%7 [%8] "
                          "processing_leases=%9 [%10]")
        .arg(released.scanAttempts.size())
        .arg(idList(released.scanAttempts))
        .arg(released.finalizeClaims.size())
        .arg(idList(released.finalizeClaims))
        .arg(released.transferClaims.size())
        .arg(released.transferClaims.join(QLatin1Char(',')))
        .arg(released.jobClaims.size())
        .arg(released.jobClaims.join(QLatin1Char(',')))
        .arg(released.processingLeases.size())
        .arg(released.processingLeases.join(QLatin1Char(',')));
}
