// Cleanup runs: a bounded walk over the live artifacts of one scope in (task, file, artifact) order that records
// what could be reclaimed ("dry_run") or reclaims it at once ("execute"). A run resumes where the last run of its
// scope stopped (maintenance_scan_cursor); at most one run is "running" in the whole database, and one whose
// heartbeat stopped for 900 s counts as interrupted. Writes maintenance_cleanup_run, maintenance_scan_cursor and,
// through the reclaim, maintenance_cleanup_item and content_artifact.
#include "storage/vyrn_content_ledger.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_statement.h"

#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>

#include <limits>

namespace
{

// The heartbeat is written once per page, and a page may hold up to 1000 artifacts, so this limit
// has to stay longer than one page can take.
constexpr qint64 kStaleHeartbeatSeconds = 900;

QString compact(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The zero position sorts before every artifact, since ids start above it. It is both the start of
// a first run and the reset after the end was reached.
struct Position {
    qint64 taskPk = 0;
    qint64 filePk = 0;
    qint64 artifactId = 0;
};

// What one cleanup run works on: its id, mode and scope.
struct CleanupRun {
    QString runId;
    QString mode;
    QString jobKey;
    QString corp;
    qint64 tenantId = 0;
    QString tenantText;
    QString actor;
};

// What the run's pages found and released.
struct CleanupTotals {
    // Each scanned row is counted as either a candidate or protected, so those two counts add up
    // to rowsScanned. The histogram counts reasons instead: an artifact protected for two reasons
    // adds to two entries, and its sum can exceed protectedCount.
    qint64 pagesScanned = 0;
    qint64 rowsScanned = 0;
    qint64 candidateCount = 0;
    qint64 protectedCount = 0;
    qint64 candidateBytes = 0;
    qint64 protectedBytes = 0;
    qint64 releasedBytes = 0;
    QJsonObject histogram;
};

// Runs whose heartbeat stopped long ago ended without saying so: they are recorded as interrupted.
bool recoverStaleRuns(const QSqlDatabase& db, qint64 now, QString* error)
{
    // The comparison is strict. At time 10000 the limit is 9100: a run last updated at 9100 still
    // counts as alive, one at 9099 is failed.
    VyrnStatement q(db, QStringLiteral(
                            "UPDATE maintenance_cleanup_run SET status='failed', error_code='cleanup_run_interrupted', "
                            "updated_at=?, finished_at=? WHERE status='running' AND updated_at<?"));
    q->addBindValue(now);
    q->addBindValue(now);
    q->addBindValue(now - kStaleHeartbeatSeconds);
    if (q->exec())
        return true;
    *error = QStringLiteral("cleanup_stale_run_recovery_failed:") + sqliteErrorText(q->lastError());
    return false;
}

// Looks at runs of every scope, so a run for one tenant also blocks a run for another.
bool checkNoRunningRun(const QSqlDatabase& db, QString* error)
{
    VyrnStatement q(db, QStringLiteral("SELECT run_id FROM maintenance_cleanup_run WHERE status='running' "
                                       "ORDER BY created_at, id LIMIT 1"));
    if (!q->exec()) {
        *error = QStringLiteral("cleanup_active_run_query_failed:") + sqliteErrorText(q->lastError());
        return false;
    }
    if (q->next()) {
        *error = QStringLiteral("cleanup_already_running");
        return false;
    }
    return true;
}

// Without a row for the key, both outputs keep what the caller put there; the zeros set in
// runCleanup then make the first run of a scope start at the beginning.
bool readCleanupCursor(const QSqlDatabase& db, const QString& jobKey, Position* cursor, qint64* wrapped,
                       QString* error)
{
    VyrnStatement q(db, QStringLiteral("SELECT task_pk, file_pk, artifact_id, wrapped_count FROM "
                                       "maintenance_scan_cursor WHERE job_key=?"));
    q->addBindValue(jobKey);
    if (!q->exec()) {
        *error = QStringLiteral("cleanup_cursor_query_failed:") + sqliteErrorText(q->lastError());
        return false;
    }
    if (q->next()) {
        *cursor = {q->value(0).toLongLong(), q->value(1).toLongLong(), q->value(2).toLongLong()};
        *wrapped = q->value(3).toLongLong();
    }
    return true;
}

bool insertCleanupRun(const QSqlDatabase& db, const CleanupRun& run, const Position& cursor, qint64 now,
                      QString* error)
{
    // A snapshot of where the run starts, kept in its row so that it can be compared with
    // cursor_after. The actor is recorded only here.
    const QJsonObject before{{QStringLiteral("taskPk"), cursor.taskPk},
                             {QStringLiteral("filePk"), cursor.filePk},
                             {QStringLiteral("artifactId"), cursor.artifactId},
                             {QStringLiteral("jobKey"), run.jobKey},
                             {QStringLiteral("corpId"), run.corp},
                             {QStringLiteral("tenantId"), run.tenantText},
                             {QStringLiteral("actor"), run.actor}};
    VyrnStatement q(
        db, QStringLiteral("INSERT INTO maintenance_cleanup_run(run_id, job_key, corp_id, tenant_id, mode, status, "
                           "cursor_before, created_at, updated_at) VALUES(?,?,?,?,?,'running',?,?,?)"));
    q->addBindValue(run.runId);
    q->addBindValue(run.jobKey);
    q->addBindValue(run.corp);
    q->addBindValue(run.tenantId);
    q->addBindValue(run.mode);
    q->addBindValue(compact(before));
    q->addBindValue(now);
    q->addBindValue(now);
    if (q->exec())
        return true;
    *error = QStringLiteral("cleanup_run_insert_failed:") + sqliteErrorText(q->lastError());
    return false;
}

// Start: recover stale runs, refuse a second running one, read the cursor and insert the run, in one immediate
// transaction.
bool startCleanupRun(QSqlDatabase& db, const CleanupRun& run, Position* cursor, qint64* wrapped, QString* error)
{
    const qint64 now = contentLedgerNow();
    QString text;
    // Nothing has begun when this fails, so there is nothing to roll back.
    if (!beginLedgerTransaction(db, &text)) {
        *error = QStringLiteral("cleanup_run_lock_failed:") + text;
        return false;
    }
    // Stale runs are failed first, otherwise an interrupted run would block every later one. The
    // check for a running run and the insert share the transaction, so two processes starting
    // together cannot both find the place free.
    bool started = recoverStaleRuns(db, now, error) && checkNoRunningRun(db, error) &&
                   readCleanupCursor(db, run.jobKey, cursor, wrapped, error) &&
                   insertCleanupRun(db, run, *cursor, now, error);
    if (started) {
        QSqlQuery commit(db);
        started = commit.exec(QStringLiteral("COMMIT"));
        if (!started)
            *error = QStringLiteral("cleanup_run_commit_failed:") + sqliteErrorText(commit.lastError());
    }
    // Reached after a failed step or a failed commit. The rollback's own result is ignored, so
    // that the error already stored remains the one reported. It also undoes the recovery of stale
    // runs if a later step refused the start.
    if (!started)
        QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
    return started;
}

bool saveCleanupCursor(const QSqlDatabase& db, const QString& jobKey, const Position& cursor, qint64 wrapped,
                       QString* error)
{
    // One row per job key: the first save inserts it and later saves overwrite position and wrap
    // count.
    VyrnStatement q(
        db, QStringLiteral(
                "INSERT INTO maintenance_scan_cursor(job_key, task_pk, file_pk, artifact_id, wrapped_count, "
                "updated_at) "
                "VALUES(?,?,?,?,?,?) ON CONFLICT(job_key) DO UPDATE SET task_pk=excluded.task_pk, "
                "file_pk=excluded.file_pk, artifact_id=excluded.artifact_id, wrapped_count=excluded.wrapped_count, "
                "updated_at=excluded.updated_at"));
    q->addBindValue(jobKey);
    q->addBindValue(cursor.taskPk);
    q->addBindValue(cursor.filePk);
    q->addBindValue(cursor.artifactId);
    q->addBindValue(wrapped);
    q->addBindValue(contentLedgerNow());
    if (q->exec())
        return true;
    *error = QStringLiteral("cleanup_cursor_update_failed:") + sqliteErrorText(q->lastError());
    return false;
}

// The next artifacts past the cursor, in (task, file, artifact) order.
bool readCleanupPage(const QSqlDatabase& db, qint64 tenantId, const Position& cursor, int limit,
                     QList<Position>* page, QString* error)
{
    // Compares the three keys as one tuple. From cursor (5,2,9) the rows (5,2,10), (5,3,1) and
    // (6,1,1) follow, while (5,2,9) itself and (4,9,99) do not. Continuing from a key rather than
    // an offset means that rows deleted between pages shift nothing. COALESCE gives artifacts
    // without a file or task the key 0; as NULL they would fail each comparison and never be
    // visited. Tenant 0 switches the tenant filter off.
    VyrnStatement q(
        db, QStringLiteral("SELECT tk, fk, id FROM (SELECT COALESCE(f.task_pk,0) AS tk, COALESCE(a.file_pk,0) "
                           "AS fk, a.id AS id "
                           "FROM content_artifact a LEFT JOIN task_file f ON f.id=a.file_pk "
                           "WHERE a.state<>'deleted' AND (?=0 OR a.tenant_id=?)) "
                           "WHERE tk>? OR (tk=? AND (fk>? OR (fk=? AND id>?))) ORDER BY tk, fk, id LIMIT ?"));
    for (const QVariant& v : QVariantList{tenantId, tenantId, cursor.taskPk, cursor.taskPk, cursor.filePk,
                                          cursor.filePk, cursor.artifactId, limit})
        q->addBindValue(v);
    if (!q->exec()) {
        *error = QStringLiteral("cleanup_page_query_failed:") + sqliteErrorText(q->lastError());
        return false;
    }
    while (q->next())
        page->append({q->value(0).toLongLong(), q->value(1).toLongLong(), q->value(2).toLongLong()});
    return true;
}

// false, keeping the step's own error text, or naming the step where it left none.
bool failedStep(QString* error, const QString& step)
{
    // An empty text means success to the rest of the run, so a failure must never leave it empty.
    if (error->isEmpty())
        *error = step;
    return false;
}

// Each artifact of the page evaluated, counted and, in an executing run, reclaimed when eligible; a dry run and
// every protected artifact record an item instead. Stops at the first failure, with *error set: a step that fails
// without a text still names itself, so the run ends failed and its cursor stays before that artifact.
bool reviewCleanupPage(VyrnContentLedgerService& ledger, const CleanupRun& run, const QList<Position>& page,
                       Position* cursor, CleanupTotals* totals, QString* error)
{
    const bool dryRun = run.mode == QLatin1String("dry_run");
    for (const Position& at : page) {
        ++totals->rowsScanned;
        *cursor = at;
        // This evaluation drives the counts and decides which artifacts are attempted; for an
        // eligible artifact in an executing run, reclaimArtifact reports its own outcome
        // afterwards.
        const ContentReclaimCheck check = ledger.evaluateReclaim(at.artifactId);
        if (check.eligible) {
            ++totals->candidateCount;
            totals->candidateBytes = saturatingAdd(totals->candidateBytes, check.candidateBytes);
        } else {
            ++totals->protectedCount;
            totals->protectedBytes = saturatingAdd(totals->protectedBytes, check.candidateBytes);
            // A reason seen for the first time reads as 0 from the missing entry and is stored as
            // 1.
            for (const QString& reason : check.protectedReasons)
                totals->histogram.insert(reason, totals->histogram.value(reason).toInteger() + 1);
        }
        if (dryRun || !check.eligible) {
            // Eligible artifacts in a dry run are recorded as 'pending'; the ones that may not go
            // are 'protected' in either mode.
            if (!ledger.recordCleanupItem(run.runId, check,
                                          check.eligible && dryRun ? QStringLiteral("pending")
                                                                   : QStringLiteral("protected"),
                                          QString(), error))
                return failedStep(error, QStringLiteral("cleanup_item_record_failed"));
            continue;
        }
        ContentReclaimCheck outcome;
        if (!ledger.reclaimArtifact(at.artifactId, run.runId, &outcome, error, run.tenantId, 0, QString(), QString()))
            return failedStep(error, QStringLiteral("cleanup_reclaim_failed"));
        // The artifact may have become protected since the evaluation above, so only the outcome
        // of the reclaim adds to releasedBytes. An executing run can therefore report fewer
        // released bytes than candidate bytes.
        if (outcome.eligible)
            totals->releasedBytes = saturatingAdd(totals->releasedBytes, outcome.candidateBytes);
    }
    return true;
}

// Renews updated_at, which recoverStaleRuns compares with its limit. It runs after each completed
// page.
bool heartbeatCleanupRun(const QSqlDatabase& db, const QString& runId, QString* error)
{
    VyrnStatement heartbeat(
        db, QStringLiteral("UPDATE maintenance_cleanup_run SET updated_at=? WHERE run_id=? AND status='running'"));
    heartbeat->addBindValue(contentLedgerNow());
    heartbeat->addBindValue(runId);
    if (heartbeat->exec())
        return true;
    *error = QStringLiteral("cleanup_run_heartbeat_failed:") + sqliteErrorText(heartbeat->lastError());
    return false;
}

// The run row's outcome: done or failed, with the cursor after it and the totals.
void finishCleanupRun(const QSqlDatabase& db, const CleanupRun& run, const Position& cursor, qint64 wrapped,
                      bool scanComplete, const CleanupTotals& totals, QString* error)
{
    const QJsonObject after{{QStringLiteral("taskPk"), cursor.taskPk},
                            {QStringLiteral("filePk"), cursor.filePk},
                            {QStringLiteral("artifactId"), cursor.artifactId},
                            {QStringLiteral("wrappedCount"), wrapped},
                            {QStringLiteral("scanComplete"), scanComplete},
                            {QStringLiteral("jobKey"), run.jobKey},
                            {QStringLiteral("corpId"), run.corp},
                            {QStringLiteral("tenantId"), run.tenantText}};
    const qint64 now = contentLedgerNow();
    VyrnStatement q(
        db, QStringLiteral(
                "UPDATE maintenance_cleanup_run SET status=?, cursor_after=?, pages_scanned=?, rows_scanned=?, "
                "candidate_count=?, candidate_bytes=?, protected_count=?, protected_bytes=?, released_bytes=?, "
                "protected_reasons_json=?, error_code=?, updated_at=?, finished_at=? WHERE run_id=?"));
    // Status and error_code both follow from the error text: empty gives 'done' and a NULL code,
    // anything else gives 'failed' with the whole text as the code.
    for (const QVariant& v :
         QVariantList{error->isEmpty() ? QStringLiteral("done") : QStringLiteral("failed"), compact(after),
                      totals.pagesScanned, totals.rowsScanned, totals.candidateCount, totals.candidateBytes,
                      totals.protectedCount, totals.protectedBytes, totals.releasedBytes, compact(totals.histogram),
                      error->isEmpty() ? QVariant() : QVariant(*error), now, now, run.runId})
        q->addBindValue(v);
    // An earlier error is kept, as it explains the run better. If only this update fails, its text
    // is set now, and the reply built afterwards says failed.
    if (!q->exec() && error->isEmpty())
        *error = QStringLiteral("cleanup_run_finish_failed:") + sqliteErrorText(q->lastError());
}

// Built from the totals in memory, so the caller gets the figures even when the run row could not
// be updated.
QJsonObject cleanupRunReply(const CleanupRun& run, bool scanComplete, const CleanupTotals& totals,
                            const QString& error)
{
    return QJsonObject{{QStringLiteral("runId"), run.runId},
                       {QStringLiteral("jobKey"), run.jobKey},
                       {QStringLiteral("corpId"), run.corp},
                       {QStringLiteral("tenantId"), run.tenantText},
                       {QStringLiteral("mode"), run.mode},
                       {QStringLiteral("status"), error.isEmpty() ? QStringLiteral("done") : QStringLiteral("failed")},
                       {QStringLiteral("scanComplete"), scanComplete},
                       {QStringLiteral("pagesScanned"), totals.pagesScanned},
                       {QStringLiteral("rowsScanned"), totals.rowsScanned},
                       {QStringLiteral("candidateCount"), totals.candidateCount},
                       {QStringLiteral("protectedCount"), totals.protectedCount},
                       {QStringLiteral("candidateBytes"), totals.candidateBytes},
                       {QStringLiteral("protectedBytes"), totals.protectedBytes},
                       {QStringLiteral("releasedBytes"), totals.releasedBytes},
                       {QStringLiteral("protectedReasons"), totals.histogram}};
}

}  // namespace

QJsonObject VyrnContentLedgerService::runCleanup(const QString& mode, int pageSize, int maxPages, const QString& actor,
                                                 qint64 tenantId, const QString& corpId, QString* err)
{
    QString localErr;
    // Later steps judge success by whether this text is empty, so it needs a real string even if
    // the caller passed none, and it must start out cleared.
    QString* error = err ? err : &localErr;
    error->clear();
    if (mode != QLatin1String("dry_run") && mode != QLatin1String("execute")) {
        *error = QStringLiteral("bad_cleanup_mode");
        return QJsonObject();
    }
    // Never a null text: the column is NOT NULL and a null QString binds as NULL.
    CleanupRun run;
    run.corp = corpId.trimmed();
    if (run.corp.isNull())
        run.corp = QStringLiteral("");
    // Tenant and corp go together: 0 with an empty corp means the whole ledger, and 7 with "acme"
    // means one tenant. 0 with "acme" or 7 with an empty corp is refused, as is a negative id.
    if (tenantId < 0 || (tenantId == 0 && !run.corp.isEmpty()) || (tenantId > 0 && run.corp.isEmpty())) {
        *error = QStringLiteral("bad_cleanup_scope");
        return QJsonObject();
    }
    run.mode = mode;
    run.tenantId = tenantId;
    run.actor = actor;
    // Each scope has its own cursor: tenant 7 uses "content_lifecycle:tenant:7". The mode is not
    // part of the key, so a dry run moves the same cursor that the next executing run starts from.
    run.jobKey = tenantId == 0 ? QStringLiteral("content_lifecycle")
                               : QStringLiteral("content_lifecycle:tenant:%1").arg(tenantId);
    // Out-of-range values are clamped, not refused: a page size of 0 becomes 1 and 5000 becomes
    // 1000. With at most 5 pages, one run visits no more than 5000 artifacts.
    const int limit = qBound(1, pageSize, 1000);
    const int pagesAllowed = qBound(1, maxPages, 5);
    run.runId = newContentLedgerId(QStringLiteral("MC"));
    run.tenantText = QString::number(tenantId);

    Position cursor;
    qint64 wrapped = 0;
    // A run that cannot start returns an empty object, unlike one that fails later, which returns
    // a full reply with status failed.
    if (!startCleanupRun(db, run, &cursor, &wrapped, error))
        return QJsonObject();

    // Paging: no transaction, every statement commits on its own; each reclaim guards its own delete.
    CleanupTotals totals;
    bool scanComplete = true;
    // Only an empty page proves the end. With 1500 artifacts, pages of 500 and 3 pages allowed, a
    // run from the start reads them all yet reports scanComplete false; the next run meets the
    // empty page and wraps. With 4 pages allowed, the fourth read wraps in the same run.
    while (totals.pagesScanned < pagesAllowed) {
        QList<Position> page;
        if (!readCleanupPage(db, tenantId, cursor, limit, &page, error)) {
            scanComplete = false;
            break;
        }
        if (page.isEmpty()) {
            // The end of the ledger: the next run starts again from the beginning.
            ++wrapped;
            cursor = Position();
            scanComplete = true;
            break;
        }
        ++totals.pagesScanned;
        scanComplete = false;
        // The cursor is saved only after the whole page has been reviewed. A failure in the middle
        // leaves the stored cursor where the page began, and the next run goes over that page
        // again.
        if (!reviewCleanupPage(*this, run, page, &cursor, &totals, error) || !saveCleanupCursor(db, run.jobKey, cursor, wrapped, error) ||
            !heartbeatCleanupRun(db, run.runId, error))
            break;
    }

    // Finishing: the cursor once more (it holds the reset after an empty page), then the run row.
    if (error->isEmpty())
        saveCleanupCursor(db, run.jobKey, cursor, wrapped, error);
    // Runs on success and failure alike: a row left in 'running' would block new runs until its
    // heartbeat went stale.
    finishCleanupRun(db, run, cursor, wrapped, scanComplete, totals, error);
    return cleanupRunReply(run, scanComplete, totals, *error);
}
