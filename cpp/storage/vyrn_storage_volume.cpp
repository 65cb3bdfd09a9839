#include "storage/vyrn_storage_volume.h"

#include "storage/vyrn_mount_table.h"
#include "storage/vyrn_storage_control.h"
#include "storage/vyrn_storage_control_internal.h"

#include "core/vyrn_error_kit.h"
#include "core/vyrn_finalize_wake.h"
#include "core/vyrn_save_file.h"
#include "db/vyrn_db_statement.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QSaveFile>
#include <QSet>
#include <QSqlError>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace {

constexpr qint64 kGiB = 1073741824;
constexpr qint64 kMiB = 1048576;
constexpr qint64 kMax = std::numeric_limits<qint64>::max();

// The order counts: placeVolume() walks it and takes the first role found on a volume for the
// control directory, unless the system role has its own.
const QStringList& allRoles() {
    static const QStringList roles{QStringLiteral("data"), QStringLiteral("database"), QStringLiteral("archive"),
                                   QStringLiteral("system")};
    return roles;
}

const QString kUnavailable = QStringLiteral("unavailable");
const QString kRecoveryOnly = QStringLiteral("recovery_only");
const QString kWriteBlocked = QStringLiteral("write_blocked");
const QString kMetadataUnavailable = QStringLiteral("storage_metadata_unavailable");

// What the node's state file last said of a volume, as far as the recovery hold goes. The epoch names one entry
// into recovery: whoever puts a volume into recovery writes a new one, higher than any the file held, so that a
// record is known for newer or older than the one a server is holding.
struct SharedHold {
    qint64 epoch = 0;
    QString state;
    qint64 stateSince = 0;
    qint64 aboveRecoverySince = 0;
    bool operator==(const SharedHold& o) const {
        return epoch == o.epoch && state == o.state && stateSince == o.stateSince &&
               aboveRecoverySince == o.aboveRecoverySince;
    }
};

SharedHold sharedHoldOf(const QJsonObject& stored) {
    SharedHold h;
    h.epoch = stored.value(QStringLiteral("recoveryEpoch")).toInteger(0);
    h.state = stored.value(QStringLiteral("state")).toString();
    h.stateSince = stored.value(QStringLiteral("stateSince")).toInteger(0);
    h.aboveRecoverySince = stored.value(QStringLiteral("aboveRecoverySince")).toInteger(0);
    return h;
}

struct VolumeControlEntry {
    bool initialised = false;
    bool stateFileOk = true;
    bool recoveryOnly = false;
    bool metadataOk = true;
    qint64 stateSince = 0;
    qint64 aboveRecoverySince = 0;
    QString state = kUnavailable;
    // Why the volume is in recovery: held until the database takes writes again (a database write refused, or the
    // metadata status that a report puts on every volume), and whether the volume itself was seen at or below its stop
    // line since. Only a hold with no shortage of the volume's own ends as soon as a pass finds the database healthy;
    // any other keeps the minute above the recovery line.
    bool byDatabase = false;
    bool ownShortage = false;
    // The entry into recovery of the node's state file this process holds (or last held), and the record as this
    // process last read or wrote it: only a record changed since then is another server's word.
    qint64 recoveryEpoch = 0;
    SharedHold seen;
    // This process put the volume into recovery for a shortage of its own (a hold only until the database takes
    // writes again is every server's own: they share the database) and the state file does not say so yet: the
    // volume cannot leave recovery on its hold before every server of the node can see it was in it.
    bool entryUnshared = false;
};

// The state file as last read, kept while its identity, size and change time stay the same.
struct StateFileCopy {
    bool known = false;
    QByteArray signature;
    bool exists = false;
    bool readable = true;
    QJsonObject volumes;
};

// Lives for the whole process and is never pruned: one entry per configuration file and volume. Lock order:
// stateFileMutex, then controlMutex.
struct ControlTables {
    QMutex stateFileMutex;
    QMutex controlMutex;
    QHash<QString, VolumeControlEntry> entries;
    QHash<QString, QString> metadataStatus;
    QHash<QString, StateFileCopy> stateFiles;  // by path; under stateFileMutex
};

ControlTables& tables() {
    static ControlTables t;
    return t;
}

// p per `per` of total, rounded up, without overflow.
qint64 fractionUp(qint64 total, qint64 p, qint64 per) {
    if (total <= 0)
        return 0;
    // Whole parts and remainder are multiplied apart, so p * total is never formed. For 5 per 100
    // of 1050: 5 * 10 = 50, plus (5 * 50 + 99) / 100 = 3, gives 53 for an exact 52.5.
    return p * (total / per) + (p * (total % per) + per - 1) / per;
}

bool isDataLike(const QString& role) {
    return role == QLatin1String("data") || role == QLatin1String("archive");
}

qint64 roleStopLine(const StorageConfig& storage, const QString& role, qint64 total) {
    const qint64 setting = isDataLike(role) ? storage.dataStopLineBytes : storage.systemStopLineBytes;
    // A configured line replaces the computed one outright, even when it is lower.
    if (setting > 0)
        return setting;
    // On 100 GiB a data role gets 10 GiB, since 5 percent is only 5; on 1000 GiB it gets 50 GiB.
    return qMax(isDataLike(role) ? 10 * kGiB : 5 * kGiB, fractionUp(total, 5, 100));
}

qint64 roleReserveTarget(const StorageConfig& storage, const QString& role, qint64 total) {
    if (storage.recoveryReserveBytes > 0)
        return storage.recoveryReserveBytes;
    // On 200 GiB a data role reserves 1 percent, 2 GiB, and a system role half a percent, 1 GiB;
    // the bounds take over on small and large volumes.
    if (isDataLike(role))
        return qBound(kGiB, fractionUp(total, 1, 100), 8 * kGiB);
    return qBound(512 * kMiB, fractionUp(total, 5, 1000), 2 * kGiB);
}

QString keyOf(const VolumeMeasurement& m) {
    // Both parts are needed: a name such as "tmpfs" repeats across mounts, and only the mount root
    // tells them apart.
    return m.deviceId + QLatin1Char('|') + m.mountRoot;
}

QVariant nullableInt(qint64 value, bool isNull) {
    // The typed null makes the column NULL instead of storing a marker such as -1.
    return isNull ? QVariant(QMetaType::fromType<qint64>()) : QVariant(value);
}

}  // namespace

namespace storage_control_detail {

QString configurationKey(const VyrnConfig& config) {
    // The absolute path gives a relative and an absolute spelling of the same file one key.
    return config.configPath.isEmpty() ? QString() : QFileInfo(config.configPath).absoluteFilePath();
}

void recordMetadataStatus(const QString& configKey, const QString& status) {
    ControlTables& t = tables();
    const QMutexLocker lock(&t.controlMutex);
    // Only stores the text; each volume reacts to it at its next probe.
    t.metadataStatus.insert(configKey, status);
}

qint64 reserveFileSize(const QString& path) {
    struct stat st {};
    // A missing file counts as 0 bytes, so an absent reserve looks like an unfilled one.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return static_cast<qint64>(st.st_size);
}

namespace {

template <typename Visit>
void forEachInodeReserveFile(const QString& dir, Visit visit) {
    const QByteArray native = QFile::encodeName(dir);
    DIR* d = ::opendir(native.constData());
    // A directory that cannot be opened yields no visits, so callers see an empty reserve.
    if (!d)
        return;
    // The entry's name may be overwritten by the next readdir(), so a visitor that wants to keep
    // it has to copy it.
    while (const dirent* e = ::readdir(d)) {
        if (std::strncmp(e->d_name, "inode-", 6) != 0)
            continue;
        bool regular = e->d_type == DT_REG;
        // Some file systems do not fill in the type, so the file is looked up. Links are not
        // followed, which gives the same answer for a symbolic link as the DT_REG test.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            regular = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
        }
        if (regular)
            visit(e->d_name);
    }
    ::closedir(d);
}

}  // namespace

QStringList inodeReserveFiles(const QString& dir) {
    QStringList names;
    forEachInodeReserveFile(dir, [&](const char* name) { names << QFile::decodeName(name); });
    // readdir() promises no order; sorting gives callers a repeatable one.
    names.sort();
    return names;
}

int inodeReserveFileCount(const QString& dir) {
    int count = 0;
    forEachInodeReserveFile(dir, [&](const char*) { ++count; });
    return count;
}

}  // namespace storage_control_detail

using namespace storage_control_detail;

// ---- free functions ---------------------------------------------------------------------------------------------

QString storageRootPathForRole(const VyrnConfig& config, const QString& role) {
    // Stays empty for an unknown role or a missing setting, and the caller gets an empty path.
    QString path;
    if (role == QLatin1String("data")) {
        path = config.dataRoot;
    } else if (role == QLatin1String("archive")) {
        // Without an archive root of its own the archive shares the data root, and thereby its
        // volume.
        path = config.archive.rootDir.isEmpty() ? config.dataRoot : config.archive.rootDir;
    } else if (role == QLatin1String("database")) {
        path = config.dbPath.isEmpty() ? QString() : QFileInfo(config.dbPath).absolutePath();
    } else if (role == QLatin1String("system")) {
        path = !config.storage.systemRootPath.isEmpty()
                   ? config.storage.systemRootPath
                   : (config.configPath.isEmpty() ? QString() : QFileInfo(config.configPath).absolutePath());
    }
    return path.isEmpty() ? QString() : QDir::cleanPath(path);
}

QString nearestExistingPath(const QString& path) {
    // Climbs to the closest ancestor that exists, so a root not yet created is measured on the
    // volume it would land on. With only /srv present, "/srv/a/b" is tried, then "/srv/a", then
    // "/srv". A file yields its directory.
    QString p = path.isEmpty() ? QString() : QDir::cleanPath(path);
    while (!p.isEmpty()) {
        const QFileInfo info(p);
        if (info.exists())
            return info.isDir() ? p : info.absolutePath();
        const qsizetype slash = p.lastIndexOf(QLatin1Char('/'));
        // A relative path has run out of parents, so there is nothing to measure.
        if (slash < 0)
            return QString();
        // "/a" goes on to "/", and "/" itself goes to empty, which ends the loop.
        if (slash == 0)
            p = p == QLatin1String("/") ? QString() : QStringLiteral("/");
        else
            p = p.left(slash);
    }
    return QString();
}

QString volumeDeviceId(const QString& device, const QString& mountRoot) {
    const QString name = device.trimmed();
    static const QString byUuid = QStringLiteral("/dev/disk/by-uuid");
    // Kernel device names can change between boots while the file system's UUID stays, so the UUID
    // is preferred. The device name and then the mount root are the fallbacks.
    if (name.startsWith(QLatin1Char('/')) && QFileInfo::exists(byUuid)) {
        const QString target = QFileInfo(name).canonicalFilePath();
        if (!target.isEmpty()) {
            // The links lead to device files, which QDir lists only with the System filter.
            const QFileInfoList links = QDir(byUuid).entryInfoList(QDir::Files | QDir::System | QDir::NoDotAndDotDot);
            for (const QFileInfo& link : links) {
                if (link.canonicalFilePath() == target)
                    return link.fileName();
            }
        }
    }
    if (!name.isEmpty())
        return name;
    return mountRoot.isEmpty() ? QString() : QDir::cleanPath(mountRoot);
}

VolumeMeasurement measureVolume(const QString& existingPath) {
    VolumeMeasurement m;
    // What QStorageInfo answers for a volume it could not measure.
    m.bytesTotal = -1;
    m.bytesAvailable = -1;
    const QByteArray native = QFile::encodeName(existingPath);
    struct stat st {};
    if (::stat(native.constData(), &st) != 0)
        return m;
    // The figures are measured on every call; only the mount's identity comes from the kept mount table.
    struct statvfs fs {};
    const bool measured = ::statvfs(native.constData(), &fs) == 0;
    if (measured && fs.f_files > 0)
        m.inodesAvailable = static_cast<qint64>(fs.f_favail);
    const MountIdentity mount = mountIdentityOf(existingPath, st.st_dev);
    if (!mount.found)
        return m;
    m.fileSystemType = mount.fileSystemType;
    m.mountRoot = mount.mountRoot;
    m.deviceId = mount.deviceId;
    if (measured) {
        m.valid = true;
        m.ready = true;
        m.readOnly = (fs.f_flag & ST_RDONLY) != 0;
        m.bytesTotal = static_cast<qint64>(fs.f_blocks * fs.f_frsize);
        m.bytesAvailable = static_cast<qint64>(fs.f_bavail * fs.f_frsize);
    }
    return m;
}

QString storageControlDir(const VolumeState& volume) {
    const QString root = volume.controlRootPath.isEmpty() ? volume.rootPath : volume.controlRootPath;
    return QDir(root).filePath(QStringLiteral(".vyr-control"));
}

QString recoveryReservePath(const VolumeState& volume) {
    return QDir(storageControlDir(volume)).filePath(QStringLiteral("recovery-reserve.bin"));
}

QString inodeReserveDir(const VolumeState& volume) {
    return QDir(storageControlDir(volume)).filePath(QStringLiteral("inode-reserve"));
}

QString storageControlStatePath(const VyrnConfig& config) {
    // A configured path wins; otherwise the state file lies beside the configuration file.
    if (!config.storage.controlStatePath.isEmpty())
        return config.storage.controlStatePath;
    return QDir(QFileInfo(config.configPath).absolutePath()).filePath(QStringLiteral("storage-control-state.json"));
}

QString volumeControlKey(const VyrnConfig& config, const QString& volumeKey) {
    // The configuration comes first so that storageRecoveryMinuteEndsAt() can pick its entries by
    // prefix.
    return configurationKey(config) + QLatin1Char('|') + volumeKey;
}

QString publicVolumeKey(const QString& volumeKey) {
    if (volumeKey.isEmpty())
        return QString();
    // The first 16 hex digits give a short key that stays the same for a volume without showing
    // its mount path.
    return QString::fromLatin1(
        QCryptographicHash::hash(volumeKey.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
}

QJsonObject volumePublicJson(const VolumeState& v) {
    QJsonObject o = volumeStateJson(v);
    // Works by removal from the full form, so a path field added to volumeStateJson() has to be
    // added here too.
    for (const char* hidden : {"rootPath", "rootPaths", "controlRootPath", "error"})
        o.remove(QLatin1String(hidden));
    o.insert(QStringLiteral("volumeKey"), publicVolumeKey(v.volumeKey));
    return o;
}

QJsonObject volumeStateJson(const VolumeState& v) {
    // This is also the form saved in the state file, and initialiseControlEntry() reads state,
    // stateSince and aboveRecoverySince back by these names. The effective space is what lies
    // above the stop line: 12 GiB free with a line of 10 gives 2, and anything below the line
    // gives 0.
    QJsonObject o{
        {QStringLiteral("volumeKey"), v.volumeKey},
        {QStringLiteral("volumeRole"), v.volumeRole},
        {QStringLiteral("volumeRoles"), QJsonArray::fromStringList(v.volumeRoles)},
        {QStringLiteral("rootPath"), v.rootPath},
        {QStringLiteral("rootPaths"), QJsonArray::fromStringList(v.rootPaths)},
        {QStringLiteral("controlRootPath"), v.controlRootPath},
        {QStringLiteral("deviceId"), v.deviceId},
        {QStringLiteral("fileSystemType"), v.fileSystemType},
        {QStringLiteral("state"), v.state},
        {QStringLiteral("bytesTotal"), v.bytesTotal},
        {QStringLiteral("bytesAvailable"), v.bytesAvailable},
        {QStringLiteral("effectiveAvailableBytes"), qMax<qint64>(v.bytesAvailable - v.stopLineBytes, 0)},
        {QStringLiteral("stopLineBytes"), v.stopLineBytes},
        {QStringLiteral("recoveryLineBytes"), v.recoveryLineBytes},
        {QStringLiteral("reserveTargetBytes"), v.reserveTargetBytes},
        {QStringLiteral("reserveAllocatedBytes"), v.reserveAllocatedBytes},
        {QStringLiteral("reserveTargetInodes"), v.reserveTargetInodes},
        {QStringLiteral("reserveAllocatedInodes"), v.reserveAllocatedInodes},
        {QStringLiteral("stateSince"), v.stateSince},
    };
    // A negative count means unknown and is left out.
    if (v.inodesAvailable >= 0)
        o.insert(QStringLiteral("inodesAvailable"), v.inodesAvailable);
    // Left out when no minute is running; reading it back then gives the default of 0.
    if (v.aboveRecoverySince > 0)
        o.insert(QStringLiteral("aboveRecoverySince"), v.aboveRecoverySince);
    if (!v.error.isEmpty())
        o.insert(QStringLiteral("error"), v.error);
    return o;
}

// ---- probes -----------------------------------------------------------------------------------------------------

VolumeState VyrnStorageControlService::probeVolume(const QString& role) {
    // A fresh memo for each call, so figures are shared within a probe but not carried over to the
    // next.
    MeasureMemo memo{platform, {}, {}};
    return probeVolume(role, memo);
}

namespace {

// The stop, recovery and reserve lines of the volume: the strictest of the roles it holds.
void computeVolumeLines(const StorageConfig& storage, VolumeState* v) {
    // The gap keeps a volume near its stop line from switching back and forth. On 100 GiB, 1
    // percent is below the 2 GiB floor, so a data stop line of 10 GiB gives a recovery line of 12.
    const qint64 hysteresis = storage.recoveryHysteresisBytes > 0
                                  ? storage.recoveryHysteresisBytes
                                  : qMax(fractionUp(v->bytesTotal, 1, 100), 2 * kGiB);
    // On a 100 GiB volume holding data and system, the stop lines are 10 and 5 GiB, and 10 is
    // kept.
    for (const QString& r : v->volumeRoles) {
        const qint64 stop = roleStopLine(storage, r, v->bytesTotal);
        v->stopLineBytes = qMax(v->stopLineBytes, stop);
        v->recoveryLineBytes = qMax(v->recoveryLineBytes, saturatingAdd(stop, hysteresis));
        v->reserveTargetBytes = qMax(v->reserveTargetBytes, roleReserveTarget(storage, r, v->bytesTotal));
    }
    v->reserveTargetInodes = storage.inodeReserveCount;
}

// Identity, size and change time of the file; empty when it does not exist.
QByteArray fileSignature(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return QByteArray();
    return QByteArray::number(static_cast<qulonglong>(st.st_dev)) + ':' +
           QByteArray::number(static_cast<qulonglong>(st.st_ino)) + ':' +
           QByteArray::number(static_cast<qlonglong>(st.st_size)) + ':' +
           QByteArray::number(static_cast<qlonglong>(st.st_mtim.tv_sec)) + '.' +
           QByteArray::number(static_cast<qlonglong>(st.st_mtim.tv_nsec)) + ':' +
           QByteArray::number(static_cast<qlonglong>(st.st_ctim.tv_sec)) + '.' +
           QByteArray::number(static_cast<qlonglong>(st.st_ctim.tv_nsec));
}

// Reads the state file into `copy`; `root` (may be null) takes the whole document.
void readStateFile(const QString& path, StateFileCopy* copy, QJsonObject* root) {
    copy->known = true;
    copy->signature = fileSignature(path);
    copy->volumes = QJsonObject();
    QFile file(path);
    copy->exists = !copy->signature.isEmpty() || file.exists();
    copy->readable = true;
    if (!copy->exists)
        return;
    copy->readable = false;
    if (!file.open(QIODevice::ReadOnly))
        return;
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error == QJsonParseError::NoError && doc.isObject()) {
        copy->readable = true;
        copy->volumes = doc.object().value(QStringLiteral("volumes")).toObject();
        if (root)
            *root = doc.object();
    }
}

// The volume's entry as the state file keeps it; *fileReadable false for a state file that exists but cannot be
// read as a document. Other servers of the node write the file too: it is read again whenever it changed.
void readStoredVolumeState(const VyrnConfig& config, ControlTables& tabs, const QString& volumeKey, bool* fileExists,
                           bool* fileReadable, QJsonObject* stored) {
    const QMutexLocker lock(&tabs.stateFileMutex);
    const QString path = storageControlStatePath(config);
    StateFileCopy& copy = tabs.stateFiles[path];
    if (!copy.known || copy.signature.isEmpty() || copy.signature != fileSignature(path))
        readStateFile(path, &copy, nullptr);
    *fileExists = copy.exists;
    *fileReadable = copy.readable;
    if (copy.exists && copy.readable)
        *stored = copy.volumes.value(volumeKey).toObject();
}

// The first probe of a volume in this process starts from the state file: an unreadable one puts the volume into
// recovery, a stored entry is taken over.
void initialiseControlEntry(VolumeControlEntry& entry, bool fileExists, bool fileReadable, const QJsonObject& stored,
                            qint64 t) {
    entry.initialised = true;
    entry.stateFileOk = fileReadable;
    if (fileExists && !fileReadable) {
        entry.recoveryOnly = true;
        entry.metadataOk = false;
        entry.state = kRecoveryOnly;
        entry.stateSince = t;
        entry.ownShortage = true;
        entry.entryUnshared = true;
    } else if (!stored.isEmpty()) {
        const QJsonValue storedState = stored.value(QStringLiteral("state"));
        entry.state = storedState.isString() ? storedState.toString() : kUnavailable;
        entry.stateSince = stored.value(QStringLiteral("stateSince")).toInteger(0);
        entry.aboveRecoverySince = stored.value(QStringLiteral("aboveRecoverySince")).toInteger(0);
        const bool blocked =
            entry.state == kRecoveryOnly || entry.state == kWriteBlocked || entry.state == kUnavailable;
        entry.recoveryOnly = blocked;
        entry.metadataOk = !blocked;
        // A recovery read back from the state file: its cause is not known, so it keeps the minute.
        entry.ownShortage = blocked;
        entry.seen = sharedHoldOf(stored);
        entry.recoveryEpoch = entry.seen.epoch;
    }
}

void leaveRecovery(VolumeControlEntry& entry) {
    entry.recoveryOnly = false;
    entry.aboveRecoverySince = 0;
    entry.byDatabase = false;
    entry.ownShortage = false;
    entry.entryUnshared = false;
}

// Takes over what another server of the node wrote of the volume since this process last read or wrote its record:
// a newer entry into recovery holds this process too (with the hold's clock as written, and the minute kept, its
// cause not being known here); the end of the recovery this process holds ends it here; in the same recovery, the
// earliest second from which a server found the volume back above its recovery line counts. A state file that
// exists but cannot be read holds the volume as it does at the first probe.
void followSharedRecord(VolumeControlEntry& entry, bool fileExists, bool fileReadable, const QJsonObject& stored,
                        qint64 t) {
    if (fileExists && !fileReadable) {
        if (!entry.recoveryOnly) {
            entry.recoveryOnly = true;
            entry.state = kRecoveryOnly;
            entry.stateSince = t;
            entry.aboveRecoverySince = 0;
            entry.byDatabase = false;
        }
        entry.stateFileOk = false;
        entry.metadataOk = false;
        entry.ownShortage = true;
        entry.entryUnshared = true;
        return;
    }
    if (stored.isEmpty())
        return;
    const SharedHold record = sharedHoldOf(stored);
    if (record == entry.seen)
        return;
    entry.seen = record;
    // This process's own entry into recovery is written next with an epoch above the record's.
    if (entry.entryUnshared)
        return;
    const bool held = record.state == kRecoveryOnly;
    if (record.epoch > entry.recoveryEpoch) {
        entry.recoveryEpoch = record.epoch;
        if (held) {
            entry.recoveryOnly = true;
            entry.state = kRecoveryOnly;
            entry.stateSince = record.stateSince > 0 ? record.stateSince : t;
            entry.aboveRecoverySince = record.aboveRecoverySince;
            entry.ownShortage = true;
            entry.byDatabase = false;
        } else if (entry.recoveryOnly) {
            leaveRecovery(entry);
        }
    } else if (record.epoch == entry.recoveryEpoch && entry.recoveryOnly) {
        if (!held) {
            leaveRecovery(entry);
        } else if (record.aboveRecoverySince > 0 &&
                   (entry.aboveRecoverySince < 1 || record.aboveRecoverySince < entry.aboveRecoverySince)) {
            entry.aboveRecoverySince = record.aboveRecoverySince;
        }
    }
}

// The database's last reported status: healthy, a busy checkpoint (harmless unless the volume is already held), or
// a failure that puts the volume into recovery until the database takes writes again.
void applyMetadataStatus(VolumeControlEntry& entry, const QString& status, qint64 t) {
    auto putIntoRecovery = [&] {
        if (!entry.recoveryOnly) {
            entry.byDatabase = true;
            entry.ownShortage = entry.state == kWriteBlocked;
            entry.entryUnshared = entry.ownShortage;
        }
        entry.recoveryOnly = true;
        if (entry.state != kRecoveryOnly) {
            entry.state = kRecoveryOnly;
            entry.stateSince = t;
        }
    };
    if (status.isEmpty()) {
        entry.metadataOk = true;
    } else if (entry.recoveryOnly || entry.state == kWriteBlocked || entry.state == kRecoveryOnly) {
        entry.metadataOk = false;
        putIntoRecovery();
    } else if (status == QLatin1String("storage_metadata_checkpoint_busy")) {
        entry.metadataOk = true;
    } else {
        entry.metadataOk = false;
        putIntoRecovery();
    }
}

// The state the volume's room puts it in now. A volume in recovery leaves it once it has stayed above the recovery
// line (with its reserve in place) for storage.recoveryHoldSeconds, or at once when only the database held it and the
// database takes writes again; *leftWithTheDatabase says the latter.
QString nextVolumeState(const StorageConfig& storage, const VolumeState& v, VolumeControlEntry& entry, qint64 t,
                        bool* leftWithTheDatabase) {
    if (!entry.recoveryOnly) {
        if (v.bytesAvailable <= v.stopLineBytes ||
            (v.inodesAvailable >= 0 && v.inodesAvailable <= v.reserveTargetInodes))
            return kWriteBlocked;
        if (v.bytesAvailable > v.recoveryLineBytes)
            return QStringLiteral("normal");
        return QStringLiteral("pressure");
    }
    QString next = kRecoveryOnly;
    const bool aboveStop = v.bytesAvailable > v.stopLineBytes &&
                           (v.inodesAvailable < 0 || v.inodesAvailable > v.reserveTargetInodes);
    if (!aboveStop && !entry.ownShortage) {
        entry.ownShortage = true;
        entry.entryUnshared = true;
    }
    const bool restored = v.bytesAvailable > v.recoveryLineBytes && entry.stateFileOk &&
                          (!storage.recoveryReserveEnabled ||
                           (v.reserveAllocatedBytes >= v.reserveTargetBytes &&
                            v.reserveAllocatedInodes >= v.reserveTargetInodes));
    if (entry.byDatabase && !entry.ownShortage && entry.metadataOk && entry.stateFileOk && aboveStop) {
        // Held only until the database takes writes again, which a pass has now found: the volume's own room never
        // ran short, so it takes new work at once.
        leaveRecovery(entry);
        next = v.bytesAvailable > v.recoveryLineBytes ? QStringLiteral("normal") : QStringLiteral("pressure");
        *leftWithTheDatabase = true;
    } else if (!restored) {
        entry.aboveRecoverySince = 0;
    } else if (entry.aboveRecoverySince < 1) {
        entry.aboveRecoverySince = t;
    } else if (entry.metadataOk && !entry.entryUnshared &&
               t - entry.aboveRecoverySince >= storage.recoveryHoldSeconds) {
        leaveRecovery(entry);
        next = QStringLiteral("normal");
    }
    return next;
}

struct MinuteHandler {
    QMutex mutex;
    std::function<void(qint64)> handler;
};

MinuteHandler& minuteHandler() {
    static MinuteHandler h;
    return h;
}

void noteRecoveryMinuteStarted(qint64 endsAt) {
    std::function<void(qint64)> handler;
    {
        MinuteHandler& h = minuteHandler();
        const QMutexLocker lock(&h.mutex);
        // Copied under the lock and called outside it, so the handler may replace itself or take
        // its time.
        handler = h.handler;
    }
    if (handler)
        handler(endsAt);
}

}  // namespace

void setStorageRecoveryMinuteHandler(std::function<void(qint64 endsAt)> handler) {
    MinuteHandler& h = minuteHandler();
    const QMutexLocker lock(&h.mutex);
    // Replaces the previous handler; an empty one turns the notices off.
    h.handler = std::move(handler);
}

qint64 storageRecoveryMinuteEndsAt(const VyrnConfig& config) {
    const QString prefix = configurationKey(config) + QLatin1Char('|');
    ControlTables& tabs = tables();
    const QMutexLocker lock(&tabs.controlMutex);
    qint64 earliest = 0;
    for (auto it = tabs.entries.constBegin(); it != tabs.entries.constEnd(); ++it) {
        const VolumeControlEntry& entry = it.value();
        if (!it.key().startsWith(prefix) || !entry.recoveryOnly || entry.aboveRecoverySince < 1)
            continue;
        const qint64 endsAt = entry.aboveRecoverySince + config.storage.recoveryHoldSeconds;
        if (earliest == 0 || endsAt < earliest)
            earliest = endsAt;
    }
    return earliest;
}

bool VyrnStorageControlService::placeVolume(const QString& role, MeasureMemo& memo, VolumeState* v,
                                            QString* refusal) {
    const StorageConfig& storage = config.storage;
    const QString existing = memo.nearestOf(v->rootPath);
    // This is the one refusal that leaves the volume key empty; callers use that to recognise a
    // role without a volume.
    if (existing.isEmpty()) {
        *refusal = QStringLiteral("storage_root_missing");
        return false;
    }
    const VolumeMeasurement measured = memo.measure(existing);
    v->deviceId = measured.deviceId;
    v->fileSystemType = measured.fileSystemType;
    // Set ahead of the later refusals, so a refused volume can still be named and compared.
    v->volumeKey = keyOf(measured);
    // Qt gives negative sizes for a volume it cannot read; they become 0 free and not a negative
    // amount.
    v->bytesTotal = qMax<qint64>(measured.bytesTotal, 0);
    v->bytesAvailable = qMax<qint64>(measured.bytesAvailable, 0);
    v->inodesAvailable = measured.inodesAvailable;

    const QString systemControlRoot =
        storage.systemControlRootPath.isEmpty() ? QString() : QDir::cleanPath(storage.systemControlRootPath);
    if (!systemControlRoot.isEmpty()) {
        const QString systemExisting = memo.nearestOf(storageRootPathForRole(config, QStringLiteral("system")));
        const QString controlExisting = memo.nearestOf(systemControlRoot);
        // A separate system control root must lie on the system root's volume, and both must be
        // measurable. Otherwise the probe is refused, whichever role was asked for.
        bool sameVolume = !systemExisting.isEmpty() && !controlExisting.isEmpty();
        if (sameVolume) {
            const VolumeMeasurement a = memo.measure(systemExisting);
            const VolumeMeasurement b = memo.measure(controlExisting);
            sameVolume = a.valid && a.ready && b.valid && b.ready && keyOf(a) == keyOf(b);
        }
        if (!sameVolume) {
            v->controlRootPath = systemControlRoot;
            *refusal = kMetadataUnavailable;
            return false;
        }
    }

    v->volumeRoles.clear();
    v->rootPaths.clear();
    QString chosenControlRoot;
    // Collects every role whose root lies on this volume, not just the one asked for, since the
    // lines computed later depend on all of them.
    for (const QString& r : allRoles()) {
        const QString rootOfRole = storageRootPathForRole(config, r);
        const QString existingOfRole = memo.nearestOf(rootOfRole);
        if (existingOfRole.isEmpty() || keyOf(memo.measure(existingOfRole)) != v->volumeKey)
            continue;
        if (!v->volumeRoles.contains(r))
            v->volumeRoles << r;
        if (!v->rootPaths.contains(rootOfRole))
            v->rootPaths << rootOfRole;
        // A configured system control root replaces a root chosen from an earlier role; otherwise
        // the first role found keeps its place.
        if (r == QLatin1String("system") && !systemControlRoot.isEmpty()) {
            if (memo.nearestOf(systemControlRoot).isEmpty()) {
                v->controlRootPath = systemControlRoot;
                *refusal = kMetadataUnavailable;
                return false;
            }
            chosenControlRoot = systemControlRoot;
        } else if (chosenControlRoot.isEmpty()) {
            chosenControlRoot = rootOfRole;
        }
    }
    if (v->volumeRoles.isEmpty())
        v->volumeRoles = QStringList{role};
    if (v->rootPaths.isEmpty())
        v->rootPaths = QStringList{v->rootPath};
    v->controlRootPath = chosenControlRoot.isEmpty() ? v->rootPath : chosenControlRoot;

    // Tested only after roles and control root are filled in, so a refused volume still carries
    // them. Read-only is named ahead of not ready.
    if (!measured.valid || !measured.ready || measured.readOnly) {
        *refusal = measured.readOnly ? QStringLiteral("storage_volume_read_only")
                                     : QStringLiteral("storage_volume_not_ready");
        return false;
    }
    if (role == QLatin1String("data")) {
        // The setting may hold either the device id or the full volume key; matching one of them
        // is enough.
        if (!storage.expectedDataVolumeId.isEmpty() && storage.expectedDataVolumeId != v->deviceId &&
            storage.expectedDataVolumeId != v->volumeKey) {
            *refusal = QStringLiteral("storage_volume_identity_mismatch");
            return false;
        }
        // The data volume may not be the one that holds the configuration file's directory.
        if (storage.requireDedicatedDataVolume) {
            // Volume keys, not device ids: names such as "tmpfs" or "overlay" repeat across distinct mounts.
            const QString configExisting = memo.nearestOf(QFileInfo(config.configPath).absolutePath());
            if (!configExisting.isEmpty() && keyOf(memo.measure(configExisting)) == v->volumeKey) {
                *refusal = QStringLiteral("storage_data_volume_not_dedicated");
                return false;
            }
        }
    }
    return true;
}

VolumeState VyrnStorageControlService::probeVolume(const QString& role, MeasureMemo& memo) {
    const StorageConfig& storage = config.storage;
    VolumeState v;
    v.volumeRole = role;
    v.rootPath = storageRootPathForRole(config, role);
    v.volumeRoles = QStringList{role};
    v.rootPaths = QStringList{v.rootPath};
    v.controlRootPath = v.rootPath;
    const qint64 t = now();
    QString refusal;
    if (!placeVolume(role, memo, &v, &refusal)) {
        v.stateSince = t;
        v.error = refusal;
        return v;
    }
    computeVolumeLines(storage, &v);
    v.reserveAllocatedBytes = reserveFileSize(recoveryReservePath(v));
    v.reserveAllocatedInodes = inodeReserveFileCount(inodeReserveDir(v));

    ControlTables& tabs = tables();
    bool fileExists = false;
    bool fileReadable = true;
    QJsonObject stored;
    readStoredVolumeState(config, tabs, v.volumeKey, &fileExists, &fileReadable, &stored);

    const QString configKey = configurationKey(config);
    QMutexLocker lock(&tabs.controlMutex);
    VolumeControlEntry& entry = tabs.entries[volumeControlKey(config, v.volumeKey)];
    // A minute read back from the state file is one this process has not seen start either.
    const qint64 countingSince = entry.initialised ? entry.aboveRecoverySince : 0;
    if (!entry.initialised)
        initialiseControlEntry(entry, fileExists, fileReadable, stored, t);
    else
        followSharedRecord(entry, fileExists, fileReadable, stored, t);
    if (entry.stateSince < 1)
        entry.stateSince = t;
    const auto status = tabs.metadataStatus.constFind(configKey);
    if (status != tabs.metadataStatus.constEnd())
        applyMetadataStatus(entry, *status, t);

    bool leftWithTheDatabase = false;
    const QString next = nextVolumeState(storage, v, entry, t, &leftWithTheDatabase);
    if (next != entry.state) {
        entry.state = next;
        entry.stateSince = t;
    }
    v.state = entry.state;
    v.stateSince = entry.stateSince;
    v.aboveRecoverySince = entry.aboveRecoverySince;
    const qint64 minuteEndsAt = entry.recoveryOnly && countingSince < 1 && entry.aboveRecoverySince > 0
                                    ? entry.aboveRecoverySince + storage.recoveryHoldSeconds
                                    : 0;
    if (!entry.stateFileOk)
        v.error = kMetadataUnavailable;
    // An entry into recovery goes to the state file at once, for the node's other servers.
    const bool share = entry.recoveryOnly && entry.entryUnshared && entry.stateFileOk;
    lock.unlock();
    if (share)
        writeControlState(v);
    if (minuteEndsAt > 0)
        noteRecoveryMinuteStarted(minuteEndsAt);
    if (leftWithTheDatabase) {
        qInfo("storage volume %s leaves recovery: the database takes writes again and its own space is above the "
              "stop line (%lld bytes free)",
              qUtf8Printable(v.volumeKey), static_cast<long long>(v.bytesAvailable));
        // Files that waited for the volume go on now, not at the worker's next timer.
        requestFinalizeWake();
    }
    return v;
}

QMap<QString, StorageVolumeProbe> VyrnStorageControlService::probeVolumesForRequirements(
    const StorageRequirements& requirements, StorageError* error) {
    MeasureMemo memo{platform, {}, {}};
    return probeVolumesForRequirements(requirements, error, memo);
}

QMap<QString, StorageVolumeProbe> VyrnStorageControlService::probeVolumesForRequirements(
    const StorageRequirements& requirements, StorageError* error, MeasureMemo& memo) {
    // A role may need only inodes and no bytes, so the roles of both maps are joined without
    // repeats.
    QStringList roles = requirements.bytesByRole.keys();
    for (const QString& role : requirements.inodesByRole.keys()) {
        if (!roles.contains(role))
            roles << role;
    }
    QMap<QString, StorageVolumeProbe> result;
    for (const QString& role : roles) {
        const VolumeState v = probeVolume(role, memo);
        QString code;
        if (v.volumeKey.isEmpty() || v.state == kUnavailable)
            code = QStringLiteral("storage_volume_unavailable");
        // Comes second on purpose: a metadata error replaces the general code set above.
        if (!v.error.isEmpty())
            code = v.error == kMetadataUnavailable ? kMetadataUnavailable : QStringLiteral("storage_volume_unavailable");
        const qint64 bytes = requirements.bytesByRole.value(role, 0);
        const qint64 inodes = requirements.inodesByRole.value(role, 0);
        // The first refused role ends the call. The empty map is also what empty requirements
        // give, so a caller tells them apart by the error.
        if (!code.isEmpty()) {
            const StorageError refused = makeStorageError(code, role, bytes, 0, true, 0);
            if (error)
                *error = refused;
            return {};
        }
        auto it = result.find(v.volumeKey);
        // Roles on one volume draw on the same space, so their needs add up: 3 GiB for data and 2
        // GiB for archive ask 5 GiB of it. The higher lines are kept, and a state other than
        // normal replaces the first one.
        if (it == result.end()) {
            it = result.insert(v.volumeKey, StorageVolumeProbe{});
            it->volume = v;
        } else {
            it->volume.stopLineBytes = qMax(it->volume.stopLineBytes, v.stopLineBytes);
            it->volume.recoveryLineBytes = qMax(it->volume.recoveryLineBytes, v.recoveryLineBytes);
            if (v.state != QLatin1String("normal"))
                it->volume.state = v.state;
        }
        it->requestedRoles << role;
        // Zero and negative amounts are passed over, so they cannot lower the sum.
        if (bytes > 0)
            it->requiredBytes = saturatingAdd(it->requiredBytes, bytes);
        if (inodes > 0)
            it->requiredInodes = saturatingAdd(it->requiredInodes, inodes);
    }
    return result;
}

bool VyrnStorageControlService::checkMetadataHeadroom(const StorageRequirements& requirements, QString* err) {
    MeasureMemo memo{platform, {}, {}};
    return checkMetadataHeadroom(requirements, err, memo);
}

bool VyrnStorageControlService::checkMetadataHeadroom(const StorageRequirements& requirements, QString* err,
                                                      MeasureMemo& memo) {
    // A PostgreSQL server keeps its database on a volume of its own, which it answers for itself (a full one
    // refuses the write with disk_full): only the system volume is measured here.
    const bool postgresql = config.database.isPostgresql();
    // SQLite needs the database's path for its volume and log file; for PostgreSQL an open
    // connection is enough.
    if (!db.isValid() || !db.isOpen() || (!postgresql && config.dbPath.isEmpty())) {
        setErr(err, kMetadataUnavailable);
        return false;
    }
    QStringList roles = requirements.bytesByRole.keys();
    for (const QString& role : requirements.inodesByRole.keys()) {
        if (!roles.contains(role))
            roles << role;
    }
    // Volumes the requirements name are left out of the loop below; probeVolumesForRequirements()
    // is the method that judges them.
    QSet<QString> requestedVolumes;
    for (const QString& role : roles) {
        const QString key = probeVolume(role, memo).volumeKey;
        if (!key.isEmpty())
            requestedVolumes.insert(key);
    }
    QSet<QString> looked;
    for (const QString& role : {QStringLiteral("database"), QStringLiteral("system")}) {
        if (postgresql && role == QLatin1String("database"))
            continue;
        const VolumeState v = probeVolume(role, memo);
        if (v.volumeKey.isEmpty()) {
            setErr(err, QStringLiteral("storage_volume_unavailable"));
            return false;
        }
        // Database and system on one volume are judged once.
        if (looked.contains(v.volumeKey) || requestedVolumes.contains(v.volumeKey))
            continue;
        looked.insert(v.volumeKey);
        if (!v.error.isEmpty()) {
            // These codes speak of the volume itself and are reported as unavailable; other errors
            // become the metadata code.
            static const QStringList volumeCodes{
                QStringLiteral("storage_volume_read_only"), QStringLiteral("storage_volume_not_ready"),
                QStringLiteral("storage_root_missing"), QStringLiteral("storage_volume_identity_mismatch")};
            setErr(err, volumeCodes.contains(v.error) ? QStringLiteral("storage_volume_unavailable")
                                                      : kMetadataUnavailable);
            return false;
        }
        if (v.state == kUnavailable) {
            setErr(err, QStringLiteral("storage_volume_unavailable"));
            return false;
        }
        // Pressure is let through; only a blocked or recovering volume stops the caller.
        if (v.state == kWriteBlocked || v.state == kRecoveryOnly) {
            setErr(err, kMetadataUnavailable);
            return false;
        }
    }

    if (postgresql)
        return true;
    constexpr qint64 kWalLimit = 256 * kMiB;
    const QFileInfo wal(config.dbPath + QStringLiteral("-wal"));
    // A log of exactly 256 MiB still passes; a larger one is checkpointed before work goes on.
    if (wal.exists() && wal.size() > kWalLimit) {
        // PASSIVE does not wait for readers or writers and copies what it can, so it may succeed
        // and still leave frames behind.
        VyrnStatement checkpoint(db, QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)"));
        if (!checkpoint.isPrepared() || !checkpoint->exec() || !checkpoint->next()) {
            // If the statement ran but gave no row there may be no error text, and the code goes
            // out without a detail.
            const QSqlError e = checkpoint->lastError();
            setErr(err, e.isValid() ? QStringLiteral("storage_metadata_checkpoint_failed:%1").arg(e.text())
                                    : QStringLiteral("storage_metadata_checkpoint_failed"));
            return false;
        }
        const qint64 busy = checkpoint->value(0).toLongLong();
        const qint64 logFrames = checkpoint->value(1).toLongLong();
        const qint64 checkpointed = checkpoint->value(2).toLongLong();
        // Besides the busy flag the frame counts are compared: 69000 of 70000 frames copied means
        // that the log is still held back.
        if (busy != 0 || checkpointed < logFrames) {
            setErr(err, QStringLiteral("storage_metadata_wal_backlog"));
            return false;
        }
    }
    return true;
}

void VyrnStorageControlService::reportSpaceFailure(const QString& volumeRole, const QString& code) {
    static const QStringList acted{
        QStringLiteral("source_storage_space_insufficient"), QStringLiteral("target_storage_space_insufficient"),
        QStringLiteral("archive_storage_space_insufficient"),
        QStringLiteral("download_preparation_storage_insufficient"),
        QStringLiteral("storage_inode_space_insufficient"), QStringLiteral("storage_volume_unavailable"),
        kMetadataUnavailable};
    if (!acted.contains(code))
        return;
    const VolumeState first = probeVolume(volumeRole);
    if (first.volumeKey.isEmpty())
        return;
    const bool databaseVolume = volumeRole == QLatin1String("database") ||
                                probeVolume(QStringLiteral("database")).volumeKey == first.volumeKey;
    {
        ControlTables& tabs = tables();
        const QMutexLocker lock(&tabs.controlMutex);
        // The metadata code is the database refusing a write; any other is the named volume running out. The
        // database's own volume is the one the refusal is about: it keeps the minute either way.
        const bool database = code == kMetadataUnavailable && !databaseVolume;
        tabs.metadataStatus.insert(configurationKey(config), kMetadataUnavailable);
        VolumeControlEntry& entry = tabs.entries[volumeControlKey(config, first.volumeKey)];
        const bool ownShort = first.bytesAvailable <= first.stopLineBytes ||
                              (first.inodesAvailable >= 0 && first.inodesAvailable <= first.reserveTargetInodes);
        entry.ownShortage = !database || ownShort || (entry.recoveryOnly && entry.ownShortage);
        entry.byDatabase = database;
        entry.entryUnshared = entry.ownShortage;
        entry.initialised = true;
        entry.stateFileOk = true;
        entry.recoveryOnly = true;
        entry.metadataOk = false;
        entry.state = kRecoveryOnly;
        entry.stateSince = now();
        entry.aboveRecoverySince = 0;
    }
    writeControlState(probeVolume(volumeRole));
}

namespace {

// Holds the node-wide write lock of the state file (a record lock on "<file>.lock" beside it, which every server of
// the node takes, on any host that shares the folder) while it lives; the kernel lets it go with the process.
class StateFileLock {
public:
    explicit StateFileLock(const QString& statePath) {
        fd_ = ::open(QFile::encodeName(statePath + QStringLiteral(".lock")).constData(),
                     O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0)
            return;
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        int rc;
        do {
            rc = ::fcntl(fd_, F_SETLKW, &lock);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~StateFileLock() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    StateFileLock(const StateFileLock&) = delete;
    StateFileLock& operator=(const StateFileLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace

bool VyrnStorageControlService::writeControlState(const VolumeState& volume) {
    const QString path = storageControlStatePath(config);
    const QString dir = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(dir))
        return false;
    ControlTables& tabs = tables();
    const QMutexLocker fileLock(&tabs.stateFileMutex);
    // Read, merge and rename under the node's lock: what another server wrote in between is neither lost nor
    // written over unseen.
    const StateFileLock nodeLock(path);
    if (!nodeLock.held())
        return false;
    QJsonObject root;
    StateFileCopy& copy = tabs.stateFiles[path];
    readStateFile(path, &copy, &root);
    const qint64 t = now();
    QJsonObject written = volumeStateJson(volume);
    const QString entryKey = volumeControlKey(config, volume.volumeKey);
    {
        const QMutexLocker controlLock(&tabs.controlMutex);
        VolumeControlEntry& entry = tabs.entries[entryKey];
        if (entry.initialised) {
            const QJsonObject stored = copy.volumes.value(volume.volumeKey).toObject();
            if (copy.readable)
                followSharedRecord(entry, copy.exists, copy.readable, stored, t);
            if (entry.recoveryOnly && entry.entryUnshared)
                entry.recoveryEpoch = qMax(qMax(entry.recoveryEpoch, sharedHoldOf(stored).epoch), t) + 1;
            // A probe taken before another server's word came in does not write over the hold it brought (or
            // bring back the one it ended).
            const bool probedHeld = volume.state == kRecoveryOnly;
            if (entry.recoveryOnly != probedHeld) {
                const SharedHold hold = entry.recoveryOnly
                                            ? SharedHold{0, entry.state, entry.stateSince, entry.aboveRecoverySince}
                                            : sharedHoldOf(stored);
                written.insert(QStringLiteral("state"), hold.state);
                written.insert(QStringLiteral("stateSince"), hold.stateSince);
                if (hold.aboveRecoverySince > 0)
                    written.insert(QStringLiteral("aboveRecoverySince"), hold.aboveRecoverySince);
                else
                    written.remove(QStringLiteral("aboveRecoverySince"));
            }
        }
        written.insert(QStringLiteral("recoveryEpoch"), entry.recoveryEpoch);
    }
    QJsonObject volumes = root.value(QStringLiteral("volumes")).toObject();
    volumes.insert(volume.volumeKey, written);
    root.insert(QStringLiteral("volumes"), volumes);
    root.insert(QStringLiteral("updatedAt"), t);

    QSaveFile save(path);
    if (!save.open(QIODevice::WriteOnly))
        return false;
    const QByteArray bytes = QJsonDocument(root).toJson(QJsonDocument::Compact);
    if (save.write(bytes) != bytes.size() || !commitSaveFile(save))
        return false;
    copy.signature = fileSignature(path);
    copy.exists = true;
    copy.readable = true;
    copy.volumes = volumes;
    const QMutexLocker controlLock(&tabs.controlMutex);
    VolumeControlEntry& entry = tabs.entries[entryKey];
    entry.initialised = true;
    entry.stateFileOk = true;
    entry.seen = sharedHoldOf(written);
    entry.entryUnshared = false;
    return true;
}

bool VyrnStorageControlService::persistVolumeState(const VolumeState& v, QString* err) {
    // The state file comes first because a probe starts from it. The database row is an extra, and
    // a closed database does not make the call fail.
    if (!writeControlState(v)) {
        setErr(err, QStringLiteral("storage_control_state_write_failed"));
        return false;
    }
    if (!db.isValid() || !db.isOpen())
        return true;
    // Keeps one row per volume key. The 19 values are bound by position below, so a new column
    // needs its place in the column list, the update list and the bindings.
    VyrnStatement upsert(
        db, QStringLiteral(
                "INSERT INTO storage_volume_state(volume_key, volume_role, root_path, device_id, file_system_type, "
                "state, bytes_total, bytes_available, inodes_available, stop_line_bytes, recovery_line_bytes, "
                "reserve_target_bytes, reserve_allocated_bytes, reserve_target_inodes, reserve_allocated_inodes, "
                "state_since, above_recovery_since, last_error, updated_at) "
                "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(volume_key) DO UPDATE SET "
                "volume_role=excluded.volume_role, root_path=excluded.root_path, device_id=excluded.device_id, "
                "file_system_type=excluded.file_system_type, state=excluded.state, "
                "bytes_total=excluded.bytes_total, bytes_available=excluded.bytes_available, "
                "inodes_available=excluded.inodes_available, stop_line_bytes=excluded.stop_line_bytes, "
                "recovery_line_bytes=excluded.recovery_line_bytes, "
                "reserve_target_bytes=excluded.reserve_target_bytes, "
                "reserve_allocated_bytes=excluded.reserve_allocated_bytes, "
                "reserve_target_inodes=excluded.reserve_target_inodes, "
                "reserve_allocated_inodes=excluded.reserve_allocated_inodes, state_since=excluded.state_since, "
                "above_recovery_since=excluded.above_recovery_since, last_error=excluded.last_error, "
                "updated_at=excluded.updated_at"));
    if (upsert.isPrepared()) {
        QSqlQuery& q = upsert.query();
        q.addBindValue(v.volumeKey);
        q.addBindValue(v.volumeRole);
        q.addBindValue(v.rootPath);
        q.addBindValue(v.deviceId);
        q.addBindValue(v.fileSystemType);
        q.addBindValue(v.state);
        q.addBindValue(v.bytesTotal);
        q.addBindValue(v.bytesAvailable);
        // An unknown inode count is stored as NULL, and so is a minute that is not running,
        // further down.
        q.addBindValue(nullableInt(v.inodesAvailable, v.inodesAvailable < 0));
        q.addBindValue(v.stopLineBytes);
        q.addBindValue(v.recoveryLineBytes);
        q.addBindValue(v.reserveTargetBytes);
        q.addBindValue(v.reserveAllocatedBytes);
        q.addBindValue(v.reserveTargetInodes);
        q.addBindValue(v.reserveAllocatedInodes);
        q.addBindValue(v.stateSince);
        q.addBindValue(nullableInt(v.aboveRecoverySince, v.aboveRecoverySince < 1));
        q.addBindValue(v.error.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(v.error));
        q.addBindValue(now());
        if (q.exec())
            return true;
    }
    // A failed prepare and a failed run both end here, with the state file already written.
    setErr(err, QStringLiteral("storage_volume_state_update_failed:%1").arg(upsert->lastError().text()));
    return false;
}

bool VyrnStorageControlService::allVolumesWritable() {
    MeasureMemo memo{platform, {}, {}};
    QSet<QString> seen;
    for (const QString& role : allRoles()) {
        const VolumeState v = probeVolume(role, memo);
        // A role without a volume key is passed over, as is a volume that another role has already
        // answered for.
        if (v.volumeKey.isEmpty() || seen.contains(v.volumeKey))
            continue;
        seen.insert(v.volumeKey);
        // A volume under pressure still counts as writable.
        if (v.state == kWriteBlocked || v.state == kRecoveryOnly || v.state == kUnavailable)
            return false;
    }
    return true;
}
