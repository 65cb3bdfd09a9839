// The operation log: the tenant's send tasks that match the task-log filter, newest first, each with its files and
// its full-chain ledger; and the file list both administrators' task searches show. Only reads.
#include "admin/vyrn_admin_service.h"

#include "admin/vyrn_admin_support.h"
#include "admin/vyrn_task_ledger.h"
#include "admin/vyrn_task_log_filter.h"
#include "admin/vyrn_task_search_rows.h"
#include "db/vyrn_db_statement.h"
#include "upload/vyrn_upload_hash.h"

#include <QSqlError>
#include <QSqlQuery>

// Answers two reads that share one file list: searchTaskFiles turns the task_file rows of a task
// into JSON, and logSrh calls it for each task on a page. logSrh checks the caller first, then
// counts and pages the tasks with the same WHERE clause and adds files and ledger to each row.
// Errors travel through *err and *status, so an empty array with *err left untouched means a task
// without files, not a failed query.
QJsonArray VyrnAdminService::searchTaskFiles(qint64 taskPk, QString* err, int* status)
{
    VyrnStatement q(db_, QStringLiteral("SELECT file_id, name, size, chunk_size, chunk_cnt, chunk_fin_cnt, status, "
                                        "COALESCE(sha256_client, ''), COALESCE(sha256_server, '') FROM task_file "
                                        "WHERE task_pk=? ORDER BY id"));
    q->addBindValue(taskPk);
    if (!q.isPrepared() || !q->exec()) {
        adminRefuse(err, status, QStringLiteral("task_file_query_failed:%1").arg(q->lastError().text()), 500);
        return QJsonArray();
    }
    QJsonArray files;
    while (q->next()) {
        const QString fileId = q->value(0).toString();
        // Column 8 is the server's digest and wins; the client's, column 7, is read only when the
        // server's is blank. A digest that is not SHA-256 hex leaves sha256 and hash empty, but
        // the file stays in the list.
        QString digest = q->value(8).toString().trimmed();
        if (digest.isEmpty())
            digest = q->value(7).toString().trimmed();
        const QString sha256 = isSha256Hex(digest) ? digest.toLower() : QString();
        QJsonObject file;
        file.insert(QStringLiteral("fileId"), fileId);
        file.insert(QStringLiteral("id"), fileId);
        file.insert(QStringLiteral("name"), q->value(1).toString());
        file.insert(QStringLiteral("size"), q->value(2).toLongLong());
        file.insert(QStringLiteral("chunkSize"), q->value(3).toLongLong());
        file.insert(QStringLiteral("chunkCnt"), q->value(4).toLongLong());
        file.insert(QStringLiteral("chunkFinCnt"), q->value(5).toLongLong());
        file.insert(QStringLiteral("status"), q->value(6).toString());
        file.insert(QStringLiteral("sha256"), sha256);
        file.insert(QStringLiteral("hash"), sha256.isEmpty() ? QString() : base58FromSha256Hex(sha256));
        files.append(file);
    }
    return files;
}

QJsonObject VyrnAdminService::logSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    int pageIdx = 0;
    int pageRow = 0;
    if (!requireTenantAdminPage(caller, body, &pageIdx, &pageRow, err, status))
        return QJsonObject();

    auto text = [&body](const char* key) { return jsonStringValue(body, QString::fromLatin1(key), QString()); };
    const VyrnTaskLogFilter filter(text("kw"), text("hash"), text("begin"), text("end"), text("jobId"));
    QString where;
    QVariantList binds;
    // The clause holds placeholders and binds their values in the same order. Both statements
    // below must bind the whole list first, or the count and the page would select different
    // tasks.
    buildTaskLogWhere(caller.tenantId, filter, &where, &binds);

    VyrnStatement count(db_, QStringLiteral("SELECT COUNT(*) FROM task t WHERE %1").arg(where));
    for (const QVariant& v : binds)
        count->addBindValue(v);
    if (!count.isPrepared() || !count->exec() || !count->next())
        return adminFail(err, status, QStringLiteral("log_count_failed:%1").arg(count->lastError().text()), 500);
    const int total = count->value(0).toInt();

    // The id breaks ties between tasks created at the same time, so a task keeps its place from
    // page to page. The loop reads column 0 as the task key and hands column 1 to the ledger, so
    // taskSearchColumns must keep those two first.
    VyrnStatement page(db_, QStringLiteral("SELECT %1 FROM task t WHERE %2 ORDER BY t.created_at DESC, t.id DESC "
                                           "LIMIT ? OFFSET ?")
                                .arg(taskSearchColumns(QStringLiteral("t.")), where));
    for (const QVariant& v : binds)
        page->addBindValue(v);
    page->addBindValue(pageRow);
    // Widened before the multiplication, so a high page number cannot overflow int: page 3 with 25
    // rows skips 75.
    page->addBindValue(qint64(pageIdx) * pageRow);
    if (!page.isPrepared() || !page->exec())
        return adminFail(err, status, QStringLiteral("log_query_failed:%1").arg(page->lastError().text()), 500);
    QJsonArray rows;
    const QJsonObject noBounds;
    while (page->next()) {
        const qint64 taskPk = page->value(0).toLongLong();
        QString rowErr;
        const QJsonArray files = searchTaskFiles(taskPk, &rowErr, status);
        // One failed file list or ledger fails the whole request; no page goes out with a task's
        // details silently left out.
        if (!rowErr.isEmpty())
            return adminFail(err, status, rowErr, 500);
        QJsonObject row = taskSearchRow(page.query(), files);
        const QJsonObject ledger =
            buildTaskLedger(db_, taskPk, caller.tenantId, page->value(1).toString(), noBounds, &rowErr);
        if (!rowErr.isEmpty())
            return adminFail(err, status, rowErr, 500);
        row.insert(QStringLiteral("fullChainLog"), ledger);
        rows.append(row);
    }
    return makePageInfo(total, pageIdx, pageRow, rows);
}
