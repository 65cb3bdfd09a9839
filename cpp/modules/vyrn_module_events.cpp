// The administrators' search of the module audit events. The writer stores event types, statuses and reason codes
// as its callers gave them; everything a row shows is cleaned here, on the way out.
#include "modules/vyrn_module_capability.h"

#include "core/vyrn_common.h"
#include "db/vyrn_db_statement.h"
#include "modules/vyrn_module_text.h"

#include <QJsonArray>
#include <QSqlError>
#include <QVariant>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

// Used when pageRow is absent or not a usable number; a usable number outside 1 to 200 is clamped
// instead.
constexpr int kDefaultPageRow = 20;
constexpr int kMaxPageRow = 200;

// A whole JSON number in the int range, or a trimmed base-10 int text; nothing otherwise.
std::optional<int> pagingNumber(const QJsonValue& value)
{
    // The range is tested before the cast because converting an out-of-range double to int is
    // undefined behaviour. 3.0 gives 3, while 2.5 and 3000000000 give nothing.
    if (value.isDouble()) {
        const double d = value.toDouble();
        if (std::isfinite(d) && d == std::trunc(d) && d >= double(INT_MIN) && d <= double(INT_MAX))
            return int(d);
        return std::nullopt;
    }
    // Text such as " 15 " gives 15; "1e2" or an empty text fails toInt and falls through to
    // nothing, as do null and booleans.
    if (value.isString()) {
        bool ok = false;
        const int n = value.toString().trimmed().toInt(&ok, 10);
        if (ok)
            return n;
    }
    return std::nullopt;
}

}  // namespace

// Runs two statements over one shared filter: a count for the page total, then the page itself.
// Either failing gives an empty object with status 500 and its own error prefix, so the log tells
// which one broke.
QJsonObject VyrnModuleCapabilityService::eventsSearch(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                      int* status) const
{
    QString corpId;
    qint64 tenantId = 0;
    if (!resolveRouteScope(caller, body, &corpId, &tenantId, err, status))
        return {};

    const QString moduleKey = jsonStringValue(body, QStringLiteral("moduleKey"), QString());
    // Pages count from zero: pageIdx 2 with pageRow 20 skips 40 rows. An unusable value means the
    // first page.
    const int pageIdx = pagingNumber(body.value(QStringLiteral("pageIdx"))).value_or(0);
    // An absent pageRow gives 20, 500 gives 200 and 0 gives 1, so LIMIT stays within 1 to 200.
    const int pageRow = std::clamp(pagingNumber(body.value(QStringLiteral("pageRow"))).value_or(kDefaultPageRow), 1,
                                   kMaxPageRow);
    const bool filtered = !moduleKey.isEmpty();
    // Only fixed text is joined into the SQL; the tenant and the module key are bound. Both
    // statements must use this same text, or the total would not match the rows.
    const QString where = filtered ? QStringLiteral(" WHERE tenant_id=? AND module_key=?")
                                   : QStringLiteral(" WHERE tenant_id=?");

    qint64 total = 0;
    {
        VyrnStatement count(db, QStringLiteral("SELECT COUNT(*) FROM module_audit_event") + where);
        bool counted = false;
        // A statement that did not prepare leaves counted false and ends in the same error branch
        // as a failed exec or a missing row.
        if (count.isPrepared()) {
            count->addBindValue(tenantId);
            if (filtered)
                count->addBindValue(moduleKey);
            counted = count->exec() && count->next();
        }
        if (!counted) {
            if (err)
                *err = QStringLiteral("module_event_count_failed:%1").arg(sqliteErrorText(count->lastError()));
            if (status)
                *status = 500;
            return {};
        }
        total = count->value(0).toLongLong();
    }

    QJsonArray rows;
    // COALESCE turns null columns into an empty text or an empty JSON object. The id in the ORDER
    // BY settles the order of events with equal created_at, without which a row could appear on
    // two pages or on none.
    VyrnStatement page(db, QStringLiteral("SELECT module_key, event_type, status, COALESCE(reason_code,''), "
                                          "COALESCE(actor_username,''), COALESCE(details_json,'{}'), created_at "
                                          "FROM module_audit_event") +
                               where + QStringLiteral(" ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?"));
    bool ran = false;
    if (page.isPrepared()) {
        // Binding is positional: tenant, optional module key, limit, offset. The optional key must
        // be bound under the same condition that put its placeholder in the filter.
        page->addBindValue(tenantId);
        if (filtered)
            page->addBindValue(moduleKey);
        page->addBindValue(pageRow);
        // 64-bit: a page number near the int limit times 200 rows would wrap in 32 bits and read a wrong page.
        page->addBindValue(qint64(pageIdx) * pageRow);
        ran = page->exec();
    }
    if (!ran) {
        if (err)
            *err = QStringLiteral("module_event_query_failed:%1").arg(sqliteErrorText(page->lastError()));
        if (status)
            *status = 500;
        return {};
    }
    while (page->next()) {
        const QString storedKey = page->value(0).toString();
        // An event can name a module that the registry does not know; its stored key then serves
        // as the label too.
        const std::optional<ModuleDefinition> def = findModuleDefinition(storedKey);
        const QString reasonCode = page->value(3).toString();
        // The reason text is built from the code alone, since the empty message passed on never
        // counts as a usable one. Details that do not parse as a JSON object come out as an empty
        // object.
        rows.append(QJsonObject{
            {QStringLiteral("moduleKey"), storedKey},
            {QStringLiteral("moduleLabel"), def ? def->label : storedKey},
            {QStringLiteral("eventType"), sanitizeModuleText(page->value(1).toString(), QStringLiteral("module.event"))},
            {QStringLiteral("status"), sanitizeModuleText(page->value(2).toString(), QStringLiteral("unknown"))},
            {QStringLiteral("reasonCode"), reasonCode},
            {QStringLiteral("reasonText"), sanitizeModuleMessage(reasonCode, QString())},
            {QStringLiteral("actorUsername"), page->value(4).toString()},
            {QStringLiteral("details"), redactSensitiveJson(jsonObjectFromText(page->value(5).toString()))},
            {QStringLiteral("createdAt"), page->value(6).toLongLong()},
        });
    }
    // The total is capped before narrowing: 3000000000 is reported as 2147483647 instead of
    // wrapping to a negative number.
    return makePageInfo(int(std::min<qint64>(total, INT_MAX)), pageIdx, pageRow, rows);
}
