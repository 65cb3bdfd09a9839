/*
 * Builds the service from copies of the configuration and the database handle, and keeps the
 * process-wide test hooks behind one mutex.
 */
#include "approval/vyrn_approval.h"

#include "core/vyrn_common.h"

#include <QJsonArray>
#include <QMutex>
#include <QMutexLocker>

namespace {

QMutex g_mutex;
VyrnApprovalService::Hooks g_hooks;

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
    // The copy is made under the lock, so the caller can run a hook without holding it.
    QMutexLocker lock(&g_mutex);
    return g_hooks;
}

int VyrnApprovalService::requiredApprovalLevels(const QString& key)
{
    return approvalLevelsForKey(key);
}
