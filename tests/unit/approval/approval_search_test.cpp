// The approval search: who may search and what each sees, paging, filters, views, order, rows equal to the
// detail, and the query plans that keep a page off a scan of the tenant.

#include "approval/vyrn_approval_search.h"
#include "approval/vyrn_approval_snapshots.h"
#include "approval/vyrn_approval_sql.h"
#include "approval_view_fixture.h"

#include <QJsonArray>

#include <functional>

namespace zulvas_test
{
namespace
{

// Seeds approval requests in a test database and reads them back through the service's search,
// comparing ids, totals and error codes. The tests call a small wrapper that fills in the corp and
// hands back the page, and a second helper reduces a page to its request ids in page order, so
// that a list comparison also checks the sorting. The last test skips the service, takes the WHERE
// clause that the search builds and examines the database's query plan for it. Seeding comes first
// in each test and is confirmed by assertSeeded before anything is searched.
class ApprovalSearchTest : public ApprovalViewTest
{
  protected:
    // The body is taken by value, so adding the corp does not alter the caller's table row. Status
    // begins at 200, which is what a test sees if the service leaves it alone; err and status may
    // be null when a test does not need them.
    QJsonObject search(const AuthUser& who, QJsonObject body, QString* err = nullptr, int* status = nullptr)
    {
        body.insert("corpId", "C1");
        QString e;
        int s = 200;
        const QJsonObject page = service().approvalSrh(who, body, &e, &s);
        if (err)
            *err = e;
        if (status)
            *status = s;
        return page;
    }
    QStringList ids(const QJsonObject& page)
    {
        QStringList out;
        for (const QJsonValue& r : page.value("rows").toArray())
            out.append(r.toObject().value("requestId").toString());
        return out;
    }
};

// One approver ("appr", holder of "auditor" and of the tenant role "finance", title "Chief" while leading a
// department) and the requests it does or does not take part in.
TEST_F(ApprovalSearchTest, AnApproverSeesTheRequestsItTakesPartIn)
{
    const qint64 requester = person("req");
    const qint64 appr = person("appr", QString(), true);
    const qint64 other = person("other", QString(), true);
    const qint64 admin = person("boss", QString(), false, 0, "admin");
    const qint64 finance = seed.tenantRole(tenant, "C1", "finance");
    seed.assign(appr, finance);
    department("D1", "Sales", QString(), appr);
    // The padding is deliberate: the step below names "Chief" without blanks, so R_TITLE is found
    // when the stored title is trimmed before the comparison.
    profile(appr, "D1", " Chief ");
    struct Row {
        const char* id;
        qint64 created;
        // Adds the steps or copies that tie the request to a person. It runs after the request row
        // exists, because it needs the request id.
        std::function<void(const QString&)> part;
    };
    // Creation times rise by one per row, so the expected lists below are simply this table read
    // from the bottom up. R_DECIDED is addressed to another person but was decided by the
    // approver, which still counts as taking part.
    const std::vector<Row> rows{
        {"R_USER", 10, [&](const QString& id) { step(id, 0, "user", "appr", appr, "pending"); }},
        {"R_ROLE", 11, [&](const QString& id) { step(id, 0, "role", "finance", 0, "pending"); }},
        {"R_TITLE", 12, [&](const QString& id) { step(id, 0, "approval_level_title", "Chief", 0, "pending"); }},
        {"R_DECIDED", 13, [&](const QString& id) { step(id, 0, "user", "x", other, "approved", appr); }},
        {"R_CC", 14, [&](const QString& id) { cc(id, appr); }},
        {"R_WAITING_ROLE", 15, [&](const QString& id) { step(id, 0, "role", "finance", 0, "waiting"); }},
        {"R_OTHER", 16, [&](const QString& id) { step(id, 0, "user", "other", other, "pending"); }},
        {"R_OWN", 17, [](const QString&) {}},
    };
    for (const Row& r : rows) {
        request(r.id, QString(r.id) == "R_OWN" ? appr : requester, "demo.request", "pending", {}, r.created);
        r.part(r.id);
    }
    assertSeeded();

    // Three requests are missing on purpose: R_WAITING_ROLE because its step is not pending yet,
    // R_OTHER because it concerns someone else, and R_OWN because having made a request is not
    // taking part in its approval.
    EXPECT_EQ(ids(search(caller(appr), {})), QStringList({"R_CC", "R_DECIDED", "R_TITLE", "R_ROLE", "R_USER"}));
    EXPECT_EQ(ids(search(caller(appr), {{"viewScope", "cc_mine"}})), QStringList({"R_CC"}));
    // The administrator gets all eight seeded requests, including the three that the approver does
    // not see.
    const QJsonObject all = search(caller(admin, "admin"), {});
    EXPECT_EQ(all.value("total"), QJsonValue(8));

    // Each row is the detail the read route gives that caller.
    const QJsonArray pageRows = search(caller(appr), {}).value("rows").toArray();
    // Whole objects are compared, so a field added to the detail but not to the search rows, or
    // the other way round, fails here.
    for (const QJsonValue& r : pageRows) {
        QString err;
        int status = 200;
        const QJsonObject d = service().approvalDetailJson(
            caller(appr), tenant, "C1", r.toObject().value("requestId").toString(), &err, &status, false);
        EXPECT_EQ(r.toObject(), d) << r.toObject().value("requestId").toString().toStdString();
    }
    // Index 2 is R_TITLE, third in the newest-first order after R_CC and R_DECIDED.
    EXPECT_EQ(pageRows[2].toObject().value("actions").toArray().size(), 6) << "title step holder may act";
}

TEST_F(ApprovalSearchTest, AccessPagingFiltersAndOrder)
{
    const qint64 requester = person("req");
    const qint64 admin = person("boss", QString(), false, 0, "admin");
    const qint64 plain = person("plain");
    const qint64 auditor = person("aud", QString(), true);
    // Integer division gives neighbours the same creation time: R24 and R25 both get 112, R00 and
    // R01 both get 100. That makes the tie rule visible at the top and at the end of the list.
    for (int i = 0; i < 26; ++i)
        request(QStringLiteral("R%1").arg(i, 2, 10, QLatin1Char('0')), requester, "demo.request", "pending",
                {{"note", QStringLiteral("n%1").arg(i)}}, 100 + i / 2);
    // The cancelled and the foreign request carry the latest times, 500 and 600, so either would
    // show up first if it slipped through.
    request("X_CANCELED", requester, "demo.request", "canceled", {}, 500);
    request("X_APPROVED", requester, "other.type", "approved", {{"note", "a_c"}}, 400);
    request("X_FOREIGN", requester, "demo.request", "pending", {}, 600, "demo", "T", "snapshot",
            seed.tenant(QStringLiteral("C2")));
    assertSeeded();
    const AuthUser a = caller(admin, "admin");

    // Newest first, ties by the larger row id; cancelled and other tenants' requests never listed.
    QJsonObject page = search(a, {});
    // 26 numbered requests plus X_APPROVED make 27. With the default of 25 rows that is two pages,
    // and page index 1, counted from zero, holds the remaining two.
    EXPECT_EQ(page.value("total"), QJsonValue(27));
    EXPECT_EQ(page.value("pageCnt"), QJsonValue(2));
    EXPECT_EQ(page.value("pageRow"), QJsonValue(25));
    EXPECT_EQ(ids(page).mid(0, 3), QStringList({"X_APPROVED", "R25", "R24"}));
    EXPECT_EQ(ids(search(a, {{"pageIdx", 1}})), QStringList({"R01", "R00"}));
    // A page past the end is an empty list and not an error, and the total is still reported. 500
    // is the largest page size accepted, as 501 is refused below.
    EXPECT_EQ(ids(search(a, {{"pageIdx", 9}, {"pageRow", 500}})), QStringList());
    EXPECT_EQ(search(a, {{"pageIdx", 9}, {"pageRow", 500}}).value("total"), QJsonValue(27));

    struct Filter {
        QJsonObject body;
        int total;
    };
    // The camel-case key wins over approval_type whenever it is present, even when empty: the
    // second row therefore filters nothing and returns 27. Asking for cancelled requests by either
    // spelling gives 0, although one is stored.
    const std::vector<Filter> filters{
        {{{"approvalType", "other.type"}}, 1},
        {{{"approvalType", ""}, {"approval_type", "other.type"}}, 27},
        {{{"approval_type", "other.type"}}, 1},
        {{{"approvalStatus", "cancelled"}}, 0},
        {{{"status", "canceled"}}, 0},
        {{{"status", "approved"}}, 1},
        {{{"kw", "n2"}}, 7},  // n2, n20 .. n25
        {{{"kw", "a_c"}}, 1},
        {{{"kw", "X_APP"}}, 1},  // request id
        {{{"kw", "R_z"}}, 0},
        {{{"kw", "n_5"}}, 2},      // "_" matches one character: n15, n25
        {{{"kw", "Req Na"}}, 27},  // requester name snapshot
        {{{"viewScope", "leader_change_pending"}}, 0},
    };
    for (size_t i = 0; i < filters.size(); ++i) {
        QString err;
        const QJsonObject p = search(a, filters[i].body, &err);
        EXPECT_TRUE(err.isEmpty()) << i << ": " << err.toStdString();
        EXPECT_EQ(p.value("total"), QJsonValue(filters[i].total)) << "filter " << i;
    }

    struct Refusal {
        AuthUser who;
        QJsonObject body;
        int status;
        const char* err;
    };
    // The order of the checks matters here. A caller without the right gets 403 even with a bad
    // page size, and the page size is judged before the page index, so a body with both wrong
    // reports bad_page_row. Having made the requests gives no right to search, and an auditor may
    // not open the leader change view.
    const std::vector<Refusal> refusals{
        {caller(plain), {{"pageRow", 0}}, 403, "permission_denied"},
        {caller(requester), {}, 403, "permission_denied"},
        {a, {{"pageIdx", -1}}, 400, "bad_page_idx"},
        {a, {{"pageRow", 501}}, 400, "bad_page_row"},
        {a, {{"pageRow", 0}, {"pageIdx", -1}}, 400, "bad_page_row"},
        {a, {{"viewScope", "mine"}}, 400, "bad_approval_view_scope"},
        {caller(auditor), {{"viewScope", "leader_change_pending"}}, 403, "permission_denied"},
    };
    for (size_t i = 0; i < refusals.size(); ++i) {
        QString err;
        int status = 0;
        EXPECT_TRUE(search(refusals[i].who, refusals[i].body, &err, &status).isEmpty()) << i;
        EXPECT_EQ(status, refusals[i].status) << "refusal " << i;
        EXPECT_EQ(err, QString::fromLatin1(refusals[i].err)) << "refusal " << i;
    }
    // Holding the auditor role opens the search but adds no rows by itself, so the result is an
    // empty page instead of a refusal.
    EXPECT_EQ(search(caller(auditor), {}).value("total"), QJsonValue(0)) << "an auditor taking part in nothing";
}

TEST_F(ApprovalSearchTest, LeaderChangeViewListsPausedRequestsWaitingForADecision)
{
    const qint64 requester = person("req");
    const qint64 admin = person("boss", QString(), false, 0, "admin");
    // The three requests separate the two conditions of the view: the request must be paused and
    // its department node must still be "required". Each of the last two fails exactly one of
    // them.
    request("P_REQUIRED", requester, "demo.request", "paused");
    request("P_RESOLVED", requester, "demo.request", "paused");
    request("PENDING_REQUIRED", requester, "demo.request", "pending");
    seed.nodeDepartment("P_REQUIRED", node("P_REQUIRED", 1000), tenant, "dept_A", 7, "required");
    seed.nodeDepartment("P_RESOLVED", node("P_RESOLVED", 1000), tenant, "dept_A", 7, "resolved");
    seed.nodeDepartment("PENDING_REQUIRED", node("PENDING_REQUIRED", 1000), tenant, "dept_A", 7, "required");
    assertSeeded();
    const QJsonObject page = search(caller(admin, "admin"), {{"viewScope", "leader_change_pending"}});
    EXPECT_EQ(ids(page), QStringList({"P_REQUIRED"}));
    EXPECT_EQ(page.value("rows").toArray().at(0).toObject().value("actions").toArray(),
              QJsonArray({"resolve_leader_change"}));
}

TEST_F(ApprovalSearchTest, PlansUseTheIndexes)
{
    const qint64 appr = person("appr", QString(), true);
    assertSeeded();
    const auto joined = [](const QStringList& lines) { return lines.join(" | ").toStdString(); };

    QString where;
    QVariantList values;
    // The administrator's clause has no participation test, so this plan shows the plain tenant
    // listing. The null pointers stand in for the error and status outputs, which are not needed
    // when the call succeeds.
    ASSERT_TRUE(approvalSearchStatement(caller(appr, "admin"), tenant, {}, &where, &values, nullptr, nullptr));
    QStringList p = plan("SELECT approval_request.request_id FROM approval_request WHERE " + where +
                             " ORDER BY approval_request.created_at DESC, approval_request.id DESC LIMIT 100",
                         values);
    EXPECT_TRUE(p.join(" ").contains("idx_approval_request_tenant_created")) << joined(p);
    // SQLite reports a temporary B-tree when it has to sort. Its absence means the rows come out
    // of the index already in the requested order, so a page can stop at its limit without reading
    // the tenant's other requests.
    EXPECT_FALSE(p.join(" ").contains("TEMP B-TREE")) << joined(p);

    // For an approver the clause looks at decisions, assigned steps and copies, and each of these
    // paths has to go through its own index. Sorting is not ruled out here, unlike in the
    // administrator's plan.
    ASSERT_TRUE(approvalSearchStatement(caller(appr), tenant, {}, &where, &values, nullptr, nullptr));
    p = plan("SELECT approval_request.request_id FROM approval_request WHERE " + where +
                 " ORDER BY approval_request.created_at DESC, approval_request.id DESC LIMIT 100",
             values);
    const QString all = p.join(" | ");
    for (const char* index :
         {"idx_approval_step_decided_by", "idx_approval_step_actor_ref", "idx_approval_cc_recipient_user"})
        EXPECT_TRUE(all.contains(index)) << index << ": " << joined(p);
    // A SCAN line means a walk through a whole table or index. The prefixes "s" and "c" cover
    // tables that appear in the plan under a short alias.
    for (const QString& line : p)
        EXPECT_FALSE(line.startsWith("SCAN approval_request") || line.startsWith("SCAN approval_step") ||
                     line.startsWith("SCAN s") || line.startsWith("SCAN c"))
            << joined(p);

    p = plan("SELECT id FROM task WHERE tenant_id=? AND task_id=? ORDER BY id DESC LIMIT 1", {tenant, "TK"});
    EXPECT_TRUE(p.join(" ").contains("idx_task_tenant_task_id")) << joined(p);

    // The statement takes the role name and the tenant twice, hence the repeated values.
    p = plan(approval_sql::roleCandidatesSql, {"finance", tenant, "finance", tenant});
    EXPECT_FALSE(p.join(" | ").contains("SCAN role")) << joined(p);
}

}  // namespace
}  // namespace zulvas_test
