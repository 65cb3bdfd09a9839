// The upload capabilities and the two chunk-manifest handlers of a send task's file, with the lookup that both
// handlers share. The manifest itself (leaves, commit, busy retries, mutex) lives in the upload area.
#include "core/vyrn_error_kit.h"
#include "core/vyrn_finalize_wake.h"
#include "task/vyrn_road_metrics.h"
#include "task/vyrn_task.h"

#include "db/vyrn_db_statement.h"
#include "org/vyrn_tenant_scope.h"
#include "policy/vyrn_rate_limit.h"
#include "task/vyrn_lifecycle.h"
#include "upload/vyrn_upload_manifest.h"

#include <QScopeGuard>
#include <QJsonArray>
#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>

#include <cmath>

namespace {

// A manifest service failure: 500 when it carries a driver text ("…_failed:…"), 409 for every refusal.
QJsonObject manifestFailure(QString* err, int* status, const QString& code)
{
    // The colon counts: "x_failed:disk full" is a 500, but a plain "x_failed" without a detail
    // stays a 409.
    return refuseJson(err, status, code, code.contains(QLatin1String("_failed:")) ? 500 : 409);
}

// A missing key and a value of another type both read as empty, so the handlers refuse them with
// the same isEmpty test as a blank text.
QString trimmedString(const QJsonObject& body, const char* key)
{
    const QJsonValue v = body.value(QLatin1String(key));
    return v.isString() ? v.toString().trimmed() : QString();
}

// A JSON integer; anything else (a numeric text, a fraction, a missing key) is the fallback.
qint64 strictInteger(const QJsonValue& v, qint64 fallback)
{
    if (!v.isDouble())
        return fallback;
    const double d = v.toDouble();
    // The bound is the largest 32-bit int, because the commit handler narrows the result to int:
    // 2147483647 passes, 2147483648 gives the fallback.
    if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) > 2147483647.0)
        return fallback;
    return static_cast<qint64>(d);
}

}  // namespace

// Finds a file by its public ids and checks that the user may still upload to it. The checks run
// in a fixed order: 404 when no such pair exists in the user's tenant, 403 for a user who is
// neither creator nor admin, 409 for a state that takes no more upload. taskPk may be null, filePk
// may not. The outputs are written only on success.
bool findUploadFile(const QSqlDatabase& db, const AuthUser& user, const QString& taskId, const QString& fileId,
                    qint64* taskPk, qint64* filePk, QString* err, int* status)
{
    VyrnStatement statement(db, QStringLiteral(
        "SELECT t.id, t.creator_user_id, t.status, t.cancelled_at, tf.id, tf.status FROM task t "
        "JOIN task_file tf ON tf.task_pk=t.id WHERE t.tenant_id=? AND t.task_id=? AND tf.file_id=? LIMIT 1"));
    QSqlQuery& q = statement.query();
    q.addBindValue(user.tenantId);
    q.addBindValue(taskId);
    q.addBindValue(fileId);
    if (!q.exec()) {
        // The refuseJson calls here serve only to set the error and status; the JSON they return
        // is dropped because this function answers with a bool.
        refuseJson(err, status, QStringLiteral("upload_file_query_failed:") + sqliteErrorText(q.lastError()), 500);
        return false;
    }
    if (!q.next()) {
        refuseJson(err, status, QStringLiteral("not_found"), 404);
        return false;
    }
    // The role lifts only the creator check; the query above has already limited an admin to the
    // tenant of the account.
    if (user.role != QLatin1String("admin") && q.value(1).toLongLong() != user.userId) {
        refuseJson(err, status, QStringLiteral("forbidden"), 403);
        return false;
    }
    const QString taskStatus = q.value(2).toString();
    const QString fileStatus = q.value(5).toString();
    // A cancelled_at that is set refuses the upload by itself, whatever the two status codes say.
    if (taskStatus == QLatin1String("C") || !q.value(3).isNull() || fileStatus == QLatin1String("C") ||
        fileStatus == QLatin1String("E")) {
        refuseJson(err, status, QStringLiteral("state_conflict"), 409);
        return false;
    }
    if (taskPk)
        *taskPk = q.value(0).toLongLong();
    *filePk = q.value(4).toLongLong();
    return true;
}

// Tells a client which hash schemes it may use and how large its chunks should be. The tenant
// scope serves purely as a gate here; its content is not used for the answer.
QJsonObject VyrnTaskService::uploadCapabilities(const AuthUser& user, const QJsonObject& body, QString* err,
                                                int* status)
{
    if (status)
        *status = 200;
    VyrnTenantScope scope;
    if (!tenantScopeFromBody(config, user, body, &scope, err, status))
        return {};
    VyrnRateLimitService rateLimit(config, db);
    qint64 chunkSize = 0;
    QString chunkErr;
    // The configured chunk size is only the starting value; the rate limit service settles the
    // size for this user, and without its answer the call ends with 503.
    if (!rateLimit.uploadChunkBytes(user, config.transfer.chunkSize, &chunkSize, &chunkErr))
        return refuseJson(err, status, chunkErr, 503);
    return QJsonObject{{QStringLiteral("supportedHashSchemes"),
                        QJsonArray{QStringLiteral("whole-sha256-v0"), QStringLiteral("chunk-merkle-v1")}},
                       {QStringLiteral("preferredHashScheme"), QStringLiteral("chunk-merkle-v1")},
                       {QStringLiteral("chunkSize"), chunkSize},
                       {QStringLiteral("manifestBatchLimit"), 128}};
}

// Checks the shape of the body first, then the file and the user's right to it, and only then
// hands the chunks to the upload area. The answer is that area's result with the two ids added.
QJsonObject VyrnTaskService::chunkManifestBatch(const AuthUser& user, const QJsonObject& body, QString* err,
                                                int* status)
{
    if (status)
        *status = 200;
    VyrnTenantScope scope;
    if (!tenantScopeFromBody(config, user, body, &scope, err, status))
        return {};
    const QString taskId = trimmedString(body, "taskId");
    const QString fileId = trimmedString(body, "fileId");
    // toArray gives an empty array for a missing key or another type, so the emptiness test below
    // refuses those as well.
    const QJsonArray chunks = body.value(QStringLiteral("chunks")).toArray();
    if (taskId.isEmpty() || fileId.isEmpty() || chunks.isEmpty())
        return refuseJson(err, status, QStringLiteral("bad_manifest_batch"), 400);
    qint64 filePk = 0;
    if (!findUploadFile(db, user, taskId, fileId, nullptr, &filePk, err, status))
        return {};
    QJsonObject result;
    QString batchErr;
    if (!applyManifestBatch(db, filePk, chunks, &result, &batchErr))
        return manifestFailure(err, status, batchErr);
    result.insert(QStringLiteral("taskId"), taskId);
    result.insert(QStringLiteral("fileId"), fileId);
    return result;
}

// Closes a file's manifest: it validates the body, finds the file, commits the manifest and moves
// the lifecycle on under one lock, then wakes finalize.
QJsonObject VyrnTaskService::chunkManifestCommit(const AuthUser& user, const QJsonObject& body, QString* err,
                                                 int* status)
{
    // The guard below reads the status on every return, so a caller that passes null gets a local
    // one instead.
    int ownStatus = 200;
    if (!status)
        status = &ownStatus;
    // The lambda copies the pointer, so it has to be created after the redirect above. It runs as
    // the function leaves, and so counts the final status, refusals included.
    const auto counted = qScopeGuard([status] { vyrnNoteRoadAnswer("commit", *status); });
    *status = 200;
    VyrnTenantScope scope;
    if (!tenantScopeFromBody(config, user, body, &scope, err, status))
        return {};
    const QString taskId = trimmedString(body, "taskId");
    const QString fileId = trimmedString(body, "fileId");
    const QString merkleRoot = trimmedString(body, "merkleRoot");
    // -1 marks a missing or unusable count and is refused below, while a count of 0 passes this
    // check and is left to the commit.
    const qint64 leafCount = strictInteger(body.value(QStringLiteral("manifestLeafCount")), -1);
    if (taskId.isEmpty() || fileId.isEmpty() || merkleRoot.isEmpty() || leafCount < 0)
        return refuseJson(err, status, QStringLiteral("bad_manifest_commit"), 400);
    qint64 taskPk = 0;
    qint64 filePk = 0;
    if (!findUploadFile(db, user, taskId, fileId, &taskPk, &filePk, err, status))
        return {};
    QJsonObject result;
    {
        // Held across the commit and the transition, so an acknowledgement sees the manifest before or after
        // both, never between them.
        QMutexLocker lock(&uploadManifestMutex());
        QString stepErr;
        // The narrowing to int loses nothing: strictInteger caps the count at 2147483647 and
        // negative ones were refused above.
        if (!commitUploadManifest(db, filePk, int(leafCount), merkleRoot, &result, &stepErr))
            return manifestFailure(err, status, stepErr);
        // Runs only after a successful commit. A failure here returns before the wake, so finalize
        // is not called for a file whose transition did not happen.
        if (!VyrnLifecycleService(db).markManifestCommitted(taskPk, filePk, &stepErr))
            return manifestFailure(err, status, stepErr);
    }
    // A manifest committed after the last chunk makes the file ready for finalize.
    requestFinalizeWake();
    result.insert(QStringLiteral("taskId"), taskId);
    result.insert(QStringLiteral("fileId"), fileId);
    return result;
}
