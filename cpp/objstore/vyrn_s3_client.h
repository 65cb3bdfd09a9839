// The S3 client of the delivery worker: one request to an S3-compatible endpoint, signed with AWS Signature
// Version 4 (service "s3", path-style), sent over HTTPS to an address the endpoint policy already accepted while the
// Host header and the TLS peer name carry the endpoint's own name. No lookup happens here, no proxy is used, no
// redirect is followed, and the secret, the signing keys and the Authorization value are never logged.
//
// Every call blocks the calling thread in a local event loop until its reply has finished or went idle too long.
#pragma once

#include "core/vyrn_config.h"
#include "objstore/vyrn_object_storage_delivery.h"

#include <QByteArray>
#include <QDateTime>
#include <QIODevice>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>

QT_BEGIN_NAMESPACE
class QNetworkAccessManager;
QT_END_NAMESPACE

// The recipient a delivery goes to, as the job's target snapshot holds it.
struct ObjectStorageDeliveryTarget {
    qint64 recipientKey = 0;
    QString recipientId;
    QString nodeId;
    QString name;
    QString endpoint;
    QString endpointOrigin;
    QString region;
    QString bucket;
    QString prefix;
    QStringList resolvedAddresses;
    qint64 configVersion = 0;

    // Every member a request needs is there; nodeId and prefix (which may be empty) are not tested.
    bool isCompleteDeliveryTarget() const;
};

struct ObjectStorageRequestContext {
    ObjectStorageRecipientsConfig settings;
    ObjectStorageDeliveryTarget target;
    QByteArray accessKeyId;
    QByteArray secretAccessKey;
    QByteArray sessionToken;  // empty: the credentials have none
    QString pinnedAddress;    // the accepted address the endpoint host resolved to
};

struct S3Response {
    int httpStatus = 0;    // 0: no HTTP response
    int networkError = 0;  // QNetworkReply::NetworkError; 99 when the reply vanished during the wait
    bool timedOut = false;
    QByteArray body;
    QMap<QByteArray, QByteArray> headers;  // names lower-cased
    QString errorCode;                     // S3 error code from the body, or a local failure
    bool bodySourceFailed = false;
    QString bodySourceErrorCode;
    bool bodySourceStopped = false;
};

using ObjectStoragePacing = std::function<ObjectStorageOutcome(qint64 bytes)>;

// An upload body that asks its pacing callback before each read of at most 64 KiB. Used for one request only;
// once failed it stays failed. It never owns or closes its source.
class PacedReadDevice : public QIODevice
{
  public:
    PacedReadDevice(QIODevice* source, ObjectStoragePacing pacing);

    qint64 size() const override;

    bool failed = false;
    ObjectStorageOutcome failure;

  protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 maxSize) override;

  private:
    QIODevice* source;
    ObjectStoragePacing pacing;
    qint64 total = 0;
};

// A-Z a-z 0-9 - . _ ~ kept, "/" kept when keepSlash, every other byte as %XX (upper-case hex).
QByteArray s3UriEncode(const QByteArray& bytes, bool keepSlash);
QByteArray s3HmacSha256(const QByteArray& key, const QByteArray& data);
QByteArray sha256Bytes(const QByteArray& data);

using S3QueryItems = QList<QPair<QByteArray, QByteArray>>;
using S3HeaderMap = QMap<QByteArray, QByteArray>;

// Everything the signing decides, for one request.
struct S3SignedRequest {
    QString errorCode;     // "PinnedEndpointInvalid", "RequestBodySizeInvalid" or "SigningFailed"
    QString url;           // https://<pinned address>[:port]/<bucket>/<key>[?query]
    QString peerName;      // the endpoint host, for SNI and certificate verification
    QByteArray hostValue;  // the Host header
    QByteArray canonicalUri;
    QByteArray canonicalQuery;
    QByteArray canonicalRequest;
    QByteArray signedHeaders;
    S3HeaderMap sentHeaders;  // the canonical headers (host among them), names lower-case, values normalised
    QByteArray authorization;
};

// Builds and signs a request at the given time. contentLength is the body length; a negative one is refused.
S3SignedRequest signS3Request(const ObjectStorageRequestContext& context, const QByteArray& method,
                              const QString& objectKey, const S3QueryItems& queryItems, const S3HeaderMap& headers,
                              qint64 contentLength, const QByteArray& payloadSha256, const QDateTime& nowUtc);

// Signs the request at the current time (or the test clock), sends it and waits for the answer. Never throws;
// every failure is reported in the record. maxResponseBytes < 0: no limit.
S3Response buildS3SignedRequest(const ObjectStorageRequestContext& context, const QByteArray& method,
                                const QString& objectKey, const S3QueryItems& queryItems, S3HeaderMap headers,
                                QIODevice* body, const QByteArray& payloadSha256, qint64 maxResponseBytes);

// While one lives on a thread, the requests of that thread whose body is empty or an in-memory buffer share one
// connection manager and so one kept-alive connection; a streamed body (a file, a paced device) always goes on a
// fresh connection, so that a half-read device is never sent again after a stale keep-alive connection. Nested
// scopes use the outermost one.
class S3ConnectionScope
{
  public:
    S3ConnectionScope();
    ~S3ConnectionScope();
    S3ConnectionScope(const S3ConnectionScope&) = delete;
    S3ConnectionScope& operator=(const S3ConnectionScope&) = delete;

  private:
    QNetworkAccessManager* owned = nullptr;
};

// Test seam, process-wide: the signing time of every request; an empty function restores the clock.
void setS3ClockForTesting(std::function<QDateTime()> clock);

// ---- classification and parsing ----

bool isRetryableS3Error(const S3Response& response);
QString classifyS3Error(const S3Response& response);
QByteArray s3ResponseHeader(const S3Response& response, const QByteArray& name);
// 0 matches, 1 absent, 2 different, 3 retryable probe failure, 4 other probe failure. Outputs set only for 0.
int matchHeadObject(const S3Response& head, qint64 expectedSize, const QString& expectedSha256, QString* remoteEtag,
                    QString* remoteChecksum);
bool parseMultipartUploadListing(const QByteArray& body, const QString& objectKey, QStringList* uploadIds,
                                 bool* truncated);
bool objectStoragePlainFileSha256(const QString& path, QByteArray* digest, QString* errorCode);

// ---- requests ----

S3Response headObject(const ObjectStorageRequestContext& context, const QString& objectKey);
S3Response listMultipartUploads(const ObjectStorageRequestContext& context, const QString& prefix);
S3Response createMultipartUpload(const ObjectStorageRequestContext& context, const QString& objectKey,
                                 const QString& sha256Hex, qint64 size);
S3Response uploadPart(const ObjectStorageRequestContext& context, const QString& objectKey, const QString& uploadId,
                      int partNumber, const QByteArray& partBytes, const ObjectStoragePacing& pacing);
S3Response completeMultipartUpload(const ObjectStorageRequestContext& context, const QString& objectKey,
                                   const QString& uploadId, const QList<QPair<int, QString>>& parts);
S3Response abortMultipartUpload(const ObjectStorageRequestContext& context, const QString& objectKey,
                                const QString& uploadId);

// ---- steps with decisions ----

using ObjectStorageContinueCheck = std::function<bool()>;

// Reads the object back in 64 KiB ranges and compares size and SHA-256.
ObjectStorageOutcome verifyRemoteObject(const ObjectStorageRequestContext& context, const QString& objectKey,
                                        qint64 expectedSize, const QString& expectedSha256, const QString& mismatchCode,
                                        const ObjectStorageContinueCheck& continueCheck,
                                        const ObjectStoragePacing& readPacing);
// Probe, conditional PUT that never replaces an object, probe again, read back.
ObjectStorageOutcome putObjectOnce(const ObjectStorageRequestContext& context, const QString& plainFilePath,
                                   const QString& objectKey, qint64 expectedSize, const QString& expectedSha256,
                                   const ObjectStorageContinueCheck& onAbsent,
                                   const ObjectStorageContinueCheck& continueCheck,
                                   const ObjectStoragePacing& uploadPacing, const ObjectStoragePacing& readPacing);
