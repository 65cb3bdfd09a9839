// The transfer request body of a send task as the text the sender posts.
#pragma once

#include <QByteArray>
#include <QSqlDatabase>
#include <QString>

struct VyrnConfig;

// VyrnTaskService::buildXferPayload's body as compact JSON text, byte for byte what serialising that object gives,
// written directly without building the object. Empty with *err set on failure. With normaliseDigests every file's
// sha256 goes trimmed and in lower case, as the sender posts it.
QByteArray buildXferPayloadText(const VyrnConfig& config, const QSqlDatabase& db, qint64 taskPk, QString* err,
                                bool normaliseDigests);
