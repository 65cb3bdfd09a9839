// The routines every share operation rests on: the share JSON built from one file_outbound_policy row, the
// deactivation of a share's content references, share and grant identifiers, the share audit record and the
// request-body readers over alias keys. Reads file_outbound_policy, task, task_file and
// file_extract_download_usage; writes content_reference (revocation) and audit_event only.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

struct AuthUser;
class QSqlQuery;
class VyrnFilePolicyService;

// The 23 columns filePolicyRowJson reads, in its order, for "SELECT <columns> FROM file_outbound_policy ...".
extern const char* const kFilePolicyRowColumns;

// The share JSON of the current row of a query over kFilePolicyRowColumns, as `caller` may see it. Never fails:
// what cannot be read is left out. The plain extract code only for the creator or an "admin" of a live share;
// files and per-file usage only for a caller with a tenant; an anonymous caller of a share of one task file sees
// that file only.
QJsonObject filePolicyRowJson(const QSqlQuery& row, const VyrnFilePolicyService& service, const QSqlDatabase& db,
                              const AuthUser& caller);

// Deactivates the tenant's active 'share' references whose key starts with "<policyId>:" (so FOP1 never touches
// FOP12's), in the caller's transaction when one is open. "file_policy_reference_revoke_failed:%1".
bool revokePolicyShareReferences(const QSqlDatabase& db, qint64 tenantId, const QString& policyId,
                                 const QString& reason, qint64 now, QString* err);

// prefix + the millisecond clock in decimal + 64 bits from the operating system's generator in lower-case hex
// without leading zeros ("FOP", "FEG", "EX", "CR", "FL").
QString newPrefixedRandomId(const QString& prefix);
// Tests: how many 64-bit values newPrefixedRandomId drew from the system generator since start-up.
quint64 prefixedRandomSystemDrawCount();

// One audit record of a share event (severity "warning" with an error code, else "info"; task and file ids from
// the details). Callers treat failure as best effort.
bool auditFilePolicyEvent(const VyrnFilePolicyService& service, const AuthUser& caller, const QString& eventType,
                          const QString& status, const QString& errorCode, const QJsonObject& details,
                          QString* err = nullptr);

// The first non-empty jsonStringValue over the keys, else the default.
QString jsonStringFromKeys(const QJsonObject& body, const QStringList& keys, const QString& def = QString());
// The first key that decides: a bool; a whole non-zero number within 32 bits (other numbers: false); a text
// "true"/"1"/"yes"/"enabled" or "false"/"0"/"no"/"disabled" (trimmed, any case). Nothing decides: false.
bool jsonBoolFromKeys(const QJsonObject& body, const QStringList& keys);
// The trimmed non-empty string elements of an array, in order; anything else gives [].
QJsonArray jsonTrimmedStringArray(const QJsonValue& value);
