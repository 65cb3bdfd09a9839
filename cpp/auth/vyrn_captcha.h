// Captcha challenges of the login: a small sum to solve, kept only as a keyed hash of its answer, bound to one
// tenant, valid for 180 seconds and accepted once. Owns `auth_captcha_challenge`; reads `tenant_corp` and
// `account_policy`.
#pragma once

#include "core/vyrn_config.h"

#include <QByteArray>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

class CaptchaChallengeStore {
public:
    static constexpr int kLifetimeSeconds = 180;

    CaptchaChallengeStore(const VyrnConfig& config, QSqlDatabase db);

    // {"challengeId", "prompt", "expiresAt"} for the body's corp id (the configured one on a single-tenant node
    // when none is given). Errors: "missing_corp_id" (400), "tenant_lookup_failed:%1" (500), "corp_not_found"
    // (404), "captcha_create_failed:%1" (500).
    QJsonObject createCaptchaChallenge(const QJsonObject& body, QString* err, int* status);
    // Consumes the challenge, then checks the answer: every challenge gets exactly one answer, right or wrong.
    // Errors: "captcha_required", "captcha_invalid", "captcha_consumed", "captcha_expired" (400), the tenant
    // lookup's codes, "captcha_lookup_failed:%1", "captcha_consume_failed:%1" (500).
    bool verifyCaptchaChallenge(const QString& corpId, const QString& challengeId, const QString& answer, QString* err,
                                int* status);
    // HMAC-SHA256 under the session pepper of the trimmed answer's UTF-8 bytes.
    QByteArray captchaAnswerHash(const QString& answer) const;

private:
    VyrnConfig config_;
    QSqlDatabase db_;
};

// Whether the active tenant of the corp id asks for a captcha (its own policy row first, else the corp-wide one).
// Any failure reads as false.
bool captchaEnabledForCorp(QSqlDatabase db, const QString& corpId);
// The id of the active tenant with that corp id; 0 with "missing_corp_id" (400), "tenant_lookup_failed:%1" (500) or
// "corp_not_found" (404).
qint64 activeTenantIdForCorp(QSqlDatabase db, const QString& corpId, QString* err, int* status);
// Challenge creation per client address: at most kCaptchaCreationsPerWindow in each fixed window of
// kCaptchaCreationWindowMs. False when this one is over the limit, with the time until the window ends.
constexpr int kCaptchaCreationsPerWindow = 30;
constexpr qint64 kCaptchaCreationWindowMs = 60000;
bool admitCaptchaCreation(const QString& clientAddress, qint64 nowMs, qint64* retryAfterMs = nullptr);
void resetCaptchaCreationLimitForTesting();
// Removes the challenges that expired at or before the given time: the number removed, or -1 with
// "captcha_cleanup_failed:%1".
int deleteExpiredCaptchaChallenges(QSqlDatabase db, qint64 nowSeconds, QString* err = nullptr);
// One operand from a 32-bit random value: 10 + ((r * 40) >> 32), uniform over 10..49.
int captchaOperand(quint32 r);
