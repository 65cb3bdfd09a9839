// The workspace search (a page of full detail objects) and the transfer search of one workspace.
#include "core/vyrn_error_kit.h"
#include "db/vyrn_sql_forms.h"
#include "workspace/vyrn_workspace_internal.h"

#include <QJsonArray>

using workspace_detail::runStatement;

namespace
{

// A LIKE pattern that matches the keyword as a plain substring with ESCAPE '\'.
QString likeSubstring(const QString& keyword)
{
    QString escaped = keyword;
    // The backslash is doubled first, because the later steps add backslashes of their own that
    // must stay single. For example, 50%_a becomes 50\%\_a and is returned as %50\%\_a%, which
    // matches those five characters literally.
    escaped.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    escaped.replace(QLatin1String("%"), QLatin1String("\\%"));
    escaped.replace(QLatin1String("_"), QLatin1String("\\_"));
    return QLatin1Char('%') + escaped + QLatin1Char('%');
}

// Binds by position, so values must follow the order of the question marks in sql. On failure the
// driver's text goes to *dbErr; on success *dbErr is left untouched, which the count in
// workspaceSrh relies on.
bool runBound(QSqlQuery& q, const QString& sql, const QVariantList& values, QString* dbErr)
{
    if (!vyrnPrepare(q, sql)) {
        *dbErr = q.lastError().text();
        return false;
    }
    for (int i = 0; i < values.size(); ++i)
        q.bindValue(i, values.at(i));
    if (!q.exec()) {
        *dbErr = q.lastError().text();
        return false;
    }
    return true;
}

// The statement cache is keyed by const char*, that is by address and not by text, so each
// statement is one named constant that gives the same key at every use.
const char* const kStatusSql = "SELECT status FROM project_workspace WHERE tenant_id=? AND workspace_id=? LIMIT 1";
// DISTINCT counts a task once even when several resource rows of the workspace point to it.
const char* const kTransferCountSql =
    "SELECT COUNT(DISTINCT t.id) FROM project_workspace_resource r JOIN task t ON t.tenant_id=r.tenant_id AND "
    "t.task_id=r.task_id WHERE r.tenant_id=? AND r.workspace_id=? AND r.task_id IS NOT NULL";
// Uses the same join and filters as the count, so the total and the pages describe the same set.
// The IN form yields each task once, and t.id settles equal created_at values so that rows keep
// their order from page to page.
const char* const kTransferPageSql =
    "SELECT t.task_id, t.display_no, t.src_user, t.dst_user, t.dst_type, t.subject, t.stage, t.status, t.file_cnt, "
    "t.total_size, t.created_at FROM task t WHERE t.id IN (SELECT t2.id FROM project_workspace_resource r JOIN "
    "task t2 ON t2.tenant_id=r.tenant_id AND t2.task_id=r.task_id WHERE r.tenant_id=? AND r.workspace_id=? AND "
    "r.task_id IS NOT NULL) ORDER BY t.created_at DESC, t.id DESC LIMIT ? OFFSET ?";

// A NULL column becomes an empty string, so the reply still carries a string under that key.
QString str(const QSqlQuery& q, int i)
{
    return q.value(i).isNull() ? QString() : q.value(i).toString();
}

}  // namespace

// Builds one WHERE clause together with its values, uses both for the count and for the page of
// ids, then builds a detail object for each id. Each condition must append its values in the same
// step, because binding is purely positional. On failure the result is an empty object, with err
// and status set.
QJsonObject VyrnWorkspaceService::workspaceSrh(const AuthUser& caller, const QJsonObject& body, QString* err,
                                               int* status)
{
    QString corpId;
    qint64 tenantId = 0;
    if (!resolveScope(caller, body, &corpId, &tenantId, err, status))
        return QJsonObject();
    QString pageErr;
    const int pageIdx = parsePageIdx(body, &pageErr);
    const int pageRow = parsePageRow(body, &pageErr);
    if (!pageErr.isEmpty()) {
        setErr(err, status, pageErr, 400);
        return QJsonObject();
    }

    QStringList conditions{QStringLiteral("w.tenant_id=?")};
    QVariantList values{tenantId};
    const QJsonValue groupStatus = body.value(QStringLiteral("groupStatus"));
    // A string or number in groupStatus takes precedence, even an empty string, which then means
    // no filter. Only when it is absent or of another type is status read.
    const QString statusFilter = groupStatus.isString() || groupStatus.isDouble()
                                     ? jsonStringValue(body, QStringLiteral("groupStatus"), QString())
                                     : jsonStringValue(body, QStringLiteral("status"), QString());
    if (!statusFilter.isEmpty()) {
        conditions << QStringLiteral("w.status=?");
        values << statusFilter;
    }
    const QString keyword = jsonStringValue(body, QStringLiteral("kw"), QString());
    if (!keyword.isEmpty()) {
        // The clause has two placeholders, so the pattern is appended twice.
        conditions << QStringLiteral("({ilike(w.workspace_id, ?, '\\')} OR {ilike(w.name, ?, '\\')})");
        const QString pattern = likeSubstring(keyword);
        values << pattern << pattern;
    }
    // An admin sees every workspace of the tenant. Others see the ones they own in any status, but
    // the ones they lead or are an active member of only while the workspace is active.
    if (caller.role != QLatin1String("admin")) {
        conditions << QStringLiteral(
            "(w.owner_user_id=? OR (w.status='active' AND (w.leader_user_id=? OR EXISTS(SELECT 1 FROM "
            "project_workspace_member m WHERE m.tenant_id=w.tenant_id AND m.workspace_id=w.workspace_id AND "
            "m.user_id=? AND m.status='active'))))");
        values << caller.userId << caller.userId << caller.userId;
    }
    const QString where = conditions.join(QStringLiteral(" AND "));

    QString dbErr;
    qint64 total = 0;
    {
        QSqlQuery q(db);
        if (!runBound(q, QStringLiteral("SELECT COUNT(*) FROM project_workspace w WHERE ") + where, values, &dbErr) ||
            !q.next()) {
            // An empty dbErr means the statement ran but gave no row, so the text is taken from
            // the query itself.
            if (dbErr.isEmpty())
                dbErr = q.lastError().text();
            setErr(err, status, QStringLiteral("workspace_count_failed:") + dbErr, 500);
            return QJsonObject();
        }
        total = q.value(0).toLongLong();
    }
    QStringList ids;
    {
        QSqlQuery q(db);
        QVariantList pageValues = values;
        // LIMIT and OFFSET come last in the SQL, so their values go at the end of a copy. Pages
        // count from zero: index 3 with 20 rows skips 60. Widening before multiplying avoids int
        // overflow.
        pageValues << pageRow << qint64(pageIdx) * qint64(pageRow);
        if (!runBound(q,
                      QStringLiteral("SELECT w.workspace_id FROM project_workspace w WHERE ") + where +
                          QStringLiteral(" ORDER BY w.created_at DESC, w.id DESC LIMIT ? OFFSET ?"),
                      pageValues, &dbErr)) {
            setErr(err, status, QStringLiteral("workspace_query_failed:") + dbErr, 500);
            return QJsonObject();
        }
        // The ids are collected first, so this query is gone before the detail builder runs its
        // own.
        while (q.next())
            ids << q.value(0).toString();
    }
    QJsonArray rows;
    for (const QString& id : ids) {
        QString buildErr;
        int buildStatus = 200;
        const QJsonObject detail = buildWorkspaceDetail(caller, corpId, tenantId, id, &buildErr, &buildStatus);
        // One failed detail fails the whole search with that detail's error and status, instead of
        // returning a shorter page.
        if (!buildErr.isEmpty()) {
            setErr(err, status, buildErr, buildStatus);
            return QJsonObject();
        }
        rows.append(detail);
    }
    // A total above the int range is reported as 2147483647 instead of wrapping.
    return makePageInfo(int(qMin<qint64>(total, std::numeric_limits<int>::max())), pageIdx, pageRow, rows);
}

// Checks run in order: target, view right, active status, then paging. A caller without the view
// right is thus refused before learning the workspace's status.
QJsonObject VyrnWorkspaceService::workspaceTransferSrh(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                       int* status)
{
    QString corpId;
    qint64 tenantId = 0;
    QString workspaceId;
    if (!resolveWorkspaceTarget(caller, body, &corpId, &tenantId, &workspaceId, err, status))
        return QJsonObject();
    if (!canViewWorkspace(caller, tenantId, workspaceId, err, status))
        return QJsonObject();
    QString dbErr;
    QSqlQuery* s = runStatement(*statements, kStatusSql, {tenantId, workspaceId}, &dbErr);
    if (!s) {
        setErr(err, status, QStringLiteral("workspace_status_lookup_failed:") + dbErr, 500);
        return QJsonObject();
    }
    if (!s->next()) {
        setErr(err, status, QStringLiteral("not_found"), 404);
        return QJsonObject();
    }
    // The status is copied out before finish(), which releases the result and leaves the statement
    // ready to be bound again.
    const QString wsStatus = s->value(0).toString();
    s->finish();
    if (wsStatus != QLatin1String("active")) {
        setErr(err, status, workspaceStateError(wsStatus), 409);
        return QJsonObject();
    }
    QString pageErr;
    const int pageIdx = parsePageIdx(body, &pageErr);
    const int pageRow = parsePageRow(body, &pageErr);
    if (!pageErr.isEmpty()) {
        setErr(err, status, pageErr, 400);
        return QJsonObject();
    }
    QSqlQuery* c = runStatement(*statements, kTransferCountSql, {tenantId, workspaceId}, &dbErr);
    if (!c || !c->next()) {
        // Without a statement, dbErr already holds the reason; otherwise the failure came from
        // fetching the row.
        if (c)
            dbErr = c->lastError().text();
        setErr(err, status, QStringLiteral("workspace_transfer_count_failed:") + dbErr, 500);
        return QJsonObject();
    }
    const qint64 total = c->value(0).toLongLong();
    c->finish();
    QSqlQuery* p = runStatement(*statements, kTransferPageSql,
                                {tenantId, workspaceId, pageRow, qint64(pageIdx) * qint64(pageRow)}, &dbErr);
    if (!p) {
        setErr(err, status, QStringLiteral("workspace_transfer_query_failed:") + dbErr, 500);
        return QJsonObject();
    }
    QJsonArray rows;
    while (p->next()) {
        QJsonObject r;
        r.insert(QStringLiteral("taskId"), str(*p, 0));
        r.insert(QStringLiteral("displayNo"), str(*p, 1));
        r.insert(QStringLiteral("srcUser"), str(*p, 2));
        r.insert(QStringLiteral("dstUser"), str(*p, 3));
        r.insert(QStringLiteral("dstType"), str(*p, 4));
        r.insert(QStringLiteral("subject"), str(*p, 5));
        r.insert(QStringLiteral("stage"), str(*p, 6));
        r.insert(QStringLiteral("status"), str(*p, 7));
        r.insert(QStringLiteral("fileCnt"), p->value(8).toInt());
        // JSON numbers are doubles here, exact for whole values up to 2^53.
        r.insert(QStringLiteral("totalSize"), double(p->value(9).toLongLong()));
        r.insert(QStringLiteral("createdAt"), double(p->value(10).toLongLong()));
        rows.append(r);
    }
    return makePageInfo(int(qMin<qint64>(total, std::numeric_limits<int>::max())), pageIdx, pageRow, rows);
}
