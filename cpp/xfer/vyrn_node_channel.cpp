/*
 * Guards the outbound side of node-to-node traffic: it equips requests with this node's TLS
 * credentials and accepts a peer only if its certificate is pinned, not revoked by fingerprint,
 * and passes a chain check against revocation lists. With Qt networking, prepareRequest and
 * attachPeerPinning come before sending and verifyPeerReply after the answer; the check at the
 * handshake leaves its outcome in properties of the reply, which verifyPeerReply reads. For
 * connections made with OpenSSL directly, outboundTlsContext supplies the context and
 * verifyPeerChain the same identity check. Parsed files and finished contexts are kept
 * process-wide.
 */
#include "xfer/vyrn_node_channel.h"

#include "core/vyrn_error_kit.h"
#include "xfer/vyrn_file_cache.h"

#include <QCryptographicHash>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QUrl>
#include <QVariant>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

// Lower-case hex without colons, 64 characters, so it compares directly with normalized
// fingerprints.
QString leafSha256(const QSslCertificate& cert)
{
    return QString::fromLatin1(cert.digest(QCryptographicHash::Sha256).toHex());
}

bool isHttps(const QUrl& url)
{
    return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct X509Free {
    void operator()(X509* c) const { X509_free(c); }
};
// Frees the stack together with its elements, so every certificate pushed must bring a reference
// the stack may give up.
struct X509StackFree {
    void operator()(STACK_OF(X509)* s) const { sk_X509_pop_free(s, X509_free); }
};

// Credential and trust files are read at every call and parsed again when their bytes change (vyrn_file_cache.h).
// Only parsed objects are kept: every verification runs anew at each call, so certificate and list validity are
// judged at the time of the call.
constexpr qint64 kTrustFileMaxBytes = 16 * 1024 * 1024;

// An empty path gives null without touching the cache. Callers name T explicitly because it cannot
// be deduced from a lambda passed as std::function.
template <typename T>
std::shared_ptr<const T> keptParse(VyrnParsedFileCache<T>& cache, const QString& path,
                                   const std::function<std::shared_ptr<const T>(const QByteArray&)>& parse)
{
    return path.isEmpty() ? nullptr : cache.get(path, kTrustFileMaxBytes, parse);
}

// The PEM certificates of a file as Qt reads them.
std::shared_ptr<const QList<QSslCertificate>> keptCertificates(const QString& path)
{
    static VyrnParsedFileCache<QList<QSslCertificate>> cache;
    return keptParse<QList<QSslCertificate>>(cache, path, [](const QByteArray& bytes) {
        // A file without certificates gives a non-null pointer to an empty list, which lets
        // callers tell it from a file that could not be had.
        return std::make_shared<const QList<QSslCertificate>>(QSslCertificate::fromData(bytes, QSsl::Pem));
    });
}

// The private key of a PEM file (RSA, EC or DSA, not encrypted); null when there is none.
std::shared_ptr<const QSslKey> keptPrivateKey(const QString& path)
{
    static VyrnParsedFileCache<QSslKey> cache;
    return keptParse<QSslKey>(cache, path, [](const QByteArray& bytes) {
        QSslKey key;
        if (!bytes.isEmpty()) {
            // QSslKey has to be told the algorithm in advance, so each is tried until one parses.
            // If none does, the result points to a null key, and callers test for that separately.
            for (const QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
                key = QSslKey(bytes, algorithm, QSsl::Pem, QSsl::PrivateKey);
                if (!key.isNull())
                    break;
            }
        }
        return std::make_shared<const QSslKey>(key);
    });
}

// Certificates and revocation lists read from a PEM file, owned here.
struct TrustObjects {
    // Each pointer here and in lists stands for one reference, given back in the destructor.
    std::vector<X509*> certificates;
    std::vector<X509_CRL*> lists;
    bool readable = false;  // the whole file parsed (the authority file) or was opened (the list file)

    TrustObjects() = default;
    // A copy would hold the same pointers and release them a second time.
    TrustObjects(const TrustObjects&) = delete;
    TrustObjects& operator=(const TrustObjects&) = delete;
    ~TrustObjects()
    {
        for (X509* cert : certificates)
            X509_free(cert);
        for (X509_CRL* crl : lists)
            X509_CRL_free(crl);
    }
};

// The authority file as X509_STORE_load_file reads it: every certificate and list of the file; unreadable when a
// PEM block does not parse.
std::shared_ptr<const TrustObjects> keptAuthorityFile(const QString& path)
{
    static VyrnParsedFileCache<TrustObjects> cache;
    return keptParse<TrustObjects>(cache, path, [](const QByteArray& bytes) {
        auto objects = std::make_shared<TrustObjects>();
        BIO* bio = BIO_new_mem_buf(bytes.constData(), int(bytes.size()));
        STACK_OF(X509_INFO)* infos =
            bio ? PEM_X509_INFO_read_bio_ex(bio, nullptr, nullptr, const_cast<char*>(""), nullptr, nullptr) : nullptr;
        BIO_free(bio);
        if (infos) {
            objects->readable = true;
            for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
                X509_INFO* info = sk_X509_INFO_value(infos, i);
                // The info list drops its own references when it is freed below; without an extra
                // one the kept pointers would dangle.
                if (info->x509 && X509_up_ref(info->x509) == 1)
                    objects->certificates.push_back(info->x509);
                if (info->crl && X509_CRL_up_ref(info->crl) == 1)
                    objects->lists.push_back(info->crl);
            }
            sk_X509_INFO_pop_free(infos, X509_INFO_free);
        }
        ERR_clear_error();
        return std::shared_ptr<const TrustObjects>(std::move(objects));
    });
}

// The revocation list file: its PEM lists in order, up to the first block that is not one.
std::shared_ptr<const TrustObjects> keptRevocationLists(const QString& path)
{
    static VyrnParsedFileCache<TrustObjects> cache;
    return keptParse<TrustObjects>(cache, path, [](const QByteArray& bytes) {
        auto objects = std::make_shared<TrustObjects>();
        objects->readable = true;
        BIO* bio = BIO_new_mem_buf(bytes.constData(), int(bytes.size()));
        // Each successful read hands over a new list object, so no extra reference is taken here.
        // A file with no list leaves the vector empty, which checkPeerCertificateRevocation
        // refuses.
        while (X509_CRL* crl = bio ? PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr) : nullptr)
            objects->lists.push_back(crl);
        BIO_free(bio);
        // The read that ends the loop leaves "no start line" behind.
        ERR_clear_error();
        return std::shared_ptr<const TrustObjects>(std::move(objects));
    });
}

// The result belongs to the caller; null for empty or unparsable input. d2i_X509 advances the
// pointer it is given, hence the local copy.
X509* fromDer(const QByteArray& der)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
    return der.isEmpty() ? nullptr : d2i_X509(nullptr, &p, long(der.size()));
}

// The identity of a peer whose leaf is known: pinned, not revoked by fingerprint, chain passing the lists.
bool verifyPeerIdentity(const NodeAuthConfig& nodeAuth, const PeerNodeConfig& peer, const QSslCertificate& leaf,
                        const QList<QSslCertificate>& chain, QString* err)
{
    const QString fingerprint = leafSha256(leaf);
    if (!pinnedPeerFingerprints(nodeAuth, peer, peer.certFingerprint).contains(fingerprint))
        return fail(err, "peer_tls_certificate_mismatch");
    if (isFingerprintRevoked(nodeAuth, fingerprint))
        return fail(err, "peer_tls_certificate_revoked");
    return checkPeerCertificateRevocation(nodeAuth, chain, err);
}

// The check right after the handshake; every failure marks the reply and aborts it before the request is written.
void checkPinnedReply(const NodeAuthConfig& nodeAuth, const PeerNodeConfig& peer, QNetworkReply* reply)
{
    if (!reply)
        return;
    const auto refuse = [reply](const QString& code) {
        // Set before abort(), which can emit finished() before it returns; a handler that then
        // calls verifyPeerReply must already find the code.
        reply->setProperty(kOutboundTlsErrorProperty, code);
        reply->abort();
    };
    const QSet<QString> pinned = pinnedPeerFingerprints(nodeAuth, peer, peer.certFingerprint);
    // With nothing pinned there is nothing to compare the peer with, so the reply is refused under
    // its own code rather than as a mismatch.
    if (pinned.isEmpty())
        return refuse(QStringLiteral("missing_peer_mtls_certificate_fingerprint"));
    const QSslConfiguration tls = reply->sslConfiguration();
    const QSslCertificate leaf = tls.peerCertificate();
    if (leaf.isNull())
        return refuse(QStringLiteral("peer_tls_certificate_missing"));
    const QString fingerprint = leafSha256(leaf);
    if (!pinned.contains(fingerprint))
        return refuse(QStringLiteral("peer_tls_certificate_mismatch"));
    if (isFingerprintRevoked(nodeAuth, fingerprint))
        return refuse(QStringLiteral("peer_tls_certificate_revoked"));
    QString err;
    if (!checkPeerCertificateRevocation(nodeAuth, tls.peerCertificateChain(), &err))
        return refuse(err);
    reply->setProperty(kOutboundTlsVerifiedFingerprintProperty, fingerprint);
}

}  // namespace

VyrnNodeChannel::VyrnNodeChannel(const VyrnConfig& config) : config(config) {}

// Two sources can allow a peer. With settings, the node must appear in both allowedPeers and
// peerCertificateSubjects, and the fingerprint plays no part. With managedState, one entry must
// match both the node and the SHA-256 fingerprint, so during a rotation the old and the new
// certificate each pass through their own entry.
bool VyrnNodeChannel::isPeerAllowed(const QString& nodeId, const QString& fingerprint, QString* err) const
{
    const NodeAuthConfig& nodeAuth = config.nodeAuth;
    if (nodeAuth.mode != QLatin1String("mtls") || nodeId.trimmed().isEmpty())
        return fail(err, "node_mtls_not_configured");
    if (nodeAuth.peerAuthorizationSource != QLatin1String("managedState")) {
        if (nodeAuth.allowedPeers.contains(nodeId) && nodeAuth.peerCertificateSubjects.contains(nodeId))
            return true;
        return fail(err, "node_peer_not_allowed");
    }
    QList<ManagedPeerEntry> peers;
    // err already holds the code that loading the state reported.
    if (!loadManagedPeerState(nodeAuth, &peers, err))
        return false;
    const QString wanted = normalizeNodeFingerprint(fingerprint);
    for (const ManagedPeerEntry& entry : peers) {
        // An empty fingerprint matches nothing, because loaded entries have exactly 64 characters.
        if (entry.nodeId == nodeId && entry.fingerprintSha256 == wanted)
            return true;
    }
    return fail(err, "node_peer_not_allowed");
}

VyrnNodeAuthResult VyrnNodeChannel::authenticateNodeRequest(const VyrnNodeClientIdentity& identity) const
{
    // The leading :: is needed because this method's name hides the free functions. It picks the
    // overload that works on the settings alone, so a replacement authenticator is not consulted
    // here.
    return ::authenticateNodeRequest(config.nodeAuth, identity);
}

// Checks everything first and changes the request only at the end, so a failed call leaves it as
// it was. It does not send anything.
bool VyrnNodeChannel::prepareRequest(const PeerNodeConfig& peer, QNetworkRequest* request, QString* err) const
{
    if (!request)
        return fail(err, "bad_node_auth_request");
    if (!peer.enabled || peer.nodeId.isEmpty())
        return fail(err, "peer_not_found");
    const NodeAuthConfig& nodeAuth = config.nodeAuth;
    if (nodeAuth.mode != QLatin1String("mtls") || nodeAuth.clientCertificatePath.isEmpty() ||
        nodeAuth.clientPrivateKeyPath.isEmpty() || nodeAuth.trustedCaPath.isEmpty() ||
        config.nodeId.trimmed().isEmpty() || peer.certFingerprint.trimmed().isEmpty())
        return fail(err, "node_mtls_outbound_not_configured");
    if (!isPeerAllowed(peer.nodeId, peer.certFingerprint, err))
        return false;
    const QUrl url = request->url();
    // port() is -1 when the URL names no port, so the peer's port must be written out even for
    // https.
    if (!isHttps(url) || url.port() < 1)
        return fail(err, "node_https_listener_required");

    // A missing authority file has its own code; an empty one is reported below together with bad
    // client credentials.
    const std::shared_ptr<const QList<QSslCertificate>> authorities = keptCertificates(nodeAuth.trustedCaPath);
    if (!authorities)
        return fail(err, "node_mtls_trusted_ca_unavailable");
    const std::shared_ptr<const QList<QSslCertificate>> localChain = keptCertificates(nodeAuth.clientCertificatePath);
    const std::shared_ptr<const QSslKey> key = keptPrivateKey(nodeAuth.clientPrivateKeyPath);
    if (authorities->isEmpty() || !localChain || localChain->isEmpty() || !key || key->isNull())
        return fail(err, "node_mtls_client_credentials_invalid");

    // Starting from the request's present configuration keeps its other TLS settings.
    QSslConfiguration tls = request->sslConfiguration();
    // Replaces the authority list, so the handshake accepts only chains that lead to the
    // configured authorities and not the system's.
    tls.setCaCertificates(*authorities);
    tls.setLocalCertificateChain(*localChain);
    tls.setPrivateKey(*key);
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    request->setSslConfiguration(tls);
    // The name in the peer's certificate can differ from the host in the URL, for example when the
    // node is reached by IP address; the URL's host is the fallback.
    const QString peerName = peer.tlsPeerName.trimmed();
    request->setPeerVerifyName(peerName.isEmpty() ? url.host() : peerName);
    return true;
}

// Must be called before the request is sent, or the handshake may be over before the handler
// exists. The handler sees every reply of the manager, so a manager should serve one peer: a reply
// from another peer would be aborted as a mismatch.
void VyrnNodeChannel::attachPeerPinning(const PeerNodeConfig& peer, QNetworkAccessManager* manager) const
{
    if (!manager)
        return;
    // Only the two fields that pinnedPeerFingerprints needs are carried into the handler.
    PeerNodeConfig pinnedPeer;
    pinnedPeer.nodeId = peer.nodeId;
    pinnedPeer.certFingerprint = peer.certFingerprint;
    QObject::connect(manager, &QNetworkAccessManager::encrypted, manager,
                     [nodeAuth = config.nodeAuth, pinnedPeer](QNetworkReply* reply) {
                         checkPinnedReply(nodeAuth, pinnedPeer, reply);
                     });
}

// Does not rest on the handshake check alone: pins, revoked fingerprints and revocation lists are
// judged again from the reply's own certificate.
bool VyrnNodeChannel::verifyPeerReply(const PeerNodeConfig& peer, QNetworkReply* reply, QString* err) const
{
    const NodeAuthConfig& nodeAuth = config.nodeAuth;
    const QSet<QString> pinned = pinnedPeerFingerprints(nodeAuth, peer, peer.certFingerprint);
    if (pinned.isEmpty())
        return fail(err, "missing_peer_mtls_certificate_fingerprint");
    if (!reply || !isHttps(reply->url()))
        return fail(err, "node_https_required");
    // Read before the certificate, so an aborted reply reports why it was refused and not some
    // later symptom.
    const QString checkError = reply->property(kOutboundTlsErrorProperty).toString();
    if (!checkError.isEmpty())
        return fail(err, checkError);
    const QString expected =
        normalizeNodeFingerprint(reply->property(kOutboundTlsVerifiedFingerprintProperty).toString());
    const QSslConfiguration tls = reply->sslConfiguration();
    const QSslCertificate leaf = tls.peerCertificate();
    if (leaf.isNull())
        return fail(err, "peer_tls_certificate_missing");
    // A reply over a reused connection has no handshake of its own and so may carry no recorded
    // fingerprint; the full check below then decides alone.
    if (!expected.isEmpty() && expected != leafSha256(leaf))
        return fail(err, "peer_tls_certificate_mismatch");
    return verifyPeerIdentity(nodeAuth, peer, leaf, tls.peerCertificateChain(), err);
}

// For callers that hold the peer's certificates without a QNetworkReply. The chain must start with
// the leaf.
bool VyrnNodeChannel::verifyPeerChain(const PeerNodeConfig& peer, const QList<QSslCertificate>& chain,
                                      QString* err) const
{
    const NodeAuthConfig& nodeAuth = config.nodeAuth;
    // Tested separately because verifyPeerIdentity would report an empty pin set as a mismatch.
    if (pinnedPeerFingerprints(nodeAuth, peer, peer.certFingerprint).isEmpty())
        return fail(err, "missing_peer_mtls_certificate_fingerprint");
    const QSslCertificate leaf = chain.isEmpty() ? QSslCertificate() : chain.first();
    if (leaf.isNull())
        return fail(err, "peer_tls_certificate_missing");
    return verifyPeerIdentity(nodeAuth, peer, leaf, chain, err);
}

// Gives a ready client context, reused while all three files parse to the same objects. Callers
// share the returned context, so it should not be reconfigured. Null on failure, with the code
// passed to fail().
std::shared_ptr<ssl_ctx_st> VyrnNodeChannel::outboundTlsContext(QString* err) const
{
    const NodeAuthConfig& nodeAuth = config.nodeAuth;
    const std::shared_ptr<const QList<QSslCertificate>> authorities = keptCertificates(nodeAuth.trustedCaPath);
    // fail() yields a bool, which is no pointer; the comma drops it and returns null.
    if (!authorities)
        return fail(err, "node_mtls_trusted_ca_unavailable"), nullptr;
    const std::shared_ptr<const QList<QSslCertificate>> localChain = keptCertificates(nodeAuth.clientCertificatePath);
    const std::shared_ptr<const QSslKey> key = keptPrivateKey(nodeAuth.clientPrivateKeyPath);
    if (authorities->isEmpty() || !localChain || localChain->isEmpty() || !key || key->isNull())
        return fail(err, "node_mtls_client_credentials_invalid"), nullptr;

    // One context per set of parsed files: a changed file is parsed anew, which gives a new context.
    struct Kept {
        // Holding these pointers also keeps their addresses from being reused, which the
        // comparison by address below depends on.
        std::shared_ptr<const QList<QSslCertificate>> authorities, localChain;
        std::shared_ptr<const QSslKey> key;
        std::shared_ptr<SSL_CTX> context;
    };
    static QMutex mutex;
    static QList<Kept> kept;
    // Held until the function returns, so two threads with the same files cannot build the same
    // context twice.
    QMutexLocker lock(&mutex);
    for (const Kept& k : std::as_const(kept)) {
        if (k.authorities == authorities && k.localChain == localChain && k.key == key)
            return k.context;
    }

    const auto invalid = [err]() -> std::shared_ptr<SSL_CTX> {
        ERR_clear_error();
        fail(err, "node_mtls_client_credentials_invalid");
        return nullptr;
    };
    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1)
        return invalid();
    X509_STORE* store = SSL_CTX_get_cert_store(context.get());
    for (const QSslCertificate& cert : *authorities) {
        std::unique_ptr<X509, X509Free> x(fromDer(cert.toDer()));
        // The store takes its own reference, so the local one is released at the end of each
        // round.
        if (!x || X509_STORE_add_cert(store, x.get()) != 1)
            return invalid();
    }
    // The first certificate of the file is presented as this node's own; the rest are sent as its
    // chain.
    std::unique_ptr<X509, X509Free> leaf(fromDer(localChain->first().toDer()));
    if (!leaf || SSL_CTX_use_certificate(context.get(), leaf.get()) != 1)
        return invalid();
    for (qsizetype i = 1; i < localChain->size(); ++i) {
        X509* extra = fromDer(localChain->at(i).toDer());
        // The context owns an added chain certificate.
        if (!extra || SSL_CTX_add0_chain_cert(context.get(), extra) != 1) {
            // The context takes over the certificate only on success; after a failure it is still
            // ours. X509_free ignores null, which covers the parse failure.
            X509_free(extra);
            return invalid();
        }
    }
    // The key passes from Qt to OpenSSL as PEM text, since the context needs an EVP_PKEY.
    const QByteArray pem = key->toPem();
    BIO* bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    EVP_PKEY* pkey = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    // The certificate had to be set first: the last call compares the key with it, so a key from
    // another pair is refused here and not in the middle of a handshake.
    const bool keyUsed =
        pkey && SSL_CTX_use_PrivateKey(context.get(), pkey) == 1 && SSL_CTX_check_private_key(context.get()) == 1;
    // The context holds its own reference by now, so ours is dropped whether or not the key was
    // accepted.
    EVP_PKEY_free(pkey);
    if (!keyUsed)
        return invalid();
    // Every handshake completes; the connection's verification result and peer name are judged by the caller.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    // A repeated SSL_write may then pass the same data at a different address, as happens when a
    // buffer is reallocated between attempts.
    SSL_CTX_set_mode(context.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // At most four contexts are kept, and the one added first goes. Connections still using it
    // hold it through their shared pointer.
    if (kept.size() >= 4)
        kept.removeFirst();
    kept.append(Kept{authorities, localChain, key, context});
    return context;
}

// An explicit NoProxy overrides an application-wide proxy, so the manager connects to the peer
// directly.
void useNoProxy(QNetworkAccessManager* manager)
{
    if (manager)
        manager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

// Joins the configured fingerprint with every SHA-256 the managed state lists for the node. With A
// configured and A and B listed, the result is {A, B}, so the peer may present either certificate
// during a rotation. If the state cannot be loaded, only the configured one remains; an empty set
// makes the callers refuse.
QSet<QString> pinnedPeerFingerprints(const NodeAuthConfig& nodeAuth, const PeerNodeConfig& peer,
                                     const QString& fingerprint)
{
    QSet<QString> pinned;
    const QString configured = normalizeNodeFingerprint(fingerprint);
    if (!configured.isEmpty())
        pinned.insert(configured);
    if (nodeAuth.peerAuthorizationSource == QLatin1String("managedState")) {
        QList<ManagedPeerEntry> peers;
        if (loadManagedPeerState(nodeAuth, &peers)) {
            for (const ManagedPeerEntry& entry : peers) {
                if (entry.nodeId == peer.nodeId)
                    pinned.insert(entry.fingerprintSha256);
            }
        }
    }
    return pinned;
}

// Verifies the whole chain from the leaf to an authority with revocation checking on. Only a
// certificate found on a list gives the revoked code; every other failure after the first check,
// such as an expired certificate or an issuer without a list, gives the validation code.
bool checkPeerCertificateRevocation(const NodeAuthConfig& nodeAuth, const QList<QSslCertificate>& chain,
                                    QString* err)
{
    if (chain.isEmpty() || chain.first().isNull())
        return fail(err, "peer_tls_certificate_missing");
    const auto invalid = [err]() {
        ERR_clear_error();
        return fail(err, "peer_tls_certificate_crl_validation_failed");
    };
    // A store of its own per call, filled with the kept objects (each store takes its own reference).
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    const std::shared_ptr<const TrustObjects> authority = keptAuthorityFile(nodeAuth.trustedCaPath);
    // Null stands for a path or file that gave nothing, readable for a complete parse, and the sum
    // for a file with neither certificates nor lists; each of them ends the check.
    if (!store || !authority || !authority->readable || authority->certificates.size() + authority->lists.size() == 0)
        return invalid();
    for (X509* cert : authority->certificates) {
        if (X509_STORE_add_cert(store.get(), cert) != 1)
            return invalid();
    }
    for (X509_CRL* crl : authority->lists) {
        if (X509_STORE_add_crl(store.get(), crl) != 1)
            return invalid();
    }

    const std::shared_ptr<const TrustObjects> revocation = keptRevocationLists(nodeAuth.clientCrlPath);
    // An absent or empty list file is a failure, not a reason to skip the revocation check.
    if (!revocation || revocation->lists.empty())
        return invalid();
    for (X509_CRL* crl : revocation->lists) {
        if (X509_STORE_add_crl(store.get(), crl) != 1)
            return invalid();
    }
    // The first flag alone checks only the leaf; the second extends the check to the whole chain
    // and has no effect without the first. For leaf, intermediate and root, a valid list is needed
    // from the issuer of each.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);

    std::unique_ptr<X509, X509Free> leaf(fromDer(chain.first().toDer()));
    if (!leaf)
        return invalid();
    // These certificates only help to build the path; the anchors come from the store, so a peer
    // cannot bring its own authority.
    std::unique_ptr<STACK_OF(X509), X509StackFree> intermediates(sk_X509_new_null());
    if (!intermediates)
        return invalid();
    for (qsizetype i = 1; i < chain.size(); ++i) {
        X509* cert = fromDer(chain.at(i).toDer());
        if (!cert)
            return invalid();
        // After a failed push the certificate still belongs to this function; after a successful
        // one the stack frees it.
        if (sk_X509_push(intermediates.get(), cert) <= 0) {
            X509_free(cert);
            return invalid();
        }
    }
    // The context only borrows the store, the leaf and the stack. It is declared last so that it
    // is destroyed first.
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), intermediates.get()) != 1)
        return invalid();
    if (X509_verify_cert(ctx.get()) == 1)
        return true;
    const int error = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    if (error == X509_V_ERR_CERT_REVOKED)
        return fail(err, "peer_tls_certificate_revoked");
    return fail(err, "peer_tls_certificate_crl_validation_failed");
}
