// The archive service as finalize meets it: capturing a file's plain source before finalize removes it, and
// queuing a finished task for archiving. The archive jobs, records and their storage are not part of this build
// yet (the archive subsystem replaces both bodies and keeps these signatures): a capture that the frozen plan
// needs and the enqueue refuse with a code of their own instead of pretending to archive.
#pragma once

#include "core/vyrn_config.h"

#include <QSqlDatabase>
#include <QString>

class VyrnArchiveService {
public:
    VyrnArchiveService(const VyrnConfig& config, const QSqlDatabase& db);  // the configuration outlives it
    VyrnArchiveService(const VyrnConfig&&, const QSqlDatabase&) = delete;

    // A file whose frozen archive stage does not apply: nothing to keep, logged as "archive.capture.skipped",
    // true. A file that will be archived: "archive_root_not_configured" (no archive storage in this build).
    bool captureArchiveSourceBeforePlainFinalRemoval(qint64 taskPk, qint64 filePk, const QString& finalPath,
                                                     const QString& sha256, QString* err);
    // "archive_not_built" until the archive jobs exist.
    bool enqueueArchiveTask(qint64 taskPk, const QString& triggerReason, QString* err, bool retry = false);

private:
    const VyrnConfig& config;
    QSqlDatabase db;
};
