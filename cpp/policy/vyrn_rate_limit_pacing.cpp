// Pacing of the server's own byte streams: each quantum reserves its time on every applicable schedule from one
// common start, then waits outside any transaction, in steps short enough to notice a cancellation.
#include "policy/vyrn_rate_limit.h"
#include "core/vyrn_error_kit.h"
#include "policy/vyrn_rate_limit_sql.h"

#include <QVarLengthArray>

using namespace vyrn_rate_limit;

namespace {

// Makes a stream wait before it sends a quantum of bytes, so that its rate keeps to the policies
// that apply. pace loads the policies, takes the write lock once no transfer lease blocks it,
// moves each policy's schedule forward and commits, and only then sleeps until the quantum may
// start. The schedule rows are the shared state: what one call commits pushes back the next call
// that meets the same row.
constexpr qint64 kMaxQuantumBytes = 8388608;

// The callback returns true to carry on; an empty one never cancels.
bool cancelled(const VyrnRateLimitService::Cancel& cancel, QString* err)
{
    if (cancel && !cancel()) {
        setErr(err, QStringLiteral("rate_limit_transfer_cancelled"));
        return true;
    }
    return false;
}

}  // namespace

bool VyrnRateLimitService::pace(qint64 tenantId, const QString& corpId, const QString& direction,
                                const QString& subjectType, const QString& subjectBucket, qint64 userId,
                                const QString& username, qint64 quantumBytes, const Cancel& cancel, QString* err)
{
    if (quantumBytes < 1 || quantumBytes > kMaxQuantumBytes) {
        setErr(err, QStringLiteral("rate_limit_pacing_quantum_invalid"));
        return false;
    }
    QList<EffectiveRateLimitPolicy> policies;
    if (!loadEffectivePolicies(tenantId, direction, QStringLiteral("bytes"), subjectType, subjectBucket, userId,
                               username, &policies, err))
        return false;
    if (policies.isEmpty())
        return true;
    if (cancelled(cancel, err))
        return false;
    const QString pacing = pacingDirection(direction);

    qint64 now = 0;
    QString marker;
    for (;;) {
        if (!beginImmediateTransaction(db, err, QStringLiteral("rate_limit_schedule_tx_begin_failed"),
                                       kBeginAttempts))
            return false;
        // Read after the lock is held, so that time spent waiting for the lock does not put the
        // slot in the past.
        now = nowMs();
        if (pacing.isEmpty())
            break;
        bool blocked = false;
        if (!endStaleTransferLease(db, tenantId, pacing, now / 1000, &blocked, &marker, err)) {
            rollback(db);
            return false;
        }
        if (!blocked)
            break;
        // A proxy stream of this tenant and direction holds the lease: wait for it without holding the lock.
        rollback(db);
        if (cancelled(cancel, err))
            return false;
        sleepMs(kLeaseRetryMs);
    }

    // With now at 1000 and schedules at 1500 and 900, the target is 1500; slots of 200 and 50 ms
    // then store 1700 and 1550.
    qint64 target = now;
    QVarLengthArray<qint64, 4> slots;
    for (const EffectiveRateLimitPolicy& p : policies) {
        qint64 value = 0;
        if (!readSchedule(db, tenantId, p.policyId, p.bucketKey, p.direction, &value, err)) {
            rollback(db);
            return false;
        }
        qint64 slotMs = 0;
        // 65536 bytes at 1048576 per second take 62.5 ms, rounded up to 63.
        if (!slotMillis(quantumBytes, p.limitValue, p.windowSeconds, &slotMs)) {
            rollback(db);
            setErr(err, QStringLiteral("rate_limit_schedule_value_invalid"));
            return false;
        }
        slots.append(slotMs);
        target = qMax(target, value);
    }
    // Every schedule starts its slot at the common target, so the slowest policy sets the stream's pace.
    for (qsizetype i = 0; i < policies.size(); ++i) {
        const EffectiveRateLimitPolicy& p = policies.at(i);
        qint64 until = 0;
        if (!addFits(target, slots[i], &until)) {
            rollback(db);
            setErr(err, QStringLiteral("rate_limit_schedule_value_invalid"));
            return false;
        }
        if (!writeSchedule(db, corpId, tenantId, p.policyId, p.bucketKey, p.direction, until, err)) {
            rollback(db);
            return false;
        }
    }
    if (!commit(db, QStringLiteral("rate_limit_schedule_tx_commit_failed"), err))
        return false;
    // Deleted only after the commit, because a rollback must leave the marker for the next
    // attempt.
    removeCompletionMarker(marker);

    for (;;) {
        const qint64 t = nowMs();
        // The quantum starts at the beginning of its slot; the slot's length delays the next one.
        if (t >= target)
            return !cancelled(cancel, err);
        // The reservation is already committed, so a cancellation here leaves the slot used.
        if (cancelled(cancel, err))
            return false;
        // With 600 ms left the sleeps are 250, 250 and 100.
        sleepMs(int(qBound(qint64(1), target - t, qint64(kSleepStepMs))));
    }
}
