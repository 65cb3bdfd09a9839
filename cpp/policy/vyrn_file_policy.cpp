/*
 * Decides whether a task file may be downloaded under the share that applies to it, and passes
 * extract code verification to an installed function. The download check picks one share row,
 * tests revocation, approval, validity and mode in that order, and only then looks at or spends
 * the counters and grants of vyrn_extract_grant. The test rule and the verifier are shared by the
 * whole process and guarded by one mutex. Callers copy them under the lock and run the copy
 * outside it, so a slow hook does not hold up other threads.
 */
#include "policy/vyrn_file_policy.h"

#include "audit/vyrn_audit.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_statement.h"
#include "policy/vyrn_extract_grant.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>

#include <limits>
#include <mutex>

namespace
{

// Guards both hooks below, since one thread may read them while another replaces them.
std::mutex hookMutex;

// A function-local static is built on first use, so a hook can be set whatever the order in which
// other units are initialised. The returned reference may only be used while hookMutex is held.
VyrnShareDownloadRule& downloadRule()
{
    static VyrnShareDownloadRule rule;
    return rule;
}

VyrnExtractCodeVerifier& codeVerifier()
{
    static VyrnExtractCodeVerifier verifier;
    return verifier;
}

// The share that applies to a task file: the file's own row first, then the newest, then the highest id. It takes
// no account of revocation, approval or validity, so a revoked or pending newest share blocks the file.
const QString kApplicableShareSql = QStringLiteral(
    "SELECT corp_id, policy_id, permission_mode, extract_code_hash, valid_from, valid_until, revoked_at, "
    "approval_status, extract_count_limit FROM file_outbound_policy WHERE tenant_id=? AND task_id=? "
    "AND (file_id=? OR COALESCE(file_id, '')='') "
    "ORDER BY CASE WHEN file_id=? THEN 0 ELSE 1 END, updated_at DESC, id DESC LIMIT 1");
// A grant for the file or, with an empty or NULL file_id, for the whole task. A remaining_count of
// 0 is spent, while positive and negative ones both pass. valid_until still counts in its own
// second, and NULL means no end.
const QString kUserGrantSql =
    QStringLiteral("SELECT 1 FROM file_extract_grant WHERE tenant_id=? AND policy_id=? AND user_id=? AND task_id=? "
                   "AND (file_id=? OR COALESCE(file_id, '')='') AND (remaining_count>0 OR remaining_count<0) "
                   "AND (valid_until IS NULL OR valid_until>=?) LIMIT 1");

}  // namespace

int shownExtractDownloadCount(QSqlDatabase db, qint64 tenantId, const QString& policyId, const QString& fileId)
{
    VyrnStatement q(db, QStringLiteral("SELECT used_count FROM file_extract_download_usage "
                                       "WHERE tenant_id=? AND policy_id=? AND file_id=? LIMIT 1"));
    if (!q.isPrepared())
        return 0;
    q->addBindValue(tenantId);
    q->addBindValue(policyId);
    q->addBindValue(fileId);
    if (!q->exec() || !q->next())
        return 0;
    const qint64 used = q->value(0).toLongLong();
    // Counts above the int range are shown as 2147483647 instead of wrapping to a negative number.
    return used < 0 ? 0 : static_cast<int>(qMin<qint64>(used, std::numeric_limits<int>::max()));
}

void setShareDownloadRuleForTesting(VyrnShareDownloadRule rule)
{
    const std::lock_guard<std::mutex> lock(hookMutex);
    downloadRule() = std::move(rule);
}

// The share's own rules run before the counters, so a revoked, expired or preview-only share uses
// up no download. The order also decides which code is seen when several apply: a share both
// revoked and expired answers policy_revoked.
bool checkShareDownloadAllowed(const VyrnConfig& config, const QSqlDatabase& db, const AuthUser& user,
                               const QString& corpIdFallback, const QString& taskId, const QString& fileId,
                               bool consume, QString* err, int* status)
{
    // Copied so that the rule runs without the lock; a rule that itself replaced the hook would
    // otherwise deadlock on the non-recursive mutex.
    VyrnShareDownloadRule rule;
    {
        const std::lock_guard<std::mutex> lock(hookMutex);
        rule = downloadRule();
    }
    // The rule answers alone: status is not preset to 204, and no share is read.
    if (rule)
        return rule(user, taskId, fileId, consume, err, status);

    if (status)
        *status = 204;
    QString corpId;
    QString policyId;
    QString mode;
    bool hasCode = false;
    qint64 validFrom = 0;
    qint64 validUntil = 0;
    bool revoked = false;
    QString approval;
    qint64 limit = 0;
    {
        // fileId is bound twice, once to match the row and once to sort the file's own row first.
        // The block copies the columns out and drops the statement before the same connection is
        // used for counters and grants.
        VyrnStatement st(db, kApplicableShareSql);
        QSqlQuery& q = st.query();
        for (const QVariant& v : QVariantList{user.tenantId, taskId, fileId, fileId})
            q.addBindValue(v);
        if (!q.exec())
            return refuse(err, status,
                          QStringLiteral("file_policy_download_query_failed:") + sqliteErrorText(q.lastError()), 500);
        if (!q.next())
            return true;
        corpId = q.value(0).toString();
        if (corpId.isEmpty())
            corpId = corpIdFallback;
        policyId = q.value(1).toString();
        mode = q.value(2).toString();
        hasCode = !q.value(3).toByteArray().isEmpty();
        validFrom = q.value(4).toLongLong();
        validUntil = q.value(5).toLongLong();
        // Only NULL means not revoked; even a stored 0 counts as revoked.
        revoked = !q.value(6).isNull();
        approval = q.value(7).toString();
        limit = q.value(8).toLongLong();
    }

    // The audit call gets no err pointer and its result is dropped, so a failed audit write
    // changes neither the refusal nor its code.
    const auto refuseAudited = [&](const QString& code, int value) {
        refuse(err, status, code, value);
        auditFileShareEvent(config, db, user, QStringLiteral("file.download.denied.policy"), QStringLiteral("failure"),
                             code,
                             QJsonObject{{QStringLiteral("policyId"), policyId},
                                         {QStringLiteral("taskId"), taskId},
                                         {QStringLiteral("fileId"), fileId}});  // best effort
        return false;
    };
    {
        QString code;
        int refusal = 403;
        if (!checkExtractPolicyAccess(revoked, approval, &code, &refusal))
            return refuseAudited(code, refusal);
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (shareValidityExpired(now, validFrom, validUntil))
        return refuseAudited(QStringLiteral("policy_expired"), 403);
    if (mode == QLatin1String("previewOnly"))
        return refuseAudited(QStringLiteral("preview_only_download_denied"), 403);
    if (mode == QLatin1String("disabled"))
        return refuseAudited(QStringLiteral("permission_denied"), 403);
    // Any other mode text, an empty one included, is refused and not taken for a download.
    if (mode != QLatin1String("download"))
        return refuseAudited(QStringLiteral("bad_permission_mode"), 409);

    // Without a code no grant is involved: the file's counter alone decides, and a limit below 1
    // lets every download pass uncounted.
    if (!hasCode) {
        if (consume)
            return consumeExtractDownloadCount(db, corpId, user.tenantId, policyId, fileId, limit, now, err, status);
        return checkExtractDownloadRemaining(db, user.tenantId, policyId, fileId, limit, err, status);
    }
    if (consume) {
        // The empty grant id lets consumeExtractGrant choose the user's oldest usable grant. It
        // opens its own transaction, so with consume set the caller must not have one open on db.
        QString code;
        int refusal = 500;
        if (consumeExtractGrant(db, user.tenantId, policyId, QString(), user.userId, taskId, fileId, now, &code,
                                &refusal))
            return true;
        if (code == QLatin1String("extract_code_required"))
            return refuseAudited(code, refusal);
        return refuse(err, status, code, refusal);
    }
    {
        // Looks in the same order as spending does, file count before grant, so an exhausted file
        // answers extract_count_exhausted even to a user without a grant. Nothing is reserved: a
        // later consume can still be refused.
        QString code;
        int refusal = 500;
        if (!checkExtractDownloadRemaining(db, user.tenantId, policyId, fileId, limit, &code, &refusal))
            return refuseAudited(code, refusal);
    }
    VyrnStatement grant(db, kUserGrantSql);
    QSqlQuery& g = grant.query();
    for (const QVariant& v : QVariantList{user.tenantId, policyId, user.userId, taskId, fileId, now})
        g.addBindValue(v);
    if (!g.exec())
        return refuseAudited(QStringLiteral("extract_grant_validate_failed:") + sqliteErrorText(g.lastError()), 500);
    if (!g.next())
        return refuseAudited(QStringLiteral("extract_code_required"), 403);
    return true;
}

bool auditFileShareEvent(const VyrnConfig& config, const QSqlDatabase& db, const AuthUser& caller,
                         const QString& eventType, const QString& status, const QString& errorCode,
                         const QJsonObject& details, QString* err)
{
    AuditEvent event;
    event.eventType = eventType;
    event.severity = errorCode.isEmpty() ? QStringLiteral("info") : QStringLiteral("warning");
    event.sensitivityLevel = QStringLiteral("normal");
    event.corpId = caller.corpId.isEmpty() ? config.tenant.corpId : caller.corpId;
    event.nodeId = config.nodeId;
    event.username = caller.username;
    event.userId = caller.userId;
    event.tenantId = caller.tenantId;
    // Details without these keys leave the ids empty.
    event.taskId = details.value(QStringLiteral("taskId")).toString();
    event.fileId = details.value(QStringLiteral("fileId")).toString();
    event.status = status;
    event.errorCode = errorCode;
    event.details = details;
    return VyrnAuditService(config, db).writeEvent(event, err);
}

void installExtractCodeVerifier(VyrnExtractCodeVerifier verifier)
{
    const std::lock_guard<std::mutex> lock(hookMutex);
    codeVerifier() = std::move(verifier);
}

QJsonObject verifyShareExtractCode(const VyrnConfig& config, const QSqlDatabase& db, const AuthUser& user,
                                   const QJsonObject& body, QString* err, int* status)
{
    VyrnExtractCodeVerifier verifier;
    {
        const std::lock_guard<std::mutex> lock(hookMutex);
        verifier = codeVerifier();
    }
    if (!verifier) {
        qCritical("extract code verification asked for, but no verifier is installed");
        refuse(err, status, QStringLiteral("extract_code_verifier_not_installed"), 500);
        // The empty object tells the caller of the refusal; the reason is in err and status.
        return {};
    }
    return verifier(config, db, user, body, err, status);
}
