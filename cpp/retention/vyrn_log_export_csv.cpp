// The task-log CSV file: a tenant's send tasks that match a task-log filter, newest first, each followed by the
// rows of its ledger timeline. Every source is bounded by the high-water ids recorded when the export was queued,
// and all reads run in one read transaction on the service's connection, so a file holds only what existed then.
#include "admin/vyrn_task_log_filter.h"
#include "db/vyrn_sql_forms.h"
#include "retention/vyrn_export_jobs.h"
#include "retention/vyrn_retention_service.h"

#include "admin/vyrn_task_ledger.h"
#include "core/vyrn_error_kit.h"
#include "core/vyrn_file_modes.h"
#include "core/vyrn_save_file.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QMap>
#include <QSaveFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

#include <cerrno>
#include <functional>

namespace
{

// Tasks read by one statement. A page is held in memory whole, so this bounds the task rows kept
// at once, and a page shorter than this tells writeTasks that it was the last.
constexpr int kPageSize = 500;
// 1 MiB. The size is tested after each whole task, so the buffer can pass this limit by up to one
// task's rows before it goes to the file.
constexpr int kWriteBufferBytes = 1 << 20;

// The 21 names stand in the order of the fields array, so column n here is index n-1 in writeTask.
// Adding or moving a column means changing the array sizes, the indexes and appendRow's loop as
// well.
const char kLogCsvHeader[] = "任务编号,序号,任务时间,发送地址,接收方,接收地址,标题,文件数量,总大小,事件序号,事件时间,"
                             "操作者,记录类别,事件,状态,来源,文件编号,说明,原因,哈希,对象投递作业编号\r\n";

// Holds the replacement for buildTaskLedger. Returning a reference lets the setter and writeTask
// share one object; while it is empty, writeTask builds the ledger from the database.
std::function<QJsonObject(qint64, const QString&, QString*)>& ledgerOverride()
{
    static std::function<QJsonObject(qint64, const QString&, QString*)> hook;
    return hook;
}

// One task of a page, as the file shows it.
struct LogTaskRow {
    // With createdAt, the row's place in the sort order. The last row of a page hands both to the
    // condition of the next page.
    qint64 id = 0;
    qint64 createdAt = 0;
    QString taskId;
    QString fields[9];  // columns 1 to 9
    QString hashes;     // column 20
};

// A value that is absent or not a string gives an empty column; a number under one of these keys
// is not turned into text.
QString entryText(const QJsonObject& entry, const char* key)
{
    const QJsonValue v = entry.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}

// The array's size is part of the parameter type, so passing another number of columns does not
// compile. Each field is quoted before the separators go in, so a comma inside a title does not
// shift the columns after it.
void appendRow(QByteArray* out, const QString (&fields)[21])
{
    for (int i = 0; i < 21; ++i) {
        if (i > 0)
            *out += ',';
        *out += csvField(fields[i]).toUtf8();
    }
    *out += "\r\n";
}

// The task query of one page; the keyset condition only from the second page on.
QString pageSql(const QString& where, bool keyset)
{
    // taskRowFrom reads these columns by number, from 0 for t.id to 13 for the hashes. For each
    // file the server's hash wins and the client's is used when that is empty. The part in braces
    // is not plain SQL, so the text has to go through vyrnPrepare.
    QString sql = QStringLiteral(
        "SELECT t.id, t.task_id, COALESCE(t.display_no,''), t.created_at, COALESCE(t.src_user,''), "
        "COALESCE(t.src_node,''), COALESCE(t.dst_user,''), COALESCE(t.dst_node,''), COALESCE(t.dst_type,''), "
        "COALESCE(t.dst_address,''), COALESCE(t.subject,''), t.file_cnt, t.total_size, "
        "(SELECT {group_concat(h, ';', file_pk)} FROM (SELECT LOWER(CASE WHEN COALESCE(tf.sha256_server,'')<>'' "
        "THEN tf.sha256_server ELSE COALESCE(tf.sha256_client,'') END) AS h, tf.id AS file_pk FROM task_file tf "
        "WHERE tf.task_pk=t.id AND tf.id<=? ORDER BY tf.id) AS hashes) "
        "FROM task t WHERE ");
    // An empty filter becomes 1=1, so that the conditions added below can begin with AND.
    sql += where.isEmpty() ? QStringLiteral("1=1") : where;
    sql += QStringLiteral(" AND t.id<=?");
    // Continues right after the previous page's last row. If that row has created_at 1000 and id
    // 42, the page takes tasks older than 1000 and, among those at exactly 1000, ids below 42.
    // Tasks that share a second are thus neither repeated nor skipped at a page border.
    if (keyset)
        sql += QStringLiteral(" AND (t.created_at<? OR (t.created_at=? AND t.id<?))");
    // The id settles ties between equal times. Without it the order inside one second would be
    // undefined, and the keyset condition could drop or repeat rows.
    sql += QStringLiteral(" ORDER BY t.created_at DESC, t.id DESC LIMIT ?");
    return sql;
}

// Opens the file's temporary copy beside its final name, readable by the owner alone.
bool openExportFile(const QString& exportDir, QSaveFile& file, QString* err)
{
    if (!file.open(QIODevice::WriteOnly)) {
        // Copied at once, because a later call may overwrite errno before exportWriteFailure gets
        // it.
        const int openErrno = errno;
        return fail(err, exportWriteFailure(openErrno, exportDir, 0,
                                            QStringLiteral("log_export_file_open_failed:") + file.errorString()));
    }
    // Set on the temporary file, so the export is never readable by others, not even before the rename.
    if (!file.setPermissions(kExportFilePermissions)) {
        file.cancelWriting();
        return fail(err, QStringLiteral("log_export_file_open_failed:") + file.errorString());
    }
    return true;
}

// Turns the current row of a pageSql result into the first nine columns and the hash column.
// Values are fetched by position, so a change to the SELECT list has to be made here too.
LogTaskRow taskRowFrom(const QSqlQuery& q)
{
    LogTaskRow row;
    row.id = q.value(0).toLongLong();
    row.taskId = q.value(1).toString();
    row.createdAt = q.value(3).toLongLong();
    const QString srcUser = q.value(4).toString();
    const QString srcNode = q.value(5).toString();
    const QString dstUser = q.value(6).toString();
    const QString dstNode = q.value(7).toString();
    const bool email = q.value(8).toString() == QLatin1String("email");
    const QString dstAddress = q.value(9).toString();
    row.fields[0] = row.taskId;
    row.fields[1] = q.value(2).toString();
    // Shown in the machine's local time zone, whereas the stamp in the file's name is UTC.
    row.fields[2] = QDateTime::fromSecsSinceEpoch(row.createdAt).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    row.fields[3] = userNodeLabel(srcUser, srcNode);
    row.fields[4] = email ? QStringLiteral("邮箱") : dstNode;
    // A stored address comes first. Without one an email task shows the bare dst_user, and other
    // tasks show the joined label: user u1 on node n7 gives u1@n7.
    row.fields[5] = !dstAddress.isEmpty() ? dstAddress : email ? dstUser : userNodeLabel(dstUser, dstNode);
    row.fields[6] = q.value(10).toString();
    row.fields[7] = QString::number(q.value(11).toLongLong());
    row.fields[8] = QString::number(q.value(12).toLongLong());
    // Blanks and repeats are dropped here, so the column can hold fewer hashes than the task has
    // files.
    row.hashes = joinHashesBase58(q.value(13).toString().split(QLatin1Char(';')));
    return row;
}

// One export's writing inside its read transaction: the pages of tasks, each task's rows into the buffer, the
// buffer into the file when it is full, and the job's progress. Every failure rolls the transaction back and
// cancels the file.
class LogCsvWriter
{
    // Where the previous page ended: the keyset of the next page's condition.
    struct PageKey {
        // False until a first page has been written. It selects the statement without the keyset
        // condition and keeps readPage from binding values that have no placeholder there.
        bool set = false;
        qint64 createdAt = 0;
        qint64 id = 0;
    };

  public:
    // Apart from tenantId the arguments are kept as references, so they have to outlive the
    // writer. The caller must have begun the transaction: the writer only ends it, in commit or
    // rollBack.
    LogCsvWriter(const QSqlDatabase& db, qint64 tenantId, const QJsonObject& snapshot, const QString& exportDir,
                 QSaveFile& file, const std::function<bool(QString* err)>& progress)
        : db(db), tenantId(tenantId), snapshot(snapshot), exportDir(exportDir), file(file), progress(progress)
    {
        // The extra 64 KiB is room for the task that carries the buffer past the flush limit.
        buffer.reserve(kWriteBufferBytes + 65536);
        // The header takes the same way as the rows, so an export that matches no task still
        // yields a file with its header line.
        buffer += kLogCsvHeader;
    }

    // Reads a page, writes each of its tasks, flushes and reports progress after every task, then
    // moves the key to the page's last row. When this returns false, the step that failed has
    // already rolled back and cancelled the file, so the caller has nothing to undo.
    bool writeTasks(const QString& where, const QVariantList& binds, QString* err)
    {
        // Two statements, because the first page has no key and its SQL lacks the three keyset
        // placeholders. Both are prepared once and executed again for later pages where needed.
        QSqlQuery firstPage(db);
        QSqlQuery nextPage(db);
        firstPage.setForwardOnly(true);
        nextPage.setForwardOnly(true);
        if (!vyrnPrepare(firstPage, pageSql(where, false)) || !vyrnPrepare(nextPage, pageSql(where, true)))
            return failRolledBack(QStringLiteral("log_export_query_failed:") +
                                      (firstPage.lastError().isValid() ? firstPage : nextPage).lastError().text(),
                                  err);
        QList<LogTaskRow> page;
        page.reserve(kPageSize);
        PageKey previous;
        // The first report falls due a full interval after this point, not at the first task.
        lastProgressAt = progress ? exportProgressNow() : 0;
        for (;;) {
            QSqlQuery& q = previous.set ? nextPage : firstPage;
            if (!readPage(q, binds, previous, &page, err))
                return false;
            // Reached when nothing matches, or when the total is a multiple of the page size: 1000
            // tasks give two full pages and then an empty third.
            if (page.isEmpty())
                break;
            for (const LogTaskRow& task : page) {
                if (!writeTask(task, err) || !flushIfFull(err) || !reportProgress(err))
                    return false;
            }
            taskCount += page.size();
            // With 1200 tasks the pages hold 500, 500 and 200, and the short one ends the loop
            // without a further query.
            if (page.size() < kPageSize)
                break;
            previous = {true, page.last().createdAt, page.last().id};
        }
        return true;
    }

    // The snapshot's end, then the rest of the buffer and the file's rename over its final name.
    bool commit(QSqlQuery& tx, QString* err)
    {
        // All reads are done, so the transaction ends before the remaining disk work. From here on
        // a failure has only the file to cancel and no transaction to roll back.
        if (!tx.exec(QStringLiteral("COMMIT")))
            return failRolledBack(QStringLiteral("log_export_snapshot_commit_failed:") + tx.lastError().text(), err);
        if (!buffer.isEmpty() && file.write(buffer) != buffer.size()) {
            const int writeErrno = errno;
            const QString text = file.errorString();
            file.cancelWriting();
            return fail(err, exportWriteFailure(writeErrno, exportDir, buffer.size(),
                                                QStringLiteral("log_export_file_commit_failed:") + text));
        }
        // Up to this call the rows exist only in the temporary copy, so an export that failed
        // earlier leaves no partial file under the final name.
        if (!commitSaveFile(file)) {
            const int commitErrno = errno;
            return fail(err, exportWriteFailure(commitErrno, exportDir, 0,
                                                QStringLiteral("log_export_file_commit_failed:") + file.errorString()));
        }
        return true;
    }

    // The result of ROLLBACK is not looked at: the export has failed already, and the caller is to
    // get the first error.
    void rollBack()
    {
        QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
        file.cancelWriting();
    }

    // The text is built before the call, so it still describes the original failure after the
    // rollback has run its own statement.
    bool failRolledBack(const QString& text, QString* err)
    {
        rollBack();
        return fail(err, text);
    }

    qint64 taskCount = 0;
    // At least taskCount after a full run, since a task without ledger entries still gets one row.
    // The header line is not counted.
    qint64 rowCount = 0;
    // Rows for each text of the source column, summary rows included. Rows without a source are
    // counted under the empty key, so the counts add up to rowCount.
    QMap<QString, qint64> sourceCounts;

  private:
    // One page of tasks, read whole and its statement finished before the ledgers use the same connection.
    bool readPage(QSqlQuery& q, const QVariantList& binds, const PageKey& previous, QList<LogTaskRow>* page,
                  QString* err)
    {
        // Values are bound by position and have to follow the placeholders in pageSql: the file
        // limit inside the subquery, the filter's values, the task limit, the keyset and the page
        // size.
        q.addBindValue(jsonInt64OrZero(snapshot, QStringLiteral("taskFileHighWaterId")));
        for (const QVariant& v : binds)
            q.addBindValue(v);
        q.addBindValue(jsonInt64OrZero(snapshot, QStringLiteral("taskHighWaterId")));
        if (previous.set) {
            // Bound twice because the keyset condition names created_at twice, once for older
            // tasks and once for the tie.
            q.addBindValue(previous.createdAt);
            q.addBindValue(previous.createdAt);
            q.addBindValue(previous.id);
        }
        q.addBindValue(kPageSize);
        if (!q.exec())
            return failRolledBack(QStringLiteral("log_export_query_failed:") + q.lastError().text(), err);
        page->clear();
        while (q.next())
            page->append(taskRowFrom(q));
        // next() also returns false when a read fails midway. Without this test a broken read
        // would pass for a short last page and the file would end early without an error.
        if (q.lastError().isValid())
            return failRolledBack(QStringLiteral("log_export_query_failed:") + q.lastError().text(), err);
        q.finish();
        return true;
    }

    // The task's ledger timeline, one row an entry; a task without entries gets one summary row.
    bool writeTask(const LogTaskRow& task, QString* err)
    {
        QString ledgerErr;
        const QJsonObject ledger = ledgerOverride()
                                       ? ledgerOverride()(task.id, task.taskId, &ledgerErr)
                                       : buildTaskLedger(db, task.id, tenantId, task.taskId, snapshot, &ledgerErr);
        // The error text alone decides. An empty ledger without an error is a valid result and
        // leads to the summary row below.
        if (!ledgerErr.isEmpty())
            return failRolledBack(ledgerErr, err);
        const QJsonArray timeline = ledger.value(QStringLiteral("timeline")).toArray();
        // One array serves all rows of the task. Indexes 0 to 8 and 19 stay the same, and the loop
        // overwrites all the others for each entry, so nothing carries over from the entry before.
        QString fields[21];
        for (int i = 0; i < 9; ++i)
            fields[i] = task.fields[i];
        fields[19] = task.hashes;
        if (timeline.isEmpty()) {
            // The summary row is numbered 1 and has fixed texts for event, status and source; its
            // time, actor and remaining event columns stay empty.
            fields[9] = QStringLiteral("1");
            fields[13] = QStringLiteral("任务摘要");
            fields[14] = QStringLiteral("已记录");
            fields[15] = QStringLiteral("任务状态");
            appendCounted(fields);
            return true;
        }
        int n = 0;
        for (const QJsonValue& v : timeline) {
            const QJsonObject entry = v.toObject();
            fields[9] = QString::number(++n);
            fields[10] = entryText(entry, "time");
            fields[11] = entryText(entry, "actor");
            fields[12] = entryText(entry, "category");
            fields[13] = entryText(entry, "title");
            fields[14] = entryText(entry, "status");
            fields[15] = entryText(entry, "sourceText");
            fields[16] = entryText(entry, "fileId");
            fields[17] = entryText(entry, "message");
            fields[18] = entryText(entry, "reasonCode");
            fields[20] = entryText(entry, "jobId");
            appendCounted(fields);
        }
        return true;
    }

    // Both branches of writeTask add their rows through here, which keeps the two counters in step
    // with the buffer. Index 15 is the source column.
    void appendCounted(const QString (&fields)[21])
    {
        appendRow(&buffer, fields);
        ++rowCount;
        ++sourceCounts[fields[15]];
    }

    bool flushIfFull(QString* err)
    {
        // What stays below the limit after the last task is written by commit.
        if (buffer.size() < kWriteBufferBytes)
            return true;
        if (file.write(buffer) != buffer.size()) {
            // errno and the error text are saved first, because the rollback and the cancelled
            // file may change both.
            const int writeErrno = errno;
            const QString text = file.errorString();
            rollBack();
            return fail(err, exportWriteFailure(writeErrno, exportDir, buffer.size(),
                                                QStringLiteral("log_export_file_commit_failed:") + text));
        }
        buffer.clear();
        return true;
    }

    // The job's lease is renewed as often as it asks; a job told to stop ends the export.
    bool reportProgress(QString* err)
    {
        if (!progress)
            return true;
        const qint64 t = exportProgressNow();
        // Tested after each task, but the callback runs only once the interval has passed since
        // the last report, however many tasks were written meanwhile.
        if (t - lastProgressAt < kExportLeaseRenewEverySeconds)
            return true;
        lastProgressAt = t;
        QString stopErr;
        if (!progress(&stopErr))
            return failRolledBack(stopErr.isEmpty() ? QStringLiteral("log_export_stopped") : stopErr, err);
        return true;
    }

    const QSqlDatabase& db;
    const qint64 tenantId;
    const QJsonObject& snapshot;
    const QString& exportDir;
    QSaveFile& file;
    const std::function<bool(QString* err)>& progress;
    QByteArray buffer;
    qint64 lastProgressAt = 0;
};

// The committed file's size and SHA-256; a file that cannot be read back is removed.
bool hashWrittenFile(const QString& path, qint64* size, QString* digest, QString* err)
{
    QFile written(path);
    if (!written.open(QIODevice::ReadOnly)) {
        const QString text = written.errorString();
        QFile::remove(path);
        return fail(err, QStringLiteral("log_export_hash_open_failed:") + text);
    }
    *size = written.size();
    written.close();
    QString readErr;
    if (!exportFileSha256(path, digest, &readErr)) {
        QFile::remove(path);
        return fail(err, QStringLiteral("log_export_hash_read_failed:") + readErr);
    }
    return true;
}

}  // namespace

// The hook is shared by the whole process and stays set until it is replaced; an empty function
// brings back the ledger read from the database.
void VyrnRetentionService::setTaskLedgerForTesting(
    std::function<QJsonObject(qint64 taskPk, const QString& taskId, QString* err)> ledger)
{
    ledgerOverride() = std::move(ledger);
}

// Prepares the directory and the temporary file, begins the transaction, lets the writer fill and
// rename the file, and hashes the result. The two out parameters may be null and are filled only
// after every step has succeeded.
bool VyrnRetentionService::writeLogExportCsv(qint64 tenantId, const QString& corpId, const QString& exportDir,
                                             const VyrnTaskLogFilter& filter, const QJsonObject& snapshot,
                                             QString* filePathOut, QJsonObject* resultOut, QString* err,
                                             const std::function<bool(QString* err)>& progress)
{
    if (!QDir(exportDir).exists() && !QDir().mkpath(exportDir)) {
        const int dirErrno = errno;
        return fail(err, exportWriteFailure(dirErrno, exportDir, 0,
                                            QStringLiteral("log_export_dir_create_failed:") + exportDir));
    }
    // The stamp goes down to milliseconds and is followed by eight hex digits of a random UUID, so
    // exports started at the same moment are very unlikely to share a name.
    const QString fileName = QStringLiteral("vyr-log-%1-%2-%3.csv")
                                 .arg(sanitizeExportNameToken(corpId),
                                      QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz")),
                                      QUuid::createUuid().toString(QUuid::Id128).left(8));
    const QString path = QDir(exportDir).filePath(fileName);
    // Lines end in CR LF, written as such, so the stored bytes are the same on every platform.
    QSaveFile file(path);
    if (!openExportFile(exportDir, file, err))
        return false;

    QString where;
    QVariantList binds;
    buildTaskLogWhere(tenantId, filter, &where, &binds);
    QSqlQuery tx(db);
    // When BEGIN fails there is no writer yet to clean up; the QSaveFile discards its temporary
    // copy when it is destroyed without a commit.
    if (!tx.exec(QStringLiteral("BEGIN")))
        return fail(err, QStringLiteral("log_export_snapshot_begin_failed:") + tx.lastError().text());
    LogCsvWriter writer(db, tenantId, snapshot, exportDir, file, progress);
    if (!writer.writeTasks(where, binds, err) || !writer.commit(tx, err))
        return false;

    qint64 size = 0;
    QString digest;
    if (!hashWrittenFile(path, &size, &digest, err))
        return false;
    if (filePathOut)
        *filePathOut = QFileInfo(path).absoluteFilePath();
    if (resultOut) {
        // In the result, size and rowCount are decimal strings, while taskCount and the counts by
        // source are numbers. A reader has to handle both kinds.
        QJsonObject counts;
        for (auto it = writer.sourceCounts.cbegin(); it != writer.sourceCounts.cend(); ++it)
            counts.insert(it.key(), it.value());
        *resultOut = QJsonObject{{QStringLiteral("fileName"), fileName},
                                 {QStringLiteral("size"), QString::number(size)},
                                 {QStringLiteral("sha256"), digest},
                                 {QStringLiteral("taskCount"), writer.taskCount},
                                 {QStringLiteral("rowCount"), QString::number(writer.rowCount)},
                                 {QStringLiteral("sourceCounts"), counts},
                                 {QStringLiteral("filterSummary"), taskLogFilterJson(filter)},
                                 {QStringLiteral("snapshot"), snapshot},
                                 {QStringLiteral("completedAt"), QDateTime::currentSecsSinceEpoch()}};
    }
    return true;
}
