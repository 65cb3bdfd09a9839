// People as the approval workflow records them: the snapshot of one person taken at write time, the approver
// lookup by user name or id, the department-leader lookups, the level-title checks and the display texts. Every
// lookup only reads, on the handle it is given and inside whatever transaction its caller holds. On failure a
// lookup returns false and writes the code and status to the outputs that are given; its result outputs are
// left unchanged.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

// One person at one moment. Department and title come from an active profile and an active department only.
struct ApprovalUserSnapshot {
    qint64 userId = 0;
    QString username;
    QString name;
    QString department;
    QString title;
    QString displayText;
};

// One row of the department chain of a level-title level: the department at `depth` above the requester's own
// (0) and its leader.
struct ApproverActor {
    int depth = 0;
    int level = 0;
    QString departmentId;
    QString departmentCode;
    ApprovalUserSnapshot leader;
    bool leaderIsAuditor = false;
};

// "name (username)" when both are set and differ, else the one that is set, else the decimal id. Texts trimmed.
QString approvalUserDisplayText(qint64 userId, const QString& username, const QString& name);

// "approval_invalid_approver:" and what the caller must fix: the field that named `ref` and the role an approver
// needs. The code stays the part before the first ":".
QString approvalInvalidApproverError(const QString& field, const QString& ref);
// "missing_approver:" and what the caller must fix: the field that names the approvers and the role they need.
QString approvalMissingApproverError();

// The one active user of the tenant holding an active "auditor" role whose user name, or decimal id, is `ref`
// (compared as given). "approval_invalid_approver:<what to fix>" (400, field "approver"),
// "approval_ambiguous_approver" (400) when the name of one user is the id of another,
// "approval_approver_lookup_failed:<text>" (500).
bool lookupApproverByRef(const QSqlDatabase& db, qint64 tenantId, const QString& ref, ApprovalUserSnapshot* out,
                         QString* err, int* status);
// The tenant's user with that id, whatever its status; an empty user name takes the trimmed fallback.
// "approval_user_snapshot_not_found" (409), "approval_user_snapshot_query_failed:<text>" (500).
bool approvalUserSnapshot(const QSqlDatabase& db, qint64 tenantId, qint64 userId, const QString& fallbackUsername,
                          ApprovalUserSnapshot* out, QString* err, int* status);

// The active leader of the requester's (active) department; may be the requester.
// "approval_department_leader_missing" (409), "approval_department_leader_lookup_failed:<text>" (500).
bool requesterDepartmentLeaderUsername(const QSqlDatabase& db, qint64 tenantId, qint64 requesterUserId,
                                       QString* username, QString* err, int* status);
// The active leader of the active department whose code, or else id, is `ref`.
// "approval_department_leader_missing" (409), "approval_department_leader_ambiguous" (409) when the code of one
// department is the id of another, "approval_department_leader_lookup_failed:<text>" (500).
bool specifiedDepartmentLeaderUsername(const QSqlDatabase& db, qint64 tenantId, const QString& ref,
                                       QString* username, QString* err, int* status);

// Somebody active leads an active department and holds the title in an active profile.
// "bad_approval_policy_level" (400) for a blank title, "approval_level_title_missing" (409),
// "approval_level_title_lookup_failed:<text>" (500).
bool approvalLevelTitleExists(const QSqlDatabase& db, qint64 tenantId, const QString& title, QString* err,
                              int* status);
// "审批层级：<trimmed title>".
QString approvalLevelTitleDisplayText(const QString& title);
// Up to 200 holders of the title who lead an active department, as candidate objects; never fails (a query error
// gives an empty array).
QJsonArray approvalLevelTitleCandidates(const QSqlDatabase& db, qint64 tenantId, const QString& title);

// Appends a copy of `level` made a person entry of `user`.
void appendResolvedUserLevel(QJsonArray* out, const QJsonObject& level, const ApprovalUserSnapshot& user);
