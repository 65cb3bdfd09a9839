// The audit retention pass: one tenant's audit events and alert records up to their high waters, each given its
// retention period by the rules, kept when it records governance, is held or is still to be exported, and deleted
// (executing pass) or only counted (dry run). Also the dry-run and status routes and the scheduler of the
// maintenance job.
#include "retention/vyrn_retention_service.h"

#include "audit/vyrn_audit.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_sql_forms.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QUuid>

#include <cmath>
#include <limits>
#include <vector>

namespace {

constexpr int kTransactionAttempts = 5;
// runAuditRetention clamps an executing pass to this range, counted per table: a batch of 10
// becomes 100 and one of 20000 becomes 5000, while the scheduler's 1000 passes through unchanged.
// The upper bound also limits how long the write lock is held, because the scan and the deletes
// share one transaction.
constexpr int kMinBatch = 100;
constexpr int kMaxBatch = 5000;
constexpr int kRunsKept = 100;
constexpr int kStatusRuns = 20;
constexpr int kDryRunBatch = 5000;
constexpr int kSchedulerBatch = 1000;

// Size estimates are computed where the rows are read: the text lengths (NULL as 0) plus 160. Both scans walk the
// tenant's id range of the (tenant_id, id) index whatever the table statistics say: a rowid range would step over
// every other tenant's rows in it.
const QString kEventScan = QStringLiteral(
    "SELECT id, event_category, severity, sensitivity_level, event_type, created_at, "
    "COALESCE(length(event_type),0) + COALESCE(length(severity),0) + COALESCE(length(corp_id),0) + "
    "COALESCE(length(node_id),0) + COALESCE(length(username),0) + COALESCE(length(source_ip),0) + "
    "COALESCE(length(task_id),0) + COALESCE(length(file_id),0) + COALESCE(length(details_json),0) + 160 "
    "FROM audit_event {indexed_by(idx_audit_event_tenant_id)} WHERE tenant_id=? AND id>? AND id<=? ORDER BY id LIMIT ?");
// scanPassRange reads these columns by position, so a column added in the middle shifts every
// index after it. The select yields no category, severity or sensitivity; the scan supplies fixed
// ones, and an alert's age counts from last_seen_at.
const QString kAlertScan = QStringLiteral(
    "SELECT id, rule_key, last_seen_at, "
    "COALESCE(length(alert_id),0) + COALESCE(length(rule_key),0) + COALESCE(length(username),0) + "
    "COALESCE(length(action_key),0) + COALESCE(length(target_fingerprint),0) + "
    "COALESCE(length(previous_source_network),0) + COALESCE(length(source_network),0) + 160 "
    "FROM audit_alert_event {indexed_by(idx_audit_alert_event_tenant_id)} WHERE tenant_id=? AND id>? AND id<=? "
    "ORDER BY id LIMIT ?");

// Events that record the retention process itself: policy changes, legal holds set or released,
// and executed cleanups. evaluateRow keeps them however old they are, so a new event type of this
// kind has to be added here or it will expire under the ordinary rules. The comparison is exact
// and case-sensitive.
bool isGovernanceEvent(const QString& type)
{
    return type == QLatin1String("audit.retention.policy.updated") ||
           type == QLatin1String("audit.legal_hold.created") || type == QLatin1String("audit.legal_hold.released") ||
           type == QLatin1String("audit.retention.cleanup.executed");
}

// The snapshot high-water id of one export payload; false when the payload does not name one.
bool snapshotHighWater(const QString& payload, qint64* value)
{
    const QJsonDocument doc = QJsonDocument::fromJson(payload.toUtf8());
    if (!doc.isObject())
        return false;
    // The id may arrive as a JSON number or as text. A number goes through a double, which holds
    // whole numbers exactly only up to 2^53; the text form keeps every digit of a 64-bit id.
    const QJsonValue v = doc.object().value(QStringLiteral("snapshotHighWaterId"));
    if (v.isDouble()) {
        // The fraction is dropped, so 1234.9 gives 1234. The upper bound is 2^63, the first double
        // past the largest qint64; converting that value or a larger one would be undefined
        // behaviour, so it has to be refused before the cast.
        const double d = std::trunc(v.toDouble());
        if (!std::isfinite(d) || d < 0 || d >= 9223372036854775808.0)
            return false;
        *value = qint64(d);
        return true;
    }
    if (v.isString()) {
        const QString text = v.toString().trimmed();
        bool ok = false;
        const qint64 n = text.toLongLong(&ok, 10);
        // toLongLong accepts a leading sign, so the text is checked as well: "+5" and "-0" would
        // otherwise parse as valid ids. Empty text fails through ok. A refusal makes
        // readExportHighWater fall back to shielding every event that exists now.
        if (!ok || n < 0 || text.startsWith(QLatin1Char('+')) || text.startsWith(QLatin1Char('-')))
            return false;
        *value = n;
        return true;
    }
    return false;
}

// What one pass has seen so far.
struct PassTally {
    // The one clock reading of the pass, in seconds. Expiry, the export claim check and the
    // timestamps of the cursor and the run row all use it, so they agree with each other however
    // long the pass takes.
    qint64 now = 0;
    // Events with an id up to and including this one are kept for exports. At 0 it shields
    // nothing, since evaluateRow asks for a positive id at or below it.
    qint64 exportHighWater = 0;
    qint64 candidates = 0;
    qint64 candidateBytes = 0;
    // Counts expired rows that were kept because of governance, a hold or an export. A held row
    // that has not expired yet appears in neither the protected nor the candidate figures.
    qint64 protectedRows = 0;
    qint64 protectedBytes = 0;
    qint64 earliestExpiry = 0;  // 0: none yet
    bool execute = false;
    // Filled by evaluateRow when execute is set, and emptied into DELETE statements by
    // deleteCandidates once both scans are finished. A dry run leaves both vectors empty and
    // reports the counters alone, so its memory use does not grow with the number of candidates.
    std::vector<qint64> deleteEvents;
    std::vector<qint64> deleteAlerts;
};

void evaluateRow(PassTally& tally, const QList<AuditRetentionRule>& rules, const QList<AuditLegalHoldRule>& holds,
                 bool isEvent, qint64 id, const QString& category, const QString& severity,
                 const QString& sensitivity, const QString& eventType, qint64 createdAt, qint64 size)
{
    // A row expires at the very second its period ends: created at 1000 with a period of 500 it
    // expires at 1500, is left alone when now is 1499 and is judged when now is 1500.
    const qint64 expiry = createdAt + auditRetentionSeconds(rules, category, severity, sensitivity);
    bool retained = isEvent && isGovernanceEvent(eventType);
    if (!retained) {
        for (const AuditLegalHoldRule& hold : holds) {
            if (legalHoldCovers(hold, category, severity, sensitivity, eventType, createdAt)) {
                retained = true;
                break;
            }
        }
    }
    // Rows under a hold or recording governance have no expiry to announce, so they stay out of
    // this minimum. Rows waiting for an export do count, since that shield passes. Already expired
    // rows count too, so the value can lie in the past.
    if (!retained && (tally.earliestExpiry == 0 || expiry < tally.earliestExpiry))
        tally.earliestExpiry = expiry;
    if (tally.now < expiry)
        return;
    // The export shield applies to events alone. Alerts live in another table with ids of their
    // own, so comparing an alert id with an event high water would keep or release alerts at
    // random.
    if (retained || (isEvent && id > 0 && id <= tally.exportHighWater)) {
        ++tally.protectedRows;
        tally.protectedBytes += qMax<qint64>(size, 0);
        return;
    }
    ++tally.candidates;
    // A negative size is counted as 0, so it cannot lower the total.
    tally.candidateBytes += qMax<qint64>(size, 0);
    if (tally.execute)
        (isEvent ? tally.deleteEvents : tally.deleteAlerts).push_back(id);
}

// Reads the first column of the first row as an integer, with 0 when there is no row or the column
// is NULL. On failure *value stays as it was and *failure gets the database's text without a code;
// the callers put their own code in front.
bool scalarInt64(QSqlDatabase db, const QString& sql, const QVariantList& binds, qint64* value, QString* failure)
{
    VyrnStatement st(db, sql);
    for (const QVariant& v : binds)
        st->addBindValue(v);
    if (!st.isPrepared() || !st->exec()) {
        *failure = st->lastError().text();
        return false;
    }
    *value = st->next() ? st->value(0).toLongLong() : 0;
    return true;
}

// Keeps "not set" apart from a real 0 in the reply: a NULL timestamp becomes JSON null, where
// toLongLong alone would turn it into 0.
QJsonValue numberOrNull(const QVariant& v)
{
    return v.isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(double(v.toLongLong()));
}

// Where a pass reads from and how far it got: per table the cursor it starts after, the highest id it may read,
// how many rows it scanned and the last of them.
struct PassRange {
    // Both cursors change meaning during a pass. Up to the scan they are the exclusive lower bound
    // of the ids to read; afterwards they hold the next starting point in an executing pass, or
    // the last row read in a dry run. The run row and the reply show that second value.
    qint64 eventCursor = 0;
    qint64 alertCursor = 0;
    // Inclusive upper bound, fixed before the scan. A tenant without rows gets 0, and the range
    // id>0 AND id<=0 then matches nothing, so an empty table needs no special case.
    qint64 eventHighWater = 0;
    qint64 alertHighWater = 0;
    qint64 eventsScanned = 0;
    qint64 lastEventId = 0;
    qint64 alertsScanned = 0;
    qint64 lastAlertId = 0;
    qint64 deleted = 0;
};

// An executing pass holds the write lock for its bounded slice. A dry run has no bound, so it reads in a deferred
// transaction (one snapshot, no write lock) and writes its run row in a short one afterwards. PostgreSQL's plain
// BEGIN gives each statement a snapshot of its own; repeatable read keeps the first one for the whole pass.
bool beginRetentionPass(QSqlDatabase db, bool execute, QString* err)
{
    // The write lock is taken before anything is read, so the rules, holds, export jobs and rows
    // that decide a deletion cannot be changed by another writer between the reading and the
    // DELETE on SQLite.
    if (execute) {
        QString beginErr;
        if (!beginImmediateTransaction(db, &beginErr, QStringLiteral("audit_retention_tx_begin_failed"),
                                       kTransactionAttempts)) {
            if (err)
                *err = beginErr;
            return false;
        }
        return true;
    }
    QSqlQuery begin(db);
    if (!begin.exec(vyrnSqlEngineOf(db) == VyrnSqlEngine::Postgresql
                        ? QStringLiteral("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY")
                        : QStringLiteral("BEGIN"))) {
        if (err)
            *err = QStringLiteral("audit_retention_tx_begin_failed:") + begin.lastError().text();
        return false;
    }
    return true;
}

// The highest event an export still in flight may read: no event at or below it is deleted.
bool readExportHighWater(QSqlDatabase db, qint64 tenantId, PassTally* tally, QString* code)
{
    // An export counts as in flight while it can still run: queued, running with an unexpired
    // claim, running with an expired claim but attempts left, or failed in a retryable way with
    // attempts left. The time placeholder comes second in the text, so tenantId has to be bound
    // first.
    VyrnStatement jobs(db, QStringLiteral(
        "SELECT payload_json FROM backend_job WHERE tenant_id=? AND job_type='audit_export' AND "
        "(status='queued' OR (status='running' AND (COALESCE(claim_expires_at,0)>? OR attempt_count<max_attempts)) "
        "OR (status='failed' AND failure_retryable=1 AND attempt_count<max_attempts))"));
    jobs->addBindValue(tenantId);
    jobs->addBindValue(tally->now);
    if (!jobs.isPrepared() || !jobs->exec()) {
        *code = QStringLiteral("audit_export_lease_query_failed:") + jobs->lastError().text();
        return false;
    }
    // The highest value over all jobs wins: with exports up to 500 and 800, events through 800 are
    // kept and 801 may go. A payload without a usable id is remembered rather than skipped,
    // because skipping it would leave that export's events open to deletion.
    bool incomplete = false;
    while (jobs->next()) {
        qint64 value = 0;
        if (snapshotHighWater(jobs->value(0).toString(), &value))
            tally->exportHighWater = qMax(tally->exportHighWater, value);
        else
            incomplete = true;
    }
    if (!incomplete)
        return true;
    // An export that does not say where its snapshot ends may still read any event that exists now.
    qint64 highest = 0;
    QString failure;
    if (!scalarInt64(db, QStringLiteral("SELECT COALESCE(MAX(id),0) FROM audit_event WHERE tenant_id=?"), {tenantId},
                     &highest, &failure)) {
        *code = QStringLiteral("audit_export_snapshot_fallback_failed:") + failure;
        return false;
    }
    // The fallback can raise the mark but not lower it. With one export naming 500, another naming
    // nothing and a newest event of 9000, the mark becomes 9000 and this pass deletes no event at
    // all.
    tally->exportHighWater = qMax(tally->exportHighWater, highest);
    return true;
}

// An executing pass goes on after where the last one stopped; both passes read up to the newest rows of now.
bool readPassRange(QSqlDatabase db, qint64 tenantId, bool execute, PassRange* range, QString* code)
{
    // A dry run skips the stored cursor and keeps both starting points at 0, so it judges the
    // tenant's whole history instead of the next slice.
    if (execute) {
        VyrnStatement cursor(db, QStringLiteral(
            "SELECT last_event_id, last_alert_event_id FROM audit_retention_cursor WHERE tenant_id=?"));
        cursor->addBindValue(tenantId);
        if (!cursor.isPrepared() || !cursor->exec()) {
            *code = QStringLiteral("audit_retention_cursor_query_failed:") + cursor->lastError().text();
            return false;
        }
        // Without a cursor row, as on a tenant's first pass, the starting points stay 0 and the
        // scan begins at the oldest rows.
        if (cursor->next()) {
            range->eventCursor = cursor->value(0).toLongLong();
            range->alertCursor = cursor->value(1).toLongLong();
        }
    }
    QString failure;
    if (!scalarInt64(db, QStringLiteral("SELECT COALESCE(MAX(id),0) FROM audit_event WHERE tenant_id=?"), {tenantId},
                     &range->eventHighWater, &failure)) {
        *code = QStringLiteral("audit_retention_high_water_failed:") + failure;
        return false;
    }
    if (!scalarInt64(db, QStringLiteral("SELECT COALESCE(MAX(id),0) FROM audit_alert_event WHERE tenant_id=?"),
                     {tenantId}, &range->alertHighWater, &failure)) {
        *code = QStringLiteral("audit_alert_retention_high_water_failed:") + failure;
        return false;
    }
    return true;
}

// Every event and then every alert of the range evaluated against the rules and holds.
bool scanPassRange(QSqlDatabase db, qint64 tenantId, qint64 scanLimit, const QList<AuditRetentionRule>& rules,
                   const QList<AuditLegalHoldRule>& holds, PassTally* tally, PassRange* range, QString* code)
{
    {
        // The events are read in a block of their own so that this statement is gone before the
        // alert scan is prepared. The limit applies to each table separately: an executing pass
        // with a limit of 1000 can read 1000 events and 1000 alerts.
        VyrnStatement scan(db, kEventScan);
        scan->addBindValue(tenantId);
        scan->addBindValue(range->eventCursor);
        scan->addBindValue(range->eventHighWater);
        scan->addBindValue(scanLimit);
        if (!scan.isPrepared() || !scan->exec()) {
            *code = QStringLiteral("audit_retention_scan_failed:") + scan->lastError().text();
            return false;
        }
        while (scan->next()) {
            // Kept for every row, whether it is deleted, protected or not yet expired, because the
            // cursor has to move past rows that stay. Advancing past deleted rows alone would make
            // the next pass read the same kept rows again.
            range->lastEventId = scan->value(0).toLongLong();
            ++range->eventsScanned;
            evaluateRow(*tally, rules, holds, true, range->lastEventId, scan->value(1).toString(),
                        scan->value(2).toString(), scan->value(3).toString(), scan->value(4).toString(),
                        scan->value(5).toLongLong(), scan->value(6).toLongLong());
        }
        // next() returns false at the end of the rows and also on a read error. Without this check
        // a scan that broke off would look like a short page, and storePassCursor would take the
        // table as read through and set its cursor back to 0.
        if (scan->lastError().isValid()) {
            *code = QStringLiteral("audit_retention_scan_failed:") + scan->lastError().text();
            return false;
        }
    }
    VyrnStatement scan(db, kAlertScan);
    scan->addBindValue(tenantId);
    scan->addBindValue(range->alertCursor);
    scan->addBindValue(range->alertHighWater);
    scan->addBindValue(scanLimit);
    if (!scan.isPrepared() || !scan->exec()) {
        *code = QStringLiteral("audit_alert_retention_scan_failed:") + scan->lastError().text();
        return false;
    }
    // Every alert is judged with these same three values, so rules and holds tell alerts apart by
    // the event type, which is "alert." followed by the rule key. They are built once, outside the
    // loop, instead of once per row.
    const QString alertCategory = QStringLiteral("alert");
    const QString alertSeverity = QStringLiteral("warning");
    const QString alertSensitivity = QStringLiteral("normal");
    while (scan->next()) {
        range->lastAlertId = scan->value(0).toLongLong();
        ++range->alertsScanned;
        evaluateRow(*tally, rules, holds, false, range->lastAlertId, alertCategory, alertSeverity, alertSensitivity,
                    QStringLiteral("alert.") + scan->value(1).toString(), scan->value(2).toLongLong(),
                    scan->value(3).toLongLong());
    }
    if (scan->lastError().isValid()) {
        *code = QStringLiteral("audit_alert_retention_scan_failed:") + scan->lastError().text();
        return false;
    }
    return true;
}

// The candidates of an executing pass: events before alerts, each statement naming the tenant as well as the row.
bool deleteCandidates(QSqlDatabase db, qint64 tenantId, const PassTally& tally, qint64* deleted, QString* code)
{
    // The vectors are held by reference, which is fine while tally outlives this local array. The
    // SQL texts are fixed literals, and a table whose list is empty is skipped without preparing a
    // statement.
    const struct {
        const std::vector<qint64>& ids;
        const char* sql;
    } deletions[] = {
        {tally.deleteEvents, "DELETE FROM audit_event WHERE tenant_id=? AND id=?"},
        {tally.deleteAlerts, "DELETE FROM audit_alert_event WHERE tenant_id=? AND id=?"},
    };
    for (const auto& d : deletions) {
        if (d.ids.empty())
            continue;
        VyrnStatement del(db, QString::fromLatin1(d.sql));
        if (!del.isPrepared()) {
            *code = QStringLiteral("audit_retention_delete_failed:") + del->lastError().text();
            return false;
        }
        // One prepared statement serves every id of its table; the two values are bound again for
        // each execution. A failure stops at once, and the caller's rollback brings back the rows
        // deleted before it.
        for (const qint64 id : d.ids) {
            del->addBindValue(tenantId);
            del->addBindValue(id);
            if (!del->exec()) {
                *code = QStringLiteral("audit_retention_delete_failed:") + del->lastError().text();
                return false;
            }
            *deleted += qMax(0, del->numRowsAffected());
        }
    }
    return true;
}

// Where the next executing pass starts: after this one's last row, or from the start once a table is read through.
bool storePassCursor(QSqlDatabase db, qint64 tenantId, const QString& corpId, qint64 now, int limit,
                     PassRange* range, QString* code)
{
    // Fewer rows than the limit means the table was read to its high water, so the next pass
    // starts over and finds rows that have expired since. With a limit of 1000, a full page ending
    // at id 5400 stores 5400 and a page of 400 rows stores 0. If exactly 1000 rows were left, the
    // next pass may find none and then stores 0.
    range->eventCursor = range->eventsScanned < limit ? 0 : range->lastEventId;
    range->alertCursor = range->alertsScanned < limit ? 0 : range->lastAlertId;
    // A completed pass also clears last_error, so an earlier failure noted by the scheduler
    // disappears from the status. The cursor is written in the transaction of the deletes: if
    // either fails, both are undone and the next pass reads the same slice again.
    VyrnStatement upsert(db, QStringLiteral(
        "INSERT INTO audit_retention_cursor(tenant_id, corp_id, last_event_id, last_alert_event_id, last_run_at, "
        "last_status, last_error, updated_at) VALUES(?, ?, ?, ?, ?, 'completed', NULL, ?) "
        "ON CONFLICT(tenant_id) DO UPDATE SET corp_id=excluded.corp_id, last_event_id=excluded.last_event_id, "
        "last_alert_event_id=excluded.last_alert_event_id, last_run_at=excluded.last_run_at, "
        "last_status=excluded.last_status, last_error=NULL, updated_at=excluded.updated_at"));
    for (const QVariant& v : QVariantList{tenantId, corpId, range->eventCursor, range->alertCursor, now, now})
        upsert->addBindValue(v);
    if (!upsert.isPrepared() || !upsert->exec()) {
        *code = QStringLiteral("audit_retention_cursor_update_failed:") + upsert->lastError().text();
        return false;
    }
    return true;
}

// Writes the run row for both kinds of pass: "completed" for an executing one, "ready" for a dry
// run. The range must already hold its final cursors, so this comes after storePassCursor or after
// the dry run has copied its last ids.
bool insertRetentionRun(QSqlDatabase db, const QString& runId, qint64 tenantId, const QString& corpId,
                        const QString& origin, qint64 userId, bool execute, const PassTally& tally,
                        const PassRange& range, QString* code)
{
    VyrnStatement insert(db, QStringLiteral(
        "INSERT INTO audit_retention_run(run_id, corp_id, tenant_id, origin, state, high_water_event_id, "
        "cursor_event_id, cursor_alert_event_id, candidate_count, candidate_bytes, protected_count, "
        "protected_bytes, earliest_expiry_at, deleted_count, created_by, created_at, updated_at, completed_at) "
        "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    // A typed NULL for the two optional integers. An earliest expiry of 0 means that no row
    // supplied one, and a user id of 0 is what the scheduler passes; stored as numbers they would
    // read as a date in 1970 and as a user.
    const QVariant nullInt(QMetaType(QMetaType::LongLong));
    for (const QVariant& v :
         QVariantList{runId, corpId, tenantId, origin, execute ? QStringLiteral("completed") : QStringLiteral("ready"),
                      range.eventHighWater, range.eventCursor, range.alertCursor, tally.candidates,
                      tally.candidateBytes, tally.protectedRows, tally.protectedBytes,
                      tally.earliestExpiry > 0 ? QVariant(tally.earliestExpiry) : nullInt, range.deleted,
                      userId > 0 ? QVariant(userId) : nullInt, tally.now, tally.now, tally.now})
        insert->addBindValue(v);
    if (!insert.isPrepared() || !insert->exec()) {
        *code = QStringLiteral("audit_retention_run_insert_failed:") + insert->lastError().text();
        return false;
    }
    return true;
}

// After an executing pass: its audit event when it found or deleted anything, and only the newest runs kept.
bool recordExecutedPass(const VyrnConfig& config, QSqlDatabase db, const QString& runId, qint64 tenantId,
                        const QString& corpId, qint64 userId, const PassTally& tally, qint64 deleted, QString* code)
{
    // A pass that found nothing writes no event. The event type is one that isGovernanceEvent
    // keeps for good, so an unconditional write would add a permanent row on every idle pass. It
    // is written in the pass's own transaction: when the audit write fails, the deletes are rolled
    // back with it.
    if (tally.candidates > 0 || deleted > 0) {
        AuditEvent event;
        event.eventType = QStringLiteral("audit.retention.cleanup.executed");
        event.eventCategory = QStringLiteral("system");
        event.severity = QStringLiteral("info");
        event.sensitivityLevel = QStringLiteral("restricted");
        event.corpId = corpId;
        event.userId = userId;
        event.tenantId = tenantId;
        event.status = QStringLiteral("success");
        event.details = QJsonObject{{QStringLiteral("runId"), runId},
                                    {QStringLiteral("candidateCount"), QString::number(tally.candidates)},
                                    {QStringLiteral("deletedCount"), QString::number(deleted)},
                                    {QStringLiteral("candidateBytes"), QString::number(tally.candidateBytes)}};
        QString auditErr;
        if (!VyrnAuditService(config, db).writeEvent(event, &auditErr)) {
            *code = auditErr;
            return false;
        }
    }
    // Dry runs and executed passes share this quota of 100 rows per tenant, though the pruning
    // itself happens in executing passes. The new run has already been inserted and so counts as
    // the newest: with 100 rows before it, the oldest one goes.
    VyrnStatement prune(db, QStringLiteral(
        "DELETE FROM audit_retention_run WHERE tenant_id=? AND id NOT IN "
        "(SELECT id FROM audit_retention_run WHERE tenant_id=? ORDER BY id DESC LIMIT ?)"));
    prune->addBindValue(tenantId);
    prune->addBindValue(tenantId);
    prune->addBindValue(kRunsKept);
    if (!prune.isPrepared() || !prune->exec()) {
        *code = QStringLiteral("audit_retention_run_prune_failed:") + prune->lastError().text();
        return false;
    }
    return true;
}

// Counts, byte totals and ids are sent as text, since a JSON number read as a double loses digits
// above 2^53. The result has fixed keys and is therefore not empty, which the scheduler uses to
// tell success from failure.
QJsonObject passReply(const QString& runId, const QString& origin, bool execute, const PassTally& tally,
                      const PassRange& range)
{
    return QJsonObject{
        {QStringLiteral("runId"), runId},
        {QStringLiteral("origin"), origin},
        {QStringLiteral("state"), execute ? QStringLiteral("completed") : QStringLiteral("ready")},
        {QStringLiteral("rowsScanned"), double(range.eventsScanned + range.alertsScanned)},
        {QStringLiteral("candidateCount"), QString::number(tally.candidates)},
        {QStringLiteral("candidateBytes"), QString::number(tally.candidateBytes)},
        {QStringLiteral("protectedCount"), QString::number(tally.protectedRows)},
        {QStringLiteral("protectedBytes"), QString::number(tally.protectedBytes)},
        {QStringLiteral("deletedCount"), QString::number(range.deleted)},
        {QStringLiteral("earliestExpiryAt"),
         tally.earliestExpiry > 0 ? QJsonValue(double(tally.earliestExpiry)) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("exportSnapshotHighWaterId"), QString::number(tally.exportHighWater)},
        {QStringLiteral("eventCursor"), QString::number(range.eventCursor)},
        {QStringLiteral("alertEventCursor"), QString::number(range.alertCursor)},
    };
}

}  // namespace

// Opens and ends its own transactions, so the caller must not have one open on db. An executing
// pass does everything in one write transaction; a dry run reads in one and records its run in a
// second. On failure the result is an empty object and *err, when given, holds a code; on success
// *err is not touched, so callers start with an empty string.
QJsonObject VyrnRetentionService::runAuditRetention(qint64 tenantId, const QString& corpId, const QString& origin,
                                                    qint64 userId, bool execute, int batchLimit, QString* err)
{
    PassTally tally;
    tally.now = now();
    tally.execute = execute;
    // Ends the open transaction and reports the code in one step. For an executing pass the
    // rollback undoes the deletes, the cursor, the run row and the audit event together. A failed
    // begin does not come through here, because there is no transaction to end then.
    auto failPass = [this, err](const QString& code) {
        db.rollback();
        if (err)
            *err = code;
        return QJsonObject();
    };
    if (!beginRetentionPass(db, execute, err))
        return QJsonObject();

    QList<AuditRetentionRule> rules;
    QList<AuditLegalHoldRule> holds;
    QString code;
    if (!loadAuditRetentionPolicies(db, tenantId, &rules, &code) || !loadActiveLegalHolds(db, tenantId, &holds, &code))
        return failPass(code);
    PassRange range;
    // The clamped value is both the LIMIT of the scans and the number storePassCursor compares the
    // scanned rows with. The two must be the same: a larger comparison value would make a full
    // page look short and send the cursor back to the start.
    const int limit = qBound(kMinBatch, batchLimit, kMaxBatch);
    // A dry run reads the whole range: the largest LIMIT both engines take stands for none.
    const qint64 scanLimit = execute ? limit : std::numeric_limits<qint64>::max();
    // The order matters, and the first failure ends the chain with its code. The export mark and
    // the range must be known before rows are judged, the deletes need the finished lists, and the
    // cursor needs the scanned counts. A dry run stops after the scan.
    if (!readExportHighWater(db, tenantId, &tally, &code) || !readPassRange(db, tenantId, execute, &range, &code) ||
        !scanPassRange(db, tenantId, scanLimit, rules, holds, &tally, &range, &code) ||
        (execute && (!deleteCandidates(db, tenantId, tally, &range.deleted, &code) ||
                     !storePassCursor(db, tenantId, corpId, tally.now, limit, &range, &code))))
        return failPass(code);

    // For a dry run the reported cursors are the last ids it read. The stored cursor row is not
    // written, so a dry run does not shift where the next executing pass starts.
    if (!execute) {
        range.eventCursor = range.lastEventId;
        range.alertCursor = range.lastAlertId;
        // The snapshot's work is done; the run row needs the write lock only for its insert.
        if (!db.commit())
            return failPass(QStringLiteral("audit_retention_tx_commit_failed:") + db.lastError().text());
        QString beginErr;
        // The figures of the run row come from the snapshot that has just ended, so rows written
        // in between are not in them. If this begin fails, the first transaction is already closed
        // and there is nothing to roll back.
        if (!beginImmediateTransaction(db, &beginErr, QStringLiteral("audit_retention_tx_begin_failed"),
                                       kTransactionAttempts)) {
            if (err)
                *err = beginErr;
            return QJsonObject();
        }
    }

    // The id is "ARR" followed by the 32 hexadecimal digits of a random UUID without braces or
    // dashes, 35 characters in all.
    const QString runId = QStringLiteral("ARR") + QUuid::createUuid().toString(QUuid::Id128).toUpper();
    if (!insertRetentionRun(db, runId, tenantId, corpId, origin, userId, execute, tally, range, &code) ||
        (execute && !recordExecutedPass(config, db, runId, tenantId, corpId, userId, tally, range.deleted, &code)))
        return failPass(code);
    // The error text is taken before failPass runs its rollback, which could otherwise replace the
    // connection's last error.
    if (!db.commit())
        return failPass(QStringLiteral("audit_retention_tx_commit_failed:") + db.lastError().text());
    return passReply(runId, origin, execute, tally, range);
}

// Runs a pass that deletes nothing, for the caller's own tenant and under the caller's user id. It
// still writes: each call adds a "ready" run row that the status route lists. A failed pass
// answers 500 with the pass's code.
QJsonObject VyrnRetentionService::auditRetentionDryRun(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                       int* status)
{
    if (!requirePermission(caller, QStringLiteral("audit:retention_manage"), err, status))
        return QJsonObject();
    QString corpId;
    qint64 tenantId = 0;
    if (!resolveOwnTenantScope(caller, retentionJsonText(body, QStringLiteral("corpId"), QString()), &corpId,
                               &tenantId, err, status))
        return QJsonObject();
    QString passErr;
    const QJsonObject result =
        runAuditRetention(tenantId, corpId, QStringLiteral("manual"), caller.userId, false, kDryRunBatch, &passErr);
    if (!passErr.isEmpty()) {
        if (err)
            *err = passErr;
        if (status)
            *status = 500;
        return QJsonObject();
    }
    if (status)
        *status = 200;
    return result;
}

// Reads what the passes left behind without starting one: the tenant's cursor row and its 20
// newest runs. A tenant without a cursor row gets an empty cursor object, which is not an error.
QJsonObject VyrnRetentionService::auditRetentionStatus(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                       int* status)
{
    if (!requirePermission(caller, QStringLiteral("audit:retention_manage"), err, status))
        return QJsonObject();
    QString corpId;
    qint64 tenantId = 0;
    if (!resolveOwnTenantScope(caller, retentionJsonText(body, QStringLiteral("corpId"), QString()), &corpId,
                               &tenantId, err, status))
        return QJsonObject();
    auto failWith = [err, status](const QString& code) {
        if (err)
            *err = code;
        if (status)
            *status = 500;
        return QJsonObject();
    };
    QJsonObject cursor;
    {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT last_event_id, last_alert_event_id, last_run_at, last_status, last_error, "
                                 "updated_at FROM audit_retention_cursor WHERE tenant_id=?"));
        q.addBindValue(tenantId);
        if (!q.exec())
            return failWith(QStringLiteral("audit_retention_status_cursor_failed:") + q.lastError().text());
        if (q.next()) {
            cursor = QJsonObject{{QStringLiteral("eventCursor"), QString::number(q.value(0).toLongLong())},
                                 {QStringLiteral("alertEventCursor"), QString::number(q.value(1).toLongLong())},
                                 {QStringLiteral("lastRunAt"), numberOrNull(q.value(2))},
                                 {QStringLiteral("lastStatus"), q.value(3).toString()},
                                 {QStringLiteral("lastError"), q.value(4).toString()},
                                 {QStringLiteral("updatedAt"), double(q.value(5).toLongLong())}};
        }
    }
    QJsonArray runs;
    {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT run_id, origin, state, candidate_count, candidate_bytes, protected_count, "
                                 "protected_bytes, deleted_count, earliest_expiry_at, created_at, completed_at "
                                 "FROM audit_retention_run WHERE tenant_id=? ORDER BY id DESC LIMIT ?"));
        q.addBindValue(tenantId);
        q.addBindValue(kStatusRuns);
        if (!q.exec())
            return failWith(QStringLiteral("audit_retention_status_runs_failed:") + q.lastError().text());
        while (q.next()) {
            runs.append(QJsonObject{{QStringLiteral("runId"), q.value(0).toString()},
                                    {QStringLiteral("origin"), q.value(1).toString()},
                                    {QStringLiteral("state"), q.value(2).toString()},
                                    {QStringLiteral("candidateCount"), QString::number(q.value(3).toLongLong())},
                                    {QStringLiteral("candidateBytes"), QString::number(q.value(4).toLongLong())},
                                    {QStringLiteral("protectedCount"), QString::number(q.value(5).toLongLong())},
                                    {QStringLiteral("protectedBytes"), QString::number(q.value(6).toLongLong())},
                                    {QStringLiteral("deletedCount"), QString::number(q.value(7).toLongLong())},
                                    {QStringLiteral("earliestExpiryAt"), numberOrNull(q.value(8))},
                                    {QStringLiteral("createdAt"), double(q.value(9).toLongLong())},
                                    {QStringLiteral("completedAt"), numberOrNull(q.value(10))}});
        }
    }
    if (status)
        *status = 200;
    return QJsonObject{{QStringLiteral("corpId"), corpId}, {QStringLiteral("cursor"), cursor},
                       {QStringLiteral("runs"), runs}};
}

// Runs one executing pass for each tenant with status 0 and returns how many succeeded. With three
// tenants and one failure it returns 2 and still fills *err; when all of them fail it returns -1,
// and with no tenants it returns 0. A caller therefore has to look at *err as well as at the
// number.
int VyrnRetentionService::runAuditRetentionScheduler(QString* err)
{
    if (answer("runAuditRetentionScheduler", err) < 0)
        return -1;
    struct Tenant {
        qint64 id;
        QString corpId;
    };
    // The list is read completely and its query closed before the first pass, so no half-read
    // SELECT is open on the connection while the passes begin, commit and roll back.
    std::vector<Tenant> tenants;
    {
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("SELECT id, corp_id FROM tenant_corp WHERE status=0 ORDER BY id"))) {
            if (err)
                *err = QStringLiteral("audit_retention_tenant_query_failed:") + q.lastError().text();
            return -1;
        }
        while (q.next())
            tenants.push_back({q.value(0).toLongLong(), q.value(1).toString()});
    }
    int succeeded = 0;
    QStringList failures;
    for (const Tenant& tenant : tenants) {
        QString passErr;
        const QJsonObject result = runAuditRetention(tenant.id, tenant.corpId, QStringLiteral("background"), 0, true,
                                                     kSchedulerBatch, &passErr);
        // A failed tenant does not stop the loop. Each pass has its own transaction, so the
        // deletions of the tenants before it stay committed and those after it still get their
        // turn.
        if (passErr.isEmpty() && !result.isEmpty()) {
            ++succeeded;
            continue;
        }
        const QString failure = passErr.isEmpty() ? QStringLiteral("audit_retention_run_failed") : passErr;
        failures << QStringLiteral("%1:%2").arg(tenant.corpId, failure);
        // Only the status: the cursor ids and the last completed run stay as they were.
        QSqlQuery mark(db);
        // Runs after the failed pass has been rolled back, as a statement of its own; inside that
        // transaction the note would have been lost with the rest. Since the cursor ids are left
        // alone, the next pass tries the same slice again.
        vyrnPrepare(mark, QStringLiteral(
            "INSERT INTO audit_retention_cursor(tenant_id, corp_id, last_status, last_error, updated_at) "
            "VALUES(?, ?, 'failed', ?, {now}) ON CONFLICT(tenant_id) DO UPDATE SET "
            "last_status='failed', last_error=excluded.last_error, updated_at=excluded.updated_at"));
        mark.addBindValue(tenant.id);
        mark.addBindValue(tenant.corpId);
        mark.addBindValue(failure);
        mark.exec();
    }
    if (failures.isEmpty())
        return succeeded;
    if (err)
        *err = failures.join(QStringLiteral("; "));
    return succeeded > 0 ? succeeded : -1;
}
