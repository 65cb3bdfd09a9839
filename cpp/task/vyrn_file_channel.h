// The front proxy's file-channel decision: may this user move these bytes now, where do they lie relative to the
// data root, which storage reservation and which rate they go under. The answer record is shared with the
// node-transfer decision.
#pragma once

#include "core/vyrn_storage_error.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>

struct FileChannelAuthResult {
    int status = 204;  // 204 when granted
    QString error;     // empty when granted
    QList<QPair<QByteArray, QByteArray>> headers;  // in the order added; kept on a later refusal

    // The granted file's name, handed to the reply, which writes it (X-Vyr-Filename, X-Vyr-Filename-Ascii) at the
    // place it was handed over: after the headers added before it. -1: no name.
    QString downloadName;
    qsizetype downloadNameAt = -1;

    void add(const QByteArray& name, const QByteArray& value) { headers.append({name, value}); }
    void nameDownload(const QString& name)
    {
        downloadName = name;
        downloadNameAt = headers.size();
    }
    void refuse(int refusalStatus, const QString& code)
    {
        status = refusalStatus;
        error = code;
    }
};

// 507 with the refusal's code and its five X-Vyr-Storage-* headers; a null result is left alone.
void addStorageErrorHeaders(FileChannelAuthResult* result, const StorageError& error);
// Seconds a download's content lease lasts: 300 for HEAD; for GET size/65536 + 900 within 3600..86400.
int downloadContentLeaseSeconds(const QString& method, qint64 size);

// Tests, process-wide: answers that stand in for the neighbours the decision asks, where a neighbour of this
// build cannot be driven to the answer. An empty function leaves that neighbour in place.
struct FileChannelTestHooks {
    // The storage validation of the task's reservation.
    std::function<bool(const QString& reservationId, StorageError* error)> validateReservation;
    // The rate lease: the outputs of openUserTransferLease.
    std::function<bool(const QString& direction, qint64 expectedBytes, QString* leaseId, qint64* bytesPerSecond,
                       QString* err, qint64* waitMs, QString* reason)>
        openTransferLease;
};
void setFileChannelTestHooks(const FileChannelTestHooks& hooks);
