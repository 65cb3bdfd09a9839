// The download routes in their fixed order, their response builders and the refusal page of the byte routes.
#include "routes/vyrn_drogon_download_routes.h"

#include "archive/vyrn_archive.h"
#include "auth/vyrn_download_ticket.h"
#include "core/vyrn_error_kit.h"
#include "core/vyrn_http_meta.h"
#include "db/vyrn_db.h"
#include "gateway/vyrn_auth_gate.h"
#include "gateway/vyrn_byte_range.h"
#include "gateway/vyrn_byte_route.h"
#include "gateway/vyrn_download_denied_page.h"
#include "gateway/vyrn_drogon_adapters.h"
#include "gateway/vyrn_drogon_envelope.h"
#include "gateway/vyrn_drogon_public_body_route.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "gateway/vyrn_drogon_service_dispatch.h"
#include "gateway/vyrn_stored_bytes_headers.h"
#include "library/vyrn_file_policy.h"
#include "library/vyrn_file_store_service.h"
#include "library/vyrn_library_download.h"
#include "routes/vyrn_task_download_stream_routes.h"
#include "storage/vyrn_content_access.h"
#include "storage/vyrn_content_ledger.h"
#include "task/vyrn_task.h"

#include <QFileInfo>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>

#include <string>

namespace {

using Batch10TaskBodyCall = QJsonObject (VyrnTaskService::*)(const AuthUser&, const QJsonObject&, QString*, int*);
// An operation that writes its reply text itself ({"data":{...}}), for the routes polled most.
using Batch10TaskTextCall = QByteArray (VyrnTaskService::*)(const AuthUser&, const QJsonObject&, QString*, int*);
using Batch10FileStoreBodyCall =
    QJsonObject (VyrnFileStoreService::*)(const AuthUser&, const QJsonObject&, QString*, int*);
using Batch10FileStorePublicBodyCall = QJsonObject (VyrnFileStoreService::*)(const QJsonObject&, QString*, int*);
using Batch10FilePolicyPublicBodyCall = QJsonObject (VyrnFilePolicyService::*)(const QJsonObject&, QString*, int*);

using zhttp::HttpMethod;
using zhttp::HttpResponse;

// One row of the signed-in task routes. textCall may stay null, which selects the operation
// returning a JSON object.
struct TaskBodyRoute {
    const char* path;
    Batch10TaskBodyCall call;
    Batch10TaskTextCall textCall = nullptr;
};
// Only the state route names a text operation, and where one is named the registration prefers it.
// The rows are registered from top to bottom.
const TaskBodyRoute kTaskBodyRoutes[] = {
    {"/api/v2/file-access/task-download/state", &VyrnTaskService::taskFileDownloadState,
     &VyrnTaskService::taskFileDownloadStateText},
    {"/api/v2/file-access/task-download/authorize", &VyrnTaskService::taskFileDownloadAuthorize},
    {"/api/v2/file-access/task-download/operations/create", &VyrnTaskService::taskFileDownloadOperationCreate},
    {"/api/v2/file-access/task-download/operations/state", &VyrnTaskService::taskFileDownloadOperationState},
    {"/api/v2/file-access/task-download/operations/cancel", &VyrnTaskService::taskFileDownloadOperationCancel},
    {"/api/v2/file-access/task-download/operations/authorize", &VyrnTaskService::taskFileDownloadOperationAuthorize},
};

// One row of the signed-in file-store routes, which have no text variant.
struct FileStoreBodyRoute {
    const char* path;
    Batch10FileStoreBodyCall call;
};
const FileStoreBodyRoute kFileStoreBodyRoutes[] = {
    {"/api/v2/file-access/library-extract/create", &VyrnFileStoreService::fileExtractCreate},
    {"/api/v2/file-access/library-extract/download/authorize", &VyrnFileStoreService::fileExtractDownload},
    {"/api/v2/file-access/group-resource/download/authorize", &VyrnFileStoreService::groupResourceDownload},
};

// Built once on first use and returned by reference. It serves the routes that also answer HEAD;
// the others use the registrar's own method lists.
const VyrnDrogonMethods& getHeadMethods()
{
    static const VyrnDrogonMethods methods{HttpMethod::Get, HttpMethod::Head};
    return methods;
}

QString orDefault(const QString& text, const char* fallback)
{
    return text.isEmpty() ? QString::fromLatin1(fallback) : text;
}

// Id128 gives 32 hex digits without braces or dashes, so the value can follow a colon in a lease
// reference without adding separators of its own.
QString freshUuidHex()
{
    return QUuid::createUuid().toString(QUuid::Id128);
}

// The browser download routes refuse with the page (or the JSON envelope the request's Accept asks for).
VyrnByteRoute deniedPageRoute(const VyrnConfig& config, const zhttp::HttpRequest& request)
{
    // The refusal builder holds the request by reference, so the returned route must not outlive
    // it. The handlers keep the route as a local variable while they hold the request pointer.
    return VyrnByteRoute(config, request, [&request](const QString& code, int status) {
        return downloadDeniedResponse(request, code, status);
    });
}

// The signed-in byte routes: the download cookie stands in for a missing Authorization header.
const VyrnByteRule kSignedInByteRule{VyrnByteCaller::SessionOrDownloadCookie};
// The public share routes: the operation checks the link itself.
const VyrnByteRule kPublicByteRule{VyrnByteCaller::Anyone};

// Library-family routes share everything after the service's check.
void serveLibraryRecord(const std::shared_ptr<const VyrnConfig>& config, QSqlDatabase db,
                        const VyrnFileLibraryDownload& download, const zhttp::HttpRequest& request,
                        const AuthUser* user, VyrnDrogonCallback& reply)
{
    // The response is filled in only when the builder succeeds; on failure it is dropped and a
    // refusal page is sent in its place.
    HttpResponse response;
    QString err;
    int status = 500;
    if (!revocableLibraryDownloadResponse(config, db, download, request, user, &response, &err, &status)) {
        // An empty error text still needs a code for the page. "file_not_found" is forced to 404
        // whatever status came with it, while other codes keep theirs: an unavailable file stays
        // at 500.
        const QString reason = orDefault(err, "file_content_unavailable");
        reply(downloadDeniedResponse(request, reason, reason == QLatin1String("file_not_found") ? 404 : status));
        return;
    }
    reply(std::move(response));
}

void registerBatch10ArchiveDownloadRoute(const VyrnConfig& configuration, const std::string& path)
{
    // One shared copy of the config serves the handler and the streams it creates. A stream is
    // still read after the handler has returned, so it needs shared ownership rather than a
    // reference.
    auto config = std::make_shared<const VyrnConfig>(configuration);
    vyrnDrogonRegisterDeclaredHandler(
        QString::fromStdString(path),
        [config](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            VyrnByteRoute route = deniedPageRoute(*config, *request);
            // admit is given the reply, and when it returns false the handler leaves without
            // answering again. caller() is read only after it has succeeded.
            if (!route.admit(kSignedInByteRule, reply))
                return;
            const AuthUser& caller = route.caller();
            // The archive id comes from the URL, but the corpId comes from the admitted caller, so
            // the request has no say in which corp is looked up.
            const QJsonObject body{{QStringLiteral("archiveId"), trimmedUtf8(request->pathParameter("archiveId"))},
                                   {QStringLiteral("corpId"), caller.corpId}};
            QString err;
            int status = 200;
            VyrnArchiveDownload download;
            // The service first decides whether this caller may have the record and fills in the
            // download; only then is the byte response built from it. Each step refuses through
            // the route with its own error.
            if (!VyrnArchiveService(*config, route.db())
                     .archiveRecordDownloadFile(caller, body, &download, &err, &status)) {
                reply(route.refusal(err, status));
                return;
            }
            HttpResponse response;
            if (!archiveDownloadResponse(config, route.db(), download, *request, &caller, &response, &err, &status)) {
                reply(route.refusal(err, status, "archive_record_not_downloadable"));
                return;
            }
            reply(std::move(response));
        },
        getHeadMethods());
}

void registerBatch10TaskRequiredBodyRoute(const VyrnConfig& configuration, const std::string& path,
                                          Batch10TaskBodyCall call, Batch10TaskTextCall textCall)
{
    auto config = std::make_shared<const VyrnConfig>(configuration);
    // A text operation takes the whole registration and returns below, so a path is registered
    // once, with one of the two forms.
    if (textCall) {
        vyrnDrogonRegisterDeclaredHandler(
            QString::fromStdString(path),
            [config, textCall](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
                const VyrnConfig& cfg = *config;
                // Polled: the gate's reads and the operation's share the request's connection and read snapshot.
                vyrnDrogonDispatchServiceText(
                    cfg, request, std::move(reply), VyrnDrogonBodyRule::Required,
                    [&cfg, textCall](QSqlDatabase db, const AuthUser& caller, const QJsonObject& body, QString* err,
                                     int* status) {
                        // The service is built on the connection that the dispatcher hands in,
                        // which is what lets the operation share the gate's snapshot.
                        VyrnTaskService service(cfg, db);
                        return (service.*textCall)(caller, body, err, status);
                    },
                    authorizeDeclaredRequest, VyrnDrogonGateReads::Shared);
            },
            vyrnDrogonGetPostMethods());
        return;
    }
    vyrnDrogonRegisterDeclaredHandler(
        QString::fromStdString(path),
        [config, call](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            vyrnDrogonCallRequiredBodyService<VyrnTaskService>(
                *config, request, std::move(reply),
                [call](VyrnTaskService& service, const AuthUser& caller, const QJsonObject& body, QString* err,
                       int* status) { return (service.*call)(caller, body, err, status); });
        },
        vyrnDrogonGetPostMethods());
}

// Same shape as the task routes, but through vyrnDrogonCallBodyService instead of the
// required-body helper, and without a text form.
void registerBatch10FileStoreBodyRoute(const VyrnConfig& configuration, const std::string& path,
                                       Batch10FileStoreBodyCall call)
{
    auto config = std::make_shared<const VyrnConfig>(configuration);
    vyrnDrogonRegisterDeclaredHandler(
        QString::fromStdString(path),
        [config, call](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            vyrnDrogonCallBodyService<VyrnFileStoreService>(
                *config, request, std::move(reply),
                [call](VyrnFileStoreService& service, const AuthUser& caller, const QJsonObject& body, QString* err,
                       int* status) { return (service.*call)(caller, body, err, status); });
        },
        vyrnDrogonGetPostMethods());
}

void registerBatch10FileStorePublicBodyRoute(const VyrnConfig& config, const std::string& path,
                                             Batch10FileStorePublicBodyCall call)
{
    vyrnDrogonRegisterPublicBodyRoute<VyrnFileStoreService>(config, path, call);
}

void registerBatch10FilePolicyPublicBodyRoute(const VyrnConfig& config, const std::string& path,
                                              Batch10FilePolicyPublicBodyCall call)
{
    // The extra argument makes this route's failures go through shareDownloadRefusal, which adds a
    // cause and a retry hint. The file-store public route above passes no such builder.
    vyrnDrogonRegisterPublicBodyRoute<VyrnFilePolicyService>(config, path, call, &shareDownloadRefusal);
}

// Body of a share route: the path's ids, plus the URL's grant id when there is one.
QJsonObject shareBody(const zhttp::HttpRequest& request)
{
    // Both ids are put in even when the path parameter is blank, so the service always finds the
    // members and has to judge their values itself.
    QJsonObject body{{QStringLiteral("policyId"), trimmedUtf8(request.pathParameter("policyId"))},
                     {QStringLiteral("fileId"), trimmedUtf8(request.pathParameter("fileId"))}};
    // A blank "?grantId=" counts as no grant id: the member is left out rather than sent empty.
    const QString grantId = queryItemTrimmed(request, QStringLiteral("grantId"));
    if (!grantId.isEmpty())
        body.insert(QStringLiteral("grantId"), grantId);
    return body;
}

// The public share routes: a browser's link carries a single-use ticket for its one file instead of the grant id;
// the grant it was issued under joins the body. False with the refusal when the ticket does not hold.
bool redeemShareTicket(QSqlDatabase db, const zhttp::HttpRequest& request, QJsonObject* body, QString* err,
                       int* status)
{
    // Without a ticket the body stays as it was and the call succeeds; whether the link is good
    // enough is then left to the operation that follows.
    const QString ticket = queryItemTrimmed(request, QStringLiteral("ticket"));
    if (ticket.isEmpty())
        return true;
    // Checked before the ticket is redeemed, so a request refused for its fetch site does not use
    // up a single-use ticket.
    if (!downloadTicketFetchSiteAllowed(request.header("Sec-Fetch-Site"))) {
        *err = QStringLiteral("download_ticket_cross_site");
        *status = 403;
        return false;
    }
    // The policy and file ids from the URL are passed along with the ticket, so it is redeemed for
    // the file being asked for and not merely as a valid ticket.
    VyrnDownloadTicketGrant grant;
    if (!redeemDownloadTicket(db, ticket, QStringLiteral("share"), QString(),
                              body->value(QStringLiteral("policyId")).toString(),
                              body->value(QStringLiteral("fileId")).toString(), &grant, err, status))
        return false;
    // insert replaces an existing member: with both "grantId" and "ticket" in the URL, the grant
    // behind the ticket wins over the one written in the link.
    body->insert(QStringLiteral("grantId"), grant.grantId);
    return true;
}

// A record that is also checked against the stored file's access generation. The flag is set
// before the service fills in the rest, and it makes both the checks before streaming and the
// revocation callback cover the file itself.
VyrnFileLibraryDownload watchedRecord()
{
    VyrnFileLibraryDownload record;
    record.checkFileAccess = true;
    return record;
}

void registerBatch10PublicTaskExtractFileRoute(const VyrnConfig& configuration, const std::string& path)
{
    auto config = std::make_shared<const VyrnConfig>(configuration);
    vyrnDrogonRegisterDeclaredHandler(
        QString::fromStdString(path),
        [config](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            VyrnByteRoute route = deniedPageRoute(*config, *request);
            if (!route.admit(kPublicByteRule, reply))
                return;
            QString err;
            int status = 200;
            // The body is built here from the path, the grant id and the ticket alone, so other
            // query items cannot slip members into it.
            QJsonObject body = shareBody(*request);
            if (!redeemShareTicket(route.db(), *request, &body, &err, &status)) {
                reply(route.refusal(err, status));
                return;
            }
            // Set by this route only; the library share route below sends no such member.
            body.insert(QStringLiteral("consume"), true);
            // The address comes from the request's metadata and is added last, after the ticket
            // has been handled.
            body.insert(QStringLiteral("_publicClientIp"), vyrnDrogonRequestMeta(*request).clientIp);
            VyrnTaskExtractDownload share;
            if (!VyrnFilePolicyService(*config, route.db())
                     .taskExtractDownloadFilePublic(body, &share, &err, &status)) {
                reply(route.refusal(err, status));
                return;
            }
            // Only the share's own revocation cuts a task-share download off, never one of the stored file.
            VyrnFileLibraryDownload record;
            // The share is copied into the library record so that both kinds of download use one
            // response builder. tenantId, contentObjectId, fileId and contentPath must be filled
            // or the builder refuses; referenceKey and entryAccessGeneration are what it later
            // compares to notice a revoked share.
            record.policyId = share.policyId;
            record.fileId = share.fileId;
            record.fileName = share.fileName;
            record.mimeType = share.mimeType;
            record.contentPath = share.contentPath;
            record.downloadUrl = share.downloadUrl;
            record.corpId = share.corpId;
            record.referenceKey = share.referenceKey;
            record.tenantId = share.tenantId;
            record.contentObjectId = share.contentObjectId;
            record.entryAccessGeneration = share.entryAccessGeneration;
            record.size = share.size;
            // With the flag off, the builder skips the file generation, which is why none is
            // copied above, and registers the callback with an empty file id.
            record.checkFileAccess = false;
            // There is no signed-in user on a public route, so the null user reaches the rate
            // lookup and the stream gets no account.
            serveLibraryRecord(config, route.db(), record, *request, nullptr, reply);
        },
        vyrnDrogonGetMethods());
}

void registerBatch10PublicLibraryExtractFileRoute(const VyrnConfig& configuration, const std::string& path)
{
    auto config = std::make_shared<const VyrnConfig>(configuration);
    vyrnDrogonRegisterDeclaredHandler(
        QString::fromStdString(path),
        [config](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            VyrnByteRoute route = deniedPageRoute(*config, *request);
            if (!route.admit(kPublicByteRule, reply))
                return;
            QString err;
            int status = 200;
            QJsonObject body = shareBody(*request);
            if (!redeemShareTicket(route.db(), *request, &body, &err, &status)) {
                reply(route.refusal(err, status));
                return;
            }
            body.insert(QStringLiteral("_publicClientIp"), vyrnDrogonRequestMeta(*request).clientIp);
            // Unlike the task share above, a library share also ends when access to the stored
            // file itself is revoked.
            VyrnFileLibraryDownload record = watchedRecord();
            if (!VyrnFileStoreService(*config, route.db())
                     .fileExtractDownloadFilePublic(body, &record, &err, &status)) {
                reply(route.refusal(err, status));
                return;
            }
            serveLibraryRecord(config, route.db(), record, *request, nullptr, reply);
        },
        vyrnDrogonGetMethods());
}

void registerBatch10LibraryExtractFileRoute(const VyrnConfig& configuration, const std::string& path)
{
    auto config = std::make_shared<const VyrnConfig>(configuration);
    vyrnDrogonRegisterDeclaredHandler(
        QString::fromStdString(path),
        [config](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            VyrnByteRoute route = deniedPageRoute(*config, *request);
            if (!route.admit(kSignedInByteRule, reply))
                return;
            const AuthUser& caller = route.caller();
            QString err;
            int status = 200;
            QJsonObject body = shareBody(*request);
            // The signed-in variant redeems no ticket: the caller's session identifies the corp,
            // and the service receives the caller as well as the body.
            body.insert(QStringLiteral("corpId"), caller.corpId);
            VyrnFileLibraryDownload record = watchedRecord();
            if (!VyrnFileStoreService(*config, route.db())
                     .fileExtractDownloadFile(caller, body, true, &record, &err, &status)) {
                reply(route.refusal(err, status));
                return;
            }
            serveLibraryRecord(config, route.db(), record, *request, &caller, reply);
        },
        vyrnDrogonGetMethods());
}

void registerBatch10GroupResourceFileRoute(const VyrnConfig& configuration, const std::string& path)
{
    auto config = std::make_shared<const VyrnConfig>(configuration);
    vyrnDrogonRegisterDeclaredHandler(
        QString::fromStdString(path),
        [config](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            VyrnByteRoute route = deniedPageRoute(*config, *request);
            if (!route.admit(kSignedInByteRule, reply))
                return;
            const AuthUser& caller = route.caller();
            QString err;
            int status = 200;
            // Group, resource and file id all go to the service, which can then check the file
            // within that resource and not just by its own id.
            const QJsonObject body{{QStringLiteral("groupId"), trimmedUtf8(request->pathParameter("groupId"))},
                                   {QStringLiteral("resourceId"), trimmedUtf8(request->pathParameter("resourceId"))},
                                   {QStringLiteral("fileId"), trimmedUtf8(request->pathParameter("fileId"))},
                                   {QStringLiteral("corpId"), caller.corpId}};
            VyrnFileLibraryDownload record = watchedRecord();
            if (!VyrnFileStoreService(*config, route.db())
                     .groupResourceDownloadFile(caller, body, &record, &err, &status)) {
                reply(route.refusal(err, status));
                return;
            }
            // HEAD takes the GET road: the layer sends the headers only and still ends the stream.
            serveLibraryRecord(config, route.db(), record, *request, &caller, reply);
        },
        getHeadMethods());
}

// Used by both response builders so that archive and library files name their attachment in the
// same way.
void addCommonDownloadHeaders(HttpResponse* response, const QString& fileName)
{
    response->addHeader("Content-Disposition", zhttp::attachmentDisposition(fileName));
}

}  // namespace

void registerVyrnDrogonDownloadRoutes(const VyrnConfig& config)
{
    registerBatch10ArchiveDownloadRoute(config, "/api/v2/files/archive-records/download/{archiveId}");
    // The two tables are expanded in row order between the single routes, so moving a row also
    // changes the registration order.
    for (const TaskBodyRoute& route : kTaskBodyRoutes)
        registerBatch10TaskRequiredBodyRoute(config, route.path, route.call, route.textCall);
    for (const FileStoreBodyRoute& route : kFileStoreBodyRoutes)
        registerBatch10FileStoreBodyRoute(config, route.path, route.call);
    registerBatch10FileStorePublicBodyRoute(config, "/api/public/v2/file-access/library-extract/download",
                                            &VyrnFileStoreService::fileExtractDownloadPublic);
    registerBatch10FilePolicyPublicBodyRoute(config, "/api/public/v2/file-access/task-extract/download",
                                             &VyrnFilePolicyService::taskExtractDownloadPublic);
    registerBatch10PublicTaskExtractFileRoute(config, "/public/extract/task/{policyId}/{fileId}");
    registerBatch10PublicLibraryExtractFileRoute(config, "/public/extract/library/{policyId}/{fileId}");
    registerBatch10LibraryExtractFileRoute(config, "/extract/library/{policyId}/{fileId}");
    registerBatch10GroupResourceFileRoute(config, "/group-resource/download/{groupId}/{resourceId}/{fileId}");
    registerTaskDownloadStreamRoute(config);
}

// ---------------------------------------------------------------------------------------------------------------

VyrnHttpResponse shareDownloadRefusal(const QString& err, int status)
{
    // The plain error envelope is the starting point and remains the answer when the code has no
    // known cause, and also for every 507, whose envelope must not be replaced by the one below.
    VyrnHttpResponse response = vyrnDrogonErrorResponse(err, status);
    const VyrnDownloadRefusalCause cause = downloadRefusalCause(err);
    if (cause.cause.isEmpty() || status == 507)
        return response;
    // The code is the text before the first colon: "link_expired:policy 7" gives "link_expired",
    // and a text without a colon is taken whole.
    const QString code = err.section(QLatin1Char(':'), 0, 0);
    // This replaces the first envelope entirely. The full error text is stripped of server paths
    // before it goes out; code, cause, retry flag and advice stand beside it as separate members.
    response = vyrnDrogonJsonResponse(QJsonObject{{QStringLiteral("err"), withoutServerPaths(err)},
                                                  {QStringLiteral("code"), code},
                                                  {QStringLiteral("cause"), cause.cause},
                                                  {QStringLiteral("retryable"), cause.retryable},
                                                  {QStringLiteral("message"), cause.advice}},
                                      status);
    // Repeats code and cause as "code:cause" for clients that read only headers, for instance when
    // the body is not parsed.
    response.headers.insert("X-Vyr-Error", (code + QLatin1Char(':') + cause.cause).toUtf8());
    response.headers.insert("X-Vyr-Retryable", cause.retryable ? "true" : "false");
    return response;
}

QString queryItemTrimmed(const zhttp::HttpRequest& request, const QString& name)
{
    // Percent escapes are decoded before trimming, so "ticket=%20ab%20" gives "ab". A missing item
    // and a blank one both give an empty string, and of repeated items the first is used.
    const QUrlQuery query(QString::fromUtf8(request.query()));
    return query.queryItemValue(name, QUrl::FullyDecoded).trimmed();
}

QString trimmedUtf8(const QByteArray& text)
{
    return QString::fromUtf8(text).trimmed();
}

bool archiveDownloadResponse(const std::shared_ptr<const VyrnConfig>& config, QSqlDatabase db,
                             const VyrnArchiveDownload& download, const zhttp::HttpRequest& request,
                             const AuthUser* user, HttpResponse* response, QString* err, int* status)
{
    // The size recorded in the download, not one read from disk, is the basis for the range check
    // and the Content-Range header.
    const qint64 size = download.size;
    VyrnByteRange range;
    // A range that cannot be served still returns true: true means that the response is complete
    // and may be sent, while false means that err and status hold a refusal.
    if (!parseSingleByteRange(QString::fromUtf8(request.header("Range")), size, &range)) {
        // Answered before any lease or rate lookup.
        *response = byteRangeRefusal(size);
        return true;
    }
    const bool head = request.method() == "HEAD";
    // The same key goes to the rate lookup and to the stream, so both speak of the same download
    // owner; archive "A7" gives "archive:A7".
    const QString paceOwnerKey = QStringLiteral("archive:%1").arg(download.archiveId);
    qint64 rate = 0;
    if (!downloadLimitRate(*config, db, download.tenantId, download.corpId, user, paceOwnerKey, &rate, err, status))
        return false;

    *response = HttpResponse(range.partial ? 206 : 200);
    // HEAD needs the headers only, so it takes no lease and creates no stream, yet it passes the
    // same range and rate steps as GET.
    if (!head) {
        VyrnContentLedgerService ledger(*config, db);
        QString ledgerErr;
        // The random part keeps two simultaneous downloads of one archive apart: both references
        // start with the archive id but end differently. The lease is taken before the stream
        // exists, so the bytes are already held when reading begins.
        const QString leaseId = ledger.acquireLease(
            download.contentObjectId, download.archiveArtifactId, download.tenantId, download.corpId,
            QStringLiteral("download"), QStringLiteral("archive_stream"),
            QStringLiteral("%1:%2").arg(download.archiveId, freshUuidHex()), DownloadStreamBase::kLeaseSeconds,
            &ledgerErr);
        if (leaseId.isEmpty())
            return refuse(err, status, ledgerErr, 503);
        // Asked again now that the lease is held, because the record may have changed since the
        // service's check. The lease is released before refusing, since no stream has been created
        // that could take it over.
        if (!archiveStillDownloadable(db, download)) {
            ledger.releaseLease(leaseId, QStringLiteral("archive_no_longer_downloadable"));
            return refuse(err, status, QStringLiteral("archive_record_not_downloadable"), 409);
        }
        // The stream gets a copy of the user and shares the config because it is read after this
        // call has returned. It covers only the requested range.
        auto stream = std::make_shared<ArchiveFileStream>(
            config, download.filePath, leaseId, download.tenantId, download.corpId, paceOwnerKey,
            user ? std::optional<AuthUser>(*user) : std::nullopt, range.offset, range.length);
        // The body callback owns the stream through the shared pointer, so the stream lives as
        // long as the response keeps the callback.
        response->setStreamBody([stream](char* buffer, std::size_t capacity) { return stream->read(buffer, capacity); });
        response->setCloseConnection(true);
    }
    response->setAttachmentName(download.fileName);
    addCommonDownloadHeaders(response, download.fileName);
    response->addHeader("Content-Type", download.contentType.toUtf8());
    // The length of the part, not of the file: for a size of 1000 and "bytes=200-499" the offset
    // is 200, the length 300 and the status 206. Without a range it is the whole size.
    response->addHeader("Content-Length", QByteArray::number(range.length));
    response->addHeader("Accept-Ranges", "bytes");
    response->addHeader("Cache-Control", "no-store");
    addStoredBytesHeaders(response);
    // Tells nginx to pass the bytes on as they arrive instead of collecting them first.
    response->addHeader("X-Accel-Buffering", "no");
    // A rate of 0 sends no header, which leaves the front proxy's own limit setting in force.
    if (rate > 0)
        response->addHeader("X-Accel-Limit-Rate", QByteArray::number(rate));
    if (range.partial)
        response->addHeader("Content-Range", byteRangeContentRange(range, size));
    return true;
}

bool revocableLibraryDownloadResponse(const std::shared_ptr<const VyrnConfig>& config, QSqlDatabase db,
                                      const VyrnFileLibraryDownload& download, const zhttp::HttpRequest& request,
                                      const AuthUser* user, HttpResponse* response, QString* err, int* status)
{
    Q_UNUSED(request);
    // Preset so that a failing step which sets no status of its own still leaves a refusal status
    // behind.
    if (status)
        *status = 500;
    // The ids must be at least 1 and the path must name an existing regular file. This comes
    // before the rate lookup and the lease, so a broken record costs neither.
    if (download.tenantId < 1 || download.contentObjectId < 1 || download.fileId.isEmpty() ||
        download.contentPath.isEmpty() || !QFileInfo(download.contentPath).isFile())
        return refuse(err, status, QStringLiteral("file_content_unavailable"), 500);
    // Compares the generations stored in the record when access was granted with the current ones:
    // granted at 4 and now at 5 means revoked. The file is compared only when checkFileAccess is
    // set, the entry only when there is a reference key.
    auto revoked = [&download] {
        if (download.checkFileAccess &&
            !fileAccessGenerationUnchanged(download.tenantId, download.fileId, download.fileAccessGeneration))
            return true;
        return !download.referenceKey.isEmpty() &&
               !entryAccessGenerationUnchanged(download.tenantId, download.referenceKey,
                                               download.entryAccessGeneration);
    };
    // First of two checks; it spares an already revoked download the rate lookup and the lease.
    // The answer is "file_not_found", so the client does not learn that access was withdrawn.
    if (revoked())
        return refuse(err, status, QStringLiteral("file_not_found"), 404);
    const QString paceOwnerKey = QStringLiteral("download:%1").arg(download.fileId);
    qint64 rate = 0;
    if (!downloadLimitRate(*config, db, download.tenantId, download.corpId, user, paceOwnerKey, &rate, err, status))
        return false;
    VyrnContentLedgerService ledger(*config, db);
    QString ledgerErr;
    // No archive artifact is involved here, so 0 is passed where the archive builder gives its
    // artifact id. The reference is again the id plus a random part, unique for each download.
    const QString leaseId =
        ledger.acquireLease(download.contentObjectId, 0, download.tenantId, download.corpId,
                            QStringLiteral("download"), QStringLiteral("library_stream"),
                            QStringLiteral("%1:%2").arg(download.fileId, freshUuidHex()),
                            DownloadStreamBase::kLeaseSeconds, &ledgerErr);
    if (leaseId.isEmpty())
        return refuse(err, status, ledgerErr, 500);
    // Second check, for a revocation that arrived during the rate lookup or while the lease was
    // being taken. The lease goes back first, because no stream exists yet to do it.
    if (revoked()) {
        ledger.releaseLease(leaseId, QStringLiteral("library_access_revoked"));
        return refuse(err, status, QStringLiteral("file_not_found"), 404);
    }
    // Read once and used for both the stream's length and Content-Length, so the two cannot
    // disagree within one response.
    const qint64 length = QFileInfo(download.contentPath).size();
    // The same handle goes to the stream and to the callback registration below, linking the two
    // for this one download.
    const QString handle = freshUuidHex();
    auto stream = std::make_shared<RevocableLibraryFileStream>(
        config, download, leaseId, handle, user ? std::optional<AuthUser>(*user) : std::nullopt, length);
    // The callback runs on the revoking thread: it may only ask the connection's own loop to close it. The stream
    // itself learns of the revocation from the generation check before its next read.
    registerAccessRevocationCallback(download.tenantId, download.checkFileAccess ? download.fileId : QString(),
                                     download.referenceKey, handle,
                                     [connection = request.connection()] { connection.close(); });

    *response = HttpResponse(200);
    // As with the archive, the callback's shared pointer keeps the stream alive for as long as the
    // body may be read.
    response->setStreamBody([stream](char* buffer, std::size_t capacity) { return stream->read(buffer, capacity); });
    response->setAttachmentName(download.fileName);
    // The stored type is the uploader's word (or the name's guess): it is shown, never sent as the answer's type.
    response->setContentType("application/octet-stream");
    addCommonDownloadHeaders(response, download.fileName);
    response->addHeader("Cache-Control", "no-store");
    addStoredBytesHeaders(response);
    // The Range header is not read here: the answer is the whole file with status 200, and "none"
    // tells clients not to attempt partial requests.
    response->addHeader("Accept-Ranges", "none");
    response->setCloseConnection(true);
    response->addHeader("X-Accel-Buffering", "no");
    // The full file length. A download cut off by a revocation therefore ends short of it, which
    // lets the client see that the file is incomplete.
    response->addHeader("Content-Length", QByteArray::number(length));
    if (rate > 0)
        response->addHeader("X-Accel-Limit-Rate", QByteArray::number(rate));
    return true;
}
