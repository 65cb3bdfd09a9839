// Storage volume control: the state of each storage volume (measured against its stop and recovery lines and
// remembered per process and in the state file), the reserve files kept on every volume and the recovery pass
// that sizes them, the record of a volume that ran out of space, and the storage reservations of operations.
#pragma once

#include "core/vyrn_config.h"
#include "storage/vyrn_storage_error.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <functional>

// Bytes and inodes an operation needs per volume role ("database", "data", "archive").
struct StorageRequirements {
    QMap<QString, qint64> bytesByRole;
    QMap<QString, qint64> inodesByRole;
};

// What an operation asks of storage.
struct StorageAdmissionRequest {
    QString operationType;
    qint64 payloadBytes = 0;
    qint64 secondaryBytes = 0;  // left 0 by send creation and retry
    qint64 metadataBytes = 0;
    int fileCount = 0;
    int chunkCount = 0;
    bool extraDataCopy = false;
    bool includeArchive = false;
    bool archiveExtraCopy = false;
};

struct StorageReservationResult {
    QString reservationId;  // empty on refusal
    qint64 expiresAt = 0;
    qint64 grantedBytes = 0;
    QJsonArray volumes;
    StorageError error;
};

// The reservation id that stands for "no admission" while storage admission is switched off.
inline QString storageAdmissionDisabledId()
{
    return QStringLiteral("admission-disabled");
}
// The storage.admissionEnabled switch.
bool storageAdmissionEnabled(const VyrnConfig& config);
// The per-role needs of a request. This build has no volume model yet: no role needs anything.
StorageRequirements storageRequirementsFor(const StorageAdmissionRequest& request);
// {reservationId, expiresAt, grantedBytes, volumes}
QJsonObject storageReservationJson(const StorageReservationResult& result);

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
    QString fileSystemType;
    QString mountRoot;  // cleaned
    QString deviceId;   // see volumeDeviceId
};

// How the service measures volumes and reads the clock; the default measures the real file system and reads
// the system clock. Tests replace either.
struct StorageControlPlatform {
    std::function<VolumeMeasurement(const QString& existingPath)> measure;
    std::function<qint64()> now;  // Unix seconds
};

// The root path of a role: data -> dataRoot, archive -> archive.rootDir or dataRoot, database -> the directory
// of dbPath, system -> storage.systemRootPath or the directory of the configuration file. Cleaned.
QString storageRootPathForRole(const VyrnConfig& config, const QString& role);
// The path itself when it exists (for a file, its directory), else the closest existing ancestor directory,
// else empty.
QString nearestExistingPath(const QString& path);
// The real measurement of the volume that holds the existing path (QStorageInfo).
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

// The volumes one writer registered as being filled; removes the registrations when released or destroyed.
class StorageExpansionGuard {
public:
    StorageExpansionGuard() = default;
    ~StorageExpansionGuard();
    StorageExpansionGuard(const StorageExpansionGuard&) = delete;
    StorageExpansionGuard& operator=(const StorageExpansionGuard&) = delete;
    void release();
    bool isActive() const { return !volumeKeys_.isEmpty(); }

private:
    friend class VyrnStorageControlService;
    QStringList volumeKeys_;
};

class VyrnStorageControlService {
public:
    // Built on the stack for one call over the caller's connection; an invalid (default-constructed)
    // handle is accepted, as the recovery pass must also run when the database cannot be opened.
    VyrnStorageControlService(const VyrnConfig& config, const QSqlDatabase& db);
    VyrnStorageControlService(const VyrnConfig& config, const QSqlDatabase& db, StorageControlPlatform platform);

    // Measures the role's volume and decides its state; never fails as a call (state "unavailable" and a code
    // in error instead). Changes only the process-wide volume control table.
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
    // Registers the volumes of the roles as being filled by the caller, in one process-wide table: a volume in
    // recovery gives "storage_metadata_unavailable", a blocked one "source_storage_space_insufficient", an
    // unmeasurable one "storage_volume_unavailable", one another writer holds "storage_expansion_busy", no roles or
    // a guard already in use "storage_expansion_bad_request".
    bool beginExpansion(const QStringList& volumeRoles, StorageExpansionGuard* guard, QString* err = nullptr);
    // Writes the state file entry and, with a valid open connection, the storage_volume_state row.
    bool persistVolumeState(const VolumeState& volume, QString* err = nullptr);
    // Writes the volume's entry of the state file, keeping every other member.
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
    // Releases up to limit reservations still held by tasks in the error state: the number handled, or a
    // negative value with the error text in *err (may be null).
    int reconcileTerminalReservations(int limit, QString* err);

    // Storage admission of one operation. Admission off: the id "admission-disabled". On: this build has no volume
    // accounting yet and grants the request without writing a row (id "SR" + 32 upper-case hex digits). A refusal
    // leaves the id empty, fills the error and records it as this thread's last storage error.
    StorageReservationResult reserve(qint64 tenantId, const QString& corpId, const QString& operationType,
                                     const QString& ownerType, const QString& ownerKey, const QString& idempotencyKey,
                                     const StorageRequirements& requirements, qint64 ttlSeconds);
    // Releases every still active row of the reservation ("storage_reservation_release_failed:%1"). An empty id
    // and "admission-disabled" change nothing; no active row is no error.
    bool releaseReservation(const QString& reservationId, const QString& reason, QString* err = nullptr);

    // Releases the reservation's rows of one volume role. An empty id and "admission-disabled" change nothing; an
    // empty role is "storage_reservation_role_required". This build's reservations own no rows, so any other id
    // has nothing to release either.
    bool releaseReservationRole(const QString& reservationId, const QString& volumeRole, const QString& reason,
                                QString* err = nullptr);
    // Moves bytes of one role from reserved to consumed. "admission-disabled" with admission off: true at once; a
    // negative count: "storage_reservation_bad_consumption". No volume accounting yet: nothing to move.
    bool consumeReservation(const QString& reservationId, const QString& volumeRole, qint64 bytes,
                            QString* err = nullptr);
    // Whether the reservation still admits the step. "admission-disabled" with admission off is valid at once. No
    // volume accounting yet: every reservation is valid.
    bool validateReservation(const QString& reservationId, qint64 tenantId, const QString& ownerKey,
                             const QString& volumeRole, qint64 requiredBytes, StorageError* error);
    // Reserves anew what the task still needs. Admission off: "admission-disabled"; on: granted without a row.
    StorageReservationResult refreshTaskReservation(qint64 taskPk, const QString& operationLabel,
                                                    const StorageRequirements& requirements, qint64 ttlSeconds);
    using ReserveHook = std::function<StorageReservationResult(
        qint64 tenantId, const QString& corpId, const QString& operationType, const QString& ownerType,
        const QString& ownerKey, const QString& idempotencyKey, const StorageRequirements& requirements,
        qint64 ttlSeconds)>;
    // Tests, process-wide: a non-empty hook answers every reserve call with admission on; empty restores the default.
    static void setReserveHookForTesting(ReserveHook hook);

private:
    struct MeasureMemo;
    VolumeState probeVolume(const QString& role, MeasureMemo& memo);
    bool probeMetadata(QString* status);
    qint64 now() const;

    VyrnConfig config;
    QSqlDatabase db;
    StorageControlPlatform platform;
};
