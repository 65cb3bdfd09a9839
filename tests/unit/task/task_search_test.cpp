// The outbound and inbound task lists: who sees which task, paging, keyword, party and date filters, and the row
// fields that come from the task itself (storage wait, diagnostic overlay, object storage, upload progress).
#include "lifecycle_fixture.h"

#include "objstore/vyrn_object_storage_delivery.h"
#include "security/vyrn_security_pipeline.h"
#include "support/approval_hooks.h"
#include "task/vyrn_task.h"
#include "upload/vyrn_upload_hash.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSqlQuery>

#include <gtest/gtest.h>

namespace {

using View = VyrnTaskService::SearchView;

// Tests write rows for tasks that alice sends to bob and read them back through searchTasks().
// search() returns the whole answer and taskIds() only the ids in list order. Unless a caller is
// given, the Sender view is read as alice and the Receiver view as bob, so one stored task can be
// checked from both sides.
class TaskSearchTest : public LifecycleTest {
protected:
    // The base setup has to come first, since config(), addUser() and the ids used here belong to
    // the fixture. The text corp-lc is written to the config, the callers and the recipient rows
    // alike; change it in all of them or in none.
    void SetUp() override
    {
        LifecycleTest::SetUp();
        zulvas_test::installApprovalHooks();
        cfg = config();
        cfg.tenant.corpId = QStringLiteral("corp-lc");
        bobId = addUser(QStringLiteral("bob"));
        alice = user(userId, QStringLiteral("alice"));
        bob = user(bobId, QStringLiteral("bob"));
    }

    // Builds an ordinary tenant user. Tests that need a platform caller copy one of these, set the
    // tenant to 0 and the plane to "platform".
    AuthUser user(qint64 id, const QString& name, const QString& role = QStringLiteral("user")) const
    {
        AuthUser u;
        u.userId = id;
        u.tenantId = tenantId;
        u.corpId = QStringLiteral("corp-lc");
        u.username = name;
        u.role = role;
        return u;
    }

    // A task alice sent to bob on this node, created at `createdAt`, with one recipient row per name in `to`.
    qint64 sendTask(const QString& taskId, qint64 createdAt, const QVariantMap& fields = {},
                    const QStringList& to = {QStringLiteral("bob")})
    {
        // Defaults for a plain task that one recipient on node-a receives. The first name in `to`
        // becomes dst_user; with an empty list, value(0) gives an empty string and no recipient
        // rows follow. Display numbers start at 1 and rise with each call.
        QVariantMap f{{"task_id", taskId},
                      {"display_no", ++displayNo},
                      {"creator_user_id", userId},
                      {"src_user", "alice"},
                      {"dst_user", to.value(0)},
                      {"dst_node", "node-a"},
                      {"subject", "subject " + taskId},
                      {"file_cnt", 0},
                      {"created_at", createdAt},
                      {"updated_at", createdAt}};
        // insert() replaces the value of an existing key, so a test's fields win over the defaults
        // above and can also add columns.
        for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
            f.insert(it.key(), it.value());
        const qint64 pk = addTask(f);
        int ordinal = 0;
        // Recipient rows get dst_node node-a whatever the task's own fields say. A recipient on
        // another node therefore has to be inserted by hand, with `to` left empty.
        for (const QString& name : to)
            insertRow(QStringLiteral("task_recipient"), {{"task_pk", pk},
                                                      {"corp_id", "corp-lc"},
                                                      {"tenant_id", tenantId},
                                                      {"task_id", taskId},
                                                      {"username", name},
                                                      {"dst_node", "node-a"},
                                                      {"ordinal", ordinal++},
                                                      {"created_at", 1000}});
        return pk;
    }

    // Reads one list. Without statusOut, an answer other than 200 fails the test here, so a test
    // that expects a refusal must pass statusOut and check the value itself.
    QJsonObject search(View view, const QJsonObject& body, const AuthUser* who = nullptr, QString* errOut = nullptr,
                       int* statusOut = nullptr)
    {
        // Each read makes its own service from the current cfg and the shared connection. Changes
        // a test makes to the tables between two reads are therefore seen by the second.
        VyrnTaskService service(cfg, conn());
        QString err;
        int status = 0;
        const QJsonObject out = service.searchTasks(who ? *who : (view == View::Sender ? alice : bob), body, view,
                                                    &err, &status);
        if (errOut)
            *errOut = err;
        if (statusOut)
            *statusOut = status;
        else
            EXPECT_EQ(status, 200) << err.toStdString();
        return out;
    }

    // Keeps the order of the rows, so comparing with an expected list checks the sorting along
    // with the selection. It passes no statusOut, so the status has to be 200 as well.
    QStringList taskIds(View view, const QJsonObject& body, const AuthUser* who = nullptr)
    {
        QStringList ids;
        for (const QJsonValue& r : search(view, body, who).value("rows").toArray())
            ids << r.toObject().value("taskId").toString();
        return ids;
    }

    VyrnConfig cfg;
    AuthUser alice, bob;
    qint64 bobId = 0;
    // Counted up before use, so a test's first task is number 1; the row field test relies on
    // that.
    int displayNo = 0;
};

TEST_F(TaskSearchTest, PagingOrderAndTotals)
{
    // T01 to T20 get the times 1001 to 1020, one second apart, and T21 to T25 all get 2000, so the
    // newest five can be ordered only by the tie rule.
    for (int i = 1; i <= 25; ++i)
        sendTask(QStringLiteral("T%1").arg(i, 2, 10, QLatin1Char('0')), i > 20 ? 2000 : 1000 + i);

    // Newest first; T21..T25 share one second and come by descending internal number.
    const QJsonObject first = search(View::Sender, {});
    // An empty body means page 0 with 20 rows: 25 tasks make two pages.
    EXPECT_EQ(first.value("total").toInt(), 25);
    EXPECT_EQ(first.value("pageCnt").toInt(), 2);
    EXPECT_EQ(first.value("pageRow").toInt(), 20);
    const QJsonArray rows = first.value("rows").toArray();
    ASSERT_EQ(rows.size(), 20);
    EXPECT_EQ(rows.at(0).toObject().value("taskId").toString(), QStringLiteral("T25"));
    EXPECT_EQ(rows.at(4).toObject().value("taskId").toString(), QStringLiteral("T21"));
    EXPECT_EQ(rows.at(5).toObject().value("taskId").toString(), QStringLiteral("T20"));
    // The page holds the five tied tasks and then fifteen more, T20 down to T06.
    EXPECT_EQ(rows.at(19).toObject().value("taskId").toString(), QStringLiteral("T06"));

    // Page numbers start at 0, so index 1 is the second page with the remaining five tasks.
    EXPECT_EQ(taskIds(View::Sender, {{"pageIdx", 1}, {"pageRow", 20}}).size(), 5);
    // A string or a fraction counts as absent.
    EXPECT_EQ(taskIds(View::Sender, {{"pageRow", "5"}}).size(), 20);
    EXPECT_EQ(taskIds(View::Sender, {{"pageRow", 5.5}}).size(), 20);
    // 200 is the largest accepted page size; 201 is refused below.
    EXPECT_EQ(taskIds(View::Sender, {{"pageRow", 200}}).size(), 25);

    // An index past the end is no error. The totals stay right, with 25 tasks at 10 per page
    // making 3 pages, and the index comes back as sent, not moved to the last page.
    const QJsonObject beyond = search(View::Sender, {{"pageIdx", 9}, {"pageRow", 10}});
    EXPECT_TRUE(beyond.value("rows").toArray().isEmpty());
    EXPECT_EQ(beyond.value("total").toInt(), 25);
    EXPECT_EQ(beyond.value("pageCnt").toInt(), 3);
    EXPECT_EQ(beyond.value("pageIdx").toInt(), 9);

    const QJsonObject none = search(View::Sender, {{"kw", "no such subject"}});
    EXPECT_EQ(none.value("total").toInt(), 0);
    // Nothing found means zero pages, not one empty page.
    EXPECT_EQ(none.value("pageCnt").toInt(), 0);

    struct Refusal {
        QJsonObject body;
        const char* code;
    };
    // The values lie just outside the allowed ranges. A number out of range is refused and not
    // clamped, while a value of the wrong type, as above, falls back to the default.
    for (const Refusal& r : {Refusal{{{"pageRow", 0}}, "bad_page_row"}, Refusal{{{"pageRow", 201}}, "bad_page_row"},
                             Refusal{{{"pageIdx", -1}}, "bad_page_idx"}}) {
        QString err;
        int status = 0;
        EXPECT_TRUE(search(View::Sender, r.body, nullptr, &err, &status).isEmpty());
        EXPECT_EQ(status, 400);
        EXPECT_EQ(err, QLatin1String(r.code));
    }
}

TEST_F(TaskSearchTest, WhoSeesWhichTask)
{
    sendTask("PLAIN", 1000);
    // A library task shows up in neither of the two lists expected below.
    sendTask("LIB", 1001, {{"dst_type", "library"}});
    // Sent from another node: it is missing from alice's list though she is its creator, but bob's
    // list still has it.
    sendTask("OTHER-NODE", 1002, {{"src_node", "node-b"}});
    // A cancelled task stays in the sender's list and leaves the recipient's. The next one also
    // has status C, but its approval was rejected, and that keeps it in both lists.
    sendTask("CANCELLED", 1003, {{"status", "C"}, {"cancelled_at", 1500}});
    sendTask("REJECTED", 1004, {{"status", "C"}, {"cancelled_at", 1500}, {"approval_status", "rejected"}});
    const qint64 hidden = sendTask("HIDDEN-FOR-SENDER", 1005);
    // The row hides the task for one user on one side only, so bob still sees this task. The next
    // task is hidden the other way round.
    insert(QStringLiteral("task_user_visibility"), {{"corp_id", "corp-lc"}, {"tenant_id", tenantId}, {"task_pk", hidden},
                                                    {"user_id", userId}, {"side", "sender"}, {"visible", 0}});
    const qint64 hiddenRecv = sendTask("HIDDEN-FOR-RECEIVER", 1006);
    insert(QStringLiteral("task_user_visibility"), {{"corp_id", "corp-lc"}, {"tenant_id", tenantId},
                                                    {"task_pk", hiddenRecv}, {"user_id", bobId}, {"side", "receiver"},
                                                    {"visible", 0}});
    // A recipient row on another node is not the local bob.
    const qint64 remote = sendTask("REMOTE-BOB", 1007, {}, {});
    insertRow(QStringLiteral("task_recipient"), {{"task_pk", remote}, {"corp_id", "corp-lc"}, {"tenant_id", tenantId},
                                                 {"task_id", "REMOTE-BOB"}, {"username", "bob"}, {"dst_node", "node-b"},
                                                 {"created_at", 1000}});

    // Newest first, as the creation times rise from 1000 to 1007 in the order of the inserts. LIB,
    // OTHER-NODE and HIDDEN-FOR-SENDER are the three left out.
    EXPECT_EQ(taskIds(View::Sender, {}), (QStringList{"REMOTE-BOB", "HIDDEN-FOR-RECEIVER", "REJECTED", "CANCELLED", "PLAIN"}));
    // The inbound list does not ask where the sender is.
    EXPECT_EQ(taskIds(View::Receiver, {}), (QStringList{"HIDDEN-FOR-SENDER", "REJECTED", "OTHER-NODE", "PLAIN"}));
    // Bob created nothing; alice received nothing.
    EXPECT_TRUE(taskIds(View::Sender, {}, &bob).isEmpty());
    // Alice is the sender of every task here and a recipient of none, so the inbound list must not
    // fall back to the creator.
    EXPECT_TRUE(taskIds(View::Receiver, {}, &alice).isEmpty());

    // A platform caller is refused by the scope.
    AuthUser platform = alice;
    // Both fields change: no tenant, and the platform plane. The check below asks only that the
    // status is not 200.
    platform.tenantId = 0;
    platform.plane = QStringLiteral("platform");
    QString err;
    int status = 0;
    EXPECT_TRUE(search(View::Sender, {}, &platform, &err, &status).isEmpty());
    EXPECT_NE(status, 200);
}

TEST_F(TaskSearchTest, KeywordPartyAndDateFilters)
{
    const QString sha = QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The text has no zone, so it is read as local time. The filter case that ends at exactly
    // 10:00:00 depends on the service reading its dates in the same zone, and on the end being
    // inclusive.
    const qint64 hashed = sendTask("HASHED", QDateTime::fromString("2026-03-04T10:00:00", Qt::ISODate).toSecsSinceEpoch());
    addFile(hashed, {{"sha256_server", sha}});
    sendTask("S50", QDateTime::fromString("2026-03-05T10:00:00", Qt::ISODate).toSecsSinceEpoch(),
             {{"subject", "budget 2050 final"}});
    // The sender's name is changed to mallory while the creator's id remains alice's. The task
    // still appears in alice's outbound list, so ownership goes by the id and not by the name.
    sendTask("S5X0", QDateTime::fromString("2026-03-06T10:00:00", Qt::ISODate).toSecsSinceEpoch(),
             {{"subject", "5 then 0"}, {"src_user", "mallory"}}, {"bob", "carol"});
    // Sets the text on the recipient row alone, so the "Carol Disp" keyword can match only through
    // the recipients.
    exec(QStringLiteral("UPDATE task_recipient SET display_text='Carol Display' WHERE username='carol'"));

    struct Case {
        View view;
        QJsonObject body;
        QStringList ids;
    };
    // Expected ids are newest first: S5X0, S50, HASHED. "5_0" finds S5X0 by its task id, as its
    // subject has more than one character between 5 and 0. The stored hash also has a 5 with a 0
    // later on, yet "5%0" does not list HASHED, so hashes are not searched with wildcards; a full
    // hash matches in any letter case or as base58. Dates that cannot be read are ignored:
    // "2026/03/01" as the end would otherwise leave nothing.
    const Case cases[] = {
        {View::Sender, {{"kw", sha.toUpper()}}, {"HASHED"}},
        {View::Receiver, {{"kw", base58FromSha256Hex(sha)}}, {"HASHED"}},
        {View::Sender, {{"kw", "50"}}, {"S50"}},
        {View::Sender, {{"kw", "5%0"}}, {"S5X0", "S50"}},  // "%" is a wildcard
        {View::Sender, {{"kw", "5_0"}}, {"S5X0"}},         // and "_" one character
        {View::Sender, {{"kw", "Carol Disp"}}, {"S5X0"}},
        {View::Sender, {{"kw", " bob@node-a "}}, {"S5X0", "S50", "HASHED"}},
        {View::Receiver, {{"kw", "mallory@node"}}, {"S5X0"}},
        {View::Sender, {{"dst", "carol"}}, {"S5X0"}},
        {View::Sender, {{"dst", "carol@node-a"}}, {"S5X0"}},
        {View::Sender, {{"dst", "carol@node-b"}}, {}},
        {View::Receiver, {{"src", "mallory@node-a"}}, {"S5X0"}},
        {View::Receiver, {{"src", "mallory@node-b"}}, {}},
        {View::Receiver, {{"src", "mallory"}}, {"S5X0"}},
        {View::Receiver, {{"src", "@node-a"}}, {}},  // a leading "@" matches the whole text as a user
        {View::Sender, {{"begin", "2026-03-05 00:00:00"}}, {"S5X0", "S50"}},
        {View::Sender, {{"end", "2026-03-05 10:00:00"}}, {"S50", "HASHED"}},
        {View::Sender, {{"begin", "not a date"}, {"end", "2026/03/01"}}, {"S5X0", "S50", "HASHED"}},
        {View::Sender, {{"kw", 50}}, {"S5X0", "S50", "HASHED"}},  // a non-string keyword is absent
    };
    for (const Case& c : cases)
        EXPECT_EQ(taskIds(c.view, c.body), c.ids) << QJsonDocument(c.body).toJson(QJsonDocument::Compact).toStdString();

    // The workspace filter.
    insertRow(QStringLiteral("project_workspace_resource"), {{"workspace_id", "W1"}, {"corp_id", "corp-lc"},
                                                             {"tenant_id", tenantId}, {"resource_type", "task"},
                                                             {"task_id", "S50"}, {"created_at", 1000}});
    // The id is trimmed before the comparison, and only the task linked to the workspace remains.
    EXPECT_EQ(taskIds(View::Sender, {{"groupId", " W1 "}}), (QStringList{"S50"}));
    // A groupId that is not text counts as absent, and the second spelling, group_id, is used
    // instead.
    EXPECT_EQ(taskIds(View::Sender, {{"groupId", 5}, {"group_id", "W1"}}), (QStringList{"S50"}));
}

TEST_F(TaskSearchTest, RowFieldsOfBothViews)
{
    // Zero in finished_at and updated_at stands for "not set". The total of 30,000,000,000 is
    // above what 32 bits hold, so a narrower type anywhere on the way would show. The payload's
    // dstDisplayText says "ignored" because the recipient rows must supply that field.
    const qint64 pk = sendTask("ROW", 1700000000,
                               {{"activated_at", 1700000100}, {"finished_at", 0}, {"updated_at", 0}, {"stage", "U"},
                                {"file_cnt", 1}, {"total_size", 30000000000LL}, {"retry_count", 2},
                                {"error_code", "receiver_key_missing"},
                                {"approval_payload_json",
                                 R"({"srcDisplayText":"Alice A","srcDepartment":"Ops","dstDisplayText":"ignored"})"}},
                               {"bob", "carol"});
    // Three of ten chunks have arrived, which gives the 7 missing ones checked below.
    addFile(pk, {{"chunk_cnt", 10}, {"chunk_fin_cnt", 3}, {"hash_scheme", "chunk-merkle-v1"},
                 {"manifest_state", "building"}});

    const QJsonObject out = search(View::Sender, {});
    ASSERT_EQ(out.value("rows").toArray().size(), 1);
    const QJsonObject row = out.value("rows").toArray().at(0).toObject();
    EXPECT_EQ(row.value("id").toString(), QStringLiteral("1"));  // the display number, not the row id
    EXPECT_EQ(row.value("displayNo").toString(), QStringLiteral("1"));
    EXPECT_EQ(row.value("time").toString(), formatEpochSeconds(1700000000));
    // With updated_at at 0, the creation time is shown in its place.
    EXPECT_EQ(row.value("updatedAt").toString(), formatEpochSeconds(1700000000));
    EXPECT_EQ(row.value("activatedAt").toString(), formatEpochSeconds(1700000100));
    // A time that is not set leaves its key out of the row instead of showing zero or an empty
    // text.
    EXPECT_FALSE(row.contains("finishedAt"));
    EXPECT_FALSE(row.contains("receivedAt"));
    EXPECT_EQ(row.value("src").toString(), QStringLiteral("alice@node-a"));
    EXPECT_EQ(row.value("srcDisplayText").toString(), QStringLiteral("Alice A"));
    EXPECT_EQ(row.value("dst").toString(), QStringLiteral("bob@node-a"));
    EXPECT_EQ(row.value("receiverParty").toString(), QStringLiteral("node-a"));
    // The names come from both recipient rows in order, joined by the ideographic comma U+3001,
    // while dst above names only the first.
    EXPECT_EQ(row.value("dstDisplayText").toString(), QString::fromUtf8("bob\u3001carol"));
    EXPECT_EQ(row.value("recipientCount").toInt(), 2);
    EXPECT_EQ(row.value("srcDepartment").toString(), QStringLiteral("Ops"));
    EXPECT_EQ(row.value("srcName").toString(), QString());
    EXPECT_EQ(row.value("totalSize").toInteger(), 30000000000LL);
    EXPECT_EQ(row.value("tenantId").toString(), QString::number(tenantId));
    EXPECT_EQ(row.value("approvalStatus").toString(), QStringLiteral("approved"));
    EXPECT_EQ(row.value("retryCount").toInt(), 2);
    // The stored code receiver_key_missing is not passed on; a more general code is shown to the
    // user in both fields.
    EXPECT_EQ(row.value("errorCode").toString(), QStringLiteral("file_processing_unavailable"));
    EXPECT_EQ(row.value("failureReason").toString(), QStringLiteral("file_processing_unavailable"));
    EXPECT_FALSE(row.contains("nextRetryAt"));
    EXPECT_FALSE(row.contains("storageBlocked"));
    EXPECT_EQ(row.value("fileList").toArray().size(), 1);
    EXPECT_EQ(row.value("securityFlowCompletion").toObject().value("readinessReasonCode").toString(),
              QStringLiteral("security_flow_facts_incomplete"));
    EXPECT_EQ(row.value("chunkCnt").toInt(), 10);
    EXPECT_EQ(row.value("missingChunkCnt").toInt(), 7);
    // The manifest is still "building", so the sender is told to start the upload again instead of
    // resuming. The inbound row of the same task further down does not ask bob for that.
    EXPECT_TRUE(row.value("uploadRestartRequired").toBool());
    EXPECT_FALSE(row.value("uploadResumable").toBool());
    EXPECT_FALSE(row.contains("objectStorageDelivery"));

    const QJsonObject in = search(View::Receiver, {}).value("rows").toArray().at(0).toObject();
    EXPECT_EQ(in.value("time").toString(), formatEpochSeconds(1700000100));  // activation before creation
    EXPECT_EQ(in.value("receivedAt").toString(), in.value("time").toString());
    EXPECT_EQ(in.value("arrivedAt").toString(), in.value("time").toString());
    EXPECT_FALSE(in.value("uploadRestartRequired").toBool());
    // Has no WHERE because this test has one task. The inbound time now moves from the activation
    // to the finish, so the order of choice is finished, then activated.
    exec(QStringLiteral("UPDATE task SET finished_at=1700000200"));
    EXPECT_EQ(search(View::Receiver, {}).value("rows").toArray().at(0).toObject().value("time").toString(),
              formatEpochSeconds(1700000200));
}

TEST_F(TaskSearchTest, StorageWaitStateAndDiagnosticOverlay)
{
    // Read once, so the deadlines of all cases share one base. One second in the past is already
    // over however fast the test runs, and an hour ahead leaves room for a slow run.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    struct Case {
        const char* taskId;
        const char* status;
        const char* code;
        qint64 deadline;
        // Tells whether the row has the storage keys at all. `retryable` is checked only for rows
        // that have them.
        bool listed;  // storage keys present
        bool retryable;
    };
    // A deadline of 0 means there is none, so the wait stays retryable. A passed deadline, the
    // status E or the peer code each makes it not retryable. Tasks with status F or C show no
    // storage keys although their columns are filled like the others'.
    const Case cases[] = {{"W-NODEADLINE", "W", "source_storage_space_insufficient", 0, true, true},
                          {"W-FUTURE", "W", "source_storage_space_insufficient", now + 3600, true, true},
                          {"W-PAST", "W", "source_storage_space_insufficient", now - 1, true, false},
                          {"E-BLOCKED", "E", "source_storage_space_insufficient", 0, true, false},
                          {"W-PEER", "W", "peer_storage_admission_unsupported", 0, true, false},
                          {"F-BLOCKED", "F", "source_storage_space_insufficient", 0, false, false},
                          {"C-BLOCKED", "C", "source_storage_space_insufficient", 0, false, false}};
    qint64 t = 1000;
    for (const Case& c : cases)
        sendTask(c.taskId, ++t,
                 {{"status", c.status}, {"storage_block_code", c.code}, {"storage_wait_deadline_at", c.deadline},
                  {"storage_next_retry_at", 5555}, {"next_retry_at", 4444}, {"storage_required_bytes", 100},
                  {"storage_wait_attempt", 3}, {"storage_block_volume_role", "data"},
                  {"storage_first_blocked_at", 777}, {"error_code", c.code}});
    // No block code at all: a next retry time alone must not make a row look blocked for storage.
    sendTask("W-CLEAR", ++t, {{"next_retry_at", 4444}});

    QHash<QString, QJsonObject> rows;
    for (const QJsonValue& v : search(View::Sender, {}).value("rows").toArray())
        rows.insert(v.toObject().value("taskId").toString(), v.toObject());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.taskId);
        const QJsonObject row = rows.value(QLatin1String(c.taskId));
        ASSERT_FALSE(row.isEmpty());
        EXPECT_EQ(row.contains("storageBlocked"), c.listed);
        EXPECT_EQ(row.contains("storageRetryable"), c.listed);
        const QJsonObject diag = row.value("diagnostic").toObject();
        // For an ended task the overlay stays away, so the row keeps the task's own retry time
        // 4444 and not the storage time 5555.
        if (!c.listed) {
            EXPECT_EQ(row.value("nextRetryAt").toInteger(), 4444);
            EXPECT_FALSE(diag.contains("storageBlockCode"));
            continue;
        }
        EXPECT_EQ(row.value("storageWaitState").toString(), QStringLiteral("waiting_for_storage"));
        EXPECT_EQ(row.value("storageRetryable").toBool(), c.retryable);
        EXPECT_EQ(row.value("storageBlockCode").toString(), QLatin1String(c.code));
        EXPECT_FALSE(row.value("storageBlockMessage").toString().isEmpty());
        EXPECT_EQ(row.value("storageRequiredBytes").toInteger(), 100);
        EXPECT_EQ(row.value("storageWaitAttempt").toInt(), 3);
        // The overlay: the block code replaces the error code, the storage retry time the task's.
        EXPECT_EQ(diag.value("workerState").toString(), QStringLiteral("waiting_for_storage"));
        EXPECT_EQ(diag.value("errorCode").toString(), QLatin1String(c.code));
        // A task still waiting shows the wait, not an error; one that ended keeps its code.
        if (QLatin1String(c.status) == QLatin1String("W")) {
            EXPECT_EQ(row.value("waitReason").toString(), QStringLiteral("waiting_for_storage"));
            EXPECT_EQ(row.value("waitMessage").toString(), QStringLiteral("Waiting for storage space"));
            // Comes from storage_first_blocked_at, so the wait counts from the first block and not
            // from the latest attempt.
            EXPECT_EQ(row.value("waitSince").toInteger(), 777);
            EXPECT_EQ(row.value("errorCode").toString(), QString());
            EXPECT_EQ(row.value("failureReason").toString(), QString());
        } else {
            EXPECT_FALSE(row.contains("waitReason"));
            EXPECT_EQ(row.value("errorCode").toString(), QLatin1String(c.code));
        }
        EXPECT_EQ(diag.value("nextRetryAt").toInteger(), 5555);
        // The row and its diagnostic have to agree: 5555 from the storage wait replaces 4444 in
        // both.
        EXPECT_EQ(row.value("nextRetryAt").toInteger(), 5555);
        EXPECT_EQ(diag.value("storageRetryable").toBool(), c.retryable);
        // These two keys belong to the row itself; the diagnostic repeats the code and the retry
        // facts without them.
        EXPECT_FALSE(diag.contains("storageBlocked"));
        EXPECT_FALSE(diag.contains("storageWaitState"));
    }
    EXPECT_FALSE(rows.value("W-CLEAR").contains("storageBlocked"));
}

TEST_F(TaskSearchTest, ObjectStorageRowWithoutDeliveryJob)
{
    // Neither task has a delivery job, so the status has to come from the approval: "pending"
    // reads as awaiting_approval, and an approved task as awaiting_files.
    sendTask("OBJ-PENDING", 1000,
             {{"dst_type", "object_storage"}, {"approval_status", "pending"},
              {"approval_payload_json", R"({"objectStorageRecipient":{"recipientId":"r1","bucket":"b"}})"}});
    // The recipient is the number 7 instead of an object. The row must then give an empty
    // recipient and still show its delivery status.
    sendTask("OBJ-APPROVED", 1001, {{"dst_type", "object_storage"}, {"approval_payload_json", R"({"objectStorageRecipient":7})"}});
    QHash<QString, QJsonObject> rows;
    for (const QJsonValue& v : search(View::Sender, {}).value("rows").toArray())
        rows.insert(v.toObject().value("taskId").toString(), v.toObject());
    const QJsonObject pending = rows.value("OBJ-PENDING").value("objectStorageDelivery").toObject();
    EXPECT_EQ(pending.value("status").toString(), QStringLiteral("awaiting_approval"));
    EXPECT_EQ(pending.value("fileCount").toInt(), 0);
    EXPECT_TRUE(pending.value("files").toArray().isEmpty());
    // The target is taken from the recipient in the approval payload, as there is no job to read
    // it from.
    EXPECT_EQ(pending.value("target").toObject().value("bucket").toString(), QStringLiteral("b"));
    EXPECT_EQ(rows.value("OBJ-PENDING").value("objectStorageRecipient").toObject().value("recipientId").toString(),
              QStringLiteral("r1"));
    const QJsonObject approved = rows.value("OBJ-APPROVED").value("objectStorageDelivery").toObject();
    EXPECT_EQ(approved.value("status").toString(), QStringLiteral("awaiting_files"));
    EXPECT_TRUE(rows.value("OBJ-APPROVED").value("objectStorageRecipient").toObject().isEmpty());
}

TEST_F(TaskSearchTest, ObjectStorageRowsShowTheirDeliveryWithTwoStatementsEach)
{
    for (int i = 0; i < 4; ++i) {
        const qint64 pk = sendTask(QStringLiteral("OBJ-%1").arg(i), 1000 + i, {{"dst_type", "object_storage"}});
        // One running job among queued ones, so a status handed to the wrong task would show.
        addDeliveryJob(pk, i == 0 ? QStringLiteral("running") : QStringLiteral("queued"));
    }
    sendTask("PLAIN", 900);
    // The counter runs on across calls, so only the difference to this reading counts: 4
    // object-storage tasks with 2 statements each make 8. PLAIN must add nothing, and a further
    // query per row would raise the figure.
    const qint64 before = objectStorageStatusStatementsForTesting();
    QHash<QString, QJsonObject> rows;
    for (const QJsonValue& v : search(View::Sender, {}).value("rows").toArray())
        rows.insert(v.toObject().value("taskId").toString(), v.toObject());
    // One job read and one file read per listed object-storage task, nothing for the others.
    EXPECT_EQ(objectStorageStatusStatementsForTesting() - before, 8);
    EXPECT_EQ(rows.value("OBJ-0").value("objectStorageDelivery").toObject().value("status").toString(),
              QStringLiteral("running"));
    EXPECT_EQ(rows.value("OBJ-1").value("objectStorageDelivery").toObject().value("fileCount").toInt(), 0);
    EXPECT_FALSE(rows.value("PLAIN").contains("objectStorageDelivery"));
}

TEST_F(TaskSearchTest, FailedRowViewFailsTheWholeCall)
{
    sendTask("A", 1000);
    // Takes the table away, so reading the files of the listed task fails in the database. No file
    // row can be added after this point in the test.
    exec(QStringLiteral("ALTER TABLE task_file RENAME TO task_file_gone"));
    QString err;
    int status = 0;
    // One row that cannot be built empties the whole answer; the caller gets no partial list. Only
    // the start of the error is compared, since the text after the colon comes from the database.
    EXPECT_TRUE(search(View::Sender, {}, nullptr, &err, &status).isEmpty());
    EXPECT_EQ(status, 500);
    EXPECT_TRUE(err.startsWith(QStringLiteral("task_file_query_failed:"))) << err.toStdString();
}

TEST_F(TaskSearchTest, SkeletonIsTheFixedPlaceholderForEveryTenantUser)
{
    VyrnTaskService service(cfg, conn());
    QString err;
    int status = 0;
    const QJsonObject out = service.securityPipelineSkeleton(bob, {}, &err, &status);
    EXPECT_EQ(status, 200);
    // The text can be compared exactly because QJsonObject keeps its keys sorted, so the order in
    // which the service fills them does not matter.
    EXPECT_EQ(QJsonDocument(out).toJson(QJsonDocument::Compact).toStdString(),
              R"({"securityPipeline":{"completeText":"","includeTransfer":false,"readinessReasonCode":"security_processing_plan_missing","ready":false,"source":"missing_file_identity","steps":[]}})");
    AuthUser platform = bob;
    platform.tenantId = 0;
    platform.plane = QStringLiteral("platform");
    // A platform caller gets an empty object and 403, even though the placeholder names no task or
    // file.
    EXPECT_TRUE(service.securityPipelineSkeleton(platform, {}, &err, &status).isEmpty());
    EXPECT_EQ(status, 403);
}

// A task whose approval is pending waits on its approvers, and its row says so at the lowest level that still has a
// pending step; the wait goes as soon as the decision is taken or the task ends.
TEST_F(TaskSearchTest, PendingApprovalShowsAsTheTaskWaitUntilDecided)
{
    struct Case {
        const char* taskId;
        const char* approvalStatus;
        const char* taskStatus;
        // Stored under the task's own request id. Several steps may share a level, as in LEVEL1,
        // where two people decide at level 1.
        QList<QPair<int, QString>> steps;  // level, status
        const char* reason;                 // empty: no wait on the row
        const char* message;
    };
    // The level shown is the lowest one with a "pending" step. In LEVEL2, level 1 is approved and
    // level 3 only "waiting", which gives 2. NOSTEP has no step to read a level from, so its
    // message names none. FILES, CANCELLED and FAILED each have a pending step but no wait, as the
    // approval is not pending or the task has ended.
    const QList<Case> cases = {
        {"LEVEL2", "pending", "W", {{1, "approved"}, {2, "pending"}, {3, "waiting"}}, "waiting_for_approval",
         "Waiting for approval at level 2"},
        {"LEVEL1", "pending", "W", {{1, "pending"}, {1, "pending"}, {2, "waiting"}}, "waiting_for_approval",
         "Waiting for approval at level 1"},
        {"NOSTEP", "pending", "W", {}, "waiting_for_approval", "Waiting for approval"},
        {"FILES", "awaiting_files", "W", {{1, "pending"}}, "", ""},
        {"APPROVED", "approved", "W", {{1, "approved"}}, "", ""},
        {"CANCELLED", "pending", "C", {{1, "pending"}}, "", ""},
        {"FAILED", "pending", "F", {{1, "pending"}}, "", ""},
    };
    qint64 created = 5000;
    for (const Case& c : cases) {
        // The request id is the only link between a task and its steps, so it is built from the
        // task id and used for both.
        const QString requestId = QStringLiteral("REQ-") + QLatin1String(c.taskId);
        sendTask(c.taskId, ++created,
                 {{"approval_status", c.approvalStatus},
                  {"approval_request_id", requestId},
                  {"approval_submitted_at", 4200},
                  {"status", c.taskStatus}});
        for (const auto& step : c.steps)
            insertRow(QStringLiteral("approval_step"),
                      {{"request_id", requestId}, {"level", step.first}, {"status", step.second}});
    }
    // Another request's pending step at level 1 must not be read as this task's.
    insertRow(QStringLiteral("approval_step"), {{"request_id", "REQ-OTHER"}, {"level", 1}, {"status", "pending"}});

    // Searches again at each call, so the read after the decision works on fresh rows and not on
    // the first result.
    auto rowsById = [&] {
        QHash<QString, QJsonObject> out;
        for (const QJsonValue& v : search(View::Sender, {}).value("rows").toArray())
            out.insert(v.toObject().value("taskId").toString(), v.toObject());
        return out;
    };
    const QHash<QString, QJsonObject> rows = rowsById();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.taskId);
        ASSERT_TRUE(rows.contains(QLatin1String(c.taskId)));
        const QJsonObject row = rows.value(QLatin1String(c.taskId));
        // The first character of an empty text is the zero terminator, so this picks the cases
        // without a wait. For those all three keys must be absent, not merely empty.
        if (!*c.reason) {
            EXPECT_FALSE(row.contains("waitReason"));
            EXPECT_FALSE(row.contains("waitMessage"));
            EXPECT_FALSE(row.contains("waitSince"));
            continue;
        }
        EXPECT_EQ(row.value("waitReason").toString(), QLatin1String(c.reason));
        EXPECT_EQ(row.value("waitMessage").toString(), QLatin1String(c.message));
        // The wait counts from approval_submitted_at, not from the creation time near 5000.
        EXPECT_EQ(row.value("waitSince").toDouble(), 4200.0);
    }

    // The decision clears the wait on the next read.
    QSqlQuery q(conn());
    // The task and its step are both changed, so the stored state is that of a finished decision.
    ASSERT_TRUE(q.exec(QStringLiteral("UPDATE task SET approval_status='approved' WHERE task_id='LEVEL2'")));
    ASSERT_TRUE(q.exec(QStringLiteral("UPDATE approval_step SET status='approved' WHERE request_id='REQ-LEVEL2'")));
    const QJsonObject decided = rowsById().value(QStringLiteral("LEVEL2"));
    EXPECT_EQ(decided.value("approvalStatus").toString(), QStringLiteral("approved"));
    EXPECT_FALSE(decided.contains("waitReason"));
    EXPECT_FALSE(decided.contains("waitSince"));
}

// A sender's transfer that failed an attempt and waits for the next one shows a wait for the receiving node, since
// the first failed attempt of the current series and with the next attempt's time; a task out of retries does not.
TEST_F(TaskSearchTest, TransferInRetryBackOffShowsAsAWaitForThePeerUntilCleared)
{
    struct Case {
        const char* taskId;
        const char* taskStatus;
        const char* workerState;
        bool waits;
    };
    // Task status and worker state decide together. BACKOFF and OUT share the worker state
    // retry_wait, but OUT has status E and waits for nothing; UNANSWERED and DELIVERED share
    // waiting_for_peer, but DELIVERED has status F.
    const QList<Case> cases = {
        {"BACKOFF", "W", "retry_wait", true},
        {"OUT", "E", "retry_wait", false},
        {"RUNNING", "W", "running", false},
        // An accepted offer whose receiving node does not answer its check.
        {"UNANSWERED", "R", "waiting_for_peer", true},
        {"DELIVERED", "F", "waiting_for_peer", false},
    };
    qint64 created = 6000;
    for (const Case& c : cases) {
        // The code and the retry time stand in the task row and again in the diagnostic row, with
        // equal values in every case. Only the two states differ, so they alone explain a
        // different result.
        const qint64 pk = sendTask(c.taskId, ++created,
                                   {{"status", c.taskStatus},
                                    {"retry_count", 2},
                                    {"next_retry_at", 9000},
                                    {"error_code", "peer_unreachable"}});
        insertRow(QStringLiteral("xfer_diagnostic"),
                  {{"task_pk", pk}, {"peer_node", "node-b"}, {"worker_state", c.workerState},
                   {"last_error_code", "peer_unreachable"}, {"retry_count", 2}, {"next_retry_at", 9000},
                   {"updated_at", 400}});
        // An earlier series that was cleared, then the current one.
        for (const auto& [type, at] : QList<QPair<QString, qint64>>{{"task.xfer_retry_scheduled", 100},
                                                                     {"task.xfer_retry_cleared", 200},
                                                                     {"task.xfer_retry_scheduled", 300},
                                                                     {"task.xfer_retry_scheduled", 400}})
            insertRow(QStringLiteral("task_event"), {{"task_pk", pk}, {"event_type", type}, {"created_at", at}});
    }
    // Looks one task up in a fresh outbound list, and gives an empty object when it is not listed;
    // the loop below checks for that before it reads fields.
    auto rowOf = [&](const QString& taskId) {
        for (const QJsonValue& v : search(View::Sender, {}).value("rows").toArray())
            if (v.toObject().value("taskId").toString() == taskId)
                return v.toObject();
        return QJsonObject();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.taskId);
        const QJsonObject row = rowOf(QLatin1String(c.taskId));
        ASSERT_FALSE(row.isEmpty());
        // The recipient's list does not speak of a wait for the recipient's own node.
        for (const QJsonValue& v : search(View::Receiver, {}).value("rows").toArray())
            if (v.toObject().value("taskId").toString() == QLatin1String(c.taskId)) {
                EXPECT_FALSE(v.toObject().contains("waitReason"));
            }
        if (!c.waits) {
            EXPECT_FALSE(row.contains("waitReason"));
            EXPECT_FALSE(row.contains("waitSince"));
            continue;
        }
        EXPECT_EQ(row.value("waitReason").toString(), QStringLiteral("waiting_for_peer"));
        EXPECT_EQ(row.value("waitMessage").toString(), QStringLiteral("Waiting for the receiving node"));
        if (QLatin1String(c.workerState) == QLatin1String("retry_wait")) {
            // The events are scheduled at 100, cleared at 200, scheduled at 300 and at 400. The
            // current series starts after the last clearing, so the wait counts from 300: not from
            // 100, which belongs to the earlier series, and not from 400, its latest attempt.
            EXPECT_EQ(row.value("waitSince").toDouble(), 300.0);
        }
        EXPECT_EQ(row.value("nextRetryAt").toDouble(), 9000.0);
        // The wait is shown as a wait: the attempt's code is in the diagnostic only.
        EXPECT_EQ(row.value("errorCode").toString(), QString());
        EXPECT_EQ(row.value("failureReason").toString(), QString());
        EXPECT_EQ(row.value("diagnostic").toObject().value("lastErrorCode").toString(),
                  QStringLiteral("peer_unreachable"));
    }

    // The retry cleared for a new attempt ends the wait.
    QString err;
    // The method takes the row id, so the text id is looked up first. The task keeps status W, so
    // the wait can only go because the retry was cleared.
    ASSERT_TRUE(service().clearXferRetry(value("SELECT id FROM task WHERE task_id='BACKOFF'").toLongLong(), &err))
        << err.toStdString();
    const QJsonObject cleared = rowOf(QStringLiteral("BACKOFF"));
    EXPECT_FALSE(cleared.contains("waitReason"));
    EXPECT_FALSE(cleared.contains("waitSince"));
}

// A sent task whose archive job is due and that no worker has taken up (or whose claim ran out) for longer than the
// grace waits for a worker, since it became due; a job within the grace, not yet due, running or ended does not, and
// a wait the task has already (its approval) comes first. The recipient's view shows no such wait.
TEST_F(TaskSearchTest, ATaskWhoseArchiveJobNoWorkerTookShowsAWaitForAWorker)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // A typed null, bound as SQL NULL: a job with no next run time, or with no claim.
    const QVariant none(QMetaType(QMetaType::LongLong));
    struct Case {
        const char* taskId;
        const char* jobStatus;  // nullptr: no archive job
        QVariant nextRunAt;
        // Age of the job in seconds, subtracted from `now`. It is the job's age that counts here;
        // the tasks' own creation times lie near 7000.
        qint64 createdAgo;
        QVariant claimExpiresAt;
        const char* approval;
        const char* reason;
        // Checked only for rows that wait for a worker, as seconds before `now`.
        qint64 sinceAgo;
    };
    // A job without a run time is due from its creation: QUEUED-LONG waits since 120 seconds ago.
    // With a run time, that one counts: DUE-LONG is 900 seconds old but waits since 40. A claim
    // that ran out counts from its expiry, 50 seconds ago. QUEUED-SHORT has been due for 10
    // seconds and shows nothing, so the grace must stay between 10 and 40 seconds for this table
    // to hold.
    const Case cases[] = {
        {"QUEUED-LONG", "queued", none, 120, none, "approved", "waiting_for_worker", 120},
        {"QUEUED-SHORT", "queued", none, 10, none, "approved", "", 0},
        {"DUE-LONG", "queued", now - 40, 900, none, "approved", "waiting_for_worker", 40},
        {"NOT-YET-DUE", "queued", now + 60, 900, none, "approved", "", 0},
        {"CLAIM-RAN-OUT", "running", none, 900, now - 50, "approved", "waiting_for_worker", 50},
        {"RUNNING", "running", none, 900, now + 600, "approved", "", 0},
        {"DONE", "succeeded", none, 900, none, "approved", "", 0},
        {"APPROVAL-FIRST", "queued", none, 900, none, "pending", "waiting_for_approval", 0},
        {"NO-JOB", nullptr, none, 0, none, "approved", "", 0},
    };
    qint64 created = 7000;
    for (const Case& c : cases) {
        // Status F for all, as the archive job belongs to a task whose transfer is done. The
        // approval case is changed to W further down.
        sendTask(c.taskId, ++created, {{"approval_status", c.approval}, {"status", "F"}});
        if (!c.jobStatus)
            continue;
        // The job is tied to its task by subject type and subject id. The two times under test may
        // be null, while created_at is always set and serves as the start when there is no run
        // time.
        insertRow(QStringLiteral("backend_job"),
                  {{"job_id", QStringLiteral("archive-") + c.taskId}, {"scope_type", "tenant"},
                   {"scope_key", QString::number(tenantId)}, {"job_type", "archive_task"}, {"tenant_id", tenantId},
                   {"corp_id", "corp-lc"}, {"idempotency_key", QStringLiteral("archive:") + c.taskId},
                   {"status", c.jobStatus}, {"subject_type", "task"}, {"subject_id", c.taskId},
                   {"attempt_count", 1}, {"max_attempts", 5}, {"next_run_at", c.nextRunAt},
                   {"claim_expires_at", c.claimExpiresAt}, {"created_at", now - c.createdAgo},
                   {"updated_at", now - c.createdAgo}});
    }
    // The pending approval reads as waiting only while the task is not done.
    ASSERT_TRUE(QSqlQuery(conn()).exec(QStringLiteral("UPDATE task SET status='W' WHERE task_id='APPROVAL-FIRST'")));
    QHash<QString, QJsonObject> rows;
    for (const QJsonValue& v : search(View::Sender, {}).value("rows").toArray())
        rows.insert(v.toObject().value("taskId").toString(), v.toObject());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.taskId);
        ASSERT_TRUE(rows.contains(QLatin1String(c.taskId)));
        const QJsonObject row = rows.value(QLatin1String(c.taskId));
        // A row without the key reads as an empty text, so one comparison covers the waiting and
        // the quiet cases.
        EXPECT_EQ(row.value("waitReason").toString().toStdString(), std::string(c.reason));
        if (std::string(c.reason) != "waiting_for_worker")
            continue;
        EXPECT_EQ(row.value("waitMessage").toString(), QStringLiteral("Waiting for a free worker"));
        // Compared to the second: the stored times and the expected one derive from the same
        // `now`, so a slow run does not shift the result.
        EXPECT_EQ(row.value("waitSince").toInteger(), now - c.sinceAgo);
    }
    // Without this flag the loop would also pass if the task were missing from bob's list and
    // nothing had been checked.
    bool seen = false;
    for (const QJsonValue& v : search(View::Receiver, {}).value("rows").toArray()) {
        if (v.toObject().value("taskId").toString() != QLatin1String("QUEUED-LONG"))
            continue;
        seen = true;
        EXPECT_FALSE(v.toObject().contains("waitReason"));
    }
    EXPECT_TRUE(seen);
}

TEST_F(TaskSearchTest, ListAndWorkerSelectionsUseIndexesAndRunTheListedStatementsOnly)
{
    // Two tasks with three files, two recipients and a policy each, so that a statement run once
    // per row or per file shows up in the count.
    for (const char* id : {"P1", "P2"}) {
        const qint64 pk = sendTask(id, 1700000000, {{"file_cnt", 3}}, {"bob", "carol"});
        for (int i = 0; i < 3; ++i)
            addFile(pk, {{"file_id", QStringLiteral("F%1").arg(i)}});
        addPolicy(QStringLiteral("POL-%1").arg(id), {{"task_id", id}, {"extract_count_limit", 3}});
    }
    // Gives the cleanup of cancelled tasks a candidate, and the next line one for the pending
    // approvals. Neither has a recipient row and both date from second 1000, so the search from
    // the year 2000 onwards leaves them out of the count.
    sendTask("OLD-CANCELLED", 1000, {{"status", "C"}, {"cancelled_at", 10}, {"storage_reservation_id", "SR"}}, {});
    sendTask("AWAITING", 1000, {{"approval_status", "awaiting_files"}, {"approval_request_id", "R1"}}, {});

    QStringList statements;
    {
        // Collects the statements run on this connection. The list is copied at the end of the
        // block, because the counter goes out of scope there and the query plans are read
        // afterwards.
        StatementCounter counter(conn());
        search(View::Sender, {{"dst", "bob"}, {"begin", "2000-01-01 00:00:00"}});
        // Count and page, then per row its recipients, diagnostic, its archive job's wait, its files and the waits
        // of their backend jobs, and per file its policy and usage; the security pipeline's own reads come on top.
        const QStringList own = counter.statements.filter(QRegularExpression(QStringLiteral("^(?!.*security_processing)")));
        // Two statements for the list, and for each of the two rows 5 of its own plus 2 for each
        // of its 3 files: 2 + 2 * 11 = 24. A new read per row or per file has to be added to this
        // sum.
        EXPECT_EQ(own.size(), 2 + 2 * (5 + 3 * 2)) << counter.statements.join('\n').toStdString();
        search(View::Receiver, {{"src", "alice@node-a"}});
        VyrnTaskService service(cfg, conn());
        QString err;
        // The workers run after the count was taken. They are called for their selections only,
        // whose plans are checked below together with those of the lists.
        service.processCancelledTaskCleanup(&err);
        service.processPendingSendApprovals(&err);
        statements = counter.statements;
    }
    int checked = 0;
    for (const QString& sql : statements) {
        if (!sql.startsWith(QStringLiteral("SELECT")))
            continue;
        QSqlQuery q(conn());
        // Asks SQLite how it would run the statement, without running it. The placeholders stay
        // unbound, which is enough to get a plan.
        ASSERT_TRUE(q.exec(QStringLiteral("EXPLAIN QUERY PLAN ") + sql)) << sql.toStdString();
        ++checked;
        while (q.next()) {
            // Column 3 holds the text of the plan step. "SCAN" walks a whole table or index and
            // gets slower as the data grows, while "SEARCH" goes straight to the matching part. A
            // new query that lacks an index fails here with its SQL printed.
            const QString detail = q.value(3).toString();
            EXPECT_FALSE(detail.startsWith(QStringLiteral("SCAN ")))
                << detail.toStdString() << "\n  in " << sql.toStdString();
        }
    }
    // Makes sure that the loop had something to check; with an empty list of statements it would
    // pass without a single plan.
    EXPECT_GT(checked, 20);
}

}  // namespace

// Stored task, worker and step codes that name a server path keep it in their rows; the sender's and the
// recipient's task reads show the codes without it.
TEST_F(TaskSearchTest, StoredCodesAreReadWithoutServerPaths)
{
    const struct {
        const char* name;
        // The stored task code. It is compared again at the end to show that reading did not
        // change it.
        const char* taskCode;
        const char* workerCode;  // nullptr: no worker record
        const char* errorCode;
        const char* failureReason;
    } cases[] = {
        {"task code with a path", "merge_write_final_failed:/srv/zulvas/data/task/n1/tenant-1/T/F/final", nullptr,
         "merge_write_final_failed", "merge_write_final_failed"},
        {"worker code with a path", "peer_timeout", "merge_open_chunk_failed:/srv/zulvas/data/task/n1/chunk/000001",
         "peer_timeout", "merge_open_chunk_failed"},
        {"only a path", "/srv/zulvas/data/task/n1/final", nullptr, "internal_error", "internal_error"},
    };
    // Gives each case its own task id and creation time, since the tasks of earlier cases stay in
    // the lists.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString taskId = QStringLiteral("PATH%1").arg(++n);
        const qint64 pk = sendTask(taskId, 1700000000 + n, {{"status", "E"}, {"error_code", c.taskCode}, {"file_cnt", 1}});
        const qint64 filePk = addFile(pk, {{"status", "E"}});
        {
            // Puts a path into a third place, the failed step of the file's security plan. The
            // plan is frozen for the file before the step is stored.
            const VyrnSecurityPipelineService pipeline(cfg, conn());
            QString err;
            ASSERT_TRUE(VyrnSecurityPipelineService(cfg, conn()).freezeFilePlan(pk, filePk, tenantId, &err))
                << err.toStdString();
            ASSERT_TRUE(pipeline.upsertStep(pk, filePk, QStringLiteral("integrity"), QStringLiteral("failed"),
                                            QStringLiteral("merge_open_chunk_failed:/srv/zulvas/data/chunk/000001"),
                                            {}));
        }
        // When there is a worker code it supplies failureReason, while errorCode stays with the
        // task's own code; the second case uses two different codes to tell them apart.
        if (c.workerCode)
            insertRow(QStringLiteral("xfer_diagnostic"), {{"task_pk", pk}, {"worker_state", "failed"},
                                                          {"last_error_code", c.workerCode}, {"updated_at", 10}});
        // Both lists are read, since each view builds its own row and a path could get through in
        // only one of them.
        for (View view : {View::Sender, View::Receiver}) {
            SCOPED_TRACE(view == View::Sender ? "sender" : "recipient");
            QJsonObject row;
            for (const QJsonValue& v : search(view, {}).value("rows").toArray())
                if (v.toObject().value("taskId").toString() == taskId)
                    row = v.toObject();
            ASSERT_FALSE(row.isEmpty());
            // The text from the first colon on is dropped: "merge_write_final_failed:/srv/..."
            // becomes "merge_write_final_failed". A code that is nothing but a path leaves no name
            // to show and becomes internal_error.
            EXPECT_EQ(row.value("errorCode").toString(), QLatin1String(c.errorCode));
            EXPECT_EQ(row.value("failureReason").toString(), QLatin1String(c.failureReason));
            // The whole row is turned into text, so a path in a nested object such as the
            // diagnostic or a pipeline step is found too.
            const QString text = QString::fromUtf8(QJsonDocument(row).toJson(QJsonDocument::Compact));
            EXPECT_FALSE(text.contains(QLatin1String("/srv/"))) << text.toStdString();
            const QJsonObject file = row.value("fileList").toArray().at(0).toObject();
            // Shows that the file's pipeline part was in the text just searched, so the path is
            // not absent merely because that part was left out.
            EXPECT_TRUE(file.value("securityPipeline").toObject().contains("steps"));
        }
        // Paths are cut when the row is read, not when it is stored, so the full text remains in
        // the database for finding the cause.
        EXPECT_EQ(value("SELECT error_code FROM task WHERE id=?", {pk}).toString(), QLatin1String(c.taskCode))
            << "the stored row keeps the whole text";
    }
}
