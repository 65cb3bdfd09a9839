// Route table and dispatch: exact, case-sensitive matching on the decoded path, {name} segment patterns, and the
// layer's own 404/405/OPTIONS answers. No Asio or Beast here.
#include "http/http_app.h"
#include "http/http_internal.h"

#include <QHash>
#include <QtDebug>

#include <exception>

namespace zhttp::detail {

namespace {

// Maps a decoded path and a method name to a handler, and answers by itself when there is none.
// Router::add fills a hash of exact paths and a list of patterns; Router::match asks the hash
// first, then the list. dispatchRequest runs the hooks, matches, tells the observer, and then
// either replies or moves the reply into the handler. routeAccepts takes the same route and method
// decision from a path and method alone, without hooks or handler. Methods are kept as a bit mask,
// and the order of this array is the order of names in an Allow header.
constexpr HttpMethod kAllMethods[] = {HttpMethod::Get,    HttpMethod::Head,  HttpMethod::Post,   HttpMethod::Put,
                                      HttpMethod::Delete, HttpMethod::Patch, HttpMethod::Options};

bool isParameterSegment(const QByteArray& segment) {
    return segment.size() >= 2 && segment.startsWith('{') && segment.endsWith('}');
}

// Segments after the leading "/"; "/a//b/" gives "a", "", "b", "".
std::vector<QByteArray> splitSegments(const QByteArray& path) {
    std::vector<QByteArray> out;
    // Starting at 1 skips the leading "/", which callers have checked for; "/" alone gives one
    // empty segment.
    qsizetype start = 1;
    while (true) {
        const qsizetype slash = path.indexOf('/', start);
        if (slash < 0) {
            out.push_back(path.mid(start));
            break;
        }
        out.push_back(path.mid(start, slash - start));
        start = slash + 1;
    }
    return out;
}

// Runs after the hooks, so their time is not in the measured span. A request without a route is
// still counted, with tag -1. The tag is asked for once and then cached in the route, which is why
// an otherwise const route has an atomic member that changes.
void observe(ExchangeObserver* observer, const Route* route, const HttpRequest& request, ReplyState& state) {
    int tag = -1;
    if (route) {
        tag = route->observerTag.load(std::memory_order_acquire);
        if (tag == Route::kUntagged) {
            // Two first requests may both ask; the observer gives the same tag for the same path.
            tag = observer->routeTag(route->path);
            route->observerTag.store(tag, std::memory_order_release);
        }
    }
    state.facts.routeTag = tag;
    state.facts.method = request.method();
    state.facts.bytesIn = request.body().size();
    state.started = std::chrono::steady_clock::now();
    state.observer = observer;
    observer->started();
}

// Used only when the route itself was registered for OPTIONS. Both method headers carry the same
// list, and the requested header names are returned as they came.
HttpResponse builtInOptionsReply(const Route& route, const HttpRequest& request) {
    HttpResponse r(200);
    r.setContentType("text/plain");
    const QByteArray allow = allowHeaderValue(route.methods);
    r.addHeader("Allow", allow);
    const QByteArray origin = request.header("Origin");
    r.addHeader("Access-Control-Allow-Origin", origin.isEmpty() ? QByteArray("*") : origin);
    r.addHeader("Access-Control-Allow-Methods", allow);
    const QByteArray wanted = request.header("Access-Control-Request-Headers");
    if (!wanted.isEmpty())
        r.addHeader("Access-Control-Allow-Headers", wanted);
    return r;
}

}  // namespace

// The comparison is case-sensitive, so "get" gives 0 just as an unknown name does; dispatchRequest
// then finds no handler and answers 405.
unsigned methodBit(QByteArrayView method) {
    for (HttpMethod m : kAllMethods) {
        if (method == httpMethodName(m))
            return unsigned(m);
    }
    return 0;
}

QByteArray allowHeaderValue(unsigned methods) {
    // A GET handler also serves HEAD, so HEAD is listed with it: GET and POST (1 | 4 = 5) become 7
    // and give "GET, HEAD, POST".
    if (methods & unsigned(HttpMethod::Get))
        methods |= unsigned(HttpMethod::Head);
    QByteArray out;
    for (HttpMethod m : kAllMethods) {
        if (!(methods & unsigned(m)))
            continue;
        if (!out.isEmpty())
            out.append(", ");
        out.append(httpMethodName(m));
    }
    return out;
}

// The pointer leads into the route's own handler list, so adding a handler to that route may
// invalidate it. There is no HEAD to GET fallback here; dispatchRequest does that.
const HttpHandler* Route::handlerFor(HttpMethod method) const {
    for (const auto& [m, h] : handlers) {
        if (m == method)
            return &h;
    }
    return nullptr;
}

// Compares the text as registered, so "/a/{x}" and "/a/{y}" are two routes. Both match the same
// requests, and the one added first wins in match().
Route* Router::findExisting(const QByteArray& path) const {
    for (const auto* list : {&exact_, &patterns_}) {
        for (const auto& r : *list) {
            if (r->path == path)
                return r.get();
        }
    }
    return nullptr;
}

// Every check comes before the first change, so a false return leaves the table as it was.
// Registering a known path again with other methods extends the existing route.
bool Router::add(const QString& pathOrPattern, HttpHandler handler, const std::vector<HttpMethod>& methods,
                 QString* err) {
    const QByteArray path = pathOrPattern.toUtf8();
    auto fail = [&](const QString& text) {
        if (err)
            *err = text;
        return false;
    };
    if (!path.startsWith('/'))
        return fail(QStringLiteral("route path must start with \"/\": %1").arg(pathOrPattern));
    if (methods.empty())
        return fail(QStringLiteral("route without methods: %1").arg(pathOrPattern));
    if (!handler)
        return fail(QStringLiteral("route without handler: %1").arg(pathOrPattern));

    // A single brace is enough to count as a pattern, so that "/a/x{id}" reaches the segment check
    // and is refused instead of becoming an exact path.
    const bool pattern = path.contains('{') || path.contains('}');
    std::vector<QByteArray> segments;
    if (pattern) {
        segments = splitSegments(path);
        for (const QByteArray& s : segments) {
            if ((s.contains('{') || s.contains('}')) && !isParameterSegment(s))
                return fail(QStringLiteral("route pattern segment must be a whole {name}: %1").arg(pathOrPattern));
        }
    }

    Route* route = findExisting(path);
    // A separate pass before any insertion: if GET is free but POST is taken, GET must not be left
    // registered.
    for (HttpMethod m : methods) {
        if (route && (route->methods & unsigned(m)))
            return fail(QStringLiteral("route already registered path=%1 method=%2")
                            .arg(pathOrPattern, QString::fromLatin1(httpMethodName(m))));
    }
    if (!route) {
        auto fresh = std::make_unique<Route>();
        fresh->path = path;
        fresh->pattern = pattern;
        fresh->segments = std::move(segments);
        // The index holds this raw pointer while the list owns the route through a unique_ptr.
        // Growth of the list moves the owners, not the routes, so the pointer stays good.
        route = fresh.get();
        if (!pattern)
            exactIndex_.insert(path, route);
        (pattern ? patterns_ : exact_).push_back(std::move(fresh));
    }
    for (HttpMethod m : methods) {
        if (route->methods & unsigned(m))
            continue;  // listed twice in one call
        route->methods |= unsigned(m);
        route->handlers.emplace_back(m, handler);
    }
    return true;
}

// An exact path beats a pattern whatever the order of registration; among patterns the first added
// wins. params is written only on a pattern match.
const Route* Router::match(const QByteArray& path, HttpHeaderList* params) const {
    if (Route* exact = exactIndex_.value(path, nullptr))
        return exact;
    if (patterns_.empty() || !path.startsWith('/'))
        return nullptr;
    const std::vector<QByteArray> segments = splitSegments(path);
    for (const auto& r : patterns_) {
        if (r->segments.size() != segments.size())
            continue;
        bool ok = true;
        // Only literal segments are compared. A parameter takes any text, even none: "/x/" matches
        // "/x/{id}" with an empty id.
        for (size_t i = 0; i < segments.size() && ok; ++i) {
            if (!isParameterSegment(r->segments[i]))
                ok = r->segments[i] == segments[i];
        }
        if (!ok)
            continue;
        if (params) {
            params->clear();
            for (size_t i = 0; i < segments.size(); ++i) {
                // Strips the braces: "{id}" has size 4, and mid(1, 2) gives "id".
                if (isParameterSegment(r->segments[i]))
                    params->emplace_back(r->segments[i].mid(1, r->segments[i].size() - 2), segments[i]);
            }
        }
        return r.get();
    }
    return nullptr;
}

// refusal is written only when the result is false, and must not be null then.
bool routeAccepts(const ServerShared& server, const QByteArray& path, QByteArrayView method, HttpResponse* refusal) {
    const Route* route = server.router.match(path, nullptr);
    if (!route) {
        const bool api = path.startsWith("/api/v2/") || path.startsWith("/api/public/v2/");
        *refusal = jsonErrorResponse(404, api ? "api_not_declared" : "not_found");
        return false;
    }
    unsigned bit = methodBit(method);
    // HEAD is accepted by either bit: 2 | 1 = 3, so a route with only GET (1) passes.
    if (bit == unsigned(HttpMethod::Head))
        bit |= unsigned(HttpMethod::Get);
    if (route->methods & bit)
        return true;
    *refusal = jsonErrorResponse(405, "method_not_allowed");
    refusal->addHeader("Allow", allowHeaderValue(route->methods));
    return false;
}

void dispatchRequest(const ServerShared& server, const HttpRequestPtr& request, ReplyCallback&& reply,
                     const std::shared_ptr<ReplyState>& state) {
    try {
        // Hooks run before matching, so they also see requests that end in 404, and the attributes
        // they set are there for the OPTIONS check and the handler. A hook that throws leads to
        // the 500 answer below.
        for (const auto& hook : server.hooks)
            hook(*request);

        HttpHeaderList params;
        const Route* route = server.router.match(request->path(), &params);
        if (server.observer)
            observe(server.observer, route, *request, *state);
        if (!route) {
            const QByteArray& p = request->path();
            const bool api = p.startsWith("/api/v2/") || p.startsWith("/api/public/v2/");
            reply(jsonErrorResponse(404, api ? "api_not_declared" : "not_found"));
            return;
        }
        request->setPathParameters(std::move(params));

        const unsigned bit = methodBit(request->method());
        const HttpHandler* handler = nullptr;
        // With the custom CORS attribute set, OPTIONS goes to the route's own handler. A route
        // without OPTIONS falls through to the 405.
        if (bit == unsigned(HttpMethod::Options) && (route->methods & bit) &&
            !request->attribute(QString::fromLatin1(kCustomCorsHandlingAttribute)).toBool()) {
            reply(builtInOptionsReply(*route, *request));
            return;
        }
        if (bit == unsigned(HttpMethod::Head)) {
            // A handler registered for HEAD itself goes before the GET one.
            handler = route->handlerFor(HttpMethod::Head);
            if (!handler)
                handler = route->handlerFor(HttpMethod::Get);
        } else if (bit != 0) {
            // The cast holds because a non-zero bit is exactly one enum value; for 0 the handler
            // stays null.
            handler = route->handlerFor(HttpMethod(bit));
        }
        if (!handler) {
            HttpResponse r = jsonErrorResponse(405, "method_not_allowed");
            r.addHeader("Allow", allowHeaderValue(route->methods));
            reply(std::move(r));
            return;
        }
        (*handler)(request, std::move(reply));
    } catch (const std::exception& e) {
        qWarning("HTTP handler for %s %s threw: %s", request->method().constData(), request->path().constData(),
                 e.what());
        // By now reply may have been moved into the handler, so the error answer goes through
        // state instead.
        state->deliver(jsonErrorResponse(500, "internal_error"));
    } catch (...) {
        qWarning("HTTP handler for %s %s threw a non-standard exception", request->method().constData(),
                 request->path().constData());
        state->deliver(jsonErrorResponse(500, "internal_error"));
    }
}

}  // namespace zhttp::detail
