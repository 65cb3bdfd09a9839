// The address rule for peers registered through the administration: loopback, link-local, private and reserved
// addresses only when the operator lists them (one by one or as a range), the cloud metadata addresses never, and
// a host name judged by every address it resolves to; then the create and update operations refusing such a peer
// before anything is written.
#include "peer_nodes_fixture.h"

#include <gtest/gtest.h>

namespace
{

using namespace admin_test;

struct AddressCase {
    const char* host;
    const char* withoutList;  // the error code; "" when accepted
    const char* withList;
};

TEST(PeerAddressPolicy, RefusesNonPublicAddressesUnlessListedAndMetadataAlways)
{
    const QStringList lab = {QStringLiteral("127.0.0.1"),     QStringLiteral("::1"),
                             QStringLiteral("169.254.0.0/16"), QStringLiteral("fe80::/10"),
                             QStringLiteral("10.0.0.0/8"),     QStringLiteral("100.100.100.200"),
                             QStringLiteral("fd00:ec2::/32"),  QStringLiteral(" 192.168.7.7 "),
                             QStringLiteral("not an address")};
    const AddressCase cases[] = {
        {"8.8.8.8", "", ""},
        {"2001:4860:4860::8888", "", ""},
        {"127.0.0.1", "peer_node_address_forbidden", ""},
        {"127.0.0.2", "peer_node_address_forbidden", "peer_node_address_forbidden"},
        {"::1", "peer_node_address_forbidden", ""},
        {"::ffff:127.0.0.1", "peer_node_address_forbidden", ""},
        {"0.0.0.0", "peer_node_address_forbidden", "peer_node_address_forbidden"},
        {"169.254.10.1", "peer_node_address_forbidden", ""},
        {"fe80::1", "peer_node_address_forbidden", ""},
        {"10.20.30.40", "peer_node_address_forbidden", ""},
        {"192.168.7.7", "peer_node_address_forbidden", ""},
        {"192.168.7.8", "peer_node_address_forbidden", "peer_node_address_forbidden"},
        {"172.16.0.1", "peer_node_address_forbidden", "peer_node_address_forbidden"},
        {"224.0.0.1", "peer_node_address_forbidden", "peer_node_address_forbidden"},
        // Listed or inside a listed range, the metadata addresses stay refused.
        {"169.254.169.254", "peer_node_address_forbidden", "peer_node_address_forbidden"},
        {"169.254.170.2", "peer_node_address_forbidden", "peer_node_address_forbidden"},
        {"100.100.100.200", "peer_node_address_forbidden", "peer_node_address_forbidden"},
        {"fd00:ec2::254", "peer_node_address_forbidden", "peer_node_address_forbidden"},
        {"::ffff:169.254.169.254", "peer_node_address_forbidden", "peer_node_address_forbidden"},
    };
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(c.host);
        QString err;
        EXPECT_EQ(checkPeerNodeHost({}, QString::fromLatin1(c.host), &err), *c.withoutList == '\0');
        EXPECT_EQ(err, QString::fromLatin1(c.withoutList));
        err.clear();
        EXPECT_EQ(checkPeerNodeHost(lab, QString::fromLatin1(c.host), &err), *c.withList == '\0');
        EXPECT_EQ(err, QString::fromLatin1(c.withList));
    }
}

TEST(PeerAddressPolicy, AHostNameIsJudgedByEveryAddressItResolvesTo)
{
    setPeerNodeHostResolverForTesting([](const QString& host, QList<QHostAddress>* addresses) {
        if (host == QLatin1String("mixed.lab"))
            *addresses = {QHostAddress(QStringLiteral("8.8.8.8")), QHostAddress(QStringLiteral("127.0.0.1"))};
        else if (host == QLatin1String("metadata.lab"))
            *addresses = {QHostAddress(QStringLiteral("169.254.169.254"))};
        else if (host == QLatin1String("public.lab"))
            *addresses = {QHostAddress(QStringLiteral("8.8.4.4"))};
        else if (host == QLatin1String("empty.lab"))
            addresses->clear();
        else
            return false;
        return true;
    });
    const QStringList loopback = {QStringLiteral("127.0.0.0/8"), QStringLiteral("169.254.169.254")};
    const AddressCase cases[] = {
        {"public.lab", "", ""},
        {"mixed.lab", "peer_node_address_forbidden", ""},
        {"metadata.lab", "peer_node_address_forbidden", "peer_node_address_forbidden"},
        {"empty.lab", "peer_node_address_unresolved", "peer_node_address_unresolved"},
        {"unknown.lab", "peer_node_address_unresolved", "peer_node_address_unresolved"},
    };
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(c.host);
        QString err;
        EXPECT_EQ(checkPeerNodeHost({}, QString::fromLatin1(c.host), &err), *c.withoutList == '\0');
        EXPECT_EQ(err, QString::fromLatin1(c.withoutList));
        err.clear();
        EXPECT_EQ(checkPeerNodeHost(loopback, QString::fromLatin1(c.host), &err), *c.withList == '\0');
        EXPECT_EQ(err, QString::fromLatin1(c.withList));
    }
    setPeerNodeHostResolverForTesting({});
}

// A peer whose name points at the metadata service or at loopback is refused before any row, slot or material is
// written; the lab's allow-list lets the loopback one in.
TEST_F(PeerNodeTest, CreateAndUpdateRefuseAPeerOutsideTheAddressRule)
{
    resolved.insert(QStringLiteral("node-b.test"), {QHostAddress(QStringLiteral("169.254.169.254"))});
    resolved.insert(QStringLiteral("node-c.test"), {QHostAddress(QStringLiteral("127.0.0.1"))});
    for (const char* node : {"node-b", "node-c"}) {
        SCOPED_TRACE(node);
        const Result r = run(&VyrnAdminService::nodeAdd, platformAdmin(),
                             createBody(node, node[5] == 'b' ? leafB : leafC, true,
                                        node[5] == 'b' ? "https://node-b.test:8443" : "https://node-c.test:8443"));
        EXPECT_EQ(r.err, QStringLiteral("peer_node_address_forbidden"));
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM node_peer")), 0);
        EXPECT_FALSE(QFileInfo::exists(slot(node)));
        EXPECT_EQ(applyRuns(), 0);
    }

    config.nodeAuth.allowedPrivatePeerAddresses = {QStringLiteral("127.0.0.1")};
    const Result added =
        run(&VyrnAdminService::nodeAdd, platformAdmin(), createBody("node-c", leafC, true, "https://node-c.test:8443"));
    ASSERT_EQ(added.err, QString());
    EXPECT_EQ(row("node-c").value(0).toString(), QStringLiteral("https://node-c.test:8443"));

    // Without the allow-list the peer keeps the address it has, but may not move to another forbidden one.
    config.nodeAuth.allowedPrivatePeerAddresses.clear();
    const Result kept = run(&VyrnAdminService::nodeMod, platformAdmin(),
                            QJsonObject{{"id", "node-c"}, {"addr", "https://node-c.test:8443"}, {"enabled", false}});
    EXPECT_EQ(kept.err, QString());
    const Result moved = run(&VyrnAdminService::nodeMod, platformAdmin(),
                             QJsonObject{{"id", "node-c"}, {"addr", "https://node-c.test:9443"}});
    EXPECT_EQ(moved.err, QStringLiteral("peer_node_address_forbidden"));
    EXPECT_EQ(moved.status, 400);
    EXPECT_EQ(row("node-c").value(0).toString(), QStringLiteral("https://node-c.test:8443"));
}

}  // namespace
