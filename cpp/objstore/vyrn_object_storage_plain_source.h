// Where a delivery reads the plain content of a task file from: the task road's download preparation (which may
// queue the decrypt job of an encrypted file and answers whether a plain copy is there now). The task road stands
// above object storage, so start-up installs the source; a delivery without one waits and logs.
#pragma once

#include <QSqlDatabase>
#include <QString>

#include <functional>

struct VyrnConfig;

// What the preparation answered about one task file.
struct VyrnDeliveryPlainFile {
    bool ready = false;
    bool retryable = false;
    bool terminal = false;
    bool needsPreparation = false;  // stored encrypted: the plain copy is a prepared one, leased until delivered
    QString reasonCode;
    QString plainPath;
    QString contentVersion;
};

// Whether the file can be delivered now (allowing a retry of a failed preparation); false only for an error, with
// `out` as far as the preparation got.
using VyrnDeliveryPlainSource =
    std::function<bool(const VyrnConfig& config, const QSqlDatabase& db, qint64 filePk, const QString& srcNode,
                       qint64 tenantId, const QString& corpId, const QString& taskId, const QString& fileId,
                       VyrnDeliveryPlainFile* out, QString* err)>;

// Installed once at start-up (and by the tests that deliver); empty uninstalls.
void installDeliveryPlainSource(VyrnDeliveryPlainSource source);
// The installed source's answer; without one false with "object_storage_plain_source_not_installed", logged.
bool prepareDeliveryPlainFile(const VyrnConfig& config, const QSqlDatabase& db, qint64 filePk, const QString& srcNode,
                              qint64 tenantId, const QString& corpId, const QString& taskId, const QString& fileId,
                              VyrnDeliveryPlainFile* out, QString* err);
