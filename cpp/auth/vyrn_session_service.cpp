/*
 * Runs each identity operation as one short database call: the outputs are reset to success, a
 * connection is opened from the shared configuration, a worker object is built on it, and its
 * answer is handed back unchanged. Most operations go through withOwnConnection. The login
 * context, logout and the byte-array reply open by hand, because they may need no connection, must
 * close it early or return another type. Besides the configuration reference nothing is kept
 * between calls.
 */
#include "auth/vyrn_session_service.h"

#include "audit/vyrn_audit.h"
#include "auth/vyrn_auth.h"
#include "auth/vyrn_captcha.h"
#include "auth/vyrn_mfa.h"
#include "core/vyrn_common.h"
#include "db/vyrn_db.h"
#include "org/vyrn_permission.h"

namespace {

// Sets the outcome to success up front, so the paths that succeed here need not touch it and an
// error text left by an earlier call cannot pass for a new one.
void begin(QString* err, int* status)
{
    if (err)
        err->clear();
    if (status)
        *status = 200;
}

// Opens the call's own connection and hands it to `call`; a failed open answers 500 with the open's code.
template <typename Call>
QJsonObject withOwnConnection(const VyrnConfig& config, QString* err, int* status, Call&& call)
{
    // The reset has to come before the open, which reports its failure through the same err; a
    // later reset would wipe that code.
    begin(err, status);
    VyrnDb db(config);
    if (!db.open(err)) {
        if (status)
            *status = 500;
        return QJsonObject();
    }
    // Runs while the local VyrnDb is still in scope. The handle belongs to that object, so `call`
    // must finish with it here and not keep it.
    return call(db.database());
}

}  // namespace

VyrnAuthSessionService::VyrnAuthSessionService(const VyrnConfig& config) : config_(config) {}

// Opens a connection only when a corp is known. In "multi" mode a body without corpId answers
// tenantInputRequired true and captchaRequired false without touching the database.
QJsonObject VyrnAuthSessionService::loginContext(const QJsonObject& body, QString* err, int* status)
{
    begin(err, status);
    // A corpId that is not a string counts as missing, and one made of blanks trims to empty,
    // which has the same effect.
    const QJsonValue corpValue = body.value(QStringLiteral("corpId"));
    QString corpId = corpValue.isString() ? corpValue.toString().trimmed() : QString();
    // In single mode the configured corp replaces whatever the body sent, so a client cannot ask
    // about another one.
    if (config_.tenant.mode == QLatin1String("single"))
        corpId = config_.tenant.corpId;
    bool captchaRequired = false;
    if (!corpId.isEmpty()) {
        VyrnDb db(config_);
        if (!db.open(err)) {
            if (status)
                *status = 500;
            return QJsonObject();
        }
        captchaRequired = captchaEnabledForCorp(db.database(), corpId);
    }
    // tenantInputRequired follows the mode alone: it stays true in "multi" even when the body
    // already named a corp.
    return QJsonObject{{QStringLiteral("tenantInputRequired"), config_.tenant.mode == QLatin1String("multi")},
                       {QStringLiteral("captchaRequired"), captchaRequired}};
}

// The session to revoke is found from `authorization` alone; `caller` only fills the audit event.
QJsonObject VyrnAuthSessionService::logout(const AuthUser& caller, const QByteArray& authorization,
                                           const QString& clientAddress, QString* err, int* status)
{
    begin(err, status);
    {
        // This block ends the connection's life before the audit below, which is given the
        // configuration and not this handle.
        VyrnDb db(config_);
        if (!db.open(err)) {
            if (status)
                *status = 500;
            return QJsonObject();
        }
        VyrnAuth auth(config_, db.database());
        QString revokeErr;
        if (!auth.revokeSessionByBearer(authorization, &revokeErr)) {
            // A revocation that fails without a text still needs a code, hence the fallback.
            // Either way the status is 401.
            if (err)
                *err = revokeErr.isEmpty() ? QStringLiteral("unauthorized") : revokeErr;
            if (status)
                *status = 401;
            return QJsonObject();
        }
    }
    AuditEvent event;
    event.eventType = QStringLiteral("logout");
    event.severity = QStringLiteral("info");
    event.corpId = caller.corpId;
    event.nodeId = config_.nodeId;
    event.userId = caller.userId;
    event.username = caller.username;
    event.sourceIp = clientAddress;
    event.status = QStringLiteral("success");
    // Reached only after the revocation succeeded, so failed attempts leave no logout event here.
    // The success answer is an empty object as well: callers must tell it from a failure by status
    // and err.
    auditBestEffort(config_, event);
    return QJsonObject();
}

QJsonObject VyrnAuthSessionService::currentUser(const AuthUser& caller, QString* err, int* status)
{
    return withOwnConnection(config_, err, status, [&](QSqlDatabase db) {
        return VyrnPermissionService(config_, db).currentUserJson(caller, err, status);
    });
}

// Opens its connection by hand because withOwnConnection can only return a QJsonObject.
QByteArray VyrnAuthSessionService::currentUserReply(const AuthUser& caller, QString* err, int* status)
{
    begin(err, status);
    VyrnDb db(config_);
    if (!db.open(err)) {
        if (status)
            *status = 500;
        return QByteArray();
    }
    return VyrnPermissionService(config_, db.database()).currentUserReply(caller, err, status);
}

// Works on the handle it is given and neither opens nor closes a connection, so its lifetime stays
// with the owner.
QByteArray VyrnAuthSessionService::currentUserReply(QSqlDatabase db, const AuthUser& caller, QString* err,
                                                    int* status)
{
    begin(err, status);
    return VyrnPermissionService(config_, db).currentUserReply(caller, err, status);
}

QJsonObject VyrnAuthSessionService::authConfig(const AuthUser& caller, QString* err, int* status)
{
    return withOwnConnection(config_, err, status, [&](QSqlDatabase db) {
        return VyrnAuth(config_, db).authConfiguration(caller, err, status);
    });
}

QJsonObject VyrnAuthSessionService::changePassword(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                   int* status)
{
    return withOwnConnection(config_, err, status, [&](QSqlDatabase db) {
        return VyrnAuth(config_, db).changePassword(caller, body, err, status);
    });
}

QJsonObject VyrnAuthSessionService::requiredPasswordChange(const QJsonObject& body, const QString& clientAddress,
                                                           QString* err, int* status)
{
    // No AuthUser is involved: the body and the client address are all the callee learns about who
    // is asking.
    return withOwnConnection(config_, err, status, [&](QSqlDatabase db) {
        return VyrnAuth(config_, db).completeRequiredPasswordChange(body, err, status, clientAddress);
    });
}

QJsonObject VyrnAuthSessionService::mfaChallenge(const QJsonObject& body, QString* err, int* status)
{
    // The two second-factor calls are easily mixed up: this one maps to requestChallenge, while
    // mfaVerify maps to the method named challenge.
    return withOwnConnection(config_, err, status, [&](QSqlDatabase db) {
        return VyrnMfaService(config_, db).requestChallenge(body, err, status);
    });
}

QJsonObject VyrnAuthSessionService::mfaVerify(const QJsonObject& body, QString* err, int* status)
{
    return withOwnConnection(config_, err, status, [&](QSqlDatabase db) {
        return VyrnMfaService(config_, db).challenge(body, err, status);
    });
}

QJsonObject VyrnAuthSessionService::captchaChallenge(const QJsonObject& body, QString* err, int* status)
{
    return withOwnConnection(config_, err, status, [&](QSqlDatabase db) {
        return CaptchaChallengeStore(config_, db).createCaptchaChallenge(body, err, status);
    });
}
