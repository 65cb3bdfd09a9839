/*
 * Decides which process may run a worker's pass by reading, judging and overwriting one row per
 * worker key. mayRun gives a cheap answer without writing; take repeats the same judgement inside
 * the caller's write transaction before it writes, because the row may have changed in between.
 * Both rely on standsForOther, so they agree on when a lease blocks someone else. Being refused is
 * a normal result reported through the output flag, while a false return means that the database
 * failed.
 */
#include "alerts/vyrn_alert_pass_lease.h"

#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_server_instance.h"
#include "policy/vyrn_process_owner.h"

#include <QSqlError>
#include <QUuid>

namespace {

// present tells a missing row apart from a stored one.
struct LeaseRow {
    bool present = false;
    QString instanceId;
    QString token;
    qint64 claimedAt = 0;
    qint64 expiresAt = 0;
};

bool readLease(const QSqlDatabase& db, const QString& workerKey, LeaseRow* row, QString* err)
{
    VyrnStatement st(db, QStringLiteral("SELECT holder_instance_id, lease_token, claimed_at, lease_expires_at FROM "
                                        "audit_alert_lease WHERE worker_key=?"));
    QSqlQuery& q = st.query();
    q.addBindValue(workerKey);
    if (!st.isPrepared() || !q.exec())
        return fail(err, QStringLiteral("alert_lease_read_failed:%1").arg(q.lastError().text()));
    *row = LeaseRow{};
    if (q.next()) {
        row->present = true;
        row->instanceId = q.value(0).toString();
        row->token = q.value(1).toString();
        row->claimedAt = q.value(2).toLongLong();
        row->expiresAt = q.value(3).toLongLong();
    }
    return true;
}

bool heldBy(const LeaseRow& row, const VyrnAlertPassHolder& holder)
{
    // Both parts must match: a process with the same instance id but another token is a different
    // holder.
    return row.instanceId == holder.instanceId && row.token == holder.token;
}

// Another holder's lease that still counts: not expired and its instance not ended.
bool standsForOther(const LeaseRow& row, const VyrnAlertPassHolder& holder, qint64 now)
{
    // Expiry is exclusive: a lease that expires at 1030 is free at 1030. The registry is asked
    // last, only for an unexpired lease of someone else.
    return row.present && !heldBy(row, holder) && row.expiresAt > now &&
           !claimInstanceEnded(row.instanceId, row.claimedAt);
}

}  // namespace

const VyrnAlertPassHolder& vyrnThisProcessAlertPassHolder()
{
    // A function-local static is initialised once, even with several threads calling, so the token
    // stays the same for each later call.
    static const VyrnAlertPassHolder holder{
        vyrnThisProcess().instanceId, QString::fromLatin1(QUuid::createUuid().toByteArray(QUuid::Id128))};
    return holder;
}

namespace VyrnAlertPassLease {

bool mayRun(const QSqlDatabase& db, const QString& workerKey, const VyrnAlertPassHolder& holder, qint64 now,
            bool* mayRunOut, QString* err)
{
    LeaseRow row;
    if (!readLease(db, workerKey, &row, err))
        return false;
    *mayRunOut = !standsForOther(row, holder, now);
    return true;
}

bool take(const QSqlDatabase& db, const QString& workerKey, const VyrnAlertPassHolder& holder, qint64 now,
          bool* held, QString* err)
{
    *held = false;
    LeaseRow row;
    if (!readLease(db, workerKey, &row, err))
        return false;
    // True with *held still false: the lease is taken, which is no error.
    if (standsForOther(row, holder, now))
        return true;
    // A renewal keeps the time the holder took the lease: the registry judges the holder against that time.
    const qint64 claimedAt = row.present && heldBy(row, holder) ? row.claimedAt : now;
    VyrnStatement st(db, QStringLiteral("INSERT INTO audit_alert_lease(worker_key, holder_instance_id, lease_token, "
                                        "claimed_at, lease_expires_at, updated_at) VALUES(?, ?, ?, ?, ?, ?) "
                                        "ON CONFLICT(worker_key) DO UPDATE SET "
                                        "holder_instance_id=excluded.holder_instance_id, "
                                        "lease_token=excluded.lease_token, claimed_at=excluded.claimed_at, "
                                        "lease_expires_at=excluded.lease_expires_at, updated_at=excluded.updated_at"));
    QSqlQuery& q = st.query();
    q.addBindValue(workerKey);
    q.addBindValue(holder.instanceId);
    q.addBindValue(holder.token);
    q.addBindValue(claimedAt);
    // A pass at 1000 holds the lease up to 1030, and a renewal at 1001 moves that to 1031.
    q.addBindValue(now + kLeaseSeconds);
    q.addBindValue(now);
    if (!st.isPrepared() || !q.exec())
        return fail(err, QStringLiteral("alert_lease_write_failed:%1").arg(q.lastError().text()));
    *held = true;
    return true;
}

}  // namespace VyrnAlertPassLease
