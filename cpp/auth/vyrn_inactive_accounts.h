// Inactive-account disabling: the maintenance pass (VyrnAuth::disableInactiveAccounts, auth/vyrn_auth.h) that
// disables tenant users nobody has used for longer than their tenant's "inactiveAccountDays", revokes their
// sessions and writes one "account.disabled.inactive" audit event each. Writes app_user.status/updated_at,
// auth_session.revoked_at and audit_event; platform accounts are never examined.
//
// Errors of the pass: "inactive_corp_query_failed:%1", the account policy codes of ensureAccountPolicy,
// "inactive_account_query_failed:%1", "inactive_account_disable_failed:%1",
// "inactive_account_session_revoke_failed:%1", and the audit writer's codes. No transaction: a failure keeps the
// work done before it, and the next pass carries on, since disabled accounts no longer match.
#pragma once

#include <QString>
#include <QtGlobal>

inline constexpr char kInactiveAccountEventType[] = "account.disabled.inactive";

// One account found idle, held in memory between the read and the writes of a pass.
struct VyrnInactiveAccountCandidate {
    qint64 userId = 0;
    QString corpId;      // the tenant's corp id
    QString username;
    qint64 lastActiveAt = 0;  // last_login_at, or created_at when the user never signed in (Unix seconds)
    int inactiveDays = 0;     // inactive_account_days of the policy row that matched
};
