// Opening a share, proving its extract code and revoking it: the members of VyrnFilePolicyService that recipients
// and creators call by the share's id, and the anonymous actor behind public links.
#include "library/vyrn_file_policy.h"

#include "auth/vyrn_captcha.h"
#include "auth/vyrn_credential.h"
#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_point_read.h"
#include "db/vyrn_db_statement.h"
#include "library/vyrn_file_policy_records.h"
#include "org/vyrn_tenant_scope.h"
#include "policy/vyrn_extract_grant.h"
#include "storage/vyrn_content_access.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>

namespace
{

// How many attempts beginImmediateTransaction is given before verifyCode or policyRevoke answers
// with a begin failure.
constexpr int kBeginAttempts = 3;
constexpr int kPublicVerifyLimit = 5;
constexpr int kPublicVerifyWindowSeconds = 60;
// A signed-in caller gets the budget an anonymous address gets, per share.
constexpr int kSignedInVerifyLimit = kPublicVerifyLimit;
constexpr int kSignedInVerifyWindowSeconds = kPublicVerifyWindowSeconds;
// Many callers (accounts, addresses) together could still walk a six-digit code space: past this many wrong codes
// in an hour the share takes no code from anybody until that hour ends.
constexpr int kShareWrongCodeLimit = 20;
// Windows start at multiples of this number of seconds, as the lockedUntil computed in
// countWrongCode shows, so a lock lasts for the rest of the current window and not for a full hour
// after the last wrong code.
constexpr int kShareWrongCodeWindowSeconds = 3600;

// An empty "policyId" falls back to "id" just as a missing one does. The public entry points
// resolve the actor and then read the share through this same function, so both steps address the
// same share.
QString policyIdOf(const QJsonObject& body)
{
    const QString id = jsonStringValue(body, QStringLiteral("policyId"), QString());
    return id.isEmpty() ? jsonStringValue(body, QStringLiteral("id"), QString()) : id;
}

// Both ends are inclusive: with validFrom 100 and validUntil 200, the times 100 and 200 still
// pass, while 99 and 201 do not. A validUntil of 0 means no end. Clamping now to 0 keeps a clock
// before 1970 from failing a share whose validFrom is 0.
bool expired(qint64 now, qint64 validFrom, qint64 validUntil)
{
    return std::max<qint64>(now, 0) < validFrom || (validUntil > 0 && validUntil < now);
}

// Across all tenants and both kinds of share; the policy_id index answers it.
const char kActorSql[] = "SELECT tenant_id, corp_id FROM file_outbound_policy WHERE policy_id=? ORDER BY id LIMIT 2";
// Only the column list is filled in by arg(); the tenant and the share id stay bound values. The
// columns come from kFilePolicyRowColumns because filePolicyRowJson reads the row.
const QString kOpenSql = QStringLiteral("SELECT %1 FROM file_outbound_policy WHERE tenant_id=? AND policy_id=?")
                             .arg(QLatin1String(kFilePolicyRowColumns));
// The last column is 1 when a hash of at least one byte is stored. NULL and an empty hash both
// give 0, so either one means that the share asks for no code.
const QString kPublicGateSql =
    QStringLiteral("SELECT revoked_at, approval_status, valid_from, valid_until, "
                   "COALESCE(length(extract_code_hash), 0) > 0 FROM file_outbound_policy "
                   "WHERE tenant_id=? AND policy_id=? LIMIT 1");

// What a link holder of a share with a code is told before the code was proved: enough to ask for it and to say
// whether the share can still be used, nothing of its files, its task or its creator. A hash of a file would let
// the holder confirm a guessed document without ever knowing the code.
const char* const kBeforeGrantMembers[] = {"policyId", "extractCodeRequired", "validFrom", "validUntil", "revoked",
                                           "approvalStatus", "state"};

// Copies the listed members and drops everything else, so a member newly added to the share's JSON
// stays hidden from a holder without a grant until it is put in the list. A listed member the
// share lacks is left out, not sent as null.
QJsonObject beforeGrantView(const QJsonObject& share)
{
    QJsonObject out;
    for (const char* key : kBeforeGrantMembers) {
        const QString k = QString::fromLatin1(key);
        if (share.contains(k))
            out.insert(k, share.value(k));
    }
    return out;
}
// readVerifiedShare reads these columns by position, so their order and its indices must change
// together.
const QString kVerifyShareSql =
    QStringLiteral("SELECT task_id, file_id, extract_code_hash, valid_from, valid_until, revoked_at, approval_status, "
                   "recipient_scope FROM file_outbound_policy WHERE tenant_id=? AND policy_id=?");
// A task whose approval_status is NULL counts as approved; without the COALESCE, checkVerifiedTask
// would refuse it.
const QString kVerifyTaskSql = QStringLiteral(
    "SELECT status, cancelled_at, COALESCE(approval_status, 'approved') FROM task WHERE tenant_id=? AND task_id=? "
    "LIMIT 1");
// Nine values are bound, in column order with remaining_count and consumed_at left out, since
// those two are fixed here. insertExtractGrant must keep the same order.
const QString kGrantInsertSql = QStringLiteral(
    "INSERT INTO file_extract_grant(corp_id, tenant_id, grant_id, policy_id, user_id, task_id, file_id, "
    "remaining_count, valid_until, created_at, consumed_at) VALUES(?, ?, ?, ?, ?, ?, ?, -1, ?, ?, NULL)");
const QString kRevokeOwnerSql =
    QStringLiteral("SELECT created_by FROM file_outbound_policy WHERE tenant_id=? AND policy_id=?");
// Does not ask whether revoked_at is already set, so a second revocation matches the row too and
// replaces the earlier time.
const QString kRevokeSql =
    QStringLiteral("UPDATE file_outbound_policy SET revoked_at=?, updated_at=? WHERE tenant_id=? AND policy_id=?");

}  // namespace

// Works out tenant and corp from the share id alone, since an anonymous caller brings neither, and
// hands them to makePublicExtractActor. The id must match exactly one row across all tenants: none
// gives 404, and two give 409 instead of picking a tenant by chance. On false, err and status
// already hold the refusal, so callers return at once.
bool resolvePublicExtractActor(const VyrnFilePolicyService& service, const QJsonObject& body, AuthUser* out,
                               QString* err, int* status)
{
    if (status)
        *status = 200;
    const QString policyId = policyIdOf(body);
    if (policyId.isEmpty()) {
        refuseJson(err, status, QStringLiteral("missing_policy_id"), 400);
        return false;
    }
    VyrnPointRead q(service.database(), kActorSql);
    q.bind(1, policyId);
    const bool found = q.next();
    // Checked before found, because next() gives false for a failed query as well as for no row;
    // without this a database error would be reported as policy_not_found.
    if (!q.isPrepared() || q.failed()) {
        refuseJson(err, status, QStringLiteral("extract_policy_lookup_failed:") + sqliteErrorText(q.lastError()), 500);
        return false;
    }
    if (!found) {
        refuseJson(err, status, QStringLiteral("policy_not_found"), 404);
        return false;
    }
    // Both values are copied out before the second next(), which moves the query off this row.
    const qint64 tenantId = q.int64(0);
    const QString corpId = q.text(1);
    if (q.next()) {
        refuseJson(err, status, QStringLiteral("policy_ambiguous"), 409);
        return false;
    }
    return makePublicExtractActor(tenantId, corpId, out, err, status);
}

// Reads the share within the caller's own tenant and returns its JSON, with the state replaced
// while approval is pending or rejected. It does not ask for a code or a grant; for anonymous
// callers extractOpenPublic does that around this call.
QJsonObject VyrnFilePolicyService::extractOpen(const AuthUser& user, const QJsonObject& body, QString* err, int* status)
{
    const QString policyId = policyIdOf(body);
    if (policyId.isEmpty())
        return refuseJson(err, status, QStringLiteral("missing_policy_id"), 400);
    QJsonObject share;
    {
        VyrnStatement st(db, kOpenSql);
        QSqlQuery& q = st.query();
        q.addBindValue(user.tenantId);
        q.addBindValue(policyId);
        if (!q.exec())
            return refuseJson(err, status, QStringLiteral("extract_open_failed:") + sqliteErrorText(q.lastError()),
                              500);
        if (!q.next())
            return refuseJson(err, status, QStringLiteral("policy_not_found"), 404);
        share = filePolicyRowJson(q, *this, db, user);
    }
    const QString approval = share.value(QStringLiteral("approvalStatus")).toString();
    if (approval == QLatin1String("pending"))
        share.insert(QStringLiteral("state"), QStringLiteral("pendingApproval"));
    else if (approval == QLatin1String("rejected"))
        share.insert(QStringLiteral("state"), QStringLiteral("rejected"));
    // The audit entry gets a copy without the extract code, so the plain code does not end up in
    // the audit record, while the returned share keeps whatever filePolicyRowJson put there.
    QJsonObject details = share;
    details.remove(QStringLiteral("extractCode"));
    auditFilePolicyEvent(*this, user, QStringLiteral("file.extract.open"), QStringLiteral("success"), QString(),
                         details);  // best effort
    if (status)
        *status = 200;
    return share;
}

// Opens a share for a link holder in stages: find the actor, check revocation and approval, check
// the validity period, look for a grant, then read the share through extractOpen and cut it down
// if no grant was found. The gate reads its own few columns first, so a revoked or expired share
// is refused before extractOpen builds or audits anything.
QJsonObject VyrnFilePolicyService::extractOpenPublic(const QJsonObject& body, QString* err, int* status)
{
    AuthUser actor;
    if (!resolvePublicExtractActor(*this, body, &actor, err, status))
        return {};
    bool revoked = false;
    QString approval;
    qint64 validFrom = 0;
    qint64 validUntil = 0;
    bool codeRequired = true;
    {
        VyrnStatement st(db, kPublicGateSql);
        QSqlQuery& q = st.query();
        q.addBindValue(actor.tenantId);
        q.addBindValue(policyIdOf(body));
        if (!q.exec())
            return refuseJson(err, status,
                              QStringLiteral("extract_policy_lookup_failed:") + sqliteErrorText(q.lastError()),
                              500);
        if (!q.next())
            return refuseJson(err, status, QStringLiteral("policy_not_found"), 404);
        // Any value in revoked_at means revoked; the time itself is not looked at.
        revoked = !q.value(0).isNull();
        approval = q.value(1).toString();
        validFrom = q.value(2).toLongLong();
        validUntil = q.value(3).toLongLong();
        codeRequired = q.value(4).toLongLong() != 0;
    }
    if (!checkExtractPolicyAccess(revoked, approval, err, status))
        return {};
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (expired(now, validFrom, validUntil))
        return refuseJson(err, status, QStringLiteral("policy_expired"), 403);
    // The files and the rest of the share only to a holder whose code was accepted: a grant of this share.
    bool granted = !codeRequired;
    // A missing or unusable grant is no error here: granted stays false and the caller gets the
    // reduced view, from which it can ask for the code. Only a non-empty grantErr, a lookup that
    // failed, ends the request with 500.
    if (codeRequired) {
        QString grantErr;
        granted = extractGrantUsableForShare(db, actor.tenantId, policyIdOf(body),
                                             jsonStringValue(body, QStringLiteral("grantId"), QString()), actor.userId,
                                             now, &grantErr);
        if (!grantErr.isEmpty())
            return refuseJson(err, status, grantErr, 500);
    }
    if (status)
        *status = 200;
    QJsonObject share = extractOpen(actor, body, err, status);
    // An empty object means extractOpen refused and has already set err and status. A share
    // without a code is returned whole and carries no "granted" member.
    if (share.isEmpty() || !codeRequired)
        return share;
    // The cut must come before "granted" is inserted, because beforeGrantView would drop that
    // member.
    if (!granted)
        share = beforeGrantView(share);
    share.insert(QStringLiteral("granted"), granted);
    return share;
}

QJsonObject VyrnFilePolicyService::extractVerifyCodePublic(const QJsonObject& body, QString* err, int* status)
{
    AuthUser actor;
    if (!resolvePublicExtractActor(*this, body, &actor, err, status))
        return {};
    return extractVerifyCode(actor, body, err, status);
}

QJsonObject VyrnFilePolicyService::extractCaptchaPublic(const QJsonObject& body, QString* err, int* status)
{
    AuthUser actor;
    if (!resolvePublicExtractActor(*this, body, &actor, err, status))
        return {};
    // Every call stores a row, and anybody may call.
    qint64 retryAfterMs = 0;
    // Admission is decided before the store is touched, so a refused call adds no row. The wait in
    // milliseconds travels in the error text: 1500 gives "rate_limited:1500".
    if (!admitCaptchaCreation(jsonStringValue(body, QStringLiteral("_publicClientIp"), QString()),
                              QDateTime::currentMSecsSinceEpoch(), &retryAfterMs))
        return refuseJson(err, status, QStringLiteral("rate_limited:%1").arg(retryAfterMs), 429);
    // The challenge is created for the share's corp, the same corp checkAnonymousVerifyPace later
    // passes when it checks the answer.
    return CaptchaChallengeStore(config, db)
        .createCaptchaChallenge(QJsonObject{{QStringLiteral("corpId"), actor.corpId}}, err, status);
}

namespace
{

// The share row a code is checked against.
struct VerifiedShare {
    QString taskId;
    QString fileId;
    QString approval;
    // JSON text of the share's scope; grantFileIdOf parses it for library shares.
    QString scopeText;
    // Empty when the share has no code, which verifyCode treats as a wrong code.
    QByteArray storedHash;
    qint64 validFrom = 0;
    // Seconds since 1970; 0 means that the share has no end.
    qint64 validUntil = 0;
    bool revoked = false;
};

// Lets the bool helpers refuse in one statement, since refuseJson itself returns a JSON object.
bool refusedVerify(QString* err, int* status, const QString& code, int value)
{
    refuseJson(err, status, code, value);
    return false;
}

// An anonymous verifier's pace: an address that guessed wrong a few times waits longer after every wrong code, and
// solves a captcha with each attempt, so it is held back long before its guesses could close the share to
// everybody else. Counted before the transaction and kept whatever follows.
bool checkAnonymousVerifyPace(const VyrnConfig& config, const QSqlDatabase& db, const AuthUser& user,
                              const QJsonObject& body, const QString& policyId, const QString& clientIp,
                              qint64 guessNow, QString* err, int* status)
{
    // Filled by checkExtractAddressPace and read again below to decide whether this attempt needs
    // a captcha.
    ExtractAddressGuesses standing;
    if (!checkExtractAddressPace(db, user.tenantId, user.corpId, policyId, clientIp, guessNow, &standing, err,
                                 status))
        return false;
    // An anonymous verifier holds no grant yet, so a grant id in the body never buys a fresh budget of guesses.
    if (!checkPublicExtractRateLimit(
            db, user.tenantId, user.corpId, policyId, clientIp,
            publicExtractRateSession(QStringLiteral("verify"),
                                     jsonStringValue(body, QStringLiteral("grantId"), QString()), false),
            QStringLiteral("verify"), kPublicVerifyLimit, kPublicVerifyWindowSeconds, err, status, guessNow))
        return false;
    // The captcha comes last, so an attempt already stopped by the address's wait or by the rate
    // limit does not reach the challenge store.
    if (!standing.captchaRequired())
        return true;
    const QString challengeId =
        jsonStringFromKeys(body, {QStringLiteral("captchaId"), QStringLiteral("captchaChallengeId")});
    const QString answer = jsonStringFromKeys(body, {QStringLiteral("captchaAnswer"), QStringLiteral("captcha")});
    QString captchaErr;
    int captchaStatus = 400;
    if (!CaptchaChallengeStore(config, db).verifyCaptchaChallenge(user.corpId, challengeId, answer, &captchaErr,
                                                                  &captchaStatus))
        return refusedVerify(err, status, captchaErr.isEmpty() ? QStringLiteral("captcha_required") : captchaErr,
                             captchaStatus == 200 ? 400 : captchaStatus);
    return true;
}

// The share's row; false when it is not there (or could not be read).
bool readVerifiedShare(const QSqlDatabase& db, qint64 tenantId, const QString& policyId, VerifiedShare* share)
{
    VyrnStatement st(db, kVerifyShareSql);
    QSqlQuery& q = st.query();
    q.addBindValue(tenantId);
    q.addBindValue(policyId);
    if (!q.exec() || !q.next()) {
        q.finish();
        return false;
    }
    share->taskId = q.value(0).toString();
    share->fileId = q.value(1).toString();
    share->storedHash = q.value(2).toByteArray();
    share->validFrom = q.value(3).toLongLong();
    share->validUntil = q.value(4).toLongLong();
    share->revoked = !q.value(5).isNull();
    share->approval = q.value(6).toString();
    share->scopeText = q.value(7).toString();
    return true;
}

// After a wrong code: the share's count and the address's. The request that makes the share's count reach the
// limit records the lock, exactly once.
void countWrongCode(const VyrnFilePolicyService& service, const QSqlDatabase& db, const AuthUser& user,
                    const QString& policyId, const VerifiedShare& share, bool anonymous, const QString& clientIp,
                    qint64 guessNow)
{
    QString countErr;
    // Counts in the window that guessNow falls in and returns the new total, or a negative number
    // when it could not be stored. A failed count is logged and does not change the reply, which
    // the caller has already built.
    const qint64 wrong = countExtractWrongCode(db, user.tenantId, user.corpId, policyId,
                                               kShareWrongCodeWindowSeconds, guessNow, &countErr);
    QString addressErr;
    if (anonymous &&
        countExtractAddressWrongCode(db, user.tenantId, user.corpId, policyId, clientIp, guessNow, &addressErr) < 0)
        qWarning("extract code wrong count of the address not stored policy=%s err=%s", qUtf8Printable(policyId),
                 qUtf8Printable(addressErr));
    if (wrong < 0) {
        qWarning("extract code wrong count not stored policy=%s err=%s", qUtf8Printable(policyId),
                 qUtf8Printable(countErr));
        return;
    }
    // Equality and not "at least": the 19th wrong code returns here, the 20th goes on to record
    // the lock, and a 21st from a request that had passed the lock check earlier returns again.
    if (wrong != kShareWrongCodeLimit)
        return;
    QJsonObject details{
        {QStringLiteral("policyId"), policyId},
        {QStringLiteral("taskId"), share.taskId},
        {QStringLiteral("fileId"), share.fileId},
        {QStringLiteral("wrongCodes"), kShareWrongCodeLimit},
        {QStringLiteral("lockedUntil"),
         double(guessNow - guessNow % kShareWrongCodeWindowSeconds + kShareWrongCodeWindowSeconds)}};
    if (anonymous)
        details.insert(QStringLiteral("clientIp"), clientIp);
    auditFilePolicyEvent(service, user, QStringLiteral("file.extract.code.locked"), QStringLiteral("locked"),
                         QStringLiteral("extract_code_locked"), details);  // best effort
}

// A task share's task must still stand, not cancelled and approved. False with the refusal's code and status.
bool checkVerifiedTask(const QSqlDatabase& db, qint64 tenantId, const QString& taskId, QString* failure,
                       int* failureStatus)
{
    VyrnStatement st(db, kVerifyTaskSql);
    QSqlQuery& q = st.query();
    q.addBindValue(tenantId);
    q.addBindValue(taskId);
    if (!q.exec()) {
        *failure = QStringLiteral("extract_task_lookup_failed:") + sqliteErrorText(q.lastError());
        *failureStatus = 500;
        return false;
    }
    if (!q.next()) {
        *failure = QStringLiteral("file_not_found");
        *failureStatus = 404;
        return false;
    }
    // Any one of three signs is enough to refuse: status "C", a cancellation time, or an approval
    // other than "approved".
    const bool conflict = q.value(0).toString() == QLatin1String("C") || !q.value(1).isNull() ||
                          q.value(2).toString() != QLatin1String("approved");
    q.finish();
    if (conflict) {
        *failure = QStringLiteral("state_conflict");
        *failureStatus = 409;
        return false;
    }
    return true;
}

// The file a grant names: the share's, or none for a library share of several files.
QString grantFileIdOf(const VerifiedShare& share)
{
    // A task share names one file. For a library share the scope decides: two or more entries in
    // libraryFileIds give an empty file id, because a single id would not describe the grant,
    // while one entry, no list or unreadable JSON falls back to the share's file_id.
    if (share.taskId != QLatin1String("__library__"))
        return share.fileId;
    const QJsonDocument scope = QJsonDocument::fromJson(share.scopeText.toUtf8());
    if (scope.isObject() && scope.object().value(QStringLiteral("libraryFileIds")).toArray().size() > 1)
        return QString();
    return share.fileId;
}

bool insertExtractGrant(const QSqlDatabase& db, const AuthUser& user, const QString& grantId, const QString& policyId,
                        const VerifiedShare& share, qint64 now, QString* text)
{
    VyrnStatement st(db, kGrantInsertSql);
    QSqlQuery& q = st.query();
    // The order follows kGrantInsertSql. A share without an end stores NULL as the grant's
    // valid_until, not 0; otherwise the grant ends together with the share. The caller owns the
    // transaction and rolls back on false.
    for (const QVariant& v :
         QVariantList{user.corpId, user.tenantId, grantId, policyId, user.userId, share.taskId, grantFileIdOf(share),
                      share.validUntil > 0 ? QVariant(share.validUntil) : QVariant(QMetaType(QMetaType::LongLong)),
                      now})
        q.addBindValue(v);
    if (q.exec())
        return true;
    *text = sqliteErrorText(q.lastError());
    return false;
}

}  // namespace

// Turns a correct code into a grant. The share's lock and the caller's pace are checked first,
// outside the transaction; inside it the share is read, its revocation, approval and validity are
// checked, the code is compared, a task share's task is checked and the grant is inserted. The
// code is compared before the task is looked at, so a caller with a wrong code learns nothing
// about the task's state.
QJsonObject VyrnFilePolicyService::verifyCode(const AuthUser& user, const QJsonObject& body, QString* err, int* status)
{
    if (status)
        *status = 200;
    const QString policyId = policyIdOf(body);
    const QString code = jsonStringFromKeys(
        body, {QStringLiteral("code"), QStringLiteral("extractCode"), QStringLiteral("extract_code")});
    if (policyId.isEmpty() || code.isEmpty())
        return refuseJson(err, status, QStringLiteral("extract_code_required"), 400);
    // Read once, so that the lock check, the pace checks and the count after a wrong code all fall
    // in the same window. Validity and the grant's creation time use the system clock read further
    // down.
    const qint64 guessNow = extractGuessClockNow();
    const bool anonymous = user.plane == QLatin1String("public");
    const QString clientIp = anonymous ? jsonStringValue(body, QStringLiteral("_publicClientIp"), QString()) : QString();
    // Comes before the code is compared, so during a lock a correct code is refused like a wrong
    // one.
    if (!checkExtractShareUnlocked(db, user.tenantId, user.corpId, policyId, kShareWrongCodeLimit,
                                   kShareWrongCodeWindowSeconds, guessNow, err, status))
        return {};
    // Both branches are negated, so the body runs when the check for this kind of caller refused.
    // Anonymous callers are paced by address and may owe a captcha; signed-in callers are limited
    // by user id and share.
    if (anonymous ? !checkAnonymousVerifyPace(config, db, user, body, policyId, clientIp, guessNow, err, status)
                  : !checkSignedInExtractVerifyLimit(db, user.tenantId, user.corpId, policyId, user.userId,
                                                     kSignedInVerifyLimit, kSignedInVerifyWindowSeconds, guessNow,
                                                     err, status))
        return {};
    QString beginErr;
    // An immediate transaction takes SQLite's write lock at the start, so a revocation cannot slip
    // in between reading the share and inserting the grant.
    if (!beginImmediateTransaction(db, &beginErr, QStringLiteral("extract_tx_begin_failed"), kBeginAttempts))
        return refuseJson(err, status, beginErr, 500);

    VerifiedShare share;
    if (!readVerifiedShare(db, user.tenantId, policyId, &share)) {
        db.rollback();
        return refuseJson(err, status, QStringLiteral("policy_not_found"), 404);
    }
    // For refusals once the share has been read. The rollback comes first, so the audit entry is
    // written after the transaction has ended and is not undone with it.
    const auto refused = [&](const QString& failure, int value) {
        db.rollback();
        refuseJson(err, status, failure, value);
        auditFilePolicyEvent(*this, user, QStringLiteral("file.extract.code.failure"), QStringLiteral("failure"),
                             failure,
                             QJsonObject{{QStringLiteral("policyId"), policyId},
                                         {QStringLiteral("taskId"), share.taskId},
                                         {QStringLiteral("fileId"), share.fileId}});  // best effort
        return QJsonObject();
    };
    {
        QString gate;
        int gateStatus = 403;
        if (!checkExtractPolicyAccess(share.revoked, share.approval, &gate, &gateStatus))
            return refused(gate, gateStatus);
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (expired(now, share.validFrom, share.validUntil))
        return refused(QStringLiteral("policy_expired"), 403);
    // A share without a code and a wrong code answer alike, and count alike.
    if (share.storedHash.isEmpty() || !constantTimeEquals(extractCodeHash(code), share.storedHash)) {
        const QJsonObject reply = refused(QStringLiteral("extract_code_required"), 403);
        // Runs after refused() has rolled back. Counted inside the transaction, the wrong code
        // would vanish with the rollback and the share would never reach its limit.
        countWrongCode(*this, db, user, policyId, share, anonymous, clientIp, guessNow);
        return reply;
    }
    // Library shares carry "__library__" in place of a task id, so there is no task row to check
    // for them.
    if (share.taskId != QLatin1String("__library__")) {
        QString failure;
        int failureStatus = 0;
        if (!checkVerifiedTask(db, user.tenantId, share.taskId, &failure, &failureStatus))
            return refused(failure, failureStatus);
    }
    // The grant is stored under user.userId, the id that extractOpenPublic passes along with the
    // grant id when a link holder opens the share.
    const QString grantId = newPrefixedRandomId(QStringLiteral("FEG"));
    QString text;
    if (!insertExtractGrant(db, user, grantId, policyId, share, now, &text)) {
        db.rollback();
        return refuseJson(err, status, QStringLiteral("extract_grant_failed:") + text, 500);
    }
    if (!db.commit()) {
        // The error text is taken before the rollback, which could replace the connection's last
        // error.
        const QString commitText = sqliteErrorText(db.lastError());
        db.rollback();
        return refuseJson(err, status, QStringLiteral("extract_tx_commit_failed:") + commitText, 500);
    }
    // Built after the commit, so a grant id goes out only once its row is stored. The same object
    // serves as the audit details. Its fileId is the share's own, even where the grant was stored
    // without one.
    const QJsonObject reply{{QStringLiteral("grantId"), grantId},
                            {QStringLiteral("policyId"), policyId},
                            {QStringLiteral("taskId"), share.taskId},
                            {QStringLiteral("fileId"), share.fileId}};
    if (status)
        *status = 200;
    auditFilePolicyEvent(*this, user, QStringLiteral("file.extract.code.success"), QStringLiteral("success"), QString(),
                         reply);  // best effort
    return reply;
}

// Checks ownership, marks the share revoked and revokes what refers to it in one transaction, so a
// failure at any step leaves the share as it was. Access already handed out is cut after the
// commit.
QJsonObject VyrnFilePolicyService::policyRevoke(const AuthUser& user, const QJsonObject& body, QString* err,
                                                int* status)
{
    if (status)
        *status = 200;
    const QString policyId = policyIdOf(body);
    if (policyId.isEmpty())
        return refuseJson(err, status, QStringLiteral("missing_policy_id"), 400);
    QString beginErr;
    if (!beginImmediateTransaction(db, &beginErr, QStringLiteral("file_policy_revoke_tx_begin_failed"), kBeginAttempts))
        return refuseJson(err, status, beginErr, 500);
    // Leaves the transaction and builds the refusal in one step; every exit between begin and
    // commit has to go through it, or the transaction would stay open.
    const auto rollback = [&](const QString& code, int value) {
        db.rollback();
        return refuseJson(err, status, code, value);
    };
    {
        // Only the share's creator or an administrator may cut a share and the downloads running under it.
        VyrnStatement st(db, kRevokeOwnerSql);
        QSqlQuery& q = st.query();
        q.addBindValue(user.tenantId);
        q.addBindValue(policyId);
        if (!q.exec())
            return rollback(QStringLiteral("file_policy_revoke_failed:") + sqliteErrorText(q.lastError()), 500);
        if (!q.next())
            return rollback(QStringLiteral("policy_not_found"), 404);
        // The NULL test matters because toLongLong() turns NULL into 0: a share without a recorded
        // creator must not count as owned by a user whose id is 0.
        const bool owner = !q.value(0).isNull() && q.value(0).toLongLong() == user.userId;
        q.finish();
        if (!owner && user.role != QLatin1String("admin"))
            return rollback(QStringLiteral("permission_denied"), 403);
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    {
        VyrnStatement st(db, kRevokeSql);
        QSqlQuery& q = st.query();
        for (const QVariant& v : QVariantList{now, now, user.tenantId, policyId})
            q.addBindValue(v);
        if (!q.exec())
            return rollback(QStringLiteral("file_policy_revoke_failed:") + sqliteErrorText(q.lastError()), 500);
        if (q.numRowsAffected() < 1)
            return rollback(QStringLiteral("policy_not_found"), 404);
    }
    {
        QString refErr;
        // Uses the same time as the share's revoked_at. If it fails, the update above is rolled
        // back too, so the share is not left revoked with its references still standing.
        if (!revokePolicyShareReferences(db, user.tenantId, policyId, QStringLiteral("policy_revoked"), now, &refErr))
            return rollback(refErr, 500);
    }
    if (!db.commit()) {
        const QString text = sqliteErrorText(db.lastError());
        db.rollback();
        return refuseJson(err, status, QStringLiteral("file_policy_revoke_tx_commit_failed:") + text, 500);
    }
    // Done after the commit, so a revocation that failed to commit cuts nobody off. The "share:"
    // prefix and the share id form the key under which the access is revoked.
    revokeEntryAccess(user.tenantId, QStringLiteral("share:") + policyId);
    const QJsonObject reply{{QStringLiteral("policyId"), policyId}, {QStringLiteral("revoked"), true}};
    auditFilePolicyEvent(*this, user, QStringLiteral("file.policy.revoke"), QStringLiteral("success"), QString(),
                         reply);  // best effort
    return reply;
}
