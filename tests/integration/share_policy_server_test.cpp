// Setting, changing and searching a task share through the real zulvas-drogon, decided through the approval routes:
// the share waits for its request, the auditor's approval gives it its content references, a change waits beside
// the share in force until its own decision, and the search finds the share by a file name of its task.
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_sql.h"

#include "unit/http/http_test_client.h"
#include "integration/server_api.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>

#include <string>

namespace share_policy_server_test {

namespace
{

using zulvas_test::OrgSeeder;
using zulvas_test::ServerProcess;
using zulvas_test::TestSql;

using server_api::kSet;
const std::string kUpdate = "/api/v2/policies/file-access-policies/update";
const std::string kSearch = "/api/v2/policies/file-access-policies/search";
using server_api::kApprove;
using server_api::kReject;

// One server process and one database serve the whole suite. SetUpTestSuite writes a
// configuration, seeds the users and the task, then starts the server; the tests act over HTTP and
// read the outcome from the database directly. The state is static, so whatever a test changes
// stays changed for a test that runs after it.
class SharePolicyServer : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        httptest::ensureQtApp();
        // All three objects exist before the first early return, so SetUp can read failure_ and
        // TearDownTestSuite can delete them even when the setup stops halfway.
        proc_ = new ServerProcess;
        failure_ = new std::string;
        s_ = new State;
        const zulvas_test::InitializedConfig init = zulvas_test::initializeMinimalConfig(*proc_);
        // A setup problem is stored rather than asserted here, and SetUp then reports it as the
        // failure of each test that was to run.
        if (!init.failure.empty()) {
            *failure_ = init.failure;
            return;
        }
        s_->dbPath = init.dbPath;
        const QByteArray pepper = init.sessionPepper;
        const QString corp = init.corpId;
        {
            // bob's finished task "T" with two files whose content is stored; carol audits.
            TestSql conn(s_->dbPath);
            // conn and org live only in this inner block, so they are destroyed before
            // startListening runs further down.
            OrgSeeder org(conn.db(), pepper);
            const qint64 tenant = org.tenant(corp);
            const qint64 bob = org.user(tenant, corp, QStringLiteral("bob"));
            const qint64 carol = org.user(tenant, corp, QStringLiteral("carol"));
            // Only carol is given the auditor role. The test therefore sets and changes the share
            // with bob's token and decides the requests with carol's.
            org.assign(carol, org.builtinRole(QStringLiteral("auditor")));
            s_->bobToken = org.tenantSession(bob, tenant, corp);
            s_->carolToken = org.tenantSession(carol, tenant, corp);
            const qint64 taskPk =
                org.exec(QStringLiteral("INSERT INTO task(task_id, corp_id, tenant_id, creator_user_id, status, "
                                        "approval_status, created_at, updated_at) VALUES('T', ?, ?, ?, 'F', "
                                        "'approved', 1, 1)"),
                         {corp, tenant, bob})
                    .toLongLong();
            // The counter ties the rows together: i = 1 gives content object CO1 and file F000001,
            // "Quarterly-Report.pdf", and i = 2 gives CO2 and F000002, "notes.txt". The content
            // object goes in first because the file row names its id.
            for (int i = 1; i <= 2; ++i) {
                org.exec(QStringLiteral("INSERT INTO content_object(id, object_id, corp_id, tenant_id, origin_kind, "
                                        "origin_key, created_at, updated_at) VALUES(?, ?, ?, ?, 'task_file', ?, 1, 1)"),
                         {i, QStringLiteral("CO%1").arg(i), corp, tenant, QStringLiteral("k%1").arg(i)});
                // No bytes are written to disk for these files. The rows alone say that the
                // content is stored, which is enough because the test never downloads.
                org.exec(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, sha256_server, "
                                        "chunk_size, chunk_cnt, chunk_bitmap, stage, status, content_object_id, "
                                        "created_at, updated_at) VALUES(?, ?, ?, 5, 'h', 1048576, 1, x'01', 'F', "
                                        "'F', ?, 1, 1)"),
                         {taskPk, QStringLiteral("F00000%1").arg(i),
                          i == 1 ? QStringLiteral("Quarterly-Report.pdf") : QStringLiteral("notes.txt"), i});
            }
            // The inserts above are not checked one by one; an error among them is picked up here,
            // before the server starts.
            if (!org.error().isEmpty()) {
                *failure_ = "seeding failed: " + org.error().toStdString();
                return;
            }
        }
        zulvas_test::startListening(*proc_, init.configPath, failure_);
    }
    static void TearDownTestSuite()
    {
        delete proc_;
        delete failure_;
        delete s_;
    }
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no request is sent to a
        // server that never came up.
        ASSERT_TRUE(failure_->empty()) << *failure_;
    }
    static httptest::ApiReply call(const std::string& target, const std::string& body, const QString& token)
    {
        return httptest::apiCall(proc_->port(), "POST", target, body, token);
    }
    static QString text(const QString& sql)
    {
        // Each query opens its own connection, so it sees what the server has committed by then. A
        // NULL result comes back as an empty string.
        TestSql conn(s_->dbPath);
        return conn.exec(sql).toString();
    }

    struct State {
        QString dbPath;
        QString bobToken, carolToken;
    };
    static ServerProcess* proc_;
    static std::string* failure_;
    static State* s_;
};

ServerProcess* SharePolicyServer::proc_ = nullptr;
std::string* SharePolicyServer::failure_ = nullptr;
SharePolicyServer::State* SharePolicyServer::s_ = nullptr;

TEST_F(SharePolicyServer, AShareLivesThroughItsApprovals)
{
    // Set: pending, with its request.
    auto r = call(kSet, R"({"taskId":"T","extractCode":"Zz9k","approverUsername":"carol"})", s_->bobToken);
    // 202 says the share was taken but still waits for a decision. The check is fatal because the
    // ids used in all later steps come from this reply.
    ASSERT_EQ(r.status, 202) << r.raw;
    const QJsonObject set = r.body.value("data").toObject();
    const QString policyId = set.value("policyId").toString();
    const QString first = set.value("approvalRequestId").toString();
    // A key missing from the JSON reads as an empty string, so this also catches a reply without a
    // request id before the id goes into the approval call.
    ASSERT_FALSE(first.isEmpty()) << r.raw;
    // The inner query sorts by id so that the joined text shows the order in which the events were
    // written. COALESCE is needed because joining with NULL gives NULL, which group_concat leaves
    // out; the event without an action key appears as "file.policy.set:-".
    EXPECT_EQ(text(QStringLiteral("SELECT group_concat(event_type || ':' || COALESCE(action_key, '-'), ' ') FROM "
                                  "(SELECT * FROM audit_event WHERE event_type IN ('file.policy.set', "
                                  "'user.operation') ORDER BY id)")),
              QStringLiteral("file.policy.set:- user.operation:share.create"));
    // Setting the same share again while its first request is undecided is a conflict, not a
    // second request.
    r = call(kSet, "{\"taskId\":\"T\",\"policyId\":\"" + policyId.toStdString() + "\"}", s_->bobToken);
    EXPECT_EQ(r.status, 409) << r.raw;
    EXPECT_EQ(r.body.value("err").toString(), QStringLiteral("approval_exists"));

    // The auditor's approval: approved, one reference per file.
    r = call(kApprove, "{\"requestId\":\"" + first.toStdString() + "\"}", s_->carolToken);
    ASSERT_EQ(r.status, 200) << r.raw;
    // row and refs hold SQL text, not results, so the same queries can be run again after each
    // decision. Three columns are joined into one string, with "-" for no pending request.
    const QString row = QStringLiteral("SELECT approval_status || '/' || permission_mode || '/' || "
                                       "COALESCE(pending_approval_request_id, '-') FROM file_outbound_policy "
                                       "WHERE policy_id='%1'")
                            .arg(policyId);
    const QString refs = QStringLiteral("SELECT group_concat(reference_key || '=' || active, ' ') FROM (SELECT * "
                                        "FROM content_reference WHERE reference_type='share' ORDER BY reference_key)");
    EXPECT_EQ(text(row), QStringLiteral("approved/download/-"));
    EXPECT_EQ(text(refs), QStringLiteral("%1:F000001=1 %1:F000002=1").arg(policyId));

    // A change waits beside the share in force; its refusal leaves the share as it was.
    r = call(kUpdate,
             "{\"policyId\":\"" + policyId.toStdString() +
                 R"(","permissionMode":"disabled","approverUsername":"carol"})",
             s_->bobToken);
    ASSERT_EQ(r.status, 202) << r.raw;
    EXPECT_EQ(r.body.value("data").toObject().value("replacesActivePolicy"), QJsonValue(true));
    const QString change = r.body.value("data").toObject().value("approvalRequestId").toString();
    // The requested mode is "disabled", yet the stored mode still reads "download"; only the
    // pending request id has changed.
    EXPECT_EQ(text(row), QStringLiteral("approved/download/") + change);
    r = call(kReject, "{\"requestId\":\"" + change.toStdString() + "\"}", s_->carolToken);
    ASSERT_EQ(r.status, 200) << r.raw;
    // The rejection clears the pending id and drops the requested mode, so the row reads as it did
    // right after the approval.
    EXPECT_EQ(text(row), QStringLiteral("approved/download/-"));
    EXPECT_EQ(text(refs), QStringLiteral("%1:F000001=1 %1:F000002=1").arg(policyId));

    // The search finds it by a task file's name, in any case, with its plain code for its creator.
    r = call(kSearch, R"({"kw":"quarterly-REPORT"})", s_->bobToken);
    ASSERT_EQ(r.status, 200) << r.raw;
    const QJsonArray rows = r.body.value("data").toObject().value("rows").toArray();
    // The keyword differs in case from "Quarterly-Report.pdf" and lacks its ending, so the match
    // is partial and ignores case. The share covers two files but must come back as one row.
    ASSERT_EQ(rows.size(), 1) << r.raw;
    EXPECT_EQ(rows.at(0).toObject().value("policyId").toString(), policyId);
    EXPECT_EQ(rows.at(0).toObject().value("extractCode").toString(), QStringLiteral("Zz9k"));
    // A page size of zero is refused as a bad request, not replaced by a default or answered with
    // an empty page.
    r = call(kSearch, R"({"kw":"quarterly","pageRow":0})", s_->bobToken);
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_EQ(r.body.value("err").toString(), QStringLiteral("bad_page"));
}

}  // namespace

}  // namespace share_policy_server_test
