// Account security of tenant users and platform administrators: password hashing, the credential helpers, the
// tenant's account security policy, the authentication configuration and SMS readiness, and sessions. Built on the
// stack per use from a configuration copy and the caller's connection, keeping no state between calls; the members
// live in the auth/ files named beside each group below.
#pragma once

#include "core/vyrn_config.h"
#include "crypto/vyrn_password_hash.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QtSql/QSqlDatabase>

#include <functional>

QT_BEGIN_NAMESPACE
class QSqlQuery;
QT_END_NAMESPACE
struct AuthUser;
struct VyrnIssuedSession;           // auth/vyrn_auth_session.h
struct VyrnPasswordMaterial;        // auth/vyrn_password.h
struct VyrnCredentialChangeResult;  // auth/vyrn_password.h
struct VyrnAccountPolicyFigures;    // auth/vyrn_account_policy.h
struct VyrnSmsReadinessCounts;      // auth/vyrn_account_policy.h

class VyrnAuth {
public:
    VyrnAuth(const VyrnConfig& config, const QSqlDatabase& db);  // the configuration outlives the service
    VyrnAuth(const VyrnConfig&&, const QSqlDatabase&) = delete;

    // hashPepperedPassword (crypto/vyrn_password_hash.h) with the configured pepper: PBKDF2-HMAC-SHA256 over
    // (password pepper + UTF-8 password) with a fresh 16-byte salt and 310000 iterations, 32 bytes out. Stored with
    // algo "pbkdf2_sha256" and pepper_version 1. Errors: "empty_password", "password_hash_failed".
    bool hashPassword(const QString& password, QByteArray* salt, QByteArray* hash, int* iterations,
                      QString* err) const;

    static constexpr int kPasswordIterations = kPasswordHashIterations;
    static constexpr int kSaltBytes = kPasswordSaltBytes;
    static constexpr int kHashBytes = kPasswordHashBytes;

    // ---- Password verification and complexity (auth/vyrn_password.cpp)
    // The app_user record with this id against the password. Errors: "invalid_credentials" (no row, unreadable,
    // empty stored hash, mismatch), "unsupported_password_algo", and "user_disabled" only once the password
    // matched. Counts nothing.
    bool verifyPassword(qint64 userId, const QString& password, QString* err = nullptr) const;
    // The tenant's length and character-class rules. Errors: the policy read's codes, "password_too_short",
    // "password_complexity_failed" (400).
    bool checkPasswordComplexity(const QString& corpId, const QString& password, QString* err = nullptr,
                                 int* status = nullptr) const;
    // Complexity, then hashing. Errors: "credential_password_material_missing" (500), the complexity codes,
    // the hashing codes (400).
    bool preparePasswordMaterial(const QString& corpId, const QString& password, VyrnPasswordMaterial* material,
                                 QString* err = nullptr, int* status = nullptr) const;

    // ---- Credential checks and lockout (auth/vyrn_lockout.cpp)
    bool checkTenantCredentials(const QString& corpId, const QString& username, const QString& password,
                                AuthUser* account = nullptr, QString* err = nullptr);
    // Wrong passwords of a platform account are counted per (account, client address); the address is refused
    // for the lock period once the count reaches the limit: "account_locked" to the right password,
    // "invalid_credentials" to any other.
    bool checkPlatformCredentials(const QString& username, const QString& password, AuthUser* account = nullptr,
                                  QString* err = nullptr, const QString& clientAddress = QString());
    bool platformLogin(const QString& username, const QString& password, AuthUser* account,
                       VyrnIssuedSession* session, QString* err = nullptr, const QString& clientAddress = QString());
    // One atomic increment that also decides the lock; *err is "account_locked" when this failure locked.
    bool recordLoginFailure(qint64 userId, const QJsonObject& policy, QString* err = nullptr);
    bool resetLoginFailures(qint64 userId, QString* err = nullptr);

    // ---- Password changes (auth/vyrn_password_change.cpp)
    bool changeCredential(qint64 userId, qint64 tenantId, const QString& corpId, int expectedCredentialVersion,
                          const VyrnPasswordMaterial& material, bool requireChangeAtNextLogin, const AuthUser& actor,
                          const QString& auditEventType, VyrnCredentialChangeResult* result, QString* err,
                          int* status, bool callerHoldsTransaction);
    // A wrong old password is counted and locks like a wrong login password, and is audited. A platform caller
    // changes its platform_account record (its platform sessions revoked).
    QJsonObject changePassword(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    // Answers only while a change is due (required, expired, or a forced first change):
    // "password_change_not_required" (409) otherwise; asks for the captcha when the tenant's login does. A wrong
    // current password counts against the client address as a failed login does, and an address refused there is
    // refused here ("rate_limited:<ms>", 429) before any account is looked up.
    QJsonObject completeRequiredPasswordChange(const QJsonObject& body, QString* err, int* status,
                                               const QString& clientAddress = QString());

    // ---- Credential helpers (auth/vyrn_credential.cpp)
    // HMAC-SHA256 of the token's UTF-8 bytes keyed with the session pepper; the only form a token is kept in.
    QByteArray tokenHash(const QString& token) const;
    // Whether an account may be saved with this mobile number under its tenant's policy (SMS on needs a valid
    // number for an active account). Errors: lookupActiveTenantId's codes, "account_policy_lookup_failed:%1",
    // "sms_active_user_mobile_missing" (409).
    bool accountPolicySmsEnabled(const QString& corpId, const QString& mobile, bool accountInactive,
                                 QString* err = nullptr, int* status = nullptr) const;
    // Gate of the account-security-policy operations: a platform admin of a multi-tenant node, or the admin of
    // the named tenant. Errors: "missing_corp_id" (400), "permission_denied" (403).
    bool requireTenantAdmin(const AuthUser& caller, const QString& corpId, QString* err = nullptr,
                            int* status = nullptr) const;
    // Runs a prepared write statement; when it fails because the storage under the database failed, reports
    // the database volume, runs one storage recovery pass and executes the statement once more.
    bool execWithStorageRecovery(QSqlDatabase db, QSqlQuery& query) const;

    // ---- Account security policy (auth/vyrn_account_policy.cpp)
    bool ensureAccountPolicy(const QString& corpId, qint64* tenantId, QString* err) const;
    QJsonObject readAccountPolicy(const QString& corpId, QString* err, int* status = nullptr) const;
    // What readAccountPolicy's document is built from, with the same errors and statuses.
    bool accountPolicyFigures(const QString& corpId, VyrnAccountPolicyFigures* out, QString* err,
                              int* status = nullptr) const;
    QJsonObject accountPolicy(const AuthUser& caller, QString* err, int* status);
    QJsonObject accountPolicyMod(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);

    // ---- Authentication configuration and SMS readiness (auth/vyrn_auth_config.cpp)
    QJsonObject smsReadiness(const QString& corpId, QString* err, int* status = nullptr) const;
    // The counts of smsReadiness's report, with the same errors and statuses.
    bool smsReadinessCounts(const QString& corpId, VyrnSmsReadinessCounts* out, QString* err,
                            int* status = nullptr) const;
    QJsonObject authConfiguration(const AuthUser& caller, QString* err, int* status = nullptr) const;

    // ---- Sessions and bearer authentication (auth/vyrn_auth_session.cpp)
    bool issueSession(const AuthUser& user, VyrnIssuedSession* out, QString* err);
    bool createPlatformSession(const AuthUser& account, VyrnIssuedSession* out, QString* err);
    bool issueSessionForPlane(const AuthUser& user, VyrnIssuedSession* out, QString* err);
    bool enforceSessionLimit(qint64 userId, int limit, QString* err);
    bool authenticateBearer(const QByteArray& authorization, AuthUser* out, QString* err);
    // The same for a session named by the kept hash of its token (a redeemed download ticket's session); every check
    // of the session, its account and its tenant applies.
    bool authenticateTokenHash(const QByteArray& hash, AuthUser* out, QString* err);
    bool revokeSessionByBearer(const QByteArray& authorization, QString* err);
    bool revokeSessionById(qint64 id, QString* err);

    // ---- Inactive-account disabling (auth/vyrn_inactive_accounts.cpp)
    // Disables every active tenant user idle for longer than its tenant's inactiveAccountDays, revokes its sessions
    // and audits it on this connection: the number disabled, or -1 with *err set (see vyrn_inactive_accounts.h).
    int disableInactiveAccounts(QString* err = nullptr);

private:
    QJsonObject changePlatformPassword(const AuthUser& caller, const QString& oldPassword, const QString& newPassword,
                                       QString* err, int* status);
    bool computeAccountPolicyFigures(const QString& corpId, VyrnAccountPolicyFigures* out, QString* err,
                                     int* status) const;

    const VyrnConfig& config_;
    QSqlDatabase db_;
};

// Runs after a credential check has accepted a password and before the login is recorded (tests use it to act in
// that window).
void setPasswordAcceptedHookForTesting(std::function<void()> hook);
// Forgets every counted platform-account failure.
void resetPlatformLoginFailuresForTesting();

// Failed sign-ins per client address over all accounts (tenant and platform), kept in this process: at most
// `limit` failures in a fixed window of `windowSeconds` that opens with the address's first failure. False while
// the address has used up its window, with the seconds until the window ends (at least 1); a limit or window below
// 1 admits everything.
bool loginAddressAdmitted(const QString& clientAddress, int limit, int windowSeconds, qint64 now,
                          qint64* retryAfterSeconds = nullptr);
// Counts one failed sign-in of the address in its current window (a new window when the last one has ended).
void recordLoginAddressFailure(const QString& clientAddress, int windowSeconds, qint64 now);
void resetLoginAddressFailuresForTesting();
