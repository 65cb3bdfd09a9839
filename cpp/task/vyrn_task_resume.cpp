// Upload resume: a client that lost its upload state lists its local files; each is matched to a file of its send
// task by name and size and answered with the chunks still missing. Committed "chunk-merkle-v1" manifests are
// re-checked against the stored chunks by the manifest store, which reopens the upload of missing chunks.
#include "task/vyrn_task.h"

#include "core/vyrn_error_kit.h"
#include "org/vyrn_tenant_scope.h"
#include "task/vyrn_lifecycle_status.h"
#include "upload/vyrn_manifest_resume.h"
#include "upload/vyrn_upload_hash.h"

#include <QSet>
#include <QSqlError>
#include <QSqlQuery>

#include <cmath>
#include <limits>

namespace {

// Answers -1 for everything that is not a whole number from 0 to 2147483647, so a caller refuses
// all bad counts with one comparison. The JSON value 3 gives 3, while "3", 3.5, -2 and an absent
// key all give -1.
int strictCount(const QJsonValue& v)
{
    if (!v.isDouble())
        return -1;
    const double d = v.toDouble();
    // The range has to be tested before the cast, because converting a double outside the range of
    // int is undefined.
    if (!std::isfinite(d) || std::floor(d) != d || d < 0 || d > 2147483647.0)
        return -1;
    return int(d);
}

// Every index below chunkCnt whose bit is clear or lies beyond the bitmap.
QJsonArray missingFromBitmap(const QByteArray& bitmap, int chunkCnt)
{
    QJsonArray out;
    for (int i = 0; i < chunkCnt; ++i) {
        // Bits are read lowest first: chunk 10 is bit 2 of byte 1, mask 4.
        const int byte = i / 8;
        // The size test comes first because at() needs a valid index. A short bitmap thus means
        // missing chunks: with 10 chunks and the single byte 0xFF, the result is 8 and 9, and an
        // empty bitmap lists all ten.
        if (byte >= bitmap.size() || !(bitmap.at(byte) & char(1 << (i % 8))))
            out.append(i);
    }
    return out;
}

}  // namespace

// Checks the whole list before looking up the task, then matches the entries one by one. The
// answered files keep the order of the request, and one entry that fails refuses the request as a
// whole, so the client gets no partial list.
QJsonObject VyrnTaskService::sendResume(const AuthUser& user, const QJsonObject& body, QString* err, int* status)
{
    if (status)
        *status = 200;
    VyrnTenantScope scope;
    if (!tenantScopeFromBody(config, user, body, &scope, err, status))
        return {};
    const QJsonValue taskValue = body.value(QStringLiteral("taskId"));
    const QString taskId = taskValue.isString() ? taskValue.toString() : QString();
    if (taskId.isEmpty())
        return refuseJson(err, status, QStringLiteral("bad_send_resume_request"), 400);

    const QJsonObject list = body.value(QStringLiteral("fileList")).toObject();
    // An unreadable count becomes -1 and is caught by the fileCnt test. An unreadable total falls
    // back to -1, which cannot equal the sum below because each accepted entry adds at least 1.
    const int fileCnt = strictCount(list.value(QStringLiteral("fileCnt")));
    const qint64 totalSize = jsonInt64Value(list.value(QStringLiteral("totalSize")), -1);
    const QJsonArray entries = list.value(QStringLiteral("fileList")).toArray();
    if (fileCnt <= 0 || entries.isEmpty())
        return refuseJson(err, status, QStringLiteral("empty_file_list"), 400);
    // The declared count has to agree with the array, so a list cut short is not taken for the
    // complete one.
    if (entries.size() != fileCnt)
        return refuseJson(err, status, QStringLiteral("resume_file_mismatch"), 409);

    struct Entry {
        QString name;
        qint64 size = 0;
        QString sha256;
    };
    QList<Entry> wanted;
    qint64 sum = 0;
    for (const QJsonValue& v : entries) {
        const QJsonObject o = v.toObject();
        Entry e;
        e.name = o.value(QStringLiteral("name")).toString();
        e.size = jsonInt64Value(o.value(QStringLiteral("size")), 0);
        e.sha256 = o.value(QStringLiteral("sha256")).toString();
        // The hash is optional here and only its form is checked; whether it is needed depends on
        // the scheme of the stored file. The last test subtracts instead of adding, since sum +
        // size could overflow; size is already known to be at least 1 at that point.
        if (e.name.isEmpty() || e.size < 1 || (!e.sha256.isEmpty() && !isLowerSha256Hex(e.sha256)) ||
            sum > std::numeric_limits<qint64>::max() - e.size)
            return refuseJson(err, status, QStringLiteral("resume_file_mismatch"), 409);
        sum += e.size;
        wanted << e;
    }
    if (sum != totalSize)
        return refuseJson(err, status, QStringLiteral("resume_file_mismatch"), 409);

    qint64 taskPk = 0;
    QString reservationId;
    {
        QSqlQuery q(db);
        // Both node columns must be this node, so only a task that this node itself sends can be
        // resumed. The tenant is part of the lookup, so an admin does not reach a task of another
        // tenant either.
        q.prepare(QStringLiteral("SELECT id, creator_user_id, status, COALESCE(storage_reservation_id, '') FROM task "
                                 "WHERE local_node=? AND src_node=? AND tenant_id=? AND task_id=?"));
        q.addBindValue(config.nodeId);
        q.addBindValue(config.nodeId);
        q.addBindValue(user.tenantId);
        q.addBindValue(taskId);
        if (!q.exec())
            return refuseJson(err, status,
                              QStringLiteral("send_resume_task_query_failed:") + sqliteErrorText(q.lastError()), 500);
        if (!q.next())
            return refuseJson(err, status, QStringLiteral("not_found"), 404);
        if (user.role != QLatin1String("admin") && q.value(1).toLongLong() != user.userId)
            return refuseJson(err, status, QStringLiteral("forbidden"), 403);
        if (q.value(2).toString() == QLatin1String("C"))
            return refuseJson(err, status, QStringLiteral("state_conflict"), 409);
        taskPk = q.value(0).toLongLong();
        reservationId = q.value(3).toString();
    }

    // A task may hold two files of the same name and size: each entry takes the first such file not matched yet,
    // so every one of them can be resumed.
    QSet<qint64> matched;
    QJsonArray files;
    const QString tenant = tenantKey(user.tenantId);
    for (const Entry& e : wanted) {
        QSqlQuery q(db);
        // The order by id makes the choice among equal files stable. With rows 5 and 9 of the same
        // name and size, the first such entry takes 5, the second 9, and a third is refused as a
        // mismatch.
        q.prepare(QStringLiteral("SELECT id, file_id, chunk_size, chunk_cnt, chunk_bitmap, COALESCE(sha256_client, ''), "
                                 "hash_scheme, manifest_state FROM task_file WHERE task_pk=? AND name=? AND size=? "
                                 "ORDER BY id"));
        q.addBindValue(taskPk);
        q.addBindValue(e.name);
        q.addBindValue(e.size);
        if (!q.exec())
            return refuseJson(err, status,
                              QStringLiteral("send_resume_file_query_failed:") + sqliteErrorText(q.lastError()), 500);
        bool found = false;
        while (q.next()) {
            if (!matched.contains(q.value(0).toLongLong())) {
                found = true;
                break;
            }
        }
        if (!found)
            return refuseJson(err, status, QStringLiteral("resume_file_mismatch"), 409);
        const qint64 filePk = q.value(0).toLongLong();
        matched.insert(filePk);
        const QString fileId = q.value(1).toString();
        const qint64 chunkSize = q.value(2).toLongLong();
        const int chunkCnt = q.value(3).toInt();
        const QByteArray bitmap = q.value(4).toByteArray();
        const QString storedSha = q.value(5).toString();
        const QString scheme = q.value(6).toString();
        const QString manifestState = q.value(7).toString();
        // The columns are copied out above because finish() gives up the current row. It ends the
        // read before the manifest store works on the same connection.
        q.finish();

        QJsonObject entry{{QStringLiteral("fileId"), fileId},
                          {QStringLiteral("name"), e.name},
                          {QStringLiteral("size"), e.size},
                          {QStringLiteral("chunkSize"), chunkSize},
                          {QStringLiteral("chunkCnt"), chunkCnt}};
        if (scheme == QLatin1String("whole-sha256-v0")) {
            // Name and size do not show that the content is unchanged, so this scheme needs the
            // client's hash and compares it with the stored one. A row without a stored hash reads
            // as empty and cannot match.
            if (e.sha256.isEmpty())
                return refuseJson(err, status, QStringLiteral("resume_content_sha256_required"), 409);
            if (manifestState != QLatin1String("legacy") || storedSha != e.sha256)
                return refuseJson(err, status, QStringLiteral("resume_file_mismatch"), 409);
            entry.insert(QStringLiteral("sha256"), e.sha256);
            entry.insert(QStringLiteral("hashScheme"), scheme);
            entry.insert(QStringLiteral("manifestState"), manifestState);
            // Here the recorded bitmap alone decides; the chunk files are not looked at.
            entry.insert(QStringLiteral("missingChunks"), missingFromBitmap(bitmap, chunkCnt));
        } else if (scheme == QLatin1String("chunk-merkle-v1")) {
            QStringList paths;
            paths.reserve(chunkCnt);
            // The position in the list is the chunk index, so the paths must stay complete and in
            // order.
            for (int i = 0; i < chunkCnt; ++i)
                paths << taskChunkPath(config, config.nodeId, tenant, taskId, fileId, i);
            QJsonObject result;
            QString resumeErr;
            // A code holding "_failed:", the form the query errors above also have, is answered as
            // 500; other refusals are conflicts, 409.
            if (!resumeCommittedManifest(config, db, filePk, paths, &result, &resumeErr, 0, reopenTaskForResumedFile))
                return refuseJson(err, status, resumeErr, resumeErr.contains(QLatin1String("_failed:")) ? 500 : 409);
            // The manifest result is merged last, so a key it shares with the entry replaces the
            // value set above.
            for (auto it = result.constBegin(); it != result.constEnd(); ++it)
                entry.insert(it.key(), it.value());
        } else {
            return refuseJson(err, status, QStringLiteral("hash_scheme_unsupported"), 409);
        }
        files.append(entry);
    }

    QJsonObject reply{{QStringLiteral("taskId"), taskId}, {QStringLiteral("files"), files}};
    if (config.storage.admissionEnabled)
        reply.insert(QStringLiteral("storageReservationId"), reservationId);
    return reply;
}
