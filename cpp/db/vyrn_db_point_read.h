// A read on a statement kept with its connection, for the few lookups every request of a hot path makes (a row by
// its key, a flag, a count). On SQLite it goes straight to sqlite3_bind / sqlite3_step / sqlite3_column, since
// QSqlQuery pays for QVariant bindings, a record and a row cache on every use; on PostgreSQL it runs over Qt's
// driver, with one QSqlQuery prepared on the server per connection and text, and the same results and errors.
//
// The first use of an SQL text on a connection prepares it; later uses on the same connection take the same
// statement. The statement is reset and its bindings cleared when the read ends, so no read transaction stays
// open, and it is finalized when its connection closes. A connection that is not a VyrnDb connection of the calling
// thread, or an SQL text already being read further up the stack, gets a statement of its own that the read
// finalizes. The SQL text is the key: pass the same literal each time, never text built from input. The text may
// hold the engine forms of vyrn_sql_forms.h; they are expanded when the statement is prepared.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QVarLengthArray>
#include <QVariant>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>

#include <memory>
#include <vector>

class QSqlQuery;
struct sqlite3;
struct sqlite3_stmt;

class VyrnPointRead
{
  public:
    // Prepares (or takes the kept statement of) sql on db. Use it no longer than the VyrnDb handle of db lives.
    VyrnPointRead(const QSqlDatabase& db, const char* sql);
    ~VyrnPointRead();
    VyrnPointRead(const VyrnPointRead&) = delete;
    VyrnPointRead& operator=(const VyrnPointRead&) = delete;

    // False when the prepare failed; lastError() says why.
    bool isPrepared() const
    {
        return stmt_ != nullptr || query_ != nullptr;
    }

    // Parameters in order of the "?" marks, starting at 1. The read keeps its own reference to bound text until it
    // ends; a null QString binds NULL (as QSqlQuery does). Binding after the first next() starts the statement over.
    void bind(int position, qint64 value);
    void bind(int position, int value)
    {
        bind(position, qint64(value));
    }
    void bind(int position, const QString& value);
    // As a blob (as QSqlQuery binds a QByteArray); a null one binds NULL.
    void bind(int position, const QByteArray& value);
    void bindNull(int position);

    // Steps to the next row: true while there is one; false at the end or on an error (then failed()).
    bool next();
    bool failed() const
    {
        return failed_;
    }
    // The error of a failed prepare or step, with SQLite's message and result code as the native code, shaped as
    // QSqlQuery reports it (so sqliteErrorText reads it the same way); no error otherwise.
    QSqlError lastError() const
    {
        return error_;
    }

    // The current row's columns, from 0. Text of NULL is empty; a number of NULL is 0.
    bool isNull(int column) const;
    qint64 int64(int column) const;
    QString text(int column) const;
    // The same text as UTF-8 bytes, without a copy: valid until the next step or the end of the read.
    QByteArrayView utf8(int column) const;
    QByteArray blob(int column) const;
    // The same bytes without a copy: valid until the next step or the end of the read.
    QByteArrayView blobView(int column) const;
    // Length in bytes of the column's value as a blob (0 for NULL); no copy.
    int byteCount(int column) const;

    // The rows the statement inserted, changed or deleted, once next() ran it to its end.
    qint64 changedRows() const;

    // Tests: the number of statements this thread keeps prepared on db's connection.
    static int keptStatementCountForTesting(const QSqlDatabase& db);

  private:
    void restart();
    void setError(sqlite3* h, int code, const char* what);
    void preparePostgresql(const QSqlDatabase& db, const char* sql);
    // The text SQLite prepares: sql itself, or its forms expanded; false with the read failed.
    bool sqliteText(const QSqlDatabase& db, const char* sql, QByteArray* out);
    void bindValue(int position, const QVariant& value);
    // PostgreSQL: the column's value as bytes (text as UTF-8), kept until the next step.
    QByteArrayView rowBytes(int column) const;

    sqlite3_stmt* stmt_ = nullptr;
    QSqlQuery* query_ = nullptr;  // PostgreSQL's statement: the kept one, or ownedQuery_
    std::unique_ptr<QSqlQuery> ownedQuery_;
    mutable std::vector<QByteArray> rowBytes_;
    mutable std::vector<bool> rowBytesRead_;
    bool* inUse_ = nullptr;  // the kept statement's flag; null when the statement is our own
    bool stepped_ = false;
    bool failed_ = false;
    QSqlError error_;
    QVarLengthArray<QByteArray, 8> held_;  // UTF-8 of bound text, alive until the reset
};
