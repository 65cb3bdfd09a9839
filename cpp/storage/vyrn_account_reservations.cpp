// Account-quota reservations: admission with idempotent replay, release, commit, binding to a task, the upkeep of
// a waiting task's reservations, the refusal test and the JSON forms.
#include "storage/vyrn_account_storage.h"
#include "storage/vyrn_account_storage_internal.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_statement.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

#include <cmath>
#include <limits>

using namespace account_storage_detail;

namespace {

// Ceiling at which byte sums and expiry times stop growing, instead of wrapping round to negative
// values.
constexpr qint64 kInt64Max = std::numeric_limits<qint64>::max();

// Per-user figures of one admission, kept for the call only.
struct UserCharge {
    // Filled by chargeUsers from one query row per user, then read by addChargeTotals for the
    // answer and by insertReservationRows for the rows to write.
    qint64 userId = 0;
    QString username;
    // Bytes this admission asks for; 0 is allowed and still leads to a row.
    qint64 requested = 0;
    qint64 held = 0;
    // Bytes of the user's active reservations that had not expired when the admission counted
    // them; the bytes asked for now are not included.
    qint64 reserved = 0;
    // False when the policy's limit is NULL. In that case limit is 0 and must not be read as a
    // quota of nothing.
    bool limited = false;
    qint64 limit = 0;
};

}  // namespace

namespace account_storage_detail {

// Seconds since the Unix epoch, the unit of every created_at, updated_at and expires_at value
// written here, so that time spans can be added as plain seconds.
qint64 nowSeconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

// Leaves the transaction as the failed COMMIT left it. The rollback is up to the caller, as
// runInOwnTransaction and the fail path of reserveItems show.
bool commitWork(const QSqlDatabase& db, QString* err)
{
    QSqlQuery q(db);
    if (q.exec(QStringLiteral("COMMIT")))
        return true;
    setErr(err, dbText(q));
    return false;
}

// The result of ROLLBACK is dropped on purpose: callers come here with an error already in hand,
// and that first error is the one to report.
void rollbackWork(const QSqlDatabase& db)
{
    QSqlQuery q(db);
    q.exec(QStringLiteral("ROLLBACK"));
}

// Runs work between begin and commit on one connection. The work must not commit or roll back
// itself, and must put its own error text in the pointer it is given, since a false result is
// passed on without adding one.
bool runInOwnTransaction(QSqlDatabase db, const QString& beginCode, const QString& commitCode, QString* err,
                         const std::function<bool(QString*)>& work)
{
    if (!beginImmediateTransaction(db, err, beginCode, 5))
        return false;
    if (!work(err)) {
        rollbackWork(db);
        return false;
    }
    // The commit error is caught in a local string so that the caller's text can be built as
    // commitCode, a colon and the database text.
    QString commitErr;
    if (!commitWork(db, &commitErr)) {
        // A failed COMMIT can leave the transaction open, and a later begin on the same connection
        // would then fail; the rollback closes it.
        rollbackWork(db);
        setErr(err, QStringLiteral("%1:%2").arg(commitCode, commitErr));
        return false;
    }
    return true;
}

// Gives 64 lowercase hex digits. Digests are compared as plain strings when a request is replayed,
// so the letter case must stay the same.
QString sha256Hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The Id128 form has no braces or dashes, which leaves exactly 32 hex digits, here in upper case.
QString newUuidHex()
{
    return QUuid::createUuid().toString(QUuid::Id128).toUpper();
}

QString newReservationId()
{
    return QStringLiteral("AQR") + newUuidHex();
}

}  // namespace account_storage_detail

// Tests by subtraction before adding, because signed overflow is undefined in C++. With a at
// kInt64Max - 10 and b at 20, a is greater than kInt64Max - 20, so the result is kInt64Max.
qint64 accountQuotaSaturatingAdd(qint64 a, qint64 b)
{
    if (b > 0 && a > kInt64Max - b)
        return kInt64Max;
    return a + b;
}

// Tells a refusal of the request itself from a technical failure such as a query error. Only the
// part before the first colon is compared, so a code followed by detail text still matches; an
// empty text matches nothing and gives false.
bool isAccountQuotaRefusal(const QString& errorText)
{
    const int colon = errorText.indexOf(QLatin1Char(':'));
    const QStringView code = colon < 0 ? QStringView(errorText) : QStringView(errorText).left(colon);
    return code == u"account_quota_exceeded" || code == u"account_quota_reservation_conflict" ||
           code == u"account_quota_target_invalid" || code == u"account_quota_cross_tenant_forbidden";
}

// The short form: it carries neither usage nor limit, and no error code, so it suits an admission
// that succeeded. The detail form below adds those.
QJsonObject accountQuotaAdmissionJson(const AccountQuotaAdmission& admission)
{
    return QJsonObject{{QStringLiteral("reservationId"), admission.reservationId},
                       {QStringLiteral("requestedBytes"), admission.requestedBytes},
                       {QStringLiteral("reused"), admission.reused}};
}

// The limit is written as JSON null when unlimited, so a reader cannot mistake the unused number
// for a limit of 0 bytes. The limiting user and the error code appear only when they are set.
QJsonObject accountQuotaAdmissionDetailJson(const AccountQuotaAdmission& admission)
{
    QJsonObject out{{QStringLiteral("reservationId"), admission.reservationId},
                    {QStringLiteral("requestedBytes"), admission.requestedBytes},
                    {QStringLiteral("usedBytes"), admission.usedBytes},
                    {QStringLiteral("reservedBytes"), admission.reservedBytes},
                    {QStringLiteral("unlimited"), admission.unlimited},
                    {QStringLiteral("reused"), admission.reused},
                    {QStringLiteral("limitBytes"),
                     admission.unlimited ? QJsonValue(QJsonValue::Null) : QJsonValue(admission.limitBytes)}};
    if (!admission.limitingUsername.isEmpty())
        out.insert(QStringLiteral("limitingUsername"), admission.limitingUsername);
    if (!admission.errorCode.isEmpty())
        out.insert(QStringLiteral("errorCode"), admission.errorCode);
    return out;
}

// Accepts a JSON number or a decimal string and refuses whatever would lose value: 1.5,
// infinities, booleans and null give 0 with ok false. As 0 is also a valid result, callers that
// must tell the two apart have to pass ok.
qint64 jsonExactInt64(const QJsonValue& value, bool* ok)
{
    bool good = false;
    qint64 out = 0;
    if (value.isDouble()) {
        // JSON numbers pass through a double, which holds every integer only up to 2^53. Larger
        // values keep all their digits only when sent as a string, which the other branch parses.
        const double d = value.toDouble();
        // 2^63 itself is not representable; every double below it that is integral converts exactly.
        if (std::isfinite(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0 && std::trunc(d) == d) {
            out = static_cast<qint64>(d);
            good = true;
        }
    } else if (value.isString()) {
        out = value.toString().toLongLong(&good, 10);
        if (!good)
            out = 0;
    }
    if (ok)
        *ok = good;
    return out;
}

// Keeps a configured span between 1 and 30 days: 0 or a negative value becomes 1, and 45 becomes
// 30. The bound is applied in 64 bits before the cast, so a huge value cannot be cut to a wrong
// int.
int accountQuotaClampDays(qint64 days)
{
    return static_cast<int>(qBound<qint64>(qint64(1), days, qint64(30)));
}

// Picks the time until which a waiting task keeps its reservations. While files or approval are
// awaited, a recorded approval expiry wins as it stands, even if it has passed; otherwise the
// clamped approval days count from now.
qint64 taskReservationDeadline(const QString& approvalStatus, qint64 approvalExpiresAt, qint64 pendingApprovalDays,
                               qint64 incompleteUploadDays, qint64 crossNodeWaitDays, qint64 now)
{
    if (approvalStatus == QLatin1String("awaiting_files") || approvalStatus == QLatin1String("pending")) {
        if (approvalExpiresAt > 0)
            return approvalExpiresAt;
        return now + static_cast<qint64>(accountQuotaClampDays(pendingApprovalDays)) * 86400;
    }
    // Past approval, the longer of the two waits decides, each clamped first. With 3 upload days
    // and 7 cross-node days the deadline is now + 7 * 86400, that is now + 604800.
    const int days = qMax(accountQuotaClampDays(incompleteUploadDays), accountQuotaClampDays(crossNodeWaitDays));
    return now + static_cast<qint64>(days) * 86400;
}

// Builds the text whose SHA-256 becomes the payload digest of a top-up. The map yields users in
// ascending id, so equal shortfalls give equal text: task T1, label x and shortfalls 4 to 100 and
// 9 to 50 give T1|x|4:100|9:50.
QString taskResumeDigestText(const QString& taskId, const QString& contextLabel,
                             const QMap<qint64, qint64>& shortfallByUser)
{
    QString text = taskId + QLatin1Char('|') + contextLabel;
    for (auto it = shortfallByUser.constBegin(); it != shortfallByUser.constEnd(); ++it)
        text += QStringLiteral("|%1:%2").arg(it.key()).arg(it.value());
    return text;
}

VyrnAccountStorageService::VyrnAccountStorageService(const VyrnConfig& config, const QSqlDatabase& db)
    : config_(config), db_(db)
{
}

namespace {

// The fields of one admission request that every row of its reservation carries.
struct ItemsRequest {
    // The string members are references to the arguments of reserveItems, so a request must not
    // outlive that call. It is filled by position there, and most members share a type, so a
    // changed order here would swap values without a compile error.
    qint64 tenantId;
    const QString& corpId;
    const QString& operationType;
    const QString& ownerType;
    const QString& ownerKey;
    const QString& idempotencyKey;
    const QString& payloadDigest;
};

// What the rows already written under the request's key say: whether they replay this request, and their sums.
struct ItemsReplay {
    // False means the key is unused, and the other members then say nothing.
    bool any = false;
    // Starts true and is only ever cleared: one row that does not fit spoils the whole replay.
    bool replay = true;
    QString firstId;
    // In ascending user id, from the ORDER BY of the query, so that the list can be compared
    // directly with the keys of the requested map.
    QList<qint64> users;
    int committed = 0;
    int active = 0;
    qint64 granted = 0;
    qint64 reserved = 0;
};

// Nothing is read or written for a request that cannot be right.
bool validItemsRequest(const ItemsRequest& request, const QMap<qint64, qint64>& requested, qint64 ttlSeconds)
{
    // Zero bytes are valid for a user, a negative count is not. An empty user map is refused too,
    // which is how a list of nothing but invalid user ids ends in reserveObjects and reserveSizes.
    bool valid = request.tenantId >= 1 && !request.corpId.isEmpty() && !request.operationType.isEmpty() &&
                 !request.ownerType.isEmpty() && !request.ownerKey.isEmpty() && !request.idempotencyKey.isEmpty() &&
                 !request.payloadDigest.isEmpty() && !requested.isEmpty() && ttlSeconds >= 1;
    for (auto it = requested.constBegin(); valid && it != requested.constEnd(); ++it)
        valid = it.key() >= 1 && it.value() >= 0;
    return valid;
}

// Inside a caller's transaction this does nothing and reports success; the rows become durable
// only when the caller commits. After a failed commit here, the rollback is left to the fail path
// of reserveItems.
bool commitOwnWork(const QSqlDatabase& db, bool ownTransaction, QString* code)
{
    if (!ownTransaction)
        return true;
    QString commitErr;
    if (commitWork(db, &commitErr))
        return true;
    *code = QStringLiteral("account_quota_reservation_commit_failed:%1").arg(commitErr);
    return false;
}

// Keeps the first occurrence of each positive id: 5, 0, 5, 7 becomes 5, 7. The size query returns
// one row per list element, so a repeated id would otherwise be charged twice.
QList<qint64> distinctObjectIds(const QList<qint64>& objectIds)
{
    QList<qint64> distinct;
    QSet<qint64> seen;
    for (qint64 objectId : objectIds) {
        if (objectId > 0 && !seen.contains(objectId)) {
            seen.insert(objectId);
            distinct.append(objectId);
        }
    }
    return distinct;
}

// One statement per user: per object whether it is active in the tenant and, when the user does not hold it yet,
// its size. The sum of those sizes in *sum; false with the code in *code.
bool unheldContentBytes(const QSqlDatabase& db, qint64 tenantId, qint64 userId, const QList<qint64>& distinct,
                        qint64* sum, QString* code)
{
    *sum = 0;
    // Without objects the sum stays 0, and the user still gets a reservation row of 0 bytes.
    if (distinct.isEmpty())
        return true;
    // The ids travel as one JSON array text such as [5,7] in a single bound value, so the
    // statement stays the same for any number of objects.
    QStringList ids;
    for (qint64 objectId : distinct)
        ids << QString::number(objectId);
    // The LEFT JOIN keeps a row for each listed id even when no active object of the tenant
    // matches it. That is what lets the loop below notice a missing object instead of silently
    // counting it as nothing.
    VyrnStatement sizes(
        db,
        QStringLiteral(
            "SELECT CASE WHEN o.id IS NULL THEN 0 ELSE 1 END, CASE WHEN NOT EXISTS (SELECT 1 FROM account_content_holding h WHERE "
            "h.tenant_id=o.tenant_id AND h.user_id=? AND h.state='active' AND h.content_object_id=o.id) THEN "
            "COALESCE(o.logical_size, 0) END FROM {json_elements(?, m)} LEFT JOIN content_object o "
            "ON o.id=CAST(m.value AS BIGINT) "
            "AND o.tenant_id=? AND o.state='active'"));
    // Values are bound in the order of the question marks in the text: the user in the select list
    // first, then the array, then the tenant in the join.
    sizes->addBindValue(userId);
    sizes->addBindValue(QLatin1Char('[') + ids.join(QLatin1Char(',')) + QLatin1Char(']'));
    sizes->addBindValue(tenantId);
    if (!sizes->exec()) {
        *code = QStringLiteral("account_quota_content_query_failed:%1").arg(dbText(sizes.query()));
        return false;
    }
    while (sizes->next()) {
        // One object that is absent, inactive or of another tenant refuses the whole admission,
        // not just that object's share.
        if (sizes->value(0).toLongLong() == 0) {
            *code = QStringLiteral("account_quota_target_invalid");
            return false;
        }
        // NULL in the second column means the user already holds the object, so it costs nothing
        // more. A negative stored size counts as 0 and cannot lower the sum.
        if (!sizes->value(1).isNull())
            *sum = accountQuotaSaturatingAdd(*sum, qMax<qint64>(0, sizes->value(1).toLongLong()));
    }
    return true;
}

// Users counted by content: the objects they do not hold yet replace the caller's byte count.
bool countContentUsers(const QSqlDatabase& db, qint64 tenantId, const QMap<qint64, QList<qint64>>& contentObjects,
                       QMap<qint64, qint64>* requested, QString* code)
{
    // Each user here must already be a key of requested. Insert then only replaces a value, so the
    // set of users stays the one the request named, which the replay test relies on.
    for (auto it = contentObjects.constBegin(); it != contentObjects.constEnd(); ++it) {
        const qint64 userId = it.key();
        if (userId < 1 || !requested->contains(userId)) {
            *code = QStringLiteral("account_quota_target_invalid");
            return false;
        }
        qint64 sum = 0;
        if (!unheldContentBytes(db, tenantId, userId, distinctObjectIds(it.value()), &sum, code))
            return false;
        requested->insert(userId, sum);
    }
    return true;
}

// The rows of an earlier request with the same key, if any.
bool readItemsReplay(const QSqlDatabase& db, const ItemsRequest& request, ItemsReplay* replay, QString* code)
{
    // Looks the key up whatever the rows' state or expiry, so rows that were released or have
    // expired are found as well and lead to a conflict rather than to a second set of rows under
    // the same key.
    VyrnStatement rows(db, QStringLiteral(
        "SELECT reservation_id, payload_digest, state, user_id, granted_bytes, reserved_bytes "
        "FROM account_storage_reservation WHERE tenant_id=? AND operation_type=? AND idempotency_key=? "
        "ORDER BY user_id"));
    rows->addBindValue(request.tenantId);
    rows->addBindValue(request.operationType);
    rows->addBindValue(request.idempotencyKey);
    if (!rows->exec()) {
        *code = QStringLiteral("account_quota_reservation_lookup_failed:%1").arg(dbText(rows.query()));
        return false;
    }
    while (rows->next()) {
        const QString id = rows->value(0).toString();
        const QString state = rows->value(2).toString();
        if (!replay->any)
            replay->firstId = id;
        replay->any = true;
        // A replay needs all rows to belong to one reservation and to carry this request's digest.
        // The same key with another payload is therefore a conflict.
        if (replay->firstId.isEmpty() || id != replay->firstId || rows->value(1).toString() != request.payloadDigest)
            replay->replay = false;
        // Only committed and active rows can be replayed. Any other state means the reservation
        // has ended; a retry then needs a new key, which nextAttemptKey supplies.
        if (state == QLatin1String("committed"))
            ++replay->committed;
        else if (state == QLatin1String("active"))
            ++replay->active;
        else
            replay->replay = false;
        replay->users.append(rows->value(3).toLongLong());
        replay->granted = accountQuotaSaturatingAdd(replay->granted, rows->value(4).toLongLong());
        replay->reserved = accountQuotaSaturatingAdd(replay->reserved, rows->value(5).toLongLong());
    }
    return true;
}

// Called only when at least one row was found. The requested bytes come from granted_bytes, which
// release and commit leave alone, while reserved_bytes drops to 0: a committed reservation of 100
// bytes reports 100 requested and 0 reserved. Usage and limit are not filled in.
AccountQuotaAdmission replayedAdmission(const ItemsReplay& replay)
{
    AccountQuotaAdmission result;
    result.reservationId = replay.firstId;
    result.reused = true;
    result.requestedBytes = replay.granted;
    result.reservedBytes = replay.reserved;
    result.state = replay.committed == replay.users.size() ? QStringLiteral("committed")
                   : replay.active == replay.users.size()  ? QStringLiteral("active")
                                                           : QStringLiteral("mixed");
    return result;
}

// Each user's usage against the user's limit; the first refusal ends the admission, given in *refused.
bool chargeUsers(const QSqlDatabase& db, const ItemsRequest& request, const QMap<qint64, qint64>& requested,
                 qint64 now, QList<UserCharge>* charges, AccountQuotaAdmission* refused)
{
    // Users are checked in ascending id, so when several are over their limit the refusal names
    // the one with the lowest id. Nothing is inserted until all have passed.
    charges->reserve(requested.size());
    for (auto it = requested.constBegin(); it != requested.constEnd(); ++it) {
        // Both tables are inner joined, so a user of another tenant or corp, one whose status is
        // not 0, or one without a policy row yields no row and is refused as an invalid target.
        // Policies therefore have to be seeded before this runs.
        VyrnStatement usage(db, QStringLiteral(
            "SELECT u.username, "
            "(SELECT {capped_sum(h.logical_size)} FROM account_content_holding h "
            " WHERE h.tenant_id=u.tenant_id AND h.user_id=u.id AND h.state='active'), "
            "(SELECT {capped_sum(s.reserved_bytes)} FROM account_storage_reservation s "
            " WHERE s.tenant_id=u.tenant_id AND s.user_id=u.id AND s.state='active' AND s.expires_at>?), "
            "p.limit_bytes "
            "FROM app_user u JOIN account_storage_policy p ON p.tenant_id=u.tenant_id AND p.user_id=u.id "
            "WHERE u.id=? AND u.tenant_id=? AND u.corp_id=? AND u.status=0"));
        // Reservations with expires_at at or before this time no longer take up quota, even while
        // their state still says active.
        usage->addBindValue(now);
        usage->addBindValue(it.key());
        usage->addBindValue(request.tenantId);
        usage->addBindValue(request.corpId);
        if (!usage->exec()) {
            refused->errorCode =
                QStringLiteral("account_quota_admission_query_failed:%1").arg(dbText(usage.query()));
            return false;
        }
        if (!usage->next()) {
            refused->errorCode = QStringLiteral("account_quota_target_invalid");
            return false;
        }
        UserCharge c;
        c.userId = it.key();
        c.username = usage->value(0).toString();
        c.requested = it.value();
        c.held = usage->value(1).toLongLong();
        c.reserved = usage->value(2).toLongLong();
        c.limited = !usage->value(3).isNull();
        c.limit = usage->value(3).toLongLong();
        // A request of 0 bytes passes even for a user who is already over the limit, for example
        // when all the objects are held already.
        if (c.limited && c.requested > 0) {
            const qint64 total = accountQuotaSaturatingAdd(c.held, c.reserved);
            // The first test catches a user already past the limit and keeps the subtraction from
            // going below zero; subtracting also avoids an overflowing sum. With limit 100, held
            // 60 and reserved 30, a request for 10 passes and one for 11 is refused.
            if (c.limit < total || c.limit - total < c.requested) {
                refused->errorCode = QStringLiteral("account_quota_exceeded");
                refused->limitingUsername = c.username;
                refused->requestedBytes = c.requested;
                refused->usedBytes = c.held;
                refused->reservedBytes = c.reserved;
                refused->limitBytes = c.limit;
                refused->unlimited = false;
                return false;
            }
        }
        charges->append(c);
    }
    return true;
}

// Adds the users into one answer. It is unlimited only if no user has a limit, and limitBytes sums
// the limited users alone: one user with 100 and one without a limit give 100 and unlimited false.
void addChargeTotals(const QList<UserCharge>& charges, AccountQuotaAdmission* result)
{
    result->unlimited = true;
    for (const UserCharge& c : charges) {
        result->requestedBytes = accountQuotaSaturatingAdd(result->requestedBytes, c.requested);
        result->usedBytes = accountQuotaSaturatingAdd(result->usedBytes, c.held);
        result->reservedBytes = accountQuotaSaturatingAdd(result->reservedBytes, c.reserved);
        if (c.limited) {
            result->unlimited = false;
            result->limitBytes = accountQuotaSaturatingAdd(result->limitBytes, c.limit);
        }
    }
}

// One row per user, users with 0 bytes included.
bool insertReservationRows(const QSqlDatabase& db, const ItemsRequest& request, const QString& reservationId,
                           const QList<UserCharge>& charges, qint64 now, qint64 expiresAt, QString* code)
{
    for (const UserCharge& c : charges) {
        // All rows share the reservation id, and task_pk stays NULL until bindReservationToTask
        // sets it. An error midway leaves the earlier rows in place, so the surrounding
        // transaction must be rolled back.
        VyrnStatement insert(db, QStringLiteral(
            "INSERT INTO account_storage_reservation(reservation_id, corp_id, tenant_id, user_id, operation_type, "
            "owner_type, owner_key, idempotency_key, payload_digest, task_pk, granted_bytes, reserved_bytes, state, "
            "created_at, updated_at, expires_at) VALUES(?,?,?,?,?,?,?,?,?,NULL,?,?,'active',?,?,?)"));
        // The order must follow the question marks. The requested bytes appear twice, as granted
        // and as reserved, and now appears twice, as created and updated.
        for (const QVariant& v :
             {QVariant(reservationId), QVariant(request.corpId), QVariant(request.tenantId), QVariant(c.userId),
              QVariant(request.operationType), QVariant(request.ownerType), QVariant(request.ownerKey),
              QVariant(request.idempotencyKey), QVariant(request.payloadDigest), QVariant(c.requested),
              QVariant(c.requested), QVariant(now), QVariant(now), QVariant(expiresAt)})
            insert->addBindValue(v);
        if (!insert->exec()) {
            *code = QStringLiteral("account_quota_reservation_insert_failed:%1").arg(dbText(insert.query()));
            return false;
        }
    }
    return true;
}

}  // namespace

// The one path behind all reserve methods: validate, reconcile, count content, look for a replay,
// check limits, insert. With ownTransaction false the caller must hold a transaction and roll it
// back on an error, since reconciliation or some inserts may already have been written.
AccountQuotaAdmission VyrnAccountStorageService::reserveItems(
    qint64 tenantId, const QString& corpId, const QMap<qint64, qint64>& requestedIn, const QString& operationType,
    const QString& ownerType, const QString& ownerKey, const QString& idempotencyKey, const QString& payloadDigest,
    qint64 ttlSeconds, const QMap<qint64, QList<qint64>>& contentObjects, bool ownTransaction)
{
    const ItemsRequest request{tenantId, corpId, operationType, ownerType, ownerKey, idempotencyKey, payloadDigest};
    AccountQuotaAdmission result;
    if (!validItemsRequest(request, requestedIn, ttlSeconds)) {
        result.errorCode = QStringLiteral("account_quota_target_invalid");
        return result;
    }
    // The transaction opens before anything is counted, so the usage figures and the rows based on
    // them belong to one unit of work.
    if (ownTransaction) {
        QString beginErr;
        if (!beginImmediateTransaction(db_, &beginErr, QStringLiteral("account_quota_reservation_begin_failed"), 8)) {
            result.errorCode = beginErr;
            return result;
        }
    }
    // Returns a fresh admission holding only the code, so totals already gathered in result do not
    // leak into a failed answer.
    auto fail = [&](const QString& code) {
        if (ownTransaction)
            rollbackWork(db_);
        AccountQuotaAdmission failed;
        failed.errorCode = code;
        return failed;
    };

    // Current holdings, seeded policies and expired overdue reservations before anything is counted.
    QString stepErr;
    // Must come before the content count and the limit check: both read account_content_holding,
    // and the limit check also needs the policy rows.
    if (!reconcileTenantHoldings(tenantId, &stepErr))
        return fail(stepErr);
    // Users in ascending id: the map's own order.
    QMap<qint64, qint64> requested = requestedIn;
    // Runs ahead of the replay test, so a repeated request also fails if one of its objects is no
    // longer active in the tenant.
    if (!countContentUsers(db_, tenantId, contentObjects, &requested, &stepErr))
        return fail(stepErr);

    ItemsReplay replay;
    if (!readItemsReplay(db_, request, &replay, &stepErr))
        return fail(stepErr);
    // Tested before the limits, as a retry would otherwise be measured against the quota its own
    // first attempt has taken. Users and digest must match; byte counts are not compared, since
    // content counts may have changed since then.
    if (replay.any) {
        if (!replay.replay || replay.users != requested.keys())
            return fail(QStringLiteral("account_quota_reservation_conflict"));
        // A replay adds no reservation rows but still commits, which keeps what the reconciliation
        // wrote.
        if (!commitOwnWork(db_, ownTransaction, &stepErr))
            return fail(stepErr);
        return replayedAdmission(replay);
    }

    const qint64 now = nowSeconds();
    QList<UserCharge> charges;
    AccountQuotaAdmission refused;
    // The refusal is returned as chargeUsers filled it, not through fail, because it carries the
    // limiting user and the usage figures.
    if (!chargeUsers(db_, request, requested, now, &charges, &refused)) {
        if (ownTransaction)
            rollbackWork(db_);
        return refused;
    }
    addChargeTotals(charges, &result);

    const QString reservationId = newReservationId();
    // With a very long lifetime the expiry stops at the largest value instead of wrapping to a
    // time in the past.
    const qint64 expiresAt = accountQuotaSaturatingAdd(now, ttlSeconds);
    if (!insertReservationRows(db_, request, reservationId, charges, now, expiresAt, &stepErr))
        return fail(stepErr);
    if (!commitOwnWork(db_, ownTransaction, &stepErr))
        return fail(stepErr);
    result.reservationId = reservationId;
    result.state = QStringLiteral("active");
    result.reused = false;
    return result;
}

// Opens and ends its own transaction, so it must not be called while one is open on this
// connection; reserveInTransaction serves that case.
AccountQuotaAdmission VyrnAccountStorageService::reserve(qint64 tenantId, const QString& corpId,
                                                         const QMap<qint64, qint64>& targets,
                                                         const QString& operationType, const QString& ownerType,
                                                         const QString& ownerKey, const QString& idempotencyKey,
                                                         const QString& payloadDigest, qint64 ttlSeconds)
{
    return reserveItems(tenantId, corpId, targets, operationType, ownerType, ownerKey, idempotencyKey, payloadDigest,
                        ttlSeconds, {}, true);
}

// Neither commits nor rolls back. The reservation stands or falls with the caller's transaction,
// which has to be undone when errorCode is set.
AccountQuotaAdmission VyrnAccountStorageService::reserveInTransaction(
    qint64 tenantId, const QString& corpId, const QMap<qint64, qint64>& targets, const QString& operationType,
    const QString& ownerType, const QString& ownerKey, const QString& idempotencyKey, const QString& payloadDigest,
    qint64 ttlSeconds)
{
    return reserveItems(tenantId, corpId, targets, operationType, ownerType, ownerKey, idempotencyKey, payloadDigest,
                        ttlSeconds, {}, false);
}

// Charges each user for those listed objects the user does not hold yet, so the same list can cost
// two users different amounts.
AccountQuotaAdmission VyrnAccountStorageService::reserveObjects(
    qint64 tenantId, const QString& corpId, const QList<qint64>& userIds, const QList<qint64>& contentObjectIds,
    const QString& operationType, const QString& ownerType, const QString& ownerKey, const QString& idempotencyKey,
    const QString& payloadDigest, int ttlSeconds)
{
    QList<qint64> objects;
    for (qint64 id : contentObjectIds) {
        if (id > 0 && !objects.contains(id))
            objects.append(id);
    }
    QMap<qint64, qint64> requested;
    QMap<qint64, QList<qint64>> byUser;
    for (qint64 userId : userIds) {
        if (userId > 0) {
            // The 0 is a placeholder that countContentUsers replaces with the counted bytes; the
            // key has to exist for the user to be accepted there.
            requested.insert(userId, 0);
            byUser.insert(userId, objects);
        }
    }
    return reserveItems(tenantId, corpId, requested, operationType, ownerType, ownerKey, idempotencyKey,
                        payloadDigest, ttlSeconds, byUser, true);
}

// Each user is charged the full byte count; it is not split among them. A user id given twice
// counts once, as the map keeps one entry per id.
AccountQuotaAdmission VyrnAccountStorageService::reserveSizes(qint64 tenantId, const QString& corpId,
                                                              const QList<qint64>& userIds,
                                                              const QString& operationType, const QString& ownerType,
                                                              const QString& ownerKey, const QString& idempotencyKey,
                                                              const QString& payloadDigest, qint64 bytes,
                                                              int ttlSeconds)
{
    QMap<qint64, qint64> requested;
    for (qint64 userId : userIds) {
        if (userId > 0)
            requested.insert(userId, bytes);
    }
    return reserveItems(tenantId, corpId, requested, operationType, ownerType, ownerKey, idempotencyKey,
                        payloadDigest, ttlSeconds, {}, true);
}

// Finds the key a retry should use. A live latest attempt keeps its key, so reserving again
// replays it; after an ended one the next number is given, because reusing the old key would be a
// conflict. The MIN makes an attempt live only if all its users' rows are.
bool VyrnAccountStorageService::nextAttemptKey(qint64 tenantId, const QString& operationType,
                                               const QString& baseKey, QString* key, QString* err)
{
    // The base key and its numbered successors lie in one range of the unique (tenant, operation, key, user)
    // index, as ";" follows ":". The range holds other keys that merely start with the base key too ("T1" and
    // "T10"); only ":" and a number after the base key name an attempt.
    VyrnStatement q(db_, QStringLiteral(
        "SELECT idempotency_key, MIN(CASE WHEN state='committed' OR (state='active' AND expires_at>?) THEN 1 ELSE 0 "
        "END) FROM account_storage_reservation WHERE tenant_id=? AND operation_type=? "
        "AND idempotency_key>=? AND idempotency_key<(CAST(? AS TEXT) || ';') GROUP BY idempotency_key"));
    for (const QVariant& v : {QVariant(nowSeconds()), QVariant(tenantId), QVariant(operationType), QVariant(baseKey),
                              QVariant(baseKey)})
        q->addBindValue(v);
    if (!q->exec()) {
        setErr(err, QStringLiteral("account_quota_reservation_lookup_failed:%1").arg(dbText(q.query())));
        return false;
    }
    qint64 latest = 0;
    bool latestLive = false;
    while (q->next()) {
        const QString found = q->value(0).toString();
        qint64 attempt = 1;
        if (found != baseKey) {
            // A key that differs from the base key yet starts with it must be longer, so the
            // character after the prefix exists.
            if (!found.startsWith(baseKey) || found.at(baseKey.size()) != QLatin1Char(':'))
                continue;
            const QString suffix = found.mid(baseKey.size() + 1);
            // At most nine digits, so the number always fits, and no leading zero, so that T1:02
            // is not taken for T1:2.
            bool numeric = !suffix.isEmpty() && suffix.size() < 10 && !suffix.startsWith(QLatin1Char('0'));
            for (const QChar c : suffix)
                numeric = numeric && c >= QLatin1Char('0') && c <= QLatin1Char('9');
            attempt = numeric ? suffix.toLongLong() : 0;
            // The first attempt is the bare key, so numbered attempts begin at 2 and a key such as
            // T1:1 is skipped.
            if (attempt < 2)
                continue;
        }
        // Attempts are compared as numbers because text order would put T1:10 before T1:2.
        if (attempt > latest) {
            latest = attempt;
            latestLive = q->value(1).toLongLong() != 0;
        }
    }
    // With T1 released and T1:2 still live the answer is T1:2; once T1:2 has ended it is T1:3.
    // Without any row it is the bare base key.
    const qint64 attempt = latest == 0 ? 1 : latestLive ? latest : latest + 1;
    *key = attempt == 1 ? baseKey : QStringLiteral("%1:%2").arg(baseKey).arg(attempt);
    return true;
}

// Can be repeated: only active rows change, so a second release, an unknown id or a reservation
// already committed changes nothing and still succeeds.
bool VyrnAccountStorageService::releaseReservation(const QString& reservationId, const QString& reason, QString* err)
{
    if (reservationId.isEmpty())
        return true;
    const qint64 now = nowSeconds();
    // granted_bytes is left alone as the record of what was admitted. COALESCE keeps a release
    // time and reason that are already set.
    VyrnStatement q(db_, QStringLiteral(
        "UPDATE account_storage_reservation SET state='released', reserved_bytes=0, "
        "released_at=COALESCE(released_at, ?), release_reason=COALESCE(release_reason, ?), updated_at=? "
        "WHERE reservation_id=? AND state='active'"));
    q->addBindValue(now);
    q->addBindValue(reason.isEmpty() ? QStringLiteral("released") : reason);
    q->addBindValue(now);
    q->addBindValue(reservationId);
    if (!q->exec()) {
        setErr(err, QStringLiteral("account_quota_reservation_release_failed:%1").arg(dbText(q.query())));
        return false;
    }
    return true;
}

// Works inside whatever transaction the caller holds. The new content references must be written
// before the call, as the reconciliation derives the holdings from them. An empty id means there
// is nothing to commit and succeeds, while an unknown one is a conflict.
bool VyrnAccountStorageService::commitReservation(const QString& reservationId, const QString& reason, QString* err)
{
    if (reservationId.isEmpty())
        return true;
    qint64 tenantId = 0;
    {
        // All rows of a reservation carry the same tenant, so the first one is enough. The inner
        // scope ends this SELECT before the writes that follow.
        VyrnStatement q(db_, QStringLiteral(
            "SELECT tenant_id FROM account_storage_reservation WHERE reservation_id=? ORDER BY id LIMIT 1"));
        q->addBindValue(reservationId);
        if (!q->exec()) {
            setErr(err, QStringLiteral("account_quota_reservation_lookup_failed:%1").arg(dbText(q.query())));
            return false;
        }
        if (!q->next()) {
            setErr(err, QStringLiteral("account_quota_reservation_conflict"));
            return false;
        }
        tenantId = q->value(0).toLongLong();
    }
    // The holdings backed by the caller's new references exist before the reserved bytes are given up.
    if (!reconcileTenantHoldings(tenantId, err))
        return false;
    const qint64 now = nowSeconds();
    // Matches active rows only, so committing a second time succeeds without changing the recorded
    // time or reason.
    VyrnStatement q(db_, QStringLiteral(
        "UPDATE account_storage_reservation SET state='committed', reserved_bytes=0, "
        "committed_at=COALESCE(committed_at, ?), release_reason=COALESCE(release_reason, ?), updated_at=? "
        "WHERE reservation_id=? AND state='active'"));
    q->addBindValue(now);
    q->addBindValue(reason.isEmpty() ? QStringLiteral("content_holding_committed") : reason);
    q->addBindValue(now);
    q->addBindValue(reservationId);
    if (!q->exec()) {
        setErr(err, QStringLiteral("account_quota_reservation_commit_failed:%1").arg(dbText(q.query())));
        return false;
    }
    return true;
}

// For callers without an open transaction: the reconciled holdings and the committed state then
// take effect together or not at all.
bool VyrnAccountStorageService::commitReservationOwnTransaction(const QString& reservationId, const QString& reason,
                                                                QString* err)
{
    if (reservationId.isEmpty())
        return true;
    return runInOwnTransaction(db_, QStringLiteral("account_quota_reservation_commit_begin_failed"),
                               QStringLiteral("account_quota_reservation_commit_failed"), err,
                               [&](QString* stepErr) { return commitReservation(reservationId, reason, stepErr); });
}

// Links both ways, the reservation rows to the task and the task to the reservation. It opens no
// transaction, so after a failure the caller must roll back, or the rows could name a task that
// does not name them.
bool VyrnAccountStorageService::bindReservationToTask(const QString& reservationId, qint64 taskPk, QString* err)
{
    {
        // Rows that are unbound or already bound to this task match, so binding again is harmless;
        // a reservation of another task is never taken over.
        VyrnStatement q(db_, QStringLiteral(
            "UPDATE account_storage_reservation SET task_pk=?, updated_at=? "
            "WHERE reservation_id=? AND state='active' AND (task_pk IS NULL OR task_pk=?)"));
        q->addBindValue(taskPk);
        q->addBindValue(nowSeconds());
        q->addBindValue(reservationId);
        q->addBindValue(taskPk);
        if (!q->exec()) {
            setErr(err, QStringLiteral("account_quota_reservation_bind_failed:%1").arg(dbText(q.query())));
            return false;
        }
        // No row matched: the id is unknown, the reservation is no longer active, or it belongs to
        // another task.
        if (q->numRowsAffected() < 1) {
            setErr(err, QStringLiteral("account_quota_reservation_conflict"));
            return false;
        }
    }
    VyrnStatement q(db_, QStringLiteral("UPDATE task SET account_quota_reservation_id=? WHERE id=?"));
    q->addBindValue(reservationId);
    q->addBindValue(taskPk);
    if (!q->exec()) {
        setErr(err, QStringLiteral("account_quota_task_bind_failed:%1").arg(dbText(q.query())));
        return false;
    }
    // No such task row. The code has no detail after it here, as the statement itself succeeded.
    if (q->numRowsAffected() != 1) {
        setErr(err, QStringLiteral("account_quota_task_bind_failed"));
        return false;
    }
    return true;
}

// Extends the task's reservations and tops up what its users still lack for the task's files. It
// runs in the caller's transaction, and an error can come after rows were changed, so the caller
// must roll back then.
bool VyrnAccountStorageService::ensureTaskReservation(qint64 taskPk, const QString& contextLabel, QString* err)
{
    const qint64 now = nowSeconds();
    // 1.
    if (taskPk < 1) {
        setErr(err, QStringLiteral("account_quota_target_invalid"));
        return false;
    }
    // 2.
    QString corpId;
    QString taskId;
    QString namedReservation;
    qint64 tenantId = 0;
    qint64 target = 0;
    {
        // Column 6 holds the upload days and column 7 the approval days, while
        // taskReservationDeadline takes the approval days first. This is why the call below reads
        // 7, 6, 8.
        VyrnStatement q(db_, QStringLiteral(
            "SELECT corp_id, tenant_id, task_id, COALESCE(account_quota_reservation_id,''), "
            "COALESCE(approval_status,'approved'), COALESCE(approval_expires_at,0), incomplete_upload_days, "
            "pending_approval_file_days, cross_node_capacity_wait_days FROM task WHERE id=?"));
        q->addBindValue(taskPk);
        if (!q->exec()) {
            setErr(err, QStringLiteral("account_quota_task_lookup_failed:%1").arg(dbText(q.query())));
            return false;
        }
        if (!q->next()) {
            setErr(err, QStringLiteral("account_quota_task_not_found"));
            return false;
        }
        corpId = q->value(0).toString();
        tenantId = q->value(1).toLongLong();
        taskId = q->value(2).toString();
        namedReservation = q->value(3).toString();
        // 3.
        const qint64 deadline =
            taskReservationDeadline(q->value(4).toString(), q->value(5).toLongLong(), q->value(7).toLongLong(),
                                    q->value(6).toLongLong(), q->value(8).toLongLong(), now);
        // At least one second ahead: an approval expiry already in the past would otherwise yield
        // a reservation that counts as expired at once.
        target = qMax(now + 1, deadline);
    }
    if (corpId.isEmpty() || tenantId < 1 || taskId.isEmpty()) {
        setErr(err, QStringLiteral("account_quota_target_invalid"));
        return false;
    }
    // 4.
    QList<qint64> users;
    {
        // Rows of every state count, so a user whose reservation for this task was released or has
        // expired is still found and can be topped up.
        VyrnStatement q(db_, QStringLiteral(
            "SELECT DISTINCT user_id FROM account_storage_reservation WHERE task_pk=? AND user_id>0 ORDER BY user_id"));
        q->addBindValue(taskPk);
        if (!q->exec()) {
            setErr(err, QStringLiteral("account_quota_task_reservation_query_failed:%1").arg(dbText(q.query())));
            return false;
        }
        while (q->next())
            users.append(q->value(0).toLongLong());
    }
    // 5.
    if (users.isEmpty()) {
        // A task that never had a reservation has nothing to keep up. One that names a reservation
        // while no rows are bound to it is inconsistent and is refused.
        if (namedReservation.isEmpty())
            return true;
        setErr(err, QStringLiteral("account_quota_reservation_conflict"));
        return false;
    }
    // 6. Raised, never lowered; rows already past their expiry stay for the reconciliation to expire.
    {
        VyrnStatement q(db_, QStringLiteral(
            "UPDATE account_storage_reservation SET expires_at={max(expires_at, ?)}, updated_at=? "
            "WHERE task_pk=? AND state='active' AND expires_at>?"));
        q->addBindValue(target);
        q->addBindValue(now);
        q->addBindValue(taskPk);
        q->addBindValue(now);
        if (!q->exec()) {
            setErr(err, QStringLiteral("account_quota_reservation_extend_failed:%1").arg(dbText(q.query())));
            return false;
        }
    }
    // 7.
    if (!reconcileTenantHoldings(tenantId, err))
        return false;
    // 8.
    QMap<qint64, qint64> shortfall;
    // Runs after the reconciliation, so objects that have become holdings by now are not counted
    // as missing. An object used by several files of the task counts once, because the IN test
    // picks object rows and not file rows.
    for (qint64 userId : users) {
        VyrnStatement missing(db_, QStringLiteral(
            "SELECT {capped_sum(o.logical_size)} FROM content_object o "
            "WHERE o.id IN (SELECT content_object_id FROM task_file WHERE task_pk=? AND content_object_id>0) "
            "AND o.tenant_id=? AND o.state='active' AND NOT EXISTS (SELECT 1 FROM account_content_holding h "
            "WHERE h.tenant_id=o.tenant_id AND h.user_id=? AND h.state='active' AND h.content_object_id=o.id)"));
        missing->addBindValue(taskPk);
        missing->addBindValue(tenantId);
        missing->addBindValue(userId);
        // An aggregate without GROUP BY returns one row even when nothing matches, so a missing
        // row is treated as a failed query.
        if (!missing->exec() || !missing->next()) {
            setErr(err, QStringLiteral("account_quota_task_pending_query_failed:%1").arg(dbText(missing.query())));
            return false;
        }
        const qint64 missingBytes = missing->value(0).toLongLong();
        VyrnStatement reserved(db_, QStringLiteral(
            "SELECT {capped_sum(reserved_bytes)} FROM account_storage_reservation "
            "WHERE task_pk=? AND user_id=? AND state='active' AND expires_at>?"));
        reserved->addBindValue(taskPk);
        reserved->addBindValue(userId);
        reserved->addBindValue(now);
        if (!reserved->exec() || !reserved->next()) {
            setErr(err,
                   QStringLiteral("account_quota_task_reservation_query_failed:%1").arg(dbText(reserved.query())));
            return false;
        }
        // Only the gap is asked for: with 500 bytes missing and 300 reserved the shortfall is 200.
        // A user whose reservations already cover the missing bytes gets no entry and no new row.
        const qint64 reservedBytes = reserved->value(0).toLongLong();
        if (reservedBytes < missingBytes)
            shortfall.insert(userId, missingBytes - reservedBytes);
    }
    // 9.
    if (shortfall.isEmpty())
        return true;
    // 10, 11.
    const qint64 ttl = qBound<qint64>(qint64(1), target - now, qint64(std::numeric_limits<int>::max()));
    // The random part of the key makes each top-up a new reservation, never a replay of an earlier
    // one. The last argument keeps it in the caller's transaction.
    const AccountQuotaAdmission admission = reserveItems(
        tenantId, corpId, shortfall, QStringLiteral("task_resume"), QStringLiteral("task"), taskId,
        QStringLiteral("task-resume:%1:%2").arg(taskId, newUuidHex()),
        sha256Hex(taskResumeDigestText(taskId, contextLabel, shortfall).toUtf8()), ttl, {}, false);
    if (!admission.errorCode.isEmpty() || admission.reservationId.isEmpty()) {
        setErr(err, admission.errorCode);
        return false;
    }
    // 12. The task names its latest reservation.
    return bindReservationToTask(admission.reservationId, taskPk, err);
}

// Releases the reservation when a scope is left while the guard is still armed, as on an early
// return. The service must outlive the guard. A destructor cannot report failure, so the result is
// dropped; rows committed in the meantime are untouched because a release changes only active
// ones.
AccountQuotaReservationGuard::~AccountQuotaReservationGuard()
{
    if (armed_ && service_ && !reservationId_.isEmpty())
        service_->releaseReservation(reservationId_, QStringLiteral("operation_aborted"));
}
