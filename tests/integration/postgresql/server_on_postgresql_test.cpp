// The real zulvas-drogon on a throw-away PostgreSQL database: --init-db fills an empty database with the schema
// and its built-in rows, a start refuses a database --init-db has not filled, and a started server seeds its
// runtime rows, registers itself and answers its health check.
#include "db/vyrn_db.h"
#include "support/login_support.h"
#include "support/postgres_suite.h"
#include "support/server_process.h"
#include "support/temp_config.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>

namespace {

using zulvas_test::LoginPasswordRecord;
using zulvas_test::ProcessResult;
using zulvas_test::ServerProcess;

class ServerOnPostgresql : public zulvas_test::PostgresFixture<> {
protected:
    void SetUp() override
    {
        zulvas_test::PostgresFixture<>::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        httptest::ensureQtApp();
        QJsonObject config = zulvas_test::minimalValidConfig(proc.dataRoot());
        useTestDatabase(config);
        corpId = config.value("tenant").toObject().value("corpId").toString();
        nodeId = config.value("nodeId").toString();
        pepper = config.value("auth").toObject().value("passwordPepper").toString().toUtf8();
        configPath = zulvas_test::writeConfigJson(QDir(proc.workDir()).filePath(QStringLiteral("config.json")), config);
    }

    ProcessResult initDb() { return proc.run({QStringLiteral("-c"), configPath, QStringLiteral("--init-db")}); }

    // A tenant and one of its users with a real password record, written in SQL both engines take.
    void addTenantUser(const QString& username, const QString& password)
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        scalar(QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) "
                              "VALUES(?, ?, 0, ?, ?)"),
               {corpId, corpId, now, now});
        const LoginPasswordRecord record = zulvas_test::makeLoginPasswordRecord(pepper, password);
        scalar(QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, password_hash, salt, algo, "
                              "iterations, pepper_version, role, status, created_at, updated_at) VALUES(?, "
                              "(SELECT id FROM tenant_corp WHERE corp_id = ?), ?, ?, ?, 'pbkdf2_sha256', ?, 1, "
                              "'user', 0, ?, ?)"),
               {corpId, corpId, username, record.hash, record.salt, record.iterations, now, now});
    }

    bool startServer()
    {
        return proc.start({QStringLiteral("-c"), configPath, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                           QStringLiteral("--port"), QString::number(proc.port())}) &&
               proc.waitForListening();
    }

    ServerProcess proc;
    QString configPath;
    QString nodeId;
    QString corpId;
    QByteArray pepper;
};

TEST_F(ServerOnPostgresql, InitialisationMakesTheCurrentSchemaWithItsBuiltInRowsOnce)
{
    const ProcessResult first = initDb();
    ASSERT_TRUE(first.finished && first.exitCode == 0) << first.err.toStdString();
    EXPECT_EQ(scalar(QStringLiteral("SELECT MAX(version) FROM schema_version")).toInt(), VyrnDb::kCurrentSchemaVersion);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM schema_version")).toInt(), 1);
    const int permissions = scalar(QStringLiteral("SELECT COUNT(*) FROM permission")).toInt();
    EXPECT_GT(permissions, 0);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM role WHERE builtin = 1 AND tenant_id IS NULL")).toInt(), 3);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM audit_alert_cursor")).toInt(), 1);

    // A second run over the complete database adds nothing.
    const ProcessResult second = initDb();
    ASSERT_TRUE(second.finished && second.exitCode == 0) << second.err.toStdString();
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM schema_version")).toInt(), 1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM permission")).toInt(), permissions);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM role WHERE builtin = 1")).toInt(), 3);
}

TEST_F(ServerOnPostgresql, AStartRefusesADatabaseThatIsNotInitialised)
{
    const ProcessResult run = proc.run({QStringLiteral("-c"), configPath, QStringLiteral("--host"),
                                        QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                                        QString::number(proc.port())});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_GE(run.stderrCount("db_not_initialized"), 1) << run.err.toStdString();
}

TEST_F(ServerOnPostgresql, AStartedServerSeedsTheRuntimeRowsAndAnswersItsHealthCheck)
{
    const ProcessResult init = initDb();
    ASSERT_TRUE(init.finished && init.exitCode == 0) << init.err.toStdString();
    addTenantUser(QStringLiteral("pg-user"), QStringLiteral("Pg-pass-1"));
    // An index lost since --init-db comes back from the schema text at the start.
    ASSERT_TRUE(QSqlQuery(pg).exec(QStringLiteral("DROP INDEX idx_download_ticket_expiry")));
    ASSERT_TRUE(startServer()) << proc.stop().err.toStdString();
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM pg_indexes WHERE indexname = 'idx_download_ticket_expiry'"))
                  .toInt(),
              1);
    // The start's runtime seeding gives the tenant made after --init-db its account policy and alert rules.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM account_policy WHERE corp_id = ?"), {corpId}).toInt(), 1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM audit_alert_policy WHERE corp_id = ?"), {corpId}).toInt(),
              2);
    // The server registered itself with its heartbeat.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM server_instance WHERE ended_at IS NULL")).toInt(), 1);

    const httptest::ApiReply health = httptest::apiCall(proc.port(), "GET", "/health", "", QString());
    EXPECT_EQ(health.status, 200) << health.raw;
    EXPECT_EQ(health.body.value("data").toObject().value("status").toString(), QStringLiteral("ok")) << health.raw;
    const ProcessResult stopped = proc.stop();
    EXPECT_TRUE(stopped.finished);
    EXPECT_EQ(stopped.exitCode, 0) << stopped.err.toStdString();
}

// On SQLite a live server of the node on another host refuses the start; PostgreSQL serves every host's servers, so
// the start goes on beside it.
TEST_F(ServerOnPostgresql, AServerOfTheNodeOnAnotherHostDoesNotRefuseTheStart)
{
    const ProcessResult init = initDb();
    ASSERT_TRUE(init.finished && init.exitCode == 0) << init.err.toStdString();
    scalar(QStringLiteral("INSERT INTO server_instance(instance_id, node_id, host_id, host_name, pid_namespace, pid, "
                          "process_start, started_at, heartbeat_at, listen_address) VALUES('SI-other-host', ?, "
                          "'another-host', 'far-away', 'pid:[1]', 1, '', EXTRACT(EPOCH FROM now())::bigint - 60, "
                          "EXTRACT(EPOCH FROM now())::bigint, '10.0.0.9:18080')"),
           {nodeId});
    ASSERT_TRUE(startServer()) << proc.stop().err.toStdString();
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM server_instance WHERE ended_at IS NULL")).toInt(), 2)
        << "both servers are live instances of the node";
    const ProcessResult stopped = proc.stop();
    EXPECT_EQ(stopped.exitCode, 0) << stopped.err.toStdString();
    EXPECT_EQ(stopped.stderrCount("server_instance_other_host"), 0) << stopped.err.toStdString();
}

}  // namespace
