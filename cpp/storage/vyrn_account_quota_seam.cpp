// Stand-in for the account-quota task reconciliation until quota bookkeeping lands. Keep this file to this one
// function: test binaries replace it by defining the symbol themselves, which only works while nothing else
// here pulls the object file into the link.
#include "storage/vyrn_account_quota_seam.h"

#include "core/vyrn_common.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

bool reconcileAccountQuotaForTask(QSqlDatabase db, qint64 taskPk, QString* err)
{
    {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT tenant_id, status, approval_status FROM task WHERE id=?"));
        q.addBindValue(taskPk);
        if (!q.exec()) {
            if (err)
                *err = QStringLiteral("account_quota_task_lookup_failed:%1").arg(sqliteErrorText(q.lastError()));
            return false;
        }
        if (!q.next()) {
            if (err)
                *err = QStringLiteral("account_quota_task_not_found");
            return false;
        }
    }
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT COUNT(*) FROM account_storage_reservation WHERE task_pk=? AND state='active'"));
    q.addBindValue(taskPk);
    if (!q.exec() || !q.next()) {
        if (err)
            *err = QStringLiteral("account_quota_task_reservation_query_failed:%1")
                       .arg(sqliteErrorText(q.lastError()));
        return false;
    }
    if (q.value(0).toLongLong() > 0) {
        if (err)
            *err = QStringLiteral("account_quota_reconcile_not_built");
        return false;
    }
    return true;
}
