// The archive job step on a temporary database: selection and order, payloads, completion, rate-limit waits,
// retryable failures, a lost claim, rows the claim can never take, jobs that died on their last attempt, and the
// worker's interval.
#include "archive_source_fixture.h"

#include "archive/vyrn_archive_worker.h"
#include "jobs/vyrn_job_service.h"
#include "storage/vyrn_storage_control.h"

#include "support/small_volume.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QStorageInfo>

namespace
{

// Each case follows one pattern: ready makes a file that can be archived, addJob queues its task,
// step runs the worker's step once, and job reads the row back for checking.
class ArchiveJobStepTest : public ArchiveSourceTest
{
  protected:
    void TearDown() override
    {
        // The pacer is reset before the base tears down. One case installs a lambda that captures
        // the fixture, which would dangle if it stayed set after the test.
        ArchivePacing::setPacerForTesting({});
        ArchiveSourceTest::TearDown();
    }
    // Gives the number of jobs the step took, whether they succeeded, failed or were put back to
    // wait; 0 means none was taken and -1 that the step itself stopped with an error.
    int step(QString* err, int maxJobs = 1)
    {
        VyrnArchiveService service = archive();
        return runArchiveJobStep(service, QStringLiteral("archive-worker"), maxJobs, err);
    }
    // A job of the task as the enqueue writes it; payload and columns override.
    QString addJob(qint64 taskPk, const QString& payload = QString(), const QVariantMap& fields = {})
    {
        QString err;
        // One key per task, for example "archive-task:42" for task 42. The cases use it to find
        // the job's row again.
        const QString key = QStringLiteral("archive-task:%1").arg(taskPk);
        EXPECT_TRUE(VyrnJobService(db_).enqueueJobSimple(
            QStringLiteral("tenant"), QStringLiteral("archive_task"), tenantId, corpId, key, 0, 5,
            payload.isEmpty() ? QStringLiteral("{\"taskPk\":\"%1\"}").arg(taskPk) : payload, QStringLiteral("task"),
            QString::number(taskPk), &err))
            << err.toStdString();
        // The overrides are written after the enqueue, so a case can set states that enqueuing
        // would not produce, such as a running job. Column names cannot be bound as parameters,
        // hence they are put into the SQL text.
        for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
            exec(QStringLiteral("UPDATE backend_job SET %1=? WHERE idempotency_key=?").arg(it.key()),
                 {it.value(), key});
        return key;
    }
    QVariantMap job(const QString& key)
    {
        // The map is a snapshot, so it has to be read again after each step.
        return row(QStringLiteral("SELECT * FROM backend_job WHERE idempotency_key=?"), {key});
    }
    StoredArchiveFile ready(int seed)
    {
        // Callers pass a different seed for each file, so that files in one test do not have the
        // same content.
        const StoredArchiveFile f = addStored(archiveTestBytes(1000, seed));
        markClean(f);
        // The record starts as queued, and the cases check how the run moves it on.
        addRecord(f.taskPk, f.filePk, QStringLiteral("queued"));
        return f;
    }
};

TEST_F(ArchiveJobStepTest, ASuccessfulRunCompletesTheJobWithItsCompactResult)
{
    const StoredArchiveFile f = ready(1);
    const QString key = addJob(f.taskPk);
    QString err;
    EXPECT_EQ(step(&err), 1) << err.toStdString();
    const QVariantMap j = job(key);
    EXPECT_EQ(j.value("status").toString(), QStringLiteral("succeeded"));
    EXPECT_EQ(j.value("phase").toString(), QStringLiteral("ready"));
    // The payload names no trigger reason, so the result shows the default, "background".
    EXPECT_EQ(j.value("result_json").toString(),
              QStringLiteral("{\"taskPk\":\"%1\",\"triggerReason\":\"background\"}").arg(f.taskPk));
    EXPECT_EQ(j.value("progress_current").toInt(), 1);
    EXPECT_EQ(j.value("progress_total").toInt(), 1);
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM file_archive_record WHERE file_pk=?"), {f.filePk}).toString(),
              QStringLiteral("success"));
    // A succeeded job stays in the table but is not taken a second time.
    EXPECT_EQ(step(&err), 0) << "nothing left";
}

TEST_F(ArchiveJobStepTest, DueJobsRunInOrderOneAtATime)
{
    // All offsets below are taken from this one instant, so the order of the jobs does not depend
    // on how long the setup takes.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const StoredArchiveFile a = ready(2);
    const StoredArchiveFile b = ready(3);
    const StoredArchiveFile c = ready(4);
    const StoredArchiveFile d = ready(5);
    // This job is inserted first but is due 5 seconds ago, while the next one is due 50 seconds
    // ago. The order must therefore come from next_run_at and not from insertion.
    const QString late = addJob(a.taskPk, QString(), {{"next_run_at", now - 5}});
    const QString early = addJob(b.taskPk, QString(), {{"next_run_at", now - 50}});
    const QString future = addJob(c.taskPk, QString(), {{"next_run_at", now + 600}});
    // A running job with a null claim end stands for a claim that never lapses.
    const QString held = addJob(d.taskPk, QString(), {{"status", "running"}, {"claim_expires_at", QVariant()}});
    QString err;
    EXPECT_EQ(step(&err), 1);
    EXPECT_EQ(job(early).value("status").toString(), QStringLiteral("succeeded"));
    EXPECT_EQ(job(late).value("status").toString(), QStringLiteral("queued"));
    EXPECT_EQ(step(&err), 1);
    EXPECT_EQ(job(late).value("status").toString(), QStringLiteral("succeeded"));
    // The two jobs left are one not yet due and one held, so there is nothing to take.
    EXPECT_EQ(step(&err), 0);
    EXPECT_EQ(job(future).value("status").toString(), QStringLiteral("queued"));
    EXPECT_EQ(job(held).value("status").toString(), QStringLiteral("running")) << "a claim without an end is held";

    // Moving the claim's end one second into the past is all that changes; the job still says
    // running, and the step must take it over.
    exec(QStringLiteral("UPDATE backend_job SET claim_expires_at=? WHERE idempotency_key=?"), {now - 1, held});
    EXPECT_EQ(step(&err), 1);
    EXPECT_EQ(job(held).value("status").toString(), QStringLiteral("succeeded")) << "an ended claim is taken again";
}

TEST_F(ArchiveJobStepTest, PayloadsAreCheckedAndFailuresRetryAMinuteLater)
{
    struct Case {
        const char* name;
        QString payload;
        QString reason;
    };
    // taskPk has to be a positive number written as a JSON string: 42 without quotes is refused,
    // and so is "0".
    const QList<Case> cases{
        {"number", QStringLiteral("{\"taskPk\":42}"), QStringLiteral("archive_job_payload_invalid")},
        {"missing", QStringLiteral("{\"x\":1}"), QStringLiteral("archive_job_payload_invalid")},
        {"zero", QStringLiteral("{\"taskPk\":\"0\"}"), QStringLiteral("archive_job_payload_invalid")},
        {"not json", QStringLiteral("[1"), QStringLiteral("archive_job_payload_invalid")},
    };
    // The keys become 101 to 104. No such tasks are set up, which does not matter because the
    // payload is refused first.
    int seq = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString key = addJob(++seq, c.payload);
        // The time is read before and after the step, so the check of the 60 seconds still holds
        // when the clock ticks over in between. The delay also keeps this failed job out of the
        // next case's step.
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        QString err;
        EXPECT_EQ(step(&err), 1) << err.toStdString();
        const QVariantMap j = job(key);
        EXPECT_EQ(j.value("status").toString(), QStringLiteral("failed"));
        EXPECT_EQ(j.value("reason_code").toString(), c.reason);
        EXPECT_GE(j.value("next_run_at").toLongLong(), before + 60);
        EXPECT_LE(j.value("next_run_at").toLongLong(), QDateTime::currentSecsSinceEpoch() + 60);
    }

    // A run that fails: the whole error as reason; dead once the attempts are used up.
    const StoredArchiveFile f = ready(6);
    // Without its plain final the file has no source to copy, so the run itself fails and not the
    // payload check.
    QFile::remove(f.finalPath);
    // The claim raises the count from 4 to 5, which uses up the attempts, so the failure ends as
    // dead instead of failed.
    const QString key = addJob(f.taskPk, QString(), {{"attempt_count", 4}});
    QString err;
    EXPECT_EQ(step(&err), 1);
    EXPECT_EQ(job(key).value("status").toString(), QStringLiteral("dead"));
    EXPECT_EQ(job(key).value("reason_code").toString(), QStringLiteral("archive_source_missing"));
}

// archive.retryDelaySec sets when a failed job is due again: a step before then leaves it alone, the first step
// after takes it again with its next attempt.
TEST_F(ArchiveJobStepTest, AFailedJobIsTriedAgainAfterTheRetryDelayAndNotBefore)
{
    config_.archive.retryDelaySec = 7;
    const StoredArchiveFile f = ready(7);
    ASSERT_TRUE(QFile::rename(f.finalPath, f.finalPath + QStringLiteral(".away")));
    const QString key = addJob(f.taskPk);
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    QString err;
    ASSERT_EQ(step(&err), 1) << err.toStdString();
    QVariantMap j = job(key);
    ASSERT_EQ(j.value("status").toString(), QStringLiteral("failed"));
    EXPECT_EQ(j.value("reason_code").toString(), QStringLiteral("archive_source_missing"));
    const qint64 due = j.value("next_run_at").toLongLong();
    EXPECT_GE(due, before + 7);
    EXPECT_LE(due, QDateTime::currentSecsSinceEpoch() + 7);
    EXPECT_EQ(j.value("attempt_count").toInt(), 1);

    // The source is back, but the delay has not passed: no step takes the job.
    ASSERT_TRUE(QFile::rename(f.finalPath + QStringLiteral(".away"), f.finalPath));
    EXPECT_EQ(step(&err), 0) << err.toStdString();
    j = job(key);
    EXPECT_EQ(j.value("status").toString(), QStringLiteral("failed"));
    EXPECT_EQ(j.value("attempt_count").toInt(), 1);

    // The delay has passed (the due time moved back by it): the next step archives the file.
    exec(QStringLiteral("UPDATE backend_job SET next_run_at=next_run_at-7 WHERE idempotency_key=?"), {key});
    EXPECT_EQ(step(&err), 1) << err.toStdString();
    j = job(key);
    EXPECT_EQ(j.value("status").toString(), QStringLiteral("succeeded"));
    EXPECT_EQ(j.value("attempt_count").toInt(), 2);
    EXPECT_EQ(archiveTestRead(archivePathOf(f)), f.bytes);
}

TEST_F(ArchiveJobStepTest, ARateLimitedRunWaitsAndGivesItsAttemptBack)
{
    const StoredArchiveFile f = ready(7);
    // The payload names its own trigger reason, which must reach the archive record in place of
    // the default.
    const QString key =
        addJob(f.taskPk, QStringLiteral("{\"taskPk\":\"%1\",\"triggerReason\":\"finalize\"}").arg(f.taskPk),
               {{"attempt_count", 2}});
    // The pacer refuses the copy with a rate-limit text, so the run stops after the job was
    // claimed.
    ArchivePacing::setPacerForTesting([](qint64, QString* e) {
        *e = QStringLiteral("policy_rate_limited:upload:retry_after=3");
        return false;
    });
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    QString err;
    EXPECT_EQ(step(&err), 1) << err.toStdString();
    const QVariantMap j = job(key);
    EXPECT_EQ(j.value("status").toString(), QStringLiteral("queued"));
    EXPECT_EQ(j.value("phase").toString(), QStringLiteral("waiting"));
    // Only the part before the first colon of the pacer's text is kept as reason.
    EXPECT_EQ(j.value("reason_code").toString(), QStringLiteral("policy_rate_limited"));
    EXPECT_EQ(j.value("last_error").toString(), QStringLiteral("policy_rate_limited"));
    // The claim had raised the count to 3; a wait gives that attempt back, so being rate limited
    // cannot wear a job out.
    EXPECT_EQ(j.value("attempt_count").toInt(), 2);
    EXPECT_TRUE(j.value("claim_token").isNull());
    // Together the two bounds allow a wait of one second, measured from a moment during the step.
    EXPECT_GE(j.value("next_run_at").toLongLong(), before + 1);
    EXPECT_LE(j.value("next_run_at").toLongLong(), QDateTime::currentSecsSinceEpoch() + 1);
    EXPECT_EQ(
        value(QStringLiteral("SELECT trigger_reason FROM file_archive_record WHERE file_pk=?"), {f.filePk}).toString(),
        QStringLiteral("finalize"));
}

TEST_F(ArchiveJobStepTest, AClaimTakenAwayBeforeCompletionStopsTheStep)
{
    const StoredArchiveFile f = ready(8);
    const QString key = addJob(f.taskPk);
    // The pacer is called between the claim and the completion, which makes it the place to swap
    // the token as another worker would.
    ArchivePacing::setPacerForTesting([this](qint64, QString*) {
        QSqlQuery(db_).exec(QStringLiteral("UPDATE backend_job SET claim_token='someone-else'"));
        return true;
    });
    QString err;
    // Losing the claim is an error of the step and not a failed job, hence -1 instead of a count.
    EXPECT_EQ(step(&err), -1);
    EXPECT_TRUE(err.contains(QStringLiteral("state_conflict"))) << err.toStdString();
    // The row now belongs to the other token, so the step must leave its status alone.
    EXPECT_EQ(job(key).value("status").toString(), QStringLiteral("running"));
}

// A row whose scope key does not name its tenant can never be claimed; a call must go past it, not spin on it.
TEST_F(ArchiveJobStepTest, ARowTheClaimCanNeverTakeIsPassedOver)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The row is due before the good one added below, so it comes first in the queue and would
    // block it if the step did not move on.
    const QString bad = addJob(900, QString(), {{"scope_key", "999"}, {"next_run_at", now - 100}});
    QString err;
    // Getting 0 back also shows that the call ends when this row is the only one due.
    EXPECT_EQ(step(&err), 0) << err.toStdString();
    const StoredArchiveFile f = ready(9);
    const QString good = addJob(f.taskPk, QString(), {{"next_run_at", now - 10}});
    EXPECT_EQ(step(&err), 1) << err.toStdString();
    EXPECT_EQ(job(good).value("status").toString(), QStringLiteral("succeeded"));
    // Passing over the row does not change it: it is neither failed nor claimed.
    EXPECT_EQ(job(bad).value("status").toString(), QStringLiteral("queued"));
}

TEST_F(ArchiveJobStepTest, AJobThatDiedOnItsLastAttemptIsEndedAndItsRecordsCanBeRetried)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const StoredArchiveFile f = ready(10);
    // Record and job are both set to running, with the claim ended 10 seconds ago and all 5
    // attempts used, as after a worker that stopped in the middle of its last run.
    exec(QStringLiteral("UPDATE file_archive_record SET status='running' WHERE file_pk=?"), {f.filePk});
    const QString key = addJob(f.taskPk, QString(),
                               {{"status", "running"},
                                {"attempt_count", 5},
                                {"claim_owner", "archive-worker"},
                                {"claim_token", "t"},
                                {"claim_expires_at", now - 10}});
    QString err;
    // Ending the expired job is not counted as running one, so the step gives 0.
    EXPECT_EQ(step(&err), 0) << err.toStdString();
    const QVariantMap j = job(key);
    EXPECT_EQ(j.value("status").toString(), QStringLiteral("dead"));
    EXPECT_EQ(j.value("reason_code").toString(), QStringLiteral("backend_job_lease_expired"));
    EXPECT_TRUE(j.value("claim_token").isNull());
    const QVariantMap r = row(QStringLiteral("SELECT * FROM file_archive_record WHERE file_pk=?"), {f.filePk});
    // The record has to leave running together with its job; the retry below works on a failed
    // record.
    EXPECT_EQ(r.value("status").toString(), QStringLiteral("failed"));
    EXPECT_EQ(r.value("error_code").toString(), QStringLiteral("archive_job_lease_expired"));
    EXPECT_EQ(r.value("error_message").toString(), QStringLiteral("archive job lease expired"));

    addUser(QStringLiteral("boss"), QStringLiteral("admin"));
    int status = 0;
    archive().archiveRecordRetry(caller(QStringLiteral("boss"), QStringLiteral("admin")),
                                 QJsonObject{{"archiveId", r.value("archive_id").toString()}}, &err, &status);
    // The rest of the case needs the retry to be accepted, so a refusal stops it here.
    ASSERT_EQ(status, 200) << err.toStdString();
    // The retry queues the same job row again, found under the same key, instead of adding a
    // second one.
    EXPECT_EQ(job(key).value("status").toString(), QStringLiteral("queued"));
    EXPECT_EQ(step(&err), 1) << err.toStdString();
    EXPECT_EQ(job(key).value("status").toString(), QStringLiteral("succeeded"));
}

TEST_F(ArchiveJobStepTest, ABusyArchiveVolumeLeavesTheJobUntouched)
{
    // Lines far below the free space of any test host: the volume is "normal" and allows two expansions at once
    // (with the default lines, a host short of disk would put it under "pressure", which allows one).
    config_.storage.dataStopLineBytes = 1 << 20;
    // 1 << 20 bytes is 1 MiB.
    config_.storage.systemStopLineBytes = 1 << 20;
    config_.storage.recoveryHysteresisBytes = 1 << 20;
    const StoredArchiveFile f = ready(11);
    const QString key = addJob(f.taskPk);
    // This service works on the same configuration and database as the step, so the expansions it
    // holds count against the step's own.
    VyrnStorageControlService storage(config_, db_);
    StorageExpansionGuard first, second;
    QString err;
    // The two guards use up both expansions the volume allows, which leaves none for the step.
    ASSERT_TRUE(storage.beginExpansion({QStringLiteral("archive")}, &first, &err)) << err.toStdString();
    ASSERT_TRUE(storage.beginExpansion({QStringLiteral("archive")}, &second, &err)) << err.toStdString();
    VyrnArchiveService service = archive();
    bool gaveWay = false;
    EXPECT_EQ(runArchiveJobStep(service, QString(), 1, &err, &gaveWay), 0);
    // A result of 0 can also mean an empty queue; gaveWay tells the caller that work was there but
    // the volume was busy.
    EXPECT_TRUE(gaveWay);
    EXPECT_EQ(job(key).value("status").toString(), QStringLiteral("queued"));
    // The busy volume is noticed before an attempt is spent, so waiting for it costs the job
    // nothing.
    EXPECT_EQ(job(key).value("attempt_count").toInt(), 0);
    // One free slot is enough; the first guard is still held while the job runs.
    second.release();
    EXPECT_EQ(runArchiveJobStep(service, QString(), 1, &err, &gaveWay), 1) << err.toStdString();
    // The same variable is passed again, so this also checks that the step sets it back to false.
    EXPECT_FALSE(gaveWay);
}

TEST_F(ArchiveJobStepTest, UnavailableStorageFailsTheClaimedJobForAMinute)
{
    // The system control root on another volume than the system root: no volume can be measured for control, so
    // the expansion is refused as "storage_volume_unavailable" rather than "busy".
    const QString systemRoot = storageRootPathForRole(config_, QStringLiteral("system"));
    // The system root may not exist yet, so its volume is taken from the nearest folder that does.
    const QByteArray systemDevice = QStorageInfo(nearestExistingPath(systemRoot)).device();
    QString otherVolume;
    // The first of the two folders that lies on another device than the system root is used; when
    // neither does, the case is skipped.
    for (const QString& candidate : {QStringLiteral("/dev/shm"), QStringLiteral("/")}) {
        if (QFileInfo(candidate).isDir() && QStorageInfo(candidate).device() != systemDevice) {
            otherVolume = candidate;
            break;
        }
    }
    if (otherVolume.isEmpty())
        GTEST_SKIP() << "no second volume on this host";
    const StoredArchiveFile f = ready(12);
    const QString key = addJob(f.taskPk);
    // The path is changed only after the file and the job are prepared, and before archive() is
    // called for the step.
    config_.storage.systemControlRootPath = otherVolume;
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    QString err;
    bool gaveWay = false;
    VyrnArchiveService service = archive();
    // The job was claimed and then failed, so it counts as one taken, in contrast to the busy
    // volume above.
    EXPECT_EQ(runArchiveJobStep(service, QString(), 1, &err, &gaveWay), 1) << err.toStdString();
    EXPECT_FALSE(gaveWay);
    const QVariantMap j = job(key);
    EXPECT_EQ(j.value("status").toString(), QStringLiteral("failed"));
    EXPECT_EQ(j.value("reason_code").toString(), QStringLiteral("storage_volume_unavailable"));
    // Here the attempt is spent, because the refusal is handled as a failure and not as a wait.
    EXPECT_EQ(j.value("attempt_count").toInt(), 1);
    EXPECT_GE(j.value("next_run_at").toLongLong(), before + 60);
    EXPECT_LE(j.value("next_run_at").toLongLong(), QDateTime::currentSecsSinceEpoch() + 60);
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM file_archive_record WHERE file_pk=?"), {f.filePk}).toString(),
              QStringLiteral("queued"))
        << "the run never started";
}

// The archive's writes meet a full archive volume, for each source: the plain final copied, and the plain copy
// rebuilt from the encrypted file. The job waits for storage in the queue (no attempt spent, for more runs than it
// has attempts), its record says queued with the reason, no partial copy, plain text or lease stays; once space
// returns the next run archives the file by itself.
TEST_F(ArchiveJobStepTest, AFullArchiveVolumeMakesTheJobWaitUntilSpaceReturns)
{
    // Stop lines of a byte: the small volume is writable until it is full.
    config_.storage.dataStopLineBytes = 1;
    config_.storage.systemStopLineBytes = 1;
    config_.storage.recoveryHysteresisBytes = 1;
    // The archive root becomes a volume of 1 MiB, enough for the finished copies of both cases,
    // 300 KiB each.
    SmallVolume volume(config_.archive.rootDir, 1024 * 1024);
    SKIP_WITHOUT_SMALL_VOLUME(volume);
    // The files under the archive root besides the filler and the copies of the cases before, joined.
    QStringList archived;
    // The lambda captures by reference, so it takes account of each copy added to archived later
    // on. An empty result means nothing was left behind.
    auto leftFiles = [&] {
        QStringList files = archiveTestFilesUnder(config_.archive.rootDir);
        files.removeAll(QStringLiteral(".filler"));
        for (const QString& done : std::as_const(archived))
            files.removeAll(done);
        return files.join(u' ').toStdString();
    };
    const struct {
        const char* name;
        bool encrypted;
    } cases[] = {{"PlainFinal", false}, {"RebuiltFromTheEncryptedFile", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A storage control state of the case's own: the space failure the run reports puts the volume into
        // recovery, which it leaves only after a minute with room (the storage control's own tests cover that).
        config_.configPath = dir_.filePath(QStringLiteral("full-%1.conf").arg(QLatin1String(c.name)));
        config_.storage.controlStatePath = dir_.filePath(QStringLiteral("full-%1.json").arg(QLatin1String(c.name)));
        // 300 KiB is meant to be too much for the room the fill below leaves. The seeds differ so
        // that the two cases do not share content.
        const QByteArray bytes = archiveTestBytes(300 * 1024, c.encrypted ? 41 : 40);
        const StoredArchiveFile f = c.encrypted ? addEncrypted(bytes) : addStored(bytes);
        markClean(f);
        freeze(f.taskPk, f.filePk);
        addRecord(f.taskPk, f.filePk, QStringLiteral("queued"));
        // A retry rebuilds a source the data folder no longer has in plain.
        const QString key = addJob(
            f.taskPk, QStringLiteral("{\"taskPk\":\"%1\",\"triggerReason\":\"%2\"}")
                          .arg(f.taskPk)
                          .arg(c.encrypted ? QStringLiteral("retry") : QStringLiteral("background")));
        ASSERT_TRUE(volume.fill(64 * 1024));
        qint64 waitSince = 0;
        // Six runs are one more than the five attempts that end a failing job, so a wait that
        // spent attempts would show up as a dead job.
        for (int run = 0; run < 6; ++run) {
            SCOPED_TRACE(run);
            // This makes the wait count as over. It touches the finished job of the case before as
            // well, which stays out of the queue through its status.
            exec(QStringLiteral("UPDATE backend_job SET next_run_at=0"));
            QString err;
            EXPECT_EQ(step(&err), 1) << err.toStdString();
            const QVariantMap j = job(key);
            EXPECT_EQ(j.value("status").toString(), QStringLiteral("queued"));
            EXPECT_EQ(j.value("phase").toString(), QStringLiteral("waiting_for_storage"));
            // The first run meets the full volume; the later ones meet it in recovery from that.
            EXPECT_EQ(j.value("reason_code").toString().toStdString(),
                      run == 0 ? "archive_storage_space_insufficient" : "storage_metadata_unavailable");
            EXPECT_EQ(j.value("attempt_count").toInt(), 0);
            EXPECT_TRUE(j.value("claim_token").isNull());
            EXPECT_GE(j.value("next_run_at").toLongLong(), QDateTime::currentSecsSinceEpoch() + 50);
            const QVariantMap record =
                row(QStringLiteral("SELECT status, error_code FROM file_archive_record WHERE file_pk=?"), {f.filePk});
            EXPECT_EQ(record.value("status").toString().toStdString(), "queued");
            // The record keeps the reason of the first run, even though the job's own reason
            // changes from the second run on.
            EXPECT_EQ(record.value("error_code").toString().toStdString(), "archive_storage_space_insufficient");
            EXPECT_EQ(leftFiles(), "") << "no partial archive copy, no rebuilt plain copy";
            // The file's archive step says what it waits for, since the first run.
            const QVariantMap step = row(QStringLiteral(
                "SELECT status, reason_code, CAST(json_extract(details_json,'$.waitSince') AS INTEGER) AS since "
                "FROM task_security_processing WHERE task_pk=? AND file_pk=? AND step_key='archive'"),
                {f.taskPk, f.filePk});
            // Inside the loop, step now names this row and hides the helper function, so the step
            // has to be run before this declaration.
            EXPECT_EQ(step.value("status").toString().toStdString(), "waiting");
            EXPECT_EQ(step.value("reason_code").toString().toStdString(), "waiting_for_storage");
            // The start of the wait is remembered from the first run; later runs must keep it, so
            // that it tells how long the file has waited in all.
            if (run == 0)
                waitSince = step.value("since").toLongLong();
            // A missing waitSince would read as 0 in every run and pass the comparison below, so
            // it is ruled out here.
            EXPECT_GT(waitSince, 0);
            EXPECT_EQ(step.value("since").toLongLong(), waitSince);
            // A lease still active after the step would mean that the waiting job keeps hold of
            // processing capacity.
            EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM processing_lease WHERE state='active'")), 0);
        }

        volume.release();
        // The volume has left its recovery (a fresh control state stands for the minute that takes), and the
        // wait's back-off has passed.
        config_.configPath = dir_.filePath(QStringLiteral("room-%1.conf").arg(QLatin1String(c.name)));
        config_.storage.controlStatePath = dir_.filePath(QStringLiteral("room-%1.json").arg(QLatin1String(c.name)));
        exec(QStringLiteral("UPDATE backend_job SET next_run_at=0"));
        QString err;
        EXPECT_EQ(step(&err), 1) << err.toStdString();
        EXPECT_EQ(job(key).value("status").toString().toStdString(), "succeeded");
        EXPECT_EQ(
            value(QStringLiteral("SELECT status FROM file_archive_record WHERE file_pk=?"), {f.filePk}).toString(),
            QStringLiteral("success"));
        // The whole content is compared; for the encrypted case this shows that the rebuilt plain
        // copy equals the original bytes.
        EXPECT_EQ(archiveTestRead(archivePathOf(f)), f.bytes);
        EXPECT_EQ(value(QStringLiteral("SELECT status || '/' || reason_code FROM task_security_processing "
                                       "WHERE task_pk=? AND file_pk=? AND step_key='archive'"),
                        {f.taskPk, f.filePk})
                      .toString(),
                  QStringLiteral("done/archive_success"))
            << "the wait ended with the archive";
        const QString copy = QDir(config_.archive.rootDir).relativeFilePath(archivePathOf(f));
        EXPECT_EQ(leftFiles(), copy.toStdString()) << "only the archive copy";
        // The copy is added only after the check above has seen it, so that the next case no
        // longer counts it as a leftover.
        archived << copy;
    }
}

TEST(ArchiveWorkerTest, PollsNoMoreOftenThanEveryTwoSeconds)
{
    VyrnConfig c;
    // 1000 ms is raised to the floor of 2000, while 2000 and 5000 pass unchanged.
    for (const auto& [configured, interval] : QList<std::pair<int, int>>{{1000, 2000}, {2000, 2000}, {5000, 5000}}) {
        c.xfer.pollIntervalMs = configured;
        EXPECT_EQ(archiveWorkerIntervalMs(c), interval);
    }
}

}  // namespace

namespace
{

// Archive jobs stay in the queue for good (one per archived task): an idle step must search the claim index and
// never scan the table.
TEST_F(ArchiveJobStepTest, IdleStepStatementsSearchTheClaimIndex)
{
    // The statements come from the worker's own code and are not copied here, so the plans checked
    // are those of the SQL it hands out.
    for (const QString& sql : archiveJobStepStatements()) {
        SCOPED_TRACE(sql.toStdString());
        QSqlQuery q(db_);
        ASSERT_TRUE(q.prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + sql));
        // EXPLAIN QUERY PLAN only describes the statement and changes no row, so any value will do
        // for the parameters.
        q.addBindValue(1);
        // Statements with one or two placeholders are covered; a third one would need another bind
        // here.
        if (sql.count(QLatin1Char('?')) > 1)
            q.addBindValue(1);
        ASSERT_TRUE(q.exec());
        QStringList plan;
        while (q.next())
            plan.append(q.value(3).toString());
        // Each plan step gets a line of its own, which the end-of-line match below relies on.
        const QString text = plan.join(QLatin1Char('\n'));
        EXPECT_TRUE(text.contains(QStringLiteral("USING INDEX idx_backend_job_claim"))) << text.toStdString();
        // The pattern only matches a line that ends after the table name, which is a scan without
        // an index; SQLite writes a scan through an index with more text behind the name.
        EXPECT_FALSE(
            text.contains(QRegularExpression(QStringLiteral("SCAN backend_job$"), QRegularExpression::MultilineOption)))
            << text.toStdString();
    }
}

}  // namespace
