// The dynamic actions of the action engine: added signers, carbon copies, transfer, countersign and the resolution
// of a request paused by a department-leader change.

#include "approval_action_fixture.h"

#include "org/vyrn_org_service.h"

using namespace zulvas_test;

namespace
{

// Runs the dynamic actions through the action engine and then checks the stored rows, the request
// state and the recorded action targets. The dyn helper completes a partial body with a fresh key
// and the version currently stored, so a test only writes the part it is about. An accepted action
// raises that version by one and a refused one leaves it alone, which is why states such as
// "pending:1" are compared after refusals. A derived fixture adds departments and a shared leader
// step; there a request must first be paused by changeLeaders before resolve can settle it.
class ApprovalDynamicTest : public ApprovalActionTest
{
  public:
    // A dynamic action of `user` on the request at its current version, under a fresh key.
    ActionOutcome dyn(qint64 user, const QString& id, const QString& action, const QJsonObject& extra,
                      const QString& role = QStringLiteral("user"))
    {
        // The body is a copy, and the inserts below overwrite keys of the same name, so a case
        // cannot bring its own version or key through extra.
        QJsonObject body = extra;
        body.insert("requestId", id);
        body.insert("action", action);
        // Keys run k1, k2 and so on. Without a new one for each call, a second identical action
        // could be taken for a repeat of the first.
        body.insert("idempotencyKey", QStringLiteral("k%1").arg(++keys));
        // The version is read from the row right before the call, so the tests need not follow it
        // through earlier actions.
        body.insert(
            "expectedWorkflowVersion",
            value(QStringLiteral("SELECT workflow_version FROM approval_request WHERE request_id=?"), {id}).toInt());
        return act(user, body, role);
    }
    // GoogleTest builds a new fixture object for each test, so the numbering restarts at k1 every
    // time.
    int keys = 0;
};

TEST_F(ApprovalDynamicTest, AddedSignersAndCarbonCopies)
{
    // Created without the auditor flag, so this active account can be refused only for lacking
    // that right.
    const qint64 plain = person(QStringLiteral("plain"), QStringLiteral("Plain"));
    person(QStringLiteral("off"), QStringLiteral("Off"), true, 1);
    // The name of one account is the id of another: the reference names two people.
    const qint64 numbered = person(QString::number(amy), QStringLiteral("Numbered"), true);
    Q_UNUSED(numbered);
    // Each inner list becomes one node, so amy decides first and cat waits in the second node. The
    // returned ids are in node order.
    const std::vector<qint64> nodes = flow(QStringLiteral("R"), {{amy}, {cat}});
    assertSeeded();

    struct Case {
        const char* action;
        QJsonObject extra;
        const char* err;
        int status;
    };
    // A list that is missing, empty, not an array or holds a duplicate gives 400. A disabled
    // account, an ambiguous reference or an existing participant gives 409, because there the
    // stored data stands in the way. The person who is not an auditor gets 400.
    const std::vector<Case> refusals = {
        {"add_sign", QJsonObject(), "approval_actor_unavailable", 400},
        {"add_sign", QJsonObject{{"userIds", QJsonArray()}}, "approval_actor_unavailable", 400},
        {"cc", QJsonObject{{"userIds", "bob"}}, "approval_actor_unavailable", 400},
        {"add_sign", QJsonObject{{"userIds", QJsonArray{"bob", "bob"}}}, "approval_actor_unavailable", 400},
        {"add_sign", QJsonObject{{"userIds", QJsonArray{"off"}}}, "approval_actor_unavailable", 409},
        {"add_sign", QJsonObject{{"userIds", QJsonArray{QString::number(amy)}}}, "approval_actor_unavailable", 409},
        {"cc", QJsonObject{{"userIds", QJsonArray{double(plain)}}}, "approval_actor_not_auditor", 400},
        // Already a participant of the node, whatever the later users of the list.
        {"add_sign", QJsonObject{{"userIds", QJsonArray{"bob", "amy"}}}, "approval_participant_exists", 409},
    };
    for (const Case& c : refusals) {
        const ActionOutcome o = dyn(amy, QStringLiteral("R"), QString::fromLatin1(c.action), c.extra);
        EXPECT_EQ(o.err, QString::fromLatin1(c.err)) << c.action << approvalJsonObjectText(c.extra).toStdString();
        EXPECT_EQ(o.status, c.status) << c.action << approvalJsonObjectText(c.extra).toStdString();
    }
    // The last refusal listed bob, who is acceptable, before amy. He is not here, so a list is
    // taken whole or not at all.
    EXPECT_EQ(stepStates(QStringLiteral("R")), QStringLiteral("amy=pending,cat=waiting"));
    EXPECT_EQ(requestState(QStringLiteral("R")), QStringLiteral("pending:1"));

    // Two added signers: pending at once with the next participant orders; the caller's approval leaves the node
    // open for them.
    ActionOutcome o = dyn(amy, QStringLiteral("R"), QStringLiteral("addsign"),
                          QJsonObject{{"userIds", QJsonArray{"bob", double(cat)}}});
    // The spelling "addsign" is accepted as well, and a list may mix user names with numeric ids.
    // Cat already waits in the second node, which does not matter, since only participants of the
    // current node are refused.
    ASSERT_TRUE(o.ok()) << o.err.toStdString();
    // Adding two people is one action, so the version goes from 1 to 2 and not to 3.
    EXPECT_EQ(requestState(QStringLiteral("R")), QStringLiteral("pending:2"));
    // Joining text with a null gives null in SQL, so the display name goes through COALESCE.
    // Otherwise amy's row, which has no kept name, would be lost.
    EXPECT_EQ(
        column(QStringLiteral(
                   "SELECT actor_ref || ':' || participant_order || ':' || status || ':' || source || "
                   "':' || level || ':' || COALESCE(actor_display_snapshot,'') FROM approval_step WHERE node_id=? "
                   "ORDER BY participant_order"),
               {nodes[0]}),
        QStringLiteral("amy:1:pending:workflow:1000:,bob:2:pending:dynamic_add_sign:1000:Bob (bob),"
                       "cat:3:pending:dynamic_add_sign:1000:Cat (cat)"));
    // The targets keep the order of the request's list and carry the ids as strings, even for cat,
    // who was given as a number.
    EXPECT_EQ(
        lastTargets(QStringLiteral("R")),
        QJsonObject(
            {{"users",
              QJsonArray{
                  QJsonObject{{"userId", QString::number(bob)}, {"username", "bob"}, {"displayText", "Bob (bob)"}},
                  QJsonObject{{"userId", QString::number(cat)}, {"username", "cat"}, {"displayText", "Cat (cat)"}}}}}));
    EXPECT_EQ(value(QStringLiteral("SELECT severity || '|' || status FROM audit_event WHERE "
                                   "event_type='approval.add_sign'")),
              QStringLiteral("info|success"));
    o = act(amy, R"({"requestId":"R","action":"approve"})");
    ASSERT_TRUE(o.ok()) << o.err.toStdString();
    // Two remain, bob and cat. Amy's approval therefore does not complete the node, and the
    // request stays pending.
    EXPECT_EQ(lastTargets(QStringLiteral("R")), jsonObject(R"({"remainingParticipantCount":2})"));
    EXPECT_EQ(o.detail.value("status").toString(), QStringLiteral("pending"));

    // An approved or transferred participant is still a participant of the node.
    o = dyn(bob, QStringLiteral("R"), QStringLiteral("add_sign"), QJsonObject{{"userIds", QJsonArray{"amy"}}});
    // Amy has already approved, so only her past step in the node can cause this refusal.
    EXPECT_EQ(o.err, QStringLiteral("approval_participant_exists"));

    // Carbon copies: one row per user, added by the caller; a second copy of the same user is refused.
    o = dyn(bob, QStringLiteral("R"), QStringLiteral("cc"), QJsonObject{{"userIds", QJsonArray{"amy"}}});
    ASSERT_TRUE(o.ok()) << o.err.toStdString();
    // The row records bob as the one who added the copy, together with amy's name as it was at
    // that moment.
    EXPECT_EQ(value(QStringLiteral("SELECT user_id || ':' || source || ':' || added_by_user_id || ':' || "
                                   "display_snapshot FROM approval_cc_recipient WHERE request_id='R'")),
              QStringLiteral("%1:dynamic_cc:%2:Amy (amy)").arg(amy).arg(bob));
    // Cat may act here because the added step is pending. The copy came from bob, so the refusal
    // shows that a user is copied once per request and not once per sender.
    o = dyn(cat, QStringLiteral("R"), QStringLiteral("cc"), QJsonObject{{"userIds", QJsonArray{"amy"}}});
    EXPECT_EQ(o.err, QStringLiteral("approval_participant_exists"));
    EXPECT_EQ(o.status, 409);
}

TEST_F(ApprovalDynamicTest, TransferHandsTheStepOver)
{
    const qint64 dan = person(QStringLiteral("dan"), QStringLiteral("Dan"), true);
    flow(QStringLiteral("R"), {{bob}, {amy}});
    // Bob's approval opens amy's step in the second node and leaves bob as an earlier holder,
    // which the cycle case below needs.
    ASSERT_TRUE(act(bob, R"({"requestId":"R","action":"approve"})").ok());

    struct Case {
        QJsonObject extra;
        const char* err;
        int status;
    };
    // A transfer takes exactly one person and a reason. Two names or none give 400, and naming amy
    // herself counts as a cycle just like naming bob.
    const std::vector<Case> refusals = {
        {QJsonObject{{"userIds", QJsonArray{"cat", "dan"}}, {"reason", "r"}}, "approval_actor_unavailable", 400},
        {QJsonObject{{"reason", "r"}}, "approval_actor_unavailable", 400},
        {QJsonObject{{"userId", "cat"}}, "approval_transfer_reason_required", 400},
        {QJsonObject{{"userId", "amy"}, {"reason", "r"}}, "approval_transfer_cycle", 409},
        // Bob approved the first node: a step is never handed to somebody who held one.
        {QJsonObject{{"userId", "bob"}, {"reason", "r"}}, "approval_transfer_cycle", 409},
    };
    for (const Case& c : refusals) {
        const ActionOutcome o = dyn(amy, QStringLiteral("R"), QStringLiteral("transfer"), c.extra);
        EXPECT_EQ(o.err, QString::fromLatin1(c.err)) << approvalJsonObjectText(c.extra).toStdString();
        EXPECT_EQ(o.status, c.status) << approvalJsonObjectText(c.extra).toStdString();
    }

    // "userIds" wins over "userId"; the comment stands in for a missing reason.
    const qint64 old = value(QStringLiteral("SELECT id FROM approval_step WHERE actor_ref='amy'")).toLongLong();
    const ActionOutcome o = dyn(amy, QStringLiteral("R"), QStringLiteral("transfer"),
                                QJsonObject{{"userIds", QJsonArray{"dan"}}, {"userId", "cat"}, {"comment", "away"}});
    ASSERT_TRUE(o.ok()) << o.err.toStdString();
    // Finding a step for dan also proves that cat, named in "userId", was not the one chosen.
    const qint64 fresh = value(QStringLiteral("SELECT id FROM approval_step WHERE actor_ref='dan'")).toLongLong();
    // The old step is closed as amy's own decision with her comment. Its participant version moves
    // from 1 to 2, and it points forward to the new step.
    EXPECT_EQ(value(QStringLiteral("SELECT status || '|' || decided_by || '|' || comment || '|' || participant_version "
                                   "|| '|' || transferred_to_step_id FROM approval_step WHERE id=?"),
                    {old}),
              QStringLiteral("transferred|%1|away|2|%2").arg(amy).arg(fresh));
    // The new step takes over level 2000 and participant order 1, starts at its own version 1 and
    // points back. The two links together allow the handover to be followed in both directions.
    EXPECT_EQ(value(QStringLiteral("SELECT status || '|' || level || '|' || participant_order || '|' || "
                                   "participant_version || '|' || source || '|' || transferred_from_step_id || '|' || "
                                   "actor_user_id FROM approval_step WHERE id=?"),
                    {fresh}),
              QStringLiteral("pending|2000|1|1|dynamic_transfer|%1|%2").arg(old).arg(dan));
    // Both step ids are recorded with the action, so the handover can be told without reading the
    // step rows.
    EXPECT_EQ(lastTargets(QStringLiteral("R")), QJsonObject({{"fromStepId", QString::number(old)},
                                                             {"toStepId", QString::number(fresh)},
                                                             {"userId", QString::number(dan)},
                                                             {"username", "dan"}}));
    EXPECT_EQ(value(QStringLiteral("SELECT comment FROM approval_dynamic_action ORDER BY id DESC LIMIT 1")),
              QStringLiteral("away"));
    // The new approver decides; amy no longer can.
    EXPECT_EQ(act(amy, R"({"requestId":"R","action":"approve"})").err, QStringLiteral("approval_action_not_allowed"));
    // Dan holds the only open step of the last node, so his approval finishes the node and with it
    // the whole request.
    ASSERT_TRUE(act(dan, R"({"requestId":"R","action":"approve"})").ok());
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM approval_request WHERE request_id='R'")),
              QStringLiteral("approved"));
}

TEST_F(ApprovalDynamicTest, CountersignPutsANodeOfLeadersBehindTheCurrentOne)
{
    const qint64 lea = person(QStringLiteral("lea"), QStringLiteral("Lea"), true);
    const qint64 max = person(QStringLiteral("max"), QStringLiteral("Max"), true);
    // One leader for two departments, one for the third and none for the fourth: the cases below
    // use the merge, a second node and the missing leader.
    department(QStringLiteral("D1"), QStringLiteral("Sales"), QString(), lea);
    department(QStringLiteral("D2"), QStringLiteral("Legal"), QString(), lea);
    department(QStringLiteral("D3"), QStringLiteral("Ops"), QString(), max);
    department(QStringLiteral("D4"), QStringLiteral("Empty"));
    const std::vector<qint64> nodes = flow(QStringLiteral("R"), {{amy}, {bob}, {cat}});
    assertSeeded();

    // Without any department the error is the bare code. When a given department has no leader,
    // its name is added after a colon, as the next case shows.
    EXPECT_EQ(dyn(amy, QStringLiteral("R"), QStringLiteral("countersign"), QJsonObject()).err,
              QStringLiteral("approval_department_leader_missing"));
    ActionOutcome o = dyn(amy, QStringLiteral("R"), QStringLiteral("countersign"),
                          QJsonObject{{"departmentIds", QJsonArray{"dept_D4"}}});
    EXPECT_EQ(o.err, QStringLiteral("approval_department_leader_missing:Empty"));
    EXPECT_EQ(o.status, 409);

    // Two departments of one leader give one participant with both departments.
    o = dyn(amy, QStringLiteral("R"), QStringLiteral("countersign"),
            QJsonObject{{"departmentIds", QJsonArray{"dept_D1", "dept_D2"}}});
    ASSERT_TRUE(o.ok()) << o.err.toStdString();
    // The new node takes order 2000, right behind the current one, and the nodes that stood at
    // 2000 and 3000 move to 3000 and 4000.
    EXPECT_EQ(nodeStates(QStringLiteral("R")), QStringLiteral("1000=pending,2000=waiting,3000=waiting,4000=waiting"));
    const qint64 first = value(QStringLiteral("SELECT id FROM approval_node WHERE node_order=2000")).toLongLong();
    // The ids of the later nodes are unchanged, so those rows are renumbered and not created
    // again. Anything that refers to them by id stays valid.
    EXPECT_EQ(column(QStringLiteral("SELECT id FROM approval_node WHERE request_id='R' ORDER BY node_order")),
              QStringLiteral("%1,%2,%3,%4").arg(nodes[0]).arg(first).arg(nodes[1]).arg(nodes[2]));
    // A step's level repeats the order of its node, so it has to move along. If only the nodes
    // were shifted, bob would still stand at 2000 beside lea.
    EXPECT_EQ(column(QStringLiteral("SELECT actor_ref || ':' || level || ':' || status FROM approval_step "
                                    "WHERE request_id='R' ORDER BY level, id")),
              QStringLiteral("amy:1000:pending,lea:2000:waiting,bob:3000:waiting,cat:4000:waiting"));
    EXPECT_EQ(value(QStringLiteral("SELECT node_type || ':' || source FROM approval_node WHERE id=?"), {first}),
              QStringLiteral("countersign:dynamic_countersign"));
    // Lea has one step, but each department keeps its own row. The single arg call fills both
    // places marked %1.
    EXPECT_EQ(
        column(QStringLiteral("SELECT department_id || ':' || leader_user_id_snapshot || ':' || "
                              "resolution_status || ':' || source FROM approval_node_department "
                              "WHERE node_id=? ORDER BY id"),
               {first}),
        QStringLiteral("dept_D1:%1:resolved:dynamic_countersign,dept_D2:%1:resolved:dynamic_countersign").arg(lea));
    QJsonObject targets = lastTargets(QStringLiteral("R"));
    // One participant stands against two departments, because lea leads both and is asked only
    // once.
    EXPECT_EQ(targets.value("participantCount").toInt(), 1);
    EXPECT_EQ(targets.value("nodeId").toString(), QString::number(first));
    EXPECT_EQ(targets.value("departments").toArray().size(), 2);
    // The action is recorded against the node it created, not against the node amy was deciding.
    EXPECT_EQ(
        value(QStringLiteral("SELECT node_id FROM approval_dynamic_action ORDER BY id DESC LIMIT 1")).toLongLong(),
        first);

    // A second countersign from the same node runs before the first.
    o = dyn(amy, QStringLiteral("R"), QStringLiteral("countersign"),
            QJsonObject{{"departmentIds", QJsonArray{"dept_D3"}}});
    ASSERT_TRUE(o.ok()) << o.err.toStdString();
    // Each insertion goes directly behind the current node, so max takes 2000 and pushes lea to
    // 3000, bob to 4000 and cat to 5000.
    EXPECT_EQ(column(QStringLiteral("SELECT actor_ref || ':' || level FROM approval_step WHERE request_id='R' "
                                    "ORDER BY level, id")),
              QStringLiteral("amy:1000,max:2000,lea:3000,bob:4000,cat:5000"));

    // Approving the current node opens the newest countersign node.
    o = act(amy, R"({"requestId":"R","action":"approve"})");
    ASSERT_TRUE(o.ok()) << o.err.toStdString();
    // Only the next node opens. Lea's node, although requested first, goes on waiting behind max.
    EXPECT_EQ(stepStates(QStringLiteral("R")),
              QStringLiteral("amy=approved,max=pending,lea=waiting,bob=waiting,cat=waiting"));
    Q_UNUSED(max);
}

TEST_F(ApprovalDynamicTest, NoRoadMakesTheRequesterAnApprover)
{
    // The requester could approve if it held a step: an auditor, and the leader of a department.
    seed.assign(requester, auditorRole);
    const qint64 lea = person(QStringLiteral("lea"), QStringLiteral("Lea"), true);
    // Making the requester the leader of a department gives countersign a way to reach that person
    // too.
    department(QStringLiteral("D1"), QStringLiteral("Own"), QString(), requester);
    department(QStringLiteral("D2"), QStringLiteral("Other"), QString(), lea);
    flow(QStringLiteral("R"), {{amy}, {cat}});
    assertSeeded();

    struct Case {
        const char* action;
        QJsonObject extra;
    };
    // The requester is named by user name, by number and by id text, and in two cases stands after
    // somebody acceptable. One such entry is enough to refuse the whole action.
    const std::vector<Case> roads = {
        {"add_sign", QJsonObject{{"userIds", QJsonArray{"req"}}}},
        {"add_sign", QJsonObject{{"userIds", QJsonArray{"bob", double(requester)}}}},
        {"transfer", QJsonObject{{"userId", "req"}, {"reason", "away"}}},
        {"transfer", QJsonObject{{"userIds", QJsonArray{QString::number(requester)}}, {"reason", "away"}}},
        {"countersign", QJsonObject{{"departmentIds", QJsonArray{"dept_D1"}}}},
        {"countersign", QJsonObject{{"departmentIds", QJsonArray{"dept_D2", "dept_D1"}}}},
    };
    for (const Case& c : roads) {
        const ActionOutcome o = dyn(amy, QStringLiteral("R"), QString::fromLatin1(c.action), c.extra);
        EXPECT_EQ(o.err, QStringLiteral("approver_is_requester")) << c.action << approvalJsonObjectText(c.extra).toStdString();
        EXPECT_EQ(o.status, 409) << c.action << approvalJsonObjectText(c.extra).toStdString();
    }
    // These four checks cover steps, nodes, version and written rows, so a refusal after a partial
    // write would be noticed. In particular, neither bob nor lea may have been added.
    EXPECT_EQ(stepStates(QStringLiteral("R")), QStringLiteral("amy=pending,cat=waiting"));
    EXPECT_EQ(nodeStates(QStringLiteral("R")), QStringLiteral("1000=pending,2000=waiting"));
    EXPECT_EQ(requestState(QStringLiteral("R")), QStringLiteral("pending:1"));
    EXPECT_EQ(writtenRows(QStringLiteral("R")), 0);

    // A carbon copy makes no approver; other people are still added and handed steps.
    EXPECT_TRUE(dyn(amy, QStringLiteral("R"), QStringLiteral("cc"), QJsonObject{{"userIds", QJsonArray{"req"}}}).ok());
    EXPECT_TRUE(dyn(amy, QStringLiteral("R"), QStringLiteral("countersign"),
                    QJsonObject{{"departmentIds", QJsonArray{"dept_D2"}}})
                    .ok());
    EXPECT_TRUE(dyn(amy, QStringLiteral("R"), QStringLiteral("add_sign"), QJsonObject{{"userIds", QJsonArray{"bob"}}})
                    .ok());
    // Bob shares amy's node and is pending at once, while lea's countersign node waits between
    // them and cat. The copied requester has no step in the list.
    EXPECT_EQ(stepStates(QStringLiteral("R")), QStringLiteral("amy=pending,bob=pending,lea=waiting,cat=waiting"));
}

class ApprovalLeaderChangeTest : public ApprovalDynamicTest
{
  protected:
    void SetUp() override
    {
        // The base set-up has to run first, because the accounts, the tenant and the flow created
        // below are built on it.
        ApprovalDynamicTest::SetUp();
        lea = person(QStringLiteral("lea"), QStringLiteral("Lea"), true);
        max = person(QStringLiteral("max"), QStringLiteral("Max"), true);
        department(QStringLiteral("D1"), QStringLiteral("Sales"), QString(), lea);
        department(QStringLiteral("D2"), QStringLiteral("Legal"), QString(), lea);
        // Lea leads this department too, but the loop below does not attach it to the node. It
        // serves as a real department with nothing to resolve.
        department(QStringLiteral("D3"), QStringLiteral("Ops"), QString(), lea);
        // Lea's one step stands for both departments of the first node.
        nodes = flow(QStringLiteral("R"), {{lea}, {amy}});
        // Read while lea has only this step, so the query cannot pick another one.
        leaStep = value(QStringLiteral("SELECT id FROM approval_step WHERE actor_ref='lea'")).toLongLong();
        // Both rows point at the same step. The code and name snapshots differ from the current
        // D1, D2, Sales and Legal, so a test can tell which of the two a result shows.
        for (const char* d : {"dept_D1", "dept_D2"})
            seed.exec(QStringLiteral("INSERT INTO approval_node_department(request_id, node_id, step_id, tenant_id, "
                                     "department_id, department_code_snapshot, department_name_snapshot, "
                                     "leader_user_id_snapshot, leader_username_snapshot, source, resolution_status, "
                                     "created_at) VALUES('R',?,?,?,?,'old','Old',?,'lea','workflow','resolved',1)"),
                      {nodes[0], leaStep, tenant, QString::fromLatin1(d), lea});
        assertSeeded();
    }

  public:
    // The leader route's pause, as the organisation service runs it when departments get a new leader.
    void changeLeaders(const QStringList& departments, qint64 newLeader)
    {
        // The departments get the new leader before the pause runs. A leader id of 0 is stored as
        // null, which stands for a department without a leader.
        for (const QString& d : departments)
            seed.exec(QStringLiteral("UPDATE org_department SET leader_user_id=? WHERE department_id=?"),
                      {newLeader > 0 ? QVariant(newLeader) : null(), d});
        // The service works on the same database as the fixture, so the engine sees the pause in
        // its next call.
        VyrnOrgService org(config, db());
        QString err;
        int status = 200;
        int paused = 0;
        // A failing ASSERT leaves only this function and not the calling test, which would then go
        // on with a request that was never paused.
        ASSERT_TRUE(org.pauseApprovalsAfterLeaderChange(db(), QStringLiteral("C1"), tenant, departments, boss,
                                                        QStringLiteral("boss"), 77, &paused, &err, &status))
            << err.toStdString();
        // Exactly one request is paused, however many of its departments changed. The count is per
        // request, not per department.
        ASSERT_EQ(paused, 1);
    }
    ActionOutcome resolve(const QJsonObject& extra)
    {
        // The call is made by the administrator with the matching role, and dyn supplies the
        // version, which the pause has already raised.
        return dyn(boss, QStringLiteral("R"), QStringLiteral("resolve_leader_change"), extra, QStringLiteral("admin"));
    }

    // All zero until SetUp fills them. The step id is kept because the tests follow what becomes
    // of the step both departments share.
    qint64 lea = 0, max = 0, leaStep = 0;
    std::vector<qint64> nodes;
};

TEST_F(ApprovalLeaderChangeTest, APausedRequestWaitsForEveryDepartment)
{
    changeLeaders({QStringLiteral("dept_D1"), QStringLiteral("dept_D2")}, max);
    // Pausing counts as a change, so the version is 2 before the first resolution.
    EXPECT_EQ(requestState(QStringLiteral("R")), QStringLiteral("paused:2"));
    // A paused request takes no decision.
    EXPECT_EQ(act(lea, R"({"requestId":"R","action":"approve"})").err, QStringLiteral("approval_not_pending"));

    struct Case {
        QJsonObject extra;
        const char* err;
        int status;
    };
    // One call settles exactly one department, the resolution is matched with its case, and a
    // reason is required. The last case is well formed, but that department is not waiting in this
    // request, so it gives 409 and not 400.
    const std::vector<Case> refusals = {
        {QJsonObject{
             {"departmentIds", QJsonArray{"dept_D1", "dept_D2"}}, {"resolution", "keep_snapshot"}, {"reason", "r"}},
         "approval_leader_change_resolution_required", 400},
        {QJsonObject{{"departmentId", "dept_D1"}, {"resolution", "Keep_Snapshot"}, {"reason", "r"}},
         "approval_leader_change_resolution_required", 400},
        {QJsonObject{{"departmentId", "dept_D1"}, {"resolution", "keep_snapshot"}},
         "approval_leader_change_resolution_required", 400},
        {QJsonObject{{"departmentIds", "dept_D1"}, {"resolution", "keep_snapshot"}, {"reason", "r"}},
         "approval_department_leader_missing", 400},
        {QJsonObject{{"departmentId", "dept_D3"}, {"resolution", "keep_snapshot"}, {"reason", "r"}},
         "approval_leader_change_resolution_required", 409},
    };
    for (const Case& c : refusals) {
        const ActionOutcome o = resolve(c.extra);
        EXPECT_EQ(o.err, QString::fromLatin1(c.err)) << approvalJsonObjectText(c.extra).toStdString();
        EXPECT_EQ(o.status, c.status) << approvalJsonObjectText(c.extra).toStdString();
    }
    // Only a tenant administrator resolves.
    EXPECT_EQ(dyn(amy, QStringLiteral("R"), QStringLiteral("resolve_leader_change"),
                  QJsonObject{{"departmentId", "dept_D1"}, {"resolution", "keep_snapshot"}, {"reason", "r"}})
                  .err,
              QStringLiteral("permission_denied"));

    // The first department switches to its new leader: a step for max, while lea's step still serves the second.
    ActionOutcome o =
        resolve(QJsonObject{{"departmentId", "dept_D1"}, {"resolution", "use_current_leader"}, {"reason", "moved"}});
    ASSERT_TRUE(o.ok()) << o.err.toStdString();
    // The accepted resolution raises the version from 2 to 3 but does not lift the pause, as the
    // second department is still open.
    EXPECT_EQ(requestState(QStringLiteral("R")), QStringLiteral("paused:3"));
    EXPECT_EQ(value(QStringLiteral("SELECT pause_reason FROM approval_request WHERE request_id='R'")),
              QStringLiteral("department_leader_changed"));
    // Two departments were waiting and one is settled, which leaves one.
    EXPECT_EQ(lastTargets(QStringLiteral("R")).value("remainingResolutionCount").toInt(), 1);
    const qint64 maxStep = value(QStringLiteral("SELECT id FROM approval_step WHERE actor_ref='max'")).toLongLong();
    // Max takes the place lea had, with participant order 1, and the new step points back to hers.
    EXPECT_EQ(value(QStringLiteral("SELECT status || '|' || source || '|' || transferred_from_step_id || '|' || "
                                   "participant_order FROM approval_step WHERE id=?"),
                    {maxStep}),
              QStringLiteral("pending|leader_change_resolution|%1|1").arg(leaStep));
    // Her step must stay open for now, because the second department still points at it.
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM approval_step WHERE id=?"), {leaStep}),
              QStringLiteral("pending"));
    // The two departments now part: the settled one points at max's step, the other is still
    // "required" and keeps lea's.
    EXPECT_EQ(column(QStringLiteral("SELECT department_id || ':' || resolution_status || ':' || COALESCE(step_id,0) "
                                    "FROM approval_node_department ORDER BY id")),
              QStringLiteral("dept_D1:resolved_use_current_leader:%1,dept_D2:required:%2").arg(maxStep).arg(leaStep));
    // The query pairs all events with all actions of the request. Sorting both ids downwards puts
    // the newest of each in the first row.
    EXPECT_EQ(value(QStringLiteral("SELECT event_type || ':' || COALESCE(node_id,'null') FROM approval_event e, "
                                   "approval_dynamic_action a WHERE e.request_id='R' AND a.request_id='R' "
                                   "ORDER BY e.id DESC, a.id DESC LIMIT 1")),
              QStringLiteral("leader_change_resolved:null"));

    // The second switches too: it points at max's step, and lea's step is retired.
    o = resolve(QJsonObject{
        {"departmentIds", QJsonArray{"dept_D2"}}, {"resolution", "use_current_leader"}, {"comment", "moved too"}});
    // The call gave a comment and no reason, and the comment is accepted in its place.
    ASSERT_TRUE(o.ok()) << o.err.toStdString();
    // The last open department is settled, so the pause ends and the version reaches 4: one rise
    // for the pause and one for each resolution after the first state.
    EXPECT_EQ(requestState(QStringLiteral("R")), QStringLiteral("pending:4"));
    // Each dash stands for a null, so both the reason and the time of the pause are cleared.
    EXPECT_EQ(value(QStringLiteral("SELECT COALESCE(pause_reason,'-') || COALESCE(paused_at,'-') FROM "
                                   "approval_request WHERE request_id='R'")),
              QStringLiteral("--"));
    // The second resolution reuses the step made by the first. Another one would ask max to decide
    // the same node twice.
    EXPECT_EQ(seed.count(QStringLiteral("SELECT COUNT(*) FROM approval_step WHERE actor_ref='max'")), 1);
    // With no department left on it, lea's step is closed, links to max's step and keeps the
    // comment.
    EXPECT_EQ(value(QStringLiteral("SELECT status || '|' || transferred_to_step_id || '|' || comment FROM "
                                   "approval_step WHERE id=?"),
                    {leaStep}),
              QStringLiteral("transferred|%1|moved too").arg(maxStep));
    EXPECT_EQ(value(QStringLiteral("SELECT step_id FROM approval_node_department WHERE department_id='dept_D2'"))
                  .toLongLong(),
              maxStep);
    // Max decides the node now.
    ASSERT_TRUE(act(max, R"({"requestId":"R","action":"approve"})").ok());
    // Max's approval alone completes the node, so a transferred step no longer holds it open.
    EXPECT_EQ(nodeStates(QStringLiteral("R")), QStringLiteral("1000=approved,2000=pending"));
}

TEST_F(ApprovalLeaderChangeTest, KeepingTheSnapshotAndLeadersThatCannotAct)
{
    // Only the first department changes and it gets no leader, so one resolution is enough to end
    // this pause.
    changeLeaders({QStringLiteral("dept_D1")}, 0);
    // The department has no leader now.
    ActionOutcome o =
        resolve(QJsonObject{{"departmentId", "dept_D1"}, {"resolution", "use_current_leader"}, {"reason", "r"}});
    // Switching to the current leader needs somebody to switch to, so this is refused and the
    // department stays unresolved.
    EXPECT_EQ(o.err, QStringLiteral("approval_actor_unavailable"));
    EXPECT_EQ(o.status, 409);
    // The recorded leader was disabled meanwhile.
    seed.exec(QStringLiteral("UPDATE app_user SET status=1 WHERE id=?"), {lea});
    // Keeping the recorded leader is not a way round the account check: that person must still be
    // active, or nobody could decide the step.
    o = resolve(QJsonObject{{"departmentId", "dept_D1"}, {"resolution", "keep_snapshot"}, {"reason", "r"}});
    EXPECT_EQ(o.err, QStringLiteral("approval_actor_unavailable"));
    EXPECT_EQ(o.status, 409);
    // Neither refusal moved the version past the 2 set by the pause.
    EXPECT_EQ(requestState(QStringLiteral("R")), QStringLiteral("paused:2"));

    // With the account active again the same request goes through, so the account's status was the
    // only obstacle.
    seed.exec(QStringLiteral("UPDATE app_user SET status=0 WHERE id=?"), {lea});
    o = resolve(QJsonObject{{"departmentId", "dept_D1"}, {"resolution", "keep_snapshot"}, {"reason", "stays"}});
    ASSERT_TRUE(o.ok()) << o.err.toStdString();
    EXPECT_EQ(requestState(QStringLiteral("R")), QStringLiteral("pending:3"));
    // The department still points at lea's original step, and the administrator and the reason are
    // recorded beside the outcome.
    EXPECT_EQ(value(QStringLiteral("SELECT resolution_status || ':' || step_id || ':' || resolved_by || ':' || "
                                   "resolution_reason FROM approval_node_department WHERE department_id='dept_D1'")),
              QStringLiteral("resolved_keep_snapshot:%1:%2:stays").arg(leaStep).arg(boss));
    EXPECT_EQ(stepStates(QStringLiteral("R")), QStringLiteral("lea=pending,amy=waiting"));
    // The code D1 and the name Sales come from the department as it is now, not from the "old" and
    // "Old" kept in the node's row.
    EXPECT_EQ(lastTargets(QStringLiteral("R")),
              QJsonObject({{"departments", QJsonArray{QJsonObject{{"departmentId", "dept_D1"},
                                                                  {"deptCode", "D1"},
                                                                  {"name", "Sales"},
                                                                  {"resolution", "keep_snapshot"},
                                                                  {"leaderUserId", QString::number(lea)},
                                                                  {"leaderDisplayText", "Lea (lea)"}}}},
                           {"remainingResolutionCount", 0}}));
}

TEST_F(ApprovalLeaderChangeTest, ANewLeaderWithAnOpenStepIsPointedAt)
{
    // Max already holds a pending step in the node: the department points at it and no step is made.
    const qint64 maxStep = step(QStringLiteral("R"), nodes[0], QStringLiteral("user"), QStringLiteral("max"), max,
                                QStringLiteral("pending"), 0, 1000, 2);
    changeLeaders({QStringLiteral("dept_D1"), QStringLiteral("dept_D2")}, max);
    ASSERT_TRUE(
        resolve(QJsonObject{{"departmentId", "dept_D1"}, {"resolution", "use_current_leader"}, {"reason", "r"}}).ok());
    // Three steps are lea's, amy's and the one added above. A fourth would mean that max had been
    // given a second step in the same node.
    EXPECT_EQ(seed.count(QStringLiteral("SELECT COUNT(*) FROM approval_step WHERE request_id='R'")), 3);
    // The department is tied to the step that already existed, so max's one decision serves for
    // it.
    EXPECT_EQ(value(QStringLiteral("SELECT step_id FROM approval_node_department WHERE department_id='dept_D1'"))
                  .toLongLong(),
              maxStep);
}

TEST_F(ApprovalLeaderChangeTest, TheRequesterIsNeverChosenAsTheNewLeadersStep)
{
    // Without the auditor role the refusal could have another cause. With it, being the requester
    // is the only thing that stands in the way.
    seed.assign(requester, auditorRole);
    changeLeaders({QStringLiteral("dept_D1")}, requester);
    ActionOutcome o =
        resolve(QJsonObject{{"departmentId", "dept_D1"}, {"resolution", "use_current_leader"}, {"reason", "r"}});
    EXPECT_EQ(o.err, QStringLiteral("approver_is_requester"));
    EXPECT_EQ(o.status, 409);
    // The refusal leaves the request paused at version 2, so it can still be resolved differently.
    EXPECT_EQ(requestState(QStringLiteral("R")), QStringLiteral("paused:2"));
    // No step was made for the requester, and lea's is still open.
    EXPECT_EQ(stepStates(QStringLiteral("R")), QStringLiteral("lea=pending,amy=waiting"));

    // The new leader is the requester, but this resolution keeps lea, so it is accepted and ends
    // the pause at version 3.
    o = resolve(QJsonObject{{"departmentId", "dept_D1"}, {"resolution", "keep_snapshot"}, {"reason", "r"}});
    ASSERT_TRUE(o.ok()) << o.err.toStdString();
    EXPECT_EQ(requestState(QStringLiteral("R")), QStringLiteral("pending:3"));
}

}  // namespace
