// Whether a username and password let somebody in: the tenant check with lockout, account lifetime, password age
// and required changes, and the platform check with its session. Members of VyrnAuth (auth/vyrn_auth.h).
#include "auth/vyrn_auth.h"
#include "auth/vyrn_auth_session.h"
#include "auth/vyrn_password.h"
#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "core/vyrn_metrics.h"

#include <QHash>
#include <QJsonObject>
#include <QMutex>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <functional>
#include <limits>
#include <utility>

namespace {

constexpr qint64 kDaySeconds = 86400;

QMutex g_hookMutex;
std::function<void()> g_passwordAcceptedHook;

void runPasswordAcceptedHook()
{
    std::function<void()> hook;
    {
        QMutexLocker lock(&g_hookMutex);
        hook = g_passwordAcceptedHook;
    }
    if (hook)
        hook();
}

// Failed passwords of platform accounts, per account and client address. A platform account has no policy of its
// own, so the numbers are those a new tenant policy starts with. Keyed by address, not by account alone: a global
// lock would let anybody lock the only platform administrator out from anywhere.
constexpr qint64 kPlatformFailureLimit = 5;
constexpr qint64 kPlatformLockoutSeconds = 900;
// Past this many tracked pairs, pairs that are neither locked nor recently failed are dropped.
constexpr int kPlatformFailurePairsSoftCap = 4096;

struct AddressFailures {
    qint64 count = 0;
    qint64 lockedUntil = 0;
    qint64 lastFailureAt = 0;
};

QMutex g_platformFailuresMutex;
QHash<QString, AddressFailures> g_platformFailures;

// The failure that locks an account answers as any wrong password does, so the sign-in counts cannot show it.
void noteLockout(const char* plane)
{
    vyrnMetricCounter("zulvas_account_lockouts_total", "Accounts locked by the failure that reached their limit.",
                      {{"plane", plane}})
        .add();
}

QString platformFailureKey(qint64 accountId, const QString& clientAddress)
{
    return QString::number(accountId) + QLatin1Char('|') + clientAddress;
}

bool platformAddressLocked(qint64 accountId, const QString& clientAddress, qint64 now)
{
    QMutexLocker lock(&g_platformFailuresMutex);
    const auto it = g_platformFailures.constFind(platformFailureKey(accountId, clientAddress));
    return it != g_platformFailures.constEnd() && now < it->lockedUntil;
}

// Counts one failure; true when it locked the pair. Like the tenant count, it is not cleared when a lock runs out.
bool recordPlatformFailure(qint64 accountId, const QString& clientAddress, qint64 now)
{
    QMutexLocker lock(&g_platformFailuresMutex);
    if (g_platformFailures.size() >= kPlatformFailurePairsSoftCap) {
        for (auto it = g_platformFailures.begin(); it != g_platformFailures.end();) {
            if (it->lockedUntil <= now && it->lastFailureAt + kPlatformLockoutSeconds <= now)
                it = g_platformFailures.erase(it);
            else
                ++it;
        }
    }
    AddressFailures& f = g_platformFailures[platformFailureKey(accountId, clientAddress)];
    f.count += 1;
    f.lastFailureAt = now;
    const bool locks = f.count >= kPlatformFailureLimit;
    f.lockedUntil = locks ? now + kPlatformLockoutSeconds : 0;
    return locks;
}

// Clears the pair after a good password, unless a concurrent failure locked it meanwhile (false then).
bool clearPlatformFailures(qint64 accountId, const QString& clientAddress, qint64 now)
{
    QMutexLocker lock(&g_platformFailuresMutex);
    const auto it = g_platformFailures.find(platformFailureKey(accountId, clientAddress));
    if (it == g_platformFailures.end())
        return true;
    if (now < it->lockedUntil)
        return false;
    g_platformFailures.erase(it);
    return true;
}

// Failed sign-ins per client address across every account, tenant and platform: one address trying many names
// is slowed down without any of those accounts being locked. A fixed window opens with the first failure.
struct AddressWindow {
    qint64 start = 0;
    int count = 0;
};
constexpr int kAddressWindowsSoftCap = 4096;

QMutex g_addressWindowsMutex;
QHash<QString, AddressWindow> g_addressWindows;

}  // namespace

bool loginAddressAdmitted(const QString& clientAddress, int limit, int windowSeconds, qint64 now,
                          qint64* retryAfterSeconds)
{
    if (limit < 1 || windowSeconds < 1)
        return true;
    QMutexLocker lock(&g_addressWindowsMutex);
    const auto it = g_addressWindows.constFind(clientAddress);
    if (it == g_addressWindows.constEnd() || it->start + windowSeconds <= now || it->count < limit)
        return true;
    if (retryAfterSeconds)
        *retryAfterSeconds = qMax<qint64>(1, it->start + windowSeconds - now);
    return false;
}

void recordLoginAddressFailure(const QString& clientAddress, int windowSeconds, qint64 now)
{
    if (windowSeconds < 1)
        return;
    QMutexLocker lock(&g_addressWindowsMutex);
    if (g_addressWindows.size() >= kAddressWindowsSoftCap) {
        for (auto it = g_addressWindows.begin(); it != g_addressWindows.end();) {
            if (it->start + windowSeconds <= now)
                it = g_addressWindows.erase(it);
            else
                ++it;
        }
    }
    AddressWindow& w = g_addressWindows[clientAddress];
    if (w.count == 0 || w.start + windowSeconds <= now) {
        w.start = now;
        w.count = 0;
    }
    ++w.count;
}

void resetLoginAddressFailuresForTesting()
{
    QMutexLocker lock(&g_addressWindowsMutex);
    g_addressWindows.clear();
}

void setPasswordAcceptedHookForTesting(std::function<void()> hook)
{
    QMutexLocker lock(&g_hookMutex);
    g_passwordAcceptedHook = std::move(hook);
}

void resetPlatformLoginFailuresForTesting()
{
    QMutexLocker lock(&g_platformFailuresMutex);
    g_platformFailures.clear();
}

bool VyrnAuth::checkTenantCredentials(const QString& corpId, const QString& username, const QString& password,
                                      AuthUser* account, QString* err)
{
    qint64 userId = 0, tenantId = 0, createdAt = 0, passwordChangedAt = 0, lockedUntil = 0;
    int userStatus = 0, credentialVersion = 1;
    bool neverLoggedIn = false, mustChange = false;
    QString tenantCorpId, storedUsername, role, displayName;
    {
        QSqlQuery q(db_);
        q.setForwardOnly(true);
        const bool prepared = q.prepare(QStringLiteral(
            "SELECT u.id, t.corp_id, u.username, u.role, u.status, COALESCE(u.created_at,0), u.last_login_at IS NULL, "
            "COALESCE(u.password_changed_at, u.updated_at, u.created_at, 0), COALESCE(u.locked_until,0), "
            "COALESCE(u.must_change_password,0), t.id, u.display_name, COALESCE(u.credential_version,1) "
            "FROM app_user u JOIN tenant_corp t "
            "ON (u.tenant_id=t.id OR (u.tenant_id IS NULL AND u.corp_id=t.corp_id)) "
            "WHERE u.username=? AND t.corp_id=? AND t.status=0 LIMIT 1"));
        if (prepared) {
            q.addBindValue(username);
            q.addBindValue(corpId);
        }
        if (!prepared || !q.exec() || !q.next()) {
            // The same work as a known account, so the answer time does not reveal which names exist.
            runDummyPasswordDerivation(config_.auth.passwordPepper, password);
            setErr(err, QStringLiteral("invalid_credentials"));
            return false;
        }
        userId = q.value(0).toLongLong();
        tenantCorpId = q.value(1).toString();
        storedUsername = q.value(2).toString();
        role = q.value(3).toString();
        userStatus = q.value(4).toInt();
        createdAt = q.value(5).toLongLong();
        neverLoggedIn = q.value(6).toLongLong() != 0;
        passwordChangedAt = q.value(7).toLongLong();
        lockedUntil = q.value(8).toLongLong();
        mustChange = q.value(9).toLongLong() != 0;
        tenantId = q.value(10).toLongLong();
        displayName = q.value(11).toString().trimmed();
        credentialVersion = q.value(12).toInt();
    }
    const qint64 now = sessionClockNow();

    QString policyErr;
    const QJsonObject policy = readAccountPolicy(tenantCorpId, &policyErr);
    if (policy.isEmpty() && !policyErr.isEmpty()) {
        setErr(err, policyErr);
        return false;
    }
    // The account's status is told only to somebody who knows its password (verifyPassword answers
    // "user_disabled" after a match), so a wrong password never tells names or states apart. That holds for the
    // lock too: the password is still checked, at the cost an unknown name pays, and a wrong one answers as an
    // unknown name does. It is not counted: the lock is already in force and must not be stretched by others.
    if (now < lockedUntil) {
        QString verifyErr;
        const bool matches = verifyPassword(userId, password, &verifyErr);
        if (!matches && verifyErr == QLatin1String("unsupported_password_algo")) {
            setErr(err, verifyErr);
            return false;
        }
        setErr(err, matches || verifyErr == QLatin1String("user_disabled") ? QStringLiteral("account_locked")
                                                                            : QStringLiteral("invalid_credentials"));
        return false;
    }
    const qint64 validDays = policy.value(QStringLiteral("accountValidDays")).toInt(0);
    if (validDays >= 1 && createdAt >= 1 && createdAt + validDays * kDaySeconds <= now) {
        setErr(err, QStringLiteral("account_expired"));
        return false;
    }

    QString verifyErr;
    if (!verifyPassword(userId, password, &verifyErr)) {
        if (verifyErr != QLatin1String("invalid_credentials")) {
            setErr(err, verifyErr);
            return false;
        }
        QString failureErr;
        if (!recordLoginFailure(userId, policy, &failureErr)) {
            setErr(err, failureErr);
            return false;
        }
        // Also the failure that locks the account answers as an unknown name would.
        setErr(err, QStringLiteral("invalid_credentials"));
        return false;
    }

    const qint64 maxAgeDays = policy.value(QStringLiteral("passwordMaxAgeDays")).toInt(0);
    if (maxAgeDays >= 1 && passwordChangedAt >= 1 && passwordChangedAt + maxAgeDays * kDaySeconds <= now) {
        setErr(err, QStringLiteral("password_expired"));
        return false;
    }
    if (mustChange) {
        setErr(err, QStringLiteral("password_change_required"));
        return false;
    }
    if (policy.value(QStringLiteral("forceInitialPasswordChange")).toBool(false) && neverLoggedIn &&
        createdAt >= passwordChangedAt) {
        setErr(err, QStringLiteral("password_change_required"));
        return false;
    }

    runPasswordAcceptedHook();
    {
        // Clears the count only while no lock holds: concurrent wrong passwords may have locked the account since
        // it was read, and then this login must not get through.
        QSqlQuery q(db_);
        q.prepare(QStringLiteral("UPDATE app_user SET failed_login_count=0, locked_until=NULL, updated_at=? "
                                 "WHERE id=? AND COALESCE(locked_until,0)<=?"));
        q.addBindValue(now);
        q.addBindValue(userId);
        q.addBindValue(now);
        if (!execWithStorageRecovery(db_, q)) {
            setErr(err, QStringLiteral("login_failure_reset_failed:%1").arg(q.lastError().text()));
            return false;
        }
        if (q.numRowsAffected() < 1) {
            setErr(err, QStringLiteral("account_locked"));
            return false;
        }
    }
    QSqlQuery upd(db_);
    upd.prepare(QStringLiteral("UPDATE app_user SET last_login_at=?, updated_at=? WHERE id=?"));
    upd.addBindValue(now);
    upd.addBindValue(now);
    upd.addBindValue(userId);
    if (!execWithStorageRecovery(db_, upd)) {
        setErr(err, QStringLiteral("last_login_update_failed:%1").arg(upd.lastError().text()));
        return false;
    }
    if (account) {
        AuthUser u;
        u.userId = userId;
        u.tenantId = tenantId;
        u.corpId = tenantCorpId;
        u.username = storedUsername;
        u.displayName = displayName.isEmpty() ? storedUsername : displayName;
        u.role = role;
        u.plane = QStringLiteral("tenant");
        u.status = userStatus;
        u.credentialVersion = credentialVersion;
        *account = u;
    }
    return true;
}

bool VyrnAuth::recordLoginFailure(qint64 userId, const QJsonObject& policy, QString* err)
{
    const qint64 limit = policy.value(QStringLiteral("failedLoginLimit")).toInt(0);
    const qint64 lockout = policy.value(QStringLiteral("lockoutSeconds")).toInt(0);
    const qint64 now = sessionClockNow();
    // Increment and lock decision in one statement, so concurrent failures are all counted against the limit.
    QSqlQuery q(db_);
    const bool prepared = q.prepare(QStringLiteral(
        "UPDATE app_user SET failed_login_count=COALESCE(failed_login_count,0)+1, "
        "locked_until=CASE WHEN ?>0 AND ?>0 AND COALESCE(failed_login_count,0)+1>=? THEN ? ELSE NULL END, "
        "updated_at=? WHERE id=? RETURNING locked_until"));
    if (prepared) {
        q.addBindValue(limit);
        q.addBindValue(lockout);
        q.addBindValue(limit);
        q.addBindValue(now + lockout);
        q.addBindValue(now);
        q.addBindValue(userId);
    }
    if (!prepared || !execWithStorageRecovery(db_, q)) {
        setErr(err, QStringLiteral("login_failure_update_failed:%1").arg(q.lastError().text()));
        return false;
    }
    const bool locked = q.next() && !q.value(0).isNull();
    q.finish();
    if (locked) {
        noteLockout("tenant");
        setErr(err, QStringLiteral("account_locked"));
    }
    return true;
}

bool VyrnAuth::resetLoginFailures(qint64 userId, QString* err)
{
    QSqlQuery q(db_);
    q.prepare(QStringLiteral("UPDATE app_user SET failed_login_count=0, locked_until=NULL, updated_at=? WHERE id=?"));
    q.addBindValue(sessionClockNow());
    q.addBindValue(userId);
    if (!execWithStorageRecovery(db_, q)) {
        setErr(err, QStringLiteral("login_failure_reset_failed:%1").arg(q.lastError().text()));
        return false;
    }
    return true;
}

bool VyrnAuth::checkPlatformCredentials(const QString& username, const QString& password, AuthUser* account,
                                        QString* err, const QString& clientAddress)
{
    QSqlQuery q(db_);
    q.setForwardOnly(true);
    const bool prepared = q.prepare(QStringLiteral(
        "SELECT id, username, role, status, password_hash, salt, algo, iterations FROM platform_account "
        "WHERE username=? LIMIT 1"));
    if (prepared)
        q.addBindValue(username);
    if (!prepared || !q.exec() || !q.next()) {
        runDummyPasswordDerivation(config_.auth.passwordPepper, password);
        setErr(err, QStringLiteral("invalid_credentials"));
        return false;
    }
    const qint64 id = q.value(0).toLongLong();
    const QString storedUsername = q.value(1).toString();
    const QString role = q.value(2).toString();
    const int status = q.value(3).toInt();
    const QByteArray storedHash = q.value(4).toByteArray();
    const QByteArray salt = q.value(5).toByteArray();
    const QString algo = q.value(6).toString();
    const qint64 iterations = q.value(7).toLongLong();
    q.finish();
    const qint64 now = sessionClockNow();
    if (algo != QLatin1String("pbkdf2_sha256") || iterations < 1 || iterations > std::numeric_limits<int>::max()) {
        setErr(err, QStringLiteral("unsupported_password_algo"));
        return false;
    }
    // As for tenant accounts: only the right password learns of the lock; a wrong one, also the one that locks,
    // answers as an unknown name does, after the same derivation.
    const bool matches = passwordMatchesRecord(config_.auth.passwordPepper, password, storedHash, salt, int(iterations));
    if (platformAddressLocked(id, clientAddress, now)) {
        setErr(err, matches ? QStringLiteral("account_locked") : QStringLiteral("invalid_credentials"));
        return false;
    }
    if (!matches) {
        if (recordPlatformFailure(id, clientAddress, now))
            noteLockout("platform");
        setErr(err, QStringLiteral("invalid_credentials"));
        return false;
    }
    if (status != 0) {
        setErr(err, QStringLiteral("user_disabled"));
        return false;
    }
    runPasswordAcceptedHook();
    if (!clearPlatformFailures(id, clientAddress, now)) {
        setErr(err, QStringLiteral("account_locked"));
        return false;
    }
    if (account) {
        AuthUser u;
        u.userId = id;
        u.tenantId = 0;
        u.username = storedUsername;
        u.displayName = storedUsername;
        u.role = role;
        u.plane = QStringLiteral("platform");
        u.status = 0;
        u.credentialVersion = 1;
        *account = u;
    }
    return true;
}

bool VyrnAuth::platformLogin(const QString& username, const QString& password, AuthUser* account,
                             VyrnIssuedSession* session, QString* err, const QString& clientAddress)
{
    AuthUser checked;
    if (!checkPlatformCredentials(username, password, &checked, err, clientAddress))
        return false;
    VyrnIssuedSession issued;
    if (!createPlatformSession(checked, &issued, err))
        return false;
    const qint64 now = sessionClockNow();
    QSqlQuery q(db_);
    q.prepare(QStringLiteral("UPDATE platform_account SET last_login_at=?, updated_at=? WHERE id=?"));
    q.addBindValue(now);
    q.addBindValue(now);
    q.addBindValue(checked.userId);
    if (!execWithStorageRecovery(db_, q)) {
        const QString text = q.lastError().text();
        q.finish();
        // Nobody will ever hold this session's token: end it now rather than leave it live until it expires.
        QString ignored;
        revokeSessionByBearer(QByteArrayLiteral("Bearer ") + issued.token.toUtf8(), &ignored);
        setErr(err, QStringLiteral("platform_last_login_update_failed:%1").arg(text));
        return false;
    }
    if (account)
        *account = checked;
    if (session)
        *session = issued;
    return true;
}
