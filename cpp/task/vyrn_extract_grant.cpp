/*
 * Lets one upsert both count a request and decide on it: a changed row means admitted. Nothing is
 * read beforehand, so two requests at the same moment cannot both take the last place. Refusals
 * set a code and a status through one helper, while success leaves both outputs untouched.
 */
#include "task/vyrn_extract_grant.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>

bool checkPublicExtractRateLimit(const QSqlDatabase& db, qint64 tenantId, const QString& corpId,
                                 const QString& policyId, const QString& clientIp, const QString& session,
                                 const QString& event, int limit, int windowSeconds, QString* err, int* status,
                                 qint64 nowSeconds)
{
    const auto fail = [err, status](const QString& code, int value) {
        if (err)
            *err = code;
        if (status)
            *status = value;
        return false;
    };
    if (limit < 1)
        return true;
    if (tenantId <= 0 || corpId.isEmpty() || policyId.isEmpty())
        return fail(QStringLiteral("missing_public_grant_context"), 403);
    const int window = windowSeconds > 0 ? windowSeconds : 60;
    const qint64 now = nowSeconds > 0 ? nowSeconds : QDateTime::currentSecsSinceEpoch();
    // With a window of 60, a request at 125 falls into the window starting at 120, which holds
    // seconds 120 to 179.
    const qint64 windowStart = now - now % window;
    // Requests without an address or session share the placeholder's counter.
    const QString subject = QStringLiteral("extract:%1|ip:%2|session:%3|event:%4")
                                .arg(policyId, clientIp.isEmpty() ? QStringLiteral("unknown") : clientIp,
                                     session.isEmpty() ? QStringLiteral("none") : session,
                                     event.isEmpty() ? QStringLiteral("access") : event);
    // The count rises only while it is below the limit: a full window changes no row.
    QSqlQuery q(db);
    // With limit 2 the first request inserts 1, the second raises it to 2, and the third fails 2<2
    // and changes nothing. The insert itself is not compared with the limit, which is why limits
    // below 1 must return earlier.
    q.prepare(QStringLiteral(
        "INSERT INTO rate_limit_runtime (corp_id, tenant_id, policy_id, subject_key, window_start, request_count, "
        "bytes_used, updated_at) VALUES (?,?,?,?,?,1,0,?) "
        "ON CONFLICT(corp_id, policy_id, subject_key, window_start) DO UPDATE SET "
        "request_count=rate_limit_runtime.request_count+1, updated_at=excluded.updated_at "
        "WHERE rate_limit_runtime.request_count<?"));
    q.addBindValue(corpId);
    q.addBindValue(tenantId);
    q.addBindValue(QStringLiteral("public_extract:%1").arg(policyId));
    q.addBindValue(subject);
    q.addBindValue(windowStart);
    q.addBindValue(now);
    q.addBindValue(limit);
    if (!q.exec())
        return fail(QStringLiteral("public_extract_rate_upsert_failed:%1").arg(q.lastError().text()), 500);
    if (q.numRowsAffected() < 1)
        return fail(QStringLiteral("rate_limited"), 429);
    return true;
}
