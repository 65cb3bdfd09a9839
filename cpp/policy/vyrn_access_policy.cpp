#include "policy/vyrn_access_policy.h"

#include "core/vyrn_common.h"
#include "db/vyrn_revision_cache.h"
#include "db/vyrn_db_migrate.h"
#include "db/vyrn_db_point_read.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_sql_forms.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QMutex>
#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimeZone>
#include <QVariant>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <optional>

namespace {

// Guards g_evaluator. The flag below is also written under it, so that the two change together.
QMutex g_seamMutex;
VyrnPolicyService::Evaluator g_evaluator;
// Whether a test installed an evaluator: read without the lock, so that a server's requests never queue on it.
std::atomic<bool> g_evaluatorInstalled{false};

VyrnPolicyService::Evaluator currentEvaluator()
{
    // The acquire pairs with the release in setEvaluatorForTesting: a thread that sees the flag
    // set also sees what was written before it. The evaluator is returned as a copy, so it runs
    // after the lock is released.
    if (!g_evaluatorInstalled.load(std::memory_order_acquire))
        return {};
    QMutexLocker lock(&g_seamMutex);
    return g_evaluator;
}

// A per-user whitelist row (a "USER-IP-" rule on an all-digit user key) can only pass the subject test by
// equalling the caller's id text or user name: such a key has no case, blanks or wildcard. Those rows sit in their
// own partial index, looked up by the two keys (one lookup each, the second only when the keys differ: an IN list
// would build a temporary table on every request; binds: tenant, tenant, key, tenant, other key, key), so a tenant with
// thousands of whitelisted users costs a request no more rows than one without; every other enabled rule comes from the
// rules' partial index. The condition below must stay identical, term for term, to the WHERE clauses of the two
// indexes.
#define VYRN_WHITELIST_ROW                                                                                        \
    "{ilike(policy_id, 'USER-IP-%')} AND subject_type='user' AND {all_digits(subject_key)}"
// evaluateRules reads these columns by position, from 0 for policy_id to 9 for conditions_json, so
// a change of order here must be repeated there.
#define VYRN_RULE_COLUMNS                                                                                         \
    "policy_id, name, subject_type, subject_key, action_key, source_ip, timezone, schedule_json, effect, "        \
    "conditions_json"
// The three parts never return the same row twice: the first leaves out whitelist rows, and the
// third skips keys equal to the second's. USER-IP- rules come before all others whatever their
// priority: USER-IP-7 with priority 900 is tried before an ordinary rule with priority 1. The
// trailing policy_id and id make the order, and so the first match, stable among equal priorities.
const QString kRuleQuery = QStringLiteral(
    "SELECT " VYRN_RULE_COLUMNS " FROM (SELECT " VYRN_RULE_COLUMNS ", priority, id FROM access_policy "
    "WHERE tenant_id=? AND enabled=1 AND NOT (" VYRN_WHITELIST_ROW ") "
    "UNION ALL SELECT " VYRN_RULE_COLUMNS ", priority, id FROM access_policy "
    "WHERE tenant_id=? AND enabled=1 AND subject_key=? AND " VYRN_WHITELIST_ROW " "
    "UNION ALL SELECT " VYRN_RULE_COLUMNS ", priority, id FROM access_policy "
    "WHERE tenant_id=? AND enabled=1 AND subject_key=? AND subject_key IS DISTINCT FROM ? AND " VYRN_WHITELIST_ROW
    ") AS rules "
    "ORDER BY CASE WHEN {ilike(policy_id, 'USER-IP-%')} THEN 0 ELSE 1 END, priority, policy_id, id");
#undef VYRN_RULE_COLUMNS
#undef VYRN_WHITELIST_ROW

// Only an active role (status 0) counts, and it must be built-in or belong to the tenant. The key
// is compared as a whole, without the wildcards that user subjects allow.
const QString kRoleQuery = QStringLiteral(
    "SELECT 1 FROM user_role ur JOIN role r ON r.id=ur.role_id WHERE ur.user_id=? AND r.status=0 AND r.role_key=? "
    "AND (r.scope='builtin' OR (r.scope='tenant' AND r.tenant_id=?)) LIMIT 1");

// For a group rule the subject key is a workspace id, and the caller must be an active member of
// that workspace in the same tenant.
const QString kGroupQuery = QStringLiteral(
    "SELECT 1 FROM project_workspace_member WHERE tenant_id=? AND user_id=? AND workspace_id=? AND status='active' "
    "LIMIT 1");

// In these lists the order is the precedence: firstContextText takes the first name that has text.
const QStringList& userIdKeys()
{
    static const QStringList keys{QStringLiteral("userId"), QStringLiteral("uid")};
    return keys;
}
const QStringList& userNameKeys()
{
    static const QStringList keys{QStringLiteral("username"), QStringLiteral("user"), QStringLiteral("account")};
    return keys;
}
const QStringList& actionKeys()
{
    static const QStringList keys{QStringLiteral("action"), QStringLiteral("actionKey"), QStringLiteral("operation")};
    return keys;
}
const QStringList& sourceKeys()
{
    static const QStringList keys{QStringLiteral("sourceIp"), QStringLiteral("ip"), QStringLiteral("clientIp")};
    return keys;
}

// Condition base keys and the context keys each reads; any other key reads only itself.
const QHash<QString, QStringList>& conditionAliases()
{
    // Keys are looked up exactly as written: "sourceIp" also reads ip and clientIp, while
    // "sourceip" reads only itself.
    static const QHash<QString, QStringList> aliases{
        {QStringLiteral("username"), userNameKeys()},
        {QStringLiteral("userId"), userIdKeys()},
        {QStringLiteral("sourceIp"), sourceKeys()},
        {QStringLiteral("method"), {QStringLiteral("method")}},
        {QStringLiteral("path"), {QStringLiteral("path"), QStringLiteral("uri")}},
        {QStringLiteral("action"), {QStringLiteral("action"), QStringLiteral("operation")}},
        {QStringLiteral("srcAddress"), {QStringLiteral("srcAddress"), QStringLiteral("src")}},
        {QStringLiteral("dstAddress"), {QStringLiteral("dstAddress"), QStringLiteral("dst")}},
    };
    return aliases;
}

inline bool sameCharIgnoringCase(QChar a, QChar b)
{
    if (a == b)
        return true;
    // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61). The letter range test is needed because
    // the same bit turns '@' (0x40) into a backquote (0x60), and those two must stay different.
    if (a.unicode() < 128 && b.unicode() < 128) {
        const ushort x = a.unicode() | 0x20, y = b.unicode() | 0x20;
        return x == y && x >= 'a' && x <= 'z';
    }
    return a.toCaseFolded() == b.toCaseFolded();
}

// Linear glob: one backtrack point (the last star), O(value × pattern) at worst; no recursion, no regex.
bool globMatches(QStringView pattern, QStringView value)
{
    qsizetype p = 0, v = 0, star = -1, mark = 0;
    const qsizetype pn = pattern.size(), vn = value.size();
    while (v < vn) {
        if (p < pn && pattern[p] == QLatin1Char('*')) {
            star = p++;
            mark = v;
        } else if (p < pn && sameCharIgnoringCase(pattern[p], value[v])) {
            ++p;
            ++v;
        } else if (star >= 0) {
            p = star + 1;
            v = ++mark;
        } else {
            return false;
        }
    }
    // Once the value is used up, only stars may be left in the pattern: "ab*" matches "ab", "ab*c"
    // does not.
    while (p < pn && pattern[p] == QLatin1Char('*'))
        ++p;
    return p == pn;
}

// Zones by id, shared by every evaluation of the process; an id that names no zone is kept as an invalid zone so
// it is not looked up again. Bounded: ids come from tenant rows.
QTimeZone cachedZone(const QString& id)
{
    static QMutex mutex;
    static QHash<QString, QTimeZone> zones;
    {
        QMutexLocker lock(&mutex);
        const auto it = zones.constFind(id);
        if (it != zones.constEnd())
            return it.value();
    }
    // The zone is built outside the lock, so a slow lookup does not hold up other threads. Two
    // threads may build the same zone at once; the second insert then replaces an equal entry.
    const QByteArray raw = id.toUtf8();
    const QTimeZone zone = raw.isEmpty() ? QTimeZone() : QTimeZone(raw);
    QMutexLocker lock(&mutex);
    // Nothing is evicted. Once 512 ids are stored, a new one still works but is built again on
    // every call.
    if (zones.size() < 512)
        zones.insert(id, zone);
    return zone;
}

bool scheduleMatches(const QJsonObject& schedule, const QString& zoneId, const QJsonObject& context)
{
    if (schedule.isEmpty())
        return true;
    // The context may set the time to evaluate for, so "1700000000" becomes 1700000000000 ms. Text
    // that is missing, not a decimal integer, zero or negative means the current time.
    qint64 epoch = 0;
    {
        bool ok = false;
        const qint64 given = jsonStringValue(context, QStringLiteral("epochSeconds"), QString()).toLongLong(&ok, 10);
        if (ok)
            epoch = given;
    }
    return policyScheduleActive(schedule, zoneId, epoch > 0 ? epoch * 1000 : QDateTime::currentMSecsSinceEpoch());
}

}  // namespace

// An empty schedule is active at any time, but a non-empty one needs a valid zone, without which
// it is never active. The day list is tested first, then the time window, both in the zone's local
// time.
bool policyScheduleActive(const QJsonObject& schedule, const QString& zoneId, qint64 epochMs)
{
    if (schedule.isEmpty())
        return true;
    const QTimeZone zone = cachedZone(zoneId.trimmed());
    if (!zone.isValid())
        return false;
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(epochMs, zone);
    const QJsonArray days = schedule.value(QStringLiteral("days")).toArray();
    if (!days.isEmpty()) {
        // Qt counts days from 1 for Monday to 7 for Sunday. An entry that is not a number reads as
        // 0 and so matches no day.
        const int today = local.date().dayOfWeek();
        bool listed = false;
        for (const QJsonValue day : days) {
            if (day.toInt(0) == today) {
                listed = true;
                break;
            }
        }
        if (!listed)
            return false;
    }
    const QJsonValue startValue = schedule.value(QStringLiteral("start"));
    const QJsonValue endValue = schedule.value(QStringLiteral("end"));
    const QString start = startValue.isString() ? startValue.toString() : QString();
    const QString end = endValue.isString() ? endValue.toString() : QString();
    // Without both times the listed days count in full. If just one is given, the empty text of
    // the other goes through parsePolicyTimeOfDay too, and the schedule is inactive if that
    // rejects it.
    if (start.isEmpty() && end.isEmpty())
        return true;
    int startMin = 0, endMin = 0;
    if (!parsePolicyTimeOfDay(start, &startMin) || !parsePolicyTimeOfDay(end, &endMin))
        return false;
    const qint64 t = local.time().msecsSinceStartOfDay();
    const qint64 s = qint64(startMin) * 60000, e = qint64(endMin) * 60000;
    // The start is included and the end is not: 09:00 to 17:00 runs from 32400000 up to but not
    // including 61200000 ms. Equal times give an empty window, not a full day.
    if (e >= s)
        return t >= s && t < e;
    // The window crosses midnight: with 22:00 to 06:00, 23:30 passes the first test and 02:00 the
    // second. The day list was checked against the current local date, so the hours after midnight
    // need the following day to be listed.
    return t >= s || t < e;
}

namespace {

// One caller's fields, read from the context once per evaluation.
struct CallerFields {
    QString userIdText;  // decimal text of the parsed id, empty when the id does not parse
    qint64 userId = 0;
    bool hasUserId = false;
    QString username;
    QString action;
    QString sourceIp;
};

CallerFields callerFields(const QJsonObject& context)
{
    CallerFields f;
    const QString idText = firstContextText(context, userIdKeys());
    bool ok = false;
    const qint64 id = idText.toLongLong(&ok, 10);
    // The id is written back as plain decimal, so "007" matches a rule for "7". Text that does not
    // parse leaves hasUserId false, which rules out every role and group rule.
    if (ok && !idText.isEmpty()) {
        f.hasUserId = true;
        f.userId = id;
        f.userIdText = QString::number(id);
    }
    f.username = firstContextText(context, userNameKeys());
    f.action = firstContextText(context, actionKeys());
    f.sourceIp = firstContextText(context, sourceKeys());
    return f;
}

bool membershipExists(const QSqlDatabase& db, const QString& sql, const QVariantList& binds)
{
    VyrnStatement st(db, sql);
    if (!st.isPrepared())
        return false;
    // Values are bound by position, so each caller must follow its own query's order: user, key,
    // tenant for roles, but tenant, user, key for groups.
    for (const QVariant& v : binds)
        st->addBindValue(v);
    if (!st->exec())
        return false;
    return st->next();
}

// A user rule may name the caller in three ways: for id 42 and name "ann" the keys "42", "ann" and
// "user:42" all match, and wildcards are allowed. Role and group rules run one membership query
// each. An unknown subject type matches nobody.
bool subjectMatches(const QSqlDatabase& db, qint64 tenantId, const QString& type, const QString& key,
                    const CallerFields& caller)
{
    if (type == QLatin1String("all") || type == QLatin1String("any"))
        return true;
    if (type == QLatin1String("user")) {
        if (accessPatternMatches(key, caller.hasUserId ? caller.userIdText : caller.username))
            return true;
        if (accessPatternMatches(key, caller.username))
            return true;
        return caller.hasUserId && accessPatternMatches(key, QStringLiteral("user:") + caller.userIdText);
    }
    const bool role = type == QLatin1String("role");
    if (!role && type != QLatin1String("group"))
        return false;
    // Membership is stored by user id, so a caller without a positive one cannot match. An empty
    // key, which means anyone in a user rule, matches nobody here.
    if (!caller.hasUserId || caller.userId < 1 || key.isEmpty())
        return false;
    if (role)
        return membershipExists(db, kRoleQuery, {caller.userId, key, tenantId});
    return membershipExists(db, kGroupQuery, {tenantId, caller.userId, key});
}

}  // namespace

// Gives the rule query with its braced forms expanded for SQLite, built once. evaluateRules does
// not use this text; it passes the unexpanded query to VyrnPointRead.
const QString& accessRuleQueryText()
{
    static const QString sqlite = [] {
        QString text;
        vyrnExpandSqlForms(VyrnSqlEngine::Sqlite, kRuleQuery, &text);
        return text;
    }();
    return sqlite;
}

bool accessPatternMatches(const QString& pattern, const QString& value)
{
    const QStringView p = QStringView(pattern).trimmed();
    // These patterns match even an empty value, whereas any other text needs a value: a rule
    // limited to one source does not match a request whose source is unknown. The word "any"
    // counts only in lower case; "ANY" is ordinary text.
    if (p.isEmpty() || p == QLatin1String("*") || p == QLatin1String("any"))
        return true;
    if (value.isEmpty())
        return false;
    if (!p.contains(QLatin1Char('*'))) {
        // Characters are compared one unit at a time, so texts of different length cannot match
        // and the loop may index both.
        if (p.size() != value.size())
            return false;
        for (qsizetype i = 0; i < p.size(); ++i) {
            if (!sameCharIgnoringCase(p[i], value[i]))
                return false;
        }
        return true;
    }
    return globMatches(p, value);
}

// A name with empty text is passed over, unlike a string that merely differs:
// {"userId":"","uid":"42"} gives "42". The result is empty when no name has text.
QString firstContextText(const QJsonObject& context, const QStringList& keys)
{
    for (const QString& key : keys) {
        const QString text = jsonStringValue(context, key, QString());
        if (!text.isEmpty())
            return text;
    }
    return QString();
}

// Every condition must hold, while the elements of an array are alternatives. A condition whose
// expected value is null is ignored, and an empty object of conditions always matches.
bool accessConditionsMatch(const QJsonObject& conditions, const QJsonObject& context)
{
    for (auto it = conditions.constBegin(); it != conditions.constEnd(); ++it) {
        const QJsonValue expected = it.value();
        if (expected.isNull())
            continue;
        QString base = it.key();
        // The suffix is five characters long and is accepted in any case; what remains is the key
        // to look up, so "sourceIpNotIn" reads the sourceIp names.
        const bool negated = base.endsWith(QLatin1String("NotIn"), Qt::CaseInsensitive);
        if (negated)
            base.chop(5);
        const auto alias = conditionAliases().constFind(base);
        const QString actual =
            alias != conditionAliases().constEnd() ? firstContextText(context, alias.value()) : firstContextText(context, {base});
        // Stays false for an empty array, so an empty list fails a plain condition and satisfies a
        // negated one.
        bool hit = false;
        if (expected.isArray()) {
            for (const QJsonValue element : expected.toArray()) {
                if (accessPatternMatches(element.isString() ? element.toString() : QString(), actual)) {
                    hit = true;
                    break;
                }
            }
        } else {
            hit = accessPatternMatches(expected.isString() ? expected.toString() : QString(), actual);
        }
        if (hit == negated)
            return false;
    }
    return true;
}

VyrnPolicyService::VyrnPolicyService(const VyrnConfig& configuration, QSqlDatabase connection)
    : config(configuration), db(std::move(connection))
{
}

// Affects every service in the process, not just one instance. An empty function removes the
// evaluator and restores evaluation by the stored rules.
void VyrnPolicyService::setEvaluatorForTesting(Evaluator evaluator)
{
    QMutexLocker lock(&g_seamMutex);
    g_evaluator = std::move(evaluator);
    // Stored after the evaluator is in place, so no thread can see the flag set before the
    // function it announces.
    g_evaluatorInstalled.store(static_cast<bool>(g_evaluator), std::memory_order_release);
}

QJsonObject VyrnPolicyService::defaultAllowDecision()
{
    // Built once: every request without a matching rule answers it.
    static const QJsonObject decision{{QStringLiteral("matched"), false},
                                      {QStringLiteral("effect"), QStringLiteral("allow")},
                                      {QStringLiteral("auditOnly"), false},
                                      {QStringLiteral("reason"), QStringLiteral("default_allow")},
                                      {QStringLiteral("fallbackSource"), QStringLiteral("default_allow")}};
    // QJsonObject shares its data until it is written to, so a caller such as policyPreview can
    // add members to its copy without changing this object.
    return decision;
}

namespace
{

// The columns of one rule row, as the rule query returns them.
using RuleRow = std::array<QString, 10>;
using RuleRows = QList<RuleRow>;

// The rule rows of a tenant for one pair of caller keys kept at the tenant's access revision
// (db/vyrn_access_revision.h).
constexpr qsizetype kRuleCacheCapacity = 65536;

VyrnRevisionCache<RuleRows>& ruleCache()
{
    static VyrnRevisionCache<RuleRows> cache(kRuleCacheCapacity);
    return cache;
}

QString ruleCacheKey(const QString& databaseKey, qint64 tenantId, const CallerFields& caller)
{
    return QStringLiteral("%1\x1f%2\x1f%3\x1f%4")
        .arg(databaseKey, QString::number(tenantId), caller.hasUserId ? caller.userIdText : caller.username,
             caller.username);
}

const QByteArray& ruleQueryText()
{
    static const QByteArray text = kRuleQuery.toUtf8();
    return text;
}

void bindRuleQuery(VyrnPointRead& st, qint64 tenantId, const QString& key, const QString& username)
{
    st.bind(1, tenantId);
    st.bind(2, tenantId);
    st.bind(3, key);
    st.bind(4, tenantId);
    st.bind(5, username);
    st.bind(6, key);
}

bool readRuleRows(const QSqlDatabase& db, qint64 tenantId, const QString& key, const QString& username,
                  RuleRows* rows, QString* failure)
{
    VyrnPointRead st(db, ruleQueryText().constData());
    bindRuleQuery(st, tenantId, key, username);
    while (st.next()) {
        RuleRow row;
        for (int c = 0; c < int(row.size()); ++c)
            row[c] = st.text(c);
        rows->append(std::move(row));
    }
    if (!st.isPrepared() || st.failed()) {
        rows->clear();
        *failure = st.lastError().text();
        return false;
    }
    return true;
}

// The tenant's enabled rules for the caller's keys, in evaluation order: kept ones when `at` (the revision the
// caller's session read returned) finds them, else read now, and kept when the tenant's revision can be read
// first (what is kept at a revision is then never older than the state it names).
bool ruleRows(const QSqlDatabase& db, const QString& databaseKey, qint64 tenantId, const CallerFields& caller,
              const std::optional<VyrnAccessRevision>& at, RuleRows* rows, QString* failure)
{
    const QString& key = caller.hasUserId ? caller.userIdText : caller.username;
    const auto read = [&] { return readRuleRows(db, tenantId, key, caller.username, rows, failure); };
    if (!at || at->tenantId != tenantId || !accessCacheEnabled())
        return read();
    return ruleCache().findOrRead(ruleCacheKey(databaseKey, tenantId, caller), *at, db, rows, read);
}

// Whether one rule decides the request, *result then its decision; text(c) is the rule's column c as the rule query
// returns it. A role or group rule asks the database for the caller's membership; context() is read only by a rule
// with a schedule or conditions.
template <typename Text>
bool ruleDecides(const QSqlDatabase& db, qint64 tenantId, const CallerFields& caller, const Text& text,
                 const std::function<const QJsonObject&()>& context, QJsonObject* result)
{
    const QString subjectType = text(2);
    const QString subjectKey = text(3);
    if (!subjectMatches(db, tenantId, subjectType, subjectKey, caller))
        return false;
    if (!accessPatternMatches(text(4), caller.action) || !accessPatternMatches(text(5), caller.sourceIp))
        return false;
    if (!scheduleMatches(parseJsonObjectText(text(7)), text(6), context()))
        return false;
    if (!accessConditionsMatch(parseJsonObjectText(text(9)), context()))
        return false;
    if (result) {
        const QString effect = text(8);
        const bool audit = effect == QLatin1String("audit");
        *result = QJsonObject{{QStringLiteral("matched"), true},
                              {QStringLiteral("policyId"), text(0)},
                              {QStringLiteral("name"), text(1)},
                              {QStringLiteral("subjectType"), subjectType},
                              {QStringLiteral("subjectKey"), subjectKey},
                              {QStringLiteral("effect"), audit ? QStringLiteral("allow") : effect},
                              {QStringLiteral("auditOnly"), audit},
                              {QStringLiteral("reason"), effect == QLatin1String("deny")
                                                             ? QStringLiteral("policy_denied")
                                                             : QStringLiteral("policy_matched")},
                              {QStringLiteral("fallbackSource"), QStringLiteral("matched_policy")}};
    }
    return true;
}

// The rules of the tenant in order, stopping at the first match. With a revision (`at`) they come from what is
// kept at it (or are read and kept); without one they are read row by row as they are decided, a role or group
// rule's membership query running on the same connection while the statement stays open. A failed read is an
// error, never the default answer.
bool evaluateRules(const QSqlDatabase& db, const QString& databaseKey, qint64 tenantId, const CallerFields& caller,
                   const std::optional<VyrnAccessRevision>& at, const std::function<const QJsonObject&()>& context,
                   QJsonObject* result, QString* error)
{
    QString failure;
    if (at && at->tenantId == tenantId && accessCacheEnabled()) {
        RuleRows rows;
        if (!ruleRows(db, databaseKey, tenantId, caller, at, &rows, &failure)) {
            if (error)
                *error = QStringLiteral("policy_eval_failed:%1").arg(failure);
            return false;
        }
        for (const RuleRow& row : std::as_const(rows)) {
            if (ruleDecides(db, tenantId, caller, [&row](int c) -> const QString& { return row[c]; }, context,
                            result))
                return true;
        }
    } else {
        VyrnPointRead st(db, ruleQueryText().constData());
        bindRuleQuery(st, tenantId, caller.hasUserId ? caller.userIdText : caller.username, caller.username);
        while (st.next()) {
            if (ruleDecides(db, tenantId, caller, [&st](int c) { return st.text(c); }, context, result))
                return true;
        }
        if (!st.isPrepared() || st.failed()) {
            if (error)
                *error = QStringLiteral("policy_eval_failed:%1").arg(st.lastError().text());
            return false;
        }
    }
    if (result)
        *result = VyrnPolicyService::defaultAllowDecision();
    return true;
}

// A text field as callerFields reads it from a context object: trimmed, and null when nothing is left.
QString contextText(const QString& value)
{
    const QString text = value.trimmed();
    return text.isEmpty() ? QString() : text;
}

// What callerFields reads from a context made of the caller's fields: the id's decimal text always parses back to
// the id.
CallerFields accessCallerFields(const VyrnAccessCaller& caller)
{
    CallerFields fields;
    fields.hasUserId = true;
    fields.userId = caller.userId;
    fields.userIdText = QString::number(caller.userId);
    fields.username = contextText(caller.username);
    fields.action = contextText(caller.action);
    fields.sourceIp = contextText(caller.sourceIp);
    return fields;
}

}  // namespace

bool VyrnPolicyService::callerRulesKept(qint64 tenantId, const VyrnAccessCaller& caller) const
{
    if (tenantId < 1 || !caller.at || caller.at->tenantId != tenantId || !accessCacheEnabled() ||
        g_evaluatorInstalled.load(std::memory_order_acquire))
        return false;
    const CallerFields fields = accessCallerFields(caller);
    RuleRows rows;
    if (!ruleCache().find(ruleCacheKey(vyrnRevisionCacheDatabaseKey(config), tenantId, fields), *caller.at, &rows))
        return false;
    // A role or group rule asks the database for the caller's membership.
    return std::none_of(rows.cbegin(), rows.cend(), [](const RuleRow& row) {
        return row[2] == QLatin1String("role") || row[2] == QLatin1String("group");
    });
}

bool VyrnPolicyService::evaluateAccess(qint64 tenantId, const QJsonObject& context, QJsonObject* result, QString* error)
{
    if (tenantId < 1) {
        if (error)
            *error = QStringLiteral("missing_tenant_id");
        return false;
    }
    if (const Evaluator evaluator = currentEvaluator())
        return evaluator(tenantId, context, result, error);
    return evaluateRules(
        db, QString(), tenantId, callerFields(context), std::nullopt,
        [&context]() -> const QJsonObject& { return context; }, result, error);
}

bool VyrnPolicyService::evaluateCallerAccess(qint64 tenantId, const VyrnAccessCaller& caller,
                                             const std::function<QJsonObject()>& makeContext, QJsonObject* result,
                                             QString* error)
{
    if (tenantId < 1) {
        if (error)
            *error = QStringLiteral("missing_tenant_id");
        return false;
    }
    if (const Evaluator evaluator = currentEvaluator())
        return evaluator(tenantId, makeContext(), result, error);
    const CallerFields fields = accessCallerFields(caller);
    std::optional<QJsonObject> context;
    return evaluateRules(
        db, caller.at ? vyrnRevisionCacheDatabaseKey(config) : QString(), tenantId, fields, caller.at,
        [&]() -> const QJsonObject& {
            if (!context)
                context = makeContext();
            return *context;
        },
        result, error);
}

bool VyrnPolicyService::evaluateAccessForCorp(const QString& corpId, const QJsonObject& context,
                                              QJsonObject* decision, QString* error)
{
    qint64 tenantId = 0;
    if (!resolvePolicyTenantId(corpId, &tenantId, error))
        return false;
    return evaluateAccess(tenantId, context, decision, error);
}

// Finds the tenant by its corp id, trimmed, and only if its status is 0; a corp with another
// status is answered as corp_not_found. A blank id is refused without a query.
bool VyrnPolicyService::resolvePolicyTenantId(const QString& corpId, qint64* tenantId, QString* err)
{
    const QString corp = corpId.trimmed();
    if (corp.isEmpty()) {
        if (err)
            *err = QStringLiteral("missing_corp_id");
        return false;
    }
    VyrnStatement st(db, QStringLiteral("SELECT id FROM tenant_corp WHERE corp_id=? AND status=0 LIMIT 1"));
    if (st.isPrepared())
        st->addBindValue(corp);
    // A statement that was not prepared is neither bound nor executed, and both kinds of failure
    // are reported under the same code.
    if (!st.isPrepared() || !st->exec()) {
        if (err)
            *err = QStringLiteral("tenant_lookup_failed:%1").arg(st->lastError().text());
        return false;
    }
    if (!st->next()) {
        if (err)
            *err = QStringLiteral("corp_not_found");
        return false;
    }
    if (tenantId)
        *tenantId = st->value(0).toLongLong();
    return true;
}

// Evaluates the stored rules against a context supplied in the body instead of the caller's own
// request, so another user, source or time can be tried out.
QJsonObject VyrnPolicyService::policyPreview(const AuthUser& caller, const QJsonObject& body, QString* err,
                                             int* status)
{
    QString corpId;
    qint64 tenantId = 0;
    // Comes first because it determines the tenant whose rules are read; on failure it reports
    // through err and status itself.
    if (!resolveManageScope(caller, body, &corpId, &tenantId, err, status))
        return QJsonObject();
    // A missing context, or one that is not an object, becomes an empty object. The preview then
    // runs for a caller with no id, name, action or source.
    const QJsonObject context = body.value(QStringLiteral("context")).toObject();
    QJsonObject decision;
    QString evalErr;
    // A denial is a successful evaluation and is returned as a decision. Only a failed evaluation
    // gets here, and its status is always 500.
    if (!evaluateAccess(tenantId, context, &decision, &evalErr)) {
        if (err)
            *err = evalErr;
        if (status)
            *status = 500;
        return QJsonObject();
    }
    decision.insert(QStringLiteral("preview"), true);
    return decision;
}

qint64 accessRuleCacheHitsForTesting()
{
    return ruleCache().hits();
}

void resetAccessRuleCacheForTesting()
{
    ruleCache().clear();
}
