// The periodic passes of the two job threads that the server runner starts: storage recovery every minute, and
// maintenance, pending exports, audit alert evaluation and supervision synchronisation on the background thread.
// Each pass opens its own database connection, calls the services of other areas in a fixed order and reports
// through result loggers that write a line only when the outcome changes.
#pragma once

#include <QList>
#include <QString>

#include <functional>

struct VyrnConfig;
class QObject;

enum class DrogonJobPass { StorageRecovery, Maintenance, PendingExports, AlertEvaluation, SupervisionAutoSync };

// "storage-recovery", "maintenance", "pending-exports", "alert-evaluation", "supervision-sync".
const char* drogonJobPassName(DrogonJobPass pass);

// When a pass runs, counted from the start of its job thread: once after firstRunMs (none when negative), and on
// a repeating timer every periodMs from the start.
struct DrogonJobTiming {
    DrogonJobPass pass;
    int firstRunMs;
    int periodMs;
};

// Storage recovery: every 60 s, no early run (the maintenance pass runs one 250 ms after start anyway).
QList<DrogonJobTiming> drogonStorageRecoveryTimings();
// Maintenance, pending exports, alert evaluation, and supervision synchronisation only on "regulator" and "park"
// nodes with synchronisation enabled; intervals of 0 or below count as one second.
QList<DrogonJobTiming> drogonBackgroundJobTimings(const VyrnConfig& config);

// The scheduling functions the server runner connects to its job threads' started signal: they create the timers
// of the timings above as children of `context`, so the timers fire on the job thread and die with it. A pass that
// outlasts its period delays the next tick; ticks that fall due meanwhile are not queued up, and a tick that fires
// inside a running pass (from a nested event loop) returns at once.
// The storage recovery thread also takes a pass as soon as the database's volume takes writes again after refusing
// them (setDatabaseWritesResumedHandler).
void scheduleStorageRecoveryJobs(const VyrnConfig& config, QObject* context);
void scheduleBackgroundJobs(const VyrnConfig& config, QObject* context);

// The passes. Storage recovery is serialised by a process-wide mutex: the recovery thread and every maintenance
// pass run it. An alert pass reads the audit events committed up to the watermark, under the lease that lets one
// server of the database run it at a time, and holds no request back meanwhile. A tick runs further passes at once
// while each evaluates a full batch, for at most 200 ms.
void runDrogonStorageRecovery(const VyrnConfig& config);
void runDrogonMaintenanceJobs(const VyrnConfig& config);
void runDrogonPendingExports(const VyrnConfig& config);
void runDrogonAlertEvaluation(const VyrnConfig& config);
void runDrogonSupervisionAutoSync(const VyrnConfig& config);
// The pass a timer tick runs.
void runDrogonJobPass(DrogonJobPass pass, const VyrnConfig& config);

// Result loggers, one remembered text per configuration file (configPath) each: a warning when an error is new or
// differs from the last one, an info line when success follows an error, nothing otherwise (so the first success
// after start logs nothing). An empty text is success. Safe from any thread.
void logMaintenanceDatabaseResult(const VyrnConfig& config, const QString& err);
void logStorageRecoveryResult(const VyrnConfig& config, const QString& err, bool withoutDb);
void logTerminalReservationReconcileResult(const VyrnConfig& config, const QString& err);
void logPendingExportResult(const VyrnConfig& config, const QString& err);
void logAlertEvaluationResult(const VyrnConfig& config, const QString& err);

// Tests: a non-empty runner replaces the passes that timer ticks run (runDrogonJobPass); empty restores them.
void setDrogonJobPassRunnerForTesting(std::function<void(DrogonJobPass pass, const VyrnConfig& config)> runner);
// Tests: called on the pass's thread right before each step of a pass calls its service ("storage-recovery",
// "terminal-reservation-reconcile", "account-quota-maintenance", "inactive-accounts", "audit-export-schedule",
// "log-export-schedule", "audit-retention", "rate-limit-cleanup", "content-cleanup", "pending-exports",
// "alert-evaluation", "supervision-sync"). Empty removes it.
void setDrogonJobStepObserverForTesting(std::function<void(const char* step)> observer);
