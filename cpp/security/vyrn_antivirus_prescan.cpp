// The error record of a chunk acknowledged while its bytes were not on disk: such content can never be scanned,
// so the file's evidence must say so. One record per chunk identity (index, length, digest); a repeated
// acknowledgement finds it and writes nothing.
#include "security/vyrn_antivirus.h"

#include "core/vyrn_common.h"
#include "db/vyrn_db_statement.h"
#include "security/vyrn_antivirus_internal.h"
#include "upload/vyrn_upload_hash.h"

#include <QMutex>
#include <QSqlError>
#include <QSqlQuery>

using namespace vyrn_antivirus;

// Answers true both when a matching record already exists and when a new one was written, so a
// repeated call is harmless to the caller. The steps are: check the arguments, take the lock, read
// the file's identity, look for the same chunk among the target's error records, and otherwise
// store a finished error through recordScanOutcome.
bool VyrnAntivirusService::recordPreScanContentUnavailable(qint64 taskPk, qint64 filePk, int chunkIdx,
                                                           qint64 chunkLength, const QString& chunkSha256,
                                                           QString* err)
{
    // Chunk numbers start at 0, so 0 passes and -1 is refused. A length of 0 is refused as well,
    // which the comparison of stored lengths below relies on.
    if (taskPk < 1 || filePk < 1 || chunkIdx < 0 || chunkLength < 1) {
        setErr(err, QStringLiteral("antivirus_pre_scan_bad_identity"));
        return false;
    }
    // Two acknowledgements of one chunk arriving together must not both find nothing and both write.
    static QMutex mutex;
    // The lock is held until the method returns, so it covers both the search for an earlier
    // record and the write that follows.
    const QMutexLocker locker(&mutex);

    QString corpId, taskId, fileId, fileName, clientSha, dstType;
    qint64 tenantId = 0, fileSize = 0;
    {
        // The join ties the file to the task: a file key that belongs to another task gives no row
        // and ends as identity_not_found.
        VyrnStatement q(db, QStringLiteral(
            "SELECT t.corp_id, t.tenant_id, t.task_id, tf.file_id, tf.name, tf.size, "
            "TRIM(COALESCE(tf.sha256_client,'')), TRIM(COALESCE(t.dst_type,'')) FROM task t "
            "JOIN task_file tf ON tf.task_pk=t.id WHERE t.id=? AND tf.id=? LIMIT 1"));
        q->addBindValue(taskPk);
        q->addBindValue(filePk);
        if (!q.isPrepared() || !q->exec()) {
            setErr(err, QStringLiteral("antivirus_pre_scan_identity_lookup_failed:%1")
                            .arg(sqliteErrorText(q->lastError())));
            return false;
        }
        if (!q->next()) {
            setErr(err, QStringLiteral("antivirus_pre_scan_identity_not_found"));
            return false;
        }
        corpId = q->value(0).toString();
        tenantId = q->value(1).toLongLong();
        taskId = q->value(2).toString();
        fileId = q->value(3).toString();
        fileName = q->value(4).toString();
        fileSize = q->value(5).toLongLong();
        clientSha = q->value(6).toString();
        dstType = q->value(7).toString();
    }
    // A NULL tenant reads as 0 and is refused here, so the record is written under a real tenant.
    if (corpId.isEmpty() || tenantId < 1 || taskId.isEmpty() || fileId.isEmpty()) {
        setErr(err, QStringLiteral("antivirus_pre_scan_identity_invalid"));
        return false;
    }
    // The target must be named as taskFileScanHeld names it: a library upload by its file id, any
    // other file by its key, so file key 42 gives task_file and "42".
    const bool library = dstType == QLatin1String("library");
    const QString targetType = library ? QStringLiteral("library_file") : QStringLiteral("task_file");
    const QString targetId = library ? fileId : QString::number(filePk);
    const QString chunkDigest = chunkSha256.trimmed().toLower();
    // The client's digest is kept if it has the form of a SHA-256; otherwise the record carries no
    // content digest.
    const QString contentDigest = isSha256Hex(clientSha) ? clientSha : QString();

    {
        VyrnStatement q(db, QStringLiteral(
            "SELECT reason_code, COALESCE(details_json,'{}') FROM antivirus_scan_record WHERE tenant_id=? "
            "AND target_type=? AND target_id=? AND status='error' ORDER BY attempt_no DESC, id DESC"));
        q->addBindValue(tenantId);
        q->addBindValue(targetType);
        q->addBindValue(targetId);
        if (!q.isPrepared() || !q->exec()) {
            setErr(err, QStringLiteral("antivirus_pre_scan_existing_lookup_failed:%1")
                            .arg(sqliteErrorText(q->lastError())));
            return false;
        }
        // One file can hold records for several chunks, so a mismatch moves on to the next row
        // instead of ending the search: a record for chunk 3 does not stop chunk 7 from getting
        // its own.
        while (q->next()) {
            if (q->value(0).toString() != QLatin1String("virus_scan_pre_scan_content_unavailable"))
                continue;
            bool ok = false;
            const QJsonObject d = parseObject(q->value(1).toString(), &ok);
            if (!ok || d.value(QStringLiteral("phase")).toString() != QLatin1String("ack_before_scan"))
                continue;
            const QJsonValue index = d.value(QStringLiteral("chunkIdx"));
            // A missing or non-numeric index becomes -1, which cannot equal a chunk number of 0 or
            // more. In the same way a missing length reads as 0 and cannot equal a length of 1 or
            // more.
            if ((index.isDouble() ? index.toInt() : -1) != chunkIdx)
                continue;
            if (d.value(QStringLiteral("expectedChunkLength")).toInteger() != chunkLength)
                continue;
            if (d.value(QStringLiteral("expectedChunkSha256")).toString().trimmed().toLower() != chunkDigest)
                continue;
            return true;
        }
    }

    VyrnAntivirusScanResult r;
    r.status = QStringLiteral("error");
    r.provider = QStringLiteral("clamav");
    r.mode = QStringLiteral("pre_scan");
    r.reasonCode = QStringLiteral("virus_scan_pre_scan_content_unavailable");
    r.safeUserReason = r.reasonCode;
    r.publicReasonCode = r.reasonCode;
    r.adminReasonCode = QStringLiteral("pre_scan_content_unavailable");
    // The phase, chunkIdx, expectedChunkLength and expectedChunkSha256 keys are what the search
    // above reads back. Renaming one here without changing the search would make each repeated
    // acknowledgement write another record.
    r.details = QJsonObject{{QStringLiteral("phase"), QStringLiteral("ack_before_scan")},
                            {QStringLiteral("contentAvailable"), false},
                            {QStringLiteral("scanExecuted"), false},
                            {QStringLiteral("chunkIdx"), chunkIdx},
                            {QStringLiteral("expectedChunkLength"), chunkLength},
                            {QStringLiteral("contentSize"), fileSize},
                            {QStringLiteral("taskId"), taskId},
                            {QStringLiteral("fileId"), fileId},
                            {QStringLiteral("publicReasonCode"), r.publicReasonCode},
                            {QStringLiteral("adminReasonCode"), r.adminReasonCode}};
    if (isSha256Hex(chunkDigest))
        r.details.insert(QStringLiteral("expectedChunkSha256"), chunkDigest);
    if (!contentDigest.isEmpty())
        r.details.insert(QStringLiteral("contentSha256"), contentDigest);
    // An error is not a verdict, so recordScanOutcome stores it without looking for conflicting
    // records. The two-argument form of arg() fills both places in one pass, so a percent sign
    // inside the task id is not taken for a placeholder.
    return recordScanOutcome(corpId, tenantId, targetType, targetId, taskPk, filePk, QString(), QString(), fileName,
                             fileSize, contentDigest, r, err, QStringLiteral("system"),
                             QStringLiteral("%1:%2").arg(taskId, fileId));
}
