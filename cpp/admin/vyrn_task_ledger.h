// The full-chain ledger of one send task: what the task row, its files, security steps, approval request, steps
// and events, task events, archive records and audit events say about it, in one time-ordered list with a
// coverage summary per stage and the list of sources that contributed. Only reads; it owns no table and keeps
// nothing between calls. The texts are the display texts the front end shows as they stand.
#pragma once

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

// The ledger of the task (taskPk, taskId) of tenantId: {timeline, coverage, sources}. highWaterIds bounds the row
// ids read per source table (an empty object reads every row; the task row is never bounded). On the first query
// that fails, *err becomes "operation_log_chain_query_failed:<table>:<database text>" and the result is empty.
// *err is cleared first; it may be null.
QJsonObject buildTaskLedger(const QSqlDatabase& db, qint64 taskPk, qint64 tenantId, const QString& taskId,
                            const QJsonObject& highWaterIds, QString* err = nullptr);

// Local date and time "yyyy-MM-ddTHH:mm:ss" without offset; empty for 0 or less.
QString ledgerLocalTime(qint64 unixSeconds);

// The upper bound on row ids that highWaterIds holds under key: a string is a base-10 integer (unparsable: no
// bound; negative: used as it is); anything else a number with default -1, negative meaning no bound.
qint64 ledgerHighWaterBound(const QJsonObject& highWaterIds, const QString& key);
