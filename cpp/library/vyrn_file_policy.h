// The share service: shares (file_outbound_policy rows) over a send task, one task file or a set of library files,
// as their recipients open them, prove the extract code and download under them, and as their creators revoke
// them. A value object over a configuration copy and the request's connection, built per request; it keeps no
// state between calls. The counters, grants and the public rate limit it uses are policy/vyrn_extract_grant, the
// share check of a task file download and the share audit record policy/vyrn_file_policy; the share JSON,
// identifiers and body readers vyrn_file_policy_records; extract codes vyrn_extract_code.
#pragma once

#include "core/vyrn_config.h"
#include "policy/vyrn_file_policy.h"

#include <QByteArray>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <functional>

struct AuthUser;
struct VyrnTaskExtractDownload;

class VyrnFilePolicyService
{
  public:
    VyrnFilePolicyService(const VyrnConfig& config, const QSqlDatabase& db);

    const VyrnConfig& configuration() const
    {
        return config;
    }
    const QSqlDatabase& database() const
    {
        return db;
    }
    // The key of extract-code hashes and sealed displays.
    const QByteArray& sessionPepper() const
    {
        return config.auth.sessionPepper;
    }
    // HMAC-SHA256(pepper, UTF-8 of the code): 32 raw bytes, case-sensitive.
    QByteArray extractCodeHash(const QString& code) const;

    // Creates a share over one task file or a whole task, or changes one (vyrn_file_policy_set.cpp). Every set
    // goes to approval inside one transaction: a new, refused, canceled or revoked share is (re)written "pending";
    // a change of an approved share in force waits in pending_change_json while the active values keep serving.
    // 202 with {policyId, taskId, fileId, permissionMode, approvalRequired, approvalStatus, approvalRequestId,
    // replacesActivePolicy, request}; on failure an empty object, the code and the status. A given code outside
    // the extract code form (isValidExtractCodeForm) is "bad_extract_code" (400); no code makes a share without one.
    QJsonObject policySet(const AuthUser& user, const QJsonObject& body, QString* err, int* status);
    // The caller's tenant's shares page by page (all of them for an "admin", else the caller's own), filtered by
    // task, file, source type and keyword: {pageCnt, pageIdx, pageRow, rows, total}.
    QJsonObject policySrh(const AuthUser& user, const QJsonObject& body, QString* err, int* status);
    // What the caller may share (vyrn_share_choices.cpp), newest first, at most 200 of each: `taskFiles` (finished
    // files of the open sends the caller made), `libraryFiles` (the caller's ready library files that pass their
    // scan gate) and `receivedFiles` (finished files the caller received, shared through a copy saved to the
    // caller's library), each {taskId, subject, fileId, name, size} ({fileId, name, size} for the library), beside
    // the rules of shareRules(). The tenant scope's refusals; "share_choices_failed:%1" (500).
    QJsonObject shareableSrh(const AuthUser& user, const QJsonObject& body, QString* err, int* status);
    // policySet on the stored task and file of an existing share ("missing_policy_id" 400, "policy_not_found" 404).
    QJsonObject policyMod(const AuthUser& user, const QJsonObject& body, QString* err, int* status);
    // Whether the caller may share the task: corp scope and creator ("permission_denied" 403), an open,
    // uncancelled task ("state_conflict" 409), "missing_task_id" 400, "missing_tenant_id" 403, "task_not_found"
    // 404, "task_lookup_failed:%1" 500.
    bool checkTaskShareable(const AuthUser& user, const QString& corpId, const QString& taskId, QString* err,
                            int* status);

    // Revokes a share of the caller's tenant: only its creator or an "admin" ("permission_denied", 403); an
    // unknown id is "policy_not_found" (404). Deactivates its content references in the same transaction and,
    // after the commit, cuts the downloads admitted under it.
    QJsonObject policyRevoke(const AuthUser& user, const QJsonObject& body, QString* err, int* status);
    // The share JSON of a share of the caller's tenant, whatever its state ("state" tells pending and rejected).
    QJsonObject extractOpen(const AuthUser& user, const QJsonObject& body, QString* err, int* status);
    // The same for an anonymous link holder: only a live, approved share within its validity. A share with a code
    // is shown whole (with "granted": true) only under a usable grant of it in the body's "grantId"; before that
    // the answer holds only what asking for the code needs (policyId, extractCodeRequired, validFrom, validUntil,
    // revoked, approvalStatus and "granted": false): no file, hash, size, task or creator.
    QJsonObject extractOpenPublic(const QJsonObject& body, QString* err, int* status);
    // Checks the extract code and stores a new grant: {grantId, policyId, taskId, fileId}. Anonymous callers
    // (plane "public") are held to 5 attempts a minute per share and address, wait longer after each wrong code
    // past the first few and then answer a captcha with every attempt ("captchaId", "captchaAnswer"; refused with
    // the captcha's codes, "captcha_required" first). Once the share's wrong codes of the hour reach its limit
    // every caller is refused with "extract_code_locked:<ms>" (429) until the hour ends.
    QJsonObject extractVerifyCode(const AuthUser& user, const QJsonObject& body, QString* err, int* status);
    QJsonObject extractVerifyCodePublic(const QJsonObject& body, QString* err, int* status);
    // A captcha challenge for the anonymous verification of the body's share, made for the share's tenant:
    // {"challengeId", "prompt", "expiresAt"}. Each client address gets a bounded number per window, shared with the
    // sign-in's challenges ("rate_limited:<ms>", 429); the actor's and the challenge store's codes.
    QJsonObject extractCaptchaPublic(const QJsonObject& body, QString* err, int* status);

    // The complete check of an anonymous download of one file of a task share; with "consume" (the byte route)
    // the rate limit, the grant use and the download count are taken after every other check passed.
    bool taskExtractDownloadFilePublic(const QJsonObject& body, VyrnTaskExtractDownload* out, QString* err,
                                       int* status);
    // The same check as JSON, answering the file's metadata and its download URL.
    QJsonObject taskExtractDownloadPublic(const QJsonObject& body, QString* err, int* status);

    // The final decision ("approved", "rejected", "canceled") of approval request `requestId` on the task share
    // `policyId` of the tenant (vyrn_file_policy_decision.cpp): moves a pending share to the decision, or applies
    // or discards the pending change of an approved one, and brings the share's content references into line.
    // Runs inside the caller's transaction and opens none; on false the caller rolls back.
    bool applyApprovalDecision(qint64 tenantId, const QString& policyId, const QString& requestId,
                               const QString& decision, QString* err, int* status);

    using VerifyRule =
        std::function<QJsonObject(const AuthUser& user, const QJsonObject& body, QString* err, int* status)>;
    // Tests of the callers: a non-empty rule answers every code verification of the process; empty restores it.
    static void setExtractVerifyRuleForTesting(VerifyRule rule);

  private:
    QJsonObject verifyCode(const AuthUser& user, const QJsonObject& body, QString* err, int* status);

    const VyrnConfig& config;  // outlives the service: never copied per request
    QSqlDatabase db;
};

// The actor of an anonymous request: the one share with the body's policy id across all tenants gives the tenant
// and corp. "missing_policy_id" 400, "policy_not_found" 404, "policy_ambiguous" 409,
// "missing_public_grant_context" 403, "extract_policy_lookup_failed:%1" 500.
bool resolvePublicExtractActor(const VyrnFilePolicyService& service, const QJsonObject& body, AuthUser* out,
                               QString* err, int* status);

// extractVerifyCode of a service over the call's configuration and connection: the verifier the task download
// authorization runs, installed at start-up (installExtractCodeVerifier).
VyrnExtractCodeVerifier libraryExtractCodeVerifier();

// The rules a share form follows: {extractCode: {minLength, maxLength, pattern}, task: {approvalType,
// approvalNoteRequired false}, library: {approvalType, approvalNoteRequired true}}.
QJsonObject shareRules();

// "download", "previewOnly" or "disabled", exactly.
bool isValidPermissionMode(const QString& mode);
// The first key that decides, as a 32-bit integer: a JSON number decides (a whole number within 32 bits gives
// itself, any other number the default); a text that parses as a base-10 32-bit integer after trimming decides;
// anything else moves on. Nothing decides: the default.
int jsonIntFromKeys(const QJsonObject& body, const QStringList& keys, int def);
// Unix seconds of a share time; 0 means none given. A whole-text integer above 9999999999 is milliseconds, any
// other integer is seconds as it stands (zero or below: none); else the local date-time forms and ISO 8601 of
// parseAuditTime.
qint64 parsePolicyTime(const QString& text);
// Deactivates every share reference of the policy, then activates one per task file with content that the share
// covers (the one file, or every file of the task), keyed "<policyId>:<fileId>", expiring at validUntil.
// "file_policy_content_missing" when no such file exists, "file_policy_reference_lookup_failed:%1", the
// revocation's and the content ledger's codes.
bool rebindShareReferences(const VyrnConfig& config, const QSqlDatabase& db, qint64 tenantId, const QString& policyId,
                           const QString& taskId, const QString& fileId, qint64 validUntil,
                           const QString& permissionMode, QString* err);
