/*
 * Builds the JSON rows and pages that describe library files. A search turns the caller's scope
 * and keyword into conditions with matching binds, and the paging step counts, lists the row ids
 * and calls back for each id. That callback reads the file row, then adds the state of its newest
 * upload task, the task's scan record and the pipeline summary. The statements share one
 * connection, so each result is copied out and finished before the next step runs. Failures travel
 * up through the err and status pointers, and a non-empty error text is what marks a row as
 * failed.
 */
#include "library/vyrn_library_records.h"

#include "audit/vyrn_audit.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_statement.h"
#include "org/vyrn_tenant_scope.h"
#include "security/vyrn_security_pipeline.h"
#include "upload/vyrn_upload_hash.h"

#include <QJsonValue>
#include <QSqlError>
#include <QStringList>
#include <QVariantList>

#include <cmath>
#include <limits>

namespace
{

// Lets callers pass a null status when they only want the error text.
void setStatus(int* status, int value)
{
    if (status)
        *status = value;
}

}  // namespace

// Driven from the task file's own index and the task's primary key; the ordered join keeps SQLite's planner from
// starting at the task side, which would walk every task of the tenant for each row.
const char kLibraryUploadTaskSql[] =
    "SELECT t.task_id, tf.id, tf.status, COALESCE(tf.error_code,''), tf.chunk_fin_cnt, tf.chunk_cnt, tf.chunk_size, "
    "tf.chunk_bitmap, tf.hash_scheme, tf.manifest_state FROM task_file tf {ordered_join} task t ON t.id=tf.task_pk "
    "WHERE tf.file_id=? AND t.tenant_id=? AND t.dst_type='library' ORDER BY t.created_at DESC, t.id DESC LIMIT 1";

const char kLibraryScanRecordSql[] =
    "SELECT COALESCE(status,''), COALESCE(reason_code,''), COALESCE(safe_user_reason,'') FROM antivirus_scan_record "
    "WHERE tenant_id=? AND target_type='task_file' AND file_pk=? ORDER BY updated_at DESC, id DESC LIMIT 1";

// Cuts toward zero, so 2.9 gives 2 and -2.9 gives -2. A number sent as a string, such as "20", is
// not converted and gives the default.
qint64 jsonNumberMember(const QJsonObject& body, const QString& key, qint64 def)
{
    const QJsonValue v = body.value(key);
    if (!v.isDouble())
        return def;
    const double d = std::trunc(v.toDouble());
    // Infinity and NaN take the default here, before the range checks, so they never become the
    // largest or smallest value.
    if (!std::isfinite(d))
        return def;
    // As a double this literal rounds up to 2^63, one more than qint64 can hold, so the comparison
    // must include equality. Converting an out-of-range double to an integer is undefined
    // behaviour, which is why both ends are handled before the cast.
    if (d >= 9223372036854775807.0)
        return std::numeric_limits<qint64>::max();
    if (d <= -9223372036854775808.0)
        return std::numeric_limits<qint64>::min();
    return qint64(d);
}

// The row must already hold its status key, since the resumable, restart and ready flags are
// derived from it. After a false return the row may be partly filled, because the last lookup runs
// after most keys are inserted; libraryFileRowObject drops the row in that case.
bool addLibraryUploadStateTo(const VyrnConfig& config, const QSqlDatabase& db, qint64 tenantId, const QString& fileId,
                             QJsonObject& row, QString* err)
{
    VyrnStatement task(db, QString::fromLatin1(kLibraryUploadTaskSql));
    task->addBindValue(fileId);
    task->addBindValue(tenantId);
    if (!task.isPrepared() || !task->exec()) {
        setErr(err, QStringLiteral("file_library_upload_state_failed:") + sqliteErrorText(task->lastError()));
        return false;
    }
    // A file without a library task keeps its plain row, so readers must expect all the upload
    // keys to be absent together.
    if (!task->next())
        return true;
    const QString taskId = task->value(0).toString();
    const qint64 taskFilePk = task->value(1).toLongLong();
    const QString fileTaskStatus = task->value(2).toString();
    const QString fileErrorCode = task->value(3).toString();
    const qint64 chunkFinCnt = task->value(4).toLongLong();
    const qint64 chunkCnt = task->value(5).toLongLong();
    const qint64 chunkSize = task->value(6).toLongLong();
    const QByteArray bitmap = task->value(7).toByteArray();
    const QString hashScheme = task->value(8).toString();
    const QString manifestState = task->value(9).toString();
    task->finish();

    // The newest scan record of the task file feeds the security keys.
    VyrnStatement scan(db, QString::fromLatin1(kLibraryScanRecordSql));
    scan->addBindValue(tenantId);
    scan->addBindValue(taskFilePk);
    if (!scan.isPrepared() || !scan->exec()) {
        setErr(err, QStringLiteral("file_library_upload_state_failed:") + sqliteErrorText(scan->lastError()));
        return false;
    }
    // These stay empty when the task file has no scan record; the three keys are still inserted
    // below.
    QString securityStatus, securityReasonCode, securityReason;
    if (scan->next()) {
        securityStatus = scan->value(0).toString();
        securityReasonCode = scan->value(1).toString();
        securityReason = scan->value(2).toString();
    }
    scan->finish();

    const QJsonArray missing = missingChunkIndexes(bitmap, chunkCnt);
    row.insert(QStringLiteral("taskId"), taskId);
    // As text the id keeps every digit in clients that hold JSON numbers as doubles, which are
    // exact only up to 9007199254740992.
    row.insert(QStringLiteral("taskFilePk"), QString::number(taskFilePk));
    row.insert(QStringLiteral("fileTaskStatus"), fileTaskStatus);
    row.insert(QStringLiteral("fileErrorCode"), fileErrorCode);
    row.insert(QStringLiteral("chunkFinCnt"), QJsonValue(chunkFinCnt));
    row.insert(QStringLiteral("chunkCnt"), QJsonValue(chunkCnt));
    row.insert(QStringLiteral("chunkSize"), QJsonValue(chunkSize));
    row.insert(QStringLiteral("hashScheme"), hashScheme);
    row.insert(QStringLiteral("manifestState"), manifestState);
    row.insert(QStringLiteral("missingChunks"), missing);
    row.insert(QStringLiteral("missingChunkCnt"), QJsonValue(qint64(missing.size())));
    // Without the first test a task with no chunks would count as complete, since 0 >= 0. With 5
    // chunks, 4 finished gives false and 5 gives true.
    row.insert(QStringLiteral("uploadComplete"), chunkCnt > 0 && chunkFinCnt >= chunkCnt);

    const QString rowStatus = row.value(QStringLiteral("status")).toString();
    // Open means that the library row is still uploading and at least one chunk is missing. Once
    // the list of missing chunks is empty, both flags below are false.
    const bool open = rowStatus == QLatin1String("uploading") && !missing.isEmpty();
    const bool restart =
        open && hashScheme == QLatin1String("chunk-merkle-v1") && manifestState == QLatin1String("building");
    // The two flags are never true together. With chunks 2 and 5 missing, a chunk-merkle-v1 file
    // whose manifest is still building must restart; with any other scheme or manifest state it
    // can resume.
    row.insert(QStringLiteral("uploadRestartRequired"), restart);
    row.insert(QStringLiteral("uploadResumable"), open && !restart);
    row.insert(QStringLiteral("securityStatus"), securityStatus);
    row.insert(QStringLiteral("securityReasonCode"), securityReasonCode);
    row.insert(QStringLiteral("securityReason"), securityReason);
    // Follows the status of the library row, not that of the task file, so a finished upload alone
    // does not make it true.
    row.insert(QStringLiteral("contentReady"), rowStatus == QLatin1String("ready"));

    // The task and its file found again (a concurrent change may have taken them away): a primary-key read.
    VyrnStatement again(db, QStringLiteral("SELECT t.id FROM task_file tf {ordered_join} task t ON t.id=tf.task_pk "
                                           "WHERE tf.id=? AND t.tenant_id=? AND t.dst_type='library' AND t.task_id=?"));
    again->addBindValue(taskFilePk);
    again->addBindValue(tenantId);
    again->addBindValue(taskId);
    if (!again.isPrepared() || !again->exec()) {
        setErr(err, QStringLiteral("file_library_security_pipeline_failed:") + sqliteErrorText(again->lastError()));
        return false;
    }
    // If the task is gone by now, the row still succeeds with the keys added so far and only
    // securityPipeline is left out.
    if (!again->next())
        return true;
    const qint64 taskPk = again->value(0).toLongLong();
    again->finish();
    row.insert(QStringLiteral("securityPipeline"),
               VyrnSecurityPipelineService(config, db).pipelineSummary(taskPk, taskFilePk));
    return true;
}

// The row number alone selects the row: neither caller nor tenant is checked, and deleted rows are
// returned too. Whoever supplies the id must have settled access first, as searchLibraryFiles does
// through its conditions.
QJsonObject libraryFileRowObject(const VyrnConfig& config, const QSqlDatabase& db, qint64 rowId, QString* err,
                                 int* status)
{
    VyrnStatement q(db, QStringLiteral("SELECT id, corp_id, tenant_id, file_id, owner_user_id, owner_username, name, "
                                       "size, sha256, COALESCE(mime_type,''), storage_backend, "
                                       "COALESCE(storage_key,''), status, created_at, updated_at "
                                       "FROM file_library WHERE id=?"));
    q->addBindValue(rowId);
    if (!q.isPrepared() || !q->exec())
        return refuseJson(err, status, QStringLiteral("file_library_row_failed:") + sqliteErrorText(q->lastError()),
                          500);
    if (!q->next())
        return refuseJson(err, status, QStringLiteral("file_not_found"), 404);

    const QString fileId = q->value(3).toString();
    const QString sha256 = q->value(8).toString();
    const qint64 tenantId = q->value(2).toLongLong();
    QJsonObject row;
    row.insert(QStringLiteral("id"), fileId);
    row.insert(QStringLiteral("fileId"), fileId);
    row.insert(QStringLiteral("corpId"), q->value(1).toString());
    row.insert(QStringLiteral("ownerUserId"), QString::number(q->value(4).toLongLong()));
    row.insert(QStringLiteral("ownerUsername"), q->value(5).toString());
    row.insert(QStringLiteral("name"), q->value(6).toString());
    row.insert(QStringLiteral("size"), QJsonValue(q->value(7).toLongLong()));
    row.insert(QStringLiteral("sha256"), sha256);
    row.insert(QStringLiteral("hash"), base58FromSha256Hex(sha256));
    row.insert(QStringLiteral("mimeType"), q->value(9).toString());
    row.insert(QStringLiteral("storageBackend"), q->value(10).toString());
    row.insert(QStringLiteral("storageKey"), q->value(11).toString());
    row.insert(QStringLiteral("status"), q->value(12).toString());
    row.insert(QStringLiteral("createdAt"), QJsonValue(q->value(13).toLongLong()));
    row.insert(QStringLiteral("updatedAt"), QJsonValue(q->value(14).toLongLong()));
    // Everything needed has been copied, and the upload state lookups below use the same
    // connection.
    q->finish();

    // The error text is already set by the callee; only the status is added here, and the
    // half-built row is not returned.
    if (!addLibraryUploadStateTo(config, db, tenantId, fileId, row, err)) {
        setStatus(status, 500);
        return {};
    }
    return row;
}

bool libraryTenantCorpFromBody(const VyrnConfig& config, const AuthUser& caller, const QJsonObject& body,
                               QString* corpId, QString* err, int* status)
{
    VyrnTenantScope scope;
    if (!tenantScopeFromBody(config, caller, body, &scope, err, status))
        return false;
    // Written only on success, so after a refusal the caller's string is unchanged.
    if (corpId)
        *corpId = scope.corpId;
    return true;
}

QJsonObject searchLibraryFiles(const VyrnConfig& config, const QSqlDatabase& db, const AuthUser& caller,
                               const QJsonObject& body, QString* err, int* status)
{
    QString corpId;
    if (!libraryTenantCorpFromBody(config, caller, body, &corpId, err, status))
        return {};
    qint64 pageIdx = jsonNumberMember(body, QStringLiteral("pageIdx"), 0);
    qint64 pageRow = jsonNumberMember(body, QStringLiteral("pageRow"), 20);

    // Conditions and binds grow in step: each question mark needs its value appended in the same
    // order. Tenant and deleted filters apply to everyone, while the owner filter is added for
    // callers who are not admins.
    QStringList where{QStringLiteral("tenant_id=?"), QStringLiteral("status!='deleted'")};
    QVariantList binds{caller.tenantId};
    if (caller.role != QLatin1String("admin")) {
        where << QStringLiteral("owner_user_id=?");
        binds << caller.userId;
    }
    const QString kw = jsonStringValue(body, QStringLiteral("kw"), QString());
    if (!kw.isEmpty()) {
        where << QStringLiteral("({ilike(name, ?, '\\')} OR {ilike(sha256, ?, '\\')} OR {ilike(file_id, ?, '\\')})");
        const QString pattern = likeContainsPattern(kw);
        // The keyword condition has three question marks, for name, sha256 and file_id, so the
        // same pattern is bound three times.
        binds << pattern << pattern << pattern;
    }
    return newestFirstPage(
        db, QStringLiteral("file_library"), where.join(QStringLiteral(" AND ")), binds, pageIdx, pageRow,
        QStringLiteral("file_library_count_failed:"), QStringLiteral("file_library_query_failed:"),
        [&](qint64 id, QString* rowErr, int* rowStatus) {
            return libraryFileRowObject(config, db, id, rowErr, rowStatus);
        },
        err, status);
}

// Table and conditions are pasted into the SQL as text, so they must be built from fixed strings,
// with user values passed only through binds. The same binds serve both the count and the list.
QJsonObject newestFirstPage(const QSqlDatabase& db, const QString& table, const QString& conditions,
                            const QVariantList& binds, qint64 pageIdx, qint64 pageRow, const QString& countFailure,
                            const QString& queryFailure,
                            const std::function<QJsonObject(qint64 id, QString* err, int* status)>& rowObject,
                            QString* err, int* status)
{
    VyrnStatement count(db, QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2").arg(table, conditions));
    for (const QVariant& v : binds)
        count->addBindValue(v);
    if (!count.isPrepared() || !count->exec() || !count->next())
        return refuseJson(err, status, countFailure + sqliteErrorText(count->lastError()), 500);
    const qint64 total = count->value(0).toLongLong();
    count->finish();

    // The lower bound of 1 must be in place before the division below, and it also keeps a
    // negative LIMIT, which SQLite reads as no limit, from reaching the statement.
    pageRow = std::clamp<qint64>(pageRow, 1, 200);
    pageIdx = std::max<qint64>(pageIdx, 0);
    // Far pages stay within 64 bits; the page size is bound, never formatted into the statement.
    const qint64 offset =
        pageIdx > std::numeric_limits<qint64>::max() / pageRow ? std::numeric_limits<qint64>::max() : pageIdx * pageRow;
    VyrnStatement list(db, QStringLiteral("SELECT id FROM %1 WHERE %2 ORDER BY created_at DESC, id DESC "
                                          "LIMIT ? OFFSET ?")
                               .arg(table, conditions));
    for (const QVariant& v : binds)
        list->addBindValue(v);
    // These two come last because LIMIT and OFFSET follow the conditions in the statement.
    list->addBindValue(pageRow);
    list->addBindValue(offset);
    if (!list.isPrepared() || !list->exec())
        return refuseJson(err, status, queryFailure + sqliteErrorText(list->lastError()), 500);
    // The ids are collected and the list finished before any row is built, because each row object
    // may run several statements of its own on this connection.
    QList<qint64> ids;
    while (list->next())
        ids << list->value(0).toLongLong();
    list->finish();

    // One failing row fails the whole page: never a partial page.
    QJsonArray rows;
    for (qint64 id : ids) {
        QString rowErr;
        int rowStatus = 200;
        const QJsonObject row = rowObject(id, &rowErr, &rowStatus);
        // The callback signals failure through its error text alone; an empty object without one
        // would be added as a normal row.
        if (!rowErr.isEmpty())
            return refuseJson(err, status, rowErr, rowStatus);
        rows.append(row);
    }
    // The page info takes int values, so a larger total or page index is reported as 2147483647
    // instead of wrapping. The offset above was computed from the uncapped index.
    constexpr qint64 intMax = std::numeric_limits<int>::max();
    return makePageInfo(int(std::min(total, intMax)), int(std::min(pageIdx, intMax)), int(pageRow), rows);
}
