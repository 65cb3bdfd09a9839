// Where the administration keeps the certificate files of peer nodes.
#pragma once

#include <QString>

struct VyrnConfig;

// <dataRoot>/tls/peers/<lower-case hex SHA-256 of the node id's UTF-8 bytes>.pem, cleaned and absolute (a relative
// data root is taken from the current directory). Hashing keeps any node id out of the path's structure.
QString peerCertificatePath(const VyrnConfig& config, const QString& nodeId);
