/*
 * Exercises the job service's handling of prepared copies against a SQLite database: publishing a
 * copy under a job claim, finding it by file and version, and marking a version stale. The fixture
 * stores one file, one queued job and one content ledger row. A test then claims the job,
 * publishes with that claim and reads the tables back with plain SQL. The claim has to come first,
 * because publishing takes it as an argument. Where a state is slow or awkward to reach through
 * the service, such as an ended lease or an old access time, the test writes it into the row
 * directly.
 */
#include "download_fixture.h"

#include "jobs/vyrn_job_service.h"
#include "storage/vyrn_content_ledger.h"
#include "task/vyrn_download_preparation.h"

#include <QDateTime>

namespace {

// GoogleTest builds a new instance for each test, so the ids kept here belong to the running test
// alone.
class PreparedArtifactTest : public DownloadTest {
public:
    // The order matters: the base class prepares what the helpers use, and the job key is built
    // from the file's ids and the version. A failed ASSERT in here makes GoogleTest skip the test
    // body.
    void SetUp() override
    {
        DownloadTest::SetUp();
        file = addEncryptedFile(testBytes(2000, 7));
        // Other tests use "b" repeated or "B" as the second version, so neither can match this
        // one.
        version = QStringLiteral("a").repeated(64);
        // claim() passes this same string, which is how it gets the job queued below and not
        // another one.
        jobKey = downloadDecryptIdempotencyKey(tenantId, srcNode, file.taskId, file.fileId, version);
        // The last argument ends up as the job's content_version, the column by which the
        // stale-marking test finds this row again.
        ASSERT_TRUE(jobs().enqueueJob(QStringLiteral("tenant"), decryptOnDownloadJobType(), tenantId, corpId, jobKey, 0,
                                      3, QString(), QStringLiteral("task_file"),
                                      QStringLiteral("%1:%2").arg(file.taskId, file.fileId), version));
        VyrnContentLedgerService ledger(config(), conn());
        QString err;
        // The row starts in state "staging" and its id lands in contentArtifactId. Publishing
        // needs that id, since it refuses 0.
        ASSERT_TRUE(ledger.upsertArtifact(file.filePk, QStringLiteral("prepared"), QStringLiteral("/task/p/final"),
                                          QString(), QStringLiteral("data"), 0, QString(), QStringLiteral("building"),
                                          QStringLiteral("staging"), false, &contentArtifactId, &err))
            << err.toStdString();
    }

    // A new service object for each call, all on the fixture's connection, so what carries over
    // from one call to the next is in the database and not in the object.
    VyrnJobService jobs() { return VyrnJobService(conn()); }

    // Uses EXPECT because GoogleTest's ASSERT macros only work in functions returning void. After
    // a failure the test goes on with whatever the claim holds, so a caller that must stop checks
    // claimed itself.
    VyrnBackendJobClaim claim()
    {
        VyrnBackendJobClaim c;
        EXPECT_TRUE(jobs().claimJob(QStringLiteral("tenant"), decryptOnDownloadJobType(), tenantId, jobKey,
                                    QStringLiteral("w"), 60, &c));
        return c;
    }

    // Fills in the arguments most tests don't care about. The defaults describe an acceptable
    // publication: a check that agrees, and the size of the 2000 byte test file. A null check is
    // passed on as an empty function.
    bool publish(const VyrnBackendJobClaim& c, const QString& rel, QString* err,
                 std::function<bool(QString*)> check = [](QString*) { return true; }, qint64 size = 2000)
    {
        return jobs().publishPreparedArtifact(c, tenantId, corpId, file.filePk, version, rel, QStringLiteral("d1"),
                                              size, contentArtifactId, QStringLiteral("{\"r\":1}"), check, err);
    }

    // Reads the first column as text. SQL NULL comes out as an empty string, so comparing with
    // QString() accepts both NULL and ''.
    QString state(const char* sql) { return value(QLatin1String(sql)).toString(); }

    StoredTestFile file;
    QString version;
    QString jobKey;
    // Stays 0 until SetUp has stored the ledger row.
    qint64 contentArtifactId = 0;
};

// Checks the job row and the lookup after one call, so a publication that did only half of the
// work fails here.
TEST_F(PreparedArtifactTest, PublishRegistersTheCopyAndSucceedsTheJobTogether)
{
    const VyrnBackendJobClaim c = claim();
    QString err;
    ASSERT_TRUE(publish(c, QStringLiteral("/a/final"), &err)) << err.toStdString();
    EXPECT_EQ(state("SELECT status FROM backend_job"), QStringLiteral("succeeded"));
    EXPECT_EQ(state("SELECT result_json FROM backend_job"), QStringLiteral("{\"r\":1}"));
    VyrnPreparedFileArtifact found;
    ASSERT_TRUE(jobs().findPreparedArtifact(file.filePk, version, &found, &err));
    ASSERT_TRUE(found.found);
    EXPECT_EQ(found.claimToken, c.claimToken);
    EXPECT_EQ(found.relativePath, QStringLiteral("/a/final"));
    EXPECT_EQ(found.size, 2000);
    EXPECT_EQ(found.contentArtifactId, contentArtifactId);
    EXPECT_GT(found.contentObjectId, 0);
    // The id changes with each publication, so only its length can be compared.
    EXPECT_EQ(found.artifactId.size(), 36);
}

TEST_F(PreparedArtifactTest, RefusedPublicationsLeaveNothingBehind)
{
    // One way to be refused. The before step may be empty; an empty check is a case of its own and
    // must count as a failed check, not as a skipped one.
    struct Case {
        const char* name;
        std::function<void(PreparedArtifactTest&)> before;
        std::function<bool(QString*)> check;
        qint64 size;
        // A check that returns false without text gets the general stale code, while text it does
        // set, such as file_not_found, reaches the caller unchanged.
        QString expected;
    };
    const Case cases[] = {
        {"LeaseEnded",
         [](PreparedArtifactTest& t) {
             // Only the expiry is moved into the past. The token still matches, so the refusal can
             // come from nothing but the ended lease.
             ASSERT_EQ(t.exec(QStringLiteral("UPDATE backend_job SET claim_expires_at=1")), QString());
         },
         [](QString*) { return true; }, 2000, QStringLiteral("backend_job_claim_invalid")},
        {"VersionCheckWithoutText", nullptr, [](QString*) { return false; }, 2000,
         QStringLiteral("prepared_artifact_version_stale")},
        {"VersionCheckWithText", nullptr,
         [](QString* e) {
             *e = QStringLiteral("file_not_found");
             return false;
         },
         2000, QStringLiteral("file_not_found")},
        {"NoVersionCheck", nullptr, nullptr, 2000, QStringLiteral("prepared_artifact_version_stale")},
        {"NegativeSize", nullptr, [](QString*) { return true; }, -1, QStringLiteral("bad_prepared_artifact")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A refused publication leaves the job running, so it is put back in the queue for the
        // next claim. Zeroing attempt_count keeps the attempts from adding up over the cases.
        ASSERT_EQ(exec(QStringLiteral("UPDATE backend_job SET status='queued', attempt_count=0, claim_owner=NULL, "
                                      "claim_token=NULL, claim_expires_at=NULL")),
                  QString());
        const VyrnBackendJobClaim cl = claim();
        ASSERT_TRUE(cl.claimed);
        // Runs after the claim, because claiming sets the expiry and would overwrite the one
        // written by the ended lease case.
        if (c.before)
            c.before(*this);
        QString err;
        EXPECT_FALSE(publish(cl, QStringLiteral("/a/final"), &err, c.check, c.size));
        EXPECT_EQ(err, c.expected);
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM prepared_file_artifact")), 0);
        // The job must not be marked succeeded without a copy, so it stays as the claim left it.
        EXPECT_EQ(state("SELECT status FROM backend_job"), QStringLiteral("running"));
    }
}

// The first call has an empty digest, the second a content artifact id of 0; the other arguments
// are acceptable. The last call reuses the same claim and succeeds, which shows that the refusals
// did not use it up. It also fixes the lower limit for size: 0 passes here, -1 is refused in the
// test above.
TEST_F(PreparedArtifactTest, BadArgumentsAreRefusedBeforeAnyTransaction)
{
    const VyrnBackendJobClaim c = claim();
    QString err;
    EXPECT_FALSE(jobs().publishPreparedArtifact(c, tenantId, corpId, file.filePk, version, QStringLiteral("/r"),
                                                QString(), 1, contentArtifactId, QString(),
                                                [](QString*) { return true; }, &err));
    EXPECT_EQ(err, QStringLiteral("bad_prepared_artifact"));
    EXPECT_FALSE(jobs().publishPreparedArtifact(c, tenantId, corpId, file.filePk, version, QStringLiteral("/r"),
                                                QStringLiteral("d"), 1, 0, QString(),
                                                [](QString*) { return true; }, &err));
    EXPECT_EQ(err, QStringLiteral("bad_prepared_artifact"));
    EXPECT_TRUE(publish(c, QStringLiteral("/r"), &err, [](QString*) { return true; }, 0)) << "size 0 is accepted";
}

// Running the job again for the same version must update the existing row: path, claim token and
// artifact id are replaced, the creation time is kept.
TEST_F(PreparedArtifactTest, SecondPublicationOfTheSameVersionReusesTheRow)
{
    const VyrnBackendJobClaim first = claim();
    QString err;
    ASSERT_TRUE(publish(first, QStringLiteral("/first/final"), &err)) << err.toStdString();
    // A marker the clock can't produce. If the second publication deleted the row and inserted a
    // new one, created_at would no longer be 11.
    ASSERT_EQ(exec(QStringLiteral("UPDATE prepared_file_artifact SET created_at=11")), QString());
    const QString firstId = state("SELECT artifact_id FROM prepared_file_artifact");
    // Only the status is reset; the remaining columns keep what the first run left in them.
    ASSERT_EQ(exec(QStringLiteral("UPDATE backend_job SET status='queued'")), QString());
    const VyrnBackendJobClaim second = claim();
    ASSERT_TRUE(publish(second, QStringLiteral("/second/final"), &err)) << err.toStdString();
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM prepared_file_artifact")), 1);
    EXPECT_NE(state("SELECT artifact_id FROM prepared_file_artifact"), firstId);
    EXPECT_EQ(state("SELECT relative_path FROM prepared_file_artifact"), QStringLiteral("/second/final"));
    EXPECT_EQ(state("SELECT claim_token FROM prepared_file_artifact"), second.claimToken);
    EXPECT_EQ(count(QStringLiteral("SELECT created_at FROM prepared_file_artifact")), 11);
}

TEST_F(PreparedArtifactTest, MarkingAVersionStaleTouchesOnlyThatVersion)
{
    const VyrnBackendJobClaim c = claim();
    QString err;
    ASSERT_TRUE(publish(c, QStringLiteral("/a/final"), &err)) << err.toStdString();
    // A ready copy of another version of the same file, with a content artifact of its own.
    qint64 otherArtifact = 0;
    // With a ledger row of its own, the other version would show it if the marking went by file
    // alone and not by file and version.
    ASSERT_TRUE(VyrnContentLedgerService(config(), conn())
                    .upsertArtifact(file.filePk, QStringLiteral("prepared"), QStringLiteral("/task/q/final"),
                                    QString(), QStringLiteral("data"), 0, QString(), QStringLiteral("building"),
                                    QStringLiteral("staging"), false, &otherArtifact, &err));
    // The insert names no status, so the row takes the column's default, which the check further
    // down expects to be "ready".
    ASSERT_EQ(exec(QStringLiteral("INSERT INTO prepared_file_artifact(artifact_id, tenant_id, corp_id, file_pk, "
                                  "content_artifact_id, content_version, claim_token, relative_path, sha256, size, "
                                  "created_at, updated_at, last_accessed_at) VALUES('other',?,?,?,?,'B','t','/q','d',1,"
                                  "1,1,1)"),
                   {tenantId, corpId, file.filePk, otherArtifact}),
              QString());
    // Gives version B a job too, so that there is a row whose reason_code can be seen to stay
    // empty.
    ASSERT_TRUE(jobs().enqueueJob(QStringLiteral("tenant"), decryptOnDownloadJobType(), tenantId, corpId,
                                  QStringLiteral("other-key"), 0, 3, QString(), QStringLiteral("task_file"),
                                  QStringLiteral("%1:%2").arg(file.taskId, file.fileId), QStringLiteral("B")));
    ASSERT_TRUE(jobs().markPreparedArtifactsStale(file.filePk, version, QStringLiteral("prepared_artifact_missing"),
                                                  &err))
        << err.toStdString();
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM prepared_file_artifact WHERE content_version=?"), {version})
                  .toString(),
              QStringLiteral("stale"));
    EXPECT_EQ(state("SELECT status FROM prepared_file_artifact WHERE content_version='B'"), QStringLiteral("ready"));
    // Joins both columns into one string, so a single query checks the pair.
    EXPECT_EQ(value(QStringLiteral("SELECT state || '/' || manifest_state FROM content_artifact WHERE id=?"),
                    {contentArtifactId})
                  .toString(),
              QStringLiteral("reclaimable/abandoned"));
    EXPECT_EQ(value(QStringLiteral("SELECT state FROM content_artifact WHERE id=?"), {otherArtifact}).toString(),
              QStringLiteral("staging"));
    EXPECT_EQ(value(QStringLiteral("SELECT reason_code FROM backend_job WHERE content_version=?"), {version}).toString(),
              QStringLiteral("prepared_artifact_missing"));
    EXPECT_EQ(state("SELECT reason_code FROM backend_job WHERE content_version='B'"), QString());
    VyrnPreparedFileArtifact found;
    // The return value says that the lookup worked, not that there is a copy: here it is true
    // while found.found is false.
    ASSERT_TRUE(jobs().findPreparedArtifact(file.filePk, version, &found, &err));
    EXPECT_FALSE(found.found) << "a stale row is not found";
}

TEST_F(PreparedArtifactTest, StaleMarkingLeavesADeletingArtifactAlone)
{
    const VyrnBackendJobClaim c = claim();
    QString err;
    ASSERT_TRUE(publish(c, QStringLiteral("/a/final"), &err));
    // Version 7 is a marker. The query below joins state and version to "deleting7", so a change
    // to either one shows, for instance "deleting8" if only the version were raised.
    ASSERT_EQ(exec(QStringLiteral("UPDATE content_artifact SET state='deleting', version=7 WHERE id=?"),
                   {contentArtifactId}),
              QString());
    ASSERT_TRUE(jobs().markPreparedArtifactsStale(file.filePk, version, QStringLiteral("r"), &err));
    EXPECT_EQ(value(QStringLiteral("SELECT state || version FROM content_artifact WHERE id=?"), {contentArtifactId})
                  .toString(),
              QStringLiteral("deleting7"));
    // The copy itself still goes stale, although its ledger row was left as it was.
    EXPECT_EQ(state("SELECT status FROM prepared_file_artifact"), QStringLiteral("stale"));
}

TEST_F(PreparedArtifactTest, LookupOfACopyWhoseLedgerRowWentAwayGivesZeroIds)
{
    const VyrnBackendJobClaim c = claim();
    QString err;
    ASSERT_TRUE(publish(c, QStringLiteral("/a/final"), &err));
    // Publishing may have set the access time to the current second. Starting from 1 makes a
    // refresh by the lookup visible.
    ASSERT_EQ(exec(QStringLiteral("UPDATE prepared_file_artifact SET last_accessed_at=1")), QString());
    // The copy's own row survives this delete. The lookup must still return it, with both ledger
    // ids 0, and not drop it for want of a matching ledger row.
    ASSERT_EQ(exec(QStringLiteral("DELETE FROM content_artifact WHERE id=?"), {contentArtifactId}), QString());
    VyrnPreparedFileArtifact found;
    ASSERT_TRUE(jobs().findPreparedArtifact(file.filePk, version, &found, &err)) << err.toStdString();
    ASSERT_TRUE(found.found);
    EXPECT_EQ(found.contentArtifactId, 0);
    EXPECT_EQ(found.contentObjectId, 0);
    EXPECT_GT(count(QStringLiteral("SELECT last_accessed_at FROM prepared_file_artifact")), 1)
        << "a lookup that finds the copy refreshes its access time";
}

// Whether another version of the file still has a ready copy comes with the lookup, whether or not this version's
// copy is there; copies of other files and stale copies do not count.
TEST_F(PreparedArtifactTest, TheLookupTellsWhetherAnotherVersionIsStillReady)
{
    const StoredTestFile otherFile = addEncryptedFile(testBytes(100, 8));
    const QString older = QStringLiteral("b").repeated(64);
    // Returns the error text of exec, empty on success. The rows are written without a content
    // artifact.
    auto addCopy = [this](qint64 filePk, const QString& copyVersion, const char* status) {
        return exec(
            QStringLiteral("INSERT INTO prepared_file_artifact(artifact_id, tenant_id, corp_id, file_pk, "
                           "content_version, claim_token, relative_path, sha256, size, status, created_at, "
                           "updated_at, last_accessed_at) VALUES(?, ?, ?, ?, ?, 'c', '/x', 'd', 1, ?, 1, 1, 1)"),
            {QStringLiteral("%1-%2").arg(filePk).arg(copyVersion.left(1)), tenantId, corpId, filePk, copyVersion,
             QString::fromLatin1(status)});
    };
    // In the fourth case, for example, this version is ready, so found is true. The older copy is
    // stale and the only other ready one belongs to another file, so otherReady is false.
    const struct {
        const char* name;
        const char* thisVersion;   // nullptr: no copy
        const char* olderVersion;  // nullptr: no copy
        bool otherFilesOlderReady;
        bool found;
        bool otherReady;
    } cases[] = {
        {"no copy at all", nullptr, nullptr, true, false, false},
        {"only an older ready copy", nullptr, "ready", false, false, true},
        {"this and an older ready copy", "ready", "ready", false, true, true},
        {"this copy, the older one stale", "ready", "stale", true, true, false},
        {"this copy stale, the older one ready", "stale", "ready", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows left from the previous case would count as copies in this one.
        ASSERT_EQ(exec(QStringLiteral("DELETE FROM prepared_file_artifact")), QString());
        if (c.thisVersion) {
            ASSERT_EQ(addCopy(file.filePk, version, c.thisVersion), QString());
        }
        if (c.olderVersion) {
            ASSERT_EQ(addCopy(file.filePk, older, c.olderVersion), QString());
        }
        if (c.otherFilesOlderReady) {
            ASSERT_EQ(addCopy(otherFile.filePk, older, "ready"), QString());
        }
        VyrnPreparedFileArtifact found;
        // Starts as the opposite of the expected value, so a lookup that never writes the flag
        // fails in every case.
        bool otherReady = !c.otherReady;
        QString err;
        ASSERT_TRUE(jobs().findPreparedArtifact(file.filePk, version, &found, &err, &otherReady)) << err.toStdString();
        EXPECT_EQ(found.found, c.found);
        EXPECT_EQ(otherReady, c.otherReady);
    }
}

TEST_F(PreparedArtifactTest, RepeatedLookupsWithinOneSecondWriteNothing)
{
    const VyrnBackendJobClaim c = claim();
    QString err;
    ASSERT_TRUE(publish(c, QStringLiteral("/a/final"), &err));
    // An old access time makes the first lookup below write. On a further attempt the row holds an
    // earlier second, which has the same effect.
    ASSERT_EQ(exec(QStringLiteral("UPDATE prepared_file_artifact SET last_accessed_at=1")), QString());
    // A second that ends between the two lookups makes the second one a real touch: try again then.
    bool checked = false;
    for (int attempt = 0; attempt < 5 && !checked; ++attempt) {
        // Taken before the first lookup and compared after the second one. If it is unchanged,
        // both lookups ran within this second.
        const qint64 second = QDateTime::currentSecsSinceEpoch();
        VyrnPreparedFileArtifact found;
        ASSERT_TRUE(jobs().findPreparedArtifact(file.filePk, version, &found, &err)) << err.toStdString();
        // SQLite's total_changes() counts the rows inserted, updated or deleted on a connection
        // since it was opened. A SELECT adds nothing, so the difference between the two readings
        // comes from the lookup between them.
        const qint64 before = count(QStringLiteral("SELECT total_changes()"));
        ASSERT_TRUE(jobs().findPreparedArtifact(file.filePk, version, &found, &err)) << err.toStdString();
        const qint64 after = count(QStringLiteral("SELECT total_changes()"));
        if (QDateTime::currentSecsSinceEpoch() != second)
            continue;
        checked = true;
        EXPECT_TRUE(found.found);
        EXPECT_EQ(after, before) << "a copy touched this second is not written again";
        // Shows that the first lookup did refresh the time, so the equal counts don't merely come
        // from lookups that never write.
        EXPECT_EQ(count(QStringLiteral("SELECT last_accessed_at FROM prepared_file_artifact")), second);
    }
    // Fails if all five attempts ran across the end of a second, where the test would otherwise
    // pass without having compared anything.
    EXPECT_TRUE(checked);
}

} // namespace
