// The workspace detail, close, the two searches, rename and the seeding of the "group.create" approval policy.
#include "workspace_service_fixture.h"

#include "storage/vyrn_content_access.h"

#include <QSqlQuery>

#include <atomic>
#include <thread>

using namespace zulvas_test;

namespace
{

// The tests compare this list with the returned array as a whole, so the order counts as well as
// the names. It is what the owner of an active workspace gets.
const QStringList kAllActions{"mod", "close", "memberAdd", "memberDel", "resourceShare", "resourceDelete"};

// Names the workspace by "groupId". Calls that build a body with "id" instead do so to show that
// the other key is accepted too.
QJsonObject groupBody(const QString& ws)
{
    return QJsonObject{{"groupId", ws}};
}

}  // namespace

// Each row set up here is aimed at one rule of the detail: bob for the sort by status, alice for
// the removed filter, the ghost id for a member without an account, and the NULL role for its
// default.
TEST_F(WorkspaceServiceTest, DetailOfAnActiveWorkspace)
{
    workspace(QStringLiteral("W1"), QStringLiteral("active"), 150);
    exec(QStringLiteral("UPDATE project_workspace SET approved_at=160 WHERE workspace_id='W1'"));
    // Bob's pending row goes in before the ghost's active one, so sorting by row id alone would
    // list bob first. The expected order puts him last and thereby proves that status is compared
    // before row id.
    memberRow(QStringLiteral("W1"), bobId, QStringLiteral("member"), QStringLiteral("pending"));
    memberRow(QStringLiteral("W1"), aliceId, QStringLiteral("member"), QStringLiteral("removed"));
    // The test creates no account or profile for this id. The member must still be listed, with
    // the id inside a placeholder text and an organization status of "not_retained".
    const qint64 ghost = 555555;
    memberRow(QStringLiteral("W1"), ghost, QStringLiteral("member"), QStringLiteral("active"));
    // A NULL role has to come out as "member", which the second entry of the expected role list
    // checks. The update names no workspace, which does no harm while W1 is the only one.
    exec(QStringLiteral("UPDATE project_workspace_member SET member_role=NULL WHERE user_id=?"), {memberId});
    profile(ownerId, QStringLiteral("Sales"), QStringLiteral("Chief"));
    profile(leaderId, QStringLiteral("Ops"), QStringLiteral("Lead"));
    // The display text puts the username in brackets after the display name, so 'Olga O' with the
    // account olga becomes "Olga O (olga)".
    exec(QStringLiteral("UPDATE app_user SET display_name='Olga O' WHERE id=?"), {ownerId});

    const Answer a = call(&VyrnWorkspaceService::workspaceDetail, owner, groupBody(QStringLiteral("W1")));
    ASSERT_TRUE(a.err.isEmpty()) << a.err.toStdString();
    EXPECT_EQ(a.status, 200);
    const QJsonObject& d = a.body;
    EXPECT_EQ(d.value("id").toString(), QStringLiteral("W1"));
    EXPECT_EQ(d.value("groupId").toString(), QStringLiteral("W1"));
    EXPECT_EQ(d.value("corpId").toString(), QStringLiteral("C1"));
    EXPECT_EQ(d.value("name").toString(), QStringLiteral("Team W1"));
    EXPECT_EQ(d.value("description").toString(), QString()) << "NULL reads as empty";
    EXPECT_EQ(d.value("ownerUserId").toString(), QString::number(ownerId));
    EXPECT_EQ(d.value("leaderUserId").toString(), QString::number(leaderId));
    EXPECT_EQ(d.value("createdAt").toInt(), 150);
    EXPECT_EQ(d.value("approvedAt").toInt(), 160);
    EXPECT_EQ(d.value("closedAt").toInt(), 0);
    EXPECT_EQ(texts(d.value("actions").toArray()), kAllActions);
    EXPECT_EQ(d.value("ownerDisplayText").toString(), QStringLiteral("Olga O (olga)"));
    EXPECT_EQ(d.value("ownerDepartment").toString(), QStringLiteral("Sales"));
    EXPECT_EQ(d.value("leaderTitle").toString(), QStringLiteral("Lead"));
    // The source tells the two kinds of member apart: the leader has a profile row and reports
    // "snapshot", while the ghost below has none to report.
    EXPECT_EQ(d.value("leaderOrganizationInfo").toObject().value("source").toString(), QStringLiteral("snapshot"));
    const QJsonArray members = d.value("members").toArray();
    EXPECT_EQ(texts(members, "userId"), (QStringList{QString::number(leaderId), QString::number(memberId),
                                                     QString::number(ghost), QString::number(bobId)}))
        << "leader first, then active, then row id; removed rows left out";
    EXPECT_EQ(texts(members, "memberRole"), (QStringList{"leader", "member", "member", "member"}));
    EXPECT_EQ(texts(members, "status"), (QStringList{"active", "active", "active", "pending"}));
    EXPECT_EQ(members.at(0).toObject().value("department").toString(), QStringLiteral("Ops"));
    EXPECT_EQ(members.at(2).toObject().value("displayText").toString(), QStringLiteral("历史成员：555555"));
    EXPECT_EQ(members.at(2).toObject().value("organizationInfo").toObject().value("status").toString(),
              QStringLiteral("not_retained"));
    // W1 has no approval request, so these keys must be left out altogether. Testing with contains
    // means that even a null or empty value under one of them fails.
    for (const char* key : {"approvalRequest", "approvalRequestId", "approvalSteps", "canCancelApproval"})
        EXPECT_FALSE(d.contains(QLatin1String(key))) << key;

    // Actions only for a caller who may manage; the administrator views, but does not manage.
    for (const AuthUser& who : {member, admin}) {
        // Both callers get the detail without an error, so the empty action list is the only sign
        // that they may view but not manage.
        const Answer b = call(&VyrnWorkspaceService::workspaceDetail, who, QJsonObject{{"id", "W1"}});
        ASSERT_TRUE(b.err.isEmpty()) << b.err.toStdString();
        EXPECT_TRUE(b.body.value("actions").toArray().isEmpty()) << who.username.toStdString();
    }
    // User ids travel as strings, and a missing leader is the string "0", not an empty string or
    // null.
    exec(QStringLiteral("UPDATE project_workspace SET leader_user_id=NULL WHERE workspace_id='W1'"));
    const Answer noLeader = call(&VyrnWorkspaceService::workspaceDetail, owner, groupBody(QStringLiteral("W1")));
    EXPECT_EQ(noLeader.body.value("leaderUserId").toString(), QStringLiteral("0"));
}

// While a workspace waits for approval, the people in its detail are described by the payload of
// the "group.create" request and not by their current accounts. The payload and the live account
// are made to differ so that each expected text can have only one origin.
TEST_F(WorkspaceServiceTest, DetailOfAPendingWorkspaceReadsTheApplicationSnapshots)
{
    workspace(QStringLiteral("P1"), QStringLiteral("pendingApproval"));
    memberRow(QStringLiteral("P1"), bobId, QStringLiteral("member"), QStringLiteral("pending"));
    // Accounts renamed or gone since the application: the snapshots stand.
    exec(QStringLiteral("UPDATE app_user SET username='olga2', display_name='Renamed' WHERE id=?"), {ownerId});
    // MEMBER is a placeholder, since a raw literal cannot hold an id that is known only at run
    // time. The lines below put the real id in; without it the snapshot could not be matched to
    // the member row.
    const QJsonObject payload = jsonObject(
        R"({"ownerUsername":"olga","ownerName":"Olga","ownerDepartment":"Sales",
            "leaderUsername":"leo","leaderDisplayText":"Leo the leader",
            "members":[{"userId":"MEMBER","username":"mia","name":"Mia","memberOrganizationInfo":{"source":"snapshot","department":"Dev"}}]})");
    // Qt's JSON values are copies, so changing the inner object does not reach the payload. Each
    // level is taken out, changed and written back: the object into the array, then the array into
    // the payload.
    QJsonObject p = payload;
    QJsonArray snaps = p.value("members").toArray();
    QJsonObject snap = snaps.at(0).toObject();
    snap.insert("userId", QString::number(memberId));
    snaps[0] = snap;
    p.insert("members", snaps);
    request(QStringLiteral("R1"), QStringLiteral("P1"), QStringLiteral("group.create"), QStringLiteral("pending"), p);
    step(QStringLiteral("R1"), 1, {{"actor_type", "admin"}});

    // Owner and administrator must see the same detail, including the right to cancel the
    // application.
    for (const AuthUser& who : {owner, admin}) {
        SCOPED_TRACE(who.username.toStdString());
        const Answer a = call(&VyrnWorkspaceService::workspaceDetail, who, groupBody(QStringLiteral("P1")));
        ASSERT_TRUE(a.err.isEmpty()) << a.err.toStdString();
        const QJsonObject& d = a.body;
        // Even the owner has no actions yet; the full list belongs to an active workspace.
        EXPECT_TRUE(d.value("actions").toArray().isEmpty());
        EXPECT_EQ(d.value("ownerUsername").toString(), QStringLiteral("olga"));
        // Built from the payload's ownerName and ownerUsername, giving "Olga (olga)". The live
        // account would have given "Renamed (olga2)".
        EXPECT_EQ(d.value("ownerDisplayText").toString(), QStringLiteral("Olga (olga)"));
        EXPECT_EQ(d.value("ownerDepartment").toString(), QStringLiteral("Sales"));
        // A ready leaderDisplayText in the payload is taken as it stands and not put together from
        // name and username.
        EXPECT_EQ(d.value("leaderDisplayText").toString(), QStringLiteral("Leo the leader"));
        const QJsonArray members = d.value("members").toArray();
        // The leader, the member and bob. The checks below go by position, so a wrong count ends
        // the test here.
        ASSERT_EQ(members.size(), 3);
        EXPECT_EQ(members.at(0).toObject().value("userId").toString(), QString::number(leaderId));
        // The payload's member list has no entry for the leader, so this row falls back to the
        // placeholder with the id, although the same payload supplies the leader text for the
        // workspace itself.
        EXPECT_EQ(members.at(0).toObject().value("displayText").toString(),
                  QStringLiteral("历史成员：%1").arg(leaderId))
            << "a member row without a snapshot";
        EXPECT_EQ(members.at(1).toObject().value("displayText").toString(), QStringLiteral("Mia (mia)"));
        EXPECT_EQ(members.at(1).toObject().value("department").toString(), QStringLiteral("Dev"));
        EXPECT_EQ(members.at(1).toObject().value("status").toString(), QStringLiteral("pending"));
        EXPECT_EQ(d.value("approvalRequestId").toString(), QStringLiteral("R1"));
        // The request is shown to the caller without its raw payload; only the values drawn from
        // it appear in the detail.
        EXPECT_FALSE(d.value("approvalRequest").toObject().contains("_payload"));
        EXPECT_EQ(d.value("approvalSteps").toArray().size(), 1);
        EXPECT_TRUE(d.value("canCancelApproval").toBool());
    }
    // The leader of a pending workspace does not see it.
    EXPECT_EQ(call(&VyrnWorkspaceService::workspaceDetail, leader, groupBody(QStringLiteral("P1"))).err,
              QStringLiteral("permission_denied"));
}

// Two approved requests describe this workspace: R1 created it and R2 later added bob. Which one
// the detail reports depends on the status, while bob's snapshot must still be found in R2 after
// the close.
TEST_F(WorkspaceServiceTest, DetailOfAClosedWorkspaceMatchesApprovedAdditions)
{
    workspace(QStringLiteral("C1W"), QStringLiteral("active"));
    memberRow(QStringLiteral("C1W"), bobId, QStringLiteral("member"), QStringLiteral("active"));
    request(QStringLiteral("R1"), QStringLiteral("C1W"), QStringLiteral("group.create"), QStringLiteral("approved"),
            jsonObject(R"({"ownerUsername":"olga"})"), 100);
    // A member addition keeps its snapshot in flat member* keys, unlike "group.create", which
    // holds an array of members. The matching therefore has to understand both shapes. The last
    // argument, 300 against 100 for R1, makes this the later request.
    request(QStringLiteral("R2"), QStringLiteral("C1W"), QStringLiteral("group.member.add"), QStringLiteral("approved"),
            QJsonObject{
                {"memberUserId", bobId}, {"memberUsername", "bob"}, {"memberName", "Bobby"}, {"memberRole", "member"}},
            300);
    // An active workspace shows the later member addition; it cannot be cancelled.
    Answer a = call(&VyrnWorkspaceService::workspaceDetail, owner, groupBody(QStringLiteral("C1W")));
    ASSERT_TRUE(a.err.isEmpty()) << a.err.toStdString();
    EXPECT_EQ(a.body.value("approvalRequestId").toString(), QStringLiteral("R2"));
    EXPECT_FALSE(a.body.value("canCancelApproval").toBool());

    // Make the workspace "closed" while keeping bob's row, to see the history matching.
    exec(QStringLiteral("UPDATE project_workspace SET status='closed', closed_at=400 WHERE workspace_id='C1W'"));
    // With the account renamed, "bob" can come only from R2's payload, so a text built from the
    // live account would fail the check below.
    exec(QStringLiteral("UPDATE app_user SET username='gone' WHERE id=?"), {bobId});
    a = call(&VyrnWorkspaceService::workspaceDetail, owner, groupBody(QStringLiteral("C1W")));
    ASSERT_TRUE(a.err.isEmpty()) << a.err.toStdString();
    // Once closed, the detail goes back to the creating request, although R2 is the later one and
    // was reported while the workspace was active.
    EXPECT_EQ(a.body.value("approvalRequestId").toString(), QStringLiteral("R1"));
    const QJsonArray members = a.body.value("members").toArray();
    QStringList shown = texts(members, "displayText");
    // Only the presence of the text is checked, since the order of members is covered by the test
    // of the active workspace.
    EXPECT_TRUE(shown.contains(QStringLiteral("Bobby (bob)"))) << shown.join(',').toStdString();
    EXPECT_EQ(a.body.value("closedAt").toInt(), 400);
}

// Refusals carry a code, a status and an empty body. Someone who is not an administrator gets the
// same permission_denied for an unknown workspace as an outsider gets for a real one, so the
// answer does not tell whether the id exists; an administrator is told not_found.
TEST_F(WorkspaceServiceTest, DetailRefusals)
{
    workspace(QStringLiteral("W1"), QStringLiteral("active"));
    // In the second case "groupId" is present but empty and "id" is valid. The answer is still
    // missing_workspace_id, so the presence of "groupId" decides which key is read, not whether it
    // has a value.
    const struct {
        const char* name;
        AuthUser who;
        QJsonObject body;
        const char* err;
        int status;
    } cases[] = {
        {"no id", owner, QJsonObject{{"id", ""}}, "missing_workspace_id", 400},
        {"empty groupId hides id", owner, QJsonObject{{"groupId", ""}, {"id", "W1"}}, "missing_workspace_id", 400},
        {"unknown, administrator", admin, groupBody(QStringLiteral("NOPE")), "not_found", 404},
        {"unknown, user", owner, groupBody(QStringLiteral("NOPE")), "permission_denied", 403},
        {"outsider", outsider, groupBody(QStringLiteral("W1")), "permission_denied", 403},
        {"other corp", owner, QJsonObject{{"groupId", "W1"}, {"corpId", "C2"}}, "forbidden", 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer a = call(&VyrnWorkspaceService::workspaceDetail, c.who, c.body);
        EXPECT_EQ(a.err, QString::fromLatin1(c.err));
        EXPECT_EQ(a.status, c.status);
        EXPECT_TRUE(a.body.isEmpty());
    }
    // Works on a copy so that the fixture's owner keeps its tenant. The body is empty as well, and
    // the tenant error comes back rather than missing_workspace_id, which shows that the tenant is
    // checked first.
    AuthUser noTenant = owner;
    noTenant.tenantId = 0;
    EXPECT_EQ(call(&VyrnWorkspaceService::workspaceClose, noTenant, QJsonObject()).err,
              QStringLiteral("missing_tenant_id"));
}

// Closing has effects in several tables and on downloads in progress. Each effect is checked
// twice: it must reach W_1, and it must not reach WX1, whose id differs only where W_1 has an
// underscore.
TEST_F(WorkspaceServiceTest, CloseEndsMembershipReferencesAndOpenDownloads)
{
    // In an SQL LIKE pattern an underscore matches any one character, so an unescaped 'W_1:%'
    // would also match keys that begin with 'WX1:'. The two ids are chosen to expose that.
    workspace(QStringLiteral("W_1"), QStringLiteral("active"));
    workspace(QStringLiteral("WX1"), QStringLiteral("active"));
    request(QStringLiteral("R1"), QStringLiteral("W_1"), QStringLiteral("group.create"), QStringLiteral("approved"),
            jsonObject(R"({"ownerUsername":"olga-then"})"));
    const qint64 taskPk = task(ownerId);
    Q_UNUSED(taskPk);
    const qint64 res = resource(QStringLiteral("W_1"), QStringLiteral("T1"));
    const qint64 lookalike = resource(QStringLiteral("WX1"), QStringLiteral("T1"));
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Gives each resource one active reference of type 'group' whose key is the workspace id, a
    // colon and the resource's row id. The close has to find its references by this form of key.
    for (const auto& [ws, id] : {std::pair{QStringLiteral("W_1"), res}, std::pair{QStringLiteral("WX1"), lookalike}})
        exec(QStringLiteral("INSERT INTO content_reference(reference_id, content_object_id, corp_id, tenant_id, "
                            "reference_type, reference_key, active, created_at, updated_at) "
                            "VALUES(?,?,'C1',?,'group',?,1,?,?)"),
             {QStringLiteral("ref-") + ws, id, tenant, QStringLiteral("%1:%2").arg(ws).arg(id), now, now});

    std::atomic<int> ended{0};
    std::atomic<int> endedLookalike{0};
    // The callback key is the reference type, a colon and the reference key, so it must agree with
    // the rows inserted above. A different spelling would leave the counter at 0 even if the close
    // worked.
    registerAccessRevocationCallback(tenant, QString(), QStringLiteral("group:W_1:%1").arg(res), QStringLiteral("h1"),
                                     [&ended] { ++ended; });
    registerAccessRevocationCallback(tenant, QString(), QStringLiteral("group:WX1:%1").arg(lookalike),
                                     QStringLiteral("h2"), [&endedLookalike] { ++endedLookalike; });

    // Members and administrators who neither own nor lead may not close.
    for (const AuthUser& who : {member, admin}) {
        const Answer refused = call(&VyrnWorkspaceService::workspaceClose, who, groupBody(QStringLiteral("W_1")));
        EXPECT_EQ(refused.err, QStringLiteral("permission_denied"));
        EXPECT_EQ(refused.status, 403);
    }
    // The refused calls must not have changed anything; otherwise the leader's close below would
    // start from the wrong state.
    EXPECT_EQ(wsStatus(QStringLiteral("W_1")), QStringLiteral("active"));

    // The leader may close as well as the owner. This call names the workspace by "id", the
    // refused ones by "groupId".
    const Answer a = call(&VyrnWorkspaceService::workspaceClose, leader, QJsonObject{{"id", "W_1"}});
    ASSERT_TRUE(a.err.isEmpty()) << a.err.toStdString();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body.value("status").toString(), QStringLiteral("closed"));
    EXPECT_GT(a.body.value("closedAt").toInteger(), 0);
    EXPECT_TRUE(a.body.value("actions").toArray().isEmpty());
    // The close marks the memberships as removed and the detail leaves removed rows out, so the
    // list is empty.
    EXPECT_TRUE(a.body.value("members").toArray().isEmpty());
    // The name in R1's payload differs on purpose from the account's username, which shows that
    // the closed detail reads the request.
    EXPECT_EQ(a.body.value("ownerUsername").toString(), QStringLiteral("olga-then"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM project_workspace_member WHERE workspace_id='W_1' AND "
                                    "status<>'removed'")),
              0);
    // The check escapes the underscore too, or it would count WX1's references. In the C++ literal
    // each double backslash is a single one in the SQL.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM content_reference WHERE reference_key LIKE 'W\\_1:%' "
                                    "ESCAPE '\\' AND active=0 AND revoke_reason='workspace_closed'")),
              1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM content_reference WHERE reference_key LIKE 'WX1:%' AND "
                                    "active=1")),
              1);
    EXPECT_EQ(ended.load(), 1) << "the open download of the resource ended";
    EXPECT_EQ(endedLookalike.load(), 0);
    EXPECT_EQ(wsStatus(QStringLiteral("WX1")), QStringLiteral("active"));

    // The owner passes the permission check even though all memberships have ended, and so learns
    // the real reason, a 409, instead of permission_denied.
    const Answer again = call(&VyrnWorkspaceService::workspaceClose, owner, groupBody(QStringLiteral("W_1")));
    EXPECT_EQ(again.err, QStringLiteral("workspace_closed"));
    EXPECT_EQ(again.status, 409);
    const Answer noId = call(&VyrnWorkspaceService::workspaceClose, owner, QJsonObject());
    EXPECT_EQ(noId.err, QStringLiteral("missing_workspace_id"));
    EXPECT_EQ(noId.status, 400);
    // WX1 was never closed, so its callback is still registered and refers to a local counter. It
    // has to be removed before that counter goes out of scope.
    unregisterAccessRevocationCallback(tenant, QString(), QStringLiteral("group:WX1:%1").arg(lookalike),
                                       QStringLiteral("h2"));
}

// Two callers who are both allowed to close do so together. Exactly one may succeed, and the other
// must get a conflict rather than a second success.
TEST_F(WorkspaceServiceTest, TwoClosesAtOnceOneWins)
{
    workspace(QStringLiteral("RACE"), QStringLiteral("active"));
    const QString path = db().databaseName();
    std::atomic<int> ready{0};
    // Each thread writes only its own slot and the slots are read after both joins, so they need
    // no lock.
    Answer answers[2];
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
        threads[i] = std::thread([&, i] {
            // A Qt database connection may be used only in the thread that created it, so each
            // thread opens its own instead of sharing the fixture's.
            VyrnDb own(config);
            QString err;
            if (!own.open(&err)) {
                answers[i].err = err;
                return;
            }
            const AuthUser who = i == 0 ? owner : leader;
            ++ready;
            // Holds the first thread until the second has its connection open too. Without this
            // wait one close could be finished before the other began, and nothing would compete.
            while (ready.load() < 2) {
            }
            VyrnWorkspaceService service(config, own.database());
            answers[i].body =
                service.workspaceClose(who, groupBody(QStringLiteral("RACE")), &answers[i].err, &answers[i].status);
        });
    }
    for (std::thread& t : threads)
        t.join();
    Q_UNUSED(path);
    int ok = 0;
    for (const Answer& a : answers) {
        if (a.err.isEmpty()) {
            ++ok;
            EXPECT_EQ(a.status, 200);
        } else {
            // The loser may find the workspace already closed or lose on the state change itself.
            // Which of the two happens depends on timing, so both codes are accepted, each with
            // 409.
            EXPECT_TRUE(a.err == QStringLiteral("workspace_closed") ||
                        a.err == QStringLiteral("workspace_close_state_conflict"))
                << a.err.toStdString();
            EXPECT_EQ(a.status, 409);
        }
    }
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(wsStatus(QStringLiteral("RACE")), QStringLiteral("closed"));
}

// The workspaces differ in status, creation time and owner so that each case below can be told
// apart by the ids it returns, and in which order.
TEST_F(WorkspaceServiceTest, WorkspaceSearchVisibilityFiltersAndOrder)
{
    workspace(QStringLiteral("A-act"), QStringLiteral("active"), 100);
    workspace(QStringLiteral("B-pend"), QStringLiteral("pendingApproval"), 200);
    workspace(QStringLiteral("C-clo"), QStringLiteral("closed"), 300);
    // Shares the creation time 300 with C-clo but is inserted later. It is expected first, so ties
    // go to the higher row id.
    workspace(QStringLiteral("D-tie"), QStringLiteral("active"), 300);
    // A workspace of bob's where the owner has no part.
    row(QStringLiteral("project_workspace"), {{"corp_id", "C1"},
                                              {"tenant_id", tenant},
                                              {"workspace_id", "E-bob"},
                                              {"name", "Gamma-team"},
                                              {"owner_user_id", bobId},
                                              {"status", "active"},
                                              {"created_at", 50},
                                              {"updated_at", 50}});
    // Puts both LIKE wildcards into a name. Read as a pattern, "a_t" would also match the "a-t" in
    // "Gamma-team", so finding A-act alone proves that the underscore is escaped.
    exec(QStringLiteral("UPDATE project_workspace SET name='a_t 100%' WHERE workspace_id='A-act'"));
    exec(QStringLiteral("UPDATE project_workspace SET name='back\\slash' WHERE workspace_id='B-pend'"));
    // Pages count from 0: pageIdx 1 with pageRow 2 skips D-tie and C-clo and returns B-pend and
    // A-act. In the last case the offset is 2000000000 * 500, or 10^12, which does not fit in 32
    // bits; it must give an empty page and not wrap round. The role "Admin" is not "admin", so
    // that caller sees only what a user would, here nothing.
    const struct {
        const char* name;
        AuthUser who;
        const char* body;
        QStringList ids;
    } cases[] = {
        {"administrator sees all, newest first, ties by row id",
         admin,
         "{}",
         {"D-tie", "C-clo", "B-pend", "A-act", "E-bob"}},
        {"Admin is a user", caller(outsiderId, "otto", "Admin"), "{}", {}},
        {"owner: own in any status", owner, "{}", {"D-tie", "C-clo", "B-pend", "A-act"}},
        {"leader: only active", leader, "{}", {"D-tie", "A-act"}},
        {"member: only active", member, "{}", {"D-tie", "A-act"}},
        {"groupStatus wins", admin, R"({"groupStatus":"closed","status":"active"})", {"C-clo"}},
        {"status alone", admin, R"({"status":"active"})", {"D-tie", "A-act", "E-bob"}},
        {"empty groupStatus turns the filter off",
         admin,
         R"({"groupStatus":"","status":"closed"})",
         {"D-tie", "C-clo", "B-pend", "A-act", "E-bob"}},
        {"unknown status", admin, R"({"groupStatus":"weird"})", {}},
        {"underscore is literal", admin, R"({"kw":"a_t"})", {"A-act"}},
        {"percent is literal", admin, R"({"kw":"0%"})", {"A-act"}},
        {"backslash is literal", admin, R"({"kw":"k\\s"})", {"B-pend"}},
        {"keyword on the id", admin, R"({"kw":"c-CL"})", {"C-clo"}},
        {"page 1 of 2", admin, R"({"pageIdx":1,"pageRow":2})", {"B-pend", "A-act"}},
        {"beyond the rows", admin, R"({"pageIdx":2000000000,"pageRow":500})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer a = call(&VyrnWorkspaceService::workspaceSrh, c.who, jsonObject(c.body));
        ASSERT_TRUE(a.err.isEmpty()) << a.err.toStdString();
        EXPECT_EQ(texts(a.body.value("rows").toArray(), "groupId"), c.ids);
    }
    const Answer page = call(&VyrnWorkspaceService::workspaceSrh, admin, jsonObject(R"({"pageIdx":1,"pageRow":2})"));
    // The total counts all five matches, not the two on the page, and 5 rows at 2 a page make 3
    // pages.
    EXPECT_EQ(page.body.value("total").toInt(), 5);
    EXPECT_EQ(page.body.value("pageCnt").toInt(), 3);
    EXPECT_EQ(page.body.value("pageIdx").toInt(), 1);
    EXPECT_EQ(page.body.value("pageRow").toInt(), 2);
    // Rows are full details for the caller.
    const QJsonObject first = call(&VyrnWorkspaceService::workspaceSrh, owner, jsonObject(R"({"kw":"D-tie"})"))
                                  .body.value("rows")
                                  .toArray()
                                  .at(0)
                                  .toObject();
    EXPECT_EQ(texts(first.value("actions").toArray()), kAllActions);
    // The leader and the member that the fixture's workspace helper adds; this test adds no member
    // rows.
    EXPECT_EQ(first.value("members").toArray().size(), 2);

    // Both values are out of range, and the one reported is the page row.
    const Answer bad = call(&VyrnWorkspaceService::workspaceSrh, admin, jsonObject(R"({"pageIdx":-1,"pageRow":0})"));
    EXPECT_EQ(bad.err, QStringLiteral("bad_page_row"));
    EXPECT_EQ(bad.status, 400);
    // A row whose detail cannot be built stops the page with the builder's error.
    exec(QStringLiteral("ALTER TABLE approval_step RENAME TO approval_step_gone"));
    // Gives A-act a request, so its detail has steps to look up in the table that was just
    // renamed. This stays at the end of the test because later searches would fail as well.
    request(QStringLiteral("R1"), QStringLiteral("A-act"), QStringLiteral("group.create"), QStringLiteral("approved"),
            QJsonObject());
    const Answer broken = call(&VyrnWorkspaceService::workspaceSrh, admin, QJsonObject());
    // Only the start of the error is compared; what follows the colon is left open.
    EXPECT_TRUE(broken.err.startsWith(QStringLiteral("workspace_approval_steps_failed:"))) << broken.err.toStdString();
    EXPECT_EQ(broken.status, 500);
    // Newer workspaces come before A-act on this page, yet none of them is returned: one failing
    // row discards the whole page.
    EXPECT_TRUE(broken.body.isEmpty());
}

// A transfer is a task that a resource of the workspace refers to. The rows cover a task referred
// to twice, a resource without a task and a task that belongs to another workspace.
TEST_F(WorkspaceServiceTest, TransferSearch)
{
    workspace(QStringLiteral("W1"), QStringLiteral("active"));
    workspace(QStringLiteral("W2"), QStringLiteral("closed"));
    workspace(QStringLiteral("W3"), QStringLiteral("pendingApproval"));
    // The NULL subject tests the conversion to text, and the size of 5000000000 is above the
    // 32-bit range, so a narrower integer on the way would change it.
    const qint64 older = task(ownerId, {{"task_id", "T-old"},
                                        {"created_at", 100},
                                        {"display_no", "7"},
                                        {"subject", null()},
                                        {"file_cnt", 2},
                                        {"total_size", 5000000000LL}});
    task(ownerId, {{"task_id", "T-new"}, {"created_at", 300}, {"subject", "hello"}});
    task(ownerId, {{"task_id", "T-other"}, {"created_at", 400}});
    Q_UNUSED(older);
    resource(QStringLiteral("W1"), QStringLiteral("T-old"));
    resource(QStringLiteral("W1"), QStringLiteral("T-old"));  // the whole task and a single file of it
    resource(QStringLiteral("W1"), QStringLiteral("T-new"));
    // Has no task id, so it must add nothing to the result or to the total.
    resource(QStringLiteral("W1"), null(), QStringLiteral("libraryFile"));
    resource(QStringLiteral("W2"), QStringLiteral("T-other"));

    const Answer a = call(&VyrnWorkspaceService::workspaceTransferSrh, member, groupBody(QStringLiteral("W1")));
    ASSERT_TRUE(a.err.isEmpty()) << a.err.toStdString();
    // W1 has four resources but only two transfers: T-old counts once despite its two rows, and
    // the library file not at all.
    EXPECT_EQ(a.body.value("total").toInt(), 2);
    const QJsonArray rows = a.body.value("rows").toArray();
    EXPECT_EQ(texts(rows, "taskId"), (QStringList{"T-new", "T-old"}));
    const QJsonObject old = rows.at(1).toObject();
    // Fixes the number of keys in a row, so adding or dropping one has to be a deliberate change
    // here too.
    EXPECT_EQ(old.size(), 11);
    EXPECT_EQ(old.value("displayNo").toString(), QStringLiteral("7"));
    EXPECT_EQ(old.value("subject").toString(), QString());
    // toString also returns an empty string for a null or missing value, so the type needs a check
    // of its own.
    EXPECT_TRUE(old.value("subject").isString());
    EXPECT_EQ(old.value("fileCnt").toInt(), 2);
    EXPECT_EQ(old.value("totalSize").toInteger(), 5000000000LL);
    EXPECT_EQ(old.value("createdAt").toInteger(), 100);

    // The order of the checks shows in the codes: W2 with a pageRow of 0 answers workspace_closed,
    // so the status is tested before the paging. Unlike the detail, this search refuses a closed
    // workspace even to its owner.
    const struct {
        const char* name;
        AuthUser who;
        QJsonObject body;
        const char* err;
        int status;
    } refusals[] = {
        {"closed, even for the owner", owner, groupBody(QStringLiteral("W2")), "workspace_closed", 409},
        {"pending", owner, groupBody(QStringLiteral("W3")), "workspace_not_active", 409},
        {"status before paging", owner, QJsonObject{{"groupId", "W2"}, {"pageRow", 0}}, "workspace_closed", 409},
        {"bad paging", owner, QJsonObject{{"groupId", "W1"}, {"pageRow", 0}}, "bad_page_row", 400},
        {"unknown, administrator", admin, groupBody(QStringLiteral("NOPE")), "not_found", 404},
        {"unknown, user", owner, groupBody(QStringLiteral("NOPE")), "permission_denied", 403},
        {"outsider", outsider, groupBody(QStringLiteral("W1")), "permission_denied", 403},
        {"no id", owner, QJsonObject(), "missing_workspace_id", 400},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        const Answer r = call(&VyrnWorkspaceService::workspaceTransferSrh, c.who, c.body);
        EXPECT_EQ(r.err, QString::fromLatin1(c.err));
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.body.isEmpty());
    }
}

// Asks SQLite how it would run the join and requires the index by name, so renaming the index
// breaks this test too. The SQL is written out here and not taken from the service, so a change to
// the join there has to be repeated here.
TEST_F(WorkspaceServiceTest, TransferJoinUsesTheTaskIndex)
{
    QSqlQuery q(db());
    // EXPLAIN QUERY PLAN does not run the query, so the tenant and workspace values need not
    // exist.
    ASSERT_TRUE(q.exec(QStringLiteral(
        "EXPLAIN QUERY PLAN SELECT COUNT(DISTINCT t.id) FROM project_workspace_resource r JOIN task t ON "
        "t.tenant_id=r.tenant_id AND t.task_id=r.task_id WHERE r.tenant_id=1 AND r.workspace_id='W' AND r.task_id "
        "IS NOT NULL")));
    QStringList plan;
    while (q.next())
        plan << q.value(3).toString();
    EXPECT_TRUE(plan.join('\n').contains(QStringLiteral("idx_task_tenant_task_id"))) << plan.join('\n').toStdString();
}

// A key that is absent from the body leaves its column alone, while a key that is present changes
// it, even when its value is empty or null.
TEST_F(WorkspaceServiceTest, RenameChangesOnlyTheMembersGiven)
{
    workspace(QStringLiteral("W1"), QStringLiteral("active"));
    exec(QStringLiteral("UPDATE project_workspace SET description='old', updated_at=1 WHERE workspace_id='W1'"));
    // The cases share one row and run in order, each starting from what the last one left. The
    // empty description becomes NULL and the name stays; then both are trimmed to "N1" and "new";
    // a body with only the id keeps both; a null name is stored as an empty text; and the number
    // 12 as "12". Moving a case changes what the next ones must expect.
    const struct {
        const char* body;
        const char* name;
        QVariant description;
    } cases[] = {
        {R"({"groupId":"W1","description":""})", "Team W1", QVariant()},
        {R"({"groupId":"W1","description":" new ","name":" N1 "})", "N1", QStringLiteral("new")},
        {R"({"groupId":"W1"})", "N1", QStringLiteral("new")},
        {R"({"groupId":"W1","name":null})", "", QStringLiteral("new")},
        {R"({"groupId":"W1","name":12})", "12", QStringLiteral("new")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Set back before each case so that every call has to show its own new time, even the one
        // that changes neither name nor description.
        exec(QStringLiteral("UPDATE project_workspace SET updated_at=1 WHERE workspace_id='W1'"));
        const Answer a = call(&VyrnWorkspaceService::workspaceMod, leader, jsonObject(c.body));
        ASSERT_TRUE(a.err.isEmpty()) << a.err.toStdString();
        EXPECT_EQ(a.body.value("name").toString(), QString::fromLatin1(c.name));
        QSqlQuery q(db());
        ASSERT_TRUE(q.exec(QStringLiteral("SELECT name, description, updated_at FROM project_workspace WHERE "
                                          "workspace_id='W1'")) &&
                    q.next());
        EXPECT_EQ(q.value(0).toString(), QString::fromLatin1(c.name));
        // A null QVariant in the table stands for SQL NULL. It is compared apart from the text
        // because NULL and an empty string both read as an empty QString.
        EXPECT_EQ(q.value(1).isNull(), c.description.isNull());
        if (!c.description.isNull()) {
            EXPECT_EQ(q.value(1).toString(), c.description.toString());
        }
        EXPECT_GT(q.value(2).toLongLong(), 1);
    }
    const struct {
        AuthUser who;
        const char* body;
        const char* err;
        int status;
    } refusals[] = {
        {member, R"({"groupId":"W1","name":"x"})", "permission_denied", 403},
        {admin, R"({"groupId":"W1","name":"x"})", "permission_denied", 403},
        {owner, R"({"name":"x"})", "missing_workspace_id", 400},
    };
    for (const auto& c : refusals) {
        const Answer a = call(&VyrnWorkspaceService::workspaceMod, c.who, jsonObject(c.body));
        EXPECT_EQ(a.err, QString::fromLatin1(c.err)) << c.body;
        EXPECT_EQ(a.status, c.status);
    }
    // The status is set directly, without the close call, so only the status can cause the
    // refusal; the owner may otherwise rename.
    exec(QStringLiteral("UPDATE project_workspace SET status='closed' WHERE workspace_id='W1'"));
    const Answer closed =
        call(&VyrnWorkspaceService::workspaceMod, owner, jsonObject(R"({"groupId":"W1","name":"x"})"));
    EXPECT_EQ(closed.err, QStringLiteral("workspace_closed"));
    EXPECT_EQ(closed.status, 409);

    // A uniqueness refusal keeps the old name.
    exec(QStringLiteral("UPDATE project_workspace SET status='active' WHERE workspace_id='W1'"));
    workspace(QStringLiteral("W2"), QStringLiteral("active"), 100, false);
    // The index can be created because the two names, "12" and "Team W2", differ at this point.
    // The rename that follows would make them equal, and the database's refusal must reach the
    // caller as a 409.
    exec(QStringLiteral("CREATE UNIQUE INDEX ux_test_workspace_name ON project_workspace(tenant_id, name)"));
    const Answer clash =
        call(&VyrnWorkspaceService::workspaceMod, owner, jsonObject(R"({"groupId":"W1","name":"Team W2"})"));
    EXPECT_EQ(clash.err, QStringLiteral("workspace_conflict"));
    EXPECT_EQ(clash.status, 409);
    // "12" is the name left by the last case of the table above, so changing that case means
    // changing this value.
    EXPECT_EQ(orgExec(db(), QStringLiteral("SELECT name FROM project_workspace WHERE workspace_id='W1'")).toString(),
              QStringLiteral("12"));
}

// The same call is made in four situations: no policy yet, a complete one, one without a tenant,
// and one that belongs to a different tenant. It must insert, do nothing, fill in the tenant and
// refuse, in that order.
TEST_F(WorkspaceServiceTest, GroupCreatePolicySeeding)
{
    VyrnWorkspaceService service(config, db());
    QString err;
    int status = -1;
    ASSERT_TRUE(service.ensureGroupCreateApprovalPolicy(QStringLiteral("C1"), tenant, &err, &status));
    QSqlQuery q(db());
    ASSERT_TRUE(
        q.exec(QStringLiteral("SELECT corp_id, tenant_id, policy_id, approval_type, enabled, levels_json, "
                              "options_json, updated_at FROM approval_policy WHERE approval_type='group.create'")));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("C1"));
    EXPECT_EQ(q.value(1).toLongLong(), tenant);
    EXPECT_EQ(q.value(2).toString(), QStringLiteral("group.create"));
    EXPECT_EQ(q.value(4).toInt(), 1);
    // Compared as text, so a different key order or extra spaces would fail although the JSON
    // meant the same.
    EXPECT_EQ(q.value(5).toString(), QStringLiteral(R"([{"actorType":"role","actorRef":"admin"}])"));
    EXPECT_EQ(q.value(6).toString(), QStringLiteral("{}"));
    const qint64 stamped = q.value(7).toLongLong();
    EXPECT_FALSE(q.next());
    q.finish();

    // Plants a value that a fresh time stamp could not equal, so any rewrite by the second call
    // would show.
    exec(QStringLiteral("UPDATE approval_policy SET updated_at=5"));
    ASSERT_TRUE(service.ensureGroupCreateApprovalPolicy(QStringLiteral("C1"), tenant, &err, &status));
    EXPECT_EQ(scalar(QStringLiteral("SELECT updated_at FROM approval_policy")), 5) << "the second call writes nothing";
    // Confirms that the first call stored a time above the planted 5; without that, the check
    // before it would prove little.
    EXPECT_GT(stamped, 5);

    // Rows from before tenants were recorded carry none; the tenant triggers refuse to write such a row today.
    QStringList triggers;
    {
        // The names are collected first, and the inner block ends this query before any trigger is
        // dropped, so the schema is not changed while it is still being read.
        QSqlQuery t(db());
        ASSERT_TRUE(t.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type='trigger' AND "
                                          "tbl_name='approval_policy'")));
        while (t.next())
            triggers << t.value(0).toString();
    }
    for (const QString& t : triggers)
        exec(QStringLiteral("DROP TRIGGER \"%1\"").arg(t));
    exec(QStringLiteral("UPDATE approval_policy SET tenant_id=NULL"));
    ASSERT_TRUE(service.ensureGroupCreateApprovalPolicy(QStringLiteral("C1"), tenant, &err, &status));
    EXPECT_EQ(scalar(QStringLiteral("SELECT tenant_id FROM approval_policy")), tenant);

    // The policy of C1 now carries the first tenant. Asking for the same corp under another tenant
    // must fail and must neither take the row over nor add a second one, as the final count
    // confirms.
    const qint64 other = seed.tenant(QStringLiteral("C2"));
    EXPECT_FALSE(service.ensureGroupCreateApprovalPolicy(QStringLiteral("C1"), other, &err, &status));
    EXPECT_EQ(err, QStringLiteral("approval_policy_tenant_mismatch"));
    EXPECT_EQ(status, 409);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM approval_policy")), 1);
}
