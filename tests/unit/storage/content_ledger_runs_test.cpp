// Cleanup runs: scope and bounds, the resumable cursor, the single running run, and what dry runs and executing
// runs record and free.
#include "reclaim_fixture.h"

#include "storage/vyrn_content_ledger.h"

#include <QFileInfo>
#include <QJsonDocument>

using Scene = ReclaimTest::Scene;

// Fixture that starts a run through the ledger and reads back what the run stored: its own row,
// its items and the scan cursor. A case can so hold the returned JSON against the database.
class CleanupRunTest : public ReclaimTest
{
  protected:
    // Empties lastError before the call, so a code left by an earlier run in the same test cannot
    // satisfy a later check.
    QJsonObject runCleanup(const QString& mode, int pageSize, int maxPages, qint64 tenant = 0,
                           const QString& corp = QString())
    {
        lastError.clear();
        return ledger().runCleanup(mode, pageSize, maxPages, QStringLiteral("ops"), tenant, corp, &lastError);
    }
    // The result carries the run's text id while row() is given the numeric row id, so the inner
    // query translates one into the other.
    QVariantMap runRow(const QJsonObject& result)
    {
        return row(QStringLiteral("maintenance_cleanup_run"),
                   value(QStringLiteral("SELECT id FROM maintenance_cleanup_run WHERE run_id=?"),
                         {result.value(QStringLiteral("runId")).toString()})
                       .toLongLong());
    }
    // Joins the saved position and the wrap count into one string, so "0,0,0,1" means back at the
    // start after one wrap. It reads as empty when the job has no cursor row, which
    // FailedReclaimFailsTheRun relies on.
    QString cursor(const QString& jobKey = QStringLiteral("content_lifecycle"))
    {
        return value(QStringLiteral("SELECT task_pk||','||file_pk||','||artifact_id||','||wrapped_count "
                                    "FROM maintenance_scan_cursor WHERE job_key=?"),
                     {jobKey})
            .toString();
    }
    // Lists what a run recorded, in the order of recording, as artifact row id and status, for
    // instance "12:pending". It asks for one row at a time with a growing offset until there is
    // none.
    QStringList items(const QString& runId)
    {
        QStringList out;
        for (int i = 1;; ++i) {
            const QVariant v =
                value(QStringLiteral("SELECT artifact_id||':'||execution_status FROM "
                                     "maintenance_cleanup_item WHERE run_id=? ORDER BY id LIMIT 1 OFFSET ?"),
                      {runId, i - 1});
            if (v.isNull())
                return out;
            out << v.toString();
        }
    }
    QString lastError;
};

TEST_F(CleanupRunTest, RefusedScopesAndModesStartNothing)
{
    // Each case breaks one rule: an unknown mode, a corp without a tenant, a tenant whose corp is
    // blank, and a negative tenant. The blank corp is three spaces, so a check for an empty string
    // without trimming would let it through.
    const struct {
        const char* mode;
        qint64 tenant;
        const char* corp;
        const char* code;
    } cases[] = {
        {"purge", 0, "", "bad_cleanup_mode"},
        {"dry_run", 0, "c1", "bad_cleanup_scope"},
        {"execute", 7, "   ", "bad_cleanup_scope"},
        {"dry_run", -1, "", "bad_cleanup_scope"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(runCleanup(QLatin1String(c.mode), 10, 1, c.tenant, QLatin1String(c.corp)).isEmpty()) << c.code;
        EXPECT_EQ(lastError, QLatin1String(c.code));
    }
    // A refusal has to come before the run row is written, because a row left behind as running
    // would block the runs after it.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM maintenance_cleanup_run")), 0);
}

TEST_F(CleanupRunTest, TenantScopeWithAnEmptyFirstPage)
{
    artifact(scene(), QStringLiteral("final"), QStringLiteral("durable"), QStringLiteral("committed"));
    // The corp is given with spaces around it; the result, the run row and the stored cursor below
    // must all show the trimmed "c1".
    const QJsonObject result = runCleanup(QStringLiteral("dry_run"), 10, 3, 7, QStringLiteral(" c1 "));
    ASSERT_FALSE(result.isEmpty()) << lastError.toStdString();
    // The tenant id is part of the job key, so a tenant's scan keeps its own cursor and does not
    // move that of the unscoped run.
    EXPECT_EQ(result.value(QStringLiteral("jobKey")).toString(), QStringLiteral("content_lifecycle:tenant:7"));
    EXPECT_EQ(result.value(QStringLiteral("corpId")).toString(), QStringLiteral("c1"));
    EXPECT_EQ(result.value(QStringLiteral("tenantId")).toString(), QStringLiteral("7"));
    EXPECT_EQ(result.value(QStringLiteral("status")).toString(), QStringLiteral("done"));
    EXPECT_TRUE(result.value(QStringLiteral("scanComplete")).toBool());
    // A page without rows ends the scan but is not counted, so a complete scan can report 0 pages.
    EXPECT_EQ(result.value(QStringLiteral("pagesScanned")).toInteger(), 0);
    EXPECT_EQ(result.value(QStringLiteral("rowsScanned")).toInteger(), 0);
    const QVariantMap r = runRow(result);
    EXPECT_EQ(r.value(QStringLiteral("corp_id")).toString(), QStringLiteral("c1"));
    EXPECT_EQ(r.value(QStringLiteral("tenant_id")).toLongLong(), 7);
    EXPECT_EQ(r.value(QStringLiteral("pages_scanned")).toLongLong(), 0);
    // QJsonObject keeps its keys sorted, so the stored text is stable and can be compared whole.
    EXPECT_EQ(r.value(QStringLiteral("cursor_before")).toString(),
              QStringLiteral("{\"actor\":\"ops\",\"artifactId\":0,\"corpId\":\"c1\",\"filePk\":0,"
                             "\"jobKey\":\"content_lifecycle:tenant:7\",\"taskPk\":0,\"tenantId\":\"7\"}"));
    // Even a scan that found no rows wraps: the position stays at zero and the wrap count becomes
    // 1.
    EXPECT_EQ(cursor(QStringLiteral("content_lifecycle:tenant:7")), QStringLiteral("0,0,0,1"));
}

TEST_F(CleanupRunTest, PagesAreClampedAndTheCursorResumes)
{
    const Scene s = scene();
    for (int i = 0; i < 7; ++i)
        artifact(s, QStringLiteral("plain"), QStringLiteral("durable"), QStringLiteral("committed"));
    // Page size 0 is raised to 1 and 9 pages are cut to 5, so this run reads 5 x 1 = 5 of the
    // seven artifacts.
    QJsonObject result = runCleanup(QStringLiteral("dry_run"), 0, 9);
    ASSERT_FALSE(result.isEmpty()) << lastError.toStdString();
    EXPECT_EQ(result.value(QStringLiteral("pagesScanned")).toInteger(), 5);
    EXPECT_EQ(result.value(QStringLiteral("rowsScanned")).toInteger(), 5);
    // The default of true makes a missing field fail the check instead of passing as false.
    EXPECT_FALSE(result.value(QStringLiteral("scanComplete")).toBool(true));
    const QStringList first = items(result.value(QStringLiteral("runId")).toString());
    ASSERT_EQ(first.size(), 5);

    // The next run continues after the fifth artifact, meets the end and wraps.
    result = runCleanup(QStringLiteral("dry_run"), 0, 9);
    // 7 - 5 = 2 rows are left; the page after them is empty and completes the scan.
    EXPECT_EQ(result.value(QStringLiteral("rowsScanned")).toInteger(), 2);
    EXPECT_TRUE(result.value(QStringLiteral("scanComplete")).toBool());
    const QStringList second = items(result.value(QStringLiteral("runId")).toString());
    ASSERT_EQ(second.size(), 2);
    // The artifacts share one task and file, so their row ids alone give the scan order. They are
    // compared as numbers because as text "10" sorts before "9".
    EXPECT_GT(second.first().section(QLatin1Char(':'), 0, 0).toLongLong(),
              first.last().section(QLatin1Char(':'), 0, 0).toLongLong());
    EXPECT_EQ(cursor(), QStringLiteral("0,0,0,1"));

    // A page is at most 1000 rows.
    ASSERT_EQ(
        exec(QStringLiteral(
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1000) "
                 "INSERT INTO content_artifact(artifact_id, content_object_id, tenant_id, file_pk, artifact_type, "
                 "relative_path, manifest_state, state, created_at, updated_at) "
                 "SELECT 'CAX'||i, ?, ?, ?, 'plain', 'bulk/'||i, 'committed', 'durable', 1, 1 FROM n"),
             {s.objectId, tenantId, s.filePk}),
        QString());
    // The wrap put the cursor back at the start, so at least 1007 artifacts lie ahead. Reading
    // exactly 1000 therefore comes from the limit on the page size, not from the end of the table.
    result = runCleanup(QStringLiteral("dry_run"), 5000, 1);
    EXPECT_EQ(result.value(QStringLiteral("rowsScanned")).toInteger(), 1000);
    EXPECT_EQ(result.value(QStringLiteral("pagesScanned")).toInteger(), 1);
}

TEST_F(CleanupRunTest, TwoArtifactsOneAtATimeThenTheEmptyPage)
{
    const Scene s = scene();
    artifact(s, QStringLiteral("plain"), QStringLiteral("durable"), QStringLiteral("committed"));
    artifact(s, QStringLiteral("preview"), QStringLiteral("reclaimable"), QStringLiteral("committed"));
    artifact(s, QStringLiteral("final"), QStringLiteral("deleted"), QStringLiteral("committed"));
    // The deleted artifact does not reach the scan. Pages one and two hold a row each, and the
    // third is empty and ends the scan, so 2 pages are counted.
    const QJsonObject result = runCleanup(QStringLiteral("dry_run"), 1, 5);
    ASSERT_FALSE(result.isEmpty()) << lastError.toStdString();
    EXPECT_EQ(result.value(QStringLiteral("status")).toString(), QStringLiteral("done"));
    EXPECT_EQ(result.value(QStringLiteral("pagesScanned")).toInteger(), 2);
    EXPECT_EQ(result.value(QStringLiteral("rowsScanned")).toInteger(), 2);
    EXPECT_TRUE(result.value(QStringLiteral("scanComplete")).toBool());
    EXPECT_EQ(cursor(), QStringLiteral("0,0,0,1"));
    const QVariantMap r = runRow(result);
    EXPECT_EQ(r.value(QStringLiteral("status")).toString(), QStringLiteral("done"));
    EXPECT_TRUE(r.value(QStringLiteral("error_code")).isNull());
    EXPECT_EQ(r.value(QStringLiteral("finished_at")).toLongLong(), kNow);
    // Unlike cursor_before this has no actor, but it adds the completeness and the wrap count. The
    // zeros are the position after the wrap, not the last artifact read.
    EXPECT_EQ(r.value(QStringLiteral("cursor_after")).toString(),
              QStringLiteral("{\"artifactId\":0,\"corpId\":\"\",\"filePk\":0,\"jobKey\":\"content_lifecycle\","
                             "\"scanComplete\":true,\"taskPk\":0,\"tenantId\":\"0\",\"wrappedCount\":1}"));
}

TEST_F(CleanupRunTest, OnlyOneRunAtATimeUntilItsHeartbeatIsStale)
{
    // Writes a running row directly, as a run that is in progress or was cut off would leave it.
    // Its tenant and job key differ from those of the runs started below, so the refusal shows
    // that the block holds across scopes.
    const auto insertRunning = [&](const QString& runId, qint64 heartbeat) {
        insertRow(QStringLiteral("maintenance_cleanup_run"),
                  {{QStringLiteral("run_id"), runId},
                   {QStringLiteral("job_key"), QStringLiteral("content_lifecycle:tenant:3")},
                   {QStringLiteral("corp_id"), QStringLiteral("c3")},
                   {QStringLiteral("tenant_id"), 3},
                   {QStringLiteral("mode"), QStringLiteral("execute")},
                   {QStringLiteral("status"), QStringLiteral("running")},
                   {QStringLiteral("created_at"), heartbeat},
                   {QStringLiteral("updated_at"), heartbeat}});
    };
    insertRunning(QStringLiteral("MCOLD"), kNow - 899);
    EXPECT_TRUE(runCleanup(QStringLiteral("dry_run"), 10, 1).isEmpty());
    EXPECT_EQ(lastError, QStringLiteral("cleanup_already_running"));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM maintenance_cleanup_run")), 1);

    // At 899 seconds the old heartbeat still blocked; two seconds later it is 901 seconds old and
    // does not. The two checks sit on either side of 900 seconds.
    setContentLedgerClockForTesting(kNow + 2);
    const QJsonObject result = runCleanup(QStringLiteral("dry_run"), 10, 1);
    ASSERT_FALSE(result.isEmpty()) << lastError.toStdString();
    EXPECT_EQ(result.value(QStringLiteral("status")).toString(), QStringLiteral("done"));
    // The new run closes the stale one and stamps it with the time of the takeover, not with its
    // last heartbeat.
    const QVariantMap old =
        row(QStringLiteral("maintenance_cleanup_run"),
            value(QStringLiteral("SELECT id FROM maintenance_cleanup_run WHERE run_id='MCOLD'")).toLongLong());
    EXPECT_EQ(old.value(QStringLiteral("status")).toString(), QStringLiteral("failed"));
    EXPECT_EQ(old.value(QStringLiteral("error_code")).toString(), QStringLiteral("cleanup_run_interrupted"));
    EXPECT_EQ(old.value(QStringLiteral("updated_at")).toLongLong(), kNow + 2);
    EXPECT_EQ(old.value(QStringLiteral("finished_at")).toLongLong(), kNow + 2);
}

TEST_F(CleanupRunTest, DryRunRecordsAndChangesNoArtifact)
{
    const Scene s = scene();
    const qint64 eligible = artifact(s, QStringLiteral("plain"), QStringLiteral("reclaimable"),
                                     QStringLiteral("committed"), {{QStringLiteral("physical_size"), 40}});
    const qint64 kept = artifact(s, QStringLiteral("plain"), QStringLiteral("durable"), QStringLiteral("committed"),
                                 {{QStringLiteral("physical_size"), 7}});
    // Gives the eligible artifact a real file, so the check below can tell that the dry run left
    // it in place.
    materialize(eligible);
    const QString before = snapshot();
    const QJsonObject result = runCleanup(QStringLiteral("dry_run"), 100, 1);
    ASSERT_FALSE(result.isEmpty()) << lastError.toStdString();
    // The run stores its own run and item rows, so this equality holds only as long as snapshot()
    // leaves those tables out.
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(QFileInfo::exists(absolutePath(eligible)));
    // An eligible artifact stays "pending" in a dry run, since nothing acts on it; the durable one
    // is recorded as protected.
    EXPECT_EQ(items(result.value(QStringLiteral("runId")).toString()),
              (QStringList{QStringLiteral("%1:pending").arg(eligible), QStringLiteral("%1:protected").arg(kept)}));
    EXPECT_EQ(result.value(QStringLiteral("candidateCount")).toInteger(), 1);
    EXPECT_EQ(result.value(QStringLiteral("candidateBytes")).toInteger(), 40);
    EXPECT_EQ(result.value(QStringLiteral("protectedCount")).toInteger(), 1);
    EXPECT_EQ(result.value(QStringLiteral("protectedBytes")).toInteger(), 7);
    EXPECT_EQ(result.value(QStringLiteral("releasedBytes")).toInteger(), 0);
    EXPECT_EQ(runRow(result).value(QStringLiteral("protected_reasons_json")).toString(),
              QStringLiteral("{\"prepared_not_released\":1}"));
}

TEST_F(CleanupRunTest, ExecuteFreesOnlyWhatStaysEligibleUpToTheMark)
{
    const Scene s = scene();
    const qint64 freed = artifact(s, QStringLiteral("plain"), QStringLiteral("reclaimable"),
                                  QStringLiteral("committed"), {{QStringLiteral("physical_size"), 40}});
    const qint64 racing = artifact(s, QStringLiteral("plain"), QStringLiteral("reclaimable"),
                                   QStringLiteral("committed"), {{QStringLiteral("physical_size"), 5}});
    const qint64 kept = artifact(s, QStringLiteral("plain"), QStringLiteral("durable"), QStringLiteral("committed"));
    materialize(freed);
    materialize(racing);
    // A writer touches the second artifact after the reclaim evaluated it and before it is marked.
    setReclaimStepHookForTesting([&](const QString& step, qint64 id) {
        // The update raises the version and leaves the state "reclaimable", so the mark has to
        // notice the version; a check of the state alone would free the file. The hook answers
        // true at each step, which lets the reclaim go on.
        if (step == QLatin1String("evaluated") && id == racing) {
            EXPECT_EQ(exec(QStringLiteral("UPDATE content_artifact SET version=version+1 WHERE id=?"), {id}),
                      QString());
        }
        return true;
    });
    const QJsonObject result = runCleanup(QStringLiteral("execute"), 100, 1);
    ASSERT_FALSE(result.isEmpty()) << lastError.toStdString();
    EXPECT_EQ(result.value(QStringLiteral("status")).toString(), QStringLiteral("done"));
    EXPECT_EQ(items(result.value(QStringLiteral("runId")).toString()),
              (QStringList{QStringLiteral("%1:released").arg(freed), QStringLiteral("%1:protected").arg(racing),
                           QStringLiteral("%1:protected").arg(kept)}));
    // The racing artifact still counts as a candidate although its item ends "protected": 40 + 5 =
    // 45 candidate bytes, of which 40 are released.
    EXPECT_EQ(result.value(QStringLiteral("candidateCount")).toInteger(), 2);
    EXPECT_EQ(result.value(QStringLiteral("candidateBytes")).toInteger(), 45);
    EXPECT_EQ(result.value(QStringLiteral("releasedBytes")).toInteger(), 40);
    EXPECT_EQ(state(freed), QStringLiteral("deleted"));
    EXPECT_FALSE(QFileInfo::exists(absolutePath(freed)));
    EXPECT_EQ(state(racing), QStringLiteral("reclaimable"));
    EXPECT_TRUE(QFileInfo::exists(absolutePath(racing)));
    EXPECT_EQ(runRow(result).value(QStringLiteral("released_bytes")).toLongLong(), 40);
}

// A failed reclaim ends the run "failed" with its error, before the cursor of that page is saved.
TEST_F(CleanupRunTest, FailedReclaimFailsTheRun)
{
    const Scene s = scene();
    const qint64 escaping =
        artifact(s, QStringLiteral("plain"), QStringLiteral("reclaimable"), QStringLiteral("committed"),
                 {{QStringLiteral("relative_path"), QStringLiteral("../elsewhere")}});
    const QJsonObject result = runCleanup(QStringLiteral("execute"), 100, 1);
    // Unlike a refused start, a failed run returns a result as well as the error, so its run id is
    // there to find the row and the items.
    EXPECT_EQ(lastError, QStringLiteral("artifact_path_not_managed"));
    EXPECT_EQ(result.value(QStringLiteral("status")).toString(), QStringLiteral("failed"));
    const QVariantMap r = runRow(result);
    EXPECT_EQ(r.value(QStringLiteral("status")).toString(), QStringLiteral("failed"));
    EXPECT_EQ(r.value(QStringLiteral("error_code")).toString(), QStringLiteral("artifact_path_not_managed"));
    EXPECT_EQ(items(result.value(QStringLiteral("runId")).toString()),
              QStringList{QStringLiteral("%1:failed").arg(escaping)});
    // Empty means that no cursor row was written, so no saved position lies past the failed
    // artifact.
    EXPECT_TRUE(cursor().isEmpty());
}

TEST_F(CleanupRunTest, ArtifactsWithoutTaskFileComeFirst)
{
    const Scene s = scene();
    // Created first but expected last, so the order of creation cannot explain the result.
    const qint64 ofTask = artifact(s, QStringLiteral("plain"), QStringLiteral("durable"), QStringLiteral("committed"));
    const qint64 missingFile = artifact(s, QStringLiteral("plain"), QStringLiteral("durable"),
                                        QStringLiteral("committed"), {{QStringLiteral("file_pk"), 999999}});
    const qint64 noFile = artifact(s, QStringLiteral("plain"), QStringLiteral("durable"), QStringLiteral("committed"),
                                   {{QStringLiteral("file_pk"), QVariant()}});
    const qint64 noFileLater = artifact(s, QStringLiteral("plain"), QStringLiteral("durable"),
                                        QStringLiteral("committed"), {{QStringLiteral("file_pk"), QVariant()}});
    const QJsonObject result = runCleanup(QStringLiteral("dry_run"), 100, 1);
    ASSERT_FALSE(result.isEmpty()) << lastError.toStdString();
    QStringList order;
    for (const QString& item : items(result.value(QStringLiteral("runId")).toString()))
        order << item.section(QLatin1Char(':'), 0, 0);
    // The order fits sorting by task, file and artifact with a missing one taken as 0: the two
    // without a file are (0, 0, id) in id order, the missing file gives (0, 999999, id), and the
    // artifact with a real task follows.
    EXPECT_EQ(order, (QStringList{QString::number(noFile), QString::number(noFileLater), QString::number(missingFile),
                                  QString::number(ofTask)}));
}
