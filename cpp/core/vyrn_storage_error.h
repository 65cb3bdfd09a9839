// The storage refusal record with the calling thread's last storage error, through which a refusal travels
// from the storage step to the error envelope built on the same thread; the storage codes with their user
// texts; and the classifiers: storage code, renewable reservation failure, a database error that means the
// storage under the database failed, and the code of a failed file write.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QtGlobal>

#include <optional>

QT_BEGIN_NAMESPACE
class QSqlError;
QT_END_NAMESPACE

// What fills a tenant's quota, carried by a refusal of that quota so that a client can say why the room is short
// and who can make more. quotaBytes 0: the refusal is not one of the tenant's quota.
struct StorageQuotaHolders {
    qint64 quotaBytes = 0;
    qint64 storedBytes = 0;      // stored files, kept copies and approval attachments
    qint64 reservedBytes = 0;    // live reservations of sends and uploads still in flight
    qint64 reservationCount = 0; // how many live reservations hold those bytes
    QString raisedBy;            // who may change the quota: "tenant_admin" or "platform_admin"
};

struct StorageError {
    QString code; // empty: no error
    QString message;
    QString volumeRole;
    qint64 requiredBytes = 0;
    qint64 availableBytes = 0;
    bool retryable = true;
    int retryAfterSeconds = 0;
    StorageQuotaHolders quota;
};

// The only way the storage layer builds a refusal: the message is the code's user text, negative counts are
// stored as 0, and a non-empty code also becomes this thread's last storage error.
StorageError makeStorageError(const QString& code, const QString& volumeRole, qint64 requiredBytes,
                              qint64 availableBytes, bool retryable, int retryAfterSeconds);
// Replaces this thread's last storage error with a copy of the given one, whatever its code.
void setLastStorageError(const StorageError& error);
// Keeps the error as this thread's last storage error when its code is set (a newer one replaces it).
void recordStorageError(const StorageError& error);
// Returns and clears this thread's last storage error when its code equals the text before the
// first ':' of errorText; otherwise returns nothing and leaves the slot alone.
std::optional<StorageError> takeLastStorageError(const QString& errorText);
// True when the text before the first ':' is one of the sixteen storage refusal codes.
bool isStorageErrorCode(const QString& errorText);
// The user text of the code before the first ':'; a general text for anything else.
QString storageErrorUserMessage(const QString& codeOrErrorText);
// The user text of a refusal whose room is held by sends and uploads still in flight: it passes by itself.
QString storageHeldByWorkInFlightMessage();
// err, code, message, volumeRole, requiredBytes, availableBytes, retryable, retryAfterSeconds; nothing left out.
// A refusal of the tenant's quota adds quotaBytes, storedBytes, reservedBytes, reservationCount and quotaRaisedBy.
QJsonObject storageErrorJson(const StorageError& error);
// True only when the whole text is one of the reservation codes a fresh reservation can cure (expired, not
// found, not active, role missing, insufficient); a detail behind a colon makes it false.
bool isStorageReservationRenewable(const QString& errorText);
// True when the error is valid and its native SQLite code (read by its primary low byte) or its texts name
// a storage failure: read-only, I/O error, full, cannot open. No side effect.
bool sqlErrorIndicatesStorageFailure(const QSqlError& error);
// The storage code of a failed file write: the inode code when file nodes ran out, the space code for
// ENOSPC, else empty.
QString storageErrorCodeForWriteFailure(int osErrorNumber, bool inodesExhausted);
