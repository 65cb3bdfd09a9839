// Shared by the volume state and the recovery pass: the process-wide metadata status and the reads of the
// reserve files.
#pragma once

#include "storage/vyrn_storage_control.h"

#include <QHash>
#include <QString>
#include <QStringList>

namespace storage_control_detail {

// The key of both process-wide tables: the absolute path of the configuration file.
QString configurationKey(const VyrnConfig& config);
// Records the last metadata status of the configuration (empty: the last metadata probe succeeded).
void recordMetadataStatus(const QString& configKey, const QString& status);
// End of file of the recovery reserve file; 0 when absent.
qint64 reserveFileSize(const QString& path);
// The regular files named "inode-*" in the directory, sorted by name.
QStringList inodeReserveFiles(const QString& dir);
int inodeReserveFileCount(const QString& dir);

}  // namespace storage_control_detail

// Within one call every distinct path is looked up and measured once; nothing is kept between calls, so each
// call sees the file system as it is.
struct VyrnStorageControlService::MeasureMemo {
    const StorageControlPlatform& platform;
    QHash<QString, QString> nearest;
    QHash<QString, VolumeMeasurement> measured;

    QString nearestOf(const QString& path) {
        auto it = nearest.constFind(path);
        if (it == nearest.constEnd())
            it = nearest.insert(path, nearestExistingPath(path));
        return *it;
    }
    VolumeMeasurement measure(const QString& existingPath) {
        auto it = measured.constFind(existingPath);
        if (it == measured.constEnd())
            it = measured.insert(existingPath, platform.measure(existingPath));
        return *it;
    }
};

