// The share service: shares (file_outbound_policy rows) over a send task, one task file or a set of library files,
// as their recipients open them, prove the extract code and download under them, and as their creators revoke
// them. A value object over a configuration copy and the request's connection, built per request; it keeps no
// state between calls. The counters, grants and the public rate limit it uses are vyrn_extract_grant; the share
// JSON, identifiers, audit and body readers vyrn_file_policy_records; extract codes vyrn_extract_code.
#pragma once

#include "core/vyrn_config.h"

#include <QByteArray>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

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

    // Status 204 first; callers read code and status only after a refusal. The newest share of the task that
    // names the file (else one of the whole task) decides; no share: allowed, nothing counted. A refused share
    // answers 403 ("policy_revoked", "extract_pending_approval", "extract_rejected", "policy_expired",
    // "preview_only_download_denied", "permission_denied", "extract_count_exhausted", "extract_code_required"),
    // 409 "bad_permission_mode" or 500 for a failed statement; policy refusals are audited as
    // "file.download.denied.policy". consume true counts the download and spends a use of one of the caller's
    // grants where the share has a code; false only looks.
    bool checkDownloadAllowed(const AuthUser& user, const QString& corpIdFallback, const QString& taskId,
                              const QString& fileId, bool consume, QString* err, int* status);

    // Share set, search and update are not part of this build yet (vyrn_file_policy_links.cpp): each answers
    // "not_implemented" (500) and writes nothing.
    QJsonObject policySet(const AuthUser& user, const QJsonObject& body, QString* err, int* status);
    QJsonObject policySrh(const AuthUser& user, const QJsonObject& body, QString* err, int* status);
    QJsonObject policyMod(const AuthUser& user, const QJsonObject& body, QString* err, int* status);

    // Revokes a share of the caller's tenant: only its creator or an "admin" ("permission_denied", 403); an
    // unknown id is "policy_not_found" (404). Deactivates its content references in the same transaction and,
    // after the commit, cuts the downloads admitted under it.
    QJsonObject policyRevoke(const AuthUser& user, const QJsonObject& body, QString* err, int* status);
    // The share JSON of a share of the caller's tenant, whatever its state ("state" tells pending and rejected).
    QJsonObject extractOpen(const AuthUser& user, const QJsonObject& body, QString* err, int* status);
    // The same for an anonymous link holder: only a live, approved share within its validity.
    QJsonObject extractOpenPublic(const QJsonObject& body, QString* err, int* status);
    // Checks the extract code and stores a new grant: {grantId, policyId, taskId, fileId}. Anonymous callers
    // (plane "public") are held to 5 attempts a minute per share and address.
    QJsonObject extractVerifyCode(const AuthUser& user, const QJsonObject& body, QString* err, int* status);
    QJsonObject extractVerifyCodePublic(const QJsonObject& body, QString* err, int* status);

    // The complete check of an anonymous download of one file of a task share; with "consume" (the byte route)
    // the rate limit, the grant use and the download count are taken after every other check passed.
    bool taskExtractDownloadFilePublic(const QJsonObject& body, VyrnTaskExtractDownload* out, QString* err,
                                       int* status);
    // The same check as JSON, answering the file's metadata and its download URL.
    QJsonObject taskExtractDownloadPublic(const QJsonObject& body, QString* err, int* status);

    // The final decision ("approved", "rejected", "canceled") of approval request `requestId` on the outbound
    // policy `policyId` of the tenant. Outbound policies under approval are not part of this build: the call
    // answers 503 "file_policy_service_unavailable" and changes nothing, so the deciding action is rolled back.
    bool applyApprovalDecision(qint64 tenantId, const QString& policyId, const QString& requestId,
                               const QString& decision, QString* err, int* status);

    using VerifyRule =
        std::function<QJsonObject(const AuthUser& user, const QJsonObject& body, QString* err, int* status)>;
    // Tests of the callers: a non-empty rule answers every code verification of the process; empty restores it.
    static void setExtractVerifyRuleForTesting(VerifyRule rule);

    using DownloadRule = std::function<bool(const AuthUser& user, const QString& taskId, const QString& fileId,
                                            bool consume, QString* err, int* status)>;
    // Tests of the callers: a non-empty rule answers every download check of the process; empty restores it.
    static void setDownloadRuleForTesting(DownloadRule rule);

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
