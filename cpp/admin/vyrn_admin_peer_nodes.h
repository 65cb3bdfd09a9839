// Helpers of the peer node registry beside the administration service: the https endpoint rule for a peer with its
// certificate, the readiness of node-to-node mutual TLS for one peer, and the undo records of the certificate slots.
#pragma once

#include "admin/vyrn_tls_control.h"
#include "core/vyrn_config.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QUrl>

// An acceptable peer endpoint: valid, scheme "https" in any case, a non-empty host, no user information, query or
// fragment, and a path that is empty or "/".
bool isPeerHttpsEndpointUrl(const QUrl& url);
// The endpoint reduced to scheme, host and port, fully encoded, without trailing "/".
QString peerEndpointBase(const QUrl& url);
// The address (trimmed, tolerant parse) must be an acceptable endpoint ("bad_node_https_endpoint") and the
// certificate must pass checkPeerCertificate against its host. Outputs on success: base, host and the summary.
bool checkPeerHttpsEndpoint(const QString& address, const QByteArray& certificatePem, QString* baseUrl, QString* host,
                            TlsCertificateSummary* summary, QString* err);

// Node mutual TLS is set up on this side (mode "mtls", client certificate, key and trusted authorities named, own
// node id set) and the node channel admits the peer with this fingerprint.
bool mtlsRouteReady(const VyrnConfig& config, const QString& nodeId, const QString& fingerprint);

// mtlsRouteReady for many peers in one call: the configuration and the managed peer state are read once when it is
// built, then every peer is judged against that one reading.
class PeerRouteReadiness
{
  public:
    explicit PeerRouteReadiness(const VyrnConfig& config);
    bool ready(const QString& nodeId, const QString& fingerprint) const;

  private:
    bool configured_ = false;
    bool managed_ = false;
    bool stateLoaded_ = false;
    QStringList allowedPeers_;
    QSet<QString> subjectPeers_;
    QSet<QString> managedPairs_;  // node id + '\n' + SHA-256 in normal form
};

// What an update did to a peer's two certificate slots, and what they held before.
struct PeerCertificateSlots {
    const VyrnConfig* config = nullptr;
    QString nodeId;
    FileSnapshot current;
    FileSnapshot previous;
    bool currentWritten = false;
    bool previousWritten = false;
};
// Puts back the current slot, then the previous one, each only when this call wrote it; errors are ignored.
void restorePeerCertificateSlots(const PeerCertificateSlots& slots);

// Both slots of a peer as they were before a delete.
struct DeletedPeerCertificates {
    const VyrnConfig* config = nullptr;
    QString nodeId;
    FileSnapshot current;
    FileSnapshot previous;
};
// Rewrites each slot that existed before; a slot that did not exist stays absent. Errors are ignored.
void restoreDeletedPeerCertificates(const DeletedPeerCertificates& snapshot);

// The peer's directory route under its api base: trailing "/" removed; a base that already ends with the route is
// used as it is; otherwise one trailing "/xferReq", "/xferAck" or "/nodeAuth", then a trailing "/api", make way for
// the route.
QString targetDirectoryUrl(const QString& apiBase);
// Tests: the wait for a peer's directory answer in milliseconds (0: the normal 10 seconds).
void setTargetDirectoryTimeoutForTests(int ms);
