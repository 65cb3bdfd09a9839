// The security steps' gauges for the metrics sampler: the files whose processing waits, read from
// task_security_processing. Reads only.
#pragma once

#include "core/vyrn_gauge_reading.h"

// The waiting files by stage (a) and wait reason (b; a code outside the wait vocabulary reads "other"), with the
// start of the oldest wait. Several rows may share a label pair.
bool readFileWaitGauges(const QSqlDatabase& db, VyrnGaugeReadings* out, QString* err);
