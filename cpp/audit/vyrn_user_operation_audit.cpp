/*
 * Looks up the request's path among the API declarations and, when the row names an audit action,
 * writes one event through VyrnAuditService on the given connection. Each declared target field is
 * located by userOperationValueAt, reduced to sorted texts by flattenUserOperationValue, and
 * hashed together with the action by userOperationFingerprint. The HTTP status decides severity
 * and outcome.
 */
#include "audit/vyrn_user_operation_audit.h"

#include "audit/vyrn_audit.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "core/vyrn_drogon_api_declarations.h"
#include "core/vyrn_http_meta.h"

#include <QCryptographicHash>
#include <QJsonArray>

#include <cmath>

QJsonValue userOperationValueAt(const QJsonObject& object, const QString& dottedPath)
{
    QJsonValue current(object);
    // Empty steps are dropped, so "a..b" reads the same value as "a.b".
    const QStringList pieces = dottedPath.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    for (const QString& piece : pieces) {
        if (!current.isObject())
            return QJsonValue(QJsonValue::Null);
        current = current.toObject().value(piece);
    }
    return current;
}

QStringList flattenUserOperationValue(const QJsonValue& value)
{
    if (value.isString()) {
        const QString text = value.toString().trimmed();
        return text.isEmpty() ? QStringList() : QStringList{text};
    }
    if (value.isDouble()) {
        const double d = value.toDouble();
        // Whole numbers that fit in 64 bits keep their value; anything else (fractions, huge magnitudes) is "0".
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return {QString::number(qint64(d))};
        return {QStringLiteral("0")};
    }
    if (value.isArray()) {
        QStringList all;
        for (const QJsonValue& element : value.toArray())
            all << flattenUserOperationValue(element);
        // Sorting and removing duplicates make the fingerprint independent of the order a client
        // sends: [3,"3",1] gives "1","3". The order is that of text, so "10" comes before "9".
        all.removeDuplicates();
        all.sort(Qt::CaseSensitive);
        return all;
    }
    return {};
}

QString userOperationFingerprint(const QString& auditAction, const QString& targetFields, const QJsonObject& request,
                                 const QJsonObject& response)
{
    QStringList entries;
    for (const QString& rawField : targetFields.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString field = rawField.trimmed();
        // The response is asked field by field, only where the request gives nothing, as with an
        // id that the operation itself produced.
        QStringList values = flattenUserOperationValue(userOperationValueAt(request, field));
        if (values.isEmpty())
            values = flattenUserOperationValue(userOperationValueAt(response, field));
        if (values.isEmpty())
            continue;
        entries << field + QLatin1Char('=') + values.join(QLatin1Char(','));
    }
    if (entries.isEmpty())
        return QString();
    // For action "user.disable" and field "ids" holding [7,5], the hashed text is
    // "user.disable|ids=5,7". Fields without a value leave no trace in it.
    const QString text = auditAction + QLatin1Char('|') + entries.join(QLatin1Char('|'));
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

bool auditUserOperation(const VyrnConfig& config, QSqlDatabase db, const AuthUser& caller,
                        const VyrnHttpRequestMeta& meta, const QString& sourceIp, const QString& requestIdentity,
                        const QJsonObject& request, const QJsonObject& response, int httpStatus,
                        const QString& errorText, QString* auditErr)
{
    const VyrnApiDeclaration* row = findApiDeclaration(meta.path);
    if (!row || !row->auditAction || !*row->auditAction)
        return true;
    const QString action = QString::fromUtf8(row->auditAction);
    const QString targetFields = row->auditTargetFields ? QString::fromUtf8(row->auditTargetFields) : QString();

    AuditEvent event;
    event.eventType = QStringLiteral("user.operation");
    // Set here because the writer's own derivation sees only the type "user.operation" and no ids,
    // and would file each of these events under "system".
    event.eventCategory = (action.startsWith(QLatin1String("transfer.")) || action.startsWith(QLatin1String("file.")) ||
                           action.startsWith(QLatin1String("archive.")))
                              ? QStringLiteral("transfer")
                              : QStringLiteral("system");
    event.actionKey = action;
    event.targetFingerprint = userOperationFingerprint(action, targetFields, request, response);
    event.requestIdentity = requestIdentity;
    event.severity = httpStatus < 400 ? QStringLiteral("info") : QStringLiteral("warning");
    // Not the level that gets stored: the writer classifies again, and "user." in the event type
    // makes the row at least "sensitive".
    event.sensitivityLevel = QStringLiteral("normal");
    event.corpId = caller.corpId;
    event.nodeId = config.nodeId;
    event.username = caller.username;
    event.sourceIp = sourceIp;
    // A 302 is a "success", a 404 "denied" and a 503 "failed".
    event.status = httpStatus < 400   ? QStringLiteral("success")
                   : httpStatus < 500 ? QStringLiteral("denied")
                                      : QStringLiteral("failed");
    // Keeps the code in front of the first colon: "audit_insert_failed:disk full" is stored as
    // "audit_insert_failed", without the driver's text.
    event.errorCode = errorText.isEmpty() ? QString() : errorText.section(QLatin1Char(':'), 0, 0);
    event.userId = caller.userId;
    event.tenantId = caller.tenantId;
    event.details = QJsonObject{{QStringLiteral("path"), meta.path}, {QStringLiteral("httpStatus"), httpStatus}};

    VyrnAuditService audit(config, db);
    return audit.writeEvent(event, auditErr);
}
