// The target-node directory: this node answers from its own directory, a peer target is checked against the table
// and the tenant's bindings before anything is sent, and a peer that cannot be called safely is refused with 502.
#include "admin/vyrn_admin_peer_nodes.h"
#include "admin_fixture.h"

#include <gtest/gtest.h>

#include <QJsonArray>

namespace
{

using namespace admin_test;

// Seeds one tenant with one user and one department, and three peers that differ in whether they
// are enabled and how they are bound to the tenant. No server listens for these peers, so the
// cases end either in the local directory or in a refusal made before a connection.
class TargetDirectoryTest : public AdminDbTest
{
  protected:
    void SetUp() override
    {
        AdminDbTest::SetUp();
        tenant = seed.tenant(QStringLiteral("corp-a"));
        seed.department(tenant, QStringLiteral("corp-a"), QStringLiteral("d1"), QStringLiteral("Sales"));
        seed.user(tenant, QStringLiteral("corp-a"), QStringLiteral("alice"));
        // node-a gets no row, which is what the first case relies on: this node is a valid target
        // without being in the table. peer-off has no fingerprint and no binding either, so its
        // refusal also shows which check comes first.
        seed.exec(
            QStringLiteral("INSERT INTO node_peer(node_id, api_base, file_base, cert_fingerprint, enabled, "
                           "created_at, updated_at) VALUES('peer-on', 'https://on.test:8443/api', '', ?, 1, 1, 1), "
                           "('peer-off', 'https://off.test:8443', '', '', 0, 1, 1), "
                           "('peer-hidden', 'https://hidden.test:8443', '', ?, 1, 1, 1)"),
            {QString(64, QLatin1Char('a')), QString(64, QLatin1Char('b'))});
        // peer-hidden has a binding whose visible is 0, so it tests the flag and not a missing
        // row. peer-off is left without a binding.
        seed.exec(QStringLiteral("INSERT INTO tenant_node_visibility(corp_id, tenant_id, node_id, visible, created_at, "
                                 "updated_at) VALUES('corp-a', ?, 'peer-on', 1, 1, 1), "
                                 "('corp-a', ?, 'peer-hidden', 0, 1, 1)"),
                  {tenant, tenant});
        // Checked once after the whole seed. A failed insert would otherwise show up later as a
        // misleading target_node_not_found.
        ASSERT_EQ(seed.error(), QString());
    }
    qint64 tenant = 0;
};

// The rows pin the order of the checks as well as the codes. peer-off is both disabled and
// unbound, yet answers target_node_disabled, so the enabled flag is looked at before the binding.
TEST_F(TargetDirectoryTest, TargetsAndTheirRefusals)
{
    // Where two target keys are given, one names node-a and the other an unknown node, so the
    // status shows which was read: nodeId "nowhere" with node "node-a" gives 404, which can happen
    // only if nodeId was taken. peer-hidden appears under both modes: 403 in multi, and in single
    // it gets past the binding and stops at the missing TLS setup.
    struct Case {
        const char* label;
        const char* mode;
        AuthUser caller;
        QJsonObject body;
        const char* code;
        int status;
    } cases[] = {
        {"this node, without a table row",
         "multi",
         platformAdmin(),
         {{"corpId", "corp-a"}, {"targetNodeId", "node-a"}},
         "",
         200},
        {"targetNodeId wins over nodeId",
         "multi",
         tenantCaller(tenant, "corp-a", "user"),
         {{"targetNodeId", "node-a"}, {"nodeId", "nowhere"}},
         "",
         200},
        {"nodeId wins over node",
         "multi",
         tenantCaller(tenant, "corp-a", "user"),
         {{"nodeId", "nowhere"}, {"node", "node-a"}},
         "target_node_not_found",
         404},
        {"no target", "multi", tenantCaller(tenant, "corp-a", "user"), {}, "missing_target_node", 400},
        {"another corp",
         "multi",
         tenantCaller(tenant, "corp-a", "user"),
         {{"corpId", "corp-b"}, {"targetNodeId", "node-a"}},
         "forbidden",
         403},
        {"platform administrator without a corp",
         "multi",
         platformAdmin(),
         {{"targetNodeId", "node-a"}},
         "missing_corp_id",
         400},
        {"disabled peer",
         "multi",
         tenantCaller(tenant, "corp-a", "user"),
         {{"node", "peer-off"}},
         "target_node_disabled",
         409},
        {"binding not visible",
         "multi",
         tenantCaller(tenant, "corp-a", "user"),
         {{"node", "peer-hidden"}},
         "target_node_not_visible",
         403},
        {"visible peer, node mutual TLS off",
         "multi",
         tenantCaller(tenant, "corp-a", "user"),
         {{"node", "peer-on"}},
         "node_mtls_outbound_not_configured",
         502},
        {"single node ignores bindings",
         "single",
         tenantCaller(tenant, "corp-a", "user"),
         {{"node", "peer-hidden"}},
         "node_mtls_outbound_not_configured",
         502},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The mode changes from row to row, so it is set before each call. The corp is set with it
        // because single mode takes the corp from the configuration's side, while the callers here
        // belong to corp-a too.
        config.tenant.mode = QString::fromLatin1(c.mode);
        config.tenant.corpId = QStringLiteral("corp-a");
        const Result r = run(&VyrnAdminService::targetNodeDirectoryUserSrh, c.caller, c.body);
        EXPECT_EQ(r.err, QString::fromLatin1(c.code));
        EXPECT_EQ(r.status, c.status);
        if (c.status != 200) {
            // A refusal carries no data, and the directory checks below would fail on the empty
            // object, so the loop moves on.
            EXPECT_TRUE(r.data.isEmpty());
            continue;
        }
        // The local directory: the tenant's users and its departments.
        EXPECT_EQ(r.data[QStringLiteral("total")].toInt(), 1) << compact(r.data);
        // toArray() gives an empty array when the key is missing or has another type, so a wrong
        // answer fails at the size check.
        const QJsonArray departments = r.data[QStringLiteral("departments")].toArray();
        // Fatal because at(0) needs an element. It leaves the whole test, so the rows after a
        // failing one are not run.
        ASSERT_EQ(departments.size(), 1);
        EXPECT_EQ(departments.at(0)[QStringLiteral("name")].toString(), QStringLiteral("Sales"));
    }
}

// A pure string function, so it needs neither the fixture nor a database.
TEST(TargetDirectoryUrl, BuiltFromTheApiBase)
{
    const QString route = QStringLiteral("/api/v2/nodes-routing/node-directory/search");
    // Trailing slashes and a known route at the end are removed before the search route is added,
    // so "/api//" and "/api/xferReq" both come down to the bare host, and a base that already is
    // the full route does not get it twice. What stands before the known part is kept, as "/gw" in
    // "/gw/api". The match is case-sensitive: "/API" is taken for a path prefix and stays.
    struct Case {
        const char* base;
        QString url;
    } cases[] = {
        {"https://b.test:8443", "https://b.test:8443" + route},
        {"https://b.test:8443/", "https://b.test:8443" + route},
        {"https://b.test:8443/api", "https://b.test:8443" + route},
        {"https://b.test:8443/api//", "https://b.test:8443" + route},
        {"https://b.test:8443/api/xferReq", "https://b.test:8443" + route},
        {"https://b.test:8443/nodeAuth", "https://b.test:8443" + route},
        {"https://b.test:8443/API", "https://b.test:8443/API" + route},
        {"https://b.test:8443/api/v2/nodes-routing/node-directory/search/", "https://b.test:8443" + route},
        {"https://b.test:8443/gw/api", "https://b.test:8443/gw" + route},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        EXPECT_EQ(targetDirectoryUrl(QString::fromLatin1(c.base)), c.url);
    }
}

}  // namespace
