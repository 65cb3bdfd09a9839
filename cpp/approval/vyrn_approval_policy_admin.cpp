// The administrative face of policy resolution: any user of a tenant reads the tenant's own policy row of a
// scenario and previews what a submission would require; the tenant's administrators write the row. The update
// is one upsert statement with no transaction around it: of two concurrent updates the later wins whole.

#include "approval/vyrn_approval.h"
#include "approval/vyrn_approval_sql.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"

#include <QDateTime>
#include <QStringList>

using approval_sql::errorText;
using approval_sql::run;

namespace {

// Unlike the queries used for resolution, this one does not ask for enabled=1, so a row that is
// switched off can still be shown. COALESCE turns a missing updated_by into 0, which the reply
// gives as "0".
const QString kPolicyRow = QStringLiteral(
    "SELECT policy_id, enabled, mandatory, levels_json, options_json, COALESCE(updated_by,0), updated_at"
    " FROM approval_workflow_policy"
    " WHERE corp_id=? AND scope_type='enterprise' AND scenario_key=? AND tenant_id=? LIMIT 1");

// The conflict target needs a unique constraint on corp, scope and scenario key; a second save for
// the same three replaces the row's other values instead of adding a row. Mandatory is the literal
// 0 and is copied on conflict too, so a row saved here is not mandatory. The nine bound values
// follow the column list, leaving out the two literals.
const QString kUpsertPolicy = QStringLiteral(
    "INSERT INTO approval_workflow_policy(corp_id, tenant_id, policy_id, scope_type, scenario_key, enabled,"
    " mandatory, levels_json, options_json, updated_by, updated_at) VALUES(?,?,?,'enterprise',?,?,0,?,?,?,?)"
    " ON CONFLICT(corp_id, scope_type, scenario_key) DO UPDATE SET tenant_id=excluded.tenant_id,"
    " policy_id=excluded.policy_id, enabled=excluded.enabled, mandatory=excluded.mandatory,"
    " levels_json=excluded.levels_json, options_json=excluded.options_json, updated_by=excluded.updated_by,"
    " updated_at=excluded.updated_at");

const QString kApprovalType = QStringLiteral("approvalType");

struct TypeAndKey {
    QString type;
    QString key;
};

// The key falls back from scenarioKey to approvalScenario and then to the type. A body with only
// an approvalType of "x" gives "x" for both, and a body with none of these members gives
// defaultType for both.
TypeAndKey typeAndKey(const QJsonObject& body, const QString& defaultType)
{
    TypeAndKey t;
    t.type = jsonStringValue(body, kApprovalType, jsonStringValue(body, QStringLiteral("approval_type"), defaultType));
    t.key = jsonStringValue(body, QStringLiteral("scenarioKey"),
                            jsonStringValue(body, QStringLiteral("approvalScenario"), t.type));
    return t;
}

// Either half is enough, so the retired scenario cannot be reached by pairing its key with another
// type or its type with another key.
bool isRetired(const TypeAndKey& t)
{
    return t.type == approval::kTypeAccountUser || t.key == approval::kScenarioAccountUser;
}

// The closed list of actor types a saved level may have. A new actor type must be added here
// before approvalPolicyMod accepts it.
bool isPolicyActorType(const QString& type)
{
    return type == approval::kActorRole || type == approval::kActorUser || type == approval::kActorAdmin ||
           type == approval::kActorDepartmentLeader || type == approval::kActorSpecifiedDepartmentLeader ||
           type == approval::kActorApprovalLevelTitle || type == approval::kActorInitiatorCandidate;
}

}  // namespace

// Fills a complete reply from the built-in levels first and then overwrites it with the stored row
// if there is one, so the base members are present either way. Without a row, updatedBy is empty
// and updatedAt is 0. Only the scope is checked, not administrator rights. A failure returns an
// empty object with err and status set.
QJsonObject VyrnApprovalService::approvalPolicy(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                int* status)
{
    QString corpId;
    qint64 tenantId = 0;
    if (!resolveApprovalScope(caller, body, &corpId, &tenantId, err, status))
        return QJsonObject();
    const TypeAndKey t = typeAndKey(body, QString(approval::kTypeGroupCreate));

    QJsonObject reply{{QStringLiteral("id"), t.key},
                      {QStringLiteral("policyId"), t.key},
                      {QStringLiteral("corpId"), corpId},
                      {kApprovalType, t.type},
                      {QStringLiteral("approvalScenario"), t.key},
                      {QStringLiteral("scenarioKey"), t.key},
                      {QStringLiteral("scopeType"), QStringLiteral("enterprise")},
                      {QStringLiteral("enabled"), true},
                      {QStringLiteral("mandatory"), false},
                      {QStringLiteral("levels"), builtInApprovalLevels(approvalLevelsForKey(t.key))},
                      {QStringLiteral("options"), QJsonObject()},
                      {QStringLiteral("updatedBy"), QString()},
                      {QStringLiteral("updatedAt"), 0}};
    {
        VyrnStatement st(db, kPolicyRow);
        if (!run(st, {corpId, t.key, tenantId})) {
            refuse(err, status, QStringLiteral("approval_workflow_policy_row_failed:") + errorText(st), 500);
            return QJsonObject();
        }
        if (st->next()) {
            reply.insert(QStringLiteral("id"), st->value(0).toString());
            reply.insert(QStringLiteral("policyId"), st->value(0).toString());
            reply.insert(QStringLiteral("enabled"), st->value(1).toLongLong() != 0);
            reply.insert(QStringLiteral("mandatory"), st->value(2).toLongLong() != 0);
            reply.insert(QStringLiteral("levels"), approvalJsonArrayFromText(st->value(3).toString()));
            reply.insert(QStringLiteral("options"), approvalJsonObjectFromText(st->value(4).toString()));
            reply.insert(QStringLiteral("updatedBy"), QString::number(st->value(5).toLongLong()));
            reply.insert(QStringLiteral("updatedAt"), double(st->value(6).toLongLong()));
        }
    }
    // Comes after the row was read, so a stored row that is still enabled is nevertheless shown as
    // off and without actions.
    if (isRetired(t)) {
        reply.insert(QStringLiteral("retired"), true);
        reply.insert(QStringLiteral("retirementReason"), QString(approval::kPauseAccountUserRetired));
        reply.insert(QStringLiteral("enabled"), false);
        reply.insert(QStringLiteral("mandatory"), false);
        reply.insert(QStringLiteral("actions"), QJsonArray());
    } else {
        // Only tells the client what to offer; the permission itself is enforced by
        // requireApprovalAdmin in approvalPolicyMod.
        reply.insert(QStringLiteral("actions"), caller.role == approval::kAdminRole ? QJsonArray{QStringLiteral("mod")}
                                                                                    : QJsonArray());
    }
    return reply;
}

// Makes all its checks before the single write, so a refused request leaves the old row as it was.
// The order is scope, administrator rights, retirement, levels and then the switch-off check, and
// the first failure decides the error returned.
QJsonObject VyrnApprovalService::approvalPolicyMod(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                   int* status)
{
    QString corpId;
    qint64 tenantId = 0;
    if (!resolveApprovalScope(caller, body, &corpId, &tenantId, err, status) ||
        !requireApprovalAdmin(caller, corpId, tenantId, err, status))
        return QJsonObject();
    const TypeAndKey t = typeAndKey(body, QString(approval::kTypeGroupCreate));
    if (isRetired(t)) {
        refuse(err, status, QString(approval::kPauseAccountUserRetired), 410);
        return QJsonObject();
    }
    // A missing member, a value that is not an array and an empty array all end up as the built-in
    // levels, which then pass through the same checks and are stored like levels that were sent.
    QJsonArray levels = body.value(QStringLiteral("levels")).toArray();
    if (levels.isEmpty())
        levels = builtInApprovalLevels(approvalLevelsForKey(t.key));
    if (levels.size() > 3) {
        refuse(err, status, QStringLiteral("too_many_approval_levels"), 400);
        return QJsonObject();
    }
    // Holds resolved user names, not the refs as sent, so two spellings of one person are caught.
    // If user 7 has the user name "li", levels with the refs "li" and "7" both resolve to "li",
    // and the second is refused.
    QStringList users;
    for (int i = 0; i < levels.size(); ++i) {
        QJsonObject level = levels.at(i).toObject();
        const QString type = jsonStringValue(level, QStringLiteral("actorType"),
                                             jsonStringValue(level, QStringLiteral("actor_type"), QString()));
        const QString ref = jsonStringValue(level, QStringLiteral("actorRef"),
                                            jsonStringValue(level, QStringLiteral("actor_ref"), QString()));
        // These two types may be saved without a ref; a level of any other accepted type with an
        // empty ref is refused as bad_approval_policy_level.
        const bool refOptional = type == approval::kActorDepartmentLeader || type == approval::kActorInitiatorCandidate;
        if (!isPolicyActorType(type) || (ref.isEmpty() && !refOptional)) {
            refuse(err, status, QStringLiteral("bad_approval_policy_level"), 400);
            return QJsonObject();
        }
        // Only user and title levels are looked up when the policy is saved; levels of the other
        // types are stored as sent.
        if (type == approval::kActorUser) {
            ApprovalUserSnapshot user;
            if (!lookupApproverByRef(db, tenantId, ref, &user, err, status))
                return QJsonObject();
            if (users.contains(user.username)) {
                refuse(err, status, QStringLiteral("approval_duplicate_approver"), 400);
                return QJsonObject();
            }
            users << user.username;
            // The user name takes the place of the ref, so a level sent with a decimal id is
            // stored in the same form as one sent with the name. The name and display text are
            // those at the time of saving.
            level.insert(QStringLiteral("actorRef"), user.username);
            level.insert(QStringLiteral("actorUserId"), QString::number(user.userId));
            level.insert(QStringLiteral("actorUsername"), user.username);
            level.insert(QStringLiteral("actorName"), user.name);
            level.insert(QStringLiteral("actorDisplayText"), user.displayText);
        } else if (type == approval::kActorApprovalLevelTitle) {
            // Somebody must hold the title and lead an active department at the time of saving. A
            // ref made only of blanks is not empty for the test above, but this lookup refuses it.
            if (!approvalLevelTitleExists(db, tenantId, ref, err, status))
                return QJsonObject();
            level.insert(QStringLiteral("actorRef"), ref.trimmed());
            level.insert(QStringLiteral("actorDisplayText"), approvalLevelTitleDisplayText(ref));
        }
        // level is a copy of the array entry, so the members added above would be lost without
        // putting it back.
        levels.replace(i, level);
    }
    const QJsonObject options = body.value(QStringLiteral("options")).toObject();
    const QJsonValue enabledMember = body.value(QStringLiteral("enabled"));
    // Takes a JSON boolean or a number: false and 0 both mean off, and a body without the member
    // means on.
    const bool enabled = enabledMember.isBool() ? enabledMember.toBool()
                                                : jsonIntValue(body, QStringLiteral("enabled"), 1) != 0;
    if (!enabled) {
        // Approval cannot be switched off: with the row off, a scenario that nothing else governs falls back to its
        // built-in levels, so the switch-off would be answered as done while approval goes on as before.
        QJsonObject fallback;
        QString source;
        // The key is passed a second time as the enterprise row to skip, because that row may
        // still be enabled in the table at this point. This matters when the default scenario
        // itself is switched off: the enterprise default lookup would otherwise find the very row
        // being disabled and count it as its own fallback.
        if (!loadFallbackApprovalPolicy(db, corpId, tenantId, t.type, t.key, t.key, &fallback, &source, err, status))
            return QJsonObject();
        if (fallback.isEmpty()) {
            refuse(err, status,
                   QStringLiteral("approval_policy_default_applies:approval stays required for %1 through its built-in "
                                  "levels when this policy is off; change its levels instead")
                       .arg(t.key),
                   409);
            return QJsonObject();
        }
    }
    {
        VyrnStatement st(db, kUpsertPolicy);
        // The scenario key is bound twice, as policy_id and as scenario_key, so the policyId of a
        // saved row equals its key.
        if (!run(st, {corpId, tenantId, t.key, t.key, enabled ? 1 : 0, approvalJsonArrayText(levels),
                      approvalJsonObjectText(options), caller.userId, QDateTime::currentSecsSinceEpoch()})) {
            refuse(err, status, QStringLiteral("approval_policy_update_failed:") + errorText(st), 500);
            return QJsonObject();
        }
    }
    // Reads the row back with the resolved corp, type and key rather than the original body, so
    // the reply shows what was stored, including the members added to the levels.
    return approvalPolicy(caller,
                          QJsonObject{{QStringLiteral("corpId"), corpId},
                                      {kApprovalType, t.type},
                                      {QStringLiteral("scenarioKey"), t.key}},
                          err, status);
}

// Resolves the policy with the caller as the requester and lenient on, then checks collaboration,
// and saves no policy. Its default type is task send, where the other two methods default to group
// create.
QJsonObject VyrnApprovalService::approvalPolicyPreview(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                       int* status)
{
    QString corpId;
    qint64 tenantId = 0;
    if (!resolveApprovalScope(caller, body, &corpId, &tenantId, err, status))
        return QJsonObject();
    const TypeAndKey t = typeAndKey(body, QString(approval::kTypeTaskSend));
    if (isRetired(t)) {
        refuse(err, status, QString(approval::kPauseAccountUserRetired), 410);
        return QJsonObject();
    }
    QJsonObject payload = body.value(QStringLiteral("payload")).toObject();
    payload.insert(kApprovalType, t.type);
    if (body.value(QStringLiteral("collaboration")).isObject())
        payload.insert(QStringLiteral("collaboration"), body.value(QStringLiteral("collaboration")));
    if (!t.key.isEmpty())
        payload.insert(QStringLiteral("approvalScenario"), t.key);
    // Lets a client name approvers beside the payload instead of inside it. The payload's own
    // value wins: with approver "a" in the payload and "b" in the body, "a" stays.
    for (const char* member : {"approvalLevels", "approval_levels", "approverUsernames", "approverUsername", "approver"}) {
        const QString name = QLatin1String(member);
        if (!payload.contains(name) && body.contains(name))
            payload.insert(name, body.value(name));
    }

    ResolvedApprovalPolicy resolved;
    if (!resolveApprovalPolicy(db, corpId, tenantId, caller.userId, t.type, payload, &resolved, err, status, true))
        return QJsonObject();
    QJsonArray countersign;
    QJsonArray ccUsers;
    if (!validateCollaboration(db, tenantId, payload, &countersign, &ccUsers, err, status))
        return QJsonObject();
    const bool supported = isWorkflowScenarioKey(resolved.scenarioKey);
    // Gives the same refusal as validateTaskSendCollaboration, but here for whatever approval type
    // is previewed.
    if ((!countersign.isEmpty() || !ccUsers.isEmpty()) && !supported) {
        refuse(err, status, QStringLiteral("approval_collaboration_not_supported"), 400);
        return QJsonObject();
    }

    const QJsonObject collaboration{{QStringLiteral("countersignParticipants"), countersign},
                                    {QStringLiteral("ccRecipients"), ccUsers}};
    // This object is the whole input of the policy fingerprint: the resolved snapshot and the
    // validated collaboration. The corp id and the summary counts are not part of it. A member
    // added here changes that input even when the policy itself is unchanged.
    const QJsonObject requirement{
        {QStringLiteral("approvalRequired"), true},
        {QStringLiteral("requirement"), QJsonObject{{QStringLiteral("source"), QStringLiteral("workflow_required")},
                                                    {QStringLiteral("configured"), true},
                                                    {QStringLiteral("enabled"), true}}},
        {QStringLiteral("workflow"), resolved.snapshot},
        {QStringLiteral("collaboration"), collaboration}};
    const QJsonObject summary{{QStringLiteral("policySource"), resolved.policySource},
                              {QStringLiteral("levelCount"), resolved.levels.size()},
                              {QStringLiteral("levels"), resolved.levels},
                              {QStringLiteral("countersignParticipantCount"), countersign.size()},
                              {QStringLiteral("ccRecipientCount"), ccUsers.size()}};
    return QJsonObject{{QStringLiteral("corpId"), corpId},
                       {kApprovalType, t.type},
                       {QStringLiteral("approvalScenario"), resolved.scenarioKey},
                       {QStringLiteral("scenarioKey"), resolved.scenarioKey},
                       {QStringLiteral("policySource"), resolved.policySource},
                       {QStringLiteral("policyId"), resolved.policyId},
                       {QStringLiteral("levels"), resolved.levels},
                       {QStringLiteral("options"), resolved.options},
                       {QStringLiteral("approvalRequired"), true},
                       {QStringLiteral("collaborationSupported"), supported},
                       {QStringLiteral("policyFingerprint"), approvalJsonFingerprint(requirement)},
                       {QStringLiteral("approvalChainSummary"), summary},
                       {QStringLiteral("collaboration"), collaboration}};
}
