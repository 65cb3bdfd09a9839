/*
 * Constructs the service, falling back to real volume measurement and the system clock where the
 * platform supplies none.
 */
#include "storage/vyrn_storage_control.h"

#include <QDateTime>

VyrnStorageControlService::VyrnStorageControlService(const VyrnConfig& config, const QSqlDatabase& db)
    : VyrnStorageControlService(config, db, StorageControlPlatform{}) {}

VyrnStorageControlService::VyrnStorageControlService(const VyrnConfig& config, const QSqlDatabase& db,
                                                     StorageControlPlatform platform)
    : config(config), db(db), platform(std::move(platform)) {
    // Without this-> the name would mean the parameter, which has already been moved from.
    if (!this->platform.measure)
        this->platform.measure = measureVolume;
}

// Unlike measure, an empty clock stays empty and is bypassed on each call.
qint64 VyrnStorageControlService::now() const {
    return platform.now ? platform.now() : QDateTime::currentSecsSinceEpoch();
}
