/*
 * Holds back disk blocks and inodes on each volume in reserve files and hands them back in steps
 * when a volume runs short. runRecoveryPass first probes the metadata database and records the
 * outcome, then takes each distinct volume once: it measures, picks the targets, lets
 * adjustReserveFiles bring the files to them, and stores a fresh measurement. A failed adjustment
 * ends the pass at that volume, while a failed metadata probe is answered after the volumes have
 * had their turn.
 */
#include "storage/vyrn_storage_control.h"
#include "core/vyrn_error_kit.h"
#include "storage/vyrn_storage_control_internal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace storage_control_detail;

namespace {

constexpr qint64 kReserveReleaseStep = 268435456;  // handed back per pass while a volume stays below its line
constexpr int kInodeReleaseStep = 64;
// What "the allocation came out short" is reported as: the platform's disk-full error.
constexpr int kShortAllocationError = ENOSPC;

QString allocateFailed(int error) {
    return QStringLiteral("recovery_reserve_allocate_failed:%1").arg(error);
}

// Sets the allocation of the open file to exactly `bytes` without writing its content.
int allocate(int fd, qint64 bytes) {
    if (bytes <= 0)
        return 0;
    // FALLOC_FL_KEEP_SIZE takes the blocks without moving the end of file. Only a file system or
    // kernel lacking the call goes on to the fallback; another error, such as a full disk, is
    // returned at once.
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, bytes) == 0)
        return 0;
    if (errno != EOPNOTSUPP && errno != ENOSYS)
        return errno;
    // posix_fallocate returns its error number instead of setting errno, and it can extend the
    // file.
    const int rc = ::posix_fallocate(fd, 0, bytes);
    return rc;
}

}  // namespace

// Brings both reserves to the given targets, growing or shrinking; negative targets count as 0.
// The byte reserve is settled first, so a failure there leaves the inode files untouched, while an
// inode failure leaves the byte reserve already changed.
bool VyrnStorageControlService::adjustReserveFiles(const VolumeState& volume, qint64 targetBytes, int targetInodes,
                                                   QString* err) {
    const qint64 bytes = qMax<qint64>(targetBytes, 0);
    const int inodes = qMax(targetInodes, 0);

    const QString path = recoveryReservePath(volume);
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        setErr(err, QStringLiteral("recovery_reserve_dir_create_failed"));
        return false;
    }
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        setErr(err, QStringLiteral("recovery_reserve_open_failed:%1").arg(errno));
        return false;
    }
    // The error number is passed by value before the file is closed, so close cannot change what
    // is reported.
    auto failClosed = [&](int error) {
        ::close(fd);
        setErr(err, allocateFailed(error));
        return false;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return failClosed(errno);
    const qint64 endOfFile = st.st_size;
    // A shrinking file is cut before the allocation and a growing one is extended after it, so the
    // size does not run ahead of the blocks when space is short. From 1073741824 bytes, one
    // release step cuts it to 805306368.
    if (bytes < endOfFile && ::ftruncate(fd, bytes) != 0)
        return failClosed(errno);
    if (const int rc = allocate(fd, bytes); rc != 0)
        return failClosed(rc);
    if (bytes >= endOfFile && ::ftruncate(fd, bytes) != 0)
        return failClosed(errno);
    if (::fsync(fd) != 0)
        return failClosed(errno);
    if (::fstat(fd, &st) != 0)
        return failClosed(errno);
    // st_blocks counts units of 512 bytes: a reserve of 268435456 bytes needs at least 524288 of
    // them. A sparse file has the right size but fails here, as it would free no room when
    // released.
    if (st.st_size != bytes || static_cast<qint64>(st.st_blocks) * 512 < bytes)
        return failClosed(kShortAllocationError);
    ::close(fd);

    const QString dir = inodeReserveDir(volume);
    if (!QDir().mkpath(dir)) {
        setErr(err, QStringLiteral("inode_reserve_dir_create_failed"));
        return false;
    }
    QStringList names = inodeReserveFiles(dir);
    qsizetype count = names.size();
    // The names are sorted, so the highest numbers go first and a run counted from zero stays
    // without gaps. Going from 70 files to 6 removes 000069 down to 000006, and later growth
    // starts again at 000006.
    while (count > inodes) {
        if (::unlink(QFile::encodeName(QDir(dir).filePath(names.takeLast())).constData()) != 0) {
            setErr(err, QStringLiteral("inode_reserve_release_failed"));
            return false;
        }
        --count;
    }
    while (count < inodes) {
        const QString name = QStringLiteral("inode-%1").arg(count, 6, 10, QLatin1Char('0'));
        const int created = ::open(QFile::encodeName(QDir(dir).filePath(name)).constData(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (created < 0) {
            setErr(err, QStringLiteral("inode_reserve_allocate_failed"));
            return false;
        }
        ::close(created);
        ++count;
    }
    return true;
}

bool VyrnStorageControlService::probeMetadata(QString* status) {
    if (!db.isValid() || !db.isOpen()) {
        *status = QStringLiteral("storage_metadata_unavailable");
        return false;
    }
    // On PostgreSQL the probe is the read alone: the server keeps its own log, and its room is its own concern.
    const bool postgresql = config.database.isPostgresql();
    QSqlQuery control(db);
    if (!control.exec(postgresql ? QStringLiteral("BEGIN") : QStringLiteral("BEGIN DEFERRED"))) {
        *status = QStringLiteral("storage_metadata_probe_begin_failed:%1").arg(control.lastError().text());
        return false;
    }
    {
        // The inner block destroys the read query before COMMIT, so that no open SELECT keeps its
        // snapshot while the checkpoint runs. An empty schema_version fails the probe just as a
        // failed query does.
        QSqlQuery read(db);
        if (!read.exec(QStringLiteral("SELECT 1 FROM schema_version LIMIT 1")) || !read.next()) {
            const QString text = read.lastError().text();
            read.finish();
            control.exec(QStringLiteral("ROLLBACK"));
            *status = QStringLiteral("storage_metadata_probe_read_failed:%1").arg(text);
            return false;
        }
    }
    if (!control.exec(QStringLiteral("COMMIT"))) {
        const QString text = control.lastError().text();
        control.exec(QStringLiteral("ROLLBACK"));
        *status = QStringLiteral("storage_metadata_probe_commit_failed:%1").arg(text);
        return false;
    }
    if (postgresql)
        return true;
    QSqlQuery checkpoint(db);
    if (!checkpoint.exec(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)")) || !checkpoint.next()) {
        *status = QStringLiteral("storage_metadata_checkpoint_failed:%1").arg(checkpoint.lastError().text());
        return false;
    }
    const qint64 busy = checkpoint.value(0).toLongLong();
    const qint64 logFrames = checkpoint.value(1).toLongLong();
    const qint64 checkpointed = checkpoint.value(2).toLongLong();
    // The probe passes when the whole log has been copied back: 120 frames with 120 checkpointed
    // pass, 120 with 100 do not. Outside WAL mode SQLite reports -1 for both counts, which passes.
    if (busy != 0 || checkpointed < logFrames) {
        *status = QStringLiteral("storage_metadata_checkpoint_busy");
        return false;
    }
    return true;
}

bool VyrnStorageControlService::runRecoveryPass(QString* err) {
    // The metadata probe runs even with the reserves switched off: only its empty status lets a volume that a
    // failure report put into recovery leave it again.
    QString status;
    const bool metadataOk = probeMetadata(&status);
    if (!metadataOk && status.isEmpty())
        status = QStringLiteral("storage_metadata_unavailable");
    recordMetadataStatus(configurationKey(config), metadataOk ? QString() : status);
    if (!config.storage.recoveryReserveEnabled)
        return true;

    QSet<QString> handled;
    for (const QString& role : {QStringLiteral("data"), QStringLiteral("database"), QStringLiteral("archive"),
                                QStringLiteral("system")}) {
        VolumeState v = probeVolume(role);
        // Roles can share a volume; it is handled under the first role that reaches it, so its
        // reserve is not released twice in one pass.
        if (v.volumeKey.isEmpty() || handled.contains(v.volumeKey))
            continue;
        handled.insert(v.volumeKey);
        if (v.state == QLatin1String("write_blocked")) {
            reportSpaceFailure(role, v.inodesAvailable == 0 ? QStringLiteral("storage_inode_space_insufficient")
                                                            : QStringLiteral("source_storage_space_insufficient"));
            // The report can put the volume into recovery, so the state is read again before the
            // targets are chosen.
            v = probeVolume(role);
        }
        qint64 bytes = v.reserveTargetBytes;
        int inodes = v.reserveTargetInodes;
        // Bytes and inodes are released independently, one step per pass: 536870912 reserved bytes
        // become 268435456 and then 0, and 200 inode files become 136. A resource that is not
        // short keeps its full target, so its reserve is filled up again.
        if (v.state == QLatin1String("recovery_only")) {
            if (v.bytesAvailable <= v.recoveryLineBytes)
                bytes = qMax<qint64>(v.reserveAllocatedBytes - kReserveReleaseStep, 0);
            if (v.inodesAvailable >= 0 && v.inodesAvailable <= v.reserveTargetInodes)
                inodes = qMax(v.reserveAllocatedInodes - kInodeReleaseStep, 0);
        }
        if (!adjustReserveFiles(v, bytes, inodes, err)) {
            reportSpaceFailure(role, QStringLiteral("source_storage_space_insufficient"));
            return false;
        }
        QString persistErr;
        if (!persistVolumeState(probeVolume(role), err ? &persistErr : nullptr) && err) {
            *err = persistErr;
            return false;
        }
    }
    if (!metadataOk) {
        if (err && err->isEmpty())
            *err = status;
        return false;
    }
    return true;
}
