// Shared plumbing of the workspace service's source files.
#pragma once

#include "workspace/vyrn_workspace_service.h"

#include <QSqlError>
#include <QVariant>

#include <initializer_list>

namespace workspace_detail
{

// Prepares (once per request) and runs `sql` with the values bound in order. On failure: nullptr and the
// database's text in dbErr.
inline QSqlQuery* runStatement(WorkspaceStatements& statements, const char* sql, std::initializer_list<QVariant> values,
                               QString* dbErr)
{
    QSqlQuery* q = statements.get(sql, dbErr);
    if (!q)
        return nullptr;
    int i = 0;
    for (const QVariant& v : values)
        q->bindValue(i++, v);
    if (!q->exec()) {
        if (dbErr)
            *dbErr = q->lastError().text();
        return nullptr;
    }
    return q;
}

}  // namespace workspace_detail

// Runs the test observer, when one is set, at a named point.
void notifyWorkspaceObserver(const char* point);

// The person object of a current account from its user name, display name, department and title.
QJsonObject currentPersonFromRow(qint64 userId, const QString& username, const QString& name, const QString& department,
                                 const QString& title);
