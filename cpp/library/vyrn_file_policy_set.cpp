// The write and list side of task shares: setting a share (new, re-pending, or a change parked beside an approved
// share in force), updating an existing share, the task check before any share is written, and the paged search.
// Every set opens its approval request inside its own transaction, so the row, its revoked references, the request
// and the link between them are stored together or not at all.
#include "library/vyrn_file_policy.h"

#include "audit/vyrn_audit.h"
#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_statement.h"
#include "library/vyrn_extract_code.h"
#include "library/vyrn_file_policy_records.h"
#include "modules/vyrn_module_capability.h"
#include "task/vyrn_approval_gate.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QtDebug>

#include <cmath>
#include <limits>

namespace
{

constexpr int kBeginAttempts = 3;
// Used only when the body gives no end and the named row has none either; an end stored in the row
// is taken before this default.
constexpr qint64 kDefaultValiditySeconds = 604800;  // 7 days
// The limit also covers an end inherited from the existing row. The bound itself is allowed: at
// now = 1000000 an end of 3592000 passes and 3592001 is refused.
constexpr qint64 kMaxValiditySeconds = 2592000;     // 30 days
// A larger page is refused with "bad_page", not cut down: 500 rows pass, 501 do not.
constexpr int kMaxPageRow = 500;

// The task_id that marks a library share. policySrh spells the same text out in its SQL
// conditions, so the two have to change together.
const QString kLibraryTaskId = QStringLiteral("__library__");

// A typed null variant, so the driver binds SQL NULL. An empty string would be stored as text and
// pass IS NOT NULL tests.
QVariant nullText()
{
    return QVariant(QMetaType(QMetaType::QString));
}

QVariant nullInt()
{
    return QVariant(QMetaType(QMetaType::LongLong));
}

// Columns are read by position in checkTaskShareable. A task with a NULL approval_status is read
// as 'approved', so it counts as open for sharing.
const QString kTaskCheckSql =
    QStringLiteral("SELECT creator_user_id, status, cancelled_at, COALESCE(approval_status, 'approved') FROM task "
                   "WHERE tenant_id=? AND task_id=? LIMIT 1");
// Looks the share up by corp and policy id, leaving the tenant out on purpose of the result: a row
// with another tenant or none must be found here so that readExistingShare can refuse it or give
// it a tenant.
const QString kExistingSql =
    QStringLiteral("SELECT tenant_id, valid_until, approval_status, revoked_at, created_by, task_id "
                   "FROM file_outbound_policy WHERE corp_id=? AND policy_id=? ORDER BY id LIMIT 1");
// The tenant_id IS NULL guard keeps this from ever moving a row from one tenant to another.
const QString kBackfillSql =
    QStringLiteral("UPDATE file_outbound_policy SET tenant_id=? WHERE corp_id=? AND policy_id=? AND tenant_id IS NULL");
// A share is waiting in two ways: the row itself is pending, or it is in force and a parked change
// is linked to a request. Either one blocks a further set.
const QString kOpenApprovalSql =
    QStringLiteral("SELECT 1 FROM file_outbound_policy WHERE tenant_id=? AND policy_id=? "
                   "AND (approval_status='pending' OR pending_approval_request_id IS NOT NULL) LIMIT 1");
// Touches only the parked document and its link, so the approved columns stay in force while the
// change waits. The guards repeat the state readExistingShare saw; if that has changed, no row
// matches and the set is answered as stale.
const QString kParkChangeSql = QStringLiteral(
    "UPDATE file_outbound_policy SET pending_change_json=?, pending_approval_request_id=NULL, updated_at=? "
    "WHERE tenant_id=? AND policy_id=? AND approval_status='approved' AND revoked_at IS NULL "
    "AND pending_approval_request_id IS NULL");
// The existing row keeps corp_id, created_by and created_at. An existing row is only rewritten in the state the set
// read before its transaction (not waiting for a decision, not approved in force): a set or decision that came in
// between changes no row here and is answered as stale instead of being overwritten.
const QString kUpsertSql = QStringLiteral(
    "INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, file_id, permission_mode, "
    "extract_code_hash, extract_code_display, extract_count_limit, valid_from, valid_until, recipient_scope, "
    "watermark_required, encryption_required, created_by, created_at, updated_at, revoked_at, approval_status, "
    "approval_request_id, approved_at, rejected_at, pending_change_json, pending_approval_request_id) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,0,?,?,?,?,NULL,'pending',NULL,NULL,NULL,NULL,NULL) "
    "ON CONFLICT(tenant_id, policy_id) DO UPDATE SET tenant_id=excluded.tenant_id, task_id=excluded.task_id, "
    "file_id=excluded.file_id, permission_mode=excluded.permission_mode, "
    "extract_code_hash=excluded.extract_code_hash, extract_code_display=excluded.extract_code_display, "
    "extract_count_limit=excluded.extract_count_limit, valid_from=excluded.valid_from, "
    "valid_until=excluded.valid_until, recipient_scope=excluded.recipient_scope, watermark_required=0, "
    "encryption_required=excluded.encryption_required, updated_at=excluded.updated_at, revoked_at=NULL, "
    "approval_request_id=NULL, approved_at=NULL, rejected_at=NULL, pending_change_json=NULL, "
    "pending_approval_request_id=NULL, approval_status='pending' "
    "WHERE COALESCE(file_outbound_policy.approval_status, '')<>'pending' "
    "AND file_outbound_policy.pending_approval_request_id IS NULL "
    "AND NOT (COALESCE(file_outbound_policy.approval_status, '')='approved' "
    "AND file_outbound_policy.revoked_at IS NULL)");
// Matches only a share with a parked change that has no request yet, which is the state
// kParkChangeSql leaves, so a link that already exists is not overwritten.
const QString kLinkChangeSql = QStringLiteral(
    "UPDATE file_outbound_policy SET pending_approval_request_id=?, updated_at=? WHERE tenant_id=? AND policy_id=? "
    "AND approval_status='approved' AND pending_change_json IS NOT NULL AND pending_approval_request_id IS NULL");
// Relies on kUpsertSql having just left the row 'pending'; the request id goes to
// approval_request_id here, not to the column for parked changes.
const QString kLinkPolicySql =
    QStringLiteral("UPDATE file_outbound_policy SET approval_request_id=?, updated_at=? WHERE tenant_id=? "
                   "AND policy_id=? AND approval_status='pending'");
// What the approver of a share reads: the task's subject and the shared files by name (every file of the task for a
// share of the whole task).
const QString kSharedFilesSql = QStringLiteral(
    "SELECT COALESCE(t.subject, ''), tf.file_id, tf.name, tf.size FROM task t JOIN task_file tf ON tf.task_pk=t.id "
    "WHERE t.tenant_id=? AND t.task_id=? AND (COALESCE(?, '')='' OR tf.file_id=?) ORDER BY tf.id ASC");
// Reads by tenant only. Who may change the share is decided later, by the checks policySet runs.
const QString kModRowSql =
    QStringLiteral("SELECT task_id, file_id FROM file_outbound_policy WHERE tenant_id=? AND policy_id=? LIMIT 1");

// The body's corpId comes first, then the caller's, then the configured one. The result is only
// what was asked for: callers pass it through corpInScope before using it.
QString requestCorpId(const AuthUser& user, const QJsonObject& body, const VyrnConfig& config)
{
    return jsonStringValue(body, QStringLiteral("corpId"), user.corpId.isEmpty() ? config.tenant.corpId : user.corpId);
}

// In "single" mode the corp must equal both the configured corp and the caller's; in other modes
// only the caller's. A caller without a corp is refused: requestCorpId falls back to the
// configured "C1", which does not equal the empty corpId.
bool corpInScope(const AuthUser& user, const QString& corpId, const VyrnConfig& config)
{
    if (config.tenant.mode == QLatin1String("single") && corpId != config.tenant.corpId)
        return false;
    return corpId == user.corpId;
}

// Gives the text stored in recipient_scope, which is never empty: structured values become compact
// JSON and whatever carries no scope becomes "{}".
QString recipientScopeText(const QJsonValue& value)
{
    if (value.isObject())
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    // A string is stored trimmed but is not parsed, so the column can hold text that is not JSON.
    // scopeArray tests json_valid for that reason.
    if (value.isString()) {
        const QString text = value.toString().trimmed();
        if (!text.isEmpty())
            return text;
    }
    // Reached for a missing value, null, a number, a bool or a blank string.
    return QStringLiteral("{}");
}

// The array under `key` of a share's recipient scope, else an empty array; a scope that is not valid JSON is never
// handed to the other JSON functions (each would fail the whole statement).
QString scopeArray(const char* key)
{
    // The CASE has no ELSE, so an invalid scope gives NULL and COALESCE turns it into '[]', in
    // which the keyword search finds nothing. The key becomes part of the SQL text and is not
    // bound, so pass fixed names only, as policySrh does.
    return QStringLiteral("COALESCE(CASE WHEN {json_valid(p.recipient_scope)} THEN "
                          "{json_array_at(p.recipient_scope, '%1')} END, '[]')")
        .arg(QLatin1String(key));
}

}  // namespace

// The match is exact and case-sensitive: "previewonly" is refused.
bool isValidPermissionMode(const QString& mode)
{
    return mode == QLatin1String("download") || mode == QLatin1String("previewOnly") ||
           mode == QLatin1String("disabled");
}

// Walks the keys in order. A JSON number ends the search whether or not it is usable, while a
// string that does not parse, a bool, null or a missing key lets the next key try.
int jsonIntFromKeys(const QJsonObject& body, const QStringList& keys, int def)
{
    for (const QString& key : keys) {
        const QJsonValue v = body.value(key);
        if (v.isDouble()) {
            const double d = v.toDouble();
            // The range is tested before the cast because converting a double outside int's range
            // is undefined behaviour in C++.
            if (std::isfinite(d) && std::floor(d) == d && d >= double(std::numeric_limits<qint32>::min()) &&
                d <= double(std::numeric_limits<qint32>::max()))
                return int(d);
            // An unusable number gives the default at once: with 2.5 under the first key and 3
            // under the second, the result is def, not 3.
            return def;
        }
        if (v.isString()) {
            bool ok = false;
            const int parsed = v.toString().trimmed().toInt(&ok, 10);
            if (ok)
                return parsed;
        }
    }
    return def;
}

// Returns seconds since the epoch, and 0 for blank input. readSetValidity takes zero and negative
// results as "not given".
qint64 parsePolicyTime(const QString& input)
{
    const QString text = input.trimmed();
    if (text.isEmpty())
        return 0;
    bool ok = false;
    const qint64 number = text.toLongLong(&ok, 10);
    // Numbers above 9999999999 are taken as milliseconds: 1700000000000 becomes 1700000000, while
    // 1700000000 is returned unchanged.
    if (ok)
        return number > 9999999999LL ? number / 1000 : number;
    return parseAuditTime(text);
}

// Runs from the cheapest test to the task row: ids, corp, tenant, then the task's existence, owner
// and state. The first failure sets the code and HTTP status and ends the check, so nothing is
// queried for a request out of scope.
bool VyrnFilePolicyService::checkTaskShareable(const AuthUser& user, const QString& corpId, const QString& taskId,
                                               QString* err, int* status)
{
    if (corpId.isEmpty() || taskId.isEmpty()) {
        refuseJson(err, status, QStringLiteral("missing_task_id"), 400);
        return false;
    }
    if (!corpInScope(user, corpId, config)) {
        refuseJson(err, status, QStringLiteral("permission_denied"), 403);
        return false;
    }
    if (user.tenantId <= 0) {
        refuseJson(err, status, QStringLiteral("missing_tenant_id"), 403);
        return false;
    }
    // The tenant is part of the lookup, so a task of another tenant is answered as
    // "task_not_found", just like one that does not exist.
    VyrnStatement st(db, kTaskCheckSql);
    QSqlQuery& q = st.query();
    q.addBindValue(user.tenantId);
    q.addBindValue(taskId);
    if (!q.exec()) {
        refuseJson(err, status, QStringLiteral("task_lookup_failed:") + dbText(q), 500);
        return false;
    }
    if (!q.next()) {
        refuseJson(err, status, QStringLiteral("task_not_found"), 404);
        return false;
    }
    const qint64 creator = q.value(0).toLongLong();
    const QString taskStatus = q.value(1).toString();
    const bool cancelled = !q.value(2).isNull();
    const QString approval = q.value(3).toString();
    // Ownership comes before state, so a caller who is neither admin nor creator gets 403 whatever
    // state the task is in.
    if (user.role != QLatin1String("admin") && creator != user.userId) {
        refuseJson(err, status, QStringLiteral("permission_denied"), 403);
        return false;
    }
    // Sharing is possible before the task itself is approved. A state outside these three, a
    // rejected one for instance, falls through to the conflict below.
    const bool open = approval == QLatin1String("awaiting_files") || approval == QLatin1String("pending") ||
                      approval == QLatin1String("approved");
    if (taskStatus == QLatin1String("C") || cancelled || !open) {
        refuseJson(err, status, QStringLiteral("state_conflict"), 409);
        return false;
    }
    return true;
}

namespace
{

// Answers the caller directly through err and status. It serves the checks before the transaction;
// steps inside it use refuseSet instead.
bool refused(QString* err, int* status, const QString& code, int value)
{
    refuseJson(err, status, code, value);
    return false;
}

// A failure inside the transaction: the caller rolls back and answers it.
struct SetRefusal {
    QString code;
    int status = 0;
};

// Only notes the failure and leaves err and status alone. policySet rolls back first and then
// passes the noted code on, so the database text in the code is taken before the rollback.
bool refuseSet(SetRefusal* refusal, const QString& code, int status)
{
    refusal->code = code;
    refusal->status = status;
    return false;
}

// The share a set asks for, with what was read of the row it names.
struct ShareSet {
    QString corpId;
    QString taskId;
    // Empty means the whole task; the row stores that as NULL, the parked change as an empty
    // string.
    QString fileId;
    QString policyId;
    QString mode;
    // The plain code, kept in memory only. The row and the parked change get its hash and sealed
    // display form.
    QString code;
    bool encryption = false;
    // One clock reading serves the validity checks and all timestamps the set writes, so they
    // agree with each other.
    qint64 now = 0;
    // Zero when there is no row or its valid_until is NULL; readSetValidity then uses the default
    // week.
    qint64 existingUntil = 0;
    // Set by readExistingShare and decides the path of the rest of the set: which statement
    // writes, whether references are revoked and which column receives the request id.
    bool replacesActive = false;
    // Zero means no start; it is stored as NULL in the row and as null in the parked change.
    qint64 validFrom = 0;
    qint64 validUntil = 0;
};

// The code's stored forms and the limit and scope, as the row and the change document hold them.
struct ShareRowValues {
    // Empty when the share has no code, and then written as NULL.
    QByteArray hash;
    QString display;
    // Comes from the body alone and is 0 when the body names no usable count.
    int limit = 0;
    QString scope;
};

// The mode and the code, checked for their form.
bool readSetMode(const QJsonObject& body, ShareSet* set, QString* err, int* status)
{
    // The aliases are tried in this order. A body without a mode asks for "download"; an unknown
    // mode is refused and does not fall back to it.
    set->mode = jsonStringFromKeys(
        body, {QStringLiteral("permissionMode"), QStringLiteral("permission_mode"), QStringLiteral("mode")},
        QStringLiteral("download"));
    if (!isValidPermissionMode(set->mode))
        return refused(err, status, QStringLiteral("bad_permission_mode"), 400);
    // These three aliases are also the ones setApprovalPayload strips. An alias added here must be
    // added there, or the plain code would be stored with the approval request.
    set->code = jsonStringFromKeys(
        body, {QStringLiteral("extractCode"), QStringLiteral("extract_code"), QStringLiteral("code")});
    // A missing code is fine and gives a share without one; only a code that is present has its
    // form checked.
    if (!set->code.isEmpty() && !isValidExtractCodeForm(set->code))
        return refused(err, status, QStringLiteral("bad_extract_code"), 400);
    return true;
}

// An encrypted share needs the tenant's quantum crypto module; a refusal is recorded as the module's event.
bool checkSetEncryption(const VyrnConfig& config, const QSqlDatabase& db, const AuthUser& user, const ShareSet& set,
                        QString* err, int* status)
{
    VyrnModuleCapabilityService modules(config, db);
    QString reason;
    if (modules.isModuleEnabled(user.tenantId, QStringLiteral("quantum_crypto"), &reason))
        return true;
    QString eventErr;
    const QJsonObject details{{QStringLiteral("taskId"), set.taskId},
                              {QStringLiteral("fileId"), set.fileId},
                              {QStringLiteral("actorUsername"), user.username},
                              {QStringLiteral("reason"), reason}};
    // A failed event is only logged: the refusal below is returned either way. This happens before
    // the set's transaction, so no rollback of it can remove the event.
    if (!modules.recordModuleEvent(user.tenantId, set.corpId, QStringLiteral("quantum_crypto"),
                                   QStringLiteral("crypto.policy.rejected"), QStringLiteral("failure"), reason,
                                   details, &eventErr))
        qWarning().noquote() << "share set: module event not recorded:" << eventErr;
    return refused(err, status, QStringLiteral("encryption_unavailable"), 409);
}

// The existing row, read before the transaction; the writes of the set are guarded on what is read here. A row of
// another tenant, a library share, another's share or one with an open request refuses; a row without a tenant gets
// the caller's.
bool readExistingShare(const QSqlDatabase& db, const AuthUser& user, ShareSet* set, QString* err, int* status)
{
    // The order of the checks matters: tenant, library share, owner, tenant backfill, open
    // request. On success it leaves existingUntil and replacesActive filled in for the later
    // steps.
    bool found = false;
    QVariant rowTenant;
    QString approval;
    bool revoked = false;
    QVariant createdBy;
    QString rowTask;
    {
        // The block ends the life of this statement before the backfill below writes to the same
        // table; the values needed later are copied out first.
        VyrnStatement st(db, kExistingSql);
        QSqlQuery& q = st.query();
        q.addBindValue(set->corpId);
        q.addBindValue(set->policyId);
        if (!q.exec())
            return refused(err, status, QStringLiteral("file_policy_existing_lookup_failed:") + dbText(q), 500);
        if (q.next()) {
            found = true;
            rowTenant = q.value(0);
            set->existingUntil = q.value(1).isNull() ? 0 : q.value(1).toLongLong();
            approval = q.value(2).toString();
            revoked = !q.value(3).isNull();
            createdBy = q.value(4);
            rowTask = q.value(5).toString();
        }
    }
    // An id without a row is accepted, whether it was generated or named by the body; the set then
    // creates the share under it. existingUntil stays 0 and replacesActive false.
    if (!found)
        return true;
    if (!rowTenant.isNull() && rowTenant.toLongLong() != user.tenantId)
        return refused(err, status, QStringLiteral("file_policy_tenant_mismatch"), 409);
    // The task check covered the requested task only: the share named by id must be the caller's too, and a library
    // share never turns into a task share. Nothing is written for either refusal.
    if (rowTask == kLibraryTaskId)
        return refused(err, status, QStringLiteral("policy_not_found"), 404);
    // A row without a recorded creator belongs to nobody, so only an admin can set it.
    if (user.role != QLatin1String("admin") && (createdBy.isNull() || createdBy.toLongLong() != user.userId))
        return refused(err, status, QStringLiteral("permission_denied"), 403);
    // Needed before the write: the upsert finds its conflict on (tenant_id, policy_id), and SQLite
    // treats NULLs in a unique key as distinct, so a row without a tenant would be left beside a
    // second one. The open-request lookup below filters by tenant too.
    if (rowTenant.isNull()) {
        VyrnStatement st(db, kBackfillSql);
        QSqlQuery& q = st.query();
        q.addBindValue(user.tenantId);
        q.addBindValue(set->corpId);
        q.addBindValue(set->policyId);
        if (!q.exec())
            return refused(err, status, QStringLiteral("file_policy_tenant_backfill_failed:") + dbText(q), 500);
    }
    // Only an approved and unrevoked share is kept in force beside its change. A rejected or
    // revoked one is rewritten as pending by the upsert.
    set->replacesActive = approval == QLatin1String("approved") && !revoked;
    VyrnStatement st(db, kOpenApprovalSql);
    QSqlQuery& q = st.query();
    q.addBindValue(user.tenantId);
    q.addBindValue(set->policyId);
    if (!q.exec())
        return refused(err, status, QStringLiteral("file_policy_pending_lookup_failed:") + dbText(q), 500);
    // One open request per share: a second set has to wait until the first is decided.
    if (q.next())
        return refused(err, status, QStringLiteral("approval_exists"), 409);
    return true;
}

// The validity window: without an end, the existing row's (which must still be ahead) or a week from now; never
// more than thirty days ahead, and a start before the end.
bool readSetValidity(const QJsonObject& body, ShareSet* set, QString* err, int* status)
{
    // Needs set->now and set->existingUntil, so it runs after readExistingShare.
    const qint64 now = set->now;
    const qint64 validFromRaw =
        parsePolicyTime(jsonStringFromKeys(body, {QStringLiteral("validFrom"), QStringLiteral("valid_from")}));
    // A start that is missing, zero or negative becomes 0, meaning the share has no start limit.
    set->validFrom = validFromRaw > 0 ? validFromRaw : 0;
    qint64 validUntil =
        parsePolicyTime(jsonStringFromKeys(body, {QStringLiteral("validUntil"), QStringLiteral("valid_until")}));
    bool validityOk = true;
    if (validUntil <= 0) {
        // An inherited end that has passed is refused, not replaced by the default: with now =
        // 2000000 and a stored end of 1999000 the caller must send a new end.
        if (set->existingUntil > 0) {
            validUntil = set->existingUntil;
            validityOk = validUntil > now;
        } else {
            validUntil = now + kDefaultValiditySeconds;
        }
    } else {
        validityOk = validUntil > now;
    }
    set->validUntil = validUntil;
    // A start in the past is accepted; it only has to lie before the end. An equal start and end
    // would leave an empty window and is refused.
    if (!validityOk || validUntil > now + kMaxValiditySeconds || (set->validFrom > 0 && set->validFrom >= validUntil))
        return refused(err, status, QStringLiteral("bad_policy_validity"), 400);
    return true;
}

// The change an approved share in force waits with until its approval.
QJsonObject changeDocument(const ShareSet& set, const ShareRowValues& values)
{
    // Holds the complete share, not the differences. The hash is raw bytes, which JSON cannot
    // carry, so it is written as URL-safe base64 without padding; without a code, hash and display
    // are empty strings.
    return QJsonObject{
        {QStringLiteral("taskId"), set.taskId},
        {QStringLiteral("fileId"), set.fileId},
        {QStringLiteral("permissionMode"), set.mode},
        {QStringLiteral("extractCodeHash"),
         QString::fromLatin1(values.hash.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals))},
        {QStringLiteral("extractCodeDisplay"), values.display},
        {QStringLiteral("extractCountLimit"), values.limit},
        {QStringLiteral("validFrom"), set.validFrom > 0 ? QJsonValue(set.validFrom) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("validUntil"), set.validUntil},
        {QStringLiteral("recipientScope"), values.scope},
        {QStringLiteral("watermarkRequired"), false},
        {QStringLiteral("encryptionRequired"), set.encryption},
        {QStringLiteral("requestedAt"), set.now}};
}

// The row: the change parked beside an approved share in force, or the share written pending.
bool writeShareRow(const QSqlDatabase& db, const AuthUser& user, const ShareSet& set, const ShareRowValues& values,
                   SetRefusal* refusal)
{
    // Both statements use positional parameters, so the order of each bound list must follow its
    // SQL exactly.
    VyrnStatement st(db, set.replacesActive ? kParkChangeSql : kUpsertSql);
    QSqlQuery& q = st.query();
    if (set.replacesActive) {
        // Four values: the document, the time, then tenant and policy id for the WHERE clause.
        const QVariantList bound{
            QString::fromUtf8(QJsonDocument(changeDocument(set, values)).toJson(QJsonDocument::Compact)), set.now,
            user.tenantId, set.policyId};
        for (const QVariant& v : bound)
            q.addBindValue(v);
    } else {
        // Sixteen values for the sixteen placeholders of kUpsertSql. The watermark flag, the
        // 'pending' state and the cleared columns are literals in the SQL and have no entry here.
        // On a conflict the creator and created_at bound here are ignored.
        const QVariantList bound{set.corpId,
                                 user.tenantId,
                                 set.policyId,
                                 set.taskId,
                                 set.fileId.isEmpty() ? nullText() : QVariant(set.fileId),
                                 set.mode,
                                 values.hash.isEmpty() ? QVariant(QMetaType(QMetaType::QByteArray))
                                                       : QVariant(values.hash),
                                 values.display.isEmpty() ? nullText() : QVariant(values.display),
                                 values.limit,
                                 set.validFrom > 0 ? QVariant(set.validFrom) : nullInt(),
                                 set.validUntil,
                                 values.scope,
                                 set.encryption ? 1 : 0,
                                 user.userId,
                                 set.now,
                                 set.now};
        for (const QVariant& v : bound)
            q.addBindValue(v);
    }
    if (!q.exec())
        return refuseSet(refusal, QStringLiteral("file_policy_set_failed:") + dbText(q), 500);
    // A guard that does not match is no SQL error, it just changes no row. Zero rows therefore
    // means another set or a decision changed the share after readExistingShare looked, and the
    // caller gets 409.
    if (q.numRowsAffected() != 1)
        return refuseSet(refusal, QStringLiteral("approval_workflow_stale"), 409);
    return true;
}

// A share waiting for approval holds no content; a change parked beside a share in force leaves its references.
bool revokePendingShareReferences(const QSqlDatabase& db, const AuthUser& user, const ShareSet& set,
                                  SetRefusal* refusal)
{
    if (set.replacesActive)
        return true;
    QString refErr;
    // Runs after the row is written and in the same transaction, so a failure in a later step
    // brings the references back. For a brand-new share there is normally nothing to match.
    if (!revokePolicyShareReferences(db, user.tenantId, set.policyId, QStringLiteral("policy_approval_pending"),
                                     set.now, &refErr))
        return refuseSet(refusal, refErr, 500);
    return true;
}

// The approval's payload: the body without the plain code, the share, and the task's subject and shared files.
bool setApprovalPayload(const QSqlDatabase& db, const AuthUser& user, const QJsonObject& body, const ShareSet& set,
                        QJsonObject* payload, SetRefusal* refusal)
{
    *payload = body;
    // The payload starts as a copy of the whole body, so the code must be taken out under each
    // alias readSetMode accepts.
    for (const char* key : {"extractCode", "extract_code", "code"})
        payload->remove(QString::fromLatin1(key));
    // Inserted after the copy, so these values replace whatever the body sent under the same
    // names; the approver sees the checked share, not the raw request.
    payload->insert(QStringLiteral("operation"), QStringLiteral("file.outbound_policy.set"));
    payload->insert(QStringLiteral("approvalScenario"), QStringLiteral("file.outbound_policy"));
    payload->insert(QStringLiteral("policyId"), set.policyId);
    payload->insert(QStringLiteral("taskId"), set.taskId);
    payload->insert(QStringLiteral("fileId"), set.fileId);
    payload->insert(QStringLiteral("permissionMode"), set.mode);
    // Tells the approver that a code exists without showing it.
    payload->insert(QStringLiteral("extractCodeRequired"), !set.code.isEmpty());
    payload->insert(QStringLiteral("validUntil"), set.validUntil);
    VyrnStatement st(db, kSharedFilesSql);
    QSqlQuery& q = st.query();
    // The file id is bound twice: once for the test whether it is empty, which selects all files
    // of the task, and once for the comparison with tf.file_id.
    for (const QVariant& v : QVariantList{user.tenantId, set.taskId, set.fileId, set.fileId})
        q.addBindValue(v);
    if (!q.exec())
        return refuseSet(refusal, QStringLiteral("file_policy_shared_files_failed:") + dbText(q), 500);
    QString subject;
    QJsonArray shared;
    // Each row repeats the subject because of the join. Without a matching file the loop does not
    // run, and the subject stays empty and the list [].
    while (q.next()) {
        subject = q.value(0).toString();
        shared.append(QJsonObject{{QStringLiteral("fileId"), q.value(1).toString()},
                                  {QStringLiteral("name"), q.value(2).toString()},
                                  {QStringLiteral("size"), q.value(3).toLongLong()}});
    }
    payload->insert(QStringLiteral("taskSubject"), subject);
    payload->insert(QStringLiteral("sharedFiles"), shared);
    const QJsonValue collaboration = body.value(QStringLiteral("collaboration"));
    if (collaboration.isObject())
        payload->insert(QStringLiteral("collaboration"), collaboration);
    return true;
}

// The approval request, submitted inside the set's transaction; its payload never carries the plain code.
bool submitSetApproval(const VyrnConfig& config, const QSqlDatabase& db, const AuthUser& user,
                       const QJsonObject& body, const ShareSet& set, QJsonObject* submitted, SetRefusal* refusal)
{
    QJsonObject payload;
    if (!setApprovalPayload(db, user, body, set, &payload, refusal))
        return false;
    // useExistingTransaction is needed because policySet has already begun one and SQLite does not
    // allow a BEGIN inside another. It also lets a later rollback take the request away with the
    // row.
    QJsonObject request{{QStringLiteral("corpId"), set.corpId},
                        {QStringLiteral("approvalType"), QStringLiteral("file.outbound_policy")},
                        {QStringLiteral("targetType"), QStringLiteral("file_outbound_policy")},
                        {QStringLiteral("targetId"), set.policyId},
                        {QStringLiteral("useExistingTransaction"), true},
                        {QStringLiteral("payload"), payload}};
    // Only an absent value is left out; an explicit null is passed on as sent.
    const QJsonValue collaboration = body.value(QStringLiteral("collaboration"));
    if (!collaboration.isUndefined())
        request.insert(QStringLiteral("collaboration"), collaboration);
    QString submitErr;
    int submitStatus = 200;
    *submitted = openApprovalGate(config, db)->submit(user, request, &submitErr, &submitStatus);
    // The error text decides, not the status. An error that comes with a status below 400 is
    // answered as 500, so that a failure never carries a success status.
    if (!submitErr.isEmpty())
        return refuseSet(refusal, submitErr, submitStatus >= 400 ? submitStatus : 500);
    return true;
}

// The link from the row (or its parked change) to its request.
bool linkSetToRequest(const QSqlDatabase& db, const AuthUser& user, const ShareSet& set, const QString& requestId,
                      SetRefusal* refusal)
{
    VyrnStatement st(db, set.replacesActive ? kLinkChangeSql : kLinkPolicySql);
    QSqlQuery& q = st.query();
    // Both link statements take the same four values in the same order, so one list serves either.
    for (const QVariant& v : QVariantList{requestId, set.now, user.tenantId, set.policyId})
        q.addBindValue(v);
    if (!q.exec())
        return refuseSet(refusal, QStringLiteral("file_policy_approval_link_failed:") + dbText(q), 500);
    // The row was written moments ago in this transaction. No match means it is no longer in the
    // state writeShareRow left, and the whole set is undone so that no request stays without its
    // share.
    if (q.numRowsAffected() != 1)
        return refuseSet(refusal, QStringLiteral("file_policy_approval_link_missing"), 409);
    return true;
}

}  // namespace

// Validates everything first, then writes the row, revokes references, submits the request and
// links it in one transaction. A set states the whole share: a code, limit or scope the body omits
// is cleared or reset, and only the end of validity is taken over from the existing row.
QJsonObject VyrnFilePolicyService::policySet(const AuthUser& user, const QJsonObject& body, QString* err, int* status)
{
    if (status)
        *status = 200;
    ShareSet set;
    set.corpId = requestCorpId(user, body, config);
    set.taskId = jsonStringValue(body, QStringLiteral("taskId"), QString());
    set.fileId = jsonStringValue(body, QStringLiteral("fileId"), QString());
    // The task check comes first, so a caller without rights to the task learns nothing about the
    // other fields.
    if (!checkTaskShareable(user, set.corpId, set.taskId, err, status) || !readSetMode(body, &set, err, status))
        return {};
    set.encryption =
        jsonBoolFromKeys(body, {QStringLiteral("encryptionRequired"), QStringLiteral("encryption_required")});
    if (set.encryption && !checkSetEncryption(config, db, user, set, err, status))
        return {};

    // The share's id: a new one unless the body names one (a blank id is no id).
    set.policyId = jsonStringValue(body, QStringLiteral("policyId"), QString());
    if (set.policyId.isEmpty())
        set.policyId = newPrefixedRandomId(QStringLiteral("FOP"));
    set.now = QDateTime::currentSecsSinceEpoch();
    // The order is fixed: readSetValidity uses the end that readExistingShare found.
    if (!readExistingShare(db, user, &set, err, status) || !readSetValidity(body, &set, err, status))
        return {};

    // One write transaction for the row, its references, the approval request and the link.
    QString beginErr;
    // The checks above are finished by now, so their refusals need no rollback. From here on each
    // failure path has to end the transaction.
    if (!beginImmediateTransaction(db, &beginErr, QStringLiteral("file_policy_tx_begin_failed"), kBeginAttempts))
        return refuseJson(err, status, beginErr, 500);
    ShareRowValues values;
    // Without a code both forms stay empty and are written as NULL, which removes the code an
    // existing share had. Sealing takes the policy id, so the id must be settled before this
    // point.
    if (!set.code.isEmpty()) {
        values.hash = extractCodeHash(set.code);
        values.display = sealExtractCodeDisplay(*this, user.tenantId, set.policyId, set.code);
    }
    values.limit = jsonIntFromKeys(
        body, {QStringLiteral("extractCountLimit"), QStringLiteral("extract_count_limit"), QStringLiteral("count")}, 0);
    values.scope = recipientScopeText(body.value(QStringLiteral("recipientScope")));
    SetRefusal refusal;
    QJsonObject submitted;
    // The && chain stops at the first failure, so refusal holds that step's code. The row has to
    // come first: its guards prove the share is unchanged before references are revoked and a
    // request is opened.
    const bool submittedOk = writeShareRow(db, user, set, values, &refusal) &&
                             revokePendingShareReferences(db, user, set, &refusal) &&
                             submitSetApproval(config, db, user, body, set, &submitted, &refusal);
    const QString requestId =
        submittedOk ? jsonStringValue(submitted, QStringLiteral("requestId"), QString()) : QString();
    if (!submittedOk || !linkSetToRequest(db, user, set, requestId, &refusal)) {
        // Rolled back before the answer is built, so the caller never sees an error while parts of
        // the set are still pending on the connection.
        db.rollback();
        return refuseJson(err, status, refusal.code, refusal.status);
    }
    if (!db.commit()) {
        // The text is taken before the rollback, which can replace the connection's last error.
        const QString text = sqliteErrorText(db.lastError());
        db.rollback();
        return refuseJson(err, status, QStringLiteral("file_policy_tx_commit_failed:") + text, 500);
    }

    // The reply and its audit record.
    const QJsonObject reply{{QStringLiteral("policyId"), set.policyId},
                            {QStringLiteral("taskId"), set.taskId},
                            {QStringLiteral("fileId"), set.fileId},
                            {QStringLiteral("permissionMode"), set.mode},
                            {QStringLiteral("approvalRequired"), true},
                            {QStringLiteral("approvalStatus"), QStringLiteral("pending")},
                            {QStringLiteral("approvalRequestId"), requestId},
                            {QStringLiteral("replacesActivePolicy"), set.replacesActive},
                            {QStringLiteral("request"), submitted}};
    // 202 because the share or change is stored but takes effect only with the approval.
    if (status)
        *status = 202;
    // Written after the commit, so a failing audit cannot undo a stored share.
    auditFilePolicyEvent(*this, user, QStringLiteral("file.policy.set"), QStringLiteral("success"), QString(),
                         reply);  // best effort
    return reply;
}

// Finds the share's task and file and hands the body to policySet, so an update passes the same
// checks and needs a new approval. It is no partial patch: fields the body leaves out are treated
// as in a new set.
QJsonObject VyrnFilePolicyService::policyMod(const AuthUser& user, const QJsonObject& body, QString* err, int* status)
{
    if (status)
        *status = 200;
    QString policyId = jsonStringValue(body, QStringLiteral("policyId"), QString());
    if (policyId.isEmpty())
        policyId = jsonStringValue(body, QStringLiteral("id"), QString());
    if (policyId.isEmpty())
        return refuseJson(err, status, QStringLiteral("missing_policy_id"), 400);
    QString taskId;
    QString fileId;
    {
        VyrnStatement st(db, kModRowSql);
        QSqlQuery& q = st.query();
        q.addBindValue(user.tenantId);
        q.addBindValue(policyId);
        // A failed query and a missing row get the same 404.
        if (!q.exec() || !q.next())
            return refuseJson(err, status, QStringLiteral("policy_not_found"), 404);
        taskId = q.value(0).toString();
        fileId = q.value(1).toString();
    }
    // The stored task and file replace those in the body, so an update cannot move a share to
    // another task or file.
    QJsonObject request = body;
    request.insert(QStringLiteral("taskId"), taskId);
    request.insert(QStringLiteral("fileId"), fileId);
    request.insert(QStringLiteral("policyId"), policyId);
    QString setErr;
    // A local error string is used so that a failure is noticed even when the caller passed no
    // err.
    const QJsonObject reply = policySet(user, request, &setErr, status);
    // The status set by policySet is kept; 500 is only the stand-by when the caller passed no
    // status pointer.
    if (!setErr.isEmpty())
        return refuseJson(err, status, setErr, status ? *status : 500);
    // A successful update leaves two audit records, "file.policy.set" from policySet and this one.
    // The status stays at the 202 policySet set.
    auditFilePolicyEvent(*this, user, QStringLiteral("file.policy.mod"), QStringLiteral("success"), QString(),
                         reply);  // best effort
    return reply;
}

// Builds one condition with its values, then uses it for the count and for the page, so both cover
// the same filter.
QJsonObject VyrnFilePolicyService::policySrh(const AuthUser& user, const QJsonObject& body, QString* err, int* status)
{
    if (status)
        *status = 200;
    const QString corpId = requestCorpId(user, body, config);
    if (!corpInScope(user, corpId, config))
        return refuseJson(err, status, QStringLiteral("permission_denied"), 403);
    const int pageIdx = jsonIntFromKeys(body, {QStringLiteral("pageIdx"), QStringLiteral("page_idx")}, 0);
    const int pageRow = jsonIntFromKeys(body, {QStringLiteral("pageRow"), QStringLiteral("page_row")}, 20);
    // Pages count from 0. A size or index out of range is refused, which also keeps LIMIT from
    // being negative, since SQLite reads a negative LIMIT as no limit.
    if (pageRow < 1 || pageRow > kMaxPageRow || pageIdx < 0)
        return refuseJson(err, status, QStringLiteral("bad_page"), 400);

    // Conditions and values grow side by side. The placeholders are positional, so each added
    // condition must append its values in the same step and order.
    QStringList where{QStringLiteral("p.tenant_id=?")};
    QVariantList values{user.tenantId};
    // Callers other than admins see only the shares they created; admins see the whole tenant.
    if (user.role != QLatin1String("admin")) {
        where << QStringLiteral("p.created_by=?");
        values << user.userId;
    }
    const QString taskId = jsonStringValue(body, QStringLiteral("taskId"), QString());
    if (!taskId.isEmpty()) {
        where << QStringLiteral("p.task_id=?");
        values << taskId;
    }
    // A share without a file id covers the whole task, so it matches the filter for any file id;
    // combine it with taskId to narrow the result.
    const QString fileId = jsonStringValue(body, QStringLiteral("fileId"), QString());
    if (!fileId.isEmpty()) {
        where << QStringLiteral("(p.file_id=? OR COALESCE(p.file_id, '')='')");
        values << fileId;
    }
    // Trimmed and lower-cased before the lookup, so " Library " matches "library". An empty source
    // adds no condition; an unknown one is refused and not ignored.
    const QString source = jsonStringFromKeys(body, {QStringLiteral("sourceType"), QStringLiteral("source_type"),
                                                     QStringLiteral("policySource"), QStringLiteral("policy_source")})
                               .trimmed()
                               .toLower();
    static const QStringList kLibrarySources{QStringLiteral("library"),         QStringLiteral("filelibrary"),
                                             QStringLiteral("file_library"),    QStringLiteral("share"),
                                             QStringLiteral("extract"),         QStringLiteral("sharemanagement"),
                                             QStringLiteral("share_management")};
    static const QStringList kTaskSources{QStringLiteral("task"), QStringLiteral("send"),
                                          QStringLiteral("outbound_task")};
    if (kLibrarySources.contains(source))
        where << QStringLiteral("p.task_id='__library__'");
    else if (kTaskSources.contains(source))
        where << QStringLiteral("p.task_id<>'__library__'");
    else if (!source.isEmpty())
        return refuseJson(err, status, QStringLiteral("bad_policy_source_type"), 400);
    const QString keyword = jsonStringValue(body, QStringLiteral("kw"), QString());
    if (!keyword.isEmpty()) {
        // The scope lists only count in a scope that is valid JSON; a task's file names are found through the
        // task's (tenant_id, task_id) index and task_file's unique (task_pk, file_id).
        where << QStringLiteral("(lower(p.policy_id) LIKE lower(?) ESCAPE '\\' OR lower(p.task_id) LIKE lower(?) "
                                "ESCAPE '\\' OR lower(COALESCE(p.file_id, '')) LIKE lower(?) ESCAPE '\\' "
                                "OR EXISTS (SELECT 1 FROM {json_elements(%1, j)} WHERE lower(j.value) LIKE lower(?) "
                                "ESCAPE '\\') OR EXISTS (SELECT 1 FROM {json_elements(%2, j)} WHERE lower(j.value) "
                                "LIKE lower(?) ESCAPE '\\') OR EXISTS (SELECT 1 FROM task t JOIN task_file tf "
                                "ON tf.task_pk=t.id WHERE t.tenant_id=p.tenant_id AND t.task_id=p.task_id "
                                "AND (COALESCE(p.file_id, '')='' OR tf.file_id=p.file_id) "
                                "AND lower(tf.name) LIKE lower(?) ESCAPE '\\'))")
                     .arg(scopeArray("libraryFileIds"), scopeArray("fileNames"));
        // The LIKE conditions name the backslash as escape character, so the pattern must use the
        // same one for a literal % or _ in the keyword.
        const QString pattern = likeContainsPattern(keyword);
        // One value for each of the six LIKE tests above: policy id, task id, file id, the two
        // scope lists and the task's file names. Adding or removing a test means changing this
        // count.
        for (int i = 0; i < 6; ++i)
            values << pattern;
    }
    // Never empty, because the tenant condition is always in the list; the WHERE clauses below
    // depend on that.
    const QString condition = where.join(QStringLiteral(" AND "));

    qint64 total = 0;
    {
        VyrnStatement st(db, QStringLiteral("SELECT COUNT(*) FROM file_outbound_policy p WHERE ") + condition);
        QSqlQuery& q = st.query();
        for (const QVariant& v : values)
            q.addBindValue(v);
        if (!q.exec() || !q.next())
            return refuseJson(err, status, QStringLiteral("file_policy_count_failed:") + dbText(q), 500);
        total = q.value(0).toLongLong();
    }
    QJsonArray rows;
    {
        // The id breaks ties between rows with the same updated_at. Without it their order could
        // differ from one page request to the next, and rows could be repeated or skipped.
        VyrnStatement st(db, QStringLiteral("SELECT %1 FROM file_outbound_policy p WHERE %2 "
                                            "ORDER BY p.updated_at DESC, p.id DESC LIMIT ? OFFSET ?")
                                 .arg(QLatin1String(kFilePolicyRowColumns), condition));
        QSqlQuery& q = st.query();
        for (const QVariant& v : values)
            q.addBindValue(v);
        q.addBindValue(pageRow);
        // Widened before multiplying: page 10000000 with 500 rows gives the offset 5000000000,
        // which does not fit in an int. Bound after the limit, as the SQL expects.
        q.addBindValue(qint64(pageIdx) * pageRow);
        if (!q.exec())
            return refuseJson(err, status, QStringLiteral("file_policy_query_failed:") + dbText(q), 500);
        while (q.next())
            rows.append(filePolicyRowJson(q, *this, db, user));
    }
    // The total is capped at the largest int before the cast, so a larger count cannot wrap to a
    // negative number.
    return makePageInfo(int(std::min<qint64>(total, std::numeric_limits<int>::max())), pageIdx, pageRow, rows);
}
