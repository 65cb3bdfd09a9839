/*
 * Turns a username and password into a session, for tenant accounts in login() and for platform
 * administrators in adminLogin(). A tenant sign-in passes a row of gates, and the first refusal
 * ends it: request checks and address limit, corp and captcha, access policy, password, second
 * factor. The session is issued after these, and its roles and permissions are then added to the
 * answer. Gates hand a refusal back in a LoginRefusal, which keeps the code told to the client
 * apart from the one written to the audit event. Both entry points share the failure count per
 * client address and the way the signed-in answer is built.
 */
#include "auth/vyrn_login.h"

#include "audit/vyrn_audit.h"
#include "auth/vyrn_auth.h"
#include "auth/vyrn_auth_session.h"
#include "core/vyrn_metrics.h"
#include "auth/vyrn_captcha.h"
#include "auth/vyrn_mfa.h"
#include "auth/vyrn_session_service.h"
#include "core/vyrn_common.h"
#include "db/vyrn_db.h"
#include "db/vyrn_db_open_refusal.h"
#include "org/vyrn_permission.h"
#include "policy/vyrn_access_policy.h"

#include <QJsonArray>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {

// Told to the client in place of a credential or session code that does not map to 401, so
// internal causes stay in the audit event.
const QString kAuthUnavailable = QStringLiteral("authentication_temporarily_unavailable");

// A JSON string member as it is; anything else reads as empty.
QString stringMember(const QJsonObject& body, const QString& key)
{
    const QJsonValue v = body.value(key);
    return v.isString() ? v.toString() : QString();
}

// The first key when it holds a JSON string, else the second.
QString stringMember(const QJsonObject& body, const QString& key, const QString& fallbackKey)
{
    // The fallback depends on the type, not on the content: {"username":"","userId":"ann"} gives
    // the empty string, because the first key does hold a string.
    const QJsonValue v = body.value(key);
    return v.isString() ? v.toString() : stringMember(body, fallbackKey);
}

// The same token goes out under two keys. Ids are written as decimal strings, so a client that
// reads JSON numbers as doubles cannot round one above 2^53. Roles and permissions are not here
// yet; addSessionAccess puts them in.
QJsonObject signedInAnswer(const VyrnConfig& config, const AuthUser& account, const QString& token, bool withTenantId)
{
    // An account without a display name is shown by its username, so the field is filled whenever
    // the username is.
    const QString displayName = account.displayName.isEmpty() ? account.username : account.displayName;
    QJsonObject answer{
        {QStringLiteral("jwt"), token},
        {QStringLiteral("token"), token},
        {QStringLiteral("username"), account.username},
        {QStringLiteral("displayName"), displayName},
        {QStringLiteral("user"), QJsonObject{{QStringLiteral("id"), QString::number(account.userId)},
                                             {QStringLiteral("username"), account.username},
                                             {QStringLiteral("displayName"), displayName}}},
        {QStringLiteral("role"), account.role},
        {QStringLiteral("corpId"), account.corpId},
        {QStringLiteral("actorType"), account.plane},
        {QStringLiteral("tenantMode"), config.tenant.mode},
        {QStringLiteral("nodeId"), config.nodeId},
        {QStringLiteral("supervisionRole"), config.supervision.role},
    };
    if (withTenantId)
        answer.insert(QStringLiteral("tenantId"), QString::number(account.tenantId));
    return answer;
}

// The access lists of a signed-in answer. On failure the session just issued is revoked: no client will ever hold
// its token, and a live orphan would count against the concurrent-session limit and could evict a real session.
bool addSessionAccess(const VyrnConfig& config, QSqlDatabase db, const AuthUser& account, const QString& token,
                      QJsonObject* answer, QString* err, int* status)
{
    QString accessErr;
    // The status alone decides success, so it starts at 200 and a lookup that fails has to change
    // it.
    int accessStatus = 200;
    const QJsonObject access = VyrnPermissionService(config, db).sessionAccess(account, &accessErr, &accessStatus);
    if (accessStatus != 200) {
        QString ignored;
        // Revocation takes the token in the form of an Authorization header, hence the prefix. Its
        // own error is dropped: the caller is told why the access lookup failed, which is the
        // cause of the refusal.
        VyrnAuth(config, db).revokeSessionByBearer(QByteArrayLiteral("Bearer ") + token.toUtf8(), &ignored);
        if (err)
            *err = accessErr;
        if (status)
            *status = accessStatus;
        return false;
    }
    // toArray() gives an empty array for a missing or differently typed member, so a successful
    // answer carries both lists even when they have nothing in them.
    answer->insert(QStringLiteral("roles"), access.value(QStringLiteral("roles")).toArray());
    answer->insert(QStringLiteral("permissions"), access.value(QStringLiteral("permissions")).toArray());
    return true;
}

// Records one policy match: a denial as a warning with an error code, an audit-only match as
// information without one.
void auditPolicyDecision(const VyrnConfig& config, const QString& corpId, const QString& username,
                         const QString& clientAddress, const QJsonObject& decision, bool denied)
{
    AuditEvent event;
    event.eventType = denied ? QStringLiteral("policy.denied") : QStringLiteral("policy.audit");
    event.severity = denied ? QStringLiteral("warning") : QStringLiteral("info");
    event.corpId = corpId;
    event.username = username;
    event.sourceIp = clientAddress;
    event.nodeId = config.nodeId;
    event.status = denied ? QStringLiteral("denied") : QStringLiteral("matched");
    event.errorCode = denied ? QStringLiteral("permission_denied") : QString();
    QJsonObject details = decision;
    // Works on a copy of the decision. insert() replaces an "action" the decision may already
    // hold, so the event names the sign-in action in either case.
    details.insert(QStringLiteral("action"), QStringLiteral("identity.login"));
    event.details = details;
    auditBestEffort(config, event);
}

}  // namespace

bool loginAddressAdmittedNow(const VyrnConfig& config, const QString& clientAddress, QString* refusal)
{
    // Filled in by the limiter when it refuses. It counts seconds while the refusal carries
    // milliseconds: a wait of 30 becomes "rate_limited:30000". The refusal string is left
    // untouched when the address is admitted.
    qint64 retryAfterSeconds = 0;
    if (loginAddressAdmitted(clientAddress, config.auth.loginAddressFailureLimit,
                             config.auth.loginAddressFailureWindowSeconds, sessionClockNow(), &retryAfterSeconds))
        return true;
    *refusal = QStringLiteral("rate_limited:%1").arg(retryAfterSeconds * 1000);
    return false;
}

void countLoginAddressFailure(const VyrnConfig& config, const QString& clientAddress, const QString& code)
{
    // Codes that map to 503 are not counted, so an outage does not use up the allowance of an
    // address whose users typed the right password. The window has to be the one
    // loginAddressAdmittedNow passes, or counting and admission would disagree.
    if (loginFailureStatus(code) == 401)
        recordLoginAddressFailure(clientAddress, config.auth.loginAddressFailureWindowSeconds, sessionClockNow());
}

int loginFailureStatus(const QString& code)
{
    // Drops any detail after the colon: "account_locked:900" is looked up as "account_locked" and
    // gives 401. An empty code matches nothing and gives 503.
    const QString head = code.section(QLatin1Char(':'), 0, 0);
    // A new credential code has to be added here as well. Left out, it would reach the client as
    // an outage and would not count against the address.
    static const char* const k401[] = {"unauthorized",    "invalid_credentials", "account_locked",
                                       "account_expired", "user_disabled",       "session_credentials_changed"};
    for (const char* c : k401) {
        if (head == QLatin1String(c))
            return 401;
    }
    return 503;
}

// False means either that SMS is off or that the lookup failed, and only err tells the two apart.
// It is not cleared here, so callers pass in an empty string and test it afterwards.
bool smsEnabledForCorp(QSqlDatabase db, const QString& corpId, QString* err)
{
    qint64 tenantId = 0;
    {
        // The inner block destroys this query, and with it its result, before the next one is
        // prepared on the same connection.
        QSqlQuery q(db);
        q.setForwardOnly(true);
        const bool prepared = q.prepare(QStringLiteral("SELECT id FROM tenant_corp WHERE corp_id=? AND status=0"));
        if (prepared)
            q.addBindValue(corpId);
        if (!prepared || !q.exec()) {
            if (err)
                *err = QStringLiteral("tenant_lookup_failed:%1").arg(q.lastError().text());
            return false;
        }
        if (!q.next()) {
            if (err)
                *err = QStringLiteral("tenant_not_found");
            return false;
        }
        tenantId = q.value(0).toLongLong();
    }
    QSqlQuery q(db);
    q.setForwardOnly(true);
    // A row for this tenant sorts before the corp's row without a tenant. With sms_enabled 0 on
    // the tenant's row and 1 on the general one, the answer is 0. A NULL setting counts as off.
    const bool prepared = q.prepare(QStringLiteral(
        "SELECT COALESCE(sms_enabled,0) FROM account_policy WHERE corp_id=? AND (tenant_id=? OR tenant_id IS NULL) "
        "ORDER BY CASE WHEN tenant_id IS NULL THEN 1 ELSE 0 END LIMIT 1"));
    if (prepared) {
        q.addBindValue(corpId);
        q.addBindValue(tenantId);
    }
    if (!prepared || !q.exec()) {
        if (err)
            *err = QStringLiteral("account_policy_lookup_failed:%1").arg(q.lastError().text());
        return false;
    }
    // No policy row at all leaves SMS off, which sends startSecondFactor on to the enrolment
    // lookup.
    return q.next() && q.value(0).toLongLong() != 0;
}

// An empty result with an empty err means the active account has no number stored; with err set,
// the lookup failed or found no active user. As with the other lookups, err must be empty on
// entry.
QString activeUserMobile(QSqlDatabase db, const AuthUser& account, QString* err)
{
    QSqlQuery q(db);
    q.setForwardOnly(true);
    // The tenant is matched along with the id, so a user id paired with another tenant finds no
    // row. COALESCE turns a missing number into an empty string.
    const bool prepared =
        q.prepare(QStringLiteral("SELECT COALESCE(mobile, '') FROM app_user WHERE tenant_id=? AND id=? AND status=0"));
    if (prepared) {
        q.addBindValue(account.tenantId);
        q.addBindValue(account.userId);
    }
    if (!prepared || !q.exec()) {
        if (err)
            *err = QStringLiteral("user_mobile_lookup_failed:%1").arg(q.lastError().text());
        return QString();
    }
    if (!q.next()) {
        if (err)
            *err = QStringLiteral("user_not_found");
        return QString();
    }
    return q.value(0).toString().trimmed();
}

// False covers both "not enrolled" and a failed query, so the caller has to test err before it
// lets the sign-in go on without a second factor.
bool mfaEnrollmentEnabled(QSqlDatabase db, const AuthUser& account, QString* err)
{
    QSqlQuery q(db);
    q.setForwardOnly(true);
    const bool prepared = q.prepare(QStringLiteral(
        "SELECT 1 FROM auth_mfa_enrollment WHERE tenant_id=? AND user_id=? AND enabled=1 LIMIT 1"));
    if (prepared) {
        q.addBindValue(account.tenantId);
        q.addBindValue(account.userId);
    }
    if (!prepared || !q.exec()) {
        if (err)
            *err = QStringLiteral("mfa_enrollment_lookup_failed:%1").arg(q.lastError().text());
        return false;
    }
    return q.next();
}

// Sign-ins by result, with the reason of a refusal folded into a few fixed values so the labels stay bounded
// whatever detail an error text carries.
static void noteSignIn(const QString& statusText, const QString& errorCode)
{
    // The reasons a failure can be counted under, besides "other". Each entry adds a possible
    // label value, and so another time series, to the metric.
    static const char* const kReasons[] = {"invalid_credentials", "account_locked", "account_expired",
                                           "user_disabled",       "rate_limited",   "captcha_required",
                                           "corp_not_found",      "permission_denied"};
    // Whatever is neither "success" nor "pending" counts as a failure, an unknown status text
    // included.
    const char* result = "failure";
    if (statusText == QLatin1String("success"))
        result = "success";
    else if (statusText == QLatin1String("pending"))
        result = "mfa_pending";
    // Stays empty for successful and pending sign-ins; the label is still sent, so the label set
    // is the same for every result.
    const char* reason = "";
    if (qstrcmp(result, "failure") == 0) {
        reason = "other";
        const QString head = errorCode.section(QLatin1Char(':'), 0, 0);
        for (const char* r : kReasons) {
            if (head == QLatin1String(r))
                reason = r;
        }
        // Folds the whole family of captcha codes into one reason, whichever way the captcha
        // failed.
        if (head.startsWith(QLatin1String("captcha")))
            reason = "captcha_required";
        // Comes last so that it wins over the captcha rule, and searches inside the code because
        // the words may have a prefix: "mfa_rate_limited" becomes "rate_limited".
        // "mfa_rate_limit_tenant_mismatch" does not contain them and stays "other".
        if (head.contains(QLatin1String("rate_limited")))
            reason = "rate_limited";
    }
    vyrnMetricCounter("zulvas_sign_ins_total", "Sign-in attempts by result and refusal reason.",
                      {{"result", result}, {"reason", reason}})
        .add();
}

void auditLogin(const VyrnConfig& config, const QString& corpId, const QString& requestedUsername,
                const QString& clientAddress, const QString& statusText, const QString& errorCode,
                const AuthUser* account)
{
    // Each call adds one to the sign-in counter as well as writing an event, so a sign-in attempt
    // should pass through here once.
    noteSignIn(statusText, errorCode);
    AuditEvent event;
    if (statusText == QLatin1String("success")) {
        event.eventType = QStringLiteral("login.session_issued");
        event.severity = QStringLiteral("info");
    } else if (statusText == QLatin1String("pending")) {
        event.eventType = QStringLiteral("login.mfa_pending");
        event.severity = QStringLiteral("info");
    } else {
        event.eventType = QStringLiteral("login.failure");
        event.severity = QStringLiteral("warning");
    }
    event.status = statusText;
    event.errorCode = errorCode;
    // Once the account is known its stored names are used; before that, what the client sent. A
    // user id of 0 marks an event without a known account.
    event.corpId = account ? account->corpId : corpId;
    event.username = account ? account->username : requestedUsername;
    event.userId = account ? account->userId : 0;
    event.nodeId = config.nodeId;
    event.sourceIp = clientAddress;
    // The requested names are kept even when the account is known, so a stored spelling that
    // differs from the typed one can be traced back.
    event.details = QJsonObject{{QStringLiteral("corpId"), corpId}, {QStringLiteral("username"), requestedUsername}};
    auditBestEffort(config, event);
}

void auditAdminLogin(const VyrnConfig& config, const QString& requestedUsername, const QString& clientAddress,
                     const QString& statusText, const QString& errorCode, const AuthUser* account)
{
    // There is no pending state on this path: any status but "success" is written as a failure.
    const bool success = statusText == QLatin1String("success");
    AuditEvent event;
    event.eventType = success ? QStringLiteral("login.session_issued") : QStringLiteral("login.failure");
    event.severity = success ? QStringLiteral("info") : QStringLiteral("warning");
    event.status = statusText;
    event.errorCode = errorCode;
    event.corpId = account ? account->corpId : QString();
    event.username = account ? account->username : requestedUsername;
    event.userId = account ? account->userId : 0;
    event.nodeId = config.nodeId;
    event.sourceIp = clientAddress;
    // The event types are shared with tenant logins; this member is what tells an administrator's
    // sign-in apart.
    event.details = QJsonObject{{QStringLiteral("loginSurface"), QStringLiteral("admin")},
                                {QStringLiteral("username"), requestedUsername}};
    auditBestEffort(config, event);
}

namespace {

// A refused sign-in: the code the caller is told, its status, and the code the audit event keeps.
struct LoginRefusal {
    QString code;
    int status = 0;
    // Can differ from the code in both directions: a limited address is told "rate_limited:30000"
    // while the event keeps plain "rate_limited", and a hidden outage is told in general terms
    // while the event keeps the cause.
    QString auditCode;
};

// Returns false so that a check can fill in the refusal and fail in one return statement.
bool refuseLogin(LoginRefusal* r, const QString& code, int status, const QString& auditCode)
{
    *r = LoginRefusal{code, status, auditCode};
    return false;
}

bool refuseLogin(LoginRefusal* r, const QString& code, int status)
{
    // For codes that hide nothing: the client and the audit event get the same one.
    return refuseLogin(r, code, status, code);
}

// A credential or session code: 401 codes are told as they are, anything else is an outage to the client while
// the event keeps the real cause.
LoginRefusal credentialRefusal(const QString& code)
{
    // For example "user_disabled" is told as it is with 401, while "session_create_failed" becomes
    // the general unavailable code with 503 and stays readable in the event.
    const int st = loginFailureStatus(code);
    return LoginRefusal{st == 401 ? code : kAuthUnavailable, st, code};
}

// The request's own checks and the address's pace, before the database is opened.
bool checkLoginRequest(const VyrnConfig& config, const QString& corpId, const QString& username,
                       const QString& password, const QString& clientAddress, LoginRefusal* r)
{
    // login() has already filled in the configured corp on a single-tenant node, so there this
    // refuses only when the configuration names none.
    if (corpId.isEmpty())
        return refuseLogin(r, QStringLiteral("missing_corp_id"), 400);
    // A single-tenant node knows one corp: any other is unknown here, the same answer a multi-tenant node gives a
    // corp it has no live tenant for, so the person is told the corp is wrong rather than that they may not sign in.
    if (config.tenant.mode == QLatin1String("single") && corpId != config.tenant.corpId)
        return refuseLogin(r, QStringLiteral("corp_not_found"), 404);
    if (username.isEmpty() || password.isEmpty())
        return refuseLogin(r, QStringLiteral("bad_login_request"), 400);
    // The client needs the wait to know when to retry; the event drops it so that all such
    // refusals share one code.
    if (QString limited; !loginAddressAdmittedNow(config, clientAddress, &limited))
        return refuseLogin(r, limited, 429, QStringLiteral("rate_limited"));
    return true;
}

// On a multi-tenant node the corp has a live tenant; the captcha is answered where the corp asks for one.
bool checkCorpAndCaptcha(const VyrnConfig& config, QSqlDatabase db, const QString& corpId, const QJsonObject& body,
                         LoginRefusal* r)
{
    // A single-tenant node skips this lookup because checkLoginRequest has already compared the
    // corp with the configured one.
    if (config.tenant.mode == QLatin1String("multi")) {
        QSqlQuery q(db);
        q.setForwardOnly(true);
        const bool prepared = q.prepare(QStringLiteral("SELECT 1 FROM tenant_corp WHERE corp_id=? AND status=0 LIMIT 1"));
        if (prepared)
            q.addBindValue(corpId);
        const bool found = prepared && q.exec() && q.next();
        // Releases the result before the captcha and policy steps use the same connection.
        q.finish();
        if (!found)
            return refuseLogin(r, QStringLiteral("corp_not_found"), 404);
    }
    if (!captchaEnabledForCorp(db, corpId))
        return true;
    // Both the id and the answer are accepted under two member names. A missing one reads as empty
    // and is left for the verification to refuse.
    const QString challengeId = stringMember(body, QStringLiteral("captchaId"), QStringLiteral("captchaChallengeId"));
    const QString answer = stringMember(body, QStringLiteral("captchaAnswer"), QStringLiteral("captcha"));
    QString captchaErr;
    int captchaStatus = 200;
    if (!CaptchaChallengeStore(config, db).verifyCaptchaChallenge(corpId, challengeId, answer, &captchaErr,
                                                                  &captchaStatus))
        return refuseLogin(r, captchaErr.isEmpty() ? QStringLiteral("captcha_required") : captchaErr, captchaStatus);
    return true;
}

// The corp's access policy for the sign-in; a denying or audit-only match is recorded.
bool checkLoginPolicy(const VyrnConfig& config, QSqlDatabase db, const QString& corpId, const QString& username,
                      const QString& clientAddress, LoginRefusal* r)
{
    // The facts the policy is evaluated against. The username is the one the client typed, since
    // no password has been checked at this point.
    const QJsonObject context{{QStringLiteral("username"), username},
                              {QStringLiteral("corpId"), corpId},
                              {QStringLiteral("sourceIp"), clientAddress},
                              {QStringLiteral("action"), QStringLiteral("identity.login")}};
    QJsonObject decision;
    QString policyErr;
    // A false return means the policy could not be evaluated, which is different from a denial.
    // The sign-in is refused all the same, so a broken policy does not let anyone through.
    if (!VyrnPolicyService(config, db).evaluateAccessForCorp(corpId, context, &decision, &policyErr)) {
        const QString code = policyErr.isEmpty() ? QStringLiteral("policy_eval_failed") : policyErr;
        // A single-tenant node does not look its tenant up before this: a tenant row that is missing or switched
        // off is first seen here, and is the same refusal a multi-tenant node gives it, not an outage.
        return refuseLogin(r, code, code == QLatin1String("corp_not_found") ? 404 : 500);
    }
    const bool matched = decision.value(QStringLiteral("matched")).toBool(false);
    const bool deny = decision.value(QStringLiteral("effect")).toString() == QLatin1String("deny");
    // Runs before the refusal below, so a matched denial leaves two events: this one with the
    // decision's details and the login failure that login() writes.
    if (matched && (deny || decision.value(QStringLiteral("auditOnly")).toBool(false)))
        auditPolicyDecision(config, corpId, username, clientAddress, decision, deny);
    if (deny)
        return refuseLogin(r, QStringLiteral("permission_denied"), 403);
    return true;
}

// Whether the sign-in waits for a second factor: an SMS code where the corp sends them, else a development-log
// code for an enrolled account.
enum class SecondFactor { None, Started, Refused };

// The counterpart of refuseLogin for a three-way result: it fills in the refusal and returns
// Refused in one statement.
SecondFactor refuseFactor(LoginRefusal* r, const QString& code, int status)
{
    refuseLogin(r, code, status);
    return SecondFactor::Refused;
}

// The result says which output to read: answer after Started, r after Refused, neither after None.
// SMS takes precedence: where the corp has it on, the enrolment is not looked up.
SecondFactor startSecondFactor(const VyrnConfig& config, QSqlDatabase db, const AuthUser& account,
                               const QString& clientAddress, QJsonObject* answer, LoginRefusal* r)
{
    QString lookupErr;
    const bool smsEnabled = smsEnabledForCorp(db, account.corpId, &lookupErr);
    // The flag is false on a failed lookup too. Without this test a database error would read as
    // "SMS off" and could let the account in on its password alone.
    if (!lookupErr.isEmpty())
        return refuseFactor(r, lookupErr, 500);
    if (smsEnabled) {
        // The number may come back empty without an error; it is passed on, and a refusal with
        // "sms_mobile_missing" is answered with 403 below.
        const QString mobile = activeUserMobile(db, account, &lookupErr);
        if (!lookupErr.isEmpty())
            return refuseFactor(r, lookupErr, 500);
        QString mfaErr;
        if (!VyrnMfaService(config, db).startSmsChallenge(account, mobile, clientAddress, answer, &mfaErr, nullptr)) {
            const QString code = mfaErr.isEmpty() ? QStringLiteral("mfa_challenge_failed") : mfaErr;
            // Codes not named below are treated as an outage of the SMS path. The named ones are
            // about the account or its pace, so they get a 4xx status.
            int st = 503;
            if (code == QLatin1String("sms_mobile_missing"))
                st = 403;
            else if (code == QLatin1String("mfa_rate_limited"))
                st = 429;
            else if (code == QLatin1String("mfa_rate_limit_tenant_mismatch"))
                st = 409;
            return refuseFactor(r, code, st);
        }
        return SecondFactor::Started;
    }
    const bool enrolled = mfaEnrollmentEnabled(db, account, &lookupErr);
    if (!lookupErr.isEmpty())
        return refuseFactor(r, lookupErr, 500);
    if (!enrolled)
        return SecondFactor::None;
    QString challengeId;
    QString mfaErr;
    // This call hands back just the challenge id, so the answer is put together here, whereas the
    // SMS call above is given the answer object itself.
    if (!VyrnMfaService(config, db).startDevLogChallenge(account, &challengeId, &mfaErr))
        return refuseFactor(r, mfaErr.isEmpty() ? QStringLiteral("mfa_challenge_failed") : mfaErr, 500);
    *answer = QJsonObject{{QStringLiteral("state"), QStringLiteral("mfaRequired")},
                          {QStringLiteral("challengeId"), challengeId},
                          {QStringLiteral("username"), account.username},
                          {QStringLiteral("corpId"), account.corpId},
                          {QStringLiteral("methods"), QJsonArray{QStringLiteral("devLog")}}};
    return SecondFactor::Started;
}

}  // namespace

// Returns an empty object on refusal, with the reason in err and status. A non-empty answer is not
// yet a session: its "state" may ask for a second factor or a new password, both with status 200.
QJsonObject VyrnAuthSessionService::login(const QJsonObject& body, const QString& clientAddress, QString* err,
                                          int* status)
{
    if (err)
        err->clear();
    if (status)
        *status = 200;
    // Only the corp id is trimmed: " acme " becomes "acme", while spaces in the username and
    // password are kept and count as typed.
    QString corpId = stringMember(body, QStringLiteral("corpId")).trimmed();
    if (config_.tenant.mode == QLatin1String("single") && corpId.isEmpty())
        corpId = config_.tenant.corpId;
    const QString username = stringMember(body, QStringLiteral("username"), QStringLiteral("userId"));
    const QString password = stringMember(body, QStringLiteral("passwd"));

    // Null until the password has been accepted. The lambda below captures it by reference, so
    // refusals after that point name the account in their audit event without any change to the
    // calls.
    const AuthUser* known = nullptr;
    const auto refused = [&](const LoginRefusal& r) {
        auditLogin(config_, corpId, username, clientAddress, QStringLiteral("failure"), r.auditCode, known);
        if (err)
            *err = r.code;
        if (status)
            *status = r.status;
        return QJsonObject();
    };
    LoginRefusal refusal;
    if (!checkLoginRequest(config_, corpId, username, password, clientAddress, &refusal))
        return refused(refusal);
    VyrnDb handle(config_);
    QString openErr;
    if (!handle.open(&openErr)) {
        // The client gets the error and status worked out from the failed open; the event keeps
        // one fixed code for all such failures.
        const VyrnDbOpenRefusal open = vyrnDbOpenRefusal(handle, openErr);
        return refused({open.error, open.status, QStringLiteral("db_open_failed")});
    }
    QSqlDatabase db = handle.database();
    // The order matters: || stops at the first refusal, so the policy is not evaluated, and no
    // policy event written, for a sign-in that fails its captcha.
    if (!checkCorpAndCaptcha(config_, db, corpId, body, &refusal) ||
        !checkLoginPolicy(config_, db, corpId, username, clientAddress, &refusal))
        return refused(refusal);

    VyrnAuth auth(config_, db);
    AuthUser account;
    {
        QString checkErr;
        if (!auth.checkTenantCredentials(corpId, username, password, &account, &checkErr)) {
            const QString code = checkErr.isEmpty() ? QStringLiteral("unauthorized") : checkErr;
            // These two are an answer and not an error: the client is told which change is due,
            // err stays empty and the status stays 200. The address is not charged, but the event
            // is still a failure because no session was issued.
            if (code == QLatin1String("password_change_required") || code == QLatin1String("password_expired")) {
                auditLogin(config_, corpId, username, clientAddress, QStringLiteral("failure"), code, nullptr);
                return QJsonObject{{QStringLiteral("state"), QStringLiteral("passwordChangeRequired")},
                                   {QStringLiteral("reason"), code},
                                   {QStringLiteral("corpId"), corpId},
                                   {QStringLiteral("username"), username}};
            }
            // Counted before the refusal is built, with the original code, since the code told to
            // the client may already have been replaced.
            countLoginAddressFailure(config_, clientAddress, code);
            return refused(credentialRefusal(code));
        }
    }
    known = &account;

    QJsonObject answer;
    // Has to come before the session is issued: as long as the factor is outstanding there must be
    // no token to hand out.
    switch (startSecondFactor(config_, db, account, clientAddress, &answer, &refusal)) {
    case SecondFactor::Refused:
        return refused(refusal);
    case SecondFactor::Started:
        auditLogin(config_, corpId, username, clientAddress, QStringLiteral("pending"), QStringLiteral("mfa_required"),
                   &account);
        return answer;
    case SecondFactor::None:
        break;
    }
    VyrnIssuedSession issued;
    {
        QString issueErr;
        // The password was right, so a failure here is not counted against the address.
        if (!auth.issueSessionForPlane(account, &issued, &issueErr))
            return refused(
                credentialRefusal(issueErr.isEmpty() ? QStringLiteral("session_create_failed") : issueErr));
    }
    answer = signedInAnswer(config_, account, issued.token, true);
    // Fills in err and status itself on failure, and has revoked the session by then, so the
    // answer with the token must not be returned.
    if (!addSessionAccess(config_, db, account, issued.token, &answer, err, status))
        return QJsonObject();
    // Written last, so a success event stands for a session whose token and access lists are going
    // out to the client.
    auditLogin(config_, corpId, username, clientAddress, QStringLiteral("success"), QString(), &account);
    return answer;
}

// Takes no corp from the request, so the corp, captcha and tenant policy checks of login() have no
// place here. Refusals return an empty object with err and status set, as there.
QJsonObject VyrnAuthSessionService::adminLogin(const QJsonObject& body, const QString& clientAddress, QString* err,
                                               int* status)
{
    if (err)
        err->clear();
    if (status)
        *status = 200;
    const QString username = stringMember(body, QStringLiteral("username"), QStringLiteral("userId"));
    const QString password = stringMember(body, QStringLiteral("passwd"));
    // Passes no account to the audit event, so a refused administrator is recorded under the typed
    // name with user id 0.
    auto refuse = [&](const QString& code, int st, const QString& auditCode) {
        auditAdminLogin(config_, username, clientAddress, QStringLiteral("failure"), auditCode, nullptr);
        if (err)
            *err = code;
        if (status)
            *status = st;
        return QJsonObject();
    };
    // Platform accounts can sign in on multi-tenant nodes only. The test comes first, so elsewhere
    // neither the address limit nor the database is touched.
    if (config_.tenant.mode != QLatin1String("multi"))
        return refuse(QStringLiteral("platform_login_disabled"), 403, QStringLiteral("platform_login_disabled"));
    if (username.isEmpty() || password.isEmpty())
        return refuse(QStringLiteral("bad_login_request"), 400, QStringLiteral("bad_login_request"));
    if (QString limited; !loginAddressAdmittedNow(config_, clientAddress, &limited))
        return refuse(limited, 429, QStringLiteral("rate_limited"));
    VyrnDb handle(config_);
    QString openErr;
    if (!handle.open(&openErr)) {
        const VyrnDbOpenRefusal open = vyrnDbOpenRefusal(handle, openErr);
        return refuse(open.error, open.status, QStringLiteral("db_open_failed"));
    }
    QSqlDatabase db = handle.database();

    AuthUser account;
    VyrnIssuedSession issued;
    {
        QString loginErr;
        // Checks the password and issues the session in one call, so a failure of either arrives
        // as one code and is sorted out by loginFailureStatus.
        if (!VyrnAuth(config_, db).platformLogin(username, password, &account, &issued, &loginErr, clientAddress)) {
            const QString code = loginErr.isEmpty() ? QStringLiteral("unauthorized") : loginErr;
            // Adds to the same count as tenant logins: failures made on one path also shorten what
            // the address has left on the other.
            countLoginAddressFailure(config_, clientAddress, code);
            const int st = loginFailureStatus(code);
            return refuse(st == 401 ? code : kAuthUnavailable, st, code);
        }
    }
    // The false leaves tenantId out of an administrator's answer; the other members match a
    // tenant's.
    QJsonObject answer = signedInAnswer(config_, account, issued.token, false);
    if (!addSessionAccess(config_, db, account, issued.token, &answer, err, status))
        return QJsonObject();
    auditAdminLogin(config_, username, clientAddress, QStringLiteral("success"), QString(), &account);
    return answer;
}
