/*
 * Turns a finished transfer's report, read from request headers, into lease releases in the
 * database. Both entry points take the same path: marker, lease id format, opening the database,
 * release, empty 204; the first of these steps to fail decides the answer. The download variant
 * also counts the bytes sent and gives back an optional rate lease before it ends the download
 * lease. Between requests only the byte counter and the compiled patterns stay in memory, so the
 * effect of a repeated report is settled by the release calls.
 */
#include "gateway/vyrn_transfer_completion.h"

#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "core/vyrn_http_reply.h"
#include "core/vyrn_metrics.h"
#include "db/vyrn_db.h"
#include "db/vyrn_db_open_refusal.h"
#include "gateway/vyrn_drogon_envelope.h"
#include "policy/vyrn_rate_limit.h"
#include "storage/vyrn_download_lease_end.h"

#include <QRegularExpression>

namespace {

// Trimmed, so a header holding only spaces counts as empty in the checks below.
QString headerValue(const VyrnDrogonRequestInput& request, const QByteArray& name)
{
    return vyrnDrogonHeaderText(request, name).trimmed();
}

bool markerIs(const VyrnDrogonRequestInput& request, QLatin1String expected)
{
    return headerValue(request, "X-Vyr-Auth-Transport").compare(expected, Qt::CaseInsensitive) == 0;
}

// Any value but OK, an empty one included, means the transfer ended early. The leases are released
// either way; only the outcome passed on differs.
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
    // The pattern is case sensitive: RL and 32 digits make 34 characters, and a lower-case a to f
    // is refused.
    return pattern.match(leaseId).hasMatch();
}

bool isDownloadLeaseId(const QString& leaseId)
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("CL[0-9A-F]{32}")));
    return pattern.match(leaseId).hasMatch();
}

VyrnHttpResponse rateTransferCompletion(const VyrnConfig& config, const VyrnDrogonRequestInput& request)
{
    // Checked before the database is opened, so a request without the marker costs no connection.
    if (!markerIs(request, QLatin1String("nginx-rate-completion")))
        return refused(QStringLiteral("permission_denied"), 403);
    const QString leaseId = headerValue(request, "X-Vyr-Rate-Limit-Lease");
    if (!isRateLimitTransferLeaseId(leaseId))
        return refused(QStringLiteral("bad_rate_limit_transfer_lease"), 400);
    VyrnDb db(config);
    QString err;
    if (!db.open(&err)) {
        const VyrnDbOpenRefusal refusal = vyrnDbOpenRefusal(db, err);
        return refused(refusal.error, refusal.status);
    }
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
    if (!db.open(&err)) {
        const VyrnDbOpenRefusal refusal = vyrnDbOpenRefusal(db, err);
        return refused(refusal.error, refusal.status);
    }
    const bool done = completed(request);
    // What the front sent of the task file, whether nginx read it or the server streamed it.
    if (qint64 sent = 0; parseHttpDecimal(headerValue(request, "X-Vyr-Body-Bytes-Sent"), &sent) && sent > 0) {
        // Created at the first report with a positive count, then shared by all later calls.
        static const VyrnCounter front = vyrnMetricCounter(
            "zulvas_download_bytes_total", "Task-file body bytes the front sent to clients (plain and streamed).");
        front.add(double(sent));
    }

    const QString rateLease = headerValue(request, "X-Vyr-Rate-Limit-Lease");
    // Without a rate lease the byte count may be missing or malformed. With one, a count that does
    // not parse is refused before any release, and a failed release returns here with the download
    // lease not yet ended.
    if (!rateLease.isEmpty()) {
        if (!isRateLimitTransferLeaseId(rateLease))
            return refused(QStringLiteral("bad_rate_limit_transfer_lease"), 400);
        qint64 bytesSent = 0;
        if (!parseHttpDecimal(headerValue(request, "X-Vyr-Body-Bytes-Sent"), &bytesSent))
            return refused(QStringLiteral("bad_rate_limit_transfer_delivered_bytes"), 400);
        if (!releaseRateLease(config, db.database(), rateLease, done, &err))
            return refused(err, 500);
    }

    const QString method = headerValue(request, "X-Vyr-Original-Method").toUpper();
    bool statusOk = false;
    const int responseStatus = headerValue(request, "X-Vyr-Response-Status").toInt(&statusOk, 10);
    // True only for a plain full answer: GET with 200 and no content range. HEAD with 200, GET
    // with 206, or a status that is not a number all give false, and the download lease is still
    // ended.
    const bool wholeFile = method == QLatin1String("GET") && statusOk && responseStatus == 200 &&
                           headerValue(request, "X-Vyr-Content-Range").isEmpty();
    if (!endFrontDownloadLease(config, db.database(), downloadLease, done, wholeFile, &err))
        return refused(err, 500);
    return handled();
}
