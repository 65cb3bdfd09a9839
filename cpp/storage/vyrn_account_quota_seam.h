// The account-quota reconciliation of one task, as the task lifecycle calls it after it deactivates a task's
// content references. It runs on the caller's connection inside whatever transaction or savepoint the caller
// holds, and opens none of its own.
#pragma once

#include <QSqlDatabase>
#include <QString>

// Brings the task's active account-quota reservations in line with the content its users now hold.
// Failures: "account_quota_task_not_found", "account_quota_task_lookup_failed:%1",
// "account_quota_task_reservation_query_failed:%1", "account_quota_task_pending_query_failed:%1",
// "account_quota_task_reconcile_failed:%1"; false with that text in *err (may be null).
//
// This build has no quota bookkeeping yet: a task without active reservations has nothing to reconcile and
// succeeds; a task that holds any fails with "account_quota_reconcile_not_built" rather than leave them
// unreconciled behind a success. The function sits alone in its source file so that a test binary can supply
// its own definition at link time.
bool reconcileAccountQuotaForTask(QSqlDatabase db, qint64 taskPk, QString* err);
