// Internals of the HTTP layer shared by its units; included only by cpp/http/*.cpp. Boost-free on purpose:
// the router, the messages and the reply plumbing compile without Asio or Beast.
#pragma once

#include "http/http_app.h"
#include "http/http_message.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zhttp::detail {

class Connection;

// Posts work to one I/O loop while the server runs. Closed before the loop is destroyed, after which posts are
// dropped, so a late reply from another thread can never touch a freed loop. Replies come from many threads at
// once, so a post takes no lock: it counts itself in, and close() waits for the posts it counted to finish.
struct LoopGate {
    std::atomic<void*> ioContext{nullptr};  // boost::asio::io_context*, null once closed
    std::atomic<int> posting{0};
    bool post(std::function<void()> work);
    void close();
};

struct ConnectionRef {
    std::shared_ptr<LoopGate> gate;
    std::weak_ptr<Connection> connection;
};

// Shared between a request's ReplyCallback and the dispatcher, so the dispatcher can tell whether a handler that
// threw had already answered.
struct ReplyState {
    std::shared_ptr<ConnectionRef> ref;
    std::uint64_t sequence = 0;
    std::atomic<bool> replied{false};
    // Set for a callback made by keepingReplyCallback(): the answer goes here instead of to a connection.
    std::shared_ptr<std::optional<HttpResponse>> kept;
    // Set when an exchange observer watches this request: told once, at the first answer.
    ExchangeObserver* observer = nullptr;
    ExchangeFacts facts;
    std::chrono::steady_clock::time_point started{};
    ~ReplyState();
    // Sends the response unless one was sent already; false when this was not the first answer.
    bool deliver(HttpResponse response);
};

// Run on the connection's loop thread (defined with the connection).
void deliverOnLoop(const std::weak_ptr<Connection>& connection, std::uint64_t sequence, HttpResponse&& response);
void closeOnLoop(const std::weak_ptr<Connection>& connection);
// Run on the answering thread. Writes the response there when the connection is waiting for exactly this answer
// with nothing else under way on it (see Connection::claimReply); true when the response was taken (written, or
// handed to the loop to write), false when the caller must post it to the loop, with the response untouched.
bool deliverFromReplyingThread(const std::shared_ptr<ConnectionRef>& ref, std::uint64_t sequence,
                               HttpResponse& response);
// Run on a thread asking the connection to close: an answer given after this is never written before the close.
void withholdFromReplyingThread(const std::weak_ptr<Connection>& connection);

// Stream body readers run on threads of their own, never on an I/O loop: a reader may block (file reads, pacing
// sleeps, database work) and an I/O loop serves many connections. Each body keeps one lane, a single thread, for all
// its calls, the final one included, so its calls never overlap and whatever the reader keeps per thread (a
// database connection) stays on one thread. Lanes run their work in the order it was posted. Lanes are made as
// bodies need them, up to kMaxStreamLanes, and a body takes a lane no other body holds while there is one: bodies
// sent at once never queue behind each other's reads (on a shared lane a body waits whenever the other's reader
// blocks or opens its frames). Past the cap a body shares the lane holding the fewest.
inline constexpr std::size_t kMaxStreamLanes = 64;
// The lane for a new body given the bodies each existing lane holds: the first holding none, else a new lane
// (lanes.size()) while there are fewer than `cap`, else the first of those holding the fewest.
std::size_t chooseStreamLane(const std::vector<std::size_t>& bodiesByLane, std::size_t cap);
struct StreamJob {
    ~StreamJob();  // gives back its share of the buffer budget and its place on its lane
    HttpStreamReader reader;
    // The slots the reader writes into: plain bytes of what is sent, wiped (its first `touched` bytes, all that any
    // reader call was handed) before the job frees it.
    std::vector<char> buffer;
    std::size_t touched = 0;  // under the mutex
    std::size_t slotSize = 0;
    std::size_t budgetTaken = 0;
    std::size_t lane = 0;
    bool laneTaken = false;  // counted on its lane (takeStreamLane) until the job goes
    bool finished = false;  // touched on the lane only
    // Shared by the connection's loop and the lane, under the mutex: the slots neither filled nor written, the one
    // the lane fills next, whether the lane is filling (or about to), whether the reader has ended, and the bytes
    // still to read (-1: until the reader ends).
    std::mutex mutex;
    std::size_t freeSlots = 0;
    std::size_t nextFill = 0;
    bool laneActive = false;
    bool readerEnded = false;
    qint64 toRead = -1;
    // Set by the connection's loop while no chunk is being written (so at first too): a read under way hands over
    // what it has after the reader's current call.
    std::atomic<bool> socketWaits{true};
    // Set once the body is dropped: a read under way stops after the reader's current call.
    std::atomic<bool> dropped{false};
};
// Tests: called as a body's slot buffer goes, after its wipe, with the bytes any reader call was handed.
void setStreamBufferGoneHookForTesting(std::function<void(const char* bytes, std::size_t size)> hook);
// Takes a lane for a new body and counts the body on it; releaseStreamLane gives it back once the body's final call
// has run (StreamJob does so when it goes).
std::size_t takeStreamLane();
void releaseStreamLane(std::size_t lane);
// Lanes made so far, and the bodies counted on them now.
std::size_t streamLaneCount();
std::size_t streamLaneBodies();
void postToStreamLane(std::size_t lane, std::function<void()> work);
// Queues the reader's final call (null buffer) on its lane, once.
void finishStreamJob(const std::shared_ptr<StreamJob>& job);
// The final call of a reader that never got a lane (its response was dropped undelivered).
void finishUndeliveredStream(HttpStreamReader reader);
// Waits, at most `limit`, until every lane has run what was posted to it before the call: a stopping server lets its
// bodies' final calls (lease releases and the like) finish before it returns.
void waitForStreamLanes(std::chrono::milliseconds limit);

inline constexpr char kJsonContentType[] = "application/json; charset=utf-8";
// {"err":"<code>"} with the JSON content type.
HttpResponse jsonErrorResponse(int status, const char* code);

// Percent-decodes a URL path; "+" stays "+", a malformed escape is kept as it is.
QByteArray percentDecodePath(QByteArrayView raw);

struct Route {
    QByteArray path;  // as registered
    bool pattern = false;
    std::vector<QByteArray> segments;  // pattern only: literal segment, or "{name}"
    unsigned methods = 0;
    std::vector<std::pair<HttpMethod, HttpHandler>> handlers;
    // The exchange observer's tag, asked for on the route's first request (kUntagged until then).
    static constexpr int kUntagged = -2;
    mutable std::atomic<int> observerTag{kUntagged};
    const HttpHandler* handlerFor(HttpMethod method) const;
};

class Router {
public:
    bool add(const QString& pathOrPattern, HttpHandler handler, const std::vector<HttpMethod>& methods, QString* err);
    // Exact paths first, then patterns in registration order.
    const Route* match(const QByteArray& path, HttpHeaderList* params) const;

private:
    std::vector<std::unique_ptr<Route>> exact_;
    std::vector<std::unique_ptr<Route>> patterns_;
    QHash<QByteArray, Route*> exactIndex_;
    Route* findExisting(const QByteArray& path) const;
};

// Method enum for a method name; 0 for a method no route can register.
unsigned methodBit(QByteArrayView method);
// "GET, HEAD, POST" in a fixed order; GET brings HEAD along.
QByteArray allowHeaderValue(unsigned methods);

// Counts connections per peer address against a total and a per-address cap. Taken on the accepting thread,
// given back on the connection's loop thread.
class ConnectionAdmission {
public:
    void setLimits(std::size_t total, std::size_t perPeer);
    std::size_t total() const { return total_; }
    std::size_t perPeer() const { return perPeer_; }
    // False when either cap is reached; the caller closes the socket at once.
    bool admit(const std::string& peer);
    void release(const std::string& peer);

private:
    std::mutex mutex_;
    std::size_t total_ = 0, perPeer_ = 0, open_ = 0;
    std::unordered_map<std::string, std::size_t> byPeer_;
};

// "Once a second at most": note() counts an event and says whether to log now, with how many it stands for.
class LogThrottle {
public:
    using Clock = std::chrono::steady_clock;
    explicit LogThrottle(Clock::duration interval = std::chrono::seconds(1)) : interval_(interval) {}
    // 0: stay quiet; otherwise the number of events since the last line, this one included.
    std::size_t note(Clock::time_point now);

private:
    Clock::duration interval_;
    Clock::time_point last_{};
    bool logged_ = false;
    std::size_t pending_ = 0;
};

struct ServerShared {
    Router router;
    std::vector<std::function<void(HttpRequest&)>> hooks;
    ExchangeObserver* observer = nullptr;
    qint64 bodyLimit = 16 * 1024 * 1024;
    qint64 memoryBodyLimit = 16 * 1024 * 1024;
    std::chrono::milliseconds idleTimeout{60000};
    // A request head must be complete this long after its first byte.
    std::chrono::milliseconds headTimeout{30000};
    // A body must arrive at minBodyRate bytes per second or more, averaged over each window.
    std::chrono::milliseconds bodyRateWindow{30000};
    qint64 minBodyRate = 1024;
    // Bytes of request bodies still being received, over all connections; over the budget a request is refused.
    qint64 bodyBudget = qint64(256) * 1024 * 1024;
    std::atomic<qint64> bodyBytesBuffered{0};
    ConnectionAdmission admission;
    std::atomic<std::size_t> openConnections{0};
    std::atomic<std::uint64_t> bytesRead{0};
};

// Whether a request for this path and method reaches a handler; false when it would be answered 404 or 405.
bool routeAccepts(const ServerShared& server, const QByteArray& path, QByteArrayView method, HttpResponse* refusal);

// Routes one complete request and calls its handler (or answers 404/405/the OPTIONS reply) on the calling thread.
void dispatchRequest(const ServerShared& server, const HttpRequestPtr& request, ReplyCallback&& reply,
                     const std::shared_ptr<ReplyState>& state);

// Serialised response head and body as they go on the wire.
struct WireResponse {
    std::string head;
    QByteArray body;
    bool keepAlive = false;
    bool stream = false;
    qint64 streamLength = -1;  // -1: until the connection closes
};
// headOnly: the request was HEAD. keepAliveWanted: the request allows keeping the connection.
WireResponse serializeResponse(HttpResponse& response, int version, bool headOnly, bool keepAliveWanted);

}  // namespace zhttp::detail
