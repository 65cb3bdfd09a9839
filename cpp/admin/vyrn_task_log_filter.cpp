/*
 * Turns the search fields of a task-log request into SQL conditions with positional bind values,
 * and carries the filter through JSON and back. The text constructor trims the fields, parses both
 * times and flags a hash text that cannot be normalized; the JSON constructor runs through it and
 * then lets stored results replace the parsed ones. buildTaskLogWhere starts from the tenant
 * condition and adds one more per filled field. Conditions and binds have to grow in step, because
 * a placeholder finds its value by position alone.
 */
#include "admin/vyrn_task_log_filter.h"

#include "audit/vyrn_audit.h"
#include "upload/vyrn_upload_hash.h"

#include <QStringList>

#include <cmath>

namespace {

// A file of the task carries the hash, client-side or server-side.
const QString kFileHashExists = QStringLiteral(
    "EXISTS (SELECT 1 FROM task_file tf WHERE tf.task_pk=t.id AND (LOWER(tf.sha256_client)=? OR "
    "LOWER(COALESCE(tf.sha256_server, ''))=?))");

}  // namespace

VyrnTaskLogFilter::VyrnTaskLogFilter(const QString& kwIn, const QString& hashIn, const QString& beginIn,
                                     const QString& endIn, const QString& jobIdIn)
    : kw(kwIn.trimmed()), hash(hashIn.trimmed()), jobId(jobIdIn.trimmed()), begin(beginIn.trimmed()),
      end(endIn.trimmed())
{
    beginAt = parseTaskLogTime(begin);
    endAt = parseTaskLogTime(end);
    // An empty hash just means no hash condition. Text that normalizes to nothing must match no
    // task; dropping it instead would list tasks the hash never selected.
    impossible = !hash.isEmpty() && normalizeSha256Hex(hash).isEmpty();
}

VyrnTaskLogFilter::VyrnTaskLogFilter(const QJsonObject& json)
    : VyrnTaskLogFilter(json.value(QStringLiteral("kw")).toString(), json.value(QStringLiteral("hash")).toString(),
                        json.value(QStringLiteral("begin")).toString(), json.value(QStringLiteral("end")).toString(),
                        json.value(QStringLiteral("jobId")).toString())
{
    // The stored absolute times win over a re-parse in another time zone.
    if (json.contains(QStringLiteral("beginAt")))
        beginAt = taskLogJsonInt64(json, QStringLiteral("beginAt"));
    if (json.contains(QStringLiteral("endAt")))
        endAt = taskLogJsonInt64(json, QStringLiteral("endAt"));
    // Without the key, the value that the delegated constructor derived from the hash text stays.
    if (json.contains(QStringLiteral("impossible")))
        impossible = json.value(QStringLiteral("impossible")).toBool(false);
}

QJsonObject taskLogFilterJson(const VyrnTaskLogFilter& filter)
{
    QJsonObject json;
    json.insert(QStringLiteral("kw"), filter.kw);
    json.insert(QStringLiteral("hash"), filter.hash);
    json.insert(QStringLiteral("jobId"), filter.jobId);
    json.insert(QStringLiteral("begin"), filter.begin);
    json.insert(QStringLiteral("end"), filter.end);
    // Written as decimal text because a JSON double holds integers exactly only up to 2^53;
    // taskLogJsonInt64 reads both forms.
    json.insert(QStringLiteral("beginAt"), QString::number(filter.beginAt));
    json.insert(QStringLiteral("endAt"), QString::number(filter.endAt));
    json.insert(QStringLiteral("impossible"), filter.impossible);
    return json;
}

qint64 parseTaskLogTime(const QString& text)
{
    // The audit search reads its times the same way.
    return parseAuditTime(text);
}

qint64 taskLogJsonInt64(const QJsonObject& json, const QString& key)
{
    const QJsonValue v = json.value(key);
    if (v.isDouble()) {
        const double d = std::trunc(v.toDouble());
        // 9223372036854775808.0 is 2^63, the first double above the qint64 range, while -2^63
        // still fits. A cast from outside the range would be undefined, so it yields 0; 12.9
        // becomes 12 and -12.9 becomes -12.
        if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
            return 0;
        return qint64(d);
    }
    if (v.isString()) {
        bool ok = false;
        const qint64 n = v.toString().trimmed().toLongLong(&ok, 10);
        return ok ? n : 0;
    }
    return 0;
}

void buildTaskLogWhere(qint64 tenantId, const VyrnTaskLogFilter& filter, QString* whereOut, QVariantList* bindsOut)
{
    QStringList conditions;
    QVariantList binds;
    conditions << QStringLiteral("t.tenant_id=?");
    binds << tenantId;
    if (filter.impossible)
        conditions << QStringLiteral("1=0");
    if (!filter.hash.isEmpty() && !filter.impossible) {
        const QString normalized = normalizeSha256Hex(filter.hash);
        conditions << kFileHashExists;
        binds << normalized << normalized;
    }
    if (!filter.jobId.isEmpty()) {
        // The CASE reads jobId only from details that are valid JSON. Other rows give NULL, which
        // equals no job id.
        conditions << QStringLiteral(
            "EXISTS (SELECT 1 FROM audit_event ae WHERE ae.tenant_id=t.tenant_id AND ae.task_id=t.task_id AND "
            "{glob(ae.event_type, 'object_storage.delivery_*')} AND CASE WHEN {json_valid(ae.details_json)} "
            "THEN {json_field(ae.details_json, 'jobId')} END=?)");
        binds << filter.jobId;
    }
    if (!filter.kw.isEmpty()) {
        QString escaped = filter.kw;
        // The backslash goes first; escaped last, it would double the backslashes just put before
        // % and _. The keyword 50%_a becomes 50\%\_a.
        escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
        escaped.replace(QLatin1Char('%'), QLatin1String("\\%"));
        escaped.replace(QLatin1Char('_'), QLatin1String("\\_"));
        const QString pattern = QLatin1Char('%') + escaped + QLatin1Char('%');
        static const char* const kColumns[] = {
            "t.subject",
            "t.task_id",
            "t.display_no",
            "t.src_user",
            "t.dst_user",
            "COALESCE(t.src_node, '')",
            "COALESCE(t.dst_node, '')",
            "COALESCE(t.dst_address, '')",
            "t.src_user || '@' || t.src_node",
            "t.dst_user || '@' || COALESCE(t.dst_node, '')",
        };
        QStringList alternatives;
        for (const char* column : kColumns)
            alternatives << QStringLiteral("{ilike(%1, ?, '\\')}").arg(QLatin1String(column));
        alternatives << QStringLiteral(
            "EXISTS (SELECT 1 FROM task_file tf WHERE tf.task_pk=t.id AND {ilike(tf.name, ?, '\\')})");
        // Ten columns plus the file name make eleven placeholders, so this count must change
        // together with kColumns. The hash binds below come after them, as their alternative does.
        for (int i = 0; i < 11; ++i)
            binds << pattern;
        const QString normalizedKeyword = normalizeSha256Hex(filter.kw);
        if (!normalizedKeyword.isEmpty()) {
            alternatives << kFileHashExists;
            binds << normalizedKeyword << normalizedKeyword;
        }
        // The parentheses are needed because AND binds tighter than OR: without them the tenant
        // condition would not cover the later alternatives.
        conditions << QLatin1Char('(') + alternatives.join(QStringLiteral(" OR ")) + QLatin1Char(')');
    }
    // Both ends of the window are inclusive, and a time of 0 or less leaves its side open.
    if (filter.beginAt > 0) {
        conditions << QStringLiteral("t.created_at>=?");
        binds << filter.beginAt;
    }
    if (filter.endAt > 0) {
        conditions << QStringLiteral("t.created_at<=?");
        binds << filter.endAt;
    }
    if (whereOut)
        *whereOut = conditions.join(QStringLiteral(" AND "));
    if (bindsOut)
        *bindsOut = binds;
}
