// Storage volume control: the state of each storage volume (measured against its stop and recovery lines and
// remembered per process and in the state file), the reserve files kept on every volume and the recovery pass
// that sizes them, the record of a volume that ran out of space, and the storage reservations of operations.
#pragma once

#include "core/vyrn_config.h"
#include "core/vyrn_storage_error.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// Bytes and file nodes an operation needs per volume role ("database", "data", "archive").
struct StorageRequirements {
    QMap<QString, qint64> bytesByRole;
    QMap<QString, qint64> inodesByRole;
    // The part of bytesByRole that is the volume's working margin, not bytes the operation stores: it is kept off
    // the tenant's quota and held once per volume however many operations are in flight.
    QMap<QString, qint64> marginBytesByRole;
};

// What an operation asks of storage.
struct StorageAdmissionRequest {
    QString operationType;
    qint64 payloadBytes = 0;   // negative counts as 0
    qint64 metadataBytes = 0;  // bytes kept in the database
    int fileCount = 1;         // below 1 counts as 1
    int chunkCount = 1;
    bool extraDataCopy = false;
    bool includeArchive = false;
    bool archiveExtraCopy = false;
};

struct StorageReservationResult {
    QString reservationId;  // empty on refusal
    qint64 expiresAt = 0;
    qint64 grantedBytes = 0;
    QJsonArray volumes;  // {volumeKey, volumeRole, grantedBytes, reservedBytes, reservedInodes} per row
    StorageError error;  // empty code on success
    bool ok() const { return !reservationId.isEmpty() && error.code.isEmpty(); }
};

// How many bytes of its quota a tenant occupies; every figure is at least 0.
struct TenantStorageUsage {
    qint64 registeredArtifactBytes = 0;
    qint64 inventoryProtectedBytes = 0;
    qint64 approvalAttachmentBytes = 0;
    qint64 activeReservationBytes = 0;
    qint64 usedBytes = 0;
    bool ok = false;
};

// The reservation id that stands for "no admission" while storage admission is switched off.
inline QString storageAdmissionDisabledId()
{
    return QStringLiteral("admission-disabled");
}
// The storage.admissionEnabled switch.
bool storageAdmissionEnabled(const VyrnConfig& config);
// The rounded-up x*a/b for x >= 0 and a, b >= 1, computed so that it cannot overflow for the sizes used here;
// 0 for x <= 0.
qint64 ceilMulDiv(qint64 x, qint64 a, qint64 b);
// The per-role bytes and file nodes of a request: the payload with a margin of 2 % (at least 64 MiB) on the
// roles the operation writes, the metadata bytes on "database".
StorageRequirements storageRequirementsFor(const StorageAdmissionRequest& request);
// The sum of the positive byte counts, saturating.
qint64 totalRequiredBytes(const StorageRequirements& requirements);
// The bytes of a role that the operation will store: its bytes without the volume's margin (never negative).
qint64 storedRequiredBytes(const StorageRequirements& requirements, const QString& role);
// The total the operation will store over all roles: what the tenant's quota is charged.
qint64 storedRequiredBytes(const StorageRequirements& requirements);
// The margin of a role, never above its bytes.
qint64 requiredMarginBytes(const StorageRequirements& requirements, const QString& role);
// The refusal (storageErrorJson) when the result carries one, else {reservationId, expiresAt, grantedBytes, volumes}.
QJsonObject storageReservationJson(const StorageReservationResult& result);
// The write begin for the reservation writes: 14 attempts while the database is busy or locked, sleeping
// min(50*n, 500) ms after the n-th ("storage_reservation_begin_failed:%1"). sleepMs may be empty (real sleep).
bool beginStorageTransaction(QSqlDatabase& db, QString* err, const std::function<void(int)>& sleepMs = {});
bool commitStorageTransaction(QSqlDatabase& db, QString* err);  // "storage_reservation_commit_failed:%1"
void rollbackStorageTransaction(QSqlDatabase& db);
// The release reason code of a task error: trimmed, lower case, cut at the first ':', every character that is
// not a letter, digit, '-' or '_' replaced by '_', "unspecified" when empty, at most 120 code points.
QString normalizedReleaseCode(const QString& errorCode);

// One probe of one volume role; also what the state file and the storage_volume_state table keep.
struct VolumeState {
    QString volumeKey;  // "<deviceId>|<mount root>"; empty when the role's root has no existing ancestor
    QString volumeRole;
    QStringList volumeRoles;  // every role on this volume, in the order data, database, archive, system
    QString rootPath;
    QStringList rootPaths;
    QString controlRootPath;
    QString deviceId;
    QString fileSystemType;
    QString state = QStringLiteral("unavailable");
    qint64 bytesTotal = 0;
    qint64 bytesAvailable = 0;
    qint64 inodesAvailable = -1;  // not measured
    qint64 stopLineBytes = 0;
    qint64 recoveryLineBytes = 0;
    qint64 reserveTargetBytes = 0;
    qint64 reserveAllocatedBytes = 0;
    int reserveTargetInodes = 0;
    int reserveAllocatedInodes = 0;
    qint64 stateSince = 0;
    qint64 aboveRecoverySince = 0;
    QString error;  // why the probe ended before deciding the state
};

// One volume as a set of storage requirements sees it.
struct StorageVolumeProbe {
    VolumeState volume;  // the probe of the first requested role found on the volume
    QStringList requestedRoles;
    qint64 requiredBytes = 0;
    qint64 requiredInodes = 0;
};

// What the platform reports about the volume that holds an existing path.
struct VolumeMeasurement {
    bool valid = false;
    bool ready = false;
    bool readOnly = false;
    qint64 bytesTotal = 0;
    qint64 bytesAvailable = 0;
    qint64 inodesAvailable = -1;  // -1: the file system keeps no inode count (btrfs, some network mounts)
    QString fileSystemType;
    QString mountRoot;  // cleaned
    QString deviceId;   // see volumeDeviceId
};

// How the service measures volumes and reads the clock; the default measures the real file system and reads
// the system clock. Tests replace either.
struct StorageControlPlatform {
    std::function<VolumeMeasurement(const QString& existingPath)> measure;
    std::function<qint64()> now;  // Unix seconds
    std::function<void(int)> sleepMs;  // waits between attempts to open a reservation transaction
};

// The root path of a role: data -> dataRoot, archive -> archive.rootDir or dataRoot, database -> the directory
// of dbPath, system -> storage.systemRootPath or the directory of the configuration file. Cleaned.
QString storageRootPathForRole(const VyrnConfig& config, const QString& role);
// The path itself when it exists (for a file, its directory), else the closest existing ancestor directory,
// else empty.
QString nearestExistingPath(const QString& path);
// The real measurement of the volume that holds the existing path, answering what QStorageInfo answers: the
// figures from one statvfs of the path on every call (with the inodes an unprivileged writer may still take), the
// mount root, type and device id from the process's copy of the mount table (see vyrn_mount_table.h).
VolumeMeasurement measureVolume(const QString& existingPath);
// The file system UUID when /dev/disk/by-uuid names the mount's device, else the device name, else the
// cleaned mount root.
QString volumeDeviceId(const QString& device, const QString& mountRoot);
// ".vyr-control" under controlRootPath (or rootPath), its "recovery-reserve.bin" and its "inode-reserve".
QString storageControlDir(const VolumeState& volume);
QString recoveryReservePath(const VolumeState& volume);
QString inodeReserveDir(const VolumeState& volume);
// storage.controlStatePath, or "storage-control-state.json" beside the configuration file.
QString storageControlStatePath(const VyrnConfig& config);
// The absolute path of the configuration file, "|", and the volume key.
QString volumeControlKey(const VyrnConfig& config, const QString& volumeKey);
// The volume object of the state file.
QJsonObject volumeStateJson(const VolumeState& volume);
// The name an answer gives a volume: the first 16 hex digits of the SHA-256 of its key, stable for the volume but
// carrying neither its device nor its mount folder. Empty for an empty key.
QString publicVolumeKey(const QString& volumeKey);
// The volume object of an answer: volumeStateJson with the public key and without the folders or the probe's error.
QJsonObject volumePublicJson(const VolumeState& volume);

// The registrations of one running expansion in the process-wide table; given back when released, destroyed or
// assigned over.
class StorageExpansionGuard {
public:
    StorageExpansionGuard() = default;
    ~StorageExpansionGuard();
    StorageExpansionGuard(const StorageExpansionGuard&) = delete;
    StorageExpansionGuard& operator=(const StorageExpansionGuard&) = delete;
    StorageExpansionGuard& operator=(StorageExpansionGuard&& other) noexcept;
    void release();
    bool isActive() const { return active_; }
    const QStringList& volumeKeys() const { return volumeKeys_; }
    // Whether one of the volumes was under pressure when registered: the table lets one expansion at a time
    // through such a volume.
    bool underPressure() const { return underPressure_; }

private:
    friend class VyrnStorageControlService;
    QStringList volumeKeys_;  // volume control keys, one per volume
    bool active_ = false;
    bool underPressure_ = false;
};

class VyrnStorageControlService {
public:
    // Built on the stack for one call over the caller's connection; an invalid (default-constructed)
    // handle is accepted, as the recovery pass must also run when the database cannot be opened.
    VyrnStorageControlService(const VyrnConfig& config, const QSqlDatabase& db);
    VyrnStorageControlService(const VyrnConfig& config, const QSqlDatabase& db, StorageControlPlatform platform);

    // Measures the role's volume and decides its state; never fails as a call (state "unavailable" and a code
    // in error instead). Follows what the node's other servers wrote to the state file since this process last
    // read it, and writes the state file only when this process has just put the volume into recovery for a
    // shortage of its own; otherwise changes only the process-wide volume control table.
    VolumeState probeVolume(const QString& role);
    // One entry per distinct volume among the requested roles; empty, with *error made by makeStorageError,
    // at the first role that cannot be judged.
    QMap<QString, StorageVolumeProbe> probeVolumesForRequirements(const StorageRequirements& requirements,
                                                                   StorageError* error = nullptr);
    // Whether the database can take the metadata writes of a reservation; false with a plain code in *err.
    bool checkMetadataHeadroom(const StorageRequirements& requirements, QString* err = nullptr);
    // Puts the role's volume into recovery after a writer failed for lack of space or a volume or metadata
    // failure. Acts only on the seven whole space and volume codes.
    void reportSpaceFailure(const QString& volumeRole, const QString& code);
    // Registers the volumes of the roles as running an expansion: at most two at once on a "normal" volume and one
    // under "pressure". Releases what the guard held first. Refusals are plain texts (no storage error is made):
    // "storage_expansion_bad_request" (no guard, no role), "storage_volume_unavailable",
    // "storage_metadata_unavailable" (recovery), "source_storage_space_insufficient" (write-blocked),
    // "storage_expansion_busy" (level reached).
    bool beginExpansion(const QStringList& volumeRoles, StorageExpansionGuard* guard, QString* err = nullptr);
    // Writes the state file entry and, with a valid open connection, the storage_volume_state row.
    bool persistVolumeState(const VolumeState& volume, QString* err = nullptr);
    // Writes the volume's entry of the state file, keeping every other member, under the node's lock of the file;
    // a recovery that another server wrote since the volume was probed is kept, not written over.
    bool writeControlState(const VolumeState& volume);
    // False when the volume of one of the four roles is write_blocked, recovery_only or unavailable.
    bool allVolumesWritable();

    // Brings the recovery reserve file to exactly targetBytes (allocated, never written) and the inode
    // reserve to targetInodes files; false with a code in *err, leaving what was already changed.
    bool adjustReserveFiles(const VolumeState& volume, qint64 targetBytes, int targetInodes, QString* err = nullptr);
    // Probes the metadata database and records its status; with reserves on it then sizes every volume's
    // reserves and writes its state, false with the first error in *err (may be null). With reserves off it
    // touches no file and no row and answers true.
    bool runRecoveryPass(QString* err);
    // Releases the reservations of tasks that ended in error ("E") once no processing lease of their content is
    // alive: at most min(limit, 100) per call, in one transaction. The number released, 0 for a limit below 1, or -1
    // with the error text in *err (may be null).
    int reconcileTerminalReservations(int limit, QString* err);

    // Storage admission of one operation (see storageRequirementsFor). Admission off: "admission-disabled" and no
    // row. On: checks the tenant quota and the free space of every volume concerned inside one immediate
    // transaction and writes one row per role. Must not run inside a transaction of the caller. A refusal leaves
    // the id empty and is also this thread's last storage error.
    StorageReservationResult reserve(qint64 tenantId, const QString& corpId, const QString& operationType,
                                     const QString& ownerType, const QString& ownerKey, const QString& idempotencyKey,
                                     const StorageRequirements& requirements, qint64 ttlSeconds);
    // Whether the reservation still serves a write of requiredBytes on the role; a refusal goes to *error (may be
    // null). Marks the reservation expired when its time is up.
    bool validateReservation(const QString& reservationId, qint64 tenantId, const QString& ownerKey,
                             const QString& volumeRole, qint64 requiredBytes, StorageError* error);
    // Moves bytes of one role from reserved to consumed; never overdraws a row.
    bool consumeReservation(const QString& reservationId, const QString& volumeRole, qint64 bytes,
                            QString* err = nullptr);
    // Release every active row of the reservation, or those of one role. An empty id and "admission-disabled"
    // change nothing; no active row is no error.
    bool releaseReservation(const QString& reservationId, const QString& reason, QString* err = nullptr);
    bool releaseReservationRole(const QString& reservationId, const QString& volumeRole, const QString& reason,
                                QString* err = nullptr);
    // Replaces the task's reservation by one sized for what the task still has to write and points the task at
    // it. Runs outside any transaction of the caller.
    StorageReservationResult refreshTaskReservation(qint64 taskPk, const StorageRequirements& requirements,
                                                    qint64 ttlSeconds);

    // Reads shared by admission and usage: -1 (with the error text) when the query failed. The held bytes are what
    // the live reservations on the volume will store, without their margins; the held margin is the largest margin
    // among them, which the volume keeps once for all the work in flight.
    qint64 activeReservedBytesOnVolume(const QString& volumeKey, qint64 now, QString* err = nullptr);
    qint64 activeReservedMarginOnVolume(const QString& volumeKey, qint64 now, QString* err = nullptr);
    qint64 activeReservedInodesOnVolume(const QString& volumeKey, qint64 now, QString* err = nullptr);
    qint64 tenantQuotaBytes(qint64 tenantId, QString* err = nullptr);  // "storage_quota_missing" without a row
    TenantStorageUsage tenantStorageUsage(qint64 tenantId, QString* err = nullptr);
    qint64 tenantUsedBytes(qint64 tenantId, QString* err = nullptr);
    // Quota, usage, waiting tasks and volumes of a tenant; an empty object when usage or quota cannot be given.
    QJsonObject tenantUsage(qint64 tenantId, QString* err = nullptr);

    using ReserveHook = std::function<StorageReservationResult(
        qint64 tenantId, const QString& corpId, const QString& operationType, const QString& ownerType,
        const QString& ownerKey, const QString& idempotencyKey, const StorageRequirements& requirements,
        qint64 ttlSeconds)>;
    // Tests of callers, process-wide: a non-empty hook answers every reserve call with admission on; empty restores
    // the real admission.
    static void setReserveHookForTesting(ReserveHook hook);

private:
    struct MeasureMemo;
    VolumeState probeVolume(const QString& role, MeasureMemo& memo);
    bool probeMetadata(QString* status);
    bool checkMetadataHeadroom(const StorageRequirements& requirements, QString* err, MeasureMemo& memo);
    QMap<QString, StorageVolumeProbe> probeVolumesForRequirements(const StorageRequirements& requirements,
                                                                   StorageError* error, MeasureMemo& memo);
    qint64 now() const;
    // The step of probeVolume that measures through memo: the volume of the role's root, the roles and roots it
    // holds and its control root; false with the code when the volume cannot take writes.
    bool placeVolume(const QString& role, MeasureMemo& memo, VolumeState* v, QString* refusal);

    // The steps of reserve, in the order it takes them; a step that answers ends the call with that answer.
    struct ReserveRun;
    std::optional<StorageReservationResult> reserveMeasureVolumes(ReserveRun& run);
    std::optional<StorageReservationResult> reserveReuseLive(ReserveRun& run);
    std::optional<StorageReservationResult> reserveCheckQuota(ReserveRun& run);
    std::optional<StorageReservationResult> reserveCheckVolumes(ReserveRun& run);
    StorageReservationResult reserveWriteRows(ReserveRun& run);

    VyrnConfig config;
    QSqlDatabase db;
    StorageControlPlatform platform;
};
