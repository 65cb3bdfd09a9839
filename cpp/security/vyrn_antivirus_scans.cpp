// The scan drivers: a task file under its frozen plan (skip, missing plan, module off, reuse of an identical clean
// scan, or a live clamd scan with its step facts and audit event), an approval attachment held in memory, and the
// re-recording of an attachment outcome lost to a rolled-back transaction.
#include "security/vyrn_antivirus.h"

#include "audit/vyrn_audit.h"
#include "core/vyrn_common.h"
#include "db/vyrn_db_statement.h"
#include "modules/vyrn_module_capability.h"
#include "security/vyrn_antivirus_internal.h"
#include "security/vyrn_security_pipeline.h"
#include "security/vyrn_security_steps.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QScopeGuard>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>
#include <optional>

using namespace vyrn_antivirus;

namespace {

const QString kVirusStep = QStringLiteral("virus");
const QString kAntivirusModule = QStringLiteral("antivirus");

// A result's codes after a scan, as every scan driver normalises them before recording.
void normaliseScanned(VyrnAntivirusScanResult& r, const QString& policyFingerprint, bool probeOk,
                      const QString& engine, const QString& signatures, qint64 dbTime)
{
    r.status = canonicalScanStatus(r.status);
    if (r.reasonCode.isEmpty())
        r.reasonCode = defaultReasonCode(r.status);
    r.safeUserReason = safeUserReasonCode(r.status, r.reasonCode);
    r.publicReasonCode = publicReasonCode(r.status, r.reasonCode);
    if (r.adminReasonCode.isEmpty())
        r.adminReasonCode = r.reasonCode;
    r.policyFingerprint = policyFingerprint;
    r.engineVersion = engine;
    r.signatureVersion = signatures;
    r.signatureDbUpdatedAt = dbTime;
    VyrnAntivirusService::applyVersionEvidenceRule(r, probeOk, engine, signatures, dbTime);
}

VyrnAntivirusScanResult outcomeOf(const QString& status, const QString& reason, const QString& admin,
                                  const QString& policyFingerprint, const QJsonObject& details)
{
    VyrnAntivirusScanResult r;
    r.status = status;
    r.reasonCode = reason;
    r.adminReasonCode = admin;
    r.policyFingerprint = policyFingerprint;
    r.details = details;
    return r;
}

// The versions a live scan is recorded with, as clamd's VERSION reply reports them. The request goes out at once
// and the scan goes on with what the same daemon reported last while clamd answers; nothing written with them may
// be committed before confirm() has compared them with the reply. Without an earlier reply to go on with, or
// without a request to wait for, the reply itself is used from the start.
class ProbedVersions
{
  public:
    explicit ProbedVersions(const VyrnAntivirusConfig& settings) : probe_(settings)
    {
        std::optional<VyrnClamdVersion> last;
        if (probe_.sent())
            last = VyrnClamdVersionProbe::lastReported(settings);
        confirmed_ = !last;
        current_ = last ? *last : probe_.result();
    }

    // The versions to go on with. After confirm() found the reply missing, this is where it is waited for.
    const VyrnClamdVersion& current()
    {
        if (late_) {
            late_ = false;
            confirmed_ = true;
            current_ = probe_.result();
        }
        return current_;
    }

    // Whether current() holds what the reply reports. False when it reports otherwise (current() takes its word)
    // or, without mayWait, when it has not come yet (current() waits for it): whatever was done with the old
    // versions is to be undone and done again.
    bool confirm(bool mayWait)
    {
        if (confirmed_)
            return true;
        if (!mayWait && !probe_.answered()) {
            late_ = true;
            return false;
        }
        confirmed_ = true;
        const VyrnClamdVersion reported = probe_.result();
        if (reported == current_)
            return true;
        current_ = reported;
        return false;
    }

  private:
    VyrnClamdVersionProbe probe_;
    VyrnClamdVersion current_;
    bool confirmed_ = false;
    bool late_ = false;
};

// Which attempt of a wait for clamd a scan of this content is: one more than the newest record of the target when
// that record kept a wait for the same content, else the first.
int scannerAttemptOf(const QSqlDatabase& db, qint64 tenantId, const QString& targetType, const QString& targetId,
                     const QString& contentSha)
{
    VyrnPointRead q(db, "SELECT COALESCE(sha256,''), "
                        "COALESCE(CAST(json_extract(details_json,'$.scannerWait.attempt') AS INTEGER),0) "
                        "FROM antivirus_scan_record WHERE tenant_id IS ? AND target_type=? AND target_id=? "
                        "ORDER BY attempt_no DESC, id DESC LIMIT 1");
    if (tenantId > 0)
        q.bind(1, tenantId);
    else
        q.bindNull(1);
    q.bind(2, targetType);
    q.bind(3, targetId);
    if (!q.next() || q.text(0).compare(contentSha, Qt::CaseInsensitive) != 0)
        return 1;
    return int(std::max<qint64>(0, q.int64(1))) + 1;
}

// Whether the file's upload may still live, for a wait past the counted attempts: its task neither ended nor
// cancelled, and the file's incomplete-upload days, counted from its last chunk, not over. A failed read says no.
bool uploadMayLive(const QSqlDatabase& db, qint64 taskPk, qint64 filePk, qint64 now)
{
    VyrnPointRead q(db, "SELECT t.status NOT IN ('F','C','E') AND t.cancelled_at IS NULL, "
                        "COALESCE(tf.last_chunk_activity_at, tf.created_at, 0) + tf.incomplete_upload_days*86400 "
                        "FROM task t JOIN task_file tf ON tf.task_pk=t.id WHERE t.id=? AND tf.id=?");
    q.bind(1, taskPk);
    q.bind(2, filePk);
    return q.next() && q.int64(0) != 0 && q.int64(1) > now;
}

}  // namespace

namespace vyrn_antivirus {

QString fileSha256Hex(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    while (!file.atEnd()) {
        const QByteArray block = file.read(1048576);
        if (block.isEmpty())
            return QString();
        hash.addData(block);
    }
    return QString::fromLatin1(hash.result().toHex());
}

}  // namespace vyrn_antivirus

bool VyrnAntivirusService::writeScanAudit(const QString& eventType, const QString& severity, const QString& corpId,
                                          qint64 tenantId, const QString& taskId, const QString& fileId,
                                          const QString& status, const QString& errorCode,
                                          const QJsonObject& details, QString* err)
{
    AuditEvent event;
    event.eventType = eventType;
    event.severity = severity;
    event.corpId = corpId;
    event.tenantId = tenantId;
    event.taskId = taskId;
    event.fileId = fileId;
    event.status = status;
    event.errorCode = errorCode;
    event.details = details;
    event.username = QStringLiteral("system");
    event.nodeId = config.nodeId;
    return VyrnAuditService(config, db).writeEvent(event, err);
}

bool VyrnAntivirusService::scanTaskFile(qint64 taskPk, qint64 filePk, const QString& plainPath,
                                        const QString& storageKey, const QString& contentSha256, QString* err,
                                        int* status, VyrnScanAhead* ahead)
{
    setStatus(status, 200);
    QString corpId, taskId, fileId, fileName, dstType;
    qint64 tenantId = 0, fileSize = 0;
    QString epoch;
    // The virus stage of the file's frozen plan: unknown without plan or stage, else whether it applies.
    std::optional<bool> applicable;
    {
        // The task file and its frozen plan (when it has one) in one read.
        VyrnPointRead q(db, "SELECT t.corp_id, t.tenant_id, t.task_id, tf.file_id, tf.name, tf.size, "
                            "COALESCE(NULLIF(t.dst_type,''),'user'), p.id IS NOT NULL, "
                            "COALESCE(p.configuration_epoch,''), (SELECT st.applicable FROM "
                            "file_security_processing_plan_stage st WHERE st.plan_pk=p.id AND st.step_key='virus' "
                            "LIMIT 1) FROM task t JOIN task_file tf ON tf.task_pk=t.id "
                            "LEFT JOIN file_security_processing_plan p ON p.id=(SELECT fp.id FROM "
                            "file_security_processing_plan fp WHERE fp.task_pk=t.id AND fp.file_pk=tf.id LIMIT 1) "
                            "WHERE t.id=? AND tf.id=?");
        q.bind(1, taskPk);
        q.bind(2, filePk);
        const bool found = q.next();
        if (!found) {
            const bool ran = q.isPrepared() && !q.failed();
            setError(err, QStringLiteral("antivirus_task_file_lookup_failed:%1")
                              .arg(ran ? QString() : sqliteErrorText(q.lastError())));
            setStatus(status, 500);
            return false;
        }
        corpId = q.text(0);
        tenantId = q.int64(1);
        taskId = q.text(2);
        fileId = q.text(3);
        fileName = q.text(4);
        fileSize = q.int64(5);
        dstType = q.text(6);
        if (q.int64(7) != 0) {
            epoch = q.text(8);
            if (!q.isNull(9))
                applicable = q.int64(9) != 0;
        }
    }
    const bool library = dstType == QLatin1String("library");
    const QString targetType = library ? QStringLiteral("library_file") : QStringLiteral("task_file");
    const QString targetId = library ? fileId : QString::number(filePk);
    const QString contentSha = contentSha256.isEmpty() ? fileSha256Hex(plainPath) : contentSha256;
    const QString policyFingerprint = epoch.isEmpty() ? antivirusPolicyFingerprint(config.antivirus) : epoch;
    const QString actorId = QStringLiteral("%1:%2").arg(taskId, fileId);
    const ScanWriteRun::Durability verdictDurability =
        verdictWaitsForDisk_ ? ScanWriteRun::Durability::Durable : ScanWriteRun::Durability::SyncedLater;
    const auto recordPlain = [&](const VyrnAntivirusScanResult& outcome, VyrnAntivirusScanResult* stored) {
        return recordScanOutcome(corpId, tenantId, targetType, targetId, taskPk, filePk, QString(), storageKey,
                                 fileName, fileSize, contentSha, outcome, err, QStringLiteral("system"), QString(),
                                 stored);
    };

    if (applicable == false) {
        const QJsonObject details{{QStringLiteral("policyFrozen"), true},
                                  {QStringLiteral("policyApplicable"), false},
                                  {QStringLiteral("policySource"), QStringLiteral("file_security_processing_plan")},
                                  {QStringLiteral("configurationEpoch"), epoch},
                                  {QStringLiteral("taskId"), taskId},
                                  {QStringLiteral("fileId"), fileId}};
        if (!recordPlain(outcomeOf(QStringLiteral("skipped"), QStringLiteral("virus_scan_skipped_policy"),
                                   QStringLiteral("virus_scan_policy_inapplicable"), policyFingerprint, details),
                         nullptr)) {
            setStatus(status, 500);
            return false;
        }
        return true;
    }
    if (!applicable) {
        const QJsonObject details{{QStringLiteral("policyAvailable"), false},
                                  {QStringLiteral("taskId"), taskId},
                                  {QStringLiteral("fileId"), fileId}};
        if (!recordPlain(outcomeOf(QStringLiteral("error"), QStringLiteral("history_unscanned"),
                                   QStringLiteral("missing_frozen_virus_policy"), policyFingerprint, details),
                         nullptr)) {
            setStatus(status, 500);
            return false;
        }
        setError(err, QStringLiteral("history_unscanned"));
        setStatus(status, 409);
        return false;
    }

    VyrnSecurityPipelineService pipeline(config, db);
    // A fact written in an open run after the run's claim of the file: the claim has seen the file, and a frozen
    // plan changes only by going with its file, so the stage read above still holds.
    const auto markClaimed = [&](const ScanWriteRun& run, const QString& stepStatus, const QString& reasonCode,
                                 const QJsonObject& details) {
        return run.open() ? pipeline.upsertApplicableStep(taskPk, filePk, kVirusStep, stepStatus, reasonCode, details)
                          : pipeline.upsertStep(taskPk, filePk, kVirusStep, stepStatus, reasonCode, details);
    };
    // The configuration alone answers whether the module is on; its status (four reads) is built only for the
    // reason of a module that is off.
    if (VyrnModuleCapabilityService modules(config, db); !modules.isModuleEnabled(tenantId, kAntivirusModule)) {
        QString moduleReason;
        modules.isModuleEnabled(tenantId, kAntivirusModule, &moduleReason);
        const QJsonObject details{{QStringLiteral("executed"), false},
                                  {QStringLiteral("moduleReason"), moduleReason},
                                  {QStringLiteral("policyFrozen"), true},
                                  {QStringLiteral("policyApplicable"), true},
                                  {QStringLiteral("configurationEpoch"), epoch},
                                  {QStringLiteral("taskId"), taskId},
                                  {QStringLiteral("fileId"), fileId}};
        VyrnAntivirusScanResult stored;
        if (!recordPlain(outcomeOf(QStringLiteral("error"), QStringLiteral("antivirus_module_off"), moduleReason,
                                   policyFingerprint, details),
                         &stored)) {
            setStatus(status, 500);
            return false;
        }
        pipeline.markStepFailed(taskPk, filePk, kVirusStep, QStringLiteral("virus_scan_error"), stored.details);
        modules.recordModuleEvent(tenantId, corpId, kAntivirusModule,
                                  QStringLiteral("antivirus.task_file_scan.blocked"), QStringLiteral("failure"),
                                  moduleReason, stored.details);
        setError(err, QStringLiteral("virus_scan_error"));
        setStatus(status, 409);
        return false;
    }

    const VyrnAntivirusConfig& settings = config.antivirus;
    const int scannerAttempt =
        waitsForScanner_ ? scannerAttemptOf(db, tenantId, targetType, targetId, contentSha) : 1;
    // The VERSION probe goes out now; the reuse lookup and the claim run go ahead while clamd answers it.
    ProbedVersions probed(settings);

    // An identical clean scan under the same policy, versions and node, to reuse instead of a live scan. The two reads
    // below share this match (one literal each, so each keeps its statement with the connection).
#define VYRN_REUSABLE_CLEAN_RECORDS                                                                                    \
    "FROM antivirus_scan_record INDEXED BY idx_antivirus_scan_clean_content "                                          \
    "WHERE tenant_id=? AND target_type=? AND status='clean' AND file_size=? "                                          \
    "AND LOWER(COALESCE(sha256,''))=LOWER(?) AND COALESCE(policy_fingerprint,'')=? "                                   \
    "AND COALESCE(provider,'')=? AND COALESCE(scan_mode,'')=? "                                                        \
    "AND COALESCE(engine_version,'')=? AND COALESCE(signature_version,'')=? "                                          \
    "AND COALESCE(signature_db_updated_at,0)=? AND COALESCE(executor_node_id,'')=?"
    const auto findReusable = [&](const VyrnClamdVersion& version) {
        std::optional<VyrnAntivirusScanResult> found;
        if (!version.ok)
            return found;
        // The partial index finds the tenant's clean records of this size and content at once; the index on
        // (tenant, status, time) the planner would take walks every clean record of the tenant.
        const auto bindReuse = [&](VyrnPointRead& q) {
            q.bind(1, tenantId);
            q.bind(2, targetType);
            q.bind(3, fileSize);
            q.bind(4, contentSha);
            q.bind(5, policyFingerprint);
            q.bind(6, settings.provider);
            q.bind(7, settings.mode);
            q.bind(8, version.engineVersion);
            q.bind(9, version.signatureVersion);
            q.bind(10, version.signatureDbUpdatedAt);
            q.bind(11, config.nodeId);
        };
        // Most content is new: whether any record matches is asked first, and the newest is sorted out of the
        // matches (a temporary b-tree set up for the sort) only when there is one.
        bool any = false;
        {
            VyrnPointRead q(db, "SELECT 1 " VYRN_REUSABLE_CLEAN_RECORDS " LIMIT 1");
            bindReuse(q);
            any = q.next() || q.failed() || !q.isPrepared();
        }
        if (any) {
            VyrnPointRead q(db, "SELECT id, COALESCE(provider,''), COALESCE(scan_mode,''), "
                                "COALESCE(engine_version,''), COALESCE(signature_version,''), "
                                "COALESCE(signature_db_updated_at,0) " VYRN_REUSABLE_CLEAN_RECORDS
                                " ORDER BY updated_at DESC, id DESC LIMIT 1");
            bindReuse(q);
            if (q.next()) {
                VyrnAntivirusScanResult& reuse = found.emplace();
                reuse.status = QStringLiteral("clean");
                reuse.reasonCode = QStringLiteral("virus_scan_reused");
                reuse.adminReasonCode = reuse.reasonCode;
                reuse.reusedFromScanId = q.int64(0);
                reuse.provider = q.text(1);
                reuse.mode = q.text(2);
                reuse.engineVersion = q.text(3);
                reuse.signatureVersion = q.text(4);
                reuse.signatureDbUpdatedAt = q.int64(5);
            }
        }
        return found;
    };
#undef VYRN_REUSABLE_CLEAN_RECORDS

    std::optional<VyrnAntivirusScanResult> found;
    VyrnAntivirusScanResult templ;
    qint64 scanId = 0;
    // The attempt is this run's until it returns: whatever it leaves live (a claim or a verdict the full database
    // did not take) is abandoned from then on, and the next claim of the file ends it instead of waiting out its lease.
    const auto attemptEnds = qScopeGuard([this, &scanId] { noteScanAttemptEnded(db, scanId); });
    const QString errBefore = err ? *err : QString();
    for (;;) {
        const VyrnClamdVersion& version = probed.current();
        found = findReusable(version);
        // A reuse commits its verdict at once: the reply is read before it begins (no write lock is held yet).
        if (found) {
            if (probed.confirm(true))
                break;
            continue;
        }
        templ = VyrnAntivirusScanResult();
        templ.provider = settings.provider;
        templ.mode = settings.mode;
        templ.policyFingerprint = policyFingerprint;
        templ.engineVersion = version.engineVersion;
        templ.signatureVersion = version.signatureVersion;
        templ.signatureDbUpdatedAt = version.signatureDbUpdatedAt;
        templ.details = QJsonObject{{QStringLiteral("policyFingerprint"), policyFingerprint},
                                    {QStringLiteral("contentSha256"), contentSha},
                                    {QStringLiteral("contentSize"), fileSize}};
        noteScanAttemptEnded(db, scanId);  // a claim rolled back before this try
        scanId = 0;
        {
            // The claim, its move to scanning and the active fact commit together, before any byte is streamed: a
            // second finalizer of the file sees the live attempt from then on. Seen is enough: nothing outside the
            // database depends on the claim being kept, and a refused claim only answers a failure that a retry would
            // meet again.
            ScanWriteRun run(db, ScanWriteRun::Durability::Visible);
            // Writes outside a run are kept one by one: they wait for the versions to be confirmed.
            if (!run.open() && !probed.confirm(true))
                continue;
            const bool claimed = claimScanAttempt(corpId, tenantId, targetType, targetId, taskPk, filePk, QString(),
                                                  storageKey, fileName, fileSize, contentSha, templ, &scanId, err,
                                                  QStringLiteral("system"), actorId) &&
                                 markScanScanning(scanId, err);
            QJsonObject details = templ.details;
            if (scanId > 0)
                details.insert(QStringLiteral("scanId"), scanId);
            // A scan tried again after clamd was away leaves the step waiting, since when it began, until it decides.
            if (claimed) {
                if (scannerAttempt == 1)
                    markClaimed(run, QStringLiteral("active"), QStringLiteral("clamav_scan_started"), details);
            } else {
                pipeline.markStepFailed(taskPk, filePk, kVirusStep, QStringLiteral("antivirus_scan_claim_failed"),
                                        details);
            }
            // Nothing is committed on versions the reply has not confirmed. A reply that has not come is waited for
            // only after the rollback, so that the write lock is never held while clamd is awaited.
            if (!probed.confirm(false)) {
                lastClaim_ = ClaimedIdentity();
                if (err)
                    *err = errBefore;
                continue;  // the run rolls back as it goes
            }
            QString commitErr;
            if (!run.commit(&commitErr)) {
                // Nothing of the claim was kept.
                if (claimed)
                    setError(err, QStringLiteral("antivirus_scan_claim_release_failed:%1").arg(commitErr));
                details.remove(QStringLiteral("scanId"));
                pipeline.markStepFailed(taskPk, filePk, kVirusStep, QStringLiteral("antivirus_scan_claim_failed"),
                                        details);
                setStatus(status, 409);
                return false;
            }
            if (!claimed) {
                setStatus(status, 409);
                return false;
            }
        }
        break;
    }
    const VyrnClamdVersion& version = probed.current();
    const bool probeOk = version.ok;
    const QString& engine = version.engineVersion;
    const QString& signatures = version.signatureVersion;
    const qint64 dbTime = version.signatureDbUpdatedAt;

    if (found) {
        VyrnAntivirusScanResult& reuse = *found;
        reuse.policyFingerprint = policyFingerprint;
        reuse.details = QJsonObject{{QStringLiteral("reused"), true},
                                    {QStringLiteral("scanStatus"), QStringLiteral("clean")},
                                    {QStringLiteral("canonicalResult"), QStringLiteral("clean")},
                                    {QStringLiteral("publicReasonCode"), QStringLiteral("virus_scan_clean")},
                                    {QStringLiteral("adminReasonCode"), QStringLiteral("virus_scan_reused")},
                                    {QStringLiteral("reusedFromScanId"), reuse.reusedFromScanId},
                                    {QStringLiteral("policyFingerprint"), policyFingerprint},
                                    {QStringLiteral("contentSha256"), contentSha},
                                    {QStringLiteral("contentSize"), fileSize},
                                    {QStringLiteral("provider"), reuse.provider},
                                    {QStringLiteral("mode"), reuse.mode},
                                    {QStringLiteral("engineVersion"), reuse.engineVersion},
                                    {QStringLiteral("signatureVersion"), reuse.signatureVersion},
                                    {QStringLiteral("signatureDatabaseUpdatedAt"), reuse.signatureDbUpdatedAt}};
        // A reused verdict names the plan epoch it was taken under, as a live one does, so that whatever trusts a
        // verdict of this file (a cloned delivery among them) can check it the same way.
        if (!epoch.isEmpty())
            reuse.details.insert(QStringLiteral("configurationEpoch"), epoch);
        // Nothing slow runs between the reuse's writes: claim, steps, facts commit together.
        ScanWriteRun run(db, verdictDurability);
        const auto storageFailure = [&](const QJsonObject& details) {
            pipeline.markStepFailed(taskPk, filePk, kVirusStep, QStringLiteral("antivirus_scan_record_failed"),
                                    details);
            run.commit(nullptr);
            setStatus(status, 500);
            return false;
        };
        VyrnAntivirusScanResult claimed;
        if (!claimScanAttempt(corpId, tenantId, targetType, targetId, taskPk, filePk, QString(), storageKey, fileName,
                              fileSize, contentSha, reuse, &scanId, err, QStringLiteral("system"), actorId, &claimed))
            return storageFailure(reuse.details);
        claimed.details.insert(QStringLiteral("scanId"), scanId);
        if (!markScanScanning(scanId, err))
            return storageFailure(claimed.details);
        markClaimed(run, QStringLiteral("active"), QStringLiteral("clamav_scan_started"), claimed.details);
        VyrnAntivirusScanResult stored;
        if (!finishScan(scanId, claimed, err, &stored))
            return storageFailure(claimed.details);
        QJsonObject details = claimed.details;
        details.insert(QStringLiteral("canonicalResult"), canonicalScanStatus(stored.status));
        details.insert(QStringLiteral("publicReasonCode"), stored.publicReasonCode);
        details.insert(QStringLiteral("adminReasonCode"), stored.adminReasonCode);
        const bool clean = canonicalScanStatus(stored.status) == QLatin1String("clean");
        if (clean) {
            details.insert(QStringLiteral("canonicalResult"), QStringLiteral("clean"));
            details.insert(QStringLiteral("publicReasonCode"), QStringLiteral("virus_scan_clean"));
            markClaimed(run, QStringLiteral("done"), stored.reasonCode, details);
        } else {
            markClaimed(run, QStringLiteral("failed"), stored.safeUserReason, details);
        }
        QString commitErr;
        if (!run.commit(&commitErr)) {
            setError(err, QStringLiteral("antivirus_scan_finish_failed:%1").arg(commitErr));
            return storageFailure(claimed.details);
        }
        if (clean)
            return true;
        setError(err, stored.safeUserReason);
        setStatus(status, stored.status == QLatin1String("infected") ? 403 : 409);
        return false;
    }

    const auto keepAlive = [this, scanId, err] {
        if (leaseHeartbeat_)
            leaseHeartbeat_();
        return renewScanLease(scanId, err);
    };
    VyrnAntivirusScanResult result =
        ahead && ahead->path() == plainPath ? ahead->take(keepAlive) : scanFile(settings, plainPath, keepAlive);
    normaliseScanned(result, policyFingerprint, probeOk, engine, signatures, dbTime);
    const QString canonical = canonicalScanStatus(result.status);
    result.details.insert(QStringLiteral("contentSha256"), contentSha);
    result.details.insert(QStringLiteral("contentSize"), fileSize);
    result.details.insert(QStringLiteral("provider"), result.provider);
    result.details.insert(QStringLiteral("mode"), result.mode);
    result.details.insert(QStringLiteral("engineVersion"), engine);
    result.details.insert(QStringLiteral("signatureVersion"), signatures);
    result.details.insert(QStringLiteral("signatureDatabaseUpdatedAt"), dbTime);
    if (!epoch.isEmpty())
        result.details.insert(QStringLiteral("configurationEpoch"), epoch);
    result.details.insert(QStringLiteral("scanStatus"), canonical);
    result.details.insert(QStringLiteral("canonicalResult"), canonical);
    result.details.insert(QStringLiteral("scanId"), scanId);
    result.details.insert(QStringLiteral("publicReasonCode"), result.publicReasonCode);
    result.details.insert(QStringLiteral("adminReasonCode"), result.adminReasonCode);

    // No verdict because clamd was not there: while attempts remain the file waits for it rather than failing.
    // Once they are spent, a clamd that cannot be reached at all (a restart loading its signatures, an update, a
    // reboot) is still waited for, at the longest pause, as long as the upload may live: the file is committed and
    // nothing about its content was decided. clamd answering with its own trouble ends the file as before.
    const bool scannerAway = waitsForScanner_ && isScannerUnavailableOutcome(result);
    const int attempts = std::max(1, settings.scanRetryAttempts);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const bool beyondCount = scannerAway && scannerAttempt >= attempts && isScannerUnreachableOutcome(result) &&
                             uploadMayLive(db, taskPk, filePk, now);
    const bool waits = scannerAway && (scannerAttempt < attempts || beyondCount);
    qint64 nextAttemptAt = 0;
    if (waits) {
        nextAttemptAt = now + (beyondCount ? scannerUnreachableRetryDelaySeconds(settings)
                                           : scannerRetryDelaySeconds(settings, scannerAttempt));
        QJsonObject wait{{QStringLiteral("attempt"), scannerAttempt},
                         {QStringLiteral("attempts"), attempts},
                         {QStringLiteral("nextAttemptAt"), nextAttemptAt}};
        if (beyondCount)
            wait.insert(QStringLiteral("beyondCount"), true);
        result.details.insert(QStringLiteral("scannerWait"), wait);
    } else if (scannerAway && scannerAttempt > 1) {
        result.details.insert(QStringLiteral("scannerAttemptsUsed"), scannerAttempt);
    }

    // The verdict, its fact and its audit event commit together.
    ScanWriteRun run(db, verdictDurability);
    const auto finishFailure = [&] {
        pipeline.markStepFailed(taskPk, filePk, kVirusStep, QStringLiteral("antivirus_scan_record_failed"),
                                QJsonObject{{QStringLiteral("provider"), QStringLiteral("clamav")},
                                            {QStringLiteral("scanStatus"), canonical},
                                            {QStringLiteral("canonicalResult"), canonical},
                                            {QStringLiteral("reasonCode"), result.reasonCode},
                                            {QStringLiteral("scanId"), scanId},
                                            {QStringLiteral("publicReasonCode"), result.publicReasonCode},
                                            {QStringLiteral("adminReasonCode"), result.adminReasonCode}});
        run.commit(nullptr);
        setStatus(status, 500);
        return false;
    };
    VyrnAntivirusScanResult stored;
    if (!finishScan(scanId, result, err, &stored))
        return finishFailure();
    const QString storedStatus = canonicalScanStatus(stored.status);
    if (waits) {
        // The wait's fact is what holds the file back until the next attempt is due.
        QJsonObject waitDetails{{QStringLiteral("provider"), QStringLiteral("clamav")},
                                      {QStringLiteral("attempt"), scannerAttempt},
                                      {QStringLiteral("attempts"), attempts},
                                      {QStringLiteral("nextAttemptAt"), nextAttemptAt},
                                      {QStringLiteral("scanId"), scanId},
                                      {QStringLiteral("scanStatus"), storedStatus},
                                      {QStringLiteral("canonicalResult"), storedStatus},
                                      {QStringLiteral("publicReasonCode"), stored.publicReasonCode},
                                      {QStringLiteral("adminReasonCode"), stored.adminReasonCode}};
        if (beyondCount)
            waitDetails.insert(QStringLiteral("beyondCount"), true);
        const bool shown = pipeline.markStepWaiting(taskPk, filePk, kVirusStep,
                                                    QString::fromLatin1(kWaitingForVirusScanner), waitDetails);
        if (!shown)
            qWarning("virus scan wait not recorded task=%s file=%s", qPrintable(taskId), qPrintable(fileId));
        QString commitErr;
        if (!run.commit(&commitErr)) {
            setError(err, QStringLiteral("antivirus_scan_finish_failed:%1").arg(commitErr));
            return finishFailure();
        }
        // Past the counted attempts the log says so once, then about once an hour of waiting: the alert on clamd
        // being down is what tells the operator, not a line per file and pause.
        const int hourly = std::max(1, 3600 / scannerUnreachableRetryDelaySeconds(settings));
        if (!beyondCount)
            qWarning("virus scan waits for clamd %s task=%s file=%s attempt=%d of %d, next at %lld",
                     qPrintable(stored.reasonCode), qPrintable(taskId), qPrintable(fileId), scannerAttempt, attempts,
                     static_cast<long long>(nextAttemptAt));
        else if ((scannerAttempt - attempts) % hourly == 0)
            qWarning("virus scan goes on waiting for clamd past its %d counted attempts %s task=%s file=%s "
                     "attempt=%d, next at %lld",
                     attempts, qPrintable(stored.reasonCode), qPrintable(taskId), qPrintable(fileId), scannerAttempt,
                     static_cast<long long>(nextAttemptAt));
        setError(err, QString::fromLatin1(kWaitingForVirusScanner));
        setStatus(status, 503);
        return false;
    }
    const bool clean = storedStatus == QLatin1String("clean");
    const bool infected = storedStatus == QLatin1String("infected");
    if (clean) {
        pipeline.markStepDone(taskPk, filePk, kVirusStep, stored.reasonCode, stored.details);
        writeScanAudit(QStringLiteral("virus.scan.clean"), QStringLiteral("info"), corpId, tenantId, taskId, fileId,
                       QStringLiteral("success"), QString(), stored.details);
    } else {
        pipeline.markStepFailed(taskPk, filePk, kVirusStep, stored.safeUserReason, stored.details);
        writeScanAudit(infected ? QStringLiteral("virus.scan.blocked") : QStringLiteral("virus.scan.failed"),
                       infected ? QStringLiteral("warning") : QStringLiteral("error"), corpId, tenantId, taskId, fileId,
                       QStringLiteral("failure"), stored.safeUserReason,
                       QJsonObject{{QStringLiteral("scanStatus"), storedStatus},
                                   {QStringLiteral("signature"), stored.signature},
                                   {QStringLiteral("reasonCode"), stored.reasonCode}});
    }
    QString commitErr;
    if (!run.commit(&commitErr)) {
        setError(err, QStringLiteral("antivirus_scan_finish_failed:%1").arg(commitErr));
        return finishFailure();
    }
    if (clean)
        return true;
    setError(err, stored.safeUserReason);
    setStatus(status, infected ? 403 : 409);
    return false;
}

bool VyrnAntivirusService::scanApprovalAttachment(const AuthUser& user, const QString& materialId,
                                                  const QString& approvalType, const QString& targetType,
                                                  const QString& targetId, const QString& fileName,
                                                  const QByteArray& bytes, QString* err, int* status,
                                                  VyrnAntivirusScanResult* outcome,
                                                  const VyrnApprovalAttachmentScan* ahead)
{
    setStatus(status, 200);
    const QString sha = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    const qint64 size = bytes.size();
    const QString policyFingerprint = antivirusPolicyFingerprint(config.antivirus);
    const QString actorId = QString::number(user.userId);
    const QString material = QStringLiteral("approval_material");
    VyrnModuleCapabilityService modules(config, db);
    QString moduleReason;
    if (!modules.isModuleEnabled(user.tenantId, kAntivirusModule, &moduleReason)) {
        const QString reason = moduleReason.isEmpty() ? QStringLiteral("virus_scan_skipped_policy") : moduleReason;
        const VyrnAntivirusScanResult skip =
            outcomeOf(QStringLiteral("skipped"), reason, reason, policyFingerprint,
                      QJsonObject{{QStringLiteral("policySource"), QStringLiteral("approval_material_creation")},
                                  {QStringLiteral("policyFrozen"), true},
                                  {QStringLiteral("policyApplicable"), false},
                                  {QStringLiteral("applicable"), false},
                                  {QStringLiteral("moduleReason"), moduleReason},
                                  {QStringLiteral("materialId"), materialId},
                                  {QStringLiteral("contentSha256"), sha},
                                  {QStringLiteral("contentSize"), size}});
        if (!recordScanOutcome(user.corpId, user.tenantId, material, materialId, 0, 0, materialId, QString(),
                               fileName, size, sha, skip, err, QStringLiteral("user"), actorId)) {
            setStatus(status, 500);
            return false;
        }
        if (outcome)
            *outcome = skip;
        modules.recordModuleEvent(user.tenantId, user.corpId, kAntivirusModule,
                                  QStringLiteral("antivirus.approval_material_scan.skipped"), QStringLiteral("success"),
                                  moduleReason,
                                  QJsonObject{{QStringLiteral("materialId"), materialId},
                                              {QStringLiteral("actorUsername"), user.username},
                                              {QStringLiteral("reason"), moduleReason}});
        return true;
    }

    const VyrnAntivirusConfig& settings = config.antivirus;
    const bool scannedAhead = ahead && ahead->contentSha256 == sha && ahead->size == size &&
                              ahead->policyFingerprint == policyFingerprint;
    QString engine, signatures;
    qint64 dbTime = 0;
    bool probeOk = false;
    if (scannedAhead) {
        probeOk = ahead->probeOk;
        engine = ahead->engineVersion;
        signatures = ahead->signatureVersion;
        dbTime = ahead->signatureDbUpdatedAt;
    } else {
        probeOk = probeClamdVersion(settings, &engine, &signatures, &dbTime);
    }
    const QJsonObject claimDetails{{QStringLiteral("approvalType"), approvalType},
                                   {QStringLiteral("targetType"), targetType},
                                   {QStringLiteral("targetId"), targetId},
                                   {QStringLiteral("contentSha256"), sha},
                                   {QStringLiteral("contentSize"), size},
                                   {QStringLiteral("policyFingerprint"), policyFingerprint}};
    VyrnAntivirusScanResult templ;
    templ.provider = settings.provider;
    templ.mode = settings.mode;
    templ.policyFingerprint = policyFingerprint;
    templ.engineVersion = engine;
    templ.signatureVersion = signatures;
    templ.signatureDbUpdatedAt = dbTime;
    templ.details = claimDetails;
    qint64 scanId = 0;
    if (!claimScanAttempt(user.corpId, user.tenantId, material, materialId, 0, 0, materialId, QString(), fileName,
                          size, sha, templ, &scanId, err, QStringLiteral("user"), actorId) ||
        !markScanScanning(scanId, err)) {
        setStatus(status, 409);
        return false;
    }

    VyrnAntivirusScanResult result;
    if (scannedAhead) {
        result = ahead->result;
    } else {
        result = scanBytes(settings, bytes, fileName, [this, scanId, err] { return renewScanLease(scanId, err); });
        normaliseScanned(result, policyFingerprint, probeOk, engine, signatures, dbTime);
    }
    const QString canonical = canonicalScanStatus(result.status);
    for (auto it = claimDetails.constBegin(); it != claimDetails.constEnd(); ++it) {
        if (it.key() != QLatin1String("policyFingerprint"))
            result.details.insert(it.key(), it.value());
    }
    result.details.insert(QStringLiteral("scanId"), scanId);
    result.details.insert(QStringLiteral("scanStatus"), canonical);
    result.details.insert(QStringLiteral("canonicalResult"), canonical);
    result.details.insert(QStringLiteral("publicReasonCode"), result.publicReasonCode);
    result.details.insert(QStringLiteral("adminReasonCode"), result.adminReasonCode);

    VyrnAntivirusScanResult stored = result;
    const bool finished = finishScan(scanId, result, err, &stored);
    if (outcome)
        *outcome = stored;
    if (!finished) {
        setStatus(status, 500);
        return false;
    }
    const QString storedStatus = canonicalScanStatus(stored.status);
    const QJsonObject auditDetails{{QStringLiteral("scanStatus"), storedStatus},
                                   {QStringLiteral("targetType"), targetType},
                                   {QStringLiteral("approvalType"), approvalType}};
    if (storedStatus == QLatin1String("clean")) {
        writeScanAudit(QStringLiteral("virus.scan.clean"), QStringLiteral("info"), user.corpId, user.tenantId,
                       targetId, materialId, QStringLiteral("success"), QString(), auditDetails);
        return true;
    }
    const bool infected = storedStatus == QLatin1String("infected");
    writeScanAudit(infected ? QStringLiteral("virus.scan.blocked") : QStringLiteral("virus.scan.failed"),
                   infected ? QStringLiteral("warning") : QStringLiteral("error"), user.corpId, user.tenantId,
                   targetId, materialId, QStringLiteral("failure"), stored.safeUserReason, auditDetails);
    setError(err, stored.safeUserReason);
    // The requester is there to send it again: a scanner that was away refuses for now, not for the content.
    setStatus(status, infected ? 403 : isScannerUnavailableOutcome(stored) ? 503 : 409);
    return false;
}

bool VyrnAntivirusService::scanApprovalAttachmentAhead(qint64 tenantId, const QString& fileName,
                                                       const QByteArray& bytes, VyrnApprovalAttachmentScan* out)
{
    QString moduleReason;
    if (!VyrnModuleCapabilityService(config, db).isModuleEnabled(tenantId, kAntivirusModule, &moduleReason))
        return false;
    const VyrnAntivirusConfig& settings = config.antivirus;
    VyrnApprovalAttachmentScan scan;
    scan.contentSha256 =
        QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    scan.size = bytes.size();
    scan.policyFingerprint = antivirusPolicyFingerprint(settings);
    scan.probeOk =
        probeClamdVersion(settings, &scan.engineVersion, &scan.signatureVersion, &scan.signatureDbUpdatedAt);
    // No scan attempt exists yet whose lease would need renewing.
    scan.result = scanBytes(settings, bytes, fileName);
    normaliseScanned(scan.result, scan.policyFingerprint, scan.probeOk, scan.engineVersion, scan.signatureVersion,
                     scan.signatureDbUpdatedAt);
    *out = std::move(scan);
    return true;
}

bool VyrnAntivirusService::persistDeferredApprovalMaterialScan(const AuthUser& user, const QString& approvalType,
                                                               const QString& targetType, const QString& targetId,
                                                               const DeferredApprovalMaterialScan& item,
                                                               QString* err, int* status)
{
    setStatus(status, 200);
    if (item.materialId.isEmpty() || item.outcome.status.isEmpty()) {
        setError(err, QStringLiteral("antivirus_deferred_scan_missing_result"));
        setStatus(status, 500);
        return false;
    }
    VyrnAntivirusScanResult kept = item.outcome;
    kept.details.insert(QStringLiteral("deferredAfterOuterRollback"), true);
    kept.details.insert(QStringLiteral("deferredApprovalType"), approvalType);
    kept.details.insert(QStringLiteral("deferredTargetType"), targetType);
    kept.details.insert(QStringLiteral("deferredTargetId"), targetId);
    kept.details.remove(QStringLiteral("scanId"));
    const QString sha = kept.details.value(QStringLiteral("contentSha256")).toString();
    if (!recordScanOutcome(user.corpId, user.tenantId, QStringLiteral("approval_material"), item.materialId, 0, 0,
                           item.materialId, QString(), item.fileName, item.size, sha, kept, err,
                           QStringLiteral("user"), QString::number(user.userId))) {
        setStatus(status, 500);
        return false;
    }
    return true;
}
