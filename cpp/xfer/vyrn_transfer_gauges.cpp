#include "xfer/vyrn_transfer_gauges.h"

#include <QHash>

namespace {

// A worker state as a label: a short word of lower-case letters and underscores, else "other".
QString transferStateLabel(const QString& state)
{
    if (state.isEmpty() || state.size() > 40)
        return QStringLiteral("other");
    for (const QChar c : state) {
        if (!((c >= QLatin1Char('a') && c <= QLatin1Char('z')) || c == QLatin1Char('_')))
            return QStringLiteral("other");
    }
    return state;
}

}  // namespace

bool readTransferGauges(const QSqlDatabase& db, VyrnGaugeReadings* out, QString* err)
{
    // The task row of each transfer (its files have rows of their own).
    VyrnGaugeReadings rows;
    if (!vyrnReadGaugeQuery(db, QStringLiteral("SELECT COALESCE(d.worker_state,''), COUNT(*) FROM xfer_diagnostic d "
                                               "JOIN task t ON t.id=d.task_pk WHERE d.file_pk IS NULL AND "
                                               "t.status NOT IN ('F','C') GROUP BY 1"),
                            1, false, &rows, err))
        return false;
    QHash<QString, double> byState;
    for (const VyrnGaugeReading& row : rows)
        byState[transferStateLabel(row.a)] += row.value;
    for (auto it = byState.cbegin(); it != byState.cend(); ++it)
        out->push_back(VyrnGaugeReading{it.key(), QString(), it.value(), 0});
    return true;
}
