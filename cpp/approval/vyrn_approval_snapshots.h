// What an approval request's payload freezes at submission, and the views the detail builds from stored payloads:
// one person's snapshot, the workspace of a group creation with its owner, leader and members, the person of a
// member addition, a send task's recipient list, the organisation-info objects shown with every person, and the
// candidates of a role step. Everything only reads, on the connection it is given. The snapshot operations change
// the caller's payload only when they succeed.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

// {"department", "title", "source": "snapshot", "status": "available"} with the two texts as given.
QJsonObject availableApprovalOrganizationInfo(const QString& department, const QString& title);
// Leaves an object member under `key` alone; otherwise stores the available form of the trimmed texts when either
// is non-empty, else the not-retained form.
void ensureApprovalOrganizationInfo(QJsonObject* object, const QString& key, const QString& department,
                                    const QString& title);
// Sets prefix + "UserId", "Username", "Name", "DisplayText", "Department", "Title", "OrganizationInfo".
void applyApprovalUserSnapshot(QJsonObject* payload, const QString& prefix, const QJsonObject& person);

// The six-key person object of the tenant's user with that id, whatever the account's status.
// "approval_payload_user_snapshot_missing" (400) for an id below 1, "approval_payload_user_snapshot_failed:%1"
// (500), "approval_payload_user_snapshot_not_found" (409).
bool approvalPayloadUserSnapshot(const QSqlDatabase& db, qint64 tenantId, qint64 userId, QJsonObject* out, QString* err,
                                 int* status);
// Workspace, owner, leader and pending or active members of a "group.create" payload.
// "missing_workspace_target" (400), "approval_group_snapshot_workspace_failed:%1" (500), "workspace_not_found"
// (404), "approval_group_snapshot_members_failed:%1" (500) and the person snapshot's codes.
bool snapshotApprovalGroupCreate(const QSqlDatabase& db, qint64 tenantId, const QString& workspaceId,
                                 QJsonObject* payload, QString* err, int* status);
// Workspace name and the person to add of a "group.member.add" payload. "missing_workspace_target" (400),
// "approval_group_snapshot_failed:%1" (500), "workspace_not_found" (404) and the person snapshot's codes.
bool snapshotApprovalGroupMember(const QSqlDatabase& db, qint64 tenantId, QJsonObject* payload, QString* err,
                                 int* status);
// How a recipient is addressed: the address when set; else, for a destination type other than "user", the user
// name; else "user@node" when both are set; else the user name.
QString recipientAddressText(const QString& dstType, const QString& dstAddress, const QString& username,
                             const QString& dstNode);
// The recipients of one send task row in ordinal order; sets "task_recipient_query_failed:%1" (no status) and
// returns an empty array when the query fails.
QJsonArray approvalTaskRecipientSnapshot(const QSqlDatabase& db, qint64 taskPk, qint64 tenantId, QString* err);

// Views of stored payloads for the detail; each returns a changed copy.
QJsonObject approvalGroupCreateDisplayPayload(const QJsonObject& payload);
QJsonObject approvalGroupMemberDisplayPayload(const QJsonObject& payload);

// Up to 200 active users who may act on a "role" step (holders of the role key, or users whose account role is
// it) or an "admin" step (the tenant's administrators), by user name. Empty for other types and on failure.
QJsonArray approvalActorCandidates(const QSqlDatabase& db, qint64 tenantId, const QString& actorType,
                                   const QString& actorRef);

namespace approval_sql
{
// The statement of the role candidates, named so tests can read its query plan: reference, tenant, reference,
// tenant.
extern const QString roleCandidatesSql;
}  // namespace approval_sql
