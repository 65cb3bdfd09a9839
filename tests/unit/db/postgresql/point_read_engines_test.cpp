// Point reads and row statements on both engines: the same statement text gives the same answers (columns as their
// types, NULL as NULL, bytes as bytes), the same error kinds and the same counts of changed rows on SQLite and on
// PostgreSQL, and on PostgreSQL a text is prepared on the server once per connection, also across the handles of
// one thread that take the connection over.
#include "db/vyrn_db.h"
#include "db/vyrn_db_point_read.h"
#include "db/vyrn_row_statements.h"
#include "db/vyrn_sql_error.h"

#include "support/postgres_suite.h"
#include "unit/db/postgresql/postgres_backend.h"

#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace zulvas_test;

namespace {

enum class ReadEngine { Sqlite, Postgresql };

struct ReadCase {
    const char* name;
    const char* sql;
    std::vector<QVariant> binds;  // by position from 1; a null QString binds NULL
    const char* columns;          // how each column is read: 't' text, 'n' number, 'b' bytes
    const char* rows;             // "|" between rows, "," between columns; a NULL column reads "NULL"
};

class DbPointReadEngines : public PostgresFixture<> {
protected:
    void SetUp() override
    {
        PostgresFixture<>::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(dir.isValid());
        sqliteConfig.dbPath = dir.filePath(QStringLiteral("points.db"));
        pgConfig.dbPath = QStringLiteral("/nonexistent/zulvas.db");  // never opened on this engine
        pgConfig.database.engine = QStringLiteral("postgresql");
        pgConfig.database.postgresql.connection = cluster().connectionString(databaseName());
        for (ReadEngine e : {ReadEngine::Sqlite, ReadEngine::Postgresql}) {
            VyrnDb db(config(e));
            ASSERT_TRUE(db.open());
            const char* bytes = e == ReadEngine::Sqlite ? "BLOB" : "BYTEA";
            for (const QString& sql :
                 {QStringLiteral("CREATE TABLE item (id BIGINT PRIMARY KEY, name TEXT UNIQUE, n BIGINT, data %1)")
                      .arg(QLatin1String(bytes)),
                  QStringLiteral("INSERT INTO item (id, name, n) VALUES (1, 'alpha', 7), (2, NULL, NULL), "
                                 "(3, 'Grüße', -5)")}) {
                QSqlQuery q(db.database());
                ASSERT_TRUE(q.exec(sql)) << q.lastError().text().toStdString();
            }
            QSqlQuery q(db.database());
            ASSERT_TRUE(q.prepare(QStringLiteral("UPDATE item SET data = ? WHERE id = 1")));
            q.addBindValue(QByteArray("\x00\x01\xff", 3));
            ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
        }
    }

    void TearDown() override
    {
        VyrnDb::releaseThreadConnections();
        PostgresFixture<>::TearDown();
    }

    const VyrnConfig& config(ReadEngine e) const { return e == ReadEngine::Sqlite ? sqliteConfig : pgConfig; }

    // The rows of one read, each column read as `columns` says.
    static std::string rows(VyrnPointRead& q, const char* columns)
    {
        std::string out;
        bool first = true;
        while (q.next()) {
            out += first ? "" : "|";
            first = false;
            for (int c = 0; columns[c]; ++c) {
                out += c ? "," : "";
                if (q.isNull(c))
                    out += "NULL";
                else if (columns[c] == 'n')
                    out += std::to_string(q.int64(c));
                else if (columns[c] == 'b')
                    out += q.blob(c).toHex().toStdString() + "/" + std::to_string(q.byteCount(c));
                else
                    out += q.utf8(c).toByteArray().toStdString();
            }
        }
        if (q.failed())
            out += "error:" + std::string(vyrnSqlErrorKindName(vyrnSqlErrorKind(q.lastError())));
        return out;
    }

    static void bindAll(VyrnPointRead& q, const std::vector<QVariant>& binds)
    {
        for (size_t i = 0; i < binds.size(); ++i) {
            const QVariant& v = binds[i];
            const int position = int(i) + 1;
            if (v.typeId() == QMetaType::QString)
                q.bind(position, v.toString());
            else if (v.typeId() == QMetaType::QByteArray)
                q.bind(position, v.toByteArray());
            else if (!v.isValid())
                q.bindNull(position);
            else
                q.bind(position, v.toLongLong());
        }
    }

    QTemporaryDir dir;
    VyrnConfig sqliteConfig;
    VyrnConfig pgConfig;
};

const ReadCase kReadCases[] = {
    {"TextAndNumber", "SELECT name, n FROM item WHERE id = ?", {1}, "tn", "alpha,7"},
    {"NullColumns", "SELECT name, n, data FROM item WHERE id = ?", {2}, "tnb", "NULL,NULL,NULL"},
    {"Utf8Text", "SELECT name FROM item WHERE n < ?", {0}, "t", "Grüße"},
    {"Bytes", "SELECT data FROM item WHERE id = 1", {}, "b", "0001ff/3"},
    {"BoundBytes", "SELECT id FROM item WHERE data = ?", {QByteArray("\x00\x01\xff", 3)}, "n", "1"},
    {"NullStringBindsNull", "SELECT id FROM item WHERE name IS NOT DISTINCT FROM ?", {QString()}, "n", "2"},
    {"EmptyStringIsNotNull", "SELECT count(*) FROM item WHERE name = ?", {QString(QLatin1String(""))}, "n", "0"},
    {"NumberedPlaceholders", "SELECT id FROM item WHERE n = ?1 OR id = ?2 ORDER BY id", {7, 3}, "n", "1|3"},
    {"NoRow", "SELECT id FROM item WHERE id = ?", {99}, "n", ""},
    {"Forms", "SELECT CASE WHEN {now} > 0 THEN {max(n, 9)} END FROM item WHERE id = 1", {}, "n", "9"},
    {"UniqueViolation", "INSERT INTO item (id, name) VALUES (?, 'alpha')", {4}, "", "error:unique_violation"},
};

class DbPointReadCases : public DbPointReadEngines, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(DbPointReadCases, AnswerAlikeOnBothEngines)
{
    const ReadCase& c = GetParam();
    std::string answers[2];
    for (ReadEngine e : {ReadEngine::Sqlite, ReadEngine::Postgresql}) {
        VyrnDb db(config(e));
        ASSERT_TRUE(db.open());
        VyrnPointRead q(db.database(), c.sql);
        ASSERT_TRUE(q.isPrepared()) << q.lastError().text().toStdString();
        bindAll(q, c.binds);
        answers[e == ReadEngine::Sqlite ? 0 : 1] = rows(q, c.columns);
    }
    EXPECT_EQ(answers[0], c.rows) << "SQLite: " << c.sql;
    EXPECT_EQ(answers[1], c.rows) << "PostgreSQL: " << c.sql;
}

INSTANTIATE_TEST_SUITE_P(Cases, DbPointReadCases, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Rebinding after a read starts the statement over, and a kept statement is handed on with no binding left.
TEST_F(DbPointReadEngines, RebindingStartsOverAndTheNextUseStartsUnbound)
{
    for (ReadEngine e : {ReadEngine::Sqlite, ReadEngine::Postgresql}) {
        SCOPED_TRACE(e == ReadEngine::Sqlite ? "SQLite" : "PostgreSQL");
        VyrnDb db(config(e));
        ASSERT_TRUE(db.open());
        static const char kSql[] = "SELECT count(*) FROM item WHERE id = ? OR CAST(? AS BIGINT) IS NULL";
        {
            VyrnPointRead q(db.database(), kSql);
            q.bind(1, 1);
            q.bind(2, 0);
            ASSERT_TRUE(q.next());
            EXPECT_EQ(q.int64(0), 1);
            q.bind(1, 3);
            ASSERT_TRUE(q.next());
            EXPECT_EQ(q.int64(0), 1);
        }
        VyrnPointRead again(db.database(), kSql);
        ASSERT_TRUE(again.next()) << again.lastError().text().toStdString();
        EXPECT_EQ(again.int64(0), 3);  // both parameters NULL
    }
}

// The rows a write changed, as the row statements count them: an exact write fails when a row is missing.
TEST_F(DbPointReadEngines, ChangedRowsAreCountedAlike)
{
    for (ReadEngine e : {ReadEngine::Sqlite, ReadEngine::Postgresql}) {
        SCOPED_TRACE(e == ReadEngine::Sqlite ? "SQLite" : "PostgreSQL");
        VyrnDb db(config(e));
        ASSERT_TRUE(db.open());
        {
            VyrnPointRead q(db.database(), "UPDATE item SET n = n + 1 WHERE n IS NOT NULL");
            EXPECT_FALSE(q.next());
            EXPECT_FALSE(q.failed()) << q.lastError().text().toStdString();
            EXPECT_EQ(q.changedRows(), 2);
        }
        const VyrnRowStatements inserts("INSERT INTO item (id, name) VALUES", "(?, ?)",
                                        " ON CONFLICT DO NOTHING");
        const std::vector<std::pair<qint64, QString>> fresh = {
            {10, QStringLiteral("ten")}, {11, QStringLiteral("eleven")}, {12, QStringLiteral("twelve")}};
        auto bind = [&](const std::vector<std::pair<qint64, QString>>& rows) {
            return [&rows](VyrnPointRead& q, int position, qsizetype i) {
                q.bind(++position, rows[size_t(i)].first);
                q.bind(++position, rows[size_t(i)].second);
                return position;
            };
        };
        qsizetype written = 0;
        QSqlError error;
        EXPECT_TRUE(inserts.write(db.database(), qsizetype(fresh.size()), true, bind(fresh),
                                  [&](qsizetype, qsizetype rows) { written += rows; }, &error))
            << error.text().toStdString();
        EXPECT_EQ(written, 3);
        // The same rows again change nothing, which an exact write refuses.
        EXPECT_FALSE(inserts.write(db.database(), qsizetype(fresh.size()), true, bind(fresh),
                                   [](qsizetype, qsizetype) {}, &error));
        EXPECT_TRUE(inserts.write(db.database(), qsizetype(fresh.size()), false, bind(fresh),
                                  [](qsizetype, qsizetype) {}, &error))
            << error.text().toStdString();
    }
}

// On PostgreSQL the statement is prepared on the server once for the connection: the thread's next handle takes the
// connection over with its statement still prepared, and reads it without preparing it again.
TEST_F(DbPointReadEngines, PostgresqlPreparesATextOncePerConnection)
{
    static const char kSql[] = "SELECT name FROM item WHERE id = ?";
    auto prepared = [](const VyrnDb& db) {
        QSqlQuery q(db.database());
        return q.exec(QStringLiteral("SELECT count(*) FROM pg_prepared_statements WHERE statement LIKE "
                                     "'%SELECT name FROM item WHERE id = $1%'")) &&
                       q.next()
                   ? q.value(0).toInt()
                   : -1;
    };
    qint64 backend = 0;
    {
        VyrnDb db(pgConfig);
        ASSERT_TRUE(db.open());
        backend = backendOf(db);
        VyrnPointRead q(db.database(), kSql);
        q.bind(1, 1);
        ASSERT_TRUE(q.next());
        EXPECT_EQ(q.text(0), QStringLiteral("alpha"));
        EXPECT_EQ(prepared(db), 1);
        EXPECT_EQ(VyrnPointRead::keptStatementCountForTesting(db.database()), 1);
    }
    VyrnDb db(pgConfig);
    ASSERT_TRUE(db.open());
    ASSERT_EQ(backendOf(db), backend);
    for (qint64 id : {3, 1}) {
        VyrnPointRead q(db.database(), kSql);
        q.bind(1, id);
        ASSERT_TRUE(q.next()) << q.lastError().text().toStdString();
        EXPECT_EQ(q.text(0), id == 1 ? QStringLiteral("alpha") : QStringLiteral("Grüße"));
    }
    EXPECT_EQ(prepared(db), 1);
    EXPECT_EQ(VyrnPointRead::keptStatementCountForTesting(db.database()), 1);
}

}  // namespace
