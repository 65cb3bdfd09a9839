/*
 * Turns an AuditEvent into one bound INSERT and builds the WHERE clause that finds such rows
 * again. writeEvent does the whole job on a given connection: it falls back to the configuration
 * for corp and node, looks up a tenant that was not supplied, and takes category, sensitivity and
 * fingerprint from the free functions. The shared and synced-later entry points run that same
 * writeEvent inside a write group, and auditBestEffort opens a connection and goes through the
 * shared one. For reading, a JSON body becomes a VyrnAuditSearchFilter, whose fields turn into
 * conditions and bind values kept in matching order.
 */
#include "audit/vyrn_audit.h"
#include "audit/vyrn_audit_shared.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db.h"
#include "db/vyrn_db_point_read.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_db_write_group.h"
#include "db/vyrn_log_sync.h"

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

// A case-sensitive substring test: the probe must already be in lower case, like the words, and a
// word also counts in the middle of a longer one.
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
    // An id outranks the event type: "user.login" with a task id becomes "transfer", and
    // appendAuditSearchWhere, which keeps to 'system' rows, no longer finds it.
    if (!event.taskId.trimmed().isEmpty() || !event.fileId.trimmed().isEmpty())
        return QStringLiteral("transfer");
    const QString type = event.eventType.trimmed().toLower();
    // The dot belongs to the prefix, so "file.delete" matches while "filesystem.check" does not.
    for (const char* prefix : {"task.", "file.", "transfer.", "upload.", "download.", "archive.", "preview.",
                               "antivirus."}) {
        if (type.startsWith(QLatin1String(prefix)))
            return QStringLiteral("transfer");
    }
    return QStringLiteral("system");
}

QString auditSensitivityLevel(const AuditEvent& event)
{
    // A given "normal" is not accepted as final, because it is also the default of the field. A
    // caller can therefore raise the level but cannot hold an event at "normal" when its names say
    // otherwise.
    const QString given = event.sensitivityLevel.trimmed().toLower();
    if (given == QLatin1String("restricted") || given == QLatin1String("sensitive"))
        return given;
    // The '|' keeps a word from matching across the seam: type "user" with action ".add" gives
    // "user|.add", which holds no "user.".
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
    // The labels and the fixed order make the hash depend on which id is which: task t1 with file
    // f2 hashes "task=t1|file=f2", the file alone "file=f2". The ids keep their case.
    QStringList pieces;
    const QString taskId = event.taskId.trimmed();
    const QString fileId = event.fileId.trimmed();
    if (!taskId.isEmpty())
        pieces << QStringLiteral("task=") + taskId;
    if (!fileId.isEmpty())
        pieces << QStringLiteral("file=") + fileId;
    // Hashing an empty text instead would give all events without ids one common fingerprint.
    if (pieces.isEmpty())
        return QString();
    return QString::fromLatin1(
        QCryptographicHash::hash(pieces.join(QLatin1Char('|')).toUtf8(), QCryptographicHash::Sha256).toHex());
}

VyrnAuditService::VyrnAuditService(const VyrnConfig& config, QSqlDatabase db) : config_(config), db_(std::move(db)) {}

// Writes *tenantId only on success, so a caller's value survives a failure; *err is left alone on
// success.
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
    // A corp that exists with a status other than 0 ends here too, with the same code as an
    // unknown one.
    if (!q.next()) {
        if (err)
            *err = QStringLiteral("corp_not_found");
        return false;
    }
    if (tenantId)
        *tenantId = q.value(0).toLongLong();
    return true;
}

// The checks and the tenant lookup run before the insert, and the first one that fails decides the
// code. The insert is the only write, so the method needs no transaction of its own.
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

    // The corp id is needed even when the event carries a tenant id, since both are stored in the
    // row.
    QString corpId = event.corpId.trimmed();
    if (corpId.isEmpty())
        corpId = config_.tenant.corpId;
    if (corpId.isEmpty())
        return fail(QStringLiteral("missing_corp_id"));

    // A positive tenant id spares the lookup and is stored as given; zero and negative values are
    // resolved from corpId.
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
    // Positions count from 1 in the order of the column list: 2 is severity, 23 created_at. A new
    // column needs its name, its placeholder and its bind at the same position, and the later
    // numbers move up.
    insert.bind(2, severity);
    insert.bind(3, corpId);
    insert.bind(4, tenantId);
    insert.bind(5, nodeId);
    // Negative ids end up as NULL just like 0.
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
    // An event without details stores "{}", not NULL.
    insert.bind(22, QString::fromUtf8(QJsonDocument(event.details).toJson(QJsonDocument::Compact)));
    insert.bind(23, QDateTime::currentSecsSinceEpoch());
    // next() is what runs the statement. An INSERT yields no row, so success is a false next()
    // with no failure recorded; a row coming back is treated as an error as well.
    if (insert.next() || insert.failed())
        return fail(QStringLiteral("audit_insert_failed:%1").arg(insert.lastError().text()));
    return true;
}

// The id pointer must not be null, and it is written only on success. The aggregate yields one row
// even for an empty table, where COALESCE turns the NULL maximum into 0, so a missing row means a
// failed read.
bool auditCommittedWatermark(const QSqlDatabase& db, qint64* id, QString* err)
{
    VyrnStatement st(db, QStringLiteral("SELECT COALESCE(MAX(id), 0) FROM audit_event"));
    QSqlQuery& q = st.query();
    if (!st.isPrepared() || !q.exec() || !q.next()) {
        setErr(err, QStringLiteral("audit_watermark_read_failed:%1").arg(q.lastError().text()));
        return false;
    }
    *id = q.value(0).toLongLong();
    return true;
}

namespace
{

// Never destroyed: pool threads may still be writing while the process exits.
VyrnWriteGroup& auditWriteGroup()
{
    // Initialised once, also when several threads arrive together. They must all get the same
    // group, or their events could not share a commit.
    static VyrnWriteGroup* group = new VyrnWriteGroup(VyrnWriteGroup::runInOneTransaction);
    return *group;
}

}  // namespace

bool writeAuditEventShared(const VyrnConfig& config, const QSqlDatabase& db, const AuditEvent& event, QString* err)
{
    // The work writes on the connection the group hands in, not on db, so that the row belongs to
    // the group's transaction. config and event are captured by reference and must stay alive
    // until submit returns.
    return auditWriteGroup().submit(
        db,
        [&config, &event](QSqlDatabase connection, QString* e) {
            return VyrnAuditService(config, connection).writeEvent(event, e);
        },
        err);
}

bool writeAuditEventSyncedLater(const VyrnConfig& config, const QSqlDatabase& db, const AuditEvent& event, QString* err)
{
    // The same work as in writeAuditEventShared; the choice of group alone decides when the commit
    // reaches the disk.
    return vyrnSyncedLaterWriteGroup().submit(
        db,
        [&config, &event](QSqlDatabase connection, QString* e) {
            return VyrnAuditService(config, connection).writeEvent(event, e);
        },
        err);
}

// Each call pays for opening a connection and then waits for the durable commit of the shared
// writer. The caller gets no result and can't tell whether the row exists.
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


QString likeContainsPattern(const QString& text)
{
    QString escaped = text;
    // The backslash must go first, or it would double the escapes added for the wildcards: "%"
    // would become "\%" and then "\\%", an escaped backslash followed by a live wildcard. In this
    // order "a_b%" gives "%a\_b\%%".
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    escaped.replace(QLatin1Char('%'), QStringLiteral("\\%"));
    escaped.replace(QLatin1Char('_'), QStringLiteral("\\_"));
    return QLatin1Char('%') + escaped + QLatin1Char('%');
}

// The 0 for empty or unreadable text doubles as "no bound" in appendAuditSearchWhere, so such a
// time widens the search instead of failing it.
qint64 parseAuditTime(const QString& input)
{
    const QString text = input.trimmed();
    if (text.isEmpty())
        return 0;
    // A format has to match the whole text, so "2024-03-05 10:00" fails the first and is taken by
    // the second. "2024-03-05T10:00:00Z" fails all four because of its last letter and goes on to
    // the ISO parser, which honours the offset.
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
    // The inner call only supplies the default of the outer one, so "task" counts when "taskId"
    // gives no value of its own; file and keyword work alike.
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
    // Leaves the target at the time parsed from "begin" or "end" when the key is absent or its
    // value unusable. An accepted 0 does replace it and thereby opens that side of the range.
    auto override = [&body](const char* key, qint64* target) {
        const QJsonValue v = body.value(QLatin1String(key));
        if (v.isString()) {
            bool ok = false;
            const qint64 n = v.toString().toLongLong(&ok, 10);
            if (ok)
                *target = n;
        } else if (v.isDouble()) {
            // Truncation comes first, so 12.9 becomes 12 and -0.5 counts as 0. The upper limit is
            // 2^63, one above the largest qint64, hence the strict comparison; converting a double
            // outside the range would be undefined.
            const double d = std::trunc(v.toDouble());
            if (d >= 0 && d < 9223372036854775808.0)
                *target = qint64(d);
        }
    };
    override("beginAt", &f.beginAt);
    override("endAt", &f.endAt);
    return f;
}

// The two times are written as text because a JSON number is a double and loses exactness above
// 2^53; parseAuditTimeRange reads this text form back.
QJsonObject auditSearchFilterJson(const VyrnAuditSearchFilter& f)
{
    return QJsonObject{{QStringLiteral("eventType"), f.eventType}, {QStringLiteral("severity"), f.severity},
                       {QStringLiteral("username"), f.username},   {QStringLiteral("taskId"), f.taskId},
                       {QStringLiteral("fileId"), f.fileId},       {QStringLiteral("hash"), f.hash},
                       {QStringLiteral("kw"), f.keyword},          {QStringLiteral("begin"), f.begin},
                       {QStringLiteral("end"), f.end},             {QStringLiteral("beginAt"), QString::number(f.beginAt)},
                       {QStringLiteral("endAt"), QString::number(f.endAt)}};
}

// Replaces the contents of *where and *binds rather than adding to them. Each condition is pushed
// together with its values, which keeps the placeholders and the binds in the same order; a new
// condition must do likewise.
void appendAuditSearchWhere(qint64 tenantId, const VyrnAuditSearchFilter& f, qint64 cursorId, QString* where,
                            QVariantList* binds)
{
    QStringList conditions;
    QVariantList values;
    conditions << QStringLiteral("tenant_id=?");
    values << tenantId;
    conditions << QStringLiteral("event_category='system'");
    // A negative cursor means none. 0 is a real cursor, the watermark of an empty table, and
    // admits no row with a positive id.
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
    // Each keyword test folds ASCII case on both engines, with '\' as the escape of the pattern.
    const auto like = [](const QString& expression) { return QStringLiteral("{ilike(%1, ?, '\\')}").arg(expression); };
    // The {ilike(...)} form is not SQL itself and has to be expanded before the clause reaches the
    // engine. A NULL column needs no COALESCE here, because a NULL result inside the AND chain
    // simply rejects the row.
    for (const auto& [column, value] : {std::pair{"username", &f.username}, std::pair{"task_id", &f.taskId},
                                        std::pair{"file_id", &f.fileId}}) {
        if (!value->isEmpty()) {
            conditions << like(QLatin1String(column));
            values << likeContainsPattern(*value);
        }
    }
    // Two placeholders stand in this condition, so the pattern is bound twice.
    if (!f.hash.isEmpty()) {
        const QString pattern = likeContainsPattern(f.hash);
        conditions << QLatin1Char('(') + like(QStringLiteral("file_id")) + QStringLiteral(" OR ") +
                          like(QStringLiteral("COALESCE(details_json,'')")) + QLatin1Char(')');
        values << pattern << pattern;
    }
    // One keyword is tested against fifteen columns, each with its own placeholder and its own
    // copy of the pattern.
    if (!f.keyword.isEmpty()) {
        const QString pattern = likeContainsPattern(f.keyword);
        QStringList ors;
        for (const char* column : {"event_type", "severity", "corp_id", "node_id"}) {
            ors << like(QLatin1String(column));
            values << pattern;
        }
        for (const char* column : {"username", "source_ip", "task_id", "file_id", "src_node", "dst_node",
                                   "src_address", "dst_address", "status", "error_code", "details_json"}) {
            ors << like(QStringLiteral("COALESCE(%1,'')").arg(QLatin1String(column)));
            values << pattern;
        }
        // Without the parentheses AND would bind tighter than OR, and a row of another tenant
        // could match through a single keyword test.
        conditions << QLatin1Char('(') + ors.join(QStringLiteral(" OR ")) + QLatin1Char(')');
    }
    // Both bounds are inclusive; a begin later than the end gives an empty result, not an error.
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
