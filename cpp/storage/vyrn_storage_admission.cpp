// Storage admission: the requirements of an operation, reservations with their records, and the checks, consumption
// and releases that follow them while the operation writes.
#include "storage/vyrn_storage_control.h"
#include "storage/vyrn_storage_control_internal.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_statement.h"

#include <QMutex>
#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QUuid>

#include <algorithm>
#include <limits>
#include <optional>

namespace {

constexpr qint64 kMax = std::numeric_limits<qint64>::max();
// Floor of the safety margin. Two per cent of the payload exceeds it only above 3,355,443,200
// bytes; smaller payloads get this fixed amount.
constexpr qint64 kMinimumMargin = 67108864;  // 64 MiB
const QString kMetadataUnavailable = QStringLiteral("storage_metadata_unavailable");
// When a refusal comes from room that work in flight holds: that work usually ends within this time.
constexpr int kHeldRoomRetrySeconds = 30;

// Adds without passing the 64-bit maximum. The limit is tested as kMax - a, so the test itself
// cannot overflow; with a at zero or below the sum cannot exceed the maximum.
qint64 addSat(qint64 a, qint64 b)
{
    if (a > 0 && b > kMax - a)
        return kMax;
    return a + b;
}

// The limit is tested by division, before the product is formed. A zero or negative operand gives
// 0, so a bad size adds no requirement.
qint64 mulSat(qint64 x, qint64 factor)
{
    if (x <= 0 || factor <= 0)
        return 0;
    return x > kMax / factor ? kMax : x * factor;
}

// Several roles can live on one volume, and a refusal has a single role text: "archive" and "data"
// listed in that order give "archive,data".
QString joinedRoles(const StorageVolumeProbe& probe)
{
    return probe.requestedRoles.join(QLatin1Char(','));
}

// The tenant's reservations that hold room now: one per send or upload in flight (a reservation spans volumes).
qint64 liveReservationCount(QSqlDatabase& db, qint64 tenantId, qint64 at)
{
    // DISTINCT is needed because a reservation has one row per role; a plain count would show a
    // send with data and archive as two.
    VyrnStatement q(db, QStringLiteral("SELECT COUNT(DISTINCT reservation_id) FROM storage_reservation "
                                       "WHERE tenant_id=? AND state='active' AND expires_at>? AND reserved_bytes>0"));
    // A failed read counts as 0. The figure only fills in the details of a quota refusal that is
    // already decided.
    if (!q.isPrepared())
        return 0;
    q->addBindValue(tenantId);
    q->addBindValue(at);
    return q->exec() && q->next() ? q->value(0).toLongLong() : 0;
}

QMutex g_hookMutex;
// Guarded by g_hookMutex; read it through currentReserveHook, which hands out a copy.
VyrnStorageControlService::ReserveHook g_reserveHook;

// The reservation id of the result stays empty and error.code is set, which is how
// storageReservationJson tells a refusal from a grant.
StorageReservationResult refusal(const QString& code, const QString& role, qint64 required, qint64 available,
                                 bool retryable, int retryAfter)
{
    StorageReservationResult result;
    result.error = makeStorageError(code, role, required, available, retryable, retryAfter);
    return result;
}

}  // namespace

bool storageAdmissionEnabled(const VyrnConfig& config)
{
    return config.storage.admissionEnabled;
}

// Rounds x * a / b up without forming x * a, by scaling the quotient and the remainder of x / b
// apart. For 251, 2 and 100: 2 * 2 = 4, plus (100 + 2 * 51 - 1) / 100 = 2, gives 6 for an exact
// 5.02. The remainder term is plain arithmetic, so a and b must stay small.
qint64 ceilMulDiv(qint64 x, qint64 a, qint64 b)
{
    if (x <= 0 || a <= 0 || b <= 0)
        return 0;
    return addSat(mulSat(x / b, a), (b + a * (x % b) - 1) / b);
}

// Fills three maps by role. The bytes of a role include its margin, and marginBytesByRole says how
// much of them that is, so that storedRequiredBytes can take the two apart again for the quota and
// the volume checks.
StorageRequirements storageRequirementsFor(const StorageAdmissionRequest& request)
{
    StorageRequirements out;
    // A negative payload counts as 0 and a missing file count as 1, so even an empty data
    // operation asks for the minimum margin and some inodes.
    const qint64 payload = qMax<qint64>(request.payloadBytes, 0);
    const qint64 files = qMax(request.fileCount, 1);
    const qint64 margin2 = ceilMulDiv(payload, 2, 100);
    const QString data = QStringLiteral("data");
    const QString archive = QStringLiteral("archive");

    // No margin is entered for the database role, so all its bytes count as stored.
    if (request.metadataBytes > 0) {
        out.bytesByRole.insert(QStringLiteral("database"), request.metadataBytes);
        out.inodesByRole.insert(QStringLiteral("database"), 4);
    }
    const QString& op = request.operationType;
    // An attachment needs the metadata room alone; without metadata bytes its requirements are
    // empty, and there is then no role to check or write a row for.
    if (op == QLatin1String("approval_attachment"))
        return out;
    const qint64 margin = qMax(margin2, kMinimumMargin);
    // For a payload of 100 MiB the margin is 64 MiB, so one archive copy asks for 164 MiB and two
    // inodes per file, and the extra copy raises that to 264 MiB and three. The margin is added
    // once either way.
    auto addArchive = [&] {
        const bool two = request.archiveExtraCopy;
        out.bytesByRole.insert(archive, addSat(two ? mulSat(payload, 2) : payload, margin));
        out.inodesByRole.insert(archive, files * (two ? 3 : 2));
        out.marginBytesByRole.insert(archive, margin);
    };
    // These operations need one copy of the payload on the data volume, where the general case
    // below needs two.
    if (op == QLatin1String("finalize") || op == QLatin1String("decrypt") || op == QLatin1String("preview")) {
        out.bytesByRole.insert(data, addSat(payload, margin));
        out.inodesByRole.insert(data, 4 * files);
        out.marginBytesByRole.insert(data, margin);
    } else if (op == QLatin1String("archive")) {
        addArchive();
    } else {
        // Any operation type not named above lands here and asks for two copies plus the margin:
        // 264 MiB for a payload of 100 MiB.
        qint64 bytes = addSat(mulSat(payload, 2), margin);
        // The third copy brings its own two per cent and 64 KiB, which for 100 MiB adds 102 MiB
        // and 64 KiB. That surcharge is not entered as margin, so it counts as stored bytes and
        // against the quota.
        if (request.extraDataCopy)
            bytes = addSat(bytes, addSat(addSat(payload, margin2), 65536));
        out.bytesByRole.insert(data, bytes);
        // At least one chunk per file is assumed: 3 files with no chunk count need 12 + 3 = 15
        // inodes, and with 10 chunks 12 + 10 = 22.
        out.inodesByRole.insert(data, 4 * files + qMax<qint64>(request.chunkCount, files));
        out.marginBytesByRole.insert(data, margin);
        if (request.includeArchive)
            addArchive();
    }
    return out;
}

// Sums the roles with their margins, so two roles on one volume count two margins here. The checks
// do not decide by this total; it is the amount granted when admission is off and the figure shown
// in several refusals.
qint64 totalRequiredBytes(const StorageRequirements& requirements)
{
    qint64 total = 0;
    for (const qint64 bytes : requirements.bytesByRole) {
        if (bytes > 0)
            total = addSat(total, bytes);
    }
    return total;
}

// The margin is clamped to between 0 and the bytes of the role, so the stored part cannot go
// negative: 50 bytes with a margin of 80 give a margin of 50 and 0 stored.
qint64 requiredMarginBytes(const StorageRequirements& requirements, const QString& role)
{
    const qint64 bytes = qMax<qint64>(requirements.bytesByRole.value(role, 0), 0);
    return qBound<qint64>(0, requirements.marginBytesByRole.value(role, 0), bytes);
}

qint64 storedRequiredBytes(const StorageRequirements& requirements, const QString& role)
{
    const qint64 bytes = qMax<qint64>(requirements.bytesByRole.value(role, 0), 0);
    return bytes - requiredMarginBytes(requirements, role);
}

// The sum over all roles without margins, which is what reserveCheckQuota charges to the tenant.
qint64 storedRequiredBytes(const StorageRequirements& requirements)
{
    qint64 total = 0;
    for (auto it = requirements.bytesByRole.constBegin(); it != requirements.bytesByRole.constEnd(); ++it)
        total = addSat(total, storedRequiredBytes(requirements, it.key()));
    return total;
}

QJsonObject storageReservationJson(const StorageReservationResult& result)
{
    // A refusal is answered in the error form alone, with none of the reservation fields.
    if (!result.error.code.isEmpty())
        return storageErrorJson(result.error);
    QJsonObject out;
    out.insert(QStringLiteral("reservationId"), result.reservationId);
    // The figures go out as JSON numbers through double, which is exact for whole numbers up to 2
    // to the power of 53.
    out.insert(QStringLiteral("expiresAt"), static_cast<double>(result.expiresAt));
    out.insert(QStringLiteral("grantedBytes"), static_cast<double>(result.grantedBytes));
    // The stored key names the device and the mount folder: an answer carries only its public form.
    QJsonArray volumes;
    for (const QJsonValue& v : result.volumes) {
        QJsonObject volume = v.toObject();
        const QString stored = volume.value(QStringLiteral("volumeKey")).toString();
        volume.insert(QStringLiteral("volumeKey"), publicVolumeKey(stored));
        volumes.append(volume);
    }
    out.insert(QStringLiteral("volumes"), volumes);
    return out;
}

bool beginStorageTransaction(QSqlDatabase& db, QString* err, const std::function<void(int)>& sleepMs)
{
    // Without a sleeper from the caller, waiting blocks the current thread.
    const std::function<void(int)> sleeper =
        sleepMs ? sleepMs : std::function<void(int)>([](int ms) { QThread::msleep(static_cast<unsigned long>(ms)); });
    return beginImmediateTransaction(db, err, QStringLiteral("storage_reservation_begin_failed"), 14, sleeper, 500);
}

// A failed commit may leave the transaction open, so the callers here follow a false answer with a
// rollback.
bool commitStorageTransaction(QSqlDatabase& db, QString* err)
{
    QSqlQuery q(db);
    if (q.exec(QStringLiteral("COMMIT")))
        return true;
    setErr(err, QStringLiteral("storage_reservation_commit_failed:%1").arg(sqliteErrorText(q.lastError())));
    return false;
}

// Nothing is reported from here, since the callers are already answering with a refusal of their
// own.
void rollbackStorageTransaction(QSqlDatabase& db)
{
    QSqlQuery q(db);
    q.exec(QStringLiteral("ROLLBACK"));
}

// ---- records ----------------------------------------------------------------------------------------------------

namespace {

// One figure over the volume's active reservations: "%1" the aggregate, which is never below 0.
qint64 activeReservationFigure(const QSqlDatabase& db, const char* aggregate, const QString& volumeKey, qint64 at,
                               const char* failedCode, QString* err)
{
    // The aggregate is put into the text because an SQL expression cannot be bound as a value; it
    // must therefore be a constant from this code, as it is in the three callers. COALESCE turns
    // the NULL of an aggregate over no rows into 0.
    VyrnStatement q(db, QStringLiteral("SELECT COALESCE(%1, 0) FROM storage_reservation "
                                       "WHERE volume_key=? AND state='active' AND expires_at>?")
                            .arg(QLatin1String(aggregate)));
    if (q.isPrepared()) {
        q->addBindValue(volumeKey);
        q->addBindValue(at);
        // The result is raised to at least 0 so that -1 stays free to mean a failed query.
        if (q->exec() && q->next())
            return qMax<qint64>(q->value(0).toLongLong(), 0);
    }
    setErr(err, QStringLiteral("%1:%2").arg(QLatin1String(failedCode), sqliteErrorText(q->lastError())));
    return -1;
}

}  // namespace

// Adds up what the reservations still have to store. A row with 164 reserved and a margin of 64
// counts 100; once consumption has brought it down to 64 or less it counts 0, not a negative
// amount that would hide the room held by others.
qint64 VyrnStorageControlService::activeReservedBytesOnVolume(const QString& volumeKey, qint64 at, QString* err)
{
    // The margin is held once per volume (below), not once per reservation.
    return activeReservationFigure(db, "SUM(CASE WHEN reserved_bytes > margin_bytes THEN reserved_bytes - margin_bytes ELSE 0 END)", volumeKey, at,
                                   "storage_reserved_bytes_query_failed", err);
}

// Takes the largest margin, not the sum: rows with margins of 64 and 80 hold 80 between them. A
// margin is capped by what its row still reserves, so a row consumed down to 10 holds at most 10.
qint64 VyrnStorageControlService::activeReservedMarginOnVolume(const QString& volumeKey, qint64 at, QString* err)
{
    return activeReservationFigure(db, "MAX(CASE WHEN margin_bytes < reserved_bytes THEN margin_bytes ELSE reserved_bytes END)", volumeKey, at,
                                   "storage_reserved_margin_query_failed", err);
}

// Inodes have no margin and are simply summed. consumeReservation lowers bytes only, so a
// reservation holds its inodes in full until it is released or expires.
qint64 VyrnStorageControlService::activeReservedInodesOnVolume(const QString& volumeKey, qint64 at, QString* err)
{
    return activeReservationFigure(db, "SUM(reserved_inodes)", volumeKey, at, "storage_reserved_inodes_query_failed",
                                   err);
}

// Answers -1 for a failure or a missing policy row, each with its own code, and 0 for a NULL
// quota. reserveCheckQuota refuses any value below 1, so neither result works as "unlimited".
qint64 VyrnStorageControlService::tenantQuotaBytes(qint64 tenantId, QString* err)
{
    VyrnStatement q(db, QStringLiteral("SELECT quota_bytes FROM tenant_storage_policy WHERE tenant_id=?"));
    if (q.isPrepared()) {
        q->addBindValue(tenantId);
        if (q->exec()) {
            if (!q->next()) {
                setErr(err, QStringLiteral("storage_quota_missing"));
                return -1;
            }
            return q->value(0).isNull() ? 0 : q->value(0).toLongLong();
        }
    }
    setErr(err, QStringLiteral("storage_quota_query_failed:%1").arg(sqliteErrorText(q->lastError())));
    return -1;
}

// ---- reserving --------------------------------------------------------------------------------------------------

void VyrnStorageControlService::setReserveHookForTesting(ReserveHook hook)
{
    const QMutexLocker lock(&g_hookMutex);
    g_reserveHook = std::move(hook);
}

namespace {

VyrnStorageControlService::ReserveHook currentReserveHook()
{
    // The hook is copied under the lock and called after the lock is gone, so a slow hook does not
    // block the setter, and a hook may replace itself without a deadlock.
    const QMutexLocker lock(&g_hookMutex);
    return g_reserveHook;
}

// Admission off: no row and no check, the whole amount granted under the fixed id.
StorageReservationResult admissionDisabledResult(qint64 total, qint64 at, qint64 ttlSeconds)
{
    StorageReservationResult result;
    // validateReservation, consumeReservation and the releases recognise this fixed id and skip
    // the table for it.
    result.reservationId = storageAdmissionDisabledId();
    // reserve answers here before it has checked ttlSeconds, so a zero or negative lifetime is
    // raised to 60 seconds.
    result.expiresAt = addSat(at, qMax<qint64>(ttlSeconds, 60));
    result.grantedBytes = total;
    return result;
}

// A refusal met inside the reservation's transaction, which it rolls back.
StorageReservationResult rollBackWith(QSqlDatabase& db, const QString& code, const QString& role, qint64 required,
                                      qint64 available, bool retryable)
{
    // SQLite does not nest BEGIN, so a transaction left open by a refusal would make the next one
    // on this connection fail.
    rollbackStorageTransaction(db);
    return refusal(code, role, required, available, retryable, 0);
}

// The rows of a reservation in the order its answer lists them: by volume key, then role.
void sortByVolume(QList<QJsonObject>& rows)
{
    // Rows ("b", "data"), ("a", "data") and ("a", "archive") come out as a/archive, a/data,
    // b/data, whatever order they were read in.
    std::stable_sort(rows.begin(), rows.end(), [](const QJsonObject& a, const QJsonObject& b) {
        const QString ka = a.value(QStringLiteral("volumeKey")).toString();
        const QString kb = b.value(QStringLiteral("volumeKey")).toString();
        if (ka != kb)
            return ka < kb;
        return a.value(QStringLiteral("volumeRole")).toString() < b.value(QStringLiteral("volumeRole")).toString();
    });
}

}  // namespace

// One reserve call while its steps run: the request, the volumes measured for it and the moment it is judged at.
struct VyrnStorageControlService::ReserveRun {
    qint64 tenantId;
    // The strings and the requirements are references to the arguments of reserve, so a run must
    // not outlive that call.
    const QString& corpId;
    const QString& operationType;
    const QString& ownerType;
    const QString& ownerKey;
    const QString& idempotencyKey;
    const StorageRequirements& requirements;
    qint64 ttlSeconds;
    qint64 total;
    // Handed to every measurement of the call, from the headroom check to the volume lookup while
    // the rows are written.
    MeasureMemo memo;
    // Keyed by volume key, so roles sharing a volume are judged together; reserveWriteRows accepts
    // only volumes found here.
    QMap<QString, StorageVolumeProbe> probes;
    // Taken once, after measuring. The expiry tests and the row times of the run all use this
    // value, so no reservation can be live for one step and expired for the next.
    qint64 at = 0;
    QString stepErr;
};

// Runs the steps in a fixed order and stops at the first one that returns a result. Admission off
// and the hook are answered before anything is checked; then come the arguments, the measuring,
// and inside one transaction the reuse, the quota, the volumes and the rows. A step that ends the
// call inside the transaction has committed or rolled back itself, so reserve has nothing to clean
// up.
StorageReservationResult VyrnStorageControlService::reserve(qint64 tenantId, const QString& corpId,
                                                            const QString& operationType, const QString& ownerType,
                                                            const QString& ownerKey, const QString& idempotencyKey,
                                                            const StorageRequirements& requirements,
                                                            qint64 ttlSeconds)
{
    const qint64 total = totalRequiredBytes(requirements);
    if (!storageAdmissionEnabled(config))
        return admissionDisabledResult(total, now(), ttlSeconds);
    // An installed hook replaces the whole admission and gets the arguments unchecked. An empty
    // reservation id in its result is taken as a refusal, and the error is recorded.
    if (const ReserveHook hook = currentReserveHook()) {
        StorageReservationResult hooked =
            hook(tenantId, corpId, operationType, ownerType, ownerKey, idempotencyKey, requirements, ttlSeconds);
        if (hooked.reservationId.isEmpty())
            recordStorageError(hooked.error);
        return hooked;
    }
    // Marked as not retryable, since the same arguments would be refused again.
    if (tenantId <= 0 || corpId.isEmpty() || operationType.isEmpty() || ownerType.isEmpty() || ownerKey.isEmpty() ||
        idempotencyKey.isEmpty() || ttlSeconds <= 0)
        return refusal(kMetadataUnavailable, QString(), total, 0, false, 0);

    // The braces fill the members in the order they are declared, so a new field in ReserveRun has
    // to be matched here.
    ReserveRun run{tenantId, corpId, operationType, ownerType, ownerKey, idempotencyKey, requirements, ttlSeconds,
                   total,    MeasureMemo{platform, {}, {}}, {}, 0, {}};
    // The headroom check and the volume probes run before the transaction begins, so the time they
    // take does not keep it open.
    if (std::optional<StorageReservationResult> refused = reserveMeasureVolumes(run))
        return *refused;
    if (!beginStorageTransaction(db, &run.stepErr, platform.sleepMs))
        return refusal(kMetadataUnavailable, QString(), total, 0, true, 0);
    // Reuse comes before the quota and volume checks: a repeated request would otherwise be
    // weighed against the room its own reservation already holds, and could be refused for it.
    if (std::optional<StorageReservationResult> live = reserveReuseLive(run))
        return *live;
    if (std::optional<StorageReservationResult> refused = reserveCheckQuota(run))
        return *refused;
    if (std::optional<StorageReservationResult> refused = reserveCheckVolumes(run))
        return *refused;
    return reserveWriteRows(run);
}

std::optional<StorageReservationResult> VyrnStorageControlService::reserveMeasureVolumes(ReserveRun& run)
{
    QString headroomErr;
    // Only an unavailable volume keeps its own code; every other headroom failure is folded into
    // the general metadata code. Both are put on the "database" role and invite a retry after 60
    // seconds.
    if (!checkMetadataHeadroom(run.requirements, &headroomErr, run.memo)) {
        const QString code = headroomErr == QLatin1String("storage_volume_unavailable") ? headroomErr
                                                                                         : kMetadataUnavailable;
        return refusal(code, QStringLiteral("database"), run.total, 0, true, 60);
    }
    StorageError probeError;
    run.probes = probeVolumesForRequirements(run.requirements, &probeError, run.memo);
    if (!probeError.code.isEmpty()) {
        StorageReservationResult result;
        result.error = probeError;
        return result;
    }

    // The clock is read after the probes, so time spent measuring is not taken from the lifetime
    // of the reservation.
    run.at = now();
    for (const StorageVolumeProbe& p : std::as_const(run.probes)) {
        const VolumeState& v = p.volume;
        // Only these two states refuse outright. Volumes in any other state go on to the figures
        // in reserveCheckVolumes.
        if (v.state != QLatin1String("write_blocked") && v.state != QLatin1String("recovery_only"))
            continue;
        // Picks the code that names the real shortage. With 1000 inodes available, a target of 900
        // and 120 required, only 100 are usable and the inode code is given. A negative available
        // count skips the test and leaves the byte code.
        const bool inodesShort =
            v.inodesAvailable >= 0 && qMax<qint64>(0, v.inodesAvailable - v.reserveTargetInodes) < p.requiredInodes;
        return refusal(inodesShort ? QStringLiteral("storage_inode_space_insufficient")
                                   : QStringLiteral("source_storage_space_insufficient"),
                       joinedRoles(p), p.requiredBytes, v.bytesAvailable, true, 0);
    }
    return std::nullopt;
}

// A repeated request gets the live reservation of its key back as it is.
std::optional<StorageReservationResult> VyrnStorageControlService::reserveReuseLive(ReserveRun& run)
{
    VyrnStatement reuse(db, QStringLiteral(
                                "SELECT reservation_id, expires_at, volume_key, volume_role, granted_bytes, "
                                "reserved_bytes, reserved_inodes FROM storage_reservation "
                                "WHERE tenant_id=? AND idempotency_key=? AND state='active' AND expires_at>? "
                                "ORDER BY id"));
    if (!reuse.isPrepared())
        return rollBackWith(db, kMetadataUnavailable, QString(), run.total, 0, true);
    QSqlQuery& q = reuse.query();
    q.addBindValue(run.tenantId);
    q.addBindValue(run.idempotencyKey);
    q.addBindValue(run.at);
    if (!q.exec())
        return rollBackWith(db, kMetadataUnavailable, QString(), run.total, 0, true);
    StorageReservationResult found;
    QList<QJsonObject> rows;
    while (q.next()) {
        const QString id = q.value(0).toString();
        const qint64 expires = q.value(1).toLongLong();
        // The row with the lowest id sets the reservation to answer with. Rows under the same key
        // with another id or expiry are skipped, so that two reservations are not added into one
        // grant.
        if (found.reservationId.isEmpty()) {
            found.reservationId = id;
            found.expiresAt = expires;
        } else if (id != found.reservationId || expires != found.expiresAt) {
            continue;
        }
        // The grant is what was given at first, not what is left: a partly consumed reservation
        // repeats its original figure, and reservedBytes in each volume entry shows the remainder.
        found.grantedBytes = addSat(found.grantedBytes, qMax<qint64>(q.value(4).toLongLong(), 0));
        rows.append(QJsonObject{{QStringLiteral("volumeKey"), q.value(2).toString()},
                                {QStringLiteral("volumeRole"), q.value(3).toString()},
                                {QStringLiteral("grantedBytes"), static_cast<double>(q.value(4).toLongLong())},
                                {QStringLiteral("reservedBytes"), static_cast<double>(q.value(5).toLongLong())},
                                {QStringLiteral("reservedInodes"), static_cast<double>(q.value(6).toLongLong())}});
    }
    // No live reservation: the transaction stays open for the checks that follow.
    if (found.reservationId.isEmpty())
        return std::nullopt;
    sortByVolume(rows);
    for (const QJsonObject& row : std::as_const(rows))
        found.volumes.append(row);
    // Only reads have happened, but the transaction must still be ended before the call returns.
    if (!commitStorageTransaction(db, &run.stepErr))
        return rollBackWith(db, kMetadataUnavailable, QString(), run.total, 0, true);
    return found;
}

// The quota is charged what the operation will store; its margin is the volume's concern, checked below.
std::optional<StorageReservationResult> VyrnStorageControlService::reserveCheckQuota(ReserveRun& run)
{
    const qint64 stored = storedRequiredBytes(run.requirements);
    const TenantStorageUsage usage = tenantStorageUsage(run.tenantId, &run.stepErr);
    const qint64 used = usage.ok ? usage.usedBytes : -1;
    const qint64 quota = tenantQuotaBytes(run.tenantId, &run.stepErr);
    // Unknown usage (-1), a failed or missing quota (-1) and a NULL or zero quota (0) all end
    // here: without both figures nothing is admitted.
    if (used < 0 || quota < 1)
        return rollBackWith(db, kMetadataUnavailable, QString(), run.total, 0, true);
    // Written as a subtraction so that a requirement saturated at the maximum cannot overflow.
    // With a quota of 1000 and 900 used, 100 bytes pass and 101 are refused.
    if (stored <= quota - used)
        return std::nullopt;
    // The refusal says what fills the quota and who may raise it, read in the same transaction as the check.
    StorageQuotaHolders holders;
    holders.quotaBytes = quota;
    holders.reservedBytes = usage.activeReservationBytes;
    // The used bytes include the active reservations, so these are taken off to get what is really
    // stored; the floor of 0 covers a difference below zero.
    holders.storedBytes = qMax<qint64>(0, used - usage.activeReservationBytes);
    holders.reservationCount = liveReservationCount(db, run.tenantId, run.at);
    holders.raisedBy = config.tenant.mode == QLatin1String("multi") ? QStringLiteral("platform_admin")
                                                                     : QStringLiteral("tenant_admin");
    // Only stored bytes make the refusal final: room held by work in flight comes back when that work ends.
    const bool heldByWork = holders.reservedBytes > 0 && stored <= quota - holders.storedBytes;
    // The holders are read before this point, while the transaction is still open. Example: a
    // quota of 1000 with 600 stored and 300 reserved refuses 200 bytes, but 200 fit into 1000 -
    // 600, so a retry after 30 seconds is offered. With 900 stored they would not fit even without
    // the reservations, and the refusal is final.
    rollbackStorageTransaction(db);
    StorageReservationResult refused =
        refusal(QStringLiteral("tenant_quota_exceeded"), QStringLiteral("tenant"), stored,
                qMax<qint64>(0, quota - used), heldByWork, heldByWork ? kHeldRoomRetrySeconds : 0);
    refused.error.quota = holders;
    if (heldByWork)
        refused.error.message = storageHeldByWorkInFlightMessage();
    // Recorded only now, so that the stored error carries the quota holders and the changed
    // message.
    setLastStorageError(refused.error);
    return refused;
}

std::optional<StorageReservationResult> VyrnStorageControlService::reserveCheckVolumes(ReserveRun& run)
{
    for (const StorageVolumeProbe& p : std::as_const(run.probes)) {
        const VolumeState& v = p.volume;
        const QString roles = joinedRoles(p);
        // The three sums are read inside the transaction and at the moment of the run, so expired
        // rows count for nothing even while their state still says active. Any -1 means a failed
        // query, and the volume is then refused, not taken as empty.
        const qint64 heldBytes = activeReservedBytesOnVolume(v.volumeKey, run.at, &run.stepErr);
        const qint64 heldMargin = activeReservedMarginOnVolume(v.volumeKey, run.at, &run.stepErr);
        const qint64 heldInodes = activeReservedInodesOnVolume(v.volumeKey, run.at, &run.stepErr);
        if (heldBytes < 0 || heldMargin < 0 || heldInodes < 0)
            return rollBackWith(db, kMetadataUnavailable, roles, p.requiredBytes, 0, true);
        // The volume keeps one margin for all the work in flight on it: the largest one asked for or held.
        qint64 storedHere = 0;
        // Starting from the margin already held lets a small request share a larger margin and a
        // larger request raise it.
        qint64 margin = heldMargin;
        for (const QString& role : p.requestedRoles) {
            storedHere = addSat(storedHere, storedRequiredBytes(run.requirements, role));
            margin = qMax(margin, requiredMarginBytes(run.requirements, role));
        }
        const qint64 required = addSat(storedHere, margin);
        // Room ends at the stop line, not at the last free byte. It can be negative on a full
        // volume; refusals then report 0 available.
        const qint64 room = v.bytesAvailable - v.stopLineBytes;
        const qint64 free = room - heldBytes;
        // Example in MiB: with room 300, 100 held and a margin of 64, a request storing 100 needs
        // 164 of the 200 free and passes. The same request again finds 200 held and only 100 free,
        // and is refused. As 164 would fit into the whole 300, it is told to retry after 30
        // seconds.
        if (required > free) {
            // When roles share the volume, the archive code wins over the source code.
            const QString code = p.requestedRoles.contains(QLatin1String("archive"))
                                     ? QStringLiteral("archive_storage_space_insufficient")
                                     : QStringLiteral("source_storage_space_insufficient");
            const bool heldByWork = heldBytes > 0 && required <= room;
            rollbackStorageTransaction(db);
            StorageReservationResult refused = refusal(code, roles, required, qMax<qint64>(0, free), true,
                                                       heldByWork ? kHeldRoomRetrySeconds : 0);
            if (heldByWork) {
                refused.error.message = storageHeldByWorkInFlightMessage();
                setLastStorageError(refused.error);
            }
            return refused;
        }
        // Inodes are weighed like bytes, against what is available minus what live reservations
        // hold; a negative available count skips the test.
        if (v.inodesAvailable >= 0 && p.requiredInodes > v.inodesAvailable - heldInodes)
            return rollBackWith(db, QStringLiteral("storage_inode_space_insufficient"), roles, required,
                                qMax<qint64>(0, free), true);
        if (!persistVolumeState(v, &run.stepErr))
            return rollBackWith(db, kMetadataUnavailable, roles, p.requiredBytes, 0, true);
    }
    return std::nullopt;
}

// One row per role, then the commit that makes the reservation hold.
StorageReservationResult VyrnStorageControlService::reserveWriteRows(ReserveRun& run)
{
    const StorageRequirements& requirements = run.requirements;
    StorageReservationResult result;
    // "SRV" and 32 upper-case hexadecimal digits. All rows of the reservation share this id, which
    // is how the later calls find them.
    result.reservationId = QStringLiteral("SRV") + QUuid::createUuid().toString(QUuid::Id128).toUpper();
    result.expiresAt = addSat(run.at, run.ttlSeconds);
    // A key may be used again after its reservation has ended. reserveReuseLive found no live row
    // for it, so a conflicting row is an ended or expired one and is taken over whole: consumption
    // returns to 0 and the release fields are cleared. A column added to the insert needs its
    // place in the update too, or the old value would survive.
    VyrnStatement upsert(
        db, QStringLiteral(
                "INSERT INTO storage_reservation(reservation_id, corp_id, tenant_id, operation_type, owner_type, "
                "owner_key, idempotency_key, volume_key, volume_role, granted_bytes, consumed_bytes, reserved_bytes, "
                "reserved_inodes, state, created_at, updated_at, expires_at, committed_at, released_at, "
                "release_reason, margin_bytes) VALUES(?,?,?,?,?,?,?,?,?,?,0,?,?,'active',?,?,?,NULL,NULL,NULL,?) "
                "ON CONFLICT(tenant_id, idempotency_key, volume_key, volume_role) DO UPDATE SET "
                "reservation_id=excluded.reservation_id, corp_id=excluded.corp_id, "
                "operation_type=excluded.operation_type, owner_type=excluded.owner_type, "
                "owner_key=excluded.owner_key, granted_bytes=excluded.granted_bytes, consumed_bytes=0, "
                "reserved_bytes=excluded.reserved_bytes, reserved_inodes=excluded.reserved_inodes, state='active', "
                "created_at=excluded.created_at, updated_at=excluded.updated_at, expires_at=excluded.expires_at, "
                "committed_at=NULL, released_at=NULL, release_reason=NULL, margin_bytes=excluded.margin_bytes"));
    for (auto it = requirements.bytesByRole.constBegin(); it != requirements.bytesByRole.constEnd(); ++it) {
        const QString& role = it.key();
        // A role asking for 0 bytes still gets its row, so validateReservation does not report the
        // role as missing.
        const qint64 bytes = qMax<qint64>(it.value(), 0);
        const QString volumeKey = probeVolume(role, run.memo).volumeKey;
        // The row must point at a volume that passed the checks; on any other key it would hold
        // room that nobody has weighed.
        if (!run.probes.contains(volumeKey))
            return rollBackWith(db, kMetadataUnavailable, role, bytes, 0, true);
        const qint64 inodes = qMax<qint64>(requirements.inodesByRole.value(role, 0), 0);
        if (!upsert.isPrepared())
            return rollBackWith(db, kMetadataUnavailable, role, bytes, 0, true);
        QSqlQuery& q = upsert.query();
        // The order must follow the question marks: corp id before tenant id, then the bytes
        // twice, for granted and reserved, and the moment twice, for created and updated. The
        // consumed amount and the state are written in the statement itself.
        for (const QVariant& value :
             {QVariant(result.reservationId), QVariant(run.corpId), QVariant(run.tenantId),
              QVariant(run.operationType), QVariant(run.ownerType), QVariant(run.ownerKey),
              QVariant(run.idempotencyKey), QVariant(volumeKey), QVariant(role), QVariant(bytes), QVariant(bytes),
              QVariant(inodes), QVariant(run.at), QVariant(run.at), QVariant(result.expiresAt),
              QVariant(requiredMarginBytes(requirements, role))})
            q.addBindValue(value);
        if (!q.exec())
            return rollBackWith(db, kMetadataUnavailable, role, bytes, 0, true);
        result.grantedBytes = addSat(result.grantedBytes, bytes);
        result.volumes.append(QJsonObject{{QStringLiteral("volumeKey"), volumeKey},
                                          {QStringLiteral("volumeRole"), role},
                                          {QStringLiteral("grantedBytes"), static_cast<double>(bytes)},
                                          {QStringLiteral("reservedBytes"), static_cast<double>(bytes)},
                                          {QStringLiteral("reservedInodes"), static_cast<double>(inodes)}});
    }
    // Until this succeeds no role is reserved; a failure takes back the rows of all roles
    // together.
    if (!commitStorageTransaction(db, &run.stepErr))
        return rollBackWith(db, kMetadataUnavailable, QString(), run.total, 0, true);
    return result;
}

// ---- validating, consuming, releasing ---------------------------------------------------------------------------

bool VyrnStorageControlService::validateReservation(const QString& reservationId, qint64 tenantId,
                                                    const QString& ownerKey, const QString& volumeRole,
                                                    qint64 requiredBytes, StorageError* error)
{
    // The fixed id passes only while admission is off. Once it is on, the id is looked up like any
    // other.
    if (!storageAdmissionEnabled(config) && reservationId == storageAdmissionDisabledId())
        return true;
    auto refuse = [&](const QString& code, qint64 available, bool retryable) {
        const StorageError made = makeStorageError(code, volumeRole, requiredBytes, available, retryable, 0);
        if (error)
            *error = made;
        return false;
    };

    struct Row {
        qint64 tenant = 0;
        QString owner;
        QString state;
        qint64 expires = 0;
        QString role;
        qint64 reserved = 0;
        QString volumeKey;
    };
    QList<Row> rows;
    {
        // The rows are copied out and the statement ends with this scope, before the update for
        // expired rows runs on the same table.
        VyrnStatement read(db, QStringLiteral("SELECT tenant_id, owner_key, state, expires_at, volume_role, "
                                              "reserved_bytes, volume_key FROM storage_reservation "
                                              "WHERE reservation_id=? ORDER BY id"));
        if (!read.isPrepared())
            return refuse(kMetadataUnavailable, 0, true);
        QSqlQuery& q = read.query();
        q.addBindValue(reservationId);
        if (!q.exec())
            return refuse(kMetadataUnavailable, 0, true);
        while (q.next())
            rows.append(Row{q.value(0).toLongLong(), q.value(1).toString(), q.value(2).toString(),
                            q.value(3).toLongLong(), q.value(4).toString(), q.value(5).toLongLong(),
                            q.value(6).toString()});
    }
    if (rows.isEmpty())
        return refuse(QStringLiteral("storage_reservation_not_found"), 0, true);

    // The reservation's picture: any active row makes it active (a released role must not end the roles still
    // in use), with the earliest expiry of its active rows; otherwise the group of the first row decides.
    const Row* lead = nullptr;
    for (const Row& r : rows) {
        if (r.state == QLatin1String("active")) {
            lead = &r;
            break;
        }
    }
    if (!lead)
        lead = &rows.first();
    // Starts at the maximum so that the first matching row sets it. With data released and archive
    // active until 500, the lead is the archive row and the result is 500; the expiry of the
    // released row plays no part.
    qint64 earliest = std::numeric_limits<qint64>::max();
    const bool active = lead->state == QLatin1String("active");
    for (const Row& r : rows) {
        if (active ? r.state == lead->state
                   : r.tenant == lead->tenant && r.owner == lead->owner && r.state == lead->state)
            earliest = qMin(earliest, r.expires);
    }
    const qint64 at = now();
    // Ownership is tested before expiry, so a call with the wrong tenant or owner changes no row.
    if (lead->tenant != tenantId || lead->owner != ownerKey)
        return refuse(QStringLiteral("storage_reservation_owner_mismatch"), 0, false);
    // The moment of expiry itself counts as expired, in line with the "expires_at>?" of the
    // reserving queries.
    if (lead->state == QLatin1String("expired") || earliest <= at) {
        // Expires every role still active under this id, not just the one asked for. A release
        // time or reason already present is kept, and rows in other states are left alone.
        VyrnStatement expire(
            db, QStringLiteral("UPDATE storage_reservation SET state='expired', reserved_bytes=0, reserved_inodes=0, "
                               "released_at=COALESCE(released_at, ?), "
                               "release_reason=CASE WHEN COALESCE(release_reason, '')='' THEN 'reservation_expired' "
                               "ELSE release_reason END, updated_at=? WHERE reservation_id=? AND state='active'"));
        if (!expire.isPrepared())
            return refuse(kMetadataUnavailable, 0, true);
        expire->addBindValue(at);
        expire->addBindValue(at);
        expire->addBindValue(reservationId);
        if (!expire->exec())
            return refuse(kMetadataUnavailable, 0, true);
        return refuse(QStringLiteral("storage_reservation_expired"), 0, true);
    }
    if (!active)
        return refuse(QStringLiteral("storage_reservation_not_active"), 0, true);

    const Row* chosen = nullptr;
    for (const Row& r : rows) {
        if (r.state != QLatin1String("active") || r.tenant != tenantId || r.owner != ownerKey ||
            r.role != volumeRole)
            continue;
        // If the role has rows on several volumes, the smallest volume key wins, so the choice
        // does not depend on the order of the rows.
        if (!chosen || r.volumeKey < chosen->volumeKey)
            chosen = &r;
    }
    if (!chosen)
        return refuse(QStringLiteral("storage_reservation_role_missing"), 0, true);
    if (chosen->expires <= at)
        return refuse(QStringLiteral("storage_reservation_expired"), chosen->reserved, true);
    // Compared with what is left, margin included. From a grant of 164 with 100 consumed, 64
    // remain: asking for 70 is refused with 64 available.
    if (chosen->reserved < requiredBytes)
        return refuse(QStringLiteral("storage_reservation_insufficient"), chosen->reserved, true);

    // Measured anew, without the memo of a reserve call, because the volume may have filled up
    // since the reservation was made.
    const VolumeState v = probeVolume(volumeRole);
    if (v.state == QLatin1String("unavailable"))
        return refuse(QStringLiteral("storage_volume_unavailable"), 0, true);
    if (v.state == QLatin1String("write_blocked") || v.state == QLatin1String("recovery_only")) {
        // No inode requirement is passed in here, so being at or below the reserve target is what
        // counts as short.
        const bool inodesShort = v.inodesAvailable >= 0 && v.inodesAvailable <= v.reserveTargetInodes;
        return refuse(inodesShort ? QStringLiteral("storage_inode_space_insufficient")
                                  : QStringLiteral("source_storage_space_insufficient"),
                      v.bytesAvailable, true);
    }
    // Clears what an earlier refusal may have left in an error object that is used again.
    if (error)
        *error = StorageError();
    return true;
}

bool VyrnStorageControlService::consumeReservation(const QString& reservationId, const QString& volumeRole,
                                                   qint64 bytes, QString* err)
{
    if (!storageAdmissionEnabled(config) && reservationId == storageAdmissionDisabledId())
        return true;
    // A negative amount would enlarge the reservation through the subtraction below.
    if (bytes < 0) {
        setErr(err, QStringLiteral("storage_reservation_bad_consumption"));
        return false;
    }
    // The check and the deduction are one statement, so two writers cannot spend the same bytes:
    // from 100 reserved, a first 60 leaves 40, and a second 60 matches no row. The same amount
    // moves from reserved to consumed, so their sum stays at the granted figure while the row is
    // active.
    VyrnStatement consume(db, QStringLiteral("UPDATE storage_reservation SET consumed_bytes=consumed_bytes+?, "
                                             "reserved_bytes=reserved_bytes-?, updated_at=? WHERE reservation_id=? "
                                             "AND volume_role=? AND state='active' AND reserved_bytes>=?"));
    if (consume.isPrepared()) {
        QSqlQuery& q = consume.query();
        q.addBindValue(bytes);
        q.addBindValue(bytes);
        q.addBindValue(now());
        q.addBindValue(reservationId);
        q.addBindValue(volumeRole);
        q.addBindValue(bytes);
        if (q.exec()) {
            // No changed row may mean too little left, but also an unknown id, another role or a
            // reservation that has ended; all of them get the same code.
            if (q.numRowsAffected() > 0)
                return true;
            setErr(err, QStringLiteral("storage_reservation_insufficient"));
            return false;
        }
    }
    setErr(err, QStringLiteral("storage_reservation_consume_failed:%1").arg(sqliteErrorText(consume->lastError())));
    return false;
}

bool VyrnStorageControlService::releaseReservation(const QString& reservationId, const QString& reason, QString* err)
{
    // Accepted whatever the setting is now, so work admitted while admission was off can still
    // finish cleanly after it is switched on. An empty id means there is nothing to release.
    if (reservationId.isEmpty() || reservationId == storageAdmissionDisabledId())
        return true;
    // Only active rows change, so a second release keeps the time and reason of the first. The
    // number of rows is not looked at: releasing an ended or unknown reservation also succeeds.
    // Zeroed bytes and inodes stop counting for the volume at once, while the consumed figure
    // stays.
    VyrnStatement release(db, QStringLiteral("UPDATE storage_reservation SET state='released', reserved_bytes=0, "
                                             "reserved_inodes=0, released_at=?, release_reason=?, updated_at=? "
                                             "WHERE reservation_id=? AND state='active'"));
    if (release.isPrepared()) {
        const qint64 at = now();
        QSqlQuery& q = release.query();
        q.addBindValue(at);
        q.addBindValue(reason);
        q.addBindValue(at);
        q.addBindValue(reservationId);
        if (q.exec())
            return true;
    }
    setErr(err, QStringLiteral("storage_reservation_release_failed:%1").arg(sqliteErrorText(release->lastError())));
    return false;
}

bool VyrnStorageControlService::releaseReservationRole(const QString& reservationId, const QString& volumeRole,
                                                       const QString& reason, QString* err)
{
    if (reservationId.isEmpty() || reservationId == storageAdmissionDisabledId())
        return true;
    // An empty role would match no row and look like a successful release while the room stayed
    // held.
    if (volumeRole.isEmpty()) {
        setErr(err, QStringLiteral("storage_reservation_role_required"));
        return false;
    }
    // The other roles of the reservation stay active and usable, because validateReservation takes
    // its lead from any active row. As with the full release, a role that is not active is left as
    // it is and the call succeeds.
    VyrnStatement release(db, QStringLiteral("UPDATE storage_reservation SET state='released', reserved_bytes=0, "
                                             "reserved_inodes=0, released_at=?, release_reason=?, updated_at=? "
                                             "WHERE reservation_id=? AND volume_role=? AND state='active'"));
    if (release.isPrepared()) {
        const qint64 at = now();
        QSqlQuery& q = release.query();
        q.addBindValue(at);
        q.addBindValue(reason);
        q.addBindValue(at);
        q.addBindValue(reservationId);
        q.addBindValue(volumeRole);
        if (q.exec())
            return true;
    }
    setErr(err,
           QStringLiteral("storage_reservation_role_release_failed:%1").arg(sqliteErrorText(release->lastError())));
    return false;
}
