// The four routes of a download operation: create, poll, cancel and authorize one session's download of a task
// file, and the public JSON form of an operation. Everything a client needs to go on is in that JSON; the routes
// keep nothing between requests. Verdicts of the file check and refused authorizations are answers (200) in the
// operation, never errors.
#include "task/vyrn_task.h"

#include "auth/vyrn_download_ticket.h"
#include "core/vyrn_error_kit.h"
#include "jobs/vyrn_job_service.h"
#include "org/vyrn_tenant_scope.h"
#include "task/vyrn_download_preparation.h"

#include <QJsonArray>
#include <QUrl>

#include <cmath>

namespace {

// Callers may pass no status pointer; the value is then dropped and the route still runs.
void setStatus(int* status, int value)
{
    if (status)
        *status = value;
}

// A JSON integer (an integral number); text, even of digits, and everything else is 0.
qint64 jsonIntegerOrZero(const QJsonValue& v)
{
    // JSON numbers arrive as doubles, so the type test alone turns away text such as "7", as well
    // as null, booleans and a missing key.
    if (!v.isDouble())
        return 0;
    const double d = v.toDouble();
    // The bounds stay inside the range of qint64 (about 9.22e18), which keeps the cast below
    // defined. A value of 3.0 passes and becomes 3, while 2.5 fails the trunc test and gives 0.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9.0e18 || d > 9.0e18)
        return 0;
    return qint64(d);
}

// Tells the client what it may do next, worked out from the operation's own fields. The live test
// comes first, so a retryable operation that is still running offers poll or cancel, not restart.
QJsonArray allowedActions(const VyrnFileDownloadOperation& op)
{
    if (op.active && !op.terminal) {
        if (op.state == QLatin1String("ready"))
            return QJsonArray{QStringLiteral("authorize"), QStringLiteral("cancel")};
        // A live operation in a state other than ready has nothing to authorize yet, so the client
        // can only wait or give up.
        return QJsonArray{QStringLiteral("poll"), QStringLiteral("cancel")};
    }
    // An ended operation is not revived. After authorized, cancelled or a retryable failure, the
    // client may start over.
    if (op.retryable || op.state == QLatin1String("authorized") || op.state == QLatin1String("cancelled"))
        return QJsonArray{QStringLiteral("restart")};
    // An ended operation that is not retryable, and was neither authorized nor cancelled, leaves
    // the client no step: the list is empty.
    return QJsonArray{};
}

// A slash inside an id is encoded too ("a/b" becomes "a%2Fb"), so each id remains one segment of
// the delivery path. The result is pure ASCII, which makes the Latin-1 conversion lossless.
QString percentEncoded(const QString& text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

bool isSuccessStatus(int status)
{
    return status >= 200 && status <= 299;
}

// Synchronises the operation with a preparation outcome.
bool syncWithState(VyrnJobService& jobs, const VyrnDownloadOperationIdentity& identity,
                   const VyrnFileDownloadOperation& op, const VyrnFilePreparationState& state,
                   VyrnFileDownloadOperation* out, QString* err)
{
    // Both the operation id and the generation the caller read go along with the new state, so the
    // update names the exact operation it was worked out for.
    return jobs.syncDownloadOperation(identity, op.operationId, op.generation, state.contentVersion, state.state,
                                      state.terminal, state.retryable, state.reasonCode, state.sharedJobId, out, err);
}

// What polling and authorizing share: the operation the body names, found in the caller's scope and, while it is
// still live, brought in line with the file's preparation (polling never requeues a dead decrypt job). `live` is
// false when the operation had already ended; `out` is then the operation as found.
bool pollDownloadOperation(VyrnTaskService& tasks, VyrnJobService& jobs, const AuthUser& user, const QJsonObject& body,
                           VyrnDownloadOperationIdentity* identity, VyrnFileDownloadOperation* out,
                           VyrnFilePreparationState* state, bool* live, QString* err, int* httpStatus)
{
    // The status starts at 200 and only a refusal changes it. The poll and authorize routes rely
    // on this, as they do not set it themselves.
    setStatus(httpStatus, 200);
    *live = false;
    VyrnTenantScope scope;
    if (!tenantScopeFromBody(tasks.configuration(), user, body, &scope, err, httpStatus))
        return false;
    QString operationId;
    qint64 generation = 0;
    if (!tasks.parseDownloadOperationRequest(scope, body, true, identity, &operationId, &generation, err, httpStatus))
        return false;
    VyrnFileDownloadOperation op;
    QString code;
    // A lookup that fails for whatever reason is answered with 404, with the service's code as the
    // error text. The identity is part of the search, so an id and generation alone are not
    // enough.
    if (!jobs.findDownloadOperation(*identity, operationId, generation, &op, &code))
        return refuse(err, httpStatus, code, 404);
    // An ended operation is handed back untouched: the file is not checked and `state` is not
    // filled. Callers must test `live` before they use `state`.
    if (!op.active || op.terminal) {
        *out = op;
        return true;
    }
    // A false return means the check itself could not be made, hence 500. A file that is not
    // ready, or has failed, still returns true, with the verdict in `state`.
    if (!tasks.downloadOperationFileCheck(user, *identity, false, state, &code))
        return refuse(err, httpStatus, code, 500);
    // `op` is what was found and `out` is what it became; callers go on with the latter.
    if (!syncWithState(jobs, *identity, op, *state, out, &code))
        return refuse(err, httpStatus, code, 409);
    *live = true;
    return true;
}

}  // namespace

// Used by all four routes, so clients see one shape. The `preparation` block appears only when a
// state is passed, that is, when the file was checked in this request.
QJsonObject VyrnTaskService::downloadOperationJson(const VyrnFileDownloadOperation& op, bool reused,
                                                   const VyrnFilePreparationState* state)
{
    // The tenant id goes out as text, but the generation goes out as a number and must come back
    // as one, because the parser reads a text generation as 0 and refuses it. The identity block
    // says that the operation is tied to a session without giving the session id.
    QJsonObject json{
        {QStringLiteral("operationId"), op.operationId},
        {QStringLiteral("generation"), op.generation},
        {QStringLiteral("reused"), reused},
        {QStringLiteral("state"), op.state},
        {QStringLiteral("active"), op.active},
        {QStringLiteral("terminal"), op.terminal},
        {QStringLiteral("retryable"), op.retryable},
        {QStringLiteral("reasonCode"), op.reasonCode},
        {QStringLiteral("contentVersion"), op.contentVersion},
        {QStringLiteral("sharedJobId"), op.sharedJobId},
        {QStringLiteral("allowedActions"), allowedActions(op)},
        {QStringLiteral("identity"),
         QJsonObject{{QStringLiteral("sessionScoped"), true},
                     {QStringLiteral("tenantId"), QString::number(op.tenantId)},
                     {QStringLiteral("corpId"), op.corpId},
                     {QStringLiteral("nodeId"), op.nodeId},
                     {QStringLiteral("taskId"), op.taskId},
                     {QStringLiteral("fileId"), op.fileId},
                     {QStringLiteral("platform"), op.platform}}},
    };
    if (state) {
        json.insert(QStringLiteral("preparation"),
                    QJsonObject{{QStringLiteral("state"), state->state},
                                {QStringLiteral("ready"), state->ready},
                                {QStringLiteral("phase"), state->phase},
                                {QStringLiteral("progressMode"), state->progressMode},
                                {QStringLiteral("workDone"), state->workDone},
                                {QStringLiteral("workTotal"), state->workTotal},
                                {QStringLiteral("reasonCode"), state->reasonCode},
                                {QStringLiteral("retryable"), state->retryable},
                                {QStringLiteral("terminal"), state->terminal},
                                {QStringLiteral("contentVersion"), state->contentVersion},
                                {QStringLiteral("sharedJobId"), state->sharedJobId}});
    }
    return json;
}

// Checks the fields of the request and builds the identity that the job service searches by.
// Create passes `withOperation` as false, since it has no operation id or generation to give yet.
bool VyrnTaskService::parseDownloadOperationRequest(const VyrnTenantScope& scope, const QJsonObject& body,
                                                    bool withOperation, VyrnDownloadOperationIdentity* identity,
                                                    QString* operationId, qint64* generation, QString* err,
                                                    int* httpStatus) const
{
    const QString taskId = downloadRequestTaskId(body);
    const QString fileId = jsonStringValue(body, QStringLiteral("fileId"), QString());
    // Case is ignored and a missing platform means web. "Browser" is lowered to "browser" and then
    // stored as "web", so both spellings lead to the same identity.
    QString platform = jsonStringValue(body, QStringLiteral("platform"), QStringLiteral("web")).toLower();
    if (platform == QLatin1String("browser"))
        platform = QStringLiteral("web");
    // A missing task id is reported under the same code as a missing file id.
    if (taskId.isEmpty() || fileId.isEmpty())
        return refuse(err, httpStatus, QStringLiteral("missing_file_id"), 400);
    if (platform != QLatin1String("web") && platform != QLatin1String("electron"))
        return refuse(err, httpStatus, QStringLiteral("bad_download_platform"), 400);
    if (withOperation) {
        const QString id = jsonStringValue(body, QStringLiteral("operationId"), QString());
        const qint64 gen = jsonIntegerOrZero(body.value(QStringLiteral("generation")));
        if (id.isEmpty())
            return refuse(err, httpStatus, QStringLiteral("missing_operation_id"), 400);
        // Catches a missing generation as well as 0, negative numbers, fractions and text, since
        // the reader turns what is not an integer into 0.
        if (gen <= 0)
            return refuse(err, httpStatus, QStringLiteral("missing_operation_generation"), 400);
        // Both values are stored only after both have passed, so a refused request leaves the
        // caller's variables as they were.
        if (operationId)
            *operationId = id;
        if (generation)
            *generation = gen;
    }
    if (identity) {
        const AuthUser& caller = scope.actor;
        identity->sessionId = caller.sessionId.isEmpty() ? QStringLiteral("service-user:%1").arg(caller.userId)
                                                         : caller.sessionId;
        // Tenant, corp and user come from the resolved scope and the node from the configuration,
        // not straight from the body. Only task, file and platform are taken from the request's
        // own fields.
        identity->tenantId = scope.tenantId;
        identity->corpId = scope.corpId;
        identity->nodeId = config.nodeId;
        identity->userId = caller.userId;
        identity->taskId = taskId;
        identity->fileId = fileId;
        identity->platform = platform;
    }
    return true;
}

// The order matters: scope, request, visibility, then the operation row, and only then the file
// check whose outcome is written to that row.
QJsonObject VyrnTaskService::taskFileDownloadOperationCreate(const AuthUser& user, const QJsonObject& body,
                                                             QString* err, int* httpStatus)
{
    setStatus(httpStatus, 200);
    VyrnTenantScope scope;
    if (!tenantScopeFromBody(config, user, body, &scope, err, httpStatus))
        return {};
    VyrnDownloadOperationIdentity identity;
    if (!parseDownloadOperationRequest(scope, body, false, &identity, nullptr, nullptr, err, httpStatus))
        return {};
    // Operations are only written for a file the caller can see: one made up, or of someone else's task, is not
    // found (the same answer for both), and leaves no row behind.
    QString code;
    bool visible = false;
    // The return value says whether the question could be answered and `visible` holds the answer,
    // so a failed lookup gives 500 and an unseen file gives 404.
    if (!downloadOperationFileVisible(user, identity, &visible, &code)) {
        setErr(err, httpStatus, code, 500);
        return {};
    }
    if (!visible) {
        setErr(err, httpStatus, QStringLiteral("file_not_found"), 404);
        return {};
    }
    VyrnJobService jobs(db);
    VyrnFileDownloadOperation op;
    bool reused = false;
    if (!jobs.createDownloadOperation(identity, &op, &reused, &code)) {
        setErr(err, httpStatus, code, 500);
        return {};
    }
    VyrnFilePreparationState state;
    // The flag is true here and false when polling, which never requeues a dead decrypt job. A
    // client whose job has died therefore has to create again, not just poll.
    if (!downloadOperationFileCheck(user, identity, true, &state, &code)) {
        setErr(err, httpStatus, code, 500);
        return {};
    }
    VyrnFileDownloadOperation synced;
    if (!syncWithState(jobs, identity, op, state, &synced, &code)) {
        setErr(err, httpStatus, code, 409);
        return {};
    }
    // The operation can turn stale during the sync, when it is compared with the file as it is
    // now. A reused one is replaced once; one that was just created is returned as stale.
    if (synced.state == QLatin1String("stale")) {
        if (reused) {
            VyrnFileDownloadOperation fresh;
            bool again = false;
            // The replacement is synced with the `state` already at hand, so the file is not
            // checked twice. The sync runs only if the creation succeeded, because it needs the id
            // and generation in `fresh`.
            if (!jobs.createDownloadOperation(identity, &fresh, &again, &code) ||
                !syncWithState(jobs, identity, fresh, state, &synced, &code)) {
                setErr(err, httpStatus, code, 500);
                return {};
            }
        }
        // The client must not take this answer for a continuation of its earlier operation.
        reused = false;
    }
    return downloadOperationJson(synced, reused, &state);
}

QJsonObject VyrnTaskService::taskFileDownloadOperationState(const AuthUser& user, const QJsonObject& body,
                                                            QString* err, int* httpStatus)
{
    VyrnJobService jobs(db);
    VyrnDownloadOperationIdentity identity;
    VyrnFileDownloadOperation op;
    VyrnFilePreparationState state;
    bool live = false;
    if (!pollDownloadOperation(*this, jobs, user, body, &identity, &op, &state, &live, err, httpStatus))
        return {};
    // For an ended operation `state` was never filled, so it is left out of the answer.
    return downloadOperationJson(op, false, live ? &state : nullptr);
}

// Goes straight to the job service without checking the file, so an operation can be cancelled
// whatever state its file is in.
QJsonObject VyrnTaskService::taskFileDownloadOperationCancel(const AuthUser& user, const QJsonObject& body,
                                                             QString* err, int* httpStatus)
{
    setStatus(httpStatus, 200);
    VyrnTenantScope scope;
    if (!tenantScopeFromBody(config, user, body, &scope, err, httpStatus))
        return {};
    VyrnDownloadOperationIdentity identity;
    QString operationId;
    qint64 generation = 0;
    if (!parseDownloadOperationRequest(scope, body, true, &identity, &operationId, &generation, err, httpStatus))
        return {};
    VyrnFileDownloadOperation op;
    QString code;
    if (!VyrnJobService(db).cancelDownloadOperation(identity, operationId, generation, &op, &code)) {
        // An unknown operation gives 404; other failures count as a conflict with the operation's
        // current state and give 409.
        setErr(err, httpStatus, code, code == QLatin1String("download_operation_not_found") ? 404 : 409);
        return {};
    }
    return downloadOperationJson(op, false, nullptr);
}

// Polls first, so the decision rests on the file as it is now and not on what the client last saw.
// Only a live operation in state ready reaches the authorization.
QJsonObject VyrnTaskService::taskFileDownloadOperationAuthorize(const AuthUser& user, const QJsonObject& body,
                                                                QString* err, int* httpStatus)
{
    VyrnJobService jobs(db);
    VyrnDownloadOperationIdentity identity;
    VyrnFileDownloadOperation synced;
    VyrnFilePreparationState state;
    bool live = false;
    if (!pollDownloadOperation(*this, jobs, user, body, &identity, &synced, &state, &live, err, httpStatus))
        return {};
    // An operation that was already authorized or cancelled comes back as it stands, without a new
    // authorization or ticket.
    if (!live)
        return downloadOperationJson(synced, false, nullptr);
    QString code;
    // Not ready is an ordinary answer with status 200; the allowed actions in it send the client
    // back to polling.
    if (synced.state != QLatin1String("ready"))
        return downloadOperationJson(synced, false, &state);

    // The authorization gets its own error and status, so that a refusal does not become the HTTP
    // error of this route.
    QString authErr;
    int authStatus = 200;
    const QJsonObject authorization = taskFileDownloadAuthorize(user, body, &authErr, &authStatus);
    // Both signs must agree: an empty error with status 403 is still a refusal.
    if (authErr.isEmpty() && isSuccessStatus(authStatus)) {
        VyrnFileDownloadOperation authorized;
        // The operation is marked before a URL or ticket is put in the answer. If it can no longer
        // be authorized, the client gets 409 and none of them.
        if (!jobs.authorizeDownloadOperation(identity, synced.operationId, synced.generation, state.contentVersion,
                                             &authorized, &code)) {
            setErr(err, httpStatus, code, 409);
            return {};
        }
        QJsonObject json = downloadOperationJson(authorized, false, &state);
        json.insert(QStringLiteral("authorization"), authorization);
        // The three values go into a single arg call on purpose. With chained calls, the "%2" of
        // an encoded slash "%2F" in the first id would be taken for a place marker and overwritten
        // by the next id.
        const QString deliveryUrl = QStringLiteral("/file-channel/v1/task-download/%1/%2/%3")
                                        .arg(percentEncoded(identity.corpId), percentEncoded(identity.taskId),
                                             percentEncoded(identity.fileId));
        json.insert(QStringLiteral("deliveryUrl"), deliveryUrl);
        // A browser navigates to the file with a ticket for this one file and this session instead of its token.
        if (user.plane != QLatin1String("platform") && !user.sessionId.isEmpty()) {
            VyrnDownloadTicketGrant grant;
            grant.kind = QStringLiteral("task");
            grant.tenantId = user.tenantId;
            grant.corpId = identity.corpId;
            grant.userId = user.userId;
            grant.sessionId = user.sessionId;
            grant.scopeId = identity.taskId;
            grant.fileId = identity.fileId;
            QString ticket;
            // A ticket that cannot be issued fails the whole request, so the client never gets a
            // half-filled answer.
            if (!issueDownloadTicket(db, grant, &ticket, &code)) {
                setErr(err, httpStatus, code, 500);
                return {};
            }
            json.insert(QStringLiteral("downloadTicket"), ticket);
            json.insert(QStringLiteral("ticketUrl"), deliveryUrl + QStringLiteral("?ticket=") + ticket);
            json.insert(QStringLiteral("ticketExpiresInSeconds"), kDownloadTicketLifeSeconds);
        }
        return json;
    }
    // The refusal needs a reason code for the operation; "forbidden" stands in when only the
    // status showed the refusal.
    const QString refusal = authErr.isEmpty() ? QStringLiteral("forbidden") : authErr;
    failPreparationState(&state, refusal, refusal == QLatin1String("extract_code_required"));
    VyrnFileDownloadOperation refused;
    // The refusal was written into `state` just above, so the usual sync stores it on the
    // operation, and later polls find it there.
    if (!syncWithState(jobs, identity, synced, state, &refused, &code)) {
        setErr(err, httpStatus, code, 409);
        return {};
    }
    return downloadOperationJson(refused, false, &state);
}
