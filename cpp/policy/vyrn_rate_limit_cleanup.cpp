// Removal of what the rate-limit runtime leaves behind, each kind bounded per run and each found through an
// index: expired buckets, schedules idle for an hour, leases finished a day ago (their reservations go by the
// cascade), and completion markers no active lease still needs as evidence.
#include "policy/vyrn_rate_limit.h"
#include "core/vyrn_error_kit.h"
#include "policy/vyrn_rate_limit_sql.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace vyrn_rate_limit;

namespace {

constexpr int kMaxBatch = 5000;
constexpr qint64 kIdleScheduleMs = 3600000;
constexpr qint64 kFinishedLeaseSecs = 86400;
constexpr qint64 kOrphanRequestMarkerSecs = 86400;

const QString kBucketDeleteSql = QStringLiteral(
    "DELETE FROM rate_limit_bucket WHERE id IN (SELECT id FROM rate_limit_bucket WHERE expires_at<? "
    "ORDER BY expires_at, id LIMIT ?)");
const QString kScheduleDeleteSql = QStringLiteral(
    "DELETE FROM rate_limit_schedule WHERE id IN (SELECT id FROM rate_limit_schedule WHERE next_available_at_ms<? "
    "ORDER BY next_available_at_ms, id LIMIT ?)");
// 'released' and 'expired' are every state but 'active'; naming them lets the (state, updated_at, id) index serve.
const QString kLeaseDeleteSql = QStringLiteral(
    "DELETE FROM rate_limit_transfer_lease WHERE id IN (SELECT id FROM rate_limit_transfer_lease "
    "WHERE state IN ('released','expired') AND updated_at<? ORDER BY updated_at, id LIMIT ?)");
const QString kLeaseStateSql =
    QStringLiteral("SELECT state FROM rate_limit_transfer_lease WHERE lease_id=? LIMIT 1");
// An owner key ending in ':' and the request id, compared as LIKE would (ASCII case folded), through the index on
// the same expression instead of a scan for a leading '%'.
const QString kRequestStateSql = QStringLiteral(
    "SELECT state FROM rate_limit_transfer_lease WHERE lower(substr(owner_key, -35))=? LIMIT 1");

bool isLeaseMarkerName(const QString& name)
{
    if (name.size() != 34 || !name.startsWith(QLatin1String("RL")))
        return false;
    for (qsizetype i = 2; i < name.size(); ++i) {
        const ushort u = name.at(i).unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'A' && u <= 'F')))
            return false;
    }
    return true;
}

bool deleteRows(const QSqlDatabase& db, const QString& sql, qint64 before, int batch, const char* code, int* count,
                QString* err)
{
    VyrnStatement st(db, sql);
    if (!run(st, {before, batch}, QString::fromLatin1(code), err))
        return false;
    *count += qMax(0, st->numRowsAffected());
    return true;
}

}  // namespace

bool VyrnRateLimitService::cleanup(int batchSize, int* removed, QString* err)
{
    const qint64 now = nowMs();
    const qint64 nowS = now / 1000;
    if (!beginImmediateTransaction(db, err, QStringLiteral("rate_limit_cleanup_tx_begin_failed"), kBeginAttempts))
        return false;
    const int batch = qBound(1, batchSize, kMaxBatch);
    int count = 0;
    if (!deleteRows(db, kBucketDeleteSql, nowS, batch, "rate_limit_bucket_cleanup_failed", &count, err) ||
        !deleteRows(db, kScheduleDeleteSql, now - kIdleScheduleMs, batch, "rate_limit_schedule_cleanup_failed", &count,
                    err) ||
        !deleteRows(db, kLeaseDeleteSql, nowS - kFinishedLeaseSecs, batch, "rate_limit_transfer_lease_cleanup_failed",
                    &count, err)) {
        rollback(db);
        return false;
    }
    if (!commit(db, QStringLiteral("rate_limit_cleanup_commit_failed"), err))
        return false;

    const QString dir = markerDir();
    const QFileInfo root(dir);
    if (!root.isSymLink() && !root.exists()) {
        if (removed)
            *removed = count;
        return true;
    }
    if (root.isSymLink() || !root.isDir()) {
        setErr(err, QStringLiteral("rate_limit_transfer_completion_root_invalid"));
        return false;
    }
    const QFileInfoList files =
        QDir(dir).entryInfoList({QStringLiteral("RL*.log"), QStringLiteral("RQ*.log")},
                                QDir::Files | QDir::NoSymLinks | QDir::Readable, QDir::Time | QDir::Reversed);
    int examined = 0;
    for (const QFileInfo& file : files) {
        const QString name = file.completeBaseName();
        const bool leaseMarker = isLeaseMarkerName(name);
        if (!leaseMarker && !isRateLimitRequestId(name))
            continue;
        ++examined;
        VyrnStatement st(db, leaseMarker ? kLeaseStateSql : kRequestStateSql);
        const QString key = leaseMarker ? name : (QLatin1Char(':') + name).toLower();
        if (!run(st, {key}, QStringLiteral("rate_limit_transfer_completion_query_failed"), err))
            return false;
        bool drop = false;
        if (st->next())
            drop = st->value(0).toString() != QLatin1String("active");
        else
            drop = leaseMarker || file.lastModified().toSecsSinceEpoch() <= nowS - kOrphanRequestMarkerSecs;
        if (drop) {
            const QString path = file.absoluteFilePath();
            if (!QFile::remove(path) && QFileInfo::exists(path)) {
                setErr(err, QStringLiteral("rate_limit_transfer_completion_cleanup_failed"));
                return false;
            }
            ++count;
        }
        if (examined >= batch)
            break;
    }
    if (removed)
        *removed = count;
    return true;
}
