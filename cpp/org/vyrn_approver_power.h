// Approver power: whether a user can decide an approval of its tenant. The approver lookup and the step matching
// of the approval workflow accept a user for any of these reasons, so each of them is approver power:
//   - it holds a role whose key is "auditor" (the built-in approver role or a tenant role of that key);
//   - it holds a role, or its account role is the key, that a policy level of actor type "role" names;
//   - its account role is "admin", which a level of actor type "admin" stands for;
//   - it leads an active department, which the "department_leader", "specified_department_leader" and
//     "approval_level_title" levels resolve to (a title makes an approver only of a leader).
// The policy levels are read straight from the policy tables, as stored: organisation sits below the approval
// workflow and cannot ask it, and a read of the stored levels is all the workflow itself does.
// Only reads `app_user`, `user_role`, `role`, `org_department`, `approval_workflow_policy` and `approval_policy`.
#pragma once

#include <QList>
#include <QSqlDatabase>
#include <QString>

namespace vyrn_approver_power {

// Whether the user holds approver power in the tenant now, through an enabled role or an active department;
// its own account status does not count, so re-enabling a disabled approver is a grant too. False with
// "approver_power_check_failed:%1" (500) when the read fails.
bool userHolds(const QSqlDatabase& db, qint64 tenantId, qint64 userId, bool* holds, QString* err, int* status);

// Whether any of these roles, enabled or not, carries approver power in the tenant by its key. False with
// "approver_power_check_failed:%1" (500) when the read fails.
bool anyRoleCarries(const QSqlDatabase& db, qint64 tenantId, const QList<qint64>& roleIds, bool* carries,
                    QString* err, int* status);

// Whether a role of this key would carry approver power in the tenant.
bool roleKeyCarries(const QSqlDatabase& db, qint64 tenantId, const QString& roleKey, bool* carries, QString* err,
                    int* status);

}  // namespace vyrn_approver_power
