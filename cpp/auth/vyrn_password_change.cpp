// The three ways a tenant user's password changes end in one transaction (changeCredential): new record, lockout
// cleared, credential version raised, sessions revoked, open SMS challenges closed and the audit row written, all
// or nothing. Members of VyrnAuth (auth/vyrn_auth.h).
#include "audit/vyrn_audit.h"
#include "auth/vyrn_auth.h"
#include "auth/vyrn_auth_session.h"
#include "auth/vyrn_captcha.h"
#include "auth/vyrn_login.h"
#include "auth/vyrn_password.h"
#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"

#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <limits>

namespace {

// Tries of a credential change's write begin while another writer holds the database.
constexpr int kCredentialBeginAttempts = 5;

// Reports reauthentication as required without a condition, because both callers have by then
// revoked every open session of the account, the one the request came in on included.
QJsonObject changeAnswer(const VyrnCredentialChangeResult& result)
{
    return QJsonObject{{QStringLiteral("changed"), true},
                       {QStringLiteral("revokedSessionCount"), result.revokedSessionCount},
                       {QStringLiteral("invalidatedChallengeCount"), result.invalidatedChallengeCount},
                       {QStringLiteral("reauthenticationRequired"), true}};
}

// The first key when it holds a JSON string, else the second.
QString stringMember(const QJsonObject& body, const QString& key, const QString& fallbackKey)
{
    // A missing key reads as undefined, so it falls through to the second key just as a number or
    // null does. An empty string is still a string and stays: with "captchaId" empty and
    // "captchaChallengeId" set, the result is empty.
    QJsonValue v = body.value(key);
    if (!v.isString())
        v = body.value(fallbackKey);
    return v.isString() ? v.toString() : QString();
}

// A refused old password of a signed-in change; best effort, like the login's failure events.
void auditChangeRefused(const VyrnConfig& config, const AuthUser& caller, const QString& corpId, const QString& code)
{
    // Actor and target are the same account here. corpId is a parameter of its own because
    // changePassword may have filled it from the configuration while caller.corpId is still empty.
    AuditEvent event;
    event.eventType = QStringLiteral("credential.password.change_failed");
    event.severity = QStringLiteral("warning");
    event.status = QStringLiteral("failure");
    event.errorCode = code;
    event.corpId = corpId;
    event.tenantId = caller.tenantId;
    event.nodeId = config.nodeId;
    event.userId = caller.userId;
    event.username = caller.username;
    // As text the id keeps all its digits; a reader that takes JSON numbers as doubles is exact
    // only up to 2^53.
    event.details = QJsonObject{{QStringLiteral("targetUserId"), QString::number(caller.userId)},
                                {QStringLiteral("plane"), caller.plane}};
    auditBestEffort(config, event);
}

// A platform account has no tenant policy: its new password meets the rules a new tenant policy starts with.
constexpr int kPlatformPasswordMinLength = 8;
const char* const kPlatformPasswordRule = "basic";

}  // namespace

// Writes the tenant user's new record with everything that depends on it. With
// callerHoldsTransaction set, begin, commit and rollback are all left to the caller, who must roll
// back when this returns false, since some of the updates may already have run. The old password
// is not checked here: callers do that first.
bool VyrnAuth::changeCredential(qint64 userId, qint64 tenantId, const QString& corpId, int expectedCredentialVersion,
                                const VyrnPasswordMaterial& material, bool requireChangeAtNextLogin,
                                const AuthUser& actor, const QString& auditEventType,
                                VyrnCredentialChangeResult* result, QString* err, int* status,
                                bool callerHoldsTransaction)
{
    if (status)
        *status = 200;
    if (userId <= 0 || tenantId <= 0 || corpId.trimmed().isEmpty()) {
        setErr(err, status, QStringLiteral("user_not_found"), 404);
        return false;
    }
    // A default-constructed material has zero iterations and fails here. Both argument checks come
    // before the transaction begins, so their plain returns leave nothing to roll back.
    if (!material.isComplete()) {
        setErr(err, status, QStringLiteral("credential_password_material_invalid"), 500);
        return false;
    }
    const bool ownTransaction = !callerHoldsTransaction;
    QString beginErr;
    if (ownTransaction &&
        !beginImmediateTransaction(db_, &beginErr, QStringLiteral("credential_change_tx_begin_failed"),
                                   kCredentialBeginAttempts)) {
        setErr(err, status, beginErr, 500);
        return false;
    }
    // Every failure between begin and commit leaves through this lambda, so an owned transaction
    // is never left open. The driver's text arrives as an argument and is therefore read from the
    // query before the rollback runs. The client sees "code:detail", or the bare code when there
    // is no detail.
    auto fail = [&](const QString& code, const QString& detail, int st) {
        if (ownTransaction)
            db_.rollback();
        setErr(err, status, detail.isEmpty() ? code : code + QLatin1Char(':') + detail, st);
        return false;
    };

    const qint64 now = sessionClockNow();
    // Mirrors the COALESCE(credential_version,1) in the WHERE below: a row without a version
    // counts as 1, and so does a caller whose version is unset or 0.
    const int expected = qMax(expectedCredentialVersion, 1);
    {
        QSqlQuery q(db_);
        // The version in the WHERE makes this a compare-and-set. With version 4 stored, two
        // requests that both read 4 race: the first writes 5, the second finds no row with 4 and
        // changes nothing. The placeholders are positional, so the binds below must keep the order
        // of the question marks; now is bound twice, for password_changed_at and updated_at.
        const bool prepared = q.prepare(QStringLiteral(
            "UPDATE app_user SET password_hash=?, salt=?, algo='pbkdf2_sha256', iterations=?, pepper_version=1, "
            "password_changed_at=?, failed_login_count=0, locked_until=NULL, must_change_password=?, "
            "credential_version=COALESCE(credential_version,1)+1, updated_at=? "
            "WHERE id=? AND tenant_id=? AND corp_id=? AND status<>9 AND COALESCE(credential_version,1)=?"));
        if (prepared) {
            q.addBindValue(material.passwordHash);
            q.addBindValue(material.salt);
            q.addBindValue(material.iterations);
            q.addBindValue(now);
            q.addBindValue(requireChangeAtNextLogin ? 1 : 0);
            q.addBindValue(now);
            q.addBindValue(userId);
            q.addBindValue(tenantId);
            q.addBindValue(corpId);
            q.addBindValue(expected);
        }
        if (!prepared || !execWithStorageRecovery(db_, q))
            return fail(QStringLiteral("credential_change_failed"), q.lastError().text(), 500);
        // No row means that some part of the WHERE did not hold: the version moved on, tenant or
        // corp do not belong to this user, or the status is 9. All of these give the same 409.
        if (q.numRowsAffected() < 1)
            return fail(QStringLiteral("credential_changed_concurrently"), QString(), 409);
    }
    int revoked = 0;
    {
        // Only sessions still open are touched, so an earlier revocation keeps its own time and
        // the count covers just those ended by this change.
        QSqlQuery q(db_);
        q.prepare(QStringLiteral("UPDATE auth_session SET revoked_at=? WHERE user_id=? AND revoked_at IS NULL"));
        q.addBindValue(now);
        q.addBindValue(userId);
        if (!execWithStorageRecovery(db_, q))
            return fail(QStringLiteral("credential_session_revoke_failed"), q.lastError().text(), 500);
        // Qt gives -1 when the number of affected rows cannot be determined; the floor keeps that
        // out of the answer and the audit row.
        revoked = qMax(q.numRowsAffected(), 0);
    }
    int closed = 0;
    {
        // A challenge is open while it is neither consumed nor failed. Closing it in the same
        // transaction means a login begun with the old password leaves no open challenge behind;
        // finished ones keep their outcome and time.
        QSqlQuery q(db_);
        q.prepare(QStringLiteral("UPDATE auth_mfa_challenge SET failed_at=? WHERE user_id=? AND consumed_at IS NULL "
                                 "AND failed_at IS NULL"));
        q.addBindValue(now);
        q.addBindValue(userId);
        if (!execWithStorageRecovery(db_, q))
            return fail(QStringLiteral("credential_mfa_invalidate_failed"), q.lastError().text(), 500);
        closed = qMax(q.numRowsAffected(), 0);
    }
    // Computed, not read back: the UPDATE matched a row at exactly the expected version and added
    // one, and the transaction is still open.
    const int newVersion = expected + 1;
    {
        AuditEvent event;
        event.eventType =
            auditEventType.isEmpty() ? QStringLiteral("credential.password.changed") : auditEventType;
        event.severity = QStringLiteral("info");
        event.corpId = corpId;
        event.tenantId = tenantId;
        event.nodeId = config_.nodeId;
        // The event's user is whoever makes the change, and targetUserId in the details is whose
        // password it is. The two may differ, because actor and userId are separate parameters.
        event.userId = actor.userId;
        event.username = actor.username;
        event.status = QStringLiteral("success");
        event.details = QJsonObject{{QStringLiteral("targetUserId"), QString::number(userId)},
                                    {QStringLiteral("mustChangePassword"), requireChangeAtNextLogin},
                                    {QStringLiteral("revokedSessionCount"), revoked},
                                    {QStringLiteral("invalidatedChallengeCount"), closed},
                                    {QStringLiteral("credentialVersion"), newVersion}};
        // Not best effort: a change nobody can trace does not happen.
        VyrnAuditService audit(config_, db_);
        QString auditErr;
        if (!audit.writeEvent(event, &auditErr))
            return fail(QStringLiteral("credential_audit_failed"), auditErr, 500);
    }
    if (ownTransaction && !db_.commit()) {
        // The error text is taken before the rollback, which can replace the connection's last
        // error.
        const QString text = db_.lastError().text();
        db_.rollback();
        setErr(err, status, QStringLiteral("credential_change_tx_commit_failed:%1").arg(text), 500);
        return false;
    }
    // Filled only on success. For a caller that holds the transaction these numbers are
    // provisional until its own commit.
    if (result) {
        result->revokedSessionCount = revoked;
        result->invalidatedChallengeCount = closed;
        result->credentialVersion = newVersion;
    }
    return true;
}

// Change by a signed-in user: field checks, lock, old password, then the new record through
// changeCredential. An empty object means refusal, with the reason in err and status. The field
// checks come first because they need neither a query nor a key derivation.
QJsonObject VyrnAuth::changePassword(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    if (err)
        err->clear();
    if (status)
        *status = 200;
    const QString oldPassword = jsonStringValue(body, QStringLiteral("oldPasswd"), QString());
    const QString newPassword = jsonStringValue(body, QStringLiteral("newPasswd"), QString());
    const QString confirm = jsonStringValue(body, QStringLiteral("confirmPasswd"), QString());
    if (oldPassword.isEmpty() || newPassword.isEmpty() || confirm.isEmpty()) {
        setErr(err, status, QStringLiteral("missing_password"), 400);
        return QJsonObject();
    }
    if (newPassword != confirm) {
        setErr(err, status, QStringLiteral("password_confirm_mismatch"), 400);
        return QJsonObject();
    }
    if (newPassword == oldPassword) {
        setErr(err, status, QStringLiteral("password_unchanged"), 400);
        return QJsonObject();
    }
    // Platform accounts live in a table of their own, without corp, policy or credential version,
    // so they branch off before any of the tenant lookups below.
    if (caller.plane == QLatin1String("platform"))
        return changePlatformPassword(caller, oldPassword, newPassword, err, status);
    // Outside multi mode a caller without a corp belongs to the configured one. In multi mode it
    // stays empty, and changeCredential turns a blank corp away with user_not_found.
    QString corpId = caller.corpId;
    if (corpId.isEmpty() && config_.tenant.mode != QLatin1String("multi"))
        corpId = config_.tenant.corpId;

    // A wrong old password counts against the same lock as a wrong login password: a stolen session must not
    // become an unlimited password oracle.
    QString policyErr;
    int policyStatus = 200;
    const QJsonObject policy = readAccountPolicy(corpId, &policyErr, &policyStatus);
    // An empty policy alone is no failure; only an empty one that comes with an error text stops
    // the change.
    if (policy.isEmpty() && !policyErr.isEmpty()) {
        setErr(err, status, policyErr, policyStatus);
        return QJsonObject();
    }
    // For refusals around the old password, which leave an audit trail. A new password that breaks
    // the rules, or a failed write further down, returns without passing here.
    const auto refuse = [&](const QString& code, int st) {
        auditChangeRefused(config_, caller, corpId, code);
        setErr(err, status, code, st);
        return QJsonObject();
    };
    {
        // Asked before verifyPassword, so during a lock the caller learns nothing about the old
        // password and no further failure is counted. The comparison is strict: a lock until 1000
        // still holds at 999 and is over at 1000.
        QSqlQuery q(db_);
        q.setForwardOnly(true);
        q.prepare(QStringLiteral("SELECT COALESCE(locked_until,0) FROM app_user WHERE id=?"));
        q.addBindValue(caller.userId);
        if (q.exec() && q.next() && sessionClockNow() < q.value(0).toLongLong())
            return refuse(QStringLiteral("account_locked"), 403);
    }
    QString verifyErr;
    if (!verifyPassword(caller.userId, oldPassword, &verifyErr)) {
        // Only a genuinely wrong password is counted towards the lock. Other verdicts, such as a
        // disabled account, go back as they are.
        if (verifyErr != QLatin1String("invalid_credentials"))
            return refuse(verifyErr, 403);
        QString failureErr;
        // failureErr matters on success too: recordLoginFailure returns true and leaves
        // "account_locked" there when this very attempt set the lock. False means the failure
        // could not be recorded and becomes a 500.
        if (!recordLoginFailure(caller.userId, policy, &failureErr))
            return refuse(failureErr, 500);
        return refuse(failureErr == QLatin1String("account_locked") ? failureErr
                                                                    : QStringLiteral("invalid_credentials"),
                      403);
    }
    // The costly hashing is finished before changeCredential opens its transaction, so other
    // writers do not wait for it.
    VyrnPasswordMaterial material;
    if (!preparePasswordMaterial(corpId, newPassword, &material, err, status))
        return QJsonObject();
    VyrnCredentialChangeResult result;
    // The version is the one the caller came with: if the password has changed since then, this
    // ends in a 409. No change at next login is demanded, as the user has just picked this
    // password.
    if (!changeCredential(caller.userId, caller.tenantId, corpId, caller.credentialVersion, material, false, caller,
                          QStringLiteral("credential.password.changed"), &result, err, status, false))
        return QJsonObject();
    return changeAnswer(result);
}

namespace {

// A required change as the request asks it.
struct RequiredChange {
    QString corpId;
    QString username;
    QString oldPassword;
    QString newPassword;
    QString confirm;
};

RequiredChange readRequiredChange(const VyrnConfig& config, const QJsonObject& body)
{
    RequiredChange c;
    c.corpId = jsonStringValue(body, QStringLiteral("corpId"), QString());
    c.username = jsonStringValue(body, QStringLiteral("username"), QString());
    // "userId" is only another key for the login name: its value is compared with the username
    // column, never with the numeric id.
    if (c.username.isEmpty())
        c.username = jsonStringValue(body, QStringLiteral("userId"), QString());
    c.oldPassword = jsonStringValue(body, QStringLiteral("oldPasswd"), QString());
    // An empty "oldPasswd" falls through to "passwd", unlike in stringMember, where an empty
    // string under the first key stands.
    if (c.oldPassword.isEmpty())
        c.oldPassword = jsonStringValue(body, QStringLiteral("passwd"), QString());
    c.newPassword = jsonStringValue(body, QStringLiteral("newPasswd"), QString());
    c.confirm = jsonStringValue(body, QStringLiteral("confirmPasswd"), QString());
    if (config.tenant.mode == QLatin1String("single") && c.corpId.isEmpty())
        c.corpId = config.tenant.corpId;
    return c;
}

bool checkChangeFields(const VyrnConfig& config, const RequiredChange& c, QString* err, int* status)
{
    // A missing corp is let through in multi mode only; the account lookup then decides. In the
    // other modes it is a missing field like the rest.
    const bool multi = config.tenant.mode == QLatin1String("multi");
    if ((c.corpId.isEmpty() && !multi) || c.username.isEmpty() || c.oldPassword.isEmpty() ||
        c.newPassword.isEmpty() || c.confirm.isEmpty())
        return refuse(err, status, QStringLiteral("missing_password_change_fields"), 400);
    if (c.newPassword != c.confirm)
        return refuse(err, status, QStringLiteral("password_confirm_mismatch"), 400);
    if (c.newPassword == c.oldPassword)
        return refuse(err, status, QStringLiteral("password_unchanged"), 400);
    return true;
}

// This route takes a password like a login does, so it asks for the captcha whenever a login would.
bool checkChangeCaptcha(const VyrnConfig& config, QSqlDatabase db, const QString& corpId, const QJsonObject& body,
                        QString* err, int* status)
{
    // Decided per corp. When it is on, the captcha is settled before the account is looked up, so
    // a failed one costs no key derivation.
    if (!captchaEnabledForCorp(db, corpId))
        return true;
    const QString challengeId = stringMember(body, QStringLiteral("captchaId"), QStringLiteral("captchaChallengeId"));
    const QString answer = stringMember(body, QStringLiteral("captchaAnswer"), QStringLiteral("captcha"));
    QString captchaErr;
    int captchaStatus = 200;
    if (!CaptchaChallengeStore(config, db).verifyCaptchaChallenge(corpId, challengeId, answer, &captchaErr,
                                                                  &captchaStatus))
        return refuse(err, status, captchaErr.isEmpty() ? QStringLiteral("captcha_required") : captchaErr,
                      captchaStatus);
    return true;
}

// The account the change names, as its row holds it.
struct ChangeAccount {
    // Times are in seconds, and 0 stands for not set: a lockedUntil of 0 never lies ahead of now,
    // and a passwordChangedAt of 0 switches the age check off.
    qint64 userId = 0, createdAt = 0, lockedUntil = 0, tenantId = 0, passwordChangedAt = 0;
    int credentialVersion = 1;
    bool neverLoggedIn = false, mustChange = false;
    QString displayName, role;
};

// The account of a live tenant (*found false when there is none).
bool loadChangeAccount(QSqlDatabase db, const RequiredChange& c, ChangeAccount* a, bool* found, QString* err,
                       int* status)
{
    // Returns false only when the query itself fails. An unknown name is a success with *found
    // false, so that the caller can still spend the dummy derivation on it. The user's own status
    // is not filtered here; verifyPassword judges it later.
    QSqlQuery q(db);
    q.setForwardOnly(true);
    const bool prepared = q.prepare(QStringLiteral(
        "SELECT u.id, u.status, COALESCE(u.created_at,0), COALESCE(u.failed_login_count,0), "
        "COALESCE(u.locked_until,0), t.id, COALESCE(u.credential_version,1), u.display_name, u.role, "
        "u.last_login_at IS NULL, COALESCE(u.password_changed_at, u.updated_at, u.created_at, 0), "
        "COALESCE(u.must_change_password,0) "
        "FROM app_user u JOIN tenant_corp t "
        "ON (u.tenant_id=t.id OR (u.tenant_id IS NULL AND u.corp_id=t.corp_id)) "
        "WHERE u.username=? AND t.corp_id=? AND t.status=0 LIMIT 1"));
    if (prepared) {
        q.addBindValue(c.username);
        q.addBindValue(c.corpId);
    }
    if (!prepared || !q.exec())
        return refuse(err, status, QStringLiteral("user_lookup_failed:%1").arg(q.lastError().text()), 500);
    *found = q.next();
    if (!*found)
        return true;
    // The indexes follow the SELECT list, so a column inserted in the middle shifts all the later
    // ones.
    a->userId = q.value(0).toLongLong();
    a->createdAt = q.value(2).toLongLong();
    a->lockedUntil = q.value(4).toLongLong();
    a->tenantId = q.value(5).toLongLong();
    a->credentialVersion = q.value(6).toInt();
    a->displayName = q.value(7).toString().trimmed();
    if (a->displayName.isEmpty())
        a->displayName = c.username;
    a->role = q.value(8).toString();
    a->neverLoggedIn = q.value(9).toLongLong() != 0;
    a->passwordChangedAt = q.value(10).toLongLong();
    a->mustChange = q.value(11).toLongLong() != 0;
    return true;
}

// Only a change the login would ask for: otherwise this public route would be a way around the captcha and the
// second factor for anybody who knows the password.
bool changeIsRequired(const QJsonObject& policy, const ChangeAccount& a, qint64 now)
{
    // Held as qint64 so that the product with 86400 does not overflow: 25000 days are already
    // 2160000000 seconds, more than an int can hold. With 90 days and a change at 1000000 the
    // password expires at 8776000, and that very second counts as expired.
    const qint64 maxAgeDays = policy.value(QStringLiteral("passwordMaxAgeDays")).toInt(0);
    const bool expired =
        maxAgeDays >= 1 && a.passwordChangedAt >= 1 && a.passwordChangedAt + maxAgeDays * 86400 <= now;
    // True while the password is as old as the account: created and set at 1000 asks for a change.
    // Once the change writes 1500 the condition no longer holds, although the account still has no
    // login.
    const bool forcedFirst = policy.value(QStringLiteral("forceInitialPasswordChange")).toBool(false) &&
                             a.neverLoggedIn && a.createdAt >= a.passwordChangedAt;
    return expired || a.mustChange || forcedFirst;
}

// The account as the actor of its own change.
AuthUser changeActor(const RequiredChange& c, const ChangeAccount& a)
{
    // There is no session on this route, so the caller's identity is assembled from the row.
    // Status 0 can be assumed because this runs only after verifyPassword has accepted the
    // account.
    AuthUser actor;
    actor.userId = a.userId;
    actor.tenantId = a.tenantId;
    actor.corpId = c.corpId;
    actor.username = c.username;
    actor.displayName = a.displayName;
    actor.role = a.role;
    actor.plane = QStringLiteral("tenant");
    actor.status = 0;
    actor.credentialVersion = a.credentialVersion;
    return actor;
}

}  // namespace

// The change for a user whom the login turns away until the password is new. The order matters:
// fields, address limit and captcha come before the account is looked up, and whether a change is
// due is told only after the old password matched. It opens no session, so the user signs in
// afterwards.
QJsonObject VyrnAuth::completeRequiredPasswordChange(const QJsonObject& body, QString* err, int* status,
                                                     const QString& clientAddress)
{
    if (err)
        err->clear();
    if (status)
        *status = 200;
    const RequiredChange c = readRequiredChange(config_, body);
    if (!checkChangeFields(config_, c, err, status))
        return QJsonObject();
    // Without this the route would be a way around the login's limit for whoever sprays passwords across names.
    if (QString limited; !loginAddressAdmittedNow(config_, clientAddress, &limited)) {
        setErr(err, status, limited, 429);
        return QJsonObject();
    }
    // Refusals that depend on the account or its password count against the client address.
    // Captcha, policy and storage failures return without it and do not use up the address's
    // allowance.
    const auto refuseCredential = [&](const QString& code, int st) {
        countLoginAddressFailure(config_, clientAddress, code);
        setErr(err, status, code, st);
        return QJsonObject();
    };
    if (!checkChangeCaptcha(config_, db_, c.corpId, body, err, status))
        return QJsonObject();
    ChangeAccount a;
    bool found = false;
    if (!loadChangeAccount(db_, c, &a, &found, err, status))
        return QJsonObject();
    if (!found) {
        // Code and status below are the same as for a wrong password on an existing account.
        runDummyPasswordDerivation(config_.auth.passwordPepper, c.oldPassword);
        return refuseCredential(QStringLiteral("invalid_credentials"), 401);
    }
    QString policyErr;
    int policyStatus = 200;
    const QJsonObject policy = readAccountPolicy(c.corpId, &policyErr, &policyStatus);
    if (policy.isEmpty() && !policyErr.isEmpty()) {
        setErr(err, status, policyErr, policyStatus);
        return QJsonObject();
    }
    // Read once, so that lock, validity and password age are judged at the same instant.
    const qint64 now = sessionClockNow();
    // A disabled account is told apart only after its password matched (verifyPassword below), and so is a locked
    // one: this route answers anybody, as the login does, and must not tell which names exist either.
    if (now < a.lockedUntil) {
        // A locked account still has its password checked: the right one gets account_locked, a
        // wrong one invalid_credentials. "user_disabled" counts as knowing the password, since it
        // is reported only after a match. Nothing is recorded as a failure here, so tries during
        // the lock do not prolong it.
        QString verifyErr;
        const bool knows =
            verifyPassword(a.userId, c.oldPassword, &verifyErr) || verifyErr == QLatin1String("user_disabled");
        if (!knows && verifyErr != QLatin1String("unsupported_password_algo"))
            verifyErr = QStringLiteral("invalid_credentials");
        return refuseCredential(knows ? QStringLiteral("account_locked") : verifyErr, 401);
    }
    const qint64 validDays = policy.value(QStringLiteral("accountValidDays")).toInt(0);
    if (validDays >= 1 && a.createdAt >= 1 && a.createdAt + validDays * 86400 <= now)
        return refuseCredential(QStringLiteral("account_expired"), 401);
    QString verifyErr;
    if (!verifyPassword(a.userId, c.oldPassword, &verifyErr)) {
        if (verifyErr == QLatin1String("invalid_credentials")) {
            QString failureErr;
            // The failure that locks answers as any wrong password does.
            if (!recordLoginFailure(a.userId, policy, &failureErr))
                verifyErr = failureErr;
        }
        return refuseCredential(verifyErr, verifyErr == QLatin1String("user_disabled") ? 403 : 401);
    }
    // This refusal does not count against the address, as the caller has just proved the password.
    if (!changeIsRequired(policy, a, now)) {
        setErr(err, status, QStringLiteral("password_change_not_required"), 409);
        return QJsonObject();
    }
    VyrnPasswordMaterial material;
    if (!preparePasswordMaterial(c.corpId, c.newPassword, &material, err, status))
        return QJsonObject();
    VyrnCredentialChangeResult result;
    // The version was read together with the account, before the password check, so a change made
    // by someone else in between ends in a 409 instead of being overwritten.
    if (!changeCredential(a.userId, a.tenantId, c.corpId, a.credentialVersion, material, false, changeActor(c, a),
                          QStringLiteral("credential.password.required_change_completed"), &result, err, status,
                          false))
        return QJsonObject();
    return changeAnswer(result);
}

// The counterpart of changeCredential for platform accounts. It checks the old password itself,
// always owns its transaction, and lets the old hash and salt do the work of a credential version.
QJsonObject VyrnAuth::changePlatformPassword(const AuthUser& caller, const QString& oldPassword,
                                             const QString& newPassword, QString* err, int* status)
{
    // Only for use before the transaction begins, as it does not roll back. Of its refusals just
    // the 403s are audited: those concern the old password or the account, while the others are
    // input or storage errors.
    const auto refuse = [&](const QString& code, int st) {
        if (st == 403)
            auditChangeRefused(config_, caller, QString(), code);
        setErr(err, status, code, st);
        return QJsonObject();
    };
    QByteArray storedHash, salt;
    QString algo;
    qint64 iterations = 0;
    int accountStatus = 0;
    {
        QSqlQuery q(db_);
        q.setForwardOnly(true);
        const bool prepared = q.prepare(QStringLiteral(
            "SELECT status, password_hash, salt, algo, iterations FROM platform_account WHERE id=?"));
        if (prepared)
            q.addBindValue(caller.userId);
        if (!prepared || !q.exec())
            return refuse(QStringLiteral("user_lookup_failed:%1").arg(q.lastError().text()), 500);
        if (!q.next())
            return refuse(QStringLiteral("user_not_found"), 404);
        accountStatus = q.value(0).toInt();
        storedHash = q.value(1).toByteArray();
        salt = q.value(2).toByteArray();
        algo = q.value(3).toString();
        iterations = q.value(4).toLongLong();
    }
    // iterations is read as 64 bits so that this range check comes before the cast to int. Without
    // it 4294967297 would typically narrow to 1 and pass for a valid count.
    if (algo != QLatin1String("pbkdf2_sha256") || iterations < 1 || iterations > std::numeric_limits<int>::max())
        return refuse(QStringLiteral("unsupported_password_algo"), 403);
    if (!passwordMatchesRecord(config_.auth.passwordPepper, oldPassword, storedHash, salt, int(iterations)))
        return refuse(QStringLiteral("invalid_credentials"), 403);
    // Tested after the password, so a disabled account with a wrong old password answers
    // invalid_credentials.
    if (accountStatus != 0)
        return refuse(QStringLiteral("user_disabled"), 403);
    // size() counts UTF-16 code units, so a character outside the basic plane counts as two.
    if (newPassword.size() < kPlatformPasswordMinLength)
        return refuse(QStringLiteral("password_too_short"), 400);
    if (!passwordMeetsComplexityRule(newPassword, QString::fromLatin1(kPlatformPasswordRule)))
        return refuse(QStringLiteral("password_complexity_failed"), 400);
    VyrnPasswordMaterial material;
    {
        QString hashErr;
        if (!hashPassword(newPassword, &material.salt, &material.passwordHash, &material.iterations, &hashErr))
            return refuse(hashErr, 400);
    }

    QString beginErr;
    if (!beginImmediateTransaction(db_, &beginErr, QStringLiteral("credential_change_tx_begin_failed"),
                                   kCredentialBeginAttempts))
        return refuse(beginErr, 500);
    // From here on failures must leave through this lambda and not through refuse, which would
    // keep the transaction open.
    auto fail = [&](const QString& code, const QString& detail, int st) {
        db_.rollback();
        setErr(err, status, detail.isEmpty() ? code : code + QLatin1Char(':') + detail, st);
        return QJsonObject();
    };
    const qint64 now = sessionClockNow();
    {
        // Matched on the record the old password was checked against: of two concurrent changes one wins.
        QSqlQuery q(db_);
        // status=0 is asked again because the account may have been disabled since it was read;
        // that also matches no row and gives the 409 below. The old hash and salt are bound last,
        // after the id.
        const bool prepared = q.prepare(QStringLiteral(
            "UPDATE platform_account SET password_hash=?, salt=?, algo='pbkdf2_sha256', iterations=?, "
            "pepper_version=1, updated_at=? WHERE id=? AND status=0 AND password_hash=? AND salt=?"));
        if (prepared) {
            q.addBindValue(material.passwordHash);
            q.addBindValue(material.salt);
            q.addBindValue(material.iterations);
            q.addBindValue(now);
            q.addBindValue(caller.userId);
            q.addBindValue(storedHash);
            q.addBindValue(salt);
        }
        if (!prepared || !execWithStorageRecovery(db_, q))
            return fail(QStringLiteral("credential_change_failed"), q.lastError().text(), 500);
        if (q.numRowsAffected() < 1)
            return fail(QStringLiteral("credential_changed_concurrently"), QString(), 409);
    }
    int revoked = 0;
    {
        QSqlQuery q(db_);
        q.prepare(QStringLiteral(
            "UPDATE platform_session SET revoked_at=? WHERE account_id=? AND revoked_at IS NULL"));
        q.addBindValue(now);
        q.addBindValue(caller.userId);
        if (!execWithStorageRecovery(db_, q))
            return fail(QStringLiteral("credential_session_revoke_failed"), q.lastError().text(), 500);
        revoked = qMax(q.numRowsAffected(), 0);
    }
    {
        // No corp or tenant is set: "plane" in the details marks the event as a platform one. The
        // challenge count is a fixed 0, as this path closes no challenges.
        AuditEvent event;
        event.eventType = QStringLiteral("credential.password.changed");
        event.severity = QStringLiteral("info");
        event.nodeId = config_.nodeId;
        event.userId = caller.userId;
        event.username = caller.username;
        event.status = QStringLiteral("success");
        event.details = QJsonObject{{QStringLiteral("targetUserId"), QString::number(caller.userId)},
                                    {QStringLiteral("plane"), QStringLiteral("platform")},
                                    {QStringLiteral("mustChangePassword"), false},
                                    {QStringLiteral("revokedSessionCount"), revoked},
                                    {QStringLiteral("invalidatedChallengeCount"), 0}};
        VyrnAuditService audit(config_, db_);
        QString auditErr;
        // Written on the same connection before the commit, so an audit failure also undoes the
        // new password and the revocations.
        if (!audit.writeEvent(event, &auditErr))
            return fail(QStringLiteral("credential_audit_failed"), auditErr, 500);
    }
    if (!db_.commit()) {
        const QString text = db_.lastError().text();
        db_.rollback();
        setErr(err, status, QStringLiteral("credential_change_tx_commit_failed:%1").arg(text), 500);
        return QJsonObject();
    }
    // The challenge count keeps its default of 0, and changeAnswer does not read the credential
    // version.
    VyrnCredentialChangeResult result;
    result.revokedSessionCount = revoked;
    return changeAnswer(result);
}
