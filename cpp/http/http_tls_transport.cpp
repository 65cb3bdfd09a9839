// TLS transport of the node listener: server handshake, then the verified client certificate's fingerprint.
#include "http/http_asio_internal.h"

#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <string>

namespace zhttp::detail {

namespace {

namespace ssl = asio::ssl;

// SHA-256 of the verified peer certificate as upper-case hex pairs joined by ":".
QString verifiedPeerFingerprint(SSL* session) {
    X509* cert = SSL_get1_peer_certificate(session);
    if (!cert)
        return {};
    QString out;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (SSL_get_verify_result(session) == X509_V_OK && X509_digest(cert, EVP_sha256(), md, &length) == 1) {
        static const char hex[] = "0123456789ABCDEF";
        QByteArray text;
        text.reserve(int(length) * 3);
        for (unsigned int i = 0; i < length; ++i) {
            if (i)
                text.append(':');
            text.append(hex[md[i] >> 4]);
            text.append(hex[md[i] & 15]);
        }
        out = QString::fromLatin1(text);
    }
    X509_free(cert);
    return out;
}

// Plaintext bytes of a full TLS record, and an upper bound of what a record adds to them.
constexpr std::size_t kRecordPlaintext = 16 * 1024;
constexpr std::size_t kRecordOverhead = 256;

class TlsTransport final : public Transport {
public:
    TlsTransport(tcp::socket socket, std::shared_ptr<ssl::context> context)
        : context_(std::move(context)), stream_(std::move(socket), *context_) {}

    void handshake(std::function<void(const error_code&)> done) override {
        stream_.async_handshake(ssl::stream_base::server, [this, done = std::move(done)](const error_code& ec) {
            if (!ec)
                fingerprint_ = verifiedPeerFingerprint(stream_.native_handle());
            done(ec);
        });
    }
    void readSome(char* data, std::size_t size, IoHandler done) override {
        stream_.async_read_some(asio::buffer(data, size), std::move(done));
    }
    void write(asio::const_buffer head, asio::const_buffer body, IoHandler done) override {
        const std::array<asio::const_buffer, 2> buffers{head, body};
        asio::async_write(stream_, buffers, std::move(done));
    }
    bool writeNow(asio::const_buffer head, asio::const_buffer body, error_code& ec) override
    {
        // A handshake under way (a renegotiation) could make the write wait for the peer's bytes.
        if (SSL_in_init(stream_.native_handle()))
            return false;
        const std::size_t plain = head.size() + body.size();
        const std::size_t records = plain / kRecordPlaintext + 1;
        if (!sendBufferTakesNow(stream_.next_layer(), plain + records * kRecordOverhead))
            return false;
        if (plain <= kRecordPlaintext) {
            // One record instead of one for the head and one for the body.
            thread_local std::string joined;
            joined.assign(static_cast<const char*>(head.data()), head.size());
            joined.append(static_cast<const char*>(body.data()), body.size());
            asio::write(stream_, asio::buffer(joined), ec);
            return true;
        }
        const std::array<asio::const_buffer, 2> buffers{head, body};
        asio::write(stream_, buffers, ec);
        return true;
    }
    tcp::socket& socket() override { return stream_.next_layer(); }
    bool isTls() const override { return true; }
    QString peerFingerprint() const override { return fingerprint_; }

private:
    std::shared_ptr<ssl::context> context_;
    ssl::stream<tcp::socket> stream_;
    QString fingerprint_;
};

}  // namespace

std::unique_ptr<Transport> makeTlsTransport(tcp::socket socket, const std::shared_ptr<asio::ssl::context>& context) {
    return std::make_unique<TlsTransport>(std::move(socket), context);
}

}  // namespace zhttp::detail
