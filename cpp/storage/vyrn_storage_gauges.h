// The storage control's gauges for the metrics sampler: the volume states it last measured
// (storage_volume_state) and the reservations still held (storage_reservation). Reads only.
#pragma once

#include "core/vyrn_gauge_reading.h"

struct VyrnVolumeGauge {
    QString role;
    bool writeBlocked = false;
    double stopLineBytes = 0;
};

struct VyrnStorageGauges {
    std::vector<VyrnVolumeGauge> volumes;  // one per volume role measured
    VyrnGaugeReadings reservations;        // active reservations by volume role (a)
};

// Both; a part whose query failed stays empty and the call answers false with *err, the other part is read.
bool readStorageGauges(const QSqlDatabase& db, VyrnStorageGauges* out, QString* err);
