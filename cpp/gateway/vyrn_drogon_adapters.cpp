#include "gateway/vyrn_drogon_adapters.h"

#include "gateway/vyrn_drogon_envelope.h"

VyrnDrogonRequestInput vyrnDrogonRequestInput(const zhttp::HttpRequest& request)
{
    VyrnDrogonRequestInput input;
    input.method = QString::fromLatin1(request.method());
    input.path = request.pathText();
    input.query = request.query();
    input.headers.reserve(qsizetype(request.headers().size()));
    // Several Cookie lines count as one header, as the layer joins them.
    bool cookieSeen = false;
    for (const auto& [name, value] : request.headers()) {
        if (name.compare("Cookie", Qt::CaseInsensitive) == 0) {
            if (!cookieSeen)
                input.headers.append({name, request.cookieHeader()});
            cookieSeen = true;
            continue;
        }
        input.headers.append({name, value});
    }
    input.peerAddress = request.peerAddress();
    input.tlsPeerFingerprint = request.peerCertificateFingerprint();
    input.body = request.body();
    return input;
}

namespace
{

// The input one neutral reader needs: the named headers only (the first line of each, every Cookie line joined as
// the layer joins them), the body, query, peer and TLS identity as they are, and the path and method when asked.
// What it leaves out a reader never looks at, so no list of every header and no text conversion is made per call.
VyrnDrogonRequestInput inputWith(const zhttp::HttpRequest& request, std::initializer_list<const char*> names,
                                 bool pathAndMethod)
{
    VyrnDrogonRequestInput input;
    if (pathAndMethod) {
        input.method = QString::fromLatin1(request.method());
        input.path = request.pathText();
    }
    input.query = request.query();
    input.headers.reserve(qsizetype(names.size()));
    for (const char* name : names) {
        if (!request.hasHeader(name))
            continue;
        const QByteArray value = qstricmp(name, "Cookie") == 0 ? request.cookieHeader() : request.header(name);
        input.headers.append({QByteArray(name), value});
    }
    input.peerAddress = request.peerAddress();
    input.tlsPeerFingerprint = request.peerCertificateFingerprint();
    input.body = request.body();
    return input;
}

}  // namespace

QByteArray vyrnDrogonHeaderBytes(const zhttp::HttpRequest& request, const QByteArray& name)
{
    // The layer's lookup already ignores case, which covers the lower-case retry of the neutral reader.
    return request.header(name);
}

QString vyrnDrogonHeaderText(const zhttp::HttpRequest& request, const QByteArray& name)
{
    return QString::fromUtf8(request.header(name));
}

QString vyrnDrogonClientIp(const zhttp::HttpRequest& request)
{
    return vyrnDrogonClientIp(inputWith(request, {"X-Real-IP"}, false));
}

VyrnHttpRequestMeta vyrnDrogonRequestMeta(const zhttp::HttpRequest& request)
{
    return vyrnDrogonRequestMeta(inputWith(
        request, {"X-Original-Method", "X-Original-URI", "Authorization", "X-Real-IP", "X-Vyr-Request-Identity"},
        true));
}

VyrnNodeClientIdentity vyrnDrogonNodeClientIdentity(const zhttp::HttpRequest& request)
{
    return vyrnDrogonNodeClientIdentity(inputWith(request,
                                                  {"X-Vyr-Node-Client-Subject", "X-Vyr-Node-Client-Verify",
                                                   "X-Vyr-Node-Client-Fingerprint", "X-Vyr-Node-Client-Certificate"},
                                                  false));
}

VyrnHttpRequest vyrnDrogonHttpRequest(const zhttp::HttpRequest& request)
{
    return vyrnDrogonHttpRequest(vyrnDrogonRequestInput(request));
}

QJsonObject vyrnDrogonParseRequiredJsonBody(const zhttp::HttpRequest& request, QString* error)
{
    return vyrnDrogonParseRequiredJsonBody(inputWith(request, {}, false), error);
}

QJsonObject vyrnDrogonParseJsonBodyLenient(const zhttp::HttpRequest& request)
{
    return vyrnDrogonParseJsonBodyLenient(inputWith(request, {}, false));
}

QJsonObject vyrnDrogonRequestJson(const zhttp::HttpRequest& request, QString* error)
{
    return vyrnDrogonRequestJson(inputWith(request, {}, false), error);
}

QUrlQuery requestUrlQuery(const zhttp::HttpRequest& request)
{
    QString raw = QString::fromUtf8(request.query());
    raw.replace(QLatin1Char('+'), QLatin1String("%20"));
    QUrlQuery query;
    query.setQuery(raw);
    return query;
}

zhttp::HttpResponse vyrnDrogonToResponse(const VyrnHttpResponse& response)
{
    zhttp::HttpResponse out(response.status);
    if (!response.contentType.isEmpty())
        out.setContentType(response.contentType.toUtf8());
    out.setBody(response.body);
    for (const auto& [name, value] : vyrnDrogonResponseHeaders(response))
        out.addHeader(name, value);
    return out;
}
