/*
 * Runs a gauge query and appends a reading per row, finding each column by its position after the
 * labels.
 */
#include "core/vyrn_gauge_reading.h"

#include <QSqlError>
#include <QSqlQuery>

bool vyrnReadGaugeQuery(const QSqlDatabase& db, const QString& sql, int labels, bool withSince,
                        VyrnGaugeReadings* out, QString* err)
{
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (!q.exec(sql)) {
        if (err)
            *err = QStringLiteral("metrics_sample_failed:%1").arg(q.lastError().text());
        return false;
    }
    while (q.next()) {
        VyrnGaugeReading reading;
        if (labels > 0)
            reading.a = q.value(0).toString();
        if (labels > 1)
            reading.b = q.value(1).toString();
        // The label count doubles as the value's index: with one label, column 0 is the label,
        // column 1 the value and column 2 the start of the wait.
        reading.value = q.value(labels).toDouble();
        if (withSince)
            reading.since = q.value(labels + 1).isNull() ? -1 : q.value(labels + 1).toLongLong();
        out->push_back(std::move(reading));
    }
    return true;
}
