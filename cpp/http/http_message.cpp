// Request and response values, the reply plumbing and the response serialiser. No Asio or Beast here.
#include "http/http_internal.h"
#include "http/http_kept_reply.h"

#include <QFileInfo>
#include <QtDebug>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <string>

namespace zhttp {

namespace {

// Covers HTTP messages as plain values: looking up request fields, carrying one answer from a
// handler to its connection, and turning a response into header bytes. A ReplyCallback hands the
// response to a shared ReplyState, where the first answer wins; it is reported to an observer if
// there is one, then goes into a kept slot or to the connection, directly or by a post through the
// gate. serializeResponse writes the head and settles body length and keep-alive, using the
// file-name helpers for its Content-Disposition and Content-Type lines. Header names are matched
// without regard to case.
bool sameName(QByteArrayView a, QByteArrayView b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

// An unlisted status gives an empty phrase, which HTTP allows; the caller still writes the space
// after the code.
const char* reasonPhrase(int status) {
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    default: return "";
    }
}

// RFC 7231 IMF-fixdate, formatted by hand: strftime follows LC_TIME, which Qt sets from the environment.
std::string httpDate() {
    // Kept per thread, so no lock is needed, and the text is rebuilt only when the second changes.
    thread_local std::time_t cachedSecond = 0;
    thread_local std::string cached;
    const std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        static constexpr std::array<const char*, 7> days{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        std::tm tm{};
        gmtime_r(&now, &tm);
        char buf[40];
        std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7], tm.tm_mday,
                      months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
        cached = buf;
        cachedSecond = now;
    }
    return cached;
}

// A CR or LF would end the header line early and let the rest pass as further headers; NUL is
// refused as well.
bool safeHeaderText(const QByteArray& text) {
    for (char c : text) {
        if (c == '\r' || c == '\n' || c == '\0')
            return false;
    }
    return true;
}

// The digit check comes first because toLongLong would also take a sign: "+5" and "-1" fail here,
// while " 12 " gives 12. A number too large for qint64 fails in toLongLong, and *out stays
// untouched on every failure.
bool parseLength(const QByteArray& text, qint64* out) {
    const QByteArray t = text.trimmed();
    if (t.isEmpty())
        return false;
    for (char c : t) {
        if (c < '0' || c > '9')
            return false;
    }
    bool ok = false;
    const qint64 v = t.toLongLong(&ok);
    if (!ok || v < 0)
        return false;
    *out = v;
    return true;
}

void appendHeader(std::string& head, QByteArrayView name, QByteArrayView value) {
    head.append(name.data(), size_t(name.size()));
    head.append(": ");
    head.append(value.data(), size_t(value.size()));
    head.append("\r\n");
}

}  // namespace

QByteArray httpMethodName(HttpMethod method) {
    switch (method) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Head: return "HEAD";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Put: return "PUT";
    case HttpMethod::Delete: return "DELETE";
    case HttpMethod::Patch: return "PATCH";
    case HttpMethod::Options: return "OPTIONS";
    }
    return {};
}

HttpConnectionHandle::HttpConnectionHandle(std::shared_ptr<detail::ConnectionRef> ref) : ref_(std::move(ref)) {}

// Does nothing on a handle without a connection or gate. The close itself is posted through the
// gate rather than run on the calling thread.
void HttpConnectionHandle::close() const {
    if (!ref_ || !ref_->gate)
        return;
    detail::withholdFromReplyingThread(ref_->connection);
    ref_->gate->post([weak = ref_->connection] { detail::closeOnLoop(weak); });
}

HttpRequest::HttpRequest(Parts parts, HttpConnectionHandle connection)
    : method_(std::move(parts.method)),
      path_(std::move(parts.path)),
      query_(std::move(parts.query)),
      version_(parts.version),
      headers_(std::move(parts.headers)),
      body_(std::move(parts.body)),
      peerAddress_(std::move(parts.peerAddress)),
      peerPort_(parts.peerPort),
      localAddress_(std::move(parts.localAddress)),
      localPort_(parts.localPort),
      tls_(parts.tls),
      peerFingerprint_(std::move(parts.peerFingerprint)),
      connection_(std::move(connection)) {}

// The first match wins when a header is repeated. An empty result means absent or present but
// empty; hasHeader tells the two apart.
QByteArray HttpRequest::header(QByteArrayView name) const {
    for (const auto& [n, v] : headers_) {
        if (sameName(n, name))
            return v;
    }
    return {};
}

bool HttpRequest::hasHeader(QByteArrayView name) const {
    for (const auto& h : headers_) {
        if (sameName(h.first, name))
            return true;
    }
    return false;
}

// Joins repeated Cookie headers with the separator used inside one, so "a=1" and "b=2" read as
// "a=1; b=2".
QByteArray HttpRequest::cookieHeader() const {
    QByteArray out;
    for (const auto& [n, v] : headers_) {
        if (!sameName(n, "Cookie"))
            continue;
        if (!out.isEmpty())
            out.append("; ");
        out.append(v);
    }
    return out;
}

// Names compare exactly here, case included, unlike header names.
QByteArray HttpRequest::pathParameter(QByteArrayView name) const {
    for (const auto& [n, v] : pathParameters_) {
        if (n == name)
            return v;
    }
    return {};
}

// Removes every header of that name, whatever its case, before adding, so the new one moves to the
// end of the order in which serializeResponse writes them.
void HttpResponse::setHeader(const QByteArray& name, const QByteArray& value) {
    std::erase_if(headers_, [&](const auto& h) { return sameName(h.first, name); });
    headers_.emplace_back(name, value);
}

QByteArray HttpResponse::header(QByteArrayView name) const {
    for (const auto& [n, v] : headers_) {
        if (sameName(n, name))
            return v;
    }
    return {};
}

namespace {

// What no download name shows: C0 and C1 controls, line and paragraph separators, and the invisible and
// bidirectional marks, embeddings, overrides and isolates.
bool hiddenInName(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || (c >= 0x200b && c <= 0x200f) || c == 0x2028 ||
           c == 0x2029 || (c >= 0x202a && c <= 0x202e) || (c >= 0x2060 && c <= 0x2064) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0xfeff;
}

QString shownName(const QString& fileName) {
    QString out;
    out.reserve(fileName.size());
    for (const char32_t c : fileName.toUcs4()) {
        if (!hiddenInName(c))
            out.append(QString::fromUcs4(&c, 1));
    }
    return out;
}

// Both count ASCII characters. The total includes the extension and its dot; the extension limit
// leaves the dot out.
constexpr qsizetype kMaxAsciiName = 150;
constexpr qsizetype kMaxAsciiExtension = 16;

// Quote and backslash would need escaping inside the quoted filename parameter, and some browsers
// decode percent sequences there.
bool asciiNameChar(char16_t c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '%' && c != ';';
}

}  // namespace

// Produces the filename* value from the UTF-8 bytes: letters, digits and the listed marks pass,
// and other bytes become %XX, so "é 1" gives "%C3%A9%201".
QByteArray attachmentNameEncoded(const QString& fileName) {
    static const char hex[] = "0123456789ABCDEF";
    const QByteArray utf8 = shownName(fileName).toUtf8();
    QByteArray out;
    out.reserve(utf8.size() * 3);
    for (const char ch : utf8) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // strchr also finds the terminating zero, so a zero byte has to be ruled out first.
        const bool attrChar = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                              (c != 0 && std::strchr("!#$&+-.^_`|~", c) != nullptr);
        if (attrChar) {
            out.append(ch);
        } else {
            out.append('%');
            out.append(hex[c >> 4]);
            out.append(hex[c & 15]);
        }
    }
    return out;
}

// Builds the plain name for clients that do not read filename*. "résumé.pdf" gives "resume.pdf";
// "a€€b.txt" gives "a_b.txt", with one underscore for the run; a wholly Cyrillic name with ".pdf"
// leaves just the extension and becomes "download.pdf".
QByteArray attachmentNameAscii(const QString& fileName) {
    // Accents come apart from their letters first, so "résumé" keeps its letters.
    const QString decomposed = shownName(fileName).normalized(QString::NormalizationForm_KD);
    QByteArray out;
    bool replaced = false;
    for (const QChar ch : decomposed) {
        if (ch.category() == QChar::Mark_NonSpacing)
            continue;
        if (asciiNameChar(ch.unicode())) {
            out.append(char(ch.unicode()));
            replaced = false;
        } else if (!replaced && !out.trimmed().isEmpty()) {
            // A stand-in marks a gap between readable parts, never the start of the name.
            out.append('_');
            replaced = true;
        }
    }
    out = out.trimmed();
    const auto alnum = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    };
    // The extension is what follows the last dot when it is short and readable; it survives the cut.
    QByteArray stem = out;
    QByteArray extension;
    const qsizetype dot = out.lastIndexOf('.');
    // The difference counts the dot, hence the plus one: at most 16 characters may follow it.
    // Without a letter or digit after the last dot, as in "notes...", the dots stay in the stem.
    if (dot >= 0 && out.size() - dot <= kMaxAsciiExtension + 1 &&
        std::any_of(out.cbegin() + dot, out.cend(), alnum)) {
        stem = out.left(dot);
        extension = out.mid(dot);
    }
    // Tested on the stem alone, so a bare ".pdf" gets a name too and keeps its extension.
    if (!std::any_of(stem.cbegin(), stem.cend(), alnum))
        stem = "download";
    // A stem of 200 with ".pdf" is cut to 146, which makes 150 in all. The extension is at most 17
    // long, so the length passed here cannot go negative.
    if (stem.size() + extension.size() > kMaxAsciiName)
        stem.truncate(kMaxAsciiName - extension.size());
    return stem + extension;
}

// Clients that know filename* prefer it, and others fall back on the plain form. Neither helper
// lets a quote or line break through, so the result goes into the header without a further check.
QByteArray attachmentDisposition(const QString& fileName) {
    return "attachment; filename=\"" + attachmentNameAscii(fileName) + "\"; filename*=UTF-8''" +
           attachmentNameEncoded(fileName);
}

QByteArray contentTypeForFileName(const QString& fileName) {
    static const QHash<QString, QByteArray> types{
        {"txt", "text/plain"},        {"html", "text/html"},
        {"htm", "text/html"},         {"css", "text/css"},
        {"csv", "text/csv"},          {"xml", "text/xml"},
        {"js", "application/javascript"},
        {"json", "application/json"}, {"pdf", "application/pdf"},
        {"zip", "application/zip"},   {"gz", "application/gzip"},
        {"tar", "application/x-tar"}, {"7z", "application/x-7z-compressed"},
        {"rar", "application/vnd.rar"},
        {"doc", "application/msword"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xls", "application/vnd.ms-excel"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"ppt", "application/vnd.ms-powerpoint"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"png", "image/png"},         {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
        {"bmp", "image/bmp"},         {"svg", "image/svg+xml"},
        {"webp", "image/webp"},       {"ico", "image/x-icon"},
        {"mp3", "audio/mpeg"},        {"wav", "audio/wav"},
        {"mp4", "video/mp4"},         {"avi", "video/x-msvideo"},
        {"wasm", "application/wasm"},
    };
    // The suffix is what follows the last dot, so "a.tar.gz" is looked up as "gz", and
    // lower-casing lets "A.PDF" match. An unknown or missing suffix falls to octet-stream.
    const QString suffix = QFileInfo(fileName).suffix().toLower();
    return types.value(suffix, QByteArrayLiteral("application/octet-stream"));
}

ReplyCallback::ReplyCallback(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}

void ReplyCallback::operator()(HttpResponse response) {
    if (!state_) {
        qWarning("HTTP reply callback without a request; response dropped");
        return;
    }
    if (!state_->deliver(std::move(response)))
        qWarning("HTTP reply callback called more than once; the later response is ignored");
}

// False both after an answer and for a callback without a state. Another thread may answer right
// after a true result, so deliver has the final say.
bool ReplyCallback::pending() const { return state_ && !state_->replied.load(); }

ReplyCallback keepingReplyCallback(std::shared_ptr<std::optional<HttpResponse>> slot)
{
    auto state = std::make_shared<detail::ReplyState>();
    // With a slot set, deliver stores the answer before it would look for a connection, so no ref
    // is needed, and the destructor sends no 500.
    state->kept = std::move(slot);
    return ReplyCallback(std::move(state));
}

namespace detail {

// Runs when the last owner of the state lets go, so a request whose handler forgot it is still
// answered. With a kept slot there is no client waiting on this state.
ReplyState::~ReplyState() {
    if (!replied.load() && !kept) {
        qWarning("HTTP handler dropped its reply callback without answering; answering 500");
        deliver(jsonErrorResponse(500, "internal_error"));
    }
}

bool ReplyState::deliver(HttpResponse response) {
    // The exchange lets exactly one caller through when threads race. It comes first so that the
    // observer and the delivery each happen once.
    if (replied.exchange(true))
        return false;
    // Reported before the response is moved away below, while its body size can still be read. The
    // elapsed time therefore ends at the answer, not when the bytes have been sent.
    if (observer) {
        facts.status = response.status();
        facts.bytesOut = response.body().size();
        facts.elapsed = std::chrono::steady_clock::now() - started;
        observer->finished(facts);
    }
    if (kept) {
        *kept = std::move(response);
        return true;
    }
    // With no connection to write to, the answer is dropped but still counts as the first one, so
    // the caller logs no repeated call.
    if (!ref || !ref->gate)
        return true;
    if (deliverFromReplyingThread(ref, sequence, response))
        return true;
    ref->gate->post([weak = ref->connection, seq = sequence, resp = std::move(response)]() mutable {
        deliverOnLoop(weak, seq, std::move(resp));
    });
    return true;
}

// code goes into the JSON unescaped, so pass plain identifiers without quotes or backslashes;
// "internal_error" gives {"err":"internal_error"}.
HttpResponse jsonErrorResponse(int status, const char* code) {
    HttpResponse r(status);
    r.setContentType(kJsonContentType);
    r.setBody(QByteArray("{\"err\":\"") + code + "\"}");
    return r;
}

// Decodes once: "a%20b" gives "a b", and "%2541" gives "%41", not "A". An escape that is cut short
// or not hex stays as written, and a plus sign stays a plus. "%2F" turns into a slash, so any
// split into segments that must tell the two apart has to come before decoding.
QByteArray percentDecodePath(QByteArrayView raw) {
    auto hexValue = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    QByteArray out;
    out.reserve(raw.size());
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '%' && i + 2 < raw.size()) {
            const int hi = hexValue(raw[i + 1]);
            const int lo = hexValue(raw[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.append(char(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.append(c);
    }
    return out;
}

// Goes over the handler's headers twice: the first pass notes what is set, so that defaults fill
// just the gaps, and the second copies the headers out. version is 10 for HTTP/1.0, and other
// values are written as HTTP/1.1. headOnly leaves out the body but keeps the headers that describe
// it.
WireResponse serializeResponse(HttpResponse& response, int version, bool headOnly, bool keepAliveWanted) {
    WireResponse wire;
    int status = response.status();
    if (status < 100 || status > 599) {
        qWarning("HTTP handler answered status %d; sent as 500", status);
        status = 500;
    }
    // HTTP allows no body with these statuses, so whatever the handler set is left out,
    // Content-Length included.
    const bool noBodyStatus = status < 200 || status == 204 || status == 304;

    bool closeRequested = response.closeConnection();
    bool haveType = false;
    bool haveDisposition = false;
    bool haveDate = false;
    bool haveSniffRule = false;
    bool haveCacheRule = false;
    bool haveReferrerRule = false;
    bool haveContentPolicy = false;
    bool haveFrameRule = false;
    QByteArray typeHeader;
    // Stays at -1 when the header is absent or is not a plain number.
    qint64 explicitLength = -1;
    for (const auto& [name, value] : response.headers()) {
        if (sameName(name, "Content-Type")) {
            haveType = true;
            typeHeader = value;
        } else if (sameName(name, "X-Content-Type-Options"))
            haveSniffRule = true;
        else if (sameName(name, "Cache-Control"))
            haveCacheRule = true;
        else if (sameName(name, "Referrer-Policy"))
            haveReferrerRule = true;
        else if (sameName(name, "Content-Security-Policy"))
            haveContentPolicy = true;
        else if (sameName(name, "X-Frame-Options"))
            haveFrameRule = true;
        else if (sameName(name, "Content-Disposition"))
            haveDisposition = true;
        else if (sameName(name, "Date"))
            haveDate = true;
        else if (sameName(name, "Connection") && value.toLower().contains("close"))
            closeRequested = true;
        else if (sameName(name, "Content-Length")) {
            qint64 v = 0;
            if (parseLength(value, &v))
                explicitLength = v;
        }
    }

    std::string& head = wire.head;
    head.reserve(256);
    head.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    head.append(std::to_string(status));
    head.append(" ");
    head.append(reasonPhrase(status));
    head.append("\r\n");
    if (!haveDate)
        appendHeader(head, "Date", QByteArrayView(httpDate().c_str()));
    if (!haveType) {
        QByteArray type = response.contentType();
        // The attachment name is the last resort, after a Content-Type header and the response's
        // own content type.
        if (type.isEmpty() && !response.attachmentName().isEmpty())
            type = contentTypeForFileName(response.attachmentName());
        if (!type.isEmpty() && safeHeaderText(type))
            appendHeader(head, "Content-Type", type);
    }
    if (!haveDisposition && !response.attachmentName().isEmpty())
        appendHeader(head, "Content-Disposition", attachmentDisposition(response.attachmentName()));
    // Every answer is read as the type it names, never sniffed into another. JSON answers carry sessions, tokens
    // and people's data: no cache keeps them unless the handler says otherwise.
    if (!haveSniffRule)
        appendHeader(head, "X-Content-Type-Options", "nosniff");
    const QByteArray type = (haveType ? typeHeader : response.contentType()).trimmed().toLower();
    if (!haveCacheRule && type.startsWith("application/json"))
        appendHeader(head, "Cache-Control", "no-store");
    // A page of ours runs nothing, loads nothing and tells no other site where its reader came from.
    if (type.startsWith("text/html")) {
        // Browsers that predate frame-ancestors read the older header for the same rule.
        if (!haveContentPolicy)
            appendHeader(head, "Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'; sandbox");
        // Goes out only together with the default policy. A handler with its own policy may allow
        // framing, and DENY would contradict it.
        if (!haveContentPolicy && !haveFrameRule)
            appendHeader(head, "X-Frame-Options", "DENY");
        if (!haveReferrerRule)
            appendHeader(head, "Referrer-Policy", "no-referrer");
    }
    // The length goes where the handler put its Content-Length header, else after the other headers.
    qint64 length = -1;
    if (response.isStream()) {
        wire.stream = true;
        // Without a declared length, -1 is passed on and no Content-Length is sent. The client
        // then reads until the connection closes, which is why a stream does not keep it alive.
        wire.streamLength = noBodyStatus ? 0 : explicitLength;
        length = noBodyStatus ? -1 : explicitLength;
        wire.keepAlive = false;
    } else {
        length = response.body().size();
        // For HEAD, a handler may leave the body empty and state the size a GET would have: a
        // Content-Length of 5000 with no body is sent as 5000. Otherwise the bytes present win,
        // because a wrong length would leave the client waiting or make it misread the next
        // response on the connection.
        if (explicitLength >= 0 && explicitLength != length) {
            if (headOnly)
                length = explicitLength;
            else
                qWarning("HTTP response Content-Length %lld does not match its %lld body bytes; the body size is sent",
                         explicitLength, length);
        }
        if (noBodyStatus)
            length = -1;
        if (!headOnly && !noBodyStatus)
            wire.body = response.body();
        wire.keepAlive = keepAliveWanted && !closeRequested;
    }
    bool lengthSent = false;
    for (const auto& [name, value] : response.headers()) {
        if (sameName(name, "Content-Length")) {
            // Repeated Content-Length headers collapse into one line, which holds the number
            // settled above rather than the handler's text.
            if (!lengthSent && length >= 0)
                appendHeader(head, "Content-Length", QByteArray::number(length));
            lengthSent = true;
            continue;
        }
        // A copied Transfer-Encoding would announce framing that the body does not have, and
        // Connection is written below to agree with wire.keepAlive.
        if (sameName(name, "Connection") || sameName(name, "Transfer-Encoding"))
            continue;
        // A colon in the name would move the point where the client splits name from value. One
        // bad header is dropped and the rest of the answer still goes out.
        if (name.isEmpty() || !safeHeaderText(name) || !safeHeaderText(value) || name.contains(':')) {
            qWarning("HTTP response header with a line break or bad name dropped: %s", name.left(64).constData());
            continue;
        }
        appendHeader(head, name, value);
    }
    if (!lengthSent && length >= 0)
        appendHeader(head, "Content-Length", QByteArray::number(length));
    // HTTP/1.1 keeps a connection open by default and HTTP/1.0 does not, so keep-alive has to be
    // spelled out only for 1.0, while close is written for both.
    if (!wire.keepAlive)
        appendHeader(head, "Connection", "close");
    else if (version == 10)
        appendHeader(head, "Connection", "keep-alive");
    head.append("\r\n");
    return wire;
}

}  // namespace detail
}  // namespace zhttp
