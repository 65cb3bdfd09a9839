// Storage volume control: the recovery pass over the storage volumes, the record of a volume that ran out
// of space, the release of reservations held by failed tasks and the check whether every volume takes
// writes. This build carries no volume probing yet: every operation succeeds without touching a file or
// a table (all volumes take writes, nothing to release), and a test seam makes them fail instead.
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
// True for the reservation codes a renewal can cure (expired, not found, not active, role missing, insufficient).
bool isStorageReservationRenewable(const QString& errorCode);

class VyrnStorageControlService {
public:
    // Built on the stack for one call over the caller's connection; an invalid (default-constructed)
    // handle is accepted, as the recovery pass must also run when the database cannot be opened.
    VyrnStorageControlService(const VyrnConfig& config, const QSqlDatabase& db);

    // One recovery pass; false with the error text in *err (may be null) when a step fails.
    bool runRecoveryPass(QString* err);
    // Records that the volume of that role failed for lack of space or metadata. Process-wide state,
    // kept under its own lock (the report may come from any request thread). Empty codes are ignored.
    void reportSpaceFailure(const QString& volumeRole, const QString& code);
    // Releases up to limit reservations still held by tasks in the error state: the number handled, or a
    // negative value with the error text in *err (may be null).
    int reconcileTerminalReservations(int limit, QString* err);
    // True when the database, data, system and archive volumes all take writes (despite the name, the
    // callers run their write-heavy passes only on true); false when any of them is blocked.
    bool anyVolumeNeedsRecovery();

    // Storage admission of one operation. Admission off: the id "admission-disabled". On: this build has no volume
    // accounting yet and grants the request without writing a row (id "SR" + 32 upper-case hex digits). A refusal
    // leaves the id empty, fills the error and records it as this thread's last storage error.
    StorageReservationResult reserve(qint64 tenantId, const QString& corpId, const QString& operationType,
                                     const QString& ownerType, const QString& ownerKey, const QString& idempotencyKey,
                                     const StorageRequirements& requirements, qint64 ttlSeconds);
    // Releases every still active row of the reservation ("storage_reservation_release_failed:%1"). An empty id
    // and "admission-disabled" change nothing; no active row is no error.
    bool releaseReservation(const QString& reservationId, const QString& reason, QString* err = nullptr);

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

    // Test seam, process-wide. A non-empty code makes runRecoveryPass and reconcileTerminalReservations
    // fail with it and anyVolumeNeedsRecovery answer false; an empty code restores success.
    static void setFailureCodeForTesting(const QString& code);
    // The reports received since the last reset, each "<volume role>:<code>", oldest first.
    static QStringList reportedSpaceFailuresForTesting();
    // Number of recovery passes run since the last reset.
    static int recoveryPassCountForTesting();
    // Clears the failure code, the reports and the pass count.
    static void resetForTesting();

private:
    VyrnConfig config;
    QSqlDatabase db;
};
