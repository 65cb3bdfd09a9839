/*
 * Changes archive record states with single UPDATE statements, builds paths below the archive
 * root, and holds the bodies of the guards and pacing objects a long copy runs with. The record
 * functions bind their values, run on the connection they are given and report a failure as a
 * fixed prefix plus the database's text. For a copy, ArchivePacing is called chunk by chunk: it
 * passes the byte count to the rate limiter together with its own ArchiveLeaseHeartbeat, so a
 * lease that cannot be renewed also ends the pacing. The one piece of process-wide state is the
 * replaceable pacer, guarded by a mutex.
 */
#include "archive/vyrn_archive_records.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_statement.h"
#include "policy/vyrn_rate_limit.h"
#include "storage/vyrn_content_ledger.h"
#include "storage/vyrn_storage_control.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

namespace
{

qint64 nowSeconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

// text as a JSON string (quotes, backslashes and control characters escaped, the rest as UTF-8) appended to out.
void appendJsonString(QByteArray* out, const QString& text)
{
    out->append('"');
    const QByteArray utf8 = text.toUtf8();
    // Start of the bytes not yet copied; stretches that need no escape are appended in one go
    // instead of byte by byte.
    qsizetype plainFrom = 0;
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const auto u = static_cast<unsigned char>(utf8.at(i));
        // The cast to unsigned matters: with a signed char, the bytes of a multi-byte UTF-8
        // character would compare below 0x20 and be escaped one by one.
        if (u != '"' && u != '\\' && u >= 0x20)
            continue;
        out->append(utf8.constData() + plainFrom, i - plainFrom);
        plainFrom = i + 1;
        if (u == '"' || u == '\\') {
            const char escaped[] = {'\\', char(u)};
            out->append(escaped, 2);
        } else {
            static const char hex[] = "0123456789abcdef";
            const char escaped[] = {'\\', 'u', '0', '0', hex[u >> 4], hex[u & 0xf]};
            out->append(escaped, 6);
        }
    }
    // The tail after the last escape, which is the whole text when nothing was escaped; an empty
    // text leaves just the two quotes.
    out->append(utf8.constData() + plainFrom, utf8.size() - plainFrom);
    out->append('"');
}

// The lease length asked for is 240 of these intervals, so chunks that arrive late still leave a
// wide margin before the next renewal.
constexpr qint64 kHeartbeatIntervalSecs = 30;
constexpr int kLeaseRenewalSecs = 7200;

}  // namespace

bool markArchiveRecordSkipped(QSqlDatabase db, qint64 tenantId, qint64 taskPk, qint64 filePk,
                              const QString& triggerReason, const QString& errorCode, const QString& errorMessage,
                              QString* err)
{
    // A list of one, so both forms share the same statement, state filter and error prefix.
    return markArchiveRecordsSkipped(db, tenantId, taskPk, {{filePk, errorCode, errorMessage}}, triggerReason, err);
}

bool markArchiveRecordsSkipped(QSqlDatabase db, qint64 tenantId, qint64 taskPk, const QList<ArchiveRecordSkip>& files,
                               const QString& triggerReason, QString* err)
{
    if (files.isEmpty())
        return true;
    // [[file, code, message], ...], written directly: a clone marks every file of each of its deliveries.
    QByteArray entries("[");
    for (const ArchiveRecordSkip& f : files) {
        // More than the opening bracket means an entry is already there. Files 7 and 9 give
        // [[7,"E1","m1"],[9,"E2","m2"]].
        if (entries.size() > 1)
            entries.append(',');
        entries.append('[');
        entries.append(QByteArray::number(f.filePk));
        entries.append(',');
        appendJsonString(&entries, f.errorCode);
        entries.append(',');
        appendJsonString(&entries, f.errorMessage);
        entries.append(']');
    }
    entries.append(']');
    // The records are found through their files ("+tenant_id" keeps the planner off the tenant's status index,
    // which would walk every record of the tenant in these states).
    VyrnStatement q(
        db, QStringLiteral("UPDATE file_archive_record SET status='skipped', error_code=(SELECT m.value->>1 FROM "
                           "{json_rows(:files, m)} WHERE CAST(m.value->>0 AS BIGINT)=file_archive_record.file_pk), "
                           "error_message=(SELECT m.value->>2 FROM {json_rows(:files, m)} WHERE "
                           "CAST(m.value->>0 AS BIGINT)=file_archive_record.file_pk), trigger_reason=:reason, "
                           "archive_started_at=NULL, archived_at=NULL, updated_at=:now WHERE file_pk IN (SELECT "
                           "CAST(m.value->>0 AS BIGINT) FROM {json_rows(:files, m)}) AND {unindexed(tenant_id)}=:tenant "
                           "AND task_pk=:task AND status IN ('captured','queued','running','failed')"));
    // Each updated row looks up its own code and message by file_pk, so a file should appear once
    // in the list: two entries would make those subqueries return two rows, which PostgreSQL
    // rejects. The casts to BIGINT are needed there too, since ->> yields text.
    if (q.isPrepared()) {
        q->bindValue(QStringLiteral(":files"), QString::fromUtf8(entries));
        q->bindValue(QStringLiteral(":reason"), triggerReason);
        q->bindValue(QStringLiteral(":now"), nowSeconds());
        q->bindValue(QStringLiteral(":tenant"), tenantId);
        q->bindValue(QStringLiteral(":task"), taskPk);
        if (q->exec())
            return true;
    }
    // Reached from a failed prepare as well as a failed execution; both leave their text in
    // lastError.
    return fail(err, QStringLiteral("archive_record_mark_file_skipped_failed:%1").arg(sqliteErrorText(q->lastError())));
}

bool markArchiveRecordRunning(QSqlDatabase db, qint64 taskPk, qint64 filePk, const QString& triggerReason, QString* err)
{
    // The status filter is the state check itself, made in the same statement as the change, so no
    // separate read can go stale in between. A 'captured' record is not accepted here and has to
    // become 'queued' first.
    VyrnStatement q(db,
                    QStringLiteral("UPDATE file_archive_record SET status='running', error_code=NULL, "
                                   "error_message=NULL, trigger_reason=?, archive_started_at=?, updated_at=?, "
                                   "archived_at=NULL WHERE task_pk=? AND file_pk=? AND status IN ('queued','failed')"));
    if (q.isPrepared()) {
        // Read once so that archive_started_at and updated_at are equal. The values below follow
        // the order of the question marks.
        const qint64 now = nowSeconds();
        q->addBindValue(triggerReason);
        q->addBindValue(now);
        q->addBindValue(now);
        q->addBindValue(taskPk);
        q->addBindValue(filePk);
        // The number of changed rows is not looked at, so true does not prove that the record is
        // now running.
        if (q->exec())
            return true;
    }
    return fail(err, QStringLiteral("archive_record_mark_file_running_failed:%1").arg(sqliteErrorText(q->lastError())));
}

bool loadArchiveCaptureSource(QSqlDatabase db, qint64 tenantId, const QString& taskId, const QString& fileId,
                              ArchiveCaptureSource* out, QString* err)
{
    ArchiveCaptureSource found;
    // COALESCE turns NULL columns into '' and 0, so a record without a capture comes back as found
    // with an empty path and artifact 0. Callers must test those fields as well as found.
    VyrnStatement q(db, QStringLiteral("SELECT COALESCE(capture_rel_path,''), COALESCE(capture_sha256,''), "
                                       "COALESCE(capture_artifact_id,0), COALESCE(captured_at,0), "
                                       "COALESCE(error_code,'') FROM file_archive_record "
                                       "WHERE tenant_id=? AND task_id=? AND file_id=? LIMIT 1"));
    // Reset before the query runs, so a failure leaves found false instead of values from an
    // earlier call.
    if (out)
        *out = found;
    // The comma expression binds in placeholder order and runs only when the prepare succeeded;
    // its value is that of the last part, the failed execution.
    if (!q.isPrepared() || (q->addBindValue(tenantId), q->addBindValue(taskId), q->addBindValue(fileId), !q->exec()))
        return fail(err, QStringLiteral("archive_record_source_query_failed:%1").arg(sqliteErrorText(q->lastError())));
    if (q->next()) {
        found.found = true;
        found.captureRelPath = q->value(0).toString();
        found.captureSha256 = q->value(1).toString();
        found.captureArtifactId = q->value(2).toLongLong();
        found.capturedAt = q->value(3).toLongLong();
        found.errorCode = q->value(4).toString();
    }
    if (out)
        *out = found;
    return true;
}

QString archiveRelativePath(const QString& srcNode, const QString& tenantKey, const QString& taskId,
                            const QString& fileId)
{
    // Node n1, tenant t1, task T9 and file F3 give task/n1/t1/T9/F3/final. The multi-argument
    // arg() replaces in one pass, so a "%2" inside an id is not expanded again.
    return QStringLiteral("task/%1/%2/%3/%4/final").arg(srcNode, tenantKey, taskId, fileId);
}

QString archiveRecoveryRelativePath(const QString& srcNode, const QString& tenantKey, const QString& taskId,
                                    const QString& fileId)
{
    return QStringLiteral("_recovery/task/%1/%2/%3/%4/%5.final")
        .arg(srcNode, tenantKey, taskId, fileId, QUuid::createUuid().toString(QUuid::WithoutBraces));
}

QJsonObject archivePlanQueryError(const QString& errorCode)
{
    // This answer has no "frozen" or "moduleBlocked" key, so a reader has to look at "state"
    // first.
    return QJsonObject{{QStringLiteral("state"), QStringLiteral("query_error")},
                       {QStringLiteral("errorCode"), errorCode}};
}

QJsonObject archivePlanInapplicable(bool frozen, const QJsonObject& configuration)
{
    QJsonObject out{{QStringLiteral("state"), QStringLiteral("inapplicable")},
                    {QStringLiteral("frozen"), frozen},
                    {QStringLiteral("moduleBlocked"), false}};
    // An empty configuration leaves the key out altogether instead of adding an empty object.
    if (!configuration.isEmpty())
        out.insert(QStringLiteral("configuration"), configuration);
    return out;
}

bool archiveDiskFullError(const QString& text)
{
    const QString lower = text.toLower();
    // Compared with lower-cased text, so a new marker must be written in lower case. "No space
    // left on device" matches through "no space left".
    static const QStringList markers{QStringLiteral("enospc"),        QStringLiteral("edquot"),
                                     QStringLiteral("no space left"), QStringLiteral("not enough space"),
                                     QStringLiteral("disk full"),     QStringLiteral("disk quota exceeded"),
                                     QStringLiteral("磁盘空间不足"),  QStringLiteral("设备上没有空间")};
    for (const QString& marker : markers) {
        if (lower.contains(marker))
            return true;
    }
    return false;
}

bool archivePathInsideRoot(const QString& root, const QString& path)
{
    // Without this test an empty root would become "/" below and contain every absolute path.
    if (root.isEmpty() || path.isEmpty())
        return false;
    QString cleanRoot = QDir::cleanPath(root);
    const QString cleanPath = QDir::cleanPath(path);
    // The slash makes the match end at a directory boundary: /data/archive2/x starts with
    // /data/archive but not with /data/archive/. A root of "/" already ends in one and must not
    // get a second.
    if (!cleanRoot.endsWith(QLatin1Char('/')))
        cleanRoot += QLatin1Char('/');
    return cleanPath.startsWith(cleanRoot);
}

bool ensureArchiveParentDir(const QString& filePath, QString* err)
{
    // The last component is dropped as the file name, so filePath must name the file and not its
    // directory.
    const QString dir = QFileInfo(filePath).absolutePath();
    if (QFileInfo(dir).isDir())
        return true;
    if (QDir().mkpath(dir))
        return true;
    return fail(err, QStringLiteral("archive_dir_create_failed:%1").arg(dir));
}

ArchiveSavepoint::ArchiveSavepoint(QSqlDatabase db, const QString& name) : db(db), name(name)
{
}

// The rollback of an unreleased savepoint comes from the destruction of the step member.
ArchiveSavepoint::~ArchiveSavepoint() = default;

bool ArchiveSavepoint::begin(QString* err)
{
    // A second begin while active opens nothing more, so a single release ends it.
    if (step.isActive())
        return true;
    return step.begin(db, name, QStringLiteral("%1_begin_failed").arg(name), err);
}

bool ArchiveSavepoint::release(QString* err)
{
    return step.release(QStringLiteral("%1_commit_failed").arg(name), err);
}

ArchiveLeaseGuard::~ArchiveLeaseGuard()
{
    // The ledger is not owned and must outlive the guard; a null ledger or an empty id means there
    // is nothing to release.
    if (ledger && !leaseId.isEmpty())
        ledger->releaseLease(leaseId, QStringLiteral("archive_operation_finished"));
}

ArchiveReservationGuard::~ArchiveReservationGuard()
{
    if (!dismissed && storage && !reservationId.isEmpty())
        storage->releaseReservationRole(reservationId, QStringLiteral("archive"),
                                        QStringLiteral("archive_operation_finished"));
}

ArchiveLeaseHeartbeat::ArchiveLeaseHeartbeat(VyrnContentLedgerService* ledger, const QString& leaseId,
                                             ArchiveCopyKind kind, QString* err, Clock nowSecs)
    : ledger(ledger), leaseId(leaseId), kind(kind), err(err), nowSecs(std::move(nowSecs))
{
    // The clock parameter has been moved from by now; now() reads the member. The first renewal is
    // due a full interval later, so the lease must already be held here.
    lastRenewal = now();
}

qint64 ArchiveLeaseHeartbeat::now() const
{
    return nowSecs ? nowSecs() : nowSeconds();
}

bool ArchiveLeaseHeartbeat::operator()()
{
    const qint64 at = now();
    // With the last renewal at 1000, a call at 1029 returns without touching the ledger and one at
    // 1030 renews.
    if (at - lastRenewal < kHeartbeatIntervalSecs)
        return true;
    QString ledgerErr;
    if (ledger && ledger->renewLease(leaseId, kLeaseRenewalSecs, &ledgerErr)) {
        lastRenewal = at;
        return true;
    }
    // Covers a null ledger and a ledger that failed without a text. lastRenewal stays as it was,
    // so a further call tries again at once.
    if (ledgerErr.isEmpty())
        ledgerErr = kind == ArchiveCopyKind::Capture ? QStringLiteral("archive_capture_lease_renew_failed")
                                                     : QStringLiteral("archive_copy_lease_renew_failed");
    return fail(err, ledgerErr);
}

// config is kept by reference and must outlive this object. The heartbeat starts without an error
// output, which each pacing call lends it.
ArchivePacing::ArchivePacing(const VyrnConfig& config, QSqlDatabase db, qint64 tenantId, const QString& corpId,
                             qint64 taskPk, qint64 filePk, VyrnContentLedgerService* ledger, const QString& leaseId,
                             ArchiveCopyKind kind, ArchiveLeaseHeartbeat::Clock nowSecs)
    : config(config), db(db), tenantId(tenantId), corpId(corpId), taskPk(taskPk), filePk(filePk), kind(kind),
      heartbeat(ledger, leaseId, kind, nullptr, std::move(nowSecs))
{
}

QString ArchivePacing::ownerKey() const
{
    // The kind is part of the key, so a copy and a capture of the same file do not share one.
    return (kind == ArchiveCopyKind::Capture ? QStringLiteral("archive-capture:%1:%2")
                                             : QStringLiteral("archive:%1:%2"))
        .arg(taskPk)
        .arg(filePk);
}

namespace
{
QMutex g_pacerMutex;
std::function<bool(qint64, QString*)> g_pacer;
}  // namespace

void ArchivePacing::setPacerForTesting(std::function<bool(qint64 bytes, QString* err)> pacer)
{
    QMutexLocker lock(&g_pacerMutex);
    g_pacer = std::move(pacer);
}

bool ArchivePacing::operator()(qint64 bytes, QString* err)
{
    // Copied under the lock and called after it is released, so a slow pacer does not block other
    // copies and one that replaces itself does not deadlock.
    std::function<bool(qint64, QString*)> injected;
    {
        QMutexLocker lock(&g_pacerMutex);
        injected = g_pacer;
    }
    if (injected)
        return injected(bytes, err);
    heartbeat.setErrorOutput(err);
    VyrnRateLimitService limiter(config, db);
    const bool ok = limiter.paceSystem(
        tenantId, corpId, QStringLiteral("upload"), bytes, ownerKey(), [this]() { return heartbeat(); }, err);
    // The caller's string may be gone after this call, so the heartbeat must not keep pointing at
    // it.
    heartbeat.setErrorOutput(nullptr);
    return ok;
}
