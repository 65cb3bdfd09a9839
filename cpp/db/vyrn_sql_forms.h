// The engine forms: the few statement pieces that SQLite and PostgreSQL spell differently, written once in a
// statement text as a named form in braces and expanded for the connection's engine. A connection that VyrnDb
// opened keeps each text's expansion, so a text is expanded once per connection. Nothing here reads a table.
//
//   {now}                          the statement's time in whole epoch seconds (an integer)
//   {json_field(doc, 'a.b')}       the field at the dotted path of a JSON text, or NULL; PostgreSQL reads it as text
//   {json_set(doc, 'a.b', value)}  the JSON text with the field at the path set to the value (a typed value: a
//                                  number stays a number, text becomes a string)
//   {json_pick(doc, 'a')}          a JSON object of the one top-level field a of doc, its value with its type
//   {json_elements(doc, e)}        in FROM: one row per element of a JSON array, the element as e.value
//   {json_rows(doc, r)}            in FROM: one row per element of a JSON array, the element as JSON in r.value
//                                  (its parts read with "->>", as text on PostgreSQL: cast them where a number is
//                                  meant) and its position from 0 as r.key; doc holds no outer column
//   {json_valid(doc)}              doc is a JSON text (NULL is not), to guard the other JSON forms with a CASE
//   {json_array_at(doc, 'a.b')}    the JSON text of the array at the path, NULL when the field is missing or is
//                                  not an array; doc stands twice, so it holds no placeholder
//   {ilike(text, pattern)}         LIKE that folds ASCII case and has no escape character
//   {ilike(text, pattern, 'c')}    the same with escape character c
//   {max(a, b)}, {min(a, b)}       the larger or smaller of two values; NULL when either is NULL
//   {all_digits(text)}             text is one or more ASCII digits and nothing else (NULL is not); only as a
//                                  term of an AND, since it expands to two terms on SQLite
//   {glob(text, 'pattern')}        SQLite's GLOB over the whole text: '*', '?', [sets], case counts
//   {total(x)}                     the aggregate sum as a floating-point number, 0.0 over no rows (SQLite's TOTAL)
//   {zeroblob(n)}                  n zero bytes
//   {indexed_by(index)}            after a table name: SQLite uses that index; nothing on PostgreSQL
//   {unindexed(column)}            the column's value, kept from SQLite's choice of an index on it (SQLite's unary
//                                  "+"); the column as it is on PostgreSQL, whose "+" takes numbers only
//   {capped_sum(x)}                the aggregate sum of integers as an integer, 0 over no rows, at most 2^63-1
//   {group_concat(x)}              the aggregate of the values as text joined by ',' (NULL over no rows);
//   {group_concat(x, 'sep')}       by the separator; {group_concat(DISTINCT x)} each value once, ',' between
//   {group_concat(x, 'sep', o...)} in the order of the terms o; on SQLite the rows must come in that order from an
//                                  ordered subquery, which PostgreSQL's ORDER BY in the aggregate does not need
//   {ordered_join} t ON ...        an inner join that SQLite keeps in the order written (its CROSS JOIN); a plain
//                                  JOIN on PostgreSQL, whose planner orders it
//   {insert_or_ignore} INTO ...    an INSERT that skips a row breaking a unique key
//
// Braces inside quoted strings, quoted names and comments are text; a form may stand in another's argument.
// On PostgreSQL SQLite's own spelling of the statement's time, CAST(strftime('%s','now') AS INTEGER), is read as
// {now}, for the texts that SQLite-only code runs as they are too. On PostgreSQL SQLite's numbered placeholders ("?2") become "$2", and a plain "?" beside them the number SQLite
// gives it; a text of plain "?" only keeps them for the driver to number.
//
// Where the two engines still differ after expansion: {insert_or_ignore} on SQLite also skips a row that breaks a
// NOT NULL or CHECK constraint, where PostgreSQL refuses it; {json_field} and {json_elements} give numbers and
// booleans as text on PostgreSQL; {json_valid} on PostgreSQL passes a text that opens and closes as one JSON object
// or array, where SQLite also checks what lies between (a malformed text of that shape fails the statement there).
#pragma once

#include "core/vyrn_common.h"

#include <QList>
#include <QString>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>

class QSqlQuery;

enum class VyrnSqlEngine { Sqlite, Postgresql };

// By the connection's driver: QPSQL is PostgreSQL, anything else SQLite.
VyrnSqlEngine vyrnSqlEngineOf(const QSqlDatabase& db);

// The text with every form expanded for the engine; false with "sql_form_failed:<reason>" in *err (an unknown
// form, a wrong number of arguments, a path or alias the form cannot take, an unclosed brace).
bool vyrnExpandSqlForms(VyrnSqlEngine engine, const QString& sql, QString* out, QString* err = nullptr);

// The text for this connection: kept with a connection VyrnDb opened, expanded at each call otherwise. An empty
// text when the expansion failed, with the reason in *err.
QString vyrnSql(const QSqlDatabase& db, const QString& sql, QString* err = nullptr);

// Prepares the text on the query with its forms expanded for the query's engine (the driver's), the way
// VyrnStatement does for a kept statement. A text whose expansion fails is prepared as it stands, so that the
// driver's error names the statement.
bool vyrnPrepare(QSqlQuery& q, const QString& sql);

// The id of the row that an "INSERT ... RETURNING id" just run on q made (the first column of its first row), 0
// when the statement gave no row (a skipped insert). The one way to read a new row's id on both engines: on
// PostgreSQL the driver's lastInsertId is the session's last sequence value, which a trigger of the insert moves on
// when it inserts into a table of its own, so it can name another table's row. The query is finished afterwards, so
// that SQLite's statement is complete before its transaction commits.
qint64 vyrnInsertReturningId(QSqlQuery& q);

// The ids that the next `count` rows of the table take when they are inserted with their ids named, for rows that
// other rows must name before they are written; ascending, one per row in order. Only inside a write transaction
// (vyrnExecWriteBegin), on a table whose key is an "id" column the engine numbers: on SQLite the ids AUTOINCREMENT gives
// next, which the writer lock keeps from anyone else until the commit; on PostgreSQL values taken from the column's
// sequence, so that a later insert that lets the engine number its row never meets them (a rolled-back transaction
// leaves a gap, as any insert there does). The table is a name from the code, never from input. False with the
// driver's error in *error.
bool vyrnReserveRowIds(const QSqlDatabase& db, const QString& table, qsizetype count, QList<qint64>* ids,
                       QSqlError* error = nullptr);

