/*
 * Counts the files that wait in each security step, by reason code, with the start of their oldest
 * wait. One grouped query fills a local list, whose labels and times are then put in range before
 * the rows are appended to the caller's.
 */
#include "security/vyrn_security_gauges.h"

#include "db/vyrn_sql_forms.h"
#include "security/vyrn_security_steps.h"

bool readFileWaitGauges(const QSqlDatabase& db, VyrnGaugeReadings* out, QString* err)
{
    // A failed read leaves the caller's list as it was, since its rows go here first.
    VyrnGaugeReadings rows;
    if (!vyrnReadGaugeQuery(db, vyrnSql(db, QStringLiteral(
                                        "SELECT step_key, reason_code, COUNT(DISTINCT file_pk), "
                                        "MIN(COALESCE(CAST({json_field(details_json, 'waitSince')} AS BIGINT), "
                                        "updated_at)) FROM task_security_processing WHERE status='waiting' "
                                        "AND {ilike(reason_code, 'waiting\\_for\\_%', '\\')} GROUP BY step_key, "
                                        "reason_code")),
                            2, true, &rows, err))
        return false;
    for (VyrnGaugeReading& row : rows) {
        // Only the wait vocabulary becomes a label; anything else the column may hold is counted as "other".
        if (!isFileWaitCode(row.b))
            row.b = QStringLiteral("other");
        // A stored start below zero is reported as 0.
        if (row.since < 0)
            row.since = 0;
        out->push_back(std::move(row));
    }
    return true;
}
