#include "gateway/vyrn_transfer_completion.h"

#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "core/vyrn_http_reply.h"
#include "core/vyrn_metrics.h"
#include "db/vyrn_db.h"
#include "db/vyrn_db_statement.h"
#include "gateway/vyrn_drogon_envelope.h"
#include "policy/vyrn_rate_limit.h"
#include "storage/vyrn_content_ledger.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QSqlError>

namespace {

QString headerValue(const VyrnDrogonRequestInput& request, const QByteArray& name)
{
    return vyrnDrogonHeaderText(request, name).trimmed();
}

bool markerIs(const VyrnDrogonRequestInput& request, QLatin1String expected)
{
    return headerValue(request, "X-Vyr-Auth-Transport").compare(expected, Qt::CaseInsensitive) == 0;
}

bool completed(const VyrnDrogonRequestInput& request)
{
    return headerValue(request, "X-Vyr-Request-Completion").compare(QLatin1String("OK"), Qt::CaseInsensitive) == 0;
}

VyrnHttpResponse refused(const QString& code, int status)
{
    return vyrnDrogonErrorResponse(code, status);
}

VyrnHttpResponse handled()
{
    return httpHeaderResponse(204, {});
}

// The proxy never reports a byte count on the rate event, and on the download event the count it reports is what
// it sent, which can exceed the lease's expected bytes (a multi-range body carries part headers): a count above
// the expected bytes would fail the release and strand the lease, so both release with the count unknown.
bool releaseRateLease(const VyrnConfig& config, const QSqlDatabase& db, const QString& leaseId, bool done,
                      QString* err)
{
    VyrnRateLimitService limiter(config, db);
    return limiter.releaseTransferLease(leaseId,
                                        done ? QStringLiteral("nginx_transfer_complete")
                                             : QStringLiteral("nginx_transfer_ended"),
                                        err, -1);
}

}  // namespace

bool isRateLimitTransferLeaseId(const QString& leaseId)
{
    // Anchored on the whole text: "$" alone would also accept a trailing line feed.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("RL[0-9A-F]{32}")));
    return pattern.match(leaseId).hasMatch();
}

bool isDownloadLeaseId(const QString& leaseId)
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("CL[0-9A-F]{32}")));
    return pattern.match(leaseId).hasMatch();
}

VyrnHttpResponse rateTransferCompletion(const VyrnConfig& config, const VyrnDrogonRequestInput& request)
{
    if (!markerIs(request, QLatin1String("nginx-rate-completion")))
        return refused(QStringLiteral("permission_denied"), 403);
    const QString leaseId = headerValue(request, "X-Vyr-Rate-Limit-Lease");
    if (!isRateLimitTransferLeaseId(leaseId))
        return refused(QStringLiteral("bad_rate_limit_transfer_lease"), 400);
    VyrnDb db(config);
    QString err;
    if (!db.open(&err))
        return refused(err, 500);
    if (!releaseRateLease(config, db.database(), leaseId, completed(request), &err))
        return refused(err, 500);
    return handled();
}

VyrnHttpResponse taskDownloadCompletion(const VyrnConfig& config, const VyrnDrogonRequestInput& request)
{
    if (!markerIs(request, QLatin1String("nginx-download-completion")))
        return refused(QStringLiteral("permission_denied"), 403);
    const QString downloadLease = headerValue(request, "X-Vyr-Download-Lease");
    if (!isDownloadLeaseId(downloadLease))
        return refused(QStringLiteral("bad_download_lease"), 400);
    VyrnDb db(config);
    QString err;
    if (!db.open(&err))
        return refused(err, 500);
    const bool done = completed(request);
    // What the front sent of the task file, whether nginx read it or the server streamed it.
    if (qint64 sent = 0; parseHttpDecimal(headerValue(request, "X-Vyr-Body-Bytes-Sent"), &sent) && sent > 0) {
        static const VyrnCounter front = vyrnMetricCounter(
            "zulvas_download_bytes_total", "Task-file body bytes the front sent to clients (plain and streamed).");
        front.add(double(sent));
    }

    const QString rateLease = headerValue(request, "X-Vyr-Rate-Limit-Lease");
    if (!rateLease.isEmpty()) {
        if (!isRateLimitTransferLeaseId(rateLease))
            return refused(QStringLiteral("bad_rate_limit_transfer_lease"), 400);
        qint64 bytesSent = 0;
        if (!parseHttpDecimal(headerValue(request, "X-Vyr-Body-Bytes-Sent"), &bytesSent))
            return refused(QStringLiteral("bad_rate_limit_transfer_delivered_bytes"), 400);
        if (!releaseRateLease(config, db.database(), rateLease, done, &err))
            return refused(err, 500);
    }

    qint64 artifactId = 0;
    {
        VyrnStatement lookup(db.database(),
                             QStringLiteral("SELECT artifact_id FROM processing_lease WHERE lease_id=? AND "
                                            "lease_type='download' AND owner_type='nginx_download' LIMIT 1"));
        lookup->addBindValue(downloadLease);
        if (!lookup.isPrepared() || !lookup->exec())
            return refused(QStringLiteral("download_lease_lookup_failed:%1").arg(sqliteErrorText(lookup->lastError())),
                           500);
        if (!lookup->next())
            return handled();
        artifactId = lookup->value(0).toLongLong();
    }

    const QString method = headerValue(request, "X-Vyr-Original-Method").toUpper();
    bool statusOk = false;
    const int responseStatus = headerValue(request, "X-Vyr-Response-Status").toInt(&statusOk, 10);
    const bool wholeFile = method == QLatin1String("GET") && statusOk && responseStatus == 200 &&
                           headerValue(request, "X-Vyr-Content-Range").isEmpty();

    VyrnContentLedgerService ledger(config, db.database());
    if (!ledger.releaseLease(downloadLease,
                             done ? QStringLiteral("download_complete") : QStringLiteral("download_ended"), &err))
        return refused(err, 500);

    if (artifactId > 0 && wholeFile) {
        // A lease on an artifact names that artifact's content object, which keeps the statement on the object
        // index instead of a walk over every lease.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        VyrnStatement release(
            db.database(),
            QStringLiteral("UPDATE processing_lease SET state='released', released_at=?, updated_at=?, "
                           "release_reason='download_complete' WHERE content_object_id=(SELECT content_object_id "
                           "FROM content_artifact WHERE id=?) AND state='active' AND artifact_id=? AND "
                           "lease_type='download' AND owner_type='prepared_ready'"));
        release->addBindValue(now);
        release->addBindValue(now);
        release->addBindValue(artifactId);
        release->addBindValue(artifactId);
        if (!release.isPrepared() || !release->exec())
            return refused(
                QStringLiteral("prepared_ready_release_failed:%1").arg(sqliteErrorText(release->lastError())), 500);
    }

    if (artifactId > 0) {
        ContentReclaimCheck check;
        if (!ledger.reclaimArtifact(artifactId, QString(), &check, &err, 0, 0, QString(), QString()))
            return refused(err, 500);
    }
    return handled();
}
