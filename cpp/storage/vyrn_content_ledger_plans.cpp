// Cleanup plans: a frozen, reviewable list of what storage maintenance could reclaim in one scope, and its
// execution. Building walks the scope's live artifacts in pages of ascending ids up to a high-water id fixed when the
// plan is created, one write transaction per page, and stores each artifact's evaluation as an item; the summary
// then fixes the counts and a digest over the candidates. Execution revalidates every candidate against its item
// right before marking it "deleting", deletes outside any transaction and records the outcome in a second short
// transaction per page. Writes maintenance_cleanup_plan, maintenance_cleanup_plan_item and content_artifact.
#include "storage/vyrn_content_ledger.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_statement.h"
#include "storage/vyrn_content_paths.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QSqlError>
#include <QSqlQuery>

#include <limits>
#include <mutex>

namespace
{

// Held for a whole execution call, deletions included; never while this thread waits for another's transaction.
std::mutex& executionMutex()
{
    // A local static is built on first use, thread-safely, and lives for the whole process. It
    // keeps executions of this process apart; between processes, only the state, version and
    // status conditions in the SQL do so.
    static std::mutex mutex;
    return mutex;
}

// Guards stepHook, which a setter on one thread may replace while an execution on another thread
// is about to read it.
std::mutex stepHookMutex;
std::function<bool(const QString&)> stepHook;

// The stop point between deleting a page's content and recording it. A hook that returns false
// makes executeCleanupPlan leave the marked artifacts in "deleting", their items pending and the
// cursor unmoved, which is the state a crash at that moment would leave. With no hook set,
// execution goes on.
bool continueAfterReclaim(const QString& planId)
{
    std::function<bool(const QString&)> hook;
    {
        // The hook is copied under the lock and called after it is released. A hook that itself
        // sets another hook would otherwise deadlock, as std::mutex is not recursive.
        std::lock_guard<std::mutex> lock(stepHookMutex);
        hook = stepHook;
    }
    return !hook || hook(planId);
}

// The result of the ROLLBACK is not reported, so a caller that wants the text of the first error
// has to take it before calling this.
void rollback(const QSqlDatabase& db)
{
    QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
}

// COMMIT; on failure the connection's error text, and the transaction rolled back.
bool commit(const QSqlDatabase& db, QString* text)
{
    QSqlQuery q(db);
    if (q.exec(QStringLiteral("COMMIT")))
        return true;
    *text = dbText(q);
    // SQLite can refuse a COMMIT, for instance when the database is busy, and leave the
    // transaction open. Without this rollback the next BEGIN on the connection would fail.
    rollback(db);
    return false;
}

// planJson reads these columns by position, 0 for plan_id up to 26 for finished_at, so a column
// added or moved here has to be matched there. The times that may still be NULL are read as 0,
// meaning not reached yet.
const QString kPlanColumns = QStringLiteral(
    "plan_id, job_key, corp_id, tenant_id, origin, state, artifact_high_water_id, scan_cursor_artifact_id, "
    "execution_cursor_item_id, rows_scanned, candidate_count, candidate_bytes, protected_count, protected_bytes, "
    "untracked_protected_bytes, released_count, released_bytes, stale_count, failed_count, candidate_digest, "
    "protected_reasons_json, COALESCE(error_code,''), created_at, updated_at, COALESCE(ready_at,0), "
    "COALESCE(started_at,0), COALESCE(finished_at,0)");

// Needs a query that stands on a row selected with kPlanColumns. Ids and byte sums go out as
// decimal strings, counts and times as numbers.
QJsonObject planJson(const QSqlQuery& q)
{
    const auto text = [&](int i) { return q.value(i).toString(); };
    // A JSON reader that keeps numbers as doubles is exact only up to 2^53: 9007199254740993 would
    // arrive as 9007199254740992. As text the 64-bit value survives.
    const auto decimal = [&](int i) { return QString::number(q.value(i).toLongLong()); };
    const auto count = [&](int i) { return q.value(i).toInt(); };
    const auto time = [&](int i) { return q.value(i).toLongLong(); };
    // Text that does not parse to a JSON object becomes an empty object below, so the reader finds
    // the protectedReasons key in either case.
    const QJsonDocument reasons = QJsonDocument::fromJson(q.value(20).toString().toUtf8());
    return QJsonObject{{QStringLiteral("planId"), text(0)},
                       {QStringLiteral("jobKey"), text(1)},
                       {QStringLiteral("corpId"), text(2)},
                       {QStringLiteral("tenantId"), decimal(3)},
                       {QStringLiteral("origin"), text(4)},
                       {QStringLiteral("state"), text(5)},
                       {QStringLiteral("artifactHighWaterId"), decimal(6)},
                       {QStringLiteral("scanCursorArtifactId"), decimal(7)},
                       {QStringLiteral("executionCursorItemId"), decimal(8)},
                       {QStringLiteral("rowsScanned"), count(9)},
                       {QStringLiteral("candidateCount"), count(10)},
                       {QStringLiteral("candidateBytes"), decimal(11)},
                       {QStringLiteral("protectedCount"), count(12)},
                       {QStringLiteral("protectedBytes"), decimal(13)},
                       {QStringLiteral("untrackedProtectedBytes"), decimal(14)},
                       {QStringLiteral("releasedCount"), count(15)},
                       {QStringLiteral("releasedBytes"), decimal(16)},
                       {QStringLiteral("staleCount"), count(17)},
                       {QStringLiteral("failedCount"), count(18)},
                       {QStringLiteral("candidateDigest"), text(19)},
                       {QStringLiteral("protectedReasons"), reasons.isObject() ? reasons.object() : QJsonObject()},
                       {QStringLiteral("errorCode"), text(21)},
                       {QStringLiteral("createdAt"), time(22)},
                       {QStringLiteral("updatedAt"), time(23)},
                       {QStringLiteral("readyAt"), time(24)},
                       {QStringLiteral("startedAt"), time(25)},
                       {QStringLiteral("finishedAt"), time(26)}};
}

// An empty list gives "[]", which markCleanupPlanReady parses back as an array with no reasons.
QString reasonsArrayText(const QStringList& reasons)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(reasons)).toJson(QJsonDocument::Compact));
}

// Keeps the first occurrence of each reason and the order of the rest, so the joined error text
// reads in the order the checks were made. The search is linear, which suits lists of a few
// reasons.
void dedupe(QStringList* reasons)
{
    QStringList unique;
    for (const QString& r : *reasons)
        if (!unique.contains(r))
            unique.append(r);
    *reasons = unique;
}

}  // namespace

// The hook is shared by the whole process, and an empty function removes it. An execution already
// running picks up the change at its next page.
void setCleanupPlanStepHookForTesting(std::function<bool(const QString& planId)> hook)
{
    std::lock_guard<std::mutex> lock(stepHookMutex);
    stepHook = std::move(hook);
}

// Meant for a check that came out ineligible. One reason from the list is enough for "stale", even
// beside ordinary protections; without one the item is "protected". Of the two, only "stale" has a
// total of its own in recordPlanProgress, so released, stale and failed together can stay below
// the candidate count.
QString cleanupItemStatusForCheck(const ContentReclaimCheck& check)
{
    // These texts have to match, letter for letter, the ones that revalidate and markForDeletion
    // add. A reason renamed in one place only would turn its items from "stale" into "protected".
    static const char* const staleReasons[] = {
        "artifact_version_changed_since_plan",  "artifact_type_changed_since_plan",
        "artifact_locator_changed_since_plan",  "artifact_locator_unavailable_since_plan",
        "artifact_changed_during_revalidation", "artifact_outside_requested_tenant"};
    for (const char* reason : staleReasons)
        if (check.protectedReasons.contains(QLatin1String(reason)))
            return QStringLiteral("stale");
    return QStringLiteral("protected");
}

// With an empty plan id this returns the newest plan of the scope. Tenant and corp are part of the
// condition, so a plan id of another scope is reported as not found. An empty object means
// failure, with the code in err.
QJsonObject VyrnContentLedgerService::readCleanupPlan(const QString& planId, qint64 tenantId, const QString& corpId,
                                                      QString* err)
{
    const QString id = planId.trimmed();
    // Qt binds a null QString as SQL NULL, and corp_id=NULL is true for no row, so the corp of a
    // plan without a tenant has to be an empty string and not a null one.
    const QString corp = notNull(corpId.trimmed());
    const QString sql = QStringLiteral("SELECT ") + kPlanColumns +
                        QStringLiteral(" FROM maintenance_cleanup_plan WHERE tenant_id=? AND corp_id=?") +
                        (id.isEmpty() ? QString() : QStringLiteral(" AND plan_id=?")) +
                        QStringLiteral(" ORDER BY id DESC LIMIT 1");
    VyrnStatement q(db, sql);
    q->addBindValue(tenantId);
    q->addBindValue(corp);
    // The third value is bound under the same condition that put the third placeholder into the
    // SQL; the two have to change together.
    if (!id.isEmpty())
        q->addBindValue(id);
    if (!q->exec()) {
        setErr(err, QStringLiteral("cleanup_plan_query_failed:") + dbText(q.query()));
        return QJsonObject();
    }
    if (!q->next()) {
        setErr(err, QStringLiteral("cleanup_plan_not_found"));
        return QJsonObject();
    }
    return planJson(q.query());
}

// Counts everything again from the stored items instead of relying on the running totals that
// storePlanPage kept, and computes the digest and the counts per reason, which no page stores. The
// last UPDATE only touches a plan still "building": when another caller got there first it changes
// no row and this still returns true, and buildCleanupPlan then reads the plan as it stands.
bool VyrnContentLedgerService::markCleanupPlanReady(const QString& planId, QString* err)
{
    qint64 tenantId = 0;
    QString corpId;
    {
        VyrnStatement q(db, QStringLiteral("SELECT tenant_id, corp_id FROM maintenance_cleanup_plan WHERE plan_id=?"));
        q->addBindValue(planId);
        if (!q->exec()) {
            setErr(err, QStringLiteral("cleanup_plan_digest_query_failed:") + dbText(q.query()));
            return false;
        }
        if (!q->next()) {
            setErr(err, QStringLiteral("cleanup_plan_not_found"));
            return false;
        }
        tenantId = q->value(0).toLongLong();
        corpId = notNull(q->value(1).toString());
    }
    // rows counts every item, and each item falls into exactly one of the two groups, so rows
    // equals candidates plus protectedCount.
    qint64 rows = 0, candidates = 0, candidateBytes = 0, protectedCount = 0, protectedBytes = 0;
    QMap<QString, qint64> reasonCounts;
    // Covers the eligible items only, in ascending artifact id, so the digest depends on what the
    // plan would delete and not on the page size or on how many calls built it.
    QCryptographicHash digest(QCryptographicHash::Sha256);
    {
        VyrnStatement q(db, QStringLiteral("SELECT artifact_id, artifact_version, artifact_type, locator_digest, "
                                           "candidate_bytes, eligible, protected_reasons_json, reclaim_action "
                                           "FROM maintenance_cleanup_plan_item WHERE plan_id=? "
                                           "ORDER BY artifact_id, id"));
        q->addBindValue(planId);
        if (!q->exec()) {
            setErr(err, QStringLiteral("cleanup_plan_digest_query_failed:") + dbText(q.query()));
            return false;
        }
        while (q->next()) {
            ++rows;
            const qint64 bytes = q->value(4).toLongLong();
            if (q->value(5).toInt() == 1) {
                ++candidates;
                // A plain + on qint64 would be undefined behaviour once a sum of stored sizes
                // passed the type's range, hence the helper.
                candidateBytes = saturatingAdd(candidateBytes, bytes);
                // One line per candidate, such as "12:3:chunk:<digest>:4096:<action>" for version
                // 3 of artifact 12 with 4096 bytes. Field order, separator and the closing newline
                // are all part of the digest, so changing any of them gives another digest for the
                // same candidates.
                const QString line = QStringLiteral("%1:%2:%3:%4:%5:%6\n")
                                         .arg(q->value(0).toLongLong())
                                         .arg(q->value(1).toLongLong())
                                         .arg(q->value(2).toString(), q->value(3).toString())
                                         .arg(bytes)
                                         .arg(q->value(7).toString());
                digest.addData(line.toUtf8());
            } else {
                ++protectedCount;
                protectedBytes = saturatingAdd(protectedBytes, bytes);
                // An artifact protected for two reasons adds one to each of them, so the counts
                // per reason can add up to more than protectedCount. A reason that is not a string
                // is counted under the empty key.
                const QJsonDocument reasons = QJsonDocument::fromJson(q->value(6).toString().toUtf8());
                if (reasons.isArray())
                    for (const QJsonValue& r : reasons.array())
                        ++reasonCounts[r.isString() ? r.toString() : QString()];
            }
        }
    }
    // Bytes the newest ready inventory scan of this scope found but does not offer for cleanup;
    // they are reported beside the plan and are not part of its candidates. Without a ready scan
    // the subquery gives NULL, no entry matches, and COALESCE turns the empty sum into 0.
    qint64 untracked = 0;
    {
        VyrnStatement q(
            db, QStringLiteral("SELECT COALESCE(SUM(e.physical_size),0) FROM storage_inventory_entry e WHERE e.scan_id="
                               "(SELECT s.scan_id FROM storage_inventory_scan s WHERE s.tenant_id=? AND s.corp_id=? "
                               "AND s.state='ready' ORDER BY s.id DESC LIMIT 1) AND e.exists_now=1 "
                               "AND e.classification IN ('untracked_protected','conflict')"));
        q->addBindValue(tenantId);
        q->addBindValue(corpId);
        // The aggregate yields one row even when nothing matches, so a missing row is a failure as
        // well. It may come without a driver text, and then the code is set without the colon.
        if (!q->exec() || !q->next()) {
            const QString text = dbText(q.query());
            setErr(err, text.isEmpty() ? QStringLiteral("cleanup_plan_inventory_query_failed")
                                         : QStringLiteral("cleanup_plan_inventory_query_failed:") + text);
            return false;
        }
        untracked = q->value(0).toLongLong();
    }
    QJsonObject reasons;
    for (auto it = reasonCounts.constBegin(); it != reasonCounts.constEnd(); ++it)
        reasons.insert(it.key(), it.value());
    const qint64 now = contentLedgerNow();
    VyrnStatement q(
        db, QStringLiteral(
                "UPDATE maintenance_cleanup_plan SET state=?, rows_scanned=?, candidate_count=?, candidate_bytes=?, "
                "protected_count=?, protected_bytes=?, untracked_protected_bytes=?, candidate_digest=?, "
                "protected_reasons_json=?, ready_at=?, updated_at=?, finished_at=COALESCE(?, finished_at), "
                "error_code=NULL WHERE plan_id=? AND state='building'"));
    // With nothing to delete there is nothing to execute: the plan goes straight from "building"
    // to "completed", which also stops it from counting as the active plan of its job key.
    const bool completed = candidates == 0;
    q->addBindValue(completed ? QStringLiteral("completed") : QStringLiteral("ready"));
    q->addBindValue(rows);
    q->addBindValue(candidates);
    q->addBindValue(candidateBytes);
    q->addBindValue(protectedCount);
    q->addBindValue(protectedBytes);
    q->addBindValue(untracked);
    q->addBindValue(QString::fromLatin1(digest.result().toHex()));
    q->addBindValue(QString::fromUtf8(QJsonDocument(reasons).toJson(QJsonDocument::Compact)));
    q->addBindValue(now);
    q->addBindValue(now);
    // For a plan that becomes "ready" a NULL is bound, and COALESCE then leaves finished_at as it
    // was.
    q->addBindValue(completed ? QVariant(now) : QVariant());
    q->addBindValue(planId);
    if (!q->exec()) {
        setErr(err, QStringLiteral("cleanup_plan_ready_failed:") + dbText(q.query()));
        return false;
    }
    return true;
}

namespace
{

// Rolls the open transaction back and fails with the code, whose text was taken before the rollback.
bool rolledBackWith(const QSqlDatabase& db, QString* err, const QString& code)
{
    // The transaction is gone when this returns. Helpers that fail through here hand their caller
    // a connection with no open transaction, so the caller returns at once and neither rolls back
    // again nor writes on.
    rollback(db);
    return fail(err, code);
}

// The job key's newest plan still building, ready or executing; an empty id for none.
struct ActivePlan {
    QString planId;
    QString origin;
    QString state;
};

// True with an empty planId means that no plan is active; false means the query failed, with its
// text in *text. It leaves transactions alone, because buildCleanupPlan calls it outside one and
// insertBuildingPlan inside one. Without a row *plan is not touched, so pass a fresh one.
bool readActivePlan(const QSqlDatabase& db, const QString& jobKey, ActivePlan* plan, QString* text)
{
    VyrnStatement q(db, QStringLiteral("SELECT plan_id, origin, state FROM maintenance_cleanup_plan "
                                       "WHERE job_key=? AND state IN ('building','ready','executing') "
                                       "ORDER BY id DESC LIMIT 1"));
    q->addBindValue(jobKey);
    if (!q->exec()) {
        *text = dbText(q.query());
        return false;
    }
    if (q->next()) {
        plan->planId = q->value(0).toString();
        plan->origin = q->value(1).toString();
        plan->state = q->value(2).toString();
    }
    return true;
}

// The scope of a plan being created, and its origin and actor.
struct PlanScope {
    // Names the job that may have one active plan at a time: a key per tenant, or the common key
    // when tenantId is 0.
    QString jobKey;
    QString corp;
    // 0 means no tenant, and buildCleanupPlan then requires an empty corp; a positive id requires
    // a corp.
    qint64 tenantId = 0;
    QString origin;
    QString actor;
};

// Runs inside the transaction of createBuildingPlan and ends it on failure. Deleted artifacts
// count too, as the value is only an upper bound for ids; a scope without any artifact gives 0.
bool readArtifactHighWater(const QSqlDatabase& db, qint64 tenantId, qint64* highWater, QString* err)
{
    VyrnStatement q(db, tenantId > 0 ? QStringLiteral("SELECT COALESCE(MAX(id),0) FROM content_artifact "
                                                      "WHERE tenant_id=?")
                                     : QStringLiteral("SELECT COALESCE(MAX(id),0) FROM content_artifact"));
    if (tenantId > 0)
        q->addBindValue(tenantId);
    if (!q->exec() || !q->next())
        return rolledBackWith(db, err, QStringLiteral("cleanup_plan_high_water_failed:") + dbText(q.query()));
    *highWater = q->value(0).toLongLong();
    return true;
}

// Leaves the transaction open on success, for createBuildingPlan to commit, and rolls it back on
// failure. The columns not named here, the cursors and totals among them, start from the table's
// defaults.
bool insertBuildingPlan(const QSqlDatabase& db, const PlanScope& scope, const QString& planId, qint64 highWater,
                        QString* err)
{
    const qint64 now = contentLedgerNow();
    VyrnStatement q(db, QStringLiteral("INSERT INTO maintenance_cleanup_plan(plan_id, job_key, corp_id, "
                                       "tenant_id, origin, state, artifact_high_water_id, actor, created_at, "
                                       "updated_at) VALUES(?,?,?,?,?,'building',?,?,?,?)"));
    q->addBindValue(planId);
    q->addBindValue(scope.jobKey);
    q->addBindValue(scope.corp);
    q->addBindValue(scope.tenantId);
    q->addBindValue(scope.origin);
    q->addBindValue(highWater);
    q->addBindValue(notNull(scope.actor));
    q->addBindValue(now);
    q->addBindValue(now);
    if (q->exec())
        return true;
    // Error and text are taken now, before the lookup of the other plan and the rollback run
    // further statements on the connection.
    const QSqlError error = q->lastError();
    const QString text = sqliteErrorText(error);
    // A constraint failure while another active plan of the job key now exists: a concurrent caller created it
    // first, and the unique index on active plans refused this one.
    bool numeric = false;
    // SQLite keeps the primary result code in the low byte of an extended one. A unique violation
    // is 2067, which is 8*256+19, and masking with 0xff gives 19, the code for a constraint
    // failure.
    const int native = error.nativeErrorCode().toInt(&numeric);
    const bool constraint = numeric && (native & 0xff) == 19;
    ActivePlan other;
    QString ignored;
    // Both conditions are needed: a constraint can fail for another cause, and then no active plan
    // is found and the general insert error is reported. A lookup that fails itself counts as no
    // plan found, so the first error is the one that reaches the caller.
    const bool running = constraint && readActivePlan(db, scope.jobKey, &other, &ignored) && !other.planId.isEmpty();
    return rolledBackWith(db, err,
                          running ? QStringLiteral("cleanup_plan_already_running")
                                  : QStringLiteral("cleanup_plan_insert_failed:") + text);
}

// A new plan, building, with the high-water artifact id fixed now; its id in *planId.
bool createBuildingPlan(QSqlDatabase& db, const PlanScope& scope, QString* planId, qint64* highWater, QString* err)
{
    QString text;
    // The high-water id is read and the plan inserted in one transaction, so the bound stored with
    // the plan is the one that held when the plan came into being.
    if (!beginLedgerTransaction(db, &text))
        return fail(err, QStringLiteral("cleanup_plan_lock_failed:") + text);
    if (!readArtifactHighWater(db, scope.tenantId, highWater, err))
        return false;
    const QString newId = newContentLedgerId(QStringLiteral("CLP"));
    if (!insertBuildingPlan(db, scope, newId, *highWater, err))
        return false;
    // commit() has already rolled back when it fails, hence fail() here and not rolledBackWith().
    // *planId is set only after the commit, so a caller does not receive the id of a plan that was
    // not stored.
    if (!commit(db, &text))
        return fail(err, QStringLiteral("cleanup_plan_commit_failed:") + text);
    *planId = newId;
    qInfo("cleanup plan %s of %s created (%s), high-water artifact %lld", qPrintable(newId), qPrintable(scope.jobKey),
          qPrintable(scope.origin), *highWater);
    return true;
}

// Where a building plan's scan stands.
struct PlanCursor {
    // False once the plan has left "building", for instance because another caller stored the last
    // page and marked it ready.
    bool building = false;
    // Inclusive: the artifact with this id still belongs to the plan, while later ones wait for
    // another plan.
    qint64 highWater = 0;
    // The last artifact id already stored as an item; the next page starts right after it.
    qint64 cursor = 0;
};

// Called as the first read of each page's transaction, so that the cursor the page is read from is
// still the stored one when storePlanPage moves it. A cursor kept in memory from the page before
// could be behind another caller's.
bool readPlanCursor(const QSqlDatabase& db, const QString& planId, qint64 tenantId, const QString& corp,
                    PlanCursor* at, QString* err)
{
    VyrnStatement q(db, QStringLiteral("SELECT state, artifact_high_water_id, scan_cursor_artifact_id FROM "
                                       "maintenance_cleanup_plan WHERE plan_id=? AND tenant_id=? AND corp_id=?"));
    q->addBindValue(planId);
    q->addBindValue(tenantId);
    q->addBindValue(corp);
    if (!q->exec())
        return rolledBackWith(db, err, QStringLiteral("cleanup_plan_query_failed:") + dbText(q.query()));
    if (!q->next())
        return rolledBackWith(db, err, QStringLiteral("cleanup_plan_not_found"));
    at->building = q->value(0).toString() == QLatin1String("building");
    at->highWater = q->value(1).toLongLong();
    at->cursor = q->value(2).toLongLong();
    return true;
}

// The next page of live artifacts past the cursor, up to the high-water id. Each artifact's locator digest comes
// from its row as the page reads it, inside the page's transaction.
bool readArtifactPage(const QSqlDatabase& db, qint64 tenantId, const PlanCursor& at, int limit, QList<qint64>* ids,
                      QStringList* locators, QString* err)
{
    // The five text columns go to artifactLocatorDigestOf in this order. readPendingItems passes
    // the same columns in the same order, and triagePage compares its digest with the one stored
    // from here, so a change in one place would make unchanged artifacts look changed.
    const QString columns = QStringLiteral(
        "SELECT id, COALESCE(artifact_type,''), COALESCE(relative_path,''), COALESCE(external_path,''), "
        "COALESCE(volume_role,''), COALESCE(physical_accounting,'') FROM content_artifact ");
    // Pages by id and not by offset. With cursor 40, high-water id 100 and limit 50 it reads the
    // first 50 live artifacts among ids 41 to 100. An artifact deleted between two pages shifts
    // nothing, and one added later has an id above 100 and stays out.
    VyrnStatement q(db, columns + (tenantId > 0 ? QStringLiteral("WHERE id>? AND id<=? AND state<>'deleted' "
                                                                 "AND tenant_id=? ORDER BY id LIMIT ?")
                                                : QStringLiteral("WHERE id>? AND id<=? AND state<>'deleted' "
                                                                 "ORDER BY id LIMIT ?")));
    q->addBindValue(at.cursor);
    q->addBindValue(at.highWater);
    if (tenantId > 0)
        q->addBindValue(tenantId);
    q->addBindValue(limit);
    if (!q->exec())
        return rolledBackWith(db, err, QStringLiteral("cleanup_plan_page_query_failed:") + dbText(q.query()));
    while (q->next()) {
        // ids and locators grow together, so index i means the same artifact in both;
        // insertPageItems depends on that.
        ids->append(q->value(0).toLongLong());
        locators->append(artifactLocatorDigestOf(q->value(1).toString(), q->value(2).toString(),
                                                 q->value(3).toString(), q->value(4).toString(),
                                                 q->value(5).toString()));
    }
    return true;
}

// One item per artifact of the page, with its evaluation now.
bool insertPageItems(VyrnContentLedgerService& ledger, const QSqlDatabase& db, const QString& planId,
                     const QList<qint64>& ids, const QStringList& locators, QString* err)
{
    for (qsizetype i = 0; i < ids.size(); ++i) {
        const qint64 id = ids.at(i);
        // Evaluated inside the page's transaction, after the page was read, so the item describes
        // the artifact at the state whose locator digest was taken with it.
        ContentReclaimCheck check = ledger.evaluateReclaim(id);
        // Computed from the row this transaction holds, so it cannot fail ("artifact_locator_unavailable").
        const QString& locator = locators.at(i);
        const qint64 now = contentLedgerNow();
        // The conflict clause keeps the first evaluation when an item for this artifact exists
        // already. The skipped insert is not an error, and storePlanPage counts stored rows and
        // not loop passes for this reason.
        VyrnStatement q(db, QStringLiteral("INSERT INTO maintenance_cleanup_plan_item(plan_id, artifact_id, "
                                           "artifact_version, artifact_type, locator_digest, candidate_bytes, "
                                           "eligible, protected_reasons_json, reclaim_action, execution_status, "
                                           "created_at, updated_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?) "
                                           "ON CONFLICT(plan_id, artifact_id) DO NOTHING"));
        q->addBindValue(planId);
        q->addBindValue(id);
        q->addBindValue(check.artifactVersion);
        q->addBindValue(notNull(check.artifactType));
        q->addBindValue(notNull(locator));
        // Stored for protected artifacts too: protected_bytes is the sum of this same column over
        // the items with eligible=0.
        q->addBindValue(check.candidateBytes);
        q->addBindValue(check.eligible ? 1 : 0);
        // An eligible item is stored with "[]" whatever the check carries, so the counts per
        // reason describe protected items only.
        q->addBindValue(reasonsArrayText(check.eligible ? QStringList() : check.protectedReasons));
        q->addBindValue(notNull(check.reclaimAction));
        // Execution picks up "pending" items only. A protected one gets its final status here and
        // is not looked at again by this plan, even if its protection ends before the execution.
        q->addBindValue(check.eligible ? QStringLiteral("pending") : QStringLiteral("protected"));
        q->addBindValue(now);
        q->addBindValue(now);
        if (!q->exec())
            return rolledBackWith(db, err, QStringLiteral("cleanup_plan_item_insert_failed:") + dbText(q.query()));
    }
    return true;
}

// The page's items and the plan's cursor and totals, in the page's transaction, which commits here.
bool storePlanPage(VyrnContentLedgerService& ledger, QSqlDatabase& db, const QString& planId,
                   const QList<qint64>& ids, const QStringList& locators, QString* err)
{
    // Items of this page get ids above every item stored before it: the write lock keeps other writers out.
    qint64 itemsBefore = 0;
    {
        VyrnStatement q(db, QStringLiteral("SELECT COALESCE(MAX(id),0) FROM maintenance_cleanup_plan_item"));
        if (!q->exec() || !q->next())
            return rolledBackWith(db, err, QStringLiteral("cleanup_plan_progress_failed:") + dbText(q.query()));
        itemsBefore = q->value(0).toLongLong();
    }
    if (!insertPageItems(ledger, db, planId, ids, locators, err))
        return false;
    {
        // The totals stored with the cursor plus the items this page stored (an item another caller stored first
        // was not inserted again), so two callers continuing one plan never count an item twice. The page is read
        // by item id ("+plan_id" keeps the plan's index out): its cost does not grow with the plan.
        const QString pageItems = QStringLiteral("FROM maintenance_cleanup_plan_item WHERE id>:before AND +plan_id=:p");
        // The one arg() call puts the page condition into all five subqueries, and the named
        // placeholders let them share one value each. With 100 rows scanned so far and a page of
        // 50 new items, 30 of them eligible, rows_scanned becomes 150, candidate_count grows by 30
        // and protected_count by 20.
        VyrnStatement q(
            db, QStringLiteral("UPDATE maintenance_cleanup_plan SET scan_cursor_artifact_id=:cursor, "
                               "rows_scanned=rows_scanned+(SELECT COUNT(*) %1), "
                               "candidate_count=candidate_count+(SELECT COUNT(*) %1 AND eligible=1), "
                               "candidate_bytes=candidate_bytes+(SELECT COALESCE(SUM(candidate_bytes),0) %1 "
                               "AND eligible=1), "
                               "protected_count=protected_count+(SELECT COUNT(*) %1 AND eligible=0), "
                               "protected_bytes=protected_bytes+(SELECT COALESCE(SUM(candidate_bytes),0) %1 "
                               "AND eligible=0), "
                               "updated_at=:now WHERE plan_id=:p AND state='building'")
                    .arg(pageItems));
        // Needs a page that is not empty, which buildCleanupPlan checks first. The page is sorted
        // by id, so the last id is the highest and nothing below it is left to read.
        q->bindValue(QStringLiteral(":cursor"), ids.last());
        q->bindValue(QStringLiteral(":before"), itemsBefore);
        q->bindValue(QStringLiteral(":p"), planId);
        q->bindValue(QStringLiteral(":now"), contentLedgerNow());
        if (!q->exec())
            return rolledBackWith(db, err, QStringLiteral("cleanup_plan_progress_failed:") + dbText(q.query()));
    }
    QString text;
    if (!commit(db, &text))
        return fail(err, QStringLiteral("cleanup_plan_progress_failed:") + text);
    return true;
}

}  // namespace

// Continues the active plan of the job key or creates one, then stores at most maxPages pages. A
// plan that needs more comes back still "building", and the caller calls again with the same scope
// and origin to go on from the stored cursor. An empty object means failure, with the code in err.
QJsonObject VyrnContentLedgerService::buildCleanupPlan(const QString& origin, int pageSize, int maxPages,
                                                       const QString& actor, qint64 tenantId, const QString& corpId,
                                                       QString* err)
{
    // Does not roll back, so it is used only where no transaction is open; the page helpers end
    // their transaction themselves when they fail.
    const auto failed = [&](const QString& code) {
        setErr(err, code);
        return QJsonObject();
    };
    if (origin != QLatin1String("manual") && origin != QLatin1String("background"))
        return failed(QStringLiteral("bad_cleanup_plan_origin"));
    PlanScope scope;
    scope.corp = notNull(corpId.trimmed());
    scope.tenantId = tenantId;
    scope.origin = origin;
    scope.actor = actor;
    const QString& corp = scope.corp;
    // Two forms of scope pass: tenant 0 with an empty corp, for all artifacts, and a positive
    // tenant with its corp. A tenant 5 without a corp, a corp with tenant 0 and a negative tenant
    // are refused.
    if (tenantId < 0 || (tenantId > 0 && corp.isEmpty()) || (tenantId == 0 && !corp.isEmpty()))
        return failed(QStringLiteral("bad_cleanup_scope"));
    // The two forms of key differ, so a plan over everything and a plan of one tenant can be
    // active at the same time.
    scope.jobKey = tenantId > 0 ? QStringLiteral("content_lifecycle:tenant:%1").arg(tenantId)
                                : QStringLiteral("content_lifecycle");
    // Out-of-range values are clamped, not refused: a page size of 0 becomes 1 and 5000 becomes
    // 1000. With at most 5 pages, one call stores up to 5000 items, each page under its own short
    // write lock.
    const int limit = qBound(1, pageSize, 1000);
    const int pagesAllowed = qBound(1, maxPages, 5);

    ActivePlan active;
    QString text;
    // Read outside a transaction, so another caller can still create a plan after this. The insert
    // then hits the unique index, and insertBuildingPlan reports the plan already running.
    if (!readActivePlan(db, scope.jobKey, &active, &text))
        return failed(QStringLiteral("cleanup_plan_active_query_failed:") + text);
    QString planId = active.planId;
    // A manual request does not take over a background plan, nor the reverse; it is refused until
    // that plan has finished.
    if (!planId.isEmpty() && active.origin != origin) {
        qInfo("cleanup plan of %s (%s) refused: plan %s of origin %s is %s", qPrintable(scope.jobKey),
              qPrintable(origin), qPrintable(planId), qPrintable(active.origin), qPrintable(active.state));
        return failed(QStringLiteral("cleanup_plan_already_running"));
    }
    // A plan already ready or executing is handed back as it is. Its candidates are fixed, so it
    // has to finish before a fresh list for this job key can be built.
    if (!planId.isEmpty() && active.state != QLatin1String("building"))
        return readCleanupPlan(planId, tenantId, corp, err);

    if (planId.isEmpty()) {
        // A tenant's plan reports the bytes of its newest ready inventory scan, so a scan is run
        // before the plan is created. A call that continues a building plan does not scan again.
        if (tenantId > 0) {
            QString scanErr;
            const QJsonObject scan = runInventoryScan(tenantId, corp, actor, &scanErr);
            if (scan.isEmpty())
                return failed(scanErr.isEmpty() ? QStringLiteral("storage_inventory_not_ready") : scanErr);
            // A scan that came back in any other state ends the call here, before a plan exists
            // that would block the job key.
            if (scan.value(QStringLiteral("state")).toString() != QLatin1String("ready"))
                return failed(QStringLiteral("storage_inventory_not_ready"));
        }
        qint64 highWater = 0;
        if (!createBuildingPlan(db, scope, &planId, &highWater, err))
            return QJsonObject();
        // No artifact at all: the plan is closed at once, without a page transaction. Having no
        // candidates, it ends as "completed".
        if (highWater == 0)
            return markCleanupPlanReady(planId, err) ? readCleanupPlan(planId, tenantId, corp, err) : QJsonObject();
    }

    // One write transaction per turn, and each path out of the loop has committed it or rolled it
    // back. Cursor and state are read anew each time, so another caller may advance the same plan
    // between two pages.
    for (int pages = 0;;) {
        if (!beginLedgerTransaction(db, &text))
            return failed(QStringLiteral("cleanup_plan_page_begin_failed:") + text);
        PlanCursor at;
        if (!readPlanCursor(db, planId, tenantId, corp, &at, err))
            return QJsonObject();
        // Another caller closed the scan in the meantime. Nothing was written in this transaction,
        // so it is dropped and the plan returned in its present state.
        if (!at.building) {
            rollback(db);
            return readCleanupPlan(planId, tenantId, corp, err);
        }
        QList<qint64> ids;
        QStringList locators;
        if (!readArtifactPage(db, tenantId, at, limit, &ids, &locators, err))
            return QJsonObject();
        // No live artifact is left up to the high-water id. The transaction held only reads and is
        // ended first, as markCleanupPlanReady works without one.
        if (ids.isEmpty()) {
            rollback(db);
            return markCleanupPlanReady(planId, err) ? readCleanupPlan(planId, tenantId, corp, err) : QJsonObject();
        }
        if (!storePlanPage(*this, db, planId, ids, locators, err))
            return QJsonObject();
        // The last page is known by its last id, which saves a further empty page. If the artifact
        // with the high-water id was deleted meanwhile, say 97 is the last live one of 100, this
        // does not hold and the next page comes back empty, which closes the scan above.
        if (ids.last() >= at.highWater)
            return markCleanupPlanReady(planId, err) ? readCleanupPlan(planId, tenantId, corp, err) : QJsonObject();
        // The pages of this call are used up; the plan stays "building" with its cursor stored.
        if (++pages >= pagesAllowed)
            return readCleanupPlan(planId, tenantId, corp, err);
    }
}

namespace
{

// One plan item on its way through a page: readPendingItems fills it, triagePage and
// markForDeletion settle it or mark its artifact, reclaimMarked deletes, and recordPage stores the
// result. The planned fields come from the item and say what the plan was made for.
struct WorkRecord {
    qint64 itemId = 0;
    qint64 artifactId = 0;
    int plannedVersion = 0;
    QString plannedType;
    QString plannedDigest;
    // "evaluate" and "deleting" are steps inside one call. By the time recordPage writes it, the
    // status is one of released, failed, stale and protected.
    QString status;
    QString error;
    ContentReclaimCheck check;
    // True only when this call moved the artifact to "deleting". Only then does reclaimMarked
    // delete its content and recordPage write the artifact's final state; for items settled in
    // triage recordPage leaves the artifact row alone.
    bool marked = false;
    // The artifact as the page found it: absent, or its state, version and locator digest.
    bool found = false;
    QString artifactState;
    int artifactVersion = 0;
    // Filled only for an artifact already in state "deleted"; revalidate computes the digest of a
    // live one.
    QString artifactDigest;
};

// The plan's scope and state.
struct PlanHead {
    qint64 tenantId = 0;
    QString corp;
    QString state;
};

// Looks the plan up by id alone, so that executeCleanupPlan can tell a plan of another scope from
// one that does not exist.
bool readPlanHead(const QSqlDatabase& db, const QString& planId, PlanHead* head, QString* err)
{
    VyrnStatement q(db, QStringLiteral("SELECT tenant_id, corp_id, state FROM maintenance_cleanup_plan "
                                       "WHERE plan_id=?"));
    q->addBindValue(planId);
    if (!q->exec())
        return fail(err, QStringLiteral("cleanup_plan_query_failed:") + dbText(q.query()));
    if (!q->next())
        return fail(err, QStringLiteral("cleanup_plan_not_found"));
    head->tenantId = q->value(0).toLongLong();
    head->corp = notNull(q->value(1).toString());
    head->state = q->value(2).toString();
    return true;
}

// A ready plan starts executing; its start time stays that of the first execution.
bool startPlanExecution(const QSqlDatabase& db, const QString& planId, QString* err)
{
    const qint64 now = contentLedgerNow();
    // When another process changed the state first, no row is updated and this still returns true.
    // readExecutionCursor is the real gate: it goes on only if the plan is "executing" by then.
    VyrnStatement q(db, QStringLiteral("UPDATE maintenance_cleanup_plan SET state='executing', "
                                       "started_at=COALESCE(started_at, ?), updated_at=? "
                                       "WHERE plan_id=? AND state='ready'"));
    q->addBindValue(now);
    q->addBindValue(now);
    q->addBindValue(planId);
    if (!q->exec())
        return fail(err, QStringLiteral("cleanup_plan_start_failed:") + dbText(q.query()));
    qInfo("cleanup plan %s executing", qPrintable(planId));
    return true;
}

// Read again for each page, so a plan that stopped executing in between ends the call with
// "cleanup_plan_not_executable" before more is deleted.
bool readExecutionCursor(const QSqlDatabase& db, const QString& planId, qint64* cursor, QString* err)
{
    VyrnStatement q(db, QStringLiteral("SELECT execution_cursor_item_id FROM maintenance_cleanup_plan "
                                       "WHERE plan_id=? AND state='executing'"));
    q->addBindValue(planId);
    if (!q->exec())
        return fail(err, QStringLiteral("cleanup_plan_cursor_query_failed:") + dbText(q.query()));
    if (!q->next())
        return fail(err, QStringLiteral("cleanup_plan_not_executable"));
    *cursor = q->value(0).toLongLong();
    return true;
}

// The next page of pending eligible items past the cursor. The snapshot of each item's artifact is read with the
// page, in one statement outside any transaction.
bool readPendingItems(const QSqlDatabase& db, const QString& planId, qint64 cursor, int limit,
                      QList<WorkRecord>* records, QString* err)
{
    // The left join keeps an item whose artifact row no longer exists; it arrives with found=false
    // and triagePage settles it as "stale". An inner join would drop it from the page, and it
    // would stay "pending" for good.
    VyrnStatement q(db,
                    QStringLiteral("SELECT i.id, i.artifact_id, i.artifact_version, i.artifact_type, i.locator_digest, "
                                   "a.id IS NOT NULL, COALESCE(a.state,''), COALESCE(a.version,0), "
                                   "COALESCE(a.artifact_type,''), COALESCE(a.relative_path,''), "
                                   "COALESCE(a.external_path,''), COALESCE(a.volume_role,''), "
                                   "COALESCE(a.physical_accounting,'') FROM maintenance_cleanup_plan_item i "
                                   "LEFT JOIN content_artifact a ON a.id=i.artifact_id WHERE i.plan_id=? "
                                   "AND i.eligible=1 AND i.execution_status='pending' AND i.id>? "
                                   "ORDER BY i.id LIMIT ?"));
    q->addBindValue(planId);
    q->addBindValue(cursor);
    q->addBindValue(limit);
    if (!q->exec())
        return fail(err, QStringLiteral("cleanup_plan_execute_query_failed:") + dbText(q.query()));
    while (q->next()) {
        WorkRecord r;
        r.itemId = q->value(0).toLongLong();
        r.artifactId = q->value(1).toLongLong();
        r.plannedVersion = q->value(2).toInt();
        r.plannedType = q->value(3).toString();
        r.plannedDigest = q->value(4).toString();
        r.found = q->value(5).toInt() == 1;
        r.artifactState = q->value(6).toString();
        r.artifactVersion = q->value(7).toInt();
        // Only triagePage's branch for deleted artifacts uses this digest, so it is not computed
        // for the others.
        if (r.found && r.artifactState == QLatin1String("deleted"))
            r.artifactDigest = artifactLocatorDigestOf(q->value(8).toString(), q->value(9).toString(),
                                                       q->value(10).toString(), q->value(11).toString(),
                                                       q->value(12).toString());
        records->append(r);
    }
    return true;
}

// No item left: the plan is completed, with failures when any item failed.
bool finishPlanExecution(const QSqlDatabase& db, const QString& planId, QString* err)
{
    const qint64 now = contentLedgerNow();
    // Only failed items lead to "completed_with_failures". Stale or protected ones do not, as
    // leaving such an artifact alone is a regular outcome.
    VyrnStatement q(db, QStringLiteral("UPDATE maintenance_cleanup_plan SET state=CASE WHEN failed_count>0 "
                                       "THEN 'completed_with_failures' ELSE 'completed' END, updated_at=?, "
                                       "finished_at=? WHERE plan_id=? AND state='executing'"));
    q->addBindValue(now);
    q->addBindValue(now);
    q->addBindValue(planId);
    if (!q->exec())
        return fail(err, QStringLiteral("cleanup_plan_finish_failed:") + dbText(q.query()));
    qInfo("cleanup plan %s finished", qPrintable(planId));
    return true;
}

// Snapshot, outside any transaction: what became of each artifact since the plan. True when an item is left to
// revalidate.
bool triagePage(VyrnContentLedgerService& ledger, QList<WorkRecord>* records, qint64 planTenant)
{
    // Most outcomes here are set in memory only and reach the database in recordPage. When nothing
    // is left to evaluate, the result lets executeCleanupPlan skip the write transaction of the
    // mark.
    bool anyToEvaluate = false;
    for (WorkRecord& r : *records) {
        const QString& artifactState = r.artifactState;
        const int version = r.artifactVersion;
        if (!r.found) {
            r.status = QStringLiteral("stale");
            r.error = QStringLiteral("artifact_unavailable_since_plan");
        } else if (artifactState == QLatin1String("deleting") && version == r.plannedVersion + 1) {
            // A delete of this plan that stopped between its mark and its record: finish or roll it back.
            ContentReclaimCheck check;
            // The version tells whose mark it is. Planned at version 7, the mark leaves "deleting"
            // at version 8, which is 7+1 and leads here. A "deleting" artifact at any other
            // version goes on to revalidation, where the version no longer fits and the item
            // becomes "stale".
            QString reclaimErr;
            // The call has three outcomes: false is a failure with its text, true with an eligible
            // check means the content was released, and true with an ineligible check means it was
            // kept, for the reasons the check gives.
            if (!ledger.reclaimArtifact(r.artifactId, QString(), &check, &reclaimErr, planTenant, r.plannedVersion,
                                        r.plannedType, r.plannedDigest)) {
                r.status = QStringLiteral("failed");
                r.error = reclaimErr;
            } else if (check.eligible) {
                r.status = QStringLiteral("released");
            } else {
                r.status = cleanupItemStatusForCheck(check);
                r.error = check.protectedReasons.join(QLatin1Char(','));
            }
            r.check = check;
        } else if (artifactState == QLatin1String("deleted")) {
            // Already deleted. recordArtifactOutcome leaves the path columns of a deleted row as
            // they are, so the digest can still be compared: an equal one means the planned
            // content is gone and counts as released, another one means the row came to stand for
            // something else first.
            if (!r.artifactDigest.isEmpty() && r.artifactDigest == r.plannedDigest) {
                r.status = QStringLiteral("released");
            } else {
                r.status = QStringLiteral("stale");
                r.error = QStringLiteral("artifact_unavailable_since_plan");
            }
        } else {
            r.status = QStringLiteral("evaluate");
            anyToEvaluate = true;
        }
    }
    return anyToEvaluate;
}

// The reclaim check of an item's artifact now, ineligible when its version, type or locator changed since the plan.
ContentReclaimCheck revalidate(VyrnContentLedgerService& ledger, const WorkRecord& r)
{
    // Takes the general reclaim check and adds the comparison with the plan on top. All
    // comparisons are made and not only up to the first difference, so an artifact that was both
    // moved and given a new version reports both reasons.
    ContentReclaimCheck check = ledger.evaluateReclaim(r.artifactId);
    if (check.artifactVersion != r.plannedVersion) {
        check.eligible = false;
        check.protectedReasons << QStringLiteral("artifact_version_changed_since_plan");
    }
    if (check.artifactType != r.plannedType) {
        check.eligible = false;
        check.protectedReasons << QStringLiteral("artifact_type_changed_since_plan");
    }
    QString digestErr;
    const QString digest = ledger.artifactLocatorDigest(r.artifactId, &digestErr);
    // A digest that cannot be had counts against deletion. The test for an empty one comes first,
    // because an empty digest would otherwise compare equal to an empty planned one.
    if (!digestErr.isEmpty() || digest.isEmpty()) {
        check.eligible = false;
        check.protectedReasons << QStringLiteral("artifact_locator_unavailable_since_plan");
    } else if (digest != r.plannedDigest) {
        check.eligible = false;
        check.protectedReasons << QStringLiteral("artifact_locator_changed_since_plan");
    }
    // The reasons are joined into the item's execution_error, where a repeated one would only add
    // noise.
    dedupe(&check.protectedReasons);
    return check;
}

// Mark: revalidation and the guarded move to "deleting" in one write transaction.
bool markForDeletion(VyrnContentLedgerService& ledger, QSqlDatabase& db, QList<WorkRecord>* records,
                     qint64 planTenant, QString* err)
{
    // The whole page is marked in one transaction. If a statement or the commit fails, all marks
    // of the page are undone, and as nothing has been deleted yet, a later call can start the page
    // over.
    QString text;
    if (!beginLedgerTransaction(db, &text))
        return fail(err, QStringLiteral("cleanup_plan_delete_mark_begin_failed:") + text);
    for (WorkRecord& r : *records) {
        // Items settled in triage keep their outcome; a second evaluation would overwrite it.
        if (r.status != QLatin1String("evaluate"))
            continue;
        ContentReclaimCheck check = revalidate(ledger, r);
        if (check.eligible) {
            VyrnStatement q(db, QStringLiteral("UPDATE content_artifact SET state='deleting', "
                                               "version=version+1, updated_at=? WHERE id=? AND version=? "
                                               "AND state<>'deleted' AND tenant_id=?"));
            q->addBindValue(contentLedgerNow());
            q->addBindValue(r.artifactId);
            // The row has to be still at the planned version, and the update raises it by one.
            // That raised version is what recordArtifactOutcome expects and what triagePage
            // recognises after an interruption.
            q->addBindValue(r.plannedVersion);
            q->addBindValue(planTenant);
            if (!q->exec())
                return rolledBackWith(db, err,
                                      QStringLiteral("cleanup_plan_delete_mark_failed:") + dbText(q.query()));
            // No row changed means the artifact no longer met the conditions of the update. Its
            // content is then left alone and the item recorded as "stale"; the rest of the page
            // goes on.
            if (q->numRowsAffected() == 1) {
                r.status = QStringLiteral("deleting");
                r.marked = true;
            } else {
                check.eligible = false;
                check.protectedReasons << QStringLiteral("artifact_changed_during_revalidation");
                r.status = QStringLiteral("stale");
                r.error = QStringLiteral("artifact_changed_during_revalidation");
            }
        } else {
            r.status = cleanupItemStatusForCheck(check);
            r.error = check.protectedReasons.join(QLatin1Char(','));
        }
        r.check = check;
    }
    // The marks have to be committed before any content is deleted. If the process ends during the
    // deletions, the stored "deleting" state is what lets the next execution find and settle these
    // artifacts.
    if (!commit(db, &text))
        return fail(err, QStringLiteral("cleanup_plan_delete_mark_commit_failed:") + text);
    return true;
}

// Reclaim, outside any transaction.
void reclaimMarked(VyrnContentLedgerService& ledger, QList<WorkRecord>* records, const QString& planId)
{
    // Deleting can take long, and outside a transaction it does not hold the write lock. It acts
    // on the check made while marking, so the artifact must have been committed as "deleting"
    // before.
    for (WorkRecord& r : *records) {
        if (!r.marked)
            continue;
        QString actionErr;
        if (ledger.executeReclaimAction(r.check, &actionErr)) {
            r.status = QStringLiteral("released");
        } else {
            // A failure concerns this item alone. The loop goes on, and recordPage later stores
            // the error with both the artifact and the item.
            r.status = QStringLiteral("failed");
            r.error = actionErr;
            qWarning("cleanup plan %s: artifact %lld could not be reclaimed: %s", qPrintable(planId), r.artifactId,
                     qPrintable(actionErr));
        }
    }
}

// A marked artifact's final state: deleted when released, failed with the error otherwise.
bool recordArtifactOutcome(const QSqlDatabase& db, const WorkRecord& r, qint64 now, QString* err)
{
    // Continues the version count of the mark: planned 7, marked 8, and 9 after this update,
    // whether the artifact ends "deleted" or "failed".
    const bool released = r.status == QLatin1String("released");
    VyrnStatement q(db, released ? QStringLiteral("UPDATE content_artifact SET state='deleted', "
                                                  "physical_size=0, deleted_at=?, updated_at=?, "
                                                  "version=version+1, error_code=NULL "
                                                  "WHERE id=? AND state='deleting' AND version=?")
                                 : QStringLiteral("UPDATE content_artifact SET state='failed', "
                                                  "error_code=?, version=version+1, updated_at=? "
                                                  "WHERE id=? AND state='deleting' AND version=?"));
    // Both statements take four values and differ only in the first: the deletion time in one, the
    // error text in the other. Changing one of them has to keep this order.
    q->addBindValue(released ? QVariant(now) : QVariant(r.error));
    q->addBindValue(now);
    q->addBindValue(r.artifactId);
    q->addBindValue(r.plannedVersion + 1);
    if (!q->exec())
        return rolledBackWith(db, err, QStringLiteral("cleanup_plan_artifact_finish_failed:") + dbText(q.query()));
    // Something else moved the artifact while its content was being deleted. The record of the
    // whole page is rolled back, so its items stay pending and the next execution looks at each
    // artifact again.
    if (q->numRowsAffected() != 1)
        return rolledBackWith(db, err, QStringLiteral("cleanup_plan_artifact_finish_conflict"));
    return true;
}

// Writes the outcome only while the item is still pending, so one already recorded keeps its first
// result. No row changed is not treated as a failure here.
bool recordItemOutcome(const QSqlDatabase& db, const WorkRecord& r, const QString& planId, qint64 now, QString* err)
{
    VyrnStatement q(db, QStringLiteral("UPDATE maintenance_cleanup_plan_item SET execution_status=?, "
                                       "execution_error=?, updated_at=? WHERE id=? AND plan_id=? "
                                       "AND execution_status='pending'"));
    q->addBindValue(r.status);
    q->addBindValue(r.error.isEmpty() ? QVariant() : QVariant(r.error));
    q->addBindValue(now);
    q->addBindValue(r.itemId);
    q->addBindValue(planId);
    if (!q->exec())
        return rolledBackWith(db, err, QStringLiteral("cleanup_plan_item_update_failed:") + dbText(q.query()));
    return true;
}

// The cursor moves past the page, with the plan's totals.
bool recordPlanProgress(const QSqlDatabase& db, const QString& planId, qint64 cursor, qint64 lastItemId,
                        QString* err)
{
    // Only eligible items ever leave "pending", and only here, together with the cursor. While the stored cursor is
    // still the one this page started from, every item past it was pending when the page began, so the stored
    // totals plus this page's stored outcomes are the totals over all items, each count one range of the item
    // index. Should the cursor have moved meanwhile, the totals are counted afresh.
    bool cursorKept = false;
    {
        // Read inside the record transaction, so the cursor cannot move between this comparison
        // and the update below. A query that fails counts as a moved cursor and leads to the full
        // count, which needs no assumption about the earlier totals.
        VyrnStatement c(db, QStringLiteral("SELECT execution_cursor_item_id FROM maintenance_cleanup_plan "
                                           "WHERE plan_id=?"));
        c->addBindValue(planId);
        cursorKept = c->exec() && c->next() && c->value(0).toLongLong() == cursor;
    }
    // The status goes in through arg(). The id range is added only when the stored totals are
    // kept, since the full count has to take in items before this page as well.
    const QString items = QStringLiteral("FROM maintenance_cleanup_plan_item WHERE plan_id=:p AND eligible=1 "
                                         "AND execution_status='%1'") +
                          (cursorKept ? QStringLiteral(" AND id>:from AND id<=:cursor") : QString());
    const QString base = cursorKept ? QStringLiteral("%1+") : QString();
    // With the cursor kept at 200 and a page ending at item 260, a page that released 55 items
    // turns a released_count of 900 into 955 by counting items 201 to 260 only. With a moved
    // cursor the same column is set to the count over the whole plan.
    VyrnStatement q(db, QStringLiteral("UPDATE maintenance_cleanup_plan SET execution_cursor_item_id=:cursor, "
                                       "released_count=%1(SELECT COUNT(*) %5), "
                                       "released_bytes=%2(SELECT COALESCE(SUM(candidate_bytes),0) %5), "
                                       "stale_count=%3(SELECT COUNT(*) %6), "
                                       "failed_count=%4(SELECT COUNT(*) %7), "
                                       "updated_at=:now WHERE plan_id=:p AND state='executing'")
                            .arg(base.arg(QLatin1String("released_count")),
                                 base.arg(QLatin1String("released_bytes")), base.arg(QLatin1String("stale_count")),
                                 base.arg(QLatin1String("failed_count")), items.arg(QLatin1String("released")),
                                 items.arg(QLatin1String("stale")), items.arg(QLatin1String("failed"))));
    // Serves twice: as the new cursor and as the upper end of the counted range.
    q->bindValue(QStringLiteral(":cursor"), lastItemId);
    // The :from placeholder exists in the SQL only when the range was added.
    if (cursorKept)
        q->bindValue(QStringLiteral(":from"), cursor);
    q->bindValue(QStringLiteral(":p"), planId);
    q->bindValue(QStringLiteral(":now"), contentLedgerNow());
    if (!q->exec())
        return rolledBackWith(db, err, QStringLiteral("cleanup_plan_execute_progress_failed:") + dbText(q.query()));
    return true;
}

// Record: the artifacts' final states, the items and the plan's progress in one write transaction.
bool recordPage(QSqlDatabase& db, const QList<WorkRecord>& records, const QString& planId, qint64 cursor,
                QString* err)
{
    // Artifact states, item outcomes, cursor and totals are stored together or not at all. Were
    // the cursor to move without the items, pending ones would be left behind it and not be read
    // again. The list must not be empty, as its last item gives the new cursor.
    QString text;
    if (!beginLedgerTransaction(db, &text))
        return fail(err, QStringLiteral("cleanup_plan_execute_progress_begin_failed:") + text);
    for (const WorkRecord& r : records) {
        const qint64 now = contentLedgerNow();
        // The check on marked comes first: an artifact settled in triage is not at "deleting"
        // under this call's mark, and the update would report a conflict and undo the page.
        if (r.marked && !recordArtifactOutcome(db, r, now, err))
            return false;
        if (!recordItemOutcome(db, r, planId, now, err))
            return false;
    }
    // The page was read in ascending item id, so its last record holds the highest id.
    if (!recordPlanProgress(db, planId, cursor, records.last().itemId, err))
        return false;
    if (!commit(db, &text))
        return fail(err, QStringLiteral("cleanup_plan_execute_progress_commit_failed:") + text);
    return true;
}

}  // namespace

// Each page is read from the stored cursor, triaged, marked in one transaction, deleted outside
// any, and recorded in a second one. After maxPages pages the plan comes back still "executing",
// and the next call goes on behind the cursor. An empty object means failure; what was marked by
// then is settled by a later call.
QJsonObject VyrnContentLedgerService::executeCleanupPlan(const QString& planIdText, int pageSize, int maxPages,
                                                         const QString& actor, qint64 tenantId, const QString& corpId,
                                                         QString* err)
{
    Q_UNUSED(actor);
    // Taken before the plan is read, so a second call of this process waits here and then sees the
    // state and cursor the first one left.
    std::lock_guard<std::mutex> lock(executionMutex());
    const auto failed = [&](const QString& code) {
        setErr(err, code);
        return QJsonObject();
    };
    const QString planId = planIdText.trimmed();
    if (planId.isEmpty())
        return failed(QStringLiteral("cleanup_plan_id_required"));
    const QString corp = notNull(corpId.trimmed());
    PlanHead head;
    if (!readPlanHead(db, planId, &head, err))
        return QJsonObject();
    // Both parts of the scope have to match the stored plan before anything is changed, so knowing
    // a plan id is not enough to execute it.
    if (head.tenantId != tenantId || head.corp != corp)
        return failed(QStringLiteral("cleanup_plan_tenant_mismatch"));
    if (head.state == QLatin1String("building"))
        return failed(QStringLiteral("cleanup_plan_not_ready"));
    // Calling again after the end is not an error: the finished plan is returned and nothing is
    // done.
    if (head.state == QLatin1String("completed") || head.state == QLatin1String("completed_with_failures"))
        return readCleanupPlan(planId, tenantId, corp, err);
    if (head.state != QLatin1String("ready") && head.state != QLatin1String("executing"))
        return failed(QStringLiteral("cleanup_plan_not_executable"));
    // A plan already "executing" skips the start, which is how a later call resumes one that ran
    // out of pages or was interrupted.
    if (head.state == QLatin1String("ready") && !startPlanExecution(db, planId, err))
        return QJsonObject();
    // Clamped to 100 items and 5 pages, so one call handles up to 500 items, and a stop between
    // mark and record leaves at most 100 artifacts in "deleting".
    const int limit = qBound(1, pageSize, 100);
    const int pagesAllowed = qBound(1, maxPages, 5);

    for (int pages = 0;;) {
        qint64 cursor = 0;
        QList<WorkRecord> records;
        if (!readExecutionCursor(db, planId, &cursor, err) ||
            !readPendingItems(db, planId, cursor, limit, &records, err))
            return QJsonObject();
        // The plan is finished only when a page comes back empty. With 500 candidates and 5 pages
        // of 100, the call that records the last item still returns "executing", and one more call
        // is needed to finish the plan.
        if (records.isEmpty())
            return finishPlanExecution(db, planId, err) ? readCleanupPlan(planId, tenantId, corp, err) : QJsonObject();
        // The triage has to come first, as it decides which items are left to mark. When it leaves
        // none, no mark transaction is opened.
        if (triagePage(*this, &records, head.tenantId) && !markForDeletion(*this, db, &records, head.tenantId, err))
            return QJsonObject();
        reclaimMarked(*this, &records, planId);
        if (!continueAfterReclaim(planId))
            return failed(QStringLiteral("cleanup_plan_stopped_for_testing"));
        // When recording fails, the content is already gone but the items are still pending and
        // the cursor has not moved. The next execution reads the same page, finds the artifacts
        // "deleting" at the planned version plus one, and settles them in triagePage.
        if (!recordPage(db, records, planId, cursor, err))
            return QJsonObject();
        // The page is fully recorded at this point, so stopping here leaves no artifact of this
        // call in "deleting".
        if (++pages >= pagesAllowed)
            return readCleanupPlan(planId, tenantId, corp, err);
    }
}
