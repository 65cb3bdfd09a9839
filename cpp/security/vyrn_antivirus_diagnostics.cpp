// The administrators' search over one tenant's scan records: filters, paging, and per row the evidence with any
// terminal conflict, its duration, an allow-listed summary of the scanner's details and the task and file it
// belongs to. Reads only; the storage key never leaves.
#include "security/vyrn_antivirus.h"

#include "audit/vyrn_audit.h"
#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_statement.h"
#include "org/vyrn_permission.h"
#include "org/vyrn_tenant_scope.h"
#include "security/vyrn_antivirus_internal.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>

#include <cmath>

using namespace vyrn_antivirus;

namespace {

// A search runs as one chain: adminScanDiagnostics checks the caller, reads the paging, settles
// the tenant, builds a ScanFilter, counts the matches and reads one page. The first step that
// fails ends it, leaving its own code and HTTP status in err and status. The count and the page
// query share the same ScanFilter, so the total and the rows answer the same conditions. Each
// record found then becomes a JSON object that several helpers change in turn, and their order
// matters because later ones read or replace keys that earlier ones set.
constexpr qint64 kIntMax = 2147483647;

// An absent key gives def, but a key that is present must hold a whole number or decimal text;
// null, true or an array is refused with code. A value under minimum is refused, while one over
// 200 is lowered without an error when cap is set: pageRow 0 is refused, pageRow 500 becomes 200,
// and pageIdx 500 stays 500 because it is read without cap.
bool readIntParam(const QJsonObject& body, QString* err, int* status, const QString& key, int def, int minimum,
                  const QString& code, int* out, bool cap)
{
    if (!body.contains(key)) {
        *out = def;
        return true;
    }
    const QJsonValue v = body.value(key);
    qint64 value = 0;
    if (v.isDouble()) {
        const double d = v.toDouble();
        // The range is tested before the cast because converting a NaN or an out-of-range double
        // to an integer is undefined. 2.0 passes as 2, and 2.5 is refused.
        if (!std::isfinite(d) || d != std::floor(d) || d < double(minimum) || d > double(kIntMax))
            return refuse(err, status, code, 400);
        value = qint64(d);
    } else if (v.isString()) {
        // Eighteen digits fit a qint64, whose largest value has nineteen, so toLongLong below
        // cannot overflow and needs no check of its own.
        static const QRegularExpression decimal(QStringLiteral("^[+-]?\\d{1,18}$"));
        const QString text = v.toString().trimmed();
        if (!decimal.match(text).hasMatch())
            return refuse(err, status, code, 400);
        value = text.toLongLong();
    } else {
        return refuse(err, status, code, 400);
    }
    // Text has so far been checked for its form alone, so its range is tested here; this also
    // keeps the narrowing to int below from losing bits.
    if (value < minimum || value > kIntMax)
        return refuse(err, status, code, 400);
    *out = cap && value >= 200 ? 200 : int(value);
    return true;
}

// The value of the first key present as text or number, trimmed; "" when none is.
QString firstPresent(const QJsonObject& body, std::initializer_list<const char*> keys)
{
    for (const char* key : keys) {
        // Null, booleans, arrays and objects are passed over for the next key. Text ends the
        // search even when it is empty, so a filled alias later in the list is then not looked at.
        const QJsonValue v = body.value(QLatin1String(key));
        if (v.isString() || v.isDouble())
            return jsonStringValue(body, QLatin1String(key), QString());
    }
    return QString();
}

// A details key missing from this set is dropped from providerSummary, so a new scanner field
// stays hidden until it is added here.
const QSet<QString>& summaryKeys()
{
    static const QSet<QString> keys{
        QStringLiteral("provider"),           QStringLiteral("mode"),
        QStringLiteral("scanner"),            QStringLiteral("canonicalResult"),
        QStringLiteral("requestedResult"),    QStringLiteral("policyFingerprint"),
        QStringLiteral("engineVersion"),      QStringLiteral("signatureVersion"),
        QStringLiteral("signatureDatabaseUpdatedAt"), QStringLiteral("versionEvidenceRequired"),
        QStringLiteral("providerResult"),     QStringLiteral("bytes"),
        QStringLiteral("phase"),              QStringLiteral("contentAvailable"),
        QStringLiteral("scanExecuted"),       QStringLiteral("chunkIdx"),
        QStringLiteral("expectedChunkLength"), QStringLiteral("expectedChunkSha256"),
        QStringLiteral("terminalConflict"),   QStringLiteral("previousScanId"),
        QStringLiteral("previousStatus"),     QStringLiteral("providerStatus")};
    return keys;
}

// Replaces the verdict that scanEvidenceFromRow put in the row and leaves the provider, signature
// and times as they were. The precise reason goes to reasonCode and adminReasonCode, while
// publicReasonCode gets the general one. status and canonicalResult change together because
// scanEvidenceFromRow also gives them the same value.
void overrideCodes(QJsonObject& row, const QString& reason)
{
    row.insert(QStringLiteral("status"), QStringLiteral("error"));
    row.insert(QStringLiteral("canonicalResult"), QStringLiteral("error"));
    row.insert(QStringLiteral("reasonCode"), reason);
    row.insert(QStringLiteral("publicReasonCode"), QStringLiteral("virus_scan_error"));
    row.insert(QStringLiteral("adminReasonCode"), reason);
    row.insert(QStringLiteral("safeUserReason"), safeUserReasonCode(QStringLiteral("error"), reason));
}

QString lastPathPart(const QString& name)
{
    // Whichever separator comes last decides, so a name mixing both kinds is cut correctly: in
    // "a/b\c.txt" they stand at 1 and 3, and "c.txt" remains. With no separator both searches give
    // -1 and the whole name is kept.
    const int cut = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    return cut < 0 ? name : name.mid(cut + 1);
}

// The tenant whose records the caller may search: a platform administrator names it by corpId, anyone else
// searches its own.
bool resolveDiagnosticsScope(const QSqlDatabase& db, const AuthUser& caller, const QJsonObject& body,
                             bool platformAdmin, qint64* tenantId, QString* corpId, QString* err, int* status)
{
    const QString corp = jsonStringValue(body, QStringLiteral("corpId"), QString());
    if (platformAdmin) {
        // A platform administrator gets no default tenant, not even its own.
        if (corp.isEmpty())
            return refuse(err, status, QStringLiteral("missing_corp_id"), 400);
        // A tenant whose status is not 0 is answered like an unknown one, and so is a query that
        // fails: corp_not_found.
        VyrnStatement q(db, QStringLiteral("SELECT id, corp_id FROM tenant_corp WHERE corp_id=? AND status=0 LIMIT 1"));
        q->addBindValue(corp);
        if (!q.isPrepared() || !q->exec() || !q->next())
            return refuse(err, status, QStringLiteral("corp_not_found"), 404);
        *tenantId = q->value(0).toLongLong();
        *corpId = q->value(1).toString();
    } else {
        // Naming its own corpId is allowed; naming another is refused rather than ignored, so the
        // caller does not mistake its own records for the other tenant's.
        if (!corp.isEmpty() && corp != caller.corpId)
            return refuse(err, status, QStringLiteral("forbidden"), 403);
        *tenantId = caller.tenantId;
        *corpId = caller.corpId;
    }
    // Catches a caller that carries no tenant, before its id is bound into the queries.
    if (*tenantId <= 0 || corpId->isEmpty())
        return refuse(err, status, QStringLiteral("missing_tenant_id"), 403);
    return true;
}

// The WHERE conditions of one search, joined by AND, with their bound values in the same order.
struct ScanFilter {
    // Each question mark added here needs one value in binds, appended in the same order. They are
    // bound by position, so a missing value would shift those after it onto the wrong conditions.
    QStringList where;
    QVariantList binds;

    QString condition() const
    {
        return where.join(QStringLiteral(" AND "));
    }
};

bool addStatusFilter(const QJsonObject& body, ScanFilter& f, QString* err, int* status)
{
    const QString statusText = firstPresent(body, {"scanStatus", "status"}).toLower();
    if (statusText.isEmpty())
        return true;
    // A canonical status is used as it is, and three further words are mapped to the status they
    // are stored under: "disabled" searches for skipped. "history_unscanned" therefore finds all
    // error records that meet the other filters, whatever their reason.
    QString filter;
    if (canonicalScanStatuses().contains(statusText))
        filter = statusText;
    else if (statusText == QLatin1String("service_unavailable"))
        filter = QStringLiteral("unavailable");
    else if (statusText == QLatin1String("history_unscanned"))
        filter = QStringLiteral("error");
    else if (statusText == QLatin1String("disabled"))
        filter = QStringLiteral("skipped");
    else
        return refuse(err, status, QStringLiteral("bad_scan_status"), 400);
    // Tests the stored status. markTerminalConflict works later on the finished row, so a search
    // for clean can return a row that is shown as an error.
    f.where << QStringLiteral("status=?");
    f.binds << filter;
    return true;
}

bool addScanIdFilter(const QJsonObject& body, ScanFilter& f, QString* err, int* status)
{
    const QString scanIdText = firstPresent(body, {"scanId"});
    if (scanIdText.isEmpty())
        return true;
    // Digits without a sign, few enough for toLongLong not to overflow; "0" matches the pattern
    // and is refused by the test for less than 1.
    static const QRegularExpression decimal(QStringLiteral("^\\d{1,18}$"));
    if (!decimal.match(scanIdText).hasMatch() || scanIdText.toLongLong() < 1)
        return refuse(err, status, QStringLiteral("bad_scan_id"), 400);
    f.where << QStringLiteral("id=?");
    f.binds << scanIdText.toLongLong();
    return true;
}

// The node, task, file, name and reason filters, each taken when its key is present.
void addTargetFilters(const QJsonObject& body, qint64 tenantId, ScanFilter& f)
{
    const QString node = firstPresent(body, {"nodeId", "executorNodeId"});
    if (!node.isEmpty()) {
        f.where << QStringLiteral("executor_node_id=?");
        f.binds << node;
    }
    const QString task = firstPresent(body, {"taskId", "taskNo"});
    if (!task.isEmpty()) {
        // The text may be the task's id or its display number, so it is bound twice after the
        // tenant. The subquery names the tenant itself to keep another tenant's task with the same
        // number out of the match.
        f.where << QStringLiteral("task_pk IN (SELECT id FROM task WHERE tenant_id=? AND (task_id=? OR display_no=?))");
        f.binds << tenantId << task << task;
    }
    const QString fileId = firstPresent(body, {"fileId"});
    if (!fileId.isEmpty()) {
        // The file is found either as the record's direct target or through its task_file row. The
        // outer parentheses are needed: AND binds tighter than OR, so without them the second half
        // would escape the tenant condition and the other filters.
        f.where << QStringLiteral("(target_id=? OR file_pk IN (SELECT tf.id FROM task_file tf JOIN task t ON "
                                  "t.id=tf.task_pk WHERE t.tenant_id=? AND tf.file_id=?))");
        f.binds << fileId << tenantId << fileId;
    }
    const QString fileName = firstPresent(body, {"fileName"});
    if (!fileName.isEmpty()) {
        f.where << QStringLiteral("{ilike(file_name, ?, '\\')}");
        f.binds << likeContainsPattern(fileName);
    }
    const QString publicReason = firstPresent(body, {"publicReasonCode", "reasonCode"});
    if (!publicReason.isEmpty()) {
        // One value is compared with three columns, hence the three binds; a match in any of them
        // is enough.
        f.where << QStringLiteral("(public_reason_code=? OR reason_code=? OR safe_user_reason=?)");
        f.binds << publicReason << publicReason << publicReason;
    }
    const QString adminReason = firstPresent(body, {"adminReasonCode", "diagnosticCode"});
    if (!adminReason.isEmpty()) {
        // reason_code is searched too because scanEvidenceFromRow shows it as adminReasonCode when
        // the record's own admin code is empty.
        f.where << QStringLiteral("(admin_reason_code=? OR reason_code=?)");
        f.binds << adminReason << adminReason;
    }
}

bool addTimeRange(const QJsonObject& body, ScanFilter& f, QString* err, int* status)
{
    const QString fromText = firstPresent(body, {"from", "fromAt", "startAt"});
    const QString toText = firstPresent(body, {"to", "toAt", "endAt"});
    qint64 from = 0, to = 0;
    // Both ends go through the same parse and check; each pair refers to the text and to the
    // variable that receives its seconds.
    for (const auto& [text, out] : {std::pair<const QString&, qint64*>{fromText, &from}, {toText, &to}}) {
        // A missing end leaves the range open on that side.
        if (text.isEmpty())
            continue;
        bool ok = false;
        *out = parseTimeParam(text, &ok);
        // Dates before 1970 parse to negative seconds and are refused here along with unreadable
        // text.
        if (!ok || *out < 1)
            return refuse(err, status, QStringLiteral("bad_time_range"), 400);
    }
    // Both ends are inclusive. A start later than the end is not an error; it matches nothing and
    // gives a total of 0.
    if (!fromText.isEmpty()) {
        f.where << QStringLiteral("updated_at>=?");
        f.binds << from;
    }
    if (!toText.isEmpty()) {
        f.where << QStringLiteral("updated_at<=?");
        f.binds << to;
    }
    return true;
}

void addKeyword(const QJsonObject& body, ScanFilter& f)
{
    const QString kw = firstPresent(body, {"kw"});
    if (kw.isEmpty())
        return;
    // The outer parentheses keep the six alternatives together as one condition beside the tenant
    // and the other filters.
    f.where << QStringLiteral("({ilike(target_id, ?, '\\')} OR {ilike(file_name, ?, '\\')} OR "
                              "{ilike(sha256, ?, '\\')} OR {ilike(signature, ?, '\\')} OR "
                              "{ilike(reason_code, ?, '\\')} OR {ilike(admin_reason_code, ?, '\\')})");
    const QString pattern = likeContainsPattern(kw);
    // The count must equal the number of placeholders in the condition above: six columns, six
    // binds of the same pattern. A column added there needs this raised too.
    for (int i = 0; i < 6; ++i)
        f.binds << pattern;
}

bool buildScanFilter(const QJsonObject& body, qint64 tenantId, ScanFilter* f, QString* err, int* status)
{
    // Assigning rather than appending clears whatever the filter held. The tenant condition comes
    // first and is unconditional, so the WHERE clause is never empty and a search without filters
    // still stays within the tenant.
    f->where = {QStringLiteral("tenant_id=?")};
    f->binds = {tenantId};
    if (!addStatusFilter(body, *f, err, status) || !addScanIdFilter(body, *f, err, status))
        return false;
    addTargetFilters(body, tenantId, *f);
    if (!addTimeRange(body, *f, err, status))
        return false;
    addKeyword(body, *f);
    return true;
}

bool countScans(const QSqlDatabase& db, const ScanFilter& f, qint64* total, QString* err, int* status)
{
    VyrnStatement q(db, QStringLiteral("SELECT COUNT(*) FROM antivirus_scan_record WHERE %1").arg(f.condition()));
    for (const QVariant& b : f.binds)
        q->addBindValue(b);
    // COUNT(*) yields one row even when nothing matches, so a missing row is a failure and not an
    // empty result.
    if (!q.isPrepared() || !q->exec() || !q->next())
        return refuse(err, status,
                        QStringLiteral("antivirus_scan_count_failed:%1").arg(sqliteErrorText(q->lastError())), 500);
    *total = q->value(0).toLongLong();
    return true;
}

// One record as the search shows it.
QJsonObject diagnosticRow(const QSqlDatabase& db, const QSqlQuery& q, const QString& corpId, qint64 tenantId);

bool readScanPage(const QSqlDatabase& db, const ScanFilter& f, int pageIdx, int pageRow, const QString& corpId,
                  qint64 tenantId, QJsonArray* rows, QString* err, int* status)
{
    // The details come right after the evidence columns, and diagnosticRow reads them by that
    // position. Ordering by id after updated_at settles ties, so records updated in the same
    // second keep their order from page to page.
    VyrnStatement q(db, QStringLiteral("SELECT %1, COALESCE(details_json,'{}') FROM antivirus_scan_record WHERE %2 "
                                       "ORDER BY updated_at DESC, id DESC LIMIT ? OFFSET ?")
                            .arg(QString::fromLatin1(kScanEvidenceColumns), f.condition()));
    for (const QVariant& b : f.binds)
        q->addBindValue(b);
    // The page size and offset are bound after the filter's values because their placeholders come
    // last in the statement.
    q->addBindValue(pageRow);
    // Multiplied as 64-bit values: page 2147483647 with 200 rows starts at 429496729400, far
    // beyond an int.
    q->addBindValue(qint64(pageIdx) * qint64(pageRow));
    if (!q.isPrepared() || !q->exec())
        return refuse(err, status,
                        QStringLiteral("antivirus_scan_query_failed:%1").arg(sqliteErrorText(q->lastError())), 500);
    // Finding no row is a success with an empty array, as for a page past the last one.
    // diagnosticRow runs its own lookups for each record, so a page costs several statements per
    // row.
    while (q->next())
        rows->append(diagnosticRow(db, q.query(), corpId, tenantId));
    return true;
}

// A clean or infected record that another terminal record of the same content contradicts shows as an error with
// the other record beside it; true when it does.
bool markTerminalConflict(const QSqlDatabase& db, qint64 tenantId, QJsonObject& row)
{
    const QString canonical = row.value(QStringLiteral("status")).toString();
    // A conflict is a clean verdict against an infected one, so records with any other status skip
    // the lookup.
    if (canonical != QLatin1String("clean") && canonical != QLatin1String("infected"))
        return false;
    qint64 otherId = 0;
    QString otherStatus, lookupErr;
    if (VyrnAntivirusService::findTerminalConflict(
            db, row.value(QStringLiteral("scanId")).toInteger(), tenantId,
            row.value(QStringLiteral("targetType")).toString(), row.value(QStringLiteral("targetId")).toString(),
            row.value(QStringLiteral("fileSize")).toInteger(), row.value(QStringLiteral("sha256")).toString(),
            row.value(QStringLiteral("policyFingerprint")).toString(),
            row.value(QStringLiteral("executorNodeId")).toString(), canonical, &otherId, &otherStatus, &lookupErr)) {
        // The row's own verdict was saved in canonical before this call overwrites status, and
        // goes back as providerStatus. If record 12 is clean and the lookup finds record 9
        // infected, row 12 shows error with previousScanId 9, previousStatus infected and
        // providerStatus clean.
        overrideCodes(row, QStringLiteral("virus_scan_terminal_conflict"));
        row.insert(QStringLiteral("terminalConflict"), true);
        row.insert(QStringLiteral("previousScanId"), otherId);
        row.insert(QStringLiteral("previousStatus"), otherStatus);
        row.insert(QStringLiteral("providerStatus"), canonical);
        return true;
    }
    // When the lookup itself fails, the row must not pass as clean or infected, so it shows as an
    // error with its own reason. The result is still false, as no conflict keys were set for
    // addProviderSummary to copy.
    if (!lookupErr.isEmpty())
        overrideCodes(row, QStringLiteral("virus_scan_conflict_lookup_failed"));
    return false;
}

// The scan's duration, and the file's name without its folders; the storage key never leaves.
void shapeTimesAndName(QJsonObject& row)
{
    const qint64 started = row.value(QStringLiteral("scanStartedAt")).toInteger();
    const qint64 finished = row.value(QStringLiteral("scanFinishedAt")).toInteger();
    // A scan with no finish time is measured up to its last update: started at 1000, finished 0
    // and updated at 1045 gives 45 seconds.
    const qint64 end = finished > 0 ? finished : row.value(QStringLiteral("updatedAt")).toInteger();
    // A scan that never started, or whose end lies before its start, gets no durationSeconds key
    // rather than a 0.
    if (started > 0 && end >= started)
        row.insert(QStringLiteral("durationSeconds"), end - started);
    // scanEvidenceFromRow puts the key in each row, so it has to be taken out again here.
    row.remove(QStringLiteral("storageKey"));
    const QString name = row.value(QStringLiteral("fileName")).toString();
    if (!name.isEmpty())
        row.insert(QStringLiteral("fileName"), lastPathPart(name));
}

// The allow-listed keys of the scanner's details, with the conflict's own keys when there is one.
void addProviderSummary(const QString& detailsJson, bool conflict, QJsonObject& row)
{
    QJsonObject summary;
    bool detailsOk = false;
    const QJsonObject details = parseObject(detailsJson, &detailsOk);
    for (auto it = details.constBegin(); it != details.constEnd(); ++it) {
        // The test looks at the key alone; its value is copied whole, so listing a key releases
        // everything stored under it.
        if (summaryKeys().contains(it.key()))
            summary.insert(it.key(), it.value());
    }
    // Copied after the details, so what this search found replaces older values stored under the
    // same four names.
    if (conflict) {
        for (const char* key : {"terminalConflict", "previousScanId", "previousStatus", "providerStatus"})
            summary.insert(QLatin1String(key), row.value(QLatin1String(key)));
    }
    if (!summary.isEmpty())
        row.insert(QStringLiteral("providerSummary"), summary);
}

// The task's numbers and nodes and the file's id, where the tenant's rows have them; a library file is its own
// target.
void addTaskAndFile(const QSqlDatabase& db, qint64 tenantId, QJsonObject& row)
{
    {
        // A record without a task, a task of another tenant or a failed query leaves these keys
        // out, and the search goes on.
        VyrnStatement t(db, QStringLiteral("SELECT task_id, display_no, src_node, dst_node FROM task "
                                           "WHERE id=? AND tenant_id=? LIMIT 1"));
        t->addBindValue(row.value(QStringLiteral("taskPk")).toInteger());
        t->addBindValue(tenantId);
        if (t.isPrepared() && t->exec() && t->next()) {
            row.insert(QStringLiteral("taskId"), t->value(0).toString());
            row.insert(QStringLiteral("displayNo"), t->value(1).toString());
            row.insert(QStringLiteral("srcNode"), t->value(2).toString());
            row.insert(QStringLiteral("dstNode"), t->value(3).toString());
        }
    }
    const qint64 filePk = row.value(QStringLiteral("filePk")).toInteger();
    // scanEvidenceFromRow turns a null file_pk into 0, so a record without a task file skips the
    // query.
    if (filePk > 0) {
        // The tenant is checked through the joined task, which holds the tenant_id for the file.
        VyrnStatement f(db, QStringLiteral("SELECT tf.file_id FROM task_file tf JOIN task t ON t.id=tf.task_pk "
                                           "WHERE tf.id=? AND t.tenant_id=? LIMIT 1"));
        f->addBindValue(filePk);
        f->addBindValue(tenantId);
        if (f.isPrepared() && f->exec() && f->next())
            row.insert(QStringLiteral("fileId"), f->value(0).toString());
    }
    // Has to follow the file lookup, which sets the fileId read here.
    if (row.value(QStringLiteral("targetType")).toString() == QLatin1String("library_file")) {
        const QString libraryFileId = row.value(QStringLiteral("fileId")).toString();
        row.insert(QStringLiteral("libraryFileId"), libraryFileId);
        row.insert(QStringLiteral("targetId"),
                   libraryFileId.isEmpty() ? QStringLiteral("library_file") : libraryFileId);
    }
}

QJsonObject diagnosticRow(const QSqlDatabase& db, const QSqlQuery& q, const QString& corpId, qint64 tenantId)
{
    QJsonObject row = scanEvidenceFromRow(q);
    row.insert(QStringLiteral("corpId"), corpId);
    // Comes first because the lookup needs the stored status and targetId, and addTaskAndFile may
    // replace targetId later.
    const bool conflict = markTerminalConflict(db, tenantId, row);
    shapeTimesAndName(row);
    // Index 35 is the details column: the evidence columns take 0 to 34. Adding one to
    // kScanEvidenceColumns moves it.
    addProviderSummary(q.value(35).toString(), conflict, row);
    // Read after the conflict check, so a clean record turned into an error by a conflict counts
    // as retryable.
    const QString after = row.value(QStringLiteral("status")).toString();
    row.insert(QStringLiteral("retryable"), after == QLatin1String("unavailable") ||
                                                after == QLatin1String("timeout") || after == QLatin1String("error"));
    addTaskAndFile(db, tenantId, row);
    return row;
}

}  // namespace

qint64 parseTimeParam(const QString& text, bool* ok)
{
    const QString t = text.trimmed();
    bool isNumber = false;
    const qint64 seconds = t.toLongLong(&isNumber);
    // Digits are tried first, so "20240101" means that many seconds since 1970 and not a date.
    // Zero and negative numbers fall through to the date formats, which do not accept them.
    if (isNumber && seconds > 0) {
        *ok = true;
        return seconds;
    }
    for (Qt::DateFormat format : {Qt::ISODateWithMs, Qt::ISODate}) {
        const QDateTime at = QDateTime::fromString(t, format);
        if (at.isValid()) {
            *ok = true;
            // Fractions of a second are dropped. A time without an offset is read in the server's
            // local zone, and a date alone stands for the start of its day.
            return at.toSecsSinceEpoch();
        }
    }
    *ok = false;
    return 0;
}

QJsonObject VyrnAntivirusService::adminScanDiagnostics(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                       int* status)
{
    setStatus(status, 200);
    const bool platformAdmin = isPlatformAdmin(config, caller);
    // The permission is looked up for callers holding neither administrator role. The lookup's own
    // message in denied is not passed on; the caller gets permission_denied.
    if (!platformAdmin && !isTenantAdmin(caller)) {
        QString denied;
        if (!VyrnPermissionService(config, db).hasPermission(caller, QStringLiteral("route:virus-scan-diagnostics"),
                                                            &denied)) {
            refuse(err, status, QStringLiteral("permission_denied"), 403);
            return {};
        }
    }
    int pageIdx = 0, pageRow = 25;
    // Paging is read before the tenant is resolved, so a malformed page request ends without a
    // search query.
    if (!readIntParam(body, err, status, QStringLiteral("pageIdx"), 0, 0, QStringLiteral("bad_page_idx"), &pageIdx,
                      false) ||
        !readIntParam(body, err, status, QStringLiteral("pageRow"), 25, 1, QStringLiteral("bad_page_row"), &pageRow,
                      true))
        return {};
    qint64 tenantId = 0;
    QString corpId;
    ScanFilter filter;
    qint64 total = 0;
    QJsonArray rows;
    // The order is fixed: the filter needs the tenant id from the first call, and both queries
    // need the finished filter. An empty object goes back on failure, with the reason in err and
    // status.
    if (!resolveDiagnosticsScope(db, caller, body, platformAdmin, &tenantId, &corpId, err, status) ||
        !buildScanFilter(body, tenantId, &filter, err, status) || !countScans(db, filter, &total, err, status) ||
        !readScanPage(db, filter, pageIdx, pageRow, corpId, tenantId, &rows, err, status))
        return {};
    // pageRow is the size actually used, so a client that asked for 500 sees 200 and can work out
    // the number of pages from total. pageIdx counts from 0.
    return QJsonObject{{QStringLiteral("total"), total},
                       {QStringLiteral("pageIdx"), pageIdx},
                       {QStringLiteral("pageRow"), pageRow},
                       {QStringLiteral("rows"), rows}};
}
