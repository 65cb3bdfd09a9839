#include "storage/vyrn_content_ledger.h"

#include "core/vyrn_common.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {

bool run(QSqlDatabase db, const QString& sql, const QVariantList& binds, const QString& code, QString* err)
{
    QSqlQuery q(db);
    if (q.prepare(sql)) {
        for (const QVariant& v : binds)
            q.addBindValue(v);
        if (q.exec())
            return true;
    }
    if (err)
        *err = QStringLiteral("%1:%2").arg(code, sqliteErrorText(q.lastError()));
    return false;
}

}  // namespace

bool VyrnContentLedgerService::releaseTerminalTaskContent(qint64 taskPk, const QString& reason, QString* err)
{
    {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT status FROM task WHERE id=?"));
        q.addBindValue(taskPk);
        if (!q.exec()) {
            if (err)
                *err = QStringLiteral("terminal_content_task_lookup_failed:%1").arg(sqliteErrorText(q.lastError()));
            return false;
        }
        if (!q.next()) {
            if (err)
                *err = QStringLiteral("terminal_content_task_missing");
            return false;
        }
        const QString status = q.value(0).toString();
        if (status != QLatin1String("C") && status != QLatin1String("E")) {
            if (err)
                *err = QStringLiteral("terminal_content_task_not_terminal");
            return false;
        }
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    return run(db,
               QStringLiteral("UPDATE content_reference SET active=0, revoked_at=COALESCE(revoked_at, ?), "
                              "revoke_reason=COALESCE(NULLIF(revoke_reason, ''), ?), updated_at=? "
                              "WHERE task_pk=? AND reference_type IN ('sender','receiver') AND active=1"),
               {now, reason, now, taskPk}, QStringLiteral("terminal_content_reference_release_failed"), err) &&
           run(db,
               QStringLiteral("UPDATE content_artifact SET state='reclaimable', "
                              "manifest_state=CASE WHEN artifact_type='chunk' THEN 'abandoned' ELSE manifest_state END, "
                              "sole_retry_source=CASE WHEN artifact_type IN ('chunk','prepared','plain') THEN 0 "
                              "ELSE sole_retry_source END, version=version+1, updated_at=? "
                              "WHERE file_pk IN (SELECT id FROM task_file WHERE task_pk=?) "
                              "AND artifact_type IN ('chunk','final','cipher','prepared','plain') "
                              "AND state NOT IN ('deleted','deleting')"),
               {now, taskPk}, QStringLiteral("terminal_content_artifact_release_failed"), err) &&
           run(db,
               QStringLiteral("UPDATE storage_reservation SET state='released', reserved_bytes=0, reserved_inodes=0, "
                              "released_at=COALESCE(released_at, ?), "
                              "release_reason=COALESCE(NULLIF(release_reason, ''), ?), updated_at=? "
                              "WHERE reservation_id=(SELECT storage_reservation_id FROM task WHERE id=?) "
                              "AND state='active'"),
               {now, reason, now, taskPk}, QStringLiteral("terminal_content_reservation_release_failed"), err);
}

bool VyrnContentLedgerService::releaseDeliveredFileContent(qint64, const QString&, QString* err)
{
    if (err)
        *err = QStringLiteral("content_ledger_not_built");
    return false;
}
