// The waits of a task file's backend jobs, as the file reads and the metrics show them: a download preparation whose
// decrypt job tries again later because the key service could not be reached ("waiting_for_key_service", with the
// next try), and one that is due but that no worker has taken up, or whose claim ran out unfinished, for longer than
// a short grace ("waiting_for_worker", since it became due). A job that runs, succeeded or is dead waits for nothing.
#pragma once

#include <QHash>
#include <QSqlDatabase>
#include <QString>

#include <vector>

// How long a due job may sit in the queue before it reads as waiting: an ordinary queue of a few jobs does not
// flash a wait on every file it holds.
constexpr qint64 kJobClaimWaitGraceSeconds = 30;

struct VyrnTaskFileJobWait {
    QString code;           // kWaitingForKeyService or kWaitingForWorker
    QString stage;          // what waits: "download_preparation"
    qint64 since = 0;       // epoch seconds
    qint64 nextRetryAt = 0; // epoch seconds of the next try; 0 when the job is simply due
};

// The waits of the files of one task at `now`, by file pk: the key service before a worker, then the oldest.
// "task_file_job_wait_query_failed:%1" on a failed query.
QHash<qint64, VyrnTaskFileJobWait> taskFileJobWaits(QSqlDatabase db, qint64 taskPk, qint64 now, QString* err);

struct VyrnFileJobWaitCount {
    QString stage;
    QString code;
    qint64 files = 0;
    qint64 oldestSince = 0;
};

// Every file that waits on a backend job at `now`, counted by stage and wait code with the oldest start; false with
// "task_file_job_wait_query_failed:%1" on a failed query.
bool countFileJobWaits(QSqlDatabase db, qint64 now, std::vector<VyrnFileJobWaitCount>* out, QString* err);
