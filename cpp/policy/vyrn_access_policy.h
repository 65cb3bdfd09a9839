// Tenant policy rules: the access and rate-limit rule tables, their validation, the administration operations
// of the policy-rule routes, the catalog of what a rule may name, and the evaluation of access rules for the
// gate, login and the preview route. Reads and writes `access_policy` and `rate_limit_policy`; the evaluation
// also reads `user_role`, `role` and `project_workspace_member`; the scope check reads `tenant_corp`.
#pragma once

#include "core/vyrn_config.h"
#include "db/vyrn_access_revision.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

struct AuthUser;

// ---------------------------------------------------------------------------------------------------------------
// Rule values (vyrn_policy_rules.cpp)

struct PolicyCategory {
    QString key;    // "access" or "rateLimit"
    QString table;  // "access_policy" or "rate_limit_policy"
    bool isRateLimit() const { return key == QLatin1String("rateLimit"); }
};

// "access"; "rateLimit", "rate_limit", "rate-limit" (trimmed, case-sensitive). False for anything else.
bool resolvePolicyCategory(const QString& text, PolicyCategory* category);
bool isValidPolicySubjectType(const QString& subjectType, bool isRateLimit);
// A non-empty trimmed IANA zone id the platform knows.
bool isValidPolicyTimezone(const QString& zoneId);
// Absent or null: valid. Otherwise an object with "days" (1..7 whole numbers) and both or neither of "start"/"end"
// ("HH:mm", two digits each), in a valid zone. Failure writes "bad_policy_schedule".
bool validatePolicySchedule(const QJsonValue& schedule, const QString& zoneId, QString* err);
// "*", a built-in action key or a declared audit action key (exact).
bool isValidPolicyAction(const QString& actionKey);
// The built-in action keys, in their fixed order.
const QStringList& builtinPolicyActions();
// Objects and arrays as compact JSON; a non-empty trimmed string as it is; anything else the fallback.
QString policyJsonText(const QJsonValue& value, const QString& fallback);
// A number cut to its integer part, decimal text of a 64-bit integer, else the default.
qint64 jsonLongValue(const QJsonObject& obj, const QString& key, qint64 def);
// Default true: booleans as they are; a non-zero whole int number is true, other numbers false; text false only
// for "false", "0", "no", "disabled" (trimmed, any case).
bool jsonEnabledValue(const QJsonObject& obj, const QString& key);
// "HH:mm" with exactly two digits each into minutes of the day (0..1439); false for anything else.
bool parsePolicyTimeOfDay(const QString& text, int* minutes);

// ---------------------------------------------------------------------------------------------------------------
// Evaluation helpers (vyrn_access_policy.cpp)

// Trimmed pattern; "", "*" and "any" match everything; else an empty value never matches; "*" is the only
// wildcard; case is ignored.
bool accessPatternMatches(const QString& pattern, const QString& value);
// The first key whose value yields non-empty text: trimmed strings, numbers as their truncated 64-bit integer.
QString firstContextText(const QJsonObject& context, const QStringList& keys);
bool accessConditionsMatch(const QJsonObject& conditions, const QJsonObject& context);
// A rule's schedule at the moment epochMs: "days" (1 Monday .. 7 Sunday) and the "start"/"end" window ("HH:mm",
// over midnight when end is before start) in the zone. An empty schedule always passes; an unknown zone never.
bool policyScheduleActive(const QJsonObject& schedule, const QString& zoneId, qint64 epochMs);
// The rule query of the evaluation as SQLite prepares it; binds tenant id, tenant id, the caller's id text (or user
// name), user name.
const QString& accessRuleQueryText();

// The caller of a gate decision: what the gate's context object carries as "userId" (the id as decimal text),
// "username", "sourceIp" and "action".
struct VyrnAccessCaller {
    qint64 userId = 0;
    QString username;
    QString sourceIp;
    QString action;
    // The tenant's access revision the caller's session read returned: rules kept at it answer (and rules read
    // now are kept); nothing means every evaluation reads the rules.
    std::optional<VyrnAccessRevision> at;
};

class VyrnPolicyService {
public:
    // Keeps a reference to the configuration (it must outlive the service, which lives for one call) and the
    // caller's connection.
    VyrnPolicyService(const VyrnConfig& config, QSqlDatabase db);
    VyrnPolicyService(const VyrnConfig&&, QSqlDatabase) = delete;

    // The decision of the tenant's enabled access rules for the context ("username", "userId", "sourceIp",
    // "action", "method", "path", "epochSeconds", …). False with "missing_tenant_id" for a tenant id below 1 or
    // "policy_eval_failed:%1" when the rules cannot be read.
    bool evaluateAccess(qint64 tenantId, const QJsonObject& context, QJsonObject* result, QString* error);
    // evaluateAccess for a context that carries the caller's fields: the same decision and errors, but the context
    // object is built (by makeContext) only when something reads it (a rule's schedule or conditions, a test
    // evaluator), not for every request of a tenant whose rules are decided by subject, action and address.
    bool evaluateCallerAccess(qint64 tenantId, const VyrnAccessCaller& caller,
                              const std::function<QJsonObject()>& makeContext, QJsonObject* result, QString* error);
    // True when evaluateCallerAccess would decide from rules kept at caller.at without reading the database (no
    // rule of the tenant for the caller asks for a role or group membership); reads nothing.
    bool callerRulesKept(qint64 tenantId, const VyrnAccessCaller& caller) const;
    // Resolves the active tenant of the corp id ("missing_corp_id", "tenant_lookup_failed:%1", "corp_not_found"),
    // then decides as evaluateAccess.
    bool evaluateAccessForCorp(const QString& corpId, const QJsonObject& context, QJsonObject* decision,
                               QString* error);

    // The operations of the policy-rule routes: (caller, request object, error out, status out) -> reply data,
    // empty with the error and status set on failure.
    QJsonObject policyCatalog(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject policySrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject policyAdd(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject policyMod(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject policyDel(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject policyEnable(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    // Evaluates the body's "context" and answers the decision with "preview" true.
    QJsonObject policyPreview(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject policyReorder(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);

    // The corp and tenant whose rules the caller may manage: "missing_corp_id" (400), the permission check's code
    // or "permission_denied" (403), the tenant lookup's code (404, platform callers of a multi-tenant node).
    bool resolveManageScope(const AuthUser& caller, const QJsonObject& body, QString* corpId, qint64* tenantId,
                            QString* err, int* status);
    // The active tenant of a corp id: "missing_corp_id", "tenant_lookup_failed:%1", "corp_not_found".
    bool resolvePolicyTenantId(const QString& corpId, qint64* tenantId, QString* err);

    // The decision object when no rule matches.
    static QJsonObject defaultAllowDecision();

    using Evaluator = std::function<bool(qint64 tenantId, const QJsonObject& context, QJsonObject* result,
                                        QString* error)>;
    // Tests: a non-empty evaluator decides every evaluation of the process (after the tenant id check); an empty
    // one restores the rule evaluation.
    static void setEvaluatorForTesting(Evaluator evaluator);

private:
    const VyrnConfig& config;
    QSqlDatabase db;
};

// Test seams, process-wide: the rule reads answered from kept rows since the start or the last reset, and the reset
// (which forgets every kept rule list).
qint64 accessRuleCacheHitsForTesting();
void resetAccessRuleCacheForTesting();
