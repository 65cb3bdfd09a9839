// Office preview jobs: what an open of an Office task file finds or queues for each state of its job row, and the
// worker's runner converting queued jobs through the spool served by the worker mode in this process (with a
// small converter script), including jobs stuck after a lost lease, rows no claim can take and storage refusals.
#include "preview_fixture.h"

#include "office_spool_support.h"
#include "preview/vyrn_office_spool.h"
#include "preview/vyrn_preview_office_job.h"
#include "preview/vyrn_preview_worker.h"
#include "preview/vyrn_preview_worker_mode.h"
#include "storage/vyrn_storage_control.h"

#include "support/small_volume.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSqlQuery>
#include <QThread>
#include <QtGlobal>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace preview_test
{
namespace
{

// These tests run the whole Office preview path in one process: opening a task file creates or
// reads a backend_job row, the runner claims the row and passes the document through a spool
// directory, and a helper thread plays the worker that converts it. Job states that are hard to
// reach are set by SQL, and the next open or run shows how the service reacts. The source key of
// an open is also the job's idempotency key, which ties the steps together. The spool variable,
// the reserve hook and this warning list belong to the process, so they are reset between uses.
QStringList g_warnings;

// Qt takes a plain function pointer as its handler, so the texts go to a global list and not to a
// captured one. Messages of other types are dropped while it is installed.
void collectWarnings(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type == QtWarningMsg)
        g_warnings << text;
}

// Adds a private spool directory and a converter script to the preview fixture. The spool lies
// outside the data root, so a test can fill or remove one without touching the other.
class OfficeJobTest : public PreviewTest
{
  protected:
    void SetUp() override
    {
        PreviewTest::SetUp();
        ASSERT_TRUE(spoolDir_.isValid());
        qputenv("ZULVA_OFFICE_PREVIEW_SPOOL_ROOT", spoolDir_.filePath("spool").toUtf8());
        // The script writes a PDF header followed by the input's own text; printf turns %% into a
        // single percent sign. An input of "abc" gives "%PDF-1.4 abc", so a test can tell from the
        // output which document was converted.
        converter_ = spool_test::writeConverter(spoolDir_.filePath("bin"), "convert",
                                                "printf '%%PDF-1.4 %s' \"$(cat \"$in\")\" > \"$out/$base.pdf\"");
    }
    // The variable and the hook would otherwise carry over into the next test in this process. An
    // empty function removes the hook.
    void TearDown() override
    {
        qunsetenv("ZULVA_OFFICE_PREVIEW_SPOOL_ROOT");
        VyrnStorageControlService::setReserveHookForTesting({});
        PreviewTest::TearDown();
    }

    // An Office task file of its own task, stored plain and scanned clean.
    void addOfficeFile(const QString& taskId, const QByteArray& bytes = "docx bytes")
    {
        TaskSpec spec;
        spec.taskId = taskId;
        FileSpec file;
        file.name = "report.docx";
        file.bytes = bytes;
        addFile(addTask(spec), taskId, file);
    }
    // Expects the call to succeed even for a pending or failed conversion, since those states are
    // reported on the source. A test that expects a refusal has to call the service directly. The
    // file id is fixed, which is enough because each Office file gets a task of its own.
    VyrnPreviewSource open(const QString& taskId, QString* err = nullptr, int* status = nullptr)
    {
        VyrnPreviewSource source;
        QString e;
        int s = 200;
        EXPECT_TRUE(service().resolveSource(
            user(alice), {{"sourceType", "task"}, {"corpId", "C1"}, {"taskId", taskId}, {"fileId", "F000001"}}, &source,
            &e, &s))
            << e.toStdString();
        if (err)
            *err = e;
        if (status)
            *status = s;
        return source;
    }
    // One run of the runner (at most one job) while the worker mode serves the spool once, when a job arrives.
    int runOnce(QString* err)
    {
        std::atomic<bool> stop{false};
        // The runner below blocks this thread while its document is converted, so the worker needs
        // its own thread. It polls every 10 ms and serves once an entry appears; if nothing
        // reaches the spool, the stop flag ends it.
        std::thread worker([&] {
            const QString pending = spoolDir_.filePath("spool/pending");
            while (!stop.load()) {
                if (!spool_test::entries(pending).isEmpty()) {
                    QString workerErr;
                    runOfficePreviewWorker(spoolDir_.filePath("spool"), converter_, true, &workerErr);
                    return;
                }
                QThread::msleep(10);
            }
        });
        VyrnPreviewService svc = service();
        // The count covers jobs handled, not jobs converted: a job that ends dead or goes back to
        // wait for storage also gives 1, while 0 means that none was taken.
        const int n = runPreviewOfficeJob(svc, QString(), 1, err);
        stop.store(true);
        // The thread uses locals of this function by reference and must end before they do.
        // Destroying a thread that is still joinable would also terminate the process.
        worker.join();
        return n;
    }
    // Gives an empty map when there is no such row or the query fails, so a check on a missing job
    // sees empty values.
    QVariantMap job(const QString& key)
    {
        QVariantMap row;
        QSqlQuery q(conn());
        q.prepare("SELECT status, attempt_count, COALESCE(last_error,''), payload_json, result_json, scope_key, "
                  "max_attempts, subject_type, subject_id, tenant_id, corp_id FROM backend_job "
                  "WHERE job_type='preview_office_pdf' AND idempotency_key=?");
        q.addBindValue(key);
        if (q.exec() && q.next()) {
            // These names pair with the selected columns by position. A new column has to be added
            // at the same place in both lists, and the loop's limit of 11 raised.
            const char* names[] = {"status",      "attempts",    "lastError", "payload",  "result", "scopeKey",
                                   "maxAttempts", "subjectType", "subjectId", "tenantId", "corpId"};
            for (int i = 0; i < 11; ++i)
                row.insert(names[i], q.value(i));
        }
        return row;
    }
    // Inserts a job without opening a file, for rows that an open would not create. The defaults
    // describe a job that is due, since next_run_at 1 is long past, and that has one attempt;
    // entries in extra replace them by column name.
    void insertJob(const QString& key, const QString& status, const QVariantMap& extra = {})
    {
        QVariantMap row{{"job_id", "J-" + key},
                        {"scope_type", "tenant"},
                        {"scope_key", QString::number(tenantId)},
                        {"job_type", "preview_office_pdf"},
                        {"tenant_id", tenantId},
                        {"corp_id", corpId},
                        {"idempotency_key", key},
                        {"status", status},
                        {"payload_json", "{}"},
                        {"max_attempts", 1},
                        {"next_run_at", 1},
                        {"created_at", 1},
                        {"updated_at", 1}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            row.insert(it.key(), it.value());
        QStringList cols, marks;
        QVariantList binds;
        // One pass fills all three lists, so the columns, marks and values stay in the same order.
        for (auto it = row.begin(); it != row.end(); ++it) {
            cols << it.key();
            marks << "?";
            binds << it.value();
        }
        ASSERT_EQ(exec("INSERT INTO backend_job(" + cols.join(',') + ") VALUES(" + marks.join(',') + ")", binds), "");
    }

    QTemporaryDir spoolDir_;
    QString converter_;
};

TEST_F(OfficeJobTest, FirstOpenQueuesOneJobAndLaterOpensWait)
{
    addOfficeFile("T1");
    const VyrnPreviewSource first = open("T1");
    EXPECT_TRUE(first.pending);
    EXPECT_FALSE(first.ready);
    EXPECT_EQ(first.reason, "conversion_pending");
    EXPECT_EQ(first.viewerKind, "pdf");
    EXPECT_EQ(first.mimeType, "application/pdf");
    // The returned key has to be the one computed from the source itself, because a later open
    // must arrive at the same key to find this job.
    EXPECT_EQ(first.sourceKey, service().officePreviewCacheKey(first));

    const QVariantMap row = job(first.sourceKey);
    EXPECT_EQ(row.value("status").toString(), "queued");
    EXPECT_EQ(row.value("scopeKey").toString(), QString::number(tenantId));
    EXPECT_EQ(row.value("maxAttempts").toInt(), 1);
    EXPECT_EQ(row.value("subjectType").toString(), "preview");
    EXPECT_EQ(row.value("subjectId").toString(), first.sourceKey);
    EXPECT_EQ(row.value("corpId").toString(), corpId);
    const QJsonObject payload = QJsonDocument::fromJson(row.value("payload").toByteArray()).object();
    // QJsonObject returns its keys sorted, so the expected list must stay in alphabetical order
    // when a field is added.
    EXPECT_EQ(payload.keys(),
              QStringList({"corpId", "fileId", "fileName", "filePath", "filePk", "fileSize", "ownerUserId", "sha256",
                           "sourceType", "srcNode", "storageReservationId", "taskId", "tenantId"}));
    EXPECT_EQ(payload.value("sourceType").toString(), "task");
    EXPECT_EQ(payload.value("filePath").toString(),
              taskFinalPath(config(), node, tenantKey(tenantId), "T1", "F000001"));
    EXPECT_EQ(payload.value("ownerUserId").toInt(), alice);
    // "docx bytes" is 10 bytes long.
    EXPECT_EQ(payload.value("fileSize").toInt(), 10);
    // Admission control is not switched on in this test, so the payload carries this fixed text in
    // place of a reservation id.
    EXPECT_EQ(payload.value("storageReservationId").toString(), "admission-disabled");

    // A job that has already been claimed must also be left alone: the two opens below report it
    // as pending and add no second row.
    exec("UPDATE backend_job SET status='running' WHERE idempotency_key=?", {first.sourceKey});
    for (int i = 0; i < 2; ++i) {
        const VyrnPreviewSource again = open("T1");
        EXPECT_TRUE(again.pending);
        EXPECT_EQ(again.reason, "conversion_pending");
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM backend_job WHERE job_type='preview_office_pdf'"), 1);
}

TEST_F(OfficeJobTest, ConversionCompletesTheJobAndTheNextOpenIsReady)
{
    addOfficeFile("T1", "the document");
    const QString key = open("T1").sourceKey;
    QString err;
    ASSERT_EQ(runOnce(&err), 1) << err.toStdString();
    const QVariantMap row = job(key);
    ASSERT_EQ(row.value("status").toString(), "succeeded") << row.value("lastError").toString().toStdString();
    // The cache groups entries by the first two characters of the key: key "ab12" would be stored
    // under preview-cache/ab/ab12/preview.pdf.
    const QString cache = QDir(config().dataRoot).filePath("preview-cache/" + key.left(2) + "/" + key + "/preview.pdf");
    const QJsonObject result = QJsonDocument::fromJson(row.value("result").toByteArray()).object();
    EXPECT_EQ(result,
              QJsonObject(
                  {{"previewJobKey", key}, {"cachePath", cache}, {"fileId", "F000001"}, {"fileName", "report.docx"}}));
    EXPECT_EQ(spool_test::readBytes(cache), "%PDF-1.4 the document");
    // The artifact row stores the path relative to the data root, while the job result holds the
    // full path.
    EXPECT_EQ(count("SELECT COUNT(*) FROM content_artifact WHERE artifact_type='preview' AND relative_path=?",
                    {QDir(config().dataRoot).relativeFilePath(cache)}),
              1);

    const VyrnPreviewSource ready = open("T1");
    EXPECT_TRUE(ready.ready);
    EXPECT_FALSE(ready.pending);
    EXPECT_EQ(ready.path, cache);

    // The cached PDF is reclaimed: the next open queues the same job again and a new PDF is made.
    ASSERT_TRUE(QFile::remove(cache));
    const VyrnPreviewSource reopened = open("T1");
    EXPECT_TRUE(reopened.pending);
    EXPECT_EQ(reopened.reason, "conversion_pending");
    EXPECT_EQ(job(key).value("status").toString(), "queued");
    // The job allows a single attempt and the first conversion used it, so the count has to go
    // back to 0 for the row to be run again.
    EXPECT_EQ(job(key).value("attempts").toInt(), 0);
    ASSERT_EQ(runOnce(&err), 1) << err.toStdString();
    EXPECT_EQ(job(key).value("status").toString(), "succeeded");
    EXPECT_TRUE(open("T1").ready);
    EXPECT_EQ(spool_test::readBytes(cache), "%PDF-1.4 the document");
}

// A copy of the converter's road meets a full volume, for each place it writes: the document copied into the
// spool, and the PDF published into the cache. The job waits for storage in the queue (its only attempt kept, for
// several runs), an open reads it as pending, nothing partial stays; once space returns the next run converts it.
TEST_F(OfficeJobTest, AFullVolumeMakesTheJobWaitUntilSpaceReturns)
{
    // Each case has its own task, so the second cannot be answered by the job or the PDF of the
    // first.
    const struct {
        const char* name;
        QString taskId;
        QString volumeDir;
    } cases[] = {
        {"Spool", "T1", spoolDir_.filePath("spool")},
        {"Cache", "T2", QDir(config().dataRoot).filePath("preview-cache")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmallVolume volume(c.volumeDir, 256 * 1024);
        SKIP_WITHOUT_SMALL_VOLUME(volume);
        // The document takes 64 KiB of a 256 KiB volume. It fits once the space is free, so the
        // last run can succeed on the same volume.
        addOfficeFile(c.taskId, QByteArray(64 * 1024, 'd'));
        const QString key = open(c.taskId).sourceKey;
        // The volume is filled after the open, so the job is already queued and the shortage is
        // met by the runner.
        ASSERT_TRUE(volume.fill(0));
        for (int run = 0; run < 3; ++run) {
            SCOPED_TRACE(run);
            // A job that waits for storage may be set to run later; making it due by hand lets the
            // next run take it at once.
            exec("UPDATE backend_job SET next_run_at=0 WHERE idempotency_key=?", {key});
            QString err;
            EXPECT_EQ(runOnce(&err), 1) << err.toStdString();
            const QVariantMap row = job(key);
            EXPECT_EQ(row.value("status").toString().toStdString(), "queued");
            // Still 0 after each of the three runs. A counted attempt would use up the single one
            // the job has.
            EXPECT_EQ(row.value("attempts").toInt(), 0);
            EXPECT_EQ(row.value("lastError").toString().toStdString(), "download_preparation_storage_insufficient");
            EXPECT_EQ(value("SELECT phase FROM backend_job WHERE idempotency_key=?", {key}).toString().toStdString(),
                      "waiting_for_storage");
            EXPECT_TRUE(open(c.taskId).pending);
            QStringList left;
            // Hidden files are included so that a temporary file with a dot name would be found
            // too. The filler is taken out of the list because it is what keeps the volume full.
            QDirIterator it(c.volumeDir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (it.hasNext())
                left << it.next();
            left.removeAll(volume.fillerPath());
            EXPECT_EQ(left.join(' ').toStdString(), "") << "nothing partial";
        }

        volume.release();
        exec("UPDATE backend_job SET next_run_at=0 WHERE idempotency_key=?", {key});
        QString err;
        ASSERT_EQ(runOnce(&err), 1) << err.toStdString();
        EXPECT_EQ(job(key).value("status").toString().toStdString(), "succeeded");
        const VyrnPreviewSource ready = open(c.taskId);
        EXPECT_TRUE(ready.ready);
        // The document is all "d", so a short prefix shows that its text was converted without
        // comparing the full 64 KiB.
        EXPECT_TRUE(spool_test::readBytes(ready.path).startsWith("%PDF-1.4 ddd"));
    }
}

TEST_F(OfficeJobTest, FailedAndDeadJobs)
{
    // With admission on, each payload carries an id from the hook below, which lets the test see
    // whether a new reservation was made.
    config().storage.admissionEnabled = true;
    int call = 0;
    // The hook returns a different id on each call: R1, then R2. It refers to a local counter, so
    // it must not be called after the test body ends; TearDown removes it.
    VyrnStorageControlService::setReserveHookForTesting([&call](qint64, const QString&, const QString&, const QString&,
                                                                const QString&, const QString&,
                                                                const StorageRequirements&, qint64) {
        StorageReservationResult r;
        r.reservationId = QStringLiteral("R%1").arg(++call);
        return r;
    });
    // Storage refusals and a lost lease say nothing about the document, so the next open queues
    // the job again. A conversion error is final and its full text, with any detail after the
    // colon, becomes the reason. An empty error is shown as conversion_failed.
    struct Case {
        const char* name;
        QString status;
        QString lastError;
        bool requeued;
        QString reason;
    } cases[] = {
        {"storage refusal", "failed", "storage_volume_unavailable", true, "conversion_pending"},
        {"storage refusal, dead", "dead", "source_storage_space_insufficient:data", true, "conversion_pending"},
        {"lease lost on the only attempt", "dead", "backend_job_lease_expired", true, "conversion_pending"},
        {"conversion failure", "dead", "conversion_output_invalid", false, "conversion_output_invalid"},
        {"failure with detail", "dead", "preview_job_payload_failed:disk I/O error", false,
         "preview_job_payload_failed:disk I/O error"},
        {"no error recorded", "dead", "", false, "conversion_failed"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString taskId = QStringLiteral("TJ%1").arg(++n);
        addOfficeFile(taskId);
        const QString key = open(taskId).sourceKey;
        // Makes the row look like a finished attempt with its owner still set. An empty error is
        // bound as SQL NULL, so that case covers a row where no error was written.
        exec("UPDATE backend_job SET status=?, attempt_count=1, last_error=?, claim_owner='w', "
             "finished_at=5 WHERE idempotency_key=?",
             {c.status, c.lastError.isEmpty() ? QVariant() : QVariant(c.lastError), key});
        // Read before the second open, because queuing the job again replaces the payload.
        const QString firstReservation = QJsonDocument::fromJson(job(key).value("payload").toByteArray())
                                             .object()
                                             .value("storageReservationId")
                                             .toString();
        const VyrnPreviewSource s = open(taskId);
        EXPECT_EQ(s.reason, c.reason);
        EXPECT_EQ(s.pending, c.requeued);
        EXPECT_FALSE(s.ready);
        const QVariantMap row = job(key);
        EXPECT_EQ(row.value("status").toString(), c.requeued ? "queued" : c.status);
        EXPECT_EQ(row.value("attempts").toInt(), c.requeued ? 0 : 1);
        const QString reservation = QJsonDocument::fromJson(row.value("payload").toByteArray())
                                        .object()
                                        .value("storageReservationId")
                                        .toString();
        // A job queued again needs a reservation of its own, while a final failure must leave the
        // payload as it was.
        if (c.requeued)
            EXPECT_NE(reservation, firstReservation);
        else
            EXPECT_EQ(reservation, firstReservation);
    }
}

TEST_F(OfficeJobTest, StorageRefusalOfTheFirstReservationIsA507)
{
    config().storage.admissionEnabled = true;
    // The hook returns an error and no reservation id, as for a volume that cannot be used.
    VyrnStorageControlService::setReserveHookForTesting([](qint64, const QString&, const QString&, const QString&,
                                                           const QString&, const QString&, const StorageRequirements&,
                                                           qint64) {
        StorageReservationResult r;
        r.error.code = QStringLiteral("storage_volume_unavailable");
        return r;
    });
    addOfficeFile("T1");
    VyrnPreviewSource source;
    QString err;
    int status = 200;
    // Calls the service directly because open() expects success. Here the refusal reaches the
    // caller as an error with status 507, not as a source with a reason.
    EXPECT_FALSE(service().resolveTaskFileSource(
        user(alice), {{"corpId", "C1"}, {"taskId", "T1"}, {"fileId", "F000001"}}, &source, &err, &status));
    EXPECT_EQ(err, "storage_volume_unavailable");
    EXPECT_EQ(status, 507);
    // The refusal must leave no job behind, or a later open would find a row that has no
    // reservation.
    EXPECT_EQ(count("SELECT COUNT(*) FROM backend_job"), 0);
}

TEST_F(OfficeJobTest, LeaseLostOnTheOnlyAttemptIsEndedThenQueuedAgain)
{
    addOfficeFile("T1", "stuck");
    const QString key = open("T1").sourceKey;
    // Builds a job whose worker has gone: it is running, its single attempt is counted, and its
    // claim ran out at second 5 of the epoch.
    exec("UPDATE backend_job SET status='running', attempt_count=1, claim_owner='gone', claim_token='t', "
         "claim_expires_at=5 WHERE idempotency_key=?",
         {key});
    QString err;
    // The run returns 0 because it converts nothing, yet it still changes the row: the expired
    // claim is ended as dead with its own error code.
    EXPECT_EQ(runOnce(&err), 0) << err.toStdString();
    QVariantMap row = job(key);
    EXPECT_EQ(row.value("status").toString(), "dead");
    EXPECT_EQ(row.value("lastError").toString(), "backend_job_lease_expired");

    // The dead row comes back through an open, not through the runner: this call queues it again
    // and the run after it converts the document.
    EXPECT_EQ(open("T1").reason, "conversion_pending");
    ASSERT_EQ(runOnce(&err), 1) << err.toStdString();
    EXPECT_EQ(job(key).value("status").toString(), "succeeded");
    EXPECT_TRUE(open("T1").ready);
}

TEST_F(OfficeJobTest, RowsNoClaimCanTakeDoNotStopTheWorker)
{
    // The scope key does not match the row's own tenant, so the job cannot be claimed. It is due
    // at 0, before the real job, so a runner that stopped at the first due row would not get to
    // T1.
    insertJob("foreign-scope", "queued", {{"scope_key", "999"}, {"next_run_at", 0}});
    addOfficeFile("T1");
    const QString key = open("T1").sourceKey;
    QString err;
    ASSERT_EQ(runOnce(&err), 1) << err.toStdString();
    EXPECT_EQ(job(key).value("status").toString(), "succeeded");
    EXPECT_EQ(job("foreign-scope").value("status").toString(), "queued");
    // The foreign row is still queued and due. The run has to finish with 0 and not keep trying
    // it.
    EXPECT_EQ(runOnce(&err), 0);
}

TEST_F(OfficeJobTest, RunnerFailuresBecomeTheJobsReason)
{
    struct Case {
        const char* name;
        QString payload;
        QString lastError;
    } cases[] = {
        {"payload not json", "not json", "preview_job_payload_invalid"},
        {"payload an array", "[1]", "preview_job_payload_invalid"},
        {"no worker spool", "", "preview_worker_unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        insertJob(c.name, "queued", {{"payload_json", c.payload}});
        if (c.payload.isEmpty()) {
            // The variable stays unset until the test ends, so this case has to be the last in the
            // table.
            qunsetenv("ZULVA_OFFICE_PREVIEW_SPOOL_ROOT");
            // The payload must be acceptable and the source must exist with the stated size of 1
            // byte, so that the missing spool is the first thing to fail.
            const QString plain = QDir(config().dataRoot).filePath("plain.docx");
            ASSERT_TRUE(writeFileBytes(plain, "x"));
            exec("UPDATE backend_job SET payload_json=? WHERE idempotency_key=?",
                 {QString::fromUtf8(QJsonDocument(QJsonObject{{"sourceType", "library"},
                                                              {"corpId", corpId},
                                                              {"tenantId", double(tenantId)},
                                                              {"fileId", "L1"},
                                                              {"fileName", "a.docx"},
                                                              {"fileSize", 1},
                                                              {"filePath", plain}})
                                        .toJson(QJsonDocument::Compact)),
                  c.name});
        }
        QString err;
        // A failed job still counts as handled, and with one attempt allowed it goes straight to
        // dead.
        EXPECT_EQ(runOnce(&err), 1) << err.toStdString();
        const QVariantMap row = job(c.name);
        EXPECT_EQ(row.value("status").toString(), "dead");
        EXPECT_EQ(row.value("lastError").toString(), c.lastError);
    }
}

TEST_F(OfficeJobTest, BusyDataVolumeClaimsNothing)
{
    addOfficeFile("T1");
    const QString key = open("T1").sourceKey;
    // Other writers hold the data volume up to its level (two expansions, one under pressure).
    VyrnStorageControlService storage(config(), conn());
    // Each guard holds its expansion for as long as it exists, so they are kept in a list that can
    // be emptied to give the volume back.
    std::vector<std::unique_ptr<StorageExpansionGuard>> held;
    QString err;
    for (int i = 0; i < 4; ++i) {
        auto guard = std::make_unique<StorageExpansionGuard>();
        if (!storage.beginExpansion({"data"}, guard.get(), &err))
            break;
        held.push_back(std::move(guard));
    }
    // Confirms that the loop ended with a refusal and not after its four tries; without this the
    // volume might not be busy at all.
    ASSERT_EQ(err, "storage_expansion_busy");
    err.clear();
    // The run has to stop before it claims a job. Claiming first would use the single attempt on a
    // volume that cannot take the output.
    EXPECT_EQ(runOnce(&err), 0) << err.toStdString();
    EXPECT_EQ(job(key).value("status").toString(), "queued");
    EXPECT_EQ(job(key).value("attempts").toInt(), 0);
    // Destroying the guards ends the expansions, and the same untouched job can then be converted.
    held.clear();
    EXPECT_EQ(runOnce(&err), 1) << err.toStdString();
    EXPECT_EQ(job(key).value("status").toString(), "succeeded");
}

TEST_F(OfficeJobTest, NoDueJobIsNoError)
{
    QString err;
    EXPECT_EQ(runOnce(&err), 0);
    EXPECT_TRUE(err.isEmpty());
    // Due in 600 seconds, so the row is queued but not yet ready to be claimed.
    insertJob("later", "queued", {{"next_run_at", QDateTime::currentSecsSinceEpoch() + 600}});
    EXPECT_EQ(runOnce(&err), 0);
    EXPECT_EQ(job("later").value("status").toString(), "queued");
}

TEST_F(OfficeJobTest, WorkerTickRunsOneJobAndWarnsOnlyOnFailure)
{
    g_warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collectWarnings);
    {
        // With an empty queue a tick has nothing to do, which must not be logged as a failure.
        VyrnPreviewWorker idle(config());
        idle.tick();
    }
    EXPECT_TRUE(g_warnings.isEmpty()) << g_warnings.join('|').toStdString();

    // The payload cannot be parsed, so the job itself fails. That is recorded in the row, and the
    // tick logs no warning for it.
    insertJob("broken", "queued", {{"payload_json", "not json"}});
    {
        VyrnPreviewWorker worker(config());
        worker.tick();
    }
    EXPECT_EQ(job("broken").value("status").toString(), "dead");
    EXPECT_TRUE(g_warnings.isEmpty()) << g_warnings.join('|').toStdString();

    // A copy of the settings with a database path in a directory that was not created. The worker
    // cannot reach any job, so there is no row to hold the error and a warning has to report it.
    VyrnConfig unreachable = config();
    unreachable.dbPath = QDir(config().dataRoot).filePath("missing-dir/none.db");
    {
        VyrnPreviewWorker worker(unreachable);
        worker.tick();
    }
    // The handler goes back before the checks, because a failed ASSERT leaves the test at once and
    // would keep the collecting handler in place for later tests.
    qInstallMessageHandler(previous);
    ASSERT_EQ(g_warnings.size(), 1);
    EXPECT_TRUE(g_warnings.first().startsWith("preview worker job failed: ")) << g_warnings.first().toStdString();
}

}  // namespace
}  // namespace preview_test
