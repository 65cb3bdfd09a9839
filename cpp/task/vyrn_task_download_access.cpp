// Whether a task file can be downloaded: the state route that answers it (status 200 whatever the answer), the
// authorization route that runs the front proxy's download decision (refusals with the decision's status, an
// extract code verified on the way when the share asks for one), and the file check of a download operation.
// Nothing here writes; the preparation, the decision and the code verification write what they own.
#include "task/vyrn_task.h"

#include "core/vyrn_error_kit.h"
#include "core/vyrn_http_reply.h"
#include "core/vyrn_json_writer.h"
#include "db/vyrn_db_point_read.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_read_snapshot.h"
#include "jobs/vyrn_job_service.h"
#include "org/vyrn_tenant_scope.h"
#include "policy/vyrn_file_policy.h"
#include "security/vyrn_antivirus.h"
#include "storage/vyrn_content_ledger.h"
#include "task/vyrn_download_preparation.h"
#include "task/vyrn_file_channel.h"

#include <QJsonDocument>
#include <QSqlError>

namespace {

void setStatus(int* status, int value)
{
    // The status pointer is optional: a caller that passes null still gets its answer and error
    // text.
    if (status)
        *status = value;
}

// The task and task-file row that all three checks read, by tenant, task id and file id.
struct DownloadFileRow {
    // taskPk and filePk are the database ids that the visibility, scan and preparation calls take.
    // The request's task id and file id texts are only the lookup keys and are not kept in the
    // row.
    qint64 taskPk = 0;
    QString srcNode;
    qint64 tenantId = 0;
    qint64 creatorUserId = 0;
    QString dstUser;
    QString dstNode;
    // Set by either sign of cancellation, status 'C' or a filled cancelled_at, so one of them
    // alone is enough to block the download.
    bool cancelled = false;
    // A NULL in the database is read as "approved", so a task without an approval status passes
    // the approval test; any other text blocks it.
    QString approvalStatus;
    qint64 filePk = 0;
    QString fileStatus;
    // Empty when the column is NULL. The callers then put "file_error" in its place, so a failed
    // file is still reported with a reason.
    QString errorCode;
    qint64 size = 0;
    QString sha256;  // the server's digest, else the client's
    bool expired = false;  // as taskFileCacheExpired answers it
};

// True when the query ran; *found says whether there was a row. A failure leaves the driver's text in *dbErr.
bool lookupDownloadFile(const QSqlDatabase& db, qint64 tenantId, const QString& taskId, const QString& fileId,
                        DownloadFileRow* row, bool* found, QString* dbErr)
{
    // The expiry as taskFileCacheExpired answers it (its expires_at, else the expiry event), in the same statement.
    VyrnPointRead q(db, "SELECT t.id, t.src_node, t.tenant_id, t.creator_user_id, t.dst_user, "
                        "COALESCE(t.dst_node, ''), t.status='C' OR t.cancelled_at IS NOT NULL, "
                        "COALESCE(t.approval_status, 'approved'), tf.id, tf.status, COALESCE(tf.error_code, ''), "
                        "tf.size, CASE WHEN COALESCE(tf.sha256_server,'')<>'' THEN tf.sha256_server "
                        "ELSE COALESCE(tf.sha256_client,'') END, "
                        "CASE WHEN tf.expires_at IS NOT NULL THEN COALESCE(tf.expires_at <= {now}, FALSE) "
                        "ELSE EXISTS(SELECT 1 FROM task_event e WHERE e.file_pk=tf.id "
                        "AND e.event_type='file.cache.download_expired') END "
                        "FROM task t JOIN task_file tf ON tf.task_pk=t.id "
                        "WHERE t.tenant_id=? AND t.task_id=? AND tf.file_id=?");
    // Bind positions count from 1 in the order of the question marks, while the result columns
    // read below count from 0.
    q.bind(1, tenantId);
    q.bind(2, taskId);
    q.bind(3, fileId);
    *found = q.next();
    // next() answers false both for "no row" and for a query that broke, so the failure has to be
    // ruled out before *found can be trusted. Without this test a database error would be reported
    // as a missing file.
    if (!q.isPrepared() || q.failed()) {
        *dbErr = sqliteErrorText(q.lastError());
        return false;
    }
    // A missing file is a successful lookup: the row keeps its defaults and the caller must look
    // at *found before using it.
    if (!*found)
        return true;
    // The indexes follow the SELECT list, 0 for t.id up to 13 for the expiry. A column added in
    // the middle of the statement shifts those after it, so both must be changed together.
    row->taskPk = q.int64(0);
    row->srcNode = q.text(1);
    row->tenantId = q.int64(2);
    row->creatorUserId = q.int64(3);
    row->dstUser = q.text(4);
    row->dstNode = q.text(5);
    row->cancelled = q.int64(6) != 0;
    row->approvalStatus = q.text(7);
    row->filePk = q.int64(8);
    row->fileStatus = q.text(9);
    row->errorCode = q.text(10);
    row->size = q.int64(11);
    row->sha256 = q.text(12);
    row->expired = q.int64(13) != 0;
    return true;
}

// The row's facts for the preparation with the file's "final" and "cipher" copies, resolved in one lookup.
bool downloadFileFacts(const VyrnConfig& config, const QSqlDatabase& db, const DownloadFileRow& row,
                       VyrnDownloadFileFacts* facts, QString* err)
{
    // Size and digest come from the row already read, so the preparation can be given them without
    // another query on the file.
    facts->size = row.size;
    facts->sha256 = row.sha256;
    QList<ContentArtifactResolution> copies;
    if (!VyrnContentLedgerService(config, db)
             .resolveArtifactsByType(row.filePk, {QStringLiteral("final"), QStringLiteral("cipher")}, &copies, err))
        return false;
    // The positions match the list of types asked for above: 0 is "final", 1 is "cipher". Changing
    // the order of that list without changing these two lines would swap the copies.
    facts->finalCopy = copies.at(0);
    facts->cipherCopy = copies.at(1);
    return true;
}

// The state route's reply inside its {"data": ...} envelope, members in the order a JSON object keeps them (the
// text is what the JSON object of the same members would serialise to). The short shape: ready, reason, state.
QByteArray shortReply(const QString& state, const QString& reason)
{
    VyrnJsonWriter out(128);
    // Two objects are opened here, the envelope and its "data", so the two endObject calls at the
    // end must stay paired with them.
    out.beginObject().key(QLatin1StringView("data")).beginObject();
    // This shape is only for refusals, hence the fixed false; a ready file is answered in the
    // preparation shape.
    out.member(QLatin1StringView("ready"), false);
    out.member(QLatin1StringView("reason"), reason);
    out.member(QLatin1StringView("state"), state);
    out.endObject().endObject();
    return out.take();
}

// The preparation shape.
QByteArray preparationReply(const QString& stateText, bool ready, const QString& reason, const QString& reasonCode,
                            const VyrnFilePreparationState& state)
{
    // The state text, ready flag, reason and reason code are passed separately because the caller
    // may override what the preparation put in its state; the remaining members are copied from
    // it. A new member has to go in at its alphabetical place, as "reason" stands before
    // "reasonCode" and that before "retryable", or the text no longer matches the serialised
    // object.
    VyrnJsonWriter out(384);
    out.beginObject().key(QLatin1StringView("data")).beginObject();
    out.member(QLatin1StringView("contentVersion"), state.contentVersion);
    out.member(QLatin1StringView("phase"), state.phase);
    out.member(QLatin1StringView("progressMode"), state.progressMode);
    out.member(QLatin1StringView("ready"), ready);
    out.member(QLatin1StringView("reason"), reason);
    out.member(QLatin1StringView("reasonCode"), reasonCode);
    out.member(QLatin1StringView("retryable"), state.retryable);
    out.member(QLatin1StringView("state"), stateText);
    out.member(QLatin1StringView("terminal"), state.terminal);
    out.member(QLatin1StringView("workDone"), state.workDone);
    out.member(QLatin1StringView("workTotal"), state.workTotal);
    out.endObject().endObject();
    return out.take();
}

// Supplies a fixed code where a called service refused without naming a reason, so a refusal does
// not go out with an empty one. The fallback is read as Latin-1, which suits the plain code words
// used here.
QString firstNonEmpty(const QString& text, const char* fallback)
{
    return text.isEmpty() ? QString::fromLatin1(fallback) : text;
}

bool isSuccessStatus(int status)
{
    // The whole 2xx range counts, so a decision of 204 passes as well as 200, while 302 or an
    // unset 0 is a refusal.
    return status >= 200 && status <= 299;
}

}  // namespace

// "taskId" as text or number, else "id"; an empty "taskId" text is not replaced.
QString downloadRequestTaskId(const QJsonObject& body)
{
    // The type decides, not the content. {"taskId": null, "id": "T7"} gives "T7", but {"taskId":
    // "", "id": "T7"} gives an empty text, which the routes below then refuse with
    // missing_file_id.
    const QJsonValue v = body.value(QStringLiteral("taskId"));
    if (v.isString() || v.isDouble())
        return jsonStringValue(body, QStringLiteral("taskId"), QString());
    return jsonStringValue(body, QStringLiteral("id"), QString());
}

// Object form of the same answer, made by parsing the text form so that the two cannot drift
// apart. An empty object means failure, with the error and status already set by the text form.
QJsonObject VyrnTaskService::taskFileDownloadState(const AuthUser& user, const QJsonObject& body, QString* err,
                                                   int* httpStatus)
{
    const QByteArray text = taskFileDownloadStateText(user, body, err, httpStatus);
    if (text.isEmpty())
        return {};
    // The envelope is removed here; the caller gets only the members inside "data".
    return QJsonDocument::fromJson(text).object().value(QStringLiteral("data")).toObject();
}

// There are two kinds of negative answer. Empty bytes with an error text and a status mean the
// question could not be answered or may not be asked; a body with "ready": false and status 200
// means the file exists and is visible but cannot be downloaded now. The tests run from the cheap
// row facts to the scan, the stored copies and at last the preparation, and the first that fails
// decides the reply.
QByteArray VyrnTaskService::taskFileDownloadStateText(const AuthUser& user, const QJsonObject& body, QString* err,
                                                      int* httpStatus)
{
    // Set first, so that later exits only have to touch the status when they report a failure.
    setStatus(httpStatus, 200);
    VyrnTenantScope scope;
    if (!tenantScopeFromBody(config, user, body, &scope, err, httpStatus))
        return {};
    const QString taskId = downloadRequestTaskId(body);
    const QString fileId = jsonStringValue(body, QStringLiteral("fileId"), QString());
    if (taskId.isEmpty() || fileId.isEmpty()) {
        setErr(err, QStringLiteral("missing_file_id"));
        setStatus(httpStatus, 400);
        return {};
    }
    // The lookups share one read snapshot; the preparation ends it before it writes anything.
    VyrnReadSnapshot snapshot(db);
    DownloadFileRow row;
    bool found = false;
    QString dbErr;
    if (!lookupDownloadFile(db, scope.tenantId, taskId, fileId, &row, &found, &dbErr)) {
        setErr(err, QStringLiteral("task_file_download_state_lookup_failed:") + dbErr);
        setStatus(httpStatus, 500);
        return {};
    }
    if (!found) {
        setErr(err, QStringLiteral("file_not_found"));
        setStatus(httpStatus, 404);
        return {};
    }
    // Needs the row for the task's owner and destination, so it comes after the lookup, but before
    // any reply that tells something of the file's state. A user who may not see the task learns
    // only "forbidden".
    if (!isTaskVisibleToUser(db, row.taskPk, row.tenantId, row.creatorUserId, row.dstUser, row.dstNode, config.nodeId,
                             user)) {
        setErr(err, QStringLiteral("forbidden"));
        setStatus(httpStatus, 403);
        return {};
    }

    const QString unavailable = QStringLiteral("unavailable");
    if (row.cancelled || row.approvalStatus != QLatin1String("approved"))
        return shortReply(unavailable, QStringLiteral("state_conflict"));
    // Tested before the general "not F" case below; otherwise a failed file would be reported as
    // file_not_ready and its own error code would be lost.
    if (row.fileStatus == QLatin1String("E"))
        return shortReply(unavailable, firstNonEmpty(row.errorCode, "file_error"));
    if (row.fileStatus != QLatin1String("F"))
        return shortReply(unavailable, QStringLiteral("file_not_ready"));
    // Reached only for a file in status "F". It has its own state, "expired", so a client can tell
    // it from the other refusals, which say "unavailable".
    if (row.expired)
        return shortReply(QStringLiteral("expired"), QStringLiteral("download_cache_expired"));
    {
        QString scanErr;
        int scanStatus = 200;
        // The scan's status number is not passed on: a blocked scan is an answer about the file,
        // so the reply keeps status 200 and carries the scan's code as its reason.
        if (!VyrnAntivirusService(config, db).checkTaskFileScanAllowed(row.filePk, &scanErr, &scanStatus))
            return shortReply(unavailable, firstNonEmpty(scanErr, "virus_scan_unavailable"));
    }
    // The file's stored copies are resolved once, for this reply and for the preparation's content version.
    VyrnDownloadFileFacts facts;
    {
        QString pathErr;
        // Unlike a blocked scan, copies that cannot be resolved are a failure of the lookup
        // itself, so this ends with status 500 and no body.
        if (!downloadFileFacts(config, db, row, &facts, &pathErr)) {
            setErr(err, firstNonEmpty(pathErr, "storage_metadata_unavailable"));
            setStatus(httpStatus, 500);
            return {};
        }
    }
    VyrnFilePreparationState state;
    bool ready = false;
    bool needsPreparation = false;
    QString reason;
    if (!downloadPreparationFor(row.filePk, row.srcNode, row.tenantId, user.corpId, taskId, fileId, &ready, &reason,
                                &needsPreparation, &state, true, &facts)) {
        // A preparation that failed before reaching an outcome leaves the default state, whose "ready" would
        // contradict "ready": false; only a terminal outcome names its own state.
        const QString stateText = state.terminal && !state.state.isEmpty() ? state.state : unavailable;
        // The reason and the reason code fall back separately, so a preparation that gave only one
        // of them keeps it and just the other becomes "crypto_decrypt_failed".
        return preparationReply(stateText, false, firstNonEmpty(reason, "crypto_decrypt_failed"),
                                firstNonEmpty(state.reasonCode, "crypto_decrypt_failed"), state);
    }
    // The call succeeded but the file still has to be prepared. The phase and work counters of the
    // state go out with the reply; with nothing filled in, it says "unavailable" and
    // "decrypt_pending".
    if (needsPreparation && !ready) {
        return preparationReply(firstNonEmpty(state.state, "unavailable"), false,
                                firstNonEmpty(reason, "decrypt_pending"),
                                firstNonEmpty(state.reasonCode, "decrypt_pending"), state);
    }
    // A ready outcome names the file it would serve (the stored final, or the cipher file the download decrypts as
    // it is sent), measured by the preparation in this same request: a second look would only race the same file
    // again.
    if (state.plainPath.isEmpty() && !state.streamFromCipher)
        return shortReply(unavailable, QStringLiteral("file_not_ready"));
    // Works on a copy in which the content version and work counters pass through unchanged, while
    // the phase, progress mode and the two flags are set to the fixed values of a ready reply
    // whatever the preparation left there.
    VyrnFilePreparationState readyState = state;
    readyState.phase = QStringLiteral("ready");
    readyState.progressMode = QStringLiteral("determinate");
    readyState.retryable = false;
    readyState.terminal = false;
    return preparationReply(QStringLiteral("ready"), true, QString(), QString(), readyState);
}

// Leaves the decision to authorizeChunkGateway and does not use the row lookup above. When a share
// asks for an extract code and the body has one, the code is verified and the same decision is run
// a second time. A refusal at any step returns an empty object with the error and status set.
QJsonObject VyrnTaskService::taskFileDownloadAuthorize(const AuthUser& user, const QJsonObject& body, QString* err,
                                                       int* httpStatus)
{
    setStatus(httpStatus, 200);
    VyrnTenantScope scope;
    if (!tenantScopeFromBody(config, user, body, &scope, err, httpStatus))
        return {};
    const QString taskId = downloadRequestTaskId(body);
    const QString fileId = jsonStringValue(body, QStringLiteral("fileId"), QString());
    if (taskId.isEmpty() || fileId.isEmpty()) {
        setErr(err, QStringLiteral("missing_file_id"));
        setStatus(httpStatus, 400);
        return {};
    }
    VyrnDataPlaneAuthRequest request;
    request.kind = QStringLiteral("download");
    request.method = QStringLiteral("GET");
    request.corpId = scope.corpId;
    request.taskId = taskId;
    request.fileId = fileId;
    FileChannelAuthResult decision = authorizeChunkGateway(user, request, false, QString());

    QString extractCode;
    bool codeGiven = false;
    // The first key holding a text or a number wins, even if the text is empty: {"extractCode":
    // "", "code": "1234"} yields an empty code and "code" is not read. A null or missing key is
    // passed over.
    for (const char* key : {"extractCode", "extract_code", "code"}) {
        const QJsonValue v = body.value(QLatin1String(key));
        if (v.isString() || v.isDouble()) {
            extractCode = jsonStringValue(body, QLatin1String(key), QString());
            codeGiven = true;
            break;
        }
    }

    QString policyId;
    QString grantId;
    // A code sent for a download that does not ask for one is ignored. If one is asked for but not
    // given, this block is skipped and the first refusal goes out below, which tells the client to
    // ask for it.
    if (decision.error == QLatin1String("extract_code_required") && codeGiven) {
        {
            // A policy for this very file comes before one for the whole task (empty or NULL
            // file_id), even if the latter was updated later. Among equals the latest update wins,
            // then the highest id, so the choice is the same on repeated calls.
            VyrnStatement st(db, QStringLiteral(
                "SELECT policy_id FROM file_outbound_policy WHERE tenant_id=? AND task_id=? "
                "AND (file_id=? OR COALESCE(file_id, '')='') "
                "ORDER BY CASE WHEN file_id=? THEN 0 ELSE 1 END, updated_at DESC, id DESC LIMIT 1"));
            QSqlQuery& q = st.query();
            q.addBindValue(user.tenantId);
            q.addBindValue(taskId);
            q.addBindValue(fileId);
            // The file id is bound twice on purpose, once for the filter and once for the
            // ordering; the values are matched to the question marks by position.
            q.addBindValue(fileId);
            if (!q.exec()) {
                setErr(err, QStringLiteral("file_policy_download_query_failed:") + sqliteErrorText(q.lastError()));
                setStatus(httpStatus, 500);
                return {};
            }
            if (!q.next()) {
                setErr(err, QStringLiteral("policy_not_found"));
                setStatus(httpStatus, 404);
                return {};
            }
            policyId = q.value(0).toString();
        }
        QString verifyErr;
        int verifyStatus = 200;
        const QJsonObject verified = verifyShareExtractCode(
            config, db, user,
            QJsonObject{{QStringLiteral("policyId"), policyId}, {QStringLiteral("extractCode"), extractCode}},
            &verifyErr, &verifyStatus);
        // An error text or a status outside 2xx is enough to stop; the decision is not run again
        // after a failed verification.
        if (!verifyErr.isEmpty() || !isSuccessStatus(verifyStatus)) {
            setErr(err, firstNonEmpty(verifyErr, "extract_code_required"));
            setStatus(httpStatus, verifyStatus);
            return {};
        }
        grantId = verified.value(QStringLiteral("grantId")).toString();
        // The arguments are the same as the first time and the grant id is not among them, so a
        // changed answer has to come from what the verification stored. A second refusal is
        // handled by the common test below.
        decision = authorizeChunkGateway(user, request, false, QString());
    }
    if (!isSuccessStatus(decision.status)) {
        setErr(err, firstNonEmpty(decision.error, "forbidden"));
        setStatus(httpStatus, decision.status);
        return {};
    }
    // policyId and grantId are empty unless an extract code was verified during this call.
    return QJsonObject{{QStringLiteral("ready"), true},
                       {QStringLiteral("state"), QStringLiteral("ready")},
                       {QStringLiteral("taskId"), taskId},
                       {QStringLiteral("fileId"), fileId},
                       {QStringLiteral("policyId"), policyId},
                       {QStringLiteral("grantId"), grantId}};
}

// The return value tells whether the lookup ran, *visible what it found. A missing file and one
// the user may not see both give true with *visible false, so the caller cannot tell them apart.
// *visible is written at once and must not be null.
bool VyrnTaskService::downloadOperationFileVisible(const AuthUser& user,
                                                   const VyrnDownloadOperationIdentity& identity, bool* visible,
                                                   QString* err)
{
    *visible = false;
    DownloadFileRow row;
    bool found = false;
    QString dbErr;
    if (!lookupDownloadFile(db, identity.tenantId, identity.taskId, identity.fileId, &row, &found, &dbErr)) {
        setErr(err, QStringLiteral("download_operation_file_lookup_failed:") + dbErr);
        return false;
    }
    *visible = found && isTaskVisibleToUser(db, row.taskPk, row.tenantId, row.creatorUserId, row.dstUser,
                                            row.dstNode, config.nodeId, user);
    return true;
}

// A false return means the check itself could not be carried out, with the text in *err. A refusal
// is a completed check: it returns true and stands in *state with its code and whether a retry
// makes sense. Callers therefore have to read *state after a true return.
bool VyrnTaskService::downloadOperationFileCheck(const AuthUser& user, const VyrnDownloadOperationIdentity& identity,
                                                 bool allowRetry, VyrnFilePreparationState* state, QString* err)
{
    if (!state) {
        setErr(err, QStringLiteral("bad_file_preparation_state"));
        return false;
    }
    *state = VyrnFilePreparationState();
    DownloadFileRow row;
    bool found = false;
    QString dbErr;
    if (!lookupDownloadFile(db, identity.tenantId, identity.taskId, identity.fileId, &row, &found, &dbErr)) {
        setErr(err, QStringLiteral("download_operation_file_lookup_failed:") + dbErr);
        return false;
    }
    // Records the refusal and returns true, so that "return verdict(...)" ends the check as
    // completed rather than as failed.
    auto verdict = [state](const QString& code, bool retryable) {
        failPreparationState(state, code, retryable);
        return true;
    };
    if (!found)
        return verdict(QStringLiteral("file_not_found"), false);
    if (!isTaskVisibleToUser(db, row.taskPk, row.tenantId, row.creatorUserId, row.dstUser, row.dstNode, config.nodeId,
                             user))
        return verdict(QStringLiteral("forbidden"), false);
    // Cancellation and missing approval share a code but not the retry flag: a cancelled task is
    // final, while an approval may still be given. This is why they are tested apart here and
    // together in the state route.
    if (row.cancelled)
        return verdict(QStringLiteral("state_conflict"), false);
    if (row.approvalStatus != QLatin1String("approved"))
        return verdict(QStringLiteral("state_conflict"), true);
    if (row.fileStatus == QLatin1String("E"))
        return verdict(firstNonEmpty(row.errorCode, "file_error"), false);
    // Retryable because the file may still reach "F"; the error status tested before it and the
    // expiry after it are treated as final.
    if (row.fileStatus != QLatin1String("F"))
        return verdict(QStringLiteral("file_not_ready"), true);
    if (row.expired)
        return verdict(QStringLiteral("download_cache_expired"), false);
    {
        QString scanErr;
        int scanStatus = 200;
        if (!VyrnAntivirusService(config, db).checkTaskFileScanAllowed(row.filePk, &scanErr, &scanStatus)) {
            // The wording of the code decides on the retry: "virus_scan_unavailable", which is
            // also the fallback, contains "unavailable" and may be retried, while a code with
            // neither word is final. Renaming a scan code can therefore change this behaviour.
            const QString code = firstNonEmpty(scanErr, "virus_scan_unavailable");
            return verdict(code, code.contains(QLatin1String("pending")) ||
                                     code.contains(QLatin1String("unavailable")));
        }
    }
    {
        QString policyErr;
        int policyStatus = 204;
        if (!checkShareDownloadAllowed(config, db, user, identity.corpId, identity.taskId, identity.fileId, false,
                                       &policyErr, &policyStatus)) {
            // A status of 500 or more says that the policy could not be evaluated, so it is
            // reported as a failed check and not as a refusal of the file.
            if (policyStatus >= 500) {
                setErr(err, firstNonEmpty(policyErr, "file_policy_check_failed"));
                return false;
            }
            // A request for an extract code does not end the check, which goes on to the
            // preparation; other refusals become final verdicts.
            if (policyErr != QLatin1String("extract_code_required"))
                return verdict(firstNonEmpty(policyErr, "forbidden"), false);
        }
    }
    // allowRetry matters only from here on; it does not lift any of the verdicts above. The
    // preparation fills *state, and its return value is passed on unchanged.
    return prepareDownloadStream(row.filePk, row.srcNode, row.tenantId, identity.corpId, identity.taskId,
                                 identity.fileId, allowRetry, state, err);
}
