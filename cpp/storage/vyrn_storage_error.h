// Tells whether a database error means that the storage under the database failed (full disk or quota,
// I/O error, read-only or unopenable file), so that a caller can report the volume and retry once after a
// recovery pass; and the storage refusal record with the calling thread's last storage error, through
// which a refusal travels from the storage step to the error envelope built on the same thread.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QtGlobal>

#include <optional>

QT_BEGIN_NAMESPACE
class QSqlError;
QT_END_NAMESPACE

// True when the error is valid and its native SQLite code (primary or extended) or its text names a
// storage failure; false for every other error, including constraint and syntax errors. No side effect.
bool sqlErrorIndicatesStorageFailure(const QSqlError& error);

struct StorageError {
    QString code; // empty: no error
    QString message;
    QString volumeRole;
    qint64 requiredBytes = 0;
    qint64 availableBytes = 0;
    bool retryable = true;
    int retryAfterSeconds = 0;
};

// Keeps the error as this thread's last storage error when its code is set (a newer one replaces it).
void recordStorageError(const StorageError& error);
// Returns and clears this thread's last storage error when its code equals the text before the
// first ':' of errorText; otherwise returns nothing and leaves the slot alone.
std::optional<StorageError> takeLastStorageError(const QString& errorText);
// True when the text before the first ':' is one of the sixteen storage refusal codes.
bool isStorageErrorCode(const QString& errorText);
// The user text of the code before the first ':'; a general text for anything else.
QString storageErrorUserMessage(const QString& codeOrErrorText);
QJsonObject storageErrorJson(const StorageError& error);
