/*
 * Answers a download in two stages joined by PendingDownload. The handler admits the caller,
 * claims the export through the database and looks up the rate; buildDownloadReply then checks the
 * file and the range on the pool and sets the headers. For a GET the reply shares ownership of a
 * PacedExportStream, from which the HTTP layer pulls the body chunk by chunk. No database
 * connection crosses from one stage to the next: the stream opens its own when it first paces.
 */
#include "routes/vyrn_export_download_routes.h"

#include "db/vyrn_db.h"
#include "gateway/vyrn_byte_range.h"
#include "gateway/vyrn_byte_route.h"
#include "gateway/vyrn_drogon_adapters.h"
#include "gateway/vyrn_stored_bytes_headers.h"
#include "policy/vyrn_rate_limit.h"
#include "retention/vyrn_export_jobs.h"
#include "retention/vyrn_retention_service.h"
#include "routes/vyrn_drogon_download_routes.h"

#include <QFileInfo>
#include <QThreadPool>
#include <QUrlQuery>

#include <exception>

namespace
{

// The file checks and replies of the downloads. A few threads: each check may hash a whole file.
class ExportDownloadCheckPool : public QThreadPool
{
};

// Created on first use and never destroyed: joining its threads during static destruction would run after Qt's own
// globals are gone.
QThreadPool& exportDownloadCheckPool()
{
    static ExportDownloadCheckPool* pool = [] {
        auto* p = new ExportDownloadCheckPool;
        // Four checks run at once; a fifth waits in the pool's queue.
        p->setMaxThreadCount(4);
        // A negative expiry keeps idle threads alive between downloads.
        p->setExpiryTimeout(-1);
        return p;
    }();
    return *pool;
}

// What the locked part of the request found out, handed to the pool.
struct PendingDownload {
    std::shared_ptr<const VyrnConfig> config;
    VyrnExportFileClaim claim;
    std::optional<AuthUser> user;  // set when the caller's own tenant is served: user pacing
    QString ownerKey;
    QString rangeHeader;
    bool head = false;
    // False means the rate lookup failed and rateErr holds the reason. A known rate of 0 only
    // leaves the limit header out.
    bool rateKnown = false;
    qint64 rate = 0;
    QString rateErr;
};

zhttp::HttpResponse buildDownloadReply(const PendingDownload& p)
{
    VyrnExportDownload download;
    QString err;
    int status = 500;
    if (!verifyExportFile(p.claim, &download, &err, &status))
        return byteRouteJsonRefusal(err, status);
    // The range can be judged only against the real size, which the refusal and Content-Range
    // report as well.
    const qint64 size = QFileInfo(download.filePath).size();
    VyrnByteRange range;
    if (!parseSingleByteRange(p.rangeHeader, size, &range))
        return byteRangeRefusal(size);
    if (!p.rateKnown)
        return byteRouteJsonRefusal(p.rateErr, 500);

    zhttp::HttpResponse response(range.partial ? 206 : 200);
    // A HEAD request gets the same headers, Content-Length included, but no stream, so no body
    // bytes are read or paced for it.
    if (!p.head) {
        auto stream =
            std::make_shared<PacedExportStream>(p.config, download.filePath, download.tenantId, download.corpId,
                                                p.ownerKey, p.user, range.offset, range.length);
        response.setStreamBody([stream](char* buffer, std::size_t capacity) { return stream->read(buffer, capacity); });
        response.setContentType("text/csv; charset=utf-8");
        // The body can end short of Content-Length when pacing is refused or a read fails, and the
        // connection could not carry another reply after that.
        response.setCloseConnection(true);
    }
    response.addHeader("Content-Disposition", zhttp::attachmentDisposition(download.fileName));
    response.addHeader("Cache-Control", "no-store");
    addStoredBytesHeaders(&response);
    // The length of the range, not of the file: bytes=100-199 of a 1000-byte file gives 100 here,
    // with status 206.
    response.addHeader("Content-Length", QByteArray::number(range.length));
    response.addHeader("Accept-Ranges", "bytes");
    // Tells an nginx proxy to pass chunks on as they come; buffering there would hide the pacing
    // from the client.
    response.addHeader("X-Accel-Buffering", "no");
    if (range.partial)
        response.addHeader("Content-Range", byteRangeContentRange(range, size));
    if (p.rate > 0)
        response.addHeader("X-Accel-Limit-Rate", QByteArray::number(p.rate));
    return response;
}

}  // namespace

PacedExportStream::PacedExportStream(std::shared_ptr<const VyrnConfig> configIn, QString filePath, qint64 tenantIdIn,
                                     QString corpIdIn, QString ownerKeyIn, std::optional<AuthUser> userIn,
                                     qint64 offsetIn, qint64 length)
    : config(std::move(configIn)), file(filePath), tenantId(tenantIdIn), corpId(std::move(corpIdIn)),
      ownerKey(std::move(ownerKeyIn)), user(std::move(userIn)), offset(offsetIn), remaining(length)
{
}

PacedExportStream::~PacedExportStream()
{
    finished.store(true);
    close();
}

// Sets only the atomic flag. The file and the connection are left to the next read or the
// destructor, so a pacing wait still using them is not disturbed.
void PacedExportStream::finish()
{
    finished.store(true);
}

// Both callers set finished first. That matters because user is dropped here: a later pace() would
// otherwise charge the system instead of the user.
void PacedExportStream::close()
{
    if (file.isOpen())
        file.close();
    db.reset();
    user.reset();
}

bool PacedExportStream::pace(qint64 bytes)
{
    const std::function<bool()> keepGoing = [this] { return !finished.load(); };
    if (paceOverride)
        return paceOverride(bytes, keepGoing);
    // The connection is kept for the chunks that follow. If it cannot be opened, false ends the
    // body.
    if (!db) {
        db = std::make_unique<VyrnDb>(*config);
        if (!db->open(nullptr))
            return false;
    }
    VyrnRateLimitService limiter(*config, db->database());
    QString err;
    const QString direction = QStringLiteral("download");
    if (user)
        return limiter.paceUser(*user, direction, bytes, keepGoing, &err);
    return limiter.paceSystem(tenantId, corpId, direction, bytes, ownerKey, keepGoing, &err);
}

// With 100000 bytes remaining and a large buffer, the reads return 65536, then 34464, then 0,
// provided the file delivers each chunk in full.
std::size_t PacedExportStream::read(char* data, unsigned long long len)
{
    auto end = [this] {
        finished.store(true);
        close();
        return std::size_t(0);
    };
    if (!data || finished.load() || remaining < 1)
        return end();
    // The seek happens only on opening; later reads carry on from the file's own position.
    if (!file.isOpen() && (!file.open(QIODevice::ReadOnly) || !file.seek(offset)))
        return end();
    // len is capped while still unsigned, so a huge value cannot turn negative as a qint64.
    const qint64 chunk =
        std::min<qint64>(std::min<qint64>(qint64(std::min<unsigned long long>(len, kMaxRead)), kMaxRead), remaining);
    // A buffer length of 0 gives a chunk of 0 and ends the body. The flag is tested again because
    // finish() may have come during the wait.
    if (chunk < 1 || !pace(chunk) || finished.load())
        return end();
    const qint64 got = file.read(data, chunk);
    if (got <= 0)
        return end();
    remaining -= got;
    return std::size_t(got);
}

void exportDownloadHandler(const VyrnConfig& config, const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply)
{
    VyrnByteRoute route(config, *request, &byteRouteJsonRefusal);
    if (!route.admit(VyrnByteRule{VyrnByteCaller::Session}, reply))
        return;
    const AuthUser& caller = route.caller();
    int status = 200;
    QString err;
    const QUrlQuery query = requestUrlQuery(*request);
    const QString jobId = query.queryItemValue(QStringLiteral("jobId"), QUrl::FullyDecoded);
    const QString corpId = query.queryItemValue(QStringLiteral("corpId"), QUrl::FullyDecoded);

    PendingDownload p;
    {
        VyrnRetentionService service(config, route.db());
        if (!service.exportJobDownloadClaim(caller, corpId, jobId, &p.claim, &err, &status)) {
            reply(byteRouteJsonRefusal(err, status));
            return;
        }
    }
    // The pool work outlives this call, so it needs its own copy of the configuration.
    p.config = std::make_shared<const VyrnConfig>(config);
    p.ownerKey = QStringLiteral("export:%1").arg(jobId);
    // For a claim of another tenant or corporation user stays empty, and pacing goes by the
    // claim's tenant and the job's owner key.
    if (p.claim.tenantId == caller.tenantId && p.claim.corpId == caller.corpId)
        p.user = caller;
    p.rangeHeader = QString::fromUtf8(request->header("Range"));
    p.head = request->method() == "HEAD";
    int rateStatus = 500;
    // A rate failure is answered only once the file and the range have passed, as the checks' order says.
    p.rateKnown = downloadLimitRate(config, route.db(), p.claim.tenantId, p.claim.corpId,
                                    p.user ? &*p.user : nullptr, p.ownerKey, &p.rate, &p.rateErr, &rateStatus);

    // Hashing a large file must hold neither a request thread nor an I/O loop.
    auto callback = std::make_shared<VyrnDrogonCallback>(std::move(reply));
    exportDownloadCheckPool().start([p = std::move(p), callback]() {
        // An exception must not leave the pool's runnable, and the client still needs an answer,
        // so it is logged here and the reply follows below.
        try {
            (*callback)(buildDownloadReply(p));
        } catch (const std::exception& e) {
            qWarning("export download check threw: %s", e.what());
        } catch (...) {
            qWarning("export download check threw a non-standard exception");
        }
        if (callback->pending())
            (*callback)(byteRouteJsonRefusal(QStringLiteral("internal_error"), 500));
    });
}
