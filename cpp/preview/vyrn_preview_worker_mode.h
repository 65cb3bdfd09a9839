// The isolated Office conversion worker mode of zulvas-drogon: it serves one conversion spool for as long as the
// process that started it lives, and never loads the server configuration nor opens the database. Its interface is
// the command line, the spool and the exit code; its one log line, at start-up, names what confines conversions.
#pragma once

#include <QJsonObject>
#include <QString>

#include <sys/types.h>

// Runs the worker against the absolute spool root with the absolute LibreOffice entry point. Exit codes: 0 the
// parent ended (or, with once, a job was recovered or processed), 64 "preview_worker_configuration_invalid", 70
// "preview_worker_supervisor_unavailable", 73 "preview_worker_spool_unavailable", 74 a failed spool hand-over
// ("preview_worker_recovery_conflict", "preview_worker_recovery_requeue_failed",
// "preview_worker_recovery_publish_failed", "preview_worker_claim_failed", "preview_worker_result_write_failed",
// "preview_worker_publish_failed"), 75 "preview_worker_already_running" (or, with once and no error text, nothing
// to do). *err is set for every code but 0 and the idle 75.
int runOfficePreviewWorker(const QString& spoolRoot, const QString& executablePath, bool once, QString* err);

// Test seam, process-wide: as if no cgroups could be made, so conversions run under the fallback process limits.
void setOfficeConversionCgroupsDisabledForTesting(bool disabled);

// Moves the first job left in running back to pending before its deadline, or publishes it to done as failed
// with "conversion_timeout" after it. *found tells whether there was one.
bool recoverRunningOfficeJobs(const QString& spoolRoot, bool* found, QString* err);

// Converts the input of one claimed job directory to "output.pdf" beside it. Empty on success with the success
// result in *result; otherwise the failure code (the caller builds the failed result).
QString runOfficeConversionJob(const QString& jobDir, const QString& executablePath, const QJsonObject& manifest,
                               QJsonObject* result);

// Watches one process (the supervisor) without being its parent.
class OfficeWorkerParent
{
  public:
    OfficeWorkerParent() = default;
    ~OfficeWorkerParent();
    OfficeWorkerParent(const OfficeWorkerParent&) = delete;
    OfficeWorkerParent& operator=(const OfficeWorkerParent&) = delete;

    // False for pid 0 or a process that cannot be opened.
    bool open(pid_t pid);
    bool ended() const;

  private:
    pid_t pid_ = 0;
    int pidfd_ = -1;
};
