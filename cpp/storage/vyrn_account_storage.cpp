/*
 * Answers the maintenance call from one failure code shared by the whole process and guarded by a
 * mutex: an empty code gives 0, a set one gives -1 and is copied to the caller's error text.
 */
#include "storage/vyrn_account_storage.h"

#include <QMutex>
#include <QMutexLocker>

namespace {

QMutex g_failureMutex;
QString g_failureCode;

} // namespace

VyrnAccountStorageService::VyrnAccountStorageService(const VyrnConfig& config, const QSqlDatabase& db)
    : config(config), db(db) {}

int VyrnAccountStorageService::runMaintenance(int limit, QString* err) {
    Q_UNUSED(limit);
    QString failure;
    {
        QMutexLocker lock(&g_failureMutex);
        failure = g_failureCode;
    }
    if (!failure.isEmpty()) {
        if (err)
            *err = failure;
        return -1;
    }
    return 0;
}

void VyrnAccountStorageService::setFailureCodeForTesting(const QString& code) {
    QMutexLocker lock(&g_failureMutex);
    g_failureCode = code;
}
