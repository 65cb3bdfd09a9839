// Account security of tenant users and platform administrators. For now it holds the password hasher that the
// bootstrap seeder uses; built on the stack per use from a configuration copy and a connection, keeping no state
// between calls.
#pragma once

#include "core/vyrn_config.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QtSql/QSqlDatabase>

QT_BEGIN_NAMESPACE
class QSqlQuery;
QT_END_NAMESPACE
struct AuthUser;
struct VyrnIssuedSession;  // auth/vyrn_auth_session.h

class VyrnAuth {
public:
    VyrnAuth(const VyrnConfig& config, const QSqlDatabase& db);

    // PBKDF2-HMAC-SHA256 over (password pepper + UTF-8 password) with a fresh 16-byte salt and 310000
    // iterations, 32 bytes out. Stored with algo "pbkdf2_sha256" and pepper_version 1.
    // Errors: "empty_password", "password_hash_failed".
    bool hashPassword(const QString& password, QByteArray* salt, QByteArray* hash, int* iterations,
                      QString* err) const;

    static constexpr int kPasswordIterations = 310000;
    static constexpr int kSaltBytes = 16;
    static constexpr int kHashBytes = 32;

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
    QJsonObject accountPolicy(const AuthUser& caller, QString* err, int* status);
    QJsonObject accountPolicyMod(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);

    // ---- Authentication configuration and SMS readiness (auth/vyrn_auth_config.cpp)
    QJsonObject smsReadiness(const QString& corpId, QString* err, int* status = nullptr) const;
    QJsonObject authConfiguration(const AuthUser& caller, QString* err, int* status = nullptr) const;

    // ---- Sessions and bearer authentication (auth/vyrn_auth_session.cpp)
    bool issueSession(const AuthUser& user, VyrnIssuedSession* out, QString* err);
    bool createPlatformSession(const AuthUser& account, VyrnIssuedSession* out, QString* err);
    bool issueSessionForPlane(const AuthUser& user, VyrnIssuedSession* out, QString* err);
    bool enforceSessionLimit(qint64 userId, int limit, QString* err);
    bool authenticateBearer(const QByteArray& authorization, AuthUser* out, QString* err);
    bool revokeSessionByBearer(const QByteArray& authorization, QString* err);
    bool revokeSessionById(qint64 id, QString* err);

private:
    VyrnConfig config_;
    QSqlDatabase db_;
};
