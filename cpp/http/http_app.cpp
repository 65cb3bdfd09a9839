// HttpApp: settings, listeners, routes, and the run/stop life cycle of the acceptor loop and the I/O threads.
#include "http/http_app.h"

#include "http/http_asio_internal.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <QDir>
#include <QtDebug>

#include <algorithm>
#include <csignal>
#include <future>
#include <optional>
#include <pthread.h>
#include <sys/resource.h>

#include <thread>

namespace zhttp {

namespace detail {

// Sequentially consistent on both sides: either close() sees this post counted and waits for it, or the post sees
// the gate closed.
bool LoopGate::post(std::function<void()> work) {
    struct Counted {
        std::atomic<int>& posts;
        explicit Counted(std::atomic<int>& p) : posts(p) { posts.fetch_add(1); }
        ~Counted() { posts.fetch_sub(1); }
    } counted(posting);
    auto* const context = static_cast<asio::io_context*>(ioContext.load());
    if (context)
        asio::post(*context, std::move(work));
    return context != nullptr;
}

void LoopGate::close() {
    ioContext.store(nullptr);
    while (posting.load() != 0)
        std::this_thread::yield();
}

}  // namespace detail

struct HttpApp::Impl {
    // Declared first so it outlives the loops and the connections that point at it.
    detail::ServerShared shared;
    // The loops outlive the acceptor context: a pending accept holds a socket of one of the loops.
    std::vector<std::unique_ptr<detail::IoLoop>> loops;
    detail::asio::io_context mainContext{1};
    std::vector<std::unique_ptr<detail::Listener>> listeners;
    int threads = 1;
    QString uploadPath;
    std::size_t nextLoop = 0;
    std::atomic<bool> started{false};
    std::chrono::milliseconds drainTime{30000};
    // SIGINT/SIGTERM handling, installed with the first listener: from then on a client can connect, so a
    // supervisor that sees the port open may send its signal before run(); it is kept for run() to act on
    // instead of ending the process on the spot.
    std::unique_ptr<detail::asio::signal_set> signals;
    void watchSignals();
    void awaitSignal();

    // The stop, on the main context only. Serving until a signal or stop(); then the listeners close and the loops
    // drain their connections until every loop is empty, the drain time passes or a second signal comes.
    enum class Stage { Serving, Draining, Stopped };
    enum class DrainEnd { None, Drained, Bound, Signal };
    Stage stage = Stage::Serving;
    DrainEnd drainEnd = DrainEnd::None;
    std::size_t loopsDraining = 0;
    std::unique_ptr<detail::asio::steady_timer> drainTimer;
    std::optional<detail::asio::executor_work_guard<detail::asio::io_context::executor_type>> mainWork;
    void beginStop();
    void endStop(DrainEnd why);
};

void HttpApp::Impl::watchSignals() {
    if (signals)
        return;
    signals = std::make_unique<detail::asio::signal_set>(mainContext, SIGINT, SIGTERM);
    awaitSignal();
}

// The handler runs only inside run(): a signal that comes earlier waits in the set for it.
void HttpApp::Impl::awaitSignal() {
    signals->async_wait([this](const detail::error_code& ec, int signalNumber) {
        if (ec)
            return;
        if (stage == Stage::Serving) {
            qInfo("HTTP server stopping on signal %d", signalNumber);
            awaitSignal();  // an operator's second signal cuts the drain short
            beginStop();
        } else if (stage == Stage::Draining) {
            qInfo("HTTP server: signal %d during the drain; the requests still in flight are cut", signalNumber);
            endStop(DrainEnd::Signal);
        }
    });
}

void HttpApp::Impl::beginStop() {
    namespace asio = detail::asio;
    if (stage != Stage::Serving)
        return;
    stage = Stage::Draining;
    // Each loop drains its own connections on its own thread; waiting for its count holds this thread for one pass
    // over them. The listeners close after that, so a client that finds the port closed knows that every answer from
    // then on says Connection: close; a connection accepted meanwhile waits on this thread and is dropped.
    loopsDraining = loops.size();
    std::size_t inFlight = 0;
    for (auto& loop : loops) {
        std::promise<std::size_t> counted;
        auto count = counted.get_future();
        detail::IoLoop* l = loop.get();
        asio::post(l->ioc, [this, l, &counted] {
            counted.set_value(detail::drainConnections(*l, [this] {
                asio::post(mainContext, [this] {
                    if (--loopsDraining == 0)
                        endStop(DrainEnd::Drained);
                });
            }));
        });
        inFlight += count.get();
    }
    for (auto& listener : listeners)
        listener->close();
    qInfo("HTTP server draining (up to %lld ms); requests in flight: %zu", static_cast<long long>(drainTime.count()),
          inFlight);
    drainTimer = std::make_unique<asio::steady_timer>(mainContext, drainTime);
    drainTimer->async_wait([this](const detail::error_code& ec) {
        if (!ec)
            endStop(DrainEnd::Bound);
    });
}

void HttpApp::Impl::endStop(DrainEnd why) {
    if (stage != Stage::Draining)
        return;
    stage = Stage::Stopped;
    drainEnd = why;
    if (drainTimer)
        drainTimer->cancel();
    detail::error_code ignored;
    if (signals)
        signals->cancel(ignored);
    mainWork.reset();
    mainContext.stop();
}

HttpApp::HttpApp() : d_(std::make_unique<Impl>()) {}

HttpApp::~HttpApp() {
    if (d_) {
        for (auto& loop : d_->loops)
            loop->gate->close();
    }
}

HttpApp& HttpApp::instance() {
    static HttpApp app;
    return app;
}

QString HttpApp::tlsBackendName() { return QStringLiteral("OpenSSL"); }

void HttpApp::setThreadNum(int threads) { d_->threads = threads < 1 ? 1 : threads; }
int HttpApp::threadNum() const { return d_->threads; }

void HttpApp::setClientMaxBodySize(qint64 bytes) { d_->shared.bodyLimit = bytes < 0 ? 0 : bytes; }

void HttpApp::setClientMaxMemoryBodySize(qint64 bytes) { d_->shared.memoryBodyLimit = bytes < 0 ? 0 : bytes; }

qint64 HttpApp::clientMaxBodySize() const { return d_->shared.bodyLimit; }

void HttpApp::setIdleTimeout(std::chrono::milliseconds timeout) {
    d_->shared.idleTimeout = timeout.count() < 1 ? std::chrono::milliseconds(1) : timeout;
}

void HttpApp::setRequestDeadlines(std::chrono::milliseconds head, std::chrono::milliseconds bodyWindow,
                                  qint64 minBytesPerSecond) {
    d_->shared.headTimeout = std::max(head, std::chrono::milliseconds(1));
    d_->shared.bodyRateWindow = std::max(bodyWindow, std::chrono::milliseconds(1));
    d_->shared.minBodyRate = std::max<qint64>(minBytesPerSecond, 0);
}

void HttpApp::setBodyBufferBudget(qint64 bytes) { d_->shared.bodyBudget = std::max<qint64>(bytes, 0); }

void HttpApp::setConnectionLimits(std::size_t total, std::size_t perPeer) {
    d_->shared.admission.setLimits(total, perPeer);
}

std::size_t HttpApp::connectionLimit() const { return d_->shared.admission.total(); }
std::size_t HttpApp::connectionLimitPerPeer() const { return d_->shared.admission.perPeer(); }

bool HttpApp::setUploadPath(const QString& path, QString* err) {
    if (path.isEmpty() || !QDir().mkpath(path)) {
        if (err)
            *err = QStringLiteral("cannot create upload directory %1").arg(path);
        return false;
    }
    d_->uploadPath = path;
    return true;
}

QString HttpApp::uploadPath() const { return d_->uploadPath; }

bool HttpApp::addListener(const QString& host, quint16 port, QString* err) {
    if (d_->started.load()) {
        if (err)
            *err = QStringLiteral("listeners are added before the server runs");
        return false;
    }
    auto listener = std::make_unique<detail::Listener>(d_->mainContext);
    if (!listener->open(host, port, err))
        return false;
    d_->listeners.push_back(std::move(listener));
    d_->watchSignals();
    return true;
}

bool HttpApp::addTlsListener(const QString& host, quint16 port, const QString& certificateChainFile,
                             const QString& privateKeyFile, const QString& caFile, QString* err) {
    if (d_->started.load()) {
        if (err)
            *err = QStringLiteral("listeners are added before the server runs");
        return false;
    }
    auto context = detail::makeServerTlsContext(certificateChainFile, privateKeyFile, caFile, err);
    if (!context)
        return false;
    auto listener = std::make_unique<detail::Listener>(d_->mainContext);
    if (!listener->open(host, port, err))
        return false;
    listener->setTls(std::move(context));
    d_->listeners.push_back(std::move(listener));
    d_->watchSignals();
    return true;
}

quint16 HttpApp::listenerPort(std::size_t index) const {
    return index < d_->listeners.size() ? d_->listeners[index]->port() : 0;
}

std::size_t HttpApp::listenerCount() const { return d_->listeners.size(); }

bool HttpApp::registerHandler(const QString& pathOrPattern, HttpHandler handler,
                              const std::vector<HttpMethod>& methods, QString* err) {
    if (d_->started.load()) {
        if (err)
            *err = QStringLiteral("routes are registered before the server runs: %1").arg(pathOrPattern);
        return false;
    }
    return d_->shared.router.add(pathOrPattern, std::move(handler), methods, err);
}

void HttpApp::setExchangeObserver(ExchangeObserver* observer) {
    if (d_->started.load()) {
        qWarning("HTTP exchange observer set after the server started; ignored");
        return;
    }
    d_->shared.observer = observer;
}

void HttpApp::addPreRoutingHook(std::function<void(HttpRequest&)> hook) {
    if (d_->started.load()) {
        qWarning("HTTP pre-routing hook added after the server started; ignored");
        return;
    }
    if (hook)
        d_->shared.hooks.push_back(std::move(hook));
}

std::size_t HttpApp::openConnectionCount() const { return d_->shared.openConnections.load(); }

std::uint64_t HttpApp::bytesReadCount() const { return d_->shared.bytesRead.load(); }

void HttpApp::setShutdownDrainTime(std::chrono::milliseconds limit) {
    d_->drainTime = std::max(limit, std::chrono::milliseconds(0));
}

void HttpApp::stop() {
    Impl* d = d_.get();
    detail::asio::post(d->mainContext, [d] { d->beginStop(); });
}

int HttpApp::run() {
    namespace asio = detail::asio;
    Impl& d = *d_;
    if (d.started.exchange(true)) {
        qWarning("HttpApp::run called more than once");
        return 1;
    }
    if (d.listeners.empty()) {
        qCritical("HTTP server has no listener");
        return 1;
    }
    if (d.shared.memoryBodyLimit < d.shared.bodyLimit)
        qWarning("HTTP request bodies are kept in memory up to the body limit (%lld bytes)", d.shared.bodyLimit);

    if (d.shared.admission.total() == 0 || d.shared.admission.perPeer() == 0) {
        std::size_t total = d.shared.admission.total();
        if (total == 0) {
            rlimit files{};
            std::size_t limit = 1024;
            if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
                limit = std::size_t(files.rlim_cur);
            const std::size_t reserve = std::max<std::size_t>(64, limit / 4);
            total = limit > reserve + 16 ? limit - reserve : 16;
        }
        std::size_t perPeer = d.shared.admission.perPeer();
        if (perPeer == 0)
            perPeer = std::max<std::size_t>(1, total * 3 / 4);
        d.shared.admission.setLimits(total, perPeer);
    }
    qInfo("HTTP connection cap %zu, %zu per peer address", d.shared.admission.total(), d.shared.admission.perPeer());

    for (int i = 0; i < d.threads; ++i)
        d.loops.push_back(std::make_unique<detail::IoLoop>(i));

    d.watchSignals();
    d.mainWork.emplace(asio::make_work_guard(d.mainContext));

    for (auto& loop : d.loops) {
        detail::IoLoop* l = loop.get();
        l->thread = std::thread([l] {
            auto work = asio::make_work_guard(l->ioc);
            while (true) {
                try {
                    l->ioc.run();
                    break;
                } catch (const std::exception& e) {
                    qCritical("HTTP I/O thread %d: unexpected exception: %s", l->index, e.what());
                }
            }
        });
        // Named from here, so the name is in place before the first connection is accepted.
        const std::string name = "http-io-" + std::to_string(l->index);
        pthread_setname_np(l->thread.native_handle(), name.substr(0, 15).c_str());
    }
    for (auto& listener : d.listeners) {
        listener->start(d.shared, [&d]() -> detail::IoLoop& { return *d.loops[d.nextLoop++ % d.loops.size()]; });
    }

    while (true) {
        try {
            d.mainContext.run();
            break;
        } catch (const std::exception& e) {
            qCritical("HTTP acceptor loop: unexpected exception: %s", e.what());
        }
    }

    // Close what the drain left on each loop's own thread (stream bodies get their final call there), then stop the
    // loops. Closing the gates first makes replies that arrive later drop instead of touching a stopped loop.
    std::size_t cut = 0;
    for (auto& loop : d.loops) {
        std::promise<std::size_t> closed;
        auto done = closed.get_future();
        detail::IoLoop* l = loop.get();
        asio::post(l->ioc, [l, &closed] { closed.set_value(detail::closeAllConnections(*l)); });
        cut += done.get();
    }
    switch (d.drainEnd) {
    case Impl::DrainEnd::Drained: qInfo("HTTP server drained: every request in flight finished"); break;
    case Impl::DrainEnd::Bound:
        qInfo("HTTP server drain ended at its bound of %lld ms; requests cut: %zu",
              static_cast<long long>(d.drainTime.count()), cut);
        break;
    case Impl::DrainEnd::Signal: qInfo("HTTP server drain cut short by a second signal; requests cut: %zu", cut); break;
    case Impl::DrainEnd::None: break;
    }
    for (auto& loop : d.loops) {
        loop->gate->close();
        loop->ioc.stop();
    }
    for (auto& loop : d.loops) {
        if (loop->thread.joinable())
            loop->thread.join();
    }
    // The bodies closed above get their final calls on their stream lanes; those release what the bodies held.
    detail::waitForStreamLanes(std::chrono::seconds(10));
    d.drainTimer.reset();
    // The process's own handling comes back: the orderly stop after run() is not to be held up by a signal.
    d.signals.reset();
    return 0;
}

}  // namespace zhttp
