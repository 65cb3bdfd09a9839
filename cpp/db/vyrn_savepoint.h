// Savepoints that behave as SQLite's on both engines. SQLite takes a savepoint outside any transaction and then
// begins a transaction that releasing the savepoint commits; PostgreSQL takes savepoints only inside a transaction.
// Here a savepoint outside a transaction on PostgreSQL begins one first, and its release (or its rollback) ends it
// again, so a caller's reads under a savepoint see one snapshot and leave no transaction behind on either engine.
#pragma once

#include <QString>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>

// SAVEPOINT name; false with the driver's error in *error.
bool vyrnSavepoint(const QSqlDatabase& db, const QString& name, QSqlError* error = nullptr);
// The same for a savepoint that writes: on PostgreSQL the transaction it begins is a write transaction with the
// writer lock (vyrnExecWriteBegin), as SQLite's write under a savepoint takes its write lock.
bool vyrnWriteSavepoint(const QSqlDatabase& db, const QString& name, QSqlError* error = nullptr);
// RELEASE name, and the commit of the transaction the savepoint began (if it began one).
bool vyrnReleaseSavepoint(const QSqlDatabase& db, const QString& name, QSqlError* error = nullptr);
// ROLLBACK TO name and RELEASE name: nothing done since the savepoint stays; a transaction the savepoint began ends.
void vyrnRollbackToSavepoint(const QSqlDatabase& db, const QString& name);
