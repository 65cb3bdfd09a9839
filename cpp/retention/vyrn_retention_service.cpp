#include "retention/vyrn_retention_service.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>

namespace {

// Reached from the job threads and from tests on their own thread.
struct RetentionSeam {
    QMutex mutex;
    QHash<QString, QString> failureCodes;
    QHash<QString, int> calls;
};

RetentionSeam& seam()
{
    static RetentionSeam s;
    return s;
}

}  // namespace

VyrnRetentionService::VyrnRetentionService(const VyrnConfig& configuration, QSqlDatabase connection)
    : config(configuration), db(std::move(connection))
{
}

int VyrnRetentionService::answer(const char* operation, QString* err) const
{
    const QString name = QString::fromLatin1(operation);
    QString failure;
    {
        RetentionSeam& s = seam();
        const QMutexLocker lock(&s.mutex);
        ++s.calls[name];
        failure = s.failureCodes.value(name);
    }
    if (!failure.isEmpty()) {
        if (err)
            *err = failure;
        return -1;
    }
    return 0;
}

int VyrnRetentionService::scheduleAuditExports(QString* err)
{
    return answer("scheduleAuditExports", err);
}

int VyrnRetentionService::scheduleLogExports(QString* err)
{
    return answer("scheduleLogExports", err);
}

int VyrnRetentionService::runAuditRetentionScheduler(QString* err)
{
    return answer("runAuditRetentionScheduler", err);
}

int VyrnRetentionService::runContentCleanupScheduler(QString* err)
{
    return answer("runContentCleanupScheduler", err);
}

int VyrnRetentionService::runPendingExports(const QString& workerName, int limit, QString* err)
{
    Q_UNUSED(workerName);
    Q_UNUSED(limit);
    return answer("runPendingExports", err);
}

void VyrnRetentionService::setFailureCodeForTesting(const QString& operation, const QString& code)
{
    RetentionSeam& s = seam();
    const QMutexLocker lock(&s.mutex);
    if (code.isEmpty())
        s.failureCodes.remove(operation);
    else
        s.failureCodes.insert(operation, code);
}

int VyrnRetentionService::callCountForTesting(const QString& operation)
{
    RetentionSeam& s = seam();
    const QMutexLocker lock(&s.mutex);
    return s.calls.value(operation);
}

void VyrnRetentionService::resetForTesting()
{
    RetentionSeam& s = seam();
    const QMutexLocker lock(&s.mutex);
    s.failureCodes.clear();
    s.calls.clear();
}
