// Small helpers shared by the antivirus source files; not part of the service's interface.
#pragma once

#include "core/vyrn_error_kit.h"
#include "db/vyrn_commit_checkpoint.h"
#include "db/vyrn_db_point_read.h"
#include "db/vyrn_deferred_sync.h"
#include "security/vyrn_antivirus.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QMetaType>
#include <QVariant>

#include <optional>

namespace vyrn_antivirus {

inline qint64 nowSeconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

inline QVariant textOrNull(const QString& text)
{
    return text.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(text);
}

inline QVariant idOrNull(qint64 id)
{
    return id < 1 ? QVariant(QMetaType::fromType<qint64>()) : QVariant(id);
}

// The same two for a raw statement: NULL where QSqlQuery would bind the null variant.
inline void bindTextOrNull(VyrnPointRead& q, int position, const QString& text)
{
    if (text.isEmpty())
        q.bindNull(position);
    else
        q.bind(position, text);
}

inline void bindIdOrNull(VyrnPointRead& q, int position, qint64 id)
{
    if (id < 1)
        q.bindNull(position);
    else
        q.bind(position, id);
}

// Runs a statement that returns no row (a write) to its end: false when it could not be prepared or failed, with
// lastError() saying why.
inline bool runWrite(VyrnPointRead& q)
{
    return q.isPrepared() && !q.next() && !q.failed();
}

inline QString compactJson(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The details text as an object; an empty object when it is not one.
inline QJsonObject parseObject(const QString& text, bool* ok = nullptr)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (ok)
        *ok = error.error == QJsonParseError::NoError && doc.isObject();
    return doc.isObject() ? doc.object() : QJsonObject();
}

inline void setStatus(int* status, int value)
{
    if (status)
        *status = value;
}

// The lower-case hex SHA-256 of a file read in 1 MiB blocks; empty when it cannot be read to its end.
QString fileSha256Hex(const QString& path);

// A run of a scan's writes with nothing slow between them (claim, steps, facts, audit), committed together: every
// commit of the database waits for the disk, so the run pays one wait instead of one per write. Outside the caller's
// transaction the run is its own, begun IMMEDIATE so that it waits for the write lock at its start rather than
// failing on a lock upgrade halfway; inside one it is a savepoint of the caller's. Each write of the run keeps its
// own failure handling: a failed statement undoes only itself. When the run cannot begin, its writes commit one by
// one as they would without it.
//
// A run that only needs to be seen, not kept, commits without waiting for the disk (Durability::Visible): a claim
// that a power cut takes away leaves the file unclaimed and unscanned, as a crash before the claim would have, and
// the scan is done again; the next commit that waits (the verdict's, or the caller's after it) makes the claim
// durable with it. A run whose caller takes over the wait (Durability::SyncedLater) commits the same way and then
// hands the sync of the log to the process's log flusher (vyrn_log_sync.h), so that it reaches the disk a moment
// later even when nothing else syncs it; the caller still syncs the log, or commits with a wait, before it acts
// outside the database on what the run wrote. Neither kind checkpoints the log on the calling thread: when a run
// leaves the log at the checkpoint threshold, the flusher checkpoints it. The connection's own level and checkpoint
// threshold come back as soon as the run ends, however it ends. Inside the caller's transaction the caller's commit
// decides.
class ScanWriteRun
{
  public:
    enum class Durability { Durable, Visible, SyncedLater };
    explicit ScanWriteRun(const QSqlDatabase& db, Durability durability = Durability::Durable);
    // Rolls the run back when it was neither committed nor rolled back.
    ~ScanWriteRun();
    ScanWriteRun(const ScanWriteRun&) = delete;
    ScanWriteRun& operator=(const ScanWriteRun&) = delete;

    // Makes the run's writes durable (the caller's transaction, when there is one, still decides). False, with the
    // database's text in *errText, when they were lost: the commit failed, or the database ended the transaction
    // by itself after a failure (a full disk, an I/O error) and writes before that are gone.
    bool commit(QString* errText);

    // Whether the run's writes so far are one transaction (or savepoint) that is still open.
    bool open() const
    {
        return active_;
    }

  private:
    bool finish(QString* errText);

    // Ends the deferred level and gives the checkpoint back to the connection; schedules the flusher as the run's
    // kind asks. Once only.
    void endDeferred(bool committed);

    QSqlDatabase db_;
    std::optional<VyrnDeferredSync> deferred_;  // before the transaction begins, ended after it is over
    Durability durability_;
    std::optional<VyrnCheckpointHold> checkpointHold_;  // while the run does not wait, its checkpoint is held back
    bool active_ = false;
    bool savepoint_ = false;
};

}  // namespace vyrn_antivirus
