// The scan decision for all the files of a task in one read, for a caller that would otherwise ask
// VyrnAntivirusService::checkTaskFileScanAllowed file after file (the body of a transfer request).
#pragma once

#include <QSet>
#include <QString>
#include <QtSql/QSqlDatabase>

// The files of the task that checkTaskFileScanAllowed allows from their own newest record alone: a clean record
// with its engine, signature and signature-database versions, no record on the file that breaks its identity and
// no opposite verdict on the same content. Every other file must still be asked one by one (its scan may be a
// sibling's, or refused). False with the read's code in *err when the read failed; *passing is then empty.
bool taskFilesPassingOwnScan(const QSqlDatabase& db, qint64 taskPk, QSet<qint64>* passing, QString* err = nullptr);
