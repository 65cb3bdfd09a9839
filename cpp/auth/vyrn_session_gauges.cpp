/*
 * Counts sessions with one aggregate query through the gauge reader, with the integer `now`
 * spliced into the SQL text; a session expiring exactly at `now` is not counted.
 */
#include "auth/vyrn_session_gauges.h"

#include "core/vyrn_gauge_reading.h"

bool countLiveSessions(const QSqlDatabase& db, qint64 now, double* count, QString* err)
{
    VyrnGaugeReadings rows;
    if (!vyrnReadGaugeQuery(db,
                            QStringLiteral("SELECT COUNT(*) FROM auth_session WHERE revoked_at IS NULL AND "
                                           "expires_at > %1")
                                .arg(now),
                            0, false, &rows, err) ||
        rows.empty())
        return false;
    *count = rows.front().value;
    return true;
}
