// The backend job queue's gauges for the metrics sampler, read from backend_job. Reads only.
#pragma once

#include "core/vyrn_gauge_reading.h"

#include <optional>

struct VyrnJobGauges {
    VyrnGaugeReadings byKind;          // jobs by job type (a) and state (b)
    std::optional<double> claimsHeld;  // claims not yet expired at `now`; none when its query failed
};

// Both; a part whose query failed stays empty and the call answers false with *err, the other part is read.
bool readBackendJobGauges(const QSqlDatabase& db, qint64 now, VyrnJobGauges* out, QString* err);
