// The server's HTTP/1.1 server: listeners (plain and mutual TLS), I/O threads, routing and limits.
// Configure and register everything before run(); run() serves on the calling thread's acceptors and on
// threadNum() I/O threads named "http-io-<n>" until SIGINT/SIGTERM or stop(), then drains (see run()). Handlers run
// on the I/O threads.
#pragma once

#include "http/http_message.h"

#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace zhttp {

// Request attribute that lets an OPTIONS request reach the route's own handler instead of the built-in answer.
inline constexpr char kCustomCorsHandlingAttribute[] = "drogon.customCORShandling";

// What the layer tells an observer (the metrics) about each request that reached routing.
struct ExchangeFacts {
    int routeTag = -1;          // the observer's tag of the matched route; -1 when no route matched
    QByteArray method;
    int status = 0;
    qint64 bytesIn = 0;         // the request body
    qint64 bytesOut = 0;        // the response body as handed over (a streamed body is counted by its reader)
    std::chrono::steady_clock::duration elapsed{};
};

// Called from any thread, concurrently: keep each call short and free of locks that requests may hold.
class ExchangeObserver {
public:
    virtual ~ExchangeObserver() = default;
    // Once per route, on its first request: the tag later facts carry.
    virtual int routeTag(const QByteArray& registeredPath) = 0;
    virtual void started() = 0;
    // Exactly once for each started(), when the first answer is given.
    virtual void finished(const ExchangeFacts& facts) = 0;
};

class HttpApp {
public:
    HttpApp();
    ~HttpApp();
    HttpApp(const HttpApp&) = delete;
    HttpApp& operator=(const HttpApp&) = delete;

    // The process-wide instance that the server program serves with.
    static HttpApp& instance();

    // Name of the TLS library behind the listeners: "OpenSSL".
    static QString tlsBackendName();

    void setThreadNum(int threads);  // values below 1 count as 1
    int threadNum() const;
    void setClientMaxBodySize(qint64 bytes);
    void setClientMaxMemoryBodySize(qint64 bytes);
    qint64 clientMaxBodySize() const;
    // A connection with no traffic for this long while it waits for a request or a write is closed (60 s).
    void setIdleTimeout(std::chrono::milliseconds timeout);
    // A request head must be complete this long after its first byte (30 s); a request body must arrive at
    // minBytesPerSecond or more (1024), averaged over each window (30 s). A connection that misses either is
    // closed. Unlike the idle timeout, neither is reset by a byte arriving.
    void setRequestDeadlines(std::chrono::milliseconds head, std::chrono::milliseconds bodyWindow,
                             qint64 minBytesPerSecond);
    // Bytes of request bodies being received at one time, over all connections (256 MiB). A request whose body
    // would pass it is refused 503 and its connection closed; bodies handed to handlers no longer count.
    void setBodyBufferBudget(qint64 bytes);
    // Caps on open connections, in all and per peer address; a connection over either is closed as soon as it is
    // accepted. 0 (the default) derives the cap from RLIMIT_NOFILE when run() starts: the limit less a reserve of
    // a quarter of it (64 at least) for files, the database and outgoing connections; per address three quarters
    // of that, so a single address never takes every slot.
    void setConnectionLimits(std::size_t total, std::size_t perPeer);
    // The caps in force (after run() has started when they are derived).
    std::size_t connectionLimit() const;
    std::size_t connectionLimitPerPeer() const;
    // Directory for temporary request files; created here. Bodies are kept in memory while the memory limit is
    // not below the body limit, so nothing is written there.
    bool setUploadPath(const QString& path, QString* err);
    QString uploadPath() const;

    // Binds at once (IP literal, SO_REUSEADDR). A failure is reported with ", Bind address failed at <addr>".
    // Port 0 binds a free port; listenerPort() tells which.
    bool addListener(const QString& host, quint16 port, QString* err);
    // TLS listener requiring a client certificate that verifies against caFile (depth 2), TLS 1.2 or newer.
    bool addTlsListener(const QString& host, quint16 port, const QString& certificateChainFile,
                        const QString& privateKeyFile, const QString& caFile, QString* err);
    quint16 listenerPort(std::size_t index) const;
    std::size_t listenerCount() const;

    // Registers a handler for an exact path or a pattern whose {name} segments match one segment each.
    // Only before run(). A path may be registered again for other methods; a method twice is refused.
    bool registerHandler(const QString& pathOrPattern, HttpHandler handler, const std::vector<HttpMethod>& methods,
                         QString* err = nullptr);
    // Called for every request before routing, on its I/O thread; may set request attributes.
    void addPreRoutingHook(std::function<void(HttpRequest&)> hook);
    // Only before run(); the observer outlives the server. nullptr: none.
    void setExchangeObserver(ExchangeObserver* observer);

    // On a stop, requests in flight get this long to finish (30 s); 0 cuts them at once.
    void setShutdownDrainTime(std::chrono::milliseconds limit);

    // Serves until SIGINT/SIGTERM or stop(); returns 0 after an orderly stop, 1 when it cannot run. On the stop the
    // listeners close and idle connections with them; the requests in flight finish, each answered with
    // Connection: close (a streamed body to its last byte), and run() returns once they have, or once the drain
    // time has passed or a second signal has come: what is still in flight then is cut.
    int run();
    // Begins the stop of run() from any thread (also before run() starts, which then returns at once). A later
    // call changes nothing.
    void stop();

    // Connections currently open (for diagnostics and tests).
    std::size_t openConnectionCount() const;
    // Bytes read from all connections so far, dropped ones included (for diagnostics and tests).
    std::uint64_t bytesReadCount() const;

    struct Impl;

private:
    std::unique_ptr<Impl> d_;
};

}  // namespace zhttp
