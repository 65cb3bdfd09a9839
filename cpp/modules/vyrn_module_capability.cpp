/*
 * Works out the state of each registered module for a tenant and scopes the requests that ask for
 * it. A status is layered: fixed members from the registry, a yes or no from the node's
 * configuration, then the tenant's stored override, provider and health rows, and the effective
 * state is derived last. The configuration decides first, and recorded health only refines a
 * module that is configured. Route calls pass the permission and tenant check before any status is
 * built, and its tenant id drives the later queries. Audit events take a separate path that checks
 * the key against the registry, redacts the details and inserts one row.
 */
#include "modules/vyrn_module_capability.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_statement.h"
#include "modules/vyrn_module_text.h"
#include "org/vyrn_permission.h"

#include <QDateTime>
#include <QJsonArray>
#include <QSqlError>
#include <QVariant>

const QVector<ModuleDefinition>& moduleRegistry()
{
    // A function-local static is built on the first call, safely across threads, and lives until
    // exit, so the returned reference stays valid. The order of rows is the order of the
    // capabilities reply. watermark_preview has an empty security step key, which reaches its
    // status as empty text.
    static const QVector<ModuleDefinition> registry{
        {QStringLiteral("antivirus"), QStringLiteral("病毒查杀"), QStringLiteral("clamav"), QStringLiteral("security"),
         QStringLiteral("virus"), QStringLiteral("fail_closed"), true},
        {QStringLiteral("quantum_crypto"), QStringLiteral("量子加密"), QStringLiteral("yvok-xqm"),
         QStringLiteral("security"), QStringLiteral("crypto"), QStringLiteral("no_plaintext"), true},
        {QStringLiteral("blockchain_log"), QStringLiteral("区块链日志"), QStringLiteral("local-verifiable-ledger"),
         QStringLiteral("audit"), QStringLiteral("ledger"), QStringLiteral("non_blocking_async"), true},
        {QStringLiteral("archive"), QStringLiteral("归档能力"), QStringLiteral("archive-store"),
         QStringLiteral("compliance"), QStringLiteral("archive"), QStringLiteral("async_retry"), true},
        {QStringLiteral("watermark_preview"), QStringLiteral("水印预览"), QStringLiteral("preview-watermark"),
         QStringLiteral("preview"), QString(), QStringLiteral("preview_policy"), true},
    };
    return registry;
}

// Gives a copy, so the caller may keep the definition without regard to the registry. An empty
// result is how the callers recognise an unknown key before they touch the database.
std::optional<ModuleDefinition> findModuleDefinition(const QString& moduleKey)
{
    for (const ModuleDefinition& d : moduleRegistry()) {
        if (d.moduleKey == moduleKey)
            return d;
    }
    return std::nullopt;
}

namespace {

// Reads settings only: no file is opened and no connection tried, so true means the needed values
// are filled in, not that the module works. In tcp mode, for example, a host with port 0 gives
// false, and the same host with port 3310 gives true even if nothing listens there.
bool moduleConfigured(const VyrnConfig& c, const QString& key)
{
    if (key == QLatin1String("antivirus")) {
        const VyrnAntivirusConfig& a = c.antivirus;
        if (!a.enabled)
            return false;
        if (a.mode == QLatin1String("localSocket"))
            return !a.socketPath.isEmpty();
        if (a.mode == QLatin1String("tcp"))
            return !a.host.isEmpty() && a.port > 0;
        // "bypass" needs no endpoint and counts as configured; any other mode text that reaches
        // this line gives false.
        return a.mode == QLatin1String("bypass");
    }
    if (key == QLatin1String("quantum_crypto")) {
        const CryptoConfig& k = c.crypto;
        // The bulk provider "openssl" needs no library path; any other one does. This test comes
        // before the choice of key source, so a missing library path makes the module unconfigured
        // whatever else is set.
        if (!k.enabled || !(k.bulkProvider == QLatin1String("openssl") || !k.libPath.isEmpty()))
            return false;
        // With this provider every listed xqm value must be present, and the branch returns at
        // once, so masterKeyPath is not consulted. Any other provider needs masterKeyPath instead.
        if (k.provider == QLatin1String("xqmRequired")) {
            const XqmConfig& x = k.xqm;
            return x.enabled && !x.libPath.isEmpty() && !x.morvUrl.isEmpty() && !x.orgCode.isEmpty() &&
                   !x.orgKey.isEmpty() && !x.account.isEmpty() && !x.appID.isEmpty() && !x.pin.isEmpty() &&
                   !x.authCode.isEmpty() && !x.peerAccount.isEmpty();
        }
        return !k.masterKeyPath.isEmpty();
    }
    if (key == QLatin1String("archive"))
        return !c.archive.rootDir.isEmpty();
    // blockchain_log and watermark_preview end here because they have no setting to check. A key
    // outside the registry would end here too and get true, so callers must look the key up in the
    // registry first.
    return true;
}

// The members of a module's status that only the registry decides, one object per module built once: every status
// starts as a copy of its module's object.
const QHash<QString, QJsonObject>& registryStatusMembers()
{
    static const QHash<QString, QJsonObject> members = [] {
        QHash<QString, QJsonObject> out;
        for (const ModuleDefinition& d : moduleRegistry()) {
            // "enabled" is true here for every module and is not changed later; whether a module
            // can serve is told by effectiveState.
            out.insert(d.moduleKey, QJsonObject{{QStringLiteral("moduleKey"), d.moduleKey},
                                                {QStringLiteral("key"), d.moduleKey},
                                                {QStringLiteral("label"), d.label},
                                                {QStringLiteral("category"), d.category},
                                                {QStringLiteral("securityStepKey"), d.securityStepKey},
                                                {QStringLiteral("blockingMode"), d.blockingMode},
                                                {QStringLiteral("ordinaryUserVisible"), d.ordinaryUserVisible},
                                                {QStringLiteral("enabled"), true}});
        }
        return out;
    }();
    return members;
}

// The summary as redaction leaves it: its member names hold no sensitive word, so only the configured texts can be
// hidden, and they are redacted as they go in rather than in a second pass that rebuilds the object.
QJsonObject configurationSummary(const VyrnConfig& c, const QString& key)
{
    const auto shown = [](const QString& text) { return redactSensitiveJson(QJsonValue(text)); };
    if (key == QLatin1String("antivirus")) {
        const VyrnAntivirusConfig& a = c.antivirus;
        // The socket path and host are reported only as yes or no, so the reply shows that an
        // endpoint is set without giving its address. The size limit goes out as decimal text,
        // which keeps every digit for readers that hold JSON numbers as doubles.
        return {{QStringLiteral("provider"), shown(a.provider)},
                {QStringLiteral("mode"), shown(a.mode)},
                {QStringLiteral("socketConfigured"), !a.socketPath.isEmpty()},
                {QStringLiteral("tcpConfigured"), !a.host.isEmpty() && a.port > 0},
                {QStringLiteral("maxFileBytes"), QString::number(a.maxFileBytes)}};
    }
    if (key == QLatin1String("quantum_crypto")) {
        const CryptoConfig& k = c.crypto;
        return {{QStringLiteral("provider"), shown(k.provider)},
                {QStringLiteral("bulkProvider"), shown(k.bulkProvider)},
                {QStringLiteral("xqmPreferred"), k.xqm.enabled},
                {QStringLiteral("xqmRequired"), k.provider == QLatin1String("xqmRequired")},
                {QStringLiteral("decryptOnDownload"), k.decryptOnDownload},
                {QStringLiteral("libraryConfigured"),
                 k.bulkProvider == QLatin1String("openssl") || !k.libPath.isEmpty()},
                {QStringLiteral("xqmLibraryConfigured"), !k.xqm.libPath.isEmpty()}};
    }
    if (key == QLatin1String("blockchain_log"))
        return {{QStringLiteral("provider"), QStringLiteral("local-verifiable-ledger")}};
    if (key == QLatin1String("archive"))
        return {{QStringLiteral("rootConfigured"), !c.archive.rootDir.isEmpty()}};
    if (key == QLatin1String("watermark_preview"))
        return {{QStringLiteral("provider"), QStringLiteral("preview-watermark")}};
    return {};
}

}  // namespace

VyrnModuleCapabilityService::VyrnModuleCapabilityService(const VyrnConfig& configuration, QSqlDatabase connection)
    : config(configuration), db(connection)
{
}

// Falls back to the configured corp id when the prepare fails, the statement fails or the tenant
// has no row. The three cases look alike to the caller, so the result does not prove that the
// tenant exists.
QString VyrnModuleCapabilityService::corpIdForTenant(qint64 tenantId) const
{
    VyrnStatement q(db, QStringLiteral("SELECT corp_id FROM tenant_corp WHERE id=? LIMIT 1"));
    if (q.isPrepared()) {
        q->addBindValue(tenantId);
        if (q->exec() && q->next())
            return q->value(0).toString();
    }
    return config.tenant.corpId;
}

QJsonObject VyrnModuleCapabilityService::moduleStatus(qint64 tenantId, const QString& moduleKey) const
{
    const std::optional<ModuleDefinition> def = findModuleDefinition(moduleKey);
    if (!def) {
        return {{QStringLiteral("moduleKey"), moduleKey},
                {QStringLiteral("effectiveState"), QStringLiteral("disabled")},
                {QStringLiteral("effectiveReason"), QStringLiteral("module_unknown")},
                {QStringLiteral("reasonText"), reasonText(QStringLiteral("module_unknown"))}};
    }
    return statusOf(*def, tenantId, corpIdForTenant(tenantId));
}

// Runs three separate queries, each with its defaults set beforehand, so a failed or empty one
// leaves its part at the default and the others still count. The corp id comes in as an argument
// so that a caller building several statuses looks it up once.
QJsonObject VyrnModuleCapabilityService::statusOf(const ModuleDefinition& module, qint64 tenantId,
                                                  const QString& corpId) const
{
    const QString& moduleKey = module.moduleKey;
    const bool configured = moduleConfigured(config, moduleKey);
    // Every part of the summary is redacted as it is added (redaction is idempotent and the member names hold no
    // sensitive word, so a second pass over the whole summary would change nothing).
    QJsonObject summary = configurationSummary(config, moduleKey);

    {
        // A NULL config_json is read as '{}', which parses to an empty object and adds no member,
        // the same result as having no row.
        VyrnStatement q(db, QStringLiteral("SELECT COALESCE(config_json,'{}') FROM tenant_module_capability "
                                           "WHERE tenant_id=? AND module_key=? LIMIT 1"));
        if (q.isPrepared()) {
            q->addBindValue(tenantId);
            q->addBindValue(moduleKey);
            if (q->exec() && q->next()) {
                const QJsonObject overrideObject = jsonObjectFromText(q->value(0).toString());
                if (!overrideObject.isEmpty())
                    summary.insert(QStringLiteral("providerOverride"), redactSensitiveJson(overrideObject));
            }
        }
    }

    QString provider = module.providerKey;
    QString providerStatus = QStringLiteral("configured");
    {
        // The newest row wins, and the higher id breaks a tie: of ids 4 and 7 with the same
        // updated_at, 7 is taken. Its provider and status are shown in the reply but have no part
        // in the effective state.
        VyrnStatement q(db, QStringLiteral("SELECT provider_key, status, COALESCE(config_summary_json,'{}') "
                                           "FROM module_provider_config WHERE tenant_id=? AND module_key=? "
                                           "ORDER BY updated_at DESC, id DESC LIMIT 1"));
        if (q.isPrepared()) {
            q->addBindValue(tenantId);
            q->addBindValue(moduleKey);
            if (q->exec() && q->next()) {
                provider = sanitizeModuleText(q->value(0).toString(), module.providerKey);
                providerStatus = sanitizeModuleText(q->value(1).toString(), QStringLiteral("configured"));
                const QJsonObject providerSummary = jsonObjectFromText(q->value(2).toString());
                if (!providerSummary.isEmpty())
                    summary.insert(QStringLiteral("providerSummary"), redactSensitiveJson(providerSummary));
            }
        }
    }

    // Stays "unknown" until a health row exists. Since only "degraded" and "unavailable" lower the
    // state below, a configured module that was never checked counts as enabled.
    QString healthStatus = QStringLiteral("unknown");
    QString healthReason;
    QString healthMessage;
    qint64 checkedAt = 0;
    {
        VyrnStatement q(db, QStringLiteral("SELECT health_status, COALESCE(reason_code,''), COALESCE(message,''), "
                                           "checked_at FROM module_health_record WHERE tenant_id=? AND module_key=? "
                                           "ORDER BY checked_at DESC, id DESC LIMIT 1"));
        if (q.isPrepared()) {
            q->addBindValue(tenantId);
            q->addBindValue(moduleKey);
            if (q->exec() && q->next()) {
                healthStatus = q->value(0).toString();
                healthReason = q->value(1).toString();
                healthMessage = sanitizeModuleMessage(healthReason, q->value(2).toString());
                checkedAt = q->value(3).toLongLong();
            }
        }
    }

    // Configuration outranks health. An unconfigured module whose last record says "unavailable"
    // gets the state "misconfigured", while its healthStatus member still shows "unavailable".
    QString state = QStringLiteral("misconfigured");
    if (configured) {
        if (healthStatus == QLatin1String("degraded"))
            state = QStringLiteral("degraded");
        else if (healthStatus == QLatin1String("unavailable"))
            state = QStringLiteral("unavailable");
        else
            state = QStringLiteral("enabled");
    }
    // Follows from the state alone, not from the recorded reason code, which goes out separately
    // as healthReason. quantum_crypto has its own code for the misconfigured case.
    QString reason;
    if (state == QLatin1String("misconfigured"))
        reason = moduleKey == QLatin1String("quantum_crypto") ? QStringLiteral("external_integration_not_connected")
                                                              : QStringLiteral("module_config_missing");
    else if (state == QLatin1String("degraded"))
        reason = QStringLiteral("module_degraded");
    else if (state == QLatin1String("unavailable"))
        reason = QStringLiteral("module_unavailable");
    else
        reason = QStringLiteral("module_ready");

    // value() gives a copy, and the inserts below detach it from the shared object, so nothing
    // about one tenant leaks into the next status.
    QJsonObject out = registryStatusMembers().value(moduleKey);
    out.insert(QStringLiteral("providerKey"), provider);
    out.insert(QStringLiteral("providerStatus"), providerStatus);
    out.insert(QStringLiteral("configured"), configured);
    out.insert(QStringLiteral("healthStatus"), healthStatus);
    out.insert(QStringLiteral("effectiveState"), state);
    out.insert(QStringLiteral("effectiveReason"), reason);
    out.insert(QStringLiteral("reasonText"), reasonText(reason));  // every effective reason has its row
    out.insert(QStringLiteral("configSummary"), summary);
    out.insert(QStringLiteral("corpId"), corpId);
    out.insert(QStringLiteral("tenantId"), QString::number(tenantId));
    // The three health members are left out when there is nothing to tell; a checkedAt of 0 means
    // that no health row was read.
    if (!healthReason.isEmpty())
        out.insert(QStringLiteral("healthReason"), healthReason);
    if (!healthMessage.isEmpty())
        out.insert(QStringLiteral("healthMessage"), healthMessage);
    if (checkedAt > 0)
        out.insert(QStringLiteral("healthCheckedAt"), checkedAt);
    return out;
}

bool VyrnModuleCapabilityService::isModuleEnabled(qint64 tenantId, const QString& moduleKey, QString* reason) const
{
    // A configured module is "enabled", "degraded" or "unavailable", never anything else: without a reason to
    // report, the configuration alone answers, and the status (four queries) is built only for its reason.
    if (!reason)
        return findModuleDefinition(moduleKey).has_value() && moduleConfigured(config, moduleKey);
    const QJsonObject status = moduleStatus(tenantId, moduleKey);
    if (reason)
        *reason = status.value(QStringLiteral("effectiveReason")).toString();
    // Must agree with the short path above: "misconfigured" and "disabled" give false here, just
    // as a failed configuration check or an unknown key does there. A state added to statusOf has
    // to be weighed in both places, or the answer would depend on whether the caller asked for a
    // reason.
    const QString state = status.value(QStringLiteral("effectiveState")).toString();
    return state == QLatin1String("enabled") || state == QLatin1String("degraded") ||
           state == QLatin1String("unavailable");
}

QHash<QString, QJsonObject> VyrnModuleCapabilityService::resolveModuleCapability(qint64 tenantId) const
{
    // One corp lookup serves all five modules.
    const QString corpId = corpIdForTenant(tenantId);
    // Five statuses at three queries each plus the one corp lookup make 16 queries. The hash has
    // no order of its own, so a caller that needs a list walks the registry and picks from it.
    QHash<QString, QJsonObject> out;
    for (const ModuleDefinition& d : moduleRegistry())
        out.insert(d.moduleKey, statusOf(d, tenantId, corpId));
    return out;
}

bool VyrnModuleCapabilityService::recordModuleEvent(qint64 tenantId, const QString& corpId, const QString& moduleKey,
                                                    const QString& eventType, const QString& status,
                                                    const QString& reasonCode, const QJsonObject& details,
                                                    QString* err)
{
    // An unknown key is refused before any statement runs, so it leaves no row behind.
    if (!findModuleDefinition(moduleKey)) {
        if (err)
            *err = QStringLiteral("unknown_module");
        return false;
    }
    const QString corp = corpId.isEmpty() ? corpIdForTenant(tenantId) : corpId;
    // A typed null, bound as SQL NULL when the details name no actor.
    QVariant actorUserId(QMetaType::fromType<qint64>());
    const QJsonValue userValue = details.value(QStringLiteral("actorUserId"));
    // Only text is accepted as an id: "42" is stored as 42, while the JSON number 42 leaves the
    // column NULL.
    if (userValue.isString() && !userValue.toString().isEmpty())
        actorUserId = userValue.toString().toLongLong();  // 0 when it is no number
    QVariant actorUsername(QMetaType::fromType<QString>());
    const QJsonValue nameValue = details.value(QStringLiteral("actorUsername"));
    if (nameValue.isString() && !nameValue.toString().isEmpty())
        actorUsername = nameValue.toString();

    VyrnStatement q(db, QStringLiteral("INSERT INTO module_audit_event(corp_id, tenant_id, module_key, event_type, "
                                       "status, reason_code, actor_user_id, actor_username, details_json, created_at) "
                                       "VALUES(?,?,?,?,?,?,?,?,?,?)"));
    if (q.isPrepared()) {
        q->addBindValue(corp);
        q->addBindValue(tenantId);
        q->addBindValue(moduleKey);
        q->addBindValue(eventType);
        q->addBindValue(status);
        // An empty reason code is stored as NULL, so queries can tell "no reason" with IS NULL.
        q->addBindValue(reasonCode.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(reasonCode));
        q->addBindValue(actorUserId);
        q->addBindValue(actorUsername);
        // The details are redacted before they are serialised, so the table holds the redacted
        // form and the removed values cannot be read back from it.
        q->addBindValue(compactJsonText(redactSensitiveJson(details)));
        q->addBindValue(QDateTime::currentSecsSinceEpoch());
        if (q->exec())
            return true;
    }
    // Reached when either the prepare or the execution failed; the statement is still in scope, so
    // its last error can be read.
    if (err)
        *err = QStringLiteral("module_audit_event_insert_failed:%1").arg(sqliteErrorText(q->lastError()));
    return false;
}

bool VyrnModuleCapabilityService::resolveRouteScope(const AuthUser& caller, const QJsonObject& body, QString* corpId,
                                                    qint64* tenantId, QString* err, int* status) const
{
    // Set once up front; the successful returns below rely on it and do not set the status again.
    if (status)
        *status = 200;
    QString permissionErr;
    // Comes before the tenant lookup, so a caller without the permission gets 403 whether or not
    // the named tenant exists.
    if (!VyrnPermissionService(config, db).hasPermission(caller, QStringLiteral("module:manage"), &permissionErr)) {
        setErr(err, status, permissionErr.isEmpty() ? QStringLiteral("permission_denied") : permissionErr, 403);
        return false;
    }

    // Text and numbers count as a named corp, so "1001" and 1001 ask for the same one. A null,
    // boolean, array or object is treated like a missing member.
    const QJsonValue named = body.value(QStringLiteral("corpId"));
    QString requested;
    if (named.isString() || named.isDouble())
        requested = jsonStringValue(body, QStringLiteral("corpId"), QString());
    else
        requested = caller.corpId.isEmpty() ? config.tenant.corpId : caller.corpId;
    if (requested.isEmpty())
        requested = config.tenant.corpId;

    // Both conditions are needed to name another tenant. A platform caller on a node in any other
    // mode goes on to the own-tenant check below.
    if (caller.plane == QLatin1String("platform") && config.tenant.mode == QLatin1String("multi")) {
        VyrnStatement q(db, QStringLiteral("SELECT id FROM tenant_corp WHERE corp_id=? AND status=0 LIMIT 1"));
        // Keeps a statement that could not run (500) apart from one that ran and found no row
        // (404). A tenant whose status is not 0 is filtered out by the query and so also gives
        // 404.
        bool ran = false;
        if (q.isPrepared()) {
            q->addBindValue(requested);
            ran = q->exec();
        }
        if (!ran) {
            setErr(err, status, QStringLiteral("tenant_lookup_failed:%1").arg(sqliteErrorText(q->lastError())), 500);
            return false;
        }
        if (!q->next()) {
            setErr(err, status, QStringLiteral("tenant_not_found"), 404);
            return false;
        }
        if (corpId)
            *corpId = requested;
        if (tenantId)
            *tenantId = q->value(0).toLongLong();
        return true;
    }

    // No query here: the tenant id is taken from the caller, so it must be positive and the
    // requested corp must match the caller's exactly. A request that names no corp passes by
    // defaulting to the caller's own.
    if (requested != caller.corpId || caller.tenantId <= 0) {
        setErr(err, status, QStringLiteral("permission_denied"), 403);
        return false;
    }
    if (corpId)
        *corpId = requested;
    if (tenantId)
        *tenantId = caller.tenantId;
    return true;
}

QJsonObject VyrnModuleCapabilityService::capabilities(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                      int* status) const
{
    QString corpId;
    qint64 tenantId = 0;
    // The error and status are already set by the scope check, so an empty object is all that is
    // left to return.
    if (!resolveRouteScope(caller, body, &corpId, &tenantId, err, status))
        return {};
    const QHash<QString, QJsonObject> statuses = resolveModuleCapability(tenantId);
    QJsonArray modules;
    // Walks the registry rather than the hash, which keeps the modules in the same order in every
    // reply.
    for (const ModuleDefinition& d : moduleRegistry())
        modules.append(statuses.value(d.moduleKey));
    return {{QStringLiteral("corpId"), corpId},
            {QStringLiteral("tenantId"), QString::number(tenantId)},
            {QStringLiteral("modules"), modules}};
}
