// The request path of a send on a node whose database is PostgreSQL: the real zulvas-drogon with a private clamd and
// the OpenSSL bulk provider, on a throw-away cluster. A user signs in with a password, reads who they are, creates
// a send, and the chunk, stored where the front proxy stores uploads, is acknowledged: the file is then ready for
// its finalize. The server finds its way back by itself when its PostgreSQL sessions end or PostgreSQL restarts.
#include "support/clamd_fixture.h"
#include "support/login_support.h"
#include "support/postgres_suite.h"
#include "support/server_process.h"
#include "support/temp_config.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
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
        // Sends of the tenant go to an administrator's approval, so the requester names no approver.
        scalar(QStringLiteral("INSERT INTO approval_workflow_policy(corp_id, tenant_id, policy_id, scope_type, "
                              "scenario_key, levels_json, updated_at) VALUES(?, ?, 'default', 'enterprise', "
                              "'default', '[{\"actorType\":\"role\",\"actorRef\":\"admin\"}]', 1)"),
               {corpId_, tenantId_});

        std::string failure;
        ASSERT_TRUE(zulvas_test::startListening(server_, configPath_, &failure)) << failure;
    }

    void TearDown() override
    {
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
               cluster().serverLog().right(3000000).toStdString();
    }

    static inline const QString kPassword = QStringLiteral("Pg-send-pass1");

    zulvas_test::ClamdDaemon clamd_;
    ServerProcess server_;
    QString configPath_;
    QString nodeId_;
    QString corpId_;
    QByteArray pepper_;
    qint64 tenantId_ = 0;
};

TEST_F(SendOnPostgresql, ASignedInUserCreatesASendAndItsChunkIsAcknowledged)
{
    const QString alice = signIn(QStringLiteral("alice"));
    ASSERT_FALSE(alice.isEmpty());
    const httptest::ApiReply me = call(kCurrent, {}, alice);
    ASSERT_EQ(me.status, 200) << me.raw << "\n" << serverSide();
    EXPECT_EQ(me.body.value("data").toObject().value("tenantId").toString(), QString::number(tenantId_)) << me.raw;

    QByteArray content;
    for (int i = 0; content.size() < 7000; ++i)
        content += QByteArray::number(i) + ' ';
    const QString sha = QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
    const QJsonObject file{{"name", "p.bin"}, {"size", content.size()}, {"sha256", sha}};
    const httptest::ApiReply created = call(
        kCreate,
        {{"recipients", QJsonArray{"bob"}},
         {"subject", "On PostgreSQL"},
         {"dst", "bob"},
         {"fileList", QJsonObject{{"fileCnt", 1}, {"totalSize", content.size()}, {"fileList", QJsonArray{file}}}}},
        alice);
    ASSERT_EQ(created.status, 200) << created.raw << "\n" << serverSide();
    const QString taskId = created.body.value("data").toObject().value("taskId").toString();
    ASSERT_FALSE(taskId.isEmpty()) << created.raw;

    // The chunk as the front proxy stores it, then its acknowledgement, which commits the file and starts the
    // finalize.
    const QString chunkPath = QStringLiteral("%1/task/%2/tenant-%3/%4/F000001/chunk/000000")
                                  .arg(server_.dataRoot(), nodeId_)
                                  .arg(tenantId_)
                                  .arg(taskId);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(chunkPath).path()));
    {
        QFile chunk(chunkPath);
        ASSERT_TRUE(chunk.open(QIODevice::WriteOnly));
        ASSERT_EQ(chunk.write(content), content.size());
    }
    const httptest::ApiReply ack = call(kAcknowledge, {{"taskId", taskId}, {"fileId", "F000001"}, {"chunkIdx", 0}},
                                        alice);
    ASSERT_EQ(ack.status, 200) << ack.raw << "\n" << serverSide();
    // The acknowledgement is recorded: every chunk is in and the file is ready for its finalize.
    EXPECT_EQ(scalar(QStringLiteral("SELECT f.chunk_fin_cnt || '/' || f.chunk_cnt || ' ' || f.status "
                                    "FROM task_file f JOIN task t ON t.id = f.task_pk "
                                    "WHERE t.task_id = ? AND f.file_id = 'F000001'"),
                     {taskId})
                  .toString(),
              QStringLiteral("1/1 R"));
    // A second acknowledgement of the same chunk changes nothing.
    const httptest::ApiReply again = call(kAcknowledge, {{"taskId", taskId}, {"fileId", "F000001"}, {"chunkIdx", 0}},
                                          alice);
    EXPECT_EQ(again.status, 200) << again.raw;
    EXPECT_EQ(scalar(QStringLiteral("SELECT f.chunk_fin_cnt FROM task_file f JOIN task t ON t.id = f.task_pk "
                                    "WHERE t.task_id = ?"),
                     {taskId})
                  .toInt(),
              1);
    QString last;
    for (int i = 0; i < 300; ++i) {
        last = scalar(QStringLiteral("SELECT f.status || ' ' || COALESCE(f.error_code,'') || ' ' || COALESCE(t.storage_block_code,'') FROM task_file f JOIN task t ON t.id = f.task_pk WHERE t.task_id = ?"), {taskId}).toString();
        if (last.startsWith('F') || last.startsWith('E')) break;
        QThread::msleep(100);
    }
    EXPECT_EQ(last, "F") << serverSide();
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

}  // namespace
