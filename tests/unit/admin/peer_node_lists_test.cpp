// The two peer node lists: the administrator's list with each peer's trust and route readiness, and the list of
// destinations a tenant may send to with its aliases.
#include "admin/vyrn_admin_peer_nodes.h"
#include "peer_nodes_fixture.h"

#include <gtest/gtest.h>

namespace
{

using namespace admin_test;

// Checks the search operations behind both peer lists by writing node_peer and
// tenant_node_visibility rows straight into the database and comparing whole result columns, so
// order and content are tested together. Going around the create operation lets a test build
// states it would not leave behind, such as a pinned row with no entry in the managed state file.
// The helper here flattens one member of each returned row into strings; a reply without rows
// gives an empty list, which the refusal cases rely on.
QStringList column(const QJsonObject& page, const char* member)
{
    QStringList out;
    for (const QJsonValue& row : page[QStringLiteral("rows")].toArray())
        out << row[QString::fromLatin1(member)].toString();
    return out;
}

class PeerNodeListTest : public PeerNodeTest
{
  protected:
    // Stores base as both the API and the file address, and leaves tls_peer_name unset. No state
    // file entry is made, so even a pinned row added this way stays unprovisioned. The fixed
    // updated_at of 2 differs from created_at so that a test can tell which one a list returns.
    void addRow(const char* nodeId, const char* base, const QString& fingerprint, int enabled, int overseas = 0)
    {
        seed.exec(QStringLiteral("INSERT INTO node_peer(node_id, api_base, file_base, cert_fingerprint, enabled, "
                                 "overseas, created_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, 1, 2)"),
                  {QString::fromLatin1(nodeId), QString::fromLatin1(base), QString::fromLatin1(base),
                   adminNullable(fingerprint), enabled, overseas});
    }
    // Turns an empty fingerprint into SQL NULL, so a row without a pin holds no value instead of
    // an empty string.
    static QVariant adminNullable(const QString& text)
    {
        return text.isEmpty() ? QVariant() : QVariant(text);
    }
    // Corp and tenant id are stored side by side without a cross-check here, so callers must pass
    // the pair that seed.tenant tied together. An empty alias is stored as an empty string, not
    // NULL.
    void bind(qint64 tenant, const char* corp, const char* nodeId, const char* alias, int visible)
    {
        seed.exec(
            QStringLiteral("INSERT INTO tenant_node_visibility(corp_id, tenant_id, node_id, alias, visible, "
                           "created_at, updated_at) VALUES(?, ?, ?, ?, ?, 1, 1)"),
            {QString::fromLatin1(corp), tenant, QString::fromLatin1(nodeId), QString::fromLatin1(alias), visible});
    }
};

TEST_F(PeerNodeListTest, AdministratorsListReadinessPerRow)
{
    Result r = run(&VyrnAdminService::nodeSrh, platformAdmin(), QJsonObject());
    ASSERT_EQ(r.err, QString());
    EXPECT_EQ(r.data[QStringLiteral("total")].toInt(), 0);
    // An empty list must still be a real JSON array; a missing member would compare unequal here.
    EXPECT_EQ(r.data[QStringLiteral("rows")], QJsonValue(QJsonArray()));

    // SetUp leaves the mode at "disabled", under which no row can be ready, so the test switches
    // to mtls with both client paths set before it expects node-b to pass.
    config.nodeAuth.mode = QStringLiteral("mtls");
    config.nodeAuth.clientCertificatePath = dir.path() + QStringLiteral("/client.pem");
    config.nodeAuth.clientPrivateKeyPath = dir.path() + QStringLiteral("/client.key");
    // The argument is the overseas flag, read back from the first row further down; enabled comes
    // from createBody's default.
    createB(true);  // enabled, pinned, in the managed state
    // The address is spelled out because createBody defaults to node-b.test, while leafC is issued
    // for node-c.test.
    ASSERT_EQ(
        run(&VyrnAdminService::nodeAdd, platformAdmin(), createBody("node-c", leafC, true, "https://node-c.test:9443"))
            .err,
        QString());
    // Changing only the column keeps the pin provisioned, so node_disabled can come from nothing
    // but the row's flag.
    seed.exec(QStringLiteral("UPDATE node_peer SET enabled=0 WHERE node_id='node-c'"));  // still in the state file
    addRow("node-d", "https://node-d.test:1", QString(), 1);                             // nothing pinned
    addRow("node-e", "https://node-e.test:1", QString(), 0);
    addRow("node-f", "https://node-f.test:1", leafB2.sha256, 1);  // pin the state does not list
    addRow("node-g", "https://node-g.test:1", leafB2.sha256, 0);

    // The table fixes the precedence of reasons as well as their values: a missing pin comes
    // first, then a pin absent from the state, and the disabled flag last. Thus node-e and node-g,
    // both disabled, still report the certificate and provisioning reasons. Entries must stay in
    // id order, because they are matched to the rows by index.
    struct Expect {
        const char* id;
        bool ready;
        const char* reason;
    } expected[] = {
        {"node-b", true, ""},
        {"node-c", false, "node_disabled"},
        {"node-d", false, "peer_tls_certificate_required"},
        {"node-e", false, "peer_tls_certificate_required"},
        {"node-f", false, "node_auth_not_provisioned"},
        {"node-g", false, "node_auth_not_provisioned"},
    };
    r = run(&VyrnAdminService::nodeSrh, platformAdmin(), QJsonObject());
    ASSERT_EQ(r.err, QString());
    EXPECT_EQ(r.data[QStringLiteral("total")].toInt(), 6);
    const QJsonArray rows = r.data[QStringLiteral("rows")].toArray();
    ASSERT_EQ(rows.size(), 6);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(expected[i].id);
        const QJsonObject row = rows.at(i).toObject();
        EXPECT_EQ(row[QStringLiteral("id")].toString(), QString::fromLatin1(expected[i].id));
        EXPECT_EQ(row[QStringLiteral("routeReady")].toBool(), expected[i].ready);
        EXPECT_EQ(row[QStringLiteral("routeReadinessReason")].toString(), QString::fromLatin1(expected[i].reason));
        // The per-list reading agrees with the single-peer check.
        EXPECT_EQ(PeerRouteReadiness(config).ready(row[QStringLiteral("id")].toString(),
                                                   row[QStringLiteral("certFingerprint")].toString()),
                  mtlsRouteReady(config, row[QStringLiteral("id")].toString(),
                                 row[QStringLiteral("certFingerprint")].toString()));
    }
    const QJsonObject first = rows.at(0).toObject();
    EXPECT_EQ(first[QStringLiteral("tlsConfigured")].toBool(), true);
    // createBody sends no peer name, so this value was derived during creation; the address host
    // and the leaf's DNS name are both node-b.test.
    EXPECT_EQ(first[QStringLiteral("tlsPeerName")].toString(), QStringLiteral("node-b.test"));
    EXPECT_EQ(first[QStringLiteral("overseas")].toBool(), true);
    // node-b was registered once and its certificate not replaced since, so there is no earlier
    // one to report.
    EXPECT_EQ(first[QStringLiteral("hasPreviousCertificate")].toBool(), false);
    EXPECT_EQ(rows.at(2)[QStringLiteral("tlsConfigured")].toBool(), false);
    // Index 2 is node-d, and 2 is also the updated_at constant that addRow writes.
    EXPECT_EQ(rows.at(2)[QStringLiteral("updatedAt")].toInteger(), 2);

    // Under mode "disabled" no row is ready, and the reasons follow.
    config.nodeAuth.mode = QStringLiteral("disabled");
    r = run(&VyrnAdminService::nodeSrh, platformAdmin(), QJsonObject());
    // node-b and node-c both move to the provisioning reason, while node-d and node-e keep the
    // certificate reason because the missing pin is still checked first.
    EXPECT_EQ(column(r.data, "routeReadinessReason"),
              (QStringList{"node_auth_not_provisioned", "node_auth_not_provisioned", "peer_tls_certificate_required",
                           "peer_tls_certificate_required", "node_auth_not_provisioned", "node_auth_not_provisioned"}));
}

TEST_F(PeerNodeListTest, KeywordsMatchLiterally)
{
    // The two ids differ only where one has an underscore, which SQL LIKE treats as a
    // one-character wildcard: unescaped, "node_" would also find nodex1.
    addRow("node_1", "https://a.test:1", QString(), 0);
    addRow("nodex1", "https://b.test:1", QString(), 0);
    // The percent sign sits in the address alone, so finding this row by "%" proves both that the
    // address is searched and that the sign is not a wildcard matching all three rows.
    addRow("other", "https://50%.test:1", QString(), 0);
    struct Case {
        const char* kw;
        QStringList ids;
    } cases[] = {
        {"node_", {"node_1"}},
        {"%", {"other"}},
        {"b.test", {"nodex1"}},
        {"", {"node_1", "nodex1", "other"}},
    };
    // Each request also carries a keyword that fits no row. kw must win whenever it is present,
    // even when empty: the last case expects all three rows.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kw);
        const Result r =
            run(&VyrnAdminService::nodeSrh, platformAdmin(), QJsonObject{{"kw", c.kw}, {"keyword", "nothing-matches"}});
        ASSERT_EQ(r.err, QString());
        EXPECT_EQ(column(r.data, "id"), c.ids);
        // The total counts the filtered rows, not the whole table.
        EXPECT_EQ(r.data[QStringLiteral("total")].toInt(), c.ids.size());
    }
}

TEST_F(PeerNodeListTest, DestinationsOfAMultiTenantNode)
{
    const qint64 a = seed.tenant(QStringLiteral("corp-a"));
    const qint64 b = seed.tenant(QStringLiteral("corp-b"));
    addRow("n1", "https://n1.test:1", QString(), 1, 1);
    addRow("n2", "https://n2.test:1", QString(), 1);
    addRow("n3", "https://n3.test:1", QString(), 1);
    addRow("n4", "https://n4.test:1", QString(), 0);  // disabled: never listed
    addRow("n5", "https://n5.test:1", QString(), 1);  // bound but hidden
    addRow("n6", "https://n6.test:1", QString(), 1);  // another tenant's
    // The aliases run against the id order on purpose: sorting by id would give zulu, n2, alpha,
    // whereas the expected order by display name is alpha, n2, zulu.
    bind(a, "corp-a", "n1", "zulu", 1);
    // Without an alias the display name falls back to the node id, so this row is expected as
    // "n2".
    bind(a, "corp-a", "n2", "", 1);
    bind(a, "corp-a", "n3", "alpha", 1);
    bind(a, "corp-a", "n4", "", 1);
    bind(a, "corp-a", "n5", "", 0);
    bind(b, "corp-b", "n6", "", 1);

    // An empty code means success. Refused cases expect an empty name list too, so an error reply
    // must not carry rows.
    struct Case {
        const char* label;
        AuthUser caller;
        QJsonObject body;
        const char* code;
        QStringList names;
    } cases[] = {
        {"tenant user, own corp by default", tenantCaller(a, "corp-a", "user"), {}, "", {"alpha", "n2", "zulu"}},
        {"platform administrator names the corp", platformAdmin(), {{"corpId", "corp-b"}}, "", {"n6"}},
        {"kw wins over keyword", tenantCaller(a, "corp-a", "user"), {{"kw", "zu"}, {"keyword", "n2"}}, "", {"zulu"}},
        {"keyword alone", tenantCaller(a, "corp-a", "user"), {{"keyword", "n2"}}, "", {"n2"}},
        {"tenant user names another corp", tenantCaller(a, "corp-a", "user"), {{"corpId", "corp-b"}}, "forbidden", {}},
        {"platform administrator without a corp", platformAdmin(), {}, "missing_corp_id", {}},
        {"unknown corp", platformAdmin(), {{"corpId", "corp-x"}}, "corp_not_found", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Result r = run(&VyrnAdminService::destinationNodeSrh, c.caller, c.body);
        // Qt treats a null and an empty QString as equal, so "" matches the null error of a
        // successful run.
        EXPECT_EQ(r.err, QString::fromLatin1(c.code));
        EXPECT_EQ(column(r.data, "displayName"), c.names);
    }
    const Result r = run(&VyrnAdminService::destinationNodeSrh, tenantCaller(a, "corp-a", "user"), QJsonObject());
    // zulu sorts last of the three visible destinations, hence index 2.
    const QJsonObject zulu = r.data[QStringLiteral("rows")].toArray().at(2).toObject();
    // The entire object is compared, so a field added to or dropped from the row fails here. The
    // overseas flag set for n1 is expected under two names.
    EXPECT_EQ(compact(zulu), compact(QJsonObject{{"id", "n1"},
                                                 {"nodeId", "n1"},
                                                 {"node", "n1"},
                                                 {"addr", "https://n1.test:1"},
                                                 {"alias", "zulu"},
                                                 {"displayName", "zulu"},
                                                 {"visible", true},
                                                 {"overseas", true},
                                                 {"targetNodeOverseas", true}}));
}

TEST_F(PeerNodeListTest, DestinationsOfASingleTenantNodeIgnoreBindingsAndTheBodysCorp)
{
    // In single mode the configured corp decides. The body's "other" must be ignored, where the
    // multi-tenant case above answers forbidden for a foreign corp.
    config.tenant.mode = QStringLiteral("single");
    config.tenant.corpId = QStringLiteral("C1");
    const qint64 t = seed.tenant(QStringLiteral("C1"));
    addRow("n1", "https://n1.test:1", QString(), 1);
    addRow("n2", "https://n2.test:1", QString(), 1);
    addRow("n3", "https://n3.test:1", QString(), 0);
    // n2 is bound but hidden and n1 has no binding at all; both must be listed. n3 is left out
    // because the enabled flag still applies.
    bind(t, "C1", "n2", "", 0);
    const Result r =
        run(&VyrnAdminService::destinationNodeSrh, tenantCaller(t, "C1", "user"), QJsonObject{{"corpId", "other"}});
    ASSERT_EQ(r.err, QString());
    EXPECT_EQ(column(r.data, "id"), (QStringList{"n1", "n2"}));
}

}  // namespace
