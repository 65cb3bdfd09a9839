/*
 * Turns error texts of the form "code:detail" into HTTP replies, and reads the numbers, paging
 * fields and transfer paths that requests carry. An error reply is first tested for a full
 * database volume, then given a JSON body chosen by its code and status, and last given its wait
 * headers. Building that body consumes details held for the calling thread, so it is built once
 * per refusal, on the thread that met it. The request readers report a bad field as an error code
 * in their result or optional output.
 */
#include "core/vyrn_http_reply.h"

#include "core/vyrn_database_storage.h"
#include "core/vyrn_file_name.h"
#include "core/vyrn_storage_error.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QStringList>
#include <QUrl>

#include <cmath>
#include <limits>

namespace {

// A text without a colon is all code; "rate_limited:1500" gives "rate_limited".
QString codeOf(const QString& errorText) {
    const qsizetype colon = errorText.indexOf(QLatin1Char(':'));
    return colon < 0 ? errorText : errorText.left(colon);
}

// A JSON number holding a whole value inside the int range; anything else keeps the default.
int jsonWholeInt(const QJsonObject& object, const QString& key, int fallback) {
    const QJsonValue value = object.value(key);
    if (!value.isDouble())
        return fallback;
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::trunc(number) != number)
        return fallback;
    // Tested while still a double, because converting an out-of-range double to int is undefined.
    // Both int limits are exact as doubles, so 2147483647 passes and 2147483648 takes the
    // fallback.
    if (number < double(std::numeric_limits<int>::min()) || number > double(std::numeric_limits<int>::max()))
        return fallback;
    return int(number);
}

bool isLowerHex32(const QString& text) {
    if (text.size() != 32)
        return false;
    for (const QChar c : text) {
        const bool digit = c >= QLatin1Char('0') && c <= QLatin1Char('9');
        const bool lower = c >= QLatin1Char('a') && c <= QLatin1Char('f');
        if (!digit && !lower)
            return false;
    }
    return true;
}

// Chunk names are six decimal digits (any Unicode decimal digit counts, by its digit value).
bool parseChunkName(const QString& text, int* out) {
    if (text.size() != 6)
        return false;
    int value = 0;
    for (const QChar c : text) {
        if (!c.isDigit())
            return false;
        // Six digits stop at 999999, so the sum fits an int; "000042" gives 42. The output is
        // written after the whole name has passed, so a bad name leaves it as it was.
        value = value * 10 + c.digitValue();
    }
    *out = value;
    return true;
}

// The proxy forwards the request target ("/path?query"); an absolute URI is taken apart by QUrl.
QString decodedUriPath(const QString& uri) {
    if (!uri.startsWith(QLatin1Char('/')))
        return QUrl(uri).path(QUrl::FullyDecoded);
    // The query or fragment is cut off before percent-decoding, so an encoded question mark stays
    // in the path: "/a%3Fb?c" gives "/a?b". The earliest of the two marks wins.
    qsizetype end = uri.size();
    for (const QChar stop : {QLatin1Char('?'), QLatin1Char('#')}) {
        const qsizetype at = uri.indexOf(stop);
        if (at >= 0 && at < end)
            end = at;
    }
    return QString::fromUtf8(QByteArray::fromPercentEncoding(uri.left(end).toUtf8()));
}

} // namespace

bool parseHttpDecimal(const QString& text, qint64* out) {
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    bool ok = false;
    // toLongLong alone would also take a sign or surrounding blanks, which the loop has ruled out.
    // What can still fail here is the range: 9223372036854775808 is one too many.
    const qint64 value = text.toLongLong(&ok, 10);
    if (!ok)
        return false;
    *out = value;
    return true;
}

QByteArray VyrnHttpRequest::header(const QByteArray& name) const {
    const auto exact = headers.constFind(name);
    if (exact != headers.cend())
        return exact.value();
    // The map is ordered by exact bytes, so another spelling needs a scan. If several spellings
    // match, the first in byte order wins.
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0)
            return it.value();
    }
    return QByteArray();
}

VyrnHttpResponse httpJsonResponse(const QJsonObject& object, int status) {
    VyrnHttpResponse response;
    response.status = status;
    response.contentType = QStringLiteral("application/json");
    response.body = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return response;
}

VyrnHttpResponse httpDataResponse(const QJsonObject& object, int status) {
    return httpJsonResponse(QJsonObject{{QStringLiteral("data"), object}}, status);
}

VyrnHttpResponse httpErrorResponse(const QString& errorText, int status) {
    // A database that could not write for want of space is a storage refusal whatever step met it; the step's own
    // text (with SQLite's) stays in its audit and log.
    if (const std::optional<StorageError> full = takeDatabaseStorageRefusal(errorText, status)) {
        // Recorded before the nested call, whose body at status 507 is built from the thread's
        // held storage error.
        recordStorageError(*full);
        return httpErrorResponse(full->code, 507);
    }
    const QJsonObject body = httpErrorBody(errorText, status);
    VyrnHttpResponse response = httpJsonResponse(body, status);
    addRateLimitedWaitHeaders(&response, errorText, status);
    // A storage refusal that passes by itself says when to ask again, in the header clients and proxies know.
    const int retryAfter = body.value(QStringLiteral("retryAfterSeconds")).toInt();
    // Both fields are read back from the finished body, since building it may have used up the
    // held storage error. A missing field reads as 0 or false and adds no header.
    if (status == 507 && retryAfter > 0 && body.value(QStringLiteral("retryable")).toBool())
        response.headers.insert("Retry-After", QByteArray::number(retryAfter));
    return response;
}

qint64 rateLimitedWaitMs(const QString& errorText, int status) {
    if (status != 429)
        return 0;
    const QString code = codeOf(errorText);
    if (code != QLatin1String("rate_limited") && code != QLatin1String("extract_code_locked"))
        return 0;
    qint64 waitMs = 0;
    // Takes everything after the first colon, so "rate_limited:1500" gives 1500, while
    // "rate_limited:1500:x" or a bare "rate_limited" fails the digit check and gives 0.
    if (!parseHttpDecimal(errorText.section(QLatin1Char(':'), 1), &waitMs))
        return 0;
    return waitMs;
}

void addRateLimitedWaitHeaders(VyrnHttpResponse* response, const QString& errorText, int status) {
    const qint64 waitMs = rateLimitedWaitMs(errorText, status);
    if (waitMs < 1)
        return;
    // Rounds up so that a client does not come back early: 1500 ms gives 1 + 1 = 2 seconds, 2000
    // ms gives 2. Adding the remainder test after the division avoids the overflow that waitMs +
    // 999 could meet.
    const qint64 seconds = waitMs <= 1000 ? 1 : waitMs / 1000 + (waitMs % 1000 != 0);
    response->headers.insert("Retry-After", QByteArray::number(seconds));
    response->headers.insert("X-Vyr-Rate-Limit-Retry-After-Ms", QByteArray::number(waitMs));
}

VyrnReplyHeaders::VyrnReplyHeaders(std::initializer_list<Header> headers)
{
    // Going through insert keeps names unique: a repeated name keeps its first position and takes
    // its last value.
    for (const Header& h : headers)
        insert(h.first, h.second);
}

VyrnReplyHeaders::VyrnReplyHeaders(const QList<Header>& headers)
{
    for (const Header& h : headers)
        insert(h.first, h.second);
}

void VyrnReplyHeaders::insert(const QByteArray& name, const QByteArray& value)
{
    // Names are compared byte for byte, unlike VyrnHttpRequest::header, so "Retry-After" and
    // "retry-after" would be two entries. Producers must agree on the spelling.
    for (Header& h : headers_) {
        if (h.first == name) {
            h.second = value;
            return;
        }
    }
    headers_.append({name, value});
}

QByteArray VyrnReplyHeaders::value(const QByteArray& name) const
{
    for (const Header& h : headers_)
        if (h.first == name)
            return h.second;
    // A header set to an empty value looks the same as an absent one here; contains tells them
    // apart.
    return QByteArray();
}

bool VyrnReplyHeaders::contains(const QByteArray& name) const
{
    for (const Header& h : headers_)
        if (h.first == name)
            return true;
    return false;
}

VyrnHttpResponse httpHeaderResponse(int status, const VyrnReplyHeaders& headers) {
    VyrnHttpResponse response;
    response.status = status;
    response.headers = headers;
    return response;
}

QJsonObject httpErrorBody(const QString& errorText, int status) {
    const QString code = codeOf(errorText);
    // Status 507 leads here whatever the code is, and a storage code does so whatever the status.
    if (status == 507 || isStorageErrorCode(errorText)) {
        if (std::optional<StorageError> held = takeLastStorageError(errorText))
            return storageErrorJson(*held);
        // With no matching error held by this thread, the refusal is rebuilt from its code and the
        // message for that code; the other fields keep their defaults.
        StorageError fromCode;
        fromCode.code = code;
        fromCode.message = storageErrorUserMessage(code);
        return storageErrorJson(fromCode);
    }
    if (code == QLatin1String("policy_rate_limited")) {
        bool ok = false;
        // Reads just the second field, so "policy_rate_limited:250:x" gives 250. A missing or
        // unreadable number becomes one second, and the status plays no part.
        qint64 retryAfterMs = errorText.section(QLatin1Char(':'), 1, 1).toLongLong(&ok, 10);
        if (!ok)
            retryAfterMs = 1000;
        return QJsonObject{
            {QStringLiteral("err"), code},
            {QStringLiteral("code"), code},
            {QStringLiteral("message"), QStringLiteral("当前传输已达到限速，请稍后继续")},
            {QStringLiteral("retryAfterMs"), retryAfterMs},
        };
    }
    // A rate-limit code without a positive wait, such as "rate_limited:0", or with a status other
    // than 429, falls through to the plain body at the end.
    if (const qint64 waitMs = rateLimitedWaitMs(errorText, status); waitMs > 0) {
        return QJsonObject{
            {QStringLiteral("err"), code},
            {QStringLiteral("code"), code},
            {QStringLiteral("message"), code == QLatin1String("extract_code_locked")
                                            ? QStringLiteral("错误的提取码过多，该分享暂不接受提取码，请稍后再试")
                                            : QStringLiteral("请求过于频繁，请稍后再试")},
            {QStringLiteral("retryAfterMs"), waitMs},
        };
    }
    // A refused file name keeps its code exactly and says what is wrong with the name beside it.
    if (errorText == QLatin1String("bad_file_name")) {
        // Taking the detail also clears it, so a second body for this code shows none unless
        // refuseFileName has run again on this thread.
        QJsonObject body{{QStringLiteral("err"), errorText}};
        if (const QString detail = takeFileNameRefusalDetail(); !detail.isEmpty())
            body.insert(QStringLiteral("detail"), detail);
        return body;
    }
    return QJsonObject{{QStringLiteral("err"), withoutServerPaths(errorText)}};
}

namespace {

// Where an absolute path can start inside an error text: at its start, or after a separator the texts use before a
// detail ("code:/path", "path=/x", "(/x)", "'/x'").
bool startsPath(const QString& text, qsizetype at)
{
    if (text.at(at) != QLatin1Char('/'))
        return false;
    // "//" belongs to a URL ("https://host/..."), whose path is not the server's.
    if (at + 1 < text.size() && text.at(at + 1) == QLatin1Char('/'))
        return false;
    if (at == 0)
        return true;
    const QChar before = text.at(at - 1);
    return before.isSpace() || QStringView(u":=(['\",;<").contains(before);
}

bool endsPath(QChar c)
{
    // The colon is missing from this set because it ends a path only when a blank or the end of
    // the text follows; the loop in withoutServerPaths looks at that next character.
    return c.isSpace() || QStringView(u")]'\",;>").contains(c);
}

}  // namespace

QString withoutServerPaths(const QString& errorText) {
    if (!errorText.contains(QLatin1Char('/')))
        return errorText;
    QString out;
    out.reserve(errorText.size());
    qsizetype i = 0;
    bool removed = false;
    while (i < errorText.size()) {
        if (!startsPath(errorText, i)) {
            out += errorText.at(i++);
            continue;
        }
        // A path ends at a blank or a closing mark; a colon followed by a blank ends it too ("/x/y: No space").
        qsizetype end = i + 1;
        // "code:/x/y: No space" stops at the second colon and becomes "code: No space". In
        // "/x/a:b" the colon has no blank after it and goes with the path.
        while (end < errorText.size() && !endsPath(errorText.at(end)) &&
               !(errorText.at(end) == QLatin1Char(':') &&
                 (end + 1 == errorText.size() || errorText.at(end + 1).isSpace())))
            ++end;
        // The mark that introduced the path goes with it: "code:/x" is "code", "path=/x" is "path".
        if (out.endsWith(QLatin1Char(':')) || out.endsWith(QLatin1Char('=')))
            out.chop(1);
        // Scanning resumes on the closing mark itself, so a bracket, quote or blank after the path
        // stays in the text.
        i = end;
        removed = true;
    }
    // Text without a path goes back exactly as given; trimming applies only once a removal may
    // have left blanks at the ends.
    if (!removed)
        return errorText;
    out = out.trimmed();
    // A text that was nothing but a path still says that something failed.
    return out.isEmpty() ? QStringLiteral("internal_error") : out;
}

int readPageIdx(const QJsonObject& object, QString* error) {
    // A missing, fractional or non-numeric value silently becomes 0, the first page; only a
    // negative whole number is reported. On success *error is left alone, so the caller must start
    // with it empty.
    const int value = jsonWholeInt(object, QStringLiteral("pageIdx"), 0);
    if (value < 0) {
        if (error)
            *error = QStringLiteral("bad_page_idx");
        return 0;
    }
    return value;
}

int readPageRow(const QJsonObject& object, int maximum, QString* error) {
    const int value = jsonWholeInt(object, QStringLiteral("pageRow"), 20);
    // The default of 20 is held to the maximum too, so a caller passing a smaller maximum gets
    // "bad_page_row" when the field is missing.
    if (value < 1 || value > maximum) {
        if (error)
            *error = QStringLiteral("bad_page_row");
        return 0;
    }
    return value;
}

// Checks run in a fixed order and the first failure returns, with the fields read so far still
// filled in. A kind or an id in the result therefore proves nothing until error is known to be
// empty.
VyrnDataPlaneAuthRequest parseDataPlaneAuthRequest(const VyrnHttpRequest& request) {
    VyrnDataPlaneAuthRequest out;
    auto latin1 = [&request](const char* name) { return QString::fromLatin1(request.header(name)); };

    // The field already copied into the request wins; the raw header is the fallback when that
    // field is blank. The URI below follows the same order.
    out.method = !request.originalMethod.trimmed().isEmpty() ? request.originalMethod.toUpper()
                                                             : latin1("X-Original-Method").toUpper();
    const QString uri = !request.originalUri.trimmed().isEmpty()
                            ? request.originalUri
                            : QString::fromUtf8(request.header("X-Original-URI"));
    out.storageReservationId = QString::fromUtf8(request.header("X-Vyr-Storage-Reservation")).trimmed();
    // The proxy's own range header takes precedence over the standard one.
    out.range = latin1("X-Vyr-Range").trimmed();
    if (out.range.isEmpty())
        out.range = latin1("Range").trimmed();

    const QString contentLength = latin1("X-Vyr-Content-Length").trimmed();
    // An absent length is no error and stays at -1, which keeps it distinct from a real length of
    // 0.
    if (!contentLength.isEmpty() && !parseHttpDecimal(contentLength, &out.contentLength)) {
        out.contentLength = -1;
        out.error = QStringLiteral("bad_content_length");
        return out;
    }
    const QString ownerPid = latin1("X-Vyr-Rate-Limit-Owner-Pid").trimmed();
    if (!ownerPid.isEmpty()) {
        qint64 pid = 0;
        if (!parseHttpDecimal(ownerPid, &pid) || pid < 1) {
            out.error = QStringLiteral("bad_rate_limit_owner_process");
            return out;
        }
        out.rateLimitOwnerPid = pid;
    }
    const QString requestId = latin1("X-Vyr-Rate-Limit-Request-Id").trimmed();
    // The id is optional, but one that is present must be 32 characters of 0-9 and a-f; capitals
    // are refused.
    if (!requestId.isEmpty() && !isLowerHex32(requestId)) {
        out.error = QStringLiteral("bad_rate_limit_request_id");
        return out;
    }
    out.rateLimitRequestId = requestId;

    if (out.method.isEmpty() || uri.isEmpty()) {
        out.error = QStringLiteral("bad_auth_request");
        return out;
    }

    // "/file-channel/v1/task-upload/c1/t1/f1/chunk/000007" splits into eight parts: the ids are
    // parts 3 to 5 and part 7 gives chunk 7.
    const QStringList s = decodedUriPath(uri).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // The size test comes first because it guards the indexing here and of s[2] below.
    const bool channel = s.size() >= 3 && s[0] == QLatin1String("file-channel") && s[1] == QLatin1String("v1");
    // Reads up to s[5], so it may run only after a branch has matched its exact part count.
    auto takeIds = [&out, &s]() {
        out.corpId = s[3];
        out.taskId = s[4];
        out.fileId = s[5];
    };
    if (channel && s.size() == 8 && s[2] == QLatin1String("task-upload") && s[6] == QLatin1String("chunk")) {
        out.kind = QStringLiteral("upload");
        takeIds();
        if (!parseChunkName(s[7], &out.chunkIndex))
            out.error = QStringLiteral("bad_chunk_name");
        return out;
    }
    // A download names a whole file, so its path ends at the file id and chunkIndex stays -1.
    if (channel && s.size() == 6 && s[2] == QLatin1String("task-download")) {
        out.kind = QStringLiteral("download");
        takeIds();
        return out;
    }
    if (channel && s.size() == 8 && s[2] == QLatin1String("node-transfer") && s[6] == QLatin1String("chunk")) {
        out.kind = QStringLiteral("xfer");
        takeIds();
        // Same name rule as for an upload, but the code is "bad_chunk" rather than
        // "bad_chunk_name"; callers comparing codes must expect both.
        if (!parseChunkName(s[7], &out.chunkIndex))
            out.error = QStringLiteral("bad_chunk");
        return out;
    }
    // No route matched, so kind and the ids are still empty.
    out.error = QStringLiteral("bad_auth_uri");
    return out;
}
