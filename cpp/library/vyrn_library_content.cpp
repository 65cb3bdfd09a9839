#include "library/vyrn_library_content.h"

#include "core/vyrn_config.h"
#include "security/vyrn_antivirus.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>

namespace
{

QMutex seamMutex;

VyrnLibraryScanCheck& scanCheckSeam()
{
    static VyrnLibraryScanCheck check;
    return check;
}

VyrnPreviewRead& previewReadSeam()
{
    static VyrnPreviewRead read;
    return read;
}

}  // namespace

void setLibraryScanCheckForTesting(VyrnLibraryScanCheck check)
{
    QMutexLocker lock(&seamMutex);
    scanCheckSeam() = std::move(check);
}

void setPreviewReadForTesting(VyrnPreviewRead read)
{
    QMutexLocker lock(&seamMutex);
    previewReadSeam() = std::move(read);
}

QByteArray readPreviewBytes(QFile& file, qint64 maxBytes)
{
    VyrnPreviewRead read;
    {
        QMutexLocker lock(&seamMutex);
        read = previewReadSeam();
    }
    return read ? read(file, maxBytes) : file.read(maxBytes);
}

QString libraryContentFilePath(const VyrnConfig& config, const QString& storageKey)
{
    if (storageKey.isEmpty() || config.dataRoot.isEmpty())
        return {};
    // The data root's canonical form, resolved once per thread and root (the root does not move while the server
    // runs; a root not there yet is resolved again next time).
    thread_local QString rootKey;
    thread_local QString rootCanonical;
    if (rootKey != config.dataRoot || rootCanonical.isEmpty()) {
        rootKey = config.dataRoot;
        rootCanonical = QFileInfo(config.dataRoot).canonicalFilePath();
    }
    const QString root = rootCanonical;
    if (root.isEmpty())
        return {};
    const QString path = QFileInfo(QDir(config.dataRoot).filePath(storageKey)).canonicalFilePath();
    if (path.isEmpty())
        return {};
    const QString inside = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    if (!path.startsWith(inside))
        return {};
    return path;
}

bool checkLibraryFileScanGate(const VyrnConfig& config, const QSqlDatabase& db, qint64 tenantId, const QString& fileId,
                              const QString& fileStatus, const QString& storageKey, QString* err, int* status)
{
    VyrnLibraryScanCheck seam;
    {
        QMutexLocker lock(&seamMutex);
        seam = scanCheckSeam();
    }
    QString checkErr;
    int checkStatus = 200;
    QJsonObject evidence;
    const bool allowed = seam ? seam(tenantId, fileId, &checkErr, &checkStatus, &evidence)
                              : VyrnAntivirusService(config, db)
                                    .checkLibraryFileScanAllowed(tenantId, fileId, &checkErr, &checkStatus, &evidence);
    if (allowed)
        return true;

    const bool readyAndStored = fileStatus == QLatin1String("ready") && !storageKey.isEmpty();
    const bool preScanUnreadable = evidence.value(QStringLiteral("reasonCode")).toString() ==
                                   QLatin1String("virus_scan_pre_scan_content_unavailable");
    if (evidence.isEmpty() || isScanEvidenceSettled(evidence) || (readyAndStored && !preScanUnreadable)) {
        if (err)
            *err = checkErr.isEmpty() ? QStringLiteral("virus_scan_error") : checkErr;
        if (status)
            *status = checkStatus;
        return false;
    }
    if (readyAndStored) {
        if (err)
            *err = QStringLiteral("history_unscanned");
        if (status)
            *status = 409;
        return false;
    }
    // Unsettled while the file is not ready and stored: the scan is deferred and the caller decides by the file's
    // own state.
    return true;
}
