// Statement helpers shared by the lifecycle sources: run one statement on the transition's connection and turn its
// outcome into the transition's codes. Internal to cpp/task.
#pragma once

#include "core/vyrn_error_kit.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <functional>

namespace lifecycle_detail {

inline const QString kSavepointName = QStringLiteral("vyrn_lifecycle");

// NULL for an empty text, so that optional texts never reach a row as ''.
inline QVariant textOrNull(const QString& text)
{
    return text.isEmpty() ? QVariant() : QVariant(text);
}

// The driver's error of the query, formatted the way every database error text of the server is.
QString queryErrorText(const QSqlQuery& q);

// Prepares and runs `sql` with positional `binds`. On a database error: false with "<failCode>:<text>". The row
// count of a write is left in *rows when given.
bool execStatement(const QSqlDatabase& db, const char* sql, const QVariantList& binds, const QString& failCode,
                   QString* err, int* rows = nullptr);

// As execStatement, and exactly one row must change: none (or more) gives `conflictCode` without a detail.
bool execOneRow(const QSqlDatabase& db, const char* sql, const QVariantList& binds, const QString& failCode,
                const QString& conflictCode, QString* err);

// The process-wide sleep of the labelled transitions' busy retry.
std::function<void(int)> busyRetrySleep();

} // namespace lifecycle_detail
