// Framework-neutral request and reply values, their JSON reply builders, the paging readers and
// the parser of the front proxy's data-plane auth sub-request. Pure values: no transport, no
// database; only the error body touches the calling thread's last storage error.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

#include <initializer_list>

struct VyrnHttpRequest {
    QString path;           // request path without query
    QString method;         // request method, upper case
    QString originalUri;    // the front proxy's X-Original-URI
    QString originalMethod; // the front proxy's X-Original-Method, upper case
    QByteArray body;
    QMap<QByteArray, QByteArray> headers; // only the copied names, each only when present
    QString clientIp;

    // Exact name first, then the first header whose name matches ignoring ASCII case; empty if absent.
    QByteArray header(const QByteArray& name) const;
};

// Reply headers in the order they were set: a reply hands its headers on as its producer wrote them. Setting a
// name that is already there (exact spelling) replaces its value in place.
class VyrnReplyHeaders {
public:
    using Header = QPair<QByteArray, QByteArray>;
    using const_iterator = QList<Header>::const_iterator;

    VyrnReplyHeaders() = default;
    VyrnReplyHeaders(std::initializer_list<Header> headers);
    explicit VyrnReplyHeaders(const QList<Header>& headers);

    void insert(const QByteArray& name, const QByteArray& value);
    // The value set under exactly this name; empty when there is none.
    QByteArray value(const QByteArray& name) const;
    bool contains(const QByteArray& name) const;
    bool isEmpty() const { return headers_.isEmpty(); }
    qsizetype size() const { return headers_.size(); }
    const_iterator begin() const { return headers_.cbegin(); }
    const_iterator end() const { return headers_.cend(); }
    const_iterator cbegin() const { return headers_.cbegin(); }
    const_iterator cend() const { return headers_.cend(); }
    bool operator==(const VyrnReplyHeaders& other) const { return headers_ == other.headers_; }

private:
    QList<Header> headers_;
};

struct VyrnHttpResponse {
    int status = 200;
    QString contentType;                  // empty for header-only answers
    QByteArray body;
    VyrnReplyHeaders headers;             // extra reply headers
};

struct VyrnDataPlaneAuthRequest {
    QString kind;   // "upload", "download" or "xfer"
    QString method; // the proxied request's method, upper case
    QString corpId;
    QString taskId;
    QString fileId;
    int chunkIndex = -1;
    QString storageReservationId;
    QString range;  // raw text, parsed by the caller
    qint64 contentLength = -1;
    qint64 rateLimitOwnerPid = -1;
    QString rateLimitRequestId;
    QString error;  // first error found; empty when the request is well formed
};

VyrnHttpResponse httpJsonResponse(const QJsonObject& object, int status);
VyrnHttpResponse httpDataResponse(const QJsonObject& object, int status);
// The error envelope (httpErrorBody) with the status; an operation that failed because the database's volume
// refused a write (vyrn_database_storage.h) is answered as that storage refusal, 507, instead.
VyrnHttpResponse httpErrorResponse(const QString& errorText, int status);
VyrnHttpResponse httpHeaderResponse(int status, const VyrnReplyHeaders& headers);

// The error body shared by the neutral and the framework-side error replies: the storage refusal
// (status 507 or a storage code; consumes the thread's matching last storage error), the rate-limit
// refusals ("policy_rate_limited[:<ms>]"; "rate_limited:<ms>" and "extract_code_locked:<ms>" with status 429,
// which the client is told as the code with its wait), "bad_file_name" with the "detail" of the name this thread last refused
// (vyrn_file_name.h), or {"err": errorText} with the server's paths taken out.
QJsonObject httpErrorBody(const QString& errorText, int status);
// The error text as a client may read it: every absolute path of the server taken out with the separator that led
// to it ("chunk_dir_create_failed:/srv/data/..." is "chunk_dir_create_failed"); the code before the first ':' stays
// as it is. The audit and the log keep the whole text.
QString withoutServerPaths(const QString& errorText);
// The wait in milliseconds of a "rate_limited:<ms>" or "extract_code_locked:<ms>" refusal with status 429; 0 for
// anything else.
qint64 rateLimitedWaitMs(const QString& errorText, int status);
// For such a refusal: "Retry-After" (whole seconds, at least 1, rounded up) and "X-Vyr-Rate-Limit-Retry-After-Ms".
void addRateLimitedWaitHeaders(VyrnHttpResponse* response, const QString& errorText, int status);

// A header or field value of plain ASCII decimal digits only (no sign, no blanks), fitting a signed 64-bit value;
// false leaves out untouched.
bool parseHttpDecimal(const QString& text, qint64* out);

// "pageIdx": default 0, below 0 -> "bad_page_idx" and 0.
int readPageIdx(const QJsonObject& object, QString* error = nullptr);
// "pageRow": default 20; outside 1..maximum -> "bad_page_row" and 0.
int readPageRow(const QJsonObject& object, int maximum, QString* error = nullptr);

// Reads the front proxy's auth sub-request for a file-channel transfer; check .error first.
VyrnDataPlaneAuthRequest parseDataPlaneAuthRequest(const VyrnHttpRequest& request);
