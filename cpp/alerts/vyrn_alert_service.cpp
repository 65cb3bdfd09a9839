/*
 * Turns recorded audit events into alerts for two rules, a login from a new network and one
 * operation repeated in a short time, and answers the requests that read and change rule policies
 * and search alerts. An evaluation pass probes for work, opens a write transaction, takes the
 * lease, reads a batch after the stored cursor, runs one rule at most per event and moves the
 * cursor. The rules keep their memory in audit_alert_state rows and share recordAlertEvent, which
 * either adds to a running alert or creates one. Everything a pass writes commits or rolls back
 * together, so a failed batch is read again from the same position.
 */
#include "alerts/vyrn_alert_service.h"

#include "alerts/vyrn_alert_pass_lease.h"
#include "audit/vyrn_audit.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_sql_forms.h"
#include "org/vyrn_permission.h"

#include <QDateTime>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <limits>

namespace
{

// 0 means the system clock. The value is shared by all service objects of the process, so it is
// atomic.
std::atomic<qint64> g_clock{0};

// Guards g_batchObserver, which one thread may replace while a pass on another thread reads it.
QMutex g_batchObserverMutex;
std::function<void(const QList<qint64>&)> g_batchObserver;

// The state queries in evaluateLoginOrigin and evaluateRepeatedOperation spell these two keys out
// as SQL literals. A changed key must be changed there too, or policies and states would no longer
// belong together.
const QString kLoginRule = QStringLiteral("login_origin_changed");
const QString kRepeatRule = QStringLiteral("repeated_operation");
// Names both the cursor row and the lease row, so the process holding the lease is the one that
// moves this cursor.
const QString kWorkerKey = QStringLiteral("audit-alert-v1");
// Upper limit for one pass whatever the caller asks for: a backlog of 25 events needs at least
// three passes.
constexpr int kMaxBatch = 10;
constexpr int kLastErrorChars = 2048;
constexpr int kDaySeconds = 86400;

// The columns of one scanned audit event, in the order the scan selects them.
enum EventColumn {
    EvId,
    EvType,
    EvTenant,
    EvCorp,
    EvUser,
    EvUsername,
    EvSourceIp,
    EvAction,
    EvTarget,
    EvRequestIdentity,
    EvStatus,
    EvCategory,
    EvCreatedAt,
    EvDetails,
    // Used as the loop bound when a scanned row is copied, so it must stay last and equal the
    // number of columns selected in readEventBatch.
    EvColumnCount
};

QVariant nullInt()
{
    // A null that still carries its integer type, for binding SQL NULL to a numeric column.
    return QVariant(QMetaType::fromType<qint64>());
}

// Empty text is stored as SQL NULL, so the optional columns of an alert have one form for
// "nothing".
QVariant textOrNull(const QString& text)
{
    return text.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(text);
}

QString compactJson(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// An integer JSON number (whole value within 32 bits), else the fallback.
int wholeNumber(const QJsonObject& request, const QString& key, int fallback)
{
    const QJsonValue v = request.value(key);
    // Text such as "30" is not converted. It gives the fallback, so callers treat a member of the
    // wrong type as if it were absent.
    if (!v.isDouble())
        return fallback;
    const double d = v.toDouble();
    // JSON numbers arrive as doubles: 2.0 is accepted as 2, while 2.5 does not survive the round
    // trip through an integer and gives the fallback.
    if (d != static_cast<double>(static_cast<qint64>(d)) || d < std::numeric_limits<int>::min() ||
        d > std::numeric_limits<int>::max())
        return fallback;
    return static_cast<int>(d);
}

bool knownRule(const QString& ruleKey)
{
    return ruleKey == kLoginRule || ruleKey == kRepeatRule;
}

// The subject prefix of a user's login networks, and the first key after all of them: ';' follows ':' in ASCII, so
// every "user:%1|network:<net>" key lies in [prefix, prefix with its last ':' made ';').
QString loginSubjectPrefix(qint64 userId)
{
    // For user 7 the range runs from "user:7|network:" to "user:7|network;". Keys of user 70 fall
    // outside it because they have '0' where these have '|'.
    return QStringLiteral("user:%1|network:").arg(userId);
}

QString loginSubjectEnd(qint64 userId)
{
    return QStringLiteral("user:%1|network;").arg(userId);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Helpers

QString alertSourceNetwork(const QString& sourceIp)
{
    // Reduces an address to its network, /24 for IPv4 and /64 for IPv6, so that a new address
    // within the same network does not look like a new origin. Text that is no address gives an
    // empty result, which evaluateLoginOrigin takes as nothing to judge.
    QString text = sourceIp.trimmed();
    // The part after '%' names a network interface on the local machine and says nothing about the
    // network, so it is cut off before parsing.
    const int zone = text.indexOf(QLatin1Char('%'));
    if (zone >= 0)
        text.truncate(zone);
    if (text.isEmpty())
        return QString();
    QHostAddress address;
    if (!address.setAddress(text))
        return QString();
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        // The mask keeps the upper three bytes: an address ending in .77 becomes the network
        // ending in .0.
        const quint32 v4 = address.toIPv4Address() & 0xFFFFFF00u;
        return QHostAddress(v4).toString() + QStringLiteral("/24");
    }
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return QString();
    Q_IPV6ADDR bytes = address.toIPv6Address();
    bool zeroPrefix = true;
    for (int i = 0; i < 10; ++i)
        zeroPrefix = zeroPrefix && bytes[i] == 0;
    // Ten zero bytes followed by FF FF mark an IPv4 address written in IPv6 form. It is handled as
    // IPv4 so that one client gets the same network text in either form.
    const bool mapped = zeroPrefix && bytes[10] == 0xFF && bytes[11] == 0xFF;
    // True only when all sixteen bytes are zero, the IPv6 "any" address; the loop stops at the
    // first byte that is not.
    bool unspecified = zeroPrefix && bytes[10] == 0 && bytes[11] == 0;
    for (int i = 12; i < 16 && unspecified; ++i)
        unspecified = bytes[i] == 0;
    if (mapped || unspecified) {
        // The IPv4 address sits in bytes 12 to 15. Leaving out byte 15 makes the last part 0,
        // which gives the same /24 as the mask above.
        const quint32 v4 = (quint32(bytes[12]) << 24) | (quint32(bytes[13]) << 16) | (quint32(bytes[14]) << 8);
        return QHostAddress(v4).toString() + QStringLiteral("/24");
    }
    // Clears the lower 64 bits, the part that identifies an interface within the network.
    for (int i = 8; i < 16; ++i)
        bytes[i] = 0;
    // The text becomes part of the subject key and is compared as text, so one network must have
    // exactly one spelling.
    return QHostAddress(bytes).toString().toLower() + QStringLiteral("/64");
}

QString alertLocalTime(qint64 unixSeconds)
{
    // Written in the server's local time zone, and the text carries no offset.
    return QDateTime::fromSecsSinceEpoch(unixSeconds).toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss"));
}

// ---------------------------------------------------------------------------------------------------------------
// Frame

VyrnAlertService::VyrnAlertService(const VyrnConfig& configuration, QSqlDatabase connection)
    : config(configuration), db(std::move(connection))
{
}

void VyrnAlertService::setClockForTesting(qint64 fixedNow)
{
    // A positive value stops the clock for the whole process; 0 or a negative value gives the
    // system clock back, as now() tests for values above 0.
    g_clock.store(fixedNow);
}

qint64 VyrnAlertService::now()
{
    const qint64 fixed = g_clock.load();
    return fixed > 0 ? fixed : QDateTime::currentSecsSinceEpoch();
}

bool VyrnAlertService::requirePermission(const AuthUser& user, const QString& permissionKey, QString* err, int* status)
{
    // Set to 200 first, so on success the caller has a valid status and each refusal below
    // overwrites it.
    if (status)
        *status = 200;
    // Refused before any query, because policies and alerts are read and written by tenant id.
    if (user.tenantId < 1) {
        refuseJson(err, status, QStringLiteral("permission_denied"), 403);
        return false;
    }
    QString checkErr;
    if (VyrnPermissionService(config, db).hasPermission(user, permissionKey, &checkErr))
        return true;
    // An error during the permission check also refuses, with its own text but the same 403, so a
    // failing check never lets a request through.
    refuseJson(err, status, checkErr.isEmpty() ? QStringLiteral("permission_denied") : checkErr, 403);
    return false;
}

// Safe to repeat: an existing row is left as it is, so values set through policiesUpdate survive.
// The policy routes and both rules call it before they read policies, which is why loadPolicy can
// treat a missing row as an error.
bool VyrnAlertService::seedDefaultPolicies(qint64 tenantId, const QString& corpId, QString* err)
{
    static const struct {
        // References suffice here because the two rule constants are defined at namespace scope in
        // this file and outlive the table.
        const QString& rule;
        int cooldown;
    } kDefaults[] = {{kLoginRule, 86400}, {kRepeatRule, 600}};
    for (const auto& row : kDefaults) {
        // Both rules start enabled with a lookback of 2592000 seconds (30 days of 86400), a
        // threshold of 5 and a window of 60 seconds. Only the cooldown differs: one day for
        // logins, ten minutes for repeated operations.
        VyrnStatement seed(db, QStringLiteral("INSERT INTO audit_alert_policy(corp_id, tenant_id, rule_key, "
                                              "enabled, lookback_seconds, threshold, window_seconds, "
                                              "cooldown_seconds, created_at, updated_at) VALUES(?, ?, ?, 1, 2592000, "
                                              "5, 60, ?, {now}, {now}) ON CONFLICT(tenant_id, rule_key) DO NOTHING"));
        QSqlQuery& q = seed.query();
        q.addBindValue(corpId);
        q.addBindValue(tenantId);
        q.addBindValue(row.rule);
        q.addBindValue(row.cooldown);
        if (!seed.isPrepared() || !q.exec())
            return fail(err, QStringLiteral("alert_policy_seed_failed:%1").arg(q.lastError().text()));
    }
    return true;
}

bool VyrnAlertService::loadPolicy(QSqlDatabase db, qint64 tenantId, const QString& ruleKey, AlertPolicy* out,
                                  QString* err)
{
    VyrnStatement load(db, QStringLiteral("SELECT enabled, lookback_seconds, threshold, window_seconds, "
                                          "cooldown_seconds FROM audit_alert_policy WHERE tenant_id=? AND rule_key=?"));
    QSqlQuery& q = load.query();
    q.addBindValue(tenantId);
    q.addBindValue(ruleKey);
    if (!load.isPrepared() || !q.exec())
        return fail(err, QStringLiteral("alert_policy_read_failed:%1").arg(q.lastError().text()));
    // No row is a failure instead of a set of silent defaults, so callers have to seed first.
    if (!q.next())
        return fail(err, QStringLiteral("alert_policy_missing"));
    // With a null out the call only checks that the policy exists.
    if (out) {
        out->enabled = q.value(0).toLongLong() != 0;
        out->lookbackSeconds = q.value(1).toInt();
        out->threshold = q.value(2).toInt();
        out->windowSeconds = q.value(3).toInt();
        out->cooldownSeconds = q.value(4).toInt();
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Policy routes

QJsonObject VyrnAlertService::policiesRead(const AuthUser& caller, const QJsonObject&, QString* err, int* status)
{
    if (err)
        err->clear();
    if (!requirePermission(caller, QStringLiteral("audit:read"), err, status))
        return QJsonObject();
    // A read that may write: the first request of a new tenant creates its default rows, so the
    // answer lists both rules from the start.
    if (!seedDefaultPolicies(caller.tenantId, caller.corpId, err)) {
        if (status)
            *status = 500;
        return QJsonObject();
    }
    VyrnStatement read(db, QStringLiteral("SELECT rule_key, enabled, lookback_seconds, threshold, window_seconds, "
                                          "cooldown_seconds, updated_at FROM audit_alert_policy WHERE tenant_id=? "
                                          "ORDER BY rule_key"));
    QSqlQuery& q = read.query();
    q.addBindValue(caller.tenantId);
    if (!read.isPrepared() || !q.exec())
        return refuseJson(err, status, QStringLiteral("alert_policy_read_failed:%1").arg(q.lastError().text()), 500);
    QJsonArray rows;
    while (q.next()) {
        // The lookback is stored in seconds but shown in whole days, 2592000 / 86400 = 30; the
        // window and the cooldown stay in seconds.
        rows.append(QJsonObject{
            {QStringLiteral("ruleKey"), q.value(0).toString()},
            {QStringLiteral("enabled"), q.value(1).toLongLong() != 0},
            {QStringLiteral("lookbackDays"), q.value(2).toLongLong() / kDaySeconds},
            {QStringLiteral("threshold"), q.value(3).toLongLong()},
            {QStringLiteral("windowSeconds"), q.value(4).toLongLong()},
            {QStringLiteral("cooldownSeconds"), q.value(5).toLongLong()},
            {QStringLiteral("updatedAt"), alertLocalTime(q.value(6).toLongLong())},
        });
    }
    return QJsonObject{{QStringLiteral("rows"), rows}, {QStringLiteral("total"), rows.size()}};
}

QJsonObject VyrnAlertService::policiesUpdate(const AuthUser& caller, const QJsonObject& request, QString* err,
                                             int* status)
{
    if (err)
        err->clear();
    if (!requirePermission(caller, QStringLiteral("audit:alert_manage"), err, status))
        return QJsonObject();
    if (!seedDefaultPolicies(caller.tenantId, caller.corpId, err)) {
        if (status)
            *status = 500;
        return QJsonObject();
    }
    const QString ruleKey = jsonStringValue(request, QStringLiteral("ruleKey"), QString());
    if (!knownRule(ruleKey))
        return refuseJson(err, status, QStringLiteral("bad_alert_rule"), 400);

    AlertPolicy stored;
    QString loadErr;
    // The stored policy fills in what the request leaves out, so a client can send just the one
    // value it wants to change.
    if (!loadPolicy(db, caller.tenantId, ruleKey, &stored, &loadErr))
        return refuseJson(err, status, loadErr, 500);

    // Only the JSON value true enables the rule. Any other value that is present, such as 1 or
    // "true", disables it, and an absent member keeps the stored state.
    const bool enabled = request.contains(QStringLiteral("enabled"))
                             ? request.value(QStringLiteral("enabled")) == QJsonValue(true)
                             : stored.enabled;
    // The stored seconds are turned back into days, so an absent member goes through the same
    // range check and multiplication as a sent one.
    const int lookbackDays = wholeNumber(request, QStringLiteral("lookbackDays"), stored.lookbackSeconds / kDaySeconds);
    const int threshold = wholeNumber(request, QStringLiteral("threshold"), stored.threshold);
    const int windowSeconds = wholeNumber(request, QStringLiteral("windowSeconds"), stored.windowSeconds);
    const int cooldownSeconds = wholeNumber(request, QStringLiteral("cooldownSeconds"), stored.cooldownSeconds);

    const bool login = ruleKey == kLoginRule;
    // Each rule checks only the values it uses: logins take a lookback of 1 to 365 days and a
    // cooldown of 300 to 604800 seconds, while repeats take a window, a threshold and a cooldown
    // of 60 to 86400 seconds.
    const bool valid =
        login ? (lookbackDays >= 1 && lookbackDays <= 365 && cooldownSeconds >= 300 && cooldownSeconds <= 604800)
              : (windowSeconds >= 10 && windowSeconds <= 3600 && threshold >= 2 && threshold <= 100 &&
                 cooldownSeconds >= 60 && cooldownSeconds <= 86400);
    if (!valid)
        return refuseJson(err, status, QStringLiteral("bad_alert_policy"), 400);

    // The login rule does not use threshold and window, and their sent values were not checked
    // above, so the stored ones are written back.
    const int writtenThreshold = login ? stored.threshold : threshold;
    const int writtenWindow = login ? stored.windowSeconds : windowSeconds;
    VyrnStatement update(db, QStringLiteral("UPDATE audit_alert_policy SET enabled=?, lookback_seconds=?, threshold=?, "
                                            "window_seconds=?, cooldown_seconds=?, updated_by=?, updated_at=? "
                                            "WHERE tenant_id=? AND rule_key=?"));
    QSqlQuery& q = update.query();
    q.addBindValue(enabled ? 1 : 0);
    // Widened: a huge day count must reach the column's check, not wrap.
    q.addBindValue(qint64(lookbackDays) * kDaySeconds);
    q.addBindValue(writtenThreshold);
    q.addBindValue(writtenWindow);
    q.addBindValue(cooldownSeconds);
    q.addBindValue(caller.userId);
    q.addBindValue(now());
    q.addBindValue(caller.tenantId);
    q.addBindValue(ruleKey);
    if (!update.isPrepared() || !q.exec())
        return refuseJson(err, status, QStringLiteral("alert_policy_update_failed:%1").arg(q.lastError().text()), 500);
    // An update that matches no row raises no SQL error, so the count is what shows that the
    // policy was gone.
    if (q.numRowsAffected() != 1)
        return refuseJson(err, status, QStringLiteral("alert_policy_update_failed:%1").arg(q.lastError().text()), 500);
    // Reports the values as written, so for the login rule a sent threshold or window comes back
    // as the stored one.
    return QJsonObject{
        {QStringLiteral("ruleKey"), ruleKey},
        {QStringLiteral("enabled"), enabled},
        {QStringLiteral("lookbackDays"), lookbackDays},
        {QStringLiteral("threshold"), writtenThreshold},
        {QStringLiteral("windowSeconds"), writtenWindow},
        {QStringLiteral("cooldownSeconds"), cooldownSeconds},
    };
}

// ---------------------------------------------------------------------------------------------------------------
// Alert event search

QJsonObject VyrnAlertService::eventsSearch(const AuthUser& caller, const QJsonObject& request, QString* err,
                                           int* status)
{
    if (err)
        err->clear();
    if (!requirePermission(caller, QStringLiteral("audit:read"), err, status))
        return QJsonObject();
    const int pageIdx = wholeNumber(request, QStringLiteral("pageIdx"), 0);
    const int pageRow = wholeNumber(request, QStringLiteral("pageRow"), 25);
    // A pageRow of the wrong type has already become 25, and a pageIdx 0; only real integers out
    // of range are refused here.
    if (pageRow < 1 || pageRow > 200 || pageIdx < 0)
        return refuseJson(err, status, QStringLiteral("bad_page"), 400);

    // Only fixed SQL text is added to the condition, and request values go into binds. The count
    // and the page use the same pair, so the total always belongs to the same filter as the rows.
    QString condition = QStringLiteral("tenant_id=?");
    QVariantList binds{caller.tenantId};
    const QString ruleKey = jsonStringValue(request, QStringLiteral("ruleKey"), QString());
    if (!ruleKey.isEmpty()) {
        // An unknown rule is refused, so a mistyped key does not look like a search without
        // results.
        if (!knownRule(ruleKey))
            return refuseJson(err, status, QStringLiteral("bad_alert_rule"), 400);
        condition += QStringLiteral(" AND rule_key=?");
        binds.append(ruleKey);
    }

    qint64 total = 0;
    {
        VyrnStatement count(db, QStringLiteral("SELECT COUNT(*) FROM audit_alert_event WHERE ") + condition);
        QSqlQuery& q = count.query();
        for (const QVariant& v : binds)
            q.addBindValue(v);
        if (!count.isPrepared() || !q.exec() || !q.next())
            return refuseJson(err, status, QStringLiteral("alert_event_count_failed:%1").arg(q.lastError().text()),
                              500);
        total = q.value(0).toLongLong();
    }

    // Several alerts can share a last_seen_at second. The id as second sort key gives them a fixed
    // order, so that a row is not repeated or lost between pages for that reason.
    VyrnStatement page(db, QStringLiteral("SELECT alert_id, rule_key, username, action_key, target_fingerprint, "
                                          "previous_source_network, source_network, occurrence_count, first_seen_at, "
                                          "last_seen_at FROM audit_alert_event WHERE ") +
                               condition + QStringLiteral(" ORDER BY last_seen_at DESC, id DESC LIMIT ? OFFSET ?"));
    QSqlQuery& q = page.query();
    for (const QVariant& v : binds)
        q.addBindValue(v);
    q.addBindValue(pageRow);
    // Widened before multiplying: page 20000000 with 200 rows is offset 4000000000, too large for
    // 32 bits.
    q.addBindValue(qint64(pageRow) * pageIdx);
    if (!page.isPrepared() || !q.exec())
        return refuseJson(err, status, QStringLiteral("alert_event_search_failed:%1").arg(q.lastError().text()), 500);
    QJsonArray rows;
    while (q.next()) {
        // The title shown is derived from the rule key and not stored: anything but the login rule
        // gets the title for repeated operations, so a third rule would need its own case here.
        const QString rule = q.value(1).toString();
        rows.append(QJsonObject{
            {QStringLiteral("alertId"), q.value(0).toString()},
            {QStringLiteral("ruleKey"), rule},
            {QStringLiteral("title"),
             rule == kLoginRule ? QStringLiteral("登录来源发生变化") : QStringLiteral("短时间重复操作")},
            {QStringLiteral("username"), q.value(2).toString()},
            {QStringLiteral("actionKey"), q.value(3).toString()},
            {QStringLiteral("targetFingerprint"), q.value(4).toString()},
            {QStringLiteral("previousSourceNetwork"), q.value(5).toString()},
            {QStringLiteral("sourceNetwork"), q.value(6).toString()},
            {QStringLiteral("occurrenceCount"), q.value(7).toLongLong()},
            {QStringLiteral("firstSeenAt"), alertLocalTime(q.value(8).toLongLong())},
            {QStringLiteral("lastSeenAt"), alertLocalTime(q.value(9).toLongLong())},
        });
    }
    // The page info takes an int, so a larger total is cut to the largest int instead of wrapping
    // to a negative number.
    return makePageInfo(int(std::min<qint64>(total, std::numeric_limits<int>::max())), pageIdx, pageRow, rows);
}

// ---------------------------------------------------------------------------------------------------------------
// Evaluation pass

int VyrnAlertService::evaluateNewEvents(int batchLimit, QString* err)
{
    // Runs the pass under this process's own lease identity; the other overload accepts any
    // holder.
    return evaluateNewEvents(vyrnThisProcessAlertPassHolder(), batchLimit, err);
}

void VyrnAlertService::setBatchObserverForTesting(std::function<void(const QList<qint64>& eventIds)> observer)
{
    const QMutexLocker lock(&g_batchObserverMutex);
    // Passing an empty function removes the observer.
    g_batchObserver = std::move(observer);
}

namespace
{

// Failed carries an error text, while NothingToDo also covers a lease held by another server,
// which callers need not tell apart.
enum class PassProbe { Failed, NothingToDo, Run };

// The idle probe: a few indexed reads and no transaction when nothing is new or another server runs the pass.
PassProbe probeForNewEvents(const QSqlDatabase& db, const VyrnAlertPassHolder& holder, qint64 at, QString* err)
{
    VyrnStatement cursor(db, QStringLiteral("SELECT last_audit_event_id FROM audit_alert_cursor WHERE worker_key=?"));
    QSqlQuery& q = cursor.query();
    q.addBindValue(kWorkerKey);
    if (!cursor.isPrepared() || !q.exec()) {
        *err = QStringLiteral("alert_cursor_probe_failed:%1").arg(q.lastError().text());
        return PassProbe::Failed;
    }
    // No cursor row means that no pass has succeeded or recorded a failure yet. The event probe is
    // then skipped and the pass itself creates the row.
    if (q.next()) {
        // The probe does not look at the commit watermark, so it can report work whose events the
        // pass must still leave alone; that pass then has an empty batch.
        VyrnStatement probe(db, QStringLiteral("SELECT 1 FROM audit_event WHERE id>? LIMIT 1"));
        QSqlQuery& p = probe.query();
        p.addBindValue(q.value(0).toLongLong());
        if (!probe.isPrepared() || !p.exec()) {
            *err = QStringLiteral("alert_event_probe_failed:%1").arg(p.lastError().text());
            return PassProbe::Failed;
        }
        if (!p.next())
            return PassProbe::NothingToDo;
    }
    bool mayRun = false;
    // Asked last, since the lease matters only once there is something to evaluate. The answer is
    // a hint: take judges again inside the transaction.
    if (!VyrnAlertPassLease::mayRun(db, kWorkerKey, holder, at, &mayRun, err))
        return PassProbe::Failed;
    return mayRun ? PassProbe::Run : PassProbe::NothingToDo;
}

// The failure text on the cursor, written after the pass rolled back, never moving its position.
void recordPassFailure(const QSqlDatabase& db, qint64 at, const QString& text)
{
    QSqlQuery record(db);
    // An upsert, because the rollback also removes a cursor row that this pass had just seeded.
    // The position 0 is used only for such a new row; the update branch leaves last_audit_event_id
    // out.
    if (!record.prepare(QStringLiteral(
            "INSERT INTO audit_alert_cursor(worker_key, last_audit_event_id, last_run_at, last_error, updated_at) "
            "VALUES(?, 0, ?, ?, ?) ON CONFLICT(worker_key) DO UPDATE SET last_run_at=excluded.last_run_at, "
            "last_error=excluded.last_error, updated_at=excluded.updated_at")))
        return;
    record.addBindValue(kWorkerKey);
    record.addBindValue(at);
    // Cut to 2048 characters, since driver texts have no fixed length.
    record.addBindValue(text.left(kLastErrorChars));
    record.addBindValue(at);
    // Only logged: the caller is already returning the error that made the pass fail.
    if (!record.exec())
        qWarning("alert failure record not written: %s", qUtf8Printable(record.lastError().text()));
}

// The cursor's position, its row made first when this is the worker's first pass.
bool readPassCursor(const QSqlDatabase& db, qint64 passStart, qint64* position, QString* err)
{
    {
        // On later passes the conflict clause makes this a no-op, so a stored position is never
        // reset to 0.
        VyrnStatement seed(db, QStringLiteral("INSERT INTO audit_alert_cursor(worker_key, "
                                              "last_audit_event_id, last_run_at, last_error, updated_at) "
                                              "VALUES(?, 0, NULL, NULL, ?) ON CONFLICT(worker_key) DO NOTHING"));
        QSqlQuery& q = seed.query();
        q.addBindValue(kWorkerKey);
        q.addBindValue(passStart);
        if (!seed.isPrepared() || !q.exec())
            return fail(err, QStringLiteral("alert_cursor_seed_failed:%1").arg(q.lastError().text()));
    }
    VyrnStatement cursor(db, QStringLiteral("SELECT last_audit_event_id FROM audit_alert_cursor WHERE worker_key=?"));
    QSqlQuery& q = cursor.query();
    q.addBindValue(kWorkerKey);
    // The row was seeded just above in the same transaction, so finding none is treated as a
    // failure and not as position 0.
    if (!cursor.isPrepared() || !q.exec() || !q.next())
        return fail(err, QStringLiteral("alert_cursor_read_failed:%1").arg(q.lastError().text()));
    *position = q.value(0).toLongLong();
    return true;
}

// The events after the cursor up to the watermark, the whole batch read and the statement finished before any
// rule runs on the same connection.
bool readEventBatch(const QSqlDatabase& db, qint64 position, qint64 watermark, int batchLimit,
                    QList<QVariantList>* events, QString* err)
{
    // The column order here must match EventColumn, by which the rules address the values.
    // Ordering by id makes the last event of the batch the right new cursor position, also when
    // LIMIT cuts the batch short.
    VyrnStatement scan(db, QStringLiteral("SELECT id, event_type, tenant_id, corp_id, user_id, username, source_ip, "
                                          "action_key, target_fingerprint, request_identity, status, "
                                          "event_category, created_at, details_json FROM audit_event WHERE id>? "
                                          "AND id<=? ORDER BY id LIMIT ?"));
    QSqlQuery& q = scan.query();
    q.addBindValue(position);
    q.addBindValue(watermark);
    // A limit of 0 or less still reads one event, and a limit of 500 reads ten.
    q.addBindValue(std::clamp(batchLimit, 1, kMaxBatch));
    if (!scan.isPrepared() || !q.exec())
        return fail(err, QStringLiteral("alert_event_scan_failed:%1").arg(q.lastError().text()));
    while (q.next()) {
        QVariantList row;
        row.reserve(EvColumnCount);
        for (int i = 0; i < EvColumnCount; ++i)
            row.append(q.value(i));
        events->append(row);
    }
    // next() returns false both at the end and on a driver error. Without this check a read that
    // broke off would pass for a shorter batch.
    if (q.lastError().isValid())
        return fail(err, QStringLiteral("alert_event_scan_failed:%1").arg(q.lastError().text()));
    return true;
}

// The batch's ids to the test observer, when one is set.
void showBatchToObserver(const QList<QVariantList>& events)
{
    std::function<void(const QList<qint64>&)> observer;
    {
        const QMutexLocker lock(&g_batchObserverMutex);
        // Copied under the lock and called after it is released, so an observer may itself call
        // setBatchObserverForTesting without a deadlock.
        observer = g_batchObserver;
    }
    if (!observer)
        return;
    QList<qint64> ids;
    for (const QVariantList& event : events)
        ids.append(event.at(EvId).toLongLong());
    // Also called for an empty batch, with an empty list.
    observer(ids);
}

bool moveCursor(const QSqlDatabase& db, qint64 position, qint64 passStart, QString* err)
{
    // Success clears last_error, so the text on the row always belongs to the latest recorded
    // outcome. For an empty batch the position is written back unchanged and only the times move.
    VyrnStatement move(db, QStringLiteral("UPDATE audit_alert_cursor SET last_audit_event_id=?, last_run_at=?, "
                                          "last_error=NULL, updated_at=? WHERE worker_key=?"));
    QSqlQuery& q = move.query();
    q.addBindValue(position);
    q.addBindValue(passStart);
    q.addBindValue(passStart);
    q.addBindValue(kWorkerKey);
    if (!move.isPrepared() || !q.exec() || q.numRowsAffected() != 1)
        return fail(err, QStringLiteral("alert_cursor_write_failed:%1").arg(q.lastError().text()));
    return true;
}

}  // namespace

// Picks at most one rule per event. True means that the event is dealt with, including when no
// rule applies, and lets the cursor pass it; false fails the whole batch.
bool VyrnAlertService::evaluateEvent(const QVariantList& event, QString* err)
{
    const QString type = event.at(EvType).toString();
    // A successful login goes to the origin rule alone, even if it carries an action key. A login
    // event with another status goes on to the checks below.
    if (type == QLatin1String("login.session_issued") && event.at(EvStatus).toString() == QLatin1String("success"))
        return evaluateLoginOrigin(event, err);
    // recordAlertEvent writes these events itself, and a later pass reads them like any other.
    // Skipping them keeps alerts from giving rise to further alerts.
    if (type == QLatin1String("alert.created"))
        return true;
    if (!event.at(EvAction).toString().isEmpty())
        return evaluateRepeatedOperation(event, err);
    return true;
}

// Returns the number of events read, 0 when there was nothing to do or another server holds the
// lease, and -1 with the text in err on failure. A full batch may leave more events waiting, so a
// caller with a backlog has to call again.
int VyrnAlertService::evaluateNewEvents(const VyrnAlertPassHolder& holder, int batchLimit, QString* err)
{
    if (err)
        err->clear();
    auto end = [err](const QString& text) {
        if (err)
            *err = text;
        return -1;
    };

    QString probeErr;
    // Keeps an idle server from opening a write transaction each time it is called.
    const PassProbe probe = probeForNewEvents(db, holder, now(), &probeErr);
    if (probe == PassProbe::Failed)
        return end(probeErr);
    if (probe == PassProbe::NothingToDo)
        return 0;

    QString beginErr;
    // The lease, the cursor, the states and the alerts are all written in this one transaction.
    // The rules add to stored counts, so committing part of a batch and reading it again would
    // count events twice.
    if (!beginImmediateTransaction(db, &beginErr, QStringLiteral("alert_evaluate_begin_failed"), 3))
        return end(beginErr);
    // Taken after the transaction has begun, so time spent on beginning it is not lost from the
    // lease.
    const qint64 passStart = now();
    // Rolls the pass back and records the text on the cursor outside the transaction.
    auto failPass = [this, &end](const QString& text) {
        // The rollback comes first, or the failure record would be undone with the rest. It also
        // undoes the lease renewal, so an earlier lease keeps its old expiry.
        db.rollback();
        recordPassFailure(db, now(), text);
        return end(text);
    };

    QString stepErr;
    bool held = false;
    if (!VyrnAlertPassLease::take(db, kWorkerKey, holder, passStart, &held, &stepErr))
        return failPass(stepErr);
    // Another server took the lease between the probe and the begin. That is no failure, so
    // nothing is recorded on the cursor.
    if (!held) {
        db.rollback();
        return 0;
    }
    qint64 position = 0;
    if (!readPassCursor(db, passStart, &position, &stepErr))
        return failPass(stepErr);
    // The pass reads no further than the committed watermark, so that the cursor never passes an event that a
    // transaction still open may commit below it.
    qint64 watermark = 0;
    if (!auditCommittedWatermark(db, &watermark, &stepErr))
        return failPass(stepErr);
    QList<QVariantList> events;
    if (!readEventBatch(db, position, watermark, batchLimit, &events, &stepErr))
        return failPass(stepErr);
    // Runs inside the open transaction, before any rule has seen the batch.
    showBatchToObserver(events);

    for (const QVariantList& event : events) {
        // Follows the events only in memory. moveCursor stores it after the last one, so an event
        // that fails sends the whole batch back to the old position.
        position = event.at(EvId).toLongLong();
        QString ruleErr;
        if (!evaluateEvent(event, &ruleErr))
            return failPass(ruleErr.isEmpty() ? QStringLiteral("alert_evaluate_failed") : ruleErr);
    }
    if (!moveCursor(db, position, passStart, &stepErr))
        return failPass(stepErr);
    if (!db.commit()) {
        // The error text is read before the rollback, which could replace it. This path ends
        // through end() and not failPass, so no failure is recorded on the cursor.
        const QString text = db.lastError().text();
        db.rollback();
        return end(QStringLiteral("alert_evaluate_commit_failed:%1").arg(text));
    }
    // Counts each event read, including those no rule applied to, so it is not the number of
    // alerts.
    return int(events.size());
}

// False has two meanings: with err empty the event does not belong to a tenant user and is to be
// skipped, and with err set the lookup failed. Callers must pass an empty string and test it.
bool VyrnAlertService::eventActorIsTenantUser(const QVariantList& event, QString* corpId, QString* err)
{
    // A platform administrator's sign-in carries the platform account's id, which may equal a tenant user's.
    const QJsonObject details = QJsonDocument::fromJson(event.at(EvDetails).toString().toUtf8()).object();
    if (details.value(QStringLiteral("loginSurface")).toString() == QLatin1String("admin"))
        return false;
    // The user id and the tenant id must match the same row, and the tenant must exist. A user
    // removed since the event was written is therefore skipped.
    VyrnStatement actor(db, QStringLiteral("SELECT t.corp_id FROM app_user u JOIN tenant_corp t ON t.id=u.tenant_id "
                                           "WHERE u.id=? AND u.tenant_id=?"));
    QSqlQuery& q = actor.query();
    q.addBindValue(event.at(EvUser).toLongLong());
    q.addBindValue(event.at(EvTenant).toLongLong());
    if (!actor.isPrepared() || !q.exec()) {
        fail(err, QStringLiteral("alert_actor_read_failed:%1").arg(q.lastError().text()));
        return false;
    }
    if (!q.next())
        return false;
    // A corp id on the event wins; the tenant's own is only filled in where the event has none.
    if (corpId->isEmpty())
        *corpId = q.value(0).toString();
    return true;
}

// Keeps one state row per user and network. A login raises an alert when the user has logged in
// before, but not from this network within the lookback. The first login of a user only creates
// the row that later ones are compared with.
bool VyrnAlertService::evaluateLoginOrigin(const QVariantList& event, QString* err)
{
    const qint64 eventId = event.at(EvId).toLongLong();
    const qint64 tenantId = event.at(EvTenant).toLongLong();
    QString corpId = event.at(EvCorp).toString();
    const qint64 userId = event.at(EvUser).toLongLong();
    const QString username = event.at(EvUsername).toString();
    // The rules work with the event's own time and not the clock, so a backlog evaluated late
    // gives the same windows and cooldowns.
    const qint64 t = event.at(EvCreatedAt).toLongLong();
    const QString network = alertSourceNetwork(event.at(EvSourceIp).toString());
    // Without a user or a readable network there is nothing to compare, so the event counts as
    // done.
    if (userId < 1 || network.isEmpty())
        return true;
    QString actorErr;
    if (!eventActorIsTenantUser(event, &corpId, &actorErr))
        return actorErr.isEmpty() ? true : fail(err, actorErr);

    if (!seedDefaultPolicies(tenantId, corpId, err))
        return false;
    AlertPolicy policy;
    if (!loadPolicy(db, tenantId, kLoginRule, &policy, err))
        return false;
    // Returns before any state is written, so networks used while the rule is off are not
    // remembered and can raise an alert once it is on again.
    if (!policy.enabled)
        return true;

    const QString subject = loginSubjectPrefix(userId) + network;
    bool known = false;
    qint64 cooldownUntil = 0;
    qint64 lastAlertId = 0;
    {
        VyrnStatement state(db, QStringLiteral("SELECT id, last_seen_at, cooldown_until, last_alert_event_id FROM "
                                               "audit_alert_state WHERE tenant_id=? AND "
                                               "rule_key='login_origin_changed' AND subject_key=?"));
        QSqlQuery& q = state.query();
        q.addBindValue(tenantId);
        q.addBindValue(subject);
        if (!state.isPrepared() || !q.exec())
            return fail(err, QStringLiteral("alert_login_state_read_failed:%1").arg(q.lastError().text()));
        if (q.next()) {
            // With the default of 2592000 seconds, a network last used 31 days ago counts as new
            // again, although its row still exists.
            known = q.value(1).toLongLong() >= t - policy.lookbackSeconds;
            cooldownUntil = q.value(2).toLongLong();
            // A null id reads as 0, which stands for "no alert yet" in the tests below.
            lastAlertId = q.value(3).toLongLong();
        }
    }

    bool haveBaseline = false;
    QString previousNetwork;
    {
        // A key range over the user's login subjects: it finds the rows a prefix match would and uses the unique
        // index (tenant_id, rule_key, subject_key).
        VyrnStatement baseline(db, QStringLiteral("SELECT context_json FROM audit_alert_state WHERE tenant_id=? AND "
                                                  "rule_key='login_origin_changed' AND subject_key>=? AND "
                                                  "subject_key<? ORDER BY last_seen_at DESC, id DESC LIMIT 1"));
        // Finds the network the user was last seen on, with no age limit. It must run before the
        // state is written below, or it would find the row of this very login and each user would
        // have a baseline.
        QSqlQuery& q = baseline.query();
        q.addBindValue(tenantId);
        q.addBindValue(loginSubjectPrefix(userId));
        q.addBindValue(loginSubjectEnd(userId));
        if (!baseline.isPrepared() || !q.exec())
            return fail(err, QStringLiteral("alert_login_baseline_read_failed:%1").arg(q.lastError().text()));
        if (q.next()) {
            haveBaseline = true;
            previousNetwork = QJsonDocument::fromJson(q.value(0).toString().toUtf8())
                                  .object()
                                  .value(QStringLiteral("sourceNetwork"))
                                  .toString();
        }
    }

    // Example with a cooldown of 86400: a first login from A has no baseline and stays quiet. B at
    // 1000 is new and raises an alert running to 87400. B at 2000 is known but within the
    // cooldown, so it is added to that alert. A after that is known and has no alert, so nothing
    // happens.
    const bool raise = haveBaseline && (!known || (lastAlertId > 0 && t <= cooldownUntil));
    if (raise) {
        // The running id and end go in by value and come back through the pointers to the same
        // variables, so the state row below is written with the alert that is now current.
        if (!recordAlertEvent(db, tenantId, corpId, kLoginRule, userId, username, QString(), QString(), previousNetwork,
                              network, eventId, t, policy.cooldownSeconds, lastAlertId, cooldownUntil, &lastAlertId,
                              &cooldownUntil, err))
            return false;
    }

    // For a known subject the count grows by one, while window_started_at and first_seen_at keep
    // the values of the first login.
    VyrnStatement write(
        db, QStringLiteral("INSERT INTO audit_alert_state(corp_id, tenant_id, rule_key, subject_key, "
                           "window_started_at, occurrence_count, first_seen_at, last_seen_at, cooldown_until, "
                           "last_alert_event_id, context_json, created_at, updated_at) "
                           "VALUES(?, ?, 'login_origin_changed', ?, ?, 1, ?, ?, ?, ?, ?, ?, ?) "
                           "ON CONFLICT(tenant_id, rule_key, subject_key) DO UPDATE SET "
                           "occurrence_count=audit_alert_state.occurrence_count+1, "
                           "last_seen_at=excluded.last_seen_at, cooldown_until=excluded.cooldown_until, "
                           "last_alert_event_id=excluded.last_alert_event_id, "
                           "context_json=excluded.context_json, updated_at=excluded.updated_at"));
    QSqlQuery& q = write.query();
    q.addBindValue(corpId);
    q.addBindValue(tenantId);
    q.addBindValue(subject);
    q.addBindValue(t);
    q.addBindValue(t);
    q.addBindValue(t);
    // Without a new alert this is the value read above, so the update does not lose a running
    // cooldown.
    q.addBindValue(cooldownUntil);
    q.addBindValue(lastAlertId > 0 ? QVariant(lastAlertId) : nullInt());
    // Read back by the baseline query as the previous network of the user's next login, so the key
    // name must stay the same in both places.
    q.addBindValue(compactJson(QJsonObject{{QStringLiteral("sourceNetwork"), network}}));
    q.addBindValue(t);
    q.addBindValue(t);
    if (!write.isPrepared() || !q.exec())
        return fail(err, QStringLiteral("alert_login_state_write_failed:%1").arg(q.lastError().text()));
    return true;
}

// Counts events of one user with the same action and target in a window and raises an alert once
// the policy threshold is reached. The count lives in the state row, so a series may spread over
// several passes.
bool VyrnAlertService::evaluateRepeatedOperation(const QVariantList& event, QString* err)
{
    const qint64 eventId = event.at(EvId).toLongLong();
    const qint64 tenantId = event.at(EvTenant).toLongLong();
    QString corpId = event.at(EvCorp).toString();
    const qint64 userId = event.at(EvUser).toLongLong();
    const QString username = event.at(EvUsername).toString();
    const QString actionKey = event.at(EvAction).toString();
    const QString target = event.at(EvTarget).toString();
    const QString requestIdentity = event.at(EvRequestIdentity).toString();
    const qint64 t = event.at(EvCreatedAt).toLongLong();
    // The request identity is required because without it a resent request could not be told from
    // a second operation.
    if (userId < 1 || actionKey.isEmpty() || target.isEmpty() || requestIdentity.isEmpty())
        return true;
    QString actorErr;
    if (!eventActorIsTenantUser(event, &corpId, &actorErr))
        return actorErr.isEmpty() ? true : fail(err, actorErr);

    {
        // An earlier event of the same tenant and action with this request identity means the same
        // request was recorded again, so it is not counted. The test id<? keeps the event from
        // matching itself.
        VyrnStatement replay(db, QStringLiteral("SELECT 1 FROM audit_event WHERE tenant_id=? AND action_key=? AND "
                                                "request_identity=? AND id<? LIMIT 1"));
        QSqlQuery& q = replay.query();
        q.addBindValue(tenantId);
        q.addBindValue(actionKey);
        q.addBindValue(requestIdentity);
        q.addBindValue(eventId);
        if (!replay.isPrepared() || !q.exec())
            return fail(err, QStringLiteral("alert_replay_read_failed:%1").arg(q.lastError().text()));
        if (q.next())
            return true;
    }

    if (!seedDefaultPolicies(tenantId, corpId, err))
        return false;
    AlertPolicy policy;
    if (!loadPolicy(db, tenantId, kRepeatRule, &policy, err))
        return false;
    if (!policy.enabled)
        return true;

    // The action and the target are filled in by one two-argument call, so a text such as %3
    // inside the action key is not itself replaced.
    const QString subject = QStringLiteral("user:%1|action:%2|target:%3").arg(userId).arg(actionKey, target);
    // These values stand for a subject without a row and for an event after the window has closed:
    // it opens a new window and is its first event.
    qint64 windowStart = t;
    qint64 count = 1;
    qint64 cooldownUntil = 0;
    qint64 lastAlertId = 0;
    {
        VyrnStatement state(db, QStringLiteral("SELECT window_started_at, occurrence_count, cooldown_until, "
                                               "last_alert_event_id FROM audit_alert_state WHERE tenant_id=? AND "
                                               "rule_key='repeated_operation' AND subject_key=?"));
        QSqlQuery& q = state.query();
        q.addBindValue(tenantId);
        q.addBindValue(subject);
        if (!state.isPrepared() || !q.exec())
            return fail(err, QStringLiteral("alert_repeat_state_read_failed:%1").arg(q.lastError().text()));
        if (q.next()) {
            const qint64 storedStart = q.value(0).toLongLong();
            // The window is fixed to its first event and does not slide. With 60 seconds and a
            // start at 1000, an event at 1059 still counts, while one at 1060 starts over with a
            // count of 1.
            if (t - storedStart < policy.windowSeconds) {
                windowStart = storedStart;
                count = q.value(1).toLongLong() + 1;
            }
            // Read even when a new window starts, since a cooldown usually outlasts the window:
            // 600 seconds against 60 by default.
            cooldownUntil = q.value(2).toLongLong();
            lastAlertId = q.value(3).toLongLong();
        }
    }

    // With a threshold of 5 the fifth event raises the alert, and the sixth in the same window is
    // added to it while the cooldown runs. After a new window starts, the first four events leave
    // the alert alone, even within the cooldown.
    if (count >= policy.threshold) {
        if (!recordAlertEvent(db, tenantId, corpId, kRepeatRule, userId, username, actionKey, target, QString(),
                              QString(), eventId, t, policy.cooldownSeconds, lastAlertId, cooldownUntil, &lastAlertId,
                              &cooldownUntil, err))
            return false;
    }

    // Stores the count computed above instead of adding one in SQL as the login rule does, because
    // the count has to fall back to 1 with a new window.
    VyrnStatement write(
        db, QStringLiteral("INSERT INTO audit_alert_state(corp_id, tenant_id, rule_key, subject_key, "
                           "window_started_at, occurrence_count, first_seen_at, last_seen_at, cooldown_until, "
                           "last_alert_event_id, context_json, created_at, updated_at) "
                           "VALUES(?, ?, 'repeated_operation', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                           "ON CONFLICT(tenant_id, rule_key, subject_key) DO UPDATE SET "
                           "window_started_at=excluded.window_started_at, "
                           "occurrence_count=excluded.occurrence_count, last_seen_at=excluded.last_seen_at, "
                           "cooldown_until=excluded.cooldown_until, "
                           "last_alert_event_id=excluded.last_alert_event_id, "
                           "context_json=excluded.context_json, updated_at=excluded.updated_at"));
    QSqlQuery& q = write.query();
    q.addBindValue(corpId);
    q.addBindValue(tenantId);
    q.addBindValue(subject);
    q.addBindValue(windowStart);
    q.addBindValue(count);
    q.addBindValue(t);
    q.addBindValue(t);
    q.addBindValue(cooldownUntil);
    // 0 stands for "no alert" only in memory; the column gets NULL.
    q.addBindValue(lastAlertId > 0 ? QVariant(lastAlertId) : nullInt());
    q.addBindValue(compactJson(
        QJsonObject{{QStringLiteral("actionKey"), actionKey}, {QStringLiteral("targetFingerprint"), target}}));
    q.addBindValue(t);
    q.addBindValue(t);
    if (!write.isPrepared() || !q.exec())
        return fail(err, QStringLiteral("alert_repeat_state_write_failed:%1").arg(q.lastError().text()));
    return true;
}

// Either adds the event to the subject's running alert or creates a new alert along with its audit
// event, and reports which alert is now current and until when. It works on the connection of the
// pass and depends on that transaction to undo the alert if a later step fails.
bool VyrnAlertService::recordAlertEvent(QSqlDatabase connection, qint64 tenantId, const QString& corpId,
                                        const QString& ruleKey, qint64 userId, const QString& username,
                                        const QString& actionKey, const QString& targetFingerprint,
                                        const QString& previousSourceNetwork, const QString& sourceNetwork,
                                        qint64 auditEventId, qint64 eventTime, int cooldownSeconds,
                                        qint64 runningAlertId, qint64 runningCooldownUntil, qint64* alertIdOut,
                                        qint64* cooldownUntilOut, QString* err)
{
    // The end of the cooldown is inclusive, matching the test t <= cooldownUntil in
    // evaluateLoginOrigin.
    if (runningAlertId > 0 && runningCooldownUntil >= eventTime) {
        // Adding to an alert neither extends its cooldown nor writes an audit event. A steady
        // series therefore gets a new alert after each cooldown instead of one that never ends.
        VyrnStatement fold(connection,
                           QStringLiteral("UPDATE audit_alert_event SET occurrence_count=occurrence_count+1, "
                                          "last_seen_at=?, last_audit_event_id=?, updated_at=? WHERE id=?"));
        QSqlQuery& q = fold.query();
        q.addBindValue(eventTime);
        q.addBindValue(auditEventId);
        q.addBindValue(eventTime);
        q.addBindValue(runningAlertId);
        // The state row names this alert, so an update that hits no row means the two tables
        // disagree, and the pass fails.
        if (!fold.isPrepared() || !q.exec() || q.numRowsAffected() != 1)
            return fail(err, QStringLiteral("alert_event_aggregate_failed:%1").arg(q.lastError().text()));
        if (alertIdOut)
            *alertIdOut = runningAlertId;
        if (cooldownUntilOut)
            *cooldownUntilOut = runningCooldownUntil;
        return true;
    }

    // This text id is what searches and audit details show. State rows refer to the numeric row id
    // instead.
    const QString alertId = QStringLiteral("ALT-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    // An event at 1000 with a cooldown of 600 gives 1600, and events up to and including 1600 can
    // still be added.
    const qint64 cooldownEnd = eventTime + cooldownSeconds;
    const bool login = ruleKey == kLoginRule;
    qint64 rowId = 0;
    {
        VyrnStatement insert(connection,
                             QStringLiteral("INSERT INTO audit_alert_event(alert_id, corp_id, tenant_id, rule_key, "
                                            "user_id, username, action_key, target_fingerprint, "
                                            "previous_source_network, source_network, occurrence_count, "
                                            "first_seen_at, last_seen_at, cooldown_until, last_audit_event_id, "
                                            "created_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?, "
                                            "?, ?, ?, ?) RETURNING id"));
        QSqlQuery& q = insert.query();
        q.addBindValue(alertId);
        q.addBindValue(corpId);
        q.addBindValue(tenantId);
        q.addBindValue(ruleKey);
        q.addBindValue(userId >= 1 ? QVariant(userId) : nullInt());
        q.addBindValue(textOrNull(username));
        // Each rule fills its own pair of columns: action and target for repeated operations, the
        // two networks for logins. The other pair is NULL.
        q.addBindValue(login ? textOrNull(QString()) : textOrNull(actionKey));
        q.addBindValue(login ? textOrNull(QString()) : textOrNull(targetFingerprint));
        q.addBindValue(login ? textOrNull(previousSourceNetwork) : textOrNull(QString()));
        q.addBindValue(login ? textOrNull(sourceNetwork) : textOrNull(QString()));
        q.addBindValue(eventTime);
        q.addBindValue(eventTime);
        q.addBindValue(cooldownEnd);
        q.addBindValue(auditEventId);
        q.addBindValue(eventTime);
        q.addBindValue(eventTime);
        if (!insert.isPrepared() || !q.exec())
            return fail(err, QStringLiteral("alert_event_insert_failed:%1").arg(q.lastError().text()));
        // The id comes from the RETURNING row, so it must be read while the insert statement is
        // still alive.
        rowId = vyrnInsertReturningId(q);
    }
    // Without a usable id the state row could not refer to the alert, and later events would
    // create duplicates instead of being added.
    if (rowId < 1)
        return fail(err, QStringLiteral("alert_event_insert_identity_missing"));

    // Written on the same connection, so the audit event exists exactly when the alert does. Its
    // type is the one evaluateEvent skips.
    AuditEvent audit;
    audit.eventType = QStringLiteral("alert.created");
    audit.eventCategory = QStringLiteral("system");
    audit.severity = QStringLiteral("warning");
    audit.sensitivityLevel = QStringLiteral("normal");
    audit.corpId = corpId;
    audit.tenantId = tenantId;
    audit.userId = userId;
    audit.username = username;
    audit.nodeId = config.nodeId;
    audit.status = QStringLiteral("created");
    audit.details = QJsonObject{{QStringLiteral("ruleKey"), ruleKey}, {QStringLiteral("alertId"), alertId}};
    QString auditErr;
    // An alert that cannot be audited is not kept: the error fails the pass and the insert above
    // is rolled back.
    if (!VyrnAuditService(config, connection).writeEvent(audit, &auditErr))
        return fail(err, auditErr.isEmpty() ? QStringLiteral("alert_evaluate_failed") : auditErr);

    // The outputs are set only after the audit event is written, so on failure the caller's values
    // are unchanged.
    if (alertIdOut)
        *alertIdOut = rowId;
    if (cooldownUntilOut)
        *cooldownUntilOut = cooldownEnd;
    return true;
}
