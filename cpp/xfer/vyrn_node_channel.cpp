#include "xfer/vyrn_node_channel.h"

#include <QCryptographicHash>
#include <QFile>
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
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace {

bool fail(QString* err, const QString& code)
{
    if (err)
        *err = code;
    return false;
}

bool fail(QString* err, const char* code)
{
    return fail(err, QString::fromLatin1(code));
}

QByteArray readFileOrEmpty(const QString& path)
{
    if (path.isEmpty())
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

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
struct X509StackFree {
    void operator()(STACK_OF(X509)* s) const { sk_X509_pop_free(s, X509_free); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

X509* fromDer(const QByteArray& der)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
    return der.isEmpty() ? nullptr : d2i_X509(nullptr, &p, long(der.size()));
}

// The check right after the handshake; every failure marks the reply and aborts it before the request is written.
void checkPinnedReply(const NodeAuthConfig& nodeAuth, const PeerNodeConfig& peer, QNetworkReply* reply)
{
    if (!reply)
        return;
    const auto refuse = [reply](const QString& code) {
        reply->setProperty(kOutboundTlsErrorProperty, code);
        reply->abort();
    };
    const QSet<QString> pinned = pinnedPeerFingerprints(nodeAuth, peer, peer.certFingerprint);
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
    if (!loadManagedPeerState(nodeAuth, &peers, err))
        return false;
    const QString wanted = normalizeNodeFingerprint(fingerprint);
    for (const ManagedPeerEntry& entry : peers) {
        if (entry.nodeId == nodeId && entry.fingerprintSha256 == wanted)
            return true;
    }
    return fail(err, "node_peer_not_allowed");
}

VyrnNodeAuthResult VyrnNodeChannel::authenticateNodeRequest(const VyrnNodeClientIdentity& identity) const
{
    return ::authenticateNodeRequest(config.nodeAuth, identity);
}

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
    if (!isHttps(url) || url.port() < 1)
        return fail(err, "node_https_listener_required");

    QFile caFile(nodeAuth.trustedCaPath);
    if (!caFile.open(QIODevice::ReadOnly))
        return fail(err, "node_mtls_trusted_ca_unavailable");
    const QList<QSslCertificate> authorities = QSslCertificate::fromData(caFile.readAll(), QSsl::Pem);
    const QList<QSslCertificate> localChain =
        QSslCertificate::fromData(readFileOrEmpty(nodeAuth.clientCertificatePath), QSsl::Pem);
    const QByteArray keyBytes = readFileOrEmpty(nodeAuth.clientPrivateKeyPath);
    QSslKey key;
    if (!keyBytes.isEmpty()) {
        for (const QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
            key = QSslKey(keyBytes, algorithm, QSsl::Pem, QSsl::PrivateKey);
            if (!key.isNull())
                break;
        }
    }
    if (authorities.isEmpty() || localChain.isEmpty() || key.isNull())
        return fail(err, "node_mtls_client_credentials_invalid");

    QSslConfiguration tls = request->sslConfiguration();
    tls.setCaCertificates(authorities);
    tls.setLocalCertificateChain(localChain);
    tls.setPrivateKey(key);
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    request->setSslConfiguration(tls);
    const QString peerName = peer.tlsPeerName.trimmed();
    request->setPeerVerifyName(peerName.isEmpty() ? url.host() : peerName);
    return true;
}

void VyrnNodeChannel::attachPeerPinning(const PeerNodeConfig& peer, QNetworkAccessManager* manager) const
{
    if (!manager)
        return;
    PeerNodeConfig pinnedPeer;
    pinnedPeer.nodeId = peer.nodeId;
    pinnedPeer.certFingerprint = peer.certFingerprint;
    QObject::connect(manager, &QNetworkAccessManager::encrypted, manager,
                     [nodeAuth = config.nodeAuth, pinnedPeer](QNetworkReply* reply) {
                         checkPinnedReply(nodeAuth, pinnedPeer, reply);
                     });
}

bool VyrnNodeChannel::verifyPeerReply(const PeerNodeConfig& peer, QNetworkReply* reply, QString* err) const
{
    const NodeAuthConfig& nodeAuth = config.nodeAuth;
    const QSet<QString> pinned = pinnedPeerFingerprints(nodeAuth, peer, peer.certFingerprint);
    if (pinned.isEmpty())
        return fail(err, "missing_peer_mtls_certificate_fingerprint");
    if (!reply || !isHttps(reply->url()))
        return fail(err, "node_https_required");
    const QString checkError = reply->property(kOutboundTlsErrorProperty).toString();
    if (!checkError.isEmpty())
        return fail(err, checkError);
    const QString expected =
        normalizeNodeFingerprint(reply->property(kOutboundTlsVerifiedFingerprintProperty).toString());
    const QSslConfiguration tls = reply->sslConfiguration();
    const QSslCertificate leaf = tls.peerCertificate();
    if (leaf.isNull())
        return fail(err, "peer_tls_certificate_missing");
    const QString fingerprint = leafSha256(leaf);
    if (!pinned.contains(fingerprint) || (!expected.isEmpty() && expected != fingerprint))
        return fail(err, "peer_tls_certificate_mismatch");
    if (isFingerprintRevoked(nodeAuth, fingerprint))
        return fail(err, "peer_tls_certificate_revoked");
    return checkPeerCertificateRevocation(nodeAuth, tls.peerCertificateChain(), err);
}

void useNoProxy(QNetworkAccessManager* manager)
{
    if (manager)
        manager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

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

bool checkPeerCertificateRevocation(const NodeAuthConfig& nodeAuth, const QList<QSslCertificate>& chain,
                                    QString* err)
{
    if (chain.isEmpty() || chain.first().isNull())
        return fail(err, "peer_tls_certificate_missing");
    const auto invalid = [err]() {
        ERR_clear_error();
        return fail(err, "peer_tls_certificate_crl_validation_failed");
    };
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    if (!store || nodeAuth.trustedCaPath.isEmpty() ||
        X509_STORE_load_file(store.get(), QFile::encodeName(nodeAuth.trustedCaPath).constData()) != 1)
        return invalid();

    if (nodeAuth.clientCrlPath.isEmpty())
        return invalid();
    std::unique_ptr<BIO, BioFree> crlFile(BIO_new_file(QFile::encodeName(nodeAuth.clientCrlPath).constData(), "r"));
    if (!crlFile)
        return invalid();
    int lists = 0;
    while (X509_CRL* crl = PEM_read_bio_X509_CRL(crlFile.get(), nullptr, nullptr, nullptr)) {
        const int added = X509_STORE_add_crl(store.get(), crl);
        X509_CRL_free(crl);
        if (added != 1)
            return invalid();
        ++lists;
    }
    // The read that ends the loop leaves "no start line" behind.
    ERR_clear_error();
    if (lists == 0)
        return invalid();
    X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);

    std::unique_ptr<X509, X509Free> leaf(fromDer(chain.first().toDer()));
    if (!leaf)
        return invalid();
    std::unique_ptr<STACK_OF(X509), X509StackFree> intermediates(sk_X509_new_null());
    if (!intermediates)
        return invalid();
    for (qsizetype i = 1; i < chain.size(); ++i) {
        X509* cert = fromDer(chain.at(i).toDer());
        if (!cert)
            return invalid();
        if (sk_X509_push(intermediates.get(), cert) <= 0) {
            X509_free(cert);
            return invalid();
        }
    }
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
