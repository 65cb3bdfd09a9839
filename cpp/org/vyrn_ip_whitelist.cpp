/*
 * Keeps per-user source-address lists as rows of access_policy and carries out the bulk request
 * that sets or clears them. Text entries are checked and de-duplicated first, then stored as a
 * JSON conditions object that also holds the user name, and every later read or legacy delete
 * compares that name before it relies on a row. The bulk update resolves the caller's scope and
 * validates the body before it opens a transaction; inside it, targets are read, permissions
 * checked, rows written and the audit record added, so a failure at any step undoes them all.
 * Helpers report through an error text, and the request level adds the HTTP status.
 */
#include "org/vyrn_ip_whitelist.h"

#include "audit/vyrn_audit.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db_point_read.h"
#include "db/vyrn_db_statement.h"
#include "org/vyrn_org_sql.h"
#include "org/vyrn_permission.h"
#include "org/vyrn_user_list_filter.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>

#include <cmath>

namespace {

// Writer and reader both build the key here, so they agree on it: user 42 gives "USER-IP-ID-42".
// It depends on the id alone, so a changed user name still leads to the same row.
QString policyIdForUser(qint64 userId)
{
    return QStringLiteral("USER-IP-ID-%1").arg(userId);
}

bool isWildcardEntry(const QString& entry)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9A-Fa-f:.*]+$"));
    return entry.size() <= 64 && pattern.match(entry).hasMatch();
}

// Dotted-decimal IPv4 (four parts) or an IPv6 text; the shortened IPv4 forms ("10.1", "167772161") are refused,
// since a rule holding them would never match the dotted address the gate compares against.
bool isAddressEntry(const QString& entry)
{
    static const QRegularExpression dotted(QStringLiteral("^[0-9]{1,3}(\\.[0-9]{1,3}){3}$"));
    QHostAddress address;
    if (!address.setAddress(entry))
        return false;
    // A colon rules out dotted IPv4, so such a text has to have parsed as IPv6; the dotted pattern
    // is not applied to it.
    if (entry.contains(QLatin1Char(':')))
        return address.protocol() == QAbstractSocket::IPv6Protocol;
    return address.protocol() == QAbstractSocket::IPv4Protocol && dotted.match(entry).hasMatch();
}

}  // namespace

QStringList splitIpWhitelist(const QString& text)
{
    static const QRegularExpression separators(QStringLiteral("[\\s,;\uFF0C\uFF1B]+"));
    return text.split(separators, Qt::SkipEmptyParts);
}

// Works on a local list and assigns it at the end, so a caller's earlier list survives a failure.
// The first offending entry decides the error code.
bool parseIpWhitelist(const QStringList& entries, QStringList* out, QString* err)
{
    QStringList result;
    QSet<QString> seen;
    int given = 0;
    for (const QString& raw : entries) {
        const QString entry = raw.trimmed();
        if (entry.isEmpty())
            continue;
        // Duplicates count towards the limit although they are dropped later: the same address
        // given 10001 times is refused, even though one entry would remain. The count is raised
        // before the format check, so entry 10001 reports the length error even when it is
        // malformed too.
        if (++given > kMaxIpWhitelistEntries) {
            if (err)
                *err = QStringLiteral("ip_whitelist_too_long");
            return false;
        }
        // One "*" anywhere selects the looser pattern check; everything else has to be a full
        // address.
        const bool ok = entry.contains(QLatin1Char('*')) ? isWildcardEntry(entry) : isAddressEntry(entry);
        if (!ok) {
            if (err)
                *err = QStringLiteral("bad_ip_whitelist");
            return false;
        }
        if (!seen.contains(entry)) {
            seen.insert(entry);
            result.append(entry);
        }
    }
    if (out)
        *out = result;
    return true;
}

// Ties a stored row to its user. Text that is not valid JSON gives a document that is no object
// and so returns false like any other mismatch. The elements of the array are handed over without
// being checked.
bool ipWhitelistConditions(const QString& conditionsJson, const QString& username, QJsonArray* entries)
{
    const QJsonDocument doc = QJsonDocument::fromJson(conditionsJson.toUtf8());
    if (!doc.isObject())
        return false;
    const QJsonObject conditions = doc.object();
    const QJsonValue name = conditions.value(QStringLiteral("username"));
    const QJsonValue list = conditions.value(QStringLiteral("sourceIpNotIn"));
    // The name comparison is exact and case-sensitive. It is what tells apart two users whose
    // names lead to the same legacy policy id.
    if (!name.isString() || name.toString() != username || !list.isArray())
        return false;
    if (entries)
        *entries = list.toArray();
    return true;
}

// Replaces each UTF-16 unit outside A-Z, a-z, 0-9, "_" and "-" with "_", so "li.wei" gives
// "USER-IP-li_wei". Different names can therefore meet in one id; whoever looks a row up by it
// must also check the conditions with ipWhitelistConditions.
QString legacyIpWhitelistPolicyId(const QString& username)
{
    QString id = username;
    for (QChar& c : id) {
        const ushort u = c.unicode();
        const bool keep = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' ||
                          u == '-';
        if (!keep)
            c = QLatin1Char('_');
    }
    return QStringLiteral("USER-IP-%1").arg(id);
}

bool deleteLegacyIpWhitelist(QSqlDatabase db, const QString& corpId, const QString& username, QString* err)
{
    const QString policyId = legacyIpWhitelistPolicyId(username);
    QString conditions;
    {
        // The block ends the life of this query before the DELETE below runs on the same
        // connection; only the conditions text is carried out of it.
        QSqlQuery q(db);
        if (!vyrn_org::run(q,
                           QStringLiteral("SELECT conditions_json FROM access_policy WHERE corp_id=? AND policy_id=? "
                                          "LIMIT 1"),
                           {corpId, policyId}))
            return refuse(err, nullptr,
                          QStringLiteral("ip_whitelist_legacy_lookup_failed:%1").arg(q.lastError().text()), 0);
        // Having no legacy row counts as success, since the wanted state is already there.
        if (!q.next())
            return true;
        conditions = q.value(0).toString();
    }
    // Another user's row can share the sanitised id ("a.b" and "a_b"); it stays.
    if (!ipWhitelistConditions(conditions, username))
        return true;
    QSqlQuery del(db);
    if (!vyrn_org::run(del, QStringLiteral("DELETE FROM access_policy WHERE corp_id=? AND policy_id=?"),
                       {corpId, policyId}))
        return refuse(err, nullptr,
                      QStringLiteral("ip_whitelist_legacy_delete_failed:%1").arg(del.lastError().text()), 0);
    return true;
}

// Leaves the user with either one id-keyed row or none. It makes two changes, the id-keyed row and
// the legacy one, so the caller's transaction is what keeps them together when the second fails.
bool writeUserIpWhitelist(QSqlDatabase db, qint64 tenantId, const QString& corpId, qint64 userId,
                          const QString& username, const QStringList& whitelist, QString* err)
{
    if (err)
        err->clear();
    const QString policyId = policyIdForUser(userId);
    QSqlQuery q(db);
    // An empty list deletes the row instead of storing an empty array, so "no whitelist" is
    // expressed by the absence of a row. Deleting a row that does not exist is no error.
    if (!whitelist.isEmpty()) {
        // The effect is "deny" and the condition is "source address not in this list", so the row
        // lists the addresses that escape the denial. The user name is stored beside them because
        // ipWhitelistConditions demands it on reading.
        const QJsonObject conditions{{QStringLiteral("username"), username},
                                     {QStringLiteral("sourceIpNotIn"), QJsonArray::fromStringList(whitelist)}};
        const QString conditionsText = QString::fromUtf8(QJsonDocument(conditions).toJson(QJsonDocument::Compact));
        // Bound for both created_at and updated_at. When the row already exists the conflict
        // branch leaves created_at alone, takes the new updated_at and raises policy_version by
        // one, so a third save of the same user ends at version 3.
        const qint64 now = vyrn_org::nowSeconds();
        if (!vyrn_org::run(
                q,
                QStringLiteral(
                    "INSERT INTO access_policy(corp_id, tenant_id, policy_id, name, policy_version, subject_type, "
                    "subject_key, action_key, source_ip, timezone, schedule_json, effect, conditions_json, enabled, "
                    "priority, created_at, updated_at) VALUES(?, ?, ?, ?, 1, 'user', ?, '*', NULL, 'UTC', '{}', "
                    "'deny', ?, 1, 10, ?, ?) ON CONFLICT(corp_id, policy_id) DO UPDATE SET "
                    "tenant_id=excluded.tenant_id, name=excluded.name, subject_type=excluded.subject_type, "
                    "subject_key=excluded.subject_key, action_key=excluded.action_key, source_ip=excluded.source_ip, "
                    "timezone=excluded.timezone, schedule_json=excluded.schedule_json, effect=excluded.effect, "
                    "conditions_json=excluded.conditions_json, enabled=excluded.enabled, priority=excluded.priority, "
                    "updated_at=excluded.updated_at, policy_version=access_policy.policy_version+1"),
                {corpId, tenantId, policyId, QStringLiteral("%1 IP 白名单").arg(username), QString::number(userId),
                 conditionsText, now, now}))
            return refuse(err, nullptr, QStringLiteral("ip_whitelist_write_failed:%1").arg(q.lastError().text()),
                          0);
    } else if (!vyrn_org::run(q,
                              QStringLiteral("DELETE FROM access_policy WHERE tenant_id=? AND corp_id=? AND "
                                             "policy_id=?"),
                              {tenantId, corpId, policyId})) {
        return refuse(err, nullptr, QStringLiteral("ip_whitelist_delete_failed:%1").arg(q.lastError().text()),
                      0);
    }
    // Runs after a clear as well as after a save. Without it, a cleared user would still have the
    // legacy row, and loadUserIpWhitelists would fall back to it and bring the old addresses back.
    return deleteLegacyIpWhitelist(db, corpId, username, err);
}

QJsonArray loadUserIpWhitelists(QSqlDatabase db, qint64 tenantId, const QString& corpId, qint64 userId,
                                const QString& username, QString* err)
{
    // An empty array is returned both for a user without a whitelist and for a failure, so the
    // caller has to look at *err; clearing it first makes that test reliable.
    if (err)
        err->clear();
    const QString policyId = policyIdForUser(userId);
    // Read for every row of a user list: a raw statement kept with the connection. Two point lookups on the
    // (corp, policy id) key rather than "IN (?, ?)", for which SQLite builds a temporary table on every run. The
    // user's own row is looked at before the legacy one by name.
    VyrnPointRead q(db, "SELECT policy_id, conditions_json FROM access_policy WHERE tenant_id=?1 AND corp_id=?2 AND "
                        "enabled=1 AND policy_id=?3 UNION ALL SELECT policy_id, conditions_json FROM access_policy "
                        "WHERE tenant_id=?1 AND corp_id=?2 AND enabled=1 AND policy_id=?4");
    // The numbered parameters ?1 and ?2 appear in both halves of the UNION, so four bindings fill
    // the whole statement.
    q.bind(1, tenantId);
    q.bind(2, corpId);
    q.bind(3, policyId);
    q.bind(4, legacyIpWhitelistPolicyId(username));
    QString own, legacy;
    bool hasOwn = false, hasLegacy = false;
    while (q.next()) {
        // At most one row comes back per policy id, and the id, not the position in the result,
        // says which row it is.
        if (q.text(0) == policyId) {
            own = q.text(1);
            hasOwn = true;
        } else {
            legacy = q.text(1);
            hasLegacy = true;
        }
    }
    // next() also stops when the read fails, so this has to be tested after the loop; otherwise a
    // failed read would look like a user without a whitelist.
    if (!q.isPrepared() || q.failed()) {
        refuse(err, nullptr, QStringLiteral("ip_whitelist_read_failed:%1").arg(q.lastError().text()), 0);
        return QJsonArray();
    }
    QJsonArray entries;
    if (hasOwn) {
        // A row found by the user's own id must also name the user. If it holds another name, for
        // example an earlier one, the result is an error and the legacy row is not tried.
        if (ipWhitelistConditions(own, username, &entries))
            return entries;
        refuse(err, nullptr, QStringLiteral("ip_whitelist_policy_invalid"), 0);
        return QJsonArray();
    }
    // A legacy row with another name is passed over without an error, because the sanitised id may
    // rightly belong to someone else.
    if (hasLegacy && ipWhitelistConditions(legacy, username, &entries))
        return entries;
    return QJsonArray();
}

// Takes ids as JSON numbers or digit strings, mixed freely: [7, "7", " 3 "] gives 7 and 3. A
// single bad item refuses the whole list, and *ids is written only on success.
bool parseIpWhitelistTargetIds(const QJsonValue& value, QList<qint64>* ids, QString* err)
{
    auto bad = [err]() { return refuse(err, nullptr, QStringLiteral("bad_user_ip_whitelist_target"), 0); };
    if (!value.isArray())
        return bad();
    QList<qint64> result;
    QSet<qint64> seen;
    const QJsonArray items = value.toArray();
    for (const QJsonValue& item : items) {
        qint64 id = 0;
        if (item.isString()) {
            const QString text = item.toString().trimmed();
            // Signs, decimal points and exponents are refused before the conversion, so "+5", "-1"
            // and "1e3" all fail. An empty or blank string fails too, as it has no digit.
            bool digitsOnly = !text.isEmpty();
            for (const QChar c : text)
                digitsOnly = digitsOnly && c >= QLatin1Char('0') && c <= QLatin1Char('9');
            if (!digitsOnly || !vyrn_org::parseInt64(text, &id))
                return bad();
        } else if (item.isDouble()) {
            // Checked as a double before any conversion: beyond 2^53 the value is no longer the id that was sent,
            // and converting a double at or above 2^63 to an integer is undefined.
            const double d = item.toDouble();
            // 9007199254740991 is still accepted, 9007199254740992 and 7.5 are not. A larger id
            // has to arrive as a string.
            if (!std::isfinite(d) || std::trunc(d) != d || d < 1.0 || d > kMaxJsonNumberId)
                return bad();
            id = qint64(d);
        } else {
            return bad();
        }
        // Needed for the string branch, where "0" consists of digits only and converts without
        // trouble.
        if (id < 1)
            return bad();
        if (!seen.contains(id)) {
            seen.insert(id);
            result.append(id);
        }
    }
    // The limit applies after duplicates are dropped: 1001 items with one repeated id make 1000
    // targets and pass.
    if (result.isEmpty() || result.size() > kMaxIpWhitelistTargets)
        return bad();
    if (ids)
        *ids = result;
    return true;
}

namespace {

// A user row as the update needs it: id and username go to writeUserIpWhitelist, role to the
// administrator check.
struct WhitelistTarget {
    qint64 id = 0;
    QString username;
    QString role;
};

// The keys a filter selection may hold besides "mode", with several spellings of the same member.
// Any other key is refused, so a misspelt condition cannot quietly drop out and leave a wider
// selection. A new filter member has to be added here before a request can use it.
const QStringList& filterMembers()
{
    static const QStringList members{QStringLiteral("keyword"),      QStringLiteral("kw"),
                                     QStringLiteral("statusFilter"), QStringLiteral("effectiveStatus"),
                                     QStringLiteral("scope"),        QStringLiteral("departmentId"),
                                     QStringLiteral("department_id"), QStringLiteral("deptCode"),
                                     QStringLiteral("dept_code"),    QStringLiteral("departmentCode")};
    return members;
}

// Which users an update names: its mode ("explicit" or "filter") with the ids or the filter.
struct WhitelistSelection {
    // Decides which of the two fields below counts: "explicit" goes with requestedIds, "filter"
    // with filter. The other one keeps its default value.
    QString mode;
    QList<qint64> requestedIds;
    VyrnUserFilter filter;
};

// Lets the checks below set code and status and leave in one statement, with a result that is
// plainly false.
bool refused(QString* err, int* status, const QString& code, int st)
{
    refuse(err, status, code, st);
    return false;
}

// An explicit selection names its members exactly; a filter takes the user list's filter members, no paging, and
// never the deleted users.
bool readSelectionObject(const QJsonObject& selection, WhitelistSelection* out, QString* err, int* status)
{
    QString parseErr;
    // A missing mode becomes an empty string, which matches neither mode and is refused below
    // instead of being given a default.
    out->mode = jsonStringValue(selection, QStringLiteral("mode"), QString());
    if (out->mode == QLatin1String("explicit")) {
        for (auto it = selection.constBegin(); it != selection.constEnd(); ++it) {
            if (it.key() != QLatin1String("mode") && it.key() != QLatin1String("userIds"))
                return refused(err, status, QStringLiteral("bad_user_ip_whitelist_selection"), 400);
        }
        if (!parseIpWhitelistTargetIds(selection.value(QStringLiteral("userIds")), &out->requestedIds, &parseErr))
            return refused(err, status, parseErr, 400);
        return true;
    }
    if (out->mode != QLatin1String("filter"))
        return refused(err, status, QStringLiteral("bad_user_ip_whitelist_selection"), 400);
    // Tested before the general key check, which would also refuse these members but with the less
    // telling "bad_user_ip_whitelist_selection". A filter stands for all its matches, so a page of
    // them has no meaning here.
    for (const char* paging : {"pageIdx", "pageRow", "page", "pageSize"}) {
        if (selection.contains(QLatin1String(paging)))
            return refused(err, status, QStringLiteral("bad_user_ip_whitelist_filter_pagination"), 400);
    }
    for (auto it = selection.constBegin(); it != selection.constEnd(); ++it) {
        if (it.key() != QLatin1String("mode") && !filterMembers().contains(it.key()))
            return refused(err, status, QStringLiteral("bad_user_ip_whitelist_selection"), 400);
    }
    if (!parseUserFilter(selection, &out->filter, &parseErr))
        return refused(err, status, parseErr, 400);
    if (out->filter.statusFilter == QLatin1String("deleted"))
        return refused(err, status, QStringLiteral("user_ip_whitelist_deleted_filter"), 409);
    return true;
}

// Without a selection the body's user ids are the explicit one.
bool readWhitelistSelection(const QJsonObject& body, WhitelistSelection* out, QString* err, int* status)
{
    // Presence decides, not the value: "selection": null is present, does not fall back to
    // "userIds", and is refused below as no object.
    if (!body.contains(QStringLiteral("selection"))) {
        out->mode = QStringLiteral("explicit");
        QString parseErr;
        if (!parseIpWhitelistTargetIds(body.value(QStringLiteral("userIds")), &out->requestedIds, &parseErr))
            return refused(err, status, parseErr, 400);
        return true;
    }
    const QJsonValue selectionValue = body.value(QStringLiteral("selection"));
    // Giving both forms is refused, so there is no question of which one names the targets.
    if (!selectionValue.isObject() || body.contains(QStringLiteral("userIds")))
        return refused(err, status, QStringLiteral("bad_user_ip_whitelist_selection"), 400);
    return readSelectionObject(selectionValue.toObject(), out, err, status);
}

// The whitelist's entries, each a text, within the entry limit, in their normal form.
bool readWhitelistEntries(const QJsonValue& whitelistValue, QStringList* whitelist, QString* err, int* status)
{
    QStringList entries;
    // The caller must have checked that the value is an array. On anything else toArray() gives an
    // empty array, which further on means "clear the whitelist".
    const QJsonArray rawEntries = whitelistValue.toArray();
    // Counts the raw elements, blank ones included, before any of them is copied.
    if (rawEntries.size() > kMaxIpWhitelistEntries)
        return refused(err, status, QStringLiteral("ip_whitelist_too_long"), 400);
    for (const QJsonValue& v : rawEntries) {
        if (!v.isString())
            return refused(err, status, QStringLiteral("bad_ip_whitelist"), 400);
        entries.append(v.toString());
    }
    QString parseErr;
    if (!parseIpWhitelist(entries, whitelist, &parseErr))
        return refused(err, status, parseErr, 400);
    return true;
}

// The live users of the selection in the tenant, by id. False with the database text.
bool readWhitelistTargets(const QSqlDatabase& db, qint64 tenantId, const WhitelistSelection& selection,
                          QList<WhitelistTarget>* targets, QString* dbText)
{
    QString sql;
    QVariantList values;
    if (selection.mode == QLatin1String("explicit")) {
        QStringList marks;
        // The tenant is bound first because its placeholder comes first. For ids 7 and 3 the text
        // ends in "IN (?,?)" and the values are tenant, 7, 3. Ids that are unknown, in another
        // tenant or have status 9 simply return no row; checkWhitelistTargets notices the gap.
        values << tenantId;
        for (qint64 id : std::as_const(selection.requestedIds)) {
            marks << QStringLiteral("?");
            values << id;
        }
        sql = QStringLiteral("SELECT id, username, role FROM app_user WHERE tenant_id=? AND status!=9 AND id IN "
                             "(%1) ORDER BY id")
                  .arg(marks.join(QLatin1Char(',')));
    } else {
        QString where;
        appendUserFilterSql(tenantId, selection.filter, &where, &values);
        // The left joins keep users who have no profile or department. DISTINCT folds the rows of
        // a user joined more than once, which would otherwise be written repeatedly and inflate
        // the counts in the reply and the audit record.
        sql = QStringLiteral("SELECT DISTINCT u.id, u.username, u.role FROM app_user u "
                             "LEFT JOIN user_org_profile p ON p.user_id=u.id AND p.tenant_id=u.tenant_id "
                             "LEFT JOIN org_department d ON d.tenant_id=u.tenant_id AND "
                             "d.department_id=p.department_id WHERE %1 ORDER BY u.id")
                  .arg(where);
    }
    QSqlQuery q(db);
    if (!vyrn_org::run(q, sql, values)) {
        *dbText = q.lastError().text();
        return false;
    }
    while (q.next())
        targets->append({q.value(0).toLongLong(), q.value(1).toString(), q.value(2).toString()});
    return true;
}

// Whether the caller may change the targets' whitelists: every explicit one found, at least one target, no
// administrator account unless the caller administers, and approver power over each. A whitelist decides where an
// account can sign in from, so putting one on an approver or taking it off is as much a say over who approves as
// its password: the approver guard, for every target of the selection.
bool checkWhitelistTargets(const VyrnPermissionService& permissions, const AuthUser& caller, qint64 tenantId,
                           const WhitelistSelection& selection, const QList<WhitelistTarget>& targets, QString* err,
                           int* status)
{
    // The requested ids are distinct, so equal sizes mean that each one was found. With three ids
    // and two live users nothing is changed at all.
    if (selection.mode == QLatin1String("explicit") && targets.size() != selection.requestedIds.size())
        return refused(err, status, QStringLiteral("user_ip_whitelist_target_not_found"), 409);
    if (targets.isEmpty())
        return refused(err, status, QStringLiteral("user_ip_whitelist_no_matching_users"), 409);
    const bool callerMayTouchAdmins = permissions.isPlatformAdmin(caller) || caller.role == QLatin1String("admin");
    if (!callerMayTouchAdmins) {
        for (const WhitelistTarget& t : targets) {
            if (t.role == QLatin1String("admin"))
                return refused(err, status, QStringLiteral("role_scope_forbidden"), 403);
        }
    }
    // The cheaper question comes first: a caller who holds the power outright needs no check per
    // target, which matters when a filter matches many users.
    bool callerHoldsApproverPower = permissions.holdsEveryPermission(caller);
    if (!callerHoldsApproverPower) {
        QString probeErr;
        int probeStatus = 200;
        callerHoldsApproverPower = permissions.requireApproverPower(caller, &probeErr, &probeStatus);
        // Status 500 means the probe itself failed, so the request ends. Any other refusal only
        // says that the caller lacks the general power, and the targets are then judged one by
        // one.
        if (!callerHoldsApproverPower && probeStatus == 500)
            return refused(err, status, probeErr, 500);
    }
    for (const WhitelistTarget& t : targets) {
        // The flag does not change inside the loop, so a caller with the power leaves on the first
        // pass. Otherwise the first target that is refused decides the code and status.
        if (callerHoldsApproverPower)
            break;
        QString guardErr;
        int guardStatus = 200;
        if (!permissions.requireApproverPowerOver(caller, t.id, tenantId, &guardErr, &guardStatus))
            return refused(err, status, guardErr, guardStatus);
    }
    return true;
}

// The update's audit record, on the request's connection, so it commits or rolls back with the change itself.
bool auditWhitelistUpdate(const VyrnConfig& config, const QSqlDatabase& db, const AuthUser& caller,
                          const QString& corpId, qint64 tenantId, const WhitelistSelection& selection,
                          const QJsonArray& requestedIdTexts, int count, const QStringList& whitelist, QString* err,
                          int* status)
{
    AuditEvent event;
    event.eventType = QStringLiteral("user.ip_whitelist.updated");
    event.severity = QStringLiteral("info");
    event.sensitivityLevel = QStringLiteral("normal");
    event.corpId = corpId;
    event.nodeId = config.nodeId;
    // The event's user is the caller who made the change; the users it was made to appear only in
    // the details below. The corp and tenant are those of the request's scope.
    event.username = caller.username;
    event.userId = caller.userId;
    event.tenantId = tenantId;
    event.status = QStringLiteral("success");
    // Records how many entries were set, not the addresses themselves. An empty whitelist is
    // recorded as "clear".
    QJsonObject details{{QStringLiteral("selectionMode"), selection.mode},
                        {QStringLiteral("matchedCount"), count},
                        {QStringLiteral("modifiedCount"), count},
                        {QStringLiteral("ipWhitelistCount"), int(whitelist.size())},
                        {QStringLiteral("action"), whitelist.isEmpty() ? QStringLiteral("clear") : QStringLiteral("set")}};
    // An explicit selection is recorded by its ids, a filter by its conditions; for a filter, the
    // individual users matched are not listed, only their number.
    if (selection.mode == QLatin1String("explicit"))
        details.insert(QStringLiteral("targetUserIds"), requestedIdTexts);
    else
        details.insert(QStringLiteral("filter"), userFilterJson(selection.filter));
    event.details = details;
    VyrnAuditService audit(config, db);
    QString auditErr;
    // A failed audit write fails the whole update: the caller rolls back, so no whitelist changes
    // without its record.
    if (!audit.writeEvent(event, &auditErr))
        return refused(err, status, auditErr.isEmpty() ? QStringLiteral("audit_insert_failed") : auditErr, 500);
    return true;
}

}  // namespace

// Applies one whitelist to every selected user, or to none of them. The body is validated in full
// before the transaction begins, so a malformed request does not open one.
QJsonObject VyrnPermissionService::userIpWhitelistUpdate(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                         int* status) const
{
    QString corpId;
    qint64 tenantId = 0;
    if (!manageFrame(caller, body, &corpId, &tenantId, err, status))
        return QJsonObject();
    const QJsonValue whitelistValue = body.value(QStringLiteral("ipWhitelist"));
    // A missing list is refused and not read as empty, since an empty array is the request to
    // remove the whitelists.
    if (!whitelistValue.isArray()) {
        refuse(err, status, QStringLiteral("bad_user_ip_whitelist_request"), 400);
        return QJsonObject();
    }
    WhitelistSelection selection;
    QStringList whitelist;
    if (!readWhitelistSelection(body, &selection, err, status) ||
        !readWhitelistEntries(whitelistValue, &whitelist, err, status))
        return QJsonObject();

    // A copied QSqlDatabase refers to the same connection, so the transaction begun through this
    // non-const handle covers the statements run through db.
    QSqlDatabase conn = db;
    QString txErr;
    // Begun before the targets are read, so the lookup, the permission checks and the writes
    // belong to one transaction. From here on, each way out has to commit or roll back.
    if (!beginImmediateTransaction(conn, &txErr, QStringLiteral("user_ip_whitelist_tx_begin_failed"), 5)) {
        refuse(err, status, txErr, 500);
        return QJsonObject();
    }
    // For failures whose code is still to be set. Checks that have already filled err and status
    // use the plain rollback further down, so that their code is not replaced.
    auto abort = [this, err, status](const QString& code, int st) {
        vyrn_org::rollback(db);
        refuse(err, status, code, st);
        return QJsonObject();
    };
    QList<WhitelistTarget> targets;
    QString dbText;
    if (!readWhitelistTargets(db, tenantId, selection, &targets, &dbText))
        return abort(QStringLiteral("user_ip_whitelist_lookup_failed:%1").arg(dbText), 500);
    QJsonArray requestedIdTexts;
    // Ids go out as text because a JSON number could not carry the larger ones exactly. They keep
    // the order of the request, and the array stays empty for a filter.
    for (qint64 id : std::as_const(selection.requestedIds))
        requestedIdTexts.append(QString::number(id));
    // Serves as both the matched and the modified count: each target is written, even when its
    // list was the same before.
    const int count = int(targets.size());
    bool written = checkWhitelistTargets(*this, caller, tenantId, selection, targets, err, status);
    // Does nothing when the checks refused, and stops at the first failed write. Rows already
    // written in this loop are taken back by the rollback below.
    for (qsizetype i = 0; written && i < targets.size(); ++i) {
        const WhitelistTarget& t = targets.at(i);
        QString writeErr;
        // The name comes from the user row just read, not from the request, because it is stored
        // in the conditions and compared on every later read.
        if (!writeUserIpWhitelist(db, tenantId, corpId, t.id, t.username, whitelist, &writeErr))
            written = refused(err, status, writeErr, 500);
    }
    // The short circuit skips the audit record when nothing was written, and keeps the error that
    // the earlier step has set.
    if (!written ||
        !auditWhitelistUpdate(config, db, caller, corpId, tenantId, selection, requestedIdTexts, count, whitelist, err,
                              status)) {
        vyrn_org::rollback(db);
        return QJsonObject();
    }
    QString commitErr;
    if (!vyrn_org::commit(db, &commitErr))
        return abort(QStringLiteral("user_ip_whitelist_tx_commit_failed:%1").arg(commitErr), 500);

    QJsonObject reply{{QStringLiteral("selectionMode"), selection.mode},
                      {QStringLiteral("matchedCount"), count},
                      {QStringLiteral("modifiedCount"), count},
                      {QStringLiteral("ipWhitelist"), QJsonArray::fromStringList(whitelist)}};
    if (selection.mode == QLatin1String("explicit"))
        reply.insert(QStringLiteral("userIds"), requestedIdTexts);
    if (status)
        *status = 200;
    return reply;
}
