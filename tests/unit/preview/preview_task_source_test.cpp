// Task file preview sources: who may see a task file (party on this node, approval viewer, administrator), the order
// of the refusals, the share policy that decides downloadAllowed, and the reasons of the file chain.
#include "preview_fixture.h"

#include <QDir>
#include <QJsonDocument>

#include <functional>

namespace preview_test
{
namespace
{

// Seeds tasks, files, approval requests and share policies as rows, asks the service to resolve
// one file for one caller, and compares the error, the status and the source it fills. Rows have
// to be in place before resolve is called, as the answer is worked out from them. Tests that seed
// per case give each case a new task id, so the rows of one case can't decide another. A refusal
// leaves ok false with an error and a status, while a file that may be seen but not shown still
// resolves, with the reason inside the source.
class TaskSourceTest : public PreviewTest
{
  protected:
    // Holds everything one call reports. The status starts at 200 and the error empty, which is
    // what the success cases compare with.
    struct Outcome {
        bool ok = false;
        QString err;
        int status = 200;
        VyrnPreviewSource source;
    };
    // Builds a new Outcome per call, so an error or status left by an earlier refusal can't show
    // up in the next case.
    Outcome resolve(const AuthUser& caller, const QJsonObject& body)
    {
        Outcome o;
        o.ok = service().resolveTaskFileSource(caller, body, &o.source, &o.err, &o.status);
        return o;
    }
    // The default file id is the one addFile gives its rows here; a test passes another id to ask
    // for a file that does not exist.
    QJsonObject body(const QString& taskId = "T1", const QString& fileId = "F000001")
    {
        return QJsonObject{{"corpId", "C1"}, {"taskId", taskId}, {"fileId", fileId}};
    }
    // Raises dave's role on a local copy without writing to the database. Dave is no party to the
    // tasks this is used on, so what he gets to see comes from the role alone.
    AuthUser admin()
    {
        AuthUser u = user(dave);
        u.role = "admin";
        return u;
    }
    // The row does not name its task: the link runs the other way, through the approvalRequestId
    // of the TaskSpec. A failed ASSERT leaves just this helper, not the test that called it.
    void approvalRequest(const QString& requestId, const QString& type, qint64 requester,
                         const QString& status = "pending", const QString& payload = "{}")
    {
        ASSERT_EQ(exec("INSERT INTO approval_request (corp_id, tenant_id, request_id, approval_type, target_type, "
                       "requester_user_id, status, payload_json, created_at, updated_at) VALUES (?,?,?,?,?,?,?,?,1,1)",
                       {corpId, tenantId, requestId, type, "task", requester, status, payload}),
                  "");
    }
    // A step names its actor either by actorRef (a role key or a title) or by actorUser (a user
    // id); the unused one is passed as an empty QVariant and stored as NULL. decidedBy is
    // separate, so a step can be assigned to one user and decided by another.
    void step(const QString& requestId, const QString& actorType, const QVariant& actorRef, const QVariant& actorUser,
              const QString& status = "pending", const QVariant& decidedBy = QVariant())
    {
        ASSERT_EQ(
            exec("INSERT INTO approval_step (request_id, actor_type, actor_ref, actor_user_id, status, decided_by) "
                 "VALUES (?,?,?,?,?,?)",
                 {requestId, actorType, actorRef, actorUser, status, decidedBy}),
            "");
    }
};

TEST_F(TaskSourceTest, PartiesOnThisNodeSeeTheFile)
{
    // An unchanged TaskSpec is task T1; the cases below let alice and bob in and refuse dave.
    const qint64 t1 = addTask({});
    addFile(t1, "T1", {});
    // Task T2 goes to carol on node-b; T3 to carol on this node; T4 reaches dave through a recipient row.
    TaskSpec remote;
    remote.taskId = "T2";
    remote.dstUser = "carol";
    remote.dstNode = "node-b";
    addFile(addTask(remote), "T2", {});
    TaskSpec local;
    local.taskId = "T3";
    local.dstUser = "carol";
    addFile(addTask(local), "T3", {});
    TaskSpec viaRecipient;
    viaRecipient.taskId = "T4";
    // With no addressee on the task itself, the recipient rows below are what can let dave or
    // carol in.
    viaRecipient.dstUser = "";
    const qint64 t4 = addTask(viaRecipient);
    addFile(t4, "T4", {});
    // Both rows belong to the same task and differ in user and node, so a check that ignored
    // dst_node would let carol in through the node-b row.
    ASSERT_EQ(exec("INSERT INTO task_recipient (task_pk, corp_id, tenant_id, task_id, username, dst_node, created_at) "
                   "VALUES (?,?,?,?,?,?,1), (?,?,?,?,?,?,1)",
                   {t4, corpId, tenantId, "T4", "dave", node, t4, corpId, tenantId, "T4", "carol", "node-b"}),
              "");
    struct Case {
        qint64 who;
        const char* task;
        const char* err;
    };
    // Carol is the addressee of both T2 and T3; the node alone turns forbidden into access.
    for (const Case& c : std::vector<Case>{{alice, "T1", ""},
                                           {bob, "T1", ""},
                                           {dave, "T1", "forbidden"},
                                           {carol, "T2", "forbidden"},  // a same-named local user is not the addressee
                                           {carol, "T3", ""},
                                           {dave, "T4", ""},
                                           {carol, "T4", "forbidden"}}) {
        const Outcome o = resolve(user(c.who), body(c.task));
        SCOPED_TRACE(std::string(c.task) + " " + user(c.who).username.toStdString());
        EXPECT_EQ(o.err, c.err);
        if (o.ok) {
            EXPECT_TRUE(o.source.ready) << o.source.reason.toStdString();
            // No policy row exists for these tasks, and a party may then download.
            EXPECT_TRUE(o.source.downloadAllowed);
            EXPECT_EQ(o.source.viewerKind, "text");
            EXPECT_EQ(o.source.mimeType, "text/plain");
        } else {
            EXPECT_EQ(o.status, 403);
        }
    }
}

// The counterpart of T2 in the test above: the same addressee and destination node, but this node
// is now node-b, so carol is let in.
TEST_F(TaskSourceTest, ReceivedTaskPreviewsForItsAddresseeOnTheReceivingNode)
{
    config().nodeId = "node-b";
    TaskSpec received;
    received.dstUser = "carol";
    received.dstNode = "node-b";
    addFile(addTask(received), "T1", {});
    const Outcome o = resolve(user(carol), body());
    EXPECT_TRUE(o.ok) << o.err.toStdString();
    EXPECT_TRUE(o.source.ready) << o.source.reason.toStdString();
}

TEST_F(TaskSourceTest, RefusalsComeInTheirOrder)
{
    addFile(addTask({}), "T1", {});
    TaskSpec cancelled;
    cancelled.taskId = "TC";
    cancelled.cancelled = true;
    addFile(addTask(cancelled), "TC", {});
    // Sets the status letter without the cancelled flag, so each of the two marks is shown to
    // block the preview by itself.
    TaskSpec statusC;
    statusC.taskId = "TS";
    statusC.status = "C";
    addFile(addTask(statusC), "TS", {});
    // Here both alice and bob are parties and still get state_conflict; the administrator at the
    // end of the test does not.
    TaskSpec pending;
    pending.taskId = "TP";
    pending.approvalStatus = "pending";
    addFile(addTask(pending), "TP", {});
    struct Case {
        QJsonObject body;
        qint64 who;
        const char* err;
        int status;
    };
    // Cases that break two rules at once show which check comes first: dave on TC is neither a
    // party nor asking for a usable task, and gets 403 rather than 409. An unknown task and an
    // unknown file give the same file_not_found, and the task may also be named by "id".
    const std::vector<Case> cases{
        {QJsonObject{{"corpId", "C1"}, {"taskId", "T1"}}, alice, "missing_preview_params", 400},
        {QJsonObject{{"corpId", "C1"}, {"fileId", "F000001"}}, alice, "missing_preview_params", 400},
        {QJsonObject{{"corpId", "C1"}, {"id", "T1"}, {"fileId", "F000001"}}, alice, "", 200},
        {QJsonObject{{"corpId", "C2"}, {"taskId", "T1"}, {"fileId", "F000001"}}, alice, "forbidden", 403},
        {body("T1", "F000009"), alice, "file_not_found", 404},
        {body("TX"), alice, "file_not_found", 404},
        {body("TC"), dave, "forbidden", 403},  // access before state
        {body("TC"), alice, "state_conflict", 409},
        {body("TS"), alice, "state_conflict", 409},
        {body("TP"), alice, "state_conflict", 409},
        {body("TP"), bob, "state_conflict", 409},
    };
    for (const Case& c : cases) {
        const Outcome o = resolve(user(c.who), c.body);
        SCOPED_TRACE(QJsonDocument(c.body).toJson(QJsonDocument::Compact).toStdString());
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.status, c.status);
    }
    // An administrator previews a pending task without any policy read: downloadAllowed false.
    const Outcome o = resolve(admin(), body("TP"));
    EXPECT_TRUE(o.ok) << o.err.toStdString();
    EXPECT_FALSE(o.source.downloadAllowed);
    EXPECT_TRUE(o.source.ready);
}

TEST_F(TaskSourceTest, ApprovalViewersSeeAPendingTask)
{
    // One pending task per branch of the viewer test; each viewer is dave unless said otherwise.
    ASSERT_EQ(exec("INSERT INTO role (role_key, name, scope, corp_id, tenant_id, status, created_at, updated_at) "
                   "VALUES ('auditor','Auditor','tenant',?,?,0,1,1), ('retired','Retired','tenant',?,?,1,1,1)",
                   {corpId, tenantId, corpId, tenantId}),
              "");
    // The ids are generated by the database, so they are read back by key before user_role can
    // refer to them.
    const qint64 auditor = value("SELECT id FROM role WHERE role_key='auditor'").toLongLong();
    const qint64 retired = value("SELECT id FROM role WHERE role_key='retired'").toLongLong();
    // Dave holds the active role (status 0) and carol the inactive one (status 1), which is why
    // the "role inactive" case asks as carol.
    ASSERT_EQ(exec("INSERT INTO user_role (user_id, role_id) VALUES (?,?), (?,?)", {dave, auditor, carol, retired}),
              "");
    ASSERT_EQ(exec("INSERT INTO org_department (corp_id, tenant_id, department_id, dept_code, name, leader_user_id, "
                   "status, created_at, updated_at) VALUES (?,?,'D1','D1','Ops',?,0,1,1)",
                   {corpId, tenantId, dave}),
              "");
    // The title is stored with spaces around it while the step below says "Head", so the case
    // passes only if the comparison trims them.
    ASSERT_EQ(exec("INSERT INTO user_org_profile (corp_id, tenant_id, user_id, department_id, title_name, status, "
                   "created_at, updated_at) VALUES (?,?,?,'D1',' Head ',0,1,1)",
                   {corpId, tenantId, dave}),
              "");
    // The seed receives the request id, not the task id, because it runs before the task exists.
    struct Case {
        const char* name;
        std::function<void(const QString& request)> seed;
        qint64 who;
        bool viewer;
    };
    const std::vector<Case> cases{
        {"requester", [&](const QString& r) { approvalRequest(r, "task.send", dave); }, dave, true},
        {"canceled request", [&](const QString& r) { approvalRequest(r, "task.send", dave, "canceled"); }, dave, false},
        {"other type", [&](const QString& r) { approvalRequest(r, "file.extract", dave); }, dave, false},
        {"cc",
         [&](const QString& r) {
             // Alice is the requester here and in the cases below, so dave or carol must get in by
             // the branch being tested and not as requester.
             approvalRequest(r, "task.send", alice);
             ASSERT_EQ(exec("INSERT INTO approval_cc_recipient (request_id, tenant_id, user_id, source, created_at) "
                            "VALUES (?,?,?,'policy',1)",
                            {r, tenantId, dave}),
                       "");
         },
         dave, true},
        {"decider",
         [&](const QString& r) {
             approvalRequest(r, "task.send", alice);
             // The step was assigned to carol and decided by dave: having decided is enough, even
             // once the step is finished.
             step(r, "user", QVariant(), carol, "approved", dave);
         },
         dave, true},
        {"pending user step",
         [&](const QString& r) {
             approvalRequest(r, "task.send", alice);
             step(r, "user", QVariant(), dave);
         },
         dave, true},
        {"finished user step",
         [&](const QString& r) {
             approvalRequest(r, "task.send", alice);
             // The reverse of the decider case: dave was the assigned actor but carol decided, so
             // the finished step no longer lets him in.
             step(r, "user", QVariant(), dave, "approved", carol);
         },
         dave, false},
        {"role held",
         [&](const QString& r) {
             approvalRequest(r, "task.send", alice);
             step(r, "role", "auditor", QVariant());
         },
         dave, true},
        {"role inactive",
         [&](const QString& r) {
             approvalRequest(r, "task.send", alice);
             step(r, "role", "retired", QVariant());
         },
         carol, false},
        {"role text",
         [&](const QString& r) {
             approvalRequest(r, "task.send", alice);
             // This test adds no role row with the key "user", yet carol is let in, unlike with
             // the retired role she does hold.
             step(r, "role", "user", QVariant());
         },
         carol, true},
        {"leader title",
         [&](const QString& r) {
             approvalRequest(r, "task.send", alice);
             // Dave leads department D1 and also has the title Head in it; the next case keeps
             // both and changes just the title asked for, and he is refused.
             step(r, "approval_level_title", "Head", QVariant());
         },
         dave, true},
        {"other title",
         [&](const QString& r) {
             approvalRequest(r, "task.send", alice);
             step(r, "approval_level_title", "Chief", QVariant());
         },
         dave, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString request = QStringLiteral("AR%1").arg(++n);
        const QString taskId = QStringLiteral("TA%1").arg(n);
        // Seeding and the task share the number n: the first case writes request AR1, and task TA1
        // then points to it.
        c.seed(request);
        TaskSpec spec;
        spec.taskId = taskId;
        spec.approvalStatus = "pending";
        spec.approvalRequestId = request;
        // Without an addressee, neither dave nor carol is a party to the task, so the approval
        // branch is their only way in.
        spec.dstUser = "";
        addFile(addTask(spec), taskId, {});
        // A request named in the body is never used in place of the task's own.
        QJsonObject b = body(taskId);
        // No request AR-other is seeded. If the body's value were used, the viewers would be
        // refused, or the source would report the wrong request id.
        b.insert("approvalRequestId", "AR-other");
        const Outcome o = resolve(user(c.who), b);
        EXPECT_EQ(o.ok, c.viewer) << o.err.toStdString();
        // Someone who is no viewer gets forbidden, not state_conflict, although the task is
        // pending: access is decided before state.
        EXPECT_EQ(o.err, c.viewer ? "" : "forbidden");
        if (o.ok) {
            EXPECT_EQ(o.source.approvalRequestId, request);
            // Seeing a pending task does not bring the right to download it, even though no policy
            // row forbids it.
            EXPECT_FALSE(o.source.downloadAllowed);
        }
    }
}

TEST_F(TaskSourceTest, SharePolicyDecidesDownloadAndRefusals)
{
    const qint64 now = 1800000000;
    // A fixed clock makes the validity cases exact: valid_from at now + 1 has not begun and
    // valid_until at now - 1 has just passed.
    VyrnPreviewService::setClockForTesting(now);
    struct Case {
        const char* name;
        std::function<void(const QString& task)> seed;
        const char* err;
        int status;
        bool download;
    };
    const std::vector<Case> cases{
        {"no row", [](const QString&) {}, "", 200, true},
        {"preview only", [&](const QString& t) { addPolicy("P" + t, t, QVariant(), "previewOnly", 10); }, "", 200,
         false},
        {"file row wins over newer task-wide row",
         [&](const QString& t) {
             // The file's own row is older (10 against 99) and still decides. Had the newer one
             // been taken, download would be true.
             addPolicy("Pa" + t, t, "F000001", "previewOnly", 10);
             addPolicy("Pb" + t, t, "", "download", 99);
         },
         "", 200, false},
        {"newest task-wide row",
         [&](const QString& t) {
             // A NULL file id and an empty one both mean the whole task, so these two rows compete
             // and the newer (20) wins. Taking the older would give permission_denied.
             addPolicy("Pa" + t, t, QVariant(), "disabled", 10);
             addPolicy("Pb" + t, t, "", "previewOnly", 20);
         },
         "", 200, false},
        {"other file's row ignored", [&](const QString& t) { addPolicy("P" + t, t, "F000002", "disabled", 10); }, "",
         200, true},
        {"revoked",
         [&](const QString& t) {
             addPolicy("P" + t, t, QVariant(), "download", 10, {{"revoked_at", 5}});
         },
         "policy_revoked", 403, false},
        {"pending",
         [&](const QString& t) {
             addPolicy("P" + t, t, QVariant(), "download", 10, {{"approval_status", "pending"}});
         },
         "extract_pending_approval", 403, false},
        {"rejected",
         [&](const QString& t) {
             addPolicy("P" + t, t, QVariant(), "download", 10, {{"approval_status", "rejected"}});
         },
         "extract_rejected", 403, false},
        {"not yet valid",
         [&](const QString& t) {
             addPolicy("P" + t, t, QVariant(), "download", 10, {{"valid_from", now + 1}});
         },
         "policy_expired", 403, false},
        {"expired",
         [&](const QString& t) {
             addPolicy("P" + t, t, QVariant(), "download", 10, {{"valid_until", now - 1}});
         },
         "policy_expired", 403, false},
        {"until 0 never expires",
         [&](const QString& t) {
             // Read as a time, 0 would lie far before the clock and give policy_expired; it stands
             // for no end instead.
             addPolicy("P" + t, t, QVariant(), "download", 10, {{"valid_until", 0}});
         },
         "", 200, true},
        {"disabled", [&](const QString& t) { addPolicy("P" + t, t, QVariant(), "disabled", 10); }, "permission_denied",
         403, false},
        {"unknown mode", [&](const QString& t) { addPolicy("P" + t, t, QVariant(), "read", 10); },
         "bad_permission_mode", 409, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString taskId = QStringLiteral("TP%1").arg(++n);
        TaskSpec spec;
        spec.taskId = taskId;
        addFile(addTask(spec), taskId, {});
        c.seed(taskId);
        // Bob asks as the receiving party, so access is settled and what differs between cases is
        // the policy rows.
        const Outcome o = resolve(user(bob), body(taskId));
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.status, c.status);
        if (o.ok) {
            // Compared just for cases that resolve; in refused cases the download column has no
            // effect.
            EXPECT_EQ(o.source.downloadAllowed, c.download);
        }
    }
}

TEST_F(TaskSourceTest, FileChainReasons)
{
    struct Case {
        const char* name;
        FileSpec file;
        const char* reason;  // empty: ready
        // Run after the file row exists, with its key bound to the one placeholder; empty for
        // cases that need no change.
        QString expiresSql;
        bool pending = false;
    };
    FileSpec blocked;
    blocked.status = "E";
    // Shares status E with the next spec; the error code alone separates virus_scan_blocked from
    // file_error.
    blocked.errorCode = "virus_signature_detected";
    FileSpec failed;
    failed.status = "E";
    failed.errorCode = "disk_full";
    FileSpec uploading;
    uploading.status = "U";
    FileSpec missing;
    // The file row is written but its content is not, so the chain gets as far as looking for the
    // bytes and reports file_content_unavailable.
    missing.store = false;
    FileSpec binary;
    binary.name = "a.bin";
    FileSpec exactText;
    // 1048576 is 1024 * 1024, the largest text still shown; the next spec is one byte longer and
    // gets preview_too_large, so the limit is inclusive.
    exactText.bytes = QByteArray(1048576, 'x');
    FileSpec bigText;
    bigText.bytes = QByteArray(1048577, 'x');
    FileSpec office;
    office.name = "report.docx";
    FileSpec image;
    image.name = "p.png";
    // 2097153 is 2 * 1048576 + 1. The bytes are no real PNG, yet the reason given is the size.
    image.bytes = QByteArray(2097153, 'p');
    const std::vector<Case> cases{
        {"blocked", blocked, "virus_scan_blocked"},
        {"failed", failed, "file_error"},
        {"uploading", uploading, "file_not_ready"},
        {"expired", FileSpec{}, "download_cache_expired", "UPDATE task_file SET expires_at=1 WHERE id=?"},
        {"missing", missing, "file_content_unavailable"},
        {"binary", binary, "unsupported_preview"},
        {"exact text", exactText, ""},
        {"big text", bigText, "preview_too_large"},
        {"big image", image, "preview_too_large"},
        {"office", office, "conversion_pending", "", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString taskId = QStringLiteral("TF%1").arg(++n);
        TaskSpec spec;
        spec.taskId = taskId;
        const qint64 filePk = addFile(addTask(spec), taskId, c.file);
        if (!c.expiresSql.isEmpty()) {
            ASSERT_EQ(exec(c.expiresSql, {filePk}), "");
        }
        const Outcome o = resolve(user(alice), body(taskId));
        // Every case here resolves, since alice may see the file; why it can't be shown is told by
        // the reason, not by an error.
        ASSERT_TRUE(o.ok) << o.err.toStdString();
        EXPECT_EQ(o.source.reason, c.reason);
        // Ready and an empty reason go together. A pending conversion has a reason too, so it is
        // not ready.
        EXPECT_EQ(o.source.ready, QString(c.reason).isEmpty());
        EXPECT_EQ(o.source.pending, c.pending);
        EXPECT_EQ(o.source.taskFilePk, filePk);
        if (QString(c.name) == "office") {
            // A .docx is reported with the viewer of its converted form, even while the conversion
            // is still pending.
            EXPECT_EQ(o.source.viewerKind, "pdf");
        }
        if (o.source.ready) {
            // The path is checked when the source is ready, against the place computed from node,
            // tenant, task and file id.
            EXPECT_EQ(o.source.path, taskFinalPath(config(), node, tenantKey(tenantId), taskId, "F000001"));
        }
    }
}

}  // namespace
}  // namespace preview_test
