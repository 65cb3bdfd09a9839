// The account security policy of a tenant: one `account_policy` row per corp id, made sure to exist and to
// belong to the right tenant, read as the policy document every identity step consults, and changed by a tenant
// administrator. The operations are members of VyrnAuth (auth/vyrn_auth.h); this file owns no other table.
#pragma once

#include <QJsonObject>

// {"passwordMinLen": true, ... } over the ten enforced policy keys.
QJsonObject accountPolicyEnforcement();
