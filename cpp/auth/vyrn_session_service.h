// The service behind the identity-session API: login and administrator login, the login context, logout, the
// current user, the authentication configuration, both password changes, captcha and second-factor challenges.
// Holds only a configuration copy; every operation opens its own connection for the call and closes it before
// returning (the current user's reply may instead run on the connection its gate used), so it may run on any
// thread.
#pragma once

#include "core/vyrn_config.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QtSql/QSqlDatabase>

struct AuthUser;

class VyrnAuthSessionService {
public:
    explicit VyrnAuthSessionService(const VyrnConfig& config);  // the configuration outlives the service
    explicit VyrnAuthSessionService(const VyrnConfig&&) = delete;

    // Every operation clears *err and sets *status to 200 first (either may be null), and answers an empty object
    // with a code and a status on failure.
    QJsonObject login(const QJsonObject& body, const QString& clientAddress, QString* err, int* status);
    QJsonObject adminLogin(const QJsonObject& body, const QString& clientAddress, QString* err, int* status);
    // {"tenantInputRequired", "captchaRequired"}.
    QJsonObject loginContext(const QJsonObject& body, QString* err, int* status);
    // Revokes the session of the bearer token in `authorization`; "unauthorized" (401) when that fails.
    QJsonObject logout(const AuthUser& caller, const QByteArray& authorization, const QString& clientAddress,
                       QString* err, int* status);
    QJsonObject currentUser(const AuthUser& caller, QString* err, int* status);
    // currentUser's reply body ({"data": ...} as compact JSON text); empty with the code and status on failure.
    QByteArray currentUserReply(const AuthUser& caller, QString* err, int* status);
    // The same on db, the connection the gate authorized the caller on (its read snapshot may still run).
    QByteArray currentUserReply(QSqlDatabase db, const AuthUser& caller, QString* err, int* status);
    QJsonObject authConfig(const AuthUser& caller, QString* err, int* status);
    QJsonObject changePassword(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject requiredPasswordChange(const QJsonObject& body, const QString& clientAddress, QString* err,
                                       int* status);
    QJsonObject mfaChallenge(const QJsonObject& body, QString* err, int* status);
    QJsonObject mfaVerify(const QJsonObject& body, QString* err, int* status);
    QJsonObject captchaChallenge(const QJsonObject& body, QString* err, int* status);

private:
    const VyrnConfig& config_;
};
