// Node trust shared by both directions of node-to-node traffic, and the inbound decision: which peer node is calling,
// judged from the client certificate facts the front proxy forwarded and the node authentication settings.
//
// The files (this node's client certificate, the managed peer state) are read at every call; what was parsed from
// them is reused only while the bytes read are exactly the same (see vyrn_file_cache.h), so a replaced or rewritten
// file takes effect at the next call and a removed one answers as missing. Nothing here writes anything.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>

#include <functional>

struct VyrnConfig;
struct NodeAuthConfig;

// The calling node's client certificate facts as the front proxy forwarded them (the gateway's request adapter
// fills them in).
struct VyrnNodeClientIdentity {
    QString subject;            // X-Vyr-Node-Client-Subject, trimmed
    QString verify;             // X-Vyr-Node-Client-Verify, trimmed
    QString fingerprint;        // X-Vyr-Node-Client-Fingerprint, trimmed
    QString tlsPeerFingerprint; // the connection's own verified client certificate, if any
    QHostAddress peerAddress;
    QByteArray certificate;     // X-Vyr-Node-Client-Certificate as received: the peer's PEM, URL-escaped; may be absent
};

struct VyrnNodeAuthResult {
    QString peerNodeId;  // set on success
    QString error;       // empty on success
    int status = 200;    // the status a refusal is answered with (401, 403, 500 or 503)
};

// One peer of the managed peer state file, in file order. A node may appear twice (current and previous
// certificate during a rotation).
struct ManagedPeerEntry {
    QString nodeId;             // trimmed
    QString subject;            // trimmed
    QString fingerprintSha1;    // normal form, 40 characters
    QString fingerprintSha256;  // normal form, 64 characters
};

// The largest managed peer state file that is read at all.
constexpr qint64 kManagedPeerStateMaxBytes = 1048576;

// Trimmed, lower case, every ':' removed. Fingerprints are equal when their normal forms are.
QString normalizeNodeFingerprint(const QString& fingerprint);

// True when the normal form is non-empty and equals the normal form of an entry of revokedPeerFingerprints. The
// list may hold SHA-1 and SHA-256 forms side by side; each is compared with whatever fingerprint the caller has.
bool isFingerprintRevoked(const NodeAuthConfig& nodeAuth, const QString& fingerprint);

// Reads and checks the whole managed peer state file. *peers is emptied first and receives every entry only on
// success. "node_mtls_peer_state_unavailable" (missing, unreadable, above kManagedPeerStateMaxBytes),
// "node_mtls_peer_state_invalid" (any rule of the format broken; the first bad peer spoils the whole file).
bool loadManagedPeerState(const NodeAuthConfig& nodeAuth, QList<ManagedPeerEntry>* peers, QString* err = nullptr);

// Lower-case hex SHA-256 of the DER form of the first PEM certificate in the file; empty when the file cannot be
// read or holds no certificate.
QString firstCertificateSha256(const QString& pemPath);

// The inbound decision on the node authentication settings alone (no configuration copy).
VyrnNodeAuthResult authenticateNodeRequest(const NodeAuthConfig& nodeAuth, const VyrnNodeClientIdentity& identity);

// What the node-internal routes call. Refusals carry the status to answer with.
VyrnNodeAuthResult authenticateNodeRequest(const VyrnNodeClientIdentity& identity, const VyrnConfig& config);

// Tests only: how many times this node's certificate file or a managed peer state file was parsed.
quint64 nodeAuthFileParseCountForTesting();

// Tests only: replaces the check process-wide (an empty function restores the built-in one).
using VyrnNodeAuthenticator = std::function<VyrnNodeAuthResult(const VyrnNodeClientIdentity&, const VyrnConfig&)>;
void setNodeAuthenticatorForTesting(VyrnNodeAuthenticator authenticator);
