/*
 * Runs a health check over the registered modules, or over the one named in the body, and records
 * each result. For each module it takes the status object, probes the module if it is configured,
 * cleans the outcome, inserts a row and copies the same values into the reply. A bad health result
 * is data, not an error: the call itself fails only when the scope does not resolve, an insert
 * fails or the module key is unknown.
 */
#include "modules/vyrn_module_capability.h"

#include "core/vyrn_common.h"
#include "modules/vyrn_module_text.h"

#include <QDateTime>
#include <QJsonArray>
#include <QSqlError>
#include <QSqlQuery>

namespace
{

// The fallback covers a missing member and one of another type; an empty string is a string and is
// returned as it is.
QString stringMember(const QJsonObject& object, const char* key, const QString& fallback)
{
    const QJsonValue v = object.value(QLatin1String(key));
    return v.isString() ? v.toString() : fallback;
}

}  // namespace

QJsonObject VyrnModuleCapabilityService::healthCheck(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                     int* status) const
{
    QString corpId;
    qint64 tenantId = 0;
    if (!resolveRouteScope(caller, body, &corpId, &tenantId, err, status))
        return {};
    // Set early as the default; the failure branches below overwrite it with 500 or 400.
    if (status)
        *status = 200;
    const QString moduleKey = jsonStringValue(body, QStringLiteral("moduleKey"), QString()).trimmed();
    // One time for the whole check: every row and the reply carry it.
    const qint64 checkedAt = QDateTime::currentSecsSinceEpoch();
    QJsonArray modules;
    for (const ModuleDefinition& module : moduleRegistry()) {
        if (!moduleKey.isEmpty() && moduleKey != module.moduleKey)
            continue;
        QJsonObject statusObject = moduleStatus(tenantId, module.moduleKey);
        QJsonObject probed;
        // A module without configuration is not probed, but it still gets a result of the same
        // shape, so it is recorded and reported like the others.
        if (statusObject.value(QStringLiteral("configured")).toBool()) {
            probed = probeModuleHealth(db, module.moduleKey);
        } else {
            const QString reason = module.moduleKey == QLatin1String("quantum_crypto")
                                       ? QStringLiteral("external_integration_not_connected")
                                       : QStringLiteral("module_config_missing");
            probed = {{QStringLiteral("healthStatus"), QStringLiteral("misconfigured")},
                      {QStringLiteral("reasonCode"), reason},
                      {QStringLiteral("message"), reasonText(reason)},
                      {QStringLiteral("details"), QJsonObject()}};
        }
        const QString healthStatus = stringMember(probed, "healthStatus", QStringLiteral("unavailable"));
        const QString reasonCode = stringMember(probed, "reasonCode", QStringLiteral("module_unavailable"));
        const QString message =
            sanitizeModuleMessage(reasonCode, stringMember(probed, "message", reasonText(reasonCode)));
        // Anything but an object is replaced by an empty one, so that checkedBy can be added.
        const QJsonValue rawDetails = probed.value(QStringLiteral("details"));
        QJsonObject details = rawDetails.isObject() ? redactSensitiveJson(rawDetails.toObject()) : QJsonObject();
        details.insert(QStringLiteral("checkedBy"), caller.username);
        // The second pass is for the username just added: the first could not see it, and a name
        // containing "token", for example, is replaced by the redaction text.
        details = redactSensitiveJson(details);

        QSqlQuery insert(db);
        insert.prepare(QStringLiteral("INSERT INTO module_health_record(corp_id, tenant_id, module_key, provider_key, "
                                      "health_status, reason_code, message, details_json, checked_at, created_at) "
                                      "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
        // The values are bound by position and must follow the column list above. Message and
        // details are already cleaned here, so the table holds what the reply shows.
        insert.addBindValue(corpId);
        insert.addBindValue(tenantId);
        insert.addBindValue(module.moduleKey);
        insert.addBindValue(statusObject.value(QStringLiteral("providerKey")).toString());
        insert.addBindValue(healthStatus);
        insert.addBindValue(reasonCode);
        insert.addBindValue(message);
        insert.addBindValue(compactJsonText(details));
        insert.addBindValue(checkedAt);
        insert.addBindValue(checkedAt);
        // The first failed insert ends the whole check: the modules after it are not probed, and
        // the results gathered so far are not returned.
        if (!insert.exec()) {
            if (err)
                *err = QStringLiteral("module_health_record_failed:%1").arg(insert.lastError().text());
            if (status)
                *status = 500;
            return {};
        }
        statusObject.insert(QStringLiteral("healthStatus"), healthStatus);
        statusObject.insert(QStringLiteral("healthReason"), reasonCode);
        statusObject.insert(QStringLiteral("healthMessage"), message);
        statusObject.insert(QStringLiteral("reasonText"), message);
        statusObject.insert(QStringLiteral("healthCheckedAt"), checkedAt);
        modules.append(statusObject);
    }
    // The loop itself finds out whether the key is registered, so this can only be asked
    // afterwards. No row has been inserted when it holds. Without a filter an empty list is a
    // valid answer.
    if (!moduleKey.isEmpty() && modules.isEmpty()) {
        if (err)
            *err = QStringLiteral("unknown_module");
        if (status)
            *status = 400;
        return {};
    }
    return {{QStringLiteral("modules"), modules}, {QStringLiteral("checkedAt"), checkedAt}};
}
