// The real zulvas-drogon opening the approval of a send task on its own: bob's task to carol has all of its files
// in, the task worker's tick links it to a pending request for bob, the submission route answers that same request,
// and alice's approval over HTTP starts the task.
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_sql.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <string>
#include <tuple>

namespace task_send_approval_server_test {

namespace
{

using zulvas_test::OrgSeeder;
using zulvas_test::ServerProcess;
using Connection = zulvas_test::TestSql;

// A status of 0 means that no HTTP answer was received, so a check for 200 fails in that case too.
struct Reply {
    int status = 0;
    QJsonObject body;
    std::string raw;
};

// The members are not static: each test gets its own server process and database, so the task
// states below start fresh.
class TaskSendApprovalServer : public ::testing::Test
{
  protected:
    // All rows are written before the server starts. The worker's first tick therefore finds the
    // three tasks complete and never sees one that is half seeded.
    void SetUp() override
    {
        httptest::ensureQtApp();
        ASSERT_TRUE(proc_.isValid());
        const zulvas_test::InitializedConfig init = zulvas_test::initializeMinimalConfig(proc_, [](QJsonObject& c) {
            // The worker ticks often, so that the link appears soon after the start.
            zulvas_test::setConfigValue(c, QStringLiteral("xfer.pollIntervalMs"), 200);
        });
        ASSERT_TRUE(init.failure.empty()) << init.failure;
        dbPath_ = init.dbPath;
        corp_ = init.corpId;
        {
            // The block closes the seeding connection before the server opens the same database.
            Connection conn(dbPath_);
            OrgSeeder seed(conn.db(), init.sessionPepper);
            const qint64 tenant = seed.tenant(corp_);
            bob_ = seed.user(tenant, corp_, QStringLiteral("bob"));
            const qint64 alice = seed.user(tenant, corp_, QStringLiteral("alice"));
            seed.user(tenant, corp_, QStringLiteral("carol"));
            // alice is the approver named in the payload of TK1 and the one whose token approves
            // it later.
            seed.assign(alice, seed.builtinRole(QStringLiteral("auditor")));
            // Starts in awaiting_files and without an approval_request_id; the test polls for that
            // column to be filled. Its created_at of 1 is later than the 0 of the two tasks below.
            taskPk_ = seed.exec(QStringLiteral(
                                    "INSERT INTO task(task_id, corp_id, tenant_id, local_node, src_node, dst_node, "
                                    "display_no, creator_user_id, src_user, dst_user, dst_type, subject, stage, status,"
                                    " approval_level, approval_status, approval_payload_json, created_at, updated_at) "
                                    "VALUES('TK1',?,?,'','','','S-1',?,'bob','carol','user','Report','U','W','1',"
                                    "'awaiting_files','{\"approverUsernames\":[\"alice\"]}',1,1)"),
                                {corp_, tenant, bob_})
                          .toLongLong();
            // The upload is complete: 5 bytes in chunks of 5 make one chunk, and one is finished.
            // With the server hash present as well, nothing but the approval is outstanding.
            seed.exec(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, sha256_server, chunk_size, "
                                     "chunk_cnt, chunk_fin_cnt, chunk_bitmap, stage, status, created_at, updated_at) "
                                     "VALUES(?,'F1','report.pdf',5,?,5,1,1,x'01','U','F',1,1)"),
                      {taskPk_, QString(64, QLatin1Char('c'))});
            seed.exec(QStringLiteral("INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, "
                                     "dst_node, dst_type, ordinal, created_at) VALUES(?,?,?,'TK1','carol','','user',0,"
                                     "1)"),
                      {taskPk_, corp_, tenant});
            // Two more tasks of bob, taken by the same first tick before TK1: one whose approver does not exist
            // (a configuration error: the task fails) and one whose file has no hash (it keeps waiting).
            for (const auto& [taskId, payload, hash] :
                 {std::tuple{"TK2", R"({"approverUsernames":["nobody"]})", QString(64, QLatin1Char('d'))},
                  std::tuple{"TK3", R"({"approverUsernames":["alice"]})", QString()}}) {
                // These rows differ from each other only in task id, approver list and file hash,
                // so each outcome can be traced to the unknown approver or to the absent hash.
                const qint64 pk =
                    seed.exec(QStringLiteral("INSERT INTO task(task_id, corp_id, tenant_id, local_node, src_node, "
                                             "dst_node, creator_user_id, dst_user, dst_type, stage, status, "
                                             "approval_level, approval_status, approval_payload_json, created_at, "
                                             "updated_at) VALUES(?,?,?,'','','',?,'carol','user','U','W','1',"
                                             "'awaiting_files',?,0,0)"),
                              {QString::fromLatin1(taskId), corp_, tenant, bob_, QString::fromLatin1(payload)})
                        .toLongLong();
                // The file looks as finished as that of TK1 by stage, status and chunk counts. For
                // TK3 only the empty hash shows that it is not ready.
                seed.exec(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, sha256_server, "
                                         "chunk_size, chunk_cnt, chunk_fin_cnt, chunk_bitmap, stage, status, "
                                         "created_at, updated_at) VALUES(?,?,'x.pdf',5,?,5,1,1,x'01','U','F',1,1)"),
                          {pk, QString::fromLatin1(taskId) + QStringLiteral("-F"), hash});
            }
            bobToken_ = seed.tenantSession(bob_, tenant, corp_);
            aliceToken_ = seed.tenantSession(alice, tenant, corp_);
            // One check for all inserts above, made before a server is started on incomplete data.
            ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
        }
        ASSERT_TRUE(
            proc_.start({QStringLiteral("-c"), init.configPath, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                         QStringLiteral("--port"), QString::number(proc_.port())}));
        // The text after << is evaluated only when the assertion fails, so the server is not
        // stopped in the good case.
        ASSERT_TRUE(proc_.waitForListening()) << proc_.stop().err.toStdString();
    }

    // Writes the HTTP request by hand; path is relative to /api/v2/ and has no leading slash.
    Reply post(const std::string& path, const QString& token, const QJsonObject& body)
    {
        // Turned into UTF-8 bytes first, because Content-Length has to count bytes and not
        // characters.
        const std::string text = QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString();
        const std::string request =
            "POST /api/v2/" + path + " HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + token.toStdString() +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
        Reply out;
        // Without an answer the default Reply is returned, and the caller's status check reports
        // it.
        const auto r = httptest::roundTrip(proc_.port(), request);
        if (!r)
            return out;
        out.status = r->status;
        out.raw = r->body;
        out.body = QJsonDocument::fromJson(QByteArray::fromStdString(r->body)).object();
        return out;
    }
    // A fresh connection for each query reads the server's latest committed state. SQL NULL
    // becomes an empty string here.
    QString value(const QString& sql, const QVariantList& values = {})
    {
        Connection conn(dbPath_);
        return conn.exec(sql, values).toString();
    }

    ServerProcess proc_;
    QString dbPath_, corp_, bobToken_, aliceToken_;
    qint64 bob_ = 0, taskPk_ = 0;
};

TEST_F(TaskSendApprovalServer, TheWorkerOpensTheRequestAndAliceStartsTheTask)
{
    // The worker's tick links the task; the bound is generous, the test goes on as soon as the link is there.
    QString requestId;
    // With a tick every 200 ms and a look every 50 ms the loop normally ends early; the 60 seconds
    // only limit how long a failing run takes.
    const QDeadlineTimer deadline(60000);
    while (requestId.isEmpty() && !deadline.hasExpired()) {
        requestId = value(QStringLiteral("SELECT COALESCE(approval_request_id,'') FROM task WHERE id=?"), {taskPk_});
        if (requestId.isEmpty())
            QThread::msleep(50);
    }
    ASSERT_FALSE(requestId.isEmpty()) << "no link: " << proc_.stop().err.toStdString();
    // Joined into one string to compare three columns at once: for a bob_ of 7 it would be
    // "pending|7|TK1". The requester is bob, the task's creator, although the worker opened the
    // request.
    EXPECT_EQ(value(QStringLiteral("SELECT status || '|' || requester_user_id || '|' || target_id FROM "
                                   "approval_request WHERE request_id=?"),
                    {requestId}),
              QStringLiteral("pending|%1|TK1").arg(bob_));
    EXPECT_EQ(value(QStringLiteral("SELECT approval_status FROM task WHERE id=?"), {taskPk_}),
              QStringLiteral("pending"));
    // The tasks before it in the tick: a configuration error fails its task, any other failure leaves it waiting.
    EXPECT_EQ(value(QStringLiteral("SELECT status || '|' || COALESCE(error_code,'') || '|' || approval_status || '|' "
                                   "|| COALESCE(approval_request_id,'') FROM task WHERE task_id='TK2'")),
              QStringLiteral("E|approval_invalid_approver|awaiting_files|"));
    // The empty second and fourth parts mean no error code and no request. COALESCE is needed
    // because joining a NULL with || would make the whole result NULL.
    EXPECT_EQ(value(QStringLiteral("SELECT status || '|' || COALESCE(error_code,'') || '|' || approval_status || '|' "
                                   "|| COALESCE(approval_request_id,'') FROM task WHERE task_id='TK3'")),
              QStringLiteral("W||awaiting_files|"));
    // Exactly one event: the ticks that have passed since then have not reported the failed task
    // again.
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM task_event WHERE event_type='task.approval_submission_failed'"
                                   " AND task_id='TK2'")),
              QStringLiteral("1"));

    // The submission route gives the same request back and opens no second one.
    const Reply submitted = post(
        "approvals/approval-requests/submit", bobToken_,
        QJsonObject{{"corpId", corp_}, {"approvalType", "task.send"}, {"targetType", "task"}, {"targetId", "TK1"}});
    ASSERT_EQ(submitted.status, 200) << submitted.raw;
    const QJsonObject detail = submitted.body.value("data").toObject();
    // Compared as JSON values, so the type has to match too: an id sent as a number would fail.
    EXPECT_EQ(detail.value("requestId"), QJsonValue(requestId)) << submitted.raw;
    EXPECT_EQ(detail.value("status"), QJsonValue("pending")) << submitted.raw;
    // Counts the whole table without a filter, which also shows that neither TK2 nor TK3 got a
    // request.
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM approval_request")), QStringLiteral("1"));

    const Reply approved = post("approvals/approval-requests/approve", aliceToken_,
                                QJsonObject{{"corpId", corp_}, {"requestId", requestId}});
    ASSERT_EQ(approved.status, 200) << approved.raw;
    // Read directly after the answer, without polling: the approval must have moved the task from
    // W to F by the time the route replies.
    EXPECT_EQ(value(QStringLiteral("SELECT approval_status || '|' || status FROM task WHERE id=?"), {taskPk_}),
              QStringLiteral("approved|F"));
    // The start of the task is recorded once, so approval and worker have not both activated it.
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM task_event WHERE task_pk=? AND "
                                   "event_type='task.approval_activated'"),
                    {taskPk_}),
              QStringLiteral("1"));
}

}  // namespace

}  // namespace task_send_approval_server_test
