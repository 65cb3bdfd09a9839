// One HTTP/1.1 connection: parses requests with Beast's parser, runs one request at a time, writes responses in
// order, keeps the connection alive, enforces the header and body limits, and streams bodies. Written against
// Transport, so this unit is the same for plain and TLS connections.
#include "http/http_asio_internal.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/parser.hpp>

#include <QtDebug>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <string_view>

namespace zhttp::detail {

namespace {

namespace bhttp = boost::beast::http;

constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// While a handler runs, bytes of pipelined requests are buffered up to this much, then reading pauses.
constexpr std::size_t kBacklogLimit = 256 * 1024;
constexpr std::size_t kStreamChunk = 64 * 1024;
// After an answer that closes the connection, input is read and dropped for a while, so the peer reads the
// answer instead of a reset caused by unread data.
constexpr auto kDrainTime = std::chrono::seconds(5);
constexpr std::size_t kDrainAfterRefusal = 32 * 1024 * 1024;
constexpr std::size_t kDrainAfterClose = 1024 * 1024;

// Request body kept as a QByteArray, so handlers get it without a copy.
struct QByteArrayBody {
    using value_type = QByteArray;
    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}
        void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
            if (length && *length <= std::uint64_t(64) * 1024 * 1024)
                body_.reserve(qsizetype(*length));
            ec = {};
        }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
            std::size_t n = 0;
            for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
                const asio::const_buffer b = *it;
                body_.append(static_cast<const char*>(b.data()), qsizetype(b.size()));
                n += b.size();
            }
            ec = {};
            return n;
        }
        void finish(error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

using RequestParser = bhttp::request_parser<QByteArrayBody>;

QString addressText(const asio::ip::address& address) {
    if (address.is_v6()) {
        const auto v6 = address.to_v6();
        if (v6.is_v4_mapped())
            return QString::fromStdString(asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string());
    }
    return QString::fromStdString(address.to_string());
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    }
    return true;
}

QByteArray bytes(std::string_view s) { return QByteArray(s.data(), qsizetype(s.size())); }

}  // namespace

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(ServerShared& server, IoLoop& loop, std::unique_ptr<Transport> transport)
        : server_(server), loop_(loop), transport_(std::move(transport)), timer_(loop.ioc) {
        server_.openConnections.fetch_add(1);
    }
    ~Connection() {
        finishStream();
        if (!closed_)
            server_.openConnections.fetch_sub(1);
    }

    void start();
    bool deliver(std::uint64_t sequence, HttpResponse& response);
    void closeNow();

private:
    enum class Then { Nothing, ResponseDone, StreamNext, DrainAfterRefusal };
    struct OutItem {
        std::string head;
        QByteArray body;
        const char* raw = nullptr;
        std::size_t rawSize = 0;
        Then then = Then::Nothing;
    };

    void armTimer(std::chrono::steady_clock::duration after);
    void refreshTimer();
    void startRead();
    void onRead(const error_code& ec, std::size_t n);
    void process();
    void maybeSendContinue();
    void refuse(int status, const char* code);
    void dispatchCurrent();
    void queueWrite(OutItem item);
    void writeNext();
    void onWritten(const error_code& ec);
    void responseDone();
    void pumpStream();
    void finishStream();
    void startDrain(std::size_t limit);

    ServerShared& server_;
    IoLoop& loop_;
    std::unique_ptr<Transport> transport_;
    asio::steady_timer timer_;
    std::shared_ptr<ConnectionRef> ref_;

    QString peerAddress_, localAddress_, fingerprint_;
    quint16 peerPort_ = 0, localPort_ = 0;

    std::vector<char> in_;
    std::size_t begin_ = 0, end_ = 0;  // unparsed input
    std::optional<RequestParser> parser_;
    bool sentContinue_ = false;

    bool reading_ = false;
    bool busy_ = false;      // a request is with its handler or its response is being written
    bool refused_ = false;   // a 4xx refusal ends this connection
    bool draining_ = false;
    bool closed_ = false;
    std::size_t drained_ = 0, drainLimit_ = 0;

    std::uint64_t sequence_ = 0;
    int requestVersion_ = 11;
    bool requestHead_ = false;
    bool requestKeepAlive_ = true;
    bool keepAliveAfter_ = true;

    std::deque<OutItem> out_;
    bool writing_ = false;

    HttpStreamReader stream_;
    qint64 streamRemaining_ = -1;
    std::vector<char> streamBuffer_;
};

void Connection::start() {
    ref_ = std::make_shared<ConnectionRef>(ConnectionRef{loop_.gate, weak_from_this()});
    error_code ec;
    const auto remote = transport_->socket().remote_endpoint(ec);
    if (!ec) {
        peerAddress_ = addressText(remote.address());
        peerPort_ = remote.port();
    }
    const auto local = transport_->socket().local_endpoint(ec);
    if (!ec) {
        localAddress_ = addressText(local.address());
        localPort_ = local.port();
    }
    armTimer(server_.idleTimeout);
    transport_->handshake([self = shared_from_this()](const error_code& e) {
        if (self->closed_)
            return;
        if (e) {
            // A failed TLS handshake gets no HTTP answer.
            self->closeNow();
            return;
        }
        self->fingerprint_ = self->transport_->peerFingerprint();
        self->refreshTimer();
        self->startRead();
    });
}

void Connection::armTimer(std::chrono::steady_clock::duration after) {
    timer_.expires_after(after);
    timer_.async_wait([self = shared_from_this()](const error_code& ec) {
        if (!ec && !self->closed_)
            self->closeNow();
    });
}

void Connection::refreshTimer() {
    if (closed_ || draining_)
        return;
    if (writing_ || !busy_)
        armTimer(server_.idleTimeout);
    else
        timer_.cancel();  // the handler has the request; it is not idle time
}

void Connection::startRead() {
    if (closed_ || reading_)
        return;
    if (!draining_ && busy_ && end_ - begin_ >= kBacklogLimit)
        return;  // resumed once the current response is written
    if (begin_ == end_)
        begin_ = end_ = 0;
    if (in_.size() - end_ < kReadChunk) {
        if (begin_ > 0) {
            std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (in_.size() - end_ < kReadChunk)
            in_.resize(end_ + kReadChunk);
    }
    reading_ = true;
    transport_->readSome(in_.data() + end_, in_.size() - end_,
                         [self = shared_from_this()](const error_code& ec, std::size_t n) { self->onRead(ec, n); });
}

void Connection::onRead(const error_code& ec, std::size_t n) {
    reading_ = false;
    if (closed_)
        return;
    if (ec) {
        // End of input or an error: the peer is gone, and so is any answer still being prepared for it.
        closeNow();
        return;
    }
    if (draining_) {
        drained_ += n;
        if (drained_ > drainLimit_) {
            closeNow();
            return;
        }
        startRead();
        return;
    }
    end_ += n;
    if (!busy_) {
        refreshTimer();
        process();
    }
    startRead();
}

void Connection::process() {
    while (!closed_ && !busy_) {
        if (!parser_) {
            parser_.emplace();
            parser_->header_limit(kHeaderLimit);
            parser_->body_limit(std::uint64_t(std::max<qint64>(server_.bodyLimit, 0)));
            parser_->eager(true);
            sentContinue_ = false;
        }
        if (begin_ == end_)
            break;
        error_code ec;
        const std::size_t used = parser_->put(asio::buffer(in_.data() + begin_, end_ - begin_), ec);
        begin_ += used;
        if (ec == bhttp::error::need_more) {
            maybeSendContinue();
            break;
        }
        if (ec == bhttp::error::body_limit) {
            refuse(413, "request_body_too_large");
            return;
        }
        if (ec == bhttp::error::header_limit) {
            refuse(431, nullptr);
            return;
        }
        if (ec) {
            refuse(400, nullptr);
            return;
        }
        if (parser_->is_done()) {
            dispatchCurrent();
            break;
        }
        maybeSendContinue();
        if (used == 0)
            break;
    }
    if (begin_ == end_)
        begin_ = end_ = 0;
}

void Connection::maybeSendContinue() {
    if (sentContinue_ || !parser_ || !parser_->is_header_done() || parser_->is_done())
        return;
    const auto& message = parser_->get();
    if (message.version() < 11)
        return;
    const std::string_view expect = message[bhttp::field::expect];
    if (expect.size() != 12 || !startsWithNoCase(expect, "100-continue"))
        return;
    // The parser has already refused a declared length over the limit, so the body fits when we get here.
    sentContinue_ = true;
    queueWrite(OutItem{"HTTP/1.1 100 Continue\r\n\r\n", {}, nullptr, 0, Then::Nothing});
}

void Connection::refuse(int status, const char* code) {
    busy_ = true;
    refused_ = true;
    parser_.reset();
    HttpResponse response(status);
    if (code) {
        response = jsonErrorResponse(status, code);
    }
    response.setCloseConnection(true);
    WireResponse wire = serializeResponse(response, 11, false, false);
    refreshTimer();
    queueWrite(OutItem{std::move(wire.head), std::move(wire.body), nullptr, 0, Then::DrainAfterRefusal});
}

void Connection::dispatchCurrent() {
    auto message = parser_->release();
    parser_.reset();
    busy_ = true;
    ++sequence_;
    requestVersion_ = message.version() == 10 ? 10 : 11;
    requestHead_ = message.method() == bhttp::verb::head;
    requestKeepAlive_ = message.keep_alive();

    std::string_view target = message.target();
    for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (startsWithNoCase(target, scheme)) {
            const auto slash = target.find('/', scheme.size());
            target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
            break;
        }
    }
    const auto question = target.find('?');
    HttpRequest::Parts parts;
    parts.method = bytes(message.method_string());
    parts.path = percentDecodePath(bytes(target.substr(0, question)));
    if (question != std::string_view::npos)
        parts.query = bytes(target.substr(question + 1));
    parts.version = requestVersion_;
    parts.headers.reserve(16);
    for (const auto& field : message)
        parts.headers.emplace_back(bytes(field.name_string()), bytes(field.value()));
    parts.body = std::move(message.body());
    parts.peerAddress = peerAddress_;
    parts.peerPort = peerPort_;
    parts.localAddress = localAddress_;
    parts.localPort = localPort_;
    parts.tls = transport_->isTls();
    parts.peerFingerprint = fingerprint_;
    auto request = std::make_shared<HttpRequest>(std::move(parts), HttpConnectionHandle(ref_));

    auto state = std::make_shared<ReplyState>();
    state->ref = ref_;
    state->sequence = sequence_;
    refreshTimer();
    dispatchRequest(server_, request, ReplyCallback(state), state);
}

bool Connection::deliver(std::uint64_t sequence, HttpResponse& response) {
    if (closed_ || !busy_ || refused_ || sequence != sequence_ || stream_)
        return false;
    WireResponse wire = serializeResponse(response, requestVersion_, requestHead_, requestKeepAlive_);
    keepAliveAfter_ = wire.keepAlive;
    Then then = Then::ResponseDone;
    if (wire.stream) {
        stream_ = response.streamReader();
        streamRemaining_ = wire.streamLength;
        then = Then::StreamNext;
    }
    queueWrite(OutItem{std::move(wire.head), std::move(wire.body), nullptr, 0, then});
    return true;
}

void Connection::queueWrite(OutItem item) {
    out_.push_back(std::move(item));
    if (!writing_)
        writeNext();
}

void Connection::writeNext() {
    if (closed_ || out_.empty())
        return;
    writing_ = true;
    refreshTimer();
    const OutItem& item = out_.front();
    const asio::const_buffer body = item.raw ? asio::buffer(item.raw, item.rawSize)
                                             : asio::buffer(item.body.constData(), std::size_t(item.body.size()));
    transport_->write(asio::buffer(item.head), body,
                      [self = shared_from_this()](const error_code& ec, std::size_t) { self->onWritten(ec); });
}

void Connection::onWritten(const error_code& ec) {
    writing_ = false;
    if (closed_)
        return;
    if (ec) {
        closeNow();
        return;
    }
    const Then then = out_.front().then;
    out_.pop_front();
    switch (then) {
    case Then::Nothing: break;
    case Then::ResponseDone: responseDone(); break;
    case Then::StreamNext: pumpStream(); break;
    case Then::DrainAfterRefusal: startDrain(kDrainAfterRefusal); break;
    }
    if (!closed_ && !writing_ && !out_.empty())
        writeNext();
    else
        refreshTimer();
}

void Connection::responseDone() {
    busy_ = false;
    if (!keepAliveAfter_) {
        startDrain(kDrainAfterClose);
        return;
    }
    refreshTimer();
    process();
    startRead();
}

void Connection::pumpStream() {
    if (!stream_)
        return;
    if (requestHead_ || streamRemaining_ == 0) {
        finishStream();
        responseDone();
        return;
    }
    if (streamBuffer_.empty())
        streamBuffer_.resize(kStreamChunk);
    std::size_t capacity = streamBuffer_.size();
    if (streamRemaining_ > 0)
        capacity = std::min<std::size_t>(capacity, std::size_t(streamRemaining_));
    std::size_t n = 0;
    try {
        n = stream_(streamBuffer_.data(), capacity);
    } catch (const std::exception& e) {
        qWarning("HTTP stream body reader threw: %s", e.what());
        n = 0;
    } catch (...) {
        qWarning("HTTP stream body reader threw a non-standard exception");
        n = 0;
    }
    n = std::min(n, capacity);
    if (n == 0) {
        if (streamRemaining_ > 0)
            qWarning("HTTP stream body ended %lld bytes before its Content-Length; closing", streamRemaining_);
        finishStream();
        responseDone();  // a streamed response always closes the connection
        return;
    }
    if (streamRemaining_ > 0)
        streamRemaining_ -= qint64(n);
    queueWrite(OutItem{{}, {}, streamBuffer_.data(), n, Then::StreamNext});
}

void Connection::finishStream() {
    if (!stream_)
        return;
    HttpStreamReader reader = std::move(stream_);
    stream_ = nullptr;
    try {
        reader(nullptr, 0);
    } catch (...) {
        qWarning("HTTP stream body reader threw on its final call");
    }
}

void Connection::startDrain(std::size_t limit) {
    draining_ = true;
    drainLimit_ = limit;
    drained_ = 0;
    begin_ = end_ = 0;
    error_code ignored;
    transport_->socket().shutdown(tcp::socket::shutdown_send, ignored);
    armTimer(kDrainTime);
    startRead();  // a read already pending carries on draining
}

void Connection::closeNow() {
    if (closed_)
        return;
    closed_ = true;
    auto self = shared_from_this();
    server_.openConnections.fetch_sub(1);
    timer_.cancel();
    error_code ignored;
    transport_->socket().close(ignored);
    finishStream();
    loop_.connections.erase(self);
}

void startConnection(ServerShared& server, IoLoop& loop, std::unique_ptr<Transport> transport) {
    auto connection = std::make_shared<Connection>(server, loop, std::move(transport));
    loop.connections.insert(connection);
    connection->start();
}

void closeAllConnections(IoLoop& loop) {
    const std::vector<std::shared_ptr<Connection>> all(loop.connections.begin(), loop.connections.end());
    for (const auto& c : all)
        c->closeNow();
}

void deliverOnLoop(const std::weak_ptr<Connection>& connection, std::uint64_t sequence, HttpResponse&& response) {
    auto c = connection.lock();
    if (c && c->deliver(sequence, response))
        return;
    // Nobody will read this body; its source still gets its final call.
    if (const HttpStreamReader& reader = response.streamReader()) {
        try {
            reader(nullptr, 0);
        } catch (...) {
            qWarning("HTTP stream body reader threw on its final call");
        }
    }
}

void closeOnLoop(const std::weak_ptr<Connection>& connection) {
    if (auto c = connection.lock())
        c->closeNow();
}

}  // namespace zhttp::detail
