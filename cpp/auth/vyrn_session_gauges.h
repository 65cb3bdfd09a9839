// The sessions' gauge for the metrics sampler, read from auth_session. Reads only.
#pragma once

#include <QSqlDatabase>
#include <QString>

// The signed-in sessions neither revoked nor expired at `now`; false with *err when the count cannot be read.
bool countLiveSessions(const QSqlDatabase& db, qint64 now, double* count, QString* err);
