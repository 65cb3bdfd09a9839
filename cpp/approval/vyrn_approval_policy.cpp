// Policy resolution: the scenario key of a request, the stored rows that win, the built-in fallback and the
// mandatory system levels, resolved into approvers. Resolution only reads; each call reads the policy tables
// afresh, so a policy change applies from the next submission or preview on.

#include "approval/vyrn_approval.h"
#include "approval/vyrn_approval_sql.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"

using approval_sql::errorText;
using approval_sql::run;

// Both lookups are point lookups on idx_approval_workflow_policy_lookup; several enabled rows cannot match today
// (one row per corp, scope and key), the order only says which would win if they did.
const QString approval_sql::enterprisePolicySql = QStringLiteral(
    "SELECT policy_id, levels_json, options_json, mandatory FROM approval_workflow_policy"
    " WHERE corp_id=? AND scope_type=? AND scenario_key=? AND enabled=1 AND tenant_id=?"
    " ORDER BY id DESC LIMIT 1");

// Selects the same four columns in the same order as the enterprise query, because
// loadWorkflowPolicy reads both results by position. The scenario key is the only bound value. The
// tenant test is IS NULL since an equals comparison never matches NULL in SQL.
const QString approval_sql::systemPolicySql = QStringLiteral(
    "SELECT policy_id, levels_json, options_json, mandatory FROM approval_workflow_policy"
    " WHERE corp_id='' AND scope_type='system' AND scenario_key=? AND enabled=1 AND tenant_id IS NULL"
    " ORDER BY id DESC LIMIT 1");

namespace {

const QString kLegacyPolicy = QStringLiteral(
    "SELECT policy_id, levels_json, options_json FROM approval_policy"
    " WHERE corp_id=? AND approval_type=? AND tenant_id=? AND enabled=1 LIMIT 1");

// Bound as scope_type by loadWorkflowPolicy, so the text must stay equal to the literal in the
// administrative upsert, or saved rows would no longer be found.
const QLatin1String kScopeEnterprise{"enterprise"};
const QLatin1String kScopeSystem{"system"};

// A missing member counts as not mandatory, so the empty object left by a load without a row can
// be passed straight in.
bool isMandatory(const QJsonObject& policy)
{
    return policy.value(QStringLiteral("mandatory")).toBool(false);
}

}  // namespace

// Tries the sources behind the scenario's own enterprise row in a fixed order and stops at the
// first row found: inherited cross-node row, enterprise default, system default, legacy table. A
// row counts as found even if its level list is empty. Finding nothing is a success that leaves
// both outputs untouched, so callers pass in empty ones. skippedEnterpriseKey names an enterprise
// row to treat as absent.
bool loadFallbackApprovalPolicy(const QSqlDatabase& conn, const QString& corpId, qint64 tenantId,
                                const QString& approvalType, const QString& key, const QString& skippedEnterpriseKey,
                                QJsonObject* policyOut, QString* sourceOut, QString* err, int* status)
{
    QJsonObject policy;
    QString source;
    // Object storage without a row of its own borrows the enterprise cross-node row before any
    // default is considered; no other key inherits this way.
    if (key == approval::kScenarioSendObjectStorage && skippedEnterpriseKey != approval::kScenarioSendCrossNode) {
        if (!loadWorkflowPolicy(conn, corpId, tenantId, kScopeEnterprise, approval::kScenarioSendCrossNode, &policy,
                                err, status))
            return false;
        if (!policy.isEmpty())
            source = QStringLiteral("enterprise_inherited_scenario");
    }
    if (policy.isEmpty() && skippedEnterpriseKey != approval::kScenarioDefault) {
        if (!loadWorkflowPolicy(conn, corpId, tenantId, kScopeEnterprise, approval::kScenarioDefault, &policy, err,
                                status))
            return false;
        if (!policy.isEmpty())
            source = QStringLiteral("enterprise_default");
    }
    if (policy.isEmpty()) {
        if (!loadWorkflowPolicy(conn, corpId, tenantId, kScopeSystem, approval::kScenarioDefault, &policy, err,
                                status))
            return false;
        if (!policy.isEmpty())
            source = QStringLiteral("system_default");
    }
    // A workflow scenario key skips the legacy table and may leave here with no policy, which
    // resolveApprovalPolicy then answers with built-in levels.
    if (policy.isEmpty() && !isWorkflowScenarioKey(key)) {
        // The legacy table is keyed by approval type, not by scenario.
        VyrnStatement st(conn, kLegacyPolicy);
        if (!run(st, {corpId, approvalType, tenantId}))
            return refuse(err, status, QStringLiteral("approval_policy_query_failed:") + errorText(st), 500);
        if (st->next()) {
            policy.insert(QStringLiteral("policyId"), st->value(0).toString());
            policy.insert(QStringLiteral("levels"), approvalJsonArrayFromText(st->value(1).toString()));
            policy.insert(QStringLiteral("options"), approvalJsonObjectFromText(st->value(2).toString()));
            source = QStringLiteral("legacy_approval_policy");
        }
    }
    if (!policy.isEmpty()) {
        *policyOut = policy;
        *sourceOut = source;
    }
    return true;
}

// Picks the key under which policies are looked up. Five types are answered with themselves, so a
// scenario named in their payload has no effect. For the others a named scenario wins, then the
// type itself; only a task send without a name is judged by its destination. There dstType
// "xferUser" gives the cross-node key, and any other or missing dstType gives the local-directory
// key.
QString approvalScenarioKey(const QString& approvalType, const QJsonObject& payload)
{
    if (approvalType == approval::kTypeFileExtract || approvalType == approval::kTypeGroupCreate ||
        approvalType == approval::kTypeGroupMemberAdd || approvalType == approval::kTypeFileOutboundPolicy ||
        approvalType == approval::kTypeAccountUser)
        return approvalType;
    const QString named = jsonStringValue(payload, QStringLiteral("approvalScenario"),
                                          jsonStringValue(payload, QStringLiteral("approval_scenario"), QString()));
    if (!named.isEmpty())
        return named;
    if (approvalType != approval::kTypeTaskSend)
        return approvalType;
    const QString dstType =
        jsonStringValue(payload, QStringLiteral("dstType"), jsonStringValue(payload, QStringLiteral("dst_type"), {}));
    return dstType == QLatin1String("xferUser") ? QString(approval::kScenarioSendCrossNode)
                                                : QString(approval::kScenarioSendLocalDirectory);
}

// Returns true both when a row was found and when there was none; without a row, policy stays
// untouched. Callers therefore pass an empty object and test isEmpty(). A found row fills four
// members, so it is not mistaken for absence even when its levels are empty.
bool loadWorkflowPolicy(const QSqlDatabase& db, const QString& corpId, qint64 tenantId, const QString& scope,
                        const QString& scenarioKey, QJsonObject* policy, QString* err, int* status)
{
    const bool system = scope == kScopeSystem;
    VyrnStatement st(db, system ? approval_sql::systemPolicySql : approval_sql::enterprisePolicySql);
    const bool ran = system ? run(st, {scenarioKey}) : run(st, {corpId, scope, scenarioKey, tenantId});
    if (!ran)
        return refuse(err, status, QStringLiteral("approval_workflow_policy_query_failed:") + errorText(st), 500);
    if (!st->next())
        return true;
    if (policy) {
        QJsonObject p;
        p.insert(QStringLiteral("policyId"), st->value(0).toString());
        p.insert(QStringLiteral("levels"), approvalJsonArrayFromText(st->value(1).toString()));
        p.insert(QStringLiteral("options"), approvalJsonObjectFromText(st->value(2).toString()));
        p.insert(QStringLiteral("mandatory"), st->value(3).toLongLong() != 0);
        *policy = p;
    }
    return true;
}

// Works in three stages: choose one base policy, append the mandatory system levels, then have
// resolveApproverActors turn the merged levels into approvers for userId. The output is written
// only after all three succeeded, so a refusal leaves it as it was. lenient is merely handed on to
// the last stage.
bool VyrnApprovalService::resolveApprovalPolicy(const QSqlDatabase& conn, const QString& corpId, qint64 tenantId,
                                                qint64 userId, const QString& approvalType,
                                                const QJsonObject& payload, ResolvedApprovalPolicy* out,
                                                QString* err, int* status, bool lenient) const
{
    const QString key = approvalScenarioKey(approvalType, payload);
    QJsonObject policy;
    QString source;
    if (!loadWorkflowPolicy(conn, corpId, tenantId, kScopeEnterprise, key, &policy, err, status))
        return false;
    if (!policy.isEmpty())
        source = QStringLiteral("enterprise_scenario");
    if (policy.isEmpty() && !loadFallbackApprovalPolicy(conn, corpId, tenantId, approvalType, key, QString(), &policy,
                                                        &source, err, status))
        return false;

    QJsonArray levels = policy.value(QStringLiteral("levels")).toArray();
    // Levels named in the request are used only when the legacy table supplied the policy. They
    // replace that row's levels, while policyId and options still come from the row.
    if (source == QLatin1String("legacy_approval_policy")) {
        const QJsonArray named = payloadApprovalLevels(payload);
        if (!named.isEmpty()) {
            levels = named;
            source = QStringLiteral("legacy_payload");
        }
    }
    // Covers both no policy at all and a row with an empty level list. In the second case policyId
    // and options below are still those of the row.
    if (levels.isEmpty()) {
        levels = builtInApprovalLevels(approvalLevelsForKey(key));
        source = QStringLiteral("built_in");
    }

    QJsonObject system;
    if (!loadWorkflowPolicy(conn, corpId, tenantId, kScopeSystem, key, &system, err, status))
        return false;
    bool inherited = false;
    // A mandatory system row for object storage itself takes precedence; otherwise the cross-node
    // system row is tried. The object is cleared first because a load without a row leaves it as
    // it was.
    if (key == approval::kScenarioSendObjectStorage && !isMandatory(system)) {
        system = QJsonObject();
        if (!loadWorkflowPolicy(conn, corpId, tenantId, kScopeSystem, approval::kScenarioSendCrossNode, &system, err,
                                status))
            return false;
        inherited = isMandatory(system);
    }
    if (isMandatory(system)) {
        // Mandatory levels go after the base ones until the list holds three, the same limit
        // approvalPolicyMod sets on saved levels. One base level and three mandatory ones give the
        // base level followed by the first two mandatory ones.
        for (const QJsonValue& level : system.value(QStringLiteral("levels")).toArray()) {
            if (levels.size() >= 3)
                break;
            levels.append(level);
        }
        source += inherited ? QStringLiteral("+system_mandatory_inherited") : QStringLiteral("+system_mandatory");
    }

    QJsonArray resolved;
    if (!resolveApproverActors(conn, tenantId, userId, levels, payload, &resolved, err, status, lenient))
        return false;

    if (out) {
        ResolvedApprovalPolicy r;
        r.scenarioKey = key;
        r.policySource = source;
        r.policyId = policy.value(QStringLiteral("policyId")).toString();
        r.levels = resolved;
        r.options = policy.value(QStringLiteral("options")).toObject();
        // approvalPolicyPreview feeds this snapshot into the policy fingerprint, so a member added
        // or renamed here also changes the fingerprint's input.
        r.snapshot.insert(QStringLiteral("approvalScenario"), r.scenarioKey);
        r.snapshot.insert(QStringLiteral("approvalType"), approvalType);
        r.snapshot.insert(QStringLiteral("policySource"), r.policySource);
        r.snapshot.insert(QStringLiteral("policyId"), r.policyId);
        r.snapshot.insert(QStringLiteral("levels"), r.levels);
        r.snapshot.insert(QStringLiteral("options"), r.options);
        *out = r;
    }
    return true;
}

// Resolves the policy with lenient off, so a policy error is reported before collaboration is
// looked at. Of the result only the scenario key is used: countersigners or cc recipients need a
// workflow scenario key, while a request with both lists empty passes under any key.
bool VyrnApprovalService::validateTaskSendCollaboration(const QString& corpId, qint64 tenantId, qint64 userId,
                                                        const QJsonObject& payload, QString* err, int* status)
{
    ResolvedApprovalPolicy resolved;
    if (!resolveApprovalPolicy(db, corpId, tenantId, userId, QString(approval::kTypeTaskSend), payload, &resolved,
                               err, status, false))
        return false;
    QJsonArray countersign;
    QJsonArray ccUsers;
    if (!validateCollaboration(db, tenantId, payload, &countersign, &ccUsers, err, status))
        return false;
    if (countersign.isEmpty() && ccUsers.isEmpty())
        return true;
    if (isWorkflowScenarioKey(resolved.scenarioKey))
        return true;
    return refuse(err, status, QStringLiteral("approval_collaboration_not_supported"), 400);
}
