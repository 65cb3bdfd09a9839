// The download route file: the sixteen download routes (the task-download JSON routes, the library-share and
// workspace JSON routes, and five byte-proxy routes that stream a stored file themselves), the two response builders
// of the byte routes and the stream bodies behind them. A byte route refuses with the HTML refusal page, or with the
// JSON error envelope to a client whose Accept asks for JSON; the JSON routes never answer HTML. Streamed bodies
// hold a processing lease on the file's content for as long as bytes flow, pace every read through the rate limiter
// (a stream no byte rule applies to looks the rules up again once a second, not at every read) and, for the library
// family, stop at an access revocation.
#pragma once

#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "core/vyrn_http_reply.h"
#include "http/http_message.h"

#include <QFile>
#include <QSqlDatabase>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class VyrnDb;
struct VyrnArchiveDownload;
struct VyrnFileLibraryDownload;

// The caller's (or, without one, the system's) download byte rate; 0 means no limit. On failure the limiter's
// error ("rate_limit_runtime_unavailable" when it named none) and 500.
bool downloadLimitRate(const VyrnConfig& config, QSqlDatabase db, qint64 tenantId, const QString& corpId,
                       const AuthUser* user, const QString& ownerKey, qint64* bytesPerSecond, QString* err,
                       int* status);

// What the two stream bodies share: their database connection (one per stream, opened on first need and closed when
// the stream closes; all calls of a stream come on one thread), the lease renewal, pacing with its keep-alive and the
// single close that releases the lease.
class DownloadStreamBase {
public:
    static constexpr qint64 kMaxRead = 65536;
    static constexpr int kLeaseSeconds = 300;
    static constexpr qint64 kRenewBeforeReadSeconds = 60;
    static constexpr qint64 kRenewWhilePacingSeconds = 30;

    virtual ~DownloadStreamBase();
    DownloadStreamBase(const DownloadStreamBase&) = delete;
    DownloadStreamBase& operator=(const DownloadStreamBase&) = delete;

    bool renewLease();
    // The pacing wait's keep-going answer: stop once closed; renew every 30 s.
    bool keepAlive();
    // Ends the stream once; the first reason is the one the lease is released with.
    void close(const QString& reason);
    bool isClosed() const { return closed_.load(); }

    // Tests: seconds since the epoch from `clock` from now on; the lease counts as renewed at its current time.
    void setClockForTesting(std::function<qint64()> clock);
    // Tests: replaces the rate limiter's pacing call (bytes, keep-alive) -> granted.
    std::function<bool(qint64 bytes, const std::function<bool()>& keepAlive)> paceOverride;

protected:
    DownloadStreamBase(std::shared_ptr<const VyrnConfig> config, QString leaseId, std::optional<AuthUser> user);
    bool paceAs(qint64 tenantId, const QString& corpId, const QString& ownerKey, qint64 bytes);
    // Called from close, before the lease release.
    virtual void onClose() {}
    qint64 now() const;
    bool openDb();

    std::shared_ptr<const VyrnConfig> config_;
    QString leaseId_;
    std::optional<AuthUser> user_;
    qint64 lastRenewAt_ = 0;
    std::function<qint64()> clock_;
    std::atomic<bool> closed_{false};
    std::unique_ptr<VyrnDb> db_;
    qint64 unlimitedUntil_ = 0;  // before this second no byte rule is looked up again
};

// The body of an archived copy: one byte range of one file.
class ArchiveFileStream : public DownloadStreamBase {
public:
    ArchiveFileStream(std::shared_ptr<const VyrnConfig> config, QString filePath, QString leaseId, qint64 tenantId,
                      QString corpId, QString paceOwnerKey, std::optional<AuthUser> user, qint64 offset,
                      qint64 length);
    ~ArchiveFileStream() override;
    std::size_t read(char* buffer, std::size_t capacity);
    bool pace(qint64 bytes);

private:
    void onClose() override;
    QString filePath_;
    qint64 tenantId_;
    QString corpId_;
    QString paceOwnerKey_;
    QFile file_;
    qint64 offset_;
    qint64 remaining_;
};

// The body of a library, workspace or task-share file: the whole file as announced, cut at the next read once the
// file's or the entry's access is revoked.
class RevocableLibraryFileStream : public DownloadStreamBase {
public:
    // `length` is the Content-Length announced: the body never runs past it, even when the file grows meanwhile.
    RevocableLibraryFileStream(std::shared_ptr<const VyrnConfig> config, const VyrnFileLibraryDownload& download,
                               QString leaseId, QString revocationHandle, std::optional<AuthUser> user,
                               qint64 length);
    ~RevocableLibraryFileStream() override;
    std::size_t read(char* buffer, std::size_t capacity);
    bool pace(qint64 bytes);

private:
    void onClose() override;
    bool revoked() const;
    std::unique_ptr<VyrnFileLibraryDownload> download_;
    QString revocationHandle_;
    QFile file_;
    qint64 remaining_;
};

// The byte-route answers, into *response. False with err and status on refusal; the route turns that into the
// refusal page (the archive route's 416 is an answer, not a refusal). Every answer carries the stored-bytes
// headers; a library, workspace or share file goes out as "application/octet-stream", whatever type its row holds.
bool archiveDownloadResponse(const std::shared_ptr<const VyrnConfig>& config, QSqlDatabase db,
                             const VyrnArchiveDownload& download, const zhttp::HttpRequest& request,
                             const AuthUser* user, zhttp::HttpResponse* response, QString* err, int* status);
bool revocableLibraryDownloadResponse(const std::shared_ptr<const VyrnConfig>& config, QSqlDatabase db,
                                      const VyrnFileLibraryDownload& download, const zhttp::HttpRequest& request,
                                      const AuthUser* user, zhttp::HttpResponse* response, QString* err,
                                      int* status);

// The refusal of task-extract/download: a share's file that is not ready yet is refused as the task download refuses
// it (the envelope keeps its err and adds "code", "cause", "retryable" and "message", X-Vyr-Error names the cause,
// X-Vyr-Retryable whether asking again helps), so that a client polls the same way on both roads; any other
// refusal, a storage one included, is the plain error envelope.
VyrnHttpResponse shareDownloadRefusal(const QString& err, int status);
// One decoded URL query item, trimmed; empty when absent.
QString queryItemTrimmed(const zhttp::HttpRequest& request, const QString& name);
QString trimmedUtf8(const QByteArray& text);

// Tests: the process-wide count of stream objects alive (a leak shows as a count that never returns to 0).
int liveDownloadStreams();

// Registers the group's routes in their fixed order. Declared with the other route groups in
// routes/vyrn_drogon_server_routes.h, which the server runner calls; repeated here so that the group
// rests on no other route file.
void registerVyrnDrogonDownloadRoutes(const VyrnConfig& config);
