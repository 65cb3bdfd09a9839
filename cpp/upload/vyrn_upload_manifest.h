// The chunk manifest of a "chunk-merkle-v1" task file: the leaves in task_file_chunk_hash, the manifest state
// machine (building -> committed -> verified) and the roots in the file's task_file row, the batch insert, the
// commit, the verified mark and the process-wide mutex that serialises manifest writes with chunk
// acknowledgements. Reads size, chunk_size and chunk_cnt of task_file; writes only the manifest columns and the
// leaf table. "whole-sha256-v0" files (manifest state "legacy") are refused or left alone.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QtGlobal>

#include <functional>

QT_BEGIN_NAMESPACE
class QMutex;
class QSqlDatabase;
QT_END_NAMESPACE

// The one mutex of the process for manifest writes and chunk acknowledgements; created on first use.
QMutex& uploadManifestMutex();

// Stores a batch of 1 to 128 leaves ({chunkIdx, chunkLength, chunkSha256}) under the manifest mutex, retrying the
// whole batch while the database is busy (14 attempts, sleeping min(50k, 500) ms after the k-th busy failure, the
// mutex held throughout). out is emptied first and on success holds {manifestState (as found), manifestLeafCount,
// chunkCnt}. After commit a batch is a check: known leaves pass, anything new fails "chunk_hash_conflict".
// Every failure leaves the database as it was.
bool applyManifestBatch(const QSqlDatabase& db, qint64 filePk, const QJsonArray& chunks, QJsonObject* out,
                        QString* err);
// One attempt of the batch in one write transaction, rolled back on any failure.
bool insertManifestBatch(const QSqlDatabase& db, qint64 filePk, const QJsonArray& chunks, QJsonObject* out,
                         QString* err);

// Commits the manifest with the client's root once every leaf is present, verified and counted by the last batch,
// and both roots recomputed from the leaves equal it. Called with the manifest mutex held. A repeat with the
// committed count and root succeeds without a write and reports the stored state. out on success:
// {manifestState, manifestLeafCount, merkleRoot}.
bool commitUploadManifest(const QSqlDatabase& db, qint64 filePk, int leafCount, const QString& merkleRoot,
                          QJsonObject* out, QString* err);

// Marks a committed manifest "verified" when the final file's root equals the server root; true without a write
// for a "whole-sha256-v0" file or an already verified manifest. Runs in the caller's transaction.
bool markManifestVerified(const QSqlDatabase& db, qint64 filePk, const QString& merkleRoot, QString* err);

// True when the lower-cased text contains "database is locked", "database table is locked" or "sqlite_busy".
bool isManifestBusyError(const QString& err);
// "ROLLBACK", its result ignored.
void manifestRollback(const QSqlDatabase& db);

// Tests: replaces the sleep between busy attempts of the batch and the commit (milliseconds); an empty function
// restores the real sleep. The replacement is called instead of sleeping, so a test counts the schedule.
void setManifestBusySleepForTesting(const std::function<void(int)>& sleepMs);
