// The file library's service: built on the stack per request from the configuration and the request's
// connection. The library upload session operations are bound by the front-proxy gate route file.
#pragma once

#include "core/vyrn_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

#include <functional>

struct AuthUser;
struct VyrnFileLibraryDownload;

class VyrnFileStoreService {
public:
    VyrnFileStoreService(const VyrnConfig& config, const QSqlDatabase& db);

    // Library upload sessions (vyrn_library_upload.h). Each: the result object on success with *err left empty; on
    // failure an error code in *err, the HTTP status in *status and an empty object.
    // Creates the session: library row "uploading", hidden task and task file, reservations, security plan, content
    // object and library reference, chunk directory. The reply is the row object with the upload keys.
    QJsonObject fileAdd(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    // Records one chunk the client sent through the data plane.
    QJsonObject fileUploadAck(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    // Checks the client's file against the session; a committed chunk manifest reopens its missing chunks.
    QJsonObject fileUploadResume(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    // Cancels the hidden task and deletes the library row in one transaction.
    QJsonObject fileUploadCancel(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);

    // Creates a share of library files for approval (vyrn_library_extract_create.cpp): the share row, one content
    // reference per file and the approval request with its materials, in one transaction. Reply: policyId, taskId,
    // fileIds, fileNames, extractCode, extractCodeRequired, extractCountLimit, approvalStatus "pending",
    // approvalRequestId, subject, link. A given code outside the extract code form is "bad_extract_code" (400).
    QJsonObject fileExtractCreate(const AuthUser& user, const QJsonObject& body, QString* err, int* status);

    // Downloads of library files (vyrn_library_download.cpp). The checks fill the record only on success; with
    // `consuming` (the byte routes) the public rate limit, the grant use and the download count are taken after
    // every other check passed; without it nothing is counted. The JSON forms answer the file and its byte URL.
    bool fileExtractDownloadFile(const AuthUser& user, const QJsonObject& body, bool consuming,
                                 VyrnFileLibraryDownload* out, QString* err, int* status);
    QJsonObject fileExtractDownload(const AuthUser& user, const QJsonObject& body, QString* err, int* status);
    QJsonObject fileExtractDownloadPublic(const QJsonObject& body, QString* err, int* status);
    bool fileExtractDownloadFilePublic(const QJsonObject& body, VyrnFileLibraryDownload* out, QString* err,
                                       int* status);
    // A library file shared as a resource of a workspace the caller is an active member of; nothing is counted.
    bool groupResourceDownloadFile(const AuthUser& user, const QJsonObject& body, VyrnFileLibraryDownload* out,
                                   QString* err, int* status);
    QJsonObject groupResourceDownload(const AuthUser& user, const QJsonObject& body, QString* err, int* status);
    // The anonymous actor of a library share found by its id alone: "missing_policy_id" 400, "policy_not_found"
    // 404, "policy_ambiguous" 409, "missing_public_grant_context" 403, "extract_policy_lookup_failed:%1" 500.
    bool resolvePublicLibraryExtractActor(const QJsonObject& body, AuthUser* actor, QString* err, int* status);
    // The readable plain content of library file fileId: its storage key below dataRoot, else a prepared plain copy
    // of its source task file (libraryFileSourceTask, looked up only then) when decrypt-on-download is on. Empty
    // with "file_content_unavailable" (409), the preparation's code (409) or the source lookup's (500). Writes when
    // it prepares a copy.
    QString libraryContentPath(QSqlDatabase db, qint64 tenantId, const QString& fileId, const QString& storageKey,
                               QString* err, int* status);

    // The library file row object and the library search, as VyrnFileMetadataService answers them
    // (vyrn_library_records.h); the search is bound to no route.
    QJsonObject libraryFileRow(qint64 rowId, QString* err, int* status);
    QJsonObject fileSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    bool tenantCorpFromBody(const AuthUser& caller, const QJsonObject& body, QString* corpId, QString* err,
                            int* status);

    // An inline preview of one file of the caller's library (vyrn_library_preview.cpp): {state "ready",
    // previewType "text"|"image", mimeType, content[, dataUrl]} or {state "unavailable", reason}. Refusals:
    // the scope's codes, "file_preview_lookup_failed:%1" (500), "file_not_found" (404), "forbidden" (403).
    QJsonObject filePreview(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);

    // Saves a file of a send task the caller created or received into the caller's library without copying it
    // (vyrn_library_save.cpp): a "ready" row with the "reference" backend over the task file's content, its
    // "library" content reference, a "file.saved_from_task" event and the committed account-quota reservation, in one
    // transaction. Reply: the row object with saved, existing false, sourceTaskId, sourceFileId and
    // accountStorageReservation. A live row of the same content in the caller's library is answered instead, with
    // existing true, and nothing is written.
    QJsonObject fileSaveFromTask(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    // Deletes a file of the caller's library (an "admin": of the tenant) with its shares, workspace resources and
    // content references (vyrn_library_delete.cpp); after the commit the running downloads of the file, its shares
    // and its resources are cut and the content is converged. Reply: fileId, deleted, shareLinksRevoked,
    // groupReferencesRemoved, cleanupStatus ("done" or "pending").
    QJsonObject fileDel(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);

  private:
    const VyrnConfig& config_;
    QSqlDatabase db_;
};

// Tests only, process-wide: runs in a library file deletion after its reads and before its write transaction
// begins; an empty function removes it.
void setLibraryDeleteBeforeWriteHookForTesting(std::function<void()> hook);
