// The end of a download the front proxy sent under a content lease the download decision took: the lease is
// released, a whole-file transfer of an artifact also releases the "prepared_ready" leases that kept that artifact
// for it, and the artifact is reclaimed when nothing holds it any more. Reads and writes processing_lease (and
// through the content ledger the artifact rows); never touches a file the transfer read.
#pragma once

#include <QSqlDatabase>
#include <QString>

struct VyrnConfig;

// Ends the front-proxy download lease `leaseId` (a lease of another kind, or none, is left alone and answers true):
// released with "download_complete" when `done`, else "download_ended". `wholeFile` when the transfer sent the
// whole file (a GET answered 200 without a range). False with *err on a database failure
// ("download_lease_lookup_failed:<db text>", "prepared_ready_release_failed:<db text>" or the ledger's code).
bool endFrontDownloadLease(const VyrnConfig& config, const QSqlDatabase& db, const QString& leaseId, bool done,
                           bool wholeFile, QString* err);
