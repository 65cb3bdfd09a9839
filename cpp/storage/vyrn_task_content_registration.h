// Content-ledger registration of all the files of one task at once, for a caller that has just written many file
// rows of a task (a received transfer request): the task and its receivers are read once and each kind of ledger
// row is written by one statement, instead of a read of the task, the file and the receivers and five writes per
// file. It opens no transaction and rolls nothing back, like the ledger service.
#pragma once

#include "core/vyrn_config.h"

#include <QSqlDatabase>
#include <QString>

// Every file of the task, in the order of its row id, registered exactly as
// VyrnContentLedgerService::registerTaskFileContent(taskPk, filePk) registers it called file after file: the rows
// written, their column values and the order of their row ids are the same, and so are the error codes. A file
// that already has a content object only gets its references rewritten. A task without files writes nothing.
bool registerTaskFilesContent(const VyrnConfig& config, const QSqlDatabase& db, qint64 taskPk, QString* err = nullptr);
