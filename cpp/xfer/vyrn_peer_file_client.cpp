/*
 * Fetches files from a peer node as HTTP/1.1 GETs over OpenSSL on non-blocking sockets. start()
 * takes a pooled connection or opens one, has the channel judge the peer's chain, sends the
 * request and parses the head; read() then hands out the body from the connection's buffer until
 * it returns 0; finish() judges the chain again and pools or closes the connection. The handshake
 * alone proves nothing about the peer, so no request byte may leave before verifyPeerChain and the
 * verified flag have both passed. Waits on the socket are bounded by a deadline object, which
 * arriving bytes extend when it has a silence limit.
 */
#include "xfer/vyrn_peer_file_client.h"

#include "core/vyrn_error_kit.h"
#include "xfer/vyrn_node_channel.h"

#include <QHostAddress>
#include <QNetworkRequest>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// Room for a head and a few TLS records.
constexpr qsizetype kBufferBytes = 262144;
// Applies while the blank line is still missing. Being well below kBufferBytes, it refuses an
// endless head before fill() could meet a full buffer it cannot compact.
constexpr qsizetype kHeadMaxBytes = 65536;

int socketOf(BIO* bio)
{
    // The descriptor itself travels in the BIO's data pointer, put there by open() with the
    // reverse cast; it is not a pointer to anything.
    return int(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
}

// A socket BIO whose writes never raise SIGPIPE on a connection the peer closed.
BIO_METHOD* quietSocketMethod()
{
    // Built once at first use and shared by all connections for the life of the process.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quiet socket");
        BIO_meth_set_write(m, [](BIO* bio, const char* data, int size) -> int {
            // SSL_get_error reads these flags to tell "wait and repeat" from a real failure, so a
            // flag left from an earlier call must not survive.
            BIO_clear_retry_flags(bio);
            const ssize_t n = ::send(socketOf(bio), data, size_t(size), MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                BIO_set_retry_write(bio);
            return int(n);
        });
        BIO_meth_set_read(m, [](BIO* bio, char* data, int size) -> int {
            BIO_clear_retry_flags(bio);
            const ssize_t n = ::recv(socketOf(bio), data, size_t(size), 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                BIO_set_retry_read(bio);
            return int(n);
        });
        // OpenSSL flushes the BIO during the handshake and takes 0 for an unfinished write, so
        // flush has to report success although nothing is buffered here.
        BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
        BIO_meth_set_create(m, [](BIO* bio) -> int {
            // A BIO refuses reads and writes until it is marked initialised. The descriptor
            // follows later, through BIO_set_data.
            BIO_set_init(bio, 1);
            return 1;
        });
        return m;
    }();
    return method;
}

// Waits for the socket; false on timeout or error.
bool waitFor(int fd, short events, VyrnDownloadDeadline* deadline)
{
    for (;;) {
        const qint64 left = deadline->remainingMs();
        if (left <= 0)
            return false;
        pollfd p{fd, events, 0};
        // Polls in slices of at most a second and recomputes the rest each time: with 2500 ms left
        // the waits are 1000, 1000 and about 500 ms. An interrupted poll just starts the next
        // round.
        const int n = ::poll(&p, 1, int(qMin<qint64>(left, 1000)));
        // Hang-up and error events count as ready too; the socket or TLS call that follows reports
        // them.
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

QByteArray lower(QByteArray text)
{
    return text.toLower();
}

}  // namespace

// ---- Deadline -----------------------------------------------------------------------------------------------------

VyrnDownloadDeadline VyrnDownloadDeadline::fixed(qint64 fixedMs)
{
    VyrnDownloadDeadline d;
    d.clock.start();
    d.limitMs = fixedMs;
    return d;
}

VyrnDownloadDeadline VyrnDownloadDeadline::silence(qint64 silenceMs, qint64 capMs)
{
    VyrnDownloadDeadline d;
    d.clock.start();
    d.limitMs = capMs;
    d.silenceMs = silenceMs;
    return d;
}

// The end is the earlier of the overall limit and the last progress plus the allowed silence. With
// a cap of 600000, a silence of 30000 and progress last seen at 45000, the end is 75000, so 25000
// remain at 50000. Progress can never move the end past limitMs, and an expired deadline gives 0,
// not a negative value.
qint64 VyrnDownloadDeadline::remainingMs() const
{
    const qint64 now = clock.elapsed();
    qint64 end = limitMs;
    if (silenceMs > 0)
        end = qMin(end, lastProgressMs + silenceMs);
    return qMax<qint64>(end - now, 0);
}

void VyrnDownloadDeadline::progressed()
{
    lastProgressMs = clock.elapsed();
}

// ---- Connection ---------------------------------------------------------------------------------------------------

class VyrnPeerConnection
{
  public:
    ~VyrnPeerConnection()
    {
        if (ssl)
            SSL_free(ssl);  // frees the BIO as well
        // The BIO has no destroy hook and never closes the descriptor, so that is done here, after
        // the TLS object that uses it is gone.
        if (fd >= 0)
            ::close(fd);
    }

    // Connects and completes the handshake; the chain and verification result are kept. "network" or "timeout".
    bool open(const QString& host, int port, const QString& verifyName, std::shared_ptr<ssl_ctx_st> ctx,
              VyrnDownloadDeadline* deadline, QString* err)
    {
        context = std::move(ctx);
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(host.toUtf8().constData(), QByteArray::number(port).constData(), &hints, &found) != 0)
            return fail(err, "network");
        bool connected = false;
        // Tries the resolved addresses in order until one connects; all of them draw on the same
        // deadline.
        for (addrinfo* a = found; a && !connected; a = a->ai_next) {
            fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
            if (fd < 0)
                continue;
            int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
            // A non-blocking connect turns writable whether it succeeded or failed, and only
            // SO_ERROR tells which. When the wait runs out, rc stays nonzero and the address
            // counts as failed.
            if (rc != 0 && errno == EINPROGRESS && waitFor(fd, POLLOUT, deadline)) {
                int so = 0;
                socklen_t len = sizeof so;
                rc = (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len) == 0 && so == 0) ? 0 : -1;
            }
            if (rc == 0) {
                connected = true;
                break;
            }
            ::close(fd);
            fd = -1;
        }
        ::freeaddrinfo(found);
        if (!connected)
            return fail(err, deadline->remainingMs() > 0 ? "network" : "timeout");
        // A small request goes out at once instead of waiting for earlier data to be acknowledged.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

        ssl = SSL_new(context.get());
        // A failed SSL_new takes the same exit as a failed BIO; whatever was created is released
        // by the destructor.
        BIO* bio = ssl ? BIO_new(quietSocketMethod()) : nullptr;
        if (!bio) {
            ERR_clear_error();
            return fail(err, "network");
        }
        BIO_set_data(bio, reinterpret_cast<void*>(intptr_t(fd)));
        SSL_set_bio(ssl, bio, bio);
        // A peer that closes TCP without a TLS close notice then reads as a plain end of stream.
        // For counted and chunked bodies read() still turns an early end into "broken".
        SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
        const QByteArray name = verifyName.toUtf8();
        // An address literal is matched against the certificate's IP entries and sends no SNI,
        // which carries host names only. A DNS name gets both the name check and SNI.
        const bool isAddress = !QHostAddress(verifyName).isNull();
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        const bool named = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, name.constData()) == 1
                                     : (X509_VERIFY_PARAM_set1_host(param, name.constData(), 0) == 1 &&
                                        SSL_set_tlsext_host_name(ssl, name.constData()) == 1);
        if (!named) {
            ERR_clear_error();
            return fail(err, "network");
        }
        for (;;) {
            const int rc = SSL_connect(ssl);
            if (rc == 1)
                break;
            // Has to come before ERR_clear_error, because it looks at the error queue as well.
            // Clearing the queue afterwards keeps old entries from colouring the next TLS call on
            // this thread.
            const int why = SSL_get_error(ssl, rc);
            ERR_clear_error();
            if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
                if (!waitFor(fd, why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
                    return fail(err, deadline->remainingMs() > 0 ? "network" : "timeout");
                continue;
            }
            // The handshake can fail after the peer has shown its certificate. Keeping the chain
            // lets start() report a wrong or revoked peer instead of a mere network failure.
            keepChain();
            return fail(err, "network");
        }
        keepChain();
        // Recorded, not enforced: open() succeeds even when the authorities or the name did not
        // match, and start() refuses the connection.
        verified = SSL_get_verify_result(ssl) == X509_V_OK;
        buffer.resize(size_t(kBufferBytes));
        return true;
    }

    // Reads more into the buffer (at most `want` bytes): 1, 0 at the end of the stream, -1 with *err.
    int fill(qint64 want, VyrnDownloadDeadline* deadline, QString* err)
    {
        // The unread bytes lie between pos and end. Restarting an empty buffer at 0 spares the
        // move further down.
        if (pos == end)
            pos = end = 0;
        // An end or break met while taking more than one record shows now.
        if (closed)
            return 0;
        if (broken)
            return fail(err, "broken"), -1;
        if (end == qsizetype(buffer.size())) {
            // With pos at 0 every byte is unread, so no room can be made. Otherwise the unread
            // part moves to the front: with pos 200000 and end 262144, 62144 bytes move and 200000
            // become free.
            if (pos == 0)
                return fail(err, "network"), -1;
            std::memmove(buffer.data(), buffer.data() + pos, size_t(end - pos));
            end -= pos;
            pos = 0;
        }
        // Keeping to `want` stops a counted body from taking bytes beyond its own end. A want
        // below 1 still asks for one byte.
        size_t room = size_t(qMin<qint64>(qsizetype(buffer.size()) - end, qMax<qint64>(want, 1)));
        bool some = false;
        for (;;) {
            size_t got = 0;
            const int rc = SSL_read_ex(ssl, buffer.data() + end, room, &got);
            if (rc == 1) {
                end += qsizetype(got);
                room -= got;
                // Each successful read restarts the silence period, so a slow but steady peer is
                // limited only by the cap.
                deadline->progressed();
                some = true;
                // A read answers one TLS record at most: what else already arrived is taken too, for fewer and
                // larger writes by the caller.
                if (room > 0)
                    continue;
                return 1;
            }
            const int why = SSL_get_error(ssl, rc);
            ERR_clear_error();
            if (some) {
                // The end of what arrived so far; an end of stream or error shows at the next call.
                if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE && why != SSL_ERROR_ZERO_RETURN)
                    broken = true;
                if (why == SSL_ERROR_ZERO_RETURN)
                    closed = true;
                return 1;
            }
            if (why == SSL_ERROR_ZERO_RETURN) {
                closed = true;
                return 0;
            }
            if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
                // TLS may have to write before a read can go on, so the wait follows the direction
                // OpenSSL asks for and not the one of this call.
                if (!waitFor(fd, why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
                    // A timeout marks the connection as well: its answer may still arrive later
                    // and would be mistaken for the answer to another request.
                    broken = true;
                    return fail(err, deadline->remainingMs() > 0 ? "broken" : "timeout"), -1;
                }
                continue;
            }
            broken = true;
            return fail(err, "broken"), -1;
        }
    }

    // Writes all bytes or fails with "network" or "timeout". A call that had to wait is repeated
    // with the same pointer and length, as OpenSSL requires, because `done` moves only after a
    // success. Writing does not count as progress for the deadline. After a failure part of the
    // request may be out, so the connection is marked broken.
    bool writeAll(const QByteArray& bytes, VyrnDownloadDeadline* deadline, QString* err)
    {
        qsizetype done = 0;
        while (done < bytes.size()) {
            size_t n = 0;
            const int rc = SSL_write_ex(ssl, bytes.constData() + done, size_t(bytes.size() - done), &n);
            if (rc == 1) {
                done += qsizetype(n);
                continue;
            }
            const int why = SSL_get_error(ssl, rc);
            ERR_clear_error();
            if ((why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) &&
                waitFor(fd, why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
                continue;
            broken = true;
            return fail(err, deadline->remainingMs() > 0 ? "network" : "timeout");
        }
        return true;
    }

    // A kept connection the peer closed or wrote to unasked cannot carry a request.
    bool idleAndOpen() const
    {
        // Checks both layers: bytes already in the buffer or decrypted inside OpenSSL would not
        // make the socket readable.
        if (broken || closed || pos != end || SSL_pending(ssl) > 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        // Returns without waiting. Only 0 is good: data, a close or an error gives 1, and a failed
        // poll gives -1.
        return ::poll(&p, 1, 0) == 0;
    }

    // Also the mark of the credentials in use: the channel keeps one context while its files are
    // unchanged, so start() compares this pointer with the current one.
    std::shared_ptr<ssl_ctx_st> context;
    QList<QSslCertificate> chain;  // the peer's, leaf first
    bool verified = false;         // chain and name passed the authorities' check
    std::vector<char> buffer;
    // pos <= end <= buffer.size() holds throughout; fill() moves end forward, the head parser and
    // read() move pos.
    qsizetype pos = 0, end = 0;
    // The peer ended the stream. Bytes received before that may still be unread in the buffer.
    bool closed = false;
    // A read, write or wait failed; such a connection never goes back to the pool.
    bool broken = false;
    QByteArray pendingRequest;  // sent ahead, its answer not read yet

  private:
    // Copies the chain into Qt certificates, leaf first, the order verifyPeerChain expects. The
    // copies are judged again in finish() and whenever the connection is reused.
    void keepChain()
    {
        chain.clear();
        if (X509* leaf = SSL_get0_peer_certificate(ssl))
            chain.append(certificateOf(leaf));
        // A client's view of the peer's chain holds the leaf too.
        STACK_OF(X509)* rest = SSL_get_peer_cert_chain(ssl);
        // `rest` is null when the peer sent no chain. The check for duplicates drops the second
        // copy of the leaf.
        for (int i = 0; rest && i < sk_X509_num(rest); ++i) {
            const QSslCertificate cert = certificateOf(sk_X509_value(rest, i));
            if (!chain.contains(cert))
                chain.append(cert);
        }
    }
    static QSslCertificate certificateOf(X509* x)
    {
        // The first call only measures. The second writes and advances the pointer it is given,
        // hence the separate p.
        const int size = i2d_X509(x, nullptr);
        if (size <= 0)
            return QSslCertificate();
        QByteArray der(size, Qt::Uninitialized);
        unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
        i2d_X509(x, &p);
        return QSslCertificate(der, QSsl::Der);
    }

    SSL* ssl = nullptr;
    int fd = -1;
};

// ---- Pool ---------------------------------------------------------------------------------------------------------

VyrnPeerConnectionPool::VyrnPeerConnectionPool() = default;

VyrnPeerConnectionPool::~VyrnPeerConnectionPool()
{
    // The pool owns the connections it holds, as plain pointers.
    qDeleteAll(kept);
}

// Ownership passes to the caller, so no two transfers can share a connection. An unknown key gives
// null.
std::unique_ptr<VyrnPeerConnection> VyrnPeerConnectionPool::take(const QString& key)
{
    return std::unique_ptr<VyrnPeerConnection>(kept.take(key));
}

void VyrnPeerConnectionPool::put(const QString& key, std::unique_ptr<VyrnPeerConnection> connection)
{
    // One idle connection is kept for each key; an older one is closed in favour of the new one.
    delete kept.take(key);
    kept.insert(key, connection.release());
}

int VyrnPeerConnectionPool::size() const
{
    return int(kept.size());
}

// ---- One GET ------------------------------------------------------------------------------------------------------

VyrnPeerFileGet::VyrnPeerFileGet(const VyrnNodeChannel& channel, const PeerNodeConfig& peer,
                                 VyrnPeerConnectionPool* pool)
    : channel(channel), peer(peer), pool(pool)
{
    // With the fingerprint in the key, a connection made under an earlier pin is not found once
    // the peer's configured certificate changes.
    poolKey = QStringLiteral("%1|%2|%3").arg(peer.nodeId, peer.fileBase, peer.certFingerprint);
}

VyrnPeerFileGet::~VyrnPeerFileGet() = default;

bool VyrnPeerFileGet::sawPeer() const
{
    // True even when the handshake failed later, as long as a certificate had arrived.
    return connection && !connection->chain.isEmpty();
}

// The name must be given in lower case, the form exchange() stores. The first of repeated headers
// wins, and a missing one looks the same as an empty one.
QByteArray VyrnPeerFileGet::header(const QByteArray& lowerName) const
{
    for (const auto& h : responseHeaders) {
        if (h.first == lowerName)
            return h.second;
    }
    return {};
}

bool VyrnPeerFileGet::openFresh(const QUrl& url, VyrnDownloadDeadline* deadline, QString* err)
{
    // The same checks and files as every other node call.
    QNetworkRequest request{url};
    // The request object is never sent. It gives prepareRequest the URL to work on and brings back
    // the peer name to verify.
    if (!channel.prepareRequest(peer, &request, err))
        return false;
    const std::shared_ptr<ssl_ctx_st> context = channel.outboundTlsContext(err);
    if (!context)
        return false;
    // Stored before open() runs, so that a failed handshake still leaves its chain for sawPeer().
    connection = std::make_unique<VyrnPeerConnection>();
    if (pool)
        pool->countOpened();
    return connection->open(url.host(), url.port(), request.peerVerifyName(), context, deadline, err);
}

// start() compares these bytes with a request sent ahead, so equal input must give equal output. A
// different header, or another order of headers, makes the kept connection unusable.
QByteArray VyrnPeerFileGet::requestBytes(const QUrl& url, const QList<std::pair<QByteArray, QByteArray>>& headers)
{
    // Full encoding keeps the request line in one piece: a path of "/a b" is sent as "/a%20b".
    QByteArray path = url.path(QUrl::FullyEncoded).toLatin1();
    if (path.isEmpty())
        path = "/";
    if (url.hasQuery())
        path += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    // The URL has to name its port, since port() gives -1 without one.
    QByteArray request = "GET " + path + " HTTP/1.1\r\nHost: " + url.host(QUrl::FullyEncoded).toLatin1() + ':' +
                         QByteArray::number(url.port()) + "\r\n";
    for (const auto& h : headers)
        request += h.first + ": " + h.second + "\r\n";
    return request + "Connection: keep-alive\r\n\r\n";
}

bool VyrnPeerFileGet::start(const QUrl& url, const QList<std::pair<QByteArray, QByteArray>>& headers,
                            VyrnDownloadDeadline* deadline, QString* err)
{
    requestHeaders = headers;
    const QByteArray request = requestBytes(url, headers);
    // A second round happens only after a reused connection failed; it skips the pool and opens a
    // new one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool reused = false;
        bool sent = false;
        connection.reset();
        if (pool && attempt == 0) {
            connection = pool->take(poolKey);
            // A kept connection serves only while the credentials it was opened with are still the current ones,
            // and only for the request sent ahead on it, if any.
            QString ignored;
            if (connection) {
                sent = !connection->pendingRequest.isEmpty();
                // A connection with a request sent ahead is not tested for idleness, because its
                // answer may rightly be waiting already.
                const bool usable = sent ? connection->pendingRequest == request : connection->idleAndOpen();
                if (!usable || connection->context != channel.outboundTlsContext(&ignored))
                    connection.reset();
            }
            reused = connection != nullptr;
            sent = sent && reused;
        }
        if (!connection) {
            QString openErr;
            if (!openFresh(url, deadline, &openErr)) {
                // Only a peer that showed a certificate can be judged; otherwise the network outcome stands.
                if (sawPeer() && !channel.verifyPeerChain(peer, connection->chain, err))
                    return false;
                if (err)
                    *err = openErr;
                return false;
            }
        }
        // Before a byte of the request goes out (or, for one sent ahead, before its answer is read): the right
        // peer, still pinned and unrevoked.
        if (!channel.verifyPeerChain(peer, connection->chain, err))
            return false;
        // verifyPeerChain covers the pin and revocation; this flag adds the authorities' signature
        // and the peer's name. Both are needed.
        if (!connection->verified)
            return fail(err, "network");

        // Stays true only if the connection failed before any byte of an answer, when repeating
        // the GET cannot mix two answers. A timeout is not repeated, as the deadline is used up.
        bool nothingBack = false;
        QString exchangeErr;
        if (exchange(request, sent, deadline, &nothingBack, &exchangeErr))
            return true;
        // A kept connection the peer dropped meanwhile: once more on a new one.
        if (reused && nothingBack && exchangeErr != QLatin1String("timeout"))
            continue;
        if (err)
            *err = exchangeErr;
        return false;
    }
    return fail(err, "network");
}

bool VyrnPeerFileGet::exchange(const QByteArray& request, bool sent, VyrnDownloadDeadline* deadline, bool* nothingBack,
                               QString* err)
{
    VyrnPeerConnection& c = *connection;
    // From here on the connection's next answer belongs to this call, whether the request went out
    // earlier or goes out now.
    c.pendingRequest.clear();
    *nothingBack = true;
    bool http11 = true;
    if (!sent && !c.writeAll(request, deadline, err))
        return false;
    for (;;) {
        // The head, up to its blank line.
        qsizetype headEnd = -1;
        for (;;) {
            // Taken anew in every round, since fill() may move the bytes. Whatever follows the
            // blank line stays in the buffer as the start of the body.
            const QByteArrayView have(c.buffer.data() + c.pos, c.end - c.pos);
            headEnd = have.indexOf(QByteArrayView("\r\n\r\n"));
            if (headEnd >= 0)
                break;
            if (have.size() > kHeadMaxBytes)
                return fail(err, "network");
            const int rc = c.fill(kBufferBytes, deadline, err);
            if (rc < 0) {
                // "broken" is kept for a body that stops midway; before the head is complete the
                // same failure is reported as "network". This needs a non-null err.
                if (*err == QLatin1String("broken"))
                    *err = QStringLiteral("network");
                return false;
            }
            if (rc == 0)
                return fail(err, "network");
            *nothingBack = false;
        }
        *nothingBack = false;
        const QByteArray head(c.buffer.data() + c.pos, headEnd);
        c.pos += headEnd + 4;
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
        bool ok = false;
        // "HTTP/1.1 206 Partial Content" gives 206. A missing or non-numeric code, or a version
        // outside HTTP/1.x, ends the exchange.
        statusCode = statusLine.value(1).toInt(&ok);
        const QByteArray version = statusLine.value(0);
        if (!ok || statusCode < 100 || statusCode > 999 || !version.startsWith("HTTP/1."))
            return fail(err, "network");
        http11 = version != "HTTP/1.0";
        // Cleared for each head, so headers of an interim answer do not mix with those of the
        // final one.
        responseHeaders.clear();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines.at(i).indexOf(':');
            if (colon > 0)
                responseHeaders.append(
                    {lower(lines.at(i).left(colon).trimmed()), lines.at(i).mid(colon + 1).trimmed()});
        }
        // An interim answer is followed by the real one.
        if (statusCode < 200 && statusCode != 101)
            continue;
        break;
    }
    const QByteArray connectionHeader = lower(header("connection"));
    // HTTP/1.1 connections persist unless the peer says close; HTTP/1.0 ones only when it says
    // keep-alive.
    keepAlive = http11 ? !connectionHeader.contains("close") : connectionHeader.contains("keep-alive");
    const QByteArray transfer = lower(header("transfer-encoding"));
    const QByteArray length = header("content-length");
    left = 0;
    chunkedDone = false;
    bodyEnded = false;
    // Transfer-Encoding is looked at before Content-Length, which it overrides in HTTP. If chunked
    // is not the last coding, the end of the body cannot be found, so the answer is refused.
    if (!transfer.isEmpty() && transfer != "identity") {
        if (!transfer.endsWith("chunked"))
            return fail(err, "network");
        framing = Framing::Chunked;
    } else if (!length.isEmpty()) {
        bool ok = false;
        left = length.toLongLong(&ok);
        if (!ok || left < 0)
            return fail(err, "network");
        framing = Framing::Length;
    } else if (statusCode == 204 || statusCode == 304) {
        // These statuses carry no body: left is 0 and the first read() reports the end.
        framing = Framing::Length;
    } else {
        // Without any length the body ends with the connection, which therefore cannot serve
        // another request.
        framing = Framing::UntilClose;
        keepAlive = false;
    }
    return true;
}

// Returns 1 with data and size set, 0 at the end of the body, -1 with err. The data points into
// the connection's buffer and holds only until the next read() or finish(). max must be above 0.
int VyrnPeerFileGet::read(qint64 max, const char** data, qint64* size, VyrnDownloadDeadline* deadline, QString* err)
{
    if (bodyEnded || !connection)
        return 0;
    VyrnPeerConnection& c = *connection;
    const auto available = [&c] { return qint64(c.end - c.pos); };
    const auto take = [&](qint64 n) {
        *data = c.buffer.data() + c.pos;
        *size = n;
        c.pos += qsizetype(n);
        return 1;
    };
    // Bytes of a body part whose length is known: what is buffered, else one read, never past the part's end.
    const auto takeCounted = [&]() -> int {
        if (available() == 0) {
            const int rc = c.fill(qMin(left, max), deadline, err);
            if (rc <= 0)
                return rc == 0 ? (fail(err, "broken"), -1) : -1;
        }
        // With 262144 bytes buffered, 500000 left and a max of 100000, this hands out 100000 and
        // leaves 400000.
        const qint64 n = qMin(qMin(available(), left), max);
        left -= n;
        return take(n);
    };
    switch (framing) {
    case Framing::Length: {
        if (left == 0) {
            // Set only by the call that returns 0, so a caller that stops after the last byte
            // leaves the body unended and finish() closes the connection.
            bodyEnded = true;
            return 0;
        }
        return takeCounted();
    }
    case Framing::UntilClose: {
        if (available() == 0) {
            const int rc = c.fill(max, deadline, err);
            if (rc < 0)
                return -1;
            if (rc == 0) {
                bodyEnded = true;
                return 0;
            }
        }
        return take(qMin(available(), max));
    }
    case Framing::Chunked:
        break;
    }
    // Chunked: a size line, its bytes and their line end, until a size of 0 and the trailer lines.
    const auto line = [&](QByteArray* out) -> int {
        for (;;) {
            const QByteArrayView have(c.buffer.data() + c.pos, c.end - c.pos);
            const qsizetype eol = have.indexOf('\n');
            if (eol >= 0) {
                *out = QByteArray(have.data(), eol).trimmed();
                c.pos += eol + 1;
                return 1;
            }
            // Bounds a size or trailer line that never ends.
            if (have.size() > 4096)
                return fail(err, "broken"), -1;
            const int rc = c.fill(kBufferBytes, deadline, err);
            if (rc <= 0)
                return rc == 0 ? (fail(err, "broken"), -1) : -1;
        }
    };
    // Nothing is left of the current chunk, or none has begun. After a chunk of 26 bytes the next
    // line read is the empty rest of that chunk, and the one after it holds the new size.
    if (left == 0) {
        if (chunkedDone) {
            bodyEnded = true;
            return 0;
        }
        QByteArray sizeLine;
        if (line(&sizeLine) < 0)
            return -1;
        // After the bytes of a chunk comes its line end; the size follows.
        if (sizeLine.isEmpty() && line(&sizeLine) < 0)
            return -1;
        bool ok = false;
        // Sizes are hexadecimal and anything after a semicolon is ignored: "1A;x=1" gives 26.
        const qint64 chunk = sizeLine.split(';').value(0).trimmed().toLongLong(&ok, 16);
        if (!ok || chunk < 0)
            return fail(err, "broken"), -1;
        if (chunk == 0) {
            QByteArray trailer;
            do {
                if (line(&trailer) < 0)
                    return -1;
            } while (!trailer.isEmpty());
            chunkedDone = true;
            bodyEnded = true;
            return 0;
        }
        left = chunk;
    }
    return takeCounted();
}

// Returns false only when the peer no longer passes, for instance because its certificate was
// revoked during the transfer. Whether the connection could be kept does not affect the result.
bool VyrnPeerFileGet::finish(bool bodyComplete, QString* err, const QUrl& nextUrl)
{
    if (!connection)
        return true;
    if (sawPeer() && !channel.verifyPeerChain(peer, connection->chain, err)) {
        connection.reset();
        return false;
    }
    // bodyEnded matters most here: leftover body bytes would be parsed as the head of the next
    // answer.
    if (pool && bodyComplete && bodyEnded && keepAlive && !connection->broken && !connection->closed) {
        if (nextUrl.isValid()) {
            // A request of a few hundred bytes into an idle connection: the wait is only a bound.
            const QByteArray next = requestBytes(nextUrl, requestHeaders);
            // A deadline of its own, apart from that of the finished transfer. A failed write
            // costs only the connection, so the transfer still counts as good.
            VyrnDownloadDeadline writeDeadline = VyrnDownloadDeadline::fixed(10000);
            QString ignored;
            if (!connection->writeAll(next, &writeDeadline, &ignored)) {
                connection.reset();
                return true;
            }
            // The next start() gets this connection only if its URL and headers produce exactly
            // these bytes; otherwise it is closed.
            connection->pendingRequest = next;
        }
        pool->put(poolKey, std::move(connection));
    }
    // Closes a connection that was not pooled; after the move above there is nothing left to
    // close.
    connection.reset();
    return true;
}
