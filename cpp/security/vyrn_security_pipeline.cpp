/*
 * Keeps one row per task, file and step in task_security_processing and guards how that row may
 * change. A status report is checked for its key and, on most paths, against the file's frozen
 * plan; a single upsert then lets its WHERE clause decide whether the stored fact may move. Waits
 * use a statement of their own that keeps the start of a repeated wait, a rerun puts ended steps
 * back to waiting, and fileWaits reads the waits back. Ledger facts can also go in many at once,
 * with their evidence written directly as JSON text.
 */
#include "security/vyrn_security_pipeline.h"

#include "core/vyrn_common.h"
#include "core/vyrn_sha256.h"
#include "db/vyrn_db_native.h"
#include "db/vyrn_db_point_read.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_statement_rows.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QSqlError>
#include <QThread>
#include <QVariant>

namespace {

// Guards g_busySleep, which is shared by every service object and thread of the process.
QMutex g_sleepMutex;
std::function<void(int)> g_busySleep;

void busySleep(int ms)
{
    // The hook is copied under the lock and called after its release, so a sleeping thread blocks
    // neither other sleepers nor setBusySleepForTesting.
    std::function<void(int)> hook;
    {
        QMutexLocker lock(&g_sleepMutex);
        hook = g_busySleep;
    }
    if (hook)
        hook(ms);
    else
        QThread::msleep(ms);
}

// Tells a lock from other errors by SQLite's wording, ignoring case, because runFactStatement
// keeps only the text of the error.
bool isLockText(const QString& text)
{
    const QString lower = text.toLower();
    return lower.contains(QLatin1String("database is locked")) ||
           lower.contains(QLatin1String("database table is locked")) || lower.contains(QLatin1String("sqlite_busy"));
}

constexpr int kUpsertAttempts = 20;

// One statement: the insert of a new fact, or the conditional update of the stored one. An update is accepted when
// (a) the stored fact is still open (waiting, active), the new status moves it on, and a virus report is not of an
// older scan; or (b) a virus fact that failed for a retryable reason is restarted by a newer scan. "Now" is read
// once.
const char kUpsertSql[] =
    "INSERT INTO task_security_processing(task_pk, file_pk, step_key, status, provider, reason_code, message, "
    "details_json, started_at, finished_at, updated_at) "
    "VALUES(?, ?, ?, ?, ?, ?, NULL, ?, "
    "CASE WHEN ? IN ('active','done','failed') THEN {now} END, "
    "CASE WHEN ? IN ('done','failed') THEN {now} END, {now}) "
    "ON CONFLICT(task_pk, file_pk, step_key) DO UPDATE SET "
    "status=excluded.status, provider=excluded.provider, reason_code=excluded.reason_code, "
    "details_json=excluded.details_json, "
    "started_at=CASE WHEN task_security_processing.status IN ('done','failed') THEN excluded.started_at "
    "ELSE COALESCE(task_security_processing.started_at, excluded.started_at) END, "
    "finished_at=excluded.finished_at, updated_at=excluded.updated_at "
    "WHERE (task_security_processing.status IN ('waiting','active') AND excluded.status<>'waiting' "
    "AND (excluded.step_key<>'virus' "
    "OR COALESCE(CAST({json_field(excluded.details_json, 'scanId')} AS INTEGER),0) >= "
    "COALESCE(CAST({json_field(task_security_processing.details_json, 'scanId')} AS INTEGER),0))) "
    "OR (task_security_processing.step_key='virus' AND task_security_processing.status='failed' "
    "AND task_security_processing.reason_code IN ('virus_scan_service_unavailable','virus_scan_timeout',"
    "'virus_scan_error','antivirus_scan_claim_failed','antivirus_scan_record_failed') "
    "AND excluded.status='active' "
    "AND COALESCE(CAST({json_field(excluded.details_json, 'scanId')} AS INTEGER),0) > 0 "
    "AND COALESCE(CAST({json_field(excluded.details_json, 'scanId')} AS INTEGER),0) > "
    "COALESCE(CAST({json_field(task_security_processing.details_json, 'scanId')} AS INTEGER),0))";

// The wait of a step: a new fact, or the stored one while it is still open (waiting, active). The time the wait
// began stays while the same wait repeats; any other fact before it starts the clock again.
const char kWaitSql[] =
    "INSERT INTO task_security_processing(task_pk, file_pk, step_key, status, provider, reason_code, message, "
    "details_json, started_at, finished_at, updated_at) "
    "VALUES(?, ?, ?, 'waiting', ?, ?, NULL, {json_set(?, 'waitSince', {now})}, NULL, NULL, {now}) "
    "ON CONFLICT(task_pk, file_pk, step_key) DO UPDATE SET "
    "status='waiting', provider=excluded.provider, reason_code=excluded.reason_code, "
    "details_json=CASE WHEN task_security_processing.status='waiting' "
    "AND task_security_processing.reason_code IS NOT DISTINCT FROM excluded.reason_code "
    "AND {json_field(task_security_processing.details_json, 'waitSince')} IS NOT NULL "
    "THEN {json_set(excluded.details_json, 'waitSince', "
    "CAST({json_field(task_security_processing.details_json, 'waitSince')} AS INTEGER))} "
    "ELSE excluded.details_json END, "
    "finished_at=NULL, updated_at=excluded.updated_at "
    "WHERE task_security_processing.status IN ('waiting','active')";

// The upsert for many facts at once: the same insert and the same acceptance rule, the facts taken in order from
// a VALUES list of `rows` rows of (task, file, step, status, provider, reason, details).
QString upsertManySql(qsizetype rows)
{
    // The head with the column list and the tail from ON CONFLICT are cut out of kUpsertSql, so
    // the acceptance rule is written once. The cuts depend on "VALUES(?" and "ON CONFLICT("
    // standing there in exactly this spelling.
    const QString one = QString::fromLatin1(kUpsertSql);
    const qsizetype select = one.indexOf(QLatin1String("VALUES(?"));
    const qsizetype conflict = one.indexOf(QLatin1String("ON CONFLICT("));
    QString values;
    // Two rows give (?,?,?,?,?,?,?),(?,?,?,?,?,?,?), fourteen parameters. The status is bound once
    // per row and read again as v.column4, where the single statement binds it three times.
    for (qsizetype i = 0; i < rows; ++i)
        values += i == 0 ? QStringLiteral("(?,?,?,?,?,?,?)") : QStringLiteral(",(?,?,?,?,?,?,?)");
    // The one-row subquery n gives all rows of the statement the same time. "WHERE 1=1" ends the
    // join, so that SQLite does not take the ON of ON CONFLICT for a join condition.
    return one.left(select) +
           QStringLiteral("SELECT v.column1, v.column2, v.column3, v.column4, v.column5, v.column6, NULL, v.column7, "
                          "CASE WHEN v.column4 IN ('active','done','failed') THEN n.now END, CASE WHEN v.column4 IN "
                          "('done','failed') THEN n.now END, n.now FROM (SELECT {now} AS now) AS n "
                          "CROSS JOIN (VALUES ") +
           values + QStringLiteral(") AS v WHERE 1=1 ") + one.mid(conflict);
}

// A fact needs a task, a step and one of the canonical statuses; anything else is refused and logged.
bool factKeyAccepted(qint64 taskPk, qint64 filePk, const QString& stepKey, const QString& status)
{
    if (taskPk > 0 && !stepKey.isEmpty() && isCanonicalStepStatus(status))
        return true;
    qWarning("security pipeline fact rejected because the status is not canonical task=%lld file=%lld step=%s "
             "status=%s",
             static_cast<long long>(taskPk), static_cast<long long>(filePk), qUtf8Printable(stepKey),
             qUtf8Printable(status));
    return false;
}

}  // namespace

VyrnSecurityPipelineService::VyrnSecurityPipelineService(const VyrnConfig& configuration,
                                                         const QSqlDatabase& connection)
    : config(configuration), db(connection)
{
}

// Replaces the pause between lock retries for the whole process; an empty function brings
// QThread::msleep back.
void VyrnSecurityPipelineService::setBusySleepForTesting(std::function<void(int)> sleepMs)
{
    QMutexLocker lock(&g_sleepMutex);
    g_busySleep = std::move(sleepMs);
}

bool VyrnSecurityPipelineService::upsertStep(qint64 taskPk, qint64 filePk, const QString& stepKey,
                                             const QString& status, const QString& reasonCode,
                                             const QJsonObject& details) const
{
    return upsertStep(taskPk, filePk, stepKey, status, reasonCode, details, nullptr);
}

// True means that no error occurred, not that the row changed. If 'active' is reported for a hash
// step already 'done', the WHERE clause refuses the update, no row is touched and the call still
// succeeds.
bool VyrnSecurityPipelineService::upsertStep(qint64 taskPk, qint64 filePk, const QString& stepKey,
                                             const QString& status, const QString& reasonCode,
                                             const QJsonObject& details, const ClonePlanShared* plan) const
{
    if (!factAccepted(taskPk, filePk, stepKey, status, plan))
        return false;
    return writeStepFact(taskPk, filePk, stepKey, status, reasonCode, details);
}

// A shared clone plan is asked first, and its yes or no is final. Without a plan, or when the plan
// has no answer for this file and step, isStageApplicable decides.
bool VyrnSecurityPipelineService::factAccepted(qint64 taskPk, qint64 filePk, const QString& stepKey,
                                               const QString& status, const ClonePlanShared* plan) const
{
    if (!factKeyAccepted(taskPk, filePk, stepKey, status))
        return false;
    const std::optional<bool> known = plan ? plan->stageApplicable(filePk, stepKey) : std::nullopt;
    if (!(known ? *known : isStageApplicable(taskPk, filePk, stepKey))) {
        qWarning("security pipeline fact rejected because the frozen stage is missing or inapplicable task=%lld "
                 "file=%lld step=%s",
                 static_cast<long long>(taskPk), static_cast<long long>(filePk), qUtf8Printable(stepKey));
        return false;
    }
    return true;
}

// Leaves out the stage check, so the caller must already know that the step belongs to the file's
// plan and applies. Only the task, the step key and the status are tested here.
bool VyrnSecurityPipelineService::upsertApplicableStep(qint64 taskPk, qint64 filePk, const QString& stepKey,
                                                       const QString& status, const QString& reasonCode,
                                                       const QJsonObject& details) const
{
    if (!factKeyAccepted(taskPk, filePk, stepKey, status))
        return false;
    return writeStepFact(taskPk, filePk, stepKey, status, reasonCode, details);
}

bool VyrnSecurityPipelineService::writeStepFact(qint64 taskPk, qint64 filePk, const QString& stepKey,
                                                const QString& status, const QString& reasonCode,
                                                const QJsonObject& details) const
{
    // The provider column is filled from the details, where the same value also stays.
    const QJsonValue providerValue = details.value(QStringLiteral("provider"));
    // A null text binds NULL: a provider that is no string, and an empty reason.
    const QString provider = providerValue.isString() ? providerValue.toString() : QString();
    const QString reason = reasonCode.isEmpty() ? QString() : reasonCode;
    const QString detailsText = QString::fromUtf8(QJsonDocument(details).toJson(QJsonDocument::Compact));

    // Parameters 8 and 9 repeat the status for the two CASE expressions. On a new row 'waiting'
    // sets neither time, 'active' sets only started_at, and 'done' or 'failed' set both; on an
    // open row a start already stored is kept.
    return runFactStatement(kUpsertSql, [&](VyrnPointRead& q) {
        q.bind(1, taskPk);
        q.bind(2, filePk);
        q.bind(3, stepKey);
        q.bind(4, status);
        q.bind(5, provider);
        q.bind(6, reason);
        q.bind(7, detailsText);
        q.bind(8, status);
        q.bind(9, status);
    });
}

// Runs one fact statement and retries it only while the database is locked. Each attempt prepares
// a new statement and calls bind again, so the callback must be repeatable and must not use up the
// values it binds.
bool VyrnSecurityPipelineService::runFactStatement(const char* sql,
                                                   const std::function<void(VyrnPointRead&)>& bind) const
{
    // Inside the caller's transaction a lock cannot clear while we wait, and sleeping would only hold the
    // caller's own locks longer: one attempt.
    const int attempts = vyrnConnectionInTransaction(db) ? 1 : kUpsertAttempts;
    QString lastError;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        {
            // The reader lives in an inner block, so it is destroyed before the pause and no
            // statement object of this attempt is kept while sleeping. Its error text is copied
            // out first.
            VyrnPointRead q(db, sql);
            if (q.isPrepared()) {
                bind(q);
                // These statements return no rows, so next() is false both at the end and on an
                // error; failed() tells the two apart.
                if (!q.next() && !q.failed())
                    return true;
            }
            lastError = sqliteErrorText(q.lastError());
        }
        // Waiting can only help against a lock; another error, such as a broken constraint, ends
        // the loop at once.
        if (!isLockText(lastError))
            break;
        // The pause grows by 50 ms with each attempt and reaches 750 ms at the 15th. If the lock
        // never clears, the 20 attempts sleep 6000 + 5 * 750 = 9750 ms in all, during which the
        // calling thread is blocked.
        if (attempts > 1)
            busySleep(qMin(50 * attempt, 750));
    }
    qWarning("security pipeline upsert failed %s", qUtf8Printable(lastError));
    return false;
}

// Waits need kWaitSql because kUpsertSql never turns a stored fact into 'waiting'. A step that is
// already done or failed is left alone, and the call still returns true; reopenStepsForRerun is
// the way back for those. The code must belong to the wait vocabulary, or fileWaits would pass
// over the row.
bool VyrnSecurityPipelineService::markStepWaiting(qint64 taskPk, qint64 filePk, const QString& stepKey,
                                                  const QString& waitCode, const QJsonObject& details) const
{
    if (!isFileWaitCode(waitCode)) {
        qWarning("security pipeline wait rejected because the code is no wait task=%lld file=%lld step=%s code=%s",
                 static_cast<long long>(taskPk), static_cast<long long>(filePk), qUtf8Printable(stepKey),
                 qUtf8Printable(waitCode));
        return false;
    }
    if (!factAccepted(taskPk, filePk, stepKey, QStringLiteral("waiting"), nullptr))
        return false;
    const QJsonValue providerValue = details.value(QStringLiteral("provider"));
    const QString provider = providerValue.isString() ? providerValue.toString() : QString();
    const QString detailsText = QString::fromUtf8(QJsonDocument(details).toJson(QJsonDocument::Compact));
    // If a wait is first written at time 1000, its waitSince is 1000. The same code again at 5000
    // moves updated_at to 5000 but keeps waitSince at 1000; a different code at 6000 starts again
    // with waitSince 6000.
    return runFactStatement(kWaitSql, [&](VyrnPointRead& q) {
        q.bind(1, taskPk);
        q.bind(2, filePk);
        q.bind(3, stepKey);
        q.bind(4, provider);
        q.bind(5, waitCode);
        q.bind(6, detailsText);
    });
}

// Puts the ended steps from fromStep onwards, in the order of securityStepTable, back to waiting,
// so that a new run can report on them. Without this the upsert refuses to change a done step.
bool VyrnSecurityPipelineService::reopenStepsForRerun(qint64 taskPk, qint64 filePk, const QString& fromStep,
                                                      int* reopened, QString* err) const
{
    if (reopened)
        *reopened = 0;
    const QVector<SecurityStepDefinition>& table = securityStepTable();
    // Stays -1 when fromStep is not in the table, which is then refused as a bad key before any
    // SQL runs.
    qsizetype from = -1;
    for (qsizetype i = 0; i < table.size(); ++i)
        if (table.at(i).key == fromStep)
            from = i;
    if (taskPk < 1 || filePk < 1 || from < 0) {
        if (err)
            *err = QStringLiteral("security_step_reopen_bad_key");
        return false;
    }
    QStringList keys;
    // The quoted keys come from the step table and not from the argument, which is only compared
    // with them; this is why they can be joined into the SQL text instead of being bound.
    for (qsizetype i = from; i < table.size(); ++i)
        keys << QLatin1Char('\'') + table.at(i).key + QLatin1Char('\'');
    // Of the details only scanId survives. The upsert compares it with the scanId of a new virus
    // report, so a late report from an older scan is still refused after the reopening. A done
    // archive step stays done while a failed one is reopened, and steps still waiting or active
    // keep their row and their wait start.
    VyrnStatement q(db, QStringLiteral("UPDATE task_security_processing SET status='waiting', reason_code=?, "
                                       "message=NULL, details_json=CASE WHEN {json_field(details_json, 'scanId')} "
                                       "IS NOT NULL THEN {json_pick(details_json, 'scanId')} "
                                       "ELSE '{}' END, started_at=NULL, finished_at=NULL, "
                                       "updated_at={now} "
                                       "WHERE task_pk=? AND file_pk=? AND status IN ('done','failed') "
                                       "AND step_key IN (%1) AND NOT (step_key='archive' AND status='done')")
                            .arg(keys.join(QLatin1Char(','))));
    if (q.isPrepared()) {
        q->addBindValue(QString::fromLatin1(kSecurityStageWaitingCode));
        q->addBindValue(taskPk);
        q->addBindValue(filePk);
    }
    if (!q.isPrepared() || !q->exec()) {
        if (err)
            *err = QStringLiteral("security_step_reopen_failed:%1").arg(sqliteErrorText(q->lastError()));
        qWarning("security pipeline reopen failed task=%lld file=%lld %s", static_cast<long long>(taskPk),
                 static_cast<long long>(filePk), qUtf8Printable(sqliteErrorText(q->lastError())));
        return false;
    }
    // Finding nothing to reopen is a success with a count of 0.
    const int rows = q->numRowsAffected();
    if (reopened)
        *reopened = rows;
    if (rows > 0)
        qInfo("security pipeline steps reopened for a new run task=%lld file=%lld from=%s count=%d",
              static_cast<long long>(taskPk), static_cast<long long>(filePk), qUtf8Printable(fromStep), rows);
    return true;
}

// Returns at most one wait per file, that of its earliest waiting step; a file with no wait is
// absent. A failed query also gives an empty result, and only *err tells the two apart. Since *err
// is not cleared on success, the caller should pass it in empty.
QHash<qint64, VyrnSecurityPipelineService::FileWait> VyrnSecurityPipelineService::fileWaits(qint64 taskPk,
                                                                                             QString* err) const
{
    QHash<qint64, FileWait> out;
    // A wait without waitSince, such as one left by reopenStepsForRerun, counts from updated_at.
    // The underscores in the pattern are escaped because a bare one would match any character.
    VyrnStatement q(db, QStringLiteral(
                            "SELECT file_pk, step_key, reason_code, "
                            "COALESCE(CAST({json_field(details_json, 'waitSince')} AS INTEGER), updated_at) "
                            "FROM task_security_processing WHERE task_pk=? AND status='waiting' "
                            "AND {ilike(reason_code, 'waiting\\_for\\_%', '\\')} "
                            "ORDER BY file_pk, CASE step_key WHEN 'transfer' THEN 1 WHEN 'hash' THEN 2 "
                            "WHEN 'virus' THEN 3 WHEN 'crypto' THEN 4 WHEN 'integrity' THEN 5 WHEN 'ledger' THEN 6 "
                            "WHEN 'archive' THEN 7 ELSE 99 END"));
    if (q.isPrepared())
        q->addBindValue(taskPk);
    if (!q.isPrepared() || !q->exec()) {
        if (err)
            *err = QStringLiteral("task_file_wait_query_failed:%1").arg(sqliteErrorText(q->lastError()));
        return {};
    }
    while (q->next()) {
        const qint64 filePk = q->value(0).toLongLong();
        const QString code = q->value(2).toString();
        // Rows arrive by file and then by step, so the first accepted row wins: a file waiting in
        // both crypto and archive is listed with crypto. A code outside the vocabulary does not
        // claim the file, so a later step with a known code can still stand for it.
        if (out.contains(filePk) || !isFileWaitCode(code))
            continue;
        out.insert(filePk, FileWait{q->value(1).toString(), code, q->value(3).toLongLong()});
    }
    return out;
}

// Also restarts a failed virus step, but only if the stored reason is one of the retryable ones in
// kUpsertSql and the scan is newer. With a stored virus_scan_timeout of scanId 7, scanId 8 is
// accepted, while 7 changes nothing.
bool VyrnSecurityPipelineService::markStepActive(qint64 taskPk, qint64 filePk, const QString& stepKey,
                                                 const QString& reasonCode, const QJsonObject& details)
{
    return upsertStep(taskPk, filePk, stepKey, QStringLiteral("active"), reasonCode, details);
}

// No earlier 'active' report is needed: if no start is stored, started_at and finished_at both get
// the time of this statement.
bool VyrnSecurityPipelineService::markStepDone(qint64 taskPk, qint64 filePk, const QString& stepKey,
                                               const QString& reasonCode, const QJsonObject& details)
{
    return upsertStep(taskPk, filePk, stepKey, QStringLiteral("done"), reasonCode, details);
}

// For this upsert a failure is final, apart from the retryable virus reasons; any other failed
// step must be reopened before it can move again.
bool VyrnSecurityPipelineService::markStepFailed(qint64 taskPk, qint64 filePk, const QString& stepKey,
                                                 const QString& reasonCode, const QJsonObject& details)
{
    return upsertStep(taskPk, filePk, stepKey, QStringLiteral("failed"), reasonCode, details);
}

bool VyrnSecurityPipelineService::markStepFailed(qint64 taskPk, qint64 filePk, const QString& stepKey,
                                                 const QString& reasonCode, const QJsonObject& details,
                                                 const ClonePlanShared& plan)
{
    return upsertStep(taskPk, filePk, stepKey, QStringLiteral("failed"), reasonCode, details, &plan);
}

// A second call for a file whose ledger step is done leaves the first evidence and its time in
// place and returns true, because the upsert does not replace an ended fact.
bool VyrnSecurityPipelineService::recordLocalLedgerFact(qint64 taskPk, qint64 filePk, const QString& fileSha256)
{
    return upsertStep(taskPk, filePk, QStringLiteral("ledger"), QStringLiteral("done"),
                      QStringLiteral("local_ledger_recorded"), localLedgerEvidence(taskPk, filePk, fileSha256));
}

bool VyrnSecurityPipelineService::recordLocalLedgerFact(qint64 taskPk, qint64 filePk, const QString& fileSha256,
                                                        const ClonePlanShared& plan)
{
    return upsertStep(taskPk, filePk, QStringLiteral("ledger"), QStringLiteral("done"),
                      QStringLiteral("local_ledger_recorded"), localLedgerEvidence(taskPk, filePk, fileSha256), &plan);
}

// Every file is checked before the first statement, so one rejected stage means that nothing is
// written. An error in a later statement leaves the earlier ones in place, so a caller that needs
// all or none must hold a transaction. Unlike runFactStatement, this does not retry on a lock. An
// empty list succeeds without a statement.
bool VyrnSecurityPipelineService::recordLocalLedgerFacts(qint64 taskPk, const QList<LedgerFactFile>& files,
                                                         const ClonePlanShared& plan)
{
    for (const LedgerFactFile& f : files) {
        // Step and status are fixed here, so of the usual key check only the task remains, next to
        // the plan lookup.
        const std::optional<bool> known = plan.stageApplicable(f.filePk, QStringLiteral("ledger"));
        if (taskPk <= 0 || !(known ? *known : isStageApplicable(taskPk, f.filePk, QStringLiteral("ledger")))) {
            qWarning("security pipeline fact rejected because the frozen stage is missing or inapplicable task=%lld "
                     "file=%lld step=ledger",
                     static_cast<long long>(taskPk), static_cast<long long>(f.filePk));
            return false;
        }
    }
    // Each statement stays well below the host parameter limit. The values are bound straight to SQLite: a clone
    // writes one fact per file of every delivery.
    constexpr qsizetype kFactsPerStatement = 500;
    const QString step = QStringLiteral("ledger");
    const QString status = QStringLiteral("done");
    const QString provider = QStringLiteral("local_verifiable_ledger");
    const QString reason = QStringLiteral("local_ledger_recorded");
    for (qsizetype first = 0, count = 0; first < files.size(); first += count) {
        // The loop moves on by the same count that sizes the statement, so no file is skipped or
        // sent twice. A full statement of 500 rows binds 3500 values.
        count = vyrnStatementRows(files.size() - first, kFactsPerStatement);
        const QByteArray sql = upsertManySql(count).toUtf8();
        VyrnPointRead q(db, sql.constData());
        // Positions run on across the rows: the first file takes 1 to 7, the second 8 to 14. The
        // order must match the column numbers used in upsertManySql.
        int position = 0;
        for (qsizetype i = first; i < first + count && q.isPrepared(); ++i) {
            const LedgerFactFile& f = files.at(i);
            q.bind(++position, taskPk);
            q.bind(++position, f.filePk);
            q.bind(++position, step);
            q.bind(++position, status);
            q.bind(++position, provider);
            q.bind(++position, reason);
            q.bind(++position, localLedgerEvidenceText(taskPk, f.filePk, f.sha256,
                                                       ledgerRecordedAt(QDateTime::currentMSecsSinceEpoch())));
        }
        if (!q.isPrepared() || q.next() || q.failed()) {
            qWarning("security pipeline upsert failed %s", qUtf8Printable(sqliteErrorText(q.lastError())));
            return false;
        }
    }
    return true;
}

QJsonObject VyrnSecurityPipelineService::localLedgerEvidence(qint64 taskPk, qint64 filePk, const QString& fileSha256)
{
    return localLedgerEvidence(taskPk, filePk, fileSha256, ledgerRecordedAt(QDateTime::currentMSecsSinceEpoch()));
}

// Writes the UTC time in the form of Qt::ISODateWithMs by integer arithmetic. For 0 the steps
// below give 1970-01-01T00:00:00.000Z.
QString VyrnSecurityPipelineService::ledgerRecordedAt(qint64 msecsSinceEpoch)
{
    // Days since 1970-01-01 to a civil date (proleptic Gregorian), as in H. Hinnant's chrono algorithms.
    const qint64 msPerDay = 86400000;
    qint64 days = msecsSinceEpoch / msPerDay;
    qint64 ms = msecsSinceEpoch % msPerDay;
    // Division in C++ rounds toward zero, so times before 1970 need a borrow: -1 gives day 0 and
    // ms -1, which becomes day -1 and ms 86399999, the last millisecond of 1969-12-31.
    if (ms < 0) {
        ms += msPerDay;
        --days;
    }
    // Moves day 0 to 0000-03-01. With years that start in March, the leap day is the last day of
    // its year and does not shift the months before it.
    const qint64 z = days + 719468;
    // An era is 400 years, or 146097 days; the correction makes the division round down for
    // negative z. Day 0 of 1970 has z 719468, which gives era 4 and, on the next line, day 135080
    // of that era.
    const qint64 era = (z >= 0 ? z : z - 146096) / 146097;
    const qint64 doe = z - era * 146097;
    // Takes out the leap days before dividing by 365. In the example (135080 - 92 + 3 - 0) / 365
    // gives year 369 of the era, and the next line gives day 306 of that year.
    const qint64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const qint64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, and five of them from March on have 153 days. Day 306 gives
    // month index 10, which is January, and day 1.
    const qint64 mp = (5 * doy + 2) / 153;
    const qint64 day = doy - (153 * mp + 2) / 5 + 1;
    const qint64 month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March year but belong to the next civil one: 369 + 4 * 400 +
    // 1 = 1970.
    const qint64 year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    // Outside four-digit years the text is Qt's own.
    if (year < 1 || year > 9999)
        return QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch, Qt::UTC).toString(Qt::ISODateWithMs);
    // Exactly the 24 characters of the result with no terminating zero, which is why the length is
    // passed to fromLatin1.
    char text[24];
    // Fills the digits from right to left and pads with zeros: a value of 7 in three digits
    // becomes 007. Higher digits that do not fit would be dropped, hence the check of the year
    // above.
    const auto put = [&text](int at, qint64 value, int digits) {
        for (int i = digits - 1; i >= 0; --i) {
            text[at + i] = char('0' + value % 10);
            value /= 10;
        }
    };
    put(0, year, 4);
    text[4] = '-';
    put(5, month, 2);
    text[7] = '-';
    put(8, day, 2);
    text[10] = 'T';
    // ms now lies between 0 and 86399999, so the hour is at most 23. For example 45296789 is
    // written as 12:34:56.789.
    put(11, ms / 3600000, 2);
    text[13] = ':';
    put(14, ms / 60000 % 60, 2);
    text[16] = ':';
    put(17, ms / 1000 % 60, 2);
    text[19] = '.';
    put(20, ms % 1000, 3);
    text[23] = 'Z';
    return QString::fromLatin1(text, 24);
}

QJsonObject VyrnSecurityPipelineService::localLedgerEvidence(qint64 taskPk, qint64 filePk, const QString& fileSha256,
                                                             const QString& recordedAt)
{
    QJsonObject evidence{
        {QStringLiteral("provider"), QStringLiteral("local_verifiable_ledger")},
        {QStringLiteral("taskPk"), QString::number(taskPk)},
        {QStringLiteral("filePk"), QString::number(filePk)},
        {QStringLiteral("fileSha256"), fileSha256},
        {QStringLiteral("recordedAt"), recordedAt},
    };
    // The hash has to be taken before it is inserted, over the other five members. Whoever checks
    // the evidence must remove evidenceHash and hash the rest.
    evidence.insert(QStringLiteral("evidenceHash"), jsonSha256Hex(evidence));
    return evidence;
}

// Gives the text that localLedgerEvidence would have as compact JSON, without building the object.
// A member added or renamed there must change here too, or the single and the batch path would
// store different evidence.
QString VyrnSecurityPipelineService::localLedgerEvidenceText(qint64 taskPk, qint64 filePk, const QString& fileSha256,
                                                             const QString& recordedAt)
{
    // Printable ASCII other than the quote and the backslash is written as it is.
    const auto plain = [](const QString& text) {
        // Other characters may need an escape or more than one byte, so a text that holds one goes
        // through QJsonDocument instead.
        for (const QChar c : text) {
            const char16_t u = c.unicode();
            if (u < 0x20 || u > 0x7e || u == u'"' || u == u'\\')
                return false;
        }
        return true;
    };
    if (!plain(fileSha256) || !plain(recordedAt))
        return QString::fromUtf8(
            QJsonDocument(localLedgerEvidence(taskPk, filePk, fileSha256, recordedAt)).toJson(QJsonDocument::Compact));
    // The members in the order a JSON object keeps them (sorted by name); the hash covers the object without its
    // own member, as jsonSha256Hex writes it.
    QByteArray members;
    // The fixed text takes 92 characters and the two ids at most 20 each, 132 together, so the
    // buffer need not grow.
    members.reserve(160 + fileSha256.size() + recordedAt.size());
    members += "\"filePk\":\"";
    members += QByteArray::number(filePk);
    members += "\",\"fileSha256\":\"";
    members += fileSha256.toLatin1();
    members += "\",\"provider\":\"local_verifiable_ledger\",\"recordedAt\":\"";
    members += recordedAt.toLatin1();
    members += "\",\"taskPk\":\"";
    members += QByteArray::number(taskPk);
    members += '"';
    const QByteArray hash = vyrnSha256Hex('{' + members + '}');
    // evidenceHash goes in front because it sorts before filePk; the hashed members follow
    // unchanged.
    return QString::fromLatin1("{\"evidenceHash\":\"" + hash + "\"," + members + '}');
}
