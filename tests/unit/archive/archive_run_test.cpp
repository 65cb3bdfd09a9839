// The archive run of a task: which tasks it leaves alone, which files it skips, and the road of each archived file
// from its source (plain final, capture, rebuilt from the encrypted copy, or an existing archive copy) to its
// artifact, reference, lease, reservation, clean-up and record.
#include "archive_source_fixture.h"

#include "storage/vyrn_content_ledger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

namespace
{

// Seeds tasks through the fixture, runs archiveSuccessfulTaskIfNeeded on them and reads the
// outcome back from the database and the disk. The usual path is addStored or addEncrypted, then
// queued() for a clean scan and a queued record, then run(), then record() and artifact() for the
// checks. The bool and error code of a run are compared with the stored row, because a skipped or
// ignored task also returns true. Changes to the policy, to config_ or to the copy platform hold
// for the rest of a test, so the order of set-up steps matters.
class ArchiveRunTest : public ArchiveSourceTest
{
  protected:
    // The pacer is installed through a static call and does not belong to the fixture object, so
    // one left in place would refuse copies in later tests. Clearing it here also covers a test
    // that ended early on a failed ASSERT.
    void TearDown() override
    {
        ArchivePacing::setPacerForTesting({});
        ArchiveSourceTest::TearDown();
    }
    // The default trigger matters: a "background" run does not rebuild a missing source from the
    // encrypted copy unless the record already carries archive_source_missing, while "retry" does.
    bool run(qint64 taskPk, QString* err, const QString& trigger = QStringLiteral("background"))
    {
        return archive().archiveSuccessfulTaskIfNeeded(taskPk, trigger, err);
    }
    QVariantMap record(const StoredArchiveFile& f)
    {
        return row(QStringLiteral("SELECT * FROM file_archive_record WHERE file_pk=?"), {f.filePk});
    }
    // A file can own several artifacts of one type, for example an abandoned one from a failed run
    // and a verified one from the retry. Sorting by descending id puts the latest attempt first.
    QVariantMap artifact(const StoredArchiveFile& f, const QString& type)
    {
        return row(
            QStringLiteral("SELECT * FROM content_artifact WHERE artifact_type=? AND file_pk=? ORDER BY id DESC"),
            {type, f.filePk});
    }
    // A file with a queued record and a clean scan, ready for a run.
    StoredArchiveFile queued(const StoredArchiveFile& f)
    {
        markClean(f);
        // An existing record only gets its status set back, so its error code, hashes and other
        // columns survive into the run. A new one is inserted only where none exists, which keeps
        // one record per file.
        if (count(QStringLiteral("SELECT COUNT(*) FROM file_archive_record WHERE file_pk=?"), {f.filePk}) == 0)
            addRecord(f.taskPk, f.filePk, QStringLiteral("queued"));
        else
            exec(QStringLiteral("UPDATE file_archive_record SET status='queued' WHERE file_pk=?"), {f.filePk});
        // Handing the argument back lets a test wrap addStored or addEncrypted in a single
        // expression.
        return f;
    }
    // Rebuilt plain copies pass through this directory below the archive root. Tests expect it to
    // hold no files once a run is over, whether the run succeeded or not.
    QString recoveryDir() const
    {
        return config_.archive.rootDir + QStringLiteral("/_recovery");
    }
};

// A task that is not ready is no error: the run returns true, leaves the record queued and writes
// no file. A caller therefore cannot tell "not yet" from "archived" by the return value.
TEST_F(ArchiveRunTest, TasksThatAreNotReadyAreLeftAlone)
{
    struct Case {
        const char* name;
        QVariantMap task;
    };
    // Each case overrides a single task field, so the decision can be traced to that field. The
    // last one lacks xfer_ack_at; the loop further down adds it to the same destination and the
    // file is archived.
    const QList<Case> cases{
        {"another node's task", {{"local_node", "node-b"}}},
        {"cancelled", {{"cancelled_at", 5}}},
        {"approval pending", {{"approval_status", "pending"}}},
        {"cross-node send not acknowledged", {{"dst_node", "node-b"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StoredArchiveFile f = queued(addStored(archiveTestBytes(100, 1), c.task));
        QString err;
        EXPECT_TRUE(run(f.taskPk, &err)) << err.toStdString();
        EXPECT_EQ(record(f).value("status").toString(), QStringLiteral("queued"));
        EXPECT_FALSE(QFileInfo::exists(archivePathOf(f)));
    }
    QString err;
    // A task key without a row gets the same treatment as a task that is not ready: true, not an
    // error.
    EXPECT_TRUE(run(999999, &err));

    // NULL approval counts as approved; an acknowledged cross-node send is archived.
    for (const QVariantMap& fields : {QVariantMap{{"approval_status", QVariant(QMetaType::fromType<QString>())}},
                                      QVariantMap{{"dst_node", "node-b"}, {"xfer_ack_at", 9}}}) {
        const StoredArchiveFile f = queued(addStored(archiveTestBytes(100, 2), fields));
        EXPECT_TRUE(run(f.taskPk, &err)) << err.toStdString();
        EXPECT_EQ(record(f).value("status").toString(), QStringLiteral("success"));
    }
}

// The live file is judged by the current policy, the frozen one by its stored plan, and the two
// skips carry different codes. Skipping counts as a successful run in both cases.
TEST_F(ArchiveRunTest, FilesTheirPlanLeavesOutAreSkippedAndTheShareReleased)
{
    setPolicy(false);
    const StoredArchiveFile live = queued(addStored(archiveTestBytes(100, 3)));
    exec(QStringLiteral("UPDATE task SET storage_reservation_id='R-1' WHERE id=?"), {live.taskPk});
    // The task names the reservation and the reservation names the task. With its only file
    // skipped, the task has no more use for the space, so the whole reservation is released
    // without waiting for an archive copy.
    addReservation(QStringLiteral("R-1"), live.taskId, 5000);
    const StoredArchiveFile frozen = queued(addStored(archiveTestBytes(100, 4)));
    freeze(frozen.taskPk, frozen.filePk);
    QString err;
    EXPECT_TRUE(run(live.taskPk, &err)) << err.toStdString();
    EXPECT_TRUE(run(frozen.taskPk, &err)) << err.toStdString();
    EXPECT_EQ(record(live).value("status").toString(), QStringLiteral("skipped"));
    EXPECT_EQ(record(live).value("error_code").toString(), QStringLiteral("archive_policy_disabled"));
    EXPECT_EQ(record(frozen).value("error_code").toString(), QStringLiteral("archive_frozen_not_applicable"));
    // Joining the columns in SQL checks both at once. A NULL in either makes the whole expression
    // NULL, which reads as an empty string and fails the comparison.
    EXPECT_EQ(value(QStringLiteral("SELECT state || '/' || release_reason FROM storage_reservation WHERE "
                                   "reservation_id='R-1'"))
                  .toString(),
              QStringLiteral("released/archive_not_applicable"));
}

TEST_F(ArchiveRunTest, AClosedModuleSkipsWithItsReason)
{
    const StoredArchiveFile live = queued(addStored(archiveTestBytes(100, 5)));
    const StoredArchiveFile frozen = queued(addStored(archiveTestBytes(100, 6)));
    freeze(frozen.taskPk, frozen.filePk);
    // The root is cleared only after both files are stored and the second one is frozen, so that
    // plan dates from a time when the module was configured. The closed module still wins over
    // both the live policy and the frozen plan.
    config_.archive.rootDir.clear();
    QString err;
    EXPECT_TRUE(run(live.taskPk, &err)) << err.toStdString();
    EXPECT_TRUE(run(frozen.taskPk, &err)) << err.toStdString();
    for (const StoredArchiveFile& f : {live, frozen}) {
        const QVariantMap r = record(f);
        EXPECT_EQ(r.value("status").toString(), QStringLiteral("skipped"));
        EXPECT_EQ(r.value("error_code").toString(), QStringLiteral("module_config_missing"));
        EXPECT_EQ(r.value("error_message").toString(),
                  QStringLiteral("Archive module is not enabled for this enterprise"));
    }
    // Two runs each skip a file, yet a single module audit event is expected. The records, not the
    // audit trail, tell which files were skipped.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM module_audit_event WHERE event_type="
                                   "'archive.process.skipped'")),
              1);
    // The archive step of a frozen plan is closed as done even though the file was skipped, so the
    // file's processing does not stay open on a step that will not run.
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM task_security_processing WHERE file_pk=? AND "
                                   "step_key='archive'"),
                    {frozen.filePk})
                  .toString(),
              QStringLiteral("done"));
}

// The first file is fit for archiving and only the second has a broken plan. That the first stays
// queued shows that the plans of the task's files are settled before work on any of them starts.
TEST_F(ArchiveRunTest, APlanErrorStopsTheRunBeforeAnyRecordChanges)
{
    const StoredArchiveFile a = queued(addStored(archiveTestBytes(100, 7)));
    const qint64 second = addFile(a.taskPk, {{"size", 5}});
    addRecord(a.taskPk, second, QStringLiteral("queued"));
    freeze(a.taskPk, second);
    // Only the second file was frozen, so this takes the archive stage out of its plan and leaves
    // a plan that no longer says whether to archive.
    exec(QStringLiteral("DELETE FROM file_security_processing_plan_stage WHERE step_key='archive'"));
    QString err;
    EXPECT_FALSE(run(a.taskPk, &err));
    EXPECT_EQ(err, QStringLiteral("security_archive_plan_stage_missing"));
    EXPECT_EQ(record(a).value("status").toString(), QStringLiteral("queued"));
}

TEST_F(ArchiveRunTest, APlainFinalIsArchivedWithArtifactReferenceLeaseAndRecord)
{
    const StoredArchiveFile f = queued(addStored(archiveTestBytes(200000, 8)));
    QString err;
    ASSERT_TRUE(run(f.taskPk, &err)) << err.toStdString();
    EXPECT_EQ(archiveTestRead(archivePathOf(f)), f.bytes);

    const QVariantMap a = artifact(f, QStringLiteral("archive"));
    // The artifact carries two separate state columns, and both must have reached verified.
    EXPECT_EQ(a.value("manifest_state").toString() + "/" + a.value("state").toString(),
              QStringLiteral("verified/verified"));
    EXPECT_EQ(a.value("physical_size").toLongLong(), f.bytes.size());
    EXPECT_EQ(a.value("sha256").toString(), f.sha256);
    EXPECT_EQ(a.value("external_path").toString(), archivePathOf(f));

    const QVariantMap ref = row(QStringLiteral("SELECT * FROM content_reference WHERE reference_type='archive'"));
    // The reference key joins the textual task and file ids with a hyphen. The lease owner key
    // checked below joins the numeric row keys with a colon, so the two cannot be used for each
    // other.
    EXPECT_EQ(ref.value("reference_key").toString(), QStringLiteral("%1-%2").arg(f.taskId, f.fileId));
    // The archive reference belongs to no user, so a lookup by owner will not find it.
    EXPECT_TRUE(ref.value("owner_user_id").isNull());
    EXPECT_EQ(ref.value("active").toInt(), 1);
    // Comparing parsed objects keeps the check independent of key order and white space in the
    // stored text.
    EXPECT_EQ(QJsonDocument::fromJson(ref.value("policy_snapshot_json").toString().toUtf8()).object(),
              (QJsonObject{{"retention", "permanent"}}));

    // The lease row outlives the run as released, with its reason. Other tests rely on such rows
    // to tell whether a copy was made at all.
    EXPECT_EQ(value(QStringLiteral("SELECT state || '/' || release_reason || '/' || owner_key FROM processing_lease "
                                   "WHERE lease_type='archive' AND owner_type='archive_job'"))
                  .toString(),
              QStringLiteral("released/archive_operation_finished/%1:%2").arg(f.taskPk).arg(f.filePk));

    const QVariantMap r = record(f);
    EXPECT_EQ(r.value("status").toString(), QStringLiteral("success"));
    EXPECT_EQ(r.value("source_sha256").toString(), f.sha256);
    EXPECT_EQ(r.value("archive_sha256").toString(), f.sha256);
    // The record points at the very artifact read above, which ties the row, the ledger and the
    // file on disk together.
    EXPECT_EQ(r.value("archive_artifact_id").toLongLong(), a.value("id").toLongLong());
    EXPECT_EQ(r.value("source_final_path").toString(), f.finalPath);
    EXPECT_GT(r.value("archived_at").toLongLong(), 0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='archive_success'")), 1);
}

// Each case builds its own task in the shared database, and the loop applies the checks that its
// fields ask for. A new case therefore needs a trigger, an expected status, a code and the
// recovered flag, but seldom code of its own.
TEST_F(ArchiveRunTest, SourceSituations)
{
    // A code of "*scan" is a marker of this table and not an error code: it keeps the loop from
    // marking the file clean and replaces the exact code check by one on the message. The
    // recovered flag stands for a copy rebuilt from the encrypted file.
    struct Case {
        const char* name;
        std::function<StoredArchiveFile(ArchiveRunTest&)> make;
        QString trigger;
        QString status;
        QString code;
        bool recovered;
    };
    // With sha false the file is stored and captured without an expected hash. With spoil true the
    // capture is overwritten after it was taken.
    const auto capturedThenRemoved = [](ArchiveRunTest& t, bool sha, bool spoil) {
        const StoredArchiveFile f = t.addStored(archiveTestBytes(90000, 10), {}, true, sha);
        QString err;
        // The capture reads the plain final, so it has to come before the removal below. After
        // that the capture is the only plain source the run can find.
        EXPECT_TRUE(t.archive().captureArchiveSourceBeforePlainFinalRemoval(f.taskPk, f.filePk, f.finalPath,
                                                                            sha ? f.sha256 : QString(), &err))
            << err.toStdString();
        QFile::remove(f.finalPath);
        // The spoiled case has no expected hash from the upload, so the mismatch can only be
        // noticed against what was noted when the capture was taken.
        if (spoil)
            archiveTestWrite(t.capturePathOf(f), "replaced after the capture");
        return f;
    };
    // The same missing source fails under "background" and "finalize" but is rebuilt under "retry"
    // and "clone_delivery". A background run rebuilds it too once the record carries
    // archive_source_missing from an earlier run.
    const QList<Case> cases{
        {"final gone, capture agrees", [&](ArchiveRunTest& t) { return capturedThenRemoved(t, true, false); },
         "background", "success", "", false},
        {"capture content changed", [&](ArchiveRunTest& t) { return capturedThenRemoved(t, false, true); },
         "background", "failed", "archive_capture_hash_mismatch", false},
        {"no source, background", [](ArchiveRunTest& t) { return t.addEncrypted(archiveTestBytes(5000, 11)); },
         "background", "failed", "archive_source_missing", false},
        {"no source, finalize", [](ArchiveRunTest& t) { return t.addEncrypted(archiveTestBytes(5000, 12)); },
         "finalize", "failed", "archive_source_missing", false},
        {"no source, retry", [](ArchiveRunTest& t) { return t.addEncrypted(archiveTestBytes(5000, 13)); }, "retry",
         "success", "", true},
        {"no source, clone delivery", [](ArchiveRunTest& t) { return t.addEncrypted(archiveTestBytes(5000, 14)); },
         "clone_delivery", "success", "", true},
        {"no source, record already missing its source",
         [](ArchiveRunTest& t) {
             const StoredArchiveFile f = t.addEncrypted(archiveTestBytes(5000, 15));
             // The loop later changes only the status of this row. The error code stays, and it is
             // what lets a background run rebuild the file.
             t.addRecord(f.taskPk, f.filePk, "failed", {{"error_code", "archive_source_missing"}});
             return f;
         },
         "background", "success", "", true},
        {"no clean scan",
         [](ArchiveRunTest& t) {
             const StoredArchiveFile f = t.addStored(archiveTestBytes(500, 16));
             // Removes any scan row the set-up may have left. Together with the skipped markClean
             // in the loop, the run finds no verdict for the file.
             t.exec("DELETE FROM antivirus_scan_record WHERE file_pk=?", {f.filePk});
             return f;
         },
         "background", "failed", "*scan", false},
        {"no content object",
         [](ArchiveRunTest& t) {
             const StoredArchiveFile f = t.addStored(archiveTestBytes(500, 17));
             // The plain final is on disk and the scan is clean, so the missing link to the
             // content object is the single cause of the failure.
             t.exec("UPDATE task_file SET content_object_id=NULL WHERE id=?", {f.filePk});
             return f;
         },
         "background", "failed", "storage_metadata_unavailable", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoredArchiveFile f = c.make(*this);
        const bool scanned = c.code != QLatin1String("*scan");
        if (scanned)
            markClean(f);
        if (count(QStringLiteral("SELECT COUNT(*) FROM file_archive_record WHERE file_pk=?"), {f.filePk}) == 0)
            addRecord(f.taskPk, f.filePk, QStringLiteral("queued"));
        else if (c.recovered)
            exec(QStringLiteral("UPDATE file_archive_record SET status='queued' WHERE file_pk=?"), {f.filePk});
        else
            exec(QStringLiteral("UPDATE file_archive_record SET status='queued' WHERE file_pk=?"), {f.filePk});
        QString err;
        // Each task here has one file, so the result of the run must be true exactly when that
        // file's record ends in success.
        EXPECT_EQ(run(f.taskPk, &err, c.trigger), c.status == QLatin1String("success")) << err.toStdString();
        const QVariantMap r = record(f);
        EXPECT_EQ(r.value("status").toString(), c.status) << r.value("error_message").toString().toStdString();
        if (c.code == QLatin1String("*scan")) {
            EXPECT_FALSE(r.value("error_code").toString().isEmpty());
            EXPECT_EQ(r.value("error_message").toString(),
                      QStringLiteral("Archive blocked because the source file has not passed virus scan"));
        } else if (!c.code.isEmpty()) {
            EXPECT_EQ(r.value("error_code").toString(), c.code);
            // The code handed to the caller is the one stored in the record; details go to
            // error_message alone.
            EXPECT_EQ(err, c.code);
        }
        // For a missing source the message is not a sentence but the path of the plain final that
        // was looked for.
        if (c.code == QLatin1String("archive_source_missing")) {
            EXPECT_EQ(r.value("error_message").toString(), f.finalPath);
        }
        if (c.code == QLatin1String("storage_metadata_unavailable")) {
            EXPECT_EQ(r.value("error_message").toString(), QStringLiteral("Content object is missing"));
        }
        if (c.status == QLatin1String("success")) {
            EXPECT_EQ(archiveTestRead(archivePathOf(f)), f.bytes);
            EXPECT_EQ(r.value("archive_sha256").toString(), f.sha256);
        } else {
            // A failed run must leave nothing at the archive path, because a later run could take
            // such a file for a finished copy.
            EXPECT_FALSE(QFileInfo::exists(archivePathOf(f)));
            EXPECT_TRUE(r.value("archive_sha256").isNull() || c.code == QLatin1String("archive_capture_hash_mismatch"));
        }
        // A NULL recovered_at reads as 0, so this also proves that runs from a plain final or a
        // capture do not claim a recovery.
        EXPECT_EQ(r.value("recovered_at").toLongLong() > 0, c.recovered);
        if (c.recovered) {
            // The rebuilt plain copy is only a stepping stone: its file is gone after the run and
            // its artifact row stays behind as abandoned, not as staging.
            EXPECT_EQ(archiveTestFilesUnder(recoveryDir()), QStringList());
            const QVariantMap plain = artifact(f, QStringLiteral("plain"));
            EXPECT_EQ(plain.value("manifest_state").toString(), QStringLiteral("abandoned"));
            EXPECT_NE(plain.value("state").toString(), QStringLiteral("staging"));
        }
        // This block is tied to the case by its name, so a renamed case must be renamed here as
        // well, or the checks are passed over.
        if (c.name == QLatin1String("final gone, capture agrees")) {
            const QVariantMap cap = artifact(f, QStringLiteral("capture"));
            // Reclaimable once archived; the convergence after the record may already have reclaimed it.
            EXPECT_EQ(cap.value("manifest_state").toString(), QStringLiteral("verified"));
            EXPECT_TRUE(cap.value("state").toString() == QLatin1String("reclaimable") ||
                        cap.value("state").toString() == QLatin1String("deleted"))
                << cap.value("state").toString().toStdString();
            EXPECT_EQ(r.value("capture_sha256").toString(), r.value("source_sha256").toString());
        }
        // The query has no filter, so after every case it covers the leases of all earlier cases
        // too. Failed runs have to release theirs just like successful ones.
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM processing_lease WHERE state='active'")), 0);
    }
}

// Both files have a known hash. The copy that matches it is taken over, the other is replaced from
// the source, and both runs succeed.
TEST_F(ArchiveRunTest, AnExistingArchiveCopyIsAdoptedOnlyWhenItsHashIsExpected)
{
    const StoredArchiveFile same = queued(addStored(archiveTestBytes(3000, 18)));
    ASSERT_TRUE(archiveTestWrite(archivePathOf(same), same.bytes));
    const StoredArchiveFile other = queued(addStored(archiveTestBytes(3000, 19)));
    ASSERT_TRUE(archiveTestWrite(archivePathOf(other), "an older copy of something else"));
    QString err;
    ASSERT_TRUE(run(same.taskPk, &err)) << err.toStdString();
    ASSERT_TRUE(run(other.taskPk, &err)) << err.toStdString();

    EXPECT_EQ(record(same).value("status").toString(), QStringLiteral("success"));
    // Copying takes a lease under this owner key, so a count of 0 is what tells adoption from a
    // fresh copy of the same bytes.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM processing_lease WHERE owner_key=?"),
                    {QStringLiteral("%1:%2").arg(same.taskPk).arg(same.filePk)}),
              0)
        << "adopted without a lease";
    // An adopted copy gets the same verified artifact and archive reference as a copied one, so
    // nothing later has to treat it differently.
    EXPECT_EQ(artifact(same, QStringLiteral("archive")).value("state").toString(), QStringLiteral("verified"));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM content_reference WHERE reference_type='archive' AND "
                                   "reference_key=?"),
                    {QStringLiteral("%1-%2").arg(same.taskId, same.fileId)}),
              1);

    // The older content has been overwritten, and the one lease below confirms that a real copy
    // took place.
    EXPECT_EQ(archiveTestRead(archivePathOf(other)), other.bytes);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM processing_lease WHERE owner_key=?"),
                    {QStringLiteral("%1:%2").arg(other.taskPk).arg(other.filePk)}),
              1);
}

// A copy that fails its read-back after the commit must not stay at the archive path: without an expected hash
// the next run would adopt it.
TEST_F(ArchiveRunTest, AFailedVerificationRemovesTheCommittedCopy)
{
    const StoredArchiveFile f = queued(addStored(archiveTestBytes(40000, 20), {}, true, false));
    ArchiveCopyPlatform p;
    // The result has the length of a SHA-256 in hex but does not match the content. The copy
    // itself works and only the read-back after the commit disagrees.
    p.verifyHash = [](const QString&, QString*) { return QString(64, QLatin1Char('f')); };
    setArchiveCopyPlatformForTesting(p);
    QString err;
    EXPECT_FALSE(run(f.taskPk, &err));
    EXPECT_EQ(err, QStringLiteral("archive_hash_mismatch"));
    EXPECT_FALSE(QFileInfo::exists(archivePathOf(f)));
    // The record must not point at the rejected copy, while the artifact row is kept and marked
    // abandoned.
    EXPECT_TRUE(record(f).value("archive_artifact_id").isNull());
    EXPECT_EQ(artifact(f, QStringLiteral("archive")).value("manifest_state").toString(), QStringLiteral("abandoned"));

    setArchiveCopyPlatformForTesting({});
    // The record is not queued again by hand: the run picks it up as the failed one left it. The
    // plain final is still there, so this is an ordinary copy and not a recovery.
    ASSERT_TRUE(run(f.taskPk, &err, QStringLiteral("retry"))) << err.toStdString();
    EXPECT_EQ(record(f).value("status").toString(), QStringLiteral("success"));
    EXPECT_EQ(archiveTestRead(archivePathOf(f)), f.bytes);
}

TEST_F(ArchiveRunTest, OneFailedFileKeepsTheSharePlacesItsErrorAndLetsTheOthersFinish)
{
    const StoredArchiveFile a = queued(addStored(archiveTestBytes(1000, 21)));
    // The first file loses its only plain source, and a background run does not rebuild one, so it
    // is sure to fail with archive_source_missing.
    QFile::remove(a.finalPath);
    const qint64 bPk =
        addFile(a.taskPk, {{"size", 2000}, {"sha256_server", archiveTestSha256(archiveTestBytes(2000, 22))}});
    QString err;
    // Without this registration the second file would have no content object and would fail with
    // storage_metadata_unavailable.
    ASSERT_TRUE(VyrnContentLedgerService(config_, db_).registerTaskFileContent(a.taskPk, bPk, &err));
    // Starting from the first file keeps the shared task keys. The file's own keys, bytes and path
    // are replaced below.
    StoredArchiveFile b = a;
    b.filePk = bPk;
    b.fileId = value(QStringLiteral("SELECT file_id FROM task_file WHERE id=?"), {bPk}).toString();
    b.bytes = archiveTestBytes(2000, 22);
    b.finalPath = taskFinalPath(config_, QStringLiteral("node-a"), tenantKey(tenantId), b.taskId, b.fileId);
    ASSERT_TRUE(archiveTestWrite(b.finalPath, b.bytes));
    queued(b);
    exec(QStringLiteral("UPDATE task SET storage_reservation_id='R-2' WHERE id=?"), {a.taskPk});
    addReservation(QStringLiteral("R-2"), a.taskId, 1000000);

    // The run goes on after the first file fails and still returns false with that file's code, so
    // a false result does not mean that nothing was archived.
    EXPECT_FALSE(run(a.taskPk, &err));
    EXPECT_EQ(err, QStringLiteral("archive_source_missing"));
    EXPECT_EQ(record(a).value("status").toString(), QStringLiteral("failed"));
    EXPECT_EQ(record(b).value("status").toString(), QStringLiteral("success"));
    // Of the 1000000 reserved bytes only the 2000 of the finished file are consumed. The
    // reservation stays active because the failed file still needs its share.
    EXPECT_EQ(value(QStringLiteral("SELECT state || '/' || consumed_bytes FROM storage_reservation WHERE "
                                   "reservation_id='R-2'"))
                  .toString(),
              QStringLiteral("active/2000"));

    ASSERT_TRUE(archiveTestWrite(a.finalPath, a.bytes));
    exec(QStringLiteral("UPDATE file_archive_record SET status='queued' WHERE file_pk=?"), {a.filePk});
    ASSERT_TRUE(run(a.taskPk, &err)) << err.toStdString();
    // Once the last file is archived the reservation is released as archive_task_durable, a
    // different reason from the archive_not_applicable of a task whose files are skipped.
    EXPECT_EQ(value(QStringLiteral("SELECT state || '/' || release_reason FROM storage_reservation WHERE "
                                   "reservation_id='R-2'"))
                  .toString(),
              QStringLiteral("released/archive_task_durable"));
}

// A recovery writes the rebuilt plain copy beside the archive copy: the task's reservation serves only when it
// holds twice the file, and even then only the file's size is consumed from it. A reservation of just the size is
// left untouched (the run turns to a renewed or an own reservation instead).
TEST_F(ArchiveRunTest, ARecoveryNeedsTwiceTheSizeButConsumesTheSize)
{
    const qint64 size = 5000;
    struct Case {
        const char* name;
        qint64 reserved;
        bool served;
        const char* taskReservation;  // after the run: state/consumed
    };
    // For a file of 5000 bytes a recovery needs 10000. A reservation of 10000 serves, has 5000
    // consumed and is then released; one of 5000 is too small and stays active with 0 consumed.
    const QList<Case> cases{
        {"twice the size", 2 * size, true, "released/5000"},
        {"just the size", size, false, "active/0"},
    };
    int seed = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The seed grows with each case, giving 41 and then 42, so contents and reservation ids
        // differ between the cases.
        const StoredArchiveFile f = queued(addEncrypted(archiveTestBytes(size, ++seed)));
        markClean(f);
        const QString reservationId = QStringLiteral("R-rec-%1").arg(seed);
        exec(QStringLiteral("UPDATE task SET storage_reservation_id=? WHERE id=?"), {reservationId, f.taskPk});
        addReservation(reservationId, f.taskId, c.reserved);
        QString err;
        const bool ok = run(f.taskPk, &err, QStringLiteral("retry"));
        EXPECT_EQ(value(QStringLiteral("SELECT state || '/' || consumed_bytes FROM storage_reservation WHERE "
                                       "reservation_id=?"),
                        {reservationId})
                      .toString(),
                  QString::fromLatin1(c.taskReservation));
        if (c.served) {
            ASSERT_TRUE(ok) << err.toStdString();
            EXPECT_GT(record(f).value("recovered_at").toLongLong(), 0);
            EXPECT_EQ(archiveTestRead(archivePathOf(f)), f.bytes);
        } else if (!ok) {
            // With the small reservation the run may succeed or fail, as that depends on what
            // other space it obtains. If it fails, the reason has to be a storage code.
            EXPECT_TRUE(err.startsWith(QLatin1String("storage_"))) << err.toStdString();
        }
        EXPECT_EQ(archiveTestFilesUnder(recoveryDir()), QStringList());
    }
}

TEST_F(ArchiveRunTest, ARateLimitedCopyKeepsItsCode)
{
    const StoredArchiveFile f = queued(addStored(archiveTestBytes(3000, 23)));
    // The pacer refuses the copy with a code and a detail joined by a colon. The run returns and
    // stores only the part before the colon as the code, and keeps the full text as the message.
    ArchivePacing::setPacerForTesting([](qint64, QString* e) {
        *e = QStringLiteral("policy_rate_limited:upload");
        return false;
    });
    QString err;
    EXPECT_FALSE(run(f.taskPk, &err));
    EXPECT_EQ(err, QStringLiteral("policy_rate_limited"));
    EXPECT_EQ(record(f).value("error_code").toString(), QStringLiteral("policy_rate_limited"));
    EXPECT_EQ(record(f).value("error_message").toString(), QStringLiteral("policy_rate_limited:upload"));
}

}  // namespace
