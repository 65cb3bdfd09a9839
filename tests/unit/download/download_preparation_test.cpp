/*
 * Exercises how a task file is made ready for download, against the fixture's real database,
 * storage directories and worker. For an encrypted file the usual path has three steps: a first
 * preparation call queues a decrypt job, the worker turns that job into a plain copy, and a later
 * call finds the copy and reports it ready. Between those steps the tests edit rows, files or
 * permissions directly, then check both the returned state and what was written to the job, copy,
 * lease and artifact tables. Plain files and downloads streamed from the cipher file skip the job
 * altogether. A separate table-driven test covers how raw error texts become reason codes, and the
 * last tests cover the proxy's decision and calls made inside a read snapshot.
 */
#include "download_fixture.h"

#include "core/vyrn_http_reply.h"
#include "db/vyrn_db_point_read.h"
#include "db/vyrn_read_snapshot.h"
#include "jobs/vyrn_job_service.h"
#include "task/vyrn_download_preparation.h"
#include "task/vyrn_file_channel.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Wraps the two halves of the flow, asking for a file and running the worker, so that a test can
// stop between them and change the database or the disk. Nothing happens in the background: a
// queued job stays queued until the test calls runWorker().
class PreparationTest : public DownloadTest {
public:
    // Expects the call itself to succeed, which is not the same as the file being usable: a
    // missing final file still returns true, with state "failed" in the result. A test that
    // expects the call to return false must call prepareDownloadPlain directly, as this helper
    // would record a failure.
    VyrnFilePreparationState prepare(const StoredTestFile& f, bool allowRetry = true)
    {
        VyrnFilePreparationState state;
        QString err;
        EXPECT_TRUE(tasks().prepareDownloadPlain(f.filePk, srcNode, tenantId, corpId, f.taskId, f.fileId, allowRetry,
                                                 &state, &err))
            << err.toStdString();
        return state;
    }

    // Runs the pending decrypt jobs within the call, so a finished copy can be asked for as soon
    // as it returns. Callers compare the result with 1 to be sure their own job was picked up
    // before they go on.
    int runWorker()
    {
        QString err;
        const int n = tasks().processPendingDownloadDecryptJobs(QString(), 5, &err);
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        return n;
    }

    // Counts rows in every status. A requeued job therefore leaves the number as it was, while a
    // job for another content version raises it by one.
    qint64 jobs() { return count(QStringLiteral("SELECT COUNT(*) FROM backend_job")); }
};

TEST_F(PreparationTest, PlainFileIsReadyFromItsFinalFile)
{
    const StoredTestFile f = addPlainFile(testBytes(1234, 1));
    const VyrnFilePreparationState s = prepare(f);
    EXPECT_TRUE(s.ready);
    EXPECT_FALSE(s.needsPreparation);
    EXPECT_EQ(s.state, QStringLiteral("ready"));
    EXPECT_EQ(s.progressMode, QStringLiteral("determinate"));
    // With no job to report on, both counters take the file's own length, 1234 bytes, so the
    // progress reads as complete.
    EXPECT_EQ(s.workDone, 1234);
    EXPECT_EQ(s.workTotal, 1234);
    EXPECT_EQ(s.plainPath, f.storagePath);
    EXPECT_EQ(s.plainRelativePath, taskFinalRelPath(srcNode, tenantKey(tenantId), f.taskId, f.fileId));
    // Even a plain file that needs no decryption carries a content version; only its length is
    // checked here.
    EXPECT_EQ(s.contentVersion.size(), 64);
    EXPECT_EQ(jobs(), 0);
}

TEST_F(PreparationTest, PlainFileWithoutItsFinalFileFailsTerminallyAndRetryably)
{
    const StoredTestFile f = addPlainFile(testBytes(10, 2));
    // The database row stays and only the file on disk goes, so the failure has to come from
    // looking at the disk.
    QFile::remove(f.storagePath);
    const VyrnFilePreparationState s = prepare(f);
    EXPECT_FALSE(s.ready);
    EXPECT_EQ(s.state, QStringLiteral("failed"));
    EXPECT_EQ(s.phase, QStringLiteral("failed"));
    EXPECT_EQ(s.reasonCode, QStringLiteral("file_content_unavailable"));
    // Retryable and terminal are independent: this attempt is over, yet asking again later is
    // allowed.
    EXPECT_TRUE(s.retryable);
    EXPECT_TRUE(s.terminal);
    // Starts as true, the opposite of the expected answer, so the check below proves that the call
    // wrote it.
    bool ready = true;
    QString reason;
    EXPECT_FALSE(tasks().downloadPreparationFor(f.filePk, srcNode, tenantId, corpId, f.taskId, f.fileId, &ready,
                                                &reason, nullptr, nullptr, true));
    EXPECT_FALSE(ready);
    EXPECT_EQ(reason, QStringLiteral("file_content_unavailable"));
}

TEST_F(PreparationTest, FirstCallOfAnEncryptedFileEnqueuesExactlyOneJob)
{
    const StoredTestFile f = addEncryptedFile(testBytes(3000, 3));
    // A stray plain file beside the cipher file is never served.
    QFile stray(taskFinalPath(config(), srcNode, tenantKey(tenantId), f.taskId, f.fileId));
    ASSERT_TRUE(stray.open(QIODevice::WriteOnly));
    stray.write(f.plain);
    stray.close();
    const VyrnFilePreparationState s = prepare(f);
    EXPECT_FALSE(s.ready);
    EXPECT_TRUE(s.needsPreparation);
    EXPECT_EQ(s.state, QStringLiteral("queued"));
    EXPECT_EQ(s.reasonCode, QStringLiteral("decrypt_pending"));
    EXPECT_FALSE(s.sharedJobId.isEmpty());
    const QVariantMap row = jobRow(QStringLiteral("1"));
    // The key joins tenant, node, task, file and content version. The second call below comes to
    // the same five values and so finds this job instead of adding another, while a changed
    // content version would give a new key.
    EXPECT_EQ(row["idempotency_key"].toString(), QStringLiteral("download-decrypt:%1:%2:%3:%4:%5")
                                                     .arg(tenantId)
                                                     .arg(srcNode, f.taskId, f.fileId, s.contentVersion));
    EXPECT_EQ(row["job_type"].toString(), QStringLiteral("decrypt_on_download"));
    EXPECT_EQ(row["subject_type"].toString(), QStringLiteral("task_file"));
    EXPECT_EQ(row["subject_id"].toString(), f.taskId + QLatin1Char(':') + f.fileId);
    EXPECT_EQ(row["max_attempts"].toInt(), 3);
    EXPECT_EQ(row["content_version"].toString(), s.contentVersion);
    const QJsonObject payload = QJsonDocument::fromJson(row["payload_json"].toString().toUtf8()).object();
    // The whole object is compared, so an extra or missing field fails too. The file key, tenant
    // and size are stored as strings, not JSON numbers: 3000 bytes become "3000".
    EXPECT_EQ(payload, (QJsonObject{{"filePk", QString::number(f.filePk)},
                                    {"srcNode", srcNode},
                                    {"tenantId", QString::number(tenantId)},
                                    {"corpId", corpId},
                                    {"taskId", f.taskId},
                                    {"fileId", f.fileId},
                                    {"fileSize", QStringLiteral("3000")},
                                    {"contentVersion", s.contentVersion}}));
    // The job has not run yet, so this call must report the waiting job under the same id.
    const VyrnFilePreparationState again = prepare(f);
    EXPECT_EQ(jobs(), 1);
    EXPECT_EQ(again.state, QStringLiteral("queued"));
    EXPECT_EQ(again.sharedJobId, s.sharedJobId);
    // A download itself needs no copy: it is decrypted from the cipher file as it is sent, ready at once, with no
    // job of its own.
    bool ready = false;
    // Both flags start with the opposite of the expected answer, so an output left unwritten would
    // show.
    bool needsPreparation = true;
    QString reason;
    VyrnFilePreparationState streamed;
    EXPECT_TRUE(tasks().downloadPreparationFor(f.filePk, srcNode, tenantId, corpId, f.taskId, f.fileId, &ready,
                                               &reason, &needsPreparation, &streamed, true));
    EXPECT_TRUE(ready);
    EXPECT_FALSE(needsPreparation);
    EXPECT_TRUE(streamed.streamFromCipher);
    EXPECT_EQ(streamed.cipherPath, f.storagePath);
    EXPECT_TRUE(streamed.plainPath.isEmpty());
    // Streaming names the same content version as the queued job, so both ways of reading the file
    // agree on which content is meant.
    EXPECT_EQ(streamed.contentVersion, s.contentVersion);
    EXPECT_EQ(jobs(), 1);
}

TEST_F(PreparationTest, IdempotencyKeyFollowsItsFormat)
{
    // The expected key is a literal and not assembled from the inputs, so a change in the order of
    // the parts, the separator or the prefix shows up here.
    EXPECT_EQ(downloadDecryptIdempotencyKey(7, QStringLiteral("node-a"), QStringLiteral("T1"),
                                            QStringLiteral("F000002"), QStringLiteral("K")),
              QStringLiteral("download-decrypt:7:node-a:T1:F000002:K"));
}

TEST_F(PreparationTest, ReadyCopyKeepsOneDownloadLease)
{
    const StoredTestFile f = addEncryptedFile(testBytes(2500, 4));
    // Queues the job; the worker builds the copy from it, and the next call takes the download
    // lease.
    prepare(f);
    ASSERT_EQ(runWorker(), 1);
    const VyrnFilePreparationState first = prepare(f);
    ASSERT_TRUE(first.ready);
    EXPECT_GT(first.contentObjectId, 0);
    EXPECT_GT(first.contentArtifactId, 0);
    EXPECT_EQ(first.workDone, first.workTotal);
    const QString leases = QStringLiteral("SELECT COUNT(*) FROM processing_lease WHERE lease_type='download' "
                                          "AND owner_type='prepared_ready' AND state='active'");
    // Moves the expiry 500 seconds back instead of waiting. A renewal within the same clock second
    // then still gives a larger value than the shortened one.
    ASSERT_EQ(exec(QStringLiteral("UPDATE processing_lease SET expires_at=expires_at-500 WHERE lease_type='download'")),
              QString());
    const qint64 shortened = value(QStringLiteral("SELECT expires_at FROM processing_lease WHERE lease_type='download'"))
                                 .toLongLong();
    EXPECT_TRUE(prepare(f).ready);
    EXPECT_EQ(count(leases), 1);
    EXPECT_GT(value(QStringLiteral("SELECT expires_at FROM processing_lease WHERE lease_type='download'")).toLongLong(),
              shortened);
    // Only the time is moved, to one second ago; the row still says active. The next call must
    // therefore judge the lease by its expiry and not by its state alone.
    ASSERT_EQ(exec(QStringLiteral("UPDATE processing_lease SET expires_at=? WHERE lease_type='download'"),
                   {QDateTime::currentSecsSinceEpoch() - 1}),
              QString());
    EXPECT_TRUE(prepare(f).ready);
    // This count has no filter on state, so it sees the ended lease and its replacement: 1 + 1 =
    // 2.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM processing_lease WHERE lease_type='download'")), 2)
        << "an ended lease is not renewed; a new one is taken";
}

TEST_F(PreparationTest, UnusableCopyGoesStaleAndItsJobIsRequeued)
{
    // Each case damages a ready copy in one way, and all of them must lead to the same recovery.
    // The callback gets the test object as well, because one case changes the database and leaves
    // the file alone.
    struct Case {
        const char* name;
        std::function<void(PreparationTest&, const QString& path)> spoil;
    };
    const Case cases[] = {
        {"ShorterByOneByte",
         [](PreparationTest&, const QString& path) {
             QFile copy(path);
             ASSERT_TRUE(copy.resize(copy.size() - 1));
         }},
        {"Vanished", [](PreparationTest&, const QString& path) { ASSERT_TRUE(QFile::remove(path)); }},
        {"ReplacedByADirectory",
         [](PreparationTest&, const QString& path) {
             // The path still exists afterwards, so a check for mere existence would accept it;
             // the copy has to be a regular file.
             ASSERT_TRUE(QFile::remove(path));
             ASSERT_TRUE(QDir().mkdir(path));
         }},
        {"DigestInOtherLetterCase",
         [](PreparationTest& t, const QString&) {
             // The file stays intact and only the recorded digest changes case, which shows that a
             // digest in capitals is not accepted as a match.
             ASSERT_EQ(t.exec(QStringLiteral("UPDATE prepared_file_artifact SET sha256=upper(sha256)")), QString());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the job of the previous case, so that the worker's count of 1 and the row read
        // below belong to this case.
        ASSERT_EQ(exec(QStringLiteral("DELETE FROM backend_job")), QString());
        const StoredTestFile f = addEncryptedFile(testBytes(2000, 5));
        prepare(f);
        ASSERT_EQ(runWorker(), 1);
        const VyrnFilePreparationState ready = prepare(f);
        ASSERT_TRUE(ready.ready);
        // Puts the manifest back to an unfinished state, so that the "abandoned" checked at the
        // end can only have been written by the retirement.
        ASSERT_EQ(exec(QStringLiteral("UPDATE content_artifact SET manifest_state='building' WHERE id=?"),
                       {ready.contentArtifactId}),
                  QString());
        c.spoil(*this, ready.plainPath);
        // This one call does all the recovery: it finds the copy unusable, marks it stale,
        // releases its ledger row and puts the job back in the queue.
        const VyrnFilePreparationState s = prepare(f);
        EXPECT_FALSE(s.ready);
        EXPECT_EQ(s.state, QStringLiteral("queued"));
        EXPECT_EQ(s.reasonCode, QStringLiteral("prepared_artifact_missing"));
        EXPECT_TRUE(s.retryable);
        const QVariantMap row = jobRow(QStringLiteral("1"));
        EXPECT_EQ(row["status"].toString(), QStringLiteral("queued"));
        // The job had already run once. Going back to 0 gives the rebuild a full set of attempts,
        // as the old run says nothing about the new one.
        EXPECT_EQ(row["attempt_count"].toInt(), 0);
        EXPECT_EQ(row["failure_retryable"].toInt(), 1);
        EXPECT_FALSE(row["started_at"].isNull()) << "started_at is kept";
        EXPECT_EQ(value(QStringLiteral("SELECT status FROM prepared_file_artifact WHERE file_pk=?"), {f.filePk})
                      .toString(),
                  QStringLiteral("stale"));
        EXPECT_EQ(value(QStringLiteral("SELECT state || '/' || manifest_state FROM content_artifact WHERE id=?"),
                        {ready.contentArtifactId})
                      .toString(),
                  QStringLiteral("reclaimable/abandoned"));
    }
}

TEST_F(PreparationTest, AReadyCopyGetsTheReadBitsItLacksAndKeepsTheOthers)
{
    // The copy is made once and its mode is then changed on disk for each row of the table, so the
    // same file goes through all three repairs.
    const StoredTestFile f = addEncryptedFile(testBytes(1500, 7));
    prepare(f);
    ASSERT_EQ(runWorker(), 1);
    const QString path = prepare(f).plainPath;
    ASSERT_FALSE(path.isEmpty());
    // The result is the old mode with 0440 added, that is, read for owner and group. 0200 becomes
    // 0640, 0604 becomes 0644 with the read bit for others kept, and 0640 already has both bits
    // and stays as it is.
    const struct {
        mode_t before;
        mode_t after;
    } modes[] = {{0200, 0640}, {0604, 0644}, {0640, 0640}};
    for (const auto& m : modes) {
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), m.before), 0);
        const VyrnFilePreparationState s = prepare(f);
        EXPECT_TRUE(s.ready) << std::oct << m.before;
        EXPECT_EQ(s.plainPath, path);
        struct stat st {
        };
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
        // The mask drops the file type bits of st_mode and keeps the permission bits along with
        // setuid, setgid and sticky.
        EXPECT_EQ(st.st_mode & 07777, m.after) << std::oct << m.before;
    }
    // Missing read bits are mended in place; they do not count as an unusable copy, which would
    // have been marked stale and rebuilt.
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM prepared_file_artifact WHERE file_pk=?"), {f.filePk}).toString(),
              QStringLiteral("ready"));
}

TEST_F(PreparationTest, CopyWithoutLedgerRowFailsAndMarksNothingStale)
{
    const StoredTestFile f = addEncryptedFile(testBytes(800, 6));
    prepare(f);
    ASSERT_EQ(runWorker(), 1);
    // Cuts the link from the copy to its ledger row while the copy and its file stay good.
    ASSERT_EQ(exec(QStringLiteral("UPDATE prepared_file_artifact SET content_artifact_id=NULL")), QString());
    VyrnFilePreparationState s;
    QString err;
    // Called directly because this is a failure of the call, with an error text, and not a state
    // of the file; prepare() expects true.
    EXPECT_FALSE(tasks().prepareDownloadPlain(f.filePk, srcNode, tenantId, corpId, f.taskId, f.fileId, true, &s,
                                              &err));
    EXPECT_EQ(err, QStringLiteral("storage_metadata_unavailable"));
    // Missing bookkeeping does not show that the file is bad, so the copy keeps its status and is
    // not rebuilt.
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM prepared_file_artifact")).toString(), QStringLiteral("ready"));
}

TEST_F(PreparationTest, DeadJobIsRequeuedOnlyWhenRetryableAndAllowed)
{
    // A dead job goes back to the queue when two conditions hold together: the job is marked
    // retryable and the caller allows a retry. Each of the first three cases sets a different
    // pair, and just the one with both gets "queued".
    struct Case {
        const char* name;
        int retryable;
        bool allowRetry;
        QString reason;  // stored on the job
        QString state;
        QString answer;
    };
    // In the two cases that stay failed with a stored reason, that reason is passed on. The
    // requeued job answers with preparation_retry_requested instead, and a dead job without a
    // reason falls back to crypto_decrypt_failed.
    const Case cases[] = {
        {"RetryableNotAllowed", 1, false, QStringLiteral("key_service_unavailable"), QStringLiteral("failed"),
         QStringLiteral("key_service_unavailable")},
        {"RetryableAllowed", 1, true, QStringLiteral("key_service_unavailable"), QStringLiteral("queued"),
         QStringLiteral("preparation_retry_requested")},
        {"NotRetryableAllowed", 0, true, QStringLiteral("crypto_integrity_failed"), QStringLiteral("failed"),
         QStringLiteral("crypto_integrity_failed")},
        {"NoReason", 0, false, QStringLiteral(""), QStringLiteral("failed"), QStringLiteral("crypto_decrypt_failed")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(exec(QStringLiteral("DELETE FROM backend_job")), QString());
        const StoredTestFile f = addEncryptedFile(testBytes(100, 7));
        prepare(f);
        // Sets the end state by hand, with all 3 allowed attempts used up, so the worker need not
        // fail three times.
        ASSERT_EQ(exec(QStringLiteral("UPDATE backend_job SET status='dead', attempt_count=3, failure_retryable=?, "
                                      "reason_code=?, last_error=NULLIF(?, '')"),
                       {c.retryable, c.reason, c.reason}),
                  QString());
        const VyrnFilePreparationState s = prepare(f, c.allowRetry);
        EXPECT_EQ(s.state, c.state);
        EXPECT_EQ(s.reasonCode, c.answer);
        EXPECT_EQ(s.terminal, c.state == QLatin1String("failed"));
        // The flag follows the job row even when the answer is "failed", so a caller that did not
        // allow a retry can still see that one is possible.
        EXPECT_EQ(s.retryable, c.retryable == 1);
        // Requeuing sets the attempts back to 0; a job left dead keeps its 3.
        EXPECT_EQ(jobRow(QStringLiteral("1"))["attempt_count"].toInt(), c.state == QLatin1String("queued") ? 0 : 3);
    }
}

TEST_F(PreparationTest, FailedJobWaitsForItsRetry)
{
    const StoredTestFile f = addEncryptedFile(testBytes(100, 8));
    prepare(f);
    // "failed" after 1 attempt is unlike "dead": the job still has attempts left, so the answer is
    // a wait and not an end, even though this call allows a retry.
    ASSERT_EQ(exec(QStringLiteral("UPDATE backend_job SET status='failed', attempt_count=1, reason_code=''")),
              QString());
    const VyrnFilePreparationState s = prepare(f);
    EXPECT_EQ(s.state, QStringLiteral("retry_wait"));
    EXPECT_TRUE(s.retryable);
    EXPECT_FALSE(s.terminal);
    EXPECT_EQ(s.reasonCode, QString());
}

TEST_F(PreparationTest, NewVersionRetiresTheOldCopyAndGetsItsOwnJob)
{
    const StoredTestFile f = addEncryptedFile(testBytes(1500, 9));
    // Keeps the version of the first copy, to find its rows again once the file has moved on to
    // another version.
    const QString oldVersion = prepare(f).contentVersion;
    ASSERT_EQ(runWorker(), 1);
    const VyrnFilePreparationState ready = prepare(f);
    ASSERT_TRUE(ready.ready);
    ASSERT_EQ(exec(QStringLiteral("UPDATE content_artifact SET manifest_state='building' WHERE id=?"),
                   {ready.contentArtifactId}),
              QString());
    // Changing the recorded digest is enough to give the file a new content version; the cipher
    // file on disk is not touched.
    ASSERT_EQ(exec(QStringLiteral("UPDATE task_file SET sha256_server='22' WHERE id=?"), {f.filePk}), QString());
    // This call does two things: it queues a job for the new version and retires the copy of the
    // old one, without waiting for the new copy to exist.
    const VyrnFilePreparationState s = prepare(f);
    EXPECT_NE(s.contentVersion, oldVersion);
    EXPECT_EQ(s.state, QStringLiteral("queued"));
    EXPECT_EQ(jobs(), 2);
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM backend_job WHERE content_version=?"), {oldVersion}).toString(),
              QStringLiteral("succeeded"))
        << "the old version's job is not touched";
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM prepared_file_artifact WHERE content_version=?"), {oldVersion})
                  .toString(),
              QStringLiteral("stale"));
    EXPECT_EQ(value(QStringLiteral("SELECT state || '/' || manifest_state FROM content_artifact WHERE id=?"),
                    {ready.contentArtifactId})
                  .toString(),
              QStringLiteral("reclaimable/abandoned"));
}

TEST_F(PreparationTest, AnOlderReadyCopyIsRetiredWhileTheCurrentOneIsServed)
{
    const StoredTestFile f = addEncryptedFile(testBytes(1500, 10));
    const QString oldVersion = prepare(f).contentVersion;
    ASSERT_EQ(runWorker(), 1);
    const VyrnFilePreparationState old = prepare(f);
    ASSERT_TRUE(old.ready);
    ASSERT_EQ(exec(QStringLiteral("UPDATE task_file SET sha256_server='33' WHERE id=?"), {f.filePk}), QString());
    // This call retires the old copy as well as queuing the new version, so the old rows have to
    // be put back by hand further down.
    const QString newVersion = prepare(f).contentVersion;
    ASSERT_NE(newVersion, oldVersion);
    ASSERT_EQ(runWorker(), 1);
    // Both copies ready at once, as after a publication that raced the retirement.
    ASSERT_EQ(
        exec(QStringLiteral("UPDATE prepared_file_artifact SET status='ready' WHERE content_version=?"), {oldVersion}),
        QString());
    // The ledger row must be restored along with the copy's status; otherwise the old copy would
    // be ready in one table and reclaimable in the other.
    ASSERT_EQ(exec(QStringLiteral("UPDATE content_artifact SET state='durable', manifest_state='committed' WHERE id=?"),
                   {old.contentArtifactId}),
              QString());
    const VyrnFilePreparationState s = prepare(f);
    EXPECT_TRUE(s.ready);
    EXPECT_EQ(s.contentVersion, newVersion);
    // Being served at once must not skip the clean-up: the call returns the new copy's artifact
    // and still retires the older one.
    EXPECT_NE(s.contentArtifactId, old.contentArtifactId);
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM prepared_file_artifact WHERE content_version=?"), {oldVersion})
                  .toString(),
              QStringLiteral("stale"));
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM prepared_file_artifact WHERE content_version=?"), {newVersion})
                  .toString(),
              QStringLiteral("ready"));
    EXPECT_EQ(
        value(QStringLiteral("SELECT state FROM content_artifact WHERE id=?"), {old.contentArtifactId}).toString(),
        QStringLiteral("reclaimable"));
}

TEST_F(PreparationTest, FailingAStateKeepsTheOtherFields)
{
    // Two unrelated fields are filled in first, to show that the failure is written over an
    // existing state and does not reset it.
    VyrnFilePreparationState s;
    s.contentVersion = QStringLiteral("k");
    s.sharedJobId = QStringLiteral("j");
    failPreparationState(&s, QStringLiteral("download_cache_expired"), false);
    EXPECT_EQ(s.state, QStringLiteral("failed"));
    EXPECT_EQ(s.phase, QStringLiteral("failed"));
    EXPECT_EQ(s.reasonCode, QStringLiteral("download_cache_expired"));
    // The state becomes terminal although only the reason and the retry flag were passed in; here
    // retryable is false, as given.
    EXPECT_TRUE(s.terminal);
    EXPECT_FALSE(s.retryable);
    EXPECT_EQ(s.contentVersion, QStringLiteral("k"));
    EXPECT_EQ(s.sharedJobId, QStringLiteral("j"));
}

// ---------------------------------------------------------------------------------------------------------------

struct MappingCase {
    // The raw error text as a failing step reports it, sometimes with a detail after a colon.
    const char* text;
    const char* reason;
    bool retryable;
};

// Derives from the plain gtest base and not from DownloadTest, since the mapping needs no database
// or files.
class ErrorMapping : public ::testing::TestWithParam<MappingCase> {};

TEST_P(ErrorMapping, FirstMatchingRuleDecides)
{
    // Decoded as UTF-8 because one text in the table is not ASCII; the reason codes are, so
    // Latin-1 is enough for them.
    const VyrnPreparationErrorMapping m = mapDownloadPreparationError(QString::fromUtf8(GetParam().text));
    EXPECT_EQ(m.reasonCode, QLatin1String(GetParam().reason)) << GetParam().text;
    // The retry flag is checked separately because the reason does not settle it:
    // crypto_provider_unavailable is final for xqm_library_unavailable but retryable for
    // yvok_load_failed.
    EXPECT_EQ(m.retryable, GetParam().retryable) << GetParam().text;
}

// Near misses mark the edges of the rules. The storage phrases match inside a text and in any
// letter case shown, while "Crypto_cipher_open_failed" with a capital misses its rule.
// "xqm_timeout" must match whole, so "xqm_timeout:x" falls through. What no rule knows ends as
// crypto_decrypt_failed and may be retried, whereas a known but unlisted failure such as
// crypto_magic_mismatch gets the same code without a retry.
const MappingCase kMappings[] = {
    {"crypto_plain_write_failed:ENOSPC", "download_preparation_storage_insufficient", true},
    {"x: Disk Quota Exceeded", "download_preparation_storage_insufficient", true},
    {"写入失败：磁盘空间不足", "download_preparation_storage_insufficient", true},
    {"xqm_bad_envelope", "crypto_metadata_invalid", false},
    {"xqm_field_too_long:k", "crypto_metadata_invalid", false},
    {"xqm_wrap_missing_key_id", "crypto_metadata_invalid", false},
    {"xqm_library_unavailable", "crypto_provider_unavailable", false},
    {"xqm_load_failed:/x.so", "crypto_provider_unavailable", false},
    {"key_service_unavailable", "key_service_unavailable", true},
    {"receiver_fallback_envelope_missing:F1", "key_service_unavailable", true},
    {"xqm_timeout", "key_service_unavailable", true},
    {"xqm_unwrap_failed:7", "key_service_unavailable", true},
    {"receiver_xqm_unavailable", "key_service_unavailable", true},
    {"yvok_load_failed:/lib", "crypto_provider_unavailable", true},
    {"yvok_missing_symbol", "crypto_provider_unavailable", true},
    {"backend_job_claim_invalid", "preparation_claim_lost", true},
    {"backend_job_progress_state_conflict", "preparation_claim_lost", true},
    {"crypto_progress_rejected", "preparation_claim_lost", true},
    {"crypto_frame_hmac_mismatch:3", "crypto_integrity_failed", false},
    {"crypto_plain_sha256_mismatch", "crypto_integrity_failed", false},
    {"crypto_plain_size_mismatch", "crypto_integrity_failed", false},
    {"download_decrypt_payload_invalid", "crypto_metadata_invalid", false},
    {"yvok_bad_key", "crypto_metadata_invalid", false},
    {"crypto_master_key_open_failed:/k", "preparation_io_failed", true},
    {"crypto_cipher_open_failed:x", "preparation_io_failed", true},
    {"crypto_plain_close_failed:/p", "preparation_io_failed", true},
    {"crypto_cipher_truncated", "crypto_decrypt_failed", false},
    {"crypto_magic_mismatch", "crypto_decrypt_failed", false},
    {"yvok_hmac_failed", "crypto_decrypt_failed", false},
    {"xqm_timeout:x", "crypto_decrypt_failed", true},
    {"Crypto_cipher_open_failed", "crypto_decrypt_failed", true},
    {"", "crypto_decrypt_failed", true},
};

// Makes one test of each row, so a wrong mapping fails by itself and the other rows still run.
INSTANTIATE_TEST_SUITE_P(Preparation, ErrorMapping, ::testing::ValuesIn(kMappings));

} // namespace

// The proxy's download decision asks the same preparation: an encrypted file is refused while its plain copy is
// prepared (the refusal queues the job), then served from the prepared copy and never from a plain file beside
// the cipher file.
TEST_F(PreparationTest, TheFileChannelGrantsAnEncryptedFileAtOnceWithoutAPathOrAJob)
{
    const StoredTestFile f = addEncryptedFile(testBytes(2600, 6));
    ASSERT_EQ(exec(QStringLiteral("UPDATE task SET status='F' WHERE id=?"), {f.taskPk}), QString());
    ASSERT_EQ(exec(QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, "
                                  "task_pk, file_pk, file_size, sha256, status, engine_version, signature_version, "
                                  "signature_db_updated_at, scan_started_at, scan_finished_at, updated_at) "
                                  "VALUES(?, ?, 'task_file', ?, ?, ?, 2600, '', 'clean', 'e1', 's1', 1, 1, 1, 1)"),
                   {corpId, tenantId, QString::number(f.filePk), f.taskPk, f.filePk}),
              QString());
    QFile stray(taskFinalPath(config(), srcNode, tenantKey(tenantId), f.taskId, f.fileId));
    ASSERT_TRUE(stray.open(QIODevice::WriteOnly));
    stray.write("not the file");
    stray.close();

    // The user has the same tenant and corp as the file, so the answers below depend on the file's
    // content and not on who asks.
    AuthUser alice;
    alice.userId = userId;
    alice.tenantId = tenantId;
    alice.corpId = corpId;
    alice.username = QStringLiteral("alice");
    alice.role = QStringLiteral("user");
    // Builds a new request for every call. The request's own path is that of the proxy's check;
    // the file wanted is named in the X-Original-URI header, from which corp, task and file are
    // taken.
    auto ask = [&] {
        VyrnHttpRequest r;
        r.path = QStringLiteral("/internal/nginx/v1/auth/file-channel");
        r.method = QStringLiteral("GET");
        r.headers.insert("X-Vyr-Rate-Limit-Owner-Pid", QByteArray::number(qint64(::getpid())));
        r.headers.insert("X-Original-Method", "GET");
        r.headers.insert(
            "X-Original-URI",
            QStringLiteral("/file-channel/v1/task-download/%1/%2/%3").arg(corpId, f.taskId, f.fileId).toUtf8());
        return tasks().probeDownloadReady(alice, r);
    };
    // Returns the first header of exactly this name, or an empty array when there is none.
    auto header = [](const FileChannelAuthResult& r, const QByteArray& name) {
        for (const auto& h : r.headers)
            if (h.first == name)
                return h.second;
        return QByteArray();
    };

    // Granted at once, with no path: the proxy hands the request to the server, which decrypts the file as it
    // sends it. The stray plain file is never named, no job is queued, and the content lease holds the content
    // object, not a copy.
    const FileChannelAuthResult granted = ask();
    ASSERT_EQ(granted.status, 204) << granted.error.toStdString();
    // Searches by name instead of using header(), which gives the same empty result for a missing
    // header and for one with an empty value.
    bool relNamed = false;
    for (const auto& h : granted.headers)
        relNamed = relNamed || h.first == "X-Vyr-Download-Rel";
    EXPECT_FALSE(relNamed);
    EXPECT_EQ(jobs(), 0);
    const QByteArray lease = header(granted, "X-Vyr-Download-Lease");
    ASSERT_FALSE(lease.isEmpty());
    // The lease must have no artifact, where NULL and 0 both count as none, and must point to the
    // content object of this very file. It is found by the id the proxy was given.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM processing_lease WHERE lease_id=? AND "
                                   "owner_type='nginx_download' AND state='active' AND COALESCE(artifact_id, 0)=0 AND "
                                   "content_object_id=(SELECT content_object_id FROM task_file WHERE id=?)"),
                    {QString::fromUtf8(lease), f.filePk}),
              1);

    // A cipher file its frames cannot give is refused as an integrity failure; a missing one as unavailable.
    {
        QFile cipher(f.storagePath);
        ASSERT_TRUE(cipher.open(QIODevice::ReadWrite));
        // One byte too many is enough: the length no longer fits the encrypted frames, and the
        // file is refused before anything is sent.
        ASSERT_TRUE(cipher.resize(cipher.size() + 1));
    }
    FileChannelAuthResult refused = ask();
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.error, QStringLiteral("crypto_integrity_failed"));
    QFile::remove(f.storagePath);
    refused = ask();
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.error, QStringLiteral("file_content_unavailable"));
    // The refusals queue nothing either; a decrypt job could not mend a damaged or missing cipher
    // file.
    EXPECT_EQ(jobs(), 0);
}

// A caller may run the preparation inside a read snapshot of its own lookups. Another connection that commits after
// the snapshot began would make any write inside it fail (its read lock cannot be upgraded), so each way the
// preparation writes must end the snapshot first.
TEST_F(PreparationTest, APreparationInsideACallersReadSnapshotStillWritesAfterAnotherConnectionCommitted)
{
    // Commits from a second connection to the same database file, which leaves the caller's
    // snapshot out of date. The update runs in autocommit mode, so it is committed once exec
    // returns.
    auto commitElsewhere = [this](const QString& name) {
        {
            // The inner block destroys the query and the connection object before removeDatabase,
            // as Qt requires that no open use of a connection remains when it is removed.
            QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            other.setDatabaseName(config().dbPath);
            ASSERT_TRUE(other.open());
            QSqlQuery q(other);
            ASSERT_TRUE(q.exec(QStringLiteral("UPDATE task SET updated_at=updated_at+1"))) << name.toStdString();
        }
        QSqlDatabase::removeDatabase(name);
    };
    // Goes through queue, build and serve. The last call matters too, as it takes the lease that
    // the renewal case needs.
    auto readyCopy = [this](const StoredTestFile& f) {
        prepare(f);
        EXPECT_EQ(runWorker(), 1);
        EXPECT_TRUE(prepare(f).ready);
    };
    // Sets the heartbeat far back, so that any renewal shows as a value above 1 without a wait.
    const QString oldLease = QStringLiteral("UPDATE processing_lease SET heartbeat_at=1, updated_at=1");
    // Each case drives a different write. Its "before" step runs ahead of the snapshot, so the
    // write under test is the one made inside it.
    struct Case {
        const char* name;
        std::function<void(const StoredTestFile&)> before;
        const char* state;
        const char* written;  // a count that is 1 once the preparation wrote
    };
    const std::vector<Case> cases = {
        {"first call queues the job", [](const StoredTestFile&) {}, "queued",
         "SELECT COUNT(*) FROM backend_job WHERE content_version<>''"},
        {"ready copy renews its lease and touches the copy",
         [&](const StoredTestFile& f) {
             readyCopy(f);
             ASSERT_EQ(exec(oldLease), QString());
             ASSERT_EQ(exec(QStringLiteral("UPDATE prepared_file_artifact SET last_accessed_at=1")), QString());
         },
         "ready",
         "SELECT COUNT(*) FROM processing_lease WHERE owner_type='prepared_ready' AND heartbeat_at>1 AND "
         "EXISTS(SELECT 1 FROM prepared_file_artifact WHERE last_accessed_at>1)"},
        {"a new version retires the old copy",
         [&](const StoredTestFile& f) {
             readyCopy(f);
             ASSERT_EQ(exec(QStringLiteral("UPDATE task_file SET sha256_server='22' WHERE id=?"), {f.filePk}),
                       QString());
         },
         "queued", "SELECT COUNT(*) FROM prepared_file_artifact WHERE status='stale'"},
        {"a missing copy goes stale and its job is queued again",
         [&](const StoredTestFile& f) {
             readyCopy(f);
             // Asks once more to learn where the copy lies, then removes the file and leaves its
             // row marked ready.
             ASSERT_TRUE(QFile::remove(prepare(f).plainPath));
         },
         "queued", "SELECT COUNT(*) FROM backend_job WHERE status='queued'"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const StoredTestFile f = addEncryptedFile(testBytes(1800, 20 + n));
        c.before(f);
        // Keeps just the jobs whose content version has a copy of this file. The first case thus
        // starts with none, while the last keeps the job that built its copy and must see it
        // queued again.
        ASSERT_EQ(exec(QStringLiteral("DELETE FROM backend_job WHERE id NOT IN (SELECT b.id FROM backend_job b "
                                      "JOIN prepared_file_artifact p ON p.content_version=b.content_version "
                                      "WHERE p.file_pk=?)"),
                       {f.filePk}),
                  QString());
        {
            VyrnReadSnapshot snapshot(conn());
            {
                VyrnPointRead read(conn(), "SELECT COUNT(*) FROM task");  // the snapshot begins here
                ASSERT_TRUE(read.next());
            }
            // The counter gives each connection its own name, other-1 to other-4, and also moves
            // the seed of the next case's test bytes from 20 to 21 and so on.
            commitElsewhere(QStringLiteral("other-%1").arg(++n));
            VyrnFilePreparationState state;
            QString err;
            // A write that failed inside the snapshot would show here as false with an error text.
            // The direct call also lets the message name the case.
            ASSERT_TRUE(tasks().prepareDownloadPlain(f.filePk, srcNode, tenantId, corpId, f.taskId, f.fileId, true,
                                                     &state, &err))
                << c.name << ": " << err.toStdString();
            EXPECT_EQ(state.state, QString::fromLatin1(c.state)) << c.name;
        }
        // Counted after the snapshot's block has ended, so the result comes from what was really
        // written and not from the older view.
        EXPECT_EQ(count(QString::fromLatin1(c.written)), 1) << c.name;
        // The counts above are not tied to a file, so rows must not carry over. The third case,
        // for example, leaves a queued job, and the fourth would then count 2 instead of 1.
        ASSERT_EQ(exec(QStringLiteral("DELETE FROM processing_lease")), QString());
        ASSERT_EQ(exec(QStringLiteral("DELETE FROM prepared_file_artifact")), QString());
        ASSERT_EQ(exec(QStringLiteral("DELETE FROM backend_job")), QString());
    }
}
