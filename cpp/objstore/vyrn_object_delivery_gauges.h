// The object-storage deliveries' gauge for the metrics sampler, read from object_delivery_job. Reads only.
#pragma once

#include "core/vyrn_gauge_reading.h"

// Delivery jobs by state (a), each with the kind "job" (b).
bool readObjectDeliveryGauges(const QSqlDatabase& db, VyrnGaugeReadings* out, QString* err);
