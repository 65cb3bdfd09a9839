// A test's own SQLite connection on a database file that a server process (or a service under test) uses,
// opened under a unique name and removed with the object.
#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

namespace zulvas_test {

class TestSql {
public:
    explicit TestSql(const QString& path);
    ~TestSql();
    TestSql(const TestSql&) = delete;
    TestSql& operator=(const TestSql&) = delete;

    QSqlDatabase db() const { return db_; }
    // Runs one statement: column 0 of the first row, else the last insert id. On failure an invalid value,
    // with *err set to the driver text and the statement.
    QVariant exec(const QString& sql, const QVariantList& values = {}, QString* err = nullptr);

private:
    QString name_;
    QSqlDatabase db_;
};

// Runs one statement on a fresh connection to a database a running server also writes: a "locked" or "busy"
// answer is tried again (up to 100 times, 50 ms apart), any other failure returned at once in *err.
QVariant execWhileBusy(const QString& path, const QString& sql, const QVariantList& values, QString* err);

// Inserts one row of named columns; the new row id, or 0 with *err set to the driver text.
qint64 insertTestRow(const QSqlDatabase& db, const QString& table, const QVariantMap& fields, QString* err);

// Waits until a server started on this database has finished the background cleanup plan of its first
// maintenance pass (a moment after start; the next comes a minute later). Until then that pass may reclaim
// content a test has written without the references a real delivery leaves. False when it never finishes.
bool waitForFirstMaintenancePlan(const QString& dbPath, int timeoutMs = 60000);

} // namespace zulvas_test
