#include "security/vyrn_security_pipeline.h"

#include <QJsonArray>

// No plan store exists in this build: no file has a frozen plan, so no stage applies and step facts have nowhere
// to go. Recording them succeeds without a row, as a plan-less file has no step to mark.

bool VyrnSecurityPipelineService::isStageApplicable(qint64, qint64, const QString&) const
{
    return false;
}

bool VyrnSecurityPipelineService::clonePlanToDelivery(qint64, qint64, qint64, qint64, QString*)
{
    return true;
}

bool VyrnSecurityPipelineService::recordLocalLedgerFact(qint64, qint64, const QString&, QString*)
{
    return true;
}

bool VyrnSecurityPipelineService::markStepActive(qint64, qint64, const QString&, const QString&, const QJsonObject&)
{
    return true;
}

bool VyrnSecurityPipelineService::markStepDone(qint64, qint64, const QString&, const QString&, const QJsonObject&)
{
    return true;
}

bool VyrnSecurityPipelineService::markStepFailed(qint64, qint64, const QString&, const QString&, const QJsonObject&)
{
    return true;
}

QJsonObject VyrnSecurityPipelineService::pipelineSummary(qint64, qint64) const
{
    QJsonObject out;
    out.insert(QStringLiteral("source"), QStringLiteral("missing_file_plan"));
    out.insert(QStringLiteral("ready"), false);
    out.insert(QStringLiteral("readinessReasonCode"), QStringLiteral("security_processing_plan_missing"));
    out.insert(QStringLiteral("steps"), QJsonArray());
    out.insert(QStringLiteral("totalStageCount"), 0);
    out.insert(QStringLiteral("completedStageCount"), 0);
    out.insert(QStringLiteral("status"), QStringLiteral("waiting"));
    return out;
}
