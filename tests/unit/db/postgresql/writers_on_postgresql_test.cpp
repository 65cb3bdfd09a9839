// The writers that begin their own transaction, on PostgreSQL: each holds the writer lock (the transaction-scoped
// advisory lock every write transaction takes first) for as long as its transaction is open, and what it wrote
// is there once it commits. The write group's shared transaction, the antivirus write run and the pruning of the
// content lifecycle history, which earlier began with SQLite's own statement.
#include "db/vyrn_db_write_group.h"
#include "retention/vyrn_retention_service.h"
#include "security/vyrn_antivirus_internal.h"

#include "core/vyrn_common.h"
#include "support/postgres_suite.h"
#include "zulvas_test_paths.h"

#include <QFile>
#include <QSqlQuery>
#include <QVariant>

#include <gtest/gtest.h>

using namespace zulvas_test;

namespace {

// Whether the connection's session holds the writer lock.
bool holdsWriterLock(const QSqlDatabase& db)
{
    QSqlQuery q(db);
    const QString sql = QStringLiteral(
        "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND pid = pg_backend_pid() AND granted AND "
        "((classid::bigint << 32) | objid::bigint) = %1").arg(kVyrnWriterLockKey);
    return q.exec(sql) && q.next() && q.value(0).toInt() == 1;
}

class WritersOnPostgresql : public PostgresFixture<> {
protected:
    void SetUp() override
    {
        PostgresFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(QSqlQuery(pg).exec(QStringLiteral("CREATE TABLE note (id BIGINT PRIMARY KEY, body TEXT)")));
    }
    qint64 notes(const QSqlDatabase& db) { return count(db, "SELECT count(*) FROM note"); }
    static qint64 count(const QSqlDatabase& db, const char* sql)
    {
        QSqlQuery q(db);
        return q.exec(QString::fromLatin1(sql)) && q.next() ? q.value(0).toLongLong() : -1;
    }
};

TEST_F(WritersOnPostgresql, AWriteGroupBatchIsOneTransactionUnderTheWriterLock)
{
    QSqlDatabase other = openConnection();
    VyrnWriteGroup::Job first;
    VyrnWriteGroup::Job second;
    int lockedWrites = 0;
    qint64 seenByOther = -1;
    const auto write = [&](qint64 id) {
        return [&, id](QSqlDatabase db, QString* err) {
            lockedWrites += holdsWriterLock(db) && VyrnWriteGroup::insideTransaction(db) ? 1 : 0;
            QSqlQuery q(db);
            q.prepare(QStringLiteral("INSERT INTO note VALUES (?, 'x')"));
            q.addBindValue(id);
            if (!q.exec()) {
                *err = q.lastError().text();
                return false;
            }
            seenByOther = notes(other);
            return true;
        };
    };
    first.work = write(1);
    second.work = write(2);
    VyrnWriteGroup::runInOneTransaction(pg, {&first, &second});
    EXPECT_TRUE(first.ok) << first.err.toStdString();
    EXPECT_TRUE(second.ok) << second.err.toStdString();
    EXPECT_EQ(lockedWrites, 2);
    // Not committed before the batch ends; both committed together after it.
    EXPECT_EQ(seenByOther, 0);
    EXPECT_EQ(notes(other), 2);
    EXPECT_FALSE(holdsWriterLock(pg));
}

TEST_F(WritersOnPostgresql, AnAntivirusWriteRunHoldsTheWriterLockUntilItCommits)
{
    QSqlDatabase other = openConnection();
    {
        vyrn_antivirus::ScanWriteRun run(pg);
        ASSERT_TRUE(run.open());
        EXPECT_TRUE(holdsWriterLock(pg));
        ASSERT_TRUE(QSqlQuery(pg).exec(QStringLiteral("INSERT INTO note VALUES (1, 'scan')")));
        EXPECT_EQ(notes(other), 0);
        QString err;
        ASSERT_TRUE(run.commit(&err)) << err.toStdString();
        EXPECT_FALSE(holdsWriterLock(pg));
    }
    EXPECT_EQ(notes(other), 1);

    // Inside the caller's transaction it is a savepoint: undone with it when dropped, the caller's writes kept.
    ASSERT_TRUE(vyrnExecWriteBegin(pg, nullptr));
    ASSERT_TRUE(QSqlQuery(pg).exec(QStringLiteral("INSERT INTO note VALUES (2, 'caller')")));
    {
        vyrn_antivirus::ScanWriteRun run(pg);
        ASSERT_TRUE(run.open());
        ASSERT_TRUE(QSqlQuery(pg).exec(QStringLiteral("INSERT INTO note VALUES (3, 'dropped')")));
    }
    ASSERT_TRUE(QSqlQuery(pg).exec(QStringLiteral("COMMIT")));
    EXPECT_EQ(count(other, "SELECT count(*) FROM note WHERE id = 2"), 1);
    EXPECT_EQ(count(other, "SELECT count(*) FROM note WHERE id = 3"), 0);
}

// The finished plans and scans beyond the newest hundred of a scope go; PostgreSQL's own vacuum takes the space
// back, so none of SQLite's page statements run.
TEST_F(WritersOnPostgresql, ContentLifecycleHistoryIsPrunedWithoutSqlitesVacuum)
{
    QFile schema(QStringLiteral(ZULVAS_SOURCE_DIR "/sql/zulvas-postgresql.sql"));
    ASSERT_TRUE(schema.open(QIODevice::ReadOnly));
    QSqlQuery load(pg);
    ASSERT_TRUE(load.exec(QString::fromUtf8(schema.readAll()))) << load.lastError().text().toStdString();
    QSqlQuery fill(pg);
    ASSERT_TRUE(fill.exec(QStringLiteral(
        "INSERT INTO maintenance_cleanup_plan (plan_id, job_key, origin, state, created_at, updated_at) "
        "SELECT 'CLP' || g, 'content_lifecycle:tenant:0', 'manual', CASE WHEN g = 1 THEN 'ready' ELSE 'completed' "
        "END, 1, 1 FROM generate_series(1, 130) AS g")))
        << fill.lastError().text().toStdString();

    VyrnConfig config;
    VyrnRetentionService service(config, pg);
    QString err;
    ASSERT_TRUE(service.pruneContentLifecycleHistory(&err)) << err.toStdString();
    EXPECT_EQ(count(pg, "SELECT count(*) FROM maintenance_cleanup_plan WHERE state = 'completed'"), 100);
    // The oldest finished ones went; the unfinished one stays whatever its age.
    EXPECT_EQ(count(pg, "SELECT min(id) FROM maintenance_cleanup_plan WHERE state = 'completed'"), 31);
    EXPECT_EQ(count(pg, "SELECT count(*) FROM maintenance_cleanup_plan WHERE state = 'ready'"), 1);
    EXPECT_FALSE(holdsWriterLock(pg));
}

}  // namespace
