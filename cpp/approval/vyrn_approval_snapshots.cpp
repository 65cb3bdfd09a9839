/*
 * Reads people, groups, recipients, candidate approvers and file policy rows from the database and
 * shapes them as JSON for approval payloads; it also completes stored payloads for display. The
 * two group snapshots check the workspace, resolve people through approvalPayloadUserSnapshot, and
 * replace the caller's payload only after every lookup succeeded. The display functions use the
 * payload alone, keep organization info already in it, and mark it as not retained when no
 * department or title is known. Snapshots of users and groups report an error code with a status,
 * while the candidate and policy queries answer a failure with empty JSON.
 */
#include "approval/vyrn_approval_snapshots.h"

#include "approval/vyrn_approval.h"
#include "approval/vyrn_approval_people.h"
#include "approval/vyrn_approval_sql.h"
#include "approval/vyrn_approval_vocabulary.h"
#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "task/vyrn_task.h"

using approval_sql::errorText;
using approval_sql::run;

namespace
{

// These four columns need the aliases u, d and p from PERSON_JOINS. They start at index 0 in
// kPerson but at index 1 in the candidate queries, which select u.id first, so a reordering here
// must be followed in both readers.
#define PERSON_COLUMNS "u.username, COALESCE(u.display_name,''), COALESCE(d.name,''), COALESCE(p.title_name,'')"
// The status tests sit in the ON clauses, so a user without an active profile or department still
// yields a row, with blank department and title. Moved to WHERE, they would drop such users
// entirely.
#define PERSON_JOINS                                                                                                   \
    " LEFT JOIN user_org_profile p ON p.tenant_id=u.tenant_id AND p.user_id=u.id AND p.status=0"                       \
    " LEFT JOIN org_department d ON d.tenant_id=p.tenant_id AND d.department_id=p.department_id AND d.status=0"

// There is no test on u.status, so a disabled account can still be captured. LIMIT 1 keeps a
// single row even if the joins match several profiles.
const QString kPerson =
    QStringLiteral("SELECT " PERSON_COLUMNS " FROM app_user u" PERSON_JOINS " WHERE u.tenant_id=? AND u.id=? LIMIT 1");

// A missing leader is read as 0, which snapshotApprovalGroupCreate then replaces with the owner.
const QString kGroupWorkspace =
    QStringLiteral("SELECT owner_user_id, COALESCE(leader_user_id,0), COALESCE(name,''), COALESCE(description,'')"
                   " FROM project_workspace WHERE tenant_id=? AND workspace_id=? LIMIT 1");

// Pending members count as well as active ones. The leader sorts first, and the rest follow in
// order of membership id.
const QString kGroupMembers =
    QStringLiteral("SELECT user_id, COALESCE(member_role,'member') FROM project_workspace_member"
                   " WHERE tenant_id=? AND workspace_id=? AND status IN ('pending','active')"
                   " ORDER BY CASE WHEN member_role='leader' THEN 0 ELSE 1 END, id");

const QString kWorkspaceName =
    QStringLiteral("SELECT COALESCE(name,'') FROM project_workspace WHERE tenant_id=? AND workspace_id=? LIMIT 1");

const QString kActiveUserById =
    QStringLiteral("SELECT id FROM app_user WHERE tenant_id=? AND id=? AND status=0 LIMIT 1");
// If several active accounts share the name, the lowest id wins, which keeps the answer the same
// from call to call.
const QString kActiveUserByName =
    QStringLiteral("SELECT id FROM app_user WHERE tenant_id=? AND username=? AND status=0 ORDER BY id LIMIT 1");

// approvalTaskRecipientSnapshot reads these columns by position, 0 to 8. NULLIF turns an empty
// dst_type into NULL first, so both empty and NULL types come out as 'user'.
const QString kRecipients =
    QStringLiteral("SELECT COALESCE(username,''), COALESCE(dst_node,''), COALESCE(NULLIF(dst_type,''),'user'),"
                   " COALESCE(dst_address,''), COALESCE(display_text,''), COALESCE(department_snapshot,''),"
                   " COALESCE(title_snapshot,''), COALESCE(organization_info_source,'not_retained'), ordinal"
                   " FROM task_recipient WHERE task_pk=? AND tenant_id=? ORDER BY ordinal, id");

// Grouping by u.id folds several matching profiles of one user into one candidate, so the limit of
// 200 counts people and not joined rows.
const QString kAdminCandidates = QStringLiteral(
    "SELECT u.id, " PERSON_COLUMNS " FROM app_user u" PERSON_JOINS
    " WHERE u.tenant_id=? AND u.status=0 AND u.role='admin' GROUP BY u.id ORDER BY u.username, u.id LIMIT 200");

QString text(const QJsonValue& v)
{
    if (v.isString())
        return v.toString().trimmed();
    // Fractions are cut off, not rounded: 12.9 gives "12". Booleans, nulls, arrays and objects
    // fall through to the empty string.
    if (v.isDouble())
        return QString::number(qint64(v.toDouble()));
    return QString();
}

// The text of `key`, else of `fallback` when `key` is absent or not a string or number.
QString textOr(const QJsonObject& o, const QString& key, const QString& fallback)
{
    return jsonStringValue(o, key, jsonStringValue(o, fallback, QString()));
}

// A whole string of base-10 digits (an optional minus sign first), nothing around it.
bool strictInteger(const QString& s, qint64* out)
{
    if (s.isEmpty())
        return false;
    int i = s.at(0) == QLatin1Char('-') ? 1 : 0;
    // A lone minus sign has no digits and is refused here, before the loop below could pass it by
    // having nothing to check.
    if (i == s.size())
        return false;
    // toLongLong alone would also accept surrounding blanks and a plus sign. This check refuses "
    // 42" and "+42" while letting "42" and "-7" through.
    for (int k = i; k < s.size(); ++k) {
        if (s.at(k) < QLatin1Char('0') || s.at(k) > QLatin1Char('9'))
            return false;
    }
    bool ok = false;
    // Digits beyond the 64-bit range, such as 9223372036854775808, make ok false, and then out is
    // left untouched.
    const qint64 v = s.toLongLong(&ok, 10);
    if (ok && out)
        *out = v;
    return ok;
}

// Resolves a reference among the tenant's active users: a base-10 integer by id, anything else by user name.
qint64 activeUserByRef(const QSqlDatabase& db, qint64 tenantId, const QString& reference)
{
    const QString ref = reference.trimmed();
    if (ref.isEmpty())
        return 0;
    qint64 id = 0;
    // The form of the reference alone picks the lookup, with no second try: "1001" is searched as
    // an id even if some user is named 1001. A digit string too large for qint64 is searched as a
    // name.
    const bool numeric = strictInteger(ref, &id);
    VyrnStatement st(db, numeric ? kActiveUserById : kActiveUserByName);
    if (!run(st, {tenantId, numeric ? QVariant(id) : QVariant(ref)}) || !st->next())
        return 0;
    return st->value(0).toLongLong();
}

// Has the same four keys as the available form, so readers can take department and title without
// checking which form they got. Source and status carry the same marker here.
QJsonObject notRetainedInfo()
{
    return QJsonObject{{QStringLiteral("department"), QString()},
                       {QStringLiteral("title"), QString()},
                       {QStringLiteral("source"), QString(approval::kInfoNotRetained)},
                       {QStringLiteral("status"), QString(approval::kInfoNotRetained)}};
}

// Expects the statement to stand on a row already, with u.id in column 0 and PERSON_COLUMNS in
// columns 1 to 4.
QJsonObject candidate(VyrnStatement& st)
{
    const qint64 id = st->value(0).toLongLong();
    const QString username = st->value(1).toString();
    const QString name = st->value(2).toString();
    // The id goes out as text, which keeps every digit of values that a JSON double could not hold
    // exactly. An id below 1 becomes an empty string.
    return QJsonObject{{QStringLiteral("actorUserId"), id >= 1 ? QString::number(id) : QString()},
                       {QStringLiteral("actorUsername"), username},
                       {QStringLiteral("actorName"), name},
                       {QStringLiteral("actorDepartment"), st->value(3).toString()},
                       {QStringLiteral("actorTitle"), st->value(4).toString()},
                       {QStringLiteral("actorDisplayText"), approvalUserDisplayText(id, username, name)}};
}

}  // namespace

// Holders of the role key are found through the role's key and the user_role index; users whose account role is
// the reference through the tenant's users. Both sides are bounded by the tenant, so no other tenant's people mix in.
const QString approval_sql::roleCandidatesSql =
    QStringLiteral("SELECT u.id, " PERSON_COLUMNS " FROM app_user u" PERSON_JOINS
                   " WHERE u.id IN (SELECT ur.user_id FROM role r JOIN user_role ur ON ur.role_id=r.id"
                   " WHERE r.role_key=? AND r.status=0"
                   " UNION SELECT x.id FROM app_user x WHERE x.tenant_id=? AND x.role=?)"
                   " AND u.tenant_id=? AND u.status=0 GROUP BY u.id ORDER BY u.username, u.id LIMIT 200");

// Always reports "available", even when both texts are blank. Callers that want blanks treated as
// not retained go through ensureApprovalOrganizationInfo instead.
QJsonObject availableApprovalOrganizationInfo(const QString& department, const QString& title)
{
    return QJsonObject{{QStringLiteral("department"), department},
                       {QStringLiteral("title"), title},
                       {QStringLiteral("source"), QString(approval::kInfoSnapshot)},
                       {QStringLiteral("status"), QStringLiteral("available")}};
}

void ensureApprovalOrganizationInfo(QJsonObject* object, const QString& key, const QString& department,
                                    const QString& title)
{
    // An object already under the key is kept as it is, which makes repeated calls harmless. Any
    // other value there, such as null or a string, is replaced.
    if (!object || object->value(key).isObject())
        return;
    const QString d = department.trimmed();
    const QString t = title.trimmed();
    // One non-blank text is enough: a blank department with the title "Lead" gives available info,
    // and only two blanks give the not-retained form.
    object->insert(key, d.isEmpty() && t.isEmpty() ? notRetainedInfo() : availableApprovalOrganizationInfo(d, t));
}

// Expects the field names that approvalPayloadUserSnapshot writes. A field missing from person is
// written as an empty string, overwriting what the payload held.
void applyApprovalUserSnapshot(QJsonObject* payload, const QString& prefix, const QJsonObject& person)
{
    if (!payload)
        return;
    for (const char* suffix : {"UserId", "Username", "Name", "DisplayText", "Department", "Title"}) {
        QString source = QString::fromLatin1(suffix);
        // Lowering the first letter turns the suffix into the key in person: with the prefix
        // "owner", person's "displayText" is copied to "ownerDisplayText".
        source[0] = source.at(0).toLower();
        payload->insert(prefix + QLatin1String(suffix), person.value(source).toString());
    }
    payload->insert(prefix + QStringLiteral("OrganizationInfo"),
                    availableApprovalOrganizationInfo(person.value(QStringLiteral("department")).toString(),
                                                      person.value(QStringLiteral("title")).toString()));
}

// Writes out only on success, so after a refusal the caller's object still holds its earlier
// value. The codes separate an id below 1 (400), a failed query (500) and an unknown user in this
// tenant (409).
bool approvalPayloadUserSnapshot(const QSqlDatabase& db, qint64 tenantId, qint64 userId, QJsonObject* out, QString* err,
                                 int* status)
{
    if (userId < 1)
        return refuse(err, status, QStringLiteral("approval_payload_user_snapshot_missing"), 400);
    VyrnStatement st(db, kPerson);
    if (!run(st, {tenantId, userId}))
        return refuse(err, status, QStringLiteral("approval_payload_user_snapshot_failed:") + errorText(st), 500);
    if (!st->next())
        return refuse(err, status, QStringLiteral("approval_payload_user_snapshot_not_found"), 409);
    const QString username = st->value(0).toString().trimmed();
    const QString name = st->value(1).toString().trimmed();
    QJsonObject person{{QStringLiteral("userId"), QString::number(userId)},
                       {QStringLiteral("username"), username},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("displayText"), approvalUserDisplayText(userId, username, name)},
                       {QStringLiteral("department"), st->value(2).toString().trimmed()},
                       {QStringLiteral("title"), st->value(3).toString().trimmed()}};
    if (out)
        *out = person;
    return true;
}

bool snapshotApprovalGroupCreate(const QSqlDatabase& db, qint64 tenantId, const QString& workspaceId,
                                 QJsonObject* payload, QString* err, int* status)
{
    if (workspaceId.isEmpty())
        return refuse(err, status, QStringLiteral("missing_workspace_target"), 400);
    // All work happens on a copy, so a refusal halfway leaves the caller's payload unchanged. With
    // a null payload the checks and queries still run, but the result is dropped.
    QJsonObject out = payload ? *payload : QJsonObject();
    qint64 owner = 0;
    qint64 leader = 0;
    {
        // The enclosing block destroys this statement before the person lookups start their own
        // queries on the same connection.
        VyrnStatement st(db, kGroupWorkspace);
        if (!run(st, {tenantId, workspaceId}))
            return refuse(err, status, QStringLiteral("approval_group_snapshot_workspace_failed:") + errorText(st),
                          500);
        if (!st->next())
            return refuse(err, status, QStringLiteral("workspace_not_found"), 404);
        owner = st->value(0).toLongLong();
        leader = st->value(1).toLongLong();
        out.insert(QStringLiteral("groupId"), workspaceId);
        out.insert(QStringLiteral("name"), st->value(2).toString());
        out.insert(QStringLiteral("description"), st->value(3).toString());
    }
    // A group without a leader is recorded as led by its owner: owner 7 and leader 0 give leader
    // 7, and both sets of fields then describe user 7.
    if (leader <= 0)
        leader = owner;
    QJsonObject person;
    if (!approvalPayloadUserSnapshot(db, tenantId, owner, &person, err, status))
        return false;
    applyApprovalUserSnapshot(&out, QStringLiteral("owner"), person);
    // When leader and owner are the same, the lookup is skipped and person still holds the owner,
    // which the next step writes under the "leader" prefix. Keep the owner step first for this to
    // hold.
    if (leader != owner && !approvalPayloadUserSnapshot(db, tenantId, leader, &person, err, status))
        return false;
    applyApprovalUserSnapshot(&out, QStringLiteral("leader"), person);

    // Membership rows are collected before any person is looked up, so the member query is
    // finished when the queries per member begin.
    QList<QPair<qint64, QString>> rows;
    {
        VyrnStatement st(db, kGroupMembers);
        if (!run(st, {tenantId, workspaceId}))
            return refuse(err, status, QStringLiteral("approval_group_snapshot_members_failed:") + errorText(st), 500);
        while (st->next())
            rows.append({st->value(0).toLongLong(), st->value(1).toString()});
    }
    QJsonArray ids, usernames, names, displayTexts, members;
    for (const auto& row : rows) {
        QJsonObject m;
        // A single member who cannot be resolved refuses the whole snapshot; nobody is skipped, so
        // the lists below match the membership rows one for one.
        if (!approvalPayloadUserSnapshot(db, tenantId, row.first, &m, err, status))
            return false;
        // The four flat lists grow together, so one index means the same person in each.
        // approvalGroupCreateDisplayPayload relies on this when it has to rebuild members from
        // them.
        ids.append(m.value(QStringLiteral("userId")));
        usernames.append(m.value(QStringLiteral("username")));
        names.append(m.value(QStringLiteral("name")));
        displayTexts.append(m.value(QStringLiteral("displayText")));
        m.insert(QStringLiteral("memberRole"), row.second);
        m.insert(QStringLiteral("memberOrganizationInfo"),
                 availableApprovalOrganizationInfo(m.value(QStringLiteral("department")).toString(),
                                                   m.value(QStringLiteral("title")).toString()));
        members.append(m);
    }
    // These keys replace any member lists the caller put in the payload.
    out.insert(QStringLiteral("memberUserIds"), ids);
    out.insert(QStringLiteral("memberUsernames"), usernames);
    out.insert(QStringLiteral("memberNames"), names);
    out.insert(QStringLiteral("memberDisplayTexts"), displayTexts);
    out.insert(QStringLiteral("members"), members);
    if (payload)
        *payload = out;
    return true;
}

bool snapshotApprovalGroupMember(const QSqlDatabase& db, qint64 tenantId, QJsonObject* payload, QString* err,
                                 int* status)
{
    QJsonObject out = payload ? *payload : QJsonObject();
    const QString workspaceId = textOr(out, QStringLiteral("groupId"), QStringLiteral("workspaceId"));
    if (workspaceId.isEmpty())
        return refuse(err, status, QStringLiteral("missing_workspace_target"), 400);
    {
        VyrnStatement st(db, kWorkspaceName);
        if (!run(st, {tenantId, workspaceId}))
            return refuse(err, status, QStringLiteral("approval_group_snapshot_failed:") + errorText(st), 500);
        if (!st->next())
            return refuse(err, status, QStringLiteral("workspace_not_found"), 404);
        // The id is stored under groupId even if it arrived as workspaceId, so later readers find
        // it in one place.
        out.insert(QStringLiteral("groupId"), workspaceId);
        out.insert(QStringLiteral("groupName"), st->value(0).toString());
    }

    // A member id given as such is taken whatever the account's status; a reference by name (or an id with
    // blanks around it) must name an active user.
    qint64 userId = 0;
    const QJsonValue given = out.value(QStringLiteral("memberUserId"));
    // A JSON number is cut to an integer and used directly as the id.
    if (given.isDouble())
        userId = qint64(given.toDouble());
    else if (given.isString() && !strictInteger(given.toString(), &userId))
        userId = 0;
    // "42" has already given an id and skips this part. " 42 " and "alice" arrive here with 0 and
    // are resolved among active users.
    if (userId < 1) {
        QString ref = textOr(out, QStringLiteral("memberUserId"), QStringLiteral("member_user_id"));
        // The user name fields are read only if no member id text was given; an id text that
        // matches nobody does not lead to them.
        if (ref.isEmpty())
            ref = textOr(out, QStringLiteral("memberUsername"), QStringLiteral("member_username"));
        userId = activeUserByRef(db, tenantId, ref);
        // The last resort is userId, then username, tried whenever the member fields resolved to
        // nobody.
        if (userId < 1)
            userId = activeUserByRef(db, tenantId, textOr(out, QStringLiteral("userId"), QStringLiteral("username")));
    }
    QJsonObject person;
    // If nothing resolved, userId is still 0 and this call refuses with 400. A directly given id
    // that does not exist in the tenant is refused with 409.
    if (!approvalPayloadUserSnapshot(db, tenantId, userId, &person, err, status))
        return false;
    // The resolved values overwrite the caller's, so an id sent as a number or a reference sent as
    // a name ends up as the id's text.
    out.insert(QStringLiteral("memberUserId"), person.value(QStringLiteral("userId")));
    out.insert(QStringLiteral("memberUsername"), person.value(QStringLiteral("username")));
    out.insert(QStringLiteral("memberName"), person.value(QStringLiteral("name")));
    out.insert(QStringLiteral("memberDisplayText"), person.value(QStringLiteral("displayText")));
    out.insert(QStringLiteral("memberDepartment"), person.value(QStringLiteral("department")));
    out.insert(QStringLiteral("memberTitle"), person.value(QStringLiteral("title")));
    out.insert(QStringLiteral("memberOrganizationInfo"),
               availableApprovalOrganizationInfo(person.value(QStringLiteral("department")).toString(),
                                                 person.value(QStringLiteral("title")).toString()));
    if (payload)
        *payload = out;
    return true;
}

// An empty array means either no recipients or a failed query; only err tells them apart. It is
// not cleared on success, so the caller should pass it in empty.
QJsonArray approvalTaskRecipientSnapshot(const QSqlDatabase& db, qint64 taskPk, qint64 tenantId, QString* err)
{
    QJsonArray out;
    VyrnStatement st(db, kRecipients);
    if (!run(st, {taskPk, tenantId})) {
        if (err)
            *err = QStringLiteral("task_recipient_query_failed:") + errorText(st);
        return QJsonArray();
    }
    while (st->next()) {
        const QString username = st->value(0).toString();
        const QString node = st->value(1).toString();
        const QString type = st->value(2).toString();
        const QString address = recipientAddressText(type, st->value(3).toString(), username, node);
        const QString stored = st->value(4).toString();
        // The stored text wins, then the user name, then the address, so a recipient without a
        // user name is still shown by address.
        const QString display = !stored.isEmpty() ? stored : !username.isEmpty() ? username : address;
        const QString department = st->value(5).toString().trimmed();
        const QString title = st->value(6).toString().trimmed();
        const QString source = st->value(7).toString().trimmed();
        const QString textSource = recipientDisplayTextSource(source);
        // A recognised text source is enough for available info, even if department and title are
        // both blank. Only when all three are empty is the info marked as not retained.
        const QJsonObject info = !textSource.isEmpty() || !department.isEmpty() || !title.isEmpty()
                                     ? availableApprovalOrganizationInfo(department, title)
                                     : notRetainedInfo();
        // Department and title are taken from info, so the flat fields and the nested object
        // cannot disagree.
        out.append(QJsonObject{{QStringLiteral("username"), username},
                               {QStringLiteral("dstUser"), username},
                               {QStringLiteral("dstNode"), node},
                               {QStringLiteral("dstType"), type},
                               {QStringLiteral("dstAddress"), address},
                               {QStringLiteral("displayText"), display},
                               {QStringLiteral("displayTextSource"), textSource},
                               {QStringLiteral("department"), info.value(QStringLiteral("department"))},
                               {QStringLiteral("title"), info.value(QStringLiteral("title"))},
                               {QStringLiteral("organizationInfo"), info},
                               {QStringLiteral("ordinal"), st->value(8).toLongLong()}});
    }
    return out;
}

// Works on a copy and adds what is absent, without looking up current data, so the view reflects
// what the payload recorded.
QJsonObject approvalGroupCreateDisplayPayload(const QJsonObject& payload)
{
    QJsonObject out = payload;
    ensureApprovalOrganizationInfo(&out, QStringLiteral("ownerOrganizationInfo"),
                                   jsonStringValue(out, QStringLiteral("ownerDepartment"), QString()),
                                   jsonStringValue(out, QStringLiteral("ownerTitle"), QString()));
    ensureApprovalOrganizationInfo(&out, QStringLiteral("leaderOrganizationInfo"),
                                   jsonStringValue(out, QStringLiteral("leaderDepartment"), QString()),
                                   jsonStringValue(out, QStringLiteral("leaderTitle"), QString()));
    const QJsonArray members = out.value(QStringLiteral("members")).toArray();
    QJsonArray shown;
    // Without a members list, the entries are rebuilt from the flat lists, matched by index.
    if (members.isEmpty()) {
        const QJsonArray ids = out.value(QStringLiteral("memberUserIds")).toArray();
        const QJsonArray usernames = out.value(QStringLiteral("memberUsernames")).toArray();
        const QJsonArray names = out.value(QStringLiteral("memberNames")).toArray();
        const QJsonArray displayTexts = out.value(QStringLiteral("memberDisplayTexts")).toArray();
        // The longest list sets the count, so no entry is lost: three ids with two names give
        // three members, the third without a name key.
        const qsizetype count = qMax(qMax(ids.size(), usernames.size()), qMax(names.size(), displayTexts.size()));
        for (qsizetype i = 0; i < count; ++i) {
            QJsonObject m;
            if (i < ids.size())
                m.insert(QStringLiteral("userId"), ids.at(i));
            if (i < usernames.size())
                m.insert(QStringLiteral("username"), usernames.at(i));
            if (i < names.size())
                m.insert(QStringLiteral("name"), names.at(i));
            if (i < displayTexts.size())
                m.insert(QStringLiteral("displayText"), displayTexts.at(i));
            const QJsonValue display = m.value(QStringLiteral("displayText"));
            const QJsonValue userId = m.value(QStringLiteral("userId"));
            // The fallback label needs a non-empty string id: "42" gives "历史成员：42". An id stored
            // as a number gets no label.
            if (!(display.isString() && !display.toString().isEmpty()) && userId.isString() &&
                !userId.toString().isEmpty())
                m.insert(QStringLiteral("displayText"), QStringLiteral("历史成员：%1").arg(userId.toString()));
            // The flat lists carry no department or title, so there is nothing to show as
            // available.
            m.insert(QStringLiteral("memberOrganizationInfo"), notRetainedInfo());
            shown.append(m);
        }
    } else {
        for (const QJsonValue& v : members) {
            // An entry that is not an object becomes an empty one and then gets not-retained info,
            // which keeps the number and order of members.
            QJsonObject m = v.toObject();
            ensureApprovalOrganizationInfo(&m, QStringLiteral("memberOrganizationInfo"),
                                           text(m.value(QStringLiteral("department"))),
                                           text(m.value(QStringLiteral("title"))));
            shown.append(m);
        }
    }
    // With nothing to show, the members key stays as it was and no empty list is added.
    if (!shown.isEmpty())
        out.insert(QStringLiteral("members"), shown);
    return out;
}

QJsonObject approvalGroupMemberDisplayPayload(const QJsonObject& payload)
{
    QJsonObject out = payload;
    ensureApprovalOrganizationInfo(&out, QStringLiteral("memberOrganizationInfo"),
                                   text(out.value(QStringLiteral("memberDepartment"))),
                                   text(out.value(QStringLiteral("memberTitle"))));
    // A display text made only of blanks counts as missing here, because text() trims it.
    if (text(out.value(QStringLiteral("memberDisplayText"))).isEmpty()) {
        const QString userId = textOr(out, QStringLiteral("memberUserId"), QStringLiteral("userId"));
        if (!userId.isEmpty())
            out.insert(QStringLiteral("memberDisplayText"), QStringLiteral("历史成员：%1").arg(userId));
    }
    return out;
}

// Answers only for the role and admin actor types; other types, a tenant below 1 and a failed
// query all give an empty array.
QJsonArray approvalActorCandidates(const QSqlDatabase& db, qint64 tenantId, const QString& actorType,
                                   const QString& actorRef)
{
    QJsonArray out;
    if (tenantId < 1)
        return out;
    const QString ref = actorRef.trimmed();
    if (actorType == approval::kActorRole) {
        VyrnStatement st(db, approval_sql::roleCandidatesSql);
        // Bind order follows the SQL: the role key, the tenant and account role of the UNION's
        // second half, then the tenant of the outer query. The reference therefore appears twice.
        if (!run(st, {ref, tenantId, ref, tenantId}))
            return QJsonArray();
        while (st->next())
            out.append(candidate(st));
    } else if (actorType == approval::kActorAdmin) {
        // Administrators are found by tenant alone; actorRef plays no part in this branch.
        VyrnStatement st(db, kAdminCandidates);
        if (!run(st, {tenantId}))
            return QJsonArray();
        while (st->next())
            out.append(candidate(st));
    }
    return out;
}

QJsonArray VyrnApprovalService::approvalOriginalFiles(qint64, const QString& approvalType, const QString&,
                                                      const QJsonObject& payload) const
{
    QJsonArray out;
    const QJsonArray files = payload.value(QStringLiteral("files")).toArray();
    // A non-empty files list settles the answer. Even if none of its entries is an object, the
    // result is empty and fileIds is not consulted.
    if (!files.isEmpty()) {
        for (const QJsonValue& v : files) {
            if (!v.isObject())
                continue;
            QJsonObject f = v.toObject();
            // Overwrites any sourceType the entry already had.
            f.insert(QStringLiteral("sourceType"), QStringLiteral("task"));
            out.append(f);
        }
        return out;
    }
    if (approvalType != approval::kTypeFileExtract)
        return out;
    const QJsonArray ids = payload.value(QStringLiteral("fileIds")).toArray();
    const QJsonArray names = payload.value(QStringLiteral("fileNames")).toArray();
    // Ids and names pair up by index, and the longer list sets the count: two ids with one name
    // give two files, the second without a name. A value that is not a string becomes an empty
    // string, so later pairs do not shift.
    for (qsizetype i = 0; i < qMax(ids.size(), names.size()); ++i) {
        QJsonObject f;
        if (i < ids.size())
            f.insert(QStringLiteral("fileId"), ids.at(i).isString() ? ids.at(i).toString() : QString());
        if (i < names.size())
            f.insert(QStringLiteral("name"), names.at(i).isString() ? names.at(i).toString() : QString());
        f.insert(QStringLiteral("sourceType"), QStringLiteral("library"));
        out.append(f);
    }
    return out;
}

QJsonObject VyrnApprovalService::approvalOutboundPolicyRows(qint64 tenantId, const QString& approvalType,
                                                            const QString& targetId, const QJsonObject& payload) const
{
    // The text ends in an open AND, so each branch must add its own condition. The tenant is the
    // first bound value and the branch's value the second.
    static const QString columns = QStringLiteral(
        "SELECT COALESCE(policy_id,''), COALESCE(task_id,''), COALESCE(file_id,''), COALESCE(permission_mode,''),"
        " extract_count_limit, extract_count_used, COALESCE(approval_status,''), COALESCE(approval_request_id,''),"
        " valid_until, revoked_at FROM file_outbound_policy WHERE tenant_id=? AND ");
    // key is what the result reports as policyId, while value is what the query binds. A file
    // extract takes both from the payload's policyId and falls back to targetId.
    QString key = targetId;
    QString sql;
    QString value;
    if (approvalType == approval::kTypeFileExtract || approvalType == approval::kTypeFileOutboundPolicy) {
        if (approvalType == approval::kTypeFileExtract)
            key = jsonStringValue(payload, QStringLiteral("policyId"), targetId);
        sql = columns + QStringLiteral("policy_id=? ORDER BY id");
        value = key;
    } else if (approvalType == approval::kTypeTaskSend) {
        sql = columns + QStringLiteral("task_id=? ORDER BY id");
        value = jsonStringValue(payload, QStringLiteral("taskId"), targetId);
    } else {
        return QJsonObject();
    }
    VyrnStatement st(db, sql);
    if (!run(st, {tenantId, value}))
        return QJsonObject();
    QJsonArray rows;
    // NULL stays a JSON null for the two time columns, which keeps an unset time distinct from 0.
    // The extract counts do not use this, so a NULL there reads as 0.
    const auto numberOrNull = [&st](int column) {
        return st->value(column).isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(st->value(column).toLongLong());
    };
    while (st->next()) {
        rows.append(QJsonObject{{QStringLiteral("policyId"), st->value(0).toString()},
                                {QStringLiteral("taskId"), st->value(1).toString()},
                                {QStringLiteral("fileId"), st->value(2).toString()},
                                {QStringLiteral("permissionMode"), st->value(3).toString()},
                                {QStringLiteral("extractCountLimit"), st->value(4).toLongLong()},
                                {QStringLiteral("extractCountUsed"), st->value(5).toLongLong()},
                                {QStringLiteral("approvalStatus"), st->value(6).toString()},
                                {QStringLiteral("approvalRequestId"), st->value(7).toString()},
                                {QStringLiteral("validUntil"), numberOrNull(8)},
                                {QStringLiteral("revokedAt"), numberOrNull(9)}});
    }
    // No rows, a failed query and an unsupported approval type all give the same empty object, so
    // callers can test for rows in one way.
    if (rows.isEmpty())
        return QJsonObject();
    return QJsonObject{{QStringLiteral("rows"), rows}, {QStringLiteral("policyId"), key}};
}
