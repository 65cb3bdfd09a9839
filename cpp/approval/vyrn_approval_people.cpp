/*
 * Turns references to people (a user name, a decimal id, a department or a title) into user rows
 * and actor fields for approval levels. The lookups filter by tenant in their SQL and treat a
 * missing row as a refusal with its own error code, while the candidate list returns an empty
 * array instead. Queries for a single person or leader that could match two people fetch up to two
 * rows, so that a second row is reported as ambiguous rather than silently dropped. Results are
 * built in locals and copied to the output pointer last, so a refused call leaves the caller's
 * value as it was.
 */
#include "approval/vyrn_approval_people.h"

#include "approval/vyrn_approval_sql.h"
#include "approval/vyrn_approval_vocabulary.h"
#include "core/vyrn_error_kit.h"

using approval_sql::errorText;
using approval_sql::run;

namespace {

// The person columns every snapshot query selects after its own leading columns: user name, display name,
// department name (active profile and department) and title (active profile).
#define PERSON_JOINS                                                                                             \
    " LEFT JOIN user_org_profile p ON p.tenant_id=u.tenant_id AND p.user_id=u.id AND p.status=0"               \
    " LEFT JOIN org_department d ON d.tenant_id=p.tenant_id AND d.department_id=p.department_id AND d.status=0"

// The user ids matching a reference by name, or by id through the canonical decimal (bound NULL otherwise).
// Written as a list of row ids so that the name index and the primary key answer: an OR of the two terms makes
// SQLite walk every user of the tenant.
#define USER_REF_IDS "(SELECT x.id FROM app_user x WHERE x.tenant_id=? AND x.username=? UNION SELECT ?)"

}  // namespace

// Binds tenant, name, id or NULL, tenant. The id half of the reference list is not tied to a
// tenant, so the outer tenant test is what keeps out another tenant's user. The unary plus stops
// SQLite from using an index for that test, leaving the id list to drive the search. UNION merges
// duplicates: user 42 who is also named "42" gives one row, but user 42 and another user named
// "42" give two.
const QString approval_sql::approverByRefSql = QStringLiteral(
    "SELECT u.id, u.username, COALESCE(u.display_name,''), COALESCE(d.name,''), COALESCE(p.title_name,'')"
    " FROM app_user u" PERSON_JOINS
    " WHERE u.id IN " USER_REF_IDS " AND +u.tenant_id=? AND u.status=0 AND " APPROVAL_SQL_IS_AUDITOR("u.id")
    " ORDER BY u.id LIMIT 2");

// Takes the same four bindings as the approver query but has no status or role filter, so an
// inactive user still yields a row with its status.
const QString approval_sql::userStatusByRefSql = QStringLiteral(
    "SELECT u.status FROM app_user u WHERE u.id IN " USER_REF_IDS " AND +u.tenant_id=? ORDER BY u.id LIMIT 2");

namespace {

// The user's own status is not tested, so an inactive user can still be described. The outer joins
// leave department and title empty when there is no active profile or department.
const QString kUserSnapshot = QStringLiteral(
    "SELECT u.username, COALESCE(u.display_name,''), COALESCE(d.name,''), COALESCE(p.title_name,'')"
    " FROM app_user u" PERSON_JOINS " WHERE u.tenant_id=? AND u.id=? LIMIT 1");

// The inner joins fold several cases into "no row": no profile, no active department, no leader
// set, or a leader who is not active.
const QString kRequesterLeader = QStringLiteral(
    "SELECT u.username FROM user_org_profile rp"
    " JOIN org_department od ON od.tenant_id=rp.tenant_id AND od.department_id=rp.department_id AND od.status=0"
    " JOIN app_user u ON u.tenant_id=rp.tenant_id AND u.id=od.leader_user_id AND u.status=0"
    " WHERE rp.tenant_id=? AND rp.user_id=? LIMIT 1");

// One key is compared with both the department code and the department id, hence its three
// bindings. If it is the code of one department and the id of another, both rows come back, the
// code match first, and the caller refuses the pair.
const QString kSpecifiedLeader = QStringLiteral(
    "SELECT u.username FROM org_department od"
    " JOIN app_user u ON u.tenant_id=od.tenant_id AND u.id=od.leader_user_id AND u.status=0"
    " WHERE od.tenant_id=? AND od.status=0 AND (od.dept_code=? OR od.department_id=?)"
    " ORDER BY CASE WHEN od.dept_code=? THEN 0 ELSE 1 END LIMIT 2");

// Active holders of a title (trimmed) in an active profile who lead at least one active department.
#define TITLE_HOLDERS                                                                                            \
    " FROM user_org_profile tp"                                                                                \
    " JOIN app_user u ON u.tenant_id=tp.tenant_id AND u.id=tp.user_id AND u.status=0"                          \
    " WHERE tp.tenant_id=? AND tp.status=0 AND " APPROVAL_SQL_TRIM("COALESCE(tp.title_name,'')") "=?"          \
    " AND EXISTS(SELECT 1 FROM org_department ld WHERE ld.tenant_id=tp.tenant_id AND ld.leader_user_id=u.id"   \
    " AND ld.status=0)"

// Stops at the first holder, since only existence matters.
const QString kTitleExists = QStringLiteral("SELECT 1" TITLE_HOLDERS " LIMIT 1");

// The holder conditions repeat those of the existence query and must change together with them, or
// a title could pass the check and list nobody. The department shown is the one in the holder's
// own profile, which need not be the one they lead. A holder without an active department stays in
// the list and sorts as order 0 with an empty name.
const QString kTitleCandidates = QStringLiteral(
    "SELECT u.id, u.username, COALESCE(u.display_name,''), COALESCE(od.name,''), COALESCE(tp.title_name,'')"
    " FROM user_org_profile tp"
    " JOIN app_user u ON u.tenant_id=tp.tenant_id AND u.id=tp.user_id AND u.status=0"
    " LEFT JOIN org_department od ON od.tenant_id=tp.tenant_id AND od.department_id=tp.department_id"
    " AND od.status=0"
    " WHERE tp.tenant_id=? AND tp.status=0 AND " APPROVAL_SQL_TRIM("COALESCE(tp.title_name,'')") "=?"
    " AND EXISTS(SELECT 1 FROM org_department ld WHERE ld.tenant_id=tp.tenant_id AND ld.leader_user_id=u.id"
    " AND ld.status=0)"
    " ORDER BY COALESCE(od.sort_order,0), COALESCE(od.name,''), u.username, u.id LIMIT 200");

QJsonObject candidateObject(qint64 id, const QString& username, const QString& name, const QString& department,
                            const QString& title)
{
    QJsonObject c;
    // The id travels as text because a JSON number read as a double loses exactness above 2^53.
    c.insert(QStringLiteral("actorUserId"), id >= 1 ? QString::number(id) : QString());
    c.insert(QStringLiteral("actorUsername"), username);
    c.insert(QStringLiteral("actorName"), name);
    c.insert(QStringLiteral("actorDepartment"), department);
    c.insert(QStringLiteral("actorTitle"), title);
    c.insert(QStringLiteral("actorDisplayText"), approvalUserDisplayText(id, username, name));
    return c;
}

}  // namespace

// Accepts only the form in which an id would itself be printed, so one user has one numeric
// spelling: "42" gives 42, while "042", "+42", " 42" and "0" give a typed NULL. In the SQL list a
// NULL matches no user, so such references can still match by name.
QVariant approval_sql::canonicalUserIdValue(const QString& ref)
{
    // The largest signed 64-bit value, 9223372036854775807, has 19 digits, so longer text cannot
    // fit.
    if (ref.isEmpty() || ref.size() > 19 || ref.at(0) == QLatin1Char('0'))
        return QVariant(QMetaType(QMetaType::LongLong));
    // toLongLong alone would also accept a sign and surrounding spaces, so the digits are checked
    // first.
    for (const QChar c : ref) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return QVariant(QMetaType(QMetaType::LongLong));
    }
    bool ok = false;
    const qint64 id = ref.toLongLong(&ok);
    // A 19-digit number can still overflow, for example 9999999999999999999; ok is then false and
    // the result is NULL.
    return ok && id > 0 ? QVariant(id) : QVariant(QMetaType(QMetaType::LongLong));
}

// Falls back step by step: name "Ann Lee" with user name "ann" gives "Ann Lee (ann)", equal or
// missing user names give the name alone, a blank name gives the user name, and with both blank
// the id is shown.
QString approvalUserDisplayText(qint64 userId, const QString& username, const QString& name)
{
    const QString u = username.trimmed();
    const QString n = name.trimmed();
    if (!n.isEmpty())
        return u.isEmpty() || u == n ? n : QStringLiteral("%1 (%2)").arg(n, u);
    return u.isEmpty() ? QString::number(userId) : u;
}

QString approvalInvalidApproverError(const QString& field, const QString& ref)
{
    // Both values go through one arg call, so a "%1" or "%2" inside the reference text is not
    // expanded again.
    return QStringLiteral("approval_invalid_approver:%1 \"%2\" is not an active user holding the active auditor role; "
                          "name such a user or give this user the auditor role")
        .arg(field, ref);
}

QString approvalMissingApproverError()
{
    return QStringLiteral("missing_approver:approverUsernames must name one approver for each level the requester "
                          "chooses, each an active user holding the auditor role");
}

// An unknown, inactive or non-auditor user gets the same 400 error, because the query filters all
// three before any row is seen. Those filters also run before the ambiguity test, so two matches
// count as ambiguous only if both could approve. The reference is bound untrimmed.
bool lookupApproverByRef(const QSqlDatabase& db, qint64 tenantId, const QString& ref, ApprovalUserSnapshot* out,
                         QString* err, int* status)
{
    VyrnStatement st(db, approval_sql::approverByRefSql);
    if (!run(st, {tenantId, ref, approval_sql::canonicalUserIdValue(ref), tenantId}))
        return refuse(err, status, QStringLiteral("approval_approver_lookup_failed:") + errorText(st), 500);
    if (!st->next())
        return refuse(err, status, approvalInvalidApproverError(QStringLiteral("approver"), ref), 400);
    ApprovalUserSnapshot s;
    s.userId = st->value(0).toLongLong();
    s.username = st->value(1).toString();
    s.name = st->value(2).toString();
    s.department = st->value(3).toString();
    s.title = st->value(4).toString();
    // Stepping on leaves the first row, so its values must be copied before this test.
    if (st->next())
        return refuse(err, status, QStringLiteral("approval_ambiguous_approver"), 400);
    s.displayText = approvalUserDisplayText(s.userId, s.username, s.name);
    if (out)
        *out = s;
    return true;
}

// Looks up by id alone. Unlike the approver lookup it trims the texts, and a missing user is a 409
// conflict here rather than a bad request.
bool approvalUserSnapshot(const QSqlDatabase& db, qint64 tenantId, qint64 userId, const QString& fallbackUsername,
                          ApprovalUserSnapshot* out, QString* err, int* status)
{
    VyrnStatement st(db, kUserSnapshot);
    if (!run(st, {tenantId, userId}))
        return refuse(err, status, QStringLiteral("approval_user_snapshot_query_failed:") + errorText(st), 500);
    if (!st->next())
        return refuse(err, status, QStringLiteral("approval_user_snapshot_not_found"), 409);
    ApprovalUserSnapshot s;
    s.userId = userId;
    s.username = st->value(0).toString().trimmed();
    // The caller's name is used only when the stored one is blank; a missing row has already been
    // refused.
    if (s.username.isEmpty())
        s.username = fallbackUsername.trimmed();
    s.name = st->value(1).toString().trimmed();
    s.department = st->value(2).toString().trimmed();
    s.title = st->value(3).toString().trimmed();
    s.displayText = approvalUserDisplayText(userId, s.username, s.name);
    if (out)
        *out = s;
    return true;
}

bool requesterDepartmentLeaderUsername(const QSqlDatabase& db, qint64 tenantId, qint64 requesterUserId,
                                       QString* username, QString* err, int* status)
{
    VyrnStatement st(db, kRequesterLeader);
    if (!run(st, {tenantId, requesterUserId}))
        return refuse(err, status, QStringLiteral("approval_department_leader_lookup_failed:") + errorText(st), 500);
    if (!st->next())
        return refuse(err, status, QStringLiteral("approval_department_leader_missing"), 409);
    if (username)
        *username = st->value(0).toString();
    return true;
}

bool specifiedDepartmentLeaderUsername(const QSqlDatabase& db, qint64 tenantId, const QString& ref,
                                       QString* username, QString* err, int* status)
{
    const QString key = ref.trimmed();
    // A blank reference gets the same answer as a department without an active leader, without
    // running the query.
    if (key.isEmpty())
        return refuse(err, status, QStringLiteral("approval_department_leader_missing"), 409);
    VyrnStatement st(db, kSpecifiedLeader);
    if (!run(st, {tenantId, key, key, key}))
        return refuse(err, status, QStringLiteral("approval_department_leader_lookup_failed:") + errorText(st), 500);
    if (!st->next())
        return refuse(err, status, QStringLiteral("approval_department_leader_missing"), 409);
    // Kept in a local because the next step, which looks for a second match, moves off this row.
    const QString leader = st->value(0).toString();
    if (st->next())
        return refuse(err, status, QStringLiteral("approval_department_leader_ambiguous"), 409);
    if (username)
        *username = leader;
    return true;
}

// Separates a blank title (400, a malformed level) from one that no active department leader holds
// (409).
bool approvalLevelTitleExists(const QSqlDatabase& db, qint64 tenantId, const QString& title, QString* err,
                              int* status)
{
    const QString t = title.trimmed();
    // The query turns a missing title into '', so a blank title would match leaders who have none.
    if (t.isEmpty())
        return refuse(err, status, QStringLiteral("bad_approval_policy_level"), 400);
    VyrnStatement st(db, kTitleExists);
    if (!run(st, {tenantId, t}))
        return refuse(err, status, QStringLiteral("approval_level_title_lookup_failed:") + errorText(st), 500);
    if (!st->next())
        return refuse(err, status, QStringLiteral("approval_level_title_missing"), 409);
    return true;
}

QString approvalLevelTitleDisplayText(const QString& title)
{
    return QStringLiteral("审批层级：%1").arg(title.trimmed());
}

// Reports no errors: a bad tenant, a blank title, a failed query and a title without holders all
// give an empty array. At most 200 candidates are returned, as capped by the query.
QJsonArray approvalLevelTitleCandidates(const QSqlDatabase& db, qint64 tenantId, const QString& title)
{
    QJsonArray out;
    const QString t = title.trimmed();
    if (tenantId < 1 || t.isEmpty())
        return out;
    VyrnStatement st(db, kTitleCandidates);
    if (!run(st, {tenantId, t}))
        return out;
    while (st->next()) {
        out.append(candidateObject(st->value(0).toLongLong(), st->value(1).toString(), st->value(2).toString(),
                                   st->value(3).toString(), st->value(4).toString()));
    }
    return out;
}

// Starts from a copy of the level, so its other keys survive while the actor keys are overwritten.
// The reference becomes the resolved user name, whatever the level named before, for example a
// department or a title.
void appendResolvedUserLevel(QJsonArray* out, const QJsonObject& level, const ApprovalUserSnapshot& user)
{
    QJsonObject entry = level;
    entry.insert(QStringLiteral("actorType"), QString(approval::kActorUser));
    entry.insert(QStringLiteral("actorRef"), user.username);
    entry.insert(QStringLiteral("actorUserId"), QString::number(user.userId));
    entry.insert(QStringLiteral("actorUsername"), user.username);
    entry.insert(QStringLiteral("actorName"), user.name);
    entry.insert(QStringLiteral("actorDepartment"), user.department);
    entry.insert(QStringLiteral("actorTitle"), user.title);
    entry.insert(QStringLiteral("actorDisplayText"), user.displayText);
    if (out)
        out->append(entry);
}
