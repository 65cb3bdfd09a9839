#include "policy/vyrn_access_policy.h"

#include <QMutex>
#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {

QMutex g_seamMutex;
VyrnPolicyService::Evaluator g_evaluator;

VyrnPolicyService::Evaluator currentEvaluator()
{
    QMutexLocker lock(&g_seamMutex);
    return g_evaluator;
}

}  // namespace

VyrnPolicyService::VyrnPolicyService(const VyrnConfig& configuration, QSqlDatabase connection)
    : config(configuration), db(std::move(connection))
{
}

void VyrnPolicyService::setEvaluatorForTesting(Evaluator evaluator)
{
    QMutexLocker lock(&g_seamMutex);
    g_evaluator = std::move(evaluator);
}

QJsonObject VyrnPolicyService::defaultAllowDecision()
{
    return QJsonObject{{QStringLiteral("matched"), false},
                       {QStringLiteral("effect"), QStringLiteral("allow")},
                       {QStringLiteral("auditOnly"), false},
                       {QStringLiteral("reason"), QStringLiteral("default_allow")},
                       {QStringLiteral("fallbackSource"), QStringLiteral("default_allow")}};
}

bool VyrnPolicyService::evaluateAccess(qint64 tenantId, const QJsonObject& context, QJsonObject* result,
                                       QString* error)
{
    if (tenantId < 1) {
        if (error)
            *error = QStringLiteral("missing_tenant_id");
        return false;
    }
    if (const Evaluator evaluator = currentEvaluator())
        return evaluator(tenantId, context, result, error);
    if (result)
        *result = defaultAllowDecision();
    return true;
}

bool VyrnPolicyService::evaluateAccessForCorp(const QString& corpId, const QJsonObject& context,
                                              QJsonObject* decision, QString* error)
{
    const QString corp = corpId.trimmed();
    if (corp.isEmpty()) {
        if (error)
            *error = QStringLiteral("missing_corp_id");
        return false;
    }
    QSqlQuery q(db);
    const bool prepared = q.prepare(QStringLiteral("SELECT id FROM tenant_corp WHERE corp_id=? AND status=0 LIMIT 1"));
    if (prepared)
        q.addBindValue(corp);
    if (!prepared || !q.exec()) {
        if (error)
            *error = QStringLiteral("tenant_lookup_failed:%1").arg(q.lastError().text());
        return false;
    }
    if (!q.next()) {
        if (error)
            *error = QStringLiteral("corp_not_found");
        return false;
    }
    const qint64 tenantId = q.value(0).toLongLong();
    q.finish();
    return evaluateAccess(tenantId, context, decision, error);
}
