// Fixed-window counting: aligned windows, the all-or-nothing admission across several rules, the wait to the
// latest full window, stretched byte windows, shared and per-subject buckets, the entry points' subjects and
// corp ids, and refusals that leave every bucket as it was.
#include "support/test_sql.h"
#include "unit/policy/rate_limit_fixture.h"

#include <QSqlQuery>

namespace {

using zulvas_test::RateLimitTest;

// Runs consumption calls through the rate-limit service and checks both the answer and the rows
// left in rate_limit_bucket. A test adds its rules, moves the fixture's clock `now`, sends calls
// through the two helpers or straight to a service, then reads the counts back with SQL. Windows
// are aligned to multiples of their length, so expected starts and waits are worked out from nowS,
// and moving `now` is what opens the next window. Counts stay in the table between calls, so the
// order of calls within a test matters.
class Buckets : public RateLimitTest {
protected:
    // Both outputs are copied on success as well as on refusal. The wait starts at -1, so a caller
    // can tell a value the service wrote from one it left alone.
    bool request(const AuthUser& user, QString* err = nullptr, qint64* wait = nullptr)
    {
        QString e;
        qint64 w = -1;
        const bool ok = service().consumeUserRequest(user, QStringLiteral("download"), &e, &w);
        if (err)
            *err = e;
        if (wait)
            *wait = w;
        return ok;
    }
    bool systemBytes(qint64 amount, QString* err = nullptr, qint64* wait = nullptr)
    {
        QString e;
        qint64 w = -1;
        const bool ok = service().consumeSystemBytes(tenant, QStringLiteral("C1"), QStringLiteral("upload"), amount,
                                                     QStringLiteral("archive"), &e, &w);
        if (err)
            *err = e;
        if (wait)
            *wait = w;
        return ok;
    }
    // Joins the row into one text so that a single comparison covers all the columns. updated_at
    // is reduced to whether it is positive, which keeps the expected text free of the exact write
    // time.
    QString bucketRow(const char* policyId)
    {
        return cell(QStringLiteral("SELECT corp_id || '|' || subject_bucket || '|' || direction || '|' || metric || "
                                   "'|' || window_started_at || '|' || consumed || '|' || expires_at || '|' || "
                                   "(updated_at > 0) FROM rate_limit_bucket WHERE policy_id=?"),
                    {QString::fromLatin1(policyId)})
            .toString();
    }
    // The integer division drops the 345 ms by which kStartMs lies past a full minute, so this is
    // the start of the first window for the 10 s and 60 s rules alike.
    const qint64 nowS = kStartMs / 1000;
};

TEST_F(Buckets, NoRuleCountsNothing)
{
    // The rule covers uploads while request() asks for a download. Its limit of 1 would refuse the
    // second call if the direction were ignored.
    addRule({"UP", "upload", "requests", 1, 60});
    EXPECT_TRUE(request(alice));
    EXPECT_TRUE(request(alice));
    EXPECT_EQ(rows("rate_limit_bucket"), 0);
}

TEST_F(Buckets, RequestWindowAdmitsItsLimitThenWaitsForTheNextMultiple)
{
    addRule({"R", "download", "requests", 2, 60});
    now = kStartMs + 17000;  // 17.345 s into an aligned minute
    EXPECT_TRUE(request(alice));
    EXPECT_TRUE(request(alice));
    EXPECT_EQ(rows("rate_limit_bucket"), 1);
    // Both requests share one row: it starts at nowS, not at the time of the first request, has 2
    // consumed and expires one window length later.
    EXPECT_EQ(bucketRow("R"), QStringLiteral("C1|shared|download|requests|%1|2|%2|1").arg(nowS).arg(nowS + 60));
    QString err;
    qint64 wait = 0;
    EXPECT_FALSE(request(alice, &err, &wait));
    EXPECT_EQ(err, QStringLiteral("policy_rate_limited"));
    // The wait runs to the end of the aligned window: 60000 - 17345 = 42655 ms, not a full minute
    // from the refusal.
    EXPECT_EQ(wait, 60000 - 17345);
    EXPECT_EQ(bucketRow("R"), QStringLiteral("C1|shared|download|requests|%1|2|%2|1").arg(nowS).arg(nowS + 60))
        << "a refusal counts nothing";

    now = (nowS + 60) * 1000 - 1;  // the window's last millisecond
    EXPECT_FALSE(request(alice, &err, &wait));
    EXPECT_EQ(wait, 1);
    now = (nowS + 60) * 1000;  // exactly the boundary: a new window starts now
    EXPECT_TRUE(request(alice));
    EXPECT_EQ(number(QStringLiteral("SELECT consumed FROM rate_limit_bucket WHERE window_started_at=?"), {nowS + 60}),
              1);
    // The new window gets its own row with a count of 1; the full one stays in the table, as
    // removing old rows is not part of counting.
    EXPECT_EQ(rows("rate_limit_bucket"), 2);
}

TEST_F(Buckets, EveryRuleMustHaveRoomAndTheWaitIsTheLatestEnd)
{
    addRule({"MIN", "download", "requests", 1, 60});
    addRule({"TEN", "download", "requests", 5, 10});
    EXPECT_TRUE(request(alice));
    QString err;
    qint64 wait = 0;
    // MIN is full at 1 of 1 while TEN stands at 1 of 5. TEN's own window would end after 9655 ms,
    // but the full rule sets the wait, 59655 ms.
    EXPECT_FALSE(request(alice, &err, &wait));
    EXPECT_EQ(wait, 60000 - 345);
    EXPECT_EQ(number(QStringLiteral("SELECT consumed FROM rate_limit_bucket WHERE policy_id='TEN'")), 1)
        << "the rule with room is not counted either";

    // Both full: the later of the two window ends decides.
    seed.exec(QStringLiteral("UPDATE rate_limit_bucket SET consumed=5 WHERE policy_id='TEN'"));
    now += 1000;
    EXPECT_FALSE(request(alice, &err, &wait));
    // At 1345 ms into the minute TEN frees up in 8655 ms and MIN in 58655 ms. Waiting for the
    // shorter one would only lead to another refusal.
    EXPECT_EQ(wait, 60000 - 1345);
}

TEST_F(Buckets, ByteWindowsStretchForAnOversizedFirstAmount)
{
    addRule({"B", "upload", "bytes", 1000, 10});
    // 2500 bytes exceed the limit of 1000 and could never fit one window. An empty bucket takes
    // them and spans 2500 / 1000 rounded up, 3 windows of 10 s, hence the expiry at nowS + 30.
    EXPECT_TRUE(systemBytes(2500));
    EXPECT_EQ(bucketRow("B"), QStringLiteral("C1|shared|upload|bytes|%1|2500|%2|1").arg(nowS).arg(nowS + 30));
    QString err;
    qint64 wait = 0;
    now += 12000;  // past the aligned window, inside the stretched one
    EXPECT_FALSE(systemBytes(1, &err, &wait));
    EXPECT_EQ(err, QStringLiteral("policy_rate_limited"));
    // At 12345 ms an unstretched rule would already be in its second window. The stretched row
    // still blocks even a single byte, for 30000 - 12345 = 17655 ms.
    EXPECT_EQ(wait, (nowS + 30) * 1000 - now);
    now = (nowS + 30) * 1000;
    EXPECT_TRUE(systemBytes(400));
    EXPECT_FALSE(systemBytes(700, &err, &wait)) << "400 + 700 is over 1000";
    // This fits only because the refused 700 bytes were not added to the 400 already counted.
    EXPECT_TRUE(systemBytes(600)) << "400 + 600 is exactly the limit";
    EXPECT_EQ(number(QStringLiteral("SELECT consumed FROM rate_limit_bucket WHERE window_started_at=?"), {nowS + 30}),
              1000);
}

TEST_F(Buckets, SharedAndPerSubjectBuckets)
{
    addRule({"SH", "download", "requests", 2, 60, "all", "", "shared"});
    addRule({"EX", "download", "requests", 5, 60, "all", "", "exclusive"});
    EXPECT_TRUE(request(alice));
    EXPECT_TRUE(request(bob));
    EXPECT_EQ(number(QStringLiteral("SELECT consumed FROM rate_limit_bucket WHERE policy_id='SH'")), 2);
    EXPECT_EQ(cell(QStringLiteral("SELECT group_concat(subject_bucket || '=' || consumed, ',') FROM (SELECT * FROM "
                                  "rate_limit_bucket WHERE policy_id='EX' ORDER BY subject_bucket)"))
                  .toString(),
              QStringLiteral("user:alice=1,user:bob=1"));
    // Bob has used 1 of his 5 under EX, so the refusal comes from SH, whose 2 were used up by one
    // request from each user.
    EXPECT_FALSE(request(bob)) << "the shared bucket is full for everyone";

    // A caller without a name counts under its id; one without a corp id under the configured one.
    AuthUser anonymous = alice;
    anonymous.username.clear();
    anonymous.corpId.clear();
    // Without emptying the table the full SH bucket would refuse the next request before the
    // fallback names could be seen.
    seed.exec(QStringLiteral("DELETE FROM rate_limit_bucket"));
    EXPECT_TRUE(request(anonymous));
    EXPECT_EQ(cell(QStringLiteral("SELECT corp_id || '|' || subject_bucket FROM rate_limit_bucket WHERE "
                                  "policy_id='EX'"))
                  .toString(),
              QStringLiteral("C1|user:%1").arg(aliceId));
}

TEST_F(Buckets, EntryPointRefusalsAndSubjects)
{
    QString err;
    qint64 wait = -1;
    VyrnRateLimitService s = service();
    // A default-constructed user carries no tenant. The calls up to the check of `wait` are
    // refused for their arguments, before any rule has been added.
    EXPECT_FALSE(s.consumeUserRequest(AuthUser(), QStringLiteral("upload"), &err, &wait));
    EXPECT_EQ(err, QStringLiteral("missing_tenant_id"));
    EXPECT_FALSE(s.consumeUserBytes(AuthUser(), QStringLiteral("upload"), 5, &err, &wait));
    EXPECT_EQ(err, QStringLiteral("missing_tenant_id"));
    // A corp id of blanks counts as absent here and is refused, whereas consumeNodeBytes admits
    // such a call without counting it.
    EXPECT_FALSE(s.consumeSystemBytes(tenant, QStringLiteral("  "), QStringLiteral("upload"), 5, QString(), &err,
                                      &wait));
    EXPECT_EQ(err, QStringLiteral("missing_tenant_id"));
    EXPECT_FALSE(s.consumeSystemBytes(0, QStringLiteral("C1"), QStringLiteral("upload"), 5, QString(), &err, &wait));
    EXPECT_EQ(err, QStringLiteral("missing_tenant_id"));
    EXPECT_EQ(wait, -1) << "the wait is written only for a rate-limit refusal";

    // N applies to the one node it names, while SYS with the subject type "any" takes system and
    // user traffic alike. Both are exclusive, so the bucket name shows which subject each call was
    // counted under.
    addRule({"N", "crossNode", "bytes", 1000, 1, "node", "node-b", "exclusive"});
    addRule({"SYS", "upload", "bytes", 1000, 1, "any", "", "exclusive"});
    EXPECT_TRUE(s.consumeNodeBytes(QStringLiteral(" "), QStringLiteral("node-b"), 10, &err, &wait))
        << "no corp: nothing to count";
    EXPECT_EQ(rows("rate_limit_bucket"), 0);
    // Unlike a blank corp id, one that is given but unknown is an error.
    EXPECT_FALSE(s.consumeNodeBytes(QStringLiteral("C9"), QStringLiteral("node-b"), 10, &err, &wait));
    EXPECT_EQ(err, QStringLiteral("corp_not_found"));
    // The node name is trimmed before it is matched and stored, so this lands in node:node-b. The
    // amount 0 is counted as 1.
    EXPECT_TRUE(s.consumeNodeBytes(QStringLiteral("C1"), QStringLiteral(" node-b "), 0, &err, &wait));
    // The direction "send" is counted under the upload rule, and a blank subject name falls back
    // to the plain bucket "system". The amount -3 becomes 1.
    EXPECT_TRUE(s.consumeSystemBytes(tenant, QStringLiteral("C1"), QStringLiteral("send"), -3, QStringLiteral("  "),
                                     &err, &wait));
    EXPECT_TRUE(s.consumeUserBytes(alice, QStringLiteral("upload"), 7, &err, &wait));
    EXPECT_EQ(cell(QStringLiteral("SELECT group_concat(policy_id || ':' || subject_bucket || ':' || direction || ':' "
                                  "|| consumed, ',') FROM (SELECT * FROM rate_limit_bucket ORDER BY id)"))
                  .toString(),
              QStringLiteral("N:node:node-b:crossNode:1,SYS:system:upload:1,SYS:user:alice:upload:7"))
        << "amounts below one count as one";
}

TEST_F(Buckets, DatabaseFailuresLeaveNoPartialCount)
{
    addRule({"A", "download", "requests", 5, 60});
    addRule({"B", "download", "requests", 5, 60});
    // The second rule's upsert fails after the first one's succeeded.
    seed.exec(QStringLiteral("CREATE TRIGGER refuse_b BEFORE INSERT ON rate_limit_bucket WHEN NEW.policy_id='B' "
                             "BEGIN SELECT RAISE(ABORT, 'no b'); END"));
    QString err;
    EXPECT_FALSE(request(alice, &err));
    EXPECT_TRUE(err.startsWith(QLatin1String("rate_limit_runtime_upsert_failed:"))) << err.toStdString();
    // RAISE(ABORT) undoes just the failing insert, so the row for A disappears only if the service
    // rolls back its whole transaction.
    EXPECT_EQ(rows("rate_limit_bucket"), 0);
    seed.exec(QStringLiteral("DROP TRIGGER refuse_b"));

    // With the table out of reach the read of the current counts fails first, which gives a
    // different code from the failed write above.
    seed.exec(QStringLiteral("ALTER TABLE rate_limit_bucket RENAME TO rate_limit_bucket_moved"));
    EXPECT_FALSE(request(alice, &err));
    EXPECT_TRUE(err.startsWith(QLatin1String("rate_limit_runtime_query_failed:"))) << err.toStdString();
    seed.exec(QStringLiteral("ALTER TABLE rate_limit_bucket_moved RENAME TO rate_limit_bucket"));

    // Another connection holds the write lock: the opener gives up with its code, nothing is counted.
    zulvas_test::TestSql other(config.dbPath);
    QSqlQuery lock(other.db());
    ASSERT_TRUE(lock.exec(QStringLiteral("BEGIN IMMEDIATE")));
    // With no busy timeout SQLite reports the held lock at once, where it could otherwise wait for
    // it.
    seed.exec(QStringLiteral("PRAGMA busy_timeout=0"));
    EXPECT_FALSE(request(alice, &err));
    EXPECT_TRUE(err.startsWith(QLatin1String("rate_limit_tx_begin_failed:"))) << err.toStdString();
    ASSERT_TRUE(lock.exec(QStringLiteral("ROLLBACK")));
    EXPECT_TRUE(request(alice, &err)) << err.toStdString();
    // One row each for A and B: the service works again after the failures, and none of them left
    // a count behind.
    EXPECT_EQ(rows("rate_limit_bucket"), 2);
}

}  // namespace
