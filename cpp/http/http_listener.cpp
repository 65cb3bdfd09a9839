// Listening sockets: bound when added, so a taken address is reported before the server starts; accepted
// sockets are handed round-robin to the I/O loops.
#include "http/http_asio_internal.h"

#include <boost/asio/post.hpp>

#include <QtDebug>

#include <chrono>

namespace zhttp::detail {

namespace {

// Binds a TCP socket and runs one chain of accepts on it, giving each admitted socket to the I/O
// loop picked for it. open comes first and reports failure to its caller; start then supplies the
// shared server state and the loop picker, and begins accepting. A successful accept checks the
// admission counts, posts the connection to its loop and arms the next accept. close sets a flag
// that the handlers look at, which ends the chain.
QString endpointText(const tcp::endpoint& ep) {
    const QString address = QString::fromStdString(ep.address().to_string());
    // An IPv6 address holds colons itself, so brackets set off the port, as in [::1]:80.
    if (ep.address().is_v6())
        return QStringLiteral("[%1]:%2").arg(address).arg(ep.port());
    return QStringLiteral("%1:%2").arg(address).arg(ep.port());
}

}  // namespace

bool Listener::open(const QString& host, quint16 port, QString* err) {
    error_code ec;
    // Only a literal address passes; a host name such as localhost is refused, as nothing here
    // resolves names.
    const auto address = asio::ip::make_address(host.trimmed().toStdString(), ec);
    if (ec) {
        if (err)
            *err = QStringLiteral("listen address is not an IP address: %1").arg(host);
        return false;
    }
    const tcp::endpoint endpoint(address, port);
    auto fail = [&](const error_code& e) {
        if (err)
            *err = QStringLiteral("%1, Bind address failed at %2")
                       .arg(QString::fromStdString(e.message()), endpointText(endpoint));
        error_code ignored;
        acceptor_.close(ignored);
        return false;
    };
    if (acceptor_.open(endpoint.protocol(), ec))
        return fail(ec);
    // Has to precede bind to take effect; it lets a restarted server take its port while old
    // connections linger in TIME_WAIT.
    if (acceptor_.set_option(asio::socket_base::reuse_address(true), ec))
        return fail(ec);
    if (acceptor_.bind(endpoint, ec))
        return fail(ec);
    if (acceptor_.listen(asio::socket_base::max_listen_connections, ec))
        return fail(ec);
    // Read back from the socket, since asking for port 0 lets the system choose one.
    port_ = acceptor_.local_endpoint(ec).port();
    return true;
}

void Listener::start(ServerShared& server, std::function<IoLoop&()> pickLoop) {
    server_ = &server;
    pickLoop_ = std::move(pickLoop);
    acceptNext();
}

void Listener::close() {
    closed_ = true;
    error_code ignored;
    acceptor_.close(ignored);
    if (retryTimer_)
        retryTimer_->cancel();
}

void Listener::acceptNext() {
    if (closed_)
        return;
    IoLoop& loop = pickLoop_();
    acceptor_.async_accept(loop.ioc, [this, &loop](const error_code& ec, tcp::socket socket) {
        // A completion that was already queued when close ran can still arrive with success, so
        // the error code alone is not enough.
        if (closed_ || ec == asio::error::operation_aborted)
            return;
        if (ec) {
            // Out of descriptors and the like: pause instead of spinning on the error, and log once a second at
            // most, or a flood of connections floods the log too.
            if (const std::size_t count = acceptFailures_.note(LogThrottle::Clock::now()))
                qWarning("HTTP accept failed: %s (%zu times since the last report)", ec.message().c_str(), count);
            if (!retryTimer_)
                retryTimer_ = std::make_unique<asio::steady_timer>(acceptor_.get_executor());
            retryTimer_->expires_after(std::chrono::milliseconds(100));
            retryTimer_->async_wait([this](const error_code& e) {
                if (!e)
                    acceptNext();
            });
            return;
        }
        error_code ignored;
        const auto remote = socket.remote_endpoint(ignored);
        // A peer that has already gone gives no address and is counted under the empty string.
        std::string peer = ignored ? std::string() : remote.address().to_string();
        if (!server_->admission.admit(peer)) {
            // Over the cap: closed at once, so descriptors stay for files, the database and other peers.
            socket.close(ignored);
            if (const std::size_t count = overCap_.note(LogThrottle::Clock::now()))
                qWarning("HTTP connection refused: connection cap reached (limit %zu, per address %zu; %zu refused "
                         "since the last report)",
                         server_->admission.total(), server_->admission.perPeer(), count);
            acceptNext();
            return;
        }
        socket.set_option(tcp::no_delay(true), ignored);
        ServerShared* server = server_;
        std::shared_ptr<asio::ssl::context> tls = tls_;
        // The connection is set up on its own loop, not in the accept handler. The lambda holds
        // the server pointer and its own share of the TLS context, so it does not reach back into
        // the listener.
        asio::post(loop.ioc, [server, &loop, tls, s = std::move(socket), peer = std::move(peer)]() mutable {
            std::unique_ptr<Transport> transport =
                tls ? makeTlsTransport(std::move(s), tls) : makePlainTransport(std::move(s));
            startConnection(*server, loop, std::move(transport), std::move(peer));
        });
        acceptNext();
    });
}

}  // namespace zhttp::detail
