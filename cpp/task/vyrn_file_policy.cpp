#include "task/vyrn_file_policy.h"

#include "core/vyrn_common.h"

#include <QMutex>
#include <QSqlError>
#include <QSqlQuery>

namespace {

QMutex ruleMutex;
VyrnFilePolicyService::DownloadRule& downloadRule()
{
    static VyrnFilePolicyService::DownloadRule rule;
    return rule;
}

VyrnFilePolicyService::VerifyRule& verifyRule()
{
    static VyrnFilePolicyService::VerifyRule rule;
    return rule;
}

}  // namespace

VyrnFilePolicyService::VyrnFilePolicyService(const VyrnConfig& configuration, const QSqlDatabase& connection)
    : config(configuration), db(connection)
{
}

bool VyrnFilePolicyService::checkDownloadAllowed(const AuthUser& user, const QString&, const QString& taskId,
                                                 const QString& fileId, bool consume, QString* err, int* status)
{
    DownloadRule rule;
    {
        QMutexLocker lock(&ruleMutex);
        rule = downloadRule();
    }
    return rule ? rule(user, taskId, fileId, consume, err, status) : true;
}

void VyrnFilePolicyService::setDownloadRuleForTesting(DownloadRule rule)
{
    QMutexLocker lock(&ruleMutex);
    downloadRule() = std::move(rule);
}

QJsonObject VyrnFilePolicyService::extractVerifyCode(const AuthUser& user, const QJsonObject& body, QString* err,
                                                     int* status)
{
    VerifyRule rule;
    {
        QMutexLocker lock(&ruleMutex);
        rule = verifyRule();
    }
    if (rule)
        return rule(user, body, err, status);
    if (err)
        *err = QStringLiteral("forbidden");
    if (status)
        *status = 403;
    return {};
}

void VyrnFilePolicyService::setExtractVerifyRuleForTesting(VerifyRule rule)
{
    QMutexLocker lock(&ruleMutex);
    verifyRule() = std::move(rule);
}

bool taskFileCacheExpired(const QSqlDatabase& db, qint64 filePk, QString* err)
{
    auto failed = [&](const QSqlQuery& q) {
        if (err)
            *err = QStringLiteral("file_cache_expiry_lookup_failed:") + sqliteErrorText(q.lastError());
        return false;
    };
    if (err)
        err->clear();
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT expires_at IS NOT NULL, COALESCE(expires_at <= unixepoch(), 0) FROM task_file "
                             "WHERE id=?"));
    q.addBindValue(filePk);
    if (!q.exec())
        return failed(q);
    if (!q.next()) {
        if (err)
            *err = QStringLiteral("file_not_found");
        return false;
    }
    if (q.value(0).toInt() != 0)
        return q.value(1).toInt() != 0;
    QSqlQuery e(db);
    e.prepare(QStringLiteral("SELECT 1 FROM task_event WHERE file_pk=? AND event_type='file.cache.download_expired' "
                             "LIMIT 1"));
    e.addBindValue(filePk);
    if (!e.exec())
        return failed(e);
    return e.next();
}
