// The share policy of task file downloads, as the file-channel decision asks it. No share exists in this build:
// every download the other checks let through is allowed. A process-wide test seam answers instead.
#pragma once

#include "core/vyrn_config.h"

#include <QSqlDatabase>
#include <QString>

#include <functional>

struct AuthUser;

class VyrnFilePolicyService {
public:
    VyrnFilePolicyService(const VyrnConfig& config, const QSqlDatabase& db);

    // consume true spends one use of an extract grant where the share asks for one; false only checks.
    bool checkDownloadAllowed(const AuthUser& user, const QString& corpId, const QString& taskId,
                              const QString& fileId, bool consume, QString* err, int* status);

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
