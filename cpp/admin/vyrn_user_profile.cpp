// The organisation profile of an account: profile members of a request body, the profile upsert, the departments a
// user leads, the leadership view of a user row and the department path.
#include "admin/vyrn_user_profile.h"

#include "admin/vyrn_admin_service.h"
#include "admin/vyrn_admin_support.h"
#include "core/vyrn_common.h"
#include "db/vyrn_db_statement.h"
#include "org/vyrn_org_service.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonValue>
#include <QSet>
#include <QSqlError>
#include <QStringList>

#include <cmath>
#include <initializer_list>

namespace {

// Array order is precedence: textOf and intOf take the first spelling that holds a usable value.
// The twelve spellings in these five arrays plus responsibleDepartmentIds are what
// hasOrgProfileFields looks for, so a new spelling added here is picked up there too.
const char* const kDeptCodeKeys[] = {"deptCode", "dept_code", "departmentCode"};
const char* const kDeptIdKeys[] = {"departmentId", "department_id"};
const char* const kTitleIdKeys[] = {"titleId", "title_id"};
const char* const kTitleNameKeys[] = {"titleName", "title_name", "title"};
const char* const kLevelKeys[] = {"userLevel", "user_level"};

// N is deduced from the array, so a spelling can be added without touching a length. Presence is
// enough: a null member counts, and that is how a body asks for a stored value to be cleared.
template <size_t N>
bool containsAny(const QJsonObject& body, const char* const (&keys)[N])
{
    for (const char* key : keys) {
        if (body.contains(QLatin1String(key)))
            return true;
    }
    return false;
}

// The first spelling that holds a string or a number, as text; values of other types fall through to the next.
template <size_t N>
QString textOf(const QJsonObject& body, const char* const (&keys)[N])
{
    for (const char* key : keys) {
        const QString name = QLatin1String(key);
        const QJsonValue v = body.value(name);
        // A null, boolean, array or object moves on to the next spelling, so {"deptCode": null,
        // "dept_code": "A1"} reads as A1. An empty string is still a string and ends the search.
        if (v.isString() || v.isDouble())
            return jsonStringValue(body, name, QString());
    }
    // A member that is present but holds no text ends up here as well. The upsert tests presence
    // with containsAny first, so it can take this empty result as a request to clear.
    return QString();
}

// The first spelling that reads as a 32-bit integer; 0 when none does.
template <size_t N>
int intOf(const QJsonObject& body, const char* const (&keys)[N])
{
    for (const char* key : keys) {
        const QString name = QLatin1String(key);
        // Two different defaults tell "not an integer" from an integer equal to the default.
        const int a = jsonIntValue(body, name, 0);
        // An integer 7 comes back as 7 from both calls and is returned. Text that is no integer
        // comes back as 0 and then 1, which differ, so the next spelling is tried.
        const int b = jsonIntValue(body, name, 1);
        if (a == b)
            return a;
    }
    return 0;
}

qint64 nowSecs()
{
    return QDateTime::currentSecsSinceEpoch();
}

// A revision member: a positive whole JSON number or base-10 text; 0 for anything else.
qint64 revisionValue(const QJsonValue& v)
{
    if (v.isDouble()) {
        const double d = v.toDouble();
        // 9007199254740991 is 2^53 - 1, the top of the range in which a double holds each integer
        // exactly. The bound also keeps the cast below inside qint64, and the trunc test turns
        // away a value such as 2.5.
        if (!std::isfinite(d) || std::trunc(d) != d || d < 1 || d > 9007199254740991.0)
            return 0;
        return qint64(d);
    }
    if (v.isString()) {
        bool ok = false;
        // Text with stray characters or a value beyond 64 bits leaves ok false and so reads as 0.
        // The fixed base 10 means a prefix such as 0x is not taken as hexadecimal.
        const qint64 n = v.toString().trimmed().toLongLong(&ok, 10);
        return ok && n >= 1 ? n : 0;
    }
    return 0;
}

}  // namespace

// responsibleDepartmentIds counts although upsertUserOrgProfile stores nothing from it. A body
// with only that member therefore still writes the profile row, with its stored values unchanged
// or, where there was no row, with empty ones.
bool hasOrgProfileFields(const QJsonObject& body)
{
    return containsAny(body, kDeptCodeKeys) || containsAny(body, kDeptIdKeys) || containsAny(body, kTitleIdKeys) ||
           containsAny(body, kTitleNameKeys) || containsAny(body, kLevelKeys) ||
           body.contains(QLatin1String("responsibleDepartmentIds"));
}

// Works as read, merge, write: the stored row is loaded into locals, the members named in the body
// replace their locals, and all the columns go back in one upsert. The caller's transaction has to
// cover the whole sequence, or a change made between the read and the write would be overwritten
// with older values.
bool upsertUserOrgProfile(QSqlDatabase db, qint64 tenantId, const QString& corpId, qint64 userId,
                          const QJsonObject& body, bool creating, QString* err, int* status, bool* titleChanged)
{
    if (titleChanged)
        *titleChanged = false;
    const bool hasFields = hasOrgProfileFields(body);
    QString departmentId, titleId, titleName;
    int level = 0;
    {
        // COALESCE turns null columns into empty text or 0, the same values the locals start with,
        // so a missing row and a row of nulls merge alike.
        VyrnStatement q(db, QStringLiteral("SELECT COALESCE(department_id, ''), COALESCE(title_id, ''), "
                                           "COALESCE(title_name, ''), COALESCE(user_level, 0) FROM user_org_profile "
                                           "WHERE tenant_id=? AND user_id=? LIMIT 1"));
        q->addBindValue(tenantId);
        q->addBindValue(userId);
        if (!q.isPrepared() || !q->exec())
            return adminRefuse(err, status,
                               QStringLiteral("user_org_profile_lookup_failed:%1").arg(q->lastError().text()), 500);
        if (q->next()) {
            // An existing row needs no write when the body names no profile member, even when
            // creating is set.
            if (!hasFields)
                return true;
            departmentId = q->value(0).toString();
            titleId = q->value(1).toString();
            titleName = q->value(2).toString();
            level = q->value(3).toInt();
        } else if (!hasFields && !creating) {
            // A user being created does not stop here: it goes on with empty locals and gets a row
            // with no department, no title and level 0.
            return true;
        }
    }

    if (containsAny(body, kDeptCodeKeys) || containsAny(body, kDeptIdKeys)) {
        const QString code = textOf(body, kDeptCodeKeys);
        const QString id = textOf(body, kDeptIdKeys);
        // The department was named but neither group of spellings gave text, for example
        // {"departmentId": null}, so it is cleared without a lookup.
        if (code.isEmpty() && id.isEmpty()) {
            departmentId.clear();
        } else {
            // A code wins over an id given in the same body; either must name a live department.
            VyrnStatement q(db, code.isEmpty()
                                    ? QStringLiteral("SELECT department_id FROM org_department WHERE tenant_id=? AND "
                                                     "department_id=? AND status=0 LIMIT 1")
                                    : QStringLiteral("SELECT department_id FROM org_department WHERE tenant_id=? AND "
                                                     "dept_code=? AND status=0 LIMIT 1"));
            q->addBindValue(tenantId);
            // The bound text has to follow the same test as the SQL above, since that test decides
            // whether the placeholder is compared with dept_code or with department_id.
            q->addBindValue(code.isEmpty() ? id : code);
            if (!q.isPrepared() || !q->exec())
                return adminRefuse(err, status,
                                   QStringLiteral("department_lookup_failed:%1").arg(q->lastError().text()), 500);
            // The query asks for status=0, so a department in another status is answered as not
            // found, the same as an unknown one.
            if (!q->next())
                return adminRefuse(err, status, QStringLiteral("department_not_found"), 404);
            // Takes the id from the row found, so that a body naming only a code still ends up
            // storing a department_id.
            departmentId = q->value(0).toString();
        }
    }
    if (containsAny(body, kTitleIdKeys))
        titleId = textOf(body, kTitleIdKeys);
    if (containsAny(body, kTitleNameKeys)) {
        // The old name is kept because the next line overwrites it. Spaces at the ends do not
        // count as a change: "Lead " over "Lead" leaves the flag false, though the new text is
        // what gets written. The flag is set before the level check and the write, so it means
        // something only when the function returns true.
        const QString stored = titleName;
        titleName = textOf(body, kTitleNameKeys);
        if (titleChanged)
            *titleChanged = titleName.trimmed() != stored.trimmed();
    }
    if (containsAny(body, kLevelKeys)) {
        // A level that is present but is no integer, null included, becomes 0 and passes the range
        // check, so it resets the stored level.
        level = intOf(body, kLevelKeys);
        if (level < 0 || level > 12)
            return adminRefuse(err, status, QStringLiteral("bad_user_level"), 400);
    }

    const qint64 now = nowSecs();
    // On conflict the existing row keeps its corp_id, sort_order and created_at. Its status is set
    // back to 0, so writing a profile also makes a row with another status live again.
    VyrnStatement up(db, QStringLiteral(
                             "INSERT INTO user_org_profile(corp_id, tenant_id, user_id, department_id, title_id, "
                             "title_name, user_level, sort_order, status, created_at, updated_at) "
                             "VALUES(?, ?, ?, ?, ?, ?, ?, 0, 0, ?, ?) ON CONFLICT(tenant_id, user_id) DO UPDATE SET "
                             "department_id=excluded.department_id, title_id=excluded.title_id, "
                             "title_name=excluded.title_name, user_level=excluded.user_level, status=0, "
                             "updated_at=excluded.updated_at"));
    up->addBindValue(corpId);
    up->addBindValue(tenantId);
    up->addBindValue(userId);
    up->addBindValue(adminNullableText(departmentId));
    up->addBindValue(adminNullableText(titleId));
    up->addBindValue(adminNullableText(titleName));
    up->addBindValue(level);
    up->addBindValue(now);
    up->addBindValue(now);
    if (!up.isPrepared() || !up->exec())
        return adminRefuse(err, status,
                           QStringLiteral("user_org_profile_update_failed:%1").arg(up->lastError().text()), 500);
    return true;
}

// Checks only the shape of the request and hands the change to
// VyrnOrgService::setDepartmentLeaders. A body without the list leaves the leaderships alone,
// while an empty array is a valid request and goes on with no targets.
bool VyrnAdminService::applyResponsibleDepartments(QSqlDatabase db, const AuthUser& caller, const QString& corpId,
                                                   qint64 tenantId, qint64 userId, const QJsonObject& body,
                                                   QString* err, int* status)
{
    if (!body.contains(QLatin1String("responsibleDepartmentIds")))
        return true;
    const QJsonValue idsValue = body.value(QLatin1String("responsibleDepartmentIds"));
    const QJsonValue revisionsValue = body.value(QLatin1String("leaderRevisionByDepartment"));
    // The list is accepted only together with the revision object, even if that object is empty,
    // so a client cannot leave it out.
    if (!idsValue.isArray() || !revisionsValue.isObject())
        return adminRefuse(err, status, QStringLiteral("bad_responsible_departments"), 400);
    QStringList targets;
    QSet<QString> seen;
    for (const QJsonValue& v : idsValue.toArray()) {
        const QString id = v.isString() ? v.toString().trimmed() : QString();
        // Ids are compared after trimming, so "d1" and " d1" count as a duplicate. One blank,
        // repeated or non-text entry refuses the whole list.
        if (id.isEmpty() || seen.contains(id))
            return adminRefuse(err, status, QStringLiteral("bad_responsible_departments"), 400);
        seen.insert(id);
        targets.append(id);
    }
    QHash<QString, qint64> revisions;
    const QJsonObject revisionObject = revisionsValue.toObject();
    for (auto it = revisionObject.begin(); it != revisionObject.end(); ++it) {
        const qint64 revision = revisionValue(it.value());
        // An unreadable revision is answered like an outdated one, with 409 instead of 400. Each
        // entry of the object is checked, including those for departments outside the list.
        if (revision < 1)
            return adminRefuse(err, status, QStringLiteral("department_leader_revision_stale"), 409);
        revisions.insert(it.key(), revision);
    }
    const QString reason = jsonStringValue(body, QStringLiteral("leaderChangeReason"), QString());
    VyrnOrgService org(config_, db);
    DepartmentLeaderChange change;
    return org.setDepartmentLeaders(db, corpId, tenantId, userId, targets, revisions, true, caller.userId,
                                    caller.username, &change, err, status, reason, &caller);
}

// The row is changed only after the leaderships were read without error, so a failure leaves it as
// it came in.
bool attachDepartmentLeadership(QSqlDatabase db, qint64 tenantId, qint64 userId, QJsonObject& row, QString* err,
                                int* status, const std::function<QString(const QString& deptCode)>& pathOf)
{
    QString leadErr;
    const QJsonArray leaderships =
        pathOf ? VyrnOrgService::departmentLeaderships(db, tenantId, userId, pathOf, &leadErr)
               : VyrnOrgService::departmentLeaderships(
                     db, tenantId, userId,
                     [&db, tenantId](const QString& code) { return userDepartmentPath(db, tenantId, code); },
                     &leadErr);
    // An empty array is also the normal result for a user who leads nothing, so the error text is
    // what tells a failure apart.
    if (!leadErr.isEmpty())
        return adminRefuse(err, status, leadErr, 500);
    // The organisation reads carry revisions as decimal text; a user row carries them as integers.
    QJsonArray responsible;
    QJsonObject revisions;
    for (const QJsonValue& v : leaderships) {
        QJsonObject o = v.toObject();
        const QJsonValue rev = o.value(QLatin1String("leaderRevision"));
        const qint64 revision = rev.isString() ? rev.toString().toLongLong() : rev.toInteger();
        // o is a copy of the array element, so the integer form goes into the copy and reaches the
        // row through the append below.
        o.insert(QStringLiteral("leaderRevision"), revision);
        revisions.insert(o.value(QLatin1String("departmentId")).toString(), revision);
        responsible.append(o);
    }
    row.insert(QStringLiteral("primaryDepartment"),
               QJsonObject{{QStringLiteral("departmentId"), row.value(QLatin1String("departmentId"))},
                           {QStringLiteral("deptCode"), row.value(QLatin1String("deptCode"))},
                           {QStringLiteral("name"), row.value(QLatin1String("departmentName"))},
                           {QStringLiteral("departmentPath"), row.value(QLatin1String("departmentPath"))}});
    row.insert(QStringLiteral("responsibleDepartments"), responsible);
    row.insert(QStringLiteral("leaderRevisionByDepartment"), revisions);
    // Derived from the list just built, so the flag and the list cannot disagree.
    row.insert(QStringLiteral("departmentLeader"), !responsible.isEmpty());
    return true;
}

QString userDepartmentPath(QSqlDatabase db, qint64 tenantId, const QString& deptCode)
{
    if (tenantId < 1)
        return QString();
    return departmentPath(db, tenantId, deptCode);
}
