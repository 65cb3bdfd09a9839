// The receiving node's chunk pulls: claims on the files of received transfers that still miss chunks, and the
// download of one chunk from the sending node's file channel into its place under the sender's node id.
//
// A download streams over the peer file client (vyrn_peer_file_client.h), on a connection the worker keeps per
// peer: each slice is paced before its bytes are read, and the bytes go from the TLS records straight into the
// save file. Under a byte policy a slice is half a second of the rate; without one it is 1 MiB (the pacing still
// runs per slice, so a policy that appears mid-download applies, and the claim is renewed). Bytes reach the target
// only through a save file that is committed when exactly the chunk's length arrived, so a failed or partial
// download leaves nothing behind and the chunk's bit stays clear.
#include "xfer/vyrn_xfer_service.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "core/vyrn_out_of_space.h"
#include "core/vyrn_save_file.h"
#include "core/vyrn_storage_error.h"
#include "db/vyrn_db_statement.h"
#include "policy/vyrn_rate_limit.h"
#include "storage/vyrn_storage_control.h"
#include "task/vyrn_task.h"
#include "xfer/vyrn_node_channel.h"
#include "xfer/vyrn_peer_file_client.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QSqlError>
#include <QVariant>

#include <atomic>
#include <cerrno>
#include <memory>

#include <fcntl.h>

namespace
{

// ?1 this node, ?2 this node, ?3 xfer.maxRetryCount
constexpr char kMissingChunkCandidates[] =
    "SELECT t.id, t.src_node, t.tenant_id, t.corp_id, t.task_id, f.file_id, f.id, f.size, f.chunk_size, "
    "f.chunk_cnt, f.chunk_bitmap FROM task t JOIN task_file f ON f.task_pk=t.id WHERE t.local_node=? "
    "AND t.src_node<>? AND t.stage='X' AND t.status IN ('W','R') AND f.status IN ('W','R') "
    "AND t.cancelled_at IS NULL AND (t.next_retry_at IS NULL OR t.next_retry_at<={now}) "
    "AND t.retry_count<? ORDER BY t.id, f.id LIMIT 20";
constexpr char kTaskReservation[] =
    "SELECT COALESCE(storage_reservation_id,'') FROM task WHERE id=? AND tenant_id=? AND task_id=?";

constexpr qint64 kMinSliceBytes = 65536;
// The slice when no byte policy applies: few pacing and claim checks per chunk, a bounded read-ahead.
constexpr qint64 kUnpacedSliceBytes = 1048576;
constexpr qint64 kMaxSliceBytes = 8388608;
// The slack a paced pull has beyond its time at the rate, before the whole download is given up.
constexpr qint64 kPullSilenceMs = 60000;
constexpr qint64 kPullMaxMs = 604800000;  // 7 days
// The largest error body kept; the rest of a longer one is read and dropped.
constexpr qsizetype kErrorBodyMaxBytes = 65536;

std::atomic<qint64> g_pullSilenceMsForTesting{0};

qint64 pullSilenceMs(const XferConfig& xfer)
{
    const qint64 seam = g_pullSilenceMsForTesting.load();
    return seam > 0 ? seam : qint64(xfer.pullSilenceSec) * 1000;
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
            fail(err, QStringLiteral("missing_chunk_query_failed:") + sqliteErrorText(q->lastError()));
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
            fail(err, claimErr);
            return {};
        }
        if (!claimed)
            continue;
        VyrnChunkPullJob* previous = nullptr;
        for (int i = 0; i < c.chunkCount; ++i) {
            if (chunkPresent(c.bitmap, i))
                continue;
            if (previous)
                previous->nextChunkIdx = i;
            if (jobs.size() >= effective)
                break;
            VyrnChunkPullJob job = c.job;
            job.chunkIdx = i;
            job.chunkLength = i < c.chunkCount - 1 ? c.chunkSize : c.size - qint64(c.chunkCount - 1) * c.chunkSize;
            jobs.append(job);
            previous = &jobs.last();
        }
    }
    return jobs;
}

bool VyrnXferService::pullClaimedChunk(const VyrnChunkPullJob& job, QString* err)
{
    PeerNodeConfig peer;
    if (!lookupPeer(job.srcNode, &peer))
        return fail(err, QStringLiteral("peer_not_found"));

    QString reservationId;
    {
        VyrnStatement q(db, QString::fromLatin1(kTaskReservation));
        q->addBindValue(job.taskPk);
        q->addBindValue(job.tenantId);
        q->addBindValue(job.taskId);
        if (!q.isPrepared() || !q->exec())
            return fail(err, QStringLiteral("storage_metadata_unavailable:") + sqliteErrorText(q->lastError()));
        if (!q->next())
            return fail(err, QStringLiteral("storage_metadata_unavailable"));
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
            return fail(err, QStringLiteral("storage_wait_scheduled"));
        }
    }

    const QString target =
        taskChunkPath(config, job.srcNode, tenantKey(job.tenantId), job.taskId, job.fileId, job.chunkIdx);
    if (!downloadChunkFromPeer(peer, job.tenantId, job.taskPk, job.filePk, job.corpId, job.taskId, job.fileId,
                               job.chunkIdx, job.chunkLength, target, err, job.nextChunkIdx)) {
        // No room to write the chunk here: the same wait as a refused reservation, so that the pull goes on once
        // space returns instead of spending the transfer's retries on a full disk.
        if (err && *err == QLatin1String("target_storage_space_insufficient")) {
            storage.reportSpaceFailure(QStringLiteral("data"), *err);
            if (!scheduleStorageWait(job.taskPk,
                                     makeStorageError(*err, QStringLiteral("data"), job.chunkLength, 0, true, 0), err))
                return false;
            return fail(err, QStringLiteral("storage_wait_scheduled"));
        }
        return false;
    }
    notePeerReached(job);
    if (!clearRetryAfterPull(job.taskPk, err))
        return false;
    // No expected length or digest: the whole file is checked against the sender's digest at finalize.
    if (!VyrnTaskService(config, db)
             .markChunkDoneAndMaybeFinalize(job.taskPk, job.filePk, job.chunkIdx, err, -1, QString()))
        return false;
    return upsertXferDiagnostic(db, job.taskPk, job.filePk, job.srcNode, QStringLiteral("chunk_pulled"), QString(), 0,
                                0, err);
}

void VyrnXferService::setPullSilenceMsForTesting(qint64 ms)
{
    g_pullSilenceMsForTesting.store(ms);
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

namespace
{

// A write of the chunk that finds no room on this node's data volume (by its error number, or by the room left
// against the rest of the chunk) answers the storage code alone, so that the pull waits for storage.
bool noRoomForChunk(const QString& targetPath, int errorNumber, qint64 stillNeeded)
{
    return writeFailedForSpace(errorNumber, targetPath, qMax<qint64>(stillNeeded, 1));
}

const QString& noRoomCode()
{
    static const QString code = QStringLiteral("target_storage_space_insufficient");
    return code;
}

// The chunk's folder and its save file, opened. Every return without commit() discards: the save file removes its
// temporary file.
bool openChunkTarget(const QString& targetPath, qint64 chunkLength, QSaveFile* save, QString* err)
{
    const QString dirPath = QFileInfo(targetPath).absolutePath();
    if (!QDir().mkpath(dirPath)) {
        const int dirErrno = errno;
        return fail(err, noRoomForChunk(targetPath, dirErrno, chunkLength)
                             ? noRoomCode()
                             : QStringLiteral("chunk_pull_dir_failed:") + dirPath);
    }
    if (!save->open(QIODevice::WriteOnly)) {
        const int openErrno = errno;
        return fail(err, noRoomForChunk(targetPath, openErrno, chunkLength)
                             ? noRoomCode()
                             : QStringLiteral("chunk_pull_open_failed:") + targetPath);
    }
    return true;
}

// Whose bytes the pacing counts: the tenant's downloads from the peer node.
struct ChunkPullPacing {
    VyrnRateLimitService& rates;
    qint64 tenantId;
    const QString& corpId;
    QString direction;
    QString ownerKey;
};

// One chunk answer's body while it is read: a chunk answer goes to the save file a paced slice at a time, an error
// answer's body is kept (up to a bound).
struct ChunkBody {
    const ChunkPullPacing& pacing;
    VyrnPeerFileGet& get;
    VyrnDownloadDeadline& deadline;
    QSaveFile& save;
    const QString& targetPath;
    qint64 chunkLength;
    qint64 slice;
    bool chunkAnswer;

    qint64 written = 0;
    qint64 cleared = 0;  // the bytes the pacing let through so far
    qint64 sinceWriteback = 0;
    bool failed = false;
    QString readErr{};
    QByteArray errorBody{};
    bool bodyComplete = false;

    void giveUp(const QString& code)
    {
        failed = true;
        readErr = code;
    }
};

// Lets the next slice of the chunk through the pacing; false when the download gives up.
bool paceNextSlice(ChunkBody& body, const VyrnRateLimitService::Cancel& keepGoing)
{
    const qint64 next = qMin(body.slice, body.chunkLength - body.written);
    // Without a byte policy the pacing never asks the callback, so the claim is renewed here as well.
    if (!keepGoing()) {
        body.giveUp(QStringLiteral("rate_limit_transfer_cancelled"));
        return false;
    }
    const ChunkPullPacing& p = body.pacing;
    QString paceErr;
    if (!p.rates.paceSystem(p.tenantId, p.corpId, p.direction, next, p.ownerKey, keepGoing, &paceErr)) {
        body.giveUp(paceErr.isEmpty() ? QStringLiteral("rate_limit_runtime_unavailable") : paceErr);
        return false;
    }
    body.cleared += next;
    // The pacing's own wait is no silence of the peer's.
    body.deadline.progressed();
    return true;
}

// Bytes of a chunk answer into the save file; false when the download gives up.
bool writeChunkBytes(ChunkBody& body, const char* data, qint64 size)
{
    if (body.written >= body.chunkLength) {
        body.giveUp(QStringLiteral("chunk_pull_bad_size"));
        return false;
    }
    if (body.save.write(data, size) != size) {
        const int writeErrno = errno;
        body.giveUp(noRoomForChunk(body.targetPath, writeErrno, body.chunkLength - body.written)
                        ? noRoomCode()
                        : QStringLiteral("chunk_pull_write_failed:") + body.targetPath);
        return false;
    }
    body.written += size;
    body.sinceWriteback += size;
    // Each slice's pages start for the disk at once, so that the commit's sync does not wait for the whole chunk.
    if (body.sinceWriteback >= kUnpacedSliceBytes || body.written == body.chunkLength) {
        startWriteback(&body.save, body.written - body.sinceWriteback, body.written);
        body.sinceWriteback = 0;
    }
    return true;
}

// Reads the answer's body until it ends, fails or the download gives up; false only when the peer fell silent.
bool readChunkBody(ChunkBody& body, const VyrnRateLimitService::Cancel& keepGoing)
{
    QString outcome;
    for (;;) {
        if (body.chunkAnswer && body.written == body.cleared && body.written < body.chunkLength &&
            !paceNextSlice(body, keepGoing))
            return true;
        // Past the chunk's length a single further byte is enough to refuse the answer.
        const qint64 want = !body.chunkAnswer                    ? kErrorBodyMaxBytes
                            : body.written < body.chunkLength ? body.cleared - body.written
                                                                : 1;
        const char* data = nullptr;
        qint64 size = 0;
        const int rc = body.get.read(want, &data, &size, &body.deadline, &outcome);
        if (rc == 0) {
            body.bodyComplete = true;
            return true;
        }
        if (rc < 0)
            return outcome != QLatin1String("timeout");
        if (!body.chunkAnswer) {
            if (body.errorBody.size() >= kErrorBodyMaxBytes)
                return true;  // longer than any refusal worth keeping: the connection is not kept
            body.errorBody.append(data, qMin<qint64>(size, kErrorBodyMaxBytes - body.errorBody.size()));
            continue;
        }
        if (!writeChunkBytes(body, data, size))
            return true;
    }
}

}  // namespace

bool VyrnXferService::downloadChunkFromPeer(const PeerNodeConfig& peer, qint64 tenantId, qint64 taskPk, qint64 filePk,
                                            const QString& corpId, const QString& taskId, const QString& fileId,
                                            int chunkIdx, qint64 chunkLength, const QString& targetPath, QString* err,
                                            int nextChunkIdx)
{
    QSaveFile save(targetPath);
    if (!openChunkTarget(targetPath, chunkLength, &save, err))
        return false;

    VyrnRateLimitService rates(config, db);
    const ChunkPullPacing pacing{rates, tenantId, corpId, QStringLiteral("download"),
                                 QStringLiteral("node:") + peer.nodeId};
    qint64 rate = 0;
    {
        QString rateErr;
        if (!rates.systemBytesPerSecond(tenantId, corpId, pacing.direction, pacing.ownerKey, &rate, &rateErr))
            return fail(err, rateErr.isEmpty() ? QStringLiteral("rate_limit_runtime_unavailable") : rateErr);
    }
    const qint64 slice = chunkPullSliceBytes(rate, chunkLength);

    const QUrl url(chunkPullUrl(peer.fileBase, corpId, taskId, fileId, chunkIdx));
    VyrnNodeChannel channel(config);
    // Silence (a minute unless xfer.pullSilenceSec says otherwise) ends the download whatever the rate, so that a
    // peer that froze is given up at once and not after the whole chunk's time at a slow rate; under a byte policy
    // the whole download has its limit too.
    VyrnDownloadDeadline deadline =
        VyrnDownloadDeadline::silence(pullSilenceMs(config.xfer), rate > 0 ? chunkPullTimerMs(rate, chunkLength) : kPullMaxMs);
    VyrnPeerFileGet get(channel, peer, peerConnections);
    QString outcome;
    if (!get.start(url, {{QByteArrayLiteral("X-Vyr-Storage-Admission"), QByteArrayLiteral("v1")}}, &deadline,
                   &outcome)) {
        if (outcome == QLatin1String("timeout"))
            return fail(err, QStringLiteral("chunk_pull_timeout"));
        // No answer from a reachable peer, or no peer at all: the network code.
        if (outcome == QLatin1String("network"))
            return fail(err, chunkPullRefusalCode(0, QByteArray(), QByteArray()));
        return fail(err, outcome);
    }
    const int httpStatus = get.status();
    ChunkBody body{pacing, get, deadline, save, targetPath, chunkLength, slice, httpStatus >= 200 && httpStatus <= 299};
    qint64 lastRenewal = QDateTime::currentSecsSinceEpoch();
    // Keeps the file's claim while the download runs; a lost claim or cancelled work stops it.
    const VyrnRateLimitService::Cancel keepGoing = [&]() -> bool {
        if (body.failed)
            return false;
        return renewFileClaim(taskPk, filePk, &lastRenewal);
    };
    if (!readChunkBody(body, keepGoing))
        return fail(err, QStringLiteral("chunk_pull_timeout"));

    // The peer's identity first; then the reader's own verdict, then status and size.
    QString verifyErr;
    const bool whole = body.chunkAnswer && body.bodyComplete && !body.failed && body.written == chunkLength;
    // Only without a byte policy: a request sent ahead would have its bytes arrive unpaced.
    const QUrl nextUrl = whole && rate <= 0 && nextChunkIdx > chunkIdx
                             ? QUrl(chunkPullUrl(peer.fileBase, corpId, taskId, fileId, nextChunkIdx))
                             : QUrl();
    if (!get.finish(body.bodyComplete && !body.failed, &verifyErr, nextUrl))
        return fail(err, verifyErr);
    if (body.failed)
        return fail(err, body.readErr);
    if (body.chunkAnswer && body.bodyComplete) {
        if (body.written != chunkLength)
            return fail(err, QStringLiteral("chunk_pull_bad_size"));
        if (!commitSaveFile(save)) {
            const int commitErrno = errno;
            return fail(err, noRoomForChunk(targetPath, commitErrno, 0)
                                 ? noRoomCode()
                                 : QStringLiteral("chunk_pull_commit_failed:") + targetPath);
        }
        return true;
    }
    if (body.chunkAnswer)
        return fail(err, QStringLiteral("chunk_pull_http_%1").arg(httpStatus));
    return fail(err, chunkPullRefusalCode(httpStatus, body.errorBody, get.header("x-vyr-rate-limit-retry-after-ms")));
}
