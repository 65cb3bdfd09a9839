// The account security policy of a tenant: one `account_policy` row per corp id, made sure to exist and to
// belong to the right tenant, read as the policy document every identity step consults, and changed by a tenant
// administrator. The operations are members of VyrnAuth (auth/vyrn_auth.h); this file owns no other table.
//
// The document is read on every tenant bearer check, and its SMS readiness part counts every active user of the
// tenant. So the figures it is built from are kept process-wide per (database, corp id) together with the
// tenant's `tenant_auth_revision` value they were computed at: a read whose revision (and schema) matches answers
// from them, anything else computes them in full. Every change the figures depend on sets a new revision in the
// same transaction, so the answer is always the one the full computation would give.
#pragma once

#include "db/vyrn_access_revision.h"

#include <QJsonObject>
#include <QString>
#include <QtGlobal>

#include <optional>

struct VyrnConfig;
class QSqlDatabase;
class VyrnPointRead;

// {"passwordMinLen": true, ... } over the ten enforced policy keys.
QJsonObject accountPolicyEnforcement();

// Active users of a tenant by the state of their mobile number.
struct VyrnSmsReadinessCounts {
    qint64 active = 0;
    qint64 missing = 0;
    qint64 invalid = 0;
    bool operator==(const VyrnSmsReadinessCounts& o) const
    {
        return active == o.active && missing == o.missing && invalid == o.invalid;
    }
};

// What the policy document is built from besides the configuration: the policy row and the readiness counts.
struct VyrnAccountPolicyFigures {
    QString corpId;
    int passwordMinLen = 0;
    QString passwordComplexity;
    bool forceInitialPasswordChange = false;
    int passwordMaxAgeDays = 0;
    int failedLoginLimit = 0;
    int lockoutSeconds = 0;
    int accountValidDays = 0;
    int idleSessionTimeoutSeconds = 0;
    int inactiveAccountDays = 0;
    int concurrentSessionLimit = 0;
    bool captchaEnabled = false;
    bool smsEnabled = false;
    qint64 updatedAt = 0;
    VyrnSmsReadinessCounts readiness;
};

// The policy document of the figures under this configuration.
QJsonObject accountPolicyDocument(const VyrnAccountPolicyFigures& figures, const VyrnConfig& config);
// The SMS readiness report of the counts under this configuration.
QJsonObject smsReadinessDocument(const VyrnSmsReadinessCounts& counts, const VyrnConfig& config);

// The state kept figures belong to: the tenant, its `tenant_auth_revision` value and the schema's version (a
// changed schema may have lost the triggers that set the revision).
using VyrnTenantAuthRevision = VyrnTenantRevision;

// PostgreSQL has no schema counter. Two columns of a statement over `tenant_corp t LEFT JOIN
// tenant_auth_revision r ON r.tenant_id=t.id` stand for the revision and the schema's version: the revision, and
// the state of the revision triggers (db/vyrn_access_revision.h), NULL unless all of them are there and enabled.
// A statement that reads them with its own lookup saves the separate read. The text for a statement on db:
std::string postgresAuthRevisionColumns(const QSqlDatabase& db);

// The tenant's revision from those two columns of the current row of q (a read on db), from column `first` on;
// nothing when the tenant has no revision yet or a trigger is missing or disabled (then nothing may be kept for it).
std::optional<VyrnTenantAuthRevision> postgresAuthRevisionFrom(const QSqlDatabase& db, const VyrnPointRead& q, int first,
                                                              qint64 tenantId);

// The name the kept figures of a configuration's database go by: the SQLite file, or the PostgreSQL connection.
QString accountPolicyCacheKey(const VyrnConfig& config);
// The kept figures of the corp id in the database named databaseKey (accountPolicyCacheKey), when they are still
// those of the tenant's current revision: a read on db only, nothing is computed or written. False when there are
// none (compute them in full).
bool keptAccountPolicyFigures(const QSqlDatabase& db, const QString& databaseKey, const QString& corpId,
                              VyrnAccountPolicyFigures* out);
// The same for a caller that read the tenant's current revision itself, in the snapshot it goes on reading in.
bool keptAccountPolicyFiguresAt(const VyrnTenantAuthRevision& current, const QString& databaseKey,
                                const QString& corpId, VyrnAccountPolicyFigures* out);

// Test seams, process-wide: false makes every read compute the figures in full (and keep nothing); the number of
// reads answered from kept figures since the start or the last reset.
void setAccountPolicyCacheEnabledForTesting(bool enabled);
qint64 accountPolicyCacheHitsForTesting();
void resetAccountPolicyCacheForTesting();
