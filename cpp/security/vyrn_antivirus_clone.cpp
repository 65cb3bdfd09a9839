// Clone scan reuse: a cloned delivery's file shares its source's stored content, so instead of a second clamd pass
// it records a new clean attempt that names the source's verdict. Only after proving the same content, tenant,
// node and virus policy, and only from a complete clean verdict with full version evidence. Runs inside the
// clone's transaction; a false answer makes the caller roll back.
#include "security/vyrn_antivirus.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_statement.h"
#include "security/vyrn_antivirus_internal.h"
#include "security/vyrn_security_pipeline.h"
#include "upload/vyrn_upload_hash.h"

#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>

using namespace vyrn_antivirus;

namespace {

struct CloneSide {
    QString corpId;
    qint64 tenantId = 0;
    QString taskId;
    QString localNode;
    QString srcNode;
    qint64 contentObjectId = 0;
    qint64 size = 0;
    QString sha256;
    QString name;
    QString fileId;
};

struct VirusStage {
    QString epoch;
    bool applicable = false;
    QJsonObject configuration;
    bool configurationValid = false;
};

CloneSide sideFrom(const QSqlQuery& q, int at)
{
    CloneSide s;
    s.corpId = q.value(at).toString();
    s.tenantId = q.value(at + 1).toLongLong();
    s.taskId = q.value(at + 2).toString();
    s.localNode = q.value(at + 3).toString();
    s.srcNode = q.value(at + 4).toString();
    s.contentObjectId = q.value(at + 5).toLongLong();
    s.size = q.value(at + 6).toLongLong();
    const QString server = q.value(at + 7).toString();
    s.sha256 = (server.isEmpty() ? q.value(at + 8).toString() : server).trimmed();
    s.name = q.value(at + 9).toString();
    s.fileId = q.value(at + 10).toString();
    return s;
}

VirusStage stageFrom(const QSqlQuery& q, int at)
{
    VirusStage s;
    s.epoch = q.value(at).toString().trimmed();
    s.applicable = q.value(at + 1).toInt() != 0;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(q.value(at + 2).toString().toUtf8(), &error);
    s.configurationValid = error.error == QJsonParseError::NoError && doc.isObject();
    s.configuration = doc.object();
    return s;
}

bool sameSha(const QString& a, const QString& b)
{
    return isSha256Hex(a) && isSha256Hex(b) && a.trimmed().compare(b.trimmed(), Qt::CaseInsensitive) == 0;
}

}  // namespace

bool VyrnAntivirusService::reuseCloneScan(qint64 sourceTaskPk, qint64 sourceFilePk, qint64 targetTaskPk,
                                          qint64 targetFilePk, QString* err)
{
    if (sourceTaskPk < 1 || sourceFilePk < 1 || targetTaskPk < 1 || targetFilePk < 1)
        return fail(err, QStringLiteral("clone_scan_reuse_identity_invalid"));

    CloneSide src, dst;
    {
        VyrnStatement q(db, QStringLiteral(
            "SELECT st.corp_id, st.tenant_id, st.task_id, COALESCE(st.local_node,''), COALESCE(st.src_node,''), "
            "COALESCE(sf.content_object_id,0), sf.size, COALESCE(sf.sha256_server,''), COALESCE(sf.sha256_client,''), "
            "COALESCE(sf.name,''), sf.file_id, "
            "dt.corp_id, dt.tenant_id, dt.task_id, COALESCE(dt.local_node,''), COALESCE(dt.src_node,''), "
            "COALESCE(df.content_object_id,0), df.size, COALESCE(df.sha256_server,''), COALESCE(df.sha256_client,''), "
            "COALESCE(df.name,''), df.file_id "
            "FROM task st JOIN task_file sf ON sf.task_pk=st.id, task dt JOIN task_file df ON df.task_pk=dt.id "
            "WHERE st.id=? AND sf.id=? AND dt.id=? AND df.id=?"));
        for (qint64 key : {sourceTaskPk, sourceFilePk, targetTaskPk, targetFilePk})
            q->addBindValue(key);
        if (!q.isPrepared() || !q->exec())
            return fail(err, QStringLiteral("clone_scan_reuse_identity_query_failed:%1")
                                 .arg(sqliteErrorText(q->lastError())));
        if (!q->next())
            return fail(err, QStringLiteral("clone_scan_reuse_identity_missing"));
        src = sideFrom(q.query(), 0);
        dst = sideFrom(q.query(), 11);
    }
    if (src.corpId.isEmpty() || src.corpId != dst.corpId || src.tenantId < 1 || src.tenantId != dst.tenantId ||
        src.localNode.isEmpty() || src.localNode != dst.localNode || src.localNode != config.nodeId ||
        src.srcNode.isEmpty() || src.srcNode != dst.srcNode || src.contentObjectId < 1 ||
        src.contentObjectId != dst.contentObjectId || src.size < 1 || src.size != dst.size ||
        !sameSha(src.sha256, dst.sha256))
        return fail(err, QStringLiteral("clone_scan_reuse_content_identity_mismatch"));

    VirusStage srcStage, dstStage;
    {
        VyrnStatement q(db, QStringLiteral(
            "SELECT tp.configuration_epoch, ts.applicable, ts.stage_configuration_json, "
            "sp.configuration_epoch, ss.applicable, ss.stage_configuration_json "
            "FROM file_security_processing_plan tp "
            "JOIN file_security_processing_plan_stage ts ON ts.plan_pk=tp.id AND ts.step_key='virus', "
            "file_security_processing_plan sp "
            "JOIN file_security_processing_plan_stage ss ON ss.plan_pk=sp.id AND ss.step_key='virus' "
            "WHERE tp.task_pk=? AND tp.file_pk=? AND sp.task_pk=? AND sp.file_pk=? LIMIT 1"));
        for (qint64 key : {targetTaskPk, targetFilePk, sourceTaskPk, sourceFilePk})
            q->addBindValue(key);
        if (!q.isPrepared() || !q->exec())
            return fail(err, QStringLiteral("clone_scan_reuse_plan_query_failed:%1")
                                 .arg(sqliteErrorText(q->lastError())));
        if (!q->next())
            return fail(err, QStringLiteral("clone_scan_reuse_plan_missing"));
        dstStage = stageFrom(q.query(), 0);
        srcStage = stageFrom(q.query(), 3);
    }
    // The epochs may differ: an equal virus stage configuration is what makes the verdict transferable.
    if (srcStage.epoch.isEmpty() || dstStage.epoch.isEmpty() || !srcStage.applicable || !dstStage.applicable ||
        !srcStage.configurationValid || !dstStage.configurationValid || srcStage.configuration.isEmpty() ||
        dstStage.configuration.isEmpty() || srcStage.configuration != dstStage.configuration)
        return fail(err, QStringLiteral("clone_scan_reuse_virus_policy_incompatible"));

    qint64 recordId = 0, recordSize = 0, recordDbTime = 0;
    QString recordSha, recordStatus, provider, signature, reasonCode, scanMode, engine, signatures, fingerprint,
        executorNode, executorProcess, publicReason, adminReason, storageKey;
    QJsonObject details;
    bool detailsValid = false;
    {
        VyrnStatement q(db, QStringLiteral(
            "SELECT id, COALESCE(file_size,0), COALESCE(sha256,''), COALESCE(status,''), COALESCE(provider,''), "
            "COALESCE(signature,''), COALESCE(reason_code,''), COALESCE(details_json,''), COALESCE(scan_mode,''), "
            "COALESCE(engine_version,''), COALESCE(signature_version,''), COALESCE(signature_db_updated_at,0), "
            "COALESCE(policy_fingerprint,''), COALESCE(executor_node_id,''), COALESCE(executor_process_id,''), "
            "COALESCE(public_reason_code,''), COALESCE(admin_reason_code,''), COALESCE(storage_key,'') "
            "FROM antivirus_scan_record WHERE corp_id=? AND tenant_id=? AND target_type='task_file' AND target_id=? "
            "AND task_pk=? AND file_pk=? ORDER BY updated_at DESC, id DESC LIMIT 1"));
        for (const QVariant& v : QVariantList{src.corpId, src.tenantId, QString::number(sourceFilePk), sourceTaskPk,
                                              sourceFilePk})
            q->addBindValue(v);
        if (!q.isPrepared() || !q->exec())
            return fail(err, QStringLiteral("clone_scan_reuse_source_lookup_failed:%1")
                                 .arg(sqliteErrorText(q->lastError())));
        if (!q->next())
            return fail(err, QStringLiteral("clone_scan_reuse_source_missing"));
        recordId = q->value(0).toLongLong();
        recordSize = q->value(1).toLongLong();
        recordSha = q->value(2).toString().trimmed();
        recordStatus = q->value(3).toString().trimmed().toLower();
        provider = q->value(4).toString().trimmed();
        signature = q->value(5).toString();
        reasonCode = q->value(6).toString();
        details = parseObject(q->value(7).toString(), &detailsValid);
        scanMode = q->value(8).toString().trimmed();
        engine = q->value(9).toString().trimmed();
        signatures = q->value(10).toString().trimmed();
        recordDbTime = q->value(11).toLongLong();
        fingerprint = q->value(12).toString().trimmed();
        executorNode = q->value(13).toString().trimmed();
        executorProcess = q->value(14).toString();
        publicReason = q->value(15).toString();
        adminReason = q->value(16).toString();
        storageKey = q->value(17).toString().trimmed();
    }
    const auto detailText = [&details](const char* key) {
        return details.value(QLatin1String(key)).toString().trimmed();
    };
    const QString detailsEpoch = detailText("configurationEpoch");
    const bool complete =
        detailsValid && recordId >= 1 && recordSize == src.size && sameSha(recordSha, src.sha256) &&
        sameSha(detailText("contentSha256"), src.sha256) &&
        details.value(QStringLiteral("contentSize")).toInteger() == src.size && recordStatus == QLatin1String("clean") &&
        detailText("canonicalResult").toLower() == QLatin1String("clean") && !provider.isEmpty() &&
        !scanMode.isEmpty() && !engine.isEmpty() && !signatures.isEmpty() && !fingerprint.isEmpty() &&
        recordDbTime > 0 && !detailsEpoch.isEmpty() && detailsEpoch == srcStage.epoch &&
        fingerprint == srcStage.epoch && executorNode == src.localNode && !executorProcess.isEmpty() &&
        !storageKey.isEmpty() && detailText("provider") == provider && detailText("mode") == scanMode &&
        detailText("engineVersion") == engine && detailText("signatureVersion") == signatures &&
        details.value(QStringLiteral("signatureDatabaseUpdatedAt")).toInteger() == recordDbTime;
    if (!complete)
        return fail(err, QStringLiteral("clone_scan_reuse_source_evidence_incomplete"));
    const auto stageProvider = [](const VirusStage& s) {
        return s.configuration.value(QStringLiteral("providerKey")).toString().trimmed();
    };
    const auto stageMode = [](const VirusStage& s) {
        return s.configuration.value(QStringLiteral("configSummary")).toObject().value(QStringLiteral("mode"))
            .toString()
            .trimmed();
    };
    if (stageProvider(srcStage) != provider || stageProvider(dstStage) != provider || stageMode(srcStage) != scanMode ||
        stageMode(dstStage) != scanMode)
        return fail(err, QStringLiteral("clone_scan_reuse_provider_incompatible"));

    VyrnAntivirusScanResult reuse;
    reuse.status = QStringLiteral("clean");
    reuse.provider = provider;
    reuse.mode = scanMode;
    reuse.signature = signature;
    reuse.reasonCode = QStringLiteral("virus_scan_reused");
    reuse.safeUserReason = safeUserReasonCode(reuse.status, reuse.reasonCode);
    reuse.publicReasonCode = QStringLiteral("virus_scan_clean");
    reuse.adminReasonCode = QStringLiteral("virus_scan_reused");
    reuse.engineVersion = engine;
    reuse.signatureVersion = signatures;
    reuse.signatureDbUpdatedAt = recordDbTime;
    reuse.policyFingerprint = dstStage.epoch;
    reuse.executorProcessId = scanLeaseOwner(config.nodeId);
    reuse.actorType = QStringLiteral("system");
    reuse.reusedFromScanId = recordId;
    reuse.details = details;
    const QJsonObject facts{{QStringLiteral("canonicalResult"), QStringLiteral("clean")},
                            {QStringLiteral("scanStatus"), QStringLiteral("clean")},
                            {QStringLiteral("provider"), provider},
                            {QStringLiteral("mode"), scanMode},
                            {QStringLiteral("engineVersion"), engine},
                            {QStringLiteral("signatureVersion"), signatures},
                            {QStringLiteral("signatureDatabaseUpdatedAt"), recordDbTime},
                            {QStringLiteral("publicReasonCode"), QStringLiteral("virus_scan_clean")},
                            {QStringLiteral("adminReasonCode"), QStringLiteral("virus_scan_reused")},
                            {QStringLiteral("configurationEpoch"), dstStage.epoch},
                            {QStringLiteral("policyFingerprint"), dstStage.epoch},
                            {QStringLiteral("reusedFromScanId"), recordId},
                            {QStringLiteral("sourceTaskPk"), sourceTaskPk},
                            {QStringLiteral("sourceFilePk"), sourceFilePk},
                            {QStringLiteral("contentObjectId"), src.contentObjectId},
                            {QStringLiteral("targetTaskPk"), targetTaskPk},
                            {QStringLiteral("targetFilePk"), targetFilePk},
                            {QStringLiteral("reuseReason"), QStringLiteral("clone_content_identity")},
                            {QStringLiteral("sourceVirusPlanEpoch"), srcStage.epoch},
                            {QStringLiteral("targetVirusPlanEpoch"), dstStage.epoch},
                            {QStringLiteral("sourceReasonCode"), reasonCode},
                            {QStringLiteral("sourcePublicReasonCode"), publicReason},
                            {QStringLiteral("sourceAdminReasonCode"), adminReason},
                            {QStringLiteral("sourceExecutorNodeId"), executorNode},
                            {QStringLiteral("sourceExecutorProcessId"), executorProcess},
                            {QStringLiteral("sourceStorageKey"), storageKey},
                            {QStringLiteral("sourceTaskId"), src.taskId},
                            {QStringLiteral("sourceFileId"), src.fileId},
                            {QStringLiteral("targetTaskId"), dst.taskId},
                            {QStringLiteral("targetFileId"), dst.fileId}};
    for (auto it = facts.constBegin(); it != facts.constEnd(); ++it)
        reuse.details.insert(it.key(), it.value());

    qint64 scanId = 0;
    VyrnAntivirusScanResult claimed;
    if (!claimScanAttempt(src.corpId, src.tenantId, QStringLiteral("task_file"), QString::number(targetFilePk),
                          targetTaskPk, targetFilePk, QString(), storageKey, dst.name.isEmpty() ? src.name : dst.name,
                          dst.size, dst.sha256, reuse, &scanId, err, QStringLiteral("system"),
                          QStringLiteral("%1:%2").arg(dst.taskId, dst.fileId), &claimed))
        return false;
    const QJsonObject keys{{QStringLiteral("scanId"), scanId},
                           {QStringLiteral("reusedFromScanId"), recordId},
                           {QStringLiteral("targetTaskPk"), targetTaskPk},
                           {QStringLiteral("targetFilePk"), targetFilePk}};
    for (auto it = keys.constBegin(); it != keys.constEnd(); ++it)
        claimed.details.insert(it.key(), it.value());
    VyrnAntivirusScanResult stored;
    if (!markScanScanning(scanId, err) || !finishScan(scanId, claimed, err, &stored))
        return false;
    for (auto it = keys.constBegin(); it != keys.constEnd(); ++it)
        stored.details.insert(it.key(), it.value());
    if (!VyrnSecurityPipelineService(config, db)
             .markStepDone(targetTaskPk, targetFilePk, QStringLiteral("virus"), QStringLiteral("virus_scan_clean"),
                           stored.details))
        return fail(err, QStringLiteral("clone_scan_reuse_security_fact_failed"));
    return true;
}
