// Storage volume control: the recovery pass over the storage volumes, the record of a volume that ran out
// of space, the release of reservations held by failed tasks and the check whether every volume takes
// writes. This build carries no volume probing yet: every operation succeeds without touching a file or
// a table (all volumes take writes, nothing to release), and a test seam makes them fail instead.
#pragma once

#include "core/vyrn_config.h"

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

class VyrnStorageControlService {
public:
    // Built on the stack for one call over the caller's connection; an invalid (default-constructed)
    // handle is accepted, as the recovery pass must also run when the database cannot be opened.
    VyrnStorageControlService(const VyrnConfig& config, const QSqlDatabase& db);

    // One recovery pass; false with the error text in *err (may be null) when a step fails.
    bool runRecoveryPass(QString* err);
    // Records that the volume of that role failed for lack of space or metadata. Process-wide state,
    // kept under its own lock (the report may come from any request thread). Empty codes are ignored.
    void reportSpaceFailure(const QString& volumeRole, const QString& code);
    // Releases up to limit reservations still held by tasks in the error state: the number handled, or a
    // negative value with the error text in *err (may be null).
    int reconcileTerminalReservations(int limit, QString* err);
    // True when the database, data, system and archive volumes all take writes (despite the name, the
    // callers run their write-heavy passes only on true); false when any of them is blocked.
    bool anyVolumeNeedsRecovery();

    // Test seam, process-wide. A non-empty code makes runRecoveryPass and reconcileTerminalReservations
    // fail with it and anyVolumeNeedsRecovery answer false; an empty code restores success.
    static void setFailureCodeForTesting(const QString& code);
    // The reports received since the last reset, each "<volume role>:<code>", oldest first.
    static QStringList reportedSpaceFailuresForTesting();
    // Number of recovery passes run since the last reset.
    static int recoveryPassCountForTesting();
    // Clears the failure code, the reports and the pass count.
    static void resetForTesting();

private:
    VyrnConfig config;
    QSqlDatabase db;
};
