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

// Files up to this size have their stream begun ahead waited for a moment before the scan's claim (see scanTaskFile).
constexpr qint64 kStreamWaitedBeforeClaimBytes = qint64(1) << 20;
constexpr std::chrono::milliseconds kStreamWaitBeforeClaim{250};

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
// Deferred, for a scan whose stream reports its own versions (a kept session's VERSION on both sides of it), no
// request goes out unless it is needed: to confirm a reuse found under what the daemon reported last, when nothing
// was reported yet, or for a stream that came back without its session's versions. The claim of a live scan is then
// written without versions (claimsVersions() false), and the verdict takes the stream's (forVerdict()).
class ProbedVersions
{
  public:
    ProbedVersions(const VyrnAntivirusConfig& settings, bool deferred) : settings_(settings), deferred_(deferred)
    {
        std::optional<VyrnClamdVersion> last;
        if (!deferred_)
            probe_.emplace(settings);
        if (deferred_ || probe_->sent())
            last = VyrnClamdVersionProbe::lastReported(settings);
        confirmed_ = !last;
        current_ = last ? *last : probe().result();
    }

    // The versions to go on with. After confirm() found the reply missing, this is where it is waited for.
    const VyrnClamdVersion& current()
    {
        if (late_) {
            late_ = false;
            confirmed_ = true;
            current_ = probe().result();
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
        if (!mayWait && !probe().answered()) {
            late_ = true;
            return false;
        }
        confirmed_ = true;
        const VyrnClamdVersion reported = probe().result();
        if (reported == current_)
            return true;
        current_ = reported;
        return false;
    }

    // Whether a live claim holds versions (and so waits for confirm() before it commits).
    bool claimsVersions() const
    {
        return !deferred_;
    }

    // The versions the verdict of a live scan is recorded with: the confirmed ones, or when deferred the stream's
    // own, asked of clamd after the stream when it came without them.
    VyrnClamdVersion forVerdict(const VyrnScanAhead* ahead)
    {
        if (!deferred_)
            return current();
        if (ahead && ahead->sessionVersions())
            return *ahead->sessionVersions();
        return VyrnClamdVersionProbe(settings_).result();
    }

  private:
    VyrnClamdVersionProbe& probe()
    {
        if (!probe_)
            probe_.emplace(settings_);
        return *probe_;
    }

    const VyrnAntivirusConfig& settings_;
    const bool deferred_;
    std::optional<VyrnClamdVersionProbe> probe_;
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
                        "COALESCE(CAST({json_field(details_json, 'scannerWait.attempt')} AS INTEGER),0) "
                        "FROM antivirus_scan_record WHERE tenant_id IS NOT DISTINCT FROM ? AND target_type=? AND target_id=? "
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

namespace {

// What one scan of a task file holds from step to step: the call's arguments, the file and its frozen plan as read
// at its start, what follows from them, and the attempt as it goes.
struct TaskFileScan {
    TaskFileScan(VyrnAntivirusService& antivirus, const VyrnConfig& configuration, const QSqlDatabase& connection,
                 qint64 task, qint64 file, const QString& path, const QString& key, QString* errText, int* httpStatus)
        : service(antivirus), config(configuration), db(connection), taskPk(task), filePk(file), plainPath(path),
          storageKey(key), err(errText), status(httpStatus)
    {
    }
    TaskFileScan(const TaskFileScan&) = delete;
    TaskFileScan& operator=(const TaskFileScan&) = delete;

    VyrnAntivirusService& service;
    const VyrnConfig& config;
    QSqlDatabase db;
    qint64 taskPk = 0;
    qint64 filePk = 0;
    const QString& plainPath;
    const QString& storageKey;
    QString* err = nullptr;
    int* status = nullptr;

    QString corpId, taskId, fileId, fileName, dstType;
    qint64 tenantId = 0, fileSize = 0;
    QString epoch;
    // The virus stage of the file's frozen plan: unknown without plan or stage, else whether it applies.
    std::optional<bool> applicable;

    QString targetType;
    QString targetId;
    QString contentSha;
    QString policyFingerprint;
    QString actorId;
    ScanWriteRun::Durability verdictDurability = ScanWriteRun::Durability::Durable;
    std::optional<VyrnSecurityPipelineService> pipeline;
    int scannerAttempt = 1;

    std::optional<VyrnAntivirusScanResult> found;
    VyrnAntivirusScanResult templ;
    qint64 scanId = 0;
};

// The task file and its frozen plan (when it has one) in one read.
bool readScanTarget(TaskFileScan& s)
{
    VyrnPointRead q(s.db, "SELECT t.corp_id, t.tenant_id, t.task_id, tf.file_id, tf.name, tf.size, "
                          "COALESCE(NULLIF(t.dst_type,''),'user'), p.id IS NOT NULL, "
                          "COALESCE(p.configuration_epoch,''), (SELECT st.applicable FROM "
                          "file_security_processing_plan_stage st WHERE st.plan_pk=p.id AND st.step_key='virus' "
                          "LIMIT 1) FROM task t JOIN task_file tf ON tf.task_pk=t.id "
                          "LEFT JOIN file_security_processing_plan p ON p.id=(SELECT fp.id FROM "
                          "file_security_processing_plan fp WHERE fp.task_pk=t.id AND fp.file_pk=tf.id LIMIT 1) "
                          "WHERE t.id=? AND tf.id=?");
    q.bind(1, s.taskPk);
    q.bind(2, s.filePk);
    const bool found = q.next();
    if (!found) {
        const bool ran = q.isPrepared() && !q.failed();
        setErr(s.err, QStringLiteral("antivirus_task_file_lookup_failed:%1")
                          .arg(ran ? QString() : sqliteErrorText(q.lastError())));
        setStatus(s.status, 500);
        return false;
    }
    s.corpId = q.text(0);
    s.tenantId = q.int64(1);
    s.taskId = q.text(2);
    s.fileId = q.text(3);
    s.fileName = q.text(4);
    s.fileSize = q.int64(5);
    s.dstType = q.text(6);
    if (q.int64(7) != 0) {
        s.epoch = q.text(8);
        if (!q.isNull(9))
            s.applicable = q.int64(9) != 0;
    }
    return true;
}

bool recordPlain(TaskFileScan& s, const VyrnAntivirusScanResult& outcome, VyrnAntivirusScanResult* stored)
{
    return s.service.recordScanOutcome(s.corpId, s.tenantId, s.targetType, s.targetId, s.taskPk, s.filePk, QString(),
                                       s.storageKey, s.fileName, s.fileSize, s.contentSha, outcome, s.err,
                                       QStringLiteral("system"), QString(), stored);
}

// A file whose frozen plan leaves the virus stage out is recorded as skipped; one without a plan (or without the
// stage in it) as unscanned history, refused.
bool recordScanOutsidePlan(TaskFileScan& s)
{
    if (s.applicable == false) {
        const QJsonObject details{{QStringLiteral("policyFrozen"), true},
                                  {QStringLiteral("policyApplicable"), false},
                                  {QStringLiteral("policySource"), QStringLiteral("file_security_processing_plan")},
                                  {QStringLiteral("configurationEpoch"), s.epoch},
                                  {QStringLiteral("taskId"), s.taskId},
                                  {QStringLiteral("fileId"), s.fileId}};
        if (!recordPlain(s,
                         outcomeOf(QStringLiteral("skipped"), QStringLiteral("virus_scan_skipped_policy"),
                                   QStringLiteral("virus_scan_policy_inapplicable"), s.policyFingerprint, details),
                         nullptr)) {
            setStatus(s.status, 500);
            return false;
        }
        return true;
    }
    const QJsonObject details{{QStringLiteral("policyAvailable"), false},
                              {QStringLiteral("taskId"), s.taskId},
                              {QStringLiteral("fileId"), s.fileId}};
    if (!recordPlain(s,
                     outcomeOf(QStringLiteral("error"), QStringLiteral("history_unscanned"),
                               QStringLiteral("missing_frozen_virus_policy"), s.policyFingerprint, details),
                     nullptr)) {
        setStatus(s.status, 500);
        return false;
    }
    setErr(s.err, QStringLiteral("history_unscanned"));
    setStatus(s.status, 409);
    return false;
}

// A fact written in an open run after the run's claim of the file: the claim has seen the file, and a frozen plan
// changes only by going with its file, so the stage read at the start still holds.
bool markClaimed(TaskFileScan& s, const ScanWriteRun& run, const QString& stepStatus, const QString& reasonCode,
                 const QJsonObject& details)
{
    return run.open()
               ? s.pipeline->upsertApplicableStep(s.taskPk, s.filePk, kVirusStep, stepStatus, reasonCode, details)
               : s.pipeline->upsertStep(s.taskPk, s.filePk, kVirusStep, stepStatus, reasonCode, details);
}

// The configuration alone answers whether the module is on; its status (four reads) is built only for the reason
// of a module that is off, which blocks the file. Nothing when the module is on.
std::optional<bool> blockWhenModuleOff(TaskFileScan& s)
{
    VyrnModuleCapabilityService modules(s.config, s.db);
    if (modules.isModuleEnabled(s.tenantId, kAntivirusModule))
        return std::nullopt;
    QString moduleReason;
    modules.isModuleEnabled(s.tenantId, kAntivirusModule, &moduleReason);
    const QJsonObject details{{QStringLiteral("executed"), false},
                              {QStringLiteral("moduleReason"), moduleReason},
                              {QStringLiteral("policyFrozen"), true},
                              {QStringLiteral("policyApplicable"), true},
                              {QStringLiteral("configurationEpoch"), s.epoch},
                              {QStringLiteral("taskId"), s.taskId},
                              {QStringLiteral("fileId"), s.fileId}};
    VyrnAntivirusScanResult stored;
    if (!recordPlain(s,
                     outcomeOf(QStringLiteral("error"), QStringLiteral("antivirus_module_off"), moduleReason,
                               s.policyFingerprint, details),
                     &stored)) {
        setStatus(s.status, 500);
        return false;
    }
    s.pipeline->markStepFailed(s.taskPk, s.filePk, kVirusStep, QStringLiteral("virus_scan_error"), stored.details);
    modules.recordModuleEvent(s.tenantId, s.corpId, kAntivirusModule,
                              QStringLiteral("antivirus.task_file_scan.blocked"), QStringLiteral("failure"),
                              moduleReason, stored.details);
    setErr(s.err, QStringLiteral("virus_scan_error"));
    setStatus(s.status, 409);
    return false;
}

// An identical clean scan under the same policy, versions and node, to reuse instead of a live scan. The two reads
// below share this match (one literal each, so each keeps its statement with the connection).
#define VYRN_REUSABLE_CLEAN_RECORDS                                                                                    \
    "FROM antivirus_scan_record {indexed_by(idx_antivirus_scan_clean_content)} "                                  \
    "WHERE tenant_id=? AND target_type=? AND status='clean' AND file_size=? "                                          \
    "AND LOWER(COALESCE(sha256,''))=LOWER(?) AND COALESCE(policy_fingerprint,'')=? "                                   \
    "AND COALESCE(provider,'')=? AND COALESCE(scan_mode,'')=? "                                                        \
    "AND COALESCE(engine_version,'')=? AND COALESCE(signature_version,'')=? "                                          \
    "AND COALESCE(signature_db_updated_at,0)=? AND COALESCE(executor_node_id,'')=?"
std::optional<VyrnAntivirusScanResult> findReusable(const TaskFileScan& s, const VyrnClamdVersion& version)
{
    const VyrnAntivirusConfig& settings = s.config.antivirus;
    std::optional<VyrnAntivirusScanResult> found;
    if (!version.ok)
        return found;
    // The partial index finds the tenant's clean records of this size and content at once; the index on
    // (tenant, status, time) the planner would take walks every clean record of the tenant.
    const auto bindReuse = [&](VyrnPointRead& q) {
        q.bind(1, s.tenantId);
        q.bind(2, s.targetType);
        q.bind(3, s.fileSize);
        q.bind(4, s.contentSha);
        q.bind(5, s.policyFingerprint);
        q.bind(6, settings.provider);
        q.bind(7, settings.mode);
        q.bind(8, version.engineVersion);
        q.bind(9, version.signatureVersion);
        q.bind(10, version.signatureDbUpdatedAt);
        q.bind(11, s.config.nodeId);
    };
    // Most content is new: whether any record matches is asked first, and the newest is sorted out of the matches
    // (a temporary b-tree set up for the sort) only when there is one.
    bool any = false;
    {
        VyrnPointRead q(s.db, "SELECT 1 " VYRN_REUSABLE_CLEAN_RECORDS " LIMIT 1");
        bindReuse(q);
        any = q.next() || q.failed() || !q.isPrepared();
    }
    if (any) {
        VyrnPointRead q(s.db, "SELECT id, COALESCE(provider,''), COALESCE(scan_mode,''), "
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
}
#undef VYRN_REUSABLE_CLEAN_RECORDS

// Until the versions are confirmed: a reuse found (s.found), or a live attempt claimed (s.scanId) with its move to
// scanning and its active fact. Nothing when the scan goes on; a value when it ends here. forgetClaim drops the
// service's note of the attempt it claimed last, for a claim rolled back. With `held`, a claim that goes on is left
// uncommitted in *held (a run of the verdict's durability) for the verdict to join; a claim that ends the scan is
// committed as ever.
std::optional<bool> claimAttempt(TaskFileScan& s, ProbedVersions& probed, const std::function<void()>& forgetClaim,
                                 std::optional<ScanWriteRun>* held = nullptr)
{
    const VyrnAntivirusConfig& settings = s.config.antivirus;
    const QString errBefore = s.err ? *s.err : QString();
    for (;;) {
        const VyrnClamdVersion& version = probed.current();
        s.found = findReusable(s, version);
        // A reuse commits its verdict at once: the reply is read before it begins (no write lock is held yet).
        if (s.found) {
            if (probed.confirm(true))
                break;
            continue;
        }
        s.templ = VyrnAntivirusScanResult();
        s.templ.provider = settings.provider;
        s.templ.mode = settings.mode;
        s.templ.policyFingerprint = s.policyFingerprint;
        if (probed.claimsVersions()) {
            s.templ.engineVersion = version.engineVersion;
            s.templ.signatureVersion = version.signatureVersion;
            s.templ.signatureDbUpdatedAt = version.signatureDbUpdatedAt;
        }
        s.templ.details = QJsonObject{{QStringLiteral("policyFingerprint"), s.policyFingerprint},
                                      {QStringLiteral("contentSha256"), s.contentSha},
                                      {QStringLiteral("contentSize"), s.fileSize}};
        noteScanAttemptEnded(s.db, s.scanId);  // a claim rolled back before this try
        s.scanId = 0;
        {
            // The claim, its move to scanning and the active fact commit together, before any byte is streamed: a
            // second finalizer of the file sees the live attempt from then on. Seen is enough: nothing outside the
            // database depends on the claim being kept, and a refused claim only answers a failure that a retry would
            // meet again.
            std::optional<ScanWriteRun> own;
            ScanWriteRun& run =
                held ? held->emplace(s.db, s.verdictDurability) : own.emplace(s.db, ScanWriteRun::Durability::Visible);
            // Writes outside a run are kept one by one: they wait for the versions to be confirmed.
            if (probed.claimsVersions() && !run.open() && !probed.confirm(true))
                continue;
            const bool claimed =
                s.service.claimScanAttempt(s.corpId, s.tenantId, s.targetType, s.targetId, s.taskPk, s.filePk,
                                           QString(), s.storageKey, s.fileName, s.fileSize, s.contentSha, s.templ,
                                           &s.scanId, s.err, QStringLiteral("system"), s.actorId) &&
                s.service.markScanScanning(s.scanId, s.err);
            QJsonObject details = s.templ.details;
            if (s.scanId > 0)
                details.insert(QStringLiteral("scanId"), s.scanId);
            // A scan tried again after clamd was away leaves the step waiting, since when it began, until it decides.
            if (claimed) {
                if (s.scannerAttempt == 1)
                    markClaimed(s, run, QStringLiteral("active"), QStringLiteral("clamav_scan_started"), details);
            } else {
                s.pipeline->markStepFailed(s.taskPk, s.filePk, kVirusStep,
                                           QStringLiteral("antivirus_scan_claim_failed"), details);
            }
            // Nothing is committed on versions the reply has not confirmed. A reply that has not come is waited for
            // only after the rollback, so that the write lock is never held while clamd is awaited.
            if (probed.claimsVersions() && !probed.confirm(false)) {
                forgetClaim();
                if (s.err)
                    *s.err = errBefore;
                continue;  // the run rolls back as it goes
            }
            if (held && claimed && run.open())
                break;  // committed with the verdict
            QString commitErr;
            if (!run.commit(&commitErr)) {
                // Nothing of the claim was kept.
                if (claimed)
                    setErr(s.err, QStringLiteral("antivirus_scan_claim_release_failed:%1").arg(commitErr));
                details.remove(QStringLiteral("scanId"));
                s.pipeline->markStepFailed(s.taskPk, s.filePk, kVirusStep,
                                           QStringLiteral("antivirus_scan_claim_failed"), details);
                setStatus(s.status, 409);
                return false;
            }
            if (!claimed) {
                setStatus(s.status, 409);
                return false;
            }
        }
        break;
    }
    return std::nullopt;
}

// The verdict of a reused clean scan, recorded as an attempt of its own.
bool recordReusedVerdict(TaskFileScan& s)
{
    VyrnAntivirusScanResult& reuse = *s.found;
    reuse.policyFingerprint = s.policyFingerprint;
    reuse.details = QJsonObject{{QStringLiteral("reused"), true},
                                {QStringLiteral("scanStatus"), QStringLiteral("clean")},
                                {QStringLiteral("canonicalResult"), QStringLiteral("clean")},
                                {QStringLiteral("publicReasonCode"), QStringLiteral("virus_scan_clean")},
                                {QStringLiteral("adminReasonCode"), QStringLiteral("virus_scan_reused")},
                                {QStringLiteral("reusedFromScanId"), reuse.reusedFromScanId},
                                {QStringLiteral("policyFingerprint"), s.policyFingerprint},
                                {QStringLiteral("contentSha256"), s.contentSha},
                                {QStringLiteral("contentSize"), s.fileSize},
                                {QStringLiteral("provider"), reuse.provider},
                                {QStringLiteral("mode"), reuse.mode},
                                {QStringLiteral("engineVersion"), reuse.engineVersion},
                                {QStringLiteral("signatureVersion"), reuse.signatureVersion},
                                {QStringLiteral("signatureDatabaseUpdatedAt"), reuse.signatureDbUpdatedAt}};
    // A reused verdict names the plan epoch it was taken under, as a live one does, so that whatever trusts a
    // verdict of this file (a cloned delivery among them) can check it the same way.
    if (!s.epoch.isEmpty())
        reuse.details.insert(QStringLiteral("configurationEpoch"), s.epoch);
    // Nothing slow runs between the reuse's writes: claim, steps, facts commit together.
    ScanWriteRun run(s.db, s.verdictDurability);
    const auto storageFailure = [&](const QJsonObject& details) {
        s.pipeline->markStepFailed(s.taskPk, s.filePk, kVirusStep, QStringLiteral("antivirus_scan_record_failed"),
                                   details);
        run.commit(nullptr);
        setStatus(s.status, 500);
        return false;
    };
    VyrnAntivirusScanResult claimed;
    if (!s.service.claimScanAttempt(s.corpId, s.tenantId, s.targetType, s.targetId, s.taskPk, s.filePk, QString(),
                                    s.storageKey, s.fileName, s.fileSize, s.contentSha, reuse, &s.scanId, s.err,
                                    QStringLiteral("system"), s.actorId, &claimed))
        return storageFailure(reuse.details);
    claimed.details.insert(QStringLiteral("scanId"), s.scanId);
    if (!s.service.markScanScanning(s.scanId, s.err))
        return storageFailure(claimed.details);
    markClaimed(s, run, QStringLiteral("active"), QStringLiteral("clamav_scan_started"), claimed.details);
    VyrnAntivirusScanResult stored;
    if (!s.service.finishScan(s.scanId, claimed, s.err, &stored))
        return storageFailure(claimed.details);
    QJsonObject details = claimed.details;
    details.insert(QStringLiteral("canonicalResult"), canonicalScanStatus(stored.status));
    details.insert(QStringLiteral("publicReasonCode"), stored.publicReasonCode);
    details.insert(QStringLiteral("adminReasonCode"), stored.adminReasonCode);
    const bool clean = canonicalScanStatus(stored.status) == QLatin1String("clean");
    if (clean) {
        details.insert(QStringLiteral("canonicalResult"), QStringLiteral("clean"));
        details.insert(QStringLiteral("publicReasonCode"), QStringLiteral("virus_scan_clean"));
        markClaimed(s, run, QStringLiteral("done"), stored.reasonCode, details);
    } else {
        markClaimed(s, run, QStringLiteral("failed"), stored.safeUserReason, details);
    }
    QString commitErr;
    if (!run.commit(&commitErr)) {
        setErr(s.err, QStringLiteral("antivirus_scan_finish_failed:%1").arg(commitErr));
        return storageFailure(claimed.details);
    }
    if (clean)
        return true;
    setErr(s.err, stored.safeUserReason);
    setStatus(s.status, stored.status == QLatin1String("infected") ? 403 : 409);
    return false;
}

// The live scan of the claimed attempt, its lease kept alive while clamd reads, and the result's details.
VyrnAntivirusScanResult scanLive(TaskFileScan& s, ProbedVersions& probed, VyrnScanAhead* ahead,
                                 const std::function<void()>& heartbeat,
                                 std::optional<VyrnAntivirusScanResult> taken = std::nullopt)
{
    if (ahead && ahead->path() != s.plainPath)
        ahead = nullptr;
    VyrnAntivirusService& service = s.service;
    const qint64 scanId = s.scanId;
    QString* err = s.err;
    const auto keepAlive = [&service, &heartbeat, scanId, err] {
        if (heartbeat)
            heartbeat();
        return service.renewScanLease(scanId, err);
    };
    VyrnAntivirusScanResult result = taken      ? std::move(*taken)
                                     : ahead    ? ahead->take(keepAlive)
                                                : VyrnAntivirusService::scanFile(s.config.antivirus, s.plainPath, keepAlive);
    const VyrnClamdVersion version = probed.forVerdict(ahead);
    const bool probeOk = version.ok;
    const QString& engine = version.engineVersion;
    const QString& signatures = version.signatureVersion;
    const qint64 dbTime = version.signatureDbUpdatedAt;
    normaliseScanned(result, s.policyFingerprint, probeOk, engine, signatures, dbTime);
    const QString canonical = canonicalScanStatus(result.status);
    result.details.insert(QStringLiteral("contentSha256"), s.contentSha);
    result.details.insert(QStringLiteral("contentSize"), s.fileSize);
    result.details.insert(QStringLiteral("provider"), result.provider);
    result.details.insert(QStringLiteral("mode"), result.mode);
    result.details.insert(QStringLiteral("engineVersion"), engine);
    result.details.insert(QStringLiteral("signatureVersion"), signatures);
    result.details.insert(QStringLiteral("signatureDatabaseUpdatedAt"), dbTime);
    if (!s.epoch.isEmpty())
        result.details.insert(QStringLiteral("configurationEpoch"), s.epoch);
    result.details.insert(QStringLiteral("scanStatus"), canonical);
    result.details.insert(QStringLiteral("canonicalResult"), canonical);
    result.details.insert(QStringLiteral("scanId"), s.scanId);
    result.details.insert(QStringLiteral("publicReasonCode"), result.publicReasonCode);
    result.details.insert(QStringLiteral("adminReasonCode"), result.adminReasonCode);
    return result;
}

// A wait for clamd that the verdict keeps instead of failing the file.
struct ScannerWait {
    bool waits = false;
    bool beyondCount = false;
    int attempts = 1;
    qint64 nextAttemptAt = 0;
};

// No verdict because clamd was not there: while attempts remain the file waits for it rather than failing. Once
// they are spent, a clamd that cannot be reached at all (a restart loading its signatures, an update, a reboot) is
// still waited for, at the longest pause, as long as the upload may live: the file is committed and nothing about
// its content was decided. clamd answering with its own trouble ends the file as before.
ScannerWait scannerWaitOf(TaskFileScan& s, VyrnAntivirusScanResult& result, bool waitsForScanner)
{
    const VyrnAntivirusConfig& settings = s.config.antivirus;
    ScannerWait w;
    const bool scannerAway = waitsForScanner && isScannerUnavailableOutcome(result);
    w.attempts = std::max(1, settings.scanRetryAttempts);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    w.beyondCount = scannerAway && s.scannerAttempt >= w.attempts && isScannerUnreachableOutcome(result) &&
                    uploadMayLive(s.db, s.taskPk, s.filePk, now);
    w.waits = scannerAway && (s.scannerAttempt < w.attempts || w.beyondCount);
    if (w.waits) {
        w.nextAttemptAt = now + (w.beyondCount ? scannerUnreachableRetryDelaySeconds(settings)
                                               : scannerRetryDelaySeconds(settings, s.scannerAttempt));
        QJsonObject wait{{QStringLiteral("attempt"), s.scannerAttempt},
                         {QStringLiteral("attempts"), w.attempts},
                         {QStringLiteral("nextAttemptAt"), w.nextAttemptAt}};
        if (w.beyondCount)
            wait.insert(QStringLiteral("beyondCount"), true);
        result.details.insert(QStringLiteral("scannerWait"), wait);
    } else if (scannerAway && s.scannerAttempt > 1) {
        result.details.insert(QStringLiteral("scannerAttemptsUsed"), s.scannerAttempt);
    }
    return w;
}

// The verdict of a live scan, its fact and its audit event (or the wait's fact), committed together.
bool recordLiveVerdict(TaskFileScan& s, const VyrnAntivirusScanResult& result, const ScannerWait& w)
{
    const QString canonical = canonicalScanStatus(result.status);
    ScanWriteRun run(s.db, s.verdictDurability);
    const auto finishFailure = [&] {
        s.pipeline->markStepFailed(s.taskPk, s.filePk, kVirusStep, QStringLiteral("antivirus_scan_record_failed"),
                                   QJsonObject{{QStringLiteral("provider"), QStringLiteral("clamav")},
                                               {QStringLiteral("scanStatus"), canonical},
                                               {QStringLiteral("canonicalResult"), canonical},
                                               {QStringLiteral("reasonCode"), result.reasonCode},
                                               {QStringLiteral("scanId"), s.scanId},
                                               {QStringLiteral("publicReasonCode"), result.publicReasonCode},
                                               {QStringLiteral("adminReasonCode"), result.adminReasonCode}});
        run.commit(nullptr);
        setStatus(s.status, 500);
        return false;
    };
    VyrnAntivirusScanResult stored;
    if (!s.service.finishScan(s.scanId, result, s.err, &stored))
        return finishFailure();
    const QString storedStatus = canonicalScanStatus(stored.status);
    if (w.waits) {
        // The wait's fact is what holds the file back until the next attempt is due.
        QJsonObject waitDetails{{QStringLiteral("provider"), QStringLiteral("clamav")},
                                {QStringLiteral("attempt"), s.scannerAttempt},
                                {QStringLiteral("attempts"), w.attempts},
                                {QStringLiteral("nextAttemptAt"), w.nextAttemptAt},
                                {QStringLiteral("scanId"), s.scanId},
                                {QStringLiteral("scanStatus"), storedStatus},
                                {QStringLiteral("canonicalResult"), storedStatus},
                                {QStringLiteral("publicReasonCode"), stored.publicReasonCode},
                                {QStringLiteral("adminReasonCode"), stored.adminReasonCode}};
        if (w.beyondCount)
            waitDetails.insert(QStringLiteral("beyondCount"), true);
        const bool shown = s.pipeline->markStepWaiting(s.taskPk, s.filePk, kVirusStep,
                                                       QString::fromLatin1(kWaitingForVirusScanner), waitDetails);
        if (!shown)
            qWarning("virus scan wait not recorded task=%s file=%s", qPrintable(s.taskId), qPrintable(s.fileId));
        QString commitErr;
        if (!run.commit(&commitErr)) {
            setErr(s.err, QStringLiteral("antivirus_scan_finish_failed:%1").arg(commitErr));
            return finishFailure();
        }
        // Past the counted attempts the log says so once, then about once an hour of waiting: the alert on clamd
        // being down is what tells the operator, not a line per file and pause.
        const int hourly = std::max(1, 3600 / scannerUnreachableRetryDelaySeconds(s.config.antivirus));
        if (!w.beyondCount)
            qWarning("virus scan waits for clamd %s task=%s file=%s attempt=%d of %d, next at %lld",
                     qPrintable(stored.reasonCode), qPrintable(s.taskId), qPrintable(s.fileId), s.scannerAttempt,
                     w.attempts, static_cast<long long>(w.nextAttemptAt));
        else if ((s.scannerAttempt - w.attempts) % hourly == 0)
            qWarning("virus scan goes on waiting for clamd past its %d counted attempts %s task=%s file=%s "
                     "attempt=%d, next at %lld",
                     w.attempts, qPrintable(stored.reasonCode), qPrintable(s.taskId), qPrintable(s.fileId),
                     s.scannerAttempt, static_cast<long long>(w.nextAttemptAt));
        setErr(s.err, QString::fromLatin1(kWaitingForVirusScanner));
        setStatus(s.status, 503);
        return false;
    }
    const bool clean = storedStatus == QLatin1String("clean");
    const bool infected = storedStatus == QLatin1String("infected");
    if (clean) {
        s.pipeline->markStepDone(s.taskPk, s.filePk, kVirusStep, stored.reasonCode, stored.details);
        s.service.writeScanAudit(QStringLiteral("virus.scan.clean"), QStringLiteral("info"), s.corpId, s.tenantId,
                                 s.taskId, s.fileId, QStringLiteral("success"), QString(), stored.details);
    } else {
        s.pipeline->markStepFailed(s.taskPk, s.filePk, kVirusStep, stored.safeUserReason, stored.details);
        s.service.writeScanAudit(infected ? QStringLiteral("virus.scan.blocked") : QStringLiteral("virus.scan.failed"),
                                 infected ? QStringLiteral("warning") : QStringLiteral("error"), s.corpId, s.tenantId,
                                 s.taskId, s.fileId, QStringLiteral("failure"), stored.safeUserReason,
                                 QJsonObject{{QStringLiteral("scanStatus"), storedStatus},
                                             {QStringLiteral("signature"), stored.signature},
                                             {QStringLiteral("reasonCode"), stored.reasonCode}});
    }
    QString commitErr;
    if (!run.commit(&commitErr)) {
        setErr(s.err, QStringLiteral("antivirus_scan_finish_failed:%1").arg(commitErr));
        return finishFailure();
    }
    if (clean)
        return true;
    setErr(s.err, stored.safeUserReason);
    setStatus(s.status, infected ? 403 : 409);
    return false;
}

}  // namespace

bool VyrnAntivirusService::scanTaskFile(qint64 taskPk, qint64 filePk, const QString& plainPath,
                                        const QString& storageKey, const QString& contentSha256, QString* err,
                                        int* status, VyrnScanAhead* ahead)
{
    setStatus(status, 200);
    TaskFileScan s(*this, config, db, taskPk, filePk, plainPath, storageKey, err, status);
    if (!readScanTarget(s))
        return false;
    const bool library = s.dstType == QLatin1String("library");
    s.targetType = library ? QStringLiteral("library_file") : QStringLiteral("task_file");
    s.targetId = library ? s.fileId : QString::number(filePk);
    s.contentSha = contentSha256.isEmpty() ? fileSha256Hex(plainPath) : contentSha256;
    s.policyFingerprint = s.epoch.isEmpty() ? antivirusPolicyFingerprint(config.antivirus) : s.epoch;
    s.actorId = QStringLiteral("%1:%2").arg(s.taskId, s.fileId);
    s.verdictDurability =
        verdictWaitsForDisk_ ? ScanWriteRun::Durability::Durable : ScanWriteRun::Durability::SyncedLater;
    if (s.applicable != true)
        return recordScanOutsidePlan(s);

    s.pipeline.emplace(config, db);
    if (const auto blocked = blockWhenModuleOff(s))
        return *blocked;

    s.scannerAttempt =
        waitsForScanner_ ? scannerAttemptOf(db, s.tenantId, s.targetType, s.targetId, s.contentSha) : 1;
    // The VERSION probe goes out now; the reuse lookup and the claim run go ahead while clamd answers it. A stream
    // begun ahead brings the versions of its own session instead.
    ProbedVersions probed(config.antivirus, ahead && ahead->path() == plainPath);
    // The attempt is this run's until it returns: whatever it leaves live (a claim or a verdict the full database
    // did not take) is abandoned from then on, and the next claim of the file ends it instead of waiting out its lease.
    const auto attemptEnds = qScopeGuard([this, &s] { noteScanAttemptEnded(db, s.scanId); });
    // A stream begun ahead that has its verdict and its versions already waits for nothing more: taken now, its
    // claim and its verdict commit in one run (one hold of the write lock, the same rows in the same order). A crash
    // before that commit leaves the file as a crash before its claim would.
    std::optional<VyrnAntivirusScanResult> taken;
    std::optional<ScanWriteRun> held;
    bool joined = false;
    // A small file's stream still going is given a moment to end before the claim: its claim and its verdict then
    // take the write lock once instead of twice. A stream that takes longer (clamd busy or away, a larger file) is
    // claimed first as before, so that its attempt shows live (and its lease is kept) while clamd reads it.
    if (ahead && ahead->path() == plainPath &&
        (ahead->finished() ||
         (s.fileSize <= kStreamWaitedBeforeClaimBytes && ahead->finishedWithin(kStreamWaitBeforeClaim)))) {
        if (leaseHeartbeat_)
            leaseHeartbeat_();
        taken = ahead->take({});
        // Versions still to be asked of clamd are not waited for with the write lock held.
        joined = ahead->sessionVersions().has_value();
    }
    if (const auto ended = claimAttempt(s, probed, [this] { lastClaim_ = ClaimedIdentity(); },
                                        joined ? &held : nullptr))
        return *ended;
    if (s.found)
        return recordReusedVerdict(s);
    VyrnAntivirusScanResult result = scanLive(s, probed, ahead, leaseHeartbeat_, std::move(taken));
    const ScannerWait wait = scannerWaitOf(s, result, waitsForScanner_);
    const bool decided = recordLiveVerdict(s, result, wait);
    if (!held || !held->open())
        return decided;
    QString commitErr;
    if (held->commit(&commitErr))
        return decided;
    // Neither the claim nor the verdict was kept: nothing was decided about the file.
    setErr(err, QStringLiteral("antivirus_scan_finish_failed:%1").arg(commitErr));
    setStatus(status, 500);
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
    setErr(err, stored.safeUserReason);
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
        setErr(err, QStringLiteral("antivirus_deferred_scan_missing_result"));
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
