// Grants, per-file download counters, the share gate and the public rate limit: what each takes, what a refusal
// leaves behind, and that concurrent consumers on their own connections never count past a limit.
#include "library_fixture.h"

#include "db/vyrn_db.h"
#include "policy/vyrn_extract_grant.h"

#include <QThread>

#include <atomic>
#include <thread>
#include <vector>

namespace
{

using library_test::LibraryDbTest;

// A fixed time in seconds passed to the code under test, so the results do not depend on the
// clock.
constexpr qint64 kNow = 1'800'000'000;

// The helpers write shares and grants straight into the tables, which lets a test start from any
// state, and read the same tables back to see what a call changed. Corporation 1001 and task T1
// are the same throughout.
class ExtractGrantTest : public LibraryDbTest
{
  protected:
    // A limit of 0 means that downloads of the share's file are not limited.
    void share(const QString& policyId, qint64 limit)
    {
        sql(QStringLiteral(
                "INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, file_id, "
                "extract_count_limit, created_by, created_at, updated_at) VALUES('1001',?,?,'T1','F1',?,?,1,1)"),
            {tenant, policyId, limit, adminId});
    }
    // A `remaining` of -1 is an unlimited grant and a null `validUntil` one without an end. With
    // `fileId` left empty the grant is not tied to a file and can be spent on F1.
    qint64 grant(const QString& grantId, qint64 userId, qint64 remaining, qint64 createdAt, const QVariant& validUntil,
                 const QString& fileId = QString(), const QString& policyId = QStringLiteral("P1"))
    {
        return sql(QStringLiteral("INSERT INTO file_extract_grant(corp_id, tenant_id, grant_id, policy_id, user_id, "
                                  "task_id, file_id, remaining_count, valid_until, created_at) "
                                  "VALUES('1001',?,?,?,?,'T1',?,?,?,?)"),
                   {tenant, grantId, policyId, userId, fileId, remaining, validUntil, createdAt})
            .toLongLong();
    }
    qint64 remaining(const QString& grantId)
    {
        return sql(QStringLiteral("SELECT remaining_count FROM file_extract_grant WHERE grant_id=?"), {grantId})
            .toLongLong();
    }
    // No counter row exists before the first counted download; MAX over no rows is null, which
    // COALESCE turns into 0.
    qint64 used(const QString& fileId = QStringLiteral("F1"))
    {
        return sql(QStringLiteral("SELECT COALESCE(MAX(used_count), 0) FROM file_extract_download_usage "
                                  "WHERE policy_id='P1' AND file_id=?"),
                   {fileId})
            .toLongLong();
    }
    struct Outcome {
        bool ok = false;
        QString err;
        int status = 0;
    };
    // An empty `grantId` leaves it to consumeExtractGrant to find a usable grant of the user.
    Outcome consume(const QString& grantId, qint64 userId, qint64 now, const QString& fileId = QStringLiteral("F1"))
    {
        Outcome o;
        o.ok = consumeExtractGrant(db(), tenant, QStringLiteral("P1"), grantId, userId, QStringLiteral("T1"), fileId,
                                   now, &o.err, &o.status);
        return o;
    }
};

TEST_F(ExtractGrantTest, AnUnlimitedShareCountsNothingAndNeedsNoIds)
{
    QString err;
    int status = 0;
    // With limit 0 even an empty corporation, tenant 0 and empty ids pass, so the limit is looked
    // at before the ids. The same call with limit 1 needs them all, and the empty corporation id
    // alone brings the 400.
    EXPECT_TRUE(consumeExtractDownloadCount(db(), QString(), 0, QString(), QString(), 0, kNow, &err, &status));
    EXPECT_EQ(sql(QStringLiteral("SELECT COUNT(*) FROM file_extract_download_usage")).toLongLong(), 0);
    EXPECT_FALSE(consumeExtractDownloadCount(db(), QString(), tenant, QStringLiteral("P1"), QStringLiteral("F1"), 1,
                                             kNow, &err, &status));
    EXPECT_EQ(err, QStringLiteral("missing_extract_download_id"));
    EXPECT_EQ(status, 400);
}

TEST_F(ExtractGrantTest, ConcurrentCountsOnTheirOwnConnectionsStopAtTheLimit)
{
    share(QStringLiteral("P1"), 2);
    std::atomic<int> ok{0};
    // One slot for each thread, so the threads write without a lock; the slots are read only after
    // the joins.
    std::vector<QString> refusals(3);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&, i] {
            // A Qt database connection may be used only in the thread that opened it, so each
            // thread opens its own.
            VyrnDb own(config);
            QString err;
            ASSERT_TRUE(own.open(&err)) << err.toStdString();
            int status = 0;
            if (consumeExtractDownloadCount(own.database(), QStringLiteral("1001"), tenant, QStringLiteral("P1"),
                                            QStringLiteral("F1"), 2, kNow, &err, &status))
                ++ok;
            else
                refusals[i] = QStringLiteral("%1 %2").arg(err).arg(status);
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(ok.load(), 2);
    QStringList seen;
    for (const QString& r : refusals)
        if (!r.isEmpty())
            seen << r;
    // Which thread loses is left open; there must be exactly one refusal, and for the limit, not
    // for a busy or failed database.
    EXPECT_EQ(seen, QStringList{QStringLiteral("extract_count_exhausted 403")});
    EXPECT_EQ(used(), 2);
}

TEST_F(ExtractGrantTest, TheOldestUsableGrantIsSpentFirstAndUnlimitedOnesStayUnlimited)
{
    share(QStringLiteral("P1"), 0);
    // The newer grant is inserted first, so taking rows in order of insertion would pick the wrong
    // one.
    grant(QStringLiteral("G-new"), bobId, -1, 200, QVariant());
    grant(QStringLiteral("G-old"), bobId, 1, 100, QVariant());
    // This is the oldest grant of all, with created_at 50, but it belongs to another user; a
    // search without the user would spend it first.
    grant(QStringLiteral("G-alice"), adminId, 5, 50, QVariant());

    // Of the user's two grants the one created at 100 goes before the one created at 200, and its
    // single use drops from 1 to 0.
    Outcome o = consume(QString(), bobId, kNow);
    ASSERT_TRUE(o.ok) << o.err.toStdString();
    EXPECT_EQ(remaining(QStringLiteral("G-old")), 0);
    EXPECT_EQ(remaining(QStringLiteral("G-new")), -1);
    EXPECT_EQ(remaining(QStringLiteral("G-alice")), 5) << "another user's grant is never found";
    EXPECT_EQ(sql(QStringLiteral("SELECT consumed_at FROM file_extract_grant WHERE grant_id='G-old'")).toLongLong(),
              kNow);

    // G-old has nothing left and is passed over. G-new is used instead and stays at -1.
    o = consume(QString(), bobId, kNow + 5);
    ASSERT_TRUE(o.ok) << o.err.toStdString();
    EXPECT_EQ(remaining(QStringLiteral("G-new")), -1);
    EXPECT_EQ(sql(QStringLiteral("SELECT consumed_at FROM file_extract_grant WHERE grant_id='G-new'")).toLongLong(),
              kNow + 5);
    // A third use, again from G-new, must not move its consumed_at from kNow + 5 to kNow + 9.
    o = consume(QString(), bobId, kNow + 9);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(sql(QStringLiteral("SELECT consumed_at FROM file_extract_grant WHERE grant_id='G-new'")).toLongLong(),
              kNow + 5)
        << "the first consumption time is kept";
}

TEST_F(ExtractGrantTest, GrantsAreBoundToTheirFileAndTheirEndTime)
{
    share(QStringLiteral("P1"), 0);
    // Neither this grant nor the share has a count to run out, so the refusals below can only come
    // from the time, the file or the id.
    grant(QStringLiteral("G-f2"), bobId, -1, 100, kNow, QStringLiteral("F2"));
    struct Case {
        const char* name;
        const char* grantId;
        const char* fileId;
        qint64 now;
        bool ok;
    };
    // The end time is inclusive: at kNow the grant still works, at kNow + 1 it does not.
    const std::vector<Case> cases = {
        {"its own file at its end", "G-f2", "F2", kNow, true},
        {"one second after its end", "G-f2", "F2", kNow + 1, false},
        {"another file", "G-f2", "F1", kNow, false},
        {"an unknown grant id", "G-none", "F2", kNow, false},
    };
    for (const Case& c : cases) {
        const Outcome o = consume(QString::fromLatin1(c.grantId), bobId, c.now, QString::fromLatin1(c.fileId));
        EXPECT_EQ(o.ok, c.ok) << c.name;
        if (!c.ok) {
            // The three refusals look alike to the caller, who is not told whether the grant has
            // ended, is for another file or does not exist.
            EXPECT_EQ(o.err, QStringLiteral("extract_code_required")) << c.name;
            EXPECT_EQ(o.status, 403) << c.name;
        }
    }
}

// The grant allows three uses but the file only one. The first use takes the grant from 3 to 2 and
// the counter to 1; the second fails on the counter, and the grant must still show 2 and its first
// consumption time.
TEST_F(ExtractGrantTest, AnExhaustedFileLeavesTheGrantUntouched)
{
    share(QStringLiteral("P1"), 1);
    grant(QStringLiteral("G1"), bobId, 3, 100, QVariant());
    ASSERT_TRUE(consume(QStringLiteral("G1"), bobId, kNow).ok);
    const Outcome o = consume(QStringLiteral("G1"), bobId, kNow + 1);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.err, QStringLiteral("extract_count_exhausted"));
    EXPECT_EQ(o.status, 403);
    EXPECT_EQ(remaining(QStringLiteral("G1")), 2);
    EXPECT_EQ(sql(QStringLiteral("SELECT consumed_at FROM file_extract_grant WHERE grant_id='G1'")).toLongLong(), kNow);
    EXPECT_EQ(used(), 1);
}

TEST_F(ExtractGrantTest, ValidationNeedsTheGrantIdAndWritesNothing)
{
    share(QStringLiteral("P1"), 0);
    // User id 0 stands for the anonymous user.
    grant(QStringLiteral("G1"), 0, 1, 100, QVariant());
    QString err;
    int status = 0;
    EXPECT_FALSE(validateExtractGrant(db(), tenant, QStringLiteral("P1"), QString(), 0, QStringLiteral("T1"),
                                      QStringLiteral("F1"), kNow, &err, &status));
    EXPECT_EQ(err, QStringLiteral("missing_extract_download_id"));
    EXPECT_EQ(status, 400);
    // Cleared so that the 204 below has to come from the next call and not from a value left
    // behind.
    status = 0;
    EXPECT_TRUE(validateExtractGrant(db(), tenant, QStringLiteral("P1"), QStringLiteral("G1"), 0, QStringLiteral("T1"),
                                     QStringLiteral("F1"), kNow, &err, &status));
    EXPECT_EQ(status, 204);
    // Still 1 after a successful validation: only consuming takes from the grant.
    EXPECT_EQ(remaining(QStringLiteral("G1")), 1);
    EXPECT_FALSE(validateExtractGrant(db(), tenant, QStringLiteral("P1"), QStringLiteral("G1"), bobId,
                                      QStringLiteral("T1"), QStringLiteral("F1"), kNow, &err, &status))
        << "the grant belongs to the anonymous user";
    EXPECT_EQ(err, QStringLiteral("extract_code_required"));
}

// Revocation wins over any approval. An empty approval passes like "approved", and a state the
// gate does not know, including "Approved" with a capital, is treated as revoked.
TEST_F(ExtractGrantTest, TheShareGateReadsRevocationAndApprovalExactly)
{
    struct Case {
        bool revoked;
        const char* approval;
        const char* err;  // nullptr: passes
    };
    const std::vector<Case> cases = {
        {true, "approved", "policy_revoked"},
        {false, "", nullptr},
        {false, "approved", nullptr},
        {false, "pending", "extract_pending_approval"},
        {false, "rejected", "extract_rejected"},
        {false, "canceled", "policy_revoked"},
        {false, "Approved", "policy_revoked"},
    };
    for (const Case& c : cases) {
        QString err;
        int status = 0;
        const bool ok = checkExtractPolicyAccess(c.revoked, QString::fromLatin1(c.approval), &err, &status);
        EXPECT_EQ(ok, c.err == nullptr) << c.approval;
        if (c.err) {
            EXPECT_EQ(err, QString::fromLatin1(c.err)) << c.approval;
            EXPECT_EQ(status, 403) << c.approval;
        }
    }
}

TEST_F(ExtractGrantTest, ThePublicRateLimitCountsFixedWindowsPerSubject)
{
    // Windows start at multiples of 60 seconds. kNow is such a multiple already, so here
    // windowStart equals it; the subtraction keeps the test right for another kNow.
    const qint64 windowStart = kNow - kNow % 60;
    // Five requests in 60 seconds are allowed for each subject; `err` receives the error and the
    // status as one text.
    const auto hit = [&](qint64 now, const QString& ip, const QString& session, QString* err = nullptr) {
        int status = 0;
        QString e;
        const bool ok = checkPublicExtractRateLimit(db(), tenant, QStringLiteral("1001"), QStringLiteral("P1"), ip,
                                                    session, QStringLiteral("verify"), 5, 60, &e, &status, now);
        if (err)
            *err = QStringLiteral("%1 %2").arg(e).arg(status);
        return ok;
    };
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(hit(windowStart + i, QString(), QString())) << i;
    QString err;
    // Second 59 still lies in the first window, and an address of blanks counts as no address, so
    // this is the sixth request of the same subject.
    EXPECT_FALSE(hit(windowStart + 59, QStringLiteral("  "), QString(), &err));
    EXPECT_EQ(err, QStringLiteral("rate_limited 429"));
    EXPECT_TRUE(hit(windowStart + 60, QString(), QString())) << "the next aligned window starts again";
    // The time goes back into the window that was just used up, but the address is part of the
    // subject and has a counter of its own.
    EXPECT_TRUE(hit(windowStart + 1, QStringLiteral("203.0.113.9"), QString())) << "another address";
    // The refused sixth request is not counted: both columns stay at 5. An empty address and
    // session appear in the key as "unknown" and "none".
    EXPECT_EQ(sql(QStringLiteral("SELECT request_count || '/' || bytes_used || '/' || policy_id FROM "
                                 "rate_limit_runtime WHERE subject_key=? AND window_start=?"),
                  {QStringLiteral("extract:P1|ip:unknown|session:none|event:verify"), windowStart})
                  .toString(),
              QStringLiteral("5/5/public_extract:verify"));
    int status = 0;
    EXPECT_FALSE(checkPublicExtractRateLimit(db(), tenant, QString(), QStringLiteral("P1"), QString(), QString(),
                                             QString(), 5, 60, &err, &status, kNow));
    EXPECT_EQ(err, QStringLiteral("missing_public_grant_context"));
    // A limit of 0 passes even with tenant 0 and empty ids, as the limit is looked at before the
    // context.
    EXPECT_TRUE(checkPublicExtractRateLimit(db(), 0, QString(), QString(), QString(), QString(), QString(), 0, 60, &err,
                                            &status, kNow))
        << "no limit: nothing to check";
}

TEST_F(ExtractGrantTest, OnlyAValidatedGrantIdGivesARateBudgetOfItsOwn)
{
    // An empty result means the request gets no session of its own in the rate key. "verify" gives
    // none even for a validated id, and "bytes" gives none for an id that was not validated, so
    // made-up ids cannot each bring a fresh budget.
    EXPECT_EQ(publicExtractRateSession(QStringLiteral("verify"), QStringLiteral("FEG1"), true), QString());
    EXPECT_EQ(publicExtractRateSession(QStringLiteral("bytes"), QStringLiteral("FEG1"), false), QString());
    // The blanks around the id are trimmed, so spelling variants of one grant share one budget.
    EXPECT_EQ(publicExtractRateSession(QStringLiteral("bytes"), QStringLiteral(" FEG1 "), true),
              QStringLiteral("FEG1"));
}

TEST_F(ExtractGrantTest, PruningRemovesOnlyOldPublicExtractWindowsInBatches)
{
    const auto row = [&](const QString& policy, const QString& subject, qint64 windowStart) {
        sql(QStringLiteral("INSERT INTO rate_limit_runtime(corp_id, tenant_id, policy_id, subject_key, window_start, "
                           "request_count, bytes_used, updated_at) VALUES('1001',?,?,?,?,1,1,?)"),
            {tenant, policy, subject, windowStart, windowStart});
    };
    // Three windows are 4000 seconds old and one is 100, so the age limit must fall somewhere
    // between the two.
    for (int i = 0; i < 3; ++i)
        row(QStringLiteral("public_extract:verify"), QStringLiteral("s%1").arg(i), kNow - 4000);
    row(QStringLiteral("public_extract:bytes"), QStringLiteral("recent"), kNow - 100);
    // By far the oldest row, but its policy id lacks the public_extract prefix, so pruning must
    // pass it by.
    row(QStringLiteral("tenant-rule-1"), QStringLiteral("other"), kNow - 90000);
    QString err;
    // At most two rows go in one call: the three old ones take two calls, and the third call finds
    // nothing and returns 0.
    EXPECT_EQ(prunePublicExtractRateWindows(db(), kNow, 2, &err), 2) << err.toStdString();
    EXPECT_EQ(prunePublicExtractRateWindows(db(), kNow, 2, &err), 1);
    EXPECT_EQ(prunePublicExtractRateWindows(db(), kNow, 2, &err), 0);
    // The inner query sorts the rows before they are joined, which gives the text a fixed order.
    EXPECT_EQ(sql(QStringLiteral("SELECT group_concat(subject_key, ',') FROM (SELECT subject_key FROM "
                                 "rate_limit_runtime ORDER BY subject_key)"))
                  .toString(),
              QStringLiteral("other,recent"));
}

}  // namespace
