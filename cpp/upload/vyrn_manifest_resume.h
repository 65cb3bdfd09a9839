// Reopens the upload of a committed "chunk-merkle-v1" manifest whose chunks went missing or were damaged after
// they were acknowledged: lists them with their leaves and, in one transaction, clears their bits and
// verifications, gives their bytes back to the chunk artifact and the task's storage reservation, and puts file
// and task back to "W". Reads and hashes outside the transaction; re-checks inside it, and every update is
// guarded, so a file that changed in between ends in "state_conflict" with nothing written. Takes no process lock.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>

QT_BEGIN_NAMESPACE
class QSqlDatabase;
QT_END_NAMESPACE

struct VyrnConfig;

// The task side of a reopen, run inside the resume's transaction once the file is back to "W": the file's task
// goes back to waiting for the reopened chunks, unless another of its files has failed (it stays failed: a reopen
// is no retry). The task road provides it: reopenTaskForResumedFile (task/vyrn_lifecycle_status.h).
using VyrnResumeTaskReopen = std::function<bool(const QSqlDatabase& db, qint64 taskPk, QString* err)>;

// chunkPaths: one path per chunk index (the storage layout's chunk paths). finalizeReopen 0 is a client's resume,
// 1 finalize's own reopen (a file whose finalize was claimed is accepted). out is emptied first; on success:
// {hashScheme, manifestState, chunkSize, chunkCnt, chunkFinCnt, missingChunks, expectedChunks}. With storage
// admission off, a task without a reservation id is treated as "admission-disabled"; with it on, such a task, or
// one whose id has no "data" row, is refused with "resume_task_reservation_missing", and a reservation that has
// ended (released, expired) gets no bytes back: the upload route renews it. Without reopenTask nothing
// is read or written: "resume_task_reopen_missing", logged.
bool resumeCommittedManifest(const VyrnConfig& config, const QSqlDatabase& db, qint64 filePk,
                             const QStringList& chunkPaths, QJsonObject* out, QString* err, int finalizeReopen,
                             const VyrnResumeTaskReopen& reopenTask);

// Tests: called after the reads and the hashing, right before the transaction opens (null to remove).
void setResumeBeforeTransactionHookForTesting(const std::function<void()>& hook);
