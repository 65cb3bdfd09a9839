// The user list and the user row: filters, effective status, ordering, paging, the per-row parts and their
// failures; the profile members' spellings and the department path.
#include "user_admin_fixture.h"

#include "admin/vyrn_user_profile.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>

namespace {

using admin_test::compact;
using admin_test::json;
using admin_test::Result;
using admin_test::UserAdminTest;

// Runs the user list against seeded accounts and checks what it filters, orders, pages and puts in
// a row, then what happens when part of a row cannot be read. Most tests seed accounts through the
// fixture, adjust columns with direct SQL where the service would not produce the wanted state,
// and then search the answer by user name. The last tests leave the list and call the functions
// beneath it: the single row, the profile write and the department path. Some steps alter shared
// rows or even the schema, so the order inside a test matters.
class UserList : public UserAdminTest {
protected:
    // Keeps the order of the answer, so it serves the ordering checks; tests that care just about
    // membership sort the result themselves.
    QStringList names(const Result& r)
    {
        QStringList out;
        for (const QJsonValue& v : r.data.value("rows").toArray())
            out << v.toObject().value("username").toString();
        return out;
    }
    // Gives an empty object when the name is not on the returned page. Its members then read as
    // empty text or zero, so an expectation of a real value fails.
    QJsonObject rowOf(const Result& r, const QString& name)
    {
        for (const QJsonValue& v : r.data.value("rows").toArray()) {
            if (v.toObject().value("username").toString() == name)
                return v.toObject();
        }
        return QJsonObject();
    }
    qint64 user(const char* name, int status = 0)
    {
        return seed.user(tenant, corp, QLatin1String(name), QStringLiteral("user"), status);
    }
};

TEST_F(UserList, StatusFiltersAndEffectiveStatus)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    user("u-deleted", 9);
    // Also gets a running lock below, to show that being disabled takes precedence over being
    // locked.
    const qint64 disabledLocked = user("u-disabled", 1);
    // Status 4 is neither normal, disabled nor deleted; such a value is expected to be treated as
    // disabled.
    user("u-other", 4);
    const qint64 locked = user("u-locked");
    const qint64 unlocked = user("u-unlocked");
    const qint64 expired = user("u-expired");
    const qint64 young = user("u-young");
    const qint64 zero = user("u-zero");
    scalar(QStringLiteral("UPDATE app_user SET locked_until=? WHERE id IN (?, ?)"), {now + 600, locked, disabledLocked});
    // A lock that ended five seconds ago no longer counts, even though the column still has a
    // value.
    scalar(QStringLiteral("UPDATE app_user SET locked_until=? WHERE id=?"), {now - 5, unlocked});
    // Thirty days to the second (the minute of slack keeps a slow run from crossing a second boundary the wrong
    // way: the list reads its clock after this one).
    scalar(QStringLiteral("UPDATE app_user SET created_at=? WHERE id=?"), {now - 30 * 86400, expired});
    // Thirty days are 2592000 seconds. This account is 60 seconds short of that and stays active
    // as long as the test takes less than a minute.
    scalar(QStringLiteral("UPDATE app_user SET created_at=? WHERE id=?"), {now - 30 * 86400 + 60, young});
    // Zero means that the creation time is not known. Taken as a real time it would lie decades
    // back and the account would be expired.
    scalar(QStringLiteral("UPDATE app_user SET created_at=0 WHERE id=?"), {zero});
    scalar(QStringLiteral("UPDATE account_policy SET account_valid_days=30 WHERE tenant_id=?"), {tenant});

    // Without a filter, deleted accounts are left out and disabled ones stay in. The filter
    // "active" looks at the stored status, so locked and expired accounts pass it although their
    // rows show another effective status.
    const struct Case {
        const char* body;
        QStringList names;
    } cases[] = {
        {R"({})", {"mgr", "plain", "ta", "u-disabled", "u-expired", "u-locked", "u-other", "u-unlocked", "u-young",
                   "u-zero"}},
        {R"({"statusFilter":"deleted"})", {"u-deleted"}},
        {R"({"statusFilter":"disabled"})", {"u-disabled", "u-other"}},
        {R"({"effectiveStatus":"active"})", {"mgr", "plain", "ta", "u-expired", "u-locked", "u-unlocked", "u-young",
                                             "u-zero"}},
    };
    for (const Case& c : cases) {
        const Result r = list(c.body);
        ASSERT_EQ(r.status, 200) << c.body << r.err.toStdString();
        QStringList got = names(r);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.names) << c.body;
        EXPECT_EQ(r.data.value("total").toInt(), c.names.size()) << c.body;
    }

    // "normal" takes in everything that is not deleted: the disabled accounts are looked up in
    // this same answer.
    const Result all = list(R"({"statusFilter":"normal"})");
    const struct Effective {
        const char* name;
        const char* key;
        const char* label;
    } effective[] = {
        {"u-disabled", "disabled", "停用"}, {"u-other", "disabled", "停用"},    {"u-locked", "locked", "锁定"},
        {"u-unlocked", "active", "启用"},   {"u-expired", "expired", "已过期"}, {"u-young", "active", "启用"},
        {"u-zero", "active", "启用"},
    };
    for (const Effective& e : effective) {
        const QJsonObject row = rowOf(all, QLatin1String(e.name));
        EXPECT_EQ(row.value("effectiveStatus").toString(), QLatin1String(e.key)) << e.name;
        EXPECT_EQ(row.value("statusLabel").toString(), QString::fromUtf8(e.label)) << e.name;
    }
    const QJsonObject gone = rowOf(list(R"({"statusFilter":"deleted"})"), QStringLiteral("u-deleted"));
    EXPECT_EQ(gone.value("effectiveStatus").toString(), QStringLiteral("deleted"));
    EXPECT_EQ(gone.value("statusLabel").toString(), QStringLiteral("已删除"));
    EXPECT_EQ(rowOf(all, QStringLiteral("u-locked")).value("lockedUntil").toInteger(), now + 600);

    // Only the tenant's own policy row counts: without it nobody expires.
    seed.exec(QStringLiteral("DELETE FROM account_policy WHERE tenant_id=?"), {tenant});
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    // Makes sure that the policy row is really gone; the check after it would otherwise test the
    // wrong situation.
    ASSERT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM account_policy WHERE tenant_id=?"), {tenant}), 0);
    EXPECT_EQ(rowOf(list(R"({})"), QStringLiteral("u-expired")).value("effectiveStatus").toString(),
              QStringLiteral("active"));
}

TEST_F(UserList, RowMembersAndOrdering)
{
    const qint64 first = user("zed");
    const qint64 roleless = user("amy");
    // Removes the role given at seeding, to see that an account without roles is still listed,
    // with an empty array.
    scalar(QStringLiteral("DELETE FROM user_role WHERE user_id=?"), {roleless});
    seed.assign(adminId, seed.builtinRole(QStringLiteral("user")));
    seed.assign(adminId, seed.builtinRole(QStringLiteral("system_admin")));
    // A profile with sort order 0 comes before every account without a profile; equal keys go by name.
    scalar(QStringLiteral("INSERT INTO user_org_profile(corp_id, tenant_id, user_id, department_id, title_id, "
                          "title_name, user_level, sort_order, created_at, updated_at) VALUES(?, ?, ?, 'dept_D03', "
                          "'T1', 'Lead', 5, 0, 1, 1)"),
           {corp, tenant, first});
    scalar(QStringLiteral("UPDATE app_user SET display_name='Zed Z', email='z@x', mobile='13800000000', "
                          "last_login_at=77, failed_login_count=2 WHERE id=?"),
           {first});
    // The user belongs to D03 but leads D02, so a row that mixed up membership and leadership
    // would show the wrong department.
    lead("D02", first, 6);

    // 500 is the largest page size accepted; 501 is refused in the paging test.
    const Result r = list(R"({"pageRow":500})");
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    // The one account with a profile comes first. The others, "ta", "mgr", "plain" and "amy", are
    // expected in the order in which they were seeded, which is not alphabetical.
    EXPECT_EQ(names(r), (QStringList{"zed", "ta", "mgr", "plain", "amy"}));
    const QJsonObject zed = rowOf(r, QStringLiteral("zed"));
    // The database id is given as text, not as a number.
    EXPECT_EQ(zed.value("databaseId").toString(), QString::number(first));
    EXPECT_EQ(zed.value("name").toString(), QStringLiteral("Zed Z"));
    EXPECT_EQ(zed.value("phone").toString(), QStringLiteral("13800000000"));
    EXPECT_EQ(zed.value("deptCode").toString(), QStringLiteral("D03"));
    EXPECT_EQ(zed.value("departmentName").toString(), QStringLiteral("Desk"));
    EXPECT_EQ(zed.value("departmentPath").toString(), QStringLiteral("Head/Ops/Desk"));
    EXPECT_EQ(zed.value("titleId").toString(), QStringLiteral("T1"));
    EXPECT_EQ(zed.value("title").toString(), QStringLiteral("Lead"));
    // The level is offered under two spellings; the check on "amy" below reads the other one.
    EXPECT_EQ(zed.value("user_level"), QJsonValue(5));
    EXPECT_EQ(zed.value("lastLoginAt").toInteger(), 77);
    EXPECT_EQ(zed.value("failedLoginCount").toInteger(), 2);
    EXPECT_EQ(zed.value("departmentLeader"), QJsonValue(true));
    // The keys are department ids such as "dept_D02", not the codes, and the value is the revision
    // set by `lead`.
    EXPECT_EQ(zed.value("leaderRevisionByDepartment"), QJsonValue(QJsonObject{{"dept_D02", 6}}));
    EXPECT_EQ(zed.value("responsibleDepartments").toArray().first().toObject().value("departmentPath").toString(),
              QStringLiteral("Head/Ops"));
    EXPECT_EQ(sortedTexts(rowOf(r, QStringLiteral("ta")).value("roles")), (QStringList{"system_admin", "user"}));

    const QJsonObject amy = rowOf(r, QStringLiteral("amy"));
    EXPECT_EQ(amy.value("roles"), QJsonValue(QJsonArray()));
    // No display name was stored, so the user name takes its place.
    EXPECT_EQ(amy.value("name").toString(), QStringLiteral("amy"));
    EXPECT_EQ(amy.value("departmentId").toString(), QString());
    EXPECT_EQ(amy.value("userLevel"), QJsonValue(0));
    EXPECT_EQ(amy.value("departmentLeader"), QJsonValue(false));
    EXPECT_EQ(amy.value("accountStorage").toObject().value("username").toString(), QStringLiteral("amy"));
}

TEST_F(UserList, PagingKeywordAndScope)
{
    for (const char* n : {"k1", "k2", "k3"})
        user(n);
    // Pages are counted from 0. With two rows a page, index 1 starts at the third match, "k3", and
    // three matches make two pages.
    Result r = list(R"({"pageIdx":1,"pageRow":2,"kw":"k"})");
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_EQ(names(r), (QStringList{"k3"}));
    EXPECT_EQ(r.data.value("total").toInt(), 3);
    EXPECT_EQ(r.data.value("pageCnt").toInt(), 2);

    // A page past the end is no error: the rows are empty while the totals stay true, three seeded
    // accounts plus three here, on 6 / 2 = 3 pages.
    r = list(R"({"pageIdx":9,"pageRow":2})");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.data.value("rows"), QJsonValue(QJsonArray()));
    EXPECT_EQ(r.data.value("total").toInt(), 6);
    EXPECT_EQ(r.data.value("pageCnt").toInt(), 3);

    const struct Case {
        const char* body;
        int status;
        const char* err;
    } refusals[] = {
        {R"({"pageIdx":-1})", 400, "bad_page_idx"},
        {R"({"pageRow":501})", 400, "bad_page_row"},
        {R"({"statusFilter":"gone"})", 400, "bad_user_status_filter"},
        {R"({"scope":"everything"})", 400, "bad_user_filter_scope"},
        {R"({"scope":"department"})", 400, "missing_user_filter_department"},
    };
    for (const Case& c : refusals) {
        const Result bad = list(c.body);
        EXPECT_EQ(bad.status, c.status) << c.body;
        EXPECT_EQ(bad.err, QLatin1String(c.err)) << c.body;
        EXPECT_TRUE(bad.data.isEmpty()) << c.body;
    }
    // The same empty search separates the two ordinary users: "plain" is refused, while the
    // manager passes through the role with "user:manage".
    const Result denied = run(&VyrnAdminService::userSrh, plain(), json("{}"));
    EXPECT_EQ(denied.status, 403);
    EXPECT_EQ(denied.err, QStringLiteral("permission_denied"));
    EXPECT_EQ(run(&VyrnAdminService::userSrh, manager(), json("{}")).status, 200);
}

TEST_F(UserList, APartThatCannotBeReadFailsTheWholeList)
{
    const qint64 id = user("walled");
    // A whitelist row under the user's id that names another user cannot be used.
    scalar(QStringLiteral("INSERT INTO access_policy(tenant_id, corp_id, policy_id, policy_version, subject_type, "
                          "subject_key, name, action_key, timezone, schedule_json, effect, conditions_json, enabled, "
                          "priority, created_at, updated_at) VALUES(?, ?, ?, 1, 'user', ?, 'w', '*', 'UTC', '{}', "
                          "'deny', '{\"username\":\"someone-else\",\"sourceIpNotIn\":[\"10.0.0.1\"]}', 1, 10, 1, 1)"),
           {tenant, corp, QStringLiteral("USER-IP-ID-%1").arg(id), QString::number(id)});
    Result r = list(R"({})");
    // One bad policy fails the answer as a whole. Dropping the row or showing it without its
    // whitelist would hide that a restriction could not be read.
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.err, QStringLiteral("ip_whitelist_policy_invalid"));
    EXPECT_TRUE(r.data.isEmpty());

    // A usable one shows in the row.
    scalar(QStringLiteral("UPDATE access_policy SET conditions_json='{\"username\":\"walled\",\"sourceIpNotIn\":"
                          "[\"10.0.0.1\"]}' WHERE policy_id=?"),
           {QStringLiteral("USER-IP-ID-%1").arg(id)});
    r = list(R"({})");
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_EQ(rowOf(r, QStringLiteral("walled")).value("ipWhitelist"), QJsonValue(QJsonArray{"10.0.0.1"}));

    // A leadership read that cannot run.
    scalar(QStringLiteral("ALTER TABLE org_department RENAME COLUMN leader_revision TO leader_rev"));
    r = list(R"({})");
    EXPECT_EQ(r.status, 500);
    // Just the beginning is compared, because the text of the database error follows the colon.
    EXPECT_TRUE(r.err.startsWith(QStringLiteral("department_leader_query_failed:"))) << r.err.toStdString();
}

TEST_F(UserList, PlatformCallersNameTheCorpTheyActOn)
{
    // Replaces the single-tenant mode of the fixture; here the caller has to say which corp is
    // meant.
    config.tenant.mode = QStringLiteral("multi");
    const AuthUser root = admin_test::platformAdmin();
    AuthUser platformUser = root;
    // A copy of the platform administrator with an ordinary role. It shows that the role, not
    // belonging to the platform, gives the right to act on a tenant.
    platformUser.role = QStringLiteral("user");
    using S = VyrnAdminService;
    const struct Case {
        admin_test::Op op;
        bool root;
        const char* body;
        int status;
        const char* err;
    } cases[] = {
        {&S::userSrh, true, "{}", 400, "missing_corp_id"},
        {&S::userSrh, true, R"({"corpId":"nope"})", 404, "corp_not_found"},
        {&S::userAdd, true, R"({"corpId":"nope","id":"px","passwd":"Good-pass1"})", 404, "corp_not_found"},
        {&S::userMod, true, R"({"corpId":"nope","id":"plain","email":"x@y"})", 404, "corp_not_found"},
        {&S::userMod, false, R"({"corpId":"corp-a","id":"plain","email":"x@y"})", 403, "forbidden"},
        {&S::userDel, false, R"({"corpId":"corp-a","id":"plain"})", 403, "forbidden"},
    };
    for (const Case& c : cases) {
        const Result r = run(c.op, c.root ? root : platformUser, json(c.body));
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.err, QLatin1String(c.err)) << c.body;
    }
    // The address is still NULL, so none of the refused changes reached the account.
    EXPECT_TRUE(scalar(QStringLiteral("SELECT email FROM app_user WHERE id=?"), {plainId}).isNull());

    // Named, the platform administrator acts as an administrator of that tenant.
    Result r = run(&S::userAdd, root, json(R"({"corpId":"corp-a","id":"px","passwd":"Good-pass1","role":"admin"})"));
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    // Asking for the role "admin" results in two roles, the ordinary one and that of the
    // administrator.
    EXPECT_EQ(sortedTexts(r.data.value("roles")), (QStringList{"system_admin", "user"}));
    r = run(&S::userSrh, root, json(R"({"corpId":"corp-a"})"));
    // The three accounts of the fixture and the new one.
    EXPECT_EQ(r.data.value("total").toInt(), 4);
    r = run(&S::userDel, root, json(R"({"corpId":"corp-a","id":"px"})"));
    EXPECT_EQ(r.status, 200) << r.err.toStdString();
    // Deleting keeps the row and marks it with status 9, so the name can still be looked up here.
    EXPECT_EQ(statusOf(QStringLiteral("px")), 9);
}

TEST_F(UserList, AUserRowThatCannotBeReadAnswersItsError)
{
    VyrnAdminService service(config, db());
    QString err;
    int status = 200;
    // No account has this id. The query runs but finds nothing, so no database text follows the
    // colon of the code.
    EXPECT_TRUE(service.userRow(999999, &err, &status).isEmpty());
    EXPECT_EQ(err, QStringLiteral("user_row_failed:"));
    EXPECT_EQ(status, 500);
    err.clear();
    status = 200;
    const QJsonObject row = service.userRow(plainId, &err, &status);
    EXPECT_TRUE(err.isEmpty()) << err.toStdString();
    // The effective status belongs to the list; a row read by itself comes without it.
    EXPECT_FALSE(row.contains("effectiveStatus"));
    EXPECT_EQ(row.value("username").toString(), QStringLiteral("plain"));
}

TEST_F(UserList, ProfileMemberSpellingsAndPrecedence)
{
    // The id of this department consists of digits, so that an id sent as a JSON number can be
    // matched by its text.
    scalar(QStringLiteral("INSERT INTO org_department(corp_id, tenant_id, department_id, dept_code, name, status, "
                          "created_at, updated_at) VALUES(?, ?, '12', 'N12', 'Twelve', 0, 1, 1)"),
           {corp, tenant});
    // The cases build on one another, since they write to the same profile. The title id "U" set
    // in one case is still expected in the later ones, and a member that is absent leaves its
    // column as it was.
    struct Case {
        const char* body;
        const char* expect;  // department/title id/title name/level after the write
    } cases[] = {
        {R"({"deptCode":"D01","departmentId":"dept_D02"})", "dept_D01///0"},
        {R"({"departmentId":"dept_D02"})", "dept_D02///0"},
        {R"({"deptCode":"","departmentId":"dept_D03"})", "dept_D03///0"},
        {R"({"dept_code":"D01"})", "dept_D01///0"},
        {R"({"departmentCode":"D02","deptCode":true})", "dept_D02///0"},
        {R"({"deptCode":7})", "error"},
        {R"({"departmentId":12})", "12///0"},
        {R"({"departmentId":""})", "///0"},
        {R"({"titleId":"T","title_id":"U"})", "/T//0"},
        {R"({"titleId":true,"title_id":"U"})", "/U//0"},
        {R"({"title":"C","title_name":"B"})", "/U/B/0"},
        {R"({"title":"C","titleName":null})", "/U/C/0"},
        {R"({"userLevel":12})", "/U/C/12"},
        {R"({"userLevel":"7"})", "/U/C/7"},
        {R"({"userLevel":"x","user_level":4})", "/U/C/4"},
        {R"({"email":"no-profile-keys@x"})", "/U/C/4"},
    };
    for (const Case& c : cases) {
        QString err;
        int status = 200;
        const QJsonObject body = json(c.body);
        // The commit follows even a refused write. The next case then starts from what is stored,
        // and a transaction left open would make its start fail.
        ASSERT_TRUE(db().transaction());
        const bool ok = upsertUserOrgProfile(db(), tenant, corp, plainId, body, false, &err, &status);
        ASSERT_TRUE(db().commit());
        if (QLatin1String(c.expect) == QLatin1String("error")) {
            // A number is read as its decimal text: code "7" names no department.
            EXPECT_FALSE(ok) << c.body;
            EXPECT_EQ(err, QStringLiteral("department_not_found")) << c.body;
            continue;
        }
        EXPECT_TRUE(ok) << c.body << " " << err.toStdString();
        // In SQL, joining text with NULL gives NULL, so one unset column would blank the whole
        // line without COALESCE. A profile with just a department reads "dept_D01///0".
        EXPECT_EQ(scalar(QStringLiteral("SELECT COALESCE(department_id, '') || '/' || COALESCE(title_id, '') || '/' "
                                        "|| COALESCE(title_name, '') || '/' || user_level FROM user_org_profile "
                                        "WHERE user_id=?"),
                         {plainId})
                      .toString(),
                  QLatin1String(c.expect))
            << c.body;
    }
    // What counts is that the key is there, not its value: a null title and an empty list both ask
    // for a profile write, while a name or the leader revisions do not.
    EXPECT_TRUE(hasOrgProfileFields(json(R"({"title":null})")));
    EXPECT_TRUE(hasOrgProfileFields(json(R"({"responsibleDepartmentIds":[]})")));
    EXPECT_FALSE(hasOrgProfileFields(json(R"({"name":"x","leaderRevisionByDepartment":{}})")));
    // Without profile members and without `creating` nothing is written for an account without a profile.
    QString err;
    // The status pointer may be null here, where the call succeeds without having anything to
    // write.
    EXPECT_TRUE(upsertUserOrgProfile(db(), tenant, corp, managerId, json("{}"), false, &err, nullptr));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM user_org_profile WHERE user_id=?"), {managerId}), 0);
    // The department is checked before the level.
    int status = 0;
    // Both members are meant to be refused, so the code that comes back shows which check ran
    // first.
    EXPECT_FALSE(
        upsertUserOrgProfile(db(), tenant, corp, managerId, json(R"({"deptCode":"NO","userLevel":99})"), false, &err,
                             &status));
    EXPECT_EQ(err, QStringLiteral("department_not_found"));
    EXPECT_EQ(status, 404);
}

TEST_F(UserList, DepartmentPathFollowsLiveParentsAndStopsAtALoop)
{
    // Spaces around the code are ignored. The path runs from the top department down to the one
    // asked for.
    EXPECT_EQ(userDepartmentPath(db(), tenant, QStringLiteral(" D03 ")), QStringLiteral("Head/Ops/Desk"));
    EXPECT_EQ(userDepartmentPath(db(), 0, QStringLiteral("D03")), QString());
    EXPECT_EQ(userDepartmentPath(db(), tenant, QString()), QString());
    scalar(QStringLiteral("UPDATE org_department SET status=9 WHERE dept_code='D01'"));
    // A deleted parent ends the climb, and the path begins with the highest live department below
    // it.
    EXPECT_EQ(userDepartmentPath(db(), tenant, QStringLiteral("D03")), QStringLiteral("Ops/Desk"));
    // Revives D01 and puts it under D03, which closes the ring D03, D02, D01, D03. The climb has
    // to stop on meeting D03 again, so each name appears once and the path equals the one without
    // a loop.
    scalar(QStringLiteral("UPDATE org_department SET status=0, parent_dept_code='D03' WHERE dept_code='D01'"));
    EXPECT_EQ(userDepartmentPath(db(), tenant, QStringLiteral("D03")), QStringLiteral("Head/Ops/Desk"));
}

}  // namespace
