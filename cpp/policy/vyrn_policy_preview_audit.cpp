/*
 * Turns the JSON result of a policy preview into an audit event and hands it to auditBestEffort.
 * recordPolicyPreviewAudit builds the event through policyPreviewAuditEvent, which only fills a
 * struct. An empty eventType is the sole signal between the two that there is nothing to write.
 */
#include "policy/vyrn_policy_preview_audit.h"

#include "core/vyrn_common.h"
#include "core/vyrn_config.h"

namespace {

// Members read strictly by JSON type: other types read as empty, 0 or false.
QString textMember(const QJsonObject& object, const QString& key)
{
    const QJsonValue v = object.value(key);
    return v.isString() ? v.toString() : QString();
}

bool boolMember(const QJsonObject& object, const QString& key)
{
    const QJsonValue v = object.value(key);
    return v.isBool() && v.toBool();
}

}  // namespace

AuditEvent policyPreviewAuditEvent(const VyrnConfig& config, const AuthUser& caller, const QString& clientIp,
                                   const QJsonObject& result, const QString& err)
{
    AuditEvent event;
    if (!err.isEmpty())
        return event;
    // A missing or non-string effect reads as empty text, so the event then carries an empty
    // status and no error code.
    const QString effect = textMember(result, QStringLiteral("effect"));
    const bool deny = effect == QLatin1String("deny");
    event.eventType = QStringLiteral("policy.preview");
    // The conditional binds looser than ||, so a result with auditOnly true is a warning even when
    // its effect is not deny; errorCode then stays empty.
    event.severity = boolMember(result, QStringLiteral("auditOnly")) || deny ? QStringLiteral("warning")
                                                                             : QStringLiteral("info");
    event.corpId = caller.corpId;
    event.userId = caller.userId;
    event.username = caller.username;
    event.nodeId = config.nodeId;
    event.sourceIp = clientIp;
    event.status = effect;
    event.errorCode = deny ? QStringLiteral("permission_denied") : QString();
    event.details = result;
    return event;
}

void recordPolicyPreviewAudit(const VyrnConfig& config, const AuthUser& caller, const QString& clientIp,
                              const QJsonObject& result, const QString& err)
{
    const AuditEvent event = policyPreviewAuditEvent(config, caller, clientIp, result, err);
    if (!event.eventType.isEmpty())
        auditBestEffort(config, event);
}
