#include "library/vyrn_library_content.h"

#include "core/vyrn_config.h"
#include "security/vyrn_antivirus.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>

#include <sys/stat.h>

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

QString libraryContentFilePath(const VyrnConfig& config, const QString& storageKey, bool* regularFile)
{
    if (regularFile)
        *regularFile = false;
    if (storageKey.isEmpty() || config.dataRoot.isEmpty())
        return {};
    // The data root's canonical form, resolved once per thread and root (the root does not move while the server
    // runs; a root not there yet is resolved again next time).
    thread_local QString rootKey;
    thread_local QString rootCanonical;
    thread_local QByteArray rootCanonicalBytes;
    if (rootKey != config.dataRoot || rootCanonical.isEmpty()) {
        rootKey = config.dataRoot;
        rootCanonical = QFileInfo(config.dataRoot).canonicalFilePath();
        rootCanonicalBytes = QFile::encodeName(rootCanonical);
    }
    const QString root = rootCanonical;
    if (root.isEmpty())
        return {};
    const QString inside = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    const QString joined = QDir(config.dataRoot).filePath(storageKey);

    // Below the canonical root, a clean path (no "." or ".." parts) none of whose parts is a link is its own
    // canonical form: one lstat per part below the root answers it, where resolving walks every part of the path.
    if (joined.startsWith(inside) && rootCanonicalBytes.size() > 1 && QDir::cleanPath(joined) == joined) {
        QByteArray bytes = QFile::encodeName(joined);
        char* p = bytes.data();
        bool linked = false;
        for (qsizetype i = rootCanonicalBytes.size() + 1; i <= bytes.size() && !linked; ++i) {
            if (i < bytes.size() && p[i] != '/')
                continue;
            const char saved = p[i];
            p[i] = '\0';
            struct stat st;
            const bool found = ::lstat(p, &st) == 0;
            p[i] = saved;
            if (!found)
                return {};
            linked = S_ISLNK(st.st_mode);
            if (i == bytes.size() && regularFile)
                *regularFile = S_ISREG(st.st_mode);
        }
        if (!linked)
            return joined;
        if (regularFile)
            *regularFile = false;
    }

    const QString path = QFileInfo(joined).canonicalFilePath();
    if (path.isEmpty())
        return {};
    if (!path.startsWith(inside))
        return {};
    if (regularFile)
        *regularFile = QFileInfo(path).isFile();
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
    bool allowed = false;
    if (seam) {
        allowed = seam(tenantId, fileId, &checkErr, &checkStatus, &evidence);
    } else {
        // The allowed case, the one every download takes, needs no evidence; a refusal reads the record again with
        // it, and that answer stands.
        VyrnAntivirusService antivirus(config, db);
        allowed = antivirus.checkLibraryFileScanAllowed(tenantId, fileId, &checkErr, &checkStatus);
        if (!allowed) {
            checkErr.clear();
            checkStatus = 200;
            allowed = antivirus.checkLibraryFileScanAllowed(tenantId, fileId, &checkErr, &checkStatus, &evidence);
        }
    }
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
