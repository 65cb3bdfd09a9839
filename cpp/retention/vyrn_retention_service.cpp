/*
 * Holds the checks and helpers that retention operations share: who may act for which tenant, how
 * loosely typed JSON and query values are read, how CSV text is formed, and a few database steps.
 * A gate returns true or refuses with an error and an HTTP status, and the scope gates also hand
 * back the corp id and tenant id to work with. The method answer counts calls by operation name
 * and returns failures planted by tests. That seam and the clock belong to the process, not to one
 * service object, so what a test sets stays until it is reset.
 */
#include "retention/vyrn_retention_service.h"

#include "core/vyrn_error_kit.h"
#include "org/vyrn_permission.h"
#include "upload/vyrn_upload_hash.h"

#include <QDateTime>
#include <QHash>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrlQuery>

#include <atomic>
#include <cmath>
#include <limits>

namespace {

// Reached from the job threads and from tests on their own thread.
struct RetentionSeam {
    // Guards both maps; each method that touches them holds it for the whole access.
    QMutex mutex;
    QHash<QString, QString> failureCodes;
    QHash<QString, int> calls;
};

RetentionSeam& seam()
{
    static RetentionSeam s;
    return s;
}

// 0 or less means that no fixed time is set, and now() then reads the system clock.
std::atomic<qint64> g_clock{0};

// 2^63 as a double: the first value a 64-bit integer cannot hold.
constexpr double kInt64Limit = 9223372036854775808.0;

// The range is tested before callers cast to int, because converting a double outside the target's
// range is undefined. 5.0 passes; 5.5, infinity and 3000000000 do not.
bool isWholeInt(double d)
{
    return std::isfinite(d) && std::trunc(d) == d && d >= double(std::numeric_limits<int>::min()) &&
           d <= double(std::numeric_limits<int>::max());
}

const char* settingsTableName(RetentionSettingsTable table)
{
    // There is no default case, so that a compiler can warn when a new table is added to the enum
    // without a name here.
    switch (table) {
    case RetentionSettingsTable::AuditExportJob:
        return "audit_export_job";
    case RetentionSettingsTable::LogExportJob:
        return "log_export_job";
    }
    Q_UNREACHABLE();
    return nullptr;
}

}  // namespace

VyrnRetentionService::VyrnRetentionService(const VyrnConfig& configuration, QSqlDatabase connection)
    : config(configuration), db(std::move(connection))
{
}

qint64 VyrnRetentionService::now()
{
    const qint64 fixed = g_clock.load();
    return fixed > 0 ? fixed : QDateTime::currentSecsSinceEpoch();
}

void VyrnRetentionService::setClockForTesting(qint64 fixedNow)
{
    g_clock.store(fixedNow);
}

// ---------------------------------------------------------------------------------------------------------------
// Gates

bool VyrnRetentionService::requirePermission(const AuthUser& caller, const QString& key, QString* err,
                                             int* status) const
{
    // Starts from 200, so a status left by an earlier call does not survive a successful check; a
    // refusal sets its own.
    if (status)
        *status = 200;
    QString checkErr;
    if (VyrnPermissionService(config, db).hasPermission(caller, key, &checkErr))
        return true;
    // An error text from the permission check takes the place of the general code, but the status
    // is 403 either way.
    return refuse(err, status, checkErr.isEmpty() ? QStringLiteral("permission_denied") : checkErr, 403);
}

// For operations on the caller's own tenant: the corp id asked for has to equal the caller's, and
// in single mode the configured one as well. The tenant id comes from the caller and not from the
// request, and has to be at least 1.
bool VyrnRetentionService::resolveOwnTenantScope(const AuthUser& caller, const QString& requestedCorpId,
                                                 QString* corpId, qint64* tenantId, QString* err, int* status) const
{
    QString corp = requestedCorpId.trimmed();
    if (corp.isEmpty())
        corp = !caller.corpId.isEmpty() ? caller.corpId : config.tenant.corpId;
    if (corp.isEmpty())
        return refuse(err, status, QStringLiteral("missing_corp_id"), 400);
    if (corp != caller.corpId)
        return refuse(err, status, QStringLiteral("permission_denied"), 403);
    if (config.tenant.mode == QLatin1String("single") && corp != config.tenant.corpId)
        return refuse(err, status, QStringLiteral("permission_denied"), 403);
    if (caller.tenantId < 1)
        return refuse(err, status, QStringLiteral("permission_denied"), 403);
    if (corpId)
        *corpId = corp;
    if (tenantId)
        *tenantId = caller.tenantId;
    return true;
}

// A platform admin in multi mode works on the tenant named in the request, whose id is looked up.
// Other callers have to be admins with a tenant of their own and get that tenant.
bool VyrnRetentionService::resolveTenantScope(const AuthUser& caller, const QString& requestedCorpId,
                                              QString* corpId, qint64* tenantId, QString* err, int* status) const
{
    if (status)
        *status = 200;
    const bool platformAdmin = config.tenant.mode == QLatin1String("multi") &&
                               caller.plane == QLatin1String("platform") && caller.role == QLatin1String("admin");
    if (platformAdmin) {
        // A platform admin has no default tenant here, so an empty corp id is a 400 and not a
        // fallback to the configured one.
        const QString corp = requestedCorpId.trimmed();
        if (corp.isEmpty())
            return refuse(err, status, QStringLiteral("missing_corp_id"), 400);
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT id FROM tenant_corp WHERE corp_id=? AND status=0 LIMIT 1"));
        q.addBindValue(corp);
        if (!q.exec())
            return refuse(err, status, QStringLiteral("tenant_lookup_failed:") + q.lastError().text(), 500);
        // A corp id whose row has another status than 0 is answered like an unknown one, with 404.
        if (!q.next())
            return refuse(err, status, QStringLiteral("tenant_not_found"), 404);
        if (corpId)
            *corpId = corp;
        if (tenantId)
            *tenantId = q.value(0).toLongLong();
        return true;
    }
    if (caller.role != QLatin1String("admin") || caller.tenantId < 1)
        return refuse(err, status, QStringLiteral("permission_denied"), 403);
    const QString corp = !caller.corpId.isEmpty() ? caller.corpId : config.tenant.corpId;
    // An empty request means the caller's own tenant; naming a different one is refused, not
    // ignored.
    if (!requestedCorpId.isEmpty() && requestedCorpId != corp)
        return refuse(err, status, QStringLiteral("permission_denied"), 403);
    if (corpId)
        *corpId = corp;
    if (tenantId)
        *tenantId = caller.tenantId;
    return true;
}

// Checks the role without choosing a tenant. An admin on the platform plane passes only in multi
// mode; an admin on another plane needs a tenant id of at least 1.
bool VyrnRetentionService::requireTenantOrPlatformAdmin(const AuthUser& caller, QString* err, int* status) const
{
    if (status)
        *status = 200;
    const bool admin = caller.role == QLatin1String("admin");
    if (admin && config.tenant.mode == QLatin1String("multi") && caller.plane == QLatin1String("platform"))
        return true;
    if (admin && caller.plane != QLatin1String("platform") && caller.tenantId >= 1)
        return true;
    return refuse(err, status, QStringLiteral("permission_denied"), 403);
}

bool VyrnRetentionService::requireTenantAdmin(const AuthUser& caller, QString* err, int* status) const
{
    if (status)
        *status = 200;
    if (caller.tenantId >= 1 && caller.role == QLatin1String("admin"))
        return true;
    return refuse(err, status, QStringLiteral("permission_denied"), 403);
}

// ---------------------------------------------------------------------------------------------------------------
// Getters, validators and text helpers

QString retentionJsonText(const QJsonObject& body, const QString& key, const QString& def)
{
    // Text is returned trimmed, even when that leaves it empty; def covers absent values, other
    // types and numbers out of range. 12.9 gives "12".
    const QJsonValue v = body.value(key);
    if (v.isString())
        return v.toString().trimmed();
    if (v.isDouble()) {
        // Beyond the 64-bit range the conversion is undefined: treat such a number as unusable.
        const double d = std::trunc(v.toDouble());
        // The two bounds differ because -2^63 fits a 64-bit integer while 2^63 does not.
        if (!std::isfinite(d) || d >= kInt64Limit || d < -kInt64Limit)
            return def;
        return QString::number(qint64(d));
    }
    return def;
}

// Unlike retentionJsonText this does not cut fractions: 5.0 gives 5, but 5.5 gives def. Text has
// to be a whole decimal number after trimming, so " 42 " gives 42 and "4.2" gives def.
int retentionJsonInt(const QJsonObject& body, const QString& key, int def)
{
    const QJsonValue v = body.value(key);
    if (v.isDouble()) {
        const double d = v.toDouble();
        return isWholeInt(d) ? int(d) : def;
    }
    if (v.isString()) {
        bool ok = false;
        const int n = v.toString().trimmed().toInt(&ok, 10);
        return ok ? n : def;
    }
    return def;
}

qint64 retentionJsonInt64(const QJsonObject& body, const QString& key, qint64 def)
{
    const QJsonValue v = body.value(key);
    if (v.isDouble()) {
        const double d = v.toDouble();
        if (!std::isfinite(d) || d < 0 || d >= kInt64Limit)
            return def;
        // A fraction is cut, so 7.9 gives 7. The range test above has to come first, since the
        // cast is undefined outside it.
        return qint64(std::trunc(d));
    }
    if (v.isString()) {
        bool ok = false;
        const qint64 n = v.toString().trimmed().toLongLong(&ok, 10);
        return ok ? n : def;
    }
    return def;
}

bool retentionJsonBool(const QJsonObject& body, const QString& key, bool def)
{
    const QJsonValue v = body.value(key);
    if (v.isBool())
        return v.toBool();
    if (v.isDouble()) {
        const double d = v.toDouble();
        // A number does not fall back to def: whole numbers within int range other than 0 are
        // true, and 0 or 0.5 is false.
        return isWholeInt(d) && d != 0;
    }
    if (v.isString()) {
        const QString t = v.toString().trimmed().toLower();
        if (t == QLatin1String("true") || t == QLatin1String("1") || t == QLatin1String("yes"))
            return true;
        if (t == QLatin1String("false") || t == QLatin1String("0") || t == QLatin1String("no"))
            return false;
    }
    return def;
}

// Percent codes are decoded before trimming, so encoded spaces at the ends go too. An absent key
// and an empty value both give a text that isEmpty() reports as empty.
QString retentionQueryText(const QUrlQuery& query, const QString& key)
{
    if (!query.hasQueryItem(key))
        return QString();
    return query.queryItemValue(key, QUrl::FullyDecoded).trimmed();
}

// "*" counts only where the caller allows it. The comparison is exact, so "System" is not
// accepted.
bool isRetentionCategory(const QString& text, bool wildcardAllowed)
{
    if (text == QLatin1String("*"))
        return wildcardAllowed;
    return text == QLatin1String("system") || text == QLatin1String("transfer") || text == QLatin1String("alert");
}

bool isRetentionSeverity(const QString& text)
{
    static const QSet<QString> severities{QStringLiteral("*"), QStringLiteral("info"), QStringLiteral("warning"),
                                          QStringLiteral("error"), QStringLiteral("critical")};
    return severities.contains(text);
}

bool isRetentionSensitivity(const QString& text)
{
    static const QSet<QString> levels{QStringLiteral("*"), QStringLiteral("normal"), QStringLiteral("sensitive"),
                                      QStringLiteral("restricted")};
    return levels.contains(text);
}

// Ties the settings row of a corp id to its tenant. No row is fine, a row without a tenant id gets
// this one, a row with the same id passes, and one with another id is refused with 409 and the
// caller's code.
bool backfillTenantSlot(QSqlDatabase db, RetentionSettingsTable table, const QString& corpId, qint64 tenantId,
                        const QString& mismatchCode, QString* err, int* status)
{
    // A table name cannot be a bound value, so it is put into the SQL text; it comes from the
    // fixed names of settingsTableName, not from a request.
    const QString name = QString::fromLatin1(settingsTableName(table));
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT tenant_id FROM %1 WHERE corp_id=? LIMIT 1").arg(name));
    q.addBindValue(corpId);
    if (!q.exec())
        return refuse(err, status, QStringLiteral("%1_slot_lookup_failed:%2").arg(name, q.lastError().text()), 500);
    if (!q.next())
        return true;
    if (q.value(0).isNull()) {
        // Ends the SELECT before the UPDATE runs on the same table and connection.
        q.finish();
        QSqlQuery update(db);
        // The IS NULL condition keeps the update from replacing a tenant id that was filled in
        // after the SELECT.
        update.prepare(QStringLiteral("UPDATE %1 SET tenant_id=? WHERE corp_id=? AND tenant_id IS NULL").arg(name));
        update.addBindValue(tenantId);
        update.addBindValue(corpId);
        if (!update.exec())
            return refuse(err, status,
                          QStringLiteral("%1_tenant_backfill_failed:%2").arg(name, update.lastError().text()), 500);
        return true;
    }
    if (q.value(0).toLongLong() != tenantId)
        return refuse(err, status, mismatchCode, 409);
    return true;
}

QString retentionCompactJson(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString csvField(const QString& text)
{
    // Values stay exact for the machine readers of the files: nothing is prefixed or neutralised.
    QString field = text;
    // Inner quotes are doubled before the outer ones are added; the other way round the outer
    // quotes would be doubled too. The text a"b becomes "a""b", while plain text without commas,
    // quotes or line breaks stays unquoted.
    field.replace(QLatin1Char('"'), QLatin1String("\"\""));
    if (field.contains(QLatin1Char(',')) || field.contains(QLatin1Char('"')) || field.contains(QLatin1Char('\n')) ||
        field.contains(QLatin1Char('\r')))
        return QLatin1Char('"') + field + QLatin1Char('"');
    return field;
}

// Keeps the order of first appearance. Lower case makes two spellings of one hex hash equal, and
// repeats are sought after the conversion. An item that base58FromSha256Hex gives nothing for
// stays in the list as lower-case text.
QString joinHashesBase58(const QStringList& items)
{
    QStringList out;
    QSet<QString> seen;
    for (const QString& item : items) {
        QString text = item.trimmed().toLower();
        if (text.isEmpty())
            continue;
        const QString base58 = base58FromSha256Hex(text);
        if (!base58.isEmpty())
            text = base58;
        if (seen.contains(text))
            continue;
        seen.insert(text);
        out << text;
    }
    return out.join(QLatin1Char(';'));
}

// Without one of the two parts the other stands alone with no @, and with neither the label is
// empty.
QString userNodeLabel(const QString& user, const QString& node)
{
    if (!user.isEmpty() && !node.isEmpty())
        return user + QLatin1Char('@') + node;
    return user.isEmpty() ? node : user;
}

bool contentLifecycleSchemaReady(bool alreadyKnown, QSqlDatabase db)
{
    // A caller that has seen the schema ready passes true and saves the query. Otherwise version
    // 78 or higher is needed, and a failed query counts as not ready.
    if (alreadyKnown)
        return true;
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT COALESCE(MAX(version), 0) FROM schema_version")) || !q.next())
        return false;
    return q.value(0).toLongLong() > 77;
}

// The statement has to hold exactly two placeholders, first the number of entries to keep and then
// the row limit, because both values are bound by position.
bool runHistoryPruneStatement(QSqlDatabase db, const QString& sql, const QString& failureCode, int* deletedRows,
                              QString* err)
{
    QSqlQuery q(db);
    if (!q.prepare(sql)) {
        if (err)
            *err = failureCode + QLatin1Char(':') + q.lastError().text();
        return false;
    }
    q.addBindValue(100);  // newest history entries kept per partition
    q.addBindValue(256);  // most rows one statement deletes
    if (!q.exec()) {
        if (err)
            *err = failureCode + QLatin1Char(':') + q.lastError().text();
        return false;
    }
    // numRowsAffected gives -1 when the count is unknown; qMax turns that into 0, so a caller can
    // add up the results.
    if (deletedRows)
        *deletedRows = qMax(0, q.numRowsAffected());
    return true;
}

bool queryHistoryScalar(QSqlDatabase db, const QString& sql, qint64* value, const QString& failureCode, QString* err)
{
    QSqlQuery q(db);
    if (q.exec(sql) && q.next()) {
        if (value)
            *value = q.value(0).toLongLong();
        return true;
    }
    if (err) {
        // A query that runs but returns no row has no driver error, so the failure code then
        // stands alone without a colon.
        const QString text = q.lastError().isValid() ? q.lastError().text() : QString();
        *err = text.isEmpty() ? failureCode : failureCode + QLatin1Char(':') + text;
    }
    return false;
}

// One mutex for the whole process, so code that locks it excludes other holders even when they use
// different service objects.
QMutex& contentCleanupPlanMutex()
{
    static QMutex mutex;
    return mutex;
}

// ---------------------------------------------------------------------------------------------------------------
// Background passes and their seam

int VyrnRetentionService::answer(const char* operation, QString* err) const
{
    const QString name = QString::fromLatin1(operation);
    QString failure;
    {
        RetentionSeam& s = seam();
        const QMutexLocker lock(&s.mutex);
        // Counted before the failure is looked up, so a call that is made to fail shows in
        // callCountForTesting too.
        ++s.calls[name];
        failure = s.failureCodes.value(name);
    }
    // Returns -1 with the planted code, or 0 when none is set for this name.
    if (!failure.isEmpty()) {
        if (err)
            *err = failure;
        return -1;
    }
    return 0;
}

void VyrnRetentionService::setFailureCodeForTesting(const QString& operation, const QString& code)
{
    RetentionSeam& s = seam();
    const QMutexLocker lock(&s.mutex);
    // An empty code removes the entry, so the operation answers 0 again.
    if (code.isEmpty())
        s.failureCodes.remove(operation);
    else
        s.failureCodes.insert(operation, code);
}

int VyrnRetentionService::callCountForTesting(const QString& operation)
{
    RetentionSeam& s = seam();
    const QMutexLocker lock(&s.mutex);
    // value() gives 0 for an operation that was not called and adds no entry for it.
    return s.calls.value(operation);
}

// Clears planted codes and call counts only; a fixed clock stays until setClockForTesting is given
// 0.
void VyrnRetentionService::resetForTesting()
{
    RetentionSeam& s = seam();
    const QMutexLocker lock(&s.mutex);
    s.failureCodes.clear();
    s.calls.clear();
}
