// The two-step reclaim of one artifact on real files under a temporary data root: mark, act, record; the
// interrupted deletes a plan finishes or rolls back; the physical step's limits; the busy-retried transaction and
// the cleanup item rows.
#include "reclaim_fixture.h"

#include "core/vyrn_common.h"
#include "storage/vyrn_content_ledger.h"
#include "support/test_sql.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>

using Scene = ReclaimTest::Scene;

namespace
{

// QFileInfo::exists() looks through a symbolic link at its target, so a link whose target is gone
// would count as absent. The isSymLink() half makes such a leftover link count as present, and a
// check that something was removed can't pass while the link is still there.
bool exists(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// ASSERT_TRUE returns from the enclosing function, which is why this helper has to be void. A
// failed open ends only the helper: the failure is recorded, but the calling test carries on
// without the file.
void writeFile(const QString& path, const QByteArray& bytes = "x")
{
    // Opening for writing creates a missing file but not missing directories, so the parents are
    // made first. Callers can name a deep path such as dir/sub/2 in one call.
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(bytes);
}

}  // namespace

// Follows one reclaim that nothing disturbs. The row moves from durable to deleting before the
// bytes go, then to deleted afterwards, and each of the two writes raises the version by one.
TEST_F(ReclaimTest, EligibleFileIsMarkedRemovedAndRecordedDeleted)
{
    const Scene s = scene();
    const qint64 id = artifact(s, QStringLiteral("final"), QStringLiteral("durable"), QStringLiteral("committed"),
                               {{QStringLiteral("relative_path"), QStringLiteral("task/n/t/f/final")},
                                {QStringLiteral("error_code"), QStringLiteral("old")}});
    const QString path = materialize(id);
    // This sibling sits in task/n, two levels above the artifact's own directory task/n/t/f. Once
    // the file is gone, f and t are empty and can go, but n still holds this file and has to stay.
    const QString keep = config().dataRoot + QStringLiteral("/task/n/keep");
    writeFile(keep);
    const int v = version(id);

    std::vector<QString> seen;
    // The hook runs between the steps and reads the row's state at that moment. Returning true
    // lets the reclaim continue; returning false stops it there, which the interrupted-delete test
    // relies on.
    setReclaimStepHookForTesting([&](const QString& step, qint64 artifactId) {
        seen.push_back(step + QLatin1Char('=') + state(artifactId));
        return true;
    });
    ContentReclaimCheck check;
    QString err;
    ASSERT_TRUE(ledger().reclaimArtifact(id, QString(), &check, &err, 0, 0, QString(), QString())) << err.toStdString();
    EXPECT_EQ(seen, (std::vector<QString>{"evaluated=durable", "marked=deleting"}));
    EXPECT_TRUE(check.eligible);
    // The check reports the version that was evaluated, before the mark, while the row itself ends
    // two higher.
    EXPECT_EQ(check.artifactVersion, v);
    EXPECT_EQ(check.candidateBytes, 10);
    const QVariantMap r = row(QStringLiteral("content_artifact"), id);
    EXPECT_EQ(r.value(QStringLiteral("state")).toString(), QStringLiteral("deleted"));
    EXPECT_EQ(r.value(QStringLiteral("version")).toInt(), v + 2);
    EXPECT_EQ(r.value(QStringLiteral("physical_size")).toLongLong(), 0);
    EXPECT_EQ(r.value(QStringLiteral("deleted_at")).toLongLong(), kNow);
    // The row was created with an error code left on it; a successful delete clears it, so a
    // deleted row doesn't carry an older failure.
    EXPECT_TRUE(r.value(QStringLiteral("error_code")).isNull());
    EXPECT_FALSE(exists(path));
    // Its empty parents go up to the first one still holding something.
    EXPECT_FALSE(exists(config().dataRoot + QStringLiteral("/task/n/t")));
    EXPECT_TRUE(exists(keep));
}

// Bytes that are already absent are treated as a completed delete, not as an error, so the row
// still reaches deleted and the pruning of empty parents still runs.
TEST_F(ReclaimTest, MissingBytesCountAsGoneAndTheRootStays)
{
    const Scene s = scene();
    const qint64 id = artifact(s, QStringLiteral("cipher"), QStringLiteral("reclaimable"), QStringLiteral("verified"),
                               {{QStringLiteral("relative_path"), QStringLiteral("task/a/b/cipher/final.yvok")}});
    // Only the directory is made, never final.yvok itself. Pruning then has cipher, b, a and task
    // to remove, one after another, and must stop at the data root.
    QDir().mkpath(config().dataRoot + QStringLiteral("/task/a/b/cipher"));
    ContentReclaimCheck check;
    QString err;
    ASSERT_TRUE(ledger().reclaimArtifact(id, QString(), &check, &err, 0, 0, QString(), QString())) << err.toStdString();
    EXPECT_EQ(state(id), QStringLiteral("deleted"));
    EXPECT_FALSE(exists(config().dataRoot + QStringLiteral("/task")));
    EXPECT_TRUE(QFileInfo(config().dataRoot).isDir());
}

// A chunk directory goes whole, hidden files and links included, without following the links out of the root.
TEST_F(ReclaimTest, ChunkTreeRemovedWithoutFollowingLinks)
{
    const Scene s = scene();
    // The final file shares the parent directory f with the chunk directory, so it shows both that
    // the tree delete stays inside its own directory and that parent pruning stops at a directory
    // still in use.
    const qint64 final = artifact(s, QStringLiteral("final"), QStringLiteral("durable"), QStringLiteral("committed"),
                                  {{QStringLiteral("relative_path"), QStringLiteral("task/n/t/f/final")}});
    const qint64 chunk = artifact(s, QStringLiteral("chunk"), QStringLiteral("durable"), QStringLiteral("committed"),
                                  {{QStringLiteral("relative_path"), QStringLiteral("task/n/t/f/chunk")}});
    const QString finalPath = materialize(final);
    const QString dir = materialize(chunk);
    const QString outside = root() + QStringLiteral("/outside");
    // This file is reachable from the chunk directory only through the links made below. A
    // recursive delete that descended into link-dir, or removed the target of link-file, would
    // destroy it.
    writeFile(outside + QStringLiteral("/precious"));
    writeFile(dir + QStringLiteral("/.hidden"));
    writeFile(dir + QStringLiteral("/sub/2"));
    ASSERT_TRUE(QFile::link(outside, dir + QStringLiteral("/link-dir")));
    ASSERT_TRUE(QFile::link(outside + QStringLiteral("/precious"), dir + QStringLiteral("/link-file")));

    ContentReclaimCheck check;
    QString err;
    ASSERT_TRUE(ledger().reclaimArtifact(chunk, QString(), &check, &err, 0, 0, QString(), QString()))
        << err.toStdString();
    EXPECT_EQ(check.reclaimAction, QStringLiteral("delete_tree"));
    EXPECT_EQ(state(chunk), QStringLiteral("deleted"));
    // A directory can't be removed while it holds entries, so its absence also shows that the
    // hidden file, the subdirectory and both links went with it.
    EXPECT_FALSE(exists(dir));
    EXPECT_TRUE(exists(outside + QStringLiteral("/precious")));
    EXPECT_TRUE(exists(finalPath));
    EXPECT_EQ(state(final), QStringLiteral("durable"));
}

// Here the content lives in database rows instead of a file, so reclaiming means emptying columns.
// The material rows themselves remain, with the time and the reason of the clearing.
TEST_F(ReclaimTest, AttachmentClearedExceptHeldMaterial)
{
    const Scene s = scene();
    const qint64 open = material(s.objectId, 0, kNow - 1);
    // The second argument is what sets this row apart from its two neighbours; with 1 there its
    // content survives, although the time passed is the same for all three.
    const qint64 held = material(s.objectId, 1, kNow - 1);
    const qint64 newest = material(s.objectId, 0, kNow - 1);
    const qint64 id =
        artifact(s, QStringLiteral("approval_attachment"), QStringLiteral("reclaimable"), QStringLiteral("committed"),
                 {{QStringLiteral("relative_path"), QStringLiteral("")},
                  {QStringLiteral("external_path"), QStringLiteral("sqlite:approval_material:1")},
                  {QStringLiteral("volume_role"), QStringLiteral("database")}});
    ContentReclaimCheck check;
    QString err;
    ASSERT_TRUE(ledger().reclaimArtifact(id, QString(), &check, &err, 0, 0, QString(), QString())) << err.toStdString();
    EXPECT_EQ(state(id), QStringLiteral("deleted"));
    // One held row between the two doesn't stop the others from being cleared, and it doesn't make
    // the reclaim fail: the artifact still ends as deleted.
    for (const qint64 m : {open, newest}) {
        const QVariantMap r = row(QStringLiteral("approval_material"), m);
        EXPECT_TRUE(r.value(QStringLiteral("content_b64")).isNull());
        EXPECT_EQ(r.value(QStringLiteral("content_cleared_at")).toLongLong(), kNow);
        EXPECT_EQ(r.value(QStringLiteral("updated_at")).toLongLong(), kNow);
        EXPECT_EQ(r.value(QStringLiteral("content_clear_reason")).toString(), QStringLiteral("retention_expired"));
    }
    const QVariantMap h = row(QStringLiteral("approval_material"), held);
    EXPECT_EQ(h.value(QStringLiteral("content_b64")).toString(), QStringLiteral("aGVsbG8="));
    EXPECT_TRUE(h.value(QStringLiteral("content_cleared_at")).isNull());
}

// A locator that leaves the data root is refused in the physical step, after the mark. The refusal
// is then recorded on the row, so it ends as failed instead of staying in deleting.
TEST_F(ReclaimTest, PathClimbingOutOfTheRootFailsAndTouchesNothing)
{
    const Scene s = scene();
    const QString victim = root() + QStringLiteral("/outside/x.bin");
    writeFile(victim);
    const qint64 id = artifact(s, QStringLiteral("preview"), QStringLiteral("reclaimable"), QStringLiteral("verified"),
                               {{QStringLiteral("relative_path"), QStringLiteral("../outside/x.bin")}});
    const int v = version(id);
    ContentReclaimCheck check;
    // A marker value to show that a failed reclaim doesn't write to the caller's check. After a
    // false return only the error text tells the caller anything; the check still holds what it
    // held before.
    check.artifactId = -7;
    QString err;
    EXPECT_FALSE(ledger().reclaimArtifact(id, QString(), &check, &err, 0, 0, QString(), QString()));
    EXPECT_EQ(err, QStringLiteral("artifact_path_not_managed"));
    EXPECT_EQ(check.artifactId, -7);
    const QVariantMap r = row(QStringLiteral("content_artifact"), id);
    EXPECT_EQ(r.value(QStringLiteral("state")).toString(), QStringLiteral("failed"));
    EXPECT_EQ(r.value(QStringLiteral("error_code")).toString(), QStringLiteral("artifact_path_not_managed"));
    // The first increment is the mark to deleting and the second the move to failed, the same
    // count as for a successful delete.
    EXPECT_EQ(r.value(QStringLiteral("version")).toInt(), v + 2);
    EXPECT_TRUE(exists(victim));
}

// Being protected is a normal outcome and not an error: the call returns true, and the caller has
// to read eligible to learn that nothing was deleted.
TEST_F(ReclaimTest, ProtectedOrForeignArtifactLeftAlone)
{
    const Scene s = scene();
    const qint64 kept = artifact(s, QStringLiteral("plain"), QStringLiteral("durable"), QStringLiteral("committed"));
    const qint64 foreign =
        artifact(s, QStringLiteral("plain"), QStringLiteral("reclaimable"), QStringLiteral("committed"));
    materialize(kept);
    materialize(foreign);
    // Taken before either call and compared after both. The cleanup item written for MC1 in
    // between doesn't disturb the comparison, so the snapshot says nothing about those item rows.
    const QString before = snapshot();

    ContentReclaimCheck check;
    QString err;
    ASSERT_TRUE(ledger().reclaimArtifact(kept, QStringLiteral("MC1"), &check, &err, 0, 0, QString(), QString()));
    EXPECT_FALSE(check.eligible);
    EXPECT_EQ(check.protectedReasons, QStringList{QStringLiteral("prepared_not_released")});
    EXPECT_EQ(value(QStringLiteral("SELECT execution_status FROM maintenance_cleanup_item WHERE run_id='MC1' "
                                   "AND artifact_id=?"),
                    {kept})
                  .toString(),
              QStringLiteral("protected"));

    ASSERT_TRUE(
        ledger().reclaimArtifact(foreign, QStringLiteral("MC1"), &check, &err, tenantId + 1, 0, QString(), QString()));
    // The tenant mismatch is appended after whatever other reasons were found, so only the last
    // entry is compared. QStringList::value() gives an empty string for an index out of range, so
    // an empty list fails the comparison instead of crashing.
    EXPECT_FALSE(check.eligible);
    EXPECT_EQ(check.protectedReasons.value(check.protectedReasons.size() - 1),
              QStringLiteral("artifact_outside_requested_tenant"));
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(exists(absolutePath(kept)));
    EXPECT_TRUE(exists(absolutePath(foreign)));
}

// Two reclaims of one artifact: the second evaluated before the first marked, so its version guard fails.
TEST_F(ReclaimTest, SecondOfTwoRacingReclaimsChangesNothing)
{
    const Scene s = scene();
    const qint64 id = artifact(s, QStringLiteral("final"), QStringLiteral("durable"), QStringLiteral("committed"));
    materialize(id);
    const int v = version(id);
    // The nested reclaim fires this same hook at its own evaluated step. Without the flag it would
    // start another reclaim there, and so on without end.
    bool inner = false;
    ContentReclaimCheck innerCheck;
    setReclaimStepHookForTesting([&](const QString& step, qint64 artifactId) {
        if (step == QLatin1String("evaluated") && !inner) {
            inner = true;
            QString e;
            // The nested call runs to its end while the outer one waits between evaluation and
            // mark. It takes the row from v to v + 2, so the outer mark, which still expects v,
            // matches nothing.
            EXPECT_TRUE(ledger().reclaimArtifact(artifactId, QString(), &innerCheck, &e, 0, 0, QString(), QString()));
        }
        return true;
    });
    ContentReclaimCheck check;
    QString err;
    ASSERT_TRUE(ledger().reclaimArtifact(id, QStringLiteral("MC2"), &check, &err, 0, 0, QString(), QString()));
    EXPECT_TRUE(innerCheck.eligible);
    EXPECT_FALSE(check.eligible);
    EXPECT_EQ(check.protectedReasons.value(check.protectedReasons.size() - 1),
              QStringLiteral("artifact_changed_during_revalidation"));
    EXPECT_EQ(state(id), QStringLiteral("deleted"));
    EXPECT_EQ(version(id), v + 2);
    // The nested call was given no run id and the outer one MC2, so the row found here belongs to
    // the loser, recorded as protected.
    EXPECT_EQ(value(QStringLiteral("SELECT execution_status FROM maintenance_cleanup_item WHERE artifact_id=?"), {id})
                  .toString(),
              QStringLiteral("protected"));
}

// A writer revives the row (an upsert at the same locator) while it is "deleting": whatever the physical step
// does, the revived row keeps its state and version.
TEST_F(ReclaimTest, RowRevivedDuringDeleteKeepsItsState)
{
    // Each pass builds its own task, file and locator, so the second starts from a row the first
    // never touched. Both outcomes of the physical step are covered because each is followed by
    // its own final update, and both updates must spare a revived row.
    for (const bool actionFails : {true, false}) {
        const qint64 task = addTask({{QStringLiteral("status"), QStringLiteral("F")},
                                     {QStringLiteral("approval_status"), QStringLiteral("approved")}});
        const qint64 file = addFile(task, {{QStringLiteral("status"), QStringLiteral("F")}});
        registeredObject(task, file);
        ASSERT_EQ(exec(QStringLiteral("UPDATE content_reference SET active=0 WHERE file_pk=?"), {file}), QString());
        const QString rel = QStringLiteral("task/node-a/r%1/final").arg(file);
        qint64 id = 0;
        QString err;
        ASSERT_TRUE(ledger().upsertArtifact(file, QStringLiteral("final"), rel, QString(), QStringLiteral("data"), 10,
                                            QString(), QStringLiteral("committed"), QStringLiteral("durable"), false,
                                            &id, &err))
            << err.toStdString();
        const QString path = config().dataRoot + QLatin1Char('/') + rel;
        if (actionFails) {
            // Writing a child makes the artifact's path a directory that isn't empty. Deleting it
            // as a single file fails, which forces the error branch without depending on file
            // permissions.
            writeFile(path + QStringLiteral("/occupied"));  // a directory where the file should be
        } else {
            writeFile(path);
        }
        const int v = version(id);
        setReclaimStepHookForTesting([&](const QString& step, qint64) {
            if (step == QLatin1String("marked")) {
                // Same file, type and relative path as the first upsert, so it lands on the
                // existing row instead of adding one. It moves the row out of deleting and raises
                // its version while the reclaim is about to touch the bytes.
                EXPECT_TRUE(ledger().upsertArtifact(file, QStringLiteral("final"), rel, QString(),
                                                    QStringLiteral("data"), 12, QString(), QStringLiteral("verified"),
                                                    QStringLiteral("verified"), false, nullptr, nullptr));
            }
            return true;
        });
        ContentReclaimCheck check;
        const bool ok = ledger().reclaimArtifact(id, QString(), &check, &err, 0, 0, QString(), QString());
        // The lambda holds references to this pass's file and rel, so it has to be removed before
        // they go out of scope.
        setReclaimStepHookForTesting(nullptr);
        // The result reports the physical step, not the row: with the bytes removed the call
        // returns true even though the row now says verified.
        EXPECT_EQ(ok, !actionFails) << actionFails;
        if (actionFails) {
            EXPECT_EQ(err, QStringLiteral("artifact_file_delete_failed"));
        }
        EXPECT_EQ(state(id), QStringLiteral("verified")) << actionFails;
        // The mark gives v + 1 and the reviving upsert v + 2. A final update that ignored the
        // revival would show up as v + 3.
        EXPECT_EQ(version(id), v + 2) << actionFails;
        EXPECT_TRUE(row(QStringLiteral("content_artifact"), id).value(QStringLiteral("error_code")).isNull());
    }
}

// A plan execution meets its own delete stopped between the mark and the final update.
TEST_F(ReclaimTest, InterruptedDeleteFinishedOrRolledBack)
{
    // The interrupted mark leaves the row at v + 1. A plan made at v finds it exactly one ahead
    // and recognises its own delete; a plan made at v - 1 finds it two ahead, so the row goes
    // through ordinary revalidation and is left as it is.
    const struct {
        const char* name;
        int planDelta;  // planned version relative to the version evaluated before the mark
        bool otherDigest;
        const char* endState;
        int endDelta;  // final version relative to the evaluated one
        bool returnsEligible;
        QStringList reasons;
        bool bytesGone;
    } cases[] = {
        {"finished", 0, false, "deleted", 2, true, {}, true},
        {"locator changed", 0, true, "reclaimable", 2, false, {"artifact_locator_changed_since_plan"}, false},
        {"other version",
         -1,
         false,
         "deleting",
         1,
         false,
         {"artifact_not_available", "artifact_not_reclaimable", "artifact_version_changed_since_plan"},
         false},
    };
    for (const auto& c : cases) {
        const Scene s = scene();
        const qint64 id = artifact(s, QStringLiteral("final"), QStringLiteral("durable"), QStringLiteral("committed"));
        const QString path = materialize(id);
        const int v = version(id);
        QString err;
        // Taken before the mark, as a plan would do. The finished case later matches it against
        // the row in deleting, so the change of state and version must not alter the digest.
        const QString digest = ledger().artifactLocatorDigest(id, &err);
        // Returning false at marked imitates a process that stopped right after the mark: the call
        // fails, the row stays in deleting and the file is untouched.
        setReclaimStepHookForTesting([](const QString& step, qint64) { return step != QLatin1String("marked"); });
        ContentReclaimCheck check;
        ASSERT_FALSE(ledger().reclaimArtifact(id, QString(), &check, &err, 0, 0, QString(), QString()));
        setReclaimStepHookForTesting(nullptr);
        ASSERT_EQ(state(id), QStringLiteral("deleting"));

        const QString planned = c.otherDigest ? QString(64, QLatin1Char('0')) : digest;
        check = ContentReclaimCheck();
        ASSERT_TRUE(ledger().reclaimArtifact(id, QStringLiteral("MC3"), &check, &err, tenantId, v + c.planDelta,
                                             QStringLiteral("final"), planned))
            << c.name << " " << err.toStdString();
        EXPECT_EQ(check.eligible, c.returnsEligible) << c.name;
        EXPECT_EQ(check.protectedReasons, c.reasons) << c.name << " " << check.protectedReasons.join(',').toStdString();
        EXPECT_EQ(state(id), QLatin1String(c.endState)) << c.name;
        EXPECT_EQ(version(id), v + c.endDelta) << c.name;
        // When the plan recognises its own delete, the check carries the version after the finish
        // or the rollback, unlike an uninterrupted reclaim, which reports the evaluated one.
        if (c.planDelta == 0) {
            EXPECT_EQ(check.artifactVersion, v + 2) << c.name;
        }
        EXPECT_EQ(exists(path), !c.bytesGone) << c.name;
    }
    // The interrupted path records no item even with a run id; the revalidated one does.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM maintenance_cleanup_item WHERE run_id='MC3'")), 1);
}

TEST_F(ReclaimTest, LedgerTransactionRetriesOnlyWhileBusy)
{
    // A second connection takes the write lock. BEGIN IMMEDIATE claims it at once, whereas a plain
    // BEGIN would wait for the first write and leave the ledger nothing to collide with.
    zulvas_test::TestSql holder(config().dbPath);
    QString err;
    holder.exec(QStringLiteral("BEGIN IMMEDIATE"), {}, &err);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    // With no timeout SQLite reports busy immediately instead of waiting inside the call, so the
    // only waits are those of the retry loop.
    ASSERT_EQ(exec(QStringLiteral("PRAGMA busy_timeout=0")), QString());
    std::vector<int> sleeps;
    // The sleep function is passed in, so the delays are recorded and not spent. They grow by 50
    // ms each time, 750 ms in total, before the helper gives up with the busy error.
    EXPECT_FALSE(beginLedgerTransaction(conn(), &err, [&](int ms) { sleeps.push_back(ms); }));
    EXPECT_EQ(sleeps, (std::vector<int>{50, 100, 150, 200, 250}));
    EXPECT_TRUE(isSqliteBusyText(err)) << err.toStdString();
    holder.exec(QStringLiteral("ROLLBACK"));

    // The error string still holds the busy text from the failed attempt, so the check that
    // follows shows that success clears it. The transaction is left open on purpose for the nested
    // begin below.
    ASSERT_TRUE(beginLedgerTransaction(conn(), &err, [&](int ms) { sleeps.push_back(ms); }));
    EXPECT_TRUE(err.isEmpty());
    sleeps.clear();
    // Already inside a transaction: not a busy error, so no retry.
    EXPECT_FALSE(beginLedgerTransaction(conn(), &err, [&](int ms) { sleeps.push_back(ms); }));
    EXPECT_TRUE(sleeps.empty());
    EXPECT_FALSE(err.isEmpty());
    EXPECT_EQ(exec(QStringLiteral("ROLLBACK")), QString());
}

// Recording the same run and artifact twice updates the one row. The second write replaces the
// outcome but keeps the original creation time.
TEST_F(ReclaimTest, CleanupItemIsOneRowPerRunAndArtifact)
{
    // Filled in by hand, because this test calls the recording step directly, without evaluating
    // or deleting an artifact.
    ContentReclaimCheck first;
    first.artifactId = 5;
    first.artifactVersion = 2;
    first.artifactType = QStringLiteral("chunk");
    first.candidateBytes = 40;
    first.protectedReasons = {QStringLiteral("a_reason"), QStringLiteral("b_reason")};
    first.reclaimAction = QStringLiteral("delete_tree");
    QString err;
    ASSERT_TRUE(ledger().recordCleanupItem(QStringLiteral("MC9"), first, QStringLiteral("protected"), QString(), &err));
    // In SQLite, joining text with a NULL gives NULL for the whole result. The execution error may
    // be NULL, so it is wrapped in COALESCE; a NULL in another column would make the comparison
    // fail.
    const QString sql = QStringLiteral(
        "SELECT artifact_version||'|'||eligible||'|'||artifact_type||'|'||candidate_bytes||'|'||"
        "protected_reasons_json||'|'||reclaim_action||'|'||execution_status||'|'||"
        "COALESCE(execution_error,'NULL')||'|'||created_at||'|'||updated_at FROM maintenance_cleanup_item "
        "WHERE run_id='MC9' AND artifact_id=5");
    EXPECT_EQ(value(sql).toString(),
              QStringLiteral("2|0|chunk|40|[\"a_reason\",\"b_reason\"]|delete_tree|protected|NULL|%1|%1").arg(kNow));

    ContentReclaimCheck second = first;
    second.artifactVersion = 3;
    second.eligible = true;
    second.protectedReasons.clear();
    // Moving the clock by 5 tells the two timestamps apart: after the second write created_at must
    // still be kNow while updated_at is kNow + 5.
    setContentLedgerClockForTesting(kNow + 5);
    ASSERT_TRUE(ledger().recordCleanupItem(QStringLiteral("MC9"), second, QStringLiteral("failed"),
                                           QStringLiteral("artifact_tree_delete_failed"), &err));
    EXPECT_EQ(
        value(sql).toString(),
        QStringLiteral("3|1|chunk|40|[]|delete_tree|failed|artifact_tree_delete_failed|%1|%2").arg(kNow).arg(kNow + 5));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM maintenance_cleanup_item")), 1);

    // Without the table the statement itself fails. The call must return false and give its own
    // prefix, which callers can match whatever text follows the colon.
    ASSERT_EQ(exec(QStringLiteral("DROP TABLE maintenance_cleanup_item")), QString());
    EXPECT_FALSE(ledger().recordCleanupItem(QStringLiteral("MC9"), second, QStringLiteral("failed"), QString(), &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("cleanup_item_upsert_failed:"))) << err.toStdString();
}
