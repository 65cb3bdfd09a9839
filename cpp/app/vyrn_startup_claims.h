// The claims an earlier process of this node held when it ended without letting them go (killed, crashed): let go
// at start-up, before any worker of this process runs, so that the work they hold goes on at once instead of after
// their expiry. Scan attempts, finalize claims, transfer claims, job claims and processing leases, each through its
// own service. A finalize claim is let go when it names an ended holder process or when its run scanned under one
// (claims taken before the claims named their holder). Whether a holder has ended is the instance registry's word
// (refreshed first: instances that stopped beating, or of this host whose process is gone, are ended there); claims
// of live instances (another server on the same database, on this host or not) and of other nodes are kept; so are
// the processing leases that stand for something outliving the process (a download the front proxy serves, a ready
// prepared copy).
#pragma once

#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

struct VyrnConfig;

// What start-up let go.
struct VyrnReleasedClaims {
    QList<qint64> scanAttempts;    // antivirus_scan_record ids, now error "antivirus_scan_owner_gone"
    QList<qint64> finalizeClaims;  // task_file ids, back to the pending pass
    QStringList transferClaims;    // "task:<pk>" or "task:<pk>/file:<pk>" of xfer_diagnostic
    QStringList jobClaims;         // backend_job job ids whose lease ended now
    QStringList processingLeases;  // processing_lease lease ids, now released "owner_process_gone"
    bool isEmpty() const
    {
        return scanAttempts.isEmpty() && finalizeClaims.isEmpty() && transferClaims.isEmpty() &&
               jobClaims.isEmpty() && processingLeases.isEmpty();
    }
};

// Lets go every kind it can, also after another kind failed; false with the first error. *released gets what was
// let go either way.
bool releaseEarlierProcessClaims(const VyrnConfig& config, const QSqlDatabase& db, VyrnReleasedClaims* released,
                                 QString* err);

// "scan_attempts=2 [4,9] finalize_claims=1 [12] transfer_claims=0 [] job_claims=1 [J1] processing_leases=0 []":
// the start-up log line's counts and ids.
QString releasedClaimsText(const VyrnReleasedClaims& released);
