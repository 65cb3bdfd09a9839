// The PostgreSQL backend process that serves a handle's connection: two handles share a backend exactly when they
// share a connection, and a fresh connection has a backend of its own.
#pragma once

#include "db/vyrn_db.h"

#include <QSqlQuery>

// The backend's process id, or -1 when the connection cannot say.
inline qint64 backendOf(const VyrnDb& db)
{
    QSqlQuery q(db.database());
    return q.exec(QStringLiteral("SELECT pg_backend_pid()")) && q.next() ? q.value(0).toLongLong() : -1;
}
