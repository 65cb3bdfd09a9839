// Scan record attempts: numbering, the live-attempt refusals (in-row and by the unique index), lease expiry and
// loss, terminal conflicts and what a stored outcome looks like.
#include "security/vyrn_antivirus.h"
#include "security_fixture.h"
#include "support/ended_process.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QSqlQuery>
#include <QSqlRecord>

namespace {

// Spelled with letters rather than digits, so toUpper() yields a different string for the same
// content. The tests on letter case depend on that.
const QString kShaA = QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
const QString kShaB = QStringLiteral("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");

// Shared helpers for the record tests. config_, db_ and tenantId come from SecurityTest. The
// helpers fill the long argument lists of the service with defaults, so two calls that give only
// an id and an error compete for the same tenant, target and content.
class AntivirusRecordTest : public SecurityTest {
protected:
    // Builds a new service on each call, so a change a test makes to config_ takes effect at the
    // next call. Nothing can carry over in a service object: what one call leaves for the next is
    // in the database or in process-wide state.
    VyrnAntivirusService av() const { return VyrnAntivirusService(config_, db_); }

    // A negative tenant selects the fixture's tenant, while 0 is passed through and means no
    // tenant. A test that needs attempts which don't meet must vary the target or the hash,
    // because the defaults are the same for each call.
    bool claim(qint64* id, QString* err, const QString& sha = kShaA, const QString& status = QString(),
               qint64 tenant = -1, const QString& target = QStringLiteral("7"), qint64 size = 10,
               VyrnAntivirusScanResult* claimed = nullptr)
    {
        // The status goes in as the requested result only. The row itself starts as pending, as
        // AttemptsAreNumberedAndLinked checks.
        VyrnAntivirusScanResult t;
        t.status = status;
        return av().claimScanAttempt(QStringLiteral("corp-sec"), tenant < 0 ? tenantId : tenant,
                                     QStringLiteral("task_file"), target, 0, 0, QString(), QStringLiteral("sk"),
                                     QStringLiteral("a.txt"), size, sha, t, id, err, QString(), QString(), claimed);
    }

    // Stores an outcome in one call, with no claim before it. Target type, default target, size
    // and the meaning of tenant match claim(), so both helpers address the same target. The new id
    // is not returned, so callers read MAX(id) afterwards.
    bool record(const QString& status, const QString& sha, QString* err, const QString& target = QStringLiteral("7"),
                qint64 tenant = -1, VyrnAntivirusScanResult* stored = nullptr)
    {
        VyrnAntivirusScanResult o;
        o.status = status;
        return av().recordScanOutcome(QStringLiteral("corp-sec"), tenant < 0 ? tenantId : tenant,
                                      QStringLiteral("task_file"), target, 0, 0, QString(), QString(),
                                      QStringLiteral("a.txt"), 10, sha, o, err, QString(), QString(), stored);
    }

    // Reads the whole row by column name. Comparing two such maps proves that no column changed,
    // including columns added later. A failed query or an unknown id gives an empty map, whose
    // values read as null, 0 or an empty string, so a null check needs another check on the same
    // row beside it.
    QVariantMap row(qint64 id)
    {
        QSqlQuery q(db_);
        q.prepare(QStringLiteral("SELECT * FROM antivirus_scan_record WHERE id=?"));
        q.addBindValue(id);
        QVariantMap out;
        if (q.exec() && q.next()) {
            const QSqlRecord r = q.record();
            for (int i = 0; i < r.count(); ++i)
                out.insert(r.fieldName(i), r.value(i));
        }
        return out;
    }

    // A missing row or text that isn't a JSON object gives an empty object, so a lookup in it
    // reads as an empty string or false instead of failing.
    QJsonObject details(qint64 id)
    {
        return QJsonDocument::fromJson(row(id).value(QStringLiteral("details_json")).toString().toUtf8()).object();
    }

    // Whole Unix seconds, the unit of the lease and time columns the tests compare it with.
    static qint64 now() { return QDateTime::currentSecsSinceEpoch(); }
};

TEST_F(AntivirusRecordTest, AttemptsAreNumberedAndLinked)
{
    QString err;
    qint64 first = 0;
    VyrnAntivirusScanResult claimed;
    // Asks for a claim with a result already in mind. The row must still say pending, while the
    // wish is kept in details_json and the resolved result comes back in claimed, ready to be
    // passed to finishScan below.
    ASSERT_TRUE(claim(&first, &err, kShaA, QStringLiteral("clean"), -1, QStringLiteral("7"), 10, &claimed))
        << err.toStdString();
    QVariantMap r = row(first);
    EXPECT_EQ(r.value(QStringLiteral("status")).toString(), QStringLiteral("pending"));
    EXPECT_EQ(r.value(QStringLiteral("attempt_no")).toLongLong(), 1);
    EXPECT_EQ(r.value(QStringLiteral("retry_count")).toLongLong(), 0);
    // The first attempt links to nothing, stored as NULL rather than 0.
    EXPECT_TRUE(r.value(QStringLiteral("previous_scan_id")).isNull());
    EXPECT_EQ(r.value(QStringLiteral("executor_node_id")).toString(), QStringLiteral("node-a"));
    EXPECT_EQ(r.value(QStringLiteral("lease_owner")).toString(), scanLeaseOwner(QStringLiteral("node-a")));
    // Compares two columns of one row, so the clock moving on during the test can't disturb it.
    // The 300 seconds go with the fixture's scan timeout; a longer timeout gives a longer lease,
    // as the end of StoredOutcomesAreCanonical shows.
    EXPECT_EQ(r.value(QStringLiteral("lease_expires_at")).toLongLong() -
                  r.value(QStringLiteral("scan_started_at")).toLongLong(),
              300);
    EXPECT_EQ(r.value(QStringLiteral("policy_fingerprint")).toString(), antivirusPolicyFingerprint(config_.antivirus));
    EXPECT_EQ(details(first).value(QStringLiteral("requestedResult")).toString(), QStringLiteral("clean"));
    EXPECT_EQ(details(first).value(QStringLiteral("canonicalResult")).toString(), QStringLiteral("pending"));
    EXPECT_EQ(claimed.status, QStringLiteral("clean"));
    EXPECT_EQ(claimed.publicReasonCode, QStringLiteral("virus_scan_clean"));

    // The attempt must be finished before the next claim, which would otherwise be refused as an
    // active attempt. Finishing also clears the lease end.
    ASSERT_TRUE(av().finishScan(first, claimed, &err)) << err.toStdString();
    EXPECT_EQ(row(first).value(QStringLiteral("status")).toString(), QStringLiteral("clean"));
    EXPECT_TRUE(row(first).value(QStringLiteral("lease_expires_at")).isNull());

    qint64 second = 0;
    // Same target and content again. The second attempt counts one retry, that is attempt_no 2
    // with retry_count 1, and points back to the first row.
    ASSERT_TRUE(claim(&second, &err)) << err.toStdString();
    r = row(second);
    EXPECT_EQ(r.value(QStringLiteral("attempt_no")).toLongLong(), 2);
    EXPECT_EQ(r.value(QStringLiteral("retry_count")).toLongLong(), 1);
    EXPECT_EQ(r.value(QStringLiteral("previous_scan_id")).toLongLong(), first);
}

TEST_F(AntivirusRecordTest, LiveAttemptRefusesTheSameContentInAnyLetterCaseUntilItsLeaseEnds)
{
    QString err;
    qint64 live = 0;
    ASSERT_TRUE(claim(&live, &err, kShaA)) << err.toStdString();
    qint64 refused = 0;
    // The hash differs only in letter case, so the refusal shows that hashes are compared as
    // content and not as raw text.
    EXPECT_FALSE(claim(&refused, &err, kShaA.toUpper()));
    EXPECT_EQ(err, QStringLiteral("antivirus_scan_active_attempt"));

    // Other content of the same target may run beside it.
    qint64 other = 0;
    ASSERT_TRUE(claim(&other, &err, kShaB)) << err.toStdString();

    // Moves both lease ends one second into the past instead of waiting for them. The owner stays
    // this process, so time is the only thing that ends these attempts.
    ASSERT_EQ(exec(QStringLiteral("UPDATE antivirus_scan_record SET lease_expires_at=? WHERE id IN (?,?)"),
                   {now() - 1, live, other}),
              QString());
    qint64 next = 0;
    // A claim for the first content ends both overdue attempts, the one for the other content too:
    // expiry goes by target, not by hash.
    ASSERT_TRUE(claim(&next, &err, kShaA.toUpper())) << err.toStdString();
    for (qint64 id : {live, other}) {
        const QVariantMap r = row(id);
        EXPECT_EQ(r.value(QStringLiteral("status")).toString(), QStringLiteral("error"));
        EXPECT_EQ(r.value(QStringLiteral("reason_code")).toString(), QStringLiteral("virus_scan_lease_expired"));
        // The precise cause stays in reason_code, while the public code gives only the general
        // error.
        EXPECT_EQ(r.value(QStringLiteral("public_reason_code")).toString(), QStringLiteral("virus_scan_error"));
        EXPECT_TRUE(r.value(QStringLiteral("lease_expires_at")).isNull());
    }
    // The live attempt took number 1 and the other content number 2. The refused claim used up no
    // number, so this one is 3.
    EXPECT_EQ(row(next).value(QStringLiteral("attempt_no")).toLongLong(), 3);
}

// A live attempt whose owner is an earlier process of this node (ended, or its pid held since by a process that
// started after it, this one included) gives way to the next claim; any other live attempt refuses it.
enum class OwnerPid { Ended, This, LiveOlder, None };
// One owner text and what a claim should do with it. The name serves as a googletest parameter
// name in the Owners suite, where only letters, digits and underscores are allowed. The start-up
// test uses it just as a trace label, so hyphens are fine there.
struct LiveOwnerCase {
    const char* name;
    const char* node;
    OwnerPid pid;
    qint64 sinceAgo;  // seconds before now the owner's text was made
    bool givesWay;
};

// Builds an owner text of four parts joined by colons: node, pid, the second it was made, and a
// fixed tail. For a pid that is alive, the third part decides: a text older than the process
// holding the pid must come from an earlier process.
QString ownerText(const LiveOwnerCase& c)
{
    qint64 pid = 0;
    switch (c.pid) {
    case OwnerPid::Ended:
        pid = zulvas_test::endedProcessId();
        break;
    // This process's pid with a tail that is a constant stands for an earlier process that
    // happened to have the same pid.
    case OwnerPid::This:
        pid = QCoreApplication::applicationPid();
        break;
    case OwnerPid::LiveOlder:
        pid = zulvas_test::liveOlderProcessId();
        break;
    case OwnerPid::None:
        // No pid and no time can be read from this text, so nothing proves that its owner has
        // ended.
        return QStringLiteral("%1:not-a-process").arg(QLatin1String(c.node));
    }
    return QStringLiteral("%1:%2:%3:0b4c6f1e-0000-4000-8000-000000000001")
        .arg(QLatin1String(c.node))
        .arg(pid)
        .arg(QDateTime::currentSecsSinceEpoch() - c.sinceAgo);
}

// Takes over the helpers of AntivirusRecordTest and adds the parameter. Each case runs with a
// fixture of its own.
class AntivirusLiveOwnerTest : public AntivirusRecordTest, public ::testing::WithParamInterface<LiveOwnerCase> {};

TEST_P(AntivirusLiveOwnerTest, AClaimEndsOnlyTheAttemptOfAnEndedProcessOfThisNode)
{
    const LiveOwnerCase& c = GetParam();
    QString err;
    qint64 held = 0;
    // The attempt is claimed and moved to scanning while the row still names this process, and
    // only then gets the owner under test. The row is therefore an ordinary live one in all but
    // its owner.
    ASSERT_TRUE(claim(&held, &err)) << err.toStdString();
    ASSERT_TRUE(av().markScanScanning(held, &err)) << err.toStdString();
    const QString owner = ownerText(c);
    ASSERT_EQ(exec(QStringLiteral("UPDATE antivirus_scan_record SET lease_owner=? WHERE id=?"), {owner, held}),
              QString());
    // Taken after the owner was replaced, so the comparison in the refusal branch covers only what
    // the claim itself does.
    const QVariantMap before = row(held);

    qint64 next = 0;
    // The lease still has minutes to run, so expiry by time can't end the held attempt. If it
    // ends, the owner check did it, and the reason code below tells the two causes apart.
    const bool claimed = claim(&next, &err);
    if (c.givesWay) {
        ASSERT_TRUE(claimed) << err.toStdString();
        const QVariantMap r = row(held);
        EXPECT_EQ(r.value(QStringLiteral("status")).toString(), QStringLiteral("error"));
        EXPECT_EQ(r.value(QStringLiteral("reason_code")).toString(), QStringLiteral("antivirus_scan_owner_gone"));
        EXPECT_EQ(r.value(QStringLiteral("admin_reason_code")).toString(), QStringLiteral("antivirus_scan_owner_gone"));
        EXPECT_EQ(r.value(QStringLiteral("public_reason_code")).toString(), QStringLiteral("virus_scan_error"));
        EXPECT_TRUE(r.value(QStringLiteral("lease_expires_at")).isNull());
        // The attempt that was ended still counts as the previous one, so the chain of attempts
        // has no gap.
        EXPECT_EQ(row(next).value(QStringLiteral("previous_scan_id")).toLongLong(), held);
        EXPECT_EQ(row(next).value(QStringLiteral("lease_owner")).toString(), scanLeaseOwner(QStringLiteral("node-a")));
    } else {
        EXPECT_FALSE(claimed);
        EXPECT_EQ(err, QStringLiteral("antivirus_scan_active_attempt"));
        // A refused claim must leave the whole row alone, its times included.
        EXPECT_EQ(row(held), before);
    }
}

// The two cases with a live older process differ only in age. Text made now can belong to that
// process, so the claim is refused. Text made 1000000000 seconds ago, about 31 years, predates the
// process, so the pid was reused and the attempt gives way. An ended pid counts only for node-a,
// since a pid says nothing about processes of another node.
INSTANTIATE_TEST_SUITE_P(
    Owners, AntivirusLiveOwnerTest,
    ::testing::Values(LiveOwnerCase{"EndedProcess", "node-a", OwnerPid::Ended, 0, true},
                      LiveOwnerCase{"EarlierProcessWithThisPid", "node-a", OwnerPid::This, 0, true},
                      LiveOwnerCase{"PidReusedByALiveProcess", "node-a", OwnerPid::LiveOlder, 1000000000, true},
                      LiveOwnerCase{"LiveOtherProcess", "node-a", OwnerPid::LiveOlder, 0, false},
                      LiveOwnerCase{"AnotherNodesEndedProcess", "node-b", OwnerPid::Ended, 0, false},
                      LiveOwnerCase{"UnreadableOwner", "node-a", OwnerPid::None, 0, false}),
    [](const ::testing::TestParamInfo<LiveOwnerCase>& info) { return std::string(info.param.name); });

// An attempt of this process whose run has returned without ending it (its verdict, or the commit of its claim,
// refused by a full database) gives way to the next claim at once; one whose run goes on still refuses it.
TEST_F(AntivirusRecordTest, AnAttemptOfThisProcessWhoseRunHasReturnedGivesWay)
{
    QString err;
    qint64 running = 0;
    // Two targets keep the attempts apart, so the claim for 32 doesn't run into the one for 31.
    ASSERT_TRUE(claim(&running, &err, kShaA, QString(), -1, QStringLiteral("31"))) << err.toStdString();
    qint64 abandoned = 0;
    ASSERT_TRUE(claim(&abandoned, &err, kShaA, QString(), -1, QStringLiteral("32"))) << err.toStdString();
    ASSERT_TRUE(av().markScanScanning(abandoned, &err)) << err.toStdString();
    // Both attempts have this process as owner and a lease that hasn't run out, so neither owner
    // nor time can tell them apart. This note can. finishScan is deliberately not called for the
    // attempt.
    noteScanAttemptEnded(db_, abandoned);

    qint64 refused = 0;
    // Checked after the note on the other attempt, so it also shows that the note holds for one id
    // and not for the whole process.
    EXPECT_FALSE(claim(&refused, &err, kShaA, QString(), -1, QStringLiteral("31")));
    EXPECT_EQ(err, QStringLiteral("antivirus_scan_active_attempt"));
    EXPECT_EQ(row(running).value(QStringLiteral("status")).toString(), QStringLiteral("pending"));

    qint64 next = 0;
    ASSERT_TRUE(claim(&next, &err, kShaA, QString(), -1, QStringLiteral("32"))) << err.toStdString();
    const QVariantMap r = row(abandoned);
    EXPECT_EQ(r.value(QStringLiteral("status")).toString(), QStringLiteral("error"));
    EXPECT_EQ(r.value(QStringLiteral("reason_code")).toString(), QStringLiteral("antivirus_scan_owner_gone"));
    EXPECT_TRUE(r.value(QStringLiteral("lease_expires_at")).isNull());
    EXPECT_EQ(row(next).value(QStringLiteral("previous_scan_id")).toLongLong(), abandoned);
    EXPECT_EQ(row(next).value(QStringLiteral("status")).toString(), QStringLiteral("pending"));
}

// At start-up every live attempt of an ended process of this node ends, whatever its target; live attempts of others
// and finished ones stay as they are.
TEST_F(AntivirusRecordTest, StartUpEndsTheLiveAttemptsOfEndedProcessesOnly)
{
    // An owner case plus the status to force on the row. The id is filled in by the claim in the
    // loop, which is why that loop takes its elements by reference.
    struct Seeded {
        LiveOwnerCase owner;
        const char* status;
        qint64 id = 0;
    };
    // In the last entry the owner has ended, yet the row must stay: its status is final. Only
    // owner and status are overwritten, so the row still holds the lease end from its claim, and a
    // lease end alone must not make it count as live.
    QList<Seeded> rows{{{"ended-pending", "node-a", OwnerPid::Ended, 0, true}, "pending"},
                       {{"ended-scanning", "node-a", OwnerPid::Ended, 0, true}, "scanning"},
                       {{"this-pid-earlier", "node-a", OwnerPid::This, 0, true}, "scanning"},
                       {{"live-other", "node-a", OwnerPid::LiveOlder, 0, false}, "scanning"},
                       {{"other-node", "node-b", OwnerPid::Ended, 0, false}, "scanning"},
                       {{"ended-finished", "node-a", OwnerPid::Ended, 0, false}, "clean"}};
    QString err;
    // Targets run from 101 to 106, one for each row and none equal to the 200 used below. On a
    // shared target a later claim would be refused or would end an earlier row.
    int target = 100;
    for (Seeded& s : rows) {
        ASSERT_TRUE(claim(&s.id, &err, kShaA, QString(), -1, QString::number(++target))) << err.toStdString();
        ASSERT_EQ(exec(QStringLiteral("UPDATE antivirus_scan_record SET lease_owner=?, status=? WHERE id=?"),
                       {ownerText(s.owner), QString::fromLatin1(s.status), s.id}),
                  QString());
    }
    // This process's own attempt, never ended.
    qint64 mine = 0;
    ASSERT_TRUE(claim(&mine, &err, kShaB, QString(), -1, QStringLiteral("200"))) << err.toStdString();

    QList<VyrnAntivirusService::ExpiredScanAttempt> expired;
    ASSERT_TRUE(av().expireScansOfEndedProcesses(&expired, &err)) << err.toStdString();
    QStringList expiredText;
    // Flattened to text so the whole list can be compared at once and a mismatch prints readably.
    for (const VyrnAntivirusService::ExpiredScanAttempt& e : expired)
        expiredText << QStringLiteral("%1/%2/%3").arg(e.scanId).arg(e.taskPk).arg(e.filePk);
    // Expected in the order of rows, which is the order of the claims, so the comparison below
    // also fixes the order of the report. The zeros match those that claim() passes. Here the
    // first three rows are expected and the other three are not.
    QStringList expected;
    for (const Seeded& s : rows) {
        SCOPED_TRACE(s.owner.name);
        const QVariantMap r = row(s.id);
        if (s.owner.givesWay) {
            expected << QStringLiteral("%1/0/0").arg(s.id);
            EXPECT_EQ(r.value(QStringLiteral("status")).toString(), QStringLiteral("error"));
            EXPECT_EQ(r.value(QStringLiteral("reason_code")).toString(), QStringLiteral("antivirus_scan_owner_gone"));
            EXPECT_TRUE(r.value(QStringLiteral("lease_expires_at")).isNull());
        } else {
            EXPECT_EQ(r.value(QStringLiteral("status")).toString(), QLatin1String(s.status));
        }
    }
    EXPECT_EQ(expiredText, expected);
    EXPECT_EQ(row(mine).value(QStringLiteral("status")).toString(), QStringLiteral("pending"));

    // Nothing is left for a second start.
    ASSERT_TRUE(av().expireScansOfEndedProcesses(&expired, &err)) << err.toStdString();
    // The list still held the three entries of the first call when it was passed in again, so an
    // empty list also proves that the call resets it rather than adding to it.
    EXPECT_TRUE(expired.isEmpty());
}

TEST_F(AntivirusRecordTest, TenantlessAttemptsAreGuardedOnlyByTheNewestRowCheck)
{
    QString err;
    qint64 first = 0;
    ASSERT_TRUE(claim(&first, &err, kShaA, QString(), 0)) << err.toStdString();
    // Stored as NULL, not 0. SQLite treats NULLs in a unique index as distinct from each other, so
    // the index can't refuse a second live row without a tenant.
    EXPECT_TRUE(row(first).value(QStringLiteral("tenant_id")).isNull());
    qint64 second = 0;
    EXPECT_FALSE(claim(&second, &err, kShaA, QString(), 0));
    EXPECT_EQ(err, QStringLiteral("antivirus_scan_active_attempt"));

    // An older live attempt hidden behind a newer one: the in-row check passes, and without a tenant nothing else
    // refuses, so a second live row appears.
    qint64 newer = 0;
    // This becomes the newest row of the target, with other content. The check before the insert
    // looks at the newest row and so no longer sees the first attempt.
    ASSERT_TRUE(claim(&newer, &err, kShaB, QString(), 0)) << err.toStdString();
    qint64 duplicate = 0;
    EXPECT_TRUE(claim(&duplicate, &err, kShaA, QString(), 0)) << err.toStdString();

    // With a tenant the unique index refuses it, and the whole claim rolls back, lease expiry included.
    qint64 a = 0, b = 0, c = 0;
    // Row a is live with the first hash and row b, the newest, has the other. With b overdue, the
    // claim gets past the first check and fails at the insert, where a still holds the same
    // content.
    ASSERT_TRUE(claim(&a, &err, kShaA, QString(), -1, QStringLiteral("8"))) << err.toStdString();
    ASSERT_TRUE(claim(&b, &err, kShaB, QString(), -1, QStringLiteral("8"))) << err.toStdString();
    ASSERT_EQ(exec(QStringLiteral("UPDATE antivirus_scan_record SET lease_expires_at=? WHERE id=?"), {now() - 5, b}),
              QString());
    EXPECT_FALSE(claim(&c, &err, kShaA, QString(), -1, QStringLiteral("8")));
    // Only the prefix is compared; the rest of the message is not fixed by this test.
    EXPECT_TRUE(err.startsWith(QStringLiteral("antivirus_scan_record_failed:"))) << err.toStdString();
    // Back to pending although its lease is over: the claim that would have ended it was undone as
    // a whole. The count of 2 shows that no row was left behind either.
    EXPECT_EQ(row(b).value(QStringLiteral("status")).toString(), QStringLiteral("pending"));
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM antivirus_scan_record WHERE target_id='8'")).toInt(), 2);
}

TEST_F(AntivirusRecordTest, LostLeasesChangeNothing)
{
    QString err;
    qint64 id = 0;
    ASSERT_TRUE(claim(&id, &err)) << err.toStdString();
    ASSERT_TRUE(av().markScanScanning(id, &err)) << err.toStdString();
    // The row has already left pending, so the second move is refused with the lease code although
    // owner and time are still good. The renewal that follows succeeds, so the refused call did no
    // harm to the lease.
    EXPECT_FALSE(av().markScanScanning(id, &err));
    EXPECT_EQ(err, QStringLiteral("antivirus_scan_lease_lost"));
    ASSERT_TRUE(av().renewScanLease(id, &err)) << err.toStdString();

    // The owner stays this process, so here the passed time alone costs it the lease, for renewing
    // and for finishing alike.
    ASSERT_EQ(exec(QStringLiteral("UPDATE antivirus_scan_record SET lease_expires_at=? WHERE id=?"), {now() - 1, id}),
              QString());
    const QVariantMap before = row(id);
    VyrnAntivirusScanResult clean;
    clean.status = QStringLiteral("clean");
    EXPECT_FALSE(av().renewScanLease(id, &err));
    EXPECT_EQ(err, QStringLiteral("antivirus_scan_lease_lost"));
    EXPECT_FALSE(av().finishScan(id, clean, &err));
    EXPECT_EQ(err, QStringLiteral("antivirus_scan_lease_lost"));
    EXPECT_EQ(row(id), before);

    // Another process's attempt cannot be finished either.
    qint64 foreign = 0;
    ASSERT_TRUE(claim(&foreign, &err, kShaB, QString(), -1, QStringLiteral("9"))) << err.toStdString();
    // The reverse case: the lease still runs, but the owner is another process of the same node.
    ASSERT_EQ(exec(QStringLiteral("UPDATE antivirus_scan_record SET lease_owner='node-a:1:1:x' WHERE id=?"), {foreign}),
              QString());
    EXPECT_FALSE(av().finishScan(foreign, clean, &err));
    EXPECT_EQ(err, QStringLiteral("antivirus_scan_lease_lost"));

    // Both methods have the same signature, so one loop covers them. An id of 0 gets a code of its
    // own, distinct from a lost lease.
    for (auto call : {&VyrnAntivirusService::markScanScanning, &VyrnAntivirusService::renewScanLease}) {
        VyrnAntivirusService s = av();
        EXPECT_FALSE((s.*call)(0, &err));
        EXPECT_EQ(err, QStringLiteral("antivirus_scan_bad_id"));
    }
}

// A renewal that finds the lease renewed this second writes nothing; one that finds it shorter extends it, and a
// lease another process took is lost either way.
TEST_F(AntivirusRecordTest, RenewalExtendsOnlyTheOwnersLiveLease)
{
    QString err;
    qint64 id = 0;
    ASSERT_TRUE(claim(&id, &err)) << err.toStdString();
    ASSERT_TRUE(av().markScanScanning(id, &err)) << err.toStdString();
    const qint64 renewedFrom = now();  // read before the renewal: a stall after it passes seconds it never saw
    ASSERT_TRUE(av().renewScanLease(id, &err)) << err.toStdString();
    EXPECT_GE(row(id).value(QStringLiteral("lease_expires_at")).toLongLong(), renewedFrom + 300);

    // The lease is short but still live, so renewing is allowed. The impossible time 1 in
    // updated_at makes it visible whether the renewal wrote the row.
    ASSERT_EQ(exec(QStringLiteral("UPDATE antivirus_scan_record SET lease_expires_at=?, updated_at=1 WHERE id=?"),
                   {now() + 5, id}),
              QString());
    const qint64 before = now();
    ASSERT_TRUE(av().renewScanLease(id, &err)) << err.toStdString();
    // If before is 1000, the lease stood at about 1005 and must now end at 1300 or later. Lower
    // bounds are used because the clock may move on between reading it and the write.
    EXPECT_GE(row(id).value(QStringLiteral("lease_expires_at")).toLongLong(), before + 300);
    EXPECT_GE(row(id).value(QStringLiteral("updated_at")).toLongLong(), before);

    // Kept so that the row can be given back its true owner further down.
    const QString owner = row(id).value(QStringLiteral("lease_owner")).toString();
    ASSERT_EQ(exec(QStringLiteral("UPDATE antivirus_scan_record SET lease_owner='node-a:1:1:x' WHERE id=?"), {id}),
              QString());
    const QVariantMap taken = row(id);
    EXPECT_FALSE(av().renewScanLease(id, &err));
    EXPECT_EQ(err, QStringLiteral("antivirus_scan_lease_lost"));
    EXPECT_EQ(row(id), taken);
    // Owner restored and lease still running, but the status is final. This leaves the status as
    // the only reason for the refusal.
    ASSERT_EQ(
        exec(QStringLiteral("UPDATE antivirus_scan_record SET lease_owner=?, status='clean' WHERE id=?"), {owner, id}),
        QString());
    EXPECT_FALSE(av().renewScanLease(id, &err));
    EXPECT_EQ(err, QStringLiteral("antivirus_scan_lease_lost"));
}

// The move to scanning and the verdict leave the row's time alone when it already holds the current second, and set
// it otherwise (a claim in an earlier second, a time changed under the attempt); the indexes keyed by it agree.
TEST_F(AntivirusRecordTest, TheRowTimeIsTheSecondOfTheLastStep)
{
    // Each flag sets the row's time back just before one of the two steps. The four combinations
    // cover both branches of each step, writing the time and leaving it.
    struct Case {
        const char* name;
        bool earlierBeforeScanning;
        bool earlierBeforeVerdict;
    } cases[] = {
        {"all in one second", false, false},
        {"claimed in an earlier second", true, false},
        {"verdict in a later second", false, true},
        {"both steps after a change of second", true, true},
    };
    int target = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString err;
        qint64 id = 0;
        ASSERT_TRUE(claim(&id, &err, kShaA, QString(), -1, QString::number(++target))) << err.toStdString();
        if (c.earlierBeforeScanning) {
            // A time of 5 can't be mistaken for the current second. If the step skipped its
            // update, the check against before would fail.
            ASSERT_EQ(exec(QStringLiteral("UPDATE antivirus_scan_record SET updated_at=5 WHERE id=?"), {id}),
                      QString());
        }
        qint64 before = now();
        ASSERT_TRUE(av().markScanScanning(id, &err)) << err.toStdString();
        EXPECT_EQ(row(id).value(QStringLiteral("status")).toString(), QStringLiteral("scanning"));
        EXPECT_GE(row(id).value(QStringLiteral("updated_at")).toLongLong(), before);
        if (c.earlierBeforeVerdict) {
            ASSERT_EQ(exec(QStringLiteral("UPDATE antivirus_scan_record SET updated_at=7 WHERE id=?"), {id}),
                      QString());
        }
        before = now();
        VyrnAntivirusScanResult clean;
        clean.status = QStringLiteral("clean");
        VyrnAntivirusScanResult stored;
        ASSERT_TRUE(av().finishScan(id, clean, &err, &stored)) << err.toStdString();
        const QVariantMap finished = row(id);
        EXPECT_EQ(finished.value(QStringLiteral("status")).toString(), QStringLiteral("clean"));
        EXPECT_GE(finished.value(QStringLiteral("updated_at")).toLongLong(), before);
        EXPECT_GE(finished.value(QStringLiteral("scan_finished_at")).toLongLong(), before);
        EXPECT_TRUE(finished.value(QStringLiteral("lease_expires_at")).isNull());
        // INDEXED BY makes SQLite use this index or fail the statement. A row whose index entry
        // still had an old status or time would not be found, and the count would be 0.
        EXPECT_EQ(
            value(QStringLiteral("SELECT COUNT(*) FROM antivirus_scan_record INDEXED BY idx_antivirus_scan_status "
                                 "WHERE tenant_id=? AND status='clean' AND updated_at=? AND id=?"),
                  {tenantId, finished.value(QStringLiteral("updated_at")), id})
                .toLongLong(),
            1);
    }
    // SQLite compares tables with their indexes here and answers with the single word ok when they
    // agree.
    EXPECT_EQ(value(QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));
}

TEST_F(AntivirusRecordTest, OppositeVerdictOnTheSameNodeIsATerminalConflict)
{
    QString err;
    ASSERT_TRUE(record(QStringLiteral("infected"), kShaA, &err)) << err.toStdString();
    // The row just written has the highest id, since record() hands none back.
    const qint64 infectedId = value(QStringLiteral("SELECT MAX(id) FROM antivirus_scan_record")).toLongLong();

    VyrnAntivirusScanResult stored;
    // The call succeeds although the verdict is not accepted: true means that an outcome was
    // stored. Callers must read stored to learn which one, here an error instead of clean.
    ASSERT_TRUE(record(QStringLiteral("clean"), kShaA.toUpper(), &err, QStringLiteral("7"), -1, &stored))
        << err.toStdString();
    EXPECT_EQ(stored.status, QStringLiteral("error"));
    EXPECT_EQ(stored.reasonCode, QStringLiteral("virus_scan_terminal_conflict"));
    const qint64 conflictId = value(QStringLiteral("SELECT MAX(id) FROM antivirus_scan_record")).toLongLong();
    const QJsonObject d = details(conflictId);
    EXPECT_EQ(row(conflictId).value(QStringLiteral("status")).toString(), QStringLiteral("error"));
    EXPECT_TRUE(d.value(QStringLiteral("terminalConflict")).toBool());
    EXPECT_EQ(d.value(QStringLiteral("previousScanId")).toInteger(), infectedId);
    EXPECT_EQ(d.value(QStringLiteral("previousStatus")).toString(), QStringLiteral("infected"));
    // The replaced verdict isn't lost. The details hold both sides of the conflict, the earlier
    // infected and the new clean.
    EXPECT_EQ(d.value(QStringLiteral("providerStatus")).toString(), QStringLiteral("clean"));

    // The same verdict made by another node, or without a content hash, or without a tenant, stands.
    VyrnConfig other = config_;
    // Changed in a copy, so record() and the other helpers go on working as node-a.
    other.nodeId = QStringLiteral("node-b");
    VyrnAntivirusScanResult clean;
    clean.status = QStringLiteral("clean");
    ASSERT_TRUE(VyrnAntivirusService(other, db_).recordScanOutcome(
        QStringLiteral("corp-sec"), tenantId, QStringLiteral("task_file"), QStringLiteral("7"), 0, 0, QString(),
        QString(), QString(), 10, kShaA, clean, &err, QString(), QString(), &stored))
        << err.toStdString();
    EXPECT_EQ(stored.status, QStringLiteral("clean"));
    // Targets 6 and 5 are new, so each pair is judged without the rows of the conflict on target
    // 7.
    ASSERT_TRUE(record(QStringLiteral("infected"), QString(), &err, QStringLiteral("6"))) << err.toStdString();
    ASSERT_TRUE(record(QStringLiteral("clean"), QString(), &err, QStringLiteral("6"), -1, &stored))
        << err.toStdString();
    EXPECT_EQ(stored.status, QStringLiteral("clean"));
    ASSERT_TRUE(record(QStringLiteral("infected"), kShaB, &err, QStringLiteral("5"), 0)) << err.toStdString();
    ASSERT_TRUE(record(QStringLiteral("clean"), kShaB, &err, QStringLiteral("5"), 0, &stored)) << err.toStdString();
    EXPECT_EQ(stored.status, QStringLiteral("clean"));
}

TEST_F(AntivirusRecordTest, StoredOutcomesAreCanonical)
{
    // outcome status, stored status, public reason
    const std::vector<std::tuple<QString, QString, QString>> cases{
        {"timeout", "timeout", "virus_scan_timeout"},
        {"service_unavailable", "unavailable", "virus_scan_service_unavailable"},
        {"disabled", "skipped", "virus_scan_skipped"},
        {"weird", "error", "virus_scan_error"}};
    // Each status gets a target of its own, so no outcome is weighed against the one before.
    int target = 100;
    for (const auto& [status, stored, pub] : cases) {
        QString err;
        VyrnAntivirusScanResult out;
        ASSERT_TRUE(record(status, kShaA, &err, QString::number(++target), -1, &out)) << err.toStdString();
        const qint64 id = value(QStringLiteral("SELECT MAX(id) FROM antivirus_scan_record")).toLongLong();
        const QVariantMap r = row(id);
        // A status the service doesn't know, such as weird, ends as error and so can't pass for a
        // verdict.
        EXPECT_EQ(r.value(QStringLiteral("status")).toString(), stored) << status.toStdString();
        EXPECT_EQ(r.value(QStringLiteral("public_reason_code")).toString(), pub) << status.toStdString();
        EXPECT_EQ(r.value(QStringLiteral("scan_mode")).toString(), QStringLiteral("localSocket"));
        const QJsonObject d = details(id);
        EXPECT_EQ(d.value(QStringLiteral("canonicalResult")).toString(), stored);
        EXPECT_EQ(d.value(QStringLiteral("executorNodeId")).toString(), QStringLiteral("node-a"));
        // Despite its name this holds the full owner text, the same as lease_owner of a claimed
        // row, and not a bare pid.
        EXPECT_EQ(d.value(QStringLiteral("executorProcessId")).toString(), scanLeaseOwner(QStringLiteral("node-a")));
        EXPECT_EQ(out.status, stored);
    }

    // Changes only this test's config_, which av() reads at the next claim. With a timeout of
    // 120000 ms, or 120 seconds, the lease lasts 360 seconds instead of the 300 seen in the first
    // test.
    config_.antivirus.timeoutMs = 120000;
    QString err;
    qint64 id = 0;
    ASSERT_TRUE(claim(&id, &err, kShaA, QString(), -1, QStringLiteral("200"))) << err.toStdString();
    EXPECT_EQ(row(id).value(QStringLiteral("lease_expires_at")).toLongLong() -
                  row(id).value(QStringLiteral("scan_started_at")).toLongLong(),
              360);
}

// Needs no fixture: the rule is a static method that works on the result it is given and the
// values passed beside it.
TEST(AntivirusVersionEvidence, OnlyVerdictsNeedAProbe)
{
    // Each pair is a status and what becomes of it when version evidence is missing. Both verdicts
    // turn into error, infected as well as clean and in any letter case, while skipped, timeout
    // and error stay.
    const std::vector<std::pair<QString, QString>> cases{{"clean", "error"},       {"infected", "error"},
                                                         {"skipped", "skipped"},   {"timeout", "timeout"},
                                                         {"error", "error"},       {"CLEAN", "error"}};
    for (const auto& [status, after] : cases) {
        VyrnAntivirusScanResult r;
        r.status = status;
        r.reasonCode = QStringLiteral("x");
        // The flag is false, the engine version is given, and the signature version and database
        // time are left unset. The three Present details below must mirror exactly that.
        VyrnAntivirusService::applyVersionEvidenceRule(r, false, QStringLiteral("1.4.6"), QString(), 0);
        EXPECT_EQ(r.status, after) << status.toStdString();
        // Entered only where the rule replaced the status. For infected, the status becomes error,
        // and providerResult keeps the verdict in its canonical form, so it can still be looked
        // up.
        if (after != status) {
            EXPECT_EQ(r.reasonCode, QStringLiteral("clamav_version_evidence_unavailable"));
            EXPECT_EQ(r.details.value(QStringLiteral("providerResult")).toString(), canonicalScanStatus(status));
            EXPECT_TRUE(r.details.value(QStringLiteral("engineVersionPresent")).toBool());
            EXPECT_FALSE(r.details.value(QStringLiteral("signatureVersionPresent")).toBool());
            EXPECT_FALSE(r.details.value(QStringLiteral("signatureDatabaseUpdatedAtPresent")).toBool());
        }
        VyrnAntivirusScanResult kept;
        kept.status = status;
        // With the flag set the status stays even though no version is passed at all, so the flag
        // decides and not the version values.
        VyrnAntivirusService::applyVersionEvidenceRule(kept, true, QString(), QString(), 0);
        EXPECT_EQ(kept.status, status);
    }
}

}  // namespace
