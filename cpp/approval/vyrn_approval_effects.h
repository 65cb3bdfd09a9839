// What a final decision does to the approval's target, and the starting of an approved send task. Everything runs
// on the caller's connection inside the caller's write transaction: nothing here begins, commits or rolls back, so
// a failure leaves its writes to the caller's rollback.
#pragma once

#include "core/vyrn_config.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QSqlDatabase>
#include <QString>

// Marks the tenant's send task approved (a rejected task stays rejected, a first approval time is kept) after
// renewing its storage reservation, and, once all of its files are in, moves it on by its destination, opens its
// download window, reconciles its quota reservations, creates the object-storage delivery and queues its archive.
// Files still arriving: success with the task only marked approved. Quota refusals answer 507
// ("account_quota_exceeded") or 409, lifecycle conflicts 409; "send_task_lookup_failed:%1" (500),
// "send_task_not_found" (404), "send_task_approve_failed:%1", "send_task_file_count_failed:%1",
// "send_task_file_stage_failed:%1", "object_storage_archive_enqueue_failed" (500).
bool activateTaskSend(QSqlDatabase db, const VyrnConfig& config, const QString& corpId, qint64 tenantId,
                      const QString& taskId, qint64 approvedAt, QString* err, int* status);

// A JSON number truncated toward zero; a string that is wholly a base-10 integer; anything else 0.
qint64 jsonIdValue(const QJsonValue& value);
// The person reference under a key prefix: prefix + "UserId" (falling back to prefix + "_user_id") when it holds
// something, else prefix + "Username" (falling back to prefix + "_username").
QString prefixedUserKey(const QJsonObject& object, const QString& prefix);
// The id of the tenant's active user named by the reference (a decimal id, else a user name); 0 when none or when
// the lookup fails.
qint64 resolveActiveUserId(QSqlDatabase db, qint64 tenantId, const QString& key);
