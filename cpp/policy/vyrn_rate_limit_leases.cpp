// Transfer leases of the front proxy: one active lease per tenant and pacing direction, granted only when every
// applicable schedule is free now; the lease reserves its bytes' time on each schedule in the same transaction.
// A stale lease is ended by the next opener or pacer when a completion marker shows its request ended, or once its
// end at the granted rate lies long past. Nothing here asks whether the front's worker process lives: the server
// and the front may run on different hosts or in different pid namespaces, and every server must judge a lease
// the same.
#include "policy/vyrn_rate_limit.h"

#include "core/vyrn_error_kit.h"
#include "db/vyrn_read_snapshot.h"
#include "db/vyrn_server_instance.h"
#include "policy/vyrn_rate_limit_sql.h"

#include <QDir>
#include <QFileInfo>
#include <QUuid>
#include <QVarLengthArray>

#include <vector>

using namespace vyrn_rate_limit;

namespace vyrn_rate_limit {

const QString kScheduleReadSql = QStringLiteral(
    "SELECT next_available_at_ms FROM rate_limit_schedule WHERE tenant_id=? AND policy_id=? AND subject_bucket=? "
    "AND direction=? LIMIT 1");
// Overwrites the stored time instead of adding to it, so the new value must be derived from one
// read in the same write transaction, or a concurrent reservation would be lost.
const QString kScheduleUpsertSql = QStringLiteral(
    "INSERT INTO rate_limit_schedule(corp_id, tenant_id, policy_id, subject_bucket, direction, next_available_at_ms, "
    "updated_at) VALUES(?,?,?,?,?,?,{now}) ON CONFLICT(tenant_id, policy_id, subject_bucket, "
    "direction) DO UPDATE SET corp_id=excluded.corp_id, next_available_at_ms=excluded.next_available_at_ms, "
    "updated_at=excluded.updated_at");

// A schedule without a row reads as 0, which lies before any current time and therefore counts as
// free.
bool readSchedule(const QSqlDatabase& db, qint64 tenantId, const QString& policyId, const QString& bucket,
                  const QString& direction, qint64* nextAvailableMs, QString* err)
{
    VyrnStatement st(db, kScheduleReadSql);
    if (!run(st, {tenantId, policyId, bucket, direction}, QStringLiteral("rate_limit_schedule_query_failed"), err))
        return false;
    *nextAvailableMs = st->next() ? st->value(0).toLongLong() : 0;
    return true;
}

bool writeSchedule(const QSqlDatabase& db, const QString& corpId, qint64 tenantId, const QString& policyId,
                   const QString& bucket, const QString& direction, qint64 nextAvailableMs, QString* err)
{
    VyrnStatement st(db, kScheduleUpsertSql);
    return run(st, {corpId, tenantId, policyId, bucket, direction, nextAvailableMs},
               QStringLiteral("rate_limit_schedule_upsert_failed"), err);
}

}  // namespace vyrn_rate_limit

namespace {

constexpr qint64 kMaxExpectedBytes = 9223372036854775LL;  // the largest value whose product with 1000 fits
// The front paces at the granted rate, so a live transfer ends by its lease's end unless its client reads or
// sends slower; this much later the lease is taken for one whose front died without a completion event or marker.
constexpr qint64 kOverdueGraceSecs = 300;
constexpr int kReleaseReasonMax = 128;

const QString kActiveLeaseSql = QStringLiteral(
    "SELECT lease_id, created_at, owner_key, expires_at "
    "FROM rate_limit_transfer_lease WHERE tenant_id=? AND direction=? AND state='active' LIMIT 1");
// The state condition makes ending a lease a one-way step: a second attempt matches no row and
// leaves the first reason and time in place. released_at is filled for "expired" as well as
// "released".
const QString kEndLeaseSql = QStringLiteral(
    "UPDATE rate_limit_transfer_lease SET state=?, released_at=?, release_reason=?, updated_at=? "
    "WHERE lease_id=? AND state='active'");
const QString kLeaseInsertSql = QStringLiteral(
    "INSERT INTO rate_limit_transfer_lease(lease_id, corp_id, tenant_id, direction, owner_type, owner_key, "
    "owner_process_id, owner_process_identity, expected_bytes, bytes_per_second, state, expires_at, created_at, "
    "updated_at) VALUES(?,?,?,?,?,?,?,?,?,?,'active',?,?,?)");
// Keeps the limit and window as they were at the grant, so a later release computes the used time
// with the same numbers even when the rule has changed since.
const QString kReservationInsertSql = QStringLiteral(
    "INSERT INTO rate_limit_transfer_reservation(lease_id, policy_id, subject_bucket, direction, limit_value, "
    "window_seconds, reserved_from_ms, reserved_until_ms) VALUES(?,?,?,?,?,?,?,?)");
const QString kLeaseReadSql = QStringLiteral(
    "SELECT expected_bytes, tenant_id FROM rate_limit_transfer_lease WHERE lease_id=? AND state='active'");
const QString kReservationReadSql = QStringLiteral(
    "SELECT policy_id, subject_bucket, direction, limit_value, window_seconds, reserved_from_ms, reserved_until_ms "
    "FROM rate_limit_transfer_reservation WHERE lease_id=? ORDER BY policy_id, subject_bucket, direction");
// Moves the schedule back only while it still holds the exact end this lease wrote; the last
// parameter is that expected old value.
const QString kScheduleGiveBackSql = QStringLiteral(
    "UPDATE rate_limit_schedule SET next_available_at_ms=?, updated_at=? WHERE tenant_id=? AND policy_id=? AND "
    "subject_bucket=? AND direction=? AND next_available_at_ms=?");

// "RL" and 32 upper-case hexadecimal digits, 34 characters in all. releaseTransferLease() checks
// the prefix and length, and cleanup() recognises lease markers by the same form, so the three
// must change together.
QString newLeaseId()
{
    return QStringLiteral("RL") + QString::fromLatin1(QUuid::createUuid().toByteArray(QUuid::Id128).toUpper());
}

// isDir() follows symbolic links, so a link to a directory has to be ruled out separately.
bool plainDirectory(const QFileInfo& info)
{
    return !info.isSymLink() && info.isDir();
}

// The link test comes before exists() because exists() is false for a link whose target is gone;
// without it such a link would be taken for a missing directory.
bool ensureMarkerDir(const QString& dir, QString* err)
{
    QFileInfo info(dir);
    if (info.isSymLink() || info.exists()) {
        if (plainDirectory(info))
            return true;
        setErr(err, QStringLiteral("rate_limit_transfer_completion_root_invalid"));
        return false;
    }
    if (!QDir().mkpath(dir)) {
        setErr(err, QStringLiteral("rate_limit_transfer_completion_root_create_failed"));
        return false;
    }
    // QFileInfo caches what it read before the directory was made, so the check needs a refresh.
    // It is repeated because something else may have appeared at the path meanwhile.
    info.refresh();
    if (!plainDirectory(info)) {
        setErr(err, QStringLiteral("rate_limit_transfer_completion_root_invalid"));
        return false;
    }
    return true;
}

// Succeeds even when the lease was no longer active and no row changed. The time also goes into
// updated_at, from which cleanup() counts the age of finished leases.
bool endLease(const QSqlDatabase& db, const QString& leaseId, const char* state, qint64 nowSecs,
              const QString& reason, const char* failCode, QString* err)
{
    VyrnStatement st(db, kEndLeaseSql);
    return run(st, {QString::fromLatin1(state), nowSecs, reason, nowSecs, leaseId}, QString::fromLatin1(failCode),
               err);
}

// The members stand in the column order of kReservationReadSql, after the brace initialisation in
// releaseTransferLease() that fills them by position.
struct Reservation {
    QString policyId, bucket, direction;
    qint64 limitValue = 0, windowSeconds = 0, fromMs = 0, untilMs = 0;
};

}  // namespace

// Looks for evidence in order: a marker named by the lease, one named by the request id, then the
// clock. With an end of 1000, the lease still blocks at 1300 and is expired from 1301 on. The
// marker is only reported, not deleted, because a rollback by the caller makes the lease active
// again and the marker is then still needed.
bool VyrnRateLimitService::endStaleTransferLease(QSqlDatabase conn, qint64 tenantId, const QString& pacing,
                                                 qint64 nowSecs, bool* blocked, QString* markerPath, QString* err)
{
    *blocked = false;
    if (markerPath)
        markerPath->clear();
    VyrnStatement st(conn, kActiveLeaseSql);
    if (!run(st, {tenantId, pacing}, QStringLiteral("rate_limit_transfer_lease_query_failed"), err))
        return false;
    if (!st->next())
        return true;
    const QString leaseId = st->value(0).toString();
    const qint64 createdAt = st->value(1).toLongLong();
    const QString ownerKey = st->value(2).toString();
    const qint64 expiresAt = st->value(3).toLongLong();
    st->finish();

    const QString dir = markerDir();
    QString path;
    QString reason;
    // The lease's own marker counts only if it is not older than the lease.
    if (completionMarkerPresent(dir, leaseId, createdAt, &path)) {
        reason = QStringLiteral("nginx_request_completed");
    } else {
        // Takes the text after the last ":" of the owner key, or the whole key when it has none,
        // since lastIndexOf() then gives -1. Only a well-formed request id is looked up, and its
        // marker counts whatever its age.
        const QString requestId = ownerKey.mid(ownerKey.lastIndexOf(QLatin1Char(':')) + 1);
        if (isRateLimitRequestId(requestId) &&
            completionMarkerPresent(dir, requestId, std::numeric_limits<qint64>::min(), &path))
            reason = QStringLiteral("nginx_request_ended");
    }
    if (!reason.isEmpty()) {
        if (!endLease(conn, leaseId, "released", nowSecs, reason, "rate_limit_transfer_lease_release_failed", err))
            return false;
        if (markerPath)
            *markerPath = path;
        return true;
    }

    // A lease whose end at the granted rate passed long ago lost its completion event and marker (its front died,
    // or the event went nowhere); it must not block its tenant any longer.
    if (expiresAt < nowSecs - kOverdueGraceSecs)
        return endLease(conn, leaseId, "expired", nowSecs, QStringLiteral("lease_overdue"),
                        "rate_limit_transfer_lease_expire_failed", err);
    *blocked = true;
    return true;
}

// Checks the input, loads the byte rules, and then does the rest in one write transaction: end a
// stale lease, test every schedule, insert the lease, and reserve its time on each schedule. For a
// limited transfer the id and rate are handed out only after the commit, so a failed or refused
// call leaves them at the empty and 0 set here.
bool VyrnRateLimitService::openTransferLease(qint64 tenantId, const QString& corpId, const QString& direction,
                                             const QString& subjectType, const QString& subjectBucket,
                                             qint64 userId, const QString& username, qint64 expectedBytes,
                                             const QString& ownerType, const QString& ownerKey,
                                             qint64 ownerProcessId, QString* leaseId, qint64* rateOut, QString* err,
                                             qint64* retryAfterMs, QString* reason)
{
    if (leaseId)
        leaseId->clear();
    if (rateOut)
        *rateOut = 0;
    if (retryAfterMs)
        *retryAfterMs = 0;
    if (reason)
        reason->clear();
    if (tenantId < 1 || corpId.trimmed().isEmpty() || expectedBytes < 1 || ownerType.trimmed().isEmpty() ||
        ownerKey.trimmed().isEmpty() || ownerProcessId < 1) {
        setErr(err, QStringLiteral("rate_limit_transfer_lease_input_invalid"));
        return false;
    }
    QList<EffectiveRateLimitPolicy> policies;
    if (!loadEffectivePolicies(tenantId, direction, QStringLiteral("bytes"), subjectType, subjectBucket, userId,
                               username, &policies, err))
        return false;
    // No byte rule: the transfer is not limited and takes no lease row; releasing the id is a no-op.
    if (policies.isEmpty()) {
        // This id has no row, so releaseTransferLease() finds nothing active and reports success.
        if (leaseId)
            *leaseId = newLeaseId();
        return true;
    }
    qint64 rate = 0;
    for (const EffectiveRateLimitPolicy& p : policies) {
        // The strictest rule sets the rate. 1000 bytes per 60 seconds give 16 bytes per second; 10
        // per 60 would round down to 0, which tells the caller "unlimited", so the floor is 1.
        const qint64 r = qMax<qint64>(1, p.limitValue / p.windowSeconds);
        if (rate == 0 || r < rate)
            rate = r;
    }
    // The lease is stored under the pacing direction while schedules keep the rule's own, so
    // "upload" and "xfer" transfers compete for one lease slot.
    const QString pacing = pacingDirection(direction);
    if (pacing.isEmpty()) {
        setErr(err, QStringLiteral("rate_limit_transfer_lease_policy_invalid"));
        return false;
    }
    // The directory must be usable before a lease is granted, because endStaleTransferLease()
    // looks there for the evidence that ends it.
    if (!ensureMarkerDir(markerDir(), err))
        return false;

    // A caller's read snapshot ends here: the lease is written.
    VyrnReadSnapshot::endOn(db);
    if (!beginImmediateTransaction(db, err, QStringLiteral("rate_limit_transfer_lease_tx_begin_failed"),
                                   kBeginAttempts))
        return false;
    // The clock is read after the lock is held, so time spent waiting for other writers does not
    // make the schedules look busier than they are.
    const qint64 now = nowMs();
    const qint64 nowS = now / 1000;
    bool blocked = false;
    QString marker;
    if (!endStaleTransferLease(db, tenantId, pacing, nowS, &blocked, &marker, err)) {
        rollback(db);
        return false;
    }
    // The rollback also undoes a stale lease ended just above. Its marker is still on disk, or its
    // end still overdue, so the next opener reaches the same verdict.
    const auto refuse = [&](qint64 waitMs, const char* why) {
        rollback(db);
        if (retryAfterMs)
            *retryAfterMs = waitMs;
        if (reason)
            *reason = QString::fromLatin1(why);
        setErr(err, QStringLiteral("policy_rate_limited"));
        return false;
    };
    // When the other transfer will finish is not known, so the wait is a fixed retry interval.
    if (blocked)
        return refuse(kLeaseRetryMs, "active_lease");

    // Holds each schedule's time at the index of its policy; the reservation loop below relies on
    // that pairing.
    QVarLengthArray<qint64, 4> next;
    qint64 maxNext = 0;
    for (const EffectiveRateLimitPolicy& p : policies) {
        qint64 value = 0;
        if (!readSchedule(db, tenantId, p.policyId, p.bucketKey, p.direction, &value, err)) {
            rollback(db);
            return false;
        }
        next.append(value);
        maxNext = qMax(maxNext, value);
    }
    // All schedules must be free, so the latest one decides: with times 5000 and 8000 and now
    // 6000, the wait is 2000 ms.
    if (maxNext > now)
        return refuse(maxNext - now, "administrator_schedule");

    const QString id = newLeaseId();
    const auto invalid = [&]() {
        rollback(db);
        setErr(err, QStringLiteral("rate_limit_schedule_value_invalid"));
        return false;
    };
    // Must come before the multiplication by 1000 in the next step, which would overflow beyond
    // this bound.
    if (expectedBytes > kMaxExpectedBytes)
        return invalid();
    // Rounds up, so the lease never ends before its bytes can pass: 1000000 bytes at 300000 per
    // second take 3334 ms.
    const qint64 durationMs = qMax<qint64>(1, ceilDiv(expectedBytes * 1000, rate));
    qint64 endMs = 0;
    // Adding 999 makes the division by 1000 round up to a full second: an end of 10003834 ms
    // becomes 10004 s, not 10003.
    if (!addFits(now, durationMs, &endMs) || !addFits(endMs, 999, &endMs))
        return invalid();
    const qint64 expiresAt = qMax(nowS + 1, endMs / 1000);
    {
        VyrnStatement st(db, kLeaseInsertSql);
        // The worker pid is kept for the operator only; the identity names the server that granted the lease.
        if (!run(st, {id, corpId, tenantId, pacing, ownerType, ownerKey, ownerProcessId,
                      QStringLiteral("granted-by:") + vyrnThisProcess().instanceId, expectedBytes, rate, expiresAt,
                      nowS, nowS},
                 QStringLiteral("rate_limit_transfer_lease_insert_failed"), err)) {
            rollback(db);
            return false;
        }
    }
    const bool download = pacing == QLatin1String("download");
    for (qsizetype i = 0; i < policies.size(); ++i) {
        const EffectiveRateLimitPolicy& p = policies.at(i);
        qint64 slotMs = 0;
        // Each slot follows its own rule's limit and window, not the lease's rate, so a looser
        // rule is occupied for less time. A failure here also rolls back the lease row inserted
        // above.
        if (!slotMillis(expectedBytes, p.limitValue, p.windowSeconds, &slotMs))
            return invalid();
        // A download may start one 64 KiB slot early, so an idle schedule does not delay its first bytes.
        const qint64 graceMs =
            download ? qMax<qint64>(1, ceilDiv(qint64(p.windowSeconds) * 65536000, p.limitValue)) : 0;
        // The early start never reaches into time already reserved. With a grace of 63 ms, an idle
        // schedule starts at now - 63, but one that was busy until now - 20 starts there. As no
        // schedule lies past now at this point, the start is never in the future.
        const qint64 from = qMax(now - graceMs, next[i]);
        qint64 until = 0;
        if (!addFits(from, slotMs, &until))
            return invalid();
        // The same end goes into the schedule and the reservation; releaseTransferLease() later
        // compares the two to see whether this was the last reservation.
        if (!writeSchedule(db, corpId, tenantId, p.policyId, p.bucketKey, p.direction, until, err)) {
            rollback(db);
            return false;
        }
        VyrnStatement st(db, kReservationInsertSql);
        if (!run(st, {id, p.policyId, p.bucketKey, p.direction, p.limitValue, p.windowSeconds, from, until},
                 QStringLiteral("rate_limit_transfer_reservation_insert_failed"), err)) {
            rollback(db);
            return false;
        }
    }
    if (!commit(db, QStringLiteral("rate_limit_transfer_lease_commit_failed"), err))
        return false;
    // Waits for the commit: had it failed, the old lease would still be active and would need this
    // marker to be ended.
    removeCompletionMarker(marker);
    if (leaseId)
        *leaseId = id;
    if (rateOut)
        *rateOut = rate;
    return true;
}

// Looks for the lease without the lock, then again under it, gives unused time back when fewer
// bytes were delivered than reserved, and ends the lease in the same transaction. Any failure
// rolls all of it back and the lease stays active. A completion marker is left alone here;
// cleanup() removes it once the lease is no longer active.
bool VyrnRateLimitService::releaseTransferLease(const QString& leaseIdIn, const QString& reason, QString* err,
                                                qint64 deliveredBytes)
{
    const QString leaseId = leaseIdIn.trimmed();
    if (!leaseId.startsWith(QLatin1String("RL")) || leaseId.size() != 34) {
        setErr(err, QStringLiteral("bad_rate_limit_transfer_lease"));
        return false;
    }
    if (deliveredBytes < -1) {
        setErr(err, QStringLiteral("rate_limit_transfer_delivered_bytes_invalid"));
        return false;
    }
    VyrnReadSnapshot::endOn(db);
    // Most transfers are not limited and their ids name no row; a lease that is not active stays so. Neither needs
    // the write lock, which the completion of every download would otherwise wait for behind other writers.
    {
        VyrnStatement st(db, kLeaseReadSql);
        if (!run(st, {leaseId}, QStringLiteral("rate_limit_transfer_lease_query_failed"), err))
            return false;
        if (!st->next())
            return true;
    }
    if (!beginImmediateTransaction(db, err, QStringLiteral("rate_limit_transfer_release_tx_begin_failed"),
                                   kBeginAttempts))
        return false;
    qint64 expected = 0, tenantId = 0;
    {
        // Read again because another connection may have ended the lease between the first look
        // and the lock; that too is a success.
        VyrnStatement st(db, kLeaseReadSql);
        if (!run(st, {leaseId}, QStringLiteral("rate_limit_transfer_lease_query_failed"), err)) {
            rollback(db);
            return false;
        }
        if (!st->next()) {
            rollback(db);
            return true;
        }
        expected = st->value(0).toLongLong();
        tenantId = st->value(1).toLongLong();
    }
    if (deliveredBytes > expected) {
        rollback(db);
        setErr(err, QStringLiteral("rate_limit_transfer_delivered_bytes_invalid"));
        return false;
    }
    const qint64 nowS = nowMs() / 1000;
    // With -1 or the full amount there is nothing to give back, and the schedules stay as
    // reserved.
    if (deliveredBytes >= 0 && deliveredBytes < expected) {
        // The rows are copied out first, so the reading statement is gone before the schedules are
        // updated.
        std::vector<Reservation> rows;
        {
            VyrnStatement st(db, kReservationReadSql);
            if (!run(st, {leaseId}, QStringLiteral("rate_limit_transfer_reservation_query_failed"), err)) {
                rollback(db);
                return false;
            }
            while (st->next()) {
                rows.push_back({st->value(0).toString(), st->value(1).toString(), st->value(2).toString(),
                                st->value(3).toLongLong(), st->value(4).toLongLong(), st->value(5).toLongLong(),
                                st->value(6).toLongLong()});
            }
        }
        // A lease row is written only when at least one rule applies, and each rule adds a
        // reservation in the same transaction, so an active lease without any is an error.
        if (rows.empty()) {
            rollback(db);
            setErr(err, QStringLiteral("rate_limit_transfer_reservation_missing"));
            return false;
        }
        for (const Reservation& r : rows) {
            // Holds first the time the delivered bytes took, then the schedule's new end. For a
            // reservation from 10000 to 20000, a used slot of 2500 ms gives 12500; with 0 bytes
            // delivered the slot stays 0 and the schedule returns to 10000.
            qint64 used = 0;
            if (r.limitValue < 1 || r.windowSeconds < 1 ||
                (deliveredBytes > 0 && !slotMillis(deliveredBytes, r.limitValue, r.windowSeconds, &used)) ||
                !addFits(r.fromMs, used, &used)) {
                rollback(db);
                setErr(err, QStringLiteral("rate_limit_transfer_reservation_invalid"));
                return false;
            }
            // Only the last reservation on a schedule can give time back: a later one already builds on its end.
            VyrnStatement st(db, kScheduleGiveBackSql);
            if (!run(st, {used, nowS, tenantId, r.policyId, r.bucket, r.direction, r.untilMs},
                     QStringLiteral("rate_limit_schedule_adjust_failed"), err)) {
                rollback(db);
                return false;
            }
            // No row matches when the schedule has moved on since the grant. The release then
            // fails as a whole, including time already given back on other schedules in this loop.
            if (st->numRowsAffected() < 1) {
                rollback(db);
                setErr(err, QStringLiteral("rate_limit_schedule_adjust_conflict"));
                return false;
            }
        }
    }
    // The lock has been held since the second read, so the lease is still active here and this
    // update ends it.
    if (!endLease(db, leaseId, "released", nowS, reason.left(kReleaseReasonMax),
                  "rate_limit_transfer_lease_release_failed", err)) {
        rollback(db);
        return false;
    }
    return commit(db, QStringLiteral("rate_limit_transfer_release_commit_failed"), err);
}
