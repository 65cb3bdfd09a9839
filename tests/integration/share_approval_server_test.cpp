// A task share decided end to end through the real zulvas-drogon: the owner sets it, the auditor approves or
// rejects it (or the owner cancels it) through the approval routes, and the decision shows in the share's row, its
// content references, the request's own records and what a link holder gets from the public share routes. An
// approval whose decision cannot be applied leaves nothing of itself behind and can be repeated once the cause is gone.
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "storage/vyrn_content_ledger.h"
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_sql.h"

#include "unit/http/http_test_client.h"
#include "integration/server_api.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

#include <string>

namespace share_approval_server_test {

namespace
{

using zulvas_test::OrgSeeder;
using zulvas_test::ServerProcess;
using zulvas_test::TestSql;

using server_api::kSet;
using server_api::kApprove;
using server_api::kReject;
// Kept as a std::string like the shared route constants, because the table of refused cases stores
// pointers to its routes.
const std::string kCancel = "/api/v2/approvals/approval-requests/cancel";
using server_api::kOpenPublic;
using server_api::kVerifyPublic;
using server_api::kDownloadPublic;

// The tests share one server process and one seeded database. Each test sets a share over HTTP,
// decides it over HTTP, and then reads the rows straight from the database to see what the server
// stored. Nothing is reset between tests, so the checks go by the policy and request id of the
// share just made. Task "T" serves the approval and refusal tests, while "U" belongs to the test
// that renames its file row, so that change cannot disturb the others.
class ShareApprovalServer : public ::testing::Test
{
  protected:
    // Runs once for the suite, in a fixed order: write the configuration, seed the database and
    // files, then start listening. A problem is stored in failure_ instead of being asserted, and
    // SetUp reports it.
    static void SetUpTestSuite()
    {
        httptest::ensureQtApp();
        proc_ = new ServerProcess;
        failure_ = new std::string;
        s_ = new State;
        const zulvas_test::InitializedConfig init = zulvas_test::initializeMinimalConfig(*proc_);
        if (!init.failure.empty()) {
            *failure_ = init.failure;
            return;
        }
        // This copy of the configuration has to agree with the one the server process reads. The
        // node id and data root decide where the seeded files are written, and the pepper goes to
        // the seeder that makes the session tokens later presented to that server.
        s_->config.nodeId = init.nodeId;
        s_->config.dataRoot = proc_->dataRoot();
        s_->config.dbPath = init.dbPath;
        s_->config.auth.sessionPepper = init.sessionPepper;
        s_->corpId = init.corpId;
        // seed() has already filled failure_ on each path that returns false, so nothing is added
        // here and the server is not started.
        if (!seed())
            return;
        zulvas_test::startListening(*proc_, init.configPath, failure_);
    }
    // bob's finished tasks "T" (file F000001) and "U" (file F000009), each file stored plain ("hello"), registered
    // and scanned clean; carol audits.
    static bool seed()
    {
        TestSql conn(s_->config.dbPath);
        OrgSeeder org(conn.db(), s_->config.auth.sessionPepper);
        const QString corp = s_->corpId;
        const qint64 tenant = org.tenant(corp);
        const qint64 bob = org.user(tenant, corp, QStringLiteral("bob"));
        const qint64 carol = org.user(tenant, corp, QStringLiteral("carol"));
        // The auditor role is given to carol alone; bob's approval attempt in the first test is
        // refused while hers succeeds.
        org.assign(carol, org.builtinRole(QStringLiteral("auditor")));
        s_->bob = bob;
        s_->carol = carol;
        // Sessions are created directly in the database, so the tests need no login request and no
        // passwords for these users.
        s_->bobToken = org.tenantSession(bob, tenant, corp);
        s_->carolToken = org.tenantSession(carol, tenant, corp);
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const QString node = s_->config.nodeId;
        // The first pair is spelled out so that the element type of the list can be deduced; the
        // second pair's braces are then converted to it.
        for (const auto& [taskId, fileId] : {std::pair{QStringLiteral("T"), QStringLiteral("F000001")},
                                             {QStringLiteral("U"), QStringLiteral("F000009")}}) {
            // The value returned by the insert is kept as the task's key, and the file row and the
            // scan record below both refer to it.
            const qint64 taskPk =
                org.exec(QStringLiteral("INSERT INTO task(task_id, corp_id, tenant_id, local_node, src_node, "
                                        "creator_user_id, status, approval_status, created_at, updated_at) "
                                        "VALUES(?, ?, ?, ?, ?, ?, 'F', 'approved', ?, ?)"),
                         {taskId, corp, tenant, node, node, bob, now, now})
                    .toLongLong();
            // The numbers describe the file written next: "hello" is 5 bytes, which fits in one
            // chunk of 1048576, so the count is 1 and the bitmap has one bit set. Size 5 and hash
            // 'h1' appear again in the scan record and must be changed together.
            const qint64 filePk =
                org.exec(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, sha256_server, "
                                        "chunk_size, chunk_cnt, chunk_bitmap, stage, status, created_at, updated_at) "
                                        "VALUES(?, ?, 'one.txt', 5, 'h1', 1048576, 1, x'01', 'F', 'F', ?, ?)"),
                         {taskPk, fileId, now, now})
                    .toLongLong();
            // taskFinalPath builds the place from the configuration, the tenant and both ids, and
            // the download in the first test reads back what is written there. QFile does not
            // create parent directories, hence the mkpath.
            const QString path = taskFinalPath(s_->config, node, tenantKey(tenant), taskId, fileId);
            QDir().mkpath(QFileInfo(path).path());
            QFile f(path);
            if (!f.open(QIODevice::WriteOnly) || f.write("hello") != 5) {
                *failure_ = "could not write the task file";
                return false;
            }
            // Closing flushes QFile's buffer, so the five bytes have reached the file before its
            // content is registered.
            f.close();
            QString err;
            // Registration ties the file row to a content object. An approved share takes its
            // reference on that content, so without this step an approval would have nothing to
            // refer to.
            if (!VyrnContentLedgerService(s_->config, conn.db()).registerTaskFileContent(taskPk, filePk, &err)) {
                *failure_ = "content registration failed: " + err.toStdString();
                return false;
            }
            org.exec(QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, "
                                    "task_pk, file_pk, file_size, sha256, status, engine_version, signature_version, "
                                    "signature_db_updated_at, scan_started_at, scan_finished_at, updated_at) "
                                    "VALUES(?, ?, 'task_file', ?, ?, ?, 5, 'h1', 'clean', 'e1', 's1', 1, 1, 1, 1)"),
                     {corp, tenant, QString::number(filePk), taskPk, filePk});
        }
        // The seeder's statements are not checked one by one; the error it holds is looked at
        // here, after both tasks.
        if (!org.error().isEmpty()) {
            *failure_ = "seeding failed: " + org.error().toStdString();
            return false;
        }
        return true;
    }
    static void TearDownTestSuite()
    {
        delete proc_;
        delete failure_;
        delete s_;
    }
    // A fatal assertion in SetUp makes GoogleTest skip the test body, so after a failed suite
    // setup each test fails with the stored reason instead of calling a server that is not there.
    void SetUp() override
    {
        ASSERT_TRUE(failure_->empty()) << *failure_;
    }
    // Leaving the token out makes the call as a link holder without a session, which is how the
    // tests use the public share routes.
    static httptest::ApiReply call(const std::string& target, const std::string& body, const QString& token = {})
    {
        return httptest::apiCall(proc_->port(), "POST", target, body, token);
    }
    // Each call opens its own connection, separate from the server's, so it sees what the server
    // has committed and not what is still inside a transaction.
    static QVariant scalar(const QString& sql, const QVariantList& values = {})
    {
        TestSql conn(s_->config.dbPath);
        return conn.exec(sql, values);
    }
    static std::string request(const QString& requestId)
    {
        return "{\"requestId\":\"" + requestId.toStdString() + "\"}";
    }
    static std::string share(const QString& policyId)
    {
        return "{\"policyId\":\"" + policyId.toStdString() + "\"}";
    }
    // bob shares a file with the code "Ab12", carol to approve; answers {policy id, request id}.
    static std::pair<QString, QString> setShare(const char* taskId, const char* fileId)
    {
        // The raw string begins with the quote that closes the file id. For "T" and "F000001" the
        // body becomes
        // {"taskId":"T","fileId":"F000001","extractCode":"Ab12","approverUsername":"carol"}.
        const auto r = call(kSet,
                            std::string("{\"taskId\":\"") + taskId + "\",\"fileId\":\"" + fileId +
                                R"(","extractCode":"Ab12","approverUsername":"carol"})",
                            s_->bobToken);
        // 202 means the share was accepted but still waits for its approver. This check does not
        // stop the test; on a refusal the ids come back empty, and the callers assert on the
        // request id before going on.
        EXPECT_EQ(r.status, 202) << r.raw;
        const QJsonObject data = r.body.value("data").toObject();
        return {data.value("policyId").toString(), data.value("approvalRequestId").toString()};
    }
    // "status/approved rejected revoked" of the share's row, the time columns as set (1) or empty (0).
    static QString shareRow(const QString& policyId)
    {
        // In SQLite, IS NOT NULL yields 1 or 0, and the parentheses are needed because || binds
        // tighter. A share with approved_at set and the other two columns null reads
        // "approved/100"; one that has just been set reads "pending/000".
        return scalar(QStringLiteral("SELECT approval_status || '/' || (approved_at IS NOT NULL) || "
                                     "(rejected_at IS NOT NULL) || (revoked_at IS NOT NULL) FROM file_outbound_policy "
                                     "WHERE policy_id=?"),
                      {policyId})
            .toString();
    }
    static qint64 activeReferences(const QString& policyId)
    {
        // The pattern is the policy id followed by a colon and anything after it. The colon keeps
        // an id from matching a longer one that starts the same way: "P1" matches "P1:x" but not
        // "P12:x".
        return scalar(QStringLiteral("SELECT COUNT(*) FROM content_reference WHERE reference_type='share' AND "
                                     "active=1 AND reference_key LIKE ? || ':%'"),
                      {policyId})
            .toLongLong();
    }
    // "status:version" of the request.
    static QString requestRow(const QString& requestId)
    {
        // The version shows whether the workflow moved: a new request reads "pending:1", and a
        // decision takes it to version 2. A refused call must leave both parts as they were.
        return scalar(QStringLiteral("SELECT status || ':' || workflow_version FROM approval_request "
                                     "WHERE request_id=?"),
                      {requestId})
            .toString();
    }
    // What the decision recorded about itself: "journal action by actor v1->v2 | event type | audit type status
    // severity sensitivity category", each part "-" when missing.
    static QString decisionRecords(const QString& requestId)
    {
        // group_concat joins matching rows with commas, so a decision recorded twice would show as
        // two entries and fail the comparison. Over no rows it gives NULL, which becomes an empty
        // string and then "-". A row with a NULL in one of the joined columns is skipped too,
        // because || with NULL is NULL.
        const QString journal =
            scalar(QStringLiteral("SELECT group_concat(action_type || ' by ' || actor_user_id || ' v' || "
                                  "workflow_version_before || '->' || workflow_version_after, ',') FROM "
                                  "approval_dynamic_action WHERE request_id=?"),
                   {requestId})
                .toString();
        // The filter keeps the three deciding event types, so other events stored for the request
        // do not enter the text.
        const QString events = scalar(QStringLiteral("SELECT group_concat(event_type || ' by ' || actor_user_id, ',') "
                                                     "FROM approval_event WHERE request_id=? AND event_type IN "
                                                     "('approve', 'reject', 'cancel')"),
                                      {requestId})
                                   .toString();
        // Audit events are matched through the requestId inside their JSON details, so an event
        // that did not name its request would show as "-" here.
        const QString audit =
            scalar(QStringLiteral("SELECT group_concat(event_type || ' ' || status || ' ' || severity || ' ' || "
                                  "sensitivity_level || ' ' || event_category, ',') FROM audit_event WHERE "
                                  "event_type LIKE 'approval.%' AND json_extract(details_json, '$.requestId')=?"),
                   {requestId})
                .toString();
        const auto part = [](const QString& s) { return s.isEmpty() ? QStringLiteral("-") : s; };
        return part(journal) + QStringLiteral(" | ") + part(events) + QStringLiteral(" | ") + part(audit);
    }

    // Config and corpId are filled by SetUpTestSuite, the user ids and tokens by seed(). The tests
    // only read them afterwards.
    struct State {
        VyrnConfig config;
        QString corpId;
        qint64 bob = 0, carol = 0;
        QString bobToken, carolToken;
    };
    // GoogleTest builds a new fixture object for each test, so what has to outlive a single test
    // is held in statics, created in SetUpTestSuite and deleted in TearDownTestSuite.
    static ServerProcess* proc_;
    static std::string* failure_;
    static State* s_;
};

ServerProcess* ShareApprovalServer::proc_ = nullptr;
std::string* ShareApprovalServer::failure_ = nullptr;
ShareApprovalServer::State* ShareApprovalServer::s_ = nullptr;

TEST_F(ShareApprovalServer, AnApprovedShareOpensToItsLinkHolders)
{
    const auto [policyId, requestId] = setShare("T", "F000001");
    ASSERT_FALSE(requestId.isEmpty());
    EXPECT_EQ(shareRow(policyId), QStringLiteral("pending/000"));
    // A waiting share holds no reference to the content yet; the count goes from 0 to 1 with the
    // approval below.
    EXPECT_EQ(activeReferences(policyId), 0);
    auto r = call(kOpenPublic, share(policyId));
    EXPECT_EQ(r.status, 403) << r.raw;
    EXPECT_EQ(r.body.value("err").toString(), QStringLiteral("extract_pending_approval"));

    // Only the approver decides; the requester's approval changes nothing.
    r = call(kApprove, request(requestId), s_->bobToken);
    EXPECT_EQ(r.status, 403) << r.raw;
    // Version 1 shows that the refused call did not advance the workflow, which the 403 alone
    // would not prove.
    EXPECT_EQ(requestRow(requestId), QStringLiteral("pending:1"));

    r = call(kApprove, request(requestId), s_->carolToken);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body.value("data").toObject().value("status").toString(), QStringLiteral("approved"));
    EXPECT_EQ(requestRow(requestId), QStringLiteral("approved:2"));
    EXPECT_EQ(shareRow(policyId), QStringLiteral("approved/100"));
    EXPECT_EQ(activeReferences(policyId), 1);
    // QString::arg replaces each occurrence of %1, so carol's id is expected both in the journal
    // and in the event. Her one approval took the request from version 1 to 2.
    EXPECT_EQ(decisionRecords(requestId), QStringLiteral("approve by %1 v1->2 | approve by %1 | approval.approve "
                                                         "approved info sensitive system")
                                              .arg(s_->carol));

    // A link holder now opens the share, proves the code, sees the shared file and downloads the stored bytes.
    r = call(kOpenPublic, share(policyId));
    // Opening without a grant succeeds but says that a code is needed. Verifying the code returns
    // a grantId, which the second open and the download request both have to carry.
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_TRUE(r.body.value("data").toObject().value("extractCodeRequired").toBool()) << r.raw;
    r = call(kVerifyPublic, "{\"policyId\":\"" + policyId.toStdString() + R"(","code":"Ab12"})");
    ASSERT_EQ(r.status, 200) << r.raw;
    const QString grant = r.body.value("data").toObject().value("grantId").toString();
    r = call(kOpenPublic, "{\"policyId\":\"" + policyId.toStdString() + R"(","grantId":")" + grant.toStdString() +
                              "\"}");
    ASSERT_EQ(r.status, 200) << r.raw;
    const QJsonArray files = r.body.value("data").toObject().value("files").toArray();
    ASSERT_EQ(files.size(), 1) << r.raw;
    EXPECT_EQ(files.at(0).toObject().value("fileId").toString(), QStringLiteral("F000001"));
    r = call(kDownloadPublic, "{\"policyId\":\"" + policyId.toStdString() + R"(","fileId":"F000001","grantId":")" +
                                  grant.toStdString() + "\"}");
    ASSERT_EQ(r.status, 200) << r.raw;
    const QString url = r.body.value("data").toObject().value("downloadUrl").toString();
    // The returned URL is used as the request target as it stands, with no session token or grant
    // added, so it must be enough by itself to fetch the bytes. The expected body is what seed()
    // wrote to disk.
    const auto bytes = httptest::roundTrip(proc_->port(), "GET " + url.toStdString() + " HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->status, 200);
    EXPECT_EQ(bytes->body, "hello");

    // The decided request takes no second decision.
    r = call(kReject, request(requestId), s_->carolToken);
    // The rejection comes from the rightful approver, so it is turned down for the request's
    // state, with 409, and not for lack of permission.
    EXPECT_EQ(r.status, 409) << r.raw;
    EXPECT_EQ(r.body.value("err").toString(), QStringLiteral("approval_not_pending"));
    EXPECT_EQ(shareRow(policyId), QStringLiteral("approved/100"));
}

// Rejection by the auditor and cancellation by the owner go through the same steps, driven by a
// table. Each case sets a new share on the same file, and the checks follow its new ids.
TEST_F(ShareApprovalServer, ARefusedShareStaysClosed)
{
    struct Case {
        const std::string* route;
        // Chooses both the token that sends the decision and the user id expected in its records,
        // so the two cannot drift apart.
        bool byOwner;
        const char* request;
        const char* row;
        const char* records;  // %1 the decider
        const char* publicErr;
    };
    // The rows differ in more than the name: a rejection fills rejected_at and reads "010", while
    // a cancellation fills none of the three time columns and reads "000", although link holders
    // are told "policy_revoked". Both take the request from version 1 to 2.
    const Case cases[] = {
        {&kReject, false, "rejected:2", "rejected/010",
         "reject by %1 v1->2 | reject by %1 | approval.reject rejected warning sensitive system", "extract_rejected"},
        {&kCancel, true, "canceled:2", "canceled/000",
         "cancel by %1 v1->2 | cancel by %1 | approval.cancel canceled warning sensitive system", "policy_revoked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(*c.route);
        const auto [policyId, requestId] = setShare("T", "F000001");
        ASSERT_FALSE(requestId.isEmpty());
        auto r = call(*c.route, request(requestId), c.byOwner ? s_->bobToken : s_->carolToken);
        ASSERT_EQ(r.status, 200) << r.raw;
        EXPECT_EQ(requestRow(requestId), QString::fromLatin1(c.request));
        EXPECT_EQ(shareRow(policyId), QString::fromLatin1(c.row));
        EXPECT_EQ(activeReferences(policyId), 0);
        EXPECT_EQ(decisionRecords(requestId), QString::fromLatin1(c.records).arg(c.byOwner ? s_->bob : s_->carol));
        r = call(kOpenPublic, share(policyId));
        EXPECT_EQ(r.status, 403) << r.raw;
        EXPECT_EQ(r.body.value("err").toString(), QString::fromLatin1(c.publicErr));
        // The code is the correct one, so the 403 shows that knowing it does not help once the
        // share was refused.
        r = call(kVerifyPublic, "{\"policyId\":\"" + policyId.toStdString() + R"(","code":"Ab12"})");
        EXPECT_EQ(r.status, 403) << r.raw;
        // A late approval finds nothing left to decide.
        r = call(kApprove, request(requestId), s_->carolToken);
        // carol may approve, so the 409 comes from the request no longer being pending. The row is
        // read again to show that the late approval did not reopen the share.
        EXPECT_EQ(r.status, 409) << r.raw;
        EXPECT_EQ(shareRow(policyId), QString::fromLatin1(c.row));
    }
}

// The approval is tried twice on one request: first with the shared file's row renamed, then with
// it restored. In between, each place a decision writes to is checked for traces of the first
// attempt.
TEST_F(ShareApprovalServer, AnApprovalThatCannotBeAppliedLeavesNothingBehind)
{
    const auto [policyId, requestId] = setShare("U", "F000009");
    ASSERT_FALSE(requestId.isEmpty());
    // The shared file left its task while the share waited (its row answers to another id now): no file of the
    // share's scope has content the share could reference. Unbinding the file's content object would not show it:
    // the server's storage inventory binds an unbound task file's content again whenever its pass runs.
    // The server writes too (its background passes): a write of the test's waits its turn instead of failing unseen.
    QString err;
    zulvas_test::execWhileBusy(s_->config.dbPath,
                               QStringLiteral("UPDATE task_file SET file_id='F000009-gone' WHERE file_id='F000009'"),
                               {}, &err);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();

    auto r = call(kApprove, request(requestId), s_->carolToken);
    // A request that is already decided also answers 409, so the error name is what shows that
    // this approval failed on the missing content.
    EXPECT_EQ(r.status, 409) << r.raw;
    EXPECT_EQ(r.body.value("err").toString(), QStringLiteral("file_policy_content_missing"));
    // From here to the reference count, the request, its step, the journal, event and audit
    // entries and the share's row must all still look undecided. A partly stored decision would
    // show in at least one of them and could block the repeat below.
    EXPECT_EQ(requestRow(requestId), QStringLiteral("pending:1"));
    // The joined text also fixes the number of steps: two pending steps would read
    // "pending,pending".
    EXPECT_EQ(scalar(QStringLiteral("SELECT group_concat(status) FROM approval_step WHERE request_id=?"), {requestId})
                  .toString(),
              QStringLiteral("pending"));
    EXPECT_EQ(decisionRecords(requestId), QStringLiteral("- | - | -"));
    EXPECT_EQ(shareRow(policyId), QStringLiteral("pending/000"));
    EXPECT_EQ(activeReferences(policyId), 0);
    r = call(kOpenPublic, share(policyId));
    EXPECT_EQ(r.body.value("err").toString(), QStringLiteral("extract_pending_approval")) << r.raw;

    // With the file back, the same approval goes through.
    zulvas_test::execWhileBusy(s_->config.dbPath,
                               QStringLiteral("UPDATE task_file SET file_id='F000009' WHERE file_id='F000009-gone'"),
                               {}, &err);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    // The same request id is used again, without setting a new share. Ending at "approved:2" shows
    // that the failed attempt used up no version: the request went from 1 straight to 2.
    r = call(kApprove, request(requestId), s_->carolToken);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(requestRow(requestId), QStringLiteral("approved:2"));
    EXPECT_EQ(shareRow(policyId), QStringLiteral("approved/100"));
    EXPECT_EQ(activeReferences(policyId), 1);
    r = call(kOpenPublic, share(policyId));
    EXPECT_EQ(r.status, 200) << r.raw;
}

}  // namespace

}  // namespace share_approval_server_test
