// The engine forms, run: every case's expanded statement on a real SQLite database and on a real throw-away
// PostgreSQL database holding the same rows, each against the answer expected of that engine. Where the answers
// differ, the table says so; the texts the expansion writes and refuses are checked without a database.
#include "db/vyrn_sql_forms.h"

#include "db/vyrn_sql_error.h"

#include "core/vyrn_common.h"

#include "unit/db/postgresql/both_engines.h"

#include <QDateTime>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace zulvas_test;

namespace {

// The same rows on both engines; the statements are plain SQL both accept.
const char* const kSetup[] = {
    "CREATE TABLE item (id INTEGER PRIMARY KEY, name TEXT NOT NULL, body TEXT, a INTEGER, b INTEGER)",
    R"(INSERT INTO item VALUES (1, 'Alpha', '{"k":"v1","n":{"x":"deep"},"list":["p","q"]}', 3, 7))",
    R"(INSERT INTO item VALUES (2, 'beta_x', '{"k":"v2","list":[]}', NULL, 2))",
    R"(INSERT INTO item VALUES (3, 'GAMMA%', '{"num":5,"list":["r"]}', 9, 1))",
    R"(INSERT INTO item VALUES (4, 'Äpfel', NULL, 4, 4))",
    R"(INSERT INTO item VALUES (5, 'a\b', '{"k":null}', 0, 0))",
};

// The table type behind SqlForms: one statement written with forms, and the answer each engine
// owes for it. run turns a case into a single text, so whatever a case means to check has to show
// in its rows, its failure or its follow-up read.
struct FormCase {
    const char* name;
    const char* statement;
    // Given to the query after prepare, under the placeholder's name with its colon, such as
    // {":floor", 5}. A number is written as a number and a text as a QString, since the value goes
    // to the driver with that type.
    std::vector<std::pair<const char*, QVariant>> binds;  // by name
    // Sent to the engine without expansion, so it has to be plain SQL that both take. Its rows
    // come after " / " behind the statement's own answer: an insert that returns nothing and a
    // check that reads Alpha give " / Alpha".
    const char* check;     // run after the statement when set
    // Empty text stands for a statement that ran and returned no rows.
    const char* sqlite;    // the rows ("|" between rows, "," between columns) or "error"
    // The SQLSTATE pins down the reason, so a statement refused for something else does not pass.
    // 23502 is PostgreSQL's not-null violation.
    const char* postgres;  // the same, or "error:<SQLSTATE>"
};

// NULL gets a word of its own because toString gives an empty string for it, the same as for an
// empty text. A truth value keeps the driver's type: PostgreSQL's comparison prints "true" where
// SQLite's prints "1", hence the two answers of TotalIsAFloatAndZeroOverNoRows.
std::string cell(const QVariant& v)
{
    return v.isNull() ? std::string("NULL") : v.toString().toStdString();
}

// Reads an executed query to its end: the rows (1, p) and (1, q) come out as "1,p|1,q". Nothing is
// sorted here, so the order of the rows is part of the answer.
std::string rows(QSqlQuery& q)
{
    std::string out;
    // A flag is needed because the text can still be empty after the first row: an empty cell
    // followed by x has to give "|x", and a test for empty text would lose the bar.
    bool first = true;
    while (q.next()) {
        out += first ? "" : "|";
        first = false;
        for (int i = 0; i < q.record().count(); ++i)
            out += (i ? "," : "") + cell(q.value(i));
    }
    return out;
}

// The answer of one case on one connection that holds the rows.
std::string run(QSqlDatabase& db, const FormCase& c)
{
    QString err;
    // The connection decides the dialect, so one case text becomes two statements. An empty result
    // counts as a refusal. The prefixes "expansion:", "prepare:" and "check:" stand in no expected
    // answer, so such a failure shows its reason in the mismatch.
    const QString sql = vyrnSql(db, QString::fromUtf8(c.statement), &err);
    if (sql.isEmpty())
        return "expansion:" + err.toStdString();
    QSqlQuery q(db);
    // Kept apart from "error", so that a form which expands to bad syntax cannot pass for a
    // refusal that a case expects when the statement runs.
    if (!q.prepare(sql))
        return "prepare:" + q.lastError().text().toStdString();
    // Binding has to follow prepare, because preparing a QSqlQuery drops the values bound to it
    // before.
    for (const auto& [name, value] : c.binds)
        q.bindValue(QString::fromLatin1(name), value);
    std::string out;
    if (!q.exec()) {
        // With no state the answer is the bare "error"; otherwise the state is added, as in
        // "error:23502".
        const QString state = vyrnSqlState(q.lastError());
        out = state.isEmpty() ? "error" : "error:" + state.toStdString();
    } else {
        out = rows(q);
    }
    // Runs after a failed statement too: InsertOrIgnoreNotNullDiffers expects "error:23502 / 0",
    // where the 0 shows that the refused insert left no row. On PostgreSQL this works only outside
    // an open transaction, which would refuse the read after the error.
    if (c.check) {
        QSqlQuery check(db);
        if (!check.exec(QString::fromUtf8(c.check)))
            return "check:" + check.lastError().text().toStdString();
        out += " / " + rows(check);
    }
    return out;
}

// The insert cases count on starting from the five rows of kSetup. InsertOrIgnoreFromSelect offers
// the ids 4, 5 and 6, of which 6 is new, and expects 6 rows; the row 7 that
// InsertOrIgnoreReturning adds would make it 7 if it were still there.
class SqlForms : public BothEnginesFixture<::testing::TestWithParam<FormCase>> {
protected:
    // Keeps the order of kSetup, where the table comes before its rows. The pointers lead to
    // string literals, so the vector may outlive this call.
    std::vector<const char*> setupStatements() const override { return {std::begin(kSetup), std::end(kSetup)}; }
};

// Both answers are checked with EXPECT, so a wrong one from SQLite does not hide PostgreSQL's.
TEST_P(SqlForms, AnswerOnBothEngines)
{
    const FormCase& c = GetParam();
    EXPECT_EQ(run(sqlite, c), c.sqlite) << "SQLite: " << c.statement;
    EXPECT_EQ(run(pg, c), c.postgres) << "PostgreSQL: " << c.statement;
}

// The answers follow from kSetup. {total(a)} is 3 + 9 + 4 + 0 = 16 without the NULL, and 16 / 32 =
// 0.5 shows that it is no integer division. {max(a, b)} over (3, 7), (NULL, 2) and (9, 1) gives 7,
// NULL and 9. JsonFieldText ends in three NULLs for three reasons: row 3 has no k, row 4 has no
// body and row 5 holds a JSON null. In CappedSum the largest 64-bit integer is added to itself and
// the sum stays there.
const FormCase kFormCases[] = {
    {"JsonFieldText", "SELECT {json_field(body, 'k')} FROM item ORDER BY id", {}, nullptr,
     "v1|v2|NULL|NULL|NULL", "v1|v2|NULL|NULL|NULL"},
    {"JsonFieldNested", "SELECT id FROM item WHERE {json_field(body, 'n.x')} = 'deep'", {}, nullptr, "1", "1"},
    {"JsonFieldNumberReadsAsText", "SELECT {json_field(body, 'num')} FROM item WHERE id = 3", {}, nullptr, "5", "5"},
    {"JsonFieldBound", "SELECT id FROM item WHERE {json_field(body, 'k')} = :k", {{":k", QStringLiteral("v2")}},
     nullptr, "2", "2"},
    {"JsonPickKeepsANumber", "SELECT {json_pick(body, 'num')} FROM item WHERE id = 3", {}, nullptr,
     "{\"num\":5}", "{\"num\": 5}"},
    {"JsonElements",
     "SELECT i.id, e.value FROM item i, {json_elements({json_field(i.body, 'list')}, e)} ORDER BY i.id, e.value",
     {}, nullptr, "1,p|1,q|3,r", "1,p|1,q|3,r"},
    {"JsonElementsInExists",
     "SELECT id FROM item i WHERE EXISTS (SELECT 1 FROM {json_elements({json_field(i.body, 'list')}, e)} "
     "WHERE e.value = :v) ORDER BY id",
     {{":v", QStringLiteral("q")}}, nullptr, "1", "1"},
    {"IlikeFoldsAsciiCase", "SELECT name FROM item WHERE {ilike(name, 'a%')} ORDER BY id", {}, nullptr,
     "Alpha|a\\b", "Alpha|a\\b"},
    {"IlikeUnderscoreIsOneCharacter", "SELECT name FROM item WHERE {ilike(name, 'BETA_X')}", {}, nullptr, "beta_x",
     "beta_x"},
    {"IlikeHasNoEscapeCharacter", "SELECT name FROM item WHERE {ilike(name, 'A\\B')}", {}, nullptr, "a\\b", "a\\b"},
    {"IlikeWithEscape", "SELECT name FROM item WHERE {ilike(name, 'gamma\\%', '\\')}", {}, nullptr, "GAMMA%",
     "GAMMA%"},
    {"IlikeLeavesOtherLettersAlone", "SELECT name FROM item WHERE {ilike(name, 'äpfel')}", {}, nullptr, "", ""},
    {"IlikeBound", "SELECT id FROM item WHERE {ilike(name, :p)} ORDER BY id", {{":p", QStringLiteral("%A%")}},
     nullptr, "1|2|3|5", "1|2|3|5"},
    {"MaxOfTwoIsNullWithANull", "SELECT {max(a, b)} FROM item ORDER BY id", {}, nullptr, "7|NULL|9|4|0",
     "7|NULL|9|4|0"},
    {"MinOfTwoIsNullWithANull", "SELECT {min(a, b)} FROM item ORDER BY id", {}, nullptr, "3|NULL|1|4|0",
     "3|NULL|1|4|0"},
    {"MaxWithANamedPlaceholder", "SELECT {max(a, :floor)} FROM item WHERE id IN (1, 3) ORDER BY id",
     {{":floor", 5}}, nullptr, "5|9", "5|9"},
    {"MinOfTextAndAPlaceholder", "SELECT {min(name, :n)} FROM item WHERE id IN (1, 2) ORDER BY id",
     {{":n", QStringLiteral("Beta")}}, nullptr, "Alpha|Beta", "Alpha|Beta"},
    {"MaxInWhere", "SELECT id FROM item WHERE {max(a, b)} >= 7 ORDER BY id", {}, nullptr, "1|3", "1|3"},
    {"AllDigits", "SELECT CASE WHEN 1 = 1 AND {all_digits(k)} THEN 1 ELSE 0 END FROM (SELECT 1 AS n, '0042' AS k UNION ALL "
     "SELECT 2, '' UNION ALL SELECT 3, NULL UNION ALL SELECT 4, '12a' UNION ALL SELECT 5, ' 12' UNION ALL "
     "SELECT 6, '٣' UNION ALL SELECT 7, '7') AS v ORDER BY n", {}, nullptr, "1|0|0|0|0|0|1", "1|0|0|0|0|0|1"},
    {"GlobCountsCase", "SELECT name FROM item WHERE {glob(name, 'a*')} ORDER BY id", {}, nullptr, "a\\b",
     "a\\b"},
    {"GlobOneCharacterAndSets", "SELECT name FROM item WHERE {glob(name, '[AB]?pha')} OR {glob(name, 'GAMMA[^a-z]')} "
     "ORDER BY id", {}, nullptr, "Alpha|GAMMA%", "Alpha|GAMMA%"},
    {"GlobTakesRegexCharactersAsThemselves", "SELECT name FROM item WHERE {glob(name, '*_x')} OR "
     "{glob(name, 'a\\*')} OR {glob(name, 'Alph.')} ORDER BY id", {}, nullptr, "beta_x|a\\b", "beta_x|a\\b"},
    {"GlobIsTheWholeText", "SELECT count(*) FROM item WHERE {glob(name, 'lph')} OR NOT {glob(name, '*')}", {},
     nullptr, "0", "0"},
    {"TotalIsAFloatAndZeroOverNoRows", "SELECT {total(a)} = 16, {total(a)} / 32 FROM item UNION ALL "
     "SELECT {total(a)} = 0, {total(a)} / 32 FROM item WHERE id > 9", {}, nullptr, "1,0.5|1,0", "true,0.5|true,0"},
    {"CappedSumIsAnIntegerAtMostTheLargest", "SELECT {capped_sum(a)}, {capped_sum(CASE WHEN id < 3 THEN "
     "9223372036854775807 ELSE 0 END)} FROM item UNION ALL SELECT {capped_sum(a)}, 0 FROM item WHERE id > 9", {},
     nullptr, "16,9223372036854775807|0,0", "16,9223372036854775807|0,0"},
    {"GroupConcatJoinsByComma", "SELECT length({group_concat(name)}), {group_concat(a, '+')} FROM item WHERE id IN "
     "(1, 2)", {}, nullptr, "12,3", "12,3"},
    {"GroupConcatDistinctAndOverNoRows", "SELECT length({group_concat(DISTINCT n)}) FROM (SELECT 'x' AS n UNION ALL "
     "SELECT 'x' UNION ALL SELECT 'y') AS v UNION ALL SELECT length({group_concat(name)}) FROM item WHERE id > 9", {},
     nullptr, "3|NULL", "3|NULL"},
    {"ZeroblobBound", "SELECT length({zeroblob(:n)}), length({zeroblob(0)})", {{":n", 3}}, nullptr, "3,0", "3,0"},
    {"JsonSetKeepsTheValuesType", "SELECT {json_field({json_set(body, 'k', 7)}, 'k')}, "
     "{json_field({json_set(body, 'k', name)}, 'k')}, {json_field({json_set(body, 'k', a)}, 'n.x')}, "
     "{json_set('{}', 'k', a + 1)} FROM item WHERE id = 1", {}, nullptr, "7,Alpha,deep,{\"k\":4}",
     "7,Alpha,deep,{\"k\": 4}"},
    {"InsertOrIgnoreKeepsTheRow", "{insert_or_ignore} INTO item (id, name) VALUES (1, 'other')", {},
     "SELECT name FROM item WHERE id = 1", " / Alpha", " / Alpha"},
    {"InsertOrIgnoreInsertsANewRow", "{insert_or_ignore} INTO item (id, name) VALUES (6, 'new');", {},
     "SELECT name FROM item WHERE id = 6", " / new", " / new"},
    {"InsertOrIgnoreReturning", "{insert_or_ignore} INTO item (id, name) VALUES (7, 'seven') RETURNING id", {},
     nullptr, "7", "7"},
    {"InsertOrIgnoreReturningNothingOnConflict",
     "{insert_or_ignore} INTO item (id, name) VALUES (2, 'two') RETURNING id", {}, nullptr, "", ""},
    {"InsertOrIgnoreFromSelect", "{insert_or_ignore} INTO item (id, name) SELECT id + 3, name FROM item WHERE "
     "id <= 3", {}, "SELECT count(*) FROM item", " / 6", " / 6"},
    // Where the engines part: SQLite's OR IGNORE also skips a row that breaks NOT NULL, PostgreSQL refuses it.
    {"InsertOrIgnoreNotNullDiffers", "{insert_or_ignore} INTO item (id, name) VALUES (8, NULL)", {},
     "SELECT count(*) FROM item WHERE id = 8", " / 0", "error:23502 / 0"},
};

// The case's name becomes part of the test's name, so gtest needs it to be unique in the table and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SqlForms, ::testing::ValuesIn(kFormCases),
                         [](const auto& info) { return std::string(info.param.name); });

using SqlFormsNow = PostgresFixture<>;

// The statement's time, as whole seconds of the clock, an integer on both engines; on PostgreSQL the statement's
// own time, not its transaction's start.
TEST_F(SqlFormsNow, IsTheStatementsTimeInWholeSeconds)
{
    // A connection name of its own leaves Qt's default connection alone; the same name is needed
    // again for the removal below.
    QSqlDatabase sqlite = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("now-sqlite"));
    sqlite.setDatabaseName(QStringLiteral(":memory:"));
    ASSERT_TRUE(sqlite.open());
    // Each engine is asked for its own name of the type, because toLongLong alone would also take
    // a fraction or a text of digits.
    struct Engine {
        QSqlDatabase* db;
        const char* typeQuery;
        const char* type;
    } engines[] = {{&sqlite, "SELECT typeof({now})", "integer"}, {&pg, "SELECT pg_typeof({now})::text", "bigint"}};
    for (const Engine& e : engines) {
        SCOPED_TRACE(e.db->driverName().toStdString());
        // This reading and the one after the query bracket the statement. All three are whole
        // seconds, so {now} has to round down: at 100.9 a value rounded to 101 would lie past an
        // after of 100. The server has to run on the same clock as the test.
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        QSqlQuery q(*e.db);
        ASSERT_TRUE(q.exec(vyrnSql(*e.db, QStringLiteral("SELECT {now}")))) << q.lastError().text().toStdString();
        ASSERT_TRUE(q.next());
        const qint64 now = q.value(0).toLongLong();
        const qint64 after = QDateTime::currentSecsSinceEpoch();
        EXPECT_GE(now, before);
        EXPECT_LE(now, after);
        // The type query holds {now} as well, so it needs the expansion just as the first one did.
        ASSERT_TRUE(q.exec(vyrnSql(*e.db, QString::fromLatin1(e.typeQuery))));
        ASSERT_TRUE(q.next());
        EXPECT_EQ(q.value(0).toString().toStdString(), e.type);
    }
    sqlite.close();
    // Qt wants no handle left when a connection is removed. The queries ended with the loop body
    // and this assignment lets go of the last handle. The first entry of engines points to this
    // variable, so it must not be used from here on.
    sqlite = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("now-sqlite"));

    QSqlQuery q(pg);
    // PostgreSQL's now() stands still at the start of the transaction, so an open transaction is
    // what sets it apart from the statement's time.
    ASSERT_TRUE(q.exec(QStringLiteral("BEGIN")));
    // Longer than a second, so the whole seconds differ whatever the fraction at the start: 10.0
    // to 11.2 gives 1, and 10.9 to 12.1 gives 2.
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT pg_sleep(1.2)")));
    ASSERT_TRUE(q.exec(vyrnSql(pg, QStringLiteral("SELECT {now} - CAST(FLOOR(EXTRACT(EPOCH FROM now())) AS BIGINT)"))));
    ASSERT_TRUE(q.next());
    // A {now} built on the transaction's start would give 0. There is no upper limit, since a slow
    // machine may take longer than the sleep.
    EXPECT_GE(q.value(0).toLongLong(), 1);
    ASSERT_TRUE(q.exec(QStringLiteral("ROLLBACK")));
}

// The writer lock: a second write transaction waits for the first, and one that may not wait is refused with the
// busy kind, as SQLite's second BEGIN IMMEDIATE is.
using SqlFormsWriter = PostgresFixture<>;

// Runs on two sessions but one thread: the second is refused while the first holds the lock, gets
// it once the first commits, and holds it while the first reads. No step may wait for a later one,
// or the test would hang.
TEST_F(SqlFormsWriter, OneWriteTransactionAtATime)
{
    // A session does not wait for a lock that it holds itself, so the conflict takes a second
    // connection.
    QSqlDatabase second = openConnection();
    ASSERT_TRUE(second.isOpen());
    QSqlError error;
    ASSERT_TRUE(vyrnExecWriteBegin(pg, &error)) << error.text().toStdString();
    // Without a limit the next call would wait for good, because the commit that frees the lock
    // comes later on this same thread. Set outside a transaction, the limit belongs to the session
    // and outlasts the rollback.
    ASSERT_TRUE(QSqlQuery(second).exec(QStringLiteral("SET lock_timeout = '100ms'")));
    ASSERT_FALSE(vyrnExecWriteBegin(second, &error));
    EXPECT_EQ(vyrnSqlErrorKind(error), VyrnSqlErrorKind::Busy) << error.text().toStdString();
    // Callers that ask through this function have to recognise PostgreSQL's lock timeout as well,
    // although its name speaks of SQLite.
    EXPECT_TRUE(isSqliteBusyError(error));
    // The refused transaction was rolled back: the connection takes the next statement.
    QSqlQuery probe(second);
    // Once a statement has failed inside a transaction, PostgreSQL refuses further ones until the
    // transaction ends, so even this constant read would fail if it had been left open.
    ASSERT_TRUE(probe.exec(QStringLiteral("SELECT 1"))) << probe.lastError().text().toStdString();
    ASSERT_TRUE(QSqlQuery(pg).exec(QStringLiteral("COMMIT")));
    // The limit of 100 ms is still set on this session; the call succeeds because the commit above
    // has freed the lock.
    ASSERT_TRUE(vyrnExecWriteBegin(second, &error)) << error.text().toStdString();
    // Readers never wait for the writer.
    QSqlQuery read(pg);
    ASSERT_TRUE(read.exec(QStringLiteral("SELECT 1")));
    ASSERT_TRUE(QSqlQuery(second).exec(QStringLiteral("COMMIT")));
}

// The texts the expansion writes, on each engine, without a database.
struct TextCase {
    const char* name;
    const char* sql;
    const char* sqlite;    // the expansion, or "!" and a part of the refusal
    const char* postgres;
};

// Needs no connection, because the expansion takes the engine as a plain value.
class SqlFormsText : public ::testing::TestWithParam<TextCase> {};

// A refusal is marked with a leading "!", so that one string can carry either outcome to
// expectExpansion.
std::string expanded(VyrnSqlEngine engine, const char* sql)
{
    QString out;
    QString err;
    if (!vyrnExpandSqlForms(engine, QString::fromUtf8(sql), &out, &err))
        return "!" + err.toStdString();
    return out.toStdString();
}

// A refusal is not compared in full: it has to open with sql_form_failed: and hold the part after
// the "!", so "!max takes 2" accepts other words around it. A failed ASSERT leaves just this
// helper, and the caller goes on to the second engine.
void expectExpansion(const std::string& got, const std::string& want)
{
    // Searching backwards from position 0 can match at the first character alone, so this asks
    // whether want begins with "!".
    if (want.rfind('!', 0) == 0) {
        ASSERT_EQ(got.rfind("!sql_form_failed:", 0), 0u) << got;
        EXPECT_NE(got.find(want.substr(1)), std::string::npos) << got;
    } else {
        EXPECT_EQ(got, want);
    }
}

TEST_P(SqlFormsText, Expansion)
{
    const TextCase& c = GetParam();
    expectExpansion(expanded(VyrnSqlEngine::Sqlite, c.sql), c.sqlite);
    expectExpansion(expanded(VyrnSqlEngine::Postgresql, c.sql), c.postgres);
}

// Accepted texts are compared to the letter, spaces included: {indexed_by(idx_t_b)} leaves two
// spaces behind on PostgreSQL. In NumberedPlaceholders the bare ? gets the number after the
// highest one, so ?2, ?1 and ? become $2, $1 and $3, while MinNamesEachArgumentOnce has no
// numbered one and keeps its ?. PostgreSQL's MAX skips a NULL, so count(v) = 2 is what makes the
// result NULL when one of the two arguments is, as SQLite's MAX(a, b) does.
const TextCase kTextCases[] = {
    {"NoForms", "SELECT a FROM t WHERE b = ?", "SELECT a FROM t WHERE b = ?", "SELECT a FROM t WHERE b = ?"},
    {"BracesInStringsAndNamesStay", R"(SELECT '{now}', "{x}" FROM t -- {now}
WHERE c = '{"a":1}' /* {max(a, b)} */)",
     R"(SELECT '{now}', "{x}" FROM t -- {now}
WHERE c = '{"a":1}' /* {max(a, b)} */)",
     R"(SELECT '{now}', "{x}" FROM t -- {now}
WHERE c = '{"a":1}' /* {max(a, b)} */)"},
    {"DoubledQuoteInString", "SELECT 'it''s {now}', {now}", "SELECT 'it''s {now}', CAST(strftime('%s','now') AS INTEGER)",
     "SELECT 'it''s {now}', CAST(FLOOR(EXTRACT(EPOCH FROM statement_timestamp())) AS BIGINT)"},
    {"ConflictClauseBeforeReturning", "{insert_or_ignore} INTO t (a) VALUES ('returning') RETURNING a;",
     "INSERT OR IGNORE INTO t (a) VALUES ('returning') RETURNING a;",
     "INSERT INTO t (a) VALUES ('returning')  ON CONFLICT DO NOTHING RETURNING a;"},
    {"ConflictClauseBeforeTheSemicolon", "{insert_or_ignore} INTO t (a) SELECT returning_x FROM u ; ",
     "INSERT OR IGNORE INTO t (a) SELECT returning_x FROM u ; ",
     "INSERT INTO t (a) SELECT returning_x FROM u ON CONFLICT DO NOTHING  ; "},
    {"ConflictClauseBeforeATrailingComment", "{insert_or_ignore} INTO t (a) VALUES ('x'); -- one row\n",
     "INSERT OR IGNORE INTO t (a) VALUES ('x'); -- one row\n",
     "INSERT INTO t (a) VALUES ('x') ON CONFLICT DO NOTHING ; -- one row\n"},
    {"MaxArgumentsWithCommasInside", "SELECT {max(coalesce(a, 0), f(b, 'x,y'))}",
     "SELECT MAX(coalesce(a, 0), f(b, 'x,y'))",
     "SELECT (SELECT CASE WHEN count(v) = 2 THEN MAX(v) END FROM (VALUES (coalesce(a, 0)), (f(b, 'x,y'))) AS "
     "vyrn_pair(v))"},
    {"MinNamesEachArgumentOnce", "SELECT {min(a, ?)}", "SELECT MIN(a, ?)",
     "SELECT (SELECT CASE WHEN count(v) = 2 THEN MIN(v) END FROM (VALUES (a), (?)) AS vyrn_pair(v))"},
    {"NestedForms", "SELECT {max({json_field(d, 'n')}, 'm')}", "SELECT MAX(json_extract(d, '$.n'), 'm')",
     "SELECT (SELECT CASE WHEN count(v) = 2 THEN MAX(v) END FROM (VALUES (((d)::jsonb #>> '{n}')), ('m')) AS "
     "vyrn_pair(v))"},
    {"AllDigitsKeepsSqlitesIndexText", "SELECT 1 WHERE {all_digits(subject_key)}",
     "SELECT 1 WHERE IFNULL(subject_key,'') GLOB '[0-9]*' AND NOT IFNULL(subject_key,'') GLOB '*[^0-9]*'",
     "SELECT 1 WHERE COALESCE(subject_key,'') ~ '^[0-9]+$'"},
    {"GlobPatternIsALiteral", "SELECT {glob(a, b)}", "!quoted pattern", "!quoted pattern"},
    {"GlobBracketsClose", "SELECT {glob(a, '[ab')}", "!closed brackets", "!closed brackets"},
    {"NumberedPlaceholders", "SELECT a FROM t WHERE b = ?2 AND c = ?1 AND d = ? AND e = '?3' AND f = ?1",
     "SELECT a FROM t WHERE b = ?2 AND c = ?1 AND d = ? AND e = '?3' AND f = ?1",
     "SELECT a FROM t WHERE b = $2 AND c = $1 AND d = $3 AND e = '?3' AND f = $1"},
    {"IndexedByOnSqliteOnly", "SELECT a FROM t {indexed_by(idx_t_b)} WHERE b = ?",
     "SELECT a FROM t INDEXED BY idx_t_b WHERE b = ?", "SELECT a FROM t  WHERE b = ?"},
    {"JsonPickKeepsOneField", "SELECT {json_pick(d, 'scanId')} FROM t",
     "SELECT json_object('scanId', json_extract(d, '$.scanId')) FROM t",
     "SELECT CAST(jsonb_build_object('scanId', (d)::jsonb -> 'scanId') AS TEXT) FROM t"},
    {"JsonPickTakesOneName", "SELECT {json_pick(d, 'a.b')}", "!one quoted field name", "!one quoted field name"},
    {"IndexedByTakesAName", "SELECT a FROM t {indexed_by('x')}", "!index name", "!index name"},
    {"UnindexedIsAPlusOnSqliteOnly", "SELECT a FROM t WHERE {unindexed(t.b)}='E' AND c = ?",
     "SELECT a FROM t WHERE +t.b='E' AND c = ?", "SELECT a FROM t WHERE t.b='E' AND c = ?"},
    {"SqlitesOwnNowIsTheNowForm", "UPDATE t SET a = CAST(strftime('%s','now') AS INTEGER)",
     "UPDATE t SET a = CAST(strftime('%s','now') AS INTEGER)",
     "UPDATE t SET a = CAST(FLOOR(EXTRACT(EPOCH FROM statement_timestamp())) AS BIGINT)"},
    {"GroupConcatSeparator", "SELECT {group_concat(x, ';')}, {group_concat(DISTINCT t.y)}",
     "SELECT GROUP_CONCAT(x, ';'), GROUP_CONCAT(DISTINCT t.y)",
     "SELECT string_agg(CAST(x AS TEXT), ';'), string_agg(DISTINCT CAST(t.y AS TEXT), ',')"},
    {"GroupConcatDistinctTakesNoSeparator", "SELECT {group_concat(DISTINCT x, ';')}", "!takes no separator",
     "!takes no separator"},
    {"GroupConcatInAnOrder", "SELECT {group_concat(h, ';', first_at, kind)} FROM (SELECT 1) AS s",
     "SELECT GROUP_CONCAT(h, ';') FROM (SELECT 1) AS s",
     "SELECT string_agg(CAST(h AS TEXT), ';' ORDER BY first_at, kind) FROM (SELECT 1) AS s"},
    {"JsonValid", "SELECT CASE WHEN {json_valid(d)} THEN 1 END",
     "SELECT CASE WHEN json_valid(d) THEN 1 END",
     "SELECT CASE WHEN ((d) ~ '^\\s*(\\{.*\\}|\\[.*\\])\\s*$') THEN 1 END"},
    {"JsonArrayAt", "SELECT {json_array_at(p.scope, 'a.b')}",
     "SELECT CASE WHEN json_type(p.scope, '$.a.b')='array' THEN json_extract(p.scope, '$.a.b') END",
     "SELECT (CASE WHEN jsonb_typeof((p.scope)::jsonb #> '{a,b}')='array' THEN (p.scope)::jsonb #>> '{a,b}' END)"},
    {"JsonArrayAtPathIsNames", "SELECT {json_array_at(d, '$.a')}", "!quoted path", "!quoted path"},
    {"UnknownForm", "SELECT {today}", "!unknown form \"today\"", "!unknown form \"today\""},
    {"NowTakesNoArguments", "SELECT {now()}", "!now takes 0", "!now takes 0"},
    {"MaxTakesTwo", "SELECT {max(a)}", "!max takes 2", "!max takes 2"},
    {"EmptyArgument", "SELECT {max(a, )}", "!empty argument", "!empty argument"},
    {"JsonPathMustBeNames", "SELECT {json_field(body, '$.a')}", "!quoted path", "!quoted path"},
    {"JsonPathUnquoted", "SELECT {json_field(body, a)}", "!quoted path", "!quoted path"},
    {"JsonElementsAlias", "SELECT 1 FROM {json_elements(body, 'e')}", "!plain alias", "!plain alias"},
    {"JsonRows", "SELECT r.key FROM {json_rows(:map, r)} ORDER BY r.key",
     "SELECT r.key FROM json_each(:map) AS r ORDER BY r.key",
     "SELECT r.key FROM (SELECT vyrn_row.value, vyrn_row.ordinality - 1 AS key FROM "
     "jsonb_array_elements(CAST(:map AS jsonb)) WITH ORDINALITY AS vyrn_row(value, ordinality)) AS r ORDER BY r.key"},
    {"JsonRowsAlias", "SELECT 1 FROM {json_rows(body, r.x)}", "!plain alias", "!plain alias"},
    {"OrderedJoin", "SELECT 1 FROM a {ordered_join} b ON b.id=a.b_id", "SELECT 1 FROM a CROSS JOIN b ON b.id=a.b_id",
     "SELECT 1 FROM a JOIN b ON b.id=a.b_id"},
    {"InsertOrIgnoreOnce", "{insert_or_ignore} INTO t SELECT 1; {insert_or_ignore} INTO t SELECT 2",
     "!stands once", "!stands once"},
    {"UnclosedArguments", "SELECT {max(a, b}", "!do not close", "!do not close"},
    {"UnclosedBrace", "SELECT {now", "!opens no form", "!opens no form"},
    {"LoneBrace", "SELECT { FROM t", "!opens no form", "!opens no form"},
};

// The prefix Cases is used for SqlForms too; gtest keeps the two apart by the fixture's name.
INSTANTIATE_TEST_SUITE_P(Cases, SqlFormsText, ::testing::ValuesIn(kTextCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
