// Access-policy decisions for a tenant's requests and logins. This build carries no policy rules yet: every
// evaluation answers the "no rule matched" decision (allow), after the same input checks the rule engine makes.
// A process-wide test seam replaces the decision. Reads `tenant_corp` only.
#pragma once

#include "core/vyrn_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

#include <functional>

struct AuthUser;

class VyrnPolicyService {
public:
    VyrnPolicyService(const VyrnConfig& config, QSqlDatabase db);  // the configuration outlives the service
    VyrnPolicyService(const VyrnConfig&&, QSqlDatabase) = delete;

    // The decision for the tenant's enabled rules against the context ("username", "userId", "corpId", "sourceIp",
    // "action", "method", "path"). False with "missing_tenant_id" for a tenant id below 1.
    bool evaluateAccess(qint64 tenantId, const QJsonObject& context, QJsonObject* result, QString* error);
    // Resolves the active tenant of the corp id ("missing_corp_id", "tenant_lookup_failed:%1", "corp_not_found"),
    // then decides as evaluateAccess.
    bool evaluateAccessForCorp(const QString& corpId, const QJsonObject& context, QJsonObject* decision,
                               QString* error);

    // The access-policy and rate-limit rule operations of the policy-rule routes. This build has no rule store:
    // each answers "not_implemented" (500) and touches nothing.
    QJsonObject policyCatalog(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject policySrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject policyAdd(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject policyMod(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject policyDel(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject policyEnable(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    // Evaluates the body's "context" and answers the decision with "preview" true.
    QJsonObject policyPreview(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject policyReorder(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);

    // The decision object when no rule matches.
    static QJsonObject defaultAllowDecision();

    using Evaluator = std::function<bool(qint64 tenantId, const QJsonObject& context, QJsonObject* result,
                                        QString* error)>;
    // Tests: a non-empty evaluator decides every evaluation of the process (after the tenant id check); an empty
    // one restores the default.
    static void setEvaluatorForTesting(Evaluator evaluator);

private:
    const VyrnConfig& config;
    QSqlDatabase db;
};
