/*
 * Hands out storage reservation ids and ends reservations in the database. reserve() looks first
 * at the admission switch, then at a process-wide hook guarded by a mutex, and otherwise makes a
 * random id with an expiry time. releaseReservation() changes rows of storage_reservation that are
 * still active, and knows the fixed id that reserve() gives while admission is off.
 */
#include "storage/vyrn_storage_control.h"

#include "core/vyrn_common.h"

#include <QDateTime>
#include <QMutex>
#include <QMutexLocker>
#include <QRandomGenerator>
#include <QSqlError>
#include <QSqlQuery>

namespace {

QMutex g_hookMutex;
VyrnStorageControlService::ReserveHook g_storageReserveHook;

QString randomUpperHex32()
{
    // Four 32-bit words are 16 bytes, so the text has 32 hex digits.
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words, 4);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex().toUpper());
}

void setErr(QString* err, const QString& text)
{
    if (err)
        *err = text;
}

}  // namespace

bool storageAdmissionEnabled(const VyrnConfig& config)
{
    return config.storage.admissionEnabled;
}

StorageRequirements storageRequirementsFor(const StorageAdmissionRequest&)
{
    return StorageRequirements();
}

QJsonObject storageReservationJson(const StorageReservationResult& result)
{
    QJsonObject out;
    out.insert(QStringLiteral("reservationId"), result.reservationId);
    out.insert(QStringLiteral("expiresAt"), static_cast<double>(result.expiresAt));
    out.insert(QStringLiteral("grantedBytes"), static_cast<double>(result.grantedBytes));
    out.insert(QStringLiteral("volumes"), result.volumes);
    return out;
}

void VyrnStorageControlService::setReserveHookForTesting(ReserveHook hook)
{
    QMutexLocker lock(&g_hookMutex);
    g_storageReserveHook = std::move(hook);
}

StorageReservationResult VyrnStorageControlService::reserve(qint64 tenantId, const QString& corpId,
                                                            const QString& operationType, const QString& ownerType,
                                                            const QString& ownerKey, const QString& idempotencyKey,
                                                            const StorageRequirements& requirements,
                                                            qint64 ttlSeconds)
{
    StorageReservationResult result;
    if (!storageAdmissionEnabled(config)) {
        // releaseReservation() recognises this fixed id and leaves the database alone for it.
        result.reservationId = storageAdmissionDisabledId();
        return result;
    }
    ReserveHook hook;
    {
        // The hook is copied under the lock and called after it, so a hook may itself set another
        // hook without deadlocking on the mutex.
        QMutexLocker lock(&g_hookMutex);
        hook = g_storageReserveHook;
    }
    if (hook) {
        result = hook(tenantId, corpId, operationType, ownerType, ownerKey, idempotencyKey, requirements, ttlSeconds);
        // An empty id from the hook means a refusal, and its error is recorded before the result
        // goes back.
        if (result.reservationId.isEmpty())
            recordStorageError(result.error);
        return result;
    }
    result.reservationId = QStringLiteral("SR") + randomUpperHex32();
    // A negative lifetime counts as 0, so such a reservation expires in the current second.
    result.expiresAt = QDateTime::currentSecsSinceEpoch() + qMax<qint64>(ttlSeconds, 0);
    return result;
}

bool VyrnStorageControlService::releaseReservation(const QString& reservationId, const QString& reason, QString* err)
{
    if (reservationId.isEmpty() || reservationId == storageAdmissionDisabledId())
        return true;
    QSqlQuery q(db);
    // The state condition lets a release be repeated: a second call matches no row, keeps the
    // first release time and reason, and still returns true.
    q.prepare(QStringLiteral("UPDATE storage_reservation SET state='released', reserved_bytes=0, reserved_inodes=0, "
                             "released_at=?, updated_at=?, release_reason=? WHERE reservation_id=? AND state='active'"));
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    q.addBindValue(now);
    q.addBindValue(now);
    q.addBindValue(reason);
    q.addBindValue(reservationId);
    if (!q.exec()) {
        setErr(err, QStringLiteral("storage_reservation_release_failed:%1").arg(sqliteErrorText(q.lastError())));
        return false;
    }
    return true;
}
