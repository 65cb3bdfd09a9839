// The SQLite handle under a Qt connection, for the few places that need what Qt does not expose.
#pragma once

#include <QSqlDatabase>

struct sqlite3;

// The connection's own handle; null when the connection is invalid or not SQLite.
sqlite3* vyrnSqliteHandle(const QSqlDatabase& db);

// Whether the connection has a transaction open. SQLite ends one by itself after some failures (a full disk, an I/O
// error), so this asks SQLite rather than remembering what was begun.
bool vyrnConnectionInTransaction(const QSqlDatabase& db);
