// The document a task file's content version is the SHA-256 of: what the file's bytes on disk are made of (size,
// hashes, encryption parameters, the stored file's size). Its text must never change for an unchanged file: a
// prepared plain copy is kept under the version it was made from.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

struct VyrnTaskContentVersionFields {
    qint64 filePk = 0;
    QString fileId;
    qint64 size = 0;
    QString fileSha256;
    bool crypto = false;
    QString cipherRelPath;  // the next four are empty for a file stored without encryption
    QString plainSha256;
    QString cipherSha256;
    QString algorithm;
    int frameSize = 4096;
    qint64 contentPathSize = -1;  // -1 when the stored file is missing
};

// The document ("schema" "task-file-content-v1").
QJsonObject taskFileContentVersionDocument(const VyrnTaskContentVersionFields& fields);
// Its compact JSON text, the bytes QJsonDocument writes for it, written directly.
QByteArray taskFileContentVersionText(const VyrnTaskContentVersionFields& fields);
