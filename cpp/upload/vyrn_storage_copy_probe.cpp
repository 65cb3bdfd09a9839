#include "upload/vyrn_storage_copy_probe.h"

#include "core/vyrn_config.h"
#include "core/vyrn_error_kit.h"
#include "upload/vyrn_upload_internal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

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
    // Servers starting at once on one data root each probe in a folder of their own.
    return probeStorageCopySupport(config, QUuid::createUuid().toString(QUuid::Id128), err);
}

bool probeStorageCopySupport(const VyrnConfig& config, const QString& attempt, QString* err) {
    const QString dataRoot = config.dataRoot;
    if (!QFileInfo(dataRoot).isDir() && (dataRoot.isEmpty() || !QDir().mkpath(dataRoot))) {
        setErr(err, QStringLiteral("data_root_create_failed:%1").arg(dataRoot));
        return false;
    }

    const QString probeRoot = QDir(dataRoot).filePath(QStringLiteral(".reflink_probe"));
    const QString probeDir = QDir(probeRoot).filePath(attempt);
    // The attempt's folder goes whatever the probe gave; the shared one only once no other attempt is in it. The
    // files a probe of an earlier build left directly in it are nobody's.
    const auto cleanUp = [&] {
        QDir(probeDir).removeRecursively();
        for (const char* leftover : {"src", "dst"}) {
            const QString path = QDir(probeRoot).filePath(QLatin1String(leftover));
            if (QFileInfo(path).isFile())
                QFile::remove(path);
        }
        QDir().rmdir(probeRoot);
    };
    if (!QDir().mkpath(probeDir)) {
        cleanUp();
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
            cleanUp();
            setErr(err, QStringLiteral("reflink_probe_src_failed:%1").arg(srcPath));
            return false;
        }
        src.close();
    }

    QString copyErr;
    const bool copied = copyFileContents(srcPath, dstPath, &copyErr);
    cleanUp();
    if (!copied) {
        setErr(err, copyErr.isEmpty() ? QStringLiteral("storage_copy_not_supported") : copyErr);
        return false;
    }
    return true;
}
