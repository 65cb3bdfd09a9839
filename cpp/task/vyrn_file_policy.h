// The share policy of task file downloads: the newest share of the task for the file (or for the whole task) decides
// whether a download may go ahead, counts downloads and spends extract grants. Reads file_outbound_policy and
// file_extract_grant; writes file_extract_download_usage and file_extract_grant. Extract codes themselves (their
// verification and the grants it stores) and the library shares are not part of this build.
#pragma once

#include "core/vyrn_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

#include <functional>

struct AuthUser;
struct VyrnTaskExtractDownload;

class VyrnFilePolicyService {
public:
    VyrnFilePolicyService(const VyrnConfig& config, const QSqlDatabase& db);

    // Status 204 first. No share: allowed. A refused share answers 403 ("policy_revoked", "extract_pending_approval",
    // "extract_rejected", "policy_expired", "preview_only_download_denied", "permission_denied",
    // "extract_count_exhausted", "extract_code_required"), 409 "bad_permission_mode" or 500 for a failed statement;
    // policy refusals are audited as "file.download.denied.policy". consume true counts the download and spends a
    // use of an extract grant where the share has a code; false only checks.
    bool checkDownloadAllowed(const AuthUser& user, const QString& corpId, const QString& taskId,
                              const QString& fileId, bool consume, QString* err, int* status);

    // Share set, search, update and revocation and the extract-link open (signed in and anonymous) and the
    // anonymous code verification are not part of this build yet (vyrn_file_policy_links.cpp): each answers
    // "not_implemented" (500) and writes nothing.
    QJsonObject policySet(const AuthUser& user, const QJsonObject& body, QString* err, int* status);
    QJsonObject policySrh(const AuthUser& user, const QJsonObject& body, QString* err, int* status);
    QJsonObject policyMod(const AuthUser& user, const QJsonObject& body, QString* err, int* status);
    QJsonObject policyRevoke(const AuthUser& user, const QJsonObject& body, QString* err, int* status);
    QJsonObject extractOpen(const AuthUser& user, const QJsonObject& body, QString* err, int* status);
    QJsonObject extractOpenPublic(const QJsonObject& body, QString* err, int* status);
    QJsonObject extractVerifyCodePublic(const QJsonObject& body, QString* err, int* status);

    // The extract-code verification of a share. Extract codes and grants are not part of this build: every code is
    // refused with "forbidden" (403) unless a test rule answers.
    QJsonObject extractVerifyCode(const AuthUser& user, const QJsonObject& body, QString* err, int* status);
    // Anonymous task-share downloads: the byte route's check and the JSON operation. Refused like the library
    // family (vyrn_file_store.h) while shares are not part of this build.
    bool taskExtractDownloadFilePublic(const QJsonObject& body, VyrnTaskExtractDownload* out, QString* err,
                                       int* status);
    QJsonObject taskExtractDownloadPublic(const QJsonObject& body, QString* err, int* status);

    // The final decision ("approved", "rejected", "canceled") of approval request `requestId` on the outbound
    // policy `policyId` of the tenant. Outbound policies under approval are not part of this build: the call
    // answers 503 "file_policy_service_unavailable" and changes nothing, so the deciding action is rolled back.
    bool applyApprovalDecision(qint64 tenantId, const QString& policyId, const QString& requestId,
                               const QString& decision, QString* err, int* status);

    using VerifyRule = std::function<QJsonObject(const AuthUser& user, const QJsonObject& body, QString* err,
                                                 int* status)>;
    static void setExtractVerifyRuleForTesting(VerifyRule rule);

    using DownloadRule = std::function<bool(const AuthUser& user, const QString& taskId, const QString& fileId,
                                            bool consume, QString* err, int* status)>;
    // Tests: a non-empty rule answers every download check of the process; empty restores the default.
    static void setDownloadRuleForTesting(DownloadRule rule);

private:
    const VyrnConfig& config;
    QSqlDatabase db;
};

// The share gate: "policy_revoked" when revoked; approved (or no approval) passes; "extract_pending_approval",
// "extract_rejected"; any other approval state counts as revoked. Status 403 on refusal.
bool checkExtractPolicyAccess(bool revoked, const QString& approvalStatus, QString* err, int* status);
// Downloads left for the file under a share limit (below 1: unlimited); writes nothing. "extract_count_exhausted"
// 403, "extract_count_query_failed:%1" 500.
bool checkExtractDownloadRemaining(const QSqlDatabase& db, qint64 tenantId, const QString& policyId,
                                   const QString& fileId, qint64 limit, QString* err, int* status);
// Takes one download of the file under the share limit in one conditional statement. "missing_extract_download_id"
// 400, "extract_count_exhausted" 403, "extract_count_update_failed:%1" 500.
bool consumeExtractDownloadCount(const QSqlDatabase& db, const QString& corpId, qint64 tenantId,
                                 const QString& policyId, const QString& fileId, qint64 limit, qint64 now,
                                 QString* err, int* status);
// One download under the oldest usable grant of the user (any grant when grantId is empty) and the file count,
// committed together in a transaction of its own.
bool consumeExtractGrant(const QSqlDatabase& db, qint64 tenantId, const QString& policyId, const QString& grantId,
                         qint64 userId, const QString& taskId, const QString& fileId, qint64 now, QString* err,
                         int* status);

// Whether the cached content of a task file has expired: its expires_at has passed, or, with none, a
// "file.cache.download_expired" event exists for it. "file_not_found", "file_cache_expiry_lookup_failed:%1".
bool taskFileCacheExpired(const QSqlDatabase& db, qint64 filePk, QString* err);
