// The error classifier on both engines: real PostgreSQL errors provoked on a throw-away cluster (unique key,
// deadlock, serialization, a terminated session) and real SQLite ones, then the codes that cannot be provoked
// here (disk full, the connection classes) by their native codes. Every kind keeps the busy form core gives it,
// so a refusal keeps its code whichever engine refused.
#include "db/vyrn_sql_error.h"

#include "core/vyrn_common.h"
#include "core/vyrn_database_storage.h"
#include "core/vyrn_storage_error.h"

#include "support/postgres_suite.h"

#include <QSqlQuery>
#include <QVariant>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

using namespace zulvas_test;

namespace {

// Errors are provoked on live PostgreSQL and SQLite sessions, or built by hand from a native code,
// and then sorted into named kinds. Each one goes through two checks: kindOf compares the kind by
// name, and expectFormsAgree compares the retryable kinds with core's busy tests. The PostgreSQL
// tests need a second session whenever the error comes from a conflict, and the order of
// statements between the sessions decides which error appears. The last test follows a full disk
// on into core's storage refusal.
std::string kindOf(const QSqlError& e)
{
    return vyrnSqlErrorKindName(vyrnSqlErrorKind(e));
}

// The busy forms and the kinds agree: what the classifier calls retryable, core's opener and refusals call busy.
void expectFormsAgree(const QSqlError& e)
{
    // Core recognises busy in two ways, from the error object and from its text alone. Both must
    // give the same answer as the kind, so a new retryable kind has to be known to both.
    const VyrnSqlErrorKind kind = vyrnSqlErrorKind(e);
    EXPECT_EQ(isSqliteBusyError(e), vyrnSqlErrorRetryable(kind))
        << vyrnSqlErrorKindName(kind) << " " << e.nativeErrorCode().toStdString();
    EXPECT_EQ(isSqliteBusyText(sqliteErrorText(e)), vyrnSqlErrorRetryable(kind)) << sqliteErrorText(e).toStdString();
}

QSqlError failing(QSqlDatabase& db, const char* sql)
{
    // The check is not fatal: if the statement succeeds, the failure is recorded and the caller
    // still gets an error object, one that holds no error.
    QSqlQuery q(db);
    EXPECT_FALSE(q.exec(QString::fromLatin1(sql))) << sql;
    return q.lastError();
}

void exec(QSqlDatabase& db, const char* sql)
{
    // A fatal failure leaves only this helper, and the calling test carries on with its next
    // statement.
    QSqlQuery q(db);
    ASSERT_TRUE(q.exec(QString::fromLatin1(sql))) << sql << ": " << q.lastError().text().toStdString();
}

using SqlErrorKindPostgres = PostgresFixture<>;

TEST_F(SqlErrorKindPostgres, UniqueViolation)
{
    exec(pg, "CREATE TABLE k (id INTEGER PRIMARY KEY, name TEXT UNIQUE)");
    exec(pg, "INSERT INTO k VALUES (1, 'a')");
    // The first insert repeats the primary key, the second the UNIQUE name. PostgreSQL reports
    // both with the same SQLSTATE.
    for (const char* sql : {"INSERT INTO k VALUES (1, 'b')", "INSERT INTO k VALUES (2, 'a')"}) {
        const QSqlError e = failing(pg, sql);
        EXPECT_EQ(vyrnSqlState(e).toStdString(), "23505");
        EXPECT_EQ(kindOf(e), "unique_violation");
        expectFormsAgree(e);
    }
    // Other constraints are not unique violations.
    const QSqlError notNull = failing(pg, "INSERT INTO k (id, name) VALUES (NULL, 'c')");
    // 23502 shares its class 23 with 23505, so the class alone cannot tell a NOT NULL violation
    // from a duplicate key.
    EXPECT_EQ(vyrnSqlState(notNull).toStdString(), "23502");
    EXPECT_EQ(kindOf(notNull), "other");
    expectFormsAgree(notNull);
}

TEST_F(SqlErrorKindPostgres, SerializationFailure)
{
    exec(pg, "CREATE TABLE r (id INTEGER PRIMARY KEY, v INTEGER)");
    exec(pg, "INSERT INTO r VALUES (1, 0)");
    QSqlDatabase other = openConnection();
    exec(pg, "BEGIN ISOLATION LEVEL REPEATABLE READ");
    // BEGIN alone takes no snapshot; this first query does. Without it the update from the other
    // session would already be visible and the conflict would not arise.
    exec(pg, "SELECT v FROM r WHERE id = 1");
    // This session has no open transaction, so the change commits at once and the next update
    // fails immediately instead of waiting for a lock.
    exec(other, "UPDATE r SET v = 5 WHERE id = 1");
    const QSqlError e = failing(pg, "UPDATE r SET v = 6 WHERE id = 1");
    EXPECT_EQ(vyrnSqlState(e).toStdString(), "40001");
    EXPECT_EQ(kindOf(e), "serialization");
    expectFormsAgree(e);
    // After the error the transaction is aborted and refuses further statements until it is rolled
    // back.
    exec(pg, "ROLLBACK");
}

TEST_F(SqlErrorKindPostgres, Deadlock)
{
    exec(pg, "CREATE TABLE r (id INTEGER PRIMARY KEY, v INTEGER)");
    exec(pg, "INSERT INTO r VALUES (1, 0), (2, 0)");
    // A waiting session looks for a deadlock only after this delay, so a short one keeps the test
    // quick.
    exec(pg, "SET deadlock_timeout = '50ms'");
    exec(pg, "BEGIN");
    // Holds row 1 until the rollback, which is half of the cycle.
    exec(pg, "UPDATE r SET v = 1 WHERE id = 1");
    // The other session lives on its own thread (a connection stays on the thread that opened it): it takes row 2,
    // then waits for row 1 while this session waits for row 2.
    std::promise<void> holdsRow2;
    std::future<void> holds = holdsRow2.get_future();
    // The connection details are read on the test's own thread, so the other thread works only
    // with these local copies.
    const QString socket = cluster().socketDir();
    const int port = cluster().port();
    const QString database = databaseName();
    std::future<QSqlError> otherResult = std::async(std::launch::async, [&] {
        QSqlError result;
        {
            // The inner block ends the life of the connection handle and its query before
            // removeDatabase runs, as Qt requires.
            QSqlDatabase c = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("deadlock-other"));
            c.setHostName(socket);
            c.setPort(port);
            c.setDatabaseName(database);
            c.setUserName(PostgresCluster::superuser());
            if (c.open()) {
                QSqlQuery q(c);
                q.exec(QStringLiteral("SET deadlock_timeout = '50ms'"));
                q.exec(QStringLiteral("BEGIN"));
                q.exec(QStringLiteral("UPDATE r SET v = 2 WHERE id = 2"));
                // Signalled only once row 2 is locked. Any earlier, the main session could take
                // row 2 first and no cycle would form.
                holdsRow2.set_value();
                if (!q.exec(QStringLiteral("UPDATE r SET v = 2 WHERE id = 1")))
                    result = q.lastError();
                // Ends the transaction in either outcome and frees its rows, so the main session's
                // update cannot stay blocked on row 2.
                q.exec(QStringLiteral("ROLLBACK"));
            } else {
                // The promise must be kept here too, or the main thread would wait forever. The
                // open error is returned and then fails the SQLSTATE check with its text.
                holdsRow2.set_value();
                result = c.lastError();
            }
            c.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("deadlock-other"));
        return result;
    });
    holds.wait();
    QSqlQuery q(pg);
    // Closes the cycle. If the other session is the victim, its rollback releases row 2 and this
    // update succeeds; if this one is the victim, it returns false.
    const bool mine = q.exec(QStringLiteral("UPDATE r SET v = 1 WHERE id = 2"));
    const QSqlError own = q.lastError();
    // Row locks are given up before waiting for the other thread's result, so it cannot be left
    // waiting for row 1.
    exec(pg, "ROLLBACK");
    const QSqlError theirs = otherResult.get();
    // Exactly one of the two is chosen as the victim.
    ASSERT_NE(mine, !theirs.isValid()) << own.text().toStdString() << " / " << theirs.text().toStdString();
    // If the update here succeeded, the error belongs to the other session, otherwise to this one.
    // The assertion before has ruled out both failing and both succeeding.
    const QSqlError victim = mine ? theirs : own;
    EXPECT_EQ(vyrnSqlState(victim).toStdString(), "40P01") << victim.text().toStdString();
    EXPECT_EQ(kindOf(victim), "deadlock");
    expectFormsAgree(victim);
}

TEST_F(SqlErrorKindPostgres, TerminatedSessionIsALostConnection)
{
    QSqlDatabase victim = openConnection();
    QSqlQuery pid(victim);
    ASSERT_TRUE(pid.exec(QStringLiteral("SELECT pg_backend_pid()")) && pid.next());
    const int backend = pid.value(0).toInt();
    pid.finish();
    QSqlQuery kill(pg);
    // The second argument makes the server wait up to 10000 milliseconds for the session to end,
    // and the result is true only if it did. The next statement therefore meets a dead session,
    // not one still shutting down.
    ASSERT_TRUE(kill.exec(QStringLiteral("SELECT pg_terminate_backend(%1, 10000)").arg(backend)) && kill.next());
    ASSERT_TRUE(kill.value(0).toBool());
    const QSqlError e = failing(victim, "SELECT 1");
    EXPECT_EQ(kindOf(e), "connection_lost") << e.nativeErrorCode().toStdString() << " " << e.text().toStdString();
    expectFormsAgree(e);
}

TEST(SqlErrorKindSqlite, RealErrors)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("kinds-sqlite"));
    db.setDatabaseName(QStringLiteral(":memory:"));
    ASSERT_TRUE(db.open());
    exec(db, "CREATE TABLE k (id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL)");
    exec(db, "INSERT INTO k VALUES (1, 'a')");
    // Both kinds of duplicate, another constraint and a missing table: only the duplicates may
    // count as unique violations.
    const struct {
        const char* sql;
        const char* kind;
    } cases[] = {
        {"INSERT INTO k VALUES (1, 'b')", "unique_violation"},
        {"INSERT INTO k VALUES (2, 'a')", "unique_violation"},
        {"INSERT INTO k VALUES (3, NULL)", "other"},
        {"SELECT * FROM missing", "other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        const QSqlError e = failing(db, c.sql);
        // SQLite reports numeric result codes, so there must be no SQLSTATE to read.
        EXPECT_TRUE(vyrnSqlState(e).isEmpty());
        EXPECT_EQ(kindOf(e), c.kind) << e.nativeErrorCode().toStdString();
        expectFormsAgree(e);
    }
    db.close();
    // The handle has to be dropped before the connection is removed, otherwise Qt warns that it is
    // still in use.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("kinds-sqlite"));
}

// One made-up error and the kind expected for it. The name becomes part of the test's name, so it
// must be unique and use only letters, digits or underscores.
struct CodeCase {
    const char* name;
    const char* nativeCode;
    QSqlError::ErrorType type;
    const char* text;
    const char* kind;
};

class SqlErrorKindByCode : public ::testing::TestWithParam<CodeCase> {};

TEST_P(SqlErrorKindByCode, Kind)
{
    const CodeCase& c = GetParam();
    // The same text serves as driver text and database text, so a case does not depend on which of
    // the two is read.
    const QSqlError e(QString::fromLatin1(c.text), QString::fromLatin1(c.text), c.type, QString::fromLatin1(c.nativeCode));
    EXPECT_EQ(kindOf(e), c.kind);
    expectFormsAgree(e);
}

// SQLite's extended codes keep the primary code in the low byte: 517 is 2 * 256 + 5, a form of
// busy. 2067, 1555 and 275 all have low byte 19, the general constraint code, yet only the first
// two are unique violations, so the full code matters. SQLSTATEs must not be cut down this way:
// 22021 is 86 * 256 + 5 and 42501 is 166 * 256 + 5, and neither is busy.
const CodeCase kCodeCases[] = {
    {"SqliteBusy", "5", QSqlError::StatementError, "database is locked", "busy"},
    {"SqliteBusySnapshot", "517", QSqlError::StatementError, "database is locked", "busy"},
    {"SqliteLocked", "6", QSqlError::StatementError, "database table is locked", "busy"},
    {"SqliteFull", "13", QSqlError::StatementError, "database or disk is full", "storage_full"},
    {"SqliteUnique", "2067", QSqlError::StatementError, "UNIQUE constraint failed: k.name", "unique_violation"},
    {"SqlitePrimaryKey", "1555", QSqlError::StatementError, "UNIQUE constraint failed: k.id", "unique_violation"},
    {"SqliteCheck", "275", QSqlError::StatementError, "CHECK constraint failed", "other"},
    {"PostgresSerialization", "40001", QSqlError::StatementError, "could not serialize access", "serialization"},
    {"PostgresDeadlock", "40P01", QSqlError::StatementError, "deadlock detected", "deadlock"},
    {"PostgresLockTimeout", "55P03", QSqlError::StatementError, "canceling statement due to lock timeout", "busy"},
    {"PostgresUnique", "23505", QSqlError::StatementError, "duplicate key value", "unique_violation"},
    {"PostgresDiskFull", "53100", QSqlError::StatementError, "could not extend file: No space left on device",
     "storage_full"},
    {"PostgresConnectionFailure", "08006", QSqlError::ConnectionError, "connection failure", "connection_lost"},
    {"PostgresCannotConnect", "08001", QSqlError::ConnectionError, "could not connect", "connection_lost"},
    {"PostgresAdminShutdown", "57P01", QSqlError::StatementError, "terminating connection due to administrator "
     "command", "connection_lost"},
    {"PostgresCrashShutdown", "57P02", QSqlError::StatementError, "terminating connection because of crash",
     "connection_lost"},
    {"PostgresStarting", "57P03", QSqlError::ConnectionError, "the database system is starting up",
     "connection_lost"},
    {"LibpqLostWithoutState", "", QSqlError::StatementError, "server closed the connection unexpectedly",
     "connection_lost"},
    // Five digits whose low byte is SQLite's busy code: a SQLSTATE all the same, never busy.
    {"PostgresCharacterNotInRepertoire", "22021", QSqlError::StatementError, "invalid byte sequence", "other"},
    {"PostgresInsufficientPrivilege", "42501", QSqlError::StatementError, "permission denied", "other"},
    {"PostgresCardinality", "21000", QSqlError::StatementError, "more than one row returned", "other"},
    {"PostgresSyntax", "42601", QSqlError::StatementError, "syntax error", "other"},
};

// Names each test after its case, so a failure reads as Kind/SqliteBusy and not as a bare index.
INSTANTIATE_TEST_SUITE_P(Cases, SqlErrorKindByCode, ::testing::ValuesIn(kCodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A full PostgreSQL volume is refused as SQLite's is: the database volume's storage refusal.
TEST(SqlErrorKindByCode, DiskFullBecomesTheDatabaseStorageRefusal)
{
    resetDatabaseWriteStateForTesting();
    const QSqlError full(QStringLiteral("could not extend file \"base/1/2\": No space left on device"), QString(),
                         QSqlError::StatementError, QStringLiteral("53100"));
    // Only text is passed on, not the error object, so sqliteErrorText has to keep enough of the
    // error for a full disk to be recognised.
    const std::optional<StorageError> refusal = takeDatabaseStorageRefusal(sqliteErrorText(full), 500);
    ASSERT_TRUE(refusal.has_value()) << sqliteErrorText(full).toStdString();
    EXPECT_EQ(refusal->code.toStdString(), "storage_metadata_unavailable");
    EXPECT_EQ(refusal->volumeRole.toStdString(), "database");
    EXPECT_TRUE(refusal->retryable);
    EXPECT_TRUE(sqlErrorIndicatesStorageFailure(full));
    const QSqlError syntax(QStringLiteral("syntax error"), QString(), QSqlError::StatementError,
                           QStringLiteral("42601"));
    // The counterpart: an ordinary statement error must not be turned into a storage refusal.
    EXPECT_FALSE(takeDatabaseStorageRefusal(sqliteErrorText(syntax), 500).has_value());
    // Five digits whose low byte is SQLite's SQLITE_READONLY: no storage failure.
    const QSqlError cardinality(QStringLiteral("more than one row returned by a subquery"), QString(),
                                QSqlError::StatementError, QStringLiteral("21000"));
    // 21000 is 82 * 256 + 8, so reading it as an SQLite code would give 8 and a false storage
    // failure.
    EXPECT_FALSE(sqlErrorIndicatesStorageFailure(cardinality));
    const QSqlError sqliteFull(QStringLiteral("database or disk is full"), QString(), QSqlError::StatementError,
                               QStringLiteral("13"));
    // SQLite's own full-disk code 13 must give the same answer as PostgreSQL's 53100.
    EXPECT_TRUE(sqlErrorIndicatesStorageFailure(sqliteFull));
}

}  // namespace
