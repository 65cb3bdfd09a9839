// The approval of a send task whose files are all in: the first request with its payload, the refusals that write
// nothing, the exemption that starts the task at once, the resume and repair of a linked request, the guarded link
// that keeps racing callers to one request, and the quota refusals that undo everything.

#include "approval_view_fixture.h"

#include "approval/vyrn_approval_snapshots.h"
#include "db/vyrn_db.h"

#include <QJsonArray>
#include <QSqlError>
#include <QSqlQuery>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

using namespace zulvas_test;

namespace
{

// Submits send tasks for approval through submitTaskSendApproval and checks what that leaves on
// the task, on the request with its nodes, steps and events, and on the linked materials. A test
// seeds a task with sendTask() and a TaskSpec, adds files, recipients or materials, and calls
// submit(), which gathers the outcome in a Submission. The approver comes from the stored payload
// or from a seeded policy. Refusals are checked with writtenState(), one text compared before and
// after the call. Two tests interfere between the checks and the link, one by a trigger and one by
// two threads held at a hook.
const QString kHashA = QStringLiteral("aa00000000000000000000000000000000000000000000000000000000000001");
// The upper-case letters show that the case of a hash is accepted and passed on unchanged: the
// first test expects this string in the payload as it stands here.
const QString kHashB = QStringLiteral("BB00000000000000000000000000000000000000000000000000000000000002");

// The outcome of one call, with the flag and the three out parameters side by side, so that
// results can be compared or collected from threads.
struct Submission {
    bool ok = false;
    QString requestId;
    QString err;
    int status = 0;
};

// Options of one send task row; the defaults describe bob's task to carol on this node, waiting for its files.
struct TaskSpec {
    QString approvalLevel = QStringLiteral("1");
    // Held as a QVariant because NULL is a case of its own: a task without a status reads as
    // approved and is refused as needing no approval.
    QVariant approvalStatus = QStringLiteral("awaiting_files");
    // A typed null QVariant is bound as SQL NULL, which means "no stored payload"; the payload is
    // then built from the task's own columns.
    QVariant payload = QVariant(QMetaType(QMetaType::QString));
    QString status = QStringLiteral("W");
    QVariant cancelledAt = QVariant(QMetaType(QMetaType::LongLong));
    QVariant requestId = QVariant(QMetaType(QMetaType::QString));
    QVariant dstAddress = QVariant(QMetaType(QMetaType::QString));
    QString filingId;
    // NULL means not submitted yet. A submission leaves times that are already set alone, so the
    // test of linked requests gives both this one and the expiry values it can recognise.
    QVariant submittedAt = QVariant(QMetaType(QMetaType::LongLong));
    QVariant expiresAt = QVariant(QMetaType(QMetaType::LongLong));
};

class ApprovalTaskSendTest : public ApprovalViewTest
{
  protected:
    void SetUp() override
    {
        ApprovalViewTest::SetUp();
        bob = person(QStringLiteral("bob"), QStringLiteral("Bob"));
        alice = person(QStringLiteral("alice"), QStringLiteral("Alice"), true);
        carol = person(QStringLiteral("carol"), QStringLiteral("Carol"));
        assertSeeded();
    }
    void TearDown() override
    {
        // The hook of the two-caller test refers to that test's locals; clearing it here also
        // covers a test that ends early.
        VyrnApprovalService::setHooksForTesting(VyrnApprovalService::Hooks());
        ApprovalViewTest::TearDown();
    }

  public:
    // Returns the row id of the new task. Two fixed columns matter to the tests: dst_type is NULL,
    // which the payload shows as "user", and pending_approval_file_days is 3, which gives an
    // approval window of 3 * 86400 = 259200 seconds.
    qint64 sendTask(const QString& taskId, const TaskSpec& s = TaskSpec())
    {
        return seed
            .exec(QStringLiteral(
                      "INSERT INTO task(task_id, corp_id, tenant_id, local_node, src_node, dst_node, display_no, "
                      "creator_user_id, src_user, dst_user, dst_type, dst_address, subject, stage, status, "
                      "approval_level, approval_status, approval_request_id, approval_payload_json, filing_id, "
                      "cancelled_at, approval_submitted_at, approval_expires_at, pending_approval_file_days, "
                      "created_at, updated_at) VALUES(?,'C1',?,'node-a','node-a','','S-0007',?,'bob','carol',NULL,?,"
                      "'Quarterly','U',?,?,?,?,?,?,?,?,?,3,1,1)"),
                  {taskId, tenant, bob, s.dstAddress, s.status, s.approvalLevel, s.approvalStatus, s.requestId,
                   s.payload, s.filingId, s.cancelledAt, s.submittedAt, s.expiresAt})
            .toLongLong();
    }
    // The defaults make a file that passes the checks: status "F" and a server hash. The tests use
    // "U" for a file still arriving. The client hash is the fallback when the server hash is
    // empty.
    void file(qint64 taskPk, const QString& fileId, const QString& status = QStringLiteral("F"),
              const QVariant& server = kHashA, const QVariant& client = QVariant(QMetaType(QMetaType::QString)),
              qint64 size = 10)
    {
        seed.exec(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, sha256_server, sha256_client, "
                                 "chunk_size, chunk_cnt, chunk_bitmap, stage, status, created_at, updated_at) "
                                 "VALUES(?,?,?,?,?,?,1,1,x'00','U',?,1,1)"),
                  {taskPk, fileId, fileId + QStringLiteral(".txt"), size, server, client, status});
    }
    // A material belongs to a task through its target id, and requestId says which request it is
    // linked to. Opening a request links the unlinked materials of its own task.
    void material(const QString& materialId, const QString& taskId, const QVariant& requestId = QVariant(),
                  const QString& kind = QStringLiteral("attachment"))
    {
        seed.exec(QStringLiteral("INSERT INTO approval_material(corp_id, tenant_id, material_id, request_id, "
                                 "approval_type, target_type, target_id, material_kind, name, created_by, created_at, "
                                 "updated_at) VALUES('C1',?,?,?,'task.send','task',?,?,'m.png',?,1,1)"),
                  {tenant, materialId, requestId, taskId, kind, bob});
    }
    Submission submit(qint64 taskPk)
    {
        Submission s;
        // A marker: after a refusal this text must still be there, which proves that the call did
        // not write the id.
        s.requestId = QStringLiteral("untouched");
        s.ok = service().submitTaskSendApproval(taskPk, &s.requestId, &s.err, &s.status);
        return s;
    }
    QString value(const QString& sql, const QVariantList& values = {})
    {
        return seed.exec(sql, values).toString();
    }
    // Joins the first column of the result rows with commas, so one comparison covers both content
    // and row count. A failing query returns its error text, which then shows up in the failed
    // comparison.
    QString column(const QString& sql, const QVariantList& values = {})
    {
        QSqlQuery q(db());
        q.prepare(sql);
        for (const QVariant& v : values)
            q.addBindValue(v);
        if (!q.exec())
            return QStringLiteral("query failed: ") + q.lastError().text();
        QStringList out;
        while (q.next())
            out.append(q.value(0).toString());
        return out.join(QLatin1Char(','));
    }
    // Gives text such as "alice=pending", ordered by level and by place within the level, with a
    // comma between steps.
    QString stepStatesOf(const QString& requestId)
    {
        return column(QStringLiteral("SELECT actor_ref || '=' || status FROM approval_step WHERE request_id=? "
                                     "ORDER BY level, participant_order, id"),
                      {requestId});
    }
    // An unknown request, or text that is not a JSON object, gives an empty object, so that checks
    // for its keys fail instead of reading bad data.
    QJsonObject requestPayload(const QString& requestId)
    {
        return QJsonDocument::fromJson(
                   value(QStringLiteral("SELECT payload_json FROM approval_request WHERE request_id=?"), {requestId})
                       .toUtf8())
            .object();
    }
    // Everything a submission may write, as one text, to compare before and after a refusal.
    QString writtenState(qint64 taskPk)
    {
        // COALESCE is needed because in SQL NULL joined with text is NULL, so one unset column
        // would wipe out the whole line. updated_at is included, so a write that moves nothing but
        // the time stamp is seen too. The counts cover whole tables; rows left by earlier cases
        // appear on both sides of the comparison and cancel out.
        return column(QStringLiteral("SELECT COALESCE(approval_status,'-') || '|' || COALESCE(approval_request_id,'-')"
                                     " || '|' || COALESCE(approval_submitted_at,'-') || '|' || status || '|' || "
                                     "updated_at FROM task WHERE id=?"),
                      {taskPk}) +
               QStringLiteral(";%1;%2;%3;%4;%5")
                   .arg(rowCount("approval_request"))
                   .arg(rowCount("approval_node"))
                   .arg(rowCount("approval_step"))
                   .arg(rowCount("approval_event"))
                   .arg(column(QStringLiteral("SELECT COALESCE(request_id,'-') FROM approval_material ORDER BY id")));
    }
    void aliceApproves()
    {
        // The seeded tasks fall under the scenario send.local_directory, so a task whose payload
        // names no approver gets alice from this policy.
        policyRow(QStringLiteral("enterprise"), QStringLiteral("send.local_directory"),
                  QStringLiteral(R"([{"actorType":"user","actorRef":"alice"}])"));
    }
    // bob leads his own department and holds the title the policy asks for: the level is skipped.
    void titleLevelBobHolds()
    {
        // With bob as both the requester and the holder of the title, no one is left to ask at
        // this level.
        department(QStringLiteral("ENG"), QStringLiteral("Engineering"), QString(), bob);
        profile(bob, QStringLiteral("ENG"), QStringLiteral("VP"));
        policyRow(QStringLiteral("enterprise"), QStringLiteral("send.local_directory"),
                  QStringLiteral(R"([{"actorType":"approval_level_title","actorRef":"VP"}])"));
    }

    qint64 bob = 0, alice = 0, carol = 0;
};

TEST_F(ApprovalTaskSendTest, FirstSubmissionOpensAPendingRequestAndLaterCallsKeepIt)
{
    TaskSpec spec;
    // The payload names its approver, so this test needs no policy row. The value of "files" is
    // not a file list and must be replaced by the real one.
    spec.payload = QStringLiteral(R"({"approverUsernames":["alice"],"note":"for review","files":"stale"})");
    const qint64 pk = sendTask(QStringLiteral("TK1"), spec);
    // f2 goes in before f1, and the payload is expected to list the files in that order, not by
    // id.
    file(pk, QStringLiteral("f2"), QStringLiteral("F"), kHashA, QVariant(), 20);
    // With an empty server hash the client's hash counts.
    file(pk, QStringLiteral("f1"), QStringLiteral("F"), QString(), kHashB, 7);
    // Seeded in reverse: carol, added next, has the lower ordinal and must come first in the
    // payload.
    recipient(pk, QStringLiteral("TK1"), QStringLiteral("dave"), QStringLiteral("node-b"), 2);
    recipient(pk, QStringLiteral("TK1"), QStringLiteral("carol"), QStringLiteral("node-a"), 1, QStringLiteral("user"),
              QVariant(), QStringLiteral("Carol C"));
    // M1 is free and gets linked. M2 already belongs to another request and M3 to another task, so
    // both have to stay as they are.
    material(QStringLiteral("M1"), QStringLiteral("TK1"), QString());
    material(QStringLiteral("M2"), QStringLiteral("TK1"), QStringLiteral("R-OLD"));
    material(QStringLiteral("M3"), QStringLiteral("TK9"));
    // The caller may be anybody: the request is the creator's.
    seed.exec(QStringLiteral("UPDATE task SET creator_user_id=? WHERE id=?"), {bob, pk});
    assertSeeded();

    // The submission reads the clock itself, so its time can be bounded from both sides but not
    // predicted.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const Submission first = submit(pk);
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    ASSERT_TRUE(first.ok) << first.err.toStdString();
    EXPECT_EQ(first.status, 200);
    const QString id = first.requestId;
    EXPECT_EQ(id.size(), 26);

    // The query has no WHERE clause: a second request would add a second part to the text and fail
    // the comparison.
    EXPECT_EQ(
        column(QStringLiteral("SELECT status || '|' || approval_type || '|' || target_type || '|' || target_id || "
                              "'|' || requester_user_id || '|' || requester_username_snapshot || '|' || "
                              "requester_organization_info_source || '|' || approval_scenario FROM "
                              "approval_request")),
        QStringLiteral("pending|task.send|task|TK1|%1|bob|snapshot|send.local_directory").arg(bob));
    const QJsonObject payload = requestPayload(id);
    EXPECT_EQ(payload.value("note"), QJsonValue("for review")) << "a stored payload is kept";
    EXPECT_FALSE(payload.contains("operation")) << "a stored payload gets none of the task's own keys";
    EXPECT_EQ(payload.value("files"), QJsonValue(QJsonArray{QJsonObject{{"fileId", "f2"},
                                                                        {"name", "f2.txt"},
                                                                        {"size", 20},
                                                                        {"sha256", kHashA},
                                                                        {"hashScheme", "whole-sha256-v0"}},
                                                            QJsonObject{{"fileId", "f1"},
                                                                        {"name", "f1.txt"},
                                                                        {"size", 7},
                                                                        {"sha256", kHashB},
                                                                        {"hashScheme", "whole-sha256-v0"}}}));
    const QJsonArray recipients = payload.value("recipients").toArray();
    ASSERT_EQ(recipients.size(), 2);
    EXPECT_EQ(recipients.at(0).toObject().value("username"), QJsonValue("carol"));
    // No address is stored for dave, so it is put together from user and node.
    EXPECT_EQ(recipients.at(1).toObject().value("dstAddress"), QJsonValue("dave@node-b"));
    // Display texts are joined in ordinal order; dave has none stored and appears with his
    // username.
    EXPECT_EQ(payload.value("dstDisplayText"), QJsonValue(QStringLiteral("Carol C、dave")));
    EXPECT_EQ(payload.value("approvalScenario"), QJsonValue("send.local_directory"));

    EXPECT_EQ(stepStatesOf(id), QStringLiteral("alice=pending"));
    EXPECT_EQ(column(QStringLiteral("SELECT event_type || ':' || actor_user_id FROM approval_event")),
              QStringLiteral("submitted:%1").arg(bob));
    EXPECT_EQ(column(QStringLiteral("SELECT material_id || '=' || COALESCE(request_id,'') FROM approval_material "
                                    "ORDER BY id")),
              QStringLiteral("M1=%1,M2=R-OLD,M3=").arg(id));
    const qint64 submittedAt = seed.count(QStringLiteral("SELECT approval_submitted_at FROM task WHERE id=?"), {pk});
    EXPECT_GE(submittedAt, before);
    EXPECT_LE(submittedAt, after);
    // The two times depend on the clock, so their difference is checked: 3 days give 259200
    // seconds.
    EXPECT_EQ(column(QStringLiteral("SELECT approval_status || '|' || approval_request_id || '|' || "
                                    "(approval_expires_at - approval_submitted_at) FROM task WHERE id=?"),
                     {pk}),
              QStringLiteral("pending|%1|%2").arg(id).arg(3 * 86400));

    // The same task again: the same request, a material uploaded since linked, nothing else written.
    material(QStringLiteral("M4"), QStringLiteral("TK1"), QString());
    // The values 5 and 6 lie far from the present, so a second call that set the times again would
    // be noticed.
    seed.exec(QStringLiteral("UPDATE task SET approval_submitted_at=5, approval_expires_at=6 WHERE id=?"), {pk});
    // The task now leads to a pending request with an open step, so this call takes that request
    // up instead of opening another.
    const Submission again = submit(pk);
    ASSERT_TRUE(again.ok) << again.err.toStdString();
    EXPECT_EQ(again.requestId, id);
    EXPECT_EQ(rowCount("approval_request"), 1);
    EXPECT_EQ(rowCount("approval_event"), 1);
    EXPECT_EQ(stepStatesOf(id), QStringLiteral("alice=pending"));
    EXPECT_EQ(value(QStringLiteral("SELECT request_id FROM approval_material WHERE material_id='M4'")), id);
    EXPECT_EQ(
        value(QStringLiteral("SELECT approval_submitted_at || '/' || approval_expires_at FROM task WHERE id=?"), {pk}),
        QStringLiteral("5/6"))
        << "times already set are never moved";
}

TEST_F(ApprovalTaskSendTest, PayloadOfATaskWithoutStoredPayloadAndItsRecipients)
{
    aliceApproves();
    struct Case {
        const char* name;
        const char* storedPayload;  // null: none
        const char* dstAddress;     // null: NULL
        const char* filingId;
        bool recipientRows;
        const char* recipients;      // expected compact JSON, or the display text of the one fallback recipient
        const char* dstDisplayText;  // null: absent
    };
    // Recipients are taken from the task's recipient rows first, then from a non-empty list in the
    // stored payload, and otherwise from one entry built from the task. The built entry shows the
    // address if there is one, "carol@elsewhere", and else the user, "carol"; its dst is "carol"
    // both times. A stored list that is kept gets no dstDisplayText.
    const Case cases[] = {
        {"fallback to the address", nullptr, "carol@elsewhere", "FIL-9", false, "carol@elsewhere", "carol@elsewhere"},
        {"fallback to the user", nullptr, nullptr, "", false, "carol", "carol"},
        {"stored recipients kept", R"({"recipients":[{"username":"zed"}]})", nullptr, "", false,
         R"([{"username":"zed"}])", nullptr},
        {"empty stored recipients replaced", R"({"recipients":[],"subject":"mine"})", nullptr, "", false, "carol",
         "carol"},
        {"rows win over stored recipients", R"({"recipients":[{"username":"zed"}]})", nullptr, "", true, "carol,dave",
         "carol、dave"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const QString taskId = QStringLiteral("TP%1").arg(++n);
        TaskSpec spec;
        if (c.storedPayload)
            spec.payload = QString::fromUtf8(c.storedPayload);
        if (c.dstAddress)
            spec.dstAddress = QString::fromUtf8(c.dstAddress);
        spec.filingId = QString::fromUtf8(c.filingId);
        const qint64 pk = sendTask(taskId, spec);
        // A finished file with a hash gets the task past the file checks.
        file(pk, QStringLiteral("f") + taskId);
        if (c.recipientRows) {
            recipient(pk, taskId, QStringLiteral("carol"), QStringLiteral("node-a"), 0);
            recipient(pk, taskId, QStringLiteral("dave"), QStringLiteral("node-a"), 1);
        }
        assertSeeded();
        const Submission s = submit(pk);
        ASSERT_TRUE(s.ok) << c.name << ": " << s.err.toStdString();
        const QJsonObject payload = requestPayload(s.requestId);
        // Without a stored payload the key set is compared as a whole, so an extra key fails too.
        // dstAddress is expected even when its column is NULL, whereas filingId appears when it is
        // not empty.
        if (!c.storedPayload) {
            QStringList keys = payload.keys();
            QStringList expected{"approvalLevel", "approvalScenario", "displayNo", "dst",
                                 "dstAddress",    "dstDisplayText",   "dstType",   "files",
                                 "operation",     "recipients",       "subject",   "taskId"};
            // The first character is zero for an empty string, so this reads as "has a filing id".
            if (*c.filingId)
                expected.append(QStringLiteral("filingId"));
            // QJsonObject::keys() returns the names sorted, so the expected list has to be sorted
            // as well once filingId is appended.
            expected.sort();
            EXPECT_EQ(keys, expected) << c.name;
            EXPECT_EQ(payload.value("operation"), QJsonValue("send.create")) << c.name;
            EXPECT_EQ(payload.value("dstType"), QJsonValue("user")) << c.name << ": NULL type reads as user";
            EXPECT_EQ(payload.value("taskId"), QJsonValue(taskId)) << c.name;
            EXPECT_EQ(payload.value("displayNo"), QJsonValue("S-0007")) << c.name;
            if (*c.filingId) {
                EXPECT_EQ(payload.value("filingId"), QJsonValue(QString::fromUtf8(c.filingId))) << c.name;
            }
        } else {
            EXPECT_FALSE(payload.contains("operation")) << c.name;
        }
        const QJsonArray recipients = payload.value("recipients").toArray();
        const QString expected = QString::fromUtf8(c.recipients);
        // The expected text is read in three ways: a leading bracket means compact JSON, with
        // recipient rows it is a comma-separated list of usernames, and otherwise it is the
        // display text of the single built entry.
        if (expected.startsWith(QLatin1Char('['))) {
            EXPECT_EQ(QString::fromUtf8(QJsonDocument(recipients).toJson(QJsonDocument::Compact)), expected) << c.name;
        } else if (c.recipientRows) {
            QStringList names;
            for (const QJsonValue& r : recipients)
                names.append(r.toObject().value("username").toString());
            EXPECT_EQ(names.join(QLatin1Char(',')), expected) << c.name;
        } else {
            ASSERT_EQ(recipients.size(), 1) << c.name;
            const QJsonObject r = recipients.at(0).toObject();
            EXPECT_EQ(r.value("displayText"), QJsonValue(expected)) << c.name;
            EXPECT_EQ(r.value("dst"), QJsonValue("carol")) << c.name;
            EXPECT_EQ(r.value("dstUser"), QJsonValue("carol")) << c.name;
            EXPECT_EQ(r.value("ordinal"), QJsonValue(0)) << c.name;
        }
        if (c.dstDisplayText)
            EXPECT_EQ(payload.value("dstDisplayText"), QJsonValue(QString::fromUtf8(c.dstDisplayText))) << c.name;
        else
            EXPECT_FALSE(payload.contains("dstDisplayText")) << c.name;
    }
}

TEST_F(ApprovalTaskSendTest, RefusalsComeInOrderAndWriteNothing)
{
    aliceApproves();
    const QVariant null = QVariant(QMetaType(QMetaType::QString));
    struct Case {
        const char* name;
        std::function<void(TaskSpec*)> spec;
        std::vector<std::pair<QString, QVariant>> files;  // status, server hash; empty: one good file
        const char* code;
        int status;
    };
    const auto good = std::vector<std::pair<QString, QVariant>>{};
    // Some rows break two rules at once and so fix the order of the checks. With a file still
    // arriving, an empty level answers "not required" and a cancelled task "state_conflict", so
    // both are looked at before the files. A canceled approval with a file still arriving answers
    // "files not finalized", though with good files the same status is a "state_conflict", so that
    // status is looked at after them.
    const Case cases[] = {
        {"level none", [](TaskSpec* s) { s->approvalLevel = QStringLiteral("none"); }, good,
         "send_task_approval_not_required", 409},
        {"level empty, files still arriving",
         [](TaskSpec* s) { s->approvalLevel = QString(""); },
         {{"U", kHashA}},
         "send_task_approval_not_required",
         409},
        {"already approved", [](TaskSpec* s) { s->approvalStatus = QStringLiteral("approved"); }, good,
         "send_task_approval_not_required", 409},
        {"no approval status reads approved", [null](TaskSpec* s) { s->approvalStatus = null; }, good,
         "send_task_approval_not_required", 409},
        {"cancelled status before unfinished files",
         [](TaskSpec* s) { s->status = QStringLiteral("C"); },
         {{"U", kHashA}},
         "state_conflict",
         409},
        {"cancelled time", [](TaskSpec* s) { s->cancelledAt = 9; }, good, "state_conflict", 409},
        {"rejected", [](TaskSpec* s) { s->approvalStatus = QStringLiteral("rejected"); }, good, "state_conflict", 409},
        {"a file still arriving before the status check",
         [](TaskSpec* s) { s->approvalStatus = QStringLiteral("canceled"); },
         {{"F", kHashA}, {"U", kHashA}},
         "send_task_files_not_finalized",
         409},
        {"approval canceled", [](TaskSpec* s) { s->approvalStatus = QStringLiteral("canceled"); }, good,
         "state_conflict", 409},
        {"no hash at all", [](TaskSpec*) {}, {{"F", kHashA}, {"F", null}}, "send_task_file_hash_missing", 409},
        {"a hash that is not 64 hex digits",
         [](TaskSpec*) {},
         {{"F", QStringLiteral("abc")}},
         "send_task_file_hash_missing",
         409},
        {"linked to a decided request, approver unknown",
         [](TaskSpec* s) {
             // The linked request is already decided, so the call goes on to open a new one. The
             // scenario in the payload picks the policy seeded below, whose approver is unknown,
             // and the old link must survive the refusal.
             s->approvalStatus = QStringLiteral("pending");
             s->requestId = QStringLiteral("R-DONE");
             s->payload = QStringLiteral(R"({"approvalScenario":"custom.flow"})");
         },
         good, "approval_invalid_approver:approval policy level 1 actorRef \"nobody\" is not an active user holding the active auditor role; name such a user or give this user the auditor role", 400},
    };
    policyRow(QStringLiteral("enterprise"), QStringLiteral("custom.flow"),
              QStringLiteral(R"([{"actorType":"user","actorRef":"nobody"}])"));
    request(QStringLiteral("R-DONE"), bob, QStringLiteral("task.send"), QStringLiteral("rejected"));
    int n = 0;
    for (const Case& c : cases) {
        const QString taskId = QStringLiteral("TR%1").arg(++n);
        TaskSpec spec;
        c.spec(&spec);
        const qint64 pk = sendTask(taskId, spec);
        // An empty file list in the table means one finished file with a hash, so the refusal has
        // to come from something else.
        if (c.files.empty())
            file(pk, taskId + QStringLiteral("-f"));
        int i = 0;
        for (const auto& f : c.files)
            file(pk, taskId + QStringLiteral("-f%1").arg(++i), f.first, f.second);
        // One unlinked material per case: writtenState() lists the links, so one made by a refused
        // call would show.
        material(taskId + QStringLiteral("-m"), taskId, QString());
        assertSeeded();
        // Read after seeding and just before the call, so a later difference was written by the
        // submission.
        const QString before = writtenState(pk);
        const Submission s = submit(pk);
        EXPECT_FALSE(s.ok) << c.name;
        EXPECT_EQ(s.err, QString::fromUtf8(c.code)) << c.name;
        EXPECT_EQ(s.status, c.status) << c.name;
        EXPECT_EQ(s.requestId, QStringLiteral("untouched")) << c.name;
        EXPECT_EQ(writtenState(pk), before) << c.name;
    }
    const Submission missing = submit(99999);
    EXPECT_EQ(missing.err, QStringLiteral("send_task_not_found"));
    EXPECT_EQ(missing.status, 404);
}

TEST_F(ApprovalTaskSendTest, PolicyWithoutApproversStartsTheTaskAtOnce)
{
    titleLevelBobHolds();
    const qint64 pk = sendTask(QStringLiteral("TX"));
    file(pk, QStringLiteral("fx"));
    material(QStringLiteral("MA"), QStringLiteral("TX"), QString());
    material(QStringLiteral("MN"), QStringLiteral("TX"), QString(), QStringLiteral("note"));
    assertSeeded();
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const Submission s = submit(pk);
    ASSERT_TRUE(s.ok) << s.err.toStdString();
    // The policy's one level drops out, so the request is approved within the same call that
    // opened it.
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM approval_request WHERE request_id=?"), {s.requestId}),
              QStringLiteral("approved"));
    // Counts cannot be negative, so a sum of zero means that both tables are empty.
    EXPECT_EQ(rowCount("approval_node") + rowCount("approval_step"), 0);
    // Two events are written in this order, both in bob's name; the comment on the second one
    // tells an exemption from a person's decision.
    EXPECT_EQ(column(QStringLiteral(
                  "SELECT event_type || ':' || actor_user_id || ':' || COALESCE(comment,'') FROM approval_event "
                  "ORDER BY id")),
              QStringLiteral("submitted:%1:,approved:%1:approval_auto_exempted").arg(bob));
    // The task moves from "W" to "F" at once. The expiry stays NULL, as nothing is waiting for an
    // approver.
    EXPECT_EQ(column(QStringLiteral("SELECT approval_status || '|' || status || '|' || approval_request_id || '|' || "
                                    "(approval_submitted_at>=?) || '|' || COALESCE(approval_expires_at,'-') FROM task "
                                    "WHERE id=?"),
                     {before, pk}),
              QStringLiteral("approved|F|%1|1|-").arg(s.requestId));
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM task_event WHERE task_pk=? AND "
                                   "event_type='task.approval_activated'"),
                    {pk}),
              QStringLiteral("1"));
    // Both materials are linked; the attachment is kept for the approved request's retention, the note is not.
    EXPECT_EQ(column(QStringLiteral("SELECT material_id || '=' || (request_id=?) || '/' || "
                                    "COALESCE(material_expires_at>=? + 365*86400,'-') FROM approval_material ORDER BY "
                                    "id"),
                     {s.requestId, before}),
              QStringLiteral("MA=1/1,MN=1/-"));
}

TEST_F(ApprovalTaskSendTest, CountersignDepartmentsKeepAnApproverlessPolicyPending)
{
    titleLevelBobHolds();
    // alice leads OPS, so a countersignature asked of that department becomes a step for her.
    department(QStringLiteral("OPS"), QStringLiteral("Operations"), QString(), alice);
    TaskSpec spec;
    // The payload names the department as "dept_OPS", with "dept_" in front of the id "OPS" under
    // which it was seeded.
    spec.payload = QStringLiteral(R"({"collaboration":{"countersignDepartmentIds":["dept_OPS"]}})");
    const qint64 pk = sendTask(QStringLiteral("TC"), spec);
    file(pk, QStringLiteral("fc"));
    assertSeeded();
    const Submission s = submit(pk);
    ASSERT_TRUE(s.ok) << s.err.toStdString();
    // The policy level is skipped as in the exemption test, but the countersign step is enough to
    // keep the request waiting.
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM approval_request WHERE request_id=?"), {s.requestId}),
              QStringLiteral("pending"));
    EXPECT_EQ(stepStatesOf(s.requestId), QStringLiteral("alice=pending"));
    // Unlike an exempted task, this one is still at "W" after the submission.
    EXPECT_EQ(value(QStringLiteral("SELECT approval_status || '|' || status FROM task WHERE id=?"), {pk}),
              QStringLiteral("pending|W"));
}

TEST_F(ApprovalTaskSendTest, LinkedRequestsAreResumedRepairedOrReplaced)
{
    aliceApproves();
    // Pending with an open step: the window is taken from the request's creation, materials are linked.
    TaskSpec linked;
    // One TaskSpec serves the three tasks of this test; the link and the times are changed between
    // them, and what is not changed carries over.
    linked.approvalStatus = QStringLiteral("pending");
    linked.requestId = QStringLiteral("R-OPEN");
    const qint64 open = sendTask(QStringLiteral("TO"), linked);
    // Created at second 1000, which is the base for the times checked further down.
    request(QStringLiteral("R-OPEN"), bob, QStringLiteral("task.send"), QStringLiteral("pending"), {}, 1000,
            QStringLiteral("task"), QStringLiteral("TO"));
    // A step that is waiting counts as open, just as a pending one does, so there is nothing to
    // rebuild.
    step(QStringLiteral("R-OPEN"), node(QStringLiteral("R-OPEN"), 1000, QStringLiteral("waiting")),
         QStringLiteral("user"), QStringLiteral("alice"), alice, QStringLiteral("waiting"));
    material(QStringLiteral("MO"), QStringLiteral("TO"), QString());
    file(open, QStringLiteral("fo"), QStringLiteral("U"));  // files are not checked again
    assertSeeded();
    Submission s = submit(open);
    ASSERT_TRUE(s.ok) << s.err.toStdString();
    EXPECT_EQ(s.requestId, QStringLiteral("R-OPEN"));
    // The task had no times, so they are derived from the request and not from the clock:
    // submitted at 1000, expiring at 1000 + 259200 = 260200. updated_at takes the same 1000.
    EXPECT_EQ(value(QStringLiteral("SELECT approval_submitted_at || '/' || approval_expires_at || '/' || updated_at "
                                   "FROM task WHERE id=?"),
                    {open}),
              QStringLiteral("1000/%1/1000").arg(1000 + 3 * 86400));
    EXPECT_EQ(value(QStringLiteral("SELECT request_id FROM approval_material WHERE material_id='MO'")),
              QStringLiteral("R-OPEN"));

    // Pending without open steps: the workflow is rebuilt, nothing else.
    linked.requestId = QStringLiteral("R-LOST");
    // Times that are set make a change visible: this task and the one after it are both expected
    // to end with 50/60.
    linked.submittedAt = 50;
    linked.expiresAt = 60;
    // No file is seeded for this task; as with the first one, a link to a pending request does not
    // lead to the file checks.
    const qint64 lost = sendTask(QStringLiteral("TL"), linked);
    request(QStringLiteral("R-LOST"), bob, QStringLiteral("task.send"), QStringLiteral("pending"), {}, 1000,
            QStringLiteral("task"), QStringLiteral("TL"));
    material(QStringLiteral("ML"), QStringLiteral("TL"), QString());
    assertSeeded();
    // The request has neither nodes nor steps. The call builds them from the current policy and
    // stores that policy's snapshot and scenario on the request, which keeps its id.
    s = submit(lost);
    ASSERT_TRUE(s.ok) << s.err.toStdString();
    EXPECT_EQ(s.requestId, QStringLiteral("R-LOST"));
    EXPECT_EQ(stepStatesOf(QStringLiteral("R-LOST")), QStringLiteral("alice=pending"));
    const QJsonObject snapshot = QJsonDocument::fromJson(value(QStringLiteral("SELECT policy_snapshot_json FROM "
                                                                              "approval_request WHERE request_id=?"),
                                                               {QStringLiteral("R-LOST")})
                                                             .toUtf8())
                                     .object();
    EXPECT_EQ(snapshot.value("policySource"), QJsonValue("enterprise_scenario"));
    EXPECT_EQ(value(QStringLiteral("SELECT approval_scenario FROM approval_request WHERE request_id='R-LOST'")),
              QStringLiteral("send.local_directory"));
    // The repair is not a new submission, so no event is written and, unlike in the first part of
    // the test, the material is not linked.
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM approval_event WHERE request_id='R-LOST'")),
              QStringLiteral("0"));
    EXPECT_EQ(value(QStringLiteral("SELECT COALESCE(request_id,'-') FROM approval_material WHERE material_id='ML'")),
              QStringLiteral("-"));
    EXPECT_EQ(value(QStringLiteral("SELECT approval_submitted_at || '/' || approval_expires_at FROM task WHERE id=?"),
                    {lost}),
              QStringLiteral("50/60"));
    // A repair of a request that kept its nodes runs into them and changes nothing.
    seed.exec(QStringLiteral("UPDATE approval_step SET status='approved' WHERE request_id='R-LOST'"));
    // With its one step approved the request has no open step, so a rebuild is tried again. The
    // node from the first repair is still there, and the insert collides with it.
    s = submit(lost);
    EXPECT_TRUE(s.err.startsWith(QStringLiteral("approval_node_insert_failed:"))) << s.err.toStdString();
    EXPECT_EQ(s.status, 500);
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM approval_node WHERE request_id='R-LOST'")),
              QStringLiteral("1"));

    // Linked to a request that is no longer pending: a new request takes the link; set times stay.
    linked.requestId = QStringLiteral("R-GONE");
    const qint64 gone = sendTask(QStringLiteral("TG"), linked);
    request(QStringLiteral("R-GONE"), bob, QStringLiteral("task.send"), QStringLiteral("canceled"), {}, 1000,
            QStringLiteral("task"), QStringLiteral("TG"));
    // Opening a new request includes the file checks, so this task needs a finished file, unlike
    // the two before it.
    file(gone, QStringLiteral("fg"));
    assertSeeded();
    s = submit(gone);
    ASSERT_TRUE(s.ok) << s.err.toStdString();
    EXPECT_NE(s.requestId, QStringLiteral("R-GONE"));
    // The link moves to the new request, while the times the task already had are not restarted.
    EXPECT_EQ(value(QStringLiteral("SELECT approval_request_id || '/' || approval_submitted_at || '/' || "
                                   "approval_expires_at FROM task WHERE id=?"),
                    {gone}),
              s.requestId + QStringLiteral("/50/60"));
}

TEST_F(ApprovalTaskSendTest, ATaskChangedBeforeItsLinkKeepsNoRequest)
{
    aliceApproves();
    // What another caller does between the checks and the link, played by a trigger on the request insert.
    const struct {
        const char* name;
        // The start of an UPDATE statement; the trigger text below adds the WHERE clause that
        // limits it to this round's task.
        const char* change;
    } cases[] = {
        {"linked by another caller", "UPDATE task SET approval_request_id='R-OTHER'"},
        {"cancelled", "UPDATE task SET cancelled_at=1"},
        {"rejected", "UPDATE task SET approval_status='rejected'"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const QString taskId = QStringLiteral("TT%1").arg(++n);
        const qint64 pk = sendTask(taskId);
        file(pk, taskId + QStringLiteral("-f"));
        material(taskId + QStringLiteral("-m"), taskId, QString());
        // The trigger runs inside the submission's own transaction, after its checks have passed.
        // Its change is therefore rolled back together with the request, which is why the task
        // must look as it did before the call.
        seed.exec(QStringLiteral("CREATE TRIGGER meddle AFTER INSERT ON approval_request BEGIN %1 WHERE id=%2; END")
                      .arg(QString::fromLatin1(c.change))
                      .arg(pk));
        assertSeeded();
        const QString before = writtenState(pk);
        const Submission s = submit(pk);
        // The three changes end in the same refusal: the link is written on condition that the
        // task has not been linked elsewhere, cancelled or rejected in the meantime.
        EXPECT_EQ(s.err, QStringLiteral("approval_task_link_missing")) << c.name;
        EXPECT_EQ(s.status, 409) << c.name;
        EXPECT_EQ(writtenState(pk), before) << c.name << ": everything rolled back";
        // The trigger's name is used again in the next round, and its text is bound to this
        // round's row id.
        seed.exec(QStringLiteral("DROP TRIGGER meddle"));
    }
}

TEST_F(ApprovalTaskSendTest, TwoCallersAtOnceLeaveOneRequest)
{
    aliceApproves();
    const qint64 pk = sendTask(QStringLiteral("TW"));
    file(pk, QStringLiteral("fw"));
    assertSeeded();

    // Both callers pass their checks before either begins its transaction.
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    VyrnApprovalService::Hooks hooks;
    // A caller stops here until two have arrived. Without this meeting point one could finish
    // before the other made its checks, and the second would find the link and take the request up
    // instead of competing for it.
    hooks.beforeTaskSendTransaction = [&](qint64) {
        std::unique_lock<std::mutex> lock(m);
        ++arrived;
        cv.notify_all();
        // The predicate lets the second caller pass without waiting and sends a spurious wake-up
        // back to sleep. wait() releases the lock meanwhile, so the other caller can count itself
        // in.
        cv.wait(lock, [&] { return arrived >= 2; });
    };
    VyrnApprovalService::setHooksForTesting(hooks);
    // Each thread writes to its own element, and the elements are read after the join, so they
    // need no lock.
    Submission outcomes[2];
    std::vector<std::thread> threads;
    for (Submission& out : outcomes)
        threads.emplace_back([this, pk, &out] {
            // A Qt database connection belongs to the thread that created it, so a caller opens
            // its own here. Separate connections also make the two transactions really compete.
            VyrnDb own(config);
            QString err;
            if (!own.open(&err)) {
                out.err = QStringLiteral("open failed: ") + err;
                return;
            }
            out.ok = VyrnApprovalService(config, own.database())
                         .submitTaskSendApproval(pk, &out.requestId, &out.err, &out.status);
        });
    // The hook refers to the mutex and the counter of this function, so both threads have to end
    // before it is cleared and before the outcomes are read.
    for (std::thread& t : threads)
        t.join();
    VyrnApprovalService::setHooksForTesting(VyrnApprovalService::Hooks());

    int won = 0, lost = 0;
    QString winner;
    // Which thread wins is left open, so the outcomes are counted and not matched to a thread.
    for (const Submission& o : outcomes) {
        if (o.ok) {
            ++won;
            winner = o.requestId;
        } else if (o.err == QLatin1String("approval_task_link_missing") && o.status == 409) {
            ++lost;
        } else {
            // A lock or busy error from the database would land here: the loser has to be told
            // that the link was taken, with status 409.
            ADD_FAILURE() << "unexpected outcome " << o.err.toStdString();
        }
    }
    EXPECT_EQ(won, 1);
    EXPECT_EQ(lost, 1);
    // The joined column equals one id when the table has a single row, so this also shows that the
    // loser's request is gone.
    EXPECT_EQ(column(QStringLiteral("SELECT request_id FROM approval_request")), winner);
    EXPECT_EQ(value(QStringLiteral("SELECT approval_request_id FROM task WHERE id=?"), {pk}), winner);
    EXPECT_EQ(rowCount("approval_event"), 1);
}

TEST_F(ApprovalTaskSendTest, QuotaRefusalsLeaveNoRequestBehind)
{
    aliceApproves();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    struct Case {
        const char* name;
        bool overLimit;  // else the task names a reservation that does not exist
        const char* code;
        int status;
    };
    int n = 0;
    // Going over the limit answers 507, a reservation that cannot be found 409. After either one
    // nothing of the request may remain.
    for (const Case& c : {Case{"over the limit", true, "account_quota_exceeded", 507},
                          Case{"reservation gone", false, "account_quota_reservation_conflict", 409}}) {
        const QString taskId = QStringLiteral("TQ%1").arg(++n);
        const qint64 pk = sendTask(taskId);
        file(pk, taskId + QStringLiteral("-f"));
        if (c.overLimit) {
            // bob is still owed 100 bytes of content he does not hold; his limit is 4.
            const qint64 object =
                seed.exec(QStringLiteral("INSERT INTO content_object(object_id, tenant_id, logical_size, origin_kind, "
                                         "origin_key, state, created_at, updated_at) VALUES(?,?,100,'task_file',?,"
                                         "'active',1,1)"),
                          {taskId + QStringLiteral("-o"), tenant, taskId})
                    .toLongLong();
            // Ties the object to the task's file; its 100 bytes are what is weighed against the
            // limit of 4.
            seed.exec(QStringLiteral("UPDATE task_file SET content_object_id=? WHERE task_pk=?"), {object, pk});
            // The reservation is already released and holds no bytes, so it does not cover the
            // content.
            seed.exec(
                QStringLiteral("INSERT INTO account_storage_reservation(reservation_id, corp_id, tenant_id, "
                               "user_id, operation_type, owner_type, owner_key, idempotency_key, payload_digest, "
                               "granted_bytes, reserved_bytes, state, created_at, updated_at, expires_at, "
                               "task_pk) VALUES(?,'C1',?,?,'task_send','task',?,?,'d',0,0,'released',1,1,?,?)"),
                {taskId + QStringLiteral("-r"), tenant, bob, taskId, taskId + QStringLiteral("-k"), now + 900, pk});
            // If the account already has a policy row, this insert is ignored; the update after it
            // brings the limit to 4 either way.
            seed.exec(QStringLiteral("INSERT OR IGNORE INTO account_storage_policy(corp_id, tenant_id, user_id, "
                                     "limit_bytes, created_at, updated_at) VALUES('C1',?,?,4,1,1)"),
                      {tenant, bob});
            seed.exec(QStringLiteral("UPDATE account_storage_policy SET limit_bytes=4 WHERE user_id=?"), {bob});
        } else {
            seed.exec(QStringLiteral("UPDATE task SET account_quota_reservation_id='AQR-GONE' WHERE id=?"), {pk});
        }
        assertSeeded();
        const QString before = writtenState(pk);
        const Submission s = submit(pk);
        EXPECT_EQ(s.err, QString::fromLatin1(c.code)) << c.name;
        EXPECT_EQ(s.status, c.status) << c.name;
        EXPECT_EQ(writtenState(pk), before) << c.name;
    }
}

// A stored address is used where there is one. Without it a user becomes "carol@n1", or "carol"
// when no node is known; an empty username gives an empty text and not "@n1"; and an xferUser is
// named without its node.
TEST(RecipientAddressText, NamesTheRecipientAsItIsAddressed)
{
    const struct {
        const char* type;
        const char* address;
        const char* user;
        const char* node;
        const char* expected;
    } cases[] = {
        {"user", "x@y", "carol", "n1", "x@y"},    {"user", "", "carol", "n1", "carol@n1"},
        {"user", "", "carol", "", "carol"},       {"user", "", "", "n1", ""},
        {"xferUser", "", "carol", "n1", "carol"}, {"object_storage", "bucket/p", "", "", "bucket/p"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(recipientAddressText(QString::fromLatin1(c.type), QString::fromLatin1(c.address),
                                       QString::fromLatin1(c.user), QString::fromLatin1(c.node)),
                  QString::fromLatin1(c.expected))
            << c.type << " " << c.address << " " << c.user << " " << c.node;
}

}  // namespace
