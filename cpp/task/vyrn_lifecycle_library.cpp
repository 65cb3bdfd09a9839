// Library file deletion: the library row is marked deleted, the shares that name the file are withdrawn, the
// references through which it holds its content are deactivated, its stored artifacts are offered for reclamation
// when nothing else holds them, it leaves every workspace, and a file_library_event records it. Reclaiming the
// bytes is the content ledger's; ending open downloads is the caller's, after its commit.
#include "task/vyrn_lifecycle.h"

#include "core/vyrn_error_kit.h"
#include "db/vyrn_sql_forms.h"
#include "task/vyrn_lifecycle_internal.h"
#include "task/vyrn_lifecycle_sql.h"

#include <QSqlError>
#include <QSqlQuery>

using namespace lifecycle_detail;
namespace sql = lifecycle_sql;

namespace {

struct LibraryRow {
    bool found = false;
    QString corpId;
    QString status;
    qint64 contentObjectId = 0;
};

bool readLibraryRow(const QSqlDatabase& db, qint64 tenantId, const QString& fileId, LibraryRow* row, QString* err)
{
    QSqlQuery q(db);
    q.setForwardOnly(true);
    bool ok = q.prepare(vyrnSql(db, QString::fromUtf8(sql::kLibraryFileRead)));
    if (ok) {
        q.addBindValue(tenantId);
        q.addBindValue(fileId);
        ok = q.exec();
    }
    if (ok && q.next()) {
        row->found = true;
        row->corpId = q.value(0).toString();
        row->status = q.value(1).toString();
        row->contentObjectId = q.value(2).toLongLong();
    } else if (ok && q.lastError().isValid()) {
        ok = false;
    }
    if (!ok) {
        setErr(err, QStringLiteral("file_delete_read_failed:") + queryErrorText(q));
        return false;
    }
    return true;
}

} // namespace

bool VyrnLifecycleService::deleteLibraryFile(qint64 tenantId, const QString& fileId, qint64 now, int* deletedCount,
                                             QString* err) const
{
    if (deletedCount)
        *deletedCount = 0;
    SavepointGuard guard;
    if (!beginSavepoint(guard, db, kSavepointName, QStringLiteral("file_delete_tx_begin_failed"), err))
        return false;

    LibraryRow file;
    if (!readLibraryRow(db, tenantId, fileId, &file, err))
        return false;
    if (!file.found)
        return releaseSavepoint(guard, QStringLiteral("file_delete_empty_tx_commit_failed"), err);

    int rows = 0;
    if (!execStatement(db, sql::kLibraryFileMarkDeleted, {now, tenantId, fileId},
                       QStringLiteral("file_delete_failed"), err, &rows))
        return false;
    if (rows != 1) {
        // The row was read a moment ago in this savepoint; no database text to give.
        setErr(err, QStringLiteral("file_delete_failed:"));
        return false;
    }
    if (deletedCount)
        *deletedCount = rows;

    if (!execStatement(db, sql::kLibrarySharesWithdraw, {now, now, tenantId, fileId, fileId},
                       QStringLiteral("file_delete_share_revoke_failed"), err))
        return false;

    // The references go before the artifacts, so that the file's own references no longer hold them; the share
    // and workspace lookups see the shares withdrawn above and the resources that are removed below.
    if (file.contentObjectId > 0) {
        const qint64 co = file.contentObjectId;
        if (!execStatement(db, sql::kLibraryReferencesRevoke,
                           {now, now, co, fileId, fileId, tenantId, fileId, fileId, fileId, tenantId, fileId, tenantId,
                            fileId},
                           QStringLiteral("file_delete_reference_revoke_failed"), err))
            return false;
        if (!execStatement(db, sql::kLibraryArtifactsRelease, {now, co, co, now, co, now},
                           QStringLiteral("file_delete_artifact_release_failed"), err))
            return false;
    }

    if (!execStatement(db, sql::kLibraryWorkspaceResourcesDelete, {tenantId, fileId},
                       QStringLiteral("file_delete_group_revoke_failed"), err))
        return false;
    if (!execStatement(db, sql::kLibraryFileEvent,
                       {tenantId, textOrNull(file.corpId), fileId, textOrNull(file.status)},
                       QStringLiteral("file_library_event_insert_failed"), err))
        return false;
    return releaseSavepoint(guard, QStringLiteral("file_delete_tx_commit_failed"), err);
}
