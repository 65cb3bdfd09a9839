/*
 * Limits, issues, checks and clears out login challenges. Creating one resolves the tenant, draws
 * two operands and inserts a row with the prompt and a keyed hash of the sum. Verifying resolves
 * the tenant again, reads the row, claims it with a conditional update and only then compares
 * hashes, so the database row is all that links the two steps. The creation limit is a separate
 * in-memory table under its own mutex; the store does not consult it, so a caller has to ask it
 * before creating a challenge.
 */
#include "auth/vyrn_captcha.h"

#include "auth/vyrn_auth_session.h"
#include "auth/vyrn_credential.h"
#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"

#include <QHash>
#include <QMutex>
#include <QRandomGenerator>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {

struct CreationWindow {
    qint64 startMs = 0;
    int count = 0;
};

QMutex g_creationMutex;
// Keyed by client address and guarded by g_creationMutex. It lives in memory only, so the counts
// start afresh with the process.
QHash<QString, CreationWindow> g_creationWindows;

}  // namespace

bool admitCaptchaCreation(const QString& clientAddress, qint64 nowMs, qint64* retryAfterMs)
{
    QMutexLocker lock(&g_creationMutex);
    // Windows that have ended hold nothing worth keeping; drop them before the table grows large.
    if (g_creationWindows.size() >= 4096) {
        for (auto it = g_creationWindows.begin(); it != g_creationWindows.end();) {
            if (it->startMs + kCaptchaCreationWindowMs <= nowMs)
                it = g_creationWindows.erase(it);
            else
                ++it;
        }
    }
    CreationWindow& w = g_creationWindows[clientAddress];
    // A count of 0 marks an entry the lookup has just inserted. A window starts at the address's
    // first request, not on a clock boundary: one opened at 10000 ms covers requests up to 69999,
    // and a request at 70000 opens the next.
    if (w.count == 0 || w.startMs + kCaptchaCreationWindowMs <= nowMs) {
        w.startMs = nowMs;
        w.count = 0;
    }
    // Refused requests are not counted and do not extend the window. If it opened at 10000 ms and
    // already holds 30 creations, a request at 55000 is refused with 15000 ms to wait.
    if (w.count >= kCaptchaCreationsPerWindow) {
        if (retryAfterMs)
            *retryAfterMs = qMax<qint64>(1, w.startMs + kCaptchaCreationWindowMs - nowMs);
        return false;
    }
    ++w.count;
    return true;
}

void resetCaptchaCreationLimitForTesting()
{
    QMutexLocker lock(&g_creationMutex);
    g_creationWindows.clear();
}

int deleteExpiredCaptchaChallenges(QSqlDatabase db, qint64 nowSeconds, QString* err)
{
    QSqlQuery q(db);
    const bool prepared = q.prepare(QStringLiteral("DELETE FROM auth_captcha_challenge WHERE expires_at<=?"));
    if (prepared)
        q.addBindValue(nowSeconds);
    // When prepare fails, exec is skipped, so lastError() still holds the prepare error for the
    // message.
    if (!prepared || !q.exec()) {
        if (err)
            *err = QStringLiteral("captcha_cleanup_failed:%1").arg(q.lastError().text());
        return -1;
    }
    // Qt reports -1 when the row count is unknown; raising it to 0 keeps -1 free to mean failure
    // to this function's callers.
    return qMax(q.numRowsAffected(), 0);
}

int captchaOperand(quint32 r)
{
    // The product needs 64 bits, since r * 40 overflows 32. An r of 0 gives 10, 2147483648 gives
    // 10 + 20 = 30, and the largest value, 4294967295, gives 10 + 39 = 49.
    return 10 + int((quint64(r) * 40u) >> 32);
}

bool captchaEnabledForCorp(QSqlDatabase db, const QString& corpId)
{
    if (corpId.isEmpty())
        return false;
    qint64 tenantId = 0;
    {
        QSqlQuery q(db);
        q.setForwardOnly(true);
        if (!q.prepare(QStringLiteral("SELECT id FROM tenant_corp WHERE corp_id=? AND status=0")))
            return false;
        q.addBindValue(corpId);
        if (!q.exec() || !q.next())
            return false;
        tenantId = q.value(0).toLongLong();
    }
    QSqlQuery q(db);
    q.setForwardOnly(true);
    // The tenant's own row sorts as 0 and the corp-wide row as 1, so LIMIT 1 takes the tenant's
    // row whenever it exists, even if its flag is off or NULL.
    if (!q.prepare(QStringLiteral(
            "SELECT COALESCE(captcha_enabled,0) FROM account_policy WHERE corp_id=? AND (tenant_id=? OR tenant_id IS "
            "NULL) ORDER BY CASE WHEN tenant_id IS NULL THEN 1 ELSE 0 END LIMIT 1")))
        return false;
    q.addBindValue(corpId);
    q.addBindValue(tenantId);
    if (!q.exec() || !q.next())
        return false;
    return q.value(0).toLongLong() != 0;
}

// Status is written only on failure; callers that need 200 on success set it beforehand, as both
// store methods do.
qint64 activeTenantIdForCorp(QSqlDatabase db, const QString& corpId, QString* err, int* status)
{
    if (corpId.isEmpty()) {
        setErr(err, status, QStringLiteral("missing_corp_id"), 400);
        return 0;
    }
    QSqlQuery q(db);
    q.setForwardOnly(true);
    const bool prepared = q.prepare(QStringLiteral("SELECT id FROM tenant_corp WHERE corp_id=? AND status=0 LIMIT 1"));
    if (prepared)
        q.addBindValue(corpId);
    if (!prepared || !q.exec()) {
        setErr(err, status, QStringLiteral("tenant_lookup_failed:%1").arg(q.lastError().text()), 500);
        return 0;
    }
    if (!q.next()) {
        setErr(err, status, QStringLiteral("corp_not_found"), 404);
        return 0;
    }
    return q.value(0).toLongLong();
}

CaptchaChallengeStore::CaptchaChallengeStore(const VyrnConfig& config, QSqlDatabase db) : config_(config), db_(db) {}

QByteArray CaptchaChallengeStore::captchaAnswerHash(const QString& answer) const
{
    // Creation and verification must normalise alike, so both go through here. The comparison is
    // of text, not of numbers: " 57 " matches "57", but "057" does not.
    return hmacSha256(config_.auth.sessionPepper, answer.trimmed().toUtf8());
}

QJsonObject CaptchaChallengeStore::createCaptchaChallenge(const QJsonObject& body, QString* err, int* status)
{
    if (status)
        *status = 200;
    QString corpId = jsonStringValue(body, QStringLiteral("corpId"), QString());
    if (corpId.isEmpty() && config_.tenant.mode == QLatin1String("single"))
        corpId = config_.tenant.corpId;
    if (corpId.isEmpty()) {
        setErr(err, status, QStringLiteral("missing_corp_id"), 400);
        return QJsonObject();
    }
    const qint64 tenantId = activeTenantIdForCorp(db_, corpId, err, status);
    if (tenantId <= 0)
        return QJsonObject();

    // Operands from the system's cryptographic source: a seeded generator would make prompts predictable.
    QRandomGenerator* rng = QRandomGenerator::system();
    const int a = captchaOperand(rng->generate());
    const int b = captchaOperand(rng->generate());
    const QString prompt = QStringLiteral("%1 + %2 = ?").arg(a).arg(b);
    // 16 random bytes encode to 22 URL-safe characters. Clients see this id, while the row's own
    // numeric id stays internal.
    const QString challengeId = base64UrlNoPad(randomBytes(16));
    // Verification reads the same clock, so a test offset or a frozen time applies to both ends of
    // the lifetime.
    const qint64 now = sessionClockNow();
    const qint64 expiresAt = now + kLifetimeSeconds;

    QSqlQuery q(db_);
    const bool prepared = q.prepare(QStringLiteral(
        "INSERT INTO auth_captcha_challenge(corp_id, tenant_id, challenge_id, prompt, answer_hash, expires_at, "
        "created_at) VALUES(?,?,?,?,?,?,?)"));
    if (prepared) {
        q.addBindValue(corpId);
        q.addBindValue(tenantId);
        q.addBindValue(challengeId);
        q.addBindValue(prompt);
        // Only the decimal text of the sum is hashed: for "23 + 34 = ?" that is "57".
        q.addBindValue(captchaAnswerHash(QString::number(a + b)));
        q.addBindValue(expiresAt);
        q.addBindValue(now);
    }
    if (!prepared || !q.exec()) {
        setErr(err, status, QStringLiteral("captcha_create_failed:%1").arg(q.lastError().text()), 500);
        return QJsonObject();
    }
    return QJsonObject{{QStringLiteral("challengeId"), challengeId},
                       {QStringLiteral("prompt"), prompt},
                       {QStringLiteral("expiresAt"), double(expiresAt)}};
}

bool CaptchaChallengeStore::verifyCaptchaChallenge(const QString& corpId, const QString& challengeId,
                                                   const QString& answer, QString* err, int* status)
{
    if (status)
        *status = 200;
    // A missing id or blank answer is turned away before the database is touched, so it does not
    // use up the challenge.
    if (challengeId.isEmpty() || answer.trimmed().isEmpty()) {
        setErr(err, status, QStringLiteral("captcha_required"), 400);
        return false;
    }
    const qint64 tenantId = activeTenantIdForCorp(db_, corpId, err, status);
    if (tenantId <= 0)
        return false;

    qint64 rowId = 0, expiresAt = 0;
    QByteArray storedHash;
    {
        QSqlQuery q(db_);
        q.setForwardOnly(true);
        // Matching on the tenant as well makes another tenant's challenge look the same as an
        // unknown one: both end in captcha_invalid.
        const bool prepared = q.prepare(QStringLiteral(
            "SELECT id, answer_hash, expires_at, consumed_at FROM auth_captcha_challenge WHERE tenant_id=? AND "
            "challenge_id=?"));
        if (prepared) {
            q.addBindValue(tenantId);
            q.addBindValue(challengeId);
        }
        if (!prepared || !q.exec()) {
            setErr(err, status, QStringLiteral("captcha_lookup_failed:%1").arg(q.lastError().text()), 500);
            return false;
        }
        if (!q.next()) {
            setErr(err, status, QStringLiteral("captcha_invalid"), 400);
            return false;
        }
        rowId = q.value(0).toLongLong();
        storedHash = q.value(1).toByteArray();
        expiresAt = q.value(2).toLongLong();
        // This gives an early answer for a challenge already spent; the conditional update further
        // down is what decides between requests that arrive together.
        if (!q.value(3).isNull()) {
            setErr(err, status, QStringLiteral("captcha_consumed"), 400);
            return false;
        }
    }
    const qint64 now = sessionClockNow();
    // The expiry second itself is already too late: a challenge created at 1000 expires at 1180
    // and is accepted up to 1179.
    if (expiresAt <= now) {
        setErr(err, status, QStringLiteral("captcha_expired"), 400);
        return false;
    }
    // Spent before the answer is looked at: a wrong answer ends the challenge too, so each one allows one guess.
    QSqlQuery consume(db_);
    consume.prepare(QStringLiteral("UPDATE auth_captcha_challenge SET consumed_at=? WHERE id=? AND consumed_at IS NULL"));
    consume.addBindValue(now);
    consume.addBindValue(rowId);
    const bool ok = consume.exec();
    // Two requests may both have read consumed_at as NULL, but the condition in the UPDATE lets
    // only one of them change the row. The other sees 0 affected rows and gets captcha_consumed,
    // so the affected count must stay part of this test.
    if (!ok || consume.numRowsAffected() != 1) {
        if (!ok)
            setErr(err, status, QStringLiteral("captcha_consume_failed:%1").arg(consume.lastError().text()), 500);
        else
            setErr(err, status, QStringLiteral("captcha_consumed"), 400);
        return false;
    }
    if (!constantTimeEquals(storedHash, captchaAnswerHash(answer))) {
        setErr(err, status, QStringLiteral("captcha_invalid"), 400);
        return false;
    }
    return true;
}
