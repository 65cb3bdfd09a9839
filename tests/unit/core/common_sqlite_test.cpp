// Busy classification of SQLite errors and the BEGIN IMMEDIATE opener with its bounded retry, against real
// connections that hold the write lock.
#include "core/vyrn_common.h"

#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <vector>

namespace {

// Checks how SQLite errors are sorted into busy and other failures, and how the transaction opener
// acts on that. The native code decides when there is one, and the wording only when there is
// none. The error text carries the code along, so a caller that holds nothing but the text reaches
// the same verdict. The opener test uses two connections to one file, where one holds the write
// lock and the other tries to get it.
QSqlError dbError(const char* text, const char* native)
{
    return QSqlError(QString(), QString::fromLatin1(text), QSqlError::StatementError, QString::fromLatin1(native));
}

// A connection of its own; busy_timeout 0 so a held lock fails at once instead of waiting.
class Conn {
public:
    // Qt keeps connections in a registry by name, and adding a name twice replaces the first, so
    // each object makes up a unique one.
    explicit Conn(const QString& path, bool immediateBusy = true)
        : name_(QStringLiteral("t-") + QUuid::createUuid().toString(QUuid::Id128))
    {
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
        db.setDatabaseName(path);
        if (immediateBusy)
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=0"));
        db.open();
    }
    ~Conn()
    {
        db.close();
        // The member must let go of the connection before removeDatabase, which otherwise warns
        // that it is still in use.
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name_);
    }
    bool exec(const char* sql) { return QSqlQuery(db).exec(QString::fromLatin1(sql)); }
    QSqlDatabase db;

private:
    QString name_;
};

} // namespace

TEST(CommonSqlite, ClassificationByNativeCodeThenText)
{
    // Extended codes keep the basic code in the low byte: 517 is 2 * 256 + 5 and 262 is 256 + 6,
    // so they count as busy (5) and locked (6). Code 1 is not busy even when the text says
    // "locked", and the code is then written out to keep that verdict. Zero, negative or
    // non-numeric codes count as unavailable, and the text decides.
    struct Case {
        const char* native;
        const char* text;
        bool busy;
        const char* formatted;
    } cases[] = {
        {"5", "database is locked", true, "sqlite_busy(native=5):database is locked"},
        {"517", "x", true, "sqlite_busy(native=517):x"},
        {"262", "x", true, "sqlite_busy(native=262):x"},
        {"261", "x", true, "sqlite_busy(native=261):x"},
        {"1", "database is locked", false, "sqlite_error(native=1):database is locked"},
        {"1", "no such table: t", false, "no such table: t"},
        {"0", "Database Is Locked", true, "sqlite_busy(native=unavailable):Database Is Locked"},
        {"-5", "database table is locked", true, "sqlite_busy(native=unavailable):database table is locked"},
        {"abc", "plain failure", false, "plain failure"},
        {"", "SQLITE_LOCKED somewhere", true, "sqlite_busy(native=unavailable):SQLITE_LOCKED somewhere"},
    };
    for (const Case& c : cases) {
        const QSqlError e = dbError(c.text, c.native);
        EXPECT_EQ(isSqliteBusyError(e), c.busy) << c.native << " " << c.text;
        const QString formatted = sqliteErrorText(e);
        EXPECT_EQ(formatted, QString::fromLatin1(c.formatted)) << c.native << " " << c.text;
        // The formatted text classifies the same way on its own.
        EXPECT_EQ(isSqliteBusyText(formatted), c.busy) << formatted.toStdString();
    }
}

TEST(CommonSqlite, NativeCodeInText)
{
    // The leftmost marker wins, whichever kind it is. It needs a positive number and the closing
    // bracket; case and blanks around the number do not matter.
    struct Case {
        const char* text;
        bool found;
        int code;
    } cases[] = {
        {"x:sqlite_busy(native=517):database is locked", true, 517},
        {"SQLITE_ERROR(NATIVE= 12 ):y", true, 12},
        {"a sqlite_error(native=1):b sqlite_busy(native=5):c", true, 1},
        {"a sqlite_busy(native=5):b sqlite_error(native=1):c", true, 5},
        {"sqlite_busy(native=):x", false, 0},
        {"sqlite_busy(native=unavailable):x", false, 0},
        {"sqlite_busy(native=0):x", false, 0},
        {"sqlite_busy(native=7", false, 0},
        {"nothing", false, 0},
    };
    for (const Case& c : cases) {
        int code = -1;
        EXPECT_EQ(sqliteNativeCode(QString::fromLatin1(c.text), &code), c.found) << c.text;
        if (c.found) {
            EXPECT_EQ(code, c.code) << c.text;
        }
    }
    // A code found in the text decides, whatever the words say.
    EXPECT_FALSE(isSqliteBusyText(QStringLiteral("sqlite_error(native=1):database is locked")));
    EXPECT_TRUE(isSqliteBusyText(QStringLiteral("sqlite_busy(native=unavailable):database is locked")));
}

TEST(CommonSqlite, OpenerRetriesABusyDatabaseWithGrowingSleeps)
{
    // Declared before both connections, so it is destroyed after them and the folder is removed
    // once the file is closed.
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/busy.db");
    Conn holder(path, false);
    ASSERT_TRUE(holder.exec("PRAGMA journal_mode = WAL"));
    ASSERT_TRUE(holder.exec("CREATE TABLE t(x)"));
    // Takes the write lock at once, without waiting for a first write, and keeps it until the
    // COMMIT below.
    ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE"));

    Conn waiter(path);
    // The sleep grows by 50 after each failed attempt, and none follows the last one: five
    // attempts sleep four times, 500 in total. Zero or negative counts still make one attempt, as
    // the busy error checked below shows.
    struct Case {
        int attempts;
        std::vector<int> sleeps;
    } cases[] = {{5, {50, 100, 150, 200}}, {1, {}}, {0, {}}, {-3, {}}, {3, {50, 100}}};
    for (const Case& c : cases) {
        std::vector<int> slept;
        QString err;
        // The sleep is passed in as a function, so the test records the delays without spending
        // the time.
        EXPECT_FALSE(beginImmediateTransaction(waiter.db, &err, QStringLiteral("tenant_insert_begin_failed"), c.attempts,
                                               [&](int ms) { slept.push_back(ms); }));
        EXPECT_EQ(slept, c.sleeps) << c.attempts;
        EXPECT_TRUE(err.startsWith(QStringLiteral("tenant_insert_begin_failed:sqlite_busy(native="))) << err.toStdString();
        // The caller's prefix in front must not hide the code from the classification.
        EXPECT_TRUE(isSqliteBusyText(err)) << err.toStdString();
    }

    // Once the lock is released the next attempt succeeds and leaves the error output alone.
    ASSERT_TRUE(holder.exec("COMMIT"));
    QString err = QStringLiteral("untouched");
    std::vector<int> slept;
    EXPECT_TRUE(beginImmediateTransaction(waiter.db, &err, QStringLiteral("p"), 5, [&](int ms) { slept.push_back(ms); }));
    EXPECT_EQ(err, QStringLiteral("untouched"));
    EXPECT_TRUE(slept.empty());

    // A failure that is not about locking is reported at once: here a transaction is already open.
    EXPECT_FALSE(beginImmediateTransaction(waiter.db, &err, QStringLiteral("p"), 5, [&](int ms) { slept.push_back(ms); }));
    // No sleep was added: waiting would not help, since the open transaction belongs to this same
    // connection.
    EXPECT_TRUE(slept.empty());
    EXPECT_TRUE(err.startsWith(QStringLiteral("p:"))) << err.toStdString();
    EXPECT_FALSE(isSqliteBusyText(err)) << err.toStdString();
    // The refused BEGIN left the transaction from the successful call open, so there is still one
    // to roll back.
    EXPECT_TRUE(waiter.exec("ROLLBACK"));
}
