// Shares of a task served by the real zulvas-drogon: the signed-in and anonymous extract open, the anonymous code
// verification, the anonymous JSON download check and the byte route streaming the file under the grant it gave,
// and revocation by someone who may not and by an administrator; the byte route once more behind the nginx front.
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "library/vyrn_extract_code.h"
#include "library/vyrn_file_policy.h"
#include "storage/vyrn_content_ledger.h"
#include "support/nginx_process.h"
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
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>
#include <string>

namespace share_routes_server_test {

namespace
{

using zulvas_test::OrgSeeder;
using zulvas_test::ServerProcess;
using zulvas_test::TestSql;

const std::string kOpen = "/api/v2/extract-links/extract-access/extract-open";
using server_api::kOpenPublic;
const std::string kVerify = "/api/v2/extract-links/extract-access/extract-verify-code";
using server_api::kVerifyPublic;
using server_api::kDownloadPublic;
using server_api::kRevoke;

// One server and one database serve all the tests here. SetUpTestSuite fills State, seed() writes
// the users, the task and four shares, and only then does the server start listening. Usage, wrong
// codes and revocation stay in the database between tests, so each test spends its own share:
// FOPCODE1, FOPUSER, FOPLOCK or FOPFRONT.
class ShareServer : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        httptest::ensureQtApp();
        proc_ = new ServerProcess;
        failure_ = new std::string;
        s_ = new State;
        const zulvas_test::InitializedConfig init = zulvas_test::initializeMinimalConfig(*proc_);
        // Setup failures end up in failure_, and SetUp turns them into a failure of each test. The
        // three objects above are created first so that this early return leaves nothing null for
        // SetUp or TearDownTestSuite.
        if (!init.failure.empty()) {
            *failure_ = init.failure;
            return;
        }
        // seed() calls library code in the test process itself, so this configuration must carry
        // the same node, data root, database and pepper as the server's. With other values, the
        // seeded paths or sessions would not match what the server looks for.
        s_->config.nodeId = init.nodeId;
        s_->config.dataRoot = proc_->dataRoot();
        s_->config.dbPath = init.dbPath;
        s_->config.auth.sessionPepper = init.sessionPepper;
        s_->corpId = init.corpId;
        // seed() has already put its reason into failure_ when it returns false, so nothing is
        // added here and the server is not started.
        if (!seed())
            return;
        zulvas_test::startListening(*proc_, init.configPath, failure_);
    }
    // A finished task of the administrator with two files, the first stored plain ("hello") with its clean scan;
    // share FOPCODE1 of the first file with code "Ab12", a limit of 2, valid for an hour.
    static bool seed()
    {
        TestSql conn(s_->config.dbPath);
        OrgSeeder org(conn.db(), s_->config.auth.sessionPepper);
        const QString corp = s_->corpId;
        s_->tenant = org.tenant(corp);
        // The extra argument sets this user apart from bob and carol. The administrator also
        // creates the task and the shares, and is the one whose revocation succeeds.
        s_->admin = org.user(s_->tenant, corp, QStringLiteral("admin"), QStringLiteral("admin"));
        s_->bob = org.user(s_->tenant, corp, QStringLiteral("bob"));
        s_->adminToken = org.tenantSession(s_->admin, s_->tenant, corp);
        s_->bobToken = org.tenantSession(s_->bob, s_->tenant, corp);
        s_->carol = org.user(s_->tenant, corp, QStringLiteral("carol"));
        s_->carolToken = org.tenantSession(s_->carol, s_->tenant, corp);
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const QString node = s_->config.nodeId;
        const qint64 taskPk =
            org.exec(QStringLiteral("INSERT INTO task(task_id, corp_id, tenant_id, local_node, src_node, "
                                    "creator_user_id, status, approval_status, created_at, updated_at) "
                                    "VALUES('T', ?, ?, ?, ?, ?, 'F', 'approved', ?, ?)"),
                     {corp, s_->tenant, node, node, s_->admin, now, now})
                .toLongLong();
        // The key of this row is kept because the content registration and the scan record below
        // both refer to it.
        const qint64 filePk = org.exec(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, "
                                                      "sha256_server, chunk_size, chunk_cnt, chunk_bitmap, stage, "
                                                      "status, created_at, updated_at) VALUES(?, 'F000001', "
                                                      "'one.txt', 5, 'h1', 1048576, 1, x'01', 'F', 'F', ?, ?)"),
                                       {taskPk, now, now})
                                  .toLongLong();
        // The second file has a row but no bytes, content registration or scan record. It shows
        // that a signed-in open lists the whole task, while an anonymous grant for F000001 does
        // not reach it.
        org.exec(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, sha256_server, chunk_size, "
                                "chunk_cnt, chunk_bitmap, stage, status, created_at, updated_at) VALUES(?, 'F000002', "
                                "'two.txt', 3, 'h2', 1048576, 1, x'01', 'F', 'F', ?, ?)"),
                 {taskPk, now, now});
        // The path comes from the same function the application code provides, not from a copy of
        // its layout, so the bytes land where the server will look for them.
        const QString path =
            taskFinalPath(s_->config, node, tenantKey(s_->tenant), QStringLiteral("T"), QStringLiteral("F000001"));
        // Opening a QFile for writing does not create missing directories, so they are made first.
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        // The write is tried only if the open succeeded. Its length must be 5, the size given in
        // the task_file row.
        if (!f.open(QIODevice::WriteOnly) || f.write("hello") != 5) {
            *failure_ = "could not write the task file";
            return false;
        }
        // Closing flushes the buffered bytes, so the file is complete on disk before its content
        // is registered.
        f.close();
        QString err;
        // This needs both the row and the stored bytes, which is why it comes after them and
        // before the shares.
        if (!VyrnContentLedgerService(s_->config, conn.db()).registerTaskFileContent(taskPk, filePk, &err)) {
            *failure_ = "content registration failed: " + err.toStdString();
            return false;
        }
        // The record is tied to the file by its key as text, and repeats the size 5 and the hash
        // "h1" of the task_file row, so it describes the same content.
        org.exec(QStringLiteral(
                     "INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, task_pk, file_pk, "
                     "file_size, sha256, status, engine_version, signature_version, signature_db_updated_at, "
                     "scan_started_at, scan_finished_at, updated_at) VALUES(?, ?, 'task_file', ?, ?, ?, 5, 'h1', "
                     "'clean', 'e1', 's1', 1, 1, 1, 1)"),
                 {corp, s_->tenant, QString::number(filePk), taskPk, filePk});
        const VyrnFilePolicyService policies(s_->config, conn.db());
        // Of the four shares only this one also stores the sealed display form of the code. The
        // first test relies on it when the administrator's open shows "Ab12" again.
        org.exec(
            QStringLiteral("INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, file_id, "
                           "permission_mode, extract_code_hash, extract_code_display, extract_count_limit, "
                           "valid_until, created_by, created_at, updated_at, approval_status) "
                           "VALUES(?, ?, 'FOPCODE1', 'T', 'F000001', 'download', ?, ?, 2, ?, ?, ?, ?, 'approved')"),
            {corp, s_->tenant, policies.extractCodeHash(QStringLiteral("Ab12")),
             sealExtractCodeDisplay(policies, s_->tenant, QStringLiteral("FOPCODE1"), QStringLiteral("Ab12")),
             now + 3600, s_->admin, now, now});
        // FOPFRONT: the same share of the same file for the test through the front proxy.
        org.exec(QStringLiteral("INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, file_id, "
                                "permission_mode, extract_code_hash, extract_count_limit, valid_until, created_by, "
                                "created_at, updated_at, approval_status) "
                                "VALUES(?, ?, 'FOPFRONT', 'T', 'F000001', 'download', ?, 2, ?, ?, ?, ?, 'approved')"),
                 {corp, s_->tenant, policies.extractCodeHash(QStringLiteral("Ab12")), now + 3600, s_->admin, now, now});
        // FOPUSER and FOPLOCK: shares of the same file for the guessing tests, each counted on its own.
        for (const char* id : {"FOPUSER", "FOPLOCK"})
            org.exec(QStringLiteral("INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, file_id, "
                                    "permission_mode, extract_code_hash, extract_count_limit, valid_until, "
                                    "created_by, created_at, updated_at, approval_status) "
                                    "VALUES(?, ?, ?, 'T', 'F000001', 'download', ?, 0, ?, ?, ?, ?, 'approved')"),
                     {corp, s_->tenant, QString::fromLatin1(id), policies.extractCodeHash(QStringLiteral("Ab12")),
                      now + 3600, s_->admin, now, now});
        // None of the inserts is checked on its own; an error from any of them is reported here
        // and stops the setup.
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
    void SetUp() override
    {
        // Being fatal, this keeps the test body from running against a server that was not seeded
        // or did not start.
        ASSERT_TRUE(failure_->empty()) << *failure_;
    }
    // Leaving out the token makes the call as an anonymous link holder, which is how the public
    // routes are used below.
    static httptest::ApiReply call(const std::string& target, const std::string& body, const QString& token = {})
    {
        return httptest::apiCall(proc_->port(), "POST", target, body, token);
    }
    // A call as a client at `address` makes it through a front proxy on this host, with the answer's headers.
    static httptest::Response send(const std::string& target, const std::string& body, const QString& token,
                                   const std::string& address)
    {
        // The request is written by hand because the guessing tests must choose the X-Real-IP
        // value and read the Retry-After header of the answer.
        std::string request = "POST " + target + " HTTP/1.1\r\nHost: t\r\nX-Real-IP: " + address + "\r\n";
        if (!token.isEmpty())
            request += "Authorization: Bearer " + token.toStdString() + "\r\n";
        // Content-Length is the byte count of the body and must match it exactly, as the body
        // follows directly after the blank line.
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        // If no answer arrives, the caller gets a default Response, so it can check the status
        // without first testing an optional.
        return httptest::roundTrip(proc_->port(), request).value_or(httptest::Response());
    }
    static QJsonObject bodyOf(const httptest::Response& r)
    {
        return QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object();
    }
    static QVariant scalar(const QString& sql)
    {
        // A NULL column stays a null QVariant here, which the test uses to tell that a share has
        // not been revoked.
        TestSql conn(s_->config.dbPath);
        return conn.exec(sql);
    }
    static QStringList files(const httptest::ApiReply& r)
    {
        // The ids keep the order of the reply. A reply without a file list gives an empty list,
        // just like one with an empty array.
        QStringList ids;
        for (const QJsonValue& f : r.body.value("data").toObject().value("files").toArray())
            ids << f.toObject().value("fileId").toString();
        return ids;
    }

    struct State {
        VyrnConfig config;
        QString corpId;
        qint64 tenant = 0, admin = 0, bob = 0, carol = 0;
        QString adminToken, bobToken, carolToken;
    };
    static ServerProcess* proc_;
    static std::string* failure_;
    static State* s_;
};

ServerProcess* ShareServer::proc_ = nullptr;
std::string* ShareServer::failure_ = nullptr;
ShareServer::State* ShareServer::s_ = nullptr;

TEST_F(ShareServer, ALinkHolderOpensVerifiesAndDownloadsUntilTheShareIsRevoked)
{
    const std::string share = R"({"policyId":"FOPCODE1"})";
    auto r = call(kOpen, share, s_->adminToken);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body.value("data").toObject().value("extractCode").toString(), QStringLiteral("Ab12"));
    // The share names F000001 alone, yet the signed-in open lists both files of the task. The open
    // under a grant further down lists just the shared one.
    EXPECT_EQ(files(r), (QStringList{QStringLiteral("F000001"), QStringLiteral("F000002")}));
    r = call(kOpen, share, s_->bobToken);
    ASSERT_EQ(r.status, 200) << r.raw;
    // bob belongs to the same tenant and may open the share, but he did not create it and is not
    // an administrator, so the code is left out.
    EXPECT_FALSE(r.body.value("data").toObject().contains("extractCode"));

    // Before the code, the link holder learns only that a code is asked for and until when the share lasts.
    r = call(kOpenPublic, share);
    ASSERT_EQ(r.status, 200) << r.raw;
    // QJsonObject returns its keys sorted, so the whole set can be compared. Any further field in
    // the anonymous answer, such as a file name, would fail the test.
    EXPECT_EQ(r.body.value("data").toObject().keys(),
              (QStringList{"approvalStatus", "extractCodeRequired", "granted", "policyId", "revoked", "validFrom",
                           "validUntil"}))
        << r.raw;
    EXPECT_TRUE(files(r).isEmpty());

    // The code differs from "Ab12" only in the case of its first letter, so this shows that codes
    // are compared case-sensitively.
    r = call(kVerifyPublic, R"({"policyId":"FOPCODE1","code":"ab12"})");
    EXPECT_EQ(r.status, 403) << r.raw;
    r = call(kVerifyPublic, R"({"policyId":"FOPCODE1","code":"Ab12"})");
    ASSERT_EQ(r.status, 200) << r.raw;
    const QString grant = r.body.value("data").toObject().value("grantId").toString();
    // An empty grant would make the later requests under it meaningless, so the test stops here.
    ASSERT_FALSE(grant.isEmpty());

    // Under the grant the share shows its file, with the name, size and hash, never the code.
    r = call(kOpenPublic, R"({"policyId":"FOPCODE1","grantId":")" + grant.toStdString() + "\"}");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_FALSE(r.body.value("data").toObject().contains("extractCode"));
    EXPECT_TRUE(r.body.value("data").toObject().value("granted").toBool()) << r.raw;
    EXPECT_EQ(files(r), QStringList{QStringLiteral("F000001")});
    const QJsonObject file = r.body.value("data").toObject().value("files").toArray().at(0).toObject();
    // Three fields are joined so that one comparison covers them all, and the failure message
    // shows them together.
    EXPECT_EQ(file.value("sha256").toString() + "/" + file.value("name").toString() + "/" +
                  QString::number(file.value("size").toInteger()),
              QStringLiteral("h1/one.txt/5"));

    r = call(kDownloadPublic, R"({"policyId":"FOPCODE1","fileId":"F000001","grantId":")" + grant.toStdString() + "\"}");
    ASSERT_EQ(r.status, 200) << r.raw;
    const QString url = r.body.value("data").toObject().value("downloadUrl").toString();
    // The link carries a single-use ticket for this file, not the grant.
    const QString prefix = QStringLiteral("/public/extract/task/FOPCODE1/F000001?ticket=");
    EXPECT_TRUE(url.startsWith(prefix)) << url.toStdString();
    // The ticket is 43 characters long and nothing comes after it, so no further parameter is
    // hidden at the end of the link.
    EXPECT_EQ(url.size(), prefix.size() + 43) << url.toStdString();
    EXPECT_FALSE(url.contains(grant));
    // Handing out a link is not yet a download. The usage row appears only once the byte route has
    // served the file.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM file_extract_download_usage")).toLongLong(), 0);

    // Another file's link with this ticket, or another site's navigation: refused, the ticket left unused.
    const std::string ticket = url.mid(prefix.size()).toStdString();
    // Policy and ticket are right and only the file in the path is wrong, so the refusal shows
    // that a ticket is bound to its file. The Accept header asks for a JSON error whose code can
    // be searched for.
    auto refused = httptest::roundTrip(proc_->port(), "GET /public/extract/task/FOPCODE1/F000002?ticket=" + ticket +
                                                          " HTTP/1.1\r\nHost: t\r\nAccept: application/json\r\n\r\n");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 403);
    EXPECT_NE(refused->body.find("download_ticket_invalid"), std::string::npos) << refused->body;
    // This is the correct link, so the Sec-Fetch-Site header alone causes the refusal. Even
    // "same-site", which browsers send for another origin of the same site, is turned down.
    refused = httptest::roundTrip(proc_->port(), "GET " + url.toStdString() +
                                                     " HTTP/1.1\r\nHost: t\r\nSec-Fetch-Site: same-site\r\n"
                                                     "Accept: application/json\r\n\r\n");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 403);
    EXPECT_NE(refused->body.find("download_ticket_cross_site"), std::string::npos) << refused->body;

    // The ticket works only once, so this success also proves that the two refusals above did not
    // use it up. A request without any Sec-Fetch-Site header is accepted.
    auto bytes = httptest::roundTrip(proc_->port(), "GET " + url.toStdString() + " HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->status, 200);
    EXPECT_EQ(bytes->body, "hello");
    EXPECT_EQ(scalar(QStringLiteral("SELECT used_count FROM file_extract_download_usage WHERE policy_id='FOPCODE1' "
                                    "AND file_id='F000001'"))
                  .toLongLong(),
              1);
    // Once only: the link's second use downloads nothing and counts nothing.
    refused = httptest::roundTrip(proc_->port(), "GET " + url.toStdString() +
                                                     " HTTP/1.1\r\nHost: t\r\nAccept: application/json\r\n\r\n");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 403);
    // One of the two allowed downloads is still left at this point, so the refusal comes from the
    // spent ticket and not from the share's limit.
    EXPECT_NE(refused->body.find("download_ticket_used"), std::string::npos) << refused->body;
    EXPECT_EQ(scalar(QStringLiteral("SELECT used_count FROM file_extract_download_usage WHERE policy_id='FOPCODE1' "
                                    "AND file_id='F000001'"))
                  .toLongLong(),
              1);

    // A refusal must also leave no trace, so the test looks for a revoked_at that is still NULL
    // after bob's attempt.
    r = call(kRevoke, share, s_->bobToken);
    EXPECT_EQ(r.status, 403) << r.raw;
    EXPECT_TRUE(
        scalar(QStringLiteral("SELECT revoked_at FROM file_outbound_policy WHERE policy_id='FOPCODE1'")).isNull());
    r = call(kRevoke, share, s_->adminToken);
    ASSERT_EQ(r.status, 200) << r.raw;
    // The same anonymous request was answered with 200 before the revocation, so the share's new
    // state is the only difference.
    r = call(kOpenPublic, share);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body.value("err").toString(), QStringLiteral("policy_revoked"));
    bytes = httptest::roundTrip(proc_->port(), "GET " + url.toStdString() + " HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->status, 403);
}

// A refusal for guessing tells the client when to come back, in the header and in the body, under its code.
void expectRetryLater(const httptest::Response& r, int atMostSeconds, const char* code = "rate_limited")
{
    EXPECT_EQ(r.status, 429) << r.body;
    // atoi gives 0 for a missing or non-numeric header, so the lower bound of 1 below catches
    // those cases too.
    const int seconds = std::atoi(r.header("Retry-After").c_str());
    EXPECT_GE(seconds, 1) << r.body;
    // The caller passes the length of the counting window: 60 seconds for the limit per minute,
    // 3600 for the one per hour.
    EXPECT_LE(seconds, atMostSeconds) << r.body;
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object();
    EXPECT_EQ(body.value("err").toString(), QString::fromLatin1(code)) << r.body;
    // The header holds whole seconds and the body milliseconds, and the header must be the body's
    // value rounded up at most. With "Retry-After: 60" the body must say more than 59000.
    EXPECT_GT(body.value("retryAfterMs").toInteger(), (seconds - 1) * 1000) << r.body;
}

TEST_F(ShareServer, ASignedInCallerGuessingACodeIsToldToWait)
{
    const std::string wrong = R"({"policyId":"FOPUSER","code":"000000"})";
    // The first five wrong codes are answered as plain wrong codes with 403, not yet as guessing.
    for (int i = 0; i < 5; ++i) {
        const auto r = send(kVerify, wrong, s_->bobToken, "10.1.0.1");
        EXPECT_EQ(r.status, 403) << i << " " << r.body;
    }
    // Counted per minute: should the minute turn among these requests, the limit is met within the next five.
    httptest::Response r;
    // Normally the first request of this loop is already refused with 429 and ends it. At most
    // five are sent, so FOPUSER collects no more than ten wrong codes and stays below the twenty
    // that would close it.
    int tries = 0;
    do {
        r = send(kVerify, wrong, s_->bobToken, "10.1.0.1");
    } while (r.status == 403 && ++tries < 5);
    expectRetryLater(r, 60);
    // Another address does not give the same user a new budget; another user has one of its own.
    expectRetryLater(send(kVerify, R"({"policyId":"FOPUSER","code":"Ab12"})", s_->bobToken, "10.1.0.2"), 60);
    // carol uses the address from which bob has just guessed, and her correct code is accepted, so
    // the budget belongs to the user and not to the address.
    EXPECT_EQ(send(kVerify, R"({"policyId":"FOPUSER","code":"Ab12"})", s_->carolToken, "10.1.0.1").status, 200);
}

TEST_F(ShareServer, TwentyWrongCodesCloseTheShareToEveryCaller)
{
    // Wrong codes from ever new addresses, each well inside its own budget, until the share closes. Counted per
    // hour: should the hour turn among them, it closes within the next twenty.
    int wrong = 0;
    httptest::Response r;
    for (; wrong < 41; ++wrong) {
        r = send(kVerifyPublic, R"({"policyId":"FOPLOCK","code":"000000"})", {},
                 "10.2.0." + std::to_string(wrong + 1));
        if (r.status != 403)
            break;
    }
    // The break skips the increment, so wrong counts just the attempts answered with 403. If the
    // twenty-first request is the first one refused as locked, it is 20.
    EXPECT_GE(wrong, 20);
    // r is the answer that ended the loop. Had the share never closed, it would still be a 403 and
    // fail here.
    expectRetryLater(r, 3600, "extract_code_locked");
    // The right code is refused too, anonymously and signed in, by a caller that never guessed.
    expectRetryLater(send(kVerifyPublic, R"({"policyId":"FOPLOCK","code":"Ab12"})", {}, "10.2.1.1"), 3600,
                     "extract_code_locked");
    // The signed-in route refuses the share's own creator too, so the lock belongs to the share
    // and not to a caller or a route.
    expectRetryLater(send(kVerify, R"({"policyId":"FOPLOCK","code":"Ab12"})", s_->adminToken, "10.2.1.2"), 3600,
                     "extract_code_locked");
    // The correct codes sent after the lock must not have produced a grant, even though they were
    // right.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM file_extract_grant WHERE policy_id='FOPLOCK'")).toLongLong(),
              0);
    // Several requests met the closed share, but its closing is recorded once. The policy id is
    // read out of the event's JSON details.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='file.extract.code.locked' "
                                    "AND json_extract(details_json, '$.policyId')='FOPLOCK'"))
                  .toLongLong(),
              1);
    // Only this share: another one still takes its code.
    EXPECT_EQ(send(kVerify, R"({"policyId":"FOPUSER","code":"Ab12"})", s_->adminToken, "10.2.1.2").status, 200);
}

// The byte route behind the real front proxy: nginx passes the link through, streams the file back and hands the
// server the client's address itself, so a forged address header never becomes the counted one.
TEST_F(ShareServer, TheByteRouteWorksBehindTheNginxFront)
{
    // The skip leaves the test body at once, so a machine without nginx reports the test as
    // skipped and not as failed.
    if (zulvas_test::nginxBinary().isEmpty())
        GTEST_SKIP() << "nginx is not installed";
    zulvas_test::NginxProcess nginx;
    ASSERT_TRUE(nginx.isValid());
    zulvas_test::FrontProxySite site;
    // nginx listens on its own port and forwards to the server already running for the suite, with
    // the same data root.
    site.listenPort = nginx.port();
    site.serverPort = proc_->port();
    site.dataRoot = proc_->dataRoot();
    QString err;
    ASSERT_TRUE(nginx.start(zulvas_test::zulvasFrontProxySite(site), &err)) << err.toStdString();

    // The request goes to the nginx port, so the code check passes through the proxy as well. The
    // error log is added to the message because a failure may lie in the proxy and not in the
    // server.
    auto r = httptest::apiCall(nginx.port(), "POST", kVerifyPublic, R"({"policyId":"FOPFRONT","code":"Ab12"})");
    ASSERT_EQ(r.status, 200) << r.raw << nginx.errorLog().toStdString();
    const std::string grant = r.body.value("data").toObject().value("grantId").toString().toStdString();
    ASSERT_FALSE(grant.empty());
    // Here the grant itself is put into the link, unlike the ticket in the first test. The
    // X-Real-IP header plays a client that tries to choose its own address.
    const auto get = [&](const std::string& grantId) {
        return httptest::roundTrip(nginx.port(), "GET /public/extract/task/FOPFRONT/F000001?grantId=" + grantId +
                                                     " HTTP/1.1\r\nHost: t\r\nX-Real-IP: 203.0.113.9\r\n"
                                                     "Connection: close\r\n\r\n");
    };

    // A grant id that was never issued must be refused before anything is counted, which the empty
    // usage table then confirms.
    auto bytes = get("FEG1700000000000made");
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->status, 403);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM file_extract_download_usage WHERE policy_id='FOPFRONT'"))
                  .toLongLong(),
              0)
        << "a refused download was counted";

    bytes = get(grant);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->status, 200) << nginx.errorLog().toStdString();
    // The body shows that the bytes themselves arrive through nginx, not just the status.
    EXPECT_EQ(bytes->body, "hello");
    EXPECT_EQ(scalar(QStringLiteral("SELECT used_count FROM file_extract_download_usage WHERE policy_id='FOPFRONT' "
                                    "AND file_id='F000001'"))
                  .toLongLong(),
              1);
    EXPECT_EQ(
        scalar(QStringLiteral("SELECT group_concat(subject_key) FROM rate_limit_runtime "
                              "WHERE policy_id='public_extract:bytes' AND subject_key LIKE 'extract:FOPFRONT|%'"))
            .toString(),
        QStringLiteral("extract:FOPFRONT|ip:127.0.0.1|session:%1|event:bytes").arg(QString::fromStdString(grant)));
    nginx.stop();
}

}  // namespace

}  // namespace share_routes_server_test
