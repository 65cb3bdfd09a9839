// The directory import: the row checks of the validation pass, the checks of the write pass in their row order,
// what one successful import writes (accounts, profiles, roles, leaderships, whitelists), that a failure at any
// row leaves nothing behind, and that the auditor role of an import goes only with the keys the importer holds.
#include "admin/vyrn_directory_import.h"

#include "auth/vyrn_auth.h"
#include "unit/org/directory_fixture.h"

namespace {

using zulvas_test::DirectoryTest;
using zulvas_test::json;
using zulvas_test::OrgReply;

// Builds a row that passes the checks, so that a test changes only what it is about. A key in
// changes replaces the default, and an unknown key is added, which the unexpected field case uses.
// Password and confirmation are separate fields: to try another password, change both, or the
// mismatch check answers first.
QJsonObject importRow(const QString& username, const QJsonObject& changes = {})
{
    QJsonObject row{{"username", username},
                    {"displayName", username.toUpper()},
                    {"mobile", ""},
                    {"email", ""},
                    {"status", "0"},
                    {"role", "user"},
                    {"userLevel", 1},
                    {"department", ""},
                    {"responsibleDepartments", ""},
                    {"titleId", ""},
                    {"titleName", ""},
                    {"departmentLeader", false},
                    {"auditor", false},
                    {"ipWhitelist", ""},
                    {"password", "Passw0rd1"},
                    {"confirmPassword", "Passw0rd1"}};
    // insert() overwrites an existing key. Nothing is derived again afterwards: a row renamed
    // through changes keeps the display name made from its first username.
    for (auto it = changes.begin(); it != changes.end(); ++it)
        row.insert(it.key(), it.value());
    return row;
}

// Errors count from row_2: the element at index 0 is reported as row_2, the one at index 5 as
// row_7.
QJsonObject withRows(const QJsonArray& rows)
{
    return QJsonObject{{"rows", rows}};
}

// Adds a small department tree and a user count to the directory fixture; the failure tests
// compare against that count to see that nothing was written.
class ImportTest : public DirectoryTest {
protected:
    void SetUp() override
    {
        // The base must run first, since the seeding below uses its tenant and bobId.
        DirectoryTest::SetUp();
        const QString c1 = QStringLiteral("C1");
        seed.department(tenant, c1, "top", "Top");
        seed.department(tenant, c1, "sales", "Sales", "top");
        seed.department(tenant, c1, "eng", "Eng", "top");
        // The one department here seeded with a leader; an import that names it as a led
        // department has to end in a leader conflict.
        seed.department(tenant, c1, "led", "Led", "top", 0, bobId, 2);
        seed.exec(QStringLiteral("UPDATE app_user SET email='bob@example.com' WHERE id=?"), {bobId});
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
        // Taken last, so that the accounts the fixture itself creates are part of the baseline.
        usersBefore = users();
    }
    OrgReply import(const QJsonObject& body, const AuthUser& caller)
    {
        OrgReply r;
        r.data = VyrnDirectoryImportService(config, db()).directoryImport(caller, body, &r.err, &r.status);
        return r;
    }
    // Most tests are not about rights, so the administrator is the caller unless a test names
    // another.
    OrgReply import(const QJsonObject& body) { return import(body, admin()); }
    qint64 users() { return count(QStringLiteral("SELECT COUNT(*) FROM app_user")); }
    qint64 userId(const char* name)
    {
        // Usernames go in as Latin-1 literals and the id is read from the table, because the reply
        // of an import is not used for it.
        return value(QStringLiteral("SELECT id FROM app_user WHERE username=?"), {QString::fromLatin1(name)}).toLongLong();
    }
    qint64 usersBefore = 0;
};

TEST_F(ImportTest, ValidationPassRefusesTheFirstBadRow)
{
    // importRow can only add or replace a field, so a missing one has to be removed by hand.
    QJsonObject withoutAuditor = importRow("a1");
    withoutAuditor.remove("auditor");
    struct Case {
        const char* name;
        QJsonObject body;
        const char* err;
        int status;
    };
    const QString longName(65, QLatin1Char('a'));
    // The row number in an error is the index plus two, so a fault in the second row reads row_3.
    // Of the two extra members, note is reported although zz is written first, as a QJsonObject
    // keeps its keys sorted. A blank code between separators gets the same error as a repeated
    // one. Where two rows clash, the later row is blamed, and leading a department counts alike
    // through departmentLeader and through responsibleDepartments.
    const Case cases[] = {
        {"no rows", json("{}"), "missing_directory_rows", 400},
        {"rows not an array", json(R"({"rows":{}})"), "missing_directory_rows", 400},
        {"empty rows", json(R"({"rows":[]})"), "missing_directory_rows", 400},
        {"row not an object", withRows({importRow("a1"), 7}), "directory_import_bad_row:row_3", 400},
        {"missing auditor", withRows({withoutAuditor}),
         "directory_import_missing_field:row_2:field_auditor", 400},
        {"extra members", withRows({importRow("a1", {{"zz", 1}, {"note", "x"}})}),
         "directory_import_unexpected_field:row_2:field_note", 400},
        {"status as number", withRows({importRow("a1", {{"status", 0}})}),
         "directory_import_bad_field_type:row_2:field_status", 400},
        {"level as text", withRows({importRow("a1", {{"userLevel", "3"}})}),
         "directory_import_bad_field_type:row_2:field_userLevel", 400},
        {"level fractional", withRows({importRow("a1", {{"userLevel", 2.5}})}),
         "directory_import_bad_field_type:row_2:field_userLevel", 400},
        {"leader flag as text", withRows({importRow("a1", {{"departmentLeader", "true"}})}),
         "directory_import_bad_boolean:row_2:field_departmentLeader", 400},
        {"auditor as number", withRows({importRow("a1", {{"auditor", 1}})}),
         "directory_import_bad_boolean:row_2:field_auditor", 400},
        {"repeated led code", withRows({importRow("a1", {{"responsibleDepartments", "sales;eng;sales"}})}),
         "directory_import_duplicate_responsible_department:row_2:field_responsibleDepartments", 409},
        {"blank led code", withRows({importRow("a1", {{"responsibleDepartments", "sales; ;eng"}})}),
         "directory_import_duplicate_responsible_department:row_2:field_responsibleDepartments", 409},
        {"bad whitelist", withRows({importRow("a1", {{"ipWhitelist", "10.0.0.0/8"}})}),
         "directory_import_bad_ip_whitelist:row_2:field_ipWhitelist", 400},
        {"empty username", withRows({importRow("  ")}), "directory_import_bad_required_field:row_2:field_username", 400},
        {"blank password", withRows({importRow("a1", {{"password", "  "}})}),
         "directory_import_bad_required_field:row_2:field_password", 400},
        {"empty confirmation", withRows({importRow("a1", {{"confirmPassword", ""}})}),
         "directory_import_bad_required_field:row_2:field_confirmPassword", 400},
        {"mismatch", withRows({importRow("a1", {{"confirmPassword", "Passw0rd2"}})}),
         "directory_import_password_mismatch:row_2:field_confirmPassword", 400},
        {"65 characters", withRows({importRow(longName)}), "directory_import_bad_username:row_2:field_username", 400},
        {"at sign", withRows({importRow("a@b")}), "directory_import_bad_username:row_2:field_username", 400},
        {"empty status", withRows({importRow("a1", {{"status", ""}})}),
         "directory_import_bad_status:row_2:field_status", 400},
        {"role letter case", withRows({importRow("a1", {{"role", "Admin"}})}),
         "directory_import_bad_role:row_2:field_role", 400},
        {"level 13", withRows({importRow("a1", {{"userLevel", 13}})}),
         "directory_import_bad_user_level:row_2:field_userLevel", 400},
        {"level -1", withRows({importRow("a1", {{"userLevel", -1}})}),
         "directory_import_bad_user_level:row_2:field_userLevel", 400},
        {"leader without department", withRows({importRow("a1", {{"departmentLeader", true}})}),
         "directory_import_department_required_for_leader:row_2:field_department", 400},
        {"same user twice", withRows({importRow("a1"), importRow("a1")}),
         "directory_import_duplicate_user:row_3:field_username", 409},
        {"e-mail differing in case",
         withRows({importRow("a1", {{"email", "x@Example.com"}}), importRow("a2", {{"email", "X@example.COM"}})}),
         "directory_import_duplicate_email:row_3:field_email", 409},
        {"one leader per department",
         withRows({importRow("a1", {{"department", "sales"}, {"departmentLeader", true}}),
                   importRow("a2", {{"responsibleDepartments", "eng;sales"}})}),
         "directory_import_duplicate_leader:row_3:field_responsibleDepartments", 409},
    };
    // The cases share one database and run one after another, which works because a refused import
    // writes nothing. EXPECT lets the remaining cases run after a failure, and the case name tells
    // which one it was.
    for (const Case& c : cases) {
        const OrgReply r = import(c.body);
        EXPECT_EQ(r.err, QString::fromLatin1(c.err)) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_TRUE(r.data.isEmpty()) << c.name;
    }
    // One count after the loop covers all the cases: a single account written by one of them would
    // show here.
    EXPECT_EQ(users(), usersBefore);
}

TEST_F(ImportTest, OnlyAnAdministratorImportsAdministrators)
{
    const qint64 helper = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("helper"));
    // The helper gets user:manage through a tenant role, which lets it import ordinary users but
    // does not make it an administrator.
    seed.assign(helper, seed.tenantRole(tenant, QStringLiteral("C1"), QStringLiteral("helpdesk"), {"user:manage"}));
    // The first row is one the helper may import; the refusal comes from the admin role in the
    // second, index 1, and therefore names row_3.
    const OrgReply r = import(withRows({importRow("a1"), importRow("a2", {{"role", "admin"}})}),
                              callerFor(helper, QStringLiteral("helper")));
    EXPECT_EQ(r.err, QStringLiteral("role_scope_forbidden:row_3:field_role"));
    EXPECT_EQ(r.status, 403);
    // For bob even a plain user row is refused, so the import as a whole is closed to him.
    EXPECT_EQ(import(withRows({importRow("a1")}), callerFor(bobId, QStringLiteral("bob"))).status, 403);
}

TEST_F(ImportTest, WritesAccountsProfilesRolesLeadershipsAndWhitelists)
{
    // A tenant role that shares a built-in key must not be handed out.
    seed.tenantRole(tenant, QStringLiteral("C1"), QStringLiteral("auditor"));
    // The first row uses nearly each feature at once, the second hardly any. The padded password
    // and its plain confirmation must match, so they are compared after trimming. In the second
    // row ";;" means no led departments, whereas the validation test has "sales; ;eng" refused for
    // its blank code.
    const OrgReply r = import(withRows(
        {importRow("ann", {{"role", "admin"},
                           {"auditor", true},
                           {"department", "sales"},
                           {"departmentLeader", true},
                           {"email", "Ann@Example.com"},
                           {"titleName", "Head"},
                           {"userLevel", 4},
                           {"ipWhitelist", "10.0.0.1, 10.0.0.*"},
                           {"password", "  Passw0rd1 "},
                           {"confirmPassword", "Passw0rd1"}}),
         importRow("ben", {{"status", "1"}, {"department", "eng"}, {"responsibleDepartments", ";;"}})}));
    ASSERT_EQ(r.err, QString());
    EXPECT_EQ(r.data.value("accepted").toInt(), 2);
    EXPECT_EQ(r.data.value("skipped").toInt(), 0);
    const QJsonArray results = r.data.value("results").toArray();
    ASSERT_EQ(results.size(), 2);
    // The row left responsibleDepartments blank, but departmentLeader was true, so the account's
    // own department shows up among those it leads. The status, sent as text, comes back as a
    // number.
    EXPECT_EQ(results.at(0).toObject(),
              json(R"({"ok":true,"username":"ann","status":0,"role":"admin","auditor":true,"department":"sales",)"
                   R"("responsibleDepartments":["sales"]})"));
    EXPECT_EQ(results.at(1).toObject().value("status").toInt(), 1);
    // Searches the whole serialised reply, so a password echoed in whatever field would be
    // noticed.
    EXPECT_FALSE(QJsonDocument(r.data).toJson().contains("Passw0rd1"));

    const qint64 ann = userId("ann"), ben = userId("ben");
    // The inner query fixes the order by user id before group_concat joins the values, so the text
    // is the same on each run. The two new profiles get consecutive places.
    EXPECT_EQ(value(QStringLiteral("SELECT group_concat(sort_order) FROM (SELECT sort_order FROM user_org_profile "
                                   "WHERE user_id IN (?, ?) ORDER BY user_id)"),
                    {ann, ben})
                  .toString(),
              QStringLiteral("2,3"));
    // Both accounts carry the same creation time, so one timestamp serves the whole import, even
    // if the clock moves on between two rows.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(DISTINCT created_at) FROM app_user WHERE id IN (?, ?)"), {ann, ben}), 1);
    // The row gave the department code sales; the profile stores the department's id, dept_sales.
    EXPECT_EQ(value(QStringLiteral("SELECT department_id || '|' || title_name || '|' || user_level FROM user_org_profile "
                                   "WHERE user_id=?"),
                    {ann})
                  .toString(),
              QStringLiteral("dept_sales|Head|4"));
    // Only built-in roles are read here. The row's admin is stored as system_admin, and the plain
    // user role is given beside it, so with the auditor flag the account ends up with three roles.
    EXPECT_EQ(value(QStringLiteral("SELECT group_concat(r.role_key) FROM (SELECT r.role_key FROM user_role ur JOIN "
                                   "role r ON r.id=ur.role_id WHERE ur.user_id=? AND r.tenant_id IS NULL ORDER BY "
                                   "r.role_key) r"),
                    {ann})
                  .toString(),
              QStringLiteral("auditor,system_admin,user"));
    // Goes over the assignments of all users. A lookup by key alone could have picked the tenant's
    // own auditor role seeded above, and that would make this count 1.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM user_role ur JOIN role r ON r.id=ur.role_id WHERE "
                                   "r.tenant_id IS NOT NULL")),
              0);
    // A plain row gives exactly one role.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM user_role WHERE user_id=?"), {ben}), 1);
    EXPECT_EQ(value(QStringLiteral("SELECT leader_user_id FROM org_department WHERE dept_code='sales'")).toLongLong(), ann);
    // The import changed the leader of sales, and that one change leaves the revision at 2. An
    // update that still carries the older revision can thus be told apart.
    EXPECT_EQ(value(QStringLiteral("SELECT leader_revision FROM org_department WHERE dept_code='sales'")).toInt(), 2);
    // Two whitelist entries end up in one policy, whose id is built from the account id; the
    // second user, with a blank whitelist, gets none.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM access_policy WHERE policy_id=?"),
                    {QStringLiteral("USER-IP-ID-%1").arg(ann)}),
              1);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM access_policy WHERE policy_id=?"),
                    {QStringLiteral("USER-IP-ID-%1").arg(ben)}),
              0);
    // Pins the stored hash format: algorithm, iterations, pepper version, then the lengths of salt
    // and hash. The 32 is the full output of SHA-256 in bytes.
    EXPECT_EQ(value(QStringLiteral("SELECT algo || '/' || iterations || '/' || pepper_version || '/' || length(salt) "
                                   "|| '/' || length(password_hash) FROM app_user WHERE id=?"),
                    {ann})
                  .toString(),
              QStringLiteral("pbkdf2_sha256/310000/1/16/32"));
    // The password is stored as the hash of its trimmed form; login does not trim.
    VyrnAuth auth(config, db());
    EXPECT_TRUE(auth.verifyPassword(ann, QStringLiteral("Passw0rd1")));
    EXPECT_FALSE(auth.verifyPassword(ann, QStringLiteral("  Passw0rd1 ")));
}

TEST_F(ImportTest, WritePassFailuresLeaveNothingBehind)
{
    // Ten rows u0 to u9, of which only the one at badIndex is changed. The rows before it are
    // good, so a late index tests that work already done for them is undone: with index 9, nine
    // good rows come before the failure, reported as row_11.
    auto tenRows = [](int badIndex, const QJsonObject& changes) {
        QJsonArray rows;
        for (int i = 0; i < 10; ++i)
            rows.append(importRow(QStringLiteral("u%1").arg(i), i == badIndex ? changes : QJsonObject()));
        return withRows(rows);
    };
    struct Case {
        const char* name;
        QJsonObject body;
        const char* err;
        int status;
    };
    // These rows pass the validation pass and fail only against stored data or the password rules.
    // In the existing user case the override replaces the username u2 by bob. A switched-off
    // account may be imported, but not as a leader, since a leader has to be available as an
    // approver.
    const Case cases[] = {
        {"unknown department at row 7", tenRows(5, {{"department", "nope"}}),
         "directory_import_department_not_found:row_7:field_department", 400},
        {"unknown led department", tenRows(0, {{"responsibleDepartments", "nope"}}),
         "directory_import_department_not_found:row_2:field_responsibleDepartments", 400},
        {"department with a leader", tenRows(1, {{"responsibleDepartments", "led"}}),
         "directory_import_department_leader_conflict:row_3:field_responsibleDepartments", 409},
        {"existing user", tenRows(2, {{"username", "bob"}}), "directory_import_user_exists:row_4:field_username", 409},
        {"existing e-mail", tenRows(3, {{"email", "BOB@example.com"}}),
         "directory_import_email_exists:row_5:field_email", 409},
        {"disabled leader", tenRows(4, {{"status", "1"}, {"responsibleDepartments", "eng"}}),
         "directory_import_approval_actor_unavailable:row_6:field_responsibleDepartments", 409},
        {"short password", tenRows(9, {{"password", "a1"}, {"confirmPassword", "a1"}}),
         "directory_import_password_too_short:row_11:field_password", 400},
        {"simple password", tenRows(0, {{"password", "abcdefgh"}, {"confirmPassword", "abcdefgh"}}),
         "directory_import_password_complexity_failed:row_2:field_password", 400},
        // Passwords are checked before the transaction, but a refusal still surfaces at its own row: an earlier
        // row's database check wins.
        {"earlier row fails first",
         withRows({importRow("bob"), importRow("x2", {{"password", "abcdefgh"}, {"confirmPassword", "abcdefgh"}})}),
         "directory_import_user_exists:row_2:field_username", 409},
    };
    for (const Case& c : cases) {
        const OrgReply r = import(c.body);
        EXPECT_EQ(r.err, QString::fromLatin1(c.err)) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
        // Counted inside the loop, so an account left behind is tied to the case that wrote it.
        EXPECT_EQ(users(), usersBefore) << c.name;
    }
    // Accounts alone do not prove the rollback, so the other tables an import writes are looked at
    // as well.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM user_org_profile")), 0);
    // eng is the department named in the disabled leader case. COALESCE turns a missing leader
    // into 0, so the check means that nobody leads it.
    EXPECT_EQ(value(QStringLiteral("SELECT COALESCE(leader_user_id, 0) FROM org_department WHERE dept_code='eng'")).toInt(), 0);
    // The audit events of a leadership change have to vanish with the change; otherwise the log
    // would report a leader who was never set.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='organization.department_leaders.changed'")), 0);
}

TEST_F(ImportTest, SmsVerificationNeedsAMobileForActiveRows)
{
    qint64 policyTenant = 0;
    QString err;
    // The policy row has to exist first: the UPDATE below would otherwise match no row and the
    // import would run with SMS verification off.
    ASSERT_TRUE(VyrnAuth(config, db()).ensureAccountPolicy(QStringLiteral("C1"), &policyTenant, &err)) << err.toStdString();
    seed.exec(QStringLiteral("UPDATE account_policy SET sms_enabled=1 WHERE corp_id='C1'"));
    // m1 has a number and m2, active by default, has none, so the second row is refused as row_3
    // and m1 is not written either.
    OrgReply r = import(withRows({importRow("m1", {{"mobile", "13800000000"}}), importRow("m2")}));
    EXPECT_EQ(r.err, QStringLiteral("directory_import_sms_active_user_mobile_missing:row_3:field_mobile"));
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(users(), usersBefore);
    // The same two users, but m2 now has status 1 and needs no mobile. That m1 is accepted here
    // also shows that the refused import did not keep its username.
    r = import(withRows({importRow("m1", {{"mobile", "13800000000"}}), importRow("m2", {{"status", "1"}})}));
    EXPECT_EQ(r.err, QString());
    EXPECT_EQ(users(), usersBefore + 2);
}

// Holds what one call gives back: the reply as the return value, error and status through the out
// parameters.
struct ImportResult {
    QJsonObject reply;
    QString err;
    // Starts at 0, not 200, so the checks for 200 below pass only if the service sets the status
    // itself on success.
    int status = 0;
};

// The tenant, roles and manager of the organisation grant tests, met by an import.
class ImportGrantTest : public zulvas_test::GrantTenantTest {};

TEST_F(ImportGrantTest, AnImportGivesTheAuditorRoleOnlyWithItsKeys)
{
    // The built-in auditor role is given a permission key here, so that handing out the role means
    // handing out audit:read, which the manager does not hold.
    const qint64 auditorRole = seed.builtinRole(QStringLiteral("auditor"));
    seed.exec(QStringLiteral("INSERT INTO role_permission(role_id, permission_key) VALUES(?, 'audit:read')"),
              {auditorRole});
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    // The rows differ only in name and auditor flag, so a different outcome can come only from
    // those.
    auto row = [](const char* username, bool auditor) {
        return QJsonObject{{"username", username}, {"displayName", username}, {"mobile", ""}, {"email", ""},
                           {"status", "0"}, {"role", "user"}, {"userLevel", 1}, {"department", ""},
                           {"responsibleDepartments", ""}, {"titleId", ""}, {"titleName", ""},
                           {"departmentLeader", false}, {"auditor", auditor}, {"ipWhitelist", ""},
                           {"password", "Passw0rd1"}, {"confirmPassword", "Passw0rd1"}};
    };
    auto import = [this](const QJsonArray& rows, const AuthUser& who) {
        ImportResult r;
        r.reply = VyrnDirectoryImportService(config, db()).directoryImport(who, QJsonObject{{"rows", rows}}, &r.err,
                                                                           &r.status);
        return r;
    };
    // Counted before the first import, so the refused call can be shown to have added no account.
    const qint64 usersBefore = seed.count(QStringLiteral("SELECT COUNT(*) FROM app_user"));
    // The first row is harmless on its own and is still not written, because the refusal of the
    // second ends the whole import. The error names the key that is lacking and carries no row
    // number.
    ImportResult r = import(QJsonArray{row("a1", false), row("a2", true)}, manager());
    EXPECT_EQ(r.err, QStringLiteral("permission_not_held:audit:read"));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(seed.count(QStringLiteral("SELECT COUNT(*) FROM app_user")), usersBefore);

    // The same manager imports the plain row without trouble, which ties the refusal above to the
    // auditor flag and not to a lack of the right to import.
    r = import(QJsonArray{row("a1", false)}, manager());
    EXPECT_EQ(r.status, 200) << r.err.toStdString();
    // The row refused to the manager goes through for the administrator, so the row itself was
    // valid.
    r = import(QJsonArray{row("a2", true)}, admin());
    EXPECT_EQ(r.status, 200) << r.err.toStdString();
}

}  // namespace
