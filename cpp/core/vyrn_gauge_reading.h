// What an area reports for the metrics sampler's query gauges: labelled counts read from its own tables, each query
// function named for what it counts and kept beside the tables it reads. The sampler owns the gauges; an area never
// sees them.
#pragma once

#include <QSqlDatabase>
#include <QString>

#include <vector>

// One labelled count: up to two label values and the value; `since` is when the oldest thing counted began waiting
// (-1 when the query gave no time, 0 where the count says nothing of that).
struct VyrnGaugeReading {
    QString a;
    QString b;
    double value = 0;
    qint64 since = 0;
};
using VyrnGaugeReadings = std::vector<VyrnGaugeReading>;

// Runs one read-only gauge query; its first columns are the labels (`labels` of them, 0 to 2), then the value,
// then with `withSince` the start of the oldest wait. False with *err "metrics_sample_failed:<db text>" when it
// cannot run; the rows read are appended to *out.
bool vyrnReadGaugeQuery(const QSqlDatabase& db, const QString& sql, int labels, bool withSince,
                        VyrnGaugeReadings* out, QString* err);
