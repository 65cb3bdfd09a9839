/*
 * Creates, reports, retries and cancels the delivery of a task's files to object storage, with the
 * state held in object_delivery_job and object_delivery_file. createObjectStorageDelivery checks
 * the task's frozen recipient snapshot, then queues one job and a file row per task file. Read,
 * retry and cancel requests first pass findDelivery, which settles tenant, delivery and
 * permission; retry and cancel then change rows in a transaction and answer with a fresh read.
 * Nothing here uploads: these calls leave queued rows or a cancel request behind. The times bound
 * to the job and file rows come from objectStorageNow, which tests can replace.
 */
#include "objstore/vyrn_object_storage_delivery.h"

#include "audit/vyrn_audit.h"
#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_sql_forms.h"
#include "objstore/vyrn_object_storage.h"
#include "org/vyrn_permission.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QSqlError>
#include <QSqlQuery>

#include <atomic>
#include <cmath>
#include <memory>
#include <optional>

namespace
{

// Guards g_clock, which objectStorageNow reads and setObjectStorageClockForTesting replaces.
QMutex g_clockMutex;
// An empty function means the system clock.
std::function<qint64()> g_clock;
// Counts the statements deliveryStatusForTask starts, so tests can check that their number does
// not grow with the number of files.
std::atomic<qint64> g_statusStatements{0};

// The driver's own text of the query's error, without the busy classification of dbText.
QString driverText(const QSqlQuery& q)
{
    return q.lastError().text();
}

QString compact(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Empty text is stored as SQL NULL, so a column has one form for "none". The null keeps its string
// type for the driver's binding.
QVariant textOrNull(const QString& text)
{
    return text.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(text);
}

QVariant nullInt()
{
    return QVariant(QMetaType(QMetaType::LongLong));
}

// The result is dropped on purpose: the callers already hold the error they report, and a failed
// rollback must not replace it.
void rollback(QSqlDatabase& db)
{
    db.rollback();
}

// 5 MiB and 64 MiB. checkDeliverySnapshot accepts both bounds themselves and refuses anything
// outside them.
constexpr qint64 kMinPartBytes = 5242880;
constexpr qint64 kMaxPartBytes = 67108864;

}  // namespace

qint64 objectStorageNow()
{
    {
        QMutexLocker lock(&g_clockMutex);
        // The replacement clock runs with the mutex held, so it cannot be swapped during the call.
        // It must not call objectStorageNow or the setter itself: QMutex is not recursive and the
        // thread would wait for itself.
        if (g_clock)
            return g_clock();
    }
    return QDateTime::currentSecsSinceEpoch();
}

// Passing an empty function brings the system clock back. The setting is process-wide, so a test
// that sets a clock has to clear it before others run.
void setObjectStorageClockForTesting(std::function<qint64()> clock)
{
    QMutexLocker lock(&g_clockMutex);
    g_clock = std::move(clock);
}

// The total since process start, with no reset; a test compares the readings before and after a
// call. A status read adds two when the job exists and one when it does not.
qint64 objectStorageStatusStatementsForTesting()
{
    return g_statusStatements.load();
}

// Reads a whole number of at least 1. An absent key gives the default, while a present but
// unusable value fails instead of falling back: with default 10, {} gives 10, {"n":5} gives 5, and
// 0, 1.5, "5" or null fail. On failure out is left as it was.
bool jsonPositiveInt64OrDefault(const QJsonObject& object, const QString& key, qint64 defaultValue, qint64* out)
{
    // The default is checked before the object, so an unusable configured default fails even when
    // the key holds a good value.
    if (defaultValue < 1)
        return false;
    if (!object.contains(key)) {
        if (out)
            *out = defaultValue;
        return true;
    }
    const QJsonValue v = object.value(key);
    if (!v.isDouble())
        return false;
    const double d = v.toDouble();
    // 2^63 is the first value that no longer fits.
    if (!(d > 0) || std::trunc(d) != d || d >= 9223372036854775808.0)
        return false;
    if (out)
        *out = static_cast<qint64>(d);
    return true;
}

namespace
{

// The first n UTF-16 units, one fewer when the last kept unit would be the first half of a pair.
QString leftUnits(const QString& text, qsizetype n)
{
    // Sizes are UTF-16 units, not bytes or visible characters. Cutting between the halves of a
    // surrogate pair would leave a lone half that has no valid UTF-8 form, hence the step back by
    // one unit.
    if (text.size() <= n)
        return text;
    if (n > 0 && text.at(n - 1).isHighSurrogate())
        --n;
    return text.left(n);
}

}  // namespace

// Reduces a client's file name to one path segment that can stand at the end of an object key. The
// steps depend on their order: directories go first, then normalising, replacing and trimming, and
// the length is judged on the result. The outcome is not empty, so the key keeps its last segment.
QString safeObjectStorageFileName(const QString& name)
{
    QString s = name;
    // Both separators count whatever platform this runs on, as the name may come from another one:
    // "C:\docs\a.txt" and "/tmp/a.txt" both give "a.txt". A drive prefix matters only when there
    // is no separator, as in "C:a.txt".
    const qsizetype slash = std::max(s.lastIndexOf(u'/'), s.lastIndexOf(u'\\'));
    if (slash >= 0)
        s = s.mid(slash + 1);
    else if (s.size() >= 2 && s.at(1) == u':')
        s = s.mid(2);
    // Composed and decomposed spellings of a name become the same text, and so the same key. It
    // also changes the byte count tested below: "e" with a combining acute takes 3 bytes in UTF-8,
    // the composed letter 2.
    s = s.normalized(QString::NormalizationForm_C);
    // Control characters are replaced before trimming, so a leading tab becomes "_" and stays,
    // while plain spaces at the ends are removed afterwards.
    for (QChar& c : s) {
        const ushort u = c.unicode();
        if (u < 32 || u == 127 || u == u'/' || u == u'\\')
            c = u'_';
    }
    s = s.trimmed();
    // An empty segment or a dot segment would change the shape of the key, so a name such as
    // "docs/" or ".." becomes "file".
    if (s.isEmpty() || s == QLatin1String(".") || s == QLatin1String(".."))
        return QStringLiteral("file");
    // This limit counts UTF-8 bytes, whereas the cut below counts UTF-16 units.
    if (s.toUtf8().size() <= 240)
        return s;
    // The suffix is what follows the last dot. It is empty when there is no dot or the name ends
    // in one, and then nothing is appended after the cut.
    const qsizetype dot = s.lastIndexOf(u'.');
    const QString suffix = dot >= 0 ? s.mid(dot + 1) : QString();
    // A name of 250 letters "a" plus ".txt" has 254 bytes, so it is cut to 180 letters and gets
    // ".txt" back, 184 units in all. The suffix is itself held to 32 units, since the text after
    // the last dot can be as long as the name.
    QString cut = leftUnits(s, 180);
    // A cut that still ends in the suffix is left alone, otherwise the extension would appear
    // twice.
    if (!suffix.isEmpty() && !cut.endsWith(QLatin1Char('.') + suffix))
        cut += QLatin1Char('.') + leftUnits(suffix, 32);
    return cut;
}

// The task and file ids keep files of the same name apart. Prefix "exports", task "T1", file "F2"
// and name "C:\x\a.pdf" give "exports/T1/F2/a.pdf"; a blank prefix is left out, so the key does
// not begin with a slash.
QString objectStorageObjectKey(const QString& prefix, const QString& taskId, const QString& fileId,
                               const QString& fileName)
{
    QStringList parts;
    const QString p = prefix.trimmed();
    if (!p.isEmpty())
        parts << p;
    parts << taskId << fileId << safeObjectStorageFileName(fileName);
    return parts.join(u'/');
}

// The answer has three forms: false means the lookup failed, true with a refusal code means the
// export is not allowed, and true without one means it may go on. A caller therefore has to pass
// refusal and read it, as the return value alone does not tell the last two apart. On a refusal
// policy stays at its default values.
bool checkObjectStorageExportPolicy(QSqlDatabase db, qint64 tenantId, const QString& taskId, const QString& fileId,
                                    ObjectStorageExportPolicy* policy, QString* refusal, QString* err)
{
    if (policy)
        *policy = ObjectStorageExportPolicy();
    if (refusal)
        refusal->clear();
    QSqlQuery q(db);
    // One row decides. A row naming this file goes before a row for the whole task (file_id NULL
    // or empty), whatever their ages; within the same kind the latest updated_at wins, then the
    // highest id. A file row that refuses is not overruled by a task row that would allow.
    q.prepare(QStringLiteral(
        "SELECT corp_id, policy_id, permission_mode, extract_code_hash, valid_from, valid_until, revoked_at, "
        "COALESCE(approval_status, 'approved'), extract_count_limit FROM file_outbound_policy "
        "WHERE tenant_id = ? AND task_id = ? AND (file_id = ? OR file_id IS NULL OR file_id = '') "
        "ORDER BY CASE WHEN file_id = ? THEN 0 ELSE 1 END, updated_at DESC, id DESC LIMIT 1"));
    q.addBindValue(tenantId);
    q.addBindValue(taskId);
    q.addBindValue(fileId);
    q.addBindValue(fileId);
    if (!q.exec())
        return fail(err, QStringLiteral("object_storage_export_policy_lookup_failed:%1").arg(driverText(q)));
    // A task without a matching policy row is not refused; policy then holds its default values.
    if (!q.next())
        return true;
    const qint64 now = std::max<qint64>(objectStorageNow(), 0);
    // A missing start counts as 0 and so lies in the past. A missing end reads as 0, which the
    // check below takes as no end. Both ends are inclusive: with valid_until 1000 the policy holds
    // at 1000 and has expired at 1001.
    const qint64 validFrom = q.value(4).isNull() ? 0 : q.value(4).toLongLong();
    const qint64 validUntil = q.value(5).toLongLong();
    QString code;
    // The first matching reason is the one reported, so a revoked policy that has also expired is
    // "not_approved". A NULL approval_status was turned into "approved" by the query.
    if (!q.value(6).isNull() || q.value(7).toString() != QLatin1String("approved"))
        code = QStringLiteral("object_storage_export_policy_not_approved");
    else if (now < validFrom || (validUntil > 0 && validUntil < now))
        code = QStringLiteral("object_storage_export_policy_expired");
    else if (q.value(2).toString() != QLatin1String("download"))
        code = QStringLiteral("object_storage_plain_export_forbidden");
    else if (!q.value(3).toByteArray().isEmpty())
        code = QStringLiteral("object_storage_export_code_not_supported");
    if (!code.isEmpty()) {
        if (refusal)
            *refusal = code;
        return true;
    }
    if (policy) {
        policy->corpId = q.value(0).toString();
        policy->policyId = q.value(1).toString();
        policy->extractCountLimit = q.value(8).toInt();
    }
    return true;
}

// Writes one event row by INSERT ... SELECT from the task, so tenant and task id come from the
// task row and not from the caller. It uses the caller's connection and commits nothing, so the
// event shares the fate of the caller's transaction.
bool writeObjectDeliveryTaskEvent(QSqlDatabase db, qint64 taskPk, qint64 taskFilePk, const QString& eventType,
                                  const QString& toState, const QString& reasonCode, const QJsonObject& details,
                                  QString* err)
{
    QSqlQuery q(db);
    vyrnPrepare(q, QStringLiteral(
        "INSERT INTO task_event(task_pk, file_pk, tenant_id, task_id, file_id, actor_type, event_type, from_state, "
        "to_state, reason_code, details_json, created_at) "
        "SELECT t.id, ?, t.tenant_id, t.task_id, (SELECT f.file_id FROM task_file f WHERE f.id = ?), 'system', ?, "
        "NULL, ?, ?, ?, {now} FROM task t WHERE t.id = ?"));
    // The file's key is bound twice, once for file_pk and once for the subselect that finds
    // file_id. A value of 0 or less marks an event of the whole task: both are NULL, the subselect
    // finds no row and file_id is NULL too.
    q.addBindValue(taskFilePk > 0 ? QVariant(taskFilePk) : nullInt());
    q.addBindValue(taskFilePk > 0 ? QVariant(taskFilePk) : nullInt());
    q.addBindValue(eventType);
    q.addBindValue(textOrNull(toState));
    q.addBindValue(textOrNull(reasonCode));
    q.addBindValue(compact(details));
    q.addBindValue(taskPk);
    if (!q.exec())
        return fail(err, QStringLiteral("object_storage_delivery_event_failed:%1").arg(driverText(q)));
    // The SELECT yields no row for an unknown task, and the INSERT then succeeds with nothing
    // written. The row count is what reveals this.
    if (q.numRowsAffected() != 1)
        return fail(err, QStringLiteral("object_storage_delivery_event_task_missing"));
    return true;
}

// Audits a delivery step under the task's creator, as there is no requesting user here. The
// username falls back to the task's src_user when the creator has no account row. A non-empty
// errorCode raises the severity from info to warning.
bool VyrnObjectStorageService::writeObjectDeliveryAudit(QSqlDatabase connection, qint64 taskPk, const QString& jobId,
                                                        const QString& recipientId, const QString& action,
                                                        const QString& status, const QString& errorCode,
                                                        QJsonObject details, QString* err)
{
    QSqlQuery q(connection);
    q.prepare(QStringLiteral("SELECT t.corp_id, t.tenant_id, t.task_id, t.creator_user_id, "
                             "COALESCE(u.username, t.src_user), t.src_node FROM task t "
                             "LEFT JOIN app_user u ON u.id = t.creator_user_id WHERE t.id = ?"));
    q.addBindValue(taskPk);
    if (!q.exec())
        return fail(err, QStringLiteral("object_storage_delivery_audit_task_failed:%1").arg(driverText(q)));
    if (!q.next())
        return fail(err, QStringLiteral("object_storage_delivery_audit_task_missing"));
    AuditEvent event;
    event.eventType = action;
    event.actionKey = action;
    event.eventCategory = QStringLiteral("transfer");
    event.severity = errorCode.isEmpty() ? QStringLiteral("info") : QStringLiteral("warning");
    event.sensitivityLevel = QStringLiteral("sensitive");
    event.targetFingerprint =
        QString::fromLatin1(QCryptographicHash::hash(recipientId.toUtf8(), QCryptographicHash::Sha256).toHex());
    event.corpId = q.value(0).toString();
    event.tenantId = q.value(1).toLongLong();
    event.taskId = q.value(2).toString();
    event.userId = q.value(3).toLongLong();
    event.username = q.value(4).toString();
    event.srcNode = q.value(5).toString();
    event.nodeId = config.nodeId;
    event.dstNode = config.nodeId;
    event.status = status;
    event.errorCode = errorCode;
    // Inserted after the caller's details, so these two values replace entries of the same name.
    details.insert(QStringLiteral("jobId"), jobId);
    details.insert(QStringLiteral("recipientId"), recipientId);
    event.details = details;
    // The values are copied out by now; the read is ended before the audit service uses the same
    // connection.
    q.finish();
    return VyrnAuditService(config, connection).writeEvent(event, err);
}

namespace
{

// The task a delivery is created for, with its frozen target as the task row holds it.
struct DeliveryTarget {
    // Filled by readDeliveryTask, except snapshot and partSize, which stay empty and 0 until
    // checkDeliverySnapshot has passed. The insert functions rely on both.
    QString taskId;
    QString corpId;
    qint64 tenantId = 0;
    QString dstType;
    QString recipientId;
    qint64 recipientVersion = 0;
    // Kept exactly as stored, because the job row receives this text and existingDeliveryJob
    // compares against it character for character.
    QString snapshotText;
    QString approval;
    QString status;
    bool notCancelled = false;
    QJsonObject snapshot;  // parsed from snapshotText by checkDeliverySnapshot
    qint64 partSize = 0;
};

// NULL columns become empty texts or 0, so the later checks treat a missing value like an invalid
// one. Nothing is judged here beyond the existence of the row.
bool readDeliveryTask(const QSqlDatabase& db, qint64 taskPk, DeliveryTarget* target, QString* err)
{
    QSqlQuery task(db);
    task.prepare(QStringLiteral(
        "SELECT task_id, corp_id, tenant_id, COALESCE(dst_type, ''), COALESCE(object_storage_recipient_id, ''), "
        "COALESCE(object_storage_recipient_version, 0), COALESCE(object_storage_recipient_snapshot_json, ''), "
        "COALESCE(approval_status, ''), status, cancelled_at IS NULL FROM task WHERE id = ?"));
    task.addBindValue(taskPk);
    if (!task.exec())
        return fail(err, QStringLiteral("object_storage_delivery_task_lookup_failed:%1").arg(driverText(task)));
    if (!task.next())
        return fail(err, QStringLiteral("object_storage_delivery_task_missing"));
    target->taskId = task.value(0).toString();
    target->corpId = task.value(1).toString();
    target->tenantId = task.value(2).toLongLong();
    target->dstType = task.value(3).toString();
    target->recipientId = task.value(4).toString();
    target->recipientVersion = task.value(5).toLongLong();
    target->snapshotText = task.value(6).toString();
    target->approval = task.value(7).toString();
    target->status = task.value(8).toString();
    target->notCancelled = task.value(9).toLongLong() != 0;
    return true;
}

// The frozen target must be this node's snapshot of the recipient version the task names, with part sizes the
// store accepts.
bool checkDeliverySnapshot(const VyrnConfig& config, DeliveryTarget* target, QString* err)
{
    // One code covers every mismatch, from broken JSON to a part size out of range. Besides
    // checking, the function fills target->snapshot and target->partSize.
    const QString conflict = QStringLiteral("object_storage_delivery_snapshot_conflict");
    if (target->dstType != QLatin1String("object_storage") || target->recipientId.isEmpty() ||
        target->recipientVersion < 1 || target->snapshotText.isEmpty())
        return fail(err, conflict);
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(target->snapshotText.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return fail(err, conflict);
    target->snapshot = doc.object();
    const QJsonObject& snapshot = target->snapshot;
    const QJsonValue versionValue = snapshot.value(QStringLiteral("configVersion"));
    // A version that is not a whole number becomes 0. As recipientVersion is at least 1 at this
    // point, 0 cannot match and the snapshot is refused.
    const qint64 snapshotVersion = versionValue.isDouble() ? versionValue.toInteger() : 0;
    if (snapshot.value(QStringLiteral("recipientId")).toString() != target->recipientId ||
        snapshotVersion != target->recipientVersion ||
        snapshot.value(QStringLiteral("nodeId")).toString() != config.nodeId)
        return fail(err, conflict);
    // The threshold is read just to refuse a snapshot with an unusable value; the number itself is
    // not kept. The part size is stored with each file, so later changes to the configuration do
    // not alter it. A part size of 8388608 passes, 1048576 is below the minimum and is refused.
    qint64 threshold = 0;
    if (!jsonPositiveInt64OrDefault(snapshot, QStringLiteral("multipartThresholdBytes"),
                                    config.objectStorageRecipients.multipartThresholdBytes, &threshold) ||
        !jsonPositiveInt64OrDefault(snapshot, QStringLiteral("multipartPartBytes"),
                                    config.objectStorageRecipients.multipartPartBytes, &target->partSize) ||
        target->partSize < kMinPartBytes || target->partSize > kMaxPartBytes || target->tenantId < 1 ||
        target->corpId.isEmpty())
        return fail(err, conflict);
    return true;
}

// The recipient row as it is now (enabled or not, whatever its version).
bool readRecipientPk(const QSqlDatabase& db, const VyrnConfig& config, const DeliveryTarget& target,
                     qint64* recipientPk, QString* err)
{
    // The tenant and node are part of the search, so a recipient of the same id on another node is
    // not found.
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT id FROM object_storage_recipient WHERE tenant_id = ? AND node_id = ? AND "
                             "recipient_id = ? LIMIT 1"));
    q.addBindValue(target.tenantId);
    q.addBindValue(config.nodeId);
    q.addBindValue(target.recipientId);
    if (!q.exec())
        return fail(err, QStringLiteral("object_storage_delivery_recipient_lookup_failed:%1").arg(driverText(q)));
    if (!q.next())
        return fail(err, QStringLiteral("object_storage_recipient_not_found"));
    *recipientPk = q.value(0).toLongLong();
    return true;
}

// A job of this task already exists: the same target is a success, another one a conflict. Nothing without one.
std::optional<bool> existingDeliveryJob(const QSqlDatabase& db, qint64 taskPk, const DeliveryTarget& target,
                                        QString* err)
{
    // Callers must tell an empty optional from one holding false: empty means there is no job yet,
    // false means that the lookup failed or the job has another target, with err set.
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT recipient_id, recipient_version, target_snapshot_json "
                             "FROM object_delivery_job WHERE task_pk = ? LIMIT 1"));
    q.addBindValue(taskPk);
    if (!q.exec())
        return fail(err, QStringLiteral("object_storage_delivery_existing_lookup_failed:%1").arg(driverText(q)));
    if (!q.next())
        return std::nullopt;
    // The snapshot is compared as text, so the same JSON with other spacing or key order counts as
    // a different target.
    const bool same = q.value(0).toString() == target.recipientId &&
                      q.value(1).toLongLong() == target.recipientVersion &&
                      q.value(2).toString() == target.snapshotText;
    return same ? true : fail(err, QStringLiteral("object_storage_delivery_snapshot_conflict"));
}

// Adds the job as queued with no attempts made. The retry limit is copied from the configuration
// into the row, so a later change of the setting reaches this job only when deliveryRetry writes
// it anew.
bool insertDeliveryJob(const QSqlDatabase& db, const VyrnConfig& config, qint64 taskPk, const DeliveryTarget& target,
                       qint64 recipientPk, qint64 now, qint64* jobPk, QString* err)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral(
        "INSERT INTO object_delivery_job(job_id, corp_id, tenant_id, task_pk, recipient_pk, recipient_id, "
        "recipient_version, target_snapshot_json, status, attempt_count, max_attempts, created_at, updated_at) "
        "VALUES(?,?,?,?,?,?,?,?,'queued',0,?,?,?) RETURNING id"));
    q.addBindValue(makeObjectStorageId("ODJ"));
    q.addBindValue(target.corpId);
    q.addBindValue(target.tenantId);
    q.addBindValue(taskPk);
    q.addBindValue(recipientPk);
    q.addBindValue(target.recipientId);
    q.addBindValue(target.recipientVersion);
    q.addBindValue(target.snapshotText);
    q.addBindValue(config.objectStorageRecipients.maxRetryCount);
    q.addBindValue(now);
    q.addBindValue(now);
    if (!q.exec())
        return fail(err, QStringLiteral("object_storage_delivery_job_insert_failed:%1").arg(driverText(q)));
    *jobPk = vyrnInsertReturningId(q);
    return true;
}

// One delivery file per task file, each with its object key under the target's prefix; a task without files, or
// a file without its identity, is refused.
bool insertDeliveryFiles(const QSqlDatabase& db, qint64 taskPk, const DeliveryTarget& target, qint64 jobPk,
                         qint64 now, QString* err)
{
    // Rows go in one by one, and a bad file stops the loop after earlier ones were inserted.
    // Undoing them is left to the caller's transaction.
    QSqlQuery files(db);
    files.prepare(QStringLiteral("SELECT id, file_id, name, size, COALESCE(sha256_server, sha256_client, ''), "
                                 "COALESCE(content_object_id, 0) FROM task_file WHERE task_pk = ? ORDER BY id"));
    files.addBindValue(taskPk);
    if (!files.exec())
        return fail(err, QStringLiteral("object_storage_delivery_file_lookup_failed:%1").arg(driverText(files)));
    const QString prefix = target.snapshot.value(QStringLiteral("prefix")).toString();
    QSqlQuery insert(db);
    // Prepared once and run for each file. Every round has to bind all eleven values in the order
    // of the placeholders, as addBindValue works by position.
    insert.prepare(QStringLiteral(
        "INSERT INTO object_delivery_file(delivery_job_id, file_pk, file_id, object_key, safe_file_name, "
        "content_object_id, expected_size, expected_sha256, status, part_size, created_at, updated_at) "
        "VALUES(?,?,?,?,?,?,?,?,'queued',?,?,?)"));
    int count = 0;
    while (files.next()) {
        ++count;
        const qint64 filePk = files.value(0).toLongLong();
        const QString fileId = files.value(1).toString();
        const QString name = files.value(2).toString();
        // An unknown size becomes -1 and is refused below, while 0 is a real size and an empty
        // file is accepted.
        const qint64 size = files.value(3).isNull() ? -1 : files.value(3).toLongLong();
        // The server's hash is preferred and the client's is used when that one is NULL. Trimming
        // and lower case give the stored hash one spelling.
        const QString sha = files.value(4).toString().trimmed().toLower();
        const qint64 contentObject = files.value(5).toLongLong();
        // The upload is to be compared with these values, so a file without a content object, a
        // size or a 64-character hash cannot be queued.
        if (filePk < 1 || fileId.isEmpty() || contentObject < 1 || size < 0 || sha.size() != 64)
            return fail(err, QStringLiteral("object_storage_delivery_file_identity_missing"));
        insert.addBindValue(jobPk);
        insert.addBindValue(filePk);
        insert.addBindValue(fileId);
        insert.addBindValue(objectStorageObjectKey(prefix, target.taskId, fileId, name));
        insert.addBindValue(safeObjectStorageFileName(name));
        insert.addBindValue(contentObject);
        insert.addBindValue(size);
        insert.addBindValue(sha);
        insert.addBindValue(target.partSize);
        insert.addBindValue(now);
        insert.addBindValue(now);
        if (!insert.exec())
            return fail(err, QStringLiteral("object_storage_delivery_file_insert_failed:%1").arg(driverText(insert)));
    }
    // Found out only after the job row was inserted; the error makes the caller drop that row as
    // well.
    if (count == 0)
        return fail(err, QStringLiteral("object_storage_delivery_files_missing"));
    return true;
}

}  // namespace

// Queues the delivery of an approved task. It can be repeated: a second call with the same target
// succeeds without inserting anything. It neither begins nor commits a transaction, so the caller
// has to run it inside one and roll back on false; otherwise a failed file insert could leave a
// job without all its files.
bool VyrnObjectStorageService::createObjectStorageDelivery(qint64 taskPk, QString* err)
{
    if (taskPk < 1)
        return fail(err, QStringLiteral("object_storage_delivery_target_invalid"));
    DeliveryTarget target;
    if (!readDeliveryTask(db, taskPk, &target, err) || !checkDeliverySnapshot(config, &target, err))
        return false;
    // Checked before the search for an existing job, so a repeated call for a task that has
    // meanwhile been cancelled or has status C or E is an error, not a success.
    if (!target.notCancelled || target.approval != QLatin1String("approved") || target.status == QLatin1String("C") ||
        target.status == QLatin1String("E"))
        return fail(err, QStringLiteral("object_storage_delivery_not_eligible"));
    // The recipient row must still exist even when the job was created earlier, as this lookup
    // also comes first.
    qint64 recipientPk = 0;
    if (!readRecipientPk(db, config, target, &recipientPk, err))
        return false;
    // The condition tests whether the optional holds a value, not what the value is. A held false
    // enters the branch as well and is returned as the failure.
    if (const std::optional<bool> existing = existingDeliveryJob(db, taskPk, target, err))
        return *existing;
    // Taken once, so the job and its files carry the same creation time.
    const qint64 now = objectStorageNow();
    qint64 jobPk = 0;
    return insertDeliveryJob(db, config, taskPk, target, recipientPk, now, &jobPk, err) &&
           insertDeliveryFiles(db, taskPk, target, jobPk, now, err);
}

// Builds the status object from one job query and one query for all files. An empty object means
// either no job or a failure, and only err separates them, so the caller should pass a err that is
// empty beforehand.
QJsonObject VyrnObjectStorageService::deliveryStatusForTask(qint64 tenantId, qint64 taskPk, QString* err)
{
    VyrnStatement jobStatement(
        db, QStringLiteral(
                "SELECT id, job_id, recipient_id, recipient_version, target_snapshot_json, status, attempt_count, "
                "max_attempts, next_retry_at, cancel_requested_at, error_code, created_at, updated_at, finished_at "
                "FROM object_delivery_job WHERE task_pk = ? AND tenant_id = ? LIMIT 1"));
    QSqlQuery& job = jobStatement.query();
    job.addBindValue(taskPk);
    job.addBindValue(tenantId);
    ++g_statusStatements;
    if (!job.exec()) {
        fail(err, QStringLiteral("object_storage_delivery_read_failed:%1").arg(driverText(job)));
        return {};
    }
    if (!job.next()) {
        job.finish();
        return {};
    }
    const qint64 jobPk = job.value(0).toLongLong();
    // A stored snapshot that is not a JSON object is tolerated: target is then empty and the
    // configured threshold applies.
    const QJsonDocument doc = QJsonDocument::fromJson(job.value(4).toString().toUtf8());
    qint64 threshold = config.objectStorageRecipients.multipartThresholdBytes;
    QJsonObject target;
    if (doc.isObject()) {
        const QJsonObject snapshot = doc.object();
        // The threshold frozen with the job takes precedence over the configured one, which serves
        // as the default. It is passed by value as the default and by address as the result, so
        // using the same variable is fine.
        if (!jsonPositiveInt64OrDefault(snapshot, QStringLiteral("multipartThresholdBytes"), threshold, &threshold)) {
            job.finish();
            fail(err, QStringLiteral("object_storage_delivery_snapshot_invalid"));
            return {};
        }
        // A fixed list decides what is shown. Any other snapshot key stays out of the answer until
        // it is added here. The values, "enabled" included, are those of the time the snapshot was
        // taken.
        for (const char* key :
             {"recipientId", "name", "bucket", "prefix", "targetSummary", "enabled", "configVersion", "nodeId"}) {
            const QString k = QString::fromLatin1(key);
            if (snapshot.contains(k))
                target.insert(k, snapshot.value(k));
        }
        target.insert(QStringLiteral("recipientType"), QStringLiteral("object_storage"));
    }
    // NULL times read as 0 and a NULL error code as empty text. finishedAt is different: it is
    // left out while the job has no end time.
    QJsonObject out{{QStringLiteral("jobId"), job.value(1).toString()},
                    {QStringLiteral("recipientId"), job.value(2).toString()},
                    {QStringLiteral("recipientVersion"), job.value(3).toLongLong()},
                    {QStringLiteral("target"), target},
                    {QStringLiteral("status"), job.value(5).toString()},
                    {QStringLiteral("attemptCount"), job.value(6).toLongLong()},
                    {QStringLiteral("maxAttempts"), job.value(7).toLongLong()},
                    {QStringLiteral("nextRetryAt"), job.value(8).toLongLong()},
                    {QStringLiteral("cancelRequested"), !job.value(9).isNull()},
                    {QStringLiteral("errorCode"), job.value(10).toString()},
                    {QStringLiteral("createdAt"), job.value(11).toLongLong()},
                    {QStringLiteral("updatedAt"), job.value(12).toLongLong()}};
    if (!job.value(13).isNull())
        out.insert(QStringLiteral("finishedAt"), job.value(13).toLongLong());
    // All job values have been copied by this point; after finish() the query no longer gives
    // them.
    job.finish();

    VyrnStatement filesStatement(
        db,
        QStringLiteral(
            "SELECT file_id, object_key, safe_file_name, expected_size, expected_sha256, status, uploaded_bytes, "
            "attempt_count, next_retry_at, remote_etag, remote_checksum_sha256, error_code, finished_at, upload_id, "
            "multipart_cleanup_pending FROM object_delivery_file WHERE delivery_job_id = ? ORDER BY id"));
    QSqlQuery& files = filesStatement.query();
    files.addBindValue(jobPk);
    ++g_statusStatements;
    if (!files.exec()) {
        fail(err, QStringLiteral("object_storage_delivery_files_read_failed:%1").arg(driverText(files)));
        return {};
    }
    QJsonArray list;
    while (files.next()) {
        const qint64 expected = files.value(3).toLongLong();
        const QString uploadId = files.value(13).toString();
        // multipart is worked out, not stored: an upload id proves it, and before one exists the
        // size predicts it. With a threshold of 10485760, a file of exactly that size is multipart
        // and one of 10485759 is not, unless it has an upload id.
        QJsonObject f{{QStringLiteral("fileId"), files.value(0).toString()},
                      {QStringLiteral("objectKey"), files.value(1).toString()},
                      {QStringLiteral("fileName"), files.value(2).toString()},
                      {QStringLiteral("expectedSize"), expected},
                      {QStringLiteral("sha256"), files.value(4).toString()},
                      {QStringLiteral("status"), files.value(5).toString()},
                      {QStringLiteral("uploadedBytes"), files.value(6).toLongLong()},
                      {QStringLiteral("attemptCount"), files.value(7).toLongLong()},
                      {QStringLiteral("nextRetryAt"), files.value(8).toLongLong()},
                      {QStringLiteral("remoteEtag"), files.value(9).toString()},
                      {QStringLiteral("remoteChecksumSha256"), files.value(10).toString()},
                      {QStringLiteral("errorCode"), files.value(11).toString()},
                      {QStringLiteral("multipart"), !uploadId.isEmpty() || expected >= threshold},
                      {QStringLiteral("multipartCleanupPending"), files.value(14).toLongLong() != 0}};
        if (!files.value(12).isNull())
            f.insert(QStringLiteral("finishedAt"), files.value(12).toLongLong());
        list.append(f);
    }
    files.finish();
    out.insert(QStringLiteral("files"), list);
    out.insert(QStringLiteral("fileCount"), list.size());
    return out;
}

// What retry and cancel need from findDelivery: the row keys for their updates and the public ids
// for the audit entry and the fresh read. corpId comes from the request's scope, not from the task
// row.
struct VyrnObjectStorageService::DeliveryLookup {
    qint64 taskPk = 0;
    qint64 jobPk = 0;
    QString taskId;
    QString jobId;
    QString recipientId;
    QString corpId;
};

namespace
{

// One indexed lookup of the delivery by one of its names; false with err/status when the statement fails.
bool lookupDelivery(QSqlDatabase db, const QString& sql, qint64 tenantId, const QString& id, bool* found,
                    qint64* taskPk, qint64* creator, QString* taskId, qint64* jobPk, QString* jobId, QString* err,
                    int* status)
{
    // The statement must select task key, creator, task id, job key and job id in this order, and
    // take the tenant before the name. Finding no row is not a failure: the result is true with
    // found false, and the other outputs are not touched.
    QSqlQuery q(db);
    q.prepare(sql);
    q.addBindValue(tenantId);
    q.addBindValue(id);
    if (!q.exec())
        return refuse(err, status, QStringLiteral("object_storage_delivery_lookup_failed:%1").arg(driverText(q)), 500);
    *found = q.next();
    if (*found) {
        *taskPk = q.value(0).toLongLong();
        *creator = q.value(1).toLongLong();
        *taskId = q.value(2).toString();
        *jobPk = q.value(3).toLongLong();
        *jobId = q.value(4).toString();
    }
    return true;
}

}  // namespace

// The common gate of read, retry and cancel. It resolves the tenant scope first, since both
// lookups are limited to that tenant, then finds the delivery, checks the permission and reads the
// status. out and statusObject are filled only when everything has passed.
bool VyrnObjectStorageService::findDelivery(const AuthUser& user, const QJsonObject& body, DeliveryLookup* out,
                                            QJsonObject* statusObject, QString* err, int* httpStatus)
{
    qint64 tenantId = 0;
    QString corpId;
    if (!requestTenantScope(user, body, &tenantId, &corpId, err, httpStatus))
        return false;
    const QString taskId = jsonStringValue(body, QStringLiteral("taskId"), QString()).trimmed();
    const QString jobId = jsonStringValue(body, QStringLiteral("jobId"), QString()).trimmed();
    if (taskId.isEmpty() && jobId.isEmpty())
        return refuse(err, httpStatus, QStringLiteral("object_storage_delivery_identity_missing"), 400);

    // Each given name is looked up on its own index; when both are given they must name the same delivery.
    bool found = false;
    qint64 taskPk = 0, creator = 0, jobPk = 0;
    QString foundTaskId, foundJobId;
    if (!taskId.isEmpty()) {
        if (!lookupDelivery(db,
                            QStringLiteral("SELECT t.id, t.creator_user_id, t.task_id, j.id, j.job_id FROM task t "
                                           "JOIN object_delivery_job j ON j.task_pk = t.id "
                                           "WHERE t.tenant_id = ? AND t.task_id = ? LIMIT 1"),
                            tenantId, taskId, &found, &taskPk, &creator, &foundTaskId, &jobPk, &foundJobId, err,
                            httpStatus))
            return false;
        if (!found)
            return refuse(err, httpStatus, QStringLiteral("object_storage_delivery_not_found"), 404);
    }
    // Runs after the task lookup and overwrites its results, except for the task key, which is
    // kept apart for the comparison.
    if (!jobId.isEmpty()) {
        qint64 byJobTask = 0;
        if (!lookupDelivery(db,
                            QStringLiteral("SELECT t.id, t.creator_user_id, t.task_id, j.id, j.job_id "
                                           "FROM object_delivery_job j JOIN task t ON t.id = j.task_pk "
                                           "WHERE t.tenant_id = ? AND j.job_id = ? LIMIT 1"),
                            tenantId, jobId, &found, &byJobTask, &creator, &foundTaskId, &jobPk, &foundJobId, err,
                            httpStatus))
            return false;
        // If taskId led to task key 7 and jobId belongs to key 9, the answer is the same 404 as
        // for an unknown job, so the request does not learn that both exist. taskPk is 0 when no
        // taskId was given, and then there is nothing to compare.
        if (!found || (taskPk > 0 && byJobTask != taskPk))
            return refuse(err, httpStatus, QStringLiteral("object_storage_delivery_not_found"), 404);
        taskPk = byJobTask;
    }

    // The creator may handle their own delivery; anyone else needs the manage permission. The
    // check has to wait until here because the creator is known only from the row found. If the
    // permission check reports an error of its own, that text is returned, also with 403.
    if (creator != user.userId) {
        QString permissionErr;
        if (!VyrnPermissionService(config, db)
                 .hasPermission(user, QStringLiteral("object-storage-recipient:manage"), &permissionErr))
            return refuse(err, httpStatus,
                          permissionErr.isEmpty() ? QStringLiteral("permission_denied") : permissionErr,
                          403);
    }

    // A separate error text, because an empty status has two meanings: with an error it is a
    // failed read (500), without one there is no job for this tenant any more (404).
    QString statusErr;
    QJsonObject status = deliveryStatusForTask(tenantId, taskPk, &statusErr);
    if (!statusErr.isEmpty())
        return refuse(err, httpStatus, statusErr, 500);
    if (status.isEmpty())
        return refuse(err, httpStatus, QStringLiteral("object_storage_delivery_not_found"), 404);
    status.insert(QStringLiteral("taskId"), foundTaskId);
    status.insert(QStringLiteral("corpId"), corpId);
    if (out) {
        out->taskPk = taskPk;
        out->jobPk = jobPk;
        out->taskId = foundTaskId;
        out->jobId = foundJobId;
        out->recipientId = status.value(QStringLiteral("recipientId")).toString();
        out->corpId = corpId;
    }
    if (statusObject)
        *statusObject = status;
    return true;
}

// The status code is preset to 200 and changed by findDelivery on a refusal; the object returned
// is then empty.
QJsonObject VyrnObjectStorageService::deliveryRead(const AuthUser& user, const QJsonObject& body, QString* err,
                                                   int* status)
{
    if (status)
        *status = 200;
    QJsonObject out;
    if (!findDelivery(user, body, nullptr, &out, err, status))
        return {};
    return out;
}

// Puts a finished but unsuccessful delivery back in the queue. Files, job and task change in one
// transaction, so a refusal at any step leaves all three as they were.
QJsonObject VyrnObjectStorageService::deliveryRetry(const AuthUser& user, const QJsonObject& body, QString* err,
                                                    int* status)
{
    if (status)
        *status = 200;
    DeliveryLookup found;
    QJsonObject current;
    if (!findDelivery(user, body, &found, &current, err, status))
        return {};
    // This state was read before the transaction began. It gives an early answer, while the job
    // update below repeats the condition for the case that the state has changed since.
    const QString state = current.value(QStringLiteral("status")).toString();
    if (state != QLatin1String("failed") && state != QLatin1String("partial") && state != QLatin1String("cancelled")) {
        refuse(err, status, QStringLiteral("object_storage_delivery_retry_state_conflict"), 409);
        return {};
    }
    QString beginErr;
    if (!beginImmediateTransaction(db, &beginErr, QStringLiteral("object_storage_delivery_retry_begin_failed"), 3)) {
        refuse(err, status, beginErr, 500);
        return {};
    }
    const qint64 now = objectStorageNow();
    // Callers build the code text before the call, so the driver's error is read before the
    // rollback can replace it.
    const auto abort = [&](const QString& code, int httpStatus) {
        rollback(db);
        refuse(err, status, code, httpStatus);
        return QJsonObject();
    };
    {
        QSqlQuery q(db);
        // Files in other states are left alone, so those already delivered are not queued again.
        // The row count is not checked, as having no failed or cancelled file is no error here.
        q.prepare(QStringLiteral("UPDATE object_delivery_file SET status = 'queued', error_code = NULL, "
                                 "next_retry_at = NULL, finished_at = NULL, updated_at = ? "
                                 "WHERE delivery_job_id = ? AND status IN ('failed','cancelled')"));
        q.addBindValue(now);
        q.addBindValue(found.jobPk);
        if (!q.exec())
            return abort(QStringLiteral("object_storage_delivery_retry_files_failed:%1").arg(driverText(q)), 500);
    }
    {
        QSqlQuery q(db);
        // The job starts afresh: attempts return to 0, the retry limit is taken from the present
        // configuration, and the old lease and cancel request are cleared, since a remaining
        // cancel request would still apply to the new run.
        q.prepare(
            QStringLiteral("UPDATE object_delivery_job SET status = 'queued', attempt_count = 0, max_attempts = ?, "
                           "next_retry_at = NULL, lease_owner = NULL, lease_token = NULL, lease_expires_at = NULL, "
                           "cancel_requested_at = NULL, error_code = NULL, finished_at = NULL, updated_at = ? "
                           "WHERE id = ? AND status IN ('failed','partial','cancelled')"));
        q.addBindValue(config.objectStorageRecipients.maxRetryCount);
        q.addBindValue(now);
        q.addBindValue(found.jobPk);
        if (!q.exec())
            return abort(QStringLiteral("object_storage_delivery_retry_failed:%1").arg(driverText(q)), 500);
        // Of two retries at the same time, the second finds the job already queued, changes no row
        // and gets 409. The rollback also takes back its file updates.
        if (q.numRowsAffected() != 1)
            return abort(QStringLiteral("object_storage_delivery_retry_state_conflict"), 409);
    }
    {
        QSqlQuery q(db);
        // The task is reopened together with its job. When its approval no longer stands, no row
        // matches and the whole retry is undone with 409.
        q.prepare(QStringLiteral("UPDATE task SET stage = 'O', status = 'W', error_code = NULL, finished_at = NULL, "
                                 "cancelled_at = NULL, updated_at = ? WHERE id = ? AND approval_status = 'approved'"));
        q.addBindValue(now);
        q.addBindValue(found.taskPk);
        if (!q.exec())
            return abort(QStringLiteral("object_storage_delivery_retry_task_failed:%1").arg(driverText(q)), 500);
        if (q.numRowsAffected() != 1)
            return abort(QStringLiteral("object_storage_delivery_retry_task_state_conflict"), 409);
    }
    QString auditErr;
    // Written before the commit, so a retry that cannot be audited does not take place.
    if (!auditOperation(user, QStringLiteral("object_storage_delivery.retry_requested"), found.recipientId,
                        QStringLiteral("success"), QString(), QJsonObject{{QStringLiteral("jobId"), found.jobId}},
                        &auditErr))
        return abort(auditErr.isEmpty() ? QStringLiteral("object_storage_delivery_retry_failed:audit") : auditErr, 500);
    if (!db.commit())
        return abort(QStringLiteral("object_storage_delivery_retry_commit_failed:%1").arg(db.lastError().text()), 500);
    // Read again after the commit, so the answer shows the stored state. An error from this read
    // does not undo the retry.
    return deliveryRead(user, QJsonObject{{QStringLiteral("jobId"), found.jobId}}, err, status);
}

// Records a request to cancel; the job's status is not changed here. The answer therefore can
// still say "running", with cancelRequested true.
QJsonObject VyrnObjectStorageService::deliveryCancel(const AuthUser& user, const QJsonObject& body, QString* err,
                                                     int* status)
{
    if (status)
        *status = 200;
    DeliveryLookup found;
    QJsonObject current;
    if (!findDelivery(user, body, &found, &current, err, status))
        return {};
    const QString state = current.value(QStringLiteral("status")).toString();
    if (state != QLatin1String("queued") && state != QLatin1String("running") && state != QLatin1String("retry_wait")) {
        refuse(err, status, QStringLiteral("object_storage_delivery_cancel_state_conflict"), 409);
        return {};
    }
    QString beginErr;
    if (!beginImmediateTransaction(db, &beginErr, QStringLiteral("object_storage_delivery_cancel_begin_failed"), 3)) {
        refuse(err, status, beginErr, 500);
        return {};
    }
    const qint64 now = objectStorageNow();
    QString failure;
    {
        QSqlQuery q(db);
        // COALESCE keeps the time of the first request when cancel is called again. next_retry_at
        // moves to now, so a job in retry_wait has no waiting time left. The condition on status
        // guards against a job that succeeded or was cancelled after findDelivery read it.
        q.prepare(QStringLiteral("UPDATE object_delivery_job SET cancel_requested_at = COALESCE(cancel_requested_at, "
                                 "?), next_retry_at = ?, updated_at = ? "
                                 "WHERE id = ? AND status NOT IN ('succeeded','cancelled')"));
        q.addBindValue(now);
        q.addBindValue(now);
        q.addBindValue(now);
        q.addBindValue(found.jobPk);
        if (!q.exec())
            failure = QStringLiteral("object_storage_delivery_cancel_failed:%1").arg(driverText(q));
        else if (q.numRowsAffected() != 1)
            failure = QStringLiteral("object_storage_delivery_cancel_commit_failed");
    }
    // Each later step runs only while failure is empty, so the first error is the one reported and
    // everything ends in the single rollback below.
    if (failure.isEmpty()) {
        QString auditErr;
        if (!auditOperation(
                user, QStringLiteral("object_storage_delivery.cancel_requested"), found.recipientId,
                QStringLiteral("success"), QString(),
                QJsonObject{{QStringLiteral("jobId"), found.jobId}, {QStringLiteral("deliveredFilesRemain"), true}},
                &auditErr))
            failure = auditErr.isEmpty() ? QStringLiteral("object_storage_delivery_cancel_commit_failed") : auditErr;
    }
    if (failure.isEmpty() && !db.commit())
        failure = QStringLiteral("object_storage_delivery_cancel_commit_failed");
    // Every failure inside the transaction is answered with 500, including a job that had ended in
    // the meantime; the 409 comes from the state check before it.
    if (!failure.isEmpty()) {
        rollback(db);
        refuse(err, status, failure, 500);
        return {};
    }
    return deliveryRead(user, QJsonObject{{QStringLiteral("jobId"), found.jobId}}, err, status);
}
