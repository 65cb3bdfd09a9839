// The body of a file-channel download of an encrypted task file. The front proxy runs the download decision in
// its auth sub-request as for every download; the decision grants an encrypted file without a path, and the proxy
// then passes the request here with the content lease the decision took. The bytes are decrypted from the cipher
// file as they are sent, a single Range (read as on every byte road, gateway/vyrn_byte_range.h) mapped to the
// frames that cover it; the proxy paces them at the granted rate and reports the end of the transfer as for any
// download. A frame whose MAC does not match ends the body before any of its bytes (the client sees a short body,
// never wrong bytes) and is logged and audited.
#include "routes/vyrn_task_download_stream_routes.h"

#include "audit/vyrn_audit.h"
#include "audit/vyrn_audit_shared.h"
#include "core/vyrn_common.h"
#include "core/vyrn_http_reply.h"
#include "core/vyrn_metrics.h"
#include "db/vyrn_db.h"
#include "db/vyrn_db_statement.h"
#include "gateway/vyrn_byte_range.h"
#include "gateway/vyrn_drogon_adapters.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "gateway/vyrn_drogon_request.h"
#include "gateway/vyrn_stored_bytes_headers.h"
#include "routes/vyrn_drogon_download_routes.h"
#include "task/vyrn_download_preparation.h"
#include "task/vyrn_task.h"
#include "task/vyrn_task_download_stream.h"

#include <QDateTime>
#include <QSqlError>

#include <memory>

namespace {

const QString kStreamPath = QStringLiteral("/internal/nginx/v1/streams/task-download");

// What the download decision's lease and the file row say about the file being sent.
struct StreamedFile {
    qint64 tenantId = 0;
    QString corpId;
    qint64 userId = 0;
    QString taskId;
    QString fileId;
    qint64 filePk = 0;
    QString srcNode;
    qint64 size = 0;
    QString name;
};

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
                         StreamedFile* file, QString* err, int* status)
{
    auto refuse = [err, status](const QString& code, int value) {
        *err = code;
        *status = value;
        return false;
    };
    qint64 contentObjectId = 0;
    {
        VyrnStatement q(db, QStringLiteral(
            "SELECT content_object_id, tenant_id, COALESCE(corp_id, ''), owner_key FROM processing_lease "
            "WHERE lease_id=? AND state='active' AND lease_type='download' AND owner_type='nginx_download' "
            "AND expires_at>?"));
        q->addBindValue(leaseId);
        q->addBindValue(QDateTime::currentSecsSinceEpoch());
        if (!q.isPrepared() || !q->exec())
            return refuse(QStringLiteral("download_lease_lookup_failed:%1").arg(sqliteErrorText(q->lastError())), 500);
        if (!q->next())
            return refuse(QStringLiteral("forbidden"), 403);
        contentObjectId = q->value(0).toLongLong();
        file->tenantId = q->value(1).toLongLong();
        file->corpId = q->value(2).toString();
        file->userId = leaseUserId(q->value(3).toString());
    }
    if (file->tenantId < 1 || file->corpId != parsed.corpId)
        return refuse(QStringLiteral("forbidden"), 403);
    VyrnStatement q(db, QStringLiteral(
        "SELECT tf.id, tf.size, t.src_node, COALESCE(tf.content_object_id, 0), tf.name FROM task t JOIN task_file tf "
        "ON tf.task_pk=t.id WHERE t.tenant_id=? AND t.task_id=? AND tf.file_id=?"));
    q->addBindValue(file->tenantId);
    q->addBindValue(parsed.taskId);
    q->addBindValue(parsed.fileId);
    if (!q.isPrepared() || !q->exec())
        return refuse(QStringLiteral("task_file_lookup_failed:%1").arg(sqliteErrorText(q->lastError())), 500);
    if (!q->next() || q->value(3).toLongLong() != contentObjectId)
        return refuse(QStringLiteral("forbidden"), 403);
    file->filePk = q->value(0).toLongLong();
    file->size = q->value(1).toLongLong();
    file->srcNode = q->value(2).toString();
    file->name = q->value(4).toString();
    file->taskId = parsed.taskId;
    file->fileId = parsed.fileId;
    return true;
}

// The integrity failure of a streamed file, recorded as a refused download of it with the public reason the
// decrypt worker's failure maps to.
void auditStreamFailure(const VyrnConfig& config, const StreamedFile& file, const QString& failure, qint64 frame,
                        qint64 offset, qint64 length, qint64 delivered)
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

// The body: the range's verified plain bytes, then, on the final call, the record of a failure.
class TaskCipherStream {
public:
    TaskCipherStream(std::shared_ptr<const VyrnConfig> config, StreamedFile file, VyrnTaskCipherSource source,
                     qint64 offset, qint64 length)
        : config_(std::move(config))
        , file_(std::move(file))
        , reader_(config_->crypto, source.contentKey, source.cipherPath, source.layout, offset, length)
        , offset_(offset)
        , length_(length)
    {
    }
    bool open(QString* err) { return reader_.open(err); }
    const VyrnFramedRangeReader& reader() const { return reader_; }

    std::size_t read(char* buffer, std::size_t capacity)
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

private:
    std::shared_ptr<const VyrnConfig> config_;
    StreamedFile file_;
    VyrnFramedRangeReader reader_;
    qint64 offset_;
    qint64 length_;
    bool finished_ = false;
};

// A download lease carries one transfer: the first request that presents it takes it, and the same lease again
// (a copy of the request, while the transfer runs or after its completion event was lost) is refused like a lease
// the decision never gave. The mark is on the lease row itself, so it holds across a restart; the lease stays
// active, as it must while the bytes go out, until the completion event releases it.
bool claimStreamLease(const QSqlDatabase& db, const QString& leaseId, QString* err, int* status)
{
    VyrnStatement q(db, QStringLiteral(
        "UPDATE processing_lease SET owner_key=owner_key||':streamed', updated_at=? WHERE lease_id=? AND "
        "state='active' AND lease_type='download' AND owner_type='nginx_download' AND expires_at>? AND "
        "owner_key NOT LIKE '%:streamed'"));
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    q->addBindValue(now);
    q->addBindValue(leaseId);
    q->addBindValue(now);
    if (!q.isPrepared() || !q->exec()) {
        *err = QStringLiteral("download_lease_claim_failed:%1").arg(sqliteErrorText(q->lastError()));
        *status = 500;
        return false;
    }
    if (q->numRowsAffected() < 1) {
        *err = QStringLiteral("forbidden");
        *status = 403;
        return false;
    }
    return true;
}

zhttp::HttpResponse refusal(const zhttp::HttpRequest& request, const QString& code, int status)
{
    return downloadDeniedResponse(request, code.section(QLatin1Char(':'), 0, 0), status);
}

void serveTaskDownloadStream(const std::shared_ptr<const VyrnConfig>& config, const VyrnDrogonRequestPtr& request,
                             VyrnDrogonCallback& reply)
{
    if (!vyrnDrogonIsTrustedInternalPeer(request->peerAddress(), config->nodeAuth.trustedProxyIps) ||
        vyrnDrogonHeaderText(*request, "X-Vyr-Auth-Transport")
                .trimmed()
                .compare(QLatin1String("nginx-download-stream"), Qt::CaseInsensitive) != 0) {
        reply(refusal(*request, QStringLiteral("permission_denied"), 403));
        return;
    }
    const VyrnDataPlaneAuthRequest parsed = parseDataPlaneAuthRequest(vyrnDrogonHttpRequest(*request));
    const QString leaseId = vyrnDrogonHeaderText(*request, "X-Vyr-Download-Lease").trimmed();
    if (!parsed.error.isEmpty() || parsed.kind != QLatin1String("download") || leaseId.isEmpty()) {
        reply(refusal(*request, QStringLiteral("forbidden"), 403));
        return;
    }
    VyrnDb db(*config);
    QString err;
    if (!db.open(&err)) {
        reply(refusal(*request, err, 500));
        return;
    }
    StreamedFile file;
    int status = 500;
    if (!resolveStreamedFile(db.database(), leaseId, parsed, &file, &err, &status)) {
        reply(refusal(*request, err, status));
        return;
    }
    if (!claimStreamLease(db.database(), leaseId, &err, &status)) {
        reply(refusal(*request, err, status));
        return;
    }
    VyrnByteRange range;
    if (!parseSingleByteRange(QString::fromUtf8(request->header("Range")), file.size, &range)) {
        reply(byteRangeRefusal(file.size));
        return;
    }
    VyrnTaskService tasks(*config, db.database());
    VyrnTaskCipherSource source;
    if (!openTaskCipherSource(tasks, file.filePk, file.srcNode, file.tenantId, file.taskId, file.fileId, file.size,
                              &source, &err)) {
        qWarning("task file stream refused task=%s file=%s err=%s", qUtf8Printable(file.taskId),
                 qUtf8Printable(file.fileId), qUtf8Printable(err));
        // A file stored in plain whose final went missing after the decision: what nginx answers for it.
        if (err == QLatin1String("crypto_meta_not_found")) {
            reply(refusal(*request, QStringLiteral("file_content_unavailable"), 404));
            return;
        }
        const VyrnPreparationErrorMapping mapped = mapDownloadPreparationError(err);
        reply(refusal(*request, mapped.reasonCode, mapped.retryable ? 503 : 409));
        return;
    }
    auto stream = std::make_shared<TaskCipherStream>(config, file, std::move(source), range.offset, range.length);
    if (!stream->open(&err)) {
        auditStreamFailure(*config, file, err, -1, range.offset, range.length, 0);
        reply(refusal(*request, mapDownloadPreparationError(err).reasonCode, 409));
        return;
    }

    zhttp::HttpResponse response(range.partial ? 206 : 200);
    if (request->method() != "HEAD") {
        response.setStreamBody(
            [stream](char* buffer, std::size_t capacity) { return stream->read(buffer, capacity); });
    }
    response.setCloseConnection(true);
    response.addHeader("Content-Type", "application/octet-stream");
    // nginx adds the name only to the files it serves itself: the streamed road names its file here.
    response.addHeader("Content-Disposition", zhttp::attachmentDisposition(file.name));
    response.addHeader("Content-Length", QByteArray::number(range.length));
    response.addHeader("Accept-Ranges", "bytes");
    response.addHeader("Cache-Control", "no-store");
    addStoredBytesHeaders(&response);
    if (range.partial) {
        response.addHeader("Content-Range", QStringLiteral("bytes %1-%2/%3")
                                                .arg(range.offset)
                                                .arg(range.offset + range.length - 1)
                                                .arg(file.size)
                                                .toLatin1());
    }
    reply(std::move(response));
}

}  // namespace

void registerTaskDownloadStreamRoute(const VyrnConfig& configuration)
{
    auto config = std::make_shared<const VyrnConfig>(configuration);
    static const VyrnDrogonMethods methods{zhttp::HttpMethod::Get, zhttp::HttpMethod::Head};
    vyrnDrogonRegisterDeclaredHandler(
        kStreamPath,
        [config](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            serveTaskDownloadStream(config, request, reply);
        },
        methods);
}
