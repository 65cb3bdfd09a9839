// The recovery minute of the storage volumes, for the scheduler of the recovery pass. A volume in recovery that has
// stayed above its recovery line (with its reserve in place) for storage.recoveryHoldSeconds (a minute unless set)
// takes writes again at the next probe that finds the database healthy, and the recovery pass is that probe. Reads the process's volume
// control table only: no file, no row, no measurement.
#pragma once

#include <QtGlobal>

#include <functional>

struct VyrnConfig;

// The second (of the storage control's clock, seconds since the epoch) from which the earliest volume of `config`
// that counts its minute above the recovery line has counted it out, so that a recovery pass then lets it leave
// recovery; 0 when no volume of `config` is counting one (none in recovery, or each still at or below its line).
qint64 storageRecoveryMinuteEndsAt(const VyrnConfig& config);

// Called on the probing thread, outside the storage control's locks, when a volume of any configuration in recovery
// starts counting its minute above the recovery line, with the second that minute ends; the recovery pass's
// scheduler runs a pass then. Empty (the default) calls nothing.
void setStorageRecoveryMinuteHandler(std::function<void(qint64 endsAt)> handler);
