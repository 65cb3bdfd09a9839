// Content cleanup plans around the content ledger: the dry run, execute and status routes of a tenant, the
// background scheduler of the maintenance job, and the pruning of finished plans and inventory scans with the
// incremental vacuum that gives their pages back to the file system.
#include "retention/vyrn_retention_service.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_native.h"
#include "db/vyrn_sql_forms.h"
#include "storage/vyrn_content_ledger.h"

#include <QJsonArray>
#include <QMutex>
#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>

#include <sqlite3.h>

namespace
{

const char kCleanupConfirmation[] = "XWPYMGW_QEWDDZFN_KSIYGUJ_FEOKSPS";
// The two limits together allow at most 16 batches in one pruning run, as 16384 / 1024 = 16. Free
// pages beyond that stay on the freelist, where SQLite can reuse them and a later run can hand
// them back.
constexpr qint64 kVacuumPagesPerRun = 16384;
constexpr int kVacuumPagesPerBatch = 1024;

// The mutex guards the function object, which a test may replace while a request on another thread
// is copying it.
struct CleanupHook {
    QMutex mutex;
    std::function<void()> hook;
};

CleanupHook& cleanupHook()
{
    // A function-local static is built on first use, and C++ guarantees that this happens once
    // even when several threads arrive together. The reference stays valid until the program ends.
    static CleanupHook h;
    return h;
}

// The text by which a tenant's plans are found in maintenance_cleanup_plan, for example
// content_lifecycle:tenant:42. The due check and the status route both compare it with the stored
// job_key, so changing the format would hide the plans already stored.
QString jobKeyOf(qint64 tenantId)
{
    return QStringLiteral("content_lifecycle:tenant:%1").arg(tenantId);
}

// Runs one statement on the connection's own handle to completion: PRAGMA incremental_vacuum frees one page per
// step, so stepping it once would free one page whatever its argument.
// A new background plan of a tenant waits at least this long after its previous one.
constexpr qint64 kBackgroundPlanMinIntervalSeconds = 3600;
// ... and, while the tenant's ledger has not changed since that plan, this long: files can appear on the disk
// without the ledger knowing, and only the plan's inventory scan finds them.
constexpr qint64 kBackgroundPlanUnchangedIntervalSeconds = 86400;

// Whether the scheduler builds a background plan for the tenant now. An active plan of the job key is always
// handed on (the builder resumes or refuses it); otherwise the tenant's newest background plan decides: none,
// old enough, or a ledger row of the tenant written since it was last written. False with *err on a failed read.
bool backgroundPlanDue(QSqlDatabase db, qint64 tenantId, const QString& corpId, qint64 now, bool* due, QString* err)
{
    *due = true;
    const auto failed = [err](const QSqlQuery& q) {
        if (err)
            *err = QStringLiteral("cleanup_scheduler_plan_query_failed:") + q.lastError().text();
        return false;
    };
    const QString jobKey = jobKeyOf(tenantId);
    QSqlQuery q(db);
    // No filter on origin here, unlike the query below: an active manual plan counts as well. The
    // answer is then "due", and it is buildCleanupPlan that reports the plan already running.
    q.prepare(QStringLiteral("SELECT EXISTS(SELECT 1 FROM maintenance_cleanup_plan WHERE job_key=? "
                             "AND state IN ('building','ready','executing'))"));
    q.addBindValue(jobKey);
    if (!q.exec() || !q.next())
        return failed(q);
    if (q.value(0).toLongLong() != 0)
        return true;
    q.prepare(QStringLiteral("SELECT created_at, updated_at FROM maintenance_cleanup_plan WHERE tenant_id=? "
                             "AND corp_id=? AND job_key=? AND origin='background' "
                             "ORDER BY created_at DESC, id DESC LIMIT 1"));
    q.addBindValue(tenantId);
    q.addBindValue(corpId);
    q.addBindValue(jobKey);
    if (!q.exec())
        return failed(q);
    if (!q.next())
        return true;
    // Both values are copied out before finish(), which releases the result so that the same query
    // object can be prepared again for the ledger check.
    const qint64 createdAt = q.value(0).toLongLong();
    const qint64 lastWritten = q.value(1).toLongLong();
    q.finish();
    // For a plan created at 10000: at 13000 only 3000 seconds have passed and nothing is built; at
    // 13700 the ledger decides; from 96400 on a plan is due whatever the ledger says. The age runs
    // from created_at, while changes are measured from updated_at.
    if (now - createdAt < kBackgroundPlanMinIntervalSeconds) {
        *due = false;
        return true;
    }
    if (now - createdAt >= kBackgroundPlanUnchangedIntervalSeconds)
        return true;
    // The plan's own execution wrote before the plan's last write, so only later writes count (one in that same
    // second waits for the next change or the day).
    q.prepare(QStringLiteral(
        "SELECT EXISTS(SELECT 1 FROM content_artifact WHERE tenant_id=? AND updated_at>?) "
        "OR EXISTS(SELECT 1 FROM content_object WHERE tenant_id=? AND updated_at>?) "
        "OR EXISTS(SELECT 1 FROM content_reference WHERE tenant_id=? AND updated_at>?) "
        "OR EXISTS(SELECT 1 FROM processing_lease WHERE content_object_id IN "
        "(SELECT id FROM content_object WHERE tenant_id=?) AND (updated_at>? OR (state='active' "
        "AND expires_at>? AND expires_at<=?)))"));
    // The first eight placeholders are four pairs of tenant and last write, one pair for each
    // table. The last two bound the expiry of active leases: a lease that ran out after the plan's
    // last write and by now counts as a change although no row was written. The binding order must
    // follow the SQL text.
    for (int i = 0; i < 4; ++i) {
        q.addBindValue(tenantId);
        q.addBindValue(lastWritten);
    }
    q.addBindValue(lastWritten);
    q.addBindValue(now);
    if (!q.exec() || !q.next())
        return failed(q);
    *due = q.value(0).toLongLong() != 0;
    return true;
}

// Needs a SQLite connection and a non-null err. It goes past QSqlQuery to the driver's own handle,
// so the caller has to begin and end the transaction around it.
bool stepToCompletion(QSqlDatabase db, const QByteArray& sql, QString* err)
{
    sqlite3* raw = vyrnSqliteHandle(db);
    if (!raw) {
        *err = QStringLiteral("no sqlite handle");
        return false;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(raw, sql.constData(), int(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        *err = QString::fromUtf8(sqlite3_errmsg(raw));
        return false;
    }
    // Result rows are thrown away; the loop is there to keep the statement going. Any code other
    // than SQLITE_ROW ends it, and SQLITE_DONE alone counts as success, so a busy or full database
    // is reported as a failure.
    int rc = SQLITE_ROW;
    while (rc == SQLITE_ROW)
        rc = sqlite3_step(stmt);
    const bool ok = rc == SQLITE_DONE;
    // The message is read before sqlite3_finalize, because it belongs to the latest call on the
    // connection and a later call may replace it.
    if (!ok)
        *err = QString::fromUtf8(sqlite3_errmsg(raw));
    sqlite3_finalize(stmt);
    return ok;
}

// *text is written on failure alone. A caller that runs a ROLLBACK after a failed statement
// therefore passes another string, or the rollback's error could replace the first one.
bool execText(QSqlDatabase db, const QString& sql, QString* text)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    *text = q.lastError().text();
    return false;
}

// The history rows past the kept ones, inside the caller's write transaction.
bool deleteOldHistoryRows(QSqlDatabase db, int* plans, int* scans, QString* err)
{
    // Plans are ranked newest first per tenant, corp and job key, and active states are left out,
    // so a plan in progress is not removed. For scans the newest ready one is kept even when many
    // later failed scans push it past the limit. COALESCE turns a missing one into 0; comparing
    // with NULL would match no row and keep every scan of a tenant that has failed ones alone. The
    // scans are pruned after the plans succeed.
    return
        runHistoryPruneStatement(
            db,
            QStringLiteral("DELETE FROM maintenance_cleanup_plan WHERE id IN (SELECT id FROM (SELECT id, ROW_NUMBER() "
                           "OVER (PARTITION BY tenant_id, corp_id, job_key ORDER BY id DESC) AS rank FROM "
                           "maintenance_cleanup_plan WHERE state IN ('completed','completed_with_failures','failed',"
                           "'superseded')) AS ranked WHERE rank>? ORDER BY id LIMIT ?)"),
            QStringLiteral("maintenance_cleanup_plan_prune_failed"), plans, err) &&
        runHistoryPruneStatement(
            db,
            QStringLiteral("DELETE FROM storage_inventory_scan WHERE id IN (SELECT id FROM (SELECT id, ROW_NUMBER() "
                           "OVER (PARTITION BY tenant_id, corp_id ORDER BY id DESC) AS rank, MAX(CASE WHEN "
                           "state='ready' THEN id END) OVER (PARTITION BY tenant_id, corp_id) AS newest_ready FROM "
                           "storage_inventory_scan WHERE state IN ('ready','failed')) AS ranked WHERE rank>? AND "
                           "id<>COALESCE(newest_ready,0) ORDER BY id LIMIT ?)"),
            QStringLiteral("storage_inventory_scan_prune_failed"), scans, err);
}

// The history rows past the kept ones deleted and committed in the caller's write transaction, which ends either
// way.
// One write transaction: begun with the writer's lock, the old rows deleted, committed.
bool deleteOldHistoryRowsAndCommit(QSqlDatabase db, int* plans, int* scans, QString* err)
{
    // The caller must not have a transaction open. Every way out after this point ends the one
    // begun here, so the connection can be used again whether the result is true or false.
    QSqlError beginError;
    if (!vyrnExecWriteBegin(db, &beginError)) {
        if (err)
            *err = QStringLiteral("maintenance_history_prune_begin_failed:") + beginError.text();
        return false;
    }
    QString text;
    if (!deleteOldHistoryRows(db, plans, scans, err)) {
        execText(db, QStringLiteral("ROLLBACK"), &text);
        return false;
    }
    // A COMMIT that fails, for instance because the database is busy, can leave the transaction
    // open, hence the ROLLBACK. Its own message goes to a separate string, so the error reported
    // is that of the commit.
    if (!execText(db, QStringLiteral("COMMIT"), &text)) {
        QString ignored;
        execText(db, QStringLiteral("ROLLBACK"), &ignored);
        if (err)
            *err = QStringLiteral("maintenance_history_prune_commit_failed:") + text;
        return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Routes

QJsonObject VyrnRetentionService::contentCleanupDryRun(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                       int* status)
{
    // Although it deletes no content, this route writes: it runs the lifecycle expiry and builds a
    // plan, which contentCleanupExecute later takes by its id.
    QString corpId;
    qint64 tenantId = 0;
    if (!requireTenantOrPlatformAdmin(caller, err, status) ||
        !resolveTenantScope(caller, retentionJsonText(body, QStringLiteral("corpId"), QString()), &corpId, &tenantId,
                            err, status))
        return QJsonObject();
    // The same mutex is taken by the execute route and by the scheduler, so within this process
    // one of them works on plans at a time. It is taken after the access checks, so a refused
    // caller does not wait for a running cleanup.
    const QMutexLocker lock(&contentCleanupPlanMutex());
    QString passErr;
    if (!runContentLifecycleExpiryWithRetry(db, &passErr))
        return refuseJson(err, status, passErr, 500);
    QString planErr;
    const QJsonObject plan =
        VyrnContentLedgerService(config, db)
            .buildCleanupPlan(QStringLiteral("manual"), retentionJsonInt(body, QStringLiteral("pageSize"), 1000),
                              retentionJsonInt(body, QStringLiteral("maxPages"), 5),
                              caller.plane + QLatin1Char(':') + caller.username, tenantId, corpId, &planErr);
    // An empty plan without an error code is treated as a failure too, so a reply of 200 carries a
    // plan. A plan already running is a conflict the caller can wait out and gets 409; other codes
    // answer 500.
    if (!planErr.isEmpty() || plan.isEmpty()) {
        const QString code = planErr.isEmpty() ? QStringLiteral("cleanup_plan_build_failed") : planErr;
        return refuseJson(err, status, code, code == QLatin1String("cleanup_plan_already_running") ? 409 : 500);
    }
    if (status)
        *status = 200;
    return plan;
}

QJsonObject VyrnRetentionService::contentCleanupExecute(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                        int* status)
{
    // The hook is copied under its lock and called after the lock is released. Called inside, a
    // hook that sets or clears the hook itself would lock the same mutex twice and hang. It runs
    // before the access checks and the plan lock, so a test can pause a request there without
    // blocking the other routes.
    std::function<void()> hook;
    {
        CleanupHook& h = cleanupHook();
        const QMutexLocker lock(&h.mutex);
        hook = h.hook;
    }
    if (hook)
        hook();
    QString corpId;
    qint64 tenantId = 0;
    if (!requireTenantOrPlatformAdmin(caller, err, status) ||
        !resolveTenantScope(caller, retentionJsonText(body, QStringLiteral("corpId"), QString()), &corpId, &tenantId,
                            err, status))
        return QJsonObject();
    const QMutexLocker lock(&contentCleanupPlanMutex());
    // The confirmation is compared exactly, case included, and is checked before the plan id: a
    // request lacking both is told about the confirmation first. Neither refusal reaches the
    // ledger.
    if (retentionJsonText(body, QStringLiteral("confirmation"), QString()) != QLatin1String(kCleanupConfirmation))
        return refuseJson(err, status, QStringLiteral("cleanup_confirmation_required"), 400);
    const QString planId = retentionJsonText(body, QStringLiteral("planId"), QString());
    if (planId.isEmpty())
        return refuseJson(err, status, QStringLiteral("cleanup_plan_id_required"), 400);
    QString planErr;
    const QJsonObject plan =
        VyrnContentLedgerService(config, db)
            .executeCleanupPlan(planId, retentionJsonInt(body, QStringLiteral("pageSize"), 1000),
                                retentionJsonInt(body, QStringLiteral("maxPages"), 5),
                                caller.plane + QLatin1Char(':') + caller.username, tenantId, corpId, &planErr);
    if (!planErr.isEmpty() || plan.isEmpty()) {
        const QString code = planErr.isEmpty() ? QStringLiteral("cleanup_plan_execute_failed") : planErr;
        // Codes without an entry here stay at 500. The comparison takes the whole code, so one
        // that carries appended text, as the query errors in these files do with ":" and a
        // message, would not match an entry.
        int httpStatus = 500;
        if (code == QLatin1String("cleanup_plan_not_found"))
            httpStatus = 404;
        else if (code == QLatin1String("cleanup_plan_tenant_mismatch"))
            httpStatus = 403;
        else if (code == QLatin1String("cleanup_plan_not_ready") ||
                 code == QLatin1String("cleanup_plan_not_executable"))
            httpStatus = 409;
        return refuseJson(err, status, code, httpStatus);
    }
    if (status)
        *status = 200;
    return plan;
}

// An empty function switches the hook off, since contentCleanupExecute tests its copy before
// calling it. A request that has already taken its copy still runs the old hook.
void VyrnRetentionService::setContentCleanupHookForTesting(std::function<void()> hook)
{
    CleanupHook& h = cleanupHook();
    const QMutexLocker lock(&h.mutex);
    h.hook = std::move(hook);
}

QJsonObject VyrnRetentionService::contentCleanupStatus(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                       int* status)
{
    QString corpId;
    qint64 tenantId = 0;
    if (!requireTenantOrPlatformAdmin(caller, err, status) ||
        !resolveTenantScope(caller, retentionJsonText(body, QStringLiteral("corpId"), QString()), &corpId, &tenantId,
                            err, status))
        return QJsonObject();
    const QString jobKey = jobKeyOf(tenantId);
    // Absent, the limit is 20; values outside the range are pulled in, so 0 gives 1 and 500 gives
    // 100. Each plan costs further reads below, which is what the upper bound keeps in check.
    const int limit = qBound(1, retentionJsonInt(body, QStringLiteral("limit"), 20), 100);

    // The ids are collected first, so this query is finished before the ledger service uses the
    // same connection to read each plan.
    QStringList planIds;
    {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT plan_id FROM maintenance_cleanup_plan WHERE job_key=? AND tenant_id=? AND "
                                 "corp_id=? ORDER BY id DESC LIMIT ?"));
        q.addBindValue(jobKey);
        q.addBindValue(tenantId);
        q.addBindValue(corpId);
        q.addBindValue(limit);
        if (!q.exec())
            return refuseJson(err, status, QStringLiteral("cleanup_status_query_failed:") + q.lastError().text(), 500);
        while (q.next())
            planIds << q.value(0).toString();
    }
    VyrnContentLedgerService ledger(config, db);
    QJsonArray rows;
    for (const QString& planId : planIds) {
        QString planErr;
        const QJsonObject plan = ledger.readCleanupPlan(planId, tenantId, corpId, &planErr);
        // One plan that cannot be read fails the whole request instead of being left out, so the
        // list is not silently shorter than the ids found.
        if (!planErr.isEmpty() || plan.isEmpty())
            return refuseJson(err, status, planErr.isEmpty() ? QStringLiteral("cleanup_plan_not_found") : planErr, 500);
        rows.append(plan);
    }

    QJsonObject inventory;
    {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT scan_id, state, rows_scanned, tracked_bytes, untracked_protected_bytes, "
                                 "conflict_bytes, COALESCE(error_code,''), created_at, updated_at, "
                                 "COALESCE(finished_at,0) FROM storage_inventory_scan WHERE tenant_id=? AND corp_id=? "
                                 "ORDER BY id DESC LIMIT 1"));
        q.addBindValue(tenantId);
        q.addBindValue(corpId);
        if (q.exec() && q.next())
            inventory =
                QJsonObject{{QStringLiteral("scanId"), q.value(0).toString()},
                            {QStringLiteral("state"), q.value(1).toString()},
                            {QStringLiteral("rowsScanned"), QJsonValue(q.value(2).toLongLong())},
                            {QStringLiteral("trackedBytes"), QString::number(q.value(3).toLongLong())},
                            {QStringLiteral("untrackedProtectedBytes"), QString::number(q.value(4).toLongLong())},
                            {QStringLiteral("conflictBytes"), QString::number(q.value(5).toLongLong())},
                            {QStringLiteral("errorCode"), q.value(6).toString()},
                            {QStringLiteral("createdAt"), QJsonValue(q.value(7).toLongLong())},
                            {QStringLiteral("updatedAt"), QJsonValue(q.value(8).toLongLong())},
                            {QStringLiteral("finishedAt"), QJsonValue(q.value(9).toLongLong())}};
    }
    const QString scanState = inventory.value(QStringLiteral("state")).toString();
    // Derived from the newest scan: none gives "reconciling", "ready" gives "active", and any
    // other state, such as "failed", is passed on as it is.
    QString lifecycleState = scanState;
    if (inventory.isEmpty())
        lifecycleState = QStringLiteral("reconciling");
    else if (scanState == QLatin1String("ready"))
        lifecycleState = QStringLiteral("active");

    if (status)
        *status = 200;
    // The rows run from the newest plan to the oldest, so the first one is also the current plan,
    // whatever its state; without plans it is an empty object. The total is the number of rows
    // returned and so does not exceed the limit.
    return QJsonObject{
        {QStringLiteral("enabled"), contentLifecycleSchemaReady(config.maintenance.contentLifecycleCleanupEnabled, db)},
        {QStringLiteral("legacyCleanupEnabled"), false},
        {QStringLiteral("jobKey"), jobKey},
        {QStringLiteral("corpId"), corpId},
        {QStringLiteral("tenantId"), QString::number(tenantId)},
        {QStringLiteral("lifecycleState"), lifecycleState},
        {QStringLiteral("inventory"), inventory},
        {QStringLiteral("currentPlan"), rows.isEmpty() ? QJsonObject() : rows.first().toObject()},
        {QStringLiteral("rows"), rows},
        {QStringLiteral("total"), rows.size()},
    };
}

// ---------------------------------------------------------------------------------------------------------------
// Scheduler

int VyrnRetentionService::runContentCleanupScheduler(QString* err)
{
    if (answer("runContentCleanupScheduler", err) < 0)
        return -1;
    // A feature that is switched off or whose schema is not ready is no failure: the run ends with
    // 0 and leaves *err alone.
    if (!contentLifecycleSchemaReady(config.maintenance.contentLifecycleCleanupEnabled, db))
        return 0;
    // Held until the run ends, pruning and all tenants included, so a manual dry run or execute
    // arriving meanwhile waits for the whole run.
    const QMutexLocker lock(&contentCleanupPlanMutex());
    QString text;
    if (!pruneContentLifecycleHistory(&text) || !runContentLifecycleExpiryWithRetry(db, &text)) {
        if (err)
            *err = text;
        return -1;
    }

    QList<QPair<qint64, QString>> tenants;
    {
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("SELECT id, corp_id FROM tenant_corp WHERE status=0 ORDER BY id"))) {
            if (err)
                *err = QStringLiteral("cleanup_scheduler_tenant_query_failed:") + q.lastError().text();
            return -1;
        }
        while (q.next())
            tenants.append({q.value(0).toLongLong(), q.value(1).toString()});
    }

    const QString actor = QStringLiteral("scheduler:%1").arg(config.nodeId);
    VyrnContentLedgerService ledger(config, db);
    int count = 0;
    QStringList skipped;
    QString stopped;
    // One clock reading for the whole loop. A tenant that comes late in a long run is judged by
    // the start of the run, so its plan may wait for the next one.
    const qint64 now = contentLedgerNow();
    for (const auto& tenant : tenants) {
        QString planErr;
        bool due = true;
        // A failed read ends the loop instead of moving to the next tenant, unlike the audit
        // scheduler, which carries on. The tenants after it wait for the next run.
        if (!backgroundPlanDue(db, tenant.first, tenant.second, now, &due, &planErr)) {
            stopped = planErr;
            break;
        }
        if (!due)
            continue;
        const QJsonObject plan = ledger.buildCleanupPlan(QStringLiteral("background"), 1000, 5, actor, tenant.first,
                                                         tenant.second, &planErr);
        // An active plan that the builder refuses to touch concerns this tenant alone, so the loop
        // goes on and the tenant is named in the log line below.
        if (planErr == QLatin1String("cleanup_plan_already_running")) {
            skipped << QString::number(tenant.first);
            continue;
        }
        if (!planErr.isEmpty() || plan.isEmpty()) {
            stopped = planErr.isEmpty() ? QStringLiteral("cleanup_plan_build_failed") : planErr;
            break;
        }
        // Counts plans built or resumed, before they are executed: a plan whose execution then
        // fails is still in the returned number.
        ++count;
        const QString state = plan.value(QStringLiteral("state")).toString();
        // A plan in another state is left as it is. If it is still building, the next run finds it
        // active in backgroundPlanDue and hands it to the builder again.
        if (state == QLatin1String("ready") || state == QLatin1String("executing")) {
            QString execErr;
            const QJsonObject done = ledger.executeCleanupPlan(plan.value(QStringLiteral("planId")).toString(), 1000, 5,
                                                               actor, tenant.first, tenant.second, &execErr);
            if (!execErr.isEmpty() || done.isEmpty()) {
                stopped = execErr.isEmpty() ? QStringLiteral("cleanup_plan_execute_failed") : execErr;
                break;
            }
        }
    }
    // A manual plan an administrator leaves active keeps the background plans of its tenant away.
    if (!skipped.isEmpty())
        qInfo("content lifecycle cleanup skipped tenants with an active manual plan: %s",
              qUtf8Printable(skipped.join(QLatin1Char(','))));
    // Progress made before the stop is still reported: if the third plan cannot be built after two
    // went through, the result is 2 with *err set. If the very first one cannot be built, the
    // result is -1.
    if (!stopped.isEmpty()) {
        if (err)
            *err = stopped;
        return count > 0 ? count : -1;
    }
    return count;
}

// ---------------------------------------------------------------------------------------------------------------
// History pruning

bool VyrnRetentionService::pruneContentLifecycleHistory(QString* err)
{
    if (vyrnSqlEngineOf(db) == VyrnSqlEngine::Postgresql)
        return pruneContentLifecycleHistoryRows(err);
    qint64 autoVacuum = 0;
    qint64 pagesBefore = 0;
    qint64 freeBefore = 0;
    if (!queryHistoryScalar(db, QStringLiteral("PRAGMA auto_vacuum"), &autoVacuum,
                            QStringLiteral("maintenance_history_auto_vacuum_query_failed"), err) ||
        !queryHistoryScalar(db, QStringLiteral("PRAGMA page_count"), &pagesBefore,
                            QStringLiteral("maintenance_history_page_count_query_failed"), err) ||
        !queryHistoryScalar(db, QStringLiteral("PRAGMA freelist_count"), &freeBefore,
                            QStringLiteral("maintenance_history_freelist_query_failed"), err))
        return false;
    if (autoVacuum != 2) {
        if (err)
            *err = QStringLiteral("maintenance_history_incremental_vacuum_required");
        return false;
    }

    QString text;
    QSqlError beginError;
    int plans = 0;
    int scans = 0;
    // The deletes are committed on their own, so a failure in the vacuum below does not bring the
    // old rows back. The freelist count read next covers the pages they released as well as those
    // left from earlier runs.
    if (!deleteOldHistoryRowsAndCommit(db, &plans, &scans, err))
        return false;

    qint64 freeAfterDelete = 0;
    if (!queryHistoryScalar(db, QStringLiteral("PRAGMA freelist_count"), &freeAfterDelete,
                            QStringLiteral("maintenance_history_freelist_after_delete_failed"), err))
        return false;
    // In batches of 1024 pages, each one transaction: one commit per batch rather than per page, and a bounded WAL.
    for (qint64 left = qMin(freeAfterDelete, kVacuumPagesPerRun); left > 0;) {
        const int pages = int(qMin<qint64>(left, kVacuumPagesPerBatch));
        if (!vyrnExecWriteBegin(db, &beginError)) {
            if (err)
                *err = QStringLiteral("maintenance_history_incremental_vacuum_failed:") + beginError.text();
            return false;
        }
        // COMMIT is reached when the vacuum has run to its end; either failure rolls this batch
        // back. Batches committed earlier stay done, so a repeated run continues with the pages
        // that are left.
        if (!stepToCompletion(db, QByteArray("PRAGMA incremental_vacuum(") + QByteArray::number(pages) + ')', &text) ||
            !execText(db, QStringLiteral("COMMIT"), &text)) {
            QString ignored;
            execText(db, QStringLiteral("ROLLBACK"), &ignored);
            if (err)
                *err = QStringLiteral("maintenance_history_incremental_vacuum_failed:") + text;
            return false;
        }
        left -= pages;
    }

    qint64 pagesAfter = 0;
    qint64 freeAfter = 0;
    if (!queryHistoryScalar(db, QStringLiteral("PRAGMA page_count"), &pagesAfter,
                            QStringLiteral("maintenance_history_page_count_after_failed"), err) ||
        !queryHistoryScalar(db, QStringLiteral("PRAGMA freelist_count"), &freeAfter,
                            QStringLiteral("maintenance_history_freelist_after_failed"), err))
        return false;
    // Silent when there was nothing to do. The test on freeBefore also logs runs that deleted no
    // rows but handed back pages left over from an earlier run. The counts are cast to match %lld.
    if (plans > 0 || scans > 0 || freeBefore > 0)
        qInfo("content lifecycle history pruned plans=%lld scans=%lld pages_before=%lld free_before=%lld "
              "free_after_delete=%lld pages_after=%lld free_after=%lld",
              qlonglong(plans), qlonglong(scans), qlonglong(pagesBefore), qlonglong(freeBefore),
              qlonglong(freeAfterDelete), qlonglong(pagesAfter), qlonglong(freeAfter));
    return true;
}

// On PostgreSQL the rows alone, in one write transaction: the server's autovacuum gives their room back, and the
// file's pages that SQLite's incremental vacuum hands back have no counterpart there.
bool VyrnRetentionService::pruneContentLifecycleHistoryRows(QString* err)
{
    // Both counters are filled by the prune statements and serve the log line alone. A false
    // return has already set *err in the helper, and its transaction is closed.
    int plans = 0;
    int scans = 0;
    if (!deleteOldHistoryRowsAndCommit(db, &plans, &scans, err))
        return false;
    if (plans > 0 || scans > 0)
        qInfo("content lifecycle history pruned plans=%lld scans=%lld", qlonglong(plans), qlonglong(scans));
    return true;
}
