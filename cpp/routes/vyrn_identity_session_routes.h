// The identity-session route file: binds the twelve login, logout, session, password-change and challenge paths
// (GET and POST alike) to VyrnAuthSessionService. The eight public routes never pass the authentication gate; the
// four signed-in ones do. Login, administrator login, change-password and complete-required-password-change run
// on the authentication work pool; the routes open no database connection of their own.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

struct VyrnConfig;
struct AuthUser;
class VyrnAuthSessionService;

using AuthPublicSourceCall = QJsonObject (VyrnAuthSessionService::*)(const QJsonObject& body,
                                                                     const QString& clientAddress, QString* err,
                                                                     int* status);
using AuthPublicBodyCall = QJsonObject (VyrnAuthSessionService::*)(const QJsonObject& body, QString* err, int* status);
using AuthUserBodyCall = QJsonObject (VyrnAuthSessionService::*)(const AuthUser& caller, const QJsonObject& body,
                                                                 QString* err, int* status);
using AuthUserNoBodyCall = QJsonObject (VyrnAuthSessionService::*)(const AuthUser& caller, QString* err, int* status);

// Lenient body (anything but a JSON object reads as {}), no query merge, client address; always pooled.
void registerAuthPublicSourceRoute(const VyrnConfig& config, const QString& path, AuthPublicSourceCall call);
// Optional JSON object body with query merge (400 "bad_json" otherwise); no gate.
void registerAuthPublicBodyRoute(const VyrnConfig& config, const QString& path, AuthPublicBodyCall call,
                                 bool useWorkPool);
// The body as above and the client address; no gate; always pooled.
void registerAuthPublicBodySourceRoute(const VyrnConfig& config, const QString& path, AuthPublicSourceCall call);
// Gate first (on the pool thread when pooled), then the body as above.
void registerAuthUserBodyRoute(const VyrnConfig& config, const QString& path, AuthUserBodyCall call, bool useWorkPool);
// Gate, then the operation; inline.
void registerAuthUserNoBodyRoute(const VyrnConfig& config, const QString& path, AuthUserNoBodyCall call);
// Gate, then the current-user answer written as reply text (VyrnAuthSessionService::currentUserReply); inline.
void registerAuthCurrentUserRoute(const VyrnConfig& config, const QString& path);
// Gate, then logout with the same Authorization value the gate accepted; inline.
void registerAuthLogoutRoute(const VyrnConfig& config, const QString& path);
// The captcha creation route: a public body route that first admits the client address
// (admitCaptchaCreation), answering 429 "rate_limited" with "retryAfterMs" beyond the limit.
void registerAuthCaptchaRoute(const VyrnConfig& config, const QString& path);

// The twelve routes in their fixed order.
void registerIdentitySessionRoutes(const VyrnConfig& config);
