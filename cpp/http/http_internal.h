// Internals of the HTTP layer shared by its units; included only by cpp/http/*.cpp. Boost-free on purpose:
// the router, the messages and the reply plumbing compile without Asio or Beast.
#pragma once

#include "http/http_message.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zhttp::detail {

class Connection;

// Posts work to one I/O loop while the server runs. Closed before the loop is destroyed, after which posts are
// dropped, so a late reply from another thread can never touch a freed loop.
struct LoopGate {
    std::mutex mutex;
    void* ioContext = nullptr;  // boost::asio::io_context*, null once closed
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
    ~ReplyState();
    // Sends the response unless one was sent already; false when this was not the first answer.
    bool deliver(HttpResponse response);
};

// Run on the connection's loop thread (defined with the connection).
void deliverOnLoop(const std::weak_ptr<Connection>& connection, std::uint64_t sequence, HttpResponse&& response);
void closeOnLoop(const std::weak_ptr<Connection>& connection);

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

struct ServerShared {
    Router router;
    std::vector<std::function<void(HttpRequest&)>> hooks;
    qint64 bodyLimit = 16 * 1024 * 1024;
    qint64 memoryBodyLimit = 16 * 1024 * 1024;
    std::chrono::milliseconds idleTimeout{60000};
    std::atomic<std::size_t> openConnections{0};
};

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
