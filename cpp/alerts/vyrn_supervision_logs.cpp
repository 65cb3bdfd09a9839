// Supervision log queries: this node's task log as supervision rows (an enterprise answering its park or its own
// users), the cached children's logs (regulator and park nodes), the user search over either and a parent's pull.
#include "alerts/vyrn_supervision_service.h"

#include "alerts/vyrn_supervision_sql.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_point_read.h"
#include "upload/vyrn_upload_hash.h"

#include <QHash>
#include <QSqlError>
#include <QSqlQuery>

using namespace vyrn_supervision;

namespace
{

// A valid answer without rows, for requests whose filter already shows that nothing can match,
// such as an unknown corp id or a malformed hash. Unlike a refusal it is not an error.
QJsonObject emptyPage(int pageIdx, int pageRow)
{
    return makePageInfo(0, pageIdx, pageRow, QJsonArray());
}

// sha256 and its Base58 from the stored server hash, else the client hash; both empty unless 64 hex digits.
void fileHashes(const QString& server, const QString& client, QString* sha, QString* base58)
{
    // The client hash is used only when the server hash is blank. A server value that is present
    // but malformed does not fall back to it; both outputs are then cleared.
    QString chosen = server.trimmed();
    if (chosen.isEmpty())
        chosen = client.trimmed();
    if (isSha256Hex(chosen)) {
        *sha = chosen.toLower();
        *base58 = base58FromSha256Hex(*sha);
    } else {
        sha->clear();
        base58->clear();
    }
}

// Adds the keyword test (any of `columns` or a file name through `fileNameTest`, each a LIKE with one placeholder)
// and the request's begin/end window on `timeColumn` to the WHERE terms and their binds.
void addKeywordAndWindow(const QJsonObject& request, const QStringList& columns, const QString& fileNameTest,
                         const QString& timeColumn, QStringList* where, QVariantList* binds)
{
    // Binds must be appended in the order in which their placeholders appear in the joined WHERE
    // text: one pattern per column, one for the file name, then begin and end. With three columns
    // a keyword adds four binds. An empty keyword adds no term.
    const QString kw = jsonStringValue(request, QStringLiteral("kw"), QString());
    if (!kw.isEmpty()) {
        QStringList tests;
        const QString pattern = supervisionLikePattern(kw);
        for (const QString& column : columns) {
            tests << QStringLiteral("{ilike(%1, ?, '\\')}").arg(column);
            *binds << pattern;
        }
        tests << fileNameTest;
        *binds << pattern;
        *where << QLatin1Char('(') + tests.join(QStringLiteral(" OR ")) + QLatin1Char(')');
    }
    // Both bounds are inclusive, and one that parses to 0 or less adds no term, so the window may
    // be open at either end.
    const qint64 begin = parseSupervisionTime(jsonStringValue(request, QStringLiteral("begin"), QString()));
    if (begin > 0) {
        *where << timeColumn + QStringLiteral(">=?");
        *binds << begin;
    }
    const qint64 end = parseSupervisionTime(jsonStringValue(request, QStringLiteral("end"), QString()));
    if (end > 0) {
        *where << timeColumn + QStringLiteral("<=?");
        *binds << end;
    }
}

}  // namespace

// Reads the task by column position, so the SELECT in queryLocalLogs() and the indexes here must
// change together. Several values go out under two names (src and srcAddress, dst and dstAddress,
// totalSize and dataSize). The member id carries the display number; the database id in column 0
// is not put in the row.
QJsonObject buildLocalLogRow(const QSqlQuery& q, const QJsonArray& files)
{
    // Columns: 0 id, 1 task_id, 2 display_no, 3 created_at, 4 stage, 5 status, 6 src_user, 7 dst_user, 8 subject,
    // 9 file_cnt, 10 total_size, 11 src_node, 12 dst_node, 13 corp_id, 14 dst_type, 15 dst_address.
    const QString srcUser = q.value(6).toString();
    const QString dstUser = q.value(7).toString();
    const QString srcNode = q.value(11).toString();
    const QString dstNode = q.value(12).toString();
    QString dstType = q.value(14).toString();
    if (dstType.isEmpty())
        dstType = QStringLiteral("user");
    const QString storedDst = q.value(15).toString();
    const QString src = joinUserAtNode(srcUser, srcNode);
    QString dst = storedDst;
    // A stored address wins. Without one, a task to a 'user' gets its address from dstUser and
    // dstNode, while another dstType shows dstUser alone.
    if (dst.isEmpty())
        dst = dstType == QLatin1String("user") ? joinUserAtNode(dstUser, dstNode) : dstUser;
    const qint64 createdAt = q.value(3).toLongLong();
    const qint64 totalSize = q.value(10).toLongLong();
    const QString displayNo = q.value(2).toString();
    return QJsonObject{{QStringLiteral("id"), displayNo},
                       {QStringLiteral("taskId"), q.value(1).toString()},
                       {QStringLiteral("displayNo"), displayNo},
                       {QStringLiteral("createdAt"), createdAt},
                       {QStringLiteral("time"), localTime(createdAt)},
                       {QStringLiteral("stage"), q.value(4).toString()},
                       {QStringLiteral("status"), q.value(5).toString()},
                       {QStringLiteral("src"), src},
                       {QStringLiteral("srcAddress"), src},
                       {QStringLiteral("dst"), dst},
                       {QStringLiteral("dstAddress"), dst},
                       {QStringLiteral("receiverParty"), supervisionReceiverParty(dstType, dstNode)},
                       {QStringLiteral("dstType"), dstType},
                       {QStringLiteral("subject"), q.value(8).toString()},
                       {QStringLiteral("fileCnt"), q.value(9).toInt()},
                       {QStringLiteral("totalSize"), totalSize},
                       {QStringLiteral("dataSize"), totalSize},
                       {QStringLiteral("srcNode"), srcNode},
                       {QStringLiteral("dstNode"), dstNode},
                       {QStringLiteral("corpId"), q.value(13).toString()},
                       {QStringLiteral("fileList"), files}};
}

// Searches this node's own task table: it settles the tenant, collects WHERE terms with their
// binds in step, counts the matches and reads one page with the files of each task. A
// callerTenantId of 1 or more confines the search to that tenant. logPull() passes 0, and then the
// corp id in the request decides.
QJsonObject VyrnSupervisionService::queryLocalLogs(const QJsonObject& request, qint64 callerTenantId, QString* err,
                                                   int* status)
{
    int pageIdx = 0;
    int pageRow = 25;
    if (!supervisionPaging(request, &pageIdx, &pageRow, err)) {
        setStatus(status, 400);
        return QJsonObject();
    }
    // Keeps the WHERE text valid when no filter applies, since the other terms can all be absent.
    QStringList where{QStringLiteral("1=1")};
    QVariantList binds;
    const QString corpId = firstJsonText(request, {QStringLiteral("corpId"), QStringLiteral("enterprise")});
    if (!corpId.isEmpty()) {
        // The corp id is resolved to a tenant first, through rows with status 0. An unknown corp
        // gives an empty page, while a known one outside the caller's tenant gives 403: a caller
        // of tenant 3 who names a corp of tenant 5 is refused.
        QSqlQuery t(db);
        if (!exec(t, QStringLiteral("SELECT id FROM tenant_corp WHERE corp_id=? AND status=0"), {corpId}))
            return refuseJson(err, status,
                            QStringLiteral("supervision_tenant_lookup_failed:%1").arg(t.lastError().text()), 500);
        if (!t.next()) {
            setStatus(status, 200);
            return emptyPage(pageIdx, pageRow);
        }
        const qint64 tenant = t.value(0).toLongLong();
        if (callerTenantId >= 1 && callerTenantId != tenant)
            return refuseJson(err, status, QStringLiteral("forbidden"), 403);
        where << QStringLiteral("t.tenant_id=?");
        binds << tenant;
    } else if (callerTenantId >= 1) {
        where << QStringLiteral("t.tenant_id=?");
        binds << callerTenantId;
    } else if (config.tenant.mode == QLatin1String("multi")) {
        // Reached with neither a caller tenant nor a corp id. In 'multi' mode that is refused,
        // because the search would span tenants; in other modes the search goes on without a
        // tenant term.
        return refuseJson(err, status, QStringLiteral("missing_corp_id"), 400);
    }
    const QString hashText = jsonStringValue(request, QStringLiteral("hash"), QString());
    if (!hashText.isEmpty()) {
        // Text that cannot be normalized to a SHA-256 matches no file, so the answer is empty
        // without a search. Otherwise a task is selected when one of its files has the hash on the
        // client or the server side, which is why hex is bound twice.
        const QString hex = normalizeSha256Hex(hashText);
        if (hex.isEmpty()) {
            setStatus(status, 200);
            return emptyPage(pageIdx, pageRow);
        }
        where << QStringLiteral("EXISTS (SELECT 1 FROM task_file hf WHERE hf.task_pk=t.id AND "
                                "(LOWER(hf.sha256_client)=? OR LOWER(COALESCE(hf.sha256_server, ''))=?))");
        binds << hex << hex;
    }
    addKeywordAndWindow(request,
                        {QStringLiteral("t.subject"), QStringLiteral("t.task_id"), QStringLiteral("t.display_no"),
                         QStringLiteral("t.src_user"), QStringLiteral("t.dst_user"),
                         QStringLiteral("COALESCE(t.src_node, '')"), QStringLiteral("COALESCE(t.dst_node, '')"),
                         QStringLiteral("COALESCE(t.dst_address, '')"),
                         QStringLiteral("t.src_user || '@' || t.src_node"),
                         QStringLiteral("t.dst_user || '@' || COALESCE(t.dst_node, '')")},
                        QStringLiteral("EXISTS (SELECT 1 FROM task_file kf WHERE kf.task_pk=t.id AND "
                                       "{ilike(kf.name, ?, '\\')})"),
                        QStringLiteral("t.created_at"), &where, &binds);
    // The count and the page query share this text and its binds, so the total describes the same
    // filter the page is cut from.
    const QString whereText = where.join(QStringLiteral(" AND "));

    QSqlQuery c(db);
    if (!exec(c, QStringLiteral("SELECT COUNT(*) FROM task t WHERE ") + whereText, binds) || !c.next())
        return refuseJson(err, status, QStringLiteral("supervision_log_count_failed:%1").arg(c.lastError().text()), 500);
    const int total = c.value(0).toInt();

    // The paging values come last, matching LIMIT ? OFFSET ? at the end of the statement, and go
    // into a copy that leaves the filter binds alone. The offset is multiplied in 64 bits, so a
    // large page index cannot overflow an int; page index 3 with 25 rows starts at offset 75.
    QVariantList pageBinds = binds;
    pageBinds << pageRow << qint64(pageRow) * pageIdx;
    QSqlQuery q(db);
    // The id breaks ties between tasks with the same created_at. Without it their order could
    // differ from one request to the next, and a task could show up on two pages or on none.
    if (!exec(q,
              QStringLiteral("SELECT t.id, t.task_id, t.display_no, t.created_at, t.stage, t.status, t.src_user, "
                             "t.dst_user, t.subject, t.file_cnt, t.total_size, t.src_node, t.dst_node, t.corp_id, "
                             "COALESCE(NULLIF(t.dst_type, ''), 'user'), COALESCE(t.dst_address, '') FROM task t "
                             "WHERE ") +
                  whereText + QStringLiteral(" ORDER BY t.created_at DESC, t.id DESC LIMIT ? OFFSET ?"),
              pageBinds))
        return refuseJson(err, status, QStringLiteral("supervision_log_query_failed:%1").arg(q.lastError().text()), 500);
    QSqlQuery f(db);
    // Prepared once and executed again for each task of the page; just the bound task id changes.
    if (!f.prepare(QStringLiteral("SELECT file_id, name, size, chunk_size, chunk_cnt, chunk_fin_cnt, status, "
                                  "sha256_client, COALESCE(sha256_server, '') FROM task_file WHERE task_pk=? ORDER BY "
                                  "id")))
        return refuseJson(err, status, QStringLiteral("supervision_task_file_query_failed:%1").arg(f.lastError().text()),
                        500);
    QJsonArray rows;
    while (q.next()) {
        f.addBindValue(q.value(0));
        if (!f.exec())
            return refuseJson(err, status,
                            QStringLiteral("supervision_task_file_query_failed:%1").arg(f.lastError().text()), 500);
        QJsonArray files;
        while (f.next()) {
            QString sha;
            QString base58;
            fileHashes(f.value(8).toString(), f.value(7).toString(), &sha, &base58);
            const QString fileId = f.value(0).toString();
            files.append(QJsonObject{{QStringLiteral("fileId"), fileId},
                                     {QStringLiteral("id"), fileId},
                                     {QStringLiteral("name"), f.value(1).toString()},
                                     {QStringLiteral("size"), f.value(2).toLongLong()},
                                     {QStringLiteral("chunkSize"), f.value(3).toLongLong()},
                                     {QStringLiteral("chunkCnt"), f.value(4).toInt()},
                                     {QStringLiteral("chunkFinCnt"), f.value(5).toInt()},
                                     {QStringLiteral("status"), f.value(6).toString()},
                                     {QStringLiteral("sha256"), sha},
                                     {QStringLiteral("hash"), base58}});
        }
        // Releases the file result before the next task binds its own id and executes the
        // statement again. The outer query q stays open meanwhile, because buildLocalLogRow()
        // still reads its current row.
        f.finish();
        rows.append(buildLocalLogRow(q, files));
    }
    setStatus(status, 200);
    return makePageInfo(total, pageIdx, pageRow, rows);
}

namespace
{

// The order is a contract with makeCachedFileRow(), which reads these thirteen columns by their
// distance from the first one. A new column belongs at the end, or the offsets there must move
// with it.
const QString kCachedFileColumns =
    QStringLiteral("source_file_id, name, size, COALESCE(chunk_size, 0), COALESCE(chunk_cnt, 0), "
                   "COALESCE(chunk_fin_cnt, 0), COALESCE(status, ''), COALESCE(sha256_hex, ''), "
                   "COALESCE(hash_base58, ''), COALESCE(stage, ''), COALESCE(created_at, 0), "
                   "COALESCE(updated_at, 0), COALESCE(finished_at, 0)");

// One cached file row from columns `at` on of a row that selects kCachedFileColumns, read through `text` and
// `number` (column index -> value).
template <typename Text, typename Number> QJsonObject makeCachedFileRow(const Text& text, const Number& number, int at)
{
    // The offset lets two statements share this code. supervisionCachedFileList() selects the
    // columns alone and passes 0; cachedFilesOfPage() puts task_cache_id in front and passes 1.
    // The hex hash is therefore column 7 in the first and column 8 in the second.
    const QString fileId = text(at);
    const QString sha = text(at + 7);
    QString hash = text(at + 8);
    // The Base58 form is worked out from the hex hash only when the cache row holds none.
    if (hash.isEmpty())
        hash = base58FromSha256Hex(sha);
    return QJsonObject{{QStringLiteral("fileId"), fileId},
                       {QStringLiteral("id"), fileId},
                       {QStringLiteral("name"), text(at + 1)},
                       {QStringLiteral("size"), number(at + 2)},
                       {QStringLiteral("chunkSize"), number(at + 3)},
                       {QStringLiteral("chunkCnt"), int(number(at + 4))},
                       {QStringLiteral("chunkFinCnt"), int(number(at + 5))},
                       {QStringLiteral("status"), text(at + 6)},
                       {QStringLiteral("sha256"), sha},
                       {QStringLiteral("hash"), hash},
                       {QStringLiteral("stage"), text(at + 9)},
                       {QStringLiteral("createdAt"), number(at + 10)},
                       {QStringLiteral("updatedAt"), number(at + 11)},
                       {QStringLiteral("finishedAt"), number(at + 12)}};
}

// Supplies the readers for a QSqlQuery. cachedFilesOfPage() supplies its own over VyrnPointRead,
// so both routes give a file the same members.
QJsonObject cachedFileRow(const QSqlQuery& f, int at)
{
    return makeCachedFileRow([&](int c) { return f.value(c).toString(); },
                             [&](int c) { return f.value(c).toLongLong(); }, at);
}

// Loads the files of a whole page with one query instead of one per task, grouped in *out by
// task_cache_id. A task without files gets no entry, so the reader must treat a missing key as an
// empty list. After a failure *out may already hold part of the rows and must not be used.
bool cachedFilesOfPage(QSqlDatabase db, const QList<qint64>& ids, QHash<qint64, QJsonArray>* out, QString* err,
                       int* status)
{
    if (ids.isEmpty())
        return true;
    // One statement text for any page: the ids travel as one JSON array, and the columns are read straight from
    // the statement.
    static const QByteArray sql = (QStringLiteral("SELECT task_cache_id, ") + kCachedFileColumns +
                                   QStringLiteral(" FROM supervision_log_file_cache WHERE task_cache_id IN (SELECT "
                                                  "CAST(e.value AS BIGINT) FROM {json_elements(?, e)}) "
                                                  "ORDER BY task_cache_id, id"))
                                      .toUtf8();
    // Ids 7 and 12 become the text [7,12], bound as a single parameter. The entries are printed
    // from qint64 values, so they need no quoting. The reserved size is an estimate; a longer list
    // just makes the string grow.
    QString list;
    list.reserve(ids.size() * 8 + 2);
    list += QLatin1Char('[');
    for (qsizetype i = 0; i < ids.size(); ++i) {
        if (i)
            list += QLatin1Char(',');
        list += QString::number(ids.at(i));
    }
    list += QLatin1Char(']');
    VyrnPointRead f(db, sql.constData());
    if (f.isPrepared()) {
        f.bind(1, list);
        while (f.next())
            (*out)[f.int64(0)].append(
                makeCachedFileRow([&](int c) { return f.text(c); }, [&](int c) { return f.int64(c); }, 1));
    }
    // The loop can end through a read error as well as at the end of the data, so failed() has to
    // be asked afterwards. Without it a broken read would pass for a shorter file list.
    if (!f.isPrepared() || f.failed()) {
        refuseJson(err, status, QStringLiteral("supervision_cache_file_query_failed:%1").arg(f.lastError().text()), 500);
        return false;
    }
    return true;
}

}  // namespace

namespace
{

// Day number rounded down, also for negative seconds, where plain C++ division rounds towards
// zero: -1 gives -((1 + 86399) / 86400) = -1 and not 0, while 86400 gives 1.
qint64 floorDay(qint64 seconds)
{
    return seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
}

// Runs a statement that yields a single number. Both out and err are written without a null test,
// so callers must pass real targets; *out is left as it was on failure.
bool scalarCount(QSqlDatabase db, const QString& sql, const QVariantList& binds, qint64* out, QString* err)
{
    QSqlQuery q(db);
    if (!exec(q, sql, binds) || !q.next()) {
        *err = q.lastError().text();
        return false;
    }
    *out = q.value(0).toLongLong();
    return true;
}

// The number of cached rows the search selects. `where` is the search's condition with its window; `keywordWhere`
// the same without the window. Without a keyword or hash the rows of whole days come from the per-day figures that
// triggers keep with the cache, and only the rows of a window's partial first and last day are counted one by one
// along the time index; with a keyword or hash, or a window within two days, the rows themselves are counted.
bool countCachedRows(QSqlDatabase db, bool regulator, const QStringList& where, const QVariantList& binds,
                     const QStringList& keywordWhere, const QVariantList& keywordBinds, const QStringList& figureWhere,
                     const QVariantList& figureBinds, bool byKeyword, qint64 begin, qint64 end, qint64* total,
                     QString* err)
{
    // firstDay is the first day wholly inside the window and lastDay the last one. For begin
    // 100000 and end 400000, floorDay(186399) is 2 and floorDay(400001) - 1 is 3, so days 2 and 3
    // are whole. A bound of 0 is open, and the day computed for it is not used.
    const qint64 firstDay = begin > 0 ? floorDay(begin + 86399) : 0;
    const qint64 lastDay = end > 0 ? floorDay(end + 1) - 1 : 0;
    // A short window may hold no whole day: begin 100000 and end 150000 give firstDay 2 and
    // lastDay 0. The head and tail ranges further down would then reach outside the window, so
    // such a search must take the direct count.
    const bool fullDays = !(begin > 0 && end > 0 && firstDay > lastDay);
    if (byKeyword || !fullDays) {
        // The scope as an IN over the children gives the same rows: SQLite then counts a child's rows along the
        // cache's unique key instead of probing the registry once for every cached row.
        QStringList countWhere = where;
        // Slot 1 is the scope term: CacheSearch starts `where` with 1=1 and addScope() appends its
        // term directly after it. The replacement also has exactly one placeholder, for the parent
        // node id, so the binds still fit. A term put ahead of the scope would make this line
        // overwrite the wrong condition.
        countWhere[1] = regulator ? QStringLiteral("c.source_park_node_id IN (SELECT s.node_id FROM supervision_node "
                                                   "s WHERE s.node_type='park' AND s.enabled=1 AND s.parent_node_id=?)")
                                  : QStringLiteral("(c.source_enterprise_node_id, c.corp_id) IN (SELECT s.node_id, "
                                                   "s.corp_id FROM supervision_node s WHERE s.node_type='enterprise' "
                                                   "AND s.enabled=1 AND s.parent_node_id=?)");
        return scalarCount(db,
                           QStringLiteral("SELECT COUNT(*) FROM supervision_log_cache c WHERE ") +
                               countWhere.join(QStringLiteral(" AND ")),
                           binds, total, err);
    }
    QStringList sumWhere = figureWhere;
    QVariantList sumBinds = figureBinds;
    if (begin > 0) {
        sumWhere << QStringLiteral("k.day>=?");
        sumBinds << firstDay;
    }
    if (end > 0) {
        sumWhere << QStringLiteral("k.day<=?");
        sumBinds << lastDay;
    }
    // SUM over no rows is null in SQL, hence the COALESCE to 0. The statement sets *total, and the
    // edge ranges are added to it afterwards, so this has to run first.
    if (!scalarCount(db,
                     QStringLiteral("SELECT COALESCE(SUM(k.row_count), 0) FROM supervision_log_cache_count k WHERE ") +
                         sumWhere.join(QStringLiteral(" AND ")),
                     sumBinds, total, err))
        return false;
    // The partial days at the window's edges, through the time index.
    const auto addRange = [&](qint64 from, qint64 to) {
        // Starts from the conditions without the window, since the range brings its own inclusive
        // bounds. scalarCount() overwrites its output, so the count goes into a local n before it
        // is added to the total.
        QVariantList rangeBinds = keywordBinds;
        rangeBinds << from << to;
        qint64 n = 0;
        if (!scalarCount(db,
                         QStringLiteral("SELECT COUNT(*) FROM supervision_log_cache c WHERE ") +
                             keywordWhere.join(QStringLiteral(" AND ")) +
                             QStringLiteral(" AND c.created_at>=? AND c.created_at<=?"),
                         rangeBinds, &n, err))
            return false;
        *total += n;
        return true;
    };
    // With begin 100000 and firstDay 2 the range is 100000 to 172799, the second before day 2
    // starts. A begin that falls exactly on the start of a day leaves no partial day, and the
    // query is skipped.
    if (begin > 0 && begin < firstDay * 86400 && !addRange(begin, firstDay * 86400 - 1))
        return false;
    // With end 400000 and lastDay 3 the range is 345600 to 400000. An end on the last second of a
    // day, such as 345599, already makes day 3 whole, so nothing is counted here and no row is
    // counted twice.
    if (end > 0 && end >= (lastDay + 1) * 86400 && !addRange((lastDay + 1) * 86400, end))
        return false;
    return true;
}

}  // namespace

// Lists the files of a single cached task in id order. An empty array is the answer for a task
// without files and also what a failure returns, so the caller has to consult the error outputs to
// tell them apart.
QJsonArray supervisionCachedFileList(QSqlDatabase db, qint64 taskCacheId, QString* err, int* status)
{
    QSqlQuery f(db);
    if (!exec(f,
              QStringLiteral("SELECT ") + kCachedFileColumns +
                  QStringLiteral(" FROM supervision_log_file_cache WHERE task_cache_id=? ORDER BY id"),
              {taskCacheId})) {
        refuseJson(err, status, QStringLiteral("supervision_cache_file_query_failed:%1").arg(f.lastError().text()), 500);
        return QJsonArray();
    }
    QJsonArray files;
    while (f.next())
        files.append(cachedFileRow(f, 0));
    return files;
}

namespace
{

// One search over the cache: its conditions on the cached rows (c) and on the per-day figures (k), with their
// bound values in the same order, and what the count needs of them.
struct CacheSearch {
    // The leading 1=1 takes slot 0 and has no counterpart in figureWhere. Both the byKeyword test
    // and the scope replacement in countCachedRows() depend on that difference of one.
    QStringList where{QStringLiteral("1=1")};
    QVariantList binds;
    QStringList figureWhere;
    QVariantList figureBinds;
    // The conditions before the window, and whether a keyword or hash is among them.
    QStringList keywordWhere;
    QVariantList keywordBinds;
    bool byKeyword = false;
    qint64 begin = 0;
    qint64 end = 0;

    // For a condition that can be put to both the cached rows and the per-day figures. Each form
    // must have exactly one placeholder, since the value is bound once to each. A filter the
    // figures cannot express goes into `where` and `binds` alone, as the file hash does.
    void add(const QString& condition, const QVariant& value, const QString& figureCondition)
    {
        where << condition;
        binds << value;
        figureWhere << figureCondition;
        figureBinds << value;
    }
};

// The rows of this node's children: its parks on a regulator, its enterprises on a park, one park when asked.
void addScope(const QString& nodeId, bool regulator, const QJsonObject& request, CacheSearch& s)
{
    // Must be the first step on a fresh CacheSearch: the node id has to be the first bind on both
    // sides, and the scope has to become the second entry of `where`, where countCachedRows()
    // expects it.
    s.figureBinds << nodeId;
    s.binds << nodeId;
    if (regulator) {
        s.where << QStringLiteral("EXISTS (SELECT 1 FROM supervision_node s WHERE s.node_type='park' AND s.enabled=1 "
                                  "AND s.parent_node_id=? AND s.node_id=c.source_park_node_id)");
        s.figureWhere << QStringLiteral("k.park_missing=0 AND k.park_node_id IN (SELECT s.node_id FROM "
                                        "supervision_node s WHERE s.node_type='park' AND s.enabled=1 AND "
                                        "s.parent_node_id=?)");
        const QString park =
            firstJsonText(request, {QStringLiteral("parkNodeId"), QStringLiteral("park"), QStringLiteral("nodeId")});
        if (!park.isEmpty())
            s.add(QStringLiteral("c.source_park_node_id=?"), park, QStringLiteral("k.park_node_id=?"));
        return;
    }
    // On a park the node id and the corp id are matched as a pair, so a row that carries a
    // registered enterprise node under a different corp id stays out. The figure condition
    // compares the same pair, which keeps both ways of counting in agreement.
    s.where << QStringLiteral("EXISTS (SELECT 1 FROM supervision_node s WHERE s.node_type='enterprise' AND "
                              "s.enabled=1 AND s.parent_node_id=? AND s.node_id=c.source_enterprise_node_id AND "
                              "s.corp_id=c.corp_id)");
    s.figureWhere << QStringLiteral("(k.enterprise_node_id, k.corp_id) IN (SELECT s.node_id, s.corp_id FROM "
                                    "supervision_node s WHERE s.node_type='enterprise' AND s.enabled=1 AND "
                                    "s.parent_node_id=?)");
}

// Both filters are optional and can only narrow the scope, as the terms are joined with AND. They
// go through add(), so a search by enterprise or corp can still be counted from the per-day
// figures.
void addEnterpriseAndCorp(bool regulator, const QJsonObject& request, CacheSearch& s)
{
    QString enterprise = firstJsonText(
        request, {QStringLiteral("enterpriseNodeId"), QStringLiteral("enterpriseNode"), QStringLiteral("nodeId")});
    // On a regulator `nodeId` names a park, so it must not also be taken as the enterprise.
    if (regulator && request.contains(QStringLiteral("nodeId")) &&
        jsonStringValue(request, QStringLiteral("nodeId"), QString()) == enterprise)
        enterprise.clear();
    if (!enterprise.isEmpty())
        s.add(QStringLiteral("c.source_enterprise_node_id=?"), enterprise, QStringLiteral("k.enterprise_node_id=?"));
    const QString corp = firstJsonText(request, {QStringLiteral("corpId"), QStringLiteral("enterprise")});
    if (!corp.isEmpty())
        s.add(QStringLiteral("c.corp_id=?"), corp, QStringLiteral("k.corp_id=?"));
}

// A file hash selects the tasks holding it; false when the text is no SHA-256, which nothing can match.
bool addHashFilter(const QJsonObject& request, CacheSearch& s)
{
    const QString hashText = jsonStringValue(request, QStringLiteral("hash"), QString());
    if (hashText.isEmpty())
        return true;
    const QString hex = normalizeSha256Hex(hashText);
    if (hex.isEmpty())
        return false;
    // Just `where` and `binds` grow here. The resulting lead over figureWhere tells
    // addKeywordThenWindow() that the figures cannot answer the count. A file matches by its hex
    // hash or by its stored Base58 form, bound in that order.
    s.where << QStringLiteral("EXISTS (SELECT 1 FROM supervision_log_file_cache hf WHERE hf.task_cache_id=c.id AND "
                              "(LOWER(COALESCE(hf.sha256_hex, ''))=? OR hf.hash_base58=?))");
    s.binds << hex << base58FromSha256Hex(hex);
    return true;
}

// The keyword first, then the window, which the count needs on its own.
void addKeywordThenWindow(const QJsonObject& request, CacheSearch& s)
{
    // With begin and end taken out, addKeywordAndWindow() adds at most the keyword term. That
    // leaves a moment to copy the conditions before the window goes in.
    QJsonObject keywordRequest = request;
    keywordRequest.remove(QStringLiteral("begin"));
    keywordRequest.remove(QStringLiteral("end"));
    addKeywordAndWindow(
        keywordRequest,
        {QStringLiteral("c.subject"), QStringLiteral("c.source_task_id"), QStringLiteral("COALESCE(c.display_no, '')"),
         QStringLiteral("COALESCE(c.src_address, '')"), QStringLiteral("COALESCE(c.dst_address, '')"),
         QStringLiteral("COALESCE(c.source_park_node_id, '')"),
         QStringLiteral("COALESCE(c.source_enterprise_node_id, '')")},
        QStringLiteral("EXISTS (SELECT 1 FROM supervision_log_file_cache kf WHERE kf.task_cache_id=c.id "
                       "AND {ilike(kf.name, ?, '\\')})"),
        QStringLiteral("c.created_at"), &s.where, &s.binds);
    // Because of the leading 1=1, scope alone gives 2 entries against 1 + 1, which is false; a
    // hash or a keyword makes it 3 against 2, which is true. The test has to run before the window
    // terms are appended below, since they would also lengthen `where` and be taken for a keyword.
    s.byKeyword = s.where.size() > s.figureWhere.size() + 1;
    s.keywordWhere = s.where;
    s.keywordBinds = s.binds;
    s.begin = parseSupervisionTime(jsonStringValue(request, QStringLiteral("begin"), QString()));
    s.end = parseSupervisionTime(jsonStringValue(request, QStringLiteral("end"), QString()));
    if (s.begin > 0) {
        s.where << QStringLiteral("c.created_at>=?");
        s.binds << s.begin;
    }
    if (s.end > 0) {
        s.where << QStringLiteral("c.created_at<=?");
        s.binds << s.end;
    }
}

// Reads by position from the SELECT in readCachedPage(), so the two must change together. The
// member id repeats the source task id here, whereas buildLocalLogRow() puts the display number
// there.
QJsonObject cachedLogRow(const QSqlQuery& q)
{
    const QString taskId = q.value(1).toString();
    const qint64 createdAt = q.value(3).toLongLong();
    const QString src = q.value(6).toString();
    const QString dst = q.value(7).toString();
    const qint64 totalSize = q.value(11).toLongLong();
    return QJsonObject{{QStringLiteral("id"), taskId},
                       {QStringLiteral("taskId"), taskId},
                       {QStringLiteral("displayNo"), q.value(2).toString()},
                       {QStringLiteral("createdAt"), createdAt},
                       {QStringLiteral("time"), localTime(createdAt)},
                       {QStringLiteral("stage"), q.value(4).toString()},
                       {QStringLiteral("status"), q.value(5).toString()},
                       {QStringLiteral("src"), src},
                       {QStringLiteral("srcAddress"), src},
                       {QStringLiteral("dst"), dst},
                       {QStringLiteral("dstAddress"), dst},
                       {QStringLiteral("receiverParty"), q.value(8).toString()},
                       {QStringLiteral("subject"), q.value(9).toString()},
                       {QStringLiteral("fileCnt"), q.value(10).toInt()},
                       {QStringLiteral("totalSize"), totalSize},
                       {QStringLiteral("dataSize"), totalSize},
                       {QStringLiteral("parkNodeId"), q.value(12).toString()},
                       {QStringLiteral("parkName"), q.value(13).toString()},
                       {QStringLiteral("enterpriseNodeId"), q.value(14).toString()},
                       {QStringLiteral("enterpriseName"), q.value(15).toString()},
                       {QStringLiteral("corpId"), q.value(16).toString()},
                       {QStringLiteral("srcNode"), q.value(17).toString()},
                       {QStringLiteral("dstNode"), q.value(18).toString()},
                       {QStringLiteral("dstType"), q.value(19).toString()},
                       {QStringLiteral("finishedAt"), q.value(20).toLongLong()},
                       {QStringLiteral("lastPulledAt"), q.value(21).toLongLong()}};
}

// One page of cached tasks, newest first, each with its files.
bool readCachedPage(QSqlDatabase db, const CacheSearch& s, int pageIdx, int pageRow, QJsonArray* rows, QString* err,
                    int* status)
{
    // As in the local search, the row limit and the 64-bit offset follow the filter binds, because
    // LIMIT and OFFSET close the statement.
    QVariantList pageBinds = s.binds;
    pageBinds << pageRow << qint64(pageRow) * pageIdx;
    QSqlQuery q(db);
    if (!exec(q,
              QStringLiteral("SELECT c.id, c.source_task_id, COALESCE(c.display_no, ''), c.created_at, "
                             "COALESCE(c.stage, ''), COALESCE(c.status, ''), COALESCE(c.src_address, ''), "
                             "COALESCE(c.dst_address, ''), COALESCE(c.receiver_party, ''), COALESCE(c.subject, ''), "
                             "c.file_cnt, c.total_size, COALESCE(c.source_park_node_id, ''), "
                             "COALESCE(c.source_park_name, ''), c.source_enterprise_node_id, "
                             "COALESCE(c.source_enterprise_name, ''), c.corp_id, COALESCE(c.src_node, ''), "
                             "COALESCE(c.dst_node, ''), COALESCE(c.dst_type, 'user'), COALESCE(c.finished_at, 0), "
                             "c.last_pulled_at FROM supervision_log_cache c WHERE ") +
                  s.where.join(QStringLiteral(" AND ")) +
                  QStringLiteral(" ORDER BY c.created_at DESC, c.id DESC LIMIT ? OFFSET ?"),
              pageBinds)) {
        refuseJson(err, status, QStringLiteral("supervision_cache_query_failed:%1").arg(q.lastError().text()), 500);
        return false;
    }
    // The two lists are filled in step, so index i means the same task in both. The page query is
    // finished before the files are fetched, which lets one statement cover the whole page.
    QList<QJsonObject> pageRows;
    QList<qint64> ids;
    while (q.next()) {
        ids << q.value(0).toLongLong();
        pageRows.append(cachedLogRow(q));
    }
    q.finish();
    QHash<qint64, QJsonArray> files;
    if (!cachedFilesOfPage(db, ids, &files, err, status))
        return false;
    // Walks the list rather than the hash, which has no order, and so keeps the newest-first order
    // of the query. files.value() gives an empty array for a task without an entry, so fileList is
    // present in each row.
    for (qsizetype i = 0; i < pageRows.size(); ++i) {
        pageRows[i].insert(QStringLiteral("fileList"), files.value(ids.at(i)));
        rows->append(pageRows.at(i));
    }
    return true;
}

}  // namespace

// Searches the cached logs of this node's children. The filters are added in a set order: scope,
// enterprise and corp, hash, keyword, window. The binds have to follow the placeholders, and the
// count relies on where the scope and the window stand. The count and the page then work from the
// same CacheSearch.
QJsonObject VyrnSupervisionService::queryCachedLogs(const QJsonObject& request, QString* err, int* status)
{
    int pageIdx = 0;
    int pageRow = 25;
    if (!supervisionPaging(request, &pageIdx, &pageRow, err)) {
        setStatus(status, 400);
        return QJsonObject();
    }
    const bool regulator = config.supervision.role == QLatin1String("regulator");
    CacheSearch search;
    addScope(config.nodeId, regulator, request, search);
    addEnterpriseAndCorp(regulator, request, search);

    // Both the normal answer and the empty page for an unusable hash pass through here, so they
    // carry the same extra members. A failing summary replaces the reply with its own error and
    // status, even when the rows were read. The one summary goes out as syncStatus and as
    // pullStatus.
    const auto withSummary = [&](QJsonObject reply) {
        QString summaryErr;
        int summaryStatus = 200;
        const QJsonObject summary = syncStatusSummary(request, &summaryErr, &summaryStatus);
        if (!summaryErr.isEmpty())
            return refuseJson(err, status, summaryErr, summaryStatus);
        reply.insert(QStringLiteral("syncStatus"), summary);
        reply.insert(QStringLiteral("pullStatus"), summary);
        reply.insert(QStringLiteral("role"), config.supervision.role);
        setStatus(status, 200);
        return reply;
    };
    if (!addHashFilter(request, search))
        return withSummary(emptyPage(pageIdx, pageRow));
    addKeywordThenWindow(request, search);

    qint64 total = 0;
    QString countErr;
    if (!countCachedRows(db, regulator, search.where, search.binds, search.keywordWhere, search.keywordBinds,
                         search.figureWhere, search.figureBinds, search.byKeyword, search.begin, search.end, &total,
                         &countErr))
        return refuseJson(err, status, QStringLiteral("supervision_cache_count_failed:%1").arg(countErr), 500);
    QJsonArray rows;
    if (!readCachedPage(db, search, pageIdx, pageRow, &rows, err, status))
        return QJsonObject();
    return withSummary(makePageInfo(int(total), pageIdx, pageRow, rows));
}

namespace
{

// An enterprise answers from its own database and contacts no child, so it lists itself as the one
// successful node and leaves the failed list empty.
QJsonObject ownPullStatus(const QString& nodeId)
{
    return QJsonObject{{QStringLiteral("success"), QJsonArray{QJsonObject{{QStringLiteral("nodeId"), nodeId}}}},
                       {QStringLiteral("failed"), QJsonArray()}};
}

}  // namespace

// The search for a signed-in user. The permission is checked before the role, and the role then
// picks the source: regulator and park nodes read the cache, an enterprise reads its own tasks.
// Another role is refused with supervision_disabled.
QJsonObject VyrnSupervisionService::logSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    if (!requirePermission(caller, QStringLiteral("supervision:read"), err, status))
        return QJsonObject();
    const QString& role = config.supervision.role;
    if (role == QLatin1String("regulator") || role == QLatin1String("park"))
        return queryCachedLogs(body, err, status);
    if (role != QLatin1String("enterprise"))
        return refuseJson(err, status, QStringLiteral("supervision_disabled"), 403);
    // queryLocalLogs() takes a tenant id of 0 as no restriction, so a user without a tenant has to
    // be stopped before the call.
    if (caller.tenantId <= 0)
        return refuseJson(err, status, QStringLiteral("missing_tenant_id"), 403);
    QJsonObject reply = queryLocalLogs(body, caller.tenantId, err, status);
    reply.insert(QStringLiteral("pullStatus"), ownPullStatus(config.nodeId));
    reply.insert(QStringLiteral("role"), QStringLiteral("enterprise"));
    return reply;
}

// The search for another node instead of a user, so the check is whether lookupPeer() accepts the
// calling node id; an empty id is refused without a lookup. A park answers from its cache and an
// enterprise from its own tasks, while other roles, a regulator included, get permission_denied.
QJsonObject VyrnSupervisionService::logPull(const QString& callerNodeId, const QJsonObject& body, QString* err,
                                            int* status)
{
    if (callerNodeId.isEmpty() || !lookupPeer(callerNodeId, nullptr))
        return refuseJson(err, status, QStringLiteral("node_not_allowed"), 403);
    const QString& role = config.supervision.role;
    if (role == QLatin1String("park"))
        return queryCachedLogs(body, err, status);
    if (role != QLatin1String("enterprise"))
        return refuseJson(err, status, QStringLiteral("permission_denied"), 403);
    // The 0 says that there is no caller tenant. The corp id in the request then selects the
    // tenant, and 'multi' mode insists on one; in other modes a request without it covers the
    // tasks of the whole node.
    QJsonObject reply = queryLocalLogs(body, 0, err, status);
    reply.insert(QStringLiteral("pullStatus"), ownPullStatus(config.nodeId));
    reply.insert(QStringLiteral("role"), QStringLiteral("enterprise"));
    return reply;
}
