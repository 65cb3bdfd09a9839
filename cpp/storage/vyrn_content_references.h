// The sender and receiver references of many task files written at once.
#pragma once

#include "storage/vyrn_content_ledger.h"

#include <QList>
#include <QSqlDatabase>
#include <QString>

// The references VyrnContentLedgerService::registerTaskFileReferences writes for each file, in the order of the files,
// by one statement for up to a few hundred references (more take several). `nodeId` is this node's.
bool registerTaskFilesReferences(QSqlDatabase db, const QString& nodeId,
                                 const QList<VyrnContentLedgerService::TaskFileContent>& files, qint64 expiresAt,
                                 qint64 updatedAt, QString* err);
