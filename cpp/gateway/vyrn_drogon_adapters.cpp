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
    return vyrnDrogonClientIp(vyrnDrogonRequestInput(request));
}

VyrnHttpRequestMeta vyrnDrogonRequestMeta(const zhttp::HttpRequest& request)
{
    return vyrnDrogonRequestMeta(vyrnDrogonRequestInput(request));
}

VyrnNodeClientIdentity vyrnDrogonNodeClientIdentity(const zhttp::HttpRequest& request)
{
    return vyrnDrogonNodeClientIdentity(vyrnDrogonRequestInput(request));
}

VyrnHttpRequest vyrnDrogonHttpRequest(const zhttp::HttpRequest& request)
{
    return vyrnDrogonHttpRequest(vyrnDrogonRequestInput(request));
}

QJsonObject vyrnDrogonParseRequiredJsonBody(const zhttp::HttpRequest& request, QString* error)
{
    return vyrnDrogonParseRequiredJsonBody(vyrnDrogonRequestInput(request), error);
}

QJsonObject vyrnDrogonParseJsonBodyLenient(const zhttp::HttpRequest& request)
{
    return vyrnDrogonParseJsonBodyLenient(vyrnDrogonRequestInput(request));
}

QJsonObject vyrnDrogonRequestJson(const zhttp::HttpRequest& request, QString* error)
{
    return vyrnDrogonRequestJson(vyrnDrogonRequestInput(request), error);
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
