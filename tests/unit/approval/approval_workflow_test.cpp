// Workflow instantiation: the collaboration input check, the nodes, steps, department rows and carbon-copy rows a
// request gets, where the countersign node goes, and every refusal and failed insert.
#include "approval_fixture.h"

#include <gtest/gtest.h>

#include <QSqlQuery>
#include <QSqlRecord>

#include <vector>

namespace approval_workflow_test {

namespace {

using zulvas_test::ApprovalDbTest;
using zulvas_test::jsonArray;
using zulvas_test::jsonObject;

// ---- collaborationIdList --------------------------------------------------------------------------------------

struct IdListCase {
    // Parsed by the test, which then takes member "v" out of the object, so absence and null can
    // both be expressed as text.
    const char* value;  // JSON text of {"v": ...}; "{}" for an absent member
    bool ok;
    // The whole expected list joined with "|", including the entry it started with. It is not read
    // when ok is false.
    const char* ids;
};

// Derives from plain TestWithParam and not from the workflow fixture, because
// collaborationIdList() is called with a JSON value alone and needs no seeded database.
class ApprovalCollaborationIds : public ::testing::TestWithParam<IdListCase> {};

// Starts from a list that already holds one entry. That makes a function that replaces the list,
// or appends part of it before failing, distinguishable from one that appends everything or
// nothing.
TEST_P(ApprovalCollaborationIds, ReadStringsAndNumbersOnce)
{
    const IdListCase c = GetParam();
    QStringList ids{QStringLiteral("kept")};
    QString err;
    int status = 0;
    // QJsonObject::value() gives an undefined value for a missing member and a null value for an
    // explicit null. These are two different inputs, and both must read as an empty list without
    // an error.
    const bool ok = collaborationIdList(jsonObject(c.value).value(QStringLiteral("v")), &ids,
                                        QStringLiteral("bad_list"), &err, &status);
    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
        EXPECT_EQ(ids.join(QLatin1Char('|')), QString::fromUtf8(c.ids));
    } else {
        EXPECT_EQ(err, QStringLiteral("bad_list"));
        EXPECT_EQ(status, 400);
        // In a case like [12,"12"] the first entry is good and the second is refused, so an
        // implementation that appended while reading would leave "kept|12" here.
        EXPECT_EQ(ids, QStringList{QStringLiteral("kept")}) << "nothing is appended on failure";
    }
}

// Entries are compared after they are turned into text. Strings are trimmed, so " a " is stored as
// "a" and ["a"," a"] holds a duplicate. Numbers lose their fraction, so 7.9 is stored as "7", and
// 12 collides with "12". Blank strings, booleans, null and nested arrays are refused as entries,
// and a bare string or an object is refused in place of the list.
INSTANTIATE_TEST_SUITE_P(Lists, ApprovalCollaborationIds,
                         ::testing::Values(IdListCase{"{}", true, "kept"}, IdListCase{R"({"v":null})", true, "kept"},
                                           IdListCase{R"({"v":[]})", true, "kept"},
                                           IdListCase{R"({"v":[" a ", 12, 7.9, "b"]})", true, "kept|a|12|7|b"},
                                           IdListCase{R"({"v":"a"})", false, ""},
                                           IdListCase{R"({"v":{"a":1}})", false, ""},
                                           IdListCase{R"({"v":[12,"12"]})", false, ""},
                                           IdListCase{R"({"v":["a"," a"]})", false, ""},
                                           IdListCase{R"({"v":[" "]})", false, ""},
                                           IdListCase{R"({"v":[true]})", false, ""},
                                           IdListCase{R"({"v":[null]})", false, ""},
                                           IdListCase{R"({"v":[["a"]]})", false, ""}));

// ---- The organisation every workflow test uses --------------------------------------------------------------
//
//   TOP (topLead) <- DIV (divLead) <- TEAM (teamLead) <- requester's department
//   CS1, CS2 (both csLead), CS3 (cs3Lead), EMPTY (no leader), OFF (inactive), GONE (leader disabled)

class ApprovalWorkflowTest : public ApprovalDbTest {
protected:
    // The order matters: person() returns the ids that department() takes as leaders, and the
    // profiles name departments created before them. The third argument of person() separates the
    // people the tests accept as auditors from those they refuse, such as plain.
    void SetUp() override
    {
        ApprovalDbTest::SetUp();
        requester = person(QStringLiteral("req"), QStringLiteral("Requester"));
        topLead = person(QStringLiteral("toplead"), QStringLiteral("Top"), true);
        divLead = person(QStringLiteral("divlead"), QStringLiteral("Div"), true);
        teamLead = person(QStringLiteral("teamlead"), QStringLiteral("Team"), true);
        // Left without the auditor flag on purpose: the countersign tests expect this person to be
        // accepted as a department's leader all the same.
        csLead = person(QStringLiteral("cslead"), QStringLiteral("Counter"));
        cs3Lead = person(QStringLiteral("cs3lead"));
        alice = person(QStringLiteral("alice"), QStringLiteral("Alice"), true);
        // Has no display name and no profile, so tests can see what snapshots hold then: the
        // display text is plain "carol" instead of the "Name (username)" form.
        carol = person(QStringLiteral("carol"), QString(), true);
        plain = person(QStringLiteral("plain"));
        // Carries the auditor flag but is disabled, so a refusal of this person comes from the
        // account's status and not from a missing role.
        disabled = person(QStringLiteral("gone"), QStringLiteral("Gone"), true, 1);
        department(QStringLiteral("TOP"), QStringLiteral("Top"), QString(), topLead);
        department(QStringLiteral("DIV"), QStringLiteral("Division"), QStringLiteral("TOP"), divLead);
        department(QStringLiteral("TEAM"), QStringLiteral("Team"), QStringLiteral("DIV"), teamLead);
        department(QStringLiteral("CS1"), QStringLiteral("Counter One"), QString(), csLead);
        department(QStringLiteral("CS2"), QStringLiteral("Counter Two"), QString(), csLead);
        department(QStringLiteral("CS3"), QStringLiteral("Counter Three"), QString(), cs3Lead);
        // The department's name, not its id, is what the refusal for a missing leader reports, so
        // tests look for "Nobody" in the error.
        department(QStringLiteral("EMPTY"), QStringLiteral("Nobody"));
        // Has a working leader, so only its inactive status can be the reason it is refused.
        department(QStringLiteral("OFF"), QStringLiteral("Closed"), QString(), csLead, 1);
        department(QStringLiteral("GONE"), QStringLiteral("Abandoned"), QString(), disabled);
        // This profile sets the requester's chain, walked upwards as TEAM, DIV, TOP. The place of
        // the countersign node in the tests below depends on it.
        profile(requester, QStringLiteral("TEAM"));
        profile(alice, QStringLiteral("DIV"), QStringLiteral("Auditor"));
        // The title is what makes a level of type approval_level_title with "Director" resolvable.
        // Without a holder such a level is refused, as the "Chief" case shows.
        profile(divLead, QStringLiteral("DIV"), QStringLiteral("Director"));
        assertSeeded();
    }

    // Holds what a service call reported. The error stays empty and the status 0 until the service
    // writes them.
    struct Outcome {
        bool ok = false;
        QString err;
        int status = 0;
    };
    // Runs the check into fresh local arrays and copies them out whether it succeeded or not. A
    // caller's array is therefore overwritten on failure too, which lets tests assert that a
    // refused check hands out nothing even when the same arrays were filled by an earlier call.
    Outcome collaborate(const QJsonObject& payload, QJsonArray* countersign = nullptr, QJsonArray* cc = nullptr)
    {
        Outcome o;
        QJsonArray c, u;
        o.ok = service().validateCollaboration(db(), tenant, payload, &c, &u, &o.err, &o.status);
        if (countersign)
            *countersign = c;
        if (cc)
            *cc = u;
        return o;
    }
    // Stores a request with the payload, resolves the levels of an enterprise policy for its scenario (strictly,
    // as a submission does) and instantiates it.
    Outcome submit(const QString& levelsJson, const QJsonObject& payload,
                   const QString& scenario = QStringLiteral("group.create"))
    {
        // If the policy cannot be resolved, this outcome is returned with the resolver's error and
        // status, ok still false, and no request row is stored. An empty levelsJson skips the
        // policy and goes on with no levels.
        Outcome o;
        QJsonArray levels;
        if (!levelsJson.isEmpty()) {
            policyRow(QStringLiteral("enterprise"), scenario, levelsJson);
            ResolvedApprovalPolicy resolved;
            if (!service().resolveApprovalPolicy(db(), QStringLiteral("C1"), tenant, requester,
                                                 QStringLiteral("group.create"), payload, &resolved, &o.err,
                                                 &o.status, false))
                return o;
            levels = resolved.levels;
        }
        return instantiate(levels, payload, scenario);
    }
    // Hands the levels to the service as they are, without a policy in between, so tests can pass
    // levels with odd keys, forged members or blank values. The request id is fixed to R1, so a
    // test that calls this twice has to delete the rows of the first run before the second.
    Outcome instantiate(const QJsonArray& levels, const QJsonObject& payload,
                        const QString& scenario = QStringLiteral("group.create"))
    {
        // The service receives only the tenant, the request id and the levels, so requester,
        // scenario and payload have to be in the stored row before it is called.
        requestRow(QStringLiteral("R1"), requester, scenario, payload);
        assertSeeded();
        Outcome o;
        o.ok = service().instantiateWorkflow(tenant, QStringLiteral("R1"), levels, &o.err, &o.status);
        return o;
    }
    // Turns each result row into one string with its cells joined by "|", so a whole table can be
    // compared in one expectation. SQL NULL becomes the word NULL, which keeps it apart from an
    // empty string: "carol|NULL" and "carol|" are different results. A failing statement records a
    // test failure and yields an empty list.
    QStringList rows(const QString& sql)
    {
        QStringList out;
        QSqlQuery q(db());
        EXPECT_TRUE(q.exec(sql)) << sql.toStdString();
        while (q.next()) {
            QStringList cells;
            for (int i = 0; i < q.record().count(); ++i)
                cells << (q.value(i).isNull() ? QStringLiteral("NULL") : q.value(i).toString());
            out << cells.join(QLatin1Char('|'));
        }
        return out;
    }
    // One line per node of R1 in workflow order, for example "1000|standard|workflow|pending|1".
    // The row order comes from node_order, so a node inserted late but placed early appears where
    // it belongs.
    QStringList nodes()
    {
        return rows(QStringLiteral("SELECT node_order, node_type, source, status, workflow_version FROM approval_node "
                                   "WHERE request_id='R1' ORDER BY node_order"));
    }
    // The join keeps a step only if its level equals the order of the node it belongs to. A step
    // attached to the wrong node therefore shows up as a missing line in the comparison.
    QStringList steps()
    {
        return rows(QStringLiteral("SELECT s.level, s.participant_order, s.actor_ref, s.status, s.source FROM "
                                   "approval_step s JOIN approval_node n ON n.id=s.node_id WHERE s.request_id='R1' "
                                   "AND s.level=n.node_order ORDER BY s.level, s.participant_order"));
    }
    // Adds up the rows of the four tables an instantiation fills, so a single zero shows that the
    // calls before it left nothing behind. The request table is not counted, since the tests fill
    // it themselves.
    qint64 written()
    {
        return seed.count(QStringLiteral("SELECT (SELECT COUNT(*) FROM approval_node) + (SELECT COUNT(*) FROM "
                                         "approval_step) + (SELECT COUNT(*) FROM approval_node_department) + "
                                         "(SELECT COUNT(*) FROM approval_cc_recipient)"));
    }
    // Both lists are always present in the result, even when empty, so tests that use only one of
    // them also cover the other being an empty array.
    static QJsonObject countersignOn(const QStringList& departments, const QJsonArray& cc = {})
    {
        return QJsonObject{{QStringLiteral("collaboration"),
                            QJsonObject{{QStringLiteral("countersignDepartmentIds"), QJsonArray::fromStringList(departments)},
                                        {QStringLiteral("ccUserIds"), cc}}}};
    }

    // User ids assigned by SetUp(). GoogleTest builds a new fixture object for each test, so no id
    // carries over from one test to another.
    qint64 requester = 0, topLead = 0, divLead = 0, teamLead = 0, csLead = 0, cs3Lead = 0, alice = 0, carol = 0,
           plain = 0, disabled = 0;
};

// ---- validateCollaboration ------------------------------------------------------------------------------------

struct RefusalCase {
    // Becomes part of the test's name through refusalName(), so it must be unique in the suite and
    // made of letters and digits, as GoogleTest requires of parameter names.
    const char* name;
    // May contain the marker ALICE_ID, which the test replaces, because the real id is known only
    // after seeding.
    const char* collaboration;  // the payload's "collaboration" as JSON text
    // Compared in full, so codes that carry a detail after the colon must include it here.
    const char* err;
    int status;
};

// Takes the parameter through WithParamInterface instead of TestWithParam, because the workflow
// fixture already brings the GoogleTest base class and TestWithParam would add a second one.
class ApprovalCollaborationRefusals : public ApprovalWorkflowTest,
                                      public ::testing::WithParamInterface<RefusalCase> {};

// Checks code, status and empty outputs together, so a refusal that leaves behind the entries
// resolved before the bad one fails as well.
TEST_P(ApprovalCollaborationRefusals, RefuseWithTheListsCode)
{
    const RefusalCase& c = GetParam();
    QString collaboration = QString::fromUtf8(c.collaboration);
    // The replacement is textual, so the quotes in the case decide the JSON type: "ALICE_ID" in
    // quotes turns into a string holding the id, and a bare ALICE_ID turns into a number. Both
    // forms appear in the cases.
    collaboration.replace(QStringLiteral("ALICE_ID"), QString::number(alice));
    const QJsonObject payload =
        QJsonDocument::fromJson(QStringLiteral(R"({"collaboration":%1})").arg(collaboration).toUtf8()).object();
    // Text that does not parse gives an empty object, which would look like a payload without
    // collaboration and be accepted. This guard reports a mistyped case as such.
    ASSERT_FALSE(payload.isEmpty()) << c.collaboration;
    QJsonArray countersign, cc;
    const Outcome o = collaborate(payload, &countersign, &cc);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.err, QString::fromUtf8(c.err));
    EXPECT_EQ(o.status, c.status);
    EXPECT_TRUE(countersign.isEmpty() && cc.isEmpty()) << "nothing is handed out on failure";
}

// Gives each case its readable name in place of a running index.
std::string refusalName(const ::testing::TestParamInfo<RefusalCase>& info)
{
    return info.param.name;
}

// A wrongly shaped list gets status 400, and a department that cannot supply an active leader gets
// 409. The detail differs: a missing or inactive department is reported by its trimmed id ("
// dept_NOPE " gives "dept_NOPE"), while an active one without a usable leader is reported by name.
// In DepartmentsCheckedBeforeCarbonCopies both lists are bad and the department code must win.
// DepartmentWithoutLeader puts the good dept_CS1 first, so an already resolved entry must be
// dropped as well.
INSTANTIATE_TEST_SUITE_P(
    Inputs, ApprovalCollaborationRefusals,
    ::testing::Values(
        RefusalCase{"NotAnObject", R"("x")", "bad_approval_collaboration", 400},
        RefusalCase{"AnArray", R"([])", "bad_approval_collaboration", 400},
        RefusalCase{"DepartmentsNotAnArray", R"({"countersignDepartmentIds":"dept_CS1"})",
                    "bad_countersign_departments", 400},
        RefusalCase{"DepartmentRepeatedAsNumber", R"({"countersignDepartmentIds":[12,"12"]})",
                    "bad_countersign_departments", 400},
        RefusalCase{"DepartmentBlank", R"({"countersignDepartmentIds":[" "]})", "bad_countersign_departments", 400},
        RefusalCase{"DepartmentBoolean", R"({"countersignDepartmentIds":[true]})", "bad_countersign_departments",
                    400},
        RefusalCase{"DepartmentsCheckedBeforeCarbonCopies",
                    R"({"countersignDepartmentIds":[{}],"ccUserIds":"x"})", "bad_countersign_departments", 400},
        RefusalCase{"CarbonCopiesNotAnArray", R"({"ccUserIds":{"a":1}})", "bad_approval_cc_users", 400},
        RefusalCase{"CarbonCopyRepeated", R"({"ccUserIds":["alice"," alice "]})", "bad_approval_cc_users", 400},
        RefusalCase{"CarbonCopyNull", R"({"ccUserIds":[null]})", "bad_approval_cc_users", 400},
        RefusalCase{"DepartmentMissing", R"({"countersignDepartmentIds":[" dept_NOPE "]})",
                    "approval_department_leader_missing:dept_NOPE", 409},
        RefusalCase{"DepartmentInactive", R"({"countersignDepartmentIds":["dept_OFF"]})",
                    "approval_department_leader_missing:dept_OFF", 409},
        RefusalCase{"DepartmentWithoutLeader", R"({"countersignDepartmentIds":["dept_CS1","dept_EMPTY"]})",
                    "approval_department_leader_missing:Nobody", 409},
        RefusalCase{"DepartmentLeaderDisabled", R"({"countersignDepartmentIds":["dept_GONE"]})",
                    "approval_department_leader_missing:Abandoned", 409},
        RefusalCase{"CarbonCopyNotAnAuditor", R"({"ccUserIds":["plain"]})", "approval_actor_not_auditor", 400},
        RefusalCase{"CarbonCopyUnknown", R"({"ccUserIds":["nobody"]})", "approval_actor_not_auditor", 400},
        RefusalCase{"CarbonCopyDisabled", R"({"ccUserIds":["gone"]})", "approval_actor_not_auditor", 400},
        // One person named by user name and by id is one list entry given twice.
        RefusalCase{"CarbonCopyByNameAndById", R"({"ccUserIds":["alice","ALICE_ID"]})", "bad_approval_cc_users",
                    400},
        RefusalCase{"CarbonCopyByIdAndByName", R"({"ccUserIds":[ALICE_ID,"alice"]})", "bad_approval_cc_users", 400}),
    refusalName);

// Covers grouping by leader, the order of the result and the exact members handed out. CS1 and CS2
// share a leader and are listed with CS3 between them, so grouping that merged only neighbouring
// entries would give three participants instead of two.
TEST_F(ApprovalWorkflowTest, CollaborationListsOneParticipantPerLeader)
{
    QJsonArray countersign, cc;
    EXPECT_TRUE(collaborate({}, &countersign, &cc).ok);
    EXPECT_TRUE(collaborate(jsonObject(R"({"collaboration":null})"), &countersign, &cc).ok);
    EXPECT_TRUE(countersign.isEmpty() && cc.isEmpty());

    // The countersign leader needs no auditor role and may be the requester.
    seed.exec(QStringLiteral("UPDATE org_department SET leader_user_id=? WHERE dept_code='CS3'"), {requester});
    // CS1 keeps revision 1, so the two departments of the shared leader can be told apart and a
    // revision copied from the wrong one is noticed.
    seed.exec(QStringLiteral("UPDATE org_department SET leader_revision=4 WHERE dept_code='CS2'"));
    assertSeeded();
    const Outcome o = collaborate(
        countersignOn({QStringLiteral("dept_CS1"), QStringLiteral("dept_CS3"), QStringLiteral("dept_CS2")},
                      QJsonArray{QStringLiteral("carol"), double(alice), QStringLiteral("cslead2")}),
        &countersign, &cc);
    // "cslead2" is nobody: the whole check fails and hands nothing out.
    EXPECT_EQ(o.err, QStringLiteral("approval_actor_not_auditor"));
    // The three departments were valid by themselves. Their result must still be withheld because
    // the carbon-copy list failed afterwards.
    EXPECT_TRUE(countersign.isEmpty());

    // The same departments without the unknown user. Carol is given as a user name and alice as a
    // JSON number, so both ways of naming a person are covered in the successful case too.
    ASSERT_TRUE(collaborate(countersignOn({QStringLiteral("dept_CS1"), QStringLiteral("dept_CS3"),
                                           QStringLiteral("dept_CS2")},
                                          QJsonArray{QStringLiteral("carol"), double(alice)}),
                            &countersign, &cc)
                    .ok);
    // Three departments with two leaders make two participants, placed by where each leader first
    // appears: cslead through CS1, then the requester through CS3.
    ASSERT_EQ(countersign.size(), 2);
    const QJsonObject first = countersign.at(0).toObject();
    EXPECT_EQ(first.value("actorType").toString(), QStringLiteral("user"));
    EXPECT_EQ(first.value("actorRef").toString(), QStringLiteral("cslead"));
    // Ids are handed out as strings, and so is leaderRevision below, so the comparison uses text
    // and not numbers.
    EXPECT_EQ(first.value("actorUserId").toString(), QString::number(csLead));
    EXPECT_EQ(first.value("actorDisplayText").toString(), QStringLiteral("Counter (cslead)"));
    // A participant's departments keep the order of the input: CS1 and then CS2, although CS3
    // stood between them.
    EXPECT_EQ(first.value("departments").toArray(),
              jsonArray(R"([{"departmentId":"dept_CS1","deptCode":"CS1","name":"Counter One","leaderRevision":"1"},
                            {"departmentId":"dept_CS2","deptCode":"CS2","name":"Counter Two","leaderRevision":"4"}])"));
    EXPECT_EQ(countersign.at(1).toObject().value("actorRef").toString(), QStringLiteral("req"));
    ASSERT_EQ(cc.size(), 2);
    // Someone without name or profile still gets all six members. Those without a value are empty
    // strings and not absent, and the object comparison would notice either difference.
    EXPECT_EQ(cc.at(0).toObject(), (QJsonObject{{"userId", QString::number(carol)},
                                                {"username", "carol"},
                                                {"name", ""},
                                                {"department", ""},
                                                {"title", ""},
                                                {"displayText", "carol"}}));
    // The department is given by its name, taken from the profile's DIV, and not by its id or
    // code.
    EXPECT_EQ(cc.at(1).toObject().value("department").toString(), QStringLiteral("Division"));
    EXPECT_EQ(cc.at(1).toObject().value("title").toString(), QStringLiteral("Auditor"));
}

// Separates a lookup that fails from a department that is not found: the first is status 500 with
// its own code, the second 409.
TEST_F(ApprovalWorkflowTest, ADepartmentThatCannotBeReadIsAServerError)
{
    QSqlQuery q(db());
    // Renaming the table makes the service's query fail while the connection itself keeps working.
    // The name is put back at the end of the test.
    ASSERT_TRUE(q.exec(QStringLiteral("ALTER TABLE org_department RENAME TO departments_gone")));
    QJsonArray countersign, cc;
    const Outcome o = collaborate(countersignOn({QStringLiteral("dept_CS1")}), &countersign, &cc);
    EXPECT_FALSE(o.ok);
    // Only the code is compared, because the text after the colon comes from the failed query.
    EXPECT_TRUE(o.err.startsWith(QStringLiteral("approval_department_lookup_failed:"))) << o.err.toStdString();
    EXPECT_EQ(o.status, 500);
    ASSERT_TRUE(q.exec(QStringLiteral("ALTER TABLE departments_gone RENAME TO org_department")));
}

// ---- instantiateWorkflow --------------------------------------------------------------------------------------

// Levels: a role, the leader of a named department, a named user.
const char kThreeLevels[] =
    R"([{"actorType":"role","actorRef":"admin"},{"actorType":"specified_department_leader","actorRef":"DIV"},
        {"actorType":"user","actorRef":"alice"}])";

// Traces the main placement rule. Level 1 is a role and becomes node 1000. Level 2 is the leader
// of DIV, the first-level department, and becomes 2000. The countersign node follows directly as
// 3000 and pushes alice's level to 4000. Orders go up in steps of 1000, and only the node in front
// starts as pending.
TEST_F(ApprovalWorkflowTest, CountersignFollowsTheLevelOfTheFirstLevelDepartment)
{
    // The requester's chain is TEAM, DIV, TOP: DIV is the department just below the top.
    const Outcome o = submit(QString::fromUtf8(kThreeLevels),
                             countersignOn({QStringLiteral("dept_CS1"), QStringLiteral("dept_CS2"),
                                            QStringLiteral("dept_CS3")}));
    ASSERT_TRUE(o.ok) << o.err.toStdString();
    EXPECT_EQ(nodes(), (QStringList{"1000|standard|workflow|pending|1", "2000|standard|workflow|waiting|1",
                                    "3000|countersign|submission_collaboration|waiting|1",
                                    "4000|standard|workflow|waiting|1"}));
    // Three departments were chosen but cslead leads two of them, so the countersign node has two
    // steps. They share level 3000 and are told apart by participant_order 1 and 2.
    EXPECT_EQ(steps(), (QStringList{"1000|1|admin|pending|workflow", "2000|1|divlead|waiting|workflow",
                                    "3000|1|cslead|waiting|submission_collaboration",
                                    "3000|2|cs3lead|waiting|submission_collaboration",
                                    "4000|1|alice|waiting|workflow"}));
    // The leader level stands for DIV; the countersign leader for the departments chosen, one row each.
    EXPECT_EQ(rows(QStringLiteral("SELECT s.actor_ref, d.department_id, d.department_code_snapshot, "
                                  "d.department_name_snapshot, d.leader_user_id_snapshot=s.actor_user_id, "
                                  "d.leader_username_snapshot, d.leader_name_snapshot, d.leader_display_snapshot, "
                                  "d.source, d.resolution_status, d.tenant_id=? FROM approval_node_department d "
                                  "JOIN approval_step s ON s.id=d.step_id AND s.node_id=d.node_id "
                                  "ORDER BY d.id")
                       .replace(QStringLiteral("?"), QString::number(tenant))),
              (QStringList{"divlead|dept_DIV|DIV|Division|1|divlead|Div|Div (divlead)|workflow|resolved|1",
                           "cslead|dept_CS1|CS1|Counter One|1|cslead|Counter|Counter (cslead)|"
                           "submission_collaboration|resolved|1",
                           "cslead|dept_CS2|CS2|Counter Two|1|cslead|Counter|Counter (cslead)|"
                           "submission_collaboration|resolved|1",
                           "cs3lead|dept_CS3|CS3|Counter Three|1|cs3lead||cs3lead|submission_collaboration|resolved|1"}));
}

// None of the three levels stands for DIV, so the countersign node falls back to the place after
// the first level. Alice's profile lies in DIV, but a plain user level does not stand for a
// department because its user works there.
TEST_F(ApprovalWorkflowTest, CountersignComesSecondWithoutALevelForThatDepartment)
{
    const Outcome o = submit(QStringLiteral(R"([{"actorType":"user","actorRef":"alice"},
                                               {"actorType":"department_leader"},
                                               {"actorType":"role","actorRef":"auditor"}])"),
                             countersignOn({QStringLiteral("dept_CS3")}));
    ASSERT_TRUE(o.ok) << o.err.toStdString();
    // The two remaining levels move back by one place, from 2000 and 3000 to 3000 and 4000.
    EXPECT_EQ(nodes(), (QStringList{"1000|standard|workflow|pending|1",
                                    "2000|countersign|submission_collaboration|waiting|1",
                                    "3000|standard|workflow|waiting|1", "4000|standard|workflow|waiting|1"}));
    // The requester's own leader stands for TEAM, not for the first-level department.
    EXPECT_EQ(rows(QStringLiteral("SELECT s.level, d.department_id FROM approval_node_department d JOIN approval_step s "
                                  "ON s.id=d.step_id ORDER BY s.level")),
              (QStringList{"2000|dept_CS3", "3000|dept_TEAM"}));
}

// With no levels at all a countersign node is enough to form a workflow. Being the first node, it
// starts as pending along with both of its steps, where behind a level it would be waiting.
TEST_F(ApprovalWorkflowTest, CountersignAloneIsOnePendingNode)
{
    const Outcome o = instantiate(QJsonArray(), countersignOn({QStringLiteral("dept_CS1"), QStringLiteral("dept_CS3"),
                                                               QStringLiteral("dept_CS2")}));
    ASSERT_TRUE(o.ok) << o.err.toStdString();
    EXPECT_EQ(nodes(), QStringList{"1000|countersign|submission_collaboration|pending|1"});
    EXPECT_EQ(steps(), (QStringList{"1000|1|cslead|pending|submission_collaboration",
                                    "1000|2|cs3lead|pending|submission_collaboration"}));
    // One row per chosen department, not per step: cslead's step holds two and cs3lead's step one.
    EXPECT_EQ(seed.count(QStringLiteral("SELECT COUNT(*) FROM approval_node_department")), 3);
}

// Covers which source wins when a level brings its own data. The first level names "someone" but
// carries alice's id, and the stored row shows alice throughout, so the id decides and reference,
// name and display text are read from the user tables. The third level uses the snake_case keys,
// which must be understood as well.
TEST_F(ApprovalWorkflowTest, StepRowsCarrySnapshotsReadAfresh)
{
    seed.exec(QStringLiteral("UPDATE app_user SET status=1 WHERE id=?"), {carol});
    assertSeeded();
    // Snapshot members a level carries never reach the row; a disabled user named by id is still snapshotted.
    const QJsonArray levels{
        QJsonObject{{"actorType", "user"},
                    {"actorRef", "someone"},
                    {"actorUserId", QString::number(alice)},
                    {"actorName", "FAKE"},
                    {"actorDisplayText", "FAKE"}},
        QJsonObject{{"actorType", "role"}, {"actorRef", "admin"}},
        QJsonObject{{"actor_type", "user"}, {"actor_ref", "x"}, {"actor_user_id", QString::number(carol)}}};
    // Goes past the policy step so that the forged members reach the service unchanged.
    const Outcome o = instantiate(levels, QJsonObject());
    ASSERT_TRUE(o.ok) << o.err.toStdString();
    // A role has no single user behind it, so its user columns are NULL, its display is the bare
    // reference and its source is not_retained. Carol's missing name, department and title are
    // stored as NULL here, whereas carbon-copy rows store them as empty strings.
    EXPECT_EQ(rows(QStringLiteral("SELECT level, actor_type, actor_ref, actor_user_id, actor_username_snapshot, "
                                  "actor_name_snapshot, actor_department_snapshot, actor_title_snapshot, "
                                  "actor_display_snapshot, actor_organization_info_source, participant_order "
                                  "FROM approval_step ORDER BY level")),
              (QStringList{QStringLiteral("1000|user|alice|%1|alice|Alice|Division|Auditor|Alice (alice)|snapshot|1")
                               .arg(alice),
                           "2000|role|admin|NULL|NULL|NULL|NULL|NULL|admin|not_retained|1",
                           QStringLiteral("3000|user|carol|%1|carol|NULL|NULL|NULL|carol|snapshot|1").arg(carol)}));
    // Counts the nodes that break the rule and expects none: both timestamps of a new node are
    // equal and not below the given floor.
    EXPECT_EQ(seed.count(QStringLiteral("SELECT COUNT(*) FROM approval_node WHERE created_at<>updated_at OR "
                                        "created_at<1000000000")),
              0);
}

// A title is trimmed (" Director " is stored as "Director") and keeps no user id, although a
// holder must exist for the level to be accepted. A user level without an id is looked up by name,
// and the id found, carol's, is stored in the step.
TEST_F(ApprovalWorkflowTest, TitleAndUserLevelsWithoutAnId)
{
    const QJsonArray levels{QJsonObject{{"actorType", "approval_level_title"}, {"actorRef", " Director "}},
                            QJsonObject{{"actorType", "user"}, {"actorRef", "carol"}}};
    const Outcome o = instantiate(levels, QJsonObject());
    ASSERT_TRUE(o.ok) << o.err.toStdString();
    EXPECT_EQ(rows(QStringLiteral("SELECT actor_type, actor_ref, actor_user_id, actor_display_snapshot, "
                                  "actor_organization_info_source FROM approval_step ORDER BY level")),
              (QStringList{"approval_level_title|Director|NULL|审批层级：Director|not_retained",
                           QStringLiteral("user|carol|%1|carol|snapshot").arg(carol)}));
}

// Carol is listed first although she was seeded after alice, so rows written in the order of the
// users would fail here. The requester is recorded as the one who added them.
TEST_F(ApprovalWorkflowTest, CarbonCopyRowsInInputOrder)
{
    const Outcome o = submit(QStringLiteral(R"([{"actorType":"role","actorRef":"admin"}])"),
                             countersignOn({}, QJsonArray{QStringLiteral("carol"), QString::number(alice)}));
    ASSERT_TRUE(o.ok) << o.err.toStdString();
    EXPECT_EQ(rows(QStringLiteral("SELECT user_id, username_snapshot, name_snapshot, display_snapshot, "
                                  "department_snapshot, title_snapshot, source, added_by_user_id FROM "
                                  "approval_cc_recipient ORDER BY id")),
              (QStringList{QStringLiteral("%1|carol||carol|||submission_collaboration|%2").arg(carol).arg(requester),
                           QStringLiteral("%1|alice|Alice|Alice (alice)|Division|Auditor|submission_collaboration|%2")
                               .arg(alice)
                               .arg(requester)}));
    // Carbon copies add no node and no step of their own: the single role level is still the whole
    // workflow.
    EXPECT_EQ(nodes(), QStringList{"1000|standard|workflow|pending|1"});
}

// One refused call of instantiateWorkflow(). Unlike RefusalCase it holds the whole payload and
// adds levels and scenario, since the refusal may come from any of the three.
struct InstantiationRefusal {
    const char* name;
    // JSON array of levels. Like the payload, it may contain the marker ALICE_ID.
    const char* levels;
    const char* payload;
    // Stored in the request row. Whether collaboration is allowed at all depends on it.
    const char* scenario;
    const char* err;
    int status;
};

class ApprovalInstantiationRefusals : public ApprovalWorkflowTest,
                                      public ::testing::WithParamInterface<InstantiationRefusal> {};

// Levels and payload are parsed after the marker is replaced, because a bare ALICE_ID would not be
// valid JSON.
TEST_P(ApprovalInstantiationRefusals, FailWithTheirCode)
{
    const InstantiationRefusal& c = GetParam();
    QString levels = QString::fromUtf8(c.levels);
    levels.replace(QStringLiteral("ALICE_ID"), QString::number(alice));
    QString payload = QString::fromUtf8(c.payload);
    payload.replace(QStringLiteral("ALICE_ID"), QString::number(alice));
    // Uses instantiate() and not submit(), so the refusal comes from the instantiation itself and
    // not from resolving a policy earlier.
    const Outcome o = instantiate(QJsonDocument::fromJson(levels.toUtf8()).array(),
                                  QJsonDocument::fromJson(payload.toUtf8()).object(), QString::fromUtf8(c.scenario));
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.err, QString::fromUtf8(c.err));
    EXPECT_EQ(o.status, c.status);
}

// A second name function is needed because TestParamInfo is a template on the parameter type, so
// refusalName() does not fit here.
std::string instantiationName(const ::testing::TestParamInfo<InstantiationRefusal>& info)
{
    return info.param.name;
}

// A carbon copy alone forms no workflow, so NoLevelAndNoCountersign is refused.
// CollaborationIsCheckedAgain shows that the lists are validated here too and not just at
// submission. In UserIdOfNoUser the reference "alice" is good but the id decides, which gives 409.
// In BlankActorRef the empty actorRef is used although actor_ref holds "x": the camelCase key wins
// as soon as it is present.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApprovalInstantiationRefusals,
    ::testing::Values(
        InstantiationRefusal{"NoLevelAndNoCountersign", "[]", R"({"collaboration":{"ccUserIds":["alice"]}})",
                             "group.create", "bad_approval_policy_level", 400},
        InstantiationRefusal{"CollaborationOutsideTheNineEvenWithLevels",
                             R"([{"actorType":"role","actorRef":"admin"}])",
                             R"({"collaboration":{"ccUserIds":["alice"]}})", "custom.flow",
                             "approval_collaboration_not_supported", 400},
        InstantiationRefusal{"CollaborationIsCheckedAgain", R"([{"actorType":"role","actorRef":"admin"}])",
                             R"({"collaboration":{"ccUserIds":["alice","ALICE_ID"]}})", "group.create",
                             "bad_approval_cc_users", 400},
        InstantiationRefusal{"UserIdOfNoUser", R"([{"actorType":"user","actorRef":"alice","actorUserId":"999999"}])",
                             "{}", "group.create", "approval_user_snapshot_not_found", 409},
        InstantiationRefusal{"UserWithoutIdMustBeAnApprover", R"([{"actorType":"user","actorRef":"plain"}])", "{}",
                             "group.create", "approval_invalid_approver:approver \"plain\" is not an active user holding the active auditor role; name such a user or give this user the auditor role", 400},
        InstantiationRefusal{"BlankActorType", R"([{"actorType":" ","actorRef":"admin"}])", "{}", "group.create",
                             "bad_approval_policy_level", 400},
        InstantiationRefusal{"BlankActorRef", R"([{"actorType":"role","actor_ref":"x","actorRef":""}])", "{}",
                             "group.create", "bad_approval_policy_level", 400},
        InstantiationRefusal{"TitleNobodyHolds", R"([{"actorType":"approval_level_title","actorRef":"Chief"}])",
                             "{}", "group.create", "approval_level_title_missing", 409}),
    instantiationName);

// All three calls pass a level without type or reference, which would be refused by itself.
// Getting the request's error instead shows that the request is read before the levels are
// checked.
TEST_F(ApprovalWorkflowTest, ARequestThatIsNotThereOrCannotBeRead)
{
    Outcome o;
    o.ok = service().instantiateWorkflow(tenant, QStringLiteral("NOPE"), jsonArray(R"([{}])"), &o.err, &o.status);
    EXPECT_EQ(o.err, QStringLiteral("approval_not_found"));
    EXPECT_EQ(o.status, 404);
    requestRow(QStringLiteral("R1"), requester, QStringLiteral("group.create"), {});
    // The request exists now, so the tenant is the only thing that does not match. The answer is
    // the same as for an unknown id and does not reveal that the request exists.
    o.ok = service().instantiateWorkflow(tenant + 1, QStringLiteral("R1"), jsonArray(R"([{}])"), &o.err, &o.status);
    EXPECT_EQ(o.err, QStringLiteral("approval_not_found")) << "another tenant's request is not found";
    QSqlQuery q(db());
    // With the table away the query itself fails, which must give a 500 with a lookup code and not
    // the 404 of a missing row.
    ASSERT_TRUE(q.exec(QStringLiteral("ALTER TABLE approval_request RENAME TO request_gone")));
    o.ok = service().instantiateWorkflow(tenant, QStringLiteral("R1"), jsonArray(R"([{}])"), &o.err, &o.status);
    EXPECT_FALSE(o.ok);
    EXPECT_TRUE(o.err.startsWith(QStringLiteral("approval_request_lookup_failed:"))) << o.err.toStdString();
    EXPECT_EQ(o.status, 500);
    ASSERT_TRUE(q.exec(QStringLiteral("ALTER TABLE request_gone RENAME TO approval_request")));
    // Covers all three calls at once: none of them may leave a node, step, department or
    // carbon-copy row.
    EXPECT_EQ(written(), 0);
}

// Pairs a table with the error code expected when an insert into it fails. The code includes its
// closing colon, because the test appends the database's message directly to it.
struct InsertFailure {
    const char* table;
    const char* code;
};

class ApprovalInsertFailures : public ApprovalWorkflowTest, public ::testing::WithParamInterface<InsertFailure> {};

// Refuses inserts into one table at a time and expects the error to name that table's kind of row,
// with the database's message kept behind the code.
TEST_P(ApprovalInsertFailures, NameTheRowThatFailed)
{
    const InsertFailure& c = GetParam();
    QSqlQuery q(db());
    // A TEMP trigger in SQLite belongs to the connection that created it, so it takes effect only
    // because the service inserts through this same connection. RAISE(ABORT) makes the insert fail
    // with the given text.
    ASSERT_TRUE(q.exec(QStringLiteral("CREATE TEMP TRIGGER refuse BEFORE INSERT ON %1 BEGIN "
                                      "SELECT RAISE(ABORT, 'row refused'); END")
                           .arg(QLatin1String(c.table))));
    // The input has to produce rows in all four tables, or a trigger would never fire: the levels
    // give nodes and steps, DIV's leader and dept_CS1 give department rows, and carol gives a
    // carbon-copy row.
    const Outcome o = submit(QString::fromUtf8(kThreeLevels),
                             countersignOn({QStringLiteral("dept_CS1")}, QJsonArray{QStringLiteral("carol")}));
    EXPECT_FALSE(o.ok);
    EXPECT_TRUE(o.err.startsWith(QString::fromUtf8(c.code) + QStringLiteral("row refused"))) << o.err.toStdString();
    EXPECT_EQ(o.status, 500);
}

// When a new table is filled during instantiation, it needs a line here and an input in the test
// above that reaches it.
INSTANTIATE_TEST_SUITE_P(Tables, ApprovalInsertFailures,
                         ::testing::Values(InsertFailure{"approval_node", "approval_node_insert_failed:"},
                                           InsertFailure{"approval_step", "approval_step_insert_failed:"},
                                           InsertFailure{"approval_node_department",
                                                         "approval_node_department_insert_failed:"},
                                           InsertFailure{"approval_cc_recipient", "approval_cc_insert_failed:"}));

// ---- participantRepresentedDepartments ------------------------------------------------------------------------

TEST_F(ApprovalWorkflowTest, RepresentedDepartmentsByConfiguredType)
{
    // The function gets a request id and no requester, so the request row must exist for it to
    // find whose department chain to follow.
    requestRow(QStringLiteral("R1"), requester, QStringLiteral("group.create"), {});
    // divLead also leads a department outside the chain and an inactive one on it.
    department(QStringLiteral("ASIDE"), QStringLiteral("Aside"), QString(), divLead);
    department(QStringLiteral("DIV2"), QStringLiteral("Division Two"), QStringLiteral("TEAM"), divLead, 1);
    assertSeeded();
    // Returns the department ids joined with commas. An empty string means that the participant
    // stands for no department.
    const auto ids = [&](const char* participant, qint64 userId) {
        QStringList out;
        for (const QJsonValue& d :
             participantRepresentedDepartments(db(), tenant, QStringLiteral("R1"), jsonObject(participant), userId))
            out << d.toObject().value(QStringLiteral("departmentId")).toString();
        return out.join(QLatin1Char(','));
    };
    // For a title the departments are those on the requester's chain that this user leads. The
    // chain is TEAM, DIV, TOP, so divLead stands for DIV, and ASIDE is left out although divLead
    // leads it too.
    EXPECT_EQ(ids(R"({"configuredActorType":"approval_level_title"})", divLead), QStringLiteral("dept_DIV"));
    // A department named in the participant itself takes precedence over the chain: ASIDE is
    // returned although it lies outside. The type is given with its snake_case key here.
    EXPECT_EQ(ids(R"({"configured_actor_type":"approval_level_title","representedDepartmentId":"dept_ASIDE"})",
                  divLead),
              QStringLiteral("dept_ASIDE"));
    // This type looks at the requester's own department alone, which is TEAM. The next expectation
    // is the counterpart: divLead leads a department further up and gets nothing.
    EXPECT_EQ(ids(R"({"configuredActorType":"department_leader"})", teamLead), QStringLiteral("dept_TEAM"));
    EXPECT_EQ(ids(R"({"configuredActorType":"department_leader"})", divLead), QString());
    // The reference may be a department code, as here, or a department id, as in the next
    // expectation.
    EXPECT_EQ(ids(R"({"configuredActorType":"specified_department_leader","configuredActorRef":"ASIDE"})", divLead),
              QStringLiteral("dept_ASIDE"));
    EXPECT_EQ(ids(R"({"configuredActorType":"specified_department_leader","configured_actor_ref":"dept_DIV"})",
                  divLead),
              QStringLiteral("dept_DIV"));
    // A user named directly stands for no department, even when that user leads one on the chain.
    EXPECT_EQ(ids(R"({"configuredActorType":"user"})", divLead), QString());
    EXPECT_EQ(ids(R"({"configuredActorType":"approval_level_title"})", 0), QString());

    // The chain of this walk tests no status: an inactive department on the way still leads further up.
    seed.exec(QStringLiteral("UPDATE org_department SET status=1 WHERE dept_code='DIV'"));
    // topLead can be reached only by going from TEAM through the now inactive DIV, so a walk that
    // stopped at inactive departments would return nothing.
    EXPECT_EQ(ids(R"({"configuredActorType":"approval_level_title"})", topLead), QStringLiteral("dept_TOP"));
    // A loop in a damaged tree ends the walk.
    seed.exec(QStringLiteral("UPDATE org_department SET parent_dept_code='TEAM' WHERE dept_code='TOP'"));
    assertSeeded();
    // TOP now points back to TEAM. The walk must end, and TOP must appear once and not again for
    // another round.
    EXPECT_EQ(ids(R"({"configuredActorType":"approval_level_title"})", topLead), QStringLiteral("dept_TOP"));
    QSqlQuery q(db());
    ASSERT_TRUE(q.exec(QStringLiteral("ALTER TABLE org_department RENAME TO departments_gone")));
    // The function returns nothing but a list, so a failed lookup looks the same to the caller as
    // standing for no department.
    EXPECT_EQ(ids(R"({"configuredActorType":"approval_level_title"})", topLead), QString());
    ASSERT_TRUE(q.exec(QStringLiteral("ALTER TABLE departments_gone RENAME TO org_department")));
}

// Checks the countersign place for two chains where "just below the top" is not obvious. In both,
// the second level stands for the first-level department, so the node must come third. If the
// department were not recognised, the fallback would put it second, at 2000.
TEST_F(ApprovalWorkflowTest, FirstLevelDepartmentOfShortAndLoopingChains)
{
    // A one-department chain: that department is the first level.
    seed.exec(QStringLiteral("UPDATE user_org_profile SET department_id='dept_TOP' WHERE user_id=?"), {requester});
    assertSeeded();
    // The second level is a resolved user who still carries the configured type department_leader.
    // topLead leads TOP, which is now the requester's own department, so this level stands for
    // TOP.
    const QJsonArray levels{QJsonObject{{"actorType", "role"}, {"actorRef", "admin"}},
                            QJsonObject{{"actorType", "user"},
                                        {"actorRef", "toplead"},
                                        {"actorUserId", QString::number(topLead)},
                                        {"configuredActorType", "department_leader"}}};
    const QJsonObject payload = countersignOn({QStringLiteral("dept_CS3")});
    Outcome o = instantiate(levels, payload);
    ASSERT_TRUE(o.ok) << o.err.toStdString();
    // TOP is matched by level 2, so the countersign node lands at 3000 behind both levels.
    EXPECT_EQ(nodes(), (QStringList{"1000|standard|workflow|pending|1", "2000|standard|workflow|waiting|1",
                                    "3000|countersign|submission_collaboration|waiting|1"}));

    // A loop TEAM -> DIV -> TOP -> TEAM: the walk stops where it would repeat; the chain is TEAM, DIV, TOP.
    seed.exec(QStringLiteral("DELETE FROM approval_request"));
    // R1 is used again below. Nodes left from the first run would appear in nodes() next to the
    // new ones and spoil the comparison.
    seed.exec(QStringLiteral("DELETE FROM approval_node"));
    seed.exec(QStringLiteral("DELETE FROM approval_step"));
    seed.exec(QStringLiteral("DELETE FROM approval_node_department"));
    seed.exec(QStringLiteral("UPDATE user_org_profile SET department_id='dept_TEAM' WHERE user_id=?"), {requester});
    seed.exec(QStringLiteral("UPDATE org_department SET parent_dept_code='TEAM' WHERE dept_code='TOP'"));
    assertSeeded();
    // The chain is cut to TEAM, DIV, TOP, so its last but one entry is DIV. The level names that
    // department itself through representedDepartmentId, which is what the placement has to match.
    const QJsonArray chainLevels{QJsonObject{{"actorType", "role"}, {"actorRef", "admin"}},
                                 QJsonObject{{"actorType", "user"},
                                             {"actorRef", "divlead"},
                                             {"actorUserId", QString::number(divLead)},
                                             {"configuredActorType", "approval_level_title"},
                                             {"representedDepartmentId", "dept_DIV"}}};
    o = instantiate(chainLevels, payload);
    ASSERT_TRUE(o.ok) << o.err.toStdString();
    // The same result as for the short chain. It also shows that instantiation comes to an end on
    // a looping tree.
    EXPECT_EQ(nodes(), (QStringList{"1000|standard|workflow|pending|1", "2000|standard|workflow|waiting|1",
                                    "3000|countersign|submission_collaboration|waiting|1"}));
}

}  // namespace

}  // namespace approval_workflow_test
