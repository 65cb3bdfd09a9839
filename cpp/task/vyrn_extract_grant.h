// The public extract rate limit of shares: one fixed-window counter per share, client address, session and event in
// rate_limit_runtime, counted by one upsert that only raises the count while it is below the limit.
#pragma once

#include <QSqlDatabase>
#include <QString>

// True at once when limit < 1. Otherwise needs a tenant, corp and policy ("missing_public_grant_context", 403) and
// counts one request for the policy "public_extract:<policy>" and the subject
// "extract:<policy>|ip:<ip or unknown>|session:<session or none>|event:<event or access>" in the window that starts
// at now - now mod window (60 s when not positive). A full window: "rate_limited", 429; a failed statement:
// "public_extract_rate_upsert_failed:%1", 500. nowSeconds 0: the clock.
bool checkPublicExtractRateLimit(const QSqlDatabase& db, qint64 tenantId, const QString& corpId,
                                 const QString& policyId, const QString& clientIp, const QString& session,
                                 const QString& event, int limit, int windowSeconds, QString* err, int* status,
                                 qint64 nowSeconds = 0);
