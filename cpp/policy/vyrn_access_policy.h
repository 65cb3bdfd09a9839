// Access-policy decisions for a tenant's requests and logins. This build carries no policy rules yet: every
// evaluation answers the "no rule matched" decision (allow), after the same input checks the rule engine makes.
// A process-wide test seam replaces the decision. Reads `tenant_corp` only.
#pragma once

#include "core/vyrn_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

#include <functional>

class VyrnPolicyService {
public:
    VyrnPolicyService(const VyrnConfig& config, QSqlDatabase db);

    // The decision for the tenant's enabled rules against the context ("username", "userId", "corpId", "sourceIp",
    // "action", "method", "path"). False with "missing_tenant_id" for a tenant id below 1.
    bool evaluateAccess(qint64 tenantId, const QJsonObject& context, QJsonObject* result, QString* error);
    // Resolves the active tenant of the corp id ("missing_corp_id", "tenant_lookup_failed:%1", "corp_not_found"),
    // then decides as evaluateAccess.
    bool evaluateAccessForCorp(const QString& corpId, const QJsonObject& context, QJsonObject* decision,
                               QString* error);

    // The decision object when no rule matches.
    static QJsonObject defaultAllowDecision();

    using Evaluator = std::function<bool(qint64 tenantId, const QJsonObject& context, QJsonObject* result,
                                        QString* error)>;
    // Tests: a non-empty evaluator decides every evaluation of the process (after the tenant id check); an empty
    // one restores the default.
    static void setEvaluatorForTesting(Evaluator evaluator);

private:
    VyrnConfig config;
    QSqlDatabase db;
};
