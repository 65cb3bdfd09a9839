// Policy resolution: the scenario key of a request, which stored row wins (scenario, inherited, defaults, legacy,
// built-in), the mandatory system levels, the send-task collaboration check, and the query plans of the policy
// lookups.
#include "approval_fixture.h"

#include "approval/vyrn_approval_sql.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSqlQuery>

#include <vector>

namespace {

using zulvas_test::ApprovalDbTest;
using zulvas_test::jsonArray;
using zulvas_test::jsonObject;

// ---- Scenario keys -------------------------------------------------------------------------------------------

struct KeyCase {
    // The approval type and the payload, as JSON text, go in; key is the exact scenario expected
    // back.
    const char* type;
    const char* payload;
    const char* key;
};

class ApprovalScenarioKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(ApprovalScenarioKeys, FollowTheTypeThenThePayload)
{
    const KeyCase c = GetParam();
    EXPECT_EQ(approvalScenarioKey(QString::fromUtf8(c.type), jsonObject(c.payload)), QString::fromUtf8(c.key));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ApprovalScenarioKeys,
    ::testing::Values(
        KeyCase{"task.send", "{}", "send.local_directory"},
        KeyCase{"task.send", R"({"dstType":"xferUser"})", "send.cross_node"},
        KeyCase{"task.send", R"({"dst_type":"xferUser"})", "send.cross_node"},
        KeyCase{"task.send", R"({"dstType":"XferUser"})", "send.local_directory"},
        KeyCase{"task.send", R"({"dstType":"","dst_type":"xferUser"})", "send.local_directory"},
        KeyCase{"task.send", R"({"approvalScenario":"send.object_storage","dstType":"xferUser"})",
                "send.object_storage"},
        KeyCase{"task.send", R"({"approval_scenario":" send.cross_node.overseas "})", "send.cross_node.overseas"},
        // A present blank camel-case member wins over its snake-case fallback.
        KeyCase{"task.send", R"({"approvalScenario":"","approval_scenario":"send.object_storage"})",
                "send.local_directory"},
        KeyCase{"task.send", R"({"approvalScenario":"custom.flow"})", "custom.flow"},
        KeyCase{"file.extract", R"({"approvalScenario":"send.cross_node"})", "file.extract"},
        KeyCase{"group.create", R"({"approvalScenario":"x"})", "group.create"},
        KeyCase{"group.member.add", "{}", "group.member.add"},
        KeyCase{"file.outbound_policy", R"({"approval_scenario":"x"})", "file.outbound_policy"},
        KeyCase{"account.user", R"({"approvalScenario":"x"})", "account.user"},
        KeyCase{"custom.type", "{}", "custom.type"},
        KeyCase{"custom.type", R"({"approvalScenario":"send.cross_node","dstType":"xferUser"})", "send.cross_node"},
        KeyCase{"Task.Send", R"({"dstType":"xferUser"})", "Task.Send"}));

// ---- Which policy wins ---------------------------------------------------------------------------------------

struct Row {
    const char* scope;  // "enterprise", "system" or "legacy" (the older table, keyed by approval type)
    // For the two workflow scopes this is a scenario key, or "default" for the row that serves
    // scenarios without a usable row of their own.
    const char* key;
    const char* levels;
    // A disabled row counts as absent: with group.create disabled, resolution moves on to the
    // enterprise default row.
    int enabled = 1;
    // Matters for system scenario rows. Without the flag such a row neither adds levels to an
    // enterprise policy nor serves as a fallback when no other row exists.
    int mandatory = 0;
    const char* policyId = "";
    // addRows does not pass this on for a legacy row, so the {"legacy":1} that the legacy cases
    // expect does not come from here.
    const char* options = "{}";
};

// One resolution from start to end: the rows to store, the request to resolve and the fields that
// must come out. An empty row list tests the built-in levels.
struct ResolutionCase {
    // Becomes the suffix of the gtest test name, so it must be unique within the table and hold
    // nothing but letters, digits and underscores.
    const char* name;
    std::vector<Row> rows;
    // The legacy table is searched by this type, not by the scenario. With legacy rows for
    // "task.send" and "custom.flow", a task.send request whose scenario is custom.flow takes P-L
    // from the first row and not P-W from the second.
    const char* type;
    // Approvers named here replace the levels of a legacy policy: from [" "," alice "] the blank
    // is dropped, the other is trimmed, and the source turns into "legacy_payload" while the
    // policy id stays P-L. The same member beside an enterprise row changes nothing.
    const char* payload;
    // Names the winning source and, after a plus sign, whether mandatory system levels applied.
    // The "_inherited" ending marks levels that send.object_storage took from the mandatory
    // send.cross_node row, which happens when its own system row is absent or not mandatory.
    // Nothing is inherited in the other direction.
    const char* source;
    const char* refs;  // the resolved entries' "actorRef", comma-joined ("?" for an open candidate)
    // The id and options can come from a different place than the levels. A group.create row with
    // "[]" as its levels still gives P-G and its options, while the levels are the built-in ones.
    // Levels that are not readable JSON count as none, and unreadable options become {}.
    const char* policyId;
    const char* options;
};

std::string caseName(const ::testing::TestParamInfo<ResolutionCase>& info)
{
    return info.param.name;
}

// The references tell the rows apart in the expected text: E1 to E3 are used in enterprise rows,
// M1 and M2 in system rows. "E1,E2,M1" thus shows where each level came from.
const char kRoleE[] = R"([{"actorType":"role","actorRef":"E1"}])";
const char kRoleE12[] = R"([{"actorType":"role","actorRef":"E1"},{"actorType":"role","actorRef":"E2"}])";
const char kRoleE123[] =
    R"([{"actorType":"role","actorRef":"E1"},{"actorType":"role","actorRef":"E2"},{"actorType":"role","actorRef":"E3"}])";
const char kRoleM12[] = R"([{"actorType":"role","actorRef":"M1"},{"actorType":"role","actorRef":"M2"}])";

// WithParamInterface adds the parameter to a fixture that already is a gtest Test. TestWithParam
// would bring in a second Test base and make the class ambiguous.
class ApprovalPolicyResolution : public ApprovalDbTest, public ::testing::WithParamInterface<ResolutionCase> {
protected:
    void SetUp() override
    {
        // The base set-up has to run first, since person() writes to the database it prepares.
        ApprovalDbTest::SetUp();
        requester = person(QStringLiteral("req"));
        // alice is given the auditor role so that the payload case can name her as an approver.
        alice = person(QStringLiteral("alice"), QStringLiteral("Alice"), true);
        assertSeeded();
    }
    void addRows(const std::vector<Row>& rows)
    {
        for (const Row& r : rows) {
            // Compared as std::string, because == on two char pointers would compare addresses and
            // not text.
            if (std::string(r.scope) == "legacy")
                legacyPolicyRow(QString::fromUtf8(r.key), QString::fromUtf8(r.levels), QString::fromUtf8(r.policyId),
                                r.enabled);
            else
                policyRow(QString::fromUtf8(r.scope), QString::fromUtf8(r.key), QString::fromUtf8(r.levels),
                          r.enabled, r.mandatory, QString::fromUtf8(r.policyId), QString::fromUtf8(r.options));
        }
        assertSeeded();
    }
    // Joins the references in level order, so comparing the result checks the sequence as well as
    // the members. toString() gives an empty string for a missing actorRef, which becomes "?".
    static QString refs(const QJsonArray& entries)
    {
        QStringList out;
        for (const QJsonValue& v : entries) {
            const QString ref = v.toObject().value(QStringLiteral("actorRef")).toString();
            out << (ref.isEmpty() ? QStringLiteral("?") : ref);
        }
        return out.join(QLatin1Char(','));
    }
    qint64 requester = 0, alice = 0;
};

TEST_P(ApprovalPolicyResolution, PicksTheWinningRowAndItsLevels)
{
    const ResolutionCase& c = GetParam();
    addRows(c.rows);
    ResolvedApprovalPolicy r;
    QString err;
    int status = 0;
    // The final true selects the lenient mode, in which levels the requester still has to fill
    // stay open and show up as "?". In strict mode the same built-in levels fail with
    // missing_approver, as the group.create test further down shows.
    ASSERT_TRUE(service().resolveApprovalPolicy(db(), QStringLiteral("C1"), tenant, requester,
                                                QString::fromUtf8(c.type), jsonObject(c.payload), &r, &err, &status,
                                                true))
        << err.toStdString();
    EXPECT_EQ(r.policySource, QString::fromUtf8(c.source));
    EXPECT_EQ(refs(r.levels), QString::fromUtf8(c.refs));
    EXPECT_EQ(r.policyId, QString::fromUtf8(c.policyId));
    EXPECT_EQ(r.options, jsonObject(c.options));
    // The snapshot must repeat the resolved fields exactly. QJsonObject equality ignores the order
    // of members but fails on a missing or additional one, so a new snapshot member has to be
    // added here too.
    EXPECT_EQ(r.snapshot, (QJsonObject{{"approvalScenario", r.scenarioKey},
                                       {"approvalType", QString::fromUtf8(c.type)},
                                       {"policySource", r.policySource},
                                       {"policyId", r.policyId},
                                       {"levels", r.levels},
                                       {"options", r.options}}));
}

// Mandatory levels are appended after the policy's own until there are three: E1,E2 with M1,M2
// gives E1,E2,M1, and the rest is dropped. A policy that already has E1,E2,E3 gains no level, yet
// its source still ends in "+system_mandatory". The mandatory levels also follow built-in ones:
// one open level with M1,M2 gives "?,M1,M2".
INSTANTIATE_TEST_SUITE_P(
    Sources, ApprovalPolicyResolution,
    ::testing::Values(
        ResolutionCase{"NoRowsCrossNode", {}, "task.send", R"({"dstType":"xferUser"})", "built_in", "?,?", "", "{}"},
        ResolutionCase{"NoRowsLocalDirectory", {}, "task.send", "{}", "built_in", "?", "", "{}"},
        ResolutionCase{"EnterpriseScenario",
                       {{"enterprise", "send.cross_node", kRoleE, 1, 0, "P-X", R"({"note":"x"})"},
                        {"enterprise", "default", R"([{"actorType":"role","actorRef":"D"}])"}},
                       "task.send", R"({"dstType":"xferUser"})", "enterprise_scenario", "E1", "P-X",
                       R"({"note":"x"})"},
        ResolutionCase{"InheritedFromCrossNode",
                       {{"enterprise", "send.cross_node", kRoleE12, 1, 0, "P-X", R"({"o":2})"}},
                       "task.send", R"({"approvalScenario":"send.object_storage"})",
                       "enterprise_inherited_scenario", "E1,E2", "P-X", R"({"o":2})"},
        ResolutionCase{"DisabledScenarioRowFallsToEnterpriseDefault",
                       {{"enterprise", "group.create", kRoleE, 0},
                        {"enterprise", "default", R"([{"actorType":"role","actorRef":"D"}])", 1, 0, "P-D"}},
                       "group.create", "{}", "enterprise_default", "D", "P-D", "{}"},
        ResolutionCase{"SystemDefaultOnly",
                       {{"system", "default", R"([{"actorType":"role","actorRef":"S"}])", 1, 0, "P-S"}},
                       "group.create", "{}", "system_default", "S", "P-S", "{}"},
        ResolutionCase{"LegacyRowOfTheApprovalType",
                       {{"legacy", "task.send", R"([{"actorType":"role","actorRef":"L"}])", 1, 0, "P-L"},
                        {"legacy", "custom.flow", R"([{"actorType":"role","actorRef":"WRONG"}])", 1, 0, "P-W"}},
                       "task.send", R"({"approvalScenario":"custom.flow"})", "legacy_approval_policy", "L", "P-L",
                       R"({"legacy":1})"},
        ResolutionCase{"LegacyWithPayloadApprovers",
                       {{"legacy", "task.send", R"([{"actorType":"role","actorRef":"L"}])", 1, 0, "P-L"}},
                       "task.send", R"({"approvalScenario":"custom.flow","approverUsernames":[" "," alice "]})",
                       "legacy_payload", "alice", "P-L", R"({"legacy":1})"},
        ResolutionCase{"LegacyIsClosedToWorkflowScenarios",
                       {{"legacy", "task.send", R"([{"actorType":"role","actorRef":"L"}])", 1, 0, "P-L"}},
                       "task.send", "{}", "built_in", "?", "", "{}"},
        ResolutionCase{"DisabledLegacyRowIsSkipped",
                       {{"legacy", "task.send", R"([{"actorType":"role","actorRef":"L"}])", 0, 0, "P-L"}},
                       "task.send", R"({"approvalScenario":"custom.flow"})", "built_in", "?", "", "{}"},
        ResolutionCase{"RowWithoutLevelsKeepsItsIdAndOptions",
                       {{"enterprise", "group.create", "[]", 1, 0, "P-G", R"({"k":true})"}},
                       "group.create", "{}", "built_in", "?", "P-G", R"({"k":true})"},
        ResolutionCase{"UnreadableLevelsCountAsNone",
                       {{"enterprise", "file.extract", "not json", 1, 0, "P-F", "also not json"}},
                       "file.extract", "{}", "built_in", "?,?,?", "P-F", "{}"},
        ResolutionCase{"PayloadApproversIgnoredOutsideLegacy",
                       {{"enterprise", "group.create", kRoleE, 1, 0, "P-G"}},
                       "group.create", R"({"approverUsernames":["alice"]})", "enterprise_scenario", "E1", "P-G", "{}"},
        // Mandatory system levels.
        ResolutionCase{"MandatoryFillsUpToThree",
                       {{"enterprise", "group.create", kRoleE12, 1, 0, "P-G"},
                        {"system", "group.create", kRoleM12, 1, 1}},
                       "group.create", "{}", "enterprise_scenario+system_mandatory", "E1,E2,M1", "P-G", "{}"},
        ResolutionCase{"MandatoryOnAFullPolicyAddsNone",
                       {{"enterprise", "group.create", kRoleE123, 1, 0, "P-G"},
                        {"system", "group.create", kRoleM12, 1, 1}},
                       "group.create", "{}", "enterprise_scenario+system_mandatory", "E1,E2,E3", "P-G", "{}"},
        ResolutionCase{"SystemScenarioRowWithoutMandatoryHasNoEffect",
                       {{"enterprise", "group.create", kRoleE, 1, 0, "P-G"},
                        {"system", "group.create", kRoleM12, 1, 0}},
                       "group.create", "{}", "enterprise_scenario", "E1", "P-G", "{}"},
        ResolutionCase{"SystemScenarioRowIsNoFallback",
                       {{"system", "group.create", kRoleM12, 1, 0}},
                       "group.create", "{}", "built_in", "?", "", "{}"},
        ResolutionCase{"DisabledMandatoryRowHasNoEffect",
                       {{"enterprise", "group.create", kRoleE, 1, 0, "P-G"},
                        {"system", "group.create", kRoleM12, 0, 1}},
                       "group.create", "{}", "enterprise_scenario", "E1", "P-G", "{}"},
        ResolutionCase{"MandatoryAfterBuiltIn",
                       {{"system", "send.local_directory", kRoleM12, 1, 1}},
                       "task.send", "{}", "built_in+system_mandatory", "?,M1,M2", "", "{}"},
        ResolutionCase{"ObjectStorageInheritsMandatoryCrossNode",
                       {{"enterprise", "send.object_storage", kRoleE, 1, 0, "P-O"},
                        {"system", "send.cross_node", kRoleM12, 1, 1}},
                       "task.send", R"({"approvalScenario":"send.object_storage"})",
                       "enterprise_scenario+system_mandatory_inherited", "E1,M1,M2", "P-O", "{}"},
        ResolutionCase{"ObjectStorageInheritsOverANonMandatoryOwnRow",
                       {{"enterprise", "send.object_storage", kRoleE, 1, 0, "P-O"},
                        {"system", "send.object_storage", R"([{"actorType":"role","actorRef":"OWN"}])", 1, 0},
                        {"system", "send.cross_node", kRoleM12, 1, 1}},
                       "task.send", R"({"approvalScenario":"send.object_storage"})",
                       "enterprise_scenario+system_mandatory_inherited", "E1,M1,M2", "P-O", "{}"},
        ResolutionCase{"ObjectStorageOwnMandatoryRowWins",
                       {{"enterprise", "send.object_storage", kRoleE, 1, 0, "P-O"},
                        {"system", "send.object_storage", R"([{"actorType":"role","actorRef":"OWN"}])", 1, 1},
                        {"system", "send.cross_node", kRoleM12, 1, 1}},
                       "task.send", R"({"approvalScenario":"send.object_storage"})",
                       "enterprise_scenario+system_mandatory", "E1,OWN", "P-O", "{}"},
        ResolutionCase{"CrossNodeDoesNotInheritAnything",
                       {{"enterprise", "send.cross_node", kRoleE, 1, 0, "P-X"},
                        {"system", "send.object_storage", kRoleM12, 1, 1}},
                       "task.send", R"({"dstType":"xferUser"})", "enterprise_scenario", "E1", "P-X", "{}"}),
    caseName);

class ApprovalPolicyResolutionTest : public ApprovalDbTest {
protected:
    void SetUp() override
    {
        ApprovalDbTest::SetUp();
        requester = person(QStringLiteral("req"));
        alice = person(QStringLiteral("alice"), QStringLiteral("Alice"), true);
        // alice leads this department, which the collaboration cases name as "dept_OPS" for
        // countersigning.
        department(QStringLiteral("OPS"), QStringLiteral("Operations"), QString(), alice);
        assertSeeded();
    }
    struct Outcome {
        bool ok = false;
        QString err;
        int status = 0;
    };
    // The lenient flag is a parameter here because the tests need both modes: strict to see an
    // unfilled level refused, lenient to get past it to the lookups.
    Outcome resolve(const QString& type, const QJsonObject& payload, bool lenient, ResolvedApprovalPolicy* out)
    {
        Outcome o;
        o.ok = service().resolveApprovalPolicy(db(), QStringLiteral("C1"), tenant, requester, type, payload, out,
                                               &o.err, &o.status, lenient);
        return o;
    }
    // There is no lenient flag on this check. It resolves the policy strictly, so a payload must
    // name an approver for the open level or the call ends in missing_approver.
    Outcome collaboration(const QJsonObject& payload)
    {
        Outcome o;
        o.ok = service().validateTaskSendCollaboration(QStringLiteral("C1"), tenant, requester, payload, &o.err,
                                                       &o.status);
        return o;
    }
    qint64 requester = 0, alice = 0;
};

TEST_F(ApprovalPolicyResolutionTest, FailuresLeaveTheOutputAndPassTheirCodes)
{
    ResolvedApprovalPolicy r;
    // The marker shows that a failed resolution does not write to its output.
    r.policySource = QStringLiteral("untouched");
    // Strict mode: a built-in candidate level nobody filled.
    Outcome o = resolve(QStringLiteral("group.create"), {}, false, &r);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.err, QStringLiteral("missing_approver:approverUsernames must name one approver for each level the requester chooses, each an active user holding the auditor role"));
    EXPECT_EQ(o.status, 400);
    EXPECT_EQ(r.policySource, QStringLiteral("untouched"));
    // The same level filled by the submitter's candidate.
    o = resolve(QStringLiteral("group.create"), jsonObject(R"({"approverUsername":"alice"})"), false, &r);
    ASSERT_TRUE(o.ok) << o.err.toStdString();
    // The single approverUsername fills the one open level, and the level then carries alice's id
    // as text.
    EXPECT_EQ(r.levels.at(0).toObject().value("actorUserId").toString(), QString::number(alice));

    QSqlQuery q(db());
    // Without its table the workflow lookup fails at the database. That must surface as a 500 and
    // not pass for "no policy", which would quietly fall back to the built-in levels.
    ASSERT_TRUE(q.exec(QStringLiteral("ALTER TABLE approval_workflow_policy RENAME TO policy_gone")));
    // Set again because the successful call above has overwritten the marker.
    r.policySource = QStringLiteral("untouched");
    o = resolve(QStringLiteral("group.create"), {}, true, &r);
    EXPECT_FALSE(o.ok);
    EXPECT_TRUE(o.err.startsWith(QStringLiteral("approval_workflow_policy_query_failed:"))) << o.err.toStdString();
    EXPECT_EQ(o.status, 500);
    EXPECT_EQ(r.policySource, QStringLiteral("untouched"));
    // The workflow table must be back before the next step, or its own error would hide the one
    // from the legacy table.
    ASSERT_TRUE(q.exec(QStringLiteral("ALTER TABLE policy_gone RENAME TO approval_workflow_policy")));

    ASSERT_TRUE(q.exec(QStringLiteral("ALTER TABLE approval_policy RENAME TO legacy_gone")));
    // custom.type has no workflow row, so resolution goes on to the legacy table and meets the
    // error there.
    o = resolve(QStringLiteral("custom.type"), {}, true, &r);
    EXPECT_FALSE(o.ok);
    EXPECT_TRUE(o.err.startsWith(QStringLiteral("approval_policy_query_failed:"))) << o.err.toStdString();
    EXPECT_EQ(o.status, 500);
    // A workflow scenario never reads the legacy table.
    o = resolve(QStringLiteral("group.create"), {}, true, &r);
    EXPECT_TRUE(o.ok) << o.err.toStdString();
}

TEST_F(ApprovalPolicyResolutionTest, AnotherTenantsRowsAreNotRead)
{
    const qint64 other = seed.tenant(QStringLiteral("C2"));
    // If the lookup ignored the corp, this default row would serve C1's group.create request and
    // the source would be "enterprise_default".
    seed.exec(QStringLiteral("INSERT INTO approval_workflow_policy(corp_id, tenant_id, policy_id, scope_type, "
                             "scenario_key, levels_json, updated_at) VALUES('C2',?,'P-C2','enterprise','default',"
                             "'[{\"actorType\":\"role\",\"actorRef\":\"C2\"}]',1)"),
              {other});
    // A row of C1's corp carrying another tenant id is not C1's either.
    seed.exec(QStringLiteral("INSERT INTO approval_workflow_policy(corp_id, tenant_id, policy_id, scope_type, "
                             "scenario_key, levels_json, updated_at) VALUES('C1',?,'P-X','enterprise','group.create',"
                             "'[{\"actorType\":\"role\",\"actorRef\":\"X\"}]',1)"),
              {other});
    assertSeeded();
    ResolvedApprovalPolicy r;
    const Outcome o = resolve(QStringLiteral("group.create"), {}, true, &r);
    ASSERT_TRUE(o.ok) << o.err.toStdString();
    // The built-in source with an empty id shows that neither row was read. A leak would have
    // brought in P-C2 or P-X.
    EXPECT_EQ(r.policySource, QStringLiteral("built_in"));
    EXPECT_EQ(r.policyId, QString());
}

// One payload for the collaboration check. The err and status members are compared when ok is
// false, so the succeeding rows just fill them with "" and 0.
struct CollaborationCase {
    const char* name;
    const char* payload;
    bool ok;
    const char* err;
    int status;
};

// Derives from the resolution fixture to reuse its people, the OPS department and the
// collaboration() helper.
class ApprovalTaskSendCollaboration : public ApprovalPolicyResolutionTest,
                                      public ::testing::WithParamInterface<CollaborationCase> {};

TEST_P(ApprovalTaskSendCollaboration, ResolvesThenChecksTheMembers)
{
    const CollaborationCase& c = GetParam();
    const Outcome o = collaboration(jsonObject(c.payload));
    EXPECT_EQ(o.ok, c.ok) << o.err.toStdString();
    if (!c.ok) {
        EXPECT_EQ(o.err, QString::fromUtf8(c.err));
        EXPECT_EQ(o.status, c.status);
    }
}

// A second name function is needed because gtest passes it the parameter type of its own suite.
// The same limits on names apply.
std::string collaborationName(const ::testing::TestParamInfo<CollaborationCase>& info)
{
    return info.param.name;
}

// A payload without a scenario resolves to send.local_directory, which is inside the nine of the
// case names; custom.flow is outside. Outside, a collaboration object is accepted as long as its
// lists are absent, empty or null, and one real member is enough for a refusal. The policy is
// resolved before the members count, so a missing approver is reported even with a valid
// department. A plain string in place of the department list gives bad_countersign_departments.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApprovalTaskSendCollaboration,
    ::testing::Values(
        CollaborationCase{"NoMembersInsideTheNine", R"({"approverUsername":"alice"})", true, "", 0},
        CollaborationCase{"NoMembersOutsideTheNine",
                          R"({"approvalScenario":"custom.flow","approverUsername":"alice","collaboration":{}})", true,
                          "", 0},
        CollaborationCase{"EmptyListsOutsideTheNine",
                          R"({"approvalScenario":"custom.flow","approverUsername":"alice",
                              "collaboration":{"countersignDepartmentIds":[],"ccUserIds":null}})",
                          true, "", 0},
        CollaborationCase{"CountersignInsideTheNine",
                          R"({"approverUsername":"alice","collaboration":{"countersignDepartmentIds":["dept_OPS"]}})",
                          true, "", 0},
        CollaborationCase{"CountersignOutsideTheNine",
                          R"({"approvalScenario":"custom.flow","approverUsername":"alice",
                              "collaboration":{"countersignDepartmentIds":["dept_OPS"]}})",
                          false, "approval_collaboration_not_supported", 400},
        CollaborationCase{"CarbonCopyOutsideTheNine",
                          R"({"approvalScenario":"custom.flow","approverUsername":"alice",
                              "collaboration":{"ccUserIds":["alice"]}})",
                          false, "approval_collaboration_not_supported", 400},
        CollaborationCase{"ResolutionFailurePassesThrough",
                          R"({"collaboration":{"countersignDepartmentIds":["dept_OPS"]}})", false,
                          "missing_approver:approverUsernames must name one approver for each level the requester chooses, each an active user holding the auditor role", 400},
        CollaborationCase{"CollaborationFailurePassesThrough",
                          R"({"approverUsername":"alice","collaboration":{"countersignDepartmentIds":"dept_OPS"}})",
                          false, "bad_countersign_departments", 400}),
    collaborationName);

// The usual resolution reads two rows through a key of the policy table; no policy lookup reads the table whole.
TEST_F(ApprovalPolicyResolutionTest, PolicyLookupsSearchTheLookupIndex)
{
    // Fills the table with 50 scenarios in each of the two scopes, so that ANALYZE has rows to
    // measure and the planner does not decide on an almost empty table.
    for (int i = 0; i < 50; ++i) {
        policyRow(QStringLiteral("enterprise"), QStringLiteral("k%1").arg(i), QStringLiteral("[]"));
        policyRow(QStringLiteral("system"), QStringLiteral("k%1").arg(i), QStringLiteral("[]"));
    }
    assertSeeded();
    QSqlQuery q(db());
    ASSERT_TRUE(q.exec(QStringLiteral("ANALYZE")));
    for (const QString& sql : {approval_sql::enterprisePolicySql, approval_sql::systemPolicySql}) {
        SCOPED_TRACE(sql.toStdString());
        ASSERT_TRUE(q.prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + sql));
        // Each placeholder gets a value because Qt's SQLite driver refuses to execute a statement
        // with a different number of bound values. Counting question marks works as long as the
        // SQL holds none inside a literal.
        const int params = int(sql.count(QLatin1Char('?')));
        // The value itself is irrelevant: EXPLAIN QUERY PLAN describes the access path and does
        // not look up a policy.
        for (int i = 0; i < params; ++i)
            q.addBindValue(QStringLiteral("x"));
        ASSERT_TRUE(q.exec());
        QStringList plan;
        while (q.next())
            plan << q.value(3).toString();
        // The steps are joined by line breaks and matched from start to end without the multiline
        // option, so the whole plan must be a single SEARCH step. A second step of any kind fails
        // the match.
        const QString text = plan.join(QLatin1Char('\n'));
        // Either key on (corp, scope, scenario) makes it a point lookup: the unique one, which SQLite prefers since
        // it promises one row at most, or the lookup index that adds the enabled flag.
        EXPECT_TRUE(QRegularExpression(QStringLiteral(
                        "^SEARCH approval_workflow_policy USING INDEX (sqlite_autoindex_approval_workflow_policy_1|"
                        "idx_approval_workflow_policy_lookup) \\(corp_id=\\? AND scope_type=\\? AND "
                        "scenario_key=\\?( AND enabled=\\?)?\\)$"))
                        .match(text)
                        .hasMatch())
            << text.toStdString();
        // A SCAN would mean reading the whole table, and the TEMP B-TREE checked next would mean
        // sorting rows that a point lookup has no need to sort.
        EXPECT_FALSE(text.contains(QStringLiteral("SCAN"))) << text.toStdString();
        EXPECT_FALSE(text.contains(QStringLiteral("TEMP B-TREE"))) << text.toStdString();
    }
}

}  // namespace
