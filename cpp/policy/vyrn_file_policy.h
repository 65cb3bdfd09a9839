// File share policies as the task road reads them: the share that decides whether a task file may be downloaded
// (file_outbound_policy, with the grants and counters of vyrn_extract_grant), the audit record of a share event,
// the per-file download count of an extract policy the task views show, and the extract code verification the
// download authorization runs, which the library (the keeper of the codes) installs at start-up.
#pragma once

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

#include <functional>

struct AuthUser;
struct VyrnConfig;

// used_count of the policy's row for the file as the task views show it; 0 when there is none, when it is negative and when the read fails
// (the lists show a count, they do not fail on it).
int shownExtractDownloadCount(QSqlDatabase db, qint64 tenantId, const QString& policyId, const QString& fileId);

// Status 204 first; callers read code and status only after a refusal. The newest share of the task that
// names the file (else one of the whole task) decides; no share: allowed, nothing counted. A refused share
// answers 403 ("policy_revoked", "extract_pending_approval", "extract_rejected", "policy_expired",
// "preview_only_download_denied", "permission_denied", "extract_count_exhausted", "extract_code_required"),
// 409 "bad_permission_mode" or 500 for a failed statement; policy refusals are audited as
// "file.download.denied.policy". consume true counts the download and spends a use of one of the caller's
// grants where the share has a code; false only looks.
bool checkShareDownloadAllowed(const VyrnConfig& config, const QSqlDatabase& db, const AuthUser& user,
                               const QString& corpIdFallback, const QString& taskId, const QString& fileId,
                               bool consume, QString* err, int* status);

using VyrnShareDownloadRule = std::function<bool(const AuthUser& user, const QString& taskId, const QString& fileId,
                                                 bool consume, QString* err, int* status)>;
// Tests of the callers: a non-empty rule answers every share download check of the process; empty restores it.
void setShareDownloadRuleForTesting(VyrnShareDownloadRule rule);

// One audit record of a share event (severity "warning" with an error code, else "info"; task and file ids from
// the details; the caller's corp, else the configured one). Callers treat failure as best effort.
bool auditFileShareEvent(const VyrnConfig& config, const QSqlDatabase& db, const AuthUser& caller,
                         const QString& eventType, const QString& status, const QString& errorCode,
                         const QJsonObject& details, QString* err = nullptr);

// Checks an extract code of a share and stores a new grant: {grantId, policyId, taskId, fileId}, or an empty
// object with the code and the status.
using VyrnExtractCodeVerifier = std::function<QJsonObject(const VyrnConfig& config, const QSqlDatabase& db,
                                                          const AuthUser& user, const QJsonObject& body, QString* err,
                                                          int* status)>;
// Installed once at start-up (and by the tests that verify codes); empty uninstalls.
void installExtractCodeVerifier(VyrnExtractCodeVerifier verifier);
// The installed verifier's answer; without one "extract_code_verifier_not_installed", 500, logged.
QJsonObject verifyShareExtractCode(const VyrnConfig& config, const QSqlDatabase& db, const AuthUser& user,
                                   const QJsonObject& body, QString* err, int* status);
