// The reset of a PostgreSQL connection the thread's next handle takes over: whatever the earlier handle left in the
// session (a held cursor, a setting, a temporary table, a session lock, a listener) is gone before the next handle
// reads, whether its first use is the read snapshot (whose BEGIN carries the reset) or anything else; a snapshot
// that does not commit leaves no undone reset behind; and a connection whose reset fails is closed, the handle
// reading on another.
#include "db/vyrn_db.h"
#include "db/vyrn_db_native.h"
#include "db/vyrn_db_point_read.h"
#include "db/vyrn_read_snapshot.h"

#include "support/postgres_suite.h"
#include "unit/db/postgresql/postgres_backend.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <gtest/gtest.h>

#include <optional>

namespace {

struct LeftState {
    const char* name;
    const char* leave;     // run by the earlier handle
    const char* check;     // read by the next handle
    const char* expected;  // what a fresh session reads
    bool atOnce;           // gone inside the snapshot already (a listener goes as its transaction commits)
    bool kept = false;     // left by a kept read (VyrnPointRead) instead of a statement of its own
};

const LeftState kLeftStates[] = {
    {"held cursor", "DECLARE earlier CURSOR WITH HOLD FOR SELECT 1", "SELECT count(*) FROM pg_cursors", "0", true},
    {"setting", "SET work_mem = '77MB'", "SHOW work_mem", "4MB", true},
    {"temporary table", "CREATE TEMPORARY TABLE scratch (x INTEGER)",
     "SELECT count(*) FROM pg_tables WHERE tablename = 'scratch'", "0", true},
    {"session lock", "SELECT pg_advisory_lock(4711)",
     "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND pid = pg_backend_pid()", "0", true},
    {"listener", "LISTEN earlier", "SELECT count(*) FROM pg_listening_channels()", "0", false},
    {"setting by a kept read", "SELECT set_config('work_mem', '77MB', false)", "SHOW work_mem", "4MB", true, true},
    {"session lock by a kept read", "SELECT pg_advisory_lock(4712)",
     "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND pid = pg_backend_pid()", "0", true, true},
};

enum class FirstUse { ReadSnapshot, Statement };

class DbPostgresConnectionReset : public zulvas_test::PostgresNodeFixture {
protected:
    static std::string scalar(const QSqlDatabase& db, const char* sql)
    {
        QSqlQuery q(db);
        return q.exec(QString::fromLatin1(sql)) && q.next() ? q.value(0).toString().toStdString()
                                                            : "error:" + q.lastError().text().toStdString();
    }

    // An earlier handle leaves `leave` behind on the connection it gives back; its backend.
    qint64 leaveBehind(const char* leave, bool kept = false)
    {
        VyrnDb db(cfg);
        EXPECT_TRUE(db.open());
        if (kept) {
            VyrnPointRead q(db.database(), leave);
            EXPECT_TRUE(q.next()) << leave << ": " << q.lastError().text().toStdString();
        } else {
            QSqlQuery q(db.database());
            EXPECT_TRUE(q.exec(QString::fromLatin1(leave))) << leave << ": " << q.lastError().text().toStdString();
        }
        return backendOf(db);
    }
};

TEST_F(DbPostgresConnectionReset, NothingAnEarlierHandleLeftReachesTheNextOne)
{
    for (const FirstUse use : {FirstUse::ReadSnapshot, FirstUse::Statement}) {
        for (const LeftState& s : kLeftStates) {
            SCOPED_TRACE(std::string(s.name) + (use == FirstUse::ReadSnapshot ? ", read snapshot first" : ""));
            const qint64 earlier = leaveBehind(s.leave, s.kept);
            ASSERT_GT(earlier, 0);
            VyrnDb db(cfg);
            ASSERT_TRUE(db.open());
            std::optional<VyrnReadSnapshot> snapshot;
            if (use == FirstUse::ReadSnapshot) {
                snapshot.emplace(db);
                EXPECT_EQ(vyrnPostgresTransactionState(db.database()), VyrnPostgresTransaction::Open);
                EXPECT_EQ(scalar(db.database(), "SHOW transaction_isolation"), "repeatable read");
            }
            EXPECT_EQ(backendOf(db), earlier) << "the connection is the earlier handle's";
            if (s.atOnce || !snapshot) {
                EXPECT_EQ(scalar(db.database(), s.check), s.expected);
            }
            snapshot.reset();
            EXPECT_EQ(scalar(db.database(), s.check), s.expected) << "after the snapshot's commit";
        }
    }
}

// The reset that went with the snapshot's BEGIN is part of its transaction: one rolled back undoes it, and the
// connection is reset again before the handle goes on with it.
TEST_F(DbPostgresConnectionReset, ASnapshotThatFailsLeavesTheConnectionReset)
{
    const qint64 earlier = leaveBehind("SET work_mem = '77MB'");
    VyrnDb db(cfg);
    ASSERT_TRUE(db.open());
    {
        VyrnReadSnapshot snapshot(db);
        const QSqlDatabase c = db.database();
        QSqlQuery q(c);
        EXPECT_FALSE(q.exec(QStringLiteral("SELECT 1/0")));
        EXPECT_EQ(vyrnPostgresTransactionState(c), VyrnPostgresTransaction::Failed);
    }
    EXPECT_EQ(backendOf(db), earlier);
    EXPECT_EQ(vyrnPostgresTransactionState(db.database()), VyrnPostgresTransaction::None);
    EXPECT_EQ(scalar(db.database(), "SHOW work_mem"), "4MB");
}

// A connection whose pending reset fails (its backend ended after the handle took it over) is closed: the handle's
// snapshot begins on a new connection, and the old backend serves nobody.
TEST_F(DbPostgresConnectionReset, AConnectionWhoseResetFailsIsClosedAndTheSnapshotBeginsOnAnother)
{
    const qint64 earlier = leaveBehind("SET work_mem = '77MB'");
    ASSERT_GT(earlier, 0);
    VyrnDb db(cfg);
    ASSERT_TRUE(db.open());
    QSqlQuery terminate(pg);
    ASSERT_TRUE(terminate.exec(QStringLiteral("SELECT pg_terminate_backend(%1, 5000)").arg(earlier)) &&
                terminate.next())
        << terminate.lastError().text().toStdString();
    ASSERT_TRUE(terminate.value(0).toBool());

    VyrnReadSnapshot snapshot(db);
    EXPECT_EQ(vyrnPostgresTransactionState(db.database()), VyrnPostgresTransaction::Open);
    EXPECT_EQ(scalar(db.database(), "SHOW transaction_read_only"), "on");
    EXPECT_EQ(scalar(db.database(), "SHOW work_mem"), "4MB");
    const qint64 now = backendOf(db);
    EXPECT_GT(now, 0);
    EXPECT_NE(now, earlier);
}

// The reset goes only where the earlier handle's statements may have left something: a handle that only read hands
// its connection on as it was, and the next one's snapshot begins without the reset.
TEST_F(DbPostgresConnectionReset, OnlyAConnectionAnEarlierHandleMayHaveChangedIsReset)
{
    struct Earlier {
        const char* name;
        const char* run;
        bool kept;
        bool reset;  // the next handle's snapshot carries the reset
    };
    const Earlier kEarlier[] = {
        {"a kept read", "SELECT count(*) FROM pg_class WHERE relname = 'pg_type'", true, false},
        {"a read of its own", "SELECT 1", false, false},
        {"a read snapshot", "BEGIN TRANSACTION ISOLATION LEVEL REPEATABLE READ READ ONLY", false, false},
        {"a setting", "SET work_mem = '77MB'", false, true},
        {"a setting by a kept read", "SELECT set_config('work_mem', '77MB', false)", true, true},
        {"a sequence moved", "SELECT nextval('pg_temp_seq_not_there')", false, true},
    };
    QSqlQuery logged(pg);
    ASSERT_TRUE(logged.exec(
        QStringLiteral("ALTER DATABASE \"%1\" SET log_min_duration_statement = 0").arg(databaseName())))
        << logged.lastError().text().toStdString();
    VyrnDb::releaseThreadConnections();
    {
        VyrnDb first(cfg);
        ASSERT_TRUE(first.open());
        ASSERT_GT(backendOf(first), 0);
    }
    for (const Earlier& e : kEarlier) {
        SCOPED_TRACE(e.name);
        qint64 earlier = -1;
        {
            VyrnDb db(cfg);
            ASSERT_TRUE(db.open());
            if (e.kept) {
                VyrnPointRead q(db.database(), e.run);
                EXPECT_TRUE(q.next()) << q.lastError().text().toStdString();
            } else {
                // A failed statement (the sequence that is not there) counts as what it would have done.
                QSqlQuery(db.database()).exec(QString::fromLatin1(e.run));
                if (vyrnPostgresTransactionState(db.database()) != VyrnPostgresTransaction::None)
                    QSqlQuery(db.database()).exec(QStringLiteral("ROLLBACK"));
            }
            earlier = backendOf(db);
        }
        const qsizetype from = cluster().serverLog().size();
        {
            VyrnDb db(cfg);
            ASSERT_TRUE(db.open());
            VyrnReadSnapshot snapshot(db);
            EXPECT_EQ(vyrnPostgresTransactionState(db.database()), VyrnPostgresTransaction::Open);
            EXPECT_EQ(backendOf(db), earlier) << "the connection is the earlier handle's";
            EXPECT_EQ(scalar(db.database(), "SHOW work_mem"), "4MB");
        }
        const QString log = cluster().serverLog().mid(from);
        EXPECT_TRUE(log.contains(QStringLiteral("BEGIN TRANSACTION ISOLATION LEVEL REPEATABLE READ READ ONLY")))
            << log.toStdString();
        EXPECT_EQ(log.contains(QStringLiteral("RESET ALL")), e.reset) << log.toStdString();
    }
}

}  // namespace

// Which statement texts may leave something in a PostgreSQL session beyond their transaction.
TEST(PostgresSessionStatements, AStatementCountsAsLeavingStateUnlessItOnlyReadsOrEndsATransaction)
{
    struct Case {
        const char* sql;
        bool leaves;
    };
    const Case kCases[] = {
        {"SELECT 1", false},
        {"  select id FROM auth_session WHERE token_hash=$1 ", false},
        {"WITH a AS (SELECT 1) SELECT * FROM a", false},
        {"SHOW work_mem", false},
        {"BEGIN TRANSACTION ISOLATION LEVEL REPEATABLE READ READ ONLY", false},
        {"COMMIT", false},
        {"ROLLBACK", false},
        {"SAVEPOINT s1", false},
        {"RELEASE SAVEPOINT s1", false},
        {"PREPARE qpsqlpstmt_1 AS SELECT 1", false},
        {"SET work_mem = '1MB'", true},
        {"SET LOCAL work_mem = '1MB'", true},
        {"RESET work_mem", true},
        {"SELECT set_config('work_mem', '1MB', false)", true},
        {"SELECT pg_advisory_lock(1)", true},
        {"SELECT pg_try_advisory_lock_shared(1)", true},
        {"SELECT nextval('s')", true},
        {"SELECT setval('s', 5)", true},
        {"SELECT * INTO copy_of FROM permission", true},
        {"WITH d AS (DELETE FROM t RETURNING 1) SELECT * FROM d", true},
        {"INSERT INTO t VALUES (1)", true},
        {"UPDATE t SET a = 1", true},
        {"DELETE FROM t", true},
        {"DECLARE c CURSOR WITH HOLD FOR SELECT 1", true},
        {"CREATE TEMPORARY TABLE scratch (x INTEGER)", true},
        {"LISTEN channel", true},
        {"DISCARD ALL", true},
        {"SET SESSION AUTHORIZATION DEFAULT", true},
        {"SELECT 1; SET work_mem = '1MB'", true},
        {"PREPARE TRANSACTION 'x'", true},
        {"", true},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(vyrnPostgresStatementLeavesSessionState(c.sql), c.leaves) << c.sql;
}
