// Which workflow governs a request and how it becomes rows: the scenario key of a request, the stored policy
// rows, the resolved policy a request keeps, the submitter's collaboration lists and the departments a
// participant stands for. Everything here only reads; the writes of a workflow are the service's.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

// The outcome of policy resolution; filled only when resolution succeeds.
struct ResolvedApprovalPolicy {
    QString scenarioKey;
    // "enterprise_scenario", "enterprise_inherited_scenario", "enterprise_default", "system_default",
    // "legacy_approval_policy", "legacy_payload" or "built_in", possibly followed by "+system_mandatory" or
    // "+system_mandatory_inherited".
    QString policySource;
    QString policyId;
    // The resolved approver entries, not the configured levels.
    QJsonArray levels;
    QJsonObject options;
    // {"approvalScenario", "approvalType", "policySource", "policyId", "levels", "options"}: what a request keeps.
    QJsonObject snapshot;
};

// The scenario key of a request: the five fixed approval types are their own key; "task.send" takes the payload's
// "approvalScenario" (else "approval_scenario"), else "send.cross_node" for a "xferUser" destination type, else
// "send.local_directory"; any other type takes the payload's key, else the type itself.
QString approvalScenarioKey(const QString& approvalType, const QJsonObject& payload);

// The enabled row of one scope ("system", or any other text for the tenant's own rows) and scenario key, the one
// with the highest id. True when the query ran; `policy` is replaced ({"policyId", "levels", "options",
// "mandatory"}) only when a row was found. "approval_workflow_policy_query_failed:<text>" (500).
bool loadWorkflowPolicy(const QSqlDatabase& db, const QString& corpId, qint64 tenantId, const QString& scope,
                        const QString& scenarioKey, QJsonObject* policy, QString* err, int* status);

// What governs a scenario when the tenant has no enabled row of its own for it, in order: the enterprise
// "send.cross_node" row for "send.object_storage", the enterprise "default" row, the system "default" row, and for
// a key outside the workflow scenarios the legacy row of the approval type. `skippedEnterpriseKey` names an
// enterprise row to leave out (the one about to be switched off). `policy` and `source` are replaced only when a
// row was found. "approval_workflow_policy_query_failed:<text>", "approval_policy_query_failed:<text>" (500).
bool loadFallbackApprovalPolicy(const QSqlDatabase& db, const QString& corpId, qint64 tenantId,
                                const QString& approvalType, const QString& key, const QString& skippedEnterpriseKey,
                                QJsonObject* policy, QString* source, QString* err, int* status);

// The ids of one collaboration list: absent or null gives none; otherwise an array of strings (trimmed) and
// numbers (their integral part), none blank and none repeated, else `code` (400).
bool collaborationIdList(const QJsonValue& value, QStringList* out, const QString& code, QString* err,
                         int* status);

// The active departments led by `userId` that a resolved chain or leader entry stands for, as department objects
// {"departmentId", "deptCode", "name", "leaderRevision"} ordered by code. Empty for other entries, for a user id
// below 1, and when the query fails.
QJsonArray participantRepresentedDepartments(const QSqlDatabase& db, qint64 tenantId, const QString& requestId,
                                             const QJsonObject& participant, qint64 userId);

namespace approval_sql {
// Statements named here so tests can read their query plans: the tenant's row and the system row of a scenario.
extern const QString enterprisePolicySql;
extern const QString systemPolicySql;
}  // namespace approval_sql
