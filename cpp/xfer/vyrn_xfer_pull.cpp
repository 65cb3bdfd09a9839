// The receiving node's chunk pulls: claims on the files of received transfers that still miss chunks, and the
// download of one chunk from the sending node's file channel into its place under the sender's node id.
//
// A download streams: the reply's read buffer holds one slice, and each slice is paced before its bytes are taken.
// Under a byte policy a slice is read and written whole; without one the slice is 1 MiB and its bytes are written
// as they arrive, so that the network thread refills the buffer while this one writes. Bytes reach the target only
// through a save file that is committed when exactly the chunk's length arrived, so a failed or partial download
// leaves nothing behind and the chunk's bit stays clear.
#include "xfer/vyrn_xfer_service.h"

#include "core/vyrn_common.h"
#include "core/vyrn_save_file.h"
#include "db/vyrn_db_statement.h"
#include "policy/vyrn_rate_limit.h"
#include "storage/vyrn_storage_control.h"
#include "storage/vyrn_storage_error.h"
#include "task/vyrn_task.h"
#include "xfer/vyrn_node_channel.h"

#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QSqlError>
#include <QSslConfiguration>
#include <QTimer>
#include <QVariant>

#include <memory>

#include <fcntl.h>

namespace
{

// ?1 this node, ?2 this node, ?3 xfer.maxRetryCount
constexpr char kMissingChunkCandidates[] =
    "SELECT t.id, t.src_node, t.tenant_id, t.corp_id, t.task_id, f.file_id, f.id, f.size, f.chunk_size, "
    "f.chunk_cnt, f.chunk_bitmap FROM task t JOIN task_file f ON f.task_pk=t.id WHERE t.local_node=? "
    "AND t.src_node<>? AND t.stage='X' AND t.status IN ('W','R') AND f.status IN ('W','R') "
    "AND t.cancelled_at IS NULL AND (t.next_retry_at IS NULL OR t.next_retry_at<=CAST(strftime('%s','now') AS "
    "INTEGER)) AND t.retry_count<? ORDER BY t.id, f.id LIMIT 20";
constexpr char kTaskReservation[] =
    "SELECT COALESCE(storage_reservation_id,'') FROM task WHERE id=? AND tenant_id=? AND task_id=?";

constexpr qint64 kMinSliceBytes = 65536;
// The slice when no byte policy applies: few hand-offs between the network thread and this one, a bounded buffer.
constexpr qint64 kUnpacedSliceBytes = 1048576;
constexpr qint64 kMaxSliceBytes = 8388608;
constexpr qint64 kPullSilenceMs = 60000;
constexpr qint64 kPullMaxMs = 604800000;  // 7 days
// The largest error body kept; the rest of a longer one is read and dropped.
constexpr qsizetype kErrorBodyMaxBytes = 65536;

bool setErr(QString* err, const QString& code)
{
    if (err)
        *err = code;
    return false;
}

bool chunkPresent(const QByteArray& bitmap, int index)
{
    const int byte = index / 8;
    if (byte >= bitmap.size())
        return false;
    return (quint8(bitmap.at(byte)) >> (index % 8)) & 1u;
}

// A JSON number with no fraction, or a decimal text.
bool integerMember(const QJsonValue& value, qint64* out)
{
    if (value.isDouble()) {
        const double d = value.toDouble();
        if (d != double(qint64(d)))
            return false;
        *out = qint64(d);
        return true;
    }
    if (value.isString()) {
        bool ok = false;
        *out = value.toString().trimmed().toLongLong(&ok, 10);
        return ok;
    }
    return false;
}

// Starts writing a byte range of a file being saved to the disk without waiting for it. A failure only leaves the
// work to the commit's sync.
void startWriteback(QSaveFile* file, qint64 from, qint64 to)
{
    if (to <= from || !file->flush())
        return;
    const int fd = file->handle();
    if (fd >= 0)
        ::sync_file_range(fd, from, to - from, SYNC_FILE_RANGE_WRITE);
}

}  // namespace

QList<VyrnChunkPullJob> VyrnXferService::claimMissingChunks(int limit, QString* err)
{
    struct Candidate {
        VyrnChunkPullJob job;
        qint64 size = 0;
        qint64 chunkSize = 0;
        int chunkCount = 0;
        QByteArray bitmap;
    };
    QList<Candidate> candidates;
    {
        VyrnStatement q(db, QString::fromLatin1(kMissingChunkCandidates));
        q->addBindValue(config.nodeId);
        q->addBindValue(config.nodeId);
        q->addBindValue(config.xfer.maxRetryCount);
        if (!q.isPrepared() || !q->exec()) {
            setErr(err, QStringLiteral("missing_chunk_query_failed:") + sqliteErrorText(q->lastError()));
            return {};
        }
        while (q->next()) {
            Candidate c;
            c.job.taskPk = q->value(0).toLongLong();
            c.job.srcNode = q->value(1).toString();
            c.job.tenantId = q->value(2).toLongLong();
            c.job.corpId = q->value(3).toString();
            c.job.taskId = q->value(4).toString();
            c.job.fileId = q->value(5).toString();
            c.job.filePk = q->value(6).toLongLong();
            c.size = q->value(7).toLongLong();
            c.chunkSize = q->value(8).toLongLong();
            c.chunkCount = q->value(9).toInt();
            c.bitmap = q->value(10).toByteArray();
            candidates.append(c);
        }
    }

    const int effective = limit < 1 ? 1 : limit;
    const QString owner = claimOwner();
    QList<VyrnChunkPullJob> jobs;
    for (const Candidate& c : candidates) {
        if (jobs.size() >= effective)
            break;
        bool claimed = false;
        QString claimErr;
        if (!claimXferDiagnostic(db, c.job.taskPk, c.job.filePk, c.job.srcNode, QStringLiteral("chunk_pull_claimed"),
                                 owner, &claimed, &claimErr)) {
            setErr(err, claimErr);
            return {};
        }
        if (!claimed)
            continue;
        for (int i = 0; i < c.chunkCount && jobs.size() < effective; ++i) {
            if (chunkPresent(c.bitmap, i))
                continue;
            VyrnChunkPullJob job = c.job;
            job.chunkIdx = i;
            job.chunkLength = i < c.chunkCount - 1 ? c.chunkSize : c.size - qint64(c.chunkCount - 1) * c.chunkSize;
            jobs.append(job);
        }
    }
    return jobs;
}

bool VyrnXferService::pullClaimedChunk(const VyrnChunkPullJob& job, QString* err)
{
    PeerNodeConfig peer;
    if (!lookupPeer(job.srcNode, &peer))
        return setErr(err, QStringLiteral("peer_not_found"));

    QString reservationId;
    {
        VyrnStatement q(db, QString::fromLatin1(kTaskReservation));
        q->addBindValue(job.taskPk);
        q->addBindValue(job.tenantId);
        q->addBindValue(job.taskId);
        if (!q.isPrepared() || !q->exec())
            return setErr(err, QStringLiteral("storage_metadata_unavailable:") + sqliteErrorText(q->lastError()));
        if (!q->next())
            return setErr(err, QStringLiteral("storage_metadata_unavailable"));
        reservationId = q->value(0).toString();
    }

    VyrnStorageControlService storage(config, db);
    StorageError refusal;
    if (!storage.validateReservation(reservationId, job.tenantId, job.taskId, QStringLiteral("data"), job.chunkLength,
                                     &refusal)) {
        bool renewed = false;
        if (isStorageReservationRenewable(refusal.code)) {
            StorageRequirements requirements;
            requirements.bytesByRole.insert(QStringLiteral("data"), job.chunkLength);
            requirements.inodesByRole.insert(QStringLiteral("data"), 1);
            const StorageReservationResult fresh = storage.refreshTaskReservation(job.taskPk, requirements, 86400);
            if (!fresh.reservationId.isEmpty() && fresh.error.code.isEmpty())
                renewed = true;
            else
                refusal = fresh.error;
        }
        if (!renewed) {
            // The space that is short lies on this, the receiving, node.
            if (!scheduleStorageWait(job.taskPk, receiverStorageError(refusal), err))
                return false;
            return setErr(err, QStringLiteral("storage_wait_scheduled"));
        }
    }

    const QString target =
        taskChunkPath(config, job.srcNode, tenantKey(job.tenantId), job.taskId, job.fileId, job.chunkIdx);
    if (!downloadChunkFromPeer(peer, job.tenantId, job.taskPk, job.filePk, job.corpId, job.taskId, job.fileId,
                               job.chunkIdx, job.chunkLength, target, err))
        return false;
    if (!clearRetryAfterPull(job.taskPk, err))
        return false;
    // No expected length or digest: the whole file is checked against the sender's digest at finalize.
    if (!VyrnTaskService(config, db)
             .markChunkDoneAndMaybeFinalize(job.taskPk, job.filePk, job.chunkIdx, err, -1, QString()))
        return false;
    return upsertXferDiagnostic(db, job.taskPk, job.filePk, job.srcNode, QStringLiteral("chunk_pulled"), QString(), 0,
                                0, err);
}

qint64 VyrnXferService::chunkPullSliceBytes(qint64 bytesPerSecond, qint64 chunkLength)
{
    qint64 slice = kUnpacedSliceBytes;
    if (bytesPerSecond > 0) {
        slice = bytesPerSecond / 2 > kMinSliceBytes ? bytesPerSecond / 2 : kMinSliceBytes;
        slice = qMin(slice, kMaxSliceBytes);
    }
    slice = qMin(slice, chunkLength);
    // A read buffer of 0 would mean "unlimited".
    return qMax<qint64>(slice, 1);
}

qint64 VyrnXferService::chunkPullTimerMs(qint64 bytesPerSecond, qint64 chunkLength)
{
    if (bytesPerSecond <= 0)
        return kPullSilenceMs;
    const qint64 bytes = qMax<qint64>(chunkLength, 0);
    // Whole seconds first, so that the product stays far from overflow for any chunk length.
    const qint64 whole = bytes / bytesPerSecond;
    if (whole > kPullMaxMs / 1000)
        return kPullMaxMs;
    const qint64 ms = whole * 1000 + ((bytes % bytesPerSecond) * 1000 + bytesPerSecond - 1) / bytesPerSecond;
    return qMin(ms + kPullSilenceMs, kPullMaxMs);
}

QString VyrnXferService::chunkPullUrl(const QString& fileBase, const QString& corpId, const QString& taskId,
                                      const QString& fileId, int chunkIdx)
{
    QString base = fileBase;
    if (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return QStringLiteral("%1/file-channel/v1/node-transfer/%2/%3/%4/chunk/%5")
        .arg(base, corpId, taskId, fileId, chunkIndexName(chunkIdx));
}

QString VyrnXferService::chunkPullRefusalCode(int httpStatus, const QByteArray& body,
                                              const QByteArray& retryAfterHeader)
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    const QJsonObject object = doc.isObject() ? doc.object() : QJsonObject();
    const QJsonValue codeValue = object.value(QStringLiteral("code"));
    const QJsonValue errValue = object.value(QStringLiteral("err"));
    const QString code =
        codeValue.isString() ? codeValue.toString() : (errValue.isString() ? errValue.toString() : QString());
    const QString head = code.section(QLatin1Char(':'), 0, 0);
    if (isRateLimitedError(head)) {
        bool ok = false;
        qint64 ms = QString::fromLatin1(retryAfterHeader).trimmed().toLongLong(&ok, 10);
        if (!ok || ms <= 0) {
            if (!integerMember(object.value(QStringLiteral("retryAfterMs")), &ms))
                ms = 1000;
        }
        return QStringLiteral("%1:%2").arg(head).arg(qMax<qint64>(ms, 1));
    }
    if (httpStatus == 500 && head.startsWith(QLatin1String("rate_limit_")) && head.endsWith(QLatin1String("_failed")))
        return QStringLiteral("chunk_pull_http_500:") + head;
    return QStringLiteral("chunk_pull_http_%1").arg(httpStatus);
}

bool VyrnXferService::downloadChunkFromPeer(const PeerNodeConfig& peer, qint64 tenantId, qint64 taskPk, qint64 filePk,
                                            const QString& corpId, const QString& taskId, const QString& fileId,
                                            int chunkIdx, qint64 chunkLength, const QString& targetPath, QString* err)
{
    const QString dirPath = QFileInfo(targetPath).absolutePath();
    if (!QDir().mkpath(dirPath))
        return setErr(err, QStringLiteral("chunk_pull_dir_failed:") + dirPath);
    // Every return without commit() discards: the save file removes its temporary file.
    QSaveFile save(targetPath);
    if (!save.open(QIODevice::WriteOnly))
        return setErr(err, QStringLiteral("chunk_pull_open_failed:") + targetPath);

    const QString direction = QStringLiteral("download");
    const QString ownerKey = QStringLiteral("node:") + peer.nodeId;
    VyrnRateLimitService rates(config, db);
    qint64 rate = 0;
    {
        QString rateErr;
        if (!rates.systemBytesPerSecond(tenantId, corpId, direction, ownerKey, &rate, &rateErr))
            return setErr(err, rateErr.isEmpty() ? QStringLiteral("rate_limit_runtime_unavailable") : rateErr);
    }
    const qint64 slice = chunkPullSliceBytes(rate, chunkLength);

    QNetworkRequest request{QUrl(chunkPullUrl(peer.fileBase, corpId, taskId, fileId, chunkIdx))};
    request.setRawHeader("X-Vyr-Storage-Admission", "v1");
    VyrnNodeChannel channel(config);
    if (!channel.prepareRequest(peer, &request, err))
        return false;

    QNetworkAccessManager* manager = nullptr;
    std::unique_ptr<QNetworkAccessManager> ownManager;
    if (networkManagers) {
        const QString key = QStringLiteral("%1|%2|%3").arg(peer.nodeId, peer.fileBase, peer.certFingerprint);
        manager = networkManagers->value(key);
        if (!manager) {
            manager = new QNetworkAccessManager(managerParent);
            useNoProxy(manager);
            channel.attachPeerPinning(peer, manager);
            networkManagers->insert(key, manager);
        }
    } else {
        ownManager = std::make_unique<QNetworkAccessManager>();
        manager = ownManager.get();
        useNoProxy(manager);
        channel.attachPeerPinning(peer, manager);
    }

    QNetworkReply* reply = manager->get(request);
    reply->setReadBufferSize(slice);

    qint64 written = 0;
    bool failed = false;
    QString readErr;
    QByteArray errorBody;
    qint64 lastRenewal = QDateTime::currentSecsSinceEpoch();
    // Keeps the file's claim while the download runs; a lost claim or cancelled work stops it.
    const VyrnRateLimitService::Cancel keepGoing = [&]() -> bool {
        if (failed)
            return false;
        return renewFileClaim(taskPk, filePk, &lastRenewal);
    };
    const auto giveUp = [&](const QString& code) {
        failed = true;
        readErr = code;
        reply->abort();
    };
    // Whether chunk bytes wait to be read: an error answer's body is kept (up to a bound) instead, and a body longer
    // than the chunk gives up.
    const auto chunkBytesWaiting = [&]() {
        for (;;) {
            if (failed || reply->bytesAvailable() <= 0)
                return false;
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (status >= 200 && status <= 299)
                break;
            const QByteArray bytes = reply->read(slice);
            if (errorBody.size() < kErrorBodyMaxBytes)
                errorBody += bytes.left(kErrorBodyMaxBytes - errorBody.size());
        }
        if (written >= chunkLength) {
            giveUp(QStringLiteral("chunk_pull_bad_size"));
            return false;
        }
        return true;
    };
    // Without a byte policy: the bytes the pacing let through so far (a slice at a time), and one buffer for all
    // reads.
    qint64 cleared = 0;
    QByteArray block;
    const auto readUnpaced = [&]() {
        for (;;) {
            if (!chunkBytesWaiting())
                return;
            if (written == cleared) {
                const qint64 next = qMin(slice, chunkLength - written);
                // The pacing never asks the callback when no policy applies, so the claim is renewed here.
                if (!keepGoing())
                    return giveUp(QStringLiteral("rate_limit_transfer_cancelled"));
                QString paceErr;
                if (!rates.paceSystem(tenantId, corpId, direction, next, ownerKey, keepGoing, &paceErr))
                    return giveUp(paceErr.isEmpty() ? QStringLiteral("rate_limit_runtime_unavailable") : paceErr);
                cleared += next;
            }
            if (block.size() < slice)
                block.resize(slice);
            const qint64 want = qMin(cleared - written, reply->bytesAvailable());
            if (reply->read(block.data(), want) != want || save.write(block.constData(), want) != want)
                return giveUp(QStringLiteral("chunk_pull_write_failed:") + targetPath);
            written += want;
            // A whole slice is in: its pages start for the disk now, so that the commit's sync does not wait for
            // the whole chunk at once.
            if (written == cleared)
                startWriteback(&save, written - qMin(slice, written), written);
        }
    };
    const auto readPaced = [&]() {
        for (;;) {
            if (!chunkBytesWaiting())
                return;
            qint64 want = qMin(slice, chunkLength - written);
            const qint64 available = reply->bytesAvailable();
            if (available < want && !reply->isFinished())
                return;
            want = qMin(want, available);
            // Without a byte policy the pacing never asks the callback, so the claim is renewed here as well.
            if (!keepGoing())
                return giveUp(QStringLiteral("rate_limit_transfer_cancelled"));
            QString paceErr;
            if (!rates.paceSystem(tenantId, corpId, direction, want, ownerKey, keepGoing, &paceErr))
                return giveUp(paceErr.isEmpty() ? QStringLiteral("rate_limit_runtime_unavailable") : paceErr);
            const QByteArray bytes = reply->read(want);
            if (bytes.size() != want || save.write(bytes) != want)
                return giveUp(QStringLiteral("chunk_pull_write_failed:") + targetPath);
            written += want;
        }
    };
    const auto readStep = [&]() {
        if (rate > 0)
            readPaced();
        else
            readUnpaced();
    };

    QEventLoop loop;
    bool timedOut = false;
    QTimer timer;
    timer.setSingleShot(true);
    QTimer overall;  // the cap of a download timed by silence alone
    overall.setSingleShot(true);
    const qint64 timerMs = chunkPullTimerMs(rate, chunkLength);
    const auto expire = [&] {
        timedOut = true;
        loop.quit();
    };
    QObject::connect(&timer, &QTimer::timeout, &loop, expire);
    QObject::connect(&overall, &QTimer::timeout, &loop, expire);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(reply, &QIODevice::readyRead, &loop, [&] {
        readStep();
        if (rate <= 0 && timer.isActive())
            timer.start(int(timerMs));
    });
    timer.start(int(timerMs));
    if (rate <= 0)
        overall.start(int(kPullMaxMs));
    if (!reply->isFinished())
        loop.exec();
    if (timedOut && !reply->isFinished()) {
        reply->abort();
        reply->deleteLater();
        return setErr(err, QStringLiteral("chunk_pull_timeout"));
    }
    timer.stop();
    overall.stop();

    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError networkError = reply->error();
    readStep();
    const QByteArray retryAfterHeader = reply->rawHeader("X-Vyr-Rate-Limit-Retry-After-Ms");
    // A connection that never reached TLS (refused, unresolvable) has no peer to check: its network code stands.
    const bool neverConnected = networkError != QNetworkReply::NoError &&
                                reply->property(kOutboundTlsErrorProperty).toString().isEmpty() &&
                                reply->sslConfiguration().peerCertificate().isNull();
    if (!neverConnected) {
        QString verifyErr;
        if (!channel.verifyPeerReply(peer, reply, &verifyErr)) {
            if (networkManagers)
                manager->clearConnectionCache();
            reply->deleteLater();
            return setErr(err, verifyErr);
        }
    }
    reply->deleteLater();
    if (failed)
        return setErr(err, readErr);

    if (httpStatus >= 200 && httpStatus <= 299 && networkError == QNetworkReply::NoError) {
        if (written != chunkLength)
            return setErr(err, QStringLiteral("chunk_pull_bad_size"));
        if (!commitSaveFile(save))
            return setErr(err, QStringLiteral("chunk_pull_commit_failed:") + targetPath);
        return true;
    }
    return setErr(err, chunkPullRefusalCode(httpStatus, errorBody, retryAfterHeader));
}
