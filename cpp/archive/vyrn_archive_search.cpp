// The archive record routes: the paged search (administrators over the tenant, users over their own sends and
// receipts on this node) and the retry of a failed record.
#include "archive/vyrn_archive.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_statement.h"

#include <QJsonArray>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariantList>

#include <algorithm>

namespace
{

// The first name counts whenever the body has it, whatever its type; the second only in its absence.
QString archiveIdOf(const QJsonObject& body)
{
    return body.contains(QStringLiteral("archiveId")) ? jsonStringValue(body, QStringLiteral("archiveId"), QString())
                                                      : jsonStringValue(body, QStringLiteral("archive_id"), QString());
}

// The second name is tried only when the first is absent. A first name that is present but
// unreadable is not rescued by the second, and the caller gets the unusable value.
int pagingValue(const QJsonObject& body, const QString& key, const QString& fallbackKey, int unusable)
{
    return jsonIntValue(body, body.contains(key) ? key : fallbackKey, unusable);
}

// LIKE pattern with '\' as escape: backslashes first, so that a keyword's own backslash is matched literally.
QString containsPattern(const QString& keyword)
{
    QString escaped = keyword;
    // Order matters here. Were backslashes doubled last, a keyword's "%" would first become "\%"
    // and then "\\%", which matches a literal backslash followed by a live wildcard. As written,
    // "50%_a" becomes "%50\%\_a%".
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    escaped.replace(QLatin1Char('%'), QStringLiteral("\\%"));
    escaped.replace(QLatin1Char('_'), QStringLiteral("\\_"));
    return QLatin1Char('%') + escaped + QLatin1Char('%');
}

// Column order is a contract with recordRow, which reads by position: a column added, removed or
// moved here needs the same change in its names and numbers lists. COALESCE turns NULL text into
// "" and NULL times or counts into 0, so a record that was never archived shows archivedAt 0.
constexpr const char* kRowColumns =
    "archive_id, task_id, COALESCE(display_no,''), file_id, file_name, file_size, src_node, COALESCE(dst_node,''), "
    "COALESCE(src_user,''), COALESCE(dst_user,''), archive_root, COALESCE(archive_rel_path,''), "
    "COALESCE(source_sha256,''), COALESCE(archive_sha256,''), COALESCE(capture_rel_path,''), "
    "COALESCE(capture_sha256,''), COALESCE(captured_at,0), status, COALESCE(error_code,''), "
    "COALESCE(error_message,''), retry_count, COALESCE(trigger_reason,''), created_at, updated_at, "
    "COALESCE(archived_at,0), COALESCE(recovered_at,0), COALESCE(deleted_at,0), COALESCE(deleted_by,0), "
    "COALESCE(delete_reason,'')";

// Turns the current row of a kRowColumns query into the JSON object sent to the client. The query
// must already stand on a row.
QJsonObject recordRow(const QSqlQuery& q)
{
    static const char* const names[] = {
        "archiveId",    "taskId",        "displayNo",      "fileId",        "fileName",    "fileSize",
        "srcNode",      "dstNode",       "srcUser",        "dstUser",       "archiveRoot", "archiveRelPath",
        "sourceSha256", "archiveSha256", "captureRelPath", "captureSha256", "capturedAt",  "status",
        "errorCode",    "errorMessage",  "retryCount",     "triggerReason", "createdAt",   "updatedAt",
        "archivedAt",   "recoveredAt",   "deletedAt",      "deletedBy",     "deleteReason"};
    // Positions in names that go out as JSON numbers, for example 5 for fileSize and 20 for
    // retryCount; the rest go out as strings. Numbers pass through double, so integers are exact
    // up to 2^53.
    static const QList<int> numbers{5, 16, 20, 22, 23, 24, 25, 26, 27};
    QJsonObject row;
    for (int i = 0; i < int(std::size(names)); ++i) {
        const QString name = QLatin1String(names[i]);
        if (numbers.contains(i))
            row.insert(name, double(q.value(i).toLongLong()));
        else
            row.insert(name, q.value(i).toString());
    }
    // Position 17 is the status column. It is compared with the stored text, so a record in any
    // other state, such as "queued" or "failed", is listed but marked as not downloadable.
    row.insert(QStringLiteral("downloadable"), q.value(17).toString() == QLatin1String("success"));
    return row;
}

}  // namespace

// Builds one WHERE clause with its bind list and runs it twice, first to count the matches and
// then to read the requested page. The scope check comes first because it supplies the tenantId
// that the module check and both queries depend on. The retry below also ends here, to return the
// record it changed.
QJsonObject VyrnArchiveService::archiveRecordSrh(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                 int* status)
{
    QString corpId;
    qint64 tenantId = 0;
    if (!resolveArchiveScope(caller, body, &corpId, &tenantId, err, status) ||
        !requireArchiveModule(db, tenantId, err, status))
        return QJsonObject();

    // Pages count from 1, so zero and negative values become page 1. The row count is held to 1
    // through 200, with 20 when the body gives nothing usable.
    const int pageIdx = std::max(1, pagingValue(body, QStringLiteral("pageIdx"), QStringLiteral("page_idx"), 1));
    const int pageRow =
        std::clamp(pagingValue(body, QStringLiteral("pageRow"), QStringLiteral("page_row"), 20), 1, 200);
    const QString keyword = jsonStringValue(body, QStringLiteral("keyword"), QString());
    const QString statusFilter = jsonStringValue(body, QStringLiteral("status"), QString());
    const QString archiveId = archiveIdOf(body);

    // Placeholders are positional: each condition appended must be matched by its values in binds
    // at the same step, in the same order. The tenant condition is always present, so no filter
    // can reach another tenant's records.
    QStringList conditions{QStringLiteral("tenant_id=?")};
    QVariantList binds{tenantId};
    if (caller.role != QLatin1String("admin")) {
        conditions << archiveLocalPartyCondition(QString());
        // Four values for the placeholders of the local party condition: the user and this node,
        // once for each side of the transfer.
        binds << caller.username << config.nodeId << caller.username << config.nodeId;
    }
    if (!statusFilter.isEmpty()) {
        conditions << QStringLiteral("status=?");
        binds << statusFilter;
    }
    if (!archiveId.isEmpty()) {
        conditions << QStringLiteral("archive_id=?");
        binds << archiveId;
    }
    if (!keyword.isEmpty()) {
        // A keyword matches when any of the three columns contains it, hence the same pattern
        // bound three times. A NULL display_no does not hide a row whose task id or file name
        // matches. The doubled backslash in the literal reaches the SQL as a single escape
        // character.
        conditions << QStringLiteral("({ilike(task_id, ?, '\\')} OR {ilike(display_no, ?, '\\')} OR "
                                     "{ilike(file_name, ?, '\\')})");
        const QString pattern = containsPattern(keyword);
        binds << pattern << pattern << pattern;
    }
    const QString where = conditions.join(QStringLiteral(" AND "));

    qint64 total = 0;
    {
        // Counting and reading are separate statements with no transaction opened around them
        // here, so a write in between can make the total differ slightly from the rows returned.
        VyrnStatement q(db, QStringLiteral("SELECT COUNT(*) FROM file_archive_record WHERE ") + where);
        bool ok = q.isPrepared();
        if (ok) {
            for (const QVariant& b : binds)
                q->addBindValue(b);
            ok = q->exec() && q->next();
        }
        if (!ok)
            return refuseJson(err, status,
                              QStringLiteral("archive_record_count_failed:%1").arg(sqliteErrorText(q->lastError())),
                              500);
        total = q->value(0).toLongLong();
    }
    QJsonArray rows;
    {
        // Many records can share one updated_at second; id breaks the tie so that rows keep a
        // fixed order from page to page.
        VyrnStatement q(db, QStringLiteral("SELECT %1 FROM file_archive_record WHERE %2 ORDER BY updated_at DESC, "
                                           "id DESC LIMIT ? OFFSET ?")
                                .arg(QLatin1String(kRowColumns), where));
        bool ok = q.isPrepared();
        if (ok) {
            for (const QVariant& b : binds)
                q->addBindValue(b);
            q->addBindValue(pageRow);
            // Page 3 with 20 rows skips 40. The product is computed in 64 bits because a huge page
            // number times 200 would overflow int.
            q->addBindValue(qint64(pageRow) * (pageIdx - 1));
            ok = q->exec();
        }
        if (!ok)
            return refuseJson(err, status,
                              QStringLiteral("archive_record_query_failed:%1").arg(sqliteErrorText(q->lastError())),
                              500);
        while (q->next())
            rows.append(recordRow(q.query()));
    }
    // The total is capped at the largest int before narrowing, so it cannot wrap to a negative
    // count. A page past the end gives no rows but still the real total.
    return makePageInfo(int(std::min<qint64>(total, std::numeric_limits<int>::max())), pageIdx, pageRow, rows);
}

// Puts a failed record back to "queued" and enqueues its task, for administrators only, then
// answers with the record as the search shows it.
QJsonObject VyrnArchiveService::archiveRecordRetry(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                   int* status)
{
    QString corpId;
    qint64 tenantId = 0;
    if (!requireArchiveAdmin(caller, body, &corpId, &tenantId, err, status) ||
        !requireArchiveModule(db, tenantId, err, status))
        return QJsonObject();
    const QString archiveId = archiveIdOf(body);
    if (archiveId.isEmpty())
        return refuseJson(err, status, QStringLiteral("missing_archive_id"), 400);

    qint64 taskPk = 0;
    {
        VyrnStatement q(db, QStringLiteral("SELECT task_pk FROM file_archive_record WHERE tenant_id=? AND archive_id=? "
                                           "AND status='failed' LIMIT 1"));
        if (!q.isPrepared() || (q->addBindValue(tenantId), q->addBindValue(archiveId), !q->exec()))
            return refuseJson(
                err, status,
                QStringLiteral("archive_record_retry_lookup_failed:%1").arg(sqliteErrorText(q->lastError())), 500);
        // Covers an unknown id, another tenant's record, a record that is not "failed", and one
        // without a task to run again. All get the same 409.
        if (!q->next() || q->value(0).isNull())
            return refuseJson(err, status, QStringLiteral("archive_record_not_retryable"), 409);
        taskPk = q->value(0).toLongLong();
    }

    {
        // The status change and the enqueue belong together: a record left "queued" with no job
        // behind it would wait for nothing. Release is reached only when both have succeeded.
        ArchiveSavepoint savepoint(db, QStringLiteral("archive_record_retry"));
        QString code;
        if (!savepoint.begin(&code))
            return refuseJson(err, status, code, 500);
        {
            // Guarded on "failed": of two retries at once only one changes the row.
            VyrnStatement q(db, QStringLiteral("UPDATE file_archive_record SET status='queued', error_code=NULL, "
                                               "error_message=NULL, retry_count=retry_count+1, "
                                               "archive_started_at=NULL, updated_at=CAST(strftime('%s','now') AS "
                                               "INTEGER) WHERE tenant_id=? AND archive_id=? AND status='failed'"));
            if (!q.isPrepared() || (q->addBindValue(tenantId), q->addBindValue(archiveId), !q->exec()))
                return refuseJson(err, status,
                                  QStringLiteral("archive_record_retry_failed:%1").arg(sqliteErrorText(q->lastError())),
                                  500);
            if (q->numRowsAffected() != 1)
                return refuseJson(err, status, QStringLiteral("archive_record_not_retryable"), 409);
        }
        // Jobs are made per task, not per record, which is why the lookup above fetched task_pk.
        if (!enqueueArchiveTask(taskPk, QStringLiteral("retry"), &code, true))
            return refuseJson(err, status, code, 500);
        if (!savepoint.release(&code))
            return refuseJson(err, status, code, 500);
    }

    // Only the scope and the id are passed on. A status filter of "failed" in the caller's body
    // would otherwise hide the record, which is now "queued".
    const QJsonObject page{{QStringLiteral("corpId"), corpId}, {QStringLiteral("archiveId"), archiveId}};
    // This runs after the release, so an error from the search is reported although the retry
    // itself has gone through.
    return archiveRecordSrh(caller, page, err, status);
}
