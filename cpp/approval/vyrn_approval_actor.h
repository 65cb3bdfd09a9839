// Who may act in an approval, and whether a named person can still take part. All only read, on the handle they
// are given, inside whatever transaction the caller holds. The two tests never report an error: a failed query
// reads as "does not match".
#pragma once

#include "approval/vyrn_approval_people.h"

#include <QSqlDatabase>
#include <QString>

// The user holds an active role with exactly that key (false for a blank key).
bool userHasActiveRoleKey(const QSqlDatabase& db, qint64 userId, const QString& roleKey);
// The active user of the tenant has an active profile whose trimmed title equals the trimmed title and leads at
// least one active department. False for tenant or user below 1 and for a blank title.
bool userLeadsDepartmentWithTitle(const QSqlDatabase& db, qint64 tenantId, qint64 userId, const QString& title);

// Exactly one user of the tenant is named by the user name, or the decimal id, `ref`, and that user is active.
// "approval_actor_unavailable" (409), "approval_actor_lookup_failed:<text>" (500).
bool ensureApprovalUserActive(const QSqlDatabase& db, qint64 tenantId, const QString& ref, QString* err,
                              int* status);
// The snapshot of the active user of the tenant with that id. "approval_actor_unavailable" (409),
// "approval_actor_lookup_failed:<text>" (500), then the snapshot's own codes.
bool loadActiveApprovalActor(const QSqlDatabase& db, qint64 tenantId, qint64 userId, ApprovalUserSnapshot* out,
                             QString* err, int* status);
