// The node-transfer requests of a tenant: its send tasks in the cross-node transfer stage ("X"), filtered by
// keyword, sender, receiver and creation time, each with its files, its retry state and the latest state of its
// transfer worker (xfer_diagnostic). Only reads; no visibility rows are consulted.
#include "admin/vyrn_admin_service.h"

#include "admin/vyrn_admin_support.h"
#include "admin/vyrn_task_search_rows.h"
#include "audit/vyrn_audit.h"
#include "core/vyrn_http_reply.h"
#include "db/vyrn_db_statement.h"
#include "upload/vyrn_upload_hash.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariantList>

namespace {

// The diagnostic object of one row: the task's retry state, replaced by its latest worker record when there is
// one. A failed or empty read of that record leaves the task's values.
QJsonObject transferDiagnostic(const QSqlDatabase& db, qint64 taskPk, const QVariant& taskRetryCount,
                               const QVariant& taskNextRetryAt, const QString& storedTaskErrorCode)
{
    // Stored codes may name a server path; the rows and the log keep it, the list shows the code without it.
    const QString taskErrorCode = withoutServerPaths(storedTaskErrorCode);
    QJsonObject d;
    // The task's own count is the starting value; a NULL count is shown as 0, so the key is
    // present in every diagnostic.
    d.insert(QStringLiteral("retryCount"), taskRetryCount.isNull() ? 0 : taskRetryCount.toLongLong());
    d.insert(QStringLiteral("errorCode"), taskErrorCode);
    // Unlike the count, a missing retry time leaves the key out, and the caller tests for the key
    // before copying it to the row.
    if (!taskNextRetryAt.isNull())
        d.insert(QStringLiteral("nextRetryAt"), taskNextRetryAt.toLongLong());
    QString lastError;
    // The id breaks ties between records updated in the same second. retry_count and next_retry_at
    // are selected without COALESCE, so a NULL time can still be told apart from a real one.
    VyrnStatement q(db, QStringLiteral("SELECT COALESCE(worker_state, ''), COALESCE(last_error_code, ''), retry_count, "
                                       "next_retry_at, COALESCE(peer_node, '') FROM xfer_diagnostic WHERE task_pk=? "
                                       "ORDER BY updated_at DESC, id DESC LIMIT 1"));
    q->addBindValue(taskPk);
    if (q.isPrepared() && q->exec() && q->next()) {
        lastError = withoutServerPaths(q->value(1).toString());
        d.insert(QStringLiteral("workerState"), q->value(0).toString());
        d.insert(QStringLiteral("lastErrorCode"), lastError);
        // Inserting an existing key replaces it, so the worker's count wins: a task count of 3
        // with a worker count of 5 shows 5. A NULL worker count reads as 0 and also replaces the
        // task's.
        d.insert(QStringLiteral("retryCount"), q->value(2).toLongLong());
        d.insert(QStringLiteral("peerNode"), q->value(4).toString());
        // A NULL worker time leaves the task's nextRetryAt, if any, in place.
        if (!q->value(3).isNull())
            d.insert(QStringLiteral("nextRetryAt"), q->value(3).toLongLong());
    }
    // The worker's code is preferred, and the task's fills in when there is no worker record or
    // its code is empty. errorCode keeps the task's code in either case.
    d.insert(QStringLiteral("failureReason"), lastError.isEmpty() ? taskErrorCode : lastError);
    return d;
}

}  // namespace

QJsonObject VyrnAdminService::xferSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    int pageIdx = 0;
    int pageRow = 0;
    if (!requireTenantAdminPage(caller, body, &pageIdx, &pageRow, err, status))
        return QJsonObject();

    auto text = [&body](const char* key) { return jsonStringValue(body, QString::fromLatin1(key), QString()); };
    // Placeholders are positional, so every condition added below must append its values to binds
    // in the same order.
    QStringList conditions = {QStringLiteral("tenant_id=?"), QStringLiteral("stage='X'")};
    QVariantList binds = {caller.tenantId};
    const QString kw = text("kw");
    if (!kw.isEmpty()) {
        // The two joined forms let a keyword that spans both columns match, such as "bob@n1" for
        // user bob on node n1. An absent dst_node counts as empty text, as a NULL would turn the
        // whole joined text into NULL.
        static const char* const kExpressions[] = {
            "subject",
            "task_id",
            "display_no",
            "src_user",
            "dst_user",
            "COALESCE(dst_node, '')",
            "COALESCE(dst_address, '')",
            "src_user || '@' || src_node",
            "dst_user || '@' || COALESCE(dst_node, '')",
        };
        QStringList alternatives;
        const QString pattern = likeContainsPattern(kw);
        for (const char* expression : kExpressions) {
            // Only the fixed expressions above are spliced into the SQL; the keyword travels as a
            // bound value, once per expression.
            alternatives << QStringLiteral("{ilike(%1, ?, '\\')}").arg(QLatin1String(expression));
            binds << pattern;
        }
        const QString hash = normalizeSha256Hex(kw);
        if (!hash.isEmpty()) {
            // EXISTS keeps a task with several matching files to one row, so the count and the
            // paging stay right. The hash is bound twice, for the client's and the server's
            // digest.
            alternatives << QStringLiteral("EXISTS (SELECT 1 FROM task_file tf WHERE tf.task_pk=task.id AND "
                                           "(LOWER(tf.sha256_client)=? OR LOWER(COALESCE(tf.sha256_server, ''))=?))");
            binds << hash << hash;
        }
        // The parentheses are essential: AND binds tighter than OR, so without them the later
        // alternatives would escape the tenant and stage conditions.
        conditions << QLatin1Char('(') + alternatives.join(QStringLiteral(" OR ")) + QLatin1Char(')');
    }
    const QString src = text("src");
    if (!src.isEmpty())
        addUserNodeCondition(&conditions, &binds, QStringLiteral("src_user"), QStringLiteral("src_node"), src);
    const QString dst = text("dst");
    if (!dst.isEmpty())
        addUserNodeCondition(&conditions, &binds, QStringLiteral("dst_user"), QStringLiteral("dst_node"), dst);
    const qint64 beginAt = parseSearchTime(text("begin"));
    // Empty and unreadable times both parse to 0, which leaves this side of the window open.
    if (beginAt > 0) {
        conditions << QStringLiteral("created_at>=?");
        binds << beginAt;
    }
    const qint64 endAt = parseSearchTime(text("end"));
    if (endAt > 0) {
        // Both bounds are inclusive, so equal begin and end times select the tasks of that one
        // second.
        conditions << QStringLiteral("created_at<=?");
        binds << endAt;
    }
    const QString where = conditions.join(QStringLiteral(" AND "));

    VyrnStatement count(db_, QStringLiteral("SELECT COUNT(*) FROM task WHERE %1").arg(where));
    for (const QVariant& v : binds)
        count->addBindValue(v);
    if (!count.isPrepared() || !count->exec() || !count->next())
        return adminFail(err, status, QStringLiteral("xfer_count_failed:%1").arg(count->lastError().text()), 500);
    const int total = count->value(0).toInt();

    // The shared columns take positions 0 to 15, so the three added here are read below as 16, 17
    // and 18. Ordering by id after created_at gives tasks of the same second a fixed order, so
    // they don't shift between pages.
    VyrnStatement page(db_, QStringLiteral("SELECT %1, retry_count, next_retry_at, COALESCE(error_code, '') FROM task "
                                           "WHERE %2 ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?")
                                .arg(taskSearchColumns(QString()), where));
    for (const QVariant& v : binds)
        page->addBindValue(v);
    page->addBindValue(pageRow);
    // Page numbers start at 0: page 2 with 20 rows skips 40. The product is widened to 64 bits
    // before multiplying so that a large page number can't overflow int.
    page->addBindValue(qint64(pageIdx) * pageRow);
    if (!page.isPrepared() || !page->exec())
        return adminFail(err, status, QStringLiteral("xfer_query_failed:%1").arg(page->lastError().text()), 500);
    QJsonArray rows;
    while (page->next()) {
        const qint64 taskPk = page->value(0).toLongLong();
        QString rowErr;
        const QJsonArray files = searchTaskFiles(taskPk, &rowErr, status);
        // One task whose files can't be read fails the whole request, and the rows gathered so far
        // are dropped. A failed worker record read, by contrast, goes unreported.
        if (!rowErr.isEmpty())
            return adminFail(err, status, rowErr, 500);
        QJsonObject row = taskSearchRow(page.query(), files);
        const QString errorCode = page->value(18).toString();
        const QJsonObject diagnostic = transferDiagnostic(db_, taskPk, page->value(16), page->value(17), errorCode);
        // The retry and error fields are copied from the diagnostic, not from the query row, so
        // the row and its nested object agree.
        row.insert(QStringLiteral("retryCount"), diagnostic.value(QStringLiteral("retryCount")));
        if (diagnostic.contains(QStringLiteral("nextRetryAt")))
            row.insert(QStringLiteral("nextRetryAt"), diagnostic.value(QStringLiteral("nextRetryAt")));
        row.insert(QStringLiteral("errorCode"), diagnostic.value(QStringLiteral("errorCode")));
        row.insert(QStringLiteral("failureReason"), diagnostic.value(QStringLiteral("failureReason")));
        row.insert(QStringLiteral("diagnostic"), diagnostic);
        rows.append(row);
    }
    return makePageInfo(total, pageIdx, pageRow, rows);
}
