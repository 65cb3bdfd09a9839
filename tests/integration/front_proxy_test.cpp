// The real zulvas-drogon behind a real nginx configured as the deployment notes describe: chunk uploads that
// nginx stores itself at the path the auth sub-request grants, refusals that store nothing, the acknowledgements
// and the manifest commit through the proxy, a ranged download served by nginx from the granted path with the
// download completion reported back, the download cookie, and nginx's own rule that turns any other refusal
// status of a sub-request into 500.
#include "support/nginx_process.h"
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_bytes.h"
#include "support/test_sql.h"

#include "unit/http/http_test_client.h"
#include "upload/vyrn_upload_hash.h"
#include "integration/server_api.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using zulvas_test::NginxProcess;
using zulvas_test::OrgSeeder;
using zulvas_test::ServerProcess;
using zulvas_test::TestSql;

using server_api::kChunkSize;
const std::string kOut = "/api/v2/transfers/outbound-transfers/";

QString sha256Hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

class FrontProxy : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        httptest::ensureQtApp();
        failure_ = new std::string;
        state_ = new State;
        server_ = new ServerProcess;
        nginx_ = new NginxProcess;
        const zulvas_test::InitializedConfig init = zulvas_test::initializeMinimalConfig(*server_, [](QJsonObject& c) {
            zulvas_test::setConfigValue(c, QStringLiteral("transfer.chunkSize"), kChunkSize);
            // No clamd here: after one counted attempt the file waits for the scanner at the longest pause (a
            // minute), out of the way of what the test does with it.
            zulvas_test::setConfigValue(c, QStringLiteral("antivirus.scanRetryAttempts"), 1);
        });
        state_->dbPath = init.dbPath;
        state_->corpId = init.corpId;
        if (!init.failure.empty()) {
            *failure_ = init.failure;
            return;
        }
        {
            TestSql conn(state_->dbPath);
            OrgSeeder seed(conn.db(), init.sessionPepper);
            state_->tenant = seed.tenant(init.corpId);
            const qint64 alice = seed.user(state_->tenant, init.corpId, QStringLiteral("alice"));
            seed.user(state_->tenant, init.corpId, QStringLiteral("bob"));
            seed.exec(QStringLiteral("INSERT INTO approval_workflow_policy(corp_id, tenant_id, policy_id, scope_type, "
                                     "scenario_key, levels_json, updated_at) VALUES(?,?,'default','enterprise',"
                                     "'default','[{\"actorType\":\"role\",\"actorRef\":\"admin\"}]',1)"),
                      {init.corpId, state_->tenant});
            state_->token = seed.tenantSession(alice, state_->tenant, init.corpId);
            if (!seed.error().isEmpty()) {
                *failure_ = "seeding failed: " + seed.error().toStdString();
                return;
            }
        }
        if (!server_->start({QStringLiteral("-c"), init.configPath, QStringLiteral("--host"),
                             QStringLiteral("127.0.0.1"), QStringLiteral("--port"), QString::number(server_->port())}) ||
            !server_->waitForListening()) {
            *failure_ = "server did not start: " + server_->stop().err.toStdString();
            return;
        }
        // The tests stand in for the finalize the server cannot run here; its first maintenance pass would take
        // the content they leave for unreferenced.
        if (!zulvas_test::waitForFirstMaintenancePlan(state_->dbPath)) {
            *failure_ = "the server's first maintenance pass never finished its plan";
            return;
        }
        zulvas_test::FrontProxySite site;
        site.listenPort = nginx_->port();
        site.serverPort = server_->port();
        site.dataRoot = server_->dataRoot();
        QString err;
        if (!nginx_->start(zulvas_test::zulvasFrontProxySite(site), &err))
            *failure_ = "nginx did not start: " + err.toStdString();
    }
    static void TearDownTestSuite()
    {
        delete nginx_;
        delete server_;
        delete failure_;
        delete state_;
    }
    void SetUp() override { ASSERT_TRUE(failure_->empty()) << *failure_; }

    // One request through nginx.
    static httptest::Response viaProxy(const std::string& method, const std::string& target,
                                       const std::string& headers, const QByteArray& body = {})
    {
        httptest::Client c;
        const std::string head = method + " " + target + " HTTP/1.1\r\nHost: front\r\nConnection: close\r\n" +
                                 headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        if (!c.connect("127.0.0.1", nginx_->port()) || !c.send(head + body.toStdString()))
            return {};
        const auto r = c.read(method == "HEAD");
        return r ? *r : httptest::Response{};
    }
    static std::string bearer() { return "Authorization: Bearer " + state_->token.toStdString() + "\r\n"; }
    static httptest::ApiReply api(const std::string& path, const QJsonObject& body)
    {
        const httptest::Response r =
            viaProxy("POST", kOut + path, bearer() + "Content-Type: application/json\r\n",
                     QJsonDocument(body).toJson(QJsonDocument::Compact));
        httptest::ApiReply out;
        out.status = r.status;
        out.raw = r.body;
        out.body = QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object();
        return out;
    }
    static QVariant scalar(const QString& sql, const QVariantList& values = {})
    {
        TestSql conn(state_->dbPath);
        return conn.exec(sql, values);
    }

    struct CreatedFile {
        std::string taskId;
        std::string fileId;
        std::string relDir;  // "/task/<node>/tenant-<id>/<task>/<file>"
    };
    static CreatedFile createTask(qint64 size)
    {
        const QJsonObject body = QJsonDocument::fromJson(
                                     QStringLiteral(R"({"recipients":["bob"],"subject":"Plans","dst":"bob","fileList":)"
                                                    R"({"fileCnt":1,"totalSize":%1,"fileList":[{"name":"plans.bin",)"
                                                    R"("size":%1,"hashScheme":"chunk-merkle-v1"}]}})")
                                         .arg(size)
                                         .toUtf8())
                                     .object();
        const httptest::ApiReply r = api("create", body);
        EXPECT_EQ(r.status, 200) << r.raw;
        const QJsonObject data = r.body.value("data").toObject();
        CreatedFile out;
        out.taskId = data.value("taskId").toString().toStdString();
        out.fileId = data.value("files").toArray().at(0).toObject().value("fileId").toString().toStdString();
        out.relDir = "/task/node-test/tenant-" + std::to_string(state_->tenant) + "/" + out.taskId + "/" + out.fileId;
        return out;
    }
    static std::string uploadPath(const CreatedFile& f, int index)
    {
        return "/file-channel/v1/task-upload/" + state_->corpId.toStdString() + "/" + f.taskId + "/" + f.fileId +
               "/chunk/" + QStringLiteral("%1").arg(index, 6, 10, QLatin1Char('0')).toStdString();
    }
    static QString stored(const std::string& rel) { return server_->dataRoot() + QString::fromStdString(rel); }

    // Waits (bounded by a deadline, not measured) until the query answers `expected`.
    static QString waitFor(const QString& sql, const QVariantList& values, const QString& expected)
    {
        QElapsedTimer t;
        t.start();
        QString seen;
        do {
            seen = scalar(sql, values).toString();
            if (seen == expected)
                break;
            QThread::msleep(20);
        } while (t.elapsed() < 10000);
        return seen;
    }

    struct State {
        QString dbPath;
        QString corpId;
        qint64 tenant = 0;
        QString token;
    };
    static ServerProcess* server_;
    static NginxProcess* nginx_;
    static std::string* failure_;
    static State* state_;
};

ServerProcess* FrontProxy::server_ = nullptr;
NginxProcess* FrontProxy::nginx_ = nullptr;
std::string* FrontProxy::failure_ = nullptr;
FrontProxy::State* FrontProxy::state_ = nullptr;

TEST_F(FrontProxy, RefusedUploadsStoreNothing)
{
    const CreatedFile f = createTask(5000);
    const QByteArray chunk = zulvas_test::patternBytes(kChunkSize, 1);
    // No bearer: the server's 401 goes to nginx as 403 (with the real status beside it), and nginx refuses.
    httptest::Response r = viaProxy("PUT", uploadPath(f, 0), "", chunk);
    EXPECT_EQ(r.status, 403) << r.body;
    // A bearer but a task nobody has.
    CreatedFile unknown = f;
    unknown.taskId = "T-UNKNOWN";
    r = viaProxy("PUT", uploadPath(unknown, 0), bearer(), chunk);
    EXPECT_EQ(r.status, 403) << r.body;
    // A length that is not the chunk's.
    r = viaProxy("PUT", uploadPath(f, 0), bearer(), chunk.left(100));
    EXPECT_EQ(r.status, 403) << r.body;
    // Headers the client sends itself do not reach the decision as the proxy's.
    r = viaProxy("PUT", uploadPath(f, 0),
                 "X-Original-URI: " + uploadPath(f, 0) + "\r\nX-Vyr-Auth-Transport: x\r\nX-Vyr-Content-Length: 4096\r\n",
                 chunk);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_FALSE(QFileInfo::exists(stored(f.relDir + "/chunk/000000")));
    EXPECT_TRUE(QDir(stored(f.relDir + "/chunk")).entryList(QDir::Files).isEmpty());
    // The internal routes are not reachable through the proxy.
    EXPECT_EQ(viaProxy("POST", "/internal/nginx/v1/events/rate-transfer-complete",
                       "X-Vyr-Auth-Transport: nginx-rate-completion\r\nX-Vyr-Rate-Limit-Lease: RL" +
                           std::string(32, '0') + "\r\n")
                  .status,
              404);
}

TEST_F(FrontProxy, UploadAcknowledgeCommitAndRangedDownloadThroughTheProxy)
{
    const qint64 size = 5000;
    const CreatedFile f = createTask(size);
    const QByteArray content = zulvas_test::patternBytes(size, 2);
    const QList<QByteArray> chunks = {content.left(kChunkSize), content.mid(kChunkSize)};

    // Each chunk stored by nginx exactly where the sub-request said.
    for (int i = 0; i < chunks.size(); ++i) {
        const httptest::Response r = viaProxy("PUT", uploadPath(f, i), bearer(), chunks[i]);
        EXPECT_EQ(r.status, 201) << r.body;
        EXPECT_EQ(zulvas_test::readWholeFile(stored(
                      f.relDir + "/chunk/" + QStringLiteral("%1").arg(i, 6, 10, QLatin1Char('0')).toStdString())),
                  chunks[i]);
    }

    // The manifest, the acknowledgements (each checks the stored chunk against its leaf) and the commit, through
    // the proxy's API location.
    QJsonArray leaves;
    QList<UploadMerkleChunk> merkle;
    for (int i = 0; i < chunks.size(); ++i) {
        leaves.append(QJsonObject{{"chunkIdx", i}, {"chunkLength", chunks[i].size()}, {"chunkSha256", sha256Hex(chunks[i])}});
        merkle.append(UploadMerkleChunk{i, chunks[i].size(), QCryptographicHash::hash(chunks[i], QCryptographicHash::Sha256)});
    }
    QString merkleErr;
    const QString root = uploadMerkleRoot(size, kChunkSize, merkle, &merkleErr);
    ASSERT_FALSE(root.isEmpty()) << merkleErr.toStdString();
    const QString taskId = QString::fromStdString(f.taskId);
    const QString fileId = QString::fromStdString(f.fileId);
    httptest::ApiReply a = api("chunk-manifest/batch", {{"taskId", taskId}, {"fileId", fileId}, {"chunks", leaves}});
    ASSERT_EQ(a.status, 200) << a.raw;
    for (int i = 0; i < chunks.size(); ++i) {
        a = api("acknowledge", {{"taskId", taskId}, {"fileId", fileId}, {"chunkIdx", i},
                                {"chunkLength", chunks[i].size()}, {"chunkSha256", sha256Hex(chunks[i])}});
        ASSERT_EQ(a.status, 200) << a.raw;
    }
    EXPECT_EQ(a.body.value("data").toObject().value("chunkFinCnt").toInt(), 2) << a.raw;
    const qint64 filePk = scalar(QStringLiteral("SELECT f.id FROM task_file f JOIN task t ON t.id=f.task_pk WHERE "
                                                "t.task_id=? AND f.file_id=?"),
                                 {taskId, fileId})
                              .toLongLong();
    // All chunks verified, the commit still to come: the file waits.
    EXPECT_EQ(scalar(QStringLiteral("SELECT status FROM task_file WHERE id=?"), {filePk}).toString(), QStringLiteral("W"));

    // A verified chunk is not taken again: 409 from the decision, 403 from nginx, the stored bytes unchanged.
    httptest::Response r = viaProxy("PUT", uploadPath(f, 0), bearer(), zulvas_test::patternBytes(kChunkSize, 9));
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(zulvas_test::readWholeFile(stored(f.relDir + "/chunk/000000")), chunks[0]);
    // What the server told nginx, asked directly: the mapped status with the real one and the code beside it.
    struct Direct {
        std::string uri;
        std::string extra;
        const char* status;
        const char* code;
    };
    CreatedFile unknown = f;
    unknown.taskId = "T-UNKNOWN";
    for (const Direct& d : {Direct{uploadPath(f, 0), "X-Vyr-Content-Length: 4096\r\n", "409", "chunk_already_verified"},
                            Direct{uploadPath(unknown, 0), "X-Vyr-Content-Length: 4096\r\n", "404", "not_found"},
                            Direct{uploadPath(f, 1), "", "400", "content_length_required"}}) {
        const auto answer = httptest::roundTrip(
            server_->port(), "GET /internal/nginx/v1/auth/file-channel HTTP/1.1\r\nHost: s\r\n" + bearer() +
                                 "X-Vyr-Auth-Transport: nginx-auth-request\r\nX-Original-Method: PUT\r\n"
                                 "X-Vyr-Rate-Limit-Owner-Pid: " + std::to_string(::getpid()) + "\r\nX-Original-URI: " +
                                 d.uri + "\r\n" + d.extra + "Content-Length: 0\r\n\r\n");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 403) << d.code;
        EXPECT_EQ(answer->header("X-Vyr-Status"), d.status);
        EXPECT_EQ(answer->header("X-Vyr-Error"), d.code);
    }

    // The commit makes the file ready for finalize.
    a = api("chunk-manifest/commit", {{"taskId", taskId}, {"fileId", fileId}, {"manifestLeafCount", 2}, {"merkleRoot", root}});
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_NE(scalar(QStringLiteral("SELECT status FROM task_file WHERE id=?"), {filePk}).toString(), QStringLiteral("W"));

    // The committed file goes to the server's finalize worker, whose scan cannot run here (no clamd in this
    // configuration): the file waits for the scanner. Once it has settled, the test leaves what a successful finalize
    // would: the merged file, a clean scan (the newest record), the finished and approved task.
    EXPECT_EQ(waitFor(QStringLiteral("SELECT status IN ('F','E') OR EXISTS (SELECT 1 FROM task_security_processing w "
                                     "WHERE w.file_pk=task_file.id AND w.step_key='virus' AND w.status='waiting' "
                                     "AND w.reason_code='waiting_for_virus_scanner') FROM task_file WHERE id=?"),
                      {filePk}, QStringLiteral("1")),
              QStringLiteral("1"));
    // The run sets the file's status before it clears its work files away; it is over once its lease is gone.
    EXPECT_EQ(waitFor(QStringLiteral("SELECT COUNT(*) FROM processing_lease WHERE lease_type='finalize' AND "
                                     "state='active'"),
                      {}, QStringLiteral("0")),
              QStringLiteral("0"));
    const QString finalPath = stored(f.relDir + "/final");
    {
        QFile out(finalPath);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(content);
    }
    const qint64 taskPk = scalar(QStringLiteral("SELECT task_pk FROM task_file WHERE id=?"), {filePk}).toLongLong();
    ASSERT_GT(scalar(QStringLiteral("SELECT content_object_id FROM task_file WHERE id=?"), {filePk}).toLongLong(), 0);
    scalar(QStringLiteral("UPDATE task_file SET status='F', error_code=NULL, sha256_server=? WHERE id=?"),
           {sha256Hex(content), filePk});
    scalar(QStringLiteral("UPDATE task SET status='F', error_code=NULL, cancelled_at=NULL, approval_status='approved' "
                          "WHERE id=?"),
           {taskPk});
    scalar(QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, task_pk, "
                          "file_pk, file_size, sha256, status, engine_version, signature_version, "
                          "signature_db_updated_at, scan_started_at, scan_finished_at, updated_at) "
                          "VALUES(?, ?, 'task_file', ?, ?, ?, ?, '', 'clean', 'e1', 's1', 1, strftime('%s','now')+1, "
                          "strftime('%s','now')+1, strftime('%s','now')+1)"),
           {state_->corpId, state_->tenant, QString::number(filePk), taskPk, filePk, size});

    // A range, served by nginx from the granted path; the proxy reports the end and the download lease goes back.
    const std::string download =
        "/file-channel/v1/task-download/" + state_->corpId.toStdString() + "/" + f.taskId + "/" + f.fileId;
    r = viaProxy("GET", download, bearer() + "Range: bytes=4000-4199\r\n");
    ASSERT_EQ(r.status, 206) << r.body
                             << scalar(QStringLiteral("SELECT error_code FROM audit_event WHERE "
                                                      "event_type='download.denied' ORDER BY id DESC LIMIT 1"))
                                    .toString()
                                    .toStdString();
    EXPECT_EQ(QByteArray::fromStdString(r.body), content.mid(4000, 200));
    EXPECT_EQ(r.header("Content-Range"), "bytes 4000-4199/5000");
    const QString lastLease = QStringLiteral(
        "SELECT state || '|' || COALESCE(release_reason, '') FROM processing_lease WHERE owner_type='nginx_download' "
        "ORDER BY id DESC LIMIT 1");
    EXPECT_EQ(waitFor(lastLease, {}, QStringLiteral("released|download_complete")),
              QStringLiteral("released|download_complete"));

    // The download cookie stands in for the Authorization header; the whole file comes back.
    r = viaProxy("GET", download,
                 "Cookie: theme=dark; vyr_download_token=" + QUrl::toPercentEncoding(state_->token).toStdString() + "\r\n");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(QByteArray::fromStdString(r.body), content);
    EXPECT_EQ(waitFor(lastLease, {}, QStringLiteral("released|download_complete")),
              QStringLiteral("released|download_complete"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='download.authorize' AND "
                                    "task_id=?"),
                     {taskId})
                  .toLongLong(),
              2);
    // Without either the download is refused (a download refusal keeps its status; nginx refuses with 401).
    r = viaProxy("GET", download, "");
    EXPECT_EQ(r.status, 401) << r.body;
}

TEST_F(FrontProxy, AnyOtherSubRequestFailureReachesTheClientAs500)
{
    // nginx passes 401 and 403 of its sub-request on and answers every other status with 500: the reason the
    // server maps its refusals. Here the sub-request fails outright (nothing listens behind this proxy).
    NginxProcess lonely;
    zulvas_test::FrontProxySite site;
    site.listenPort = lonely.port();
    site.serverPort = zulvas_test::pickFreePort();
    site.dataRoot = server_->dataRoot();
    QString err;
    ASSERT_TRUE(lonely.start(zulvas_test::zulvasFrontProxySite(site), &err)) << err.toStdString();
    httptest::Client c;
    ASSERT_TRUE(c.connect("127.0.0.1", lonely.port()));
    ASSERT_TRUE(c.send("PUT /file-channel/v1/task-upload/corp-test/T1/F000001/chunk/000000 HTTP/1.1\r\nHost: f\r\n"
                       "Connection: close\r\nContent-Length: 4\r\n\r\nabcd"));
    const auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
}

}  // namespace

// Connections that one address opens and never finishes (a partial request line, then a header byte at a time)
// do not crowd out other clients: a sign-in and a download of another address are still answered while 1,100 of
// them are held.
TEST_F(FrontProxy, SlowConnectionsOfOneAddressLeaveOtherClientsAnswered)
{
    struct rlimit files {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    constexpr int kSlow = 1100;
    if (files.rlim_cur < kSlow + 256) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, kSlow + 512);
        if (files.rlim_cur < kSlow + 256 || setrlimit(RLIMIT_NOFILE, &files) != 0)
            GTEST_SKIP() << "the test cannot open " << kSlow << " sockets (RLIMIT_NOFILE " << files.rlim_max << ")";
    }
    // Another client, from another address: a sign-in and a download, answered by the server (through the
    // download decision) alike before and while the slow connections are held.
    const std::string login = "/api/public/v2/identity-session/sessions/login";
    const QByteArray credentials = QJsonDocument(QJsonObject{{"corpId", state_->corpId},
                                                             {"username", "bob"},
                                                             {"passwd", "not-bobs-password"}})
                                       .toJson(QJsonDocument::Compact);
    struct Request {
        const char* what;
        std::string head;
        QByteArray body;
    };
    const CreatedFile file = createTask(10);
    const std::vector<Request> requests{
        {"sign-in",
         "POST " + login + " HTTP/1.1\r\nHost: front\r\nConnection: close\r\nContent-Type: application/json\r\n",
         credentials},
        {"download",
         "GET /file-channel/v1/task-download/" + state_->corpId.toStdString() + "/" + file.taskId + "/" +
             file.fileId + " HTTP/1.1\r\nHost: front\r\nConnection: close\r\n" + bearer(),
         {}},
    };
    auto ask = [](const Request& r) -> std::optional<httptest::Response> {
        httptest::Client c;
        if (!c.connect("127.0.0.1", nginx_->port(), "127.0.0.2") ||
            !c.send(r.head + "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body.toStdString()))
            return std::nullopt;
        return c.read(false);
    };
    std::vector<httptest::Response> before;
    for (const Request& r : requests) {
        const auto reply = ask(r);
        ASSERT_TRUE(reply.has_value()) << r.what;
        ASSERT_GT(reply->status, 0) << r.what;
        before.push_back(*reply);
    }

    std::vector<int> slow;
    auto closeAll = [&slow] {
        for (int fd : slow)
            ::close(fd);
        slow.clear();
    };
    sockaddr_in front{};
    front.sin_family = AF_INET;
    front.sin_port = htons(nginx_->port());
    front.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string partial = "GET /api/health HTTP/1.1\r\nHost: front\r\nX-Slow: a";
    for (int i = 0; i < kSlow; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        slow.push_back(fd);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&front), sizeof front), 0) << "connection " << i;
        ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL), ssize_t(partial.size()));
    }
    // One more header byte on each: the connections are alive and nginx still waits for their requests.
    for (int fd : slow)
        ASSERT_EQ(::send(fd, "b", 1, MSG_NOSIGNAL), 1);

    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(requests[i].what);
        const auto reply = ask(requests[i]);
        ASSERT_TRUE(reply.has_value()) << "no answer while the slow connections are held";
        EXPECT_EQ(reply->status, before[i].status) << reply->body;
        EXPECT_EQ(reply->body, before[i].body);
    }
    // Each slow connection is still open: nginx neither answered nor closed it while the others were served.
    int open = 0;
    for (int fd : slow) {
        char byte;
        if (::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            ++open;
    }
    EXPECT_EQ(open, kSlow);
    closeAll();
}
