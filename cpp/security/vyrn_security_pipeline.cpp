#include "security/vyrn_security_pipeline.h"

#include <QJsonArray>
#include <QMutex>
#include <QMutexLocker>

namespace {

QMutex g_mutex;
std::optional<QString> g_freezeFailure;

}  // namespace

VyrnSecurityPipelineService::VyrnSecurityPipelineService(const VyrnConfig& configuration,
                                                         const QSqlDatabase& connection)
    : config(configuration), db(connection)
{
}

void VyrnSecurityPipelineService::setFreezeFailureForTesting(std::optional<QString> error)
{
    QMutexLocker lock(&g_mutex);
    g_freezeFailure = std::move(error);
}

bool VyrnSecurityPipelineService::freezeFilePlan(qint64, qint64, qint64, QString* err)
{
    QMutexLocker lock(&g_mutex);
    if (!g_freezeFailure)
        return true;
    if (err)
        *err = *g_freezeFailure;
    return false;
}

QJsonObject VyrnSecurityPipelineService::pipelineSkeleton(qint64) const
{
    QJsonObject out;
    out.insert(QStringLiteral("steps"), QJsonArray());
    out.insert(QStringLiteral("includeTransfer"), false);
    out.insert(QStringLiteral("completeText"), QString());
    out.insert(QStringLiteral("ready"), false);
    out.insert(QStringLiteral("readinessReasonCode"), QStringLiteral("security_processing_plan_missing"));
    out.insert(QStringLiteral("source"), QStringLiteral("missing_file_identity"));
    return out;
}
