/*
 * Measures the HTTP exchanges of a server per route group through one process-wide observer,
 * created on first installation. The constructor fixes the list of groups and sets up each group's
 * latency and byte series, so a group is known by its index from then on. routeTag() turns a
 * registered path into that index, and finished() receives it back in the exchange facts and uses
 * it to pick the counters. started() raises the in-flight gauge and finished() lowers it, so the
 * gauge is right only if the two calls come in pairs.
 */
#include "gateway/vyrn_http_metrics.h"

#include "core/vyrn_drogon_api_declarations.h"
#include "core/vyrn_metrics.h"
#include "http/http_app.h"

#include <QHash>
#include <QStringList>

#include <array>
#include <atomic>
#include <mutex>

namespace
{

constexpr std::array<const char*, 8> kMethods{"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "other"};
constexpr std::array<const char*, 5> kClasses{"1xx", "2xx", "3xx", "4xx", "5xx"};

std::size_t methodIndex(const QByteArray& method)
{
    // Stops before the last entry, which is the fallback and not a method to match. The comparison
    // is case-sensitive, so "get" counts as "other" (index 7).
    for (std::size_t i = 0; i + 1 < kMethods.size(); ++i) {
        if (method == kMethods[i])
            return i;
    }
    return kMethods.size() - 1;
}

std::size_t classIndex(int status)
{
    // 404 gives 4 - 1 = 3, "4xx". Values outside the range are clamped: 0 gives -1 and counts as
    // "1xx", 700 gives 6 and counts as "5xx".
    const int c = status / 100 - 1;
    return c < 0 ? 0 : (c > 4 ? 4 : std::size_t(c));
}

// Every group known up front, so a tag is an index and the counters of a group are found without a lookup.
class HttpMetrics final : public zhttp::ExchangeObserver {
public:
    HttpMetrics()
    {
        // "unrouted" must stay first, because finished() files exchanges without a usable tag
        // under index 0.
        groups_ << QStringLiteral("unrouted") << QStringLiteral("health") << QStringLiteral("other");
        for (const VyrnApiDeclaration& row : vyrnApiDeclarations()) {
            const QString group = groupOfOwner(row.owner);
            if (!groups_.contains(group))
                groups_ << group;
        }
        // Built at its final size, since the atomics in GroupSlots make it neither copyable nor
        // movable and the vector could not grow later.
        slots_ = std::vector<GroupSlots>(groups_.size());
        for (int i = 0; i < groups_.size(); ++i) {
            const QByteArray name = groups_.at(i).toUtf8();
            GroupSlots& g = slots_[std::size_t(i)];
            g.name = name;
            g.latency = vyrnMetricHistogram("zulvas_http_request_duration_seconds",
                                            "Time from routing to the answer, by route group.",
                                            vyrnMetricSecondsBuckets(), {{"group", name.constData()}});
            g.bytesIn = vyrnMetricCounter("zulvas_http_request_body_bytes_total", "Request body bytes received.",
                                          {{"group", name.constData()}});
            g.bytesOut = vyrnMetricCounter("zulvas_http_response_body_bytes_total",
                                           "Response body bytes handed to the transport (streamed bodies "
                                           "are counted by the download families).",
                                           {{"group", name.constData()}});
        }
        inFlight_ = vyrnMetricGauge("zulvas_http_requests_in_flight", "Requests routed and not yet answered.");
    }

    static QString groupOfOwner(const char* owner)
    {
        const QString text = QString::fromUtf8(owner);
        if (text.startsWith(QLatin1String("nginx:")))
            return QStringLiteral("nginx");
        // An owner "A::b" gives "A"; one without "::" is its own group.
        const qsizetype sep = text.indexOf(QLatin1String("::"));
        return sep < 0 ? text : text.left(sep);
    }

    QString groupOf(const QByteArray& path) const
    {
        // Tested before the declarations, so these paths count as health even if they are
        // declared.
        if (path == "/" || path == "/health" || path == "/api/health")
            return QStringLiteral("health");
        const VyrnApiDeclaration* row = findApiDeclaration(path);
        return row ? groupOfOwner(row->owner) : QStringLiteral("other");
    }

    int routeTag(const QByteArray& registeredPath) override
    {
        // A group absent from the list would give -1, which finished() counts as "unrouted".
        return int(groups_.indexOf(groupOf(registeredPath)));
    }

    void started() override { inFlight_.add(); }

    void finished(const zhttp::ExchangeFacts& facts) override
    {
        inFlight_.sub();
        const std::size_t group = facts.routeTag < 0 ? 0 : std::size_t(facts.routeTag);
        GroupSlots& g = slots_[group < slots_.size() ? group : 0];
        requestCounter(g, methodIndex(facts.method), classIndex(facts.status)).add();
        g.latency.observe(std::chrono::duration<double>(facts.elapsed).count());
        if (facts.bytesIn > 0)
            g.bytesIn.add(double(facts.bytesIn));
        if (facts.bytesOut > 0)
            g.bytesOut.add(double(facts.bytesOut));
    }

private:
    struct GroupSlots {
        // Kept because requestCounter() needs the label again when it resolves a counter later.
        QByteArray name;
        VyrnHistogram latency;
        VyrnCounter bytesIn;
        VyrnCounter bytesOut;
        // Resolved on first use, so a group shows only the methods and classes it has answered.
        std::array<std::atomic<bool>, kMethods.size() * kClasses.size()> resolved{};
        std::array<VyrnCounter, kMethods.size() * kClasses.size()> requests{};
    };

    VyrnCounter requestCounter(GroupSlots& g, std::size_t method, std::size_t cls)
    {
        // One row of five classes per method: POST (2) with 4xx (3) is 2 * 5 + 3 = 13.
        const std::size_t i = method * kClasses.size() + cls;
        // The acquire pairs with the release store below, so a thread that sees true also sees the
        // finished counter and skips the lock.
        if (!g.resolved[i].load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> lock(resolveMutex_);
            // Checked again under the lock, as another thread may have resolved the slot in the
            // meantime.
            if (!g.resolved[i].load(std::memory_order_relaxed)) {
                g.requests[i] = vyrnMetricCounter(
                    "zulvas_http_requests_total", "Requests answered, by route group, method and status class.",
                    {{"group", g.name.constData()}, {"method", kMethods[method]}, {"status_class", kClasses[cls]}});
                g.resolved[i].store(true, std::memory_order_release);
            }
        }
        return g.requests[i];
    }

    QStringList groups_;
    std::vector<GroupSlots> slots_;
    VyrnGauge inFlight_;
    std::mutex resolveMutex_;
};

HttpMetrics& httpMetrics()
{
    static HttpMetrics* metrics = new HttpMetrics; // outlives every server and request
    return *metrics;
}

} // namespace

// Every app given here shares the same observer, so their figures add up in the same series.
void vyrnInstallHttpMetrics(zhttp::HttpApp& app)
{
    app.setExchangeObserver(&httpMetrics());
}
