#include "upload/vyrn_storage_copy_probe.h"

#include "core/vyrn_config.h"
#include "core/vyrn_error_kit.h"
#include "upload/vyrn_upload_internal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

bool copyFileContents(const QString& sourcePath, const QString& destinationPath, QString* err, bool durable) {
    QFile::remove(destinationPath);

    const int source = ::open(QFile::encodeName(sourcePath).constData(), O_RDONLY | O_CLOEXEC);
    if (source < 0) {
        setErr(err, QStringLiteral("copy_open_src_failed:%1").arg(sourcePath));
        return false;
    }
    upload_detail::AtomicOutput destination(destinationPath);
    if (!destination.open()) {
        ::close(source);
        setErr(err, QStringLiteral("copy_open_dst_failed:%1").arg(destinationPath));
        return false;
    }
    QByteArray buffer;
    const upload_detail::CopyFailure failure = upload_detail::appendFileContents(source, destination.fd(), &buffer);
    ::close(source);
    if (failure != upload_detail::CopyFailure::None) {
        destination.cancel();
        setErr(err, failure == upload_detail::CopyFailure::Read
                        ? QStringLiteral("copy_read_failed:%1").arg(sourcePath)
                        : QStringLiteral("copy_write_failed:%1").arg(destinationPath));
        return false;
    }
    if (!destination.commit(durable)) {
        setErr(err, QStringLiteral("copy_commit_failed:%1").arg(destinationPath));
        return false;
    }
    if (err)
        err->clear();
    return true;
}

bool probeStorageCopySupport(const VyrnConfig& config, QString* err) {
    const QString dataRoot = config.dataRoot;
    if (!QFileInfo(dataRoot).isDir() && (dataRoot.isEmpty() || !QDir().mkpath(dataRoot))) {
        setErr(err, QStringLiteral("data_root_create_failed:%1").arg(dataRoot));
        return false;
    }

    const QString probeDir = QDir(dataRoot).filePath(QStringLiteral(".reflink_probe"));
    if (!QDir().mkpath(probeDir)) {
        setErr(err, QStringLiteral("reflink_probe_dir_failed:%1").arg(probeDir));
        return false;
    }

    const QString srcPath = QDir(probeDir).filePath(QStringLiteral("src"));
    const QString dstPath = QDir(probeDir).filePath(QStringLiteral("dst"));
    {
        // A source that silently stayed empty (full disk) would let an empty copy pass the probe,
        // so an incomplete write counts as a source failure.
        QFile src(srcPath);
        if (!src.open(QIODevice::WriteOnly | QIODevice::Truncate) || src.write("probe", 5) != 5 ||
            !src.flush()) {
            src.close();
            QDir(probeDir).removeRecursively();
            setErr(err, QStringLiteral("reflink_probe_src_failed:%1").arg(srcPath));
            return false;
        }
        src.close();
    }

    QString copyErr;
    const bool copied = copyFileContents(srcPath, dstPath, &copyErr);
    QDir(probeDir).removeRecursively();
    if (!copied) {
        setErr(err, copyErr.isEmpty() ? QStringLiteral("storage_copy_not_supported") : copyErr);
        return false;
    }
    return true;
}
