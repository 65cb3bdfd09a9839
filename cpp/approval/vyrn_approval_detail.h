// Pieces of the approval detail that stand on their own: the organisation-info object of a person, the masking of
// secret payload members, the one-line recipient summary and the label of a role or administrator step, plus the
// per-reply cache that lets a page of details share its lookups.
#pragma once

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

// Lookups whose answer cannot differ between the details of one reply: labels of role steps, whether the caller
// matches a role or title step, and the candidates of role and administrator steps, each keyed by actor type and
// reference. Built on the stack for one reply; never shared between callers.
struct ApprovalDetailCache {
    QHash<QString, QString> roleLabels;
    QHash<QString, bool> actorMatches;
    QHash<QString, QJsonArray> candidates;
};

// {"department", "title"} trimmed, "source" "snapshot" for a trimmed source of exactly "snapshot" (else
// "not_retained"), and "status" "available" or "not_retained" to match.
QJsonObject approvalOrganizationInfo(const QString& department, const QString& title, const QString& source);
// "***" for the top-level "passwd", "password", "confirmPassword", "password_hash" and "salt"; nested members stay.
QJsonObject redactApprovalPayload(const QJsonObject& payload);
// Each recipient's display text, else its address, else its user name (trimmed; an empty one keeps its place),
// joined with "、".
QString approvalRecipientsDisplayText(const QJsonArray& recipients);
// "企业管理员" for an administrator step, "固定角色：<name>" for a role step whose active role has a name, else
// "固定角色审批"; other types show the trimmed reference.
QString approvalRoleDisplayText(const QSqlDatabase& db, const QString& actorType, const QString& actorRef);
// The payload a detail shows before masking: the stored payload, as the group view for group types, with the send
// task's recipients for a send request. "approval_task_recipient_lookup_failed:%1" and the recipient query's code
// (500); *out is set only on success.
bool approvalDetailPayload(const QSqlDatabase& db, qint64 tenantId, const QString& approvalType,
                           const QString& targetType, const QString& targetId, const QString& payloadText,
                           QJsonObject* out, QString* err, int* status);
