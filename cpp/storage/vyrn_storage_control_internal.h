// Shared by the volume state and the recovery pass: the process-wide metadata status and the reads of the
// reserve files.
#pragma once

#include <QString>
#include <QStringList>

struct VyrnConfig;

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
