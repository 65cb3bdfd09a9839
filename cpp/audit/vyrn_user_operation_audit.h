// The "user.operation" audit record of a declared route: after the operation ran (or the gate refused it), the
// route's declaration row names the audit action and the request fields that identify the object acted on; this
// turns them into one fingerprinted audit event written on the request's connection. Writes only `audit_event`.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

struct VyrnConfig;
struct VyrnHttpRequestMeta;
struct AuthUser;

// True when the row of meta.path names no audit action (nothing written) or the record was written; false with the
// writer's code in *auditErr otherwise. The status is recorded as given (callers raise it to 400 for an error
// reported with a status below 400).
bool auditUserOperation(const VyrnConfig& config, QSqlDatabase db, const AuthUser& caller,
                        const VyrnHttpRequestMeta& meta, const QString& sourceIp, const QString& requestIdentity,
                        const QJsonObject& request, const QJsonObject& response, int httpStatus,
                        const QString& errorText, QString* auditErr = nullptr);

// The value at a dotted path ("selection.userIds"); undefined when a step is missing, null when a step is not an
// object; the whole object for an empty path.
QJsonValue userOperationValueAt(const QJsonObject& object, const QString& dottedPath);
// Strings trimmed (blank dropped), numbers as whole decimal text ("0" when not a whole 64-bit number), arrays
// flattened, de-duplicated and sorted case-sensitively; anything else contributes nothing.
QStringList flattenUserOperationValue(const QJsonValue& value);
// Lower-case hex SHA-256 of "<action>|<field>=<v1,v2>|..." over the target fields found in the request (else the
// response); empty when no field has a value.
QString userOperationFingerprint(const QString& auditAction, const QString& targetFields, const QJsonObject& request,
                                 const QJsonObject& response);
