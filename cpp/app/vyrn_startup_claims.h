// The claims an earlier process of this node held when it ended without letting them go (killed, crashed): let go
// at start-up, before any worker of this process runs, so that the work they hold goes on at once instead of after
// their expiry. Scan attempts, the finalize claims of the runs that scanned under them, and transfer claims, each
// through its own service. The kinds that name no owner process (job claims, processing leases, a finalize claim
// whose run died before its scan) are left to their expiry.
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
    bool isEmpty() const { return scanAttempts.isEmpty() && finalizeClaims.isEmpty() && transferClaims.isEmpty(); }
};

// Lets go every kind it can, also after another kind failed; false with the first error. *released gets what was
// let go either way.
bool releaseEarlierProcessClaims(const VyrnConfig& config, const QSqlDatabase& db, VyrnReleasedClaims* released,
                                 QString* err);

// "scan_attempts=2 [4,9] finalize_claims=1 [12] transfer_claims=0 []": the start-up log line's counts and ids.
QString releasedClaimsText(const VyrnReleasedClaims& released);
