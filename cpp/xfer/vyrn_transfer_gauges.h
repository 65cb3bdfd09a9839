// The peer transfers' gauge for the metrics sampler, read from xfer_diagnostic and the task rows. Reads only.
#pragma once

#include "core/vyrn_gauge_reading.h"

// Transfers with a peer not yet done or cancelled by the state their worker last recorded (a), one row per state.
// The states are the workers' own fixed words; anything else the column may hold is counted as "other" so the
// label set stays bounded.
bool readTransferGauges(const QSqlDatabase& db, VyrnGaugeReadings* out, QString* err);
