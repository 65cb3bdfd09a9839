// The JSON and aggregate forms the log, audit, ledger, provenance and file-policy reads are written with, run on a
// real SQLite database and a throw-away PostgreSQL database holding the same rows: each case's statement must give
// the same answer on both. The rows hold the texts those reads meet: a JSON text that is not one, a field that is
// not an array, rows whose physical order is not the order asked for.
#include "db/vyrn_sql_forms.h"

#include "unit/db/postgresql/both_engines.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

#include <gtest/gtest.h>

#include <string>

using namespace zulvas_test;

namespace {

const char* const kFormRows[] = {
    "CREATE TABLE ev (id INTEGER PRIMARY KEY, kind TEXT NOT NULL, details TEXT)",
    "INSERT INTO ev VALUES (1, 'object_storage.delivery_done', '{\"jobId\":\"J1\",\"provider\":\"p1\"}')",
    "INSERT INTO ev VALUES (2, 'object_storage.delivery_done', 'not json')",
    "INSERT INTO ev VALUES (3, 'object_storage.delivery_failed', '{\"jobId\":\"J1\"}')",
    "INSERT INTO ev VALUES (4, 'object_storage.delivery_done', '')",
    "INSERT INTO ev VALUES (5, 'task.created', '{\"jobId\":\"J1\"}')",
    "INSERT INTO ev VALUES (6, 'object_storage.delivery_done', NULL)",
    "INSERT INTO ev VALUES (7, 'object_storage.delivery_done', '{\"jobId\":\"J2\"}')",
    "CREATE TABLE scope (id INTEGER PRIMARY KEY, doc TEXT)",
    "INSERT INTO scope VALUES (1, '{\"fileNames\":[\"Report.PDF\",\"b.txt\"],\"libraryFileIds\":[\"L1\"]}')",
    "INSERT INTO scope VALUES (2, '{\"fileNames\":\"report.pdf\"}')",
    "INSERT INTO scope VALUES (3, 'report.pdf')",
    "INSERT INTO scope VALUES (4, '{}')",
    "INSERT INTO scope VALUES (5, '{\"fileNames\":[\"a.txt\"],\"libraryFileIds\":[\"L1\",\"L2\"]}')",
    // Inserted out of the order the joins ask for.
    "CREATE TABLE part (id INTEGER PRIMARY KEY, owner INTEGER NOT NULL, h TEXT NOT NULL)",
    "INSERT INTO part VALUES (30, 1, 'CC')",
    "INSERT INTO part VALUES (10, 1, 'AA')",
    "INSERT INTO part VALUES (20, 1, 'BB')",
    "INSERT INTO part VALUES (40, 2, 'DD')",
    "CREATE TABLE change (id INTEGER PRIMARY KEY, actor INTEGER NOT NULL, target INTEGER NOT NULL, "
    "kind TEXT NOT NULL, at INTEGER NOT NULL)",
    "INSERT INTO change VALUES (1, 7, 8, 'role', 300)",
    "INSERT INTO change VALUES (2, 7, 8, 'create', 100)",
    "INSERT INTO change VALUES (3, 7, 8, 'role', 400)",
    "INSERT INTO change VALUES (4, 7, 8, 'password', 200)",
    "INSERT INTO change VALUES (5, 7, 9, 'status', 100)",
    "INSERT INTO change VALUES (6, 7, 9, 'create', 100)",
    "CREATE TABLE step (id INTEGER PRIMARY KEY, step_key TEXT NOT NULL, status TEXT NOT NULL, provider TEXT, "
    "reason TEXT)",
    "INSERT INTO step VALUES (1, 'crypto', 'done', 'xqm', NULL)",
    "INSERT INTO step VALUES (2, 'crypto', 'failed', 'xqm', 'key_missing')",
    "INSERT INTO step VALUES (3, 'crypto', 'done', NULL, 'key_missing')",
    "INSERT INTO step VALUES (4, 'scan', 'active', NULL, NULL)",
};

struct FormCase {
    const char* name;
    const char* sql;     // the answer's rows joined by ';', a row's columns by '|'
    const char* bound;   // a text bound to the one placeholder, or nullptr
    const char* answer;  // of both engines
};

const FormCase kFormCases[] = {
    // The delivery events of a job, as the task log filter finds them: a details text that is not JSON (or none)
    // is passed over rather than failing the statement.
    {"JobIdOfDeliveryEvents",
     "SELECT id FROM ev WHERE {glob(kind, 'object_storage.delivery_*')} AND CASE WHEN {json_valid(details)} "
     "THEN {json_field(details, 'jobId')} END=? ORDER BY id",
     "J1", "1;3"},
    // The provider diagnostics: a field of valid JSON, '' for anything else.
    {"FieldOrEmptyOfValidJson",
     "SELECT id, CASE WHEN {json_valid(details)} THEN COALESCE({json_field(details, 'provider')}, '') ELSE '' END "
     "FROM ev WHERE id<=4 ORDER BY id",
     nullptr, "1|p1;2|;3|;4|"},
    // The file policy search: a scope's list only when the scope is JSON and the field an array.
    {"ElementsOfTheArrayInAScope",
     "SELECT p.id FROM scope p WHERE EXISTS (SELECT 1 FROM {json_elements(COALESCE(CASE WHEN {json_valid(p.doc)} "
     "THEN {json_array_at(p.doc, 'fileNames')} END, '[]'), j)} WHERE lower(j.value) LIKE lower(?)) ORDER BY p.id",
     "%report%", "1"},
    {"CountOfTheArrayInAScope",
     "SELECT p.id, (SELECT COUNT(*) FROM {json_elements(COALESCE(CASE WHEN {json_valid(p.doc)} THEN "
     "{json_array_at(p.doc, 'libraryFileIds')} END, '[]'), j)}) FROM scope p ORDER BY p.id",
     nullptr, "1|1;2|0;3|0;4|0;5|2"},
    // The supervision log's page: ids bound as one JSON array.
    {"IdsOfABoundArray",
     "SELECT id FROM part WHERE id IN (SELECT CAST(e.value AS BIGINT) FROM {json_elements(?, e)}) ORDER BY id",
     "[40,10,99]", "10;40"},
    // The archive records and the clone's pairs: rows of a bound array of arrays, a part cast to the number it
    // names, another read as text (JSON null as NULL), in the array's order from position 0.
    {"RowsOfABoundArrayWithTheirPositions",
     "SELECT r.key, p.h, r.value->>1 FROM {json_rows(?, r)} JOIN part p ON p.id=CAST(r.value->>0 AS BIGINT) "
     "ORDER BY r.key",
     "[[30,\"c\"],[99,\"x\"],[10,null],[20,\"b\"]]", "0|CC|c;2|AA|;3|BB|b"},
    // The log export's hashes of a task's files, in file order.
    {"JoinedInTheOrderOfAnOrderedSubquery",
     "SELECT o.owner, (SELECT {group_concat(h, ';', part_id)} FROM (SELECT LOWER(x.h) AS h, x.id AS part_id "
     "FROM part x WHERE x.owner=o.owner AND x.id<=? ORDER BY x.id) AS hashes) FROM (SELECT DISTINCT owner FROM part) "
     "AS o WHERE 1=1 ORDER BY o.owner",
     "35", "1|aa;bb;cc;2|"},
    // The account provenance pairs: each pair's kinds in the order they first happened.
    {"KindsInTheOrderTheyFirstHappened",
     "SELECT actor, target, {group_concat(kind, ',', first_at, kind)}, MAX(last_at) FROM (SELECT actor, target, "
     "kind, MIN(at) AS first_at, MAX(at) AS last_at FROM change GROUP BY actor, target, kind "
     "ORDER BY first_at, kind) AS kinds_first_seen GROUP BY actor, target ORDER BY actor, target",
     nullptr, "7|8|create,password,role|400;7|9|create,status|100"},
    // The task ledger's security steps: counts of a status and the distinct providers.
    {"CountsOfAStatusAndDistinctValues",
     "SELECT step_key, COUNT(*), SUM(CASE WHEN status='done' THEN 1 ELSE 0 END), "
     "SUM(CASE WHEN status='active' THEN 1 ELSE 0 END), COALESCE({group_concat(DISTINCT provider)}, ''), "
     "COALESCE({group_concat(DISTINCT reason)}, '') FROM step WHERE id<=? GROUP BY step_key ORDER BY step_key",
     "4", "crypto|3|2|0|xqm|key_missing;scan|1|0|1||"},
};

std::string formAnswerOf(QSqlDatabase& db, const FormCase& c)
{
    QSqlQuery q(db);
    if (!vyrnPrepare(q, QString::fromUtf8(c.sql)))
        return "prepare: " + q.lastError().text().toStdString();
    if (c.bound)
        q.addBindValue(QString::fromUtf8(c.bound));
    if (!q.exec())
        return "exec: " + q.lastError().text().toStdString();
    std::string out;
    bool first = true;
    while (q.next()) {
        out += first ? "" : ";";
        first = false;
        const int columns = q.record().count();
        for (int i = 0; i < columns; ++i)
            out += (i ? "|" : "") + q.value(i).toString().toStdString();
    }
    return out;
}

class JsonAndAggregateForms : public BothEnginesFixture<::testing::TestWithParam<FormCase>> {
protected:
    std::vector<const char*> setupStatements() const override { return {std::begin(kFormRows), std::end(kFormRows)}; }
};

TEST_P(JsonAndAggregateForms, BothEnginesGiveTheSameAnswer)
{
    const FormCase& c = GetParam();
    EXPECT_EQ(formAnswerOf(sqlite, c), c.answer) << "SQLite";
    EXPECT_EQ(formAnswerOf(pg, c), c.answer) << "PostgreSQL";
}

INSTANTIATE_TEST_SUITE_P(Reads, JsonAndAggregateForms, ::testing::ValuesIn(kFormCases),
                         [](const ::testing::TestParamInfo<FormCase>& info) { return std::string(info.param.name); });

}  // namespace
