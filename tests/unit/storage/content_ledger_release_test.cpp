// Download windows, the release of terminal tasks, failed outputs and delivered files, and convergence, on
// registered task files with real references and files under the data root.
#include "reclaim_fixture.h"

#include "storage/vyrn_content_ledger.h"
#include "support/ended_process.h"

#include <QDateTime>
#include <QFileInfo>

namespace content_ledger_release_test {

using Scene = ReclaimTest::Scene;

namespace
{

// Times in these tests are whole seconds, so a window's expiry is its opening moment plus days
// times this value: three days add 259200 and nine days add 777600.
constexpr qint64 kDay = 86400;

}  // namespace

// The one task holds both halves of most rules at once: a finished file beside an unfinished one,
// and recipients on this node beside one on another node. The tests change single columns by SQL,
// call the ledger and read the rows back, so each expectation is about stored state and not about
// a returned object.
class ReleaseTest : public ReclaimTest
{
  protected:
    // A task with two files and recipients carol (this node), dave (this node) and erin (node-b), registered while
    // its approval is pending.
    void SetUp() override
    {
        // The base set-up must run first, since the rows below are added through its helpers.
        ReclaimTest::SetUp();
        carolId = addUser(QStringLiteral("carol"));
        task = addTask({{QStringLiteral("approval_status"), QStringLiteral("pending")},
                        {QStringLiteral("completed_file_days"), 3},
                        {QStringLiteral("status"), QStringLiteral("W")}});
        carol = addRecipient(task, QStringLiteral("carol"), QStringLiteral("node-a"), {{QStringLiteral("ordinal"), 1}});
        dave = addRecipient(task, QStringLiteral("dave"), QStringLiteral("node-a"), {{QStringLiteral("ordinal"), 2}});
        erin = addRecipient(task, QStringLiteral("erin"), QStringLiteral("node-b"), {{QStringLiteral("ordinal"), 3}});
        done = addFile(task,
                       {{QStringLiteral("status"), QStringLiteral("F")}, {QStringLiteral("completed_file_days"), 3}});
        open = addFile(task,
                       {{QStringLiteral("status"), QStringLiteral("W")}, {QStringLiteral("completed_file_days"), 3}});
        // Registration comes after the recipients and files because the tests later look up a
        // sender reference and receiver references by user name for both files. A recipient added
        // after this point would not have been there to register.
        registeredObject(task, done);
        registeredObject(task, open);
    }

    // Looks a reference up by file and type, and by user when one is given. The user is matched
    // inside the key between a colon and an at sign, so carol matches a key containing ":carol@".
    // Without a user no single receiver is picked out, so the tests leave it out only for the
    // sender. This method hides the base fixture's reference(), which inserts a row instead and
    // has to be called with its class name.
    QVariantMap reference(qint64 filePk, const QString& type, const QString& user = QString())
    {
        // A null QString would be bound as SQL NULL, and NULL='' is not true, so the user
        // condition would reject every row. Turning it into an empty string makes the first half
        // of the OR true and switches the filter off.
        const qint64 id = value(QStringLiteral("SELECT id FROM content_reference WHERE file_pk=? AND reference_type=? "
                                               "AND (?='' OR reference_key LIKE '%:'||?||'@%')"),
                                {filePk, type, user.isNull() ? QStringLiteral("") : user, user})
                              .toLongLong();
        return row(QStringLiteral("content_reference"), id);
    }
    // Reads the row again on each call, so it shows what the last ledger call stored. A column
    // name that is not in the row gives an invalid QVariant, for which isNull() is true as well,
    // so names used in null checks must match the table exactly.
    QVariant at(const QString& table, qint64 id, const char* column)
    {
        return row(table, id).value(QLatin1String(column));
    }

    // All of these are row ids: carol, dave and erin are in task_recipient, done and open in
    // task_file. The file behind done has status F and the one behind open has status W.
    qint64 carolId = 0, task = 0, carol = 0, dave = 0, erin = 0, done = 0, open = 0;
};

TEST_F(ReleaseTest, WindowOpensOnlyOnceApprovedAndFixesItsExpiries)
{
    // With approval pending the call reports success and writes nothing. The snapshot comparison
    // covers more than the one expiry column checked after it, so a stray write to a file or a
    // reference would also show.
    const QString pending = snapshot();
    QString err;
    ASSERT_TRUE(ledger().openDownloadWindow(task, 0, &err)) << err.toStdString();
    EXPECT_EQ(snapshot(), pending);
    EXPECT_TRUE(at(QStringLiteral("task_recipient"), carol, "file_expires_at").isNull());

    // Revoked before approval: the window brings the local receiver back.
    ASSERT_EQ(exec(QStringLiteral("UPDATE content_reference SET revoked_at=5, revoke_reason='x' "
                                  "WHERE reference_key LIKE '%:carol@%'")),
              QString());
    // A null approval status opens the window just as 'approved' does in the next test; only the
    // pending value used at set-up has held it back here.
    ASSERT_EQ(exec(QStringLiteral("UPDATE task SET approval_status=NULL WHERE id=?"), {task}), QString());
    // The opening moment differs from kNow on purpose of the checks: an expiry built from the
    // ledger's clock instead of the argument would be 1000 seconds too late.
    const qint64 a = kNow - 1000;
    ASSERT_TRUE(ledger().openDownloadWindow(task, a, &err)) << err.toStdString();

    // Only the file with status F gets a window. The open file keeps both columns null although it
    // belongs to the same approved task.
    EXPECT_EQ(at(QStringLiteral("task_file"), done, "first_downloadable_at").toLongLong(), a);
    EXPECT_EQ(at(QStringLiteral("task_file"), done, "expires_at").toLongLong(), a + 3 * kDay);
    EXPECT_TRUE(at(QStringLiteral("task_file"), open, "first_downloadable_at").isNull());
    EXPECT_TRUE(at(QStringLiteral("task_file"), open, "expires_at").isNull());
    // Recipients on node-a get their own window from the task's days, here 3, whether or not each
    // file is finished. Erin, on node-b, is not touched by this call.
    for (const qint64 local : {carol, dave}) {
        EXPECT_EQ(at(QStringLiteral("task_recipient"), local, "first_downloadable_at").toLongLong(), a);
        EXPECT_EQ(at(QStringLiteral("task_recipient"), local, "file_expires_at").toLongLong(), a + 3 * kDay);
    }
    EXPECT_TRUE(at(QStringLiteral("task_recipient"), erin, "file_expires_at").isNull());
    // Receiver references take the recipient's expiry, so carol's reference to the open file
    // expires at a plus three days while that file itself has no expiry yet. Reactivation also has
    // to clear the revocation time and reason. Erin's references stay inactive and without an
    // expiry.
    for (const qint64 file : {done, open}) {
        const QVariantMap c = reference(file, QStringLiteral("receiver"), QStringLiteral("carol"));
        EXPECT_EQ(c.value(QStringLiteral("active")).toInt(), 1);
        EXPECT_EQ(c.value(QStringLiteral("expires_at")).toLongLong(), a + 3 * kDay);
        EXPECT_TRUE(c.value(QStringLiteral("revoked_at")).isNull());
        EXPECT_TRUE(c.value(QStringLiteral("revoke_reason")).isNull());
        const QVariantMap e = reference(file, QStringLiteral("receiver"), QStringLiteral("erin"));
        EXPECT_EQ(e.value(QStringLiteral("active")).toInt(), 0);
        EXPECT_TRUE(e.value(QStringLiteral("expires_at")).isNull());
    }
    // Sender references follow the file instead of a recipient, which is why the one for the open
    // file stays null until that file finishes.
    EXPECT_EQ(reference(done, QStringLiteral("sender")).value(QStringLiteral("expires_at")).toLongLong(), a + 3 * kDay);
    EXPECT_TRUE(reference(open, QStringLiteral("sender")).value(QStringLiteral("expires_at")).isNull());

    // The second file finishes later: its own window; everything set stays.
    ASSERT_EQ(exec(QStringLiteral("UPDATE task_file SET status='F' WHERE id=?"), {open}), QString());
    // The task now says 9 days while the file rows still say 3, so the results show which number
    // was used and whether a set expiry is recalculated.
    ASSERT_EQ(exec(QStringLiteral("UPDATE task SET completed_file_days=9 WHERE id=?"), {task}), QString());
    const qint64 b = a + 500;
    // The newly finished file opens at b with the task's current days, so it expires at b plus
    // 777600 seconds and not b plus 259200. The first file and carol keep a plus 259200, because
    // an expiry that is already set is not moved by a later call.
    ASSERT_TRUE(ledger().openDownloadWindow(task, b, &err)) << err.toStdString();
    EXPECT_EQ(at(QStringLiteral("task_file"), done, "expires_at").toLongLong(), a + 3 * kDay);
    EXPECT_EQ(at(QStringLiteral("task_file"), open, "first_downloadable_at").toLongLong(), b);
    EXPECT_EQ(at(QStringLiteral("task_file"), open, "expires_at").toLongLong(), b + 9 * kDay);
    EXPECT_EQ(at(QStringLiteral("task_recipient"), carol, "file_expires_at").toLongLong(), a + 3 * kDay);
    EXPECT_EQ(reference(open, QStringLiteral("sender")).value(QStringLiteral("expires_at")).toLongLong(), b + 9 * kDay);

    // A file opened before whose expiry went missing takes its first moment plus its own days.
    ASSERT_EQ(exec(QStringLiteral("UPDATE task_file SET expires_at=NULL WHERE id=?"), {done}), QString());
    ASSERT_EQ(exec(QStringLiteral("UPDATE task_recipient SET file_expires_at=NULL WHERE id=?"), {dave}), QString());
    // The moment passed in, b + 1, must not appear in the repaired values, since both rows still
    // have their first moment a. The file adds its own 3 days, while dave's row adds the task's
    // current 9, so the two end six days apart from the same starting point.
    ASSERT_TRUE(ledger().openDownloadWindow(task, b + 1, &err)) << err.toStdString();
    EXPECT_EQ(at(QStringLiteral("task_file"), done, "expires_at").toLongLong(), a + 3 * kDay);
    EXPECT_EQ(at(QStringLiteral("task_recipient"), dave, "file_expires_at").toLongLong(), a + 9 * kDay);
}

// This variant acts for one named node. It fills in the expiry of that node's recipients and of
// their already active references, and neither activates a reference nor writes to the sender's.
TEST_F(ReleaseTest, DestinationWindowOnlySetsExpiriesOfActiveReceivers)
{
    QString err;
    // An empty destination is refused with its own error code instead of being taken to mean all
    // nodes.
    EXPECT_FALSE(ledger().openDestinationDownloadWindow(task, QString(), kNow, &err));
    EXPECT_EQ(err, QStringLiteral("content_downloadable_destination_missing"));

    ASSERT_EQ(exec(QStringLiteral("UPDATE task SET approval_status='approved' WHERE id=?"), {task}), QString());
    // Only erin's reference to the finished file is made active. Her reference to the open file
    // stays inactive, so the same call can be checked against both.
    ASSERT_EQ(exec(QStringLiteral("UPDATE content_reference SET active=1 WHERE file_pk=? AND reference_key LIKE "
                                  "'%:erin@%'"),
                   {done}),
              QString());
    // The whole row is kept, so the later comparison fails on a change to any column and not just
    // to the expiry.
    const QVariantMap senderBefore = reference(done, QStringLiteral("sender"));
    ASSERT_TRUE(ledger().openDestinationDownloadWindow(task, QStringLiteral("node-b"), kNow, &err))
        << err.toStdString();
    EXPECT_EQ(at(QStringLiteral("task_recipient"), erin, "file_expires_at").toLongLong(), kNow + 3 * kDay);
    EXPECT_EQ(at(QStringLiteral("task_recipient"), erin, "first_downloadable_at").toLongLong(), kNow);
    EXPECT_TRUE(at(QStringLiteral("task_recipient"), carol, "file_expires_at").isNull());
    EXPECT_EQ(reference(done, QStringLiteral("receiver"), QStringLiteral("erin"))
                  .value(QStringLiteral("expires_at"))
                  .toLongLong(),
              kNow + 3 * kDay);
    // An inactive reference of the right recipient on the right node is left alone: opening the
    // window does not bring it back, unlike the local window, which reactivates carol's.
    const QVariantMap inactive = reference(open, QStringLiteral("receiver"), QStringLiteral("erin"));
    EXPECT_EQ(inactive.value(QStringLiteral("active")).toInt(), 0);
    EXPECT_TRUE(inactive.value(QStringLiteral("expires_at")).isNull());
    EXPECT_EQ(reference(done, QStringLiteral("sender")), senderBefore);
    EXPECT_TRUE(reference(done, QStringLiteral("receiver"), QStringLiteral("carol"))
                    .value(QStringLiteral("expires_at"))
                    .isNull());
}

TEST_F(ReleaseTest, TerminalReleaseRevokesMarksAndReleasesOnce)
{
    QString err;
    // Taken before the status update and compared after it, so the comparison holds only as long
    // as snapshot() does not include the task's status.
    const QString untouched = snapshot();
    ASSERT_EQ(exec(QStringLiteral("UPDATE task SET status='F' WHERE id=?"), {task}), QString());
    // Status F is refused although the task is finished in the sense of the download tests; this
    // release accepts the task later, once its status is C. A task id without a row gives a
    // different error, and both refusals leave the content rows as they were.
    EXPECT_FALSE(ledger().releaseTerminalTaskContent(task, QStringLiteral("task_cancelled"), &err));
    EXPECT_EQ(err, QStringLiteral("terminal_content_task_not_terminal"));
    EXPECT_FALSE(ledger().releaseTerminalTaskContent(987654, QStringLiteral("task_cancelled"), &err));
    EXPECT_EQ(err, QStringLiteral("terminal_content_task_missing"));
    EXPECT_EQ(snapshot(), untouched);

    const Scene s{task, done,
                  value(QStringLiteral("SELECT content_object_id FROM task_file WHERE id=?"), {done}).toLongLong()};
    // Each row gives an artifact's start and its expected end. Final, cipher, prepared, plain and
    // chunk become reclaimable from a live state, while preview and capture keep theirs, and
    // deleting or deleted rows never go backwards. Only the chunk's manifest becomes abandoned.
    // The sole retry flag is cleared on prepared, plain and chunk but survives on final and
    // capture.
    const struct {
        const char* type;
        const char* state;
        int sole;
        const char* endState;
        const char* endManifest;
        int endSole;
    } artifacts[] = {
        {"final", "durable", 1, "reclaimable", "committed", 1},
        {"cipher", "verified", 0, "reclaimable", "committed", 0},
        {"prepared", "staging", 1, "reclaimable", "committed", 0},
        {"plain", "durable", 1, "reclaimable", "committed", 0},
        {"chunk", "durable", 1, "reclaimable", "abandoned", 0},
        {"preview", "durable", 0, "durable", "committed", 0},
        {"capture", "durable", 1, "durable", "committed", 1},
        {"final", "deleting", 0, "deleting", "committed", 0},
        {"cipher", "deleted", 0, "deleted", "committed", 0},
    };
    // Ids are pushed in table order, because the checks pair ids[i] with artifacts[i].
    std::vector<qint64> ids;
    for (const auto& a : artifacts)
        ids.push_back(artifact(s, QLatin1String(a.type), QLatin1String(a.state), QStringLiteral("committed"),
                               {{QStringLiteral("sole_retry_source"), a.sole}}));
    // The reserved bytes and inodes start above zero so that the release to zero can be seen. The
    // row is tied to the task only by the reservation id written in the next update. Its expiry at
    // kNow + 100 lies after both releases, so it has not simply run out.
    insertRow(QStringLiteral("storage_reservation"), {{QStringLiteral("reservation_id"), QStringLiteral("SRV1")},
                                                      {QStringLiteral("corp_id"), corpId},
                                                      {QStringLiteral("tenant_id"), tenantId},
                                                      {QStringLiteral("operation_type"), QStringLiteral("send")},
                                                      {QStringLiteral("owner_type"), QStringLiteral("task")},
                                                      {QStringLiteral("owner_key"), QStringLiteral("T")},
                                                      {QStringLiteral("idempotency_key"), QStringLiteral("i")},
                                                      {QStringLiteral("volume_key"), QStringLiteral("v")},
                                                      {QStringLiteral("volume_role"), QStringLiteral("data")},
                                                      {QStringLiteral("reserved_bytes"), 500},
                                                      {QStringLiteral("reserved_inodes"), 3},
                                                      {QStringLiteral("created_at"), 1000},
                                                      {QStringLiteral("updated_at"), 1000},
                                                      {QStringLiteral("expires_at"), kNow + 100}});
    ASSERT_EQ(exec(QStringLiteral("UPDATE task SET status='C', storage_reservation_id='SRV1' WHERE id=?"), {task}),
              QString());
    // Versions are read after the inserts and before the first release, so the checks can count
    // increments without knowing the starting number.
    const std::vector<int> versions = [&] {
        std::vector<int> v;
        for (const qint64 id : ids)
            v.push_back(version(id));
        return v;
    }();

    ASSERT_TRUE(ledger().releaseTerminalTaskContent(task, QStringLiteral("task_cancelled"), &err)) << err.toStdString();
    // The clock moves and the reason changes before the second release. If it rewrote anything,
    // kNow + 60 or "again" would turn up in the rows; the checks below expect kNow and
    // "task_cancelled" throughout.
    setContentLedgerClockForTesting(kNow + 60);
    ASSERT_TRUE(ledger().releaseTerminalTaskContent(task, QStringLiteral("again"), &err)) << err.toStdString();

    // Counts the exceptions: references still active, or stamped with another time or reason.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM content_reference WHERE task_pk=? AND (active<>0 OR "
                                   "revoked_at<>? OR revoke_reason<>'task_cancelled')"),
                    {task, kNow}),
              0);
    // Without rows the count of exceptions would be zero as well, so this makes sure there were
    // references to revoke.
    EXPECT_GT(count(QStringLiteral("SELECT COUNT(*) FROM content_reference WHERE task_pk=?"), {task}), 5);
    for (size_t i = 0; i < ids.size(); ++i) {
        const QVariantMap r = row(QStringLiteral("content_artifact"), ids[i]);
        const auto& a = artifacts[i];
        EXPECT_EQ(r.value(QStringLiteral("state")).toString(), QLatin1String(a.endState)) << a.type << " " << a.state;
        EXPECT_EQ(r.value(QStringLiteral("manifest_state")).toString(), QLatin1String(a.endManifest)) << a.type;
        EXPECT_EQ(r.value(QStringLiteral("sole_retry_source")).toInt(), a.endSole) << a.type;
        // An artifact counts as marked when its end state differs from its start. A durable final
        // at version v must therefore end at v + 2, one step for each release, while a durable
        // preview or a deleted cipher must still be at v.
        const bool marked = QLatin1String(a.endState) != QLatin1String(a.state);
        // Marked once; the second release finds it "reclaimable" and marks it again without changing anything else.
        EXPECT_EQ(r.value(QStringLiteral("version")).toInt(), versions[i] + (marked ? 2 : 0)) << a.type;
    }
    // The reservation is emptied and closed by the same call that releases the content, and the
    // repeat keeps the first release time and reason.
    const QVariantMap res =
        row(QStringLiteral("storage_reservation"),
            value(QStringLiteral("SELECT id FROM storage_reservation WHERE reservation_id='SRV1'")).toLongLong());
    EXPECT_EQ(res.value(QStringLiteral("state")).toString(), QStringLiteral("released"));
    EXPECT_EQ(res.value(QStringLiteral("reserved_bytes")).toLongLong(), 0);
    EXPECT_EQ(res.value(QStringLiteral("reserved_inodes")).toLongLong(), 0);
    EXPECT_EQ(res.value(QStringLiteral("released_at")).toLongLong(), kNow);
    EXPECT_EQ(res.value(QStringLiteral("release_reason")).toString(), QStringLiteral("task_cancelled"));
}

TEST_F(ReleaseTest, FailedOutputsAbandonedOnlyWhenUnfinished)
{
    QString err;
    // Only the file has failed so far; the task is still at W. Abandoning needs the failed status
    // on both, so the first call is a state conflict. The second call names a task that does not
    // own the file and is answered as a missing file.
    ASSERT_EQ(exec(QStringLiteral("UPDATE task_file SET status='E' WHERE id=?"), {done}), QString());
    const QString before = snapshot();
    EXPECT_FALSE(ledger().abandonFailedOutput(task, done, QStringLiteral("hash_mismatch"), &err));
    EXPECT_EQ(err, QStringLiteral("failed_output_state_conflict"));
    EXPECT_FALSE(ledger().abandonFailedOutput(task + 1000, done, QStringLiteral("hash_mismatch"), &err));
    EXPECT_EQ(err, QStringLiteral("failed_output_task_file_missing"));
    EXPECT_EQ(snapshot(), before);

    ASSERT_EQ(exec(QStringLiteral("UPDATE task SET status='E' WHERE id=?"), {task}), QString());
    const Scene s{task, done,
                  value(QStringLiteral("SELECT content_object_id FROM task_file WHERE id=?"), {done}).toLongLong()};
    // An output is abandoned when either its state or its manifest is unfinished: a durable cipher
    // with a building manifest goes, and so does a failed preview with a committed one, but a
    // final verified on both sides stays. A sole retry source is kept even while staging. Chunks,
    // captures and rows already reclaimable or deleting are not touched.
    const struct {
        const char* type;
        const char* state;
        const char* manifest;
        int sole;
        bool abandoned;
    } artifacts[] = {
        {"final", "staging", "building", 0, true},   {"final", "verified", "verified", 0, false},
        {"final", "staging", "building", 1, false},  {"cipher", "durable", "building", 0, true},
        {"preview", "failed", "committed", 0, true}, {"plain", "unknown", "committed", 0, true},
        {"prepared", "durable", "unknown", 0, true}, {"prepared", "reclaimable", "building", 0, false},
        {"chunk", "staging", "building", 0, false},  {"capture", "staging", "building", 0, false},
        {"final", "deleting", "building", 0, false},
    };
    std::vector<qint64> ids;
    for (const auto& a : artifacts)
        ids.push_back(artifact(s, QLatin1String(a.type), QLatin1String(a.state), QLatin1String(a.manifest),
                               {{QStringLiteral("sole_retry_source"), a.sole}}));
    ASSERT_TRUE(ledger().abandonFailedOutput(task, done, QStringLiteral("hash_mismatch"), &err)) << err.toStdString();
    for (size_t i = 0; i < ids.size(); ++i) {
        const QVariantMap r = row(QStringLiteral("content_artifact"), ids[i]);
        const auto& a = artifacts[i];
        // Types repeat in the table, so a failure message needs state and manifest too to point to
        // one row.
        const std::string name = std::string(a.type) + "/" + a.state + "/" + a.manifest;
        // The reason passed to the call ends up as the error code of each abandoned row. The other
        // rows must keep state and manifest and have no error code, which also shows that they
        // were not written and then put back.
        if (a.abandoned) {
            EXPECT_EQ(r.value(QStringLiteral("state")).toString(), QStringLiteral("reclaimable")) << name;
            EXPECT_EQ(r.value(QStringLiteral("manifest_state")).toString(), QStringLiteral("abandoned")) << name;
            EXPECT_EQ(r.value(QStringLiteral("error_code")).toString(), QStringLiteral("hash_mismatch")) << name;
        } else {
            EXPECT_EQ(r.value(QStringLiteral("state")).toString(), QLatin1String(a.state)) << name;
            EXPECT_EQ(r.value(QStringLiteral("manifest_state")).toString(), QLatin1String(a.manifest)) << name;
            EXPECT_TRUE(r.value(QStringLiteral("error_code")).isNull()) << name;
        }
    }
}

// A delivered file's copies are marked and converged only when nothing else holds the content.
TEST_F(ReleaseTest, DeliveredFileReleaseRespectsOtherHolders)
{
    // The archive reference is the odd one out: it does not hold the content back, whereas a
    // library or share reference or a running lease does.
    const struct {
        const char* name;
        const char* holder;  // a reference type, "lease", or "" for none
        bool reclaimed;
    } cases[] = {
        {"nothing else", "", true},
        {"archive reference", "archive", true},
        {"library reference", "library", false},
        {"share reference", "share", false},
        {"lease in force", "lease", false},
    };
    for (const auto& c : cases) {
        // Each case gets its own task, file and object, so a reference or lease from one case
        // cannot hold back the next.
        const qint64 t = addTask({{QStringLiteral("approval_status"), QStringLiteral("approved")},
                                  {QStringLiteral("status"), QStringLiteral("F")}});
        addRecipient(t, QStringLiteral("carol"), QStringLiteral("node-a"));
        const qint64 f = addFile(t, {{QStringLiteral("status"), QStringLiteral("F")}});
        const Scene s{t, f, registeredObject(t, f)};
        const qint64 final =
            artifact(s, QStringLiteral("final"), QStringLiteral("durable"), QStringLiteral("committed"));
        // The artifact gets a real file, since the release is expected to remove it from disk as
        // well as change the row.
        const QString path = materialize(final);
        const qint64 archive =
            artifact(s, QStringLiteral("archive"), QStringLiteral("durable"), QStringLiteral("committed"));
        // The second argument 0 leases the whole object rather than one artifact, and the end at
        // kNow + 30 is still ahead when the release runs. The base class is named in the other
        // branch because ReleaseTest has its own reference(), a lookup that would hide the one
        // that inserts.
        if (QLatin1String(c.holder) == QLatin1String("lease"))
            lease(s.objectId, 0, kNow + 30);
        else if (*c.holder)
            ReclaimTest::reference(s, QLatin1String(c.holder), true, QVariant());

        QString err;
        ASSERT_TRUE(ledger().releaseDeliveredFileContent(f, QStringLiteral("cross_node_capacity_wait_expired"), &err))
            << c.name << " " << err.toStdString();
        // Sender and receiver references are revoked in every case, also where another holder
        // keeps the copies. Revoking access and freeing storage are thus separate results of the
        // one call.
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM content_reference WHERE file_pk=? "
                                       "AND reference_type IN ('sender','receiver') AND (active=1 OR revoked_at<>? "
                                       "OR revoke_reason<>'cross_node_capacity_wait_expired')"),
                        {f, kNow}),
                  0)
            << c.name;
        // Without another holder the final copy goes from durable to deleted within the call, and
        // its file with it. The archive copy stays durable in either case.
        EXPECT_EQ(state(final), c.reclaimed ? QStringLiteral("deleted") : QStringLiteral("durable")) << c.name;
        EXPECT_EQ(QFileInfo::exists(path), !c.reclaimed) << c.name;
        EXPECT_EQ(state(archive), QStringLiteral("durable")) << c.name;
        // No chunk is added in this test, so the row comes from registering the object. It starts
        // as staging and, when released, stops at reclaimable; unlike the final copy it is not
        // deleted by this call.
        const QString chunkState =
            value(QStringLiteral("SELECT state FROM content_artifact WHERE file_pk=? AND artifact_type='chunk'"), {f})
                .toString();
        EXPECT_EQ(chunkState, c.reclaimed ? QStringLiteral("reclaimable") : QStringLiteral("staging")) << c.name;
    }
}

TEST_F(ReleaseTest, ConvergenceSkipsArchiveCopiesAndStopsAtTheFirstFailure)
{
    const Scene s{task, done,
                  value(QStringLiteral("SELECT content_object_id FROM task_file WHERE id=?"), {done}).toLongLong()};
    // The artifacts that came with registration are taken out of play, so convergence can only act
    // on the ones added below.
    ASSERT_EQ(exec(QStringLiteral("UPDATE content_artifact SET state='deleted' WHERE file_pk IN (?,?)"), {done, open}),
              QString());
    // Eligible (a capture remains to retry from), but archive copies are never converged.
    const qint64 capture = artifact(s, QStringLiteral("capture"), QStringLiteral("durable"),
                                    QStringLiteral("committed"), {{QStringLiteral("sole_retry_source"), 1}});
    const qint64 archive =
        artifact(s, QStringLiteral("archive"), QStringLiteral("reclaimable"), QStringLiteral("abandoned"));
    // Establishes that the archive copy could be reclaimed. Otherwise its unchanged state after
    // convergeFile would prove nothing about archive copies being skipped.
    ASSERT_TRUE(ledger().evaluateReclaim(archive).eligible);
    QString err;
    ASSERT_TRUE(ledger().convergeFile(done, &err)) << err.toStdString();
    EXPECT_EQ(state(archive), QStringLiteral("reclaimable"));
    EXPECT_EQ(state(capture), QStringLiteral("durable"));

    // Two files of the task: the first fails, the second is never reached.
    const Scene second{
        task, open, value(QStringLiteral("SELECT content_object_id FROM task_file WHERE id=?"), {open}).toLongLong()};
    // The path climbs out of the data root, so the reclaim is refused with
    // artifact_path_not_managed. It belongs to the task's first file, and the order matters: the
    // waiting artifact sits in the second file and has to come later for the stop to be visible.
    const qint64 escaping =
        artifact(s, QStringLiteral("preview"), QStringLiteral("reclaimable"), QStringLiteral("verified"),
                 {{QStringLiteral("relative_path"), QStringLiteral("../outside/p")}});
    const qint64 waiting =
        artifact(second, QStringLiteral("preview"), QStringLiteral("reclaimable"), QStringLiteral("verified"));
    materialize(waiting);
    EXPECT_FALSE(ledger().convergeTask(task, &err));
    // The failure is also stored on the row, as state failed, while the waiting artifact has not
    // been changed at all.
    EXPECT_EQ(err, QStringLiteral("artifact_path_not_managed"));
    EXPECT_EQ(state(escaping), QStringLiteral("failed"));
    EXPECT_EQ(state(waiting), QStringLiteral("reclaimable"));

    // The same call now succeeds because the failed row is no longer reclaimable and so no longer
    // stands in the way. One bad artifact therefore costs one pass and does not block the rest of
    // the task for good.
    ASSERT_TRUE(ledger().convergeTask(task, &err)) << err.toStdString();
    EXPECT_EQ(state(waiting), QStringLiteral("deleted"));
    EXPECT_FALSE(QFileInfo::exists(absolutePath(waiting)));
}

// The plain chunks of a file whose encrypted copy is durable: released (and then reclaimed by convergence) unless
// a peer node may still pull them or no such copy exists.
struct ChunkReleaseCase {
    // Also used as the suffix of the test's name, so it must be unique and made of characters that
    // GoogleTest accepts there, without spaces or hyphens.
    const char* name;
    QVariantMap task;         // columns of the task over a local, finished one
    const char* cipherState;  // empty: the file has no cipher artifact
    // Has no effect when the cipher state is empty, since no cipher row is then added.
    const char* cipherManifest;
    const char* chunkAfter;   // the chunk's state after the release
};

class ChunkReleaseTest : public ReclaimTest, public ::testing::WithParamInterface<ChunkReleaseCase> {};

TEST_P(ChunkReleaseTest, OnlyChunksNothingNeedsAreReleased)
{
    const ChunkReleaseCase& c = GetParam();
    QVariantMap taskFields{{QStringLiteral("dst_node"), QStringLiteral("node-a")}};
    // The case's columns are inserted over the default, and QVariantMap::insert replaces the value
    // of an existing key. With dst_node given as node-b the task stops being local; with no
    // columns given it stays on node-a.
    for (auto it = c.task.constBegin(); it != c.task.constEnd(); ++it)
        taskFields.insert(it.key(), it.value());
    const Scene s = scene(taskFields);
    const qint64 chunk = artifact(s, QStringLiteral("chunk"), QStringLiteral("staging"), QStringLiteral("committed"));
    materialize(chunk);
    // Tests the first character, so an empty string, and not a null pointer, stands for no cipher.
    if (*c.cipherState)
        artifact(s, QStringLiteral("cipher"), QString::fromLatin1(c.cipherState), QString::fromLatin1(c.cipherManifest));
    // Another task's file that could be released is never touched by this file's or this task's release.
    const Scene other = scene();
    const qint64 otherChunk =
        artifact(other, QStringLiteral("chunk"), QStringLiteral("staging"), QStringLiteral("committed"));
    // The durable cipher makes the other scene's chunk fit for release. Its version must still
    // stay the same, which shows that the release is limited to the given file or task and does
    // not sweep up whatever qualifies.
    artifact(other, QStringLiteral("cipher"), QStringLiteral("durable"), QStringLiteral("verified"));
    const int otherVersion = version(otherChunk);

    QString err;
    ASSERT_TRUE(ledger().releaseChunkArtifact(s.filePk, &err)) << err.toStdString();
    EXPECT_EQ(state(chunk), QString::fromLatin1(c.chunkAfter));
    ASSERT_TRUE(ledger().releaseChunkArtifact(s.filePk, &err)) << err.toStdString();  // repeated: no change
    EXPECT_EQ(state(chunk), QString::fromLatin1(c.chunkAfter));
    EXPECT_EQ(version(otherChunk), otherVersion);

    // The task-wide release agrees with the file's.
    ASSERT_EQ(exec(QStringLiteral("UPDATE content_artifact SET state='staging' WHERE id=?"), {chunk}), QString());
    // The chunk was put back to staging first. Left as reclaimable, it would already match the
    // expected result and the task-wide call would not have been tested.
    ASSERT_TRUE(ledger().releaseTaskChunkArtifacts(s.taskPk, &err)) << err.toStdString();
    EXPECT_EQ(state(chunk), QString::fromLatin1(c.chunkAfter));
    EXPECT_EQ(version(otherChunk), otherVersion);

    // Converging the chunks deletes exactly the released ones.
    ASSERT_TRUE(ledger().convergeChunks(s.filePk, &err)) << err.toStdString();
    // Chunks that were not released stay in their state with their file on disk, and the call
    // still reports success: having nothing to delete is not an error.
    const bool released = QLatin1String(c.chunkAfter) == QLatin1String("reclaimable");
    EXPECT_EQ(state(chunk), released ? QStringLiteral("deleted") : QString::fromLatin1(c.chunkAfter));
    EXPECT_EQ(QFileInfo::exists(absolutePath(chunk)), !released);
}

// The cases vary two conditions. The encrypted copy must be there and finished, so a missing
// cipher and one still staging both keep the chunk. The destination must be local or unset, or the
// peer must have acknowledged: node-b without xfer_ack_at keeps the chunk, and with a value in it
// lets the chunk go.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkReleaseTest,
    ::testing::Values(
        ChunkReleaseCase{"LocalWithDurableCipher", {}, "durable", "verified", "reclaimable"},
        ChunkReleaseCase{"LocalWithoutDestination", {{QStringLiteral("dst_node"), QString()}}, "durable", "verified",
                         "reclaimable"},
        ChunkReleaseCase{"NoEncryptedCopy", {}, "", "", "staging"},
        ChunkReleaseCase{"CipherStillBuilding", {}, "staging", "building", "staging"},
        ChunkReleaseCase{"PeerNotYetAcknowledged", {{QStringLiteral("dst_node"), QStringLiteral("node-b")}}, "durable",
                         "verified", "staging"},
        ChunkReleaseCase{"PeerAcknowledged",
                         {{QStringLiteral("dst_node"), QStringLiteral("node-b")}, {QStringLiteral("xfer_ack_at"), 1500}},
                         "durable", "verified", "reclaimable"}),
    [](const ::testing::TestParamInfo<ChunkReleaseCase>& info) { return std::string(info.param.name); });

// A lease on a whole object keeps back the reclaim of the chunks released under it. The chunks must not then wait
// for the next cleanup pass: the last such lease to end, by a release or at start-up after its process ended, takes
// them. A lease on one artifact, a chunk that was never released and another object's chunks change nothing.
class HeldChunkTest : public ReclaimTest {
protected:
    // Both chunks start out already released, with a durable cipher beside them, so a lease is the
    // only thing left that keeps them. The lease on the other object lasts through each test, and
    // its chunk therefore has to survive whatever happens to the first object.
    void SetUp() override
    {
        ReclaimTest::SetUp();
        s = scene();
        chunk = artifact(s, QStringLiteral("chunk"), QStringLiteral("reclaimable"), QStringLiteral("committed"));
        materialize(chunk);
        cipher = artifact(s, QStringLiteral("cipher"), QStringLiteral("durable"), QStringLiteral("verified"));
        other = scene();
        otherChunk = artifact(other, QStringLiteral("chunk"), QStringLiteral("reclaimable"), QStringLiteral("committed"));
        materialize(otherChunk);
        artifact(other, QStringLiteral("cipher"), QStringLiteral("durable"), QStringLiteral("verified"));
        lease(other.objectId, 0, kNow + 600);
    }
    // The lease helper returns the row's id, whereas the ledger releases leases by their textual
    // lease id, so the tests translate here.
    QString leaseId(qint64 rowId)
    {
        return value(QStringLiteral("SELECT lease_id FROM processing_lease WHERE id=?"), {rowId}).toString();
    }
    // Both halves are needed: the row must still wait for reclaim and the file must still be
    // there, so a deletion that got only halfway does not pass as kept.
    bool chunkKept(qint64 id) { return state(id) == QLatin1String("reclaimable") && QFileInfo::exists(absolutePath(id)); }

    Scene s, other;
    qint64 chunk = 0, cipher = 0, otherChunk = 0;
};

TEST_F(HeldChunkTest, TheLastWholeObjectLeaseToBeReleasedTakesTheReleasedChunks)
{
    // Two leases cover the whole object and the third only the cipher, so the test can tell apart
    // the end of an artifact lease, of a lease that is not the last, and of the last one.
    const QString first = leaseId(lease(s.objectId, 0, kNow + 600));
    const QString second = leaseId(lease(s.objectId, 0, kNow + 600));
    const QString onCipher = leaseId(lease(s.objectId, cipher, kNow + 600));
    QString err;
    // Being held back by a lease is not a failure: the call returns true and leaves the chunk
    // waiting.
    ASSERT_TRUE(ledger().convergeChunks(s.filePk, &err)) << err.toStdString();
    EXPECT_TRUE(chunkKept(chunk));

    ASSERT_TRUE(ledger().releaseLease(onCipher, QStringLiteral("done"), &err)) << err.toStdString();
    EXPECT_TRUE(chunkKept(chunk));
    ASSERT_TRUE(ledger().releaseLease(first, QStringLiteral("done"), &err)) << err.toStdString();
    EXPECT_TRUE(chunkKept(chunk));  // the second still holds the object
    // No call to convergeChunks follows; ending the last lease must itself delete the row's
    // content and the file. The durable cipher of the same object stays, because only released
    // chunks are taken.
    ASSERT_TRUE(ledger().releaseLease(second, QStringLiteral("done"), &err)) << err.toStdString();
    EXPECT_EQ(state(chunk), QStringLiteral("deleted"));
    EXPECT_FALSE(QFileInfo::exists(absolutePath(chunk)));
    EXPECT_EQ(state(cipher), QStringLiteral("durable"));
    EXPECT_TRUE(chunkKept(otherChunk));

    // Released again: nothing happens, and nothing fails.
    ASSERT_TRUE(ledger().releaseLease(second, QStringLiteral("again"), &err)) << err.toStdString();
}

TEST_F(HeldChunkTest, AChunkNeverReleasedStaysWhenTheLeaseEnds)
{
    // Undoes the release made at set-up. The end of the lease may finish a release that was
    // already decided but must not decide one, so both row and file stay.
    ASSERT_EQ(exec(QStringLiteral("UPDATE content_artifact SET state='durable' WHERE id=?"), {chunk}), QString());
    QString err;
    ASSERT_TRUE(ledger().releaseLease(leaseId(lease(s.objectId, 0, kNow + 600)), QStringLiteral("done"), &err))
        << err.toStdString();
    EXPECT_EQ(state(chunk), QStringLiteral("durable"));
    EXPECT_TRUE(QFileInfo::exists(absolutePath(chunk)));
}

TEST_F(HeldChunkTest, ALeaseOfAnEndedProcessReleasedAtStartUpTakesTheReleasedChunks)
{
    // The start-up release checks owners by process, so the lease needs the id of a process that
    // really has ended. The check for a positive id stops the test if none could be obtained.
    const QVariant pid = zulvas_test::holderPidValue(zulvas_test::HolderPid::Ended);
    ASSERT_GT(pid.toLongLong(), 0);
    const qint64 held = lease(s.objectId, 0, kNow + 600);
    // Makes this node and the ended process the lease's owner. The creation time comes from the
    // real clock, a minute back, and not from kNow, while the lease's expiry is still ahead, so it
    // is released for its owner's end and not for having run out.
    ASSERT_EQ(exec(QStringLiteral("UPDATE processing_lease SET owner_type='task_file', owner_node_id='node-a', "
                                  "owner_process_id=?, created_at=? WHERE id=?"),
                   {pid, QDateTime::currentSecsSinceEpoch() - 60, held}),
              QString());
    QStringList released;
    QString err;
    ASSERT_TRUE(ledger().releaseLeasesOfEndedProcesses(&released, &err)) << err.toStdString();
    // Exactly one lease id is reported. The other object's lease is not among them, and so its
    // chunk is still kept at the end.
    EXPECT_EQ(released, QStringList{leaseId(held)});
    EXPECT_EQ(state(chunk), QStringLiteral("deleted"));
    EXPECT_FALSE(QFileInfo::exists(absolutePath(chunk)));
    EXPECT_TRUE(chunkKept(otherChunk));
}

}  // namespace content_ledger_release_test
