// The guard-clause helpers of every area: write a refusal's code (and HTTP status) into the caller's optional
// outputs and hand back what the refused operation returns; the database text of a failed query; the empty text
// a NOT NULL column takes for a missing value; and a byte count that stops at the top of qint64 instead of
// wrapping. Pure functions; nothing here owns a table or a file.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QtGlobal>

QT_BEGIN_NAMESPACE
class QSqlQuery;
QT_END_NAMESPACE

// *err = text, where the caller asked for the error.
void setErr(QString* err, const QString& text);
// *err = code and *status = httpStatus, each where the caller asked for it.
void setErr(QString* err, int* status, const QString& code, int httpStatus);

// setErr, then false: the refusal of an operation that answers with a bool.
bool fail(QString* err, const QString& text);
bool fail(QString* err, const char* code);  // a Latin-1 code
bool refuse(QString* err, int* status, const QString& code, int httpStatus);

// setErr, then the empty object: the refusal of an operation that answers with a JSON object.
QJsonObject refuseJson(QString* err, int* status, const QString& code, int httpStatus);

// The text of the query's last error as every database error of the server reads (sqliteErrorText).
QString dbText(const QSqlQuery& q);

// The text, or "" for a null text: a NOT NULL text column never receives NULL.
QString notNull(const QString& text);

// a + b, held at the largest qint64 when the sum would pass it.
qint64 saturatingAdd(qint64 a, qint64 b);
