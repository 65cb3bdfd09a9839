// Applying for a workspace and asking to add a member: the user and approver lookups, the payload the approvers
// see, the write transaction with the approval request and its materials (every failure leaving nothing behind and
// the attachment reservation released), and the road through the approval workflow's decisions.
#include "workspace_service_fixture.h"

#include "approval/vyrn_approval.h"
#include "support/clamd_suite.h"

#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

using namespace zulvas_test;

namespace
{

// Fixture for these tests. bob applies, aud can approve because SetUp gives that user the auditor
// role, and carol and dave serve as members to add. The helpers read the database directly, so a
// test checks what was stored and not just what the service answered.
class WorkspaceApprovalTest : public WorkspaceServiceTest
{
  protected:
    // The base SetUp must run first, because seed, tenant and caller are used right after it.
    // Seeding problems are collected in seed.error() and checked once at the end, so a failed
    // insert stops the test here and doesn't show up later as a puzzling lookup failure.
    void SetUp() override
    {
        WorkspaceServiceTest::SetUp();
        auditorRole = seed.builtinRole(QStringLiteral("auditor"));
        ASSERT_GT(auditorRole, 0);
        audId = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("aud"));
        seed.assign(audId, auditorRole);
        carolId = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("carol"));
        daveId = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("dave"));
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
        aud = caller(audId, QStringLiteral("aud"));
    }
    // The hooks and the observer are installed through static setters, so they would outlive this
    // test object. Some hooks capture locals of a test by reference. Clearing them here keeps a
    // later test from calling into variables that no longer exist.
    void TearDown() override
    {
        VyrnApprovalService::setHooksForTesting({});
        setWorkspaceObserverForTesting({});
        WorkspaceServiceTest::TearDown();
    }

    // The table and condition are spliced into the SQL as text, while the values are bound to its
    // placeholders. The table text may therefore carry an alias, as in "approval_material m".
    // Without a condition the WHERE becomes 1 and all rows count.
    qint64 count(const QString& table, const QString& where = QStringLiteral("1"), const QVariantList& values = {})
    {
        return scalar(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2").arg(table, where), values);
    }
    // Nothing of an application remains: no workspace, member, approval request or step.
    void expectNothingWritten(const std::string& label)
    {
        EXPECT_EQ(count(QStringLiteral("project_workspace")), 0) << label;
        EXPECT_EQ(count(QStringLiteral("project_workspace_member")), 0) << label;
        EXPECT_EQ(count(QStringLiteral("approval_request")), 0) << label;
        EXPECT_EQ(count(QStringLiteral("approval_step")), 0) << label;
    }
    // An active attachment reservation as the reservation service leaves it before the transaction.
    void reservation(const QString& id)
    {
        // The id doubles as the idempotency key. The row starts as active with no release reason,
        // so reservationState() reads it as "active/" until an operation under test changes it.
        row(QStringLiteral("storage_reservation"), {{"reservation_id", id},
                                                    {"corp_id", "C1"},
                                                    {"tenant_id", tenant},
                                                    {"operation_type", "approval_attachment"},
                                                    {"owner_type", "group"},
                                                    {"owner_key", "W"},
                                                    {"idempotency_key", id},
                                                    {"volume_key", "db"},
                                                    {"volume_role", "database"},
                                                    {"granted_bytes", 100},
                                                    {"reserved_bytes", 100},
                                                    {"state", "active"},
                                                    {"created_at", 1},
                                                    {"updated_at", 1},
                                                    {"expires_at", 4102444800LL}});
    }
    // Joins state and release reason into one text, so a single comparison covers both: "active/"
    // while held, "released/approval_operation_rolled_back" after a rollback. A missing row or a
    // failed query gives a null string, which matches neither and so fails the expectation.
    QString reservationState(const QString& id)
    {
        QSqlQuery q(db());
        q.prepare(QStringLiteral("SELECT state || '/' || COALESCE(release_reason,'') FROM storage_reservation WHERE "
                                 "reservation_id=?"));
        q.addBindValue(id);
        return q.exec() && q.next() ? q.value(0).toString() : QString();
    }
    // Every reservation asked for answers `id` (empty: none needed).
    void reserveAs(VyrnApprovalService::Hooks& hooks, const QString& id)
    {
        // The lambda keeps its own copy of id, because the hook is called long after reserveAs()
        // has returned. On success it leaves the error and status outputs alone.
        hooks.ensureAttachmentReservation = [id](const QJsonObject&, QString* out, QString*, int*) {
            *out = id;
            return true;
        };
    }
    // A missing row or a failed query yields an empty object. The field comparisons in the tests
    // then fail, so an absent request can't pass for a stored one.
    QJsonObject storedPayload(const QString& requestId)
    {
        QSqlQuery q(db());
        q.prepare(QStringLiteral("SELECT payload_json FROM approval_request WHERE request_id=?"));
        q.addBindValue(requestId);
        if (!q.exec() || !q.next())
            return QJsonObject();
        return QJsonDocument::fromJson(q.value(0).toString().toUtf8()).object();
    }
    // The smallest body that gets through: a name and one approver who holds the auditor role.
    // Tests insert further fields to reach the path they want.
    QJsonObject applyBody(const QString& name = QStringLiteral("Proj"))
    {
        return QJsonObject{{"name", name}, {"approverUsernames", QJsonArray{"aud"}}};
    }
    // Runs one decision through a service of its own on the same database. aud approves or
    // rejects. Any other op text falls through to a cancel by bob, so the cancel path needs a
    // request that bob submitted.
    Answer decide(const char* op, const QString& requestId)
    {
        VyrnApprovalService approvals(config, db());
        Answer a;
        a.status = 200;
        const QJsonObject body{{"requestId", requestId}, {"corpId", "C1"}};
        a.body = QLatin1String(op) == QLatin1String("approve") ? approvals.approvalApprove(aud, body, &a.err, &a.status)
                 : QLatin1String(op) == QLatin1String("reject")
                     ? approvals.approvalReject(aud, body, &a.err, &a.status)
                     : approvals.approvalCancel(bob, body, &a.err, &a.status);
        return a;
    }

    qint64 auditorRole = 0, audId = 0, carolId = 0, daveId = 0;
    AuthUser aud;
};

// Resolves the user named in a request body. The table fixes the order in which the fields are
// consulted and shows that a disabled user, a user of another tenant and an unknown name all get
// the same answer, user_not_found with 404.
TEST_F(WorkspaceApprovalTest, RequestedUserLookup)
{
    // The trailing 1 seeds the account as disabled. It is then looked up by name and by id, since
    // both ways must refuse it.
    const qint64 disabled = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("gone"), QStringLiteral("user"), 1);
    const qint64 otherTenant = seed.tenant(QStringLiteral("C2"));
    seed.user(otherTenant, QStringLiteral("C2"), QStringLiteral("zed"));
    // A user whose name is the decimal id of another user: digits always mean an id.
    seed.user(tenant, QStringLiteral("C1"), QString::number(aliceId));
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    struct Case {
        QJsonObject body;
        qint64 id;
        const char* err;
        int status;
    };
    const QString bobText = QString::number(bobId);
    // userId comes first, then username, then memberUsername. A null userId counts as absent and
    // lets username decide, but an empty one counts as given: {"userId":"","username":"bob"} ends
    // in missing_user_id and doesn't fall back to bob. Names are trimmed, so " alice " finds
    // alice. Ids are accepted as text and as JSON numbers.
    const Case cases[] = {
        {{{"userId", bobText}}, bobId, "", 0},
        {{{"userId", double(bobId)}}, bobId, "", 0},
        {{{"userId", QString::number(aliceId)}, {"username", "bob"}}, aliceId, "", 0},
        {{{"username", "bob"}, {"memberUsername", "alice"}}, bobId, "", 0},
        {{{"memberUsername", " alice "}}, aliceId, "", 0},
        {{{"userId", QJsonValue()}, {"username", "bob"}}, bobId, "", 0},
        {{{"username", QString::number(aliceId)}}, aliceId, "", 0},
        {{{"userId", ""}, {"username", "bob"}}, 0, "missing_user_id", 400},
        {{}, 0, "missing_user_id", 400},
        {{{"username", "gone"}}, 0, "user_not_found", 404},
        {{{"userId", QString::number(disabled)}}, 0, "user_not_found", 404},
        {{{"username", "zed"}}, 0, "user_not_found", 404},
        {{{"username", "nobody"}}, 0, "user_not_found", 404},
    };
    for (const Case& c : cases) {
        const std::string label = QJsonDocument(c.body).toJson(QJsonDocument::Compact).toStdString();
        VyrnWorkspaceService service(config, db());
        QString err;
        int status = 0;
        EXPECT_EQ(service.lookupRequestedUserId(tenant, c.body, &err, &status), c.id) << label;
        EXPECT_EQ(err, QLatin1String(c.err)) << label;
        // A zero status in the table marks a successful lookup, where only the id and the empty
        // error text matter.
        if (c.status) {
            EXPECT_EQ(status, c.status) << label;
        }
    }
}

// Checks which approver field is used and who may be named. Three seeded users each miss one
// condition: retired is a disabled account holding the role, offrole holds a disabled role with
// the same name, and faud holds the built-in role but belongs to another tenant.
TEST_F(WorkspaceApprovalTest, ApproverList)
{
    const qint64 retired =
        seed.user(tenant, QStringLiteral("C1"), QStringLiteral("retired"), QStringLiteral("user"), 1);
    seed.assign(retired, auditorRole);
    // A tenant role that is also called auditor, but disabled. A check by role name alone would
    // accept its holder, so this row shows that the role must be active too.
    const qint64 offRole = seed.tenantRole(tenant, QStringLiteral("C1"), QStringLiteral("auditor"), {}, 1);
    const qint64 offUser = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("offrole"));
    seed.assign(offUser, offRole);
    const qint64 otherTenant = seed.tenant(QStringLiteral("C2"));
    const qint64 foreign = seed.user(otherTenant, QStringLiteral("C2"), QStringLiteral("faud"));
    seed.assign(foreign, auditorRole);
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    struct Case {
        const char* body;
        QStringList list;
        const char* err;
    };
    const QString audText = QString::number(audId);
    // Kept in a named variable because the table stores a bare pointer into it. The data of a
    // temporary would be gone before the loop reads it.
    const QByteArray byId = QStringLiteral(R"({"approver":"%1"})").arg(audText).toUtf8();
    // Entries are trimmed but duplicates stay, so [" aud ","aud"] gives two. Blank and non-text
    // entries are dropped, and if none is left the next field is tried: ["",5] falls through to
    // approverUsername. An approverUsername that is present but empty ends the search, so approver
    // is not consulted. No approver at all gives an empty list and no error. A numeric id is
    // returned as the text that was sent.
    const Case cases[] = {
        {R"({"approverUsernames":[" aud ","aud"]})", {"aud", "aud"}, ""},
        {R"({"approverUsernames":["aud"],"approver":"bob"})", {"aud"}, ""},
        {R"({"approverUsernames":["  ",""]})", {}, ""},
        {R"({"approverUsernames":["",5],"approverUsername":"aud","approver":"bob"})", {"aud"}, ""},
        {R"({"approverUsername":"","approver":"aud"})", {}, ""},
        {R"({"approverUsernames":"aud"})", {}, ""},
        {byId.constData(), {audText}, ""},
        {R"({"approverUsernames":["bob"]})", {}, "approval_invalid_approver:approverUsernames entry \"bob\" is not an active user holding the active auditor role; name such a user or give this user the auditor role"},
        {R"({"approverUsernames":["aud","retired"]})", {}, "approval_invalid_approver:approverUsernames entry \"retired\" is not an active user holding the active auditor role; name such a user or give this user the auditor role"},
        {R"({"approver":"offrole"})", {}, "approval_invalid_approver:approver \"offrole\" is not an active user holding the active auditor role; name such a user or give this user the auditor role"},
        {R"({"approver":"faud"})", {}, "approval_invalid_approver:approver \"faud\" is not an active user holding the active auditor role; name such a user or give this user the auditor role"},
    };
    for (const Case& c : cases) {
        VyrnWorkspaceService service(config, db());
        // Starts with a marker entry, so the rows expecting an empty list pass only if the service
        // really replaced the content.
        QJsonArray list{"untouched"};
        QString err;
        int status = 0;
        const bool ok = service.approverList(tenant, jsonObject(c.body), &list, &err, &status);
        EXPECT_EQ(err, QLatin1String(c.err)) << c.body;
        EXPECT_EQ(ok, err.isEmpty()) << c.body;
        if (ok)
            EXPECT_EQ(texts(list), c.list) << c.body;
        else
            EXPECT_EQ(status, 400) << c.body;
    }
}

// Checks how request fields are merged into the payload shown to approvers and into the one for
// the materials step. The two differ in a single case: a reservation id given at the top level of
// the body goes to the materials alone.
TEST_F(WorkspaceApprovalTest, PayloadExtension)
{
    // Pins the size of the reserved set, so adding or removing a key has to be a deliberate change
    // here as well.
    EXPECT_EQ(reservedWorkspacePayloadKeys().size(), 40);
    // Equal addresses show that both calls return the same object and not a new set per call.
    EXPECT_EQ(&reservedWorkspacePayloadKeys(), &reservedWorkspacePayloadKeys());
    const QJsonObject core{{"groupId", "W"}, {"name", "N"}, {"members", QJsonArray{}}};
    struct Case {
        const char* body;
        const char* payload;    // the expected approval payload
        const char* materials;  // the expected materials payload; null: equal to the payload
    };
    // An approvalNote that is present hides approval_note even when blank. Fields of the nested
    // payload override the top level, so note "p" beats "top". Reserved names are dropped from it
    // whatever their case or underscores, which is why Group_Id, MEMBERS and name leave the core
    // values as they were, while the unreserved extra passes. Wrong types are normalised: text
    // attachments become an empty list, and a text collaboration is left out.
    const Case cases[] = {
        {R"({"approvalNote":" n "})", R"({"groupId":"W","name":"N","members":[],"approvalNote":"n"})", nullptr},
        {R"({"approval_note":"s"})", R"({"groupId":"W","name":"N","members":[],"approvalNote":"s"})", nullptr},
        {R"({"approvalNote":" ","approval_note":"s"})", R"({"groupId":"W","name":"N","members":[]})", nullptr},
        {R"({"approvalAttachments":"x"})", R"({"groupId":"W","name":"N","members":[],"approvalAttachments":[]})",
         nullptr},
        {R"({"collaboration":{"ccUserIds":["1"]}})",
         R"({"groupId":"W","name":"N","members":[],"collaboration":{"ccUserIds":["1"]}})", nullptr},
        {R"({"collaboration":"no"})", R"({"groupId":"W","name":"N","members":[]})", nullptr},
        {R"({"approvalNote":"top","payload":{"Group_Id":"x","MEMBERS":[],"name":"evil","approvalNote":"p","extra":1}})",
         R"({"groupId":"W","name":"N","members":[],"approvalNote":"p","extra":1})", nullptr},
        {R"({"approvalStorageReservationId":" r "})", R"({"groupId":"W","name":"N","members":[]})",
         R"({"groupId":"W","name":"N","members":[],"approvalStorageReservationId":"r"})"},
        {R"({"payload":{"approvalStorageReservationId":"p"}})",
         R"({"groupId":"W","name":"N","members":[],"approvalStorageReservationId":"p"})", nullptr},
        {R"({"approvalStorageReservationId":"","payload":{"approvalStorageReservationId":"p"}})",
         R"({"groupId":"W","name":"N","members":[],"approvalStorageReservationId":"p"})", nullptr},
    };
    for (const Case& c : cases) {
        // The function edits the payload in place, so each row works on a fresh copy of core.
        QJsonObject payload = core;
        QJsonObject materials;
        applyWorkspacePayloadExtension(jsonObject(c.body), &payload, &materials);
        EXPECT_EQ(payload, jsonObject(c.payload)) << c.body;
        EXPECT_EQ(materials, jsonObject(c.materials ? c.materials : c.payload)) << c.body;
    }
}

// Follows a successful application through its results: the answer, the workspace row, the member
// rows and the payload stored for the approvers. A second application then covers the explicit
// group id and the members[] form.
TEST_F(WorkspaceApprovalTest, ApplicationWritesTheWorkspaceMembersAndRequest)
{
    profile(carolId, QStringLiteral("Design"), QStringLiteral("Lead"));
    exec(QStringLiteral("UPDATE app_user SET display_name='Carol C' WHERE id=?"), {carolId});
    QJsonObject body = applyBody(QStringLiteral(" Proj "));
    body.insert("description", "");
    // Members are named by plain text or by object. carol appears twice and bob is the caller, so
    // those entries collapse. The last object carries alice's id beside an empty username, and the
    // empty username decides, so alice is not added. That leaves bob, carol and dave.
    body.insert("memberUsernames", QJsonArray{"carol", QJsonObject{{"userId", QString::number(daveId)}}, "carol", "bob",
                                              "", QJsonObject{{"username", ""}, {"userId", QString::number(aliceId)}}});
    // alice is the one user named here, so her absence from the rows proves that members[] is
    // ignored when memberUsernames supplies entries.
    body.insert("members", QJsonArray{"alice"});
    const Answer a = call(&VyrnWorkspaceService::workspaceApply, bob, body);
    ASSERT_TRUE(a.err.isEmpty()) << a.err.toStdString();
    EXPECT_EQ(a.status, 200);
    const QString ws = a.body.value("groupId").toString();
    EXPECT_EQ(ws.size(), 26);
    EXPECT_EQ(a.body.value("status").toString(), QStringLiteral("pendingApproval"));
    const QString requestId = a.body.value("approvalRequestId").toString();
    ASSERT_FALSE(requestId.isEmpty());

    QSqlQuery q(db());
    // An empty description is stored as NULL in the row, while the payload checked further down
    // keeps it as empty text. Equal created_at and updated_at mean that a new row gets one
    // timestamp for both.
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT name, description IS NULL, owner_user_id, leader_user_id, status, "
                                      "created_at=updated_at, corp_id FROM project_workspace")));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("Proj"));
    EXPECT_TRUE(q.value(1).toBool());
    EXPECT_EQ(q.value(2).toLongLong(), bobId);
    EXPECT_EQ(q.value(3).toLongLong(), bobId);
    EXPECT_EQ(q.value(4).toString(), QStringLiteral("pendingApproval"));
    EXPECT_TRUE(q.value(5).toBool());
    EXPECT_EQ(q.value(6).toString(), QStringLiteral("C1"));
    EXPECT_FALSE(q.next());

    // Ordering by id shows the order of insertion: the leader's row is written first, then the
    // members in the order of the request. All of them stay pending until the approval is decided.
    ASSERT_TRUE(
        q.exec(QStringLiteral("SELECT user_id, member_role, status FROM project_workspace_member ORDER BY id")));
    QStringList rows;
    while (q.next())
        rows << QStringLiteral("%1/%2/%3").arg(q.value(0).toString(), q.value(1).toString(), q.value(2).toString());
    EXPECT_EQ(rows, (QStringList{QStringLiteral("%1/leader/pending").arg(bobId),
                                 QStringLiteral("%1/member/pending").arg(carolId),
                                 QStringLiteral("%1/member/pending").arg(daveId)}))
        << "duplicates and the caller collapse; blanks and an empty username are skipped; members[] unused";

    const QJsonObject payload = storedPayload(requestId);
    EXPECT_EQ(payload.value("groupId").toString(), ws);
    EXPECT_EQ(payload.value("name").toString(), QStringLiteral("Proj"));
    EXPECT_EQ(payload.value("description"), QJsonValue("")) << "empty text, not null";
    // Comparing with a QJsonValue built from text also checks the type. Ids travel as decimal
    // strings, because a JSON number is read as a double and can't hold every 64-bit id exactly.
    EXPECT_EQ(payload.value("ownerUserId"), QJsonValue(QString::number(bobId)));
    EXPECT_EQ(payload.value("leaderUserId"), QJsonValue(QString::number(bobId)));
    EXPECT_EQ(payload.value("approverUsernames").toArray(), QJsonArray{"aud"});
    EXPECT_EQ(texts(payload.value("memberUserIds").toArray()),
              (QStringList{QString::number(bobId), QString::number(carolId), QString::number(daveId)}));
    const QJsonArray members = payload.value("members").toArray();
    ASSERT_EQ(members.size(), 3);
    const QJsonObject carol = members.at(1).toObject();
    EXPECT_EQ(carol.value("userId"), QJsonValue(QString::number(carolId)));
    EXPECT_EQ(carol.value("username"), QJsonValue("carol"));
    EXPECT_EQ(carol.value("name"), QJsonValue("Carol C"));
    EXPECT_EQ(carol.value("memberRole"), QJsonValue("member"));
    // With a display name the text is "name (username)". The member addition test covers the other
    // case, where the bare username is expected.
    EXPECT_EQ(carol.value("displayText").toString(), QStringLiteral("Carol C (carol)"));
    EXPECT_EQ(carol.value("department").toString(), QStringLiteral("Design"));
    EXPECT_EQ(carol.value("title").toString(), QStringLiteral("Lead"));
    EXPECT_EQ(members.at(0).toObject().value("memberRole").toString(), QStringLiteral("leader"));
    EXPECT_EQ(count("approval_request", "approval_type='group.create' AND target_id=? AND status='pending'", {ws}), 1);

    // An explicit id of the members[] form, used because memberUsernames is empty.
    QJsonObject second = applyBody(QStringLiteral("Second"));
    second.insert("groupId", "ws-2");
    second.insert("memberUsernames", QJsonArray{});
    second.insert("members", QJsonArray{"carol", QJsonObject{{"userId", double(daveId)}}});
    const Answer b = call(&VyrnWorkspaceService::workspaceApply, alice, second);
    ASSERT_TRUE(b.err.isEmpty()) << b.err.toStdString();
    EXPECT_EQ(b.body.value("groupId").toString(), QStringLiteral("ws-2"));
    // Three rows: alice as the applicant, carol named by text and dave by a numeric id.
    EXPECT_EQ(count("project_workspace_member", "workspace_id='ws-2'"), 3);
}

// Walks through the refusals of an application and checks two things after each: no row is left
// behind, and the reservation was released only if the operation had already obtained it.
TEST_F(WorkspaceApprovalTest, ApplicationRefusalsLeaveNothing)
{
    VyrnApprovalService::Hooks hooks;
    reserveAs(hooks, QStringLiteral("RSV"));
    VyrnApprovalService::setHooksForTesting(hooks);
    // A copy of bob with a zero id, so the missing user id is the sole difference from a valid
    // caller.
    AuthUser nobody = bob;
    nobody.userId = 0;
    struct Case {
        const char* label;
        AuthUser who;
        QJsonObject body;
        const char* err;
        int status;
        bool reserved;  // the refusal comes after the reservation
    };
    // The first four rows are refused before the reservation hook is consulted, so RSV stays
    // active. The unknown member "zed" is found out later, when the reservation is already held,
    // and that refusal must give it back. Moving a check across that point changes the reserved
    // flag of its row.
    const Case cases[] = {
        {"blank name", bob, {{"name", "  "}}, "bad_workspace_request", 400, false},
        {"no caller id", nobody, applyBody(), "bad_workspace_request", 400, false},
        {"bad id", bob, {{"name", "P"}, {"groupId", "a b"}}, "bad_workspace_id", 400, false},
        {"bad approver", bob, {{"name", "P"}, {"approver", "carol"}}, "approval_invalid_approver:approver \"carol\" is not an active user holding the active auditor role; name such a user or give this user the auditor role", 400, false},
        {"unknown member",
         bob,
         {{"name", "P"}, {"approver", "aud"}, {"memberUsernames", QJsonArray{"carol", "zed"}}},
         "user_not_found",
         404,
         true},
    };
    for (const Case& c : cases) {
        // Replaces the row for each case, because a release by one case would otherwise still be
        // visible in the next.
        exec(QStringLiteral("DELETE FROM storage_reservation"));
        reservation(QStringLiteral("RSV"));
        const Answer a = call(&VyrnWorkspaceService::workspaceApply, c.who, c.body);
        EXPECT_EQ(a.err, QLatin1String(c.err)) << c.label;
        EXPECT_EQ(a.status, c.status) << c.label;
        EXPECT_TRUE(a.body.isEmpty()) << c.label;
        expectNothingWritten(c.label);
        EXPECT_EQ(reservationState("RSV"),
                  c.reserved ? QStringLiteral("released/approval_operation_rolled_back") : QStringLiteral("active/"))
            << c.label;
    }

    // The same explicit id twice: the second insert meets the UNIQUE constraint.
    QJsonObject body = applyBody();
    body.insert("groupId", "dup");
    exec(QStringLiteral("DELETE FROM storage_reservation"));
    reservation(QStringLiteral("RSV"));
    ASSERT_TRUE(call(&VyrnWorkspaceService::workspaceApply, bob, body).err.isEmpty());
    EXPECT_EQ(reservationState("RSV"), QStringLiteral("active/")) << "a committed operation keeps its reservation";
    // carol repeats bob's body, so the conflict is about the workspace id and not about the same
    // person applying twice. The counts that follow stay at one: the rollback of the second
    // attempt doesn't touch the committed first one.
    const Answer again = call(&VyrnWorkspaceService::workspaceApply, caller(carolId, QStringLiteral("carol")), body);
    EXPECT_EQ(again.err, QStringLiteral("workspace_exists"));
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(count("project_workspace"), 1);
    EXPECT_EQ(count("approval_request"), 1);
    // The hook hands the same RSV to both calls. It survived the first because that one committed,
    // and the rollback of the second releases it.
    EXPECT_EQ(reservationState("RSV"), QStringLiteral("released/approval_operation_rolled_back"));
}

}  // namespace

namespace
{

// The approval sequence's failure paths, each steered through the approval service's seams: what the caller is
// told, and that the workspace, its members and the request are gone and the reservation released afterwards.
TEST_F(WorkspaceApprovalTest, SequenceFailuresRollBackAndReleaseTheReservation)
{
    // The points at which the sequence can break, in the order it reaches them. The two Persist
    // steps are not separate entry points: the materials step fails first, and then recording its
    // scans fails as well.
    enum class Fail { Reservation, Begin, Submission, MaterialsScansKept, PersistCode, PersistNoCode, Commit };
    struct Case {
        const char* label;
        Fail step;
        const char* err;  // prefix of the error
        int status;
        bool released;
        int persisted;  // calls of the deferred scan persistence
    };
    // A failed reservation has nothing to release, so it alone leaves RSV active. Begin and
    // Submission fail before the materials step, so no scans wait to be recorded and the persist
    // count is 0. From the materials step on, the count is 1.
    const Case cases[] = {
        {"reservation", Fail::Reservation, "tenant_quota_exceeded", 507, false, 0},
        {"begin", Fail::Begin, "workspace_tx_begin_failed:cannot start a transaction within a transaction", 500, true,
         0},
        {"submission", Fail::Submission, "bad_approval_cc_users", 400, true, 0},
        {"materials", Fail::MaterialsScansKept, "approval_material_scan_blocked", 403, true, 1},
        {"persist with code", Fail::PersistCode, "scan_record_failed", 500, true, 1},
        {"persist without code", Fail::PersistNoCode, "antivirus_deferred_scan_persist_failed", 422, true, 1},
        {"commit", Fail::Commit, "workspace_tx_commit_failed:FOREIGN KEY constraint failed", 500, true, 1},
    };
    for (const Case& c : cases) {
        exec(QStringLiteral("DELETE FROM storage_reservation"));
        reservation(QStringLiteral("RSV"));
        int persisted = 0;
        QStringList seenAtPersist;
        VyrnApprovalService::Hooks hooks;
        reserveAs(hooks, QStringLiteral("RSV"));
        if (c.step == Fail::Reservation)
            hooks.ensureAttachmentReservation = [](const QJsonObject&, QString*, QString* err, int* status) {
                *err = QStringLiteral("tenant_quota_exceeded");
                *status = 507;
                return false;
            };
        // A QSqlDatabase is a handle, and copies share one connection. The hook can therefore
        // write inside the transaction the service has open on that connection.
        QSqlDatabase handle = db();
        hooks.commitMaterials = [&c, handle](const QJsonObject& materials, const QString& reservationId, QString* err,
                                             int* status, QList<DeferredApprovalMaterialScan>* scans) {
            EXPECT_EQ(reservationId, QStringLiteral("RSV"));
            EXPECT_EQ(materials.value("approvalNote").toString(), QStringLiteral("why"));
            // The scan is added before the branches, so whichever way this hook ends there is one
            // deferred scan to be recorded after the rollback.
            DeferredApprovalMaterialScan scan;
            scan.materialId = QStringLiteral("M1");
            scans->append(scan);
            if (c.step == Fail::Commit) {
                // A foreign key checked only at COMMIT makes the commit itself fail.
                QSqlQuery q(handle);
                // SQLite resets this setting when the transaction ends, so it affects this one
                // commit. No user 999999 exists, so the insert below is accepted now and refused
                // at COMMIT.
                EXPECT_TRUE(q.exec(QStringLiteral("PRAGMA defer_foreign_keys = ON")));
                EXPECT_TRUE(q.exec(QStringLiteral("INSERT INTO user_role(user_id, role_id) VALUES(999999, 1)")))
                    << q.lastError().text().toStdString();
                return true;
            }
            *err = QStringLiteral("approval_material_scan_blocked");
            *status = 403;
            return false;
        };
        // Runs once the operation has failed. It notes how many workspaces are visible and the
        // state of RSV at that moment, which gives the loop proof of the order: rollback first,
        // then recording the scans, then the release.
        hooks.persistDeferredScans = [&](const QList<DeferredApprovalMaterialScan>& scans, QString* err, int* status) {
            ++persisted;
            EXPECT_EQ(scans.size(), 1);
            seenAtPersist << QString::number(count(QStringLiteral("project_workspace"))) << reservationState("RSV");
            // The hook reports an error code together with status 200, and the table expects 500.
            // A failure must not reach the caller under a success status.
            if (c.step == Fail::PersistCode) {
                *err = QStringLiteral("scan_record_failed");
                *status = 200;
                return false;
            }
            // Here the hook gives a status but no code. The 422 is kept, and the general code
            // antivirus_deferred_scan_persist_failed fills the gap.
            if (c.step == Fail::PersistNoCode) {
                *status = 422;
                return false;
            }
            // Reached by the materials and commit cases. Recording the scans works, so the caller
            // is told the original failure.
            return true;
        };
        VyrnApprovalService::setHooksForTesting(hooks);

        QJsonObject body = applyBody();
        body.insert("approvalNote", "why");
        body.insert("memberUsernames", QJsonArray{"carol"});
        // The collaboration object itself is well formed, so it gets past building the payload.
        // Its ccUserIds is text and not a list, and submitting the request refuses that while the
        // transaction is open.
        if (c.step == Fail::Submission)
            body.insert("collaboration", QJsonObject{{"ccUserIds", "not-a-list"}});
        // BEGIN IMMEDIATE fails inside a transaction that is already open; that one is committed afterwards so
        // that what the failed operation left (or released) can be seen.
        if (c.step == Fail::Begin)
            exec(QStringLiteral("BEGIN"));
        const Answer a = call(&VyrnWorkspaceService::workspaceApply, bob, body);
        if (c.step == Fail::Begin)
            exec(QStringLiteral("COMMIT"));
        // Compared as a prefix, because the begin and commit errors carry the database's own
        // message after the code and more text may follow.
        EXPECT_TRUE(a.err.startsWith(QLatin1String(c.err))) << c.label << ": " << a.err.toStdString();
        EXPECT_EQ(a.status, c.status) << c.label;
        EXPECT_TRUE(a.body.isEmpty()) << c.label;
        // For the commit case this also proves an explicit rollback. When a deferred foreign key
        // makes COMMIT fail, SQLite leaves the transaction open with its rows still in it.
        expectNothingWritten(c.label);
        EXPECT_EQ(reservationState("RSV"),
                  c.released ? QStringLiteral("released/approval_operation_rolled_back") : QStringLiteral("active/"))
            << c.label;
        EXPECT_EQ(persisted, c.persisted) << c.label;
        if (persisted) {
            EXPECT_EQ(seenAtPersist, (QStringList{"0", "active/"}))
                << c.label << ": the scans are recorded after the rollback and before the release";
        }
    }
}

// Without attachments the application has no reservation of its own. A failure must then leave
// other reservations alone, so OTHER, which belongs to no call here, stays active through the
// rollback.
TEST_F(WorkspaceApprovalTest, ApplicationWithoutAttachmentsReleasesNothing)
{
    reservation(QStringLiteral("OTHER"));
    QJsonObject body = applyBody();
    body.insert("memberUsernames", QJsonArray{"zed"});
    const Answer a = call(&VyrnWorkspaceService::workspaceApply, bob, body);
    EXPECT_EQ(a.err, QStringLiteral("user_not_found"));
    EXPECT_EQ(reservationState("OTHER"), QStringLiteral("active/"));

    // A member whose row disappears from the tenant between the lookup and the snapshot.
    exec(QStringLiteral("CREATE TRIGGER vanish AFTER INSERT ON project_workspace_member WHEN NEW.member_role='member' "
                        "BEGIN DELETE FROM app_user WHERE id=NEW.user_id; END"));
    body.insert("memberUsernames", QJsonArray{"carol"});
    const Answer b = call(&VyrnWorkspaceService::workspaceApply, bob, body);
    exec(QStringLiteral("DROP TRIGGER vanish"));
    EXPECT_EQ(b.err, QStringLiteral("workspace_member_snapshot_missing"));
    EXPECT_EQ(b.status, 404);
    expectNothingWritten("snapshot missing");
    EXPECT_EQ(count("app_user", "id=?", {carolId}), 1) << "the rollback takes the trigger's change too";
}

// Takes three applications through the three possible decisions. Only an approval sets
// approved_at, only a rejection or cancellation sets closed_at, and the members follow the
// workspace: active after the first, removed after the others.
TEST_F(WorkspaceApprovalTest, ApprovalDecisionsActivateOrEndTheWorkspace)
{
    struct Case {
        const char* decision;
        const char* workspace;
        const char* members;
        bool closed;
    };
    const Case cases[] = {{"approve", "active", "active", false},
                          {"reject", "rejected_terminal", "removed", true},
                          {"cancel", "canceled_terminal", "removed", true}};
    for (const Case& c : cases) {
        QJsonObject body = applyBody();
        body.insert("memberUsernames", QJsonArray{"carol"});
        const Answer a = call(&VyrnWorkspaceService::workspaceApply, bob, body);
        ASSERT_TRUE(a.err.isEmpty()) << a.err.toStdString();
        const QString ws = a.body.value("groupId").toString();
        const Answer d = decide(c.decision, a.body.value("approvalRequestId").toString());
        ASSERT_TRUE(d.err.isEmpty()) << c.decision << ": " << d.err.toStdString();
        EXPECT_EQ(wsStatus(ws), QLatin1String(c.workspace)) << c.decision;
        // Two rows are expected, bob's own and carol's, so the decision must reach the leader as
        // well as the added member.
        EXPECT_EQ(count("project_workspace_member", "workspace_id=? AND status=?", {ws, QLatin1String(c.members)}), 2)
            << c.decision;
        EXPECT_EQ(count("project_workspace", "workspace_id=? AND approved_at IS NOT NULL", {ws}), c.closed ? 0 : 1);
        EXPECT_EQ(count("project_workspace", "workspace_id=? AND closed_at IS NOT NULL", {ws}), c.closed ? 1 : 0);
    }
}

// A member addition only files a request, and the member row appears when it is approved. The
// owner and the leader may both ask, and their two requests for carol can be pending side by side.
TEST_F(WorkspaceApprovalTest, MemberAdditionSubmitsAndTheApprovalAddsTheMember)
{
    workspace(QStringLiteral("W1"), QStringLiteral("active"));
    profile(carolId, QStringLiteral("Design"), QStringLiteral("Lead"));
    const qint64 membersBefore = count("project_workspace_member");
    // The nested payload tries to set memberRole to admin and also gives a reason. The role is
    // reserved and stays "member", while the reason is free text and reaches the approvers.
    const QJsonObject body{{"groupId", "W1"},
                           {"username", "carol"},
                           {"approverUsernames", QJsonArray{"aud"}},
                           {"payload", QJsonObject{{"memberRole", "admin"}, {"reason", "needs access"}}}};
    for (const AuthUser& who : {owner, leader}) {
        const Answer a = call(&VyrnWorkspaceService::workspaceMemberAdd, who, body);
        ASSERT_TRUE(a.err.isEmpty()) << who.username.toStdString() << ": " << a.err.toStdString();
        // The answer names the request requestId here, while an application answers with
        // approvalRequestId.
        const QString requestId = a.body.value("requestId").toString();
        ASSERT_FALSE(requestId.isEmpty());
        const QJsonObject p = storedPayload(requestId);
        EXPECT_EQ(p.value("groupId"), QJsonValue("W1"));
        EXPECT_EQ(p.value("groupName"), QJsonValue("Team W1"));
        EXPECT_EQ(p.value("memberUserId"), QJsonValue(QString::number(carolId)));
        EXPECT_EQ(p.value("memberUsername"), QJsonValue("carol"));
        EXPECT_EQ(p.value("memberDisplayText"), QJsonValue("carol"));
        EXPECT_EQ(p.value("memberDepartment"), QJsonValue("Design"));
        EXPECT_EQ(p.value("memberTitle"), QJsonValue("Lead"));
        EXPECT_EQ(p.value("memberRole"), QJsonValue("member")) << "a reserved field is never the requester's";
        EXPECT_EQ(p.value("reason"), QJsonValue("needs access"));
        EXPECT_EQ(p.value("approverUsernames").toArray(), QJsonArray{"aud"});
        EXPECT_EQ(count("approval_request", "request_id=? AND approval_type='group.member.add' AND status='pending'",
                        {requestId}),
                  1);
    }
    EXPECT_EQ(count("project_workspace_member"), membersBefore) << "no member row before the approval";

    // An existing member may be asked for again; the approval then re-activates or keeps the row.
    const Answer again = call(&VyrnWorkspaceService::workspaceMemberAdd, owner,
                              QJsonObject{{"groupId", "W1"}, {"userId", double(memberId)}, {"approver", "aud"}});
    ASSERT_TRUE(again.err.isEmpty()) << again.err.toStdString();

    // The lowest id is the owner's request for carol, the first one filed in the loop. The
    // leader's request for carol and the one for the existing member stay pending.
    const QString firstRequest =
        orgExec(db(), QStringLiteral("SELECT request_id FROM approval_request WHERE approval_type='group.member.add' "
                                     "ORDER BY id LIMIT 1"))
            .toString();
    const Answer d = decide("approve", firstRequest);
    ASSERT_TRUE(d.err.isEmpty()) << d.err.toStdString();
    EXPECT_EQ(count("project_workspace_member",
                    "workspace_id='W1' AND user_id=? AND member_role='member' AND "
                    "status='active'",
                    {carolId}),
              1);
    const Answer detail = call(&VyrnWorkspaceService::workspaceDetail, owner, QJsonObject{{"groupId", "W1"}});
    ASSERT_TRUE(detail.err.isEmpty()) << detail.err.toStdString();
    // The default of true makes a missing key fail as well, so the answer has to contain an
    // explicit false.
    EXPECT_FALSE(detail.body.value("canCancelApproval").toBool(true));
}

// Lists who may not ask and which states refuse. Neither plain membership nor being an
// administrator is enough, and a workspace that is not active is refused with 409. No refusal may
// leave an approval request behind.
TEST_F(WorkspaceApprovalTest, MemberAdditionRefusals)
{
    workspace(QStringLiteral("W1"), QStringLiteral("active"));
    workspace(QStringLiteral("WP"), QStringLiteral("pendingApproval"), 100, false);
    workspace(QStringLiteral("WC"), QStringLiteral("closed"), 100, false);
    struct Case {
        const char* label;
        AuthUser who;
        QJsonObject body;
        const char* err;
        int status;
    };
    const Case cases[] = {
        {"no workspace", owner, {{"username", "carol"}}, "missing_workspace_id", 400},
        {"plain member", member, {{"groupId", "W1"}, {"username", "carol"}}, "permission_denied", 403},
        {"administrator", admin, {{"groupId", "W1"}, {"username", "carol"}}, "permission_denied", 403},
        {"pending", owner, {{"groupId", "WP"}, {"username", "carol"}}, "workspace_not_active", 409},
        {"closed", owner, {{"groupId", "WC"}, {"username", "carol"}}, "workspace_closed", 409},
        {"unknown workspace", owner, {{"groupId", "WX"}, {"username", "carol"}}, "not_found", 404},
        {"unknown user", owner, {{"groupId", "W1"}, {"username", "zed"}}, "user_not_found", 404},
        {"no user", owner, {{"groupId", "W1"}}, "missing_user_id", 400},
        {"bad approver",
         owner,
         {{"groupId", "W1"}, {"username", "carol"}, {"approver", "bob"}},
         "approval_invalid_approver:approver \"bob\" is not an active user holding the active auditor role; name such a user or give this user the auditor role",
         400},
    };
    for (const Case& c : cases) {
        const Answer a = call(&VyrnWorkspaceService::workspaceMemberAdd, c.who, c.body);
        EXPECT_EQ(a.err, QLatin1String(c.err)) << c.label;
        EXPECT_EQ(a.status, c.status) << c.label;
        EXPECT_EQ(count("approval_request"), 0) << c.label;
    }

    // A failed attachment commit takes the request back and releases the reservation.
    reservation(QStringLiteral("RSV"));
    VyrnApprovalService::Hooks hooks;
    reserveAs(hooks, QStringLiteral("RSV"));
    // This hook reports no scans, so there is nothing to record after the rollback. The attachment
    // count inside it shows that the attachments really reached the materials step.
    hooks.commitMaterials = [](const QJsonObject& materials, const QString&, QString* err, int* status,
                               QList<DeferredApprovalMaterialScan>*) {
        EXPECT_EQ(materials.value("approvalAttachments").toArray().size(), 1);
        *err = QStringLiteral("approval_material_store_failed:disk");
        *status = 500;
        return false;
    };
    VyrnApprovalService::setHooksForTesting(hooks);
    const Answer a = call(&VyrnWorkspaceService::workspaceMemberAdd, owner,
                          QJsonObject{{"groupId", "W1"},
                                      {"username", "carol"},
                                      {"approver", "aud"},
                                      {"approvalAttachments", QJsonArray{QJsonObject{{"name", "a.txt"}}}}});
    EXPECT_EQ(a.err, QStringLiteral("approval_material_store_failed:disk"));
    EXPECT_EQ(count("approval_request"), 0);
    EXPECT_EQ(reservationState("RSV"), QStringLiteral("released/approval_operation_rolled_back"));
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Attachments for real: storage admission takes and releases the reservation, and a private clamd scans every
// attachment inside the workspace transaction.

namespace
{

using zulvas_test::ClamdDaemon;

// Runs the approval fixture against a real clamd supplied by the suite. No hooks are installed
// here, so reservation, scan and storage take their normal paths.
class WorkspaceApprovalScans : public zulvas_test::ClamdSuite<WorkspaceApprovalTest>
{
  protected:
    // The settings go into config, which the services are built from, so services created
    // afterwards talk to this daemon.
    void useClamd(const VyrnAntivirusConfig& settings) override
    {
        config.antivirus = settings;
    }
    void SetUp() override
    {
        ClamdSuite::SetUp();
        // A failed ASSERT in the base SetUp returns from that function only. Without this check
        // the set-up would carry on with a half-built fixture.
        if (HasFatalFailure())
            return;
        // With admission on, the operations take real reservations, and groupReservations() has
        // something to read.
        config.storage.admissionEnabled = true;
        workspace(QStringLiteral("W1"), QStringLiteral("active"));
    }

    static QJsonObject textAttachment(const QString& name, const QByteArray& bytes)
    {
        return QJsonObject{{"name", name}, {"mimeType", "text/plain"}, {"contentBase64", QString(bytes.toBase64())}};
    }
    // Puts the standard EICAR test pattern between ordinary lines, so the scanner has to report a
    // signature for a file that also holds plain text.
    static QByteArray infected()
    {
        return QByteArray("minutes\n") + ClamdDaemon::eicar() + QByteArray("\n");
    }
    // The reservations taken for the group's attachments: "state/reason" each, oldest first.
    QStringList groupReservations()
    {
        QSqlQuery q(db());
        q.exec(QStringLiteral("SELECT state || '/' || COALESCE(release_reason,'') FROM storage_reservation "
                              "WHERE operation_type='approval_attachment' AND owner_type='group' ORDER BY id"));
        QStringList out;
        while (q.next())
            out << q.value(0).toString();
        return out;
    }
    // "status:file name[:signature]" of each scan record of an approval attachment, in id order.
    QStringList scanRecords()
    {
        QSqlQuery q(db());
        q.exec(QStringLiteral("SELECT status, COALESCE(file_name,''), COALESCE(signature,'') FROM "
                              "antivirus_scan_record WHERE target_type='approval_material' ORDER BY id"));
        QStringList out;
        while (q.next()) {
            QString text = q.value(0).toString() + QLatin1Char(':') + q.value(1).toString();
            // The signature is added only when there is one, so a clean record reads
            // "clean:plan.txt" and an infected one has a third part.
            if (!q.value(2).toString().isEmpty())
                text += QLatin1Char(':') + q.value(2).toString();
            out << text;
        }
        return out;
    }
};

// Both operations with clean attachments: the reservation is taken before the transaction and consumed by the
// commit, the scans come from clamd, and the stored materials belong to the request.
TEST_F(WorkspaceApprovalScans, CleanAttachmentsAreScannedStoredAndTheirReservationConsumed)
{
    QJsonObject apply = applyBody();
    apply.insert("approvalAttachments", QJsonArray{textAttachment("plan.txt", "first plan\n")});
    const QJsonObject add{{"groupId", "W1"},
                          {"username", "carol"},
                          {"approver", "aud"},
                          {"approvalAttachments", QJsonArray{textAttachment("cv.txt", "carol's cv\n"),
                                                             textAttachment("ref.txt", "a reference\n")}}};
    struct Case {
        const char* label;
        WorkspaceCall op;
        AuthUser who;
        QJsonObject body;
        const char* requestKey;
        QStringList names;
    };
    const Case cases[] = {
        {"application", &VyrnWorkspaceService::workspaceApply, bob, apply, "approvalRequestId", {"plan.txt"}},
        {"member addition", &VyrnWorkspaceService::workspaceMemberAdd, owner, add, "requestId", {"cv.txt", "ref.txt"}},
    };
    // Both cases share one database, so the expected number of reservations grows by one per
    // operation. The member addition has two attachments and still adds only one.
    int reservations = 0;
    for (const Case& c : cases) {
        const Answer a = call(c.op, c.who, c.body);
        ASSERT_TRUE(a.err.isEmpty()) << c.label << ": " << a.err.toStdString();
        const QString requestId = a.body.value(QLatin1String(c.requestKey)).toString();
        ASSERT_FALSE(requestId.isEmpty()) << c.label;
        QStringList stored;
        QSqlQuery q(db());
        q.prepare(QStringLiteral("SELECT name FROM approval_material WHERE request_id=? AND "
                                 "material_kind='attachment' ORDER BY id"));
        q.addBindValue(requestId);
        ASSERT_TRUE(q.exec());
        while (q.next())
            stored << q.value(0).toString();
        EXPECT_EQ(stored, c.names) << c.label;
        reservations += 1;
        const QStringList held = groupReservations();
        ASSERT_EQ(held.size(), reservations) << c.label << ": one real reservation per submission";
        // The release reason tells the outcomes apart: approval_material_committed when the
        // materials were stored, approval_operation_rolled_back when the operation was undone.
        EXPECT_EQ(held.last(), QStringLiteral("released/approval_material_committed")) << c.label;
    }
    EXPECT_EQ(scanRecords(), (QStringList{"clean:plan.txt", "clean:cv.txt", "clean:ref.txt"}));
    // Each stored attachment is the one its clean scan vouches for.
    EXPECT_EQ(count("approval_material m",
                    "m.material_kind='attachment' AND NOT EXISTS(SELECT 1 FROM antivirus_scan_record r WHERE "
                    "r.material_id=m.material_id AND r.status='clean' AND r.sha256=m.sha256)"),
              0);
}

// One infected attachment refuses the whole operation: nothing of it stays, the scans that ran inside the
// rolled-back transaction are recorded again, and the reservation is given back.
TEST_F(WorkspaceApprovalScans, AnInfectedAttachmentRefusesTheOperation)
{
    // The clean file comes first, so it has been scanned by the time the infected one stops the
    // operation. Both results must survive the rollback.
    const QJsonArray files{textAttachment("clean.txt", "nothing to see\n"), textAttachment("notes.txt", infected())};
    QJsonObject apply = applyBody();
    apply.insert("memberUsernames", QJsonArray{"carol"});
    apply.insert("approvalAttachments", files);
    const QJsonObject add{
        {"groupId", "W1"}, {"username", "carol"}, {"approver", "aud"}, {"approvalAttachments", files}};
    // SetUp has already created W1 with its members, so the test compares with these counts and
    // not with zero.
    const qint64 workspacesBefore = count("project_workspace");
    const qint64 membersBefore = count("project_workspace_member");
    struct Case {
        const char* label;
        WorkspaceCall op;
        AuthUser who;
        QJsonObject body;
    };
    const Case cases[] = {
        {"application", &VyrnWorkspaceService::workspaceApply, bob, apply},
        {"member addition", &VyrnWorkspaceService::workspaceMemberAdd, owner, add},
    };
    int reservations = 0;
    for (const Case& c : cases) {
        const Answer a = call(c.op, c.who, c.body);
        EXPECT_EQ(a.err, QStringLiteral("virus_scan_blocked")) << c.label;
        EXPECT_EQ(a.status, 403) << c.label;
        EXPECT_TRUE(a.body.isEmpty()) << c.label;
        EXPECT_EQ(count("project_workspace"), workspacesBefore) << c.label;
        EXPECT_EQ(count("project_workspace_member"), membersBefore) << c.label;
        EXPECT_EQ(count("approval_request"), 0) << c.label;
        EXPECT_EQ(count("approval_material"), 0) << c.label;
        reservations += 1;
        const QStringList held = groupReservations();
        ASSERT_EQ(held.size(), reservations) << c.label;
        EXPECT_EQ(held.last(), QStringLiteral("released/approval_operation_rolled_back")) << c.label;
    }
    // Recorded again after each rollback, with the signature clamd reported.
    const QString blocked = QStringLiteral("infected:notes.txt:") + ClamdDaemon::eicarSignature();
    // Two records per operation and no more: those written inside the transaction vanished with
    // it, and the repeat afterwards added each once. The clean scan is recorded too, not just the
    // one that blocked.
    EXPECT_EQ(scanRecords(), (QStringList{"clean:clean.txt", blocked, "clean:clean.txt", blocked}));
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// clamd reads an attachment while the database is free: a stand-in daemon tries to take the database's write lock,
// without waiting, at the moment it has read a whole stream and the caller waits for its verdict.

namespace
{

// A small clamd substitute on a Unix socket. One background thread serves one connection at a
// time, and after reading a full stream it tries the database's write lock before it answers. The
// test thread reads the collected results through lockAttempts().
class LockProbingClamd
{
  public:
    LockProbingClamd(const QString& dbPath, const QString& socketPath) : dbPath_(dbPath), socketPath_(socketPath) {}
    // The order matters. Shutting the listener down wakes the thread blocked in accept(), which
    // then fails and ends serve(). The descriptor is closed after the join, so the thread can't go
    // on using a number that the system has given to something else.
    ~LockProbingClamd()
    {
        if (listener_ >= 0)
            ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        if (listener_ >= 0)
            ::close(listener_);
    }
    // Returns false if the path is too long or a socket call fails, and the destructor then closes
    // what was opened. The thread starts last, once the socket is listening, so a client can
    // connect as soon as this returns true.
    bool start()
    {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(socketPath_);
        // The path has to leave one byte free for the terminating zero, which is already there
        // because addr is zeroed. With a sun_path of 108 bytes, as on Linux, a path of 107 fits
        // and one of 108 is refused.
        if (listener_ < 0 || path.size() >= int(sizeof(addr.sun_path)))
            return false;
        std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener_, 8) != 0)
            return false;
        thread_ = std::thread([this] { serve(); });
        return true;
    }
    // The result of each write-lock attempt made during a scan, in order.
    std::vector<int> lockAttempts()
    {
        // The list is copied under the mutex, because the serving thread may be adding to it.
        const std::lock_guard<std::mutex> lock(mutex_);
        return attempts_;
    }

  private:
    // A socket read may deliver fewer bytes than asked for, so this loops until n have arrived. It
    // returns false when the peer closes early or the read fails.
    static bool readExactly(int fd, char* out, size_t n)
    {
        while (n > 0) {
            const ssize_t got = ::read(fd, out, n);
            if (got <= 0)
                return false;
            out += got;
            n -= size_t(got);
        }
        return true;
    }
    // Continues after partial writes. If the peer has gone it simply stops, and the caller goes on
    // to close the connection.
    static void writeAll(int fd, const QByteArray& bytes)
    {
        const char* p = bytes.constData();
        size_t left = size_t(bytes.size());
        while (left > 0) {
            const ssize_t put = ::write(fd, p, left);
            if (put <= 0)
                return;
            p += put;
            left -= size_t(put);
        }
    }
    // Opens a connection of its own, since a lock held by the service only shows up from another
    // connection. BEGIN IMMEDIATE asks for the write lock at once, and with a zero busy timeout
    // the answer is immediate: SQLITE_OK if it was free, SQLITE_BUSY if someone held it. The
    // rollback gives the lock back straight away so the service can go on writing.
    int tryWriteLock()
    {
        sqlite3* db = nullptr;
        int rc = sqlite3_open_v2(QFile::encodeName(dbPath_).constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_busy_timeout(db, 0);
            rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK)
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        // Also runs when opening failed, because SQLite may hand back a handle even then and it
        // has to be closed.
        sqlite3_close(db);
        return rc;
    }
    void serve()
    {
        for (;;) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0)
                return;
            QByteArray command;
            char c = 0;
            // Reads one byte at a time and stops at a newline or a zero byte. A larger read could
            // swallow the start of the stream that follows the command.
            while (readExactly(fd, &c, 1) && c != '\n' && c != '\0')
                command += c;
            if (command == "VERSION") {
                writeAll(fd, "ClamAV 1.0.0/27000/Mon Dec 14 10:00:00 2026\n");
            } else if (command == "zINSTREAM") {
                for (;;) {
                    unsigned char size[4];
                    if (!readExactly(fd, reinterpret_cast<char*>(size), 4))
                        break;
                    // The chunk length is four bytes, highest first. The 11 bytes of "first
                    // plan\n" sent as one chunk arrive with the length 0, 0, 0, 11, and 0, 0, 1, 2
                    // would mean 258.
                    const size_t n = (size_t(size[0]) << 24) | (size_t(size[1]) << 16) | (size_t(size[2]) << 8) |
                                     size_t(size[3]);
                    // A length of zero ends the stream. The lock is tried before the reply is
                    // sent, while the client is still waiting for its verdict, which is exactly
                    // the moment the test asks about.
                    if (n == 0) {
                        const int rc = tryWriteLock();
                        {
                            const std::lock_guard<std::mutex> lock(mutex_);
                            attempts_.push_back(rc);
                        }
                        // The length of 11 takes in the zero byte after the ten visible
                        // characters, because replies to z commands end with a zero byte.
                        writeAll(fd, QByteArray("stream: OK", 11));
                        break;
                    }
                    // The content is not examined, but it has to be read in full so that the next
                    // four bytes are again a length.
                    std::vector<char> chunk(n);
                    if (!readExactly(fd, chunk.data(), n))
                        break;
                }
            }
            ::close(fd);
        }
    }

    QString dbPath_;
    QString socketPath_;
    // Stays -1 until start() gets a socket, which lets the destructor skip the shutdown and close
    // for an object that never started.
    int listener_ = -1;
    // The thread uses mutex_ and attempts_, which are destroyed before it because they are
    // declared later. The join in the destructor body is what keeps them alive long enough.
    std::thread thread_;
    std::mutex mutex_;
    std::vector<int> attempts_;
};

// The approval fixture with its scanner set to LockProbingClamd, so an ordinary application
// triggers the lock attempts.
class WorkspaceApprovalScanLock : public WorkspaceApprovalTest
{
  protected:
    void SetUp() override
    {
        WorkspaceApprovalTest::SetUp();
        ASSERT_TRUE(socketDir.isValid());
        // Needs the base SetUp to have run, since config.dbPath must name the database the
        // services use. Probing another file would always find the lock free and prove nothing.
        clamd = std::make_unique<LockProbingClamd>(config.dbPath, socketDir.path() + QStringLiteral("/clamd.sock"));
        ASSERT_TRUE(clamd->start());
        config.antivirus.enabled = true;
        config.antivirus.mode = QStringLiteral("localSocket");
        config.antivirus.socketPath = socketDir.path() + QStringLiteral("/clamd.sock");
        config.antivirus.timeoutMs = 10000;
        workspace(QStringLiteral("W1"), QStringLiteral("active"));
    }
    void TearDown() override
    {
        // Stops the daemon's thread before the base fixture is taken down, so it can't open the
        // database while that is going away.
        clamd.reset();
        WorkspaceApprovalTest::TearDown();
    }

    // Declared before clamd and so destroyed after it, which keeps the directory in place for as
    // long as the socket is in use.
    QTemporaryDir socketDir;
    std::unique_ptr<LockProbingClamd> clamd;
};

// Applies with two attachments and asks whether the service held the write lock while the daemon
// was reading them. A slow scan under that lock would block every other writer to the database.
TEST_F(WorkspaceApprovalScanLock, ClamdReadsTheAttachmentsWhileNoWriteLockIsHeld)
{
    QJsonObject apply = applyBody();
    apply.insert("approvalAttachments",
                 QJsonArray{QJsonObject{{"name", "plan.txt"},
                                        {"mimeType", "text/plain"},
                                        {"contentBase64", QString(QByteArray("first plan\n").toBase64())}},
                            QJsonObject{{"name", "notes.txt"},
                                        {"mimeType", "text/plain"},
                                        {"contentBase64", QString(QByteArray("more notes\n").toBase64())}}});
    const Answer a = call(&VyrnWorkspaceService::workspaceApply, bob, apply);
    ASSERT_TRUE(a.err.isEmpty()) << a.err.toStdString();
    const std::vector<int> attempts = clamd->lockAttempts();
    // The count is checked first, because the loop below would pass without a single attempt if no
    // scan had happened.
    ASSERT_EQ(attempts.size(), 2u) << "one scan per attachment";
    for (int rc : attempts)
        EXPECT_EQ(rc, SQLITE_OK) << "the write lock was held while clamd read an attachment";
    // The verdicts are recorded with the request's materials, each for the bytes stored.
    QSqlQuery q(db());
    // The join needs both the material id and the SHA-256 to match. An attachment without a scan
    // of the same bytes would drop out of the result and make the list too short.
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT r.status || ':' || r.file_name FROM approval_material m JOIN "
                                      "antivirus_scan_record r ON r.material_id=m.material_id AND r.sha256=m.sha256 "
                                      "WHERE m.material_kind='attachment' ORDER BY m.id")));
    QStringList recorded;
    while (q.next())
        recorded << q.value(0).toString();
    EXPECT_EQ(recorded, (QStringList{"clean:plan.txt", "clean:notes.txt"}));
}

}  // namespace
