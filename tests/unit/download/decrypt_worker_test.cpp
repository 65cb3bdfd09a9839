/*
 * Runs the worker that turns encrypted task files into plain copies for download, from the queued
 * job to the published copy. Preparing a file enqueues a job, one worker call claims and runs it,
 * and the tests then read what is left in the job row, the leases, the reservations and the
 * prepared folder. Faults are injected by step name or by changing rows between the two calls. The
 * recurring rule is that a job which does not publish leaves no plain file and no active lease
 * behind.
 */
#include "download_fixture.h"

#include "jobs/vyrn_job_service.h"
#include "storage/vyrn_storage_control.h"
#include "task/vyrn_download_preparation.h"

#include "support/small_volume.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>

#include <sys/stat.h>

namespace {

class DecryptWorkerTest : public DownloadTest {
public:
    // Both hooks outlive the fixture, so they are cleared here even when a fatal assertion has
    // ended a test early. Otherwise the next test would run with this one's faults.
    void TearDown() override
    {
        setDecryptWorkerFaultForTesting({});
        VyrnStorageControlService::setReserveHookForTesting({});
        DownloadTest::TearDown();
    }

    // The first preparation call: enqueues the decrypt job of the file's current version.
    VyrnFilePreparationState prepare(const StoredTestFile& f, bool allowRetry = true)
    {
        // Calling it again reads how far the job has come. With allowRetry it may also requeue a
        // job that has failed, so pass false to look at a failure without changing it.
        VyrnFilePreparationState state;
        QString err;
        EXPECT_TRUE(tasks().prepareDownloadPlain(f.filePk, srcNode, tenantId, corpId, f.taskId, f.fileId, allowRetry,
                                                 &state, &err))
            << err.toStdString();
        return state;
    }

    // Returns how many jobs the call handled, not how many succeeded: a job that failed or was
    // sent back to wait counts as 1 too. err holds only trouble of the call as a whole.
    int runWorker(QString* err = nullptr, int limit = 5)
    {
        QString e;
        const int n = tasks().processPendingDownloadDecryptJobs(QStringLiteral("download-decrypt-worker"), limit, &e);
        if (err)
            *err = e;
        return n;
    }

    QVariantMap job(const StoredTestFile& f)
    {
        // The job's subject is the task id and file id joined by a colon, for example T:F for task
        // T and file F.
        return jobRow(QStringLiteral("subject_id=?"), {QStringLiteral("%1:%2").arg(f.taskId, f.fileId)});
    }

    // Below this folder lies one folder for each content version, and in it one for each claim.
    QString preparedRoot(const StoredTestFile& f)
    {
        return taskFileStorageDir(config(), srcNode, tenantKey(tenantId), f.taskId, f.fileId) +
               QStringLiteral("/plain/prepared");
    }

    // Hidden files are listed as well, so a leftover temporary file with a leading dot is not
    // missed. A folder that does not exist gives an empty list.
    QStringList filesUnder(const QString& dir)
    {
        QStringList out;
        QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            out << it.next();
        return out;
    }
};

// Follows one job to its end and checks each record it leaves: the job row, the file, the registry
// row, the artifact and both leases.
TEST_F(DecryptWorkerTest, PublishesAVerifiedPlainCopy)
{
    const StoredTestFile f = addEncryptedFile(testBytes(70000, 11));
    const VyrnFilePreparationState first = prepare(f);
    ASSERT_EQ(first.state, QStringLiteral("queued"));
    QString err;
    ASSERT_EQ(runWorker(&err), 1) << err.toStdString();
    EXPECT_TRUE(err.isEmpty());

    const QVariantMap row = job(f);
    ASSERT_EQ(row["status"].toString(), QStringLiteral("succeeded")) << row["reason_code"].toString().toStdString();
    EXPECT_EQ(row["phase"].toString(), QStringLiteral("ready"));
    EXPECT_EQ(row["progress_current"], row["progress_total"]);
    EXPECT_TRUE(row["last_error"].isNull());
    EXPECT_TRUE(row["claim_owner"].isNull());
    const QJsonObject result = QJsonDocument::fromJson(row["result_json"].toString().toUtf8()).object();
    // QJsonObject returns its keys sorted, so this compares the exact set of fields, and an extra
    // field fails too.
    const QStringList keys = result.keys();
    EXPECT_EQ(keys, (QStringList{"contentVersion", "fileId", "plainRelPath", "sha256", "size", "taskId"}));
    EXPECT_EQ(result["size"].toInteger(), 70000);
    EXPECT_EQ(result["sha256"].toString(), f.meta.plainSha256);

    // The claim token is part of the copy's path. It is taken from the registry row so that the
    // path can be rebuilt and compared without searching the disk.
    const QString token = value(QStringLiteral("SELECT claim_token FROM prepared_file_artifact WHERE file_pk=?"),
                                {f.filePk})
                              .toString();
    const QString path = taskPreparedPath(config(), srcNode, tenantKey(tenantId), f.taskId, f.fileId,
                                          first.contentVersion, token);
    QFile copy(path);
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly)) << path.toStdString();
    EXPECT_EQ(copy.readAll(), f.plain);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "plain text at rest: owner rw and group read only";
    EXPECT_EQ(value(QStringLiteral("SELECT status || '/' || size || '/' || sha256 || '/' || relative_path "
                                   "FROM prepared_file_artifact WHERE file_pk=?"),
                    {f.filePk})
                  .toString(),
              QStringLiteral("ready/70000/%1/%2")
                  .arg(f.meta.plainSha256, result["plainRelPath"].toString()));
    // The artifact is reclaimable as soon as it has been published. What marks the copy as still
    // wanted is the active download lease checked below.
    EXPECT_EQ(value(QStringLiteral("SELECT manifest_state || '/' || state || '/' || physical_size FROM content_artifact "
                                   "WHERE artifact_type='prepared'"))
                  .toString(),
              QStringLiteral("verified/reclaimable/70000"));
    // The two leases have different owners and lives. The decrypt lease belongs to the job and
    // ends with it, while the download lease belongs to the file and its content version and
    // outlasts the job.
    EXPECT_EQ(value(QStringLiteral("SELECT state || '/' || release_reason FROM processing_lease "
                                   "WHERE lease_type='decrypt' AND owner_type='backend_job' AND owner_key=?"),
                    {row["job_id"]})
                  .toString(),
              QStringLiteral("released/scope_finished"));
    EXPECT_EQ(value(QStringLiteral("SELECT state FROM processing_lease WHERE lease_type='download' "
                                   "AND owner_type='prepared_ready' AND owner_key=?"),
                    {QStringLiteral("%1:%2").arg(f.filePk).arg(first.contentVersion)})
                  .toString(),
              QStringLiteral("active"));
    EXPECT_TRUE(filesUnder(preparedRoot(f)) == QStringList{path}) << "no temporary file left";

    // Preparing again finds the published copy and names the same job, so no second decryption has
    // been queued.
    const VyrnFilePreparationState ready = prepare(f);
    EXPECT_TRUE(ready.ready);
    EXPECT_EQ(ready.plainPath, path);
    EXPECT_EQ(ready.sharedJobId, row["job_id"].toString());
}

// Each case spoils something after the job has been queued and before the worker runs. Damage that
// a retry cannot mend ends the job dead; only the missing master key leaves it failed and
// retryable.
TEST_F(DecryptWorkerTest, FailuresWriteTheirReasonsAndLeaveNoFile)
{
    struct Case {
        // An empty reason means that the reason code is not compared, as in the master key case.
        const char* name;
        std::function<void(DecryptWorkerTest&, const StoredTestFile&)> spoil;
        QString reason;
        QString status;
        int retryable;
    };
    // The master key case has to stay last: it removes the key file, and nothing puts it back for
    // a case that might follow.
    const Case cases[] = {
        {"FilePkAsNumber",
         [](DecryptWorkerTest& t, const StoredTestFile& f) {
             // The row id keeps its value and only turns from a JSON string into a number, so the
             // refusal is about the type.
             ASSERT_EQ(t.exec(QStringLiteral("UPDATE backend_job SET payload_json=json_set(payload_json,'$.filePk',?)"),
                              {f.filePk}),
                       QString());
         },
         QStringLiteral("download_decrypt_payload_invalid"), QStringLiteral("dead"), 0},
        {"PayloadVersionOtherThanTheJobs",
         [](DecryptWorkerTest& t, const StoredTestFile&) {
             // The payload stays well formed but names another version than the job row, and the
             // two have to agree.
             ASSERT_EQ(t.exec(QStringLiteral("UPDATE backend_job SET payload_json="
                                             "json_set(payload_json,'$.contentVersion','abc')")),
                       QString());
         },
         QStringLiteral("download_decrypt_payload_invalid"), QStringLiteral("dead"), 0},
        {"PayloadNotJson",
         [](DecryptWorkerTest& t, const StoredTestFile&) {
             // An array that is never closed, so parsing the payload fails.
             ASSERT_EQ(t.exec(QStringLiteral("UPDATE backend_job SET payload_json='[1'")), QString());
         },
         QStringLiteral("download_decrypt_payload_invalid"), QStringLiteral("dead"), 0},
        {"SizeChangedAfterEnqueue",
         [](DecryptWorkerTest& t, const StoredTestFile& f) {
             // The version stored with the job was made from the old size. The worker works it out
             // again, finds another key and stops before it decrypts content nobody asked for.
             ASSERT_EQ(t.exec(QStringLiteral("UPDATE task_file SET size=size+1 WHERE id=?"), {f.filePk}), QString());
         },
         QStringLiteral("prepared_content_changed"), QStringLiteral("dead"), 0},
        {"ReEncryptedAfterEnqueue",
         [](DecryptWorkerTest& t, const StoredTestFile& f) {
             ASSERT_EQ(t.exec(QStringLiteral("UPDATE task_file_crypto SET cipher_sha256='00' WHERE file_pk=?"),
                              {f.filePk}),
                       QString());
         },
         QStringLiteral("prepared_content_changed"), QStringLiteral("dead"), 0},
        {"TamperedFrame",
         [](DecryptWorkerTest&, const StoredTestFile& f) {
             QFile cipher(f.storagePath);
             ASSERT_TRUE(cipher.open(QIODevice::ReadWrite));
             QByteArray bytes = cipher.readAll();
             // One flipped bit leaves the length and all the rows as they were, so the content
             // version still matches. The damage can only come to light when the frame is
             // decrypted and its integrity is checked.
             bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
             ASSERT_TRUE(cipher.seek(0));
             cipher.write(bytes);
         },
         QStringLiteral("crypto_integrity_failed"), QStringLiteral("dead"), 0},
        {"MasterKeyMissing",
         [](DecryptWorkerTest& t, const StoredTestFile&) { QFile::remove(t.config().crypto.masterKeyPath); },
         QString(), QStringLiteral("failed"), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With the earlier jobs gone, the one handled job counted below can only be this case's.
        ASSERT_EQ(exec(QStringLiteral("DELETE FROM backend_job")), QString());
        const StoredTestFile f = addEncryptedFile(testBytes(9000, 12));
        prepare(f);
        c.spoil(*this, f);
        QString err;
        const qint64 startedAt = QDateTime::currentSecsSinceEpoch();
        EXPECT_EQ(runWorker(&err), 1) << err.toStdString();
        const QVariantMap row = job(f);
        if (!c.reason.isEmpty()) {
            EXPECT_EQ(row["reason_code"].toString(), c.reason);
        }
        EXPECT_EQ(row["status"].toString(), c.status) << row["reason_code"].toString().toStdString();
        EXPECT_EQ(row["failure_retryable"].toInt(), c.retryable);
        EXPECT_EQ(row["attempt_count"].toInt(), 1);
        // The time was taken before the run, so the wait of at least a minute holds however long
        // the run took. It is written for dead jobs too.
        EXPECT_GE(row["next_run_at"].toLongLong(), startedAt + 60);
        EXPECT_EQ(filesUnder(preparedRoot(f)), QStringList());
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM prepared_file_artifact WHERE file_pk=?"), {f.filePk}), 0);
        // An artifact row may remain, but only as reclaimable and abandoned, which leaves it to be
        // cleaned up. This counts the rows in any other condition.
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM content_artifact WHERE file_pk=? AND "
                                       "artifact_type='prepared' AND NOT (state='reclaimable' AND "
                                       "manifest_state='abandoned')"),
                        {f.filePk}),
                  0);
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM processing_lease WHERE state='active'")), 0);
    }
}

// Each storage and ledger branch once: the job fails retryably with the branch's reason, or, where the data volume
// has no room or is recovering from having none, waits for storage in the queue without spending its attempt; and
// nothing stays.
TEST_F(DecryptWorkerTest, StorageAndLedgerFailuresAreRetryable)
{
    // The defaults describe the common outcome, a failed job with one attempt spent. Only the
    // cases that wait for storage name a status and an attempt count of their own.
    struct Case {
        const char* step;
        QString injected;
        QString reason;
        QString status = QStringLiteral("failed");
        int attempts = 1;
    };
    const QString waits = QStringLiteral("queued");
    // For the expansion step the injected text is itself a storage reason, and it decides the
    // outcome: an unavailable volume fails the job, while missing room or missing metadata makes
    // it wait. At the other steps any text will do, and the job reports
    // storage_metadata_unavailable.
    const Case cases[] = {
        {"expansion", QStringLiteral("storage_volume_unavailable"), QStringLiteral("storage_volume_unavailable")},
        {"expansion", QStringLiteral("storage_metadata_unavailable"), QStringLiteral("storage_metadata_unavailable"),
         waits, 0},
        {"expansion", QStringLiteral("source_storage_space_insufficient"),
         QStringLiteral("download_preparation_storage_insufficient"), waits, 0},
        {"artifact", QStringLiteral("x"), QStringLiteral("storage_metadata_unavailable")},
        {"object", QStringLiteral("x"), QStringLiteral("storage_metadata_unavailable")},
        {"decrypt_lease", QStringLiteral("x"), QStringLiteral("storage_metadata_unavailable")},
        {"consume", QStringLiteral("x"), QStringLiteral("storage_metadata_unavailable")},
        {"download_lease", QStringLiteral("x"), QStringLiteral("storage_metadata_unavailable")},
        {"artifact_verified", QStringLiteral("x"), QStringLiteral("storage_metadata_unavailable")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.step) + " " + c.injected.toStdString());
        ASSERT_EQ(exec(QStringLiteral("DELETE FROM backend_job")), QString());
        const StoredTestFile f = addEncryptedFile(testBytes(5000, 13));
        prepare(f);
        const QString step = QLatin1String(c.step);
        const QString injected = c.injected;
        // The worker asks this function at each step by name. An empty answer lets it go on; any
        // other text makes that step fail.
        setDecryptWorkerFaultForTesting([step, injected](const QString& s) { return s == step ? injected : QString(); });
        QString err;
        EXPECT_EQ(runWorker(&err), 1) << err.toStdString();
        setDecryptWorkerFaultForTesting({});
        const QVariantMap row = job(f);
        EXPECT_EQ(row["status"].toString(), c.status);
        // The phase tells the two outcomes apart: a queued job says that it waits for storage, a
        // failed one just says failed.
        EXPECT_EQ(row["phase"].toString(),
                  c.status == waits ? QStringLiteral("waiting_for_storage") : QStringLiteral("failed"));
        EXPECT_EQ(row["attempt_count"].toInt(), c.attempts);
        EXPECT_EQ(row["reason_code"].toString(), c.reason);
        // Waiting jobs are marked as retryable as well, so a reader of the row need not treat them
        // apart.
        EXPECT_EQ(row["failure_retryable"].toInt(), 1);
        EXPECT_TRUE(row["claim_owner"].isNull());
        EXPECT_EQ(filesUnder(preparedRoot(f)), QStringList());
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM content_artifact WHERE file_pk=? AND "
                                       "artifact_type='prepared' AND NOT (state='reclaimable' AND "
                                       "manifest_state='abandoned')"),
                        {f.filePk}),
                  0);
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM processing_lease WHERE state='active'")), 0);
    }
}

// A refusal for want of room on the data volume: the job waits for storage in the queue, at least a minute and at
// least as long as the refusal asks, and keeps its attempts.
TEST_F(DecryptWorkerTest, ReservationRefusalWaitsAtLeastAMinute)
{
    config().storage.admissionEnabled = true;
    // Each pair is the delay the refusal asks for and the delay expected, the larger of that and
    // 60 seconds: 300 stays 300, while 10 is raised to 60.
    for (const auto& [retryAfter, wait] : {std::pair<int, int>{300, 300}, std::pair<int, int>{10, 60}}) {
        SCOPED_TRACE(retryAfter);
        ASSERT_EQ(exec(QStringLiteral("DELETE FROM backend_job")), QString());
        const StoredTestFile f = addEncryptedFile(testBytes(100, 14));
        prepare(f);
        // A plain copy, because before C++20 a lambda cannot capture a name from a structured
        // binding.
        const int after = retryAfter;
        // Answers in place of the real reservation. The next round replaces it, and TearDown
        // removes the last one.
        VyrnStorageControlService::setReserveHookForTesting(
            [after](qint64, const QString&, const QString&, const QString&, const QString&, const QString&,
                    const StorageRequirements&, qint64) {
                StorageReservationResult r;
                r.error = makeStorageError(QStringLiteral("source_storage_space_insufficient"), QStringLiteral("data"),
                                           100, 0, true, after);
                return r;
            });
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        EXPECT_EQ(runWorker(), 1);
        const QVariantMap row = job(f);
        EXPECT_EQ(row["reason_code"].toString(), QStringLiteral("download_preparation_storage_insufficient"));
        EXPECT_EQ(row["status"].toString(), QStringLiteral("queued"));
        EXPECT_EQ(row["phase"].toString(), QStringLiteral("waiting_for_storage"));
        EXPECT_EQ(row["attempt_count"].toInt(), 0);
        // The delay counts from a moment during the run, so the lower bound uses the time before
        // the call and the upper bound the time after it. A second that passes in between breaks
        // neither.
        EXPECT_GE(row["next_run_at"].toLongLong(), before + wait);
        EXPECT_LE(row["next_run_at"].toLongLong(), QDateTime::currentSecsSinceEpoch() + wait);
    }
}

// With admission on the copy's bytes are reserved on the data volume for each job. A publication consumes them and
// releases the reservation as published; every other ending gives the reservation back unconsumed.
TEST_F(DecryptWorkerTest, TheReservationEndsWithThePublicationOrIsGivenBack)
{
    config().storage.admissionEnabled = true;
    // Stop lines of a byte keep the data volume writable however full the disk is.
    config().storage.dataStopLineBytes = 1;
    config().storage.systemStopLineBytes = 1;
    config().storage.recoveryHysteresisBytes = 1;
    config().storage.systemRootPath = QFileInfo(config().dbPath).absolutePath();
    struct Case {
        const char* name;
        QString fault;   // the worker step at which the test acts
        QString update;  // SQL run at that step (empty: the step fails)
        QString status;
        QString releaseReason;
        qint64 consumed;  // -1: the file's size
    };
    // The consumed bytes show how far the job came. A refusal at the consume step leaves 0, while
    // the later steps find the 6000 bytes already booked, and the number stays in the row after a
    // rollback. In the lost-claim case the job reads running, because the row now belongs to the
    // other claim.
    const Case cases[] = {
        {"Published", QString(), QString(), QStringLiteral("succeeded"), QStringLiteral("prepared_published"), -1},
        {"ContentChangedBeforePublication", QStringLiteral("artifact_verified"),
         QStringLiteral("UPDATE task_file SET sha256_server='11'"), QStringLiteral("dead"),
         QStringLiteral("operation_rolled_back"), -1},
        {"ClaimLostBeforePublication", QStringLiteral("artifact_verified"),
         QStringLiteral("UPDATE backend_job SET claim_token='taken-over'"), QStringLiteral("running"),
         QStringLiteral("operation_rolled_back"), -1},
        {"ConsumptionRefused", QStringLiteral("consume"), QString(), QStringLiteral("failed"),
         QStringLiteral("operation_rolled_back"), 0},
        {"DownloadLeaseRefused", QStringLiteral("download_lease"), QString(), QStringLiteral("failed"),
         QStringLiteral("operation_rolled_back"), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(exec(QStringLiteral("DELETE FROM backend_job")), QString());
        // The query below reads the whole table, so rows of the previous case have to go first.
        ASSERT_EQ(exec(QStringLiteral("DELETE FROM storage_reservation")), QString());
        const StoredTestFile f = addEncryptedFile(testBytes(6000, 17));
        prepare(f);
        DecryptWorkerTest* self = this;
        const Case* cs = &c;
        setDecryptWorkerFaultForTesting([self, cs](const QString& step) {
            // For the published case the fault name is empty and matches no step, so the hook does
            // nothing.
            if (step != cs->fault)
                return QString();
            // Two kinds of trouble: without SQL the step itself fails, with SQL the row changes
            // and the worker goes on, to find the change by itself.
            if (cs->update.isEmpty())
                return QStringLiteral("x");
            EXPECT_EQ(self->exec(cs->update), QString());
            return QString();
        });
        QString err;
        EXPECT_EQ(runWorker(&err), 1) << err.toStdString();
        setDecryptWorkerFaultForTesting({});
        const QVariantMap row = job(f);
        EXPECT_EQ(row["status"].toString(), c.status) << row["reason_code"].toString().toStdString();

        QSqlQuery q(conn());
        ASSERT_TRUE(q.exec(QStringLiteral("SELECT operation_type, owner_type, owner_key, idempotency_key, volume_role, "
                                          "granted_bytes, consumed_bytes, state, release_reason "
                                          "FROM storage_reservation")));
        // A job may hold a row for more than one volume. The checks common to all run on each row,
        // the byte counts only on the data volume's, and exactly one of those must exist.
        int rows = 0;
        while (q.next()) {
            ++rows;
            EXPECT_EQ(q.value(0).toString(), QStringLiteral("decrypt_on_download"));
            EXPECT_EQ(q.value(1).toString(), QStringLiteral("backend_job"));
            EXPECT_EQ(q.value(2).toString(), row["job_id"].toString());
            // The key is made of the job and its content version, so the same work always asks
            // under the same name.
            EXPECT_EQ(q.value(3).toString(),
                      QStringLiteral("decrypt:%1:%2").arg(row["job_id"].toString(), row["content_version"].toString()));
            if (q.value(4).toString() == QLatin1String("data")) {
                // The grant may be larger than the file, but what is consumed is the exact size of
                // the plain copy, 6000 bytes.
                EXPECT_GE(q.value(5).toLongLong(), 6000);
                EXPECT_EQ(q.value(6).toLongLong(), c.consumed < 0 ? 6000 : c.consumed);
            }
            EXPECT_EQ(q.value(7).toString(), QStringLiteral("released"));
            EXPECT_EQ(q.value(8).toString(), c.releaseReason);
        }
        EXPECT_GE(rows, 1) << "the job reserved its bytes";
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM storage_reservation WHERE volume_role='data'")), 1);
    }
}

TEST_F(DecryptWorkerTest, LostClaimDiscardsTheCopyWithoutFailingTheJob)
{
    const StoredTestFile f = addEncryptedFile(testBytes(20000, 15));
    prepare(f);
    // Another claim takes the job while this one is about to decrypt.
    DecryptWorkerTest* self = this;
    // The token changes just before decryption starts, so the worker finds out later that the row
    // is no longer its own.
    setDecryptWorkerFaultForTesting([self](const QString& step) {
        if (step == QLatin1String("decrypt_lease"))
            self->exec(QStringLiteral("UPDATE backend_job SET claim_token='taken-over'"));
        return QString();
    });
    QString err;
    // The job still counts as handled, and losing the claim is not reported as an error of the
    // call.
    EXPECT_EQ(runWorker(&err), 1) << err.toStdString();
    const QVariantMap row = job(f);
    // The row stays just as the other claim left it: running, with its token and without a reason.
    // Writing a failure here would end work that someone else is doing.
    EXPECT_EQ(row["status"].toString(), QStringLiteral("running"));
    EXPECT_EQ(row["claim_token"].toString(), QStringLiteral("taken-over"));
    EXPECT_EQ(row["reason_code"].toString(), QString());
    EXPECT_EQ(filesUnder(preparedRoot(f)), QStringList());
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM prepared_file_artifact")), 0);
}

TEST_F(DecryptWorkerTest, VersionChangeBeforePublicationEndsTheJobDead)
{
    const StoredTestFile f = addEncryptedFile(testBytes(3000, 16));
    const QString version = prepare(f).contentVersion;
    DecryptWorkerTest* self = this;
    const qint64 filePk = f.filePk;
    // At this step the copy is complete and recorded, and only its publication is left. The new
    // server digest changes the content version, so the last comparison before publishing must
    // refuse the copy.
    setDecryptWorkerFaultForTesting([self, filePk](const QString& step) {
        if (step == QLatin1String("artifact_verified"))
            self->exec(QStringLiteral("UPDATE task_file SET sha256_server='11' WHERE id=?"), {filePk});
        return QString();
    });
    EXPECT_EQ(runWorker(), 1);
    const QVariantMap row = job(f);
    EXPECT_EQ(row["status"].toString(), QStringLiteral("dead"));
    EXPECT_EQ(row["reason_code"].toString(), QStringLiteral("prepared_content_changed"));
    // The download lease is taken before publication, so a refused publication has to release it.
    // Its key holds the version from the time of queueing, which is why the test kept that
    // version; the current one is different by now.
    EXPECT_EQ(value(QStringLiteral("SELECT state || '/' || release_reason FROM processing_lease "
                                   "WHERE owner_type='prepared_ready' AND owner_key=?"),
                    {QStringLiteral("%1:%2").arg(f.filePk).arg(version)})
                  .toString(),
              QStringLiteral("released/prepared_publish_failed"));
    EXPECT_EQ(filesUnder(preparedRoot(f)), QStringList());
}

TEST_F(DecryptWorkerTest, LimitBoundsOneCallAndAnIdleCallIsQuiet)
{
    QString err;
    // An empty queue is no error: the call returns 0 and leaves err empty.
    EXPECT_EQ(runWorker(&err), 0);
    EXPECT_TRUE(err.isEmpty());
    // Seven jobs against the helper's limit of five: the first call takes five, the second the two
    // that are left. Size and seed differ in each round, so no two files have the same content.
    for (int i = 0; i < 7; ++i)
        prepare(addEncryptedFile(testBytes(500 + i, 20 + i)));
    EXPECT_EQ(runWorker(&err), 5) << err.toStdString();
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM backend_job WHERE status='succeeded'")), 5);
    EXPECT_EQ(runWorker(&err), 2) << err.toStdString();
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM backend_job WHERE status='succeeded'")), 7);
}

TEST_F(DecryptWorkerTest, BusyDataVolumeEndsTheCallQuietly)
{
    prepare(addEncryptedFile(testBytes(100, 30)));
    // A volume in the normal state runs two expansions at once: both slots are taken. Stop lines of a byte keep the
    // volume normal however full the disk is.
    config().storage.dataStopLineBytes = 1;
    config().storage.systemStopLineBytes = 1;
    config().storage.recoveryHysteresisBytes = 1;
    VyrnStorageControlService storage(config(), conn());
    StorageExpansionGuard held, second;
    QString err;
    ASSERT_TRUE(storage.beginExpansion({QStringLiteral("data")}, &held, &err)) << err.toStdString();
    ASSERT_TRUE(storage.beginExpansion({QStringLiteral("data")}, &second, &err)) << err.toStdString();
    // With no slot free the worker leaves the job queued and reports neither work nor an error, so
    // a later call can simply try again.
    EXPECT_EQ(runWorker(&err), 0);
    EXPECT_TRUE(err.isEmpty());
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM backend_job")).toString(), QStringLiteral("queued"));
    // Freeing one of the two slots is enough; the other guard is still held while the job runs.
    held.release();
    EXPECT_EQ(runWorker(&err), 1);
}

TEST_F(DecryptWorkerTest, EachClaimWritesItsOwnDirectory)
{
    const StoredTestFile f = addEncryptedFile(testBytes(4000, 31));
    prepare(f);
    ASSERT_EQ(runWorker(), 1);
    const QStringList first = filesUnder(preparedRoot(f));
    ASSERT_EQ(first.size(), 1);
    // The copy vanishes from the registry's point of view: preparation requeues, a new claim publishes anew.
    ASSERT_EQ(exec(QStringLiteral("UPDATE prepared_file_artifact SET size=size+1")), QString());
    // The registry now says 4001 bytes and the file has 4000. Preparation does not trust a copy
    // whose size disagrees, and queues the job again with this reason.
    EXPECT_EQ(prepare(f).reasonCode, QStringLiteral("prepared_artifact_missing"));
    ASSERT_EQ(runWorker(), 1);
    const QStringList both = filesUnder(preparedRoot(f));
    // The content version is the same both times but the claim token is not, so the second copy
    // lands in a folder of its own and cannot overwrite a file that someone may still be reading.
    EXPECT_EQ(both.size(), 2);
    EXPECT_TRUE(both.contains(first.first())) << "the first claim's copy is left alone";
    EXPECT_TRUE(prepare(f).ready);
}

// A job whose lease ended on its last attempt is ended by the worker, reported as failed and retryable, and a
// retry requeues it with a full set of attempts.
TEST_F(DecryptWorkerTest, JobStuckAfterItsLastLeaseIsEndedAndCanBeRetried)
{
    const StoredTestFile f = addEncryptedFile(testBytes(600, 32));
    prepare(f);
    // Puts the row into the state of a worker that vanished: running, all attempts used, and a
    // claim that ran out five seconds ago.
    ASSERT_EQ(exec(QStringLiteral("UPDATE backend_job SET status='running', attempt_count=max_attempts, "
                                  "claim_owner='gone', claim_token='t', claim_expires_at=?"),
                   {QDateTime::currentSecsSinceEpoch() - 5}),
              QString());
    // Preparation only reads the row and still calls it preparing. Ending an expired job is left
    // to the worker.
    EXPECT_EQ(prepare(f, false).state, QStringLiteral("preparing"));
    // The expired job is ended in this call but not counted, since no decryption was run for it.
    EXPECT_EQ(runWorker(), 0);
    // Asked without a retry, because with one this call would requeue the job at once and the
    // failure could not be seen.
    const VyrnFilePreparationState failed = prepare(f, false);
    EXPECT_EQ(failed.state, QStringLiteral("failed"));
    EXPECT_EQ(failed.reasonCode, QStringLiteral("backend_job_lease_expired"));
    EXPECT_TRUE(failed.terminal);
    EXPECT_TRUE(failed.retryable);
    EXPECT_EQ(prepare(f, true).reasonCode, QStringLiteral("preparation_retry_requested"));
    // The count is back to 0, without which the requeued job would have no attempt left to run
    // with.
    EXPECT_EQ(job(f)["attempt_count"].toInt(), 0);
    EXPECT_EQ(runWorker(), 1);
    EXPECT_TRUE(prepare(f).ready);
}

// The worker takes only rows its claim can take. A row filed under a scope the claim never names is no candidate,
// so it cannot hold the worker up; a row offered to the claim that the claim still does not take is ended dead
// with the reason after three misses, and the jobs behind it run.
TEST_F(DecryptWorkerTest, ARowTheClaimCannotTakeHoldsNothingUp)
{
    struct Case {
        const char* name;
        const char* spoil;  // applied to the first job's row (bound: its row id)
        QString endStatus;
        QString endReason;
    };
    // The first two statements bind the row id, but a trigger definition takes no bound values, so
    // the third has it written in through %1. RAISE(IGNORE) drops the claim's update without an
    // error: the worker sees no row changed, as if someone had been faster, and that is what
    // counts as a miss.
    const Case cases[] = {
        {"scope of another tenant", "UPDATE backend_job SET scope_key=CAST(tenant_id+1 AS TEXT) WHERE id=?",
         QStringLiteral("queued"), QString()},
        {"scope in another form", "UPDATE backend_job SET scope_key='tenant-' || tenant_id WHERE id=?",
         QStringLiteral("queued"), QString()},
        {"claim refused", "CREATE TEMP TRIGGER refuse_claim BEFORE UPDATE OF claim_token ON main.backend_job "
                          "WHEN NEW.status='running' AND OLD.id=%1 BEGIN SELECT RAISE(IGNORE); END",
         QStringLiteral("dead"), QStringLiteral("backend_job_claim_unavailable")},
    };
    // Never reset, so each file in the three cases is made from a seed of its own.
    int seed = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(exec(QStringLiteral("DELETE FROM backend_job")), QString());
        const StoredTestFile stuck = addEncryptedFile(testBytes(300, ++seed));
        const StoredTestFile behind = addEncryptedFile(testBytes(400, ++seed));
        prepare(stuck);
        prepare(behind);
        const qint64 stuckRow = job(stuck)["id"].toLongLong();
        ASSERT_GT(stuckRow, 0);
        // The stuck row comes first in the worker's order.
        ASSERT_EQ(exec(QStringLiteral("UPDATE backend_job SET next_run_at=0 WHERE id=?"), {stuckRow}), QString());
        const QString spoil = QString::fromLatin1(c.spoil);
        if (spoil.contains(QLatin1String("%1")))
            ASSERT_EQ(exec(spoil.arg(stuckRow)), QString());
        else
            ASSERT_EQ(exec(spoil, {stuckRow}), QString());

        QString err;
        // Only the job behind is counted. The stuck one, though first in order, neither uses up
        // the call nor makes it report an error.
        EXPECT_EQ(runWorker(&err), 1) << err.toStdString();
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        EXPECT_EQ(job(behind)["status"].toString(), QStringLiteral("succeeded"));
        const QVariantMap row = jobRow(QStringLiteral("id=?"), {stuckRow});
        EXPECT_EQ(row["status"].toString(), c.endStatus);
        // For the rows that stay queued the expected reason is empty: the worker did not touch
        // them.
        EXPECT_EQ(row["reason_code"].toString(), c.endReason);
        EXPECT_EQ(row["attempt_count"].toInt(), 0);
        // Nothing is left that the next tick would pick up again.
        EXPECT_EQ(runWorker(&err), 0) << err.toStdString();
        // Dropped after the last worker call of the case, so the trigger cannot refuse claims in a
        // later one. The first two cases never create it, hence IF EXISTS.
        exec(QStringLiteral("DROP TRIGGER IF EXISTS temp.refuse_claim"));
    }
}

} // namespace

// The prepared copy meets a full volume: the job waits for storage in the queue (no attempt spent, however often it
// meets the full volume), its partial copy, claim directory, lease and claim are gone, the preparation reads it as
// queued with the storage reason; once space returns the next run publishes the copy by itself.
TEST_F(DecryptWorkerTest, AFullVolumeMakesTheJobWaitUntilSpaceReturns)
{
    // A storage control state of this test's own: the space failure the worker reports puts the data volume into
    // recovery, which it leaves only after a minute with room (the storage control's own tests cover that).
    const QString stateDir = QFileInfo(config().dbPath).absolutePath();
    config().configPath = stateDir + QStringLiteral("/full.conf");
    config().storage.controlStatePath = stateDir + QStringLiteral("/full-control.json");
    // The copy needs 300 KiB of a 1 MiB volume: it fits while the volume is free and no longer
    // once fill has taken the room.
    const StoredTestFile f = addEncryptedFile(testBytes(300 * 1024, 40));
    // The small volume lies right at the prepared folder, so only the plain copies meet the
    // shortage; the database and the encrypted file stay on the ordinary disk.
    SmallVolume volume(preparedRoot(f), 1024 * 1024);
    SKIP_WITHOUT_SMALL_VOLUME(volume);
    prepare(f);
    ASSERT_TRUE(volume.fill(64 * 1024));
    // The filler lies in the same folder as the copies and is taken out of the list, so whatever
    // remains was left by the worker.
    auto leftFiles = [&] {
        QStringList files = filesUnder(preparedRoot(f));
        files.removeAll(volume.fillerPath());
        return files;
    };
    // More runs than the job has attempts: a wait never ends it.
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE(run);
        // Skips the back-off written by the run before; without this the next call would find no
        // job that is due.
        ASSERT_EQ(exec(QStringLiteral("UPDATE backend_job SET next_run_at=0")), QString());
        QString err;
        EXPECT_EQ(runWorker(&err), 1) << err.toStdString();
        const QVariantMap row = job(f);
        EXPECT_EQ(row["status"].toString(), QStringLiteral("queued"));
        EXPECT_EQ(row["phase"].toString(), QStringLiteral("waiting_for_storage"));
        // The first run meets the full volume; the later ones meet the data volume in recovery from it.
        const QString reason = run == 0 ? QStringLiteral("download_preparation_storage_insufficient")
                                        : QStringLiteral("storage_metadata_unavailable");
        EXPECT_EQ(row["reason_code"].toString(), reason);
        EXPECT_EQ(row["attempt_count"].toInt(), 0);
        EXPECT_EQ(row["failure_retryable"].toInt(), 1);
        EXPECT_TRUE(row["claim_owner"].isNull());
        // The clock is read after the run, so the bound is ten seconds below the minute to allow
        // for a slow run.
        EXPECT_GE(row["next_run_at"].toLongLong(), QDateTime::currentSecsSinceEpoch() + 50);
        EXPECT_EQ(leftFiles(), QStringList()) << "no partial plain copy";
        EXPECT_EQ(QDir(preparedRoot(f)).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1)
            << "only the version folder; the claim's folder is gone";
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM processing_lease WHERE state='active'")), 0);
        // Preparing again, even with retries allowed, leaves the waiting job alone: it stays
        // queued with the worker's reason and is neither restarted nor reported as ended.
        const VyrnFilePreparationState waiting = prepare(f);
        EXPECT_EQ(waiting.state, QStringLiteral("queued"));
        EXPECT_EQ(waiting.reasonCode, reason);
        EXPECT_TRUE(waiting.retryable);
        EXPECT_FALSE(waiting.terminal);
    }

    volume.release();
    // The data volume has left its recovery (a fresh control state stands for the minute that takes), and the
    // wait's back-off has passed.
    config().configPath = stateDir + QStringLiteral("/room.conf");
    config().storage.controlStatePath = stateDir + QStringLiteral("/room-control.json");
    // No new preparation comes before this run. The job that waited is still the same one, and it
    // publishes once it is due and there is room.
    ASSERT_EQ(exec(QStringLiteral("UPDATE backend_job SET next_run_at=0")), QString());
    QString err;
    EXPECT_EQ(runWorker(&err), 1) << err.toStdString();
    EXPECT_EQ(job(f)["status"].toString(), QStringLiteral("succeeded"));
    const VyrnFilePreparationState ready = prepare(f);
    ASSERT_TRUE(ready.ready);
    QFile copy(ready.plainPath);
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), f.plain);
}
