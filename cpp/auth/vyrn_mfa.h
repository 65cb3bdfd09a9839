// The SMS second factor of tenant logins. This build carries no SMS provider yet: every operation refuses with
// "sms_provider_unconfigured" (503), and the development challenge of enrolled users with "mfa_challenge_failed",
// so a login that needs a second factor is refused rather than let through. Writes no table.
#pragma once

#include "core/vyrn_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

struct AuthUser;

class VyrnMfaService {
public:
    VyrnMfaService(const VyrnConfig& config, QSqlDatabase db);

    // Login's SMS hand-off: fills *reply with the pending challenge on success.
    bool startSmsChallenge(const AuthUser& user, const QString& mobile, const QString& sourceIp, QJsonObject* reply,
                           QString* err, int* status);
    // Login's hand-off for users enrolled in a second factor: the new challenge's identity.
    bool startDevLogChallenge(const AuthUser& user, QString* challengeId, QString* err);
    // A new code for an existing SMS challenge (body "challengeId").
    QJsonObject requestChallenge(const QJsonObject& body, QString* err, int* status);
    // Verifies a code (body "challengeId", "code") and completes the login.
    QJsonObject challenge(const QJsonObject& body, QString* err, int* status);

private:
    VyrnConfig config_;
    QSqlDatabase db_;
};
