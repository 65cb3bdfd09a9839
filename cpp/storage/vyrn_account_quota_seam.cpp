// The task reconciliation as the task lifecycle calls it, in a source of its own.
#include "storage/vyrn_account_storage.h"

bool reconcileAccountQuotaForTask(QSqlDatabase db, qint64 taskPk, QString* err)
{
    static const VyrnConfig defaults;
    return VyrnAccountStorageService(defaults, db).reconcileTaskInTransaction(taskPk, err);
}
