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

// One end of the clone, joined from a task row and its file row. Text columns that may be NULL
// arrive as empty strings, so a missing value shows up as emptiness and sameContentIdentity has to
// test for it.
struct CloneSide {
    QString corpId;
    qint64 tenantId = 0;
    QString taskId;
    QString localNode;
    QString srcNode;
    // Zero stands for a file row without a content object, through the COALESCE in the query. Two
    // such files would agree as 0 == 0, which is why sameContentIdentity also demands at least 1.
    qint64 contentObjectId = 0;
    qint64 size = 0;
    QString sha256;
    QString name;
    QString fileId;
};

// The 'virus' step of one file's processing plan: the epoch belongs to the plan, the other values
// to the stage.
struct VirusStage {
    QString epoch;
    bool applicable = false;
    QJsonObject configuration;
    // Kept beside the object because unreadable JSON and a plain {} both leave configuration
    // empty.
    bool configurationValid = false;
};

// Reads eleven consecutive columns from offset at, in the order of the SELECT in loadCloneSides: 0
// to 10 for the source, 11 to 21 for the clone. A column added to one half must be added to the
// other, and the second offset moved with it.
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
    // The server column's hash takes precedence; the client column counts only when the server one
    // is empty.
    const QString server = q.value(at + 7).toString();
    s.sha256 = (server.isEmpty() ? q.value(at + 8).toString() : server).trimmed();
    s.name = q.value(at + 9).toString();
    s.fileId = q.value(at + 10).toString();
    return s;
}

// Takes three consecutive columns: plan epoch, applicable flag and configuration text.
VirusStage stageFrom(const QSqlQuery& q, int at)
{
    VirusStage s;
    s.epoch = q.value(at).toString().trimmed();
    s.applicable = q.value(at + 1).toInt() != 0;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(q.value(at + 2).toString().toUtf8(), &error);
    // Parsing without error is not enough: a text such as [] is valid JSON but no object. In that
    // case, as after a parse error, object() returns an empty object and the flag stays false.
    s.configurationValid = error.error == QJsonParseError::NoError && doc.isObject();
    s.configuration = doc.object();
    return s;
}

// Without the format checks, two absent hashes would compare equal as empty strings. Letter case
// is ignored, so the same digest written in upper and lower case still matches.
bool sameSha(const QString& a, const QString& b)
{
    return isSha256Hex(a) && isSha256Hex(b) && a.trimmed().compare(b.trimmed(), Qt::CaseInsensitive) == 0;
}

// The source's file and the clone's, each with its task.
struct CloneKeys {
    qint64 sourceTaskPk = 0;
    qint64 sourceFilePk = 0;
    qint64 targetTaskPk = 0;
    qint64 targetFilePk = 0;
};

// Each file is joined to its task by task_pk, so a file key paired with a foreign task gives no
// row and ends as identity_missing. Both ends come from one statement, and src and dst are written
// only once a row is there.
bool loadCloneSides(const QSqlDatabase& db, const CloneKeys& k, CloneSide* src, CloneSide* dst, QString* err)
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
    // Bound in the order of the placeholders, source pair first. All four are plain integers, so a
    // swapped pair would raise no error here but would exchange the roles of source and clone.
    for (qint64 key : {k.sourceTaskPk, k.sourceFilePk, k.targetTaskPk, k.targetFilePk})
        q->addBindValue(key);
    if (!q.isPrepared() || !q->exec())
        return fail(err, QStringLiteral("clone_scan_reuse_identity_query_failed:%1")
                             .arg(sqliteErrorText(q->lastError())));
    if (!q->next())
        return fail(err, QStringLiteral("clone_scan_reuse_identity_missing"));
    *src = sideFrom(q.query(), 0);
    *dst = sideFrom(q.query(), 11);
    return true;
}

// One tenant, this node, one sender node and one stored content of the same size and hash.
bool sameContentIdentity(const QString& nodeId, const CloneSide& src, const CloneSide& dst)
{
    // Each value is tested for presence as well as equality, since two missing values would
    // otherwise count as a match. The lower bound on size means that empty files are refused. The
    // local node must also be the node running this code, not just the same on both sides.
    return !src.corpId.isEmpty() && src.corpId == dst.corpId && src.tenantId >= 1 && src.tenantId == dst.tenantId &&
           !src.localNode.isEmpty() && src.localNode == dst.localNode && src.localNode == nodeId &&
           !src.srcNode.isEmpty() && src.srcNode == dst.srcNode && src.contentObjectId >= 1 &&
           src.contentObjectId == dst.contentObjectId && src.size >= 1 && src.size == dst.size &&
           sameSha(src.sha256, dst.sha256);
}

// Fetches both plans as one row, so a missing plan or a missing virus stage on either side ends in
// the same plan_missing error. The clone's columns come first here, at 0 to 2, and the source's at
// 3 to 5.
bool loadVirusStages(const QSqlDatabase& db, const CloneKeys& k, VirusStage* srcStage, VirusStage* dstStage,
                     QString* err)
{
    VyrnStatement q(db, QStringLiteral(
        "SELECT tp.configuration_epoch, ts.applicable, ts.stage_configuration_json, "
        "sp.configuration_epoch, ss.applicable, ss.stage_configuration_json "
        "FROM file_security_processing_plan tp "
        "JOIN file_security_processing_plan_stage ts ON ts.plan_pk=tp.id AND ts.step_key='virus', "
        "file_security_processing_plan sp "
        "JOIN file_security_processing_plan_stage ss ON ss.plan_pk=sp.id AND ss.step_key='virus' "
        "WHERE tp.task_pk=? AND tp.file_pk=? AND sp.task_pk=? AND sp.file_pk=? LIMIT 1"));
    // Target pair first, the reverse of loadCloneSides, because the placeholders here name the
    // clone's plan before the source's.
    for (qint64 key : {k.targetTaskPk, k.targetFilePk, k.sourceTaskPk, k.sourceFilePk})
        q->addBindValue(key);
    if (!q.isPrepared() || !q->exec())
        return fail(err, QStringLiteral("clone_scan_reuse_plan_query_failed:%1")
                             .arg(sqliteErrorText(q->lastError())));
    if (!q->next())
        return fail(err, QStringLiteral("clone_scan_reuse_plan_missing"));
    *dstStage = stageFrom(q.query(), 0);
    *srcStage = stageFrom(q.query(), 3);
    return true;
}

// The epochs may differ: an equal virus stage configuration is what makes the verdict transferable.
bool compatibleStages(const VirusStage& srcStage, const VirusStage& dstStage)
{
    // An empty configuration is refused even if it parsed, since two empty objects would be equal
    // without showing any common policy. The comparison goes by keys and values, so {"a":1,"b":2}
    // equals {"b":2,"a":1}.
    return !srcStage.epoch.isEmpty() && !dstStage.epoch.isEmpty() && srcStage.applicable && dstStage.applicable &&
           srcStage.configurationValid && dstStage.configurationValid && !srcStage.configuration.isEmpty() &&
           !dstStage.configuration.isEmpty() && srcStage.configuration == dstStage.configuration;
}

// The source file's latest scan record.
struct SourceScan {
    // NULL numbers load as 0, which completeCleanEvidence rejects for the size and the signature
    // database time.
    qint64 recordId = 0, size = 0, dbTime = 0;
    QString sha, status, provider, signature, reasonCode, scanMode, engine, signatures, fingerprint, executorNode,
        executorProcess, publicReason, adminReason, storageKey;
    QJsonObject details;
    bool detailsValid = false;
};

// The query does not filter on status, so the newest record decides, with the higher id winning a
// tie. If record 5 is clean and record 7, updated later, is not, record 7 is loaded and the reuse
// is refused; there is no falling back to the older clean one.
bool loadSourceScan(const QSqlDatabase& db, const CloneSide& src, const CloneKeys& k, SourceScan* s, QString* err)
{
    VyrnStatement q(db, QStringLiteral(
        "SELECT id, COALESCE(file_size,0), COALESCE(sha256,''), COALESCE(status,''), COALESCE(provider,''), "
        "COALESCE(signature,''), COALESCE(reason_code,''), COALESCE(details_json,''), COALESCE(scan_mode,''), "
        "COALESCE(engine_version,''), COALESCE(signature_version,''), COALESCE(signature_db_updated_at,0), "
        "COALESCE(policy_fingerprint,''), COALESCE(executor_node_id,''), COALESCE(executor_process_id,''), "
        "COALESCE(public_reason_code,''), COALESCE(admin_reason_code,''), COALESCE(storage_key,'') "
        "FROM antivirus_scan_record WHERE corp_id=? AND tenant_id=? AND target_type='task_file' AND target_id=? "
        "AND task_pk=? AND file_pk=? ORDER BY updated_at DESC, id DESC LIMIT 1"));
    // The file key is bound twice: as text for target_id and as a number for file_pk, for example
    // "42" and 42.
    for (const QVariant& v : QVariantList{src.corpId, src.tenantId, QString::number(k.sourceFilePk), k.sourceTaskPk,
                                          k.sourceFilePk})
        q->addBindValue(v);
    if (!q.isPrepared() || !q->exec())
        return fail(err, QStringLiteral("clone_scan_reuse_source_lookup_failed:%1")
                             .arg(sqliteErrorText(q->lastError())));
    if (!q->next())
        return fail(err, QStringLiteral("clone_scan_reuse_source_missing"));
    s->recordId = q->value(0).toLongLong();
    s->size = q->value(1).toLongLong();
    s->sha = q->value(2).toString().trimmed();
    // Lowercased here because completeCleanEvidence compares with "clean" exactly.
    s->status = q->value(3).toString().trimmed().toLower();
    s->provider = q->value(4).toString().trimmed();
    s->signature = q->value(5).toString();
    s->reasonCode = q->value(6).toString();
    s->details = parseObject(q->value(7).toString(), &s->detailsValid);
    s->scanMode = q->value(8).toString().trimmed();
    s->engine = q->value(9).toString().trimmed();
    s->signatures = q->value(10).toString().trimmed();
    s->dbTime = q->value(11).toLongLong();
    s->fingerprint = q->value(12).toString().trimmed();
    s->executorNode = q->value(13).toString().trimmed();
    s->executorProcess = q->value(14).toString();
    s->publicReason = q->value(15).toString();
    s->adminReason = q->value(16).toString();
    s->storageKey = q->value(17).toString().trimmed();
    return true;
}

// A clean verdict on this very content under the source's virus plan, with its full version evidence and its
// details agreeing with its columns.
bool completeCleanEvidence(const SourceScan& s, const CloneSide& src, const VirusStage& srcStage)
{
    // A missing key or a value that is no string reads as empty text, which then fails against
    // columns required to be non-empty.
    const auto detailText = [&s](const char* key) {
        return s.details.value(QLatin1String(key)).toString().trimmed();
    };
    const QString detailsEpoch = detailText("configurationEpoch");
    // The fingerprint column and the epoch in the details must both equal the source plan's
    // present epoch, so a verdict recorded under an earlier epoch is refused even if its status is
    // clean. The scan must also have run on the source's own node. The numbers in details need no
    // presence test: a missing one reads as 0, while src.size is at least 1 and dbTime is above 0.
    return s.detailsValid && s.recordId >= 1 && s.size == src.size && sameSha(s.sha, src.sha256) &&
           sameSha(detailText("contentSha256"), src.sha256) &&
           s.details.value(QStringLiteral("contentSize")).toInteger() == src.size &&
           s.status == QLatin1String("clean") && detailText("canonicalResult").toLower() == QLatin1String("clean") &&
           !s.provider.isEmpty() && !s.scanMode.isEmpty() && !s.engine.isEmpty() && !s.signatures.isEmpty() &&
           !s.fingerprint.isEmpty() && s.dbTime > 0 && !detailsEpoch.isEmpty() && detailsEpoch == srcStage.epoch &&
           s.fingerprint == srcStage.epoch && s.executorNode == src.localNode && !s.executorProcess.isEmpty() &&
           !s.storageKey.isEmpty() && detailText("provider") == s.provider && detailText("mode") == s.scanMode &&
           detailText("engineVersion") == s.engine && detailText("signatureVersion") == s.signatures &&
           s.details.value(QStringLiteral("signatureDatabaseUpdatedAt")).toInteger() == s.dbTime;
}

// Both virus stages name the scanner and mode that gave the verdict.
bool sameProvider(const SourceScan& s, const VirusStage& srcStage, const VirusStage& dstStage)
{
    // The two settings sit at different depths: providerKey at the top of the configuration, mode
    // inside configSummary. If either is absent the lambda returns empty text, which cannot match
    // because completeCleanEvidence has already required a provider and a mode.
    const auto stageProvider = [](const VirusStage& stage) {
        return stage.configuration.value(QStringLiteral("providerKey")).toString().trimmed();
    };
    const auto stageMode = [](const VirusStage& stage) {
        return stage.configuration.value(QStringLiteral("configSummary")).toObject().value(QStringLiteral("mode"))
            .toString()
            .trimmed();
    };
    return stageProvider(srcStage) == s.provider && stageProvider(dstStage) == s.provider &&
           stageMode(srcStage) == s.scanMode && stageMode(dstStage) == s.scanMode;
}

// The clone's clean attempt: the source's verdict and evidence under the clone's plan, with the facts that tie
// the two together.
VyrnAntivirusScanResult reusedVerdict(const QString& nodeId, const SourceScan& s, const CloneKeys& k,
                                      const CloneSide& src, const CloneSide& dst, const VirusStage& srcStage,
                                      const VirusStage& dstStage)
{
    VyrnAntivirusScanResult reuse;
    reuse.status = QStringLiteral("clean");
    reuse.provider = s.provider;
    reuse.mode = s.scanMode;
    reuse.signature = s.signature;
    // The reuse shows in this code and in the admin code, while the public code states only that
    // the file is clean.
    reuse.reasonCode = QStringLiteral("virus_scan_reused");
    reuse.safeUserReason = safeUserReasonCode(reuse.status, reuse.reasonCode);
    reuse.publicReasonCode = QStringLiteral("virus_scan_clean");
    reuse.adminReasonCode = QStringLiteral("virus_scan_reused");
    reuse.engineVersion = s.engine;
    reuse.signatureVersion = s.signatures;
    reuse.signatureDbUpdatedAt = s.dbTime;
    // The clone's epoch, not the source's. With source epoch A and clone epoch B, the new attempt
    // carries B as fingerprint and as configurationEpoch, the agreement completeCleanEvidence asks
    // of a source, and A survives in sourceVirusPlanEpoch.
    reuse.policyFingerprint = dstStage.epoch;
    reuse.executorProcessId = scanLeaseOwner(nodeId);
    reuse.actorType = QStringLiteral("system");
    reuse.reusedFromScanId = s.recordId;
    // Starting from the source's details keeps keys that the facts below don't set, such as
    // contentSha256 and contentSize. They hold for the clone too, because sameContentIdentity has
    // proved hash and size equal.
    reuse.details = s.details;
    const QJsonObject facts{{QStringLiteral("canonicalResult"), QStringLiteral("clean")},
                            {QStringLiteral("scanStatus"), QStringLiteral("clean")},
                            {QStringLiteral("provider"), s.provider},
                            {QStringLiteral("mode"), s.scanMode},
                            {QStringLiteral("engineVersion"), s.engine},
                            {QStringLiteral("signatureVersion"), s.signatures},
                            {QStringLiteral("signatureDatabaseUpdatedAt"), s.dbTime},
                            {QStringLiteral("publicReasonCode"), QStringLiteral("virus_scan_clean")},
                            {QStringLiteral("adminReasonCode"), QStringLiteral("virus_scan_reused")},
                            {QStringLiteral("configurationEpoch"), dstStage.epoch},
                            {QStringLiteral("policyFingerprint"), dstStage.epoch},
                            {QStringLiteral("reusedFromScanId"), s.recordId},
                            {QStringLiteral("sourceTaskPk"), k.sourceTaskPk},
                            {QStringLiteral("sourceFilePk"), k.sourceFilePk},
                            {QStringLiteral("contentObjectId"), src.contentObjectId},
                            {QStringLiteral("targetTaskPk"), k.targetTaskPk},
                            {QStringLiteral("targetFilePk"), k.targetFilePk},
                            {QStringLiteral("reuseReason"), QStringLiteral("clone_content_identity")},
                            {QStringLiteral("sourceVirusPlanEpoch"), srcStage.epoch},
                            {QStringLiteral("targetVirusPlanEpoch"), dstStage.epoch},
                            {QStringLiteral("sourceReasonCode"), s.reasonCode},
                            {QStringLiteral("sourcePublicReasonCode"), s.publicReason},
                            {QStringLiteral("sourceAdminReasonCode"), s.adminReason},
                            {QStringLiteral("sourceExecutorNodeId"), s.executorNode},
                            {QStringLiteral("sourceExecutorProcessId"), s.executorProcess},
                            {QStringLiteral("sourceStorageKey"), s.storageKey},
                            {QStringLiteral("sourceTaskId"), src.taskId},
                            {QStringLiteral("sourceFileId"), src.fileId},
                            {QStringLiteral("targetTaskId"), dst.taskId},
                            {QStringLiteral("targetFileId"), dst.fileId}};
    // insert replaces a key that exists, so the copied values give way to the clone's. If the
    // source was itself a reuse, its link is overwritten as well: when 20 reused 10 and is now
    // cloned, the new attempt names 20.
    for (auto it = facts.constBegin(); it != facts.constEnd(); ++it)
        reuse.details.insert(it.key(), it.value());
    return reuse;
}

// Overwrites keys already present, so it can be applied to a result whatever its details hold.
void addKeys(QJsonObject& details, const QJsonObject& keys)
{
    for (auto it = keys.constBegin(); it != keys.constEnd(); ++it)
        details.insert(it.key(), it.value());
}

}  // namespace

// Runs the checks from cheap to detailed and stops at the first that fails, leaving its code in
// err. Nothing is written until claimScanAttempt, after every comparison has passed.
bool VyrnAntivirusService::reuseCloneScan(qint64 sourceTaskPk, qint64 sourceFilePk, qint64 targetTaskPk,
                                          qint64 targetFilePk, QString* err)
{
    if (sourceTaskPk < 1 || sourceFilePk < 1 || targetTaskPk < 1 || targetFilePk < 1)
        return fail(err, QStringLiteral("clone_scan_reuse_identity_invalid"));
    const CloneKeys keys{sourceTaskPk, sourceFilePk, targetTaskPk, targetFilePk};

    CloneSide src, dst;
    if (!loadCloneSides(db, keys, &src, &dst, err))
        return false;
    // Must stay ahead of completeCleanEvidence, which compares the record with src without testing
    // src itself. With a src.size of 0, a missing contentSize would read as 0 and pass as equal.
    if (!sameContentIdentity(config.nodeId, src, dst))
        return fail(err, QStringLiteral("clone_scan_reuse_content_identity_mismatch"));
    VirusStage srcStage, dstStage;
    if (!loadVirusStages(db, keys, &srcStage, &dstStage, err))
        return false;
    if (!compatibleStages(srcStage, dstStage))
        return fail(err, QStringLiteral("clone_scan_reuse_virus_policy_incompatible"));
    SourceScan source;
    if (!loadSourceScan(db, src, keys, &source, err))
        return false;
    if (!completeCleanEvidence(source, src, srcStage))
        return fail(err, QStringLiteral("clone_scan_reuse_source_evidence_incomplete"));
    // Relies on completeCleanEvidence having run, since that is where an empty provider or mode is
    // ruled out.
    if (!sameProvider(source, srcStage, dstStage))
        return fail(err, QStringLiteral("clone_scan_reuse_provider_incompatible"));

    const VyrnAntivirusScanResult reuse = reusedVerdict(config.nodeId, source, keys, src, dst, srcStage, dstStage);
    qint64 scanId = 0;
    VyrnAntivirusScanResult claimed;
    // The attempt is filed under the clone's task and file keys but with the source's storage key,
    // as both share one stored content. The clone's name is used unless it is empty. Corp and
    // tenant can be taken from src because they were proved equal to the clone's.
    if (!claimScanAttempt(src.corpId, src.tenantId, QStringLiteral("task_file"), QString::number(targetFilePk),
                          targetTaskPk, targetFilePk, QString(), source.storageKey,
                          dst.name.isEmpty() ? src.name : dst.name, dst.size, dst.sha256, reuse, &scanId, err,
                          QStringLiteral("system"), QStringLiteral("%1:%2").arg(dst.taskId, dst.fileId), &claimed))
        return false;
    // Built only now because scanId is known only once the claim has succeeded.
    const QJsonObject recordKeys{{QStringLiteral("scanId"), scanId},
                                 {QStringLiteral("reusedFromScanId"), source.recordId},
                                 {QStringLiteral("targetTaskPk"), targetTaskPk},
                                 {QStringLiteral("targetFilePk"), targetFilePk}};
    addKeys(claimed.details, recordKeys);
    VyrnAntivirusScanResult stored;
    // The attempt is marked as scanning before it is finished, although no scan takes place. The
    // short circuit keeps finishScan from running when the first change fails.
    if (!markScanScanning(scanId, err) || !finishScan(scanId, claimed, err, &stored))
        return false;
    // stored is a result separate from claimed, so the keys are put in again before its details go
    // to the pipeline.
    addKeys(stored.details, recordKeys);
    // Closes the virus step in the clone's plan with the stored evidence. This comes last, so the
    // step is marked done only after the scan has been finished. markStepDone is given no err,
    // hence the code set here.
    if (!VyrnSecurityPipelineService(config, db)
             .markStepDone(targetTaskPk, targetFilePk, QStringLiteral("virus"), QStringLiteral("virus_scan_clean"),
                           stored.details))
        return fail(err, QStringLiteral("clone_scan_reuse_security_fact_failed"));
    return true;
}
