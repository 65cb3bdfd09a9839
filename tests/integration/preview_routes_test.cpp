// The real zulvas-drogon serving previews: the signed-in open, status and resource routes for a task file (its
// creator and a stranger, HEAD and the inline headers), and the public routes of a share with an extract code (the
// connection's address counted whatever the body claims, the HTML refusal page of the public resource route).
#include "auth/vyrn_credential.h"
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
#include <QJsonDocument>
#include <QJsonObject>

#include <string>

namespace preview_routes_test {

namespace
{

using zulvas_test::OrgSeeder;
using zulvas_test::ServerProcess;
using zulvas_test::TestSql;

const std::string kOpen = "/api/v2/file-access/preview/open";
using server_api::kStatus;
using server_api::kResource;
const std::string kPublicOpen = "/api/public/v2/file-access/preview/open";
using server_api::kPublicStatus;
using server_api::kPublicResource;

// Fixture for the whole suite: one server process, one failure text and one State, held in static
// pointers and shared by the tests. Nothing is reset between tests, so a test may add previews but
// must not change the seeded rows that the others rely on.
class PreviewServer : public ::testing::Test
{
  protected:
    // The order matters: the configuration step yields the database path, ids and pepper that
    // seed() needs, and the rows and the file are in place before the server starts listening. A
    // static set-up cannot stop the tests by returning, so each early return leaves its reason in
    // failure_ for SetUp to find.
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
        s_->dbPath = init.dbPath;
        s_->corpId = init.corpId;
        s_->config.nodeId = init.nodeId;
        // This partial configuration serves the path helper and the ledger service inside the test
        // process. Its node id, data root and database path must equal the server's, or the file
        // would be seeded where the server does not look.
        s_->config.dataRoot = proc_->dataRoot();
        s_->config.dbPath = s_->dbPath;
        s_->pepper = init.sessionPepper;
        if (!seed())
            return;
        zulvas_test::startListening(*proc_, init.configPath, failure_);
    }
    // Builds one task file that is ready to preview, and a share policy for it. The order follows
    // the keys: tenant and users, then the task, then its file, then the rows that point at both.
    // Each false return sets failure_ first.
    static bool seed()
    {
        TestSql conn(s_->dbPath);
        OrgSeeder org(conn.db(), s_->pepper);
        const QString corp = s_->corpId;
        s_->tenant = org.tenant(corp);
        s_->alice = org.user(s_->tenant, corp, QStringLiteral("alice"));
        s_->bob = org.user(s_->tenant, corp, QStringLiteral("bob"));
        s_->carol = org.user(s_->tenant, corp, QStringLiteral("carol"));
        s_->aliceToken = org.tenantSession(s_->alice, s_->tenant, corp);
        // Carol belongs to the same tenant as alice but has no part in the task, so her refusals
        // come from the file's own access rule and not from a tenant boundary.
        s_->carolToken = org.tenantSession(s_->carol, s_->tenant, corp);
        s_->platformToken = org.platformSession(org.platformAccount(QStringLiteral("root")));
        // 68537 bytes, 3001 more than 64 KiB, so the body cannot pass in a single 64 KiB block.
        // The loop marks every 97th byte with a cycling letter: offset 0 gets 'a', 97 gets 'b',
        // and 2522 gets 'a' again. As 65536 is not a multiple of 2522, a block sent twice or out
        // of place changes the comparison.
        s_->content = QByteArray(65537 + 3000, 't');
        for (int i = 0; i < s_->content.size(); i += 97)
            s_->content[i] = char('a' + (i / 97) % 26);
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const qint64 taskPk =
            org.exec(QStringLiteral("INSERT INTO task(task_id, corp_id, tenant_id, local_node, src_node, dst_node, "
                                    "creator_user_id, src_user, dst_user, status, approval_status, "
                                    "incomplete_upload_days, pending_approval_file_days, completed_file_days, "
                                    "created_at, updated_at) VALUES('T-PV', ?, ?, ?, ?, ?, ?, 'alice', 'bob', 'F', "
                                    "'approved', 1, 7, 7, ?, ?)"),
                     {corp, s_->tenant, s_->config.nodeId, s_->config.nodeId, s_->config.nodeId, s_->alice, now, now})
                .toLongLong();
        // The content fits in one chunk of 1048576 bytes, hence a count of 1 and a bitmap with one
        // bit set. The name holds a space and Chinese characters on purpose: the
        // Content-Disposition checks depend on how they are encoded.
        const qint64 filePk =
            org.exec(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, sha256_server, chunk_size, "
                                    "chunk_cnt, chunk_bitmap, stage, status, created_at, updated_at) "
                                    "VALUES(?, 'F1', ?, ?, '', 1048576, 1, x'01', 'U', 'F', ?, ?)"),
                     {taskPk, QStringLiteral("plan 说明.txt"), s_->content.size(), now, now})
                .toLongLong();
        const QString path = taskFinalPath(s_->config, s_->config.nodeId, tenantKey(s_->tenant), "T-PV", "F1");
        // QFile::open does not create missing directories.
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(s_->content) != s_->content.size()) {
            *failure_ = "could not write the task file";
            return false;
        }
        // QFile buffers its writes; closing puts the last bytes on disk before the content is
        // registered.
        f.close();
        QString err;
        // Needs the task row, the file row and the finished file, so it comes after all three.
        if (!VyrnContentLedgerService(s_->config, conn.db()).registerTaskFileContent(taskPk, filePk, &err)) {
            *failure_ = "content registration failed: " + err.toStdString();
            return false;
        }
        // The file's row id is bound twice, as text for target_id and as a number for file_pk;
        // both must name the same file.
        org.exec(QStringLiteral(
                     "INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, task_pk, file_pk, "
                     "file_size, sha256, status, engine_version, signature_version, signature_db_updated_at, "
                     "scan_started_at, scan_finished_at, updated_at) VALUES(?, ?, 'task_file', ?, ?, ?, ?, '', "
                     "'clean', 'e1', 's1', 1, 1, 1, 1)"),
                 {corp, s_->tenant, QString::number(filePk), taskPk, filePk, s_->content.size()});
        // Only the keyed hash of the code is stored. It must be made with the server's own pepper,
        // or the code 4321 posted by the public test would not match.
        org.exec(QStringLiteral("INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, "
                                "permission_mode, extract_code_hash, created_at, updated_at) "
                                "VALUES(?, ?, 'P-PV', 'T-PV', 'download', ?, ?, ?)"),
                 {corp, s_->tenant, hmacSha256(s_->pepper, "4321"), now, now});
        // The inserts above are not checked one by one; their errors are picked up here.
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
        // A fatal failure in SetUp keeps the test body from running, so a broken set-up reports
        // its reason and does not end in misleading route failures.
        ASSERT_TRUE(failure_->empty()) << *failure_;
    }

    static httptest::ApiReply call(const std::string& method, const std::string& target, const std::string& body,
                                   const QString& token)
    {
        return httptest::apiCall(proc_->port(), method, target, body, token);
    }
    // For replies that are not JSON or whose headers matter. Each line in headers must bring its
    // own CRLF, since the last one added here closes the header block. A HEAD reply announces a
    // Content-Length without sending a body, so the reader has to be told.
    static std::optional<httptest::Response> raw(const std::string& method, const std::string& target,
                                                 const std::string& headers)
    {
        return httptest::roundTrip(proc_->port(), method + " " + target + " HTTP/1.1\r\nHost: t\r\n" + headers + "\r\n",
                                   method == "HEAD");
    }
    static std::string bearer(const QString& token)
    {
        return "Authorization: Bearer " + token.toStdString() + "\r\n";
    }
    // Gives an empty string when the reply has no previewId, which is why callers check it before
    // building a URL.
    static std::string openedId(const httptest::ApiReply& r)
    {
        return r.body.value("data").toObject().value("previewId").toString().toStdString();
    }

    struct State {
        QString dbPath, corpId;
        QByteArray pepper;
        VyrnConfig config;
        qint64 tenant = 0, alice = 0, bob = 0, carol = 0;
        QString aliceToken, carolToken, platformToken;
        QByteArray content;
    };
    static ServerProcess* proc_;
    static std::string* failure_;
    static State* s_;
};

ServerProcess* PreviewServer::proc_ = nullptr;
std::string* PreviewServer::failure_ = nullptr;
PreviewServer::State* PreviewServer::s_ = nullptr;

TEST_F(PreviewServer, SignedInOpenStatusAndResource)
{
    const std::string body = R"({"sourceType":"task","taskId":"T-PV","fileId":"F1"})";
    // Both methods carry the same JSON body and must answer alike, with the preview ready on the
    // first call, so no polling is needed.
    for (const char* method : {"GET", "POST"}) {
        const auto opened = call(method, kOpen, body, s_->aliceToken);
        ASSERT_EQ(opened.status, 200) << opened.raw;
        const QJsonObject data = opened.body.value("data").toObject();
        EXPECT_EQ(data.value("state").toString(), "ready") << opened.raw;
        EXPECT_EQ(data.value("fileSize").toInteger(), s_->content.size());
    }
    const auto opened = call("POST", kOpen, body, s_->aliceToken);
    const std::string id = openedId(opened);
    ASSERT_FALSE(id.empty()) << opened.raw;

    // The raw string pieces close around the id: for an id abc the body is {"previewId":"abc"}.
    const auto status = call("POST", kStatus, R"({"previewId":")" + id + R"("})", s_->aliceToken);
    EXPECT_EQ(status.status, 200) << status.raw;
    EXPECT_EQ(status.body.value("data").toObject().value("state").toString(), "ready");

    const auto r = raw("GET", kResource + id, bearer(s_->aliceToken));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->status, 200);
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not 68 KB of text.
    EXPECT_TRUE(r->body == s_->content.toStdString()) << r->body.size();
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    // The UTF-8 bytes of the name are percent-encoded: the space becomes %20, 说 becomes %E8%AF%B4
    // and 明 becomes %E6%98%8E.
    EXPECT_EQ(r->header("Content-Disposition"), "inline; filename*=UTF-8''plan%20%E8%AF%B4%E6%98%8E.txt");
    EXPECT_EQ(r->header("Content-Length"), std::to_string(s_->content.size()));
    EXPECT_EQ(r->header("Cache-Control"), "no-store");
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->header("Content-Security-Policy"),
              "sandbox; default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'");
    EXPECT_EQ(r->header("X-Accel-Buffering"), "no");
    // No rate rule is seeded in this suite, so no rate may be handed to the proxy.
    EXPECT_EQ(r->header("X-Accel-Limit-Rate"), "");

    const auto head = raw("HEAD", kResource + id, bearer(s_->aliceToken));
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());
    EXPECT_EQ(head->header("Content-Length"), std::to_string(s_->content.size()));
    EXPECT_EQ(head->header("Content-Disposition"), "inline; filename*=UTF-8''plan%20%E8%AF%B4%E6%98%8E.txt");
}

TEST_F(PreviewServer, SignedInRefusalsAreJson)
{
    const std::string body = R"({"sourceType":"task","taskId":"T-PV","fileId":"F1"})";
    const auto stranger = call("POST", kOpen, body, s_->carolToken);
    EXPECT_EQ(stranger.status, 403);
    EXPECT_EQ(stranger.body.value("err").toString(), "forbidden");
    EXPECT_EQ(call("POST", kOpen, body, QString()).status, 401);
    // A platform session is a valid login, so the answer is 403 and not the 401 of a caller
    // without one.
    EXPECT_EQ(call("POST", kOpen, body, s_->platformToken).status, 403);

    const std::string id = openedId(call("POST", kOpen, body, s_->aliceToken));
    ASSERT_FALSE(id.empty());
    // Alice's identifier in carol's hands: knowing it is not enough, the resource route checks the
    // caller again.
    const auto other = raw("GET", kResource + id, bearer(s_->carolToken));
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->status, 403);
    EXPECT_NE(other->body.find("forbidden"), std::string::npos);
    const auto bad = call("POST", kStatus, R"({"previewId":"a.b.c"})", s_->aliceToken);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body.value("err").toString(), "invalid_preview_id");
}

TEST_F(PreviewServer, PublicShareOpenAndResource)
{
    const auto refused = call("POST", kPublicOpen, R"({"policyId":"P-PV","fileId":"F1"})", QString());
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body.value("err").toString(), "extract_code_required");
    // The body's own client address is replaced by the connection's.
    const auto opened =
        call("POST", kPublicOpen, R"({"policyId":"P-PV","fileId":"F1","code":"4321","_publicClientIp":"203.0.113.7"})",
             QString());
    ASSERT_EQ(opened.status, 200) << opened.raw;
    const std::string id = openedId(opened);
    EXPECT_EQ(opened.body.value("data").toObject().value("resourceUrl").toString().toStdString(), kPublicResource + id);
    {
        TestSql conn(s_->dbPath);
        EXPECT_EQ(conn.exec("SELECT COUNT(*) FROM rate_limit_runtime WHERE subject_key LIKE '%203.0.113.7%'").toInt(),
                  0);
        // The test connects over loopback, so the counted address is 127.0.0.1. At least one row
        // is asked for, as the number of counters per request is not the point here.
        EXPECT_GE(conn.exec("SELECT COUNT(*) FROM rate_limit_runtime WHERE subject_key LIKE '%ip:127.0.0.1%'").toInt(),
                  1);
    }
    const auto status = call("GET", kPublicStatus, R"({"previewId":")" + id + R"("})", QString());
    EXPECT_EQ(status.status, 200) << status.raw;

    // No header and no code: after the open, the identifier alone is enough on the public routes.
    const auto r = raw("GET", kPublicResource + id, "");
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->status, 200);
    EXPECT_TRUE(r->body == s_->content.toStdString());
    EXPECT_EQ(r->header("Cache-Control"), "no-store");

    // A signed-in identifier on the public resource route: the refusal page.
    const std::string signedIn =
        openedId(call("POST", kOpen, R"({"sourceType":"task","taskId":"T-PV","fileId":"F1"})", s_->aliceToken));
    // Two kinds of bad identifier must end on the same page: a genuine one issued by the signed-in
    // route, and a string that is no identifier at all.
    for (const std::string& bad : {signedIn, std::string("x")}) {
        const auto page = raw("GET", kPublicResource + bad, "");
        ASSERT_TRUE(page.has_value());
        EXPECT_EQ(page->status, 400);
        EXPECT_EQ(page->header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_NE(page->body.find("<html lang=\"zh-CN\">"), std::string::npos);
        EXPECT_NE(page->body.find("预览链接已失效，请返回提取页面重新打开"), std::string::npos) << page->body;
    }
}

}  // namespace

}  // namespace preview_routes_test
