// The waits of the backend jobs of task files and tasks, as the task reads and the metrics show them: a download
// preparation whose decrypt job tries again later because the key service could not be reached
// ("waiting_for_key_service", with the next try), and a job (a decrypt job of a file, the archive job of a task) that
// is due but that no worker has taken up, or whose claim ran out unfinished, for longer than a short grace
// ("waiting_for_worker", since it became due). A job that runs, succeeded or is dead waits for nothing.
#pragma once

#include <QHash>
#include <QSqlDatabase>
#include <QString>

#include <vector>

// How long a due job may sit in the queue before it reads as waiting: an ordinary queue of a few jobs does not
// flash a wait on every file it holds.
constexpr qint64 kJobClaimWaitGraceSeconds = 30;

struct VyrnJobWait {
    QString code;           // kWaitingForKeyService or kWaitingForWorker
    QString stage;          // what waits: "download_preparation" (a file), "archive" (a task)
    qint64 since = 0;       // epoch seconds
    qint64 nextRetryAt = 0; // epoch seconds of the next try; 0 when the job is simply due
};

// The waits of the files of one task at `now`, by file pk: the key service before a worker, then the oldest.
// "backend_job_wait_query_failed:%1" on a failed query.
QHash<qint64, VyrnJobWait> taskFileJobWaits(QSqlDatabase db, qint64 taskPk, qint64 now, QString* err);

// The wait of a task's archive job, if any (an empty code when none); false with
// "backend_job_wait_query_failed:%1" on a failed query.
bool taskJobWait(QSqlDatabase db, const QString& taskId, qint64 now, VyrnJobWait* out, QString* err);

struct VyrnJobWaitCount {
    QString stage;
    QString code;
    qint64 waiting = 0;  // files or tasks
    qint64 oldestSince = 0;
};

// Every file that waits on a backend job at `now`, counted by stage and wait code with the oldest start; false with
// "backend_job_wait_query_failed:%1" on a failed query.
bool countFileJobWaits(QSqlDatabase db, qint64 now, std::vector<VyrnJobWaitCount>* out, QString* err);
// The same for the tasks whose archive job waits.
bool countTaskJobWaits(QSqlDatabase db, qint64 now, std::vector<VyrnJobWaitCount>* out, QString* err);
