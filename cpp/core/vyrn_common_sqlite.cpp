// SQLite busy classification and the write-transaction opener. Kept apart from the other shared helpers so
// that only code that talks to a database pulls in the SQL module. A PostgreSQL connection's errors carry a
// five-character SQLSTATE instead of SQLite's decimal code; those that leave nothing written and may simply be
// tried again take the busy forms here, so that their refusals keep the codes SQLite's busy errors get (the full
// table of both engines' kinds is db/vyrn_sql_error.cpp).
#include "core/vyrn_common.h"
#include "core/vyrn_metrics.h"

#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <QThread>

#include <limits>

namespace {

// SQLite keeps the primary result code in the low byte of an extended code: 5 SQLITE_BUSY, 6 SQLITE_LOCKED.
bool isBusyCode(int code)
{
    const int primary = code & 0xff;
    return primary == 5 || primary == 6;
}

// A PostgreSQL SQLSTATE: five digits or capitals (SQLite's extended codes stay below 10000).
bool isSqlState(const QString& code)
{
    if (code.size() != 5)
        return false;
    for (const QChar c : code) {
        if (!(c.isDigit() || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))))
            return false;
    }
    return true;
}

// Rolled back or never begun, nothing written: serialization failure, deadlock, lock_timeout, and a connection
// lost or being shut down.
bool isRetryableSqlState(const QString& s)
{
    return s == QLatin1String("40001") || s == QLatin1String("40P01") || s == QLatin1String("55P03") ||
           s.startsWith(QLatin1String("08")) || s == QLatin1String("57P01") || s == QLatin1String("57P02") ||
           s == QLatin1String("57P03");
}

// libpq's texts for a server that went away without a word (no SQLSTATE then); SQLite never says these.
bool libpqLostConnection(const QString& text)
{
    static const char* const phrases[] = {
        "server closed the connection unexpectedly",
        "no connection to the server",
        "could not receive data from server",
        "could not send data to server",
    };
    for (const char* p : phrases) {
        if (text.contains(QLatin1String(p), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

// The session itself is gone (class 08, the server shutting down or crashed, or libpq's words for a server that went
// away): every later statement on that connection fails too, the later ones with no text at all.
bool sessionLost(const QSqlError& error)
{
    const QString s = error.nativeErrorCode().trimmed();
    if (isSqlState(s))
        return s.startsWith(QLatin1String("08")) || s == QLatin1String("57P01") || s == QLatin1String("57P02") ||
               s == QLatin1String("57P03");
    return s.isEmpty() && libpqLostConnection(error.text());
}

// The driver's native code: trimmed decimal, valid only when it parses and is at least 1 and is no SQLSTATE.
bool validNativeCode(const QSqlError& error, int* code)
{
    bool ok = false;
    const QString native = error.nativeErrorCode().trimmed();
    if (isSqlState(native))
        return false;
    const int v = native.toInt(&ok, 10);
    if (!ok || v < 1)
        return false;
    *code = v;
    return true;
}

} // namespace

bool vyrnIsSqlState(const QString& code)
{
    return isSqlState(code);
}

bool vyrnLibpqLostConnection(const QString& text)
{
    return libpqLostConnection(text);
}

bool sqliteNativeCode(const QString& text, int* code)
{
    static const QString busyMarker = QStringLiteral("sqlite_busy(native=");
    static const QString errorMarker = QStringLiteral("sqlite_error(native=");
    const QString lower = text.toLower();
    const qsizetype busyAt = lower.indexOf(busyMarker);
    const qsizetype errorAt = lower.indexOf(errorMarker);
    qsizetype start = -1;
    if (busyAt >= 0 && (errorAt < 0 || busyAt < errorAt))
        start = busyAt + busyMarker.size();
    else if (errorAt >= 0)
        start = errorAt + errorMarker.size();
    if (start < 0)
        return false;
    const qsizetype close = lower.indexOf(u')', start);
    if (close < 0 || close == start)
        return false;
    bool ok = false;
    const int v = lower.mid(start, close - start).trimmed().toInt(&ok, 10);
    if (!ok || v < 1)
        return false;
    if (code)
        *code = v;
    return true;
}

bool isSqliteBusyText(const QString& text)
{
    int code = 0;
    if (sqliteNativeCode(text, &code))
        return isBusyCode(code);
    const QString lower = text.toLower();
    return lower.contains(QStringLiteral("database is locked")) ||
           lower.contains(QStringLiteral("database table is locked")) ||
           lower.contains(QStringLiteral("sqlite_busy")) || lower.contains(QStringLiteral("sqlite_locked"));
}

bool isSqliteBusyError(const QSqlError& error)
{
    const QString state = error.nativeErrorCode().trimmed();
    if (isSqlState(state))
        return isRetryableSqlState(state);
    if (state.isEmpty() && libpqLostConnection(error.text()))
        return true;
    int code = 0;
    if (validNativeCode(error, &code))
        return isBusyCode(code);
    return isSqliteBusyText(error.text());
}

QString sqliteErrorText(const QSqlError& error)
{
    const QString text = error.text();
    const QString state = error.nativeErrorCode().trimmed();
    if (isSqlState(state)) {
        if (isRetryableSqlState(state))
            return QStringLiteral("sqlite_busy(sqlstate=%1):%2").arg(state, text);
        // SQLite's own words, which the storage refusal of the database's volume is known by.
        if (state == QLatin1String("53100"))
            return QStringLiteral("db_full(sqlstate=53100):database or disk is full: %1").arg(text);
        return text;
    }
    if (state.isEmpty() && libpqLostConnection(text))
        return QStringLiteral("sqlite_busy(sqlstate=unavailable):%1").arg(text);
    int code = 0;
    if (validNativeCode(error, &code)) {
        if (isBusyCode(code))
            return QStringLiteral("sqlite_busy(native=%1):%2").arg(code).arg(text);
        if (isSqliteBusyText(text))
            return QStringLiteral("sqlite_error(native=%1):%2").arg(code).arg(text);
        return text;
    }
    if (isSqliteBusyText(text))
        return QStringLiteral("sqlite_busy(native=unavailable):%1").arg(text);
    return text;
}

bool vyrnExecWriteBegin(QSqlDatabase& db, QSqlError* error)
{
    QSqlQuery q(db);
    if (db.driverName() != QLatin1String("QPSQL")) {
        if (q.exec(QStringLiteral("BEGIN IMMEDIATE")))
            return true;
        if (error)
            *error = q.lastError();
        return false;
    }
    if (!q.exec(QStringLiteral("BEGIN"))) {
        if (error)
            *error = q.lastError();
        return false;
    }
    if (q.exec(QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(kVyrnWriterLockKey)))
        return true;
    if (error)
        *error = q.lastError();
    QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
    return false;
}

bool beginImmediateTransaction(QSqlDatabase& db, QString* err, const QString& codePrefix, int attempts,
                               const std::function<void(int)>& sleepMs)
{
    return beginImmediateTransaction(db, err, codePrefix, attempts, sleepMs, std::numeric_limits<int>::max());
}

bool beginImmediateTransaction(QSqlDatabase& db, QString* err, const QString& codePrefix, int attempts,
                               const std::function<void(int)>& sleepMs, int sleepCapMs)
{
    static const VyrnCounter begun = vyrnMetricCounter(
        "zulvas_db_write_transactions_total", "Write transactions begun through the shared opener.");
    static const VyrnCounter retried = vyrnMetricCounter(
        "zulvas_db_busy_retries_total", "Tries again to begin a write transaction after the database was busy.");
    static const VyrnCounter locked = vyrnMetricCounter(
        "zulvas_db_locked_total", "Write transactions given up with \"database is locked\" after every try.");
    const int n = attempts < 1 ? 1 : attempts;
    for (int k = 1; k <= n; ++k) {
        QSqlError error;
        if (vyrnExecWriteBegin(db, &error)) {
            begun.add();
            return true;
        }
        const bool busy = isSqliteBusyError(error);
        // A lost session is refused in the busy form, which the caller answers as retryable, without another try:
        // the connection never comes back, and the handle's next open takes a fresh one.
        const bool lost = sessionLost(error);
        if (busy && !lost)
            (k == n ? locked : retried).add();
        if (!busy || lost || k == n) {
            if (err)
                *err = codePrefix.isEmpty() ? sqliteErrorText(error)
                                            : QStringLiteral("%1:%2").arg(codePrefix, sqliteErrorText(error));
            return false;
        }
        if (sleepMs)
            sleepMs(qMin(50 * k, sleepCapMs));
    }
    return false;
}

bool beginImmediateTransaction(QSqlDatabase& db, QString* err, const QString& codePrefix, int attempts)
{
    return beginImmediateTransaction(db, err, codePrefix, attempts, [](int ms) { QThread::msleep(ulong(ms)); });
}
