#include "storage/vyrn_account_storage.h"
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
VyrnAccountStorageService::ReserveHook g_accountReserveHook;

QString randomUpperHex32()
{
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
        result.reservationId = storageAdmissionDisabledId();
        return result;
    }
    ReserveHook hook;
    {
        QMutexLocker lock(&g_hookMutex);
        hook = g_storageReserveHook;
    }
    if (hook) {
        result = hook(tenantId, corpId, operationType, ownerType, ownerKey, idempotencyKey, requirements, ttlSeconds);
        if (result.reservationId.isEmpty())
            recordStorageError(result.error);
        return result;
    }
    result.reservationId = QStringLiteral("SR") + randomUpperHex32();
    result.expiresAt = QDateTime::currentSecsSinceEpoch() + qMax<qint64>(ttlSeconds, 0);
    return result;
}

bool VyrnStorageControlService::releaseReservation(const QString& reservationId, const QString& reason, QString* err)
{
    if (reservationId.isEmpty() || reservationId == storageAdmissionDisabledId())
        return true;
    QSqlQuery q(db);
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

bool isAccountQuotaRefusal(const QString& errorText)
{
    const QString code = errorText.section(QLatin1Char(':'), 0, 0);
    return code == QLatin1String("account_quota_exceeded") ||
           code == QLatin1String("account_quota_reservation_conflict") ||
           code == QLatin1String("account_quota_target_invalid") ||
           code == QLatin1String("account_quota_cross_tenant_forbidden");
}

QJsonObject accountQuotaAdmissionJson(const AccountQuotaAdmission& admission)
{
    QJsonObject out;
    out.insert(QStringLiteral("reservationId"), admission.reservationId);
    out.insert(QStringLiteral("requestedBytes"), static_cast<double>(admission.requestedBytes));
    out.insert(QStringLiteral("reused"), admission.reused);
    return out;
}

void VyrnAccountStorageService::setReserveHookForTesting(ReserveHook hook)
{
    QMutexLocker lock(&g_hookMutex);
    g_accountReserveHook = std::move(hook);
}

AccountQuotaAdmission VyrnAccountStorageService::reserve(qint64 tenantId, const QString& corpId,
                                                         const QMap<qint64, qint64>& targets,
                                                         const QString& operationType, const QString& ownerType,
                                                         const QString& ownerKey, const QString& idempotencyKey,
                                                         const QString& payloadDigest, qint64 ttlSeconds)
{
    ReserveHook hook;
    {
        QMutexLocker lock(&g_hookMutex);
        hook = g_accountReserveHook;
    }
    if (hook)
        return hook(tenantId, corpId, targets, operationType, ownerType, ownerKey, idempotencyKey, payloadDigest,
                    ttlSeconds);
    AccountQuotaAdmission admission;
    for (auto it = targets.constBegin(); it != targets.constEnd(); ++it)
        admission.requestedBytes += qMax<qint64>(it.value(), 0);
    admission.reservationId = QStringLiteral("AQR") + randomUpperHex32();
    admission.reservationState = QStringLiteral("active");
    return admission;
}

bool VyrnAccountStorageService::bindReservationToTask(const QString&, qint64, QString*)
{
    return true;
}

bool VyrnAccountStorageService::reconcileTaskInTransaction(qint64, QString*)
{
    return true;
}

bool VyrnAccountStorageService::releaseReservation(const QString& reservationId, const QString& reason, QString* err)
{
    if (reservationId.isEmpty())
        return true;
    QSqlQuery q(db);
    q.prepare(QStringLiteral("UPDATE account_storage_reservation SET state='released', reserved_bytes=0, "
                             "released_at=?, updated_at=?, release_reason=? WHERE reservation_id=? AND state='active'"));
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    q.addBindValue(now);
    q.addBindValue(now);
    q.addBindValue(reason);
    q.addBindValue(reservationId);
    if (!q.exec()) {
        setErr(err,
               QStringLiteral("account_quota_reservation_release_failed:%1").arg(sqliteErrorText(q.lastError())));
        return false;
    }
    return true;
}

AccountQuotaReservationGuard::~AccountQuotaReservationGuard()
{
    if (armed_ && service_ && !reservationId_.isEmpty())
        service_->releaseReservation(reservationId_, QStringLiteral("operation_aborted"));
}
