// Fixed-window counting: every applicable bucket must have room before any is counted, so a refusal writes
// nothing and the wait is the latest end among the full windows.
#include "policy/vyrn_rate_limit.h"

#include "core/vyrn_error_kit.h"
#include "db/vyrn_read_snapshot.h"
#include "policy/vyrn_rate_limit_sql.h"

#include <QVarLengthArray>

using namespace vyrn_rate_limit;

namespace {

// Of the rows still running, the one that ends last counts. A window stretched by an oversized
// byte amount can start long before the current aligned start, so it is found by its end and not
// by its start.
const QString kBucketReadSql = QStringLiteral(
    "SELECT window_started_at, consumed, expires_at FROM rate_limit_bucket WHERE tenant_id=? AND policy_id=? AND "
    "subject_bucket=? AND direction=? AND metric=? AND expires_at>? ORDER BY expires_at DESC, id DESC LIMIT 1");
// Binds the amount of this call, not a new total: the conflict branch adds it to what is stored.
// The later of the two ends wins, so counting into a stretched window cannot shorten it.
const QString kBucketUpsertSql = QStringLiteral(
    "INSERT INTO rate_limit_bucket(corp_id, tenant_id, policy_id, subject_bucket, direction, metric, "
    "window_started_at, consumed, expires_at, updated_at) VALUES(?,?,?,?,?,?,?,?,?,{now}) "
    "ON CONFLICT(tenant_id, policy_id, subject_bucket, direction, metric, window_started_at) DO UPDATE SET "
    "consumed=rate_limit_bucket.consumed+excluded.consumed, expires_at=CASE WHEN "
    "rate_limit_bucket.expires_at>=excluded.expires_at THEN rate_limit_bucket.expires_at ELSE excluded.expires_at END, "
    "updated_at=excluded.updated_at");

struct Window {
    qint64 startedAt = 0;
    qint64 expiresAt = 0;
    qint64 consumed = 0;
};

}  // namespace

// Works in two passes over the same policy list inside one write transaction: the first only reads
// and collects the windows, the second writes. Keeping both passes under the write lock stops
// another writer from filling a bucket between the check and the count.
bool VyrnRateLimitService::consumeWindow(qint64 tenantId, const QString& corpId, const QString& direction,
                                         const QString& metric, const QString& subjectType,
                                         const QString& subjectBucket, qint64 userId, const QString& username,
                                         qint64 amount, QString* err, qint64* retryAfterMs)
{
    QList<EffectiveRateLimitPolicy> policies;
    if (!loadEffectivePolicies(tenantId, direction, metric, subjectType, subjectBucket, userId, username, &policies,
                               err))
        return false;
    if (policies.isEmpty())
        return true;
    const qint64 now = nowMs();
    const qint64 nowS = now / 1000;
    // A caller's read snapshot ends here: the windows are written.
    VyrnReadSnapshot::endOn(db);
    if (!beginImmediateTransaction(db, err, QStringLiteral("rate_limit_tx_begin_failed"), kBeginAttempts))
        return false;

    const bool bytes = metric == QLatin1String("bytes");
    QVarLengthArray<Window, 4> windows;
    qint64 retryAt = -1;
    for (const EffectiveRateLimitPolicy& p : policies) {
        Window w;
        // Windows are aligned to multiples of their length, not to the first use: with 60 seconds
        // and nowS 130 the window runs from 120 to 180.
        w.startedAt = nowS - nowS % p.windowSeconds;
        w.expiresAt = w.startedAt + p.windowSeconds;
        VyrnStatement st(db, kBucketReadSql);
        if (!run(st, {tenantId, p.policyId, p.bucketKey, p.direction, p.metric, nowS},
                 QStringLiteral("rate_limit_runtime_query_failed"), err)) {
            rollback(db);
            return false;
        }
        // A stored row replaces all three values, since its start and end may differ from the
        // aligned ones.
        if (st->next()) {
            w.startedAt = st->value(0).toLongLong();
            w.consumed = st->value(1).toLongLong();
            w.expiresAt = st->value(2).toLongLong();
        }
        // A byte amount larger than the whole limit would never fit, so an untouched byte window
        // admits it whatever its size. Other metrics have no such exemption.
        const bool freshBytes = bytes && w.consumed == 0;
        // Subtracting keeps the test from overflowing as consumed + amount could. After an
        // oversized amount the room is negative, so any further amount above zero waits.
        if (!freshBytes && amount > p.limitValue - w.consumed)
            retryAt = qMax(retryAt, w.expiresAt);
        windows.append(w);
    }
    if (retryAt >= 0) {
        rollback(db);
        if (retryAfterMs)
            *retryAfterMs = qMax<qint64>(1, retryAt * 1000 - now);
        setErr(err, QStringLiteral("policy_rate_limited"));
        return false;
    }

    for (qsizetype i = 0; i < policies.size(); ++i) {
        const EffectiveRateLimitPolicy& p = policies.at(i);
        Window& w = windows[i];
        // With a limit of 100 per 60 seconds, 250 bytes at nowS 130 need 3 windows: the span is
        // 180, and the bucket stays full until 310 instead of 180.
        if (bytes && w.consumed == 0 && p.limitValue < amount) {
            // An oversized first amount stretches the window from now over as many windows as it needs.
            qint64 span = 0, end = 0;
            if (__builtin_mul_overflow(ceilDiv(amount, p.limitValue), qint64(p.windowSeconds), &span) ||
                !addFits(nowS, span, &end)) {
                rollback(db);
                setErr(err, QStringLiteral("rate_limit_schedule_value_invalid"));
                return false;
            }
            w.expiresAt = end;
        }
        VyrnStatement st(db, kBucketUpsertSql);
        if (!run(st, {corpId, tenantId, p.policyId, p.bucketKey, p.direction, p.metric, w.startedAt, amount,
                      w.expiresAt},
                 QStringLiteral("rate_limit_runtime_upsert_failed"), err)) {
            rollback(db);
            return false;
        }
    }
    return commit(db, QStringLiteral("rate_limit_tx_commit_failed"), err);
}
