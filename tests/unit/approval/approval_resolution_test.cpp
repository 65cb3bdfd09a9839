// Approver resolution of policy levels: actor types, the submitter's candidates, the department-leader levels,
// the title chain walk up the department tree, lenient mode and the failures that end resolution.
#include "approval_fixture.h"

#include "approval/vyrn_approval_sql.h"
#include "db/vyrn_sql_forms.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSqlQuery>

namespace {

using zulvas_test::ApprovalDbTest;
using zulvas_test::jsonArray;
using zulvas_test::jsonObject;

// Holds the return value and the output arguments of one resolution, so that a test can check all
// of them together.
struct Resolved {
    bool ok = false;
    QJsonArray entries;
    QString err;
    int status = 0;
};

// alice and bob hold the auditor role, plain and the requester do not. Tests rely on this split to
// tell a usable approver from one that is merely an existing user.
class ApprovalResolutionTest : public ApprovalDbTest {
protected:
    void SetUp() override
    {
        ApprovalDbTest::SetUp();
        alice = person(QStringLiteral("alice"), QStringLiteral("Alice"), true);
        bob = person(QStringLiteral("bob"), QString(), true);
        plain = person(QStringLiteral("plain"));
        requester = person(QStringLiteral("req"), QStringLiteral("Requester"));
        assertSeeded();
    }
    // A who of 0 stands for the requester of the fixture; passing another id resolves the same
    // levels for that user, which matters for levels that depend on the submitter's department.
    Resolved resolve(const QJsonArray& levels, const QJsonObject& payload = {}, bool lenient = false,
                     qint64 who = 0)
    {
        Resolved r;
        // A marker no resolution would produce. If the service cleared or partly filled the output
        // before failing, the comparison in expectFailure would notice.
        r.entries = jsonArray(R"(["untouched"])");
        r.status = 200;
        r.ok = service().resolveApproverActors(db(), tenant, who ? who : requester, levels, payload, &r.entries,
                                               &r.err, &r.status, lenient);
        return r;
    }
    // Keeps one item per entry, so an entry without actorRef shows up as an empty string instead
    // of shortening the list.
    static QStringList refs(const QJsonArray& entries)
    {
        QStringList out;
        for (const QJsonValue& v : entries)
            out << v.toObject().value(QStringLiteral("actorRef")).toString();
        return out;
    }
    // Compares the whole error text, including the explanation after the colon, so a change of
    // wording in the service has to be made in these tests as well.
    void expectFailure(const Resolved& r, const char* code, int status)
    {
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.err, QString::fromUtf8(code));
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.entries, jsonArray(R"(["untouched"])")) << "the output is assigned only on success";
    }

    qint64 alice = 0, bob = 0, plain = 0, requester = 0;
};

TEST_F(ApprovalResolutionTest, ActorTypesAndTheFirstThreeLevels)
{
    const QString aliceId = QString::number(alice);
    // Five levels go in and three come out. The fourth names a user without the auditor role and
    // the fifth has an unknown type; either would fail the call if it were read, so the success
    // shows that levels past the third are ignored.
    const Resolved r = resolve(jsonArray(QStringLiteral(
        R"([{}, {"actor_type":"user","actor_ref":"%1","note":"kept"}, {"actorType":" admin ","actorRef":"x"},
            {"actorType":"user","actorRef":"plain"}, {"actorType":"bogus"}])").arg(aliceId).toUtf8().constData()));
    ASSERT_TRUE(r.ok) << r.err.toStdString();
    ASSERT_EQ(r.entries.size(), 3);
    // An empty level falls back to the role admin, and the configured fields record that default
    // as well.
    EXPECT_EQ(r.entries.at(0).toObject(),
              jsonObject(R"({"actorType":"role","actorRef":"admin","configuredActorType":"role","configuredActorRef":"admin"})"));
    // This level uses the snake_case keys and names alice by numeric id. The resolved actorRef
    // becomes the username, the id moves to actorUserId, and configuredActorRef keeps the id as it
    // was written. Keys the resolver does not know, such as note, are carried over.
    const QJsonObject user = r.entries.at(1).toObject();
    EXPECT_EQ(user.value("actorType").toString(), QStringLiteral("user"));
    EXPECT_EQ(user.value("actorRef").toString(), QStringLiteral("alice"));
    EXPECT_EQ(user.value("actorUserId").toString(), aliceId);
    EXPECT_EQ(user.value("actorDisplayText").toString(), QStringLiteral("Alice (alice)"));
    EXPECT_EQ(user.value("configuredActorType").toString(), QStringLiteral("user"));
    EXPECT_EQ(user.value("configuredActorRef").toString(), aliceId);
    EXPECT_EQ(user.value("note").toString(), QStringLiteral("kept"));
    // The surrounding blanks of " admin " are trimmed before the type is matched.
    EXPECT_EQ(r.entries.at(2).toObject().value("actorType").toString(), QStringLiteral("admin"));

    struct Bad {
        const char* levels;
        const char* code;
        int status;
    };
    // The type 7 is refused rather than treated as absent, which would have given the default
    // role. One bad level fails the whole list even after a good one. An existing user without the
    // role and an unknown name get the same message, with levels counted from 1.
    for (const Bad& b : {Bad{"[]", "bad_approval_policy_level", 400},
                         Bad{R"([{"actorType":7}])", "bad_approval_policy_level", 400},
                         Bad{R"([{"actorType":"role","actorRef":" "}])", "bad_approval_policy_level", 400},
                         Bad{R"([{"actorType":"role","actorRef":"admin"},{"actorType":"unknown"}])",
                             "bad_approval_policy_level", 400},
                         Bad{R"([{"actorType":"user","actorRef":"plain"}])", "approval_invalid_approver:approval policy level 1 actorRef \"plain\" is not an active user holding the active auditor role; name such a user or give this user the auditor role", 400},
                         Bad{R"([{"actorType":"user","actorRef":"nobody"}])",
                             "approval_invalid_approver:approval policy level 1 actorRef \"nobody\" is not an active user holding the active auditor role; name such a user or give this user the auditor role", 400}}) {
        SCOPED_TRACE(b.levels);
        expectFailure(resolve(jsonArray(b.levels)), b.code, b.status);
    }
}

TEST_F(ApprovalResolutionTest, InitiatorCandidatesAreConsumedInOrder)
{
    const QJsonArray oneCandidate = jsonArray(R"([{"actorType":"initiator_candidate"}])");
    const QJsonObject two = jsonObject(R"({"approverUsernames":["bob","alice"]})");
    // Two names for a single candidate level are refused in strict mode, because one of them would
    // be dropped silently.
    expectFailure(resolve(oneCandidate, two), "approval_approver_count_mismatch", 400);

    // Lenient mode accepts the surplus: the level takes the first name, bob, and alice is left
    // unused.
    Resolved r = resolve(oneCandidate, two, true);
    ASSERT_TRUE(r.ok) << r.err.toStdString();
    EXPECT_EQ(refs(r.entries), QStringList{QStringLiteral("bob")});
    EXPECT_EQ(r.entries.at(0).toObject().value("configuredActorType").toString(),
              QStringLiteral("initiator_candidate"));

    // Names are matched to candidate levels by position, so bob goes to the first level and alice
    // to the second, in the order of the payload and not of the alphabet.
    r = resolve(jsonArray(R"([{"actorType":"initiator_candidate"},{"actorType":"initiator_candidate"}])"), two);
    ASSERT_TRUE(r.ok) << r.err.toStdString();
    EXPECT_EQ(refs(r.entries), (QStringList{QStringLiteral("bob"), QStringLiteral("alice")}));

    expectFailure(resolve(oneCandidate, {}), "missing_approver:approverUsernames must name one approver for each level the requester chooses, each an active user holding the auditor role", 400);
    // With no name given, lenient mode keeps the level as a placeholder with an empty actorRef, so
    // the number of entries still matches the policy. The configured reference reads admin because
    // the level named none.
    r = resolve(oneCandidate, {}, true);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.entries.size(), 1);
    EXPECT_EQ(r.entries.at(0).toObject(), jsonObject(R"({"actorType":"initiator_candidate","actorRef":"",
        "configuredActorType":"initiator_candidate","configuredActorRef":"admin"})"));

    // A candidate may name its own type; a policy without candidate levels ignores the payload's approvers.
    r = resolve(oneCandidate, jsonObject(R"({"approvalLevels":[{"actor_type":"role","actor_ref":"auditor"}]})"));
    ASSERT_TRUE(r.ok) << r.err.toStdString();
    EXPECT_EQ(r.entries.at(0).toObject().value("actorType").toString(), QStringLiteral("role"));
    // The two names in the payload would be a count mismatch if they were looked at; with only a
    // user level in the policy, alice comes from the policy alone.
    r = resolve(jsonArray(R"([{"actorType":"user","actorRef":"alice"}])"), two);
    ASSERT_TRUE(r.ok) << r.err.toStdString();
    EXPECT_EQ(refs(r.entries), QStringList{QStringLiteral("alice")});
}

TEST_F(ApprovalResolutionTest, DepartmentLeaderLevelsAndTheirLenientEntries)
{
    department(QStringLiteral("OWN"), QStringLiteral("Own"), QString(), requester);
    department(QStringLiteral("P"), QStringLiteral("Plain-led"), QString(), plain);
    department(QStringLiteral("NL"), QStringLiteral("No leader"));
    // The id of a department is dept_ followed by its code, so the text dept_P is both the id of P
    // and the code of this department. Their leaders differ, plain and alice, which makes a
    // reference to dept_P ambiguous.
    department(QStringLiteral("dept_P"), QStringLiteral("Code is an id"), QString(), alice);
    profile(requester, QStringLiteral("OWN"));
    assertSeeded();

    // The requester leads the own department but is no auditor: refused as an approver.
    expectFailure(resolve(jsonArray(R"([{"actorType":"department_leader"}])")),
                  "approval_invalid_approver:department leader \"req\" is not an active user holding the active auditor role; name such a user or give this user the auditor role", 400);
    // Granting the role is the only change before the same level is resolved again, so the refusal
    // above came from the role and not from the requester approving an own request.
    seed.assign(requester, auditorRole);
    Resolved r = resolve(jsonArray(R"([{"actorType":"department_leader"}])"));
    ASSERT_TRUE(r.ok) << r.err.toStdString();
    EXPECT_EQ(refs(r.entries), QStringList{QStringLiteral("req")}) << "the requester approves the level";

    // Here the department is named by its id; NL further down is named by its code. Both forms are
    // accepted.
    r = resolve(jsonArray(R"([{"actorType":"specified_department_leader","actorRef":"dept_OWN"}])"));
    ASSERT_TRUE(r.ok) << r.err.toStdString();
    EXPECT_EQ(refs(r.entries), QStringList{QStringLiteral("req")});
    expectFailure(resolve(jsonArray(R"([{"actorType":"specified_department_leader","actorRef":"dept_P"}])")),
                  "approval_department_leader_ambiguous", 409);
    expectFailure(resolve(jsonArray(R"([{"actorType":"specified_department_leader","actorRef":"NL"}])")),
                  "approval_department_leader_missing", 409);
    // alice has no organization profile, hence no department to take a leader from. That gives the
    // same error as a department without a leader.
    expectFailure(resolve(jsonArray(R"([{"actorType":"department_leader"}])"), {}, false, alice),
                  "approval_department_leader_missing", 409);
    // Lenient mode softens exactly the missing leader, not the ambiguity nor a leader without the auditor role.
    expectFailure(resolve(jsonArray(R"([{"actorType":"specified_department_leader","actorRef":"dept_P"}])"), {}, true),
                  "approval_department_leader_ambiguous", 409);
    // The code P matches one department only, so resolution gets past the ambiguity and fails on
    // its leader, who is not an auditor.
    expectFailure(resolve(jsonArray(R"([{"actorType":"specified_department_leader","actorRef":"P"}])"), {}, true),
                  "approval_invalid_approver:department leader \"plain\" is not an active user holding the active auditor role; name such a user or give this user the auditor role", 400);

    // Both levels lack a leader for different reasons: alice belongs to no department, and NL has
    // none set. The blanks around NL are trimmed in the resolved and the configured reference
    // alike.
    r = resolve(jsonArray(R"([{"actorType":"department_leader"},
                              {"actorType":"specified_department_leader","actorRef":" NL "}])"),
                {}, true, alice);
    ASSERT_TRUE(r.ok) << r.err.toStdString();
    // A softened level must not leave an error behind: the text stays empty and the status keeps
    // the 200 set before the call.
    EXPECT_TRUE(r.err.isEmpty());
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(r.entries.size(), 2);
    // The entry keeps the configured type instead of becoming a user, and resolutionStatus marks
    // it as unresolved, so a reader can tell it from a real approver.
    EXPECT_EQ(r.entries.at(0).toObject(), jsonObject(R"({"actorType":"department_leader","actorRef":"",
        "actorDisplayText":"部门负责人未配置","resolutionStatus":"missing",
        "configuredActorType":"department_leader","configuredActorRef":"admin"})"));
    EXPECT_EQ(r.entries.at(1).toObject(), jsonObject(R"({"actorType":"specified_department_leader","actorRef":"NL",
        "actorDisplayText":"指定部门负责人未配置","resolutionStatus":"missing",
        "configuredActorType":"specified_department_leader","configuredActorRef":"NL"})"));
}

// Adds a department tree and two leaders to the users of the base fixture. Both leaders are
// auditors, and TOP has no leader until a test gives it one.
class ApprovalTitleChainTest : public ApprovalResolutionTest {
protected:
    // TOP <- MID <- OWN; the requester works in OWN.
    void SetUp() override
    {
        // Must come first, as it creates the requester whose profile is set below.
        ApprovalResolutionTest::SetUp();
        ownLead = person(QStringLiteral("ownlead"), QString(), true);
        midLead = person(QStringLiteral("midlead"), QStringLiteral("Mid Lead"), true);
        department(QStringLiteral("TOP"), QStringLiteral("Top"));
        department(QStringLiteral("MID"), QStringLiteral("Middle"), QStringLiteral("TOP"), midLead);
        department(QStringLiteral("OWN"), QStringLiteral("Own"), QStringLiteral("MID"), ownLead);
        profile(requester, QStringLiteral("OWN"));
        profile(ownLead, QStringLiteral("OWN"), QStringLiteral("经理"));
        // The title is stored with blanks, and the level below asks for it with blanks too, so
        // every test that finds this holder also relies on trimming.
        profile(midLead, QStringLiteral("MID"), QStringLiteral(" 总监 "));
        assertSeeded();
    }
    const QJsonArray director = jsonArray(R"([{"actorType":"approval_level_title","actorRef":" 总监 "}])");
    qint64 ownLead = 0, midLead = 0;
};

TEST_F(ApprovalTitleChainTest, EveryLeaderUpToTheHolderNearestFirst)
{
    // The walk starts at the requester's department: ownlead has another title and is added,
    // midlead holds the wanted one and ends the chain. One level thus yields two entries.
    const Resolved r = resolve(director);
    ASSERT_TRUE(r.ok) << r.err.toStdString();
    ASSERT_EQ(r.entries.size(), 2);
    const QJsonObject own = r.entries.at(0).toObject();
    const QJsonObject mid = r.entries.at(1).toObject();
    EXPECT_EQ(own.value("actorRef").toString(), QStringLiteral("ownlead"));
    EXPECT_EQ(own.value("representedDepartmentId").toString(), QStringLiteral("dept_OWN"));
    EXPECT_EQ(own.value("representedDepartmentCode").toString(), QStringLiteral("OWN"));
    // Two departments on the chain have a leader, OWN at depth 0 and MID at depth 1, so the levels
    // are 2 - 0 = 2 and 2 - 1 = 1. TOP has no leader and is not counted.
    EXPECT_EQ(own.value("representedDepartmentLevel"), QJsonValue(2));
    EXPECT_EQ(own.value("actorDepartment").toString(), QStringLiteral("Own"));
    EXPECT_EQ(mid.value("actorRef").toString(), QStringLiteral("midlead"));
    EXPECT_EQ(mid.value("representedDepartmentLevel"), QJsonValue(1));
    EXPECT_EQ(mid.value("actorDisplayText").toString(), QStringLiteral("Mid Lead (midlead)"));
    EXPECT_EQ(mid.value("actorType").toString(), QStringLiteral("user"));
    // Each entry is an ordinary user to whoever decides it; the configured fields still tell which
    // title level it came from.
    EXPECT_EQ(mid.value("configuredActorType").toString(), QStringLiteral("approval_level_title"));
    EXPECT_EQ(mid.value("configuredActorRef").toString(), QStringLiteral("总监"));
}

TEST_F(ApprovalTitleChainTest, ARequesterWhoLeadsAndHoldsTheTitleSkipsTheLevel)
{
    // Puts the requester in place of ownlead at the bottom of the chain, so the walk meets the
    // requester before any other leader.
    seed.exec(QStringLiteral("UPDATE org_department SET leader_user_id=? WHERE dept_code='OWN'"), {requester});
    seed.exec(QStringLiteral("UPDATE user_org_profile SET title_name='总监' WHERE user_id=?"), {requester});
    assertSeeded();
    Resolved r = resolve(director);
    ASSERT_TRUE(r.ok) << r.err.toStdString();
    // An empty result is a success here, not a failure, so a caller has to expect a policy that
    // leaves nobody to approve.
    EXPECT_TRUE(r.entries.isEmpty()) << "every level skipped resolves to nothing";

    // Leading the own department without anybody holding the title also skips the level.
    r = resolve(jsonArray(R"([{"actorType":"approval_level_title","actorRef":"VP"},{"actorType":"role","actorRef":"auditor"}])"));
    ASSERT_TRUE(r.ok) << r.err.toStdString();
    // Nobody holds VP, yet there is no missing-title error, because the requester leads the
    // starting department. Only the title level is dropped; the role level after it still
    // resolves.
    EXPECT_EQ(refs(r.entries), QStringList{QStringLiteral("auditor")});

    // The requester passed over below the holder.
    seed.exec(QStringLiteral("UPDATE user_org_profile SET title_name='' WHERE user_id=?"), {requester});
    r = resolve(director);
    ASSERT_TRUE(r.ok) << r.err.toStdString();
    // Without the title the requester no longer ends the chain: it goes on to midlead, and the
    // requester's own place in it is left out.
    EXPECT_EQ(refs(r.entries), QStringList{QStringLiteral("midlead")});
}

TEST_F(ApprovalTitleChainTest, ALeaderWithoutTheAuditorRoleBelowTheHolderFailsInBothModes)
{
    // Removes every role of ownlead, who still leads OWN and so still stands between the requester
    // and the title holder.
    seed.exec(QStringLiteral("DELETE FROM user_role WHERE user_id=?"), {ownLead});
    assertSeeded();
    expectFailure(resolve(director), "approval_department_leader_missing", 409);
    // The chain is not shortened to midlead and no placeholder appears, unlike a department_leader
    // level without a leader, which lenient mode accepts.
    expectFailure(resolve(director, {}, true), "approval_department_leader_missing", 409);
}

TEST_F(ApprovalTitleChainTest, NobodyHoldingTheTitleFailsOrBecomesAMissingEntry)
{
    // vp holds the wanted title but leads a department off the requester's chain, and has no
    // auditor role.
    const qint64 vp = person(QStringLiteral("vp"), QStringLiteral("VP"));
    department(QStringLiteral("ELSE"), QStringLiteral("Elsewhere"), QString(), vp);
    profile(vp, QStringLiteral("ELSE"), QStringLiteral("副总"));
    assertSeeded();
    const QJsonArray level = jsonArray(R"([{"actorType":"approval_level_title","actorRef":"副总"}])");
    // A holder elsewhere in the tenant does not satisfy the level: strict mode looks only at the
    // departments above the requester.
    expectFailure(resolve(level), "approval_level_title_missing", 409);

    const Resolved r = resolve(level, {}, true);
    ASSERT_TRUE(r.ok) << r.err.toStdString();
    ASSERT_EQ(r.entries.size(), 1);
    const QJsonObject missing = r.entries.at(0).toObject();
    EXPECT_EQ(missing.value("actorType").toString(), QStringLiteral("approval_level_title"));
    EXPECT_EQ(missing.value("actorRef").toString(), QStringLiteral("副总"));
    EXPECT_EQ(missing.value("actorDisplayText").toString(), QStringLiteral("审批层级：副总"));
    EXPECT_EQ(missing.value("resolutionStatus").toString(), QStringLiteral("missing"));
    // Candidates are listed by title and not checked for the auditor role, as vp appears without
    // it. Being offered here does not mean that a later resolution would accept the user.
    const QJsonArray candidates = missing.value("actorCandidates").toArray();
    ASSERT_EQ(candidates.size(), 1) << "holders outside the chain are offered";
    EXPECT_EQ(candidates.at(0).toObject().value("actorUsername").toString(), QStringLiteral("vp"));
}

TEST_F(ApprovalTitleChainTest, DepartmentsWithoutALeaderShiftTheLevels)
{
    const qint64 topLead = person(QStringLiteral("toplead"), QString(), true);
    profile(topLead, QStringLiteral("TOP"), QStringLiteral("CEO"));
    // Moves the gap from the top of the tree to the middle, so the chain has to pass MID to reach
    // the title holder.
    seed.exec(QStringLiteral("UPDATE org_department SET leader_user_id=? WHERE dept_code='TOP'"), {topLead});
    seed.exec(QStringLiteral("UPDATE org_department SET leader_user_id=NULL WHERE dept_code='MID'"));
    assertSeeded();
    const Resolved r = resolve(jsonArray(R"([{"actorType":"approval_level_title","actorRef":"CEO"}])"));
    ASSERT_TRUE(r.ok) << r.err.toStdString();
    ASSERT_EQ(refs(r.entries), (QStringList{QStringLiteral("ownlead"), QStringLiteral("toplead")}));
    // Two rows: OWN at depth 0 has level 2, TOP at depth 2 has level 0.
    EXPECT_EQ(r.entries.at(0).toObject().value("representedDepartmentLevel"), QJsonValue(2));
    // MID gives no entry and is not counted, but it still takes up a depth: 2 - 2 = 0 for TOP.
    // Levels therefore need not be consecutive.
    EXPECT_EQ(r.entries.at(1).toObject().value("representedDepartmentLevel"), QJsonValue(0));
}

TEST_F(ApprovalTitleChainTest, ALoopInTheTreeEndsTheChainWhereItRepeats)
{
    // OWN -> MID -> OWN -> ...: the walk stops when OWN would come again.
    seed.exec(QStringLiteral("UPDATE org_department SET parent_dept_code='OWN' WHERE dept_code='MID'"));
    assertSeeded();
    Resolved r = resolve(director);
    ASSERT_TRUE(r.ok) << r.err.toStdString();
    // Both leaders come once each. midlead holds the title and is reached before OWN would repeat,
    // so the loop does not disturb this result.
    EXPECT_EQ(refs(r.entries), (QStringList{QStringLiteral("ownlead"), QStringLiteral("midlead")}));
    // Two leaders, with OWN at depth 0, give 2 - 0 = 2. Counting OWN again on a second round would
    // raise the number.
    EXPECT_EQ(r.entries.at(0).toObject().value("representedDepartmentLevel"), QJsonValue(2));

    // A title nobody on the looping chain holds fails as usual instead of walking forever.
    expectFailure(resolve(jsonArray(R"([{"actorType":"approval_level_title","actorRef":"CEO"}])")),
                  "approval_level_title_missing", 409);
    // A department that is its own parent.
    seed.exec(QStringLiteral("UPDATE org_department SET parent_dept_code='OWN' WHERE dept_code='OWN'"));
    // ownlead holds this title, so the first department already ends the chain.
    r = resolve(jsonArray(R"([{"actorType":"approval_level_title","actorRef":"经理"}])"));
    ASSERT_TRUE(r.ok) << r.err.toStdString();
    EXPECT_EQ(refs(r.entries), QStringList{QStringLiteral("ownlead")});
}

TEST_F(ApprovalTitleChainTest, TheChainWalkFindsEveryRowByKey)
{
    // Many profiles in the tenant, statistics gathered: the leaders are still found by key from the chain rows.
    seed.exec(QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, created_at, updated_at) "
                             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000) "
                             "SELECT 'C1', ?, 'bulk' || i, 1, 1 FROM n"),
              {tenant});
    // Puts all 3000 bulk users into OWN, the department where the walk starts, so a plan that
    // reads profiles by department or tenant would touch every one of them.
    seed.exec(QStringLiteral("INSERT INTO user_org_profile(corp_id, tenant_id, user_id, department_id, status, "
                             "created_at, updated_at) SELECT 'C1', tenant_id, id, 'dept_OWN', 0, 1, 1 FROM app_user "
                             "WHERE username LIKE 'bulk%'"));
    assertSeeded();
    QSqlQuery q(db());
    // Gives the SQLite planner real row counts; without them the plan would rest on default
    // estimates and could differ from that of a filled database.
    ASSERT_TRUE(q.exec(QStringLiteral("ANALYZE")));
    // The statement as the connection runs it, its engine forms expanded.
    QString chain;
    // The constant holds engine-neutral forms that SQLite could not parse, so it has to be
    // expanded before EXPLAIN QUERY PLAN is put in front.
    ASSERT_TRUE(vyrnExpandSqlForms(VyrnSqlEngine::Sqlite, approval_sql::titleChainSql, &chain));
    ASSERT_TRUE(q.prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + chain));
    // The statement has five positional parameters: the second is the user, the others are the
    // tenant. A change to their number or order must be repeated here.
    for (int i = 0; i < 5; ++i)
        q.addBindValue(i == 1 ? requester : tenant);
    ASSERT_TRUE(q.exec());
    QStringList details;
    // Column 3 of EXPLAIN QUERY PLAN is the readable text of a step, such as SEARCH or SCAN with
    // the table alias.
    while (q.next())
        details << q.value(3).toString();
    const QString joined = details.join(QLatin1Char('|'));
    // Neither a walk over the tenant's departments, profiles or users nor a Bloom filter built from one.
    const QRegularExpression wide(QStringLiteral("^(SCAN|BLOOM FILTER ON) (rp|od|cd|pd|d|lp|u)( |$)"));
    for (const QString& d : details)
        EXPECT_FALSE(wide.match(d).hasMatch()) << joined.toStdString();
    // Checks the key itself and not just the absence of a scan: both columns have to be used.
    // SQLite derives this index name from a constraint of the table, so reordering its constraints
    // can break the check.
    EXPECT_TRUE(joined.contains(QStringLiteral("SEARCH lp USING INDEX sqlite_autoindex_user_org_profile_1 "
                                               "(tenant_id=? AND user_id=?)")))
        << joined.toStdString();
    EXPECT_TRUE(joined.contains(QStringLiteral("SEARCH u USING INTEGER PRIMARY KEY"))) << joined.toStdString();
    // The plan alone does not prove a result, so the same chain is resolved once more with the
    // bulk rows in place.
    EXPECT_TRUE(ApprovalResolutionTest::resolve(director).ok);
}

}  // namespace
