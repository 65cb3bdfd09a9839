#include "storage/vyrn_account_storage.h"
#include "storage/vyrn_storage_control.h"

#include <QDateTime>
#include <QMutex>
#include <QMutexLocker>
#include <QRandomGenerator>

// Stand-ins until volume accounting and quota bookkeeping exist: the steps that would move bytes between states
// have no rows to move and succeed; the admission-disabled and input rules are the final ones.

namespace {

QString randomUpperHex32()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words, 4);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex().toUpper());
}

}  // namespace

bool VyrnStorageControlService::consumeReservation(const QString& reservationId, const QString&, qint64 bytes,
                                                   QString* err)
{
    if (!storageAdmissionEnabled(config) && reservationId == storageAdmissionDisabledId())
        return true;
    if (bytes < 0) {
        if (err)
            *err = QStringLiteral("storage_reservation_bad_consumption");
        return false;
    }
    return true;
}

bool VyrnStorageControlService::validateReservation(const QString&, qint64, const QString&, const QString&, qint64,
                                                    StorageError* error)
{
    if (error)
        *error = StorageError();
    return true;
}

StorageReservationResult VyrnStorageControlService::refreshTaskReservation(qint64, const QString&,
                                                                           const StorageRequirements&,
                                                                           qint64 ttlSeconds)
{
    StorageReservationResult result;
    if (!storageAdmissionEnabled(config)) {
        result.reservationId = storageAdmissionDisabledId();
        return result;
    }
    result.reservationId = QStringLiteral("SR") + randomUpperHex32();
    result.expiresAt = QDateTime::currentSecsSinceEpoch() + qMax<qint64>(ttlSeconds, 0);
    return result;
}

AccountQuotaAdmission VyrnAccountStorageService::reserveObjects(qint64, const QString&, const QList<qint64>&,
                                                                const QList<qint64>&, const QString&, const QString&,
                                                                const QString&, const QString&, const QString&, int)
{
    AccountQuotaAdmission admission;
    admission.reservationId = QStringLiteral("AQR") + randomUpperHex32();
    admission.reservationState = QStringLiteral("active");
    return admission;
}

bool VyrnAccountStorageService::commitReservation(const QString&, const QString&, QString*)
{
    return true;
}

namespace {

QMutex g_ensureMutex;
QString g_ensureFailure;

}  // namespace

void VyrnAccountStorageService::setEnsureTaskReservationFailureForTesting(const QString& code)
{
    QMutexLocker lock(&g_ensureMutex);
    g_ensureFailure = code;
}

bool VyrnAccountStorageService::ensureTaskReservation(qint64, const QString&, QString* err)
{
    QMutexLocker lock(&g_ensureMutex);
    if (g_ensureFailure.isEmpty())
        return true;
    if (err)
        *err = g_ensureFailure;
    return false;
}
