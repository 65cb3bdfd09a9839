// The storage wait of a local finalize: a file whose run cannot find the space it writes (the data volume at its stop
// line, less room than the run needs, or a write that met a full disk) waits for it instead of failing. The wait is
// kept in the task's storage-wait columns, without a deadline (the file is committed and must come through), and
// in the file's pipeline step; the log says when it begins and when it ends, not on every pass that finds it.
#include "task/vyrn_task_finalize.h"

#include "db/vyrn_db_statement.h"
#include "security/vyrn_security_pipeline.h"
#include "security/vyrn_security_steps.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QPair>
#include <QSqlError>

#include <cerrno>

namespace {

constexpr qint64 kMiB = 1048576;
// How often a wait that goes on refreshes what it last found (the free bytes, the time of the check): often
// enough to read as current, rarely enough that a pass every second does not write every second.
constexpr qint64 kRefreshSeconds = 60;

// The frame layout of the encrypted file: a magic line, then per frame a header and tag with the padded block.
constexpr qint64 kCipherMagicBytes = 11;
constexpr qint64 kCipherFrameOverhead = 76;

}  // namespace

qint64 finalizeSpaceNeeded(const VyrnConfig& config, qint64 size, bool encrypts)
{
    const qint64 plain = qMax<qint64>(size, 0);
    // The plain final file, and beside it the encrypted one until the plain one goes; a mebibyte for the sidecar,
    // the directory entries and the file system's own blocks.
    qint64 needed = plain + kMiB;
    if (encrypts) {
        const qint64 frame = qMax<qint64>(config.crypto.frameSize, 1);
        needed += kCipherMagicBytes + plain + (plain / frame + 1) * kCipherFrameOverhead;
    }
    return needed;
}

namespace {

struct GrowthNeed {
    QString volumeRole;
    qint64 bytes = 0;
};

// Per file, the free bytes a volume must have before the file is taken up again after a run of it met a full disk.
// Kept in memory: after a restart the first pass simply tries once more.
QMutex g_growthMutex;
QHash<QPair<QString, qint64>, GrowthNeed> g_growthNeeds;  // by database and file

}  // namespace

void setFinalizeSpaceGrowthNeed(const VyrnConfig& config, qint64 filePk, const QString& volumeRole,
                                qint64 requiredBytes)
{
    const QMutexLocker lock(&g_growthMutex);
    const QPair<QString, qint64> key(config.dbPath, filePk);
    if (requiredBytes > 0)
        g_growthNeeds.insert(key, GrowthNeed{volumeRole, requiredBytes});
    else
        g_growthNeeds.remove(key);
}

qint64 finalizeSpaceGrowthNeed(const VyrnConfig& config, qint64 filePk, QString* volumeRole)
{
    const QMutexLocker lock(&g_growthMutex);
    const auto it = g_growthNeeds.constFind(QPair<QString, qint64>(config.dbPath, filePk));
    if (it == g_growthNeeds.constEnd()) {
        volumeRole->clear();
        return 0;
    }
    *volumeRole = it->volumeRole;
    return it->bytes;
}

void recordFinalizeStorageWait(const VyrnConfig& config, const QSqlDatabase& db, qint64 taskPk, qint64 filePk,
                               const QString& taskId, const QString& fileId, const FinalizeStorageShortage& shortage)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Read first: a pass that finds the wait as it was writes nothing, and takes no write lock to find that out.
    enum class Write { None, Begin, Refresh } write = Write::None;
    {
        VyrnStatement q(db, QStringLiteral("SELECT COALESCE(storage_block_code, ''), storage_wait_deadline_at IS NULL, "
                                           "COALESCE(storage_last_checked_at, 0) FROM task WHERE id=? "
                                           "AND status NOT IN ('F','C','E') AND cancelled_at IS NULL"));
        q->addBindValue(taskPk);
        if (q.isPrepared() && q->exec() && q->next()) {
            const QString code = q->value(0).toString();
            if (code.isEmpty())
                write = Write::Begin;
            else if (q->value(1).toBool() &&
                     (code != shortage.code || shortage.cause == QLatin1String("write_failed") ||
                      q->value(2).toLongLong() <= now - kRefreshSeconds))
                write = Write::Refresh;
        }
    }
    // A wait begins on a task that has none; a wait with a deadline is a transfer's, and is not this one's to write.
    bool began = false;
    if (write == Write::Begin) {
        VyrnStatement q(db, QStringLiteral(
            "UPDATE task SET storage_block_code=?, storage_block_volume_role=?, storage_required_bytes=?, "
            "storage_available_bytes=?, storage_first_blocked_at=?, storage_last_checked_at=?, "
            "storage_next_retry_at=NULL, storage_wait_deadline_at=NULL, storage_wait_attempt=1, updated_at=? "
            "WHERE id=? AND storage_block_code IS NULL AND status NOT IN ('F','C','E') AND cancelled_at IS NULL"));
        q->addBindValue(shortage.code);
        q->addBindValue(shortage.volumeRole);
        q->addBindValue(shortage.requiredBytes);
        q->addBindValue(shortage.availableBytes);
        q->addBindValue(now);
        q->addBindValue(now);
        q->addBindValue(now);
        q->addBindValue(taskPk);
        if (!q.isPrepared() || !q->exec())
            qWarning("finalize storage wait record failed task=%s %s", qPrintable(taskId),
                     qPrintable(sqliteErrorText(q->lastError())));
        else
            began = q->numRowsAffected() == 1;
    }
    if (began) {
        qWarning("finalize waits for storage task=%s file=%s code=%s volume=%s step=%s cause=%s "
                 "required=%lld available=%lld",
                 qPrintable(taskId), qPrintable(fileId), qPrintable(shortage.code), qPrintable(shortage.volumeRole),
                 qPrintable(shortage.step), qPrintable(shortage.cause), static_cast<long long>(shortage.requiredBytes),
                 static_cast<long long>(shortage.availableBytes));
    } else if (write == Write::Refresh) {
        // A wait that goes on: what was found now, at most once a refresh period, or at once when a run's write
        // failed (its figures are the ones the next pass must beat).
        VyrnStatement q(db, QStringLiteral(
            "UPDATE task SET storage_block_code=?, storage_block_volume_role=?, storage_required_bytes=?, "
            "storage_available_bytes=?, storage_last_checked_at=?, storage_wait_attempt=storage_wait_attempt+1, "
            "updated_at=? WHERE id=? AND storage_block_code IS NOT NULL AND storage_wait_deadline_at IS NULL "
            "AND status NOT IN ('F','C','E')"));
        q->addBindValue(shortage.code);
        q->addBindValue(shortage.volumeRole);
        q->addBindValue(shortage.requiredBytes);
        q->addBindValue(shortage.availableBytes);
        q->addBindValue(now);
        q->addBindValue(now);
        q->addBindValue(taskPk);
        if (!q.isPrepared() || !q->exec())
            qWarning("finalize storage wait refresh failed task=%s %s", qPrintable(taskId),
                     qPrintable(sqliteErrorText(q->lastError())));
    }

    // The file's own step says so too; written when it does not say it yet, so that a pass that finds the wait
    // unchanged writes nothing.
    bool shown = false;
    {
        VyrnStatement q(db, QStringLiteral("SELECT 1 FROM task_security_processing WHERE task_pk=? AND file_pk=? "
                                           "AND step_key=? AND status='waiting' AND reason_code=?"));
        q->addBindValue(taskPk);
        q->addBindValue(filePk);
        q->addBindValue(shortage.step);
        q->addBindValue(QLatin1String(kWaitingForStorage));
        shown = q.isPrepared() && q->exec() && q->next();
    }
    if (!shown)
        VyrnSecurityPipelineService(config, db)
            .markStepWaiting(taskPk, filePk, shortage.step, QLatin1String(kWaitingForStorage),
                             {{QStringLiteral("storageBlockCode"), shortage.code},
                              {QStringLiteral("volumeRole"), shortage.volumeRole},
                              {QStringLiteral("requiredBytes"), static_cast<double>(shortage.requiredBytes)},
                              {QStringLiteral("availableBytes"), static_cast<double>(shortage.availableBytes)}});
}

void endFinalizeStorageWait(const QSqlDatabase& db, qint64 taskPk, qint64 filePk, const QString& taskId,
                            bool taskFailed)
{
    qint64 since = 0;
    int attempts = 0;
    if (!taskFailed) {
        VyrnStatement q(db, QStringLiteral("SELECT 1 FROM task_security_processing WHERE task_pk=? AND file_pk<>? "
                                           "AND status='waiting' AND reason_code=? LIMIT 1"));
        q->addBindValue(taskPk);
        q->addBindValue(filePk);
        q->addBindValue(QLatin1String(kWaitingForStorage));
        if (!q.isPrepared() || !q->exec() || q->next())
            return;
    }
    {
        VyrnStatement q(db, QStringLiteral("SELECT COALESCE(storage_first_blocked_at, 0), storage_wait_attempt "
                                           "FROM task WHERE id=? AND storage_block_code IS NOT NULL "
                                           "AND storage_wait_deadline_at IS NULL"));
        q->addBindValue(taskPk);
        if (!q.isPrepared() || !q->exec() || !q->next())
            return;
        since = q->value(0).toLongLong();
        attempts = q->value(1).toInt();
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    VyrnStatement q(db, QStringLiteral(
        "UPDATE task SET storage_block_code=NULL, storage_block_volume_role=NULL, storage_required_bytes=NULL, "
        "storage_available_bytes=NULL, storage_first_blocked_at=NULL, storage_last_checked_at=NULL, "
        "storage_next_retry_at=NULL, storage_wait_deadline_at=NULL, storage_wait_attempt=0, updated_at=? "
        "WHERE id=? AND storage_block_code IS NOT NULL AND storage_wait_deadline_at IS NULL"));
    q->addBindValue(now);
    q->addBindValue(taskPk);
    if (!q.isPrepared() || !q->exec()) {
        qWarning("finalize storage wait end failed task=%s %s", qPrintable(taskId),
                 qPrintable(sqliteErrorText(q->lastError())));
        return;
    }
    if (q->numRowsAffected() == 1)
        qInfo("finalize storage wait ended task=%s after=%llds checks=%d", qPrintable(taskId),
              static_cast<long long>(since > 0 ? now - since : 0), attempts);
}
