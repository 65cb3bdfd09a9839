// Scan evidence and the access checks every byte-serving path asks before it hands content out: the newest record
// of a task file (after an identity check, falling back to a sibling's scan of the same stored content), of a
// storage key, of an approval material or of a library file, completed with its details and any terminal
// conflict, and the decision on it. Reads only.
#include "security/vyrn_antivirus.h"

#include "core/vyrn_common.h"
#include "db/vyrn_db_point_read.h"
#include "db/vyrn_db_statement.h"
#include "security/vyrn_antivirus_internal.h"
#include "security/vyrn_antivirus_task_scan.h"

#include <QSqlError>
#include <QSqlQuery>

using namespace vyrn_antivirus;

const char kScanEvidenceColumns[] =
    "id, target_type, target_id, task_pk, file_pk, material_id, storage_key, file_name, file_size, sha256, status, "
    "provider, signature, reason_code, safe_user_reason, scan_started_at, scan_finished_at, updated_at, "
    "retry_count, scan_mode, engine_version, signature_version, signature_db_updated_at, policy_fingerprint, "
    "executor_node_id, executor_process_id, lease_owner, lease_expires_at, attempt_no, previous_scan_id, "
    "reused_from_scan_id, actor_type, actor_id, public_reason_code, admin_reason_code";

namespace {

// The evidence columns followed by the two completion needs the 35 do not carry: details and the raw tenant.
// The lookups read these so that completion needs no second read of the row.
const QString& evidenceSelect()
{
    static const QString select = QStringLiteral("SELECT %1, COALESCE(details_json,'{}'), COALESCE(tenant_id,0) ")
                                      .arg(QString::fromLatin1(kScanEvidenceColumns));
    return select;
}

// The same with every column qualified by the alias r.
const QString& evidenceSelectQualified()
{
    static const QString select = [] {
        QStringList columns;
        for (const QString& c : QString::fromLatin1(kScanEvidenceColumns).split(QStringLiteral(", ")))
            columns << QStringLiteral("r.") + c;
        return QStringLiteral("SELECT %1, COALESCE(r.details_json,'{}'), COALESCE(r.tenant_id,0) ")
            .arg(columns.join(QStringLiteral(", ")));
    }();
    return select;
}

constexpr int kDetailsColumn = 35;
constexpr int kTenantColumn = 36;

QJsonObject missingEvidence()
{
    return QJsonObject{{QStringLiteral("status"), QStringLiteral("error")},
                       {QStringLiteral("reasonCode"), QStringLiteral("history_unscanned")},
                       {QStringLiteral("safeUserReason"), QStringLiteral("history_unscanned")},
                       {QStringLiteral("publicReasonCode"), QStringLiteral("history_unscanned")},
                       {QStringLiteral("adminReasonCode"), QStringLiteral("missing_scan_evidence")}};
}

QJsonObject identityConflictEvidence()
{
    return QJsonObject{{QStringLiteral("status"), QStringLiteral("error")},
                       {QStringLiteral("reasonCode"), QStringLiteral("virus_scan_identity_conflict")},
                       {QStringLiteral("safeUserReason"), QStringLiteral("virus_scan_error")},
                       {QStringLiteral("publicReasonCode"), QStringLiteral("virus_scan_error")},
                       {QStringLiteral("adminReasonCode"), QStringLiteral("virus_scan_identity_conflict")},
                       {QStringLiteral("evidence"), QJsonObject{{QStringLiteral("identityConflict"), true}}}};
}

void overrideAsError(QJsonObject& e, const QString& reason, const QJsonObject& facts)
{
    e.insert(QStringLiteral("status"), QStringLiteral("error"));
    e.insert(QStringLiteral("canonicalResult"), QStringLiteral("error"));
    e.insert(QStringLiteral("reasonCode"), reason);
    e.insert(QStringLiteral("publicReasonCode"), QStringLiteral("virus_scan_error"));
    e.insert(QStringLiteral("adminReasonCode"), reason);
    e.insert(QStringLiteral("safeUserReason"), safeUserReasonCode(QStringLiteral("error"), reason));
    e.insert(QStringLiteral("evidence"), facts);
}

// Completion once the record's details and tenant are known. knownConflict, when given, is the conflict lookup
// already answered by the query that found the record: "" for none, else "<id>:<status>".
QJsonObject completeWith(const QSqlDatabase& db, QJsonObject e, const QString& detailsText, qint64 tenantId,
                         const QString* knownConflict = nullptr)
{
    bool ok = false;
    const QJsonObject details = parseObject(detailsText, &ok);
    if (ok)
        e.insert(QStringLiteral("evidence"), details);
    const QString status = canonicalScanStatus(e.value(QStringLiteral("status")).toString());
    if (status != QLatin1String("clean") && status != QLatin1String("infected"))
        return e;
    qint64 otherId = 0;
    QString otherStatus;
    QString lookupErr;
    if (knownConflict) {
        if (!knownConflict->isEmpty()) {
            otherId = knownConflict->section(QLatin1Char(':'), 0, 0).toLongLong();
            otherStatus = canonicalScanStatus(knownConflict->section(QLatin1Char(':'), 1));
            overrideAsError(e, QStringLiteral("virus_scan_terminal_conflict"),
                            QJsonObject{{QStringLiteral("terminalConflict"), true},
                                        {QStringLiteral("previousScanId"), otherId},
                                        {QStringLiteral("previousStatus"), otherStatus},
                                        {QStringLiteral("providerStatus"), status}});
        }
        return e;
    }
    if (VyrnAntivirusService::findTerminalConflict(
            db, e.value(QStringLiteral("scanId")).toInteger(), tenantId, e.value(QStringLiteral("targetType")).toString(),
            e.value(QStringLiteral("targetId")).toString(), e.value(QStringLiteral("fileSize")).toInteger(),
            e.value(QStringLiteral("sha256")).toString(), e.value(QStringLiteral("policyFingerprint")).toString(),
            e.value(QStringLiteral("executorNodeId")).toString(), status, &otherId, &otherStatus, &lookupErr)) {
        overrideAsError(e, QStringLiteral("virus_scan_terminal_conflict"),
                        QJsonObject{{QStringLiteral("terminalConflict"), true},
                                    {QStringLiteral("previousScanId"), otherId},
                                    {QStringLiteral("previousStatus"), otherStatus},
                                    {QStringLiteral("providerStatus"), status}});
    } else if (!lookupErr.isEmpty()) {
        overrideAsError(e, QStringLiteral("virus_scan_conflict_lookup_failed"),
                        QJsonObject{{QStringLiteral("terminalConflictLookupFailed"), true}});
    }
    return e;
}

// The terminal-conflict lookup of the record r (findTerminalConflict's) as a select-list subquery: NULL for none,
// else "<id>:<status>". The checks run on every download and preview, so it costs one statement less. The newest
// conflicting record is only looked for once one exists: its ORDER BY sorts in a temporary b-tree, which would be
// set up for every check, while the existence test needs none.
const QString& conflictSubquery()
{
    static const QString subquery = [] {
        const QString conflicting =
            QStringLiteral("FROM antivirus_scan_record o WHERE o.id<>r.id AND o.tenant_id=r.tenant_id "
                           "AND o.target_type=r.target_type AND o.target_id=r.target_id AND o.file_size=r.file_size "
                           "AND LOWER(COALESCE(o.sha256,''))=LOWER(r.sha256) "
                           "AND COALESCE(o.policy_fingerprint,'')=COALESCE(r.policy_fingerprint,'') "
                           "AND COALESCE(o.executor_node_id,'')=COALESCE(r.executor_node_id,'') "
                           "AND o.status=CASE r.status WHEN 'clean' THEN 'infected' ELSE 'clean' END ");
        return QStringLiteral(", CASE WHEN r.status IN ('clean','infected') AND TRIM(COALESCE(r.sha256,''))<>'' "
                              "AND EXISTS(SELECT 1 %1) THEN (SELECT o.id || ':' || o.status %1"
                              "ORDER BY o.updated_at DESC, o.id DESC LIMIT 1) END ")
            .arg(conflicting);
    }();
    return subquery;
}

// The newest record of a task file under its own identity, with the terminal-conflict lookup: everything after the
// select list.
const QString& ownRecordTail()
{
    static const QString tail =
        conflictSubquery() +
        QStringLiteral("FROM antivirus_scan_record r WHERE r.file_pk=? AND r.tenant_id=? AND r.task_pk=? "
                       "AND ((r.target_type='task_file' AND r.target_id=?) "
                       "OR (r.target_type='library_file' AND ?='library' AND r.target_id=?)) "
                       "ORDER BY r.updated_at DESC, r.id DESC LIMIT 1");
    return tail;
}

// The columns evaluateScanEvidence and completion read, then details, the raw tenant (and the conflict).
const QString kOwnRecordDecisionSelect =
    QStringLiteral("SELECT r.status, r.reason_code, r.safe_user_reason, r.engine_version, r.signature_version, "
                   "r.signature_db_updated_at, COALESCE(r.details_json,'{}'), COALESCE(r.tenant_id,0)");

// The keys of scanEvidenceFromRow a decision is made on, with the same values, from a raw read of
// kOwnRecordDecisionSelect's columns starting at column `first`.
QJsonObject decisionEvidenceFromRow(const VyrnPointRead& q, int first)
{
    const QString status = canonicalScanStatus(q.text(first));
    const QString reason = q.text(first + 1);
    const QString safe = q.text(first + 2);
    return QJsonObject{{QStringLiteral("status"), status},
                       {QStringLiteral("reasonCode"), reason},
                       {QStringLiteral("safeUserReason"), safe.isEmpty() ? safeUserReasonCode(status, reason) : safe},
                       {QStringLiteral("engineVersion"), q.text(first + 3)},
                       {QStringLiteral("signatureVersion"), q.text(first + 4)},
                       {QStringLiteral("signatureDatabaseUpdatedAt"), q.int64(first + 5)},
                       {QStringLiteral("canonicalResult"), status}};
}

// Decides as a clean record with its versions recorded and no conflict does: the scan passes.
const QJsonObject& passingCleanDecision()
{
    static const QJsonObject decision{{QStringLiteral("status"), QStringLiteral("clean")},
                                      {QStringLiteral("engineVersion"), QStringLiteral("recorded")},
                                      {QStringLiteral("signatureVersion"), QStringLiteral("recorded")},
                                      {QStringLiteral("signatureDatabaseUpdatedAt"), 1},
                                      {QStringLiteral("canonicalResult"), QStringLiteral("clean")}};
    return decision;
}

const char kTaskFileIdentitySql[] =
    "SELECT tf.task_pk, tf.file_id, COALESCE(tf.content_object_id,0), tf.size, "
    "COALESCE(NULLIF(tf.sha256_server,''), COALESCE(tf.sha256_client,'')), t.tenant_id, "
    "COALESCE(t.dst_type,''), "
    "EXISTS(SELECT 1 FROM antivirus_scan_record r WHERE r.file_pk=tf.id AND (r.tenant_id IS NULL "
    "OR r.tenant_id IS DISTINCT FROM t.tenant_id OR r.task_pk IS NULL OR r.task_pk<>tf.task_pk "
    "OR r.target_type NOT IN ('task_file','library_file') "
    "OR (r.target_type='task_file' AND r.target_id<>CAST(tf.id AS TEXT)) "
    "OR (r.target_type='library_file' AND (COALESCE(t.dst_type,'')<>'library' "
    "OR r.target_id IS DISTINCT FROM tf.file_id)))) "
    "FROM task_file tf JOIN task t ON t.id=tf.task_pk WHERE tf.id=?";

// A decision's read in one statement: the identity columns above (0-7), whether the file has a record of its own
// (8), then that newest record's columns of kOwnRecordDecisionSelect (9-16) and its terminal conflict (17); the
// record is picked as ownRecordTail() picks it, with the identity's tenant, task, file and kind.
const QByteArray& taskFileDecisionSql()
{
    static const QByteArray sql = [] {
        QString identity = QString::fromLatin1(kTaskFileIdentitySql);
        identity.truncate(identity.indexOf(QStringLiteral(" FROM task_file tf JOIN task t")));
        return (identity + QStringLiteral(", r.id IS NOT NULL, ") + kOwnRecordDecisionSelect.mid(7) +
                conflictSubquery() +
                QStringLiteral(
                    "FROM task_file tf JOIN task t ON t.id=tf.task_pk "
                    "LEFT JOIN antivirus_scan_record r ON r.id=(SELECT n.id FROM antivirus_scan_record n "
                    "WHERE n.file_pk=tf.id AND n.tenant_id=t.tenant_id AND n.task_pk=tf.task_pk "
                    "AND ((n.target_type='task_file' AND n.target_id=CAST(tf.id AS TEXT)) "
                    "OR (n.target_type='library_file' AND COALESCE(t.dst_type,'')='library' "
                    "AND n.target_id=tf.file_id)) ORDER BY n.updated_at DESC, n.id DESC LIMIT 1) WHERE tf.id=?"))
            .toUtf8();
    }();
    return sql;
}

QJsonObject evidenceOfCurrentRow(const QSqlDatabase& db, const QSqlQuery& q)
{
    return completeWith(db, scanEvidenceFromRow(q), q.value(kDetailsColumn).toString(),
                        q.value(kTenantColumn).toLongLong());
}

// The newest record of a library file with only the keys a decision is made on (decisionEvidenceFromRow), completed
// as libraryFileScanEvidence completes its full form; a lookup error leaves *err set and an empty object.
QJsonObject libraryFileDecisionEvidence(const QSqlDatabase& db, qint64 tenantId, const QString& fileId, QString* err)
{
    static const QByteArray sql =
        (kOwnRecordDecisionSelect + conflictSubquery() +
         QStringLiteral("FROM antivirus_scan_record r WHERE r.tenant_id=? AND r.target_type='library_file' "
                        "AND r.target_id=? ORDER BY r.updated_at DESC, r.id DESC LIMIT 1"))
            .toUtf8();
    VyrnPointRead q(db, sql.constData());
    q.bind(1, tenantId);
    q.bind(2, fileId);
    const bool found = q.next();
    if (!q.isPrepared() || q.failed()) {
        setErr(err, QStringLiteral("antivirus_library_scan_lookup_failed:") + sqliteErrorText(q.lastError()));
        return QJsonObject();
    }
    if (!found)
        return missingEvidence();
    // A clean scan with its versions recorded and no conflicting record passes whatever its details say.
    if (q.isNull(8) && q.int64(5) > 0 && canonicalScanStatus(q.text(0)) == QLatin1String("clean") &&
        !q.text(3).trimmed().isEmpty() && !q.text(4).trimmed().isEmpty())
        return passingCleanDecision();
    const QString conflict = q.text(8);
    return completeWith(db, decisionEvidenceFromRow(q, 0), q.text(6), q.int64(7), &conflict);
}

}  // namespace

bool taskFilesPassingOwnScan(const QSqlDatabase& db, qint64 taskPk, QSet<qint64>* passing, QString* err)
{
    passing->clear();
    // The decision's read for every file of the task at once, with only the columns the first answer looks at: the
    // file's id, the broken-identity test, whether the file has a record of its own, that record's status, versions
    // and signature time, and its terminal conflict. The tables, joins and tests are the single-file read's own.
    static const QByteArray sql = [] {
        const QByteArray decision = taskFileDecisionSql();
        const QByteArray identity(kTaskFileIdentitySql);
        const QByteArray from("FROM task_file tf JOIN task t ON t.id=tf.task_pk ");
        const QByteArray single("WHERE tf.id=?");
        const qsizetype exists = identity.indexOf("EXISTS(");
        const qsizetype identityEnd = identity.indexOf(" FROM task_file tf JOIN task t");
        const qsizetype tables = decision.lastIndexOf(from);
        if (exists < 0 || identityEnd < exists || tables < 0 || !decision.endsWith(single))
            return QByteArray();  // fails to prepare: every file is then asked on its own
        return QByteArray("SELECT tf.id, ") + identity.mid(exists, identityEnd - exists) +
               QByteArray(", r.id IS NOT NULL, r.status, r.engine_version, r.signature_version, "
                          "r.signature_db_updated_at") +
               conflictSubquery().toUtf8() + decision.mid(tables, decision.size() - tables - single.size()) +
               QByteArray("WHERE tf.task_pk=?");
    }();
    VyrnPointRead q(db, sql.constData());
    q.bind(1, taskPk);
    while (q.next()) {
        // The single-file decision's first answer: a clean record of the file's own with its versions recorded, no
        // broken identity and no conflict.
        if (q.int64(1) == 0 && q.int64(2) != 0 && q.isNull(7) && q.int64(6) > 0 &&
            canonicalScanStatus(q.text(3)) == QLatin1String("clean") && !q.text(4).trimmed().isEmpty() &&
            !q.text(5).trimmed().isEmpty())
            passing->insert(q.int64(0));
    }
    if (!q.isPrepared() || q.failed()) {
        passing->clear();
        setErr(err, QStringLiteral("antivirus_scan_identity_lookup_failed:%1").arg(sqliteErrorText(q.lastError())));
        return false;
    }
    return true;
}

QJsonObject scanEvidenceFromRow(const QSqlQuery& q)
{
    const auto text = [&q](int i) { return q.value(i).isNull() ? QString() : q.value(i).toString(); };
    const auto number = [&q](int i) { return q.value(i).toLongLong(); };
    const QString status = canonicalScanStatus(text(10));
    const QString reason = text(13);
    const QString safe = text(14);
    const QString pub = text(33);
    const QString admin = text(34);
    return QJsonObject{
        {QStringLiteral("scanId"), number(0)},
        {QStringLiteral("targetType"), text(1)},
        {QStringLiteral("targetId"), text(2)},
        {QStringLiteral("taskPk"), number(3)},
        {QStringLiteral("filePk"), number(4)},
        {QStringLiteral("materialId"), text(5)},
        {QStringLiteral("storageKey"), text(6)},
        {QStringLiteral("fileName"), text(7)},
        {QStringLiteral("fileSize"), number(8)},
        {QStringLiteral("sha256"), text(9)},
        {QStringLiteral("status"), status},
        {QStringLiteral("provider"), text(11)},
        {QStringLiteral("signature"), text(12)},
        {QStringLiteral("reasonCode"), reason},
        {QStringLiteral("safeUserReason"), safe.isEmpty() ? safeUserReasonCode(status, reason) : safe},
        {QStringLiteral("scanStartedAt"), number(15)},
        {QStringLiteral("scanFinishedAt"), number(16)},
        {QStringLiteral("updatedAt"), number(17)},
        {QStringLiteral("retryCount"), number(18)},
        {QStringLiteral("scanMode"), text(19)},
        {QStringLiteral("engineVersion"), text(20)},
        {QStringLiteral("signatureVersion"), text(21)},
        {QStringLiteral("signatureDatabaseUpdatedAt"), number(22)},
        {QStringLiteral("policyFingerprint"), text(23)},
        {QStringLiteral("executorNodeId"), text(24)},
        {QStringLiteral("executorProcessId"), text(25)},
        {QStringLiteral("leaseOwner"), text(26)},
        {QStringLiteral("leaseExpiresAt"), number(27)},
        {QStringLiteral("attemptNo"), q.value(28).isNull() ? 1 : number(28)},
        {QStringLiteral("previousScanId"), number(29)},
        {QStringLiteral("reusedFromScanId"), number(30)},
        {QStringLiteral("actorType"), text(31)},
        {QStringLiteral("actorId"), text(32)},
        {QStringLiteral("publicReasonCode"), pub.isEmpty() ? publicReasonCode(status, reason) : pub},
        {QStringLiteral("adminReasonCode"), admin.isEmpty() ? reason : admin},
        {QStringLiteral("canonicalResult"), status}};
}

QJsonObject completeScanEvidence(const QSqlDatabase& db, const QJsonObject& evidence)
{
    const qint64 scanId = evidence.value(QStringLiteral("scanId")).toInteger();
    if (scanId < 1)
        return evidence;
    VyrnStatement q(db, QStringLiteral(
        "SELECT COALESCE(details_json,'{}'), COALESCE(tenant_id,0) FROM antivirus_scan_record WHERE id=?"));
    q->addBindValue(scanId);
    if (!q.isPrepared() || !q->exec() || !q->next())
        return evidence;
    return completeWith(db, evidence, q->value(0).toString(), q->value(1).toLongLong());
}

bool isScanEvidenceSettled(const QJsonObject& evidence)
{
    const QJsonValue raw = evidence.value(QStringLiteral("status"));
    const QString status = raw.isString() ? canonicalScanStatus(raw.toString()) : QStringLiteral("error");
    if (status == QLatin1String("pending") || status == QLatin1String("scanning"))
        return false;
    if (status == QLatin1String("error")) {
        const QString reason = evidence.value(QStringLiteral("reasonCode")).toString();
        return reason != QLatin1String("history_unscanned") &&
               reason != QLatin1String("virus_scan_pre_scan_content_unavailable");
    }
    return true;
}

QJsonObject VyrnAntivirusService::lookupNewest(const QString& sql, const QVariantList& binds,
                                               const QString& errorPrefix, QString* err) const
{
    VyrnStatement q(db, sql);
    for (const QVariant& b : binds)
        q->addBindValue(b);
    if (!q.isPrepared() || !q->exec()) {
        setErr(err, errorPrefix + sqliteErrorText(q->lastError()));
        return QJsonObject();
    }
    if (!q->next())
        return missingEvidence();
    return evidenceOfCurrentRow(db, q.query());
}

QJsonObject VyrnAntivirusService::taskFileScanEvidence(qint64 filePk, QString* err) const
{
    return taskFileScanEvidence(filePk, err, false);
}

QJsonObject VyrnAntivirusService::taskFileScanEvidence(qint64 filePk, QString* err, bool decisionOnly) const
{
    // The file's identity and, in the same read, whether any record on it breaks that identity; for a decision,
    // the file's own newest record in that read too.
    qint64 taskPk = 0, tenantId = 0, contentObjectId = 0, size = 0;
    QString fileId, dstType, contentSha;
    if (decisionOnly) {
        VyrnPointRead q(db, taskFileDecisionSql().constData());
        q.bind(1, filePk);
        const bool found = q.next();
        if (!q.isPrepared() || q.failed()) {
            setErr(err,
                   QStringLiteral("antivirus_scan_identity_lookup_failed:%1").arg(sqliteErrorText(q.lastError())));
            return QJsonObject();
        }
        if (!found)
            return missingEvidence();
        if (q.int64(7) != 0)
            return identityConflictEvidence();
        if (q.int64(8) != 0) {
            // The usual answer, a clean scan with its versions recorded and no conflicting record, passes
            // whatever its details say; it is answered without building the evidence.
            if (q.isNull(17) && q.int64(14) > 0 && canonicalScanStatus(q.text(9)) == QLatin1String("clean") &&
                !q.text(12).trimmed().isEmpty() && !q.text(13).trimmed().isEmpty())
                return passingCleanDecision();
            const QString conflict = q.text(17);
            return completeWith(db, decisionEvidenceFromRow(q, 9), q.text(15), q.int64(16), &conflict);
        }
        taskPk = q.int64(0);
        contentObjectId = q.int64(2);
        size = q.int64(3);
        contentSha = q.text(4);
        tenantId = q.int64(5);
    } else {
        {
            VyrnPointRead q(db, kTaskFileIdentitySql);
            q.bind(1, filePk);
            const bool found = q.next();
            if (!q.isPrepared() || q.failed()) {
                setErr(
                    err,
                    QStringLiteral("antivirus_scan_identity_lookup_failed:%1").arg(sqliteErrorText(q.lastError())));
                return QJsonObject();
            }
            if (!found)
                return missingEvidence();
            if (q.int64(7) != 0)
                return identityConflictEvidence();
            taskPk = q.int64(0);
            fileId = q.text(1);
            contentObjectId = q.int64(2);
            size = q.int64(3);
            contentSha = q.text(4);
            tenantId = q.int64(5);
            dstType = q.text(6);
        }
        // The terminal-conflict lookup of the record rides along as a subquery: one statement less.
        VyrnStatement q(db, evidenceSelectQualified() + ownRecordTail());
        for (const QVariant& v : QVariantList{filePk, tenantId, taskPk, QString::number(filePk), dstType, fileId})
            q->addBindValue(v);
        if (!q.isPrepared() || !q->exec()) {
            setErr(err, QStringLiteral("antivirus_scan_lookup_failed:%1").arg(sqliteErrorText(q->lastError())));
            return QJsonObject();
        }
        if (q->next()) {
            const QString conflict = q->value(kTenantColumn + 1).toString();
            return completeWith(db, scanEvidenceFromRow(q.query()), q->value(kDetailsColumn).toString(),
                                q->value(kTenantColumn).toLongLong(), &conflict);
        }
    }
    if (contentObjectId < 1)
        return missingEvidence();
    {
        // A sibling holding the same stored content, scanned here under this file's own frozen epoch.
        VyrnStatement q(db, evidenceSelectQualified() + QStringLiteral(
            "FROM file_security_processing_plan p "
            "JOIN file_security_processing_plan_stage st ON st.plan_pk=p.id AND st.step_key='virus' "
            "AND st.applicable=1 "
            "JOIN task_file s ON s.content_object_id=? "
            "JOIN antivirus_scan_record r ON r.file_pk=s.id "
            "WHERE p.task_pk=? AND p.file_pk=? AND COALESCE(p.configuration_epoch,'')<>'' "
            "AND r.target_type='task_file' AND r.tenant_id=? AND r.file_size=? "
            "AND r.policy_fingerprint=p.configuration_epoch AND COALESCE(r.executor_node_id,'')<>'' "
            "AND r.executor_node_id=? AND length(r.sha256)=64 AND LOWER(r.sha256)=LOWER(?) "
            "ORDER BY r.updated_at DESC, r.id DESC LIMIT 1"));
        for (const QVariant& v :
             QVariantList{contentObjectId, taskPk, filePk, tenantId, size, config.nodeId, contentSha})
            q->addBindValue(v);
        if (!q.isPrepared() || !q->exec()) {
            setErr(err,
                   QStringLiteral("antivirus_shared_scan_lookup_failed:%1").arg(sqliteErrorText(q->lastError())));
            return QJsonObject();
        }
        if (q->next())
            return evidenceOfCurrentRow(db, q.query());
    }
    return missingEvidence();
}

QJsonObject VyrnAntivirusService::storageKeyScanEvidence(qint64 tenantId, const QString& storageKey, QString* err) const
{
    static const QString sql = evidenceSelect() + QStringLiteral(
        "FROM antivirus_scan_record WHERE tenant_id=? AND storage_key=? ORDER BY updated_at DESC, id DESC LIMIT 1");
    return lookupNewest(sql, {tenantId, storageKey}, QStringLiteral("antivirus_scan_lookup_failed:"), err);
}

QJsonObject VyrnAntivirusService::approvalMaterialScanEvidence(qint64 tenantId, const QString& materialId,
                                                               QString* err) const
{
    static const QString sql = evidenceSelect() + QStringLiteral(
        "FROM antivirus_scan_record WHERE tenant_id=? AND material_id=? AND target_type='approval_material' "
        "ORDER BY updated_at DESC, id DESC LIMIT 1");
    return lookupNewest(sql, {tenantId, materialId}, QStringLiteral("antivirus_scan_lookup_failed:"), err);
}

QJsonObject VyrnAntivirusService::libraryFileScanEvidence(qint64 tenantId, const QString& fileId, QString* err) const
{
    static const QString sql = evidenceSelect() + QStringLiteral(
        "FROM antivirus_scan_record WHERE tenant_id=? AND target_type='library_file' AND target_id=? "
        "ORDER BY updated_at DESC, id DESC LIMIT 1");
    return lookupNewest(sql, {tenantId, fileId}, QStringLiteral("antivirus_library_scan_lookup_failed:"), err);
}

bool VyrnAntivirusService::evaluateScanEvidence(const QJsonObject& evidence, QString* err, int* status) const
{
    const QJsonValue rawStatus = evidence.value(QStringLiteral("status"));
    const QString scanStatus = rawStatus.isString() ? canonicalScanStatus(rawStatus.toString()) : QStringLiteral("error");
    const QJsonObject details = evidence.value(QStringLiteral("evidence")).toObject();
    const auto refuse = [&](int code) {
        const QJsonValue safe = evidence.value(QStringLiteral("safeUserReason"));
        setErr(err, safe.isString() ? safe.toString()
                                    : safeUserReasonCode(scanStatus,
                                                         evidence.value(QStringLiteral("reasonCode")).toString()));
        setStatus(status, code);
        return false;
    };
    if (scanStatus == QLatin1String("clean")) {
        if (evidence.value(QStringLiteral("engineVersion")).toString().trimmed().isEmpty() ||
            evidence.value(QStringLiteral("signatureVersion")).toString().trimmed().isEmpty() ||
            evidence.value(QStringLiteral("signatureDatabaseUpdatedAt")).toInteger() <= 0) {
            setErr(err, QStringLiteral("virus_scan_error"));
            setStatus(status, 409);
            return false;
        }
        setStatus(status, 200);
        return true;
    }
    if (scanStatus == QLatin1String("skipped")) {
        const QString source = details.value(QStringLiteral("policySource")).toString();
        if (details.value(QStringLiteral("policyFrozen")).toBool(false) &&
            !details.value(QStringLiteral("policyApplicable")).toBool(true) &&
            (source == QLatin1String("file_security_processing_plan") ||
             source == QLatin1String("approval_material_creation"))) {
            setStatus(status, 200);
            return true;
        }
        return refuse(409);
    }
    return refuse(scanStatus == QLatin1String("infected") ? 403 : 409);
}

bool VyrnAntivirusService::checkWith(const QJsonObject& evidence, const QString& lookupErr, QString* err,
                                     int* status, QJsonObject* evidenceOut) const
{
    if (!lookupErr.isEmpty()) {
        setErr(err, lookupErr);
        setStatus(status, 500);
        return false;
    }
    if (evidenceOut)
        *evidenceOut = evidence;
    return evaluateScanEvidence(evidence, err, status);
}

bool VyrnAntivirusService::checkTaskFileScanAllowed(qint64 filePk, QString* err, int* status, QJsonObject* evidence)
{
    QString lookupErr;
    // Without a caller for the evidence only the decision's keys are read: every download asks this.
    const QJsonObject found = taskFileScanEvidence(filePk, &lookupErr, evidence == nullptr);
    return checkWith(found, lookupErr, err, status, evidence);
}

bool VyrnAntivirusService::checkStorageKeyScanAllowed(qint64 tenantId, const QString& storageKey, QString* err,
                                                      int* status, QJsonObject* evidence)
{
    if (storageKey.isEmpty()) {
        setErr(err, QStringLiteral("file_content_unavailable"));
        setStatus(status, 409);
        return false;
    }
    QString lookupErr;
    const QJsonObject found = storageKeyScanEvidence(tenantId, storageKey, &lookupErr);
    return checkWith(found, lookupErr, err, status, evidence);
}

bool VyrnAntivirusService::checkApprovalMaterialScanAllowed(qint64 tenantId, const QString& materialId, QString* err,
                                                            int* status, QJsonObject* evidence)
{
    QString lookupErr;
    const QJsonObject found = approvalMaterialScanEvidence(tenantId, materialId, &lookupErr);
    return checkWith(found, lookupErr, err, status, evidence);
}

bool VyrnAntivirusService::checkLibraryFileScanAllowed(qint64 tenantId, const QString& fileId, QString* err,
                                                       int* status, QJsonObject* evidence)
{
    QString lookupErr;
    // Without a caller for the evidence only the decision's keys are read: every library download asks this.
    QJsonObject found = evidence ? libraryFileScanEvidence(tenantId, fileId, &lookupErr)
                                 : libraryFileDecisionEvidence(db, tenantId, fileId, &lookupErr);
    if (lookupErr.isEmpty() && found.value(QStringLiteral("reasonCode")).toString() == QLatin1String("history_unscanned")) {
        VyrnStatement q(db, QStringLiteral(
            "SELECT COALESCE(storage_key,'') FROM file_library WHERE tenant_id=? AND file_id=? LIMIT 1"));
        q->addBindValue(tenantId);
        q->addBindValue(fileId);
        if (!q.isPrepared() || !q->exec()) {
            lookupErr = QStringLiteral("antivirus_library_identity_lookup_failed:%1").arg(sqliteErrorText(q->lastError()));
        } else if (q->next() && !q->value(0).toString().isEmpty()) {
            const QString storageKey = q->value(0).toString();
            QJsonObject byKey = storageKeyScanEvidence(tenantId, storageKey, &lookupErr);
            // A file saved from a task keeps its key without the leading '/' of the task file's final path, which
            // the task file's own scan is recorded under.
            if (lookupErr.isEmpty() && !storageKey.startsWith(QLatin1Char('/')) &&
                byKey.value(QStringLiteral("reasonCode")).toString() == QLatin1String("history_unscanned"))
                byKey = storageKeyScanEvidence(tenantId, QLatin1Char('/') + storageKey, &lookupErr);
            if (lookupErr.isEmpty() && byKey.value(QStringLiteral("reasonCode")).toString() != QLatin1String("history_unscanned"))
                found = byKey;
        }
    }
    return checkWith(found, lookupErr, err, status, evidence);
}
