/*
 * Decides whether a user may download a task file under its outbound policy and, when asked to
 * consume, takes one use. checkDownloadAllowed picks a single policy row, checks revocation,
 * approval, validity and mode, then turns to the per-file download count and, for a policy with an
 * extract code, to the user's grant. consumeExtractGrant takes count and grant in one transaction,
 * so both are used or neither. Rules installed for tests replace the normal answer for the whole
 * process. The cache expiry check and the public extract calls stand apart from this path.
 */
#include "task/vyrn_file_policy.h"

#include "core/vyrn_common.h"
#include "db/vyrn_db_statement.h"
#include "gateway/vyrn_audit.h"
#include "library/vyrn_library_download.h"

#include <QDateTime>

#include <QMutex>
#include <QSqlError>
#include <QSqlQuery>

namespace {

// Guards both rules below; take it for every read or replacement of either.
QMutex ruleMutex;
// Returns a reference to the shared rule, so the caller must hold ruleMutex while using it.
VyrnFilePolicyService::DownloadRule& downloadRule()
{
    static VyrnFilePolicyService::DownloadRule rule;
    return rule;
}

VyrnFilePolicyService::VerifyRule& verifyRule()
{
    static VyrnFilePolicyService::VerifyRule rule;
    return rule;
}

void setErr(QString* err, const QString& text)
{
    if (err)
        *err = text;
}

void setStatus(int* status, int value)
{
    if (status)
        *status = value;
}

// Returns false so that a check can set code and status and leave in one statement; either pointer
// may be null.
bool refuse(QString* err, int* status, const QString& code, int value)
{
    setErr(err, code);
    setStatus(status, value);
    return false;
}

}  // namespace

VyrnFilePolicyService::VyrnFilePolicyService(const VyrnConfig& configuration, const QSqlDatabase& connection)
    : config(configuration), db(connection)
{
}

bool VyrnFilePolicyService::applyApprovalDecision(qint64, const QString&, const QString&, const QString&, QString* err,
                                                  int* status)
{
    setErr(err, QStringLiteral("file_policy_service_unavailable"));
    setStatus(status, 503);
    return false;
}

bool VyrnFilePolicyService::checkDownloadAllowed(const AuthUser& user, const QString& corpIdFallback,
                                                 const QString& taskId, const QString& fileId, bool consume,
                                                 QString* err, int* status)
{
    // The rule is copied under the lock and called after its release, so a slow rule blocks nobody
    // and a rule that installs another one does not deadlock on the mutex.
    DownloadRule rule;
    {
        QMutexLocker lock(&ruleMutex);
        rule = downloadRule();
    }
    if (rule)
        return rule(user, taskId, fileId, consume, err, status);

    // The answer for every granting path below; refusals overwrite it.
    setStatus(status, 204);
    // A policy for this very file beats one for the whole task (empty file_id), even if the task's
    // policy was updated later. Among equals the latest update wins, then the highest id. Only
    // this one row is judged: if it refuses, no other policy is tried.
    VyrnStatement st(db, QStringLiteral(
        "SELECT corp_id, policy_id, permission_mode, extract_code_hash, valid_from, valid_until, revoked_at, "
        "approval_status, extract_count_limit FROM file_outbound_policy WHERE tenant_id=? AND task_id=? "
        "AND (file_id=? OR COALESCE(file_id, '')='') "
        "ORDER BY CASE WHEN file_id=? THEN 0 ELSE 1 END, updated_at DESC, id DESC LIMIT 1"));
    QSqlQuery& q = st.query();
    q.addBindValue(user.tenantId);
    q.addBindValue(taskId);
    q.addBindValue(fileId);
    q.addBindValue(fileId);
    if (!q.exec())
        return refuse(err, status, QStringLiteral("file_policy_download_query_failed:") + sqliteErrorText(q.lastError()),
                      500);
    // A file without a policy is not restricted here: no count is kept and no grant is needed.
    if (!q.next())
        return true;
    QString corpId = q.value(0).toString();
    // The corporation is needed only for the usage row that consumeExtractDownloadCount may
    // insert; the lookups go by tenant.
    if (corpId.isEmpty())
        corpId = corpIdFallback;
    const QString policyId = q.value(1).toString();
    const QString mode = q.value(2).toString();
    // Only the presence of a hash matters here. The code is not compared; a row in
    // file_extract_grant stands for having entered it.
    const bool hasCode = !q.value(3).toByteArray().isEmpty();
    const qint64 validFrom = q.value(4).toLongLong();
    const qint64 validUntil = q.value(5).toLongLong();
    const bool revoked = !q.value(6).isNull();
    const QString approval = q.value(7).toString();
    const qint64 limit = q.value(8).toLongLong();
    // All columns are copied out by now. Ending the read here keeps it from staying open on the
    // connection while the audit write or the consuming transaction runs.
    q.finish();

    // Refuses and leaves an audit record of it. The record carries the user's corporation, or the
    // configured one when the user has none, not the corporation of the policy.
    auto refuseAudited = [&](const QString& code, int value) {
        setErr(err, code);
        setStatus(status, value);
        AuditEvent event;
        event.eventType = QStringLiteral("file.download.denied.policy");
        event.severity = QStringLiteral("warning");
        event.corpId = user.corpId.isEmpty() ? config.tenant.corpId : user.corpId;
        event.nodeId = config.nodeId;
        event.username = user.username;
        event.userId = user.userId;
        event.tenantId = user.tenantId;
        event.taskId = taskId;
        event.fileId = fileId;
        event.status = QStringLiteral("failure");
        event.errorCode = code;
        event.details = QJsonObject{{QStringLiteral("policyId"), policyId},
                                    {QStringLiteral("taskId"), taskId},
                                    {QStringLiteral("fileId"), fileId}};
        // The result is ignored: the refusal stands whether or not the record is written.
        VyrnAuditService(config, db).writeEvent(event);  // best effort
        return false;
    };

    {
        QString code;
        int refusal = 403;
        if (!checkExtractPolicyAccess(revoked, approval, &code, &refusal))
            return refuseAudited(code, refusal);
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Both ends are inclusive: with validFrom 100 and validUntil 200, seconds 100 and 200 are
    // allowed, 99 and 201 refused. A NULL reads as 0, which means no limit at that end.
    if (std::max<qint64>(now, 0) < validFrom || (validUntil > 0 && validUntil < now))
        return refuseAudited(QStringLiteral("policy_expired"), 403);
    if (mode == QLatin1String("previewOnly"))
        return refuseAudited(QStringLiteral("preview_only_download_denied"), 403);
    if (mode == QLatin1String("disabled"))
        return refuseAudited(QStringLiteral("permission_denied"), 403);
    // Only "download" gets past this point, so an empty or newly introduced mode is refused until
    // it is handled here.
    if (mode != QLatin1String("download"))
        return refuseAudited(QStringLiteral("bad_permission_mode"), 409);

    // Without a code no grant is involved and the per-file count is the only limit left: raised
    // when consuming, otherwise just read.
    if (!hasCode) {
        if (consume)
            return consumeExtractDownloadCount(db, corpId, user.tenantId, policyId, fileId, limit, now, err, status);
        return checkExtractDownloadRemaining(db, user.tenantId, policyId, fileId, limit, err, status);
    }
    // The empty grant id lets consumeExtractGrant choose among the user's grants. It begins its
    // own transaction, so db must not have one open.
    if (consume) {
        QString code;
        int refusal = 204;
        if (consumeExtractGrant(db, user.tenantId, policyId, QString(), user.userId, taskId, fileId, now, &code,
                                &refusal))
            return true;
        // Only a missing grant is audited here; other refusals pass on their code and status
        // without a record.
        if (code == QLatin1String("extract_code_required"))
            return refuseAudited(code, refusal);
        return refuse(err, status, code, refusal);
    }
    {
        // The dry run looks at the same two things as consuming does, first the count and then the
        // grant. It reserves nothing, so a later consume can still be refused.
        QString code;
        int refusal = 204;
        if (!checkExtractDownloadRemaining(db, user.tenantId, policyId, fileId, limit, &code, &refusal))
            return refuseAudited(code, refusal);
    }
    // A positive remaining_count is uses left, a negative one is unlimited, and 0 is used up. A
    // grant with an empty file_id covers every file of the task, and one without valid_until does
    // not expire.
    VyrnStatement grant(db, QStringLiteral(
        "SELECT 1 FROM file_extract_grant WHERE tenant_id=? AND policy_id=? AND user_id=? AND task_id=? "
        "AND (file_id=? OR COALESCE(file_id, '')='') AND (remaining_count>0 OR remaining_count<0) "
        "AND (valid_until IS NULL OR valid_until>=?) LIMIT 1"));
    QSqlQuery& g = grant.query();
    g.addBindValue(user.tenantId);
    g.addBindValue(policyId);
    g.addBindValue(user.userId);
    g.addBindValue(taskId);
    g.addBindValue(fileId);
    g.addBindValue(now);
    if (!g.exec())
        return refuseAudited(QStringLiteral("extract_grant_validate_failed:") + sqliteErrorText(g.lastError()), 500);
    if (!g.next())
        return refuseAudited(QStringLiteral("extract_code_required"), 403);
    return true;
}

void VyrnFilePolicyService::setDownloadRuleForTesting(DownloadRule rule)
{
    QMutexLocker lock(&ruleMutex);
    downloadRule() = std::move(rule);
}

QJsonObject VyrnFilePolicyService::extractVerifyCode(const AuthUser& user, const QJsonObject& body, QString* err,
                                                     int* status)
{
    // Copied under the lock and called outside it, as in checkDownloadAllowed.
    VerifyRule rule;
    {
        QMutexLocker lock(&ruleMutex);
        rule = verifyRule();
    }
    if (rule)
        return rule(user, body, err, status);
    if (err)
        *err = QStringLiteral("forbidden");
    if (status)
        *status = 403;
    return {};
}

void VyrnFilePolicyService::setExtractVerifyRuleForTesting(VerifyRule rule)
{
    QMutexLocker lock(&ruleMutex);
    verifyRule() = std::move(rule);
}

// Revocation is tested first, so an approved but revoked policy is refused. An empty approval
// status counts as approved, while an unknown one is refused as if revoked.
bool checkExtractPolicyAccess(bool revoked, const QString& approvalStatus, QString* err, int* status)
{
    if (revoked)
        return refuse(err, status, QStringLiteral("policy_revoked"), 403);
    if (approvalStatus.isEmpty() || approvalStatus == QLatin1String("approved"))
        return true;
    if (approvalStatus == QLatin1String("pending"))
        return refuse(err, status, QStringLiteral("extract_pending_approval"), 403);
    if (approvalStatus == QLatin1String("rejected"))
        return refuse(err, status, QStringLiteral("extract_rejected"), 403);
    return refuse(err, status, QStringLiteral("policy_revoked"), 403);
}

// Reads the count without changing it. A limit below 1 means unlimited and skips the query.
bool checkExtractDownloadRemaining(const QSqlDatabase& db, qint64 tenantId, const QString& policyId,
                                   const QString& fileId, qint64 limit, QString* err, int* status)
{
    if (limit < 1)
        return true;
    VyrnStatement st(db, QStringLiteral("SELECT used_count FROM file_extract_download_usage WHERE tenant_id=? "
                                        "AND policy_id=? AND file_id=?"));
    QSqlQuery& q = st.query();
    q.addBindValue(tenantId);
    q.addBindValue(policyId);
    q.addBindValue(fileId);
    if (!q.exec())
        return refuse(err, status, QStringLiteral("extract_count_query_failed:") + sqliteErrorText(q.lastError()), 500);
    // A file never downloaded has no row yet and counts as 0 uses; a negative stored count is also
    // taken as 0.
    const qint64 used = q.next() ? std::max<qint64>(q.value(0).toLongLong(), 0) : 0;
    if (used < limit)
        return true;
    return refuse(err, status, QStringLiteral("extract_count_exhausted"), 403);
}

// Takes one download of this file under the policy. It opens no transaction: consumeExtractGrant
// calls it inside its own, so that a rollback there also undoes the count.
bool consumeExtractDownloadCount(const QSqlDatabase& db, const QString& corpId, qint64 tenantId,
                                 const QString& policyId, const QString& fileId, qint64 limit, qint64 now,
                                 QString* err, int* status)
{
    // An unlimited policy returns before the id checks and leaves no usage row.
    if (limit < 1)
        return true;
    if (corpId.isEmpty() || policyId.isEmpty() || fileId.isEmpty() || tenantId < 1)
        return refuse(err, status, QStringLiteral("missing_extract_download_id"), 400);
    {
        // Makes sure there is a row for the update to find; when one already exists the insert is
        // ignored and its count stays.
        VyrnStatement st(db, QStringLiteral(
            "INSERT OR IGNORE INTO file_extract_download_usage(corp_id, tenant_id, policy_id, file_id, used_count, "
            "created_at, updated_at) VALUES(?, ?, ?, ?, 0, ?, ?)"));
        QSqlQuery& q = st.query();
        q.addBindValue(corpId);
        q.addBindValue(tenantId);
        q.addBindValue(policyId);
        q.addBindValue(fileId);
        q.addBindValue(now);
        q.addBindValue(now);
        if (!q.exec())
            return refuse(err, status, QStringLiteral("extract_count_update_failed:") + sqliteErrorText(q.lastError()),
                          500);
    }
    // Test and increment are one statement, so parallel downloads cannot pass the limit. With
    // limit 2 the count goes 0 to 1 to 2; the third download finds no row with used_count<2.
    VyrnStatement st(db, QStringLiteral(
        "UPDATE file_extract_download_usage SET used_count=used_count+1, updated_at=? "
        "WHERE tenant_id=? AND policy_id=? AND file_id=? AND used_count<?"));
    QSqlQuery& q = st.query();
    q.addBindValue(now);
    q.addBindValue(tenantId);
    q.addBindValue(policyId);
    q.addBindValue(fileId);
    q.addBindValue(limit);
    if (!q.exec())
        return refuse(err, status, QStringLiteral("extract_count_update_failed:") + sqliteErrorText(q.lastError()),
                      500);
    // The row exists by now, so an update that changes nothing means the limit is reached.
    if (q.numRowsAffected() != 1)
        return refuse(err, status, QStringLiteral("extract_count_exhausted"), 403);
    return true;
}

// Uses up one extract of a user's grant together with one download of the file. An empty grantId
// accepts any fitting grant of the user. Every failure after the transaction begins goes through
// the rollback helper, so neither counter moves on a refusal.
bool consumeExtractGrant(const QSqlDatabase& db, qint64 tenantId, const QString& policyId, const QString& grantId,
                         qint64 userId, const QString& taskId, const QString& fileId, qint64 now, QString* err,
                         int* status)
{
    if (tenantId < 1 || policyId.isEmpty() || taskId.isEmpty() || fileId.isEmpty())
        return refuse(err, status, QStringLiteral("missing_extract_download_id"), 400);
    // A copied QSqlDatabase refers to the same connection, so the transaction covers everything
    // run on db. SQLite does not nest transactions: if one is already open, the begin fails.
    QSqlDatabase conn = db;
    if (!conn.transaction())
        return refuse(err, status, QStringLiteral("extract_grant_tx_begin_failed:") +
                                       sqliteErrorText(conn.lastError()), 500);
    // The code is passed in as finished text, so the error message is read before the rollback can
    // replace it.
    auto rollback = [&conn](QString* e, int* st, const QString& code, int value) {
        conn.rollback();
        return refuse(e, st, code, value);
    };
    QString corpId;
    qint64 limit = 0;
    qint64 grantRow = 0;
    {
        QSqlQuery q(conn);
        // The oldest usable grant is spent first, with the id settling equal creation times. The
        // join supplies the policy's corporation and download limit in the same read.
        q.prepare(QStringLiteral(
            "SELECT p.corp_id, p.extract_count_limit, g.id FROM file_extract_grant g JOIN file_outbound_policy p "
            "ON p.tenant_id=g.tenant_id AND p.policy_id=g.policy_id WHERE p.tenant_id=? AND p.policy_id=? "
            "AND (?='' OR g.grant_id=?) AND g.user_id=? AND g.task_id=? AND (g.file_id=? OR COALESCE(g.file_id, '')='') "
            "AND g.remaining_count<>0 AND (g.valid_until IS NULL OR g.valid_until>=?) "
            "ORDER BY g.created_at ASC, g.id ASC LIMIT 1"));
        // A null QString is bound as SQL NULL, and NULL='' is not true, so the "any grant" branch
        // would never match. It is therefore turned into an empty, non-null string.
        const QString grant = grantId.trimmed().isNull() ? QStringLiteral("") : grantId.trimmed();
        q.addBindValue(tenantId);
        q.addBindValue(policyId);
        q.addBindValue(grant);
        q.addBindValue(grant);
        q.addBindValue(userId);
        q.addBindValue(taskId);
        q.addBindValue(fileId);
        q.addBindValue(now);
        if (!q.exec())
            return rollback(err, status, QStringLiteral("extract_grant_consume_failed:") +
                                             sqliteErrorText(q.lastError()), 500);
        // Missing, expired and used-up grants all look the same here: the user has to enter the
        // code again.
        if (!q.next())
            return rollback(err, status, QStringLiteral("extract_code_required"), 403);
        corpId = q.value(0).toString();
        limit = q.value(1).toLongLong();
        grantRow = q.value(2).toLongLong();
    }
    {
        QString code;
        int refusal = 204;
        // The per-file limit applies on top of the grant: with grant uses left but the file's
        // count full, the download is refused and the grant keeps its uses.
        if (!consumeExtractDownloadCount(conn, corpId, tenantId, policyId, fileId, limit, now, &code, &refusal))
            return rollback(err, status, code, refusal);
    }
    QSqlQuery u(conn);
    // A remaining_count of 3 becomes 2, and -1 stays -1 because negative means unlimited. COALESCE
    // keeps the time of the first use in consumed_at.
    u.prepare(QStringLiteral(
        "UPDATE file_extract_grant SET remaining_count=CASE WHEN remaining_count<0 THEN remaining_count "
        "ELSE remaining_count-1 END, consumed_at=COALESCE(consumed_at, ?) "
        "WHERE id=? AND (remaining_count>0 OR remaining_count<0)"));
    u.addBindValue(now);
    u.addBindValue(grantRow);
    // Exactly one row must change, even for an unlimited grant; otherwise the count taken above is
    // rolled back.
    if (!u.exec() || u.numRowsAffected() != 1)
        return rollback(err, status, QStringLiteral("extract_grant_consume_failed:") + sqliteErrorText(u.lastError()),
                        500);
    if (!conn.commit())
        return rollback(err, status, QStringLiteral("extract_grant_tx_commit_failed:") +
                                         sqliteErrorText(conn.lastError()), 500);
    return true;
}

// False has two meanings: with err empty the content has not expired, with err set the answer is
// unknown. Callers must look at err before trusting a false.
bool taskFileCacheExpired(const QSqlDatabase& db, qint64 filePk, QString* err)
{
    auto failed = [&](const QSqlQuery& q) {
        if (err)
            *err = QStringLiteral("file_cache_expiry_lookup_failed:") + sqliteErrorText(q.lastError());
        return false;
    };
    if (err)
        err->clear();
    QSqlQuery q(db);
    // The first column tells a missing expiry from one still ahead, since COALESCE makes both 0 in
    // the second. The database clock decides, and an expires_at equal to the current second has
    // already passed.
    q.prepare(QStringLiteral("SELECT expires_at IS NOT NULL, COALESCE(expires_at <= unixepoch(), 0) FROM task_file "
                             "WHERE id=?"));
    q.addBindValue(filePk);
    if (!q.exec())
        return failed(q);
    if (!q.next()) {
        if (err)
            *err = QStringLiteral("file_not_found");
        return false;
    }
    // An expiry on the row settles the question alone; the event is looked up only when there is
    // none.
    if (q.value(0).toInt() != 0)
        return q.value(1).toInt() != 0;
    QSqlQuery e(db);
    e.prepare(QStringLiteral("SELECT 1 FROM task_event WHERE file_pk=? AND event_type='file.cache.download_expired' "
                             "LIMIT 1"));
    e.addBindValue(filePk);
    if (!e.exec())
        return failed(e);
    return e.next();
}

// Both public calls go to the same check under their own name and with one output each: the record
// here, a JSON object in the call below.
bool VyrnFilePolicyService::taskExtractDownloadFilePublic(const QJsonObject& body, VyrnTaskExtractDownload* out,
                                                          QString* err, int* status)
{
    return answerLibraryDownloadCheck(QStringLiteral("taskExtractDownloadFilePublic"), nullptr, body, nullptr, out, nullptr, err, status);
}

QJsonObject VyrnFilePolicyService::taskExtractDownloadPublic(const QJsonObject& body, QString* err, int* status)
{
    QJsonObject result;
    // On failure an empty object is returned, so anything already put into result does not reach
    // the caller.
    if (!answerLibraryDownloadCheck(QStringLiteral("taskExtractDownloadPublic"), nullptr, body, nullptr, nullptr,
                                    &result, err, status))
        return {};
    return result;
}
