// Tenant-node bindings: the platform administrator's writes, the rename-only path of a tenant administrator on a
// multi-tenant node, rows from before tenants carried ids, and the list over the registered peer nodes.
#include "admin_fixture.h"

#include <gtest/gtest.h>

#include <QJsonArray>

namespace {

using admin_test::AdminDbTest;
using admin_test::json;
using admin_test::platformAdmin;
using admin_test::Result;
using admin_test::tenantCaller;
using S = VyrnAdminService;

// Calls the binding write and the binding list of the admin service directly, without HTTP, and
// compares both the reply and the stored row. The fixture seeds two live tenants, a deleted one
// and three registered nodes; bindings are left to each test. Writes mostly go through the bind
// helper as platform administrator, and the tests then read the table or the list to see what the
// write did. The caller and the tenant mode decide how much of a request is honoured, so the same
// body can give different results between tests.
class TenantNodes : public AdminDbTest {
protected:
    void SetUp() override
    {
        AdminDbTest::SetUp();
        a = seed.tenant(QStringLiteral("corp-a"));
        b = seed.tenant(QStringLiteral("corp-b"));
        gone = seed.tenant(QStringLiteral("corp-gone"), 1);
        // The three nodes differ on purpose: enabled is 1, 0 and 2, only node-c is overseas, and
        // its host holds an underscore for the keyword cases. The last argument spaces out their
        // creation times.
        peer(QStringLiteral("node-b"), QStringLiteral("https://b.example:8443"), 1, 0, 100);
        peer(QStringLiteral("node-c"), QStringLiteral("https://c_site.example:8443"), 0, 1, 200);
        peer(QStringLiteral("node-d"), QStringLiteral("https://d.example:8443"), 2, 0, 300);
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    }
    // The update time is one more than the creation time, so a list that mixes up the two columns
    // shows it: node-c has 200 and 201.
    void peer(const QString& node, const QString& api, int enabled, int overseas, qint64 at)
    {
        seed.exec(QStringLiteral("INSERT INTO node_peer(node_id, api_base, file_base, enabled, overseas, created_at, "
                                 "updated_at) VALUES(?,?,?,?,?,?,?)"),
                  {node, api, api, enabled, overseas, at, at + 1});
    }
    // alias/visible/tenant of one binding row, "none" when there is none.
    QString binding(const QString& corp, const QString& node)
    {
        // In SQL, joining text with NULL gives NULL, so without COALESCE a row lacking an alias or
        // tenant would look like no row at all. The "<null>" marker also keeps NULL apart from an
        // empty alias.
        const QVariant v = scalar(QStringLiteral("SELECT COALESCE(alias, '<null>') || '/' || visible || '/' || "
                                                 "COALESCE(tenant_id, '<null>') FROM tenant_node_visibility "
                                                 "WHERE corp_id=? AND node_id=?"),
                                  {corp, node});
        return v.isValid() && !v.isNull() && v.typeId() == QMetaType::QString ? v.toString() : QStringLiteral("none");
    }
    // Keeps the order of the reply, so comparing the result checks sorting and paging as well as
    // membership. A reply without rows gives an empty string.
    static QString ids(const Result& r)
    {
        QStringList out;
        for (const QJsonValue& v : r.data.value("rows").toArray())
            out << v.toObject().value("nodeId").toString();
        return out.join(QLatin1Char(','));
    }
    // Gives an empty object when the node is not listed. Callers expecting a false flag therefore
    // read it with toBool(true), so that a missing row fails the check instead of passing as
    // false.
    static QJsonObject row(const Result& r, const QString& node)
    {
        for (const QJsonValue& v : r.data.value("rows").toArray()) {
            if (v.toObject().value("nodeId").toString() == node)
                return v.toObject();
        }
        return QJsonObject();
    }
    // Checks nothing itself; the caller has to look at err before relying on the reply.
    Result bind(const char* body) { return run(&S::tenantNodeMod, platformAdmin(), json(body)); }

    // Tenant ids, used to check which tenant a binding row was stored for.
    qint64 a = 0, b = 0, gone = 0;
};

TEST_F(TenantNodes, PlatformAdministratorWritesBindings)
{
    // "node" and "name" are accepted in place of "nodeId" and "alias", but the reply uses the
    // latter two. Leaving out "visible" makes the binding visible.
    Result r = bind(R"({"corpId":"corp-a","node":"node-b","name":"B-site"})");
    ASSERT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    EXPECT_EQ(r.data, json(R"({"corpId":"corp-a","nodeId":"node-b","alias":"B-site","visible":true})"));
    // The body names only the corp; the tenant id in the row was filled in by the service.
    EXPECT_EQ(binding(QStringLiteral("corp-a"), QStringLiteral("node-b")), QStringLiteral("B-site/1/%1").arg(a));
    // Taken before the rewrites below, to be compared at the end: rewriting a binding must keep
    // its creation time.
    const qint64 created =
        scalar(QStringLiteral("SELECT created_at FROM tenant_node_visibility WHERE node_id='node-b'")).toLongLong();

    // The cases run in order on one row, each starting from what the one before left. The first
    // shows "alias" winning over "name" and a JSON false hiding the node. The second omits the
    // alias, which clears the stored "Other" to NULL, and sends "false" as text, which counts as
    // visible. The third trims the node id, stores a blank alias as NULL and reads the number 0 as
    // visible too.
    struct Case {
        const char* body;
        const char* reply;
        const char* row;  // alias/visible of the stored row
    } cases[] = {
        {R"({"corpId":"corp-a","nodeId":"node-b","alias":"Other","name":"ignored","visible":false})",
         R"({"corpId":"corp-a","nodeId":"node-b","alias":"Other","visible":false})", "Other/0"},
        {R"({"corpId":"corp-a","nodeId":"node-b","visible":"false"})",
         R"({"corpId":"corp-a","nodeId":"node-b","alias":"","visible":true})", "<null>/1"},
        {R"({"corpId":"corp-a","nodeId":" node-b ","alias":"  ","visible":0})",
         R"({"corpId":"corp-a","nodeId":"node-b","alias":"","visible":true})", "<null>/1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        r = bind(c.body);
        ASSERT_TRUE(r.err.isEmpty()) << r.err.toStdString();
        EXPECT_EQ(r.data, json(c.reply));
        // The tenant id is appended to the expected text: with id 7, "Other/0" becomes
        // "Other/0/7". No rewrite may change it.
        EXPECT_EQ(binding(QStringLiteral("corp-a"), QStringLiteral("node-b")),
                  QStringLiteral("%1/%2").arg(QString::fromLatin1(c.row)).arg(a));
    }
    // Still one row, so the padded " node-b " was matched to the existing binding and did not
    // create a second one.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM tenant_node_visibility")), 1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT created_at FROM tenant_node_visibility WHERE node_id='node-b'")).toLongLong(),
              created);

    // Without an alias the list shows the node id.
    const QJsonObject listed = row(run(&S::tenantNodeSrh, platformAdmin(), json(R"({"corpId":"corp-a"})")),
                                   QStringLiteral("node-b"));
    EXPECT_EQ(listed.value("displayName").toString(), QStringLiteral("node-b"));
    EXPECT_EQ(listed.value("alias").toString(), QString());

    // A binding for a node that is not registered is kept, but the list starts from the registered nodes.
    ASSERT_TRUE(bind(R"({"corpId":"corp-a","nodeId":"node-x","alias":"X"})").err.isEmpty());
    EXPECT_EQ(binding(QStringLiteral("corp-a"), QStringLiteral("node-x")), QStringLiteral("X/1/%1").arg(a));
    EXPECT_EQ(ids(run(&S::tenantNodeSrh, platformAdmin(), json(R"({"corpId":"corp-a"})"))),
              QStringLiteral("node-b,node-c,node-d"));
}

TEST_F(TenantNodes, ABindingOfAnotherTenantIdIsRefusedAndALegacyOneCompleted)
{
    // Both kinds of row exist only in migrated databases: the fresh schema's tenant-scope triggers refuse them.
    seed.exec(QStringLiteral("DROP TRIGGER trg_tenant_node_visibility_tenant_match_ins"));
    seed.exec(QStringLiteral("DROP TRIGGER trg_tenant_node_visibility_tenant_required_ins"));
    // Corp and tenant id disagree here: the row is filed under corp-a but carries the id of
    // corp-b.
    seed.exec(QStringLiteral("INSERT INTO tenant_node_visibility(corp_id, tenant_id, node_id, alias, visible, "
                             "created_at, updated_at) VALUES('corp-a', ?, 'node-b', 'Foreign', 0, 1, 1)"),
              {b});
    seed.exec(QStringLiteral("INSERT INTO tenant_node_visibility(corp_id, tenant_id, node_id, alias, visible, "
                             "created_at, updated_at) VALUES('corp-a', NULL, 'node-c', 'Legacy', 1, 1, 1)"));
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();

    // The row is found by corp and node, yet its tenant id is another tenant's, so the write is a
    // conflict. Alias, visibility and tenant id must all stay as they were.
    Result r = bind(R"({"corpId":"corp-a","nodeId":"node-b","alias":"Mine"})");
    EXPECT_EQ(r.err, QStringLiteral("tenant_node_tenant_mismatch"));
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(binding(QStringLiteral("corp-a"), QStringLiteral("node-b")), QStringLiteral("Foreign/0/%1").arg(b));

    // Before the fill-in the list, joined on the tenant id, does not see the legacy row.
    EXPECT_FALSE(row(run(&S::tenantNodeSrh, platformAdmin(), json(R"({"corpId":"corp-a"})")), QStringLiteral("node-c"))
                     .value("visible")
                     .toBool(true));
    // A missing tenant id is no conflict: the write goes through and puts the id of corp-a into
    // the row along with the new alias.
    r = bind(R"({"corpId":"corp-a","nodeId":"node-c","alias":"Legacy2"})");
    ASSERT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    EXPECT_EQ(binding(QStringLiteral("corp-a"), QStringLiteral("node-c")), QStringLiteral("Legacy2/1/%1").arg(a));
    const QJsonObject listed =
        row(run(&S::tenantNodeSrh, platformAdmin(), json(R"({"corpId":"corp-a"})")), QStringLiteral("node-c"));
    // With the tenant id filled in, the join finds the row, and the list shows its state and
    // alias.
    EXPECT_TRUE(listed.value("visible").toBool());
    EXPECT_EQ(listed.value("displayName").toString(), QStringLiteral("Legacy2"));
}

TEST_F(TenantNodes, TenantAdministratorOfAMultiNodeOnlyRenamesVisibleNodes)
{
    // One visible and one hidden binding; node-d is left without any, which gives the three states
    // a tenant administrator can meet.
    ASSERT_TRUE(bind(R"({"corpId":"corp-a","nodeId":"node-b","alias":"B"})").err.isEmpty());
    ASSERT_TRUE(bind(R"({"corpId":"corp-a","nodeId":"node-c","alias":"C","visible":false})").err.isEmpty());
    const AuthUser admin = tenantCaller(a, QStringLiteral("corp-a"));

    // The new alias is taken, but "visible":false is passed over without an error. The reply
    // reports the stored state, true, not the requested one.
    Result r = run(&S::tenantNodeMod, admin, json(R"({"corpId":"corp-a","nodeId":"node-b","alias":"Ours","visible":false})"));
    ASSERT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    EXPECT_EQ(r.data, json(R"({"corpId":"corp-a","nodeId":"node-b","alias":"Ours","visible":true})"));
    EXPECT_EQ(binding(QStringLiteral("corp-a"), QStringLiteral("node-b")), QStringLiteral("Ours/1/%1").arg(a));

    // A hidden binding and a missing one get the same answer, and asking for "visible":true does
    // not help: a tenant administrator can neither unhide a node nor bind a new one here.
    for (const char* node : {"node-c", "node-d"}) {
        SCOPED_TRACE(node);
        // The array made by toUtf8() lives until the end of the whole statement, so its pointer
        // stays valid while json() reads it.
        r = run(&S::tenantNodeMod, admin,
                json(QStringLiteral(R"({"corpId":"corp-a","nodeId":"%1","alias":"Mine","visible":true})")
                         .arg(QLatin1String(node))
                         .toUtf8()
                         .constData()));
        EXPECT_EQ(r.err, QStringLiteral("tenant_node_not_visible"));
        EXPECT_EQ(r.status, 403);
    }
    // The refusals left nothing behind: the hidden row keeps its alias and flag, and no row
    // appeared for node-d.
    EXPECT_EQ(binding(QStringLiteral("corp-a"), QStringLiteral("node-c")), QStringLiteral("C/0/%1").arg(a));
    EXPECT_EQ(binding(QStringLiteral("corp-a"), QStringLiteral("node-d")), QStringLiteral("none"));

    // It lists only what it was given; the platform administrator sees every registered node.
    EXPECT_EQ(ids(run(&S::tenantNodeSrh, admin, json(R"({"corpId":"corp-a"})"))), QStringLiteral("node-b"));
    EXPECT_EQ(ids(run(&S::tenantNodeSrh, platformAdmin(), json(R"({"corpId":"corp-a"})"))),
              QStringLiteral("node-b,node-c,node-d"));
}

TEST_F(TenantNodes, TenantAdministratorOfASingleNodeWritesItsOwnBindings)
{
    // Set before any service call, as the mode decides whether a tenant administrator may do more
    // than rename.
    config.tenant.mode = QStringLiteral("single");
    const AuthUser admin = tenantCaller(a, QStringLiteral("corp-a"));
    // No corp in the body: it comes from the caller, as the reply shows. In this mode a new
    // binding is allowed, and so is "visible":false.
    Result r = run(&S::tenantNodeMod, admin, json(R"({"nodeId":"node-d","alias":"D","visible":false})"));
    ASSERT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    EXPECT_EQ(r.data, json(R"({"corpId":"corp-a","nodeId":"node-d","alias":"D","visible":false})"));
    EXPECT_EQ(binding(QStringLiteral("corp-a"), QStringLiteral("node-d")), QStringLiteral("D/0/%1").arg(a));

    // Its list holds every registered node with its binding state.
    r = run(&S::tenantNodeSrh, admin, json("{}"));
    ASSERT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    EXPECT_EQ(ids(r), QStringLiteral("node-b,node-c,node-d"));
    // The hidden node stays in this list, unlike on a multi-tenant node, so its administrator can
    // find it and make it visible again.
    EXPECT_FALSE(row(r, QStringLiteral("node-d")).value("visible").toBool(true));
    EXPECT_EQ(row(r, QStringLiteral("node-d")).value("displayName").toString(), QStringLiteral("D"));
}

TEST_F(TenantNodes, SearchRowsAndKeyword)
{
    // The alias holds both wildcards of SQL LIKE, for the keyword cases below. The second binding
    // belongs to corp-b and must not show up in the results for corp-a.
    ASSERT_TRUE(bind(R"({"corpId":"corp-a","nodeId":"node-b","alias":"50%_off"})").err.isEmpty());
    ASSERT_TRUE(bind(R"({"corpId":"corp-b","nodeId":"node-d","alias":"other tenant"})").err.isEmpty());
    // Fixed times replace those of the write, so the whole row can be compared. They also differ
    // from the node's own 100 and 101, which shows that a bound row reports the times of its
    // binding.
    seed.exec(QStringLiteral("UPDATE tenant_node_visibility SET created_at=5000, updated_at=6000 WHERE node_id='node-b'"));
    ASSERT_TRUE(seed.error().isEmpty());

    const Result r = run(&S::tenantNodeSrh, platformAdmin(), json(R"({"corpId":"corp-a"})"));
    ASSERT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    EXPECT_EQ(r.data.value("total").toInt(), 3);
    // Whole objects are compared, so an added, missing or renamed key fails too. The node id
    // appears under three keys and the overseas flag under two.
    EXPECT_EQ(row(r, QStringLiteral("node-b")),
              json(R"({"id":"node-b","nodeId":"node-b","node":"node-b","addr":"https://b.example:8443",)"
                   R"("enabled":true,"alias":"50%_off","visible":true,"overseas":false,"targetNodeOverseas":false,)"
                   R"("displayName":"50%_off","updatedAt":6000,"createdAt":5000})"));
    // Unbound: not visible, no alias, the node's own times; enabled only when the column is exactly 1.
    EXPECT_EQ(row(r, QStringLiteral("node-c")),
              json(R"({"id":"node-c","nodeId":"node-c","node":"node-c","addr":"https://c_site.example:8443",)"
                   R"("enabled":false,"alias":"","visible":false,"overseas":true,"targetNodeOverseas":true,)"
                   R"("displayName":"node-c","updatedAt":201,"createdAt":200})"));
    // The enabled column of node-d holds 2, which is neither 0 nor 1 and must read as disabled.
    EXPECT_FALSE(row(r, QStringLiteral("node-d")).value("enabled").toBool(true));
    EXPECT_EQ(row(r, QStringLiteral("node-d")).value("alias").toString(), QString()) << "another tenant's binding";

    // Keywords match literally. As a pattern, "%_" would match every node and "b_e" would match
    // "b.e" in the address of node-b; taken literally, they find only the alias "50%_off" and
    // nothing. "c_s" is found in an address, and "NODE-D" shows that case is ignored. "other" is
    // an alias of corp-b, so only that corp finds it. Pages count from 0: index 1 with 2 rows
    // skips node-b and node-c and leaves node-d.
    struct Case {
        const char* body;
        const char* ids;
    } cases[] = {
        {R"({"corpId":"corp-a","kw":"%_"})", "node-b"},
        {R"({"corpId":"corp-a","kw":"c_s"})", "node-c"},
        {R"({"corpId":"corp-a","kw":"b_e"})", ""},
        {R"({"corpId":"corp-a","keyword":"NODE-D"})", "node-d"},
        {R"({"corpId":"corp-a","keyword":"other"})", ""},
        {R"({"corpId":"corp-b","keyword":"other"})", "node-d"},
        {R"({"corpId":"corp-a","pageIdx":1,"pageRow":2})", "node-d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const Result found = run(&S::tenantNodeSrh, platformAdmin(), json(c.body));
        ASSERT_TRUE(found.err.isEmpty()) << found.err.toStdString();
        EXPECT_EQ(ids(found), QString::fromLatin1(c.ids));
    }
}

TEST_F(TenantNodes, Refusals)
{
    const AuthUser admin = tenantCaller(a, QStringLiteral("corp-a"));
    const AuthUser user = tenantCaller(a, QStringLiteral("corp-a"), QStringLiteral("user"));
    // A copy of the administrator with its tenant id removed. The plane is set to tenant so that
    // the zero id cannot pass for a platform caller.
    AuthUser noTenant = admin;
    noTenant.tenantId = 0;
    noTenant.plane = QStringLiteral("tenant");
    // Every case carries the error code as well as the status, because several refusals share one:
    // a foreign corp gives "forbidden" and an insufficient role "permission_denied", both with
    // 403. The deleted tenant exists as a row but answers like an unknown corp, with 404. A node
    // id of one space counts as missing. For paging, a negative index and a page of 501 rows are
    // refused, not clamped.
    struct Case {
        const char* name;
        admin_test::Op op;
        AuthUser caller;
        const char* body;
        const char* err;
        int status;
    } cases[] = {
        {"platform admin names no corp", &S::tenantNodeMod, platformAdmin(), R"({"nodeId":"node-b"})",
         "missing_corp_id", 400},
        {"tenant admin of another corp", &S::tenantNodeMod, admin, R"({"corpId":"corp-b","nodeId":"node-b"})",
         "forbidden", 403},
        {"tenant user", &S::tenantNodeMod, user, R"({"corpId":"corp-a","nodeId":"node-b"})", "permission_denied",
         403},
        {"deleted tenant", &S::tenantNodeMod, platformAdmin(), R"({"corpId":"corp-gone","nodeId":"node-b"})",
         "corp_not_found", 404},
        {"no node id", &S::tenantNodeMod, platformAdmin(), R"({"corpId":"corp-a","nodeId":" "})",
         "bad_tenant_node_request", 400},
        {"tenant plane without a tenant", &S::tenantNodeMod, noTenant, R"({"corpId":"corp-a","nodeId":"node-b"})",
         "permission_denied", 403},
        {"search: no corp", &S::tenantNodeSrh, platformAdmin(), "{}", "missing_corp_id", 400},
        {"search: deleted tenant", &S::tenantNodeSrh, platformAdmin(), R"({"corpId":"corp-gone"})", "corp_not_found",
         404},
        {"search: tenant user", &S::tenantNodeSrh, user, R"({"corpId":"corp-a"})", "permission_denied", 403},
        {"search: page index", &S::tenantNodeSrh, platformAdmin(), R"({"corpId":"corp-a","pageIdx":-1})",
         "bad_page_idx", 400},
        {"search: page size", &S::tenantNodeSrh, admin, R"({"corpId":"corp-a","pageRow":501})", "bad_page_row", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = run(c.op, c.caller, json(c.body));
        EXPECT_EQ(r.err, QString::fromLatin1(c.err));
        EXPECT_EQ(r.status, c.status);
        // A refusal carries no partial data next to its error.
        EXPECT_TRUE(r.data.isEmpty());
    }
    // The fixture seeds no bindings, so a count of 0 proves that none of the refused writes stored
    // a row.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM tenant_node_visibility")), 0);

    // A list statement that fails answers with its own code.
    seed.exec(QStringLiteral("ALTER TABLE node_peer RENAME TO node_peer_moved"));
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    const Result r = run(&S::tenantNodeSrh, platformAdmin(), json(R"({"corpId":"corp-a"})"));
    // Only the start is compared, since further text follows the colon.
    EXPECT_TRUE(r.err.startsWith(QStringLiteral("tenant_node_count_failed:"))) << r.err.toStdString();
    EXPECT_EQ(r.status, 500);
}

}  // namespace
