/*
 * Answers the later steps of a reservation: consuming, validating and refreshing it. None of them
 * looks up a reservation row. Consuming goes by the admission switch, the id and the sign of the
 * byte count, while refreshing makes a new id and expiry.
 */
#include "storage/vyrn_storage_control.h"

#include <QDateTime>
#include <QMutex>
#include <QMutexLocker>
#include <QRandomGenerator>

// Stand-ins until volume accounting: the steps that would move bytes between states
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
    // This exit comes before the byte check, so with admission off the fixed id passes even with a
    // negative count.
    if (!storageAdmissionEnabled(config) && reservationId == storageAdmissionDisabledId())
        return true;
    // Zero bytes are accepted, -1 is refused.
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
    // Clears what an earlier call may have left in a reused error object.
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
    // A lifetime of 600 gives now + 600, one of -5 gives now.
    result.expiresAt = QDateTime::currentSecsSinceEpoch() + qMax<qint64>(ttlSeconds, 0);
    return result;
}
