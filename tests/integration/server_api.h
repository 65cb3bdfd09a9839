// The request paths of the server's API that several integration tests call, and the chunk size most of their
// servers are set to: one spelling of each, so that a moved route is changed in one place.
#pragma once

#include <QtGlobal>

#include <string>

namespace server_api {

inline const std::string kOpenPublic = "/api/public/v2/extract-links/extract-access/public-extract-open";
inline const std::string kVerifyPublic = "/api/public/v2/extract-links/extract-access/public-extract-verify-code";
inline const std::string kPublicResource = "/api/public/v2/file-access/preview/resource/";
inline const std::string kPublicStatus = "/api/public/v2/file-access/preview/status";
inline const std::string kDownloadPublic = "/api/public/v2/file-access/task-extract/download";
inline constexpr char kRequired[] = "/api/public/v2/identity-session/password-flows/complete-required-password-change";
inline constexpr char kAdminLogin[] = "/api/public/v2/identity-session/sessions/admin-login";
inline constexpr char kLogin[] = "/api/public/v2/identity-session/sessions/login";
inline constexpr char kHealth[] = "/api/v2/admin/modules/health-check";
inline const std::string kApprove = "/api/v2/approvals/approval-requests/approve";
inline const std::string kReject = "/api/v2/approvals/approval-requests/reject";
inline const std::string kSessions = "/api/v2/file-access/library-upload-sessions/";
inline const std::string kResource = "/api/v2/file-access/preview/resource/";
inline const std::string kStatus = "/api/v2/file-access/preview/status";
inline const std::string kOps = "/api/v2/file-access/task-download/operations/";
inline constexpr char kPermanentDelete[] = "/api/v2/files/archive-records/permanent-delete";
inline const std::string kSave = "/api/v2/files/library-files/save-from-task";
inline constexpr char kCurrent[] = "/api/v2/identity-session/sessions/read-current-user";
inline const std::string kRevoke = "/api/v2/policies/file-access-policies/revoke";
inline const std::string kSet = "/api/v2/policies/file-access-policies/set";

// transfer.chunkSize of the servers the upload tests start.
inline constexpr qint64 kChunkSize = 4096;

}  // namespace server_api
