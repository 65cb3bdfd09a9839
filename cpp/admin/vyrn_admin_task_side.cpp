// Task-side administration: hiding a finished or cancelled task from one user's outbound or inbound list (rows of
// task_user_visibility; the task itself never changes) and the tenant administrator's search over the files of
// every send task of the tenant. Reads task, task_file and task_recipient; writes only task_user_visibility.
#include "admin/vyrn_admin_service.h"

#include "admin/vyrn_admin_support.h"
#include "audit/vyrn_audit.h"
#include "db/vyrn_db_statement.h"

#include <QJsonArray>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariantList>

namespace
{

// Takes a task off one user's list and searches the files of a tenant. A removal checks, in order,
// the corp and tenant, the task reference, the task row, the caller's part in it and the task's
// state; once these pass, a write transaction stores the hidden mark. The node-transfer variant
// enters the same path with another side and ends at the refusal there. The file search is
// separate: it builds one filter with its bound values and uses them for both the total and the
// requested page.
const QString kSend = QStringLiteral("send");
const QString kRecv = QStringLiteral("recv");

}  // namespace

// The task row is copied into locals and its statement goes out of scope before the write
// transaction opens. The lookup filters by the caller's own tenant id; the resolved corp id is
// used for the stored row alone.
QJsonObject VyrnAdminService::taskDelete(const AuthUser& caller, const QJsonObject& body, const QString& side,
                                         QString* err, int* status)
{
    QString corpId;
    if (!resolveCorpId(caller, body, &corpId, err, status))
        return QJsonObject();
    if (caller.tenantId < 1)
        return adminFail(err, status, QStringLiteral("missing_tenant_id"), 403);
    QString reference = jsonStringValue(body, QStringLiteral("taskId"), QString());
    // The fallback turns a numeric "id" such as 42 into the text "42", which is compared with
    // task_id and display_no, not with the primary key task.id.
    if (reference.isEmpty())
        reference = bodyRecordId(body);
    if (reference.isEmpty())
        return adminFail(err, status, QStringLiteral("bad_task_delete_request"), 400);

    QStringList conditions = {QStringLiteral("local_node=?"), QStringLiteral("tenant_id=?"),
                              QStringLiteral("(task_id=? OR display_no=?)")};
    if (side == QLatin1String("xfer"))
        conditions << QStringLiteral("stage='X'");
    qint64 taskPk = 0;
    QString taskId;
    QString taskStatus;
    {
        // One reference can match the task_id of one row and the display_no of another; the row
        // with the highest id wins, and the checks below judge that row alone without trying an
        // older match.
        VyrnStatement lookup(db_, QStringLiteral("SELECT id, task_id, creator_user_id, dst_user, status, dst_node "
                                                 "FROM task WHERE %1 ORDER BY id DESC LIMIT 1")
                                      .arg(conditions.join(QStringLiteral(" AND "))));
        lookup->addBindValue(config_.nodeId);
        lookup->addBindValue(caller.tenantId);
        lookup->addBindValue(reference);
        lookup->addBindValue(reference);
        if (!lookup.isPrepared() || !lookup->exec())
            return adminFail(err, status,
                             QStringLiteral("task_delete_lookup_failed:%1").arg(lookup->lastError().text()), 500);
        if (!lookup->next())
            return adminFail(err, status, QStringLiteral("not_found"), 404);
        taskPk = lookup->value(0).toLongLong();
        taskId = lookup->value(1).toString();
        const qint64 creator = lookup->value(2).toLongLong();
        const QString dstUser = lookup->value(3).toString();
        taskStatus = lookup->value(4).toString();
        const QString dstNode = lookup->value(5).toString();

        if (side == kSend) {
            if (creator != caller.userId)
                return adminFail(err, status, QStringLiteral("forbidden"), 403);
        } else if (side == kRecv) {
            VyrnStatement recipient(db_, QStringLiteral("SELECT 1 FROM task_recipient WHERE task_pk=? AND tenant_id=? "
                                                        "AND username=? AND dst_node=? LIMIT 1"));
            recipient->addBindValue(taskPk);
            recipient->addBindValue(caller.tenantId);
            recipient->addBindValue(caller.username);
            recipient->addBindValue(config_.nodeId);
            if (!recipient.isPrepared() || !recipient->exec())
                return adminFail(
                    err, status,
                    QStringLiteral("task_delete_recipient_lookup_failed:%1").arg(recipient->lastError().text()), 500);
            // Without a recipient row the task's own addressee counts, and only as a user of this node: a local
            // "carol" is not the "carol" of another node.
            if (!recipient->next() && !(dstUser == caller.username && dstNode == config_.nodeId))
                return adminFail(err, status, QStringLiteral("forbidden"), 403);
        } else {
            // Node-transfer requests (and any other list) keep no per-user visibility.
            return adminFail(err, status, QStringLiteral("task_list_side_unsupported"), 409);
        }
    }
    // The state is tested after the caller's part in the task, so somebody without a part gets 403
    // whatever the state. With a status other than these two the task stays listed and the answer
    // is 409.
    if (taskStatus != QLatin1String("F") && taskStatus != QLatin1String("C"))
        return adminFail(err, status, QStringLiteral("state_conflict"), 409);

    QSqlError beginError;
    if (!vyrnExecWriteBegin(db_, &beginError))
        return adminFail(err, status, QStringLiteral("task_delete_tx_failed:%1").arg(beginError.text()), 500);
    {
        // The conflict clause lets a repeated removal succeed: the existing row gets visible=0 and
        // fresh updated_at and removed_at, while created_at, corp_id and tenant_id keep their
        // first values. The two sides are separate rows, so someone who sent a task to himself
        // removes it from each list on its own.
        VyrnStatement hide(db_, QStringLiteral("INSERT INTO task_user_visibility(corp_id, tenant_id, task_pk, user_id, "
                                               "side, visible, created_at, updated_at, removed_at) "
                                               "VALUES(?,?,?,?,?,0,{now},{now},{now}) "
                                               "ON CONFLICT(task_pk, user_id, side) DO UPDATE "
                                               "SET visible=0, updated_at=excluded.updated_at, "
                                               "removed_at=excluded.removed_at"));
        hide->addBindValue(corpId);
        hide->addBindValue(caller.tenantId);
        hide->addBindValue(taskPk);
        hide->addBindValue(caller.userId);
        // The table uses its own words for the sides. Nothing but "send" and "recv" gets this far,
        // so the second branch means "recv".
        hide->addBindValue(side == kSend ? QStringLiteral("sender") : QStringLiteral("receiver"));
        if (!hide.isPrepared() || !hide->exec()) {
            const QString text = hide->lastError().text();
            db_.rollback();
            return adminFail(err, status, QStringLiteral("task_visibility_remove_failed:%1").arg(text), 500);
        }
    }
    if (!db_.commit()) {
        // The text is copied first because the rollback can overwrite the connection's last error;
        // the rollback is there so that the caller's connection is not left inside an open
        // transaction.
        const QString text = db_.lastError().text();
        db_.rollback();
        return adminFail(err, status, QStringLiteral("task_delete_commit_failed:%1").arg(text), 500);
    }
    QJsonObject out;
    out.insert(QStringLiteral("taskId"), taskId);
    out.insert(QStringLiteral("status"), taskStatus);
    out.insert(QStringLiteral("removed"), true);
    out.insert(QStringLiteral("side"), side);
    return out;
}

QJsonObject VyrnAdminService::xferDel(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    // Through the shared lookup an unknown reference answers 404, and so does a task outside stage
    // X; a match ends in the 409 refusal, before any write.
    return taskDelete(caller, body, QStringLiteral("xfer"), err, status);
}

QJsonObject VyrnAdminService::fileSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    int pageIdx = 0;
    int pageRow = 0;
    if (!requireTenantAdminPage(caller, body, &pageIdx, &pageRow, err, status))
        return QJsonObject();

    // Hidden marks in task_user_visibility are not consulted, so files of a task that users
    // removed from their lists still appear here.
    QStringList conditions = {QStringLiteral("t.tenant_id=?")};
    QVariantList binds = {caller.tenantId};
    const QString kw = jsonStringValue(body, QStringLiteral("kw"), QString());
    if (!kw.isEmpty()) {
        conditions << QStringLiteral("({ilike(tf.name, ?, '\\')} OR {ilike(tf.file_id, ?, '\\')} OR "
                                     "{ilike(t.subject, ?, '\\')})");
        // One pattern is bound three times, once per ilike placeholder; a further searched column
        // needs another entry here, after the tenant id that the query names first.
        const QString pattern = likeContainsPattern(kw);
        binds << pattern << pattern << pattern;
    }
    const QString where = conditions.join(QStringLiteral(" AND "));

    VyrnStatement count(
        db_, QStringLiteral("SELECT COUNT(*) FROM task_file tf JOIN task t ON t.id=tf.task_pk WHERE %1").arg(where));
    for (const QVariant& v : binds)
        count->addBindValue(v);
    if (!count.isPrepared() || !count->exec() || !count->next())
        return adminFail(err, status, QStringLiteral("file_count_failed:%1").arg(count->lastError().text()), 500);
    const int total = count->value(0).toInt();

    // The id breaks ties between files with equal created_at; without it such files could swap
    // places between two requests and be shown twice or skipped while paging.
    VyrnStatement page(db_, QStringLiteral("SELECT tf.file_id, tf.name, tf.size, tf.status, t.task_id, t.display_no, "
                                           "t.src_node, t.dst_node, t.subject FROM task_file tf JOIN task t ON "
                                           "t.id=tf.task_pk WHERE %1 ORDER BY tf.created_at DESC, tf.id DESC "
                                           "LIMIT ? OFFSET ?")
                                .arg(where));
    for (const QVariant& v : binds)
        page->addBindValue(v);
    page->addBindValue(pageRow);
    // Pages count from 0: index 2 with 25 rows skips 50. The cast comes before the multiplication
    // because a large index would overflow int, for example 5000000 * 500 = 2500000000.
    page->addBindValue(qint64(pageIdx) * pageRow);
    if (!page.isPrepared() || !page->exec())
        return adminFail(err, status, QStringLiteral("file_query_failed:%1").arg(page->lastError().text()), 500);
    QJsonArray rows;
    while (page->next()) {
        const QString fileId = page->value(0).toString();
        QJsonObject file;
        file.insert(QStringLiteral("id"), fileId);
        file.insert(QStringLiteral("fileId"), fileId);
        file.insert(QStringLiteral("name"), page->value(1).toString());
        file.insert(QStringLiteral("size"), page->value(2).toLongLong());
        file.insert(QStringLiteral("status"), page->value(3).toString());
        file.insert(QStringLiteral("taskId"), page->value(4).toString());
        file.insert(QStringLiteral("displayNo"), page->value(5).toString());
        file.insert(QStringLiteral("srcNode"), page->value(6).toString());
        file.insert(QStringLiteral("dstNode"), page->value(7).toString());
        file.insert(QStringLiteral("subject"), page->value(8).toString());
        rows.append(file);
    }
    return makePageInfo(total, pageIdx, pageRow, rows);
}
