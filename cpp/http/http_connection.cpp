// One HTTP/1.1 connection: parses requests with Beast's parser, runs one request at a time, writes responses in
// order, keeps the connection alive, enforces the header and body limits, and streams bodies. Written against
// Transport, so this unit is the same for plain and TLS connections.
//
// Everything of a connection happens on its I/O loop's thread, with one exception: while a handler on another
// thread works on a request, the connection is lent to whichever thread answers it (no read is posted meanwhile).
// That thread writes a small answer itself when the socket takes it at once and, on a kept-alive connection, posts
// the read of the next request; the loop settles the rest (timers, the next request) at its next event for the
// connection, which is usually that read. The client so gets its answer without waiting for the loop's thread to
// wake up, and the loop's thread wakes once per request instead of twice. Anything else (an answer that does not
// fit at once, a closing answer, a failed write) is handed back to the loop as it is. A read is posted after
// kLendReadDelay all the same, so a client that leaves while a slow handler runs is still noticed; the answer then
// goes through the loop as before.
#include "http/http_asio_internal.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/parser.hpp>
#include <openssl/crypto.h>

#include <QtDebug>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

namespace zhttp::detail {

namespace {

namespace bhttp = boost::beast::http;

constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// A chunk-size line with its extensions; nothing legitimate comes near it.
constexpr std::size_t kChunkLineLimit = 4 * 1024;
// While a handler runs, bytes of pipelined requests are buffered up to this much, then reading pauses.
constexpr std::size_t kBacklogLimit = 256 * 1024;
// A streamed body is read into a ring of slots of one buffer: the next chunks are read while the oldest is written,
// and no further read starts until a slot is free again. The source is never asked for more than kStreamRead at a
// time; a slot holds up to kStreamSlot (no more than the body), filled by several such reads while the previous
// chunk is written, so the loop and the stream lane trade a chunk far less often. Four slots let either side be held
// up for a while (a lane or a loop waiting for a core on a busy host) without the other running dry. A slot goes
// out before it is full once nothing else is being written (a paced or slow source). Slots larger than kStreamRead
// come out of a process-wide budget (sixteen bodies' worth), so many bodies at once do not add up to much memory: a
// body that finds the budget spent, and a body of unknown length, keeps slots of kStreamRead.
constexpr std::size_t kStreamRead = 64 * 1024;
constexpr std::size_t kStreamSlot = 256 * 1024;
constexpr std::size_t kStreamSlots = 4;
constexpr std::size_t kLargeSlotBudget = 16 * kStreamSlots * kStreamSlot;
std::atomic<std::size_t> largeSlotBytes{0};

// The slot size of a body of `length` bytes (negative: unknown), and the budget share taken for it.
std::size_t streamSlotSize(qint64 length, std::size_t* budgetTaken) {
    *budgetTaken = 0;
    if (length < 0)
        return kStreamRead;
    const std::size_t wanted = std::size_t(std::clamp<qint64>(length, 1, qint64(kStreamSlot)));
    if (wanted <= kStreamRead)
        return wanted;
    const std::size_t bytes = wanted * kStreamSlots;
    if (largeSlotBytes.fetch_add(bytes) + bytes > kLargeSlotBudget) {
        largeSlotBytes.fetch_sub(bytes);
        return kStreamRead;
    }
    *budgetTaken = bytes;
    return wanted;
}
// After an answer that closes the connection, input is read and dropped for a while, so the peer reads the
// answer instead of a reset caused by unread data.
constexpr auto kDrainTime = std::chrono::seconds(5);
constexpr std::size_t kDrainAfterRefusal = 32 * 1024 * 1024;
constexpr std::size_t kDrainAfterClose = 1024 * 1024;
// How long a connection lent to its answering thread goes without a posted read (see the top of the file).
constexpr auto kLendReadDelay = std::chrono::milliseconds(50);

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

std::string_view trimOws(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
        v.remove_suffix(1);
    return v;
}

// The last coding of a Transfer-Encoding list, empty list elements skipped.
std::string_view lastCoding(std::string_view value) {
    std::string_view last;
    while (true) {
        const auto comma = value.find(',');
        const std::string_view element = trimOws(value.substr(0, comma));
        if (!element.empty())
            last = element;
        if (comma == std::string_view::npos)
            return last;
        value.remove_prefix(comma + 1);
    }
}

// A header line continued on the next line (obsolete line folding).
bool hasObsFold(const char* head, std::size_t size) {
    for (std::size_t i = 0; i + 2 < size; ++i) {
        if (head[i] == '\r' && head[i + 1] == '\n' && (head[i + 2] == ' ' || head[i + 2] == '\t'))
            return true;
    }
    return false;
}

std::atomic<bool> bufferGoneHookSet{false};
std::mutex bufferGoneHookMutex;
std::function<void(const char*, std::size_t)> bufferGoneHook;

}  // namespace

void setStreamBufferGoneHookForTesting(std::function<void(const char*, std::size_t)> hook) {
    std::lock_guard lock(bufferGoneHookMutex);
    bufferGoneHook = std::move(hook);
    bufferGoneHookSet.store(bool(bufferGoneHook));
}

StreamJob::~StreamJob() {
    // The slots held what was sent (a decrypted file's plain text among others): nothing of it stays in freed memory.
    const std::size_t wiped = std::min(touched, buffer.size());
    if (wiped > 0)
        OPENSSL_cleanse(buffer.data(), wiped);
    if (bufferGoneHookSet.load()) {
        std::lock_guard lock(bufferGoneHookMutex);
        if (bufferGoneHook)
            bufferGoneHook(buffer.data(), wiped);
    }
    if (budgetTaken > 0)
        largeSlotBytes.fetch_sub(budgetTaken);
    if (laneTaken)
        releaseStreamLane(lane);
}

class Connection : public std::enable_shared_from_this<Connection> {
public:
  Connection(ServerShared& server, IoLoop& loop, std::unique_ptr<Transport> transport, std::string admittedPeer)
      : server_(server), loop_(loop), transport_(std::move(transport)), idle_(loop.ioc), deadline_(loop.ioc),
        lendRead_(loop.ioc), admittedPeer_(std::move(admittedPeer))
  {
      server_.openConnections.fetch_add(1);
  }
    ~Connection() {
        finishStream();
        if (!closed_)
            server_.openConnections.fetch_sub(1);
        releaseResources();
    }

    void start();
    bool deliver(std::uint64_t sequence, HttpResponse& response);
    void closeNow();
    // Answering thread: takes the lent connection for the answer to request `sequence`; false when it is not lent
    // for that answer (the answer then goes to the loop).
    bool claimReply(std::uint64_t sequence);
    // Answering thread, after a successful claim: writes the answer when the socket takes it at once, and gives the
    // connection back to the loop either way. The connection may be gone as soon as this has given it back.
    void writeClaimedReply(std::uint64_t sequence, HttpResponse& response, const std::shared_ptr<LoopGate>& gate);
    // Any thread: ends the lending for good, so no answer is written before the loop has seen what the caller posts
    // next (the close). Also when the loop has not lent the connection yet: it may lend it later, but no answering
    // thread claims it then.
    void withholdReply();
    // Loop: waits while an answering thread writes (bounded: it writes only what the socket takes at once).
    void waitForReplyWrite() const;
    // Loop, once the server stops taking requests (the loop says it is stopping): closes the connection when it is
    // idle; otherwise lets the request under way finish, answered with Connection: close, and the connection close
    // after it. True when a request is under way.
    bool drainForStop();
    // A request is being received, is with its handler, or its answer is being written.
    bool requestUnderWay() const;

  private:
    enum class Then { Nothing, ResponseDone, StreamNext, DrainAfterRefusal };
    struct OutItem {
        std::string head;
        QByteArray body;
        const char* raw = nullptr;
        std::size_t rawSize = 0;
        Then then = Then::Nothing;
        std::shared_ptr<StreamJob> keep;  // owner of `raw` while it is written
    };

    // Who may use the transport, and for which request: (sequence << 2) | one of these.
    enum : std::uint64_t {
        kHeld = 0,     // the loop
        kLent = 1,     // the loop, or the thread that answers the request: whichever takes it first
        kWriting = 2,  // the answering thread, writing the answer
        kWritten = 3,  // the loop again; the answering thread's hand-back is on its way
    };
    static std::uint64_t lendState(std::uint64_t v)
    {
        return v & 3;
    }
    void lendForReply();
    bool takeBackFromReplyingThread();
    void onLendReadDelay();
    void settleWrittenReply();
    void postRead();

    enum class Phase { None, Head, Body };
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::time_point kNever = Clock::time_point::max();
    // A time limit kept as a plain time point, with at most one wait of its timer behind it. Moving the limit
    // later, which every request and every byte does, touches no timer: the wait already under way ends early,
    // finds the limit moved and waits again for the rest. Only a limit moved earlier than that wait re-arms the
    // timer. A busy keep-alive connection so arms a kernel timer about once per limit period instead of several
    // times per request, and every limit still takes effect at its exact time.
    struct Limit {
        explicit Limit(asio::io_context& ioc) : timer(ioc) {}
        asio::steady_timer timer;
        Clock::time_point due = kNever;    // when the limit takes effect; kNever: not in force
        Clock::time_point armed = kNever;  // when the wait under way ends; kNever: none
        std::uint64_t generation = 0;      // of the wait under way, so an earlier one that ends late is ignored
    };
    void setLimit(Limit& limit, Clock::time_point due);
    void waitFor(Limit& limit);
    void onIdleLimit();
    void armTimer(std::chrono::steady_clock::duration after);
    void armDeadline(Phase phase, std::chrono::steady_clock::duration after);
    void stopDeadline();
    void onDeadline();
    bool accountBody();
    void releaseBodyAccount();
    void releaseResources();
    bool refuseEarly();
    void refreshTimer();
    void startRead();
    void onRead(const error_code& ec, std::size_t n);
    void process();
    void maybeSendContinue();
    int checkHead();
    int checkUnconsumed() const;
    void refuse(int status, const char* code);
    void refuse(HttpResponse response);
    void dispatchCurrent();
    void queueWrite(OutItem item);
    void writeNext();
    void onWritten(const error_code& ec);
    void responseDone();
    void pumpStream();
    void startStreamFill();
    void freeStreamSlot();
    bool streamReaderBusy() const;
    void onStreamRead(const std::shared_ptr<StreamJob>& job, std::size_t slot, std::size_t n, bool ended);
    void finishStream();
    void startDrain(std::size_t limit);

    ServerShared& server_;
    IoLoop& loop_;
    std::unique_ptr<Transport> transport_;
    // Idle time while the connection waits for a request or a write, then the drain time after a closing answer.
    Limit idle_;
    // The head deadline, then the body-rate windows, of the request being received.
    Limit deadline_;
    // While lent to an answering thread: when to post a read all the same.
    Limit lendRead_;
    std::atomic<std::uint64_t> lend_{kHeld};
    bool lendPending_ = false;  // the request just dispatched is to be lent once its input is put away
    bool lendMayRead_ = false;  // nothing was left unparsed: the answering thread may post the next read
    // A close came while an answering thread was writing; it hands back at once when it sees this.
    std::atomic<bool> closeWanted_{false};
    // A close was asked for from some thread: its answer goes through the loop, behind the close.
    std::atomic<bool> replyWithheld_{false};
    // What the answering thread leaves for the loop to settle (written before kWritten is published).
    WireResponse replyWire_;
    bool replyWritten_ = false;
    error_code replyError_;
    Phase phase_ = Phase::None;
    std::uint64_t received_ = 0, receivedAtWindowStart_ = 0;
    qint64 bodyAccounted_ = 0;  // share of server_.bodyBytesBuffered held by the body being received
    std::string admittedPeer_;
    bool admissionHeld_ = true;
    std::shared_ptr<ConnectionRef> ref_;

    QString peerAddress_, localAddress_, fingerprint_;
    quint16 peerPort_ = 0, localPort_ = 0;

    std::vector<char> in_;
    std::size_t begin_ = 0, end_ = 0;  // unparsed input
    std::optional<RequestParser> parser_;
    bool sentContinue_ = false;
    bool headChecked_ = false;
    std::size_t headBytes_ = 0;   // size of the current request's head
    std::size_t headFields_ = 0;  // header fields of the current request; later ones are trailer fields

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

    // The body being streamed; its reader runs on its stream lane, which fills the free slots one after the other
    // and hands each filled one here (the job's mutex guards what both sides touch). Everything else of the stream
    // is touched on this loop only. At most one chunk is being written (or, before the first, the head) while the
    // other slots are filled or wait for that write to end; slots are filled and written in the same order.
    std::shared_ptr<StreamJob> stream_;
    qint64 streamRemaining_ = -1;  // bytes the lane has still to hand over; -1: until the reader ends
    bool streamWriting_ = false;
    bool streamChunkWriting_ = false;  // what is being written is a chunk (not the head)
    bool streamEnded_ = false;         // the reader has said the body ends
    // Filled slots waiting to be written, with their sizes.
    std::deque<std::pair<std::size_t, std::size_t>> streamFilled_;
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

void Connection::setLimit(Limit& limit, Clock::time_point due) {
    limit.due = due;
    if (due < limit.armed)
        waitFor(limit);
}

void Connection::waitFor(Limit& limit) {
    limit.armed = limit.due;
    const std::uint64_t generation = ++limit.generation;
    limit.timer.expires_at(limit.due);
    limit.timer.async_wait([self = shared_from_this(), &limit, generation](const error_code& ec) {
        if (ec || self->closed_ || limit.generation != generation)
            return;
        limit.armed = kNever;
        if (limit.due == kNever)
            return;
        if (Clock::now() < limit.due) {
            self->waitFor(limit);  // the limit moved on meanwhile
            return;
        }
        limit.due = kNever;
        if (&limit == &self->idle_)
            self->onIdleLimit();
        else if (&limit == &self->lendRead_)
            self->onLendReadDelay();
        else
            self->onDeadline();
    });
}

void Connection::onIdleLimit() {
    // A paced body may take its reader longer than the idle time; the connection is not idle meanwhile.
    if (streamReaderBusy()) {
        armTimer(server_.idleTimeout);
        return;
    }
    closeNow();
}

void Connection::armTimer(std::chrono::steady_clock::duration after) { setLimit(idle_, Clock::now() + after); }

void Connection::refreshTimer() {
    if (closed_ || draining_)
        return;
    if (writing_ || !busy_)
        armTimer(server_.idleTimeout);
    else
        idle_.due = kNever;  // the handler has the request; it is not idle time
}

void Connection::startRead() {
    // While lent, the answering thread posts the read, if anyone does.
    if (closed_ || lendState(lend_.load(std::memory_order_relaxed)) != kHeld || reading_)
        return;
    postRead();
}

// On the loop, or on the answering thread while it holds the connection.
void Connection::postRead()
{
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
    // The read may be one an answering thread posted: what its answer left to do comes first.
    if (lendState(lend_.load(std::memory_order_acquire)) >= kWriting) {
        waitForReplyWrite();
        settleWrittenReply();
    }
    reading_ = false;
    if (closed_)
        return;
    server_.bytesRead.fetch_add(n, std::memory_order_relaxed);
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
    received_ += n;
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
            // The head alone first, so it can be checked before any body byte is taken as framed.
            parser_->eager(false);
            sentContinue_ = false;
            headChecked_ = false;
            headBytes_ = 0;
        }
        if (begin_ == end_)
            break;
        if (phase_ == Phase::None && !parser_->is_header_done())
            armDeadline(Phase::Head, server_.headTimeout);
        error_code ec;
        const char* at = in_.data() + begin_;
        const std::size_t used = parser_->put(asio::buffer(at, end_ - begin_), ec);
        begin_ += used;
        if (!headChecked_) {
            // The head may be taken in more than one piece; a field is always taken whole with its continuation
            // lines, so each piece can be checked for folding on its own.
            headBytes_ += used;
            if (hasObsFold(at, used)) {
                refuse(400, nullptr);
                return;
            }
        }
        if (!ec && !headChecked_ && parser_->is_header_done()) {
            headChecked_ = true;
            if (const int status = checkHead()) {
                refuse(status, nullptr);
                return;
            }
            if (!parser_->is_done()) {
                if (refuseEarly())
                    return;
                receivedAtWindowStart_ = received_;
                armDeadline(Phase::Body, server_.bodyRateWindow);
            }
            parser_->eager(true);
        }
        if (!accountBody())
            return;
        if (ec == bhttp::error::need_more) {
            if (const int status = checkUnconsumed()) {
                refuse(status, nullptr);
                return;
            }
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
    if (lendPending_) {
        lendPending_ = false;
        lendForReply();
    }
}

void Connection::armDeadline(Phase phase, std::chrono::steady_clock::duration after) {
    phase_ = phase;
    setLimit(deadline_, Clock::now() + after);
}

void Connection::stopDeadline() {
    phase_ = Phase::None;
    deadline_.due = kNever;
}

// Unlike the idle timer, which any byte re-arms, these bound the whole request: a head must be complete in time,
// and a body must keep a minimum average rate, so a peer trickling bytes cannot hold a connection for ever.
void Connection::onDeadline() {
    if (phase_ == Phase::Head) {
        closeNow();
        return;
    }
    if (phase_ != Phase::Body)
        return;
    const auto windowMs = std::chrono::duration_cast<std::chrono::milliseconds>(server_.bodyRateWindow).count();
    const std::uint64_t wanted = std::uint64_t(std::max<qint64>(server_.minBodyRate, 0)) * std::uint64_t(windowMs) / 1000;
    if (received_ - receivedAtWindowStart_ < wanted) {
        closeNow();
        return;
    }
    receivedAtWindowStart_ = received_;
    armDeadline(Phase::Body, server_.bodyRateWindow);
}

// Keeps the server-wide count of body bytes under receipt; false (after refusing) when the budget is spent.
bool Connection::accountBody() {
    if (!parser_ || !parser_->is_header_done())
        return true;
    const qint64 size = parser_->get().body().size();
    const qint64 delta = size - bodyAccounted_;
    if (delta == 0)
        return true;
    bodyAccounted_ = size;
    const qint64 total = server_.bodyBytesBuffered.fetch_add(delta) + delta;
    if (delta > 0 && total > server_.bodyBudget) {
        refuse(503, nullptr);
        return false;
    }
    return true;
}

void Connection::releaseBodyAccount() {
    if (bodyAccounted_ != 0) {
        server_.bodyBytesBuffered.fetch_sub(bodyAccounted_);
        bodyAccounted_ = 0;
    }
}

void Connection::releaseResources() {
    releaseBodyAccount();
    if (admissionHeld_) {
        admissionHeld_ = false;
        server_.admission.release(admittedPeer_);
    }
}

// A request whose route or method will be refused anyway is refused before its body is read, so no body is
// buffered for it.
bool Connection::refuseEarly() {
    std::string_view target = parser_->get().target();
    for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (startsWithNoCase(target, scheme)) {
            const auto slash = target.find('/', scheme.size());
            target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
            break;
        }
    }
    HttpResponse refusal;
    const QByteArray path = percentDecodePath(bytes(target.substr(0, target.find('?'))));
    if (routeAccepts(server_, path, bytes(parser_->get().method_string()), &refusal))
        return false;
    refuse(std::move(refusal));
    return true;
}

// Framing rules the parser leaves to us (RFC 9112 sections 3.2, 5.2 and 6.3): a body is framed by
// Transfer-Encoding only when its final coding is chunked, and only on HTTP/1.1; anything else would be read as
// "no body" and the body taken for a further request. An HTTP/1.1 request names exactly one Host. (Folded lines
// are refused while the head is read.) Returns the refusal status, 0 when the head is acceptable.
int Connection::checkHead() {
    const auto& message = parser_->get();
    headFields_ = 0;
    int hosts = 0;
    bool transferEncoding = false;
    std::string_view finalCoding;
    for (const auto& field : message) {
        ++headFields_;
        if (field.name() == bhttp::field::host) {
            ++hosts;
        } else if (field.name() == bhttp::field::transfer_encoding) {
            transferEncoding = true;
            const std::string_view last = lastCoding(field.value());
            if (!last.empty())
                finalCoding = last;
        }
    }
    if (transferEncoding) {
        if (message.version() < 11)
            return 400;
        if (finalCoding.size() != 7 || !startsWithNoCase(finalCoding, "chunked"))
            return 400;
    }
    if (message.version() >= 11 && hosts != 1)
        return 400;
    return 0;
}

// While the parser waits for more of a chunked body, what it has not taken is a chunk-size line or, after the
// last chunk, the trailer section; both need a bound, or a peer can grow this buffer without end. The trailer
// section counts against the header limit.
int Connection::checkUnconsumed() const {
    if (!parser_ || !parser_->is_header_done())
        return 0;  // the parser bounds the head itself
    const char* p = in_.data() + begin_;
    std::size_t n = end_ - begin_;
    if (!parser_->chunked())
        return n > kReadChunk + kHeaderLimit ? 400 : 0;
    if (n >= 2 && p[0] == '\r' && p[1] == '\n') {
        p += 2;
        n -= 2;
    }
    const void* eol = memmem(p, n, "\r\n", 2);
    if (!eol)
        return n > kChunkLineLimit ? 400 : 0;
    const std::size_t line = std::size_t(static_cast<const char*>(eol) - p);
    if (line > kChunkLineLimit)
        return 400;
    const std::size_t trailer = n - line - 2;
    return headBytes_ + trailer > kHeaderLimit ? 431 : 0;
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
    queueWrite(OutItem{"HTTP/1.1 100 Continue\r\n\r\n", {}, nullptr, 0, Then::Nothing, {}});
}

void Connection::refuse(int status, const char* code) {
    refuse(code ? jsonErrorResponse(status, code) : HttpResponse(status));
}

void Connection::refuse(HttpResponse response) {
    busy_ = true;
    refused_ = true;
    parser_.reset();
    stopDeadline();
    releaseBodyAccount();
    response.setCloseConnection(true);
    WireResponse wire = serializeResponse(response, 11, false, false);
    refreshTimer();
    queueWrite(OutItem{std::move(wire.head), std::move(wire.body), nullptr, 0, Then::DrainAfterRefusal, {}});
}

void Connection::dispatchCurrent() {
    auto message = parser_->release();
    parser_.reset();
    stopDeadline();
    // The body now belongs to the request and its handler; it no longer counts as being received.
    releaseBodyAccount();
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
    parts.headers.reserve(headFields_);
    // Fields after the head came as trailer fields of a chunked body: dropped, so nothing a client sends after
    // the body can pass for a header.
    std::size_t fieldIndex = 0;
    for (const auto& field : message) {
        if (fieldIndex++ >= headFields_)
            break;
        parts.headers.emplace_back(bytes(field.name_string()), bytes(field.value()));
    }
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
    // Lent at the end of process(), which still puts the input buffer in order.
    lendPending_ = !state->replied.load();
}

// The handler has the request on another thread (it would have answered by now on this one). When nothing else
// uses the transport, it is lent to the thread that will answer; no read is posted for now.
void Connection::lendForReply()
{
    // While the server stops, answers go through the loop, which tells the client the connection closes.
    if (closed_ || !busy_ || refused_ || reading_ || writing_ || !out_.empty() || stream_ || draining_ ||
        loop_.stopping)
        return;
    lendMayRead_ = begin_ == end_;
    // Release: the answering thread reads this request's version, method and keep-alive after its claim, and the
    // input buffer when it posts the next read.
    lend_.store(sequence_ << 2 | kLent, std::memory_order_release);
    setLimit(lendRead_, Clock::now() + kLendReadDelay);
}

// Loop: the transport is the loop's again, unless an answering thread is writing on it.
bool Connection::takeBackFromReplyingThread()
{
    std::uint64_t v = lend_.load(std::memory_order_acquire);
    for (;;) {
        switch (lendState(v)) {
        case kHeld:
            return true;
        case kWriting:
            return false;
        case kWritten:
            lend_.store(kHeld, std::memory_order_relaxed);
            return true;
        default:
            if (lend_.compare_exchange_weak(v, kHeld, std::memory_order_acq_rel, std::memory_order_acquire)) {
                lendRead_.due = kNever;
                return true;
            }
        }
    }
}

// The handler takes its time: read meanwhile, as for any request, so a client that leaves is noticed. Or an
// answer written meanwhile has not been settled yet (its client is quiet).
void Connection::onLendReadDelay()
{
    if (closed_)
        return;
    switch (lendState(lend_.load(std::memory_order_acquire))) {
    case kLent:
        if (takeBackFromReplyingThread())
            startRead();
        break;
    case kWriting:
        setLimit(lendRead_, Clock::now() + kLendReadDelay);
        break;
    case kWritten:
        settleWrittenReply();
        break;
    default:
        break;
    }
}

bool Connection::claimReply(std::uint64_t sequence)
{
    if (replyWithheld_.load(std::memory_order_seq_cst))
        return false;
    std::uint64_t expected = sequence << 2 | kLent;
    return lend_.compare_exchange_strong(expected, sequence << 2 | kWriting, std::memory_order_acq_rel,
                                         std::memory_order_relaxed);
}

void Connection::withholdReply()
{
    replyWithheld_.store(true, std::memory_order_seq_cst);
    std::uint64_t v = lend_.load(std::memory_order_relaxed);
    while (lendState(v) == kLent &&
           !lend_.compare_exchange_weak(v, kHeld, std::memory_order_acq_rel, std::memory_order_relaxed)) {
    }
}

// Bounded: the answering thread is between its claim and kWritten, and what it does there never waits for the
// client.
void Connection::waitForReplyWrite() const
{
    while (lendState(lend_.load(std::memory_order_acquire)) == kWriting)
        std::this_thread::yield();
}

// Only the loop's own fields of this request and of its input are used here; the loop touches none of them, nor
// the transport, until the state says kWritten. The write is one the socket takes at once (Transport::writeNow),
// so it never waits for the client.
void Connection::writeClaimedReply(std::uint64_t sequence, HttpResponse& response,
                                   const std::shared_ptr<LoopGate>& gate)
{
    WireResponse wire = serializeResponse(response, requestVersion_, requestHead_, requestKeepAlive_);
    error_code ec;
    const bool written = transport_->writeNow(asio::buffer(wire.head),
                                              asio::buffer(wire.body.constData(), std::size_t(wire.body.size())), ec);
    replyWritten_ = written;
    replyError_ = ec;
    const bool readNext = written && !ec && wire.keepAlive && lendMayRead_;
    if (written) {
        wire.head.clear();
        wire.body.clear();
    }
    replyWire_ = std::move(wire);
    if (readNext)
        postRead();  // its completion runs on the loop, which first waits for kWritten below
    std::weak_ptr<Connection> weak = weak_from_this();
    // Sequentially consistent with closeNow(): either it sees kWritten and closes itself, or this sees its wish.
    lend_.store(sequence << 2 | kWritten, std::memory_order_seq_cst);
    // From here on the loop may close and free this connection.
    if (readNext && !closeWanted_.load(std::memory_order_seq_cst))
        return;  // settled at the loop's next event for this connection (the read, or the lend timer)
    gate->post([weak = std::move(weak)] {
        if (auto c = weak.lock())
            c->settleWrittenReply();
    });
}

// Loop: carries on as after a write of the loop's own, or writes the answer that did not fit at once.
void Connection::settleWrittenReply()
{
    if (closed_ || lendState(lend_.load(std::memory_order_acquire)) != kWritten)
        return;
    lend_.store(kHeld, std::memory_order_relaxed);
    lendRead_.due = kNever;
    WireResponse wire = std::move(replyWire_);
    replyWire_ = WireResponse();
    if (closeWanted_.load(std::memory_order_relaxed) || (replyWritten_ && replyError_)) {
        closeNow();
        return;
    }
    keepAliveAfter_ = wire.keepAlive;
    if (!replyWritten_) {
        queueWrite(OutItem{std::move(wire.head), std::move(wire.body), nullptr, 0, Then::ResponseDone, {}});
        return;
    }
    responseDone();
    if (!closed_ && !writing_ && !out_.empty())
        writeNext();
    else
        refreshTimer();
}

bool Connection::deliver(std::uint64_t sequence, HttpResponse& response) {
    if (closed_ || !busy_ || refused_ || sequence != sequence_ || stream_ || !takeBackFromReplyingThread())
        return false;
    WireResponse wire =
        serializeResponse(response, requestVersion_, requestHead_, requestKeepAlive_ && !loop_.stopping);
    keepAliveAfter_ = wire.keepAlive;
    Then then = Then::ResponseDone;
    if (wire.stream) {
        stream_ = std::make_shared<StreamJob>();
        stream_->reader = response.streamReader();
        stream_->lane = takeStreamLane();
        stream_->laneTaken = true;
        if (!requestHead_) {
            stream_->slotSize = streamSlotSize(wire.streamLength, &stream_->budgetTaken);
            stream_->buffer.resize(stream_->slotSize * kStreamSlots);
        }
        streamRemaining_ = wire.streamLength;
        stream_->toRead = wire.streamLength;
        stream_->freeSlots = kStreamSlots;
        streamWriting_ = true;  // the head goes first; the first chunk is read meanwhile
        streamChunkWriting_ = false;
        streamEnded_ = false;
        streamFilled_.clear();
        then = Then::StreamNext;
    }
    queueWrite(OutItem{std::move(wire.head), std::move(wire.body), nullptr, 0, then, {}});
    if (stream_ && !requestHead_ && streamRemaining_ != 0) {
        stream_->laneActive = true;  // nobody else knows of the job yet
        startStreamFill();
    }
    if (stream_)
        pumpStream();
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
    case Then::StreamNext:
        streamWriting_ = false;
        if (streamChunkWriting_) {
            streamChunkWriting_ = false;
            freeStreamSlot();
        }
        pumpStream();
        break;
    case Then::DrainAfterRefusal: startDrain(kDrainAfterRefusal); break;
    }
    if (!closed_ && !writing_ && !out_.empty())
        writeNext();
    else
        refreshTimer();
}

void Connection::responseDone() {
    busy_ = false;
    // An answer that promised to keep the connection was under way when the server began to stop; the connection
    // ends after it all the same, with its input read off so the answer is not lost to a reset.
    if (!keepAliveAfter_ || loop_.stopping) {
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
    if (!streamWriting_ && !streamFilled_.empty()) {
        const auto [slot, n] = streamFilled_.front();
        streamFilled_.pop_front();
        streamWriting_ = true;
        streamChunkWriting_ = true;
        stream_->socketWaits.store(false, std::memory_order_relaxed);
        queueWrite(OutItem{{}, {}, stream_->buffer.data() + slot * stream_->slotSize, n, Then::StreamNext, stream_});
        if (!stream_)
            return;  // the write failed at once and closed the connection
    }
    const bool nothingToRead = requestHead_ || streamRemaining_ == 0 || streamEnded_;
    if (nothingToRead) {
        if (!streamWriting_ && streamFilled_.empty()) {
            finishStream();
            responseDone();  // a streamed response always closes the connection
        }
        return;
    }
    if (!streamWriting_)
        stream_->socketWaits.store(true, std::memory_order_relaxed);  // the fill under way hands over what it has
}

// A written chunk's slot is free again; the lane, when it stopped for want of a free slot, starts filling again.
void Connection::freeStreamSlot() {
    if (!stream_)
        return;
    bool wake = false;
    {
        std::lock_guard lock(stream_->mutex);
        ++stream_->freeSlots;
        if (!stream_->laneActive && !stream_->readerEnded && stream_->toRead != 0) {
            stream_->laneActive = true;
            wake = true;
        }
    }
    if (wake)
        startStreamFill();
}

bool Connection::streamReaderBusy() const {
    if (!stream_)
        return false;
    std::lock_guard lock(stream_->mutex);
    return stream_->laneActive;
}

// Runs on the stream's lane: fills free slots in turn and hands each to the loop, until no slot is free, the reader
// ends, the body is complete or dropped. The fill holds the job, never the connection: a connection that closes
// meanwhile goes at once, and the reader's final call queues behind this fill on the same lane.
void Connection::startStreamFill() {
    postToStreamLane(stream_->lane, [job = stream_, gate = ref_->gate, weak = weak_from_this()] {
        for (;;) {
            std::size_t slot = 0;
            std::size_t capacity = 0;
            {
                std::lock_guard lock(job->mutex);
                if (job->finished || job->dropped.load(std::memory_order_relaxed) || job->readerEnded ||
                    job->toRead == 0 || job->freeSlots == 0) {
                    job->laneActive = false;
                    return;
                }
                slot = job->nextFill;
                job->nextFill = (slot + 1) % kStreamSlots;
                --job->freeSlots;
                capacity =
                    job->toRead < 0 ? job->slotSize : std::min<std::size_t>(job->slotSize, std::size_t(job->toRead));
                job->touched = std::max(job->touched, slot * job->slotSize + capacity);
            }
            char* const at = job->buffer.data() + slot * job->slotSize;
            std::size_t filled = 0;
            bool ended = false;
            while (filled < capacity) {
                const std::size_t want = std::min(kStreamRead, capacity - filled);
                std::size_t n = 0;
                try {
                    n = job->reader(at + filled, want);
                } catch (const std::exception& e) {
                    qWarning("HTTP stream body reader threw: %s", e.what());
                    n = 0;
                } catch (...) {
                    qWarning("HTTP stream body reader threw a non-standard exception");
                    n = 0;
                }
                if (n == 0) {
                    ended = true;  // the reader is not asked again, but for its final call
                    break;
                }
                filled += std::min(n, want);
                // Whatever there is goes out at once when the socket has nothing else to send (a paced or slow
                // reader), or when nobody will send it any more.
                if (job->socketWaits.load(std::memory_order_relaxed) || job->dropped.load(std::memory_order_relaxed))
                    break;
            }
            {
                std::lock_guard lock(job->mutex);
                if (job->toRead > 0)
                    job->toRead -= qint64(filled);
                if (ended)
                    job->readerEnded = true;
            }
            const bool posted = gate->post([job, slot, filled, ended, weak] {
                if (auto c = weak.lock())
                    c->onStreamRead(job, slot, filled, ended);
                else
                    finishStreamJob(job);
            });
            if (!posted) {
                finishStreamJob(job);  // the loop is gone: nobody will write this body
                std::lock_guard lock(job->mutex);
                job->laneActive = false;
                return;
            }
        }
    });
}

void Connection::onStreamRead(const std::shared_ptr<StreamJob>& job, std::size_t slot, std::size_t n, bool ended) {
    if (job != stream_) {
        finishStreamJob(job);  // a body already finished; its final call is queued or done
        return;
    }
    if (closed_) {
        finishStream();
        return;
    }
    if (streamRemaining_ > 0)
        streamRemaining_ -= qint64(n);
    if (ended) {
        if (streamRemaining_ > 0)
            qWarning("HTTP stream body ended %lld bytes before its Content-Length; closing", streamRemaining_);
        streamEnded_ = true;  // what was read before is still written
    }
    if (n > 0)
        streamFilled_.emplace_back(slot, n);
    pumpStream();
}

void Connection::finishStream() {
    if (!stream_)
        return;
    std::shared_ptr<StreamJob> job = std::move(stream_);
    stream_ = nullptr;
    streamWriting_ = streamChunkWriting_ = streamEnded_ = false;
    streamFilled_.clear();
    finishStreamJob(job);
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
    if (!takeBackFromReplyingThread()) {
        // Closed at the hand-back, which comes without this loop's help; unless the write ended meanwhile.
        closeWanted_.store(true, std::memory_order_seq_cst);
        if (lendState(lend_.load(std::memory_order_seq_cst)) == kWriting)
            return;
        takeBackFromReplyingThread();
    }
    closed_ = true;
    auto self = shared_from_this();
    server_.openConnections.fetch_sub(1);
    stopDeadline();
    // The waits under way hold this connection; cancelled, they let it go now.
    idle_.timer.cancel();
    deadline_.timer.cancel();
    lendRead_.timer.cancel();
    parser_.reset();
    releaseResources();
    error_code ignored;
    transport_->socket().close(ignored);
    finishStream();
    loop_.connections.erase(self);
    if (loop_.stopping && loop_.connections.empty() && loop_.onEmpty)
        std::exchange(loop_.onEmpty, nullptr)();
}

bool Connection::requestUnderWay() const
{
    // A refused request stays busy while its connection drains; its answer has been written by then.
    return !closed_ && !draining_ && (busy_ || phase_ != Phase::None || begin_ != end_);
}

bool Connection::drainForStop()
{
    if (closed_)
        return false;
    // An answer an answering thread is writing now goes out; one to come goes through the loop.
    waitForReplyWrite();
    withholdReply();
    if (lendState(lend_.load(std::memory_order_acquire)) == kWritten)
        settleWrittenReply();
    if (closed_ || draining_)
        return false;  // answered: it closes once the peer has read the answer, or after the drain time
    if (!requestUnderWay()) {
        closeNow();
        return false;
    }
    // Taken back from the answering thread above: read meanwhile, so a client that leaves is noticed.
    startRead();
    return true;
}

void startConnection(ServerShared& server, IoLoop& loop, std::unique_ptr<Transport> transport,
                     std::string admittedPeer) {
    auto connection = std::make_shared<Connection>(server, loop, std::move(transport), std::move(admittedPeer));
    loop.connections.insert(connection);
    connection->start();
}

std::size_t drainConnections(IoLoop& loop, std::function<void()> onEmpty) {
    loop.stopping = true;
    loop.onEmpty = std::move(onEmpty);
    std::size_t underWay = 0;
    const std::vector<std::shared_ptr<Connection>> all(loop.connections.begin(), loop.connections.end());
    for (const auto& c : all)
        underWay += c->drainForStop() ? 1 : 0;
    if (loop.connections.empty() && loop.onEmpty)
        std::exchange(loop.onEmpty, nullptr)();
    return underWay;
}

std::size_t closeAllConnections(IoLoop& loop) {
    loop.onEmpty = nullptr;  // whoever waited for the drain has stopped waiting
    std::size_t underWay = 0;
    const std::vector<std::shared_ptr<Connection>> all(loop.connections.begin(), loop.connections.end());
    for (const auto& c : all) {
        underWay += c->requestUnderWay() ? 1 : 0;
        c->closeNow();
    }
    // Those an answering thread is writing on close once it has written; that needs nothing of this loop.
    const std::vector<std::shared_ptr<Connection>> left(loop.connections.begin(), loop.connections.end());
    for (const auto& c : left) {
        c->waitForReplyWrite();
        c->closeNow();
    }
    return underWay;
}

void deliverOnLoop(const std::weak_ptr<Connection>& connection, std::uint64_t sequence, HttpResponse&& response) {
    auto c = connection.lock();
    if (c && c->deliver(sequence, response))
        return;
    // Nobody will read this body; its source still gets its final call.
    finishUndeliveredStream(response.streamReader());
}

void closeOnLoop(const std::weak_ptr<Connection>& connection) {
    if (auto c = connection.lock())
        c->closeNow();
}

bool deliverFromReplyingThread(const std::shared_ptr<ConnectionRef>& ref, std::uint64_t sequence,
                               HttpResponse& response)
{
    if (response.isStream())
        return false;  // a streamed body is run by the loop from its head on
    Connection* claimed = nullptr;
    {
        const std::shared_ptr<Connection> c = ref->connection.lock();
        if (!c || !c->claimReply(sequence))
            return false;
        // Claimed, the connection stays in its loop's set until it is given back (closeNow waits for that), so
        // the loop's thread, not this one, is the one to let it go.
        claimed = c.get();
    }
    claimed->writeClaimedReply(sequence, response, ref->gate);
    return true;
}

void withholdFromReplyingThread(const std::weak_ptr<Connection>& connection)
{
    if (auto c = connection.lock())
        c->withholdReply();
}

}  // namespace zhttp::detail
