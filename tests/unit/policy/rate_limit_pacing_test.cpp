// Pacing on a test clock whose sleeper records every step: the quantum bounds, one common start for every
// applicable schedule, waits in steps of at most 250 ms, the wait for a proxy lease of the same tenant and pacing
// direction (ended by a marker or its expiry), and cancellation.
#include "support/test_sql.h"
#include "unit/policy/rate_limit_fixture.h"

#include <QSqlQuery>

#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <numeric>

#include <unistd.h>

namespace rate_limit_pacing_test {

namespace {

using zulvas_test::RateLimitTest;

// Used as a rate per second, this makes the times easy to follow: 262144 bytes are a quarter of it
// and take 250 ms.
constexpr qint64 kMiB = 1024 * 1024;

// Shared helpers for the pacing tests. The waits are read from sleeps, and the clock moves on with
// each recorded step, so no test really waits.
class Pacing : public RateLimitTest {
protected:
    // The cancel callback returns true to go on and false to give up. An empty one never cancels.
    bool paceSystem(const char* direction, qint64 quantum, const VyrnRateLimitService::Cancel& cancel = {},
                    QString* err = nullptr)
    {
        QString e;
        const bool ok = service().paceSystem(tenant, QStringLiteral("C1"), QString::fromLatin1(direction), quantum,
                                             QStringLiteral("archive"), cancel, &e);
        if (err)
            *err = e;
        return ok;
    }
    // Opens a lease for a single byte. The owner is this process unless a pid is given, so by
    // default the lease has a living owner.
    QString openLease(const char* direction, qint64 pid = ::getpid())
    {
        QString id, err, reason;
        qint64 rate = 0, wait = 0;
        EXPECT_TRUE(service().openUserTransferLease(alice, QString::fromLatin1(direction), 1,
                                                    QStringLiteral("nginx_download"), QStringLiteral("k"), pid, &id,
                                                    &rate, &err, &wait, &reason))
            << err.toStdString();
        return id;
    }
    // The 64-bit start value makes the sum 64-bit as well, although the steps are plain ints.
    qint64 slept() const { return std::accumulate(sleeps.begin(), sleeps.end(), qint64(0)); }
    // Also true when nothing was slept, so it proves something only together with a check of the
    // sum or the number of steps.
    bool stepsAtMost250() const
    {
        return std::all_of(sleeps.begin(), sleeps.end(), [](int ms) { return ms >= 1 && ms <= 250; });
    }
};

TEST_F(Pacing, NoByteRuleMeansNoWaitAndNoRow)
{
    // The only rule counts requests, which leaves the pacer no byte rate to work with.
    addRule({"R", "upload", "requests", 1, 1});
    // Another connection's lock would make any transaction fail: none is opened.
    zulvas_test::TestSql other(config.dbPath);
    QSqlQuery lock(other.db());
    // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first write.
    ASSERT_TRUE(lock.exec(QStringLiteral("BEGIN IMMEDIATE")));
    // With no busy timeout a blocked statement fails straight away instead of waiting for the
    // lock.
    seed.exec(QStringLiteral("PRAGMA busy_timeout=0"));
    QString err;
    EXPECT_TRUE(paceSystem("upload", kMiB, {}, &err)) << err.toStdString();
    lock.exec(QStringLiteral("ROLLBACK"));
    EXPECT_EQ(rows("rate_limit_schedule"), 0);
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(Pacing, QuantumBounds)
{
    addRule({"U", "upload", "bytes", 8 * kMiB, 1});
    QString err;
    // The allowed range is 1 to 8388608 bytes, which is 8 MiB. The last bad value is one byte over
    // it.
    for (qint64 bad : {qint64(0), qint64(-1), qint64(8388609)}) {
        EXPECT_FALSE(paceSystem("upload", bad, {}, &err)) << bad;
        EXPECT_EQ(err, QStringLiteral("rate_limit_pacing_quantum_invalid"));
    }
    EXPECT_EQ(rows("rate_limit_schedule"), 0);
    // The largest quantum at 8 MiB a second takes exactly one second.
    EXPECT_TRUE(paceSystem("upload", 8388608, {}, &err)) << err.toStdString();
    EXPECT_EQ(scheduleEnd("U"), now + 1000);
}

// Each call waits for the start of its own slot, not for its end. The first slot runs from 0 to
// 250 ms, so the second call sleeps 250 ms and returns while its slot, 250 to 500 ms, is only
// beginning.
TEST_F(Pacing, EachQuantumTakesItsSlotAndTheNextWaitsForIt)
{
    addRule({"U", "upload", "bytes", kMiB, 1});
    const qint64 start = now;
    EXPECT_TRUE(paceSystem("upload", 262144));
    EXPECT_EQ(scheduleEnd("U"), start + 250);
    EXPECT_TRUE(sleeps.empty()) << "an idle schedule starts now";
    EXPECT_TRUE(paceSystem("upload", 262144));
    EXPECT_EQ(sleeps, (std::vector<int>{250}));
    EXPECT_EQ(scheduleEnd("U"), start + 500);
    EXPECT_EQ(now, start + 250);
}

// BUSY is free in 2000 ms and IDLE right now. Both start at the later time, and each then adds its
// own duration: 262144 bytes take 250 ms at 1 MiB a second and 125 ms at 2 MiB a second.
TEST_F(Pacing, EveryScheduleStartsAtTheLatestCandidate)
{
    addRule({"BUSY", "upload", "bytes", kMiB, 1});
    addRule({"IDLE", "upload", "bytes", 2 * kMiB, 1});
    const qint64 start = now;
    seed.exec(QStringLiteral("INSERT INTO rate_limit_schedule(corp_id, tenant_id, policy_id, subject_bucket, "
                             "direction, next_available_at_ms, updated_at) VALUES('C1', ?, 'BUSY', 'shared', 'upload', "
                             "?, 1)"),
              {tenant, start + 2000});
    // The word send is an alias, so the upload rules and their schedules are used.
    EXPECT_TRUE(paceSystem("send", 262144));
    EXPECT_EQ(scheduleEnd("BUSY"), start + 2000 + 250);
    EXPECT_EQ(scheduleEnd("IDLE"), start + 2000 + 125);
    EXPECT_EQ(slept(), 2000);
    EXPECT_TRUE(stepsAtMost250());
    // 2000 ms in steps of 250 ms make exactly eight, with no short step at the end.
    EXPECT_EQ(sleeps.size(), 8u);
}

// The slot is written before the wait for it begins. A cancel during the wait therefore leaves the
// schedule moved on, while a cancel before the reservation leaves it alone.
TEST_F(Pacing, CancelDuringTheSlotWaitKeepsTheReservation)
{
    addRule({"U", "upload", "bytes", kMiB, 1});
    seed.exec(QStringLiteral("INSERT INTO rate_limit_schedule(corp_id, tenant_id, policy_id, subject_bucket, "
                             "direction, next_available_at_ms, updated_at) VALUES('C1', ?, 'U', 'shared', 'upload', ?, "
                             "1)"),
              {tenant, now + 1000});
    int asked = 0;
    QString err;
    // The first question comes before the reservation, the second before the first step, and the
    // third answers false, so just one step is slept.
    EXPECT_FALSE(paceSystem("upload", kMiB, [&asked] { return ++asked < 3; }, &err));
    EXPECT_EQ(err, QStringLiteral("rate_limit_transfer_cancelled"));
    EXPECT_EQ(sleeps, (std::vector<int>{250})) << "asked before the reservation, then before each step";
    // The slot starts at 1000 ms, when the schedule is free, and 1 MiB takes another 1000 ms.
    EXPECT_EQ(scheduleEnd("U"), kStartMs + 2000);

    asked = 0;
    EXPECT_FALSE(paceSystem("upload", kMiB, [] { return false; }, &err));
    EXPECT_EQ(err, QStringLiteral("rate_limit_transfer_cancelled"));
    EXPECT_EQ(scheduleEnd("U"), kStartMs + 2000) << "cancelled before anything was reserved";
}

TEST_F(Pacing, AProxyLeaseOfTheSameDirectionHoldsPacingUntilItEnds)
{
    addRule({"U", "upload", "bytes", kMiB, 1});
    addRule({"D", "download", "bytes", kMiB, 1});
    const QString lease = openLease("download");
    now += 2000;  // the lease's own reservation is over; only the lease itself blocks

    EXPECT_TRUE(paceSystem("xfer", 1024)) << "uploads pace apart from download leases";
    EXPECT_TRUE(sleeps.empty());

    // The proxy's marker appears while the pacer waits: the lease is released and pacing goes on.
    QString marker;
    // The step is already in the list when this runs, so the marker is written during the third
    // sleep and found by the check that follows it.
    onSleep = [&] {
        if (sleeps.size() == 3)
            marker = writeMarker(lease);
    };
    QString err;
    EXPECT_TRUE(paceSystem("recv", 1024, {}, &err)) << err.toStdString();
    EXPECT_EQ(sleeps, (std::vector<int>{250, 250, 250}));
    EXPECT_EQ(leaseState(lease), QStringLiteral("released/nginx_request_completed"));
    // Once the lease has been released the marker has done its work and is deleted.
    EXPECT_FALSE(QFileInfo::exists(marker));
}

TEST_F(Pacing, APacerWaitsOutAStaleLeaseAndCanGiveUp)
{
    addRule({"D", "download", "bytes", kMiB, 1});
    // A front worker that died without a completion event or marker: only the lease's expiry ends it.
    QProcess owner;
    owner.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    ASSERT_TRUE(owner.waitForStarted());
    // Opened while the owner is still running, so the lease starts out with a real process behind
    // it.
    const QString lease = openLease("download", owner.processId());
    owner.kill();
    // Reaps the owner, so its pid is really gone. Even that does not end the lease, as the
    // cancelled call below shows.
    owner.waitForFinished();
    now += 2000;

    int asked = 0;
    QString err;
    EXPECT_FALSE(paceSystem("download", 1024, [&asked] { return ++asked < 3; }, &err));
    EXPECT_EQ(err, QStringLiteral("rate_limit_transfer_cancelled"));
    EXPECT_EQ(leaseState(lease), QStringLiteral("active/"));
    // This is the end that opening the lease left behind. A slot taken by the pacer would have
    // begun at kStartMs + 2000 or later.
    EXPECT_EQ(scheduleEnd("D"), kStartMs - 62) << "nothing reserved while the lease stands";

    // The hook below counts steps by the size of this list, so the step of the cancelled call must
    // go first.
    sleeps.clear();
    const qint64 endsAt = number(QStringLiteral("SELECT expires_at FROM rate_limit_transfer_lease WHERE lease_id=?"),
                                 {lease});
    // Jumps the clock during the second sleep to 301 s past the expiry, the first whole second
    // that counts as overdue. The expiry is in seconds and the clock in milliseconds, hence the
    // factor 1000.
    onSleep = [&] {
        if (sleeps.size() == 2)
            now = (endsAt + 301) * 1000;
    };
    EXPECT_TRUE(paceSystem("download", 1024, {}, &err)) << err.toStdString();
    EXPECT_EQ(sleeps, (std::vector<int>{250, 250}));
    EXPECT_EQ(leaseState(lease), QStringLiteral("expired/lease_overdue"));
}

TEST_F(Pacing, AFailedScheduleWriteLeavesEveryScheduleAsItWas)
{
    addRule({"A", "upload", "bytes", kMiB, 1});
    addRule({"B", "upload", "bytes", kMiB, 1});
    // An end of 5 ms lies long in the past, so A is free to take a slot, and any new value written
    // to it would be easy to tell apart.
    seed.exec(QStringLiteral("INSERT INTO rate_limit_schedule(corp_id, tenant_id, policy_id, subject_bucket, "
                             "direction, next_available_at_ms, updated_at) VALUES('C1', ?, 'A', 'shared', 'upload', 5, "
                             "1)"),
              {tenant});
    // In SQLite, RAISE(ABORT) undoes only the failing statement and leaves the transaction open. A
    // returns to 5 only if the service rolls the whole transaction back.
    seed.exec(QStringLiteral("CREATE TRIGGER refuse_b BEFORE INSERT ON rate_limit_schedule WHEN NEW.policy_id='B' "
                             "BEGIN SELECT RAISE(ABORT, 'no b'); END"));
    QString err;
    EXPECT_FALSE(paceSystem("upload", 1024, {}, &err));
    EXPECT_TRUE(err.startsWith(QLatin1String("rate_limit_schedule_upsert_failed:"))) << err.toStdString();
    EXPECT_EQ(scheduleEnd("A"), 5) << "the first schedule's new end was rolled back";
    EXPECT_TRUE(sleeps.empty());

    // The trigger goes first, so that the next failure comes from the missing table alone. It
    // shows up when the schedules are read, before a write is tried, hence the other error code.
    seed.exec(QStringLiteral("DROP TRIGGER refuse_b"));
    seed.exec(QStringLiteral("ALTER TABLE rate_limit_schedule RENAME TO moved"));
    EXPECT_FALSE(paceSystem("upload", 1024, {}, &err));
    EXPECT_TRUE(err.startsWith(QLatin1String("rate_limit_schedule_query_failed:"))) << err.toStdString();
}

// Exclusive rules keep one schedule for each subject, so the ends are looked up under the keys
// node:node-b and user:alice instead of the shared one.
TEST_F(Pacing, EntryPointsAndRefusals)
{
    addRule({"N", "crossNode", "bytes", kMiB, 1, "node", "node-b", "exclusive"});
    addRule({"U", "download", "bytes", kMiB, 1, "user", "alice", "exclusive"});
    QString err;
    VyrnRateLimitService s = service();
    EXPECT_TRUE(s.paceNode(QStringLiteral("C1"), QStringLiteral("node-b"), 1024, {}, &err)) << err.toStdString();
    // 1024 bytes at 1 MiB a second take a little under 1 ms. Durations are rounded up, so even a
    // small quantum moves the schedule on.
    EXPECT_EQ(scheduleEnd("N", QStringLiteral("node:node-b")), now + 1);
    EXPECT_TRUE(s.paceUser(alice, QStringLiteral("download"), 1024, {}, &err)) << err.toStdString();
    EXPECT_EQ(scheduleEnd("U", QStringLiteral("user:alice")), now + 1);
    EXPECT_FALSE(s.paceNode(QStringLiteral("C9"), QStringLiteral("node-b"), 1024, {}, &err));
    EXPECT_EQ(err, QStringLiteral("corp_not_found"));
    EXPECT_FALSE(s.paceUser(AuthUser(), QStringLiteral("download"), 1024, {}, &err));
    EXPECT_EQ(err, QStringLiteral("missing_tenant_id"));
    // A corp id of blanks only counts as missing and gives the same code as a user without a
    // tenant.
    EXPECT_FALSE(s.paceSystem(tenant, QStringLiteral(" "), QStringLiteral("upload"), 1024, QString(), {}, &err));
    EXPECT_EQ(err, QStringLiteral("missing_tenant_id"));
    EXPECT_FALSE(s.paceSystem(tenant, QStringLiteral("C1"), QStringLiteral("sideways"), 1024, QString(), {}, &err));
    EXPECT_EQ(err, QStringLiteral("bad_rate_limit_direction"));

    // A schedule at the end of time cannot take another slot; nothing is written.
    seed.exec(QStringLiteral("UPDATE rate_limit_schedule SET next_available_at_ms=9223372036854775000"));
    // 1 MiB needs 1000 ms more, but only 807 are left below the largest 64-bit value. The sum must
    // be refused before it is formed, or it would overflow.
    EXPECT_FALSE(s.paceUser(alice, QStringLiteral("download"), kMiB, [] { return true; }, &err));
    EXPECT_EQ(err, QStringLiteral("rate_limit_schedule_value_invalid"));
    EXPECT_EQ(scheduleEnd("U", QStringLiteral("user:alice")), 9223372036854775000LL);
}

}  // namespace

}  // namespace rate_limit_pacing_test
