// People lookups: display texts, the approver lookup by name or id (one person per reference, whatever roles it
// holds twice), user snapshots, the two department-leader lookups, the level-title checks, and the query plans of
// the name-or-id lookups.
#include "approval_fixture.h"

#include "approval/vyrn_approval_actor.h"
#include "approval/vyrn_approval_people.h"
#include "approval/vyrn_approval_sql.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>

namespace {

using zulvas_test::ApprovalDbTest;

// One row of the display text table. The texts are UTF-8 literals, so the test converts them with
// fromUtf8 before comparing; the id matters only when both names are blank.
struct DisplayCase {
    qint64 id;
    const char* username;
    const char* name;
    const char* text;
};

// Derives straight from TestWithParam rather than from the database fixture, because the display
// text is computed from its three arguments alone.
class ApprovalDisplayText : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(ApprovalDisplayText, JoinsNameAndUserName)
{
    const DisplayCase c = GetParam();
    EXPECT_EQ(approvalUserDisplayText(c.id, QString::fromUtf8(c.username), QString::fromUtf8(c.name)),
              QString::fromUtf8(c.text));
}

// Both inputs are trimmed before they are compared, and the comparison is case sensitive: " zhang
// " with "Zhang" gives "Zhang (zhang)", while two equal texts collapse to one. A blank name leaves
// the user name, a blank user name leaves the name, and with both blank the id is printed, here
// "7".
INSTANTIATE_TEST_SUITE_P(Texts, ApprovalDisplayText,
                         ::testing::Values(DisplayCase{7, " zhang ", "Zhang", "Zhang (zhang)"},
                                           DisplayCase{7, "zhang", "zhang", "zhang"},
                                           DisplayCase{7, "zhang", "", "zhang"},
                                           DisplayCase{7, "", " 张三 ", "张三"},
                                           DisplayCase{7, " ", "", "7"}));

// Gathers the result, error code and status of one lookup, so a test can check all three. Each
// helper call starts from a fresh one, so nothing carries over from an earlier lookup.
struct Outcome {
    bool ok = false;
    QString err;
    int status = 0;
};

class ApprovalPeopleTest : public ApprovalDbTest {
protected:
    // The reference is passed on exactly as given, because the tests rely on padded and oddly
    // written references reaching the lookup. Without a snapshot argument the lookup receives a
    // null pointer, which suits the cases that check only the refusal.
    Outcome approver(const QString& ref, ApprovalUserSnapshot* out = nullptr)
    {
        Outcome o;
        o.ok = lookupApproverByRef(db(), tenant, ref, out, &o.err, &o.status);
        return o;
    }
    Outcome snapshot(qint64 userId, const QString& fallback, ApprovalUserSnapshot* out)
    {
        Outcome o;
        o.ok = approvalUserSnapshot(db(), tenant, userId, fallback, out, &o.err, &o.status);
        return o;
    }
    // Returns the steps SQLite plans for a statement, without running the statement itself. The
    // values are bound by position, so they must come in the order of the placeholders in the SQL.
    QStringList plan(const QString& sql, const QVariantList& values)
    {
        QSqlQuery q(db());
        // EXPECT rather than ASSERT, since the gtest ASSERT macros return without a value and
        // cannot be used in a function that returns a list.
        EXPECT_TRUE(q.prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + sql)) << q.lastError().text().toStdString();
        for (const QVariant& v : values)
            q.addBindValue(v);
        EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString();
        QStringList details;
        // A row of EXPLAIN QUERY PLAN holds id, parent, an unused column and the detail text, so
        // column 3 is the readable step such as "SEARCH ..." or "SCAN ...".
        while (q.next())
            details << q.value(3).toString();
        return details;
    }
};

TEST_F(ApprovalPeopleTest, ApproverIsOneActiveAuditorByNameOrCanonicalId)
{
    department(QStringLiteral("D1"), QStringLiteral("研发部"));
    department(QStringLiteral("OFF"), QStringLiteral("Closed"), QString(), 0, 1);
    const qint64 alice = person(QStringLiteral("alice"), QStringLiteral("Alice"), true);
    profile(alice, QStringLiteral("D1"), QStringLiteral(" 经理 "));
    // The people from here on each miss the lookup's conditions in their own way: bob has no
    // auditor role, carol is inactive, erin holds an auditor role that is itself disabled, and zed
    // belongs to another tenant. Dora is the exception: she is a valid approver whose department
    // is inactive.
    const qint64 bob = person(QStringLiteral("bob"), QString(), false);
    const qint64 carol = person(QStringLiteral("carol"), QString(), true, 1);
    const qint64 dora = person(QStringLiteral("dora"), QString(), true);
    profile(dora, QStringLiteral("OFF"), QStringLiteral("T"));
    const qint64 disabledRoleHolder = person(QStringLiteral("erin"));
    seed.assign(disabledRoleHolder, seed.tenantRole(tenant, QStringLiteral("C1"), QStringLiteral("auditor"), {}, 1));
    const qint64 otherTenant = seed.tenant(QStringLiteral("C2"));
    seed.user(otherTenant, QStringLiteral("C2"), QStringLiteral("zed"));
    assertSeeded();

    ApprovalUserSnapshot s;
    ASSERT_TRUE(approver(QStringLiteral("alice"), &s).ok);
    EXPECT_EQ(s.userId, alice);
    EXPECT_EQ(s.username, QStringLiteral("alice"));
    EXPECT_EQ(s.department, QStringLiteral("研发部"));
    // The approver lookup returns the title with its stored spaces, unlike approvalUserSnapshot,
    // whose test below expects " Lead " to come back as "Lead".
    EXPECT_EQ(s.title, QStringLiteral(" 经理 "));
    EXPECT_EQ(s.displayText, QStringLiteral("Alice (alice)"));
    ApprovalUserSnapshot byId;
    ASSERT_TRUE(approver(QString::number(alice), &byId).ok);
    EXPECT_EQ(byId.username, QStringLiteral("alice"));
    // The snapshot still holds Alice's values here, so the empty department also proves that the
    // lookup overwrites the field instead of leaving the old name in place.
    ASSERT_TRUE(approver(QStringLiteral("dora"), &s).ok);
    EXPECT_EQ(s.department, QString()) << "an inactive department gives no name";
    EXPECT_EQ(s.title, QStringLiteral("T"));

    // Bob and carol are refused by name and by id alike. An id counts only in its canonical form:
    // if Alice has id 10, then "010" and "+10" find nobody. Names are not trimmed either, so "
    // alice" fails, and an empty reference gets the same refusal as an unknown one.
    for (const QString& ref : {QStringLiteral("bob"), QString::number(bob), QStringLiteral("carol"),
                               QString::number(carol), QStringLiteral("erin"), QStringLiteral("0") + QString::number(alice),
                               QStringLiteral("+") + QString::number(alice), QStringLiteral(" alice"),
                               QStringLiteral("zed"), QString()}) {
        const Outcome o = approver(ref);
        EXPECT_FALSE(o.ok) << ref.toStdString();
        // The message quotes the reference unchanged, including leading spaces, signs or an empty
        // text between the quotes.
        EXPECT_EQ(o.err, QStringLiteral("approval_invalid_approver:approver \"%1\" is not an active user holding the active auditor role; name such a user or give this user the auditor role").arg(ref))
            << ref.toStdString();
        EXPECT_EQ(o.status, 400);
    }
}

TEST_F(ApprovalPeopleTest, TwoAuditorRolesAreOnePersonButNameAndIdOfTwoAreAmbiguous)
{
    const qint64 alice = person(QStringLiteral("alice"), QString(), true);
    // Alice already holds one auditor role from person(), so this second role gives two role
    // assignments for the same user. The lookup must count people, not assignments, or she would
    // look ambiguous.
    seed.assign(alice, seed.tenantRole(tenant, QStringLiteral("C1"), QStringLiteral("auditor")));
    // The user name is chosen before the row exists and relies on consecutive ids. With alice as
    // 10, this user is named "11" and should receive id 11, and target should receive 12; the two
    // ASSERTs below stop the test if the numbering differs.
    const qint64 numeric = person(QString::number(alice + 1), QString(), true);
    const qint64 target = person(QStringLiteral("target"), QString(), true);
    ASSERT_EQ(target, alice + 2);
    ASSERT_EQ(numeric, alice + 1);
    assertSeeded();

    ApprovalUserSnapshot s;
    EXPECT_TRUE(approver(QStringLiteral("alice"), &s).ok) << "builtin and tenant auditor roles: still one person";
    EXPECT_EQ(s.userId, alice);

    // The user named "<id+1>" is also user id+1 itself: one person.
    EXPECT_TRUE(approver(QString::number(alice + 1), &s).ok);
    // Continuing that example, user 11 is now named "12" while target has id 12. The reference
    // "12" therefore matches one person by name and another by id, and the lookup must refuse
    // rather than prefer either.
    seed.exec(QStringLiteral("UPDATE app_user SET username=? WHERE id=?"), {QString::number(target), numeric});
    const Outcome o = approver(QString::number(target));
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.err, QStringLiteral("approval_ambiguous_approver"));
    EXPECT_EQ(o.status, 400);
}

TEST_F(ApprovalPeopleTest, SnapshotFindsAnyStatusAndFallsBackToTheGivenName)
{
    department(QStringLiteral("D1"), QStringLiteral("Sales"));
    // An inactive user without the auditor role, whose name, user name and title are all padded. A
    // snapshot must still be found for such a user, and its texts come back trimmed.
    const qint64 gone = person(QStringLiteral(" gone "), QStringLiteral(" Gone Person "), false, 1);
    profile(gone, QStringLiteral("D1"), QStringLiteral(" Lead "));
    const qint64 nameless = person(QStringLiteral("x"));
    // Blanks the user name after seeding. A name of spaces counts as missing, so the snapshot
    // takes the trimmed fallback, and the display text is built from that fallback as well.
    seed.exec(QStringLiteral("UPDATE app_user SET username='  ' WHERE id=?"), {nameless});
    const qint64 retired = person(QStringLiteral("old"));
    // Only the profile is inactive here; the user and department D1 are active. That alone is
    // enough to drop both the department and the title.
    profile(retired, QStringLiteral("D1"), QStringLiteral("Lead"), 1);
    assertSeeded();

    ApprovalUserSnapshot s;
    ASSERT_TRUE(snapshot(gone, QStringLiteral("fallback"), &s).ok);
    EXPECT_EQ(s.username, QStringLiteral("gone"));
    EXPECT_EQ(s.name, QStringLiteral("Gone Person"));
    EXPECT_EQ(s.department, QStringLiteral("Sales"));
    EXPECT_EQ(s.title, QStringLiteral("Lead"));
    EXPECT_EQ(s.displayText, QStringLiteral("Gone Person (gone)"));

    ASSERT_TRUE(snapshot(nameless, QStringLiteral(" kept "), &s).ok);
    EXPECT_EQ(s.username, QStringLiteral("kept"));
    EXPECT_EQ(s.displayText, QStringLiteral("kept"));

    ASSERT_TRUE(snapshot(retired, QString(), &s).ok);
    EXPECT_EQ(s.department, QString()) << "an inactive profile gives neither department nor title";
    EXPECT_EQ(s.title, QString());

    // Filled beforehand to show that a failed snapshot leaves the caller's object alone. The
    // status for an unknown user is 409, not the 400 that the approver lookup uses for a bad
    // reference.
    ApprovalUserSnapshot untouched;
    untouched.username = QStringLiteral("same");
    const Outcome missing = snapshot(99999, QStringLiteral("x"), &untouched);
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.err, QStringLiteral("approval_user_snapshot_not_found"));
    EXPECT_EQ(missing.status, 409);
    EXPECT_EQ(untouched.username, QStringLiteral("same"));
}

TEST_F(ApprovalPeopleTest, DepartmentLeaderLookups)
{
    const qint64 lead = person(QStringLiteral("lead"));
    const qint64 requester = person(QStringLiteral("req"));
    // An inactive user leading an active department, the reverse of D3 below, where an active user
    // leads an inactive department. Both must be reported as a missing leader.
    const qint64 offLead = person(QStringLiteral("offlead"), QString(), false, 1);
    department(QStringLiteral("D1"), QStringLiteral("One"), QString(), lead);
    department(QStringLiteral("D2"), QStringLiteral("Two"), QString(), offLead);
    department(QStringLiteral("D3"), QStringLiteral("Three"), QString(), lead, 1);
    // A department whose code is another department's id.
    department(QStringLiteral("dept_D1"), QStringLiteral("Confusing"), QString(), requester);
    profile(requester, QStringLiteral("D1"), QString(), 1);  // the requester's own profile status does not count
    // This user leads the department they belong to. The lookup accepts a requester as their own
    // leader and does not look for somebody else.
    const qint64 selfLead = person(QStringLiteral("self"));
    department(QStringLiteral("S"), QStringLiteral("Self"), QString(), selfLead);
    profile(selfLead, QStringLiteral("S"));
    const qint64 inD2 = person(QStringLiteral("ind2"));
    profile(inD2, QStringLiteral("D2"));
    const qint64 inD3 = person(QStringLiteral("ind3"));
    profile(inD3, QStringLiteral("D3"));
    assertSeeded();

    struct Case {
        qint64 requester;
        const char* leader;  // "" for missing
    };
    // The last row, lead, has no profile and so no department of their own; leading D1 does not
    // help, and the answer is a missing leader.
    for (const Case& c : {Case{requester, "lead"}, Case{selfLead, "self"}, Case{inD2, ""}, Case{inD3, ""},
                          Case{lead, ""}}) {
        // The marker text shows that a refusal does not write to the output name.
        QString name = QStringLiteral("unchanged");
        QString err;
        int status = 0;
        const bool ok = requesterDepartmentLeaderUsername(db(), tenant, c.requester, &name, &err, &status);
        EXPECT_EQ(ok, *c.leader != 0) << c.requester;
        if (*c.leader)
            EXPECT_EQ(name, QString::fromUtf8(c.leader));
        else {
            EXPECT_EQ(name, QStringLiteral("unchanged"));
            EXPECT_EQ(err, QStringLiteral("approval_department_leader_missing"));
            EXPECT_EQ(status, 409);
        }
    }

    // One row for the lookup by a given department. An empty err marks an expected success, and
    // leader then holds the expected user name.
    struct Specified {
        const char* ref;
        const char* leader;
        const char* err;
    };
    // The reference is trimmed and may be a department's code or its id: "D1" matches by code, "
    // dept_S " by id. "dept_D1" is both the id of D1 and the code of the Confusing department, so
    // it is refused as ambiguous. A blank reference, an unknown one and a department without a
    // usable leader all give the same missing code.
    for (const Specified& c : {Specified{"D1", "lead", ""}, Specified{" dept_S ", "self", ""},
                               Specified{"dept_D1", "", "approval_department_leader_ambiguous"},
                               Specified{"D2", "", "approval_department_leader_missing"},
                               Specified{"D3", "", "approval_department_leader_missing"},
                               Specified{"  ", "", "approval_department_leader_missing"},
                               Specified{"nope", "", "approval_department_leader_missing"}}) {
        QString name;
        QString err;
        int status = 0;
        const bool ok = specifiedDepartmentLeaderUsername(db(), tenant, QString::fromUtf8(c.ref), &name, &err, &status);
        EXPECT_EQ(ok, *c.err == 0) << c.ref;
        EXPECT_EQ(name, QString::fromUtf8(c.leader)) << c.ref;
        // Compared on success too, so a successful lookup must leave the error text empty.
        EXPECT_EQ(err, QString::fromUtf8(c.err)) << c.ref;
        if (!ok) {
            EXPECT_EQ(status, 409) << c.ref;
        }
    }
}

TEST_F(ApprovalPeopleTest, LevelTitleHoldersMustLeadAnActiveDepartment)
{
    const qint64 holder = person(QStringLiteral("holder"), QStringLiteral("Holder"));
    const qint64 follower = person(QStringLiteral("follower"));
    // Holder leads this department while follower is merely a member. Their titles differ, so each
    // title check below depends on exactly one of them.
    department(QStringLiteral("B"), QStringLiteral("Beta"), QString(), holder, 0, 2);
    profile(holder, QStringLiteral("B"), QStringLiteral("\t总监 "));
    profile(follower, QStringLiteral("B"), QStringLiteral("主管"));
    assertSeeded();

    QString err;
    int status = 0;
    // The stored title is "\t总监 " and the requested one " 总监"; they match only because both sides
    // are trimmed, tab included.
    EXPECT_TRUE(approvalLevelTitleExists(db(), tenant, QStringLiteral(" 总监"), &err, &status));
    // Follower does hold this title but leads no department, so the level counts as missing, with
    // 409. A blank title is a different error: it is a bad policy level and gives 400.
    EXPECT_FALSE(approvalLevelTitleExists(db(), tenant, QStringLiteral("主管"), &err, &status));
    EXPECT_EQ(err, QStringLiteral("approval_level_title_missing"));
    EXPECT_EQ(status, 409);
    EXPECT_FALSE(approvalLevelTitleExists(db(), tenant, QStringLiteral("  "), &err, &status));
    EXPECT_EQ(err, QStringLiteral("bad_approval_policy_level"));
    EXPECT_EQ(status, 400);
    EXPECT_EQ(approvalLevelTitleDisplayText(QStringLiteral("  总监 ")), QStringLiteral("审批层级：总监"));

    // Candidates: ordered by department order, department name, user name, id.
    const qint64 zed = person(QStringLiteral("zed"));
    const qint64 amy = person(QStringLiteral("amy"));
    const qint64 ann = person(QStringLiteral("ann"));
    // These three departments share order 1 and so come before Beta with order 2. "Aleph" sorts
    // before "Alpha", which puts zed third, and the two departments named Aleph tie, so amy and
    // ann are ordered by user name.
    department(QStringLiteral("A"), QStringLiteral("Alpha"), QString(), zed, 0, 1);
    department(QStringLiteral("A2"), QStringLiteral("Aleph"), QString(), amy, 0, 1);
    department(QStringLiteral("A3"), QStringLiteral("Aleph"), QString(), ann, 0, 1);
    profile(zed, QStringLiteral("A"), QStringLiteral("总监"));
    // Amy leads A2 but has her profile in A3, and ann the other way round. Both still appear as
    // candidates, so the department a person leads need not be the one they belong to.
    profile(amy, QStringLiteral("A3"), QStringLiteral("总监"));
    profile(ann, QStringLiteral("A2"), QStringLiteral("总监"));
    // Checked a second time because more people and departments were added after the first check.
    assertSeeded();
    const QJsonArray candidates = approvalLevelTitleCandidates(db(), tenant, QStringLiteral("总监"));
    QStringList order;
    for (const QJsonValue& v : candidates)
        order << v.toObject().value(QStringLiteral("actorUsername")).toString();
    EXPECT_EQ(order, (QStringList{QStringLiteral("amy"), QStringLiteral("ann"), QStringLiteral("zed"),
                                  QStringLiteral("holder")}));
    const QJsonObject last = candidates.last().toObject();
    // The user id is expected as a JSON string: toString() on a JSON number would give an empty
    // text and the comparison would fail.
    EXPECT_EQ(last.value(QStringLiteral("actorUserId")).toString(), QString::number(holder));
    EXPECT_EQ(last.value(QStringLiteral("actorDepartment")).toString(), QStringLiteral("Beta"));
    EXPECT_EQ(last.value(QStringLiteral("actorDisplayText")).toString(), QStringLiteral("Holder (holder)"));
    // This function has no error output, so a tenant of 0 and a blank title simply give an empty
    // list.
    EXPECT_TRUE(approvalLevelTitleCandidates(db(), 0, QStringLiteral("总监")).isEmpty());
    EXPECT_TRUE(approvalLevelTitleCandidates(db(), tenant, QStringLiteral(" ")).isEmpty());
}

TEST_F(ApprovalPeopleTest, CandidateListStopsAtTwoHundred)
{
    // Seeds five more candidates than the list may hold. The departments share one name and differ
    // in code, which leaves the user name to decide the order.
    for (int i = 0; i < 205; ++i) {
        const QString code = QStringLiteral("K%1").arg(i);
        // Padding to three digits makes text order equal to number order; unpadded, "u10" would
        // sort before "u2" and the last entry would not be u199.
        const qint64 id = person(QStringLiteral("u%1").arg(i, 3, 10, QLatin1Char('0')));
        department(code, QStringLiteral("Dept"), QString(), id);
        profile(id, code, QStringLiteral("T"));
    }
    assertSeeded();
    const QJsonArray candidates = approvalLevelTitleCandidates(db(), tenant, QStringLiteral("T"));
    // ASSERT, because first() and last() below need a list that is not empty.
    ASSERT_EQ(candidates.size(), 200);
    EXPECT_EQ(candidates.first().toObject().value(QStringLiteral("actorUsername")).toString(), QStringLiteral("u000"));
    EXPECT_EQ(candidates.last().toObject().value(QStringLiteral("actorUsername")).toString(), QStringLiteral("u199"));
}

TEST_F(ApprovalPeopleTest, QueryFailuresCarryTheDatabaseText)
{
    const qint64 someone = person(QStringLiteral("someone"), QString(), true);
    assertSeeded();
    QSqlQuery q(db());
    // Renaming the table makes the later queries on app_user fail in the database itself. It has
    // to follow the seeding, which needs the table under its normal name.
    ASSERT_TRUE(q.exec(QStringLiteral("ALTER TABLE app_user RENAME TO app_user_gone")));

    QString err;
    int status = 0;
    EXPECT_FALSE(lookupApproverByRef(db(), tenant, QStringLiteral("someone"), nullptr, &err, &status));
    EXPECT_TRUE(err.startsWith(QStringLiteral("approval_approver_lookup_failed:"))) << err.toStdString();
    // The text must be longer than the bare code, which shows that the database's own message
    // follows the colon.
    EXPECT_GT(err.size(), QStringLiteral("approval_approver_lookup_failed:").size());
    EXPECT_EQ(status, 500);
    EXPECT_FALSE(approvalUserSnapshot(db(), tenant, someone, QString(), nullptr, &err, &status));
    EXPECT_TRUE(err.startsWith(QStringLiteral("approval_user_snapshot_query_failed:"))) << err.toStdString();
    EXPECT_FALSE(requesterDepartmentLeaderUsername(db(), tenant, someone, nullptr, &err, &status));
    EXPECT_TRUE(err.startsWith(QStringLiteral("approval_department_leader_lookup_failed:"))) << err.toStdString();
    EXPECT_FALSE(specifiedDepartmentLeaderUsername(db(), tenant, QStringLiteral("D"), nullptr, &err, &status));
    EXPECT_TRUE(err.startsWith(QStringLiteral("approval_department_leader_lookup_failed:"))) << err.toStdString();
    EXPECT_FALSE(approvalLevelTitleExists(db(), tenant, QStringLiteral("T"), &err, &status));
    EXPECT_TRUE(err.startsWith(QStringLiteral("approval_level_title_lookup_failed:"))) << err.toStdString();
    EXPECT_EQ(status, 500);
    // With no error output, a failed query looks the same to the caller as a title without
    // candidates.
    EXPECT_TRUE(approvalLevelTitleCandidates(db(), tenant, QStringLiteral("T")).isEmpty());
    EXPECT_FALSE(ensureApprovalUserActive(db(), tenant, QStringLiteral("someone"), &err, &status));
    EXPECT_TRUE(err.startsWith(QStringLiteral("approval_actor_lookup_failed:"))) << err.toStdString();
    EXPECT_FALSE(loadActiveApprovalActor(db(), tenant, someone, nullptr, &err, &status));
    EXPECT_TRUE(err.startsWith(QStringLiteral("approval_actor_lookup_failed:"))) << err.toStdString();
    EXPECT_EQ(status, 500);
}

TEST_F(ApprovalPeopleTest, NameOrIdLookupsUseTheIndexNotAScan)
{
    person(QStringLiteral("p1"), QString(), true);
    assertSeeded();
    // Checks both statements with a reference that can only be a name and with one that could also
    // be an id. Neither user has to exist, since only the plan is read. The lambda runs twice
    // because SQLite may choose another plan once it has statistics.
    const auto expectIndexed = [this](const char* when) {
        for (const QString& sql : {approval_sql::approverByRefSql, approval_sql::userStatusByRefSql}) {
            for (const QString& ref : {QStringLiteral("p3"), QStringLiteral("12")}) {
                // The tenant is bound twice, before the reference and after the id value,
                // following the placeholder order that both statements share.
                const QStringList details = plan(sql, {tenant, ref, approval_sql::canonicalUserIdValue(ref), tenant});
                const QString joined = details.join(QLatin1Char('|'));
                // The pattern requires a space or the end of the text after the alias, so scanning
                // another table whose alias merely begins with "u" is not mistaken for a scan of
                // the users.
                for (const QString& d : details) {
                    // The users table under either alias is never walked; other tables may be when tiny.
                    EXPECT_FALSE(QRegularExpression(QStringLiteral("^SCAN (u|x|app_user)( |$)")).match(d).hasMatch())
                        << when << ": " << joined.toStdString();
                }
                // Either index on (tenant_id, username): the plain one or the unique one.
                EXPECT_TRUE(joined.contains(QStringLiteral("_app_user_tenant_username (tenant_id=? AND username=?)")))
                    << when << ": " << joined.toStdString();
                // The id half of the lookup must go through the primary key. Together with the
                // index check above, this requires both halves to be point lookups in the same
                // plan.
                EXPECT_TRUE(joined.contains(QStringLiteral("SEARCH u USING INTEGER PRIMARY KEY")))
                    << when << ": " << joined.toStdString();
            }
        }
    };
    expectIndexed("without statistics");
    // A large tenant with statistics gathered: still point lookups.
    seed.exec(QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, created_at, updated_at) "
                             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<5000) "
                             "SELECT 'C1', ?, 'bulk' || i, 1, 1 FROM n"),
              {tenant});
    assertSeeded();
    // ANALYZE stores row counts and index selectivity for the planner, so the second run judges
    // plans chosen for the 5000 bulk users rather than from default estimates.
    QSqlQuery(db()).exec(QStringLiteral("ANALYZE"));
    expectIndexed("with statistics");
}

}  // namespace
