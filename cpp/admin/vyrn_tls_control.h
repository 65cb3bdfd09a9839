// The TLS control unit: the peer certificate store under <dataRoot>/tls/peers/, the X.509 checks every TLS feature
// of the server uses, secure owner-only file writes with snapshots for multi-file rollback, the managed trust
// material of node mutual TLS with its apply program, the node's own mutual-TLS identity driven through the
// identity-control program, and the web TLS identity. Nothing is kept in memory: all state lives in files. It never
// touches a table other than reading node_peer.
#pragma once

#include "xfer/vyrn_peer_certificates.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QRecursiveMutex>
#include <QSet>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <openssl/types.h>

struct VyrnConfig;
struct NodeAuthConfig;
struct WebTlsConfig;

// Every PEM input and every TLS material file holds from 1 to this many bytes.
inline constexpr qsizetype kTlsPemMaxBytes = 524288;

struct TlsCertificateSummary {
    QString fingerprintSha256;  // lower-case hex of the DER form, no separators
    QString subject;            // the common names joined with ", "
    QStringList hostNames;      // DNS names, then IP addresses, certificate order, no case-insensitive repeats
    qint64 effectiveAt = 0;     // notBefore, Unix seconds
    qint64 expiresAt = 0;       // notAfter, Unix seconds
};

// A validated peer mutual-TLS bundle: the leaf's summary, its RFC 2253 subject and SHA-1 fingerprint, and the
// bundle's CA certificates and revocation lists re-encoded as PEM in bundle order.
struct PeerMtlsBundle {
    QString fingerprintSha256;
    QString subject;
    QStringList hostNames;
    qint64 effectiveAt = 0;
    qint64 expiresAt = 0;
    QString subjectDn;
    QString fingerprintSha1;
    QByteArray chainPem;
    QByteArray crlPem;
};

// What one file held before a rewrite.
struct FileSnapshot {
    bool existed = false;
    QByteArray content;
};

// Peer certificate store. The previous slot keeps a peer's former certificate during a rotation.
QString previousPeerCertificatePath(const VyrnConfig& config, const QString& nodeId);
bool writePeerCertificate(const VyrnConfig& config, const QString& nodeId, const QByteArray& pem, QString* err);
bool writePreviousPeerCertificate(const VyrnConfig& config, const QString& nodeId, const QByteArray& pem, QString* err);
// Missing files and failed deletions are ignored.
void removePeerCertificate(const VyrnConfig& config, const QString& nodeId);
void removePreviousPeerCertificate(const VyrnConfig& config, const QString& nodeId);
// The previous-slot facts of a peer: "hasPreviousCertificate" and, when a file is there, its validity with the
// certificate summary or the reason it is unusable.
QJsonObject peerCertificateState(const VyrnConfig& config, const QString& nodeId);

// Certificate checks. Each answers false with its code in *err (which may be null); the first failing step decides.
// Only the first certificate of the text is examined. A non-empty host must be covered by the certificate (an
// address only by an IP entry, a name by a DNS entry, wildcards only as a whole label).
bool checkTlsCertificate(const QByteArray& certificatePem, const QString& host, bool rejectSelfSigned,
                         EVP_PKEY* privateKey, TlsCertificateSummary* summary, QString* err);
// A web identity: a CA-issued certificate with at least one subject alternative name and its private key.
bool checkWebTlsIdentity(const QByteArray& certificatePem, const QByteArray& privateKeyPem,
                         TlsCertificateSummary* summary, QString* err);
// A single peer certificate; self-signed ones are accepted.
bool checkPeerCertificate(const QByteArray& certificatePem, const QString& host, TlsCertificateSummary* summary,
                          QString* err);
// A peer mutual-TLS bundle: a non-CA leaf, at least one CA certificate, at least one revocation list, no private
// key; the leaf must verify against the bundle's own CAs with every certificate of the chain checked against the
// bundle's revocation lists. *bundle is cleared first and filled only on success.
bool validatePeerMtlsBundle(const QByteArray& bundlePem, const QString& host, PeerMtlsBundle* bundle, QString* err);
bool checkPeerMtlsBundle(const QByteArray& bundlePem, const QString& host, TlsCertificateSummary* summary,
                         QString* err);

// Appends each complete "-----BEGIN <label>-----" block of source not seen before (by SHA-256 of the trimmed block,
// across every call sharing `seen`) to *output, trimmed and ended by one line feed. False when the source holds no
// block of the label or a begin marker lacks its end marker.
bool splitPemBlocks(const QByteArray& source, const QString& label, QSet<QByteArray>* seen, QByteArray* output);

QJsonObject certificateSummaryJson(const TlsCertificateSummary& summary);
// Trimmed, lower-case, without ":"; fingerprints are compared only in this form.
QString normalizeFingerprint(const QString& fingerprint);

// Writes the whole file through a temporary file beside it that is owner-only before any byte is written, then
// renames it over the target; a failure leaves the target as it was and removes the temporary file. Missing parent
// directories are created owner-only.
bool writeSecureFile(const QString& path, const QByteArray& data, QString* err);
bool writeSecureJson(const QString& path, const QJsonObject& object, QString* err);
bool readFileSnapshot(const QString& path, FileSnapshot* snapshot, QString* err);
// Best effort inside an error path: failures are ignored.
void restoreFileSnapshot(const QString& path, const FileSnapshot& snapshot);
// A TLS material file of 1 to 524288 bytes; anything else is "node_mtls_storage_unavailable".
bool readNodeMtlsFile(const QString& path, QByteArray* bytes, QString* err);
// The bytes an OpenSSL memory BIO holds.
QByteArray memoryBioBytes(BIO* bio);

// A peer row change not written yet: the row of nodeId as it will be (present) or its removal.
struct NodePeerRowChange {
    QString nodeId;
    bool present = true;
    QString apiBase;
    QString fingerprint;
    bool enabled = false;
};

// Managed trust material of node mutual TLS (source "managedState"): rebuilds the trusted CA file, the revocation
// list file and the managed peer state file from the local authority files and the enabled node_peer rows (with
// `pending` applied to them, when given) with their certificate bundles, then runs the apply program; all three
// files go back to their former bytes when a write or the program fails. The program may run for its whole time
// limit, so `db` must hold no write transaction: a peer change puts its material in force first and writes its row
// afterwards. Other sources: true, nothing done.
bool writeNodePeerMaterial(const VyrnConfig& config, QSqlDatabase db, QString* err,
                           const NodePeerRowChange* pending = nullptr);
// Runs the node apply program under its time limit.
bool runNodeApply(const NodeAuthConfig& nodeAuth, QString* err);
// Serialises every rewrite of the managed material, from the snapshots to the apply step. Peer changes hold it from
// before their first certificate-slot snapshot through their commit or restore; lock order is this mutex, then the
// database write lock.
QRecursiveMutex& nodePeerMaterialMutex();
// Holds nodePeerMaterialMutex while it lives.
class NodePeerMaterialLock
{
  public:
    NodePeerMaterialLock();
    ~NodePeerMaterialLock();
    NodePeerMaterialLock(const NodePeerMaterialLock&) = delete;
    NodePeerMaterialLock& operator=(const NodePeerMaterialLock&) = delete;
    void unlock();

  private:
    bool held_ = false;
};

// Node mutual-TLS identity.
// One conversation with the identity-control program: {"operation","sans"} on standard input, one JSON object with
// "status" "ok" and a known "phase" on standard output.
bool runNodeIdentityControl(const NodeAuthConfig& nodeAuth, const QString& operation, const QStringList& sans,
                            QJsonObject* reply, QString* err);
// The status object of the read route; never fails, problems go into "reason".
QJsonObject nodeMtlsStatus(const VyrnConfig& config);
// One rotation step ("prepare", "cancel", "activate", "rollback", "finalize") under the identity-control lock file;
// the status object on success, an empty object with *err on failure.
QJsonObject nodeMtlsIdentityOperation(const VyrnConfig& config, const QString& operation, const QJsonArray& sans,
                                      QString* err);
// Validates the reply's "pendingIdentityBundlePem" (when present) and adds its "pendingCertificate".
bool checkPendingIdentity(const VyrnConfig& config, QJsonObject* reply, QString* err);
// The SANs of "prepare" in canonical form: addresses as Qt prints them, names lower-case without trailing dots,
// first of case-insensitive repeats kept, request order.
bool normalizeNodeMtlsSans(const QJsonArray& sans, QStringList* out, QString* err);

// Web TLS identity.
bool readWebTlsStateFile(const QString& path, QJsonObject* state, QString* err);
QJsonObject readWebTlsState(const VyrnConfig& config);
bool applyWebTls(const WebTlsConfig& tls, QString* err);
// The private key bytes are wiped before return.
QJsonObject importWebTlsIdentity(const VyrnConfig& config, const QByteArray& certificatePem, QByteArray privateKeyPem,
                                 QString* err);
QJsonObject enableWebTlsIdentity(const VyrnConfig& config, QString* err);
