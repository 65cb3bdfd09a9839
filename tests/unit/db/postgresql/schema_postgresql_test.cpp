// sql/zulvas-postgresql.sql against sql/zulvas.sql: loaded into a throw-away PostgreSQL database and into SQLite,
// the two hold the same tables with the same columns in the same order (types, NOT NULL), the same named indexes
// and the same built-in rows; a second load over the complete database changes nothing, and ids can be copied.
#include "db/vyrn_db_schema.h"
#include "support/postgres_suite.h"

#include "zulvas_test_paths.h"

#include <QFile>
#include <QSqlQuery>
#include <QVariant>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

using namespace zulvas_test;

namespace {

QString readSource(const char* relative)
{
    QFile f(QStringLiteral(ZULVAS_SOURCE_DIR "/") + QLatin1String(relative));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Column lists as "name type [not null]", by table.
using Columns = std::map<std::string, std::vector<std::string>>;

std::string postgresType(const QString& sqliteType)
{
    static const std::map<QString, std::string> types{{QStringLiteral("INTEGER"), "bigint"},
                                                      {QStringLiteral("TEXT"), "text"},
                                                      {QStringLiteral("BLOB"), "bytea"},
                                                      {QStringLiteral("REAL"), "double precision"}};
    const auto it = types.find(sqliteType.toUpper());
    return it == types.end() ? "unmapped " + sqliteType.toStdString() : it->second;
}

std::vector<std::string> strings(QSqlQuery& q)
{
    std::vector<std::string> out;
    while (q.next())
        out.push_back(q.value(0).toString().toStdString());
    return out;
}

class SchemaPostgresql : public PostgresFixture<> {
protected:
    void SetUp() override
    {
        PostgresFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        sqlite = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("schema-sqlite"));
        sqlite.setDatabaseName(QStringLiteral(":memory:"));
        ASSERT_TRUE(sqlite.open());
        // The SQLite file runs statement by statement, cut at every semicolon (its own rule).
        const QString sqliteSchema = readSource("sql/zulvas.sql");
        ASSERT_FALSE(sqliteSchema.isEmpty());
        for (const QString& piece : sqliteSchema.split(QLatin1Char(';'))) {
            const QString statement = piece.trimmed();
            if (statement.isEmpty())
                continue;
            QSqlQuery q(sqlite);
            ASSERT_TRUE(q.exec(statement)) << q.lastError().text().toStdString() << "\n" << statement.toStdString();
        }
        // The figures table of the supervision log cache is made by the database layer on SQLite.
        QString err;
        ASSERT_TRUE(applySupervisionCacheCounts(sqlite, &err)) << err.toStdString();
        postgresSchema = readSource("sql/zulvas-postgresql.sql");
        ASSERT_FALSE(postgresSchema.isEmpty());
        QSqlQuery q(pg);
        ASSERT_TRUE(q.exec(postgresSchema)) << q.lastError().text().toStdString();
    }
    void TearDown() override
    {
        if (sqlite.isValid()) {
            sqlite.close();
            sqlite = QSqlDatabase();
            QSqlDatabase::removeDatabase(QStringLiteral("schema-sqlite"));
        }
        PostgresFixture::TearDown();
    }

    Columns sqliteColumns()
    {
        Columns out;
        QSqlQuery tables(sqlite);
        EXPECT_TRUE(tables.exec(QStringLiteral(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'")));
        for (const std::string& table : strings(tables)) {
            QSqlQuery q(sqlite);
            EXPECT_TRUE(q.exec(QStringLiteral("PRAGMA table_info(%1)").arg(QString::fromStdString(table))));
            while (q.next()) {
                // An INTEGER PRIMARY KEY is the rowid, never NULL, though SQLite does not mark it so.
                const bool notNull = q.value(3).toInt() != 0 || q.value(5).toInt() != 0;
                out[table].push_back(q.value(1).toString().toStdString() + " " + postgresType(q.value(2).toString()) +
                                     (notNull ? " not null" : ""));
            }
        }
        return out;
    }

    Columns postgresColumns()
    {
        Columns out;
        QSqlQuery q(pg);
        EXPECT_TRUE(q.exec(QStringLiteral("SELECT table_name, column_name, data_type, is_nullable FROM "
                                          "information_schema.columns WHERE table_schema = 'public' "
                                          "ORDER BY table_name, ordinal_position")));
        while (q.next())
            out[q.value(0).toString().toStdString()].push_back(
                q.value(1).toString().toStdString() + " " + q.value(2).toString().toStdString() +
                (q.value(3).toString() == QLatin1String("NO") ? " not null" : ""));
        return out;
    }

    std::set<std::string> sqliteIndexes()
    {
        QSqlQuery q(sqlite);
        EXPECT_TRUE(q.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL")));
        const std::vector<std::string> names = strings(q);
        return {names.begin(), names.end()};
    }

    // The indexes the file names, not those PostgreSQL makes for a key or a UNIQUE constraint.
    std::set<std::string> postgresIndexes()
    {
        QSqlQuery q(pg);
        EXPECT_TRUE(q.exec(QStringLiteral(
            "SELECT i.indexname FROM pg_indexes i WHERE i.schemaname = 'public' AND NOT EXISTS (SELECT 1 FROM "
            "pg_constraint c WHERE c.conindid = format('%I', i.indexname)::regclass)")));
        const std::vector<std::string> names = strings(q);
        return {names.begin(), names.end()};
    }

    std::string rowCount(QSqlDatabase& db, const char* table)
    {
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("SELECT count(*) FROM %1").arg(QLatin1String(table))) || !q.next())
            return "error";
        return q.value(0).toString().toStdString();
    }

    QSqlDatabase sqlite;
    QString postgresSchema;
};

TEST_F(SchemaPostgresql, SameTablesAndColumnsAsSqlite)
{
    const Columns want = sqliteColumns();
    const Columns got = postgresColumns();
    ASSERT_GT(want.size(), 100u);
    for (const auto& [table, columns] : want) {
        const auto it = got.find(table);
        if (it == got.end()) {
            ADD_FAILURE() << "missing on PostgreSQL: " << table;
            continue;
        }
        EXPECT_EQ(it->second, columns) << table;
    }
    for (const auto& [table, columns] : got)
        EXPECT_TRUE(want.count(table)) << "only on PostgreSQL: " << table;
}

TEST_F(SchemaPostgresql, SameIndexesAndBuiltInRows)
{
    EXPECT_EQ(postgresIndexes(), sqliteIndexes());
    QSqlQuery tables(sqlite);
    ASSERT_TRUE(tables.exec(QStringLiteral(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'")));
    for (const std::string& table : strings(tables))
        EXPECT_EQ(rowCount(pg, table.c_str()), rowCount(sqlite, table.c_str())) << table;
}

TEST_F(SchemaPostgresql, SecondLoadChangesNothing)
{
    const Columns before = postgresColumns();
    const std::string permissions = rowCount(pg, "permission");
    QSqlQuery q(pg);
    ASSERT_TRUE(q.exec(postgresSchema)) << q.lastError().text().toStdString();
    EXPECT_EQ(postgresColumns(), before);
    EXPECT_EQ(rowCount(pg, "permission"), permissions);
}

// A copied row keeps its id; once the sequence is moved past the copied ids, new rows are numbered after them.
TEST_F(SchemaPostgresql, IdentityColumnsTakeCopiedIds)
{
    QSqlQuery q(pg);
    ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO tenant_corp (id, corp_id, created_at, updated_at) VALUES "
                                      "(7, 'copied', 0, 0)")));
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT setval(pg_get_serial_sequence('tenant_corp', 'id'), 7)")));
    ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO tenant_corp (corp_id, created_at, updated_at) VALUES "
                                      "('new', 0, 0) RETURNING id")) &&
                q.next());
    EXPECT_EQ(q.value(0).toLongLong(), 8);
}

}  // namespace
