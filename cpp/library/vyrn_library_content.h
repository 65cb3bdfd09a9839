// Where a library file's stored content lies and whether the antivirus evidence lets it be shown or handed out.
// Shared by the preview and the library downloads. Reads antivirus evidence through VyrnAntivirusService and the
// file system below dataRoot; writes nothing.
#pragma once

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

#include <functional>

class QFile;
struct VyrnConfig;

// The canonical path of a stored library file: the storage key resolved against dataRoot (an absolute key is taken
// as it is). Empty when the key is empty, the file does not exist, or the canonical path does not lie inside the
// canonical dataRoot: keys come from peer nodes too, so a "../" or a foreign absolute path is never followed.
// *regularFile, when given, tells whether the path found is a regular file.
QString libraryContentFilePath(const VyrnConfig& config, const QString& storageKey, bool* regularFile = nullptr);

// The antivirus gate of a library file: true lets the caller go on (a clean or skipped scan, or a scan still
// unsettled while the file is not yet ready and stored); false refuses with the check's code ("virus_scan_error"
// when it gave none) and status, or "history_unscanned" (409) for a ready file whose scan could not read its
// content. Status and error outputs are untouched on true.
bool checkLibraryFileScanGate(const VyrnConfig& config, const QSqlDatabase& db, qint64 tenantId, const QString& fileId,
                              const QString& fileStatus, const QString& storageKey, QString* err, int* status);

// Tests: replaces the antivirus check behind the gate (same outputs as checkLibraryFileScanAllowed); empty
// restores it.
using VyrnLibraryScanCheck =
    std::function<bool(qint64 tenantId, const QString& fileId, QString* err, int* status, QJsonObject* evidence)>;
void setLibraryScanCheckForTesting(VyrnLibraryScanCheck check);

// Tests: replaces the read of the preview (at most maxBytes from the open file); empty restores it.
using VyrnPreviewRead = std::function<QByteArray(QFile& file, qint64 maxBytes)>;
void setPreviewReadForTesting(VyrnPreviewRead read);
QByteArray readPreviewBytes(QFile& file, qint64 maxBytes);
