// One prepared statement run with its bound values, for the task service's write steps.
#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QVariantList>

// Runs sql, which may hold the engine forms (db/vyrn_sql_forms.h), with binds on db; *rows gets the rows it
// changed. A failure sets *err to "<code>:<driver text>".
bool execTaskStatement(QSqlDatabase db, const QString& sql, const QVariantList& binds, const QString& code,
                       QString* err, int* rows = nullptr);
