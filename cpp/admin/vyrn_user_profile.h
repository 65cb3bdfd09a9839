// A user's organisation profile as the user-administration operations write and show it: the profile members of a
// request body, the upsert of `user_org_profile`, the leadership view of a user row and the department path. The
// writers run inside the caller's write transaction and never begin, commit or roll back; on false the caller
// rolls back. Error and status outputs are written only on failure; either may be null.
#pragma once

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

#include <functional>

// True when the body names any of the thirteen profile members (any value, null included).
bool hasOrgProfileFields(const QJsonObject& body);

// Writes the profile members the body names over the stored profile (or an empty one). Without profile members it
// writes nothing, except that a newly created user (`creating`) always gets its row. Codes:
// "user_org_profile_lookup_failed:%1", "department_lookup_failed:%1" (500), "department_not_found" (404),
// "bad_user_level" (400), "user_org_profile_update_failed:%1" (500). *titleChanged, where given, says whether the
// title name (trimmed, as approval compares it) is now another one.
bool upsertUserOrgProfile(QSqlDatabase db, qint64 tenantId, const QString& corpId, qint64 userId,
                          const QJsonObject& body, bool creating, QString* err, int* status,
                          bool* titleChanged = nullptr);

// Adds "primaryDepartment", "responsibleDepartments", "leaderRevisionByDepartment" and "departmentLeader" to a
// row that already carries "departmentId", "deptCode", "departmentName" and "departmentPath". pathOf gives a
// department's path (a per-request cache, say); null means userDepartmentPath. "department_leader_query_failed:%1"
// (500).
bool attachDepartmentLeadership(QSqlDatabase db, qint64 tenantId, qint64 userId, QJsonObject& row, QString* err,
                                int* status,
                                const std::function<QString(const QString& deptCode)>& pathOf = nullptr);

// Names of the live department chain from the top down, joined with "/"; empty for a tenant below 1 or an empty
// code. Stops quietly where the chain breaks or repeats.
QString userDepartmentPath(QSqlDatabase db, qint64 tenantId, const QString& deptCode);
