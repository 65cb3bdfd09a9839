// Transfer leases on a test clock with real marker files: the granted rate and the reserved schedule time, the
// one-active-lease rule and what ends a stale lease (markers, a long overdue end; never the front worker's pid,
// whether that process lives, has ended or is of another pid namespace), busy schedules, release with and without
// handing time back, and refusals that write nothing.
#include "db/vyrn_server_instance.h"
#include "support/test_sql.h"
#include "unit/policy/rate_limit_fixture.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlQuery>

#include <unistd.h>

namespace {

using zulvas_test::RateLimitTest;

constexpr qint64 kMiB = 1024 * 1024;

// The results of one open call. The -1 defaults tell a value the service left alone from a real 0,
// which as a rate means unlimited.
struct Opened {
    bool ok = false;
    QString id;
    qint64 rate = -1;
    QString err;
    qint64 wait = -1;
    QString reason;
};

// A child process that lives until it is killed; killed and reaped by kill().
class Child {
public:
    Child()
    {
        proc.start(QStringLiteral("sleep"), {QStringLiteral("60")});
        // The pid is known once the process has started, so the constructor waits for that.
        proc.waitForStarted();
    }
    ~Child() { kill(); }
    qint64 pid() const { return proc.processId(); }
    void kill()
    {
        if (proc.state() != QProcess::NotRunning) {
            proc.kill();
            // Waiting reaps the process, so its pid is no longer held by a zombie when kill()
            // returns. The state check above makes a second call, such as the one from the
            // destructor, do nothing.
            proc.waitForFinished();
        }
    }

private:
    QProcess proc;
};

class Leases : public RateLimitTest {
protected:
    // Opens a lease through a service made for this one call, so no service object lives on
    // between two opens. The default owner is this test process under the key "nginx:1"; tests
    // about pids or request markers pass their own.
    Opened open(const AuthUser& user, const char* direction, qint64 expected, qint64 pid = ::getpid(),
                const QString& ownerKey = QStringLiteral("nginx:1"))
    {
        Opened o;
        o.ok = service().openUserTransferLease(user, QString::fromLatin1(direction), expected,
                                               QStringLiteral("nginx_upload"), ownerKey, pid, &o.id, &o.rate, &o.err,
                                               &o.wait, &o.reason);
        return o;
    }
    // Releases with the reason that leaseState() later shows. A delivered count of 0 or more hands
    // back the unused time, while -1 means the count is unknown. *err is overwritten on success
    // too, so one string can serve several calls.
    bool release(const QString& id, qint64 delivered, QString* err = nullptr)
    {
        QString e;
        const bool ok = service().releaseTransferLease(id, QStringLiteral("nginx_transfer_complete"), &e, delivered);
        if (err)
            *err = e;
        return ok;
    }
    // Lists the reservations as policy:bucket:direction:limit:window:from:until, joined by commas.
    // Both times are offsets from the present value of now, so a test has to read them before it
    // moves the clock. The inner ORDER BY sets the order of the rows that group_concat joins.
    QString reservations()
    {
        return cell(QStringLiteral("SELECT group_concat(policy_id || ':' || subject_bucket || ':' || direction || ':' "
                                   "|| limit_value || ':' || window_seconds || ':' || (reserved_from_ms - ?) || ':' || "
                                   "(reserved_until_ms - ?), ',') FROM (SELECT * FROM rate_limit_transfer_reservation "
                                   "ORDER BY policy_id)"),
                    {now, now})
            .toString();
    }
    // The second in which each test starts. It stays fixed when now moves.
    const qint64 nowS = kStartMs / 1000;
};

// The basic grant: 4 MiB at 1 MiB/s takes 4000 ms, so the schedule ends 4000 ms from now and the
// reservation covers offsets 0 to 4000.
TEST_F(Leases, UploadLeaseReservesItsBytesAtTheRuleRate)
{
    addRule({"U", "upload", "bytes", kMiB, 1});
    const Opened o = open(alice, "upload", 4 * kMiB);
    ASSERT_TRUE(o.ok) << o.err.toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^RL[0-9A-F]{32}$")).match(o.id).hasMatch()) << o.id.toStdString();
    EXPECT_EQ(o.rate, kMiB);
    EXPECT_EQ(scheduleEnd("U"), now + 4000);
    EXPECT_EQ(reservations(), QStringLiteral("U:shared:upload:%1:1:0:4000").arg(kMiB));
    // expires_at is the end of the slot rounded up to whole seconds: 1700000040345 + 4000 ms ends
    // at 1700000044.345 s, which is stored as 1700000045. The two other times are the current
    // second, rounded down.
    EXPECT_EQ(cell(QStringLiteral("SELECT corp_id || '|' || tenant_id || '|' || direction || '|' || owner_type || '|' "
                                  "|| owner_key || '|' || owner_process_id || '|' || expected_bytes || '|' || "
                                  "bytes_per_second || '|' || state || '|' || expires_at || '|' || created_at || '|' "
                                  "|| updated_at FROM rate_limit_transfer_lease WHERE lease_id=?"),
                   {o.id})
                  .toString(),
              QStringLiteral("C1|%1|upload|nginx_upload|nginx:1|%2|%3|%4|active|%5|%6|%6")
                  .arg(tenant)
                  .arg(::getpid())
                  .arg(4 * kMiB)
                  .arg(kMiB)
                  .arg((now + 4000 + 999) / 1000)
                  .arg(nowS));
    // The identity names the server instance that granted the lease, not the process behind the
    // pid.
    EXPECT_EQ(cell(QStringLiteral("SELECT owner_process_identity FROM rate_limit_transfer_lease")).toString(),
              QStringLiteral("granted-by:") + vyrnThisProcess().instanceId);
    EXPECT_TRUE(QFileInfo(markerDir()).isDir()) << "the marker directory is made for the proxy";
}

// The transfer gets the lowest rate among the matching rules, yet each schedule moves by the time
// its own rule needs. 1 MiB takes 500 ms at 2 MiB/s and 2000 ms at 512 KiB/s. The exclusive rule
// keeps its schedule in a bucket per user, here "user:alice".
TEST_F(Leases, SeveralRulesEachAdvanceByTheirOwnSlot)
{
    addRule({"FAST", "upload", "bytes", 2 * kMiB, 1});
    addRule({"SLOW", "upload", "bytes", 512 * 1024, 1, "all", "", "exclusive"});
    const Opened o = open(alice, "upload", kMiB);
    ASSERT_TRUE(o.ok) << o.err.toStdString();
    EXPECT_EQ(o.rate, 512 * 1024);
    EXPECT_EQ(scheduleEnd("FAST"), now + 500);
    EXPECT_EQ(scheduleEnd("SLOW", QStringLiteral("user:alice")), now + 2000);
    EXPECT_EQ(rows("rate_limit_transfer_reservation"), 2);
}

// A download's slot is moved back by the time of a 64 KiB piece, so it runs from -63 to -63 + 1000
// = 937 ms. The schedule ends at 937 as well and not at 1000.
TEST_F(Leases, DownloadStartsOneSmallSlotBeforeNow)
{
    addRule({"D", "download", "bytes", kMiB, 1});
    const Opened o = open(alice, "download", kMiB);
    ASSERT_TRUE(o.ok) << o.err.toStdString();
    // 64 KiB at 1 MiB/s take 62.5 ms, rounded up.
    EXPECT_EQ(reservations(), QStringLiteral("D:shared:download:%1:1:-63:937").arg(kMiB));
    EXPECT_EQ(scheduleEnd("D"), now + 937);
    EXPECT_EQ(cell(QStringLiteral("SELECT direction FROM rate_limit_transfer_lease")).toString(),
              QStringLiteral("download"));
}

TEST_F(Leases, WithoutAByteRuleTheTransferIsUnlimitedAndWritesNothing)
{
    // Neither rule fits: the first is for uploads but counts requests, the second counts bytes but
    // for downloads. If either were applied by mistake, its tiny limit would show in the rate.
    addRule({"R", "upload", "requests", 1, 60});
    addRule({"D", "download", "bytes", 1, 1});
    const Opened o = open(alice, "upload", 4 * kMiB);
    ASSERT_TRUE(o.ok) << o.err.toStdString();
    EXPECT_EQ(o.rate, 0);
    // An unlimited transfer still gets an id of the normal form, so its completion can be reported
    // like that of a paced one.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^RL[0-9A-F]{32}$")).match(o.id).hasMatch());
    EXPECT_EQ(rows("rate_limit_transfer_lease") + rows("rate_limit_schedule") + rows("rate_limit_transfer_reservation"),
              0);
    EXPECT_TRUE(open(alice, "upload", 1).ok) << "unlimited transfers never hold the tenant's lease";
    EXPECT_TRUE(release(o.id, -1)) << "its completion event is a no-op";
}

// The lease is held per tenant and not per user: bob is refused because of alice's upload. "send"
// falls under the upload lease and "recv" under the download lease.
TEST_F(Leases, OneActiveLeasePerTenantAndPacingDirection)
{
    addRule({"U", "upload", "bytes", kMiB, 1});
    addRule({"N", "crossNode", "bytes", kMiB, 1, "node", "node-b"});
    addRule({"D", "download", "bytes", kMiB, 1});
    ASSERT_TRUE(open(alice, "upload", kMiB).ok);
    // The slot of 1 MiB ended 1000 ms after the start, so the refusals below can come from the
    // active lease alone and not from a busy schedule.
    now += 5000;  // every schedule is free again

    Opened second = open(bob, "send", 10);
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.err, QStringLiteral("policy_rate_limited"));
    EXPECT_EQ(second.reason, QStringLiteral("active_lease"));
    // An active lease has no known end to wait for, so the caller is told a fixed 250 ms, unlike a
    // busy schedule, which reports the time left.
    EXPECT_EQ(second.wait, 250);
    EXPECT_TRUE(second.id.isEmpty());

    // A peer's chunk pull paces as an upload of the same tenant.
    Opened pull;
    EXPECT_FALSE(service().openNodeTransferLease(QStringLiteral("C1"), QStringLiteral("node-b"), 10,
                                                 QStringLiteral("pull:1"), ::getpid(), &pull.id, &pull.rate, &pull.err,
                                                 &pull.wait, &pull.reason));
    EXPECT_EQ(pull.reason, QStringLiteral("active_lease"));
    EXPECT_TRUE(open(bob, "recv", 10).ok) << "downloads have a lease of their own";
    EXPECT_EQ(rows("rate_limit_transfer_lease"), 2);
    // One reservation for alice's upload under U and one for bob's download under D. The rule N is
    // for a node and takes no part in a user's transfer, and the two refused opens added nothing.
    EXPECT_EQ(rows("rate_limit_transfer_reservation"), 2);
}

// The same rule seen from the other side: the node's pull comes first and blocks the user's
// upload. Its row says "upload", although the node rule has the direction crossNode.
TEST_F(Leases, NodePullTakesTheUploadLeaseFirst)
{
    addRule({"U", "upload", "bytes", kMiB, 1});
    addRule({"N", "crossNode", "bytes", kMiB, 1, "node", "node-b"});
    Opened pull;
    ASSERT_TRUE(service().openNodeTransferLease(QStringLiteral("C1"), QStringLiteral("node-b"), 10,
                                                QStringLiteral("pull:1"), ::getpid(), &pull.id, &pull.rate, &pull.err,
                                                &pull.wait, &pull.reason))
        << pull.err.toStdString();
    EXPECT_EQ(cell(QStringLiteral("SELECT owner_type || '|' || direction FROM rate_limit_transfer_lease")).toString(),
              QStringLiteral("nginx_node_transfer|upload"));
    EXPECT_EQ(open(alice, "upload", 10).reason, QStringLiteral("active_lease"));
    // An unknown corp is reported as such even while a lease is active for C1.
    EXPECT_FALSE(service().openNodeTransferLease(QStringLiteral("C9"), QStringLiteral("node-b"), 10,
                                                 QStringLiteral("pull:2"), ::getpid(), &pull.id, &pull.rate, &pull.err,
                                                 &pull.wait, &pull.reason));
    EXPECT_EQ(pull.err, QStringLiteral("corp_not_found"));
}

// Each case opens a lease, adds one piece of evidence and lets bob ask for the same lease. Either
// the evidence ends the first lease, and bob's open succeeds, or the lease stays active and blocks
// him.
TEST_F(Leases, WhatEndsTheActiveLease)
{
    addRule({"U", "upload", "bytes", kMiB, 1});
    const QString requestId = QStringLiteral("RQ0123456789abcdef0123456789abcdef");
    enum class Evidence { LeaseMarker, RequestMarker, OwnerKilled, PidReused, Overdue, EmptyMarker, OldMarker,
                          UpperCaseRequest, SymlinkMarker, AliveOwner };
    struct Case {
        const char* name;
        Evidence evidence;
        const char* outcome;  // state/reason of the first lease; "" = still blocking
    } cases[] = {
        {"lease marker", Evidence::LeaseMarker, "released/nginx_request_completed"},
        {"request marker", Evidence::RequestMarker, "released/nginx_request_ended"},
        {"owner killed", Evidence::OwnerKilled, ""},
        {"pid reused", Evidence::PidReused, ""},
        {"overdue", Evidence::Overdue, "expired/lease_overdue"},
        {"empty marker", Evidence::EmptyMarker, ""},
        {"marker older than the lease", Evidence::OldMarker, ""},
        {"upper-case request id", Evidence::UpperCaseRequest, ""},
        {"symbolic link marker", Evidence::SymlinkMarker, ""},
        {"owner alive", Evidence::AliveOwner, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without leases, schedules or markers. Leftovers would decide the next
        // case: an active lease or a busy schedule would refuse the first open. Deleting the
        // leases also deletes their reservations, on which the count of 2 further down rests.
        seed.exec(QStringLiteral("DELETE FROM rate_limit_transfer_lease"));
        seed.exec(QStringLiteral("DELETE FROM rate_limit_schedule"));
        QDir(markerDir()).removeRecursively();
        now = kStartMs;
        Child child;
        // The upper-case case uses the same spelling in the owner key and in the marker name, so
        // it is the form of the request id that disqualifies the marker and not a mismatch between
        // the two.
        const QString ownerKey = c.evidence == Evidence::UpperCaseRequest
                                     ? QStringLiteral("nginx:RQ0123456789ABCDEF0123456789ABCDEF")
                                     : QStringLiteral("nginx:") + requestId;
        const Opened first = open(alice, "upload", kMiB, child.pid(), ownerKey);
        ASSERT_TRUE(first.ok) << first.err.toStdString();
        // The first slot is 1000 ms long, so after 2000 ms the schedule is free and a refusal must
        // come from the lease.
        now += 2000;
        QString marker;
        switch (c.evidence) {
        case Evidence::LeaseMarker:
            marker = writeMarker(first.id);
            break;
        case Evidence::RequestMarker:
            // A request marker 30 days older than the lease still ends it, while a lease marker
            // has to be no older than the lease, as the OldMarker case shows.
            marker = writeMarker(requestId, "x", nowS - 86400 * 30);  // any age counts
            break;
        case Evidence::OwnerKilled:
            // The row keeps the pid of a process that has now ended, and the lease must go on
            // blocking all the same.
            child.kill();
            break;
        case Evidence::PidReused:
            // Stores an identity that does not belong to the process with this pid, as if the pid
            // had passed to another one. The lease must not end because of that.
            seed.exec(QStringLiteral("UPDATE rate_limit_transfer_lease SET owner_process_identity='linux-proc-start:x:1'"));
            break;
        case Evidence::Overdue:
            // The lease ends at 1700000041.345 s, stored as 1700000042. The clock now reads
            // 1700000343, so it is 301 s overdue and just past the limit of 300 s.
            now += 301 * 1000;  // expires_at lies more than 300 s in the past
            break;
        case Evidence::EmptyMarker:
            // An empty file is no evidence. writeMarker() puts "done" and a line end in by
            // default, so this case has to ask for no content.
            marker = writeMarker(first.id, QByteArray());
            break;
        case Evidence::OldMarker:
            // One second before the lease was created, which is the smallest difference in whole
            // seconds.
            marker = writeMarker(first.id, "x", nowS - 1);
            break;
        case Evidence::UpperCaseRequest:
            marker = writeMarker(QStringLiteral("RQ0123456789ABCDEF0123456789ABCDEF"));
            break;
        case Evidence::SymlinkMarker: {
            // The target is a regular file with content and a recent time, so the link itself is
            // the one thing that disqualifies this marker.
            const QString target = writeMarker(QStringLiteral("target"));
            marker = markerDir() + QLatin1Char('/') + first.id + QStringLiteral(".log");
            ASSERT_TRUE(QFile::link(target, marker));
            break;
        }
        case Evidence::AliveOwner:
            break;
        }
        const Opened second = open(bob, "upload", 10);
        if (*c.outcome) {
            EXPECT_TRUE(second.ok) << second.err.toStdString();
            EXPECT_EQ(leaseState(first.id), QString::fromLatin1(c.outcome));
            // The stale lease is closed at the time of the open that found it, not at the time of
            // the marker or of its planned end.
            EXPECT_EQ(number(QStringLiteral("SELECT released_at FROM rate_limit_transfer_lease WHERE lease_id=?"),
                             {first.id}),
                      now / 1000);
            if (!marker.isEmpty()) {
                EXPECT_FALSE(QFileInfo::exists(marker)) << "the marker that ended the lease is deleted";
            }
            // One reservation belongs to the ended lease and one to bob's new lease. Ending a
            // lease through evidence hands no schedule time back.
            EXPECT_EQ(rows("rate_limit_transfer_reservation"), 2) << "the ended lease keeps its reservation";
        } else {
            EXPECT_FALSE(second.ok);
            EXPECT_EQ(second.reason, QStringLiteral("active_lease"));
            EXPECT_EQ(leaseState(first.id), QStringLiteral("active/"));
            if (!marker.isEmpty()) {
                // The link is tested by itself because exists() follows it to its target.
                EXPECT_TRUE(QFileInfo(marker).isSymLink() || QFileInfo::exists(marker)) << "the marker stays";
            }
        }
    }
}

// What a lease's front worker process is, here, must not matter: the same lease stands or ends the same way for a
// worker of this process's namespace that lives, one that has ended, pid 1 of another namespace and a pid that
// cannot exist on this host.
TEST_F(Leases, ALeaseRestsOnItsEventsMarkersAndExpiryWhateverItsFrontsPid)
{
    addRule({"U", "upload", "bytes", kMiB, 1});
    enum class Transfer { Live, LivePastItsEnd, FinishedByEvent, FinishedByMarker, FrontDiedBeforeExpiry,
                          FrontDiedPastExpiry };
    struct Case {
        const char* name;
        Transfer transfer;
        const char* outcome;  // state/reason of the lease once the next transfer asks; "" = still blocking
    } cases[] = {
        {"live transfer", Transfer::Live, ""},
        {"live transfer, 300 s past its end", Transfer::LivePastItsEnd, ""},
        {"finished, its completion event came", Transfer::FinishedByEvent, "released/nginx_transfer_complete"},
        {"finished, its event lost, the marker left", Transfer::FinishedByMarker, "released/nginx_request_completed"},
        {"front died, the lease not yet expired", Transfer::FrontDiedBeforeExpiry, ""},
        {"front died, the lease expired", Transfer::FrontDiedPastExpiry, "expired/lease_overdue"},
    };
    Child ended;
    // The pid has to be read before the kill, since QProcess reports 0 once the process has ended.
    const qint64 endedPid = ended.pid();
    ended.kill();
    const struct {
        const char* name;
        qint64 pid;
    } fronts[] = {
        {"a live worker here", qint64(::getpid())},
        {"an ended worker here", endedPid},
        {"pid 1 of another namespace", 1},
        {"a pid no process here can have", 4294967296LL},
    };
    for (const Case& c : cases) {
        for (const auto& front : fronts) {
            SCOPED_TRACE(std::string(c.name) + ", " + front.name);
            seed.exec(QStringLiteral("DELETE FROM rate_limit_transfer_lease"));
            seed.exec(QStringLiteral("DELETE FROM rate_limit_schedule"));
            QDir(markerDir()).removeRecursively();
            now = kStartMs;
            const Opened first = open(alice, "upload", kMiB, front.pid);
            ASSERT_TRUE(first.ok) << first.err.toStdString();
            const qint64 endsAt = number(
                QStringLiteral("SELECT expires_at FROM rate_limit_transfer_lease WHERE lease_id=?"), {first.id});
            // expires_at is in whole seconds and rounded up, so one second more is past the slot's
            // real end: it ends at 1700000041.345 and the clock reads 1700000043.
            now = (endsAt + 1) * 1000;  // past the end at the granted rate: the schedule is free again
            switch (c.transfer) {
            case Transfer::Live:
            case Transfer::FrontDiedBeforeExpiry:
                break;
            case Transfer::LivePastItsEnd:
                // Exactly 300 s past the end still counts as live; the FrontDiedPastExpiry case,
                // one second later, is the first that is overdue. The two cases together pin the
                // limit down.
                now = (endsAt + 300) * 1000;
                break;
            case Transfer::FinishedByEvent:
                // The event releases the lease before bob asks, so his open finds no active lease
                // and the reason stays the one from the completion.
                ASSERT_TRUE(release(first.id, -1));
                break;
            case Transfer::FinishedByMarker:
                writeMarker(first.id);
                break;
            case Transfer::FrontDiedPastExpiry:
                now = (endsAt + 301) * 1000;
                break;
            }
            // Bob uses another owner key, so the two leases differ in their request while the
            // front's pid is the same.
            const Opened second = open(bob, "upload", 10, front.pid, QStringLiteral("nginx:2"));
            EXPECT_EQ(leaseState(first.id), QString::fromLatin1(*c.outcome ? c.outcome : "active/"));
            EXPECT_EQ(second.ok, *c.outcome != 0) << second.err.toStdString();
            if (!*c.outcome) {
                EXPECT_EQ(second.reason, QStringLiteral("active_lease"));
            }
            EXPECT_EQ(cell(QStringLiteral("SELECT owner_process_id || '|' || owner_process_identity FROM "
                                          "rate_limit_transfer_lease WHERE lease_id=?"),
                           {first.id})
                          .toString(),
                      QStringLiteral("%1|granted-by:%2").arg(front.pid).arg(vyrnThisProcess().instanceId))
                << "the pid is kept for the operator, with the server that granted the lease";
        }
    }
}

// The open checks the lease first and the schedule second, in one transaction. Here the marker
// would end the old lease, but the schedule is busy for 1000 - 100 = 900 ms more and the refusal
// undoes the release. The marker has to survive that: if it were deleted before the commit, the
// lease would be active again with nothing left to end it early.
TEST_F(Leases, ARolledBackOpenKeepsTheMarkerThatEndedTheOldLease)
{
    addRule({"U", "upload", "bytes", kMiB, 1});
    const Opened first = open(alice, "upload", kMiB);
    ASSERT_TRUE(first.ok);
    const QString marker = writeMarker(first.id);
    now += 100;  // the schedule is still busy: the open is refused after the lease check
    const Opened second = open(bob, "upload", 10);
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.reason, QStringLiteral("administrator_schedule"));
    EXPECT_EQ(second.wait, 900);
    EXPECT_TRUE(QFileInfo::exists(marker));
    EXPECT_EQ(leaseState(first.id), QStringLiteral("active/")) << "the release was rolled back with the refusal";
}

// With several busy schedules the wait runs to the latest end: A is free in 700 ms and B in 1500,
// so the caller is told 1500.
TEST_F(Leases, BusyScheduleRefusesWithTheWaitToItsEnd)
{
    addRule({"A", "upload", "bytes", kMiB, 1});
    addRule({"B", "upload", "bytes", kMiB, 1});
    seed.exec(QStringLiteral("INSERT INTO rate_limit_schedule(corp_id, tenant_id, policy_id, subject_bucket, "
                             "direction, next_available_at_ms, updated_at) VALUES('C1', ?, 'A', 'shared', 'upload', ?, "
                             "1), ('C1', ?, 'B', 'shared', 'upload', ?, 1)"),
              {tenant, now + 700, tenant, now + 1500});
    const Opened o = open(alice, "upload", kMiB);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.err, QStringLiteral("policy_rate_limited"));
    EXPECT_EQ(o.reason, QStringLiteral("administrator_schedule"));
    EXPECT_EQ(o.wait, 1500);
    EXPECT_EQ(rows("rate_limit_transfer_lease"), 0);
    // B's schedule ends exactly now, and an end equal to now counts as free.
    now += 1500;
    const Opened later = open(alice, "upload", kMiB);
    ASSERT_TRUE(later.ok) << later.err.toStdString();
    // A's old end lies 800 ms in the past. Counting on from there would give now + 200 and credit
    // idle time to the transfer.
    EXPECT_EQ(scheduleEnd("A"), now + 1000) << "a schedule that ended in the past starts from now";
}

// Walks one rule through refused counts and ids, a full return, a repeated release, a partial
// return and an unknown count. Each refused call must leave the lease active for the next step.
TEST_F(Leases, ReleaseHandsBackOnlyWhatItMayAndOnlyOnce)
{
    addRule({"U", "upload", "bytes", kMiB, 1});
    const qint64 start = now;
    Opened o = open(alice, "upload", 4 * kMiB);
    ASSERT_TRUE(o.ok);
    QString err;
    // One byte more than the lease expected is refused, and so is -2 below: -1 is the one negative
    // count with a meaning.
    EXPECT_FALSE(release(o.id, 4 * kMiB + 1, &err));
    EXPECT_EQ(err, QStringLiteral("rate_limit_transfer_delivered_bytes_invalid"));
    EXPECT_FALSE(release(o.id, -2, &err));
    EXPECT_EQ(err, QStringLiteral("rate_limit_transfer_delivered_bytes_invalid"));
    // The id is checked for its exact form: upper-case hex digits, 34 characters in all and the
    // prefix RL. Each of the first three entries breaks one of these, and the last is empty.
    for (const QString& bad : {o.id.toLower(), o.id.left(33), QStringLiteral("XX") + o.id.mid(2), QString()}) {
        EXPECT_FALSE(release(bad, -1, &err)) << bad.toStdString();
        EXPECT_EQ(err, QStringLiteral("bad_rate_limit_transfer_lease"));
    }
    EXPECT_EQ(leaseState(o.id), QStringLiteral("active/"));

    // Blanks around the id are trimmed before the form is checked.
    EXPECT_TRUE(release(QStringLiteral("  ") + o.id + QStringLiteral(" "), 0, &err)) << err.toStdString();
    EXPECT_EQ(leaseState(o.id), QStringLiteral("released/nginx_transfer_complete"));
    EXPECT_EQ(scheduleEnd("U"), start) << "nothing delivered: the whole slot comes back";
    // Holds the state and both times of the row. The clock moves on before the second release, so
    // a rewrite of the row would show in this text.
    const QString before = cell(QStringLiteral("SELECT group_concat(state || released_at || updated_at) FROM "
                                               "rate_limit_transfer_lease")).toString();
    now += 5000;
    EXPECT_TRUE(release(o.id, 0, &err)) << "a second release changes nothing";
    EXPECT_EQ(cell(QStringLiteral("SELECT group_concat(state || released_at || updated_at) FROM "
                                  "rate_limit_transfer_lease")).toString(),
              before);
    EXPECT_EQ(scheduleEnd("U"), start);

    // Part delivered: the schedule ends where those bytes end.
    o = open(alice, "upload", 4 * kMiB);
    ASSERT_TRUE(o.ok) << o.err.toStdString();
    // Half a MiB at 1 MiB/s takes 500 ms, so 3500 ms of the slot of 4000 come back.
    EXPECT_TRUE(release(o.id, kMiB / 2, &err)) << err.toStdString();
    EXPECT_EQ(scheduleEnd("U"), now + 500);

    // Unknown count, as the completion routes pass it: released, the reservation stays used.
    now += 1000;
    o = open(alice, "upload", 4 * kMiB);
    ASSERT_TRUE(o.ok) << o.err.toStdString();
    EXPECT_TRUE(release(o.id, -1, &err)) << err.toStdString();
    EXPECT_EQ(leaseState(o.id), QStringLiteral("released/nginx_transfer_complete"));
    EXPECT_EQ(scheduleEnd("U"), now + 4000);
}

// Time can be handed back while the schedule still ends where this lease's reservation ends. Once
// something has reserved behind it, moving the end back would overlap that later slot, so the
// release fails as a whole and the lease remains active.
TEST_F(Leases, ReleaseAfterTheScheduleMovedOnKeepsTheLease)
{
    addRule({"U", "upload", "bytes", kMiB, 1});
    const Opened o = open(alice, "upload", kMiB);
    ASSERT_TRUE(o.ok);
    // A pacing call reserved behind the lease (the lease itself does not block other tenants' schedules).
    seed.exec(QStringLiteral("UPDATE rate_limit_schedule SET next_available_at_ms=next_available_at_ms+250"));
    QString err;
    EXPECT_FALSE(release(o.id, 0, &err));
    EXPECT_EQ(err, QStringLiteral("rate_limit_schedule_adjust_conflict"));
    EXPECT_EQ(leaseState(o.id), QStringLiteral("active/"));
    // 1000 ms from the lease and 250 from the later reservation: the failed release took nothing
    // away.
    EXPECT_EQ(scheduleEnd("U"), now + 1250);

    // A known count needs the reservation to work out how much time to return. Without the row the
    // release is refused and not carried out without a return.
    seed.exec(QStringLiteral("DELETE FROM rate_limit_transfer_reservation"));
    EXPECT_FALSE(release(o.id, 10, &err));
    EXPECT_EQ(err, QStringLiteral("rate_limit_transfer_reservation_missing"));
    EXPECT_TRUE(release(o.id, -1, &err)) << "an unknown count needs no reservation";
}

// The completion of every download releases its rate lease; an unlimited transfer's id names no row and a released
// lease stays released, so neither may wait for the write lock another connection holds.
TEST_F(Leases, ReleaseOfNoActiveLeaseTakesNoWriteLock)
{
    addRule({"U", "upload", "bytes", kMiB, 1});
    const Opened released = open(alice, "upload", kMiB);
    ASSERT_TRUE(released.ok) << released.err.toStdString();
    ASSERT_TRUE(release(released.id, -1));
    // Releasing with -1 kept the slot of 1000 ms, so the clock has to pass it before the next
    // open.
    now += 1000;  // past the slot the released lease used
    const Opened active = open(alice, "upload", kMiB);
    ASSERT_TRUE(active.ok) << active.err.toStdString();
    // Well formed, so it passes the id check, but no row has this id, just as for an unlimited
    // transfer.
    const QString unlimited = QStringLiteral("RL") + QString(32, QLatin1Char('A'));

    // With no busy timeout a call that needs the lock fails at once, so the test shows whether the
    // lock was asked for and does not wait for it.
    QSqlQuery(db()).exec(QStringLiteral("PRAGMA busy_timeout=0"));
    {
        // A second connection to the same database file. The block ends the life of this handle
        // before removeDatabase(), which Qt requires, because a connection must not be removed
        // while it is still in use.
        QSqlDatabase holder = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("write-holder"));
        holder.setDatabaseName(config.dbPath);
        ASSERT_TRUE(holder.open());
        // BEGIN IMMEDIATE takes SQLite's write lock straight away, without a write, while other
        // connections can still read. That is what lets release() look up the lease under the held
        // lock.
        ASSERT_TRUE(QSqlQuery(holder).exec(QStringLiteral("BEGIN IMMEDIATE")));
        QString err;
        for (const QString& id : {unlimited, released.id}) {
            EXPECT_TRUE(release(id, -1, &err)) << id.toStdString() << ": " << err.toStdString();
        }
        // The counter-check: with an active lease the release does need the lock, which proves
        // that the lock was really held during the two calls above.
        EXPECT_FALSE(release(active.id, -1, &err)) << "an active lease is written under the lock";
        EXPECT_TRUE(err.startsWith(QStringLiteral("rate_limit_transfer_release_tx_begin_failed:"))) << err.toStdString();
        QSqlQuery(holder).exec(QStringLiteral("ROLLBACK"));
        holder.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("write-holder"));
    EXPECT_EQ(leaseState(active.id), QStringLiteral("active/"));
    // Once the lock is gone the same release succeeds, so the failed attempt left the lease fit
    // for a retry.
    EXPECT_TRUE(release(active.id, -1));
    EXPECT_EQ(leaseState(active.id), QStringLiteral("released/nginx_transfer_complete"));
}

// Goes from bad arguments through an unusable marker directory to a failure in the middle of the
// writes, and checks that no lease or schedule row is left behind.
TEST_F(Leases, RefusalsWriteNothing)
{
    addRule({"U", "upload", "bytes", 1, 1});
    struct Case {
        const char* name;
        qint64 tenantId;
        const char* corp;
        qint64 bytes;
        const char* ownerType;
        const char* ownerKey;
        qint64 pid;
        const char* err;
    } cases[] = {
        {"tenant", 0, "C1", 10, "t", "k", ::getpid(), "rate_limit_transfer_lease_input_invalid"},
        {"corp", tenant, " ", 10, "t", "k", ::getpid(), "rate_limit_transfer_lease_input_invalid"},
        {"bytes", tenant, "C1", 0, "t", "k", ::getpid(), "rate_limit_transfer_lease_input_invalid"},
        {"owner type", tenant, "C1", 10, " ", "k", ::getpid(), "rate_limit_transfer_lease_input_invalid"},
        {"owner key", tenant, "C1", 10, "t", "", ::getpid(), "rate_limit_transfer_lease_input_invalid"},
        {"pid", tenant, "C1", 10, "t", "k", 0, "rate_limit_transfer_lease_input_invalid"},
        {"bytes too large for milliseconds", tenant, "C1", 9223372036854776LL, "t", "k", ::getpid(),
         "rate_limit_schedule_value_invalid"},
    };
    for (const Case& c : cases) {
        Opened o;
        EXPECT_FALSE(service().openTransferLease(c.tenantId, QString::fromLatin1(c.corp), QStringLiteral("upload"),
                                                 QStringLiteral("user"), QStringLiteral("user:alice"), aliceId,
                                                 QStringLiteral("alice"), c.bytes, QString::fromLatin1(c.ownerType),
                                                 QString::fromLatin1(c.ownerKey), c.pid, &o.id, &o.rate, &o.err,
                                                 &o.wait, &o.reason))
            << c.name;
        EXPECT_EQ(o.err, QString::fromLatin1(c.err)) << c.name;
    }
    EXPECT_EQ(rows("rate_limit_transfer_lease") + rows("rate_limit_schedule"), 0);

    // The marker directory must be a real directory.
    QDir(markerDir()).removeRecursively();
    QDir().mkpath(config.dataRoot);
    // A plain file now stands where the marker directory belongs.
    QFile file(markerDir());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_EQ(open(alice, "upload", 10).err, QStringLiteral("rate_limit_transfer_completion_root_invalid"));
    QFile::remove(markerDir());
    QDir().mkpath(dir.path() + QStringLiteral("/elsewhere"));
    // A link is refused even though it leads to a real directory.
    ASSERT_TRUE(QFile::link(dir.path() + QStringLiteral("/elsewhere"), markerDir()));
    EXPECT_EQ(open(alice, "upload", 10).err, QStringLiteral("rate_limit_transfer_completion_root_invalid"));
    // This removes the link and not the directory it points to.
    QFile::remove(markerDir());
    const QString dataRoot = config.dataRoot;
    QDir(dataRoot).removeRecursively();
    // With a file in place of the data root the marker directory cannot be created below it, which
    // gives an error of its own, apart from the one for a path of the wrong kind.
    QFile blocker(dataRoot);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_EQ(open(alice, "upload", 10).err, QStringLiteral("rate_limit_transfer_completion_root_create_failed"));
    QFile::remove(dataRoot);

    // A failure after the lease row was written rolls the lease back too.
    seed.exec(QStringLiteral("CREATE TRIGGER refuse_reservation BEFORE INSERT ON rate_limit_transfer_reservation "
                             "BEGIN SELECT RAISE(ABORT, 'no'); END"));
    const Opened failed = open(alice, "upload", 10);
    EXPECT_TRUE(failed.err.startsWith(QLatin1String("rate_limit_transfer_reservation_insert_failed:")))
        << failed.err.toStdString();
    EXPECT_EQ(rows("rate_limit_transfer_lease") + rows("rate_limit_schedule"), 0);
}

// Writes rows past the service to show that the schema itself keeps these rules, whatever the
// service checks beforehand.
TEST_F(Leases, TheDatabaseAllowsOneActiveLeaseAndCascades)
{
    addRule({"U", "upload", "bytes", kMiB, 1});
    const Opened o = open(alice, "upload", kMiB);
    ASSERT_TRUE(o.ok);
    const QString insert = QStringLiteral(
        "INSERT INTO rate_limit_transfer_lease(lease_id, corp_id, tenant_id, direction, owner_type, owner_key, "
        "owner_process_id, owner_process_identity, expected_bytes, bytes_per_second, state, expires_at, created_at, "
        "updated_at) VALUES(?, 'C1', ?, 'upload', 't', 'k', 1, 'i', 1, 1, 'active', 1, 1, 1)");
    QString err;
    zulvas_test::orgExec(db(), insert, {QStringLiteral("RLX"), tenant}, &err);
    // The new row has its own lease id, so the clash is with the tenant's active upload lease.
    EXPECT_TRUE(err.contains(QLatin1String("UNIQUE"), Qt::CaseInsensitive)) << err.toStdString();
    ASSERT_TRUE(release(o.id, -1));
    err.clear();
    // The same insert works after the release, so the unique rule covers active rows and leaves
    // released ones out.
    zulvas_test::orgExec(db(), insert, {QStringLiteral("RLX"), tenant}, &err);
    EXPECT_TRUE(err.isEmpty()) << err.toStdString();

    seed.exec(QStringLiteral("DELETE FROM rate_limit_transfer_lease WHERE lease_id=?"), {o.id});
    // The lease was released with -1 and kept its reservation; that row goes with the deleted
    // lease. RLX was inserted by hand and has none.
    EXPECT_EQ(rows("rate_limit_transfer_reservation"), 0);

    // A tenant's runtime rows go with the tenant.
    const qint64 gone = seed.tenant(QStringLiteral("C2"));
    // RLX is still active under the same corp text 'C1', so this insert also shows that the rule
    // goes by the tenant id.
    zulvas_test::orgExec(db(), insert, {QStringLiteral("RLY"), gone}, &err);
    seed.exec(QStringLiteral("INSERT INTO rate_limit_schedule(corp_id, tenant_id, policy_id, subject_bucket, "
                             "direction, next_available_at_ms, updated_at) VALUES('C2', ?, 'U', 'shared', 'upload', 1, "
                             "1)"),
              {gone});
    ASSERT_TRUE(err.isEmpty() && seed.error().isEmpty()) << err.toStdString() << seed.error().toStdString();
    // Deleting the tenant's row must take both its lease and its schedule with it; the sum is 0 if
    // neither is left.
    seed.exec(QStringLiteral("DELETE FROM tenant_corp WHERE id=?"), {gone});
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    EXPECT_EQ(number(QStringLiteral("SELECT COUNT(*) FROM rate_limit_transfer_lease WHERE tenant_id=?"), {gone}) +
                  number(QStringLiteral("SELECT COUNT(*) FROM rate_limit_schedule WHERE tenant_id=?"), {gone}),
              0);
}

}  // namespace
