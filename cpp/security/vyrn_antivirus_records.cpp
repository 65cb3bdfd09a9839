// Scan record attempts: one antivirus_scan_record row per attempt, claimed under a savepoint with a lease that
// every later step must still hold, so a stalled scan that lost its lease can never overwrite the verdict of the
// attempt that replaced it. A verdict that contradicts an earlier verdict on identical content, policy and node is
// stored as an error instead.
#include "security/vyrn_antivirus.h"

#include "core/vyrn_common.h"
#include "db/vyrn_db_native.h"
#include "db/vyrn_db_point_read.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_log_sync.h"
#include "db/vyrn_sql_forms.h"
#include "security/vyrn_antivirus_internal.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

#include <sqlite3.h>

using namespace vyrn_antivirus;

namespace {

// Compares exact canonical names, so the status has to go through canonicalScanStatus first.
// Pending, scanning and error are not verdicts and skip the conflict checks.
bool isVerdict(const QString& status)
{
    return status == QLatin1String("clean") || status == QLatin1String("infected");
}

// When the search for a contradicting record fails, nobody knows whether one exists, so the
// verdict is given up for an error rather than stored unchecked. The details are left to the
// caller, because the claim adds a key to them and finishScan replaces them.
void markConflictLookupFailed(VyrnAntivirusScanResult& r)
{
    r.status = QStringLiteral("error");
    r.reasonCode = QStringLiteral("virus_scan_conflict_lookup_failed");
    r.adminReasonCode = r.reasonCode;
    r.publicReasonCode = QStringLiteral("virus_scan_error");
    r.safeUserReason = safeUserReasonCode(r.status, r.reasonCode);
}

// What the pending row shows before the verdict: the template's details and the claim's own facts, so that the
// diagnostics can tell what the attempt was asked to record.
QJsonObject claimSummary(const VyrnAntivirusScanResult& r, const QString& requested, const QString& nodeId)
{
    // Starts from the template's details; the inserts below replace any key of the same name. This
    // text lives as long as the attempt is unfinished, since finishScan writes details_json anew
    // from the outcome it is given.
    QJsonObject s = r.details;
    s.insert(QStringLiteral("canonicalResult"), QStringLiteral("pending"));
    s.insert(QStringLiteral("requestedResult"), requested);
    s.insert(QStringLiteral("publicReasonCode"), r.publicReasonCode);
    s.insert(QStringLiteral("adminReasonCode"), r.adminReasonCode);
    s.insert(QStringLiteral("provider"), r.provider);
    s.insert(QStringLiteral("mode"), r.mode);
    s.insert(QStringLiteral("policyFingerprint"), r.policyFingerprint);
    // Unknown versions, times and actors are left out instead of being written empty, so the
    // presence of a key means that the value was known.
    if (!r.engineVersion.isEmpty())
        s.insert(QStringLiteral("engineVersion"), r.engineVersion);
    if (!r.signatureVersion.isEmpty())
        s.insert(QStringLiteral("signatureVersion"), r.signatureVersion);
    if (r.signatureDbUpdatedAt > 0)
        s.insert(QStringLiteral("signatureDatabaseUpdatedAt"), r.signatureDbUpdatedAt);
    s.insert(QStringLiteral("executorNodeId"), nodeId);
    s.insert(QStringLiteral("executorProcessId"), r.executorProcessId);
    s.insert(QStringLiteral("actorType"), r.actorType);
    if (!r.actorId.isEmpty())
        s.insert(QStringLiteral("actorId"), r.actorId);
    return s;
}

// Runs one statement of fixed text straight on the connection (no result rows, nothing to bind). The error, when
// it fails, is shaped as QSqlQuery reports it so that sqliteErrorText reads it the same way.
bool execNative(const QSqlDatabase& db, const QByteArray& sql, QSqlError* error = nullptr)
{
    sqlite3* handle = vyrnSqliteHandle(db);
    if (!handle) {
        // Not SQLite (PostgreSQL takes the same savepoint statements), or no connection at all.
        QSqlQuery q(db);
        if (db.isOpen() && q.exec(QString::fromUtf8(sql)))
            return true;
        if (error)
            *error = db.isOpen() ? q.lastError()
                                 : QSqlError(QStringLiteral("Driver not loaded"), QString(), QSqlError::ConnectionError);
        return false;
    }
    // No error buffer is passed, so nothing has to be freed. The message is read from the
    // connection instead, and that must happen before another statement on it replaces the text.
    const int rc = sqlite3_exec(handle, sql.constData(), nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        return true;
    if (error)
        *error = QSqlError(QStringLiteral("Unable to fetch row"), QString::fromUtf8(sqlite3_errmsg(handle)),
                           QSqlError::ConnectionError, QString::number(rc));
    return false;
}

// ROLLBACK TO undoes the work but leaves the savepoint itself on the stack; the RELEASE takes it
// off. Without the second statement the connection would stay inside the savepoint. The results
// are ignored because the callers are already on a failure path.
void rollbackClaimSavepoint(const QSqlDatabase& db, const QByteArray& name)
{
    execNative(db, "ROLLBACK TO SAVEPOINT " + name);
    execNative(db, "RELEASE SAVEPOINT " + name);
}

// Ends one live attempt whose owner process has ended, as the lease expiry ends one whose time ran out.
bool expireOwnerGone(const QSqlDatabase& db, qint64 scanId, qint64 now, QString* err)
{
    // The status condition protects an attempt that finished in the meantime: it matches no row
    // and its result stays. That still counts as success, because runWrite asks whether the
    // statement ran and not whether it changed a row. True therefore means that the attempt is no
    // longer live.
    VyrnPointRead q(db, "UPDATE antivirus_scan_record SET status='error', reason_code='antivirus_scan_owner_gone', "
                        "safe_user_reason='virus_scan_error', public_reason_code='virus_scan_error', "
                        "admin_reason_code='antivirus_scan_owner_gone', scan_finished_at=?, updated_at=?, "
                        "lease_expires_at=NULL WHERE id=? AND status IN ('pending','scanning')");
    q.bind(1, now);
    q.bind(2, now);
    q.bind(3, scanId);
    if (runWrite(q))
        return true;
    setErr(err, QStringLiteral("antivirus_scan_owner_expire_failed:%1").arg(sqliteErrorText(q.lastError())));
    return false;
}

}  // namespace

namespace vyrn_antivirus
{

ScanWriteRun::ScanWriteRun(const QSqlDatabase& db, Durability durability) : db_(db), durability_(durability)
{
    // Whether the caller already has a transaction open is read before anything else, since it
    // decides the kind of the run. Inside one, the run neither defers the sync nor holds back the
    // checkpoint, because the caller's commit settles both.
    savepoint_ = vyrnConnectionInTransaction(db_);
    if (!savepoint_ && durability != Durability::Durable) {
        deferred_.emplace(db_);
        // The checkpoint is held back just when the deferral really took effect; otherwise the
        // connection keeps its usual behaviour.
        if (deferred_->deferring())
            checkpointHold_.emplace(db_);
    }
    QSqlError error;
    QSqlDatabase conn = db_;
    active_ = savepoint_ ? execNative(db_, QByteArrayLiteral("SAVEPOINT antivirus_write_run"), &error)
                         : vyrnExecWriteBegin(conn, &error);
    // Not an error for the caller: active_ stays false, the statements that follow commit singly,
    // and commit() then reports success because there is nothing left to commit.
    if (!active_)
        qWarning("antivirus write run not begun, writing one by one %s", qUtf8Printable(error.text()));
}

// Covers early returns: a caller that leaves its function without commit() loses the run's writes.
// The transaction is checked first because the database may have ended it by itself, and a
// ROLLBACK would then have nothing to act on.
ScanWriteRun::~ScanWriteRun()
{
    if (active_) {
        if (savepoint_)
            rollbackClaimSavepoint(db_, QByteArrayLiteral("antivirus_write_run"));
        else if (vyrnConnectionInTransaction(db_))
            execNative(db_, QByteArrayLiteral("ROLLBACK"));
    }
    // After a commit() this does nothing, since deferred_ is already empty. Otherwise it restores
    // the connection and, with false, schedules no sync for writes that were rolled back.
    endDeferred(false);
}

// The transaction has to be over before the connection's own level comes back, so finish() runs
// first. endDeferred() runs whether or not the commit worked, and learns the result so that a
// failed run does not wake the flusher.
bool ScanWriteRun::commit(QString* errText)
{
    const bool ok = finish(errText);
    endDeferred(ok);
    return ok;
}

void ScanWriteRun::endDeferred(bool committed)
{
    // Empty for a durable run, for one nested in a caller's transaction and on a second call, so
    // these leave the connection and the flusher alone.
    if (!deferred_)
        return;
    deferred_->end();
    deferred_.reset();
    // The answer of release() has to be taken before the hold is destroyed on the next line.
    const bool checkpointDue = checkpointHold_ && checkpointHold_->release();
    checkpointHold_.reset();
    // A committed SyncedLater run schedules the flusher each time. A committed Visible run does so
    // if a checkpoint is due, and otherwise leaves the log to a later commit.
    if (committed && (durability_ == Durability::SyncedLater || checkpointDue))
        vyrnScheduleLogSync(db_.databaseName(), checkpointDue);
}

bool ScanWriteRun::finish(QString* errText)
{
    // Reached when the run could not begin, where each statement has already committed by itself,
    // and on a second call.
    if (!active_)
        return true;
    // Cleared before the outcome is known, so that the destructor does not try to end the same run
    // again after a failed commit.
    active_ = false;
    QSqlError error;
    if (savepoint_) {
        if (execNative(db_, QByteArrayLiteral("RELEASE SAVEPOINT antivirus_write_run"), &error))
            return true;
        if (errText)
            *errText = sqliteErrorText(error);
        return false;
    }
    if (!vyrnConnectionInTransaction(db_)) {
        if (errText)
            *errText = QStringLiteral("transaction ended by the database");
        return false;
    }
    if (execNative(db_, QByteArrayLiteral("COMMIT"), &error))
        return true;
    if (errText)
        *errText = sqliteErrorText(error);
    // A COMMIT that fails, for example because the database is busy, can leave the transaction
    // open. It is rolled back here so that the next user of the connection does not carry on
    // inside it.
    if (vyrnConnectionInTransaction(db_))
        execNative(db_, QByteArrayLiteral("ROLLBACK"));
    return false;
}

}  // namespace vyrn_antivirus

// Brings an outcome to the form in which it is stored. The order matters: the status first,
// because the default reason comes from it, then the reason, because the public and user codes
// come from both. The claim and the finish each call it, so an outcome that skipped the claim's
// version is still complete.
void VyrnAntivirusService::normaliseOutcome(VyrnAntivirusScanResult& r) const
{
    r.status = canonicalScanStatus(r.status);
    if (r.reasonCode.isEmpty())
        r.reasonCode = defaultReasonCode(r.status);
    // These two are worked out again even when the caller has set them, so they cannot disagree
    // with the status and reason. The fields below are filled in just when they are empty.
    r.publicReasonCode = ::publicReasonCode(r.status, r.reasonCode);
    r.safeUserReason = safeUserReasonCode(r.status, r.reasonCode);
    if (r.adminReasonCode.isEmpty())
        r.adminReasonCode = r.reasonCode;
    if (r.mode.isEmpty())
        r.mode = config.antivirus.mode;
    if (r.policyFingerprint.isEmpty())
        r.policyFingerprint = antivirusPolicyFingerprint(config.antivirus);
    if (r.executorProcessId.isEmpty())
        r.executorProcessId = scanLeaseOwner(config.nodeId);
}

namespace {

// What one claim is about: the scanned target and its content.
struct ClaimTarget {
    // claimScanAttempt fills this struct by position, so the fields have to stay in the order of
    // its initialiser. Several neighbours share a type, and swapping two of them would compile
    // without complaint.
    QString corpId;
    qint64 tenantId = 0;
    QString targetType;
    QString targetId;
    qint64 taskPk = 0;
    qint64 filePk = 0;
    QString materialId;
    QString storageKey;
    QString fileName;
    qint64 fileSize = 0;
    QString sha256;

    // A tenant below 1 is bound as NULL. The statements that use this compare with IS NOT DISTINCT
    // FROM, under which NULL equals NULL; a plain = would find no row for a target without a
    // tenant.
    void bindTenant(VyrnPointRead& q, int position) const
    {
        bindIdOrNull(q, position, tenantId);
    }
};

// The target's attempts whose lease ran out end as errors. On failure *code says why.
bool expireLapsedLeases(const QSqlDatabase& db, const ClaimTarget& t, qint64 now, QString* code)
{
    // A live row without a lease time counts as 0 and so as lapsed. The limit belongs to the
    // lapsed side: a lease that ends at 1000 is expired when now is 1000, matching the > used
    // wherever a lease must still hold.
    VyrnPointRead q(db, "UPDATE antivirus_scan_record SET status='error', reason_code='virus_scan_lease_expired', "
                        "safe_user_reason='virus_scan_error', public_reason_code='virus_scan_error', "
                        "admin_reason_code='virus_scan_lease_expired', scan_finished_at=?, updated_at=?, "
                        "lease_expires_at=NULL WHERE tenant_id IS NOT DISTINCT FROM ? AND target_type=? AND target_id=? "
                        "AND status IN ('pending','scanning') AND COALESCE(lease_expires_at,0)<=?");
    q.bind(1, now);
    q.bind(2, now);
    t.bindTenant(q, 3);
    q.bind(4, t.targetType);
    q.bind(5, t.targetId);
    q.bind(6, now);
    // No matching row is the usual case and a success; only a statement that could not run refuses
    // the claim.
    if (runWrite(q))
        return true;
    *code = QStringLiteral("antivirus_scan_lease_expire_failed:%1").arg(sqliteErrorText(q.lastError()));
    return false;
}

// A live attempt whose process has ended (killed, crashed) would hold the content until its lease runs out; it
// ends now and this claim takes its place. Another process's live attempt stands.
bool expireAttemptsOfEndedProcesses(const QSqlDatabase& db, const QString& nodeId, const ClaimTarget& t, qint64 now,
                                    QString* code)
{
    // The ids are collected first and updated after the reading statement has gone out of scope,
    // so that no row is changed while a cursor is still walking the same table.
    QList<qint64> gone;
    {
        VyrnPointRead q(db, "SELECT id, COALESCE(lease_owner,'') FROM antivirus_scan_record WHERE tenant_id IS NOT DISTINCT FROM ? "
                            "AND target_type=? AND target_id=? AND status IN ('pending','scanning')");
        t.bindTenant(q, 1);
        q.bind(2, t.targetType);
        q.bind(3, t.targetId);
        while (q.next()) {
            if (scanAttemptAbandoned(db, q.int64(0), q.text(1), nodeId))
                gone.append(q.int64(0));
        }
        // next() returns false both at the end of the rows and on an error, so the loop alone
        // cannot tell a complete list from a broken one. This check does, before anything is
        // expired.
        if (!q.isPrepared() || q.failed()) {
            *code = QStringLiteral("antivirus_scan_owner_lookup_failed:%1").arg(sqliteErrorText(q.lastError()));
            return false;
        }
    }
    for (const qint64 id : gone) {
        if (!expireOwnerGone(db, id, now, code))
            return false;
    }
    return true;
}

// The target's latest attempt gives this one its number and predecessor; a live attempt on the same content and
// policy refuses the claim.
bool followPreviousAttempt(const QSqlDatabase& db, const ClaimTarget& t, const QString& policyFingerprint, qint64 now,
                           qint64* attemptNo, qint64* previousId, QString* code)
{
    // Takes the newest attempt on the target whatever content it was for, since the numbering runs
    // per target and not per content.
    VyrnPointRead q(db, "SELECT id, COALESCE(attempt_no,0), status, COALESCE(sha256,''), file_size, "
                        "COALESCE(policy_fingerprint,''), COALESCE(lease_expires_at,0) FROM antivirus_scan_record "
                        "WHERE tenant_id IS NOT DISTINCT FROM ? AND target_type=? AND target_id=? ORDER BY attempt_no DESC, id DESC "
                        "LIMIT 1");
    t.bindTenant(q, 1);
    q.bind(2, t.targetType);
    q.bind(3, t.targetId);
    const bool found = q.next();
    if (!q.isPrepared() || q.failed()) {
        *code = QStringLiteral("antivirus_scan_previous_lookup_failed:%1").arg(sqliteErrorText(q.lastError()));
        return false;
    }
    // Without an earlier attempt the caller's starting values stand: attempt 1 and predecessor 0,
    // which insertAttempt stores as NULL.
    if (!found)
        return true;
    *previousId = q.int64(0);
    *attemptNo = std::max<qint64>(1, q.int64(1) + 1);
    // The number has been raised by now: a latest attempt 3 makes this one 4, and a row without a
    // number counts as 0 and makes it 1.
    const QString liveStatus = canonicalScanStatus(q.text(2));
    // All of these must hold for a refusal: same digest, same size, same policy, live status and a
    // lease still running. A live attempt on other content does not stop this claim here. Digests
    // are compared without regard to case because hex may be written either way.
    if (q.text(3).compare(t.sha256, Qt::CaseInsensitive) == 0 && q.int64(4) == t.fileSize &&
        q.text(5) == policyFingerprint &&
        (liveStatus == QLatin1String("pending") || liveStatus == QLatin1String("scanning")) && q.int64(6) > now) {
        *code = QStringLiteral("antivirus_scan_active_attempt");
        return false;
    }
    return true;
}

// A verdict that another terminal record of the same content contradicts is claimed as the conflict it is.
void noteTerminalConflict(const QSqlDatabase& db, const QString& nodeId, const ClaimTarget& t,
                          const QString& requested, VyrnAntivirusScanResult& claim)
{
    // An attempt that is still to be scanned, or that ended in an error, contradicts nothing, so
    // the lookup is spared.
    if (!isVerdict(requested))
        return;
    qint64 otherId = 0;
    QString otherStatus;
    QString lookupErr;
    // The id to leave out is 0 because this attempt has no row yet. finishScan repeats the search
    // with the real id, as a contradicting record may arrive while the scan runs.
    if (VyrnAntivirusService::findTerminalConflict(db, 0, t.tenantId, t.targetType, t.targetId, t.fileSize, t.sha256,
                                                   claim.policyFingerprint, nodeId, requested, &otherId,
                                                   &otherStatus, &lookupErr)) {
        VyrnAntivirusService::applyTerminalConflict(claim, otherId, otherStatus);
    } else if (!lookupErr.isEmpty()) {
        // A failed lookup does not refuse the claim. The row is still written, with error codes
        // and a mark in its details that say why.
        markConflictLookupFailed(claim);
        claim.details.insert(QStringLiteral("terminalConflictLookupFailed"), true);
    }
}

// The new attempt's row, pending under this process's lease.
bool insertAttempt(const QSqlDatabase& db, const VyrnConfig& config, const ClaimTarget& t,
                   const VyrnAntivirusScanResult& claim, const QString& requested, qint64 now, qint64 attemptNo,
                   qint64 previousId, qint64* scanId, QString* code)
{
    // The columns and the numbered binds below have to stay in the same order. The status
    // 'pending' and the NULL for scan_finished_at are written into the text, so they take no bind.
    // A new column needs its place in the list, a question mark and a bind at the same position.
    VyrnPointRead q(
        db,
        "INSERT INTO antivirus_scan_record(corp_id,tenant_id,task_pk,file_pk,target_type,target_id,material_id,"
        "storage_key,file_name,sha256,file_size,status,provider,signature,reason_code,safe_user_reason,"
        "public_reason_code,admin_reason_code,scan_mode,engine_version,signature_version,"
        "signature_db_updated_at,policy_fingerprint,executor_process_id,actor_type,actor_id,reused_from_scan_id,"
        "details_json,scan_started_at,scan_finished_at,updated_at,retry_count,executor_node_id,lease_owner,"
        "lease_expires_at,attempt_no,previous_scan_id) "
        "VALUES(?,?,?,?,?,?,?,?,?,?,?,'pending',?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,NULL,?,?,?,?,?,?,?) RETURNING id");
    int n = 0;
    q.bind(++n, t.corpId);
    t.bindTenant(q, ++n);
    bindIdOrNull(q, ++n, t.taskPk);
    bindIdOrNull(q, ++n, t.filePk);
    q.bind(++n, t.targetType);
    q.bind(++n, t.targetId);
    bindTextOrNull(q, ++n, t.materialId);
    bindTextOrNull(q, ++n, t.storageKey);
    bindTextOrNull(q, ++n, t.fileName);
    bindTextOrNull(q, ++n, t.sha256);
    q.bind(++n, t.fileSize);
    q.bind(++n, claim.provider);
    bindTextOrNull(q, ++n, claim.signature);
    q.bind(++n, claim.reasonCode);
    q.bind(++n, claim.safeUserReason);
    q.bind(++n, claim.publicReasonCode);
    q.bind(++n, claim.adminReasonCode);
    q.bind(++n, claim.mode);
    bindTextOrNull(q, ++n, claim.engineVersion);
    bindTextOrNull(q, ++n, claim.signatureVersion);
    bindIdOrNull(q, ++n, claim.signatureDbUpdatedAt);
    q.bind(++n, claim.policyFingerprint);
    q.bind(++n, claim.executorProcessId);
    q.bind(++n, claim.actorType);
    bindTextOrNull(q, ++n, claim.actorId);
    bindIdOrNull(q, ++n, claim.reusedFromScanId);
    // Both the requested result and the possibly changed claim go into the text, so a claim turned
    // into a conflict still shows the verdict that was asked for.
    q.bind(++n, compactJson(claimSummary(claim, requested, config.nodeId)));
    // The start time and updated_at get the same second. markScanScanning and finishScan use that
    // updated_at to recognise a row from the current second and choose the cheaper statement.
    q.bind(++n, now);
    q.bind(++n, now);
    // Retries are counted from the second attempt on: attempt 1 stores 0 and attempt 3 stores 2.
    q.bind(++n, attemptNo - 1);
    q.bind(++n, config.nodeId);
    q.bind(++n, scanLeaseOwner(config.nodeId));
    // The lease length follows the configured scan timeout. renewScanLease computes its end the
    // same way, which is what lets it notice that a renewal would change nothing.
    q.bind(++n, now + scanLeaseSeconds(config.antivirus.timeoutMs));
    q.bind(++n, attemptNo);
    bindIdOrNull(q, ++n, previousId);
    // RETURNING gives one row on success, so next() must be true here. runWrite would not do,
    // since it takes a returned row for a failure.
    if (!q.isPrepared() || !q.next()) {
        *code = QStringLiteral("antivirus_scan_record_failed:%1").arg(sqliteErrorText(q.lastError()));
        return false;
    }
    *scanId = q.int64(0);
    return true;
}

}  // namespace

// Writes a new pending row for the target and makes this process its owner. Everything from ending
// dead attempts to the insert happens under one savepoint, so a refused claim also takes back the
// expiries made on the way. On success the caller holds the lease and has to renew it or finish
// within its time.
bool VyrnAntivirusService::claimScanAttempt(const QString& corpId, qint64 tenantId, const QString& targetType,
                                            const QString& targetId, qint64 taskPk, qint64 filePk,
                                            const QString& materialId, const QString& storageKey,
                                            const QString& fileName, qint64 fileSize, const QString& sha256,
                                            const VyrnAntivirusScanResult& templ, qint64* scanIdOut, QString* err,
                                            const QString& actorType, const QString& actorId,
                                            VyrnAntivirusScanResult* claimedOut)
{
    VyrnAntivirusScanResult claim = templ;
    normaliseOutcome(claim);
    if (!actorType.isEmpty())
        claim.actorType = actorType;
    if (!actorId.isEmpty())
        claim.actorId = actorId;
    // Remembered before the conflict check, which may turn claim.status into an error; the summary
    // and the lookup both need the original wish.
    const QString requested = claim.status;
    // Read once, so that the expiry, the test for a live lease and the new lease all work from the
    // same instant.
    const qint64 now = nowSeconds();
    const ClaimTarget target{corpId,     tenantId,   targetType, targetId, taskPk, filePk,
                             materialId, storageKey, fileName,   fileSize, sha256};

    // A savepoint name cannot be bound as a parameter and has to be part of the text. The random
    // part is 32 hex digits, so it needs no quoting and does not collide with a savepoint the
    // caller may hold.
    const QByteArray savepoint = QByteArrayLiteral("antivirus_claim_") + QUuid::createUuid().toRfc4122().toHex();
    // SQLite's savepoint outside a transaction begins one; PostgreSQL's takes a transaction to stand in.
    const bool ownTransaction =
        vyrnSqlEngineOf(db) == VyrnSqlEngine::Postgresql && !vyrnConnectionInTransaction(db);
    {
        QSqlDatabase conn = db;
        QSqlError error;
        if ((ownTransaction && !vyrnExecWriteBegin(conn, &error)) || !execNative(db, "SAVEPOINT " + savepoint, &error)) {
            // When BEGIN worked and SAVEPOINT did not, the transaction opened here is still there
            // and has to be closed before returning.
            if (ownTransaction && vyrnConnectionInTransaction(db))
                execNative(db, "ROLLBACK");
            setErr(err, QStringLiteral("antivirus_scan_claim_savepoint_failed:%1").arg(sqliteErrorText(error)));
            return false;
        }
    }
    // Undoes the claim from the inside out: first the savepoint, then the transaction if this
    // method began it. A caller's own transaction is left open with its earlier writes in place.
    const auto fail = [&](const QString& code) {
        rollbackClaimSavepoint(db, savepoint);
        if (ownTransaction && vyrnConnectionInTransaction(db))
            execNative(db, "ROLLBACK");
        setErr(err, code);
        return false;
    };

    qint64 attemptNo = 1;
    qint64 previousId = 0;
    qint64 scanId = 0;
    QString code;
    // The two expiry steps come before the lookup of the previous attempt, because an attempt that
    // lapsed or lost its process would otherwise look live and refuse the claim. The chain stops
    // at the first failure, and that step has set the code.
    if (!expireLapsedLeases(db, target, now, &code) ||
        !expireAttemptsOfEndedProcesses(db, config.nodeId, target, now, &code) ||
        !followPreviousAttempt(db, target, claim.policyFingerprint, now, &attemptNo, &previousId, &code))
        return fail(code);
    // Has no result to check: a contradiction or a failed lookup changes the claim, and the insert
    // then records it.
    noteTerminalConflict(db, config.nodeId, target, requested, claim);
    if (!insertAttempt(db, config, target, claim, requested, now, attemptNo, previousId, &scanId, &code))
        return fail(code);
    // Noted before the row is committed, and taken back below if the savepoint or the transaction
    // cannot be closed.
    noteScanAttemptRunning(db, scanId);
    if (scanIdOut)
        *scanIdOut = scanId;
    {
        QSqlError error;
        if (!execNative(db, "RELEASE SAVEPOINT " + savepoint, &error) ||
            (ownTransaction && !execNative(db, "COMMIT", &error))) {
            noteScanAttemptEnded(db, scanId);
            return fail(QStringLiteral("antivirus_scan_claim_release_failed:%1").arg(sqliteErrorText(error)));
        }
    }
    // What the verdict's conflict lookup needs of the row, as the row holds it.
    lastClaim_ = ClaimedIdentity{scanId,
                                 tenantId < 1 ? 0 : tenantId,
                                 targetType,
                                 targetId,
                                 fileSize,
                                 sha256.isEmpty() ? QString(QLatin1String("")) : sha256,
                                 claim.policyFingerprint,
                                 config.nodeId.isEmpty() ? QString(QLatin1String("")) : config.nodeId};
    // The caller gets the claim as normalised and after the conflict check, not its own template.
    // recordScanOutcome hands exactly this on to finishScan.
    if (claimedOut)
        *claimedOut = claim;
    return true;
}

// Ends the live attempts, on whatever target, whose owner process is gone, without waiting for
// their leases. They are read first and then updated in one run. If an update fails, the early
// return rolls back those before it, and the caller's list stays empty.
bool VyrnAntivirusService::expireScansOfEndedProcesses(QList<ExpiredScanAttempt>* expired, QString* err)
{
    if (expired)
        expired->clear();
    QList<ExpiredScanAttempt> gone;
    {
        // The live attempts are few and the partial index over them answers without reading the others.
        VyrnPointRead q(db, "SELECT id, COALESCE(lease_owner,''), COALESCE(task_pk,0), COALESCE(file_pk,0) "
                            "FROM antivirus_scan_record {indexed_by(ux_antivirus_scan_active_content)} "
                            "WHERE status IN ('pending','scanning')");
        while (q.next()) {
            if (scanLeaseOwnerGone(q.text(1), config.nodeId))
                gone.append(ExpiredScanAttempt{q.int64(0), q.int64(2), q.int64(3)});
        }
        if (!q.isPrepared() || q.failed()) {
            setErr(err, QStringLiteral("antivirus_scan_owner_lookup_failed:%1").arg(sqliteErrorText(q.lastError())));
            return false;
        }
    }
    // The usual case: no transaction is begun and the disk is not waited for.
    if (gone.isEmpty())
        return true;
    ScanWriteRun run(db, ScanWriteRun::Durability::Durable);
    const qint64 now = nowSeconds();
    for (const ExpiredScanAttempt& attempt : gone) {
        if (!expireOwnerGone(db, attempt.scanId, now, err))
            return false;
    }
    QString commitErr;
    if (!run.commit(&commitErr)) {
        setErr(err, QStringLiteral("antivirus_scan_owner_expire_failed:%1").arg(commitErr));
        return false;
    }
    // Handed over after the commit, so the caller does not act on attempts that are still live in
    // the database.
    if (expired)
        *expired = gone;
    return true;
}

// Finds files whose finalize has started but not finished and whose newest scan record belongs to
// an ended process. The record's own status is not looked at, so a finished scan counts too: its
// process may have gone before it could complete the file. The start time comparison drops records
// left from before the current finalize. The list pointer must not be null.
bool VyrnAntivirusService::claimedFilesScannedByEndedProcesses(QList<qint64>* filePks, QString* err)
{
    filePks->clear();
    VyrnPointRead q(db, "SELECT tf.id, COALESCE(r.lease_owner,'') FROM task_file tf "
                        "JOIN antivirus_scan_record r ON r.id=(SELECT MAX(s.id) FROM antivirus_scan_record s "
                        "WHERE s.file_pk=tf.id) "
                        "WHERE tf.finalize_started_at IS NOT NULL AND tf.finished_at IS NULL AND tf.status='R' "
                        "AND r.scan_started_at>=tf.finalize_started_at");
    while (q.next()) {
        if (scanLeaseOwnerGone(q.text(1), config.nodeId))
            filePks->append(q.int64(0));
    }
    // A read that breaks off may already have added files to the list, so the list counts just
    // when the method returns true.
    if (!q.isPrepared() || q.failed()) {
        setErr(err, QStringLiteral("antivirus_scan_owner_lookup_failed:%1").arg(sqliteErrorText(q.lastError())));
        return false;
    }
    return true;
}

// Tells whether a live attempt with a running lease still works on the file. It also writes:
// attempts found abandoned are ended on the way, so that they no longer stand in the way of a new
// claim. The held pointer must not be null, and its value counts when the method returns true.
bool VyrnAntivirusService::taskFileScanHeld(qint64 taskPk, qint64 filePk, bool* held, QString* err)
{
    *held = false;
    qint64 tenantId = 0;
    QString targetType;
    QString targetId;
    {
        // The target as scanTaskFile names it: a library upload's file id, else the file key.
        VyrnPointRead q(db, "SELECT t.tenant_id, COALESCE(NULLIF(t.dst_type,''),'user')='library', tf.file_id "
                            "FROM task t JOIN task_file tf ON tf.task_pk=t.id WHERE t.id=? AND tf.id=?");
        q.bind(1, taskPk);
        q.bind(2, filePk);
        const bool found = q.next();
        if (!q.isPrepared() || q.failed()) {
            setErr(err, QStringLiteral("antivirus_task_file_lookup_failed:%1").arg(sqliteErrorText(q.lastError())));
            return false;
        }
        // An unknown file is not an error; nothing can hold it, so held stays false.
        if (!found)
            return true;
        tenantId = q.int64(0);
        // The comparison in the SELECT arrives as 0 or 1. An empty or NULL destination counts as
        // 'user' and so as a plain task file.
        const bool library = q.int64(1) != 0;
        targetType = library ? QStringLiteral("library_file") : QStringLiteral("task_file");
        targetId = library ? q.text(2) : QString::number(filePk);
    }
    const qint64 now = nowSeconds();
    QList<qint64> gone;
    {
        // A row with a lapsed lease, or with none, fails the comparison and does not count as
        // holding the file. Such rows are not touched here; the next claim on the target ends
        // them.
        VyrnPointRead q(db, "SELECT id, COALESCE(lease_owner,'') FROM antivirus_scan_record WHERE tenant_id IS NOT DISTINCT FROM ? "
                            "AND target_type=? AND target_id=? AND status IN ('pending','scanning') "
                            "AND lease_expires_at>?");
        bindIdOrNull(q, 1, tenantId);
        q.bind(2, targetType);
        q.bind(3, targetId);
        q.bind(4, now);
        while (q.next()) {
            if (scanAttemptAbandoned(db, q.int64(0), q.text(1), config.nodeId))
                gone.append(q.int64(0));
            else
                *held = true;
        }
        if (!q.isPrepared() || q.failed()) {
            setErr(err, QStringLiteral("antivirus_scan_owner_lookup_failed:%1").arg(sqliteErrorText(q.lastError())));
            return false;
        }
    }
    for (const qint64 id : gone) {
        if (!expireOwnerGone(db, id, now, err))
            return false;
    }
    return true;
}

// Moves an attempt from pending to scanning if this process still owns it and its lease runs. The
// conditions sit in the UPDATE itself, so checking and changing are one step and no other
// connection can get in between.
bool VyrnAntivirusService::markScanScanning(qint64 scanId, QString* err)
{
    if (scanId < 1) {
        setErr(err, QStringLiteral("antivirus_scan_bad_id"));
        return false;
    }
    const qint64 now = nowSeconds();
    // As for the verdict: a row claimed this second keeps its time without setting it again.
    bool ran = false;
    QSqlError error;
    // For a row claimed at 1000, a call at 1000 matches the first statement. A call at 1001
    // changes nothing with it, and the second statement sets the time to 1001.
    for (const bool sameSecond : {true, false}) {
        VyrnPointRead q(db, sameSecond
                                ? "UPDATE antivirus_scan_record SET status='scanning' WHERE id=? "
                                  "AND status='pending' AND lease_owner=? AND lease_expires_at>? AND updated_at=?"
                                : "UPDATE antivirus_scan_record SET status='scanning', updated_at=? WHERE id=? "
                                  "AND status='pending' AND lease_owner=? AND lease_expires_at>?");
        int n = 0;
        if (!sameSecond)
            q.bind(++n, now);
        q.bind(++n, scanId);
        q.bind(++n, scanLeaseOwner(config.nodeId));
        q.bind(++n, now);
        if (sameSecond)
            q.bind(++n, now);
        ran = runWrite(q);
        // One changed row is the proof that the attempt was still ours; a statement that ran and
        // changed none is not enough.
        if (ran && q.changedRows() == 1)
            return true;
        if (!ran)
            error = q.lastError();
    }
    // The second try decides the message. If it ran without changing a row, the attempt is no
    // longer pending, belongs to another owner or has lapsed, and all of these are reported as a
    // lost lease.
    const QString text = ran ? QString() : sqliteErrorText(error);
    setErr(err, text.isEmpty() ? QStringLiteral("antivirus_scan_lease_lost")
                               : QStringLiteral("antivirus_scan_claim_failed:%1").arg(text));
    return false;
}

// Pushes the end of the lease out while a scan runs. False means that the caller has to stop
// treating the attempt as its own, because another claim may already have replaced it.
bool VyrnAntivirusService::renewScanLease(qint64 scanId, QString* err)
{
    if (scanId < 1) {
        setErr(err, QStringLiteral("antivirus_scan_bad_id"));
        return false;
    }
    const qint64 now = nowSeconds();
    const qint64 expiresAt = now + scanLeaseSeconds(config.antivirus.timeoutMs);
    {
        // Renewed already this second (the claim and the forced checks of a short scan all fall in one): the
        // update would write the values the row holds, and a commit waits for the disk. The read answers the same
        // while the lease holds; anything else is left to the update.
        VyrnPointRead held(db, "SELECT 1 FROM antivirus_scan_record WHERE id=? AND status IN ('pending','scanning') "
                               "AND lease_owner=? AND lease_expires_at=? AND updated_at=?");
        // The comparison with the exact end works because the same second and the same timeout
        // give the same sum. With another timeout the values differ and the update runs.
        held.bind(1, scanId);
        held.bind(2, scanLeaseOwner(config.nodeId));
        held.bind(3, expiresAt);
        held.bind(4, now);
        // An error of this read is not reported; the update below meets the same trouble and gives
        // the message.
        if (held.next())
            return true;
    }
    // The old lease must still be running, so a lapsed one cannot be revived, even if no other
    // process has claimed the target yet.
    VyrnPointRead q(db, "UPDATE antivirus_scan_record SET lease_expires_at=?, updated_at=? WHERE id=? "
                        "AND status IN ('pending','scanning') AND lease_owner=? AND lease_expires_at>?");
    q.bind(1, expiresAt);
    q.bind(2, now);
    q.bind(3, scanId);
    q.bind(4, scanLeaseOwner(config.nodeId));
    q.bind(5, now);
    const bool ran = runWrite(q);
    if (ran && q.changedRows() == 1)
        return true;
    const QString text = ran ? QString() : sqliteErrorText(q.lastError());
    setErr(err, text.isEmpty() ? QStringLiteral("antivirus_scan_lease_lost")
                               : QStringLiteral("antivirus_scan_lease_renew_failed:%1").arg(text));
    return false;
}

// Stores the final result of an attempt and ends its lease. What is stored may differ from the
// outcome passed in: a verdict that contradicts an earlier one, or that could not be checked,
// becomes an error. The method still returns true then, so a caller that acts on the verdict has
// to read storedOut and not its own copy.
bool VyrnAntivirusService::finishScan(qint64 scanId, const VyrnAntivirusScanResult& outcome, QString* err,
                                      VyrnAntivirusScanResult* storedOut)
{
    if (scanId < 1) {
        setErr(err, QStringLiteral("antivirus_scan_bad_id"));
        return false;
    }
    // Works on a copy, which also lets a caller pass the same object as outcome and storedOut, as
    // recordScanOutcome does.
    VyrnAntivirusScanResult r = outcome;
    normaliseOutcome(r);
    if (isVerdict(r.status)) {
        // The attempt this service claimed last is known as its row holds it; any other is read back.
        ClaimedIdentity identity = lastClaim_;
        // Remembering one claim spares a read in the usual order of claim, scan and finish. After
        // a later claim by the same service the ids differ, and the row itself is asked.
        if (identity.scanId != scanId) {
            VyrnPointRead q(db, "SELECT COALESCE(tenant_id,0), target_type, target_id, COALESCE(file_size,0), "
                                "COALESCE(sha256,''), COALESCE(policy_fingerprint,''), COALESCE(executor_node_id,'') "
                                "FROM antivirus_scan_record WHERE id=?");
            q.bind(1, scanId);
            const bool found = q.next();
            if (!q.isPrepared() || q.failed()) {
                setErr(
                    err,
                    QStringLiteral("antivirus_scan_identity_lookup_failed:%1").arg(sqliteErrorText(q.lastError())));
                return false;
            }
            if (!found) {
                setErr(err, QStringLiteral("antivirus_scan_identity_lookup_failed"));
                return false;
            }
            identity =
                ClaimedIdentity{scanId, q.int64(0), q.text(1), q.text(2), q.int64(3), q.text(4), q.text(5), q.text(6)};
        }
        qint64 otherId = 0;
        QString otherStatus;
        QString lookupErr;
        // The attempt's own id is left out. The search uses the digest, policy and node from the
        // claim and not those of the outcome, so it compares with what the row was claimed for.
        if (findTerminalConflict(db, scanId, identity.tenantId, identity.targetType, identity.targetId,
                                 identity.fileSize, identity.sha256, identity.policyFingerprint,
                                 identity.executorNodeId, r.status, &otherId, &otherStatus, &lookupErr)) {
            applyTerminalConflict(r, otherId, otherStatus);
        } else if (!lookupErr.isEmpty()) {
            markConflictLookupFailed(r);
            r.details = QJsonObject{{QStringLiteral("terminalConflictLookupFailed"), true}};
        }
    }
    // Filled in after the conflict check, so the details agree with the status that is really
    // stored. Values already there under these names are replaced.
    r.details.insert(QStringLiteral("canonicalResult"), r.status);
    r.details.insert(QStringLiteral("publicReasonCode"), r.publicReasonCode);
    r.details.insert(QStringLiteral("adminReasonCode"), r.adminReasonCode);
    r.details.insert(QStringLiteral("provider"), r.provider);
    r.details.insert(QStringLiteral("mode"), r.mode);
    r.details.insert(QStringLiteral("policyFingerprint"), r.policyFingerprint);
    r.details.insert(QStringLiteral("executorNodeId"), config.nodeId);
    r.details.insert(QStringLiteral("executorProcessId"), r.executorProcessId);

    const qint64 now = nowSeconds();
    const QString detailsText = compactJson(r.details);
    // The row's time is usually the claim's own second. Setting it again to the value it holds would still move
    // its entries in the two per-file indexes (two more pages for the commit to write), so the statement that
    // leaves it out runs first, for a row whose time is that second; any other row gets the time set.
    bool ran = false;
    bool changed = false;
    QSqlError error;
    for (const bool sameSecond : {true, false}) {
        VyrnPointRead q(db, sameSecond
                                ? "UPDATE antivirus_scan_record SET status=?, provider=?, signature=?, reason_code=?, "
                                  "safe_user_reason=?, public_reason_code=?, admin_reason_code=?, details_json=?, "
                                  "scan_finished_at=?, scan_mode=?, engine_version=?, signature_version=?, "
                                  "signature_db_updated_at=?, policy_fingerprint=?, lease_expires_at=NULL WHERE id=? "
                                  "AND status IN ('pending','scanning') AND lease_owner=? AND lease_expires_at>? "
                                  "AND updated_at=?"
                                : "UPDATE antivirus_scan_record SET status=?, provider=?, signature=?, reason_code=?, "
                                  "safe_user_reason=?, public_reason_code=?, admin_reason_code=?, details_json=?, "
                                  "scan_finished_at=?, scan_mode=?, engine_version=?, signature_version=?, "
                                  "signature_db_updated_at=?, policy_fingerprint=?, lease_expires_at=NULL, "
                                  "updated_at=? WHERE id=? AND status IN ('pending','scanning') AND lease_owner=? "
                                  "AND lease_expires_at>?");
        // Positions 1 to 14 are the same in both statements. After them the second has one more
        // assignment, updated_at, so its id and owner move up by one, while the first ends with
        // the time that the row must already have.
        q.bind(1, r.status);
        q.bind(2, r.provider);
        bindTextOrNull(q, 3, r.signature);
        q.bind(4, r.reasonCode);
        q.bind(5, r.safeUserReason);
        q.bind(6, r.publicReasonCode);
        q.bind(7, r.adminReasonCode);
        q.bind(8, detailsText);
        q.bind(9, now);
        q.bind(10, r.mode);
        bindTextOrNull(q, 11, r.engineVersion);
        bindTextOrNull(q, 12, r.signatureVersion);
        bindIdOrNull(q, 13, r.signatureDbUpdatedAt);
        q.bind(14, r.policyFingerprint);
        if (sameSecond) {
            q.bind(15, scanId);
            q.bind(16, scanLeaseOwner(config.nodeId));
            q.bind(17, now);
            q.bind(18, now);
        } else {
            q.bind(15, now);
            q.bind(16, scanId);
            q.bind(17, scanLeaseOwner(config.nodeId));
            q.bind(18, now);
        }
        ran = runWrite(q);
        // Status, owner and lease are tested in the UPDATE. If the lease ran out during the scan,
        // no row changes and the late verdict is dropped.
        changed = ran && q.changedRows() == 1;
        if (!ran)
            error = q.lastError();
        if (changed)
            break;
    }
    // Both tries missed. The text is filled only if the second statement failed to run; an empty
    // one is reported as a lost lease.
    if (!changed) {
        const QString text = ran ? QString() : sqliteErrorText(error);
        setErr(err, text.isEmpty() ? QStringLiteral("antivirus_scan_lease_lost")
                                   : QStringLiteral("antivirus_scan_finish_failed:%1").arg(text));
        return false;
    }
    // Comes after the row has its final status, so the attempt counts as running for as long as
    // the database shows it live.
    noteScanAttemptEnded(db, scanId);
    if (storedOut)
        *storedOut = r;
    return true;
}

// Records a result that is known without a scan being run under the claim, such as the unreadable
// chunk of the pre-scan check. It goes through the same three steps as a real scan, so numbering,
// leases and conflict checks apply to it as well.
bool VyrnAntivirusService::recordScanOutcome(const QString& corpId, qint64 tenantId, const QString& targetType,
                                             const QString& targetId, qint64 taskPk, qint64 filePk,
                                             const QString& materialId, const QString& storageKey,
                                             const QString& fileName, qint64 fileSize, const QString& sha256,
                                             const VyrnAntivirusScanResult& outcome, QString* err,
                                             const QString& actorType, const QString& actorId,
                                             VyrnAntivirusScanResult* storedOut)
{
    qint64 scanId = 0;
    VyrnAntivirusScanResult claimed;
    // The three steps in one commit. A step that refuses keeps what the steps before it wrote, as it would
    // committing one by one.
    ScanWriteRun run(db);
    // The chain stops at the first step that refuses, and that step has set err. The claim's
    // savepoint nests inside the run, so a refused claim undoes its own part alone. finishScan
    // gets the claimed form, with a conflict found at the claim already turned into an error.
    const bool recorded =
        claimScanAttempt(corpId, tenantId, targetType, targetId, taskPk, filePk, materialId, storageKey, fileName,
                         fileSize, sha256, outcome, &scanId, err, actorType, actorId, &claimed) &&
        markScanScanning(scanId, err) && finishScan(scanId, claimed, err, &claimed);
    QString commitErr;
    // Committed even when a step refused, since the rows written before it are to stay. A commit
    // error is reported only if the steps went through, so that it does not hide the first cause.
    if (!run.commit(&commitErr)) {
        if (recorded)
            setErr(err, QStringLiteral("antivirus_scan_record_failed:%1").arg(commitErr));
        return false;
    }
    if (!recorded)
        return false;
    if (storedOut)
        *storedOut = claimed;
    return true;
}

// Looks for a record of the same target, content, policy and node that holds the opposite verdict.
// False covers three cases: nothing to check, no conflict, and a failed lookup. The last one alone
// sets err, so callers have to look at the text before they take false for an answer.
bool VyrnAntivirusService::findTerminalConflict(const QSqlDatabase& db, qint64 excludeId, qint64 tenantId,
                                                const QString& targetType, const QString& targetId, qint64 fileSize,
                                                const QString& sha256, const QString& policyFingerprint,
                                                const QString& executorNodeId, const QString& status,
                                                qint64* otherId, QString* otherStatus, QString* err)
{
    // Without a digest there is no way to say that two records are about identical content.
    if (!isVerdict(status) || sha256.trimmed().isEmpty())
        return false;
    const QString opposite = status == QLatin1String("clean") ? QStringLiteral("infected") : QStringLiteral("clean");
    // Both statements share the same nine conditions in the same order, so one function binds
    // them. A change to the conditions below has to be repeated here.
    const auto bindAll = [&](VyrnPointRead& q) {
        q.bind(1, excludeId);
        bindIdOrNull(q, 2, tenantId);
        q.bind(3, targetType);
        q.bind(4, targetId);
        q.bind(5, fileSize);
        q.bind(6, sha256);
        q.bind(7, policyFingerprint);
        q.bind(8, executorNodeId);
        q.bind(9, opposite);
    };
// A macro, because the text has to join the neighbouring string literals at compile time. That
// keeps the existence check and the lookup on the same conditions, and the #undef ends it right
// after its last use.
#define VYRN_CONFLICTING_RECORDS                                                                                       \
    "FROM antivirus_scan_record {indexed_by(idx_antivirus_scan_target_attempt)} "                                 \
    "WHERE id<>? AND tenant_id=? AND target_type=? AND target_id=? AND file_size=? "                                   \
    "AND LOWER(COALESCE(sha256,''))=LOWER(?) AND COALESCE(policy_fingerprint,'')=? "                                   \
    "AND COALESCE(executor_node_id,'')=? AND status=?"
    // By target: the planner would otherwise walk the tenant's records of the opposite status newest first. Whether
    // any record conflicts is asked first: the newest one is sorted out of the target's records (a temporary b-tree
    // set up for the sort) only when there is one, which is rare.
    {
        VyrnPointRead any(db, "SELECT 1 " VYRN_CONFLICTING_RECORDS " LIMIT 1");
        bindAll(any);
        const bool exists = any.next();
        if (!any.isPrepared() || any.failed()) {
            setErr(err, sqliteErrorText(any.lastError()));
            return false;
        }
        if (!exists)
            return false;
    }
    VyrnPointRead q(db, "SELECT id, status " VYRN_CONFLICTING_RECORDS " ORDER BY updated_at DESC, id DESC LIMIT 1");
#undef VYRN_CONFLICTING_RECORDS
    bindAll(q);
    const bool found = q.next();
    if (!q.isPrepared() || q.failed()) {
        setErr(err, sqliteErrorText(q.lastError()));
        return false;
    }
    // The record may have gone between the two statements; then there is no conflict to report.
    if (!found)
        return false;
    if (otherId)
        *otherId = q.int64(0);
    if (otherStatus)
        *otherStatus = canonicalScanStatus(q.text(1));
    return true;
}

void VyrnAntivirusService::applyTerminalConflict(VyrnAntivirusScanResult& r, qint64 otherId,
                                                 const QString& otherStatus)
{
    // Saved before the status is overwritten. For a clean verdict against record 17, which says
    // infected, the result is an error whose details name clean as providerStatus, infected as
    // previousStatus and 17 as previousScanId. Neither verdict wins, and the details collected
    // before are replaced.
    const QString providerStatus = canonicalScanStatus(r.status);
    r.status = QStringLiteral("error");
    r.reasonCode = QStringLiteral("virus_scan_terminal_conflict");
    r.adminReasonCode = r.reasonCode;
    r.publicReasonCode = QStringLiteral("virus_scan_error");
    r.safeUserReason = safeUserReasonCode(r.status, r.reasonCode);
    r.details = QJsonObject{{QStringLiteral("terminalConflict"), true},
                            {QStringLiteral("previousScanId"), otherId},
                            {QStringLiteral("previousStatus"), otherStatus},
                            {QStringLiteral("providerStatus"), providerStatus}};
}

// Turns a verdict into an error when the scanner's version evidence is missing, because nobody
// could later tell which signatures it rests on. A good probe leaves the result alone, and so does
// a status that is not a verdict, which keeps its own reason.
void VyrnAntivirusService::applyVersionEvidenceRule(VyrnAntivirusScanResult& r, bool probeOk,
                                                    const QString& engineVersion, const QString& signatureVersion,
                                                    qint64 signatureDbUpdatedAt)
{
    const QString canonical = canonicalScanStatus(r.status);
    if (probeOk || !isVerdict(canonical))
        return;
    // The scanner's answer is written down before the status is replaced, and unlike in a conflict
    // the existing details stay. The three flags below show which part of the evidence was
    // missing.
    r.details.insert(QStringLiteral("providerResult"), canonical);
    r.details.insert(QStringLiteral("versionEvidenceRequired"), true);
    r.details.insert(QStringLiteral("engineVersionPresent"), !engineVersion.trimmed().isEmpty());
    r.details.insert(QStringLiteral("signatureVersionPresent"), !signatureVersion.trimmed().isEmpty());
    r.details.insert(QStringLiteral("signatureDatabaseUpdatedAtPresent"), signatureDbUpdatedAt > 0);
    // As an error the result no longer counts as a verdict, so finishScan stores it without a
    // conflict search and later scans are not compared with it.
    r.status = QStringLiteral("error");
    r.reasonCode = QStringLiteral("clamav_version_evidence_unavailable");
    r.adminReasonCode = r.reasonCode;
    r.publicReasonCode = QStringLiteral("virus_scan_error");
    r.safeUserReason = safeUserReasonCode(r.status, r.reasonCode);
}
