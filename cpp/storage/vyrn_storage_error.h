// Tells whether a database error means that the storage under the database failed (full disk or quota,
// I/O error, read-only or unopenable file), so that a caller can report the volume and retry once after a
// recovery pass. The storage refusal record and its per-thread slot live with the reply envelopes
// (gateway/vyrn_drogon_envelope.h), where the refusal is turned into the 507 reply.
#pragma once

#include <QtGlobal>

QT_BEGIN_NAMESPACE
class QSqlError;
QT_END_NAMESPACE

// True when the error is valid and its native SQLite code (primary or extended) or its text names a
// storage failure; false for every other error, including constraint and syntax errors. No side effect.
bool sqlErrorIndicatesStorageFailure(const QSqlError& error);
