// The task area's gauges for the metrics sampler, read from task (and, for a transfer between two attempts, the
// transfer diagnostics of its task). Reads only.
#pragma once

#include "core/vyrn_gauge_reading.h"

struct VyrnTaskGauges {
    // The task-level waits: "waiting_for_approval" (an approval still pending, since it was asked for) and
    // "waiting_for_peer" (a transfer to a peer between two attempts, since its last failed one), one row each.
    VyrnGaugeReadings waits;
    // Tasks by status code (a) and destination type (b).
    VyrnGaugeReadings byStatus;
};

// Both sets; a set whose query failed stays empty and the call answers false with *err, the other set is read.
bool readTaskGauges(const QSqlDatabase& db, VyrnTaskGauges* out, QString* err);
