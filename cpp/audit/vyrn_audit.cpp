#include "audit/vyrn_audit.h"
#include "audit/vyrn_audit_shared.h"

#include "core/vyrn_common.h"
#include "db/vyrn_db.h"
#include "db/vyrn_db_point_read.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_db_write_group.h"
#include "db/vyrn_log_sync.h"
#include "org/vyrn_permission.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <cmath>
#include <limits>
#include <utility>

namespace {

bool containsAny(const QString& probe, std::initializer_list<const char*> words)
{
    for (const char* word : words) {
        if (probe.contains(QLatin1String(word)))
            return true;
    }
    return false;
}

}  // namespace

QString auditEventCategory(const AuditEvent& event)
{
    const QString given = event.eventCategory.trimmed().toLower();
    if (given == QLatin1String("system") || given == QLatin1String("transfer"))
        return given;
    if (!event.taskId.trimmed().isEmpty() || !event.fileId.trimmed().isEmpty())
        return QStringLiteral("transfer");
    const QString type = event.eventType.trimmed().toLower();
    for (const char* prefix : {"task.", "file.", "transfer.", "upload.", "download.", "archive.", "preview.",
                               "antivirus."}) {
        if (type.startsWith(QLatin1String(prefix)))
            return QStringLiteral("transfer");
    }
    return QStringLiteral("system");
}

QString auditSensitivityLevel(const AuditEvent& event)
{
    const QString given = event.sensitivityLevel.trimmed().toLower();
    if (given == QLatin1String("restricted") || given == QLatin1String("sensitive"))
        return given;
    const QString probe = event.eventType.trimmed().toLower() + QLatin1Char('|') + event.actionKey.trimmed().toLower();
    // Restricted is decided completely before sensitive: a probe holding words of both lists is
    // restricted.
    if (containsAny(probe, {"password", "credential", "authorization", "secret", "permission", "role.", "role_",
                            "ip_whitelist", "ip-whitelist", "legal_hold", "legal-hold", "retention", "mtls",
                            "certificate"}))
        return QStringLiteral("restricted");
    if (containsAny(probe, {"login", "logout", "session", "mfa", "sms", "user.", "user_", "directory", "department",
                            "approval", "policy", "share", "object_store", "object-store", "audit.export",
                            "log.export"}))
        return QStringLiteral("sensitive");
    return QStringLiteral("normal");
}

QString auditTargetFingerprint(const AuditEvent& event)
{
    const QString given = event.targetFingerprint.trimmed();
    if (!given.isEmpty())
        return given.toLower();
    QStringList pieces;
    const QString taskId = event.taskId.trimmed();
    const QString fileId = event.fileId.trimmed();
    if (!taskId.isEmpty())
        pieces << QStringLiteral("task=") + taskId;
    if (!fileId.isEmpty())
        pieces << QStringLiteral("file=") + fileId;
    if (pieces.isEmpty())
        return QString();
    return QString::fromLatin1(
        QCryptographicHash::hash(pieces.join(QLatin1Char('|')).toUtf8(), QCryptographicHash::Sha256).toHex());
}

VyrnAuditService::VyrnAuditService(const VyrnConfig& config, QSqlDatabase db) : config_(config), db_(std::move(db)) {}

bool VyrnAuditService::resolveAuditTenantId(const QString& corpId, qint64* tenantId, QString* err) const
{
    const QString corp = corpId.trimmed();
    if (corp.isEmpty()) {
        if (err)
            *err = QStringLiteral("missing_corp_id");
        return false;
    }
    VyrnStatement lookup(db_, QStringLiteral("SELECT id FROM tenant_corp WHERE corp_id=? AND status=0 LIMIT 1"));
    QSqlQuery& q = lookup.query();
    if (!lookup.isPrepared()) {
        if (err)
            *err = QStringLiteral("tenant_lookup_failed:%1").arg(q.lastError().text());
        return false;
    }
    q.addBindValue(corp);
    if (!q.exec()) {
        if (err)
            *err = QStringLiteral("tenant_lookup_failed:%1").arg(q.lastError().text());
        return false;
    }
    if (!q.next()) {
        if (err)
            *err = QStringLiteral("corp_not_found");
        return false;
    }
    if (tenantId)
        *tenantId = q.value(0).toLongLong();
    return true;
}

bool VyrnAuditService::writeEvent(const AuditEvent& event, QString* err)
{
    if (err)
        err->clear();
    auto fail = [err](const QString& code) {
        if (err)
            *err = code;
        return false;
    };

    const QString eventType = event.eventType.trimmed();
    if (eventType.isEmpty())
        return fail(QStringLiteral("missing_event_type"));

    QString severity = event.severity.trimmed();
    if (severity.isEmpty())
        severity = QStringLiteral("info");

    QString corpId = event.corpId.trimmed();
    if (corpId.isEmpty())
        corpId = config_.tenant.corpId;
    if (corpId.isEmpty())
        return fail(QStringLiteral("missing_corp_id"));

    qint64 tenantId = event.tenantId;
    if (tenantId <= 0) {
        QString lookupErr;
        if (!resolveAuditTenantId(corpId, &tenantId, &lookupErr))
            return fail(lookupErr);
    }

    QString nodeId = event.nodeId.trimmed();
    if (nodeId.isEmpty())
        nodeId = config_.nodeId;
    if (nodeId.isEmpty())
        return fail(QStringLiteral("missing_node_id"));

    // Raw bindings on the connection's kept statement: every request of some routes writes a row here, and
    // binding its 23 values through QSqlQuery cost a third of the write.
    VyrnPointRead insert(
        db_, "INSERT INTO audit_event(event_type, severity, corp_id, tenant_id, node_id, user_id, username, source_ip, "
             "task_id, file_id, src_node, dst_node, src_address, dst_address, status, error_code, event_category, "
             "sensitivity_level, action_key, target_fingerprint, request_identity, details_json, created_at) "
             "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    if (!insert.isPrepared())
        return fail(QStringLiteral("audit_insert_failed:%1").arg(insert.lastError().text()));
    // A text that was never set binds NULL, a set one (even empty) binds text.
    insert.bind(1, eventType);
    insert.bind(2, severity);
    insert.bind(3, corpId);
    insert.bind(4, tenantId);
    insert.bind(5, nodeId);
    if (event.userId >= 1)
        insert.bind(6, event.userId);
    else
        insert.bindNull(6);
    insert.bind(7, event.username);
    insert.bind(8, event.sourceIp);
    insert.bind(9, event.taskId);
    insert.bind(10, event.fileId);
    insert.bind(11, event.srcNode);
    insert.bind(12, event.dstNode);
    insert.bind(13, event.srcAddress);
    insert.bind(14, event.dstAddress);
    insert.bind(15, event.status);
    insert.bind(16, event.errorCode);
    insert.bind(17, auditEventCategory(event));
    insert.bind(18, auditSensitivityLevel(event));
    insert.bind(19, event.actionKey.trimmed());
    insert.bind(20, auditTargetFingerprint(event));
    insert.bind(21, event.requestIdentity.trimmed());
    insert.bind(22, QString::fromUtf8(QJsonDocument(event.details).toJson(QJsonDocument::Compact)));
    insert.bind(23, QDateTime::currentSecsSinceEpoch());
    if (insert.next() || insert.failed())
        return fail(QStringLiteral("audit_insert_failed:%1").arg(insert.lastError().text()));
    return true;
}

namespace
{

// Never destroyed: pool threads may still be writing while the process exits.
VyrnWriteGroup& auditWriteGroup()
{
    static VyrnWriteGroup* group = new VyrnWriteGroup(VyrnWriteGroup::runInOneTransaction);
    return *group;
}

// Its batches run on a thread of the group's own: these records come one per proxy decision, and a connection that
// commits them all keeps the audit table's and its indexes' pages cached from one batch to the next.
VyrnWriteGroup& auditSyncedLaterWriteGroup()
{
    static VyrnWriteGroup* group = new VyrnWriteGroup(vyrnRunBatchSyncingLater, VyrnWriteGroup::Leader::OwnThread);
    return *group;
}

}  // namespace

bool writeAuditEventShared(const VyrnConfig& config, const QSqlDatabase& db, const AuditEvent& event, QString* err)
{
    return auditWriteGroup().submit(
        db,
        [&config, &event](QSqlDatabase connection, QString* e) {
            return VyrnAuditService(config, connection).writeEvent(event, e);
        },
        err);
}

bool writeAuditEventSyncedLater(const VyrnConfig& config, const QSqlDatabase& db, const AuditEvent& event, QString* err)
{
    return auditSyncedLaterWriteGroup().submit(
        db,
        [&config, &event](QSqlDatabase connection, QString* e) {
            return VyrnAuditService(config, connection).writeEvent(event, e);
        },
        err);
}

void auditBestEffort(const VyrnConfig& config, const AuditEvent& event)
{
    VyrnDb db(config);
    QString err;
    if (!db.open(&err)) {
        qWarning("audit open failed %s", qUtf8Printable(err));
        return;
    }
    if (!writeAuditEventShared(config, db.database(), event, &err))
        qWarning("audit write failed %s", qUtf8Printable(err));
}

// ---------------------------------------------------------------------------------------------------------------
// Audit-log search and provider diagnostics

namespace {

// Paging members count only as JSON numbers holding a whole int; anything else gives the default.
int pagingInt(const QJsonObject& body, const char* key, int def)
{
    const QJsonValue v = body.value(QLatin1String(key));
    if (!v.isDouble())
        return def;
    const double d = v.toDouble();
    if (d != std::trunc(d) || d < double(std::numeric_limits<int>::min()) || d > double(std::numeric_limits<int>::max()))
        return def;
    return int(d);
}

void refuseWith(QString* err, int* status, const QString& code, int st)
{
    if (err)
        *err = code;
    if (status)
        *status = st;
}

QString localIsoTime(qint64 secs)
{
    if (secs <= 0)
        return QString();
    return QDateTime::fromSecsSinceEpoch(secs).toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss"));
}

QString nullAsEmpty(const QVariant& v)
{
    return v.isNull() ? QString() : v.toString();
}

bool bindAll(QSqlQuery& q, const QString& sql, const QVariantList& binds)
{
    if (!q.prepare(sql))
        return false;
    for (const QVariant& v : binds)
        q.addBindValue(v);
    return q.exec();
}

// The derived row set of the provider diagnostics: every crypto row of a file, and for files without one the
// failed crypto step that explains why.
const char* const kDiagnosticRows =
    "SELECT t.tenant_id AS tenant_id, t.task_id AS task_id, tf.file_id AS file_id, tf.name AS name, "
    "c.preferred_provider AS preferred_provider, c.actual_provider AS actual_provider, "
    "c.fallback_provider AS fallback_provider, c.fallback_reason AS fallback_reason, "
    "c.provider_status AS provider_status, c.xqm_key_id AS xqm_key_id, c.provider_node_id AS provider_node_id, "
    "c.provider_task_id AS provider_task_id, c.provider_file_id AS provider_file_id, c.updated_at AS updated_at, "
    "'' AS failure_reason, 'task_file_crypto' AS diagnostic_source, c.id AS source_id "
    "FROM task_file_crypto c JOIN task_file tf ON tf.id=c.file_pk JOIN task t ON t.id=tf.task_pk "
    "UNION ALL "
    "SELECT t.tenant_id, t.task_id, tf.file_id, tf.name, "
    "CASE WHEN json_valid(sp.details_json) THEN COALESCE(json_extract(sp.details_json,'$.preferredProvider'),'') "
    "ELSE '' END, COALESCE(sp.provider,''), "
    "CASE WHEN json_valid(sp.details_json) THEN COALESCE(json_extract(sp.details_json,'$.fallbackProvider'),'') "
    "ELSE '' END, '', 'failed', '', '', t.task_id, tf.file_id, sp.updated_at, COALESCE(sp.reason_code,''), "
    "'task_security_processing', sp.id "
    "FROM task_security_processing sp JOIN task_file tf ON tf.id=sp.file_pk JOIN task t ON t.id=tf.task_pk "
    "WHERE sp.step_key='crypto' AND sp.status='failed' "
    "AND NOT EXISTS (SELECT 1 FROM task_file_crypto c2 WHERE c2.file_pk=tf.id)";

}  // namespace

QString likeContainsPattern(const QString& text)
{
    QString escaped = text;
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    escaped.replace(QLatin1Char('%'), QStringLiteral("\\%"));
    escaped.replace(QLatin1Char('_'), QStringLiteral("\\_"));
    return QLatin1Char('%') + escaped + QLatin1Char('%');
}

qint64 parseAuditTime(const QString& input)
{
    const QString text = input.trimmed();
    if (text.isEmpty())
        return 0;
    for (const char* format : {"yyyy-MM-dd HH:mm:ss", "yyyy-MM-dd HH:mm", "yyyy-MM-dd'T'HH:mm:ss", "yyyy-MM-dd'T'HH:mm"}) {
        const QDateTime local = QDateTime::fromString(text, QString::fromLatin1(format));
        if (local.isValid())
            return local.toSecsSinceEpoch();
    }
    const QDateTime iso = QDateTime::fromString(text, Qt::ISODate);
    return iso.isValid() ? iso.toSecsSinceEpoch() : 0;
}

VyrnAuditSearchFilter parseAuditSearchFilter(const QJsonObject& body)
{
    auto text = [&body](const char* key, const QString& def = QString()) {
        return jsonStringValue(body, QString::fromLatin1(key), def).trimmed();
    };
    VyrnAuditSearchFilter f;
    f.eventType = text("eventType");
    f.severity = text("severity");
    f.username = text("username");
    f.taskId = text("taskId", text("task"));
    f.fileId = text("fileId", text("file"));
    f.hash = text("hash");
    f.keyword = text("kw", text("keyword"));
    f.begin = text("begin");
    f.end = text("end");
    f.beginAt = parseAuditTime(f.begin);
    f.endAt = parseAuditTime(f.end);
    return f;
}

VyrnAuditSearchFilter parseAuditTimeRange(const QJsonObject& body)
{
    VyrnAuditSearchFilter f = parseAuditSearchFilter(body);
    auto override = [&body](const char* key, qint64* target) {
        const QJsonValue v = body.value(QLatin1String(key));
        if (v.isString()) {
            bool ok = false;
            const qint64 n = v.toString().toLongLong(&ok, 10);
            if (ok)
                *target = n;
        } else if (v.isDouble()) {
            const double d = std::trunc(v.toDouble());
            if (d >= 0 && d < 9223372036854775808.0)
                *target = qint64(d);
        }
    };
    override("beginAt", &f.beginAt);
    override("endAt", &f.endAt);
    return f;
}

QJsonObject auditSearchFilterJson(const VyrnAuditSearchFilter& f)
{
    return QJsonObject{{QStringLiteral("eventType"), f.eventType}, {QStringLiteral("severity"), f.severity},
                       {QStringLiteral("username"), f.username},   {QStringLiteral("taskId"), f.taskId},
                       {QStringLiteral("fileId"), f.fileId},       {QStringLiteral("hash"), f.hash},
                       {QStringLiteral("kw"), f.keyword},          {QStringLiteral("begin"), f.begin},
                       {QStringLiteral("end"), f.end},             {QStringLiteral("beginAt"), QString::number(f.beginAt)},
                       {QStringLiteral("endAt"), QString::number(f.endAt)}};
}

void appendAuditSearchWhere(qint64 tenantId, const VyrnAuditSearchFilter& f, qint64 cursorId, QString* where,
                            QVariantList* binds)
{
    QStringList conditions;
    QVariantList values;
    conditions << QStringLiteral("tenant_id=?");
    values << tenantId;
    conditions << QStringLiteral("event_category='system'");
    if (cursorId >= 0) {
        conditions << QStringLiteral("id<=?");
        values << cursorId;
    }
    if (!f.eventType.isEmpty()) {
        conditions << QStringLiteral("event_type=?");
        values << f.eventType;
    }
    if (!f.severity.isEmpty()) {
        conditions << QStringLiteral("severity=?");
        values << f.severity;
    }
    const QString like = QStringLiteral(" LIKE ? ESCAPE '\\'");
    for (const auto& [column, value] : {std::pair{"username", &f.username}, std::pair{"task_id", &f.taskId},
                                        std::pair{"file_id", &f.fileId}}) {
        if (!value->isEmpty()) {
            conditions << QString::fromLatin1(column) + like;
            values << likeContainsPattern(*value);
        }
    }
    if (!f.hash.isEmpty()) {
        const QString pattern = likeContainsPattern(f.hash);
        conditions << QStringLiteral("(file_id") + like + QStringLiteral(" OR COALESCE(details_json,'')") + like +
                          QLatin1Char(')');
        values << pattern << pattern;
    }
    if (!f.keyword.isEmpty()) {
        const QString pattern = likeContainsPattern(f.keyword);
        QStringList ors;
        for (const char* column : {"event_type", "severity", "corp_id", "node_id"}) {
            ors << QString::fromLatin1(column) + like;
            values << pattern;
        }
        for (const char* column : {"username", "source_ip", "task_id", "file_id", "src_node", "dst_node",
                                   "src_address", "dst_address", "status", "error_code", "details_json"}) {
            ors << QStringLiteral("COALESCE(%1,'')").arg(QLatin1String(column)) + like;
            values << pattern;
        }
        conditions << QLatin1Char('(') + ors.join(QStringLiteral(" OR ")) + QLatin1Char(')');
    }
    if (f.beginAt > 0) {
        conditions << QStringLiteral("created_at>=?");
        values << f.beginAt;
    }
    if (f.endAt > 0) {
        conditions << QStringLiteral("created_at<=?");
        values << f.endAt;
    }
    if (where)
        *where = conditions.join(QStringLiteral(" AND "));
    if (binds)
        *binds = values;
}

namespace {

// Entry checks shared by the three read operations: a tenant caller holding "audit:read", then (for the paged
// ones) the paging members.
bool auditReadAllowed(const VyrnConfig& config, const QSqlDatabase& db, const AuthUser& caller, QString* err,
                      int* status)
{
    if (caller.tenantId < 1) {
        refuseWith(err, status, QStringLiteral("permission_denied"), 403);
        return false;
    }
    VyrnPermissionService permissions(config, db);
    QString permErr;
    if (!permissions.hasPermission(caller, QStringLiteral("audit:read"), &permErr)) {
        refuseWith(err, status, permErr.isEmpty() ? QStringLiteral("permission_denied") : permErr, 403);
        return false;
    }
    return true;
}

bool auditPaging(const QJsonObject& body, int* pageIdx, int* pageRow, QString* err, int* status)
{
    *pageIdx = pagingInt(body, "pageIdx", 0);
    *pageRow = pagingInt(body, "pageRow", 25);
    if (*pageRow < 1 || *pageRow > 500) {
        refuseWith(err, status, QStringLiteral("bad_page_row"), 400);
        return false;
    }
    if (*pageIdx < 0) {
        refuseWith(err, status, QStringLiteral("bad_page_idx"), 400);
        return false;
    }
    return true;
}

bool auditCorpAllowed(const VyrnConfig& config, const AuthUser& caller, const QString& corpId, QString* err,
                      int* status)
{
    if (corpId.isEmpty())
        return true;
    const bool ok = (config.tenant.mode != QLatin1String("single") || corpId == config.tenant.corpId) &&
                    (caller.corpId.isEmpty() || caller.corpId == corpId);
    if (!ok)
        refuseWith(err, status, QStringLiteral("forbidden"), 403);
    return ok;
}

}  // namespace

QJsonObject VyrnAuditService::auditEventTypes(const AuthUser& caller, QString* err, int* status)
{
    if (err)
        err->clear();
    if (status)
        *status = 200;
    if (!auditReadAllowed(config_, db_, caller, err, status))
        return QJsonObject();
    const QString corpId = caller.corpId.isEmpty() ? config_.tenant.corpId : caller.corpId;
    if (!auditCorpAllowed(config_, caller, corpId, err, status))
        return QJsonObject();
    QSqlQuery q(db_);
    q.setForwardOnly(true);
    if (!bindAll(q, QStringLiteral("SELECT DISTINCT event_type FROM audit_event WHERE tenant_id=? ORDER BY event_type"),
                 {caller.tenantId})) {
        refuseWith(err, status, QStringLiteral("audit_event_types_failed:%1").arg(q.lastError().text()), 500);
        return QJsonObject();
    }
    QJsonArray rows;
    while (q.next())
        rows.append(q.value(0).toString());
    return QJsonObject{{QStringLiteral("rows"), rows}, {QStringLiteral("total"), rows.size()}};
}

QJsonObject VyrnAuditService::auditSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    if (err)
        err->clear();
    if (status)
        *status = 200;
    int pageIdx = 0;
    int pageRow = 25;
    if (!auditReadAllowed(config_, db_, caller, err, status) || !auditPaging(body, &pageIdx, &pageRow, err, status))
        return QJsonObject();
    QString corpId = jsonStringValue(body, QStringLiteral("corpId"), QString());
    if (corpId.isEmpty())
        corpId = caller.corpId;
    if (corpId.isEmpty())
        corpId = config_.tenant.corpId;
    if (!auditCorpAllowed(config_, caller, corpId, err, status))
        return QJsonObject();
    const QString category = body.value(QStringLiteral("eventCategory")).toString().trimmed().toLower();
    if (!category.isEmpty() && category != QLatin1String("system")) {
        refuseWith(err, status, QStringLiteral("bad_event_category"), 400);
        return QJsonObject();
    }

    QString where;
    QVariantList binds;
    appendAuditSearchWhere(caller.tenantId, parseAuditSearchFilter(body), -1, &where, &binds);

    QSqlQuery count(db_);
    if (!bindAll(count, QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE ") + where, binds) || !count.next()) {
        refuseWith(err, status, QStringLiteral("audit_count_failed:%1").arg(count.lastError().text()), 500);
        return QJsonObject();
    }
    const int total = count.value(0).toInt();
    count.finish();

    QSqlQuery q(db_);
    q.setForwardOnly(true);
    QVariantList pageBinds = binds;
    pageBinds << pageRow << qint64(pageIdx) * pageRow;
    if (!bindAll(q,
                 QStringLiteral("SELECT id, created_at, event_type, severity, corp_id, node_id, username, source_ip, "
                                "task_id, file_id, status, error_code, details_json, event_category, action_key, "
                                "target_fingerprint, sensitivity_level FROM audit_event WHERE ") +
                     where + QStringLiteral(" ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?"),
                 pageBinds)) {
        refuseWith(err, status, QStringLiteral("audit_query_failed:%1").arg(q.lastError().text()), 500);
        return QJsonObject();
    }
    QJsonArray rows;
    while (q.next()) {
        const QJsonDocument details = QJsonDocument::fromJson(nullAsEmpty(q.value(12)).trimmed().toUtf8());
        QJsonObject row;
        row.insert(QStringLiteral("id"), QString::number(q.value(0).toLongLong()));
        row.insert(QStringLiteral("time"), localIsoTime(q.value(1).toLongLong()));
        row.insert(QStringLiteral("eventType"), nullAsEmpty(q.value(2)));
        row.insert(QStringLiteral("severity"), nullAsEmpty(q.value(3)));
        row.insert(QStringLiteral("corpId"), nullAsEmpty(q.value(4)));
        row.insert(QStringLiteral("nodeId"), nullAsEmpty(q.value(5)));
        row.insert(QStringLiteral("username"), nullAsEmpty(q.value(6)));
        row.insert(QStringLiteral("sourceIp"), nullAsEmpty(q.value(7)));
        row.insert(QStringLiteral("taskId"), nullAsEmpty(q.value(8)));
        row.insert(QStringLiteral("fileId"), nullAsEmpty(q.value(9)));
        row.insert(QStringLiteral("status"), nullAsEmpty(q.value(10)));
        row.insert(QStringLiteral("errorCode"), nullAsEmpty(q.value(11)));
        row.insert(QStringLiteral("details"), details.isObject() ? details.object() : QJsonObject());
        row.insert(QStringLiteral("eventCategory"), nullAsEmpty(q.value(13)));
        row.insert(QStringLiteral("actionKey"), nullAsEmpty(q.value(14)));
        row.insert(QStringLiteral("targetFingerprint"), nullAsEmpty(q.value(15)));
        row.insert(QStringLiteral("sensitivityLevel"), nullAsEmpty(q.value(16)));
        rows.append(row);
    }
    return makePageInfo(total, pageIdx, pageRow, rows);
}

QJsonObject VyrnAuditService::cryptoProviderDiagnostics(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                        int* status)
{
    if (err)
        err->clear();
    if (status)
        *status = 200;
    int pageIdx = 0;
    int pageRow = 25;
    if (!auditReadAllowed(config_, db_, caller, err, status) || !auditPaging(body, &pageIdx, &pageRow, err, status))
        return QJsonObject();

    QStringList conditions{QStringLiteral("d.tenant_id=?")};
    QVariantList binds{caller.tenantId};
    const QString taskId = jsonStringValue(body, QStringLiteral("taskId"), QString());
    const QString fileId = jsonStringValue(body, QStringLiteral("fileId"), QString());
    const QString provider = jsonStringValue(body, QStringLiteral("provider"), QString());
    const QString providerStatus = jsonStringValue(body, QStringLiteral("status"), QString());
    if (!taskId.isEmpty()) {
        conditions << QStringLiteral("d.task_id LIKE ? ESCAPE '\\'");
        binds << likeContainsPattern(taskId);
    }
    if (!fileId.isEmpty()) {
        conditions << QStringLiteral("d.file_id LIKE ? ESCAPE '\\'");
        binds << likeContainsPattern(fileId);
    }
    if (!provider.isEmpty()) {
        conditions << QStringLiteral("(d.actual_provider=? OR d.preferred_provider=?)");
        binds << provider << provider;
    }
    if (!providerStatus.isEmpty()) {
        conditions << QStringLiteral("d.provider_status=?");
        binds << providerStatus;
    }
    const QString from = QStringLiteral("FROM (") + QString::fromLatin1(kDiagnosticRows) + QStringLiteral(") d WHERE ") +
                         conditions.join(QStringLiteral(" AND "));

    QSqlQuery count(db_);
    if (!bindAll(count, QStringLiteral("SELECT COUNT(*) ") + from, binds) || !count.next()) {
        refuseWith(err, status, QStringLiteral("crypto_diagnostics_count_failed:%1").arg(count.lastError().text()), 500);
        return QJsonObject();
    }
    const int total = count.value(0).toInt();
    count.finish();

    QSqlQuery q(db_);
    q.setForwardOnly(true);
    QVariantList pageBinds = binds;
    pageBinds << pageRow << qint64(pageIdx) * pageRow;
    if (!bindAll(q,
                 QStringLiteral("SELECT d.task_id, d.file_id, d.name, d.preferred_provider, d.actual_provider, "
                                "d.fallback_provider, d.fallback_reason, d.provider_status, d.xqm_key_id, "
                                "d.provider_node_id, d.provider_task_id, d.provider_file_id, d.updated_at, "
                                "d.failure_reason, d.diagnostic_source ") +
                     from + QStringLiteral(" ORDER BY d.updated_at DESC, d.source_id DESC LIMIT ? OFFSET ?"),
                 pageBinds)) {
        refuseWith(err, status, QStringLiteral("crypto_diagnostics_query_failed:%1").arg(q.lastError().text()), 500);
        return QJsonObject();
    }
    static const char* const kKeys[] = {"taskId",          "fileId",         "fileName",       "preferredProvider",
                                        "actualProvider",  "fallbackProvider", "fallbackReason", "providerStatus",
                                        "xqmKeyId",        "providerNodeId", "providerTaskId", "providerFileId"};
    QJsonArray rows;
    while (q.next()) {
        QJsonObject row;
        for (int i = 0; i < 12; ++i)
            row.insert(QString::fromLatin1(kKeys[i]), nullAsEmpty(q.value(i)));
        row.insert(QStringLiteral("updatedAt"), localIsoTime(q.value(12).toLongLong()));
        row.insert(QStringLiteral("failureReason"), nullAsEmpty(q.value(13)));
        row.insert(QStringLiteral("diagnosticSource"), nullAsEmpty(q.value(14)));
        rows.append(row);
    }
    return makePageInfo(total, pageIdx, pageRow, rows);
}
