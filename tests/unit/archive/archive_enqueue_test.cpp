// The archive enqueue: which tasks are eligible, what the plan does to each file, the queued records and the one
// job per task, the retry and the reset of finished jobs, and that a failure leaves nothing of the call behind.
#include "archive_fixture.h"

#include "jobs/vyrn_job_service.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <vector>

namespace
{

// Runs enqueueArchiveTask against seeded rows and reads the result back from the database:
// file_archive_record for each file, backend_job for the task, and the module event, pipeline fact
// and storage reservation where a skip touches them. The fixture, the service and the helpers work
// on the same database, so the order of seeding, setPolicy, freeze and enqueue decides the
// outcome. The policy is on when a test starts; one that needs it off must switch it before
// freezing or enqueueing the files concerned. Tests read a missing record as an empty status and a
// missing job as an empty map.
class ArchiveEnqueueTest : public ArchiveTest
{
  protected:
    void SetUp() override
    {
        ArchiveTest::SetUp();
        setPolicy(true);
    }
    // The argument order differs from the service: retry comes before trigger here, while the
    // service takes it last. A test that wants another trigger therefore has to spell out retry as
    // well, as in enqueue(task, &err, false, "approval").
    bool enqueue(qint64 taskPk, QString* err, bool retry = false, const QString& trigger = "finalize")
    {
        return archive().enqueueArchiveTask(taskPk, trigger, err, retry);
    }
    // Finds the job by its idempotency key, which is built from the numeric primary key and not
    // from task_id: task 7 gives "archive-task:7". Tests take an empty map to mean that no job was
    // written.
    QVariantMap job(qint64 taskPk)
    {
        return row("SELECT * FROM backend_job WHERE job_type='archive_task' AND idempotency_key=?",
                   {QStringLiteral("archive-task:%1").arg(taskPk)});
    }
    // A file without a record gives an empty string, so comparing with QString() checks that no
    // record exists, not that a record has a blank status.
    QString recordStatus(qint64 filePk)
    {
        return value("SELECT status FROM file_archive_record WHERE file_pk=?", {filePk}).toString();
    }
    // The table name is pasted into the SQL because an identifier cannot be bound as a parameter;
    // pass fixed names only.
    qint64 count(const QString& table)
    {
        return value("SELECT COUNT(*) FROM " + table).toLongLong();
    }
};

// One row of the eligibility table. The task map holds the columns in which this task differs from
// what addTask writes by itself, and the two flags give the expected answer for a plain call and
// for a retry.
struct EligibilityCase {
    const char* name;
    QVariantMap task;
    bool eligible;
    bool eligibleOnRetry;
};

// An ineligible task is not an error in a plain call: it returns true, leaves err empty and writes
// neither record nor job. With retry the same task returns false with an error code, again without
// writing anything.
TEST_F(ArchiveEnqueueTest, EligibilityOfTasks)
{
    // A null QVariant of string type is bound as SQL NULL, so this case covers a missing approval
    // and not an empty approval string.
    const QVariant null(QMetaType::fromType<QString>());
    // Cases to read in pairs: status W passes for object storage but not for a user send, and a
    // row with cancelled_at passes on retry with status C but not with status W. So neither status
    // nor cancelled_at decides alone. E and C for object storage are the rows where plain call and
    // retry differ. A pending approval blocks in both modes.
    const std::vector<EligibilityCase> cases{
        {"finished, approval null", {{"approval_status", null}}, true, true},
        {"finished, approved", {{"approval_status", "approved"}}, true, true},
        {"finished, pending", {{"approval_status", "pending"}}, false, false},
        {"finished, rejected", {{"approval_status", "rejected"}}, false, false},
        {"finished, cancelled", {{"cancelled_at", 5}}, false, false},
        {"cross-node, not acknowledged", {{"dst_node", "node-b"}}, false, false},
        {"cross-node, acknowledged", {{"dst_node", "node-b"}, {"xfer_ack_at", 9}}, true, true},
        {"received from a peer", {{"src_node", "node-b"}, {"dst_node", "node-a"}}, true, true},
        {"object storage, delivering", {{"dst_type", "object_storage"}, {"status", "W"}}, true, true},
        {"object storage, failed", {{"dst_type", "object_storage"}, {"status", "E"}}, false, true},
        {"object storage, cancelled",
         {{"dst_type", "object_storage"}, {"status", "C"}, {"cancelled_at", 5}},
         false,
         true},
        {"object storage, pending",
         {{"dst_type", "object_storage"}, {"status", "W"}, {"approval_status", "pending"}},
         false,
         false},
        {"object storage, cancelled while delivering",
         {{"dst_type", "object_storage"}, {"status", "W"}, {"cancelled_at", 5}},
         false,
         false},
        {"other node's row", {{"local_node", "node-b"}}, false, false},
        {"user send still delivering", {{"status", "W"}}, false, false},
    };
    for (const EligibilityCase& c : cases) {
        for (const bool retry : {false, true}) {
            // Each run gets its own task and file. Reusing them would let the record and job of
            // the plain call be found by the retry and hide a refusal.
            const qint64 task = addTask(c.task);
            const qint64 file = addFile(task);
            QString err;
            const bool expected = retry ? c.eligibleOnRetry : c.eligible;
            const bool ok = enqueue(task, &err, retry);
            if (expected) {
                EXPECT_TRUE(ok) << c.name << " retry=" << retry << ": " << err.toStdString();
                EXPECT_EQ(recordStatus(file), QStringLiteral("queued")) << c.name << " retry=" << retry;
                EXPECT_EQ(job(task).value("status").toString(), QStringLiteral("queued")) << c.name;
            } else {
                // Plain call on an ineligible task: ok must be true. Retry: ok must be false.
                // Hence the comparison with !retry.
                EXPECT_EQ(ok, !retry) << c.name << " retry=" << retry;
                EXPECT_EQ(err, retry ? QStringLiteral("archive_retry_task_not_eligible") : QString()) << c.name;
                EXPECT_EQ(recordStatus(file), QString()) << c.name;
                EXPECT_TRUE(job(task).isEmpty()) << c.name;
            }
        }
    }
    QString err;
    // A primary key without a row is treated like an ineligible task: silent success in a plain
    // call, the same error code on retry.
    EXPECT_TRUE(enqueue(999999, &err));
    EXPECT_FALSE(enqueue(999999, &err, true));
    EXPECT_EQ(err, QStringLiteral("archive_retry_task_not_eligible"));
}

// Follows one enqueue through every value it derives, then repeats it to show that the keys
// prevent duplicates.
TEST_F(ArchiveEnqueueTest, QueuedRecordsAndOneJobForTheTask)
{
    // The destination differs from node-a so that the checks below can tell the two nodes apart,
    // and the acknowledgement is needed to make such a cross-node task eligible.
    const qint64 task = addTask({{"dst_node", "node-b"}, {"xfer_ack_at", 9}, {"dst_user", "carol"}});
    const QString taskId = value("SELECT task_id FROM task WHERE id=?", {task}).toString();
    const qint64 first = addFile(task, {{"name", "one.txt"}, {"size", 11}});
    const qint64 second = addFile(task, {{"name", "two.txt"}, {"size", 22}});
    addFile(task, {{"status", "W"}});  // not finalized: not part of the archive
    // Taken before the call as the lower bound for created_at. Both are in whole seconds, so
    // equality is allowed.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    QString err;
    ASSERT_TRUE(enqueue(task, &err, false, "xfer_ack")) << err.toStdString();

    EXPECT_EQ(count("file_archive_record"), 2);
    const QVariantMap r = row("SELECT * FROM file_archive_record WHERE file_pk=?", {first});
    const QString fileId = value("SELECT file_id FROM task_file WHERE id=?", {first}).toString();
    const QString key = tenantKey(tenantId);
    // The archive id joins the two public ids with a dash, so it is fixed for a given file of a
    // given task.
    EXPECT_EQ(r.value("archive_id").toString(), taskId + "-" + fileId);
    EXPECT_EQ(r.value("corp_id").toString(), corpId);
    EXPECT_EQ(r.value("task_pk").toLongLong(), task);
    EXPECT_EQ(r.value("file_name").toString(), QStringLiteral("one.txt"));
    EXPECT_EQ(r.value("file_size").toLongLong(), 11);
    EXPECT_EQ(r.value("dst_node").toString(), QStringLiteral("node-b"));
    EXPECT_EQ(r.value("dst_user").toString(), QStringLiteral("carol"));
    EXPECT_EQ(r.value("archive_root").toString(), config_.archive.rootDir);
    // Both paths are built with node-a although dst_node is node-b: the destination is recorded on
    // the row but does not enter the layout. The tenant appears as its tenantKey, not as its
    // number.
    EXPECT_EQ(r.value("archive_rel_path").toString(),
              QStringLiteral("task/node-a/%1/%2/%3/final").arg(key, taskId, fileId));
    EXPECT_EQ(r.value("source_final_path").toString(), taskFinalPath(config_, "node-a", key, taskId, fileId));
    EXPECT_EQ(r.value("trigger_reason").toString(), QStringLiteral("xfer_ack"));
    EXPECT_GE(r.value("created_at").toLongLong(), before);
    EXPECT_EQ(recordStatus(second), QStringLiteral("queued"));

    const QVariantMap j = job(task);
    EXPECT_EQ(j.value("scope_type").toString(), QStringLiteral("tenant"));
    EXPECT_EQ(j.value("scope_key").toString(), QString::number(tenantId));
    EXPECT_EQ(j.value("tenant_id").toLongLong(), tenantId);
    EXPECT_EQ(j.value("corp_id").toString(), corpId);
    EXPECT_EQ(j.value("max_attempts").toInt(), 5);
    // The job becomes due at the very second its records were created, so a queued archive needs
    // no waiting period before it can be claimed.
    EXPECT_EQ(j.value("next_run_at").toLongLong(), r.value("created_at").toLongLong());
    EXPECT_EQ(j.value("subject_type").toString(), QStringLiteral("task"));
    EXPECT_EQ(j.value("subject_id").toString(), taskId);
    const QByteArray payload = j.value("payload_json").toByteArray();
    // The payload must be compact JSON. None of the expected names and values contains a space, so
    // a single one would mean indented output.
    EXPECT_FALSE(payload.contains(' '));
    const QJsonObject p = QJsonDocument::fromJson(payload).object();
    // The comparison covers the whole object, so an extra member fails it too. fileCount is 2
    // because the third file, still in status W, is not counted.
    EXPECT_EQ(
        p,
        (QJsonObject{
            {"taskPk", QString::number(task)}, {"triggerReason", "xfer_ack"}, {"taskId", taskId}, {"fileCount", 2}}));
    // Pins the type on its own: the primary key travels as a JSON string, while fileCount is a
    // number.
    EXPECT_TRUE(p.value("taskPk").isString());

    // A second enqueue makes neither a second record nor a second job.
    ASSERT_TRUE(enqueue(task, &err)) << err.toStdString();
    EXPECT_EQ(count("file_archive_record"), 2);
    EXPECT_EQ(count("backend_job"), 1);
}

// With a committed, durable final artifact in the ledger, the record's source is that artifact's
// location under the data root instead of the path taskFinalPath would derive.
TEST_F(ArchiveEnqueueTest, SourcePathIsTheLedgersFinalArtifactWhenItHasOne)
{
    const qint64 task = addTask();
    const qint64 objectId = insert("content_object", {{"object_id", "CO1"},
                                                      {"corp_id", corpId},
                                                      {"tenant_id", tenantId},
                                                      {"origin_kind", "task_file"},
                                                      {"origin_key", "k"}});
    // This id ties the file to the ledger: file to content_object, and from there to the artifact
    // inserted below.
    const qint64 file = addFile(task, {{"content_object_id", objectId}});
    // Deliberately outside the usual task layout, so the derived path and the ledger path cannot
    // be equal by chance.
    const QString finalPath = config_.dataRoot + "/elsewhere/final.bin";
    ASSERT_TRUE(QDir().mkpath(QFileInfo(finalPath).path()));
    QFile f(finalPath);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Ten bytes, matching the physical_size of 10 in the artifact row below. The file is closed
    // before the enqueue so that its content has reached the file system by then.
    f.write("0123456789");
    f.close();
    insert("content_artifact", {{"artifact_id", "CA1"},
                                {"content_object_id", objectId},
                                {"tenant_id", tenantId},
                                {"corp_id", corpId},
                                {"artifact_type", "final"},
                                {"relative_path", "elsewhere/final.bin"},
                                {"volume_role", "data"},
                                {"physical_size", 10},
                                {"manifest_state", "committed"},
                                {"state", "durable"}});
    QString err;
    ASSERT_TRUE(enqueue(task, &err)) << err.toStdString();
    EXPECT_EQ(value("SELECT source_final_path FROM file_archive_record WHERE file_pk=?", {file}).toString(),
              QFileInfo(finalPath).absoluteFilePath());
}

// Two ways of being left out with different codes: a frozen plan that excludes the file, and a
// legacy file judged by the current policy. In both, a skip is written to a record that already
// exists.
TEST_F(ArchiveEnqueueTest, FilesThePlanLeavesOutAreMarkedSkipped)
{
    // Frozen while archiving was off: the frozen plan keeps the file out even after the policy is on again.
    setPolicy(false);
    const qint64 task = addTask();
    const qint64 frozenOut = addFile(task);
    freeze(task, frozenOut);
    setPolicy(true);
    // Not frozen, so this file follows the policy in force at the enqueue, which is on again.
    const qint64 kept = addFile(task);
    // The record has to exist beforehand: a file the plan leaves out gets no new one, and there
    // would be no row to carry the skip reason.
    addRecord(task, frozenOut, "failed");

    QString err;
    ASSERT_TRUE(enqueue(task, &err)) << err.toStdString();
    QVariantMap r = row("SELECT * FROM file_archive_record WHERE file_pk=?", {frozenOut});
    EXPECT_EQ(r.value("status").toString(), QStringLiteral("skipped"));
    EXPECT_EQ(r.value("error_code").toString(), QStringLiteral("archive_frozen_not_applicable"));
    EXPECT_EQ(r.value("error_message").toString(),
              QStringLiteral("Frozen processing plan does not require this file to be archived"));
    EXPECT_EQ(recordStatus(kept), QStringLiteral("queued"));
    // Of the two files only the kept one counts; the skipped record is left out of fileCount.
    EXPECT_EQ(QJsonDocument::fromJson(job(task).value("payload_json").toByteArray()).object().value("fileCount"),
              QJsonValue(1));

    // Policy off for a legacy task: existing records skipped, new files get none, no job, archive space released.
    setPolicy(false);
    // The reservation id on the task must match the reservation row inserted below, since that
    // link is what the release is expected to follow.
    const qint64 legacy = addTask({{"storage_reservation_id", "R1"}});
    const qint64 withRecord = addFile(legacy);
    const qint64 withoutRecord = addFile(legacy);
    addRecord(legacy, withRecord, "queued");
    insert("storage_reservation", {{"reservation_id", "R1"},
                                   {"corp_id", corpId},
                                   {"tenant_id", tenantId},
                                   {"operation_type", "task_send"},
                                   {"owner_type", "task"},
                                   {"owner_key", "T"},
                                   {"idempotency_key", "k"},
                                   {"volume_key", "v"},
                                   {"volume_role", "archive"},
                                   {"expires_at", 4102444800LL}});
    ASSERT_TRUE(enqueue(legacy, &err, false, "approval")) << err.toStdString();
    r = row("SELECT * FROM file_archive_record WHERE file_pk=?", {withRecord});
    EXPECT_EQ(r.value("status").toString(), QStringLiteral("skipped"));
    EXPECT_EQ(r.value("error_code").toString(), QStringLiteral("archive_policy_disabled"));
    EXPECT_EQ(r.value("error_message").toString(),
              QStringLiteral("Archive policy does not require this file to be archived"));
    EXPECT_EQ(r.value("trigger_reason").toString(), QStringLiteral("approval"));
    EXPECT_EQ(recordStatus(withoutRecord), QString());
    EXPECT_TRUE(job(legacy).isEmpty());
    // Joins both columns to check them in one read. In SQL a NULL on either side makes the whole
    // expression NULL, so a missing release_reason fails the test as well.
    EXPECT_EQ(value("SELECT state || ':' || release_reason FROM storage_reservation").toString(),
              QStringLiteral("released:archive_not_applicable"));
}

// Files frozen under different policies, in turn: each file follows its own plan, also when the file before it
// had another one.
TEST_F(ArchiveEnqueueTest, EachFrozenFileFollowsItsOwnPlan)
{
    const qint64 task = addTask();
    QList<qint64> files;
    // Off, on, off, on, on covers a change in each direction and a repeat, so a plan carried over
    // from the preceding file would show up as a wrong status.
    for (const bool on : {false, true, false, true, true}) {
        // The policy must be set before freeze, which captures it. The last value is on, so files
        // frozen while it was off can stay out only through their own plan.
        setPolicy(on);
        files << addFile(task);
        freeze(task, files.last());
    }
    QString err;
    ASSERT_TRUE(enqueue(task, &err)) << err.toStdString();
    QStringList statuses;
    for (const qint64 file : files)
        statuses << recordStatus(file);
    // The excluded files show an empty status and not "skipped" because they had no record to
    // mark.
    EXPECT_EQ(statuses, QStringList({QString(), "queued", QString(), "queued", "queued"}));
}

// The same block reaches a frozen and a legacy file. Both records end up with the same code and
// message, but the trace of the skip is kept in different tables.
TEST_F(ArchiveEnqueueTest, ModuleBlockedFilesAreSkippedWithTheModulesReason)
{
    const qint64 task = addTask();
    const qint64 frozenFile = addFile(task);
    freeze(task, frozenFile);
    const qint64 legacyFile = addFile(task);
    addRecord(task, frozenFile, "queued");
    // Starts from another status than the frozen file's record, so the skip is shown to apply to
    // "captured" as well as "queued".
    addRecord(task, legacyFile, "captured");

    // Only a copy of the configuration loses its archive root, which is enough to block the
    // module. A second service built on the same connection then sees the same rows, while config_
    // stays intact for the fixture.
    VyrnConfig noRoot = config_;
    noRoot.archive.rootDir.clear();
    QString err;
    ASSERT_TRUE(VyrnArchiveService(noRoot, conn()).enqueueArchiveTask(task, "finalize", &err)) << err.toStdString();

    for (const qint64 file : {frozenFile, legacyFile}) {
        const QVariantMap r = row("SELECT * FROM file_archive_record WHERE file_pk=?", {file});
        EXPECT_EQ(r.value("status").toString(), QStringLiteral("skipped"));
        EXPECT_EQ(r.value("error_code").toString(), QStringLiteral("module_config_missing"));
        EXPECT_EQ(r.value("error_message").toString(),
                  QStringLiteral("Archive module is not enabled for this enterprise"));
    }
    // The frozen file's skip is a pipeline fact, the legacy file's a module event.
    const QVariantMap fact =
        row("SELECT * FROM task_security_processing WHERE file_pk=? AND step_key='archive'", {frozenFile});
    EXPECT_EQ(fact.value("status").toString(), QStringLiteral("done"));
    const QJsonObject factDetails = QJsonDocument::fromJson(fact.value("details_json").toByteArray()).object();
    EXPECT_EQ(factDetails.value("source").toString(), QStringLiteral("archive_enqueue_gate"));
    EXPECT_EQ(factDetails.value("reasonCode").toString(), QStringLiteral("module_config_missing"));
    // Exactly one event for two skipped files: the frozen one must not be reported here in
    // addition to its pipeline fact.
    EXPECT_EQ(value("SELECT COUNT(*) FROM module_audit_event").toInt(), 1);
    const QVariantMap event = row("SELECT * FROM module_audit_event");
    EXPECT_EQ(event.value("event_type").toString(), QStringLiteral("archive.task.skipped"));
    EXPECT_EQ(event.value("module_key").toString(), QStringLiteral("archive"));
    EXPECT_EQ(event.value("status").toString(), QStringLiteral("success"));
    EXPECT_EQ(event.value("reason_code").toString(), QStringLiteral("module_config_missing"));
    const QJsonObject details = QJsonDocument::fromJson(event.value("details_json").toByteArray()).object();
    // As with taskPk in the job payload, the primary key is stored as a string, and it names the
    // legacy file.
    EXPECT_EQ(details.value("filePk"), QJsonValue(QString::number(legacyFile)));
    EXPECT_EQ(details.value("triggerReason").toString(), QStringLiteral("finalize"));
    EXPECT_EQ(details.value("reason").toString(), QStringLiteral("module_config_missing"));
    EXPECT_TRUE(job(task).isEmpty());
}

// Records in "success" and "deleted" are final for the enqueue and keep their status, yet they
// belong to the task's archive and are counted: one success, one deleted and one newly queued make
// 3.
TEST_F(ArchiveEnqueueTest, FileCountIncludesRecordsTheUpsertLeftAlone)
{
    const qint64 task = addTask();
    const qint64 done = addFile(task);
    const qint64 deleted = addFile(task);
    const qint64 fresh = addFile(task);
    addRecord(task, done, "success");
    addRecord(task, deleted, "deleted");
    QString err;
    ASSERT_TRUE(enqueue(task, &err)) << err.toStdString();
    EXPECT_EQ(recordStatus(done), QStringLiteral("success"));
    EXPECT_EQ(recordStatus(deleted), QStringLiteral("deleted"));
    EXPECT_EQ(recordStatus(fresh), QStringLiteral("queued"));
    EXPECT_EQ(QJsonDocument::fromJson(job(task).value("payload_json").toByteArray()).object().value("fileCount"),
              QJsonValue(3));
}

// A retry resets a succeeded or dead job in place, but refuses one that is running or that has
// failed with its attempts used up. A refusal must leave the records untouched.
TEST_F(ArchiveEnqueueTest, RetryRestartsFinishedJobsAndRefusesARunningOne)
{
    const qint64 task = addTask();
    const qint64 file = addFile(task);
    QString err;
    ASSERT_TRUE(enqueue(task, &err)) << err.toStdString();
    // Gives every column the retry has to clear a value unlike its reset state, so a forgotten
    // column is noticed. next_run_at=1 likewise shows whether the due time is moved forward.
    const QString finished = "UPDATE backend_job SET status=?, attempt_count=5, progress_current=3, "
                             "progress_total=4, claim_owner='w', claim_token='t', last_error='boom', finished_at=1, "
                             "next_run_at=1";
    for (const char* state : {"succeeded", "dead"}) {
        exec(finished, {state});
        // Each round starts from a failed record, independent of what the previous enqueue made of
        // it.
        exec("UPDATE file_archive_record SET status='failed'");
        ASSERT_TRUE(enqueue(task, &err, true)) << state << ": " << err.toStdString();
        const QVariantMap j = job(task);
        EXPECT_EQ(j.value("status").toString(), QStringLiteral("queued")) << state;
        EXPECT_EQ(j.value("attempt_count").toInt(), 0);
        EXPECT_EQ(j.value("progress_current").toInt(), 0);
        EXPECT_EQ(j.value("progress_total").toInt(), 0);
        EXPECT_TRUE(j.value("claim_owner").isNull());
        EXPECT_TRUE(j.value("claim_token").isNull());
        EXPECT_TRUE(j.value("last_error").isNull());
        EXPECT_TRUE(j.value("finished_at").isNull());
        // The five seconds allow for the time between the enqueue and this clock reading; the old
        // value of 1 would still fail clearly.
        EXPECT_GE(j.value("next_run_at").toLongLong(), QDateTime::currentSecsSinceEpoch() - 5);
    }

    exec("UPDATE backend_job SET status='running'");
    // "before" is a marker. If the enqueue had touched the record and kept the change, the status
    // or this code would differ afterwards.
    exec("UPDATE file_archive_record SET status='failed', error_code='before'");
    EXPECT_FALSE(enqueue(task, &err, true));
    EXPECT_EQ(err, QStringLiteral("archive_job_not_retryable"));
    EXPECT_EQ(recordStatus(file), QStringLiteral("failed"));
    EXPECT_EQ(value("SELECT error_code FROM file_archive_record").toString(), QStringLiteral("before"));

    // Status "failed" with 5 of 5 attempts is refused, whereas "dead" with the same attempt count
    // was accepted in the loop above. The status matters, not only the counter.
    exec("UPDATE backend_job SET status='failed', attempt_count=5, max_attempts=5");
    EXPECT_FALSE(enqueue(task, &err, true));
    EXPECT_EQ(err, QStringLiteral("archive_job_not_retryable"));
}

// Without retry, a succeeded job is started again only when there is something new to archive. A
// dead job is left alone even if its records have failed.
TEST_F(ArchiveEnqueueTest, ASucceededJobRunsAgainForFilesQueuedAfterIt)
{
    const qint64 task = addTask();
    const qint64 first = addFile(task);
    QString err;
    ASSERT_TRUE(enqueue(task, &err)) << err.toStdString();
    VyrnJobService jobs(conn());
    VyrnBackendJobClaim claim;
    // Goes through the real claim and completion instead of an UPDATE, so the job row is in the
    // state the job service itself leaves behind. The key must be the one the enqueue used.
    ASSERT_TRUE(jobs.claimJob("tenant", "archive_task", tenantId, QStringLiteral("archive-task:%1").arg(task), "w", 60,
                              &claim, &err))
        << err.toStdString();
    // The return value reports whether the call worked; whether the job was actually obtained is a
    // separate flag, and completeJob needs a claim that was.
    ASSERT_TRUE(claim.claimed);
    ASSERT_TRUE(jobs.completeJob(claim, "{}", &err)) << err.toStdString();
    // No archiving runs in this test, so the record's success is set by hand to match the
    // completed job.
    exec("UPDATE file_archive_record SET status='success'");

    // Everything archived: a finished job stays finished.
    ASSERT_TRUE(enqueue(task, &err)) << err.toStdString();
    EXPECT_EQ(job(task).value("status").toString(), QStringLiteral("succeeded"));

    const qint64 second = addFile(task);
    ASSERT_TRUE(enqueue(task, &err)) << err.toStdString();
    EXPECT_EQ(recordStatus(first), QStringLiteral("success"));
    EXPECT_EQ(recordStatus(second), QStringLiteral("queued"));
    const QVariantMap j = job(task);
    EXPECT_EQ(j.value("status").toString(), QStringLiteral("queued"));
    EXPECT_EQ(j.value("attempt_count").toInt(), 0);
    // The count covers the whole task and not just the new work: the first file, already archived,
    // plus the second one make 2.
    EXPECT_EQ(QJsonDocument::fromJson(j.value("payload_json").toByteArray()).object().value("fileCount"),
              QJsonValue(2));

    // A dead job stays dead without a retry.
    exec("UPDATE backend_job SET status='dead'");
    exec("UPDATE file_archive_record SET status='failed'");
    // The call still succeeds. Leaving the dead job as it is counts as a normal outcome, not as an
    // error.
    ASSERT_TRUE(enqueue(task, &err)) << err.toStdString();
    EXPECT_EQ(job(task).value("status").toString(), QStringLiteral("dead"));
}

// Provokes failures at different steps and checks that earlier writes of the same call are undone
// with them: record changes, module events and pipeline facts.
TEST_F(ArchiveEnqueueTest, AFailureLeavesNothingOfTheCall)
{
    const qint64 task = addTask();
    const qint64 file = addFile(task);
    addRecord(task, file, "failed", {{"error_code", "before"}});
    // Refuses the insert of the job. The record must then still show both its old status and its
    // old error code.
    failInserts("backend_job", "queue refused");
    QString err;
    EXPECT_FALSE(enqueue(task, &err));
    EXPECT_TRUE(err.startsWith("backend_job_enqueue_failed")) << err.toStdString();
    EXPECT_EQ(recordStatus(file), QStringLiteral("failed"));
    EXPECT_EQ(value("SELECT error_code FROM file_archive_record").toString(), QStringLiteral("before"));

    // A module event written before a later failure goes too.
    const qint64 blocked = addTask();
    // These files are not frozen, so their skips would be logged as module events, which is the
    // write that has to disappear.
    const qint64 a = addFile(blocked);
    const qint64 b = addFile(blocked);
    addRecord(blocked, a, "queued");
    addRecord(blocked, b, "queued");
    // Makes the marking of the record fail, the step that follows the event and the fact, so there
    // is already something to undo.
    failUpdates("file_archive_record", "skip refused");
    VyrnConfig noRoot = config_;
    noRoot.archive.rootDir.clear();
    EXPECT_FALSE(VyrnArchiveService(noRoot, conn()).enqueueArchiveTask(blocked, "finalize", &err));
    EXPECT_TRUE(err.startsWith("archive_record_mark_file_skipped_failed:")) << err.toStdString();
    EXPECT_EQ(value("SELECT COUNT(*) FROM module_audit_event").toInt(), 0);

    // So does the pipeline fact of a frozen file.
    const qint64 frozenTask = addTask();
    const qint64 frozenFile = addFile(frozenTask);
    freeze(frozenTask, frozenFile);
    addRecord(frozenTask, frozenFile, "queued");
    // The status is read before the call because the fact row may already exist; the test compares
    // with this value instead of expecting no row.
    const QString factBefore = value("SELECT status FROM task_security_processing WHERE file_pk=? AND "
                                     "step_key='archive'",
                                     {frozenFile})
                                   .toString();
    EXPECT_FALSE(VyrnArchiveService(noRoot, conn()).enqueueArchiveTask(frozenTask, "finalize", &err));
    EXPECT_TRUE(err.startsWith("archive_record_mark_file_skipped_failed:")) << err.toStdString();
    // Guards the comparison below: had the fact been "done" from the start, an unchanged status
    // would prove nothing.
    EXPECT_NE(factBefore, QStringLiteral("done"));
    EXPECT_EQ(value("SELECT status FROM task_security_processing WHERE file_pk=? AND step_key='archive'", {frozenFile})
                  .toString(),
              factBefore);
}

// The reset of a finished job and the enqueue after it must stand or fall together. Otherwise a
// failed retry would lose the attempt count and the last error.
TEST_F(ArchiveEnqueueTest, AFailedRetryKeepsTheFinishedJobAsItWas)
{
    const qint64 task = addTask();
    addFile(task);
    QString err;
    ASSERT_TRUE(enqueue(task, &err)) << err.toStdString();
    // All three values differ from what a reset leaves (queued, 0, NULL), so a reset that survived
    // the failure would be visible.
    exec("UPDATE backend_job SET status='dead', attempt_count=5, last_error='boom'");
    // The job row already exists here, but the enqueue still goes through an INSERT, so refusing
    // inserts is enough to stop it.
    failInserts("backend_job", "queue refused");
    EXPECT_FALSE(enqueue(task, &err, true));
    EXPECT_TRUE(err.startsWith("backend_job_enqueue_failed")) << err.toStdString();
    const QVariantMap j = job(task);
    EXPECT_EQ(j.value("status").toString(), QStringLiteral("dead"));
    EXPECT_EQ(j.value("attempt_count").toInt(), 5);
    EXPECT_EQ(j.value("last_error").toString(), QStringLiteral("boom"));
}

// The intact file comes first and has a record that would be changed, so its unchanged status
// shows that a plan error in a later file stops the call as a whole.
TEST_F(ArchiveEnqueueTest, APlanErrorStopsBeforeAnythingIsMarked)
{
    const qint64 task = addTask();
    const qint64 good = addFile(task);
    const qint64 broken = addFile(task);
    addRecord(task, good, "failed");
    freeze(task, broken);
    // Removes the archive stage from every frozen plan. Only the second file has one, and the
    // first, not being frozen, does not depend on it.
    exec("DELETE FROM file_security_processing_plan_stage WHERE step_key='archive'");
    QString err;
    EXPECT_FALSE(enqueue(task, &err));
    EXPECT_EQ(err, QStringLiteral("security_archive_plan_stage_missing"));
    EXPECT_EQ(recordStatus(good), QStringLiteral("failed"));
    EXPECT_TRUE(job(task).isEmpty());
}

// The caller may already hold a transaction. SQLite rejects a BEGIN inside another one, so the
// enqueue must nest without opening its own that way, and it must not commit the caller's work.
TEST_F(ArchiveEnqueueTest, NestsInsideTheCallersTransaction)
{
    const qint64 task = addTask();
    const qint64 file = addFile(task);
    // exec returns an empty string on success, so the comparison with QString() also checks that
    // the transaction was really opened.
    ASSERT_EQ(exec("BEGIN IMMEDIATE"), QString());
    QString err;
    ASSERT_TRUE(enqueue(task, &err)) << err.toStdString();
    EXPECT_EQ(recordStatus(file), QStringLiteral("queued"));
    // SQLite reports an error for ROLLBACK when no transaction is active. Its success therefore
    // shows that the enqueue left the outer transaction open, and the checks below show that its
    // writes were part of it.
    ASSERT_EQ(exec("ROLLBACK"), QString());
    EXPECT_EQ(recordStatus(file), QString());
    EXPECT_TRUE(job(task).isEmpty());
}

}  // namespace
