// Antivirus scan decisions as the task flow sees them. The scan store and clamd are not part of this build: with
// antivirus switched off every file may pass; with it on nothing leaves unscanned (409 "virus_scan_unavailable").
// The public reason codes of scan refusals are complete.
#pragma once

#include "core/vyrn_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

class VyrnAntivirusService {
public:
    VyrnAntivirusService(const VyrnConfig& config, const QSqlDatabase& db);

    // Whether the task file may leave for download or transfer on its scan evidence. Callers preset *status to 200.
    bool checkTaskFileScanAllowed(qint64 filePk, QString* err, int* status, QJsonObject* evidence = nullptr);
    // Reuses the source file's clean scan for a cloned file. No scan store: "clone_scan_reuse_source_missing".
    bool reuseCloneScan(qint64 sourceTaskPk, qint64 sourceFilePk, qint64 clonedTaskPk, qint64 clonedFilePk,
                        QString* err = nullptr);
    // Records once per target that an acknowledged chunk could not be scanned. No scan store: nothing to record.
    bool recordPreScanContentUnavailable(qint64 taskPk, qint64 filePk, int chunkIndex, qint64 expectedLength,
                                         const QString& declaredSha256, QString* err = nullptr);

private:
    VyrnConfig config;
    QSqlDatabase db;
};

// The public antivirus reason code of an error code, or an empty text for codes that are no scan refusal.
QString isVirusScanBlockReasonCode(const QString& errorCode);
