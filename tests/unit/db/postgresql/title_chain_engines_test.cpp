// The title chain of the approval workflow on both engines: from the requester's department up through its parents,
// each active department's leader with its depth, name, title and department, a loop in a damaged tree walked once.
// Its first join was SQLite's ordered CROSS JOIN with an ON, which PostgreSQL does not take.
#include "approval/vyrn_approval_sql.h"

#include "db/vyrn_db_statement.h"
#include "unit/db/postgresql/project_schemas.h"

#include <gtest/gtest.h>

using namespace zulvas_test;

namespace {

class TitleChainOnBothEngines : public ProjectSchemasFixture<> {};

TEST_F(TitleChainOnBothEngines, LeadersFromTheRequestersDepartmentUp)
{
    for (const Engine& e : engines()) {
        SCOPED_TRACE(e.name);
        const QSqlDatabase db = e.db();
        const qint64 tenant = addTenant(db, QStringLiteral("W1"));
        const auto user = [&](const char* name) {
            return addUser(db, tenant, QStringLiteral("W1"), QLatin1String(name));
        };
        const qint64 requester = user("req"), lead = user("lead"), head = user("head");
        // D3 -> D2 -> D1 -> D3: a loop the walk leaves after one round.
        const struct {
            const char* code;
            const char* parent;
            qint64 leader;
        } departments[] = {{"D3", "D2", lead}, {"D2", "D1", head}, {"D1", "D3", 0}};
        for (const auto& d : departments)
            exec(db, QStringLiteral("INSERT INTO org_department(corp_id, tenant_id, department_id, dept_code, "
                                    "parent_dept_code, name, sort_order, leader_user_id, status, created_at, "
                                    "updated_at, leader_revision) VALUES('W1', ?, ?, ?, ?, ?, 0, ?, 0, 1, 1, 1)"),
                 {tenant, QStringLiteral("dept_") + QLatin1String(d.code), QLatin1String(d.code),
                  QLatin1String(d.parent), QStringLiteral("Dept ") + QLatin1String(d.code),
                  d.leader ? QVariant(d.leader) : QVariant(QMetaType::fromType<qint64>())});
        const struct {
            qint64 user;
            const char* department;
            const char* title;
        } profiles[] = {{requester, "dept_D3", ""}, {lead, "dept_D3", "Lead"}, {head, "dept_D2", "Head"}};
        for (const auto& p : profiles)
            exec(db, QStringLiteral("INSERT INTO user_org_profile(corp_id, tenant_id, user_id, department_id, "
                                    "title_name, created_at, updated_at) VALUES('W1', ?, ?, ?, ?, 1, 1)"),
                 {tenant, p.user, QLatin1String(p.department), QLatin1String(p.title)});
        ASSERT_FALSE(HasFailure());

        VyrnStatement st(db, approval_sql::titleChainSql);
        ASSERT_TRUE(st.isPrepared()) << st->lastError().text().toStdString();
        for (const QVariant& v : QVariantList{tenant, requester, tenant, tenant, tenant})
            st->addBindValue(v);
        ASSERT_TRUE(st->exec()) << st->lastError().text().toStdString();
        QStringList rows;
        while (st->next())
            rows << QStringLiteral("%1|%2|%3|%4|%5|%6")
                        .arg(st->value(0).toInt())
                        .arg(st->value(2).toString(), st->value(4).toString(), st->value(5).toString())
                        .arg(st->value(6).toInt())
                        .arg(st->value(8).toString());
        EXPECT_EQ(rows, (QStringList{"0|lead|Dept D3|Lead|0|D3", "1|head|Dept D2|Head|0|D2"}));
    }
}

}  // namespace
