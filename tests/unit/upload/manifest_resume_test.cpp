// Resume of a committed manifest: which chunks it lists, what the reopen gives back and resets, and the states
// and races in which it must refuse without writing.
#include "upload_fixture.h"

#include "task/vyrn_lifecycle_status.h"
#include "upload/vyrn_chunk_verify.h"
#include "upload/vyrn_manifest_resume.h"

#include <QFile>
#include <QJsonArray>

using namespace upload_test;

namespace {

// 18 bytes in chunks of 4 (the last one 2), committed and fully acknowledged, with a reservation that consumed
// the 18 bytes of a 100-byte grant.
class ResumeTest : public UploadDbTest {
protected:
    void SetUp() override
    {
        // The base SetUp goes first because it opens the database that the builders below write
        // into.
        UploadDbTest::SetUp();
        content = patternBytes(18, 11);
        // Fills in both keys. It must run before addReservation, which stores the id R1 in the
        // task row that taskPk names.
        committedFile(&taskPk, &filePk, content, 4);
        addReservation(taskPk, QStringLiteral("R1"), 100, 18, 82);
    }
    void TearDown() override
    {
        // The hook is set through a free function and so outlives the fixture object, while the
        // lambdas given to it capture locals of the test body by reference. Left in place, it
        // would run in a later test on variables that no longer exist.
        setResumeBeforeTransactionHookForTesting({});
        UploadDbTest::TearDown();
    }

    // Runs the call under test with the real task callback, reopenTaskForResumedFile. An empty
    // path list stands for "the file's own paths", so a test cannot pass a truly empty list
    // through here. In the cases below, mode 0 refuses a file whose finalize_started_at is set,
    // while mode 1 reopens it.
    bool resume(QJsonObject* out, QString* err, int mode = 0, const QStringList& paths = QStringList())
    {
        *out = QJsonObject{{"stale", true}};
        return resumeCommittedManifest(config_, conn(), filePk, paths.isEmpty() ? chunkPaths(filePk) : paths, out,
                                       err, mode, reopenTaskForResumedFile);
    }
    // Consumed and reserved bytes as "18/82". The row is looked up by the fixed id R1, not through
    // the task, so it still shows that row after a test has given the task another id or none.
    QString reservation()
    {
        return value("SELECT consumed_bytes || '/' || reserved_bytes FROM storage_reservation WHERE reservation_id='R1'")
            .toString();
    }
    // Size, manifest state and version of the chunk artifact, for example "18/committed/1". Tests
    // that care about part of it cut it with section('/').
    QString artifact()
    {
        return value("SELECT physical_size || '/' || manifest_state || '/' || version FROM content_artifact "
                     "WHERE file_pk=? AND artifact_type='chunk'",
                     {filePk})
            .toString();
    }
    // One string in the order file status, task status, finished count, bitmap in hex, error code,
    // finalize start. "RR51F--" reads: file R, task R, 5 chunks, bitmap 0x1F (bits 0 to 4), no
    // error, no claim. COALESCE is needed because || with a NULL operand would turn the whole
    // string into NULL.
    QString states()
    {
        return value("SELECT f.status || t.status || f.chunk_fin_cnt || hex(f.chunk_bitmap) || "
                     "COALESCE(f.error_code,'-') || COALESCE(f.finalize_started_at,'-') FROM task_file f "
                     "JOIN task t ON t.id=f.task_pk WHERE f.id=?",
                     {filePk})
            .toString();
    }
    // Chunk 0 gone, a resume either reopens it (file and task back to W) or refuses and leaves the file as it was.
    void expectReopenedOrUntouched(bool ok, const QJsonObject& out, const QString& before)
    {
        if (ok) {
            EXPECT_EQ(out.value("missingChunks").toArray(), (QJsonArray{0}));
            EXPECT_EQ(states().left(2), QStringLiteral("WW"));
        } else {
            EXPECT_TRUE(out.isEmpty());
            EXPECT_EQ(snapshot(filePk), before);
        }
    }
    // Changes the content of a chunk but not its length, so that a size check alone cannot notice
    // it. XOR with a non-zero value is certain to change the byte.
    void alter(int index)
    {
        QFile f(chunkPath(filePk, index));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        QByteArray bytes = f.readAll();
        bytes[0] = char(bytes.at(0) ^ 0x5a);
        // readAll leaves the position at the end of the file. Without the seek the bytes would be
        // appended and the chunk would double in size.
        ASSERT_TRUE(f.seek(0));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }

    // Kept so that tests can compute the expected chunk hashes from the original bytes, not from
    // files they have damaged.
    QByteArray content;
    qint64 taskPk = 0;
    // The helpers above read this member at call time, so assigning another key redirects all of
    // them.
    qint64 filePk = 0;
};

TEST_F(ResumeTest, IntactChunksListNothingAndWriteNothing)
{
    const QString before = snapshot(filePk);
    QJsonObject out;
    QString err;
    ASSERT_TRUE(resume(&out, &err)) << err.toStdString();
    // The whole object is compared, so an extra or absent key fails as well. With no chunk
    // missing, the file and task also stay in R: a resume reopens only when there is something to
    // send again.
    EXPECT_EQ(out, (QJsonObject{{"hashScheme", "chunk-merkle-v1"},
                                {"manifestState", "committed"},
                                {"chunkSize", 4},
                                {"chunkCnt", 5},
                                {"chunkFinCnt", 5},
                                {"missingChunks", QJsonArray()},
                                {"expectedChunks", QJsonArray()}}));
    EXPECT_EQ(snapshot(filePk), before);
}

TEST_F(ResumeTest, WithoutTheTaskReopenNothingIsReadOrWritten)
{
    // With a chunk gone there is something to reopen, so the refusal comes from the empty callback
    // and not from a lack of work.
    ASSERT_TRUE(QFile::remove(chunkPath(filePk, 1)));
    const QString before = snapshot(filePk);
    QJsonObject out{{"stale", true}};
    QString err;
    // Called directly because the resume() helper always supplies the callback.
    EXPECT_FALSE(resumeCommittedManifest(config_, conn(), filePk, chunkPaths(filePk), &out, &err, 0, {}));
    EXPECT_EQ(err, QStringLiteral("resume_task_reopen_missing"));
    EXPECT_EQ(out, QJsonObject());
    EXPECT_EQ(snapshot(filePk), before);
}

TEST_F(ResumeTest, ADeletedAndAnAlteredChunkAreReopenedAndTheirBytesGivenBackOnce)
{
    config_.storage.admissionEnabled = true;
    ASSERT_TRUE(QFile::remove(chunkPath(filePk, 1)));
    alter(4);  // right size, other content
    ASSERT_EQ(states(), QStringLiteral("RR51F--"));
    // Sets an error code on a file still in R, so that the "--" expected after the resume proves
    // that the code was cleared.
    ASSERT_EQ(exec("UPDATE task_file SET error_code='hash_failed' WHERE id=?", {filePk}), QString());
    EXPECT_EQ(artifact(), QStringLiteral("18/committed/1"));

    QJsonObject out;
    QString err;
    ASSERT_TRUE(resume(&out, &err)) << err.toStdString();
    // Chunk i starts at byte i * 4: chunk 1 is bytes 4 to 7, and chunk 4 is the 2-byte tail, bytes
    // 16 and 17. The hashes are those of the committed content, so for the altered chunk the
    // client is told what it should send, not what is on disk.
    const QJsonArray expected{
        QJsonObject{{"chunkIdx", 1}, {"chunkLength", 4}, {"chunkSha256", sha256Hex(content.mid(4, 4))}},
        QJsonObject{{"chunkIdx", 4}, {"chunkLength", 2}, {"chunkSha256", sha256Hex(content.mid(16, 2))}}};
    EXPECT_EQ(out.value("missingChunks").toArray(), (QJsonArray{1, 4}));
    EXPECT_EQ(out.value("expectedChunks").toArray(), expected);
    EXPECT_EQ(out.value("chunkFinCnt").toInt(), 3);
    EXPECT_EQ(states(), QStringLiteral("WW30D--"));  // bits 1 and 4 cleared: 0b01101 = 0x0D
    // Chunks 1 and 4 hold 4 + 2 = 6 bytes: consumed goes from 18 to 12 and reserved from 82 to 88,
    // so the sum stays at the 100 granted. The artifact below shrinks by the same 6.
    EXPECT_EQ(reservation(), QStringLiteral("12/88"));
    EXPECT_EQ(artifact(), QStringLiteral("12/building/2"));
    // The leaf rows stay and lose just their verification columns. Later resumes still need the
    // committed hash and length in them.
    EXPECT_EQ(value("SELECT group_concat(chunk_idx, ',') FROM task_file_chunk_hash WHERE file_pk=? AND "
                    "verified_sha256 IS NULL AND verified_at IS NULL ORDER BY chunk_idx",
                    {filePk})
                  .toString(),
              QStringLiteral("1,4"));
    // Starts as true so that the false expected next has to come from the call.
    bool verified = true;
    ASSERT_TRUE(isChunkVerified(conn(), filePk, 1, &verified, &err));
    EXPECT_FALSE(verified);
    ASSERT_TRUE(isChunkVerified(conn(), filePk, 0, &verified, &err));
    EXPECT_TRUE(verified);

    // A second resume lists the same chunks and gives nothing back.
    QJsonObject again;
    ASSERT_TRUE(resume(&again, &err)) << err.toStdString();
    EXPECT_EQ(again.value("missingChunks").toArray(), (QJsonArray{1, 4}));
    EXPECT_EQ(again.value("expectedChunks").toArray(), expected);
    EXPECT_EQ(reservation(), QStringLiteral("12/88"));
    // The version is cut off here: this step fixes the size and state after a repeated resume, not
    // the version number.
    EXPECT_EQ(artifact().section('/', 0, 1), QStringLiteral("12/building"));
    EXPECT_EQ(states(), QStringLiteral("WW30D--"));

    // Re-uploaded and acknowledged again, the chunk is received once more.
    writeChunks(filePk, content);
    ASSERT_TRUE(ack(filePk, 1, 4, sha256Hex(content.mid(4, 4)), &err)) << err.toStdString();
    ASSERT_TRUE(isChunkVerified(conn(), filePk, 1, &verified, &err));
    EXPECT_TRUE(verified);
}

// One row per way a task can refer to a reservation. Chunk 0 is removed each time, so 4 bytes are
// at stake: 18/82 becomes 14/86 where they are given back, and the artifact goes from 18 to 14
// where the file is reopened.
struct ReservationCase {
    // Becomes the suffix of the generated test name, so it must be unique in the suite and made of
    // letters, digits or underscores.
    const char* name;
    bool admissionEnabled;
    QVariant reservationId;  // null: the task keeps no id
    bool ok;
    const char* code;
    const char* reservationAfter;
    const char* artifactSizeAfter;
};

class ResumeReservation : public ResumeTest, public ::testing::WithParamInterface<ReservationCase> {};

TEST_P(ResumeReservation, GivesBackWhatTheTaskHolds)
{
    const ReservationCase& c = GetParam();
    config_.storage.admissionEnabled = c.admissionEnabled;
    // Changes only the id in the task. The R1 row remains active in the table, so an unchanged
    // 18/82 shows that a reservation the task does not name is left alone.
    ASSERT_EQ(exec("UPDATE task SET storage_reservation_id=? WHERE id=?", {c.reservationId, taskPk}), QString());
    ASSERT_TRUE(QFile::remove(chunkPath(filePk, 0)));
    const QString before = snapshot(filePk);
    QJsonObject out;
    QString err;
    EXPECT_EQ(resume(&out, &err), c.ok) << err.toStdString();
    EXPECT_EQ(err, QString::fromLatin1(c.code));
    EXPECT_EQ(reservation(), QString::fromLatin1(c.reservationAfter));
    EXPECT_EQ(artifact().section('/', 0, 0), QString::fromLatin1(c.artifactSizeAfter));
    expectReopenedOrUntouched(c.ok, out, before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResumeReservation,
    ::testing::Values(
        ReservationCase{"ActiveReservation", true, QStringLiteral("R1"), true, "", "14/86", "14"},
        ReservationCase{"AdmissionDisabledMarker", true, QStringLiteral("admission-disabled"), true, "", "18/82", "14"},
        // With admission off nothing was reserved, but the acknowledgements grew the chunk artifact all the same.
        ReservationCase{"NoIdWithAdmissionOff", false, QVariant(QMetaType::fromType<QString>()), true, "", "18/82",
                        "14"},
        ReservationCase{"EmptyIdWithAdmissionOff", false, QStringLiteral(""), true, "", "18/82", "14"},
        // No reservation the upload route could renew: a state of the task, not a storage refusal.
        ReservationCase{"NoIdWithAdmissionOn", true, QVariant(QMetaType::fromType<QString>()), false,
                        "resume_task_reservation_missing", "18/82", "18"},
        ReservationCase{"UnknownReservation", true, QStringLiteral("R9"), false, "resume_task_reservation_missing",
                        "18/82", "18"}),
    [](const ::testing::TestParamInfo<ReservationCase>& info) { return std::string(info.param.name); });

// Chunk 0 needs 4 bytes taken back. The first two cases make that impossible in the reservation: 3
// consumed bytes are fewer than 4, and 97 reserved plus 4 would be 101 of a 100-byte grant. The
// last two do it in the artifact: a size of 3 is below 4, and a deleted artifact does not count
// even at its full size of 18.
TEST_F(ResumeTest, AReservationThatCannotTakeTheBytesBackOrAMissingArtifactRefuses)
{
    config_.storage.admissionEnabled = true;
    ASSERT_TRUE(QFile::remove(chunkPath(filePk, 0)));
    QJsonObject out;
    QString err;
    struct Case {
        const char* sql;
        const char* code;
    };
    for (const Case& c : {Case{"UPDATE storage_reservation SET consumed_bytes=3, reserved_bytes=82", "storage_reservation_insufficient"},
                          Case{"UPDATE storage_reservation SET consumed_bytes=18, reserved_bytes=97", "storage_reservation_insufficient"},
                          Case{"UPDATE content_artifact SET physical_size=3", "storage_metadata_unavailable"},
                          Case{"UPDATE content_artifact SET physical_size=18, state='deleted'", "storage_metadata_unavailable"}}) {
        // A refusal writes nothing, so the values set by the previous case are still there. Both
        // tables are put back to their good state, or a later case could fail for an earlier
        // case's reason.
        ASSERT_EQ(exec("UPDATE storage_reservation SET state='active', consumed_bytes=18, reserved_bytes=82"),
                  QString());
        ASSERT_EQ(exec("UPDATE content_artifact SET physical_size=18, state='staging'"), QString());
        ASSERT_EQ(exec(QString::fromLatin1(c.sql)), QString());
        const QString before = snapshot(filePk);
        EXPECT_FALSE(resume(&out, &err)) << c.sql;
        EXPECT_EQ(err, QString::fromLatin1(c.code)) << c.sql;
        EXPECT_EQ(snapshot(filePk), before) << c.sql;
    }
}

// A reservation that has ended (released when the task failed, or expired) has nothing to take the bytes back: the
// file is reopened all the same, the ended row is left as it is, and the upload route renews the reservation for the
// chunks sent again. A reservation id with only rows of another role is no reservation of the data at all.
struct EndedReservationCase {
    const char* name;
    // Run without bound values, before the chunk is removed and the snapshot taken.
    const char* sql;
    bool ok;
    const char* code;
    const char* reservationAfter;
};

class ResumeEndedReservation : public ResumeTest, public ::testing::WithParamInterface<EndedReservationCase> {};

TEST_P(ResumeEndedReservation, ReopensUnlessNoReservationCouldServeTheChunks)
{
    // Released and Expired reopen with R1 still at 18/82, whereas ActiveButShort has the same kind
    // of row but refuses: the consumed bytes matter only while the reservation is active.
    const EndedReservationCase& c = GetParam();
    config_.storage.admissionEnabled = true;
    ASSERT_EQ(exec(QString::fromLatin1(c.sql)), QString());
    ASSERT_TRUE(QFile::remove(chunkPath(filePk, 0)));
    const QString before = snapshot(filePk);
    QJsonObject out;
    QString err;
    EXPECT_EQ(resume(&out, &err), c.ok) << err.toStdString();
    EXPECT_EQ(err, QString::fromLatin1(c.code));
    EXPECT_EQ(reservation(), QString::fromLatin1(c.reservationAfter));
    expectReopenedOrUntouched(c.ok, out, before);
    if (c.ok) {
        // The artifact gives up the 4 bytes of chunk 0 (18 - 4 = 14) even when the ended
        // reservation keeps its 18 consumed. The two figures are therefore allowed to differ after
        // such a resume.
        EXPECT_EQ(artifact().section('/', 0, 0), QStringLiteral("14"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResumeEndedReservation,
    ::testing::Values(
        EndedReservationCase{"Released", "UPDATE storage_reservation SET state='released'", true, "", "18/82"},
        EndedReservationCase{"Expired", "UPDATE storage_reservation SET state='expired'", true, "", "18/82"},
        EndedReservationCase{"OnlyAnotherRole", "UPDATE storage_reservation SET volume_role='archive'", false,
                             "resume_task_reservation_missing", "18/82"},
        EndedReservationCase{"ActiveButShort", "UPDATE storage_reservation SET consumed_bytes=3", false,
                             "storage_reservation_insufficient", "3/82"}),
    [](const ::testing::TestParamInfo<EndedReservationCase>& info) { return std::string(info.param.name); });

struct StateCase {
    const char* name;
    const char* sql;  // bound to the file key; %1 names the task row in SQL that changes the task
    // Removes chunk 2. When false, all five chunk files are intact, and a refusal rests on the
    // database rows alone.
    bool deleteChunk;
    // Passed on to the resume unchanged; compare the two ClaimedFile cases, which differ in
    // nothing else but the outcome.
    int mode;
    bool ok;
    const char* code;
};

class ResumeStates : public ResumeTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(ResumeStates, GateAndConsistencyChecks)
{
    const StateCase& c = GetParam();
    // An empty string means no change to the rows. Any other statement needs exactly one
    // placeholder, since the file key is bound to it.
    if (c.sql[0]) {
        ASSERT_EQ(exec(QString::fromLatin1(c.sql), {filePk}), QString());
    }
    if (c.deleteChunk) {
        ASSERT_TRUE(QFile::remove(chunkPath(filePk, 2)));
    }
    const QString before = snapshot(filePk);
    QJsonObject out;
    QString err;
    EXPECT_EQ(resume(&out, &err, c.mode), c.ok) << err.toStdString();
    EXPECT_EQ(err, QString::fromLatin1(c.code));
    if (c.ok) {
        EXPECT_EQ(states().left(2), QStringLiteral("WW"));
        // A reopened file must drop its finalize claim and its error. In ClaimedFileForFinalize
        // the start time 5 has to become NULL, or the file would wait for chunks while still
        // claimed.
        EXPECT_EQ(value("SELECT finalize_started_at IS NULL AND error_code IS NULL FROM task_file WHERE id=?", {filePk})
                      .toInt(),
                  1);
    } else {
        EXPECT_TRUE(out.isEmpty());
        EXPECT_EQ(snapshot(filePk), before);
    }
}

// A failed file reopens only if a chunk is missing. The manifest cases need bitmap and leaves to
// agree chunk by chunk, where bit i stands for chunk i: x'17' is 0b10111, so bit 3 is clear while
// leaf 3 is verified. Likewise the last leaf must have length 18 - 16 = 2, not 3, and five chunks
// need at least one bitmap byte. These disagreements refuse even with every chunk file present.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResumeStates,
    ::testing::Values(
        StateCase{"FailedFileWithNothingMissing", "UPDATE task_file SET status='E', error_code='hash_failed' WHERE id=?",
                  false, 0, false, "state_conflict"},
        StateCase{"FailedFileWithAChunkMissing", "UPDATE task_file SET status='E', error_code='hash_failed' WHERE id=?",
                  true, 0, true, ""},
        StateCase{"ClaimedFileForAClient", "UPDATE task_file SET finalize_started_at=5 WHERE id=?", true, 0, false,
                  "state_conflict"},
        StateCase{"ClaimedFileForFinalize", "UPDATE task_file SET finalize_started_at=5 WHERE id=?", true, 1, true, ""},
        StateCase{"WaitingFile", "UPDATE task_file SET status='W' WHERE id=?", true, 0, true, ""},
        StateCase{"FinishedFile", "UPDATE task_file SET finished_at=5 WHERE id=?", true, 1, false, "state_conflict"},
        StateCase{"FinalizedStatus", "UPDATE task_file SET status='F' WHERE id=?", true, 1, false, "state_conflict"},
        StateCase{"VerifiedManifest", "UPDATE task_file SET manifest_state='verified' WHERE id=?", true, 1, false,
                  "state_conflict"},
        StateCase{"BuildingManifest", "UPDATE task_file SET manifest_state='building' WHERE id=?", true, 1, false,
                  "resume_manifest_not_committed"},
        StateCase{"BitWithoutVerifiedHash",
                  "UPDATE task_file_chunk_hash SET verified_sha256=NULL WHERE file_pk=? AND chunk_idx=3", false, 0,
                  false, "manifest_incomplete"},
        StateCase{"VerifiedHashWithoutBit", "UPDATE task_file SET chunk_bitmap=x'17' WHERE id=?", false, 0, false,
                  "manifest_incomplete"},
        StateCase{"LeafMissing", "DELETE FROM task_file_chunk_hash WHERE file_pk=? AND chunk_idx=4", false, 0, false,
                  "manifest_incomplete"},
        StateCase{"LeafOfAnotherLength",
                  "UPDATE task_file_chunk_hash SET chunk_length=3 WHERE file_pk=? AND chunk_idx=4", false, 0, false,
                  "manifest_incomplete"},
        StateCase{"BitmapTooShort", "UPDATE task_file SET chunk_bitmap=x'' WHERE id=?", false, 0, false,
                  "bad_chunk_bitmap"},
        StateCase{"WholeFileScheme",
                  "UPDATE task_file SET hash_scheme='whole-sha256-v0', manifest_state='legacy' WHERE id=?", false, 0,
                  false, "hash_scheme_fields_conflict"}),
    [](const ::testing::TestParamInfo<StateCase>& info) { return std::string(info.param.name); });

TEST_F(ResumeTest, PathListAndFileKeyMustFit)
{
    QJsonObject out;
    QString err;
    QStringList paths = chunkPaths(filePk);
    // Four paths for five chunks. The list must stay non-empty, because resume() replaces an empty
    // one with the full set.
    paths.removeLast();
    EXPECT_FALSE(resume(&out, &err, 0, paths));
    EXPECT_EQ(err, QStringLiteral("bad_chunk_bitmap"));
    // A key without a row. The five dummy paths are passed explicitly so that resume() does not
    // ask chunkPaths about that key.
    filePk = 987654;
    EXPECT_FALSE(resume(&out, &err, 0, QStringList(5, QStringLiteral("x"))));
    EXPECT_EQ(err, QStringLiteral("not_found"));
}

TEST_F(ResumeTest, ATaskCancelledBetweenTheReadsAndTheTransactionIsLeftAlone)
{
    // A missing chunk gives the resume something to write, which is what takes it as far as the
    // transaction and the hook.
    ASSERT_TRUE(QFile::remove(chunkPath(filePk, 3)));
    QString before;
    // The hook stands in for another writer that commits after the resume has read its rows. The
    // snapshot is taken inside it, after the cancellation, so the final comparison covers only
    // what the resume itself did.
    setResumeBeforeTransactionHookForTesting([&] {
        ASSERT_EQ(exec("UPDATE task SET status='C', cancelled_at=77 WHERE id=?", {taskPk}), QString());
        before = snapshot(filePk);
    });
    QJsonObject out;
    QString err;
    EXPECT_FALSE(resume(&out, &err));
    EXPECT_EQ(err, QStringLiteral("state_conflict"));
    // An empty string here means that the hook did not run or stopped at its own assertion, which
    // returns from the lambda and not from the test.
    ASSERT_FALSE(before.isEmpty());
    EXPECT_EQ(snapshot(filePk), before);
    EXPECT_EQ(reservation(), QStringLiteral("18/82"));
}

TEST_F(ResumeTest, AFileThatChangedStateBetweenTheReadsAndTheTransactionIsLeftAlone)
{
    ASSERT_TRUE(QFile::remove(chunkPath(filePk, 3)));
    QString before;
    // The same claim is refused in ClaimedFileForAClient when it is there from the start. Here the
    // first reads still see an unclaimed file, so the refusal depends on testing the state again
    // once the transaction begins.
    setResumeBeforeTransactionHookForTesting([&] {
        ASSERT_EQ(exec("UPDATE task_file SET finalize_started_at=9 WHERE id=?", {filePk}), QString());
        before = snapshot(filePk);
    });
    QJsonObject out;
    QString err;
    EXPECT_FALSE(resume(&out, &err));
    EXPECT_EQ(err, QStringLiteral("state_conflict"));
    EXPECT_EQ(snapshot(filePk), before);
}

// A file reopened while another file of its task has failed: the reopened file waits for its chunks, and the task
// stays failed for its retry instead of waiting with a failed file nobody takes up again.
TEST_F(ResumeTest, AFileReopenedBesideAFailedOneLeavesItsTaskFailed)
{
    // The sibling uses the whole-file scheme and its own error code, so any change to it by the
    // resume of the first file would show.
    const qint64 sibling = addFile(taskPk, 8, 4, QStringLiteral("whole-sha256-v0"),
                                   {{"status", "E"}, {"error_code", "antivirus_scan_failed"}});
    ASSERT_EQ(exec("UPDATE task SET status='E', error_code='antivirus_scan_failed' WHERE id=?", {taskPk}), QString());
    ASSERT_TRUE(QFile::remove(chunkPath(filePk, 3)));
    QJsonObject out;
    QString err;
    ASSERT_TRUE(resume(&out, &err)) << err.toStdString();
    EXPECT_EQ(out.value("missingChunks").toArray(), (QJsonArray{3}));
    // File W, task E: the usual outcome is "WW", so the task's new status depends on its other
    // files and not just on the one reopened.
    EXPECT_EQ(states().left(2), QStringLiteral("WE"));
    EXPECT_EQ(value("SELECT status || '|' || error_code FROM task_file WHERE id=?", {sibling}).toString(),
              QStringLiteral("E|antivirus_scan_failed"));
    // The task's error code must survive along with its status, since it still describes the
    // sibling's failure.
    EXPECT_EQ(value("SELECT error_code FROM task WHERE id=?", {taskPk}).toString(),
              QStringLiteral("antivirus_scan_failed"));
}

}  // namespace
