// Tenant login and administrator login (members of VyrnAuthSessionService, auth/vyrn_session_service.h) and their
// helpers: the status of a refused credential, the second-factor lookups and the login audit events.
#pragma once

#include <QSqlDatabase>
#include <QString>

struct AuthUser;
struct VyrnConfig;

// 401 for "unauthorized", "invalid_credentials", "account_locked", "account_expired", "user_disabled",
// "session_credentials_changed" (the part before the first colon); 503 for every other code.
int loginFailureStatus(const QString& code);
// Everything that takes a password without a session (tenant and platform login, the required password change)
// shares one count of failures per client address. A client address that has used up its failed sign-ins is
// refused before any account is looked at, the wait told in the refusal ("rate_limited:<ms>", 429); false then.
bool loginAddressAdmittedNow(const VyrnConfig& config, const QString& clientAddress, QString* refusal);
// Every refused credential (a code loginFailureStatus answers 401 for) counts against the address, whichever
// account it named and whether that exists.
void countLoginAddressFailure(const VyrnConfig& config, const QString& clientAddress, const QString& code);
// Whether the tenant's policy turns SMS on. Errors: "tenant_lookup_failed:%1", "tenant_not_found",
// "account_policy_lookup_failed:%1"; no policy row is false without an error.
bool smsEnabledForCorp(QSqlDatabase db, const QString& corpId, QString* err);
// The account's trimmed mobile number. Errors: "user_mobile_lookup_failed:%1", "user_not_found".
QString activeUserMobile(QSqlDatabase db, const AuthUser& account, QString* err);
// Whether the account has an enabled second-factor enrolment. Error: "mfa_enrollment_lookup_failed:%1".
bool mfaEnrollmentEnabled(QSqlDatabase db, const AuthUser& account, QString* err);

// The login events ("login.session_issued", "login.mfa_pending", "login.failure" by status "success", "pending",
// "failure"), best effort. `account` (may be null) names the account once it is known.
void auditLogin(const VyrnConfig& config, const QString& corpId, const QString& requestedUsername,
                const QString& clientAddress, const QString& statusText, const QString& errorCode,
                const AuthUser* account);
void auditAdminLogin(const VyrnConfig& config, const QString& requestedUsername, const QString& clientAddress,
                     const QString& statusText, const QString& errorCode, const AuthUser* account);
