// The approval detail: who sees a request and which actions each caller gets, the JSON shape of steps, nodes and
// events, the display rules, masking, the send-task recipient view, candidates, files and outbound policies.

#include "approval/vyrn_approval_detail.h"
#include "approval_view_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace zulvas_test
{
namespace
{

// Seeds approval requests through the shared fixture, reads them back as different callers, and
// compares the returned JSON, status and error code with expected values. A test first inserts
// people, requests, nodes and steps, confirms the inserts with assertSeeded, and then reads; some
// add more rows later and read again. Most reads go through the detail helper with a request id,
// while one test hands a whole request body to the route method and the last one calls the
// formatting helpers with no database. Comparisons are type-strict, so an id returned as a number
// fails against the expected string. The action lists are compared in order.
QStringList strings(const QJsonValue& v)
{
    QStringList out;
    // A missing or non-array value yields an empty array here, so an absent "actions" key compares
    // equal to an expected empty list. A non-string element would show up as an empty string.
    for (const QJsonValue& x : v.toArray())
        out.append(x.toString());
    return out;
}

// The order counts, because the lists are compared element by element. An administrator's "cancel"
// is expected after these six.
const QStringList kApproverActions{"approve", "reject", "countersign", "add_sign", "transfer", "cc"};

class ApprovalDetailTest : public ApprovalViewTest
{
  protected:
    QJsonObject detail(const AuthUser& who, const QString& id, QString* err = nullptr, int* status = nullptr,
                       bool raw = false)
    {
        // Corporation and tenant are fixed to the fixture's own, so a request of another tenant is
        // looked up from the wrong side on purpose. With raw set, the payload comes back without
        // masking.
        QString e;
        int s = 200;
        const QJsonObject d = service().approvalDetailJson(who, tenant, QStringLiteral("C1"), id, &e, &s, raw);
        // Both outputs are written on success too, so a variable reused between calls never keeps
        // the result of an earlier one.
        if (err)
            *err = e;
        if (status)
            *status = s;
        return d;
    }
};

// One pending request: a pending step of the tenant role "finance", a waiting user step, a decided step, a carbon
// copy; each caller sees it (or not) with its own actions.
TEST_F(ApprovalDetailTest, VisibilityAndActionsByCaller)
{
    const qint64 requester = person("req_user");
    const qint64 holder = person("fin");
    const qint64 waiting = person("later");
    const qint64 decider = person("old");
    const qint64 ccOnly = person("watcher");
    // The third argument makes this person an auditor. Being allowed to audit in the tenant must
    // not be enough to see a request the person has no part in.
    const qint64 other = person("stranger", QString(), true);
    const qint64 admin = person("boss", QString(), false, 0, QStringLiteral("admin"));
    const qint64 finance = seed.tenantRole(tenant, QStringLiteral("C1"), QStringLiteral("finance"));
    seed.assign(holder, finance);
    // The administrator also gets the role, so that one caller collects both the approver's
    // actions and the administrator's "cancel".
    seed.assign(admin, finance);
    request("R1", requester);
    const qint64 n1 = node("R1", 1000);
    const qint64 n2 = node("R1", 2000, QStringLiteral("waiting"));
    // The step names the role by its code and carries actor id 0, so a holder can only be matched
    // through the role assignment.
    step("R1", n1, "role", "finance", 0, "pending");
    step("R1", n2, "user", "later", waiting, "waiting", 0, 2000);
    // Node id 0 means the step belongs to no node. It exists to give this person a past decision
    // without touching the two real nodes.
    step("R1", 0, "user", "old", decider, "approved", decider, 1);
    cc("R1", ccOnly);
    assertSeeded();

    struct Case {
        const char* name;
        AuthUser who;
        int status;
        QStringList actions;
        bool ccReadOnly;
    };
    // Seeing a request and acting on it are separate here. The waiting actor, the past decider and
    // the copied person all get status 200 with no actions, and only the copied person is marked
    // read-only.
    const std::vector<Case> cases{
        {"admin who also holds the role", caller(admin, "admin"), 200, kApproverActions + QStringList{"cancel"}, false},
        {"requester", caller(requester), 200, {"cancel"}, false},
        {"holder of the pending role step", caller(holder), 200, kApproverActions, false},
        {"actor of a waiting step", caller(waiting), 200, {}, false},
        {"past decider", caller(decider), 200, {}, false},
        {"carbon copy only", caller(ccOnly), 200, {}, true},
        {"auditor of the tenant with no part", caller(other), 403, {}, false},
    };
    for (const Case& c : cases) {
        QString err;
        int status = 0;
        const QJsonObject d = detail(c.who, "R1", &err, &status);
        EXPECT_EQ(status, c.status) << c.name;
        // A refusal must carry no part of the request, so the object has to be empty. The
        // remaining checks make sense only for a caller who got in.
        if (c.status != 200) {
            EXPECT_EQ(err, QStringLiteral("permission_denied")) << c.name;
            EXPECT_TRUE(d.isEmpty()) << c.name;
            continue;
        }
        EXPECT_TRUE(err.isEmpty()) << c.name << ": " << err.toStdString();
        EXPECT_EQ(strings(d.value("actions")), c.actions) << c.name;
        EXPECT_EQ(d.value("ccReadOnly").toBool(), c.ccReadOnly) << c.name;
    }

    // A cc recipient who also decided a step is a participant, so not read-only.
    cc("R1", decider);
    // The table above already expects false for this person without a copy. Adding the copy must
    // not turn it into true.
    EXPECT_FALSE(detail(caller(decider), "R1").value("ccReadOnly").toBool());

    // Another tenant's request is not found, never refused, even for an administrator of this one.
    const qint64 otherTenant = seed.tenant(QStringLiteral("C2"));
    // The long argument list is only there to reach the last parameter, which puts the request in
    // the other tenant. Its requester is the same person as before.
    request("R2", requester, "demo.request", "pending", {}, 100, "demo", "T", "snapshot", otherTenant);
    QString err;
    int status = 0;
    EXPECT_TRUE(detail(caller(admin, "admin"), "R2", &err, &status).isEmpty());
    EXPECT_EQ(status, 404);
    EXPECT_EQ(err, QStringLiteral("not_found"));
}

TEST_F(ApprovalDetailTest, PausedAndDecidedRequestsOfferFewerActions)
{
    const qint64 requester = person("req_user");
    const qint64 approver = person("appr");
    const qint64 admin = person("boss", QString(), false, 0, QStringLiteral("admin"));
    struct Case {
        const char* status;
        // One expected list for each of the three callers, in the order in which the loop asks.
        QStringList admin, requester, approver;
    };
    // Pausing takes "cancel" from the requester and every decision from the approver, and leaves
    // the administrator with nothing but the resolution.
    const std::vector<Case> cases{
        {"paused", {"resolve_leader_change"}, {}, {}},
        {"approved", {}, {}, {}},
        {"canceled", {}, {}, {}},
    };
    for (const Case& c : cases) {
        // The id is built from the status, for example R_paused, so the cases can share one
        // database without meeting each other's rows.
        const QString id = QStringLiteral("R_") + c.status;
        request(id, requester, "demo.request", c.status);
        // The step stays pending in all three cases, so an empty list for the approver must come
        // from the status of the request and not from the step.
        step(id, node(id, 1000), "user", "appr", approver, "pending");
        assertSeeded();
        EXPECT_EQ(strings(detail(caller(admin, "admin"), id).value("actions")), c.admin) << c.status;
        EXPECT_EQ(strings(detail(caller(requester), id).value("actions")), c.requester) << c.status;
        EXPECT_EQ(strings(detail(caller(approver), id).value("actions")), c.approver) << c.status;
    }
}

TEST_F(ApprovalDetailTest, KeysTypesOrderingAndDisplayRules)
{
    const qint64 requester = person("req_user");
    const qint64 decider = person("dec");
    // The target id is null and the requester snapshot is marked as not retained. These two drive
    // the empty targetId and the fallback text expected below.
    request("R1", requester, "demo.request", "pending", {{"a", 1}}, 100, "demo", null(), "not_retained");
    // The later node is inserted first, so its id is the lower one. Sorting nodes by id instead of
    // by node order would fail the checks below.
    const qint64 n2 = node("R1", 2000, "waiting");
    const qint64 n1 = node("R1", 1000);
    // The three steps are inserted with levels 2000, 1000 and 1, so the expected order is exactly
    // the reverse of insertion order.
    const qint64 late = step("R1", n2, "user", "zed", 0, "waiting", 0, 2000);
    const qint64 decided = step("R1", n1, "user", "dec", decider, "approved", decider, 1000, 2);
    // The spaces around the title are deliberate: the raw reference must keep them, while the
    // display text must drop them.
    const qint64 loose = step("R1", 0, "approval_level_title", " Manager ", 0, "skipped", 0, 1);
    // The decider keeps a user name only; the transfer points at the later step.
    seed.exec("UPDATE approval_step SET decided_by_username_snapshot='dec_name', "
              "decided_by_organization_info_source='snapshot', transferred_to_step_id=? WHERE id=?",
              {late, decided});
    seed.exec("INSERT INTO approval_event(request_id, event_type, actor_user_id, actor_username_snapshot, "
              "actor_organization_info_source, comment, created_at) VALUES('R1','submitted',?,'ev_user','snapshot',"
              "'', 3)",
              {requester});
    // An event with no actor at all. Below it must read as actor id "0" with an empty display
    // text, not as a historical operator without a name.
    seed.exec("INSERT INTO approval_event(request_id, event_type, actor_user_id, created_at) "
              "VALUES('R1','expired',NULL,4)");
    // The row has no resolution time and belongs to the first node, so it must appear there with a
    // null resolvedAt.
    seed.exec("INSERT INTO approval_node_department(request_id, node_id, tenant_id, department_id, "
              "leader_user_id_snapshot, source, resolution_status, created_at) VALUES('R1',?,?,'dept_X',7,'workflow',"
              "'required',1)",
              {n1, tenant});
    assertSeeded();

    const QJsonObject d = detail(caller(requester), "R1");
    ASSERT_FALSE(d.isEmpty());
    // A null column comes out as an empty string here, whereas missing times come out as JSON
    // null.
    EXPECT_EQ(d.value("targetId"), QJsonValue(""));
    // Ids travel as strings. Numbers in JSON are read as doubles in many clients, which cannot
    // hold every 64-bit integer exactly.
    EXPECT_EQ(d.value("tenantId"), QJsonValue(QString::number(tenant)));
    EXPECT_EQ(d.value("requesterUserId"), QJsonValue(QString::number(requester)));
    EXPECT_EQ(d.value("requesterUsername"), QJsonValue("")) << "a snapshot not kept is not shown";
    // With no kept name to show, the text falls back to the account id behind the "historical
    // requester" prefix.
    EXPECT_EQ(d.value("requesterDisplayText"), QJsonValue(QStringLiteral("历史申请人：%1").arg(requester)));
    EXPECT_EQ(d.value("requesterOrganizationInfo").toObject().value("status"), QJsonValue("not_retained"));
    EXPECT_EQ(d.value("policySnapshot").toObject().value("policySource"), QJsonValue("built_in"));
    // In Qt a missing key reads as undefined, for which isNull is false. The check therefore also
    // proves that the key is present.
    EXPECT_TRUE(d.value("pausedAt").isNull());
    EXPECT_TRUE(d.value("workflowVersion").isDouble());

    const QJsonArray steps = d.value("steps").toArray();
    // The size is asserted before any indexing, because reading past the end of the array would
    // abort the whole test program.
    ASSERT_EQ(steps.size(), 3);
    // Ordered by level, then participant order, then id.
    EXPECT_EQ(steps[0].toObject().value("id"), QJsonValue(QString::number(loose)));
    EXPECT_EQ(steps[1].toObject().value("id"), QJsonValue(QString::number(decided)));
    EXPECT_EQ(steps[2].toObject().value("id"), QJsonValue(QString::number(late)));
    const QJsonObject s0 = steps[0].toObject();
    // Missing values have three spellings that clients must tell apart: nodeId and decidedBy give
    // "0", transferredToStepId gives an empty string, and decidedAt gives null.
    EXPECT_EQ(s0.value("nodeId"), QJsonValue("0"));
    EXPECT_EQ(s0.value("decidedBy"), QJsonValue("0"));
    EXPECT_EQ(s0.value("decidedByDisplayText"), QJsonValue(""));
    EXPECT_TRUE(s0.value("decidedAt").isNull());
    EXPECT_EQ(s0.value("actorTitle"), QJsonValue(" Manager ")) << "a title step shows its reference";
    EXPECT_EQ(s0.value("actorDisplayText"), QJsonValue("审批层级：Manager"));
    EXPECT_EQ(s0.value("transferredToStepId"), QJsonValue(""));
    const QJsonObject s1 = steps[1].toObject();
    EXPECT_EQ(s1.value("decidedBy"), QJsonValue(QString::number(decider)));
    // The UPDATE above kept only a user name for the decider, and that alone is enough for the
    // historical text.
    EXPECT_EQ(s1.value("decidedByDisplayText"), QJsonValue("历史审批人：dec_name"));
    EXPECT_EQ(s1.value("decidedAt"), QJsonValue(50));
    EXPECT_EQ(s1.value("transferredToStepId"), QJsonValue(QString::number(late)));
    EXPECT_EQ(s1.value("actorDisplayText"), QJsonValue("历史审批人：dec")) << "actor snapshot not kept";
    // An unset actor id is an empty string, unlike an unset decidedBy, which is "0".
    EXPECT_EQ(steps[2].toObject().value("actorUserId"), QJsonValue(""));

    const QJsonArray nodes = d.value("nodes").toArray();
    ASSERT_EQ(nodes.size(), 2);
    EXPECT_EQ(nodes[0].toObject().value("nodeOrder"), QJsonValue(1000));
    // Three steps exist but the two nodes hold one participant each. The step without a node
    // appears only in the flat step list.
    EXPECT_EQ(nodes[0].toObject().value("participants").toArray().size(), 1);
    EXPECT_EQ(nodes[0].toObject().value("participants").toArray().at(0).toObject().value("id"),
              QJsonValue(QString::number(decided)));
    const QJsonObject dept = nodes[0].toObject().value("departments").toArray().at(0).toObject();
    // The leader id comes out as a string as well, although it was inserted as the number 7.
    EXPECT_EQ(dept.value("leaderUserIdSnapshot"), QJsonValue("7"));
    EXPECT_TRUE(dept.value("resolvedAt").isNull());
    EXPECT_EQ(nodes[1].toObject().value("participants").toArray().size(), 1);

    const QJsonArray events = d.value("events").toArray();
    ASSERT_EQ(events.size(), 2);
    EXPECT_EQ(events[0].toObject().value("actorDisplayText"), QJsonValue("历史操作人：ev_user"));
    EXPECT_EQ(events[1].toObject().value("actorUserId"), QJsonValue("0"));
    EXPECT_EQ(events[1].toObject().value("actorDisplayText"), QJsonValue(""));

    // The requester rule shows a kept user name bare.
    seed.exec("UPDATE approval_request SET requester_organization_info_source='snapshot', "
              "requester_display_snapshot='' WHERE request_id='R1'");
    // The decider and the event actor keep the historical prefix when only a user name is left.
    // The requester's text does not.
    EXPECT_EQ(detail(caller(requester), "R1").value("requesterDisplayText"), QJsonValue("req_user"));
}

TEST_F(ApprovalDetailTest, RoleAndAdministratorLabelsAndCandidates)
{
    const qint64 requester = person("req_user");
    const qint64 admin = person("zadmin", "Zed", false, 0, QStringLiteral("admin"));
    // Created after zadmin but sorted before it by name, so the candidate check below fails if the
    // list follows ids.
    const qint64 admin2 = person("aadmin", QString(), false, 0, QStringLiteral("admin"));
    person("gone_admin", QString(), false, 1, QStringLiteral("admin"));
    const qint64 named = seed.tenantRole(tenant, QStringLiteral("C1"), QStringLiteral("finance"));
    // The name now differs from the code, so the label can only come from the role's name.
    seed.exec("UPDATE role SET name='Finance' WHERE id=?", {named});
    seed.tenantRole(tenant, QStringLiteral("C1"), QStringLiteral("frozen"), {}, 1);
    // 205 holders exceed the 200 candidates that are returned. The number is padded to three
    // digits, so text order equals counting order and h000 must be first.
    for (int i = 0; i < 205; ++i)
        seed.assign(person(QStringLiteral("h%1").arg(i, 3, 10, QLatin1Char('0'))), named);
    request("R1", requester);
    const qint64 n = node("R1", 1000);
    step("R1", n, "admin", "", 0, "pending");
    // The last argument is the participant order. It fixes the positions, so the indexes used
    // below match the order of these calls.
    step("R1", n, "role", "finance", 0, "pending", 0, 1000, 2);
    step("R1", n, "role", "frozen", 0, "waiting", 0, 1000, 3);
    // This step combines an unknown role with a decided status, so it serves both the generic
    // label and the missing candidate list.
    step("R1", n, "role", "missing", 0, "approved", 0, 1000, 4);
    step("R1", n, "user", "someone", 0, "waiting", 0, 1000, 5);
    assertSeeded();

    const QJsonArray steps = detail(caller(requester), "R1").value("steps").toArray();
    ASSERT_EQ(steps.size(), 5);
    EXPECT_EQ(steps[0].toObject().value("actorDisplayText"), QJsonValue("企业管理员"));
    EXPECT_EQ(steps[1].toObject().value("actorDisplayText"), QJsonValue("固定角色：Finance"));
    EXPECT_EQ(steps[2].toObject().value("actorDisplayText"), QJsonValue("固定角色审批")) << "disabled role";
    EXPECT_EQ(steps[3].toObject().value("actorDisplayText"), QJsonValue("固定角色审批")) << "unknown role";
    EXPECT_EQ(steps[4].toObject().value("actorDisplayText"), QJsonValue("历史审批人：someone"));

    const QJsonArray admins = steps[0].toObject().value("actorCandidates").toArray();
    // Two out of three: the account created with status 1 is left out. The 205 role holders are
    // not administrators and do not count here.
    ASSERT_EQ(admins.size(), 2) << "active administrators only";
    EXPECT_EQ(admins[0].toObject().value("actorUserId"), QJsonValue(QString::number(admin2)));
    EXPECT_EQ(admins[1].toObject().value("actorDisplayText"), QJsonValue("Zed (zadmin)"));
    EXPECT_EQ(admins[1].toObject().value("actorUserId"), QJsonValue(QString::number(admin)));
    const QJsonArray holders = steps[1].toObject().value("actorCandidates").toArray();
    // The list is cut at 200 without any error, so its length cannot be used as the number of
    // holders.
    EXPECT_EQ(holders.size(), 200);
    EXPECT_EQ(holders[0].toObject().value("actorUsername"), QJsonValue("h000"));
    // The key is left out entirely instead of holding an empty array, which is why contains is
    // used.
    EXPECT_FALSE(steps[2].toObject().contains("actorCandidates")) << "a disabled role has no holders";
    EXPECT_FALSE(steps[3].toObject().contains("actorCandidates")) << "decided steps list none";
    EXPECT_FALSE(steps[4].toObject().contains("actorCandidates")) << "user steps list none";
}

TEST_F(ApprovalDetailTest, SendTaskPayloadShowsTheNewestTaskRecipientsMasked)
{
    const qint64 requester = person("req_user");
    task("TK1");
    // Two task rows now share one id, and only the second gets recipients. Reading the older row
    // would give an empty list instead of three entries.
    const qint64 newest = task("TK1");
    recipient(newest, "TK1", "carol", "node-b", 1, "user", QVariant(), "Carol C");
    recipient(newest, "TK1", "", "node-b", 2, "email", "x@example.org");
    // Neither name nor address is given. The recipient must still count, and its empty text leaves
    // the separator at the end of the summary.
    recipient(newest, "TK1", "", "", 3, "user");
    // The stored recipients and summary are stale on purpose, so the test can tell whether they
    // were replaced by those of the task.
    const QJsonObject payload{{"password", "p"},
                              {"salt", 5},
                              {"nested", QJsonObject{{"password", "keep"}}},
                              {"recipients", QJsonArray{1}},
                              {"dstDisplayText", "old"}};
    request("R1", requester, "task.send", "pending", payload, 100, "task", "TK1");
    assertSeeded();

    const QJsonObject shown = detail(caller(requester), "R1").value("payload").toObject();
    EXPECT_EQ(shown.value("password"), QJsonValue("***"));
    // The value was the number 5. Masking replaces the whole value whatever its type, so a reader
    // cannot rely on the original type.
    EXPECT_EQ(shown.value("salt"), QJsonValue("***"));
    // Masking works on the top level of the payload only, so the same key inside a nested object
    // keeps its value.
    EXPECT_EQ(shown.value("nested").toObject().value("password"), QJsonValue("keep"));
    EXPECT_EQ(shown.value("recipients").toArray().size(), 3);
    EXPECT_EQ(shown.value("dstDisplayText"), QJsonValue("Carol C、x@example.org、"));

    const QJsonObject raw = detail(caller(requester), "R1", nullptr, nullptr, true).value("payload").toObject();
    // The raw flag returns the stored values with their own types, so the salt is a number again.
    EXPECT_EQ(raw.value("password"), QJsonValue("p"));
    EXPECT_EQ(raw.value("salt"), QJsonValue(5));

    // Without a task row the stored payload stands.
    request("R2", requester, "task.send", "pending", payload, 100, "task", "TK_GONE");
    EXPECT_EQ(detail(caller(requester), "R2").value("payload").toObject().value("dstDisplayText"), QJsonValue("old"));
}

TEST_F(ApprovalDetailTest, OriginalFilesAndOutboundPolicies)
{
    const qint64 requester = person("req_user");
    // P1 has no end of validity and P2 has one, and both belong to task TK1. The two rows separate
    // a lookup by policy from a lookup by task.
    seed.exec("INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, file_id, extract_count_limit, "
              "approval_status, created_at, updated_at) VALUES('C1',?,'P1','TK1','F1',3,'pending',1,1)",
              {tenant});
    seed.exec("INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, created_at, updated_at, "
              "valid_until) VALUES('C1',?,'P2','TK1',1,1,99)",
              {tenant});
    // The second file id is a number and there is only one name for two ids. Both irregularities
    // must survive without losing an entry.
    request("RX", requester, "file.extract", "pending",
            {{"fileIds", QJsonArray{"L1", 7}}, {"fileNames", QJsonArray{"a.txt"}}}, 100, "file_extract", "P1");
    request("RT", requester, "task.send", "pending", {{"files", QJsonArray{QJsonObject{{"fileId", "F1"}}, 3}}}, 100,
            "task", "TK1");
    // The payload names an existing policy, but this kind of request must not return one.
    request("RA", requester, "account.user", "pending", {{"policyId", "P1"}});
    assertSeeded();

    const QJsonObject x = detail(caller(requester), "RX");
    const QJsonArray files = x.value("originalFiles").toArray();
    ASSERT_EQ(files.size(), 2);
    EXPECT_EQ(files[0].toObject(), QJsonObject({{"fileId", "L1"}, {"name", "a.txt"}, {"sourceType", "library"}}));
    // The id 7 is not a string and becomes empty, and with no second name the name key is left out
    // instead of being blank.
    EXPECT_EQ(files[1].toObject(), QJsonObject({{"fileId", ""}, {"sourceType", "library"}}));
    const QJsonObject policy = x.value("outboundPolicy").toObject();
    EXPECT_EQ(policy.value("policyId"), QJsonValue("P1"));
    // Only P1 is returned although P2 shares its task, because an extraction request is matched
    // through its target, the policy id.
    ASSERT_EQ(policy.value("rows").toArray().size(), 1);
    const QJsonObject row = policy.value("rows").toArray().at(0).toObject();
    EXPECT_EQ(row.value("extractCountLimit"), QJsonValue(3));
    EXPECT_TRUE(row.value("validUntil").isNull());
    EXPECT_TRUE(row.value("revokedAt").isNull());

    const QJsonObject t = detail(caller(requester), "RT");
    // The bare 3 in the file list is not an object and is skipped. In the extraction case above,
    // the odd id kept its place.
    EXPECT_EQ(t.value("originalFiles").toArray(), QJsonArray({QJsonObject{{"fileId", "F1"}, {"sourceType", "task"}}}));
    // A task request is matched by task id, so both policies of TK1 are listed.
    EXPECT_EQ(t.value("outboundPolicy").toObject().value("rows").toArray().size(), 2);
    EXPECT_EQ(t.value("outboundPolicy").toObject().value("rows").toArray()[1].toObject().value("validUntil"),
              QJsonValue(99));
    // A missing key also reads as an empty object, so this accepts either form of "no policy".
    EXPECT_EQ(detail(caller(requester), "RA").value("outboundPolicy").toObject(), QJsonObject());
}

TEST_F(ApprovalDetailTest, TheReadRouteReadsEitherIdAndRefusesWithoutOne)
{
    const qint64 requester = person("req_user");
    request("42", requester);
    assertSeeded();
    struct Case {
        const char* body;
        int status;
        const char* err;
    };
    // A numeric id loses its fraction, so 42.9 finds request 42, and an empty requestId gives way
    // to id. The last case names another corporation and is refused with 403 before any "not
    // found".
    for (const Case& c : std::vector<Case>{{R"({"corpId":"C1","id":"42"})", 200, ""},
                                           {R"({"corpId":"C1","requestId":42.9})", 200, ""},
                                           {R"({"corpId":"C1","requestId":"","id":"42"})", 200, ""},
                                           {R"({"corpId":"C1"})", 400, "missing_request_id"},
                                           {R"({"corpId":"C1","requestId":"43"})", 404, "not_found"},
                                           {R"({"corpId":"C9","requestId":"42"})", 403, "forbidden"}}) {
        QString err;
        int status = 200;
        const QJsonObject d = service().approvalDetail(caller(requester), jsonObject(c.body), &err, &status);
        EXPECT_EQ(status, c.status) << c.body;
        // Qt treats a null and an empty string as equal, so the expected "" also matches an error
        // that was never set.
        EXPECT_EQ(err, QString::fromLatin1(c.err)) << c.body;
        if (c.status == 200) {
            EXPECT_EQ(d.value("requestId"), QJsonValue("42")) << c.body;
        }
    }
}

TEST(ApprovalDetailHelpers, RedactionRecipientSummaryAndOrganisationInfo)
{
    const QJsonObject masked = redactApprovalPayload(QJsonObject{{"passwd", 1},
                                                                 {"password", QJsonArray{}},
                                                                 {"confirmPassword", "x"},
                                                                 {"password_hash", "h"},
                                                                 {"salt", QJsonValue::Null},
                                                                 {"Password", "y"},
                                                                 {"n", QJsonObject{{"salt", "s"}}}});
    // The masked values include a number, an array and a null, so the key alone decides.
    for (const char* k : {"passwd", "password", "confirmPassword", "password_hash", "salt"})
        EXPECT_EQ(masked.value(k), QJsonValue("***")) << k;
    // Key names are matched with their case, so this one is not in the masked set.
    EXPECT_EQ(masked.value("Password"), QJsonValue("y"));
    EXPECT_EQ(masked.value("n").toObject().value("salt"), QJsonValue("s"));
    // Masking replaces existing keys and must not add any.
    EXPECT_FALSE(redactApprovalPayload(QJsonObject{{"a", 1}}).contains("password"));

    // The display text wins over the address, and the user name is used when both are blank. Each
    // is trimmed, and an entry with nothing at all still takes a place, hence the trailing
    // separator.
    EXPECT_EQ(approvalRecipientsDisplayText(QJsonArray{
                  QJsonObject{{"displayText", " D "}, {"dstAddress", "a"}},
                  QJsonObject{{"displayText", " "}, {"dstAddress", ""}, {"username", " u "}}, QJsonObject{}}),
              QStringLiteral("D、u、"));
    // A peer's user: the address first, the peer's name beside it, or the sender's marked as such.
    EXPECT_EQ(approvalRecipientsDisplayText(QJsonArray{
                  QJsonObject{{"displayText", "Dan B"}, {"dstAddress", "dan@node-b"},
                              {"displayTextSource", "peer_directory"}},
                  QJsonObject{{"displayText", "Legal archive"}, {"dstAddress", "kim@node-b"},
                              {"displayTextSource", "sender"}},
                  QJsonObject{{"displayText", "lee@node-b"}, {"dstAddress", "lee@node-b"},
                              {"displayTextSource", "peer_directory"}}}),
              QString::fromUtf8("dan@node-b（Dan B）、kim@node-b（Legal archive，发送人填写，未经对方节点确认）、"
                                "lee@node-b"));

    // All three parts are trimmed before use, so " snapshot " still counts as a kept snapshot.
    EXPECT_EQ(approvalOrganizationInfo(" d ", " t ", " snapshot "),
              QJsonObject({{"department", "d"}, {"title", "t"}, {"source", "snapshot"}, {"status", "available"}}));
    EXPECT_EQ(approvalOrganizationInfo("d", "", "Snapshot").value("status"), QJsonValue("not_retained"));
}

}  // namespace
}  // namespace zulvas_test
