/*
 * Keeps one row of password, login and session rules per corp id in `account_policy`, reads it out
 * as figures or as a JSON document, and applies an administrator's changes to it. A read first
 * asks a process-wide cache, whose entries count only while the tenant's revision, read from the
 * database each time, equals the one they were stored under. On a miss the row is ensured, then
 * revision, row and SMS readiness counts are read in one snapshot and kept if it is certain that
 * later changes will move the revision. A change is validated in full, written in one immediate
 * transaction, and answered by a fresh read after the commit.
 */
#include "auth/vyrn_account_policy.h"

#include "auth/vyrn_auth.h"
#include "auth/vyrn_credential.h"
#include "core/vyrn_common.h"

#include "core/vyrn_config.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_point_read.h"
#include "db/vyrn_db_schema.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_read_snapshot.h"
#include "db/vyrn_sql_forms.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QReadLocker>
#include <QReadWriteLock>
#include <QWriteLocker>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <atomic>
#include <cmath>
#include <limits>
#include <optional>

namespace {

// Used for ROLLBACK on paths that already report an error: a failed rollback must not replace the
// first error text.
void execIgnoringResult(const QSqlDatabase& db, const QString& sql)
{
    QSqlQuery q(db);
    q.exec(sql);
}

// One integer setting: its column, the two spellings accepted in a request, and its inclusive
// bounds. The column goes into the UPDATE text unescaped, so it must stay a compile-time constant.
struct IntField {
    const char* column;
    const char* camel;
    const char* snake;
    int min;
    int max;
};

// In the order the changes are collected (and therefore assigned in the UPDATE).
constexpr IntField kIntFields[] = {
    {"password_min_len", "passwordMinLen", "password_min_len", 8, 128},
    {"password_max_age_days", "passwordMaxAgeDays", "password_max_age_days", 0, 3650},
    {"failed_login_limit", "failedLoginLimit", "failed_login_limit", 0, 100},
    {"lockout_seconds", "lockoutSeconds", "lockout_seconds", 0, 86400},
    {"account_valid_days", "accountValidDays", "account_valid_days", 0, 36500},
    {"idle_session_timeout_seconds", "idleSessionTimeoutSeconds", "idle_session_timeout_seconds", 0, 86400},
    {"inactive_account_days", "inactiveAccountDays", "inactive_account_days", 0, 36500},
    {"concurrent_session_limit", "concurrentSessionLimit", "concurrent_session_limit", 0, 1000},
};

// As IntField, for settings stored as 0 or 1.
struct BoolField {
    const char* column;
    const char* camel;
    const char* snake;
};

// The "sms_enabled" column name is also compared in accountPolicyMod to trigger the readiness
// check, so renaming it here alone would silently skip that check.
constexpr BoolField kBoolFields[] = {
    {"force_initial_password_change", "forceInitialPasswordChange", "force_initial_password_change"},
    {"captcha_enabled", "captchaEnabled", "captcha_enabled"},
    {"sms_enabled", "smsEnabled", "sms_enabled"},
};

// A whole JSON number or a trimmed base-10 string, both within 32 bits; nothing for any other value.
std::optional<qint64> policyInteger(const QJsonValue& value)
{
    if (value.isDouble()) {
        // Range first: converting a double outside the integer range is undefined.
        const double d = value.toDouble();
        // The last test also turns away NaN, which passes both range comparisons but is unequal to
        // itself. 30.0 gives 30, while 30.5 gives nothing.
        if (d < double(std::numeric_limits<qint32>::min()) || d > double(std::numeric_limits<qint32>::max()) ||
            d != std::trunc(d))
            return std::nullopt;
        return qint64(d);
    }
    if (value.isString()) {
        bool ok = false;
        const int v = value.toString().trimmed().toInt(&ok, 10);
        if (ok)
            return v;
    }
    return std::nullopt;
}

using TenantRevision = VyrnTenantAuthRevision;

// Figures together with the tenant revision they were read at. They are valid only while a newly
// read revision equals `at`.
struct PolicyCacheEntry {
    TenantRevision at;
    VyrnAccountPolicyFigures figures;
};

// A bound on memory, not an eviction policy: a database's map that has reached this size is
// emptied as a whole before the next insert.
constexpr qsizetype kPolicyCacheTenantsPerDatabase = 65536;

// Shared by all threads, so `byDatabase` may be touched only with `lock` held. The outer key keeps
// equal corp ids of different databases apart.
struct PolicyCache {
    QReadWriteLock lock;
    QHash<QString, QHash<QString, PolicyCacheEntry>> byDatabase;  // database path -> corp id -> entry
};

PolicyCache& policyCache()
{
    // A function-local static is built on first use, and C++ makes that construction thread-safe.
    static PolicyCache cache;
    return cache;
}

// Checked before the lock is taken, hence atomic. Switching it off stops both lookups and stores
// but leaves existing entries in place.
std::atomic<bool> g_policyCacheEnabled{true};
std::atomic<qint64> g_policyCacheHits{0};

// The active tenant of the corp id with its revision; nothing when there is no such tenant, no revision yet or
// the read fails.
std::optional<TenantRevision> readTenantRevision(const QSqlDatabase& db, const QString& corpId)
{
    TenantRevision out;
    if (vyrnSqlEngineOf(db) == VyrnSqlEngine::Postgresql) {
        // The text must outlive `q`, which is given a bare pointer into it; being declared first,
        // it is destroyed last.
        const std::string sql = "SELECT t.id, " + postgresAuthRevisionColumns(db) +
                                " FROM tenant_corp t LEFT JOIN tenant_auth_revision r ON r.tenant_id=t.id "
                                "WHERE t.corp_id=? AND t.status=0";
        VyrnPointRead q(db, sql.c_str());
        q.bind(1, corpId);
        if (!q.next())
            return std::nullopt;
        // Column 0 is the tenant id, so the two columns of postgresAuthRevisionColumns begin at 1.
        return postgresAuthRevisionFrom(db, q, 1, q.int64(0));
    }
    VyrnPointRead q(db, "SELECT t.id, r.revision FROM tenant_corp t "
                        "LEFT JOIN tenant_auth_revision r ON r.tenant_id=t.id WHERE t.corp_id=? AND t.status=0");
    q.bind(1, corpId);
    // The LEFT JOIN still returns a row for a tenant without a revision, with NULL in column 1.
    // That counts as nothing, so its figures are computed each time and not kept.
    if (!q.next() || q.isNull(1))
        return std::nullopt;
    // Read while the row above is still being read: the same read transaction, so the same state of the schema.
    VyrnPointRead version(db, "PRAGMA schema_version");
    if (!version.next() || version.isNull(0))
        return std::nullopt;
    // SQLite changes this number when the schema changes, so dropping or recreating a trigger
    // makes kept figures stale even if the revision stays the same.
    out.schemaVersion = version.int64(0);
    out.tenantId = q.int64(0);
    out.revision = q.int64(1);
    return out;
}

// Figures may be kept only if writes to the user and policy tables move the revision. With a
// trigger gone, a change could go unnoticed and old figures would be served.
bool revisionTriggersInstalled(const QSqlDatabase& db)
{
    // On PostgreSQL the revision read found them already.
    if (vyrnSqlEngineOf(db) == VyrnSqlEngine::Postgresql)
        return true;
    const QStringList& names = authRevisionTriggerNames();
    // One placeholder is built per name, so three names give "?,?,?". Trigger names are unique in
    // a SQLite schema, so a count equal to the list size means that none is missing; a failed
    // query counts as missing.
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (!q.prepare(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND tbl_name IN "
                                  "('app_user','account_policy') AND name IN (%1)")
                       .arg(QStringList(QList<QString>(names.size(), QStringLiteral("?"))).join(QLatin1Char(',')))))
        return false;
    for (const QString& name : names)
        q.addBindValue(name);
    return q.exec() && q.next() && q.value(0).toLongLong() == names.size();
}

}  // namespace

// Yields exactly two columns, revision then trigger state, in the order postgresAuthRevisionFrom
// reads them. The query that embeds them must alias `tenant_auth_revision` as r.
std::string postgresAuthRevisionColumns(const QSqlDatabase& db)
{
    return "r.revision, " + vyrnRevisionTriggerStateSql(db);
}

// `first` is the index of the revision column in the caller's query, with the trigger state right
// behind it. The trigger state takes the place SQLite's schema version has in the result.
std::optional<VyrnTenantAuthRevision> postgresAuthRevisionFrom(const QSqlDatabase& db, const VyrnPointRead& q, int first,
                                                              qint64 tenantId)
{
    // A NULL trigger state is reported to the helper before giving up, even when the revision is
    // NULL too.
    if (q.isNull(first + 1))
        vyrnRevisionTriggerStateMissed(db);
    if (q.isNull(first) || q.isNull(first + 1))
        return std::nullopt;
    VyrnTenantAuthRevision out;
    out.tenantId = tenantId;
    out.revision = q.int64(first);
    out.schemaVersion = q.int64(first + 1);
    return out;
}

// Tells clients which settings are enforced, keyed by the names used in the policy document. The
// captcha and SMS switches are not listed.
QJsonObject accountPolicyEnforcement()
{
    QJsonObject out;
    for (const char* key : {"passwordMinLen", "passwordComplexity", "passwordMaxAgeDays", "forceInitialPasswordChange",
                            "failedLoginLimit", "lockoutSeconds", "accountValidDays", "idleSessionTimeoutSeconds",
                            "inactiveAccountDays", "concurrentSessionLimit"})
        out.insert(QString::fromLatin1(key), true);
    return out;
}

// Makes sure the tenant has a policy row. An existing row of the tenant is left alone, one without
// a tenant id is claimed, one of another tenant is an error, and a missing one is inserted with
// defaults. It can therefore write even on a read request.
bool VyrnAuth::ensureAccountPolicy(const QString& corpId, qint64* tenantIdOut, QString* err) const
{
    QString code;
    const qint64 tenantId = lookupActiveTenantId(db_, corpId, &code);
    if (tenantId <= 0) {
        if (err)
            *err = code;
        return false;
    }
    // Set as soon as the tenant is known, so it may hold an id even when a later step returns
    // false.
    if (tenantIdOut)
        *tenantIdOut = tenantId;

    // Looks up by corp id alone, so that a row owned by a different tenant is found and reported
    // instead of being taken for a missing one.
    VyrnStatement probe(db_, QStringLiteral("SELECT tenant_id FROM account_policy WHERE corp_id=? LIMIT 1"));
    if (!probe.isPrepared()) {
        if (err)
            *err = QStringLiteral("account_policy_probe_failed:%1").arg(probe->lastError().text());
        return false;
    }
    probe->addBindValue(corpId);
    if (!probe->exec()) {
        if (err)
            *err = QStringLiteral("account_policy_probe_failed:%1").arg(probe->lastError().text());
        return false;
    }
    if (probe->next()) {
        const QVariant owner = probe->value(0);
        // The SELECT is closed before the UPDATE, so that the connection has no read cursor open
        // while it writes.
        probe->finish();
        if (!owner.isNull()) {
            if (owner.toLongLong() == tenantId)
                return true;
            if (err)
                *err = QStringLiteral("account_policy_tenant_mismatch");
            return false;
        }
        // A write: a caller's read snapshot on this connection ends first.
        VyrnReadSnapshot::endOn(db_);
        QSqlQuery fill(db_);
        // The NULL test is repeated in the statement because another connection may have filled
        // the id since the probe. No row is changed then, which still counts as success.
        fill.prepare(QStringLiteral("UPDATE account_policy SET tenant_id=? WHERE corp_id=? AND tenant_id IS NULL"));
        fill.addBindValue(tenantId);
        fill.addBindValue(corpId);
        if (!fill.exec()) {
            if (err)
                *err = QStringLiteral("account_policy_tenant_backfill_failed:%1").arg(fill.lastError().text());
            return false;
        }
        return true;
    }
    probe->finish();

    // The insert is a write as well, so a read snapshot open on this connection has to end here
    // too.
    VyrnReadSnapshot::endOn(db_);
    QSqlQuery insert(db_);
    // Defaults: at least 8 characters, "basic" complexity, and a 900-second (15-minute) lockout
    // with a failure limit of 5; the other settings start at 0. If another connection inserted the
    // row after the probe, ON CONFLICT DO NOTHING keeps that row and the call still succeeds.
    insert.prepare(QStringLiteral(
        "INSERT INTO account_policy(corp_id, tenant_id, password_min_len, password_complexity, "
        "force_initial_password_change, password_max_age_days, failed_login_limit, lockout_seconds, "
        "account_valid_days, idle_session_timeout_seconds, inactive_account_days, concurrent_session_limit, "
        "captcha_enabled, sms_enabled, updated_at) VALUES(?,?,8,'basic',0,0,5,900,0,0,0,0,0,0,?) "
        "ON CONFLICT DO NOTHING"));
    insert.addBindValue(corpId);
    insert.addBindValue(tenantId);
    insert.addBindValue(QDateTime::currentSecsSinceEpoch());
    if (!insert.exec()) {
        if (err)
            *err = QStringLiteral("account_policy_ensure_failed:%1").arg(insert.lastError().text());
        return false;
    }
    return true;
}

// Combines the figures with values taken from the configuration at call time. The provider fields
// are not part of the figures, so the cache cannot hold an outdated provider.
QJsonObject accountPolicyDocument(const VyrnAccountPolicyFigures& f, const VyrnConfig& config)
{
    QJsonObject doc;
    doc.insert(QStringLiteral("corpId"), f.corpId);
    doc.insert(QStringLiteral("passwordMinLen"), f.passwordMinLen);
    doc.insert(QStringLiteral("passwordComplexity"), f.passwordComplexity);
    doc.insert(QStringLiteral("forceInitialPasswordChange"), f.forceInitialPasswordChange);
    doc.insert(QStringLiteral("passwordMaxAgeDays"), f.passwordMaxAgeDays);
    doc.insert(QStringLiteral("failedLoginLimit"), f.failedLoginLimit);
    doc.insert(QStringLiteral("lockoutSeconds"), f.lockoutSeconds);
    doc.insert(QStringLiteral("accountValidDays"), f.accountValidDays);
    doc.insert(QStringLiteral("idleSessionTimeoutSeconds"), f.idleSessionTimeoutSeconds);
    doc.insert(QStringLiteral("inactiveAccountDays"), f.inactiveAccountDays);
    doc.insert(QStringLiteral("concurrentSessionLimit"), f.concurrentSessionLimit);
    doc.insert(QStringLiteral("captchaEnabled"), f.captchaEnabled);
    doc.insert(QStringLiteral("smsEnabled"), f.smsEnabled);
    doc.insert(QStringLiteral("smsConfigured"), config.smsConfigured());
    doc.insert(QStringLiteral("smsProvider"), config.smsProvider());
    // JSON numbers are doubles, which hold whole seconds exactly up to 2^53.
    doc.insert(QStringLiteral("updatedAt"), double(f.updatedAt));
    doc.insert(QStringLiteral("supportedComplexities"),
               QJsonArray{QStringLiteral("none"), QStringLiteral("basic"), QStringLiteral("strong")});
    doc.insert(QStringLiteral("enforcement"), accountPolicyEnforcement());
    doc.insert(QStringLiteral("smsReadiness"), smsReadinessDocument(f.readiness, config));
    return doc;
}

void setAccountPolicyCacheEnabledForTesting(bool enabled)
{
    g_policyCacheEnabled.store(enabled);
}

qint64 accountPolicyCacheHitsForTesting()
{
    return g_policyCacheHits.load();
}

void resetAccountPolicyCacheForTesting()
{
    // The counter is reset under the same write lock, so no lookup can count a hit between the two
    // steps.
    PolicyCache& cache = policyCache();
    const QWriteLocker lock(&cache.lock);
    cache.byDatabase.clear();
    g_policyCacheHits.store(0);
}

QJsonObject VyrnAuth::readAccountPolicy(const QString& corpId, QString* err, int* status) const
{
    // An empty object means failure; a successful document always has keys, and accountPolicyMod
    // relies on that.
    VyrnAccountPolicyFigures figures;
    if (!accountPolicyFigures(corpId, &figures, err, status))
        return QJsonObject();
    return accountPolicyDocument(figures, config_);
}

QString accountPolicyCacheKey(const VyrnConfig& config)
{
    return vyrnRevisionCacheDatabaseKey(config);
}

bool keptAccountPolicyFigures(const QSqlDatabase& db, const QString& databaseKey, const QString& corpId,
                              VyrnAccountPolicyFigures* out)
{
    // Tested here as well as in keptAccountPolicyFiguresAt, so that a disabled cache does not cost
    // a revision query.
    if (!g_policyCacheEnabled.load())
        return false;
    // Any failure here only means the figures are computed in full, which reports it properly.
    const std::optional<TenantRevision> current = readTenantRevision(db, corpId);
    return current && keptAccountPolicyFiguresAt(*current, databaseKey, corpId, out);
}

// For callers that have already read the revision. `current` must come from the same database as
// `databaseKey`, or figures of one database could answer for another.
bool keptAccountPolicyFiguresAt(const VyrnTenantAuthRevision& current, const QString& databaseKey,
                                const QString& corpId, VyrnAccountPolicyFigures* out)
{
    if (!g_policyCacheEnabled.load())
        return false;
    PolicyCache& cache = policyCache();
    const QReadLocker lock(&cache.lock);
    const auto byDb = cache.byDatabase.constFind(databaseKey);
    if (byDb == cache.byDatabase.constEnd())
        return false;
    const auto entry = byDb->constFind(corpId);
    // Equality is required, not "at least". Figures kept at revision 7 are a miss once the tenant
    // is at 8, and stay in the map until the recomputed ones replace them.
    if (entry == byDb->constEnd() || !(entry->at == current))
        return false;
    g_policyCacheHits.fetch_add(1);
    // Copied while the read lock is held, because a writer may clear the map as soon as it is
    // released.
    if (out)
        *out = entry->figures;
    return true;
}

bool VyrnAuth::accountPolicyFigures(const QString& corpId, VyrnAccountPolicyFigures* out, QString* err,
                                    int* status) const
{
    // Set before the lookup, since a cache hit returns without touching the status again.
    if (status)
        *status = 200;
    if (keptAccountPolicyFigures(db_, accountPolicyCacheKey(config_), corpId, out))
        return true;
    return computeAccountPolicyFigures(corpId, out, err, status);
}

// Reads the figures from the database whether or not kept ones exist, and stores them when they
// qualify. Nothing is stored and *out is left unchanged on failure.
bool VyrnAuth::computeAccountPolicyFigures(const QString& corpId, VyrnAccountPolicyFigures* out, QString* err,
                                           int* status) const
{
    QString code;
    qint64 tenantId = 0;
    // Runs before the snapshot is opened because it may write, and a write would end the snapshot.
    if (!ensureAccountPolicy(corpId, &tenantId, &code)) {
        setErr(err, status, code, accountPolicyErrorStatus(code));
        return false;
    }

    // The revision, the policy row and the counts are read in one snapshot (the caller's transaction, or one of
    // their own), so the figures are those of the state the revision names.
    VyrnReadSnapshot snapshot(db_);
    const std::optional<TenantRevision> revision = readTenantRevision(db_, corpId);
    // The tenant id is compared because ensureAccountPolicy looked it up before the snapshot; if
    // the corp id has moved to another tenant since, the figures must not be kept under that
    // revision.
    const bool revisionKept = revision && revision->tenantId == tenantId && revisionTriggersInstalled(db_);

    VyrnAccountPolicyFigures f;
    bool rowOwned = false;
    {
        // Accepts the tenant's own row or one without a tenant id. The CASE sorts the owned row
        // (0) before the unowned one (1), so LIMIT 1 prefers it when both exist.
        VyrnPointRead q(db_,
                        "SELECT corp_id, password_min_len, password_complexity, force_initial_password_change, "
                        "password_max_age_days, failed_login_limit, lockout_seconds, account_valid_days, "
                        "idle_session_timeout_seconds, inactive_account_days, concurrent_session_limit, "
                        "captcha_enabled, sms_enabled, updated_at, tenant_id FROM account_policy WHERE corp_id=? AND "
                        "(tenant_id=? OR tenant_id IS NULL) ORDER BY CASE WHEN tenant_id IS NULL THEN 1 ELSE 0 END "
                        "LIMIT 1");
        q.bind(1, corpId);
        q.bind(2, tenantId);
        const bool found = q.next();
        // next() is also false when the read fails, so failure is tested first; otherwise a
        // database error would be reported as a 404.
        if (!q.isPrepared() || q.failed()) {
            setErr(err, status, QStringLiteral("account_policy_query_failed:%1").arg(q.lastError().text()), 500);
            return false;
        }
        if (!found) {
            setErr(err, status, QStringLiteral("account_policy_not_found"), 404);
            return false;
        }

        // A NULL column reads as 0, false or the empty string.
        f.corpId = q.text(0);
        f.passwordMinLen = int(q.int64(1));
        f.passwordComplexity = q.text(2);
        f.forceInitialPasswordChange = q.int64(3) != 0;
        f.passwordMaxAgeDays = int(q.int64(4));
        f.failedLoginLimit = int(q.int64(5));
        f.lockoutSeconds = int(q.int64(6));
        f.accountValidDays = int(q.int64(7));
        f.idleSessionTimeoutSeconds = int(q.int64(8));
        f.inactiveAccountDays = int(q.int64(9));
        f.concurrentSessionLimit = int(q.int64(10));
        f.captchaEnabled = q.int64(11) != 0;
        f.smsEnabled = q.int64(12) != 0;
        f.updatedAt = q.int64(13);
        // A row still waiting for its tenant id would be filled in by the next full read: only a row that needs no
        // such write may be answered from kept figures.
        rowOwned = !q.isNull(14) && q.int64(14) == tenantId;
    }

    // Has to come before snapshot.end(), so that the counts match the revision read above.
    if (!smsReadinessCounts(corpId, &f.readiness, err, status))
        return false;
    // Ended before the cache lock is requested, so no read transaction stays open while this
    // thread waits for it.
    snapshot.end();

    // Threads may store in any order. If a slower one replaces newer figures with older ones, the
    // next lookup finds an unequal revision and computes again.
    if (revisionKept && rowOwned && g_policyCacheEnabled.load()) {
        PolicyCache& cache = policyCache();
        const QWriteLocker lock(&cache.lock);
        QHash<QString, PolicyCacheEntry>& db = cache.byDatabase[accountPolicyCacheKey(config_)];
        if (db.size() >= kPolicyCacheTenantsPerDatabase)
            db.clear();
        // `f` is copied here and moved into *out below, so the two steps cannot change places.
        db.insert(corpId, PolicyCacheEntry{*revision, f});
    }
    if (out)
        *out = std::move(f);
    return true;
}

QJsonObject VyrnAuth::accountPolicy(const AuthUser& caller, QString* err, int* status)
{
    // A caller without a corp id falls back to the configured one except in "multi" mode, where no
    // single tenant can be assumed and the empty id goes on to the access check.
    QString corpId = caller.corpId;
    if (corpId.isEmpty() && config_.tenant.mode != QLatin1String("multi"))
        corpId = config_.tenant.corpId;
    if (!requireTenantAdmin(caller, corpId, err, status))
        return QJsonObject();
    return readAccountPolicy(corpId, err, status);
}

// Changes only the settings present in the body and returns the resulting document. Every value is
// checked before the transaction begins, so one bad field leaves all the settings as they were.
QJsonObject VyrnAuth::accountPolicyMod(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    if (status)
        *status = 200;
    // The corp id comes from the body, then the caller, then the configuration outside "multi"
    // mode.
    QString corpId = jsonStringValue(body, QStringLiteral("corpId"), QString());
    if (corpId.isEmpty())
        corpId = caller.corpId;
    if (corpId.isEmpty() && config_.tenant.mode != QLatin1String("multi"))
        corpId = config_.tenant.corpId;
    // Must follow the fallbacks, because the body may name a corp other than the caller's, and
    // must precede ensureAccountPolicy, which may write.
    if (!requireTenantAdmin(caller, corpId, err, status))
        return QJsonObject();

    // Refused openly, whatever the value, so that a client does not believe a password history
    // rule took effect.
    if (body.contains(QStringLiteral("passwordHistoryCount")) || body.contains(QStringLiteral("password_history_count"))) {
        setErr(err, status, QStringLiteral("unsupported_password_history_policy"), 400);
        return QJsonObject();
    }

    QString code;
    qint64 tenantId = 0;
    // Gives the UPDATE below a row to match. It runs before the transaction, so a default row
    // created here is not undone when the request is refused later.
    if (!ensureAccountPolicy(corpId, &tenantId, &code)) {
        setErr(err, status, code, accountPolicyErrorStatus(code));
        return QJsonObject();
    }

    // Collect the changes; camelCase wins when both spellings are given.
    QStringList assignments;
    QVariantList values;
    // Returns the spelling found in the body, or an empty string when the setting is absent and
    // must stay unchanged.
    auto presentKey = [&body](const char* camel, const char* snake) -> QString {
        const QString c = QString::fromLatin1(camel);
        if (body.contains(c))
            return c;
        const QString s = QString::fromLatin1(snake);
        return body.contains(s) ? s : QString();
    };
    for (const IntField& f : kIntFields) {
        const QString key = presentKey(f.camel, f.snake);
        if (key.isEmpty())
            continue;
        const std::optional<qint64> parsed = policyInteger(body.value(key));
        // Used when the key is present but its value is not readable as an integer: "abc" for
        // passwordMinLen stores 8. A readable value out of bounds, such as 7, is refused with
        // "bad_passwordMinLen".
        qint64 value = f.min;
        if (parsed) {
            if (*parsed < f.min || *parsed > f.max) {
                setErr(err, status, QStringLiteral("bad_%1").arg(QLatin1String(f.camel)), 400);
                return QJsonObject();
            }
            value = *parsed;
        }
        // Only the constant column name enters the SQL text; the value is bound. Both lists must
        // grow together, as the binds follow the order of the assignments.
        assignments << QString::fromLatin1(f.column) + QStringLiteral("=?");
        values << value;
    }
    // Empty when the request does not mention SMS. Only an explicit switch to true needs the
    // readiness check, so switching it off always passes that step.
    std::optional<bool> smsRequested;
    for (const BoolField& f : kBoolFields) {
        const QString key = presentKey(f.camel, f.snake);
        if (key.isEmpty())
            continue;
        const bool value =
            jsonBoolValue(body, QString::fromLatin1(f.camel), QString::fromLatin1(f.snake), false);
        if (QLatin1String(f.column) == QLatin1String("sms_enabled"))
            smsRequested = value;
        assignments << QString::fromLatin1(f.column) + QStringLiteral("=?");
        values << (value ? 1 : 0);
    }
    {
        const QString key = presentKey("passwordComplexity", "password_complexity");
        if (!key.isEmpty()) {
            // The comparison is exact, so "Strong" is refused.
            const QString complexity = jsonStringValue(body, key, QStringLiteral("basic"));
            if (complexity != QLatin1String("none") && complexity != QLatin1String("basic") &&
                complexity != QLatin1String("strong")) {
                setErr(err, status, QStringLiteral("bad_passwordComplexity"), 400);
                return QJsonObject();
            }
            assignments << QStringLiteral("password_complexity=?");
            values << complexity;
        }
    }
    // Tested before updated_at is added, since that assignment would make every request look like
    // a change.
    if (assignments.isEmpty()) {
        setErr(err, status, QStringLiteral("no_policy_changes"), 400);
        return QJsonObject();
    }
    assignments << QStringLiteral("updated_at=?");
    values << QDateTime::currentSecsSinceEpoch();

    // A copied QSqlDatabase refers to the same connection, so the statements run through db_ below
    // belong to the transaction begun here.
    QSqlDatabase db = db_;
    QString txErr;
    if (!beginImmediateTransaction(db, &txErr, QStringLiteral("account_policy_mod_tx_begin_failed"), 5)) {
        setErr(err, status, txErr, 500);
        return QJsonObject();
    }
    auto rollback = [this]() { execIgnoringResult(db_, QStringLiteral("ROLLBACK")); };

    // Checked inside the write transaction, so that no other writer can change the users' mobile
    // numbers between this check and the UPDATE.
    if (smsRequested.value_or(false)) {
        QString readinessErr;
        int readinessStatus = 200;
        const QJsonObject readiness = smsReadiness(corpId, &readinessErr, &readinessStatus);
        if (readiness.isEmpty()) {
            rollback();
            setErr(err, status, readinessErr, readinessStatus);
            return QJsonObject();
        }
        const bool providerConfigured = readiness.value(QStringLiteral("providerConfigured")).toBool();
        const bool mobilesMissing = readiness.value(QStringLiteral("missingMobileCount")).toInt() >= 1 ||
                                    readiness.value(QStringLiteral("invalidMobileCount")).toInt() >= 1;
        // With both problems present, the missing provider is the one reported. One active user
        // without a mobile number, or with an invalid one, is enough to refuse.
        if (!providerConfigured || mobilesMissing) {
            rollback();
            setErr(err, status,
                   providerConfigured ? QStringLiteral("sms_active_user_mobile_missing")
                                      : QStringLiteral("sms_provider_not_ready"),
                   409);
            // This refusal returns a non-empty object, so that the client can show the counts.
            // Callers must judge success by the status or the error text, not by an empty result.
            return QJsonObject{{QStringLiteral("smsReadiness"), readiness}};
        }
    }

    QSqlQuery update(db_);
    const bool prepared = update.prepare(QStringLiteral("UPDATE account_policy SET %1 WHERE corp_id=? AND "
                                                        "(tenant_id=? OR tenant_id IS NULL)")
                                             .arg(assignments.join(QStringLiteral(", "))));
    if (prepared) {
        // Bound in placeholder order: the SET values first, then the two of the WHERE clause.
        for (const QVariant& v : values)
            update.addBindValue(v);
        update.addBindValue(corpId);
        update.addBindValue(tenantId);
    }
    if (!prepared || !update.exec()) {
        const QString text = update.lastError().text();
        rollback();
        setErr(err, status, QStringLiteral("account_policy_mod_failed:%1").arg(text), 500);
        return QJsonObject();
    }
    // The row was ensured outside the transaction, so it may have been removed or claimed by
    // another tenant before the lock was obtained.
    if (update.numRowsAffected() < 1) {
        rollback();
        setErr(err, status, QStringLiteral("account_policy_not_found"), 404);
        return QJsonObject();
    }
    // Closes the statement so that it is not still active on the connection when COMMIT runs.
    update.finish();
    QSqlQuery commit(db_);
    if (!commit.exec(QStringLiteral("COMMIT"))) {
        const QString text = commit.lastError().text();
        // A failed COMMIT can leave the transaction open, for example when SQLite is busy, and the
        // connection would carry it into its next use.
        rollback();
        setErr(err, status, QStringLiteral("account_policy_mod_tx_commit_failed:%1").arg(text), 500);
        return QJsonObject();
    }

    // Has to follow the commit: figures read inside the transaction could be cached under a
    // revision that a rollback takes back. If this read fails, its error is returned although the
    // change is already stored.
    QJsonObject doc = readAccountPolicy(corpId, err, status);
    if (doc.isEmpty())
        return doc;
    doc.insert(QStringLiteral("updated"), true);
    return doc;
}
