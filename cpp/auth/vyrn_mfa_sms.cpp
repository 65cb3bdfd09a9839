// Challenge creation, resend and verification of the SMS second factor (members of VyrnMfaService).
#include "auth/vyrn_mfa.h"

#include "audit/vyrn_audit.h"
#include "auth/vyrn_auth.h"
#include "auth/vyrn_auth_session.h"
#include "auth/vyrn_credential.h"
#include "auth/vyrn_sms_limits.h"
#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "org/vyrn_permission.h"

#include <QJsonArray>
#include <QMutex>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <utility>

namespace {

// Sixteen random bytes become 22 characters of unpadded base64url: five groups of three bytes give
// 20, the last byte gives two.
constexpr int kChallengeIdBytes = 16;

// Guards g_verifyHook, which a test may replace while another thread is verifying.
QMutex g_hookMutex;
std::function<void()> g_verifyHook;

// Copies the hook under the lock and calls it after the lock is released. A hook that installs
// another hook would otherwise deadlock, as QMutex is not recursive.
void runVerifyHook()
{
    std::function<void()> hook;
    {
        QMutexLocker lock(&g_hookMutex);
        hook = g_verifyHook;
    }
    if (hook)
        hook();
}

void setStatus(int* status, int value)
{
    if (status)
        *status = value;
}

// The counterpart of refuse for methods that return an object: the empty object signals the
// failure, while err and status carry the reason.
QJsonObject failObject(QString* err, int* status, const QString& code, int st)
{
    refuse(err, status, code, st);
    return QJsonObject();
}

// Shared by creation and resend, so a client gets the same shape from both. Only the masked form
// of the number goes into the reply. A nextResendAt of 0 means that no cooldown applies.
QJsonObject pendingReply(const QString& challengeId, const QString& username, const QString& corpId,
                         const QString& method, const QString& provider, const QString& mobile, qint64 expiresAt,
                         qint64 nextResendAt)
{
    return QJsonObject{{QStringLiteral("state"), QStringLiteral("mfaRequired")},
                       {QStringLiteral("challengeId"), challengeId},
                       {QStringLiteral("username"), username},
                       {QStringLiteral("corpId"), corpId},
                       {QStringLiteral("methods"), QJsonArray{method}},
                       {QStringLiteral("method"), method},
                       {QStringLiteral("provider"), provider},
                       {QStringLiteral("maskedMobile"), maskMobile(mobile)},
                       {QStringLiteral("expiresAt"), expiresAt},
                       {QStringLiteral("nextResendAt"), nextResendAt}};
}

// One challenge with the user it belongs to, as verification and resend read it.
struct ChallengeRow {
    qint64 rowId = 0;
    QByteArray codeHash;
    qint64 expiresAt = 0;
    bool consumed = false;
    bool failed = false;
    int attemptCount = 0;
    // The same fallback as the COALESCE in the query and in the attempt-counting update; the three
    // must agree, or a row without a limit would be judged differently in each place.
    int maxAttempts = 5;
    QString method;
    QString provider;
    QString mobile;
    QString sourceIp;
    qint64 nextResendAt = 0;
    // The user's credential version when the challenge was created; userVersion is the current
    // one. Callers refuse the challenge when the two differ.
    int challengeVersion = 1;
    int userVersion = 1;
    AuthUser user;
};

// Failed is a database error with its text in dbErr and becomes a 500; Missing is a query that
// worked but matched nothing and becomes a 401.
enum class Lookup { Found, Missing, Failed };

// The tenant is the challenge's, else the user's, else the active one of the user's corp; it must be active and
// agree with every tenant id the user and the challenge carry.
Lookup readChallenge(QSqlDatabase db, const QString& challengeId, ChallengeRow* row, QString* dbErr)
{
    QSqlQuery q(db);
    q.setForwardOnly(true);
    // The joins are inner, so an unknown id, a deleted user, an inactive tenant and a tenant
    // mismatch all come back as Missing, and the caller cannot tell them apart. Values are read by
    // position below: a column added in the middle shifts every index after it.
    const bool prepared = q.prepare(QStringLiteral(
        "SELECT c.id, c.code_hash, c.expires_at, c.consumed_at IS NULL, c.failed_at IS NULL, "
        "COALESCE(c.attempt_count,0), COALESCE(c.max_attempts,5), COALESCE(c.method,''), COALESCE(c.provider_id,''), "
        "COALESCE(c.mobile,''), COALESCE(c.source_ip,''), COALESCE(c.next_resend_at,0), "
        "COALESCE(c.credential_version,1), COALESCE(u.credential_version,1), "
        "c.user_id, t.id, t.corp_id, u.username, TRIM(COALESCE(u.display_name,'')), COALESCE(u.role,''), "
        "COALESCE(u.status,0) "
        "FROM auth_mfa_challenge c JOIN app_user u ON u.id=c.user_id "
        "JOIN tenant_corp t ON t.status=0 AND CASE WHEN c.tenant_id IS NOT NULL THEN t.id=c.tenant_id "
        "WHEN u.tenant_id IS NOT NULL THEN t.id=u.tenant_id ELSE t.corp_id=u.corp_id END "
        "AND (u.tenant_id IS NULL OR u.tenant_id=t.id) AND (c.tenant_id IS NULL OR c.tenant_id=t.id) "
        "WHERE c.challenge_id=? LIMIT 1"));
    if (prepared)
        q.addBindValue(challengeId);
    if (!prepared || !q.exec()) {
        *dbErr = q.lastError().text();
        return Lookup::Failed;
    }
    if (!q.next()) {
        // next() returns false both at the end of the rows and on an error, so the error type
        // decides. Without this test a database fault would be reported to the user as an invalid
        // challenge.
        if (q.lastError().type() != QSqlError::NoError) {
            *dbErr = q.lastError().text();
            return Lookup::Failed;
        }
        return Lookup::Missing;
    }
    row->rowId = q.value(0).toLongLong();
    row->codeHash = q.value(1).toByteArray();
    row->expiresAt = q.value(2).toLongLong();
    // The query returns 1 while consumed_at is still NULL, so 0 means consumed. The failed flag is
    // inverted in the same way.
    row->consumed = q.value(3).toLongLong() == 0;
    row->failed = q.value(4).toLongLong() == 0;
    row->attemptCount = q.value(5).toInt();
    row->maxAttempts = q.value(6).toInt();
    row->method = q.value(7).toString();
    row->provider = q.value(8).toString();
    row->mobile = q.value(9).toString();
    row->sourceIp = q.value(10).toString();
    row->nextResendAt = q.value(11).toLongLong();
    row->challengeVersion = q.value(12).toInt();
    row->userVersion = q.value(13).toInt();
    AuthUser& u = row->user;
    u.userId = q.value(14).toLongLong();
    u.tenantId = q.value(15).toLongLong();
    u.corpId = q.value(16).toString();
    u.username = q.value(17).toString();
    const QString displayName = q.value(18).toString();
    u.displayName = displayName.isEmpty() ? u.username : displayName;
    u.role = q.value(19).toString();
    u.status = q.value(20).toInt();
    u.plane = QStringLiteral("tenant");
    // Carries the challenge's version rather than the current one. Both callers compare the two
    // versions right after this read, so past that check they are equal.
    u.credentialVersion = row->challengeVersion;
    return Lookup::Found;
}

// Creation, resend and verification must all hash through here: a different key or text encoding
// in one of them would make correct codes fail. The key is the session pepper, so changing it
// invalidates the codes still open.
QByteArray codeHash(const VyrnConfig& config, const QString& code)
{
    return hmacSha256(config.auth.sessionPepper, code.toUtf8());
}

// Overwrites the digits before letting go of the buffer, since clear() alone leaves them in freed
// memory. A string that shares its data would detach first and overwrite only its own copy, so
// don't keep copies of a code.
void wipe(QString* secret)
{
    secret->fill(QLatin1Char('0'));
    secret->clear();
}

}  // namespace

void setMfaVerifyHookForTesting(std::function<void()> hook)
{
    QMutexLocker lock(&g_hookMutex);
    g_verifyHook = std::move(hook);
}

// Checks run in order: number, provider, then the three send limits, and the challenge is created
// only when all of them pass. A refusal at any point therefore leaves no challenge row behind.
bool VyrnMfaService::startSmsChallenge(const AuthUser& user, const QString& mobile, const QString& sourceIp,
                                       QJsonObject* reply, QString* err, int* status)
{
    setStatus(status, 200);
    // The trimmed form is used for the limit, the stored row and the send alike, so spaces around
    // a number don't make it count as a different one.
    const QString number = mobile.trimmed();
    if (number.isEmpty()) {
        auditSms(QStringLiteral("mfa.sms.missing_mobile"), QStringLiteral("warning"), user, sourceIp,
                 QStringLiteral("failure"), QStringLiteral("sms_mobile_missing"), QJsonObject());
        return refuse(err, status, QStringLiteral("sms_mobile_missing"), 403);
    }
    if (!config_.smsConfigured()) {
        auditSms(QStringLiteral("mfa.sms.provider_failure"), QStringLiteral("error"), user, sourceIp,
                 QStringLiteral("failure"), QStringLiteral("sms_provider_unconfigured"), QJsonObject());
        return refuse(err, status, QStringLiteral("sms_provider_unconfigured"), 503);
    }
    const SmsConfig& sms = config_.auth.sms;
    // The first limit that refuses ends the request; the check itself reports the reason through
    // err and status, so nothing is set here.
    if (!checkRateLimit(user, QStringLiteral("user"), QString::number(user.userId), sms.rateLimitMaxPerUser, err,
                        status))
        return false;
    if (!checkRateLimit(user, QStringLiteral("mobile"), number, sms.rateLimitMaxPerMobile, err, status))
        return false;
    if (!checkRateLimit(user, QStringLiteral("ip"), sourceIp.trimmed(), sms.rateLimitMaxPerIp, err, status))
        return false;
    return createChallengeRecord(user, QStringLiteral("sms"), config_.smsProvider(), number, sourceIp,
                                 QStringLiteral("sms"), reply, err, status);
}

// Passes no number, no source address and no status pointer, and picks the new id out of the
// pending reply. The reason for a failure still arrives through err.
bool VyrnMfaService::startDevLogChallenge(const AuthUser& user, QString* challengeId, QString* err)
{
    QJsonObject reply;
    if (!createChallengeRecord(user, QStringLiteral("devLog"), QStringLiteral("devLog"), QString(), QString(),
                               QStringLiteral("mfa"), &reply, err, nullptr))
        return false;
    if (challengeId)
        *challengeId = reply.value(QStringLiteral("challengeId")).toString();
    return true;
}

// The order is insert, send, reply. The row has to exist before the code leaves, so that a user
// who answers at once finds it; the price is that a failed send must close the row afterwards.
bool VyrnMfaService::createChallengeRecord(const AuthUser& user, const QString& method, const QString& provider,
                                           const QString& mobile, const QString& sourceIp, const QString& label,
                                           QJsonObject* reply, QString* err, int* status)
{
    setStatus(status, 200);
    // Refused before a code is drawn: the row stores all three values, and verification later
    // needs them to find the tenant and issue the session.
    if (user.userId <= 0 || user.corpId.isEmpty() || user.tenantId <= 0)
        return refuse(err, status, QStringLiteral("invalid_user"), 400);

    QString code = generateMfaCode();
    const QString challengeId = base64UrlNoPad(randomBytes(kChallengeIdBytes));
    const qint64 now = mfaClockNow();
    // The method, not the provider, decides whether the code is sent. An "sms" challenge goes
    // through sendSmsCode whatever provider is named.
    const bool sms = method == QLatin1String("sms");
    const SmsConfig& cfg = config_.auth.sms;
    // Challenges other than SMS ignore the SMS settings: they live 300 seconds, have no resend
    // cooldown and allow 5 attempts.
    const int lifetime = sms ? cfg.challengeTtlSeconds : 300;
    const int cooldown = sms ? cfg.resendCooldownSeconds : 0;
    const int attempts = sms ? cfg.maxAttempts : 5;
    // The first second at which the code is refused. Created at 1000 with a lifetime of 300, it is
    // accepted at 1299 and expired at 1300.
    const qint64 expiresAt = now + lifetime;

    {
        // A statement of its own: the row is committed before the send, and no transaction is held during it.
        QSqlQuery q(db_);
        // consumed_at and failed_at are left out and so start as NULL, which is what marks a
        // challenge as open. The attempt count is a literal 0, so there are 15 values to bind for
        // 16 columns, in exactly this order.
        const bool prepared = q.prepare(QStringLiteral(
            "INSERT INTO auth_mfa_challenge(corp_id, tenant_id, challenge_id, user_id, method, provider_id, mobile, "
            "code_hash, expires_at, attempt_count, max_attempts, source_ip, last_sent_at, next_resend_at, "
            "credential_version, created_at) VALUES(?,?,?,?,?,?,?,?,?,0,?,?,?,?,?,?)"));
        if (prepared) {
            q.addBindValue(user.corpId);
            q.addBindValue(user.tenantId);
            q.addBindValue(challengeId);
            q.addBindValue(user.userId);
            q.addBindValue(method);
            q.addBindValue(provider);
            // An empty number or source address is stored as NULL; readChallenge turns it back
            // into an empty string.
            q.addBindValue(mobile.isEmpty() ? QVariant() : QVariant(mobile));
            q.addBindValue(codeHash(config_, code));
            q.addBindValue(expiresAt);
            q.addBindValue(attempts);
            q.addBindValue(sourceIp.isEmpty() ? QVariant() : QVariant(sourceIp));
            q.addBindValue(now);
            // Without a cooldown the column stays NULL, which is read back as 0 and so never
            // delays a resend.
            q.addBindValue(cooldown > 0 ? QVariant(now + cooldown) : QVariant());
            // Stored as at least 1, matching the value the reads assume for NULL. Once the user's
            // version moves on from this one, both resend and verification refuse the challenge.
            q.addBindValue(qMax(user.credentialVersion, 1));
            q.addBindValue(now);
        }
        if (!prepared || !q.exec()) {
            // This return skips the wipe at the end of the method, so the code is cleared here.
            // Any new early return after the code is drawn needs the same.
            wipe(&code);
            return refuse(err, status, QStringLiteral("mfa_challenge_create_failed:%1").arg(q.lastError().text()), 500);
        }
    }

    if (sms) {
        QString sendErr;
        const bool sent = sendSmsCode(mobile, code, challengeId, &sendErr);
        wipe(&code);
        if (!sent) {
            // The row is already committed, so a code that could not be sent is closed by hand;
            // resend and verification then answer "challenge_failed" and the user has to log in
            // again. The result of the update is ignored because the caller gets the send error
            // either way.
            QSqlQuery mark(db_);
            if (mark.prepare(QStringLiteral("UPDATE auth_mfa_challenge SET failed_at=? WHERE challenge_id=?"))) {
                mark.addBindValue(mfaClockNow());
                mark.addBindValue(challengeId);
                mark.exec();
            }
            auditSms(QStringLiteral("mfa.sms.provider_failure"), QStringLiteral("error"), user, sourceIp,
                     QStringLiteral("failure"), sendErr, QJsonObject{{QStringLiteral("challengeId"), challengeId}});
            return refuse(err, status, sendErr, 503);
        }
        auditSms(QStringLiteral("mfa.sms.send"), QStringLiteral("info"), user, sourceIp, QStringLiteral("success"),
                 QString(),
                 QJsonObject{{QStringLiteral("challengeId"), challengeId},
                             {QStringLiteral("provider"), provider},
                             {QStringLiteral("maskedMobile"), maskMobile(mobile)}});
    } else if (provider == QLatin1String("devLog") && config_.smsProvider() == QLatin1String("devLog")) {
        // How a development deployment hands the code of such a challenge to its user. A deployment with a real
        // provider keeps one-time codes out of its log.
        qInfo("%s devLog challengeId=%s code=%s user=%s", qUtf8Printable(label), qUtf8Printable(challengeId),
              qUtf8Printable(code), qUtf8Printable(user.username));
    }
    // Clears the code on the path that sent nothing. After a send it is already empty and this
    // does nothing.
    wipe(&code);

    if (reply)
        *reply = pendingReply(challengeId, user.username, user.corpId, method, provider, mobile, expiresAt,
                              cooldown >= 1 ? now + cooldown : 0);
    return true;
}

// Keeps the challenge id and replaces its code. The row is read and checked first, then the send
// limits are applied, the new hash is stored under a guard, and only then is the code sent. Checks
// that cost nothing come before the limits, so a dead challenge never reaches them.
QJsonObject VyrnMfaService::requestChallenge(const QJsonObject& body, QString* err, int* status)
{
    setStatus(status, 200);
    const QString challengeId = mfaBodyText(body, QStringLiteral("challengeId"));
    if (challengeId.isEmpty())
        return failObject(err, status, QStringLiteral("missing_challenge"), 400);

    ChallengeRow row;
    QString dbErr;
    switch (readChallenge(db_, challengeId, &row, &dbErr)) {
    case Lookup::Failed:
        return failObject(err, status, QStringLiteral("mfa_challenge_lookup_failed:%1").arg(dbErr), 500);
    case Lookup::Missing:
        return failObject(err, status, QStringLiteral("invalid_challenge"), 401);
    case Lookup::Found:
        break;
    }
    // One reading serves the expiry check, the cooldown check and the new times, so they cannot
    // disagree with each other.
    const qint64 now = mfaClockNow();
    if (row.userVersion != row.challengeVersion)
        return failObject(err, status, QStringLiteral("session_credentials_changed"), 401);
    // Only SMS challenges can be resent; a "devLog" one stops here.
    if (row.method != QLatin1String("sms"))
        return failObject(err, status, QStringLiteral("unsupported_mfa_method"), 400);
    if (row.consumed)
        return failObject(err, status, QStringLiteral("challenge_consumed"), 401);
    if (row.failed)
        return failObject(err, status, QStringLiteral("challenge_failed"), 401);
    if (now >= row.expiresAt)
        return failObject(err, status, QStringLiteral("challenge_expired"), 401);
    // A resend is allowed from the stored second on: sent at 1000 with a cooldown of 60, it is
    // refused at 1059 and accepted at 1060.
    if (row.nextResendAt > now)
        return failObject(err, status, QStringLiteral("mfa_resend_cooldown"), 429);
    if (row.user.status != 0)
        return failObject(err, status, QStringLiteral("user_disabled"), 403);

    const SmsConfig& cfg = config_.auth.sms;
    if (!checkRateLimit(row.user, QStringLiteral("user"), QString::number(row.user.userId), cfg.rateLimitMaxPerUser,
                        err, status))
        return QJsonObject();
    if (!checkRateLimit(row.user, QStringLiteral("mobile"), row.mobile, cfg.rateLimitMaxPerMobile, err, status))
        return QJsonObject();

    // A new code, but the wrong guesses made so far still count: resending must not buy more guesses.
    QString code = generateMfaCode();
    // The lifetime starts again with the new code. With 300 seconds, a challenge made at 1000 and
    // resent at 1200 ends at 1500 instead of 1300.
    const qint64 expiresAt = now + cfg.challengeTtlSeconds;
    const qint64 nextResendAt = now + cfg.resendCooldownSeconds;
    {
        QSqlQuery q(db_);
        // Leaves attempt_count alone: three wrong guesses under a limit of 5 still leave two after
        // a resend. The WHERE clause repeats the consumed, failed, version and status checks
        // because the row or the user may have changed since the read; without it a resend could
        // put a new code into a challenge that has just been used.
        const bool prepared = q.prepare(QStringLiteral(
            "UPDATE auth_mfa_challenge SET code_hash=?, expires_at=?, max_attempts=?, "
            "provider_id=?, last_sent_at=?, next_resend_at=? "
            "WHERE id=? AND consumed_at IS NULL AND failed_at IS NULL AND COALESCE(credential_version,1)=? "
            "AND EXISTS(SELECT 1 FROM app_user u WHERE u.id=auth_mfa_challenge.user_id "
            "AND COALESCE(u.credential_version,1)=? AND COALESCE(u.status,0)=0)"));
        if (prepared) {
            q.addBindValue(codeHash(config_, code));
            q.addBindValue(expiresAt);
            q.addBindValue(cfg.maxAttempts);
            q.addBindValue(row.provider);
            q.addBindValue(now);
            q.addBindValue(nextResendAt);
            q.addBindValue(row.rowId);
            // Bound twice on purpose: once against the challenge's own version, once against the
            // user's current one.
            q.addBindValue(row.challengeVersion);
            q.addBindValue(row.challengeVersion);
        }
        if (!prepared || !q.exec()) {
            wipe(&code);
            return failObject(err, status, QStringLiteral("mfa_challenge_resend_failed:%1").arg(q.lastError().text()),
                              500);
        }
        // No row matched, so the challenge was consumed or closed, or the user changed, after the
        // read. All of these are reported as consumed, and nothing is sent.
        if (q.numRowsAffected() < 1) {
            wipe(&code);
            return failObject(err, status, QStringLiteral("challenge_consumed"), 401);
        }
    }

    QString sendErr;
    // The new hash is stored by now, so the previous code no longer matches even if this send
    // fails. Unlike creation, a failed send leaves the challenge open, and another resend is
    // possible once the cooldown is over.
    const bool sent = sendSmsCode(row.mobile, code, challengeId, &sendErr);
    wipe(&code);
    if (!sent)
        return failObject(err, status, sendErr, 503);
    return pendingReply(challengeId, row.user.username, row.user.corpId, QStringLiteral("sms"), row.provider,
                        row.mobile, expiresAt, nextResendAt);
}

// Refuses closed or expired challenges first, then compares the code outside any transaction, so a
// wrong guess costs one update. A match opens the transaction that consumes the challenge, stamps
// the login and issues the session together. The audit events and the reply follow after the
// commit.
QJsonObject VyrnMfaService::challenge(const QJsonObject& body, QString* err, int* status)
{
    setStatus(status, 200);
    const QString challengeId = mfaBodyText(body, QStringLiteral("challengeId"));
    const QString code = mfaBodyText(body, QStringLiteral("code"));
    if (challengeId.isEmpty() || code.isEmpty())
        return failObject(err, status, QStringLiteral("missing_challenge"), 400);

    ChallengeRow row;
    QString dbErr;
    switch (readChallenge(db_, challengeId, &row, &dbErr)) {
    case Lookup::Failed:
        return failObject(err, status, QStringLiteral("mfa_challenge_lookup_failed:%1").arg(dbErr), 500);
    case Lookup::Missing:
        return failObject(err, status, QStringLiteral("invalid_challenge"), 401);
    case Lookup::Found:
        break;
    }
    if (row.userVersion != row.challengeVersion)
        return failObject(err, status, QStringLiteral("session_credentials_changed"), 401);

    const bool sms = row.method == QLatin1String("sms");
    const QJsonObject auditDetails{{QStringLiteral("challengeId"), challengeId},
                                   {QStringLiteral("maskedMobile"), maskMobile(row.mobile)}};
    // Gives each refusal its audit event and the 401 answer in one step. Challenges of other
    // methods get the same answer without an SMS event.
    const auto refuseVerify = [&](const QString& eventType, const QString& reason) {
        if (sms)
            auditSms(eventType, QStringLiteral("warning"), row.user, row.sourceIp, QStringLiteral("failure"), reason,
                     auditDetails);
        return failObject(err, status, reason, 401);
    };
    // These checks stand before the comparison, so a guess at a closed or expired challenge learns
    // nothing about the code and doesn't change the attempt count.
    if (row.consumed)
        return refuseVerify(QStringLiteral("mfa.sms.verify.failure"), QStringLiteral("challenge_consumed"));
    if (row.failed)
        return refuseVerify(QStringLiteral("mfa.sms.verify.failure"), QStringLiteral("challenge_failed"));
    if (mfaClockNow() >= row.expiresAt)
        return refuseVerify(QStringLiteral("mfa.sms.expired"), QStringLiteral("challenge_expired"));
    if (row.user.status != 0)
        return failObject(err, status, QStringLiteral("user_disabled"), 403);

    // The submitted code is hashed like the stored one and the hashes are compared in constant
    // time, so the duration doesn't show how much of them agrees.
    if (!constantTimeEquals(codeHash(config_, code), row.codeHash)) {
        // One statement, so concurrent wrong codes are all counted and none can step over the close (>=).
        QSqlQuery q(db_);
        // With 4 attempts counted and a limit of 5, this guess makes 5, and 5>=5 sets failed_at.
        // The inner COALESCE keeps the first closing time when later guesses still arrive.
        if (q.prepare(QStringLiteral(
                "UPDATE auth_mfa_challenge SET attempt_count=COALESCE(attempt_count,0)+1, "
                "failed_at=CASE WHEN COALESCE(attempt_count,0)+1>=COALESCE(max_attempts,5) "
                "THEN COALESCE(failed_at,?) ELSE failed_at END WHERE id=?"))) {
            q.addBindValue(mfaClockNow());
            q.addBindValue(row.rowId);
            q.exec();
        }
        // Decided from the values read first, whatever concurrent guesses did meanwhile.
        const bool attemptsLeft = row.attemptCount + 1 < row.maxAttempts;
        return refuseVerify(QStringLiteral("mfa.sms.verify.failure"),
                            attemptsLeft ? QStringLiteral("invalid_challenge_code")
                                         : QStringLiteral("challenge_attempts_exceeded"));
    }

    // Runs in the gap between the comparison and the transaction, so a test can change the row or
    // the user there and exercise the guard of the consuming update.
    runVerifyHook();
    QString beginErr;
    if (!beginImmediateTransaction(db_, &beginErr, QStringLiteral("mfa_transaction_failed"), 5))
        return failObject(err, status, beginErr, 500);
    // Read again once the transaction has begun, as beginning it may have taken time. The
    // consumption and the login stamp share this value.
    const qint64 now = mfaClockNow();
    // Undoes the consumption along with everything else, so after a database error the same code
    // can be tried again while the challenge lasts. Every return between the begin and the commit
    // must go through here, or the connection would stay inside the transaction.
    const auto rollBack = [&](const QString& reason, int st) {
        db_.rollback();
        return failObject(err, status, reason, st);
    };
    {
        QSqlQuery q(db_);
        // Decides between concurrent verifications: two requests with the right code both get this
        // far, but only the first finds consumed_at NULL. The other conditions catch a challenge
        // closed, or a user changed or disabled, since the read.
        const bool prepared = q.prepare(QStringLiteral(
            "UPDATE auth_mfa_challenge SET consumed_at=? WHERE id=? AND consumed_at IS NULL AND failed_at IS NULL "
            "AND COALESCE(credential_version,1)=? AND EXISTS(SELECT 1 FROM app_user u "
            "WHERE u.id=auth_mfa_challenge.user_id AND COALESCE(u.credential_version,1)=? "
            "AND COALESCE(u.status,0)=0)"));
        if (prepared) {
            q.addBindValue(now);
            q.addBindValue(row.rowId);
            q.addBindValue(row.challengeVersion);
            q.addBindValue(row.challengeVersion);
        }
        if (!prepared || !q.exec())
            return rollBack(QStringLiteral("mfa_challenge_consume_failed:%1").arg(q.lastError().text()), 500);
        // Any lost race ends here, whether another request consumed the challenge or the user
        // changed; all of them share this one reason.
        if (q.numRowsAffected() < 1)
            return rollBack(QStringLiteral("session_credentials_changed"), 401);
    }
    {
        QSqlQuery q(db_);
        const bool prepared = q.prepare(QStringLiteral("UPDATE app_user SET last_login_at=?, updated_at=? WHERE id=?"));
        if (prepared) {
            q.addBindValue(now);
            q.addBindValue(now);
            q.addBindValue(row.user.userId);
        }
        if (!prepared || !q.exec())
            return rollBack(QStringLiteral("last_login_update_failed:%1").arg(q.lastError().text()), 500);
    }
    VyrnIssuedSession issued;
    {
        QString issueErr;
        // Issued on the same connection and before the commit, so a failure here gives the
        // challenge back instead of using up the code without a session.
        if (!VyrnAuth(config_, db_).issueSessionForPlane(row.user, &issued, &issueErr))
            return rollBack(issueErr.isEmpty() ? QStringLiteral("session_create_failed") : issueErr, 500);
    }
    // A failed commit may leave the transaction open, so it is rolled back before the connection
    // is used again.
    if (!db_.commit()) {
        const QString text = db_.lastError().text();
        return rollBack(QStringLiteral("mfa_commit_failed:%1").arg(text), 500);
    }

    {
        // Written after the commit, so a login that was rolled back leaves no such event. A failed
        // write is only logged: the session already exists and the user keeps it.
        AuditEvent event;
        event.eventType = QStringLiteral("login.session_issued");
        event.severity = QStringLiteral("info");
        event.status = QStringLiteral("success");
        event.corpId = row.user.corpId;
        event.tenantId = row.user.tenantId;
        event.userId = row.user.userId;
        event.username = row.user.username;
        event.nodeId = config_.nodeId;
        // The address stored when the challenge was created, since the verifying request's address
        // isn't passed to this method.
        event.sourceIp = row.sourceIp;
        event.details = QJsonObject{{QStringLiteral("loginSurface"), QStringLiteral("mfa")},
                                    {QStringLiteral("method"), row.method}};
        QString auditErr;
        if (!VyrnAuditService(config_, db_).writeEvent(event, &auditErr))
            qWarning("mfa login audit failed %s", qUtf8Printable(auditErr));
    }
    if (sms)
        auditSms(QStringLiteral("mfa.sms.verify.success"), QStringLiteral("info"), row.user, row.sourceIp,
                 QStringLiteral("success"), QString(), auditDetails);
    return sessionReply(row.user, issued, err, status);
}

// Called once the session is committed, so a failure can no longer be rolled back and has to
// revoke the session instead.
QJsonObject VyrnMfaService::sessionReply(const AuthUser& user, const VyrnIssuedSession& session, QString* err,
                                         int* status)
{
    QString accessErr;
    int accessStatus = 200;
    const QJsonObject access = VyrnPermissionService(config_, db_).sessionAccess(user, &accessErr, &accessStatus);
    // The status tells success from failure, not the object. A successful answer that lacks roles
    // or permissions simply yields empty arrays below.
    if (accessStatus != 200) {
        // Nobody will ever hold this session: revoke it rather than leave it live and counted against the
        // concurrent-session limit.
        QString ignored;
        // The call takes the value in the form of an authorization header, hence the prefix. Its
        // result doesn't alter the answer, which reports the access error either way.
        VyrnAuth(config_, db_).revokeSessionByBearer(QByteArrayLiteral("Bearer ") + session.token.toUtf8(), &ignored);
        return failObject(err, status, accessErr, accessStatus);
    }
    const QString displayName = user.displayName.isEmpty() ? user.username : user.displayName;
    const QString tenantId = user.tenantId > 0 ? QString::number(user.tenantId) : QString();
    // The same token appears under both "token" and "jwt". User and tenant ids are written as
    // text, so a client that reads JSON numbers as doubles cannot round large ones; a tenant id
    // that isn't positive becomes an empty string.
    return QJsonObject{
        {QStringLiteral("token"), session.token},
        {QStringLiteral("jwt"), session.token},
        {QStringLiteral("sessionId"), session.sessionId},
        {QStringLiteral("expiresAt"), session.expiresAt},
        {QStringLiteral("username"), user.username},
        {QStringLiteral("displayName"), displayName},
        {QStringLiteral("corpId"), user.corpId},
        {QStringLiteral("tenantId"), tenantId},
        {QStringLiteral("actorType"), user.plane},
        {QStringLiteral("tenantMode"), config_.tenant.mode},
        {QStringLiteral("nodeId"), config_.nodeId},
        {QStringLiteral("supervisionRole"), config_.supervision.role},
        {QStringLiteral("role"), user.role},
        {QStringLiteral("roles"), access.value(QStringLiteral("roles")).toArray()},
        {QStringLiteral("permissions"), access.value(QStringLiteral("permissions")).toArray()},
        {QStringLiteral("user"), QJsonObject{{QStringLiteral("id"), QString::number(user.userId)},
                                             {QStringLiteral("corpId"), user.corpId},
                                             {QStringLiteral("tenantId"), tenantId},
                                             {QStringLiteral("username"), user.username},
                                             {QStringLiteral("displayName"), displayName},
                                             {QStringLiteral("role"), user.role},
                                             {QStringLiteral("actorType"), user.plane},
                                             {QStringLiteral("status"), user.status}}},
    };
}
