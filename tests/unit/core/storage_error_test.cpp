/*
 * Checks how storage failures are told from ordinary ones, and how the last storage error is kept
 * for whoever builds the reply. SQL errors are judged twice: built by hand from codes and texts,
 * then as a real SQLite database in a temporary directory produces them. The record tests follow
 * an error from makeStorageError, which also stores it, to takeLastStorageError, which hands it
 * out once and only for a matching code. That slot belongs to the thread and outlives a test, so
 * the order of calls within the record test matters. The rest covers codes, user texts, the JSON
 * form and write failures.
 */
#include "core/vyrn_storage_error.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>

#include <cerrno>
#include <thread>

namespace {

struct SqlErrorCase {
    const char* name;
    QSqlError error;
    bool storageFailure;
};

// The code and the text each suffice: a busy code with the text "disk I/O error" still counts as a
// storage failure. Only an error of type NoError is passed over whatever it carries.
TEST(SqlErrorIndicatesStorageFailure, ClassifiesByNativeCodeAndText) {
    const QSqlError::ErrorType stmt = QSqlError::StatementError;
    // The QSqlError arguments are driver text, database text, type and native code. Extended
    // SQLite codes keep the primary code in their low byte: 778 = 3 * 256 + 10 is an I/O error and
    // 1032 = 4 * 256 + 8 is read-only, but 2067 = 8 * 256 + 19 is a constraint. By the same rule
    // -246 gives 10.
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
        {"negative code read by its low byte (10)", QSqlError("", "", stmt, "-246"), true},
        {"code before a blank", QSqlError("", "", stmt, "13 (extra)"), true},
        {"busy code, storage text", QSqlError("", "disk I/O error", stmt, "5"), true},
        {"retired needle sqlite_full", QSqlError("", "SQLITE_FULL", stmt, ""), false},
        {"retired needle read-only database", QSqlError("", "read-only database", stmt, ""), false},
        {"retired needle unable to open database", QSqlError("", "unable to open database", stmt, ""), false},
    };
    for (const SqlErrorCase& c : cases)
        EXPECT_EQ(sqlErrorIndicatesStorageFailure(c.error), c.storageFailure) << c.name;
}

// The errors as the SQLite driver really reports them, so a change in how Qt fills the native code or
// the texts shows up here.
class RealSqliteErrors : public ::testing::Test {
protected:
    // Leaves a database file with one row of id 1. The read-only test needs the file to exist, and
    // the duplicate test needs that id to be taken.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        dbPath = dir.filePath("t.db");
        QSqlDatabase db = connection("setup");
        ASSERT_TRUE(db.open()) << db.lastError().text().toStdString();
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)"));
        ASSERT_TRUE(q.exec("INSERT INTO t(id, v) VALUES (1, x'00')"));
    }
    // Qt wants no QSqlDatabase or QSqlQuery left on a connection when it is removed. The locals of
    // SetUp and of the test body are gone by now, and the directory is deleted only afterwards,
    // with the fixture.
    void TearDown() override {
        for (const QString& name : names)
            QSqlDatabase::removeDatabase(name);
    }
    // Returns the connection unopened, so the caller can check open() itself, including where it
    // must fail. An empty path means the database made in SetUp.
    QSqlDatabase connection(const QString& tag, const QString& path = QString(), const QString& options = QString()) {
        // addDatabase replaces a connection that already has the same name, so each gets a unique
        // suffix.
        const QString name = tag + QUuid::createUuid().toString(QUuid::Id128);
        names << name;
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", name);
        db.setDatabaseName(path.isEmpty() ? dbPath : path);
        db.setConnectOptions(options);
        return db;
    }
    // Runs a statement that has to fail and returns its error by value, so the error outlives the
    // query. The db copy refers to the same connection.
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
        QSqlDatabase ro = connection("ro", QString(), "QSQLITE_OPEN_READONLY");
        ASSERT_TRUE(ro.open());
        const QSqlError e = execError(ro, "INSERT INTO t(id, v) VALUES (2, x'00')");
        EXPECT_TRUE(sqlErrorIndicatesStorageFailure(e)) << "read-only: " << e.text().toStdString();
        ro.close();
    }
    {
        QSqlDatabase full = connection("full");
        ASSERT_TRUE(full.open());
        // The limit holds for this connection only, so the insert must use it too. The schema and
        // the table already fill the two pages, and a blob of 100000 bytes can't fit.
        QSqlQuery(full).exec("PRAGMA max_page_count = 2");
        const QSqlError e = execError(full, "INSERT INTO t(id, v) VALUES (3, zeroblob(100000))");
        EXPECT_TRUE(sqlErrorIndicatesStorageFailure(e)) << "full: " << e.text().toStdString();
        full.close();
    }
    {
        // SQLite creates a missing file but not missing directories, so open() itself fails and
        // the error sits on the connection, not on a query.
        QSqlDatabase missing = connection("missing", dir.filePath("no/such/dir/t.db"));
        ASSERT_FALSE(missing.open());
        EXPECT_TRUE(sqlErrorIndicatesStorageFailure(missing.lastError()))
            << "cannot open: " << missing.lastError().text().toStdString();
    }
}

TEST_F(RealSqliteErrors, OrdinaryFailuresAreNotStorageFailures) {
    QSqlDatabase db = connection("rw");
    ASSERT_TRUE(db.open());
    // The id from SetUp is inserted again, which breaks the primary key.
    const QSqlError duplicate = execError(db, "INSERT INTO t(id, v) VALUES (1, x'00')");
    EXPECT_FALSE(sqlErrorIndicatesStorageFailure(duplicate)) << duplicate.text().toStdString();
    const QSqlError syntax = execError(db, "INSERT INTO nowhere VALUES (1)");
    EXPECT_FALSE(sqlErrorIndicatesStorageFailure(syntax)) << syntax.text().toStdString();
    QSqlQuery ok(db);
    ASSERT_TRUE(ok.exec("SELECT id FROM t"));
    EXPECT_FALSE(sqlErrorIndicatesStorageFailure(ok.lastError()));
    db.close();
}

TEST(StorageErrorRecord, MakeStorageErrorClampsCountsAndBecomesTheLastError)
{
    // Drops such an error if this thread still holds one. One with another code would stay, but
    // the next line replaces it.
    takeLastStorageError(QStringLiteral("storage_volume_unavailable"));
    // The negative byte counts and the negative retry delay, -5, -1 and -30, must all come out as
    // 0.
    const StorageError e = makeStorageError("tenant_quota_exceeded", "tenant", -5, -1, false, -30);
    EXPECT_EQ(e.requiredBytes, 0);
    EXPECT_EQ(e.availableBytes, 0);
    EXPECT_EQ(e.retryAfterSeconds, 0);
    EXPECT_FALSE(e.retryable);
    EXPECT_EQ(e.message, QStringLiteral("企业存储配额不足，请清理可管理内容或联系节点管理员扩容"));
    EXPECT_EQ(e.volumeRole, QStringLiteral("tenant"));

    makeStorageError(QString(), "data", 1, 1, true, 1);  // an empty code replaces nothing
    // Asking with a code that doesn't match returns nothing and leaves the error held, as the next
    // call shows.
    EXPECT_FALSE(takeLastStorageError(QStringLiteral("bad_json")).has_value());
    const auto held = takeLastStorageError(QStringLiteral("tenant_quota_exceeded"));
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->volumeRole, QStringLiteral("tenant"));
    EXPECT_FALSE(takeLastStorageError(QStringLiteral("tenant_quota_exceeded")).has_value()) << "taken once";

    // A newer error replaces the held one; setLastStorageError replaces it whatever its code.
    makeStorageError("storage_volume_unavailable", "data", 7, 0, true, 0);
    makeStorageError("source_storage_space_insufficient", "data", 9, 0, true, 0);
    // Only the part before the colon is compared, so the detail isn't why this finds nothing: the
    // newer error took the only slot. The 9 below, not 7, confirms which one is held.
    EXPECT_FALSE(takeLastStorageError(QStringLiteral("storage_volume_unavailable:detail")).has_value());
    const auto newest = takeLastStorageError(QStringLiteral("source_storage_space_insufficient:detail"));
    ASSERT_TRUE(newest.has_value());
    EXPECT_EQ(newest->requiredBytes, 9);
    makeStorageError("storage_volume_unavailable", "data", 7, 0, true, 0);
    // An empty record passed here clears the slot, unlike makeStorageError with an empty code,
    // which leaves it alone.
    setLastStorageError(StorageError{});
    EXPECT_FALSE(takeLastStorageError(QStringLiteral("storage_volume_unavailable")).has_value());

    makeStorageError("storage_volume_unavailable", "data", 7, 0, true, 0);
    // Starts as true so that only the answer from the other thread can make it false. The join
    // comes before the read, and the last check shows that the other thread didn't use up this
    // thread's error either.
    bool seenElsewhere = true;
    std::thread([&] { seenElsewhere = takeLastStorageError("storage_volume_unavailable").has_value(); }).join();
    EXPECT_FALSE(seenElsewhere);
    EXPECT_TRUE(takeLastStorageError("storage_volume_unavailable").has_value());
}

TEST(StorageErrorRecord, ClassifiersAndTexts)
{
    // A code counts with a detail after the colon, but must start the text and match in case.
    // Renewable is stricter: the whole text must be the bare code.
    EXPECT_TRUE(isStorageErrorCode(QStringLiteral("storage_reservation_expired:x")));
    EXPECT_FALSE(isStorageReservationRenewable(QStringLiteral("storage_reservation_expired:x")));
    EXPECT_TRUE(isStorageReservationRenewable(QStringLiteral("storage_reservation_expired")));
    EXPECT_FALSE(isStorageErrorCode(QStringLiteral("Storage_volume_unavailable")));
    EXPECT_FALSE(isStorageErrorCode(QStringLiteral("x:storage_volume_unavailable")));
    EXPECT_EQ(storageErrorUserMessage(QString()), QStringLiteral("存储操作失败"));
    // Unknown and empty codes share one general text.
    EXPECT_EQ(storageErrorUserMessage(QStringLiteral("tenant_not_found")), QStringLiteral("存储操作失败"));
    EXPECT_EQ(storageErrorUserMessage(QStringLiteral("client_disk_space_insufficient:x")),
              QStringLiteral("磁盘空间不足，请清理空间或选择其他存储位置"));

    const QJsonObject json = storageErrorJson(StorageError{});
    EXPECT_EQ(json.size(), 8);
    // The fallbacks "?", false and -1 are returned when a field is missing or of the wrong type.
    // Getting "", true and 0 instead proves that each field is there, and that retryable is true
    // by default.
    EXPECT_EQ(json.value("err").toString("?"), QString());
    EXPECT_EQ(json.value("code").toString("?"), QString());
    EXPECT_TRUE(json.value("volumeRole").isString()) << "present, not left out";
    EXPECT_TRUE(json.value("retryable").toBool(false));
    for (const char* number : {"requiredBytes", "availableBytes", "retryAfterSeconds"})
        EXPECT_EQ(json.value(QLatin1String(number)).toInteger(-1), 0) << number;

    // The inode flag decides first, whatever the error number; without it only ENOSPC gives a
    // code, and other errors give an empty one.
    const struct {
        int error;
        bool inodes;
        const char* code;
    } writes[] = {{ENOSPC, false, "source_storage_space_insufficient"},
                  {EIO, true, "storage_inode_space_insufficient"},
                  {ENOSPC, true, "storage_inode_space_insufficient"},
                  {EIO, false, ""},
                  {0, false, ""}};
    for (const auto& w : writes)
        EXPECT_EQ(storageErrorCodeForWriteFailure(w.error, w.inodes), QLatin1String(w.code)) << w.error;
}

} // namespace
