// The account-security route file: binds the account security policy read and update paths to their VyrnAuth
// operations (GET and POST alike). The generic signed-in road without a user-operation record: gate, request
// connection, body (update only, read after the caller is accepted), operation, one JSON reply.
#pragma once

#include <QJsonObject>
#include <QString>

struct VyrnConfig;
struct AuthUser;
class VyrnAuth;

using AccountSecurityNoBodyCall = QJsonObject (VyrnAuth::*)(const AuthUser& caller, QString* err, int* status);
using AccountSecurityBodyCall = QJsonObject (VyrnAuth::*)(const AuthUser& caller, const QJsonObject& body,
                                                           QString* err, int* status);

void registerAccountSecurityNoBodyRoute(const VyrnConfig& config, const QString& path, AccountSecurityNoBodyCall call);
void registerAccountSecurityBodyRoute(const VyrnConfig& config, const QString& path, AccountSecurityBodyCall call);

// The two policy routes, read then update.
void registerAccountSecurityPolicyRoutes(const VyrnConfig& config);
