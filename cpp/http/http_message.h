// Request, response and reply callback of the server's own HTTP layer.
// These types are all that handlers see of the transport: no Boost, no socket, no parser state.
// A request is shared (a handler may keep it past its return); a reply callback is used exactly once.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QString>
#include <QVariant>

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace zhttp {

namespace detail {
struct ReplyState;
struct ConnectionRef;
}  // namespace detail

enum class HttpMethod : unsigned {
    Get = 1u << 0,
    Head = 1u << 1,
    Post = 1u << 2,
    Put = 1u << 3,
    Delete = 1u << 4,
    Patch = 1u << 5,
    Options = 1u << 6,
};

// Upper-case method name ("GET"), or an empty array for a value outside the enum.
QByteArray httpMethodName(HttpMethod method);

using HttpHeaderList = std::vector<std::pair<QByteArray, QByteArray>>;

// Weak handle on one connection. Any thread may ask it to close the connection; the close is carried out on the
// connection's own I/O thread, and does nothing when the connection is already gone.
class HttpConnectionHandle {
public:
    HttpConnectionHandle() = default;
    explicit HttpConnectionHandle(std::shared_ptr<detail::ConnectionRef> ref);
    void close() const;
    bool isValid() const { return ref_ != nullptr; }

private:
    std::shared_ptr<detail::ConnectionRef> ref_;
};

class HttpRequest {
public:
    // Method name as received, e.g. "GET"; HEAD requests keep "HEAD" even when a GET route serves them.
    const QByteArray& method() const { return method_; }
    // Percent-decoded path without the query ("+" is not a space here).
    const QByteArray& path() const { return path_; }
    QString pathText() const { return QString::fromUtf8(path_); }
    // The raw query string after "?", not decoded; empty when there is none.
    const QByteArray& query() const { return query_; }
    // 10 for HTTP/1.0, 11 for HTTP/1.1.
    int version() const { return version_; }

    // First value of the header, name compared without regard to case; empty when absent.
    QByteArray header(QByteArrayView name) const;
    bool hasHeader(QByteArrayView name) const;
    const HttpHeaderList& headers() const { return headers_; }
    // The raw Cookie header text (several Cookie lines joined with "; ").
    QByteArray cookieHeader() const;

    const QByteArray& body() const { return body_; }

    // Values of the {name} segments of the route pattern that matched.
    QByteArray pathParameter(QByteArrayView name) const;
    const HttpHeaderList& pathParameters() const { return pathParameters_; }

    // Peer and local address; an IPv4-mapped IPv6 address is given in dotted IPv4 form.
    const QString& peerAddress() const { return peerAddress_; }
    quint16 peerPort() const { return peerPort_; }
    const QString& localAddress() const { return localAddress_; }
    quint16 localPort() const { return localPort_; }
    bool isTls() const { return tls_; }
    // SHA-256 of the verified client certificate, upper-case hex byte pairs joined by ":"; empty without one.
    const QString& peerCertificateFingerprint() const { return peerFingerprint_; }

    // Per-request values set by pre-routing hooks or handlers.
    void setAttribute(const QString& key, const QVariant& value) { attributes_.insert(key, value); }
    QVariant attribute(const QString& key) const { return attributes_.value(key); }
    bool hasAttribute(const QString& key) const { return attributes_.contains(key); }

    HttpConnectionHandle connection() const { return connection_; }

    // Building a request by hand is for the transport and for tests of code that takes a request.
    struct Parts {
        QByteArray method = "GET";
        QByteArray path = "/";
        QByteArray query;
        int version = 11;
        HttpHeaderList headers;
        QByteArray body;
        QString peerAddress;
        quint16 peerPort = 0;
        QString localAddress;
        quint16 localPort = 0;
        bool tls = false;
        QString peerFingerprint;
    };
    explicit HttpRequest(Parts parts, HttpConnectionHandle connection = {});
    void setPathParameters(HttpHeaderList params) { pathParameters_ = std::move(params); }

private:
    QByteArray method_;
    QByteArray path_;
    QByteArray query_;
    int version_ = 11;
    HttpHeaderList headers_;
    QByteArray body_;
    HttpHeaderList pathParameters_;
    QString peerAddress_;
    quint16 peerPort_ = 0;
    QString localAddress_;
    quint16 localPort_ = 0;
    bool tls_ = false;
    QString peerFingerprint_;
    QHash<QString, QVariant> attributes_;
    HttpConnectionHandle connection_;
};

using HttpRequestPtr = std::shared_ptr<HttpRequest>;

// Body source of a streamed response: fills at most `capacity` bytes and returns the count; 0 ends the body.
// After the body ends, or when the connection closes or aborts first, it is called once more with a null buffer.
// Runs on one stream thread of the HTTP layer (never an I/O thread), one call at a time, final call included.
using HttpStreamReader = std::function<std::size_t(char* buffer, std::size_t capacity)>;

class HttpResponse {
public:
    explicit HttpResponse(int status = 200) : status_(status) {}

    int status() const { return status_; }
    void setStatus(int status) { status_ = status; }

    const QByteArray& contentType() const { return contentType_; }
    void setContentType(const QByteArray& contentType) { contentType_ = contentType; }

    const QByteArray& body() const { return body_; }
    void setBody(QByteArray body) { body_ = std::move(body); }

    // Headers are sent in the order added; a name may repeat. A "Content-Length" header fixes the length of a
    // streamed body and of a HEAD answer; "Content-Type" given here wins over setContentType.
    void addHeader(const QByteArray& name, const QByteArray& value) { headers_.emplace_back(name, value); }
    // Replaces every header of that name (compared without regard to case).
    void setHeader(const QByteArray& name, const QByteArray& value);
    QByteArray header(QByteArrayView name) const;
    const HttpHeaderList& headers() const { return headers_; }

    bool closeConnection() const { return close_; }
    void setCloseConnection(bool close) { close_ = close; }

    // Streamed body (replaces the byte body). The connection is closed after a streamed response.
    void setStreamBody(HttpStreamReader reader) { stream_ = std::move(reader); }
    const HttpStreamReader& streamReader() const { return stream_; }
    bool isStream() const { return static_cast<bool>(stream_); }

    // Download name: sends "Content-Disposition: attachment" with the name unless the response carries its own
    // Content-Disposition header, and picks the content type from the name's extension when none is set.
    void setAttachmentName(const QString& fileName) { attachmentName_ = fileName; }
    const QString& attachmentName() const { return attachmentName_; }

private:
    int status_ = 200;
    QByteArray contentType_;
    QByteArray body_;
    HttpHeaderList headers_;
    bool close_ = false;
    HttpStreamReader stream_;
    QString attachmentName_;
};

// Content type for a file name's extension ("report.pdf" -> "application/pdf"); "application/octet-stream" when
// the extension is unknown.
QByteArray contentTypeForFileName(const QString& fileName);

// The download name of an answer, in the two forms a Content-Disposition header carries. Control characters and the
// invisible and bidirectional marks are left out of both (an older stored name may hold them, and an override would
// let a name show an extension it does not have).
// The name as RFC 8187 attribute characters: every other UTF-8 byte as "%" and two upper-case hex digits.
QByteArray attachmentNameEncoded(const QString& fileName);
// The plain ASCII stand-in for clients that do not read filename*: printable ASCII without the double quote,
// backslash, '%' or ';' (any other character becomes "_", a run of them one "_", accents dropped first), at most 150
// bytes with a short extension kept, "download" (and the extension) when nothing readable is left.
QByteArray attachmentNameAscii(const QString& fileName);
// "attachment; filename=\"<ascii>\"; filename*=UTF-8''<encoded>".
QByteArray attachmentDisposition(const QString& fileName);

// Delivers the one response of a request. Move-only; may be called from any thread, exactly once: a second call
// is ignored with a warning. The write happens on the connection's own thread; a response for a connection that
// has gone away is dropped. A callback that is destroyed without having been called answers 500.
class ReplyCallback {
public:
    ReplyCallback() = default;
    explicit ReplyCallback(std::shared_ptr<detail::ReplyState> state);
    ReplyCallback(ReplyCallback&& other) noexcept = default;
    ReplyCallback& operator=(ReplyCallback&& other) noexcept = default;
    ReplyCallback(const ReplyCallback&) = delete;
    ReplyCallback& operator=(const ReplyCallback&) = delete;
    ~ReplyCallback() = default;

    void operator()(HttpResponse response);
    // True while this callback can still deliver a response.
    bool pending() const;

private:
    std::shared_ptr<detail::ReplyState> state_;
};

using HttpHandler = std::function<void(const HttpRequestPtr& request, ReplyCallback&& reply)>;

}  // namespace zhttp
