// Reading the user list filter from a body and turning it into a bound SQL condition.
#include "org/vyrn_user_list_filter.h"
#include "support/test_json.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

namespace {

using zulvas_test::json;

// Covers the two halves of the user list filter: reading a JSON body into a VyrnUserFilter, and
// rendering such a filter as a condition with placeholders plus a list of values to bind. The
// parser is driven by a table of bodies, while the SQL test fills the filter by hand and so does
// not depend on the parser. The values must stand in the same order as the placeholders.
TEST(UserListFilter, ParseTable)
{
    // A member that is present wins even when blank: kw "" hides keyword "bob", while a null kw
    // lets it through, trimmed. The deptCode " sales/east " is trimmed, its slash becomes an
    // underscore and dept_ goes in front, but an explicit department id beats it. A department
    // alone implies the department scope, and an explicit global scope drops the id.
    struct Case {
        const char* body;
        const char* err;  // "" on success
        const char* keyword;
        const char* status;
        const char* scope;
        const char* department;
    } cases[] = {
        {"{}", "", "", "normal", "global", ""},
        {R"({"statusFilter":"Active"})", "bad_user_status_filter", "", "", "", ""},
        {R"({"statusFilter":"  "})", "", "", "normal", "global", ""},
        {R"({"statusFilter":"deleted","effectiveStatus":"active"})", "", "", "deleted", "global", ""},
        {R"({"effectiveStatus":"disabled"})", "", "", "disabled", "global", ""},
        {R"({"kw":"","keyword":"bob"})", "", "", "normal", "global", ""},
        {R"({"kw":null,"keyword":" bob "})", "", "bob", "normal", "global", ""},
        {R"({"statusFilter":1})", "bad_user_filter_field:statusFilter", "", "", "", ""},
        {R"({"scope":true,"kw":3})", "bad_user_filter_field:kw", "", "", "", ""},
        {R"({"deptCode":" sales/east "})", "", "", "normal", "department", "dept_sales_east"},
        {R"({"deptCode":"x","department_id":"dept_real"})", "", "", "normal", "department", "dept_real"},
        {R"({"departmentId":"dept_a","scope":"global"})", "", "", "normal", "global", ""},
        {R"({"scope":"department"})", "missing_user_filter_department", "", "", "", ""},
        {R"({"scope":"tree","departmentId":"d"})", "bad_user_filter_scope", "", "", "", ""},
        {R"({"role":7,"pageRow":"x"})", "", "", "normal", "global", ""},
    };
    for (const Case& c : cases) {
        VyrnUserFilter filter;
        // Has two uses: a refused body must leave this text in place, and an accepted one must
        // replace it, even with an empty keyword.
        filter.keyword = QStringLiteral("untouched");
        // An accepted body has to clear an old error, because the expected text is then empty.
        QString err = QStringLiteral("stale");
        const bool ok = parseUserFilter(json(c.body), &filter, &err);
        EXPECT_EQ(ok, *c.err == 0) << c.body;
        EXPECT_EQ(err.toStdString(), c.err) << c.body;
        if (!ok) {
            EXPECT_EQ(filter.keyword, QStringLiteral("untouched")) << c.body;
            continue;
        }
        EXPECT_EQ(filter.keyword.toStdString(), c.keyword) << c.body;
        EXPECT_EQ(filter.statusFilter.toStdString(), c.status) << c.body;
        EXPECT_EQ(filter.scope.toStdString(), c.scope) << c.body;
        EXPECT_EQ(filter.departmentId.toStdString(), c.department) << c.body;
        EXPECT_EQ(userFilterJson(filter).value("departmentId").toString(), filter.departmentId);
    }
}

TEST(UserListFilter, SqlConditionAndBinds)
{
    QString where;
    QVariantList binds;
    // A default filter still hides deleted users (status 9), and the tenant id is its only bound
    // value.
    appendUserFilterSql(42, VyrnUserFilter(), &where, &binds);
    EXPECT_EQ(where, QStringLiteral("u.tenant_id=? AND u.status!=9"));
    ASSERT_EQ(binds.size(), 1);
    EXPECT_EQ(binds.at(0).toLongLong(), 42);

    VyrnUserFilter filter;
    filter.scope = QStringLiteral("department");
    filter.departmentId = QStringLiteral("dept_x");
    filter.statusFilter = QStringLiteral("active");
    // Holds the three characters that are special in a LIKE pattern: percent, underscore and
    // backslash.
    filter.keyword = QStringLiteral("50%_a\\b");
    // Both outputs still hold the first call's result. The checks below pass only if they are
    // replaced, not extended.
    appendUserFilterSql(7, filter, &where, &binds);
    EXPECT_TRUE(where.startsWith(QStringLiteral("u.tenant_id=? AND u.status=0 AND p.department_id=? AND (")));
    EXPECT_EQ(where.count(QStringLiteral("{ilike(")), 6);
    EXPECT_EQ(where.count(QStringLiteral(", ?, '\\')}")), 6);
    // One tenant id, one department and six copies of the keyword pattern make 8. The status is
    // written into the text and takes no bind.
    ASSERT_EQ(binds.size(), 8);
    EXPECT_EQ(binds.at(1).toString(), QStringLiteral("dept_x"));
    for (int i = 2; i < 8; ++i)
        EXPECT_EQ(binds.at(i).toString(), QStringLiteral("%50\\%\\_a\\\\b%"));

    // The department id stays set, yet with the global scope no department condition may appear.
    filter.keyword.clear();
    filter.scope = QStringLiteral("global");
    // An unknown status such as "other" gives the same condition as the default, so deleted users
    // stay hidden.
    for (auto [status, condition] : {std::pair{"disabled", "u.status!=0 AND u.status!=9"},
                                     std::pair{"deleted", "u.status=9"}, std::pair{"other", "u.status!=9"}}) {
        filter.statusFilter = QString::fromLatin1(status);
        // The bind list may be null when only the text is wanted.
        appendUserFilterSql(7, filter, &where, nullptr);
        EXPECT_EQ(where, QStringLiteral("u.tenant_id=? AND ") + QLatin1String(condition));
    }
}

}  // namespace
