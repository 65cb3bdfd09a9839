// Retention, legal holds and exports: the service every retention route and job builds on the stack from a
// configuration copy and the caller's connection (it opens none but the one a task-log export renews its lease
// through beside its read transaction), with the gates its operations repeat in their own code, the request getters
// and validators of the retention vocabularies, the per-corp settings slot claim and the text helpers of the CSV
// writers. Audit retention rules, legal holds, the retention pass, the
// export settings, the audit and task-log exports, the export download checks, the storage policy and status, the
// content lifecycle expiry with its cleanup plans and history pruning, and the user cache live here too.
#pragma once

#include "core/vyrn_common.h"
#include "core/vyrn_config.h"

#include <QJsonObject>
#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <functional>

class QMutex;
class QUrlQuery;
struct VyrnAuditSearchFilter;
struct VyrnExportDownload;
struct VyrnExportFileClaim;
struct VyrnHttpResponse;
struct VyrnTaskLogFilter;

// One stored retention rule as the pass applies it.
struct AuditRetentionRule {
    QString category;
    QString severity;
    QString sensitivityLevel;
    int retentionDays = 0;
    qint64 id = 0;
};

// One active legal hold as the pass applies it.
struct AuditLegalHoldRule {
    QString category;
    QString severity;
    QString sensitivityLevel;
    QString eventType;
    qint64 createdFrom = 0;
    qint64 createdUntil = 0;
};

// The per-corp settings tables whose row a tenant claims.
enum class RetentionSettingsTable { AuditExportJob, LogExportJob };

class VyrnRetentionService {
public:
    VyrnRetentionService(const VyrnConfig& config, QSqlDatabase db);

    // Gates. Each answers true when the caller passes; otherwise the code in *err and the status in *status (both
    // may be null) and false.
    bool requirePermission(const AuthUser& caller, const QString& key, QString* err, int* status) const;
    // The caller's own tenant only; no database access; *status untouched on success.
    bool resolveOwnTenantScope(const AuthUser& caller, const QString& requestedCorpId, QString* corpId,
                               qint64* tenantId, QString* err, int* status) const;
    // A platform administrator of a multi-tenant node names an active tenant; everybody else must be the
    // administrator of their own tenant.
    bool resolveTenantScope(const AuthUser& caller, const QString& requestedCorpId, QString* corpId, qint64* tenantId,
                            QString* err, int* status) const;
    bool requireTenantOrPlatformAdmin(const AuthUser& caller, QString* err, int* status) const;
    bool requireTenantAdmin(const AuthUser& caller, QString* err, int* status) const;

    // Audit retention rules: the tenant's rules (the three defaults made on first read) and the change of one rule.
    QJsonObject retentionPolicy(const AuthUser& caller, QString* err, int* status);
    QJsonObject retentionPolicyMod(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);

    // Legal holds on audit records.
    QJsonObject auditLegalHoldCreate(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject auditLegalHoldRelease(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject auditLegalHoldSearch(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);

    // One retention pass over a tenant's audit events and alert records. A dry run counts only and reads without
    // holding the write lock; an executing pass deletes the candidates of one slice (batchLimit, clamped to
    // 100..5000) in one write transaction and moves the tenant's cursor. The 13-member result, or an empty object
    // with *err set and nothing changed.
    QJsonObject runAuditRetention(qint64 tenantId, const QString& corpId, const QString& origin, qint64 userId,
                                  bool execute, int batchLimit, QString* err);
    QJsonObject auditRetentionDryRun(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject auditRetentionStatus(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);

    // Storage policy (read and change) and the tenant's storage status.
    QJsonObject storagePolicy(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject storagePolicyMod(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject storageStatus(const AuthUser& caller, QString* err, int* status);
    // Content cleanup plans: a dry run builds or resumes the tenant's manual plan after an expiry pass, execute runs
    // a ready plan after the confirmation word, status lists the tenant's plans and its latest inventory scan.
    QJsonObject contentCleanupDryRun(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject contentCleanupExecute(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject contentCleanupStatus(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    // The caller's derived copies held by their download and preview leases, and their release.
    QJsonObject userCacheSummary(const AuthUser& caller, QString* err, int* status);
    QJsonObject userCacheClear(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject auditExportJob(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject auditExportJobMod(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject auditExportRun(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject exportJobResult(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject logExportJob(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject logExportJobMod(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject logExportRun(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    VyrnHttpResponse auditExport(const AuthUser& caller, const QUrlQuery& query);
    VyrnHttpResponse logExport(const AuthUser& caller, const QUrlQuery& query);

    // Export settings of a tenant: the settings answer (the 10-member default when the corp has no row; no row is
    // made) with the newest job of the kind merged in; the default row made when missing.
    QJsonObject auditExportJobSettings(qint64 tenantId, const QString& corpId, QString* err, int* status);
    QJsonObject logExportJobSettings(qint64 tenantId, const QString& corpId, QString* err, int* status);
    bool ensureAuditExportJob(const QString& corpId, qint64 tenantId, QString* err, int* status);
    bool ensureLogExportJob(const QString& corpId, qint64 tenantId, QString* err, int* status);

    // Audit export. Queuing records the snapshot (the tenant's highest audit event id) in the payload; the key of
    // the queued job in *jobKey, or an empty key when a scheduled export was not due. The writer streams the
    // tenant's system events up to the snapshot into a new CSV file of the directory, calling progress (when set)
    // at most once a minute while it writes; progress answering false stops the write with its error, and no file
    // remains. A run claims the job, renews the claim through that progress while the file is written, records the
    // outcome on the settings row and in the audit trail, and finishes the job. A run whose claim was taken over
    // while it wrote stops there and leaves the settings, the audit trail and the job to the new holder.
    bool queueAuditExport(qint64 tenantId, const QString& corpId, bool force, const VyrnAuditSearchFilter* filter,
                          QString* jobKey, QString* err);
    bool writeAuditExportCsv(qint64 tenantId, const QString& corpId, const QString& exportDir, qint64 snapshotId,
                             QString* filePath, QJsonObject* result, const VyrnAuditSearchFilter& filter, QString* err,
                             const std::function<bool(QString* err)>& progress = {});
    bool runAuditExportJob(qint64 tenantId, const QString& corpId, const QString& idempotencyKey, bool forced,
                           const QString& workerId, QString* err);
    bool queueScheduledAuditExport(qint64 tenantId, const QString& corpId, bool force, QString* err);

    // Task-log export. Queuing records the nine high-water ids in the payload's snapshot; the key of the queued job
    // in *idempotencyKeyOut, or an empty key when a scheduled export was not due. A run claims the job, writes the
    // file, records the outcome on the settings row (a failure keeps the last file) and in the audit trail, and
    // finishes the job; it receives the job's payload text.
    bool queueLogExport(qint64 tenantId, const QString& corpId, bool force, const VyrnTaskLogFilter* filter,
                        QString* idempotencyKeyOut, QString* err);
    bool runLogExportJob(qint64 tenantId, const QString& corpId, const QString& idempotencyKey, bool forced,
                         const QString& payloadJson, const QString& workerId, QString* err);
    bool queueScheduledLogExport(qint64 tenantId, const QString& corpId, bool force, QString* err);
    // Task-log export file: the tenant's tasks matching the filter, newest first, each with its ledger timeline,
    // every source bounded by the snapshot's high-water ids and read in one read transaction. On failure no file
    // remains under its final name; *filePathOut gets the absolute path, *resultOut the export result. `progress`,
    // when given, is called between tasks at most once a renewal interval; its false stops the write with its error.
    bool writeLogExportCsv(qint64 tenantId, const QString& corpId, const QString& exportDir,
                           const VyrnTaskLogFilter& filter, const QJsonObject& snapshot, QString* filePathOut,
                           QJsonObject* resultOut, QString* err,
                           const std::function<bool(QString* err)>& progress = {});
    // Due jobs of the kind, at most limit (10 below 1): the runs that succeeded (nothing to claim counts), or -1
    // when the list cannot be read. Jobs whose lease ran out on their last attempt are ended as dead first.
    int runPendingAuditExports(const QString& workerId, int limit, QString* err);
    int runPendingLogExports(const QString& workerId, int limit, QString* err);

    // The download check of a finished export job: the database steps (permission, scope, job, directory, name)
    // into *claim, then the file checks of verifyExportFile. Status 200 on success.
    bool exportJobDownloadClaim(const AuthUser& caller, const QString& corpId, const QString& jobId,
                                VyrnExportFileClaim* claim, QString* err, int* status);
    bool exportJobDownload(const AuthUser& caller, const QString& corpId, const QString& jobId, VyrnExportDownload* out,
                           QString* err, int* status);

    // Background passes. Each answers the number of items handled (0 or more), or a negative value with the error
    // text in *err (may be null). The retention scheduler runs one executing pass per active tenant and answers the
    // number of tenants that succeeded, or -1 when every tenant failed.
    int scheduleAuditExports(QString* err);
    int scheduleLogExports(QString* err);
    int runAuditRetentionScheduler(QString* err);
    // Under the cleanup plan mutex: history pruning, the expiry pass, then a background plan built (and executed
    // once ready) per active tenant. The tenants handled, 0 when the lifecycle switch is off, -1 on failure.
    int runContentCleanupScheduler(QString* err);
    // Finished plans and inventory scans beyond the newest 100 per scope (at most 256 of each per run) deleted in
    // one transaction, then at most 16384 free pages vacuumed. Refuses a file without incremental auto-vacuum.
    bool pruneContentLifecycleHistory(QString* err);
    // The same rows on PostgreSQL, whose autovacuum gives their room back: no page vacuum, no auto-vacuum check.
    bool pruneContentLifecycleHistoryRows(QString* err);
    // One node-wide expiry pass on the connection (the caller holds contentCleanupPlanMutex): leases, references
    // and artifacts past their windows, then at most 1000 expired tasks from the stored cursor on.
    bool runContentLifecycleExpiry(QSqlDatabase connection, QString* err);
    // The pass again while the database reports itself busy or locked: at most 6 attempts, sleeping 50 ms times the
    // attempts made. Clears *err on success.
    bool runContentLifecycleExpiryWithRetry(QSqlDatabase connection, QString* err);
    int runPendingExports(const QString& workerName, int limit, QString* err);

    // Test seam, process-wide: the background passes are named as their member functions ("scheduleAuditExports",
    // ...). A non-empty code makes that pass answer -1 with it before doing anything; an empty code restores it.
    static void setFailureCodeForTesting(const QString& operation, const QString& code);
    // Calls of the pass since the last reset.
    static int callCountForTesting(const QString& operation);
    // Clears every failure code and count.
    static void resetForTesting();
    // The clock of the retention operations (Unix seconds); 0 restores the system clock.
    static void setClockForTesting(qint64 now);
    // Runs before every expiry attempt of the retry wrapper (false fails the attempt with its text), and replaces
    // its sleep; null restores each.
    static void setContentLifecycleExpiryRetryForTesting(std::function<bool(int attempt, QString* err)> attempt,
                                                         std::function<void(int ms)> sleeper);
    // The clock the export writers read to pace their progress calls (Unix seconds); null restores the system
    // clock.
    static void setExportProgressClockForTesting(qint64 (*clock)());
    // Runs inside contentCleanupExecute before it answers (null: nothing); lets tests hold one execution.
    static void setContentCleanupHookForTesting(std::function<void()> hook);
    // Replaces the task ledger of the log export file (null: the real ledger); an error text fails the file.
    static void
    setTaskLedgerForTesting(std::function<QJsonObject(qint64 taskPk, const QString& taskId, QString* err)> ledger);

  private:
    // One scheduler pass of an export kind: its pending jobs first, then a scheduled job for every tenant whose
    // settings row (in `table`) is enabled; failures are joined into *err while the other tenants go on.
    int scheduleExports(const QString& table, const QString& queryFailedPrefix,
                        int (VyrnRetentionService::*runPending)(const QString&, int, QString*),
                        bool (VyrnRetentionService::*queueScheduled)(qint64, const QString&, bool, QString*),
                        QString* err);
    int answer(const char* operation, QString* err) const;
    static qint64 now();
    QJsonObject exportJobSettings(RetentionSettingsTable table, qint64 tenantId, const QString& corpId, QString* err,
                                  int* status);
    bool ensureExportJob(RetentionSettingsTable table, const QString& corpId, qint64 tenantId, QString* err,
                         int* status);
    QJsonObject exportJobSettingsRead(RetentionSettingsTable table, const AuthUser& caller, const QJsonObject& body,
                                      QString* err, int* status);
    QJsonObject exportJobMod(RetentionSettingsTable table, const AuthUser& caller, const QJsonObject& body,
                             QString* err, int* status);

    VyrnConfig config;
    QSqlDatabase db;
};

// Request getters: a missing key, null, or a value of another kind gives the default.
// A string trimmed; a number as the decimal text of its integer part (out of the 64-bit range: the default).
QString retentionJsonText(const QJsonObject& body, const QString& key, const QString& def);
// A whole number within int, or a trimmed base-10 string that fits.
int retentionJsonInt(const QJsonObject& body, const QString& key, int def);
// A number from 0 below 2^63 truncated, or a trimmed base-10 string (sign allowed).
qint64 retentionJsonInt64(const QJsonObject& body, const QString& key, qint64 def);
// A boolean; a whole number within int (non-zero is true, other numbers false); "true"/"1"/"yes" and
// "false"/"0"/"no" (trimmed, any case).
bool retentionJsonBool(const QJsonObject& body, const QString& key, bool def);
// The fully decoded value of the query item, trimmed; empty when absent.
QString retentionQueryText(const QUrlQuery& query, const QString& key);

// The retention vocabularies, compared exactly.
bool isRetentionCategory(const QString& text, bool wildcardAllowed);
bool isRetentionSeverity(const QString& text);
bool isRetentionSensitivity(const QString& text);

// Claims the corp's row of the table for the tenant inside the caller's transaction: no row or a row of the same
// tenant passes, a row without tenant is adopted, a row of another tenant gives the mismatch code with 409.
bool backfillTenantSlot(QSqlDatabase db, RetentionSettingsTable table, const QString& corpId, qint64 tenantId,
                        const QString& mismatchCode, QString* err, int* status);

QString retentionCompactJson(const QJsonObject& object);
// One CSV field: quotes doubled, the field quoted when it holds a comma, quote, CR or LF. Nothing else changes.
QString csvField(const QString& text);
// Trimmed, lower-cased, empty items dropped; SHA-256 hex as Base58; first occurrences kept; joined with ";".
QString joinHashesBase58(const QStringList& items);
QString userNodeLabel(const QString& user, const QString& node);
// True when already known, else when the schema version is 78 or later.
bool contentLifecycleSchemaReady(bool alreadyKnown, QSqlDatabase db);
// The history prune statement with its two parameters (100 entries kept, 256 rows at most).
bool runHistoryPruneStatement(QSqlDatabase db, const QString& sql, const QString& failureCode, int* deletedRows,
                              QString* err);
// The first column of the first row; the bare failure code when there is no row.
bool queryHistoryScalar(QSqlDatabase db, const QString& sql, qint64* value, const QString& failureCode, QString* err);

// The six set-based statements of the content lifecycle expiry pass, in their order (":now" bound), for checks of
// their query plans.
QStringList contentLifecycleExpiryStatements();
// The number of tasks the pass would consider expired (":now" bound), by the conditions of its batch.
QString contentLifecycleExpiredTaskCountStatement();

// The one process-wide mutex of the content cleanup plans.
QMutex& contentCleanupPlanMutex();

// The rules of a tenant in ascending id order (rows without tenant are not loaded).
bool loadAuditRetentionPolicies(QSqlDatabase db, qint64 tenantId, QList<AuditRetentionRule>* rules, QString* err);
// The retention period in seconds of a record: the most specific applying rule, the newest among equals; 365 days
// without one; clamped to 30..3650 days.
qint64 auditRetentionSeconds(const QList<AuditRetentionRule>& rules, const QString& category,
                             const QString& severity, const QString& sensitivityLevel);
// The tenant's active holds in ascending id order.
bool loadActiveLegalHolds(QSqlDatabase db, qint64 tenantId, QList<AuditLegalHoldRule>* holds, QString* err);
bool legalHoldCovers(const AuditLegalHoldRule& hold, const QString& category, const QString& severity,
                     const QString& sensitivityLevel, const QString& eventType, qint64 createdAt);
