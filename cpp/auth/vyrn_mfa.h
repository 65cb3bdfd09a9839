// The SMS second factor of tenant logins: one-time six-digit codes in `auth_mfa_challenge` (only their keyed hash is
// stored), sent through the configured SMS provider under per-window send limits, resent on request and verified
// into a session. Built on the stack per call from a configuration copy and the caller's connection; keeps no state
// between calls. Writes `auth_mfa_challenge`, `auth_mfa_rate_limit`, `app_user.last_login_at`, sessions (through
// VyrnAuth) and audit events. Provider requests: auth/vyrn_sms_provider.h; send limits: auth/vyrn_sms_limits.h.
#pragma once

#include "auth/vyrn_sms_provider.h"
#include "core/vyrn_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

#include <functional>

struct AuthUser;
struct VyrnIssuedSession;

class VyrnMfaService {
public:
    VyrnMfaService(const VyrnConfig& config, QSqlDatabase db);

    // Login's SMS hand-off: send limits (user, mobile, source address), a new challenge and the send. Fills *reply
    // with the pending challenge on success. Errors: "sms_mobile_missing" 403, "sms_provider_unconfigured" 503,
    // the send-limit codes, createChallengeRecord's codes.
    bool startSmsChallenge(const AuthUser& user, const QString& mobile, const QString& sourceIp, QJsonObject* reply,
                           QString* err, int* status);
    // Login's hand-off for users enrolled in a second factor without SMS: a "devLog" challenge whose code only
    // reaches the log. The new challenge's identity.
    bool startDevLogChallenge(const AuthUser& user, QString* challengeId, QString* err);
    // A new code for an existing SMS challenge (body "challengeId"); the pending reply, or an empty object.
    QJsonObject requestChallenge(const QJsonObject& body, QString* err, int* status);
    // Verifies a code (body "challengeId", "code"), consumes the challenge and issues the session in one
    // transaction; the signed-in reply, or an empty object.
    QJsonObject challenge(const QJsonObject& body, QString* err, int* status);

    // The common creation step: writes the row (committed before any send), then sends ("sms") or logs the code.
    bool createChallengeRecord(const AuthUser& user, const QString& method, const QString& provider,
                               const QString& mobile, const QString& sourceIp, const QString& label,
                               QJsonObject* reply, QString* err, int* status);
    // The signed-in reply of a verified challenge: session, user, roles and permissions.
    QJsonObject sessionReply(const AuthUser& user, const VyrnIssuedSession& session, QString* err, int* status);

    void auditSms(const QString& eventType, const QString& severity, const AuthUser& user, const QString& sourceIp,
                  const QString& status, const QString& errorCode, const QJsonObject& details) const;
    bool checkRateLimit(const AuthUser& user, const QString& scope, const QString& subject, int limit, QString* err,
                        int* status);
    bool sendSmsCode(const QString& mobile, const QString& code, const QString& challengeId, QString* err) const;

private:
    VyrnConfig config_;
    QSqlDatabase db_;
};

// Six decimal digits, zero-padded, uniformly from 000000 to 999999 (cryptographic source).
QString generateMfaCode();
// A body member as text: a string trimmed, a number truncated toward zero in decimal, anything else empty.
QString mfaBodyText(const QJsonObject& body, const QString& key);

// Tests: called by a verification after the code matched and before its transaction begins (empty: none).
void setMfaVerifyHookForTesting(std::function<void()> hook);
