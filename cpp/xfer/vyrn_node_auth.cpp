/*
 * Decides which peer node an inbound request comes from, and supplies the fingerprint, revocation
 * and peer-state helpers that this decision rests on. A request passes a fixed chain of checks:
 * the settings, the front proxy's address, the proxy's own TLS certificate, the forwarded client
 * certificate, and last the mapping from certificate to node. The first check that fails ends the
 * call with an error code and a status. Parsed files and digests of forwarded certificates sit in
 * process-wide caches, and one process-wide slot can hold a replacement authenticator.
 */
#include "xfer/vyrn_node_auth.h"

#include "core/vyrn_config.h"
#include "xfer/vyrn_file_cache.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace {

// Lets X509Ptr release a certificate on every return path; unique_ptr skips the call for null.
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The first PEM certificate of the bytes; null when there is none.
X509Ptr firstPemCertificate(const QByteArray& pem)
{
    if (pem.isEmpty())
        return {};
    // The BIO reads straight from the memory of pem, so pem must stay alive until BIO_free. The
    // parsed certificate is an object of its own and outlives both.
    BIO* bio = BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size()));
    if (!bio)
        return {};
    X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    // A failed read leaves entries in OpenSSL's per-thread error queue, where a later TLS call on
    // this thread could take them for its own failure.
    ERR_clear_error();
    return cert;
}

// Hashes the DER form and writes lower-case hex without colons, the shape normalizeNodeFingerprint
// produces, so the two compare directly. SHA-1 gives 20 bytes and 40 characters, SHA-256 gives 32
// bytes and 64 characters. A null certificate or a failed digest gives an empty string.
QString certificateDigestHex(X509* cert, const EVP_MD* md)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!cert || X509_digest(cert, md, digest, &length) != 1)
        return {};
    // The explicit length is needed because a digest may contain zero bytes, which would end a
    // plain C string early.
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex());
}

// The managed peer state file as read: either the error it answers or its entries, with the first entry of each
// (subject, SHA-1) pair for the inbound lookup.
struct ManagedPeerState {
    // When this is set, the two members below are empty; readers test it before they use them.
    QString error;
    // Keeps repeated entries too, because outbound pinning collects every fingerprint listed for a
    // node.
    QList<ManagedPeerEntry> peers;
    QHash<QString, QString> nodeBySubjectAndSha1;
};

// The separator keeps the subject from running into the digest: without it, "CN=n1" with "2ab" and
// "CN=n12" with "ab" would give the same key. Both sides must pass a trimmed subject and a
// normalized digest, or the lookup misses.
QString subjectAndSha1Key(const QString& subject, const QString& sha1)
{
    return subject + QLatin1Char('\n') + sha1;
}

// Returns either a complete state or an error state, never null and never a mix: a bad element
// clears what was collected before it.
std::shared_ptr<const ManagedPeerState> parseManagedPeerState(const QByteArray& bytes)
{
    auto state = std::make_shared<ManagedPeerState>();
    const auto fail = [&state](const char* code) {
        state->error = QString::fromLatin1(code);
        return state;
    };
    // The file may grow while it is read: never take in more than the limit.
    if (bytes.size() > kManagedPeerStateMaxBytes)
        return fail("node_mtls_peer_state_unavailable");
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    // Malformed text gives a null document, so syntax errors and a top-level array both end here.
    if (!doc.isObject())
        return fail("node_mtls_peer_state_invalid");
    const QJsonObject root = doc.object();
    const QJsonValue schema = root.value(QLatin1String("schema"));
    const QJsonValue list = root.value(QLatin1String("peers"));
    // toInt(0) answers 0 for a number with a fraction, so a schema of 1.5 is refused just like 2.
    if (!schema.isDouble() || schema.toInt(0) != 1 || !list.isArray())
        return fail("node_mtls_peer_state_invalid");
    const QJsonArray array = list.toArray();
    state->peers.reserve(array.size());
    state->nodeBySubjectAndSha1.reserve(array.size());
    for (const QJsonValue& element : array) {
        if (!element.isObject()) {
            state->peers.clear();
            state->nodeBySubjectAndSha1.clear();
            return fail("node_mtls_peer_state_invalid");
        }
        const QJsonObject peer = element.toObject();
        ManagedPeerEntry entry;
        // toString() is empty for a missing or non-string value, so the check after these four
        // reads also covers absent and wrongly typed fields.
        entry.nodeId = peer.value(QLatin1String("nodeId")).toString().trimmed();
        entry.subject = peer.value(QLatin1String("subject")).toString().trimmed();
        entry.fingerprintSha1 = normalizeNodeFingerprint(peer.value(QLatin1String("fingerprintSha1")).toString());
        entry.fingerprintSha256 = normalizeNodeFingerprint(peer.value(QLatin1String("fingerprintSha256")).toString());
        // The lengths apply after normalizing: 20 colon-separated pairs are 59 characters and
        // shrink to 40, 32 pairs are 95 and shrink to 64.
        if (entry.nodeId.isEmpty() || entry.subject.isEmpty() || entry.fingerprintSha1.size() != 40 ||
            entry.fingerprintSha256.size() != 64) {
            state->peers.clear();
            state->nodeBySubjectAndSha1.clear();
            return fail("node_mtls_peer_state_invalid");
        }
        // The first entry in file order decides for a (subject, SHA-1) pair listed twice.
        const QString key = subjectAndSha1Key(entry.subject, entry.fingerprintSha1);
        if (!state->nodeBySubjectAndSha1.contains(key))
            state->nodeBySubjectAndSha1.insert(key, entry.nodeId);
        state->peers.append(std::move(entry));
    }
    return state;
}

VyrnParsedFileCache<ManagedPeerState>& managedStateCache()
{
    static VyrnParsedFileCache<ManagedPeerState> cache;
    return cache;
}

// The managed peer state; an unreadable file answers "node_mtls_peer_state_unavailable".
std::shared_ptr<const ManagedPeerState> currentManagedPeerState(const NodeAuthConfig& nodeAuth)
{
    // Stands in for a null answer of the cache, so callers can dereference the result without a
    // check.
    static const std::shared_ptr<const ManagedPeerState> unavailable = [] {
        auto state = std::make_shared<ManagedPeerState>();
        state->error = QStringLiteral("node_mtls_peer_state_unavailable");
        return state;
    }();
    std::shared_ptr<const ManagedPeerState> state =
        managedStateCache().get(nodeAuth.peerStatePath, kManagedPeerStateMaxBytes, parseManagedPeerState);
    return state ? state : unavailable;
}

// A certificate file is never expected to be this large; what lies beyond is not read.
constexpr qint64 kCertificateFileMaxBytes = 16 * 1024 * 1024;

VyrnParsedFileCache<QString>& certificateSha256Cache()
{
    static VyrnParsedFileCache<QString> cache;
    return cache;
}

// The SHA-1 and SHA-256 of a certificate forwarded by the front proxy (URL-escaped PEM), kept by its exact text:
// both follow from the bytes alone. Empty when it does not parse.
struct ForwardedDigests {
    QString sha1;
    QString sha256;
};

// When a new text arrives with 256 already kept, the whole table is dropped and starts again with
// that one entry.
constexpr qsizetype kForwardedCertificatesKept = 256;

// Looks up under the shared lock, parses with no lock held, and stores under the exclusive lock.
// Two threads may both miss and parse the same text; they then store equal values. A text that
// does not parse is kept as well, with empty digests.
ForwardedDigests forwardedCertificateDigests(const QByteArray& escaped)
{
    static std::shared_mutex mutex;
    static QHash<QByteArray, ForwardedDigests> kept;
    {
        std::shared_lock lock(mutex);
        const auto it = kept.constFind(escaped);
        // The entry is copied while the lock is held, since another thread may clear the table
        // right afterwards.
        if (it != kept.cend())
            return *it;
    }
    // Percent decoding leaves '+' alone, which matters because '+' is a base64 character in PEM.
    const X509Ptr cert = firstPemCertificate(QByteArray::fromPercentEncoding(escaped));
    ForwardedDigests digests;
    digests.sha1 = certificateDigestHex(cert.get(), EVP_sha1());
    digests.sha256 = certificateDigestHex(cert.get(), EVP_sha256());
    std::unique_lock lock(mutex);
    if (kept.size() >= kForwardedCertificatesKept)
        kept.clear();
    kept.insert(escaped, digests);
    return digests;
}

// Leaves peerNodeId empty, so a refusal cannot be mistaken for an identified peer.
VyrnNodeAuthResult refused(const char* code, int status)
{
    VyrnNodeAuthResult result;
    result.error = QString::fromLatin1(code);
    result.status = status;
    return result;
}

// Compares the connection's address with each configured one. An entry that does not parse as an
// address is skipped and matches nobody.
bool fromTrustedProxy(const NodeAuthConfig& nodeAuth, const QHostAddress& peer)
{
    if (peer.isNull())
        return false;
    for (const QString& entry : nodeAuth.trustedProxyIps) {
        QHostAddress proxy;
        if (!proxy.setAddress(entry.trimmed()))
            continue;
        if (proxy.isEqual(peer, QHostAddress::ConvertV4MappedToIPv4))
            return true;
    }
    return false;
}

// Lets the usual request path skip the mutex while no replacement is installed.
std::atomic<bool>& authenticatorInstalled()
{
    static std::atomic<bool> installed{false};
    return installed;
}

QMutex& authenticatorMutex()
{
    static QMutex m;
    return m;
}

VyrnNodeAuthenticator& installedAuthenticator()
{
    static VyrnNodeAuthenticator a;
    return a;
}

}  // namespace

// Example: " AB:CD:0F " becomes "abcd0f".
QString normalizeNodeFingerprint(const QString& fingerprint)
{
    QString out = fingerprint.trimmed().toLower();
    out.remove(QLatin1Char(':'));
    return out;
}

bool isFingerprintRevoked(const NodeAuthConfig& nodeAuth, const QString& fingerprint)
{
    const QString wanted = normalizeNodeFingerprint(fingerprint);
    // Without this, a blank entry in the list would match a missing fingerprint.
    if (wanted.isEmpty())
        return false;
    for (const QString& entry : nodeAuth.revokedPeerFingerprints) {
        if (normalizeNodeFingerprint(entry) == wanted)
            return true;
    }
    return false;
}

// On failure *peers stays empty and *err receives the code; on success *err is left as it was.
bool loadManagedPeerState(const NodeAuthConfig& nodeAuth, QList<ManagedPeerEntry>* peers, QString* err)
{
    if (peers)
        peers->clear();
    const std::shared_ptr<const ManagedPeerState> state = currentManagedPeerState(nodeAuth);
    if (!state->error.isEmpty()) {
        if (err)
            *err = state->error;
        return false;
    }
    if (peers)
        *peers = state->peers;
    return true;
}

QString firstCertificateSha256(const QString& pemPath)
{
    const std::shared_ptr<const QString> digest =
        certificateSha256Cache().get(pemPath, kCertificateFileMaxBytes, [](const QByteArray& bytes) {
            const X509Ptr cert = firstPemCertificate(bytes);
            // A file without a certificate still gives a non-null pointer, to an empty string; the
            // caller sees the same empty answer as for a null one.
            return std::make_shared<const QString>(certificateDigestHex(cert.get(), EVP_sha256()));
        });
    return digest ? *digest : QString();
}

// The order matters: the identity fields are only what the proxy claims, so the proxy is checked
// by address and certificate before any of them is judged. Revocation comes before the node
// lookup, so a revoked certificate is refused even while its node is still listed.
VyrnNodeAuthResult authenticateNodeRequest(const NodeAuthConfig& nodeAuth, const VyrnNodeClientIdentity& identity)
{
    if (nodeAuth.mode != QLatin1String("mtls")) {
        if (nodeAuth.mode == QLatin1String("disabled"))
            return refused("node_auth_disabled", 503);
        return refused("bad_node_auth_mode", 500);
    }
    if (nodeAuth.trustedCaPath.isEmpty() || nodeAuth.trustedProxyIps.isEmpty())
        return refused("node_mtls_not_configured", 503);
    const bool managed = nodeAuth.peerAuthorizationSource == QLatin1String("managedState");
    if (!managed && (nodeAuth.allowedPeers.isEmpty() || nodeAuth.peerCertificateSubjects.isEmpty()))
        return refused("node_mtls_not_configured", 503);
    if (!fromTrustedProxy(nodeAuth, identity.peerAddress))
        return refused("node_proxy_not_trusted", 403);
    const QString proxyFingerprint = normalizeNodeFingerprint(identity.tlsPeerFingerprint);
    if (proxyFingerprint.isEmpty())
        return refused("node_proxy_tls_certificate_required", 403);
    const QString ownFingerprint = firstCertificateSha256(nodeAuth.clientCertificatePath);
    // The proxy must present the very certificate configured as this node's client certificate,
    // compared by SHA-256. An unreadable file gives an empty value and refuses.
    if (ownFingerprint.isEmpty() || ownFingerprint != proxyFingerprint)
        return refused("node_proxy_tls_certificate_mismatch", 403);
    if (identity.verify.trimmed().compare(QLatin1String("SUCCESS"), Qt::CaseInsensitive) != 0)
        return refused("node_client_certificate_not_verified", 401);
    const QString subject = identity.subject.trimmed();
    if (subject.isEmpty())
        return refused("missing_node_client_certificate_subject", 401);

    const QString forwardedSha1 = normalizeNodeFingerprint(identity.fingerprint);
    if (!identity.certificate.isEmpty()) {
        // The proxy forwarded the certificate itself: it must be the one the fingerprint names, and the revoked
        // list is checked against both of its fingerprints, so a peer revoked by its SHA-256 form is refused too.
        const ForwardedDigests digests = forwardedCertificateDigests(identity.certificate);
        // The empty test comes first: an unparsable certificate sent with no fingerprint would
        // otherwise compare equal, empty to empty.
        if (digests.sha1.isEmpty() || digests.sha1 != forwardedSha1)
            return refused("node_client_certificate_not_verified", 401);
        if (isFingerprintRevoked(nodeAuth, digests.sha1) || isFingerprintRevoked(nodeAuth, digests.sha256))
            return refused("node_client_certificate_revoked", 403);
    } else if (isFingerprintRevoked(nodeAuth, forwardedSha1)) {
        return refused("node_client_certificate_revoked", 403);
    }

    QString nodeId;
    if (managed) {
        const std::shared_ptr<const ManagedPeerState> state = currentManagedPeerState(nodeAuth);
        if (!state->error.isEmpty()) {
            // Built by hand because refused() takes a literal, while this code comes from the
            // state. 503 tells the peer that the fault lies on this side.
            VyrnNodeAuthResult result;
            result.error = state->error;
            result.status = 503;
            return result;
        }
        nodeId = state->nodeBySubjectAndSha1.value(subjectAndSha1Key(subject, forwardedSha1));
        if (nodeId.isEmpty())
            return refused("node_client_certificate_not_allowed", 401);
    } else {
        // The settings map node to subject, so the search goes by value and the first match in
        // iteration order names the node.
        for (auto it = nodeAuth.peerCertificateSubjects.cbegin(); it != nodeAuth.peerCertificateSubjects.cend();
             ++it) {
            if (it.value().trimmed() == subject) {
                nodeId = it.key();
                break;
            }
        }
        if (nodeId.isEmpty())
            return refused("node_client_certificate_not_allowed", 401);
        // A subject that maps to no node gets 401 above; a known node missing from allowedPeers
        // gets 403 here.
        if (!nodeAuth.allowedPeers.contains(nodeId))
            return refused("node_peer_not_allowed", 403);
    }
    VyrnNodeAuthResult result;
    result.peerNodeId = nodeId;
    return result;
}

// Uses the replacement if there is one, else the built-in decision. The function is copied under
// the lock and called after it is released, so it may itself call setNodeAuthenticatorForTesting
// without a deadlock.
VyrnNodeAuthResult authenticateNodeRequest(const VyrnNodeClientIdentity& identity, const VyrnConfig& config)
{
    if (authenticatorInstalled().load(std::memory_order_acquire)) {
        VyrnNodeAuthenticator installed;
        {
            QMutexLocker lock(&authenticatorMutex());
            installed = installedAuthenticator();
        }
        // The slot may have been emptied between reading the flag and taking the lock; the
        // built-in decision then applies.
        if (installed)
            return installed(identity, config);
    }
    return authenticateNodeRequest(config.nodeAuth, identity);
}

void setNodeAuthenticatorForTesting(VyrnNodeAuthenticator authenticator)
{
    QMutexLocker lock(&authenticatorMutex());
    // The flag is set with the mutex held, so a reader that already sees it waits at the lock
    // until the function is in place.
    authenticatorInstalled().store(static_cast<bool>(authenticator), std::memory_order_release);
    installedAuthenticator() = std::move(authenticator);
}

// Sums the two file caches; parses of forwarded certificates are not counted.
quint64 nodeAuthFileParseCountForTesting()
{
    return managedStateCache().parseCount() + certificateSha256Cache().parseCount();
}
