// The lifecycle transaction frame: savepoint guard, task event writer, busy retry, the release and revocation steps
// that several transitions share, and the mapping of a state conflict to HTTP 409.
#include "task/vyrn_lifecycle.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_statement.h"
#include "storage/vyrn_account_storage.h"
#include "task/vyrn_lifecycle_internal.h"
#include "task/vyrn_lifecycle_sql.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

#include <mutex>

using namespace lifecycle_detail;

namespace {

// Guards the function object behind sleepOverride(). A function-local static is built on first
// use, and the language makes that construction thread-safe, so neither object depends on the
// order in which static objects are initialized.
std::mutex& sleepMutex()
{
    static std::mutex m;
    return m;
}

// The reference is to shared state: read or assign through it only while holding sleepMutex(), as
// busyRetrySleep() and setLifecycleBusySleepForTesting() do.
std::function<void(int)>& sleepOverride()
{
    static std::function<void(int)> fn;
    return fn;
}

// Searches anywhere in the text because the database message follows a failure code, as in
// "task_cancel_tx_begin_failed:database is locked". The table variant needs its own test, since
// "database table is locked" does not contain "database is locked".
bool isBusyText(const QString& text)
{
    const QString lower = text.toLower();
    return lower.contains(QStringLiteral("database is locked")) ||
           lower.contains(QStringLiteral("database table is locked")) ||
           lower.contains(QStringLiteral("sqlite_busy"));
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Statement helpers

namespace lifecycle_detail {

QString queryErrorText(const QSqlQuery& q)
{
    return sqliteErrorText(q.lastError());
}

// Values are bound by position, so the order of `binds` must match the placeholders in the SQL,
// and a value used twice is passed twice. Matching no row still returns true; a caller that cares
// must pass `rows`, which is written only on success.
bool execStatement(const QSqlDatabase& db, const char* sql, const QVariantList& binds, const QString& failCode,
                   QString* err, int* rows)
{
    // Kept prepared with the connection: the lifecycle's writes run inside write transactions, and preparing a
    // statement on a table with many triggers there would hold the write lock for the parse.
    VyrnStatement q(db, QString::fromUtf8(sql));
    if (!q.isPrepared()) {
        setErr(err, failCode + u':' + queryErrorText(q.query()));
        return false;
    }
    for (const QVariant& v : binds)
        q->addBindValue(v);
    if (!q->exec()) {
        setErr(err, failCode + u':' + queryErrorText(q.query()));
        return false;
    }
    if (rows)
        *rows = q->numRowsAffected();
    return true;
}

// Turns a guarded UPDATE into a state check: when the WHERE clause no longer matches, 0 rows
// change and the caller gets `conflictCode` instead of a database error. More than one row is
// refused too, but by then the rows are already written, so the caller must return false and let
// its savepoint guard undo them.
bool execOneRow(const QSqlDatabase& db, const char* sql, const QVariantList& binds, const QString& failCode,
                const QString& conflictCode, QString* err)
{
    int rows = 0;
    if (!execStatement(db, sql, binds, failCode, err, &rows))
        return false;
    if (rows != 1) {
        setErr(err, conflictCode);
        return false;
    }
    return true;
}

// Returns a copy made under the lock, so the sleep itself runs with the mutex free and a retry
// already under way keeps the function it started with.
std::function<void(int)> busyRetrySleep()
{
    std::lock_guard<std::mutex> lock(sleepMutex());
    if (sleepOverride())
        return sleepOverride();
    return [](int ms) { QThread::msleep(ulong(ms)); };
}

} // namespace lifecycle_detail

// ---------------------------------------------------------------------------------------------------------------
// Savepoint guard

bool beginSavepoint(SavepointGuard& guard, const QSqlDatabase& db, const QString& name, const QString& failureCode,
                    QString* err)
{
    return guard.step.begin(db, name, failureCode, err, busyRetrySleep());
}

bool releaseSavepoint(SavepointGuard& guard, const QString& failureCode, QString* err)
{
    return guard.step.release(failureCode, err);
}

void rollbackSavepoint(SavepointGuard& guard)
{
    guard.step.rollback();
}

// ---------------------------------------------------------------------------------------------------------------
// Task events and shared steps

bool insertLifecycleTaskEvent(const QSqlDatabase& db, qint64 taskPk, qint64 filePk, const QString& eventType,
                              const QString& fromState, const QString& toState, const QString& reasonCode,
                              const QString& message, QString* err)
{
    const QVariant file = filePk > 0 ? QVariant(filePk) : QVariant();
    int rows = 0;
    if (!execStatement(db, lifecycle_sql::kInsertTaskEvent,
                       {file, file, textOrNull(eventType), textOrNull(fromState), textOrNull(toState),
                        textOrNull(reasonCode), textOrNull(message), taskPk},
                       QStringLiteral("task_event_insert_failed"), err, &rows))
        return false;
    // The insert selects from the task row, so a missing task shows up as 0 rows and not as an SQL
    // error. Failing here makes the calling transition return before its release, which undoes its
    // earlier writes.
    if (rows != 1) {
        setErr(err, QStringLiteral("task_event_missing_task"));
        return false;
    }
    return true;
}

qint64 taskPkOfFile(const QSqlDatabase& db, qint64 filePk)
{
    VyrnStatement q(db, QString::fromUtf8(lifecycle_sql::kTaskPkOfFile));
    q->addBindValue(filePk);
    if (!q.isPrepared() || !q->exec() || !q->next())
        return 0;
    return q->value(0).toLongLong();
}

bool requestObjectDeliveryCancel(const QSqlDatabase& db, qint64 taskPk, QString* err)
{
    return execStatement(db, lifecycle_sql::kDeliveryCancel, {taskPk},
                         QStringLiteral("object_storage_delivery_cancel_failed"), err);
}

bool releaseTaskReservations(const QSqlDatabase& db, qint64 taskPk, const QString& reason, QString* err)
{
    // If the second release fails, this one is already written; only the caller's savepoint takes
    // it back, so call this inside an active guard.
    if (!execStatement(db, lifecycle_sql::kReleaseStorageReservation, {reason, taskPk},
                       QStringLiteral("task_reservation_release_failed"), err))
        return false;
    return execStatement(db, lifecycle_sql::kReleaseAccountReservations, {reason, taskPk},
                         QStringLiteral("task_account_quota_reservation_release_failed"), err);
}

bool revokeTaskContentReferences(const QSqlDatabase& db, qint64 taskPk, const QString& reason, QString* err)
{
    // The revocation goes first so that the reconciliation below works on the references as they
    // stand afterwards.
    if (!execStatement(db, lifecycle_sql::kRevokeTaskReferences, {reason, taskPk},
                       QStringLiteral("task_content_reference_revoke_failed"), err))
        return false;
    QString quotaErr;
    if (!reconcileAccountQuotaForTask(db, taskPk, &quotaErr)) {
        setErr(err, quotaErr);
        return false;
    }
    return true;
}

bool revokeShareReferences(const QSqlDatabase& db, qint64 tenantId, const QString& keyPrefix, const QString& reason,
                           qint64 now, QString* err)
{
    // Each placeholder takes its own value, hence the repeated prefix and time. `keyPrefix` comes
    // without the trailing ':', for instance "share:<policyId>".
    return execStatement(db, lifecycle_sql::kRevokeShareReferences,
                         {now, reason, now, tenantId, keyPrefix, keyPrefix, keyPrefix, keyPrefix},
                         QStringLiteral("file_extract_reference_revoke_failed"), err);
}

bool revokeWorkspaceReferences(const QSqlDatabase& db, qint64 tenantId, const QString& keyPrefix, qint64 now,
                               QString* err)
{
    return execStatement(db, lifecycle_sql::kRevokeWorkspaceReferences,
                         {now, now, tenantId, keyPrefix, keyPrefix, keyPrefix, keyPrefix},
                         QStringLiteral("workspace_reference_revoke_failed"), err);
}

// For example " Disk Full:/var/x " is trimmed and lower-cased to "disk full:/var/x", cut to "disk
// full", and returned as "task_terminal_error:disk_full".
QString terminalErrorReleaseReason(const QString& errorCode)
{
    QString code = errorCode.trimmed().toLower();
    const qsizetype colon = code.indexOf(u':');
    if (colon >= 0)
        code.truncate(colon);
    // Walk code points, so a letter outside the basic plane stays whole and the cut never splits a pair.
    QString cleaned;
    // Counts code points, not UTF-16 units, and only those of the code: the 20-character prefix
    // comes on top of the 120.
    int kept = 0;
    for (const char32_t cp : code.toUcs4()) {
        if (kept == 120)
            break;
        const bool keep = QChar::isLetterOrNumber(cp) || cp == U'_' || cp == U'-';
        if (keep)
            cleaned += QString::fromUcs4(&cp, 1);
        else
            cleaned += u'_';
        ++kept;
    }
    // Reached only when nothing stood before the colon or the text was blank, because replaced
    // characters still count: "!!" becomes "__", not "unspecified".
    if (cleaned.isEmpty())
        cleaned = QStringLiteral("unspecified");
    return QStringLiteral("task_terminal_error:") + cleaned;
}

// ---------------------------------------------------------------------------------------------------------------
// Busy retry and status mapping

bool withSqliteBusyRetry(const QString& label, const std::function<bool(QString*)>& operation, QString* err,
                         const std::function<void(int)>& sleepMs)
{
    // Grows by 50 per busy failure and ends the loop on reaching 350, after the sixth try. The
    // sleep comes before that check, so the last failure waits 300 ms as well, and a call that
    // stays busy sleeps 1050 ms in total.
    int delayMs = 50;
    for (;;) {
        QString text;
        // May run up to six times, so a failed try must leave nothing behind that a repeat would
        // trip over.
        if (operation(&text))
            return true;
        if (!isBusyText(text)) {
            setErr(err, text);
            return false;
        }
        // An empty function skips the waiting but not the retries.
        if (sleepMs)
            sleepMs(delayMs);
        delayMs += 50;
        if (delayMs >= 350) {
            setErr(err, text.isEmpty() ? label + QStringLiteral(":database is locked") : text);
            return false;
        }
    }
}

bool withSqliteBusyRetry(const QString& label, const std::function<bool(QString*)>& operation, QString* err)
{
    return withSqliteBusyRetry(label, operation, err, busyRetrySleep());
}

void setLifecycleBusySleepForTesting(const std::function<void(int)>& sleepMs)
{
    std::lock_guard<std::mutex> lock(sleepMutex());
    sleepOverride() = sleepMs;
}

// Relies on the naming of the conflict codes: "task_cancel_state_conflict" gives 409, while
// "task_cancel_update_failed:..." gives the fallback. A new conflict code must keep the
// "_state_conflict" part to be mapped.
int stateConflictStatus(const QString& errorText, int fallback)
{
    return errorText.contains(QStringLiteral("_state_conflict")) ? 409 : fallback;
}

void setStateConflictStatus(const QString* errorText, int* status, int fallback)
{
    if (!status)
        return;
    *status = errorText ? stateConflictStatus(*errorText, fallback) : fallback;
}

// ---------------------------------------------------------------------------------------------------------------

VyrnLifecycleService::VyrnLifecycleService(const QSqlDatabase& db) : db(db) {}
