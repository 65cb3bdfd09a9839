// The directory reads over one seeded tenant: the department tree, the contact search with its filters, paging and
// led departments, the export's forced page, the peer-node directory search, and the per-request department walker
// that those reads share (same answers as the plain lookups, each department read once).
#include "directory_fixture.h"

#include "org/vyrn_department_walk.h"

#include <QSet>

namespace {

using zulvas_test::DirectoryTest;
using zulvas_test::json;
using zulvas_test::OrgReply;

// Collects one member of each row in row order. A member that is absent or not a string gives an
// empty string, so the list is as long as the rows and a gap shows up in the comparison.
QStringList column(const QJsonArray& rows, const char* key)
{
    QStringList out;
    for (const QJsonValue& v : rows)
        out << v.toObject().value(QLatin1String(key)).toString();
    return out;
}

// The seed has one department or user for each special case of the reads: disabled, deleted,
// without a profile, with a parent or department that doesn't exist. Totals and orders in the
// tests are counted from it, so adding a user or changing the seeding order shifts several
// expected values.
class ReadsTest : public DirectoryTest {
protected:
    void SetUp() override
    {
        DirectoryTest::SetUp();
        const QString c1 = QStringLiteral("C1");
        // After the parent come status, leader, leader revision and sort order. bob leads top and
        // sales with different revisions, 4 and 2, so mixed-up entries would be noticed.
        seed.department(tenant, c1, "top", "Top", {}, 0, bobId, 4);
        seed.department(tenant, c1, "eng", "Eng", "top", 0, 0, 1, 1);
        seed.department(tenant, c1, "sales", "Sales", "top", 0, bobId, 2, 2);
        seed.department(tenant, c1, "offd", "OffD", "top", 1, 0, 1, 3);
        // Its parent "gone" is never seeded. The department is still listed, but with level 0.
        seed.department(tenant, c1, "orphan", "Orphan", "gone");
        seed.department(tenant, c1, "old", "Old", "top", 9);
        alice = seed.user(tenant, c1, QStringLiteral("alice"));
        // The mixed case of the address lets a lower-case keyword prove that the search ignores
        // case.
        seed.exec(QStringLiteral("UPDATE app_user SET email='Alice@Example.com', mobile='13800000000', "
                                 "display_name='Alice A' WHERE id=?"),
                  {alice});
        seed.assign(alice, seed.builtinRole(QStringLiteral("auditor")));
        // The title contains a real percent sign, which is a wildcard in SQL LIKE; the keyword
        // cases need a value where it must match literally.
        profile(alice, "dept_sales", 5, QStringLiteral("Mgr 100%"), 3);
        carol = seed.user(tenant, c1, QStringLiteral("carol"));
        profile(carol, "dept_eng", 1);
        // dave is disabled and erin deleted. The contact search leaves out both, but the member
        // count of the department tree leaves out only erin.
        profile(seed.user(tenant, c1, QStringLiteral("dave"), QStringLiteral("user"), 1), "dept_eng", 2);
        profile(seed.user(tenant, c1, QStringLiteral("erin"), QStringLiteral("user"), 9), "dept_eng", 3);
        // Gets no profile, so the user id takes the place of the sort order. Ids follow the
        // seeding order, which makes frank number 7 and ties him with x.y, whose profile says 7.
        frank = seed.user(tenant, c1, QStringLiteral("frank"));
        profile(seed.user(tenant, c1, QStringLiteral("x.y")), "dept_eng", 7);
        profile(seed.user(tenant, c1, QStringLiteral("u_1")), "dept_eng", 8);
        // Has a profile whose department row doesn't exist.
        profile(seed.user(tenant, c1, QStringLiteral("ghost")), "dept_missing", 9);
        // Another tenant's user: never listed.
        seed.user(seed.tenant(QStringLiteral("CZ")), QStringLiteral("CZ"), QStringLiteral("stranger"));
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    }
    // Note that sortOrder comes before level here but after it in the statement; the value list
    // follows the statement. An empty title is bound as a null string, so the column holds NULL
    // and not an empty text.
    void profile(qint64 userId, const char* departmentId, int sortOrder, const QString& title = QString(), int level = 0)
    {
        seed.exec(QStringLiteral("INSERT INTO user_org_profile(corp_id, tenant_id, user_id, department_id, title_name, "
                                 "user_level, sort_order, status, created_at, updated_at) VALUES('C1', ?, ?, ?, ?, ?, ?, "
                                 "0, 1, 1)"),
                  {tenant, userId, QString::fromLatin1(departmentId),
                   title.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(title), level, sortOrder});
    }
    OrgReply search(const char* body) { return run(&VyrnOrgService::directoryUserSrh, json(body)); }
    // Returns an empty object when the user isn't listed. Its members are then undefined, which
    // doesn't equal an empty JSON string, array or object, so comparisons with those still fail
    // for an absent row.
    QJsonObject rowOf(const QJsonArray& rows, const QString& username)
    {
        for (const QJsonValue& v : rows) {
            if (v.toObject().value("username").toString() == username)
                return v.toObject();
        }
        return QJsonObject();
    }
    qint64 alice = 0, carol = 0, frank = 0;
};

TEST_F(ReadsTest, TreeListsEveryDepartmentNotDeletedInOrder)
{
    // Called as bob, an ordinary user: reading the tree doesn't need the administrator role,
    // unlike the export.
    const OrgReply r = run(&VyrnOrgService::departmentTree, json("{}"), callerFor(bobId, QStringLiteral("bob")));
    ASSERT_EQ(r.err, QString());
    const QJsonArray rows = r.data.value("rows").toArray();
    // offd has status 1 and is listed, old has status 9 and isn't.
    EXPECT_EQ(column(rows, "deptCode"), QStringList({"top", "orphan", "eng", "sales", "offd"}));
    EXPECT_EQ(r.data.value("total").toInt(), 5);
    const QJsonObject top = rows.at(0).toObject();
    // Ids and revisions are sent as strings, and QJsonValue compares the type too, so a number 4
    // would fail here.
    EXPECT_EQ(top.value("leaderUserId"), QJsonValue(QString::number(bobId)));
    EXPECT_EQ(top.value("leaderUsername"), QJsonValue("bob"));
    EXPECT_EQ(top.value("leaderName"), QJsonValue("bob"));
    EXPECT_EQ(top.value("leaderRevision"), QJsonValue("4"));
    EXPECT_EQ(top.value("level").toInt(), 1);
    const QJsonObject eng = rows.at(2).toObject();
    EXPECT_EQ(eng.value("leaderUserId"), QJsonValue(""));
    EXPECT_EQ(eng.value("leaderName"), QJsonValue(""));
    EXPECT_EQ(eng.value("leaderRevision"), QJsonValue("1"));
    EXPECT_EQ(eng.value("directUserCount").toInt(), 4) << "carol, disabled dave, x.y, u_1; not deleted erin";
    EXPECT_EQ(eng.value("userCount"), eng.value("directUserCount"));
    EXPECT_EQ(eng.value("directoryLevel").toInt(), 2);
    EXPECT_EQ(rows.at(1).toObject().value("level").toInt(), 0) << "parent missing";
    EXPECT_EQ(rows.at(4).toObject().value("status").toInt(), 1);
    EXPECT_EQ(rows.at(4).toObject().value("level").toInt(), 0) << "not in force";
    // bob leads top but has no profile there, and leading a department doesn't make him a member.
    EXPECT_EQ(rows.at(0).toObject().value("directUserCount").toInt(), 0) << "members of sub-departments not counted";
}

TEST_F(ReadsTest, ContactRowsCarryProfileRolesAndLeaderships)
{
    const OrgReply r = search("{}");
    ASSERT_EQ(r.err, QString());
    EXPECT_EQ(r.data.value("pageIdx").toInt(), 0);
    EXPECT_EQ(r.data.value("pageRow").toInt(), 25);
    // root, bob, alice, carol, frank, x.y, u_1 and ghost. The disabled, the deleted and the other
    // tenant's user are missing from the total as well as from the rows.
    EXPECT_EQ(r.data.value("total").toInt(), 8);
    const QJsonArray rows = r.data.value("rows").toArray();
    EXPECT_EQ(rows.size(), 8);
    EXPECT_FALSE(column(rows, "username").contains("dave"));
    EXPECT_FALSE(column(rows, "username").contains("erin"));

    const QJsonObject a = rowOf(rows, "alice");
    // id is the numeric key as a string, while userId carries the user name.
    EXPECT_EQ(a.value("id"), QJsonValue(QString::number(alice)));
    EXPECT_EQ(a.value("userId"), QJsonValue("alice"));
    EXPECT_EQ(a.value("name"), QJsonValue("Alice A"));
    EXPECT_EQ(a.value("departmentPath"), QJsonValue("Top/Sales"));
    EXPECT_EQ(a.value("primaryDepartment"),
              QJsonValue(json(R"({"departmentId":"dept_sales","deptCode":"sales","name":"Sales","departmentPath":"Top/Sales"})")));
    EXPECT_EQ(a.value("approvalCapable"), QJsonValue(true));
    EXPECT_EQ(a.value("roles"), QJsonValue("auditor"));
    EXPECT_EQ(a.value("titleName"), QJsonValue("Mgr 100%"));
    EXPECT_EQ(a.value("userLevel").toInt(), 3);
    EXPECT_EQ(a.value("user_level").toInt(), 3);
    EXPECT_EQ(a.value("sortOrder").toInt(), 5);
    EXPECT_EQ(a.value("mobile"), QJsonValue("13800000000"));

    const QJsonObject b = rowOf(rows, "bob");
    EXPECT_EQ(b.value("departmentLeader"), QJsonValue(true));
    // Keyed by department id, with each department's revision as a string.
    EXPECT_EQ(b.value("leaderRevisionByDepartment"), QJsonValue(json(R"({"dept_top":"4","dept_sales":"2"})")));
    EXPECT_EQ(column(b.value("responsibleDepartments").toArray(), "departmentPath"), QStringList({"Top", "Top/Sales"}));

    const QJsonObject f = rowOf(rows, "frank");
    EXPECT_EQ(f.value("sortOrder").toInt(), frank) << "no profile: the user id";
    // A user who leads nothing gets an empty array and an empty object; leaving the members out
    // would fail these comparisons.
    EXPECT_EQ(f.value("responsibleDepartments"), QJsonValue(QJsonArray()));
    EXPECT_EQ(f.value("leaderRevisionByDepartment"), QJsonValue(QJsonObject()));
    EXPECT_EQ(f.value("departmentLeader"), QJsonValue(false));

    const QJsonObject g = rowOf(rows, "ghost");
    // The stored department id is passed on even though no such department exists, and only the
    // code and path are blank. The peer search blanks the id too.
    EXPECT_EQ(g.value("departmentId"), QJsonValue("dept_missing"));
    EXPECT_EQ(g.value("deptCode"), QJsonValue(""));
    EXPECT_EQ(g.value("departmentPath"), QJsonValue(""));
}

TEST_F(ReadsTest, ContactFiltersAndPaging)
{
    // An empty users list means that only the total is checked, for the cases that fall back to
    // all 8 contacts.
    struct Case {
        const char* body;
        QStringList users;  // sorted
        int total;
    };
    // The eng cases give 3 because dave isn't a contact. Scope "global" drops the department
    // filter, and departmentId wins over deptCode. "%" and "_" must match literally: as wildcards
    // they would find all 8. "_" finds only u_1, so the keyword doesn't reach ids such as
    // dept_eng. A kw that is present but empty still wins over keyword, so nothing is filtered.
    const Case cases[] = {
        {R"({"deptCode":"sales"})", {"alice"}, 1},
        {R"({"dept_code":"eng"})", {"carol", "u_1", "x.y"}, 3},
        {R"({"deptCode":"sales","scope":"global"})", {}, 8},
        {R"({"deptCode":"sales","departmentId":"dept_eng"})", {"carol", "u_1", "x.y"}, 3},
        {R"({"kw":"100%"})", {"alice"}, 1},
        {R"({"kw":"%"})", {"alice"}, 1},
        {R"({"kw":"_"})", {"u_1"}, 1},
        {R"({"keyword":"alice@example"})", {"alice"}, 1},
        {R"({"kw":"13800"})", {"alice"}, 1},
        {R"({"kw":"sAlEs"})", {"alice"}, 1},
        {R"({"kw":"","keyword":"alice"})", {}, 8},
    };
    for (const Case& c : cases) {
        const OrgReply r = search(c.body);
        ASSERT_EQ(r.err, QString()) << c.body;
        EXPECT_EQ(r.data.value("total").toInt(), c.total) << c.body;
        if (!c.users.isEmpty()) {
            QStringList got = column(r.data.value("rows").toArray(), "username");
            // The rows come in sort order, so they are brought into alphabetical order to compare
            // with the table; page order is checked further down.
            got.sort();
            EXPECT_EQ(got, c.users) << c.body;
        }
    }

    // 500 is the largest page accepted, so 501 is the first value refused.
    OrgReply r = search(R"({"pageRow":501})");
    EXPECT_EQ(r.err, QStringLiteral("bad_page_row"));
    EXPECT_EQ(r.status, 400);
    r = search(R"({"pageIdx":-1})");
    EXPECT_EQ(r.err, QStringLiteral("bad_page_idx"));
    EXPECT_EQ(r.status, 400);
    // The offset is computed in 64 bits: the largest page index reads an empty page, not a wrapped offset.
    r = search(R"({"pageIdx":2147483647,"pageRow":500})");
    ASSERT_EQ(r.err, QString());
    EXPECT_EQ(r.data.value("rows").toArray().size(), 0);
    EXPECT_EQ(r.data.value("total").toInt(), 8);
    // Order: profile sort order (user id without a profile), then user name.
    r = search(R"({"pageIdx":0,"pageRow":8})");
    ASSERT_EQ(r.err, QString());
    // The sort keys are carol 1, root 1 (id), bob 2 (id), alice 5, frank 7 (id), x.y 7, u_1 8 and
    // ghost 9. The two ties are settled by name: carol before root, frank before x.y.
    EXPECT_EQ(column(r.data.value("rows").toArray(), "username"),
              QStringList({"carol", "root", "bob", "alice", "frank", "x.y", "u_1", "ghost"}));
    // Pages count from 0, so page 1 of three rows skips carol, root and bob.
    r = search(R"({"pageIdx":1,"pageRow":3})");
    ASSERT_EQ(r.err, QString());
    EXPECT_EQ(column(r.data.value("rows").toArray(), "username"), QStringList({"alice", "frank", "x.y"}));
}

// Rows without their leaderships would look like users who lead nothing, so the answer has to be
// an error with no data at all.
TEST_F(ReadsTest, AFailingLeadershipLookupFailsTheWholePage)
{
    // The leadership statement is the only one reading this column.
    seed.exec(QStringLiteral("ALTER TABLE org_department RENAME COLUMN leader_revision TO leader_rev"));
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    const OrgReply r = search("{}");
    EXPECT_TRUE(r.err.startsWith(QStringLiteral("department_leader_query_failed:"))) << r.err.toStdString();
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.data.isEmpty());
}

TEST_F(ReadsTest, ExportForcesTheFirstPageOfFiveHundred)
{
    // A single transaction around the inserts spares a commit for each of the 592 users.
    seed.exec(QStringLiteral("BEGIN"));
    // With the 8 contacts of the seed this makes 600, which needs two pages of 500 and so shows
    // that the export stops after the first.
    for (int i = 0; i < 592; ++i)
        seed.user(tenant, QStringLiteral("C1"), QStringLiteral("bulk%1").arg(i, 3, 10, QLatin1Char('0')));
    seed.exec(QStringLiteral("COMMIT"));
    // The page asked for is ignored, not refused: the reply reports page 0 with 500 rows.
    OrgReply r = run(&VyrnOrgService::directoryExport, json(R"({"pageIdx":3,"pageRow":10})"));
    ASSERT_EQ(r.err, QString());
    EXPECT_EQ(r.data.value("total").toInt(), 600);
    EXPECT_EQ(r.data.value("pageCnt").toInt(), 2);
    EXPECT_EQ(r.data.value("pageIdx").toInt(), 0);
    EXPECT_EQ(r.data.value("pageRow").toInt(), 500);
    EXPECT_EQ(r.data.value("rows").toArray().size(), 500);

    r = run(&VyrnOrgService::directoryExport, json("{}"), callerFor(bobId, QStringLiteral("bob")));
    EXPECT_EQ(r.err, QStringLiteral("permission_denied"));
    EXPECT_EQ(r.status, 403);
}

// Runs the search a peer node uses on the same seed. It identifies the caller by a node id instead
// of an AuthUser, so the fixture's run can't call it.
class PeerSearchTest : public ReadsTest {
protected:
    OrgReply peer(const QString& node, const char* body)
    {
        OrgReply r;
        // The service is new for each call, but the connection stays the same, and whatever is
        // kept with the connection survives between calls.
        VyrnOrgService service(config, db());
        r.data = service.remoteDirectorySearch(node, json(body), &r.err, &r.status);
        return r;
    }
};

TEST_F(PeerSearchTest, RefusalsBeforeAnyRead)
{
    // Seeded with status 1: a tenant that exists but isn't active is answered like an unknown one.
    seed.tenant(QStringLiteral("CSLEEP"), 1);
    struct Case {
        const char* node;
        const char* body;
        const char* err;
        int status;
    } cases[] = {
        {"node-b", R"({"tenantId":1})", "bad_remote_directory_request", 400},
        {"", R"({"corpId":"C1"})", "bad_remote_directory_request", 400},
        {"node-b", R"({"corpId":"CSLEEP"})", "tenant_not_found", 404},
        {"node-b", R"({"corpId":"C1","pageRow":0})", "bad_page_row", 400},
        {"node-b", R"({"corpId":"C1","pageIdx":"-2"})", "bad_page_idx", 400},
    };
    for (const Case& c : cases) {
        const OrgReply r = peer(QString::fromLatin1(c.node), c.body);
        EXPECT_EQ(r.err, QString::fromLatin1(c.err)) << c.body;
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_TRUE(r.data.isEmpty());
    }
}

// The corp lookup keeps its statement with the connection: after a schema change under it the next request reports
// the database's failure instead of answering from the old statement, and a good schema answers again.
TEST_F(PeerSearchTest, CorpLookupFailureAfterASchemaChangeIsReported)
{
    // These two calls run the lookup on the good schema, once without a match and once with one,
    // so that a kept statement exists before the column is renamed.
    ASSERT_EQ(peer("node-b", R"({"corpId":"NONE"})").err, QStringLiteral("tenant_not_found"));
    ASSERT_EQ(peer("node-b", R"({"corpId":"C1"})").err, QString());
    seed.exec(QStringLiteral("ALTER TABLE tenant_corp RENAME COLUMN status TO state"));
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    OrgReply r = peer("node-b", R"({"corpId":"C1"})");
    // The database's own reason has to come through; tenant_not_found would hide a failure as a
    // plain answer.
    EXPECT_TRUE(r.err.startsWith(QStringLiteral("tenant_lookup_failed:no such column"))) << r.err.toStdString();
    EXPECT_EQ(r.status, 500);
    seed.exec(QStringLiteral("ALTER TABLE tenant_corp RENAME COLUMN state TO status"));
    r = peer("node-b", R"({"corpId":"C1"})");
    EXPECT_EQ(r.err, QString());
    EXPECT_EQ(r.status, 200);
}

TEST_F(PeerSearchTest, UsersWithRecipientKeysAndTheWholeDepartmentList)
{
    // One character over the 64 that a selectable name may have. The user is still listed, which
    // makes the total 9, but is marked as not selectable.
    seed.user(tenant, QStringLiteral("C1"), QString(65, QLatin1Char('a')));
    // Same tenant, another corp id: the peer asked for C1 only.
    seed.user(tenant, QStringLiteral("C1-other"), QStringLiteral("othercorp"));
    OrgReply r = peer("node-b", R"({"corpId":"C1","pageRow":50})");
    ASSERT_EQ(r.err, QString());
    const QJsonArray rows = r.data.value("rows").toArray();
    EXPECT_EQ(r.data.value("total").toInt(), 9);
    EXPECT_FALSE(column(rows, "username").contains("stranger")) << "other tenant";
    EXPECT_FALSE(column(rows, "username").contains("othercorp")) << "other corp of the same tenant";
    for (const QJsonValue& v : rows) {
        const QJsonObject o = v.toObject();
        // The part after "@" is the node that answers, node-a, not the asking node-b.
        EXPECT_EQ(o.value("recipientKey").toString(), o.value("username").toString() + QStringLiteral("@node-a"));
        EXPECT_EQ(o.value("remoteNodeId"), QJsonValue("node-a"));
        EXPECT_EQ(o.value("disabled"), QJsonValue(false));
        const QString name = o.value("username").toString();
        // x.y fails for its dot and the long name for its size, while the underscore in u_1 is
        // fine.
        const bool selectable = name != QLatin1String("x.y") && name.size() <= 64;
        EXPECT_EQ(o.value("selectable"), QJsonValue(selectable)) << name.toStdString();
    }
    const QJsonObject a = rowOf(rows, "alice");
    EXPECT_EQ(a.value("departmentPath"), QJsonValue("Top/Sales"));
    EXPECT_EQ(a.value("title"), QJsonValue("Mgr 100%"));
    EXPECT_EQ(rowOf(rows, "ghost").value("departmentId"), QJsonValue("")) << "the department row does not exist";

    const QJsonArray departments = r.data.value("departments").toArray();
    EXPECT_EQ(column(departments, "deptCode"), QStringList({"top", "orphan", "eng", "sales", "offd"}));
    for (const QJsonValue& v : departments) {
        // Who leads a department, and at which revision, is left out of the list sent to a peer.
        EXPECT_FALSE(v.toObject().contains("leaderUserId"));
        EXPECT_FALSE(v.toObject().contains("leaderRevision"));
    }
    EXPECT_EQ(departments.at(1).toObject().value("level").toInt(), 0);
    EXPECT_EQ(departments.at(3).toObject().value("directoryLevel").toInt(), 2);

    // The keyword reaches name, display name, department and title, never e-mail or mobile; the department list is
    // neither paged nor filtered; a tenantId in the body changes nothing.
    r = peer("node-b", R"({"corpId":"C1","kw":"sales","tenantId":999})");
    // alice is found through the name of her department.
    EXPECT_EQ(column(r.data.value("rows").toArray(), "username"), QStringList({"alice"}));
    EXPECT_EQ(r.data.value("departments").toArray(), departments);
    // This text and the next find alice in the contact search, so an empty result here shows that
    // the peer search doesn't look at those columns.
    r = peer("node-b", R"({"corpId":"C1","keyword":"13800"})");
    EXPECT_EQ(r.data.value("total").toInt(), 0);
    r = peer("node-b", R"({"corpId":"C1","keyword":"example.com"})");
    EXPECT_EQ(r.data.value("total").toInt(), 0);
    r = peer("node-b", R"({"corpId":"C1","pageIdx":2,"pageRow":2})");
    // Page 2 of two rows skips carol, root, bob and alice. The user with the long name has no
    // profile and a higher id, so it sorts behind these.
    EXPECT_EQ(column(r.data.value("rows").toArray(), "username"), QStringList({"frank", "x.y"}));
    EXPECT_EQ(r.data.value("departments").toArray(), departments);
}

TEST_F(PeerSearchTest, LocalCallUsesThisNodeAndTheResolvedCorp)
{
    // Makes the corp id in the body a real tenant, though one without users. If the body were
    // followed, alice couldn't be found; the corp and tenant passed as arguments have to win.
    seed.tenant(QStringLiteral("C9"));
    OrgReply r;
    VyrnOrgService service(config, db());
    r.data = service.localNodeDirectorySearch(QStringLiteral("C1"), tenant, json(R"({"corpId":"C9","kw":"alice"})"),
                                              &r.err, &r.status);
    ASSERT_EQ(r.err, QString());
    EXPECT_EQ(column(r.data.value("rows").toArray(), "recipientKey"), QStringList({"alice@node-a"}));
}

TEST_F(ReadsTest, WalkerAnswersLikeThePlainLookupsWithOneReadPerDepartment)
{
    const QString c1 = QStringLiteral("C1");
    seed.department(tenant, c1, "cy1", "Cy1", "cy2");
    seed.department(tenant, c1, "cy2", "Cy2", "cy1");
    seed.department(tenant, c1, "sub", "Sub", "sales");
    seed.department(tenant, c1, "subsub", "SubSub", "sub");
    seed.department(tenant, c1, "underoff", "UnderOff", "offd");
    // Besides ordinary chains, the codes cover a cycle, departments that are disabled, deleted or
    // below a disabled one, a missing parent, an unknown code, an empty one and one with blanks
    // around it.
    const QStringList codes{"top", "eng", "sales", "sub", "subsub", "offd", "underoff", "orphan", "old",
                            "cy1", "cy2", "missing", "", " sub "};
    VyrnDepartmentWalker walker(db(), tenant);
    // The first pass fills the walker, the later ones check that remembered departments still give
    // the same answers as a fresh lookup.
    for (int pass = 0; pass < 3; ++pass) {
        for (const QString& code : codes) {
            EXPECT_EQ(walker.level(code), departmentLevel(db(), tenant, code)) << code.toStdString();
            EXPECT_EQ(walker.path(code), departmentPath(db(), tenant, code)) << code.toStdString();
        }
    }
    // 3 passes over 14 codes with two calls each are 84 walks, held to 14 statements. The plain
    // lookups don't go through the walker and so don't add to its count.
    EXPECT_LE(walker.statements(), 14) << "each department read once, whatever the number of walks";
    QString err;
    // Comes after the statement check, so its own reads don't count against that limit.
    EXPECT_EQ(walker.leaderships(bobId, &err), VyrnOrgService::departmentLeaderships(db(), tenant, bobId, &err));
    EXPECT_EQ(err, QString());
}

}  // namespace
