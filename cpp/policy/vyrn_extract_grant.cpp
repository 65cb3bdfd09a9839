/*
 * Guards the extraction of shared files: it tells whether a share is open, finds and spends
 * grants, counts downloads per file, and slows down or locks code guessing. Each check passes with
 * true or refuses with an error code and a status, and the state lives in the database, so callers
 * on other connections see the same counts. A download runs through `consumeExtractGrant`, which
 * picks the grant, counts the file and spends the grant in one transaction. For codes, the share
 * lock and the address pace only read counters that the two wrong-code counting functions raise,
 * so both sides must build the same subject and window.
 */
#include "policy/vyrn_extract_grant.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_native.h"
#include "db/vyrn_db_point_read.h"
#include "db/vyrn_db_statement.h"

#include <QDateTime>
#include <QHostAddress>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QVariant>

#include <algorithm>
#include <atomic>

namespace
{

// Zero means the system clock. The setter turns negative values into zero, so a positive value
// here is a fixed time for the whole process.
std::atomic<qint64> guessClockFixed{0};

constexpr int kBeginAttempts = 3;
constexpr int kMaxPruneBatch = 1000;
// Long enough for the default one-hour window of the wrong-code lock. A row begun at 7200 is
// deleted only when now minus 3600 is above 7200, so from 10801 on, after its window ended at
// 10800.
constexpr qint64 kRateWindowKeepSeconds = 3600;

// Counts the waits between attempts to begin a grant transaction, over the whole process. The
// prune passes no sleep callback, so its own retries do not show here.
std::atomic<quint64> grantBeginRetries{0};

// Binds by position, so the list must follow the question marks of the statement in number and
// order; a swapped pair of the same type would run without an error and match the wrong rows.
void bindAll(QSqlQuery& q, const QVariantList& values)
{
    for (const QVariant& v : values)
        q.addBindValue(v);
}

// Usable grants of one user, oldest first, joined with their share for its corp id and limit. With a grant id the
// grant index (tenant_id, grant_id) finds the row; the unary "+" keeps the planner off the (tenant, policy, user,
// task) index, under which every anonymous grant of a share would be walked.
const QString kGrantByIdSql = QStringLiteral(
    "SELECT p.corp_id, p.extract_count_limit, g.id FROM file_extract_grant g JOIN file_outbound_policy p "
    "ON p.tenant_id=g.tenant_id AND p.policy_id=g.policy_id WHERE g.tenant_id=? AND g.grant_id=? "
    "AND +g.policy_id=? AND +g.user_id=? AND g.task_id=? AND (g.file_id=? OR COALESCE(g.file_id, '')='') "
    "AND g.remaining_count<>0 AND (g.valid_until IS NULL OR g.valid_until>=?) "
    "ORDER BY g.created_at ASC, g.id ASC LIMIT 1");
// Used when no grant id came with the request, so here policy and user carry no "+" and may drive
// the index. A grant without a file id covers whatever file of its task is asked for. A negative
// remaining count passes as unlimited, and valid_until still includes its own second: a grant
// valid until 100 is usable at 100 and gone at 101.
const QString kGrantOfUserSql = QStringLiteral(
    "SELECT p.corp_id, p.extract_count_limit, g.id FROM file_extract_grant g JOIN file_outbound_policy p "
    "ON p.tenant_id=g.tenant_id AND p.policy_id=g.policy_id WHERE g.tenant_id=? AND g.policy_id=? "
    "AND g.user_id=? AND g.task_id=? AND (g.file_id=? OR COALESCE(g.file_id, '')='') "
    "AND g.remaining_count<>0 AND (g.valid_until IS NULL OR g.valid_until>=?) "
    "ORDER BY g.created_at ASC, g.id ASC LIMIT 1");
// Asks the same of the grant as `kGrantByIdSql`, but without the join, because a mere check needs
// neither the corp id nor the download limit.
const char kGrantValidateSql[] =
    "SELECT 1 FROM file_extract_grant WHERE tenant_id=? AND grant_id=? AND +policy_id=? AND +user_id=? "
    "AND task_id=? AND (file_id=? OR COALESCE(file_id, '')='') AND remaining_count<>0 "
    "AND (valid_until IS NULL OR valid_until>=?) LIMIT 1";
// Leaves out task and file: it answers whether the user holds some live grant of the share under
// this id, not whether that grant opens a given file.
const char kGrantOfShareSql[] =
    "SELECT 1 FROM file_extract_grant WHERE tenant_id=? AND grant_id=? AND +policy_id=? AND +user_id=? "
    "AND remaining_count<>0 AND (valid_until IS NULL OR valid_until>=?) LIMIT 1";
// A negative count is unlimited and stays; the condition refuses a grant a concurrent consumer emptied first.
const QString kGrantSpendSql =
    QStringLiteral("UPDATE file_extract_grant SET remaining_count=CASE WHEN remaining_count<0 THEN remaining_count "
                   "ELSE remaining_count-1 END, consumed_at=COALESCE(consumed_at, ?) "
                   "WHERE id=? AND (remaining_count>0 OR remaining_count<0)");
const char kUsageReadSql[] =
    "SELECT used_count FROM file_extract_download_usage WHERE tenant_id=? AND policy_id=? AND file_id=?";
// Creates the counter row at zero so that `kUsageCountSql` has a row to update. If the row is
// already there the insert is ignored and its count stays as it is.
const QString kUsageInsertSql = QStringLiteral(
    "{insert_or_ignore} INTO file_extract_download_usage(corp_id, tenant_id, policy_id, file_id, used_count, "
    "created_at, updated_at) VALUES(?, ?, ?, ?, 0, ?, ?)");
// The limit sits in the WHERE clause: concurrent downloads can never push the file past it.
const QString kUsageCountSql =
    QStringLiteral("UPDATE file_extract_download_usage SET used_count=used_count+1, updated_at=? "
                   "WHERE tenant_id=? AND policy_id=? AND file_id=? AND used_count<?");
// One row per subject and window. The first request inserts a count of 1, later ones add 1 while
// the count is below the limit; at the limit the WHERE turns the conflict into no change, and zero
// affected rows is how callers see the refusal. With a limit of 3, requests one to three touch a
// row and the fourth touches none. The insert itself does not look at the limit, so callers must
// let limits below 1 return earlier.
const QString kRateUpsertSql = QStringLiteral(
    "INSERT INTO rate_limit_runtime (corp_id, tenant_id, policy_id, subject_key, window_start, bytes_used, "
    "request_count, updated_at) VALUES (?, ?, ?, ?, ?, 1, 1, ?) "
    "ON CONFLICT(corp_id, policy_id, subject_key, window_start) DO UPDATE SET tenant_id=excluded.tenant_id, "
    "bytes_used=rate_limit_runtime.bytes_used+1, request_count=rate_limit_runtime.request_count+1, "
    "updated_at=excluded.updated_at WHERE rate_limit_runtime.request_count<?");
// The share-wide count of wrong codes has no cap of its own: it must keep counting what concurrent requests
// already let through, and the caller learns the count that its own wrong code made.
const QString kWrongCodeUpsertSql = QStringLiteral(
    "INSERT INTO rate_limit_runtime (corp_id, tenant_id, policy_id, subject_key, window_start, bytes_used, "
    "request_count, updated_at) VALUES (?, ?, ?, ?, ?, 1, 1, ?) "
    "ON CONFLICT(corp_id, policy_id, subject_key, window_start) DO UPDATE SET tenant_id=excluded.tenant_id, "
    "bytes_used=rate_limit_runtime.bytes_used+1, request_count=rate_limit_runtime.request_count+1, "
    "updated_at=excluded.updated_at RETURNING request_count");
// An address's row lives as long as the address keeps guessing: window_start is its first wrong code of the run,
// updated_at its last one, which the address's wait runs from. A run ends only once an hour passed without a wrong
// code, never at a turn of the clock's hour, so a wait the address was told about and its captcha always hold. The
// unique (corp_id, policy_id, subject_key, window_start) index answers the read and finds the live row of the count,
// inside the one statement that adds to it.
const char kAddressStandingSql[] = "SELECT request_count, updated_at FROM rate_limit_runtime WHERE corp_id=? "
                                   "AND policy_id=? AND subject_key=? AND updated_at>? "
                                   "ORDER BY window_start DESC LIMIT 1";
// The inner SELECT yields the start of the live run, which makes the insert collide with that row
// and add to it; without one, the fallback starts a row at the current time. With a window of an
// hour, wrong codes at 1000 and 4000 share the row begun at 1000, while one at 7700 starts a new
// row because 4000 is not above 4100. The CASE keeps updated_at from moving back when a request
// with an older time is written later.
const QString kAddressWrongCodeSql = QStringLiteral(
    "INSERT INTO rate_limit_runtime (corp_id, tenant_id, policy_id, subject_key, window_start, bytes_used, "
    "request_count, updated_at) VALUES (?, ?, ?, ?, COALESCE((SELECT window_start FROM rate_limit_runtime "
    "WHERE corp_id=? AND policy_id=? AND subject_key=? AND updated_at>? ORDER BY window_start DESC LIMIT 1), ?), "
    "1, 1, ?) "
    "ON CONFLICT(corp_id, policy_id, subject_key, window_start) DO UPDATE SET tenant_id=excluded.tenant_id, "
    "bytes_used=rate_limit_runtime.bytes_used+1, request_count=rate_limit_runtime.request_count+1, "
    "updated_at=CASE WHEN rate_limit_runtime.updated_at>=excluded.updated_at THEN rate_limit_runtime.updated_at "
    "ELSE excluded.updated_at END RETURNING request_count");
const char kWindowCountSql[] = "SELECT request_count FROM rate_limit_runtime WHERE corp_id=? AND policy_id=? "
                               "AND subject_key=? AND window_start=?";
// ";" follows ":" in every collation SQLite uses here, so each range holds exactly the keys of its prefix and the
// (policy_id, window_start) index serves it. An address's run of wrong codes stays while its last one is within the
// hour, however long ago the run began.
const QString kRatePruneSql = QStringLiteral(
    "DELETE FROM rate_limit_runtime WHERE id IN (SELECT id FROM rate_limit_runtime "
    "WHERE ((policy_id>='public_extract:' AND policy_id<'public_extract;') "
    "OR (policy_id>='extract_code:' AND policy_id<'extract_code;')) AND window_start<? "
    "AND NOT (policy_id='extract_code:wrong_address' AND updated_at>=?) LIMIT ?)");

// These names go into the policy_id column in place of a share's id; the share itself is part of
// subject_key. Their common prefix puts them into the range that the prune deletes from, and the
// prune spells out the address counter's name once more, so a renamed counter must be changed
// there too.
const QString kSignedInVerifyCounter = QStringLiteral("extract_code:verify_user");
const QString kWrongCodeCounter = QStringLiteral("extract_code:wrong");
const QString kAddressWrongCodeCounter = QStringLiteral("extract_code:wrong_address");

// Holds neither user nor address, so wrong codes from all callers of a share add up in one
// counter.
QString shareSubject(qint64 tenantId, const QString& policyId)
{
    return QStringLiteral("extract:%1|tenant:%2").arg(policyId).arg(tenantId);
}

// The address that waits. An IPv6 client is given a whole /64 as a rule and could take a fresh address of it for
// every guess, so its /64 counts as one address; an IPv4 address mapped into IPv6 is the IPv4 address.
QString guessingAddress(const QString& clientIp)
{
    const QString ip = clientIp.trimmed();
    // Requests without a known address share a single counter instead of going uncounted.
    if (ip.isEmpty())
        return QStringLiteral("unknown");
    const QHostAddress address(ip);
    // Covers IPv4 and also text that is no address at all, which is then counted under its own
    // spelling.
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return ip;
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    // Must come before the bytes are cleared: a mapped address keeps its IPv4 part in the last
    // four bytes, so the loop below would fold all mapped clients into one subject. It also gives
    // a client the same counter in both notations.
    if (mapped)
        return QHostAddress(v4).toString();
    // Clears the lower 64 bits and prints the address anew, so different spellings of one network
    // end in the same text.
    Q_IPV6ADDR bytes = address.toIPv6Address();
    for (int i = 8; i < 16; ++i)
        bytes[i] = 0;
    return QHostAddress(bytes).toString() + QStringLiteral("/64");
}

QString addressSubject(qint64 tenantId, const QString& policyId, const QString& clientIp)
{
    return QStringLiteral("extract:%1|tenant:%2|ip:%3").arg(policyId).arg(tenantId).arg(guessingAddress(clientIp));
}

// Windows are aligned to multiples of their length since the epoch, not to the first request, so
// concurrent callers agree on the row without reading it. With now 1000 and a window of 60 the
// start is 1000 - 40 = 960. The window must be above zero; callers put in a default first.
qint64 windowStartOf(qint64 now, int window)
{
    return now - now % window;
}

// "rate_limited:<ms>", the wait until the window that refused ends (at least 1 ms).
QString rateLimitedWithWait(qint64 windowStart, int window, qint64 now)
{
    // A window begun at 960 with 60 seconds, asked at 1000, gives "rate_limited:20000".
    return QStringLiteral("rate_limited:%1").arg(std::max<qint64>(1, (windowStart + window - now) * 1000));
}

}  // namespace

// True outside the validity on either side, so also for a share that has not begun. Both bounds
// belong to the validity: with 100 and 200, the times 99 and 201 give true, 100 and 200 give
// false. An end of zero or less means no end.
bool shareValidityExpired(qint64 now, qint64 validFrom, qint64 validUntil)
{
    return std::max<qint64>(now, 0) < validFrom || (validUntil > 0 && validUntil < now);
}

// Revocation is tested first and wins over an approval. An empty approval status counts as
// approved.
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
    // A status not known here closes the share instead of opening it.
    return refuse(err, status, QStringLiteral("policy_revoked"), 403);
}

// Only looks, and reserves nothing: another download may take the last place before this caller
// consumes it, so the binding decision is the update in `consumeExtractDownloadCount`. A limit
// below 1 means unlimited. With a limit of 3, a used count of 2 passes and 3 is refused.
bool checkExtractDownloadRemaining(const QSqlDatabase& db, qint64 tenantId, const QString& policyId,
                                   const QString& fileId, qint64 limit, QString* err, int* status)
{
    if (limit < 1)
        return true;
    VyrnPointRead q(db, kUsageReadSql);
    q.bind(1, tenantId);
    q.bind(2, policyId);
    q.bind(3, fileId);
    const bool found = q.next();
    // `next()` is false both for a missing row and for a failed read. Without this test an error
    // would be taken for a file that was never downloaded and let it through.
    if (!q.isPrepared() || q.failed())
        return refuse(err, status, QStringLiteral("extract_count_query_failed:") + sqliteErrorText(q.lastError()), 500);
    const qint64 used = found ? std::max<qint64>(q.int64(0), 0) : 0;
    if (used < limit)
        return true;
    return refuse(err, status, QStringLiteral("extract_count_exhausted"), 403);
}

// Gives 0 for a file without a counter row and for a failed read alike, so the result cannot tell
// the two apart.
qint64 extractDownloadUsedCount(const QSqlDatabase& db, qint64 tenantId, const QString& policyId, const QString& fileId)
{
    VyrnPointRead q(db, kUsageReadSql);
    q.bind(1, tenantId);
    q.bind(2, policyId);
    q.bind(3, fileId);
    if (!q.next())
        return 0;
    return q.int64(0);
}

// Seeds the counter row if needed, then raises it by one under the limit. It opens no transaction,
// so that `consumeExtractGrant` can run it inside its own and undo the count when a later step
// fails. Files without a limit return at once and are not counted at all.
bool consumeExtractDownloadCount(const QSqlDatabase& db, const QString& corpId, qint64 tenantId,
                                 const QString& policyId, const QString& fileId, qint64 limit, qint64 now, QString* err,
                                 int* status)
{
    if (limit < 1)
        return true;
    if (corpId.isEmpty() || policyId.isEmpty() || fileId.isEmpty() || tenantId < 1)
        return refuse(err, status, QStringLiteral("missing_extract_download_id"), 400);
    {
        VyrnStatement st(db, kUsageInsertSql);
        QSqlQuery& q = st.query();
        bindAll(q, {corpId, tenantId, policyId, fileId, now, now});
        if (!q.exec())
            return refuse(err, status, QStringLiteral("extract_count_insert_failed:") + sqliteErrorText(q.lastError()),
                          500);
    }
    VyrnStatement st(db, kUsageCountSql);
    QSqlQuery& q = st.query();
    bindAll(q, {now, tenantId, policyId, fileId, limit});
    if (!q.exec())
        return refuse(err, status, QStringLiteral("extract_count_update_failed:") + sqliteErrorText(q.lastError()),
                      500);
    // The row exists by now, so no affected row means that the limit is reached. With a limit of
    // 2, the third download finds 2<2 false and is refused, and the count stays at 2.
    if (q.numRowsAffected() != 1)
        return refuse(err, status, QStringLiteral("extract_count_exhausted"), 403);
    return true;
}

// Picks a grant, counts the download and spends the grant in one immediate transaction, so either
// all of it holds or none. Taking SQLite's write lock before the first read keeps other writers
// from spending the picked grant in between. The caller must not have a transaction open on this
// connection.
bool consumeExtractGrant(const QSqlDatabase& db, qint64 tenantId, const QString& policyId, const QString& grantId,
                         qint64 userId, const QString& taskId, const QString& fileId, qint64 now, QString* err,
                         int* status)
{
    if (tenantId < 1 || policyId.isEmpty() || taskId.isEmpty() || fileId.isEmpty())
        return refuse(err, status, QStringLiteral("missing_extract_download_id"), 400);
    Q_ASSERT_X(!vyrnConnectionInTransaction(db), "consumeExtractGrant", "opens its own transaction");
    // The copy is a second handle to the same connection, needed because begin, commit and
    // rollback do not work on a const reference.
    QSqlDatabase conn = db;
    QString beginErr;
    const auto retrySleep = [](int ms) {
        grantBeginRetries.fetch_add(1, std::memory_order_relaxed);
        QThread::msleep(ulong(ms));
    };
    if (!beginImmediateTransaction(conn, &beginErr, QStringLiteral("extract_grant_tx_begin_failed"), kBeginAttempts,
                                   retrySleep))
        return refuse(err, status, beginErr, 500);
    // Once the transaction has begun, each failure must leave through here, or the connection
    // would stay inside it and keep the write lock. Callers build the error text as an argument,
    // so the driver's message is read before the rollback can replace it.
    const auto rollback = [&conn, err, status](const QString& code, int value) {
        conn.rollback();
        return refuse(err, status, code, value);
    };
    const QString grant = grantId.trimmed();
    QString corpId;
    qint64 limit = 0;
    qint64 grantRow = 0;
    {
        VyrnStatement st(conn, grant.isEmpty() ? kGrantOfUserSql : kGrantByIdSql);
        QSqlQuery& q = st.query();
        // The two queries differ in order: the one by grant id takes the grant directly after the
        // tenant.
        if (grant.isEmpty())
            bindAll(q, {tenantId, policyId, userId, taskId, fileId, now});
        else
            bindAll(q, {tenantId, grant, policyId, userId, taskId, fileId, now});
        if (!q.exec())
            return rollback(QStringLiteral("extract_grant_consume_failed:") + sqliteErrorText(q.lastError()), 500);
        // An unknown, spent, expired or foreign grant gives the same answer, so the caller only
        // learns that a code must be entered again.
        if (!q.next())
            return rollback(QStringLiteral("extract_code_required"), 403);
        corpId = q.value(0).toString();
        limit = q.value(1).toLongLong();
        grantRow = q.value(2).toLongLong();
    }
    {
        // Local variables hold the refusal because the caller's pointers may be null, and because
        // the rollback has to come before the report.
        QString code;
        int refusal = 500;
        if (!consumeExtractDownloadCount(conn, corpId, tenantId, policyId, fileId, limit, now, &code, &refusal))
            return rollback(code, refusal);
    }
    {
        // Comes last, so an exhausted file does not cost the user a grant. A remaining count of 1
        // becomes 0 and -1 stays -1; consumed_at keeps the time of the first use.
        VyrnStatement st(conn, kGrantSpendSql);
        QSqlQuery& u = st.query();
        bindAll(u, {now, grantRow});
        if (!u.exec())
            return rollback(QStringLiteral("extract_grant_consume_failed:") + sqliteErrorText(u.lastError()), 500);
        if (u.numRowsAffected() != 1)
            return rollback(QStringLiteral("extract_grant_consume_failed:grant_used_up"), 500);
    }
    // A commit that fails, for instance on a busy database, can leave the transaction open, so it
    // is rolled back here as well.
    if (!conn.commit())
        return rollback(QStringLiteral("extract_grant_tx_commit_failed:") + sqliteErrorText(conn.lastError()), 500);
    return true;
}

quint64 extractGrantBeginRetryCount()
{
    return grantBeginRetries.load(std::memory_order_relaxed);
}

// Tests a grant for one file without spending it or counting a download, so a later
// `consumeExtractGrant` can still refuse. Unlike there, a blank grant id is an error here and does
// not fall back to the user's oldest grant.
bool validateExtractGrant(const QSqlDatabase& db, qint64 tenantId, const QString& policyId, const QString& grantId,
                          qint64 userId, const QString& taskId, const QString& fileId, qint64 now, QString* err,
                          int* status)
{
    const QString grant = grantId.trimmed();
    if (tenantId < 1 || policyId.isEmpty() || grant.isEmpty() || taskId.isEmpty() || fileId.isEmpty())
        return refuse(err, status, QStringLiteral("missing_extract_download_id"), 400);
    VyrnPointRead q(db, kGrantValidateSql);
    q.bind(1, tenantId);
    q.bind(2, grant);
    q.bind(3, policyId);
    q.bind(4, userId);
    q.bind(5, taskId);
    q.bind(6, fileId);
    q.bind(7, now);
    const bool found = q.next();
    // Told apart from a missing grant, so that a database error answers 500 and does not ask the
    // user for a code.
    if (!q.isPrepared() || q.failed())
        return refuse(err, status, QStringLiteral("extract_grant_validate_failed:") + sqliteErrorText(q.lastError()),
                      500);
    if (!found)
        return refuse(err, status, QStringLiteral("extract_code_required"), 403);
    // Success sets a status too, whereas the other checks here leave it untouched when they pass.
    if (status)
        *status = 204;
    return true;
}

// False has two meanings: without a usable grant, or with an id missing, `err` stays as it was;
// only a failed read writes to it. A caller that must tell them apart has to pass in an empty
// `err`.
bool extractGrantUsableForShare(const QSqlDatabase& db, qint64 tenantId, const QString& policyId,
                                const QString& grantId, qint64 userId, qint64 now, QString* err)
{
    const QString grant = grantId.trimmed();
    if (grant.isEmpty() || policyId.isEmpty() || tenantId < 1)
        return false;
    VyrnPointRead q(db, kGrantOfShareSql);
    q.bind(1, tenantId);
    q.bind(2, grant);
    q.bind(3, policyId);
    q.bind(4, userId);
    q.bind(5, now);
    const bool found = q.next();
    if (!q.isPrepared() || q.failed()) {
        if (err)
            *err = QStringLiteral("extract_grant_validate_failed:") + sqliteErrorText(q.lastError());
        return false;
    }
    return found;
}

// Counts the request and decides in one statement, so concurrent requests cannot pass the limit
// together. The counter is kept per share, address, session and event, and refused requests do not
// raise it. The refusal names no waiting time, unlike the one for signed-in users.
bool checkPublicExtractRateLimit(const QSqlDatabase& db, qint64 tenantId, const QString& corpId,
                                 const QString& policyId, const QString& clientIp, const QString& session,
                                 const QString& event, int limit, int windowSeconds, QString* err, int* status,
                                 qint64 nowSeconds)
{
    // Comes before the context check, so with the limit switched off a request without tenant or
    // corp passes as well.
    if (limit < 1)
        return true;
    if (tenantId <= 0 || corpId.isEmpty() || policyId.isEmpty())
        return refuse(err, status, QStringLiteral("missing_public_grant_context"), 403);
    const int window = windowSeconds > 0 ? windowSeconds : 60;
    const qint64 now = nowSeconds > 0 ? nowSeconds : QDateTime::currentSecsSinceEpoch();
    const qint64 windowStart = now - now % window;
    // Blank parts become fixed words, so requests that lack a value fall into one common counter.
    const auto orElse = [](const QString& text, const char* fallback) {
        const QString t = text.trimmed();
        return t.isEmpty() ? QString::fromLatin1(fallback) : t;
    };
    const QString eventName = orElse(event, "access");
    const QString subject = QStringLiteral("extract:%1|ip:%2|session:%3|event:%4")
                                .arg(policyId, orElse(clientIp, "unknown"), orElse(session, "none"), eventName);
    VyrnStatement st(db, kRateUpsertSql);
    QSqlQuery& q = st.query();
    bindAll(q, {corpId, tenantId, QStringLiteral("public_extract:") + eventName, subject, windowStart, now, limit});
    if (!q.exec())
        return refuse(err, status,
                      QStringLiteral("public_extract_rate_upsert_failed:") + sqliteErrorText(q.lastError()), 500);
    if (q.numRowsAffected() < 1)
        return refuse(err, status, QStringLiteral("rate_limited"), 429);
    return true;
}

// The session is part of the counter's key, so it may only come from a grant that was validated;
// otherwise each invented id would start a fresh count. An empty result becomes "none" in the key,
// which makes code checks and unvalidated requests count per address.
QString publicExtractRateSession(const QString& event, const QString& grantId, bool grantValidated)
{
    if (event.trimmed() == QLatin1String("verify") || !grantValidated)
        return QString();
    return grantId.trimmed();
}

// Deletes at most one batch of old counter rows per call, which keeps the write lock short.
// Returns the number removed, or -1 with the error text; a full batch may mean that more rows are
// waiting.
int prunePublicExtractRateWindows(const QSqlDatabase& db, qint64 now, int batch, QString* err)
{
    QSqlDatabase conn = db;
    QString beginErr;
    if (!beginImmediateTransaction(conn, &beginErr, QStringLiteral("public_extract_rate_prune_failed"),
                                   kBeginAttempts)) {
        if (err)
            *err = beginErr;
        return -1;
    }
    int removed = 0;
    {
        VyrnStatement st(conn, kRatePruneSql);
        QSqlQuery& q = st.query();
        // The same cutoff is bound twice, once for the start of a window and once for the last
        // wrong code of an address. The batch is held between 1 and 1000, so 0 still removes one
        // row.
        bindAll(q, {now - kRateWindowKeepSeconds, now - kRateWindowKeepSeconds, qBound(1, batch, kMaxPruneBatch)});
        if (!q.exec()) {
            if (err)
                *err = QStringLiteral("public_extract_rate_prune_failed:") + sqliteErrorText(q.lastError());
            conn.rollback();
            return -1;
        }
        // Qt reports -1 when the number is unknown, which a caller would take for a failure.
        removed = std::max(0, q.numRowsAffected());
    }
    if (!conn.commit()) {
        if (err)
            *err = QStringLiteral("public_extract_rate_prune_failed:") + sqliteErrorText(conn.lastError());
        conn.rollback();
        return -1;
    }
    return removed;
}

// The guess checks below do not read this clock themselves but take the time as a parameter, so
// one request can use one moment for its check and its count. The public rate limit does not use
// it.
qint64 extractGuessClockNow()
{
    const qint64 fixed = guessClockFixed.load(std::memory_order_relaxed);
    return fixed > 0 ? fixed : QDateTime::currentSecsSinceEpoch();
}

void setExtractGuessClockForTesting(qint64 unixSeconds)
{
    guessClockFixed.store(unixSeconds > 0 ? unixSeconds : 0, std::memory_order_relaxed);
}

// Counts each attempt of a signed-in user on a share, whether the code turns out right or wrong,
// since the count is made by this call. The key holds no address, so changing networks does not
// give the user a new allowance.
bool checkSignedInExtractVerifyLimit(const QSqlDatabase& db, qint64 tenantId, const QString& corpId,
                                     const QString& policyId, qint64 userId, int limit, int windowSeconds, qint64 now,
                                     QString* err, int* status)
{
    if (limit < 1)
        return true;
    const int window = windowSeconds > 0 ? windowSeconds : 60;
    const qint64 windowStart = windowStartOf(now, window);
    VyrnStatement st(db, kRateUpsertSql);
    QSqlQuery& q = st.query();
    bindAll(q, {corpId, tenantId, kSignedInVerifyCounter,
                QStringLiteral("extract:%1|user:%2").arg(policyId).arg(userId), windowStart, now, limit});
    if (!q.exec())
        return refuse(err, status,
                      QStringLiteral("extract_verify_rate_upsert_failed:") + sqliteErrorText(q.lastError()), 500);
    if (q.numRowsAffected() < 1)
        return refuse(err, status, rateLimitedWithWait(windowStart, window, now), 429);
    return true;
}

// Reads the share-wide count of wrong codes without changing it. It must get the same window
// length as `countExtractWrongCode`, or the two compute different window starts and the lock looks
// at a row nobody raises. With a limit of 10, a window of 3600 and now 7500, ten wrong codes in
// the window from 7200 lock the share for 3300000 ms. Nothing resets the count; the next window
// simply starts a new row.
bool checkExtractShareUnlocked(const QSqlDatabase& db, qint64 tenantId, const QString& corpId, const QString& policyId,
                               int wrongCodeLimit, int windowSeconds, qint64 now, QString* err, int* status)
{
    if (wrongCodeLimit < 1)
        return true;
    const int window = windowSeconds > 0 ? windowSeconds : 3600;
    const qint64 windowStart = windowStartOf(now, window);
    VyrnPointRead q(db, kWindowCountSql);
    q.bind(1, corpId);
    q.bind(2, kWrongCodeCounter);
    q.bind(3, shareSubject(tenantId, policyId));
    q.bind(4, windowStart);
    const bool found = q.next();
    if (!q.isPrepared() || q.failed())
        return refuse(err, status, QStringLiteral("extract_code_lock_read_failed:") + sqliteErrorText(q.lastError()),
                      500);
    if (found && q.int64(0) >= wrongCodeLimit)
        return refuse(err, status,
                      QStringLiteral("extract_code_locked:%1")
                          .arg(std::max<qint64>(1, (windowStart + window - now) * 1000)),
                      429);
    return true;
}

namespace {

// One more wrong code through one of the upserts above; the new count, or -1 with failedCode and the driver's text.
qint64 countWrongCodeBy(const QSqlDatabase& db, const QString& upsertSql, const QVariantList& values,
                        const QString& failedCode, QString* err)
{
    VyrnStatement st(db, upsertSql);
    QSqlQuery& q = st.query();
    bindAll(q, values);
    // The upserts return the new count as a row, so a statement that ran but gave no row is a
    // failure too.
    if (!q.exec() || !q.next()) {
        if (err)
            *err = failedCode + QLatin1Char(':') + sqliteErrorText(q.lastError());
        return -1;
    }
    const qint64 count = q.value(0).toLongLong();
    // The count is copied out first. A RETURNING statement left unfinished would stay active and
    // could keep SQLite's write transaction open.
    q.finish();
    return count;
}

}  // namespace

// Returns the count including this wrong code, so each of several concurrent callers gets its own
// number. It does not refuse at the lock's limit, so the count can run past it; a caller must
// handle -1 as a failure.
qint64 countExtractWrongCode(const QSqlDatabase& db, qint64 tenantId, const QString& corpId, const QString& policyId,
                             int windowSeconds, qint64 now, QString* err)
{
    const int window = windowSeconds > 0 ? windowSeconds : 3600;
    return countWrongCodeBy(db, kWrongCodeUpsertSql,
                            {corpId, tenantId, kWrongCodeCounter, shareSubject(tenantId, policyId),
                             windowStartOf(now, window), now},
                            QStringLiteral("extract_code_wrong_count_failed"), err);
}

// No wait below the free number of wrong codes, then the base wait, doubled with each further one
// up to the maximum. With F free codes, F - 1 gives 0, F the base, F + 1 twice and F + 2 four
// times the base.
qint64 extractAddressWaitSeconds(qint64 wrongCodes)
{
    if (wrongCodes < kExtractAddressFreeWrongCodes)
        return 0;
    const qint64 doublings = wrongCodes - kExtractAddressFreeWrongCodes;
    // Past this many doublings the cap holds anyway; the shift never overflows.
    if (doublings >= 20)
        return kExtractAddressMaxWaitSeconds;
    return std::min<qint64>(qint64(kExtractAddressBaseWaitSeconds) << doublings, kExtractAddressMaxWaitSeconds);
}

// Refuses while the address still has to wait after its last wrong code, and counts nothing
// itself. The wait is derived from the stored count on each call, so no end time is saved. With
// the last wrong code at 1000 and a wait of 30, a try at 1010 is refused with 20000 ms and one at
// 1030 passes.
bool checkExtractAddressPace(const QSqlDatabase& db, qint64 tenantId, const QString& corpId, const QString& policyId,
                             const QString& clientIp, qint64 now, ExtractAddressGuesses* out, QString* err,
                             int* status)
{
    ExtractAddressGuesses standing;
    VyrnPointRead q(db, kAddressStandingSql);
    q.bind(1, corpId);
    q.bind(2, kAddressWrongCodeCounter);
    q.bind(3, addressSubject(tenantId, policyId, clientIp));
    // A run whose last wrong code is older than this is not found, so the address starts again
    // without a wait.
    q.bind(4, now - kExtractAddressWindowSeconds);
    const bool found = q.next();
    if (!q.isPrepared() || q.failed())
        return refuse(err, status,
                      QStringLiteral("extract_code_address_read_failed:") + sqliteErrorText(q.lastError()), 500);
    if (found) {
        standing.wrongCodes = std::max<qint64>(0, q.int64(0));
        standing.lastWrongAt = q.int64(1);
    }
    // Handed out before the decision, so the caller has the address's count on a refusal too; only
    // a failed read leaves it unset.
    if (out)
        *out = standing;
    const qint64 wait = extractAddressWaitSeconds(standing.wrongCodes);
    const qint64 until = standing.lastWrongAt + wait;
    if (wait > 0 && now < until)
        return refuse(err, status, QStringLiteral("rate_limited:%1").arg((until - now) * 1000), 429);
    return true;
}

// Adds a wrong code to the address's live run or starts one, and returns the new count or -1.
// Corp, counter and subject are bound twice because the lookup of the run and the inserted row
// must name the same key; the last two values are the start of a new run and the time of this
// wrong code.
qint64 countExtractAddressWrongCode(const QSqlDatabase& db, qint64 tenantId, const QString& corpId,
                                    const QString& policyId, const QString& clientIp, qint64 now, QString* err)
{
    const QString subject = addressSubject(tenantId, policyId, clientIp);
    return countWrongCodeBy(db, kAddressWrongCodeSql,
                            {corpId, tenantId, kAddressWrongCodeCounter, subject, corpId, kAddressWrongCodeCounter,
                             subject, now - kExtractAddressWindowSeconds, now, now},
                            QStringLiteral("extract_code_address_count_failed"), err);
}
