// Opening a connection to the node's PostgreSQL database through Qt's driver: the configuration's libpq connection
// text split into what the driver quotes itself (host, dbname, user, the password from its file) and the rest,
// passed as its options. Never logs the password and never puts it in an error text.
#pragma once

#include "core/vyrn_config.h"

#include <QString>
#include <QtSql/QSqlDatabase>

// Adds and opens the connection `name`; false with "db_open_failed:<reason>" in *err, the connection then
// removed again. *unreachable (when given) says whether the failure was the server's: libpq could not start a
// session (server stopped or restarting, no route, too many connections, the session refused), as opposed to a
// configuration this server cannot use (an unreadable connection text or password file, no driver). The caller
// owns the open connection and removes it when done.
bool vyrnOpenPostgresConnection(const DatabaseConfig& config, const QString& name, QSqlDatabase* db,
                                QString* err = nullptr, bool* unreachable = nullptr);
