// Download operation rows: one active operation per session, file and platform, generations within the group,
// synchronisation bound to the first content version, cancel and one-time authorization, the cleanup, and
// concurrent creates counted on separate connections.
#include "download_fixture.h"

#include "jobs/vyrn_job_service.h"
#include "support/test_sql.h"

#include <QDateTime>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Drives the download operation calls of VyrnJobService on table rows alone, without adding task
// files. The member who is the identity that create() stores by default and that sync() and
// cancelled() use to find the row again. A new row starts as checking, is moved by sync() to ready
// or to an end, and can be authorized only from ready. An ended row is not changed by later calls,
// and the next create in its group starts a higher generation. Tests compare both the returned
// operation and the stored rows.
class OperationTest : public DownloadTest {
protected:
    void SetUp() override
    {
        // tenantId and userId are filled by the base SetUp. Copied earlier, both would be 0, which
        // createDownloadOperation refuses.
        DownloadTest::SetUp();
        who.sessionId = QStringLiteral("S1");
        who.tenantId = tenantId;
        who.corpId = corpId;
        who.nodeId = QStringLiteral("node-a");
        who.userId = userId;
        who.taskId = QStringLiteral("T1");
        who.fileId = QStringLiteral("F1");
        // Must be a name as it is stored: browser, which the create route takes as another word
        // for web, is refused at this level.
        who.platform = QStringLiteral("web");
    }

    // Uses who unless an identity is given. A failed create is reported, but the test goes on with
    // whatever op then holds.
    VyrnFileDownloadOperation create(bool* reused = nullptr, const VyrnDownloadOperationIdentity* identity = nullptr)
    {
        VyrnFileDownloadOperation op;
        QString err;
        bool r = false;
        // EXPECT and not ASSERT, because the fatal googletest macros return without a value and do
        // not compile in a function that returns one.
        EXPECT_TRUE(VyrnJobService(conn()).createDownloadOperation(identity ? *identity : who, &op, &r, &err))
            << err.toStdString();
        if (reused)
            *reused = r;
        return op;
    }
    // Without a generation the one of op is used. The default is -1 and not 0, because 0 is a
    // value under test and has to reach the service unchanged.
    bool sync(const VyrnFileDownloadOperation& op, const QString& version, const QString& state, bool terminal,
              bool retryable, const QString& reason, const QString& job, VyrnFileDownloadOperation* out,
              QString* err, qint64 generation = -1)
    {
        return VyrnJobService(conn()).syncDownloadOperation(who, op.operationId,
                                                            generation < 0 ? op.generation : generation, version,
                                                            state, terminal, retryable, reason, job, out, err);
    }
    // Brings an operation of who straight to its cancelled end. If one is active already, create()
    // returns that one and it is the one cancelled.
    VyrnFileDownloadOperation cancelled()
    {
        VyrnFileDownloadOperation op = create();
        VyrnFileDownloadOperation out;
        QString err;
        EXPECT_TRUE(VyrnJobService(conn()).cancelDownloadOperation(who, op.operationId, op.generation, &out, &err))
            << err.toStdString();
        return out;
    }
    // The condition is pasted into the statement as SQL text without binds; the default counts the
    // whole table.
    qint64 rows(const QString& where = QStringLiteral("1=1"))
    {
        return count(QStringLiteral("SELECT COUNT(*) FROM file_download_operation WHERE ") + where);
    }

    // Tests copy it and change one field to get another group or another caller.
    VyrnDownloadOperationIdentity who;
};

TEST_F(OperationTest, CreateTwiceReusesTheActiveOperationAndAfterItEndsStartsTheNextGeneration)
{
    bool reused = true;
    const VyrnFileDownloadOperation first = create(&reused);
    EXPECT_FALSE(reused);
    EXPECT_EQ(first.generation, 1);
    // checking is the state before any synchronisation has reported on the file.
    EXPECT_EQ(first.state, QStringLiteral("checking"));
    EXPECT_TRUE(first.active);
    EXPECT_FALSE(first.terminal);
    // QUuid's default text has braces and 38 characters; the id is the form without them, as the
    // next line confirms.
    EXPECT_EQ(first.operationId.size(), 36);
    EXPECT_FALSE(first.operationId.startsWith(QLatin1Char('{')));

    const VyrnFileDownloadOperation again = create(&reused);
    EXPECT_TRUE(reused);
    EXPECT_EQ(again.operationId, first.operationId);
    EXPECT_EQ(again.generation, 1);

    VyrnFileDownloadOperation out;
    QString err;
    // Ending the operation frees its group, since a create reuses only an active row.
    ASSERT_TRUE(VyrnJobService(conn()).cancelDownloadOperation(who, first.operationId, 1, &out, &err));
    const VyrnFileDownloadOperation next = create(&reused);
    EXPECT_FALSE(reused);
    EXPECT_EQ(next.generation, 2);
    EXPECT_EQ(next.state, QStringLiteral("checking"));
    EXPECT_NE(next.operationId, first.operationId);
    // The ended row stays beside the new one, and the numbering goes on from it: 1, then 2.
    EXPECT_EQ(rows(QStringLiteral("generation=1 AND state='cancelled'")), 1);
}

// Each case spoils one field of a copy of the valid identity, so the refusal can only come from
// that field.
TEST_F(OperationTest, InvalidIdentitiesAreRefused)
{
    struct Case {
        const char* name;
        std::function<void(VyrnDownloadOperationIdentity&)> spoil;
    };
    const std::vector<Case> cases = {
        {"platform browser", [](VyrnDownloadOperationIdentity& i) { i.platform = QStringLiteral("browser"); }},
        {"empty corp", [](VyrnDownloadOperationIdentity& i) { i.corpId.clear(); }},
        {"user 0", [](VyrnDownloadOperationIdentity& i) { i.userId = 0; }},
        {"tenant 0", [](VyrnDownloadOperationIdentity& i) { i.tenantId = 0; }},
        {"empty session", [](VyrnDownloadOperationIdentity& i) { i.sessionId.clear(); }},
        {"empty file", [](VyrnDownloadOperationIdentity& i) { i.fileId.clear(); }},
    };
    for (const Case& c : cases) {
        VyrnDownloadOperationIdentity bad = who;
        c.spoil(bad);
        VyrnFileDownloadOperation op;
        // found and reused start as true, so the checks below show that a refused create resets
        // its outputs and leaves no old values behind.
        op.found = true;
        bool reused = true;
        QString err;
        EXPECT_FALSE(VyrnJobService(conn()).createDownloadOperation(bad, &op, &reused, &err)) << c.name;
        EXPECT_EQ(err, QStringLiteral("bad_download_operation_identity")) << c.name;
        EXPECT_FALSE(op.found) << c.name;
        EXPECT_FALSE(reused) << c.name;
    }
    QString err;
    // The identity is valid here; the empty operation id is what gets refused, with the same
    // error. The output may be null when only the result matters.
    EXPECT_FALSE(VyrnJobService(conn()).findDownloadOperation(who, QString(), 0, nullptr, &err));
    EXPECT_EQ(err, QStringLiteral("bad_download_operation_identity"));
    // None of the refused identities left a row.
    EXPECT_EQ(rows(), 0);
}

TEST_F(OperationTest, LookupGoesByIdentityAndOnlyAPositiveGenerationNarrowsIt)
{
    const VyrnFileDownloadOperation op = create();
    VyrnJobService jobs(conn());
    VyrnFileDownloadOperation found;
    QString err;
    // Generation 0 leaves the generation out of the comparison, so identity and operation id are
    // enough. The 2 further down is compared and matches no row.
    EXPECT_TRUE(jobs.findDownloadOperation(who, op.operationId, 0, &found, &err));
    EXPECT_EQ(found.operationId, op.operationId);
    EXPECT_FALSE(jobs.findDownloadOperation(who, op.operationId, 2, &found, &err));
    EXPECT_EQ(err, QStringLiteral("download_operation_not_found"));
    // found still held the operation of the successful lookup, so this shows that a failed one
    // clears it.
    EXPECT_FALSE(found.found);

    // Another session or another user is another identity; the corp id is not compared.
    VyrnDownloadOperationIdentity other = who;
    other.sessionId = QStringLiteral("S2");
    EXPECT_FALSE(jobs.findDownloadOperation(other, op.operationId, 1, nullptr, &err));
    EXPECT_EQ(err, QStringLiteral("download_operation_not_found"));
    // Starts again from who, so that each lookup differs in one field only.
    other = who;
    other.userId = userId + 1000;
    EXPECT_FALSE(jobs.findDownloadOperation(other, op.operationId, 1, nullptr, &err));
    other = who;
    other.corpId = QStringLiteral("another-corp");
    // Create refuses an empty corp id, but a lookup does not use the corp id to tell identities
    // apart.
    EXPECT_TRUE(jobs.findDownloadOperation(other, op.operationId, 1, nullptr, &err));
}

// The steps build on each other: each one depends on the version, job and state that the one
// before has stored.
TEST_F(OperationTest, SynchronisationKeepsTheFirstContentVersionAndADifferentOneMakesTheOperationStale)
{
    const VyrnFileDownloadOperation op = create();
    VyrnFileDownloadOperation out;
    QString err;
    // No version yet: the state moves, the version stays empty.
    ASSERT_TRUE(sync(op, QString(), QStringLiteral("queued"), false, false, QStringLiteral("decrypt_pending"),
                     QStringLiteral("J1"), &out, &err))
        << err.toStdString();
    EXPECT_EQ(out.state, QStringLiteral("queued"));
    EXPECT_EQ(out.contentVersion, QString());
    EXPECT_EQ(out.sharedJobId, QStringLiteral("J1"));
    // The first non-empty version is recorded; an empty one later keeps it; an empty job id clears the job.
    ASSERT_TRUE(sync(op, QStringLiteral("A"), QStringLiteral("preparing"), false, false, QString(), QString(), &out,
                     &err));
    EXPECT_EQ(out.contentVersion, QStringLiteral("A"));
    EXPECT_EQ(out.sharedJobId, QString());
    // The column is checked as well, because QString() compares equal to both an empty string and
    // a null one.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM file_download_operation WHERE shared_job_id IS NULL")), 1);
    ASSERT_TRUE(sync(op, QString(), QStringLiteral("ready"), false, false, QString(), QString(), &out, &err));
    EXPECT_EQ(out.contentVersion, QStringLiteral("A"));
    EXPECT_EQ(out.state, QStringLiteral("ready"));
    // Backwards is allowed while active.
    ASSERT_TRUE(sync(op, QStringLiteral("A"), QStringLiteral("preparing"), false, false, QString(), QString(), &out,
                     &err));
    EXPECT_EQ(out.state, QStringLiteral("preparing"));
    // Version B: stale, whatever state was passed.
    ASSERT_TRUE(sync(op, QStringLiteral("B"), QStringLiteral("ready"), false, false, QString(), QString(), &out, &err));
    // The sync passed ready and terminal=false; the different version overrides the state, the
    // reason and both flags.
    EXPECT_EQ(out.state, QStringLiteral("stale"));
    EXPECT_EQ(out.reasonCode, QStringLiteral("prepared_content_changed"));
    EXPECT_FALSE(out.active);
    EXPECT_TRUE(out.terminal);
    EXPECT_TRUE(out.retryable);
    // B is not written, so the row still tells which content the operation was for.
    EXPECT_EQ(out.contentVersion, QStringLiteral("A"));
    // The table holds a single row, so the count of 1 means that ending this operation set its
    // finished_at.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM file_download_operation WHERE finished_at IS NOT NULL")), 1);
    // An ended operation is returned unchanged.
    ASSERT_TRUE(sync(op, QStringLiteral("A"), QStringLiteral("ready"), false, false, QString(), QString(), &out,
                     &err));
    // Matching version and state ready do not revive the row. The sync still returns true, so a
    // caller has to read the returned state and not just the result.
    EXPECT_EQ(out.state, QStringLiteral("stale"));
}

TEST_F(OperationTest, ATerminalSynchronisationEndsTheOperationAndTheReasonIsCutTo128Characters)
{
    const VyrnFileDownloadOperation op = create();
    VyrnFileDownloadOperation out;
    QString err;
    // 300 characters go in and 128 are kept: a long reason is shortened, and the sync does not
    // fail because of it.
    const QString longReason(300, QLatin1Char('r'));
    ASSERT_TRUE(sync(op, QStringLiteral("A"), QStringLiteral("failed"), true, true, longReason, QString(), &out, &err));
    EXPECT_EQ(out.state, QStringLiteral("failed"));
    // The caller passes only terminal=true; that the row is no longer active follows from it.
    EXPECT_FALSE(out.active);
    EXPECT_TRUE(out.terminal);
    EXPECT_TRUE(out.retryable);
    EXPECT_EQ(out.reasonCode.size(), 128);
}

// In a lookup generation 0 matches any generation, but a change has to name the one it means, so
// sync, cancel and authorize all refuse 0.
TEST_F(OperationTest, GenerationZeroFindsTheOperationButChangesNothing)
{
    const VyrnFileDownloadOperation op = create();
    VyrnJobService jobs(conn());
    VyrnFileDownloadOperation out;
    QString err;
    EXPECT_FALSE(sync(op, QStringLiteral("A"), QStringLiteral("ready"), false, false, QString(), QString(), &out, &err,
                      0));
    // Id and identity are right, so the row is found and the error is about its generation, not
    // download_operation_not_found.
    EXPECT_EQ(err, QStringLiteral("download_operation_stale"));
    EXPECT_FALSE(jobs.cancelDownloadOperation(who, op.operationId, 0, &out, &err));
    EXPECT_EQ(err, QStringLiteral("download_operation_stale"));
    EXPECT_FALSE(jobs.authorizeDownloadOperation(who, op.operationId, 0, QString(), &out, &err));
    EXPECT_EQ(err, QStringLiteral("download_operation_stale_or_not_ready"));
    // The refused calls left the row just as create made it.
    EXPECT_EQ(rows(QStringLiteral("state='checking' AND active=1")), 1);
}

TEST_F(OperationTest, CancelIsRepeatableButNotAfterAnotherEnd)
{
    const VyrnFileDownloadOperation done = cancelled();
    EXPECT_EQ(done.state, QStringLiteral("cancelled"));
    EXPECT_EQ(done.reasonCode, QStringLiteral("user_cancelled"));
    EXPECT_FALSE(done.active);
    EXPECT_TRUE(done.terminal);
    EXPECT_TRUE(done.retryable);
    // One row exists so far, so the statement needs no condition. The value is read again after
    // the second cancel, which has to leave it alone.
    const qint64 updated = count(QStringLiteral("SELECT updated_at FROM file_download_operation"));
    VyrnJobService jobs(conn());
    VyrnFileDownloadOperation out;
    QString err;
    EXPECT_TRUE(jobs.cancelDownloadOperation(who, done.operationId, done.generation, &out, &err));
    EXPECT_EQ(out.state, QStringLiteral("cancelled"));
    EXPECT_EQ(count(QStringLiteral("SELECT updated_at FROM file_download_operation")), updated);

    // An authorized operation cannot be cancelled.
    VyrnFileDownloadOperation op = create();
    // Authorize accepts only a ready operation, so the new row is brought there first. The same
    // sync records version A, which authorize then has to name.
    ASSERT_TRUE(sync(op, QStringLiteral("A"), QStringLiteral("ready"), false, false, QString(), QString(), &out, &err));
    ASSERT_TRUE(jobs.authorizeDownloadOperation(who, op.operationId, op.generation, QStringLiteral("A"), &out, &err))
        << err.toStdString();
    EXPECT_EQ(out.state, QStringLiteral("authorized"));
    EXPECT_FALSE(out.retryable);
    // The row has ended, but through authorization, so cancel fails where it succeeds on a row it
    // ended itself.
    EXPECT_FALSE(jobs.cancelDownloadOperation(who, op.operationId, op.generation, &out, &err));
    EXPECT_EQ(err, QStringLiteral("download_operation_terminal"));
}

// Tries authorize too early, with another version and a second time around the one call that
// works. The error is the same in each case, so the caller has to look at the row to learn the
// cause.
TEST_F(OperationTest, AuthorizationNeedsAReadyOperationOfExactlyItsContentVersion)
{
    VyrnJobService jobs(conn());
    VyrnFileDownloadOperation op = create();
    VyrnFileDownloadOperation out;
    QString err;
    ASSERT_TRUE(sync(op, QStringLiteral("A"), QStringLiteral("preparing"), false, false, QString(), QString(), &out,
                     &err));
    EXPECT_FALSE(jobs.authorizeDownloadOperation(who, op.operationId, op.generation, QStringLiteral("A"), &out, &err));
    EXPECT_EQ(err, QStringLiteral("download_operation_stale_or_not_ready"));
    ASSERT_TRUE(sync(op, QStringLiteral("A"), QStringLiteral("ready"), false, false, QString(), QString(), &out, &err));
    // In a sync a different version ends the operation as stale; here it only refuses the call.
    EXPECT_FALSE(jobs.authorizeDownloadOperation(who, op.operationId, op.generation, QStringLiteral("B"), &out, &err));
    EXPECT_EQ(err, QStringLiteral("download_operation_stale_or_not_ready"));
    // The row is still ready and active, which is why the next call with version A can succeed.
    EXPECT_EQ(rows(QStringLiteral("state='ready' AND active=1")), 1);
    ASSERT_TRUE(jobs.authorizeDownloadOperation(who, op.operationId, op.generation, QStringLiteral("A"), &out, &err));
    EXPECT_EQ(out.state, QStringLiteral("authorized"));
    EXPECT_EQ(out.reasonCode, QString());
    // Once only.
    EXPECT_FALSE(jobs.authorizeDownloadOperation(who, op.operationId, op.generation, QStringLiteral("A"), &out, &err));
    // The first success moved the row from ready to authorized, so the same request no longer
    // meets the condition.
    EXPECT_EQ(err, QStringLiteral("download_operation_stale_or_not_ready"));
}

TEST_F(OperationTest, CleanupKeepsTwentyGenerationsAndTheNewestOfEveryGroupAndNeverAnActiveRow)
{
    // 25 ended generations of one group, updated today. Every create cleans first, so the create of generation 25
    // already dropped generations 1 to 4.
    for (int i = 0; i < 25; ++i)
        cancelled();
    // The last create found 24 ended rows, kept the newest 20 (generations 5 to 24) and added
    // generation 25, which makes 21.
    EXPECT_EQ(rows(), 21);
    // Another group: one old ended row that is its newest, one old ended row below an active row.
    VyrnDownloadOperationIdentity other = who;
    other.fileId = QStringLiteral("F2");
    VyrnFileDownloadOperation out;
    QString err;
    VyrnJobService jobs(conn());
    VyrnFileDownloadOperation lone = create(nullptr, &other);
    ASSERT_TRUE(jobs.cancelDownloadOperation(other, lone.operationId, 1, &out, &err));
    VyrnDownloadOperationIdentity third = who;
    third.fileId = QStringLiteral("F3");
    VyrnFileDownloadOperation old = create(nullptr, &third);
    ASSERT_TRUE(jobs.cancelDownloadOperation(third, old.operationId, 1, &out, &err));
    const VyrnFileDownloadOperation active = create(nullptr, &third);
    // Eight days lies beyond the limit of 604800 seconds (seven days) used below, so age applies
    // to these rows, while the rows of F1 can go only by their number.
    const qint64 eightDaysAgo = QDateTime::currentSecsSinceEpoch() - 8 * 86400;
    // The rows are aged after the last create, because every create runs a cleanup of its own that
    // could already remove them.
    ASSERT_EQ(exec(QStringLiteral("UPDATE file_download_operation SET updated_at=? WHERE file_id IN ('F2','F3')"),
                   {eightDaysAgo}),
              QString());

    ASSERT_TRUE(jobs.cleanupDownloadOperations(QDateTime::currentSecsSinceEpoch() - 604800, 20, &err))
        << err.toStdString();
    EXPECT_EQ(rows(QStringLiteral("file_id='F1'")), 20);
    // Generations 5 to 25 were left and 20 may stay, so 5 goes and 6 is the lowest.
    EXPECT_EQ(count(QStringLiteral("SELECT MIN(generation) FROM file_download_operation WHERE file_id='F1'")), 6);
    EXPECT_EQ(rows(QStringLiteral("file_id='F2'")), 1);  // old, but the newest of its group
    EXPECT_EQ(rows(QStringLiteral("file_id='F3'")), 1);  // the old ended row went, the active one stays
    EXPECT_EQ(rows(QStringLiteral("file_id='F3' AND active=1")), 1);
    // The cancelled row of F3 was generation 1, so the active row that remains is generation 2.
    EXPECT_EQ(active.generation, 2);
}

// All threads ask for the same identity. One insert and four reuses are expected, so all five
// creates succeed with the same id.
TEST_F(OperationTest, ConcurrentCreatesOfOneGroupLeaveExactlyOneActiveOperation)
{
    const int threads = 5;
    std::vector<std::thread> workers;
    std::atomic<int> succeeded{0};
    // Sized before the threads start and never resized, with one element per thread, so the writes
    // need no lock; the shared counter has to be atomic.
    std::vector<QString> ids(threads);
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop changes it while earlier threads still run. The
        // other locals are captured by reference, which holds because every thread is joined
        // before they go out of scope.
        workers.emplace_back([&, t] {
            {
                // A Qt database connection may be used only in the thread that created it, so each
                // thread opens its own. The inner block destroys db before
                // releaseThreadConnections() is called.
                VyrnDb db(config());
                // A thread that cannot open the database returns without counting, and the
                // comparison of succeeded with 5 reports it.
                if (!db.open())
                    return;
                VyrnFileDownloadOperation op;
                bool reused = false;
                QString err;
                if (VyrnJobService(db.database()).createDownloadOperation(who, &op, &reused, &err)) {
                    succeeded.fetch_add(1);
                    ids[std::size_t(t)] = op.operationId;
                }
            }
            VyrnDb::releaseThreadConnections();
        });
    }
    // Joined before the first check, since the counter and the ids are complete only then.
    for (std::thread& w : workers)
        w.join();
    EXPECT_EQ(succeeded.load(), threads);
    EXPECT_EQ(rows(QStringLiteral("active=1")), 1);
    EXPECT_EQ(rows(), 1);
    // Equal ids show that the threads that did not insert were given the operation of the one that
    // did.
    for (const QString& id : ids)
        EXPECT_EQ(id, ids[0]);
}

TEST_F(OperationTest, APersistentConflictEndsAfterBoundedRoundsInsteadOfSpinning)
{
    // A leftover active row of the group under another user: never found as the caller's, always in the way.
    QString err;
    const qint64 other = zulvas_test::insertTestRow(conn(), QStringLiteral("app_user"),
                                                    {{QStringLiteral("corp_id"), corpId},
                                                     {QStringLiteral("tenant_id"), tenantId},
                                                     {QStringLiteral("username"), QStringLiteral("mallory")},
                                                     {QStringLiteral("created_at"), 1000},
                                                     {QStringLiteral("updated_at"), 1000}},
                                                    &err);
    ASSERT_GT(other, 0) << err.toStdString();
    VyrnDownloadOperationIdentity theirs = who;
    theirs.userId = other;
    // Session, file and platform are those of who, so this active row takes up the same group. The
    // user is not part of the group, but a lookup does compare it.
    create(nullptr, &theirs);
    VyrnFileDownloadOperation op;
    bool reused = true;
    // The caller can neither find this row nor insert another beside it, and nothing in the test
    // ends it, so further rounds cannot help and create has to give up with an error.
    EXPECT_FALSE(VyrnJobService(conn()).createDownloadOperation(who, &op, &reused, &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("download_operation_create_failed:"))) << err.toStdString();
    EXPECT_FALSE(op.found);
    // The remaining row is the other user's; the failed create added none and removed none.
    EXPECT_EQ(rows(), 1);
}

}  // namespace
