// The authentication gate every guarded route passes before its handler runs: it authenticates the bearer
// session, holds the request to its declaration row (a guarded request without a row is refused), keeps platform
// callers off rows that do not admit them, checks the row's permission key, applies the tenant's access policies
// and, for the front proxy's file-channel and node-transfer sub-requests, the request rate limit; every refusal
// after authentication is audited. Works on a connection of its own unless the caller hands it one; owns no table.
#pragma once

#include "db/vyrn_read_snapshot.h"

#include <QSqlDatabase>
#include <QString>

#include <functional>
#include <optional>

struct VyrnConfig;
struct VyrnHttpRequestMeta;
struct AuthUser;
class VyrnDb;

// On true *caller holds the authenticated caller and *status is 200; on false *err and *status say why and
// *caller is untouched. Every output may be null.
bool authorizeDeclaredRequest(const VyrnConfig& config, const VyrnHttpRequestMeta& meta, AuthUser* caller,
                              QString* err, int* status);
// The same on the caller's open connection (no transaction open on it), for a route that goes on to read with it.
// With readOn, the authentication's reads and those after it (the tenant's access policies and rate rules) share one
// read snapshot; on true it is left running in *readOn for the caller's own reads, and whatever writes on db ends it
// first (VyrnReadSnapshot::endOn). On false *readOn is empty.
bool authorizeDeclaredRequest(const VyrnConfig& config, QSqlDatabase db, const VyrnHttpRequestMeta& meta,
                              AuthUser* caller, QString* err, int* status,
                              std::optional<VyrnReadSnapshot>* readOn = nullptr);
// What the caller of the gate reads on the connection after it.
enum class VyrnGateReads {
    Any,              // anything: the snapshot begins before the session is read
    AccessListsOnly,  // the caller's access lists only (the current-user answer)
};
// The same on the handle's connection, the snapshot begun with the handle (VyrnReadSnapshot(VyrnDb&)): on
// PostgreSQL the reset of a connection taken from the thread's idle ones then goes with its BEGIN. With
// AccessListsOnly on PostgreSQL the session is read first on its own, and when the tenant's rules and the caller's
// access lists are kept at the access revision that read returned nothing else is read: no snapshot is begun
// (*readOn stays empty). Otherwise the snapshot begins right after the session's read and holds for the rest.
bool authorizeDeclaredRequest(const VyrnConfig& config, VyrnDb& db, const VyrnHttpRequestMeta& meta,
                              AuthUser* caller, QString* err, int* status, std::optional<VyrnReadSnapshot>* readOn,
                              VyrnGateReads reads = VyrnGateReads::Any);

// The access-policy action of a request: the file-channel family of its original URI, else the row's audit action,
// else "api.read".
QString policyActionForRequest(const VyrnHttpRequestMeta& meta);
// "upload", "download" or "crossNode" for the front proxy's auth sub-requests; empty (no limit) otherwise.
QString rateLimitActionForRequest(const VyrnHttpRequestMeta& meta);
// Evaluates the caller's tenant policies for the action; a matched deny or audit-only rule is audited. False with
// "permission_denied" when the effect is deny, or with the evaluation's error.
bool evaluateRequestAccessPolicy(const VyrnConfig& config, QSqlDatabase db, const AuthUser& caller,
                                 const VyrnHttpRequestMeta& meta, const QString& action, QString* err);
// The user-operation record of a refused request (nothing when the row names no audit action); failures are logged.
void auditDeclaredDenial(const VyrnConfig& config, QSqlDatabase db, const AuthUser& caller,
                         const VyrnHttpRequestMeta& meta, int status, const QString& errorCode);

// The guard step (authorizeDeclaredRequest) as a parameter so the download guard can be run against a fake.
using VyrnDeclaredRequestAuthorizer = bool (*)(const VyrnConfig&, const VyrnHttpRequestMeta&, AuthUser*, QString*,
                                                int*);

// The guard of byte-download routes: like the ordinary guard, but for the three download path families a request
// without an Authorization header may carry its session token in the cookie "vyr_download_token". `cookieHeader`
// is asked for the request's Cookie header only when the fallback applies. Authorised: opens `db` (status 500 with
// the open's error when that fails). Refused: the authorizer's code and status, an empty code becoming
// "unauthorized". Transport adapters wrap this with their own request type.
bool authorizeDownloadAndOpenDb(const VyrnConfig& config, const VyrnHttpRequestMeta& meta,
                                const std::function<QByteArray()>& cookieHeader, AuthUser* out, VyrnDb* db,
                                QString* err, int* status, VyrnDeclaredRequestAuthorizer authorize);
