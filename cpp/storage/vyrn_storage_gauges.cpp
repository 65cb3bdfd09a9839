/*
 * Fills the storage gauges from two grouped queries, one over the measured volume states and one
 * over the active reservations. A failure of the first is noted and the second still runs.
 */
#include "storage/vyrn_storage_gauges.h"

#include <QSqlError>
#include <QSqlQuery>

bool readStorageGauges(const QSqlDatabase& db, VyrnStorageGauges* out, QString* err)
{
    bool ok = true;
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (q.exec(QStringLiteral("SELECT volume_role, MAX(CASE WHEN state='write_blocked' THEN 1 ELSE 0 END), MAX(stop_line_bytes) "
                              "FROM storage_volume_state GROUP BY volume_role"))) {
        while (q.next())
            out->volumes.push_back(VyrnVolumeGauge{q.value(0).toString(), q.value(1).toInt() != 0,
                                                   q.value(2).toDouble()});
    } else {
        if (err)
            *err = QStringLiteral("metrics_sample_failed:%1").arg(q.lastError().text());
        ok = false;
    }
    // The call stands left of && so that it runs even when ok is already false.
    ok = vyrnReadGaugeQuery(db, QStringLiteral("SELECT volume_role, COUNT(*) FROM storage_reservation "
                                               "WHERE state='active' GROUP BY volume_role"),
                            1, false, &out->reservations, err) && ok;
    return ok;
}
