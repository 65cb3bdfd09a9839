// The preview service: who may look at which task file, library file or workspace resource (signed in or through a
// public share), the signed preview identifier that the status and resource calls accept, the open reply, the Office
// PDF cache with its artifacts and storage reservations, and the public extract grants of previews. Built per
// request (or per tick) on the caller's connection; keeps nothing between calls. Reads task, task_file,
// task_recipient, the approval tables, file_outbound_policy, file_library and the workspace tables; writes
// file_extract_grant, content_artifact (through the ledger) and rate_limit_runtime.
#pragma once

#include "core/vyrn_config.h"

#include <QFile>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

struct AuthUser;
class VyrnStorageControlService;

// One file being previewed. Every text starts empty, every number 0, every flag false except downloadAllowed.
struct VyrnPreviewSource {
    QString sourceType;  // "task", "library" or "approval_material"
    QString corpId;
    qint64 tenantId = 0;
    QString srcNode;
    QString taskId;  // "__library__" for a library file shared publicly
    QString fileId;
    QString groupId;
    QString resourceId;
    QString fileName;
    QString mimeType;  // shown in the open reply; never the type the bytes are served as
    QString path;      // the bytes served
    QString sha256;
    QString viewerKind;  // "text", "image" or "pdf"
    QString reason;      // why the preview is pending or unavailable
    QString policyId;
    QString grantId;
    QString approvalRequestId;
    QString publicClientIp;
    QString sourceKey;  // the Office cache key of an Office document
    qint64 taskFilePk = 0;
    qint64 size = 0;
    qint64 userId = 0;  // 0 for public previews
    bool ready = false;
    bool pending = false;
    bool downloadAllowed = true;
    bool isPublic = false;
    bool officeConversionWanted = false;
};

// The answer of the resource operations. The file is opened when the answer is made and served from that open
// file: a stored preview replaced meanwhile (by rename) keeps its bytes, and at most `size` bytes go out.
struct VyrnPreviewResource {
    bool ok = false;
    QString contentType;  // previewServedContentType of the viewer kind and the opened bytes
    QString fileName;
    QString corpId;
    qint64 tenantId = 0;
    std::shared_ptr<QFile> file;  // open for reading, at offset 0
    qint64 size = 0;
    QString error;
    int httpStatus = 200;
};

class VyrnPreviewService
{
  public:
    VyrnPreviewService(const VyrnConfig& config, const QSqlDatabase& db);

    // ---- Identifiers and the open reply
    QString signPreviewId(const VyrnPreviewSource& source) const;
    // The signed part of an identifier: compact JSON, keys sorted; the optional members only when set, a public
    // source's "public", "policyId" and "grantId" always.
    static QByteArray previewIdPayload(const VyrnPreviewSource& source, qint64 issuedAt, const QString& nonce);
    // "invalid_preview_id", "invalid_preview_signature", "invalid_preview_payload", "preview_id_expired".
    bool verifyPreviewId(const QString& previewId, QJsonObject* payload, QString* err) const;
    QJsonObject openReply(const VyrnPreviewSource& source) const;
    // The same answer in its reply envelope ({"data": ...}) as compact JSON text, written without JSON objects.
    QByteArray openReplyText(const VyrnPreviewSource& source) const;
    // Both forms for a given identifier (used when the source is ready or pending) and watermark setting.
    static QJsonObject openReply(const VyrnPreviewSource& source, const QString& previewId, bool watermark);
    static QByteArray openReplyText(const VyrnPreviewSource& source, const QString& previewId, bool watermark);
    bool prepareTaskFilePlain(VyrnPreviewSource* source, QString* err);
    bool prepareWorkerTaskFilePlain(qint64 taskFilePk, const QString& srcNode, qint64 tenantId, const QString& taskId,
                                    const QString& fileId, bool* decryptedCopy, QString* plainPath, QString* err);

    // ---- Office cache, artifacts, reservations, scan gate and public grants
    QString officePreviewCacheKey(const VyrnPreviewSource& source) const;
    QString officePreviewCachePath(const VyrnPreviewSource& source) const;
    bool registerPreviewArtifact(const VyrnPreviewSource& source, const QString& cachePath, qint64* artifactId,
                                 QString* err);
    QString reservePreviewStorage(const VyrnPreviewSource& source, QString* err);
    bool checkLibraryPreviewScan(const QSqlDatabase& db, qint64 tenantId, const QString& fileId,
                                 const QString& fileStatus, const QString& storageKey, QString* reason);
    bool checkPublicPreviewAccess(const QJsonObject& body, const QJsonObject& policy, QString* err, int* status,
                                  bool allowCode);
    bool issuePublicPreviewGrant(const QJsonObject& body, const QJsonObject& policy, VyrnPreviewSource* source,
                                 QString* err, int* status, bool allowCode);
    bool checkPublicResourceGrant(const VyrnPreviewSource& source, QString* err, int* status);
    // The Office conversion of a source: ready on the cached PDF, or pending while its one "preview_office_pdf"
    // job is queued or running, or not ready with the job's failure. False only when the job lookup, a storage
    // reservation, the artifact registration, the enqueue or a re-queue failed.
    bool ensureOfficePreviewJob(VyrnPreviewSource* source, QString* err);

    // ---- Sources
    bool resolveTaskFileSource(const AuthUser& caller, const QJsonObject& body, VyrnPreviewSource* source, QString* err,
                               int* status);
    bool resolvePublicTaskFileSource(const QJsonObject& body, const QJsonObject& policy, VyrnPreviewSource* source,
                                     QString* err, int* status);
    bool resolveLibraryFileSource(const AuthUser& caller, const QJsonObject& body, VyrnPreviewSource* source,
                                  QString* err, int* status);
    bool resolveWorkspaceResourceSource(const AuthUser& caller, const QJsonObject& body, VyrnPreviewSource* source,
                                        QString* err, int* status);
    bool resolvePublicLibraryFileSource(const QJsonObject& body, const QJsonObject& policy, VyrnPreviewSource* source,
                                        QString* err, int* status);
    // False only for a failed lookup; otherwise a path or a reason.
    bool resolveLibraryFileContent(const QSqlDatabase& db, qint64 tenantId, const QString& storageKey,
                                   const QString& fileId, QString* path, QString* reason, bool* pending, QString* err,
                                   int* status);
    // An approval attachment, written once per content to a preview source copy under the data root.
    bool resolveApprovalMaterialSource(const AuthUser& caller, const QJsonObject& body, VyrnPreviewSource* source,
                                       QString* err, int* status);

    // ---- Operations
    bool resolveSource(const AuthUser& caller, const QJsonObject& body, VyrnPreviewSource* source, QString* err,
                       int* status);
    bool resolvePublicShareSource(const QJsonObject& body, VyrnPreviewSource* source, QString* err, int* status,
                                  bool opening);
    // The preview of one source ({"sourceType", "corpId", ...}) for the caller: the reply object, or an empty
    // object with the code and status set.
    QJsonObject open(const AuthUser& caller, const QJsonObject& request, QString* err, int* status);
    // open's reply body ({"data": ...} as compact JSON text); empty with the code and status on a refusal.
    QByteArray openText(const AuthUser& caller, const QJsonObject& request, QString* err, int* status);
    // The approval preview routes: an attachment of a request ({"corpId", "materialId" or "id"}), or a file of the
    // send task or library extract a request concerns ({"corpId", "requestId" or "id", "fileId" or "file_id"}),
    // seen through the approval's scope and detail and then opened as above. Refusals before the open:
    // the approval scope's codes, "missing_material_id", "missing_approval_file_preview_params",
    // "missing_task_preview_target", "unsupported_approval_file_preview" (400), the detail's codes,
    // "approval_not_found" and "file_not_found" (404).
    QJsonObject approvalMaterialPreview(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject approvalOriginalFilePreview(const AuthUser& caller, const QJsonObject& body, QString* err,
                                            int* status);
    QJsonObject status(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    VyrnPreviewResource resource(const AuthUser& caller, const QString& previewId);
    QJsonObject publicOpen(const QJsonObject& body, QString* err, int* status);
    QJsonObject publicStatus(const QJsonObject& body, QString* err, int* status);
    VyrnPreviewResource publicResource(const QString& previewId, const QString& clientIp);

    using OpenHook =
        std::function<QJsonObject(const AuthUser& caller, const QJsonObject& request, QString* err, int* status)>;
    // Tests of callers, process-wide: a non-empty hook answers every open; an empty one restores the service.
    static void setOpenHookForTesting(const OpenHook& hook);
    // Tests: a fixed Unix time in seconds for issuing and checking identifiers, grants and policies; 0 restores
    // the clock.
    static void setClockForTesting(qint64 nowSeconds);

    const VyrnConfig& configuration() const
    {
        return config;
    }
    QSqlDatabase database() const
    {
        return db;
    }

  private:
    // Whether the tenant's preview watermark module is on; the identifier an open answer carries ("" when none).
    bool watermarkOn(const VyrnPreviewSource& source) const;
    QString openPreviewId(const VyrnPreviewSource& source) const;
    // Puts the source's job back to queued under a new reservation while its status is one of fromStatuses.
    bool requeueOfficePreviewJob(VyrnPreviewSource* source, const QString& payloadJson, const QStringList& fromStatuses,
                                 bool conflictIsPending, QString* err);
    bool taskFileChain(VyrnPreviewSource* source, const QString& fileStatus, const QString& errorCode, bool signedIn,
                       QString* err, int* status);
    bool libraryChain(VyrnPreviewSource* source, const QString& fileStatus, const QString& storageBackend,
                      const QString& storageKey, bool signedIn, QString* err, int* status);
    bool officeStep(VyrnPreviewSource* source, QString* err, int* status);
    bool isApprovalViewer(const AuthUser& caller, const QString& requestId, const QString& approvalType,
                          QString* payloadJson, bool* viewer, QString* dbErr);
    bool countPublicVerify(qint64 tenantId, const QString& corpId, const QString& policyId, const QString& clientIp,
                           QString* err, int* status);
    bool publicCodeMatches(const QJsonObject& body, const QJsonObject& policy) const;
    void finishResource(const VyrnPreviewSource& source, VyrnPreviewResource* out,
                        const std::function<bool(QString*, int*)>& beforeRead);

    VyrnConfig config;
    QSqlDatabase db;
};

// The current Unix time in seconds as the preview sees it (the test clock when one is set).
qint64 previewNowSeconds();
// "text" 1 MiB, "image" 2 MiB, "pdf" 50 MiB; anything else (also "Text" or "office") 0, meaning no limit.
qint64 maxPreviewBytes(const QString& viewerKind);
QString previewMimeType(const QString& fileName, const QString& storedMime);
bool canAccessPreviewCorp(const VyrnConfig& config, const AuthUser& caller, const QString& corpId);
QString previewCorpId(const VyrnConfig& config, const AuthUser& caller, const QJsonObject& body);
// A string trimmed; a number as the decimal text of its value cut toward zero; anything else the fallback.
QString previewJsonText(const QJsonObject& body, const QString& key, const QString& fallback);
// Lenient: padding added, characters outside the URL-safe alphabet skipped. ok: a result, or empty input.
QByteArray decodeBase64Url(const QString& text, bool* ok);
// Every byte of the UTF-8 text but ASCII letters, digits and "-._~" as "%XX" (upper-case hex).
QString previewPercentEncoded(const QString& text);

// True when the cache settled the source (ready, or too large); false when no usable PDF is there (an unusable
// one is deleted).
bool useCachedOfficePdf(const QString& cachePath, VyrnPreviewSource* source);
// Held around a conversion's reservation: released with "preview_not_committed" unless committed.
struct PreviewStorageReservation {
    VyrnStorageControlService* storage = nullptr;
    QString reservationId;
    bool committed = false;
    ~PreviewStorageReservation();
};
// A storage refusal code before the first ':' goes out alone with 507 (true); anything else changes nothing.
bool reportStorageErrorCode(const QString& err, QString* errOut, int* status);
QString safePreviewFileName(const QString& path);
QString sha256HexOfUtf8(const QString& text);
// compactJsonText (the compact JSON text of an object) is the one of modules/vyrn_module_text.h.
// A party named by user name alone is a local user only when the party's node is empty or this node.
bool isLocalPartyNode(const QString& partyNode, const QString& nodeId);
