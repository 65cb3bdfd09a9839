// Supervision synchronisation: pulling each enabled child's logs page by page over the node channel into the log
// cache, the per-child synchronisation status and its summary.
#include "alerts/vyrn_supervision_service.h"

#include "alerts/vyrn_supervision_sql.h"
#include "core/vyrn_error_kit.h"
#include "upload/vyrn_upload_hash.h"
#include "xfer/vyrn_node_channel.h"

#include <QDateTime>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <memory>

using namespace vyrn_supervision;

namespace
{

// Upper bound on one page request, not on a whole pass: a child that needs four pages may take up
// to four such waits.
constexpr int kPullTimeoutMs = 10000;
// A page of 500 rows with their file lists stays far below this; anything larger is not a page.
constexpr qint64 kPullReplyLimit = qint64(256) * 1024 * 1024;
// Both limits are process-wide and shared by every service value, so they are atomics: a test may
// change one while another thread is pulling. pullChildLogs loads them at the moment of use, so a
// change reaches a pull that is already being set up.
std::atomic<int> g_pullTimeoutMs{kPullTimeoutMs};
std::atomic<qint64> g_pullReplyLimit{kPullReplyLimit};

const QString kPullPath = QStringLiteral("/api/v2/supervision/supervision-logs/supervision-log-pull");
// Key order is precedence: "enterprise" is consulted only when "corpId" gives no text. The request
// filters and the pulled rows go through this same list, so both sides read the corp id alike.
const QStringList kCorpKeys{QStringLiteral("corpId"), QStringLiteral("enterprise")};

// Maps this node's role to the node_type of its direct children. The result doubles as the role
// check, since syncChildren and syncStatusSummary refuse with 403 when it is empty.
QString childTypeOf(const QString& role)
{
    if (role == QLatin1String("regulator"))
        return QStringLiteral("park");
    if (role == QLatin1String("park"))
        return QStringLiteral("enterprise");
    // Empty means the role supervises nobody, which covers an enterprise node as well as "none".
    return QString();
}

// Hash texts are stored as empty text, never NULL, when unknown.
QString nonNull(const QString& text)
{
    // Qt binds a null QString as SQL NULL but an empty, non-null one as text, so the two must be
    // told apart with isNull() and not isEmpty().
    return text.isNull() ? QString::fromLatin1("") : text;
}

// For times where 0 or less means "not known" or "no bound": those become a typed NULL, so 0 is
// not stored as a date in 1970.
QVariant positiveOrNull(qint64 v)
{
    return v > 0 ? QVariant(v) : QVariant(QMetaType::fromType<qint64>());
}

}  // namespace

void VyrnSupervisionService::setPullTimeoutForTesting(int ms)
{
    // Zero and negative values both bring the default back, so a test can restore it without
    // knowing the number.
    g_pullTimeoutMs.store(ms > 0 ? ms : kPullTimeoutMs);
}

void VyrnSupervisionService::setPullReplyLimitForTesting(qint64 bytes)
{
    g_pullReplyLimit.store(bytes > 0 ? bytes : kPullReplyLimit);
}

// ---- log cache
// -------------------------------------------------------------------------------------------------------

struct VyrnSupervisionService::CacheStatements {
    // Each query is tied to the service's connection on construction; a QSqlQuery made without one
    // would use the application's default connection and write outside the transaction that
    // upsertLogCache opens.
    explicit CacheStatements(const QSqlDatabase& db) : upsert(db), lookup(db), removeFiles(db), insertFile(db)
    {
    }
    QSqlQuery upsert;
    QSqlQuery lookup;
    QSqlQuery removeFiles;
    QSqlQuery insertFile;
};

// Works in three stages: settle the key and the fallbacks from the row, write the task row, then
// delete and rewrite its file rows under the cache id. The key is enterprise node, corp id and
// task id; pulling the same task again updates the one cached row. Arguments win over what the row
// says, so a caller that knows the child's identity can impose it. It opens its own transaction,
// so the caller must not already be inside one on this connection.
bool VyrnSupervisionService::upsertLogCache(const QJsonObject& row, const QString& parkNodeId, const QString& parkName,
                                            const QString& enterpriseNodeId, const QString& enterpriseName,
                                            const QString& corpIdIn, QString* err, int* status)
{
    const QString enterprise = !enterpriseNodeId.isEmpty()
                                   ? enterpriseNodeId
                                   : firstJsonText(row, {QStringLiteral("enterpriseNodeId"), QStringLiteral("srcNode"),
                                                         QStringLiteral("sourceNodeId")});
    const QString corpId = !corpIdIn.isEmpty() ? corpIdIn : firstJsonText(row, kCorpKeys);
    // The fallback order decides the identity of the cached task. Changing it would make an
    // already cached task arrive under another key and be stored a second time.
    const QString taskId =
        firstJsonText(row, {QStringLiteral("taskId"), QStringLiteral("id"), QStringLiteral("displayNo")});
    // These three form the conflict key, so a row lacking one of them is refused before a
    // transaction is opened.
    if (enterprise.isEmpty() || corpId.isEmpty() || taskId.isEmpty()) {
        setErr(err, status, QStringLiteral("bad_supervision_cache_row"), 500);
        return false;
    }
    // One time stamp serves the task row, its file rows and the missing-time defaults, so what is
    // written for one pulled task carries equal times.
    const qint64 t = now();
    const auto text = [&row](const QStringList& keys) { return firstJsonText(row, keys); };
    const QString enterpriseLabel =
        !enterpriseName.isEmpty() ? enterpriseName : text({QStringLiteral("enterpriseName")});
    // A row without usable times is dated to this pull. finishedAt defaults to 0 instead, which
    // positiveOrNull turns into NULL, so an unfinished task does not look finished.
    const qint64 createdAt = firstJsonInteger(row, {QStringLiteral("createdAt")}, t);
    const qint64 updatedAt = firstJsonInteger(row, {QStringLiteral("updatedAt")}, t);
    const qint64 finishedAt = firstJsonInteger(row, {QStringLiteral("finishedAt")}, 0);
    const QString dstNode = text({QStringLiteral("dstNode")});
    const QString dstType = firstJsonText(row, {QStringLiteral("dstType")}, QStringLiteral("user"));
    // The child's own receiverParty wins; otherwise it is derived here. A row with neither dstType
    // nor dstNode counts as type "user" without a node and so gets "localSystem".
    const QString receiverParty =
        firstJsonText(row, {QStringLiteral("receiverParty")}, supervisionReceiverParty(dstType, dstNode));

    // Positional binds: the order must match the column list of the upsert in cacheStatements, 27
    // values for 27 placeholders. The three equal times near the end are last_pulled_at,
    // first_seen_at and last_seen_at. The last value keeps the whole pulled row as JSON, including
    // keys that have no column.
    const QVariantList values{
        textOrNull(parkNodeId),
        textOrNull(parkName),
        enterprise,
        textOrNull(enterpriseLabel),
        corpId,
        taskId,
        firstJsonText(row, {QStringLiteral("displayNo")}, taskId),
        createdAt,
        updatedAt,
        positiveOrNull(finishedAt),
        textOrNull(text({QStringLiteral("stage")})),
        textOrNull(text({QStringLiteral("status")})),
        textOrNull(text({QStringLiteral("srcNode")})),
        textOrNull(dstNode),
        textOrNull(text({QStringLiteral("srcUser")})),
        textOrNull(text({QStringLiteral("dstUser")})),
        dstType,
        textOrNull(text({QStringLiteral("srcAddress"), QStringLiteral("src")})),
        textOrNull(text({QStringLiteral("dstAddress"), QStringLiteral("dst")})),
        textOrNull(receiverParty),
        textOrNull(text({QStringLiteral("subject"), QStringLiteral("title"), QStringLiteral("name")})),
        firstJsonInteger(row, {QStringLiteral("fileCnt"), QStringLiteral("fileCount")}, 0),
        firstJsonInteger(row, {QStringLiteral("totalSize"), QStringLiteral("dataSize"), QStringLiteral("size")}, 0),
        t,
        t,
        t,
        supervisionCompactJson(row)};

    // One transaction per row: a failure leaves the cached task as it was, never with part of its files, and a
    // pulled page costs one commit per task instead of one per statement.
    if (!beginImmediateTransaction(db, err, QStringLiteral("supervision_cache_upsert_failed"), 5)) {
        setStatus(status, 500);
        return false;
    }
    // Common exit for failures after the transaction has begun; returning without it would leave
    // the transaction open on the caller's connection. The ROLLBACK runs on a query of its own,
    // and the error text passed in is built before the call, so it still describes the statement
    // that failed.
    const auto fail = [&](const QString& code) {
        QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
        setErr(err, status, code, 500);
        return false;
    };
    QString prepareErr;
    // Prepared inside the transaction, so a failure here must also go through fail().
    CacheStatements* statements = cacheStatements(&prepareErr);
    if (!statements)
        return fail(prepareErr);
    CacheStatements& s = *statements;
    // The statement is reused for row after row: after exec() Qt starts counting positional binds
    // from the first placeholder again, so a full set has to be added each time.
    for (const QVariant& v : values)
        s.upsert.addBindValue(v);
    if (!s.upsert.exec())
        return fail(QStringLiteral("supervision_cache_upsert_failed:%1").arg(s.upsert.lastError().text()));
    s.upsert.finish();
    s.lookup.addBindValue(enterprise);
    s.lookup.addBindValue(corpId);
    s.lookup.addBindValue(taskId);
    // The id is read back by key instead of taken from the insert: when the upsert took its UPDATE
    // branch no row was inserted, and a last-insert id would not name this task.
    if (!s.lookup.exec() || !s.lookup.next())
        return fail(QStringLiteral("supervision_cache_id_lookup_failed:%1").arg(s.lookup.lastError().text()));
    const qint64 cacheId = s.lookup.value(0).toLongLong();
    // Only one row was fetched, so the select is still active. finish() releases its result but
    // keeps the statement prepared for the next task.
    s.lookup.finish();
    // Deleting first makes the pulled list authoritative: a file that the child no longer reports
    // disappears from the cache. A row whose fileList is missing or not an array reads as an empty
    // list, so the task ends up with no file rows.
    s.removeFiles.addBindValue(cacheId);
    if (!s.removeFiles.exec())
        return fail(QStringLiteral("supervision_cache_file_delete_failed:%1").arg(s.removeFiles.lastError().text()));

    for (const QJsonValue& element : row.value(QStringLiteral("fileList")).toArray()) {
        const QJsonObject f = element.toObject();
        const QString fileId = firstJsonText(f, {QStringLiteral("fileId"), QStringLiteral("id")});
        // A file without an id is skipped without failing the task. file_cnt still holds the row's
        // own count, so with fileCnt 3 and one such entry the cache has two file rows beside a
        // count of 3.
        if (fileId.isEmpty())
            continue;
        QString sha = firstJsonText(f, {QStringLiteral("sha256"), QStringLiteral("sha256Hex")}).toLower();
        QString hash = firstJsonText(f, {QStringLiteral("hash"), QStringLiteral("fileHash")});
        // The steps build on each other. The given sha256 is used or normalised first; if that
        // leaves nothing, the hash text is tried as its source; last, a missing hash is derived
        // from the sha256. A hash the child did send is stored as it came, and both may stay empty
        // without the file being refused.
        if (!sha.isEmpty() && !isSha256Hex(sha))
            sha = normalizeSha256Hex(sha);
        if (sha.isEmpty() && !hash.isEmpty())
            sha = normalizeSha256Hex(hash);
        if (hash.isEmpty() && !sha.isEmpty())
            hash = base58FromSha256Hex(sha);
        // A file with no readable finish time takes the task's. An explicit 0 on the file is a
        // value, not a gap, so it is kept and stored as NULL even when the task has finished.
        const qint64 fileFinished = firstJsonInteger(f, {QStringLiteral("finishedAt")}, finishedAt);
        // Again bound by position, 19 values for the 19 columns of insertFile. Enterprise, corp id
        // and task id are copied from the settled task key, not from the file's own JSON.
        const QVariantList fileValues{
            cacheId,
            enterprise,
            corpId,
            taskId,
            fileId,
            firstJsonText(f, {QStringLiteral("name"), QStringLiteral("fileName")}, fileId),
            firstJsonInteger(f, {QStringLiteral("size"), QStringLiteral("fileSize"), QStringLiteral("bytes")}, 0),
            firstJsonInteger(f, {QStringLiteral("chunkSize")}, 0),
            firstJsonInteger(f, {QStringLiteral("chunkCnt")}, 0),
            firstJsonInteger(f, {QStringLiteral("chunkFinCnt")}, 0),
            textOrNull(firstJsonText(f, {QStringLiteral("stage")})),
            textOrNull(firstJsonText(f, {QStringLiteral("status")})),
            nonNull(sha),
            nonNull(hash),
            firstJsonInteger(f, {QStringLiteral("createdAt")}, createdAt),
            firstJsonInteger(f, {QStringLiteral("updatedAt")}, updatedAt),
            positiveOrNull(fileFinished),
            t,
            supervisionCompactJson(f)};
        // The same prepared insert serves the whole list; the earlier delete means it needs no
        // conflict clause for files left by a previous pull.
        for (const QVariant& v : fileValues)
            s.insertFile.addBindValue(v);
        if (!s.insertFile.exec())
            return fail(QStringLiteral("supervision_cache_file_insert_failed:%1").arg(s.insertFile.lastError().text()));
    }
    // A failed commit is rolled back too, because the transaction could otherwise stay open and
    // block the next row's begin.
    if (!db.commit())
        return fail(QStringLiteral("supervision_cache_upsert_failed:%1").arg(db.lastError().text()));
    return true;
}

VyrnSupervisionService::CacheStatements* VyrnSupervisionService::cacheStatements(QString* err)
{
    // The four statements are built once and reused, so a page of 500 tasks does not prepare them
    // 500 times. Copies of the service share them through the shared_ptr, which also lets the
    // header hold a type that is defined only in this source file.
    if (cache)
        return cache.get();
    auto s = std::make_shared<CacheStatements>(db);
    // The conflict target needs a unique index on exactly these three columns. first_seen_at is
    // left out of the update list on purpose of meaning: it keeps the time of the first pull,
    // while last_seen_at and last_pulled_at move forward with every later one.
    if (!s->upsert.prepare(QStringLiteral(
            "INSERT INTO supervision_log_cache(source_park_node_id, source_park_name, source_enterprise_node_id, "
            "source_enterprise_name, corp_id, source_task_id, display_no, created_at, updated_at, finished_at, stage, "
            "status, src_node, dst_node, src_user, dst_user, dst_type, src_address, dst_address, receiver_party, "
            "subject, file_cnt, total_size, last_pulled_at, first_seen_at, last_seen_at, raw_json) VALUES(?, ?, ?, ?, "
            "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON "
            "CONFLICT(source_enterprise_node_id, "
            "corp_id, source_task_id) DO UPDATE SET source_park_node_id=excluded.source_park_node_id, "
            "source_park_name=excluded.source_park_name, source_enterprise_name=excluded.source_enterprise_name, "
            "display_no=excluded.display_no, created_at=excluded.created_at, updated_at=excluded.updated_at, "
            "finished_at=excluded.finished_at, stage=excluded.stage, status=excluded.status, "
            "src_node=excluded.src_node, dst_node=excluded.dst_node, src_user=excluded.src_user, "
            "dst_user=excluded.dst_user, dst_type=excluded.dst_type, src_address=excluded.src_address, "
            "dst_address=excluded.dst_address, receiver_party=excluded.receiver_party, subject=excluded.subject, "
            "file_cnt=excluded.file_cnt, total_size=excluded.total_size, last_pulled_at=excluded.last_pulled_at, "
            "last_seen_at=excluded.last_seen_at, raw_json=excluded.raw_json"))) {
        setErr(err, QStringLiteral("supervision_cache_upsert_failed:%1").arg(s->upsert.lastError().text()));
        return nullptr;
    }
    // Uses the same three columns as the conflict target above, so it finds at most one row, the
    // one just inserted or updated.
    if (!s->lookup.prepare(QStringLiteral("SELECT id FROM supervision_log_cache WHERE source_enterprise_node_id=? "
                                          "AND corp_id=? AND source_task_id=?"))) {
        setErr(err, QStringLiteral("supervision_cache_id_lookup_failed:%1").arg(s->lookup.lastError().text()));
        return nullptr;
    }
    if (!s->removeFiles.prepare(QStringLiteral("DELETE FROM supervision_log_file_cache WHERE task_cache_id=?"))) {
        setErr(err, QStringLiteral("supervision_cache_file_delete_failed:%1").arg(s->removeFiles.lastError().text()));
        return nullptr;
    }
    if (!s->insertFile.prepare(QStringLiteral(
            "INSERT INTO supervision_log_file_cache(task_cache_id, source_enterprise_node_id, corp_id, "
            "source_task_id, source_file_id, name, size, chunk_size, chunk_cnt, chunk_fin_cnt, stage, status, "
            "sha256_hex, hash_base58, created_at, updated_at, finished_at, last_pulled_at, raw_json) VALUES(?, ?, ?, "
            "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"))) {
        setErr(err, QStringLiteral("supervision_cache_file_insert_failed:%1").arg(s->insertFile.lastError().text()));
        return nullptr;
    }
    // Stored only after all four have been prepared. A failure part way leaves the member empty,
    // so the next call starts over instead of using a half-built set.
    cache = s;
    return cache.get();
}

// ---- synchronisation -----------------------------------------------------------------------------------------------

QJsonObject VyrnSupervisionService::logSync(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    // requirePermission has already filled in the error and status when it refuses, so the empty
    // object is returned as it is.
    if (!requirePermission(caller, QStringLiteral("supervision:read"), err, status))
        return QJsonObject();
    return syncChildren(body, false, err, status);
}

QJsonObject VyrnSupervisionService::autoSync(const QJsonObject& request, QString* err, int* status)
{
    // Set before the switch is looked at, because a skipped run is a normal answer and not an
    // error.
    setStatus(status, 200);
    if (!config.supervision.sync.enabled)
        return QJsonObject{{QStringLiteral("skipped"), true},
                           {QStringLiteral("reason"), QStringLiteral("supervision_sync_disabled")}};
    return syncChildren(request, true, err, status);
}

// Builds the child filter shared by the synchronisation pass and its summary, so both speak of the
// same nodes. The text expects supervision_node under the alias "s". Binds are appended in
// placeholder order after whatever the caller already put in the list. On park p1, a request for
// node e7 and corp c1 gives node_type, enabled, parent, node_id and corp_id conditions with the
// binds "enterprise", p1, e7, c1.
QString VyrnSupervisionService::childConditions(const QString& childType, const QJsonObject& request,
                                                QVariantList* binds) const
{
    QStringList where{QStringLiteral("s.node_type=?"), QStringLiteral("s.enabled=1"),
                      QStringLiteral("s.parent_node_id=?")};
    *binds << childType << config.nodeId;
    // The child type stands in for the role here: "park" children exist only under a regulator.
    const bool regulator = childType == QLatin1String("park");
    const QString node =
        regulator
            ? firstJsonText(request, {QStringLiteral("parkNodeId"), QStringLiteral("park"), QStringLiteral("nodeId")})
            : firstJsonText(request, {QStringLiteral("enterpriseNodeId"), QStringLiteral("enterpriseNode"),
                                      QStringLiteral("nodeId")});
    if (!node.isEmpty()) {
        where << QStringLiteral("s.node_id=?");
        *binds << node;
    }
    const QString corp = firstJsonText(request, kCorpKeys);
    // On a regulator a corp id does not narrow the list of parks; syncChildren puts it into the
    // pull request instead.
    if (!regulator && !corp.isEmpty()) {
        where << QStringLiteral("s.corp_id=?");
        *binds << corp;
    }
    return where.join(QStringLiteral(" AND "));
}

// Runs one pass over the children in order of node id. A child that cannot be reached or answers
// with an error is listed under "failed" and the pass goes on; a local database failure ends the
// pass with an empty object. The calls block, so the duration grows with the number of children
// and pages.
QJsonObject VyrnSupervisionService::syncChildren(const QJsonObject& request, bool automatic, QString* err, int* status)
{
    const QString childType = childTypeOf(config.supervision.role);
    if (childType.isEmpty())
        return refuseJson(err, status, QStringLiteral("permission_denied"), 403);
    const bool regulator = childType == QLatin1String("park");
    const QString corpFilter = firstJsonText(request, kCorpKeys);
    const bool fullHistory = jsonFlagValue(request, QStringLiteral("fullHistory"), false);
    // An unreadable time parses to 0 and is therefore treated like a missing one.
    qint64 begin = parseSupervisionTime(jsonStringValue(request, QStringLiteral("begin"), QString()));
    const qint64 end = parseSupervisionTime(jsonStringValue(request, QStringLiteral("end"), QString()));
    // An automatic run replaces a requested begin with the configured look-back; a manual one gets
    // it only when neither bound nor fullHistory is given. At time 1700000000 with 7 days, begin
    // is 1700000000 - 604800 = 1699395200. A manual request with just an end stays open at the
    // start. The cast makes the product 64-bit; as int it would overflow beyond 24855 days.
    if (automatic || (!fullHistory && begin <= 0 && end <= 0))
        begin = now() - qint64(config.supervision.sync.firstSyncDays) * 86400;

    QVariantList binds;
    const QString where = childConditions(childType, request, &binds);
    struct Child {
        QString nodeId;
        QString corpId;
        QString name;
    };
    // The list is read completely and the query closed before the first pull, so no select stays
    // open during network waits and the write transactions of upsertLogCache.
    QList<Child> children;
    {
        QSqlQuery q(db);
        if (!exec(q,
                  QStringLiteral("SELECT s.node_id, COALESCE(s.corp_id, ''), s.display_name FROM supervision_node s "
                                 "WHERE ") +
                      where + QStringLiteral(" ORDER BY s.node_id"),
                  binds))
            return refuseJson(err, status,
                              QStringLiteral("supervision_sync_child_query_failed:%1").arg(q.lastError().text()), 500);
        while (q.next())
            children.append({q.value(0).toString(), q.value(1).toString(), q.value(2).toString()});
    }
    // 500 is the largest page the supervision paging rule accepts, so a configured 2000 becomes
    // 500 and 0 becomes 1. Asking for more would be refused by that rule instead of being cut
    // down.
    const int pageSize = std::clamp(config.supervision.sync.pageRow, 1, 500);
    const int pageLimit = std::max(config.supervision.sync.maxPages, 1);
    // Seconds to local time text without a zone, one of the forms parseSupervisionTime reads.
    const auto wireTime = [](qint64 s) {
        return QDateTime::fromSecsSinceEpoch(s).toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss"));
    };

    qint64 syncedRows = 0;
    QJsonArray success;
    QJsonArray failed;
    for (const Child& child : children) {
        // The requested corp wins over the child's own. The same value limits the pull and keys
        // the status row, and syncStatusSummary repeats the rule in its join; the two must stay in
        // step or the summary will miss the rows written here.
        const QString scopeCorp = !corpFilter.isEmpty() ? corpFilter : child.corpId;
        PeerNodeConfig peer;
        QString childErr;
        qint64 childRows = 0;
        // childErr carries the outcome for this child: while it is empty the child counts as
        // synchronised.
        if (!lookupPeer(child.nodeId, &peer)) {
            childErr = QStringLiteral("peer_not_available");
        } else {
            for (int page = 0;; ++page) {
                QJsonObject body{{QStringLiteral("pageIdx"), page}, {QStringLiteral("pageRow"), pageSize}};
                if (!scopeCorp.isEmpty())
                    body.insert(QStringLiteral("corpId"), scopeCorp);
                if (begin > 0)
                    body.insert(QStringLiteral("begin"), wireTime(begin));
                if (end > 0)
                    body.insert(QStringLiteral("end"), wireTime(end));
                QJsonObject data;
                // A failed page ends this child only. Pages stored before it stay in the cache,
                // and their rows remain counted in syncedRows.
                if (!pullChildLogs(peer, kPullPath, body, &data, &childErr))
                    break;
                const QJsonArray rows = data.value(QStringLiteral("rows")).toArray();
                for (const QJsonValue& value : rows) {
                    const QJsonObject row = value.toObject();
                    const QString corp = !scopeCorp.isEmpty() ? scopeCorp : firstJsonText(row, kCorpKeys);
                    bool stored = false;
                    // The child plays a different part in each role. Under a regulator it is the
                    // park, and the enterprise has to be read from the row, since one park reports
                    // for several. Under a park the child is itself the enterprise, and the park
                    // columns stay NULL.
                    if (regulator) {
                        stored = upsertLogCache(
                            row, child.nodeId, child.name,
                            firstJsonText(row, {QStringLiteral("enterpriseNodeId"), QStringLiteral("srcNode"),
                                                QStringLiteral("sourceNodeId")}),
                            firstJsonText(row, {QStringLiteral("enterpriseName")}), corp, err, status);
                    } else {
                        stored = upsertLogCache(row, QString(), QString(), child.nodeId, child.name, corp, err, status);
                    }
                    // Failing to store is a local problem and not the child's, so the whole pass
                    // stops. No status row is written for this child, while those of children
                    // already done remain; err and status come from upsertLogCache.
                    if (!stored) {
                        qWarning("supervision sync of %s stopped: a pulled row could not be stored: %s",
                                 qUtf8Printable(child.nodeId), err ? qUtf8Printable(*err) : "");
                        return QJsonObject();
                    }
                }
                childRows += rows.size();
                syncedRows += rows.size();
                // A short page is the last one. With 200 per page and 450 rows, pages 0 and 1 are
                // full and page 2 with 50 ends the loop; with exactly 400 rows a third, empty page
                // is fetched. The page limit ends it earlier: at 2, this pass stops after 400
                // rows.
                if (rows.size() < pageSize || page + 1 >= pageLimit)
                    break;
            }
        }
        if (!childErr.isEmpty()) {
            qWarning("supervision sync of %s failed: %s", qUtf8Printable(child.nodeId), qUtf8Printable(childErr));
            failed.append(QJsonObject{{QStringLiteral("nodeId"), child.nodeId},
                                      {QStringLiteral("displayName"), child.name},
                                      {QStringLiteral("err"), childErr}});
        } else {
            success.append(QJsonObject{{QStringLiteral("nodeId"), child.nodeId},
                                       {QStringLiteral("displayName"), child.name},
                                       {QStringLiteral("rows"), childRows}});
        }
        // Written for failed children as well, so that their retry count and last error move on.
        // Being unable to write it ends the pass.
        if (!recordSyncStatus(child.nodeId, childType, scopeCorp, childErr.isEmpty(), childRows, begin, end, childErr,
                              err, status))
            return QJsonObject();
    }
    qInfo("supervision sync (%s) stored %lld rows: %lld children synchronised, %lld failed",
          automatic ? "automatic" : "manual", syncedRows, qint64(success.size()), qint64(failed.size()));

    // In the reply a range bound of 0 means that side was open.
    QJsonObject reply{{QStringLiteral("role"), config.supervision.role},
                      {QStringLiteral("childType"), childType},
                      {QStringLiteral("syncedRows"), syncedRows},
                      {QStringLiteral("success"), success},
                      {QStringLiteral("failed"), failed},
                      {QStringLiteral("automatic"), automatic},
                      {QStringLiteral("rangeBegin"), std::max<qint64>(begin, 0)},
                      {QStringLiteral("rangeEnd"), std::max<qint64>(end, 0)}};
    // Must come before the summary, which writes a status only when it fails; set afterwards, 200
    // would hide that failure.
    setStatus(status, 200);
    reply.insert(QStringLiteral("syncStatus"), syncStatusSummary(request, err, status));
    return reply;
}

// Turns an asynchronous POST into a blocking call with a local event loop. The order is: address,
// node authentication, pinning, send, wait, check the peer, and only then read and parse the body.
// False leaves the caller's data untouched.
bool VyrnSupervisionService::pullChildLogs(const PeerNodeConfig& peer, const QString& pathIn, const QJsonObject& body,
                                           QJsonObject* data, QString* err)
{
    QString base = peer.apiBase;
    if (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    QString path = pathIn.startsWith(QLatin1Char('/')) ? pathIn : QLatin1Char('/') + pathIn;
    if (base.endsWith(QLatin1String("/api")) && path.startsWith(QLatin1String("/api/")))
        path = path.mid(4);
    QNetworkRequest request(QUrl(base + path, QUrl::TolerantMode));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));

    const VyrnNodeChannel channel(config);
    QString channelErr;
    // Runs on the finished URL and headers; a refusal here means nothing has been sent.
    if (!channel.prepareRequest(peer, &request, &channelErr)) {
        setErr(err, channelErr);
        return false;
    }
    // Declared before the reply, so it is destroyed after it. The reply is owned by the unique_ptr
    // and leaves the manager's children when it is deleted.
    QNetworkAccessManager manager;
    useNoProxy(&manager);
    // Has to be attached before post(), which starts the connection.
    channel.attachPeerPinning(peer, &manager);
    std::unique_ptr<QNetworkReply> reply(manager.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact)));

    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    bool timedOut = false;
    bool oversize = false;
    // The loop is the context object of the handlers, so they are disconnected when it is
    // destroyed, before the reply goes and while the captured locals can no longer be touched.
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        loop.quit();
    });
    QObject::connect(reply.get(), &QNetworkReply::downloadProgress, &loop, [&](qint64 received, qint64 total) {
        const qint64 limit = g_pullReplyLimit.load();
        // The total is the announced length, or -1 when unknown, so an announced 300 MiB is
        // stopped at the first progress signal, while an unannounced body is stopped once the
        // received count passes the limit. The flag is set before abort(), which can emit signals
        // before it returns, so the abort is not repeated.
        if (!oversize && (received > limit || total > limit)) {
            oversize = true;
            reply->abort();
        }
    });
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A reply that is already finished would not emit finished() again, and the loop would then
    // run until the timeout.
    if (!reply->isFinished()) {
        timer.start(g_pullTimeoutMs.load());
        // User input is held back, but other events of this thread, such as timers and sockets,
        // are still delivered during the wait, so their handlers can run in the middle of this
        // call.
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    // A reply that finished just as the timer fired is still used.
    if (timedOut && !reply->isFinished()) {
        reply->abort();
        setErr(err, QStringLiteral("supervision_pull_timeout"));
        return false;
    }
    timer.stop();
    // Without an HTTP answer the attribute is missing and reads as 0, so a refused connection is
    // reported as "supervision_pull_http_0".
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError networkError = reply->error();
    // A connection that never reached TLS (refused, unresolvable) has no peer to check and no byte to read.
    const bool neverConnected = networkError != QNetworkReply::NoError &&
                                reply->property(kOutboundTlsErrorProperty).toString().isEmpty() &&
                                reply->sslConfiguration().peerCertificate().isNull();
    // An oversize reply is let through here although its abort also counts as a network error:
    // bytes did arrive, so the peer check below applies to it.
    if (neverConnected && !oversize) {
        setErr(err, QStringLiteral("supervision_pull_http_%1").arg(httpStatus));
        return false;
    }
    // Comes before the size, status and body checks, so a peer that does not match is reported as
    // such and its reply is not read or interpreted.
    if (!channel.verifyPeerReply(peer, reply.get(), &channelErr)) {
        setErr(err, channelErr);
        return false;
    }
    const QByteArray payload = oversize ? QByteArray() : reply->readAll();
    if (oversize) {
        setErr(err, QStringLiteral("supervision_pull_bad_response"));
        return false;
    }
    if (httpStatus < 200 || httpStatus > 299 || networkError != QNetworkReply::NoError) {
        setErr(err, QStringLiteral("supervision_pull_http_%1").arg(httpStatus));
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(payload, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        setErr(err, QStringLiteral("supervision_pull_bad_response"));
        return false;
    }
    const QJsonObject object = doc.object();
    // An "err" key marks a failure even under a 2xx status. Its text becomes this child's error; a
    // value that is not a string gives the general code.
    if (object.contains(QStringLiteral("err"))) {
        const QJsonValue e = object.value(QStringLiteral("err"));
        setErr(err, e.isString() ? e.toString() : QStringLiteral("supervision_pull_error"));
        return false;
    }
    // A missing or non-object "data" becomes an empty object, which syncChildren reads as a page
    // without rows.
    if (data)
        *data = object.value(QStringLiteral("data")).toObject();
    return true;
}

// Keeps one row per child, child type and corp scope. The two branches differ in what they leave
// alone: success clears the failure fields, while failure keeps the watermark, the last success
// and its row count, so the last good state stays readable. The rowCount argument is used on
// success only.
bool VyrnSupervisionService::recordSyncStatus(const QString& childNodeId, const QString& childNodeType,
                                              const QString& scopeCorpId, bool success, qint64 rowCount,
                                              qint64 windowStart, qint64 windowEnd, const QString& errorText,
                                              QString* err, int* status)
{
    const qint64 t = now();
    // Part of the conflict key. NULLs do not collide in a unique index, so a null scope would add
    // a new row on each pass instead of updating the existing one.
    const QString scope = scopeCorpId.isNull() ? QString::fromLatin1("") : scopeCorpId;
    QSqlQuery q(db);
    bool ok = false;
    if (success) {
        // The watermark is the end of the window when one was given, otherwise the time of this
        // call, since an open window reaches up to now.
        ok = exec(q,
                  QStringLiteral(
                      "INSERT INTO supervision_sync_status(child_node_id, child_node_type, scope_corp_id, "
                      "last_watermark, last_attempt_at, last_success_at, last_failure_at, last_error, retry_count, "
                      "stale, enabled, last_sync_from, last_sync_to, last_row_count, created_at, updated_at) "
                      "VALUES(?, ?, ?, ?, ?, ?, NULL, '', 0, 0, 1, ?, ?, ?, ?, ?) ON CONFLICT(child_node_id, "
                      "child_node_type, scope_corp_id) DO UPDATE SET last_watermark=excluded.last_watermark, "
                      "last_attempt_at=excluded.last_attempt_at, last_success_at=excluded.last_success_at, "
                      "last_failure_at=NULL, last_error='', retry_count=0, stale=0, enabled=1, "
                      "last_sync_from=excluded.last_sync_from, last_sync_to=excluded.last_sync_to, "
                      "last_row_count=excluded.last_row_count, updated_at=excluded.updated_at"),
                  {childNodeId, childNodeType, scope, windowEnd > 0 ? windowEnd : t, t, t, positiveOrNull(windowStart),
                   positiveOrNull(windowEnd), rowCount, t, t});
    } else {
        // The first failure inserts retry_count 1, and later ones add 1 to the stored value, so
        // three failures in a row show 3 until a success sets it back to 0. A new row has no
        // watermark, because nothing has been synchronised yet.
        ok = exec(q,
                  QStringLiteral(
                      "INSERT INTO supervision_sync_status(child_node_id, child_node_type, scope_corp_id, "
                      "last_watermark, last_attempt_at, last_success_at, last_failure_at, last_error, retry_count, "
                      "stale, enabled, last_sync_from, last_sync_to, last_row_count, created_at, updated_at) "
                      "VALUES(?, ?, ?, NULL, ?, NULL, ?, ?, 1, 1, 1, ?, ?, 0, ?, ?) ON CONFLICT(child_node_id, "
                      "child_node_type, scope_corp_id) DO UPDATE SET last_attempt_at=excluded.last_attempt_at, "
                      "last_failure_at=excluded.last_failure_at, last_error=excluded.last_error, "
                      "last_sync_from=excluded.last_sync_from, last_sync_to=excluded.last_sync_to, "
                      "updated_at=excluded.updated_at, retry_count=supervision_sync_status.retry_count + 1, "
                      "stale=1"),
                  {childNodeId, childNodeType, scope, t, t, errorText, positiveOrNull(windowStart),
                   positiveOrNull(windowEnd), t, t});
    }
    if (!ok) {
        setErr(err, status, QStringLiteral("supervision_sync_status_upsert_failed:%1").arg(q.lastError().text()),
               500);
        return false;
    }
    return true;
}

// Reads the stored status of the children that childConditions selects, without contacting them.
// It sets no status on success; the caller does that.
QJsonObject VyrnSupervisionService::syncStatusSummary(const QJsonObject& request, QString* err, int* status)
{
    const QString childType = childTypeOf(config.supervision.role);
    if (childType.isEmpty())
        return refuseJson(err, status, QStringLiteral("permission_denied"), 403);
    // Must not be a null QString: bound as NULL, the comparison in the CASE would not be true and
    // the ELSE branch would yield NULL, so no status row would join.
    const QString corp = firstJsonText(request, kCorpKeys, QString::fromLatin1(""));
    // The join's two placeholders stand before the WHERE clause in the statement, so the corp id
    // goes in twice before childConditions appends its own binds.
    QVariantList binds{corp, corp};
    const QString where = childConditions(childType, request, &binds);
    QSqlQuery q(db);
    // The LEFT JOIN keeps children that have no status row for this scope. Their numbers default
    // to 0 but stale defaults to 1, so a child that was not yet tried shows as stale.
    if (!exec(q,
              QStringLiteral("SELECT s.node_id, s.node_type, COALESCE(s.corp_id, ''), s.display_name, "
                             "COALESCE(st.last_attempt_at, 0), COALESCE(st.last_success_at, 0), "
                             "COALESCE(st.last_error, ''), COALESCE(st.retry_count, 0), COALESCE(st.stale, 1), "
                             "COALESCE(st.last_row_count, 0), COALESCE(st.last_sync_from, 0), "
                             "COALESCE(st.last_sync_to, 0) FROM supervision_node s LEFT JOIN supervision_sync_status "
                             "st ON st.child_node_id=s.node_id AND st.child_node_type=s.node_type AND "
                             "st.scope_corp_id=CASE WHEN ?='' THEN COALESCE(s.corp_id, '') ELSE ? END WHERE ") +
                  where + QStringLiteral(" ORDER BY s.node_id"),
              binds))
        return refuseJson(err, status,
                          QStringLiteral("supervision_sync_status_query_failed:%1").arg(q.lastError().text()), 500);
    // The lists overlap. A child that succeeded once and failed later is in success, failed and
    // stale; one that was not yet tried is in stale and noSync but not in failed.
    QJsonArray nodes, success, failed, stale, noSync;
    qint64 lastSyncAt = 0;
    while (q.next()) {
        const qint64 lastSuccess = q.value(5).toLongLong();
        const QString lastError = q.value(6).toString();
        const bool isStale = q.value(8).toLongLong() != 0;
        const QJsonObject node{{QStringLiteral("nodeId"), q.value(0).toString()},
                               {QStringLiteral("nodeType"), q.value(1).toString()},
                               {QStringLiteral("corpId"), q.value(2).toString()},
                               {QStringLiteral("displayName"), q.value(3).toString()},
                               {QStringLiteral("lastAttemptAt"), q.value(4).toLongLong()},
                               {QStringLiteral("lastSuccessAt"), lastSuccess},
                               {QStringLiteral("lastError"), lastError},
                               {QStringLiteral("retryCount"), q.value(7).toLongLong()},
                               {QStringLiteral("stale"), isStale},
                               {QStringLiteral("lastRowCount"), q.value(9).toLongLong()},
                               {QStringLiteral("lastSyncFrom"), q.value(10).toLongLong()},
                               {QStringLiteral("lastSyncTo"), q.value(11).toLongLong()},
                               {QStringLiteral("noSync"), lastSuccess <= 0}};
        nodes.append(node);
        if (lastSuccess > 0)
            success.append(node);
        // Membership follows the stored error text, which a success clears, so this reflects the
        // latest attempt and not the history.
        if (!lastError.isEmpty())
            failed.append(node);
        if (isStale)
            stale.append(node);
        if (lastSuccess <= 0)
            noSync.append(node);
        // The newest success among the children, or 0 when none has succeeded; it does not mean
        // that the others are equally fresh.
        lastSyncAt = std::max(lastSyncAt, lastSuccess);
    }
    return QJsonObject{{QStringLiteral("nodes"), nodes},
                       {QStringLiteral("success"), success},
                       {QStringLiteral("failed"), failed},
                       {QStringLiteral("stale"), stale},
                       {QStringLiteral("noSync"), noSync},
                       {QStringLiteral("lastSyncAt"), lastSyncAt},
                       {QStringLiteral("hasFailure"), !failed.isEmpty()},
                       {QStringLiteral("hasStale"), !stale.isEmpty()},
                       {QStringLiteral("hasNoSync"), !noSync.isEmpty()}};
}
