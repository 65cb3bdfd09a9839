/*
 * Creates, replaces and searches the filing_record rows of a tenant and answers them as JSON. Add,
 * update and search each resolve the caller's scope first, the two writes through the admin form,
 * and stop there with code and status set when it is refused. Body members go through the small
 * readers at the top, which settle defaults, alternative keys and numeric strings before anything
 * is bound. All three answer rows through filingRowJson, so a row has the same shape whichever
 * call returned it.
 */
#include "library/vyrn_filing_service.h"

#include "audit/vyrn_audit.h"
#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_sql_forms.h"
#include "library/vyrn_library_records.h"

#include <QDateTime>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QSqlError>
#include <QStringList>
#include <QVariantList>

#include <limits>

namespace
{

// A JSON number (its integer part) or a string holding a base-10 integer; anything else gives the default.
qint64 integerMember(const QJsonObject& body, const QString& key, qint64 def)
{
    const QJsonValue v = body.value(key);
    if (v.isDouble())
        return jsonNumberMember(body, key, def);
    if (v.isString()) {
        // Spaces around the digits are accepted, so " 42 " gives 42; "1.5", "0x10", an empty
        // string or a number too large for 64 bits leaves ok false and gives the default.
        bool ok = false;
        const qint64 n = v.toString().trimmed().toLongLong(&ok, 10);
        return ok ? n : def;
    }
    return def;
}

QString nonNull(const QString& text)
{
    return text.isNull() ? QString("") : text;
}

// snake_case first, then camelCase with the first result as its default: the camelCase key wins when present.
// Never the null text, which would bind as SQL NULL.
QString aliasText(const QJsonObject& body, const char* snake, const char* camel)
{
    return nonNull(jsonStringValue(body, QLatin1String(camel), jsonStringValue(body, QLatin1String(snake), QString())));
}

// Zero and negative values become a typed SQL NULL. For the validity dates NULL means an open end,
// which the search conditions test with IS NULL; a stored 0 would instead count as a date long
// past.
QVariant positiveOrNull(qint64 value)
{
    return value > 0 ? QVariant(value) : QVariant(QMetaType::fromType<qint64>());
}

// Milliseconds since the epoch followed by 64 random bits in hex, so two filings made in the same
// millisecond still get different ids. The hex part is not padded, so the length varies.
QString newFilingId()
{
    return QStringLiteral("FR%1%2")
        .arg(QDateTime::currentMSecsSinceEpoch())
        .arg(QString::number(QRandomGenerator::system()->generate64(), 16));
}

// The editable fields as create and update read them; a member that is absent takes its default.
struct FilingFields {
    QString receiverCountry;
    QString receiverEndpoint;
    qint64 trafficLimit = 0;
    qint64 validFrom = 0;
    qint64 validUntil = 0;
    QString status;
};

// Shared by create and update so that both apply the same defaults: empty texts, zero numbers and
// status "active". Only the two receiver texts have a snake_case form; the numbers are read from
// their camelCase keys alone.
FilingFields readFields(const QJsonObject& body)
{
    FilingFields f;
    f.receiverCountry = aliasText(body, "receiver_country", "receiverCountry");
    f.receiverEndpoint = aliasText(body, "receiver_endpoint", "receiverEndpoint");
    f.trafficLimit = integerMember(body, QStringLiteral("trafficLimit"), 0);
    f.validFrom = integerMember(body, QStringLiteral("validFrom"), 0);
    f.validUntil = integerMember(body, QStringLiteral("validUntil"), 0);
    f.status = nonNull(jsonStringValue(body, QStringLiteral("status"), QStringLiteral("active")));
    return f;
}

// The first of the keys that holds a usable integer (a JSON number or a numeric string).
qint64 firstInteger(const QJsonObject& body, std::initializer_list<const char*> keys)
{
    for (const char* key : keys) {
        // The smallest qint64 marks a key without a usable integer, since 0 is a value a client
        // may send. A key holding 0 therefore ends the search: {"begin": 0, "startTime": 50} gives
        // 0, not 50.
        const qint64 v = integerMember(body, QLatin1String(key), std::numeric_limits<qint64>::min());
        if (v != std::numeric_limits<qint64>::min())
            return v;
    }
    return 0;
}

}  // namespace

VyrnFilingService::VyrnFilingService(const VyrnConfig& config, const QSqlDatabase& db) : config_(config), db_(db)
{
}

// Nothing is written to corpId or tenantId unless every check passes. The tenant comes from the
// caller alone; the body can name a corp but never a tenant.
bool VyrnFilingService::resolveFilingScope(const AuthUser& caller, const QJsonObject& body, QString* corpId,
                                           qint64* tenantId, QString* err, int* status) const
{
    if (status)
        *status = 200;
    if (caller.tenantId < 1) {
        refuseJson(err, status, QStringLiteral("missing_tenant_id"), 403);
        return false;
    }
    const QString fallback = caller.corpId.isEmpty() ? config_.tenant.corpId : caller.corpId;
    const QString corp = jsonStringValue(body, QStringLiteral("corpId"), fallback);
    if (corp.isEmpty()) {
        refuseJson(err, status, QStringLiteral("missing_corp_id"), 400);
        return false;
    }
    // Both conditions must hold. In "single" mode only the configured corp is accepted, and a
    // caller bound to a corp may name no other: a caller of corp "a" sending corpId "b" is refused
    // in any mode. A caller without a corp is held by the mode check alone.
    const bool modeAllows = config_.tenant.mode != QLatin1String("single") || corp == config_.tenant.corpId;
    const bool callerAllows = caller.corpId.isEmpty() || corp == caller.corpId;
    if (!modeAllows || !callerAllows) {
        refuseJson(err, status, QStringLiteral("forbidden"), 403);
        return false;
    }
    if (corpId)
        *corpId = corp;
    if (tenantId)
        *tenantId = caller.tenantId;
    return true;
}

bool VyrnFilingService::resolveFilingAdminScope(const AuthUser& caller, const QJsonObject& body, QString* corpId,
                                                qint64* tenantId, QString* err, int* status) const
{
    // The scope runs first, so its codes take precedence over "permission_denied". The outputs are
    // already filled when the role check refuses, so callers must go by the return value.
    if (!resolveFilingScope(caller, body, corpId, tenantId, err, status))
        return false;
    if (caller.role == QLatin1String("admin"))
        return true;
    refuseJson(err, status, QStringLiteral("permission_denied"), 403);
    return false;
}

// Selects by row id with no tenant condition, so a caller must pass an id it obtained from a
// statement limited to the right tenant, as the methods below do.
QJsonObject VyrnFilingService::filingRowJson(qint64 rowId, QString* err, int* status) const
{
    VyrnStatement q(db_, QStringLiteral("SELECT filing_id, filing_no, receiver_country, receiver_endpoint, "
                                        "traffic_limit, valid_from, valid_until, status, created_by, created_at, "
                                        "updated_at, corp_id FROM filing_record WHERE id=?"));
    q->addBindValue(rowId);
    if (!q.isPrepared() || !q->exec())
        return refuseJson(err, status, QStringLiteral("filing_row_failed:") + sqliteErrorText(q->lastError()), 500);
    if (!q->next())
        return refuseJson(err, status, QStringLiteral("filing_not_found"), 404);
    // Keeps an open validity end as JSON null, which toLongLong alone would turn into 0. It reads
    // the statement's current row, so it is usable only until finish().
    auto nullableNumber = [&](int column) {
        return q->value(column).isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(q->value(column).toLongLong());
    };
    QJsonObject row;
    // Both "id" and "filingId" carry the text filing_id; the integer row id stays internal. That
    // is why filingMod can take either key back.
    row.insert(QStringLiteral("id"), q->value(0).toString());
    row.insert(QStringLiteral("filingId"), q->value(0).toString());
    row.insert(QStringLiteral("filingNo"), q->value(1).toString());
    row.insert(QStringLiteral("receiverCountry"), q->value(2).toString());
    row.insert(QStringLiteral("receiverEndpoint"), q->value(3).toString());
    row.insert(QStringLiteral("trafficLimit"), QJsonValue(q->value(4).toLongLong()));
    row.insert(QStringLiteral("validFrom"), nullableNumber(5));
    row.insert(QStringLiteral("validUntil"), nullableNumber(6));
    row.insert(QStringLiteral("status"), q->value(7).toString());
    row.insert(QStringLiteral("createdBy"), QString::number(q->value(8).toLongLong()));
    row.insert(QStringLiteral("createdAt"), QJsonValue(q->value(9).toLongLong()));
    row.insert(QStringLiteral("updatedAt"), QJsonValue(q->value(10).toLongLong()));
    row.insert(QStringLiteral("corpId"), q->value(11).toString());
    q->finish();
    return row;
}

QJsonObject VyrnFilingService::filingAdd(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    QString corpId;
    qint64 tenantId = 0;
    if (!resolveFilingAdminScope(caller, body, &corpId, &tenantId, err, status))
        return {};
    const QString filingNo = aliasText(body, "filing_no", "filingNo");
    if (filingNo.isEmpty())
        return refuseJson(err, status, QStringLiteral("missing_filing_no"), 400);
    // An id given in the body is used as it is; the generated one is only the default.
    const QString filingId = nonNull(jsonStringValue(body, QStringLiteral("filingId"), newFilingId()));
    const FilingFields f = readFields(body);
    const qint64 now = QDateTime::currentSecsSinceEpoch();

    VyrnStatement insert(db_, QStringLiteral("INSERT INTO filing_record(corp_id, tenant_id, filing_id, filing_no, "
                                             "receiver_country, receiver_endpoint, traffic_limit, valid_from, "
                                             "valid_until, status, created_by, created_at, updated_at) "
                                             "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?) RETURNING id"));
    // The values must stay in the order of the column list, since binding is positional. The last
    // two are the same instant: a new row starts with updated_at equal to created_at.
    for (const QVariant& v :
         QVariantList{corpId, tenantId, filingId, filingNo, f.receiverCountry, f.receiverEndpoint, f.trafficLimit,
                      positiveOrNull(f.validFrom), positiveOrNull(f.validUntil), f.status, caller.userId, now, now})
        insert->addBindValue(v);
    if (!insert.isPrepared() || !insert->exec()) {
        const QString text = sqliteErrorText(insert->lastError());
        // A uniqueness conflict is recognised by the error text and answered as 409, so the client
        // can tell a duplicate from a database failure. The test ignores case.
        if (text.contains(QLatin1String("UNIQUE"), Qt::CaseInsensitive))
            return refuseJson(err, status, QStringLiteral("filing_exists"), 409);
        return refuseJson(err, status, QStringLiteral("filing_insert_failed:") + text, 500);
    }
    // The RETURNING clause hands back the new row's id, so the reply can be read from the table as
    // stored instead of being rebuilt from the body.
    const qint64 rowId = vyrnInsertReturningId(insert.query());
    return filingRowJson(rowId, err, status);
}

QJsonObject VyrnFilingService::filingMod(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    QString corpId;
    qint64 tenantId = 0;
    if (!resolveFilingAdminScope(caller, body, &corpId, &tenantId, err, status))
        return {};
    // "id" wins over "filingId", which serves only as its default. Both mean the text filing id,
    // not the integer row id.
    const QString filingId =
        jsonStringValue(body, QStringLiteral("id"), jsonStringValue(body, QStringLiteral("filingId"), QString()));
    if (filingId.isEmpty())
        return refuseJson(err, status, QStringLiteral("missing_filing_id"), 400);
    const FilingFields f = readFields(body);
    const qint64 now = QDateTime::currentSecsSinceEpoch();

    // Every editable column is replaced: a member missing from the body sets its default.
    VyrnStatement update(db_, QStringLiteral("UPDATE filing_record SET receiver_country=?, receiver_endpoint=?, "
                                             "traffic_limit=?, valid_from=?, valid_until=?, status=?, updated_at=? "
                                             "WHERE tenant_id=? AND filing_id=?"));
    for (const QVariant& v :
         QVariantList{f.receiverCountry, f.receiverEndpoint, f.trafficLimit, positiveOrNull(f.validFrom),
                      positiveOrNull(f.validUntil), f.status, now, tenantId, filingId})
        update->addBindValue(v);
    if (!update.isPrepared() || !update->exec())
        return refuseJson(err, status, QStringLiteral("filing_update_failed:") + sqliteErrorText(update->lastError()),
                          500);
    // No row matched: the filing id is unknown or belongs to another tenant. Both get the same
    // 404, so the answer does not reveal that another tenant's filing exists.
    if (update->numRowsAffected() < 1)
        return refuseJson(err, status, QStringLiteral("filing_not_found"), 404);
    update->finish();

    // filingRowJson needs the integer row id, which the update does not return, so it is looked up
    // under the same tenant and filing id.
    VyrnStatement lookup(db_, QStringLiteral("SELECT id FROM filing_record WHERE tenant_id=? AND filing_id=?"));
    lookup->addBindValue(tenantId);
    lookup->addBindValue(filingId);
    if (!lookup.isPrepared() || !lookup->exec() || !lookup->next())
        return refuseJson(err, status, QStringLiteral("filing_not_found"), 404);
    const qint64 rowId = lookup->value(0).toLongLong();
    lookup->finish();
    return filingRowJson(rowId, err, status);
}

// Open to callers of any role, since it resolves the plain scope and not the admin one.
QJsonObject VyrnFilingService::filingSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    QString corpId;
    qint64 tenantId = 0;
    if (!resolveFilingScope(caller, body, &corpId, &tenantId, err, status))
        return {};
    const qint64 now = QDateTime::currentSecsSinceEpoch();

    // Conditions and bound values grow side by side: each piece added to where must append as many
    // values to binds as it has question marks, in the same order. Pieces containing OR carry
    // their own parentheses because all are joined with AND.
    QStringList where{QStringLiteral("tenant_id=?")};
    QVariantList binds{tenantId};
    const QString kw = jsonStringValue(body, QStringLiteral("kw"), QString());
    if (!kw.isEmpty()) {
        where << QStringLiteral("({ilike(filing_no, ?, '\\')} OR {ilike(receiver_country, ?, '\\')} OR "
                                "{ilike(receiver_endpoint, ?, '\\')})");
        const QString pattern = likeContainsPattern(kw);
        // One value for each of the three columns compared; a match in any of them is enough.
        binds << pattern << pattern << pattern;
    }
    const QString receiver = jsonStringValue(body, QStringLiteral("receiver"), QString());
    if (!receiver.isEmpty()) {
        where << QStringLiteral("({ilike(receiver_country, ?, '\\')} OR {ilike(receiver_endpoint, ?, '\\')})");
        const QString pattern = likeContainsPattern(receiver);
        binds << pattern << pattern;
    }
    // Zero, a negative number or an absent member means no lower bound; the upper bound below
    // works the same way. With 100 and 500 the limits 100 to 500 match, both ends included.
    const qint64 minTraffic = integerMember(body, QStringLiteral("minTraffic"), 0);
    if (minTraffic > 0) {
        where << QStringLiteral("traffic_limit>=?");
        binds << minTraffic;
    }
    const qint64 maxTraffic = integerMember(body, QStringLiteral("maxTraffic"), 0);
    if (maxTraffic > 0) {
        where << QStringLiteral("traffic_limit<=?");
        binds << maxTraffic;
    }
    const QString statusFilter = jsonStringValue(body, QStringLiteral("status"), QString());
    if (!statusFilter.isEmpty()) {
        where << QStringLiteral("status=?");
        binds << statusFilter;
        // "active" asks for more than the stored status: the current time must also lie within the
        // validity window. At time 1000 a row valid until 999 is left out, while one valid until
        // 1000 or with no end is kept. Other statuses compare the column only.
        if (statusFilter == QLatin1String("active")) {
            where << QStringLiteral("(valid_from IS NULL OR valid_from<=?)")
                  << QStringLiteral("(valid_until IS NULL OR valid_until>=?)");
            binds << now << now;
        }
    }
    // Together with the end below this is an overlap test, which is why the start is compared with
    // valid_until and the end with valid_from. For a window of 100 to 200, a record valid 150 to
    // 300 matches and one valid 10 to 99 does not. Either side may be given alone.
    const qint64 windowStart = firstInteger(body, {"begin", "startTime", "validFromBegin"});
    if (windowStart > 0) {
        where << QStringLiteral("(valid_until IS NULL OR valid_until>=?)");
        binds << windowStart;
    }
    const qint64 windowEnd = firstInteger(body, {"end", "endTime", "validUntilEnd"});
    if (windowEnd > 0) {
        where << QStringLiteral("(valid_from IS NULL OR valid_from<=?)");
        binds << windowEnd;
    }
    // The page defaults to index 0 with 20 rows. The callback turns a row id into the JSON that
    // add and update also return; the ids come from the query limited to the tenant above, which
    // filingRowJson relies on.
    return newestFirstPage(
        db_, QStringLiteral("filing_record"), where.join(QStringLiteral(" AND ")), binds,
        jsonNumberMember(body, QStringLiteral("pageIdx"), 0), jsonNumberMember(body, QStringLiteral("pageRow"), 20),
        QStringLiteral("filing_count_failed:"), QStringLiteral("filing_query_failed:"),
        [this](qint64 id, QString* rowErr, int* rowStatus) { return filingRowJson(id, rowErr, rowStatus); }, err,
        status);
}
