/*
 * Runs SQL on a SQLite file through connections that are separate from those of the code under
 * test. Each connection object registers a uniquely named Qt connection and removes it when
 * destroyed. The waiting and retrying helpers build on it and poll every 50 ms.
 */
#include "support/test_sql.h"

#include <QDeadlineTimer>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QThread>
#include <QUuid>

namespace zulvas_test {

TestSql::TestSql(const QString& path) : name_(QStringLiteral("test-sql-") + QUuid::createUuid().toString(QUuid::Id128))
{
    db_ = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
    db_.setDatabaseName(path);
    db_.open();
}

TestSql::~TestSql()
{
    db_.close();
    // Qt expects no handle to a connection to be left when it is removed, so the member is
    // replaced by an empty one first. Copies taken through db() must be gone by then as well.
    db_ = QSqlDatabase();
    QSqlDatabase::removeDatabase(name_);
}

QVariant TestSql::exec(const QString& sql, const QVariantList& values, QString* err)
{
    QSqlQuery q(db_);
    q.prepare(sql);
    for (const QVariant& v : values)
        q.addBindValue(v);
    if (!q.exec()) {
        if (err)
            *err = q.lastError().text() + QStringLiteral(" in ") + sql;
        return QVariant();
    }
    if (q.next())
        return q.value(0);
    return q.lastInsertId();
}

// Both loops walk the map in key order, so values line up with their columns: {b: 2, a: 1} becomes
// (a,b) VALUES(?,?) with 1, then 2. Table and column names go into the text unquoted, and err must
// not be null.
qint64 insertTestRow(const QSqlDatabase& db, const QString& table, const QVariantMap& fields, QString* err)
{
    QStringList cols, marks;
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it) {
        cols << it.key();
        marks << QStringLiteral("?");
    }
    QSqlQuery q(db);
    q.prepare(QStringLiteral("INSERT INTO %1(%2) VALUES(%3)").arg(table, cols.join(u','), marks.join(u',')));
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        q.addBindValue(it.value());
    if (!q.exec()) {
        *err = QStringLiteral("insert into %1: %2").arg(table, q.lastError().text());
        return 0;
    }
    return q.lastInsertId().toLongLong();
}

bool waitForFirstMaintenancePlan(const QString& dbPath, int timeoutMs)
{
    TestSql conn(dbPath);
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (conn.exec(QStringLiteral("SELECT COUNT(*) FROM maintenance_cleanup_plan WHERE origin='background' AND "
                                     "state NOT IN ('building','ready','executing')"))
                .toLongLong() > 0)
            return true;
        QThread::msleep(50);
    }
    return false;
}

QVariant execWhileBusy(const QString& path, const QString& sql, const QVariantList& values, QString* err)
{
    QString failure;
    for (int attempt = 0; attempt < 100; ++attempt) {
        failure.clear();
        TestSql conn(path);
        const QVariant value = conn.exec(sql, values, &failure);
        if (failure.isEmpty())
            return value;
        // The driver's message text decides whether to retry; any other error ends the loop.
        if (!failure.contains(QLatin1String("locked")) && !failure.contains(QLatin1String("busy")))
            break;
        QThread::msleep(50);
    }
    if (err)
        *err = failure;
    return {};
}

} // namespace zulvas_test
