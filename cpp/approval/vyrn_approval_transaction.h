// The one write transaction of an approval operation that owns its transaction: begun by the shared opener and
// retries while the database is busy, committed or, when the commit fails, rolled back, so that the rows it
// wrote are kept all together or not at all.
#pragma once

#include <QSqlDatabase>
#include <QString>

#include <functional>

// Ten attempts, sleeping 50, 100, ..., 450 ms between them. Failure: "<code>:<database text>" with 500.
bool beginApprovalTransaction(QSqlDatabase& db, const QString& code, QString* err, int* status);
// The same with the sleep supplied by the caller (milliseconds); tests pass a recorder.
bool beginApprovalTransaction(QSqlDatabase& db, const QString& code, QString* err, int* status,
                              const std::function<void(int)>& sleepMs);
// COMMIT; when it fails, ROLLBACK and "<code>:<database text>" with 500.
bool commitApprovalTransaction(QSqlDatabase& db, const QString& code, QString* err, int* status);
// ROLLBACK, whatever it answers.
void rollbackApprovalTransaction(QSqlDatabase& db);
