// The operations on an open library upload session: chunk acknowledgement, resume and cancellation. Each finds the
// session by one lookup (library row, hidden task, task file: three index searches), checks the caller and the
// states, and changes rows only through the chunk recorder, the manifest reopening and the task lifecycle.
#include "library/vyrn_library_upload.h"

#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_statement.h"
#include "library/vyrn_file_store_service.h"
#include "storage/vyrn_storage_control.h"
#include "task/vyrn_lifecycle.h"
#include "task/vyrn_lifecycle_status.h"
#include "task/vyrn_task.h"
#include "upload/vyrn_manifest_resume.h"
#include "upload/vyrn_upload_hash.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonValue>
#include <QSqlError>
#include <QStringList>

#include <cmath>
#include <limits>

namespace
{

// file_library f, its hidden task t and the task file tf: f by (tenant_id, file_id), t by (tenant_id, task_id),
// tf by (task_pk, file_id). Binds: task id, tenant id, corp id, file id.
const char kSessionFrom[] = " FROM file_library f JOIN task t ON t.tenant_id=f.tenant_id AND t.task_id=? "
                            "JOIN task_file tf ON tf.task_pk=t.id AND tf.file_id=f.file_id "
                            "WHERE f.tenant_id=? AND f.corp_id=? AND f.file_id=? AND t.dst_type='library' LIMIT 1";

// The column list is pasted into the SQL text, so it must be a constant from this code and never
// request data; request values travel through the binds. Each caller reads its result by position,
// so inserting a column in the middle of a list shifts every q->value(n) after it. The list must
// hold no placeholder of its own, as that would come before the four of the shared part and move
// all the binds.
QString sessionSql(const char* columns)
{
    return QStringLiteral("SELECT ") + QLatin1String(columns) + QLatin1String(kSessionFrom);
}

// Positional binds follow the order of the question marks in the text, not the order of the keys:
// the task id goes first because its placeholder stands in the JOIN, ahead of the WHERE clause.
// Swapping two of these calls would still run but would find no row or the wrong one.
void bindSession(QSqlQuery& q, const QString& taskId, qint64 tenantId, const QString& corpId, const QString& fileId)
{
    q.addBindValue(taskId);
    q.addBindValue(tenantId);
    q.addBindValue(corpId);
    q.addBindValue(fileId);
}

// An admin passes for any owner, but only on a row the lookup has already limited to the caller's
// tenant and to the resolved corp. The check therefore belongs after the session lookup and does
// not replace it.
bool isOwnerOrAdmin(const AuthUser& caller, qint64 ownerUserId)
{
    return caller.role == QLatin1String("admin") || caller.userId == ownerUserId;
}

// A JSON number whose value is whole and within 32 bits; -1 for anything else.
int wholeInt32Member(const QJsonObject& body, const QString& key)
{
    const QJsonValue value = body.value(key);
    // A missing key gives an undefined value, which is not a double, so it ends here together with
    // null and with numbers sent as text such as "3".
    if (!value.isDouble())
        return -1;
    const double d = value.toDouble();
    // The range is tested before the cast because converting a double that does not fit an int is
    // undefined behaviour in C++. For example, 3.0 gives 3, 3.5 gives -1 and 2147483648 gives -1.
    // A negative whole number such as -5 is returned as it is, so a caller that needs an index
    // tests for below zero, not for -1 alone.
    if (!std::isfinite(d) || d != std::trunc(d) || d < double(std::numeric_limits<int>::min()) ||
        d > double(std::numeric_limits<int>::max()))
        return -1;
    return static_cast<int>(d);
}

// -1 when the key is absent; a number rounded, a decimal text, true as 1, any other present value 0.
qint64 chunkLengthMember(const QJsonObject& body, const QString& key)
{
    const QJsonValue value = body.value(key);
    // Absence has to stay distinct from a length of 0: the acknowledgement passes -1 on to the
    // chunk recorder and leaves the length and hash out of its reply.
    if (value.isUndefined())
        return -1;
    // Booleans are handled before the shared helper, which would turn true into 0.
    if (value.isBool())
        return value.toBool() ? 1 : 0;
    return jsonRoundedInt64OrZero(body, key);
}

const QString kAckPath = QStringLiteral("/api/v2/file-access/library-upload-sessions/acknowledge-library-upload");

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Acknowledgement

QJsonObject VyrnFileStoreService::fileUploadAck(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                int* status)
{
    if (status)
        *status = 200;
    QString corpId;
    if (!tenantCorpFromBody(caller, body, &corpId, err, status))
        return {};
    // The camel-case key is asked for first and the snake-case one is only its fallback, so a body
    // may use either spelling.
    const QString taskId =
        jsonStringValue(body, QStringLiteral("taskId"), jsonStringValue(body, QStringLiteral("task_id"), QString()));
    const QString fileId =
        jsonStringValue(body, QStringLiteral("fileId"), jsonStringValue(body, QStringLiteral("file_id"), QString()));
    const int chunkIdx = wholeInt32Member(body, QStringLiteral("chunkIdx"));
    const qint64 chunkLength = chunkLengthMember(body, QStringLiteral("chunkLength"));
    const QString chunkSha256 = jsonStringValue(body, QStringLiteral("chunkSha256"), QString());
    // Every unusable index has become negative by now, so a missing, fractional or textual
    // chunkIdx is answered with 400 before the database is touched.
    if (taskId.isEmpty() || fileId.isEmpty() || chunkIdx < 0)
        return refuseJson(err, status, QStringLiteral("bad_file_library_ack_request"), 400);

    qint64 libraryPk = 0, taskPk = 0, filePk = 0;
    {
        // The block ends the statement's life before the chunk recorder works on the same
        // connection; only the three row keys are carried out of it.
        VyrnStatement q(db_, sessionSql("f.id, f.owner_user_id, f.status, t.id, tf.id, tf.chunk_cnt, tf.status"));
        bindSession(q.query(), taskId, caller.tenantId, corpId, fileId);
        if (!q.isPrepared() || !q->exec())
            return refuseJson(err, status,
                              QStringLiteral("file_library_ack_lookup_failed:%1").arg(sqliteErrorText(q->lastError())),
                              500);
        if (!q->next())
            return refuseJson(err, status, QStringLiteral("file_not_found"), 404);
        // Ownership is tested before the deleted state, so a caller without rights gets 403
        // whatever state the file is in, and only the owner or an admin learns that it was
        // deleted.
        if (!isOwnerOrAdmin(caller, q->value(1).toLongLong()))
            return refuseJson(err, status, QStringLiteral("forbidden"), 403);
        if (q->value(2).toString() == QLatin1String("deleted"))
            return refuseJson(err, status, QStringLiteral("file_not_found"), 404);
        // Chunk indexes start at zero: with a chunk_cnt of 4, indexes 0 to 3 pass and 4 is
        // answered with 404.
        if (chunkIdx >= q->value(5).toLongLong())
            return refuseJson(err, status, QStringLiteral("not_found"), 404);
        if (q->value(6).toString() == QLatin1String("E"))
            return refuseJson(err, status, QStringLiteral("file_error"), 409);
        libraryPk = q->value(0).toLongLong();
        taskPk = q->value(3).toLongLong();
        filePk = q->value(4).toLongLong();
    }

    {
        QString markErr;
        VyrnTaskService tasks(config_, db_);
        // The recorder is given the row keys found above rather than the ids from the request, and
        // a length of -1 when the client sent none.
        if (!tasks.markChunkDoneAndMaybeFinalize(taskPk, filePk, chunkIdx, &markErr, chunkLength, chunkSha256)) {
            // A refusal may come without a text. It then becomes state_conflict, which does not
            // contain "not_found" and so is answered with 409.
            if (markErr.isEmpty())
                markErr = QStringLiteral("state_conflict");
            return refuseJson(err, status, markErr, markErr.contains(QLatin1String("not_found")) ? 404 : 409);
        }
    }

    qint64 finCnt = 0, chunkCnt = 0;
    QString fileStatus, hashScheme, manifestState;
    {
        // The counters and states are read again because the recorder may just have changed them;
        // the values from the session lookup date from before this chunk was recorded.
        VyrnStatement q(db_, QStringLiteral("SELECT chunk_fin_cnt, chunk_cnt, status, hash_scheme, manifest_state "
                                            "FROM task_file WHERE id=?"));
        q->addBindValue(filePk);
        if (!q.isPrepared() || !q->exec() || !q->next())
            return refuseJson(
                err, status,
                QStringLiteral("file_library_ack_state_query_failed:%1").arg(sqliteErrorText(q->lastError())), 500);
        finCnt = q->value(0).toLongLong();
        chunkCnt = q->value(1).toLongLong();
        fileStatus = q->value(2).toString();
        hashScheme = q->value(3).toString();
        manifestState = q->value(4).toString();
    }

    QString rowErr;
    int rowStatus = 200;
    // The library row forms the base of the reply and is fetched after the recording, so that it
    // shows the state this call left behind. Failure is recognised by the error text, not by an
    // empty object.
    QJsonObject reply = libraryFileRow(libraryPk, &rowErr, &rowStatus);
    if (!rowErr.isEmpty())
        return refuseJson(err, status, rowErr, rowStatus);
    reply.insert(QStringLiteral("taskId"), taskId);
    reply.insert(QStringLiteral("fileId"), fileId);
    reply.insert(QStringLiteral("chunkIdx"), chunkIdx);
    // The hash is echoed only along with a length; a chunkSha256 sent without chunkLength does not
    // appear in the reply.
    if (chunkLength >= 0) {
        reply.insert(QStringLiteral("chunkLength"), QJsonValue(chunkLength));
        reply.insert(QStringLiteral("chunkSha256"), chunkSha256);
    }
    reply.insert(QStringLiteral("chunkFinCnt"), QJsonValue(finCnt));
    reply.insert(QStringLiteral("chunkCnt"), QJsonValue(chunkCnt));
    // This compares counters only: 4 of 4 gives true, 3 of 4 false. Whether the file itself is
    // finished is a separate answer, fileDone, taken from the file status, so a client should not
    // derive one from the other.
    reply.insert(QStringLiteral("chunksVerified"), chunkCnt == finCnt);
    reply.insert(QStringLiteral("hashScheme"), hashScheme);
    reply.insert(QStringLiteral("manifestState"), manifestState);
    reply.insert(QStringLiteral("fileDone"), fileStatus == QLatin1String("F"));
    return reply;
}

// ---------------------------------------------------------------------------------------------------------------
// Resume

QJsonObject VyrnFileStoreService::fileUploadResume(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                   int* status)
{
    if (status)
        *status = 200;
    QString corpId;
    if (!tenantCorpFromBody(caller, body, &corpId, err, status))
        return {};
    const QString taskId =
        jsonStringValue(body, QStringLiteral("taskId"), jsonStringValue(body, QStringLiteral("task_id"), QString()));
    const QString fileId = jsonStringValue(
        body, QStringLiteral("fileId"),
        jsonStringValue(body, QStringLiteral("file_id"), jsonStringValue(body, QStringLiteral("id"), QString())));
    if (taskId.isEmpty() || fileId.isEmpty())
        return refuseJson(err, status, QStringLiteral("bad_file_library_resume_request"), 400);

    // The file descriptor: fileList.fileList[0], else the body itself.
    QJsonObject descriptor = body;
    {
        // Each step of this chain yields an empty object or array when the member is missing or of
        // another type, so a body without a list falls through to the body itself. Only the first
        // entry counts; if that entry is not an object, the descriptor is empty and the name check
        // below refuses it.
        const QJsonArray list =
            body.value(QStringLiteral("fileList")).toObject().value(QStringLiteral("fileList")).toArray();
        if (!list.isEmpty())
            descriptor = list.first().toObject();
    }
    const QString name = jsonStringValue(descriptor, QStringLiteral("name"), QString());
    const qint64 size = jsonRoundedInt64OrZero(descriptor, QStringLiteral("size"));
    const QString sha256 = jsonStringValue(descriptor, QStringLiteral("sha256"), QString());
    // A size that could not be read has become 0 and fails here as well. The hash may be absent at
    // this point, since only the whole-file scheme below demands it, but one that is present must
    // be in lower-case hex.
    if (name.isEmpty() || size <= 0 || (!sha256.isEmpty() && !isLowerSha256Hex(sha256)))
        return refuseJson(err, status, QStringLiteral("resume_file_mismatch"), 409);

    qint64 libraryPk = 0, filePk = 0, chunkCnt = 0;
    QString srcNode, fileName, fileSha256, fileHashScheme, fileManifestState, storageReservationId;
    qint64 fileSize = 0;
    {
        VyrnStatement q(db_, sessionSql("f.id, f.owner_user_id, f.status, t.id, t.status, t.cancelled_at, "
                                        "t.src_node, tf.id, tf.name, tf.size, COALESCE(tf.sha256_client,''), "
                                        "tf.status, tf.hash_scheme, tf.manifest_state, tf.chunk_cnt, "
                                        "COALESCE(t.storage_reservation_id,'')"));
        bindSession(q.query(), taskId, caller.tenantId, corpId, fileId);
        if (!q.isPrepared() || !q->exec())
            return refuseJson(
                err, status,
                QStringLiteral("file_library_resume_lookup_failed:%1").arg(sqliteErrorText(q->lastError())), 500);
        if (!q->next())
            return refuseJson(err, status, QStringLiteral("file_not_found"), 404);
        if (!isOwnerOrAdmin(caller, q->value(1).toLongLong()))
            return refuseJson(err, status, QStringLiteral("forbidden"), 403);
        if (q->value(2).toString() == QLatin1String("deleted"))
            return refuseJson(err, status, QStringLiteral("file_not_found"), 404);
        // Any one of three signs marks the session as cancelled: the task status, a cancellation
        // time, or the task file's status. The test must come before the manifest step, which
        // could otherwise reopen a cancelled task.
        if (q->value(4).toString() == QLatin1String("C") || !q->value(5).isNull() ||
            q->value(11).toString() == QLatin1String("C"))
            return refuseJson(err, status, QStringLiteral("state_conflict"), 409);
        libraryPk = q->value(0).toLongLong();
        srcNode = q->value(6).toString();
        filePk = q->value(7).toLongLong();
        fileName = q->value(8).toString();
        fileSize = q->value(9).toLongLong();
        fileSha256 = q->value(10).toString();
        fileHashScheme = q->value(12).toString();
        fileManifestState = q->value(13).toString();
        chunkCnt = q->value(14).toLongLong();
        storageReservationId = q->value(15).toString();
    }
    // The client must offer the same file again: name and size have to match the stored ones
    // exactly, so 1001 bytes against a stored 1000 is refused. As this comes after the ownership
    // check, the answer reaches only the owner or an admin.
    if (name != fileName || size != fileSize)
        return refuseJson(err, status, QStringLiteral("resume_file_mismatch"), 409);

    QJsonObject schemeResult;
    // With the whole-file scheme nothing is changed in the database here; the stored scheme and
    // state are just handed back once the hash matches.
    if (fileHashScheme == QLatin1String("whole-sha256-v0")) {
        if (sha256.isEmpty())
            return refuseJson(err, status, QStringLiteral("resume_content_sha256_required"), 409);
        if (sha256 != fileSha256 || fileManifestState != QLatin1String("legacy"))
            return refuseJson(err, status, QStringLiteral("resume_file_mismatch"), 409);
        schemeResult.insert(QStringLiteral("hashScheme"), fileHashScheme);
        schemeResult.insert(QStringLiteral("manifestState"), fileManifestState);
    } else if (fileHashScheme == QLatin1String("chunk-merkle-v1")) {
        // Task and file ids become path components: both passed the lookup, and must be plain tokens as well.
        if (!isIdentifierToken(srcNode) || !isIdentifierToken(taskId) || !isIdentifierToken(fileId))
            return refuseJson(err, status, QStringLiteral("state_conflict"), 409);
        const QString tenantDir = tenantKey(caller.tenantId);
        // One path per chunk in index order, so position i in the list belongs to chunk i; three
        // chunks give the paths for 0, 1 and 2.
        QStringList paths;
        paths.reserve(int(qMin<qint64>(chunkCnt, std::numeric_limits<int>::max())));
        for (qint64 i = 0; i < chunkCnt; ++i)
            paths << taskChunkPath(config_, srcNode, tenantDir, taskId, fileId, int(i));
        QString resumeErr;
        // The function reopenTaskForResumedFile is passed in as a callback, and schemeResult
        // receives the members that are merged into the reply further down.
        if (!resumeCommittedManifest(config_, db_, filePk, paths, &schemeResult, &resumeErr, 0,
                                     reopenTaskForResumedFile)) {
            if (resumeErr.isEmpty())
                resumeErr = QStringLiteral("state_conflict");
            // The "_failed:" part is the form used for database errors, as in
            // file_library_resume_lookup_failed followed by the database text. Such errors are
            // answered with 500, all others with 409, so a new error text has to keep to this form
            // to get the right status.
            return refuseJson(err, status, resumeErr, resumeErr.contains(QLatin1String("_failed:")) ? 500 : 409);
        }
    } else {
        return refuseJson(err, status, QStringLiteral("hash_scheme_unsupported"), 409);
    }

    QString rowErr;
    int rowStatus = 200;
    // Read after the manifest step, so that the reply shows the row as the resume left it.
    QJsonObject reply = libraryFileRow(libraryPk, &rowErr, &rowStatus);
    if (!rowErr.isEmpty())
        return refuseJson(err, status, rowErr, rowStatus);
    reply.insert(QStringLiteral("uploadKind"), QStringLiteral("chunked"));
    reply.insert(QStringLiteral("uploadBasePath"), QStringLiteral("/upload"));
    reply.insert(QStringLiteral("uploadAckPath"), kAckPath);
    reply.insert(QStringLiteral("taskId"), taskId);
    reply.insert(QStringLiteral("fileId"), fileId);
    if (storageAdmissionEnabled(config_))
        reply.insert(QStringLiteral("storageReservationId"), storageReservationId);
    // Merged last, so a member of the scheme result replaces one of the same name that is already
    // in the reply.
    for (auto it = schemeResult.constBegin(); it != schemeResult.constEnd(); ++it)
        reply.insert(it.key(), it.value());
    return reply;
}

// ---------------------------------------------------------------------------------------------------------------
// Cancellation

QJsonObject VyrnFileStoreService::fileUploadCancel(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                   int* status)
{
    if (status)
        *status = 200;
    QString corpId;
    if (!tenantCorpFromBody(caller, body, &corpId, err, status))
        return {};
    const QString taskId =
        jsonStringValue(body, QStringLiteral("taskId"), jsonStringValue(body, QStringLiteral("task_id"), QString()));
    const QString fileId = jsonStringValue(
        body, QStringLiteral("fileId"),
        jsonStringValue(body, QStringLiteral("file_id"), jsonStringValue(body, QStringLiteral("id"), QString())));
    if (taskId.isEmpty() || fileId.isEmpty())
        return refuseJson(err, status, QStringLiteral("bad_file_library_cancel_request"), 400);

    qint64 taskPk = 0;
    QString taskStatus;
    {
        VyrnStatement q(db_, sessionSql("f.owner_user_id, f.status, t.id, t.status"));
        bindSession(q.query(), taskId, caller.tenantId, corpId, fileId);
        if (!q.isPrepared() || !q->exec())
            return refuseJson(
                err, status,
                QStringLiteral("file_library_cancel_lookup_failed:%1").arg(sqliteErrorText(q->lastError())), 500);
        if (!q->next())
            return refuseJson(err, status, QStringLiteral("file_not_found"), 404);
        if (!isOwnerOrAdmin(caller, q->value(0).toLongLong()))
            return refuseJson(err, status, QStringLiteral("forbidden"), 403);
        const QString libraryStatus = q->value(1).toString();
        taskStatus = q->value(3).toString();
        if (libraryStatus == QLatin1String("deleted"))
            return refuseJson(err, status, QStringLiteral("file_not_found"), 404);
        // A finished upload is no longer a session to cancel, and either sign of it is enough. The
        // deleted state is tested first, so a deleted file whose task had finished gives 404 and
        // not 409.
        if (libraryStatus == QLatin1String("ready") || taskStatus == QLatin1String("F"))
            return refuseJson(err, status, QStringLiteral("state_conflict"), 409);
        taskPk = q->value(2).toLongLong();
    }

    // An immediate begin with the busy retry: a deferred one that reads first would fail at once under WAL when
    // another writer committed in between.
    {
        QString beginErr;
        if (!beginImmediateTransaction(db_, &beginErr, QStringLiteral("file_library_cancel_tx_begin_failed"), 3))
            return refuseJson(err, status, beginErr, 500);
    }
    // The lifecycle service works on the same connection, which puts its cancel and its delete
    // inside the transaction opened above: both take effect or neither does.
    VyrnLifecycleService lifecycle(db_);
    // A task that is already cancelled skips this step but still goes on to the deletion, so its
    // library row can be removed by the same call.
    if (taskStatus != QLatin1String("C")) {
        QString cancelErr;
        if (!lifecycle.cancelTask(taskPk, &cancelErr)) {
            // Each failure path has to roll back before it returns; otherwise the connection would
            // keep the write transaction open, blocking other writers and making its own next
            // begin fail.
            db_.rollback();
            if (cancelErr.isEmpty())
                cancelErr = QStringLiteral("task_cancel_failed");
            return refuseJson(err, status, cancelErr, stateConflictStatus(cancelErr, 500));
        }
    }
    int deletedCount = 0;
    {
        QString deleteErr;
        if (!lifecycle.deleteLibraryFile(caller.tenantId, fileId, QDateTime::currentSecsSinceEpoch(), &deletedCount,
                                         &deleteErr)) {
            // This also undoes the task cancellation made just before, so a failed deletion leaves
            // the session as it was.
            db_.rollback();
            return refuseJson(err, status, deleteErr.isEmpty() ? QStringLiteral("file_delete_failed") : deleteErr, 500);
        }
    }
    if (!db_.commit()) {
        // The error text is taken before the rollback, which may replace the connection's last
        // error. The rollback itself is needed because SQLite can leave the transaction open when
        // a commit fails, for instance when the database is busy.
        const QString commitErr = sqliteErrorText(db_.lastError());
        db_.rollback();
        return refuseJson(err, status, QStringLiteral("file_library_cancel_commit_failed:%1").arg(commitErr), 500);
    }
    // A deletion that succeeded without touching a row is not an error: the reply then says
    // canceled true and deleted false.
    return QJsonObject{{QStringLiteral("fileId"), fileId},
                       {QStringLiteral("taskId"), taskId},
                       {QStringLiteral("canceled"), true},
                       {QStringLiteral("deleted"), deletedCount > 0}};
}
