// The node channel: every call this node makes to a peer node, and every node trust decision, goes through it.
// Outbound calls are possible only under mutual TLS: this node presents its client certificate, trusts for the peer
// only the authorities of the configured authority file, pins the peer's leaf by its SHA-256 fingerprint and checks
// the chain against the configured revocation lists. A peer that fails is cut off right after the handshake, before
// the request is written.
//
// The channel sends nothing itself. Callers:
//   1. build the request with its URL and headers;
//   2. prepareRequest (nothing was sent when it fails);
//   3. create the manager, useNoProxy and attachPeerPinning for the same peer (a manager kept for reuse serves
//      only that peer and pinned fingerprint; after a failed verifyPeerReply its connection cache is cleared);
//   4. send and wait with a time limit of their own;
//   5. verifyPeerReply, and only then look at status and body.
// Files (authorities, certificate, key, revocation lists, managed peer state) are read anew at every call.
#pragma once

#include "core/vyrn_config.h"
#include "xfer/vyrn_node_auth.h"

#include <QList>
#include <QSet>
#include <QString>

#include <memory>

QT_BEGIN_NAMESPACE
class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QSslCertificate;
QT_END_NAMESPACE

struct ssl_ctx_st;

// Dynamic properties the pinning check leaves on a reply.
inline constexpr char kOutboundTlsVerifiedFingerprintProperty[] = "vyrOutboundTlsVerifiedFingerprint";
inline constexpr char kOutboundTlsErrorProperty[] = "vyrOutboundTlsError";

class VyrnNodeChannel {
public:
    explicit VyrnNodeChannel(const VyrnConfig& config);

    // Whether this node may talk to peer nodeId whose pinned certificate has the SHA-256 `fingerprint`.
    // Configuration source: allowedPeers and the subject map (the fingerprint is not looked at). Managed source:
    // an entry with that node id and SHA-256.
    bool isPeerAllowed(const QString& nodeId, const QString& fingerprint, QString* err = nullptr) const;

    VyrnNodeAuthResult authenticateNodeRequest(const VyrnNodeClientIdentity& identity) const;

    // Checks that the peer may be called and fills the request's TLS configuration (authorities, local chain and
    // key, VerifyPeer, expected peer name). The request must already carry its URL.
    bool prepareRequest(const PeerNodeConfig& peer, QNetworkRequest* request, QString* err = nullptr) const;

    // Checks every reply of the manager once its TLS connection is up; a failure marks the reply and aborts it.
    // Keeps its own copies of what it needs, so the channel may be dropped right after. A null manager is ignored.
    void attachPeerPinning(const PeerNodeConfig& peer, QNetworkAccessManager* manager) const;

    // After the reply finished (or was aborted): did it come from the right peer over a checked connection? Judges
    // only the peer's identity; status and network error are the caller's.
    bool verifyPeerReply(const PeerNodeConfig& peer, QNetworkReply* reply, QString* err = nullptr) const;

    // The same judgement for a connection made outside Qt's stack, from the chain the peer presented (leaf
    // first): the leaf is pinned and not revoked by fingerprint, and the chain passes the revocation lists.
    bool verifyPeerChain(const PeerNodeConfig& peer, const QList<QSslCertificate>& chain, QString* err = nullptr) const;

    // The TLS client context of such connections, from the same files prepareRequest uses: the authorities, the
    // local chain and key, TLS 1.2 or later. The handshake goes on whatever the peer's chain and name; the caller
    // reads the verification result afterwards (as Qt's stack does) and sets the expected peer name on each
    // connection. Kept while the files are unchanged; null with *err ("node_mtls_trusted_ca_unavailable",
    // "node_mtls_client_credentials_invalid") when they cannot be used. Call prepareRequest first.
    std::shared_ptr<ssl_ctx_st> outboundTlsContext(QString* err = nullptr) const;

    const VyrnConfig& configuration() const { return config; }

private:
    VyrnConfig config;
};

// The manager never goes through a system or environment proxy.
void useNoProxy(QNetworkAccessManager* manager);

// The fingerprints (normal form) the peer's leaf may have: `fingerprint` itself, and in managed source the SHA-256
// of every managed entry of the peer's node id (a rotation's current and previous certificates). A managed state
// that cannot be loaded adds nothing.
QSet<QString> pinnedPeerFingerprints(const NodeAuthConfig& nodeAuth, const PeerNodeConfig& peer,
                                     const QString& fingerprint);

// Verifies the chain (leaf first, the rest as untrusted intermediates) against trustedCaPath and every revocation
// list of clientCrlPath, with revocation checked for every certificate of the chain.
// "peer_tls_certificate_missing", "peer_tls_certificate_revoked", "peer_tls_certificate_crl_validation_failed".
bool checkPeerCertificateRevocation(const NodeAuthConfig& nodeAuth, const QList<QSslCertificate>& chain,
                                    QString* err = nullptr);
