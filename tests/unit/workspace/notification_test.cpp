// Menu badges over rows written in the shapes of their owning areas, with update times before, at and after the
// caller's cursor: one test per menu for both counts, then cursors, clears, held send tasks and failures.
#include "workspace_fixture.h"

#include <QSqlError>
#include <QSqlQuery>

#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace zulvas_test;
using Svc = VyrnNotificationService;

// Checks the notification service by writing rows straight into the tables, asking for the counts
// or clearing a menu, and comparing the answer and the stored cursors. A normal count takes
// changes strictly later than the menu's cursor, while an abnormal count takes items that need
// attention whatever their age. The menu tests plant cursors at a fixed time so that results do
// not hang on the clock; the first-visit and clear tests start without them. Further tests cover
// alerts, whose cursor is an event id, held tasks, failing statements and query plans.
constexpr qint64 C = 1000000;  // the cursor of every time menu in the menu tests
// Ten seconds on either side of the cursor. Rows dated exactly at the cursor are added where the
// strict comparison itself is under test.
constexpr qint64 Before = C - 10;
constexpr qint64 After = C + 10;

class Menus : public WorkspaceDbTest {
protected:
    // The override hides the base version, so it is called explicitly, and first, before any
    // cursor is written.
    void SetUp() override
    {
        WorkspaceDbTest::SetUp();
        for (const QString& key : Svc::menuKeys()) {
            // The alert cursor holds an audit event id instead of a time, so a planted C would be
            // meaningless there. The alert tests set their own or start with none.
            if (key != "audit-alerts")
                cursor(aliceId, key, C);
        }
    }
    // Reads the counts of all menus in one call and picks out one row, for alice unless another
    // caller is given. A missing row is reported as a failure and returned as an empty object,
    // which counts() reads as two zeros.
    QJsonObject menu(const QString& key, const AuthUser* who = nullptr)
    {
        const Answer a = notifications(&Svc::notificationCounts, who ? *who : alice);
        EXPECT_EQ(a.status, 200) << a.err.toStdString();
        for (const QJsonValue& v : a.body.value("rows").toArray()) {
            if (v.toObject().value("menuKey").toString() == key)
                return v.toObject();
        }
        ADD_FAILURE() << "no row " << key.toStdString();
        return {};
    }
    // Normal first, abnormal second. Expected pairs spell out qint64 so that both sides of the
    // comparison have the same type.
    static std::pair<qint64, qint64> counts(const QJsonObject& row)
    {
        return {row.value("normalCount").toInteger(), row.value("abnormalCount").toInteger()};
    }
    // The creation time stays at 1, far below the cursor, so a normal count can come from the
    // update time but not from the creation time.
    qint64 workspace(const QString& id, qint64 owner, const QString& status, qint64 updatedAt)
    {
        return row(QStringLiteral("project_workspace"),
                   {{"corp_id", "C1"}, {"tenant_id", tenant}, {"workspace_id", id}, {"name", id},
                    {"owner_user_id", owner}, {"status", status}, {"created_at", 1}, {"updated_at", updatedAt}});
    }
    // The membership carries its own update time, so a test can date it apart from the workspace
    // it belongs to.
    void member(const QString& id, qint64 user, qint64 updatedAt)
    {
        row(QStringLiteral("project_workspace_member"),
            {{"corp_id", "C1"}, {"tenant_id", tenant}, {"workspace_id", id}, {"user_id", user},
             {"status", "active"}, {"created_at", 1}, {"updated_at", updatedAt}});
    }
    // Starts from a send approval requested by bob and lets fields replace any of it, as inserting
    // an existing key into a QVariantMap overwrites its value. A test about alice's own requests
    // must therefore set requester_user_id.
    void request(const QString& id, const QString& status, qint64 updatedAt, const QVariantMap& fields = {})
    {
        QVariantMap f{{"corp_id", "C1"}, {"tenant_id", tenant}, {"request_id", id}, {"approval_type", "send"},
                      {"target_type", "task"}, {"target_id", id}, {"requester_user_id", bobId},
                      {"status", status}, {"created_at", 1}, {"updated_at", updatedAt}};
        for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
            f.insert(it.key(), it.value());
        row(QStringLiteral("approval_request"), f);
    }
    // A step is pending unless fields says otherwise. The approver columns have no defaults here,
    // so the caller names them.
    void step(const QString& requestId, const QVariantMap& fields)
    {
        QVariantMap f{{"request_id", requestId}, {"status", "pending"}};
        for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
            f.insert(it.key(), it.value());
        row(QStringLiteral("approval_step"), f);
    }
};

// Normal counts four: the finished task, the rejected one, the approved one and the approved one
// with an error. Abnormal counts seven: two waiting for approval, two in error, the task with bad
// files, the stalled upload and again the approved one with an error.
TEST_F(Menus, SendCountsFinishedOrDecidedTasksAfterTheCursorAndTasksWaitingForTheSender)
{
    // normal
    task(aliceId, {{"finished_at", After}, {"status", "F"}, {"updated_at", After}});
    // An empty destination type and a NULL one both count as an ordinary send; "library" below
    // does not.
    task(aliceId, {{"approval_status", "rejected"}, {"updated_at", After}, {"dst_type", ""}});
    task(aliceId, {{"approval_status", "approved"}, {"updated_at", After}, {"dst_type", null()}});
    task(aliceId, {{"finished_at", Before}, {"updated_at", Before}});
    // A change in the same second as the cursor is already seen and does not count.
    task(aliceId, {{"finished_at", C}, {"updated_at", C}});
    task(aliceId, {{"updated_at", After}});  // neither finished nor decided
    task(aliceId, {{"finished_at", After}, {"updated_at", After}, {"dst_type", "library"}});
    task(bobId, {{"finished_at", After}, {"updated_at", After}});
    // abnormal
    task(aliceId, {{"approval_status", "pending"}});
    task(aliceId, {{"approval_status", "awaiting_files"}});
    task(aliceId, {{"status", "E"}});
    task(aliceId, {{"error_code", "x"}});
    // Two bad files under one task must add one, because the count is of tasks and not of file
    // rows.
    const qint64 badFile = task(aliceId);
    taskFile(badFile, {{"status", "E"}});
    taskFile(badFile, {{"error_code", "y"}});
    // Two of four chunks with status U counts as waiting for the sender. The next two rows change
    // one value each, the status or the finished count, and drop out.
    taskFile(task(aliceId), {{"chunk_cnt", 4}, {"chunk_fin_cnt", 2}, {"status", "U"}});
    taskFile(task(aliceId), {{"chunk_cnt", 4}, {"chunk_fin_cnt", 2}, {"status", "C"}});
    taskFile(task(aliceId), {{"chunk_cnt", 4}, {"chunk_fin_cnt", 4}, {"status", "U"}});
    // Cancelling takes a task out of the abnormal count even though its approval is still pending.
    task(aliceId, {{"approval_status", "pending"}, {"cancelled_at", 5}});
    task(aliceId, {{"approval_status", "pending"}, {"dst_type", "library"}});
    task(bobId, {{"status", "E"}});
    // both
    task(aliceId, {{"approval_status", "approved"}, {"error_code", "z"}, {"updated_at", After}});

    const QJsonObject send = menu("send");
    EXPECT_EQ(counts(send), std::make_pair(qint64(4), qint64(7)));
    EXPECT_EQ(send.value("count").toInteger(), 11);
    EXPECT_TRUE(send.value("hasAbnormal").toBool());
    // Cursors travel as JSON strings, not as numbers.
    EXPECT_EQ(send.value("cursor"), QJsonValue(QString::number(C)));
}

TEST_F(Menus, ReceiveCountsTasksAddressedToTheCallerOnThisNode)
{
    // Makes bob the sender, so the rows reach alice only as a recipient. The node defaults to
    // node-a, the one being counted, and the returned key lets a test attach files to the task.
    const auto toAlice = [&](const QVariantMap& fields, const QString& node = QStringLiteral("node-a")) {
        const qint64 pk = task(bobId, fields);
        recipient(pk, "alice", node);
        return pk;
    };
    // normal
    toAlice({{"finished_at", After}, {"updated_at", After}});
    toAlice({{"approval_status", "approved"}, {"updated_at", After}});
    // Activation is enough for a task to count as received, even when it is neither finished nor
    // decided.
    toAlice({{"activated_at", After}, {"updated_at", After}});
    toAlice({{"activated_at", Before}, {"updated_at", Before}});
    // The same task addressed to alice on another node is left out of her count here.
    toAlice({{"activated_at", After}, {"updated_at", After}}, "node-b");
    toAlice({{"activated_at", After}, {"updated_at", After}, {"dst_type", "library"}});
    recipient(task(bobId, {{"activated_at", After}, {"updated_at", After}}), "carol");
    // abnormal
    toAlice({{"approval_status", "pending"}});
    toAlice({{"status", "E"}});
    // An error on a file marks the received task as abnormal, although the task row itself shows
    // none.
    taskFile(toAlice({}), {{"status", "E"}});
    taskFile(toAlice({}), {{"chunk_cnt", 4}, {"chunk_fin_cnt", 2}, {"status", "U"}});  // only the sender's concern
    toAlice({{"status", "E"}, {"cancelled_at", 5}});
    toAlice({{"status", "E"}}, "node-b");

    EXPECT_EQ(counts(menu("receive")), std::make_pair(qint64(3), qint64(3)));
}

TEST_F(Menus, DraftsCountTheCallersDraftsAfterTheCursorAndNeverWait)
{
    // Of the four times the cursor lets two through, After and After + 1. The time also serves as
    // the draft id, which keeps the ids distinct.
    for (qint64 at : {Before, C, After, After + 1})
        row(QStringLiteral("outbound_draft"), {{"local_node", "node-a"}, {"corp_id", "C1"}, {"tenant_id", tenant},
                                               {"user_id", aliceId}, {"username", "alice"},
                                               {"draft_id", QString::number(at)}, {"created_at", at},
                                               {"updated_at", at}});
    row(QStringLiteral("outbound_draft"), {{"local_node", "node-a"}, {"corp_id", "C1"}, {"tenant_id", tenant},
                                           {"user_id", bobId}, {"username", "bob"}, {"draft_id", "b"},
                                           {"created_at", After}, {"updated_at", After}});
    const QJsonObject drafts = menu("drafts");
    EXPECT_EQ(counts(drafts), std::make_pair(qint64(2), qint64(0)));
    EXPECT_FALSE(drafts.value("hasAbnormal").toBool());
}

TEST_F(Menus, FilesCountChangedLibraryFilesAndFilesThatNeedTheOwner)
{
    const auto file = [&](qint64 owner, const QString& status, qint64 at) {
        row(QStringLiteral("file_library"), {{"corp_id", "C1"}, {"tenant_id", tenant},
                                             {"file_id", QStringLiteral("L%1").arg(++seq)}, {"owner_user_id", owner},
                                             {"owner_username", "x"}, {"name", "n"}, {"size", 1},
                                             {"status", status}, {"created_at", 1}, {"updated_at", at}});
    };
    file(aliceId, "ready", After);
    // Counts twice: as a file changed after the cursor and as one that needs its owner. So normal
    // is 2 with the ready file, and abnormal is 3 with the two older failures.
    file(aliceId, "scan_failed", After);
    file(aliceId, "blocked", Before);
    file(aliceId, "error", Before);
    file(aliceId, "ready", Before);
    file(aliceId, "ready", C);
    file(bobId, "error", After);
    EXPECT_EQ(counts(menu("files")), std::make_pair(qint64(2), qint64(3)));
}

TEST_F(Menus, ExtractCountsTheCallersLibrarySharingApprovals)
{
    // Writes a sharing policy for the library, marked by the task id __library__. The extra fields
    // are applied last and can turn it into a revoked share or one of a real task.
    const auto share = [&](qint64 by, const QVariant& approval, qint64 at, const QVariantMap& extra = {}) {
        QVariantMap f{{"corp_id", "C1"}, {"tenant_id", tenant}, {"policy_id", QStringLiteral("P%1").arg(++seq)},
                      {"task_id", "__library__"}, {"created_by", by}, {"approval_status", approval},
                      {"created_at", 1}, {"updated_at", at}};
        for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
            f.insert(it.key(), it.value());
        row(QStringLiteral("file_outbound_policy"), f);
    };
    // A share with no approval status needed no decision and counts as normal once it is newer
    // than the cursor.
    share(aliceId, null(), After);
    share(aliceId, "rejected", After);
    share(aliceId, "approved", Before);
    // A pending share is abnormal whether it is newer or older than the cursor, and it stays out
    // of the normal count, which would otherwise be 3.
    share(aliceId, "pending", After);
    share(aliceId, "pending", Before);
    share(aliceId, null(), After, {{"revoked_at", 5}});
    share(aliceId, "pending", After, {{"revoked_at", 5}});
    // A policy tied to a real task is not a library share and is left out.
    share(aliceId, null(), After, {{"task_id", "T1"}});
    share(bobId, "pending", After);
    EXPECT_EQ(counts(menu("extract")), std::make_pair(qint64(2), qint64(2)));
}

TEST_F(Menus, GroupsCountEachWorkspaceAndEachPendingItemOnce)
{
    // normal
    workspace("w-own", aliceId, "active", After);
    member("w-own", aliceId, After);  // owned and joined: once
    workspace("w-joined", bobId, "active", Before);
    // The workspace row is older than the cursor, so the newer membership row alone brings it into
    // the count.
    member("w-joined", aliceId, After);  // the membership changed
    workspace("w-old", bobId, "active", Before);
    member("w-old", aliceId, Before);
    workspace("w-closed", aliceId, "closed", After);
    workspace("w-bob", bobId, "active", After);
    // abnormal
    workspace("w-pending", aliceId, "pendingApproval", After);
    member("w-pending", aliceId, After);
    // The request targets w-pending, which is itself waiting, so the two make one pending item and
    // not two.
    request("r-create", "pending", 1, {{"approval_type", "group.create"}, {"target_id", "w-pending"},
                                       {"requester_user_id", aliceId}});
    // The empty target matches no workspace, so this request counts on its own.
    request("r-add", "pending", 1, {{"approval_type", "group.member.add"}, {"target_id", ""},
                                    {"requester_user_id", aliceId}});
    // The other spelling of the waiting status counts as well, and an old update time does not
    // matter here. With w-pending and r-add this makes the three abnormal items.
    workspace("w-pending2", aliceId, "pending_approval", Before);
    request("r-other-type", "pending", 1, {{"approval_type", "send"}, {"requester_user_id", aliceId}});
    request("r-decided", "approved", 1, {{"approval_type", "group.create"}, {"target_id", "w-x"},
                                         {"requester_user_id", aliceId}});
    request("r-bob", "pending", 1, {{"approval_type", "group.create"}, {"target_id", "w-y"}});

    EXPECT_EQ(counts(menu("groups")), std::make_pair(qint64(3), qint64(3)));
}

TEST_F(Menus, ReviewCountsDecidedRequestsAndStepsWaitingForTheCaller)
{
    // Alice holds one active and one inactive role, and she leads the department that her profile
    // names. The steps below try each of these ways to reach her.
    const qint64 roleId = seed.tenantRole(tenant, "C1", "finance");
    const qint64 inactiveRole = seed.tenantRole(tenant, "C1", "retired", {}, 1);
    seed.assign(aliceId, roleId);
    seed.assign(aliceId, inactiveRole);
    seed.department(tenant, "C1", "D1", "Dept", QString(), 0, aliceId);
    // The title is stored with spaces around it, and the step that asks for "Director" must still
    // match.
    exec(QStringLiteral("INSERT INTO user_org_profile(corp_id, tenant_id, user_id, department_id, title_name, status, "
                        "created_at, updated_at) VALUES('C1',?,?,'dept_D1',' Director ',0,1,1)"),
         {tenant, aliceId});
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();

    // normal
    request("n1", "approved", After);
    step("n1", {{"status", "approved"}, {"decided_by", aliceId}});
    // Two decisions by alice on one request count as one reviewed request.
    step("n1", {{"status", "approved"}, {"decided_by", aliceId}});
    request("n2", "rejected", After);
    step("n2", {{"status", "rejected"}, {"decided_by", aliceId}});
    request("n3", "approved", Before);
    step("n3", {{"status", "approved"}, {"decided_by", aliceId}});
    request("n4", "approved", After);
    step("n4", {{"status", "approved"}, {"decided_by", bobId}});
    // A cancelled request does not count as decided, even though alice approved a step of it.
    request("n5", "canceled", After);
    step("n5", {{"status", "approved"}, {"decided_by", aliceId}});
    // abnormal
    request("a-user", "pending", 1);
    step("a-user", {{"actor_type", "user"}, {"actor_user_id", aliceId}});
    // A second step that also matches alice must not count the request again.
    step("a-user", {{"actor_type", "role"}, {"actor_ref", "user"}});
    request("a-own-role", "pending", 1);
    // Alice was assigned no role called "user" above, so this step reaches her through the role of
    // her account.
    step("a-own-role", {{"actor_type", "role"}, {"actor_ref", "user"}});
    request("a-role-key", "pending", 1);
    step("a-role-key", {{"actor_type", "role"}, {"actor_ref", "finance"}});
    request("a-title", "pending", 1);
    step("a-title", {{"actor_type", "approval_level_title"}, {"actor_ref", "Director"}});
    request("x-inactive-role", "pending", 1);
    step("x-inactive-role", {{"actor_type", "role"}, {"actor_ref", "retired"}});
    request("x-other-title", "pending", 1);
    step("x-other-title", {{"actor_type", "approval_level_title"}, {"actor_ref", "Manager"}});
    request("x-waiting", "pending", 1);
    // The step names alice but its turn has not come, so she has nothing to do yet.
    step("x-waiting", {{"actor_type", "user"}, {"actor_user_id", aliceId}, {"status", "waiting"}});
    request("x-bob", "pending", 1);
    step("x-bob", {{"actor_type", "user"}, {"actor_user_id", bobId}});
    request("x-decided", "approved", Before);
    // The step is still pending, but its request has been decided, so it no longer waits for
    // anyone.
    step("x-decided", {{"actor_type", "user"}, {"actor_user_id", aliceId}});

    EXPECT_EQ(counts(menu("review")), std::make_pair(qint64(2), qint64(4)));

    // The title counts only while the caller leads an active department.
    exec(QStringLiteral("UPDATE org_department SET status=1"));
    EXPECT_EQ(counts(menu("review")), std::make_pair(qint64(2), qint64(3)));
}

class AlertMenu : public Menus {
protected:
    // Adds an alert whose newest audit event has the given id. The event is inserted first and
    // then renumbered, so the alert points at an event that exists and the test controls the value
    // compared with the cursor.
    void alert(qint64 lastAuditEventId)
    {
        const qint64 eventId = row(QStringLiteral("audit_event"),
                                   {{"event_type", "x"}, {"severity", "info"}, {"corp_id", "C1"},
                                    {"tenant_id", tenant}, {"node_id", "node-a"}, {"created_at", 1}});
        exec(QStringLiteral("UPDATE audit_event SET id=? WHERE id=?"), {lastAuditEventId, eventId});
        row(QStringLiteral("audit_alert_event"),
            {{"alert_id", QStringLiteral("A%1").arg(++seq)}, {"corp_id", "C1"}, {"tenant_id", tenant},
             {"rule_key", "repeated_operation"}, {"first_seen_at", 1}, {"last_seen_at", 1}, {"cooldown_until", 1},
             {"last_audit_event_id", lastAuditEventId}, {"created_at", 1}, {"updated_at", 1}});
    }
    // Answers -1 when there is no cursor row, which tells a user without a cursor from one whose
    // cursor is 0.
    qint64 alertCursor(qint64 user)
    {
        return scalar(QStringLiteral("SELECT COALESCE(MAX(cleared_at), -1) FROM user_notification_cursor WHERE "
                                     "user_id=? AND menu_key='audit-alerts'"),
                      {user});
    }
};

// The first read stores a cursor of 0, so events 5 and 9 both count. Clearing moves it to 9, the
// highest event id, after which the alert with event 12 is the only new one.
TEST_F(AlertMenu, AnAdministratorSeesEveryAlertFirstAndOnlyNewerOnesAfterAClear)
{
    const qint64 adminId = seed.user(tenant, "C1", "root", "admin");
    const AuthUser admin = caller(adminId, "root", "admin");
    alert(5);
    alert(9);
    const QJsonObject first = menu("audit-alerts", &admin);
    EXPECT_EQ(counts(first), std::make_pair(qint64(2), qint64(0)));
    EXPECT_EQ(first.value("cursor"), QJsonValue(QStringLiteral("0")));
    EXPECT_FALSE(first.value("hasAbnormal").toBool());
    EXPECT_EQ(alertCursor(adminId), 0);

    const Answer cleared = notifications(&Svc::clearNotificationMenu, admin, jsonObject(R"({"menuKey":"audit-alerts"})"));
    ASSERT_EQ(cleared.status, 200) << cleared.err.toStdString();
    EXPECT_EQ(cleared.body.value("cursor"), QJsonValue(QStringLiteral("9")));
    EXPECT_EQ(cleared.body.value("normalCount").toInteger(), 0);
    alert(12);
    EXPECT_EQ(counts(menu("audit-alerts", &admin)), std::make_pair(qint64(1), qint64(0)));
}

TEST_F(AlertMenu, ACursorAboveTheWatermarkIsLoweredToIt)
{
    const qint64 adminId = seed.user(tenant, "C1", "root", "admin");
    const AuthUser admin = caller(adminId, "root", "admin");
    alert(4);
    alert(7);
    // The highest event id is 7, so a cursor of 50 would hide every new alert up to event 50.
    // Reading lowers it to 7 and stores that, and the alert with event 8 then counts.
    cursor(adminId, "audit-alerts", 50);
    const QJsonObject row = menu("audit-alerts", &admin);
    EXPECT_EQ(row.value("cursor"), QJsonValue(QStringLiteral("7")));
    EXPECT_EQ(row.value("normalCount").toInteger(), 0);
    EXPECT_EQ(alertCursor(adminId), 7);
    alert(8);
    EXPECT_EQ(menu("audit-alerts", &admin).value("normalCount").toInteger(), 1);
}

TEST_F(AlertMenu, OthersGetTheFixedRowButMayStillClearIt)
{
    alert(6);
    const QJsonObject row = menu("audit-alerts");
    EXPECT_EQ(row, jsonObject(R"({"menuKey":"audit-alerts","normalCount":0,"abnormalCount":0,"count":0,)"
                              R"("hasAbnormal":false,"cursor":"0"})"));
    // The fixed row is answered without storing a cursor.
    EXPECT_EQ(alertCursor(aliceId), -1);
    // "Admin" is not the administrator role.
    const AuthUser capitalised = caller(aliceId, "alice", "Admin");
    EXPECT_EQ(menu("audit-alerts", &capitalised).value("cursor"), QJsonValue(QStringLiteral("0")));
    EXPECT_EQ(alertCursor(aliceId), -1);

    // The answer is again the fixed row with cursor 0, while the stored cursor moves to event 6,
    // so the answer alone does not show what was saved.
    const Answer cleared = notifications(&Svc::clearNotificationMenu, alice, jsonObject(R"({"menuKey":"audit-alerts"})"));
    ASSERT_EQ(cleared.status, 200);
    EXPECT_EQ(cleared.body, row);
    EXPECT_EQ(alertCursor(aliceId), 6);
}

class FirstVisit : public WorkspaceDbTest {};

TEST_F(FirstVisit, CreatesCursorsAtNowSoNothingOlderOrOfTheSameSecondCounts)
{
    // Taken before the read, so the cursors it creates cannot be older than this. The task
    // finished in this very second is then at or below the cursor and does not count.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    task(aliceId, {{"finished_at", now - 5}, {"updated_at", now - 5}});
    task(aliceId, {{"finished_at", now}, {"updated_at", now}});
    // Abnormal items ignore the cursor, so this task gives send its 1 even on the first visit.
    task(aliceId, {{"status", "E"}});
    const Answer a = notifications(&Svc::notificationCounts, alice);
    ASSERT_EQ(a.status, 200) << a.err.toStdString();
    EXPECT_EQ(sortedKeys(a.body), (QStringList{"counts", "rows", "storageBlockTotal", "storageBlocks", "total"}));
    QStringList order;
    for (const QJsonValue& v : a.body.value("rows").toArray()) {
        order << v.toObject().value("menuKey").toString();
        EXPECT_EQ(sortedKeys(v.toObject()),
                  (QStringList{"abnormalCount", "count", "cursor", "hasAbnormal", "menuKey", "normalCount"}));
    }
    // The rows come in this fixed order, and the lookup of row 0 below relies on send being first.
    EXPECT_EQ(order, (QStringList{"send", "receive", "drafts", "files", "extract", "groups", "review", "audit-alerts"}));
    EXPECT_EQ(a.body.value("counts").toObject(),
              jsonObject(R"({"send":1,"receive":0,"drafts":0,"files":0,"extract":0,"groups":0,"review":0,"audit-alerts":0})"));
    EXPECT_EQ(a.body.value("total").toInteger(), 1);
    const QJsonObject send = a.body.value("rows").toArray().at(0).toObject();
    EXPECT_EQ(send.value("normalCount").toInteger(), 0);
    EXPECT_GE(send.value("cursor").toString().toLongLong(), now);
    // Eight menus but seven cursors: alice is not an administrator, so her alert menu gets none.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM user_notification_cursor WHERE user_id=?"), {aliceId}), 7);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM user_notification_cursor WHERE user_id=? AND cleared_at<?"),
                     {aliceId, now}),
              0);

    // A second read keeps the cursors: the task of the first second is still not counted.
    const Answer again = notifications(&Svc::notificationCounts, alice);
    EXPECT_EQ(again.body.value("counts").toObject().value("send").toInteger(), 1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM user_notification_cursor WHERE user_id=?"), {aliceId}), 7);
}

// Four readers that each try to create seven cursors must leave 7 rows, not 28, and none of them
// may fail because another was quicker.
TEST_F(FirstVisit, ConcurrentFirstReadsAllSucceedAndCreateEachCursorOnce)
{
    constexpr int kReaders = 4;
    // Sized before the threads start, so each one writes its own slot with no lock and no
    // reallocation.
    std::vector<int> statuses(kReaders, 0);
    std::vector<QString> errors(kReaders);
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.emplace_back([this, i, &statuses, &errors] {
            // A Qt database connection may be used only in the thread that created it, so each
            // reader opens its own.
            VyrnDb own(config);
            QString err;
            // On a failed open the status stays 0, so the check for 200 fails and the stored error
            // shows why.
            if (!own.open(&err)) {
                errors[i] = err;
                return;
            }
            VyrnNotificationService service(config, own.database());
            service.notificationCounts(alice, QJsonObject(), &errors[i], &statuses[i]);
        });
    }
    // Joining comes before the results are read, and destroying a thread that is still joinable
    // would end the program.
    for (std::thread& t : readers)
        t.join();
    for (int i = 0; i < kReaders; ++i) {
        EXPECT_EQ(statuses[i], 200) << i;
        EXPECT_TRUE(errors[i].isEmpty()) << errors[i].toStdString();
    }
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM user_notification_cursor WHERE user_id=?"), {aliceId}), 7);
}

struct ClearCase {
    const char* body;
    int status;
    const char* menu;  // the answered row's key on success
};

// No cursors are planted, so a rejected clear can be shown to have written none at all.
class Clears : public WorkspaceDbTest, public ::testing::WithParamInterface<ClearCase> {};

TEST_P(Clears, TheKeyIsMenuKeyElseMenuTrimmedAndExact)
{
    const ClearCase c = GetParam();
    // Taken before the call, so the new cursor must be at or after it even when the second changes
    // in between.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const Answer a = notifications(&Svc::clearNotificationMenu, alice, jsonObject(c.body));
    EXPECT_EQ(a.status, c.status) << c.body;
    if (c.status != 200) {
        EXPECT_EQ(a.err, "bad_notification_menu");
        EXPECT_TRUE(a.body.isEmpty());
        EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM user_notification_cursor")), 0);
        return;
    }
    EXPECT_EQ(a.body.value("menuKey").toString(), QString::fromLatin1(c.menu));
    EXPECT_GE(a.body.value("cursor").toString().toLongLong(), before);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM user_notification_cursor WHERE menu_key=? AND cleared_at>=?"),
                     {QString::fromLatin1(c.menu), before}),
              1);
}

// Spaces around a key are trimmed, but letter case must match. A menuKey of true gives way to
// menu, whereas the unknown text "bogus" does not, although menu holds a valid key.
INSTANTIATE_TEST_SUITE_P(Cases, Clears,
                         ::testing::Values(ClearCase{R"({"menuKey":" drafts "})", 200, "drafts"},
                                           ClearCase{R"({"menu":"files"})", 200, "files"},
                                           ClearCase{R"({"menuKey":true,"menu":"review"})", 200, "review"},
                                           ClearCase{R"({"menuKey":"Send"})", 400, ""},
                                           ClearCase{R"({"menuKey":42})", 400, ""},
                                           ClearCase{R"({"menuKey":"bogus","menu":"send"})", 400, ""},
                                           ClearCase{"{}", 400, ""}));

// The cursor moves from C to the present, far past After, so the finished task leaves the normal
// count. The failed task stays, since clearing does not settle what is abnormal.
TEST_F(Menus, ClearMovesAnOldCursorToNowAndAnswersTheRowAfterIt)
{
    task(aliceId, {{"finished_at", After}, {"updated_at", After}});
    task(aliceId, {{"status", "E"}});
    EXPECT_EQ(counts(menu("send")), std::make_pair(qint64(1), qint64(1)));
    const Answer a = notifications(&Svc::clearNotificationMenu, alice, jsonObject(R"({"menuKey":"send"})"));
    ASSERT_EQ(a.status, 200) << a.err.toStdString();
    EXPECT_EQ(a.body.value("normalCount").toInteger(), 0);
    EXPECT_EQ(a.body.value("abnormalCount").toInteger(), 1);
    // The creation time is unchanged, which shows that the clear updated the existing row and did
    // not replace it.
    EXPECT_EQ(scalar(QStringLiteral("SELECT created_at FROM user_notification_cursor WHERE user_id=? AND "
                                    "menu_key='send'"),
                     {aliceId}),
              1);
}

class HeldTasks : public WorkspaceDbTest {
protected:
    // A task is held when it has status W, a storage block code and a first-blocked time. The
    // extra fields are applied last, so a test can break one of the three at a time.
    qint64 held(qint64 creator, qint64 firstBlockedAt, const QVariantMap& extra = {})
    {
        QVariantMap f{{"status", "W"}, {"storage_block_code", "source_storage_space_insufficient"},
                      {"storage_first_blocked_at", firstBlockedAt}};
        for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
            f.insert(it.key(), it.value());
        return task(creator, f);
    }
};

TEST_F(HeldTasks, ListsTheHundredMostRecentlyBlockedAndCountsThemAll)
{
    // Halving i gives each time from 1000 to 1074 to two tasks. The newest hundred are therefore
    // the fifty times from 1074 down to 1025, which is the last time expected below.
    for (int i = 0; i < 150; ++i)
        held(aliceId, 1000 + i / 2);  // pairs share a first-blocked time: the later row comes first
    // This row and the next three carry the newest time or none, so any that slipped through would
    // raise the total above 150.
    held(bobId, 5000);
    held(aliceId, 5000, {{"status", "F"}});
    held(aliceId, 5000, {{"storage_block_code", ""}});
    held(aliceId, 5000, {{"storage_first_blocked_at", null()}});
    const Answer a = notifications(&Svc::notificationCounts, alice);
    ASSERT_EQ(a.status, 200) << a.err.toStdString();
    EXPECT_EQ(a.body.value("storageBlockTotal").toInteger(), 150);
    const QJsonArray blocks = a.body.value("storageBlocks").toArray();
    ASSERT_EQ(blocks.size(), 100);
    // Starting from the largest values lets the first entry pass the same order check as the rest.
    qint64 previousAt = std::numeric_limits<qint64>::max();
    int previousNo = std::numeric_limits<int>::max();
    for (const QJsonValue& v : blocks) {
        const qint64 at = v.toObject().value("firstBlockedAt").toInteger();
        // Skips the first character of the task id and reads the rest as a number, which breaks
        // ties between equal times.
        const int no = v.toObject().value("taskId").toString().mid(1).toInt();
        EXPECT_TRUE(at < previousAt || (at == previousAt && no < previousNo)) << at << " " << no;
        previousAt = at;
        previousNo = no;
    }
    EXPECT_EQ(blocks.last().toObject().value("firstBlockedAt").toInteger(), 1025);
}

TEST_F(HeldTasks, ANoticeCarriesTheTaskTheUserTextAndZeroForMissingNumbers)
{
    // The identity joins the task id and the first-blocked time, giving T-known:700, so a later
    // hold of the same task would carry another identity.
    held(aliceId, 700, {{"task_id", "T-known"}, {"display_no", "000042"}, {"storage_block_volume_role", "data"},
                        {"storage_required_bytes", 4096}, {"storage_available_bytes", 10},
                        {"storage_next_retry_at", 760}, {"storage_wait_deadline_at", 9000}});
    // An unknown code is passed on unchanged, details included, while the message falls back to a
    // general text. Its earlier time puts this notice second.
    held(aliceId, 600, {{"task_id", "T-unknown"}, {"storage_block_code", "disk_on_fire:details"}});
    const Answer a = notifications(&Svc::notificationCounts, alice);
    ASSERT_EQ(a.status, 200) << a.err.toStdString();
    const QJsonArray blocks = a.body.value("storageBlocks").toArray();
    ASSERT_EQ(blocks.size(), 2);
    EXPECT_EQ(blocks[0].toObject(),
              QJsonObject({{"identity", "T-known:700"}, {"taskId", "T-known"}, {"displayNo", "000042"},
                           {"code", "source_storage_space_insufficient"},
                           {"message", QStringLiteral("服务器存储空间不足，暂时无法上传文件")}, {"volumeRole", "data"},
                           {"requiredBytes", 4096}, {"availableBytes", 10}, {"firstBlockedAt", 700},
                           {"nextRetryAt", 760}, {"deadlineAt", 9000}}));
    EXPECT_EQ(blocks[1].toObject(),
              QJsonObject({{"identity", "T-unknown:600"}, {"taskId", "T-unknown"}, {"displayNo", ""},
                           {"code", "disk_on_fire:details"}, {"message", QStringLiteral("存储操作失败")},
                           {"volumeRole", ""}, {"requiredBytes", 0}, {"availableBytes", 0}, {"firstBlockedAt", 600},
                           {"nextRetryAt", 0}, {"deadlineAt", 0}}));
}

struct FailureCase {
    const char* setup;  // SQL that makes one statement of the read fail
    bool admin;
    const char* code;   // expected prefix
};

// Starts without cursors, so the read has to insert them; the case that blocks the insert depends
// on that.
class ReadFailures : public WorkspaceDbTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ReadFailures, AFailedStatementAnswersItsCodeAndNoCounts)
{
    const FailureCase c = GetParam();
    exec(QString::fromLatin1(c.setup));
    // Alice's id is used with the admin role where the alert table must be read, as an ordinary
    // caller gets the fixed row instead.
    const Answer a = notifications(&Svc::notificationCounts, c.admin ? caller(aliceId, "alice", "admin") : alice);
    EXPECT_EQ(a.status, 500);
    // Compares the prefix alone, because the text after the colon comes from the database.
    EXPECT_TRUE(a.err.startsWith(QLatin1String(c.code))) << a.err.toStdString();
    EXPECT_TRUE(a.body.isEmpty());
}

// Each setup breaks a different stage while the earlier ones still work. The trigger, for example,
// lets the cursor read succeed and stops the insert, and dropping the volume role column leaves
// the held-task count intact but breaks the listing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadFailures,
    ::testing::Values(
        FailureCase{"DROP TABLE user_notification_cursor", false, "notification_cursor_read_failed:"},
        FailureCase{"CREATE TRIGGER t_no_cursor BEFORE INSERT ON user_notification_cursor BEGIN SELECT "
                    "RAISE(ABORT, 'no'); END",
                    false, "notification_cursor_init_failed:"},
        FailureCase{"DROP TABLE file_outbound_policy", false, "notification_count_failed:"},
        FailureCase{"DROP TABLE project_workspace_member", false, "notification_count_failed:"},
        FailureCase{"DROP TABLE audit_alert_event", true, "notification_count_failed:"},
        // Renamed rather than dropped: an index names the column.
        FailureCase{"ALTER TABLE task RENAME COLUMN storage_block_code TO storage_block_code_gone", false,
                    "storage_block_notification_count_failed:"},
        FailureCase{"ALTER TABLE task DROP COLUMN storage_block_volume_role", false,
                    "storage_block_notification_query_failed:"}));

TEST_F(AlertMenu, AFailedRepairOrClearAnswersItsCode)
{
    alert(3);
    cursor(aliceId, "audit-alerts", 50);
    // Both calls have to change the planted cursor of 50, the read by lowering it to 3 and the
    // clear by moving it, so a trigger on updates stops them both.
    exec(QStringLiteral("CREATE TRIGGER t_frozen BEFORE UPDATE ON user_notification_cursor BEGIN SELECT "
                        "RAISE(ABORT, 'frozen'); END"));
    const Answer repair = notifications(&Svc::notificationCounts, caller(aliceId, "alice", "admin"));
    EXPECT_EQ(repair.status, 500);
    EXPECT_TRUE(repair.err.startsWith("notification_cursor_repair_failed:frozen")) << repair.err.toStdString();
    EXPECT_TRUE(repair.body.isEmpty());

    const Answer clear = notifications(&Svc::clearNotificationMenu, alice, jsonObject(R"({"menuKey":"audit-alerts"})"));
    EXPECT_EQ(clear.status, 500);
    EXPECT_TRUE(clear.err.startsWith("notification_clear_failed:frozen")) << clear.err.toStdString();
}

// The counts must not walk the big tables: every statement reaches its rows through an index.
TEST_F(FirstVisit, NoCountStatementScansTheLargeTables)
{
    QStringList statements;
    for (const QString& key : Svc::menuKeys()) {
        statements << notificationNormalCountSql(key);
        if (!notificationAbnormalCountSql(key).isEmpty())
            statements << notificationAbnormalCountSql(key);
    }
    // Eight menus give eight normal statements and six abnormal ones, as two menus have none. With
    // these two the list holds 16, so a statement that goes missing cannot escape the check
    // unnoticed.
    statements << notificationStorageBlockCountSql() << notificationStorageBlockPageSql();
    EXPECT_EQ(statements.size(), 16);
    for (const QString& sql : statements) {
        // Puts literals in place of the numbered parameters: 1 for ?1 to ?3 and 'x' for ?4 to ?6.
        // A statement with a seventh parameter would need this loop extended.
        QString bound = sql;
        for (int n = 1; n <= 6; ++n)
            bound.replace(QStringLiteral("?%1").arg(n), n <= 3 ? QStringLiteral("1") : QStringLiteral("'x'"));
        QSqlQuery q(db());
        ASSERT_TRUE(q.exec(QStringLiteral("EXPLAIN QUERY PLAN ") + bound)) << q.lastError().text().toStdString();
        QStringList plan;
        // Column 3 of EXPLAIN QUERY PLAN holds the readable description of the step.
        while (q.next())
            plan << q.value(3).toString();
        // Without a plan line the loop below would check nothing and the test would pass.
        ASSERT_FALSE(plan.isEmpty());
        for (const QString& line : plan) {
            // Aliased tables show their alias: t, f, r and s name the guarded tables in these statements.
            for (const char* table : {"task", "task_file", "file_library", "approval_request", "approval_step", "t",
                                      "f", "r", "s"}) {
                // The name must end the line or be followed by a space, so t does not match task
                // and task does not match task_file. A scan that walks a whole index also begins
                // this way and is refused; a SEARCH step passes.
                const QString scan = QStringLiteral("SCAN %1").arg(QLatin1String(table));
                EXPECT_FALSE(line == scan || line.startsWith(scan + ' '))
                    << line.toStdString() << "\n in: " << sql.toStdString();
            }
        }
    }
}

}  // namespace
