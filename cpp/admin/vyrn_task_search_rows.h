// How the administrators' task searches (operation log, node-transfer requests) show a task: the row built from
// the page query, the sender and receiver texts, and the helpers that turn the search body into conditions.
// Pure apart from the query row they are handed; the file list itself is VyrnAdminService::searchTaskFiles.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariantList>

// The sixteen task columns every page query of these searches starts with, in the order taskSearchRow reads them
// (prefix: the table alias with its dot, or empty).
QString taskSearchColumns(const QString& prefix);

// The task row of the current row of a page query (columns as taskSearchColumns) with the task's files.
QJsonObject taskSearchRow(const QSqlQuery& row, const QJsonArray& files);

// Who receives: the node for a user destination (its own column, else the part after an inner "@" of dst, else
// "localSystem"), "email", "objectStorage", "netdisk", or the destination type itself.
QString receiverParty(const QString& dstType, const QString& dstNode, const QString& dst);

// Unix seconds of a search time: the local patterns "yyyy-MM-dd HH:mm[:ss]" (space or T) first, then ISO 8601
// with its offset honoured; 0 for empty or unreadable text.
qint64 parseSearchTime(const QString& text);

// An exact match of a user, or of a user on a node when value holds an "@" that is neither its first nor its last
// character (split at the last "@").
void addUserNodeCondition(QStringList* conditions, QVariantList* binds, const QString& userColumn,
                          const QString& nodeColumn, const QString& value);
