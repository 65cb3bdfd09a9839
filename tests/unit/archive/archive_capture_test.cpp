// The capture of a plain final before finalize removes it: what needs no capture, the captured copy with its
// artifact, lease and record, the failures that still leave a record, the reservations it uses, and records that
// must keep their state.
#include "archive_source_fixture.h"

#include "storage/vyrn_storage_control.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

namespace
{

// Stores a file through the base fixture, asks the archive service to capture it before its plain
// final would be removed, and then reads the database rows and the copy on disk. Each test stores
// the file first, then changes the configuration, source or existing record, and only then calls
// the capture, which works from the stored keys, path and hash. Database, configuration and copy
// platform are shared by all cases of a test, so the loops reset what an earlier case changed. The
// reservation tests build on the same helpers with storage admission switched on.
class ArchiveCaptureTest : public ArchiveSourceTest
{
  protected:
    bool capture(const StoredArchiveFile& f, QString* err, const QString& sha = QStringLiteral("computed"))
    {
        // The text "computed" stands for the hash stored with the file. Other text goes through
        // unchanged, which lets a case claim a hash the content does not have.
        return archive().captureArchiveSourceBeforePlainFinalRemoval(
            f.taskPk, f.filePk, f.finalPath, sha == QLatin1String("computed") ? f.sha256 : sha, err);
    }
    QVariantMap record(const StoredArchiveFile& f)
    {
        return row(QStringLiteral("SELECT * FROM file_archive_record WHERE file_pk=?"), {f.filePk});
    }
    QVariantMap captureArtifact(const StoredArchiveFile& f)
    {
        // Tests take an empty map from here as proof that the capture made no artifact row.
        return row(QStringLiteral("SELECT * FROM content_artifact WHERE artifact_type='capture' AND file_pk=?"),
                   {f.filePk});
    }
};

TEST_F(ArchiveCaptureTest, FilesThatNeedNoCaptureGetNothing)
{
    // `task` overrides columns of the stored task, `prepare` runs once the file is stored, and
    // `moduleEvents` is the number of skip events the case must leave.
    struct Case {
        const char* name;
        QVariantMap task;
        std::function<void(ArchiveCaptureTest&)> prepare;
        qint64 moduleEvents;
    };
    // Only the switched-off module leaves an audit event. A cancelled task, a task of another node
    // and a disabled policy are skipped silently.
    const QList<Case> cases{
        {"cancelled task", {{"cancelled_at", 5}}, {}, 0},
        {"task of another node", {{"local_node", "node-b"}}, {}, 0},
        {"policy off", {}, [](ArchiveCaptureTest& t) { t.setPolicy(false); }, 0},
        {"module off (no archive root)", {}, [](ArchiveCaptureTest& t) { t.config_.archive.rootDir.clear(); }, 1},
    };
    // The last case clears the root directory, so the value is kept here and put back before each
    // file is stored.
    const QString root = config_.archive.rootDir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config_.archive.rootDir = root;
        setPolicy(true);
        // The event count below has no file filter, so events of earlier cases must go first.
        exec(QStringLiteral("DELETE FROM module_audit_event"));
        const StoredArchiveFile f = addStored(archiveTestBytes(1000, 1), c.task);
        if (c.prepare)
            c.prepare(*this);
        QString err;
        // A skip counts as success. The caller gets true although nothing was copied.
        EXPECT_TRUE(capture(f, &err)) << err.toStdString();
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM file_archive_record WHERE file_pk=?"), {f.filePk}), 0);
        // This count covers the whole table and would also catch an artifact written under another
        // file's key.
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM content_artifact WHERE artifact_type='capture'")), 0);
        EXPECT_FALSE(QFileInfo::exists(capturePathOf(f)));
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM module_audit_event WHERE event_type="
                                       "'archive.capture.skipped'")),
                  c.moduleEvents);
        if (c.moduleEvents) {
            const QJsonObject details =
                QJsonDocument::fromJson(
                    value(QStringLiteral("SELECT details_json FROM module_audit_event")).toString().toUtf8())
                    .object();
            EXPECT_EQ(details.value("taskId").toString(), f.taskId);
            // The key must be a JSON string: `toString()` on a JSON number gives an empty string,
            // and the comparison would fail.
            EXPECT_EQ(details.value("filePk").toString(), QString::number(f.filePk));
            EXPECT_FALSE(details.value("reason").toString().isEmpty());
        }
    }
}

// Follows one successful capture through its four traces, which must agree with each other: the
// copy on disk, the artifact row, the finished lease and the archive record.
TEST_F(ArchiveCaptureTest, ACaptureIsAVerifiedCopyWithArtifactLeaseAndRecord)
{
    const StoredArchiveFile f = addStored(archiveTestBytes(300000, 2));
    QString err;
    ASSERT_TRUE(capture(f, &err)) << err.toStdString();
    EXPECT_EQ(archiveTestRead(capturePathOf(f)), f.bytes);

    const QVariantMap artifact = captureArtifact(f);
    EXPECT_EQ(artifact.value("external_path").toString(), capturePathOf(f));
    EXPECT_EQ(artifact.value("volume_role").toString(), QStringLiteral("archive"));
    EXPECT_EQ(artifact.value("manifest_state").toString(), QStringLiteral("verified"));
    EXPECT_EQ(artifact.value("state").toString(), QStringLiteral("verified"));
    EXPECT_EQ(artifact.value("physical_size").toLongLong(), f.bytes.size());
    EXPECT_EQ(artifact.value("sha256").toString(), f.sha256);
    // While the plain final is about to go, the capture is marked as the only source a retry can
    // use. An abandoned capture has 0 here.
    EXPECT_EQ(artifact.value("sole_retry_source").toInt(), 1);

    // State, reason and owner are joined so that one comparison covers all three; a null in one of
    // them makes the whole text null. For task key 7 and file key 12 the expected text is
    // "released/archive_operation_finished/7:12".
    EXPECT_EQ(value(QStringLiteral("SELECT state || '/' || release_reason || '/' || owner_key FROM processing_lease "
                                   "WHERE lease_type='archive' AND owner_type='archive_capture'"))
                  .toString(),
              QStringLiteral("released/archive_operation_finished/%1:%2").arg(f.taskPk).arg(f.filePk));

    const QVariantMap r = record(f);
    EXPECT_EQ(r.value("status").toString(), QStringLiteral("captured"));
    // The capture path is the later archive path with "_capture/" in front, so both trees share
    // the node, tenant, task and file levels and never name the same file.
    EXPECT_EQ(r.value("capture_rel_path").toString(),
              QStringLiteral("_capture/task/node-a/%1/%2/%3/final").arg(tenantKey(tenantId), f.taskId, f.fileId));
    EXPECT_EQ(r.value("archive_rel_path").toString(),
              QStringLiteral("task/node-a/%1/%2/%3/final").arg(tenantKey(tenantId), f.taskId, f.fileId));
    EXPECT_EQ(r.value("capture_sha256").toString(), f.sha256);
    EXPECT_EQ(r.value("source_sha256").toString(), f.sha256);
    // A capture is not yet an archive. Its own hash and the source hash are set, but the archive
    // hash stays null.
    EXPECT_TRUE(r.value("archive_sha256").isNull());
    // The record points at the artifact by id, so the two rows must come from the same capture.
    EXPECT_EQ(r.value("capture_artifact_id").toLongLong(), artifact.value("id").toLongLong());
    EXPECT_GT(r.value("captured_at").toLongLong(), 0);
    EXPECT_EQ(r.value("trigger_reason").toString(), QStringLiteral("capture"));
    EXPECT_EQ(r.value("source_final_path").toString(), f.finalPath);
    EXPECT_TRUE(r.value("error_code").isNull());
}

// Each failure must return its code, keep a failed record with empty capture columns, and leave
// neither a copy nor an active lease.
TEST_F(ArchiveCaptureTest, FailuresKeepAFailedRecordAndNoCopy)
{
    // `spoil` breaks the source or the platform after the file is stored. `artifactAbandoned`
    // tells whether the failure comes late enough for an artifact row to exist.
    struct Case {
        const char* name;
        std::function<void(ArchiveCaptureTest&, const StoredArchiveFile&)> spoil;
        QString sha;
        QString code;
        bool artifactAbandoned;
    };
    // A missing source is noticed before an artifact is made, so no row is expected. The wrong
    // hash and the full disk show up during the copy, so their artifact exists and must be given
    // up.
    const QList<Case> cases{
        {"source missing", [](ArchiveCaptureTest&, const StoredArchiveFile& f) { QFile::remove(f.finalPath); },
         QStringLiteral("computed"), QStringLiteral("archive_source_missing"), false},
        {"hash of other content", {}, archiveTestSha256("other"), QStringLiteral("archive_source_hash_mismatch"), true},
        {"disk full",
         [](ArchiveCaptureTest&, const StoredArchiveFile&) {
             ArchiveCopyPlatform p;
             // The fault answers with an error whatever the byte count, so the very first write
             // fails.
             p.writeFault = [](qint64) { return QStringLiteral("No space left on device"); };
             setArchiveCopyPlatformForTesting(p);
         },
         QStringLiteral("computed"), QStringLiteral("archive_storage_space_insufficient"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The disk-full case installs a platform for the whole process; each case therefore starts
        // by restoring the default one.
        setArchiveCopyPlatformForTesting({});
        const StoredArchiveFile f = addStored(archiveTestBytes(5000, 3));
        if (c.spoil)
            c.spoil(*this, f);
        QString err;
        EXPECT_FALSE(capture(f, &err, c.sha));
        EXPECT_EQ(err, c.code);
        const QVariantMap r = record(f);
        EXPECT_EQ(r.value("status").toString(), QStringLiteral("failed"));
        EXPECT_EQ(r.value("error_code").toString(), c.code);
        EXPECT_TRUE(r.value("capture_rel_path").isNull());
        EXPECT_TRUE(r.value("capture_artifact_id").isNull());
        EXPECT_TRUE(r.value("captured_at").isNull());
        EXPECT_TRUE(r.value("source_sha256").isNull());
        // For a missing source the message column holds just the path, without the code in front.
        if (c.code == QLatin1String("archive_source_missing")) {
            EXPECT_EQ(r.value("error_message").toString(), f.finalPath);
        }
        EXPECT_FALSE(QFileInfo::exists(capturePathOf(f)));
        const QVariantMap artifact = captureArtifact(f);
        if (c.artifactAbandoned) {
            // An abandoned artifact stays as a row but claims no bytes and no role as retry
            // source, which leaves it free to be reclaimed.
            EXPECT_EQ(artifact.value("manifest_state").toString(), QStringLiteral("abandoned"));
            EXPECT_EQ(artifact.value("state").toString(), QStringLiteral("reclaimable"));
            EXPECT_EQ(artifact.value("physical_size").toLongLong(), 0);
            EXPECT_EQ(artifact.value("sole_retry_source").toInt(), 0);
        } else {
            EXPECT_TRUE(artifact.isEmpty());
        }
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM processing_lease WHERE state='active'")), 0);
    }
    // The code is the part of the error before the colon, so "policy_rate_limited:upload" gives
    // "policy_rate_limited". With an empty error the second argument is used instead.
    EXPECT_EQ(archiveCopyErrorCode(QStringLiteral("policy_rate_limited:upload"), QStringLiteral("x")),
              QStringLiteral("policy_rate_limited"));
    EXPECT_EQ(archiveCopyErrorCode(QString(), QStringLiteral("archive_capture_failed")),
              QStringLiteral("archive_capture_failed"));
}

// Covers two records that exist before the capture. Both calls return true, but only the success
// record gains capture data.
TEST_F(ArchiveCaptureTest, ASuccessRecordKeepsItsStateAndADeletedRecordIsNeverChanged)
{
    const StoredArchiveFile done = addStored(archiveTestBytes(2000, 4));
    // The seeded times 77 and 70 are values a real clock would not give, so any rewrite by the
    // capture would show.
    addRecord(
        done.taskPk, done.filePk, QStringLiteral("success"),
        {{"archived_at", 77}, {"archive_started_at", 70}, {"trigger_reason", "background"}, {"archive_sha256", "abc"}});
    const StoredArchiveFile gone = addStored(archiveTestBytes(2000, 5));
    addRecord(gone.taskPk, gone.filePk, QStringLiteral("deleted"), {{"trigger_reason", "background"}});
    QString err;
    ASSERT_TRUE(capture(done, &err)) << err.toStdString();
    ASSERT_TRUE(capture(gone, &err)) << err.toStdString();

    const QVariantMap r = record(done);
    EXPECT_EQ(r.value("status").toString(), QStringLiteral("success"));
    EXPECT_EQ(r.value("archived_at").toLongLong(), 77);
    EXPECT_EQ(r.value("archive_started_at").toLongLong(), 70);
    // The capture overwrites the trigger reason and fills the capture columns while status and
    // archive times stay as they were.
    EXPECT_EQ(r.value("trigger_reason").toString(), QStringLiteral("capture"));
    EXPECT_FALSE(r.value("capture_rel_path").toString().isEmpty());
    EXPECT_EQ(r.value("capture_sha256").toString(), done.sha256);

    // A deleted record keeps even its trigger reason, so the capture must not touch the row at
    // all.
    const QVariantMap d = record(gone);
    EXPECT_EQ(d.value("status").toString(), QStringLiteral("deleted"));
    EXPECT_EQ(d.value("trigger_reason").toString(), QStringLiteral("background"));
    EXPECT_TRUE(d.value("capture_rel_path").isNull());
}

// Adds storage admission to the capture tests, so that each copy has to be covered by a
// reservation.
class ArchiveCaptureReservationTest : public ArchiveCaptureTest
{
  protected:
    void SetUp() override
    {
        ArchiveCaptureTest::SetUp();
        config_.storage.admissionEnabled = true;
    }
    void TearDown() override
    {
        // The hook is static and its lambdas refer to locals of the test, so it must be gone
        // before another test can reserve.
        VyrnStorageControlService::setReserveHookForTesting({});
        ArchiveCaptureTest::TearDown();
    }
};

// When the task already holds a reservation, the capture draws on it, asks for none of its own and
// leaves it active for the rest of the task.
TEST_F(ArchiveCaptureReservationTest, TheTasksReservationIsConsumedAndKept)
{
    const StoredArchiveFile f = addStored(archiveTestBytes(4000, 6));
    exec(QStringLiteral("UPDATE task SET storage_reservation_id='R-task' WHERE id=?"), {f.taskPk});
    addReservation(QStringLiteral("R-task"), f.taskId, 1000000);
    bool ownReserved = false;
    // This hook only notes that it was called. A call would mean the capture ignored the task's
    // reservation.
    VyrnStorageControlService::setReserveHookForTesting([&](qint64, const QString&, const QString&, const QString&,
                                                            const QString&, const QString&, const StorageRequirements&,
                                                            qint64) {
        ownReserved = true;
        return StorageReservationResult();
    });
    QString err;
    ASSERT_TRUE(capture(f, &err))
        << err.toStdString() << " / "
        << value("SELECT error_code || ':' || error_message FROM file_archive_record").toString().toStdString();
    EXPECT_FALSE(ownReserved);
    // The 4000 bytes of the file move from reserved to consumed: 1000000 becomes 996000 reserved
    // and 4000 consumed.
    EXPECT_EQ(value(QStringLiteral("SELECT state || '/' || consumed_bytes || '/' || reserved_bytes FROM "
                                   "storage_reservation WHERE reservation_id='R-task'"))
                  .toString(),
              QStringLiteral("active/4000/996000"));
}

// Without a reservation on the task the capture makes its own and must release it on both
// outcomes, with a reason that tells them apart.
TEST_F(ArchiveCaptureReservationTest, AReservationOfItsOwnIsReleasedWhenTheCaptureEnds)
{
    struct Case {
        const char* name;
        bool fail;
        QString reason;
    };
    for (const Case& c : QList<Case>{{"success", false, QStringLiteral("capture_durable")},
                                     {"failure", true, QStringLiteral("archive_operation_finished")}}) {
        SCOPED_TRACE(c.name);
        const StoredArchiveFile f = addStored(archiveTestBytes(3000, 7));
        // The file key makes the id unique, so the second case does not collide with the row of
        // the first.
        const QString id = QStringLiteral("R-own-%1").arg(f.filePk);
        QString key;
        VyrnStorageControlService::setReserveHookForTesting(
            [&](qint64, const QString&, const QString& operation, const QString& ownerType, const QString& ownerKey,
                const QString& idempotencyKey, const StorageRequirements&, qint64 ttl) {
                key = QStringList{operation, ownerType, ownerKey, idempotencyKey, QString::number(ttl)}.join('|');
                // The hook replaces the real reserve call, so it inserts the row itself; otherwise
                // the later release would have nothing to update.
                addReservation(id, ownerKey, 1000000);
                StorageReservationResult r;
                r.reservationId = id;
                return r;
            });
        QString err;
        EXPECT_EQ(capture(f, &err, c.fail ? archiveTestSha256("x") : QStringLiteral("computed")), !c.fail);
        // The idempotency key carries the hash the capture was asked for. In the failure case that
        // is the wrong hash, not the one of the content.
        const QString sha = c.fail ? archiveTestSha256("x") : f.sha256;
        // `arg` fills both places of %1 with the file key. File 12 of task 7 gives
        // "archive_capture|task_file|12|archive-capture:7:12:", then the hash, then "|7200".
        EXPECT_EQ(key, QStringLiteral("archive_capture|task_file|%1|archive-capture:%2:%1:%3|7200")
                           .arg(f.filePk)
                           .arg(f.taskPk)
                           .arg(sha));
        EXPECT_EQ(value(QStringLiteral("SELECT state || '/' || release_reason FROM storage_reservation WHERE "
                                       "reservation_id=?"),
                        {id})
                      .toString(),
                  QStringLiteral("released/") + c.reason);
    }
}

}  // namespace
