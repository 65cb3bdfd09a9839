/*
 * Counts the delivery jobs per status in one grouped query; a status without jobs yields no row.
 */
#include "objstore/vyrn_object_delivery_gauges.h"

bool readObjectDeliveryGauges(const QSqlDatabase& db, VyrnGaugeReadings* out, QString* err)
{
    return vyrnReadGaugeQuery(db, QStringLiteral("SELECT status, 'job', COUNT(*) FROM object_delivery_job GROUP BY 1"),
                              2, false, out, err);
}
