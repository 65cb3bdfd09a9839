#include "gateway/vyrn_openapi_document.h"

#include "core/vyrn_drogon_api_declarations.h"
#include "gateway/vyrn_route_document.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <iterator>
#include <vector>

namespace
{

// One member of a body. The type is "string", "integer", "number", "boolean", "object", "any" (no constraint),
// "hex64" (64 lower-case hex digits), "enum:a|b" (one of these strings), "@Name" (a schema below) or any of these
// with "[]" for an array of it.
struct Field {
    const char* name;
    const char* type;
    bool required;
    const char* description;
};

struct SchemaDef {
    const char* name;
    const char* description;
    std::vector<Field> fields;
};

// A declared route of the main road: the schema of its request body and of the `data` of its answer (nullptr: a
// free-form object).
struct BodyDef {
    const char* path;
    const char* summary;
    const char* request;
    const char* answer;
};

// The error envelope: every refusal, the server's and the front's, answers it with the HTTP status.
const SchemaDef kErrorSchema{
    "Error",
    "The error envelope. Compare the part of `err` before the first colon; the members after `err` come with the "
    "refusals that need them.",
    {
        {"err", "string", true, "the code, on some codes with a detail after the first colon"},
        {"code", "string", false, "the code alone (rate limits, storage refusals, download refusals, the front's own)"},
        {"message", "string", false, "a text for people"},
        {"retryable", "boolean", false, "whether the same request can succeed later without a change"},
        {"cause", "string", false, "why a download is not ready (the part after the colon of `X-Vyr-Error`)"},
        {"retryAfterMs", "integer", false, "a rate limit's wait, in milliseconds (also `Retry-After`, in seconds)"},
        {"retryAfterSeconds", "integer", false, "a storage refusal's suggested wait"},
        {"volumeRole", "string", false, "the volume a storage refusal names: data, database, tenant…"},
        {"requiredBytes", "integer", false, "what the refused write needed"},
        {"availableBytes", "integer", false, "what the volume (or the tenant's quota) had free"},
        {"quotaBytes", "integer", false, "the tenant's quota (`tenant_quota_exceeded` only, as the four below)"},
        {"storedBytes", "integer", false, "what stored files, kept copies and approval attachments hold of the quota"},
        {"reservedBytes", "integer", false, "what the reservations of sends and uploads in flight hold of the quota"},
        {"reservationCount", "integer", false, "how many reservations in flight hold `reservedBytes`"},
        {"quotaRaisedBy", "string", false, "who may raise the quota: `tenant_admin` or `platform_admin`"},
        {"detail", "string", false, "what is wrong with a refused file name (`bad_file_name`)"},
    }};

// The sign-in, its second factor and the session it opens; the users and their roles.
std::vector<SchemaDef> signInAndUserSchemas()
{
    return {
        {"LoginRequest",
         "A password sign-in.",
         {
             {"corpId", "string", false, "the tenant; may be left out on a single-tenant node"},
             {"username", "string", false, "the user name (or `userId`); one of the two is required"},
             {"userId", "string", false, "the user name, when `username` is absent"},
             {"passwd", "string", true, "the password"},
         }},
        {"MfaVerifyRequest",
         "The SMS second factor's code.",
         {
             {"challengeId", "string", true, "from the login's `mfaRequired` answer"},
             {"code", "string", true, "the six digits sent"},
         }},
        {"Session",
         "A signed-in session; without `token` when `state` asks for another step first.",
         {
             {"token", "string", false, "the bearer token"},
             {"jwt", "string", false, "the same value as `token`"},
             {"username", "string", false, nullptr},
             {"role", "string", false, "the account role"},
             {"corpId", "string", false, nullptr},
             {"tenantId", "string", false, nullptr},
             {"nodeId", "string", false, nullptr},
             {"roles", "any[]", false, "the roles the account holds"},
             {"permissions", "string[]", false, "the permission keys the roles grant"},
             {"state", "enum:passwordChangeRequired|mfaRequired", false, "another step is needed; no token yet"},
             {"reason", "string", false, "why the password must be changed"},
             {"challengeId", "string", false, "the SMS challenge to verify"},
             {"method", "string", false, "the second factor: sms"},
             {"maskedMobile", "string", false, nullptr},
             {"expiresAt", "integer", false, "epoch seconds"},
             {"nextResendAt", "integer", false, "epoch seconds"},
         }},
        {"UserCreateRequest",
         "A new user; the password must meet the tenant's complexity rules.",
         {
             {"username", "string", false, "required (also as `id` or `userId`)"},
             {"passwd", "string", false, "required (also as `password`)"},
             {"name", "string", false, "the display name"},
             {"email", "string", false, nullptr},
             {"mobile", "string", false, "for the SMS second factor"},
         }},
        {"UserSetRequest",
         "A user's roles, as a whole list.",
         {
             {"username", "string", true, nullptr},
             {"roleKeys", "string[]", false, "role keys (or `roleIds`, or `roles`)"},
             {"roleIds", "any[]", false, nullptr},
             {"roles", "any[]", false, nullptr},
         }},
        {"User",
         "A user row.",
         {
             {"username", "string", true, nullptr},
             {"id", "string", false, "the user name again"},
             {"userId", "string", false, "the user name again"},
             {"name", "string", false, nullptr},
             {"email", "string", false, nullptr},
             {"mobile", "string", false, nullptr},
             {"role", "string", false, "the account role"},
             {"roles", "string[]", false, "the role keys"},
             {"status", "any", false, nullptr},
             {"departmentPath", "string", false, nullptr},
             {"title", "string", false, nullptr},
         }},
    };
}

// A send task's creation, its files' chunk manifests and the acknowledgement of a stored chunk.
std::vector<SchemaDef> sendTaskSchemas()
{
    return {
        {"UploadCapabilities",
         "How this account uploads.",
         {
             {"chunkSize", "integer", true, "the chunk size of new files, in bytes"},
             {"manifestBatchLimit", "integer", true, "the most leaves one manifest batch takes"},
             {"preferredHashScheme", "string", true, nullptr},
             {"supportedHashSchemes", "string[]", true, nullptr},
         }},
        {"TaskFileDeclaration",
         "One file of a send task.",
         {
             {"name", "string", true, "the file name, without a path"},
             {"size", "integer", true, "in bytes, at least 1"},
             {"hashScheme", "enum:chunk-merkle-v1|whole-sha256-v0", false, "whole-sha256-v0 when absent"},
             {"expectedContentSha256", "hex64", false, "with chunk-merkle-v1: the whole file's SHA-256"},
             {"sha256", "hex64", false, "with whole-sha256-v0: the whole file's SHA-256"},
         }},
        {"TaskFileList",
         "The files of a task with their count and total.",
         {
             {"fileCnt", "integer", true, "the number of files; equals the length of `fileList`"},
             {"totalSize", "integer", true, "the sum of the sizes, in bytes"},
             {"fileList", "@TaskFileDeclaration[]", true, nullptr},
         }},
        {"TaskCreateRequest",
         "A send task: who receives it, who approves it, and its files.",
         {
             {"recipients", "string[]", false, "user names (`bob`, or `bob@node-b` on a peer node); or `dst`"},
             {"dst", "string", false, "one recipient, when `recipients` is absent"},
             {"subject", "string", false, nullptr},
             {"approverUsernames", "string[]", false, "one approver per level, when the policy asks the sender"},
             {"fileList", "@TaskFileList", true, nullptr},
             {"groupId", "string", false, "send into a workspace"},
         }},
        {"TaskFileLayout",
         "A file of a new task and its chunk layout: chunk i covers [i*chunkSize, min((i+1)*chunkSize, size)).",
         {
             {"fileId", "string", true, "F000001, F000002, … in request order"},
             {"name", "string", true, nullptr},
             {"size", "integer", true, nullptr},
             {"chunkCnt", "integer", true, nullptr},
             {"chunkSize", "integer", true, nullptr},
             {"hashScheme", "string", true, nullptr},
             {"manifestState", "string", false, "building until the commit"},
         }},
        {"TaskCreated",
         "The new task.",
         {
             {"taskId", "string", true, nullptr},
             {"chunkSize", "integer", true, nullptr},
             {"approvalStatus", "string", false, "awaiting_files until every file is committed"},
             {"files", "@TaskFileLayout[]", true, nullptr},
             {"recipients", "object[]", false, nullptr},
             {"accountStorageReservation", "object", false, nullptr},
             {"storageReservation", "object", false,
              "with storage admission on: `reservationId` goes with every chunk PUT as X-Vyr-Storage-Reservation"},
         }},
        {"ManifestLeaf",
         "One declared chunk.",
         {
             {"chunkIdx", "integer", true, nullptr},
             {"chunkLength", "integer", true, "the layout's length of this chunk"},
             {"chunkSha256", "hex64", true, "SHA-256 of the chunk's bytes"},
         }},
        {"ManifestBatchRequest",
         "1 to manifestBatchLimit leaves of one file; sending a batch again is harmless.",
         {
             {"taskId", "string", true, nullptr},
             {"fileId", "string", true, nullptr},
             {"chunks", "@ManifestLeaf[]", true, nullptr},
         }},
        {"ManifestCommitRequest",
         "The end of a file's manifest, after every chunk is acknowledged.",
         {
             {"taskId", "string", true, nullptr},
             {"fileId", "string", true, nullptr},
             {"manifestLeafCount", "integer", true, "the file's chunkCnt"},
             {"merkleRoot", "hex64", true, "the chunk-merkle-v1 root"},
         }},
        {"ManifestState",
         "A file's manifest.",
         {
             {"taskId", "string", true, nullptr},
             {"fileId", "string", true, nullptr},
             {"manifestState", "string", true, "building, committed, verified"},
             {"manifestLeafCount", "integer", false, nullptr},
             {"chunkCnt", "integer", false, nullptr},
             {"merkleRoot", "hex64", false, "after the commit"},
         }},
        {"AcknowledgeRequest",
         "A stored chunk to check and record.",
         {
             {"taskId", "string", true, nullptr},
             {"fileId", "string", true, nullptr},
             {"chunkIdx", "integer", true, nullptr},
             {"chunkLength", "integer", false, "required with chunk-merkle-v1"},
             {"chunkSha256", "hex64", false, "required with chunk-merkle-v1"},
         }},
        {"Acknowledged",
         "The file's upload after the acknowledgement.",
         {
             {"taskId", "string", true, nullptr},
             {"fileId", "string", true, nullptr},
             {"chunkIdx", "integer", true, nullptr},
             {"chunkLength", "integer", false, nullptr},
             {"chunkSha256", "string", false, nullptr},
             {"chunkFinCnt", "integer", true, "chunks verified so far"},
             {"chunkCnt", "integer", true, nullptr},
             {"chunksVerified", "boolean", true, "every chunk of the file is verified"},
             {"hashScheme", "string", true, nullptr},
             {"manifestState", "string", true, nullptr},
             {"fileDone", "boolean", true, nullptr},
         }},
    };
}

// The task lists, their rows and files, and the resume of a task whose upload state the client lost.
std::vector<SchemaDef> taskListSchemas()
{
    return {
        {"TaskSearchRequest",
         "A page of tasks, newest first.",
         {
             {"kw", "string", false, "a substring of the task id or the subject"},
             {"pageIdx", "integer", false, "from 0"},
             {"pageRow", "integer", false, "rows per page (20 when absent)"},
             {"begin", "string", false, "created at or after"},
             {"end", "string", false, "created before"},
             {"groupId", "string", false, nullptr},
         }},
        {"TaskFileRow",
         "A file of a task in the task reads.",
         {
             {"fileId", "string", true, nullptr},
             {"name", "string", false, nullptr},
             {"size", "integer", false, nullptr},
             {"status", "string", false, "U uploading, F done, E failed, C cancelled"},
             {"stage", "string", false, nullptr},
             {"hashScheme", "string", false, nullptr},
             {"manifestState", "string", false, nullptr},
             {"chunkCnt", "integer", false, nullptr},
             {"chunkFinCnt", "integer", false, nullptr},
             {"chunkSize", "integer", false, nullptr},
             {"missingChunkIndexes", "integer[]", false,
              "ascending indexes of the chunks not yet verified; empty when all are"},
             {"cryptoStatus", "string", false, nullptr},
             {"securityPipeline", "object", false, "`steps`: key, status, reasonCode"},
             {"errorCode", "string", false, "with status E: why the file failed"},
             {"waitReason", "string", false,
              "why the file waits: waiting_for_storage, waiting_for_virus_scanner, waiting_for_peer, "
              "waiting_for_key_service, waiting_for_worker"},
             {"waitMessage", "string", false, "the wait in words"},
             {"waitSince", "integer", false, "since when it waits (seconds since the epoch)"},
             {"waitStep", "string", false, "the pipeline step that waits, or download_preparation"},
             {"nextRetryAt", "integer", false,
              "with waiting_for_key_service: the next try (seconds since the epoch)"},
         }},
        {"TaskRow",
         "A task in the task reads.",
         {
             {"taskId", "string", true, nullptr},
             {"status", "string", false, "U, W, R, F, E, C"},
             {"stage", "string", false, nullptr},
             {"subject", "string", false, nullptr},
             {"approvalStatus", "string", false, "awaiting_files, pending, approved, rejected"},
             {"approvalRequestId", "string", false, nullptr},
             {"errorCode", "string", false, "why the task ended E"},
             {"failureReason", "string", false, nullptr},
             {"fileCnt", "integer", false, nullptr},
             {"totalSize", "integer", false, nullptr},
             {"fileList", "@TaskFileRow[]", false, nullptr},
             {"storageBlocked", "boolean", false, "the task waits for storage space"},
             {"storageReservationId", "string", false,
              "the sender's storage reservation while the task uploads (X-Vyr-Storage-Reservation)"},
             {"waitReason", "string", false,
              "why the task waits: waiting_for_storage, waiting_for_approval, waiting_for_peer, waiting_for_worker"},
             {"waitMessage", "string", false, "the wait in words"},
             {"waitSince", "integer", false, "since when it waits (seconds since the epoch)"},
         }},
        {"TaskPage",
         "A page of tasks.",
         {
             {"rows", "@TaskRow[]", true, nullptr},
             {"total", "integer", true, nullptr},
             {"pageIdx", "integer", false, nullptr},
             {"pageRow", "integer", false, nullptr},
             {"pageCnt", "integer", false, nullptr},
         }},
        {"ResumeRequest",
         "A task whose upload state the client lost: files are matched by name and size.",
         {
             {"taskId", "string", true, nullptr},
             {"fileList", "@TaskFileList", true, "the same object as the create's"},
         }},
    };
}

// The approval lists and a decision on a request.
std::vector<SchemaDef> approvalSchemas()
{
    return {
        {"ApprovalSearchRequest",
         "A page of approval requests the caller may see.",
         {
             {"pageIdx", "integer", false, nullptr},
             {"pageRow", "integer", false, nullptr},
         }},
        {"ApprovalRequestRow",
         "An approval request.",
         {
             {"id", "string", true, "the request id"},
             {"requestId", "string", false, "the request id again"},
             {"approvalType", "string", false, "task.send, file.outbound_policy, …"},
             {"status", "string", false, "pending, approved, rejected, …; approved after the last level"},
             {"targetType", "string", false, nullptr},
             {"targetId", "string", false, "the task or share the request decides"},
         }},
        {"ApprovalPage",
         "A page of approval requests.",
         {
             {"rows", "@ApprovalRequestRow[]", true, nullptr},
             {"total", "integer", false, nullptr},
         }},
        {"ApprovalDecision",
         "A participant's decision of the current level.",
         {
             {"requestId", "string", true, nullptr},
             {"comment", "string", false, "why (also `reason` on a rejection)"},
             {"reason", "string", false, nullptr},
         }},
    };
}

// A file's download: its state, the authorization and the download operations.
std::vector<SchemaDef> downloadSchemas()
{
    return {
        {"DownloadFileRequest",
         "A file of a task.",
         {
             {"taskId", "string", true, "(also `id`)"},
             {"fileId", "string", true, nullptr},
         }},
        {"DownloadState",
         "Whether the file can be downloaded now.",
         {
             {"ready", "boolean", true, nullptr},
             {"state", "string", true, "ready, unavailable, expired, or the preparation's state"},
             {"reason", "string", true, "the refusal code when not ready"},
             {"reasonCode", "string", false, nullptr},
             {"phase", "string", false, nullptr},
             {"progressMode", "string", false, nullptr},
             {"workDone", "integer", false, nullptr},
             {"workTotal", "integer", false, nullptr},
             {"retryable", "boolean", false, nullptr},
             {"terminal", "boolean", false, nullptr},
             {"contentVersion", "string", false, nullptr},
         }},
        {"DownloadAuthorizeRequest",
         "A file of a task, with the extract code when a share governs it.",
         {
             {"taskId", "string", true, nullptr},
             {"fileId", "string", true, nullptr},
             {"extractCode", "string", false, "unlocks the file for this session"},
         }},
        {"DownloadAuthorized",
         "The file may be downloaded by this session.",
         {
             {"ready", "boolean", true, nullptr},
             {"state", "string", true, nullptr},
             {"taskId", "string", true, nullptr},
             {"fileId", "string", true, nullptr},
             {"policyId", "string", false, nullptr},
             {"grantId", "string", false, nullptr},
         }},
        {"DownloadOperationCreateRequest",
         "Start (or join) the preparation of a file's download.",
         {
             {"taskId", "string", true, nullptr},
             {"fileId", "string", true, nullptr},
             {"platform", "string", false, "BROWSER, …"},
         }},
        {"DownloadOperationRequest",
         "One download operation.",
         {
             {"taskId", "string", true, nullptr},
             {"fileId", "string", true, nullptr},
             {"operationId", "string", true, nullptr},
             {"generation", "integer", true, nullptr},
         }},
        {"DownloadOperation",
         "A download operation and its preparation.",
         {
             {"operationId", "string", true, nullptr},
             {"generation", "integer", true, nullptr},
             {"state", "string", true, "ready once the file can be fetched"},
             {"reused", "boolean", false, nullptr},
             {"active", "boolean", false, nullptr},
             {"terminal", "boolean", false, nullptr},
             {"retryable", "boolean", false, nullptr},
             {"reasonCode", "string", false, nullptr},
             {"allowedActions", "string[]", false, "poll, authorize, cancel, restart"},
             {"preparation", "object", false, "state, ready, phase, workDone, workTotal, …"},
             {"identity", "object", false, nullptr},
             {"deliveryUrl", "string", false, "authorize only: the /file-channel/v1/task-download/… path to GET"},
             {"downloadTicket", "string", false, "authorize only: a single-use ticket for this file and session"},
             {"ticketUrl", "string", false, "authorize only: deliveryUrl with ?ticket=, for a browser's navigation"},
             {"ticketExpiresInSeconds", "integer", false, "authorize only: the ticket's life"},
             {"authorization", "object", false, "authorize only"},
         }},
    };
}

// A task file's share with an extract code, and the choices a share offers.
std::vector<SchemaDef> shareSchemas()
{
    return {
        {"SharePolicySetRequest",
         "Share a file of a task with an extract code; the share needs its own approval.",
         {
             {"taskId", "string", true, nullptr},
             {"fileId", "string", true, nullptr},
             {"extractCode", "string", true, "4 to 16 ASCII letters or digits, else 400 bad_extract_code"},
             {"extractCountLimit", "integer", false, "downloads per file; 0 for no limit"},
             {"permissionMode", "string", false, "download (the default)"},
             {"validFrom", "integer", false, "epoch seconds"},
             {"validUntil", "integer", false, "epoch seconds; a week by default"},
             {"recipientScope", "any", false, nullptr},
             {"approverUsernames", "string[]", false, nullptr},
         }},
        {"SharePolicy",
         "A share.",
         {
             {"policyId", "string", true, nullptr},
             {"approvalRequestId", "string", false, "the share's approval"},
         }},
        {"ShareChoices",
         "What the caller may share, and the rules of a share.",
         {
             {"taskFiles", "object[]", true, "taskId, subject, fileId, name, size: files of the caller's open sends"},
             {"libraryFiles", "object[]", true, "fileId, name, size: the caller's library files"},
             {"receivedFiles", "object[]", true,
              "taskId, subject, fileId, name, size: received files, shared through a copy in the library"},
             {"extractCode", "object", true, "minLength, maxLength, pattern"},
             {"task", "object", true, "approvalType, approvalNoteRequired of a share of a task's file"},
             {"library", "object", true, "approvalType, approvalNoteRequired of a share of library files"},
         }},
    };
}

// The extract road: opening a share, its code, the captcha, the grant and the download.
std::vector<SchemaDef> extractSchemas()
{
    return {
        {"ExtractOpenRequest",
         "A share, by its id; with a grant of its code the answer lists the share's files.",
         {
             {"policyId", "string", true, nullptr},
             {"grantId", "string", false, "the grant a right code gave"},
         }},
        {"ExtractVerifyRequest",
         "A share's extract code.",
         {
             {"policyId", "string", true, nullptr},
             {"code", "string", true, "the extract code"},
             {"captchaId", "string", false, "after a few wrong codes from the address: a challenge of the share"},
             {"captchaAnswer", "string", false, "its answer"},
         }},
        {"ExtractCaptchaRequest",
         "The share whose verification the captcha is for.",
         {
             {"policyId", "string", true, nullptr},
         }},
        {"ExtractCaptcha",
         "A captcha challenge: a small sum to answer once, within three minutes.",
         {
             {"challengeId", "string", true, nullptr},
             {"prompt", "string", true, "the sum, \"a + b = ?\""},
             {"expiresAt", "integer", true, "epoch seconds"},
         }},
        {"ExtractGrant",
         "The grant a right code gives.",
         {
             {"grantId", "string", true, nullptr},
         }},
        {"ExtractDownloadRequest",
         "A file of a share, under a grant.",
         {
             {"policyId", "string", true, nullptr},
             {"fileId", "string", true, nullptr},
             {"grantId", "string", true, nullptr},
         }},
        {"ExtractDownload",
         "Where the shared file's bytes are.",
         {
             {"downloadUrl", "string", true, "/public/extract/task/<policyId>/<fileId>?ticket=<single-use ticket>"},
             {"policyId", "string", true, nullptr},
             {"fileId", "string", true, nullptr},
             {"grantId", "string", true, nullptr},
             {"taskId", "string", false, nullptr},
             {"fileName", "string", false, nullptr},
             {"size", "integer", false, nullptr},
             {"mimeType", "string", false, nullptr},
             {"sha256", "hex64", false, "the whole file's SHA-256"},
         }},
    };
}

// A file's preview and its status.
std::vector<SchemaDef> previewSchemas()
{
    return {
        {"PreviewOpenRequest",
         "A file to preview.",
         {
             {"sourceType", "enum:task|taskFile|library|fileLibrary|approval_material", false,
              "required (also as `type`); the public route takes a share's file instead"},
             {"taskId", "string", false, "task: the task"},
             {"fileId", "string", false, "the file"},
             {"approvalRequestId", "string", false, "approval_material: the request"},
             {"materialId", "string", false, "approval_material: the material"},
             {"groupId", "string", false, "library: a workspace's file"},
             {"resourceId", "string", false, "library: a workspace's resource"},
             {"policyId", "string", false, "public: the share"},
             {"grantId", "string", false, "public: the grant"},
         }},
        {"PreviewStatusRequest",
         "A preview opened before.",
         {
             {"previewId", "string", true, nullptr},
         }},
        {"Preview",
         "A preview and, once ready, where its resource is.",
         {
             {"sourceType", "string", true, nullptr},
             {"state", "string", true, nullptr},
             {"fileId", "string", false, nullptr},
             {"name", "string", false, nullptr},
             {"size", "integer", false, nullptr},
             {"mimeType", "string", false, nullptr},
             {"previewType", "string", false, "the viewer"},
             {"viewerType", "string", false, "the viewer"},
             {"previewId", "string", false, nullptr},
             {"reason", "string", false, "why it is not ready"},
             {"resourceUrl", "string", false, "when ready"},
             {"downloadAllowed", "boolean", false, nullptr},
             {"watermark", "object", false, nullptr},
         }},
    };
}

// Every schema the routes name, in the order of the groups above.
const std::vector<SchemaDef>& schemaTable()
{
    static const std::vector<SchemaDef> table = [] {
        std::vector<SchemaDef> all;
        for (auto group : {&signInAndUserSchemas, &sendTaskSchemas, &taskListSchemas, &approvalSchemas,
                           &downloadSchemas, &shareSchemas, &extractSchemas, &previewSchemas}) {
            std::vector<SchemaDef> part = group();
            all.insert(all.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
        }
        return all;
    }();
    return table;
}

const BodyDef kBodies[] = {
    {"/api/public/v2/identity-session/sessions/login", "Sign in with a password", "LoginRequest", "Session"},
    {"/api/public/v2/identity-session/auth-challenges/verify-mfa-challenge", "Finish a sign-in with the SMS code",
     "MfaVerifyRequest", "Session"},
    {"/api/v2/organization-access/users/create", "Create a user", "UserCreateRequest", "User"},
    {"/api/v2/organization-access/users/set", "Set a user's roles", "UserSetRequest", nullptr},
    {"/api/v2/transfers/outbound-transfers/upload-capabilities", "The chunk size and hash schemes of uploads",
     nullptr, "UploadCapabilities"},
    {"/api/v2/transfers/outbound-transfers/create", "Create a send task", "TaskCreateRequest", "TaskCreated"},
    {"/api/v2/transfers/outbound-transfers/chunk-manifest/batch", "Declare chunk hashes", "ManifestBatchRequest",
     "ManifestState"},
    {"/api/v2/transfers/outbound-transfers/chunk-manifest/commit", "Commit a file's manifest",
     "ManifestCommitRequest", "ManifestState"},
    {"/api/v2/transfers/outbound-transfers/acknowledge", "Acknowledge a stored chunk", "AcknowledgeRequest",
     "Acknowledged"},
    {"/api/v2/transfers/outbound-transfers/resume", "Resume an upload whose state the client lost",
     "ResumeRequest", nullptr},
    {"/api/v2/transfers/outbound-transfers/search", "The caller's sent tasks", "TaskSearchRequest", "TaskPage"},
    {"/api/v2/transfers/inbound-transfers/search", "The caller's received tasks", "TaskSearchRequest", "TaskPage"},
    {"/api/v2/approvals/approval-requests/search", "Approval requests", "ApprovalSearchRequest", "ApprovalPage"},
    {"/api/v2/approvals/approval-requests/approve", "Approve a request", "ApprovalDecision", "ApprovalRequestRow"},
    {"/api/v2/approvals/approval-requests/reject", "Reject a request", "ApprovalDecision", "ApprovalRequestRow"},
    {"/api/v2/file-access/task-download/state", "Whether a file can be downloaded now", "DownloadFileRequest",
     "DownloadState"},
    {"/api/v2/file-access/task-download/authorize", "Unlock a file for this session", "DownloadAuthorizeRequest",
     "DownloadAuthorized"},
    {"/api/v2/file-access/task-download/operations/create", "Start preparing a download",
     "DownloadOperationCreateRequest", "DownloadOperation"},
    {"/api/v2/file-access/task-download/operations/state", "A download's preparation", "DownloadOperationRequest",
     "DownloadOperation"},
    {"/api/v2/file-access/task-download/operations/authorize", "The delivery path of a prepared download",
     "DownloadOperationRequest", "DownloadOperation"},
    {"/api/v2/file-access/task-download/operations/cancel", "Cancel a download's preparation",
     "DownloadOperationRequest", "DownloadOperation"},
    {"/api/v2/policies/file-access-policies/set", "Share a file with an extract code", "SharePolicySetRequest",
     "SharePolicy"},
    {"/api/v2/policies/shareable-files/search", "What the caller may share", nullptr, "ShareChoices"},
    {"/api/public/v2/extract-links/extract-access/public-extract-open", "A share's files and limits",
     "ExtractOpenRequest", nullptr},
    {"/api/public/v2/extract-links/extract-access/public-extract-captcha", "A captcha for the code verification",
     "ExtractCaptchaRequest", "ExtractCaptcha"},
    {"/api/public/v2/extract-links/extract-access/public-extract-verify-code", "Check an extract code",
     "ExtractVerifyRequest", "ExtractGrant"},
    {"/api/public/v2/file-access/task-extract/download", "Where a shared file's bytes are",
     "ExtractDownloadRequest", "ExtractDownload"},
    {"/api/v2/file-access/preview/open", "Open a preview", "PreviewOpenRequest", "Preview"},
    {"/api/v2/file-access/preview/status", "A preview's state", "PreviewStatusRequest", "Preview"},
    {"/api/public/v2/file-access/preview/open", "Open a preview of a shared file", "PreviewOpenRequest",
     "Preview"},
    {"/api/public/v2/file-access/preview/status", "A public preview's state", "PreviewStatusRequest", "Preview"},
};

constexpr const char* kFrontDecisionRoute = "/internal/nginx/v1/auth/file-channel";
constexpr const char* kUploadPath = "/file-channel/v1/task-upload/{corpId}/{taskId}/{fileId}/chunk/{chunkIndex}";
constexpr const char* kDownloadPath = "/file-channel/v1/task-download/{corpId}/{taskId}/{fileId}";

constexpr VyrnOpenApiFrontPath kFrontPaths[] = {
    {kUploadPath, "PUT", kFrontDecisionRoute, false},
    {kDownloadPath, "GET, HEAD", kFrontDecisionRoute, true},
};

// Browsers follow download links without headers; these byte families read the download cookie instead.
constexpr const char* kCookieFamilies[] = {
    "/extract/library/",
    "/group-resource/download/",
    "/api/v2/files/archive-records/download/",
};

constexpr const char* kNodeTag = "node-internal";
constexpr const char* kFrontTag = "/file-channel";

QString text(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

QJsonObject ref(const char* kind, const QString& name)
{
    return QJsonObject{{QStringLiteral("$ref"), QStringLiteral("#/components/%1/%2").arg(text(kind), name)}};
}

QJsonObject typeSchema(const QString& type)
{
    if (type.endsWith(QLatin1String("[]")))
        return QJsonObject{{QStringLiteral("type"), QStringLiteral("array")},
                           {QStringLiteral("items"), typeSchema(type.chopped(2))}};
    if (type.startsWith(QLatin1Char('@')))
        return ref("schemas", type.mid(1));
    if (type.startsWith(QLatin1String("enum:"))) {
        QJsonArray values;
        for (const QString& value : type.mid(5).split(QLatin1Char('|')))
            values.append(value);
        return QJsonObject{{QStringLiteral("type"), QStringLiteral("string")}, {QStringLiteral("enum"), values}};
    }
    if (type == QLatin1String("hex64"))
        return QJsonObject{{QStringLiteral("type"), QStringLiteral("string")},
                           {QStringLiteral("pattern"), QStringLiteral("^[0-9a-f]{64}$")}};
    if (type == QLatin1String("any"))
        return QJsonObject{};
    return QJsonObject{{QStringLiteral("type"), type}};
}

QJsonObject objectSchema(const SchemaDef& def)
{
    QJsonObject properties;
    QJsonArray required;
    for (const Field& field : def.fields) {
        QJsonObject property = typeSchema(text(field.type));
        if (field.description)
            property.insert(QStringLiteral("description"), text(field.description));
        properties.insert(text(field.name), property);
        if (field.required)
            required.append(text(field.name));
    }
    QJsonObject schema{{QStringLiteral("type"), QStringLiteral("object")},
                       {QStringLiteral("description"), text(def.description)},
                       {QStringLiteral("properties"), properties}};
    if (!required.isEmpty())
        schema.insert(QStringLiteral("required"), required);
    return schema;
}

QJsonObject jsonContent(const QJsonObject& schema)
{
    return QJsonObject{
        {QStringLiteral("application/json"), QJsonObject{{QStringLiteral("schema"), schema}}}};
}

// The `{"data": …}` answer of a JSON route, kept under components.responses: "Data" for a free-form one.
QJsonObject dataAnswer(const char* answer)
{
    QJsonObject data = answer ? ref("schemas", text(answer))
                              : QJsonObject{{QStringLiteral("description"), QStringLiteral("the route's answer")}};
    const QJsonObject envelope{{QStringLiteral("type"), QStringLiteral("object")},
                               {QStringLiteral("required"), QJsonArray{QStringLiteral("data")}},
                               {QStringLiteral("properties"), QJsonObject{{QStringLiteral("data"), data}}}};
    return QJsonObject{{QStringLiteral("description"), QStringLiteral("success")},
                       {QStringLiteral("content"), jsonContent(envelope)}};
}

QString answerName(const char* answer)
{
    return answer ? text(answer) : QStringLiteral("Data");
}

// A JSON request body, kept under components.requestBodies: "Object" for a route without a described body.
QJsonObject requestBodyOf(const char* request)
{
    const QJsonObject schema = request ? ref("schemas", text(request))
                                       : QJsonObject{{QStringLiteral("type"), QStringLiteral("object")}};
    return QJsonObject{{QStringLiteral("required"), request != nullptr},
                       {QStringLiteral("content"), jsonContent(schema)}};
}

QString requestName(const char* request)
{
    return request ? text(request) : QStringLiteral("Object");
}

QJsonObject describedResponse(const char* description)
{
    return QJsonObject{{QStringLiteral("description"), text(description)}};
}

QJsonObject bytesResponse(const char* description, const char* mediaType)
{
    return QJsonObject{{QStringLiteral("description"), text(description)},
                       {QStringLiteral("content"), QJsonObject{{text(mediaType), QJsonObject{}}}}};
}

QJsonObject errorResponses(QJsonObject responses)
{
    responses.insert(QStringLiteral("default"), ref("responses", QStringLiteral("Error")));
    return responses;
}

QJsonArray pathParameters(const QString& path)
{
    QJsonArray parameters;
    static const QRegularExpression segment(QStringLiteral("\\{([A-Za-z]+)\\}"));
    for (auto it = segment.globalMatch(path); it.hasNext();) {
        const QString name = it.next().captured(1);
        QJsonObject schema{{QStringLiteral("type"), QStringLiteral("string")}};
        if (name == QLatin1String("chunkIndex"))
            schema.insert(QStringLiteral("pattern"), QStringLiteral("^[0-9]{6}$"));
        parameters.append(QJsonObject{{QStringLiteral("name"), name},
                                      {QStringLiteral("in"), QStringLiteral("path")},
                                      {QStringLiteral("required"), true},
                                      {QStringLiteral("schema"), schema}});
    }
    return parameters;
}

QJsonObject headerParameter(const char* name, const char* description)
{
    return QJsonObject{{QStringLiteral("name"), text(name)},
                       {QStringLiteral("in"), QStringLiteral("header")},
                       {QStringLiteral("required"), false},
                       {QStringLiteral("description"), text(description)},
                       {QStringLiteral("schema"), QJsonObject{{QStringLiteral("type"), QStringLiteral("string")}}}};
}

QString operationId(const QString& method, const QString& path)
{
    QString id = method.toLower();
    for (const QString& part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        QString word = part;
        word.remove(QLatin1Char('{')).remove(QLatin1Char('}'));
        for (QChar& c : word) {
            if (!c.isLetterOrNumber())
                c = QLatin1Char('_');
        }
        id += QLatin1Char('_') + word;
    }
    return id;
}

QJsonArray securityOf(const VyrnApiDeclaration& row, bool cookie)
{
    switch (row.authMode) {
    case VyrnApiAuthPublic:
        return QJsonArray{};
    case VyrnApiAuthBearerRbac:
        return QJsonArray{QJsonObject{{QStringLiteral("bearerSession"), QJsonArray{text(row.permission)}}}};
    case VyrnApiAuthNodeInternal:
        return QJsonArray{QJsonObject{{QStringLiteral("nodeMutualTls"), QJsonArray{}}}};
    default: {
        QJsonArray security{QJsonObject{{QStringLiteral("bearerSession"), QJsonArray{}}}};
        if (cookie)
            security.append(QJsonObject{{QStringLiteral("downloadCookie"), QJsonArray{}}});
        return security;
    }
    }
}

const BodyDef* bodyOf(const char* path)
{
    for (const BodyDef& body : kBodies) {
        if (qstrcmp(body.path, path) == 0)
            return &body;
    }
    return nullptr;
}

bool servesBytes(const VyrnApiDeclaration& row)
{
    return QByteArray(row.apiClass).endsWith("_byte_proxy") || QByteArray(row.path).contains("/preview/resource/");
}

QJsonObject declaredOperation(const VyrnApiDeclaration& row, const QString& method, const QString& tag)
{
    const QString path = text(row.path);
    const bool cookie = vyrnOpenApiAcceptsDownloadCookie(row.path);
    QJsonObject op{{QStringLiteral("operationId"), operationId(method, path)},
                   {QStringLiteral("tags"), QJsonArray{tag}},
                   {QStringLiteral("security"), securityOf(row, cookie)},
                   {QStringLiteral("x-zulvas-auth"), apiAuthModeName(row.authMode)}};
    if (row.permission)
        op.insert(QStringLiteral("x-zulvas-permission"), text(row.permission));
    if (row.authMode == VyrnApiAuthNodeInternal)
        op.insert(QStringLiteral("servers"),
                  QJsonArray{QJsonObject{{QStringLiteral("url"), QStringLiteral("/")},
                                         {QStringLiteral("description"),
                                          QStringLiteral("the node front (mutual TLS), not the client front")}}});
    const BodyDef* body = bodyOf(row.path);
    if (body)
        op.insert(QStringLiteral("summary"), text(body->summary));

    if (servesBytes(row)) {
        const bool head = method == QLatin1String("HEAD");
        QJsonObject ok = head ? describedResponse("the headers of the bytes a GET would answer")
                              : bytesResponse("the bytes", QByteArray(row.apiClass).endsWith("_byte_proxy")
                                                                  ? "application/octet-stream"
                                                                  : "*/*");
        op.insert(QStringLiteral("responses"), errorResponses(QJsonObject{{QStringLiteral("200"), ok}}));
        return op;
    }
    if (method == QLatin1String("POST")) {
        op.insert(QStringLiteral("requestBody"),
                  ref("requestBodies", requestName(body ? body->request : nullptr)));
    } else {
        op.insert(QStringLiteral("description"),
                  QStringLiteral("Answers as POST does; the members go in the same JSON body (a route that does not "
                                 "require a body also reads them from the query string, as text)."));
    }
    op.insert(QStringLiteral("responses"),
              errorResponses(QJsonObject{
                  {QStringLiteral("200"), ref("responses", answerName(body ? body->answer : nullptr))}}));
    return op;
}

QJsonObject uploadOperation()
{
    return QJsonObject{
        {QStringLiteral("operationId"), operationId(QStringLiteral("PUT"), text(kUploadPath))},
        {QStringLiteral("tags"), QJsonArray{text(kFrontTag)}},
        {QStringLiteral("summary"), QStringLiteral("Upload one chunk")},
        {QStringLiteral("description"),
         QStringLiteral("The front proxy asks the server whether this chunk may be stored, then stores the body "
                        "itself. Nothing is checked until the acknowledgement. A chunk already acknowledged is "
                        "refused with 409 chunk_already_verified.")},
        {QStringLiteral("security"), QJsonArray{QJsonObject{{QStringLiteral("bearerSession"), QJsonArray{}}}}},
        {QStringLiteral("x-zulvas-auth"), QStringLiteral("bearer_session")},
        {QStringLiteral("x-zulvas-decided-by"), text(kFrontDecisionRoute)},
        {QStringLiteral("parameters"),
         QJsonArray{headerParameter("X-Vyr-Storage-Reservation",
                                    "the create's storageReservation.reservationId (with storage admission on)")}},
        {QStringLiteral("requestBody"),
         QJsonObject{{QStringLiteral("required"), true},
                     {QStringLiteral("content"),
                      QJsonObject{{QStringLiteral("application/octet-stream"), QJsonObject{}}}}}},
        {QStringLiteral("responses"),
         errorResponses(QJsonObject{{QStringLiteral("201"), describedResponse("stored")},
                                    {QStringLiteral("204"), describedResponse("the chunk file was there already")}})},
    };
}

QJsonObject downloadOperation(const QString& method)
{
    const bool head = method == QLatin1String("HEAD");
    QJsonObject responses{
        {QStringLiteral("200"), head ? describedResponse("the headers of the whole file")
                                     : bytesResponse("the whole file", "application/octet-stream")},
        {QStringLiteral("206"), head ? describedResponse("the headers of the range")
                                     : bytesResponse("one byte range", "application/octet-stream")},
        {QStringLiteral("416"), describedResponse("the range starts at or past the end")},
    };
    return QJsonObject{
        {QStringLiteral("operationId"), operationId(method, text(kDownloadPath))},
        {QStringLiteral("tags"), QJsonArray{text(kFrontTag)}},
        {QStringLiteral("summary"), QStringLiteral("Download a file of a task")},
        {QStringLiteral("description"),
         QStringLiteral("Served by the front proxy after the server's decision. A refusal carries X-Vyr-Error; a "
                        "file that is not ready yet names its cause there and adds X-Vyr-Retryable. With Accept: "
                        "application/json the refusal's body is the error envelope, otherwise an HTML page.")},
        {QStringLiteral("security"),
         QJsonArray{QJsonObject{{QStringLiteral("bearerSession"), QJsonArray{}}},
                    QJsonObject{{QStringLiteral("downloadTicket"), QJsonArray{}}},
                    QJsonObject{{QStringLiteral("downloadCookie"), QJsonArray{}}}}},
        {QStringLiteral("x-zulvas-auth"), QStringLiteral("bearer_session")},
        {QStringLiteral("x-zulvas-decided-by"), text(kFrontDecisionRoute)},
        {QStringLiteral("parameters"), QJsonArray{headerParameter("Range", "one byte range (bytes=first-last)")}},
        {QStringLiteral("responses"), errorResponses(responses)},
    };
}

QJsonObject components()
{
    QJsonObject schemas{{text(kErrorSchema.name), objectSchema(kErrorSchema)}};
    for (const SchemaDef& def : schemaTable())
        schemas.insert(text(def.name), objectSchema(def));

    QJsonObject responses;
    QJsonObject requestBodies;
    responses.insert(answerName(nullptr), dataAnswer(nullptr));
    requestBodies.insert(requestName(nullptr), requestBodyOf(nullptr));
    for (const BodyDef& body : kBodies) {
        if (body.answer)
            responses.insert(answerName(body.answer), dataAnswer(body.answer));
        if (body.request)
            requestBodies.insert(requestName(body.request), requestBodyOf(body.request));
    }

    responses.insert(QStringLiteral("Error"),
                     QJsonObject{{QStringLiteral("description"),
                                  QStringLiteral("a refusal: the HTTP status and the error envelope")},
                                 {QStringLiteral("content"), jsonContent(ref("schemas", QStringLiteral("Error")))}});

    const QJsonObject securitySchemes{
        {QStringLiteral("bearerSession"),
         QJsonObject{{QStringLiteral("type"), QStringLiteral("http")},
                     {QStringLiteral("scheme"), QStringLiteral("bearer")},
                     {QStringLiteral("description"),
                      QStringLiteral("The session token of a sign-in (`data.token`). Where a requirement lists a "
                                     "permission key, the session's roles must grant it.")}}},
        {QStringLiteral("downloadCookie"),
         QJsonObject{{QStringLiteral("type"), QStringLiteral("apiKey")},
                     {QStringLiteral("in"), QStringLiteral("cookie")},
                     {QStringLiteral("name"), QStringLiteral("vyr_download_token")},
                     {QStringLiteral("description"),
                      QStringLiteral("The session token as a cookie, for browsers that follow a download link "
                                     "without headers; only on the download routes.")}}},
        {QStringLiteral("downloadTicket"),
         QJsonObject{{QStringLiteral("type"), QStringLiteral("apiKey")},
                     {QStringLiteral("in"), QStringLiteral("query")},
                     {QStringLiteral("name"), QStringLiteral("ticket")},
                     {QStringLiteral("description"),
                      QStringLiteral("A single-use ticket for one file from operations/authorize (ticketUrl), for a "
                                     "browser's navigation: the session that asked for it, once, for a minute, and "
                                     "only from a navigation of this origin.")}}},
        {QStringLiteral("nodeMutualTls"),
         QJsonObject{{QStringLiteral("type"), QStringLiteral("mutualTLS")},
                     {QStringLiteral("description"),
                      QStringLiteral("Peer nodes over the node channel, with the node certificate.")}}},
    };
    return QJsonObject{{QStringLiteral("schemas"), schemas},
                       {QStringLiteral("requestBodies"), requestBodies},
                       {QStringLiteral("responses"), responses},
                       {QStringLiteral("securitySchemes"), securitySchemes}};
}

// Qt indents by four spaces; two keep the file half as tall to read and to diff.
QByteArray halveIndent(const QByteArray& json)
{
    QByteArray out;
    out.reserve(json.size());
    for (const QByteArray& line : json.split('\n')) {
        qsizetype spaces = 0;
        while (spaces < line.size() && line[spaces] == ' ')
            ++spaces;
        out += QByteArray(spaces / 2, ' ') + line.mid(spaces) + '\n';
    }
    out.chop(1);
    return out;
}

}  // namespace

std::span<const VyrnOpenApiFrontPath> vyrnOpenApiFrontPaths()
{
    return std::span<const VyrnOpenApiFrontPath>(kFrontPaths);
}

bool vyrnOpenApiAcceptsDownloadCookie(const char* declaredPath)
{
    for (const char* family : kCookieFamilies) {
        if (QByteArray(declaredPath).startsWith(family))
            return true;
    }
    return false;
}

QStringList vyrnOpenApiDescribedPaths()
{
    QStringList paths;
    for (const BodyDef& body : kBodies)
        paths.append(text(body.path));
    return paths;
}

QByteArray vyrnRenderOpenApiDocument(const QHash<QString, QString>& methodsByPath)
{
    QJsonObject paths;
    QStringList families;
    bool nodeTag = false;
    for (const VyrnApiDeclaration& row : vyrnApiDeclarations()) {
        // The front proxy's own routes are unreachable from outside (the front answers 404 under /internal/);
        // the paths the front serves on their decision are listed instead, below.
        if (row.authMode == VyrnApiAuthInternalSupport)
            continue;
        const QString path = text(row.path);
        QString tag = vyrnRouteFamilyOf(path);
        if (row.authMode == VyrnApiAuthNodeInternal) {
            tag = text(kNodeTag);
            nodeTag = true;
        } else if (!families.contains(tag)) {
            families.append(tag);
        }
        QJsonObject item;
        const QJsonArray parameters = pathParameters(path);
        if (!parameters.isEmpty())
            item.insert(QStringLiteral("parameters"), parameters);
        for (const QString& method : methodsByPath.value(path).split(QStringLiteral(", "), Qt::SkipEmptyParts))
            item.insert(method.toLower(), declaredOperation(row, method, tag));
        paths.insert(path, item);
    }

    for (const VyrnOpenApiFrontPath& front : kFrontPaths) {
        const QString path = text(front.path);
        QJsonObject item{{QStringLiteral("parameters"), pathParameters(path)}};
        for (const QString& method : text(front.methods).split(QStringLiteral(", "), Qt::SkipEmptyParts))
            item.insert(method.toLower(), path == text(kUploadPath) ? uploadOperation() : downloadOperation(method));
        paths.insert(path, item);
    }

    std::sort(families.begin(), families.end());
    QJsonArray tags;
    for (const QString& family : families)
        tags.append(QJsonObject{{QStringLiteral("name"), family}});
    tags.append(QJsonObject{
        {QStringLiteral("name"), text(kFrontTag)},
        {QStringLiteral("description"),
         QStringLiteral("Chunk uploads and file downloads, which the front proxy serves itself after asking the "
                        "server")}});
    if (nodeTag)
        tags.append(QJsonObject{
            {QStringLiteral("name"), text(kNodeTag)},
            {QStringLiteral("description"),
             QStringLiteral("Routes that peer nodes call over the node channel (mutual TLS), not clients")}});

    const QJsonObject document{
        {QStringLiteral("openapi"), QStringLiteral("3.1.0")},
        {QStringLiteral("info"),
         QJsonObject{{QStringLiteral("title"), QStringLiteral("zulvas API")},
                     {QStringLiteral("version"), QStringLiteral("v2")},
                     {QStringLiteral("description"),
                      QStringLiteral("Generated by `zulvas-routes-doc --openapi` from the route declaration table "
                                     "and the methods each route group registers; do not edit by hand. docs/api.md "
                                     "walks through the API, docs/routes.md lists the routes. Every request goes "
                                     "to the front proxy. The front proxy's own internal routes are left out.")}}},
        {QStringLiteral("servers"),
         QJsonArray{QJsonObject{{QStringLiteral("url"), QStringLiteral("/")},
                                {QStringLiteral("description"), QStringLiteral("the front proxy")}}}},
        {QStringLiteral("security"), QJsonArray{QJsonObject{{QStringLiteral("bearerSession"), QJsonArray{}}}}},
        {QStringLiteral("tags"), tags},
        {QStringLiteral("paths"), paths},
        {QStringLiteral("components"), components()},
    };
    return halveIndent(QJsonDocument(document).toJson(QJsonDocument::Indented));
}
