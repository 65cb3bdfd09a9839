// The body of a file-channel download of an encrypted task file. The front proxy runs the download decision in
// its auth sub-request as for every download; the decision grants an encrypted file without a path, and the proxy
// then passes the request here with the content lease the decision took. The bytes are decrypted from the cipher
// file as they are sent, a single Range (read as on every byte road, gateway/vyrn_byte_range.h) mapped to the
// frames that cover it; the proxy paces them at the granted rate and reports the end of the transfer as for any
// download. A frame whose MAC does not match ends the body before any of its bytes (the client sees a short body,
// never wrong bytes) and is logged and audited.
#include "routes/vyrn_task_download_stream_routes.h"

#include "core/vyrn_http_reply.h"
#include "gateway/vyrn_byte_range.h"
#include "gateway/vyrn_byte_route.h"
#include "gateway/vyrn_download_denied_page.h"
#include "gateway/vyrn_drogon_adapters.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "gateway/vyrn_stored_bytes_headers.h"
#include "task/vyrn_task_download_source.h"

#include <memory>

namespace {

const QString kStreamPath = QStringLiteral("/internal/nginx/v1/streams/task-download");

void serveTaskDownloadStream(const std::shared_ptr<const VyrnConfig>& config, const VyrnDrogonRequestPtr& request,
                             VyrnDrogonCallback& reply)
{
    // The refusal names the code alone. The task area opens the lease's and the file's reads itself: the prologue
    // opens no connection.
    VyrnByteRoute route(*config, *request, [&request](const QString& code, int status) {
        return downloadDeniedResponse(*request, code.section(QLatin1Char(':'), 0, 0), status);
    });
    if (!route.admit(VyrnByteRule{VyrnByteCaller::FrontProxy, "nginx-download-stream", false}, reply))
        return;
    const VyrnDataPlaneAuthRequest parsed = parseDataPlaneAuthRequest(vyrnDrogonHttpRequest(*request));
    const QString leaseId = vyrnDrogonHeaderText(*request, "X-Vyr-Download-Lease").trimmed();
    if (!parsed.error.isEmpty() || parsed.kind != QLatin1String("download") || leaseId.isEmpty()) {
        reply(route.refusal(QStringLiteral("forbidden"), 403));
        return;
    }
    VyrnByteRange range;
    qint64 fileSize = 0;
    const QString rangeHeader = QString::fromUtf8(request->header("Range"));
    const VyrnTaskStreamRangeCheck rangeFits = [&](qint64 size, qint64* offset, qint64* length) {
        fileSize = size;
        if (!parseSingleByteRange(rangeHeader, size, &range))
            return false;
        *offset = range.offset;
        *length = range.length;
        return true;
    };
    std::shared_ptr<VyrnTaskDownloadStream> stream;
    VyrnTaskStreamRefusal refused;
    if (!openTaskDownloadStream(config, parsed, leaseId, rangeFits, &stream, &refused)) {
        reply(refused.rangeUnsatisfiable ? byteRangeRefusal(fileSize)
                                         : route.refusal(refused.code, refused.status));
        return;
    }
    const VyrnTaskStreamFile& file = stream->file();

    zhttp::HttpResponse response(range.partial ? 206 : 200);
    if (request->method() != "HEAD") {
        response.setStreamBody(
            [stream](char* buffer, std::size_t capacity) { return stream->read(buffer, capacity); });
    }
    response.setCloseConnection(true);
    response.addHeader("Content-Type", "application/octet-stream");
    // nginx adds the name only to the files it serves itself: the streamed road names its file here.
    response.addHeader("Content-Disposition", zhttp::attachmentDisposition(file.name));
    response.addHeader("Content-Length", QByteArray::number(range.length));
    response.addHeader("Accept-Ranges", "bytes");
    response.addHeader("Cache-Control", "no-store");
    addStoredBytesHeaders(&response);
    if (range.partial)
        response.addHeader("Content-Range", byteRangeContentRange(range, file.size));
    reply(std::move(response));
}

}  // namespace

void registerTaskDownloadStreamRoute(const VyrnConfig& configuration)
{
    auto config = std::make_shared<const VyrnConfig>(configuration);
    static const VyrnDrogonMethods methods{zhttp::HttpMethod::Get, zhttp::HttpMethod::Head};
    vyrnDrogonRegisterDeclaredHandler(
        kStreamPath,
        [config](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            serveTaskDownloadStream(config, request, reply);
        },
        methods);
}
