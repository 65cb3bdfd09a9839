// What a file's finalize calls into, one fresh database per case: the commit transaction in each of the ways the
// finalize uses it (last file or not, approval wait, encrypted content, library mirror, object-storage delivery,
// a file cancelled meanwhile), the failure event, the failure marking, the library mirror helpers, the two file
// operations and the reopen of a committed upload whose chunks went missing.
#include "../task_ops_fixture.h"

#include "core/vyrn_common.h"
#include "task/vyrn_task_finalize.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Returns the digest as 64 lower-case hex characters, the text form in which the hash columns are
// compared below.
QString sha(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The commit takes the server hash as given. No test here writes a file holding these bytes for
// it, so the value only has to come back unchanged in the rows the commit writes.
const QString kServerSha = sha(QByteArrayLiteral("final"));

// Every test starts from a ready task T-F with one ready file F1 and a staging artifact for its
// merged content. A test bends these rows with SQL, adjusts a copy of input(), calls commit() and
// reads the result back from the database.
class FinalizeCommitTest : public TaskOpsTest {
protected:
    void SetUp() override
    {
        // The base has to run first, since the inserts below go into the database it prepares.
        // They also depend on each other: the file row needs taskPk, and the artifact row needs
        // filePk.
        TaskOpsTest::SetUp();
        taskPk = sendTask(QStringLiteral("T-F"), {{"status", "R"}});
        filePk = readyFile(QStringLiteral("F1"));
        // Staging with a physical size of 0 differs from every value a commit in clear should
        // leave (durable, 10), so a commit that skipped the artifact would show.
        artifactId = addArtifact(addContentObject(), QStringLiteral("final"), QStringLiteral("staging"),
                                 {{"file_pk", filePk}, {"physical_size", 0}});
    }
    // The whole-file hash scheme with a legacy manifest lets a commit succeed without a Merkle
    // root. Tests pass another status to place a waiting (W), failed (E) or cancelled (C) file
    // beside F1.
    qint64 readyFile(const QString& fileId, const QString& status = QStringLiteral("R"))
    {
        return addFile(taskPk, {{"file_id", fileId},
                                {"size", 10},
                                {"status", status},
                                {"hash_scheme", "whole-sha256-v0"},
                                {"manifest_state", "legacy"}});
    }
    // Describes F1 as SetUp stored it. The Merkle root and the encryption flag keep their
    // defaults. Each call returns a new value, so a test may change its copy freely.
    FinalizeCommitInput input() const
    {
        FinalizeCommitInput in;
        in.taskPk = taskPk;
        in.filePk = filePk;
        in.fileId = QStringLiteral("F1");
        in.sourceNode = QStringLiteral("node-a");
        in.serverSha256 = kServerSha;
        in.finalArtifactId = artifactId;
        in.finalSize = 10;
        in.storageKey = QStringLiteral("key-1");
        return in;
    }
    bool commit(const FinalizeCommitInput& in, FinalizeCommitOutcome* out, QString* err)
    {
        // A new service for each call: whatever one commit passes on to the next has to be in the
        // database, not in the object.
        return VyrnTaskService(cfg, conn()).finalizeCommitTransaction(in, out, err);
    }
    // Stage and status are joined into one text, so UF means stage U with status F. In SQL a NULL
    // on either side makes the whole result NULL, which reads as an empty string and matches no
    // expected state.
    QString taskState() { return value("SELECT stage || status FROM task WHERE id=?", {taskPk}).toString(); }
    QString fileState() { return value("SELECT stage || status FROM task_file WHERE id=?", {filePk}).toString(); }

    qint64 taskPk = 0;
    qint64 filePk = 0;
    qint64 artifactId = 0;
};

// The first fields shape the rows and the input; allFinal, awaiting and the three texts after them
// are what the commit must produce.
struct CommitCase {
    const char* name;
    QString taskSql;  // run with the task pk bound
    // Adds F2 in status W, so that F1 is not the last file to become final.
    bool secondFileWaiting;
    bool encrypted;
    QString sourceNode;
    bool allFinal;
    bool awaiting;
    const char* fileState;
    const char* taskState;
    const char* taskEvent;  // the event the lifecycle wrote for the task, empty for none
};

class CommitCaseTest : public FinalizeCommitTest, public ::testing::WithParamInterface<CommitCase> {};

// One body for all uses. The case's SQL and the optional second file are applied before the
// commit, then the outcome flags, both states, the artifact row and the events are compared with
// the case.
TEST_P(CommitCaseTest, RecordsTheFileAndMovesTheTaskAfterItsLastFile)
{
    const CommitCase& c = GetParam();
    if (!c.taskSql.isEmpty()) {
        ASSERT_EQ(exec(c.taskSql, {taskPk}), QString());
    }
    if (c.secondFileWaiting)
        readyFile(QStringLiteral("F2"), QStringLiteral("W"));
    FinalizeCommitInput in = input();
    in.contentEncrypted = c.encrypted;
    in.sourceNode = c.sourceNode;
    FinalizeCommitOutcome out;
    // Both flags start as the opposite of what is expected, so the checks below fail if the commit
    // returns success without setting them.
    out.allFilesFinal = !c.allFinal;
    out.awaitingFiles = !c.awaiting;
    QString err;
    ASSERT_TRUE(commit(in, &out, &err)) << err.toStdString();
    EXPECT_EQ(out.allFilesFinal, c.allFinal);
    EXPECT_EQ(out.awaitingFiles, c.awaiting);
    EXPECT_EQ(fileState(), QString::fromLatin1(c.fileState));
    EXPECT_EQ(taskState(), QString::fromLatin1(c.taskState));
    EXPECT_EQ(value("SELECT sha256_server FROM task_file WHERE id=?", {filePk}).toString(), kServerSha);
    const QVariantMap artifact = row(QStringLiteral("content_artifact"), artifactId);
    // The artifact describes the content in clear. For encrypted content it ends as deleted with
    // size 0 although the input says 10, yet it is still marked verified and still gets the server
    // hash.
    EXPECT_EQ(artifact.value("physical_size").toLongLong(), c.encrypted ? 0 : 10);
    EXPECT_EQ(artifact.value("state").toString(), c.encrypted ? QStringLiteral("deleted") : QStringLiteral("durable"));
    EXPECT_EQ(artifact.value("manifest_state").toString(), QStringLiteral("verified"));
    EXPECT_EQ(artifact.value("sha256").toString(), kServerSha);
    const QStringList events = eventTypes(taskPk);
    EXPECT_TRUE(events.contains(QStringLiteral("file.finalized")));
    // An empty string starts with its terminating zero, so such a case skips the check: nothing is
    // asserted about a task event then.
    if (*c.taskEvent) {
        EXPECT_TRUE(events.contains(QString::fromLatin1(c.taskEvent))) << events.join(',').toStdString();
    }
}

// The expected states show who sets the stage. ReceivedFromAPeer changes only the task to stage X,
// yet the file must end as XF, so the commit gives the file its stage as well. In ForAPeer the
// file stays at UF while the task moves on to XW, waiting for the transfer instead of finishing.
INSTANTIATE_TEST_SUITE_P(
    Uses, CommitCaseTest,
    ::testing::Values(
        CommitCase{"LastFileDeliveredHere", {}, false, false, "node-a", true, false, "UF", "UF", "task.finished"},
        CommitCase{"NotTheLastFile", {}, true, false, "node-a", false, false, "UF", "UR", ""},
        CommitCase{"AwaitingFiles", "UPDATE task SET approval_status='awaiting_files' WHERE id=?", false, false,
                   "node-a", true, true, "UF", "UW", "task.awaiting_approval_submission"},
        CommitCase{"Encrypted", {}, false, true, "node-a", true, false, "EF", "EF", "task.finished"},
        CommitCase{"ReceivedFromAPeer", "UPDATE task SET src_node='node-b', stage='X' WHERE id=?", false, false,
                   "node-b", true, false, "XF", "XF", "task.finished"},
        CommitCase{"ForAPeer", "UPDATE task SET dst_node='node-b' WHERE id=?", false, false, "node-a", true, false,
                   "UF", "XW", "task.xfer_ready"}),
    [](const ::testing::TestParamInfo<CommitCase>& info) { return std::string(info.param.name); });

struct RollbackCase {
    const char* name;
    QString setupSql;  // task pk bound as ?1, file pk as ?2 where named
    // Exactly one value is bound to setupSql: the file pk when this is true, the task pk
    // otherwise. It has to agree with the id or file_pk column the statement filters on.
    bool bindFile;
    const char* code;  // prefix of the error
};

class RollbackCaseTest : public FinalizeCommitTest, public ::testing::WithParamInterface<RollbackCase> {};

// Each case breaks one precondition and expects the same result: an error with a known prefix, and
// rows that are equal before and after the call.
TEST_P(RollbackCaseTest, AnyFailureLeavesNothingBehind)
{
    const RollbackCase& c = GetParam();
    ASSERT_EQ(exec(c.setupSql, c.bindFile ? QVariantList{filePk} : QVariantList{taskPk}), QString());
    // Taken after the setup SQL. Taken earlier, the setup's own change would count as something
    // the failed commit left behind.
    const QString before = snapshot();
    const QVariantMap artifact = row(QStringLiteral("content_artifact"), artifactId);
    FinalizeCommitOutcome out;
    QString err;
    EXPECT_FALSE(commit(input(), &out, &err));
    EXPECT_TRUE(err.startsWith(QString::fromLatin1(c.code))) << err.toStdString();
    EXPECT_FALSE(out.allFilesFinal);
    // The artifact, the hash and the event are also checked one by one, so that a partial write is
    // named directly and not only seen as a difference between two snapshots.
    EXPECT_EQ(row(QStringLiteral("content_artifact"), artifactId), artifact);
    EXPECT_TRUE(value("SELECT sha256_server FROM task_file WHERE id=?", {filePk}).isNull());
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_event WHERE event_type='file.finalized'"), 0);
    EXPECT_EQ(snapshot(), before);
}

// Each failure comes from a row that is not in the state the commit needs. LibraryRowMissing, for
// example, turns the task into a library task without adding a file_library row, so the status
// update has nothing to change and the whole commit is refused.
INSTANTIATE_TEST_SUITE_P(
    Failures, RollbackCaseTest,
    ::testing::Values(
        // An object-storage task without a frozen target gets no delivery job: the file's F goes with it.
        RollbackCase{"ObjectStorageDelivery",
                     "UPDATE task SET dst_type='object_storage', approval_status='approved' WHERE id=?", false,
                     "object_storage_delivery_snapshot_conflict"},
        RollbackCase{"FileCancelledDuringFinalize", "UPDATE task_file SET status='C' WHERE id=?", true,
                     "finalize_state_conflict"},
        RollbackCase{"LibraryRowMissing", "UPDATE task SET dst_type='library' WHERE id=?", false,
                     "library_file_status_update_conflict"},
        RollbackCase{"ArtifactGone", "UPDATE content_artifact SET state='deleted' WHERE file_pk=?", true,
                     "content_artifact_not_found"}),
    [](const ::testing::TestParamInfo<RollbackCase>& info) { return std::string(info.param.name); });

// The plain chunks of a file whose encrypted copy is verified are let go by the commit itself, not by a follow-up
// that a crash right after the commit would skip (leaving them in clear for the whole download window). Chunks a
// peer node may still pull, and those of a file finalized in clear, stay.
struct ChunkReleaseCase {
    const char* name;
    bool encrypted;
    QString taskSql;  // run with the task pk bound
    const char* chunkState;
};

class ChunkReleaseTest : public FinalizeCommitTest, public ::testing::WithParamInterface<ChunkReleaseCase> {};

// Only the state of the chunk artifact is checked. It starts as durable, so an expected durable
// means the commit left it alone, and reclaimable means the commit itself released it.
TEST_P(ChunkReleaseTest, TheCommitLetsThePlainChunksOfAnEncryptedFileGo)
{
    const ChunkReleaseCase& c = GetParam();
    if (!c.taskSql.isEmpty()) {
        ASSERT_EQ(exec(c.taskSql, {taskPk}), QString());
    }
    // The chunk and cipher artifacts are attached to the same content object as the final
    // artifact, so that all of them describe one file.
    const qint64 content =
        value("SELECT content_object_id FROM content_artifact WHERE id=?", {artifactId}).toLongLong();
    const qint64 chunks = addArtifact(content, QStringLiteral("chunk"), QStringLiteral("durable"),
                                      {{"file_pk", filePk}, {"manifest_state", "committed"}});
    // Only an encrypted case has a cipher artifact: the plain chunks may go because this copy
    // remains.
    if (c.encrypted)
        addArtifact(content, QStringLiteral("cipher"), QStringLiteral("durable"),
                    {{"file_pk", filePk}, {"manifest_state", "committed"}});
    FinalizeCommitInput in = input();
    in.contentEncrypted = c.encrypted;
    FinalizeCommitOutcome out;
    QString err;
    ASSERT_TRUE(commit(in, &out, &err)) << err.toStdString();
    EXPECT_EQ(value("SELECT state FROM content_artifact WHERE id=?", {chunks}).toString(),
              QString::fromLatin1(c.chunkState));
}

// The third case differs from the first only in its nodes: the destination is node-b while the
// local node is node-a, and no acknowledgement is recorded. That alone must keep the chunks
// durable.
INSTANTIATE_TEST_SUITE_P(
    Files, ChunkReleaseTest,
    ::testing::Values(ChunkReleaseCase{"Encrypted", true, {}, "reclaimable"},
                      ChunkReleaseCase{"InClear", false, {}, "durable"},
                      ChunkReleaseCase{"EncryptedForAPeerNotAcknowledged", true,
                                       "UPDATE task SET dst_node='node-b', local_node='node-a' WHERE id=?", "durable"}),
    [](const ::testing::TestParamInfo<ChunkReleaseCase>& info) { return std::string(info.param.name); });

// The counterpart of the ObjectStorageDelivery rollback case: here the recipient's id, version and
// snapshot are all set, so the commit can queue the delivery in the same transaction.
TEST_F(FinalizeCommitTest, TheLastFileOfAnApprovedObjectStorageTaskCreatesItsDelivery)
{
    ASSERT_EQ(exec("UPDATE task SET dst_type='object_storage', approval_status='approved', "
                   "object_storage_recipient_id='r1', object_storage_recipient_version=1, "
                   "object_storage_recipient_snapshot_json='{\"recipientId\":\"r1\",\"configVersion\":1,"
                   "\"nodeId\":\"node-a\",\"prefix\":\"out\"}' WHERE id=?",
                   {taskPk}),
              QString());
    const qint64 content =
        value("SELECT content_object_id FROM content_artifact WHERE id=?", {artifactId}).toLongLong();
    // The file needs its content object and a name before the commit; the name becomes the last
    // part of the object key.
    ASSERT_EQ(exec("UPDATE task_file SET content_object_id=?, name='r.pdf' WHERE id=?", {content, filePk}), QString());
    FinalizeCommitOutcome out;
    QString err;
    ASSERT_TRUE(commit(input(), &out, &err)) << err.toStdString();
    EXPECT_TRUE(out.allFilesFinal);
    EXPECT_EQ(count("SELECT COUNT(*) FROM object_delivery_job WHERE task_pk=? AND status='queued'", {taskPk}), 1);
    // The key is built from the snapshot's prefix, the task id, the file id and the file name:
    // out, T-F, F1 and r.pdf give out/T-F/F1/r.pdf. The expected hash is the one the server
    // computed.
    EXPECT_EQ(value("SELECT object_key || '|' || expected_sha256 FROM object_delivery_file WHERE file_pk=?", {filePk})
                  .toString(),
              QStringLiteral("out/T-F/F1/r.pdf|") + kServerSha);
}

TEST_F(FinalizeCommitTest, ALibraryUploadMirrorsReadyWithHashAndStorageKey)
{
    ASSERT_EQ(exec("UPDATE task SET dst_type='library' WHERE id=?", {taskPk}), QString());
    // The row is found through the file id F1. Its old hash shows that the commit replaces the
    // value and does not merely fill an empty column.
    const qint64 library = addLibraryFile(QStringLiteral("F1"), {{"status", "processing"}, {"sha256", "old"}});
    FinalizeCommitOutcome out;
    QString err;
    ASSERT_TRUE(commit(input(), &out, &err)) << err.toStdString();
    const QVariantMap r = row(QStringLiteral("file_library"), library);
    EXPECT_EQ(r.value("status").toString(), QStringLiteral("ready"));
    EXPECT_EQ(r.value("sha256").toString(), kServerSha);
    EXPECT_EQ(r.value("storage_key").toString(), QStringLiteral("key-1"));
}

TEST_F(FinalizeCommitTest, ACommittedManifestBecomesVerifiedWithTheFile)
{
    ASSERT_EQ(exec("UPDATE task_file SET hash_scheme='chunk-merkle-v1', manifest_state='committed', "
                   "merkle_root_client='r', merkle_root_server='r' WHERE id=?",
                   {filePk}),
              QString());
    // The wrong root goes first. The refused commit must leave the file at UR, or the second
    // attempt with the right root could not succeed on the same rows.
    FinalizeCommitInput in = input();
    in.merkleRoot = QStringLiteral("other");
    FinalizeCommitOutcome out;
    QString err;
    EXPECT_FALSE(commit(in, &out, &err));
    EXPECT_EQ(fileState(), QStringLiteral("UR"));
    in.merkleRoot = QStringLiteral("r");
    ASSERT_TRUE(commit(in, &out, &err)) << err.toStdString();
    EXPECT_EQ(value("SELECT manifest_state FROM task_file WHERE id=?", {filePk}).toString(),
              QStringLiteral("verified"));
}

TEST_F(FinalizeCommitTest, FailureEventAndFailureMarking)
{
    VyrnTaskService service(cfg, conn());
    QString err;
    ASSERT_TRUE(service.recordFinalizeFailure(taskPk, filePk, QStringLiteral("hash_mismatch"), &err))
        << err.toStdString();
    const std::vector<TaskEventRow> rows = events(taskPk);
    // A fatal check, because the lines below index rows[0].
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].filePk, filePk);
    EXPECT_EQ(rows[0].eventType, QStringLiteral("file.finalize_failed"));
    EXPECT_EQ(rows[0].fromState, QStringLiteral("<null>"));
    EXPECT_EQ(rows[0].toState, QStringLiteral("E"));
    EXPECT_EQ(rows[0].reason, QStringLiteral("hash_mismatch"));
    EXPECT_EQ(rows[0].message, QStringLiteral("file finalize failed"));
    EXPECT_EQ(value("SELECT task_id || '/' || file_id || '/' || actor_type || '/' || details_json FROM task_event "
                    "WHERE task_pk=?",
                    {taskPk})
                  .toString(),
              QStringLiteral("T-F/F1/system/{}"));

    // The file belongs to T-F. Naming it together with another task is refused, so an event cannot
    // link a file to a task that does not own it.
    const qint64 otherTask = sendTask(QStringLiteral("T-G"));
    EXPECT_FALSE(service.recordFinalizeFailure(otherTask, filePk, QStringLiteral("hash_mismatch"), &err));
    EXPECT_EQ(err, QStringLiteral("finalize_failure_event_state_conflict"));

    ASSERT_TRUE(service.markFileAndTaskError(taskPk, filePk, QStringLiteral("hash_mismatch"), &err))
        << err.toStdString();
    // Read as file status, task status and the file's error code: one call moves both rows to E
    // and stores the reason.
    EXPECT_EQ(value("SELECT f.status || t.status || f.error_code FROM task_file f JOIN task t ON t.id=f.task_pk "
                    "WHERE f.id=?",
                    {filePk})
                  .toString(),
              QStringLiteral("EEhash_mismatch"));
    // By now the task is in E and the new file is in C. The mark is refused, and only the ending
    // of the error code is fixed here.
    const qint64 cancelled = readyFile(QStringLiteral("F9"), QStringLiteral("C"));
    EXPECT_FALSE(service.markFileAndTaskError(taskPk, cancelled, QStringLiteral("x"), &err));
    EXPECT_TRUE(err.contains(QStringLiteral("_state_conflict"))) << err.toStdString();
}

// One file of a task for node-b fails while the other one is still being finalized: the other one's finalize is
// recorded and the task stays failed; the task's retry picks the failed file up, and once that one is finalized
// too the task is offered to node-b.
TEST_F(FinalizeCommitTest, AFileFinishedUnderAFailedTaskIsKeptAndTheRetryOffersTheTask)
{
    ASSERT_EQ(exec("UPDATE task SET dst_node='node-b' WHERE id=?", {taskPk}), QString());
    const qint64 failed = readyFile(QStringLiteral("F2"));
    // With its single chunk counted as received, the failed file has nothing left to upload, so
    // the retry below can put it straight back to R.
    ASSERT_EQ(exec("UPDATE task_file SET chunk_cnt=1, chunk_fin_cnt=1 WHERE id=?", {failed}), QString());
    VyrnTaskService service(cfg, conn());
    QString err;
    ASSERT_TRUE(service.markFileAndTaskError(taskPk, failed, QStringLiteral("antivirus_scan_failed"), &err))
        << err.toStdString();

    FinalizeCommitOutcome out;
    ASSERT_TRUE(commit(input(), &out, &err)) << err.toStdString();
    // F1 is final but F2 is still in E, so the files are not all final. The task keeps the error
    // that F2 gave it; the success of F1 must not clear it.
    EXPECT_FALSE(out.allFilesFinal);
    EXPECT_EQ(fileState(), QStringLiteral("UF"));
    EXPECT_EQ(taskState(), QStringLiteral("UE"));
    EXPECT_EQ(value("SELECT error_code FROM task WHERE id=?", {taskPk}).toString(),
              QStringLiteral("antivirus_scan_failed"));

    // The retry resets only the failed file. F1 must stay at UF, or its finished work would be
    // done again.
    const Answer retried = call(&VyrnTaskService::taskRetry, alice, {{"taskId", "T-F"}});
    ASSERT_EQ(retried.status, 200) << retried.err.toStdString();
    EXPECT_EQ(value("SELECT status FROM task_file WHERE id=?", {failed}).toString(), QStringLiteral("R"));
    EXPECT_EQ(fileState(), QStringLiteral("UF"));

    // The copy still describes F1, so the three fields that identify the file are replaced. F2
    // needs an artifact of its own, because the one from SetUp is tied to F1 and already
    // committed.
    FinalizeCommitInput second = input();
    second.filePk = failed;
    second.fileId = QStringLiteral("F2");
    second.finalArtifactId = addArtifact(addContentObject(), QStringLiteral("final"), QStringLiteral("staging"),
                                         {{"file_pk", failed}, {"physical_size", 0}});
    ASSERT_TRUE(commit(second, &out, &err)) << err.toStdString();
    EXPECT_TRUE(out.allFilesFinal);
    // Only now is each file final, so the task leaves its upload stage and is offered to node-b.
    EXPECT_EQ(taskState(), QStringLiteral("XW"));
    EXPECT_TRUE(eventTypes(taskPk).contains(QStringLiteral("task.xfer_ready")));
}

// The state a late chunk acknowledgement used to leave: the task ready although one of its files failed. The
// finalize of another file records that file and ends the task as failed instead of leaving it ready for ever.
TEST_F(FinalizeCommitTest, AFileFinishedBesideAFailedOneFailsATaskLeftReady)
{
    // The row is inserted in E directly instead of through markFileAndTaskError, which would fail
    // the task as well. This way the task stays in R beside a failed file.
    const qint64 failed = readyFile(QStringLiteral("F2"), QStringLiteral("E"));
    ASSERT_EQ(exec("UPDATE task_file SET error_code='antivirus_scan_failed' WHERE id=?", {failed}), QString());
    FinalizeCommitOutcome out;
    QString err;
    ASSERT_TRUE(commit(input(), &out, &err)) << err.toStdString();
    EXPECT_FALSE(out.allFilesFinal);
    EXPECT_EQ(fileState(), QStringLiteral("UF"));
    // The commit of F1 succeeds and yet moves the task from UR to UE. The task takes its error
    // code from the failed file F2, not from the file being committed.
    EXPECT_EQ(taskState(), QStringLiteral("UE"));
    EXPECT_EQ(value("SELECT error_code FROM task WHERE id=?", {taskPk}).toString(),
              QStringLiteral("antivirus_scan_failed"));
    EXPECT_TRUE(eventTypes(taskPk).contains(QStringLiteral("task.error")));
}

TEST_F(FinalizeCommitTest, TheClaimIsTakenOnce)
{
    VyrnTaskService service(cfg, conn());
    bool claimed = false;
    QString err;
    ASSERT_TRUE(service.claimFileFinalize(filePk, &claimed, &err)) << err.toStdString();
    EXPECT_TRUE(claimed);
    // Losing the claim is not an error: the call still returns true and reports the loss through
    // claimed. A caller that looked only at the return value would finalize the file twice.
    ASSERT_TRUE(service.claimFileFinalize(filePk, &claimed, &err)) << err.toStdString();
    EXPECT_FALSE(claimed);
}

TEST_F(FinalizeCommitTest, LibraryStatusHelpers)
{
    // Maps a finalize error to the status shown in the library. Codes about a scan end as blocked
    // or scan_failed; hash_mismatch and the empty code end as error.
    const struct {
        const char* code;
        const char* status;
    } table[] = {{"virus_scan_blocked", "blocked"},       {"virus_signature_detected", "blocked"},
                 {"virus_scan_timeout", "scan_failed"},   {"virus_scan_unavailable", "scan_failed"},
                 {"history_unscanned", "scan_failed"},    {"virus_scan_pre_scan_content_unavailable", "scan_failed"},
                 {"hash_mismatch", "error"},              {"", "error"}};
    for (const auto& row : table)
        EXPECT_EQ(libraryStatusForFinalizeError(QString::fromLatin1(row.code)), QString::fromLatin1(row.status))
            << row.code;

    // Starts as true so that the check below proves the call wrote false.
    bool library = true;
    QString err;
    ASSERT_TRUE(isLibraryTask(conn(), taskPk, &library, &err));
    EXPECT_FALSE(library);
    EXPECT_FALSE(isLibraryTask(conn(), taskPk + 100, &library, &err));
    EXPECT_EQ(err, QStringLiteral("task_not_found"));

    // Not a library task: nothing is written even with a library row of that id.
    const qint64 libraryRow = addLibraryFile(QStringLiteral("F1"), {{"status", "processing"}, {"sha256", "kept"},
                                                                    {"storage_key", "sk"}});
    // Returns true although it changes nothing, so a caller need not ask first whether the task is
    // a library task.
    ASSERT_TRUE(updateLibraryFileStatus(conn(), taskPk, QStringLiteral("F1"), QStringLiteral("ready"), "x", "y", &err));
    EXPECT_EQ(row(QStringLiteral("file_library"), libraryRow).value("status").toString(),
              QStringLiteral("processing"));

    ASSERT_EQ(exec("UPDATE task SET dst_type='library' WHERE id=?", {taskPk}), QString());
    ASSERT_TRUE(isLibraryTask(conn(), taskPk, &library, &err));
    EXPECT_TRUE(library);
    // An empty hash and an empty storage key mean "leave the column as it is": only the status
    // changes, while "kept" and "sk" survive.
    ASSERT_TRUE(updateLibraryFileStatus(conn(), taskPk, QStringLiteral("F1"), QStringLiteral("scan_failed"), "", "",
                                        &err))
        << err.toStdString();
    const QVariantMap r = row(QStringLiteral("file_library"), libraryRow);
    EXPECT_EQ(r.value("status").toString(), QStringLiteral("scan_failed"));
    EXPECT_EQ(r.value("sha256").toString(), QStringLiteral("kept"));
    EXPECT_EQ(r.value("storage_key").toString(), QStringLiteral("sk"));
    // A deleted library row is not brought back by a late status update; it is reported like a
    // missing row.
    ASSERT_EQ(exec("UPDATE file_library SET status='deleted' WHERE id=?", {libraryRow}), QString());
    EXPECT_FALSE(updateLibraryFileStatus(conn(), taskPk, QStringLiteral("F1"), QStringLiteral("ready"), "", "", &err));
    EXPECT_EQ(err, QStringLiteral("library_file_status_update_conflict"));
    // Case matters for the destination type.
    ASSERT_EQ(exec("UPDATE task SET dst_type='Library' WHERE id=?", {taskPk}), QString());
    ASSERT_TRUE(isLibraryTask(conn(), taskPk, &library, &err));
    EXPECT_FALSE(library);
}

TEST_F(FinalizeCommitTest, FilePermissionsAndPlaintextRemoval)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("final"));
    // A file that has the bits already is not touched at all (no attribute change the kernel would report).
    const struct {
        // The result is the old mode with 0640 added: 0001 becomes 0641, and 04200 becomes 04640
        // with its special bit kept. Where those bits are already present, as in 0755, the mode
        // must stay as it is and no change may be reported.
        mode_t before;
        mode_t after;
        bool touched;
    } modes[] = {{0600, 0640, true},   {0001, 0641, true},  {0604, 0644, true},
                 {04200, 04640, true}, {0640, 0640, false}, {0755, 0755, false}};
    for (const auto& m : modes) {
        // Creates the file on the first pass and reopens it later, which works because each mode
        // left by the pass before lets the owner write. It is closed before the chmod to the
        // case's starting mode.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.close();
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), m.before), 0);
        // The watch is added after the test's own chmod, so it sees only what the call under test
        // does. Non-blocking mode matters for the untouched cases: with no event queued, read
        // fails at once instead of waiting for ever.
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, QFile::encodeName(path).constData(), IN_ATTRIB), 0);
        QString err;
        ASSERT_TRUE(grantFileReadPermissions(path, &err)) << err.toStdString();
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
        // The mask drops the file type bits and keeps the permission bits together with the
        // special ones, which the 04200 case needs.
        EXPECT_EQ(st.st_mode & 07777, m.after) << std::oct << m.before;
        char events[4096];
        EXPECT_EQ(::read(watch, events, sizeof events) > 0, m.touched) << std::oct << m.before;
        ::close(watch);
    }
    QString err;
    EXPECT_FALSE(grantFileReadPermissions(dir.filePath("gone"), &err));
    EXPECT_EQ(err, QStringLiteral("download_chmod_failed:") + dir.filePath("gone"));

    // Removal can be repeated: a path that is already gone and an empty path both count as
    // success, so a finalize that runs again does not fail here.
    EXPECT_TRUE(removePlaintextFile(path, &err));
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_TRUE(removePlaintextFile(path, &err));
    EXPECT_TRUE(removePlaintextFile(QString(), &err));
    // A path that cannot be unlinked (a directory with content) stays and is reported.
    const QString busy = dir.filePath(QStringLiteral("busy"));
    ASSERT_TRUE(QDir().mkpath(busy + QStringLiteral("/inner")));
    EXPECT_FALSE(removePlaintextFile(busy, &err));
    EXPECT_EQ(err, QStringLiteral("crypto_plain_remove_failed:") + busy);
}

// A large plain file loses its name before the call returns, like a small one; the descriptor held across the unlink
// (whose close frees the blocks) is let go soon after, not kept for the life of the process.
TEST_F(FinalizeCommitTest, ALargePlainFileIsRemovedAtOnceAndItsDescriptorLetGo)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Case {
        const char* name;
        qint64 size;
    };
    // The sizes are 4 KiB, 64 MiB and 1 GiB. Each must behave the same for the caller, whichever
    // way the blocks are freed.
    for (const Case& c : {Case{"small", 4096}, Case{"large", qint64(64) << 20}, Case{"larger", qint64(1) << 30}}) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QString::fromLatin1(c.name));
        {
            // Sparse: the size without the disk.
            QFile f(path);
            // The inner block closes the test's own descriptor before the removal; left open, it
            // would be found by the search below.
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            ASSERT_TRUE(f.resize(c.size));
        }
        QString err;
        ASSERT_TRUE(removePlaintextFile(path, &err)) << err.toStdString();
        EXPECT_FALSE(QFileInfo::exists(path));
        // No descriptor of this process still names the removed file, once the helper (if any) has run.
        const QString deleted = path + QStringLiteral(" (deleted)");
        // Linux shows an open file whose name is gone as a link to the old path with " (deleted)"
        // appended. Such a link has no existing target, and QDir lists broken links only with the
        // System filter.
        const auto held = [&] {
            for (const QFileInfo& fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System | QDir::Files))
                if (fd.symLinkTarget() == deleted || fd.symLinkTarget() == path)
                    return true;
            return false;
        };
        bool stillHeld = held();
        // Waits up to 1000 times 10 ms, about ten seconds, and stops as soon as the descriptor is
        // gone. If it is already closed at the first look, there is no wait.
        for (int i = 0; i < 1000 && stillHeld; ++i) {
            QThread::msleep(10);
            stillHeld = held();
        }
        EXPECT_FALSE(stillHeld) << "the removed file's descriptor was never closed";
    }
}

// Adds a second file, FM, whose upload is complete and whose finalize is already claimed. Its
// chunks and a merged file are on disk, so a test can remove a chunk and see whether the upload is
// opened again.
class ReopenTest : public FinalizeCommitTest {
protected:
    void SetUp() override
    {
        FinalizeCommitTest::SetUp();
        // Ten bytes in chunks of 4 make three chunks of 4, 4 and 2 bytes. The bitmap has its three
        // lowest bits set, one for each chunk, and must agree with both chunk counters.
        merklePk = addFile(taskPk, {{"file_id", "FM"},
                                    {"size", 10},
                                    {"chunk_size", 4},
                                    {"chunk_cnt", 3},
                                    {"chunk_bitmap", QByteArray(1, '\x07')},
                                    {"chunk_fin_cnt", 3},
                                    {"status", "R"},
                                    {"hash_scheme", "chunk-merkle-v1"},
                                    {"manifest_state", "committed"},
                                    {"manifest_leaf_count", 3}});
        for (int i = 0; i < 3; ++i) {
            // mid() stops at the end of the data, so the last part, taken from offset 8, is only
            // "89". The stored length and hash therefore match the file written below.
            const QByteArray part = content.mid(i * 4, 4);
            ASSERT_EQ(exec("INSERT INTO task_file_chunk_hash(file_pk, chunk_idx, chunk_length, client_sha256, "
                           "verified_sha256, verified_at, created_at, updated_at) VALUES(?,?,?,?,?,1,1,1)",
                           {merklePk, i, part.size(), sha(part), sha(part)}),
                      QString());
            const QString path = chunk(i);
            ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(part);
        }
        // Stands for the merged file of an interrupted finalize. The tests look only at whether it
        // exists, so its bytes need not match the chunks.
        QFile final(finalPath());
        ASSERT_TRUE(final.open(QIODevice::WriteOnly));
        final.write("partial");
        bool claimed = false;
        // The reopen is tested from the state a running finalize is in, with the claim already
        // taken.
        ASSERT_TRUE(VyrnTaskService(cfg, conn()).claimFileFinalize(merklePk, &claimed, nullptr));
        ASSERT_TRUE(claimed);
    }
    // Uses the same node, tenant key, task id and file id that upload() hands to the service. If
    // they differed, the service would look for chunks elsewhere and find them missing in every
    // test.
    QString chunk(int i) const
    {
        return taskChunkPath(cfg, "node-a", tenantKey(tenantId), "T-F", "FM", i);
    }
    QString finalPath() const { return taskFinalPath(cfg, "node-a", tenantKey(tenantId), "T-F", "FM"); }
    CommittedUploadReopen upload() const
    {
        CommittedUploadReopen u;
        u.hashScheme = QStringLiteral("chunk-merkle-v1");
        u.chunkCnt = 3;
        u.sourceNode = QStringLiteral("node-a");
        u.tenantKey = tenantKey(tenantId);
        u.taskId = QStringLiteral("T-F");
        u.fileId = QStringLiteral("FM");
        u.filePk = merklePk;
        u.finalPath = finalPath();
        return u;
    }
    QString merkleState()
    {
        // File status, task status and the number of finished chunks in one text: RR3 is the
        // untouched start, and WW2 is a reopened upload that lacks one chunk.
        return value("SELECT f.status || t.status || f.chunk_fin_cnt FROM task_file f JOIN task t ON t.id=f.task_pk "
                     "WHERE f.id=?",
                     {merklePk})
            .toString();
    }

    // Set when the fixture is constructed, so SetUp can cut it into chunks. Its length has to stay
    // equal to the size stored for FM.
    QByteArray content = QByteArrayLiteral("0123456789");
    qint64 merklePk = 0;
};

TEST_F(ReopenTest, IntactChunksAreNotReopenedAndAWholeFileNeverIs)
{
    VyrnTaskService service(cfg, conn());
    EXPECT_FALSE(service.reopenCommittedUpload(upload(), QStringLiteral("hash_failed")));
    EXPECT_EQ(merkleState(), QStringLiteral("RR3"));
    EXPECT_TRUE(QFileInfo::exists(finalPath()));

    // With a chunk now really missing, only the hash scheme can hold the reopen back: without
    // verified chunks to keep, a whole-file upload is never reopened.
    QFile::remove(chunk(1));
    CommittedUploadReopen whole = upload();
    whole.hashScheme = QStringLiteral("whole-sha256-v0");
    EXPECT_FALSE(service.reopenCommittedUpload(whole, QStringLiteral("hash_failed")));
    EXPECT_EQ(merkleState(), QStringLiteral("RR3"));
}

TEST_F(ReopenTest, AMissingChunkReopensTheUploadAndDeletesTheMergedFile)
{
    QFile::remove(chunk(1));
    EXPECT_TRUE(VyrnTaskService(cfg, conn()).reopenCommittedUpload(upload(), QStringLiteral("finalize_merge_failed")));
    // The file and the task both go back to W, and the count falls from 3 to 2, so only the lost
    // chunk has to be sent again.
    EXPECT_EQ(merkleState(), QStringLiteral("WW2"));
    EXPECT_FALSE(QFileInfo::exists(finalPath()));
    // The manifest stays committed, since the chunk hashes agreed on are still valid for the chunk
    // that is sent again.
    EXPECT_EQ(value("SELECT manifest_state FROM task_file WHERE id=?", {merklePk}).toString(),
              QStringLiteral("committed"));
    // A reopened upload is not a failed one, so no failure event may appear.
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_event WHERE event_type='file.finalize_failed'"), 0);
}

TEST_F(ReopenTest, AStateConflictIsQuietlyNoReopen)
{
    QFile::remove(chunk(1));
    // The chunk is missing as before, but a verified manifest no longer fits a reopen. The call
    // must return false without changing a row.
    ASSERT_EQ(exec("UPDATE task_file SET manifest_state='verified' WHERE id=?", {merklePk}), QString());
    EXPECT_FALSE(VyrnTaskService(cfg, conn()).reopenCommittedUpload(upload(), QStringLiteral("hash_failed")));
    EXPECT_EQ(merkleState(), QStringLiteral("RR3"));
    // The merged file survives, which shows that it is deleted only when the reopen takes effect
    // in the database.
    EXPECT_TRUE(QFileInfo::exists(finalPath()));
}

}  // namespace
