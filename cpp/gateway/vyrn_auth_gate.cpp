/*
 * Decides whether a request may run its handler and as whom. The checks run in a fixed order
 * (session, declaration row, plane, permission, access policy, request rate) and the first refusal
 * ends them with an error text and an HTTP status. The overloads of authorizeDeclaredRequest
 * differ in where the connection comes from and when the read snapshot begins, and they meet in
 * authorizeOn. The snapshot travels as an optional that the caller owns: it stays with the caller
 * on success and is dropped on refusal. Refusals from the plane check onward also leave an audit
 * record, which ends the snapshot on that connection.
 */
#include "gateway/vyrn_auth_gate.h"

#include "audit/vyrn_audit.h"
#include "audit/vyrn_user_operation_audit.h"
#include "auth/vyrn_auth.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "core/vyrn_drogon_api_declarations.h"
#include "core/vyrn_error_kit.h"
#include "core/vyrn_http_meta.h"
#include "core/vyrn_http_reply.h"
#include "core/vyrn_metrics.h"
#include "db/vyrn_access_revision.h"
#include "db/vyrn_db.h"
#include "db/vyrn_db_open_refusal.h"
#include "org/vyrn_permission.h"
#include "policy/vyrn_access_policy.h"
#include "policy/vyrn_rate_limit.h"

#include <QJsonDocument>

namespace {

// These are matched against the original URI, not the routed path. The closing slash keeps a
// longer sibling name, such as ".../task-downloads", from matching.
const QString kDownloadPrefix = QStringLiteral("/file-channel/v1/task-download/");
const QString kUploadPrefix = QStringLiteral("/file-channel/v1/task-upload/");
const QString kNodeTransferPrefix = QStringLiteral("/file-channel/v1/node-transfer/");

// Error texts have the form "code:detail". "session_expired:42" gives "session_expired", a text
// without a colon comes back whole, and an empty text stays empty.
QString codeOf(const QString& errorText)
{
    return errorText.section(QLatin1Char(':'), 0, 0);
}

// The fields every gate event shares.
AuditEvent gateEvent(const VyrnConfig& config, const AuthUser& caller, const VyrnHttpRequestMeta& meta)
{
    // Type, severity, status, error code and details stay unset here; each refusal fills in its
    // own.
    AuditEvent event;
    event.corpId = caller.corpId;
    event.nodeId = config.nodeId;
    event.userId = caller.userId;
    event.username = caller.username;
    event.sourceIp = meta.clientIp;
    return event;
}

// The action of a request whose declaration row (possibly none) is already known.
QString policyActionFor(const VyrnHttpRequestMeta& meta, const VyrnApiDeclaration* row)
{
    // The transfer prefixes come before the row, so "/file-channel/v1/task-upload/7" is
    // "file.upload" whatever action its row declares.
    if (meta.originalUri.startsWith(kDownloadPrefix))
        return QStringLiteral("file.download");
    if (meta.originalUri.startsWith(kUploadPrefix))
        return QStringLiteral("file.upload");
    if (meta.originalUri.startsWith(kNodeTransferPrefix))
        return QStringLiteral("transfer.cross_node");
    // A null or an empty auditAction counts as none, and the request then falls to the general
    // action below, whatever its HTTP method.
    if (row && row->auditAction && *row->auditAction)
        return QString::fromUtf8(row->auditAction);
    return QStringLiteral("api.read");
}

// The caller of the tenant's access rules, with the access revision its session read returned.
VyrnAccessCaller accessCallerOf(const AuthUser& caller, const VyrnHttpRequestMeta& meta, const QString& action)
{
    VyrnAccessCaller out{caller.userId, caller.username, meta.clientIp, action, std::nullopt};
    // Without a revision from the session read the field stays empty, so that default numbers are
    // not taken for a real revision.
    if (caller.accessRevisionRead)
        out.at = VyrnAccessRevision{caller.tenantId, caller.accessRevision, caller.accessSchema};
    return out;
}

}  // namespace

QString policyActionForRequest(const VyrnHttpRequestMeta& meta)
{
    // Looks the row up itself, for callers that have none. authorizeOn already holds the row and
    // calls policyActionFor directly, which saves a second lookup.
    return policyActionFor(meta, findApiDeclaration(meta.path));
}

QString rateLimitActionForRequest(const VyrnHttpRequestMeta& meta)
{
    // The meta's original URI is the proxy's header as received, which is what the shared table reads.
    VyrnHttpRequest request;
    // Only the two paths are filled, and the other fields keep their defaults. An empty result
    // means that no request rate applies, and authorizeOn then skips the limiter.
    request.path = meta.path;
    request.originalUri = meta.originalUri;
    return fileChannelRateLimitDirection(request);
}

// False means either a denial, with exactly "permission_denied" in *err, or a failed evaluation,
// with the service's own error. authorizeOn tells 403 from 500 by that text, so the two must stay
// distinct. A failed evaluation never lets the request through.
bool evaluateRequestAccessPolicy(const VyrnConfig& config, QSqlDatabase db, const AuthUser& caller,
                                 const VyrnHttpRequestMeta& meta, const QString& action, QString* err)
{
    VyrnPolicyService policy(config, db);
    // Handed over as a callable, so the object is built only if the service calls it. It captures
    // by reference and must not outlive this call.
    const auto context = [&]() {
        return QJsonObject{{QStringLiteral("username"), caller.username},
                           {QStringLiteral("userId"), QString::number(caller.userId)},
                           {QStringLiteral("corpId"), caller.corpId},
                           {QStringLiteral("sourceIp"), meta.clientIp},
                           {QStringLiteral("action"), action},
                           {QStringLiteral("method"), meta.method},
                           {QStringLiteral("path"), meta.originalUri}};
    };
    QJsonObject result;
    QString evalErr;
    if (!policy.evaluateCallerAccess(caller.tenantId, accessCallerOf(caller, meta, action), context, &result,
                                     &evalErr)) {
        if (err)
            *err = evalErr;
        return false;
    }
    // Missing fields read as no match, no effect and not audit-only, which lets the request pass
    // without an event.
    const bool matched = result.value(QStringLiteral("matched")).toBool(false);
    const QString effect = result.value(QStringLiteral("effect")).toString();
    const bool auditOnly = result.value(QStringLiteral("auditOnly")).toBool(false);
    const bool deny = effect == QLatin1String("deny");
    // A matching rule that simply allows writes no event. Deny is tested first, so a result that
    // is both deny and audit-only is recorded and answered as a denial.
    if (matched && (deny || auditOnly)) {
        AuditEvent event = gateEvent(config, caller, meta);
        QJsonObject details = result;
        details.insert(QStringLiteral("action"), action);
        event.details = details;
        if (deny) {
            event.eventType = QStringLiteral("policy.denied");
            event.severity = QStringLiteral("warning");
            event.status = QStringLiteral("denied");
            event.errorCode = QStringLiteral("permission_denied");
        } else {
            event.eventType = QStringLiteral("policy.audit");
            event.severity = QStringLiteral("info");
            event.status = QStringLiteral("matched");
        }
        auditBestEffort(config, event);
    }
    if (deny) {
        if (err)
            *err = QStringLiteral("permission_denied");
        return false;
    }
    return true;
}

void auditDeclaredDenial(const VyrnConfig& config, QSqlDatabase db, const AuthUser& caller,
                         const VyrnHttpRequestMeta& meta, int status, const QString& errorCode)
{
    // The record is written on db: a caller's read snapshot on it ends here.
    VyrnReadSnapshot::endOn(db);
    // A body that is empty, malformed or not a JSON object becomes an empty object, so the denial
    // is still recorded.
    const QJsonObject body = QJsonDocument::fromJson(meta.body).object();
    QString auditErr;
    // A failed audit write is only logged: the refusal being recorded stands either way.
    if (!auditUserOperation(config, db, caller, meta, meta.clientIp, meta.requestIdentity, body, QJsonObject(),
                            status, errorCode, &auditErr))
        qWarning("denied user operation audit failed path=%s err=%s", qUtf8Printable(meta.path),
                 qUtf8Printable(auditErr));
}

bool authorizeDeclaredRequest(const VyrnConfig& config, const VyrnHttpRequestMeta& meta, AuthUser* caller,
                              QString* err, int* status)
{
    // Must be declared before the snapshot: locals are destroyed in reverse order, so the snapshot
    // ends while its connection is still held.
    VyrnDb gateDb(config);
    if (!vyrnOpenDbForRequest(gateDb, err, status))
        return false;
    // The session, the tenant's access policies and its rate rules are read under one read lock, which ends here
    // (or before anything the gate writes), before the connection goes back to the thread's idle ones.
    std::optional<VyrnReadSnapshot> reading;
    return authorizeDeclaredRequest(config, gateDb, meta, caller, err, status, &reading);
}

namespace
{

// With deferSnapshot the session is read on its own (one statement is its own snapshot) and *readOn begins after
// it only when something the gate or the caller reads next is not kept at the access revision that read returned.
bool authorizeOn(const VyrnConfig& config, QSqlDatabase db, const VyrnHttpRequestMeta& meta, AuthUser* caller,
                 QString* err, int* status, std::optional<VyrnReadSnapshot>* readOn, bool deferSnapshot = false)
{
    if (err)
        err->clear();
    if (status)
        *status = 200;

    // Filled locally and copied to *caller only after the last check, so a refused request leaves
    // *caller as it was.
    AuthUser user;
    if (readOn && !readOn->has_value() && !deferSnapshot)
        readOn->emplace(db);
    {
        VyrnAuth auth(config, db);
        QString bearerErr;
        // The token hash counts only when there is no Authorization header. A header that is
        // present decides alone, and a bad one does not fall back to the hash.
        const bool ticketSession = meta.authorization.isEmpty() && !meta.sessionTokenHash.isEmpty();
        if (!(ticketSession ? auth.authenticateTokenHash(meta.sessionTokenHash, &user, &bearerErr)
                            : auth.authenticateBearer(meta.authorization, &user, &bearerErr))) {
            const QString code = codeOf(bearerErr);
            // These codes speak about the caller's credentials and give 401. Any other code means
            // that the check itself failed: its detail goes to the log, and the client gets a
            // general 503, which does not tell it that its session is invalid.
            if (code == QLatin1String("missing_bearer") || code == QLatin1String("unauthorized") ||
                code == QLatin1String("invalid_credentials") || code == QLatin1String("session_expired") ||
                code == QLatin1String("session_credentials_changed"))
                return refuse(err, status, bearerErr, 401);
            qWarning("bearer check failed path=%s err=%s", qUtf8Printable(meta.path), qUtf8Printable(bearerErr));
            return refuse(err, status, QStringLiteral("authentication_temporarily_unavailable"), 503);
        }
    }

    // Every guarded path has a row: a guarded request whose path finds none (a routing or case-folding mismatch)
    // must not run its handler without the row's permission, platform and audit checks.
    const VyrnApiDeclaration* row = findApiDeclaration(meta.path);
    if (!row)
        return refuse(err, status, QStringLiteral("api_not_declared"), 404);

    const bool platform = user.plane == QLatin1String("platform");
    if (deferSnapshot && readOn && !readOn->has_value()) {
        // The caller reads the access lists; the gate the rules, and the lists for a permission key.
        const bool kept =
            !platform && VyrnPermissionService(config, db).accessListsKept(user) &&
            VyrnPolicyService(config, db)
                .callerRulesKept(user.tenantId, accessCallerOf(user, meta, policyActionFor(meta, row)));
        if (!kept)
            readOn->emplace(db);
    }
    // Comes before the permission check, so a platform session is refused on such a path whatever
    // permissions it holds.
    if (platform && !row->platformAllowed) {
        auditDeclaredDenial(config, db, user, meta, 403, QStringLiteral("permission_denied"));
        return refuse(err, status, QStringLiteral("permission_denied"), 403);
    }

    // Rows with another auth mode or no permission key need no permission, but the policy and rate
    // checks below still apply to them.
    if (row->authMode == VyrnApiAuthBearerRbac && row->permission && *row->permission) {
        const QString key = QString::fromUtf8(row->permission);
        VyrnPermissionService permissions(config, db);
        QString permErr;
        if (!permissions.hasPermissionOfSession(user, key, &permErr)) {
            // A refusal without a reason is a plain lack of the permission; the event, the record
            // and the reply then share one code.
            if (permErr.isEmpty())
                permErr = QStringLiteral("permission_denied");
            AuditEvent event = gateEvent(config, user, meta);
            event.eventType = QStringLiteral("permission.denied");
            event.severity = QStringLiteral("warning");
            event.status = QStringLiteral("denied");
            event.errorCode = permErr;
            event.details = QJsonObject{{QStringLiteral("permission"), key},
                                        {QStringLiteral("path"), meta.path},
                                        {QStringLiteral("authMode"), apiAuthModeName(row->authMode)},
                                        {QStringLiteral("plane"), QString::fromUtf8(row->apiClass)}};
            auditBestEffort(config, event);
            auditDeclaredDenial(config, db, user, meta, 403, permErr);
            return refuse(err, status, permErr, 403);
        }
    }

    // Tenant policies and request rates do not apply to platform sessions, which have passed the
    // plane and permission checks by now.
    if (!platform) {
        QString policyErr;
        if (!evaluateRequestAccessPolicy(config, db, user, meta, policyActionFor(meta, row), &policyErr)) {
            const int st = policyErr == QLatin1String("permission_denied") ? 403 : 500;
            auditDeclaredDenial(config, db, user, meta, st, policyErr);
            return refuse(err, status, policyErr, st);
        }

        const QString rateAction = rateLimitActionForRequest(meta);
        if (!rateAction.isEmpty()) {
            VyrnRateLimitService limiter(config, db);
            QString limitErr;
            qint64 waitMs = 0;
            if (!limiter.consumeUserRequest(user, rateAction, &limitErr, &waitMs)) {
                const QString code = codeOf(limitErr);
                // Separates a caller over the limit from a limiter that failed; only the former is
                // counted in the metric and answered with 429.
                const bool limited = isRateLimitedError(code);
                if (limited) {
                    static const VyrnCounter refusals = vyrnMetricCounter(
                        "zulvas_rate_limit_refusals_total", "Signed-in requests refused by a request rate limit.");
                    refusals.add();
                }
                // The wait in milliseconds follows the code and is at least 1: a wait of 0 gives
                // "code:1", 1500 gives "code:1500". A limiter failure keeps its own text.
                QString message = limited ? QStringLiteral("%1:%2").arg(code).arg(qMax<qint64>(waitMs, 1)) : limitErr;
                if (message.isEmpty())
                    message = QStringLiteral("policy_rate_limited");
                AuditEvent event = gateEvent(config, user, meta);
                event.eventType = QStringLiteral("policy.rate_limited");
                event.severity = QStringLiteral("warning");
                event.status = QStringLiteral("denied");
                event.errorCode = code.isEmpty() ? QStringLiteral("policy_rate_limited") : code;
                event.details = QJsonObject{{QStringLiteral("action"), rateAction},
                                            {QStringLiteral("path"), meta.path},
                                            {QStringLiteral("retryAfterMs"), double(waitMs)}};
                auditBestEffort(config, event);
                auditDeclaredDenial(config, db, user, meta, limited ? 429 : 500, message);
                const int st = limited ? 429
                               : limitErr == QLatin1String("rate_limit_runtime_tenant_mismatch") ? 409
                                                                                                  : 500;
                return refuse(err, status, message, st);
            }
        }
    }

    if (caller)
        *caller = user;
    return true;
}

}  // namespace

bool authorizeDeclaredRequest(const VyrnConfig& config, QSqlDatabase db, const VyrnHttpRequestMeta& meta,
                              AuthUser* caller, QString* err, int* status, std::optional<VyrnReadSnapshot>* readOn)
{
    // authorizeOn begins a snapshot only when the optional is empty, so one left from earlier
    // would be reused and the session read from old data.
    if (readOn)
        readOn->reset();
    const bool authorized = authorizeOn(config, db, meta, caller, err, status, readOn);
    if (!authorized && readOn)
        readOn->reset();
    return authorized;
}

// Unlike in the overload above, readOn must not be null. With AccessListsOnly the call can succeed
// and leave *readOn empty, when everything read next is kept at the session's access revision.
bool authorizeDeclaredRequest(const VyrnConfig& config, VyrnDb& db, const VyrnHttpRequestMeta& meta,
                              AuthUser* caller, QString* err, int* status, std::optional<VyrnReadSnapshot>* readOn,
                              VyrnGateReads reads)
{
    readOn->reset();
    // PostgreSQL: a read that the session's own statement and what is kept decide is that one statement.
    const bool defer = reads == VyrnGateReads::AccessListsOnly && config.database.isPostgresql() &&
                       accessCacheEnabled();
    // Begun before authorizeOn, so that the session read falls inside the snapshot; authorizeOn
    // finds it in place and begins no second one.
    if (!defer)
        readOn->emplace(db);
    const bool authorized = authorizeOn(config, db.database(), meta, caller, err, status, readOn, defer);
    if (!authorized)
        readOn->reset();
    return authorized;
}
