// Deletion of a library file. The lifecycle transition marks the row deleted and, in the same transaction, withdraws
// the library shares that name the file, its workspace resources and the content references through which it holds
// its content. Who could reach the file is read just before: after the commit each of those access keys is revoked,
// which ends the downloads running under them, and the content ledger then reclaims what nothing holds any more.
#include "library/vyrn_file_store_service.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_statement.h"
#include "storage/vyrn_content_access.h"
#include "storage/vyrn_content_ledger.h"
#include "task/vyrn_lifecycle.h"

#include <QDateTime>
#include <QDebug>
#include <QMutex>
#include <QMutexLocker>
#include <QSqlError>
#include <QStringList>

namespace
{

QMutex g_hookMutex;
std::function<void()> g_beforeWriteHook;

std::function<void()> beforeWriteHook()
{
    QMutexLocker lock(&g_hookMutex);
    return g_beforeWriteHook;
}

// Binds: tenant, file id.
const char kFileSql[] = "SELECT id, owner_user_id, status FROM file_library WHERE tenant_id=? AND file_id=? LIMIT 1";

// The live library shares that name the file, by file_id or among the texts of recipient_scope.libraryFileIds (a
// scope that is not JSON, or has no such array, names nothing), then the workspace resources that publish it.
// Binds: tenant, file id, file id, tenant, file id.
const char kAccessSql[] =
    "SELECT 'share', policy_id FROM file_outbound_policy WHERE tenant_id=? AND task_id='__library__' "
    "AND revoked_at IS NULL AND (file_id=? OR EXISTS (SELECT 1 FROM {json_elements(CASE WHEN "
    "{json_valid(recipient_scope)} THEN {json_array_at(recipient_scope, 'libraryFileIds')} END, e)} "
    "WHERE CAST(e.value AS TEXT)=?)) "
    "UNION ALL SELECT 'group', workspace_id || ':' || id FROM project_workspace_resource "
    "WHERE tenant_id=? AND resource_type='libraryFile' AND file_id=?";

// The task files that carry the file's content, ascending. Binds: tenant, file id.
const char kContentFilesSql[] =
    "SELECT tf.id FROM file_library fl JOIN task_file tf ON tf.content_object_id=fl.content_object_id "
    "WHERE fl.tenant_id=? AND fl.file_id=? ORDER BY tf.id";

}  // namespace

void setLibraryDeleteBeforeWriteHookForTesting(std::function<void()> hook)
{
    QMutexLocker lock(&g_hookMutex);
    g_beforeWriteHook = std::move(hook);
}

QJsonObject VyrnFileStoreService::fileDel(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    // 1.
    if (status)
        *status = 200;
    QString corpId;
    if (!tenantCorpFromBody(caller, body, &corpId, err, status))
        return {};
    const qint64 tenantId = caller.tenantId;

    // 2. A present string under "fileId" wins, even when blank.
    const QString fileId =
        jsonStringValue(body, QStringLiteral("fileId"), jsonStringValue(body, QStringLiteral("id"), QString()));
    if (fileId.isEmpty())
        return refuseJson(err, status, QStringLiteral("missing_file_id"), 400);

    // 3., 4.
    {
        VyrnStatement q(db_, QString::fromLatin1(kFileSql));
        q->addBindValue(tenantId);
        q->addBindValue(fileId);
        if (!q.isPrepared() || !q->exec())
            return refuseJson(err, status,
                              QStringLiteral("file_delete_lookup_failed:%1").arg(sqliteErrorText(q->lastError())), 500);
        if (!q->next() || q->value(2).toString() == QLatin1String("deleted"))
            return refuseJson(err, status, QStringLiteral("file_not_found"), 404);
        if (caller.role != QLatin1String("admin") && q->value(1).toLongLong() != caller.userId)
            return refuseJson(err, status, QStringLiteral("forbidden"), 403);
    }

    // 5. The counts describe the state just before the transaction.
    QStringList entryKeys;
    int shares = 0;
    int resources = 0;
    {
        VyrnStatement q(db_, QString::fromLatin1(kAccessSql));
        for (const QVariant& v : QVariantList{tenantId, fileId, fileId, tenantId, fileId})
            q->addBindValue(v);
        if (!q.isPrepared() || !q->exec())
            return refuseJson(
                err, status, QStringLiteral("file_delete_access_lookup_failed:%1").arg(sqliteErrorText(q->lastError())),
                500);
        while (q->next()) {
            if (q->value(0).toString() == QLatin1String("share")) {
                ++shares;
                entryKeys << QStringLiteral("share:") + q->value(1).toString();
            } else {
                ++resources;
                entryKeys << QStringLiteral("group:") + q->value(1).toString();
            }
        }
        if (q->lastError().isValid())
            return refuseJson(
                err, status, QStringLiteral("file_delete_access_lookup_failed:%1").arg(sqliteErrorText(q->lastError())),
                500);
    }

    if (const auto hook = beforeWriteHook())
        hook();

    // 6.
    {
        QString beginErr;
        if (!beginImmediateTransaction(db_, &beginErr, QStringLiteral("file_delete_tx_begin_failed"), 8))
            return refuseJson(err, status, beginErr, 500);
    }
    // 7. The transition reads the row again inside the transaction: a file deleted meanwhile changes nothing.
    {
        int deleted = 0;
        QString deleteErr;
        if (!VyrnLifecycleService(db_).deleteLibraryFile(tenantId, fileId, QDateTime::currentSecsSinceEpoch(), &deleted,
                                                         &deleteErr)) {
            db_.rollback();
            return refuseJson(err, status, deleteErr.isEmpty() ? QStringLiteral("file_delete_failed") : deleteErr, 500);
        }
        if (deleted == 0) {
            db_.rollback();
            return refuseJson(err, status, QStringLiteral("file_not_found"), 404);
        }
    }
    // 8.
    if (!db_.commit()) {
        const QString dbError = sqliteErrorText(db_.lastError());
        db_.rollback();
        return refuseJson(err, status, QStringLiteral("file_delete_tx_commit_failed:%1").arg(dbError), 500);
    }

    // 9. Only a committed deletion cuts running downloads: the file first, then each share and resource.
    revokeFileAccess(tenantId, fileId);
    for (const QString& key : std::as_const(entryKeys))
        revokeEntryAccess(tenantId, key);

    // 10. Convergence never fails the deletion: what it cannot reclaim now stays marked reclaimable.
    QString convergeErr;
    {
        QList<qint64> taskFiles;
        {
            VyrnStatement q(db_, QString::fromLatin1(kContentFilesSql));
            q->addBindValue(tenantId);
            q->addBindValue(fileId);
            if (!q.isPrepared() || !q->exec()) {
                convergeErr =
                    QStringLiteral("file_delete_convergence_lookup_failed:%1").arg(sqliteErrorText(q->lastError()));
            } else {
                while (q->next())
                    taskFiles << q->value(0).toLongLong();
            }
        }
        if (convergeErr.isEmpty()) {
            VyrnContentLedgerService ledger(config_, db_);
            for (qint64 filePk : std::as_const(taskFiles)) {
                QString stepErr;
                if (!ledger.convergeFile(filePk, &stepErr)) {
                    convergeErr = stepErr.isEmpty() ? QStringLiteral("content_converge_failed") : stepErr;
                    break;
                }
            }
        }
    }
    // 11.
    if (!convergeErr.isEmpty())
        qWarning().noquote() << "library file deletion convergence deferred" << tenantId << fileId << convergeErr;

    // 12.
    return QJsonObject{
        {QStringLiteral("fileId"), fileId},
        {QStringLiteral("deleted"), true},
        {QStringLiteral("shareLinksRevoked"), shares},
        {QStringLiteral("groupReferencesRemoved"), resources},
        {QStringLiteral("cleanupStatus"), convergeErr.isEmpty() ? QStringLiteral("done") : QStringLiteral("pending")}};
}
