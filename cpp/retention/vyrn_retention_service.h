// Retention, legal holds and exports as the background jobs call them: export scheduling, the audit retention and
// content cleanup schedulers, and the pending export runner. This build carries no retention rules or export jobs
// yet: every pass finds nothing to do and answers 0 without touching a table; a process-wide test seam makes any of
// them fail instead.
#pragma once

#include "core/vyrn_config.h"

#include <QSqlDatabase>
#include <QString>

class VyrnRetentionService {
public:
    VyrnRetentionService(const VyrnConfig& config, QSqlDatabase db);

    // Each answers the number of items handled (0 or more), or a negative value with the error text in *err
    // (may be null).
    int scheduleAuditExports(QString* err);
    int scheduleLogExports(QString* err);
    int runAuditRetentionScheduler(QString* err);
    int runContentCleanupScheduler(QString* err);
    int runPendingExports(const QString& workerName, int limit, QString* err);

    // Test seam, process-wide: the operations are named as their member functions ("scheduleAuditExports", ...).
    // A non-empty code makes that operation answer -1 with it; an empty code restores its success.
    static void setFailureCodeForTesting(const QString& operation, const QString& code);
    // Calls of the operation since the last reset.
    static int callCountForTesting(const QString& operation);
    // Clears every failure code and count.
    static void resetForTesting();

private:
    int answer(const char* operation, QString* err) const;

    VyrnConfig config;
    QSqlDatabase db;
};
