// The request path of a send on a node whose database is PostgreSQL: the real zulvas-drogon with a private clamd and
// the OpenSSL bulk provider, on a throw-away cluster. A user signs in with a password, reads who they are, creates
// a send, and the chunk, stored where the front proxy stores uploads, is acknowledged: the finalize worker scans,
// encrypts and commits the file, the approver approves the send, and the recipient downloads it through the real
// front proxy (nginx), whole and as a range. The server finds its way back by itself when its PostgreSQL sessions end or
// PostgreSQL restarts, and when PostgreSQL is killed during an acknowledgement or a finalize, which leaves the rows
// either written whole or not at all.
#include "support/clamd_fixture.h"
#include "support/login_support.h"
#include "support/nginx_process.h"
#include "support/postgres_suite.h"
#include "support/server_process.h"
#include "support/temp_config.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>
#include <QThread>

#include <optional>
#include <string>

namespace {

using zulvas_test::ProcessResult;
using zulvas_test::ServerProcess;

constexpr char kLogin[] = "/api/public/v2/identity-session/sessions/login";
constexpr char kCurrent[] = "/api/v2/identity-session/sessions/read-current-user";
constexpr char kCreate[] = "/api/v2/transfers/outbound-transfers/create";
constexpr char kAcknowledge[] = "/api/v2/transfers/outbound-transfers/acknowledge";
constexpr char kApprove[] = "/api/v2/approvals/approval-requests/approve";
const std::string kDownloadOps = "/api/v2/file-access/task-download/operations/";

std::string json(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

class SendOnPostgresql : public zulvas_test::PostgresFixture<> {
protected:
    void SetUp() override
    {
        zulvas_test::PostgresFixture<>::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        httptest::ensureQtApp();
        ASSERT_TRUE(clamd_.start()) << clamd_.failure().toStdString();
        ASSERT_TRUE(server_.isValid());
        const QString work = server_.workDir();
        QJsonObject config = zulvas_test::minimalValidConfig(server_.dataRoot());
        useTestDatabase(config);
        zulvas_test::setConfigValue(config, QStringLiteral("crypto.enabled"), true);
        zulvas_test::setConfigValue(config, QStringLiteral("crypto.bulkProvider"), QStringLiteral("openssl"));
        zulvas_test::setConfigValue(config, QStringLiteral("crypto.masterKeyPath"),
                                    work + QStringLiteral("/keys/m.json"));
        zulvas_test::setConfigValue(config, QStringLiteral("antivirus.socketPath"), clamd_.socketPath());
        zulvas_test::setConfigValue(config, QStringLiteral("xfer.pollIntervalMs"), 200);
        // A finalize run that PostgreSQL's end cut short gives its file back at the shortest lease.
        zulvas_test::setConfigValue(config, QStringLiteral("xfer.finalizeStaleSec"), 1);
        zulvas_test::setConfigValue(config, QStringLiteral("storage.controlStatePath"),
                                    work + QStringLiteral("/state/control.json"));
        // The volumes take writes whatever the machine's disk holds.
        for (const char* key :
             {"storage.dataStopLineBytes", "storage.systemStopLineBytes", "storage.recoveryHysteresisBytes"})
            zulvas_test::setConfigValue(config, QLatin1String(key), 1);
        nodeId_ = config.value(QStringLiteral("nodeId")).toString();
        corpId_ = config.value(QStringLiteral("tenant")).toObject().value(QStringLiteral("corpId")).toString();
        pepper_ =
            config.value(QStringLiteral("auth")).toObject().value(QStringLiteral("passwordPepper")).toString().toUtf8();
        configPath_ = zulvas_test::writeConfigJson(QDir(work).filePath(QStringLiteral("config.json")), config);
        ASSERT_FALSE(configPath_.isEmpty());
        const ProcessResult init = server_.run({QStringLiteral("-c"), configPath_, QStringLiteral("--init-db")});
        ASSERT_TRUE(init.finished && init.exitCode == 0) << init.err.toStdString();

        const qint64 now = QDateTime::currentSecsSinceEpoch();
        tenantId_ = scalar(QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) "
                                          "VALUES(?, ?, 0, ?, ?) RETURNING id"),
                           {corpId_, corpId_, now, now})
                        .toLongLong();
        ASSERT_GT(tenantId_, 0);
        // The tenant's storage policy, as the seeding trigger of a new tenant writes it where it is installed.
        scalar(QStringLiteral("INSERT INTO tenant_storage_policy(corp_id, tenant_id, quota_bytes, "
                              "incomplete_upload_days, pending_approval_file_days, completed_file_days, "
                              "cross_node_capacity_wait_days, created_at, updated_at) "
                              "VALUES(?, ?, 1073741824, 1, 7, 7, 7, ?, ?) ON CONFLICT DO NOTHING"),
               {corpId_, tenantId_, now, now});
        for (const QString& name : {QStringLiteral("alice"), QStringLiteral("bob")})
            ASSERT_GT(addUser(name, kPassword), 0) << name.toStdString();
        // Carol approves sends, as a holder of the built-in auditor role.
        const qint64 carol = addUser(QStringLiteral("carol"), kPassword);
        ASSERT_GT(carol, 0);
        scalar(QStringLiteral("INSERT INTO user_role(user_id, role_id) SELECT ?, id FROM role WHERE role_key = "
                              "'auditor' AND scope IN ('builtin', 'platform')"),
               {carol});
        std::string failure;
        ASSERT_TRUE(zulvas_test::startListening(server_, configPath_, &failure)) << failure;
        // The front proxy, through which recipients download.
        ASSERT_TRUE(nginx_.isValid());
        zulvas_test::FrontProxySite site;
        site.listenPort = nginx_.port();
        site.serverPort = server_.port();
        site.dataRoot = server_.dataRoot();
        QString nginxErr;
        ASSERT_TRUE(nginx_.start(zulvas_test::zulvasFrontProxySite(site), &nginxErr)) << nginxErr.toStdString();
    }

    void TearDown() override
    {
        nginx_.stop();
        server_.stop();
        zulvas_test::PostgresFixture<>::TearDown();
    }

    // A user of the test's tenant with a real password record, made the way the server makes one.
    qint64 addUser(const QString& username, const QString& password)
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const zulvas_test::LoginPasswordRecord record = zulvas_test::makeLoginPasswordRecord(pepper_, password);
        const qint64 id =
            scalar(QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, password_hash, salt, algo, "
                                  "iterations, pepper_version, role, status, created_at, updated_at) VALUES(?, ?, ?, "
                                  "?, ?, 'pbkdf2_sha256', ?, 1, 'user', 0, ?, ?) RETURNING id"),
                   {corpId_, tenantId_, username, record.hash, record.salt, record.iterations, now, now})
                .toLongLong();
        // The user's storage policy, as the seeding trigger of a new user writes it where it is installed.
        scalar(QStringLiteral("INSERT INTO account_storage_policy(corp_id, tenant_id, user_id, limit_bytes, revision, "
                              "created_at, updated_at) VALUES(?, ?, ?, NULL, 1, ?, ?) ON CONFLICT DO NOTHING"),
               {corpId_, tenantId_, id, now, now});
        return id;
    }

    httptest::ApiReply call(const std::string& target, const QJsonObject& body, const QString& token = QString())
    {
        return httptest::apiCall(server_.port(), "POST", target, json(body), token);
    }

    // The session token of a password sign-in; empty (with the test failed) when it is refused.
    QString signIn(const QString& username)
    {
        const httptest::ApiReply r = call(kLogin, {{"username", username}, {"passwd", kPassword}});
        if (r.status != 200) {
            ADD_FAILURE() << r.raw << "\n" << serverSide();
            return QString();
        }
        return r.body.value("data").toObject().value("token").toString();
    }

    // For a failure's message: the audit trail, which keeps the cause behind a refusal, the server's log (the
    // server is stopped for it) and the end of PostgreSQL's, which names the statement that failed first.
    std::string serverSide()
    {
        return scalar(QStringLiteral("SELECT string_agg(event_type || ' ' || COALESCE(error_code, '') || ' ' || "
                                     "details_json, E'\\n' ORDER BY id) FROM audit_event"))
                   .toString()
                   .toStdString() +
               "\n" + server_.stop().err.toStdString() + "\nPostgreSQL's log:\n" +
               cluster().serverLog().right(6000).toStdString();
    }

    // A send of alice to bob, for carol's approval, with one single-chunk file of the content; its task id (empty, with the test failed,
    // when it is refused).
    QString createSend(const QString& token, const QByteArray& content)
    {
        const QString sha =
            QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
        const QJsonObject file{{"name", "p.bin"}, {"size", content.size()}, {"sha256", sha}};
        const httptest::ApiReply created =
            call(kCreate,
                 {{"recipients", QJsonArray{"bob"}},
                  {"subject", "On PostgreSQL"},
                  {"approverUsernames", QJsonArray{"carol"}},
                  {"dst", "bob"},
                  {"fileList",
                   QJsonObject{{"fileCnt", 1}, {"totalSize", content.size()}, {"fileList", QJsonArray{file}}}}},
                 token);
        if (created.status != 200) {
            ADD_FAILURE() << created.raw << "\n" << serverSide();
            return QString();
        }
        return created.body.value("data").toObject().value("taskId").toString();
    }

    // The chunk as the front proxy stores it.
    void storeChunk(const QString& taskId, const QByteArray& content)
    {
        const QString chunkPath = QStringLiteral("%1/task/%2/tenant-%3/%4/F000001/chunk/000000")
                                      .arg(server_.dataRoot(), nodeId_)
                                      .arg(tenantId_)
                                      .arg(taskId);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(chunkPath).path()));
        QFile chunk(chunkPath);
        ASSERT_TRUE(chunk.open(QIODevice::WriteOnly));
        ASSERT_EQ(chunk.write(content), content.size());
    }

    // Alice signed in, her send of the content created and its chunk stored: the task id, with her token in *token.
    QString sendWithItsChunkStored(QString* token, const QByteArray& content)
    {
        *token = signIn(QStringLiteral("alice"));
        if (token->isEmpty())
            return QString();
        const QString taskId = createSend(*token, content);
        if (!taskId.isEmpty())
            storeChunk(taskId, content);
        return taskId;
    }

    httptest::ApiReply acknowledge(const QString& token, const QString& taskId)
    {
        return call(kAcknowledge, {{"taskId", taskId}, {"fileId", "F000001"}, {"chunkIdx", 0}}, token);
    }

    // A download of the task's file through the front proxy: a download operation of the token's user, created and
    // authorized, then its delivery URL fetched with the same bearer (and the extra headers); a status of 0 when a
    // step before the fetch is refused, with the test failed.
    httptest::Response download(const QString& token, const QString& taskId, const std::string& headers = {})
    {
        const QJsonObject target{{"taskId", taskId}, {"fileId", "F000001"}};
        QJsonObject body = target;
        body.insert("platform", "web");
        const httptest::ApiReply created = call(kDownloadOps + "create", body, token);
        if (created.status != 200) {
            ADD_FAILURE() << created.raw;
            return {};
        }
        body = target;
        body.insert("operationId", created.body.value("data").toObject().value("operationId"));
        body.insert("generation", created.body.value("data").toObject().value("generation"));
        const httptest::ApiReply authorized = call(kDownloadOps + "authorize", body, token);
        const std::string url =
            authorized.body.value("data").toObject().value("deliveryUrl").toString().toStdString();
        if (authorized.status != 200 || url.empty()) {
            ADD_FAILURE() << authorized.raw;
            return {};
        }
        httptest::Client c;
        const std::string head = "GET " + url + " HTTP/1.1\r\nHost: front\r\nConnection: close\r\n"
                                 "Authorization: Bearer " + token.toStdString() + "\r\n" + headers + "\r\n";
        if (!c.connect("127.0.0.1", nginx_.port()) || !c.send(head)) {
            ADD_FAILURE() << "the front proxy does not answer";
            return {};
        }
        const std::optional<httptest::Response> r = c.read();
        return r ? *r : httptest::Response{};
    }

    // A value of the task's file row (named f).
    QVariant fileValue(const QString& taskId, const QString& expression)
    {
        return scalar(QStringLiteral("SELECT %1 FROM task_file f JOIN task t ON t.id = f.task_pk "
                                     "WHERE t.task_id = ? AND f.file_id = 'F000001'")
                          .arg(expression),
                      {taskId});
    }

    // The file's status with its error code once it is final ("F") or failed ("E"), or whatever it holds when two
    // minutes are over.
    std::string finalState(const QString& taskId)
    {
        QDeadlineTimer deadline(120000);
        std::string state;
        while (!deadline.hasExpired()) {
            state = scalar(QStringLiteral("SELECT f.status || ' ' || COALESCE(f.error_code, '') FROM task_file f "
                                          "JOIN task t ON t.id = f.task_pk WHERE t.task_id = ?"),
                           {taskId})
                        .toString()
                        .trimmed()
                        .toStdString();
            if (state.rfind('F', 0) == 0 || state.rfind('E', 0) == 0)
                break;
            QThread::msleep(50);
        }
        return state;
    }

    // The task events of the file of one type.
    int fileEvents(const QString& taskId, const QString& eventType)
    {
        return scalar(QStringLiteral("SELECT count(*) FROM task_event e JOIN task t ON t.id = e.task_pk "
                                     "WHERE t.task_id = ? AND e.file_id = 'F000001' AND e.event_type = ?"),
                      {taskId, eventType})
            .toInt();
    }

    // After the cluster is back: the test's own connection again (it went with the old server).
    void reconnect()
    {
        pg.close();
        ASSERT_TRUE(pg.open()) << pg.lastError().text().toStdString();
    }

    // A statement run as it is (no prepare, as DDL needs); one that fails fails the test.
    void ddl(const QString& sql)
    {
        QSqlQuery q(pg);
        EXPECT_TRUE(q.exec(sql)) << q.lastError().text().toStdString() << "\n" << sql.toStdString();
    }

    static QByteArray sampleContent()
    {
        QByteArray content;
        for (int i = 0; content.size() < 7000; ++i)
            content += QByteArray::number(i) + ' ';
        return content;
    }

    static inline const QString kPassword = QStringLiteral("Pg-send-pass1");

    zulvas_test::ClamdDaemon clamd_;
    ServerProcess server_;
    zulvas_test::NginxProcess nginx_;
    QString configPath_;
    QString nodeId_;
    QString corpId_;
    QByteArray pepper_;
    qint64 tenantId_ = 0;
};

TEST_F(SendOnPostgresql, ASendIsFinalizedApprovedAndDownloadedByteForByteWholeAndAsARange)
{
    const QString alice = signIn(QStringLiteral("alice"));
    ASSERT_FALSE(alice.isEmpty());
    const httptest::ApiReply me = call(kCurrent, {}, alice);
    ASSERT_EQ(me.status, 200) << me.raw << "\n" << serverSide();
    EXPECT_EQ(me.body.value("data").toObject().value("tenantId").toString(), QString::number(tenantId_)) << me.raw;

    const QByteArray content = sampleContent();
    const QString sha = QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
    const QString taskId = createSend(alice, content);
    ASSERT_FALSE(taskId.isEmpty());
    storeChunk(taskId, content);
    if (HasFatalFailure())
        return;
    // The acknowledgement commits the file and wakes its finalize.
    const httptest::ApiReply ack = acknowledge(alice, taskId);
    ASSERT_EQ(ack.status, 200) << ack.raw << "\n" << serverSide();
    EXPECT_EQ(fileValue(taskId, QStringLiteral("f.chunk_fin_cnt || '/' || f.chunk_cnt")).toString(),
              QStringLiteral("1/1"));

    // Scanned by clamd, encrypted and committed: the server's hash is the client's, and the encrypted file's record
    // names the same plain bytes.
    ASSERT_EQ(finalState(taskId), "F") << serverSide();
    EXPECT_EQ(fileValue(taskId, QStringLiteral("f.sha256_server")).toString(), sha);
    const qint64 filePk = fileValue(taskId, QStringLiteral("f.id")).toLongLong();
    EXPECT_EQ(scalar(QStringLiteral("SELECT plain_sha256 FROM task_file_crypto WHERE file_pk = ?"), {filePk}).toString(),
              sha);
    EXPECT_EQ(scalar(QStringLiteral("SELECT status FROM task_security_processing WHERE file_pk = ? AND "
                                    "step_key = 'virus'"),
                     {filePk})
                  .toString(),
              QStringLiteral("done"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM antivirus_scan_record WHERE file_pk = ? AND "
                                    "status = 'clean'"),
                     {filePk})
                  .toInt(),
              1);
    EXPECT_EQ(fileEvents(taskId, QStringLiteral("file.upload_complete")), 1);
    EXPECT_EQ(fileEvents(taskId, QStringLiteral("file.finalized")), 1);

    // With its file in, the task goes to carol's approval, and her approval starts it.
    QString requestId;
    QDeadlineTimer linked(60000);
    while (requestId.isEmpty() && !linked.hasExpired()) {
        requestId = scalar(QStringLiteral("SELECT COALESCE(approval_request_id, '') FROM task WHERE task_id = ?"),
                           {taskId})
                        .toString();
        QThread::msleep(50);
    }
    ASSERT_FALSE(requestId.isEmpty()) << serverSide();
    const QString carol = signIn(QStringLiteral("carol"));
    ASSERT_FALSE(carol.isEmpty());
    const httptest::ApiReply approved =
        call(kApprove, {{"corpId", corpId_}, {"requestId", requestId}}, carol);
    ASSERT_EQ(approved.status, 200) << approved.raw << "\n" << serverSide();
    EXPECT_EQ(scalar(QStringLiteral("SELECT approval_status || ' ' || status FROM task WHERE task_id = ?"), {taskId})
                  .toString(),
              QStringLiteral("approved F"));

    // Bob downloads the file through the front proxy, which the server answers from the encrypted file: the same
    // bytes, whole and as a range.
    const QString bob = signIn(QStringLiteral("bob"));
    ASSERT_FALSE(bob.isEmpty());
    const httptest::Response whole = download(bob, taskId);
    ASSERT_EQ(whole.status, 200) << whole.body.substr(0, 400) << "\n" << serverSide();
    EXPECT_TRUE(QByteArray::fromStdString(whole.body) == content) << whole.body.size();
    const httptest::Response range = download(bob, taskId, "Range: bytes=5-100\r\n");
    ASSERT_EQ(range.status, 206) << range.body.substr(0, 400);
    EXPECT_EQ(range.header("Content-Range"), "bytes 5-100/" + std::to_string(content.size()));
    EXPECT_TRUE(QByteArray::fromStdString(range.body) == content.mid(5, 96)) << range.body.size();

    // A later acknowledgement of the same chunk changes nothing.
    acknowledge(alice, taskId);
    EXPECT_EQ(fileValue(taskId, QStringLiteral("f.chunk_fin_cnt")).toInt(), 1);
    EXPECT_EQ(fileEvents(taskId, QStringLiteral("file.upload_complete")), 1);
}

// Sessions of the server that PostgreSQL ended are replaced before their next use; while PostgreSQL is down a request
// gets the database volume's retryable refusal with a wait and nothing of libpq's text, and the first request after
// PostgreSQL is back is answered.
TEST_F(SendOnPostgresql, TheServerAnswersAgainByItselfAfterItsSessionsEndAndAfterARestart)
{
    const QString alice = signIn(QStringLiteral("alice"));
    ASSERT_FALSE(alice.isEmpty());
    ASSERT_EQ(call(kCurrent, {}, alice).status, 200);

    EXPECT_GT(scalar(QStringLiteral("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                                    "WHERE datname = current_database() AND pid <> pg_backend_pid()"))
                  .toInt(),
              0);
    const httptest::ApiReply afterTermination = call(kCurrent, {}, alice);
    EXPECT_EQ(afterTermination.status, 200) << afterTermination.raw;

    cluster().stop();
    // Refused as a database that is away for a while, never as a session the client should drop.
    const std::optional<httptest::Response> whileDown =
        httptest::roundTrip(server_.port(), "POST " + std::string(kCurrent) +
                                                " HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " +
                                                alice.toStdString() + "\r\nContent-Length: 2\r\n\r\n{}");
    ASSERT_TRUE(whileDown.has_value());
    EXPECT_EQ(whileDown->status, 507) << whileDown->body;
    const QJsonObject refusal = QJsonDocument::fromJson(QByteArray::fromStdString(whileDown->body)).object();
    EXPECT_EQ(refusal.value("code").toString(), QStringLiteral("storage_metadata_unavailable")) << whileDown->body;
    EXPECT_EQ(refusal.value("volumeRole").toString(), QStringLiteral("database")) << whileDown->body;
    EXPECT_TRUE(refusal.value("retryable").toBool()) << whileDown->body;
    const int retryAfter = std::stoi("0" + whileDown->header("Retry-After"));
    EXPECT_GT(retryAfter, 0) << whileDown->body;
    for (const std::string& word : {cluster().socketDir().toStdString(), std::string("PGSQL"),
                                    std::string("QPSQL"), std::string("connection to server")})
        EXPECT_EQ(whileDown->body.find(word), std::string::npos) << word << " in " << whileDown->body;
    // A sign-in, which opens its own connection, is refused the same way.
    const httptest::ApiReply signInWhileDown = call(kLogin, {{"username", "alice"}, {"passwd", kPassword}});
    EXPECT_EQ(signInWhileDown.status, 507) << signInWhileDown.raw;
    EXPECT_EQ(signInWhileDown.body.value("code").toString(), QStringLiteral("storage_metadata_unavailable"))
        << signInWhileDown.raw;
    EXPECT_EQ(signInWhileDown.body.value("retryAfterSeconds").toInt(), retryAfter) << signInWhileDown.raw;
    ASSERT_TRUE(cluster().restart()) << cluster().failure().toStdString();
    const httptest::ApiReply afterRestart = call(kCurrent, {}, alice);
    EXPECT_EQ(afterRestart.status, 200) << afterRestart.raw;
    // The test's own connection went with the stop.
    pg.close();
    ASSERT_TRUE(pg.open()) << pg.lastError().text().toStdString();
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM auth_session")).toInt(), 1);
}

// PostgreSQL's postmaster killed (SIGKILL) while the chunk is acknowledged, and again while the file is finalized:
// the acknowledgement is refused as retryable and left no row behind; once PostgreSQL is started again the server
// answers by itself, the next acknowledgement commits the file once, and the finalize that the kill cut short is
// taken up again until the file is final, with each of its steps recorded once.
TEST_F(SendOnPostgresql, AKilledPostgresqlLeavesNothingHalfWrittenAndTheFileEndsFinal)
{
    QString alice;
    const QByteArray content = sampleContent();
    const QString taskId = sendWithItsChunkStored(&alice, content);
    if (taskId.isEmpty() || HasFatalFailure())
        return;

    cluster().kill();
    const httptest::ApiReply refused = acknowledge(alice, taskId);
    EXPECT_EQ(refused.status, 507) << refused.raw;
    EXPECT_EQ(refused.body.value("code").toString(), QStringLiteral("storage_metadata_unavailable")) << refused.raw;
    EXPECT_TRUE(refused.body.value("retryable").toBool()) << refused.raw;
    ASSERT_TRUE(cluster().restart()) << cluster().failure().toStdString();
    reconnect();
    if (HasFatalFailure())
        return;
    EXPECT_EQ(fileValue(taskId, QStringLiteral("f.chunk_fin_cnt || ' ' || f.status")).toString(), QStringLiteral("0 W"));
    EXPECT_EQ(fileEvents(taskId, QStringLiteral("file.upload_complete")), 0);

    // The acknowledgement goes through on the restarted cluster; the finalize it wakes is cut short.
    const httptest::ApiReply ack = acknowledge(alice, taskId);
    ASSERT_EQ(ack.status, 200) << ack.raw << "\n" << serverSide();
    cluster().kill();
    ASSERT_TRUE(cluster().restart()) << cluster().failure().toStdString();
    reconnect();
    if (HasFatalFailure())
        return;
    EXPECT_EQ(fileValue(taskId, QStringLiteral("f.chunk_fin_cnt || ' ' || f.chunk_cnt")).toString(), QStringLiteral("1 1"));
    EXPECT_EQ(fileEvents(taskId, QStringLiteral("file.upload_complete")), 1);

    ASSERT_EQ(finalState(taskId), "F") << serverSide();
    const qint64 filePk = fileValue(taskId, QStringLiteral("f.id")).toLongLong();
    EXPECT_EQ(fileEvents(taskId, QStringLiteral("file.finalized")), 1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM task_file_crypto WHERE file_pk = ?"), {filePk}).toInt(), 1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM content_artifact WHERE file_pk = ? AND "
                                    "artifact_type = 'cipher' AND state <> 'deleted'"),
                     {filePk})
                  .toInt(),
              1);
    EXPECT_EQ(fileValue(taskId, QStringLiteral("f.sha256_server")).toString(),
              QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex()));
}

// A PostgreSQL server whose disk is full refuses writes with disk_full (53100), which a trigger stands in for here:
// the acknowledgement is the database volume's retryable refusal and changes nothing, and a finalize whose commit
// is refused waits for storage instead of failing the file, which is final once the server takes writes again.
TEST_F(SendOnPostgresql, ADiskFullServerIsTheDatabaseVolumesRefusalAndTheFinalizeWaitsForIt)
{
    QString alice;
    const QByteArray content = sampleContent();
    const QString taskId = sendWithItsChunkStored(&alice, content);
    if (taskId.isEmpty() || HasFatalFailure())
        return;
    ddl(QStringLiteral("CREATE FUNCTION disk_full() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                          "RAISE EXCEPTION 'could not extend file: No space left on device' USING ERRCODE = '53100'; "
                          "END $$"));
    ddl(QStringLiteral("CREATE TRIGGER full_on_ack BEFORE UPDATE ON task_file FOR EACH ROW "
                          "WHEN (NEW.chunk_fin_cnt <> OLD.chunk_fin_cnt) EXECUTE FUNCTION disk_full()"));
    const httptest::ApiReply refused = acknowledge(alice, taskId);
    EXPECT_EQ(refused.status, 507) << refused.raw;
    EXPECT_EQ(refused.body.value("code").toString(), QStringLiteral("storage_metadata_unavailable")) << refused.raw;
    EXPECT_EQ(refused.body.value("volumeRole").toString(), QStringLiteral("database")) << refused.raw;
    EXPECT_TRUE(refused.body.value("retryable").toBool()) << refused.raw;
    EXPECT_EQ(fileValue(taskId, QStringLiteral("f.chunk_fin_cnt || ' ' || f.status")).toString(),
              QStringLiteral("0 W"));

    ddl(QStringLiteral("DROP TRIGGER full_on_ack ON task_file"));
    ddl(QStringLiteral("CREATE TRIGGER full_on_final BEFORE UPDATE ON task_file FOR EACH ROW "
                          "WHEN (NEW.status = 'F' AND OLD.status <> 'F') EXECUTE FUNCTION disk_full()"));
    const httptest::ApiReply ack = acknowledge(alice, taskId);
    ASSERT_EQ(ack.status, 200) << ack.raw << "\n" << serverSide();
    // The finalize's commit is refused: the file waits for the database's room, still ready, not failed.
    QDeadlineTimer deadline(120000);
    QString blocked;
    while (blocked.isEmpty() && !deadline.hasExpired()) {
        blocked = scalar(QStringLiteral("SELECT COALESCE(storage_block_code, '') FROM task WHERE task_id = ?"),
                         {taskId})
                      .toString();
        QThread::msleep(50);
    }
    EXPECT_FALSE(blocked.isEmpty()) << serverSide();
    EXPECT_EQ(fileValue(taskId, QStringLiteral("f.status")).toString(), QStringLiteral("R"));
    EXPECT_EQ(fileEvents(taskId, QStringLiteral("file.finalized")), 0);

    ddl(QStringLiteral("DROP TRIGGER full_on_final ON task_file"));
    ASSERT_EQ(finalState(taskId), "F") << serverSide();
    EXPECT_EQ(fileEvents(taskId, QStringLiteral("file.finalized")), 1);
}

}  // namespace
