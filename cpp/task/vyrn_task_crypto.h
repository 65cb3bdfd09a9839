// Seam of the crypto records: how the cipher bytes are taken from a task's storage reservation.
#pragma once

#include <QString>

#include <functional>

// Takes bytes of one volume role from a reservation; false with *err to refuse.
using CryptoReservationConsumer =
    std::function<bool(const QString& reservationId, const QString& volumeRole, qint64 bytes, QString* err)>;
// Tests, process-wide: a non-empty consumer replaces the storage service's; empty restores it.
void setCryptoReservationConsumerForTesting(CryptoReservationConsumer consumer);
