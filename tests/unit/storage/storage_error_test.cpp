/*
 * Checks how sqlErrorIndicatesStorageFailure separates errors of the storage itself, such as a
 * full, read-only or unopenable database, from ordinary SQL errors. A table of hand-built
 * QSqlError values covers codes and texts that are hard to provoke. A fixture then provokes real
 * errors on a temporary SQLite file and passes what the driver reports to the same function.
 */
#include "storage/vyrn_storage_error.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>

namespace {

// The name is printed when a row fails, since the rows share one assertion.
struct SqlErrorCase {
    const char* name;
    QSqlError error;
    bool storageFailure;
};

TEST(SqlErrorIndicatesStorageFailure, ClassifiesByNativeCodeAndText) {
    const QSqlError::ErrorType stmt = QSqlError::StatementError;
    // Extended SQLite codes carry the primary code in their low byte: 778 is 3 * 256 + 10, so it
    // counts as SQLITE_IOERR, and 1032 is 4 * 256 + 8, so it counts as SQLITE_READONLY. The
    // negative row matters because the low byte of -246 is also 10, yet it must not match. Rows
    // with an empty code have to be recognised by text, which may sit in either the driver or the
    // database field.
    const SqlErrorCase cases[] = {
        {"no error", QSqlError(), false},
        {"no-error type keeps a storage code harmless", QSqlError("", "disk I/O error", QSqlError::NoError, "10"), false},
        {"SQLITE_FULL", QSqlError("", "", stmt, "13"), true},
        {"SQLITE_IOERR", QSqlError("", "", stmt, "10"), true},
        {"SQLITE_IOERR_WRITE (extended)", QSqlError("", "", stmt, "778"), true},
        {"SQLITE_READONLY", QSqlError("", "", stmt, "8"), true},
        {"SQLITE_READONLY_DBMOVED (extended)", QSqlError("", "", stmt, "1032"), true},
        {"SQLITE_CANTOPEN", QSqlError("", "", QSqlError::ConnectionError, "14"), true},
        {"SQLITE_BUSY", QSqlError("", "database is locked", stmt, "5"), false},
        {"SQLITE_CONSTRAINT_UNIQUE", QSqlError("", "UNIQUE constraint failed: t.id", stmt, "2067"), false},
        {"SQLITE_CORRUPT", QSqlError("", "database disk image is malformed", stmt, "11"), false},
        {"errno text, no code", QSqlError("No space left on device", "", stmt, ""), true},
        {"quota text, no code", QSqlError("", "Disk quota exceeded", stmt, ""), true},
        {"full text, no code", QSqlError("", "database or disk is full", stmt, ""), true},
        {"readonly text", QSqlError("", "attempt to write a readonly database", stmt, ""), true},
        {"cannot open text", QSqlError("Error opening database", "unable to open database file", QSqlError::ConnectionError, ""), true},
        {"unrelated text, non-numeric code", QSqlError("", "no such table: t", stmt, "abc"), false},
        {"negative code", QSqlError("", "", stmt, "-246"), false},
    };
    for (const SqlErrorCase& c : cases)
        EXPECT_EQ(sqlErrorIndicatesStorageFailure(c.error), c.storageFailure) << c.name;
}

// The errors as the SQLite driver really reports them, so a change in how Qt fills the native code or
// the texts shows up here.
class RealSqliteErrors : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal assertion here skips the test body, as nothing below works without the
        // directory.
        ASSERT_TRUE(dir.isValid());
        dbPath = dir.filePath("t.db");
        QSqlDatabase db = connection("setup");
        ASSERT_TRUE(db.open()) << db.lastError().text().toStdString();
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)"));
        // Row 1 is what the duplicate key test collides with later.
        ASSERT_TRUE(q.exec("INSERT INTO t(id, v) VALUES (1, x'00')"));
    }
    // Runs after the test body's QSqlDatabase and QSqlQuery locals are gone, as removeDatabase
    // needs, and before dir is destroyed, so the connections are closed before their files are
    // deleted.
    void TearDown() override {
        for (const QString& name : names)
            QSqlDatabase::removeDatabase(name);
    }
    // Returns a connection that is not yet open, because connect options only take effect at open.
    // The UUID keeps names unique, since addDatabase replaces an existing connection of the same
    // name.
    QSqlDatabase connection(const QString& tag, const QString& path = QString(), const QString& options = QString()) {
        const QString name = tag + QUuid::createUuid().toString(QUuid::Id128);
        names << name;
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", name);
        db.setDatabaseName(path.isEmpty() ? dbPath : path);
        db.setConnectOptions(options);
        return db;
    }
    // The handle is a copy that shares the caller's connection. The error is returned by value, so
    // it outlives the local query.
    QSqlError execError(QSqlDatabase db, const QString& sql) {
        QSqlQuery q(db);
        EXPECT_FALSE(q.exec(sql)) << sql.toStdString();
        return q.lastError();
    }

    QTemporaryDir dir;
    QString dbPath;
    QStringList names;
};

TEST_F(RealSqliteErrors, StorageFailuresAreRecognised) {
    {
        // A read-only open needs an existing file, which SetUp has created. The open itself
        // succeeds and only the write fails.
        QSqlDatabase ro = connection("ro", QString(), "QSQLITE_OPEN_READONLY");
        ASSERT_TRUE(ro.open());
        const QSqlError e = execError(ro, "INSERT INTO t(id, v) VALUES (2, x'00')");
        EXPECT_TRUE(sqlErrorIndicatesStorageFailure(e)) << "read-only: " << e.text().toStdString();
        ro.close();
    }
    {
        QSqlDatabase full = connection("full");
        ASSERT_TRUE(full.open());
        // The limit belongs to this connection and must be set before the insert. The schema and
        // the table already take a page each, while the blob alone needs about 25 pages of 4096
        // bytes, so SQLite reports a full database without filling the disk.
        QSqlQuery(full).exec("PRAGMA max_page_count = 2");
        const QSqlError e = execError(full, "INSERT INTO t(id, v) VALUES (3, zeroblob(100000))");
        EXPECT_TRUE(sqlErrorIndicatesStorageFailure(e)) << "full: " << e.text().toStdString();
        full.close();
    }
    {
        // SQLite creates a missing file but not missing directories, so open() itself fails and
        // the error is read from the connection, not from a query.
        QSqlDatabase missing = connection("missing", dir.filePath("no/such/dir/t.db"));
        ASSERT_FALSE(missing.open());
        EXPECT_TRUE(sqlErrorIndicatesStorageFailure(missing.lastError()))
            << "cannot open: " << missing.lastError().text().toStdString();
    }
}

TEST_F(RealSqliteErrors, OrdinaryFailuresAreNotStorageFailures) {
    QSqlDatabase db = connection("rw");
    ASSERT_TRUE(db.open());
    const QSqlError duplicate = execError(db, "INSERT INTO t(id, v) VALUES (1, x'00')");
    EXPECT_FALSE(sqlErrorIndicatesStorageFailure(duplicate)) << duplicate.text().toStdString();
    // The missing table makes the statement fail while it is being prepared, unlike the duplicate
    // key, which fails on execution.
    const QSqlError syntax = execError(db, "INSERT INTO nowhere VALUES (1)");
    EXPECT_FALSE(sqlErrorIndicatesStorageFailure(syntax)) << syntax.text().toStdString();
    // After a successful query, lastError() has the type NoError, which must not count as a
    // failure either.
    QSqlQuery ok(db);
    ASSERT_TRUE(ok.exec("SELECT id FROM t"));
    EXPECT_FALSE(sqlErrorIndicatesStorageFailure(ok.lastError()));
    db.close();
}

} // namespace
