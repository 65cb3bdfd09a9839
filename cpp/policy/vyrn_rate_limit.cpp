/*
 * Decides which rate-limit rules apply to a user, a node or a system task, and turns byte rules
 * into a rate. The public methods check or look up the tenant, build a subject key such as
 * user:ann or node:n1, and pass on to a shared step: bytesPerSecond, consumeWindow,
 * openTransferLease or pace. bytesPerSecond gets its rules from loadEffectivePolicies, which
 * filters the tenant's rows. Failures come back as false with a code in err. Two process-wide
 * hooks, guarded by a mutex, can replace request counting and chunk sizing.
 */
#include "policy/vyrn_rate_limit.h"

#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_migrate.h"
#include "db/vyrn_db_point_read.h"
#include "policy/vyrn_access_policy.h"
#include "policy/vyrn_rate_limit_sql.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

using namespace vyrn_rate_limit;

namespace {

// Guards both hooks below, which all service objects of the process share. A hook is copied out
// under the lock and run after its release, so a slow hook holds up nobody and one that sets a
// hook itself does not deadlock.
QMutex g_seamMutex;
VyrnRateLimitService::Consumer g_consumer;
VyrnRateLimitService::ChunkBytesRule g_chunkBytesRule;

// loadEffectivePolicies reads these columns by position, from 0 for policy_id to 10 for
// exception_json, so a change of their order must be made there too. The final id in the ORDER BY
// keeps rules of equal priority and policy_id in a stable order.
const QString kRuleSql = QStringLiteral(
    "SELECT policy_id, direction, subject_type, COALESCE(subject_key,''), metric, limit_value, window_seconds, mode, "
    "timezone, schedule_json, exception_json FROM rate_limit_policy WHERE tenant_id=? AND enabled=1 "
    "ORDER BY priority, policy_id, id");
// A builtin role counts in every tenant, a tenant role only in its own, and a role whose status is
// not 0 counts for nobody. The placeholders take user id, role key and tenant id.
const QString kRoleSql = QStringLiteral(
    "SELECT 1 FROM user_role ur JOIN role r ON r.id=ur.role_id WHERE ur.user_id=? AND r.status=0 AND r.role_key=? "
    "AND (r.scope='builtin' OR (r.scope='tenant' AND r.tenant_id=?)) LIMIT 1");
// The placeholders take tenant id, user id and workspace id. This order differs from the role
// query, so holdsRole and inGroup pass their arguments differently.
const QString kGroupSql = QStringLiteral(
    "SELECT 1 FROM project_workspace_member WHERE tenant_id=? AND user_id=? AND workspace_id=? AND status='active' "
    "LIMIT 1");
const QString kTenantSql = QStringLiteral("SELECT id FROM tenant_corp WHERE corp_id=? AND status=0 LIMIT 1");

// The canonical direction a caller's word asks for: "send", "recv" and "xfer" are aliases.
QString canonicalDirection(const QString& direction)
{
    // Only the caller's word is mapped. A rule row has to store upload, download or crossNode
    // itself to be matched through an alias. Other words come back trimmed, not refused.
    const QString d = direction.trimmed();
    if (d == QLatin1String("send"))
        return QStringLiteral("upload");
    if (d == QLatin1String("recv"))
        return QStringLiteral("download");
    if (d == QLatin1String("xfer"))
        return QStringLiteral("crossNode");
    return d;
}

// A failed query counts as "not a member".
bool memberOf(const QSqlDatabase& db, const QString& sql, const QVariant& a, const QVariant& b, const QVariant& c)
{
    VyrnStatement st(db, sql);
    if (!st.isPrepared())
        return false;
    // Values are bound in the order of the question marks, so the three arguments have no fixed
    // meaning here; each caller must follow its own statement.
    st->addBindValue(a);
    st->addBindValue(b);
    st->addBindValue(c);
    return st->exec() && st->next();
}

bool holdsRole(const QSqlDatabase& db, qint64 tenantId, qint64 userId, const QString& roleKey)
{
    // The cheap checks come first: system and node subjects carry user id 0 and so never cost a
    // query here.
    return userId >= 1 && !roleKey.isEmpty() && memberOf(db, kRoleSql, userId, roleKey, tenantId);
}

bool inGroup(const QSqlDatabase& db, qint64 tenantId, qint64 userId, const QString& workspaceId)
{
    return userId >= 1 && !workspaceId.isEmpty() && memberOf(db, kGroupSql, tenantId, userId, workspaceId);
}

// Other JSON types read as empty text, so an exception has to list user 42 as the string "42", not
// as a number.
QString elementText(const QJsonValue& v)
{
    return v.isString() ? v.toString() : QString();
}

// Ignores case, unlike the exact comparison in subjectApplies: an exception for "Ann" covers ann,
// while a user rule for "Ann" does not.
bool listHolds(const QJsonArray& list, const QString& value)
{
    for (const QJsonValue v : list) {
        if (elementText(v).compare(value, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// Holds references, not copies. loadEffectivePolicies builds it from its own parameters, so it
// must not outlive that call.
struct Subject {
    const QString& type;
    const QString& key;
    qint64 userId;
    const QString& userName;
};

// A user rule may name the id, the username or the subject key: for user 42 named ann, the keys
// 42, ann and user:ann all match. Role and group rules are looked up by user id, so a system
// subject, which carries id 0, is reached only by "all" and "any". An unknown type applies to
// nobody.
bool subjectApplies(const QSqlDatabase& db, qint64 tenantId, const QString& type, const QString& key,
                    const Subject& s)
{
    if (type == QLatin1String("all") || type == QLatin1String("any"))
        return true;
    if (type == QLatin1String("user"))
        return s.type == QLatin1String("user") &&
               (key == QString::number(s.userId) || key == s.userName || key == s.key);
    if (type == QLatin1String("role"))
        return holdsRole(db, tenantId, s.userId, key);
    if (type == QLatin1String("group"))
        return inGroup(db, tenantId, s.userId, key);
    // The rule's key may be stored with or without the prefix: n1 and node:n1 both match the
    // subject node:n1.
    if (type == QLatin1String("node"))
        return s.type == QLatin1String("node") && (key == s.key || QStringLiteral("node:") + key == s.key);
    return false;
}

// One hit in one list takes the subject out of the rule. The lists that need only a text
// comparison go first, and the role and group lists, which may cost a query per entry, go last.
bool excluded(const QSqlDatabase& db, qint64 tenantId, const QJsonObject& exceptions, const Subject& s)
{
    if (exceptions.isEmpty())
        return false;
    if (listHolds(exceptions.value(QStringLiteral("userIds")).toArray(), QString::number(s.userId)))
        return true;
    if (listHolds(exceptions.value(QStringLiteral("usernames")).toArray(), s.userName))
        return true;
    const QJsonArray nodes = exceptions.value(QStringLiteral("nodeIds")).toArray();
    if (listHolds(nodes, s.key))
        return true;
    // Nodes may also be listed bare: mid(5) drops the five characters of "node:", so the subject
    // node:n1 matches an entry n1.
    if (s.type == QLatin1String("node") && s.key.startsWith(QLatin1String("node:")) &&
        listHolds(nodes, s.key.mid(5)))
        return true;
    for (const QJsonValue v : exceptions.value(QStringLiteral("roleKeys")).toArray()) {
        if (holdsRole(db, tenantId, s.userId, elementText(v)))
            return true;
    }
    for (const QJsonValue v : exceptions.value(QStringLiteral("groupIds")).toArray()) {
        if (inGroup(db, tenantId, s.userId, elementText(v)))
            return true;
    }
    return false;
}

// The username is preferred to the id: user 42 named ann gives user:ann, and without a name
// user:42. This key becomes the bucketKey of rules that are not shared, so its form must be the
// same in all methods for users.
QString userSubjectKey(const AuthUser& user)
{
    return QStringLiteral("user:") + (user.username.isEmpty() ? QString::number(user.userId) : user.username);
}

// Nodes without an id all get the key node:unknown, and with it the same bucketKey.
QString nodeSubjectKey(const QString& nodeId)
{
    const QString id = nodeId.trimmed();
    return QStringLiteral("node:") + (id.isEmpty() ? QStringLiteral("unknown") : id);
}

}  // namespace

// Compares only the part before the first colon, so a code may carry a detail:
// policy_rate_limited:p1 counts, policy_rate_limited_x does not.
bool isRateLimitedError(const QString& error)
{
    const qsizetype colon = error.indexOf(QLatin1Char(':'));
    return QStringView(error).left(colon < 0 ? error.size() : colon) == QLatin1String("policy_rate_limited");
}

// Pacing knows two directions, and a cross-node transfer counts as an upload. Rule rows are still
// matched through canonicalDirection, which keeps crossNode apart. An empty answer means the
// direction cannot be paced, and loadEffectivePolicies then refuses it for bytes.
QString pacingDirection(const QString& direction)
{
    const QString d = direction.trimmed();
    if (d == QLatin1String("download") || d == QLatin1String("recv"))
        return QStringLiteral("download");
    if (d == QLatin1String("upload") || d == QLatin1String("send") || d == QLatin1String("xfer") ||
        d == QLatin1String("crossNode"))
        return QStringLiteral("upload");
    return QString();
}

VyrnRateLimitService::VyrnRateLimitService(const VyrnConfig& config, QSqlDatabase connection)
    : configCorpId(config.tenant.corpId), dataRoot(config.dataRoot), db(std::move(connection))
{
}

// An empty function brings back the system clock or the real thread sleep. A replaced clock also
// moves rule schedules, since they are checked against nowMs.
void VyrnRateLimitService::setClock(std::function<qint64()> nowMsFn, std::function<void(int)> sleepFn)
{
    clock = std::move(nowMsFn);
    sleeper = std::move(sleepFn);
}

qint64 VyrnRateLimitService::nowMs() const
{
    return clock ? clock() : QDateTime::currentMSecsSinceEpoch();
}

void VyrnRateLimitService::sleepMs(int ms) const
{
    if (sleeper)
        sleeper(ms);
    else
        QThread::msleep(ulong(ms));
}

// Must stay the same path as rateTransferCompletionDir, which serves callers that have a config
// but no service; the suffix is spelled out in both.
QString VyrnRateLimitService::markerDir() const
{
    return dataRoot + QStringLiteral("/rate-transfer-completions");
}

QString rateTransferCompletionDir(const VyrnConfig& config)
{
    return config.dataRoot + QStringLiteral("/rate-transfer-completions");
}

// The user's own corp wins; the configured one only fills in when the user carries none.
QString VyrnRateLimitService::userCorpId(const AuthUser& user) const
{
    return user.corpId.isEmpty() ? configCorpId : user.corpId;
}

// Takes effect for all services in the process until it is set again. An empty consumer restores
// the normal counting, because consumeUserRequest tests its copy before calling it.
void VyrnRateLimitService::setConsumerForTesting(Consumer consumer)
{
    QMutexLocker lock(&g_seamMutex);
    g_consumer = std::move(consumer);
}

void VyrnRateLimitService::setChunkBytesRuleForTesting(ChunkBytesRule rule)
{
    QMutexLocker lock(&g_seamMutex);
    g_chunkBytesRule = std::move(rule);
}

// Collects the tenant's enabled rules that limit this subject for one metric and direction, in
// priority order. Tests run from cheap to costly: values of the row first, then the schedule, then
// subject and exceptions, which may query memberships. True with an empty list means no rule
// applies. False means the rules could not be read or the direction cannot be paced, and must not
// be taken for "no limit".
bool VyrnRateLimitService::loadEffectivePolicies(qint64 tenantId, const QString& direction, const QString& metric,
                                                 const QString& subjectType, const QString& subjectKey,
                                                 qint64 userId, const QString& userName,
                                                 QList<EffectiveRateLimitPolicy>* out, QString* err)
{
    if (!out) {
        setErr(err, QStringLiteral("rate_limit_policy_output_missing"));
        return false;
    }
    out->clear();
    // Read on every paced chunk of every stream: a raw statement kept with the connection.
    static const QByteArray ruleSql = kRuleSql.toUtf8();
    // Bind positions count from 1, the columns read below from 0. Whether the statement could be
    // prepared is checked once, after the loop.
    VyrnPointRead q(db, ruleSql.constData());
    q.bind(1, tenantId);
    const QString wanted = canonicalDirection(direction);
    const Subject subject{subjectType, subjectKey, userId, userName};
    qint64 scheduleNowMs = -1;  // the clock is read only when a rule has a schedule
    while (q.next()) {
        const qint64 limit = q.int64(5);
        const qint64 window = q.int64(6);
        // Skipping these rows keeps the division in bytesPerSecond away from zero and lets the
        // window fit the int it is stored in.
        if (limit < 1 || window < 1 || window > std::numeric_limits<int>::max())
            continue;
        if (q.text(4) != metric || q.text(1).trimmed() != wanted)
            continue;
        // "{}" (the columns' default) is no schedule and excludes nobody: such texts are not parsed.
        const QString scheduleText = q.text(9);
        const QJsonObject schedule = scheduleText.size() > 2 ? parseJsonObjectText(scheduleText) : QJsonObject();
        if (!schedule.isEmpty()) {
            // One reading serves all rules of the call, so schedules that meet at a boundary are
            // judged at the same instant.
            if (scheduleNowMs < 0)
                scheduleNowMs = nowMs();
            if (!policyScheduleActive(schedule, q.text(8), scheduleNowMs))
                continue;
        }
        const QString type = q.text(2);
        const QString key = q.text(3);
        if (!subjectApplies(db, tenantId, type, key, subject))
            continue;
        const QString exceptionText = q.text(10);
        if (exceptionText.size() > 2 && excluded(db, tenantId, parseJsonObjectText(exceptionText), subject))
            continue;
        EffectiveRateLimitPolicy p;
        p.policyId = q.text(0);
        p.direction = q.text(1);
        p.subjectType = type;
        p.subjectKey = key;
        p.metric = q.text(4);
        p.mode = q.text(7);
        p.limitValue = limit;
        p.windowSeconds = int(window);
        // A shared rule gives all its subjects one bucketKey. In other modes each subject key has
        // its own.
        p.bucketKey = p.mode == QLatin1String("shared") ? QStringLiteral("shared") : subjectKey;
        out->append(std::move(p));
    }
    // A failed step ends the loop just as the last row does. The partial list is dropped, because
    // a caller would otherwise work with too few limits.
    if (!q.isPrepared() || q.failed()) {
        out->clear();
        setErr(err, QStringLiteral("rate_limit_query_failed:") + sqliteErrorText(q.lastError()));
        return false;
    }
    // Checked last, so a database failure is reported ahead of a bad direction. Metrics other than
    // bytes let an unknown direction through.
    if (metric == QLatin1String("bytes") && pacingDirection(direction).isEmpty()) {
        setErr(err, QStringLiteral("bad_rate_limit_direction"));
        return false;
    }
    return true;
}

// The strictest rule wins. With 6000 bytes per 60 seconds and 1000 bytes per 5 seconds the rates
// are 100 and 200, and the answer is 100. A rate of 0 together with true means that no byte rule
// applies.
bool VyrnRateLimitService::bytesPerSecond(qint64 tenantId, const QString& direction, const QString& subjectType,
                                          const QString& subjectKey, qint64 userId, const QString& userName,
                                          qint64* rate, QString* err)
{
    QList<EffectiveRateLimitPolicy> policies;
    if (!loadEffectivePolicies(tenantId, direction, QStringLiteral("bytes"), subjectType, subjectKey, userId,
                               userName, &policies, err))
        return false;
    qint64 smallest = 0;
    for (const EffectiveRateLimitPolicy& p : policies) {
        // Whole-number division can give 0, which would read as unlimited: 30 bytes per 60 seconds
        // is therefore raised to 1.
        const qint64 r = qMax<qint64>(1, p.limitValue / p.windowSeconds);
        if (smallest == 0 || r < smallest)
            smallest = r;
    }
    *rate = smallest;
    return true;
}

bool VyrnRateLimitService::userBytesPerSecond(const AuthUser& user, const QString& direction, qint64* rate,
                                              QString* err)
{
    // A null rate is allowed and only drops the number. The output is set to 0 before the first
    // check, so a failure does not leave the rate of an earlier call behind.
    qint64 ignored = 0;
    qint64* out = rate ? rate : &ignored;
    *out = 0;
    if (user.tenantId < 1) {
        setErr(err, QStringLiteral("missing_tenant_id"));
        return false;
    }
    return bytesPerSecond(user.tenantId, direction, QStringLiteral("user"), userSubjectKey(user), user.userId,
                          user.username, out, err);
}

// The subject type is system with user id 0, so only rules for "all" or "any" can apply. corpId
// must be present but plays no part in choosing the rules; tenantId does that.
bool VyrnRateLimitService::systemBytesPerSecond(qint64 tenantId, const QString& corpId, const QString& direction,
                                                const QString& ownerKey, qint64* rate, QString* err)
{
    qint64 ignored = 0;
    qint64* out = rate ? rate : &ignored;
    *out = 0;
    if (tenantId < 1 || corpId.trimmed().isEmpty()) {
        setErr(err, QStringLiteral("missing_tenant_id"));
        return false;
    }
    // The same fallback key is used by consumeSystemBytes and paceSystem, so work without an owner
    // is one subject in all three.
    const QString key = ownerKey.trimmed();
    return bytesPerSecond(tenantId, direction, QStringLiteral("system"), key.isEmpty() ? QStringLiteral("system") : key,
                          0, QString(), out, err);
}

bool VyrnRateLimitService::nodeBytesPerSecond(const QString& corpId, const QString& nodeId, qint64* rate,
                                              QString* err)
{
    qint64 ignored = 0;
    qint64* out = rate ? rate : &ignored;
    *out = 0;
    if (corpId.trimmed().isEmpty()) {
        setErr(err, QStringLiteral("missing_tenant_id"));
        return false;
    }
    qint64 tenantId = 0;
    if (!resolveRateLimitTenantId(corpId, &tenantId, err))
        return false;
    // xfer is matched as crossNode, so upload and download rules do not limit traffic between
    // nodes.
    return bytesPerSecond(tenantId, QStringLiteral("xfer"), QStringLiteral("node"), nodeSubjectKey(nodeId), 0,
                          QString(), out, err);
}

// Sizes a chunk to about four seconds of the user's upload rate, but at least 65536 bytes and
// never more than requested. For a request of 8388608 bytes, a rate of 1000000 gives 4000000,
// while a rate of 10000 gives 40000, which is raised to 65536. A request of 1000 stays 1000.
bool VyrnRateLimitService::uploadChunkBytes(const AuthUser& user, qint64 requestedBytes, qint64* chunkBytes,
                                            QString* err)
{
    if (!chunkBytes || requestedBytes < 1) {
        setErr(err, QStringLiteral("upload_chunk_size_invalid"));
        return false;
    }
    ChunkBytesRule rule;
    {
        QMutexLocker lock(&g_seamMutex);
        rule = g_chunkBytesRule;
    }
    if (rule)
        return rule(user, requestedBytes, chunkBytes, err);
    *chunkBytes = 0;
    qint64 rate = 0;
    if (!userBytesPerSecond(user, QStringLiteral("upload"), &rate, err))
        return false;
    // Without an upload byte rule the upload is not limited, so the requested size stands.
    if (rate == 0) {
        *chunkBytes = requestedBytes;
        return true;
    }
    // Beyond this rate, rate * 4 would overflow a qint64. Four seconds of it exceed what can be
    // requested, so the requested size is the right answer anyway.
    if (rate > kInt64Max / 4) {
        *chunkBytes = requestedBytes;
        return true;
    }
    *chunkBytes = qMin(requestedBytes, qMax<qint64>(65536, rate * 4));
    return true;
}

// A corp whose status is not 0 is reported as corp_not_found, just like an unknown one, while a
// failed query has its own code. A null tenantId asks only whether the corp exists.
bool VyrnRateLimitService::resolveRateLimitTenantId(const QString& corpId, qint64* tenantId, QString* err)
{
    VyrnStatement st(db, kTenantSql);
    if (!run(st, {corpId}, QStringLiteral("tenant_lookup_failed"), err))
        return false;
    if (!st->next()) {
        setErr(err, QStringLiteral("corp_not_found"));
        return false;
    }
    if (tenantId)
        *tenantId = st->value(0).toLongLong();
    return true;
}

// Counts one request against the "requests" rules. The tenant check comes before the hook, so a
// replaced consumer does not see a user without a tenant.
bool VyrnRateLimitService::consumeUserRequest(const AuthUser& user, const QString& direction, QString* err,
                                              qint64* retryAfterMs)
{
    if (user.tenantId < 1) {
        setErr(err, QStringLiteral("missing_tenant_id"));
        return false;
    }
    Consumer consumer;
    {
        QMutexLocker lock(&g_seamMutex);
        consumer = g_consumer;
    }
    if (consumer)
        return consumer(user, direction, err, retryAfterMs);
    return consumeWindow(user.tenantId, userCorpId(user), direction, QStringLiteral("requests"),
                         QStringLiteral("user"), userSubjectKey(user), user.userId, user.username, 1, err,
                         retryAfterMs);
}

// An amount of 0 or less is charged as 1 byte, so each call that gets this far counts for
// something.
bool VyrnRateLimitService::consumeUserBytes(const AuthUser& user, const QString& direction, qint64 amount,
                                            QString* err, qint64* retryAfterMs)
{
    if (user.tenantId < 1) {
        setErr(err, QStringLiteral("missing_tenant_id"));
        return false;
    }
    return consumeWindow(user.tenantId, userCorpId(user), direction, QStringLiteral("bytes"), QStringLiteral("user"),
                         userSubjectKey(user), user.userId, user.username, qMax<qint64>(1, amount), err,
                         retryAfterMs);
}

bool VyrnRateLimitService::consumeSystemBytes(qint64 tenantId, const QString& corpId, const QString& direction,
                                              qint64 amount, const QString& ownerKey, QString* err,
                                              qint64* retryAfterMs)
{
    if (tenantId < 1 || corpId.trimmed().isEmpty()) {
        setErr(err, QStringLiteral("missing_tenant_id"));
        return false;
    }
    const QString key = ownerKey.trimmed();
    // The subject is described exactly as in systemBytesPerSecond, so the rate a caller is told
    // and the bytes charged here follow the same rules.
    return consumeWindow(tenantId, corpId, direction, QStringLiteral("bytes"), QStringLiteral("system"),
                         key.isEmpty() ? QStringLiteral("system") : key, 0, QString(), qMax<qint64>(1, amount), err,
                         retryAfterMs);
}

bool VyrnRateLimitService::consumeNodeBytes(const QString& corpId, const QString& nodeId, qint64 amount,
                                            QString* err, qint64* retryAfterMs)
{
    // Without a corp there is no tenant to charge, and the call succeeds. An unknown corp, by
    // contrast, fails in the lookup below.
    if (corpId.trimmed().isEmpty())
        return true;
    qint64 tenantId = 0;
    if (!resolveRateLimitTenantId(corpId, &tenantId, err))
        return false;
    return consumeWindow(tenantId, corpId, QStringLiteral("xfer"), QStringLiteral("bytes"), QStringLiteral("node"),
                         nodeSubjectKey(nodeId), 0, QString(), qMax<qint64>(1, amount), err, retryAfterMs);
}

// Uses the same subject key as the consume and pace methods for users, so a rule that is not
// shared has the same bucketKey in all of them.
bool VyrnRateLimitService::openUserTransferLease(const AuthUser& user, const QString& direction,
                                                 qint64 expectedBytes, const QString& ownerType,
                                                 const QString& ownerKey, qint64 ownerProcessId, QString* leaseId,
                                                 qint64* rate, QString* err, qint64* retryAfterMs, QString* reason)
{
    return openTransferLease(user.tenantId, userCorpId(user), direction, QStringLiteral("user"),
                             userSubjectKey(user), user.userId, user.username, expectedBytes, ownerType, ownerKey,
                             ownerProcessId, leaseId, rate, err, retryAfterMs, reason);
}

// The subject is the node, not a user, and the direction and owner type are fixed here. The caller
// supplies only the owner key and process id.
bool VyrnRateLimitService::openNodeTransferLease(const QString& corpId, const QString& nodeId,
                                                 qint64 expectedBytes, const QString& ownerKey,
                                                 qint64 ownerProcessId, QString* leaseId, qint64* rate,
                                                 QString* err, qint64* retryAfterMs, QString* reason)
{
    // Cleared ahead of the tenant lookup, which can fail before openTransferLease is reached; a
    // lease id or rate from an earlier call would otherwise remain.
    if (leaseId)
        leaseId->clear();
    if (rate)
        *rate = 0;
    if (retryAfterMs)
        *retryAfterMs = 0;
    if (reason)
        reason->clear();
    qint64 tenantId = 0;
    if (!resolveRateLimitTenantId(corpId, &tenantId, err))
        return false;
    return openTransferLease(tenantId, corpId, QStringLiteral("xfer"), QStringLiteral("node"),
                             nodeSubjectKey(nodeId), 0, QString(), expectedBytes,
                             QStringLiteral("nginx_node_transfer"), ownerKey, ownerProcessId, leaseId, rate, err,
                             retryAfterMs, reason);
}

bool VyrnRateLimitService::paceUser(const AuthUser& user, const QString& direction, qint64 quantumBytes,
                                    const Cancel& cancel, QString* err)
{
    // The corp is settled before the check, so a user without one still passes when the
    // configuration names one.
    const QString corp = userCorpId(user);
    if (user.tenantId < 1 || corp.trimmed().isEmpty()) {
        setErr(err, QStringLiteral("missing_tenant_id"));
        return false;
    }
    return pace(user.tenantId, corp, direction, QStringLiteral("user"), userSubjectKey(user), user.userId,
                user.username, quantumBytes, cancel, err);
}

// Takes the tenant id from the caller and does not look it up, so tenantId and corpId must belong
// together.
bool VyrnRateLimitService::paceSystem(qint64 tenantId, const QString& corpId, const QString& direction,
                                      qint64 quantumBytes, const QString& ownerKey, const Cancel& cancel,
                                      QString* err)
{
    if (tenantId < 1 || corpId.trimmed().isEmpty()) {
        setErr(err, QStringLiteral("missing_tenant_id"));
        return false;
    }
    const QString key = ownerKey.trimmed();
    return pace(tenantId, corpId, direction, QStringLiteral("system"), key.isEmpty() ? QStringLiteral("system") : key,
                0, QString(), quantumBytes, cancel, err);
}

bool VyrnRateLimitService::paceNode(const QString& corpId, const QString& nodeId, qint64 quantumBytes,
                                    const Cancel& cancel, QString* err)
{
    qint64 tenantId = 0;
    // Each call looks the tenant up again. An unknown corp ends here with the lookup's error,
    // before any pacing starts.
    if (!resolveRateLimitTenantId(corpId, &tenantId, err))
        return false;
    return pace(tenantId, corpId, QStringLiteral("xfer"), QStringLiteral("node"), nodeSubjectKey(nodeId), 0,
                QString(), quantumBytes, cancel, err);
}
