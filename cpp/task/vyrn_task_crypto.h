// Seam of the crypto records: how the cipher bytes are taken from a task's storage reservation.
#pragma once

#include "core/vyrn_config.h"
#include "crypto/vyrn_crypto_file_meta.h"

#include <QList>
#include <QString>
#include <QtSql/QSqlDatabase>

#include <functional>

// Takes bytes of one volume role from a reservation; false with *err to refuse.
using CryptoReservationConsumer =
    std::function<bool(const QString& reservationId, const QString& volumeRole, qint64 bytes, QString* err)>;
// Tests, process-wide: a non-empty consumer replaces the storage service's; empty restores it.
void setCryptoReservationConsumerForTesting(CryptoReservationConsumer consumer);

// The crypto record of one file of a received transfer request.
struct ReceivedCryptoMeta {
    qint64 filePk = 0;
    QString cipherRelPath;
    const VyrnCryptoFileMeta* meta = nullptr;
};
// The records of files the caller has just written in its own transaction, without binding a cipher artifact: the
// rows and key-service audit events VyrnTaskService::insertCryptoMeta(filePk, cipherRelPath, meta, err, false)
// writes for each, in order, without a savepoint per file. The caller rolls back on failure.
bool insertReceivedCryptoMetas(const VyrnConfig& config, const QSqlDatabase& db,
                               const QList<ReceivedCryptoMeta>& records, QString* err);
