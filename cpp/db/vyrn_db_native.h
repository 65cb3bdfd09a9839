// The SQLite handle under a Qt connection, for the few places that need what Qt does not expose.
#pragma once

#include <QSqlDatabase>

struct sqlite3;

// The connection's own handle; null when the connection is invalid or not SQLite.
sqlite3* vyrnSqliteHandle(const QSqlDatabase& db);

// The automatic checkpoint threshold of every connection VyrnDb hands out: a commit that leaves at least this many
// pages in the write-ahead log checkpoints it.
constexpr int kVyrnWalAutocheckpointPages = 1000;

// Whether the connection has a transaction open. SQLite ends one by itself after some failures (a full disk, an I/O
// error), so this asks the engine rather than remembering what was begun: SQLite's autocommit flag, or libpq's
// transaction status (an open or failed transaction) on PostgreSQL.
bool vyrnConnectionInTransaction(const QSqlDatabase& db);

// libpq's view of a PostgreSQL connection between statements, without a round trip. Unknown for a connection that
// is not PostgreSQL's, one whose link is broken, or while a statement runs.
enum class VyrnPostgresTransaction { None, Open, Failed, Unknown };
VyrnPostgresTransaction vyrnPostgresTransactionState(const QSqlDatabase& db);
// The same after taking in what is left of the last read (libpq "active" after the driver stopped fetching a forward-
// only result, which it lets go of only before its next statement): its rows are dropped and libpq tells the
// transaction again. Only for a connection whose read is not being taken further.
VyrnPostgresTransaction vyrnPostgresFinishResults(const QSqlDatabase& db);
// Whether the server sent anything on an idle PostgreSQL connection since its last answer (or the link is gone):
// a terminated session, a server shutting down or a closed socket say so without a round trip. True when it
// cannot tell.
bool vyrnPostgresServerSpokeWhileIdle(const QSqlDatabase& db);
// Resets the PostgreSQL session of db, a connection this thread opened through VyrnDb, to a fresh session's state
// (one round trip); false when that failed, and the connection is then reset again before its next use.
bool vyrnResetPostgresSession(const QSqlDatabase& db);

// Runs sql (a statement changing a setting of the connection, as sqlite3_exec runs it) without marking a connection
// this thread opened through VyrnDb as changed, so that it is still handed on to the thread's next handle: for a
// caller that puts the setting back the same way before the connection is handed on, or else marks it below.
// SQLite's result code; *message as sqlite3_exec sets it.
int vyrnExecSettingPutBackLater(const QSqlDatabase& db, const char* sql, char** message);
// Marks such a connection as changed: it is closed instead of handed on.
void vyrnMarkConnectionChanged(const QSqlDatabase& db);

// The synchronous level of the main database of a connection this thread opened through VyrnDb, as last set or read
// through vyrn_deferred_sync.h and noted here; -1 when unknown (another connection, or a synchronous pragma run
// since, which SQLite's authorizer reports).
int vyrnKnownSynchronousLevel(const QSqlDatabase& db);
void vyrnNoteSynchronousLevel(const QSqlDatabase& db, int level);

// What a PostgreSQL connection's statements may have left in its session beyond their transaction (a setting, a
// held cursor, a temporary table, a session lock, a listener, a sequence's session value), as the statements this
// thread sent on it tell: transaction control, reads that call nothing changing the session, and the EXECUTE of a
// statement prepared with such a read leave nothing; anything else may (a write: its triggers and identity columns
// move sequences). True while a statement since the last forget may have, and for a connection that is not
// PostgreSQL's.
bool vyrnPostgresSessionMayHoldState(const QSqlDatabase& db);
// After a reset that ran (the session is as fresh), or right after the open.
void vyrnForgetPostgresSessionState(const QSqlDatabase& db);
// After a reset that did not hold (a transaction that carried it rolled back).
void vyrnMarkPostgresSessionState(const QSqlDatabase& db);
// Before a connection closes: what was noted of it goes (another connection may get its address).
void vyrnPostgresConnectionClosing(const QSqlDatabase& db);
// Whether one statement text, on its own, may leave something in the session (the rule above).
bool vyrnPostgresStatementLeavesSessionState(const char* sql);
// How many statements this thread sent through libpq: an open that sent some was seen, so its connection's
// statements are told from here on.
quint64 vyrnPostgresStatementsSeen();
