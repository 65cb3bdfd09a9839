// The case-insensitive LIKE of the searches, run: every case's statement on a real SQLite database and on a real
// throw-away PostgreSQL database holding the same rows, with the patterns the searches bind (the keyword escaped
// with '\' for a plain substring, or put between '%' as it is). Both engines must give the same rows; a plain LIKE,
// which PostgreSQL does not fold, is shown to part them.
#include "db/vyrn_sql_forms.h"

#include "alerts/vyrn_supervision_service.h"
#include "audit/vyrn_audit.h"

#include "unit/db/postgresql/both_engines.h"

#include <QSqlQuery>
#include <QVariant>

#include <gtest/gtest.h>

#include <string>

using namespace zulvas_test;

namespace {

const char* const kSetup[] = {
    "CREATE TABLE item (id INTEGER PRIMARY KEY, name TEXT NOT NULL, alias TEXT)",
    "INSERT INTO item VALUES (1, 'Report', NULL)",
    "INSERT INTO item VALUES (2, 'report_2024', 'Q1')",
    "INSERT INTO item VALUES (3, 'REPORT%final', NULL)",
    "INSERT INTO item VALUES (4, 'rep\\ort', 'q1')",
    "INSERT INTO item VALUES (5, 'Äpfel', NULL)",
    "INSERT INTO item VALUES (6, 'äpfel', NULL)",
    "INSERT INTO item VALUES (7, 'r_port', NULL)",
};

enum class Pattern { Escaped, Supervision, Raw, Bound };

struct LikeCase {
    const char* name;
    const char* condition;  // after WHERE; one placeholder unless the pattern is a literal
    Pattern build;
    const char* keyword;
    const char* ids;        // the answer of both engines, "," between ids
};

QString boundPattern(const LikeCase& c)
{
    const QString keyword = QString::fromUtf8(c.keyword);
    switch (c.build) {
    case Pattern::Escaped:
        return likeContainsPattern(keyword);
    case Pattern::Supervision:
        return supervisionLikePattern(keyword);
    case Pattern::Raw:
        return QLatin1Char('%') + keyword + QLatin1Char('%');
    case Pattern::Bound:
        return keyword;
    }
    return keyword;
}

// The ids the condition selects on one connection, or the failure.
std::string ids(QSqlDatabase& db, const QString& condition, const QString& pattern, bool bind)
{
    QSqlQuery q(db);
    if (!vyrnPrepare(q, QStringLiteral("SELECT id FROM item WHERE ") + condition + QStringLiteral(" ORDER BY id")))
        return "prepare:" + q.lastError().text().toStdString();
    if (bind)
        q.addBindValue(pattern);
    if (!q.exec())
        return "exec:" + q.lastError().text().toStdString();
    std::string out;
    while (q.next())
        out += (out.empty() ? "" : ",") + q.value(0).toString().toStdString();
    return out;
}

class LikeParity : public BothEnginesFixture<::testing::TestWithParam<LikeCase>> {
protected:
    std::vector<const char*> setupStatements() const override { return {std::begin(kSetup), std::end(kSetup)}; }
};

TEST_P(LikeParity, SameRowsOnBothEngines)
{
    const LikeCase& c = GetParam();
    const QString condition = QString::fromUtf8(c.condition);
    const bool bind = condition.contains(QLatin1Char('?'));
    const QString pattern = boundPattern(c);
    EXPECT_EQ(ids(sqlite, condition, pattern, bind), c.ids) << "SQLite: " << c.condition;
    EXPECT_EQ(ids(pg, condition, pattern, bind), c.ids) << "PostgreSQL: " << c.condition;
}

const LikeCase kLikeCases[] = {
    // The keyword as a plain substring, its own '%', '_' and '\' escaped by '\' (the audit, user, node searches).
    {"EscapedFoldsAsciiCase", "{ilike(name, ?, '\\')}", Pattern::Escaped, "report", "1,2,3"},
    {"EscapedUpperKeyword", "{ilike(name, ?, '\\')}", Pattern::Escaped, "REPORT", "1,2,3"},
    {"EscapedPercentIsAPercent", "{ilike(name, ?, '\\')}", Pattern::Escaped, "report%", "3"},
    {"EscapedUnderscoreIsAnUnderscore", "{ilike(name, ?, '\\')}", Pattern::Escaped, "r_p", "7"},
    {"EscapedBackslashIsABackslash", "{ilike(name, ?, '\\')}", Pattern::Escaped, "p\\o", "4"},
    {"EscapedLeavesOtherLettersAlone", "{ilike(name, ?, '\\')}", Pattern::Escaped, "äpfel", "6"},
    {"EscapedInACoalesce", "{ilike(COALESCE(alias, ''), ?, '\\')}", Pattern::Escaped, "q1", "2,4"},
    {"EscapedInAConcatenation", "{ilike(name || '@' || COALESCE(alias, ''), ?, '\\')}", Pattern::Escaped, "T_2024@q",
     "2"},
    {"SupervisionPatternEscapes", "{ilike(name, ?, '\\')}", Pattern::Supervision, "REPORT%", "3"},
    {"SupervisionPatternBackslash", "{ilike(name, ?, '\\')}", Pattern::Supervision, "P\\O", "4"},
    // The keyword between '%' as it is, wildcards kept and no escape character (the task and approval searches).
    {"RawFoldsAsciiCase", "{ilike(name, ?)}", Pattern::Raw, "rEpOrT", "1,2,3"},
    {"RawUnderscoreIsAnyCharacter", "{ilike(name, ?)}", Pattern::Raw, "r_port", "1,2,3,7"},
    {"RawPercentIsAnything", "{ilike(name, ?)}", Pattern::Raw, "rep%final", "3"},
    {"RawBackslashIsItself", "{ilike(name, ?)}", Pattern::Raw, "p\\o", "4"},
    {"RawConcatenatedInTheStatement", "{ilike(name, '%' || ? || '%')}", Pattern::Bound, "REPORT_", "2,3"},
    // Literal patterns of the statements themselves.
    {"LiteralPrefixWithEscapes", "{ilike(name, 'report\\_%', '\\')}", Pattern::Bound, "", "2"},
    {"LiteralPrefixFoldsCase", "{ilike(name, 'REPORT%')}", Pattern::Bound, "", "1,2,3"},
};

INSTANTIATE_TEST_SUITE_P(Cases, LikeParity, ::testing::ValuesIn(kLikeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Why the form is needed: PostgreSQL's plain LIKE counts case, and takes '\' as its escape when none is named.
TEST_F(LikeParity, PlainLikePartsTheEngines)
{
    const struct {
        const char* condition;
        const char* keyword;
        const char* sqlite;
        const char* postgres;
    } cases[] = {
        {"name LIKE ? ESCAPE '\\'", "REPORT", "1,2,3", "3"},
        // '\o' is an escaped 'o' to PostgreSQL: "%po%".
        {"name LIKE ?", "p\\o", "4", "1,2,7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.condition);
        const QString keyword = QString::fromUtf8(c.keyword);
        const QString condition = QString::fromUtf8(c.condition);
        const QString pattern = condition.contains(QLatin1String("ESCAPE")) ? likeContainsPattern(keyword)
                                                                             : QStringLiteral("%%1%").arg(keyword);
        EXPECT_EQ(ids(sqlite, condition, pattern, true), c.sqlite);
        EXPECT_EQ(ids(pg, condition, pattern, true), c.postgres);
    }
}

// vyrnPrepare: the forms expanded for the query's own engine; a text it cannot expand reaches the driver as it
// stands, whose error names it.
TEST_F(LikeParity, PrepareExpandsForTheQuerysEngine)
{
    for (QSqlDatabase* db : {&sqlite, &pg}) {
        SCOPED_TRACE(db->driverName().toStdString());
        QSqlQuery q(*db);
        ASSERT_TRUE(vyrnPrepare(q, QStringLiteral("SELECT {max(1, 2)}")));
        ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
        ASSERT_TRUE(q.next());
        EXPECT_EQ(q.value(0).toInt(), 2);
        QSqlQuery bad(*db);
        EXPECT_FALSE(vyrnPrepare(bad, QStringLiteral("SELECT {today}")) && bad.exec());
        EXPECT_TRUE(bad.lastError().isValid());
    }
}

}  // namespace
