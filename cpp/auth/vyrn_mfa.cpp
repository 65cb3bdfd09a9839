#include "auth/vyrn_mfa.h"

#include "core/vyrn_common.h"

namespace {

void refuse(QString* err, int* status, const char* code, int st)
{
    if (err)
        *err = QString::fromLatin1(code);
    if (status)
        *status = st;
}

}  // namespace

VyrnMfaService::VyrnMfaService(const VyrnConfig& config, QSqlDatabase db) : config_(config), db_(db) {}

bool VyrnMfaService::startSmsChallenge(const AuthUser&, const QString&, const QString&, QJsonObject*, QString* err,
                                       int* status)
{
    refuse(err, status, "sms_provider_unconfigured", 503);
    return false;
}

bool VyrnMfaService::startDevLogChallenge(const AuthUser&, QString*, QString* err)
{
    refuse(err, nullptr, "mfa_challenge_failed", 0);
    return false;
}

QJsonObject VyrnMfaService::requestChallenge(const QJsonObject&, QString* err, int* status)
{
    refuse(err, status, "sms_provider_unconfigured", 503);
    return QJsonObject();
}

QJsonObject VyrnMfaService::challenge(const QJsonObject&, QString* err, int* status)
{
    refuse(err, status, "sms_provider_unconfigured", 503);
    return QJsonObject();
}
