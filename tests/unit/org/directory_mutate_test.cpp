// Department mutations: the refusal codes over one fixed tree, the kept and changed columns of each action, and the
// leader hand-over that creation and retirement run through the leader protocol (with its approval pause).
#include "directory_fixture.h"

#include <QSqlError>
#include <QSqlQuery>

namespace {

using zulvas_test::DirectoryTest;
using zulvas_test::json;
using zulvas_test::OrgReply;

// Every test here starts from this one tree, so a changed code, status or parent can break cases
// in several tests at once. The departments are written straight through the seeder, which lets
// the tree hold states that mutations refuse, such as two departments that are each other's
// parent. MutateLeaderTest adds leaders on top of it.
class MutateTest : public DirectoryTest {
protected:
    void SetUp() override
    {
        DirectoryTest::SetUp();
        const QString c1 = QStringLiteral("C1");
        // The only department without a parent. While it exists, a creation that names no parent
        // is refused with department_top_level_exists.
        seed.department(tenant, c1, "top", "Top");
        seed.department(tenant, c1, "sales", "Sales", "top");
        // At level 3, s3 is one level too deep to take the l3 chain: l3 to l7 are five levels, and
        // 3 + 5 = 8 passes the limit of 7. Under sales, at level 2, the same chain ends at exactly
        // 7.
        seed.department(tenant, c1, "s3", "S3", "sales");
        // A chain down to the deepest level: l2 (level 2) ... l7 (level 7).
        QString parent = QStringLiteral("top");
        // Each pass hangs the new department under the previous one, so l2 sits below top and l7
        // below l6. A child of l7 would be at level 8, which the refusal table relies on.
        for (int level = 2; level <= 7; ++level) {
            const QString code = QStringLiteral("l%1").arg(level);
            seed.department(tenant, c1, code, code.toUpper(), parent);
            parent = code;
        }
        // The last argument is the status: 9 is a retired department, which can't be renamed but
        // still occupies its code, and 1 is one that exists but isn't accepted as a parent.
        seed.department(tenant, c1, "retired", "Retired", "top", 9);
        seed.department(tenant, c1, "off", "Off", "top", 1);
        // Stands in the way of a creation with code "a.b". Department ids replace such characters
        // with an underscore, so both codes would lead to dept_a_b, and the refusal has to come
        // although the codes differ.
        seed.department(tenant, c1, "a_b", "AB", "top");
        // cy1 and cy2 name each other as parent, so a walk upwards from either never reaches a top
        // department.
        seed.department(tenant, c1, "cy1", "Cy1", "cy2");
        seed.department(tenant, c1, "cy2", "Cy2", "cy1");
        // Status 1 is a disabled user and 9 a deleted one. A disabled member still blocks the
        // retirement of m, a deleted one doesn't block that of g.
        offUser = seed.user(tenant, c1, QStringLiteral("offuser"), QStringLiteral("user"), 1);
        goneUser = seed.user(tenant, c1, QStringLiteral("gone"), QStringLiteral("user"), 9);
        seed.department(tenant, c1, "m", "Members", "top");
        seed.department(tenant, c1, "g", "GoneOnly", "top");
        profile(offUser, "dept_m");
        profile(goneUser, "dept_g");
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    }
    // Makes the user a member of the department. It takes the department id ("dept_m"), not the
    // code ("m"), because that is what the profile row stores.
    void profile(qint64 userId, const char* departmentId)
    {
        seed.exec(QStringLiteral("INSERT INTO user_org_profile(corp_id, tenant_id, user_id, department_id, status, "
                                 "created_at, updated_at) VALUES('C1', ?, ?, ?, 0, 1, 1)"),
                  {tenant, userId, QString::fromLatin1(departmentId)});
    }
    OrgReply mutate(const QJsonObject& body) { return run(&VyrnOrgService::departmentMutate, body); }
    // Reads one stored column past the service. The column name is pasted into the statement since
    // SQL can't bind identifiers, while the code is bound. There is no filter on status, so
    // retired rows can be checked too.
    QVariant column(const char* col, const char* code)
    {
        return value(QStringLiteral("SELECT %1 FROM org_department WHERE tenant_id=? AND dept_code=?").arg(QLatin1String(col)),
                     {tenant, QString::fromLatin1(code)});
    }
    qint64 offUser = 0, goneUser = 0;
};

// All cases run against the same database without a reset. That works only because a refusal must
// leave nothing behind, which the count and the stamp around the loop verify.
TEST_F(MutateTest, RefusalsKeepTheirCodesAndStatuses)
{
    // The error is compared as a whole, so a code with a suffix has to be written out, as in
    // "department_cycle:cy1".
    struct Case {
        const char* body;
        const char* err;
        int status;
    };
    // Bodies differ from a valid one in the point under test. "Create" shows that actions are case
    // sensitive. Moving top under l3 would put it below its own descendant, and moving l2 under l2
    // below itself. Without an action, the existing code sales is refused as ambiguous, while a
    // free code is created, as the later tests do.
    const Case cases[] = {
        {R"({"action":"Create","deptCode":"x","name":"X"})", "bad_department_action", 400},
        {R"({"action":"create","name":"X"})", "missing_dept_code", 400},
        {R"({"action":"create","deptCode":"x"})", "missing_dept_name", 400},
        {R"({"action":"create","deptCode":"x","name":"X","parentDeptCode":"top","level":8})", "bad_department_level", 400},
        {R"({"action":"create","deptCode":"x","name":"X","parentDeptCode":"l7"})", "bad_department_level", 400},
        {R"({"action":"create","deptCode":"x","name":"X","level":3})", "missing_department_parent", 400},
        {R"({"action":"create","deptCode":"x","name":"X","parentDeptCode":"nope"})", "department_parent_not_found", 400},
        {R"({"action":"create","deptCode":"x","name":"X","parentDeptCode":"off"})", "department_parent_not_found", 400},
        {R"({"action":"create","deptCode":"x","name":"X","parentDeptCode":"top","level":1})",
         "department_top_level_parent_forbidden", 400},
        {R"({"action":"create","deptCode":"x","name":"X","parentDeptCode":"top","directoryLevel":3})",
         "department_parent_level_mismatch", 409},
        {R"({"action":"create","deptCode":"x","name":"X"})", "department_top_level_exists", 409},
        {R"({"action":"create","deptCode":"sales","name":"S","parentDeptCode":"top"})", "department_code_exists", 409},
        {R"({"action":"create","deptCode":"retired","name":"R","parentDeptCode":"top"})", "department_code_exists", 409},
        {R"({"action":"create","deptCode":"a.b","name":"AB2","parentDeptCode":"top"})", "department_code_exists", 409},
        {R"({"deptCode":"sales","name":"S","parentDeptCode":"top"})", "department_action_required", 409},
        {R"({"action":"create","deptCode":"x","name":"X","parentDeptCode":"cy1"})", "department_cycle:cy1", 409},
        {R"({"action":"move","deptCode":"top","parentDeptCode":"l3"})", "department_cycle", 409},
        {R"({"action":"move","deptCode":"l2","parentDeptCode":"l2"})", "department_cycle", 409},
        {R"({"action":"move","deptCode":"l3","parentDeptCode":"s3"})", "department_subtree_depth_exceeded", 409},
        {R"({"action":"rename","deptCode":"nope","name":"N"})", "department_not_found", 404},
        {R"({"action":"rename","deptCode":"retired","name":"N"})", "department_not_found", 404},
        {R"({"action":"create","deptCode":"x","name":"X","parentDeptCode":"top","leaderUsername":"ghost"})",
         "directory_user_not_found", 400},
        {R"({"action":"create","deptCode":"x","name":"X","parentDeptCode":"top","leader":"gone"})",
         "directory_user_not_found", 400},
        {R"({"action":"delete","deptCode":"top"})", "department_has_children", 409},
        {R"({"action":"disable","deptCode":"nope"})", "department_not_found", 404},
        {R"({"action":"delete","deptCode":"m"})", "department_has_users", 409},
        {R"({"action":"delete","deptCode":"retired"})", "department_not_found", 404},
    };
    const qint64 before = count(QStringLiteral("SELECT COUNT(*) FROM org_department"));
    // The row count alone would miss an edit of an existing row, so the timestamps, parents and
    // statuses are joined into one string and compared after the loop.
    const QVariant stamp = value(QStringLiteral("SELECT group_concat(updated_at || parent_dept_code || status) FROM org_department"));
    for (const Case& c : cases) {
        const OrgReply r = mutate(json(c.body));
        EXPECT_EQ(r.err, QString::fromLatin1(c.err)) << c.body;
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_TRUE(r.data.isEmpty()) << c.body;
    }
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM org_department")), before);
    EXPECT_EQ(value(QStringLiteral("SELECT group_concat(updated_at || parent_dept_code || status) FROM org_department")),
              stamp);
    // Every refusal rolled its transaction back: a new one can begin on the same connection.
    QSqlQuery q(db());
    EXPECT_TRUE(q.exec(QStringLiteral("BEGIN IMMEDIATE"))) << q.lastError().text().toStdString();
    // Gives back the write lock taken by the probe.
    q.exec(QStringLiteral("ROLLBACK"));
}

// A statement that fails must not be taken for a creation without a leader: the request is refused
// with the same status 400 as an unknown user name, but under its own code.
TEST_F(MutateTest, FailedLeaderLookupAnswersLikeAnUnknownLeader)
{
    // The leader statement is the only one of a creation that reads user names.
    seed.exec(QStringLiteral("ALTER TABLE app_user RENAME COLUMN username TO user_name"));
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    const OrgReply r = mutate(json(R"({"deptCode":"x","name":"X","parentDeptCode":"top","leaderUsername":"bob"})"));
    // Only the prefix is compared, because the text after the colon is the database's own message.
    EXPECT_TRUE(r.err.startsWith(QLatin1String("directory_user_lookup_failed:"))) << r.err.toStdString();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM org_department WHERE dept_code='x'")), 0);
}

TEST_F(MutateTest, WithoutUserManageTheCallerIsRefused)
{
    // The same body succeeds for an administrator, so the refusal can come only from the caller.
    const OrgReply r = run(&VyrnOrgService::departmentMutate, json(R"({"deptCode":"x","name":"X","parentDeptCode":"top"})"),
                           callerFor(bobId, QStringLiteral("bob")));
    EXPECT_EQ(r.err, QStringLiteral("permission_denied"));
    EXPECT_EQ(r.status, 403);
}

// One department goes through its whole life, and each step builds on the row the previous one
// left. Steps can't be reordered or dropped without changing the expected values after them.
TEST_F(MutateTest, CreateRenameMoveAndRetire)
{
    // Uses the alternative member names deptName and parent_dept and gives no action, which means
    // create for a free code. The blanks around the name are trimmed before it is stored.
    OrgReply r = mutate(json(R"({"deptCode":"R&D 1","deptName":" Research ","parent_dept":"sales","sortOrder":4})"));
    ASSERT_EQ(r.err, QString());
    // In the id, "&" and the blank each become an underscore: "R&D 1" gives dept_R_D_1, while
    // deptCode comes back unchanged.
    EXPECT_EQ(r.data, json(R"({"deptCode":"R&D 1","departmentId":"dept_R_D_1","action":"create","created":true,"updated":true})"));
    EXPECT_EQ(column("name", "R&D 1").toString(), QStringLiteral("Research"));
    EXPECT_EQ(column("sort_order", "R&D 1").toInt(), 4);
    EXPECT_EQ(column("leader_revision", "R&D 1").toInt(), 1);
    // top is 1, sales 2, so the new department is at 3.
    EXPECT_EQ(departmentLevel(db(), tenant, QStringLiteral("R&D 1")), 3);

    // Rename keeps parent and order when sortOrder is absent; move keeps the name.
    r = mutate(json(R"({"action":"rename","deptCode":"R&D 1","name":"Lab","parentDeptCode":"l6"})"));
    ASSERT_EQ(r.err, QString());
    EXPECT_EQ(r.data.value("created"), QJsonValue(false));
    EXPECT_EQ(column("parent_dept_code", "R&D 1").toString(), QStringLiteral("sales"));
    EXPECT_EQ(column("sort_order", "R&D 1").toInt(), 4);
    r = mutate(json(R"({"action":"move","deptCode":"R&D 1","name":"Ignored","parentDeptCode":"l6"})"));
    ASSERT_EQ(r.err, QString());
    EXPECT_EQ(column("name", "R&D 1").toString(), QStringLiteral("Lab"));
    EXPECT_EQ(column("sort_order", "R&D 1").toInt(), 4);
    // l6 is at level 6, so its new child lands on 7, the deepest level still allowed.
    EXPECT_EQ(departmentLevel(db(), tenant, QStringLiteral("R&D 1")), 7);
    // A sortOrder member that is not a number stores 0.
    r = mutate(json(R"({"action":"rename","deptCode":"R&D 1","name":"Lab","sortOrder":"soon"})"));
    ASSERT_EQ(r.err, QString());
    EXPECT_EQ(column("sort_order", "R&D 1").toInt(), 0);

    // A `delete` member, whatever its value, makes the default action a retirement.
    r = mutate(json(R"({"deptCode":"R&D 1","delete":false})"));
    ASSERT_EQ(r.err, QString());
    EXPECT_EQ(r.data, json(R"({"deptCode":"R&D 1","departmentId":"dept_R_D_1","deleted":true})"));
    EXPECT_EQ(column("status", "R&D 1").toInt(), 9);
    // The revision was 1 after creation. With no leader to release, the retirement accounts for
    // the single raise; renames and moves don't count.
    EXPECT_EQ(column("leader_revision", "R&D 1").toInt(), 2);
    r = mutate(json(R"({"action":"create","deptCode":"R&D 1","name":"Again","parentDeptCode":"sales"})"));
    EXPECT_EQ(r.err, QStringLiteral("department_code_exists"));

    // Move a subtree that still fits: l3 (deepest l7) under sales keeps every level.
    r = mutate(json(R"({"action":"move","deptCode":"l3","parentDeptCode":"sales"})"));
    EXPECT_EQ(r.err, QString());
    EXPECT_EQ(departmentLevel(db(), tenant, QStringLiteral("l7")), 7);

    // A deleted member does not hold the department.
    r = mutate(json(R"({"action":"disable","deptCode":"g"})"));
    EXPECT_EQ(r.err, QString());
}

TEST_F(MutateTest, FirstTopDepartmentOfAnEmptyTenant)
{
    const qint64 t2 = seed.tenant(QStringLiteral("C2"));
    const qint64 admin2 = seed.user(t2, QStringLiteral("C2"), QStringLiteral("root2"), QStringLiteral("admin"));
    // Has to be set before run, which builds a new service from config for each call.
    config.tenant.mode = QStringLiteral("multi");
    // callerFor fills in the fixture's own tenant and corp id, so both are replaced; otherwise the
    // request would act on C1, which already has a top department.
    AuthUser caller = callerFor(admin2, QStringLiteral("root2"), QStringLiteral("admin"));
    caller.tenantId = t2;
    caller.corpId = QStringLiteral("C2");
    OrgReply r = run(&VyrnOrgService::departmentMutate, json(R"({"deptCode":"hq","name":"HQ","level":1})"), caller);
    ASSERT_EQ(r.err, QString());
    EXPECT_EQ(departmentLevel(db(), t2, QStringLiteral("hq")), 1);
    r = run(&VyrnOrgService::departmentMutate, json(R"({"deptCode":"hq2","name":"HQ2"})"), caller);
    EXPECT_EQ(r.err, QStringLiteral("department_top_level_exists"));
}

TEST_F(MutateTest, TreeChecksRunUnderTheWriteLock)
{
    // Another writer holds the lock. Were the checks read before a deferred begin, the create below would pass them
    // and only fail at its insert ("department_mutate_failed"); the write lock is taken first instead, so nothing is
    // judged against a tree another writer is changing.
    QSqlQuery(db()).exec(QStringLiteral("PRAGMA busy_timeout = 0"));
    {
        // The lock must belong to a second connection to the same file. The enclosing block ends
        // the lifetime of the connection object and its query before removeDatabase, as Qt
        // requires.
        QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("mutate-lock-holder"));
        other.setDatabaseName(config.dbPath);
        ASSERT_TRUE(other.open()) << other.lastError().text().toStdString();
        QSqlQuery hold(other);
        ASSERT_TRUE(hold.exec(QStringLiteral("BEGIN IMMEDIATE"))) << hold.lastError().text().toStdString();
        // Both bodies are valid against the tree, so nothing but the held lock can make them fail.
        const struct {
            const char* body;
            const char* prefix;
        } cases[] = {
            {R"({"action":"create","deptCode":"x","name":"X","parentDeptCode":"top"})", "department_mutate_tx_begin_failed:"},
            {R"({"action":"delete","deptCode":"g"})", "department_delete_tx_begin_failed:"},
        };
        for (const auto& c : cases) {
            const OrgReply r = mutate(json(c.body));
            EXPECT_TRUE(r.err.startsWith(QLatin1String(c.prefix))) << c.body << " -> " << r.err.toStdString();
            EXPECT_EQ(r.status, 500) << c.body;
        }
        hold.exec(QStringLiteral("ROLLBACK"));
        hold.finish();
        other.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("mutate-lock-holder"));
    // The first of the refused bodies now passes, which confirms that the lock was the cause.
    EXPECT_EQ(mutate(json(R"({"action":"create","deptCode":"x","name":"X","parentDeptCode":"top"})")).err, QString());
}

// Adds leaders with distinct revisions, so that a test can tell which departments a hand-over
// touched. lead is active and leads two departments, offuser is disabled and leads two, offsolo is
// disabled and leads only os.
class MutateLeaderTest : public MutateTest {
protected:
    void SetUp() override
    {
        MutateTest::SetUp();
        const QString c1 = QStringLiteral("C1");
        lead = seed.user(tenant, c1, QStringLiteral("lead"));
        seed.department(tenant, c1, "la", "LA", "top", 0, lead, 3);
        seed.department(tenant, c1, "lb", "LB", "top", 0, lead, 5);
        seed.department(tenant, c1, "oa", "OA", "top", 0, offUser, 2);
        seed.department(tenant, c1, "ob", "OB", "top", 0, offUser, 2);
        offSolo = seed.user(tenant, c1, QStringLiteral("offsolo"), QStringLiteral("user"), 1);
        seed.department(tenant, c1, "os", "OS", "top", 0, offSolo, 4);
        seed.approvalRequest("REQ", tenant, "pending");
        // The pending node of REQ rests on lead as the leader of dept_la, so taking la from lead
        // must affect this request.
        seed.nodeDepartment("REQ", seed.approvalNode("REQ", 1, "pending"), tenant, "dept_la", lead);
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    }
    qint64 leaderAudits()
    {
        return count(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='organization.department_leaders.changed'"));
    }
    qint64 lead = 0, offSolo = 0;
};

TEST_F(MutateLeaderTest, RetiringReleasesTheLeaderAndPausesItsApprovals)
{
    const OrgReply r = mutate(json(R"({"action":"delete","deptCode":"la"})"));
    ASSERT_EQ(r.err, QString());
    EXPECT_EQ(column("status", "la").toInt(), 9);
    EXPECT_TRUE(column("leader_user_id", "la").isNull());
    // From 3 to 4 for the release and to 5 for the retirement.
    EXPECT_EQ(column("leader_revision", "la").toInt(), 5) << "release, then retirement";
    EXPECT_EQ(column("leader_user_id", "lb").toLongLong(), lead) << "the leader keeps its other department";
    EXPECT_EQ(column("leader_revision", "lb").toInt(), 5);
    EXPECT_EQ(leaderAudits(), 1);
    // Joins both columns so that status and reason are checked in one comparison.
    EXPECT_EQ(value(QStringLiteral("SELECT status || '/' || pause_reason FROM approval_request WHERE request_id='REQ'"))
                  .toString(),
              QStringLiteral("paused/department_leader_changed"));
}

// Releasing oa would leave offuser, who is disabled, as the leader of ob, and that is refused. For
// os nothing remains to be led, so the same release goes through.
TEST_F(MutateLeaderTest, DisabledLeaderBlocksRetirementOnlyWhileLeadingOthers)
{
    OrgReply r = mutate(json(R"({"action":"delete","deptCode":"oa"})"));
    EXPECT_EQ(r.err, QStringLiteral("approval_actor_unavailable"));
    EXPECT_EQ(r.status, 409);
    // The refusal undoes the whole retirement: status and leader are as before, and no audit event
    // is left.
    EXPECT_EQ(column("status", "oa").toInt(), 0);
    EXPECT_EQ(column("leader_user_id", "oa").toLongLong(), offUser);
    EXPECT_EQ(leaderAudits(), 0);

    r = mutate(json(R"({"action":"delete","deptCode":"os"})"));
    EXPECT_EQ(r.err, QString());
    EXPECT_EQ(column("status", "os").toInt(), 9);
    EXPECT_EQ(column("leader_revision", "os").toInt(), 6);
}

TEST_F(MutateLeaderTest, CreatingWithALeaderGoesThroughTheLeaderProtocol)
{
    OrgReply r = mutate(json(R"({"deptCode":"lc","name":"LC","parentDeptCode":"top","leaderUsername":"lead"})"));
    ASSERT_EQ(r.err, QString());
    EXPECT_EQ(column("leader_user_id", "lc").toLongLong(), lead);
    // The row starts at revision 1, and giving it a leader raises that to 2.
    EXPECT_EQ(column("leader_revision", "lc").toInt(), 2);
    EXPECT_EQ(column("leader_revision", "la").toInt(), 3) << "kept departments keep their revisions";
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM org_department WHERE leader_user_id=? AND status=0"), {lead}), 3);
    // One event for the hand-over, although lead now leads la, lb and lc.
    EXPECT_EQ(leaderAudits(), 1);

    // A disabled leader passes the name lookup and is then refused; nothing is created.
    r = mutate(json(R"({"action":"create","deptCode":"ld","name":"LD","parentDeptCode":"top","leader":"offuser"})"));
    EXPECT_EQ(r.err, QStringLiteral("approval_actor_unavailable"));
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM org_department WHERE dept_code='ld'")), 0);
    EXPECT_EQ(leaderAudits(), 1);
}

}  // namespace
