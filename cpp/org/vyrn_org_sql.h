// Statement helpers shared by the organisation files: prepared statements with positional values,
// the write-transaction end steps, and the unique-violation test. Internal to cpp/org and the directory import
// (admin/vyrn_directory_import.cpp).
#pragma once

#include "core/vyrn_error_kit.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <QVariantList>

namespace vyrn_org {

// Prepares, binds the values in order and executes; false with q.lastError() describing the failure.
bool run(QSqlQuery& q, const QString& sql, const QVariantList& values = {});

// Ends a write transaction the caller opened; the rollback result is ignored on purpose (the caller is already
// reporting a failure, and SQLite drops the transaction with the connection anyway).
void rollback(QSqlDatabase db);
bool commit(QSqlDatabase db, QString* dbError);

// SQLite reports a broken unique key as extended code 2067, but the driver does not always hand the extended code
// through, so the message text is checked as well.
bool isUniqueViolation(const QSqlError& error);

qint64 nowSeconds();

// A trimmed base-10 integer (optional sign) that fits 64 bits.
bool parseInt64(const QString& text, qint64* out);

}  // namespace vyrn_org
