// What a failed statement means, on either engine: SQLite's result codes and PostgreSQL's SQLSTATEs sorted into the
// few kinds callers act on. The driver's native code tells the engines apart: SQLite's is a decimal number below
// 10000, PostgreSQL's a five-character SQLSTATE. The busy kinds are the ones core's isSqliteBusyError counts as busy
// (vyrn_common_sqlite.cpp), so a refusal keeps its code and form whichever engine refused.
#pragma once

#include <QString>
#include <QtSql/QSqlError>

enum class VyrnSqlErrorKind {
    None,             // no error
    Busy,             // SQLite busy or locked; PostgreSQL lock_timeout (55P03): try the transaction again later
    Serialization,    // PostgreSQL 40001: the transaction was rolled back, try it again
    Deadlock,         // PostgreSQL 40P01: the transaction was rolled back, try it again
    UniqueViolation,  // SQLite UNIQUE or PRIMARY KEY constraint; PostgreSQL 23505
    StorageFull,      // SQLite SQLITE_FULL; PostgreSQL 53100 disk_full
    ConnectionLost,   // PostgreSQL 08xxx, 57P01-57P03, or libpq lost the server without a SQLSTATE
    Other,
};

// The SQLSTATE of a PostgreSQL error; empty for SQLite's errors and for errors without one.
QString vyrnSqlState(const QSqlError& error);
VyrnSqlErrorKind vyrnSqlErrorKind(const QSqlError& error);
// The kind of one SQLSTATE ("40001"), for callers that kept only the code.
VyrnSqlErrorKind vyrnSqlStateKind(const QString& sqlState);
// Busy, Serialization, Deadlock and ConnectionLost: nothing was written, and the same request may be made again.
bool vyrnSqlErrorRetryable(VyrnSqlErrorKind kind);
const char* vyrnSqlErrorKindName(VyrnSqlErrorKind kind);
