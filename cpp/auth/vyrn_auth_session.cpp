#include "auth/vyrn_auth_session.h"

#include "auth/vyrn_account_policy.h"
#include "auth/vyrn_auth.h"
#include "auth/vyrn_credential.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_point_read.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_read_snapshot.h"
#include "db/vyrn_savepoint.h"
#include "db/vyrn_sql_forms.h"

#include <QDateTime>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <atomic>
#include <set>
#include <unordered_map>
#include <utility>

namespace {

std::atomic<qint64> g_clockOffset{0};
std::atomic<qint64> g_clockFrozenAt{0};  // tests: a stopped clock, 0 when running
std::atomic<bool> g_bearerPolicyRead{true};

struct ActivityEntry {
    qint64 lastActivity = 0;
    qint64 lastPersisted = 0;
    qint64 indexedAt = 0;  // its place in the activity order: at most kIndexStepSeconds before lastActivity
};

// An entry moves in the activity order only when its activity has moved on by this much, so most touches leave the
// order alone; pruning checks the entry's own time before it drops one.
constexpr qint64 kIndexStepSeconds = 3600;

struct KeyHasher {
    std::size_t operator()(const QString& s) const { return qHash(s); }
};

// The entries by key, and the same entries ordered by (roughly) last activity, pointing at the keys in the map
// (whose nodes never move), so that a touch finds the oldest entries without looking at the others.
struct ActivityCache {
    std::unordered_map<QString, ActivityEntry, KeyHasher> entries;
    std::set<std::pair<qint64, const QString*>> byActivity;

    void reindex(const QString& key, ActivityEntry& entry, qint64 at)
    {
        byActivity.erase({entry.indexedAt, &key});
        entry.indexedAt = at;
        byActivity.insert({at, &key});
    }
    void setActivity(const QString& key, ActivityEntry& entry, qint64 value)
    {
        entry.lastActivity = value;
        if (value < entry.indexedAt || value - entry.indexedAt >= kIndexStepSeconds)
            reindex(key, entry, value);
    }
    void erase(std::unordered_map<QString, ActivityEntry, KeyHasher>::iterator it)
    {
        byActivity.erase({it->second.indexedAt, &it->first});
        entries.erase(it);
    }
    // Drops every entry idle since before the horizon; an entry found early in the order but active since is put
    // back at its own time.
    void pruneBefore(qint64 horizon)
    {
        while (!byActivity.empty() && byActivity.begin()->first < horizon) {
            const auto it = entries.find(*byActivity.begin()->second);
            if (it->second.lastActivity < horizon)
                erase(it);
            else
                reindex(it->first, it->second, it->second.lastActivity);
        }
    }
    void clear()
    {
        byActivity.clear();
        entries.clear();
    }
};

QMutex g_activityMutex;
ActivityCache g_activity;

constexpr std::size_t kActivityPruneAbove = 4096;
constexpr int kTokenBytes = 48;
constexpr int kSessionIdBytes = 16;

const QString kIssueSavepoint = QStringLiteral("vyrn_issue_session");

bool isAsciiSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

void rollbackIssue(const QSqlDatabase& db)
{
    vyrnRollbackToSavepoint(db, kIssueSavepoint);
}

}  // namespace

void setSessionClockOffsetForTesting(qint64 seconds)
{
    g_clockOffset.store(seconds);
}

void setSessionClockFrozenForTesting(qint64 secondsSinceEpoch)
{
    g_clockFrozenAt.store(secondsSinceEpoch);
}

qint64 sessionClockNow()
{
    const qint64 frozen = g_clockFrozenAt.load(std::memory_order_relaxed);
    return (frozen != 0 ? frozen : QDateTime::currentSecsSinceEpoch()) + g_clockOffset.load();
}

void setBearerPolicyReadForBenchmark(bool enabled)
{
    g_bearerPolicyRead.store(enabled);
}

int sessionActivityCacheSizeForTesting()
{
    QMutexLocker lock(&g_activityMutex);
    return int(g_activity.entries.size());
}

void resetSessionActivityCacheForTesting()
{
    QMutexLocker lock(&g_activityMutex);
    g_activity.clear();
}

QString sessionActivityKey(const VyrnConfig& config, const QString& plane, const QString& sessionId)
{
    return config.configPath + QLatin1Char('|') + config.dbPath + QLatin1Char('|') + plane + QLatin1Char('|') +
           sessionId;
}

VyrnSessionActivityDecision touchSessionActivity(const QString& key, qint64 storedLastSeen, qint64 now,
                                                 int idleTimeoutSeconds, int sessionTtlSec, int persistAfterSeconds)
{
    QMutexLocker lock(&g_activityMutex);
    if (g_activity.entries.size() > kActivityPruneAbove) {
        const qint64 horizon = now - qMax<qint64>(sessionTtlSec, 86400);
        // Only the entries that go (or move on) are looked at: a touch costs O(log n) overall.
        g_activity.pruneBefore(horizon);
    }
    auto it = g_activity.entries.find(key);
    if (it == g_activity.entries.end()) {
        it = g_activity.entries.emplace(key, ActivityEntry()).first;
        g_activity.byActivity.insert({0, &it->first});
    }
    ActivityEntry& entry = it->second;
    VyrnSessionActivityDecision decision;
    if (idleTimeoutSeconds >= 1 && now >= qMax(entry.lastActivity, storedLastSeen) + idleTimeoutSeconds) {
        g_activity.erase(it);
        decision.idleExpired = true;
        return decision;
    }
    decision.persistLastSeen =
        storedLastSeen + persistAfterSeconds <= now && entry.lastPersisted + persistAfterSeconds <= now;
    if (decision.persistLastSeen)
        entry.lastPersisted = now;
    g_activity.setActivity(it->first, entry, now);
    return decision;
}

bool parseBearerValue(const QByteArray& authorization, QString* token)
{
    static const QByteArray kPrefix = QByteArrayLiteral("Bearer ");
    if (!authorization.startsWith(kPrefix))
        return false;
    qsizetype begin = kPrefix.size();
    qsizetype end = authorization.size();
    while (begin < end && isAsciiSpace(authorization[begin]))
        ++begin;
    while (end > begin && isAsciiSpace(authorization[end - 1]))
        --end;
    if (token)
        *token = QString::fromUtf8(authorization.constData() + begin, end - begin);
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Issuing

bool VyrnAuth::issueSession(const AuthUser& user, VyrnIssuedSession* out, QString* err)
{
    // The policy read may write (it creates or repairs the tenant's row), so it runs before the savepoint.
    QString policyErr;
    const QJsonObject policy = readAccountPolicy(user.corpId, &policyErr);
    if (policy.isEmpty()) {
        setErr(err, policyErr);
        return false;
    }
    const int limit = policy.value(QStringLiteral("concurrentSessionLimit")).toInt(0);

    const QString token = base64UrlNoPad(randomBytes(kTokenBytes));
    const QString sessionId = base64UrlNoPad(randomBytes(kSessionIdBytes));
    const qint64 now = sessionClockNow();
    const qint64 expiresAt = now + config_.auth.sessionTtlSec;

    QSqlError savepointError;
    if (!vyrnSavepoint(db_, kIssueSavepoint, &savepointError)) {
        setErr(err, QStringLiteral("session_savepoint_failed:%1").arg(savepointError.text()));
        return false;
    }

    QSqlQuery insert(db_);
    const bool prepared = insert.prepare(QStringLiteral(
        "INSERT INTO auth_session(session_id, user_id, tenant_id, corp_id, provider, token_hash, created_at, "
        "last_seen_at, expires_at, credential_version) "
        "SELECT ?, u.id, u.tenant_id, u.corp_id, 'local', ?, ?, ?, ?, u.credential_version "
        "FROM app_user u JOIN tenant_corp t ON t.id=u.tenant_id AND t.corp_id=u.corp_id "
        "WHERE u.id=? AND u.tenant_id=? AND u.corp_id=? AND u.status=0 AND t.status=0 AND u.credential_version=?"));
    if (prepared) {
        insert.addBindValue(sessionId);
        insert.addBindValue(tokenHash(token));
        insert.addBindValue(now);
        insert.addBindValue(now);
        insert.addBindValue(expiresAt);
        insert.addBindValue(user.userId);
        insert.addBindValue(user.tenantId);
        insert.addBindValue(user.corpId);
        insert.addBindValue(qMax(user.credentialVersion, 1));
    }
    if (!prepared || !execWithStorageRecovery(db_, insert)) {
        const QString text = insert.lastError().text();
        rollbackIssue(db_);
        setErr(err, QStringLiteral("session_create_failed:%1").arg(text));
        return false;
    }
    if (insert.numRowsAffected() < 1) {
        // The user is no longer active, the tenant is disabled, the identity moved, or the credential version
        // changed since the caller checked the password.
        rollbackIssue(db_);
        setErr(err, QStringLiteral("session_credentials_changed"));
        return false;
    }
    insert.finish();

    if (limit >= 1) {
        QString limitErr;
        if (!enforceSessionLimit(user.userId, limit, &limitErr)) {
            rollbackIssue(db_);
            setErr(err, limitErr);
            return false;
        }
    }

    QSqlError releaseError;
    if (!vyrnReleaseSavepoint(db_, kIssueSavepoint, &releaseError)) {
        const QString text = releaseError.text();
        rollbackIssue(db_);
        setErr(err, QStringLiteral("session_savepoint_release_failed:%1").arg(text));
        return false;
    }
    if (out) {
        out->token = token;
        out->sessionId = sessionId;
        out->expiresAt = expiresAt;
    }
    return true;
}

bool VyrnAuth::enforceSessionLimit(qint64 userId, int limit, QString* err)
{
    if (limit < 1)
        return true;
    QSqlQuery q(db_);
    const bool prepared = q.prepare(QStringLiteral(
        "SELECT id FROM auth_session WHERE user_id=? AND revoked_at IS NULL AND expires_at>? "
        "ORDER BY created_at DESC, id DESC"));
    if (prepared) {
        q.addBindValue(userId);
        q.addBindValue(sessionClockNow());
    }
    if (!prepared || !q.exec()) {
        setErr(err, QStringLiteral("session_limit_query_failed:%1").arg(q.lastError().text()));
        return false;
    }
    QList<qint64> ids;
    while (q.next())
        ids << q.value(0).toLongLong();
    q.finish();
    for (int i = limit; i < ids.size(); ++i) {
        if (!revokeSessionById(ids.at(i), err))
            return false;
    }
    return true;
}

bool VyrnAuth::createPlatformSession(const AuthUser& account, VyrnIssuedSession* out, QString* err)
{
    const QString token = base64UrlNoPad(randomBytes(kTokenBytes));
    const QString sessionId = base64UrlNoPad(randomBytes(kSessionIdBytes));
    const qint64 now = sessionClockNow();
    const qint64 expiresAt = now + config_.auth.sessionTtlSec;
    QSqlQuery q(db_);
    const bool prepared = q.prepare(QStringLiteral(
        "INSERT INTO platform_session(session_id, account_id, provider, token_hash, created_at, last_seen_at, "
        "expires_at) VALUES(?,?,'local',?,?,?,?)"));
    if (prepared) {
        q.addBindValue(sessionId);
        q.addBindValue(account.userId);
        q.addBindValue(tokenHash(token));
        q.addBindValue(now);
        q.addBindValue(now);
        q.addBindValue(expiresAt);
    }
    if (!prepared || !execWithStorageRecovery(db_, q)) {
        setErr(err, QStringLiteral("platform_session_create_failed:%1").arg(q.lastError().text()));
        return false;
    }
    if (out) {
        out->token = token;
        out->sessionId = sessionId;
        out->expiresAt = expiresAt;
    }
    return true;
}

bool VyrnAuth::issueSessionForPlane(const AuthUser& user, VyrnIssuedSession* out, QString* err)
{
    if (user.plane == QLatin1String("platform"))
        return createPlatformSession(user, out, err);
    return issueSession(user, out, err);
}

// ---------------------------------------------------------------------------------------------------------------
// Authentication

// One statement for both planes: a live platform session first, else the tenant session of the hash with
// everything its checks need. Token hashes are unique per table; if one ever matched in both, the platform row
// would decide, as it always has: the tenant half yields nothing while a live platform session has the hash. That
// rule, rather than sorting the two halves, keeps the read to index lookups (a sort builds two temporary b-trees
// on every request).
const char kBearerSessionSql[] =
    "SELECT 0, a.id, 0, '', a.username, a.role, a.status, s.id, s.last_seen_at, s.session_id, a.username, 1, "
    "s.expires_at, 1, 1, 0 "
    "FROM platform_session s JOIN platform_account a ON a.id=s.account_id "
    "WHERE s.token_hash=?1 AND s.revoked_at IS NULL AND s.expires_at>?2 AND a.status=0 "
    "UNION ALL "
    "SELECT 1, u.id, t.id, t.corp_id, u.username, u.role, u.status, s.id, s.last_seen_at, s.session_id, "
    "u.display_name, CASE WHEN s.revoked_at IS NULL THEN 1 ELSE 0 END, s.expires_at, COALESCE(s.credential_version,1), "
    "COALESCE(u.credential_version,1), t.status "
    "FROM auth_session s JOIN app_user u ON u.id=s.user_id "
    "JOIN tenant_corp t ON t.id=s.tenant_id AND t.id=u.tenant_id "
    "WHERE s.token_hash=?1 AND NOT EXISTS(SELECT 1 FROM platform_session ps JOIN platform_account pa ON "
    "pa.id=ps.account_id WHERE ps.token_hash=?1 AND ps.revoked_at IS NULL AND ps.expires_at>?2 AND pa.status=0) "
    "LIMIT 1";

// The same on PostgreSQL with the tenant's policy revision, the revision triggers' state and the tenant's access
// revision (three columns more), which there would cost round trips of their own.
const char kBearerSessionSqlPostgresqlHead[] =
    "SELECT 0, a.id, 0, '', a.username, a.role, a.status, s.id, s.last_seen_at, s.session_id, a.username, 1, "
    "s.expires_at, 1, 1, 0, NULL, NULL, NULL "
    "FROM platform_session s JOIN platform_account a ON a.id=s.account_id "
    "WHERE s.token_hash=?1 AND s.revoked_at IS NULL AND s.expires_at>?2 AND a.status=0 "
    "UNION ALL "
    "SELECT 1, u.id, t.id, t.corp_id, u.username, u.role, u.status, s.id, s.last_seen_at, s.session_id, "
    "u.display_name, CASE WHEN s.revoked_at IS NULL THEN 1 ELSE 0 END, s.expires_at, COALESCE(s.credential_version,1), "
    "COALESCE(u.credential_version,1), t.status, ";
// (the tenant's policy revision and the triggers' state, postgresAuthRevisionColumns)
const char kBearerSessionSqlPostgresqlTail[] =
    ", ar.revision "
    "FROM auth_session s JOIN app_user u ON u.id=s.user_id "
    "JOIN tenant_corp t ON t.id=s.tenant_id AND t.id=u.tenant_id "
    "LEFT JOIN tenant_auth_revision r ON r.tenant_id=t.id "
    "LEFT JOIN tenant_access_revision ar ON ar.tenant_id=t.id "
    "WHERE s.token_hash=?1 AND NOT EXISTS(SELECT 1 FROM platform_session ps JOIN platform_account pa ON "
    "pa.id=ps.account_id WHERE ps.token_hash=?1 AND ps.revoked_at IS NULL AND ps.expires_at>?2 AND pa.status=0) "
    "LIMIT 1";

bool VyrnAuth::authenticateBearer(const QByteArray& authorization, AuthUser* out, QString* err)
{
    QString token;
    if (!parseBearerValue(authorization, &token) || token.isEmpty()) {
        setErr(err, QStringLiteral("missing_bearer"));
        return false;
    }
    return authenticateTokenHash(tokenHash(token), out, err);
}

bool VyrnAuth::authenticateTokenHash(const QByteArray& hash, AuthUser* out, QString* err)
{
    if (hash.isEmpty()) {
        setErr(err, QStringLiteral("missing_bearer"));
        return false;
    }
    bool platform = false;
    qint64 userId = 0, tenantId = 0, rowId = 0, lastSeen = 0, expiresAt = 0;
    QString corpId, username, role, sessionId, displayName;
    int userStatus = 0, sessionVersion = 0, userVersion = 0, tenantStatus = 0;
    bool live = false;
    std::optional<VyrnTenantAuthRevision> revision;  // PostgreSQL: read with the session
    std::optional<VyrnAccessRevision> access;        // the same
    const bool postgresql = vyrnSqlEngineOf(db_) == VyrnSqlEngine::Postgresql;
    // The session row and the tenant's policy revision are read under one read lock; it ends before any write. On
    // PostgreSQL they are one statement, which is its own snapshot (the figures, when not kept, are read in one of
    // their own).
    std::optional<VyrnReadSnapshot> snapshot;
    if (!postgresql)
        snapshot.emplace(db_);
    {
        const std::string postgresSql = postgresql ? kBearerSessionSqlPostgresqlHead +
                                                         postgresAuthRevisionColumns(db_) +
                                                         kBearerSessionSqlPostgresqlTail
                                                   : std::string();
        VyrnPointRead q(db_, postgresql ? postgresSql.c_str() : kBearerSessionSql);
        q.bind(1, hash);
        q.bind(2, sessionClockNow());
        const bool found = q.next();
        if (!q.isPrepared() || q.failed()) {
            setErr(err, QStringLiteral("session_query_failed:%1").arg(q.lastError().text()));
            return false;
        }
        if (!found) {
            setErr(err, QStringLiteral("unauthorized"));
            return false;
        }
        platform = q.int64(0) == 0;
        userId = q.int64(1);
        tenantId = q.int64(2);
        corpId = q.text(3);
        username = q.text(4);
        role = q.text(5);
        userStatus = int(q.int64(6));
        rowId = q.int64(7);
        lastSeen = q.int64(8);
        sessionId = q.text(9);
        displayName = q.text(10).trimmed();
        if (displayName.isEmpty())
            displayName = username;
        live = q.int64(11) != 0;
        expiresAt = q.int64(12);
        sessionVersion = int(q.int64(13));
        userVersion = int(q.int64(14));
        tenantStatus = int(q.int64(15));
        if (postgresql && !platform && tenantStatus == 0) {
            revision = postgresAuthRevisionFrom(db_, q, 16, tenantId);
            if (!q.isNull(17) && !q.isNull(18))
                access = VyrnAccessRevision{tenantId, q.int64(18), q.int64(17)};
        }
    }

    if (platform) {
        // Ends a caller's snapshot on this connection too: the session row may be written.
        VyrnReadSnapshot::endOn(db_);
        // Platform sessions never idle out; only the write throttle applies.
        const qint64 at = sessionClockNow();
        const VyrnSessionActivityDecision touch = touchSessionActivity(
            sessionActivityKey(config_, QStringLiteral("platform"), sessionId), lastSeen, at, 0,
            config_.auth.sessionTtlSec);
        if (touch.persistLastSeen) {
            VyrnStatement upd(db_, QStringLiteral(
                "UPDATE platform_session SET last_seen_at=? WHERE id=? AND revoked_at IS NULL"));
            upd->addBindValue(at);
            upd->addBindValue(rowId);
            execWithStorageRecovery(db_, upd.query());
        }
        if (out) {
            out->userId = userId;
            out->tenantId = 0;
            out->corpId = QString();
            out->username = username;
            out->displayName = username;
            out->role = role;
            out->status = userStatus;
            out->plane = QStringLiteral("platform");
            out->sessionId = sessionId;
        }
        return true;
    }

    const qint64 now = sessionClockNow();
    // The version check comes first: a password change revokes and re-versions, and the client must learn the
    // credentials changed rather than a plain refusal.
    if (sessionVersion != userVersion) {
        setErr(err, QStringLiteral("session_credentials_changed"));
        return false;
    }
    if (userStatus != 0 || tenantStatus != 0 || !live) {
        setErr(err, QStringLiteral("unauthorized"));
        return false;
    }
    if (expiresAt <= now) {
        setErr(err, QStringLiteral("session_expired"));
        return false;
    }
    int idleTimeout = 0;
    if (g_bearerPolicyRead.load()) {
        VyrnAccountPolicyFigures policy;
        const QString cacheKey = accountPolicyCacheKey(config_);
        const bool kept = postgresql ? revision && keptAccountPolicyFiguresAt(*revision, cacheKey, corpId, &policy)
                                     : keptAccountPolicyFigures(db_, cacheKey, corpId, &policy);
        if (!kept) {
            // Computing the figures may write (a missing policy row is created): outside the read snapshot.
            VyrnReadSnapshot::endOn(db_);
            QString policyErr;
            if (!accountPolicyFigures(corpId, &policy, &policyErr)) {
                setErr(err, policyErr);
                return false;
            }
        }
        idleTimeout = policy.idleSessionTimeoutSeconds;
    }
    // The read snapshot (this one, or a caller's that this one joined) ends only before a write. The stored
    // activity is kept within one heartbeat of the last request, so that every server of the node that reads it
    // judges idle time within that much of this one.
    const int persistAfter = qMax(1, config_.cluster.heartbeatSec);
    const VyrnSessionActivityDecision touch = touchSessionActivity(
        sessionActivityKey(config_, QStringLiteral("tenant"), sessionId), lastSeen, now, idleTimeout,
        config_.auth.sessionTtlSec, persistAfter);
    if (touch.idleExpired) {
        VyrnReadSnapshot::endOn(db_);
        QString ignored;
        revokeSessionById(rowId, &ignored);
        setErr(err, QStringLiteral("session_expired"));
        return false;
    }
    if (touch.persistLastSeen) {
        VyrnReadSnapshot::endOn(db_);
        // Another server may have written a later activity since this one read the row: that one stays.
        VyrnStatement upd(db_, QStringLiteral("UPDATE auth_session SET last_seen_at=? WHERE id=? AND revoked_at IS "
                                              "NULL AND last_seen_at <= ?"));
        upd->addBindValue(now);
        upd->addBindValue(rowId);
        upd->addBindValue(now - persistAfter);
        execWithStorageRecovery(db_, upd.query());
    }
    if (out) {
        out->userId = userId;
        out->tenantId = tenantId;
        out->corpId = corpId;
        out->username = username;
        out->displayName = displayName;
        out->role = role;
        out->status = 0;
        out->plane = QStringLiteral("tenant");
        out->sessionId = sessionId;
        out->credentialVersion = userVersion;
        out->accessRevisionRead = access.has_value();
        out->accessRevision = access ? access->revision : 0;
        out->accessSchema = access ? access->schemaVersion : 0;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Revocation

bool VyrnAuth::revokeSessionByBearer(const QByteArray& authorization, QString* err)
{
    QString token;
    if (!parseBearerValue(authorization, &token)) {
        setErr(err, QStringLiteral("missing_bearer"));
        return false;
    }
    const qint64 now = sessionClockNow();
    const QByteArray hash = tokenHash(token);
    QSqlQuery tenant(db_);
    tenant.prepare(QStringLiteral("UPDATE auth_session SET revoked_at=? WHERE token_hash=? AND revoked_at IS NULL"));
    tenant.addBindValue(now);
    tenant.addBindValue(hash);
    if (!execWithStorageRecovery(db_, tenant)) {
        setErr(err, QStringLiteral("session_revoke_failed:%1").arg(tenant.lastError().text()));
        return false;
    }
    QSqlQuery platform(db_);
    platform.prepare(
        QStringLiteral("UPDATE platform_session SET revoked_at=? WHERE token_hash=? AND revoked_at IS NULL"));
    platform.addBindValue(now);
    platform.addBindValue(hash);
    if (!execWithStorageRecovery(db_, platform)) {
        setErr(err, QStringLiteral("platform_session_revoke_failed:%1").arg(platform.lastError().text()));
        return false;
    }
    return true;
}

bool VyrnAuth::revokeSessionById(qint64 id, QString* err)
{
    QSqlQuery q(db_);
    q.prepare(QStringLiteral("UPDATE auth_session SET revoked_at=? WHERE id=? AND revoked_at IS NULL"));
    q.addBindValue(sessionClockNow());
    q.addBindValue(id);
    if (!execWithStorageRecovery(db_, q)) {
        setErr(err, QStringLiteral("session_revoke_failed:%1").arg(q.lastError().text()));
        return false;
    }
    return true;
}
