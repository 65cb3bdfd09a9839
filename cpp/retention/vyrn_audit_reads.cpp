// The audit-log search, the event types and the per-file crypto provider diagnostics; the audit export shares the
// search filter (audit/vyrn_audit.h).
#include "retention/vyrn_audit_reads.h"

#include "audit/vyrn_audit.h"
#include "core/vyrn_common.h"
#include "db/vyrn_sql_forms.h"
#include "org/vyrn_permission.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <cmath>
#include <limits>
#include <utility>

namespace {

// Paging members count only as JSON numbers holding a whole int; anything else gives the default.
int pagingInt(const QJsonObject& body, const char* key, int def)
{
    // A missing key yields an undefined value, which fails isDouble() just like a string does, so
    // "50" in quotes gives the default rather than 50.
    const QJsonValue v = body.value(QLatin1String(key));
    if (!v.isDouble())
        return def;
    const double d = v.toDouble();
    // The range test must come before the cast, because converting a double outside the int range
    // is undefined behaviour. So 2.5 and 1e10 both give the default, while -3 passes through and
    // is left for auditPaging to refuse.
    if (d != std::trunc(d) || d < double(std::numeric_limits<int>::min()) || d > double(std::numeric_limits<int>::max()))
        return def;
    return int(d);
}

// Either pointer may be null, so callers can ignore the code or the status. This only records the
// refusal; the caller still has to return.
void refuseWith(QString* err, int* status, const QString& code, int st)
{
    if (err)
        *err = code;
    if (status)
        *status = st;
}

// Takes epoch seconds and gives server-local time with no zone suffix. Zero and negative values
// count as unset, and since a NULL column reads as 0 through toLongLong(), it too becomes an empty
// string.
QString localIsoTime(qint64 secs)
{
    if (secs <= 0)
        return QString();
    return QDateTime::fromSecsSinceEpoch(secs).toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss"));
}

QString nullAsEmpty(const QVariant& v)
{
    return v.isNull() ? QString() : v.toString();
}

// Binding is positional, so the list must follow the order of the question marks in the SQL. The
// {...} forms in the SQL texts go to vyrnPrepare as written. On false, the callers take the error
// text from the query object, so q must not be reused before that.
bool bindAll(QSqlQuery& q, const QString& sql, const QVariantList& binds)
{
    if (!vyrnPrepare(q, sql))
        return false;
    for (const QVariant& v : binds)
        q.addBindValue(v);
    return q.exec();
}

// Counts the rows of `from` (the FROM/WHERE text) into *total, then runs `select` + `from` + `order` for one page of
// them on q. Failures answer 500 "<code>_count_failed:%1" or "<code>_query_failed:%1".
bool countedPage(QSqlDatabase db, QSqlQuery& q, const QString& select, const QString& from, const QString& order,
                 const QVariantList& binds, int pageRow, int pageIdx, const char* code, int* total, QString* err,
                 int* status)
{
    // The count runs on its own query object and leaves q free for the page. It uses the same
    // FROM/WHERE text and binds, so the total covers all matching rows and not just one page.
    QSqlQuery count(db);
    if (!bindAll(count, QStringLiteral("SELECT COUNT(*) ") + from, binds) || !count.next()) {
        // The two-argument arg() fills both places in one pass, so a "%1" inside the database's
        // error text is left alone. With code "audit" the result starts "audit_count_failed:".
        refuseWith(err, status, QStringLiteral("%1_count_failed:%2").arg(QLatin1String(code), count.lastError().text()),
                   500);
        return false;
    }
    *total = count.value(0).toInt();
    // Releases the count's result set before the next statement runs on the same connection.
    count.finish();

    // Has to be set before the query is executed. The callers read the rows once with next(), so
    // no result cache for moving backwards is needed.
    q.setForwardOnly(true);
    QVariantList pageBinds = binds;
    // LIMIT and OFFSET come last in the SQL, so their values go after the filter binds. Page 3
    // with 25 rows gives OFFSET 75. The product is widened to 64 bits first, since a large pageIdx
    // times up to 500 would overflow an int.
    pageBinds << pageRow << qint64(pageIdx) * pageRow;
    if (!bindAll(q, select + from + order + QStringLiteral(" LIMIT ? OFFSET ?"), pageBinds)) {
        refuseWith(err, status, QStringLiteral("%1_query_failed:%2").arg(QLatin1String(code), q.lastError().text()),
                   500);
        return false;
    }
    // On success q stands before the first row, ready for a next() loop. A page past the end is no
    // error: it gives no rows, with the total still set.
    return true;
}

// The derived row set of the provider diagnostics: every crypto row of a file, and for files without one the
// failed crypto step that explains why.
const char* const kDiagnosticRows =
    "SELECT t.tenant_id AS tenant_id, t.task_id AS task_id, tf.file_id AS file_id, tf.name AS name, "
    "c.preferred_provider AS preferred_provider, c.actual_provider AS actual_provider, "
    "c.fallback_provider AS fallback_provider, c.fallback_reason AS fallback_reason, "
    "c.provider_status AS provider_status, c.xqm_key_id AS xqm_key_id, c.provider_node_id AS provider_node_id, "
    "c.provider_task_id AS provider_task_id, c.provider_file_id AS provider_file_id, c.updated_at AS updated_at, "
    "'' AS failure_reason, 'task_file_crypto' AS diagnostic_source, c.id AS source_id "
    "FROM task_file_crypto c JOIN task_file tf ON tf.id=c.file_pk JOIN task t ON t.id=tf.task_pk "
    "UNION ALL "
    "SELECT t.tenant_id, t.task_id, tf.file_id, tf.name, "
    "CASE WHEN {json_valid(sp.details_json)} THEN COALESCE({json_field(sp.details_json,'preferredProvider')},'') "
    "ELSE '' END, COALESCE(sp.provider,''), "
    "CASE WHEN {json_valid(sp.details_json)} THEN COALESCE({json_field(sp.details_json,'fallbackProvider')},'') "
    "ELSE '' END, '', 'failed', '', '', t.task_id, tf.file_id, sp.updated_at, COALESCE(sp.reason_code,''), "
    "'task_security_processing', sp.id "
    "FROM task_security_processing sp JOIN task_file tf ON tf.id=sp.file_pk JOIN task t ON t.id=tf.task_pk "
    "WHERE sp.step_key='crypto' AND sp.status='failed' "
    "AND NOT EXISTS (SELECT 1 FROM task_file_crypto c2 WHERE c2.file_pk=tf.id)";



// Entry checks shared by the three read operations: a tenant caller holding "audit:read", then (for the paged
// ones) the paging members.
bool auditReadAllowed(const VyrnConfig& config, const QSqlDatabase& db, const AuthUser& caller, QString* err,
                      int* status)
{
    // Checked before the permission lookup, because the queries below filter on this tenant id.
    if (caller.tenantId < 1) {
        refuseWith(err, status, QStringLiteral("permission_denied"), 403);
        return false;
    }
    VyrnPermissionService permissions(config, db);
    QString permErr;
    if (!permissions.hasPermission(caller, QStringLiteral("audit:read"), &permErr)) {
        // A reason reported by the permission service takes precedence over the generic code; the
        // status is 403 either way.
        refuseWith(err, status, permErr.isEmpty() ? QStringLiteral("permission_denied") : permErr, 403);
        return false;
    }
    return true;
}

// Page numbers start at 0. A member of the wrong type falls back to its default, but a whole
// number out of range is refused: pageRow "0" as a string means 25, while pageRow 0 is a 400.
bool auditPaging(const QJsonObject& body, int* pageIdx, int* pageRow, QString* err, int* status)
{
    *pageIdx = pagingInt(body, "pageIdx", 0);
    *pageRow = pagingInt(body, "pageRow", 25);
    // The upper bound caps the size of one response. This test runs first, so a body with both
    // members out of range reports bad_page_row.
    if (*pageRow < 1 || *pageRow > 500) {
        refuseWith(err, status, QStringLiteral("bad_page_row"), 400);
        return false;
    }
    if (*pageIdx < 0) {
        refuseWith(err, status, QStringLiteral("bad_page_idx"), 400);
        return false;
    }
    return true;
}

// Compares corp ids only; the restriction to the caller's tenant is made in the SQL of each read.
bool auditCorpAllowed(const VyrnConfig& config, const AuthUser& caller, const QString& corpId, QString* err,
                      int* status)
{
    if (corpId.isEmpty())
        return true;
    // Both halves must hold. In "single" mode only the configured corp passes, and a caller bound
    // to a corp may name only that one. A caller of corp "A" asking for "B" gets 403; a caller
    // without a corp is limited by the mode alone.
    const bool ok = (config.tenant.mode != QLatin1String("single") || corpId == config.tenant.corpId) &&
                    (caller.corpId.isEmpty() || caller.corpId == corpId);
    if (!ok)
        refuseWith(err, status, QStringLiteral("forbidden"), 403);
    return ok;
}

}  // namespace


// QSqlDatabase is a handle that shares the caller's connection, so Qt's rule applies that it be
// used from the thread the connection belongs to.
VyrnAuditReadService::VyrnAuditReadService(const VyrnConfig& config, QSqlDatabase db)
    : config_(config), db_(std::move(db))
{
}

QJsonObject VyrnAuditReadService::auditEventTypes(const AuthUser& caller, QString* err, int* status)
{
    // Clears results left from an earlier call. Each refusal below overwrites these and returns an
    // empty object, so callers tell failure by the status.
    if (err)
        err->clear();
    if (status)
        *status = 200;
    if (!auditReadAllowed(config_, db_, caller, err, status))
        return QJsonObject();
    // With the corp taken from the caller or the configuration, the check below can refuse only in
    // "single" mode, when the caller's corp differs from the configured one.
    const QString corpId = caller.corpId.isEmpty() ? config_.tenant.corpId : caller.corpId;
    if (!auditCorpAllowed(config_, caller, corpId, err, status))
        return QJsonObject();
    QSqlQuery q(db_);
    q.setForwardOnly(true);
    if (!bindAll(q, QStringLiteral("SELECT DISTINCT event_type FROM audit_event WHERE tenant_id=? ORDER BY event_type"),
                 {caller.tenantId})) {
        refuseWith(err, status, QStringLiteral("audit_event_types_failed:%1").arg(q.lastError().text()), 500);
        return QJsonObject();
    }
    QJsonArray rows;
    while (q.next())
        rows.append(q.value(0).toString());
    // There is no paging here, so total is simply the number of types returned; a tenant without
    // events gets an empty array and 0.
    return QJsonObject{{QStringLiteral("rows"), rows}, {QStringLiteral("total"), rows.size()}};
}

QJsonObject VyrnAuditReadService::auditSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    if (err)
        err->clear();
    if (status)
        *status = 200;
    int pageIdx = 0;
    int pageRow = 25;
    // The short circuit fixes the order: a caller without the permission gets 403 even when the
    // paging members are bad too.
    if (!auditReadAllowed(config_, db_, caller, err, status) || !auditPaging(body, &pageIdx, &pageRow, err, status))
        return QJsonObject();
    // The requested corp wins, then the caller's own, then the configured one. The resolved value
    // serves the access check; the search filter is parsed from body itself.
    QString corpId = jsonStringValue(body, QStringLiteral("corpId"), QString());
    if (corpId.isEmpty())
        corpId = caller.corpId;
    if (corpId.isEmpty())
        corpId = config_.tenant.corpId;
    if (!auditCorpAllowed(config_, caller, corpId, err, status))
        return QJsonObject();
    // A missing or non-string member becomes empty and is accepted. Trimming and lowercasing let "
    // System " pass; any other category is a 400 instead of an empty result.
    const QString category = body.value(QStringLiteral("eventCategory")).toString().trimmed().toLower();
    if (!category.isEmpty() && category != QLatin1String("system")) {
        refuseWith(err, status, QStringLiteral("bad_event_category"), 400);
        return QJsonObject();
    }

    // The text and its binds are filled together, since the placeholders are matched by position.
    QString where;
    QVariantList binds;
    appendAuditSearchWhere(caller.tenantId, parseAuditSearchFilter(body), -1, &where, &binds);

    int total = 0;
    QSqlQuery q(db_);
    // The loop below reads these columns by index, 0 to 16, so a change to this list must be
    // carried through there. Sorting by id after created_at keeps events of the same second in a
    // fixed order, so they don't shift between pages.
    if (!countedPage(db_, q,
                     QStringLiteral("SELECT id, created_at, event_type, severity, corp_id, node_id, username, "
                                    "source_ip, task_id, file_id, status, error_code, details_json, event_category, "
                                    "action_key, target_fingerprint, sensitivity_level "),
                     QStringLiteral("FROM audit_event WHERE ") + where,
                     QStringLiteral(" ORDER BY created_at DESC, id DESC"), binds, pageRow, pageIdx, "audit", &total,
                     err, status))
        return QJsonObject();
    QJsonArray rows;
    while (q.next()) {
        // Empty text, invalid JSON and a top-level array all fail isObject(), so details is an
        // object in every row.
        const QJsonDocument details = QJsonDocument::fromJson(nullAsEmpty(q.value(12)).trimmed().toUtf8());
        QJsonObject row;
        // Sent as a string because many JSON readers hold numbers as doubles, which lose digits
        // above 2^53.
        row.insert(QStringLiteral("id"), QString::number(q.value(0).toLongLong()));
        row.insert(QStringLiteral("time"), localIsoTime(q.value(1).toLongLong()));
        row.insert(QStringLiteral("eventType"), nullAsEmpty(q.value(2)));
        row.insert(QStringLiteral("severity"), nullAsEmpty(q.value(3)));
        row.insert(QStringLiteral("corpId"), nullAsEmpty(q.value(4)));
        row.insert(QStringLiteral("nodeId"), nullAsEmpty(q.value(5)));
        row.insert(QStringLiteral("username"), nullAsEmpty(q.value(6)));
        row.insert(QStringLiteral("sourceIp"), nullAsEmpty(q.value(7)));
        row.insert(QStringLiteral("taskId"), nullAsEmpty(q.value(8)));
        row.insert(QStringLiteral("fileId"), nullAsEmpty(q.value(9)));
        row.insert(QStringLiteral("status"), nullAsEmpty(q.value(10)));
        row.insert(QStringLiteral("errorCode"), nullAsEmpty(q.value(11)));
        row.insert(QStringLiteral("details"), details.isObject() ? details.object() : QJsonObject());
        row.insert(QStringLiteral("eventCategory"), nullAsEmpty(q.value(13)));
        row.insert(QStringLiteral("actionKey"), nullAsEmpty(q.value(14)));
        row.insert(QStringLiteral("targetFingerprint"), nullAsEmpty(q.value(15)));
        row.insert(QStringLiteral("sensitivityLevel"), nullAsEmpty(q.value(16)));
        rows.append(row);
    }
    return makePageInfo(total, pageIdx, pageRow, rows);
}

QJsonObject VyrnAuditReadService::cryptoProviderDiagnostics(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                        int* status)
{
    if (err)
        err->clear();
    if (status)
        *status = 200;
    int pageIdx = 0;
    int pageRow = 25;
    if (!auditReadAllowed(config_, db_, caller, err, status) || !auditPaging(body, &pageIdx, &pageRow, err, status))
        return QJsonObject();

    // The tenant condition is there from the start, so the joined WHERE text is never empty. Each
    // filter adds its condition and its binds in the same step to keep their order equal.
    QStringList conditions{QStringLiteral("d.tenant_id=?")};
    QVariantList binds{caller.tenantId};
    const QString taskId = jsonStringValue(body, QStringLiteral("taskId"), QString());
    const QString fileId = jsonStringValue(body, QStringLiteral("fileId"), QString());
    const QString provider = jsonStringValue(body, QStringLiteral("provider"), QString());
    const QString providerStatus = jsonStringValue(body, QStringLiteral("status"), QString());
    if (!taskId.isEmpty()) {
        // Task and file ids match on a part of the value, unlike provider and status, which must
        // be equal. The doubled backslash in the C++ literal reaches the SQL form as a single one.
        conditions << QStringLiteral("{ilike(d.task_id, ?, '\\')}");
        binds << likeContainsPattern(taskId);
    }
    if (!fileId.isEmpty()) {
        conditions << QStringLiteral("{ilike(d.file_id, ?, '\\')}");
        binds << likeContainsPattern(fileId);
    }
    if (!provider.isEmpty()) {
        // One filter value fills two placeholders, hence the two binds. A file that preferred one
        // provider and ended up with another is found under either name.
        conditions << QStringLiteral("(d.actual_provider=? OR d.preferred_provider=?)");
        binds << provider << provider;
    }
    if (!providerStatus.isEmpty()) {
        // Rows taken from task_security_processing carry the constant status 'failed', so that
        // filter value includes them.
        conditions << QStringLiteral("d.provider_status=?");
        binds << providerStatus;
    }
    // Wrapping the union as d lets one WHERE apply to both halves. The column names come from its
    // first SELECT, so the second must keep the same column order.
    const QString from = QStringLiteral("FROM (") + QString::fromLatin1(kDiagnosticRows) + QStringLiteral(") d WHERE ") +
                         conditions.join(QStringLiteral(" AND "));

    int total = 0;
    QSqlQuery q(db_);
    if (!countedPage(db_, q,
                     QStringLiteral("SELECT d.task_id, d.file_id, d.name, d.preferred_provider, d.actual_provider, "
                                    "d.fallback_provider, d.fallback_reason, d.provider_status, d.xqm_key_id, "
                                    "d.provider_node_id, d.provider_task_id, d.provider_file_id, d.updated_at, "
                                    "d.failure_reason, d.diagnostic_source "),
                     from, QStringLiteral(" ORDER BY d.updated_at DESC, d.source_id DESC"), binds, pageRow, pageIdx,
                     "crypto_diagnostics", &total, err, status))
        return QJsonObject();
    // Entry i names column i of the SELECT above, so the keys, the first twelve columns and the
    // loop bound have to change together.
    static const char* const kKeys[] = {"taskId",          "fileId",         "fileName",       "preferredProvider",
                                        "actualProvider",  "fallbackProvider", "fallbackReason", "providerStatus",
                                        "xqmKeyId",        "providerNodeId", "providerTaskId", "providerFileId"};
    QJsonArray rows;
    while (q.next()) {
        QJsonObject row;
        for (int i = 0; i < 12; ++i)
            row.insert(QString::fromLatin1(kKeys[i]), nullAsEmpty(q.value(i)));
        // Column 12 holds epoch seconds and needs converting, so it stays out of the string loop.
        row.insert(QStringLiteral("updatedAt"), localIsoTime(q.value(12).toLongLong()));
        // Empty on rows from task_file_crypto, where the union supplies a constant '';
        // diagnosticSource tells the two kinds of row apart.
        row.insert(QStringLiteral("failureReason"), nullAsEmpty(q.value(13)));
        row.insert(QStringLiteral("diagnosticSource"), nullAsEmpty(q.value(14)));
        rows.append(row);
    }
    return makePageInfo(total, pageIdx, pageRow, rows);
}
