// The share policy of task file downloads, as the file-channel decision asks it. No share exists in this build:
// every download the other checks let through is allowed. A process-wide test seam answers instead.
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

    // consume true spends one use of an extract grant where the share asks for one; false only checks.
    bool checkDownloadAllowed(const AuthUser& user, const QString& corpId, const QString& taskId,
                              const QString& fileId, bool consume, QString* err, int* status);

    // The extract-code verification of a share. Extract codes and grants are not part of this build: every code is
    // refused with "forbidden" (403) unless a test rule answers.
    QJsonObject extractVerifyCode(const AuthUser& user, const QJsonObject& body, QString* err, int* status);
    // Anonymous task-share downloads: the byte route's check and the JSON operation. Refused like the library
    // family (vyrn_file_store.h) while shares are not part of this build.
    bool taskExtractDownloadFilePublic(const QJsonObject& body, VyrnTaskExtractDownload* out, QString* err,
                                       int* status);
    QJsonObject taskExtractDownloadPublic(const QJsonObject& body, QString* err, int* status);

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

// Whether the cached content of a task file has expired: its expires_at has passed, or, with none, a
// "file.cache.download_expired" event exists for it. "file_not_found", "file_cache_expiry_lookup_failed:%1".
bool taskFileCacheExpired(const QSqlDatabase& db, qint64 filePk, QString* err);
