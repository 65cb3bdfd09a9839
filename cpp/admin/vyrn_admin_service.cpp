/*
 * Guards and request-body readers for administration calls, built around one way of refusing: an
 * error code and an HTTP status go to optional outputs, and the caller gets false, 0 or an empty
 * object back. The role checks build on each other: resolveCorpId settles which corp a request may
 * touch, requireCorpAdmin adds the admin role, and requireTenantAdminPage adds a tenant id and
 * paging. The free functions turn a corp into its tenant row id and read ids, numbers and search
 * text from loosely typed JSON.
 */
#include "admin/vyrn_admin_service.h"

#include "admin/vyrn_admin_support.h"
#include "db/vyrn_db_statement.h"
#include "org/vyrn_tenant_scope.h"

#include <QJsonValue>
#include <QSqlError>

#include <cmath>
#include <limits>

// The result is false in every case, so a bool check can refuse in a single return statement.
// Either output may be null.
bool adminRefuse(QString* err, int* status, const QString& code, int httpStatus)
{
    if (err)
        *err = code;
    if (status)
        *status = httpStatus;
    return false;
}

QJsonObject adminFail(QString* err, int* status, const QString& code, int httpStatus)
{
    adminRefuse(err, status, code, httpStatus);
    return QJsonObject();
}

// Empty text becomes a null QVariant that still carries the string type, so a bound value reaches
// the database as NULL rather than as an empty string.
QVariant adminNullableText(const QString& text)
{
    return text.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(text);
}

QString adminSearchText(const QJsonObject& body)
{
    // A "kw" that is a string or number wins even when it is an empty string; "keyword" is read
    // only when "kw" is absent or of another type.
    const QJsonValue kw = body.value(QStringLiteral("kw"));
    if (kw.isString() || kw.isDouble())
        return jsonStringValue(body, QStringLiteral("kw"), QString());
    return jsonStringValue(body, QStringLiteral("keyword"), QString());
}

VyrnAdminService::VyrnAdminService(const VyrnConfig& config, const QSqlDatabase& db) : config_(config), db_(db) {}

bool VyrnAdminService::resolveCorpId(const AuthUser& caller, const QJsonObject& body, QString* corpId, QString* err,
                                     int* status)
{
    if (status)
        *status = 200;
    const QJsonValue member = body.value(QStringLiteral("corpId"));
    // A corpId that is not a string counts as not given.
    QString text = member.isString() ? member.toString() : QString();
    const bool platform = isPlatformAdmin(config_, caller);
    // A platform admin who names a corp skips the single-tenant and own-corp comparisons below,
    // and the corp's existence is not checked here.
    if (!text.isEmpty() && platform) {
        if (corpId)
            *corpId = text;
        return true;
    }
    const bool single = config_.tenant.mode == QLatin1String("single");
    if (text.isEmpty()) {
        // A platform admin must name the corp in either mode; the single-mode default below is for
        // other callers.
        if (platform)
            return adminRefuse(err, status, QStringLiteral("missing_corp_id"), 400);
        if (single)
            text = config_.tenant.corpId;
        if (text.isEmpty())
            return adminRefuse(err, status, QStringLiteral("missing_corp_id"), 400);
    }
    if (single && text != config_.tenant.corpId)
        return adminRefuse(err, status, QStringLiteral("forbidden"), 403);
    // Applies to the configured default too: in single mode a caller from another corp is refused
    // even when the body names none.
    if (text != caller.corpId)
        return adminRefuse(err, status, QStringLiteral("forbidden"), 403);
    if (corpId)
        *corpId = text;
    return true;
}

bool VyrnAdminService::requireCorpAdmin(const AuthUser& caller, const QJsonObject& body, QString* corpId, QString* err,
                                        int* status)
{
    // The corp is resolved before the role is checked, so corpId may already be filled when
    // permission_denied is returned. Use it only after true.
    if (!resolveCorpId(caller, body, corpId, err, status))
        return false;
    if (!isPlatformAdmin(config_, caller) && !isTenantAdmin(caller))
        return adminRefuse(err, status, QStringLiteral("permission_denied"), 403);
    return true;
}

// pageIdx and pageRow must not be null; they are written without a check, and a rejected value
// leaves 0 there.
bool VyrnAdminService::requireTenantAdminPage(const AuthUser& caller, const QJsonObject& body, int* pageIdx,
                                              int* pageRow, QString* err, int* status)
{
    if (!requireCorpAdmin(caller, body, nullptr, err, status))
        return false;
    if (caller.tenantId < 1)
        return adminRefuse(err, status, QStringLiteral("missing_tenant_id"), 403);
    // Both readers share pageErr and the second overwrites the first: pageIdx -1 with pageRow 501
    // reports bad_page_row.
    QString pageErr;
    *pageIdx = adminPageIdx(body, &pageErr);
    *pageRow = adminPageRow(body, &pageErr);
    if (!pageErr.isEmpty())
        return adminRefuse(err, status, pageErr, 400);
    return true;
}

bool VyrnAdminService::requirePlatformAdmin(const AuthUser& caller, QString* err, int* status)
{
    return platformAdminScope(config_, caller, nullptr, err, status);
}

bool VyrnAdminService::requireNodeSecurityAdmin(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                int* status)
{
    // In "multi" mode a tenant's own admin is not enough; in any other mode the corp admin check
    // decides.
    if (config_.tenant.mode == QLatin1String("multi"))
        return requirePlatformAdmin(caller, err, status);
    QString ignored;
    return requireCorpAdmin(caller, body, &ignored, err, status);
}

namespace {

// A JSON number that is a whole int; strings and fractions are not page arguments.
int pageNumber(const QJsonObject& body, const QString& key, int def)
{
    const QJsonValue v = body.value(key);
    return v.isDouble() ? jsonIntValue(body, key, def) : def;
}

}  // namespace

int adminPageIdx(const QJsonObject& body, QString* err)
{
    const int idx = pageNumber(body, QStringLiteral("pageIdx"), 0);
    if (idx < 0) {
        if (err)
            *err = QStringLiteral("bad_page_idx");
        return 0;
    }
    return idx;
}

int adminPageRow(const QJsonObject& body, QString* err)
{
    // A missing or non-number pageRow gives 25, while a number outside 1 to 500 is refused rather
    // than clamped.
    const int row = pageNumber(body, QStringLiteral("pageRow"), 25);
    if (row < 1 || row > 500) {
        if (err)
            *err = QStringLiteral("bad_page_row");
        return 0;
    }
    return row;
}

// Only rows with status 0 match. A return of 0 means failure, with err and status telling a
// database error (500) from an unknown corp (404).
qint64 tenantIdForCorp(const QSqlDatabase& db, const QString& corpId, QString* err, int* status)
{
    VyrnStatement q(db, QStringLiteral("SELECT id FROM tenant_corp WHERE corp_id=? AND status=0"));
    q->addBindValue(corpId);
    if (!q.isPrepared() || !q->exec()) {
        adminRefuse(err, status, QStringLiteral("tenant_lookup_failed:%1").arg(q->lastError().text()), 500);
        return 0;
    }
    if (!q->next()) {
        adminRefuse(err, status, QStringLiteral("corp_not_found"), 404);
        return 0;
    }
    return q->value(0).toLongLong();
}

bool resolveTenantId(const QSqlDatabase& db, const VyrnConfig& config, const AuthUser& caller, const QString& corpId,
                     qint64* tenantId, QString* err, int* status)
{
    // Only a platform admin needs the lookup, since the corp may not be their own; others use the
    // tenant id they carry, and corpId is ignored.
    const qint64 id = isPlatformAdmin(config, caller) ? tenantIdForCorp(db, corpId, err, status) : caller.tenantId;
    if (id >= 1) {
        if (tenantId)
            *tenantId = id;
        return true;
    }
    // Keeps the more exact refusal tenantIdForCorp has written. Because text in err is taken as
    // that refusal, err should be empty on entry.
    if (!err || !err->isEmpty())
        return false;
    return adminRefuse(err, status, QStringLiteral("missing_tenant_id"), 403);
}

namespace {

qint64 truncatedInt64(double d)
{
    const double t = std::trunc(d);
    // As a double this limit rounds up to 2^63, one past the largest qint64, so >= catches each
    // value too large for the cast below.
    if (t >= 9223372036854775807.0)
        return std::numeric_limits<qint64>::max();
    if (t <= -9223372036854775808.0)
        return std::numeric_limits<qint64>::min();
    return qint64(t);
}

// A trimmed string as is, a number as a whole decimal, anything else empty.
QString recordKeyText(const QJsonValue& v)
{
    if (v.isString())
        return v.toString().trimmed();
    if (v.isDouble())
        return QString::number(truncatedInt64(v.toDouble()));
    return QString();
}

}  // namespace

// Numbers lose their fraction but strings must be whole decimals: 4.5 gives 4, "4.5" gives -1, "
// 42 " gives 42. A real -1 looks the same as a failed read.
qint64 jsonInt64OrMinusOne(const QJsonObject& body, const QString& key)
{
    const QJsonValue v = body.value(key);
    if (v.isDouble())
        return truncatedInt64(v.toDouble());
    if (v.isString()) {
        bool ok = false;
        const qint64 n = v.toString().trimmed().toLongLong(&ok, 10);
        return ok ? n : -1;
    }
    return -1;
}

QString bodyRecordId(const QJsonObject& body)
{
    // The order is the precedence. Blank text falls through, so an id of " " with username "bob"
    // gives "bob", but a numeric id of 0 gives "0" and wins.
    for (const char* key : {"id", "username", "userId"}) {
        const QString text = recordKeyText(body.value(QLatin1String(key)));
        if (!text.isEmpty())
            return text;
    }
    return QString();
}
