// Where peer certificate files live: named by the SHA-256 of the node id, under the data root.
#include "core/vyrn_config.h"
#include "xfer/vyrn_peer_certificates.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>

namespace {

TEST(PeerCertificatePath, IsTheHashedNodeIdUnderTheDataRoot)
{
    VyrnConfig config;
    config.dataRoot = QStringLiteral("/srv/zulvas/data/");
    // SHA-256 of "node-b".
    const QString expected = QStringLiteral("/srv/zulvas/data/tls/peers/") +
                             QString::fromLatin1(QCryptographicHash::hash("node-b", QCryptographicHash::Sha256).toHex()) +
                             QStringLiteral(".pem");
    EXPECT_EQ(peerCertificatePath(config, QStringLiteral("node-b")), expected);
    // A node id that looks like a path stays a file name.
    const QString odd = peerCertificatePath(config, QStringLiteral("../../etc/passwd"));
    EXPECT_TRUE(odd.startsWith(QStringLiteral("/srv/zulvas/data/tls/peers/")));
    EXPECT_EQ(odd.size(), expected.size());
    // Node ids are compared by their UTF-8 bytes: case matters.
    EXPECT_NE(peerCertificatePath(config, QStringLiteral("Node-b")), expected);
}

TEST(PeerCertificatePath, RelativeDataRootIsTakenFromTheCurrentDirectory)
{
    VyrnConfig config;
    config.dataRoot = QStringLiteral("data/./x/..");
    const QString path = peerCertificatePath(config, QStringLiteral("node-b"));
    EXPECT_TRUE(path.startsWith(QDir::currentPath() + QStringLiteral("/data/tls/peers/"))) << path.toStdString();
}

}  // namespace
