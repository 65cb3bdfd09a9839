#include "task/vyrn_task_download_source.h"

#include "audit/vyrn_audit.h"
#include "audit/vyrn_audit_shared.h"
#include "core/vyrn_common.h"
#include "core/vyrn_http_reply.h"
#include "core/vyrn_metrics.h"
#include "db/vyrn_db.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_log_sync.h"
#include "task/vyrn_download_preparation.h"
#include "task/vyrn_task.h"

#include <QDateTime>
#include <QJsonObject>
#include <QSqlError>

namespace {

bool refuseStream(VyrnTaskStreamRefusal* refusal, const QString& code, int status)
{
    refusal->code = code;
    refusal->status = status;
    return false;
}

// The user id at the front of a download lease's owner key ("user-<id>:..."); 0 when it has none.
qint64 leaseUserId(const QString& ownerKey)
{
    if (!ownerKey.startsWith(QLatin1String("user-")))
        return 0;
    bool ok = false;
    const qint64 id = ownerKey.mid(5).section(QLatin1Char(':'), 0, 0).toLongLong(&ok);
    return ok ? id : 0;
}

// The lease must be one the download decision took and still active, on the content of the file the request names
// in the caller's tenant.
bool resolveStreamedFile(const QSqlDatabase& db, const QString& leaseId, const VyrnDataPlaneAuthRequest& parsed,
                         VyrnTaskStreamFile* file, VyrnTaskStreamRefusal* refusal)
{
    qint64 contentObjectId = 0;
    {
        VyrnStatement q(db, QStringLiteral(
            "SELECT content_object_id, tenant_id, COALESCE(corp_id, ''), owner_key FROM processing_lease "
            "WHERE lease_id=? AND state='active' AND lease_type='download' AND owner_type='nginx_download' "
            "AND expires_at>?"));
        q->addBindValue(leaseId);
        q->addBindValue(QDateTime::currentSecsSinceEpoch());
        if (!q.isPrepared() || !q->exec())
            return refuseStream(
                refusal, QStringLiteral("download_lease_lookup_failed:%1").arg(sqliteErrorText(q->lastError())), 500);
        if (!q->next())
            return refuseStream(refusal, QStringLiteral("forbidden"), 403);
        contentObjectId = q->value(0).toLongLong();
        file->tenantId = q->value(1).toLongLong();
        file->corpId = q->value(2).toString();
        file->userId = leaseUserId(q->value(3).toString());
    }
    if (file->tenantId < 1 || file->corpId != parsed.corpId)
        return refuseStream(refusal, QStringLiteral("forbidden"), 403);
    VyrnStatement q(db, QStringLiteral(
        "SELECT tf.id, tf.size, t.src_node, COALESCE(tf.content_object_id, 0), tf.name FROM task t JOIN task_file tf "
        "ON tf.task_pk=t.id WHERE t.tenant_id=? AND t.task_id=? AND tf.file_id=?"));
    q->addBindValue(file->tenantId);
    q->addBindValue(parsed.taskId);
    q->addBindValue(parsed.fileId);
    if (!q.isPrepared() || !q->exec())
        return refuseStream(refusal, QStringLiteral("task_file_lookup_failed:%1").arg(sqliteErrorText(q->lastError())),
                            500);
    if (!q->next() || q->value(3).toLongLong() != contentObjectId)
        return refuseStream(refusal, QStringLiteral("forbidden"), 403);
    file->filePk = q->value(0).toLongLong();
    file->size = q->value(1).toLongLong();
    file->srcNode = q->value(2).toString();
    file->name = q->value(4).toString();
    file->taskId = parsed.taskId;
    file->fileId = parsed.fileId;
    return true;
}

// A download lease carries one transfer: the first request that presents it takes it, and the same lease again
// (a copy of the request, while the transfer runs or after its completion event was lost) is refused like a lease
// the decision never gave. The mark is on the lease row itself, so it holds across a restart; the lease stays
// active, as it must while the bytes go out, until the completion event releases it. The mark is written as the
// lease's row was, through the synced-later write group (see VyrnContentLedgerService::acquireLease): a power cut
// that takes it away ends the transfer and the front that held the lease id with it.
bool claimStreamLease(const QSqlDatabase& db, const QString& leaseId, VyrnTaskStreamRefusal* refusal)
{
    int claimed = 0;
    const auto claim = [&](QSqlDatabase connection, QString* claimErr) {
        claimed = 0;
        VyrnStatement q(connection, QStringLiteral(
            "UPDATE processing_lease SET owner_key=owner_key||':streamed', updated_at=? WHERE lease_id=? AND "
            "state='active' AND lease_type='download' AND owner_type='nginx_download' AND expires_at>? AND "
            "owner_key NOT LIKE '%:streamed'"));
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        q->addBindValue(now);
        q->addBindValue(leaseId);
        q->addBindValue(now);
        if (!q.isPrepared() || !q->exec()) {
            *claimErr = sqliteErrorText(q->lastError());
            return false;
        }
        claimed = q->numRowsAffected();
        return true;
    };
    QString err;
    if (!vyrnSyncedLaterWriteGroup().submit(db, claim, &err))
        return refuseStream(refusal, QStringLiteral("download_lease_claim_failed:%1").arg(err), 500);
    if (claimed < 1)
        return refuseStream(refusal, QStringLiteral("forbidden"), 403);
    return true;
}

// The integrity failure of a streamed file, recorded as a refused download of it with the public reason the
// decrypt worker's failure maps to.
void auditStreamFailure(const VyrnConfig& config, const VyrnTaskStreamFile& file, const QString& failure,
                        qint64 frame, qint64 offset, qint64 length, qint64 delivered)
{
    const VyrnPreparationErrorMapping mapped = mapDownloadPreparationError(failure);
    qWarning("task file stream ended task=%s file=%s frame=%lld delivered=%lld of %lld err=%s reason=%s",
             qUtf8Printable(file.taskId), qUtf8Printable(file.fileId), static_cast<long long>(frame),
             static_cast<long long>(delivered), static_cast<long long>(length), qUtf8Printable(failure),
             qUtf8Printable(mapped.reasonCode));
    VyrnDb db(config);
    QString err;
    if (!db.open(&err)) {
        qWarning("task file stream audit db err %s", qUtf8Printable(err));
        return;
    }
    AuditEvent event;
    event.eventType = QStringLiteral("download.denied");
    event.severity = QStringLiteral("warning");
    event.corpId = file.corpId;
    event.tenantId = file.tenantId;
    event.nodeId = config.nodeId;
    event.userId = file.userId;
    event.taskId = file.taskId;
    event.fileId = file.fileId;
    event.status = QStringLiteral("failure");
    event.errorCode = mapped.reasonCode;
    event.details = QJsonObject{{QStringLiteral("failure"), failure},
                                {QStringLiteral("frame"), frame},
                                {QStringLiteral("rangeOffset"), offset},
                                {QStringLiteral("rangeLength"), length},
                                {QStringLiteral("bytesSent"), delivered}};
    if (!writeAuditEventShared(config, db.database(), event, &err))
        qWarning("task file stream audit write err %s", qUtf8Printable(err));
}

}  // namespace

VyrnTaskDownloadStream::VyrnTaskDownloadStream(std::shared_ptr<const VyrnConfig> config, VyrnTaskStreamFile file,
                                               VyrnTaskCipherSource source, qint64 offset, qint64 length)
    : config_(std::move(config))
    , file_(std::move(file))
    , reader_(config_->crypto, source.contentKey, source.cipherPath, source.layout, offset, length)
    , offset_(offset)
    , length_(length)
{
}

bool VyrnTaskDownloadStream::open(QString* err)
{
    return reader_.open(err);
}

std::size_t VyrnTaskDownloadStream::read(char* buffer, std::size_t capacity)
{
    if (buffer)
        return reader_.read(buffer, capacity);
    if (!finished_) {
        finished_ = true;
        static const VyrnCounter streamed = vyrnMetricCounter(
            "zulvas_download_streamed_bytes_total", "Plain bytes of encrypted task files decrypted and streamed.");
        streamed.add(double(reader_.delivered()));
        if (reader_.failed())
            auditStreamFailure(*config_, file_, reader_.error(), reader_.failedFrame(), offset_, length_,
                               reader_.delivered());
    }
    return 0;
}

bool openTaskDownloadStream(const std::shared_ptr<const VyrnConfig>& config, const VyrnDataPlaneAuthRequest& parsed,
                            const QString& leaseId, const VyrnTaskStreamRangeCheck& rangeFits,
                            std::shared_ptr<VyrnTaskDownloadStream>* stream, VyrnTaskStreamRefusal* refusal)
{
    VyrnDb db(*config);
    QString err;
    if (!db.open(&err))
        return refuseStream(refusal, err, 500);
    VyrnTaskStreamFile file;
    if (!resolveStreamedFile(db.database(), leaseId, parsed, &file, refusal))
        return false;
    if (!claimStreamLease(db.database(), leaseId, refusal))
        return false;
    qint64 offset = 0;
    qint64 length = 0;
    if (!rangeFits(file.size, &offset, &length)) {
        refusal->code.clear();
        refusal->status = 416;
        refusal->rangeUnsatisfiable = true;
        return false;
    }
    VyrnTaskService tasks(*config, db.database());
    VyrnTaskCipherSource source;
    if (!openTaskCipherSource(tasks, file.filePk, file.srcNode, file.tenantId, file.taskId, file.fileId, file.size,
                              &source, &err)) {
        qWarning("task file stream refused task=%s file=%s err=%s", qUtf8Printable(file.taskId),
                 qUtf8Printable(file.fileId), qUtf8Printable(err));
        // A file stored in plain whose final went missing after the decision: what nginx answers for it.
        if (err == QLatin1String("crypto_meta_not_found"))
            return refuseStream(refusal, QStringLiteral("file_content_unavailable"), 404);
        const VyrnPreparationErrorMapping mapped = mapDownloadPreparationError(err);
        return refuseStream(refusal, mapped.reasonCode, mapped.retryable ? 503 : 409);
    }
    auto opened = std::make_shared<VyrnTaskDownloadStream>(config, file, std::move(source), offset, length);
    if (!opened->open(&err)) {
        auditStreamFailure(*config, file, err, -1, offset, length, 0);
        return refuseStream(refusal, mapDownloadPreparationError(err).reasonCode, 409);
    }
    *stream = std::move(opened);
    return true;
}
