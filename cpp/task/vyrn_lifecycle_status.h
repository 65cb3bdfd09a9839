// The one rule that ties a send task's status to the states of its files while they are uploaded and finalized.
// Every transition that moves a file (chunk acknowledgement, manifest commit, resume, finalize, failure, retry)
// settles the task through it, so that an event of one file arriving late can neither bring a failed task back
// nor leave a task in a status its files contradict. Reads task and task_file; writes only the task row, its
// event and the release of its reservations, never a file.
#pragma once

#include <QSqlDatabase>
#include <QString>

// How many files of a task stand in each status.
struct TaskFileTally {
    int waiting = 0;    // W, chunks still arriving
    int ready = 0;      // R, to be finalized
    int finished = 0;   // F
    int failed = 0;     // E
    int cancelled = 0;  // C
};

// What the files ask of their task, first match:
//   task C, cancelled, or F            Keep: ended, or past its files' phase (transfer and delivery own it)
//   a failed file                      Failed: the task is E, whatever another file does meanwhile, until its
//                                      retry route picks the failed files up
//   every file finalized               AllFinalized: the transition after the last file decides where it goes
//   a file waiting or ready            InProgress: W or R, as the moving transition says
//   otherwise (no file, or only C)     Keep
// A task failed for a reason of its own (a transfer given up, say) with no failed file is no failed task here: a
// file of it that arrives whole after all moves it on.
enum class TaskSettlement { Keep, InProgress, Failed, AllFinalized };

TaskSettlement taskSettlement(const QString& taskStatus, bool taskCancelled, const TaskFileTally& files);

// The task as the rule sees it, read in one statement on the caller's connection.
struct TaskFileStatus {
    bool exists = false;
    QString taskStatus;
    bool cancelled = false;
    TaskFileTally files;
    qint64 firstFailedFilePk = 0;  // the failed file of the lowest id, 0 when none
    QString firstFailedCode;       // its error code
    TaskSettlement settlement = TaskSettlement::Keep;
};

// "task_status_read_failed:%1". A task that does not exist is no error: *out says so, and the rule keeps it.
bool readTaskFileStatus(const QSqlDatabase& db, qint64 taskPk, TaskFileStatus* out, QString* err = nullptr);

// The task to E for a failed file, in the caller's savepoint: the task's status and error code (the live task
// only; exactly one row, else "task_error_state_conflict"; "task_error_update_failed:%1"), the "task.error" event
// naming the file, and the release of the task's reservations, as for any failed file.
bool failTaskForFile(const QSqlDatabase& db, qint64 taskPk, qint64 filePk, const QString& errorCode,
                     QString* err = nullptr);

// Applies the rule after a file moved, in the caller's savepoint: a task whose files hold a failed one goes to E
// with that file's code (once; a task already E is left alone). The other outcomes are the moving transition's
// to apply and are only reported in *status.
bool settleFailedTask(const QSqlDatabase& db, qint64 taskPk, TaskFileStatus* status, QString* err = nullptr);

// The task of a file whose committed manifest was reopened (upload/vyrn_manifest_resume.h), in the resume's
// transaction: a task holding a failed file stays failed (settled as settleFailedTask settles it), any other
// live task goes back to W. "state_conflict" for a task that is gone, cancelled or C, or that changed meanwhile;
// "resume_manifest_task_reset_failed:%1".
bool reopenTaskForResumedFile(const QSqlDatabase& db, qint64 taskPk, QString* err = nullptr);
