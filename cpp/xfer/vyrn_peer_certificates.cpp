/*
 * Derives the file path of a peer node's certificate from a hash of its node id, without checking
 * that the file exists.
 */
#include "xfer/vyrn_peer_certificates.h"

#include "core/vyrn_config.h"

#include <QCryptographicHash>
#include <QDir>

QString peerCertificatePath(const VyrnConfig& config, const QString& nodeId)
{
    const QString name =
        QString::fromLatin1(QCryptographicHash::hash(nodeId.toUtf8(), QCryptographicHash::Sha256).toHex());
    const QString root = QDir(config.dataRoot).absolutePath();
    return QDir::cleanPath(root + QStringLiteral("/tls/peers/") + name + QStringLiteral(".pem"));
}
