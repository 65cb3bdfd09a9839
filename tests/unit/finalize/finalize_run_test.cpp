// One file's finalize end to end on the real services: a real clamd, OpenSSL, the local master key and the file
// system. The happy path is checked from the outside (files, rows, facts, an independent decryption); every row of
// the failure table that a fixture can reach leaves its own error, fact, event and states.
#include "finalize_fixture.h"

#include "security/vyrn_antivirus.h"
#include "support/clamd_fixture.h"
#include "support/ended_process.h"
#include "support/temp_config.h"
#include "storage/vyrn_storage_control.h"
#include "task/vyrn_task_finalize.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>

using namespace finalize_test;

namespace {

qint64 framedSize(qint64 plainSize, int frameSize)
{
    qint64 total = 11;  // "ZULVAYVOK1\n"
    for (qint64 at = 0; at < plainSize; at += frameSize) {
        const qint64 plain = std::min<qint64>(frameSize, plainSize - at);
        total += 60 + (plain / 16 + 1) * 16;
    }
    return total;
}

}  // namespace

TEST_F(FinalizeTest, ReadyFilesAreScannedEncryptedAndCommittedAndTheTaskFinishes)
{
    const SeededTask task =
        seed({FileSpec{patternBytes(3 * 4096 - 100, 1), 4096, QStringLiteral("chunk-merkle-v1")},
              FileSpec{patternBytes(3000, 2), 4096, QStringLiteral("whole-sha256-v0")}});
    ASSERT_EQ(task.files.size(), 2);
    // Every write that records a step active.
    for (const char* sql :
         {"CREATE TEMP TABLE step_activity(file_pk INTEGER, step_key TEXT)",
          "CREATE TEMP TRIGGER step_activity_insert AFTER INSERT ON task_security_processing "
          "WHEN NEW.status='active' BEGIN INSERT INTO step_activity VALUES(NEW.file_pk, NEW.step_key); END",
          "CREATE TEMP TRIGGER step_activity_update AFTER UPDATE ON task_security_processing "
          "WHEN NEW.status='active' "
          "BEGIN INSERT INTO step_activity VALUES(NEW.file_pk, NEW.step_key); END"})
        ASSERT_TRUE(exec(QLatin1String(sql)).isEmpty()) << sql;
    QString err;
    ASSERT_TRUE(tasks().processPendingFinalizations(&err)) << err.toStdString();
    EXPECT_TRUE(err.isEmpty()) << err.toStdString();

    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const SeededFile& f = task.files.at(i);
        const QString sha = sha256Hex(f.content);
        EXPECT_EQ(fileState(f.filePk), QStringLiteral("F/E/"));
        EXPECT_EQ(value(QStringLiteral("SELECT sha256_server FROM task_file WHERE id=?"), {f.filePk}).toString(), sha);
        EXPECT_FALSE(value(QStringLiteral("SELECT finished_at FROM task_file WHERE id=?"), {f.filePk}).isNull());

        const QByteArray cipher = readAll(cipherPath(task, i));
        EXPECT_TRUE(cipher.startsWith("ZULVAYVOK1\n"));
        EXPECT_EQ(cipher.size(), framedSize(f.content.size(), 4096));
        EXPECT_FALSE(QFile::exists(finalPath(task, i)));
        EXPECT_FALSE(QFile::exists(fileDir(task, i) + QStringLiteral("/plain/final")));
        EXPECT_FALSE(QFile::exists(cipherPath(task, i) + QStringLiteral(".meta.json")));
        EXPECT_EQ(value(QStringLiteral("SELECT cipher_rel_path || ' ' || plain_sha256 FROM task_file_crypto "
                                       "WHERE file_pk=?"),
                        {f.filePk})
                      .toString(),
                  QStringLiteral("task/%1/tenant-%2/%3/%4/cipher/final.yvok %5")
                      .arg(config_.nodeId)
                      .arg(tenantId_)
                      .arg(task.taskId, f.fileId, sha));
        QString why;
        EXPECT_EQ(independentDecrypt(f.filePk, &why), f.content) << why.toStdString();
        EXPECT_EQ(toolDecrypt(f.filePk, &why), f.content) << why.toStdString();

        EXPECT_EQ(value(QStringLiteral("SELECT status || ' ' || (COALESCE(engine_version,'')!='') || "
                                       "(COALESCE(signature_version,'')!='') FROM antivirus_scan_record "
                                       "WHERE file_pk=? ORDER BY id DESC LIMIT 1"),
                        {f.filePk})
                      .toString(),
                  QStringLiteral("clean 11"));

        EXPECT_EQ(fact(f.filePk, QStringLiteral("transfer")), QStringLiteral("done/all_chunks_received"));
        EXPECT_EQ(factDetails(f.filePk, QStringLiteral("transfer")).value(QStringLiteral("source")).toString(),
                  QStringLiteral("finalize_worker"));
        EXPECT_EQ(fact(f.filePk, QStringLiteral("hash")), QStringLiteral("done/hash_verified"));
        // The hash step is recorded active once, with the claim before assembly.
        EXPECT_EQ(value(QStringLiteral("SELECT group_concat(step_key, ',') FROM (SELECT step_key FROM step_activity "
                                       "WHERE file_pk=? ORDER BY rowid)"),
                        {f.filePk})
                      .toString(),
                  QStringLiteral("hash,virus,crypto,integrity"));
        const QJsonObject hash = factDetails(f.filePk, QStringLiteral("hash"));
        EXPECT_EQ(hash.value(QStringLiteral("sha256")).toString(), sha);
        EXPECT_EQ(hash.value(QStringLiteral("hashScheme")).toString(),
                  i == 0 ? QStringLiteral("chunk-merkle-v1") : QStringLiteral("whole-sha256-v0"));
        EXPECT_EQ(hash.contains(QStringLiteral("merkleRoot")), i == 0);
        EXPECT_TRUE(fact(f.filePk, QStringLiteral("virus")).startsWith(QStringLiteral("done/")));
        EXPECT_EQ(fact(f.filePk, QStringLiteral("crypto")), QStringLiteral("done/crypto_encrypted"));
        EXPECT_EQ(fact(f.filePk, QStringLiteral("integrity")), QStringLiteral("done/finalized"));
        EXPECT_EQ(fact(f.filePk, QStringLiteral("ledger")), QStringLiteral("done/local_ledger_recorded"));

        const QJsonObject summary =
            tool(QStringLiteral("summary"), {{QStringLiteral("taskPk"), task.taskPk}, {QStringLiteral("filePk"), f.filePk}})
                .value(QStringLiteral("data"))
                .toObject();
        EXPECT_TRUE(summary.value(QStringLiteral("ready")).toBool());
        EXPECT_EQ(summary.value(QStringLiteral("status")).toString(), QStringLiteral("done"));
        EXPECT_EQ(summary.value(QStringLiteral("completedStageCount")).toInt(), 6);
        EXPECT_EQ(summary.value(QStringLiteral("totalStageCount")).toInt(), 6);

        EXPECT_EQ(value(QStringLiteral("SELECT state || ' ' || physical_size FROM content_artifact "
                                       "WHERE file_pk=? AND artifact_type='final'"),
                        {f.filePk})
                      .toString(),
                  QStringLiteral("deleted 0"));
        EXPECT_EQ(eventCount(f.filePk, QStringLiteral("file.finalize_failed")), 0);
        EXPECT_TRUE(value(QStringLiteral("SELECT finalize_started_at IS NOT NULL FROM task_file WHERE id=?"),
                          {f.filePk})
                        .toBool());
    }
    EXPECT_EQ(value(QStringLiteral("SELECT manifest_state FROM task_file WHERE id=?"), {task.files.at(0).filePk})
                  .toString(),
              QStringLiteral("verified"));
    EXPECT_EQ(taskStatus(task.taskPk), QStringLiteral("F"));
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM processing_lease WHERE state='active'")).toInt(), 0)
        << "the run's processing lease outlived it";
}

class FinalizeFailureTest;

// What a failed run leaves: the error, the step fact, the failure event and the file and task states.
struct FailureCase {
    const char* name;
    FileSpec file;
    std::function<void(FinalizeFailureTest*, const SeededTask&)> prepare;
    QString err;          // exact, or a prefix when it ends with ':'
    QString step;         // the step whose fact failed
    QString stepReason;   // empty: any failed fact of that step
    bool failureEvent;
    QString fileStatus;
    QString taskStatus;
};

class FinalizeFailureTest : public FinalizeTest, public ::testing::WithParamInterface<FailureCase> {
public:
    // One scan attempt: a scanner that is away ends the file at once, as the last of several attempts does.
    void adjustConfig(QJsonObject& json) override
    {
        zulvas_test::setConfigValue(json, QStringLiteral("antivirus.scanRetryAttempts"), 1);
    }
    void stopClamd() { daemon_->stop(); }
    // Puts the file's last chunk further back than its incomplete-upload days (at most 7): its upload may not live
    // on, and a clamd that cannot be reached is no longer waited for.
    void outliveUpload(const SeededTask& task)
    {
        ASSERT_EQ(exec(QStringLiteral("UPDATE task_file SET last_chunk_activity_at=? WHERE id=?"),
                       {QDateTime::currentSecsSinceEpoch() - 8 * 86400, task.files.at(0).filePk}),
                  QString());
    }
    // The run's storage expansion ended with it: the volumes can be registered again.
    void expectVolumesReleased()
    {
        StorageExpansionGuard guard;
        QString err;
        EXPECT_TRUE(VyrnStorageControlService(config_, db()).beginExpansion({QStringLiteral("data"), QStringLiteral("archive")},
                                                                           &guard, &err))
            << err.toStdString();
    }
    QString chunkPathFor(const SeededTask& task, int index, int chunk) const { return chunkPath(task, index, chunk); }
};

TEST_P(FinalizeFailureTest, LeavesItsErrorFactEventAndStates)
{
    const FailureCase& c = GetParam();
    const SeededTask task = seed({c.file});
    if (c.prepare)
        c.prepare(this, task);
    const qint64 filePk = task.files.at(0).filePk;
    QString err;
    EXPECT_FALSE(tasks().finalizePendingFile(task.taskPk, filePk, &err));
    if (c.err.endsWith(QLatin1Char(':')))
        EXPECT_TRUE(err.startsWith(c.err)) << err.toStdString();
    else
        EXPECT_EQ(err, c.err);
    const QString stepFact = fact(filePk, c.step);
    EXPECT_TRUE(stepFact.startsWith(QStringLiteral("failed/") + c.stepReason)) << stepFact.toStdString();
    EXPECT_EQ(eventCount(filePk, QStringLiteral("file.finalize_failed")), c.failureEvent ? 1 : 0);
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM task_file WHERE id=?"), {filePk}).toString(), c.fileStatus);
    EXPECT_EQ(taskStatus(task.taskPk), c.taskStatus);
    EXPECT_FALSE(QFile::exists(cipherPath(task, 0)));
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM task_file_crypto WHERE file_pk=?"), {filePk}).toInt(), 0);
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM processing_lease WHERE state='active'")).toInt(), 0);
    expectVolumesReleased();
}

namespace {

QByteArray eicarFile()
{
    return zulvas_test::ClamdDaemon::eicar() + QByteArray(100, '\n');
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Table, FinalizeFailureTest,
    ::testing::Values(
        FailureCase{"Eicar",
                    FileSpec{eicarFile(), 4096, QStringLiteral("whole-sha256-v0")},
                    {},
                    QStringLiteral("virus_scan_blocked"),
                    QStringLiteral("virus"),
                    QString(),
                    true,
                    QStringLiteral("E"),
                    QStringLiteral("E")},
        FailureCase{"ClamdStoppedPastTheUploadsDays",
                    FileSpec{patternBytes(5000, 3), 4096, QStringLiteral("chunk-merkle-v1")},
                    [](FinalizeFailureTest* t, const SeededTask& task) {
                        t->outliveUpload(task);
                        t->stopClamd();
                    },
                    QStringLiteral("virus_scan_service_unavailable"),
                    QStringLiteral("virus"),
                    QString(),
                    true,
                    QStringLiteral("E"),
                    QStringLiteral("E")},
        FailureCase{"DeclaredHashDiffers",
                    FileSpec{patternBytes(3000, 4), 4096, QStringLiteral("whole-sha256-v0"), true,
                             sha256Hex(QByteArray("something else"))},
                    {},
                    QStringLiteral("hash_mismatch"),
                    QStringLiteral("hash"),
                    QStringLiteral("hash_mismatch"),
                    true,
                    QStringLiteral("E"),
                    QStringLiteral("E")},
        FailureCase{"WholeFileMissingChunk",
                    FileSpec{patternBytes(9000, 5), 4096, QStringLiteral("whole-sha256-v0")},
                    [](FinalizeFailureTest* t, const SeededTask& task) {
                        ASSERT_TRUE(QFile::remove(t->chunkPathFor(task, 0, 1)));
                    },
                    QStringLiteral("merge_open_chunk_failed:"),
                    QStringLiteral("integrity"),
                    QStringLiteral("merge_open_chunk_failed:"),
                    true,
                    QStringLiteral("E"),
                    QStringLiteral("E")}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// A finalize that fails at the merge (a chunk gone) fails the file with its integrity step; the chunk is put back and
// the sender retries: the file finishes, and no step of the failed run is left failed on it.
class FinalizeRetryTest : public FinalizeTest {
public:
    // Stop lines that a test host's disk clears, so that the runs reach the merge.
    void adjustConfig(QJsonObject& json) override
    {
        zulvas_test::setConfigValue(json, QStringLiteral("storage.dataStopLineBytes"), 64 * 1024 * 1024);
        zulvas_test::setConfigValue(json, QStringLiteral("storage.systemStopLineBytes"), 64 * 1024 * 1024);
    }
};

TEST_F(FinalizeRetryTest, ARetriedFileThatFinishesShowsNoFailedStepOfTheEarlierRun)
{
    const FileSpec spec{patternBytes(9000, 11), 4096, QStringLiteral("whole-sha256-v0")};
    const SeededTask task = seed({spec});
    const qint64 filePk = task.files.at(0).filePk;
    const QString chunk = chunkPath(task, 0, 1);
    const QByteArray kept = readAll(chunk);
    ASSERT_TRUE(QFile::remove(chunk));
    QString err;
    EXPECT_FALSE(tasks().finalizePendingFile(task.taskPk, filePk, &err));
    ASSERT_TRUE(err.startsWith(QStringLiteral("merge_open_chunk_failed:"))) << err.toStdString();
    ASSERT_TRUE(fact(filePk, QStringLiteral("integrity")).startsWith(QStringLiteral("failed/")));
    ASSERT_EQ(taskStatus(task.taskPk), QStringLiteral("E"));

    ASSERT_TRUE(writeAll(chunk, kept));
    AuthUser alice;
    alice.userId = value(QStringLiteral("SELECT creator_user_id FROM task WHERE id=?"), {task.taskPk}).toLongLong();
    alice.tenantId = tenantId_;
    alice.corpId = config_.tenant.corpId;
    alice.username = QStringLiteral("alice");
    alice.role = QStringLiteral("user");
    int status = 0;
    err.clear();
    const QJsonObject retried = tasks().taskRetry(alice, {{QStringLiteral("taskId"), task.taskId}}, &err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    EXPECT_EQ(retried.value(QStringLiteral("status")).toString(), QStringLiteral("W"));
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM task_security_processing WHERE file_pk=? AND "
                                   "status='failed'"),
                    {filePk})
                  .toInt(),
              0)
        << "the retry opens the failed run's steps at once";

    ASSERT_TRUE(tasks().processPendingFinalizations(&err)) << err.toStdString();
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM task_file WHERE id=?"), {filePk}).toString(), QStringLiteral("F"));
    EXPECT_EQ(taskStatus(task.taskPk), QStringLiteral("F"));
    EXPECT_EQ(fact(filePk, QStringLiteral("integrity")), QStringLiteral("done/finalized"));
    EXPECT_EQ(fact(filePk, QStringLiteral("hash")), QStringLiteral("done/hash_verified"));
    EXPECT_EQ(value(QStringLiteral("SELECT group_concat(step_key || '=' || status) FROM task_security_processing "
                                   "WHERE file_pk=? AND status<>'done'"),
                    {filePk})
                  .toString(),
              QString());
    const QJsonObject summary =
        tool(QStringLiteral("summary"), {{QStringLiteral("taskPk"), task.taskPk}, {QStringLiteral("filePk"), filePk}})
            .value(QStringLiteral("data"))
            .toObject();
    EXPECT_EQ(summary.value(QStringLiteral("status")).toString(), QStringLiteral("done"));
}

// A run stopped after its hash (a crash, say) is taken up again, and this time the bytes do not match: the new run's
// hash failure is what the file shows, not the verified hash of the run that is over.
TEST_F(FinalizeRetryTest, ARunTakenUpAgainRecordsItsOwnOutcomeOverTheEarlierRuns)
{
    const SeededTask task = seed({FileSpec{patternBytes(9000, 12), 4096, QStringLiteral("whole-sha256-v0")}});
    const qint64 filePk = task.files.at(0).filePk;
    setFinalizeStepHookForTesting([](const QString& step) { return step != QLatin1String("before_scan"); });
    QString err;
    EXPECT_FALSE(tasks().finalizePendingFile(task.taskPk, filePk, &err));
    setFinalizeStepHookForTesting({});
    ASSERT_EQ(err, QStringLiteral("finalize_interrupted_for_testing"));
    ASSERT_EQ(fact(filePk, QStringLiteral("hash")), QStringLiteral("done/hash_verified"));

    // The claim is let go as the stale pass would; the chunk now holds other bytes of the same length.
    ASSERT_EQ(exec(QStringLiteral("UPDATE task_file SET finalize_started_at=NULL WHERE id=?"), {filePk}), QString());
    const QString chunk = chunkPath(task, 0, 0);
    ASSERT_TRUE(writeAll(chunk, patternBytes(readAll(chunk).size(), 99)));
    err.clear();
    EXPECT_FALSE(tasks().finalizePendingFile(task.taskPk, filePk, &err));
    EXPECT_EQ(err, QStringLiteral("hash_mismatch"));
    EXPECT_EQ(fact(filePk, QStringLiteral("hash")), QStringLiteral("failed/hash_mismatch"));
    EXPECT_EQ(taskStatus(task.taskPk), QStringLiteral("E"));
}

// A library upload: the task goes to the library, and its file has a library row that finalize keeps current.
class LibraryFinalizeTest : public FinalizeTest
{
  protected:
    SeededTask seedLibraryUpload(const FileSpec& file)
    {
        const SeededTask task = seed({file}, {{QStringLiteral("dstType"), QStringLiteral("library")}});
        const qint64 userId = value(QStringLiteral("SELECT id FROM app_user WHERE username='alice'")).toLongLong();
        EXPECT_EQ(exec(QStringLiteral("INSERT INTO file_library(corp_id, tenant_id, file_id, owner_user_id, "
                                      "owner_username, name, size, status, created_at, updated_at) "
                                      "VALUES(?,?,?,?,'alice','f.bin',?,'uploading',1,1)"),
                       {config_.tenant.corpId, tenantId_, task.files.at(0).fileId, userId, file.content.size()}),
                  QString());
        return task;
    }
    QString libraryStatus(const SeededTask& task)
    {
        return value(QStringLiteral("SELECT status FROM file_library WHERE file_id=?"), {task.files.at(0).fileId})
            .toString();
    }
};

// A run that fails the file for good leaves the library row with the status of its code, never "processing".
TEST_F(LibraryFinalizeTest, AFileThatFailsForGoodLeavesItsLibraryRowFailed)
{
    struct Case {
        const char* name;
        FileSpec file;
        bool removeSecondChunk;
        QString err;  // exact, or a prefix when it ends with ':'
        QString libraryStatus;
    };
    const std::vector<Case> cases{
        {"declared hash differs",
         FileSpec{patternBytes(3000, 31), 4096, QStringLiteral("whole-sha256-v0"), true,
                  sha256Hex(QByteArray("something else"))},
         false, QStringLiteral("hash_mismatch"), QStringLiteral("error")},
        {"missing chunk", FileSpec{patternBytes(9000, 32), 4096, QStringLiteral("whole-sha256-v0")}, true,
         QStringLiteral("merge_open_chunk_failed:"), QStringLiteral("error")},
        {"infected",
         FileSpec{zulvas_test::ClamdDaemon::eicar() + QByteArray(100, '\n'), 4096, QStringLiteral("whole-sha256-v0")},
         false, QStringLiteral("virus_scan_blocked"), QStringLiteral("blocked")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(exec(QStringLiteral("DELETE FROM file_library")), QString());
        const SeededTask task = seedLibraryUpload(c.file);
        if (c.removeSecondChunk) {
            ASSERT_TRUE(QFile::remove(chunkPath(task, 0, 1)));
        }
        QString err;
        EXPECT_FALSE(tasks().finalizePendingFile(task.taskPk, task.files.at(0).filePk, &err));
        if (c.err.endsWith(QLatin1Char(':')))
            EXPECT_TRUE(err.startsWith(c.err)) << err.toStdString();
        else
            EXPECT_EQ(err, c.err);
        EXPECT_EQ(taskStatus(task.taskPk), QStringLiteral("E"));
        EXPECT_EQ(libraryStatus(task), c.libraryStatus);
    }
}

TEST_F(FinalizeTest, AMerkleChunkAlteredAfterReadyReopensTheUpload)
{
    const QByteArray content = patternBytes(3 * 4096, 6);
    const SeededTask task = seed({FileSpec{content, 4096, QStringLiteral("chunk-merkle-v1")}});
    const qint64 filePk = task.files.at(0).filePk;
    QByteArray altered = content.mid(4096, 4096);
    altered[17] = char(altered[17] ^ 0x5a);
    ASSERT_TRUE(writeAll(chunkPath(task, 0, 1), altered));

    QString err;
    EXPECT_FALSE(tasks().finalizePendingFile(task.taskPk, filePk, &err));
    EXPECT_FALSE(err.isEmpty());
    EXPECT_EQ(value(QStringLiteral("SELECT status || (finalize_started_at IS NULL) FROM task_file WHERE id=?"),
                    {filePk})
                  .toString(),
              QStringLiteral("W1"));
    EXPECT_EQ(taskStatus(task.taskPk), QStringLiteral("W"));
    EXPECT_FALSE(QFile::exists(finalPath(task, 0)));
    EXPECT_EQ(eventCount(filePk, QStringLiteral("file.finalize_failed")), 0);
    EXPECT_NE(fact(filePk, QStringLiteral("hash")).left(6), QStringLiteral("failed"));

    const QJsonObject resume = tool(QStringLiteral("resume"), {{QStringLiteral("filePk"), filePk}});
    EXPECT_EQ(resume.value(QStringLiteral("data")).toObject().value(QStringLiteral("missingChunks")).toArray(),
              (QJsonArray{1}))
        << QJsonDocument(resume).toJson(QJsonDocument::Compact).toStdString();
}

// A run renews its processing lease between steps once half of the lease's time has passed, and not before: with
// a one-second lease and stages that take 0.6 s each the lease is renewed along the way; a fast run with the usual
// lease never renews it. Either way the file is committed and no lease of the run is left active, also when a stage
// outlasted the whole lease and the renewal had to take a new one.
TEST_F(FinalizeTest, TheProcessingLeaseIsRenewedOnceHalfItsTimeIsSpent)
{
    ASSERT_EQ(exec(QStringLiteral("CREATE TABLE lease_renewal_log(lease_id TEXT, expires_at TEXT)")), QString());
    // A renewal updates the lease, or takes a new one when the old one ran out in between.
    for (const char* event : {"UPDATE OF heartbeat_at", "INSERT"})
        ASSERT_EQ(exec(QStringLiteral("CREATE TRIGGER \"lease seen %1\" AFTER %1 ON processing_lease "
                                      "WHEN NEW.lease_type='finalize' BEGIN INSERT INTO lease_renewal_log "
                                      "VALUES(NEW.lease_id, NEW.expires_at); END")
                           .arg(QLatin1String(event))),
                  QString());
    struct Case {
        const char* name;
        int leaseTtlSeconds;  // 0: the usual lease
        int stageMs;
        bool renewed;
    };
    const Case cases[] = {{"slow stages, one-second lease", 1, 600, true}, {"fast run, usual lease", 0, 0, false}};
    int seedNo = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(exec(QStringLiteral("DELETE FROM lease_renewal_log")), QString());
        const SeededTask task = seed({FileSpec{patternBytes(9000, ++seedNo), 4096, QStringLiteral("chunk-merkle-v1")}});
        const qint64 filePk = task.files.at(0).filePk;
        setFinalizeLeaseTtlForTesting(c.leaseTtlSeconds);
        const int stageMs = c.stageMs;
        setFinalizeStageTimerForTesting([stageMs](const char*, qint64) {
            if (stageMs > 0)
                QThread::msleep(stageMs);
        });
        QString err;
        const bool finalized = tasks().finalizePendingFile(task.taskPk, filePk, &err);
        setFinalizeStageTimerForTesting({});
        setFinalizeLeaseTtlForTesting(0);
        EXPECT_TRUE(finalized) << err.toStdString();
        EXPECT_EQ(fileState(filePk), QStringLiteral("F/E/"));
        const int renewals = value(QStringLiteral("SELECT COUNT(*) - 1 FROM lease_renewal_log")).toInt();
        // How far the run moved its lease's expiry. A renewal within the second of the last one would write the
        // same values and is skipped, so the count of writes alone says less than the expiry does.
        const int extended = value(QStringLiteral("SELECT MAX(CAST(expires_at AS INTEGER)) - "
                                                  "MIN(CAST(expires_at AS INTEGER)) FROM lease_renewal_log"))
                                 .toInt();
        if (c.renewed) {
            EXPECT_GE(renewals, 2);
            EXPECT_GE(extended, 2);
        } else {
            EXPECT_EQ(renewals, 0);
        }
        EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM processing_lease WHERE state='active'")).toInt(), 0);
    }
}

TEST_F(FinalizeTest, AClaimHeldByAnotherRunIsLeftAloneAfterTheStagingArtifact)
{
    const SeededTask task = seed({FileSpec{patternBytes(2000, 7), 4096, QStringLiteral("whole-sha256-v0")}});
    const qint64 filePk = task.files.at(0).filePk;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    ASSERT_EQ(exec(QStringLiteral("UPDATE task_file SET finalize_started_at=? WHERE id=?"), {now, filePk}), QString());
    QString err = QStringLiteral("untouched");
    EXPECT_TRUE(tasks().finalizeFile(task.taskPk, filePk, config_.nodeId, tenantId_, config_.tenant.corpId,
                                     task.taskId, task.files.at(0).fileId, &err));
    EXPECT_EQ(err, QStringLiteral("untouched"));
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM task_security_processing WHERE file_pk=? "
                                   "AND status!='waiting'"),
                    {filePk})
                  .toInt(),
              0);
    EXPECT_EQ(value(QStringLiteral("SELECT state FROM content_artifact WHERE file_pk=? AND artifact_type='final'"),
                    {filePk})
                  .toString(),
              QStringLiteral("staging"));
    EXPECT_EQ(value(QStringLiteral("SELECT status || finalize_started_at FROM task_file WHERE id=?"), {filePk})
                  .toString(),
              QStringLiteral("R") + QString::number(now));
    EXPECT_FALSE(QFile::exists(finalPath(task, 0)));
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM processing_lease")).toInt(), 0);
}

// A live scan attempt on the file's bytes, met before the claim of the pending pass, by the stale pass about to take
// over a claim, or by the run's own scan claim when the attempt began while the run hashed: one whose process ended
// (a server killed mid-scan) gives way and the file is finalized now; one of a live process is waited for, the file
// staying ready (never failed) until a pass after that attempt's end finalizes it.
enum class MetBy { PendingPass, StalePass, RunningScan };
struct LiveAttemptCase {
    const char* name;
    bool ownerEnded;
    MetBy metBy;
};

class FinalizeLiveAttemptTest : public FinalizeTest, public ::testing::WithParamInterface<LiveAttemptCase> {
protected:
    void TearDown() override
    {
        setFinalizeStepHookForTesting({});
        FinalizeTest::TearDown();
    }

    // A scanning attempt of the given process on the file's bytes under the policy the run scans with.
    qint64 liveAttempt(const SeededTask& task, qint64 pid, QString* err)
    {
        const SeededFile& f = task.files.at(0);
        QString fingerprint = value(QStringLiteral("SELECT COALESCE(configuration_epoch,'') FROM "
                                                   "file_security_processing_plan WHERE file_pk=?"),
                                    {f.filePk})
                                  .toString();
        if (fingerprint.isEmpty())
            fingerprint = antivirusPolicyFingerprint(config_.antivirus);
        VyrnAntivirusScanResult templ;
        templ.policyFingerprint = fingerprint;
        qint64 attempt = 0;
        if (!VyrnAntivirusService(config_, db())
                 .claimScanAttempt(config_.tenant.corpId, tenantId_, QStringLiteral("task_file"),
                                   QString::number(f.filePk), task.taskPk, f.filePk, QString(), QString(),
                                   QStringLiteral("a.bin"), f.content.size(), sha256Hex(f.content), templ, &attempt,
                                   err))
            return 0;
        const QString owner = QStringLiteral("%1:%2:%3:6a1d7c2e-0000-4000-8000-000000000002")
                                  .arg(config_.nodeId)
                                  .arg(pid)
                                  .arg(QDateTime::currentSecsSinceEpoch());
        *err = exec(QStringLiteral("UPDATE antivirus_scan_record SET status='scanning', lease_owner=? WHERE id=?"),
                    {owner, attempt});
        return err->isEmpty() ? attempt : 0;
    }

    bool runPass(MetBy metBy, QString* err)
    {
        return metBy == MetBy::StalePass ? tasks().processStaleFinalizations(err)
                                         : tasks().processPendingFinalizations(err);
    }
};

TEST_P(FinalizeLiveAttemptTest, AnEndedOwnerGivesWayAndALiveOneIsWaitedFor)
{
    const LiveAttemptCase& c = GetParam();
    const SeededTask task = seed({FileSpec{patternBytes(2500, 11), 4096, QStringLiteral("whole-sha256-v0")}});
    const SeededFile& f = task.files.at(0);
    const qint64 pid = c.ownerEnded ? zulvas_test::endedProcessId() : zulvas_test::liveOlderProcessId();
    ASSERT_GT(pid, 0);
    QString err;
    qint64 attempt = 0;
    if (c.metBy == MetBy::RunningScan) {
        setFinalizeStepHookForTesting([&](const QString& step) {
            if (step == QLatin1String("before_scan") && attempt == 0)
                attempt = liveAttempt(task, pid, &err);
            return true;
        });
    } else {
        attempt = liveAttempt(task, pid, &err);
        ASSERT_GT(attempt, 0) << err.toStdString();
    }
    const qint64 staleClaim = QDateTime::currentSecsSinceEpoch() - config_.xfer.finalizeStaleSec - 1;
    if (c.metBy == MetBy::StalePass) {
        ASSERT_EQ(exec(QStringLiteral("UPDATE task_file SET finalize_started_at=? WHERE id=?"), {staleClaim, f.filePk}),
                  QString());
    }

    ASSERT_TRUE(runPass(c.metBy, &err)) << err.toStdString();
    ASSERT_GT(attempt, 0) << err.toStdString();
    if (c.ownerEnded) {
        EXPECT_EQ(fileState(f.filePk), QStringLiteral("F/E/"));
        EXPECT_EQ(value(QStringLiteral("SELECT status || ' ' || reason_code FROM antivirus_scan_record WHERE id=?"),
                        {attempt})
                      .toString(),
                  QStringLiteral("error antivirus_scan_owner_gone"));
        return;
    }
    // The stale pass leaves the claim to the run whose scan is live; the others leave the file unclaimed.
    EXPECT_EQ(value(QStringLiteral("SELECT status || ' ' || COALESCE(finalize_started_at, 0) || ' ' || "
                                   "COALESCE(error_code,'') FROM task_file WHERE id=?"),
                    {f.filePk})
                  .toString(),
              QStringLiteral("R %1 ").arg(c.metBy == MetBy::StalePass ? staleClaim : 0));
    EXPECT_NE(taskStatus(task.taskPk), QStringLiteral("E"));
    EXPECT_EQ(eventCount(f.filePk, QStringLiteral("file.finalize_failed")), 0);
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM antivirus_scan_record WHERE id=?"), {attempt}).toString(),
              QStringLiteral("scanning"));

    // The other process's attempt ends without a verdict; the same pass then scans and finalizes the file.
    setFinalizeStepHookForTesting({});
    ASSERT_EQ(exec(QStringLiteral("UPDATE antivirus_scan_record SET status='error', lease_expires_at=NULL WHERE id=?"),
                   {attempt}),
              QString());
    ASSERT_TRUE(runPass(c.metBy, &err)) << err.toStdString();
    EXPECT_EQ(fileState(f.filePk), QStringLiteral("F/E/"));
}

INSTANTIATE_TEST_SUITE_P(
    Owners, FinalizeLiveAttemptTest,
    ::testing::Values(LiveAttemptCase{"EndedProcessBeforeTheClaim", true, MetBy::PendingPass},
                      LiveAttemptCase{"LiveProcessBeforeTheClaim", false, MetBy::PendingPass},
                      LiveAttemptCase{"EndedProcessAtTheStalePass", true, MetBy::StalePass},
                      LiveAttemptCase{"LiveProcessAtTheStalePass", false, MetBy::StalePass},
                      LiveAttemptCase{"EndedProcessAtTheScan", true, MetBy::RunningScan},
                      LiveAttemptCase{"LiveProcessAtTheScan", false, MetBy::RunningScan}),
    [](const ::testing::TestParamInfo<LiveAttemptCase>& info) { return std::string(info.param.name); });

// A file refused before its claim stays unclaimed and waits for the next tick without holding back the files after
// it in the same pass.
TEST_F(FinalizeTest, AFileWithoutContentObjectIsDeferredAndThePassGoesOn)
{
    const SeededTask task = seed({FileSpec{patternBytes(2000, 8), 4096, QStringLiteral("whole-sha256-v0")},
                                  FileSpec{patternBytes(2100, 9), 4096, QStringLiteral("whole-sha256-v0")}});
    const qint64 first = task.files.at(0).filePk;
    ASSERT_EQ(exec(QStringLiteral("UPDATE task_file SET content_object_id=NULL, updated_at=0 WHERE id=?"), {first}),
              QString());
    QString err;
    EXPECT_FALSE(tasks().finalizePendingFile(task.taskPk, first, &err));
    EXPECT_EQ(err, QStringLiteral("content_object_missing"));
    err.clear();
    EXPECT_TRUE(tasks().processPendingFinalizations(&err)) << err.toStdString();
    EXPECT_EQ(value(QStringLiteral("SELECT status || (finalize_started_at IS NULL) FROM task_file WHERE id=?"), {first})
                  .toString(),
              QStringLiteral("R1"));
    EXPECT_EQ(fileState(task.files.at(1).filePk), QStringLiteral("F/E/"));
    EXPECT_EQ(eventCount(first, QStringLiteral("file.finalize_failed")), 0);
}

// Encryption switched off: the crypto module is not connected, which fails the file for good.
class FinalizeCryptoOffTest : public FinalizeTest {
protected:
    void adjustConfig(QJsonObject& json) override
    {
        QJsonObject crypto = json.value(QStringLiteral("crypto")).toObject();
        crypto.insert(QStringLiteral("enabled"), false);
        json.insert(QStringLiteral("crypto"), crypto);
    }
};

TEST_F(FinalizeCryptoOffTest, TheModuleReasonFailsFileAndTask)
{
    const SeededTask task = seed({FileSpec{patternBytes(2000, 10), 4096, QStringLiteral("whole-sha256-v0")}});
    const qint64 filePk = task.files.at(0).filePk;
    QString err;
    EXPECT_FALSE(tasks().finalizePendingFile(task.taskPk, filePk, &err));
    EXPECT_EQ(err, QStringLiteral("external_integration_not_connected"));
    EXPECT_EQ(fact(filePk, QStringLiteral("crypto")), QStringLiteral("failed/external_integration_not_connected"));
    EXPECT_EQ(eventCount(filePk, QStringLiteral("file.finalize_failed")), 1);
    EXPECT_EQ(fileState(filePk), QStringLiteral("E/U/external_integration_not_connected"));
    EXPECT_EQ(taskStatus(task.taskPk), QStringLiteral("E"));
    EXPECT_TRUE(fact(filePk, QStringLiteral("virus")).startsWith(QStringLiteral("done/")))
        << "the scan runs before the encryption branch";
}

// The crypto stage that cannot run fails a library upload's row as well.
class LibraryFinalizeCryptoOffTest : public LibraryFinalizeTest
{
  protected:
    void adjustConfig(QJsonObject& json) override
    {
        QJsonObject crypto = json.value(QStringLiteral("crypto")).toObject();
        crypto.insert(QStringLiteral("enabled"), false);
        json.insert(QStringLiteral("crypto"), crypto);
    }
};

TEST_F(LibraryFinalizeCryptoOffTest, TheLibraryRowBecomesAnError)
{
    const SeededTask task =
        seedLibraryUpload(FileSpec{patternBytes(2000, 33), 4096, QStringLiteral("whole-sha256-v0")});
    QString err;
    EXPECT_FALSE(tasks().finalizePendingFile(task.taskPk, task.files.at(0).filePk, &err));
    EXPECT_EQ(err, QStringLiteral("external_integration_not_connected"));
    EXPECT_EQ(fileState(task.files.at(0).filePk), QStringLiteral("E/U/external_integration_not_connected"));
    EXPECT_EQ(libraryStatus(task), QStringLiteral("error"));
}

// A library upload whose last scan attempt times out (clamd paused) ends as any other file does: its library row
// says "scan_failed", the file and task are failed with the code, and no later pass runs it again (the sender's
// retry does, once clamd answers).
class FinalizeScanTimeoutTest : public FinalizeTest {
protected:
    void adjustConfig(QJsonObject& json) override
    {
        QJsonObject antivirus = json.value(QStringLiteral("antivirus")).toObject();
        antivirus.insert(QStringLiteral("timeoutMs"), 1500);
        antivirus.insert(QStringLiteral("scanRetryAttempts"), 1);
        json.insert(QStringLiteral("antivirus"), antivirus);
    }
    void TearDown() override
    {
        daemon_->resume();
        FinalizeTest::TearDown();
    }
};

TEST_F(FinalizeScanTimeoutTest, ALibraryUploadEndsWithTheLibraryStatusScanFailed)
{
    const SeededTask task = seed({FileSpec{patternBytes(3000, 19), 4096, QStringLiteral("whole-sha256-v0")}},
                                 {{QStringLiteral("dstType"), QStringLiteral("library")}});
    const qint64 filePk = task.files.at(0).filePk;
    const qint64 userId = value(QStringLiteral("SELECT id FROM app_user WHERE username='alice'")).toLongLong();
    ASSERT_EQ(exec(QStringLiteral("INSERT INTO file_library(corp_id, tenant_id, file_id, owner_user_id, owner_username, "
                                  "name, size, status, created_at, updated_at) "
                                  "VALUES(?,?,?,?,'alice','f.bin',3000,'uploading',1,1)"),
                   {config_.tenant.corpId, tenantId_, task.files.at(0).fileId, userId}),
              QString());
    daemon_->pause();
    QString err;
    EXPECT_FALSE(tasks().finalizePendingFile(task.taskPk, filePk, &err));
    daemon_->resume();
    EXPECT_EQ(err, QStringLiteral("virus_scan_timeout"));
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM file_library WHERE file_id=?"), {task.files.at(0).fileId})
                  .toString(),
              QStringLiteral("scan_failed"));
    EXPECT_EQ(fileState(filePk), QStringLiteral("E/U/virus_scan_timeout"));
    EXPECT_EQ(taskStatus(task.taskPk), QStringLiteral("E"));
    EXPECT_EQ(eventCount(filePk, QStringLiteral("file.finalize_failed")), 1);
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM processing_lease WHERE state='active'")).toInt(), 0);
    const int records =
        value(QStringLiteral("SELECT COUNT(*) FROM antivirus_scan_record WHERE file_pk=?"), {filePk}).toInt();
    for (int i = 0; i < 3; ++i) {
        QString passErr;
        EXPECT_TRUE(tasks().processPendingFinalizations(&passErr)) << passErr.toStdString();
    }
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM antivirus_scan_record WHERE file_pk=?"), {filePk}).toInt(),
              records);
    EXPECT_EQ(eventCount(filePk, QStringLiteral("file.finalize_failed")), 1);
}

// The driver's commands run the real operations on the configured database.
TEST_F(FinalizeTest, DriverCommandsFinalizeRunThePassesAndEnsureTheEnvelope)
{
    const SeededTask task = seed({FileSpec{patternBytes(1500, 20), 4096, QStringLiteral("whole-sha256-v0")},
                                  FileSpec{patternBytes(1600, 21), 4096, QStringLiteral("whole-sha256-v0")}});
    const auto ok = [](const QJsonObject& line) {
        return line.value(QStringLiteral("ok")).toBool() && line.value(QStringLiteral("err")).toString().isEmpty();
    };
    EXPECT_TRUE(ok(tool(QStringLiteral("finalize"),
                        {{QStringLiteral("taskPk"), task.taskPk}, {QStringLiteral("filePk"), task.files.at(0).filePk}})));
    EXPECT_EQ(fileState(task.files.at(0).filePk), QStringLiteral("F/E/"));
    EXPECT_EQ(fileState(task.files.at(1).filePk), QStringLiteral("R/U/"));
    EXPECT_TRUE(ok(tool(QStringLiteral("pending-pass"))));
    EXPECT_EQ(fileState(task.files.at(1).filePk), QStringLiteral("F/E/"));
    EXPECT_TRUE(ok(tool(QStringLiteral("stale-pass"))));
    const QJsonObject envelope = tool(QStringLiteral("ensure-fallback"), {{QStringLiteral("filePk"), task.files.at(1).filePk},
                                                                          {QStringLiteral("taskId"), task.taskId},
                                                                          {QStringLiteral("fileId"), task.files.at(1).fileId}});
    EXPECT_TRUE(ok(envelope));
    EXPECT_TRUE(envelope.value(QStringLiteral("data"))
                    .toObject()
                    .value(QStringLiteral("relativePath"))
                    .toString()
                    .endsWith(QStringLiteral("/cipher/final.yvok")));
    EXPECT_EQ(tool(QStringLiteral("ensure-fallback"), {{QStringLiteral("filePk"), 999999}}).value(QStringLiteral("err")),
              QStringLiteral("crypto_meta_not_found"));
}
