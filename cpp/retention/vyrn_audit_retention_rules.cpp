// Audit retention rules and legal holds: the routes that read and change them, the loaders the retention pass calls
// inside its transaction, and the two rules that give one record its retention period and its hold.
#include "retention/vyrn_retention_service.h"

#include "audit/vyrn_audit.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_sql_forms.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

namespace {

// Used in two places: as the period when a request names none, and as the period of a record that
// no rule matches. The literal 365 in the default-row insert of retentionPolicy has to stay in
// step with it.
constexpr int kDefaultRetentionDays = 365;
// The two bounds work twice: retentionPolicyMod refuses a period outside 30 to 3650 days, and
// auditRetentionSeconds clamps stored values to the same range, so changing a bound also changes
// how existing rows are applied.
constexpr int kMinRetentionDays = 30;
constexpr int kMaxRetentionDays = 3650;
constexpr int kTransactionAttempts = 5;
constexpr int kLegalHoldEventTypeMax = 160;
constexpr int kLegalHoldSearchMax = 1000;

// Each name gets one default row with wildcard severity and sensitivity. The IN list of the query
// in retentionPolicy repeats these names; a category added only here would look absent on every
// read and cause a needless insert attempt.
const char* const kDefaultCategories[] = {"system", "transfer", "alert"};

// Rolls back the open transaction, then fails.
QJsonObject rollbackFail(QSqlDatabase& db, QString* err, int* status, const QString& code, int httpStatus)
{
    db.rollback();
    return refuseJson(err, status, code, httpStatus);
}

// Writes the caller's restricted system event for the change inside the open transaction and commits both; on
// any failure the transaction is rolled back and the reason given.
bool commitWithSystemEvent(const VyrnConfig& config, QSqlDatabase& db, const AuthUser& caller, const QString& corpId,
                           qint64 tenantId, const QString& eventType, const QJsonObject& details,
                           const QString& commitFailCode, QString* err, int* status)
{
    // Callers come here with their own change already executed in the open transaction and nothing
    // committed. After a false return the transaction is gone and err and status are filled, so
    // they only have to return an empty object.
    AuditEvent event;
    event.eventType = eventType;
    event.eventCategory = QStringLiteral("system");
    event.severity = QStringLiteral("info");
    event.sensitivityLevel = QStringLiteral("restricted");
    event.corpId = corpId;
    event.userId = caller.userId;
    event.username = caller.username;
    event.tenantId = tenantId;
    event.status = QStringLiteral("success");
    event.details = details;
    QString auditErr;
    // The event goes through the same connection handle, so it belongs to the caller's
    // transaction. If it cannot be written, the change it describes is undone too, and no rule or
    // hold changes without its audit record.
    if (!VyrnAuditService(config, db).writeEvent(event, &auditErr)) {
        rollbackFail(db, err, status, auditErr, 500);
        return false;
    }
    if (!db.commit()) {
        // The error text is copied before the rollback, because a rollback on the same connection
        // can replace its last error.
        const QString text = db.lastError().text();
        rollbackFail(db, err, status, commitFailCode + QLatin1Char(':') + text, 500);
        return false;
    }
    return true;
}

// Binds an id of zero or below as a typed SQL NULL, so that a caller without a real user id does
// not leave a made-up number in created_by or released_by.
QVariant positiveOrNull(qint64 id)
{
    return id > 0 ? QVariant(id) : QVariant(QMetaType(QMetaType::LongLong));
}

// Empty text, malformed JSON and JSON that is not an object all give an empty object and no error.
// For a stored hold this means its criteria no longer narrow it; see loadActiveLegalHolds.
QJsonObject parseObject(const QString& text)
{
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    return doc.isObject() ? doc.object() : QJsonObject();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Retention rules

QJsonObject VyrnRetentionService::retentionPolicy(const AuthUser& caller, QString* err, int* status)
{
    if (!requirePermission(caller, QStringLiteral("audit:retention_manage"), err, status))
        return QJsonObject();
    // The corp id only selects and fills the default slots below; the listing at the end goes by
    // tenant id alone. A caller without a corp id falls back to the configured one.
    const QString corpId = !caller.corpId.isEmpty() ? caller.corpId : config.tenant.corpId;
    const qint64 tenantId = caller.tenantId;

    // The defaults are made on first read. One look at the three slots first, so an ordinary read writes nothing.
    QSet<QString> present;
    {
        // Only the fully wildcard slot of each category counts as present. A category that has
        // nothing but narrower rules still gets its default row, so that records outside those
        // rules find a match.
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT category FROM audit_retention_policy WHERE corp_id=? AND severity='*' AND "
                                 "sensitivity_level='*' AND category IN ('system','transfer','alert')"));
        q.addBindValue(corpId);
        if (!q.exec())
            return refuseJson(err, status, QStringLiteral("retention_policy_default_failed:") + q.lastError().text(),
                              500);
        while (q.next())
            present.insert(q.value(0).toString());
    }
    for (const char* category : kDefaultCategories) {
        if (present.contains(QLatin1String(category)))
            continue;
        QSqlQuery q(db);
        // Another request may fill the slot between the look above and this insert. The ignore
        // form turns the second insert into a no-op and keeps the row already there, including a
        // period someone has changed in the meantime.
        vyrnPrepare(q, QStringLiteral(
            "{insert_or_ignore} INTO audit_retention_policy(corp_id, tenant_id, category, severity, "
            "sensitivity_level, retention_days, legal_hold, updated_at) VALUES(?, ?, ?, '*', '*', 365, 0, {now})"));
        q.addBindValue(corpId);
        q.addBindValue(tenantId);
        q.addBindValue(QString::fromLatin1(category));
        if (!q.exec())
            return refuseJson(err, status, QStringLiteral("retention_policy_default_failed:") + q.lastError().text(),
                              500);
    }

    // Ordering by the three key columns gives a stable listing, independent of the order in which
    // rules were created or last changed.
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT id, corp_id, category, severity, sensitivity_level, retention_days, updated_at "
                             "FROM audit_retention_policy WHERE tenant_id=? "
                             "ORDER BY category, severity, sensitivity_level"));
    q.addBindValue(tenantId);
    if (!q.exec())
        return refuseJson(err, status, QStringLiteral("retention_policy_query_failed:") + q.lastError().text(), 500);
    QJsonArray rows;
    while (q.next()) {
        // The id travels as a string because many JSON readers hold numbers as doubles, which are
        // exact only up to 2^53. The timestamp is sent as a number, being far below that limit.
        rows.append(QJsonObject{{QStringLiteral("id"), QString::number(q.value(0).toLongLong())},
                                {QStringLiteral("corpId"), q.value(1).toString()},
                                {QStringLiteral("category"), q.value(2).toString()},
                                {QStringLiteral("severity"), q.value(3).toString()},
                                {QStringLiteral("sensitivityLevel"), q.value(4).toString()},
                                {QStringLiteral("retentionDays"), q.value(5).toInt()},
                                {QStringLiteral("updatedAt"), double(q.value(6).toLongLong())}});
    }
    if (status)
        *status = 200;
    return QJsonObject{{QStringLiteral("rows"), rows}, {QStringLiteral("total"), rows.size()}};
}

// Creates or replaces the one rule for a corp, category, severity and sensitivity. All checks of
// the request come before the transaction; inside it the slot's owner is checked, the row written
// and the event added, and the answer is the full rule list as retentionPolicy gives it.
QJsonObject VyrnRetentionService::retentionPolicyMod(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                     int* status)
{
    if (!requirePermission(caller, QStringLiteral("audit:retention_manage"), err, status))
        return QJsonObject();
    QString corpId;
    qint64 tenantId = 0;
    if (!resolveOwnTenantScope(caller, retentionJsonText(body, QStringLiteral("corpId"), QString()), &corpId,
                               &tenantId, err, status))
        return QJsonObject();

    const QString category = retentionJsonText(body, QStringLiteral("category"), QStringLiteral("system"));
    const QString severity = retentionJsonText(body, QStringLiteral("severity"), QStringLiteral("*"));
    // The inner call supplies the default of the outer one, so the camel-case key wins over the
    // snake-case key, and the wildcard applies when neither gives a value. The retention days
    // below are read the same way.
    const QString sensitivity = retentionJsonText(
        body, QStringLiteral("sensitivityLevel"),
        retentionJsonText(body, QStringLiteral("sensitivity_level"), QStringLiteral("*")));
    const int days = retentionJsonInt(body, QStringLiteral("retentionDays"),
                                      retentionJsonInt(body, QStringLiteral("retention_days"), kDefaultRetentionDays));
    // A period outside the range is refused here, not clamped: 29 or 3651 days gives a 400, while
    // 30 and 3650 pass.
    if (!isRetentionCategory(category, false) || !isRetentionSeverity(severity) ||
        !isRetentionSensitivity(sensitivity) || days < kMinRetentionDays || days > kMaxRetentionDays)
        return refuseJson(err, status, QStringLiteral("bad_retention_policy"), 400);
    // Holds are records of their own; a rule never carries one, whatever the value says.
    if (body.contains(QStringLiteral("legalHold")) || body.contains(QStringLiteral("legal_hold")))
        return refuseJson(err, status, QStringLiteral("audit_legal_hold_requires_separate_record"), 400);

    // The transaction opens before the slot lookup, so that the ownership check and the write that
    // relies on it form one unit. From here on, each failure path has to roll back before it
    // returns, which is why they use rollbackFail.
    QString beginErr;
    if (!beginImmediateTransaction(db, &beginErr, QStringLiteral("retention_policy_tx_begin_failed"),
                                   kTransactionAttempts))
        return refuseJson(err, status, beginErr, 500);
    {
        QSqlQuery q(db);
        // The lookup leaves the tenant out of its conditions on purpose: the unique key of the
        // table is corp, category, severity and sensitivity, so the row in this slot may carry a
        // different tenant id or none.
        q.prepare(QStringLiteral("SELECT tenant_id FROM audit_retention_policy WHERE corp_id=? AND category=? AND "
                                 "severity=? AND sensitivity_level=? LIMIT 1"));
        q.addBindValue(corpId);
        q.addBindValue(category);
        q.addBindValue(severity);
        q.addBindValue(sensitivity);
        if (!q.exec())
            return rollbackFail(db, err, status,
                                QStringLiteral("retention_policy_slot_lookup_failed:") + q.lastError().text(), 500);
        if (q.next()) {
            // A row without a tenant belongs to nobody yet and is claimed for the caller's tenant.
            // The IS NULL condition in the update keeps it from touching a row that already has an
            // owner.
            if (q.value(0).isNull()) {
                // The value has been read, so the select is closed before another statement runs
                // on the same connection; an active cursor can get in the way of a write or commit
                // with some drivers.
                q.finish();
                QSqlQuery adopt(db);
                adopt.prepare(QStringLiteral(
                    "UPDATE audit_retention_policy SET tenant_id=? WHERE corp_id=? AND category=? AND severity=? AND "
                    "sensitivity_level=? AND tenant_id IS NULL"));
                adopt.addBindValue(tenantId);
                adopt.addBindValue(corpId);
                adopt.addBindValue(category);
                adopt.addBindValue(severity);
                adopt.addBindValue(sensitivity);
                if (!adopt.exec())
                    return rollbackFail(db, err, status,
                                        QStringLiteral("retention_policy_tenant_backfill_failed:") +
                                            adopt.lastError().text(),
                                        500);
            } else if (q.value(0).toLongLong() != tenantId) {
                // Without this refusal the upsert below would overwrite tenant_id with the
                // caller's, and so take over the other tenant's rule along with its period.
                return rollbackFail(db, err, status, QStringLiteral("retention_policy_tenant_mismatch"), 409);
            }
        }
    }
    {
        QSqlQuery q(db);
        // An existing slot is updated in place and keeps its id, which matters because
        // auditRetentionSeconds breaks ties by id. The legal_hold column is reset to 0 each time,
        // as holds live in their own table.
        vyrnPrepare(q, QStringLiteral(
            "INSERT INTO audit_retention_policy(corp_id, tenant_id, category, severity, sensitivity_level, "
            "retention_days, legal_hold, updated_at) VALUES(?, ?, ?, ?, ?, ?, 0, {now}) "
            "ON CONFLICT(corp_id, category, severity, sensitivity_level) DO UPDATE SET tenant_id=excluded.tenant_id, "
            "retention_days=excluded.retention_days, legal_hold=excluded.legal_hold, updated_at=excluded.updated_at"));
        q.addBindValue(corpId);
        q.addBindValue(tenantId);
        q.addBindValue(category);
        q.addBindValue(severity);
        q.addBindValue(sensitivity);
        q.addBindValue(days);
        if (!q.exec())
            return rollbackFail(db, err, status, QStringLiteral("retention_policy_mod_failed:") + q.lastError().text(),
                                500);
    }
    if (!commitWithSystemEvent(config, db, caller, corpId, tenantId, QStringLiteral("audit.retention.policy.updated"),
                               QJsonObject{{QStringLiteral("category"), category},
                                           {QStringLiteral("severity"), severity},
                                           {QStringLiteral("sensitivityLevel"), sensitivity},
                                           {QStringLiteral("retentionDays"), days}},
                               QStringLiteral("retention_policy_tx_commit_failed"), err, status))
        return QJsonObject();
    // The change is committed by now, so an error from this listing does not mean that the rule
    // stayed as it was.
    return retentionPolicy(caller, err, status);
}

// Appends to the list without clearing it, so the caller passes an empty one. The handle is a copy
// that shares the caller's connection, so the query runs inside the transaction open there.
// Periods are loaded as stored; the clamping happens in auditRetentionSeconds.
bool loadAuditRetentionPolicies(QSqlDatabase db, qint64 tenantId, QList<AuditRetentionRule>* rules, QString* err)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT id, category, severity, sensitivity_level, retention_days "
                             "FROM audit_retention_policy WHERE tenant_id=? ORDER BY id"));
    q.addBindValue(tenantId);
    if (!q.exec()) {
        if (err)
            *err = QStringLiteral("audit_retention_policy_query_failed:") + q.lastError().text();
        // False means that the rules are unknown, which differs from a tenant without rules: that
        // one gives true and an empty list, and its records then get the 365-day default.
        return false;
    }
    while (q.next()) {
        AuditRetentionRule rule;
        rule.id = q.value(0).toLongLong();
        rule.category = q.value(1).toString();
        rule.severity = q.value(2).toString();
        rule.sensitivityLevel = q.value(3).toString();
        rule.retentionDays = q.value(4).toInt();
        if (rules)
            rules->append(rule);
    }
    return true;
}

qint64 auditRetentionSeconds(const QList<AuditRetentionRule>& rules, const QString& category,
                             const QString& severity, const QString& sensitivityLevel)
{
    // Points into the caller's list, which is const and not changed during the loop, so the
    // pointer stays valid until the period is read.
    const AuditRetentionRule* best = nullptr;
    // Starting below the lowest score of 0 lets the first match always win on the left half of the
    // test, so best is never null when the right half reads its id.
    int bestSpecificity = -1;
    const QLatin1String wildcard("*");
    for (const AuditRetentionRule& rule : rules) {
        // The category has no wildcard here, unlike in a legal hold: a rule stored with another
        // category never applies, however well the rest fits.
        if (rule.category != category)
            continue;
        const bool anySeverity = rule.severity == wildcard;
        const bool anySensitivity = rule.sensitivityLevel == wildcard;
        if ((!anySeverity && rule.severity != severity) || (!anySensitivity && rule.sensitivityLevel != sensitivityLevel))
            continue;
        // Severity and sensitivity weigh the same, one point for each exact value. A rule naming
        // both scores 2 and beats any rule naming just one, whatever their ids.
        const int specificity = int(!anySeverity) + int(!anySensitivity);
        if (specificity > bestSpecificity || (specificity == bestSpecificity && rule.id > best->id)) {
            best = &rule;
            bestSpecificity = specificity;
        }
    }
    // Stored periods are clamped because a row may hold a value that did not pass through
    // retentionPolicyMod: 10 days counts as 30, and 5000 as 3650.
    const int days = best ? qBound(kMinRetentionDays, best->retentionDays, kMaxRetentionDays) : kDefaultRetentionDays;
    return qint64(days) * 86400;
}

// ---------------------------------------------------------------------------------------------------------------
// Legal holds

QJsonObject VyrnRetentionService::auditLegalHoldCreate(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                       int* status)
{
    if (!requirePermission(caller, QStringLiteral("audit:legal_hold_manage"), err, status))
        return QJsonObject();
    QString corpId;
    qint64 tenantId = 0;
    if (!resolveOwnTenantScope(caller, retentionJsonText(body, QStringLiteral("corpId"), QString()), &corpId,
                               &tenantId, err, status))
        return QJsonObject();

    // Fields left out become wildcards, so a request with nothing but a reason puts a hold on all
    // records of the tenant. The reason is the one field that has to be given.
    const QString category = retentionJsonText(body, QStringLiteral("category"), QStringLiteral("*"));
    const QString severity = retentionJsonText(body, QStringLiteral("severity"), QStringLiteral("*"));
    const QString sensitivity = retentionJsonText(body, QStringLiteral("sensitivityLevel"), QStringLiteral("*"));
    const QString reason = retentionJsonText(body, QStringLiteral("reason"), QString());
    // Criteria of any other JSON type count as none given, which makes the hold wider and does not
    // refuse the request.
    const QJsonValue criteriaValue = body.value(QStringLiteral("criteria"));
    const QJsonObject criteria = criteriaValue.isObject() ? criteriaValue.toObject() : QJsonObject();
    const QString eventType = retentionJsonText(criteria, QStringLiteral("eventType"), QString());
    const qint64 createdFrom = retentionJsonInt64(criteria, QStringLiteral("createdFrom"), 0);
    const qint64 createdUntil = retentionJsonInt64(criteria, QStringLiteral("createdUntil"), 0);
    // A createdUntil of 0 means no upper end, so it is exempt from the order check: from 200 until
    // 0 is accepted, from 200 until 100 is refused, and equal bounds select a single point in
    // time.
    if (!isRetentionCategory(category, true) || !isRetentionSeverity(severity) || !isRetentionSensitivity(sensitivity) ||
        reason.isEmpty() || eventType.size() > kLegalHoldEventTypeMax || createdFrom < 0 || createdUntil < 0 ||
        (createdUntil != 0 && createdUntil < createdFrom))
        return refuseJson(err, status, QStringLiteral("bad_audit_legal_hold"), 400);

    // The Id128 form is 32 hex digits without braces or dashes, so a hold id has 35 characters.
    // Release compares it as text, in the upper case made here.
    const QString holdId = QStringLiteral("ALH") + QUuid::createUuid().toString(QUuid::Id128).toUpper();
    // Taken once, so that created_at, updated_at and the createdAt in the answer agree.
    const qint64 at = now();
    QString beginErr;
    if (!beginImmediateTransaction(db, &beginErr, QStringLiteral("audit_legal_hold_tx_begin_failed"),
                                   kTransactionAttempts))
        return refuseJson(err, status, beginErr, 500);
    {
        QSqlQuery q(db);
        q.prepare(QStringLiteral(
            "INSERT INTO audit_legal_hold(hold_id, corp_id, tenant_id, category, severity, sensitivity_level, "
            "criteria_json, reason, active, created_by, created_at, updated_at) "
            "VALUES(?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?)"));
        q.addBindValue(holdId);
        q.addBindValue(corpId);
        q.addBindValue(tenantId);
        q.addBindValue(category);
        q.addBindValue(severity);
        q.addBindValue(sensitivity);
        // The criteria object is stored whole, including keys this code does not read, and
        // auditLegalHoldSearch returns it that way. Only eventType, createdFrom and createdUntil
        // have an effect on which records are covered.
        q.addBindValue(retentionCompactJson(criteria));
        q.addBindValue(reason);
        q.addBindValue(positiveOrNull(caller.userId));
        q.addBindValue(at);
        q.addBindValue(at);
        if (!q.exec())
            return rollbackFail(db, err, status,
                                QStringLiteral("audit_legal_hold_create_failed:") + q.lastError().text(), 500);
    }
    // The hold row becomes visible together with its event; if either fails, the caller gets an
    // error and no hold exists.
    if (!commitWithSystemEvent(config, db, caller, corpId, tenantId, QStringLiteral("audit.legal_hold.created"),
                               QJsonObject{{QStringLiteral("holdId"), holdId},
                                           {QStringLiteral("category"), category},
                                           {QStringLiteral("severity"), severity},
                                           {QStringLiteral("sensitivityLevel"), sensitivity},
                                           {QStringLiteral("reason"), reason}},
                               QStringLiteral("audit_legal_hold_tx_commit_failed"), err, status))
        return QJsonObject();
    if (status)
        *status = 200;
    return QJsonObject{{QStringLiteral("holdId"), holdId},
                       {QStringLiteral("active"), true},
                       {QStringLiteral("createdAt"), double(at)}};
}

// Releases in two steps: a plain lookup outside the transaction sorts out unknown and already
// released holds, then a guarded update makes the change. The row is kept and only marked
// inactive, so it still shows up in searches.
QJsonObject VyrnRetentionService::auditLegalHoldRelease(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                        int* status)
{
    if (!requirePermission(caller, QStringLiteral("audit:legal_hold_manage"), err, status))
        return QJsonObject();
    QString corpId;
    qint64 tenantId = 0;
    if (!resolveOwnTenantScope(caller, retentionJsonText(body, QStringLiteral("corpId"), QString()), &corpId,
                               &tenantId, err, status))
        return QJsonObject();
    const QString holdId = retentionJsonText(body, QStringLiteral("holdId"), QString());
    const QString reason = retentionJsonText(body, QStringLiteral("reason"), QString());
    if (holdId.isEmpty() || reason.isEmpty())
        return refuseJson(err, status, QStringLiteral("bad_audit_legal_hold_release"), 400);

    {
        QSqlQuery q(db);
        // The tenant condition makes a hold of another tenant look the same as one that does not
        // exist: both end in the 404.
        q.prepare(QStringLiteral("SELECT active FROM audit_legal_hold WHERE tenant_id=? AND hold_id=?"));
        q.addBindValue(tenantId);
        q.addBindValue(holdId);
        if (!q.exec())
            return refuseJson(err, status, QStringLiteral("audit_legal_hold_lookup_failed:") + q.lastError().text(),
                              500);
        if (!q.next())
            return refuseJson(err, status, QStringLiteral("audit_legal_hold_not_found"), 404);
        // Repeating a release succeeds without writing anything: no second event is recorded, and
        // the first release's user and time stay untouched.
        if (q.value(0).toInt() == 0) {
            if (status)
                *status = 200;
            return QJsonObject{{QStringLiteral("holdId"), holdId},
                               {QStringLiteral("active"), false},
                               {QStringLiteral("alreadyReleased"), true}};
        }
    }

    const qint64 at = now();
    QString beginErr;
    if (!beginImmediateTransaction(db, &beginErr, QStringLiteral("audit_legal_hold_release_tx_begin_failed"),
                                   kTransactionAttempts))
        return refuseJson(err, status, beginErr, 500);
    {
        QSqlQuery q(db);
        // The active=1 condition repeats the check of the lookup at the moment of writing. Of two
        // concurrent releases that both saw an active hold, just one changes a row; the other
        // changes none and is refused below.
        q.prepare(QStringLiteral("UPDATE audit_legal_hold SET active=0, released_by=?, released_at=?, updated_at=? "
                                 "WHERE tenant_id=? AND hold_id=? AND active=1"));
        q.addBindValue(positiveOrNull(caller.userId));
        q.addBindValue(at);
        q.addBindValue(at);
        q.addBindValue(tenantId);
        q.addBindValue(holdId);
        const bool ok = q.exec();
        if (!ok || q.numRowsAffected() != 1) {
            // A release that came in between the lookup and this update changed the hold's state.
            const QString detail = ok ? QStringLiteral("hold_state_changed") : q.lastError().text();
            return rollbackFail(db, err, status, QStringLiteral("audit_legal_hold_conflict:") + detail, 409);
        }
    }
    // The reason for the release is kept in this event alone; the hold row still shows the reason
    // it was created with.
    if (!commitWithSystemEvent(config, db, caller, corpId, tenantId, QStringLiteral("audit.legal_hold.released"),
                               QJsonObject{{QStringLiteral("holdId"), holdId}, {QStringLiteral("reason"), reason}},
                               QStringLiteral("audit_legal_hold_release_tx_commit_failed"), err, status))
        return QJsonObject();
    if (status)
        *status = 200;
    return QJsonObject{{QStringLiteral("holdId"), holdId},
                       {QStringLiteral("active"), false},
                       {QStringLiteral("releasedAt"), double(at)}};
}

QJsonObject VyrnRetentionService::auditLegalHoldSearch(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                       int* status)
{
    if (!requirePermission(caller, QStringLiteral("audit:legal_hold_manage"), err, status))
        return QJsonObject();
    QString corpId;
    qint64 tenantId = 0;
    if (!resolveOwnTenantScope(caller, retentionJsonText(body, QStringLiteral("corpId"), QString()), &corpId,
                               &tenantId, err, status))
        return QJsonObject();
    QString sql = QStringLiteral("SELECT hold_id, category, severity, sensitivity_level, criteria_json, reason, active, "
                                 "created_at, released_at, updated_at FROM audit_legal_hold WHERE tenant_id=?");
    // Values have to be appended in the order in which their placeholders are added to the text,
    // as they are bound by position.
    QVariantList binds{tenantId};
    // Leaving the key out returns active and released holds together; a filter applies only when
    // the request names it.
    if (body.contains(QStringLiteral("active"))) {
        sql += QStringLiteral(" AND active=?");
        binds << (retentionJsonBool(body, QStringLiteral("active"), true) ? 1 : 0);
    }
    const QString category = retentionJsonText(body, QStringLiteral("category"), QString());
    // The comparison is literal: asking for "*" finds the holds stored with the wildcard, not the
    // holds of every category, and asking for "system" leaves out wildcard holds that cover system
    // records too.
    if (!category.isEmpty()) {
        sql += QStringLiteral(" AND category=?");
        binds << category;
    }
    // Active holds sort first, so when a tenant has more than 1000 matches the cap drops released
    // ones before active ones. The id settles the order of holds created at the same time.
    sql += QStringLiteral(" ORDER BY active DESC, created_at DESC, id DESC LIMIT %1").arg(kLegalHoldSearchMax);
    QSqlQuery q(db);
    q.prepare(sql);
    for (const QVariant& v : binds)
        q.addBindValue(v);
    if (!q.exec())
        return refuseJson(err, status, QStringLiteral("audit_legal_hold_search_failed:") + q.lastError().text(), 500);
    QJsonArray rows;
    while (q.next()) {
        rows.append(QJsonObject{
            {QStringLiteral("holdId"), q.value(0).toString()},
            {QStringLiteral("category"), q.value(1).toString()},
            {QStringLiteral("severity"), q.value(2).toString()},
            {QStringLiteral("sensitivityLevel"), q.value(3).toString()},
            {QStringLiteral("criteria"), parseObject(q.value(4).toString())},
            {QStringLiteral("reason"), q.value(5).toString()},
            {QStringLiteral("active"), q.value(6).toInt() == 1},
            {QStringLiteral("createdAt"), double(q.value(7).toLongLong())},
            {QStringLiteral("releasedAt"),
             q.value(8).isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(double(q.value(8).toLongLong()))},
            {QStringLiteral("updatedAt"), double(q.value(9).toLongLong())}});
    }
    if (status)
        *status = 200;
    // The total counts the rows returned, so it stops at 1000 even if more holds match.
    return QJsonObject{{QStringLiteral("corpId"), corpId}, {QStringLiteral("rows"), rows},
                       {QStringLiteral("total"), rows.size()}};
}

// Like loadAuditRetentionPolicies, it appends to the list and reads through the caller's
// connection. On false the holds are unknown, so the caller must not take the list as meaning that
// nothing is held.
bool loadActiveLegalHolds(QSqlDatabase db, qint64 tenantId, QList<AuditLegalHoldRule>* holds, QString* err)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT category, severity, sensitivity_level, criteria_json FROM audit_legal_hold "
                             "WHERE tenant_id=? AND active=1 ORDER BY id"));
    q.addBindValue(tenantId);
    if (!q.exec()) {
        if (err)
            *err = QStringLiteral("audit_legal_hold_query_failed:") + q.lastError().text();
        return false;
    }
    while (q.next()) {
        // If the stored criteria cannot be parsed, the event type stays empty and both times 0.
        // The hold then covers everything its category, severity and sensitivity allow, so damage
        // here widens a hold and never drops it.
        const QJsonObject criteria = parseObject(q.value(3).toString());
        AuditLegalHoldRule hold;
        hold.category = q.value(0).toString();
        hold.severity = q.value(1).toString();
        hold.sensitivityLevel = q.value(2).toString();
        hold.eventType = retentionJsonText(criteria, QStringLiteral("eventType"), QString());
        hold.createdFrom = retentionJsonInt64(criteria, QStringLiteral("createdFrom"), 0);
        hold.createdUntil = retentionJsonInt64(criteria, QStringLiteral("createdUntil"), 0);
        if (holds)
            holds->append(hold);
    }
    return true;
}

// All conditions must hold at once, and both ends of the time window are inclusive: with 100 to
// 200, a record created at 200 is covered and one at 201 is not. A negative creation time counts
// as 0 at the lower end, so a hold without a start covers such records too.
bool legalHoldCovers(const AuditLegalHoldRule& hold, const QString& category, const QString& severity,
                     const QString& sensitivityLevel, const QString& eventType, qint64 createdAt)
{
    const QLatin1String wildcard("*");
    return (hold.category == wildcard || hold.category == category) &&
           (hold.severity == wildcard || hold.severity == severity) &&
           (hold.sensitivityLevel == wildcard || hold.sensitivityLevel == sensitivityLevel) &&
           (hold.eventType.isEmpty() || hold.eventType == eventType) && qMax<qint64>(createdAt, 0) >= hold.createdFrom &&
           (hold.createdUntil <= 0 || createdAt <= hold.createdUntil);
}
