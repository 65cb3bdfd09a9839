#include "approval/vyrn_approval.h"

#include "core/vyrn_common.h"

#include <QJsonArray>
#include <QMutex>
#include <QMutexLocker>

namespace {

QMutex g_mutex;
VyrnApprovalService::Hooks g_hooks;

void fail(QString* err, int* status, const QString& code, int code_status)
{
    if (err)
        *err = code;
    if (status)
        *status = code_status;
}

}  // namespace

VyrnApprovalService::VyrnApprovalService(const VyrnConfig& configuration, const QSqlDatabase& connection)
    : config(configuration), db(connection)
{
}

void VyrnApprovalService::setHooksForTesting(const Hooks& hooks)
{
    QMutexLocker lock(&g_mutex);
    g_hooks = hooks;
}

VyrnApprovalService::Hooks VyrnApprovalService::hooksForTesting()
{
    QMutexLocker lock(&g_mutex);
    return g_hooks;
}

int VyrnApprovalService::requiredApprovalLevels(const QString& key)
{
    return approvalLevelsForKey(key);
}

bool VyrnApprovalService::submitTaskSendApproval(qint64 taskPk, QString* requestId, QString* err, int* status)
{
    if (requestId)
        requestId->clear();
    const Hooks hooks = hooksForTesting();
    if (hooks.submitTaskSendApproval)
        return hooks.submitTaskSendApproval(taskPk, requestId, err, status);
    fail(err, status, QStringLiteral("approval_service_unavailable"), 503);
    return false;
}
