// Server TLS context of the node listener. The client-certificate rules are applied through the OpenSSL API:
// OpenSSL 3's server-side configuration commands reject "VerifyMode=Peer,Require" and do not know "VerifyDepth".
#include "http/http_asio_internal.h"

#include <boost/asio/ssl/context.hpp>

#include <QFile>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace zhttp::detail {

namespace {

// Builds a server TLS context that completes a handshake only with clients whose certificate
// chains to the given CA file. makeServerTlsContext sets the protocol floor, loads chain, key and
// CA in turn, and stops at the first failure with a null result and a reason in err. The reason's
// detail comes from this function, which empties the calling thread's OpenSSL error queue, oldest
// entry first.
QString opensslErrors() {
    QStringList parts;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        parts << QString::fromLatin1(buf);
    }
    return parts.isEmpty() ? QStringLiteral("unknown OpenSSL error") : parts.join(QStringLiteral("; "));
}

}  // namespace

std::shared_ptr<asio::ssl::context> makeServerTlsContext(const QString& certificateChainFile,
                                                         const QString& privateKeyFile, const QString& caFile,
                                                         QString* err) {
    namespace ssl = asio::ssl;
    auto fail = [&](const QString& what) -> std::shared_ptr<ssl::context> {
        if (err)
            *err = what;
        return nullptr;
    };
    if (certificateChainFile.isEmpty() || privateKeyFile.isEmpty() || caFile.isEmpty())
        return fail(QStringLiteral("TLS listener needs a certificate chain, a private key and a CA file"));

    // The queue may hold errors from earlier calls on this thread, which would otherwise show up
    // in the messages below.
    ERR_clear_error();
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* ctx = context->native_handle();
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
        return fail(QStringLiteral("TLS minimum version: %1").arg(opensslErrors()));

    // Named variables, since the constData() pointers are needed through the calls below.
    const QByteArray chain = QFile::encodeName(certificateChainFile);
    const QByteArray key = QFile::encodeName(privateKeyFile);
    const QByteArray ca = QFile::encodeName(caFile);
    if (SSL_CTX_use_certificate_chain_file(ctx, chain.constData()) != 1)
        return fail(QStringLiteral("TLS certificate chain %1: %2").arg(certificateChainFile, opensslErrors()));
    if (SSL_CTX_use_PrivateKey_file(ctx, key.constData(), SSL_FILETYPE_PEM) != 1)
        return fail(QStringLiteral("TLS private key %1: %2").arg(privateKeyFile, opensslErrors()));
    // Compares the key with the loaded certificate, so both must be in place first.
    if (SSL_CTX_check_private_key(ctx) != 1)
        return fail(QStringLiteral("TLS private key does not match the certificate: %1").arg(opensslErrors()));
    if (SSL_CTX_load_verify_locations(ctx, ca.constData(), nullptr) != 1)
        return fail(QStringLiteral("TLS CA file %1: %2").arg(caFile, opensslErrors()));
    // This list only tells clients which CA names are accepted; the verification itself uses the
    // locations loaded above.
    STACK_OF(X509_NAME)* clientCas = SSL_load_client_CA_file(ca.constData());
    if (!clientCas)
        return fail(QStringLiteral("TLS client CA list %1: %2").arg(caFile, opensslErrors()));
    // The context takes ownership of the list, so it must not be freed here.
    SSL_CTX_set_client_CA_list(ctx, clientCas);
    // Without the second flag, a client that sends no certificate would still get through the
    // handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // Allows up to two intermediate CAs between the client's certificate and the trust anchor; the
    // two ends are not counted.
    SSL_CTX_set_verify_depth(ctx, 2);
    // Resumed sessions keep their verified client; OpenSSL refuses resumption without an id context.
    static const unsigned char sessionContext[] = "zulvas-node-mtls";
    // The -1 leaves out the terminating zero, giving 16 bytes; OpenSSL accepts at most 32.
    SSL_CTX_set_session_id_context(ctx, sessionContext, sizeof sessionContext - 1);
    return context;
}

}  // namespace zhttp::detail
